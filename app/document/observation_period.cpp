/*
 * Turns an observation period into the text of context 1 in matrices 1 and 2, and back.
 * PeriodFromName parses a period out of a context name, ComputePeriod takes it from the yearly
 * records when either year is 0 and caps its end, and ApplyPeriodContexts writes it out.
 * RestorePeriodContexts puts back texts taken earlier by ReadPeriodContexts. Both writers go
 * through SetPeriodContext, which compares before it changes anything.
 */
#include "document/observation_period.h"

#include <algorithm>

#include "com/bstr.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"

namespace shell {

// PeriodFromName reads this layout by position: one space after the colon and after the dash, four
// characters a year. A new wording must be matched there.
QString PeriodContextName(Period p) {
  return p.start == p.end ? QStringLiteral("Период наблюдения: %1").arg(p.start)
                          : QStringLiteral("Период наблюдения: %1 - %2").arg(p.start).arg(p.end);
}

QString PeriodPaneText(Period p) {
  return p.start == p.end ? QStringLiteral("Период наблюдения %1").arg(p.start)
                          : QStringLiteral("Период наблюдения %1 - %2").arg(p.start).arg(p.end);
}

// @1: DYN_YEAR of the yearly record.
QString DynamicsPeriodFormula(Period p) { return QStringLiteral("%1<=@1<=%2").arg(p.start).arg(p.end); }

// @25.1: DYN_YEAR of the card's yearly records (PAT_DYNAMICS).
QString PatientsPeriodFormula(Period p, bool cardEntry) {
  const QString core = QStringLiteral("if Min(@25.1) >= %1 then Max(@25.1) <= %2").arg(p.start).arg(p.end);
  // IsCardEntryPeriodFormula recognises the card entry by this exact opening, so the two literals
  // must stay equal.
  return cardEntry ? QStringLiteral("@25{#} | (") + core + ")" : core;
}

Period PeriodFromName(const QString& name) {
  // An unreadable name gives no period rather than keeping another
  // register's: the period is then computed from this register's years.
  Period p;
  const qsizetype colon = name.indexOf(':');
  if (colon < 0) return p;
  bool ok = false;
  // In "Период наблюдения: 2001 - 2004" the colon is at 17, so the start is read from 19; the dash
  // at 24 puts the end at 26.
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

Period ComputePeriod(IKSDataset* dataset, Period p, int currentYear, bool* future, ProgressTarget* progress) {
  if (future) *future = false;
  if (!dataset) return {currentYear, currentYear};
  ComPtr<IKSMatrix> dynamics;
  LONG records = 0;
  // Tested before p is looked at: without yearly records even a stored period gives way to the
  // current year.
  if (dataset->GetMatrix(RegisterCodes::MATRIX_DYNAMICS, dynamics.Put()) != S_OK || !dynamics ||
      FAILED(dynamics->GetRecordsCount(&records)) || records == 0)
    return {currentYear, currentYear};
  if (p.start == 0 || p.end == 0) {
    // The bounds start crossed, so start > end after the loop means that no year was read.
    int start = 3000, end = 0;
    ComPtr<IKSVariable> year;
    if (dynamics->GetVariable(RegisterCodes::DYN_YEAR, year.Put()) == S_OK && year) {
      // Rounded up so that the last, partial block has its step: 20000 records make 2 steps, at
      // records 16384 and 20000.
      if (progress) progress->SetRange(static_cast<LONG>((records + kPeriodRecordsPerStep - 1) / kPeriodRecordsPerStep));
      for (LONG i = 1; i <= records; ++i) {
        // Stepped before the record can be skipped below, so records without a usable year still
        // move the bar.
        if (progress && (i % kPeriodRecordsPerStep == 0 || i == records)) progress->Step();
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
  // Holds for a stored period as well as a computed one: 2001 to 2030 in the year 2026 becomes
  // 2001 to 2026.
  if (p.end > currentYear) {
    p.end = currentYear;
    if (future) *future = true;
  }
  return p;
}

namespace {

constexpr LONG kContextPeriod = RegisterCodes::CONTEXT_PERIOD;

QString Text(BSTR b) {
  std::u16string_view v = BstrView(b);
  return QString::fromUtf16(v.data(), static_cast<qsizetype>(v.size()));
}

_bstr_t Bstr(const QString& s) {
  return _bstr_t(std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()), s.size()));
}

ComPtr<IKSContextManager> Contexts(IKSDataset* dataset, LONG matrix) {
  ComPtr<IKSMatrix> m;
  ComPtr<IKSContextManager> c;
  if (dataset->GetMatrix(matrix, m.Put()) != S_OK || !m || m->GetContextManager(c.Put()) != S_OK) return {};
  return c;
}

// name and formula are written on S_OK alone. Both strings start null and are freed whatever the
// result, as SysFreeString accepts null; Text has copied them by then.
HRESULT ReadPeriodContext(IKSContextManager* contexts, QString* name, QString* formula) {
  BSTR n = nullptr, f = nullptr;
  LONG flags = 0;
  const HRESULT hr = contexts->GetContext(kContextPeriod, &n, &f, &flags, nullptr);
  if (hr == S_OK) {
    *name = Text(n);
    *formula = Text(f);
  }
  SysFreeString(n);
  SysFreeString(f);
  return hr;
}

// name null: the context keeps its name. *changed is set when the context
// was changed.
HRESULT SetPeriodContext(IKSContextManager* contexts, const QString* name, const QString& formula, bool* changed) {
  contexts->UpdateCurrentContext();
  QString oldName, oldFormula;
  const HRESULT read = ReadPeriodContext(contexts, &oldName, &oldFormula);
  // A register without the context (a bare structure) has no period to
  // apply: nothing to do, and nothing to report at every switch of mode.
  if (read == KS_S_NOT_FOUND) return S_OK;
  if (read == S_OK && oldFormula == formula && (!name || oldName == *name)) return S_OK;
  *changed = true;
  // The Bstr temporaries live until the end of the full expression, so their pointers stay valid
  // during the call.
  return contexts->ChangeContext(kContextPeriod, name ? Bstr(*name).GetBSTR() : nullptr, Bstr(formula).GetBSTR(),
                                 nullptr);
}

}  // namespace

// The matrix 1 context is attempted even when matrix 2 has failed, and the failure of matrix 2 is
// the one returned if both fail. The two calls share `any`, so *changed tells of either.
HRESULT ApplyPeriodContexts(IKSDataset* dataset, Period p, bool cardEntry, bool* changed) {
  bool any = false;
  if (changed) *changed = false;
  if (!dataset) return E_POINTER;
  ComPtr<IKSContextManager> dynamics = Contexts(dataset, RegisterCodes::MATRIX_DYNAMICS);
  // The null name leaves the name of this context as it is; the years go into the name in matrix
  // 1. A missing manager is E_FAIL, while a manager without the context counts as S_OK.
  HRESULT hr = dynamics ? SetPeriodContext(dynamics.Get(), nullptr, DynamicsPeriodFormula(p), &any) : E_FAIL;
  ComPtr<IKSContextManager> patients = Contexts(dataset, RegisterCodes::MATRIX_PATIENTS);
  const QString name = PeriodContextName(p);
  const HRESULT hr1 =
      patients ? SetPeriodContext(patients.Get(), &name, PatientsPeriodFormula(p, cardEntry), &any) : E_FAIL;
  if (changed) *changed = any;
  return hr != S_OK ? hr : hr1;
}

std::optional<PeriodContexts> ReadPeriodContexts(IKSDataset* dataset) {
  if (!dataset) return std::nullopt;
  ComPtr<IKSContextManager> patients = Contexts(dataset, RegisterCodes::MATRIX_PATIENTS);
  ComPtr<IKSContextManager> dynamics = Contexts(dataset, RegisterCodes::MATRIX_DYNAMICS);
  PeriodContexts texts;
  // All or nothing: texts already read are dropped when a later read fails.
  if (!patients || ReadPeriodContext(patients.Get(), &texts.patientsName, &texts.patientsFormula) != S_OK ||
      !dynamics || ReadPeriodContext(dynamics.Get(), &texts.dynamicsName, &texts.dynamicsFormula) != S_OK)
    return std::nullopt;
  return texts;
}

HRESULT RestorePeriodContexts(IKSDataset* dataset, const PeriodContexts& texts, bool* changed) {
  bool any = false;
  if (changed) *changed = false;
  if (!dataset) return E_POINTER;
  ComPtr<IKSContextManager> dynamics = Contexts(dataset, RegisterCodes::MATRIX_DYNAMICS);
  HRESULT hr = dynamics ? SetPeriodContext(dynamics.Get(), &texts.dynamicsName, texts.dynamicsFormula, &any) : E_FAIL;
  ComPtr<IKSContextManager> patients = Contexts(dataset, RegisterCodes::MATRIX_PATIENTS);
  const HRESULT hr1 =
      patients ? SetPeriodContext(patients.Get(), &texts.patientsName, texts.patientsFormula, &any) : E_FAIL;
  if (changed) *changed = any;
  return hr != S_OK ? hr : hr1;
}

std::optional<bool> IsCardEntryPeriodFormula(const QString& formula) {
  if (formula.isEmpty()) return std::nullopt;
  return formula.startsWith(QStringLiteral("@25{#} | ("));
}

// Every failure comes back as an empty string, which IsCardEntryPeriodFormula turns into nullopt,
// neither form.
QString StoredPeriodFormula(IKSDataset* dataset) {
  ComPtr<IKSContextManager> patients =
      dataset ? Contexts(dataset, RegisterCodes::MATRIX_PATIENTS) : ComPtr<IKSContextManager>();
  QString name, formula;
  if (!patients || ReadPeriodContext(patients.Get(), &name, &formula) != S_OK) return {};
  return formula;
}

}  // namespace shell
