// Statistics of report cells: accumulation of one value into a cell and the
// derived statistics (share, mean, dispersions, deviations, errors and
// confidence intervals) computed once a pass is over.
//
// Soundness rules of the derived statistics
//   - Dispersions come from the sums of the values shifted by the cell's
//     first value, which the pass keeps beside STAT_SUM and STAT_SQSUM, so a
//     large common offset costs no precision and a cell of equal values has
//     dispersion 0 exactly; cells whose running state does not
//     match their STAT_DATA_COUNT (results read from a stream, or statistics
//     a client set) fall back to (q*n - s*s) / n, clamped at 0.
//   - Selective dispersion, every standard deviation, the error and the
//     confidence intervals need n > 1 and are absent otherwise; the general
//     dispersion needs n >= 1.
//   - Nothing that is not a finite number is stored; a derived statistic
//     that cannot be computed is removed from the cell.
#pragma once

#include <vector>

#include "ks_interfaces/ks_enums.h"
#include "report_results.h"

namespace tessel::report {

// How a value is accumulated, by the statistic variable's type.
enum class ValueKind : unsigned char {
  kNumber,  // numbers and dictionary codes: min, max, sum, squares
  kDate,    // dates: min and max by linear value, stored as the date
  kText,    // plain texts: counted only
};

// The order of OLE dates: x for x >= 0, else 2*ceil(x) - x (days before
// 30.12.1899 count backwards, their time of day forwards).
double LinearDate(double d);

// How the values of a variable of this VARIABLE_TYPE accumulate.
ValueKind ValueKindOfType(LONG type);

// Bit indices of the accumulated statistics.
namespace accumulator_bits {
constexpr int kCount = 0, kWithData = 1, kDataCount = 2, kSum = 3, kSqSum = 4, kWithout = 5, kMin = 6, kMax = 7;
}  // namespace accumulator_bits

// Adds one value (after the counts) to the statistics it feeds: the data
// count, then by kind minimum and maximum, sum, squares and shifted sums.
// Inline, as AccumulateCell: a report pass calls them for every cell a
// record reaches.
inline void AddValue(Accumulator& st, LONG mask, double x, ValueKind kind) {
  using namespace accumulator_bits;
  if (mask & STAT_DATA_COUNT) st.Slot(kDataCount) += 1;
  if (kind == ValueKind::kText) return;
  if (kind == ValueKind::kDate) {
    if (mask & STAT_MIN)
      if (!st.Has(kMin) || LinearDate(x) < LinearDate(st.value[kMin])) st.Slot(kMin) = x;
    if (mask & STAT_MAX)
      if (!st.Has(kMax) || LinearDate(x) > LinearDate(st.value[kMax])) st.Slot(kMax) = x;
    return;
  }
  if (mask & STAT_MIN)
    if (!st.Has(kMin) || x < st.value[kMin]) st.Slot(kMin) = x;
  if (mask & STAT_MAX)
    if (!st.Has(kMax) || x > st.value[kMax]) st.Slot(kMax) = x;
  if (mask & STAT_SUM) st.Slot(kSum) += x;
  if (mask & STAT_SQSUM) st.Slot(kSqSum) += x * x;
  if (st.runCount == 0) st.shift = x;
  st.runCount += 1;
  const double d = x - st.shift;
  st.shiftedSum += d;
  st.shiftedSqSum += d * d;
}

// Accumulates one value (`value` null: a record without data) into a
// cell's accumulator for the base record `serial`, with the report's
// statistic mask. `withStatVars` tells whether the report has statistic
// variables; the caller has already dropped the empty values that count
// nowhere.
inline void AccumulateCell(Accumulator& cell, LONG mask, bool withStatVars, std::uint32_t serial, const double* value,
                           ValueKind kind) {
  using namespace accumulator_bits;
  const bool isNew = cell.stamp != serial;
  if (!isNew && !withStatVars) return;
  cell.stamp = serial;
  Accumulator& st = cell;
  if ((mask & STAT_COUNT) && isNew) st.Slot(kCount) += 1;
  if (!withStatVars) return;
  if (!value) {
    if ((mask & STAT_WITHOUT_DATA) && isNew) st.Slot(kWithout) += 1;
    return;
  }
  if ((mask & STAT_WITH_DATA) && cell.dataStamp != serial) {
    st.Slot(kWithData) += 1;
    cell.dataStamp = serial;
  }
  AddValue(st, mask, *value, kind);
}

// Accumulates one call of the table calculation into a cell: STAT_COUNT
// once, and with statistic variables either STAT_WITHOUT_DATA once (no
// values) or STAT_WITH_DATA once and every one of the `count` values. No
// de-duplication: every call counts.
void AccumulateUnit(Accumulator& cell, LONG mask, bool withStatVars, const double* values, std::size_t count,
                    ValueKind kind);

// Whether the shown statistics include one that is derived (an id above
// 0xFF and not above STAT_CALC_END).
bool HasDerivedStatistics(const std::vector<LONG>& ids);

// Computes the derived statistics of the ids, in their order, into the
// cell's statistics (its accumulator gives the shifted sums).
void DeriveStatistics(ResultCell& cell, const Accumulator& acc, const std::vector<LONG>& ids);

}  // namespace tessel::report
