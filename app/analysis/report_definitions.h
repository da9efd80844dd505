// The 93 standard reports as data: the 14 sections of the reports list, the
// titles, the names the reports carry on the page, and each report's
// definition (its variables with their roles, statistics, settings, names,
// the contexts that narrow the records while it is calculated, and the type
// of user statistics it needs). std_report.h turns a definition into a
// configured and calculated report.
//
// Notation of a definition (kept close to the register's catalogue of
// statistical forms, so that a row can be read against it):
//   variables   groups separated by ";": "m.v FLAGS", "m.a to m.b FLAGS" or
//               "m.v, m.w, ... FLAGS"; the letters are the report flags
//               R rows, C columns, S statistic, T total, E empty-value entry,
//               N not all values, P percent.
//   statistics  groups separated by ";": "P" (the rates per 100,000 when the
//               population data passed their check), a list of STAT_ bits
//               (one SetStatistics) and SET_ members (one SetSettings each),
//               "need names" or "self-control names", "E14"/"E15" (the empty-value
//               name of the packing), "user precision N", "STAT_COUNT reset
//               after the calculation", or "-".
//   contexts    the contexts of matrix 2 added for the calculation, in order;
//               "T" the temporary selection of matrix 13 by the report year,
//               "without 12" the report year taken out (all years),
//               "matrix 1 context 3" the hidden context "Женщины" of matrix 1.
//
// Single-threaded: the tables are built on first use.
#pragma once

#include <QString>
#include <vector>

namespace analysis {

constexpr int kReportCount = 93;
constexpr int kSectionCount = 14;

struct ReportSection {
  int number;         // 1-14
  const char16_t* name;
  int first;          // the first report of the section
  int count;          // the number of its reports
};

// Section k (1-14); null outside.
const ReportSection* Section(int k);
// The section that holds report n (1-93); 0 outside.
int SectionOfReport(int n);

// The title of report n (1-93) as the reports list shows it; empty outside.
QString ReportTitle(int n);
// The name the report carries on the page: its title followed by a full
// stop, the title alone for some, a text of its own for others.
QString ReportName(int n);

// One variable of a report: matrix m, variable v, REPORT_FLAG bits.
struct ReportVariable {
  long matrix = 0;
  long code = 0;
  long flags = 0;
};

// Which empty-value name a packing variable gets.
enum class EmptyName { None, Insulin, Tablet };
// Which pair of statistic names the report gives.
enum class StatNames { None, Need, SelfControl };

struct ReportDefinition {
  int number = 0;
  std::vector<ReportVariable> variables;
  bool population = false;      // "P": rates per 100,000 when the data passed
  long statistics = 0;          // one SetStatistics when non-zero
  std::vector<long> settings;   // one SetSettings per member, in order
  StatNames names = StatNames::None;
  EmptyName emptyName = EmptyName::None;
  int userPrecision = -1;       // SetUserPrecision when 0 or more
  bool resetCount = false;      // STAT_COUNT reset after the calculation
  std::vector<long> contexts;   // matrix 2 contexts added, in order
  bool withoutReportYear = false;
  bool temporaryComplications = false;  // "T"
  bool womenOfMatrix1 = false;  // matrix 1 context 3
  int userStatType = 0;         // 0 none; 1 with "P" and data that passed
};

// The definition of report n (1-93); null outside.
const ReportDefinition* Definition(int n);

// Whether report n needs the population data (the rates per 100,000).
bool NeedsPopulation(int n);
// Whether report n needs the standard insulin packings.
bool NeedsInsulinPackings(int n);

}  // namespace analysis
