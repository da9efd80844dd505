/*
 * Keeps the variables and statistics of a report and brings them into a consistent state before a
 * calculation. Two views of the statistics are maintained together: statIds is what is shown, and
 * statMask is what must be accumulated, including the statistics that shown ones are derived from.
 * NormalizeSettings works on what the other methods have stored; it fills in default statistics
 * first and then uses their number to decide where names are placed.
 */
#include "report_definition.h"

#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_variable.h"

namespace tessel::report {

int ReportDefinition::FindAxis(const ReportVariable* v) const {
  for (std::size_t i = 0; i < vars.size(); ++i)
    if (vars[i].host == v) return static_cast<int>(i);
  return -1;
}

bool ReportDefinition::Contains(const ReportVariable* v) const {
  if (FindAxis(v) >= 0) return true;
  for (const StatVariable& s : statVars)
    if (s.host == v) return true;
  return false;
}

// The pointer leads into the moveStats vector, so it must not be kept across an AddVariable, which
// may reallocate it.
LONG* ReportDefinition::MoveStatOf(const ReportVariable* v) {
  for (auto& [var, move] : moveStats)
    if (var == v) return &move;
  return nullptr;
}

void ReportDefinition::AddVariable(LONG nFlags, IKSVariable* com, ReportVariable* host) {
  AxisVariable axis;
  axis.com = com;
  axis.host = host;
  axis.flags = nFlags;
  if (nFlags & RF_ROWS) {
    // Inserting at rowCount keeps the rows in front of the columns; elsewhere rowCount is used as
    // the index of the first column variable. Since RF_ROWS is tested first, a word with several
    // role bits gives one role.
    vars.insert(vars.begin() + rowCount, std::move(axis));
    ++rowCount;
  } else if (nFlags & RF_COLUMNS) {
    vars.push_back(std::move(axis));
    ++colCount;
  } else if (nFlags & RF_STAT) {
    statVars.push_back(StatVariable{ComPtr<IKSVariable>(com), host});
  }
  // A variable given again keeps its one entry, set back to 0.
  if (LONG* m = MoveStatOf(host))
    *m = 0;
  else
    moveStats.emplace_back(host, 0);
}

// Bits are taken from low to high, which keeps statIds ascending. Implied statistics go into the
// mask only: STAT_AVER alone gives one shown id, but a mask that also has STAT_DATA_COUNT and
// STAT_SUM.
void ReportDefinition::SetStatistics(LONG n) {
  statIds.clear();
  statMask = n;
  const auto bits = static_cast<std::uint32_t>(n);
  for (int i = 0; i < 32; ++i) {
    const std::uint32_t bit = 1u << i;
    if (!(bits & bit)) continue;
    statIds.push_back(static_cast<LONG>(bit));
    if (bit == STAT_SHARE) statMask |= STAT_COUNT | STAT_WITH_DATA;
    if (bit == STAT_AVER) statMask |= STAT_DATA_COUNT | STAT_SUM;
    // Compared unsigned, because bit 31 would be negative as a LONG and fail the test.
    if (bit >= static_cast<std::uint32_t>(STAT_ERROR)) statMask |= STAT_DATA_COUNT | STAT_SUM | STAT_SQSUM;
  }
}

void ReportDefinition::ResetStatistics(LONG n) {
  if (n == 0) return;
  // The mask compared here includes implied statistics. After SetStatistics(STAT_AVER), this
  // branch needs n to hold STAT_AVER, STAT_DATA_COUNT and STAT_SUM together.
  if (n == statMask) {
    const LONG def = statVars.empty() ? STAT_COUNT : STAT_WITH_DATA;
    statMask = def;
    statIds.assign(1, def);
    return;
  }
  const auto bits = static_cast<std::uint32_t>(n);
  for (int i = 0; i < 32; ++i) {
    const std::uint32_t bit = 1u << i;
    // Bits of n that are not in the mask are ignored.
    if (!(bits & bit) || !(static_cast<std::uint32_t>(statMask) & bit)) continue;
    statMask = static_cast<LONG>(static_cast<std::uint32_t>(statMask) & ~bit);
    std::erase(statIds, static_cast<LONG>(bit));
  }
}

void ReportDefinition::NormalizeSettings() {
  // Row percentages need column variables, and column percentages need row variables, so a setting
  // without its other axis is dropped before the totals are marked.
  if (colCount == 0) settings &= ~SET_PER_ROW;
  if (rowCount == 0) settings &= ~SET_PER_COL;
  // Something is always shown (also when a percentage was just dropped).
  if (!(settings & (SET_ABS | SET_PER_ROW | SET_PER_COL))) settings |= SET_ABS;
  // Both percentages are laid out beside and below the absolute values; the
  // table has no place for them without those.
  if ((settings & SET_PER_ROW) && (settings & SET_PER_COL)) settings |= SET_ABS;

  // Percentage levels: from the first variable of the other axis with
  // RF_PERCENT onwards the totals are needed.
  auto markTotals = [&](int first, int count) {
    if (count == 0) return;
    int from = -1;
    for (int i = first; i < first + count; ++i)
      if (vars[i].flags & RF_PERCENT) {
        from = i;
        break;
      }
    // With no variable marked, the last one of the axis becomes the percentage level. Of three
    // variables with only the second marked, the second and third get RF_TOTAL and the first is
    // left alone. The flags stay in the definition, and a repeated call finds the same level.
    if (from < 0) {
      from = first + count - 1;
      vars[from].flags |= RF_PERCENT;
    }
    for (int i = from; i < first + count; ++i) vars[i].flags |= RF_TOTAL;
  };
  if (settings & SET_PER_ROW) markTotals(rowCount, colCount);
  if (settings & SET_PER_COL) markTotals(0, rowCount);

  const bool rows = rowCount > 0, cols = colCount > 0;
  // Answers the id when a single user statistic is all that is shown, else 0. The callers then add
  // a counted statistic, which makes two shown ids, so the size tests further down must come after
  // this.
  auto oneUserStatistic = [&]() -> LONG {
    if (statIds.size() == 1 && static_cast<std::uint32_t>(statIds[0]) >= static_cast<std::uint32_t>(STAT_USER_BEGIN))
      return statIds[0];
    return 0;
  };
  const LONG nameBits = SET_STAT_NAME_ROW | SET_STAT_NAME_COL;
  const LONG varBits = SET_STATVAR_NAME_ROW | SET_STATVAR_NAME_COL;
  if (statVars.empty()) {
    if (statIds.empty())
      SetStatistics(STAT_COUNT);
    else if (LONG user = oneUserStatistic())
      SetStatistics(user | STAT_COUNT);
    settings &= ~varBits;
    if (!rows && !cols) {
      // Name positions the client has chosen are kept from here on, and defaults are set only
      // where no bit is. With one axis in use the names go to the other one; with both in use they
      // are added only when two or more statistics have to be told apart.
      settings |= nameBits;
    } else if (!(settings & nameBits)) {
      if (rows && !cols)
        settings |= SET_STAT_NAME_COL;
      else if (cols && !rows)
        settings |= SET_STAT_NAME_ROW;
      else if (statIds.size() >= 2)
        settings |= SET_STAT_NAME_COL;
    }
    return;
  }
  if (statIds.empty())
    SetStatistics(STAT_WITH_DATA);
  else if (LONG user = oneUserStatistic())
    SetStatistics(user | STAT_WITH_DATA);
  const bool twoOrMore = statIds.size() >= 2;
  if (rows && cols) {
    // The place of the variable names is settled before that of the statistic names, because the
    // branches for a single axis read it: there the statistic names join the variable names only
    // if those stand on the axis without variables.
    if (!(settings & varBits)) settings |= SET_STATVAR_NAME_ROW;
    if (!(settings & nameBits) && twoOrMore) settings |= SET_STAT_NAME_COL;
  } else if (rows) {
    if (!(settings & varBits)) settings |= SET_STATVAR_NAME_COL;
    if (!(settings & nameBits) && (settings & SET_STATVAR_NAME_COL) && twoOrMore) settings |= SET_STAT_NAME_COL;
  } else if (cols) {
    if (!(settings & varBits)) settings |= SET_STATVAR_NAME_ROW;
    if (!(settings & nameBits) && (settings & SET_STATVAR_NAME_ROW) && twoOrMore) settings |= SET_STAT_NAME_ROW;
  } else {
    if (!(settings & varBits)) settings |= SET_STATVAR_NAME_COL;
    if (!(settings & nameBits) && !statIds.empty()) settings |= SET_STAT_NAME_ROW;
  }
}

std::u16string_view DefaultStatName(LONG id, bool* isNull) {
  if (isNull) *isNull = false;
  switch (id) {
    case STAT_COUNT:
      return u"Количество";
    case STAT_WITH_DATA:
      return u"Количество с данными";
    case STAT_SUM:
      return u"Сумма";
    case STAT_WITHOUT_DATA:
      return u"Количество без данных";
    case STAT_MIN:
      return u"Минимум";
    case STAT_MAX:
      return u"Максимум";
    case STAT_SHARE:
      return u"Доля";
    case STAT_AVER:
      return u"Среднее";
    case STAT_ERROR:
      return u"± Стат. ошибка";
    case STAT_DISP_SELECTIVE:
      return u"± Дисперсия по выборке";
    case STAT_DISP_GENERAL:
      return u"± Дисперсия по генеральной совокупности";
    case STAT_SKO_SELECTIVE:
      return u"± СКО по выборке";
    case STAT_SKO_GENERAL:
      return u"± СКО по генеральной совокупности";
    case STAT_CONFIDENCE1:
      return u"± Доверительный интервал с уровенем значимости - 0,1";
    case STAT_CONFIDENCE2:
      return u"± Доверительный интервал с уровенем значимости - 0,05";
    case STAT_CONFIDENCE3:
      return u"± Доверительный интервал с уровенем значимости - 0,01";
    default:
      break;
  }
  // Reached by ids without a name of their own; the unsigned comparison keeps an id with bit 31
  // set among the user statistics.
  if (static_cast<std::uint32_t>(id) >= static_cast<std::uint32_t>(STAT_USER_BEGIN)) return u"Без названия";
  if (isNull) *isNull = true;
  return {};
}

std::u16string_view ReportDefinition::StatName(LONG id, bool* isNull) const {
  auto it = statNames.find(id);
  // An entry in the map wins even when its name is null, so the built-in name is used only for ids
  // with no entry.
  if (it != statNames.end()) {
    if (isNull) *isNull = it->second.IsNull();
    return it->second.View();
  }
  return DefaultStatName(id, isNull);
}

}  // namespace tessel::report
