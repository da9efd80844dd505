#include "document/observation_period.h"

#include <algorithm>

#include "com/unknown.h"
#include "com/variant.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"

namespace shell {

QString PeriodContextName(Period p) {
  return p.start == p.end ? QStringLiteral("Период наблюдения: %1").arg(p.start)
                          : QStringLiteral("Период наблюдения: %1 - %2").arg(p.start).arg(p.end);
}

QString PeriodPaneText(Period p) {
  return p.start == p.end ? QStringLiteral("Период наблюдения %1").arg(p.start)
                          : QStringLiteral("Период наблюдения %1 - %2").arg(p.start).arg(p.end);
}

QString DynamicsPeriodFormula(Period p) { return QStringLiteral("%1<=@1<=%2").arg(p.start).arg(p.end); }

QString PatientsPeriodFormula(Period p, bool cardEntry) {
  const QString core = QStringLiteral("if Min(@25.1) >= %1 then Max(@25.1) <= %2").arg(p.start).arg(p.end);
  return cardEntry ? QStringLiteral("@25{#} | (") + core + ")" : core;
}

Period PeriodFromName(const QString& name) {
  // An unreadable name gives no period rather than keeping another
  // register's: the period is then computed from this register's years.
  Period p;
  const qsizetype colon = name.indexOf(':');
  if (colon < 0) return p;
  bool ok = false;
  p.start = name.mid(colon + 2, 4).toInt(&ok);
  if (!ok) return {};
  const qsizetype dash = name.indexOf('-', colon);
  if (dash >= 0) {
    p.end = name.mid(dash + 2, 4).toInt(&ok);
    if (!ok) return {};
  } else {
    p.end = p.start;
  }
  return p;
}

Period ComputePeriod(IKSDataset* dataset, Period p, int currentYear, bool* future) {
  if (future) *future = false;
  if (!dataset) return {currentYear, currentYear};
  ComPtr<IKSMatrix> dynamics;
  LONG records = 0;
  if (dataset->GetMatrix(2, dynamics.Put()) != S_OK || !dynamics || FAILED(dynamics->GetRecordsCount(&records)) ||
      records == 0)
    return {currentYear, currentYear};
  if (p.start == 0 || p.end == 0) {
    int start = 3000, end = 0;
    ComPtr<IKSVariable> year;
    if (dynamics->GetVariable(1, year.Put()) == S_OK && year) {
      for (LONG i = 1; i <= records; ++i) {
        _variant_t v;
        if (year->GetData(i, &v) != S_OK || v.vt == VT_EMPTY) continue;
        _variant_t y;
        if (VariantChangeType(&y, &v, 0, VT_I4) != S_OK) continue;
        start = std::min<int>(start, y.lVal);
        end = std::max<int>(end, y.lVal);
      }
    }
    // No year at all: the current year, so that the period stays usable.
    p = start > end ? Period{currentYear, currentYear} : Period{start, end};
  }
  if (p.end > currentYear) {
    p.end = currentYear;
    if (future) *future = true;
  }
  return p;
}

}  // namespace shell
