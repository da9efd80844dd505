// Printing through the HTML view, on the offscreen platform, read back by
// pdftotext: a stop read before the engine starts is final (also one read
// in the same pass of events as the print layout's last answer): the engine
// never starts, no file is written and no job goes to the printer, and the
// next print works; a large table is laid out for print in many steps and
// still printed whole, every heading and every row; a page dropped while its
// print is laid out goes at once with its renderer; a stop read while the
// PDF file is flushed to the disk leaves the file it would replace as it was.
#include <signal.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QImage>
#include <QPageSize>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebEngineView>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "files/replacement_file.h"
#include "toolkit/html_view.h"
#include "toolkit/progress_controller.h"
#include "print_test_pages.h"

using namespace toolkit;

namespace {

// Sees which stage of the print each position of the bar belongs to.
class StageBar final : public ProgressView {
 public:
  explicit StageBar(WebEngineHtmlView& view) : view_(view) {}
  void showProgressBar(int, int) override {}
  void setProgressBarValue(int) override {
    if (view_.printStage() == WebEngineHtmlView::PrintStage::Engine) engineSeen = true;
  }
  void hideProgressBar() override {}
  bool engineSeen = false;

 private:
  WebEngineHtmlView& view_;
};

// Districts over ages over years (3 x 7 x 10 rows), the district and the
// age spanning their rows, `columns` numbers "district.age.year.column" in
// each row: a table over several pages whose breaks cut its row headers.
// `longYears`: the last district's years are named at length (its rows
// need a wider column than the others'). `longDistricts`: the districts are
// named in several words. `partInside`: the table is a part of a larger one
// that begins inside the first district, marked as continued there as the
// parts of a table are.
constexpr int kDistricts = 3, kAges = 7, kYears = 10;
QString SpanningTable(int columns, bool longYears = false, bool longDistricts = false, bool partInside = false) {
  QString t = QStringLiteral(
      "<style>.clsReportTable tbody td[rowspan] { vertical-align: top; }"  // as the report pages have it
      ".clsContinued { font-style: italic; font-weight: normal; }</style>"
      "<p>Районы по возрасту</p><table cellspacing=\"0\" class=\"clsReportTable\">\n<thead><tr>"
      "<td rowspan = 2 class = \"clsVarName\">Район</td><td rowspan = 2 class = \"clsVarName\">Возраст</td>"
      "<td rowspan = 2 class = \"clsVarName\">Год</td>");
  t += QStringLiteral("<td colspan = %1 class = \"clsVarName\">Показатель</td></tr><tr>").arg(columns);
  for (int c = 1; c <= columns; ++c) t += QStringLiteral("<td class = \"clsVarName\">Столбец%1</td>").arg(c);
  t += "</tr></thead>\n<tbody>";
  for (int d = 1; d <= kDistricts; ++d)
    for (int a = 1; a <= kAges; ++a)
      for (int y = 1; y <= kYears; ++y) {
        t += "<tr>\n";
        if (a == 1 && y == 1)
          t += QStringLiteral("<td rowspan=%1 class = \"clsValNameRow\">Район %2%3%4</td>\n")
                   .arg(kAges * kYears)
                   .arg(d)
                   .arg(longDistricts ? QStringLiteral(" с длинным названием из нескольких слов") : QString())
                   .arg(partInside && d == 1 ? QStringLiteral("<br><span class=\"clsContinued\">(продолжение)</span>")
                                             : QString());
        if (y == 1) t += QStringLiteral("<td rowspan=%1 class = \"clsValNameRow\">Возраст %2.%3</td>\n").arg(kYears).arg(d).arg(a);
        t += QStringLiteral("<td class = \"clsValNameRow\">%1 %2</td>\n")
                 .arg(longYears && d == kDistricts ? QStringLiteral("год наблюдения") : QStringLiteral("год"))
                 .arg(y);
        for (int c = 1; c <= columns; ++c)
          t += QStringLiteral("<td class = \"clsDataName\">%1.%2.%3.%4</td>\n").arg(d).arg(a).arg(y).arg(c);
        t += "</tr>";
      }
  t += "</tbody>\n</table>\n";
  return t;
}

// The cell of the district that row r of `rows` begins, each district
// spanning `span` rows; empty inside a district.
QString DistrictCell(int r, int span, int rows) {
  if (r % span != 0) return {};
  return QStringLiteral("<td rowspan=%1 class=\"clsValNameRow\">Район %2</td>")
      .arg(std::min(span, rows - r))
      .arg(r / span + 1);
}

// `rows` rows of a district cell spanning `span` of them, a note long
// enough to stand on one line only in a wide window, and the columns A and
// B ("A<row>", "B<row>").
QString NotesTable(int rows, int span) {
  QString t = QStringLiteral(
      "<p>Примечания по районам</p><table cellspacing=\"0\" class=\"clsReportTable\"><thead><tr>"
      "<td class=\"clsVarName\">Район</td><td class=\"clsVarName\">Примечание</td>"
      "<td class=\"clsVarName\">A</td><td class=\"clsVarName\">B</td></tr></thead><tbody>");
  for (int r = 0; r < rows; ++r) {
    t += "<tr>";
    t += DistrictCell(r, span, rows);
    t += QStringLiteral(
             "<td>Длинное примечание к строке %1, которое в широком окне стоит в одну строку, а на бумаге "
             "переносится на несколько строк текста</td><td>A%1</td><td>B%1</td></tr>")
             .arg(r + 1);
  }
  return t + "</tbody></table>";
}

// The papers the tests print on, by their sizes in millimetres: office
// paper, its half and its quarter.
const int kOfficePaper = QPageSize::id(QSizeF(210, 297), QPageSize::Millimeter);
const int kHalfPaper = QPageSize::id(QSizeF(148, 210), QPageSize::Millimeter);
const int kQuarterPaper = QPageSize::id(QSizeF(105, 148), QPageSize::Millimeter);

// An indicator of the card output: its heading, and the letter its
// entries begin with.
struct Indicator {
  QString heading, letter;
};

// `rows` rows of districts spanning `span` of them, `columns` numbers
// "<row>.<column>.1234" in each: a table of few cells wider than a small
// paper at the smallest zoom.
QString NarrowPaperTable(int rows, int span, int columns) {
  QString t = QStringLiteral(
      "<style>.clsReportTable tbody td[rowspan] { vertical-align: top; }</style>"
      "<table cellspacing=\"0\" class=\"clsReportTable\"><thead><tr><td class=\"clsVarName\">Район</td>");
  for (int c = 1; c <= columns; ++c) t += QStringLiteral("<td class=\"clsVarName\">Ст%1</td>").arg(c);
  t += "</tr></thead><tbody>";
  for (int r = 0; r < rows; ++r) {
    t += "<tr>";
    t += DistrictCell(r, span, rows);
    for (int c = 1; c <= columns; ++c)
      t += QStringLiteral("<td class=\"clsDataName\">%1.%2.1234</td>").arg(r + 1).arg(c);
    t += "</tr>";
  }
  return t + "</tbody></table>";
}

// How a cell of the card output holds its entries: a line each, between
// line breaks; all in one text node, wrapped by the column; in one block
// of lines.
enum EntryForm { kLines, kOneText, kOneBlock };

// Cards as the card output writes them one per row ("Таблица (документы -
// показатели)"): the card's number in its first cell, then a cell of
// `lines` entries for each indicator ("<filler><letter><card>.<line>", a
// word after a number of the year), each card a unit of the page. `group`:
// a caption over the table, and a first column "Первая группа" spanning
// every card's row.
QString CardRows(int cards, int lines, const QList<Indicator>& indicators, const QString& filler = QString(),
                 EntryForm form = kLines, bool group = false) {
  QString t = group ? QStringLiteral("<p>Карты по группам</p>") : QString();
  t += QStringLiteral("<table cellspacing=\"0\" class=\"clsReportTable\">\n<thead><tr>\n");
  if (group) t += QStringLiteral("<td class = \"clsVarName\">Группа</td>\n");
  t += QStringLiteral("<td class = \"clsVarName\">Номер карты</td>\n");
  for (const Indicator& i : indicators) t += QStringLiteral("<td class = \"clsVarName\">%1</td>\n").arg(i.heading);
  t += QStringLiteral("</tr></thead>\n<tbody>\n");
  for (int c = 1; c <= cards; ++c) {
    t += QStringLiteral("<!--unit--><tr>\n");
    if (group && c == 1) t += QStringLiteral("<td rowspan=%1 class = \"clsValNameRow\">Первая группа</td>").arg(cards);
    t += QStringLiteral("<td class = \"clsDataName\">%1</td>").arg(1000 + c);
    for (const Indicator& i : indicators) {
      t += QStringLiteral("<td class = \"clsOutDocData\">");
      if (form == kOneBlock) t += QStringLiteral("<div>");
      for (int l = 1; l <= lines; ++l) {
        const QString year = form == kOneText ? QString::number(2000 + l) : QStringLiteral("<b>%1</b>").arg(2000 + l);
        t += QStringLiteral("%1%2 %3%4%5.%6")
                 .arg(l > 1 ? (form == kOneText ? " " : "<br>") : "")
                 .arg(year)
                 .arg(filler)
                 .arg(i.letter)
                 .arg(c)
                 .arg(l);
      }
      if (form == kOneBlock) t += QStringLiteral("</div>");
      t += QStringLiteral("</td>\n");
    }
    t += QStringLiteral("</tr>\n");
  }
  return t + "</tbody></table>\n";
}

}  // namespace

Q_DECLARE_METATYPE(Indicator)

class tst_HtmlViewPrint : public QObject, PrintViewFixture {
  Q_OBJECT
 private slots:
  void init() { setUp(); }
  void cleanup() { tearDown(); }
  void aStopWithTheLayoutsLastAnswerIsFinal_data();
  void aStopWithTheLayoutsLastAnswerIsFinal();
  void aLargeTableIsLaidOutInManyStepsAndPrintedWhole();
  void thePaperDecidesThePrintWhateverTheWindowsWidth_data();
  void thePaperDecidesThePrintWhateverTheWindowsWidth();
  void aCardTallerThanAPageIsNamedOnEveryPageItRunsOver_data();
  void aCardTallerThanAPageIsNamedOnEveryPageItRunsOver();
  void everyPrintedPageNamesTheRowsItShows_data();
  void everyPrintedPageNamesTheRowsItShows();
  void everyPrintedPageReadsOnItsOwn_data();
  void everyPrintedPageReadsOnItsOwn();
  void aPageDroppedWhileItsPrintIsLaidOutGoesWithItsRenderer_data();
  void aPageDroppedWhileItsPrintIsLaidOutGoesWithItsRenderer();
  void aPageWhoseRendererEndedIsNotPrinted();
  void aStopWhileThePdfIsFlushedLeavesTheFileAsItWas();
  void aPrintStoppedAtAnyStepLeavesTheFileOrPrintsIt_data();
  void aPrintStoppedAtAnyStepLeavesTheFileOrPrintsIt();
};

void tst_HtmlViewPrint::aStopWithTheLayoutsLastAnswerIsFinal_data() {
  QTest::addColumn<QString>("body");
  QTest::addColumn<bool>("toFile");
  QTest::addColumn<QString>("printedText");
  // Laid out in bands of columns, in several steps; and a page whose first
  // answer is already the last one.
  const QString banded = DesignedTable(40, 40);
  QTest::newRow("a banded table, to a file") << banded << true << "40.40";
  QTest::newRow("a banded table, to a printer") << banded << false << QString();
  QTest::newRow("nothing to lay out, to a file") << DesignedTable(5, 3) << true << "5.3";
}

void tst_HtmlViewPrint::aStopWithTheLayoutsLastAnswerIsFinal() {
  QFETCH(QString, body);
  QFETCH(bool, toFile);
  QFETCH(QString, printedText);
  show(Page(body));
  StageBar bar(*view_);
  progress_->setView(&bar);
  // The bar and the handler below are this test's: they go with it however
  // it ends.
  const auto detach = qScopeGuard([this] {
    view_->onPrintLayoutStep = nullptr;
    progress_->setView(nullptr);
  });
  // The stop is asked for in the handler of the layout's last answer: the
  // key is read in that very pass of events.
  bool stopAtTheEnd = true;
  int answers = 0;
  view_->onPrintLayoutStep = [&](double, bool done) {
    ++answers;
    if (done && stopAtTheEnd) progress_->requestAbort();
  };
  const QString pdf = dir_->filePath("out/page.pdf");
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  if (toFile) printer.setOutputFileName(pdf);
  const PrintResult stopped = view_->print(&printer);
  QCOMPARE(stopped.outcome, PrintResult::Stopped);
  QVERIFY(answers >= 1);
  // The engine never started: nothing is printing, no file, not even the
  // new one begun beside it.
  QVERIFY(!bar.engineSeen);
  QVERIFY(!view_->printing());
  QCOMPARE(QDir(dir_->filePath("out")).entryList(QDir::Files | QDir::Hidden).size(), 0);
  // The next print is the engine's at once (not refused as busy) and
  // reaches the file or the printer, its only job.
  stopAtTheEnd = false;
  answers = 0;
  const PrintResult next = view_->print(&printer);
  QVERIFY(answers >= 1);
  QVERIFY(bar.engineSeen);
  if (toFile) {
    QCOMPARE(next.outcome, PrintResult::Printed);
    QVERIFY(PdfText(pdf).contains(printedText));
  } else {
    // The stand-in printer (a PDF printer without a file) takes no job: the
    // print says so.
    QCOMPARE(next.outcome, PrintResult::Failed);
    QCOMPARE(next.reason, QStringLiteral("Принтер не принял задание."));
  }
  QVERIFY(!view_->printing());
}

void tst_HtmlViewPrint::aLargeTableIsLaidOutInManyStepsAndPrintedWhole() {
  constexpr int kRows = 300, kColumns = 36;
  show(Page(DesignedTable(kRows, kColumns)));
  int steps = 0;
  bool done = false;
  view_->onPrintLayoutStep = [&](double, bool last) {
    ++steps;
    done = last;
  };
  // The handler reads this test's locals: it goes with the test however
  // the test ends.
  const auto unhook = qScopeGuard([this] { view_->onPrintLayoutStep = nullptr; });
  const QString pdf = dir_->filePath("out/large.pdf");
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(pdf);
  QCOMPARE(view_->print(&printer).outcome, PrintResult::Printed);
  qInfo("laid out in %d steps", steps);
  QVERIFY(done);
  // The layout measures the table in parts, a step laying out a part's
  // worth of cells at most, and goes on in the next step.
  QVERIFY2(steps >= 10, qPrintable(QString::number(steps)));
  const QString text = PdfText(pdf);
  QVERIFY(!text.isEmpty());
  // Printed in bands of columns: every heading and every row header, every
  // number once.
  QHash<QString, int> words;
  for (auto it = QRegularExpression(QStringLiteral("\\S+")).globalMatch(text); it.hasNext();) ++words[it.next().captured()];
  QVERIFY(words.contains(QStringLiteral("Мужской")) && words.contains(QStringLiteral("Женский")));
  for (int c = 1; c <= kColumns; ++c) QVERIFY2(words.contains(QStringLiteral("Г%1").arg(c)), qPrintable(QString::number(c)));
  QSet<int> rowHeaders;
  for (auto it = QRegularExpression(QStringLiteral("Район\\s+(\\d+)")).globalMatch(text); it.hasNext();)
    rowHeaders.insert(it.next().captured(1).toInt());
  for (int r = 1; r <= kRows; ++r) {
    QVERIFY2(rowHeaders.contains(r), qPrintable(QString::number(r)));
    for (int c = 1; c <= kColumns; ++c) {
      const QString number = QStringLiteral("%1.%2").arg(r).arg(c);
      QVERIFY2(words.value(number) == 1, qPrintable(number));
    }
  }
}

void tst_HtmlViewPrint::thePaperDecidesThePrintWhateverTheWindowsWidth_data() {
  QTest::addColumn<QString>("body");
  QTest::addColumn<int>("paper");
  QTest::addColumn<QStringList>("cells");
  QStringList notes;
  for (int r = 1; r <= 60; ++r) notes << QStringLiteral("A%1").arg(r) << QStringLiteral("B%1").arg(r);
  QTest::newRow("districts spanning rows, long notes, half paper") << NotesTable(60, 7) << kHalfPaper << notes;
  // The numbers of SpanningTable(columns).
  const auto numbers = [](int columns) {
    QStringList list;
    for (int d = 1; d <= kDistricts; ++d)
      for (int a = 1; a <= kAges; ++a)
        for (int y = 1; y <= kYears; ++y)
          for (int c = 1; c <= columns; ++c) list << QStringLiteral("%1.%2.%3.%4").arg(d).arg(a).arg(y).arg(c);
    return list;
  };
  QTest::newRow("11 columns, district x age x year, long district names, office paper")
      << SpanningTable(11, false, true) << kOfficePaper << numbers(11);
  // Large (measured in parts, never laid out whole) and as narrow as the
  // paper unzoomed: its page breaks come from its rows' heights measured at
  // the paper's width.
  QTest::newRow("6 columns, a large table that fits the paper, long district names, office paper")
      << SpanningTable(6, true, true) << kOfficePaper << numbers(6);
  // In bands, under a title that wraps on the paper as it does in no
  // window: its height on the paper decides the first page's rows.
  const QString title = QStringLiteral(
      "<p>Годовая потребность в инсулинах (количество флаконов или упаковок по пять картриджей) и средняя "
      "суточная доза инсулинов у всех больных по названиям препаратов с учетом группы населения и района</p>");
  QTest::newRow("60 columns in bands under a long title, office paper")
      << title + SpanningTable(60) << kOfficePaper << numbers(60);
  QStringList few;
  for (int r = 1; r <= 50; ++r)
    for (int c = 1; c <= 18; ++c) few << QStringLiteral("%1.%2.1234").arg(r).arg(c);
  QTest::newRow("a small table in bands under a long title, quarter paper")
      << title + NarrowPaperTable(50, 10, 18) << kQuarterPaper << few;
}

// The page printed from a narrow window, a common one and a wide one: the
// paper decides the columns and the page breaks, so each page holds the
// same words whatever the width; every cell is printed, none below 6 pt.
void tst_HtmlViewPrint::thePaperDecidesThePrintWhateverTheWindowsWidth() {
  QFETCH(QString, body);
  QFETCH(int, paper);
  QFETCH(QStringList, cells);
  QList<QStringList> first;
  for (const int width : {700, 1280, 1920}) {
    window_->resize(width, 600);
    view_->widget()->setGeometry(0, 0, width, 600);
    show(Page(body));
    const QString pdf = dir_->filePath(QStringLiteral("out/w%1.pdf").arg(width));
    QPrinter printer;
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(pdf);
    printer.setPageSize(QPageSize(QPageSize::PageSizeId(paper)));
    QCOMPARE(view_->print(&printer).outcome, PrintResult::Printed);
    QStringList pages = PdfText(pdf).split(QLatin1Char('\f'));
    if (!pages.isEmpty() && pages.back().trimmed().isEmpty()) pages.removeLast();
    QList<QStringList> words;
    QSet<QString> all;
    for (const QString& page : pages) {
      QStringList list = page.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
      for (const QString& w : list) all.insert(w);
      list.sort();
      words << list;
    }
    for (const QString& cell : cells)
      QVERIFY2(all.contains(cell), qPrintable(QStringLiteral("%1 px: %2 not printed").arg(width).arg(cell)));
    const auto [lowest, word] = PdfLowestWord(pdf);
    QVERIFY2(lowest >= 6.9, qPrintable(QStringLiteral("%1 px: \"%2\" %3 pt high").arg(width).arg(word).arg(lowest)));
    if (first.isEmpty()) {
      first = words;
      continue;
    }
    QVERIFY2(
        words.size() == first.size(),
        qPrintable(QStringLiteral("%1 px: %2 pages, %3 from 700 px").arg(width).arg(words.size()).arg(first.size())));
    for (qsizetype p = 0; p < words.size(); ++p)
      QVERIFY2(words[p] == first[p],
               qPrintable(QStringLiteral("%1 px: page %2 differs from 700 px's").arg(width).arg(p + 1)));
  }
}

// Cards one per row, each taller than a page: every page that holds a
// card's entries names the card in the first column, once (no
// page holds two pieces of one card), the heading rows repeated on a page
// stand clear of the entries, and each entry stands in its indicator's
// column, which stands where it stood on the first page of its band. The
// entries are cut between their lines wherever the lines stand. Under a
// group spanning the cards, every such page names the group, and the
// first page holds the caption with entries under it.
void tst_HtmlViewPrint::aCardTallerThanAPageIsNamedOnEveryPageItRunsOver_data() {
  QTest::addColumn<int>("cards");
  QTest::addColumn<int>("lines");
  QTest::addColumn<int>("paper");
  QTest::addColumn<QList<Indicator>>("indicators");
  QTest::addColumn<QString>("filler");
  QTest::addColumn<int>("form");
  QTest::addColumn<bool>("group");
  const QList<Indicator> two{{QStringLiteral("Вес"), QStringLiteral("в")},
                             {QStringLiteral("Рост"), QStringLiteral("р")}};
  QTest::newRow("one card, laid out whole") << 1 << 120 << kOfficePaper << two << QString() << int(kLines) << false;
  QTest::newRow("three cards, a large table measured in parts")
      << 3 << 120 << kOfficePaper << two << QString() << int(kLines) << false;
  // The lines of an entry cell in one text node, wrapped by its column,
  // or in one block of their own.
  QTest::newRow("one card, its entries in one text") << 1 << 160 << kHalfPaper << two << QString()
                                                    << int(kOneText) << false;
  QTest::newRow("three cards, entries in one text, measured in parts")
      << 3 << 160 << kHalfPaper << two << QString() << int(kOneText) << false;
  QTest::newRow("one card, its entries in one block") << 1 << 120 << kOfficePaper << two << QString()
                                                     << int(kOneBlock) << false;
  QTest::newRow("three cards, entries in one block, measured in parts")
      << 3 << 120 << kOfficePaper << two << QString() << int(kOneBlock) << false;
  // The first row taller than a page under a cell spanning the rows.
  QTest::newRow("cards under a group") << 2 << 120 << kOfficePaper << two << QString() << int(kLines) << true;
  QTest::newRow("cards under a group, measured in parts")
      << 3 << 120 << kOfficePaper << two << QString() << int(kOneBlock) << true;
  // Wider than the paper at the smallest zoom: the cut rows stand in bands
  // whose columns are fixed.
  QList<Indicator> eight;
  for (const QString& letter : QStringLiteral("абгдежзи").split(QString(), Qt::SkipEmptyParts))
    eight.append({QStringLiteral("П") + letter, letter});
  QTest::newRow("one card in bands") << 1 << 40 << kQuarterPaper << eight << QStringLiteral("наблюдение")
                                     << int(kLines) << false;
  QTest::newRow("three cards in bands, a large table measured in parts")
      << 3 << 40 << kQuarterPaper << eight << QStringLiteral("наблюдение") << int(kLines) << false;
  QTest::newRow("three cards in bands, entries in one text, under a group")
      << 3 << 40 << kQuarterPaper << eight << QStringLiteral("наблюдение") << int(kOneText) << true;
}

void tst_HtmlViewPrint::aCardTallerThanAPageIsNamedOnEveryPageItRunsOver() {
  QFETCH(int, cards);
  QFETCH(int, lines);
  QFETCH(int, paper);
  QFETCH(QList<Indicator>, indicators);
  QFETCH(QString, filler);
  QFETCH(int, form);
  QFETCH(bool, group);
  show(Page(CardRows(cards, lines, indicators, filler, EntryForm(form), group)));
  const QString pdf = dir_->filePath("out/cards.pdf");
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(pdf);
  printer.setPageSize(QPageSize(QPageSize::PageSizeId(paper)));
  QCOMPARE(view_->print(&printer).outcome, PrintResult::Printed);
  const QList<QList<PdfWord>> pages = PdfWordBoxes(pdf);
  QVERIFY(pages.size() > cards);
  QHash<QString, QString> headingOf;  // by the letter
  for (const Indicator& i : indicators) headingOf[i.letter] = i.heading;
  const QRegularExpression entry(QStringLiteral("^\\D*(\\D)(\\d+)\\.(\\d+)$"));
  QSet<QString> printed;
  QHash<QString, QHash<QString, double>> columnAt;  // by the headings of the band
  bool banded = false;
  for (qsizetype p = 0; p < pages.size(); ++p) {
    QList<PdfWord> headings;
    QHash<QString, double> left;  // of each indicator's heading on the page
    double secondColumn = 1e9;
    for (const PdfWord& w : pages[p]) {
      const bool indicator =
          std::any_of(indicators.cbegin(), indicators.cend(), [&w](const Indicator& i) { return i.heading == w.text; });
      if (!indicator && w.text != QStringLiteral("Номер") && w.text != QStringLiteral("карты")) continue;
      headings << w;
      if (!indicator) continue;
      left[w.text] = w.left;
      secondColumn = std::min(secondColumn, w.left);
    }
    QStringList held = left.keys();
    held.sort();
    banded = banded || held.size() < indicators.size();
    QHash<QString, double>& at = columnAt[held.join(' ')];
    for (const QString& heading : held) {
      if (!at.contains(heading)) at[heading] = left[heading];
      QVERIFY2(std::abs(at[heading] - left[heading]) < 0.5,
               qPrintable(QStringLiteral("page %1: %2 moved").arg(p + 1).arg(heading)));
    }
    QHash<QString, int> cardNamed;  // the cards named in the first columns
    for (const PdfWord& w : pages[p])
      if (w.right <= secondColumn && QRegularExpression(QStringLiteral("^1\\d\\d\\d$")).match(w.text).hasMatch())
        ++cardNamed[w.text];
    for (auto it = cardNamed.cbegin(); it != cardNamed.cend(); ++it)
      QVERIFY2(it.value() == 1, qPrintable(QStringLiteral("page %1: card %2 named %3 times (pieces of one card)")
                                               .arg(p + 1)
                                               .arg(it.key())
                                               .arg(it.value())));
    bool entries = false;
    for (const PdfWord& w : pages[p]) {
      const auto m = entry.match(w.text);
      if (!m.hasMatch() || !headingOf.contains(m.captured(1))) continue;
      entries = true;
      printed.insert(w.text);
      const QString where = QStringLiteral("page %1, %2").arg(p + 1).arg(w.text);
      for (const PdfWord& h : headings)
        QVERIFY2(w.right <= h.left || h.right <= w.left || w.bottom <= h.top || h.bottom <= w.top,
                 qPrintable(where + ": over the heading " + h.text));
      // In its indicator's column: right of its heading's left edge, left
      // of the next heading's.
      const QString heading = headingOf[m.captured(1)];
      QVERIFY2(left.contains(heading), qPrintable(where + ": its column's heading is not on the page"));
      QVERIFY2(w.left >= left[heading] - 8, qPrintable(where + ": left of its column"));
      for (const double next : left)
        QVERIFY2(next <= left[heading] || w.right <= next + 1, qPrintable(where + ": in the next column"));
      // (A row that fits its page has the number in its middle.)
      const QString card = QString::number(1000 + m.captured(2).toInt());
      bool named = false;
      for (const PdfWord& n : pages[p]) named = named || (n.text == card && n.right <= secondColumn);
      QVERIFY2(named, qPrintable(where + ": card " + card + " not named in the first column"));
    }
    if (group && entries) {
      bool groupNamed = false;
      for (const PdfWord& w : pages[p]) groupNamed = groupNamed || w.text == QStringLiteral("Первая");
      QVERIFY2(groupNamed, qPrintable(QStringLiteral("page %1: entries without their group").arg(p + 1)));
    }
    if (group && p == 0) QVERIFY2(entries, "the caption stands alone on the first page");
  }
  QCOMPARE(banded, indicators.size() > 2);
  QCOMPARE(printed.size(), indicators.size() * cards * lines);
}

void tst_HtmlViewPrint::everyPrintedPageNamesTheRowsItShows_data() {
  QTest::addColumn<int>("columns");
  QTest::addColumn<bool>("longYears");
  QTest::addColumn<bool>("longDistricts");
  QTest::addColumn<bool>("partInside");
  QTest::addColumn<bool>("landscape");
  QTest::newRow("narrow") << 3 << true << false << false << false;
  // Wider than the paper at the smallest zoom: printed in bands of columns
  // (long names would wrap in their narrowed header columns, and a band's
  // header column may widen for the continuation mark on the pages that
  // carry it).
  QTest::newRow("banded") << 60 << false << false << false << false;
  // Row headers of several words, on one line in their columns on the
  // paper: the pages are filled as those lines let them.
  QTest::newRow("banded, long row headers") << 60 << true << false << false << false;
  // Measured in parts and as narrow as the paper: its row headers of two
  // words on one line too.
  QTest::newRow("large, as narrow as the paper") << 6 << false << false << false << false;
  // Long district names in narrowed header columns, the first district
  // already marked as continued where the part begins.
  QTest::newRow("banded, part begins inside a district") << 60 << false << true << true << false;
  QTest::newRow("banded, part begins inside a district, landscape") << 60 << false << true << true << true;
  // Zoomed to the paper's width: the row header columns have no room to
  // spare for the mark.
  QTest::newRow("zoomed to fit") << 11 << false << true << false << false;
}

// Districts over ages over years, row headers spanning their rows, the
// table over several pages: every page names the district and the age of
// each number it shows, the header repeated after a break marked as
// continued; each number printed once. Every page of a table printed as it
// is, and of each band of a banded one, keeps the columns where they stood
// on its first page (the last district's rows need a wider year column, a
// page that goes on with a district a wider column for its mark).
void tst_HtmlViewPrint::everyPrintedPageNamesTheRowsItShows() {
  QFETCH(int, columns);
  QFETCH(bool, longYears);
  QFETCH(bool, longDistricts);
  QFETCH(bool, partInside);
  QFETCH(bool, landscape);
  const QString t = SpanningTable(columns, longYears, longDistricts, partInside);
  show(Page(t));
  // Printed as the user reads it, scrolled into the second district (its
  // name kept in sight on the screen).
  view_->runScript(QStringLiteral("window.scrollTo(0, document.body.scrollHeight / 2)"));
  const QString pdf = dir_->filePath("out/pages.pdf");
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(pdf);
  printer.setPageOrientation(landscape ? QPageLayout::Landscape : QPageLayout::Portrait);
  QCOMPARE(view_->print(&printer).outcome, PrintResult::Printed);
  QStringList pages = PdfText(pdf).split(QLatin1Char('\f'));
  if (!pages.isEmpty() && pages.back().trimmed().isEmpty()) pages.removeLast();  // after the last page's end
  QVERIFY2(pages.size() >= 4, qPrintable(QString::number(pages.size())));
  QHash<QString, int> numbers;
  int continued = 0;
  for (int p = 0; p < pages.size(); ++p) {
    const QString& page = pages[p];
    QSet<int> districts;
    QSet<QString> ages;
    for (auto it = QRegularExpression(QStringLiteral("Район\\s+(\\d+)")).globalMatch(page); it.hasNext();)
      districts.insert(it.next().captured(1).toInt());
    // (Next to long district names, an age's number alone: its narrowed
    // header column may wrap it under "Возраст".)
    const QRegularExpression age(longDistricts ? QStringLiteral("(?<![\\d.])(\\d+\\.\\d+)(?![\\d.])")
                                               : QStringLiteral("Возраст\\s+(\\d+\\.\\d+)"));
    for (auto it = age.globalMatch(page); it.hasNext();) ages.insert(it.next().captured(1));
    continued += page.count(QStringLiteral("(продолжение)"));
    // The mark stands whole, never broken inside its word.
    for (auto it = QRegularExpression(QStringLiteral("\\S*продолж\\S*")).globalMatch(page); it.hasNext();) {
      const QString word = it.next().captured();
      QVERIFY2(word == QStringLiteral("(продолжение)"), qPrintable(QStringLiteral("page %1: %2").arg(p + 1).arg(word)));
    }
    // The first row of numbers names its district and age itself, at its
    // top (its numbers may stand a line lower, in the middle of a row that
    // the "(продолжение)" under a name makes two lines high).
    const QStringList lines = page.split(QLatin1Char('\n'));
    const qsizetype firstBody = lines.indexOf(QRegularExpression(QStringLiteral(".*\\d+\\.\\d+\\.\\d+\\.\\d+.*")));
    const QString top = lines.value(firstBody - 1) + lines.value(firstBody);
    QVERIFY2(firstBody >= 0 && top.contains(QStringLiteral("Район")) && top.contains(QStringLiteral("Возраст")),
             qPrintable(QStringLiteral("page %1 begins: %2").arg(p + 1).arg(top)));
    QVERIFY2(page.contains(QRegularExpression(QStringLiteral("\\d+\\.\\d+\\.\\d+\\.\\d+"))),
             qPrintable(QStringLiteral("page %1 shows no number").arg(p + 1)));
    for (auto it = QRegularExpression(QStringLiteral("\\b(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\b")).globalMatch(page);
         it.hasNext();) {
      const auto m = it.next();
      ++numbers[m.captured(0)];
      const QString where = QStringLiteral("page %1, %2").arg(p + 1).arg(m.captured(0));
      QVERIFY2(districts.contains(m.captured(1).toInt()), qPrintable(where + ": no district"));
      QVERIFY2(ages.contains(m.captured(1) + '.' + m.captured(2)), qPrintable(where + ": no age"));
    }
  }
  QVERIFY(continued > 0);
  // The pages of a band hold the same headings: each heading stands where
  // it stood on the first page of its band.
  QHash<QString, QHash<QString, double>> columnAt;  // by the headings of the band
  QSet<QString> headings;
  const QList<QMultiHash<QString, double>> placed = PdfWordsLeft(pdf);
  QCOMPARE(placed.size(), pages.size());
  QStringList bandOf;  // of each page: the headings it holds
  for (int p = 0; p < placed.size(); ++p) {
    QStringList held;
    for (int c = 1; c <= columns; ++c)
      if (placed[p].contains(QStringLiteral("Столбец%1").arg(c))) held << QStringLiteral("Столбец%1").arg(c);
    bandOf << held.join(' ');
    QHash<QString, double>& at = columnAt[held.join(' ')];
    for (const QString& heading : held) {
      const double x = placed[p].value(heading);
      headings.insert(heading);
      if (!at.contains(heading)) at[heading] = x;
      QVERIFY2(std::abs(at[heading] - x) < 0.5,
               qPrintable(QStringLiteral("page %1: %2 at %3, on the band's first page at %4")
                              .arg(p + 1)
                              .arg(heading)
                              .arg(x)
                              .arg(at[heading])));
    }
  }
  QCOMPARE(headings.size(), columns);
  // A page that its table goes on from is filled: its last row stands
  // in the lowest quarter of the page (the rows' heights for the breaks
  // are those the columns on the paper give them).
  const QList<QList<PdfWord>> boxes = PdfWordBoxes(pdf);
  const double pageHeight = landscape ? 595.3 : 841.9;
  for (qsizetype p = 0; p + 1 < boxes.size(); ++p) {
    if (bandOf[p] != bandOf[p + 1]) continue;
    double lowest = 0;
    for (const PdfWord& w : boxes[p]) lowest = std::max(lowest, w.bottom);
    // (The first page also holds the caption, with its margins.)
    QVERIFY2(lowest > (p == 0 ? 0.7 : 0.75) * pageHeight,
             qPrintable(QStringLiteral("page %1 ends at %2 of %3 pt").arg(p + 1).arg(lowest).arg(pageHeight)));
  }
  // The continuation mark stands in its cell: no other word on it.
  for (qsizetype p = 0; p < boxes.size(); ++p)
    for (const PdfWord& mark : boxes[p]) {
      if (mark.text != QStringLiteral("(продолжение)")) continue;
      for (const PdfWord& w : boxes[p])
        QVERIFY2(&w == &mark || w.right <= mark.left + 0.5 || mark.right <= w.left + 0.5 ||
                     w.bottom <= mark.top + 0.5 || mark.bottom <= w.top + 0.5,
                 qPrintable(QStringLiteral("page %1: \"%2\" over the mark").arg(p + 1).arg(w.text)));
    }
  QCOMPARE(numbers.size(), kDistricts * kAges * kYears * columns);
  for (auto it = numbers.cbegin(); it != numbers.cend(); ++it) QVERIFY2(it.value() == 1, qPrintable(it.key()));
}

namespace {

// A table of a report page: its block with the caption as a report writes
// it (a title, the database and year, the table's number), kept whole on a
// page where it fits, as the report pages' style has it.
QString ReportBlock(const QString& title, int number, const QString& table) {
  return QStringLiteral(
             "<div class=\"clsTableBlock\"><p class=clsTableHead>%1</p>\n<p class = \"clsTableSubHead\">\n"
             "База данных: <br>Отчетный год: 2025<br>Выборка: Период наблюдения: 2016 - 2025"
             "<br><div class=clsTableNumber>Таблица %2</div>\n</p>\n")
             .arg(title)
             .arg(number) +
         table + "</div>\n";
}
// A table of print_test_pages.h without the caption and style before it.
QString TableOnly(const QString& html) { return html.mid(html.indexOf(QStringLiteral("<table"))); }
const char* const kBlockStyle =
    "<style>.clsReportTable tbody td[rowspan] { vertical-align: top; }"
    ".clsTableHead { font-size: 12pt; font-weight: bold; text-align: center; }"
    ".clsTableSubHead { font-style: italic; text-align: center; } .clsTableNumber { font-size: 9pt; text-align: right; }"
    "@media print { .clsTableBlock { break-inside: avoid; page-break-inside: avoid; } }</style>";

}  // namespace

// Pages of report tables, each in its block under its caption: no printed
// page is blank, and none ends with a table's caption without rows of the
// table under it; also printed across after a print on the same paper
// upright (the second print measures the tables for its own paper).
void tst_HtmlViewPrint::everyPrintedPageReadsOnItsOwn_data() {
  QTest::addColumn<QString>("body");
  QTest::addColumn<bool>("landscape");
  QTest::addColumn<bool>("afterPortrait");
  const QString title = QStringLiteral("Распространенность осложнений среди взрослых с учетом возраста и пола");
  // A table kept whole, then tables in bands that begin pages of their own.
  QTest::newRow("a table kept whole, then tables in bands")
      << ReportBlock(title, 1, TableOnly(DesignedTable(30, 4))) + ReportBlock(title, 2, TableOnly(SpanningTable(60))) +
             ReportBlock(title, 3, TableOnly(SpanningTable(60)))
      << false << false;
  // Tables running over pages under long captions, after tables whose
  // ends leave each a different room.
  QString tables;
  for (int k = 0; k < 6; ++k)
    tables += ReportBlock(title + QStringLiteral(" (часть %1)").arg(k + 1), 3 * k + 1,
                          TableOnly(DesignedTable(5 + 7 * k, 4))) +
              ReportBlock(title + " " + title, 3 * k + 2, TableOnly(SpanningTable(3))) +
              ReportBlock(title, 3 * k + 3, TableOnly(SpanningTable(40)));
  QTest::newRow("long captions over tables running over pages, landscape") << tables << true << false;
  QTest::newRow("long captions over tables running over pages, portrait") << tables << false << false;
  // Tables zoomed to the upright paper's width, whole across it.
  QString zoomed;
  for (int k = 0; k < 3; ++k)
    zoomed += ReportBlock(title, 2 * k + 1, TableOnly(DesignedTable(4 + 9 * k, 4))) +
              ReportBlock(title + " " + title, 2 * k + 2, TableOnly(SpanningTable(11)));
  QTest::newRow("landscape after a print upright") << zoomed << true << true;
}

void tst_HtmlViewPrint::everyPrintedPageReadsOnItsOwn() {
  QFETCH(QString, body);
  QFETCH(bool, landscape);
  QFETCH(bool, afterPortrait);
  show(Page(QString::fromLatin1(kBlockStyle) + body));
  const QString pdf = dir_->filePath("out/pages.pdf");
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(pdf);
  if (afterPortrait) QCOMPARE(view_->print(&printer).outcome, PrintResult::Printed);
  printer.setPageOrientation(landscape ? QPageLayout::Landscape : QPageLayout::Portrait);
  QCOMPARE(view_->print(&printer).outcome, PrintResult::Printed);
  const QList<QList<PdfWord>> pages = PdfWordBoxes(pdf);
  QVERIFY(pages.size() > 3);
  const QRegularExpression cell(QStringLiteral("^\\d+\\.\\d+(\\.\\d+\\.\\d+)?$"));
  for (qsizetype p = 0; p < pages.size(); ++p) {
    QVERIFY2(!pages[p].isEmpty(), qPrintable(QStringLiteral("page %1 is blank").arg(p + 1)));
    double caption = -1;  // the lowest "Таблица" of the page
    for (const PdfWord& w : pages[p])
      if (w.text == QStringLiteral("Таблица")) caption = std::max(caption, w.top);
    if (caption < 0) continue;
    bool under = false;
    for (const PdfWord& w : pages[p]) under = under || (w.top > caption && cell.match(w.text).hasMatch());
    QVERIFY2(under, qPrintable(QStringLiteral("page %1 ends with a caption").arg(p + 1)));
  }
}

void tst_HtmlViewPrint::aPageDroppedWhileItsPrintIsLaidOutGoesWithItsRenderer_data() {
  QTest::addColumn<bool>("another");
  QTest::newRow("closed") << false;  // "Закрыть", leaving the mode
  QTest::newRow("another page shown") << true;  // a part link
}

// The user drops the page (as an event of the wait, after the layout's
// first answer) while the print still lays it out: the print fails without
// a file, the page goes at once with its renderer process, and a page
// shown next gets nothing of the dropped print (its layout's undo went to
// it before).
void tst_HtmlViewPrint::aPageDroppedWhileItsPrintIsLaidOutGoesWithItsRenderer() {
  QFETCH(bool, another);
  show(Page(DesignedTable(300, 36)));
  const QString next = dir_->filePath("next.htm");
  {
    QFile f(next);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(Page(QStringLiteral("<p>Следующая часть</p>")).toUtf8());
  }
  QTRY_VERIFY(view_->rendererPid() > 0);
  const qint64 renderer = view_->rendererPid();
  bool dropped = false;
  // The drop still posted when the test ends goes with it.
  QObject context;
  view_->onPrintLayoutStep = [&](double, bool) {
    if (dropped) return;
    dropped = true;
    QTimer::singleShot(0, &context, [&] {
      if (another) {
        view_->showFile(next);
      } else {
        view_->clear();
      }
    });
  };
  // The handler reads this test's locals: it goes with the test however
  // the test ends.
  const auto unhook = qScopeGuard([this] { view_->onPrintLayoutStep = nullptr; });
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(dir_->filePath("out/dropped.pdf"));
  const PrintResult result = view_->print(&printer);
  QVERIFY(dropped);
  QCOMPARE(result.outcome, PrintResult::Failed);
  QCOMPARE(result.reason, QStringLiteral("Страница закрыта во время печати."));
  QVERIFY(!view_->printing());
  QCOMPARE(QDir(dir_->filePath("out")).entryList(QDir::Files | QDir::Hidden).size(), 0);
  // The renderer process ends (an ended process, zombie or gone, has no
  // executable left).
  QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/%1/exe").arg(renderer)), 20000);
  if (another) {
    QVERIFY(view_->waitLoaded());
    QVERIFY(view_->plainText().contains(QStringLiteral("Следующая часть")));
    QCOMPARE(view_->runScript(QStringLiteral("typeof vantrelPrintUndo")).toString(), QStringLiteral("undefined"));
    // It prints.
    QCOMPARE(view_->print(&printer).outcome, PrintResult::Printed);
    QVERIFY(PdfText(printer.outputFileName()).contains(QStringLiteral("Следующая часть")));
  }
}

// The renderer of the page shown ends before the print (a page too large for
// its memory, a crash): the print fails at once, nothing is written, and a
// page shown next prints.
void tst_HtmlViewPrint::aPageWhoseRendererEndedIsNotPrinted() {
  show(Page(DesignedTable(20, 6)));
  QTRY_VERIFY(view_->rendererPid() > 0);
  const qint64 renderer = view_->rendererPid();
  QCOMPARE(::kill(static_cast<pid_t>(renderer), SIGKILL), 0);
  QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/%1/exe").arg(renderer)), 20000);
  QTRY_VERIFY_WITH_TIMEOUT(view_->rendererPid() != renderer, 20000);
  // A print that would wait for the renderer forever is stopped after a
  // while, so that the test fails rather than hangs.
  QTimer::singleShot(30000, progress_.get(), [this] { progress_->requestAbort(); });
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(dir_->filePath("out/ended.pdf"));
  const PrintResult result = view_->print(&printer);
  QCOMPARE(result.outcome, PrintResult::Failed);
  QCOMPARE(result.reason, QStringLiteral("Документ не был напечатан."));
  QVERIFY(!view_->printing());
  QCOMPARE(QDir(dir_->filePath("out")).entryList(QDir::Files | QDir::Hidden).size(), 0);
  show(Page(QStringLiteral("<p>Следующая страница</p>")));
  QCOMPARE(view_->print(&printer).outcome, PrintResult::Printed);
  QVERIFY(PdfText(printer.outputFileName()).contains(QStringLiteral("Следующая страница")));
}

// The disk is slow to take the PDF file (held in its flush): the wait
// reads Ctrl+Break meanwhile, the print is stopped at once, and once the
// flush returns the new file goes and the file it would have replaced is as
// it was. The next print replaces it.
void tst_HtmlViewPrint::aStopWhileThePdfIsFlushedLeavesTheFileAsItWas() {
  show(Page(DesignedTable(20, 6)));
  const QString pdf = dir_->filePath("out/flushed.pdf");
  {
    QFile f(pdf);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("the print before");
  }
  // The hook runs on the commit's thread: it shares the semaphores rather
  // than read this test's locals, and is taken away however the test ends,
  // a flush still held in it let go.
  const auto flushing = std::make_shared<QSemaphore>();
  const auto flushReturns = std::make_shared<QSemaphore>();
  files::BackgroundCommit::SetBeforeFlush([flushing, flushReturns] {
    flushing->release();
    flushReturns->tryAcquire(1, 30000);
  });
  const auto unhook = qScopeGuard([flushReturns] {
    files::BackgroundCommit::SetBeforeFlush({});
    flushReturns->release();
  });
  WebEngineHtmlView::PrintStage stageAtTheKey = WebEngineHtmlView::PrintStage::None;
  QTimer keyWhenFlushing;
  connect(&keyWhenFlushing, &QTimer::timeout, &keyWhenFlushing, [&] {
    if (!flushing->tryAcquire()) return;
    keyWhenFlushing.stop();
    stageAtTheKey = view_->printStage();
    QCoreApplication::postEvent(window_.get(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
  });
  keyWhenFlushing.start(5);
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(pdf);
  const PrintResult stopped = view_->print(&printer);
  flushReturns->release();
  QCOMPARE(stopped.outcome, PrintResult::Stopped);
  QCOMPARE(stageAtTheKey, WebEngineHtmlView::PrintStage::File);
  const auto files = [&] { return QDir(dir_->filePath("out")).entryList(QDir::Files | QDir::Hidden); };
  QTRY_COMPARE_WITH_TIMEOUT(files(), QStringList{QStringLiteral("flushed.pdf")}, 20000);
  {
    QFile f(pdf);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("the print before"));
  }
  files::BackgroundCommit::SetBeforeFlush({});
  QCOMPARE(view_->print(&printer).outcome, PrintResult::Printed);
  QVERIFY(PdfText(pdf).contains(QStringLiteral("20.6")));
  QCOMPARE(files(), QStringList{QStringLiteral("flushed.pdf")});
}

// A print to PDF over an existing file, stopped at steps spread over its
// layout and its wait for the engine: either stopped (the file byte for
// byte as it was, nothing beside it) or printed whole; and a print after a
// stop prints.
void tst_HtmlViewPrint::aPrintStoppedAtAnyStepLeavesTheFileOrPrintsIt_data() {
  QTest::addColumn<QString>("body");
  QTest::addColumn<QString>("last");  // the last number of the table
  QTest::addColumn<bool>("toPrinter");
  QTest::newRow("banded") << DesignedTable(60, 30) << "60.30" << false;
  // Runs of a page each, row headers given again after the breaks.
  QTest::newRow("row headers over pages") << SpanningTable(30) << "3.7.10.30" << false;
  // Given to a printer as images (a PDF printer standing in): the file is
  // the printer's job.
  QTest::newRow("to a printer") << DesignedTable(60, 30) << QString() << true;
}

// A stop at any step of the print: the file as it was, the page without
// anything of the print's layout; else the page printed whole.
void tst_HtmlViewPrint::aPrintStoppedAtAnyStepLeavesTheFileOrPrintsIt() {
  QFETCH(QString, body);
  QFETCH(QString, last);
  QFETCH(bool, toPrinter);
  view_->printFilesAsPrinter = toPrinter;
  // Printed whole: the table's last number, or every page of the first
  // print given to the printer.
  int wholePages = 0;
  const auto whole = [&](const QString& pdf) {
    return toPrinter ? PdfPages(pdf) == wholePages : PdfText(pdf).contains(last);
  };
  show(Page(body));
  // What the print's layout adds to the page, and leaves after it.
  const auto layoutLeft = [this] {
    return view_->runScript(QStringLiteral("document.querySelectorAll('.vantrel-band, .vantrel-measure, "
                                           "[data-vantrel-banded], [data-vantrel-break], [data-vantrel-paged], "
                                           "[data-vantrel-fit]').length"))
        .toInt();
  };
  const QString pdf = dir_->filePath("out/swept.pdf");
  const QByteArray before = "the print before";
  const auto reset = [&] {
    QFile f(pdf);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(before);
  };
  const auto files = [&] { return QDir(dir_->filePath("out")).entryList(QDir::Files | QDir::Hidden); };
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(pdf);
  // The stage of each step of a whole print.
  std::vector<WebEngineHtmlView::PrintStage> stageAt;
  progress_->stepObserver = [&] { stageAt.push_back(view_->printStage()); };
  // The observers read this test's locals: they go with the test however
  // it ends.
  const auto observed = qScopeGuard([this] { progress_->stepObserver = nullptr; });
  reset();
  QCOMPARE(view_->print(&printer).outcome, PrintResult::Printed);
  wholePages = PdfPages(pdf);
  QVERIFY(wholePages > 0);
  const int count = static_cast<int>(stageAt.size());
  QVERIFY(count > 10);
  // The stop is tried at the first, the middle and the last step of each
  // stage of the print, so that every boundary between two stages is met,
  // also a stage of a few steps only.
  std::set<int> stopAt;
  for (int from = 0; from < count;) {
    int to = from;
    while (to + 1 < count && stageAt[static_cast<std::size_t>(to + 1)] == stageAt[static_cast<std::size_t>(from)]) ++to;
    stopAt.insert({from + 1, (from + to) / 2 + 1, to + 1});
    from = to + 1;
  }
  int steps = 0;
  int stopped = 0;
  for (const int k : stopAt) {
    reset();
    steps = 0;
    progress_->stepObserver = [this, &steps, k] {
      if (++steps == k) progress_->requestAbort();
    };
    const PrintResult r = view_->print(&printer);
    progress_->stepObserver = nullptr;
    QTRY_COMPARE_WITH_TIMEOUT(files(), QStringList{QStringLiteral("swept.pdf")}, 20000);
    if (r.outcome == PrintResult::Stopped) {
      ++stopped;
      QFile f(pdf);
      QVERIFY(f.open(QIODevice::ReadOnly));
      QCOMPARE(f.readAll(), before);
      QTRY_COMPARE_WITH_TIMEOUT(layoutLeft(), 0, 20000);
      // The next print prints (once an engine stopped in its part has
      // answered: it cannot be stopped in the middle).
      PrintResult next = view_->print(&printer);
      QElapsedTimer waited;
      waited.start();
      while (next.outcome == PrintResult::Busy && waited.elapsed() < 90000) {
        QTest::qWait(100);
        next = view_->print(&printer);
      }
      QCOMPARE(next.outcome, PrintResult::Printed);
      QVERIFY(whole(pdf));
    } else {
      QCOMPARE(r.outcome, PrintResult::Printed);
      QVERIFY(whole(pdf));
    }
  }
  QVERIFY(stopped > 0);
}

QTEST_MAIN(tst_HtmlViewPrint)
#include "html_view_print_test.moc"
