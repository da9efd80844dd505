// CKSReportsTemplate: one stored report definition (reports_template.h).
#include "report_adapters/reports_template.h"

#include "com/com_error.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_report.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_variable.h"
#include "report_adapters/reports_template_set.h"
#include "streams/stream_io.h"

namespace tessel {
namespace {

// Holds one stored report definition in plain fields and lists, edits and queries it through COM
// methods, rebuilds a live report from it and moves it to and from a stream. Edits change a member
// and then call Modified, which passes the change on to the set that holds the template, when
// there is one. Variables are kept in a list that grows at its end, and their extras are keyed by
// position in that list, so both are emptied together. RestoreReport needs a parent, since it
// looks its codes up in the set's dataset.
bool SameText(const _bstr_t& a, const _bstr_t& b) { return BstrView(a.GetBSTR()) == BstrView(b.GetBSTR()); }

bool HasText(const _bstr_t& b) { return !BstrView(b.GetBSTR()).empty(); }

// A copy for an out parameter: an empty string rather than null.
HRESULT CopyText(const _bstr_t& b, BSTR* out) {
  *out = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    *out = SysAllocStringLen(BstrView(b.GetBSTR()).data(), static_cast<UINT>(BstrView(b.GetBSTR()).size()));
    // The length comes from the view, so an empty text still gives an allocated string of length
    // 0, and a null result means that memory ran out.
    if (!*out) return E_OUTOFMEMORY;
    return S_OK;
  });
}

}  // namespace

void CKSReportsTemplate::Modified() {
  if (parent_) parent_->SetModified();
}

// AddVariablesInfo accepts a pair that is already listed, so the first match wins: with (5, 1)
// stored at positions 0 and 2 the result is 0, and the extras of that pair belong to position 0.
int CKSReportsTemplate::FindVariable(LONG code, LONG matrix) const {
  for (std::size_t i = 0; i < variables_.size(); ++i)
    if (variables_[i].code == code && variables_[i].matrix == matrix) return static_cast<int>(i);
  return -1;
}

// A missing entry is made with empty names and zeros. When the result is not S_OK, *extra stays
// null, so callers return before they use it.
HRESULT CKSReportsTemplate::ExtraOf(LONG code, LONG matrix, bool refuseStat, Extra** extra) {
  *extra = nullptr;
  const int i = FindVariable(code, matrix);
  if (i < 0) return KS_S_NOT_FOUND;
  if (refuseStat && (variables_[i].flags & RF_STAT)) return KS_S_FORBIDDEN;
  *extra = &extras_[i];
  return S_OK;
}

HRESULT CKSReportsTemplate::AddVariablesInfo(LONG nVariablesCode, LONG nMatrixCode, LONG nFlags) {
  return ComMethodEdge([&]() -> HRESULT {
    // New entries go to the end, so the positions that serve as keys in extras_ stay valid. If
    // push_back throws, Modified is not reached.
    variables_.push_back({nVariablesCode, nMatrixCode, nFlags});
    Modified();
    return S_OK;
  });
}

HRESULT CKSReportsTemplate::AddContextInfo(LONG nContextCode, LONG nMatrixCode, LONG nFlags) {
  return ComMethodEdge([&]() -> HRESULT {
    contexts_.push_back({nContextCode, nMatrixCode, nFlags});
    Modified();
    return S_OK;
  });
}

HRESULT CKSReportsTemplate::SetStatistic(LONG nStatistic) {
  statistic_ = nStatistic;
  Modified();
  return S_OK;
}

HRESULT CKSReportsTemplate::SetPrecision(LONG nPrecision) {
  precision_ = nPrecision;
  Modified();
  return S_OK;
}

HRESULT CKSReportsTemplate::SetStatisticName(LONG nIDStatistic, BSTR bstrName) {
  return ComMethodEdge([&]() -> HRESULT {
    // The copy leaves the caller's BSTR with the caller. The right side of the assignment is
    // evaluated first, so a failed copy adds no map entry; a second call with the same id replaces
    // the name.
    statNames_[nIDStatistic] = _bstr_t(bstrName, true);
    Modified();
    return S_OK;
  });
}

HRESULT CKSReportsTemplate::GetVariablesInfoCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(variables_.size());
  return S_OK;
}

HRESULT CKSReportsTemplate::GetContextInfoCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(contexts_.size());
  return S_OK;
}

namespace {
// The list type is left to auto because Info is private to the class and cannot be named here.
// Indexes count from 1: with three entries, 3 reads list[2], while 0 and 4 give KS_E_BAD_INDEX
// with the outputs already zeroed.
HRESULT InfoAt(const auto& list, LONG nIndex, LONG* a, LONG* b, LONG* c) {
  if (!a || !b || !c) return KS_E_NULL_POINTER;
  *a = *b = *c = 0;
  if (nIndex < 1 || nIndex > static_cast<LONG>(list.size())) return KS_E_BAD_INDEX;
  *a = list[nIndex - 1].code;
  *b = list[nIndex - 1].matrix;
  *c = list[nIndex - 1].flags;
  return S_OK;
}
}  // namespace

HRESULT CKSReportsTemplate::GetVariablesInfo(LONG nIndex, LONG* pnVariablesCode, LONG* pnMatrixCode, LONG* pnFlags) {
  return InfoAt(variables_, nIndex, pnVariablesCode, pnMatrixCode, pnFlags);
}

HRESULT CKSReportsTemplate::GetContextInfo(LONG nIndex, LONG* pnContextCode, LONG* pnMatrixCode, LONG* pnFlags) {
  return InfoAt(contexts_, nIndex, pnContextCode, pnMatrixCode, pnFlags);
}

HRESULT CKSReportsTemplate::GetStatistic(LONG* pnStatistic) {
  if (!pnStatistic) return KS_E_NULL_POINTER;
  *pnStatistic = statistic_;
  return S_OK;
}

HRESULT CKSReportsTemplate::GetPrecision(LONG* pnPrecision) {
  if (!pnPrecision) return KS_E_NULL_POINTER;
  *pnPrecision = precision_;
  return S_OK;
}

HRESULT CKSReportsTemplate::GetStatisticName(LONG nIDStatistic, BSTR* pbstrName) {
  if (!pbstrName) return KS_E_NULL_POINTER;
  *pbstrName = nullptr;
  auto it = statNames_.find(nIDStatistic);
  if (it == statNames_.end()) return KS_S_NOT_FOUND;
  return CopyText(it->second, pbstrName);
}

HRESULT CKSReportsTemplate::SetFlags(LONG nFlags) {
  flags_ |= nFlags;
  Modified();
  return S_OK;
}

HRESULT CKSReportsTemplate::GetFlags(LONG* pnFlags) {
  if (!pnFlags) return KS_E_NULL_POINTER;
  *pnFlags = flags_;
  return S_OK;
}

HRESULT CKSReportsTemplate::SetMatrCodeToCalc(LONG nMatrCodeToCalc) {
  matrixToCalc_ = nMatrCodeToCalc;
  Modified();
  return S_OK;
}

HRESULT CKSReportsTemplate::GetMatrCodeToCalc(LONG* pnMatrCodeToCalc) {
  if (!pnMatrCodeToCalc) return KS_E_NULL_POINTER;
  *pnMatrCodeToCalc = matrixToCalc_;
  return S_OK;
}

HRESULT CKSReportsTemplate::SetSettings(LONG nSettings) {
  // Bits are added to those already set, starting from the SET_ABS of a new template, so a call
  // here cannot take a bit away. SetFlags adds up in the same way: 1 and then 4 leaves 5.
  settings_ |= nSettings;
  Modified();
  return S_OK;
}

HRESULT CKSReportsTemplate::GetSettings(LONG* pnSettings) {
  if (!pnSettings) return KS_E_NULL_POINTER;
  *pnSettings = settings_;
  return S_OK;
}

HRESULT CKSReportsTemplate::SetReportsName(BSTR bstrName) {
  return ComMethodEdge([&]() -> HRESULT {
    name_ = _bstr_t(bstrName, true);
    Modified();
    return S_OK;
  });
}

HRESULT CKSReportsTemplate::GetReportsName(BSTR* pbstrName) {
  if (!pbstrName) return KS_E_NULL_POINTER;
  return CopyText(name_, pbstrName);
}

// Name, comment, base matrix, user precision and partition code are kept. variables_ and extras_
// must be emptied together, because an extra left behind would attach itself to whichever variable
// is added next at its position.
HRESULT CKSReportsTemplate::Clear() {
  contexts_.clear();
  variables_.clear();
  statNames_.clear();
  extras_.clear();
  statistic_ = settings_ = precision_ = matrixToCalc_ = flags_ = 0;
  Modified();
  return S_OK;
}

// No method of the interface sets this code: the set assigns it through SetPartitionCode, and Read
// restores it.
HRESULT CKSReportsTemplate::GetPartitionsCode(LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = partition_;
  return S_OK;
}

HRESULT CKSReportsTemplate::IsContextUsing(LONG nContextCode, LONG nMatrixCode, LONG* pnResult) {
  if (!pnResult) return KS_E_NULL_POINTER;
  *pnResult = 0;
  for (const Info& c : contexts_)
    if (c.code == nContextCode && c.matrix == nMatrixCode) *pnResult = 1;
  return S_OK;
}

HRESULT CKSReportsTemplate::IsVariablesUsing(LONG nVariablesCode, LONG nMatrixCode, LONG* pnResult) {
  if (!pnResult) return KS_E_NULL_POINTER;
  *pnResult = FindVariable(nVariablesCode, nMatrixCode) >= 0 ? 1 : 0;
  return S_OK;
}

HRESULT CKSReportsTemplate::SetReportsParentCode(LONG nMatrixCode) {
  baseMatrix_ = nMatrixCode;
  Modified();
  return S_OK;
}

HRESULT CKSReportsTemplate::GetReportsParentCode(LONG* pnMatrixCode) {
  if (!pnMatrixCode) return KS_E_NULL_POINTER;
  *pnMatrixCode = baseMatrix_;
  return S_OK;
}

HRESULT CKSReportsTemplate::SetComment(BSTR bstrComment) {
  return ComMethodEdge([&]() -> HRESULT {
    comment_ = _bstr_t(bstrComment, true);
    Modified();
    return S_OK;
  });
}

HRESULT CKSReportsTemplate::GetComment(BSTR* pbstrComment) {
  if (!pbstrComment) return KS_E_NULL_POINTER;
  return CopyText(comment_, pbstrComment);
}

HRESULT CKSReportsTemplate::SetUserPrecision(LONG nPrecision) {
  userPrecision_ = nPrecision;
  Modified();
  return S_OK;
}

HRESULT CKSReportsTemplate::GetUserPrecosion(LONG* pnPrecision) {
  if (!pnPrecision) return KS_E_NULL_POINTER;
  *pnPrecision = userPrecision_;
  return S_OK;
}

HRESULT CKSReportsTemplate::ResetFlags(LONG nFlags) {
  if (flags_ & nFlags) flags_ ^= nFlags;
  Modified();
  return S_OK;
}

// The four extras setters mark the set modified too, so that no edit is
// lost on save.
HRESULT CKSReportsTemplate::SetEmptyName(LONG nVariablesCode, LONG nMatrixCode, BSTR bstrName) {
  return ComMethodEdge([&]() -> HRESULT {
    Extra* e = nullptr;
    // The true refuses variables flagged RF_STAT, as SetTotalName and SetValuesFlag do too. Any
    // result other than S_OK leaves before Modified, so a refused edit does not mark the set.
    if (HRESULT hr = ExtraOf(nVariablesCode, nMatrixCode, true, &e); hr != S_OK) return hr;
    e->emptyName = _bstr_t(bstrName, true);
    Modified();
    return S_OK;
  });
}

HRESULT CKSReportsTemplate::SetTotalName(LONG nVariablesCode, LONG nMatrixCode, BSTR bstrName) {
  return ComMethodEdge([&]() -> HRESULT {
    Extra* e = nullptr;
    if (HRESULT hr = ExtraOf(nVariablesCode, nMatrixCode, true, &e); hr != S_OK) return hr;
    e->totalName = _bstr_t(bstrName, true);
    Modified();
    return S_OK;
  });
}

HRESULT CKSReportsTemplate::SetValuesFlag(LONG nVariablesCode, LONG nMatrixCode, LONG nFlag) {
  return ComMethodEdge([&]() -> HRESULT {
    Extra* e = nullptr;
    if (HRESULT hr = ExtraOf(nVariablesCode, nMatrixCode, true, &e); hr != S_OK) return hr;
    e->valuesFlag = nFlag;
    Modified();
    return S_OK;
  });
}

HRESULT CKSReportsTemplate::SetMoveStat(LONG nVariablesCode, LONG nMatrixCode, LONG nMoveStat) {
  return ComMethodEdge([&]() -> HRESULT {
    Extra* e = nullptr;
    // The false lets RF_STAT variables through, unlike the three setters above.
    if (HRESULT hr = ExtraOf(nVariablesCode, nMatrixCode, false, &e); hr != S_OK) return hr;
    e->moveStat = nMoveStat;
    Modified();
    return S_OK;
  });
}

HRESULT CKSReportsTemplate::GetMoveStat(LONG nVariablesCode, LONG nMatrixCode, LONG* pnMoveStat) {
  if (!pnMoveStat) return KS_E_NULL_POINTER;
  *pnMoveStat = 0;
  const int i = FindVariable(nVariablesCode, nMatrixCode);
  if (i < 0) return KS_S_NOT_FOUND;
  // A listed variable without extras reads as 0 with S_OK. Using find instead of operator[] keeps
  // this getter from adding an entry that would later be saved and compared.
  auto it = extras_.find(i);
  if (it != extras_.end()) *pnMoveStat = it->second.moveStat;
  return S_OK;
}

// --- RestoreReport -----------------------------------------------------------------

HRESULT CKSReportsTemplate::RestoreReport(IKSReport** ppiKSReport) {
  if (!ppiKSReport) return KS_E_NULL_POINTER;
  *ppiKSReport = nullptr;
  // The report is built in a local pointer and handed over by Detach at the end, so each early
  // return releases the unfinished report and leaves *ppiKSReport null.
  return ComMethodEdge([&]() -> HRESULT {
    ComPtr<IKSDataset> dataset;
    // A set without a dataset hands back null, and a template outside a set skips the call; both
    // cases end in KS_E_NO_PARENT.
    if (parent_) parent_->GetParent(dataset.Put());
    if (!dataset) return KS_E_NO_PARENT;
    ComPtr<IKSMatrix> base;
    HRESULT hr = dataset->GetMatrix(baseMatrix_, base.Put());
    if (hr != S_OK) return hr;
    if (!base) return KS_E_NULL_OBJECT;
    ComPtr<IKSReport> report;
    hr = base->CreateReport(report.Put());
    if (hr != S_OK) return hr;
    if (!report) return KS_E_NULL_OBJECT;

    // The loop needs the position as well as the entry, because extras are keyed by it.
    // SetVariable comes first, since the extras are then set on that same variable object.
    for (std::size_t i = 0; i < variables_.size(); ++i) {
      const Info& info = variables_[i];
      ComPtr<IKSMatrix> m;
      hr = dataset->GetMatrix(info.matrix, m.Put());
      if (hr != S_OK) return hr;
      if (!m) return KS_E_NULL_OBJECT;
      ComPtr<IKSVariable> v;
      hr = m->GetVariable(info.code, v.Put());
      if (hr != S_OK) return hr;
      if (!v) return KS_E_NULL_OBJECT;
      hr = report->SetVariable(info.flags, v);
      if (hr != S_OK) return hr;
      auto it = extras_.find(static_cast<LONG>(i));
      if (it == extras_.end()) continue;
      const Extra& e = it->second;
      // An empty name, or a number of 0 or less, is not passed on, so the report keeps its own
      // value.
      if (HasText(e.emptyName)) report->SetEmptyName(v, e.emptyName.GetBSTR());
      if (HasText(e.totalName)) report->SetTotalName(v, e.totalName.GetBSTR());
      if (e.valuesFlag > 0) report->SetValuesFlag(v, e.valuesFlag);
      if (e.moveStat > 0) report->SetMoveStat(v, e.moveStat);
    }
    // A template without a matrix to calculate (code 0) leaves the report's
    // own choice.
    if (matrixToCalc_ != 0) {
      ComPtr<IKSMatrix> calc;
      hr = dataset->GetMatrix(matrixToCalc_, calc.Put());
      if (hr != S_OK) return hr;
      hr = report->SetBaseToCalculation(calc);
      if (hr != S_OK) return hr;
    }
    for (const auto& [id, name] : statNames_) report->SetStatName(id, name.GetBSTR());
    report->SetReportsName(name_.GetBSTR());
    report->SetStatistics(statistic_);
    report->SetSettings(settings_);
    report->SetPrecision(precision_);
    report->SetUserPrecision(userPrecision_);
    report->SetFlags(flags_);
    *ppiKSReport = report.Detach();
    return S_OK;
  });
}

// --- Equality and the stream ---------------------------------------------------------

bool CKSReportsTemplate::SameAs(const CKSReportsTemplate& o) const {
  // Both lists are compared in order, so the same variables added in a different order make a
  // different template.
  if (!SameText(comment_, o.comment_) || baseMatrix_ != o.baseMatrix_ || matrixToCalc_ != o.matrixToCalc_ ||
      variables_ != o.variables_ || contexts_ != o.contexts_ || flags_ != o.flags_ || statistic_ != o.statistic_ ||
      settings_ != o.settings_ || precision_ != o.precision_ || userPrecision_ != o.userPrecision_)
    return false;
  // Ids are unique within a map, so equal sizes and a match for each id on this side rule out an
  // additional one on the other side. The extras are compared the same way.
  if (statNames_.size() != o.statNames_.size()) return false;
  for (const auto& [id, name] : statNames_) {
    auto it = o.statNames_.find(id);
    if (it == o.statNames_.end() || !SameText(name, it->second)) return false;
  }
  if (extras_.size() != o.extras_.size()) return false;
  for (const auto& [i, e] : extras_) {
    auto it = o.extras_.find(i);
    if (it == o.extras_.end()) return false;
    const Extra& f = it->second;
    if (!SameText(e.emptyName, f.emptyName) || !SameText(e.totalName, f.totalName) || e.valuesFlag != f.valuesFlag ||
        e.moveStat != f.moveStat)
      return false;
  }
  return true;
}

// The three list counts stand together before the base matrix, and the items follow after the
// reserved number. With empty strings and lists the record is thirteen 4-byte numbers and two
// 4-byte string lengths, 52 + 8 = 60 bytes, which is the minimum the set's Read counts with. A
// change of layout has to be made in Write, Read and that minimum together.
void CKSReportsTemplate::Write(CStreamIO& out) const {
  out.WriteI4(partition_);
  out.WriteBstr(name_.GetBSTR());
  out.WriteI4(statistic_);
  out.WriteI4(settings_);
  out.WriteI4(flags_);
  out.WriteI4(precision_);
  out.WriteI4(userPrecision_);
  out.WriteI4(matrixToCalc_);
  out.WriteI4(static_cast<LONG>(contexts_.size()));
  out.WriteI4(static_cast<LONG>(variables_.size()));
  out.WriteI4(static_cast<LONG>(statNames_.size()));
  out.WriteI4(baseMatrix_);
  out.WriteBstr(comment_.GetBSTR());
  out.WriteI4(0);
  // Contexts go before variables, as Read expects. Both use the same 12-byte item, so the reader
  // could not notice if the two lists were exchanged.
  for (const auto* list : {&contexts_, &variables_})
    for (const Info& i : *list) {
      out.WriteI4(i.code);
      out.WriteI4(i.matrix);
      out.WriteI4(i.flags);
    }
  for (const auto& [id, name] : statNames_) {
    out.WriteI4(id);
    out.WriteBstr(name.GetBSTR());
  }
  out.WriteI4(static_cast<LONG>(extras_.size()));
  for (const auto& [i, e] : extras_) {
    out.WriteI4(i);
    out.WriteBstr(e.emptyName.GetBSTR());
    out.WriteBstr(e.totalName.GetBSTR());
    out.WriteI4(e.valuesFlag);
    out.WriteI4(e.moveStat);
  }
}

// Fields are overwritten while they are read, so a failure part-way leaves old and new values
// mixed. The set therefore reads into new templates and takes them over at the end. Modified is
// not called, since loading is not an edit.
void CKSReportsTemplate::Read(CStreamIO& in) {
  partition_ = in.ReadI4();
  name_ = in.ReadBstr();
  statistic_ = in.ReadI4();
  settings_ = in.ReadI4();
  flags_ = in.ReadI4();
  precision_ = in.ReadI4();
  userPrecision_ = in.ReadI4();
  matrixToCalc_ = in.ReadI4();
  // Counts are checked against the bytes left below, where their items are
  // read (each context or variable info takes 12 bytes, a statistic name 8).
  const LONG c = in.ReadI4();
  const LONG v = in.ReadI4();
  const LONG n = in.ReadI4();
  baseMatrix_ = in.ReadI4();
  comment_ = in.ReadBstr();
  in.ReadI4();  // reserved
  // The division gives the number of whole items that fit: with 40 bytes left and 12 per item, 40
  // / 12 = 3, so a count of 4 fails. Each check runs ahead of reserve, so that a damaged count
  // does not ask for a huge allocation.
  auto check = [&](LONG count, std::size_t bytes, const char* what) {
    if (count < 0) in.Fail(std::string("negative ") + what);
    if (static_cast<ULONGLONG>(count) > in.Remaining() / bytes)
      in.Fail(std::string(what) + " " + std::to_string(count) + " does not fit in the bytes left");
  };
  check(c, 12, "context info count");
  contexts_.clear();
  contexts_.reserve(static_cast<std::size_t>(c));
  for (LONG i = 0; i < c; ++i) {
    Info info;
    info.code = in.ReadI4();
    info.matrix = in.ReadI4();
    info.flags = in.ReadI4();
    contexts_.push_back(info);
  }
  check(v, 12, "variable info count");
  variables_.clear();
  variables_.reserve(static_cast<std::size_t>(v));
  for (LONG i = 0; i < v; ++i) {
    Info info;
    info.code = in.ReadI4();
    info.matrix = in.ReadI4();
    info.flags = in.ReadI4();
    variables_.push_back(info);
  }
  check(n, 8, "statistic name count");
  statNames_.clear();
  for (LONG i = 0; i < n; ++i) {
    const LONG id = in.ReadI4();
    // Write walks a map and so cannot produce a repeated id. Without this test the later name
    // would silently replace the earlier one.
    if (statNames_.contains(id)) in.Fail("repeated statistic id " + std::to_string(id));
    statNames_[id] = in.ReadBstr();
  }
  const LONG x = in.ReadCount(20, "variable extra count");
  extras_.clear();
  for (LONG i = 0; i < x; ++i) {
    const LONG index = in.ReadI4();
    // With v = 3 the valid positions are 0 to 2. An extra beyond them would attach itself to a
    // variable added later.
    if (index < 0 || index >= v) in.Fail("variable extra index " + std::to_string(index) + " out of range");
    if (extras_.contains(index)) in.Fail("repeated variable extra index " + std::to_string(index));
    Extra e;
    e.emptyName = in.ReadBstr();
    e.totalName = in.ReadBstr();
    e.valuesFlag = in.ReadI4();
    e.moveStat = in.ReadI4();
    extras_[index] = std::move(e);
  }
}

}  // namespace tessel
