// The dialog "Экспорт данных в dBase": a checked tree of the card's
// indicators and the yearly sections, the output folder, "Выполнить".
//
// DbfExportController holds everything without widgets (the rows, the
// folder, the run); DbfExportDialog is the thin window over it.
//
// Single-threaded: UI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <vector>

#include "import_export/dbf_export.h"
#include "indicators/indicator_tree.h"
#include "ks_interfaces/ks_fwd.h"

class QLineEdit;

namespace toolkit {
class PromptService;
}
namespace indicators {
class IndicatorTreeView;
}

namespace exchange_ui {

class DbfExportController {
 public:
  DbfExportController(IKSDataset* dataset, indicators::IndicatorTree& tree) : dataset_(dataset), tree_(tree) {}

  // The root row named after the first matrix, and under it one unchecked
  // row per offered variable: the card's stored indicators (without the
  // four that name the card) and, in blue, the sections of the yearly
  // records. Returns the root row.
  int fill();
  int rootRow() const { return root_; }

  // The variables of the checked rows under the root, in tree order.
  std::vector<IKSVariable*> checked() const;

  QString folder;

  // "Выполнить": true when the dialog closes (the export ran or was
  // stopped), false when it stays open (nothing chosen, nothing selected, a
  // file not made).
  bool run(import_export::DbfExportHost& host, const DateParts& today);

 private:
  IKSDataset* dataset_;
  indicators::IndicatorTree& tree_;
  int root_ = -1;
};

// True when the register has cards to export; otherwise the message "Нет
// данных для экспорта в dBase." was shown.
bool DbfExportHasData(IKSDataset* dataset, toolkit::PromptService& prompt);

class DbfExportDialog final : public QDialog {
  Q_OBJECT
 public:
  // `host` shows the status, the progress and the messages of the run;
  // `defFolder` is the "DefFolder" setting; `fontSize` the "FontSize" one.
  DbfExportDialog(IKSDataset* dataset, import_export::DbfExportHost& host, toolkit::PromptService& prompt,
                  const QString& defFolder, int fontSize = 0, QWidget* parent = nullptr);
  ~DbfExportDialog() override;

  DbfExportController& controller() { return *controller_; }
  indicators::IndicatorTreeView* tree() const { return tree_; }
  QLineEdit* folderEdit() const { return folder_; }

  void browse();
  void accept() override;

 private:
  import_export::DbfExportHost& host_;
  toolkit::PromptService& prompt_;
  indicators::IndicatorTreeView* tree_;
  QLineEdit* folder_;
  std::unique_ptr<DbfExportController> controller_;
};

}  // namespace exchange_ui
