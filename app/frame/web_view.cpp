/*
 * Shows HTML pages inside the program: a result view with a close button and a separate window for
 * help pages. A result body is wrapped into a full page with the shared style block and written
 * through pages_ to a temporary file, which the browser then loads; existing files go to the
 * browser directly. Closing only passes the stored source mode to onClose, so the view switches
 * nothing itself.
 */
#include "frame/web_view.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

// The program's resources live in a static library: they are registered
// on first use.
static void InitAppResources() { Q_INIT_RESOURCE(app); }

namespace shell {

const QString& ReportStyleBlock() {
  static const QString block = [] {
    InitAppResources();
    // The resource must be registered before this, or the ":/" path is not found. If the sheet
    // cannot be opened, the block is built around empty text and stays that way for the rest of
    // the run.
    QFile css(":/vantrel/reports.css");
    QString text;
    if (css.open(QIODevice::ReadOnly)) text = QString::fromUtf8(css.readAll());
    return "<style>\n" + text + "\n</style>\n";
  }();
  return block;
}

namespace {
QWidget* MakeWebPage(QWidget* parent) {
  auto* page = new QWidget(parent);
  page->setObjectName("webView");
  return page;
}
}  // namespace

WebView::WebView(QWidget* parent, toolkit::PrivatePageDir& pages)
    : WidgetModeView(MODE_WEB, MakeWebPage(parent)), pages_(pages) {
  QWidget* page = widget();
  auto* layout = new QVBoxLayout(page);
  auto* bar = new QHBoxLayout;
  auto* title = new QLabel(QStringLiteral("Результаты"), page);
  QFont f = title->font();
  f.setPointSize(14);
  f.setBold(true);
  title->setFont(f);
  title->setStyleSheet("color: navy;");
  auto* closeButton = new QPushButton(QStringLiteral("Закрыть"), page);
  closeButton->setObjectName("close");
  bar->addWidget(title);
  bar->addStretch(1);
  bar->addWidget(closeButton);
  layout->addLayout(bar);
  html_ = std::make_unique<toolkit::TextBrowserHtmlView>(page);
  layout->addWidget(html_->widget(), 1);
  // With page as the context object, Qt drops the connection when the page is destroyed.
  QObject::connect(closeButton, &QPushButton::clicked, page, [this] { close(); });
}

void WebView::setHtml(const QString& body) {
  const QString page = "<html><head><meta charset=\"utf-8\">\n" + ReportStyleBlock() + "</head><body>\n" + body +
                       "\n</body></html>\n";
  QString path = pages_.writePage("_kstmp.htm", page);
  // On an empty path the browser and tempPage_ keep what they had.
  if (path.isEmpty()) return;
  tempPage_ = path;
  html_->showFile(path);
}

void WebView::showFile(const QString& path) {
  if (path.isEmpty()) {
    close();
    return;
  }
  html_->showFile(path);
}

void WebView::close() {
  if (onClose) onClose(sourceMode_);
}

HelpWindow::HelpWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("helpWindow");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  html_ = std::make_unique<toolkit::TextBrowserHtmlView>(this);
  layout->addWidget(html_->widget());
  resize(720, 560);
}

bool HelpWindow::showFile(const QString& path) {
  if (!html_->showFile(path)) return false;
  QString title;
  // The title belongs to the loaded document, so it is read only after showFile() has succeeded.
  if (auto* browser = qobject_cast<QTextBrowser*>(html_->widget())) title = browser->documentTitle();
  setWindowTitle(title.isEmpty() ? QStringLiteral("Справка") : title);
  return true;
}

}  // namespace shell
