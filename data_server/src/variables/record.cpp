/*
 * Reads and changes the cells of one record, kept in a map from variable code to CCellValue. Most
 * methods find the cell first and then, where the kind of variable matters, ask the parent matrix
 * for its type, so SetParent must come before the calls that store or translate values. Cells of
 * VT_SELECT variables hold dictionary codes; the ByValue methods translate between these codes and
 * the dictionary's values, and for other variables value and data are the same. Successful changes
 * of cell data set modified_. The four enumeration methods share one position over the map.
 */
#include "variables/record.h"

#include "com/safearray.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_variable.h"
#include "variables/variable.h"

namespace tessel {

// A null matrix leaves the earlier parent in place. The cast gives null for a matrix that is not a
// CVariableOwner; the record then works through the IKSMatrix interface alone.
void CKSRecord::SetParent(IKSMatrix* matrix) {
  if (!matrix) return;
  parent_ = matrix;
  ownParent_ = dynamic_cast<CVariableOwner*>(matrix);
}

CKSVariable* CKSRecord::OwnVariable(LONG nCode) const { return ownParent_ ? ownParent_->FindVariable(nCode) : nullptr; }

// The short way for SetData. True means the value was dealt with and `result` holds the answer, a
// refusal included; false means nothing was touched and the caller must take the general way.
bool CKSRecord::SetPlainValue(LONG nCode, CCellValue& cell, const VARIANT& vtData, HRESULT* result) {
  CKSVariable* v = OwnVariable(nCode);
  if (!v) return false;
  if (v->Type() & VT_SELECT) {
    // A code: it must be in the dictionary, as StoreSelect checks it.
    if (vtData.vt != VT_I4) return false;
    // Null for the value asks only whether the code exists. This comes before Clear, so a code
    // missing from the dictionary leaves the cell as it was.
    HRESULT hr = v->GetValue(vtData.lVal, nullptr);
    if (hr != S_OK) {
      *result = hr;
      return true;
    }
    cell.Clear();
    if (cell.Type() == CT_LONG) {
      cell.SetLong(vtData.lVal);
    } else if (cell.Type() == CT_LONG_VECTOR) {
      // A cell that can hold several codes gets a list of one, replacing whatever it held.
      cell.SetLongs(&vtData.lVal, 1);
    } else {
      hr = cell.PutValue(vtData);
      if (FAILED(hr)) {
        *result = hr;
        return true;
      }
    }
    modified_ = true;
    *result = S_OK;
    return true;
  }
  // A single number or date of the cell's own type cannot be refused, so it
  // needs no trial on a copy of the cell.
  const LONG type = cell.Type();
  if (type == CT_LONG && vtData.vt == VT_I4) {
    cell.Clear();
    cell.SetLong(vtData.lVal);
  } else if (type == CT_DOUBLE && vtData.vt == VT_R8) {
    cell.Clear();
    cell.SetDouble(vtData.dblVal);
  } else if (type == CT_DATE && vtData.vt == VT_DATE) {
    cell.Clear();
    cell.SetDouble(vtData.date);
  } else {
    // The variant type must match exactly: a VT_I2 for a CT_LONG cell, for example, ends here and
    // is left to SetArray in SetData.
    return false;
  }
  modified_ = true;
  *result = S_OK;
  return true;
}

// An existing cell is never overwritten: a second call with the same code returns KS_S_CODE_IN_USE
// and keeps the first cell. modified_ is not set here.
HRESULT CKSRecord::AddCell(LONG code, const CCellValue& cell) {
  if (cells_.contains(code)) return KS_S_CODE_IN_USE;
  cells_.emplace(code, cell);
  return S_OK;
}

// The pointer refers to the cell inside the map, so it stays valid while other cells are added and
// ends with the removal of its own cell.
CCellValue* CKSRecord::FindCell(LONG code) {
  auto it = cells_.find(code);
  return it == cells_.end() ? nullptr : &it->second;
}

// Throws instead of returning null, so the methods here call it inside a ComMethodEdge lambda and
// use the reference without a test.
CCellValue& CKSRecord::Cell(LONG nCode) {
  auto it = cells_.find(nCode);
  if (it == cells_.end()) COM_THROW(KS_S_NOT_FOUND);
  return it->second;
}

ComPtr<IKSVariable> CKSRecord::Variable(LONG nCode) {
  if (!parent_) COM_THROW(KS_E_NO_PARENT);
  ComPtr<IKSVariable> v;
  HRESULT hr = parent_->GetVariable(nCode, v.Put());
  // Compared with S_OK, not tested with FAILED: a success code that says something else also
  // counts as no variable.
  if (hr != S_OK) COM_THROW(hr);
  return v;
}

LONG CKSRecord::VariableType(LONG nCode) {
  LONG type = 0;
  COM_CHECK(Variable(nCode)->GetType(&type));
  return type;
}

// Each value of `v` (one, or the elements of the array form) stored into
// the cell of a dictionary variable as a code: byValue false takes codes
// that must be in the dictionary, byValue true takes values that are looked
// up in the dictionary or added to it.
HRESULT CKSRecord::StoreSelect(LONG nCode, const VARIANT& v, bool byValue, bool replace) {
  // Works in two passes: all codes are gathered first and the cell is changed only afterwards.
  // With `replace` the new codes take the place of the old ones, without it they are added to
  // them.
  ComPtr<IKSVariable> variable = Variable(nCode);
  CCellValue& cell = Cell(nCode);
  std::vector<_variant_t> values;
  // The array form is exactly VT_ARRAY, with variants as elements. Its bounds are read from the
  // array, so it need not start at 0; an empty one gives no codes, and with `replace` that empties
  // the cell.
  if (v.vt == VT_ARRAY) {
    if (!v.parray) return KS_E_NULL_POINTER;
    LONG lower = 0, upper = -1;
    COM_CHECK(SafeArrayGetLBound(v.parray, 1, &lower));
    COM_CHECK(SafeArrayGetUBound(v.parray, 1, &upper));
    for (LONG i = lower; i <= upper; ++i) {
      _variant_t e;
      COM_CHECK(SafeArrayGetElement(v.parray, &i, &e));
      values.push_back(std::move(e));
    }
  } else {
    values.emplace_back(v);
  }
  std::vector<LONG> codes;
  HRESULT result = S_OK;
  for (const _variant_t& value : values) {
    LONG code = 0;
    if (byValue) {
      HRESULT hr = variable->AddValue(value, &code);
      // Code 0 means the value got no code. The loop stops, but codes gathered so far are still
      // stored: of three values whose second gets 0, only the first goes into the cell, and the
      // caller receives the second's result.
      if (code == 0) {
        result = hr;
        break;
      }
      // The value has a code here, so it is stored in spite of the other result; the first such
      // result is remembered for the caller. KS_S_VALUE_EXISTS is the normal answer for a known
      // value.
      if (hr != S_OK && hr != KS_S_VALUE_EXISTS && result == S_OK) result = hr;
    } else {
      _variant_t c;
      COM_CHECK(VariantChangeType(&c, &value, 0, VT_I4));
      HRESULT hr = variable->GetValue(c.lVal, nullptr);
      // One unknown code refuses the whole call, with the cell still untouched.
      if (hr != S_OK) return hr;
      code = c.lVal;
    }
    codes.push_back(code);
  }
  if (replace) cell.Clear();
  for (LONG code : codes) {
    _variant_t c(code);
    HRESULT hr = cell.PutValue(c);
    if (FAILED(hr)) return hr;
  }
  modified_ = true;
  return result;
}

HRESULT CKSRecord::SetData(LONG nCode, const VARIANT& vtData) {
  return ComMethodEdge([&]() -> HRESULT {
    if (!parent_) return KS_E_NO_PARENT;
    CCellValue& cell = Cell(nCode);
    // VT_EMPTY clears the cell whatever the variable's type, so it is handled before any type is
    // looked up.
    if (vtData.vt == VT_EMPTY) {
      cell.Clear();
      modified_ = true;
      return S_OK;
    }
    if (vtData.vt == VT_ARRAY && !vtData.parray) return KS_E_NULL_POINTER;
    HRESULT plain = S_OK;
    // Handles the common single values without a copy of the cell or a call through the variable's
    // interface.
    if (SetPlainValue(nCode, cell, vtData, &plain)) return plain;
    if (!(VariableType(nCode) & VT_SELECT)) {
      // Checked on a copy, so that a refused value leaves the cell as it was.
      CCellValue copy(cell);
      HRESULT hr = copy.SetArray(vtData);
      if (hr != S_OK) return hr;
      cell = copy;
      modified_ = true;
      return S_OK;
    }
    return StoreSelect(nCode, vtData, false, true);
  });
}

HRESULT CKSRecord::SetDataByValue(LONG nCode, const VARIANT& vtValue) {
  return ComMethodEdge([&]() -> HRESULT {
    if (!parent_) return KS_E_NO_PARENT;
    CCellValue& cell = Cell(nCode);
    if (vtValue.vt == VT_EMPTY) {
      cell.Clear();
      modified_ = true;
      return S_OK;
    }
    // Without a dictionary there is nothing to translate, so the value is stored as data.
    if (!(VariableType(nCode) & VT_SELECT)) return SetData(nCode, vtValue);
    return StoreSelect(nCode, vtValue, true, true);
  });
}

HRESULT CKSRecord::AddData(LONG nCode, const VARIANT& vtData) {
  return ComMethodEdge([&]() -> HRESULT {
    if (!parent_) return KS_E_NO_PARENT;
    CCellValue& cell = Cell(nCode);
    // Tested after Cell, so an unknown code is reported even when the argument is empty.
    if (vtData.vt == VT_EMPTY) return KS_S_EMPTY_ARGUMENT;
    if (vtData.vt == VT_ARRAY) return KS_S_FORBIDDEN;
    if (VariableType(nCode) & VT_SELECT) return StoreSelect(nCode, vtData, false, false);
    HRESULT hr = cell.PutValue(vtData);
    if (SUCCEEDED(hr)) modified_ = true;
    return hr;
  });
}

HRESULT CKSRecord::AddDataByValue(LONG nCode, const VARIANT& vtValue) {
  return ComMethodEdge([&]() -> HRESULT {
    if (!parent_) return KS_E_NO_PARENT;
    // Called only for its throw on an unknown code; the cell itself is fetched again by
    // StoreSelect or AddData.
    Cell(nCode);
    if (vtValue.vt == VT_EMPTY) return KS_S_EMPTY_ARGUMENT;
    if (vtValue.vt == VT_ARRAY) return KS_S_FORBIDDEN;
    if (VariableType(nCode) & VT_SELECT) return StoreSelect(nCode, vtValue, true, false);
    return AddData(nCode, vtValue);
  });
}

HRESULT CKSRecord::GetData(LONG nCode, VARIANT* pvtData) {
  if (!pvtData) return KS_E_NULL_POINTER;
  // The caller must pass an initialized variant, since its old content is freed here. Clearing
  // before the lookup leaves it empty when the code is unknown.
  VariantClear(pvtData);
  return ComMethodEdge([&]() -> HRESULT { return Cell(nCode).GetAll(pvtData); });
}

// Turns a code into its dictionary value in the same variant. The conversion goes through a
// separate variant, so when the lookup returns a failure `inOut` still holds the code.
HRESULT CKSRecord::ValueOf(IKSVariable* variable, VARIANT* inOut) {
  _variant_t code;
  COM_CHECK(VariantChangeType(&code, inOut, 0, VT_I4));
  _variant_t value;
  HRESULT hr = variable->GetValue(code.lVal, &value);
  if (hr != S_OK) return hr;
  // The plain assignment that follows frees nothing, so the old content must be released first.
  VariantClear(inOut);
  *inOut = value.Detach();
  return S_OK;
}

HRESULT CKSRecord::GetDataByValue(LONG nCode, VARIANT* pvtValue) {
  if (!pvtValue) return KS_E_NULL_POINTER;
  VariantClear(pvtValue);
  return ComMethodEdge([&]() -> HRESULT {
    if (!parent_) return KS_E_NO_PARENT;
    CCellValue& cell = Cell(nCode);
    if (cell.State() & CF_EMPTY) return S_OK;
    // Translation happens in this local variant and is handed over only when complete, so a
    // failure midway leaves the caller's variant empty, not half translated.
    _variant_t data;
    HRESULT hr = cell.GetAll(&data);
    if (FAILED(hr)) return hr;
    ComPtr<IKSVariable> variable = Variable(nCode);
    LONG type = 0;
    variable->GetType(&type);
    if (!(type & VT_SELECT)) {
      *pvtValue = data.Detach();
      return S_OK;
    }
    if (data.vt != VT_ARRAY) {
      hr = ValueOf(variable, &data);
      if (hr != S_OK) return hr;
      *pvtValue = data.Detach();
      return S_OK;
    }
    if (!data.parray) return KS_E_NULL_POINTER;
    const LONG n = static_cast<LONG>(SafeArrayCount(data.parray));
    // Replaces each code by its value at the same position: codes 3 and 7 become the value of 3
    // followed by the value of 7. The loop counts from 0 and so relies on GetAll returning a
    // zero-based array.
    for (LONG i = 0; i < n; ++i) {
      _variant_t e;
      COM_CHECK(SafeArrayGetElement(data.parray, &i, &e));
      hr = ValueOf(variable, &e);
      if (hr != S_OK) return hr;  // `data` destroys the array
      COM_CHECK(SafeArrayPutElement(data.parray, &i, &e));
    }
    *pvtValue = data.Detach();
    return S_OK;
  });
}

HRESULT CKSRecord::GetDataByIndex(LONG nCode, LONG nDataIndex, VARIANT* pvtData) {
  if (!pvtData) return KS_E_NULL_POINTER;
  VariantClear(pvtData);
  return ComMethodEdge([&]() -> HRESULT { return Cell(nCode).GetAt(nDataIndex, pvtData); });
}

HRESULT CKSRecord::GetDataByIndexByValue(LONG nCode, LONG nDataIndex, VARIANT* pvtValue) {
  if (!pvtValue) return KS_E_NULL_POINTER;
  VariantClear(pvtValue);
  return ComMethodEdge([&]() -> HRESULT {
    if (!parent_) return KS_E_NO_PARENT;
    CCellValue& cell = Cell(nCode);
    if (cell.State() & CF_EMPTY) return S_OK;
    HRESULT hr = cell.GetAt(nDataIndex, pvtValue);
    if (FAILED(hr)) return hr;
    ComPtr<IKSVariable> variable = Variable(nCode);
    LONG type = 0;
    variable->GetType(&type);
    if (!(type & VT_SELECT)) return S_OK;
    hr = ValueOf(variable, pvtValue);
    // ValueOf leaves the code in place when its lookup fails; without this the caller could take
    // the raw code for a value.
    if (hr != S_OK) VariantClear(pvtValue);
    return hr;
  });
}

HRESULT CKSRecord::GetInitRecord(LONG* pnInitRecord) {
  // A null pointer gives E_POINTER here and in GetParentRecord and GetRefIndex, while the other
  // getters give KS_E_NULL_POINTER.
  if (!pnInitRecord) return E_POINTER;
  *pnInitRecord = initRecord_;
  return S_OK;
}

HRESULT CKSRecord::GetParent(IKSMatrix** ppiKSMatrix) {
  if (!ppiKSMatrix) return KS_E_NULL_POINTER;
  return parent_.CopyTo(ppiKSMatrix);
}

// Needs no parent, unlike SetData with VT_EMPTY, which otherwise has the same effect.
HRESULT CKSRecord::DataClear(LONG nCode) {
  return ComMethodEdge([&]() -> HRESULT {
    Cell(nCode).Clear();
    modified_ = true;
    return S_OK;
  });
}

HRESULT CKSRecord::IsEmpty(LONG* pnResult) {
  if (!pnResult) return KS_E_NULL_POINTER;
  *pnResult = 1;
  return ComMethodEdge([&]() -> HRESULT {
    for (auto& [code, cell] : cells_) {
      if (cell.IsEmpty()) continue;
      // Stays 0 when no variable is found, and such a filled cell then counts as data.
      LONG type = 0;
      if (CKSVariable* own = OwnVariable(code)) {
        type = own->Type();
      } else if (parent_) {
        ComPtr<IKSVariable> v;
        HRESULT hr = parent_->GetVariable(code, v.Put());
        if (hr == KS_E_NULL_OBJECT) return hr;
        if (v) v->GetType(&type);
      }
      // Cells of backlink and computed variables do not count: a record whose only filled cell
      // belongs to a VT_FUNCTION variable is empty. The first other filled cell settles the
      // answer.
      if (!(type & (VT_BACKLINK | VT_FUNCTION))) {
        *pnResult = 0;
        break;
      }
    }
    return S_OK;
  });
}

namespace {
// One GetFirst (first) or GetNext step over a record's cells: the outs are
// emptied, then the cell found is read into *pvt, as GetAll returns it or
// (byValue) as record->GetDataByValue does; *pnCode is set once the read
// succeeded (by value: returned S_OK).
HRESULT StepCells(CKSRecord* record, CodeEnumPosition& position, std::map<LONG, CCellValue>& cells, bool first,
                  bool byValue, LONG* pnCode, VARIANT* pvt) {
  if (!pnCode || !pvt) return KS_E_NULL_POINTER;
  auto emptyOuts = [&] {
    *pnCode = 0;
    VariantClear(pvt);
  };
  auto deliver = [&](auto it) -> HRESULT {
    HRESULT hr = byValue ? record->GetDataByValue(it->first, pvt) : it->second.GetAll(pvt);
    // The by-value read can return success codes other than S_OK without delivering a value, so
    // only S_OK sets the code there.
    if (byValue ? hr == S_OK : SUCCEEDED(hr)) *pnCode = it->first;
    return hr;
  };
  // The map is ordered, so cells follow in ascending code.
  return first ? position.GetFirst(cells, emptyOuts, deliver) : position.GetNext(cells, emptyOuts, deliver);
}
}  // namespace

HRESULT CKSRecord::GetFirstData(LONG* pnCode, VARIANT* pvtData) {
  return StepCells(this, position_, cells_, true, false, pnCode, pvtData);
}

HRESULT CKSRecord::GetNextData(LONG* pnCode, VARIANT* pvtData) {
  // Continues from position_, which the by-value pair also moves, so a walk may switch between
  // data and values but two walks cannot run side by side.
  return StepCells(this, position_, cells_, false, false, pnCode, pvtData);
}

HRESULT CKSRecord::GetFirstDataByValue(LONG* pnCode, VARIANT* pvtValue) {
  return StepCells(this, position_, cells_, true, true, pnCode, pvtValue);
}

HRESULT CKSRecord::GetNextDataByValue(LONG* pnCode, VARIANT* pvtValue) {
  return StepCells(this, position_, cells_, false, true, pnCode, pvtValue);
}

HRESULT CKSRecord::GetParentRecord(LONG* pnParentRecord) {
  if (!pnParentRecord) return E_POINTER;
  *pnParentRecord = parentRecord_;
  return S_OK;
}

HRESULT CKSRecord::GetRecordsSize(LONG* pnSize) {
  // Despite its name this counts the cells of this one record, empty ones included.
  if (!pnSize) return KS_E_NULL_POINTER;
  *pnSize = static_cast<LONG>(cells_.size());
  return S_OK;
}

HRESULT CKSRecord::GetVariable(LONG nCode, IKSVariable** ppiKSVariable) {
  if (!ppiKSVariable) return KS_E_NULL_POINTER;
  *ppiKSVariable = nullptr;
  if (!parent_) return KS_E_NO_PARENT;
  // The matrix's result is passed on unchanged, where the helper Variable throws on anything but
  // S_OK.
  return parent_->GetVariable(nCode, ppiKSVariable);
}

HRESULT CKSRecord::GetDataCount(LONG nCode, LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = 0;
  return ComMethodEdge([&]() -> HRESULT {
    *pnCount = Cell(nCode).GetCount();
    return S_OK;
  });
}

HRESULT CKSRecord::SetInitRecord(LONG nRecIndex) {
  // Taken as given; modified_ stays as it was.
  initRecord_ = nRecIndex;
  return S_OK;
}

HRESULT CKSRecord::GetRefIndex(LONG* pnRefIndex) {
  if (!pnRefIndex) return E_POINTER;
  *pnRefIndex = refIndex_;
  return S_OK;
}

HRESULT CKSRecord::HaveData(LONG nCode, const VARIANT& vtData, LONG* pnResult) {
  if (!pnResult) return KS_E_NULL_POINTER;
  *pnResult = 0;
  return ComMethodEdge([&]() -> HRESULT {
    *pnResult = Cell(nCode).HasValue(vtData) ? 1 : 0;
    return S_OK;
  });
}

HRESULT CKSRecord::RemoveData(LONG nCode, const VARIANT& vtData) {
  return ComMethodEdge([&]() -> HRESULT {
    HRESULT hr = Cell(nCode).RemoveValue(vtData);
    // Other success codes are folded into S_OK, here and in ReplaceData, and mark the record
    // modified.
    if (FAILED(hr)) return hr;
    modified_ = true;
    return S_OK;
  });
}

HRESULT CKSRecord::ReplaceData(LONG nCode, const VARIANT& vtOldData, const VARIANT& vtNewData) {
  return ComMethodEdge([&]() -> HRESULT {
    HRESULT hr = Cell(nCode).ReplaceValue(vtOldData, vtNewData);
    if (FAILED(hr)) return hr;
    modified_ = true;
    return S_OK;
  });
}

}  // namespace tessel
