/*
 * Hosts the card information form and supplies it with the dataset, selection counts, file display
 * and progress through callbacks. The callbacks hold references to the context and the frame, so
 * both must outlive the form.
 */
#include "frame/card_info_view.h"

#include "document/app_context.h"
#include "document/register_commands.h"
#include "frame/main_frame.h"

namespace shell {

CardInfoModeView::CardInfoModeView(QWidget* parent, AppContext& app, MainFrame& frame) {
  analysis::CardInfoHost host;
  host.dataset = [&app]() -> IKSDataset* {
    // A document that exists but has no open register counts as no dataset.
    return app.document && app.document->isOpen() ? app.document->dataset() : nullptr;
  };
  host.recalcSelection = [&app, &frame](QString* caption, long* inSelection, long* total) {
    RegisterCommands(app, &frame.status()).recalcSelection(caption, inSelection, total);
  };
  host.showFile = [&frame](const QString& path) { return frame.showHtmlFile(path); };
  host.pages = &app.pages;
  host.status = &frame.status();
  host.progress = &app.progress;
  form_ = new analysis::CardInfoForm(app.prompt, std::move(host), parent);
  form_->fontSize = [&app] { return app.settings.fontSize; };
}

CardInfoModeView::~CardInfoModeView() { delete form_.data(); }

void CardInfoModeView::initialUpdate() {
  if (form_) form_->initialUpdate();
}

void CardInfoModeView::onViewHint(toolkit::ViewHintListener*, unsigned hint) {
  if (form_) form_->onViewHint(hint);
}

void CardInfoModeView::setDocumentNumber(int n) {
  // The check comes before the cast because -1 would turn into a huge unsigned number. It also
  // drops 0, which the card entry view returns when it has no view.
  if (form_ && n > 0) form_->setDocumentNumber(static_cast<unsigned>(n));
}

}  // namespace shell
