/*
 * Hosts the demography form and passes the frame's initial update and hints to it while the form
 * exists.
 */
#include "frame/demography_mode_view.h"

#include "common/modes_hints_rights.h"

namespace shell {

DemographyModeView::DemographyModeView(QWidget* parent, AppContext& app)
    : form_(new analysis::DemographyForm(app, parent)) {
  // Must be set before the controller sends hints, so that they carry this view as sender.
  form_->controller().setSender(this);
}

// The parent widget may have deleted the form already; form_ is then null and this does nothing.
DemographyModeView::~DemographyModeView() { delete form_.data(); }

int DemographyModeView::mode() const { return MODE_DEMOGRAPHY; }

QWidget* DemographyModeView::widget() { return form_; }

void DemographyModeView::initialUpdate() {
  if (form_) form_->initialUpdate();
}

void DemographyModeView::onViewHint(toolkit::ViewHintListener*, unsigned hint) {
  if (form_) form_->onViewHint(hint);
}

}  // namespace shell
