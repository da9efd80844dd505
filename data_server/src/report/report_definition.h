// The definition of a report: its variables in their roles, the statistics,
// settings, texts and precisions, and the rules that make a definition
// consistent before a calculation (NormalizeSettings). Plain data with the
// algorithms that only touch the definition; the COM class (report.h) adds
// the interface edges.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "com/unknown.h"
#include "ks_interfaces/ks_variable.h"
#include "report_host.h"
#include "report_key.h"

namespace tessel::report {

// A row or column variable.
struct AxisVariable {
  ComPtr<IKSVariable> com;         // the client's variable, kept alive
  ReportVariable* host = nullptr;  // the same variable through the host
  LONG flags = 0;                  // REPORT_FLAG word
  LONG valuesFlag = 0;             // dictionary entries shown (0: all)
  _bstr_t emptyName;
  _bstr_t totalName;
};

// A statistic variable (and a variable as cells keep it).
struct StatVariable {
  ComPtr<IKSVariable> com;
  ReportVariable* host = nullptr;
};

class ReportDefinition {
 public:
  // Variables: the row variables, then the column variables.
  std::vector<AxisVariable> vars;
  int rowCount = 0;
  int colCount = 0;
  std::vector<StatVariable> statVars;

  LONG statMask = 0;          // statistics accumulated (with implied ones)
  std::vector<LONG> statIds;  // statistics shown, single bits, ascending
  LONG settings = SET_ABS;
  LONG flags = 0;          // the client's word
  LONG precision = 2;      // 0..15
  LONG userPrecision = 2;  // 0..15
  _bstr_t name;
  std::map<LONG, _bstr_t> statNames;
  // MOVE_STAT of every variable given to SetVariable (any role).
  std::vector<std::pair<ReportVariable*, LONG>> moveStats;
  LONG baseToCalculation = 0;  // matrix code for the table calculation

  int AxisCount() const { return rowCount + colCount; }
  // Index in `vars` of a row or column variable, or -1.
  int FindAxis(const ReportVariable* v) const;
  // Whether the variable is in the report in any role.
  bool Contains(const ReportVariable* v) const;
  LONG* MoveStatOf(const ReportVariable* v);

  // Adds a variable in the role nFlags gives (after the checks of the
  // caller): RF_ROWS after the rows, RF_COLUMNS at the end, RF_STAT to the
  // statistic variables; records its move statistic 0 in every case.
  void AddVariable(LONG nFlags, IKSVariable* com, ReportVariable* host);

  // Replaces the statistics (SetStatistics): each bit of n becomes a shown
  // statistic, and the statistics it needs join the mask.
  void SetStatistics(LONG n);
  // Removes statistics (ResetStatistics); removing the whole mask restores
  // the default (STAT_WITH_DATA with statistic variables, else STAT_COUNT).
  void ResetStatistics(LONG n);
  // Makes settings, flags and statistics consistent before a calculation.
  void NormalizeSettings();

  // The number shown for statistic `id` in texts: the name set with
  // SetStatName, else the built-in name (null for STAT_DATA_COUNT and
  // STAT_SQSUM).
  std::u16string_view StatName(LONG id, bool* isNull = nullptr) const;

  // Precision clamped to the range texts accept.
  static LONG ClampPrecision(LONG p) { return p < 0 ? 0 : (p > 15 ? 15 : p); }
};

// The built-in name of a statistic, or null (an empty view with *isNull).
std::u16string_view DefaultStatName(LONG id, bool* isNull);

}  // namespace tessel::report
