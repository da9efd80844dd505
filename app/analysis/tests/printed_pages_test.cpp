// Printed pages through the real HTML result view (Qt WebEngine): the page of
// all 93 standard reports and a wide designed table (sex by diabetes type,
// statistics of HbA1c) of a generated register are printed to PDF, and
// py/pdf_numbers.py reads the PDF back with pdftotext and the page with
// html5lib: every number of every table stands whole in the print. On the
// screen a table wider than the view scrolls sideways with its cells whole.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPrinter>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include "analysis/html_result.h"
#include "analysis/report_definitions.h"
#include "analysis/std_report.h"
#include "analysis/table_designer.h"
#include "analysis/web_view.h"
#include "document/launcher.h"
#include "pdf_print.h"
#include "report_fixture.h"
#include "toolkit/html_view.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

using namespace analysis;
using namespace reporttest;

namespace {

constexpr long kCards = 2000;

// The count of words (numbers among them) in the page's table cells, each
// on one line of the view's layout; "broken: <word>" for the first word
// laid out over two lines.
const char* const kWordsWhole =
    "(function(){var n=0,t,m,w=document.createTreeWalker(document.body,NodeFilter.SHOW_TEXT);"
    "while((t=w.nextNode())){if(!t.parentElement.closest('td'))continue;var re=/\\S+/g;"
    "while((m=re.exec(t.data))){var r=document.createRange();r.setStart(t,m.index);"
    "r.setEnd(t,m.index+m[0].length);var tops={};for(const q of r.getClientRects())tops[Math.round(q.top)]=1;"
    "if(Object.keys(tops).length>1)return 'broken: '+m[0];++n;}}return n;})()";

}  // namespace

class tst_PrintedPages : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanup();
  void everyNumberOfThePrintedPageStandsWhole_data();
  void everyNumberOfThePrintedPageStandsWhole();
  void aWideTableScrollsSidewaysWithItsCellsWhole();

 private:
  void show(const QString& body);

  QTemporaryDir dir_;
  GeneratedRegister reg_;
  toolkit::ProgressController progress_;
  toolkit::ScriptedPrompt prompt_;
  shell::RecordingLauncher launcher_;
  QString reports_;
  QString design_;
  std::unique_ptr<toolkit::PrivatePageDir> pages_;
  std::unique_ptr<QStackedWidget> stack_;
  std::unique_ptr<WebView> web_;
};

void tst_PrintedPages::initTestCase() {
  reg_ = MakeRegister(kCards, 11, QString());
  QVERIFY(reg_.dataset);
  QCOMPARE(PutReportYear(reg_.dataset.Get(), QStringLiteral("2024")), S_OK);
  FakePopulation population;
  StdReportRunner runner(prompt_, progress_);
  runner.dataset = reg_.dataset.Get();
  runner.yearText = QStringLiteral("2024");
  runner.population = &population;
  runner.showPage = [this](const QString& body) { reports_ = body; };
  QCOMPARE(runner.run(std::vector<int>(kReportCount, 1)).written, kReportCount);
  QVERIFY(!reports_.isEmpty());

  // Sex by diabetes type, the statistics of HbA1c in the cells: a table far
  // wider than a page.
  TableDesignerHost host;
  host.dataset = [this] { return reg_.dataset.Get(); };
  host.period = [] { return std::pair{2016, 2025}; };
  host.showHtml = [this](const QString& body) {
    design_ = body;
    return true;
  };
  TableDesigner designer(prompt_, host);
  designer.reset();
  QVERIFY(designer.addToAxis(AXIS_ROWS, Var(reg_.dataset.Get(), 1, 9).Get()));
  QVERIFY(designer.addToAxis(AXIS_COLUMNS, Var(reg_.dataset.Get(), 8, 2).Get()));
  QVERIFY(designer.addToAxis(AXIS_CELLS, Var(reg_.dataset.Get(), 6, 3).Get()));
  designer.setStatistics(STAT_COUNT | STAT_WITH_DATA | STAT_AVER | STAT_MIN | STAT_MAX | STAT_SKO_SELECTIVE |
                         STAT_CONFIDENCE1);
  QVERIFY(designer.execute());
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QVERIFY(!design_.isEmpty());
}

void tst_PrintedPages::show(const QString& body) {
  pages_ = std::make_unique<toolkit::PrivatePageDir>();
  stack_ = std::make_unique<QStackedWidget>();
  web_ = std::make_unique<WebView>(stack_.get(), *pages_, prompt_, launcher_);
  stack_->addWidget(web_->widget());
  stack_->resize(800, 600);
  stack_->show();
  QVERIFY(web_->result().setHtml(body));
}

void tst_PrintedPages::cleanup() {
  web_.reset();
  stack_.reset();
  pages_.reset();
}

void tst_PrintedPages::everyNumberOfThePrintedPageStandsWhole_data() {
  QTest::addColumn<bool>("design");
  QTest::newRow("93 standard reports") << false;
  QTest::newRow("sex x diabetes type x HbA1c") << true;
}

void tst_PrintedPages::everyNumberOfThePrintedPageStandsWhole() {
  QFETCH(bool, design);
  show(design ? design_ : reports_);
  const QString pdf = dir_.filePath(design ? "design.pdf" : "reports.pdf");
  PdfPrint print(pdf);
  web_->setPrintPrompt(&print);
  web_->print();
  QFile printed(pdf);
  QVERIFY(printed.open(QIODevice::ReadOnly));
  QVERIFY(printed.read(4) == "%PDF");
  // The page as shown, against its print.
  QProcess check;
  check.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(PDF_NUMBERS_PY), web_->tempPagePath(), pdf});
  QVERIFY(check.waitForFinished(120000));
  const QByteArray out = check.readAllStandardOutput() + check.readAllStandardError();
  qInfo("%s", out.constData());
  QVERIFY2(check.exitCode() == 0, out.constData());
  // PRINTED_PAGES_KEEP=<folder>: the page and its print are kept there for a
  // look by hand.
  if (qEnvironmentVariableIsSet("PRINTED_PAGES_KEEP")) {
    const QDir keep(qEnvironmentVariable("PRINTED_PAGES_KEEP"));
    QFile::copy(pdf, keep.filePath(QFileInfo(pdf).fileName()));
    QFile::copy(web_->tempPagePath(), keep.filePath(QFileInfo(pdf).completeBaseName() + ".htm"));
  }
  // The screen keeps its layout after printing.
  QCOMPARE(web_->engineView().runScript("document.getElementById('vantrel-print-fit') === null").toBool(), true);
}

void tst_PrintedPages::aWideTableScrollsSidewaysWithItsCellsWhole() {
  show(design_);
  toolkit::WebEngineHtmlView& view = web_->engineView();
  const QVariant cells = view.runScript(kWordsWhole);
  QVERIFY2(cells.typeId() != QMetaType::QString && cells.toInt() > 100, qPrintable(cells.toString()));
  // Wider than the view: the page scrolls sideways, and a horizontal scroll
  // bar takes its room at the bottom of the view.
  const int width = view.runScript("document.documentElement.scrollWidth").toInt();
  const int shown = view.runScript("document.documentElement.clientWidth").toInt();
  QVERIFY2(width > shown, qPrintable(QString("%1 <= %2").arg(width).arg(shown)));
  QVERIFY(view.runScript("window.innerHeight - document.documentElement.clientHeight").toInt() > 0);
  QCOMPARE(view.runScript("window.scrollTo(100000, 0); window.scrollX > 0").toBool(), true);
}

QTEST_MAIN(tst_PrintedPages)
#include "printed_pages_test.moc"
