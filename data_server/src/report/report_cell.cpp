/*
 * Gives a client one calculated cell that stays readable after the report is recalculated. The
 * constructor copies variables, key, string texts and statistics out of the report, and the
 * getters answer from those copies alone. SetStatistic is the one method that goes back to the
 * report's results, finding the live cell by statistic variable and key. Key and variable indexes
 * are 1-based.
 */
#include "report_cell.h"

#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"
#include "report.h"

namespace tessel {

// A string element without text, or a number without a variable, still succeeds: the flag tells
// the kind and the value stays empty.
HRESULT report::ElementToVariant(const KeyElement& e, ReportVariable* var, const std::u16string* text, LONG* flag,
                                 VARIANT* value) {
  *flag = e.kind;
  VariantClear(value);
  if (e.kind == RF_STRING) {
    if (!text) return S_OK;
    const _variant_t v{std::u16string_view(*text)};
    return VariantCopy(value, &v);
  }
  if (e.kind != RF_NUMBER || !var) return S_OK;
  const LONG type = var->Type();
  const LONG base = type & VT_TYPE_MASK;
  if ((type & VT_SELECT) || base == VT_LONG) {
    double v = e.value;
    // The negated tests also catch NaN, which becomes -2147483648; without the clamp the cast
    // would be undefined for values outside the LONG range. 3.7 gives 3.
    if (!(v >= -2147483648.0)) v = -2147483648.0;
    if (!(v <= 2147483647.0)) v = 2147483647.0;
    value->vt = VT_I4;
    value->lVal = static_cast<LONG>(v);
  } else if (base == VT_DOUBLE) {
    value->vt = VT_R8;
    value->dblVal = e.value;
  } else if (base == VT_DATETIME) {
    value->vt = VT_DATE;
    value->date = e.value;
  }
  return S_OK;
}

CKSReportsCell::CKSReportsCell(CKSReport* report, std::size_t statVar, const report::ReportKey& key,
                               const report::StatValues& stats)
    : report_(report), key_(key), stats_(stats), statVar_(statVar) {
  report_->CellCreated();
  for (const report::AxisVariable& a : report->Definition().vars) vars_.push_back({a.com, a.host});
  keyTexts_.resize(static_cast<std::size_t>(key_.size()));
  // A string element's value only refers to a text held by the results, so the text is copied now,
  // while the results still match the key.
  for (int i = 0; i < key_.size(); ++i)
    if (key_[i].kind == RF_STRING)
      if (const std::u16string* s = report_->GetResults().StringAt(key_[i].value)) keyTexts_[i] = *s;
}

CKSReportsCell::~CKSReportsCell() {
  // report_ is released only after this body, so the report is still there to be told. A cell from
  // the class factory has none.
  if (report_) report_->CellReleased();
}

HRESULT CKSReportsCell::GetStatistic(LONG nStatistic, double* pdblData) {
  if (!pdblData) return KS_E_NULL_POINTER;
  *pdblData = stats_.Get(nStatistic);
  return S_OK;
}

HRESULT CKSReportsCell::SetStatistic(LONG nStatistic, double dblData) {
  // The copy changes first, so the value is kept even when KS_S_NOT_FOUND says that no result cell
  // took it.
  stats_.Set(nStatistic, dblData);
  if (!report_) return KS_S_NOT_FOUND;
  report::Results& results = report_->ResultsForCells();
  if (statVar_ >= results.maps.size()) return KS_S_NOT_FOUND;
  report::ResultCell* cell = results.maps[statVar_].Lookup(key_);
  if (!cell) return KS_S_NOT_FOUND;
  cell->stats.Set(nStatistic, dblData);
  return S_OK;
}

HRESULT CKSReportsCell::GetKey(LONG nIndex, LONG* pnFlag, VARIANT* pvtKey) {
  if (!pnFlag || !pvtKey) return KS_E_NULL_POINTER;
  *pnFlag = 0;
  VariantClear(pvtKey);
  if (nIndex < 1 || nIndex > key_.size()) return S_FALSE;
  ReportVariable* var = nIndex <= static_cast<LONG>(vars_.size()) ? vars_[nIndex - 1].host : nullptr;
  return report::ElementToVariant(key_[nIndex - 1], var, &keyTexts_[nIndex - 1], pnFlag, pvtKey);
}

HRESULT CKSReportsCell::GetVariable(LONG nIndex, IKSVariable** ppiKSVariable) {
  if (!ppiKSVariable) return KS_E_NULL_POINTER;
  *ppiKSVariable = nullptr;
  if (nIndex < 1 || nIndex > static_cast<LONG>(vars_.size())) return KS_E_BAD_INDEX;
  return vars_[nIndex - 1].com.CopyTo(ppiKSVariable);
}

HRESULT CKSReportsCell::GetVariablesCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(vars_.size());
  return S_OK;
}

HRESULT CKSReportsCell::GetVariablesCode(LONG nIndex, LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = 0;
  if (nIndex < 1 || nIndex > static_cast<LONG>(vars_.size())) return KS_E_BAD_INDEX;
  *pnCode = vars_[nIndex - 1].host->Code();
  return S_OK;
}

}  // namespace tessel
