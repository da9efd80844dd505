// The view of the indicator editing mode: the DictForm of app/indicators
// over the program's document, prompt service and view hints.
//
// Single-threaded: UI thread only.
#pragma once

#include <QPointer>

#include "frame/mode_controller.h"
#include "indicators/dict_form.h"

namespace shell {

struct AppContext;

class IndicatorModeView final : public ModeView {
 public:
  IndicatorModeView(QWidget* parent, AppContext& app);
  ~IndicatorModeView() override;
  int mode() const override;
  QWidget* widget() override;
  void initialUpdate() override;
  void onViewHint(toolkit::ViewHintListener* sender, unsigned hint) override;
  indicators::DictForm* form() const { return form_; }

 private:
  AppContext& app_;
  QPointer<indicators::DictForm> form_;
};

}  // namespace shell
