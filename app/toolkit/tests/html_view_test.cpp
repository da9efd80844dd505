// The HTML view trusts no page, on the offscreen platform: a page's own
// scripts do not run (the program's print scripts do), a page loads files of
// its own folder only, reaches no other host (a listener on this machine
// counts the connections), and a link leaves the view only through the
// desktop's browser.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QProcess>
#include <QTest>
#include <QUrl>
#include <QWidget>
#include <memory>

#include "toolkit/html_view.h"

using namespace toolkit;

namespace {

void Write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
  f.write(bytes);
}

void WritePng(const QString& path, int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkGreen);
  QVERIFY(image.save(path, "PNG"));
}

// Counts the connections made to a port of this machine.
class Listener {
 public:
  Listener() {
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        ++connections;
        socket->deleteLater();
      }
    });
    server_.listen(QHostAddress::LocalHost);
  }
  QString url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(server_.serverPort()).arg(path);
  }
  bool listening() const { return server_.isListening(); }
  int connections = 0;

 private:
  QTcpServer server_;
};

}  // namespace

class tst_HtmlView : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();
  void aPageRunsNoScriptOfItsOwn();
  void aPageLoadsOnlyTheFilesOfItsFolder();
  void aPageReachesNoOtherHost();
  void linksLeaveTheViewOnlyForTheBrowser();
  void aSpanningRowHeaderStaysInSightWhileItsRowsScroll();
  void theEngineFlagsAreTheProgramsEngineOnly();

 private:
  // Shows the page html written as name in the page's folder, and waits for
  // it to be laid out.
  void show(const QString& name, const QByteArray& html);
  // Clicks the element of the page with the given id.
  void click(const QString& id);
  QVariant run(const QString& script) { return view_->runScript(script); }

  std::unique_ptr<QTemporaryDir> dir_;
  QString folder_;  // the page's folder, inside dir_
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<WebEngineHtmlView> view_;
  QList<QUrl> opened_;  // links handed to the desktop's browser
};

void tst_HtmlView::init() {
  // What lies beside the page's folder: a page must not read it.
  dir_ = std::make_unique<QTemporaryDir>();
  QVERIFY(dir_->isValid());
  Write(dir_->filePath("secret.txt"), "SECRETTEXT");
  Write(dir_->filePath("secret.css"), "#secretStyled { width: 77px; }");
  WritePng(dir_->filePath("secret.png"), 5, 5);
  Write(dir_->filePath("outside.htm"), "<html><body>OUTSIDEPAGE</body></html>");
  // The page's folder, with its own files and two symbolic links out of it.
  QVERIFY(QDir(dir_->path()).mkpath("page/sub"));
  folder_ = dir_->filePath("page");
  Write(folder_ + "/own.txt", "OWNTEXT");
  Write(folder_ + "/own.css", "#ownStyled { width: 123px; }");
  WritePng(folder_ + "/own.png", 3, 2);
  WritePng(folder_ + "/sub/deep.png", 4, 2);
  QVERIFY(QFile::link(dir_->filePath("secret.png"), folder_ + "/escape.png"));
  QVERIFY(QFile::link(dir_->path(), folder_ + "/outside"));

  opened_.clear();
  window_ = std::make_unique<QWidget>();
  window_->resize(800, 600);
  view_ = std::make_unique<WebEngineHtmlView>(window_.get());
  view_->widget()->setGeometry(0, 0, 800, 600);
  view_->openLink = [this](const QUrl& url) { opened_ << url; };
  window_->show();
  QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void tst_HtmlView::cleanup() {
  view_.reset();
  window_.reset();
  dir_.reset();
}

void tst_HtmlView::show(const QString& name, const QByteArray& html) {
  const QString path = folder_ + "/" + name;
  Write(path, html);
  QVERIFY(view_->showFile(path));
  QVERIFY(view_->waitLoaded());
}

void tst_HtmlView::click(const QString& id) {
  const QVariantList centre =
      run(QStringLiteral("(function() { var r = document.getElementById('%1').getBoundingClientRect();"
                         " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
              .arg(id))
          .toList();
  QCOMPARE(centre.size(), 2);
  QWidget* surface = view_->widget()->focusProxy();
  QVERIFY(surface);
  QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(centre[0].toInt(), centre[1].toInt()));
}

void tst_HtmlView::aPageRunsNoScriptOfItsOwn() {
  // The script would read a file beside the page and one outside its folder
  // and write them into the page and its title.
  show("script.htm",
       "<html><head><title>Страница</title><script>\n"
       "function read(url) {\n"
       "  try { var r = new XMLHttpRequest(); r.open('GET', url, false); r.send(); return r.responseText; }\n"
       "  catch (e) { return 'failed ' + e; }\n"
       "}\n"
       "document.title = 'script ran';\n"
       "document.write('<p>' + read('own.txt') + read('../secret.txt') + '</p>');\n"
       "fetch('../secret.txt').then(r => r.text()).then(t => document.body.append(t));\n"
       "</script></head><body><p>Отчет</p><noscript><p>без скриптов</p></noscript>"
       "<img id=\"late\" src=\"own.png\" onload=\"document.body.append('handler ran')\"></body></html>");
  const QString text = view_->plainText();
  QVERIFY2(text.contains("Отчет") && text.contains("без скриптов"), qPrintable(text));
  for (const char* trace : {"OWNTEXT", "SECRETTEXT", "failed", "script ran", "handler ran"})
    QVERIFY2(!text.contains(trace), trace);
  QCOMPARE(view_->title(), QString("Страница"));
  // The program's own scripts (the print layout) still run in the page.
  QCOMPARE(run("document.body.setAttribute('data-fit', 'done'); 6 * 7").toInt(), 42);
  QCOMPARE(run("document.body.getAttribute('data-fit')").toString(), QString("done"));
}

void tst_HtmlView::aPageLoadsOnlyTheFilesOfItsFolder() {
  const QByteArray absolute = QUrl::fromLocalFile(dir_->filePath("secret.png")).toEncoded();
  show("files.htm",
       "<html><head><link rel=\"stylesheet\" href=\"own.css\"><link rel=\"stylesheet\" href=\"../secret.css\">"
       "</head><body>"
       "<img id=\"own\" src=\"own.png\"><img id=\"deep\" src=\"sub/deep.png\">"
       "<img id=\"up\" src=\"../secret.png\"><img id=\"escape\" src=\"escape.png\">"
       "<img id=\"linkedFolder\" src=\"outside/secret.png\"><img id=\"absolute\" src=\"" +
           absolute +
           "\">"
           "<div id=\"ownStyled\">a</div><div id=\"secretStyled\">b</div>"
           "<iframe id=\"ownFrame\" src=\"own.txt\"></iframe><iframe id=\"upFrame\" src=\"../secret.txt\"></iframe>"
           "<iframe id=\"linkedFrame\" src=\"outside/secret.txt\"></iframe>"
           "</body></html>");
  struct Case {
    const char* what;
    QString script;
    QVariant expected;
  };
  const QString width = QStringLiteral("document.getElementById('%1').naturalWidth");
  const QString frame = QStringLiteral(
      "(function() { var d = document.getElementById('%1').contentDocument;"
      " return d && d.body ? d.body.textContent.trim() : ''; })()");
  const QString styled = QStringLiteral("getComputedStyle(document.getElementById('%1')).width");
  const Case cases[] = {
      {"an image of the folder", width.arg("own"), 3},
      {"an image of a sub-folder", width.arg("deep"), 4},
      {"an image above the folder", width.arg("up"), 0},
      {"an image through a linked file", width.arg("escape"), 0},
      {"an image through a linked folder", width.arg("linkedFolder"), 0},
      {"an image by its absolute address", width.arg("absolute"), 0},
      {"a style sheet of the folder", styled.arg("ownStyled"), "123px"},
      {"a style sheet above the folder", styled.arg("secretStyled"), QString()},
      {"a frame of the folder", frame.arg("ownFrame"), "OWNTEXT"},
      {"a frame above the folder", frame.arg("upFrame"), QString()},
      {"a frame through a linked folder", frame.arg("linkedFrame"), QString()},
  };
  for (const Case& c : cases) {
    const QVariant got = run(c.script);
    if (c.expected.typeId() == QMetaType::QString && c.expected.toString().isEmpty()) {
      // Not loaded: a style sheet that never applied leaves the width of
      // the block, a frame holds nothing of the file.
      QVERIFY2(got.toString() != "77px" && !got.toString().contains("SECRET"),
               qPrintable(QString("%1: %2").arg(c.what, got.toString())));
    } else if (c.expected.typeId() == QMetaType::QString) {
      QVERIFY2(got.toString() == c.expected.toString(), qPrintable(QString("%1: %2").arg(c.what, got.toString())));
    } else {
      QVERIFY2(got.toInt() == c.expected.toInt(), qPrintable(QString("%1: %2").arg(c.what, got.toString())));
    }
  }
  QVERIFY(!view_->plainText().contains("SECRET"));
}

void tst_HtmlView::aPageReachesNoOtherHost() {
  Listener listener;
  QVERIFY(listener.listening());
  // Every way a page asks for something by itself; %1 is the listener.
  const QString page = QStringLiteral(
                           "<html><head><meta http-equiv=\"refresh\" content=\"0; url=%1refresh\">"
                           "<link rel=\"stylesheet\" href=\"%1style.css\"><link rel=\"icon\" href=\"%1icon.png\">"
                           "<link rel=\"preconnect\" href=\"%1\"><link rel=\"prefetch\" href=\"%1next.htm\">"
                           "<script src=\"%1script.js\"></script><style>body { background: url(%1back.png); }</style>"
                           "</head><body><p>Отчет</p><img src=\"%1image.png\"><iframe src=\"%1frame.htm\"></iframe>"
                           "<img src=\"own.png\" id=\"own\"></body></html>")
                           .arg(listener.url(QString()));
  show("remote.htm", page.toUtf8());
  // What the page asks for elsewhere, it asks for while being laid out or at
  // once after (the refresh): time enough for a connection to arrive.
  QTest::qWait(1500);
  QCOMPARE(listener.connections, 0);
  QCOMPARE(view_->currentFile(), folder_ + "/remote.htm");
  QVERIFY(view_->plainText().contains("Отчет"));
  QCOMPARE(run("document.getElementById('own').naturalWidth").toInt(), 3);
  QVERIFY(opened_.isEmpty());
}

void tst_HtmlView::linksLeaveTheViewOnlyForTheBrowser() {
  Listener listener;
  QVERIFY(listener.listening());
  const QString b = folder_ + "/b.htm";
  Write(b,
        "<html><head><title>Б</title></head><body><p>страница Б</p>"
        "<a id=\"back\" href=\"a.htm\">назад</a></body></html>");
  const QByteArray a =
      "<html><head><title>А</title></head><body><p>страница А</p>"
      "<p><a id=\"next\" href=\"b.htm\">дальше</a></p>"
      "<p><a id=\"site\" href=\"" +
      listener.url("x").toUtf8() +
      "\">сайт</a></p>"
      "<p><a id=\"away\" href=\"../outside.htm\">рядом</a></p>"
      "<p><a id=\"blank\" target=\"_blank\" href=\"../outside.htm\">окно</a></p>"
      "<p><a id=\"blankOwn\" target=\"_blank\" href=\"b.htm\">своё окно</a></p>"
      "<p><a id=\"blankSite\" target=\"_blank\" href=\"" +
      listener.url("y").toUtf8() +
      "\">сайт в окне</a></p></body></html>";
  show("a.htm", a);
  const QString pageA = folder_ + "/a.htm";
  // A link to a site goes to the desktop's browser; the view stays.
  click("site");
  QTRY_COMPARE(opened_, QList<QUrl>{QUrl(listener.url("x"))});
  // So does a link to a site for a window of its own.
  click("blankSite");
  QTRY_COMPARE(opened_, (QList<QUrl>{QUrl(listener.url("x")), QUrl(listener.url("y"))}));
  // A link to a file outside the folder, in the view or in a window of its
  // own, is not followed; a page of the folder opens no window either.
  click("away");
  click("blank");
  click("blankOwn");
  // The renderer hands the clicks on in their order: once a site link
  // clicked after them has reached the browser, the three were decided.
  click("site");
  QTRY_COMPARE_WITH_TIMEOUT(opened_.size(), 3, 30000);
  QCOMPARE(opened_.last(), QUrl(listener.url("x")));
  QCOMPARE(view_->currentFile(), pageA);
  QCOMPARE(view_->title(), QString("А"));
  QVERIFY(!view_->plainText().contains("OUTSIDEPAGE"));
  QCOMPARE(listener.connections, 0);
  // The links between the pages of the folder (the help) work, both ways.
  click("next");
  QTRY_COMPARE(view_->currentFile(), b);
  QVERIFY(view_->waitLoaded());
  QVERIFY(view_->plainText().contains("страница Б"));
  click("back");
  QTRY_COMPARE(view_->currentFile(), pageA);
  QVERIFY(view_->waitLoaded());
  QVERIFY(view_->plainText().contains("страница А"));
}

// The program's engine starts with flags of its own (no sandbox for the
// superuser, the full garbage collection its print layout's undo runs):
// its engine has them, the environment of the programs it starts (the
// browser a page is opened in) does not.
void tst_HtmlView::theEngineFlagsAreTheProgramsEngineOnly() {
  show("page.htm", "<html><body><p>страница</p></body></html>");
  QCOMPARE(run(QStringLiteral("typeof gc")).toString(), QStringLiteral("function"));
  QVERIFY(!qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").contains("expose-gc"));
  QProcess child;
  child.start(QStringLiteral("/usr/bin/env"), {});
  QVERIFY(child.waitForFinished(30000));
  const QByteArray environment = child.readAllStandardOutput();
  QVERIFY2(!environment.contains("expose-gc"), environment.constData());
  QVERIFY(!environment.contains("QTWEBENGINE_CHROMIUM_FLAGS"));
  QVERIFY(!environment.contains("QTWEBENGINE_DISABLE_SANDBOX"));
}

QTEST_MAIN(tst_HtmlView)
// A district's name spans its 100 rows: at the top of them, and in sight
// while they scroll, until the next district's rows come.
void tst_HtmlView::aSpanningRowHeaderStaysInSightWhileItsRowsScroll() {
  // (The report pages' style sets such a header at the top of its rows.)
  QByteArray html = "<html><head><style>td { border: 1px solid; } td[rowspan] { vertical-align: top; }</style></head><body>"
                    "<table class=\"clsReportTable\"><thead><tr><td>Район</td><td>Год</td></tr></thead><tbody>";
  for (int d = 1; d <= 2; ++d)
    for (int y = 1; y <= 100; ++y) {
      html += "<tr>";
      if (y == 1) html += "<td rowspan=100 id=\"d" + QByteArray::number(d) + "\">Район " + QByteArray::number(d) + "</td>";
      html += "<td id=\"r" + QByteArray::number(d) + "_" + QByteArray::number(y) + "\">год " + QByteArray::number(y) +
              "</td></tr>";
    }
  html += "</tbody></table></body></html>";
  show("rows.htm", html);
  // Where the name of district d stands against the top of the view, and
  // the top of row y of district d.
  auto nameTop = [this](int d) {
    return run(QStringLiteral("document.getElementById('d%1').firstElementChild.getBoundingClientRect().top").arg(d))
        .toDouble();
  };
  auto rowTop = [this](int d, int y) {
    return run(QStringLiteral("document.getElementById('r%1_%2').getBoundingClientRect().top").arg(d).arg(y)).toDouble();
  };
  QVERIFY2(qAbs(nameTop(1) - rowTop(1, 1)) < 4, qPrintable(QString::number(nameTop(1) - rowTop(1, 1))));
  // Scrolled to its 60th row: the name at the top of the view.
  run(QStringLiteral("window.scrollTo(0, window.scrollY + document.getElementById('r1_60').getBoundingClientRect().top)"));
  QTRY_VERIFY(qAbs(rowTop(1, 60)) < 2);
  QVERIFY2(nameTop(1) >= -1 && nameTop(1) < 4, qPrintable(QString::number(nameTop(1))));
  // Scrolled into the second district: the first name went with its rows.
  run(QStringLiteral("window.scrollTo(0, window.scrollY + document.getElementById('r2_30').getBoundingClientRect().top)"));
  QTRY_VERIFY(qAbs(rowTop(2, 30)) < 2);
  QVERIFY2(nameTop(1) < 0, qPrintable(QString::number(nameTop(1))));
  QVERIFY2(nameTop(2) >= -1 && nameTop(2) < 4, qPrintable(QString::number(nameTop(2))));
}

#include "html_view_test.moc"
