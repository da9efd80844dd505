// CKSVariable: description, type, flags, dictionary methods and the vector
// and dependency methods.
#include "variable.h"

#include "dataset.h"
#include "ks_interfaces/ks_results.h"
#include "matrix.h"

namespace tessel {
namespace {

bool IsBaseType(LONG base) { return base == VT_LONG || base == VT_DOUBLE || base == VT_DATETIME || base == VT_STRING; }

// Frees the string *out held before, so it has to be null or a valid BSTR on entry.
HRESULT CopyOut(const _bstr_t& s, BSTR* out) {
  SysFreeString(*out);
  *out = s.copy();
  // A null source gives null and S_OK; null from any other source means the copy could not be
  // allocated.
  return (*out || s.IsNull()) ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

CKSVariable::CKSVariable() = default;
CKSVariable::~CKSVariable() = default;

// Maps a variable type to a cell type; 0 means no cells. Select, vector and back-link variables
// hold codes or record numbers, so they get long cells whatever their base type: VT_SELECT |
// VT_STRING | VT_MULTI_DATA gives CT_LONG_VECTOR.
LONG CKSVariable::CellTypeOf(LONG type) {
  const bool multi = type & VT_MULTI_DATA;
  if (type & (VT_SELECT | VT_VALUES_VECTOR | VT_BACKLINK)) return multi ? CT_LONG_VECTOR : CT_LONG;
  switch (type & VT_TYPE_MASK) {
    case VT_LONG:
      return multi ? CT_LONG_VECTOR : CT_LONG;
    case VT_DOUBLE:
      return multi ? CT_DOUBLE_VECTOR : CT_DOUBLE;
    case VT_DATETIME:
      return multi ? CT_DATE_VECTOR : CT_DATE;
    case VT_STRING:
      // Text has no list cells. SetType refuses this combination without VT_SELECT, so that a
      // variable does not end up with no column.
      return multi ? 0 : CT_STRING;
    default:
      return 0;
  }
}

// Replaces the column and so drops its cells. SetType calls it only when there are no records, and
// after storing the new type that CellType goes by.
void CKSVariable::MakeColumnForType() {
  column_ = MakeColumn(CellType());
  if (column_ && desc_.recordCount > 0) column_->Append(static_cast<std::size_t>(desc_.recordCount));
}

CCellValue CKSVariable::NewCell() const {
  const LONG t = CellType();
  if (t == 0) COM_THROW(KS_E_BAD_TYPE);
  return CCellValue(t);
}

void CKSVariable::SetCode(LONG code) {
  // A code is given once: later calls are ignored, because link lists and the dataset refer to the
  // variable by code.
  if (code_ != 0) return;
  code_ = code;
  if (parent_) parent_->SetModified();
  desc_.flags |= VF_MODIFIED_DESC;
}

void CKSVariable::SetFullLoading(bool on) {
  const LONG before = desc_.flags;
  if (on)
    desc_.flags |= VF_FULL_LOADING;
  else
    desc_.flags &= ~VF_FULL_LOADING;
  if (desc_.flags == before) return;
  desc_.flags |= VF_MODIFIED_DESC;
  // The index of variable-record data follows the loading mode.
  const LONG cellType = CellType();
  if (blockSize_ > 0 && desc_.recordCount > 0 && cellType != 0 && FixedSlotWidth(cellType) == 0)
    desc_.flags |= VF_MODIFIED_DATA;
}

// With `changed` false only the pointer is set, and the stored back-link code and the modified
// flag stay as they were.
void CKSVariable::SetBackLinkVariable(CKSVariable* v, bool changed) {
  backLink_ = v;
  if (!changed) return;
  desc_.backLinkCode = v ? v->Code() : 0;
  desc_.flags |= VF_MODIFIED_DESC;
}

bool CKSVariable::HasRegistrations() const {
  return !desc_.formulaInputs.empty() || !desc_.valueDictators.empty() || !desc_.dictators.empty();
}

void CKSVariable::MarkRecalculate() {
  if (IsComputed()) desc_.flags |= VF_RECALCULATE;
}

// --- Type ----------------------------------------------------------------------------

HRESULT CKSVariable::CreateVectorMatrix(LONG* code) {
  if (vectorMatrix_) {
    *code = vectorMatrix_->Code();
    return S_OK;
  }
  if (!parent_) return KS_E_NO_PARENT;
  if (parent_->Flags() & MF_UNIQUE_RECORD) return KS_S_FORBIDDEN;
  CKSDataset* dataset = parent_->Parent();
  if (!dataset) return KS_E_NO_PARENT;
  ComPtr<IKSMatrix> made;
  HRESULT hr = dataset->AddMatrix(code, desc_.name.GetBSTR(), made.Put());
  if (hr != S_OK) return hr;
  // AddMatrix hands out only the interface, so the class is looked up by the code it wrote to
  // *code.
  CKSMatrix* vm = dataset->FindMatrix(*code);
  vm->SetLinkVariable(this);
  hr = vm->SetFlags(MF_VECTOR | MF_FULL_LOADING);
  vectorMatrix_ = vm;
  dataset->AddLink(parent_->Code(), code_, *code);
  return hr;
}

// The general refusals come first and change nothing. Then a vector or back-link type is set up on
// a variable without records, a variable with records is dealt with apart, and last a plain type
// is stored. Each path that stores a type also marks the description and rebuilds the column.
HRESULT CKSVariable::SetType(LONG nType) {
  return ComMethodEdge([&]() -> HRESULT {
    const LONG kinds = VT_VALUES_VECTOR | VT_BACKLINK;
    if (!IsBaseType(nType & VT_TYPE_MASK) && !(nType & kinds)) return KS_E_BAD_TYPE;
    const LONG current = desc_.type;
    if (nType == current) return S_OK;
    if ((nType & VT_FUNCTION) && (desc_.flags & VF_DEPENDENT_VALUE)) return KS_S_FORBIDDEN;
    // Several texts per cell are possible only through a dictionary, where the cell holds codes;
    // CellTypeOf has no cell type for the rest.
    if ((nType & VT_STRING) && (nType & VT_MULTI_DATA) && !(nType & VT_SELECT)) return KS_S_FORBIDDEN;
    // A vector or back-link variable keeps its kind.
    if ((current & kinds) && (nType & kinds) != (current & kinds)) return KS_S_FORBIDDEN;
    const LONG records = desc_.recordCount;

    if (records == 0 && (nType & kinds)) {
      if (current & kinds) return S_OK;
      if (nType & VT_VALUES_VECTOR) {
        LONG code = 0;
        HRESULT hr = CreateVectorMatrix(&code);
        if (hr != S_OK) return hr;
        // Other bits of nType are dropped: VT_VALUES_VECTOR | VT_STRING is stored as
        // VT_VALUES_VECTOR | VT_LONG, since the cells hold record numbers.
        desc_.type = VT_VALUES_VECTOR | VT_LONG;
        if (nType & VT_MULTI_DATA) {
          desc_.type |= VT_MULTI_DATA;
          vectorMatrix_->SetFlags(MF_MULTI_DATA);
        }
      } else {
        desc_.type = VT_BACKLINK | VT_LONG;
      }
      desc_.flags |= VF_MODIFIED_DESC;
      MakeColumnForType();
      return S_OK;
    }
    if (records > 0) {
      LONG used = 0;
      IsUsed(&used);
      const LONG base = current & VT_TYPE_MASK;
      // With records, these changes are refused outright: a variable in use, a vector or back link
      // on either side, several values cut to one, a plain variable made computed, and a date
      // turned into anything but text or the reverse. VT_DATETIME to VT_DOUBLE is one such case.
      if (used || (current & kinds) || (nType & kinds) || ((current & VT_MULTI_DATA) && !(nType & VT_MULTI_DATA)) ||
          ((nType & VT_FUNCTION) && !(current & VT_FUNCTION)) || (base == VT_DATETIME && !(nType & VT_STRING)) ||
          ((nType & VT_DATETIME) && !(current & VT_STRING)))
        return KS_S_FORBIDDEN;
      // Converting the cells of existing records (and building or dropping
      // a dictionary from them) comes with the value dictionary.
      return E_NOTIMPL;
    }
    if ((current & VT_FUNCTION) && !(nType & VT_FUNCTION)) {
      if (!desc_.formulaInputs.empty()) return E_NOTIMPL;
      // Only a computed variable without a dictionary has a formula of its own; SetFormula refuses
      // the other kind, so there is nothing to clear for it.
      if (current & VT_SELECT) {
        if (desc_.valuesCount > 0) return E_NOTIMPL;
      } else {
        desc_.formula = _bstr_t();
      }
    }
    if ((current & VT_SELECT) && (nType & VT_SELECT)) {
      if ((current & VT_TYPE_MASK) != (nType & VT_TYPE_MASK) && desc_.valuesCount > 0) return E_NOTIMPL;
    } else if ((current & VT_SELECT) && desc_.valuesCount > 0) {
      // Without VT_SELECT the dictionary has no use. VF_MODIFIED_VALUES records that the stored
      // values changed too, apart from the description.
      desc_.valuesCount = 0;
      desc_.flags |= VF_MODIFIED_VALUES;
    }
    desc_.type = nType;
    desc_.flags |= VF_MODIFIED_DESC;
    MakeColumnForType();
    return S_OK;
  });
}

HRESULT CKSVariable::GetType(LONG* pnType) {
  if (!pnType) return KS_E_NULL_POINTER;
  *pnType = desc_.type;
  return S_OK;
}

HRESULT CKSVariable::GetCode(LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = code_;
  return S_OK;
}

// --- Texts ---------------------------------------------------------------------------

HRESULT CKSVariable::SetName(BSTR bstrName) {
  return ComMethodEdge([&]() -> HRESULT {
    // A null and an empty string have equal views, so the null test keeps them apart. An unchanged
    // name does not set the modified flag.
    if (desc_.name.View() == BstrView(bstrName) && desc_.name.IsNull() == (bstrName == nullptr)) return S_OK;
    // `true` makes _bstr_t copy the string; without a copy it would take over and free the
    // caller's BSTR.
    desc_.name = _bstr_t(bstrName, true);
    desc_.flags |= VF_MODIFIED_DESC;
    return S_OK;
  });
}

HRESULT CKSVariable::GetName(BSTR* pbstrName) {
  if (!pbstrName) return KS_E_NULL_POINTER;
  return CopyOut(desc_.name, pbstrName);
}

HRESULT CKSVariable::SetComment(BSTR bstrComment) {
  return ComMethodEdge([&]() -> HRESULT {
    if (desc_.comment.View() == BstrView(bstrComment) && desc_.comment.IsNull() == (bstrComment == nullptr))
      return S_OK;
    desc_.comment = _bstr_t(bstrComment, true);
    desc_.flags |= VF_MODIFIED_DESC;
    return S_OK;
  });
}

HRESULT CKSVariable::GetComment(BSTR* pbstrComment) {
  if (!pbstrComment) return KS_E_NULL_POINTER;
  return CopyOut(desc_.comment, pbstrComment);
}

HRESULT CKSVariable::SetFormula(BSTR bstrFormula) {
  if (SysStringLen(bstrFormula) == 0) return KS_S_EMPTY_ARGUMENT;
  if ((desc_.type & VT_FUNCTION) && (desc_.type & VT_SELECT)) return KS_S_FORBIDDEN;
  // Compiling the formula and registering its variables need the formula
  // engine.
  return E_NOTIMPL;
}

HRESULT CKSVariable::GetFormula(BSTR* pbstrFormula) {
  if (!pbstrFormula) return KS_E_NULL_POINTER;
  return CopyOut(desc_.formula, pbstrFormula);
}

HRESULT CKSVariable::GetParent(IKSMatrix** ppiKSMatrix) {
  if (!ppiKSMatrix) return KS_E_NULL_POINTER;
  *ppiKSMatrix = parent_;
  if (parent_) parent_->AddRef();
  return S_OK;
}

// --- Flags ---------------------------------------------------------------------------

HRESULT CKSVariable::GetFlags(LONG* pnFlags) {
  if (!pnFlags) return KS_E_NULL_POINTER;
  *pnFlags = desc_.flags;
  return S_OK;
}

// Adds bits and leaves the others set. A bit that does not suit the variable is dropped while the
// rest still apply: VF_DEPENDENT_VALUE | VF_OPTIMIZATION on a variable without VT_SELECT sets
// VF_OPTIMIZATION and answers KS_S_FORBIDDEN.
HRESULT CKSVariable::SetFlags(LONG nFlags) {
  // Whole loading is the only mode yet, so VF_FULL_LOADING changes nothing
  // but the stored word.
  if (nFlags & VF_RECALCULATE) InvalidateUsers();
  HRESULT result = S_OK;
  // Value conditions belong to dictionary entries, so they need VT_SELECT and values that are not
  // computed.
  if ((nFlags & VF_DEPENDENT_VALUE) && (!(desc_.type & VT_SELECT) || (desc_.type & VT_FUNCTION))) {
    nFlags &= ~VF_DEPENDENT_VALUE;
    result = KS_S_FORBIDDEN;
  }
  // The flag says that others depend on this variable's values, so it cannot be set while no
  // dependent is registered; ResetFlags keeps it for as long as there is one.
  if ((nFlags & VF_DICTATE_VALUE) && desc_.valueDependents.empty()) {
    nFlags &= ~VF_DICTATE_VALUE;
    result = KS_S_FORBIDDEN;
  }
  if ((nFlags & VF_DEPENDENT) && (desc_.type & (VT_BACKLINK | VT_FUNCTION))) {
    nFlags &= ~VF_DEPENDENT;
    result = KS_S_FORBIDDEN;
  }
  desc_.flags |= nFlags | VF_MODIFIED_DESC;
  return result;
}

HRESULT CKSVariable::ResetFlags(LONG nFlags) {
  if ((nFlags & VF_FROM_VECTOR) && (desc_.flags & VF_FROM_VECTOR)) return KS_S_FORBIDDEN;
  if ((nFlags & VF_DICTATE_VALUE) && !desc_.valueDependents.empty()) return KS_S_FORBIDDEN;
  if (nFlags & VF_DEPENDENT_VALUE) {
    if (!(desc_.type & VT_SELECT) || (desc_.type & VT_FUNCTION)) return S_OK;
    // Dropping value conditions unregisters them from their variables and
    // clears the value formulas of the dictionary.
    if (!desc_.valueDictators.empty() || desc_.valuesCount > 0) return E_NOTIMPL;
  }
  if ((nFlags & VF_DEPENDENT) && (desc_.flags & VF_DEPENDENT)) {
    if (!desc_.dictators.empty()) return E_NOTIMPL;
    desc_.formula = _bstr_t();
  }
  if (desc_.flags & nFlags) desc_.flags ^= nFlags;
  desc_.flags |= VF_MODIFIED_DESC;
  return S_OK;
}

HRESULT CKSVariable::SetFlagsEx(LONG nFlagsEx) {
  desc_.flagsEx |= nFlagsEx;
  desc_.flags |= VF_MODIFIED_DESC;
  return S_OK;
}

HRESULT CKSVariable::ResetFlagsEx(LONG nFlagsEx) {
  if (desc_.flagsEx & nFlagsEx) desc_.flagsEx ^= nFlagsEx;
  desc_.flags |= VF_MODIFIED_DESC;
  return S_OK;
}

HRESULT CKSVariable::GetFlagsEx(LONG* pnFlagsEx) {
  if (!pnFlagsEx) return KS_E_NULL_POINTER;
  *pnFlagsEx = desc_.flagsEx;
  return S_OK;
}

// --- Dictionary ---------------------------------------------------------------------
// The dictionary is kept as stored ("values"); its methods come with the
// value dictionary. Variables without VT_SELECT answer as they always will.

HRESULT CKSVariable::GetValuesCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = (desc_.type & VT_SELECT) ? desc_.valuesCount : 0;
  return S_OK;
}

HRESULT CKSVariable::AddValue(const VARIANT&, LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = 0;
  return (desc_.type & VT_SELECT) ? E_NOTIMPL : KS_S_NO_DICTIONARY;
}

HRESULT CKSVariable::RemoveValue(LONG) { return (desc_.type & VT_SELECT) ? E_NOTIMPL : KS_S_NOT_FOUND; }

HRESULT CKSVariable::GetValue(LONG, VARIANT* pvtValue) {
  // pvtValue may be null. Otherwise it has to be an initialised VARIANT, because VariantClear
  // releases what it holds.
  if (pvtValue) VariantClear(pvtValue);
  return (desc_.type & VT_SELECT) ? E_NOTIMPL : KS_S_NO_DICTIONARY;
}

HRESULT CKSVariable::FindValue(const VARIANT&, LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = 0;
  return (desc_.type & VT_SELECT) ? E_NOTIMPL : KS_S_NO_DICTIONARY;
}

HRESULT CKSVariable::SetValuesFormula(LONG, BSTR) {
  if (!(desc_.type & VT_FUNCTION) && !(desc_.flags & VF_DEPENDENT_VALUE)) return KS_S_FORBIDDEN;
  return E_NOTIMPL;
}

HRESULT CKSVariable::GetValuesFormula(LONG, BSTR* pbstrFormula) {
  if (!pbstrFormula) return KS_E_NULL_POINTER;
  SysFreeString(*pbstrFormula);
  *pbstrFormula = nullptr;
  return (desc_.type & VT_SELECT) ? E_NOTIMPL : KS_S_NOT_FOUND;
}

HRESULT CKSVariable::SetValue(LONG, const VARIANT& vtValue) {
  // An empty value is reported before the dictionary test, so it gets KS_S_EMPTY_ARGUMENT on
  // variables without a dictionary too. VT_EMPTY and a null or zero-length BSTR both count as
  // empty.
  if (vtValue.vt == VT_EMPTY || (vtValue.vt == VT_BSTR && SysStringLen(vtValue.bstrVal) == 0))
    return KS_S_EMPTY_ARGUMENT;
  return (desc_.type & VT_SELECT) ? E_NOTIMPL : KS_S_NOT_FOUND;
}

HRESULT CKSVariable::GetFirstValue(LONG* pnCode, VARIANT* pvtValue, BSTR* pbstrFormula) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = 0;
  if (pvtValue) VariantClear(pvtValue);
  if (pbstrFormula) {
    SysFreeString(*pbstrFormula);
    *pbstrFormula = nullptr;
  }
  // No dictionary and an empty one look the same here: there is no first item.
  if (!(desc_.type & VT_SELECT) || desc_.valuesCount == 0) return KS_S_NO_MORE_ITEMS;
  return E_NOTIMPL;
}

HRESULT CKSVariable::GetNextValue(LONG* pnCode, VARIANT* pvtValue, BSTR* pbstrFormula) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = 0;
  if (pvtValue) VariantClear(pvtValue);
  if (pbstrFormula) {
    SysFreeString(*pbstrFormula);
    *pbstrFormula = nullptr;
  }
  if (!(desc_.type & VT_SELECT) || desc_.valuesCount == 0) return KS_S_NOT_ENUMERATING;
  return E_NOTIMPL;
}

HRESULT CKSVariable::SetValuesFlags(LONG, LONG) { return (desc_.type & VT_SELECT) ? E_NOTIMPL : KS_S_NOT_FOUND; }
HRESULT CKSVariable::ResetValuesFlags(LONG, LONG) { return (desc_.type & VT_SELECT) ? E_NOTIMPL : KS_S_NOT_FOUND; }

HRESULT CKSVariable::GetValuesFlags(LONG, LONG* pnFlags) {
  if (!pnFlags) return KS_E_NULL_POINTER;
  *pnFlags = 0;
  return (desc_.type & VT_SELECT) ? E_NOTIMPL : KS_S_NOT_FOUND;
}

HRESULT CKSVariable::ChangeValuesCode(LONG, LONG) { return (desc_.type & VT_SELECT) ? E_NOTIMPL : KS_S_NOT_FOUND; }

HRESULT CKSVariable::RemoveNotUsedValues() {
  if (!(desc_.type & VT_SELECT) || (desc_.type & VT_FUNCTION)) return S_OK;
  return E_NOTIMPL;
}

HRESULT CKSVariable::FindNextValue(const VARIANT&, LONG, LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = 0;
  if (!(desc_.type & VT_SELECT)) return KS_S_NO_DICTIONARY;
  // When values are unique there is no second match, so code 0 with S_OK is the full answer.
  if (!(desc_.flags & VF_NOT_UNIQUE_VALUE)) return S_OK;
  return E_NOTIMPL;
}

HRESULT CKSVariable::SetUniqueValues() {
  if ((desc_.type & VT_FUNCTION) || !(desc_.type & VT_SELECT)) return KS_S_FORBIDDEN;
  return E_NOTIMPL;
}

// --- Vector links, computation, dependencies ------------------------------------------

HRESULT CKSVariable::GetVectorMatrix(IKSMatrix** ppiVectorMatrix) {
  if (!ppiVectorMatrix) return KS_E_NULL_POINTER;
  *ppiVectorMatrix = nullptr;
  // A back link finds its target on first use and keeps it: the variable sits in a vector matrix,
  // the link variable of that matrix sits in the parent matrix, and that parent is the answer.
  if ((desc_.type & VT_BACKLINK) && !vectorMatrix_) {
    CKSVariable* link = parent_ ? parent_->LinkVariable() : nullptr;
    if (!link) return KS_E_BROKEN_LINK;
    vectorMatrix_ = link->Parent();
  }
  // An ordinary variable answers S_OK with null, so callers have to test the pointer as well.
  if (!(desc_.type & (VT_VALUES_VECTOR | VT_BACKLINK))) return S_OK;
  *ppiVectorMatrix = vectorMatrix_;
  if (vectorMatrix_) vectorMatrix_->AddRef();
  return S_OK;
}

HRESULT CKSVariable::GetVectorRecord(LONG, LONG, IKSRecord** ppiKSRecord) {
  if (!(desc_.type & VT_VALUES_VECTOR)) return KS_S_NOT_VECTOR;
  if (!ppiKSRecord) return KS_E_NULL_POINTER;
  return E_NOTIMPL;
}

HRESULT CKSVariable::SetVectorRecord(LONG, IKSRecord* piKSRecord) {
  if (!(desc_.type & VT_VALUES_VECTOR)) return KS_S_NOT_VECTOR;
  if (!piKSRecord) return KS_S_EMPTY_ARGUMENT;
  return E_NOTIMPL;
}

HRESULT CKSVariable::Calculate() { return IsComputed() ? E_NOTIMPL : S_OK; }

// Writes back-link cells from the link cells. Cells {4, 0, 2} of records 1 to 3 give back link 4
// the value 1 and back link 2 the value 3; record 2 has no link and is skipped.
HRESULT CKSVariable::UpdateBackLink() {
  return ComMethodEdge([&]() -> HRESULT {
    if (!(desc_.type & VT_VALUES_VECTOR)) return KS_S_FORBIDDEN;
    if (!backLink_) return KS_E_BROKEN_LINK;
    if (!HasReferenceColumn() || !backLink_->HasReferenceColumn()) return E_NOTIMPL;
    for (LONG r = 1; r <= desc_.recordCount; ++r) {
      LONG v = ReferenceAt(r);
      // Back links of records that no cell points to are not reset, and when two cells hold the
      // same record the higher parent record stays.
      if (v > 0) backLink_->SetReferenceAt(v, r);
    }
    return S_OK;
  });
}

// Dictating flags count as use even when `users` is 0. SetType relies on this to refuse a change
// of type that others build on.
HRESULT CKSVariable::IsUsed(LONG* pnResult) {
  if (!pnResult) return KS_E_NULL_POINTER;
  *pnResult = (desc_.users > 0 || (desc_.flags & (VF_DICTATE_VALUE | VF_DICTATE))) ? 1 : 0;
  return S_OK;
}

HRESULT CKSVariable::LinksOptimization() {
  if (!(desc_.type & VT_VALUES_VECTOR)) return S_OK;
  if (!vectorMatrix_) return KS_E_BROKEN_LINK;
  if (vectorMatrix_->Flags() & MF_UNIQUE_RECORD) return KS_S_FORBIDDEN;
  if (!(desc_.flags & VF_OPTIMIZATION) || desc_.recordCount == 0) return S_OK;
  return E_NOTIMPL;
}

HRESULT CKSVariable::VerifyLinks() { return (desc_.type & VT_VALUES_VECTOR) ? E_NOTIMPL : S_OK; }

namespace {
// The flag names the part this variable plays towards the list: it dictates to its dependents, so
// VF_DICTATE_VALUE picks the value-level list, and any other flag the variable-level one.
const CLinkList& DependentList(const CVariableDesc& d, LONG flag) {
  return (flag & VF_DICTATE_VALUE) ? d.valueDependents : d.dependents;
}
// The opposite side: here the variable is the dependent one, so VF_DEPENDENT_VALUE is the flag
// that counts.
const CLinkList& DictatorList(const CVariableDesc& d, LONG flag) {
  return (flag & VF_DEPENDENT_VALUE) ? d.valueDictators : d.dictators;
}
}  // namespace

HRESULT CKSVariable::GetDependentCount(LONG nFlag, LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(DependentList(desc_, nFlag).size());
  return S_OK;
}

HRESULT CKSVariable::GetDictateCount(LONG nFlag, LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(DictatorList(desc_, nFlag).size());
  return S_OK;
}

// The lists hold codes, not pointers, so each call looks the variable up again through the
// dataset, and an entry whose matrix or variable is gone answers KS_E_BROKEN_LINK. The result
// carries a reference for the caller.
static HRESULT ResolveEntry(CKSMatrix* parent, const CLinkList& list, LONG nIndex, IKSVariable** out) {
  if (!out) return KS_E_NULL_POINTER;
  *out = nullptr;
  // Indexes start at 1: a list of 3 takes 1 to 3, and 3 reads list[2].
  if (nIndex < 1 || nIndex > static_cast<LONG>(list.size())) return KS_E_BAD_INDEX;
  const CLinkPair& p = list[nIndex - 1];
  CKSDataset* d = parent ? parent->Parent() : nullptr;
  if (!d) return KS_E_BROKEN_LINK;
  CKSMatrix* m = d->FindMatrix(p.matrix);
  CKSVariable* v = m ? m->FindVariable(p.code) : nullptr;
  if (!v) return KS_E_BROKEN_LINK;
  *out = v;
  v->AddRef();
  return S_OK;
}

HRESULT CKSVariable::GetDependentVariable(LONG nFlag, LONG nIndex, IKSVariable** ppiKSVariable) {
  return ResolveEntry(parent_, DependentList(desc_, nFlag), nIndex, ppiKSVariable);
}

HRESULT CKSVariable::GetDictateVariable(LONG nFlag, LONG nIndex, IKSVariable** ppiKSVariable) {
  return ResolveEntry(parent_, DictatorList(desc_, nFlag), nIndex, ppiKSVariable);
}

HRESULT CKSVariable::IsDependencyTrue(LONG, LONG, LONG, LONG, LONG* pnResult, LONG* pnViolationDepIndex) {
  if (pnResult) *pnResult = 0;
  if (pnViolationDepIndex) *pnViolationDepIndex = 0;
  return E_NOTIMPL;
}

}  // namespace tessel
