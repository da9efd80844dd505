// CKSVariable: the type word (IKSVariable::SetType) with the conversion of
// cells and dictionary, and the making of a vector variable's matrix.
//
// SetType is all or nothing: the new cells and the new dictionary are built
// beside the old ones (the old cells read from memory or from "data", which
// a failed conversion leaves as it was) and take their place only when every
// record and every value converted.
#include <algorithm>

#include "ks_interfaces/ks_results.h"
#include "variables/variable.h"

namespace tessel {
namespace {

bool IsBaseType(LONG base) { return base == VT_LONG || base == VT_DOUBLE || base == VT_DATETIME || base == VT_STRING; }

// A dictionary value read for a retyping: the value, or VT_EMPTY for a zero
// value, except that a numeric zero going to text keeps its number (it
// becomes "0", not a text that no file could hold).
_variant_t ValueForRetyping(const CValueEntry& e, LONG newBase) {
  const bool numeric = e.value.vt == VT_I4 || e.value.vt == VT_R8;
  if (CValueDictionary::IsZero(e.value) && !(numeric && newBase == VT_STRING)) return _variant_t();
  return e.value;
}

// Adds a value to a dictionary being built, as IKSVariable::AddValue with
// code 0 does; the code in *code.
HRESULT AddToDictionary(CValueDictionary& dict, LONG base, bool unique, const VARIANT& value, LONG* code) {
  *code = 0;
  if (value.vt == VT_EMPTY || (value.vt == VT_BSTR && SysStringLen(value.bstrVal) == 0)) return KS_S_EMPTY_ARGUMENT;
  CValueEntry e;
  if (HRESULT hr = CValueDictionary::Convert(base, value, &e.value); FAILED(hr)) return hr;
  if (e.value.vt == VT_BSTR && SysStringLen(e.value.bstrVal) == 0) return KS_S_EMPTY_ARGUMENT;
  if (unique) {
    if (LONG found = dict.FindEqual(e.value)) {
      *code = found;
      return S_OK;
    }
  }
  e.code = dict.NextFreeCode();
  *code = e.code;
  dict.Insert(std::move(e));
  return S_OK;
}

}  // namespace

HRESULT CKSVariable::CreateVectorMatrix(LONG* code) {
  if (vectorMatrix_) {
    *code = vectorMatrix_->Code();
    return S_OK;
  }
  if (!parent_) return KS_E_NO_PARENT;
  if (parent_->Flags() & MF_UNIQUE_RECORD) return KS_S_FORBIDDEN;
  CVariableRegister* dataset = parent_->Register();
  if (!dataset) return KS_E_NO_PARENT;
  ComPtr<IKSMatrix> made;
  HRESULT hr = dataset->DatasetInterface()->AddMatrix(code, desc_.name.GetBSTR(), made.Put());
  if (hr != S_OK) return hr;
  CVariableOwner* vm = dataset->FindMatrix(*code);
  vm->SetLinkVariable(this);
  hr = vm->MatrixInterface()->SetFlags(MF_VECTOR | MF_FULL_LOADING);
  vectorMatrix_ = vm;
  dataset->AddLink(parent_->Code(), code_, *code);
  return hr;
}

HRESULT CKSVariable::SetType(LONG nType) {
  return ComMethodEdge([&]() -> HRESULT {
    const LONG kinds = VT_VALUES_VECTOR | VT_BACKLINK;
    const LONG base = nType & VT_TYPE_MASK;
    // Exactly one base type (a vector or back-link type may leave it
    // out; the server gives it VT_LONG).
    if (!IsBaseType(base) && !((nType & kinds) && base == 0)) return KS_E_BAD_TYPE;
    const LONG current = desc_.type;
    if (nType == current) return S_OK;
    if ((nType & VT_FUNCTION) && (desc_.flags & VF_DEPENDENT_VALUE)) return KS_S_FORBIDDEN;
    if ((nType & VT_STRING) && (nType & VT_MULTI_DATA) && !(nType & VT_SELECT)) return KS_S_FORBIDDEN;
    // A vector or back-link variable keeps its kind, with or without
    // records.
    if ((current & kinds) && (nType & kinds) != (current & kinds)) return KS_S_FORBIDDEN;

    if ((current & VT_FUNCTION) && !(nType & VT_FUNCTION) && parent_) {
      // A computed variable's cells are brought up to date and to the
      // matrix's record count before they become data.
      if (desc_.flags & VF_RECALCULATE) Calculate();
      FollowMatrixRecordCount();
    }
    const LONG records = cells_.Records();

    if (records == 0 && (nType & kinds)) {
      LONG made = 0;
      if (nType & VT_VALUES_VECTOR) {
        HRESULT hr = CreateVectorMatrix(&made);
        if (hr != S_OK) return hr;
        made = VT_VALUES_VECTOR | VT_LONG | (nType & VT_MULTI_DATA);
        LONG vmFlags = 0;
        vectorMatrix_->MatrixInterface()->GetFlags(&vmFlags);
        if (nType & VT_MULTI_DATA)
          vectorMatrix_->MatrixInterface()->SetFlags(MF_MULTI_DATA);
        else if (vmFlags & MF_MULTI_DATA)
          vectorMatrix_->MatrixInterface()->ResetFlags(MF_MULTI_DATA);
      } else {
        made = VT_BACKLINK | VT_LONG;
      }
      if (made == current) return S_OK;
      if (IsComputed()) ReleaseRegistrations();
      if (!dict_.Empty()) {
        dict_.Clear();
        desc_.flags |= VF_MODIFIED_VALUES;
      }
      desc_.type = made;
      FollowType();
      desc_.flags |= VF_MODIFIED_DESC;
      cells_.Forget();
      return S_OK;
    }

    if (records > 0) {
      const LONG currentBase = current & VT_TYPE_MASK;
      if (UsersCount() > 0 || (current & kinds) || (nType & kinds) ||
          ((current & VT_MULTI_DATA) && !(nType & VT_MULTI_DATA)) ||
          ((nType & VT_FUNCTION) && !(current & VT_FUNCTION)) ||
          (currentBase == VT_DATETIME && !(nType & VT_STRING)) || ((nType & VT_DATETIME) && currentBase != VT_STRING))
        return KS_S_FORBIDDEN;
    }

    // The new dictionary and the new cells, built aside.
    const bool bothSelect = (current & VT_SELECT) && (nType & VT_SELECT);
    const LONG newCellType = CellTypeOf(nType);
    const LONG oldCellType = CellType();
    CValueDictionary newDict;
    if (bothSelect) {
      newDict = dict_;
      if ((current & VT_TYPE_MASK) != base) {
        for (LONG code : dict_.Codes()) {
          _variant_t converted;
          HRESULT hr = CValueDictionary::Convert(base, ValueForRetyping(*dict_.Find(code), base), &converted);
          if (FAILED(hr)) return hr;
          newDict.SetValue(code, std::move(converted));
        }
      }
    }
    std::unique_ptr<CColumn> converted;
    const bool cellsChange = records > 0 && (!bothSelect || newCellType != oldCellType);
    if (cellsChange) {
      // The old cells: in memory, or read from "data" (which stays as it is
      // until the new cells replace the old).
      const CColumn* source = nullptr;
      std::unique_ptr<CColumn> read;
      if (IsWhole()) {
        if (!Loaded()) LoadAll();
        source = cells_.Column();
      } else {
        WriteWindow();
        DropWindow();
        read = MakeColumn(oldCellType);
        ComPtr<IStream> data;
        COM_CHECK(Storage()->OpenStream(ks_format::kDataStream, nullptr, ks_format::kElementMode, 0, data.Put()));
        CStreamIO in(data, ks_format::kDataStream);
        read->Read(in, static_cast<std::size_t>(records));
        source = read.get();
      }
      converted = MakeColumn(newCellType);
      if (!converted) return KS_E_BAD_TYPE;
      converted->Append(static_cast<std::size_t>(records));
      const bool unique = !(desc_.flags & VF_NOT_UNIQUE_VALUE);
      CCellValue from, to;
      for (LONG r = 0; r < records; ++r) {
        source->Get(static_cast<std::size_t>(r), &from);
        to.SetType(newCellType);
        if (!(from.State() & CF_EMPTY)) {
          std::vector<_variant_t> values;
          for (LONG i = 1; i <= from.GetCount(); ++i) {
            _variant_t v;
            COM_CHECK(from.GetAt(i, &v));
            values.push_back(std::move(v));
          }
          if (bothSelect) {
            // A code becomes a one-element vector (VT_MULTI_DATA added).
            for (const _variant_t& v : values) COM_CHECK(to.PutValue(v));
          } else {
            for (_variant_t& v : values) {
              if (current & VT_SELECT) {
                _variant_t value;
                if (ValueOfCode(v.lVal, &value) != S_OK) continue;
                v = std::move(value);
              }
              if (v.vt == VT_EMPTY) continue;
              if (nType & VT_SELECT) {
                LONG code = 0;
                HRESULT hr = AddToDictionary(newDict, base, unique, v, &code);
                if (FAILED(hr)) return hr;
                if (code == 0) continue;
                v = _variant_t(code);
              }
              HRESULT hr = to.PutValue(v);
              if (FAILED(hr)) return hr;
            }
          }
        }
        converted->Set(static_cast<std::size_t>(r), to);
      }
    }

    // Everything converted: the new type takes over.
    if ((current & VT_FUNCTION) && !(nType & VT_FUNCTION)) {
      UnregisterInputs();
      if (current & VT_SELECT)
        for (LONG code : newDict.Codes()) newDict.SetFormula(code, _bstr_t());
      else
        desc_.formula = _bstr_t();
    }
    const bool dictChanged = bothSelect ? (current & VT_TYPE_MASK) != base : !dict_.Empty() || !newDict.Empty();
    if (!(nType & VT_SELECT)) newDict.Clear();
    dict_ = std::move(newDict);
    enumerating_ = false;
    if (dictChanged) desc_.flags |= VF_MODIFIED_VALUES;
    desc_.type = nType;
    resultKept_ = false;
    FollowType();
    desc_.flags |= VF_MODIFIED_DESC;
    if ((current & VT_FUNCTION) && !(nType & VT_FUNCTION)) desc_.flags &= ~VF_RECALCULATE;
    if (parent_) parent_->DropRecordIndex();
    if (records == 0) {
      cells_.Forget();
      return S_OK;
    }
    if (cellsChange) {
      cells_.Adopt(std::move(converted));
      InvalidateUsers();
      // The records go back into "data" in blocks; should that fail, they
      // stay in memory for the next write.
      if (cells_.BlockSize() > 0 && !IsComputed()) WriteWindow();
    } else {
      cells_.MarkModified();
      unsaved_ = true;
    }
    return S_OK;
  });
}

}  // namespace tessel
