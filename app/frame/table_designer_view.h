// The view of the table designer mode: the TableDesignerForm of
// app/analysis over the program's document, status line, progress and
// HTML result view. The population check and the user-statistics receiver
// of the demographic tables are taken when the program sets them
// (populationServices); without them the data count as complete and no
// receiver is advised.
//
// Single-threaded: UI thread only.
#pragma once

#include <QPointer>

#include "analysis/table_designer_form.h"
#include "frame/mode_controller.h"

namespace shell {

struct AppContext;
class MainFrame;

class TableDesignerView final : public ModeView {
 public:
  TableDesignerView(QWidget* parent, AppContext& app, MainFrame& frame);
  ~TableDesignerView() override;
  int mode() const override { return MODE_TABLES; }
  QWidget* widget() override { return form_; }
  void initialUpdate() override;
  void onViewHint(toolkit::ViewHintListener* sender, unsigned hint) override;
  analysis::TableDesignerForm* form() const { return form_; }

 private:
  QPointer<analysis::TableDesignerForm> form_;
};

}  // namespace shell
