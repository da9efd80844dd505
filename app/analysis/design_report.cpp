/*
 * Turns a table design into calls on a report object and prepares the texts and tick boxes that go
 * with it. DefineDesignReport passes on the rows, then the columns, then the cells, and stops at
 * the first variable the report refuses; RunStatistics settles the statistic for a design that
 * leaves it at zero. The remaining functions build the HTML page header and convert between bit
 * masks and lists of ticks. They keep no state between calls.
 */
#include "analysis/design_report.h"

#include "com/bstr.h"
#include "document/register_commands.h"
#include "document/register_document.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_report.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"

namespace analysis {

namespace {

constexpr com::LONG kPatients = RegisterCodes::MATRIX_PATIENTS;
constexpr com::LONG kDynamics = RegisterCodes::MATRIX_DYNAMICS;

// Names come from the register's data and go into HTML, so an ampersand or angle bracket in one
// must show as typed and not act as markup.
QString Escaped(const QString& text) {
  QString out = text.toHtmlEscaped();  // & < > "
  return out;
}

// The first variable of an axis takes flags[0] and all later ones flags[1]: three variables get
// flags[0], flags[1], flags[1]. An empty axis succeeds. Any result other than S_OK ends the loop,
// and the variables set before it stay in the report.
HRESULT SetAxis(IKSReport* report, const std::vector<ComPtr<IKSVariable>>& variables,
                const std::array<long, 2>& flags) {
  for (std::size_t i = 0; i < variables.size(); ++i) {
    long f = flags[i == 0 ? 0 : 1];
    if (IsYesNoIndicator(variables[i].Get())) f |= RF_BOOL;
    const HRESULT hr = report->SetVariable(f, variables[i].Get());
    if (hr != S_OK) return hr;
  }
  return S_OK;
}

}  // namespace

// Zero means that no statistic was chosen: a table without cell variables then counts, and one
// with them averages.
long RunStatistics(const TableDesign& design) {
  if (design.statistics != 0) return design.statistics;
  return design.axis(AXIS_CELLS).empty() ? STAT_COUNT : STAT_AVER;
}

bool IsYesNoIndicator(IKSVariable* variable) {
  if (!variable) return false;
  com::LONG code = 0;
  // The code range includes both ends and is tested first, which spares the parent lookup for
  // other variables. A failed call counts as not yes/no.
  if (variable->GetCode(&code) != S_OK || code < RegisterCodes::DYN_CREATININE_HIGH ||
      code > RegisterCodes::DYN_DIAGNOSIS_IN_YEAR)
    return false;
  // A user's indicator of the cards may carry one of these codes too; only
  // the yearly records' computed signs are yes/no.
  ComPtr<IKSMatrix> matrix;
  com::LONG matrixCode = 0;
  return variable->GetParent(matrix.Put()) == S_OK && matrix && matrix->GetCode(&matrixCode) == S_OK &&
         matrixCode == kDynamics;
}

// The report must not be null. After a failure it is left partly defined, so the caller has to
// check the result before using it.
HRESULT DefineDesignReport(IKSReport* report, const TableDesign& design, long statistics) {
  report->SetStatistics(statistics);
  HRESULT hr = SetAxis(report, design.axis(AXIS_ROWS), design.rowFlags);
  if (hr != S_OK) return hr;
  hr = SetAxis(report, design.axis(AXIS_COLUMNS), design.colFlags);
  if (hr != S_OK) return hr;
  for (const ComPtr<IKSVariable>& cell : design.axis(AXIS_CELLS)) {
    hr = report->SetVariable(RF_STAT, cell.Get());
    if (hr != S_OK) return hr;
    // The statistic is given again after each cell variable; for a table without cells the call at
    // the top is the only one.
    report->SetStatistics(statistics);
  }
  if (!design.axis(AXIS_ROWS).empty() && !design.axis(AXIS_COLUMNS).empty() && !design.axis(AXIS_CELLS).empty())
    report->SetSettings(SET_STATVAR_NAME_ROW);
  const std::pair<int, long> settings[] = {{CHECK_PER_ROW, SET_PER_ROW},
                                           {CHECK_PER_COL, SET_PER_COL},
                                           {CHECK_MISS_EMPTY_ROWS, SET_MISS_EMPTY_ROWS},
                                           {CHECK_MISS_EMPTY_COLS, SET_MISS_EMPTY_COLS}};
  // Unticked settings are reset explicitly, so that a report defined a second time does not keep a
  // setting from the earlier design.
  for (auto [check, setting] : settings) {
    if (design.checks[check].checked)
      report->SetSettings(setting);
    else
      report->ResetSettings(setting);
  }
  report->SetPrecision(design.decimals);
  return S_OK;
}

// Each optional part brings its own leading line break, so leaving one out makes no blank line.
QString DesignPageHeader(const DesignPageInfo& info) {
  QString body = QStringLiteral("<p class = \"clsTableSubHead\">\n");
  body += QStringLiteral("База данных: ") + Escaped(info.datasetName);
  if (info.usesPopulation && !info.populationName.isEmpty())
    body += QStringLiteral("<br>Демографические данные: ") + Escaped(info.populationName);
  body += QStringLiteral("<br>Период наблюдения: ") + QString::number(info.periodStart);
  // A single year is printed once: 2020 to 2020 gives "2020", while 2018 to 2020 gives "2018 -
  // 2020".
  if (info.periodEnd != info.periodStart) body += QStringLiteral(" - ") + QString::number(info.periodEnd);
  // The join belongs to the context it precedes, so the first one's is ignored. A, then B with
  // andJoin, then C without it read as A, (И) B, (ИЛИ) C.
  for (std::size_t i = 0; i < info.selection.size(); ++i) {
    const auto& c = info.selection[i];
    if (i == 0)
      body += QStringLiteral("<br>Выборка: ");
    else
      body += c.andJoin ? QStringLiteral("<br>(И) ") : QStringLiteral("<br>(ИЛИ) ");
    body += Escaped(c.name);
  }
  body += QStringLiteral("\n</p>\n");
  return body;
}

std::vector<DesignPageInfo::Context> CurrentSelection(IKSDataset* dataset) {
  std::vector<DesignPageInfo::Context> out;
  for (const shell::SelectionContext& c : shell::SelectionContexts(dataset)) out.push_back({c.name, c.andJoin});
  return out;
}

// Mode 1 has its own list and any other mode gets the second. The order matters: ticks are matched
// to choices by index, and the first choice is the default.
std::vector<StatisticChoice> StatisticChoices(int mode) {
  if (mode == 1)
    return {{QStringLiteral("Количество больных"), STAT_COUNT}, {QStringLiteral("На 100 тыс. населения"), STAT_USER1}};
  return {{QStringLiteral("Среднее"), STAT_AVER}, {QStringLiteral("Среднее ± ошибка"), STAT_ERROR},
          {QStringLiteral("Сумма"), STAT_SUM},    {QStringLiteral("Доля"), STAT_SHARE},
          {QStringLiteral("Минимум"), STAT_MIN},  {QStringLiteral("Максимум"), STAT_MAX}};
}

std::vector<bool> InitialStatisticTicks(int mode, long statistics) {
  const std::vector<StatisticChoice> choices = StatisticChoices(mode);
  std::vector<bool> ticks(choices.size(), false);
  for (std::size_t i = 0; i < choices.size(); ++i) ticks[i] = (statistics & choices[i].statistic) != 0;
  // Zero ticks the first choice, the same statistic RunStatistics falls back to. A nonzero mask
  // with no bit from this mode's list leaves all boxes empty.
  if (statistics == 0 && !ticks.empty()) ticks[0] = true;
  return ticks;
}

// Surplus ticks are ignored and missing ones count as unticked. No ticks give 0, which
// RunStatistics then resolves.
long StatisticsFromTicks(int mode, const std::vector<bool>& ticks) {
  const std::vector<StatisticChoice> choices = StatisticChoices(mode);
  long statistics = 0;
  for (std::size_t i = 0; i < choices.size() && i < ticks.size(); ++i)
    if (ticks[i]) statistics |= choices[i].statistic;
  // The error is shown beside the mean, so ticking it alone yields STAT_ERROR together with
  // STAT_AVER.
  if (statistics & STAT_ERROR) statistics |= STAT_AVER;
  return statistics;
}

std::array<bool, 3> SettingsBoxes(long flags) {
  std::array<bool, 3> boxes{};
  for (std::size_t i = 0; i < boxes.size(); ++i) boxes[i] = (flags & kSettingsBoxFlags[i]) != 0;
  return boxes;
}

// The reverse of SettingsBoxes, with boxes in the order of kSettingsBoxFlags. Bits are only added
// to role, so role must come without the box flags: an unticked box does not clear one.
long FlagsFromBoxes(long role, const std::array<bool, 3>& boxes) {
  long flags = role;
  for (std::size_t i = 0; i < boxes.size(); ++i)
    if (boxes[i]) flags |= kSettingsBoxFlags[i];
  return flags;
}

}  // namespace analysis
