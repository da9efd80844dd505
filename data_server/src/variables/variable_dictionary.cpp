// CKSVariable: the value dictionary of a VT_SELECT variable (value_dictionary.h
// holds the entries and the index by value).
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "ks_interfaces/ks_results.h"
#include "variables/variable.h"

namespace tessel {
namespace {

// A null BSTR counts as empty too, because SysStringLen gives 0 for it. A numeric 0 is not empty
// and goes on to the conversion.
bool IsEmptyArgument(const VARIANT& v) { return v.vt == VT_EMPTY || (v.vt == VT_BSTR && SysStringLen(v.bstrVal) == 0); }

// Copies an entry's value into a client VARIANT as a zero of its type when
// it is zero (the enumeration's form).
HRESULT TypedValue(const CValueEntry& e, LONG baseType, VARIANT* out) {
  VariantClear(out);
  // A zero string is held as a null BSTR, and the client gets an allocated zero-length string in
  // its place.
  if (e.value.vt == VT_BSTR && !e.value.bstrVal) {
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocString(u"");
    return out->bstrVal ? S_OK : E_OUTOFMEMORY;
  }
  // The stored type must be the one the base type maps to. `out` is already cleared here, so a
  // mismatch leaves VT_EMPTY in it.
  if (e.value.vt != CValueDictionary::VarTypeOf(baseType)) return KS_E_BAD_TYPE;
  return VariantCopy(out, &e.value);
}

}  // namespace

HRESULT CKSVariable::GetValuesCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = (desc_.type & VT_SELECT) ? static_cast<LONG>(dict_.Count()) : 0;
  return S_OK;
}

// The argument is converted to the dictionary's own type before the index is asked, so the text
// "12" can match a numeric entry 12. S_OK with a code of 0 means an empty argument or no match; an
// argument that cannot be converted returns the conversion's error instead.
HRESULT CKSVariable::FindValueImpl(const VARIANT& v, LONG after, bool asDouble, LONG* code) const {
  *code = 0;
  if (IsEmptyArgument(v)) return S_OK;
  const LONG base = desc_.type & VT_TYPE_MASK;
  VARTYPE vt = CValueDictionary::VarTypeOf(base);
  if (vt == VT_EMPTY) return KS_E_BAD_TYPE;
  if (asDouble && vt == VT_DATE) vt = VT_R8;
  _variant_t converted;
  if (HRESULT hr = VariantChangeType(&converted, &v, 0, vt); FAILED(hr)) return hr;
  *code = dict_.FindEqual(converted, after);
  return S_OK;
}

// Nothing is changed until every check has passed. On KS_S_VALUE_EXISTS the code of the existing
// entry is returned, while the other refusals leave it 0.
HRESULT CKSVariable::AddValueImpl(const VARIANT& vtValue, LONG requested, LONG* code) {
  *code = 0;
  if (!(desc_.type & VT_SELECT)) return KS_S_NO_DICTIONARY;
  if (IsEmptyArgument(vtValue)) return KS_S_EMPTY_ARGUMENT;
  if (!(desc_.flags & VF_NOT_UNIQUE_VALUE)) {
    LONG found = 0;
    if (HRESULT hr = FindValueImpl(vtValue, 0, false, &found); FAILED(hr)) return hr;
    if (found) {
      *code = found;
      return KS_S_VALUE_EXISTS;
    }
  }
  CValueEntry entry;
  if (HRESULT hr = CValueDictionary::Convert(desc_.type & VT_TYPE_MASK, vtValue, &entry.value); FAILED(hr))
    return hr;
  // The argument was not empty, but its converted form can be, so the test is repeated on the
  // value that would be stored.
  if (entry.value.vt == VT_BSTR && SysStringLen(entry.value.bstrVal) == 0) return KS_S_EMPTY_ARGUMENT;
  // A positive request is taken literally and refused if occupied; zero or a negative number lets
  // the dictionary choose the code.
  if (requested > 0) {
    if (dict_.Contains(requested)) return KS_S_CODE_IN_USE;
    entry.code = requested;
  } else {
    entry.code = dict_.NextFreeCode();
  }
  // The code is read out first because the entry is moved from in the next statement.
  const LONG made = entry.code;
  dict_.Insert(std::move(entry));
  *code = made;
  // An added entry changes both the "values" stream and the count kept in "desc", so both must be
  // written by the next save. SetValue marks only the values, as the count stays the same there.
  desc_.flags |= VF_MODIFIED_DESC | VF_MODIFIED_VALUES;
  return S_OK;
}

HRESULT CKSVariable::AddValue(const VARIANT& vtValue, LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  // The argument carries the requested code in and the resulting code out, so it is read before it
  // is zeroed.
  const LONG requested = *pnCode;
  *pnCode = 0;
  return ComMethodEdge([&]() -> HRESULT { return AddValueImpl(vtValue, requested, pnCode); });
}

// A zero value comes back as VT_EMPTY with S_OK, unlike in the enumeration, which returns a typed
// zero. With a null `pvtValue` the call still tells by its result whether the code exists.
HRESULT CKSVariable::GetValue(LONG nCode, VARIANT* pvtValue) {
  if (pvtValue) VariantClear(pvtValue);
  if (!(desc_.type & VT_SELECT)) return KS_S_NO_DICTIONARY;
  const CValueEntry* e = dict_.Find(nCode);
  if (!e) return KS_S_NOT_FOUND;
  if (CValueDictionary::VarTypeOf(desc_.type & VT_TYPE_MASK) == VT_EMPTY) return KS_E_BAD_TYPE;
  if (!pvtValue || CValueDictionary::IsZero(e->value)) return S_OK;
  return VariantCopy(pvtValue, &e->value);
}

HRESULT CKSVariable::FindValue(const VARIANT& vtValueToFind, LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = 0;
  if (!(desc_.type & VT_SELECT)) return KS_S_NO_DICTIONARY;
  return ComMethodEdge([&]() -> HRESULT { return FindValueImpl(vtValueToFind, 0, false, pnCode); });
}

HRESULT CKSVariable::GetFreeCode(LONG nFrom, LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = 0;
  if (!(desc_.type & VT_SELECT)) return KS_S_NO_DICTIONARY;
  *pnCode = dict_.FirstFreeCodeFrom(nFrom);
  return *pnCode ? S_OK : E_FAIL;
}

// To walk equal values, the caller passes the code it found last; zero or a negative number starts
// from the beginning. A positive code must exist in the dictionary, but this is checked only where
// duplicates are permitted.
HRESULT CKSVariable::FindNextValue(const VARIANT& vtValueToFind, LONG nAfterCode, LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = 0;
  if (!(desc_.type & VT_SELECT)) return KS_S_NO_DICTIONARY;
  // Values are unique without VF_NOT_UNIQUE_VALUE: there is no further one.
  if (!(desc_.flags & VF_NOT_UNIQUE_VALUE)) return S_OK;
  if (nAfterCode > 0 && !dict_.Contains(nAfterCode)) return KS_S_NOT_FOUND;
  return ComMethodEdge(
      [&]() -> HRESULT { return FindValueImpl(vtValueToFind, nAfterCode > 0 ? nAfterCode : 0, true, pnCode); });
}

HRESULT CKSVariable::SetValue(LONG nCode, const VARIANT& vtValue) {
  if (IsEmptyArgument(vtValue)) return KS_S_EMPTY_ARGUMENT;
  if (!(desc_.type & VT_SELECT) || !dict_.Contains(nCode)) return KS_S_NOT_FOUND;
  return ComMethodEdge([&]() -> HRESULT {
    if (!(desc_.flags & VF_NOT_UNIQUE_VALUE)) {
      LONG found = 0;
      if (HRESULT hr = FindValueImpl(vtValue, 0, false, &found); FAILED(hr)) return hr;
      // Finding the value under its own code is no conflict. If code 3 holds "A", setting 3 to "A"
      // again passes, while setting code 5 to "A" is refused.
      if (found && found != nCode) return KS_S_CODE_IN_USE;
    }
    _variant_t converted;
    if (HRESULT hr = CValueDictionary::Convert(desc_.type & VT_TYPE_MASK, vtValue, &converted); FAILED(hr)) return hr;
    if (converted.vt == VT_BSTR && SysStringLen(converted.bstrVal) == 0) return KS_S_EMPTY_ARGUMENT;
    dict_.SetValue(nCode, std::move(converted));
    desc_.flags |= VF_MODIFIED_VALUES;
    InvalidateUsers();
    return S_OK;
  });
}

HRESULT CKSVariable::GetValuesFormula(LONG nCode, BSTR* pbstrFormula) {
  if (!pbstrFormula) return KS_E_NULL_POINTER;
  // The incoming string is freed, so the caller must pass null or a valid BSTR, not an
  // uninitialised pointer.
  SysFreeString(*pbstrFormula);
  *pbstrFormula = nullptr;
  const CValueEntry* e = (desc_.type & VT_SELECT) ? dict_.Find(nCode) : nullptr;
  if (!e) return KS_S_NOT_FOUND;
  *pbstrFormula = e->formula.copy();
  // A null copy has two causes: the entry has no formula, which is a success, or the allocation
  // failed.
  return (*pbstrFormula || e->formula.IsNull()) ? S_OK : E_OUTOFMEMORY;
}

// --- Enumeration ---------------------------------------------------------------------

namespace {
// The callers have already checked `pnCode`; the other two are optional. Old contents are
// released, so they must be initialised on entry.
void ClearOuts(LONG* pnCode, VARIANT* pvtValue, BSTR* pbstrFormula) {
  *pnCode = 0;
  if (pvtValue) VariantClear(pvtValue);
  if (pbstrFormula) {
    SysFreeString(*pbstrFormula);
    *pbstrFormula = nullptr;
  }
}
}  // namespace

HRESULT CKSVariable::GetFirstValue(LONG* pnCode, VARIANT* pvtValue, BSTR* pbstrFormula) {
  if (!pnCode) return KS_E_NULL_POINTER;
  ClearOuts(pnCode, pvtValue, pbstrFormula);
  // The state is reset before the test for an empty dictionary, so a GetNextValue after
  // KS_S_NO_MORE_ITEMS reports KS_S_NOT_ENUMERATING and does not resume an earlier walk.
  enumerating_ = false;
  dictCursor_ = 0;
  if (!(desc_.type & VT_SELECT) || dict_.Empty()) return KS_S_NO_MORE_ITEMS;
  enumerating_ = true;
  return GetNextValue(pnCode, pvtValue, pbstrFormula);
}

HRESULT CKSVariable::GetNextValue(LONG* pnCode, VARIANT* pvtValue, BSTR* pbstrFormula) {
  if (!pnCode) return KS_E_NULL_POINTER;
  ClearOuts(pnCode, pvtValue, pbstrFormula);
  if (!enumerating_ || !(desc_.type & VT_SELECT)) return KS_S_NOT_ENUMERATING;
  // The cursor is the last code handed out, not an iterator, so no pointer into the dictionary is
  // kept between calls. A code of 0 marks the end.
  const LONG code = dict_.NextCode(dictCursor_);
  if (code == 0) {
    enumerating_ = false;
    dictCursor_ = 0;
    return KS_S_NO_MORE_ITEMS;
  }
  // The cursor advances before the value and formula are copied. If a copy fails, `*pnCode` stays
  // 0 and the next call goes on with the following entry.
  dictCursor_ = code;
  const CValueEntry* e = dict_.Find(code);
  if (pvtValue) {
    if (HRESULT hr = TypedValue(*e, desc_.type & VT_TYPE_MASK, pvtValue); FAILED(hr)) return hr;
  }
  if (pbstrFormula) {
    *pbstrFormula = e->formula.copy();
    if (!*pbstrFormula && !e->formula.IsNull()) return E_OUTOFMEMORY;
  }
  *pnCode = code;
  return S_OK;
}

// --- Value flags ---------------------------------------------------------------------

HRESULT CKSVariable::SetValuesFlags(LONG nCode, LONG nFlags) {
  const CValueEntry* e = (desc_.type & VT_SELECT) ? dict_.Find(nCode) : nullptr;
  if (!e) return KS_S_NOT_FOUND;
  // The given bits are added to those present: flags 1 with `nFlags` 2 give 3.
  dict_.SetFlags(nCode, e->flags | nFlags);
  desc_.flags |= VF_MODIFIED_VALUES;
  return S_OK;
}

HRESULT CKSVariable::ResetValuesFlags(LONG nCode, LONG nFlags) {
  const CValueEntry* e = (desc_.type & VT_SELECT) ? dict_.Find(nCode) : nullptr;
  if (!e) return KS_S_NOT_FOUND;
  if (e->flags & nFlags) {
    dict_.SetFlags(nCode, e->flags ^ nFlags);
    desc_.flags |= VF_MODIFIED_VALUES;
  }
  return S_OK;
}

HRESULT CKSVariable::GetValuesFlags(LONG nCode, LONG* pnFlags) {
  if (!pnFlags) return KS_E_NULL_POINTER;
  *pnFlags = 0;
  const CValueEntry* e = (desc_.type & VT_SELECT) ? dict_.Find(nCode) : nullptr;
  if (!e) return KS_S_NOT_FOUND;
  *pnFlags = e->flags;
  return S_OK;
}

// --- Changes that reach every record --------------------------------------------------

// Every record's codes go through `replacements` (old -> new; a new code of
// 0 removes the old one); a multi-valued cell keeps one of codes that become
// equal.
void CKSVariable::ReplaceCodes(const std::vector<std::pair<LONG, LONG>>& replacements) {
  if (replacements.empty() || cells_.Records() == 0) return;
  // Each code is looked up once, so replacements do not chain: with 1 -> 2 and 2 -> 3, a stored 1
  // becomes 2, not 3.
  std::unordered_map<LONG, LONG> map(replacements.begin(), replacements.end());
  if (parent_) parent_->DropRecordIndex();
  bool any = false;
  // The callback returns true only for a cell it has altered; `any` gathers this for the whole
  // pass, so that data without a hit are not marked as changed.
  TransformCells([&](LONG, CCellValue& cell) {
    if (cell.State() & CF_EMPTY) return false;
    if (cell.Type() == CT_LONG) {
      auto it = map.find(cell.LongValue());
      if (it == map.end()) return false;
      if (it->second > 0)
        cell.SetLong(it->second);
      else
        cell.Clear();
      any = true;
      return true;
    }
    if (cell.Type() != CT_LONG_VECTOR) return false;
    bool changed = false;
    std::vector<LONG> out;
    for (LONG c : cell.LongVector()) {
      auto it = map.find(c);
      LONG n = c;
      if (it != map.end()) {
        n = it->second;
        changed = true;
      }
      // The order of the codes is kept and the first of equal ones stays: {5, 2, 7} with 5 -> 2
      // and 7 -> 0 becomes {2}.
      if (n > 0 && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    // A cell with no replaced code is left exactly as it was, even if it already held repeated
    // codes.
    if (!changed) return false;
    if (out.empty()) {
      cell.Clear();
    } else {
      cell.SetLongs(out.data(), out.size());
    }
    any = true;
    return true;
  });
  if (any) MarkDataChanged();
}

void CKSVariable::RemoveCodeEverywhere(LONG code) { ReplaceCodes({{code, 0}}); }

HRESULT CKSVariable::RemoveValue(LONG nCode) {
  return ComMethodEdge([&]() -> HRESULT {
    if (!(desc_.type & VT_SELECT) || !dict_.Contains(nCode)) return KS_S_NOT_FOUND;
    // The cells are cleared of the code before its entry goes, so that none is left pointing at a
    // missing entry.
    RemoveCodeEverywhere(nCode);
    dict_.Erase(nCode);
    desc_.flags |= VF_MODIFIED_DESC | VF_MODIFIED_VALUES;
    HRESULT result = S_OK;
    if (IsComputed() || (desc_.flags & VF_DEPENDENT_VALUE)) {
      bool formulas = false;
      // The entry is already erased, so only the formulas of the remaining entries count. If
      // compiling them fails, that result is returned although the value has been removed.
      for (LONG c : dict_.Codes()) formulas = formulas || dict_.Find(c)->formula.length() > 0;
      if (formulas) {
        result = CompileAndRegister(FormulaSet::kValues);
      } else if (IsComputed()) {
        UnregisterInputs();
      } else {
        DropDictators(true);
      }
      MarkRecalculate();
    }
    invalidatedUsers_ = 0;
    InvalidateUsers();
    return result;
  });
}

HRESULT CKSVariable::ChangeValuesCode(LONG nOldCode, LONG nNewCode) {
  return ComMethodEdge([&]() -> HRESULT {
    if (!(desc_.type & VT_SELECT)) return KS_S_NOT_FOUND;
    // The new code must be positive and free, so changing an existing code to itself is also
    // refused.
    if (nNewCode <= 0 || dict_.Contains(nNewCode)) return KS_S_FORBIDDEN;
    const CValueEntry* old = dict_.Find(nOldCode);
    if (!old) return KS_S_NOT_FOUND;
    CValueEntry moved = *old;
    moved.code = nNewCode;
    // The entry exists under both codes while the cells are rewritten, and the old one is erased
    // last. Every cell thus has an entry for its code throughout.
    dict_.Insert(std::move(moved));
    ReplaceCodes({{nOldCode, nNewCode}});
    dict_.Erase(nOldCode);
    InvalidateUsers();
    MarkRecalculate();
    desc_.flags |= VF_MODIFIED_VALUES;
    return S_OK;
  });
}

HRESULT CKSVariable::SetUniqueValues() {
  return ComMethodEdge([&]() -> HRESULT {
    if (IsComputed() || !(desc_.type & VT_SELECT)) return KS_S_FORBIDDEN;
    // The lowest code of each group of equal values stays (the index gives
    // it); every other member is a duplicate.
    std::vector<std::pair<LONG, LONG>> duplicates;
    for (LONG code : dict_.Codes()) {
      // If codes 2, 5 and 9 hold equal values, this yields the pairs (5, 2) and (9, 2), and code 2
      // maps to itself and is skipped.
      const LONG first = dict_.FindEqual(dict_.Find(code)->value, 0);
      if (first != 0 && first != code) duplicates.emplace_back(code, first);
    }
    ReplaceCodes(duplicates);
    // Erasing waits until the cells have been moved to the kept codes, and until the walk over the
    // codes and the index lookups are done.
    for (auto& [dup, kept] : duplicates) dict_.Erase(dup);
    desc_.flags &= ~VF_NOT_UNIQUE_VALUE;
    desc_.flags |= VF_MODIFIED_DESC | VF_MODIFIED_VALUES;
    return S_OK;
  });
}

HRESULT CKSVariable::RemoveNotUsedValues() {
  if (!(desc_.type & VT_SELECT) || IsComputed()) return S_OK;
  return ComMethodEdge([&]() -> HRESULT {
    std::unordered_set<LONG> used;
    // The codes held by non-empty cells are collected first, from single and multi-valued cells
    // alike. Only entries outside this set are erased, so no cell has to change.
    VisitCells([&](LONG, const CCellValue& cell) {
      if (cell.State() & CF_EMPTY) return;
      if (cell.Type() == CT_LONG)
        used.insert(cell.LongValue());
      else
        used.insert(cell.LongVector().begin(), cell.LongVector().end());
    });
    // The unused codes are listed before any is erased, so the dictionary does not change while
    // its codes are being walked.
    std::vector<LONG> unused;
    for (LONG code : dict_.Codes())
      if (!used.count(code)) unused.push_back(code);
    for (LONG code : unused) dict_.Erase(code);
    desc_.flags |= VF_MODIFIED_DESC | VF_MODIFIED_VALUES;
    return S_OK;
  });
}

}  // namespace tessel
