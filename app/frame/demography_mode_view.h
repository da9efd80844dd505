// The view of the demography mode: the DemographyForm of app/analysis over
// the program's document, prompt service and view hints. The hints its
// controller sends name this view as their sender.
//
// Single-threaded: UI thread only.
#pragma once

#include <QPointer>

#include "analysis/demography_form.h"
#include "frame/mode_controller.h"

namespace shell {

struct AppContext;

class DemographyModeView final : public ModeView {
 public:
  DemographyModeView(QWidget* parent, AppContext& app);
  ~DemographyModeView() override;
  int mode() const override;
  QWidget* widget() override;
  void initialUpdate() override;
  void onViewHint(toolkit::ViewHintListener* sender, unsigned hint) override;
  analysis::DemographyForm* form() const { return form_; }

 private:
  QPointer<analysis::DemographyForm> form_;
};

}  // namespace shell
