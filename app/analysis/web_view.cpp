/*
 * Builds the result page's widgets and wires them to HtmlResult, which does the actual work of
 * showing, saving and printing. Clicks, view hints and the hiding of the page go into the result;
 * the result answers through onPartsChanged, on which updateParts reads the part count, caption
 * and position afresh. No part state is kept here, so the buttons follow whatever the result last
 * reported. The result works on the engine view, so construction makes the view first, and the
 * destructor calls the result's clean-up while both still exist.
 */
#include "analysis/web_view.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPrinter>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/modes_hints_rights.h"
#include "toolkit/html_view.h"

namespace analysis {

// Tells the view when its page is hidden by the program (a switch of the
// central view), not by the window system (a minimised main window).
class WebView::HideWatcher final : public QObject {
 public:
  HideWatcher(QObject* parent, HtmlResult& result) : QObject(parent), result_(result) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide && !event->spontaneous()) result_.hidden();
    // The event is only watched: the base filter answers false, so the page still handles its own
    // hide.
    return QObject::eventFilter(watched, event);
  }

 private:
  // A plain reference is enough: the watcher is a child of the page, and ~WebView deletes the page
  // while the result still exists.
  HtmlResult& result_;
};

WebView::WebView(QWidget* parent, toolkit::PrivatePageDir& pages, toolkit::PromptService& prompt,
                 shell::Launcher& launcher)
    : page_(new QWidget(parent)) {
  page_->setObjectName(QStringLiteral("webView"));
  auto* layout = new QVBoxLayout(page_);
  layout->setContentsMargins(4, 4, 4, 4);
  auto* title = new QLabel(QStringLiteral("Результаты"), page_);
  QFont f = title->font();
  f.setPointSize(14);
  f.setBold(true);
  title->setFont(f);
  title->setStyleSheet(QStringLiteral("color: navy;"));
  layout->addWidget(title);
  html_ = std::make_unique<toolkit::WebEngineHtmlView>(page_);
  layout->addWidget(html_->widget(), 1);
  auto* bar = new QHBoxLayout;
  previousPart_ = new QPushButton(QStringLiteral("< Предыдущая часть"), page_);
  previousPart_->setObjectName(QStringLiteral("previousPart"));
  nextPart_ = new QPushButton(QStringLiteral("Следующая часть >"), page_);
  nextPart_->setObjectName(QStringLiteral("nextPart"));
  // The part shown is named on a line of its own, whole at any width of
  // the window.
  partCaption_ = new QLabel(page_);
  partCaption_->setObjectName(QStringLiteral("partCaption"));
  layout->addWidget(partCaption_);
  bar->addWidget(previousPart_);
  bar->addWidget(nextPart_);
  auto* browser = new QPushButton(QStringLiteral("Открыть в браузере"), page_);
  browser->setObjectName(QStringLiteral("openInBrowser"));
  auto* closeButton = new QPushButton(QStringLiteral("Закрыть"), page_);
  closeButton->setObjectName(QStringLiteral("close"));
  bar->addStretch(1);
  bar->addWidget(browser);
  bar->addWidget(closeButton);
  layout->addLayout(bar);
  result_ = std::make_unique<HtmlResult>(*html_, pages, prompt, launcher);
  page_->installEventFilter(new HideWatcher(page_, *result_));
  // The page is the context object of these connections, so they end with it and no click reaches
  // a result that is gone.
  QObject::connect(closeButton, &QPushButton::clicked, page_, [this] { result_->close(); });
  QObject::connect(browser, &QPushButton::clicked, page_, [this] { result_->openInBrowser(); });
  QObject::connect(previousPart_, &QPushButton::clicked, page_, [this] { result_->showPart(result_->part() - 1); });
  QObject::connect(nextPart_, &QPushButton::clicked, page_, [this] { result_->showPart(result_->part() + 1); });
  // The callback reports later changes; the direct call after it sets the first state, before any
  // page is shown.
  result_->onPartsChanged = [this] { updateParts(); };
  updateParts();
}

WebView::~WebView() {
  // The page file goes with the view; the widgets go before the result they
  // call.
  if (result_) {
    // The callback is dropped first, so that a change of parts during hidden() does not come back
    // into a view being taken apart.
    result_->onPartsChanged = nullptr;
    result_->hidden();
  }
  html_->onRendererGone = nullptr;
  html_.reset();
  // The pointer is a QPointer: when the parent widget has already deleted the page it is null, and
  // the delete does nothing.
  delete page_.data();
}

void WebView::startEngine() { toolkit::WebEngineHtmlView::startEngine(); }

toolkit::HtmlView& WebView::html() { return *html_; }

void WebView::setProgress(toolkit::ProgressController* progress) {
  html_->setProgress(progress);
  result_->setProgress(progress);
}

// Derives the whole state of the part controls from the result. With 3 parts, part 0 enables only
// "next" (0 + 1 < 3) and part 2 only "previous" (2 + 1 < 3 fails); with one part or none the
// controls are hidden. The click handlers pass part() - 1 and part() + 1 unchecked, so this
// enabling is what keeps them in range here.
void WebView::updateParts() {
  const int count = result_->partCount();
  const bool parted = count > 1;
  partCaption_->setVisible(parted);
  previousPart_->setVisible(parted);
  nextPart_->setVisible(parted);
  partCaption_->setText(result_->partCaption());
  previousPart_->setEnabled(parted && result_->part() > 0);
  nextPart_->setEnabled(parted && result_->part() + 1 < count);
}

// A printer or prompt that was set wins; otherwise the view makes its own at the first print and
// keeps it for the next ones.
void WebView::print() {
  QPrinter* printer = printer_;
  if (!printer) {
    if (!ownPrinter_) ownPrinter_ = std::make_unique<QPrinter>(QPrinter::HighResolution);
    printer = ownPrinter_.get();
  }
  PrintPrompt* prompt = printPrompt_;
  if (!prompt) {
    if (!dialogPrint_) dialogPrint_ = std::make_unique<DialogPrintPrompt>(result_->defFolder);
    prompt = dialogPrint_.get();
  }
  result_->print(*printer, *prompt);
}

void WebView::onViewHint(toolkit::ViewHintListener*, unsigned hint) {
  // Only a page on the screen returns to its producer.
  if ((hint & shell::HINT_REGISTER_LOADED) && page_ && page_->isVisible()) result_->registerLoaded();
}

}  // namespace analysis
