// CKSVariable: the cells, through the data methods of IKSVariable and the
// record operations of the matrix.
#include "com/safearray.h"
#include "ks_interfaces/ks_results.h"
#include "matrix.h"
#include "variable.h"

namespace tessel {
namespace {

// A null BSTR counts as empty too, because SysStringLen answers 0 for it. The setters read empty
// text as "no value", even for a string variable.
bool IsEmptyText(const VARIANT& v) { return v.vt == VT_BSTR && SysStringLen(v.bstrVal) == 0; }

}  // namespace

// Record indexes are 1-based, so with 5 records 1..5 pass and 0 or 6 throw; a variable without
// records refuses every index. Callers rely on this before they compute the 0-based column
// position index - 1.
void CKSVariable::CheckRecord(LONG index) const {
  if (index < 1 || index > desc_.recordCount) COM_THROW(KS_E_BAD_INDEX);
}

void CKSVariable::CheckReadable() const {
  // A computed variable is read after it is recalculated, which needs the
  // formula engine; a variable without column kind keeps its stored data.
  if (IsComputed() || !column_) COM_THROW(E_NOTIMPL);
}

// Stricter than CheckReadable: dictionary and vector variables can be read but not written. Back
// links are missing from the mask because the setters answer KS_S_FORBIDDEN for them before they
// get here.
void CKSVariable::CheckWritable() const {
  // Dictionary codes are checked against the dictionary, and vector
  // references move the vector matrix's counters and back links: both come
  // with their Parts of the work.
  if (IsComputed() || !column_ || (desc_.type & (VT_SELECT | VT_VALUES_VECTOR))) COM_THROW(E_NOTIMPL);
}

// Unlike GetData this does not refuse computed variables: it hands out whatever the column holds,
// stale or not. It throws instead of returning an HRESULT, so interface methods must call it
// inside ComMethodEdge.
void CKSVariable::GetCell(LONG index, CCellValue* out) const {
  CheckRecord(index);
  if (!column_) COM_THROW(E_NOTIMPL);
  column_->Get(static_cast<std::size_t>(index - 1), out);
}

// Checks nothing itself: the caller must have validated the index and made sure that column_
// exists. Only the data flag is set, since the record count kept in the description does not
// change.
void CKSVariable::StoreCell(LONG index, const CCellValue& cell) {
  column_->Set(static_cast<std::size_t>(index - 1), cell);
  InvalidateUsers();
  SetDataFlags();
}

// Answering 0 for an empty cell is unambiguous because records are numbered from 1.
LONG CKSVariable::ReferenceAt(LONG index) const {
  CheckRecord(index);
  if (!HasReferenceColumn()) COM_THROW(E_NOTIMPL);
  CCellValue cell;
  column_->Get(static_cast<std::size_t>(index - 1), &cell);
  return (cell.State() & CF_EMPTY) ? 0 : cell.LongValue();
}

// Bypasses CheckWritable and the back-link refusal of SetData, which is how back links can be
// written internally while interface callers are turned away. The cell is built fresh, so nothing
// of the old content carries over.
void CKSVariable::SetReferenceAt(LONG index, LONG value) {
  CheckRecord(index);
  if (!HasReferenceColumn()) COM_THROW(E_NOTIMPL);
  CCellValue cell(CT_LONG);
  cell.SetLong(value);
  StoreCell(index, cell);
}

// Renumbers references after the target matrix gained or lost a record. With from = 3 and delta =
// +1, references 2, 3, 5 become 2, 4, 6. After record 3 was removed the call is from = 4, delta =
// -1, so 4 becomes 3; a reference to 3 itself is below `from` and stays, so the caller has to deal
// with it separately.
void CKSVariable::ShiftReferences(LONG from, LONG delta) {
  if (!(desc_.type & (VT_VALUES_VECTOR | VT_BACKLINK))) COM_THROW(KS_S_NOT_VECTOR);
  // Tested before the column, so a variable without column kind passes as long as it has no
  // records to renumber.
  if (desc_.recordCount == 0) return;
  if (!HasReferenceColumn()) COM_THROW(E_NOTIMPL);
  CCellValue cell;
  for (std::size_t i = 0; i < column_->Size(); ++i) {
    column_->Get(i, &cell);
    if ((cell.State() & CF_EMPTY) || cell.LongValue() < from) continue;
    cell.SetLong(cell.LongValue() + delta);
    column_->Set(i, cell);
    // Set only when a reference really moved; a variable whose references all lie below `from` is
    // not marked for writing.
    SetDataFlags();
  }
}

void CKSVariable::ClearAllCells() {
  if (!column_) {
    // Without a column the stored cells cannot be emptied here, so this is refused unless there
    // are no records at all.
    if (desc_.recordCount > 0) COM_THROW(E_NOTIMPL);
    return;
  }
  CCellValue empty(CellType());
  for (std::size_t i = 0; i < column_->Size(); ++i) column_->Set(i, empty);
  InvalidateUsers();
  SetDataFlags();
}

// --- Records of the matrix ---------------------------------------------------------

void CKSVariable::AppendRecords(LONG n) {
  if (n <= 0) return;
  if (!column_) COM_THROW(E_NOTIMPL);
  // The column grows before the count does. If Append throws, recordCount still matches the
  // column, and every index check depends on that match.
  column_->Append(static_cast<std::size_t>(n));
  desc_.recordCount += n;
  InvalidateUsers();
  desc_.flags |= VF_MODIFIED_DATA | VF_MODIFIED_DESC;
  MarkRecalculate();
}

void CKSVariable::InsertRecord(LONG before) {
  // One past the end is allowed and appends: with 5 records, before = 6 inserts at column position
  // 5.
  if (before < 1 || before > desc_.recordCount + 1) COM_THROW(KS_E_BAD_INDEX);
  if (!column_) COM_THROW(E_NOTIMPL);
  column_->InsertEmpty(static_cast<std::size_t>(before - 1));
  ++desc_.recordCount;
  InvalidateUsers();
  desc_.flags |= VF_MODIFIED_DATA | VF_MODIFIED_DESC;
  MarkRecalculate();
}

// Later cells move down one index. References to these records held by other variables are not
// touched here; ShiftReferences does that on the variable holding them.
void CKSVariable::RemoveRecordCell(LONG index) {
  CheckRecord(index);
  if (!column_) COM_THROW(E_NOTIMPL);
  column_->Erase(static_cast<std::size_t>(index - 1));
  --desc_.recordCount;
  InvalidateUsers();
  desc_.flags |= VF_MODIFIED_DATA | VF_MODIFIED_DESC;
  MarkRecalculate();
}

// Works without a column kind, unlike the other record operations, because dropping everything
// needs no access to single cells.
void CKSVariable::RemoveAllRecords() {
  InvalidateUsers();
  // Nothing to drop, so the modified flags stay as they are and no needless save is caused.
  if (desc_.recordCount == 0 && (!column_ || column_->Size() == 0)) return;
  if (column_) column_->Clear();
  desc_.recordCount = 0;
  // The stored "data" and "ind" go at the next save (they hold no record).
  desc_.flags |= VF_MODIFIED_DATA | VF_MODIFIED_DESC;
  MarkRecalculate();
}

// --- Reading ---------------------------------------------------------------------------

HRESULT CKSVariable::GetData(LONG nRecIndex, VARIANT* pvtData) {
  if (!pvtData) return KS_E_NULL_POINTER;
  // VariantClear frees what the VARIANT holds, so the caller must pass an initialised one. After
  // an error it is left as VT_EMPTY.
  VariantClear(pvtData);
  return ComMethodEdge([&]() -> HRESULT {
    CheckRecord(nRecIndex);
    CheckReadable();
    return column_->GetAll(static_cast<std::size_t>(nRecIndex - 1), pvtData);
  });
}

HRESULT CKSVariable::GetDataCount(LONG nRecIndex, LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = 0;
  return ComMethodEdge([&]() -> HRESULT {
    CheckRecord(nRecIndex);
    CheckReadable();
    CCellValue cell;
    column_->Get(static_cast<std::size_t>(nRecIndex - 1), &cell);
    *pnCount = cell.GetCount();
    return S_OK;
  });
}

HRESULT CKSVariable::GetDataByIndex(LONG nRecIndex, LONG nDataIndex, VARIANT* pvtData) {
  if (!pvtData) return KS_E_NULL_POINTER;
  VariantClear(pvtData);
  return ComMethodEdge([&]() -> HRESULT {
    CheckRecord(nRecIndex);
    CheckReadable();
    CCellValue cell;
    column_->Get(static_cast<std::size_t>(nRecIndex - 1), &cell);
    return cell.GetAt(nDataIndex, pvtData);
  });
}

HRESULT CKSVariable::GetDataByValue(LONG nRecIndex, VARIANT* pvtValue) {
  if (!pvtValue) return KS_E_NULL_POINTER;
  VariantClear(pvtValue);
  if (desc_.type & VT_SELECT) {
    // Codes become values through the dictionary; an empty cell has none.
    LONG count = 0;
    // GetDataCount also does the record and column checks, so a bad index comes back through hr.
    // For an empty cell the result is S_OK with the VT_EMPTY left by VariantClear.
    HRESULT hr = GetDataCount(nRecIndex, &count);
    if (hr != S_OK || count == 0) return hr;
    return E_NOTIMPL;
  }
  return GetData(nRecIndex, pvtValue);
}

HRESULT CKSVariable::GetDataByIndexByValue(LONG nRecIndex, LONG nDataIndex, VARIANT* pvtValue) {
  HRESULT hr = GetDataByIndex(nRecIndex, nDataIndex, pvtValue);
  // A null pvtValue was already answered by GetDataByIndex, so vt is read only after S_OK. For a
  // dictionary variable the value fetched is a code, which must not reach the caller as if it were
  // the value; it is cleared below.
  if (hr != S_OK || !(desc_.type & VT_SELECT) || pvtValue->vt == VT_EMPTY) return hr;
  VariantClear(pvtValue);
  return E_NOTIMPL;
}

HRESULT CKSVariable::HaveData(LONG nRecIndex, const VARIANT& vtData, LONG* pnResult) {
  if (!pnResult) return KS_E_NULL_POINTER;
  *pnResult = 0;
  return ComMethodEdge([&]() -> HRESULT {
    CheckRecord(nRecIndex);
    CheckReadable();
    CCellValue cell;
    column_->Get(static_cast<std::size_t>(nRecIndex - 1), &cell);
    *pnResult = cell.HasValue(vtData) ? 1 : 0;
    return S_OK;
  });
}

HRESULT CKSVariable::FindData(const VARIANT& vtData, LONG nBeginRecIndex, LONG* pnFindRecIndex) {
  if (!pnFindRecIndex) return KS_E_NULL_POINTER;
  *pnFindRecIndex = 0;
  return ComMethodEdge([&]() -> HRESULT {
    // Starting past the end is "not found", not an error, so a caller can continue with the last
    // hit + 1: with 5 records and a hit in 5, starting at 6 gives S_OK and 0. A start below 1
    // still fails in CheckRecord.
    if (nBeginRecIndex > desc_.recordCount) return S_OK;
    CheckRecord(nBeginRecIndex);
    CheckReadable();
    CCellValue cell;
    for (LONG r = nBeginRecIndex; r <= desc_.recordCount; ++r) {
      column_->Get(static_cast<std::size_t>(r - 1), &cell);
      if (cell.HasValue(vtData)) {
        *pnFindRecIndex = r;
        return S_OK;
      }
    }
    return S_OK;
  });
}

// --- Writing ---------------------------------------------------------------------------

// Puts the values of `values` (one VARIANT or the array form) into record
// `index`: replacing the content, or adding to it. The cell changes only
// when every value could be converted.
HRESULT CKSVariable::PutValues(LONG index, const VARIANT& values, bool replace) {
  CCellValue cell;
  column_->Get(static_cast<std::size_t>(index - 1), &cell);
  // `cell` is a working copy, so clearing it does not touch the column; an early return below
  // leaves the record as it was.
  if (replace) cell.Clear();
  auto put = [&](const VARIANT& v) -> HRESULT {
    HRESULT hr = cell.PutValue(v);
    return FAILED(hr) ? hr : S_OK;  // an empty text among several values is skipped
  };
  // The bounds come from the array, so any lower bound works. An array without elements skips the
  // loop: with `replace` the record ends up cleared, otherwise its content is stored back
  // unchanged.
  if (values.vt == VT_ARRAY) {
    LONG lower = 0, upper = -1;
    COM_CHECK(SafeArrayGetLBound(values.parray, 1, &lower));
    COM_CHECK(SafeArrayGetUBound(values.parray, 1, &upper));
    for (LONG i = lower; i <= upper; ++i) {
      // Declared inside the loop so that each element copy is released before the next one is
      // fetched.
      _variant_t element;
      if (HRESULT hr = SafeArrayGetElement(values.parray, &i, &element); FAILED(hr)) return hr;
      if (HRESULT hr = put(element); hr != S_OK) return hr;
    }
  } else if (HRESULT hr = put(values); hr != S_OK) {
    return hr;
  }
  StoreCell(index, cell);
  return S_OK;
}

namespace {
// The array checks of the setters: KS_E_NULL_POINTER for VT_ARRAY without
// array, KS_S_FORBIDDEN for several values in a single-valued variable.
HRESULT CheckArray(const VARIANT& v, bool multi) {
  if (v.vt != VT_ARRAY) return S_OK;
  if (!v.parray) return KS_E_NULL_POINTER;
  // An array of one value is accepted for a single-valued variable; two or more are refused.
  if (!multi && SafeArrayCount(v.parray) > 1) return KS_S_FORBIDDEN;
  return S_OK;
}
}  // namespace

HRESULT CKSVariable::SetData(LONG nRecIndex, const VARIANT& vtData) {
  return ComMethodEdge([&]() -> HRESULT {
    // Comes before the index check, so a back link answers KS_S_FORBIDDEN even for a record that
    // does not exist.
    if (desc_.type & VT_BACKLINK) return KS_S_FORBIDDEN;
    if (HRESULT hr = CheckArray(vtData, desc_.type & VT_MULTI_DATA); hr != S_OK) return hr;
    CheckRecord(nRecIndex);
    CheckWritable();
    if (IsEmptyText(vtData)) {
      CCellValue cell;
      column_->Get(static_cast<std::size_t>(nRecIndex - 1), &cell);
      cell.Clear();
      StoreCell(nRecIndex, cell);
      return S_OK;
    }
    return PutValues(nRecIndex, vtData, true);
  });
}

HRESULT CKSVariable::SetDataByValue(LONG nRecIndex, const VARIANT& vtValue) {
  // Back-link variables are left to SetData, which refuses them, so they give the same answer
  // through both methods.
  if ((desc_.type & VT_SELECT) && !(desc_.type & VT_BACKLINK)) {
    // Values are looked up in, or added to, the dictionary.
    return ComMethodEdge([&]() -> HRESULT {
      if (HRESULT hr = CheckArray(vtValue, desc_.type & VT_MULTI_DATA); hr != S_OK) return hr;
      CheckRecord(nRecIndex);
      return E_NOTIMPL;
    });
  }
  return SetData(nRecIndex, vtValue);
}

HRESULT CKSVariable::AddData(LONG nRecIndex, const VARIANT& vtData) {
  return ComMethodEdge([&]() -> HRESULT {
    if (desc_.type & VT_BACKLINK) return KS_S_FORBIDDEN;
    // Adding nothing succeeds before the record is checked, whereas SetData takes empty text as a
    // request to clear the record.
    if (vtData.vt == VT_EMPTY || IsEmptyText(vtData)) return S_OK;
    if (HRESULT hr = CheckArray(vtData, desc_.type & VT_MULTI_DATA); hr != S_OK) return hr;
    CheckRecord(nRecIndex);
    CheckWritable();
    return PutValues(nRecIndex, vtData, false);
  });
}

HRESULT CKSVariable::AddDataByValue(LONG nRecIndex, const VARIANT& vtValue) {
  if ((desc_.type & VT_SELECT) && !(desc_.type & VT_BACKLINK)) {
    return ComMethodEdge([&]() -> HRESULT {
      if (vtValue.vt == VT_EMPTY || IsEmptyText(vtValue)) return S_OK;
      CheckRecord(nRecIndex);
      return E_NOTIMPL;
    });
  }
  return AddData(nRecIndex, vtValue);
}

HRESULT CKSVariable::DataClear(LONG nRecIndex) {
  return ComMethodEdge([&]() -> HRESULT {
    if (desc_.type & VT_BACKLINK) return KS_S_FORBIDDEN;
    if (IsComputed() && desc_.recordCount == 0) return S_OK;
    CheckRecord(nRecIndex);
    // CheckWritable is not used because it would refuse dictionary variables; clearing a code
    // needs no lookup, so it is served here.
    if (IsComputed() || !column_) return E_NOTIMPL;
    CCellValue cell;
    column_->Get(static_cast<std::size_t>(nRecIndex - 1), &cell);
    // An already empty cell succeeds without setting the data flag, and for vector variables too,
    // since no reference is released.
    if (cell.State() & CF_EMPTY) return S_OK;
    // Clearing references releases vector records.
    if (desc_.type & VT_VALUES_VECTOR) return E_NOTIMPL;
    cell.Clear();
    StoreCell(nRecIndex, cell);
    return S_OK;
  });
}

HRESULT CKSVariable::RemoveData(LONG nRecIndex, const VARIANT& vtData) {
  return ComMethodEdge([&]() -> HRESULT {
    if (desc_.type & VT_BACKLINK) return KS_S_FORBIDDEN;
    if (vtData.vt == VT_EMPTY || IsEmptyText(vtData)) return S_OK;
    CheckRecord(nRecIndex);
    CheckWritable();
    CCellValue cell;
    column_->Get(static_cast<std::size_t>(nRecIndex - 1), &cell);
    const CCellValue before(cell);
    HRESULT hr = cell.RemoveValue(vtData);
    if (hr != S_OK) return hr;
    // Compared with the copy taken before, so a removal that changes nothing does not mark the
    // data for writing.
    if (!cell.IsEqual(before)) StoreCell(nRecIndex, cell);
    return S_OK;
  });
}

HRESULT CKSVariable::RemoveDataByIndex(LONG nRecIndex, LONG nDataIndex) {
  return ComMethodEdge([&]() -> HRESULT {
    if (desc_.type & VT_BACKLINK) return KS_S_FORBIDDEN;
    CheckRecord(nRecIndex);
    CheckWritable();
    CCellValue cell;
    column_->Get(static_cast<std::size_t>(nRecIndex - 1), &cell);
    // An empty cell succeeds whatever nDataIndex is, because RemoveAt is not reached.
    if (cell.State() & CF_EMPTY) return S_OK;
    HRESULT hr = cell.RemoveAt(nDataIndex);
    if (hr != S_OK) return hr;
    StoreCell(nRecIndex, cell);
    return S_OK;
  });
}

HRESULT CKSVariable::ReplaceData(LONG nRecIndex, const VARIANT& vtOldData, const VARIANT& vtNewData) {
  return ComMethodEdge([&]() -> HRESULT {
    if ((desc_.type & VT_BACKLINK) || vtOldData.vt == VT_ARRAY || vtNewData.vt == VT_ARRAY) return KS_S_FORBIDDEN;
    if (vtOldData.vt == VT_EMPTY || vtNewData.vt == VT_EMPTY) return KS_S_EMPTY_ARGUMENT;
    // Equal values end the call before the record is looked at, so neither a bad index nor a
    // missing old value is reported.
    if (CCellValue::SameVariant(vtOldData, vtNewData)) return S_OK;
    CheckRecord(nRecIndex);
    CheckWritable();
    CCellValue cell;
    column_->Get(static_cast<std::size_t>(nRecIndex - 1), &cell);
    // Tested before the empty-cell check, so clearing an already empty record gives S_OK and not
    // KS_S_NOT_FOUND.
    if (IsEmptyText(vtNewData)) {
      cell.Clear();
      StoreCell(nRecIndex, cell);
      return S_OK;
    }
    if (cell.State() & CF_EMPTY) return KS_S_NOT_FOUND;
    HRESULT hr = cell.ReplaceValue(vtOldData, vtNewData);
    if (hr != S_OK) return hr;
    StoreCell(nRecIndex, cell);
    return S_OK;
  });
}

HRESULT CKSVariable::SetMissingData(LONG nRecIndex) {
  return ComMethodEdge([&]() -> HRESULT {
    if (IsComputed() && desc_.recordCount == 0) return S_OK;
    CheckRecord(nRecIndex);
    // CheckReadable is enough here, so dictionary and vector variables accept the mark although
    // their values cannot be written.
    CheckReadable();
    column_->SetMissing(static_cast<std::size_t>(nRecIndex - 1), true);
    // SetMissing works on the column directly and not through StoreCell, so the users and the data
    // flag have to be handled here.
    InvalidateUsers();
    SetDataFlags();
    return S_OK;
  });
}

HRESULT CKSVariable::ResetMissingData(LONG nRecIndex) {
  return ComMethodEdge([&]() -> HRESULT {
    if (IsComputed() && desc_.recordCount == 0) return S_OK;
    CheckRecord(nRecIndex);
    CheckReadable();
    column_->SetMissing(static_cast<std::size_t>(nRecIndex - 1), false);
    InvalidateUsers();
    SetDataFlags();
    return S_OK;
  });
}

HRESULT CKSVariable::MoveData(LONG nRecIndex, LONG, LONG) {
  // A single-valued cell has no order to change, so the call succeeds without even checking the
  // record index.
  if (!(desc_.type & VT_MULTI_DATA)) return S_OK;
  return ComMethodEdge([&]() -> HRESULT {
    CheckRecord(nRecIndex);
    return E_NOTIMPL;
  });
}

}  // namespace tessel
