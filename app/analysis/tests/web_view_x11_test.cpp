// The HTML result view answering a user's clicks while a large page is laid
// out, on Qt's X11 platform under a virtual X display: the clicks are made
// with xdotool, so they reach the program as a user's do. "Закрыть" closes
// the view at once and its renderer process ends; "Следующая часть >" shows
// the next part; a menu of the window opens; Ctrl+Pause stops the loading.
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "analysis/html_result.h"
#include "analysis/web_view.h"
#include "document/launcher.h"
#include "toolkit/html_view.h"
#include "toolkit/prompt_service.h"
#include "renderer_process.h"
#include "toolkit/tests/x_keys.h"

using namespace analysis;

namespace {

// Clicks point `at` of `widget` (its middle by default) with the first
// mouse button through the X server; returns xdotool's complaint, empty on
// success.
QString Click(const QWidget* widget, QPoint at = {-1, -1}) {
  if (!widget) return QStringLiteral("no widget");
  if (at.x() < 0) at = widget->rect().center();
  at = widget->mapTo(widget->window(), at);
  QProcess xdotool;
  xdotool.setProcessChannelMode(QProcess::MergedChannels);
  xdotool.start(QStringLiteral("xdotool"),
                {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(widget->window()->winId()),
                 QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
  if (!xdotool.waitForFinished(10000)) {
    xdotool.kill();
    xdotool.waitForFinished();
    return QStringLiteral("xdotool did not finish");
  }
  if (xdotool.exitCode() != 0) return QString::fromLocal8Bit(xdotool.readAll());
  xkeys::WaitForServerEvents();
  return {};
}

// A page of `rows` table rows, each a unit of the page.
QString LargePage(int rows) {
  QString page = ReportPage(QStringLiteral("<p>Заголовок</p><table class=\"clsReportTable\">"));
  page.chop(QStringLiteral("\n</body>\n</html>\n").size());
  for (int r = 1; r <= rows; ++r)
    page += QStringLiteral("%1<tr><td>строка %2</td><td>Карта</td><td>%3</td></tr>\n")
                .arg(QString::fromLatin1(toolkit::PageParts::kUnitMark))
                .arg(r)
                .arg(r * 7);
  page += QString::fromLatin1(toolkit::PageParts::kUnitsEnd) + "</table></body></html>\n";
  return page;
}

}  // namespace

class tst_WebViewX11 : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void clicksWhileAPageIsLaidOut();

 private:
  // Waits until the page's renderer runs and the page is still being laid
  // out.
  bool waitForTheRenderer();

  std::unique_ptr<toolkit::PrivatePageDir> pages_;
  toolkit::ScriptedPrompt prompt_;
  shell::RecordingLauncher launcher_;
  std::unique_ptr<QWidget> window_;
  QMenuBar* bar_ = nullptr;
  QMenu* menu_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QWidget* other_ = nullptr;
  std::unique_ptr<WebView> web_;
};

void tst_WebViewX11::initTestCase() {
  const QString why = xkeys::Unavailable();
  if (!why.isEmpty()) QSKIP(qPrintable(why));
}

void tst_WebViewX11::init() {
  pages_ = std::make_unique<toolkit::PrivatePageDir>();
  window_ = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window_.get());
  bar_ = new QMenuBar(window_.get());
  menu_ = bar_->addMenu(QStringLiteral("Файл"));
  menu_->addAction(QStringLiteral("Печать"));
  layout->setMenuBar(bar_);
  stack_ = new QStackedWidget(window_.get());
  layout->addWidget(stack_);
  other_ = new QWidget(stack_);
  stack_->addWidget(other_);
  web_ = std::make_unique<WebView>(stack_, *pages_, prompt_, launcher_);
  stack_->addWidget(web_->widget());
  stack_->setCurrentWidget(web_->widget());
  web_->result().onClose = [this](int) { stack_->setCurrentWidget(other_); };
  window_->resize(900, 700);
  window_->show();
  QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void tst_WebViewX11::cleanup() {
  web_.reset();
  window_.reset();
}

bool tst_WebViewX11::waitForTheRenderer() {
  toolkit::WebEngineHtmlView& view = web_->engineView();
  QElapsedTimer clock;
  clock.start();
  while (view.rendererPid() <= 0 && view.loading() && clock.elapsed() < 60000) QTest::qWait(5);
  return view.rendererPid() > 0 && view.loading();
}

void tst_WebViewX11::clicksWhileAPageIsLaidOut() {
  toolkit::WebEngineHtmlView& view = web_->engineView();
  const QString produced = pages_->writePage("stg.htm", LargePage(240000));
  web_->result().partedPageBytes = 1 << 20;
  web_->result().partBytes = 6 << 20;
  web_->setSourceMode(1);
  web_->showFile(produced);
  QVERIFY(web_->result().partCount() > 2);

  // A menu of the window opens, and closes with Escape.
  QVERIFY(waitForTheRenderer());
  QString failed = Click(bar_, bar_->actionGeometry(menu_->menuAction()).center());
  QVERIFY2(failed.isEmpty(), qPrintable(failed));
  QTRY_VERIFY(menu_->isVisible());
  QVERIFY(view.loading());
  failed = xkeys::Press(menu_, QStringLiteral("Escape"));
  QVERIFY2(failed.isEmpty(), qPrintable(failed));
  QTRY_VERIFY(!menu_->isVisible());

  // "Следующая часть >" while the first part is laid out: the second part
  // is shown, the first went with its renderer.
  qint64 renderer = view.rendererPid();
  QVERIFY(view.loading());
  failed = Click(web_->widget()->findChild<QPushButton*>("nextPart"));
  QVERIFY2(failed.isEmpty(), qPrintable(failed));
  QTRY_COMPARE(web_->result().part(), 1);
  QTRY_VERIFY_WITH_TIMEOUT(ProcessGone(renderer), 20000);

  // "Закрыть" while the second part is laid out: the view closes at once,
  // its page and renderer gone.
  QVERIFY(waitForTheRenderer());
  renderer = view.rendererPid();
  failed = Click(web_->widget()->findChild<QPushButton*>("close"));
  QVERIFY2(failed.isEmpty(), qPrintable(failed));
  QTRY_COMPARE(stack_->currentWidget(), other_);
  QCOMPARE(view.rendererPid(), qint64(0));
  QVERIFY(!view.loading());
  QVERIFY(!QFile::exists(produced));
  QTRY_VERIFY_WITH_TIMEOUT(ProcessGone(renderer), 20000);

  // Ctrl+Pause (the key symbol Break with the standard map) stops the
  // loading; what was loaded stays shown.
  stack_->setCurrentWidget(web_->widget());
  web_->showFile(pages_->writePage("stg.htm", LargePage(240000)));
  QVERIFY(waitForTheRenderer());
  failed = xkeys::Press(web_->widget(), QStringLiteral("ctrl+Pause"));
  QVERIFY2(failed.isEmpty(), qPrintable(failed));
  QTRY_VERIFY(!view.loading());
  QVERIFY(view.loadStopped());
  QVERIFY(view.rendererPid() > 0);
  QCOMPARE(web_->result().part(), 0);
}

QTEST_MAIN(tst_WebViewX11)
#include "web_view_x11_test.moc"
