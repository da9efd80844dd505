// The table designer's design and its mapping onto a report of the data
// server, without widgets.
//
// A design places indicators on three axes: the rows and the columns (at
// most two each, whose values become the headers) and the cells (at most two
// numeric indicators, whose values are summarised). Each row and column
// position has its REPORT_FLAG word (the first and the second indicator of an
// axis; a third one never exists), the cells share one STATISTICS set, and
// four check boxes ask for percentages and for leaving out empty rows and
// columns. DefineDesignReport turns a design into the calls that define an
// IKSReport; DesignPageHeader writes the lines that stand above the table on
// the result page.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <vector>

#include "com/unknown.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_fwd.h"

namespace analysis {

enum DesignAxis : int { AXIS_ROWS = 1, AXIS_COLUMNS = 2, AXIS_CELLS = 3 };

// The check boxes of the designer.
enum DesignCheck : int {
  CHECK_PER_ROW = 0,          // "% по строкам"
  CHECK_PER_COL = 1,          // "% по столбцам"
  CHECK_MISS_EMPTY_ROWS = 2,  // "Не выводить пустые сочетания в строках"
  CHECK_MISS_EMPTY_COLS = 3,  // "Не выводить пустые сочетания в столбцах"
};
constexpr int kCheckCount = 4;

// At most this many indicators stand on one axis.
constexpr int kAxisCapacity = 2;
// The flags of a row and of a column indicator until the user changes them:
// the role, "Всего" and "Нет данных".
constexpr long kDefaultRowFlags = RF_ROWS | RF_OUT_TOTAL | RF_OUT_EMPTY;
constexpr long kDefaultColFlags = RF_COLUMNS | RF_OUT_TOTAL | RF_OUT_EMPTY;
// The decimals of computed numbers: the choices 0 to 5, 2 by default.
constexpr int kMaxDecimals = 5;
constexpr int kDefaultDecimals = 2;

// The heading of the per-100,000 statistic.
inline QString PopulationStatName() { return QStringLiteral("на 100 тыс."); }

struct CheckState {
  bool enabled = false;
  bool checked = false;
};

struct TableDesign {
  // The indicators of each axis in list order (index AXIS_ROWS - 1 ...).
  std::array<std::vector<ComPtr<IKSVariable>>, 3> axes;
  // The flags of the first and second row and column indicator.
  std::array<long, 2> rowFlags{kDefaultRowFlags, kDefaultRowFlags};
  std::array<long, 2> colFlags{kDefaultColFlags, kDefaultColFlags};
  // The statistics of the cells; 0 chooses the default at run time.
  long statistics = 0;
  std::array<CheckState, kCheckCount> checks{};
  int decimals = kDefaultDecimals;

  std::vector<ComPtr<IKSVariable>>& axis(int a) { return axes[a - 1]; }
  const std::vector<ComPtr<IKSVariable>>& axis(int a) const { return axes[a - 1]; }
};

// The statistics a run uses: the design's, or when it has none the count of
// cards (no cell indicator) or the mean (cell indicators).
long RunStatistics(const TableDesign& design);

// Whether a row or column indicator reads "Да"/"Нет" in the headers: only
// the computed yes/no indicators 62 to 66 of the yearly records (matrix 2).
bool IsYesNoIndicator(IKSVariable* variable);

// Defines `report` (just made, empty) from the design with `statistics`:
// the statistics; the row indicators in order, the first with rowFlags[0],
// any later one with rowFlags[1], each with RF_BOOL added when it is a yes/no
// indicator; the column indicators likewise; every cell indicator with
// RF_STAT, each followed by the statistics again; the statistic variables in
// blocks of rows when rows, columns and cells all hold indicators; the four
// checks as settings (set when checked, reset when not); the decimals as the
// precision. Returns S_OK, or the first result of SetVariable other than
// S_OK (a success code with a meaning included).
HRESULT DefineDesignReport(IKSReport* report, const TableDesign& design, long statistics);

// What the page says above the table.
struct DesignPageInfo {
  QString datasetName;
  QString populationName;  // shown only with usesPopulation
  bool usesPopulation = false;
  int periodStart = 0;
  int periodEnd = 0;
  // The contexts of the current selection of the cards, in order, each with
  // its join to the ones before (true: AND, false: OR; the first one's join
  // is not shown).
  struct Context {
    QString name;
    bool andJoin = true;
  };
  std::vector<Context> selection;
};

// "<p class = \"clsTableSubHead\">\n" with "База данных: ", the
// demographic data, "Период наблюдения: " (one year, or "first - last") and
// "Выборка: " with the contexts, each line after the first after "<br>",
// then "\n</p>\n". Every text from the register is escaped for HTML.
QString DesignPageHeader(const DesignPageInfo& info);

// The contexts of the current combination of matrix 1, for the page header.
std::vector<DesignPageInfo::Context> CurrentSelection(IKSDataset* dataset);

// The choices of the statistics dialog: mode 1 (no cell indicator) or 2.
struct StatisticChoice {
  QString text;
  long statistic;
};
std::vector<StatisticChoice> StatisticChoices(int mode);
// The choices ticked when the dialog opens with `statistics`: those whose bit
// is set, or the first one when `statistics` is 0.
std::vector<bool> InitialStatisticTicks(int mode, long statistics);
// The statistics chosen with `ticks`: the bits of the ticked choices, with
// the mean added whenever "Среднее ± ошибка" is ticked.
long StatisticsFromTicks(int mode, const std::vector<bool>& ticks);

// The report settings dialog's boxes of one axis indicator, in the order
// "Учитывать 'Нет данных'", "Выводить 'Всего'", "Не выводить не используемые
// значения".
constexpr std::array<long, 3> kSettingsBoxFlags{RF_OUT_EMPTY, RF_OUT_TOTAL, RF_NOT_ALL_VALUES};
std::array<bool, 3> SettingsBoxes(long flags);
// The flags made from the boxes: the role (RF_ROWS or RF_COLUMNS) plus the
// flags of the ticked boxes.
long FlagsFromBoxes(long role, const std::array<bool, 3>& boxes);

}  // namespace analysis
