/*
 * Builds the indicator form and gives it the document's data, rights, font size and hint hub as
 * callbacks; each looks the context up when called, so a missing document reaches the form as a
 * null dataset and rights of 0.
 */
#include "frame/indicator_mode_view.h"

#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "indicators/dict_form.h"

namespace shell {

IndicatorModeView::IndicatorModeView(QWidget* parent, AppContext& app) : app_(app) {
  indicators::DictFormHost host;
  host.dataset = [this]() -> IKSDataset* { return app_.document ? app_.document->dataset() : nullptr; };
  host.userRights = [this] { return app_.document ? app_.document->userRights() : 0; };
  host.fontSize = [this] { return app_.settings.fontSize; };
  host.sendHint = [this](unsigned hint) { app_.hub.send(hint, this); };
  form_ = new indicators::DictForm(app_.prompt, std::move(host), parent);
}

// The form may also be deleted by its Qt parent; the QPointer is then null and this delete does
// nothing.
IndicatorModeView::~IndicatorModeView() { delete form_.data(); }

int IndicatorModeView::mode() const { return MODE_INDICATORS; }

QWidget* IndicatorModeView::widget() { return form_; }

void IndicatorModeView::initialUpdate() {
  if (form_) form_->initialUpdate();
}

void IndicatorModeView::onViewHint(toolkit::ViewHintListener*, unsigned hint) {
  if (form_) form_->onViewHint(hint);
}

}  // namespace shell
