// The HTML result view on the offscreen platform: the page written for a
// body, save as web page (the bytes shown, failures reported), printing to a
// PDF file read back by pdftotext (a wide table laid out in bands of columns
// for print only; failures, a second print while one runs and a print
// stopped by Ctrl+Break all said), the temporary page removed when the view
// is hidden or replaced, a page the user opens reading nothing outside its
// folder, "Закрыть" and the other ways back to the producer.
#include <sys/stat.h>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <csignal>
#include <functional>

#include "../../../platform/files/tests/small_filesystem.h"
#include "analysis/html_result.h"
#include "analysis/web_view.h"
#include "common/modes_hints_rights.h"
#include "document/launcher.h"
#include "files/replacement_file.h"
#include "files/system_error.h"
#include "pdf_print.h"
#include "renderer_process.h"
#include "toolkit/html_view.h"
#include "toolkit/print_layout.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"
#include "toolkit/window_title.h"

using namespace analysis;

namespace {

QByteArray Bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString PdfText(const QString& path) {
  QProcess p;
  p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
  if (!p.waitForFinished(30000)) return {};
  return QString::fromUtf8(p.readAllStandardOutput());
}

// A page with a table of `rows` rows, far too large to be laid out at
// once; with `marked`, each row a unit of the page (toolkit::PageParts).
QString LargePage(int rows, bool marked) {
  QString page = ReportPage(QStringLiteral("<p>Заголовок</p><table class=\"clsReportTable\">"));
  page.chop(QStringLiteral("\n</body>\n</html>\n").size());
  const QString mark = marked ? QString::fromLatin1(toolkit::PageParts::kUnitMark) : QString();
  for (int r = 1; r <= rows; ++r)
    page += QStringLiteral("%1<tr><td>строка %2</td><td>Карта</td><td>%3</td></tr>\n").arg(mark).arg(r).arg(r * 7);
  if (marked) page += QString::fromLatin1(toolkit::PageParts::kUnitsEnd);
  page += "</table></body></html>\n";
  return page;
}

const QString kTable = QStringLiteral(
    "<p class=\"clsTableHead\">Распределение по полу</p>"
    "<table class=\"clsReportTable\"><tr><td class=\"clsVarName\">Пол</td><td class=\"clsValNameCol\">Мужской</td>"
    "<td class=\"clsValNameCol\">Женский</td></tr><tr><td class=\"clsAbsName\">Количество</td>"
    "<td class=\"clsDataName\">4711</td><td class=\"clsDataName\">52.25</td></tr></table>");

// Lays the page shown out for print to its end, a step at a time; the
// count of tables it zoomed or banded.
int LayOut(toolkit::WebEngineHtmlView& view, double width) {
  view.runScript(toolkit::PrintLayoutScript(width));
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 120000) {
    const QVariantMap state = view.runScript(toolkit::PrintLayoutStepScript()).toMap();
    if (state.value("done").toBool()) return state.value("tables").toInt();
  }
  return -1;
}

// The screen's layout: the body's width, the bands of a print layout shown
// on the screen, the page's width.
const char* const kScreen =
    "JSON.stringify([document.body.getBoundingClientRect().width,"
    " Array.from(document.querySelectorAll('.vantrel-band')).filter(b => getComputedStyle(b).display !== 'none')"
    ".length, document.documentElement.scrollWidth])";

// What the print layout leaves in the page: nothing once it is undone.
const char* const kLeftovers =
    "document.querySelectorAll('.vantrel-band, [data-vantrel-banded], [data-vantrel-fit], #vantrel-print-fit').length";

// `count` report tables of 50 columns, each wider than the paper: the print
// layout has much to do, the engine little.
QString WideReports(int count) {
  QString body;
  for (int t = 1; t <= count; ++t) {
    body += QStringLiteral("<p class=\"clsTableHead\">Таблица %1</p><table class=\"clsReportTable\"><tr>"
                           "<td class=\"clsVarName\">Показатель</td>").arg(t);
    for (int c = 1; c <= 50; ++c) body += QStringLiteral("<td class=\"clsValNameCol\">Столбец %1</td>").arg(c);
    body += "</tr>";
    for (int r = 1; r <= 4; ++r) {
      body += QStringLiteral("<tr><td class=\"clsValNameRow\">Строка %1</td>").arg(r);
      for (int c = 1; c <= 50; ++c) body += QStringLiteral("<td class=\"clsDataName\">%1.%2</td>").arg(t * 10 + r).arg(c);
      body += "</tr>";
    }
    body += "</table>";
  }
  return body;
}

// A table of `rows` narrow rows: the engine has much to do, the layout
// nothing.
QString LongTable(int rows) {
  QString body = "<table class=\"clsReportTable\">";
  for (int r = 0; r < rows; ++r) body += QStringLiteral("<tr><td>%1</td><td>Карта</td><td>%2</td></tr>\n").arg(r).arg(r * 7);
  return body + "</table>";
}

using Stage = toolkit::WebEngineHtmlView::PrintStage;

// The bar of a print: the positions shown in each stage of the print; the
// screen's layout (kScreen) read without a wait while the page is laid
// out; the abort key posted once the bar has moved twice in stage `stopIn`.
class PrintBar final : public toolkit::ProgressView {
 public:
  explicit PrintBar(WebView& web) : web_(web) {}
  void showProgressBar(int, int h) override { high = h; }
  void setProgressBarValue(int value) override {
    const Stage stage = web_.engineView().printStage();
    if (stage == Stage::None) return;
    QList<int>& seen = stage == Stage::Layout ? layout : engine;
    if (seen.isEmpty() || seen.last() != value) seen << value;
    if (stage == Stage::Layout) {
      auto* view = qobject_cast<QWebEngineView*>(web_.engineView().widget());
      if (QWebEnginePage* page = view ? view->page() : nullptr)
        page->runJavaScript(QString::fromLatin1(kScreen), QWebEngineScript::ApplicationWorld,
                            [this, alive = QPointer<QObject>(&alive_)](const QVariant& v) {
                              if (alive) screens << v.toString();
                            });
    }
    if (stage == stopIn && !keyPosted && seen.size() >= 3) {
      keyPosted = true;
      QCoreApplication::postEvent(web_.widget(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
    }
  }
  void hideProgressBar() override {}

  int high = 0;
  QList<int> layout;
  QList<int> engine;
  QStringList screens;
  Stage stopIn = Stage::None;
  bool keyPosted = false;

 private:
  WebView& web_;
  // Goes with the bar: an answer of the page that comes after the bar has
  // gone (the engine keeps a page it still prints) finds it gone.
  QObject alive_;
};

}  // namespace

class tst_WebView : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();
  void aBodyIsWrittenAsAPrivateStyledPage();
  void saveAsWebPageCopiesTheBytesShown();
  void saveFailuresAreReported();
  void printingWritesThePageToPdf();
  void aPrintedFileIsTheUsersAndFollowsItsLink();
  void withoutAPrinterThePrintDialogOffersPdf();
  void thePrintDialogKeepsALinkToAFileNotMadeYet();
  void thePrintDialogsQuestionShowsItsTitleWhole();
  void wideTablesPrintInBandsOfColumns();
  void aPrintThatCannotBeWrittenSaysWhy();
  void aSecondPrintWhileOneRunsIsRefused();
  void thePrintShowsItsProgress_data();
  void thePrintShowsItsProgress();
  void ctrlBreakStopsThePrint_data();
  void ctrlBreakStopsThePrint();
  void aStopTooLateForThePrintIsTold_data();
  void aStopTooLateForThePrintIsTold();
  void hidingRemovesOnlyTheProgramsPage();
  void openingAnotherFileRemovesThePageShownBefore();
  void aPageTheUserOpensReadsNothingOutsideItsFolder();
  void theWaysBackToTheProducer();
  void openInBrowser();
  void aLargeMarkedPageIsShownInParts();
  void aLargeTableIsShownInPartsOfItsRows();
  void aPageHandedOverInACommandStepsThroughItsStages();
  void aLargePageIsMadeInPiecesWithStepsBetween();
  void hidingDropsThePageAndItsRenderer();
  void aPageWhoseRendererEndedSaysSo();
  void aRendererEndedWhileTheEnginePrintsFailsThePrint();
  void aLargePageLoadsWhileTheWindowAnswers();
  void closeWhileAPageIsLaidOutDropsIt();
  void aPartLinkActsWhileAPartIsLaidOut();

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<toolkit::PrivatePageDir> pages_;
  toolkit::ScriptedPrompt prompt_;
  shell::RecordingLauncher launcher_;
  std::unique_ptr<QStackedWidget> stack_;
  QWidget* other_ = nullptr;
  std::unique_ptr<WebView> web_;
};

void tst_WebView::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  pages_ = std::make_unique<toolkit::PrivatePageDir>();
  prompt_ = toolkit::ScriptedPrompt();
  launcher_.opened.clear();
  launcher_.result = true;
  stack_ = std::make_unique<QStackedWidget>();
  other_ = new QWidget(stack_.get());
  stack_->addWidget(other_);
  web_ = std::make_unique<WebView>(stack_.get(), *pages_, prompt_, launcher_);
  stack_->addWidget(web_->widget());
  stack_->setCurrentWidget(web_->widget());
  stack_->resize(700, 500);
  stack_->show();
}

void tst_WebView::cleanup() {
  web_.reset();
  stack_.reset();
}

void tst_WebView::aBodyIsWrittenAsAPrivateStyledPage() {
  web_->setHtml(kTable);
  const QString path = web_->tempPagePath();
  QVERIFY(!path.isEmpty());
  QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(pages_->path()).absoluteFilePath());
  QCOMPARE(QFileInfo(path).fileName(), QString("_kstmp.htm"));
  const QFile::Permissions mode = QFile::permissions(path);
  QVERIFY(mode.testFlag(QFile::ReadOwner) && mode.testFlag(QFile::WriteOwner));
  QVERIFY(!(mode & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther)));
  const QString page = QString::fromUtf8(Bytes(path));
  QVERIFY(page.startsWith("<html>"));
  QVERIFY(page.contains("<meta charset=\"utf-8\">"));
  // The style sheet holds every class name the report pages use.
  for (const char* name :
       {"clsTableHead", "clsTableSubHead", "clsTableNumber", "clsReportTable", "clsVarName", "clsValNameRow",
        "clsValNameCol", "clsTotalName", "clsStatName", "clsAbsName", "clsRowPerName", "clsColPerName", "clsDataName",
        "clsOutDocuments", "clsOutDocNumber", "clsOutDocData", "clsTableBlock"})
    QVERIFY2(page.contains(QString(".") + name), name);
  QVERIFY(page.contains(kTable));
  QVERIFY(web_->html().plainText().contains("4711"));
  QVERIFY(web_->html().plainText().contains("Женский"));
  // A second body replaces the page in the same file.
  web_->setHtml("<p>второй</p>");
  QCOMPARE(web_->tempPagePath(), path);
  QVERIFY(web_->html().plainText().contains("второй"));
}

void tst_WebView::saveAsWebPageCopiesTheBytesShown() {
  web_->setHtml(kTable);
  const QString target = dir_->filePath("saved.htm");
  QFile old(target);
  QVERIFY(old.open(QIODevice::WriteOnly));
  old.write("an older, longer file that is replaced as a whole .................................");
  old.close();
  prompt_.files = {target};
  web_->saveAsWebPage();
  QCOMPARE(Bytes(target), Bytes(web_->tempPagePath()));
  QVERIFY(prompt_.messages.empty());
  // A file opened in the view is saved as it is, not the page before it.
  const QString other = dir_->filePath("other.htm");
  QFile o(other);
  QVERIFY(o.open(QIODevice::WriteOnly));
  o.write("<html><body><p>чужая страница 31337</p></body></html>");
  o.close();
  prompt_.files = {other};
  web_->openFile();
  QVERIFY(web_->html().plainText().contains("31337"));
  prompt_.files = {dir_->filePath("second.htm")};
  web_->saveAsWebPage();
  QCOMPARE(Bytes(dir_->filePath("second.htm")), Bytes(other));
  // Cancelled: nothing written, nothing said.
  web_->saveAsWebPage();
  QVERIFY(prompt_.messages.empty());
}

void tst_WebView::saveFailuresAreReported() {
  web_->setHtml(kTable);
  prompt_.files = {dir_->filePath("no-such-folder/page.htm")};
  QVERIFY(!web_->result().saveAsWebPage());
  QCOMPARE(prompt_.messages.size(), size_t(1));
  QVERIFY(prompt_.messages[0].text.startsWith("Не удалось сохранить Web-страницу в файл "));
  // The file shown has gone (removed behind the view's back).
  QFile::remove(web_->tempPagePath());
  prompt_.files = {dir_->filePath("page.htm")};
  QVERIFY(!web_->result().saveAsWebPage());
  QCOMPARE(prompt_.messages.size(), size_t(2));
  QVERIFY(!QFile::exists(dir_->filePath("page.htm")));
}

void tst_WebView::printingWritesThePageToPdf() {
  web_->setHtml(kTable);
  const QString pdf = dir_->filePath("page.pdf");
  PdfPrint print(pdf);
  web_->setPrintPrompt(&print);
  const auto detach = qScopeGuard([this] { web_->setPrintPrompt(nullptr); });
  print.answer = false;
  web_->print();
  QCOMPARE(print.asked, 1);
  QVERIFY(!QFile::exists(pdf));
  print.answer = true;
  web_->print();
  QVERIFY(Bytes(pdf).startsWith("%PDF"));
  const QString text = PdfText(pdf);
  QVERIFY2(text.contains("4711") && text.contains("52.25") && text.contains("Женский"), qPrintable(text));
}

// The PDF is a file of the user's: a new one gets the umask's mode, one
// printed over keeps its own, and a link is written through (the link stays,
// the file it names holds the new print).
void tst_WebView::aPrintedFileIsTheUsersAndFollowsItsLink() {
  web_->setHtml(kTable);
  const mode_t mask = ::umask(022);
  const QString pdf = dir_->filePath("page.pdf");
  PdfPrint print(pdf);
  web_->setPrintPrompt(&print);
  const auto detach = qScopeGuard([this] { web_->setPrintPrompt(nullptr); });
  print.answer = true;
  web_->print();
  QCOMPARE(QFileInfo(pdf).permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther);
  QVERIFY(QFile::setPermissions(pdf, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser |
                                         QFile::ReadGroup));
  web_->print();
  QCOMPARE(QFileInfo(pdf).permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
  QDir().mkpath(dir_->filePath("elsewhere"));
  const QString named = dir_->filePath("elsewhere/named.pdf");
  QVERIFY(QFile::rename(pdf, named));
  QVERIFY(QFile::resize(named, 0));
  QVERIFY(QFile::link(named, pdf));
  web_->print();
  QVERIFY(QFileInfo(pdf).isSymLink());
  QCOMPARE(QFileInfo(pdf).symLinkTarget(), named);
  QVERIFY(Bytes(named).startsWith("%PDF"));
  QCOMPARE(QFileInfo(named).permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
  QCOMPARE(QDir(dir_->filePath("elsewhere")).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 1);
  ::umask(mask);
}

void tst_WebView::withoutAPrinterThePrintDialogOffersPdf() {
  if (!QPrinterInfo::availablePrinters().isEmpty()) QSKIP("a printer is installed here");
  QPrinter printer;
  DialogPrintPrompt prompt([this] { return dir_->path(); });
  bool shown = false;
  // The title names the part printed; a window manager shows it whole when
  // the dialog is as wide as the title in a bold face and a title bar's
  // buttons.
  const QString title = QStringLiteral("Печать: часть 1 из 607 (карты 1-65 из 42641)");
  int width = 0, wanted = 0;
  QObject context;  // the answer goes with the test's locals
  QTimer::singleShot(0, &context, [&] {
    if (auto* dialog = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget())) {
      shown = true;
      QFont bold = dialog->font();
      bold.setBold(true);
      wanted = QFontMetrics(bold).horizontalAdvance(title) + 3 * QFontMetrics(bold).height();
      QCOMPARE(dialog->windowTitle(), title);
      width = dialog->width();
      dialog->reject();
    }
  });
  QVERIFY(!prompt.askPrint(printer, title));
  QVERIFY(shown);
  QCOMPARE(printer.outputFormat(), QPrinter::PdfFormat);
  QVERIFY2(width >= wanted, qPrintable(QString("%1 < %2").arg(width).arg(wanted)));
}

namespace {

// Two tables far wider than a page: a report's multi-level header (two
// row-header columns spanning both header rows, a group of 60 columns) and
// a table whose two leading columns are header cells; then a table only a
// little too wide.
QString WideTables() {
  QString report = QStringLiteral(
      "<p class=\"clsTableHead\">Широкая таблица</p>"
      "<table class=\"clsReportTable\"><tr><td rowspan=2 class=\"clsVarName\">Группа</td>"
      "<td rowspan=2 class=\"clsVarName\">Пол</td><td colspan=60 class=\"clsVarName\">Показатели</td></tr><tr>");
  for (int c = 1; c <= 60; ++c) report += QStringLiteral("<td class=\"clsStatName\">Показатель%1</td>").arg(c);
  report += "</tr>";
  for (int r = 0; r < 2; ++r) {
    report += "<tr>";
    if (r == 0) report += "<td rowspan=2 class=\"clsValNameRow\">Дети</td>";
    report += r == 0 ? "<td class=\"clsValNameRow\">Мужской</td>" : "<td class=\"clsValNameRow\">Женский</td>";
    for (int c = 1; c <= 60; ++c) report += QStringLiteral("<td class=\"clsDataName\">%1.%2</td>").arg(r + 1).arg(c);
    report += "</tr>";
  }
  report += "</table>";
  QString headed = "<p>Вторая таблица</p><table class=\"clsReportTable\"><tr><th>Номер</th><th>Имя</th>";
  for (int c = 1; c <= 40; ++c) headed += QStringLiteral("<td>Столбец%1</td>").arg(c);
  headed += "</tr><tr><th>1</th><th>Первая</th>";
  for (int c = 1; c <= 40; ++c) headed += QStringLiteral("<td>%1000</td>").arg(c);
  headed += "</tr></table>";
  QString little = "<p>Третья таблица</p><table id=\"little\" class=\"clsReportTable\"><tr>";
  for (int c = 1; c <= 10; ++c) little += QStringLiteral("<td>Значение%1</td>").arg(c);
  little += "</tr></table>";
  return report + headed + little;
}

// Each band of each banded table: its caption (the paragraphs copied into
// it), the texts of its rows, and the colspans of its first row; whether
// the bands and the tables they stand for are hidden on the screen; the
// zoom of the third table in print.
const char* const kBands =
    "(function(){var out={tables:[],screen:[]};"
    "for(const t of document.querySelectorAll('table[data-vantrel-banded]')){var bands=[];"
    "for(const b of document.querySelectorAll('.vantrel-band')){"
    "var copy=b.querySelector('table');if(copy.getAttribute('data-vantrel-fit')!==t.getAttribute('data-vantrel-banded'))continue;"
    "out.screen.push(getComputedStyle(b).display);"
    "bands.push({caption:Array.from(b.querySelectorAll('p')).map(p=>p.textContent),"
    "rows:Array.from(copy.rows).map(r=>Array.from(r.cells).map(c=>c.textContent)),"
    "spans:Array.from(copy.rows[0].cells).map(c=>c.colSpan)});}"
    "out.tables.push(bands);}"
    "var little=document.getElementById('little'),fit=little.getAttribute('data-vantrel-fit');"
    "var rule=fit===null?'':document.getElementById('vantrel-print-fit').textContent;"
    "var m=rule.match(new RegExp('fit=\"'+fit+'\"\\\\]\\\\{zoom:([0-9.]+)'));"
    "out.zoom=m?parseFloat(m[1]):0;out.font=parseFloat(getComputedStyle(little.rows[0].cells[0]).fontSize);"
    "out.littleBanded=little.hasAttribute('data-vantrel-banded');return JSON.stringify(out);})()";

}  // namespace

void tst_WebView::wideTablesPrintInBandsOfColumns() {
  web_->setHtml(WideTables());
  toolkit::WebEngineHtmlView& view = web_->engineView();
  // A4 portrait with margins: about 700 CSS pixels of printed width.
  QCOMPARE(LayOut(view, 700), 3);
  const QJsonObject read = QJsonDocument::fromJson(view.runScript(kBands).toString().toUtf8()).object();
  const QJsonArray tables = read["tables"].toArray();
  QCOMPARE(tables.size(), 2);
  // Print only: the screen shows the tables as they were, no band.
  for (const QJsonValue& display : read["screen"].toArray()) QCOMPARE(display.toString(), QString("none"));
  QVERIFY(view.runScript("getComputedStyle(document.querySelector('table')).display").toString() != "none");
  struct Case {
    const char* name;
    QStringList heads;   // the row-header cells of the first row of every band
    QString caption;     // in every band (the table's own is not printed)
    QString first;       // the first column of the run of columns
    int columns;         // in all bands together
    int headRow;         // the row that names each column
  };
  const Case cases[] = {
      {"report", {"Группа", "Пол"}, "Широкая таблица", "Показатель", 60, 1},
      {"header cells", {"Номер", "Имя"}, "Вторая таблица", "Столбец", 40, 0},
  };
  for (int t = 0; t < 2; ++t) {
    const Case& c = cases[t];
    const QJsonArray bands = tables.at(t).toArray();
    QVERIFY2(bands.size() > 2, c.name);
    QStringList columns;
    for (int b = 0; b < bands.size(); ++b) {
      const QJsonObject band = bands.at(b).toObject();
      QCOMPARE(band["caption"].toArray().at(0).toString(), c.caption);
      const QJsonArray rows = band["rows"].toArray();
      const QJsonArray first = rows.at(0).toArray();
      QCOMPARE(first.at(0).toString(), c.heads.at(0));
      QCOMPARE(first.at(1).toString(), c.heads.at(1));
      // The row that names the columns holds the band's run of columns; the
      // cells spanning all of them span just those of the band.
      QStringList run;
      for (const QJsonValue& cell : rows.at(c.headRow).toArray())
        if (cell.toString().startsWith(c.first)) run << cell.toString();
      QVERIFY(!run.isEmpty());
      columns += run;
      if (t == 0) QCOMPARE(band["spans"].toArray().at(2).toInt(), int(run.size()));
      // Every data row: its row headers, then one cell per column of the
      // band, in the same order.
      const QJsonArray last = rows.at(rows.size() - 1).toArray();
      const int heads = t == 0 ? 1 : 2;  // the first row's "Дети" spans both data rows
      QCOMPARE(last.size(), heads + int(run.size()));
      const QString firstNumber = run.first().mid(c.first.size());
      QVERIFY2(last.at(heads).toString().startsWith(t == 0 ? "2." + firstNumber : firstNumber),
               qPrintable(last.at(heads).toString()));
    }
    QStringList expected;
    for (int k = 1; k <= c.columns; ++k) expected << c.first + QString::number(k);
    QCOMPARE(columns, expected);
  }
  // A table a little too wide is only zoomed, its text kept at 6 pt (8 CSS
  // pixels) or more.
  const double zoom = read["zoom"].toDouble();
  QVERIFY(!read["littleBanded"].toBool());
  QVERIFY2(zoom < 1 && zoom * read["font"].toDouble() >= toolkit::kMinPrintFontPx,
           qPrintable(QString("%1 x %2").arg(zoom).arg(read["font"].toDouble())));
  // Gone after printing.
  view.runScript(toolkit::PrintLayoutUndoScript());
  QCOMPARE(view.runScript("document.querySelectorAll('.vantrel-band, [data-vantrel-banded], [data-vantrel-fit], "
                          "#vantrel-print-fit').length")
               .toInt(),
           0);
}

void tst_WebView::aPrintThatCannotBeWrittenSaysWhy() {
  web_->setHtml(kTable);
  // A folder that is a file: no one can write there, the superuser neither.
  const QString blocker = dir_->filePath("blocker");
  QFile f(blocker);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write("not a folder");
  f.close();
  // A small file system of its own, full, and another read-only (where
  // this may mount one).
  std::string why;
  auto full = files_test::SmallFilesystem::Mount((dir_->path() + "/full").toStdString(), 64 * 1024, &why);
  auto readOnly = files_test::SmallFilesystem::Mount((dir_->path() + "/readonly").toStdString(), 64 * 1024, &why);
  if (full) QVERIFY(full->Fill());
  if (readOnly) QVERIFY(readOnly->MakeReadOnly());
  struct Case {
    const char* what;
    QString pdf;
    int error;
    bool mounted;
  };
  const Case cases[] = {
      {"a file for a folder", blocker + "/page.pdf", ENOTDIR, true},
      {"a folder that does not exist", dir_->filePath("missing/page.pdf"), ENOENT, true},
      {"a folder for the file", dir_->path(), EISDIR, true},
      {"a full disk", dir_->path() + "/full/page.pdf", ENOSPC, bool(full)},
      {"a read-only file system", dir_->path() + "/readonly/page.pdf", EROFS, bool(readOnly)},
  };
  for (const Case& c : cases) {
    if (!c.mounted) {
      qWarning("%s: not tried, %s", c.what, why.c_str());
      continue;
    }
    prompt_.messages.clear();
    PdfPrint print(c.pdf);
    QPrinter printer;
    QVERIFY2(!web_->result().print(printer, print), c.what);
    QCOMPARE(prompt_.messages.size(), size_t(1));
    const QString expected = QStringLiteral("Не удалось напечатать страницу в файл ") + c.pdf + ".\n" +
                             QString::fromStdString(files::SystemErrorText(c.error)) + ".";
    QVERIFY2(prompt_.messages[0].text == expected, qPrintable(QString("%1: %2").arg(c.what, prompt_.messages[0].text)));
    QCOMPARE(prompt_.messages[0].kind, toolkit::MessageKind::Error);
  }
  QCOMPARE(Bytes(blocker), QByteArray("not a folder"));
  // Nothing is left on the full disk, not even the new file begun there.
  if (full) QVERIFY(full->Names().empty());
  prompt_.messages.clear();
  QPrinter printer;
  // A printer that takes no job (here a PDF printer without a file): the
  // print's failure is told.
  struct NoFile final : PrintPrompt {
    bool askPrint(QPrinter& p, const QString&) override {
      // (A name cleared after the format would bring a machine's default
      // printer back.)
      p.setOutputFileName(QString());
      p.setOutputFormat(QPrinter::PdfFormat);
      return true;
    }
  } noFile;
  QPrinter device;
  QVERIFY(!web_->result().print(device, noFile));
  QCOMPARE(prompt_.messageTexts(), QStringList{"Не удалось напечатать страницу.\nПринтер не принял задание."});
  prompt_.messages.clear();
  // The same printer to a place that can be written prints.
  const QString good = dir_->filePath("good.pdf");
  PdfPrint again(good);
  QVERIFY(web_->result().print(printer, again));
  QVERIFY(Bytes(good).startsWith("%PDF"));
  QVERIFY(prompt_.messages.empty());
}

void tst_WebView::aSecondPrintWhileOneRunsIsRefused() {
  web_->setHtml(kTable);
  const QString pdf = dir_->filePath("page.pdf");
  PdfPrint print(pdf);
  web_->setPrintPrompt(&print);
  const auto detach = qScopeGuard([this] { web_->setPrintPrompt(nullptr); });
  // "Печать" again while the first print waits for the engine.
  QObject again;  // the second "Печать" goes with the test
  QTimer::singleShot(0, &again, [this] { web_->print(); });
  web_->print();
  QCOMPARE(print.asked, 1);
  QCOMPARE(prompt_.messageTexts(), QStringList{"Страница ещё печатается. Дождитесь окончания печати."});
  QVERIFY(Bytes(pdf).startsWith("%PDF"));
  QVERIFY(PdfText(pdf).contains("4711"));
  // The view itself refuses a second print of its page while one runs.
  QPrinter first, second;
  first.setOutputFormat(QPrinter::PdfFormat);
  first.setOutputFileName(dir_->filePath("first.pdf"));
  second.setOutputFormat(QPrinter::PdfFormat);
  second.setOutputFileName(dir_->filePath("second.pdf"));
  toolkit::PrintResult::Outcome nested = toolkit::PrintResult::Printed;
  QObject context;  // the nested print goes with the test's locals
  QTimer::singleShot(0, &context, [&] { nested = web_->engineView().print(&second).outcome; });
  QCOMPARE(web_->engineView().print(&first).outcome, toolkit::PrintResult::Printed);
  QCOMPARE(nested, toolkit::PrintResult::Busy);
  QVERIFY(Bytes(dir_->filePath("first.pdf")).startsWith("%PDF"));
  QVERIFY(!QFile::exists(dir_->filePath("second.pdf")));
}

void tst_WebView::thePrintShowsItsProgress_data() {
  QTest::addColumn<QString>("body");
  QTest::addColumn<int>("stage");
  QTest::addColumn<QString>("text");
  QTest::newRow("many wide tables: the layout") << WideReports(30) << int(Stage::Layout) << "304.50";
  QTest::newRow("a long table: the engine") << LongTable(4000) << int(Stage::Engine) << "27993";
}

void tst_WebView::thePrintShowsItsProgress() {
  QFETCH(QString, body);
  QFETCH(int, stage);
  QFETCH(QString, text);
  web_->setHtml(body);
  toolkit::WebEngineHtmlView& view = web_->engineView();
  QVERIFY(view.waitLoaded());
  const QString before = view.runScript(kScreen).toString();
  toolkit::ProgressController progress;
  PrintBar bar(*web_);
  progress.setView(&bar);
  web_->setProgress(&progress);
  QStringList status;
  web_->result().showStatus = [&status](const QString& s) { status << s; };
  const QString pdf = dir_->filePath("page.pdf");
  PdfPrint print(pdf);
  web_->setPrintPrompt(&print);
  const auto detach = qScopeGuard([this] {
    web_->setProgress(nullptr);
    web_->result().showStatus = nullptr;
    web_->setPrintPrompt(nullptr);
  });
  QElapsedTimer clock;
  clock.start();
  web_->print();
  qInfo("print took %lld ms; layout moves %lld, engine moves %lld", clock.elapsed(), bar.layout.size(), bar.engine.size());
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QVERIFY(PdfText(pdf).contains(text));
  // What the print does, stage by stage.
  QCOMPARE(status, (QStringList{"Печать...", "Печать: разметка страниц...", "Печать: подготовка страниц...",
                                "Печать: запись файла...", "Печать закончена"}));
  // The bar moves on through the stage that takes the time, forward only,
  // never to its end before the print is done.
  const QList<int>& moves = stage == int(Stage::Layout) ? bar.layout : bar.engine;
  QVERIFY2(moves.size() >= 3, qPrintable(QString::number(moves.size())));
  const QList<int> all = bar.layout + bar.engine;
  for (int k = 1; k < all.size(); ++k) QVERIFY2(all[k] >= all[k - 1], qPrintable(QString("%1 after %2").arg(all[k]).arg(all[k - 1])));
  QVERIFY(all.last() < bar.high);
  // The screen kept its layout while the page was laid out for print, and
  // keeps it after.
  for (const QString& screen : bar.screens) QCOMPARE(screen, before);
  QCOMPARE(view.runScript(kScreen).toString(), before);
  QCOMPARE(view.runScript(kLeftovers).toInt(), 0);
}

void tst_WebView::ctrlBreakStopsThePrint_data() {
  QTest::addColumn<QString>("body");
  QTest::addColumn<int>("stage");
  QTest::newRow("while the page is laid out") << WideReports(30) << int(Stage::Layout);
  QTest::newRow("while the engine prints") << LongTable(10000) << int(Stage::Engine);
}

void tst_WebView::ctrlBreakStopsThePrint() {
  QFETCH(QString, body);
  QFETCH(int, stage);
  web_->setHtml(body);
  toolkit::WebEngineHtmlView& view = web_->engineView();
  // Laid out first: the key below is meant for the print, not the loading.
  QVERIFY(view.waitLoaded());
  const QString text = view.plainText();
  const QString before = view.runScript(kScreen).toString();
  toolkit::ProgressController progress;
  PrintBar bar(*web_);
  bar.stopIn = Stage(stage);
  progress.setView(&bar);
  web_->setProgress(&progress);
  QStringList status;
  web_->result().showStatus = [&status](const QString& s) { status << s; };
  const QString pdf = dir_->filePath("long.pdf");
  PdfPrint print(pdf);
  web_->setPrintPrompt(&print);
  const auto detach = qScopeGuard([this] {
    web_->setProgress(nullptr);
    web_->result().showStatus = nullptr;
    web_->setPrintPrompt(nullptr);
  });
  QElapsedTimer clock;
  clock.start();
  web_->print();
  // Whether the engine still held the page as the print returned: read
  // before anything processes events, which would bring its answer.
  const bool engineHeldThePage = view.printing();
  qInfo("print took %lld ms", clock.elapsed());
  QVERIFY(bar.keyPosted);
  QCOMPARE(prompt_.messageTexts(), QStringList{"Печать прервана."});
  // What the print did up to the stop, then the stop: no stage after the
  // one it came in.
  QVERIFY2(status.size() >= 3 && status.first() == "Печать..." && status.last() == "Печать прервана.",
           qPrintable(status.join('|')));
  QCOMPARE(status[1], QStringLiteral("Печать: разметка страниц..."));
  if (stage == int(Stage::Engine)) QVERIFY(status.contains(QStringLiteral("Печать: подготовка страниц...")));
  QCOMPARE(status[status.size() - 2], stage == int(Stage::Layout) ? QStringLiteral("Печать: разметка страниц...")
                                                                   : QStringLiteral("Печать: подготовка страниц..."));
  QVERIFY2(!status.contains(QStringLiteral("Печать: запись файла...")), qPrintable(status.join('|')));
  // Nothing written.
  QVERIFY(!QFile::exists(pdf));
  QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
  // Stopped in the layout, the engine never started; stopped while the
  // engine prints, the print ended before the engine had made all its
  // pages: the engine still held the page.
  if (stage == int(Stage::Layout)) QVERIFY(!view.printing());
  if (stage == int(Stage::Engine)) QVERIFY(engineHeldThePage);
  // The page as it was: its text, the screen's layout, nothing of the print
  // layout left.
  QCOMPARE(view.runScript(kScreen).toString(), before);
  QCOMPARE(view.runScript(kLeftovers).toInt(), 0);
  QCOMPARE(view.plainText(), text);
  for (const QString& screen : bar.screens) QCOMPARE(screen, before);
  if (stage == int(Stage::Engine)) {
    // A print at once is done (on the page shown afresh while the engine
    // still ends the stopped one).
    bar.stopIn = Stage::None;
    web_->print();
    QCOMPARE(prompt_.messageTexts(), QStringList{"Печать прервана."});
    QVERIFY(Bytes(pdf).startsWith("%PDF"));
    QCOMPARE(view.plainText(), text);
    QFile::remove(pdf);
    prompt_.messages.clear();
  }
  // The next print, once the engine is done, prints the page whole.
  QTRY_VERIFY_WITH_TIMEOUT(!view.printing(), 60000);
  prompt_.messages.clear();
  bar.stopIn = Stage::None;
  web_->print();
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QVERIFY(Bytes(pdf).startsWith("%PDF"));
  QCOMPARE(view.runScript(kLeftovers).toInt(), 0);
  if (stage == int(Stage::Engine)) {
    // "Закрыть" while the engine may still be ending a stopped print: the
    // page goes once the engine has answered (a page deleted under a
    // running print brings the engine down), and the next page shows.
    bar.stopIn = Stage::Engine;
    bar.keyPosted = false;
    web_->print();
    QVERIFY(bar.keyPosted);
    view.clear();
    QTRY_VERIFY_WITH_TIMEOUT(!view.printing(), 60000);
    web_->setHtml(kTable);
    QVERIFY(view.waitLoaded());
    QVERIFY(view.plainText().contains(QStringLiteral("Распределение по полу")));
  }
}

// A stop once the printer has been given pages cannot hold (a job is not
// taken back from a printer), nor one once the PDF file is being put in
// place: every page goes, the user is told so, and the status says the
// print is done.
void tst_WebView::aStopTooLateForThePrintIsTold_data() {
  QTest::addColumn<bool>("toPrinter");
  QTest::addColumn<QString>("told");
  QTest::addColumn<QString>("last");  // the status of the last stage
  QTest::newRow("the printer has pages") << true << "Страницы уже переданы принтеру: печать не прервать."
                                         << "Печать: передача на принтер...";
  QTest::newRow("the file is put in place") << false << "Файл %1 уже записан: печать не прервать."
                                            << "Печать: запись файла...";
}

void tst_WebView::aStopTooLateForThePrintIsTold() {
  QFETCH(bool, toPrinter);
  QFETCH(QString, told);
  QFETCH(QString, last);
  web_->setHtml(LongTable(300));
  toolkit::WebEngineHtmlView& view = web_->engineView();
  QVERIFY(view.waitLoaded());
  view.printFilesAsPrinter = toPrinter;
  toolkit::ProgressController progress;
  web_->setProgress(&progress);
  // The stop: at the third page given to the printer, or while the file's
  // commit waits to put it in place.
  int given = 0;
  QSemaphore placing, place;
  files::BackgroundCommit::SetBeforePlacing([&] {
    placing.release();
    place.tryAcquire(1, 30000);
  });
  const auto hooks = qScopeGuard([] { files::BackgroundCommit::SetBeforePlacing({}); });
  progress.stepObserver = [&] {
    if (toPrinter ? view.printStage() == Stage::Printer && given++ == 2 : placing.tryAcquire()) {
      progress.requestAbort();
      place.release();
    }
  };
  QStringList status;
  web_->result().showStatus = [&status](const QString& s) { status << s; };
  const QString pdf = dir_->filePath("paper.pdf");
  PdfPrint print(pdf);
  web_->setPrintPrompt(&print);
  const auto detach = qScopeGuard([this] {
    web_->setProgress(nullptr);
    web_->result().showStatus = nullptr;
    web_->setPrintPrompt(nullptr);
  });
  web_->print();
  progress.stepObserver = nullptr;
  QVERIFY(toPrinter ? given > 2 : place.available() == 0 && placing.available() == 0);
  QVERIFY(Bytes(pdf).startsWith("%PDF"));
  if (!toPrinter) QVERIFY(PdfText(pdf).contains(QStringLiteral("2093")));  // the last row's 299 * 7
  QCOMPARE(prompt_.messageTexts(), QStringList{told.arg(QDir::toNativeSeparators(pdf))});
  QCOMPARE(status, (QStringList{"Печать...", "Печать: разметка страниц...", "Печать: подготовка страниц...", last,
                                "Печать закончена"}));
  // The stop was spent on the print: the next one prints without a word.
  prompt_.messages.clear();
  files::BackgroundCommit::SetBeforePlacing({});
  web_->print();
  QVERIFY(prompt_.messages.empty());
}

void tst_WebView::hidingRemovesOnlyTheProgramsPage() {
  web_->setHtml(kTable);
  const QString page = web_->tempPagePath();
  QVERIFY(QFile::exists(page));
  stack_->setCurrentWidget(other_);
  QVERIFY(!QFile::exists(page));
  QVERIFY(web_->tempPagePath().isEmpty());
  // A page file handed over by its producer is the view's too.
  stack_->setCurrentWidget(web_->widget());
  const QString produced = pages_->writePage("report.htm", "<html><body>7</body></html>");
  web_->showFile(produced);
  QCOMPARE(web_->tempPagePath(), produced);
  stack_->setCurrentWidget(other_);
  QVERIFY(!QFile::exists(produced));
  // A file the user opened stays.
  stack_->setCurrentWidget(web_->widget());
  const QString mine = dir_->filePath("mine.htm");
  QFile f(mine);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write("<html><body>mine</body></html>");
  f.close();
  prompt_.files = {mine};
  QVERIFY(web_->result().openFile());
  stack_->setCurrentWidget(other_);
  QVERIFY(QFile::exists(mine));
}

void tst_WebView::openingAnotherFileRemovesThePageShownBefore() {
  web_->setHtml(kTable);
  const QString page = web_->tempPagePath();
  // Cancelled, or a file that cannot be read: the page stays shown.
  QVERIFY(!web_->result().openFile());
  prompt_.files = {dir_->filePath("missing.htm")};
  QVERIFY(!web_->result().openFile());
  QCOMPARE(prompt_.messages.size(), size_t(1));
  QVERIFY(QFile::exists(page));
  QCOMPARE(web_->html().currentFile(), page);
  const QString other = dir_->filePath("other.htm");
  QFile o(other);
  QVERIFY(o.open(QIODevice::WriteOnly));
  o.write("<html><body>other</body></html>");
  o.close();
  prompt_.files = {other};
  QVERIFY(web_->result().openFile());
  QVERIFY(!QFile::exists(page));
  QCOMPARE(web_->html().currentFile(), other);
}

void tst_WebView::aPageTheUserOpensReadsNothingOutsideItsFolder() {
  // A page from elsewhere that would read a file beside its folder with a
  // script and show it in a frame; its picture lies in its own folder.
  QVERIFY(QDir(dir_->path()).mkdir("downloaded"));
  {
    QFile secret(dir_->filePath("secret.txt"));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("SECRETTEXT");
  }
  QImage picture(3, 2, QImage::Format_RGB32);
  picture.fill(Qt::blue);
  QVERIFY(picture.save(dir_->filePath("downloaded/picture.png"), "PNG"));
  const QString page = dir_->filePath("downloaded/page.htm");
  QFile f(page);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(
      "<html><body><p>Страница</p><script>\n"
      "var r = new XMLHttpRequest(); r.open('GET', '../secret.txt', false); r.send();\n"
      "document.write('<p>' + r.responseText + '</p>');\n"
      "</script><img id=\"picture\" src=\"picture.png\">"
      "<iframe id=\"frame\" src=\"../secret.txt\"></iframe></body></html>");
  f.close();
  prompt_.files = {page};
  QVERIFY(web_->result().openFile());
  toolkit::WebEngineHtmlView& view = web_->engineView();
  const QString text = view.plainText();
  QVERIFY2(text.contains("Страница") && !text.contains("SECRET"), qPrintable(text));
  QCOMPARE(view.runScript("document.getElementById('picture').naturalWidth").toInt(), 3);
  const QString frameText = QStringLiteral(
      "(function() { var d = document.getElementById('frame').contentDocument;"
      " return d && d.body ? d.body.textContent : ''; })()");
  const QString framed = view.runScript(frameText).toString();
  QVERIFY2(!framed.contains("SECRET"), qPrintable(framed));
}

void tst_WebView::theWaysBackToTheProducer() {
  QList<int> back;
  web_->result().onClose = [&](int mode) { back << mode; };
  const auto detach = qScopeGuard([this] { web_->result().onClose = nullptr; });
  web_->setSourceMode(shell::MODE_TABLES);
  web_->setHtml(kTable);
  QTest::mouseClick(web_->widget()->findChild<QPushButton*>("close"), Qt::LeftButton);
  QCOMPARE(back, QList<int>{shell::MODE_TABLES});
  // An empty path acts as "Закрыть".
  web_->setSourceMode(shell::MODE_REPORTS);
  web_->showFile(QString());
  QCOMPARE(back, (QList<int>{shell::MODE_TABLES, shell::MODE_REPORTS}));
  // A loaded register returns only while a producer is known.
  web_->onViewHint(nullptr, shell::HINT_REGISTER_LOADED);
  QCOMPARE(back.size(), 2);
  web_->setSourceMode(shell::MODE_CARD_INFO);
  web_->onViewHint(nullptr, shell::HINT_CELL_CHANGED);
  QCOMPARE(back.size(), 2);
  web_->onViewHint(nullptr, shell::HINT_REGISTER_LOADED);
  QCOMPARE(back, (QList<int>{shell::MODE_TABLES, shell::MODE_REPORTS, shell::MODE_CARD_INFO}));
  // A view switched away from by another mode stays where the user went.
  web_->setSourceMode(shell::MODE_TABLES);
  stack_->setCurrentWidget(other_);
  web_->onViewHint(nullptr, shell::HINT_REGISTER_LOADED);
  QCOMPARE(back.size(), 3);
  QCOMPARE(web_->sourceMode(), 0);
}

void tst_WebView::openInBrowser() {
  web_->setHtml(kTable);
  QTest::mouseClick(web_->widget()->findChild<QPushButton*>("openInBrowser"), Qt::LeftButton);
  QCOMPARE(launcher_.opened, QStringList{web_->tempPagePath()});
  launcher_.result = false;
  QVERIFY(!web_->result().openInBrowser());
  QCOMPARE(prompt_.messageTexts(), QStringList{"Не удалось открыть страницу в браузере."});
}

void tst_WebView::aLargeMarkedPageIsShownInParts() {
  QString page = ReportPage(QStringLiteral("<p>Заголовок</p><table class=\"clsReportTable\"><tr><td>Номер карты</td></tr>"));
  page.chop(QStringLiteral("\n</body>\n</html>\n").size());
  for (int i = 1; i <= 300; ++i)
    page += QStringLiteral("%1<tr><td>строка %2</td></tr>\n").arg(toolkit::PageParts::kUnitMark).arg(i);
  page += QString::fromLatin1(toolkit::PageParts::kUnitsEnd) + "</table>\n<p>Конец</p></body>\n</html>\n";
  const QString produced = pages_->writePage("stg1.htm", page);
  web_->result().partedPageBytes = 4000;
  web_->result().partBytes = 3000;
  web_->showFile(produced);
  const int parts = web_->result().partCount();
  QVERIFY2(parts > 3, qPrintable(QString::number(parts)));
  auto* next = web_->widget()->findChild<QPushButton*>("nextPart");
  auto* previous = web_->widget()->findChild<QPushButton*>("previousPart");
  QVERIFY(next->isVisible() && next->isEnabled() && !previous->isEnabled());
  // Each part: the head, the table's header, whole rows, the end of the
  // page; no row twice, none left out.
  QStringList rows;
  for (int k = 0; k < parts; ++k) {
    const QString text = web_->html().plainText();
    QVERIFY(text.contains("Заголовок") && text.contains("Номер карты") && text.contains("Конец"));
    for (const QString& line : text.split('\n'))
      if (line.trimmed().startsWith("строка")) rows << line.trimmed();
    QVERIFY2(web_->result().partCaption().startsWith(QStringLiteral("Часть %1 из %2 (карты ").arg(k + 1).arg(parts)),
             qPrintable(web_->result().partCaption()));
    if (k + 1 < parts) QTest::mouseClick(next, Qt::LeftButton);
  }
  QCOMPARE(rows.size(), 300);
  QCOMPARE(rows.first(), QString("строка 1"));
  QCOMPARE(rows.last(), QString("строка 300"));
  QVERIFY(!next->isEnabled() && previous->isEnabled());
  QTest::mouseClick(previous, Qt::LeftButton);
  QCOMPARE(web_->result().part(), parts - 2);
  // The page is the whole file. A save and the browser ask whether to take
  // it whole ("Да") or the part shown ("Нет", a copy of its own).
  QCOMPARE(web_->result().shownFile(), produced);
  const QString part = web_->html().currentFile();
  const QByteArray partBytes = Bytes(part);
  QString shown = web_->result().partCaption();
  shown[0] = shown[0].toLower();
  prompt_.answers = {toolkit::Answer::Yes, toolkit::Answer::No, toolkit::Answer::Cancel};
  prompt_.files = {dir_->filePath("whole.htm"), dir_->filePath("part.htm"), dir_->filePath("never.htm")};
  QVERIFY(web_->result().saveAsWebPage());
  QCOMPARE(prompt_.questions.back(), QStringLiteral("Страница показана по частям. Сохранить всю страницу?\n"
                                                    "«Да» - всю страницу, «Нет» - только показанную %1.")
                                         .arg(shown));
  QCOMPARE(prompt_.fileTitles.back(), QStringLiteral("Сохранить как Web-страницу"));
  QCOMPARE(Bytes(dir_->filePath("whole.htm")), Bytes(produced));
  QVERIFY(web_->result().saveAsWebPage());
  QCOMPARE(Bytes(dir_->filePath("part.htm")), partBytes);
  QVERIFY(!web_->result().saveAsWebPage());  // cancelled at the question: no file asked for
  QCOMPARE(prompt_.files.size(), std::size_t{1});
  prompt_.files.clear();
  prompt_.answers = {toolkit::Answer::Yes, toolkit::Answer::No};
  QVERIFY(web_->result().openInBrowser());
  QVERIFY(prompt_.questions.back().startsWith(QStringLiteral("Страница показана по частям. Открыть в браузере всю")));
  QVERIFY(web_->result().openInBrowser());
  QCOMPARE(launcher_.opened.size(), 2);
  QCOMPARE(launcher_.opened[0], produced);
  const QString partCopy = launcher_.opened[1];
  QVERIFY(partCopy != part && partCopy != produced);
  QCOMPARE(Bytes(partCopy), partBytes);
  // Another part shown leaves the copy the browser has as it was.
  QTest::mouseClick(previous, Qt::LeftButton);
  QCOMPARE(Bytes(partCopy), partBytes);
  QVERIFY(!(QFile::permissions(partCopy) & (QFile::ReadGroup | QFile::ReadOther)));
  // The part shown is a private file of its own, gone with the page, as
  // the copies are.
  QVERIFY(part != produced && QFileInfo(part).absolutePath() == QFileInfo(pages_->path()).absoluteFilePath());
  QVERIFY(!(QFile::permissions(part) & (QFile::ReadGroup | QFile::ReadOther)));
  stack_->setCurrentWidget(other_);
  QVERIFY(!QFile::exists(part) && !QFile::exists(produced) && !QFile::exists(partCopy));
  QCOMPARE(web_->result().partCount(), 0);
  QVERIFY(!next->isVisible());
  // A small page is shown whole.
  stack_->setCurrentWidget(web_->widget());
  web_->setHtml(kTable);
  QCOMPARE(web_->result().partCount(), 0);
}

// A designed table of many rows (the body of the report engine's table)
// is shown in parts of its rows, each a table with the heading, the
// district whose rows a part begins inside named again at its top.
void tst_WebView::aLargeTableIsShownInPartsOfItsRows() {
  QString body = QStringLiteral(
      "<div class=\"clsTableBlock\"><p class = \"clsTableSubHead\">\nБаза данных: тест</p>"
      "<table cellspacing=\"0\" class=\"clsReportTable\">\n<thead><tr>\n<td class = \"clsValNameCol\">Район</td>"
      "<td class = \"clsValNameCol\">Год</td><td class = \"clsValNameCol\">Карт</td></tr>\n</thead>\n<tbody>");
  for (int d = 1; d <= 20; ++d)
    for (int y = 1; y <= 15; ++y) {
      body += QStringLiteral("<tr>");
      if (y == 1) body += QStringLiteral("\n<td rowspan=15 class = \"clsValNameRow\">район %1</td>\n").arg(d);
      body += QStringLiteral("<td class = \"clsValNameRow\">год %1</td>\n<td class = \"clsDataName\">%2</td>\n</tr>")
                  .arg(y)
                  .arg(d * 100 + y);
    }
  body += QStringLiteral("</tbody>\n</table>\n</div>");
  web_->result().partedPageBytes = 4000;
  web_->result().partBytes = 3000;
  web_->setHtml(body);
  const int parts = web_->result().partCount();
  QVERIFY2(parts > 3, qPrintable(QString::number(parts)));
  auto* next = web_->widget()->findChild<QPushButton*>("nextPart");
  int rows = 0;
  for (int k = 0; k < parts; ++k) {
    // A district that goes on from the part before is named again,
    // "(продолжение)" under its name.
    const QStringList lines = web_->html().plainText().replace(QStringLiteral("\n(продолжение)\t"), QStringLiteral(" (продолжение)\t")).split('\n', Qt::SkipEmptyParts);
    const qsizetype first = lines.indexOf(QRegularExpression("^район.*"));
    QVERIFY2(lines.first().startsWith(QStringLiteral("База данных")) && lines.contains(QStringLiteral("Район\tГод\tКарт")),
             qPrintable(lines.join('|')));
    // The first line of the part: its district, its year and its number.
    const int at = rows;
    const QString expected = QStringLiteral("район %1%4\tгод %2\t%3")
                                 .arg(at / 15 + 1)
                                 .arg(at % 15 + 1)
                                 .arg((at / 15 + 1) * 100 + at % 15 + 1)
                                 .arg(at % 15 ? QStringLiteral(" (продолжение)") : QString());
    QVERIFY2(first >= 0 && lines[first] == expected, qPrintable(lines.join('|') + " != " + expected));
    rows += static_cast<int>(lines.size() - first);
    QVERIFY2(web_->result().partCaption().startsWith(QStringLiteral("Часть %1 из %2 (строки %3-").arg(k + 1).arg(parts).arg(at + 1)),
             qPrintable(web_->result().partCaption()));
    if (k + 1 < parts) QTest::mouseClick(next, Qt::LeftButton);
  }
  QCOMPARE(rows, 300);
  QVERIFY(web_->result().partCaption().endsWith(QStringLiteral("-300 из 300)")));
}

// Inside a command a page handed over steps the command's bar (the range
// of PageHandOver) at each of its stages: the page written, the parts of a
// large page found, the part written, the page given to the engine; a key
// read meanwhile stops nothing. Outside a command nothing is stepped or
// pumped.
void tst_WebView::aPageHandedOverInACommandStepsThroughItsStages() {
  struct Bar final : toolkit::ProgressView {
    int high = -1;
    bool visible = false;
    QList<int> values;
    void showProgressBar(int, int h) override {
      high = h;
      visible = true;
    }
    void setProgressBarValue(int v) override {
      if (values.isEmpty() || values.last() != v) values << v;
    }
    void hideProgressBar() override { visible = false; }
  } bar;
  toolkit::ProgressController progress;
  progress.setPumpInterval(0);
  progress.setView(&bar);
  web_->setProgress(&progress);
  const auto detach = qScopeGuard([this] { web_->setProgress(nullptr); });
  web_->result().partedPageBytes = 4000;
  web_->result().partBytes = 30000;
  const QString largePage = LargePage(3000, true);
  // The view owns (and removes) a page file it was given: written anew for
  // each hand-over.
  const QString large = pages_->writePage("stg1.htm", largePage);
  const int pumps = progress.pumpCount();
  web_->setHtml(kTable);
  web_->showFile(large);
  const int parts = web_->result().partCount();
  QVERIFY2(parts > 3, qPrintable(QString::number(parts)));
  QCOMPARE(progress.pumpCount(), pumps);
  QCOMPARE(progress.position(), 0);
  for (const bool parted : {false, true}) {
    web_->setHtml(QStringLiteral("<p>до</p>"));
    QCOMPARE(pages_->writePage("stg1.htm", largePage), large);
    bar.values.clear();
    {
      toolkit::BusyScope command(progress);
      {
        PageHandOver handOver(&progress);
        QVERIFY(bar.visible);
        QCOMPARE(bar.high, PageHandOver::kSteps);
        progress.requestAbort();
        if (parted)
          web_->showFile(large);
        else
          web_->setHtml(kTable);
        // The page written and shown; or the parts found, the part read,
        // written and shown (and steps while the parts are found).
        const int stages = parted ? 4 : 3;
        QVERIFY2(progress.position() >= stages && progress.position() < PageHandOver::kSteps,
                 qPrintable(QString::number(progress.position())));
        if (!parted) QCOMPARE(progress.position(), stages);
        QVERIFY(std::is_sorted(bar.values.begin(), bar.values.end()));
        QCOMPARE(bar.values.last(), progress.position());
      }
      QVERIFY(!bar.visible);
    }
    // Shown all the same.
    QCOMPARE(web_->result().partCount(), parted ? parts : 0);
    QVERIFY(web_->html().plainText().contains(parted ? QStringLiteral("строка 1") : QStringLiteral("4711")));
  }
}

// The bytes of a large page are made in pieces of its body, a step of the
// command's bar between two: the same bytes as made at once (surrogate
// pairs and Cyrillic letters across the pieces' borders too), at most
// kMaxPageChunks pieces however small the piece is set, a key read
// meanwhile stopping nothing.
void tst_WebView::aLargePageIsMadeInPiecesWithStepsBetween() {
  // Letters of two and four bytes in UTF-8: runs of 1,000 characters,
  // each ending in a pair of surrogates and a letter, so that pieces of 998
  // characters would part a pair.
  QString body = QStringLiteral("<p>");
  const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");  // U+1F600
  QCOMPARE(pair.size(), 2);
  for (int k = 0; k < 4; ++k) body += QString(997 - (k == 0 ? 3 : 0), QChar(0x0436)) + pair + QChar('a');
  body += QStringLiteral("4711</p>");
  QVERIFY(body.size() > 4000);
  const QByteArray whole = ReportPage(body).toUtf8();
  toolkit::ProgressController progress;
  progress.setPumpInterval(0);
  web_->setProgress(&progress);
  const auto detach = qScopeGuard([this] {
    web_->setProgress(nullptr);
    web_->result().pageChunkChars = 1 << 18;
  });
  struct Case {
    qsizetype piece;
    int leastStages;  // the page's three, and one between two pieces
  };
  for (const Case c : {Case{998, 3 + 4}, Case{999, 3 + 4}, Case{1000, 3 + 4}, Case{2, 3 + 60}}) {
    web_->result().pageChunkChars = c.piece;
    {
      toolkit::BusyScope command(progress);
      PageHandOver handOver(&progress);
      progress.requestAbort();
      QVERIFY(web_->result().setHtml(body));
      QCOMPARE(Bytes(web_->tempPagePath()), whole);
      QVERIFY2(progress.position() >= c.leastStages &&
                   progress.position() <= 3 + int(HtmlResult::kMaxPageChunks),
               qPrintable(QString::number(progress.position())));
    }
    // Shown all the same.
    QVERIFY(web_->html().plainText().contains(QStringLiteral("4711")));
  }
  // A page smaller than a piece is one piece: the page made, written and
  // shown.
  web_->result().pageChunkChars = 1 << 18;
  {
    toolkit::BusyScope command(progress);
    PageHandOver handOver(&progress);
    web_->setHtml(kTable);
    QCOMPARE(progress.position(), 3);
  }
}

void tst_WebView::hidingDropsThePageAndItsRenderer() {
  web_->setHtml(kTable);
  QVERIFY(web_->engineView().waitLoaded());
  QVERIFY(web_->engineView().rendererPid() > 0);
  QVERIFY(web_->html().plainText().contains("4711"));
  stack_->setCurrentWidget(other_);
  // The page went with its renderer process: nothing of it is kept.
  QCOMPARE(web_->engineView().rendererPid(), qint64(0));
  QCOMPARE(web_->html().currentFile(), QString());
  QVERIFY(!web_->html().plainText().contains("4711"));
}

// The renderer of the page shown ends (killed here, as the system kills it
// when memory runs out): the view says so in place of the page, with what
// the analyst can do, and so does the status line; "Открыть в браузере"
// still opens the page's file, and the next page shows as ever, the
// status line no longer telling of the ended renderer.
void tst_WebView::aPageWhoseRendererEndedSaysSo() {
  QStringList statuses;
  web_->result().showStatus = [&statuses](const QString& text) { statuses << text; };
  const auto detach = qScopeGuard([this] { web_->result().showStatus = nullptr; });
  web_->setHtml(kTable);
  QVERIFY(web_->engineView().waitLoaded());
  const qint64 renderer = web_->engineView().rendererPid();
  QVERIFY(renderer > 0);
  QCOMPARE(web_->html().message(), QString());
  QCOMPARE(::kill(static_cast<pid_t>(renderer), SIGKILL), 0);
  QTRY_COMPARE_WITH_TIMEOUT(web_->html().message(), HtmlResult::RendererGoneMessage(), 20000);
  auto* shown = web_->engineView().widget()->findChild<QLabel*>("pageMessage");
  QVERIFY(shown && shown->isVisible());
  QCOMPARE(shown->geometry(), web_->engineView().widget()->rect());
  QVERIFY(shown->text().contains("Открыть в браузере"));
  QCOMPARE(statuses, QStringList{HtmlResult::RendererGoneStatus()});
  QTest::mouseClick(web_->widget()->findChild<QPushButton*>("openInBrowser"), Qt::LeftButton);
  QCOMPARE(launcher_.opened, QStringList{web_->tempPagePath()});
  web_->setHtml(kTable);
  QVERIFY(web_->engineView().waitLoaded());
  QCOMPARE(web_->html().message(), QString());
  QVERIFY(!shown->isVisible());
  QVERIFY(web_->html().plainText().contains("4711"));
  // The status line no longer tells of the ended renderer.
  QCOMPARE(statuses, (QStringList{HtmlResult::RendererGoneStatus(), QString()}));
}

// The renderer ends while the engine prints the page (killed here, once
// the bar has moved on twenty times while the engine prints): the print fails with
// its reason, nothing is written, the view says that the page could not be
// shown and the status line keeps saying so after the print; the next page
// shows and prints.
void tst_WebView::aRendererEndedWhileTheEnginePrintsFailsThePrint() {
  web_->setHtml(LongTable(4000));
  toolkit::WebEngineHtmlView& view = web_->engineView();
  QVERIFY(view.waitLoaded());
  const qint64 renderer = view.rendererPid();
  QVERIFY(renderer > 0);
  QStringList status;
  web_->result().showStatus = [&status](const QString& s) { status << s; };
  // The kill comes at a wake of the wait for the engine, once the bar has
  // moved on twenty times there, well past the first moments of the
  // engine's print (the engine itself goes down when the renderer ends in
  // those).
  bool killedInEngine = false;
  toolkit::ProgressController progress;
  PrintBar bar(*web_);
  progress.setView(&bar);
  progress.stepObserver = [&] {
    if (killedInEngine || view.printStage() != toolkit::PrintStage::Engine || bar.engine.size() < 21) return;
    killedInEngine = ::kill(static_cast<pid_t>(renderer), SIGKILL) == 0;
  };
  web_->setProgress(&progress);
  const QString pdf = dir_->filePath("killed.pdf");
  PdfPrint print(pdf);
  web_->setPrintPrompt(&print);
  const auto detach = qScopeGuard([this] {
    web_->setProgress(nullptr);
    web_->result().showStatus = nullptr;
    web_->setPrintPrompt(nullptr);
  });
  web_->print();
  progress.stepObserver = nullptr;
  QVERIFY(killedInEngine);
  QCOMPARE(prompt_.messages.size(), std::size_t(1));
  QVERIFY2(prompt_.messageTexts().first().endsWith(QStringLiteral("Документ не был напечатан.")),
           qPrintable(prompt_.messageTexts().first()));
  QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
  QTRY_COMPARE_WITH_TIMEOUT(web_->html().message(), HtmlResult::RendererGoneMessage(), 20000);
  QCOMPARE(status.last(), HtmlResult::RendererGoneStatus());
  prompt_.messages.clear();
  web_->setHtml(kTable);
  QVERIFY(view.waitLoaded());
  QCOMPARE(web_->html().message(), QString());
  QCOMPARE(status.last(), QString());
  web_->print();
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QVERIFY(PdfText(pdf).contains(QStringLiteral("Распределение по полу")));
}

// A PDF file name that is a link to a file not made yet, typed in the system
// print dialog or proposed by it, then Return: the dialog's own check of the
// file (it opens it, and removes the path again when the file was not there)
// leaves the link, and nothing where it points; the print is then written
// through the link.
namespace {
// The print dialog's field of the file printed to, the dialog set to print
// to a file also where the machine has printers (one of them the default).
QLineEdit* FileOutput(QPrintDialog* dialog) {
  if (!dialog) return nullptr;
  if (auto* printers = dialog->findChild<QComboBox*>(QStringLiteral("printers")); printers && printers->count() > 0)
    printers->setCurrentIndex(printers->count() - 1);  // "Печать в файл (PDF)"
  return dialog->findChild<QLineEdit*>(QStringLiteral("filename"));
}
}  // namespace

void tst_WebView::thePrintDialogKeepsALinkToAFileNotMadeYet() {
  QVERIFY(QDir(dir_->path()).mkpath("elsewhere"));
  web_->setHtml(kTable);
  QVERIFY(web_->engineView().waitLoaded());
  for (const bool typed : {true, false}) {
    const QString named = dir_->filePath(typed ? "elsewhere/набран.pdf" : "elsewhere/предложен.pdf");
    const QString link = dir_->filePath(typed ? "typed.pdf" : "proposed.pdf");  // typed: ASCII
    QVERIFY(QFile::link(named, link));
    QPrinter printer;
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(typed ? dir_->filePath("другой.pdf") : link);
    DialogPrintPrompt prompt([this] { return dir_->path(); });
    bool shown = false;
    QObject context;  // the answer goes with the test's locals
    QTimer::singleShot(0, &context, [&] {
      auto* name = FileOutput(qobject_cast<QPrintDialog*>(QApplication::activeModalWidget()));
      if (!name) return;
      shown = true;
      name->setFocus();
      if (typed) {
        name->selectAll();
        QTest::keyClicks(name, link);
      }
      QTest::keyClick(name, Qt::Key_Return);
    });
    QVERIFY(prompt.askPrint(printer, QStringLiteral("Печать")));
    QVERIFY(shown);
    QVERIFY2(QFileInfo(link).isSymLink(), typed ? "typed" : "proposed");
    QCOMPARE(QFileInfo(link).symLinkTarget(), named);
    QVERIFY(!QFileInfo::exists(named));
    QCOMPARE(web_->html().print(&printer).outcome, toolkit::PrintResult::Printed);
    QVERIFY(QFileInfo(link).isSymLink());
    QVERIFY(Bytes(named).startsWith("%PDF"));
  }
}

// The print dialog's question on a file that exists would take the
// dialog's title, which names the part printed and is wider than the box:
// it is titled "Печать", its text naming the part, the title shown whole.
void tst_WebView::thePrintDialogsQuestionShowsItsTitleWhole() {
  const QString existing = dir_->filePath("есть.pdf");
  QFile f(existing);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write("%PDF-1.4 earlier print\n");
  f.close();
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(existing);
  DialogPrintPrompt prompt([this] { return dir_->path(); });
  const QString title = QStringLiteral("Печать: часть 1 из 52 (строки 1-659 из 33366)");
  QString boxTitle, boxPart;
  int width = 0, needed = 0;
  QObject context;  // the answers go with the test's locals
  QTimer::singleShot(0, &context, [&] {
    auto* dialog = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget());
    auto* name = FileOutput(dialog);
    if (!name) return;
    // The question, once it has set its size: read, then answered No; the
    // dialog is then cancelled.
    QTimer::singleShot(300, &context, [&, dialog] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        boxTitle = box->windowTitle();
        boxPart = box->informativeText();
        width = box->width();
        needed = toolkit::TitleWidth(*box);
        if (QAbstractButton* no = box->button(QMessageBox::No)) no->click();
      }
      QTimer::singleShot(0, dialog, &QDialog::reject);
    });
    name->setFocus();
    QTest::keyClick(name, Qt::Key_Return);
  });
  QVERIFY(!prompt.askPrint(printer, title));
  QCOMPARE(boxTitle, QStringLiteral("Печать"));
  QCOMPARE(boxPart, QStringLiteral("Часть 1 из 52 (строки 1-659 из 33366)."));
  QVERIFY2(width >= needed, qPrintable(QStringLiteral("%1 < %2").arg(width).arg(needed)));
}

namespace {
struct ProgressBar final : toolkit::ProgressView {
  int shown = 0, hidden = 0, high = 0;
  // Called each time the bar is shown, when set.
  std::function<void()> onShown;
  void showProgressBar(int, int h) override {
    ++shown;
    high = h;
    if (onShown) onShown();
  }
  void setProgressBarValue(int) override {}
  void hideProgressBar() override { ++hidden; }
};
}  // namespace

void tst_WebView::aLargePageLoadsWhileTheWindowAnswers() {
  const QString produced = pages_->writePage("large.htm", LargePage(60000, false));
  toolkit::ProgressController progress;
  ProgressBar bar;
  progress.setView(&bar);
  web_->setProgress(&progress);
  const auto detach = qScopeGuard([this] { web_->setProgress(nullptr); });
  toolkit::WebEngineHtmlView& view = web_->engineView();
  // showFile returns at once; the status bar shows the loading.
  web_->showFile(produced);
  QVERIFY(view.loading());
  QTRY_VERIFY(bar.shown == 1);
  QCOMPARE(bar.high, 100);
  // No long operation runs: the window answers (a click reaches a button).
  QVERIFY(!progress.busy());
  int clicked = 0;
  QPushButton probe("probe", web_->widget());
  QObject::connect(&probe, &QPushButton::clicked, [&] { ++clicked; });
  probe.show();
  QTest::mouseClick(&probe, Qt::LeftButton);
  QCOMPARE(clicked, 1);
  // Ctrl+Break stops the loading: what was loaded stays shown, the bar goes.
  QVERIFY(view.loading());
  QCoreApplication::postEvent(web_->widget(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
  QTRY_VERIFY(!view.loading());
  QVERIFY(view.loadStopped());
  QCOMPARE(bar.hidden, 1);
  QVERIFY(!view.waitLoaded());
  // The page stays the view's: removed when hidden.
  QCOMPARE(web_->tempPagePath(), produced);
  stack_->setCurrentWidget(other_);
  QVERIFY(!QFile::exists(produced));
  // What needs the laid-out page waits for it, with the bar; Ctrl+Break
  // stops that wait and the loading.
  stack_->setCurrentWidget(web_->widget());
  web_->showFile(pages_->writePage("large.htm", LargePage(60000, false)));
  const int shownBefore = bar.shown;
  // Once the wait shows its bar: inside the wait the controller is busy (no
  // autosave or timer command starts there), and Ctrl+Break is pressed.
  bool busyInWait = false, keyPosted = false;
  bar.onShown = [&] {
    if (keyPosted) return;
    keyPosted = true;
    busyInWait = progress.busy();
    QCoreApplication::postEvent(web_->widget(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
  };
  const auto unhook = qScopeGuard([&bar] { bar.onShown = nullptr; });
  QVERIFY(!view.waitLoaded());
  QVERIFY(keyPosted);
  QVERIFY(busyInWait);
  QVERIFY(view.loadStopped() && !view.loading());
  QVERIFY(progress.aborted());
  QVERIFY(bar.shown > shownBefore);
  QVERIFY(!progress.busy());
  // A page that loads is not stopped.
  web_->setHtml(kTable);
  QVERIFY(view.waitLoaded());
  QVERIFY(!view.loadStopped());
  QVERIFY(web_->html().plainText().contains("4711"));
  QTRY_VERIFY(!view.loading());
}

void tst_WebView::closeWhileAPageIsLaidOutDropsIt() {
  QList<int> back;
  web_->result().onClose = [&](int mode) {
    back << mode;
    stack_->setCurrentWidget(other_);
  };
  const auto detach = qScopeGuard([this] { web_->result().onClose = nullptr; });
  web_->setSourceMode(shell::MODE_CARD_INFO);
  const QString produced = pages_->writePage("stg2.htm", LargePage(150000, false));
  toolkit::WebEngineHtmlView& view = web_->engineView();
  // "Закрыть" clicked as soon as the page's renderer runs, while the page is
  // laid out.
  ClickWhileLaidOut click(view, web_->widget()->findChild<QPushButton*>("close"));
  web_->showFile(produced);
  QTRY_COMPARE(back, QList<int>{shell::MODE_CARD_INFO});
  QVERIFY(click.wasLoading);
  // The view closed at once: the page, its file and its renderer are gone.
  QVERIFY(!view.loading());
  QCOMPARE(view.rendererPid(), qint64(0));
  QVERIFY(!QFile::exists(produced));
  QTRY_VERIFY_WITH_TIMEOUT(ProcessGone(click.renderer), 20000);
}

void tst_WebView::aPartLinkActsWhileAPartIsLaidOut() {
  const QString produced = pages_->writePage("stg3.htm", LargePage(180000, true));
  web_->result().partedPageBytes = 1 << 20;
  web_->result().partBytes = 4 << 20;
  toolkit::WebEngineHtmlView& view = web_->engineView();
  ClickWhileLaidOut click(view, web_->widget()->findChild<QPushButton*>("nextPart"));
  web_->showFile(produced);
  QVERIFY(web_->result().partCount() > 2);
  QCOMPARE(web_->result().part(), 0);
  // The click on "Следующая часть >" while the first part is laid out shows
  // the second part; the first went with its renderer.
  QTRY_COMPARE(web_->result().part(), 1);
  QVERIFY(click.wasLoading);
  // "Часть 2 из n (карты a-b из N)": the rows a to b are shown, no row of
  // the first part.
  static const QRegularExpression caption(QStringLiteral("^Часть 2 из \\d+ \\(карты (\\d+)-(\\d+) из 180000\\)$"));
  const QRegularExpressionMatch m = caption.match(web_->result().partCaption());
  QVERIFY2(m.hasMatch(), qPrintable(web_->result().partCaption()));
  const QString text = view.plainText();
  QVERIFY(!view.loadStopped());
  QVERIFY(text.contains("Заголовок"));
  QVERIFY(text.contains(QStringLiteral("строка %1\t").arg(m.captured(1))));
  QVERIFY(text.contains(QStringLiteral("строка %1\t").arg(m.captured(2))));
  QVERIFY(!text.contains(QStringLiteral("строка 1\t")));
  QTRY_VERIFY_WITH_TIMEOUT(ProcessGone(click.renderer), 20000);
  QVERIFY(view.rendererPid() != click.renderer);
}

QTEST_MAIN(tst_WebView)
#include "web_view_test.moc"
