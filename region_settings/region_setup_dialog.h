// The window of the regional settings program: a thin Qt shell over
// RegionSetup (region_setup.h).
#pragma once

#include <QDialog>
#include <memory>

#include "region_setup.h"
#include "toolkit/progress_controller.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace brindle {

class RegionSetupDialog final : public QDialog, private ProgressSink {
  Q_OBJECT
 public:
  // `basicPath`: the country-wide dataset to load; `outPath`: where the
  // regional dataset is saved.
  RegionSetupDialog(toolkit::PromptService& prompt, QString basicPath, QString outPath, QWidget* parent = nullptr);
  ~RegionSetupDialog() override;

  // Loads the dataset and fills the lists (called once the dialog exists).
  bool start();
  RegionSetup& setup() { return setup_; }
  QListWidget* listWidget(ListKind kind) const { return lists_[static_cast<int>(kind)]; }
  QPushButton* setButton(ListKind kind) const { return setButtons_[static_cast<int>(kind)]; }
  QPushButton* resetButton() const { return reset_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* exitButton() const { return exit_; }

 private:
  void onSet(ListKind kind);
  void onReset();
  void onOk();
  void onExit();
  void showLists();

  // ProgressSink
  void windowShow(const QString& text) override;
  void windowRange(int count) override;
  void windowStep() override;
  void windowHide() override;
  void barStart(const QString& text, int count) override;
  void barStep() override;
  void barHide() override;

  RegionSetup setup_;
  QString basicPath_;
  QString outPath_;
  QListWidget* lists_[3] = {};
  QPushButton* setButtons_[3] = {};
  QPushButton* reset_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* exit_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* barText_ = nullptr;
  // The modeless progress window, made on first need.
  QDialog* window_ = nullptr;
  QProgressBar* windowBar_ = nullptr;
  QLabel* windowText_ = nullptr;
  class BarView;
  std::unique_ptr<BarView> barView_, windowView_;
  toolkit::ProgressController barProgress_, windowProgress_;
};

}  // namespace brindle
