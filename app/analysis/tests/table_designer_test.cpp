// The table designer without widgets: the rules of placing and removing
// indicators and of the check boxes, the dialogs' logic, the definition of
// the report, and runs on a small register of the real data server.
#include <QtTest>

#include "analysis/design_report.h"
#include "design_fixture.h"
#include "analysis/table_designer.h"
#include "analysis/table_parts.h"
#include "com/bstr.h"
#include "com/dispatch.h"
#include "ks_client/dataset_events.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/schema.h"
#include "server_link/status_codes.h"
#include "toolkit/html_view.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

using namespace analysis;

namespace {

// A receiver of the report's user-statistic events that fills every user
// statistic asked for with a fixed value.
class FixedUserStatistic final : public ComObject<FixedUserStatistic, IDispatch> {
 public:
  explicit FixedUserStatistic(double value, int* calls) : value_(value), calls_(calls) {}
  HRESULT Invoke(com::DISPID id, const DISPPARAMS* params, VARIANT*) override {
    if (id != DISPID_UserStatistic || !params || params->cArgs < 1) return S_OK;
    ++*calls_;
    IDispatch* d = params->rgvarg[0].pdispVal;
    ComPtr<IKSReportsCell> cell = ComPtr<IDispatch>(d).As<IKSReportsCell>();
    if (cell) cell->SetStatistic(STAT_USER1, value_);
    return S_OK;
  }

 protected:
  void* QueryExtraInterface(REFIID riid) override {
    return riid == DIID__IKSReportEvents ? static_cast<IDispatch*>(this) : nullptr;
  }

 private:
  double value_;
  int* calls_;
};

// A progress target whose user asks to stop at the first step.
class StoppingTarget final : public ks_client::ProgressTarget {
 public:
  void ShowStatus(LONG) override {}
  void SetRange(LONG) override {}
  void Step() override {}
  bool AbortRequested() override { return true; }
};

// The lines of a table's body as the browser places them: each as wide as
// the table, a cell that spans lines standing in each of them.
QList<QStringList> BodyGrid(QStringView table) {
  const qsizetype from = table.indexOf(u"<tbody>");
  const qsizetype to = table.indexOf(u"</tbody>");
  if (from < 0 || to < from) return {};
  static const QRegularExpression cell(QStringLiteral(R"(<td(?: rowspan= ?(\d+))?[^>]*>(.*?)</td>)"),
                                       QRegularExpression::DotMatchesEverythingOption);
  QList<QStringList> grid;
  std::vector<std::pair<QString, int>> carried;  // per column: the text and the lines it still spans
  for (QStringView line : table.sliced(from + 7, to - from - 7).split(u"<tr>")) {
    if (line.trimmed().isEmpty()) continue;
    QStringList cells;
    size_t column = 0;
    auto carry = [&] {
      for (; column < carried.size() && carried[column].second > 0; ++column) {
        cells << carried[column].first;
        --carried[column].second;
      }
    };
    for (auto it = cell.globalMatch(line); it.hasNext();) {
      const QRegularExpressionMatch m = it.next();
      carry();
      if (carried.size() <= column) carried.resize(column + 1);
      carried[column] = {m.captured(2), m.captured(1).isEmpty() ? 0 : m.captured(1).toInt() - 1};
      cells << m.captured(2);
      ++column;
    }
    carry();
    grid << cells;
  }
  return grid;
}

}  // namespace

class TableDesignerTest : public QObject {
  Q_OBJECT

 private:
  SmallRegister reg_;
  toolkit::ScriptedPrompt prompt_;
  std::vector<QString> pages_;
  std::vector<int> statuses_;
  bool populationOk_ = true;

  TableDesignerHost host() {
    TableDesignerHost h;
    h.dataset = [this] { return reg_.dataset.Get(); };
    h.period = [] { return std::pair{2016, 2025}; };
    h.checkPopulation = [this](QString* question) {
      *question = QStringLiteral("Демографические данные неполны. Продолжить?");
      return populationOk_;
    };
    h.populationName = [] { return QStringLiteral("Вся база данных"); };
    h.showHtml = [this](const QString& body) {
      pages_.push_back(body);
      return true;
    };
    h.showStatus = [this](int code) { statuses_.push_back(code); };
    return h;
  }

 private slots:
  void initTestCase() {
    // Men with diagnoses in 2000 and 2010, women in 2004, 2006 and 2020, and
    // one card without sex (1990).
    QVERIFY(reg_.build({{1, 2000}, {1, 2010}, {2, 2004}, {2, 2006}, {2, 2020}, {0, 1990}}));
  }

  void init() {
    prompt_ = toolkit::ScriptedPrompt();
    pages_.clear();
    statuses_.clear();
    populationOk_ = true;
  }

  void yesNoIndicatorsAreTheYearlySignsOnly() {
    LONG code = 63;
    ComPtr<IKSVariable> own;
    QCOMPARE(reg_.matrix(1)->AddVariable(&code, VT_LONG, ks_client::Bstr(u"Свой показатель"), own.Put()), S_OK);
    const struct {
      LONG matrix, code;
      bool yesNo;
    } cases[] = {{2, 62, true}, {2, 63, true}, {2, 66, true}, {2, 61, false}, {2, 67, false}, {1, 63, false},
                 {1, 9, false}};
    for (const auto& c : cases) {
      QVERIFY(reg_.variable(c.matrix, c.code));
      QVERIFY2(IsYesNoIndicator(reg_.variable(c.matrix, c.code).Get()) == c.yesNo,
               qPrintable(QStringLiteral("%1.%2").arg(c.matrix).arg(c.code)));
    }
  }

  void definitionReadsBackFromTheReport() {
    TableDesign d;
    d.axis(AXIS_ROWS) = {reg_.variable(1, 9), reg_.variable(2, 63)};
    d.axis(AXIS_COLUMNS) = {reg_.variable(1, 20)};
    d.axis(AXIS_CELLS) = {reg_.variable(1, 17), reg_.variable(1, 11)};
    d.rowFlags = {RF_ROWS | RF_OUT_TOTAL, RF_ROWS | RF_NOT_ALL_VALUES};
    d.colFlags = {RF_COLUMNS | RF_OUT_EMPTY, kDefaultColFlags};
    ComPtr<IKSReport> report;
    QCOMPARE(reg_.matrix(1)->CreateReport(report.Put()), S_OK);
    QCOMPARE(DefineDesignReport(report.Get(), d, STAT_SUM | STAT_MIN), S_OK);
    LONG count = 0;
    report->GetVariablesCount(&count);
    QCOMPARE(count, 3L);
    const LONG expected[] = {RF_ROWS | RF_OUT_TOTAL, RF_ROWS | RF_NOT_ALL_VALUES | RF_BOOL, RF_COLUMNS | RF_OUT_EMPTY};
    for (LONG i = 1; i <= 3; ++i) {
      ComPtr<IKSVariable> v;
      LONG flags = 0;
      QCOMPARE(report->GetVariable(i, v.Put(), &flags), S_OK);
      QCOMPARE(flags, expected[i - 1]);
    }
    report->GetStatVariablesCount(&count);
    QCOMPARE(count, 2L);
    report->GetSetStatisticCount(&count);
    QCOMPARE(count, 2L);
  }

  void placementRules() {
    TableDesigner t(prompt_, host());
    t.reset();
    // The cells take numbers only: dictionaries, dates and texts are refused.
    for (LONG code : {9L, 10L, 12L}) {
      QVERIFY(!t.addToAxis(AXIS_CELLS, reg_.variable(1, code).Get()));
      QCOMPARE(prompt_.messages.back().text, NumericOnlyText());
    }
    QVERIFY(t.design().axis(AXIS_CELLS).empty());
    t.setStatistics(STAT_SUM);
    QVERIFY(t.addToAxis(AXIS_CELLS, reg_.variable(1, 17).Get()));
    QCOMPARE(t.design().statistics, 0L);  // the first cell indicator: back to the default
    t.setStatistics(STAT_MAX);
    QVERIFY(t.addToAxis(AXIS_CELLS, reg_.variable(1, 11).Get()));
    QCOMPARE(t.design().statistics, static_cast<long>(STAT_MAX));

    // Rows enable "... в строках" and "% по столбцам"; columns the others.
    QVERIFY(!t.design().checks[CHECK_PER_COL].enabled);
    QVERIFY(t.addToAxis(AXIS_ROWS, reg_.variable(1, 9).Get()));
    QVERIFY(t.design().checks[CHECK_PER_COL].enabled);
    QVERIFY(t.design().checks[CHECK_MISS_EMPTY_ROWS].enabled);
    QVERIFY(!t.design().checks[CHECK_PER_ROW].enabled);
    QVERIFY(t.addToAxis(AXIS_COLUMNS, reg_.variable(1, 20).Get()));
    QVERIFY(t.design().checks[CHECK_PER_ROW].enabled);
    QVERIFY(t.design().checks[CHECK_MISS_EMPTY_COLS].enabled);

    // A third indicator on any axis is refused and changes nothing.
    QVERIFY(t.addToAxis(AXIS_ROWS, reg_.variable(1, 24).Get()));
    QVERIFY(t.addToAxis(AXIS_COLUMNS, reg_.variable(1, 13).Get()));
    const TableDesign before = t.design();
    for (auto [axis, code] : {std::pair{AXIS_ROWS, 14L}, {AXIS_COLUMNS, 15L}, {AXIS_CELLS, 2L}}) {
      prompt_.messages.clear();
      QVERIFY(!t.addToAxis(axis, reg_.variable(1, code).Get()));
      QCOMPARE(prompt_.messageTexts(), QStringList{AxisFullText()});
      QCOMPARE(t.design().axis(axis).size(), before.axis(axis).size());
    }
  }

  void removalAndSettingsRules() {
    TableDesigner t(prompt_, host());
    t.reset();
    QVERIFY(t.addToAxis(AXIS_ROWS, reg_.variable(1, 9).Get()));
    t.setChecked(CHECK_PER_COL, true);
    t.setChecked(CHECK_MISS_EMPTY_ROWS, true);
    QVERIFY(t.design().checks[CHECK_PER_COL].checked);
    // The last row indicator goes: both row checks unchecked and disabled.
    t.removeFromAxis(AXIS_ROWS, 0);
    QVERIFY(t.design().axis(AXIS_ROWS).empty());
    QVERIFY(!t.design().checks[CHECK_PER_COL].enabled && !t.design().checks[CHECK_PER_COL].checked);
    QVERIFY(!t.design().checks[CHECK_MISS_EMPTY_ROWS].enabled && !t.design().checks[CHECK_MISS_EMPTY_ROWS].checked);
    // A disabled check cannot be ticked.
    t.setChecked(CHECK_PER_COL, true);
    QVERIFY(!t.design().checks[CHECK_PER_COL].checked);

    // One column indicator whose settings drop "Всего": "% по строкам" is
    // unchecked and disabled; the flags of absent indicators are not taken.
    QVERIFY(t.addToAxis(AXIS_COLUMNS, reg_.variable(1, 20).Get()));
    t.setChecked(CHECK_PER_ROW, true);
    QCOMPARE(t.settingsInput(), (std::array<long, 4>{0, 0, kDefaultColFlags, 0}));
    t.applySettings({RF_ROWS | RF_OUT_EMPTY, RF_ROWS, RF_COLUMNS | RF_OUT_EMPTY, RF_COLUMNS | RF_NOT_ALL_VALUES});
    QCOMPARE(t.design().colFlags[0], static_cast<long>(RF_COLUMNS | RF_OUT_EMPTY));
    QCOMPARE(t.design().colFlags[1], kDefaultColFlags);
    QCOMPARE(t.design().rowFlags[0], kDefaultRowFlags);
    QVERIFY(!t.design().checks[CHECK_PER_ROW].enabled && !t.design().checks[CHECK_PER_ROW].checked);
    // A later column indicator placed while the first lacks "Всего": the
    // percentage follows the second's flags.
    QVERIFY(t.addToAxis(AXIS_COLUMNS, reg_.variable(1, 13).Get()));
    QVERIFY(t.design().checks[CHECK_PER_ROW].enabled);
    // Removing one of two column indicators re-enables the percentage only
    // when the first flags show "Всего".
    t.applySettings({0, 0, RF_COLUMNS, RF_COLUMNS});
    QVERIFY(!t.design().checks[CHECK_PER_ROW].enabled);
    t.removeFromAxis(AXIS_COLUMNS, 1);
    QVERIFY(!t.design().checks[CHECK_PER_ROW].enabled);

    // Removing the only cell indicator brings the statistics back to 0.
    QVERIFY(t.addToAxis(AXIS_CELLS, reg_.variable(1, 17).Get()));
    t.setStatistics(STAT_SUM);
    t.removeFromAxis(AXIS_CELLS, 0);
    QCOMPARE(t.design().statistics, 0L);

    // "Очистить": everything back, the statistics included.
    t.setStatistics(STAT_COUNT | STAT_USER1);
    t.clear();
    for (int a : {AXIS_ROWS, AXIS_COLUMNS, AXIS_CELLS}) QVERIFY(t.design().axis(a).empty());
    QCOMPARE(t.design().colFlags[0], kDefaultColFlags);
    QCOMPARE(t.design().statistics, 0L);
    for (const CheckState& c : t.design().checks) QVERIFY(!c.enabled && !c.checked);
  }

  void dialogLogic() {
    QCOMPARE(InitialStatisticTicks(1, 0), (std::vector<bool>{true, false}));
    QCOMPARE(InitialStatisticTicks(2, STAT_SUM | STAT_MAX), (std::vector<bool>{false, false, true, false, false, true}));
    QCOMPARE(StatisticsFromTicks(2, {false, true, false, false, false, false}), static_cast<long>(STAT_ERROR | STAT_AVER));
    QCOMPARE(StatisticsFromTicks(1, {false, true}), static_cast<long>(STAT_USER1));
    QCOMPARE(StatisticChoices(2).size(), std::size_t{6});
    QCOMPARE(SettingsBoxes(kDefaultRowFlags), (std::array<bool, 3>{true, true, false}));
    QCOMPARE(FlagsFromBoxes(RF_COLUMNS, {false, true, true}), static_cast<long>(RF_COLUMNS | RF_OUT_TOTAL | RF_NOT_ALL_VALUES));
  }

  void pageHeaderLines() {
    DesignPageInfo info;
    info.datasetName = QStringLiteral("A & <B>");
    info.populationName = QStringLiteral("Район \"Север\"");
    info.usesPopulation = true;
    info.periodStart = 2016;
    info.periodEnd = 2025;
    info.selection = {{QStringLiteral("Период"), true}, {QStringLiteral("Возраст <= 17"), false}, {QStringLiteral("Ж"), true}};
    QCOMPARE(DesignPageHeader(info),
             QStringLiteral("<p class = \"clsTableSubHead\">\nБаза данных: A &amp; &lt;B&gt;"
                            "<br>Демографические данные: Район &quot;Север&quot;"
                            "<br>Период наблюдения: 2016 - 2025<br>Выборка: Период<br>(ИЛИ) Возраст &lt;= 17"
                            "<br>(И) Ж\n</p>\n"));
    info.usesPopulation = false;
    info.periodEnd = 2016;
    info.selection.clear();
    QCOMPARE(DesignPageHeader(info),
             QStringLiteral("<p class = \"clsTableSubHead\">\nБаза данных: A &amp; &lt;B&gt;<br>Период наблюдения: 2016\n</p>\n"));
  }

  void runShowsTheTable() {
    TableDesigner t(prompt_, host());
    t.reset();
    QVERIFY(t.addToAxis(AXIS_ROWS, reg_.variable(1, 9).Get()));
    QVERIFY(t.addToAxis(AXIS_CELLS, reg_.variable(1, 17).Get()));
    t.setDecimals(1);
    QVERIFY(t.execute());
    QCOMPARE(t.design().statistics, static_cast<long>(STAT_AVER));  // the default for cell indicators
    QCOMPARE(pages_.size(), std::size_t{1});
    const QString& page = pages_[0];
    QVERIFY(page.startsWith(
        QStringLiteral("<div class=\"clsTableBlock\"><p class = \"clsTableSubHead\">\nБаза данных: Регистр &lt;тест&gt;")));
    QVERIFY(page.contains(QStringLiteral("Период наблюдения: 2016 - 2025")));
    QVERIFY(page.contains(QStringLiteral("clsReportTable")));
    // Means of the diagnosis years: men 2005.0, women 2010.0, all 2005.0.
    for (const char* mean : {">2005.0<", ">2010.0<"}) QVERIFY2(page.contains(QLatin1String(mean)), mean);
    QCOMPARE(statuses_, (std::vector<int>{shell::STATUS_CALC_DONE}));
    QVERIFY(prompt_.messages.empty());
  }

  void populationStatistic() {
    int calls = 0;
    TableDesignerHost h = host();
    h.userStatisticSink = [&calls](int type) -> ComPtr<IUnknown> {
      return type == 1 ? ComPtr<IUnknown>(MakeObject<FixedUserStatistic>(12.5, &calls)->GetUnknown()) : nullptr;
    };
    TableDesigner t(prompt_, h);
    t.reset();
    QVERIFY(t.addToAxis(AXIS_ROWS, reg_.variable(1, 9).Get()));
    // Valid data: the rate alone is joined by the count and filled by the
    // receiver of the events.
    t.setStatistics(STAT_USER1);
    QVERIFY(t.execute());
    QCOMPARE(t.design().statistics, static_cast<long>(STAT_COUNT | STAT_USER1));
    QVERIFY(calls > 0);
    QVERIFY(pages_.back().contains(QStringLiteral("на 100 тыс.")));
    QVERIFY(pages_.back().contains(QStringLiteral(">12.50<")));
    QVERIFY(pages_.back().contains(QStringLiteral("Демографические данные: Вся база данных")));
    QVERIFY(prompt_.questions.isEmpty());

    // Incomplete data, answer No: no page, the statistics stay.
    populationOk_ = false;
    t.setStatistics(STAT_USER1);
    prompt_.answers = {toolkit::Answer::No};
    QVERIFY(!t.execute());
    QCOMPARE(pages_.size(), std::size_t{1});
    QCOMPARE(prompt_.questions.size(), 1);
    QCOMPARE(t.design().statistics, static_cast<long>(STAT_USER1));
    // Answer Yes: the rate is dropped for good (here the set becomes empty,
    // so the report shows its default, the count), and later runs ask no
    // more.
    prompt_.answers = {toolkit::Answer::Yes};
    QVERIFY(t.execute());
    QCOMPARE(prompt_.questions.size(), 2);
    QCOMPARE(t.design().statistics, 0L);
    QVERIFY(pages_.back().contains(QStringLiteral("Количество")));
    QVERIFY(!pages_.back().contains(QStringLiteral("на 100 тыс.")));
    QVERIFY(!pages_.back().contains(QStringLiteral("Демографические данные")));
    QVERIFY(t.execute());
    QCOMPARE(prompt_.questions.size(), 2);
    QCOMPARE(t.design().statistics, static_cast<long>(STAT_COUNT));
  }

  void failuresShowTheServerText() {
    // A variable the report refuses (the link to the yearly records is a
    // vector variable: S_FALSE) ends the run with the message.
    {
      TableDesigner t(prompt_, host());
      t.reset();
      QVERIFY(t.addToAxis(AXIS_ROWS, reg_.variable(1, 25).Get()));
      QVERIFY(!t.execute());
      QVERIFY(pages_.empty());
      QCOMPARE(prompt_.messages.size(), std::size_t{1});
      QVERIFY(prompt_.messages[0].text.startsWith(QStringLiteral("Ошибка выполнения. ")));
      QCOMPARE(statuses_, (std::vector<int>{shell::STATUS_CLEAR}));
    }
    // A stop by the user shows the status text alone.
    init();
    StoppingTarget stopping;
    TableDesignerHost h = host();
    h.progressTarget = &stopping;
    TableDesigner t(prompt_, h);
    t.reset();
    QVERIFY(t.addToAxis(AXIS_ROWS, reg_.variable(1, 9).Get()));
    QVERIFY(!t.execute());
    QVERIFY(pages_.empty());
    QVERIFY(prompt_.messages.empty());
    QCOMPARE(statuses_, (std::vector<int>{shell::STATUS_ABORTED}));
  }

  // After the calculation the table written as HTML and its page body are
  // three steps of the bar, and the page is handed over inside the same
  // command; a key read there stops nothing (the table is complete).
  // A table cut into parts: every unit a table of its own with the table's
  // heading, and together, read as the browser places their cells, the
  // lines of the table, the row headers that span a cut standing on both
  // sides of it. Cut after every line, and into units of a few lines.
  void aLargeTableIsCutIntoTablesThatReadAlone() {
    struct Design {
      const char* name;
      bool perRow;          // "% по строкам": lines of "абс." and "%"
      bool cellsAndColumns;  // blocks of rows per cell indicator, statistics named in rows
    };
    for (const Design& d : {Design{"rows", false, false}, Design{"per row", true, false},
                            Design{"cells", false, true}, Design{"cells per row", true, true}}) {
      pages_.clear();
      TableDesigner t(prompt_, host());
      t.reset();
      QVERIFY(t.addToAxis(AXIS_ROWS, reg_.variable(1, 9).Get()));
      if (d.cellsAndColumns) {
        QVERIFY(t.addToAxis(AXIS_COLUMNS, reg_.variable(1, 20).Get()));
        QVERIFY(t.addToAxis(AXIS_CELLS, reg_.variable(6, 3).Get()));
        t.setStatistics(STAT_COUNT | STAT_AVER);
      }
      QVERIFY(t.addToAxis(AXIS_ROWS, reg_.variable(1, 17).Get()));
      t.setChecked(CHECK_PER_ROW, d.perRow);
      QVERIFY2(t.execute(), qPrintable(QString(d.name) + ": " + (prompt_.messages.empty() ? QString() : prompt_.messages.back().text)));
      QCOMPARE(pages_.size(), std::size_t{1});
      const QByteArray page = ("<html><body>" + pages_[0] + "</body></html>").toUtf8();
      const qsizetype table = page.indexOf("<table");
      const qsizetype tableEnd = page.indexOf("</table>") + 8;
      const QByteArray heading = page.mid(table, page.indexOf("<tbody>") + 7 - table);
      const QList<QStringList> whole = BodyGrid(QString::fromUtf8(page));
      QVERIFY2(whole.size() > 8, d.name);
      // The cuts fall inside every kind of span: a cell indicator's block,
      // a sex, the "абс." and "%" of a line.
      if (d.cellsAndColumns) QVERIFY2(page.contains("class = \"clsVarName\""), d.name);
      QVERIFY2(MarkTableUnits(page, page.size()).isEmpty(), d.name);  // it fits in one
      for (qsizetype unitBytes : {1, 300, 1500}) {
        const QByteArray marked = MarkTableUnits(page, unitBytes);
        const QByteArray what = QByteArray(d.name) + ", units of " + QByteArray::number(unitBytes);
        QVERIFY2(!marked.isEmpty(), what);
        QVERIFY2(marked.startsWith(page.left(table) + "<!--unit"), what);
        const qsizetype end = marked.indexOf(toolkit::PageParts::kUnitsEnd);
        QVERIFY2(end > 0 && marked.mid(end + qstrlen(toolkit::PageParts::kUnitsEnd)) ==
                                page.mid(tableEnd + (page.at(tableEnd) == '\n' ? 1 : 0)),
                 what);
        QList<QStringList> joined;
        int units = 0;
        // The row headers a unit begins inside of are given again marked
        // as continued; without the mark the units join into the table.
        const QString continued = QString::fromUtf8(kContinuedMark.toByteArray());
        int marks = 0;
        for (QByteArray unit : marked.left(end).mid(table).split('\0')) {
          static const QRegularExpression mark(QStringLiteral("<!--unit(?: (\\d+))?-->"));
          const QString text = QString::fromUtf8(unit);
          for (auto it = mark.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const qsizetype next = text.indexOf(QStringLiteral("<!--unit"), m.capturedEnd());
            const QString one = text.mid(m.capturedEnd(), next < 0 ? -1 : next - m.capturedEnd());
            QVERIFY2(one.startsWith(QString::fromUtf8(heading)), what);
            QVERIFY2(one.endsWith(QStringLiteral("</tbody>\n</table>\n")), what);
            QList<QStringList> lines = BodyGrid(one);
            QCOMPARE(lines.size(), m.captured(1).isEmpty() ? 1 : m.captured(1).toInt());
            if (!joined.isEmpty() && !lines.isEmpty()) {
              // The outer header of the line before the unit goes on into
              // it: its first line names it, marked.
              const QString before = joined.back().value(0), first = lines.front().value(0);
              if (first == before + continued) ++marks;
              QVERIFY2(first != before, qPrintable(what + ": not marked: " + first));
            }
            for (QStringList& line : lines)
              for (QString& cell : line) cell.remove(continued);
            joined += lines;
            ++units;
          }
        }
        QVERIFY2(units > 1 && (unitBytes > 1 || units == whole.size()), what);
        QVERIFY2(marks > 0, what);
        QCOMPARE(joined, whole);
      }
    }
    // A page without a table of the report engine is not cut.
    QVERIFY(MarkTableUnits("<html><body><table><tbody><tr><td>1</td></tr><tr><td>2</td></tr></tbody></table>", 1)
                .isEmpty());
  }

  // A table whose line is wider than a view can lay out is refused before
  // it is written, the message naming its width; one within it is shown.
  void aTableTooWideForTheViewIsRefusedWithItsWidth() {
    TableDesigner t(prompt_, host());
    t.reset();
    QVERIFY(t.addToAxis(AXIS_ROWS, reg_.variable(1, 9).Get()));
    QVERIFY(t.addToAxis(AXIS_COLUMNS, reg_.variable(1, 17).Get()));
    t.setStatistics(STAT_COUNT | STAT_SHARE);
    // Six years and their total, two statistics each.
    t.maxLineCells = 13;
    QVERIFY(!t.execute());
    QVERIFY(pages_.empty());
    QCOMPARE(prompt_.messages.size(), std::size_t{1});
    QCOMPARE(prompt_.messages[0].text,
             QStringLiteral("Таблица слишком широка для просмотра: ячеек в строке 14, можно не более 13. "
                            "Уберите показатель из столбцов или перенесите его в строки."));
    QCOMPARE(statuses_, (std::vector<int>{shell::STATUS_CLEAR}));
    // Large numbers in groups of digits, never broken apart.
    QVERIFY(TableDesigner::TooWideMessage(1234567, 100000)
                .contains(QStringLiteral("ячеек в строке 1\u00a0234\u00a0567, можно не более 100\u00a0000.")));
    t.maxLineCells = 14;
    statuses_.clear();
    QVERIFY(t.execute());
    QCOMPARE(pages_.size(), std::size_t{1});
    QCOMPARE(statuses_, (std::vector<int>{shell::STATUS_CALC_DONE}));
  }

  void theTableAndItsPageAreStepsOfOneCommand() {
    struct Recording final : ks_client::ProgressTarget {
      toolkit::ProgressController* progress = nullptr;
      std::vector<LONG> ranges;
      int steps = 0;  // of the last range
      void ShowStatus(LONG) override {}
      void SetRange(LONG count) override {
        ranges.push_back(count);
        steps = 0;
      }
      void Step() override {
        if (++steps == 1 && ranges.back() == 3) progress->requestAbort();
      }
      bool AbortRequested() override { return false; }
    } target;
    toolkit::ProgressController progress;
    target.progress = &progress;
    TableDesignerHost h = host();
    h.progressTarget = &target;
    h.progress = &progress;
    bool busyWhenShown = false;
    h.showHtml = [&](const QString& body) {
      busyWhenShown = progress.busy();
      pages_.push_back(body);
      return true;
    };
    TableDesigner t(prompt_, h);
    t.reset();
    QVERIFY(t.addToAxis(AXIS_ROWS, reg_.variable(1, 9).Get()));
    QVERIFY(t.execute());
    QVERIFY(target.ranges.size() > 1);  // the calculation's own first
    QCOMPARE(target.ranges.back(), LONG(3));
    QCOMPARE(target.steps, 3);
    QVERIFY(busyWhenShown);
    QVERIFY(!progress.busy());
    QCOMPARE(pages_.size(), std::size_t{1});
    QCOMPARE(statuses_, (std::vector<int>{shell::STATUS_CALC_DONE}));
  }
};

QTEST_MAIN(TableDesignerTest)
#include "table_designer_test.moc"
