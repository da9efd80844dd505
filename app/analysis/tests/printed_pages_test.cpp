// Printed pages through the real HTML result view (Qt WebEngine) and its
// "Печать": the page of all 93 standard reports, two wide designed tables
// (sex by diabetes type, statistics of HbA1c: 49 columns; age groups by
// diabetes type and sex, 11 statistics of HbA1c: 308 columns) and a part of
// a card output with the cards in columns, all of a generated register, are
// printed to PDF, and py/pdf_numbers.py reads the PDF back with pdftotext
// and the page with html5lib: every number of every table stands whole in
// the print, and no word is printed smaller than 6 pt (a table too wide for
// that goes on in bands of columns). The orientation chosen is the one
// printed. On the screen a table wider than the view scrolls sideways with
// its cells whole.
//
// Every printed page of a table says what its cells are (py/
// pdf_table_pages.py reads the PDF's words with their boxes): a part of a
// card output with many indicators of every card in columns, a designed
// table whose row headers are long texts, and a table written by hand with
// a header cell spanning past its <thead> and <col> widths. Each page that
// holds cells holds the column headings (and, in bands, row headers), each
// cell stands under its own heading, nothing is below 6 pt, and no page
// ends with a caption or heading only.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QPrinter>
#include <QScopeGuard>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include "analysis/card_info.h"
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
#include "schema/register_codes.h"

using namespace analysis;
using namespace reporttest;
using namespace RegisterCodes;

namespace {

constexpr long kCards = 2000;

// The lowest word box allowed, in points: the box of a word is as high as
// its font's ascent and descent, 1.164 times the size for DejaVu Sans, so
// 6 pt text has boxes of 6.98 pt.
const char* const kLowestWord = "6.9";

// The pages printed.
enum PrintedPage { REPORTS, DESIGN, WIDE_DESIGN, CARD_PART };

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
  void everyNumberOfThePrintedPageStandsWholeAndReadable_data();
  void everyNumberOfThePrintedPageStandsWholeAndReadable();
  void aWideTableScrollsSidewaysWithItsCellsWhole();
  void everyPrintedPageOfATableSaysWhatItsCellsAre_data();
  void everyPrintedPageOfATableSaysWhatItsCellsAre();

 private:
  // Shows body in a window `width` pixels wide.
  void show(const QString& body, int width = 800);
  // Shows the card output page of the file `source`, copied as `name`, in
  // parts of a few tables, at its second part; it has more than `parts`.
  void showSecondPart(const QString& source, const QString& name, int parts);

  QTemporaryDir dir_;
  GeneratedRegister reg_;
  toolkit::ProgressController progress_;
  toolkit::ScriptedPrompt prompt_;
  shell::RecordingLauncher launcher_;
  QString reports_;
  QString design_;
  QString wideDesign_;
  QString cardPage_;
  QString longRowsDesign_;
  QString tallCardPage_;
  std::unique_ptr<toolkit::PrivatePageDir> pages_;
  std::unique_ptr<toolkit::PrivatePageDir> cardPages_;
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
  QString* shown = &design_;
  host.showHtml = [&shown](const QString& body) {
    *shown = body;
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

  // Age groups by diabetes type and sex, eleven statistics of HbA1c: 7 x 4
  // groups of 11 columns.
  shown = &wideDesign_;
  designer.reset();
  QVERIFY(designer.addToAxis(AXIS_ROWS, Var(reg_.dataset.Get(), MATRIX_DYNAMICS, 18).Get()));
  QVERIFY(designer.addToAxis(AXIS_COLUMNS, Var(reg_.dataset.Get(), 8, 2).Get()));
  QVERIFY(designer.addToAxis(AXIS_COLUMNS, Var(reg_.dataset.Get(), 1, 9).Get()));
  QVERIFY(designer.addToAxis(AXIS_CELLS, Var(reg_.dataset.Get(), 6, 3).Get()));
  designer.setStatistics(STAT_COUNT | STAT_WITH_DATA | STAT_DATA_COUNT | STAT_SUM | STAT_MIN | STAT_MAX | STAT_AVER |
                         STAT_ERROR | STAT_DISP_SELECTIVE | STAT_SKO_SELECTIVE | STAT_CONFIDENCE1);
  QVERIFY(designer.execute());
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QVERIFY(!wideDesign_.isEmpty());

  // Every card with its surname, years and weights, the cards in columns:
  // tables of 100 cards, each a unit of the page.
  cardPages_ = std::make_unique<toolkit::PrivatePageDir>();
  CardInfoHost cardHost;
  cardHost.dataset = [this] { return reg_.dataset.Get(); };
  cardHost.pages = cardPages_.get();
  cardHost.showFile = [](const QString&) { return true; };
  CardInfoController cards(prompt_, std::move(cardHost));
  cards.chooseScope(SCOPE_ALL);
  cards.chooseLayout(LAYOUT_INDICATORS_BY_DOCS);
  const ComPtr<IKSVariable> surname = Var(reg_.dataset.Get(), MATRIX_PATIENTS, PAT_SURNAME);
  const ComPtr<IKSVariable> year = Var(reg_.dataset.Get(), MATRIX_DYNAMICS, DYN_YEAR);
  const ComPtr<IKSVariable> weight = Var(reg_.dataset.Get(), MATRIX_PHYSICAL, PHYSICAL_WEIGHT);
  cardPage_ = cards.execute({surname.Get(), year.Get(), weight.Get()});
  QVERIFY(!cardPage_.isEmpty());
  // The same with the years of many indicators: each card's column runs
  // over more than a page.
  std::vector<ComPtr<IKSVariable>> many{surname, year, weight};
  for (auto [matrix, code] : {std::pair{MATRIX_PHYSICAL, PHYSICAL_HEIGHT}, {MATRIX_PRESSURE, PRESSURE_SYSTOLIC},
                              {MATRIX_PRESSURE, PRESSURE_DIASTOLIC}, {MATRIX_LAB, LAB_HBA1C},
                              {MATRIX_LAB, LAB_CHOLESTEROL}, {MATRIX_LAB, LAB_CREATININE}})
    many.push_back(Var(reg_.dataset.Get(), matrix, code));
  std::vector<IKSVariable*> raw;
  for (const ComPtr<IKSVariable>& v : many) raw.push_back(v.Get());
  tallCardPage_ = cards.execute(raw);
  QVERIFY(!tallCardPage_.isEmpty());

  // Complications by kind and stage (long texts), by diabetes type and sex.
  shown = &longRowsDesign_;
  designer.reset();
  QVERIFY(designer.addToAxis(AXIS_ROWS, Var(reg_.dataset.Get(), MATRIX_COMPLICATIONS, 2).Get()));
  QVERIFY(designer.addToAxis(AXIS_ROWS, Var(reg_.dataset.Get(), MATRIX_COMPLICATIONS, 3).Get()));
  QVERIFY(designer.addToAxis(AXIS_COLUMNS, Var(reg_.dataset.Get(), 8, 2).Get()));
  QVERIFY(designer.addToAxis(AXIS_COLUMNS, Var(reg_.dataset.Get(), 1, 9).Get()));
  QVERIFY(designer.addToAxis(AXIS_CELLS, Var(reg_.dataset.Get(), 6, 3).Get()));
  designer.setStatistics(STAT_COUNT | STAT_AVER | STAT_MIN | STAT_MAX);
  QVERIFY(designer.execute());
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QVERIFY(!longRowsDesign_.isEmpty());
}

void tst_PrintedPages::showSecondPart(const QString& source, const QString& name, int parts) {
  show(QString());
  HtmlResult& result = web_->result();
  result.partedPageBytes = 100000;
  result.partBytes = 100000;
  const QString page = cardPages_->writePageBytes(name, [&source] {
    QFile f(source);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }());
  result.showFile(page);
  QVERIFY2(result.partCount() > parts, qPrintable(QString::number(result.partCount())));
  QVERIFY(result.showPart(1));
}

void tst_PrintedPages::show(const QString& body, int width) {
  pages_ = std::make_unique<toolkit::PrivatePageDir>();
  stack_ = std::make_unique<QStackedWidget>();
  web_ = std::make_unique<WebView>(stack_.get(), *pages_, prompt_, launcher_);
  stack_->addWidget(web_->widget());
  stack_->resize(width, 600);
  stack_->show();
  QVERIFY(web_->result().setHtml(body));
}

void tst_PrintedPages::cleanup() {
  prompt_.messages.clear();
  web_.reset();
  stack_.reset();
  pages_.reset();
}

void tst_PrintedPages::everyNumberOfThePrintedPageStandsWholeAndReadable_data() {
  QTest::addColumn<int>("page");
  QTest::addColumn<bool>("landscape");
  QTest::addColumn<int>("window");
  QTest::newRow("93 standard reports") << int(REPORTS) << false << 800;
  // A window wider than the paper: the paper decides the columns, tables too
  // wide for it go on in bands.
  QTest::newRow("93 standard reports, 1920 px window") << int(REPORTS) << false << 1920;
  // Across after a print upright, as a user tries both: the second print is
  // laid out for its own paper.
  QTest::newRow("93 standard reports, landscape after upright") << int(REPORTS) << true << 800;
  QTest::newRow("sex x diabetes type x HbA1c") << int(DESIGN) << false << 800;
  QTest::newRow("308 columns") << int(WIDE_DESIGN) << false << 800;
  QTest::newRow("308 columns, landscape") << int(WIDE_DESIGN) << true << 800;
  QTest::newRow("a part of the cards in columns") << int(CARD_PART) << false << 800;
}

void tst_PrintedPages::everyNumberOfThePrintedPageStandsWholeAndReadable() {
  QFETCH(int, page);
  QFETCH(bool, landscape);
  QFETCH(int, window);
  QStringList status;
  switch (page) {
    case REPORTS:
      show(reports_, window);
      break;
    case DESIGN:
      show(design_);
      break;
    case WIDE_DESIGN:
      show(wideDesign_);
      break;
    case CARD_PART: {
      showSecondPart(cardPage_, QStringLiteral("cards.htm"), 2);
      if (QTest::currentTestFailed()) return;
      web_->result().showStatus = [&status](const QString& text) { status << text; };
      break;
    }
  }
  const QString name = QString::fromLatin1(QTest::currentDataTag()).toLower().replace(QRegularExpression("[^a-z0-9]+"), "-");
  const QString pdf = dir_.filePath(name + ".pdf");
  // The page as shown: the part shown, for a page shown in parts.
  const QString shown = web_->engineView().currentFile();
  PdfPrint print(pdf);
  print.orientation = landscape ? QPageLayout::Landscape : QPageLayout::Portrait;
  web_->setPrintPrompt(&print);
  const auto detach = qScopeGuard([this] {
    web_->result().showStatus = nullptr;
    web_->setPrintPrompt(nullptr);
  });
  if (page == REPORTS && landscape) {
    print.orientation = QPageLayout::Portrait;
    web_->print();
    QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
    print.orientation = QPageLayout::Landscape;
  }
  web_->print();
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QFile printed(pdf);
  QVERIFY(printed.open(QIODevice::ReadOnly));
  QVERIFY(printed.read(4) == "%PDF");
  if (page == CARD_PART) {
    // What is printed is named in the dialog and in the status.
    const QString part = web_->result().partCaption();
    QVERIFY2(part.startsWith(QStringLiteral("Часть 2 из %1 (карты ").arg(web_->result().partCount())) &&
                 part.endsWith(QStringLiteral(" из %1)").arg(kCards)),
             qPrintable(part));
    QCOMPARE(print.title, QStringLiteral("Печать: ч") + part.mid(1));
    QCOMPARE(status, (QStringList{print.title, print.title + ": разметка страниц...",
                                  print.title + ": подготовка страниц...", print.title + ": запись файла...",
                                  QStringLiteral("Печать закончена: ч") + part.mid(1)}));
  } else {
    QCOMPARE(print.title, QStringLiteral("Печать"));
  }
  // The page as shown, against its print.
  QProcess check;
  check.start(QStringLiteral("/usr/bin/python3"),
              {QStringLiteral(PDF_NUMBERS_PY), shown, pdf, QString::fromLatin1(kLowestWord)});
  QVERIFY(check.waitForFinished(120000));
  const QByteArray out = check.readAllStandardOutput();
  qInfo("%s", out.constData());
  QVERIFY2(check.exitCode() == 0, (out + check.readAllStandardError()).constData());
  const QJsonObject read = QJsonDocument::fromJson(out).object();
  QCOMPARE(read["width"].toDouble() > read["height"].toDouble(), landscape);
  if (page == REPORTS) {
    // Every page reads on its own: none is blank, none ends with the
    // caption of a table whose rows begin overleaf.
    QProcess text;
    text.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    QVERIFY(text.waitForFinished(120000));
    QStringList pages = QString::fromUtf8(text.readAllStandardOutput()).split(QLatin1Char('\f'));
    if (!pages.isEmpty() && pages.back().trimmed().isEmpty()) pages.removeLast();
    QVERIFY(pages.size() > 50);
    static const QRegularExpression caption(QStringLiteral("(Таблица \\d+|Отчетный год: \\d+)\\s*$"));
    for (qsizetype p = 0; p < pages.size(); ++p) {
      QVERIFY2(!pages[p].trimmed().isEmpty(), qPrintable(QStringLiteral("page %1 is blank").arg(p + 1)));
      QVERIFY2(!caption.match(pages[p].trimmed()).hasMatch(),
               qPrintable(QStringLiteral("page %1 ends with a caption").arg(p + 1)));
    }
  }
  // PRINTED_PAGES_KEEP=<folder>: the page and its print are kept there for a
  // look by hand.
  if (qEnvironmentVariableIsSet("PRINTED_PAGES_KEEP")) {
    const QDir keep(qEnvironmentVariable("PRINTED_PAGES_KEEP"));
    QFile::copy(pdf, keep.filePath(QFileInfo(pdf).fileName()));
    QFile::copy(shown, keep.filePath(QFileInfo(pdf).completeBaseName() + ".htm"));
  }
  // The screen keeps its layout after printing.
  QCOMPARE(web_->engineView()
               .runScript("document.getElementById('vantrel-print-fit') === null && "
                          "document.querySelector('.vantrel-band, [data-vantrel-fit], [data-vantrel-banded]') === null")
               .toBool(),
           true);
  if (page == CARD_PART) {
    // The print's word goes with the part it was said of.
    QVERIFY(web_->result().showPart(0));
    QCOMPARE(status.last(), QString());
  }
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

namespace {

// The pages of the second test: a card part (the second, landscape or
// portrait), the designed table with long row headers, a table by hand.
enum TablePage { CARD_COLUMNS, LONG_ROWS, BY_HAND };

// 40 columns headed "Ст1".."Ст40" under one heading cell "Столбцы"; the
// heading cell of the row headers spans three rows of a <thead> of two, so
// that a layout that stretches it moves every body row one column on; row
// headers of long texts in a column of 260 px, data columns of 50 px.
QString TableByHand() {
  const int n = 40;
  QString page = "<p class=\"clsTableHead\">Таблица вручную</p><table class=\"clsReportTable\">"
                 "<colgroup><col style=\"width:260px\"><col span=" + QString::number(n) + " style=\"width:50px\"></colgroup>"
                 "<thead><tr><th rowspan=3>Группа показателей</th><th colspan=" + QString::number(n) + ">Столбцы</th></tr><tr>";
  for (int c = 1; c <= n; ++c) page += QStringLiteral("<th>Ст%1</th>").arg(c);
  page += "</tr></thead><tbody>";
  for (int r = 1; r <= 40; ++r) {
    page += QStringLiteral("<tr><th>Очень длинное название строки номер %1 с пояснением</th>").arg(r);
    for (int c = 1; c <= n; ++c) page += QStringLiteral("<td>%1.%2</td>").arg(r).arg(c);
    page += "</tr>";
  }
  return page + "</tbody></table>";
}

}  // namespace

void tst_PrintedPages::everyPrintedPageOfATableSaysWhatItsCellsAre_data() {
  QTest::addColumn<int>("page");
  QTest::addColumn<bool>("landscape");
  QTest::addColumn<QString>("rules");
  const QString least = QString::fromLatin1(kLowestWord);
  // Numbers (years and values) and "Нет данных" are the body of the card
  // output; its heading row holds the card numbers, its row headers the
  // indicators.
  const QString cards = R"json({"body": "[0-9]+(,[0-9]+)?|данных", "heads": ["Номер", "карты"],
      "rows": ["Фамилия", "Рост", "Вес", "Холестерин", "Креатинин"], "least": %1})json";
  QTest::newRow("card part, landscape") << int(CARD_COLUMNS) << true << cards.arg(least);
  QTest::newRow("card part, portrait") << int(CARD_COLUMNS) << false << cards.arg(least);
  // Numbers and the " - " of cells without data.
  const QString longRows = R"json({"body": "[0-9]+(\\.[0-9]+)?|-", "heads": ["Тип", "Пол"],
      "rows": ["Диабетическая", "Хайропатия", "Стенокардия", "Гипертония", "Инфаркт", "Нарушение", "Автономная"],
      "first": [["HbA1c"], ["Диабетическая", "Задержка", "Хайропатия", "Стенокардия", "Гипертония", "Инфаркт",
                 "Нарушение", "Автономная", "Нет", "Всего"]],
      "captions": ["Период", "База"], "least": %1})json";
  QTest::newRow("designed table, long row headers") << int(LONG_ROWS) << false << longRows.arg(least);
  const QString byHand = R"json({"body": "[0-9]+\\.[0-9]+", "heads": ["Столбцы", "Группа"], "rows": ["Очень"],
      "captions": ["вручную"], "under": ["([0-9]+)\\.([0-9]+)", "Ст{2}", "Ст[0-9]+"], "least": %1})json";
  QTest::newRow("by hand, portrait") << int(BY_HAND) << false << byHand.arg(least);
  QTest::newRow("by hand, landscape") << int(BY_HAND) << true << byHand.arg(least);
}

void tst_PrintedPages::everyPrintedPageOfATableSaysWhatItsCellsAre() {
  QFETCH(int, page);
  QFETCH(bool, landscape);
  QFETCH(QString, rules);
  if (page == CARD_COLUMNS) {
    showSecondPart(tallCardPage_, QStringLiteral("tall.htm"), 1);
    if (QTest::currentTestFailed()) return;
  } else {
    show(page == LONG_ROWS ? longRowsDesign_ : ReportPage(TableByHand()));
  }
  const QString name = QString::fromLatin1(QTest::currentDataTag()).toLower().replace(QRegularExpression("[^a-z0-9]+"), "-");
  const QString pdf = dir_.filePath(name + ".pdf");
  const QString rulesPath = dir_.filePath(name + ".json");
  QFile rulesFile(rulesPath);
  QVERIFY(rulesFile.open(QIODevice::WriteOnly));
  rulesFile.write(rules.toUtf8());
  rulesFile.close();
  const QString shown = web_->engineView().currentFile();
  PdfPrint print(pdf);
  print.orientation = landscape ? QPageLayout::Landscape : QPageLayout::Portrait;
  web_->setPrintPrompt(&print);
  const auto detach = qScopeGuard([this] { web_->setPrintPrompt(nullptr); });
  web_->print();
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  if (qEnvironmentVariableIsSet("PRINTED_PAGES_KEEP")) {
    const QDir keep(qEnvironmentVariable("PRINTED_PAGES_KEEP"));
    QFile::copy(pdf, keep.filePath(QFileInfo(pdf).fileName()));
    QFile::copy(shown, keep.filePath(QFileInfo(pdf).completeBaseName() + ".htm"));
  }
  QProcess check;
  check.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(PDF_TABLE_PAGES_PY), pdf, rulesPath});
  QVERIFY(check.waitForFinished(120000));
  const QByteArray out = check.readAllStandardOutput();
  qInfo("%s", out.constData());
  QVERIFY2(check.exitCode() == 0, (out + check.readAllStandardError()).constData());
  // More than one page of body: the headings were seen repeated.
  QVERIFY2(QJsonDocument::fromJson(out).object()["body pages"].toInt() > 1, out.constData());
}

QTEST_MAIN(tst_PrintedPages)
#include "printed_pages_test.moc"
