/*
 * Turns the raw sums gathered in an accumulator into the statistics a report cell shows.
 * AccumulateUnit feeds the accumulator during a pass, and its per-value work goes through AddValue
 * with the kind that ValueKindOfType picks. DeriveStatistics then reads the finished counts and
 * sums from the cell, plus the shifted sums from the accumulator, and writes its results back into
 * the same cell. It must therefore run after the last value has been added.
 */
#include "report_statistics.h"

#include <cmath>

#include "ks_interfaces/ks_enums.h"

namespace tessel::report {
namespace {

using namespace accumulator_bits;

// Two-sided normal quantiles of the confidence intervals (significance 0.1,
// 0.05 and 0.01), as the register's forms have always printed them.
constexpr double kQuantile1 = 1.643, kQuantile2 = 1.96, kQuantile3 = 2.576;

// Erasing on NaN or infinity also removes a value left from an earlier derivation, so no stale
// result stays in the cell.
void StoreFinite(StatValues& st, LONG id, double v) {
  if (std::isfinite(v))
    st.Set(id, v);
  else
    st.Erase(id);
}

}  // namespace

// For example -1.25 gives 2 * -1 + 1.25 = -0.75, which is later than -1.0, as 6:00 is later than
// midnight of the same day.
double LinearDate(double d) { return d >= 0 ? d : 2 * std::ceil(d) - d; }


ValueKind ValueKindOfType(LONG type) {
  // The flags are tested before the base type, so a string variable with VT_SELECT accumulates as
  // a number, not as text.
  if (type & (VT_SELECT | VT_VALUES_VECTOR | VT_BACKLINK)) return ValueKind::kNumber;
  switch (type & VT_TYPE_MASK) {
    case VT_STRING:
      return ValueKind::kText;
    case VT_DATETIME:
      return ValueKind::kDate;
    default:
      return ValueKind::kNumber;
  }
}

void AccumulateUnit(Accumulator& cell, LONG mask, bool withStatVars, const double* values, std::size_t count,
                    ValueKind kind) {
  // Counted before the early returns, so a unit without values still counts. A unit with three
  // values adds 1 here, 1 to kWithData and 3 to kDataCount.
  if (mask & STAT_COUNT) cell.Slot(kCount) += 1;
  if (!withStatVars) return;
  if (count == 0) {
    if (mask & STAT_WITHOUT_DATA) cell.Slot(kWithout) += 1;
    return;
  }
  if (mask & STAT_WITH_DATA) cell.Slot(kWithData) += 1;
  for (std::size_t i = 0; i < count; ++i) AddValue(cell, mask, values[i], kind);
}

bool HasDerivedStatistics(const std::vector<LONG>& ids) {
  for (LONG id : ids) {
    const auto u = static_cast<std::uint32_t>(id);
    if (u > 0xFF && u <= static_cast<std::uint32_t>(STAT_CALC_END)) return true;
  }
  return false;
}

void DeriveStatistics(ResultCell& cell, const Accumulator& acc, const std::vector<LONG>& ids) {
  StatValues& st = cell.stats;
  const bool hasC = st.HasBit(kCount), hasW = st.HasBit(kWithData), hasN = st.HasBit(kDataCount),
             hasS = st.HasBit(kSum), hasQ = st.HasBit(kSqSum);
  // Copied before the loop writes to the cell, so results do not depend on the order of the ids.
  const double c = st.SlotValue(kCount), w = st.SlotValue(kWithData), n = st.SlotValue(kDataCount),
               s = st.SlotValue(kSum), q = st.SlotValue(kSqSum);

  // Sum of squared deviations from the mean, never negative.
  auto squaredDeviations = [&]() -> double {
    // For 2, 4, 6 the shifted sums are 6 and 20, giving 20 - 36 / 3 = 8; the fallback gives (56 *
    // 3 - 144) / 3 = 8 too.
    const double m2 =
        acc.runCount == n && n > 0 ? acc.shiftedSqSum - acc.shiftedSum * acc.shiftedSum / n : (q * n - s * s) / n;
    return m2 > 0 ? m2 : 0.0;
  };
  // Stores the mean as a side effect, as each dispersion statistic does.
  auto storeMean = [&]() { StoreFinite(st, STAT_AVER, s / n); };
  // A statistic that comes out 0 or not finite is absent.
  auto storeNonZero = [&](LONG id, double v) {
    // Equal values thus have a stored dispersion of 0 but no error or confidence interval.
    if (std::isfinite(v) && v != 0)
      st.Set(id, v);
    else
      st.Erase(id);
  };

  for (LONG id : ids) {
    switch (id) {
      case STAT_SHARE:
        if (hasC && c != 0 && hasW)
          StoreFinite(st, id, 100 * w / c);
        else
          st.Erase(id);
        break;
      case STAT_AVER:
        if (hasN && n != 0 && hasS)
          StoreFinite(st, id, s / n);
        else
          st.Erase(id);
        break;
      case STAT_DISP_GENERAL:
        if (hasN && hasS && hasQ && n >= 1) {
          storeMean();
          StoreFinite(st, id, squaredDeviations() / n);
        } else {
          st.Erase(id);
        }
        break;
      case STAT_ERROR:
      case STAT_DISP_SELECTIVE:
      case STAT_SKO_SELECTIVE:
      case STAT_SKO_GENERAL:
      case STAT_CONFIDENCE1:
      case STAT_CONFIDENCE2:
      case STAT_CONFIDENCE3: {
        // With n = 1 the division by n - 1 below would be by zero.
        if (!(hasN && hasS && hasQ && n > 1)) {
          st.Erase(id);
          break;
        }
        storeMean();
        const double m2 = squaredDeviations();
        const double d1 = m2 / (n - 1);
        switch (id) {
          case STAT_ERROR:
            storeNonZero(id, std::sqrt(d1 / n));
            break;
          case STAT_DISP_SELECTIVE:
            StoreFinite(st, id, d1);
            break;
          case STAT_SKO_SELECTIVE:
            StoreFinite(st, id, std::sqrt(d1));
            break;
          case STAT_SKO_GENERAL:
            StoreFinite(st, id, std::sqrt(m2 / n));
            break;
          case STAT_CONFIDENCE1:
            storeNonZero(id, kQuantile1 * std::sqrt(d1 / n));
            break;
          case STAT_CONFIDENCE2:
            storeNonZero(id, kQuantile2 * std::sqrt(d1 / n));
            break;
          case STAT_CONFIDENCE3:
            storeNonZero(id, kQuantile3 * std::sqrt(d1 / n));
            break;
          default:
            break;
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace tessel::report
