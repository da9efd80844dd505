/*
 * Connects the table designer form to the program: the constructor fills a host structure with
 * callbacks over the application context and the frame, and the other methods forward to the form.
 * The callbacks look up the document at each call, so they follow a change of register. They
 * capture references, so the context and the frame must still exist whenever the form calls them.
 */
#include "frame/table_designer_view.h"

#include "analysis/population.h"
#include "analysis/user_statistics.h"
#include "document/app_context.h"
#include "document/register_commands.h"
#include "frame/main_frame.h"

namespace shell {

TableDesignerView::TableDesignerView(QWidget* parent, AppContext& app, MainFrame& frame) {
  analysis::TableDesignerHost host;
  host.dataset = [&app]() -> IKSDataset* { return app.document ? app.document->dataset() : nullptr; };
  host.recalcSelection = [&app, &frame](QString* caption, long* inSelection, long* total) {
    RegisterCommands(app, &frame.status()).recalcSelection(caption, inSelection, total);
  };
  host.period = [&app] { return std::pair{app.periodStart, app.periodEnd}; };
  host.checkPopulation = [&app](QString* question) {
    // Without a document this answers true at once and leaves `question` untouched.
    return !app.document || analysis::CheckPopulationData(*app.document, app.document->populationRecord(), question);
  };
  host.populationName = [&app] { return app.document ? analysis::GetPopulationName(*app.document) : QString(); };
  host.userStatisticSink = [&app](int type) -> ComPtr<IUnknown> {
    if (!app.document) return {};
    auto* sink = new analysis::UserStatisticsSink;
    sink->SetType(type);
    sink->SetPopulation(analysis::PopulationOf(*app.document));
    return ComPtr<IUnknown>(static_cast<IUnknown*>(sink));
  };
  host.showHtml = [&frame](const QString& body) { return frame.showHtml(body); };
  host.showStatus = [&frame](int code) { frame.showStatus(code); };
  host.progressTarget = &frame.status();
  host.progress = &app.progress;
  form_ = new analysis::TableDesignerForm(app.prompt, std::move(host), parent);
  form_->fontSize = [&app] { return app.settings.fontSize; };
}

// The QPointer is null if the form was already destroyed, for example by its parent, and the
// delete then does nothing.
TableDesignerView::~TableDesignerView() { delete form_.data(); }

void TableDesignerView::initialUpdate() {
  if (form_) form_->initialUpdate();
}

void TableDesignerView::onViewHint(toolkit::ViewHintListener*, unsigned hint) {
  if (form_) form_->onViewHint(hint);
}

}  // namespace shell
