/*
 * Keeps what a report is to calculate, runs the calculation and streams what came of it. Setters
 * edit def_ and leave results_ as they are; a new row or column variable also drops the header
 * keys. A calculation has two halves: a pass over the base matrix fills results_, then the finish
 * derives statistics and builds headers_ from them, so the order matters. While writing_ is set,
 * SetVariable, Load and the calculation methods answer KS_S_FORBIDDEN, because the HTML writer is
 * reading the same state. Work that may throw runs in a ComMethodEdge lambda, which turns the
 * failure into an HRESULT.
 */
#include "report.h"

#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_events.h"
#include "ks_interfaces/ks_guids.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_variable.h"
#include "report_calculation.h"
#include "report_persist.h"
#include "report_table.h"

namespace tessel {

using report::AxisVariable;

// Both connection points name the report as their container; the cast picks that one interface out
// of the object's several bases.
CKSReport::CKSReport()
    : reportEvents_(static_cast<IConnectionPointContainer*>(this), DIID__IKSReportEvents),
      datasetEvents_(static_cast<IConnectionPointContainer*>(this), DIID__IKSDatasetEvents) {}

CKSReport::~CKSReport() {
  reportEvents_.UnadviseAll();
  datasetEvents_.UnadviseAll();
  // Null in a report that did not come from Create. The matrix is still alive here, since baseCom_
  // gives up its reference only after this body has run.
  if (base_) base_->ReportReleased();
}

// The two arguments are two views of one base matrix: the report counts a reference on matrix but
// keeps host as a plain pointer, so host must live as long as matrix does.
HRESULT CKSReport::Create(IKSMatrix* matrix, ReportMatrix* host, IKSReport** report) {
  if (!report) return E_POINTER;
  *report = nullptr;
  if (!matrix || !host) return E_INVALIDARG;
  return ComMethodEdge([&]() -> HRESULT {
    // The smart pointer frees the new object if anything below throws; Detach then passes its one
    // reference to the caller.
    ComPtr<CKSReport> r = MakeObject<CKSReport>();
    r->baseCom_ = matrix;
    r->base_ = host;
    *report = static_cast<IKSReport*>(r.Detach());
    return S_OK;
  });
}

HRESULT CreateKSReport(IKSMatrix* matrix, ReportMatrix* host, IKSReport** report) {
  return CKSReport::Create(matrix, host, report);
}

// Null stands both for a missing variable and for a report without a base matrix, so callers need
// only one test.
ReportVariable* CKSReport::Resolve(IKSVariable* v) const {
  if (!v || !base_) return nullptr;
  return base_->ResolveVariable(v);
}

// Text elements of the header keys are read through results_ (StringAt), so the keys must not
// outlive the results they came from.
void CKSReport::ClearResults() {
  results_.Clear();
  headers_.Clear();
}

// ---- Definition ----------------------------------------------------------

HRESULT CKSReport::SetVariable(LONG nFlags, IKSVariable* piKSVariable) {
  return ComMethodEdge([&]() -> HRESULT {
    if (!piKSVariable) return KS_S_EMPTY_ARGUMENT;
    if (!base_) return KS_E_NO_PARENT;
    if (writing_) return KS_S_FORBIDDEN;
    ReportVariable* v = Resolve(piKSVariable);
    if (!v) return KS_S_NOT_FOUND;
    // A variable with a vector of values is turned away with S_FALSE, a success code: the caller
    // has to compare with S_OK to notice that nothing was added.
    if (v->Type() & VT_VALUES_VECTOR) return S_FALSE;
    // A stale variable is calculated before it enters the definition, so a failed calculation
    // leaves def_ unchanged.
    if (v->Flags() & VF_RECALCULATE) {
      HRESULT hr = v->Calculate();
      if (FAILED(hr)) return hr;
    }
    if (def_.Contains(v)) return KS_S_CODE_IN_USE;
    // Only row and column variables take a place in the key. With kMaxKeyLength of them present,
    // one more is refused, while a variable with neither flag still gets in.
    const bool axis = (nFlags & (RF_ROWS | RF_COLUMNS)) != 0;
    // Keys are held inline: a report has at most kMaxKeyLength row and
    // column variables together.
    if (axis && def_.AxisCount() >= report::kMaxKeyLength) return KS_S_FORBIDDEN;
    // The definition receives both views of the variable: the client's interface, which the
    // getters hand back, and the host object, which the calculation reads.
    def_.AddVariable(nFlags, piKSVariable, v);
    // Header keys of the old variables no longer describe the table.
    if (axis) headers_.Clear();
    return S_OK;
  });
}

HRESULT CKSReport::SetStatistics(LONG nStatistics) {
  def_.SetStatistics(nStatistics);
  return S_OK;
}

HRESULT CKSReport::ResetStatistics(LONG nStatistics) {
  def_.ResetStatistics(nStatistics);
  return S_OK;
}

HRESULT CKSReport::SetSettings(LONG nSettings) {
  // Bits are added to those already set; earlier settings stay on.
  def_.settings |= nSettings;
  return S_OK;
}

HRESULT CKSReport::ResetSettings(LONG nSettings) {
  if (def_.settings & nSettings) def_.settings ^= nSettings;
  return S_OK;
}

HRESULT CKSReport::SetReportsName(BSTR bstrReportsName) {
  return ComMethodEdge([&]() -> HRESULT {
    // The second argument makes _bstr_t copy the string, so the caller still owns and frees its
    // own.
    def_.name = _bstr_t(bstrReportsName, true);
    return S_OK;
  });
}

HRESULT CKSReport::GetParent(IKSMatrix** ppiKSMatrix) {
  if (!ppiKSMatrix) return KS_E_NULL_POINTER;
  return baseCom_.CopyTo(ppiKSMatrix);
}

HRESULT CKSReport::GetReportsName(BSTR* pbstrName) {
  if (!pbstrName) return KS_E_NULL_POINTER;
  *pbstrName = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    *pbstrName = def_.name.copy();
    return S_OK;
  });
}

// Shared by SetEmptyName and SetTotalName. The variable is found by its host object among the row
// and column variables, so one used only for statistics gives KS_S_NOT_FOUND.
HRESULT CKSReport::SetAxisName(IKSVariable* v, BSTR name, bool total) {
  return ComMethodEdge([&]() -> HRESULT {
    ReportVariable* host = Resolve(v);
    // An unresolved variable is given the same -1 as an absent one, so a single test below covers
    // both.
    const int i = host ? def_.FindAxis(host) : -1;
    if (i < 0) return KS_S_NOT_FOUND;
    (total ? def_.vars[i].totalName : def_.vars[i].emptyName) = _bstr_t(name, true);
    return S_OK;
  });
}

HRESULT CKSReport::SetEmptyName(IKSVariable* piKSVariable, BSTR bstrName) {
  return SetAxisName(piKSVariable, bstrName, false);
}

HRESULT CKSReport::SetTotalName(IKSVariable* piKSVariable, BSTR bstrName) {
  return SetAxisName(piKSVariable, bstrName, true);
}

HRESULT CKSReport::SetStatName(LONG nStatistic, BSTR bstrName) {
  return ComMethodEdge([&]() -> HRESULT {
    def_.statNames[nStatistic] = _bstr_t(bstrName, true);
    return S_OK;
  });
}

HRESULT CKSReport::SetPrecision(LONG nPrecision) {
  // The value goes through ClampPrecision and the call succeeds whatever number is passed; the
  // caller is not told when another one was stored.
  def_.precision = report::ReportDefinition::ClampPrecision(nPrecision);
  return S_OK;
}

HRESULT CKSReport::SetUserPrecision(LONG nPrecision) {
  def_.userPrecision = report::ReportDefinition::ClampPrecision(nPrecision);
  return S_OK;
}

HRESULT CKSReport::SetBaseToCalculation(IKSMatrix* piKSMatrix) {
  if (!piKSMatrix) return KS_S_EMPTY_ARGUMENT;
  LONG code = 0;
  HRESULT hr = piKSMatrix->GetCode(&code);
  if (FAILED(hr)) return hr;
  // Only the code of the matrix is kept, not a reference, so this call does not prolong its life.
  // A failed GetCode leaves the former code in place.
  def_.baseToCalculation = code;
  return S_OK;
}

HRESULT CKSReport::SetFlags(LONG nFlags) {
  def_.flags |= nFlags;
  return S_OK;
}

HRESULT CKSReport::ResetFlags(LONG nFlags) {
  if (def_.flags & nFlags) def_.flags ^= nFlags;
  return S_OK;
}

HRESULT CKSReport::GetFlags(LONG* pnFlags) {
  if (!pnFlags) return KS_E_NULL_POINTER;
  *pnFlags = def_.flags;
  return S_OK;
}

HRESULT CKSReport::GetStatVariablesCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(def_.statVars.size());
  return S_OK;
}

HRESULT CKSReport::GetStatVariable(LONG nIndex, IKSVariable** ppiKSVariable) {
  if (!ppiKSVariable) return KS_E_NULL_POINTER;
  *ppiKSVariable = nullptr;
  // Indices count from 1. With two statistic variables 1 and 2 are valid, 2 reads statVars[1], and
  // 0 or 3 gives KS_E_BAD_INDEX with the output already null.
  if (nIndex < 1 || nIndex > static_cast<LONG>(def_.statVars.size())) return KS_E_BAD_INDEX;
  return def_.statVars[nIndex - 1].com.CopyTo(ppiKSVariable);
}

HRESULT CKSReport::GetSetStatisticCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(def_.statIds.size());
  return S_OK;
}

HRESULT CKSReport::GetIDSetStatistic(LONG nIndex, LONG* pnStatistic) {
  if (!pnStatistic) return KS_E_NULL_POINTER;
  *pnStatistic = 0;
  if (nIndex < 1 || nIndex > static_cast<LONG>(def_.statIds.size())) return KS_E_BAD_INDEX;
  *pnStatistic = def_.statIds[nIndex - 1];
  return S_OK;
}

HRESULT CKSReport::GetVariablesCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = def_.AxisCount();
  return S_OK;
}

HRESULT CKSReport::GetVariable(LONG nIndex, IKSVariable** ppiKSVariable, LONG* pnFlags) {
  if (!ppiKSVariable || !pnFlags) return KS_E_NULL_POINTER;
  *ppiKSVariable = nullptr;
  *pnFlags = 0;
  // Row variables come first in def_.vars, then column variables: with two rows and one column,
  // index 3 is the column variable.
  if (nIndex < 1 || nIndex > def_.AxisCount()) return KS_E_BAD_INDEX;
  const AxisVariable& a = def_.vars[nIndex - 1];
  *pnFlags = a.flags;
  return a.com.CopyTo(ppiKSVariable);
}

HRESULT CKSReport::GetRowVariablesCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = def_.rowCount;
  return S_OK;
}

HRESULT CKSReport::GetColVariablesCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = def_.colCount;
  return S_OK;
}

HRESULT CKSReport::GetEmptyName(LONG nVarIndex, BSTR* pbstrName) {
  if (!pbstrName) return KS_E_NULL_POINTER;
  *pbstrName = nullptr;
  if (nVarIndex < 1 || nVarIndex > def_.AxisCount()) return KS_E_BAD_INDEX;
  return ComMethodEdge([&]() -> HRESULT {
    *pbstrName = def_.vars[nVarIndex - 1].emptyName.copy();
    return S_OK;
  });
}

HRESULT CKSReport::GetTotalName(LONG nVarIndex, BSTR* pbstrName) {
  if (!pbstrName) return KS_E_NULL_POINTER;
  *pbstrName = nullptr;
  if (nVarIndex < 1 || nVarIndex > def_.AxisCount()) return KS_E_BAD_INDEX;
  return ComMethodEdge([&]() -> HRESULT {
    *pbstrName = def_.vars[nVarIndex - 1].totalName.copy();
    return S_OK;
  });
}

HRESULT CKSReport::SetValuesFlag(IKSVariable* piKSVariable, LONG nValuesFlag) {
  ReportVariable* host = Resolve(piKSVariable);
  const int i = host ? def_.FindAxis(host) : -1;
  if (i < 0) return KS_S_NOT_FOUND;
  // The whole value is replaced, unlike SetFlags, which adds bits.
  def_.vars[i].valuesFlag = nValuesFlag;
  return S_OK;
}

HRESULT CKSReport::SetMoveStat(IKSVariable* piKSVariable, LONG nMoveStat) {
  ReportVariable* host = Resolve(piKSVariable);
  // The pointer leads into def_ itself, so writing through it changes the definition. It is used
  // at once and not kept.
  LONG* move = host ? def_.MoveStatOf(host) : nullptr;
  if (!move) return KS_S_NOT_FOUND;
  *move = nMoveStat;
  return S_OK;
}

// ---- Calculation ---------------------------------------------------------

HRESULT CKSReport::Calculate() {
  if (writing_) return KS_S_FORBIDDEN;
  // CollectData alone adds to results of the same key length, so repeated calls accumulate; a
  // fresh calculation must empty them first.
  ClearResults();
  HRESULT hr = CollectData();
  // Compared with S_OK rather than tested by FAILED: a success code such as KS_S_NOT_LINKED also
  // means that no pass was made and there is nothing to finish.
  if (hr != S_OK) return hr;
  return CalculateAndFinish();
}

HRESULT CKSReport::CollectData() {
  if (writing_) return KS_S_FORBIDDEN;
  // The report's own variable lists are never changed by a pass (the paths
  // live in the pass), so every exit leaves them as they were.
  HRESULT hr = ComMethodEdge([&]() { return report::CollectData(def_, base_, results_); });
  // The matrix is told that the call has ended after a failed or aborted pass too.
  if (base_) base_->CallEnded();
  // A pass cut short, by an abort for instance, has already added some records to the cells. They
  // cannot be told apart from earlier passes, so everything goes.
  if (hr != S_OK) ClearResults();
  return hr;
}

HRESULT CKSReport::CalculateAndFinish() {
  if (writing_) return KS_S_FORBIDDEN;
  HRESULT hr = ComMethodEdge([&]() -> HRESULT {
    // Works through the cells already in results_ and reads no records; it does nothing when no
    // derived statistic was asked for.
    report::FinishStatistics(def_, results_);
    report::BuildHeaders(def_, results_, headers_);
    return S_OK;
  });
  // Half-built header keys are dropped, while the collected results stay.
  if (FAILED(hr)) headers_.Clear();
  return hr;
}

HRESULT CKSReport::DataCalculate() {
  if (writing_) return KS_S_FORBIDDEN;
  // As CollectData: the variable lists are never changed (the path tables
  // live in the pass), and anything but S_OK leaves no partial results.
  HRESULT hr = ComMethodEdge([&]() { return report::TableCollect(def_, base_, results_); });
  if (base_) base_->CallEnded();
  if (hr != S_OK) ClearResults();
  return hr;
}

HRESULT CKSReport::CalcTerminate() { return CalculateAndFinish(); }

HRESULT CKSReport::TableCalculate() {
  if (writing_) return KS_S_FORBIDDEN;
  // Calculate has no such test: without variables it works out the single cell keyed by the total.
  if (def_.AxisCount() == 0 && def_.statVars.empty()) return KS_S_EMPTY_ARGUMENT;
  HRESULT hr = DataCalculate();
  if (hr != S_OK) return hr;
  // A failure of the finish (a dictionary read for the headers) is not hidden
  // behind the pass's S_OK.
  return CalcTerminate();
}

// ---- Connection points ---------------------------------------------------

HRESULT CKSReport::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (!ppCP) return E_POINTER;
  *ppCP = nullptr;
  ConnectionPoint* cp = riid == DIID__IKSReportEvents    ? &reportEvents_
                        : riid == DIID__IKSDatasetEvents ? &datasetEvents_
                                                         : nullptr;
  if (!cp) return CONNECT_E_NOCONNECTION;
  *ppCP = cp;
  // The caller receives a counted reference and must release it, as COM requires of interface
  // outputs.
  cp->AddRef();
  return S_OK;
}

void CKSReport::FireUserStatistic(IKSReportsCell* cell) {
  // The variant is not cleared afterwards: that would release a reference on the cell that was
  // never taken.
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_DISPATCH;
  arg.pdispVal = cell;  // borrowed for the call
  reportEvents_.Fire(DISPID_UserStatistic, &arg, 1);
}

// ---- IPersistStream ------------------------------------------------------

HRESULT CKSReport::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_KSReport;
  return S_OK;
}

// For IPersistStream S_OK means changed since the last save, so a container that asks is told to
// save every time.
HRESULT CKSReport::IsDirty() { return S_OK; }

HRESULT CKSReport::Load(IStream* pStm) {
  // The header keys stay: they belong to the definition, which the stream
  // does not hold.
  if (writing_) return KS_S_FORBIDDEN;
  return report::LoadResults(pStm, &results_);
}

// Saving only reads the results, so it is allowed while the HTML is being written. The clear-dirty
// argument is ignored, as no dirty state is kept.
HRESULT CKSReport::Save(IStream* pStm, BOOL) { return report::SaveResults(pStm, results_); }

HRESULT CKSReport::GetSizeMax(ULONGLONG* pcbSize) {
  // The size is set to zero so that a caller who overlooks E_NOTIMPL does not read an
  // uninitialised number.
  if (pcbSize) *pcbSize = 0;
  return E_NOTIMPL;
}

}  // namespace tessel
