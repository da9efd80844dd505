// The pass of the table calculation (IKSReport::DataCalculate), the second
// way to fill a report next to CollectData (report_calculation.h). It fills
// the same result model; CalcTerminate then finishes it as
// CalculateAndFinish does.
//
// Paths. A variable is reached from the base matrix down through the
// vector variables that own the matrices on its way, or, when its matrix
// does not lie below the base matrix, first up through back-link variables
// (from the base matrix to its parent, and on) to the first matrix above
// the base that is the variable's matrix or one above it, and from there
// down. No such matrix: KS_S_NO_BACKLINK. Two path tables result: one for
// the row and column variables (each variable preceded by the link
// variables on its path not listed before), one for the statistic variables
// (the link variables the first table does not hold, then the variable).
//
// Record lists. Each matrix on a path has a list of the records the walk
// stands on; the base matrix's list is the base record. A variable's values
// are gathered over every record of its matrix's list, in list order;
// MOVE_UNIQUE skips a value gathered before; with more than one value a
// reduction (MOVE_FIRST, MOVE_LAST, MOVE_MIN, MOVE_MAX, MOVE_AVER, MOVE_SUM,
// tested in that order) leaves one value. No value at all is the empty
// element (kept only with RF_OUT_EMPTY).
//
// Counting units. A link variable on the row side makes each linked record
// in its matrix's current combination a unit of its own (a record without
// links one unit with an empty list), except below the
// SetBaseToCalculation matrix: there all linked records of one record of
// that matrix are pooled into one list, one unit. Links on the statistic
// side always pool. Each complete combination of a unit is accumulated
// (STAT_COUNT once per call, no per-record de-duplication) into its cell
// and into the totals; a position's totals are reached only with the first
// of several values of its variable (the output marks), so one unit counts
// once in each total.
//
// Progress and abort as in CollectData.
#pragma once

#include "report_definition.h"
#include "report_results.h"

namespace tessel::report {

// Runs the table pass, adding to `results` (made ready for the definition's
// keys when empty or of another key length). Normalises the definition
// first. Returns S_OK or KS_S_NO_BACKLINK (a variable that no path
// reaches), or throws _com_error with a failure code (KS_E_NULL_POINTER
// without context manager, KS_E_NO_PARENT, KS_E_BROKEN_LINK,
// KS_E_ABORTED, a cell read failure). The path tables and record lists live
// only during the call. The caller clears the results on anything but S_OK.
HRESULT TableCollect(ReportDefinition& def, ReportMatrix* base, Results& results);

// Reduces gathered values by a MOVE_STAT word for a variable of VARIABLE_TYPE
// `type` (values as doubles: numbers, codes, OLE dates, or indexes of
// texts). Acts only with more than one value and a word above
// MOVE_ALL | MOVE_UNIQUE; the first reduction bit set decides:
//   MOVE_FIRST, MOVE_LAST   the first, the last value;
//   MOVE_MIN, MOVE_MAX      the smallest, the largest (the first of equal
//                           ones; dates by linear value); dictionary codes
//                           and texts stay as they are;
//   MOVE_AVER, MOVE_SUM     the mean, the sum of longs (summed as 64-bit
//                           integers) and doubles; dictionary codes, texts
//                           and dates stay as they are.
// Exposed for tests.
void ReduceValues(std::vector<double>& values, LONG move, LONG type);

}  // namespace tessel::report
