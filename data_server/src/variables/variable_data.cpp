// CKSVariable: the cells, through the data methods of IKSVariable and the
// record operations of the matrix. Vector variables hand their changes to
// vector_links.cpp, where the vector matrix's counters and back links move
// with them.
#include <algorithm>
#include <cmath>
#include <utility>

#include "com/safearray.h"
#include "ks_interfaces/ks_results.h"
#include "variables/variable.h"

namespace tessel {
namespace {

// SysStringLen gives 0 for a null BSTR as well, so a null string and a zero-length one both count
// as empty text. VT_EMPTY does not, and callers that treat it alike test it separately.
bool IsEmptyText(const VARIANT& v) { return v.vt == VT_BSTR && SysStringLen(v.bstrVal) == 0; }

// The array checks of the setters: KS_E_NULL_POINTER for VT_ARRAY without
// array, KS_S_FORBIDDEN for several values in a single-valued variable.
HRESULT CheckArray(const VARIANT& v, bool multi) {
  // An array with one element, or with none, passes for a single-valued variable; two or more are
  // refused. The callers compare with S_OK, so either refusal ends the setter before the record is
  // reached.
  if (v.vt != VT_ARRAY) return S_OK;
  if (!v.parray) return KS_E_NULL_POINTER;
  if (!multi && SafeArrayCount(v.parray) > 1) return KS_S_FORBIDDEN;
  return S_OK;
}

}  // namespace

// The select and link kinds are tested before the base type because their cells hold numbers
// whatever the base type is: VT_SELECT with VT_STRING and VT_MULTI_DATA gives CT_LONG_VECTOR, not
// 0. The result 0 means that no cell can hold the type, as with several plain strings.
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
      return multi ? 0 : CT_STRING;
    default:
      return 0;
  }
}

// Turns the 0 of a type without cells into an exception, so a caller never gets a cell of no type.
CCellValue CKSVariable::NewCell() const {
  const LONG t = CellType();
  if (t == 0) COM_THROW(KS_E_BAD_TYPE);
  return CCellValue(t);
}

// Must follow every change written straight to the column: it drops the kept result and tells the
// variables that depend on this one. StoreCell does it for a single cell; the run stores call it
// once per window.
void CKSVariable::MarkDataChanged() {
  cells_.MarkModified();
  resultKept_ = false;
  InvalidateUsers();
}

// Brings a computed variable up to date before its cell is read, so a plain read may run the whole
// formula. The returned position counts within the column now in memory and holds only until
// another Reach moves it.
std::size_t CKSVariable::ReachForRead(LONG r) {
  // The cells of a variable whose calculation is under way are not served.
  if (calculating_) COM_THROW(KS_E_RECALC_FAILED);
  // The index is checked against the matrix's record count, not only the variable's own, because
  // the cells may not match the matrix until the calculation has run. A wrong index is thus
  // refused without paying for a calculation.
  if (IsComputed() && (desc_.flags & VF_RECALCULATE)) {
    const LONG records = parent_ ? parent_->RecordCount() : cells_.Records();
    if (r < 1 || r > records) COM_THROW(KS_E_BAD_INDEX);
    if (FAILED(Calculate())) COM_THROW(KS_E_RECALC_FAILED);
  }
  // The position is taken last, since a calculation stores cells and may leave another window
  // loaded.
  return Reach(r);
}

// Neither runs a pending calculation nor refuses while calculating_ is set, so that a calculation
// can store its own results through the same setters.
std::size_t CKSVariable::ReachForWrite(LONG r) { return Reach(r); }

// The one-cell store behind most setters. The parent hears of the record only after the new value
// is in place and the variable is marked.
void CKSVariable::StoreCell(LONG r, const CCellValue& cell) {
  const std::size_t at = Reach(r);
  cells_.Column()->Set(at, cell);
  MarkDataChanged();
  if (parent_) parent_->OnCellChanged(r);
}

// Gives the stored cell as it stands: unlike ReachForRead, it does not run a pending
// recalculation.
void CKSVariable::GetCell(LONG index, CCellValue* out) { cells_.GetCell(index, out); }

// Lends pointers to cells lying side by side and returns how many there are. The run may be
// shorter than asked, so the caller goes on from first plus the result; 0 means the cells must be
// read another way.
LONG CKSVariable::CellRun(LONG first, LONG count, const BYTE** flags, const void** values) {
  const LONG type = cells_.CellType();
  if (type != CT_LONG && type != CT_DOUBLE && type != CT_DATE) return 0;
  // With a copy of every record kept pinned (the reader may hold the run's
  // cells until its engine call ends) the run comes from the copy, so that
  // the window stays where it is and the run goes on past the window's end.
  // The copy is there only while the variable is unchanged, so it holds
  // what the window holds.
  const CColumn* column = cells_.PinnedWholeCopy();
  // In the whole copy record 1 lies at position 0; in the window the position depends on what is
  // loaded, so Reach has to give it.
  std::size_t at = 0;
  if (column && first >= 1 && first <= cells_.Records()) {
    at = static_cast<std::size_t>(first - 1);
  } else {
    at = Reach(first);
    column = std::as_const(cells_).Column();  // read only: the window's serial stays
  }
  const BYTE* f = nullptr;
  const void* v = nullptr;
  if (!column->RawCells(&f, &v)) return 0;
  // The run ends with the column: with 1000 cells in it, a start at position 990 and a count of
  // 50, the caller gets 10.
  const std::size_t inMemory = column->Size() - at;
  const LONG n = count < 1 ? 0 : static_cast<std::size_t>(count) < inMemory ? count : static_cast<LONG>(inMemory);
  *flags = f + at;
  *values = type == CT_LONG ? static_cast<const void*>(static_cast<const LONG*>(v) + at)
                            : static_cast<const void*>(static_cast<const double*>(v) + at);
  return n;
}

// The counterpart of CellRun for lists of longs. Each cell has two numbers in slices, the offset
// of its first element in the shared element pool and its element count. The result may be below
// count, and then the caller asks again from the next record.
LONG CKSVariable::CellSlices(LONG first, LONG count, const std::uint32_t** slices, const LONG** elements) {
  if (cells_.CellType() != CT_LONG_VECTOR || count < 1) return 0;
  const std::size_t at = Reach(first);
  const CColumn* column = std::as_const(cells_).Column();
  const std::size_t inMemory = column->Size() - at;
  const std::size_t n = static_cast<std::size_t>(count) < inMemory ? static_cast<std::size_t>(count) : inMemory;
  if (n == 0) return 0;
  const BYTE* flags = nullptr;
  const void* pool = nullptr;
  // The column may hand out fewer than n cells in one piece, so its own figure is returned, not n.
  // The flags are not passed on to the caller.
  const std::size_t given = column->SlicesInPlace(at, n, &flags, slices, &pool);
  *elements = static_cast<const LONG*>(pool);
  return static_cast<LONG>(given);
}

// Lends a pointer to the values of one cell. False means nothing was lent and the caller should
// use GetCell; string cells end that way too.
bool CKSVariable::CellInPlace(LONG index, LONG* cellType, const void** values, std::uint32_t* count) {
  // A record outside the loaded block is read from the copy of every
  // record when one is kept, or else left to GetCell, so that a scattered
  // read (a vector entry's shared record) costs one slot, not a block load.
  const CColumn* copy = nullptr;
  if (!cells_.HoldsInPlace(index)) {
    copy = cells_.WholeCopy();
    // The copy is indexed directly, without Reach, so the bounds have to be checked here.
    if (!copy || index < 1 || index > cells_.Records()) return false;
  }
  const LONG type = cells_.CellType();
  switch (type) {
    case CT_LONG:
    case CT_DOUBLE:
    case CT_DATE: {
      // Two ways of counting: the copy holds every record from 1 on, so record 8 lies at position
      // 7, while a window position comes from Reach.
      const std::size_t at = copy ? static_cast<std::size_t>(index - 1) : Reach(index);
      const BYTE* f = nullptr;
      const void* v = nullptr;
      if (!(copy ? copy : std::as_const(cells_).Column())->RawCells(&f, &v)) return false;
      *count = (f[at] & CF_EMPTY) ? 0 : 1;
      *values = type == CT_LONG ? static_cast<const void*>(static_cast<const LONG*>(v) + at)
                                : static_cast<const void*>(static_cast<const double*>(v) + at);
      break;
    }
    case CT_LONG_VECTOR:
    case CT_DOUBLE_VECTOR:
    case CT_DATE_VECTOR: {
      const std::size_t at = Reach(index);
      BYTE flags = 0;
      if (!std::as_const(cells_).Column()->RawElements(at, &flags, values, count)) return false;
      break;
    }
    default:
      return false;
  }
  *cellType = type;
  return true;
}

// Takes a ready cell of exactly this variable's cell type. The codes in it are not looked up in
// the dictionary, unlike in SetDataFromCell.
void CKSVariable::PutCell(LONG index, const CCellValue& cell) {
  if (cell.Type() != CellType()) COM_THROW(KS_S_RECORD_MISMATCH);
  StoreCell(index, cell);
}

// A shortcut past the variants of SetData. False means the cell was not taken and result is
// untouched, so the caller must use SetData; true means result holds the final answer, which may
// be a refusal.
bool CKSVariable::SetDataFromCell(LONG index, const CCellValue& cell, HRESULT* result) {
  if (desc_.type & (VT_VALUES_VECTOR | VT_BACKLINK | VT_FUNCTION)) return false;
  const LONG type = cell.Type();
  // Any state bit, such as CF_EMPTY, sends the cell back to SetData, as does a string.
  if (type != CellType() || cell.State() != 0 || type == CT_STRING) return false;
  // A vector cell goes as it is only with distinct elements (SetData would
  // drop a repeated one).
  auto distinct = [](const auto& elements) {
    // An empty list is not taken either. Each element is looked for among those before it: with 3,
    // 5, 3 the third is found at the start and the cell is refused. The work grows with the square
    // of the length.
    if (elements.empty()) return false;
    for (std::size_t i = 1; i < elements.size(); ++i)
      if (std::find(elements.begin(), elements.begin() + static_cast<std::ptrdiff_t>(i), elements[i]) !=
          elements.begin() + static_cast<std::ptrdiff_t>(i))
        return false;
    return true;
  };
  if ((type == CT_LONG_VECTOR && !distinct(cell.LongVector())) ||
      ((type == CT_DOUBLE_VECTOR || type == CT_DATE_VECTOR) && !distinct(cell.DoubleVector())))
    return false;
  *result = ComMethodEdge([&]() -> HRESULT {
    ReachForWrite(index);
    if (desc_.type & VT_SELECT) {
      // A code the dictionary does not have refuses the whole value.
      if (CCellValue::IsVectorType(type)) {
        // The codes are all checked before the store, so a refusal leaves the old cell whole.
        for (LONG code : cell.LongVector())
          if (!dict_.Contains(code)) return KS_S_NOT_FOUND;
      } else if (!dict_.Contains(cell.LongValue())) {
        return KS_S_NOT_FOUND;
      }
    }
    StoreCell(index, cell);
    return S_OK;
  });
  return true;
}

// Makes one list of a single value or an array, so that the setters need only one loop. A lone
// VT_EMPTY becomes a list with one empty entry, which is why the loops over codes skip VT_EMPTY.
// After a failure the list may be partly filled.
HRESULT CKSVariable::CollectValues(const VARIANT& v, std::vector<_variant_t>* out) {
  out->clear();
  if (v.vt != VT_ARRAY) {
    out->emplace_back(v);
    return S_OK;
  }
  if (!v.parray) return KS_E_NULL_POINTER;
  LONG lower = 0, upper = -1;
  if (HRESULT hr = SafeArrayGetLBound(v.parray, 1, &lower); FAILED(hr)) return hr;
  if (HRESULT hr = SafeArrayGetUBound(v.parray, 1, &upper); FAILED(hr)) return hr;
  // The array's own bounds are used, so it need not start at 0. An array without elements has its
  // upper bound one below the lower, the loop does not run, and the list stays empty with S_OK.
  for (LONG i = lower; i <= upper; ++i) {
    _variant_t element;
    if (HRESULT hr = SafeArrayGetElement(v.parray, &i, &element); FAILED(hr)) return hr;
    out->push_back(std::move(element));
  }
  return S_OK;
}

// An entry whose value counts as zero gives S_OK with an empty variant, so the caller can tell a
// known code without a value from an unknown one, which gives KS_S_NOT_FOUND.
HRESULT CKSVariable::ValueOfCode(LONG code, VARIANT* out) const {
  VariantClear(out);
  const CValueEntry* e = dict_.Find(code);
  if (!e) return KS_S_NOT_FOUND;
  if (CValueDictionary::IsZero(e->value)) return S_OK;
  return VariantCopy(out, &e->value);
}

// Replaces codes by dictionary values in place, for one code or a whole array. An empty variant is
// left as it is.
HRESULT CKSVariable::CodesToValues(VARIANT* inOut) const {
  if (inOut->vt == VT_EMPTY) return S_OK;
  if (inOut->vt != VT_ARRAY) {
    _variant_t code;
    if (HRESULT hr = VariantChangeType(&code, inOut, 0, VT_I4); FAILED(hr)) return hr;
    _variant_t value;
    HRESULT hr = ValueOfCode(code.lVal, &value);
    // Returning before the clear leaves a single unknown code in the variant as it came in; an
    // array is cleared instead.
    if (hr != S_OK) return hr;
    // The old content has to be freed first: the assignment below it is a plain copy of the
    // structure and releases nothing.
    VariantClear(inOut);
    *inOut = value.Detach();
    return S_OK;
  }
  if (!inOut->parray) return KS_E_NULL_POINTER;
  const LONG n = static_cast<LONG>(SafeArrayCount(inOut->parray));
  // Elements are addressed from 0, so the array must have the lower bound 0; CollectValues, in
  // contrast, reads the bounds.
  for (LONG i = 0; i < n; ++i) {
    _variant_t e;
    HRESULT hr = SafeArrayGetElement(inOut->parray, &i, &e);
    if (SUCCEEDED(hr)) {
      _variant_t value;
      hr = ValueOfCode(e.lVal, &value);
      if (hr == S_OK) hr = SafeArrayPutElement(inOut->parray, &i, &value);
    }
    if (hr != S_OK) {
      // An array broken off midway would hold values in front and codes behind, so none of it is
      // handed out.
      VariantClear(inOut);
      return hr;
    }
  }
  return S_OK;
}

// --- Records of the matrix ---------------------------------------------------------

void CKSVariable::AppendRecords(LONG n) {
  // A count of zero or less is a call without effect: nothing is flagged and no dependent variable
  // is disturbed.
  if (n <= 0) return;
  cells_.Append(n);
  desc_.flags |= VF_MODIFIED_DESC;
  InvalidateUsers();
  MarkRecalculate();
}

// Gives a newly appended cell the effects of being cleared without touching it: the refusal for
// back links, the check of the vector matrix and the change marks. The cell must already be empty,
// for nothing here looks at it.
HRESULT CKSVariable::KeepAppendedCellEmpty() {
  return ComMethodEdge([&]() -> HRESULT {
    if (IsBackLink()) return KS_S_FORBIDDEN;
    if (IsVector()) {
      RequireVectorMatrix();
      desc_.flags |= VF_OPTIMIZATION | VF_MODIFIED_DESC;
    }
    MarkDataChanged();
    return S_OK;
  });
}

void CKSVariable::InsertRecord(LONG before) {
  // One past the last record is allowed and means append: with 5 records, 1 to 6 are accepted, and
  // 6 goes to AppendRecords.
  if (before < 1 || before > cells_.Records() + 1) COM_THROW(KS_E_BAD_INDEX);
  if (before == cells_.Records() + 1) {
    AppendRecords(1);
    return;
  }
  cells_.Insert(before);
  desc_.flags |= VF_MODIFIED_DESC;
  InvalidateUsers();
  MarkRecalculate();
}

// Erases the cell alone. The counters of a vector matrix are not lowered here, whereas
// RemoveSelectedRecords drops the references itself.
void CKSVariable::RemoveRecordCell(LONG index) {
  cells_.Erase(index);
  desc_.flags |= VF_MODIFIED_DESC;
  InvalidateUsers();
  MarkRecalculate();
}

// Removes many records in one pass. The remove list has one mark per record, kept describes the
// same choice as runs, and part, which may be empty, is called now and then during long work.
void CKSVariable::RemoveSelectedRecords(const std::vector<char>& remove, const KeptRecords& kept,
                                        const std::function<void()>& part) {
  if (cells_.Records() == 0) return;
  // The marks are indexed by record below, so a list of another length would pair them with the
  // wrong cells or read past its end.
  if (remove.size() != static_cast<std::size_t>(cells_.Records())) COM_THROW(KS_E_BAD_INDEX);
  InvalidateUsers();
  // Nothing is removed before the first removed record.
  const std::size_t from = std::min(kept.firstRemoved, remove.size());
  // Position i of the column is taken as record i + 1, to match remove[i]. The column handed in
  // must therefore hold every record in the order from before the removal.
  const auto dropRefs = [&](const CColumn& column) {
    // A vector variable lowers the counters of the vector records the
    // removed cells refer to.
    if (!IsVector() || !vectorMatrix_) return;
    // The references read where they lie (a cell value per removed record
    // would cost an allocation each).
    const BYTE* flags = nullptr;
    const void* values = nullptr;
    // Three ways to read the references, the cheapest first: single longs in place, lists in
    // place, and last a copied cell for columns that lend neither.
    if (column.CellType() == CT_LONG && column.RawCells(&flags, &values)) {
      const LONG* refs = static_cast<const LONG*>(values);
      for (std::size_t i = from; i < remove.size(); ++i) {
        // The step is counted by position, not by removed cells: if kCellsPart were 1000, part
        // would be called at i = 999, 1999 and so on, wherever from lies.
        if (part && i % kCellsPart == kCellsPart - 1) part();
        if (remove[i] && !(flags[i] & CF_EMPTY)) vectorMatrix_->DropRecordRef(refs[i]);
      }
      return;
    }
    const std::uint32_t* slices = nullptr;
    // This first call only finds out whether the column lends its lists; the loop asks again from
    // the same position and overwrites the results.
    if (column.CellType() == CT_LONG_VECTOR && from < remove.size() &&
        column.SlicesInPlace(from, remove.size() - from, &flags, &slices, &values)) {
      // A step after each kCellsPart cells and references dropped: a cell
      // may hold many.
      std::size_t work = 0;
      for (std::size_t at = from; at < remove.size();) {
        // One call may cover only some of the remaining cells, so the rest is asked for from where
        // the last piece ended. The pool pointer belongs to that piece and is fetched anew with
        // it.
        const std::size_t given = column.SlicesInPlace(at, remove.size() - at, &flags, &slices, &values);
        const LONG* pool = static_cast<const LONG*>(values);
        for (std::size_t i = 0; i < given; ++i) {
          const bool drop = remove[at + i] && !(flags[i] & CF_EMPTY);
          // A kept cell counts 1, a removed one 1 plus its references: a removed cell with 40
          // references adds 41.
          work += 1 + (drop ? slices[2 * i + 1] : 0);
          if (part && work >= kCellsPart) {
            work = 0;
            part();
          }
          if (!drop) continue;
          const LONG* refs = pool + slices[2 * i];
          for (std::uint32_t k = 0; k < slices[2 * i + 1]; ++k) vectorMatrix_->DropRecordRef(refs[k]);
        }
        at += given;
      }
      return;
    }
    CCellValue cell;
    for (std::size_t i = from; i < remove.size(); ++i) {
      if (part && i % kCellsPart == kCellsPart - 1) part();
      if (!remove[i]) continue;
      column.Get(i, &cell);
      // RefsOf hides whether the cell holds one reference or a list.
      for (LONG v : RefsOf(cell)) vectorMatrix_->DropRecordRef(v);
    }
  };
  cells_.Keep(kept, dropRefs, part);
  desc_.flags |= VF_MODIFIED_DESC;
  MarkRecalculate();
}

void CKSVariable::RemoveAllRecords() {
  InvalidateUsers();
  // Asked before RemoveAll, because afterwards there is nothing left to tell whether cells were
  // there. A variable that was already empty is not flagged as modified.
  const bool had = cells_.Records() > 0 || Loaded();
  cells_.RemoveAll();
  if (had) {
    desc_.flags |= VF_MODIFIED_DESC;
    unsaved_ = true;
  }
  MarkRecalculate();
}

void CKSVariable::FollowMatrixRecordCount() {
  // Brings the number of cells in line with the matrix. From 100 to 120 records, 20 cells are
  // appended and the old ones stay. From 120 to 90 the count does not say which records went, so
  // all 120 cells are dropped and 90 new ones appended.
  if (!parent_) return;
  const LONG records = parent_->RecordCount();
  if (records == cells_.Records()) return;
  if (records > cells_.Records()) {
    AppendRecords(records - cells_.Records());
    return;
  }
  RemoveAllRecords();
  AppendRecords(records);
}

void CKSVariable::BeginCalculationRun() {
  // Cleared at the start so that FinishCalculation sees only marks that arrived during this run.
  markedWhileCalculating_ = false;
  for (const CLinkPair& p : desc_.formulaInputs)
    if (CKSVariable* input = Resolve(p)) input->invalidatedUsers_ = 0;
}

// Ends the run that BeginCalculationRun opened. Only the cells are marked as modified:
// MarkDataChanged is not used, so the dependent variables are not invalidated here and resultKept_
// stays.
void CKSVariable::FinishCalculation() {
  desc_.flags &= ~VF_RECALCULATE;
  cells_.MarkModified();
  // A mark that came in during the run means the result may rest on older input, so the flag just
  // cleared is set again and the next read calculates once more.
  if (markedWhileCalculating_) desc_.flags |= VF_RECALCULATE;
  for (const CLinkPair& p : desc_.formulaInputs)
    if (CKSVariable* input = Resolve(p)) input->invalidatedUsers_ = 0;
}

void CKSVariable::ClearAllCells() {
  if (cells_.Records() == 0) return;
  // The record index is dropped whole, up front, instead of calling OnCellChanged for each record.
  if (parent_) parent_->DropRecordIndex();
  // The callback returns whether it changed the cell; cells that are already empty report false.
  TransformCells([](LONG, CCellValue& cell) {
    if (cell.State() & CF_EMPTY) return false;
    cell.Clear();
    return true;
  });
  resultKept_ = false;
  InvalidateUsers();
}

// --- Reading ---------------------------------------------------------------------------

HRESULT CKSVariable::GetData(LONG nRecIndex, VARIANT* pvtData) {
  if (!pvtData) return KS_E_NULL_POINTER;
  // Frees what the variant held, so the caller must pass an initialised one. Its old value is gone
  // even when the read fails.
  VariantClear(pvtData);
  return ComMethodEdge([&]() -> HRESULT {
    const std::size_t at = ReachForRead(nRecIndex);
    return std::as_const(cells_).Column()->GetAll(at, pvtData);
  });
}

HRESULT CKSVariable::GetDataCount(LONG nRecIndex, LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = 0;
  return ComMethodEdge([&]() -> HRESULT {
    const std::size_t at = ReachForRead(nRecIndex);
    // A list is counted where it lies, not copied.
    BYTE flags = 0;
    const void* values = nullptr;
    std::uint32_t count = 0;
    // RawElements answers only where the column can lend a list; otherwise the cell is copied and
    // counts itself.
    if (std::as_const(cells_).Column()->RawElements(at, &flags, &values, &count)) {
      *pnCount = static_cast<LONG>(count);
      return S_OK;
    }
    CCellValue cell;
    std::as_const(cells_).Column()->Get(at, &cell);
    *pnCount = cell.GetCount();
    return S_OK;
  });
}

HRESULT CKSVariable::GetDataByIndex(LONG nRecIndex, LONG nDataIndex, VARIANT* pvtData) {
  if (!pvtData) return KS_E_NULL_POINTER;
  VariantClear(pvtData);
  return ComMethodEdge([&]() -> HRESULT {
    const std::size_t at = ReachForRead(nRecIndex);
    // One element of a list is read where it lies, not from a copy of the
    // list; the same answers as the copy's GetAt.
    BYTE flags = 0;
    const void* values = nullptr;
    std::uint32_t count = 0;
    if (std::as_const(cells_).Column()->RawElements(at, &flags, &values, &count)) {
      // Comes before the index check, so an empty cell gives an empty variant with S_OK for every
      // index, even 0.
      if (flags & CF_EMPTY) return S_OK;
      // Elements count from 1: a list of 3 accepts 1 to 3 and refuses 0 and 4.
      if (nDataIndex < 1 || static_cast<std::uint32_t>(nDataIndex) > count) return KS_E_BAD_INDEX;
      const LONG type = cells_.CellType();
      if (type == CT_LONG_VECTOR) {
        pvtData->vt = VT_I4;
        pvtData->lVal = static_cast<const LONG*>(values)[nDataIndex - 1];
      } else {
        // Double and date lists share the same storage, so only the variant type tells them apart.
        // Writing dblVal serves both, as the date member of the variant is also a double in the
        // same place.
        pvtData->vt = CCellValue::VarTypeOf(type);
        pvtData->dblVal = static_cast<const double*>(values)[nDataIndex - 1];
      }
      return S_OK;
    }
    CCellValue cell;
    std::as_const(cells_).Column()->Get(at, &cell);
    return cell.GetAt(nDataIndex, pvtData);
  });
}

HRESULT CKSVariable::GetDataByValue(LONG nRecIndex, VARIANT* pvtValue) {
  if (!pvtValue) return KS_E_NULL_POINTER;
  HRESULT hr = GetData(nRecIndex, pvtValue);
  // Anything but a plain S_OK is returned as it is, and a variable without a dictionary already
  // holds its values.
  if (hr != S_OK || !(desc_.type & VT_SELECT)) return hr;
  return ComMethodEdge([&]() -> HRESULT { return CodesToValues(pvtValue); });
}

HRESULT CKSVariable::GetDataByIndexByValue(LONG nRecIndex, LONG nDataIndex, VARIANT* pvtValue) {
  if (!pvtValue) return KS_E_NULL_POINTER;
  HRESULT hr = GetDataByIndex(nRecIndex, nDataIndex, pvtValue);
  // GetDataByIndex gives a single code, so the conversion takes the branch for one value. An empty
  // element needs none.
  if (hr != S_OK || !(desc_.type & VT_SELECT) || pvtValue->vt == VT_EMPTY) return hr;
  return ComMethodEdge([&]() -> HRESULT { return CodesToValues(pvtValue); });
}

HRESULT CKSVariable::HaveData(LONG nRecIndex, const VARIANT& vtData, LONG* pnResult) {
  if (!pnResult) return KS_E_NULL_POINTER;
  *pnResult = 0;
  return ComMethodEdge([&]() -> HRESULT {
    const std::size_t at = ReachForRead(nRecIndex);
    CCellValue cell;
    std::as_const(cells_).Column()->Get(at, &cell);
    *pnResult = cell.HasValue(vtData) ? 1 : 0;
    return S_OK;
  });
}

// Searches from nBeginRecIndex to the last record. Not finding the value is no error: the answer
// is S_OK with index 0. To find the next match, the caller starts again at the found record plus
// 1.
HRESULT CKSVariable::FindData(const VARIANT& vtData, LONG nBeginRecIndex, LONG* pnFindRecIndex) {
  if (!pnFindRecIndex) return KS_E_NULL_POINTER;
  *pnFindRecIndex = 0;
  return ComMethodEdge([&]() -> HRESULT {
    if (calculating_) return KS_E_RECALC_FAILED;
    // Done once before the scan, which can then use plain Reach. It also has to come before
    // Records() is read, since the calculation may change the number of cells.
    if (IsComputed() && (desc_.flags & VF_RECALCULATE) && FAILED(Calculate())) return KS_E_RECALC_FAILED;
    if (nBeginRecIndex > cells_.Records()) return S_OK;
    CCellValue cell;
    for (LONG r = nBeginRecIndex; r <= cells_.Records(); ++r) {
      const std::size_t at = Reach(r);
      std::as_const(cells_).Column()->Get(at, &cell);
      if (cell.HasValue(vtData)) {
        *pnFindRecIndex = r;
        return S_OK;
      }
    }
    return S_OK;
  });
}

// --- Writing ---------------------------------------------------------------------------

HRESULT CKSVariable::SetData(LONG nRecIndex, const VARIANT& vtData) {
  // Replaces the whole cell. The new value is built in a local cell and stored in one step at the
  // end, so a conversion or put that fails on the way leaves the old cell as it was.
  return ComMethodEdge([&]() -> HRESULT {
    if (IsBackLink()) return KS_S_FORBIDDEN;
    if (HRESULT hr = CheckArray(vtData, desc_.type & VT_MULTI_DATA); hr != S_OK) return hr;
    const std::size_t at = ReachForWrite(nRecIndex);
    // Only empty text takes this short way. A VT_EMPTY goes through the list below, where a code
    // variable skips it and ends with a cleared cell, and a vector variable passes on an empty
    // list.
    if (IsEmptyText(vtData)) {
      if (IsVector()) return ClearVectorCell(nRecIndex);
      CCellValue cell;
      // Read before it is cleared, so that the cell keeps its type and whatever part of its state
      // Clear leaves.
      std::as_const(cells_).Column()->Get(at, &cell);
      cell.Clear();
      StoreCell(nRecIndex, cell);
      return S_OK;
    }
    std::vector<_variant_t> values;
    if (HRESULT hr = CollectValues(vtData, &values); FAILED(hr)) return hr;
    const bool codes = desc_.type & (VT_SELECT | VT_VALUES_VECTOR);
    std::vector<LONG> numbers;
    if (codes) {
      for (const _variant_t& v : values) {
        if (v.vt == VT_EMPTY) continue;
        _variant_t c;
        // The conversion lets codes arrive as other types, for example the text "7" as code 7.
        // Text that is no number fails here.
        if (HRESULT hr = VariantChangeType(&c, &v, 0, VT_I4); FAILED(hr)) return hr;
        // A code the dictionary does not have refuses the whole value.
        if ((desc_.type & VT_SELECT) && !IsVector() && !dict_.Contains(c.lVal)) return KS_S_NOT_FOUND;
        numbers.push_back(c.lVal);
      }
      // Handed over before a cell is built, with all numbers already converted, so the links are
      // not touched when one of them is bad.
      if (IsVector()) return SetVectorData(nRecIndex, numbers);
    }
    CCellValue cell;
    std::as_const(cells_).Column()->Get(at, &cell);
    cell.Clear();
    if (codes) {
      for (LONG n : numbers)
        if (HRESULT hr = cell.PutValue(_variant_t(n)); FAILED(hr)) return hr;
    } else {
      for (const _variant_t& v : values) {
        HRESULT hr = cell.PutValue(v);
        if (FAILED(hr)) return hr;  // an empty text among several values is skipped
      }
    }
    StoreCell(nRecIndex, cell);
    return S_OK;
  });
}

HRESULT CKSVariable::SetDataByValue(LONG nRecIndex, const VARIANT& vtValue) {
  // Without a dictionary there is nothing to translate. Link variables also go this way, and
  // SetData gives back links their refusal.
  if (!(desc_.type & VT_SELECT) || (desc_.type & (VT_BACKLINK | VT_VALUES_VECTOR))) return SetData(nRecIndex, vtValue);
  return ComMethodEdge([&]() -> HRESULT {
    if (HRESULT hr = CheckArray(vtValue, desc_.type & VT_MULTI_DATA); hr != S_OK) return hr;
    const std::size_t at = ReachForWrite(nRecIndex);
    CCellValue cell;
    std::as_const(cells_).Column()->Get(at, &cell);
    cell.Clear();
    HRESULT result = S_OK;
    if (vtValue.vt != VT_EMPTY && !IsEmptyText(vtValue)) {
      std::vector<_variant_t> values;
      if (HRESULT hr = CollectValues(vtValue, &values); FAILED(hr)) return hr;
      for (const _variant_t& v : values) {
        LONG code = 0;
        HRESULT hr = AddValueImpl(v, 0, &code);
        // Code 0 means the value got none. The loop stops, but the codes gathered so far are still
        // stored: if the second of three values gets no code, the cell ends with the first one's
        // code and the second one's result is returned. SetData, by contrast, stores nothing.
        if (code == 0) {
          result = hr;
          break;
        }
        cell.PutValue(_variant_t(code));
      }
    }
    StoreCell(nRecIndex, cell);
    return result;
  });
}

HRESULT CKSVariable::AddData(LONG nRecIndex, const VARIANT& vtData) {
  return ComMethodEdge([&]() -> HRESULT {
    if (IsBackLink()) return KS_S_FORBIDDEN;
    // Nothing to add, so the call succeeds without loading the record or marking a change.
    if (vtData.vt == VT_EMPTY || IsEmptyText(vtData)) return S_OK;
    if (HRESULT hr = CheckArray(vtData, desc_.type & VT_MULTI_DATA); hr != S_OK) return hr;
    const std::size_t at = ReachForWrite(nRecIndex);
    std::vector<_variant_t> values;
    if (HRESULT hr = CollectValues(vtData, &values); FAILED(hr)) return hr;
    const bool codes = desc_.type & (VT_SELECT | VT_VALUES_VECTOR);
    if (codes) {
      std::vector<LONG> numbers;
      for (const _variant_t& v : values) {
        if (v.vt == VT_EMPTY) continue;
        _variant_t c;
        if (HRESULT hr = VariantChangeType(&c, &v, 0, VT_I4); FAILED(hr)) return hr;
        if ((desc_.type & VT_SELECT) && !IsVector() && !dict_.Contains(c.lVal)) return KS_S_NOT_FOUND;
        numbers.push_back(c.lVal);
      }
      if (IsVector()) return AddVectorData(nRecIndex, numbers);
      // The checked codes go back into values, so that one loop below serves codes and plain
      // values alike.
      values.clear();
      for (LONG n : numbers) values.emplace_back(n);
    }
    CCellValue cell;
    std::as_const(cells_).Column()->Get(at, &cell);
    HRESULT result = S_OK;
    bool changed = false;
    for (const _variant_t& v : values) {
      HRESULT hr = cell.PutValue(v);
      // Stops at the first value that fails but keeps those put before it; the store below still
      // runs and the error is returned with it.
      if (FAILED(hr)) {
        result = hr;
        break;
      }
      // Only a plain S_OK counts as a change. When no put gives one, the cell is not stored and
      // the dependent variables stay valid.
      if (hr == S_OK && v.vt != VT_EMPTY) changed = true;
    }
    if (changed) StoreCell(nRecIndex, cell);
    return result;
  });
}

HRESULT CKSVariable::AddDataByValue(LONG nRecIndex, const VARIANT& vtValue) {
  if (!(desc_.type & VT_SELECT) || (desc_.type & (VT_BACKLINK | VT_VALUES_VECTOR))) return AddData(nRecIndex, vtValue);
  return ComMethodEdge([&]() -> HRESULT {
    if (vtValue.vt == VT_EMPTY || IsEmptyText(vtValue)) return S_OK;
    if (HRESULT hr = CheckArray(vtValue, desc_.type & VT_MULTI_DATA); hr != S_OK) return hr;
    const std::size_t at = ReachForWrite(nRecIndex);
    std::vector<_variant_t> values;
    if (HRESULT hr = CollectValues(vtValue, &values); FAILED(hr)) return hr;
    CCellValue cell;
    std::as_const(cells_).Column()->Get(at, &cell);
    HRESULT result = S_OK;
    bool changed = false;
    for (const _variant_t& v : values) {
      LONG code = 0;
      HRESULT hr = AddValueImpl(v, 0, &code);
      if (code == 0) {
        result = hr;
        break;
      }
      // Any put that does not fail counts as a change here, whereas AddData asks for S_OK.
      hr = cell.PutValue(_variant_t(code));
      if (FAILED(hr)) {
        result = hr;
        break;
      }
      changed = true;
    }
    if (changed) StoreCell(nRecIndex, cell);
    return result;
  });
}

// Direct store for the results of a calculation. S_FALSE means the values were not taken and
// nothing was changed, so the caller has to use the general setters.
HRESULT CKSVariable::StoreComputedLongs(LONG record, const LONG* values, std::size_t count) {
  if (!IsComputed() || IsVector() || IsBackLink()) return S_FALSE;
  const LONG cellType = cells_.CellType();
  if (count > 0 && cellType != CT_LONG && cellType != CT_LONG_VECTOR) return S_FALSE;
  if (count > 1 && cellType != CT_LONG_VECTOR) return S_FALSE;
  // All codes are looked up before anything is written; one unknown code refuses the whole call.
  if (desc_.type & VT_SELECT)
    for (std::size_t i = 0; i < count; ++i)
      if (!dict_.Contains(values[i])) return S_FALSE;
  return ComMethodEdge([&]() -> HRESULT {
    if (cells_.Records() == 0) return S_FALSE;
    const std::size_t at = ReachForWrite(record);
    // The cell's state as it stands (an empty cell stays as it is, as with
    // DataClear), then the values, as AddData puts them.
    const BYTE state = std::as_const(cells_).Column()->Flags(at);
    if (count == 0 && (state & CF_EMPTY)) return S_OK;
    // A member cell used again for every store, to spare building one each time. It still holds
    // the last value, so type and state have to be set before use.
    CCellValue& cell = storeCell_;
    cell.SetType(cellType);
    // Starts out empty and keeps the other state bits. With a count of 0 no value follows, and a
    // cell that was filled is stored as empty.
    cell.SetState(state | CF_EMPTY);
    if (count == 1 && cellType == CT_LONG)
      cell.SetLong(values[0]);
    else if (count > 0)
      cell.SetLongs(values, count);
    StoreCell(record, cell);
    return S_OK;
  });
}

// Stores a run of single numbers: has[i] and numbers[i] belong to record first + i, and a zero in
// has means no value. S_FALSE again means that nothing was written.
HRESULT CKSVariable::StoreComputedNumbers(LONG first, LONG count, const std::uint8_t* has, const double* numbers) {
  if (!IsComputed() || IsVector() || IsBackLink() || (desc_.type & (VT_SELECT | VT_MULTI_DATA))) return S_FALSE;
  const LONG cellType = cells_.CellType();
  if (cellType != CT_LONG && cellType != CT_DOUBLE) return S_FALSE;
  if (first < 1 || count < 1) return S_FALSE;
  // The whole run is tested before the first store: 7.0 passes, while one 7.5 or 3000000000.0
  // refuses it all. A NaN fails as well, because it does not equal itself.
  if (cellType == CT_LONG) {
    // A number that is not a whole long would be rounded or refused by
    // AddData: those records go one by one.
    for (LONG i = 0; i < count; ++i)
      if (has[i] && !(numbers[i] == std::trunc(numbers[i]) && numbers[i] >= -2147483648.0 &&
                      numbers[i] <= 2147483647.0))
        return S_FALSE;
  }
  return ComMethodEdge([&]() -> HRESULT {
    // With 100 records and first at 91, at most 10 fit. Written as a subtraction, the test cannot
    // overflow for a large count.
    if (cells_.Records() == 0 || count > cells_.Records() - first + 1) return S_FALSE;
    CCellValue& cell = storeCell_;
    cell.SetType(cellType);
    // A window of the cells in memory at a time; each cell as
    // StoreComputedLongs or AddData leaves it: the state as it stands
    // (an empty cell that stays empty is not touched), then the value.
    for (LONG done = 0; done < count;) {
      const LONG r = first + done;
      // Reach may bring in another window, so position, column and length are worked out anew in
      // each round.
      const std::size_t at = Reach(r);
      CColumn* const column = cells_.Column();
      const LONG n = std::min<LONG>(count - done, static_cast<LONG>(column->Size() - at));
      bool changed = false;
      for (LONG i = 0; i < n; ++i) {
        const std::size_t k = static_cast<std::size_t>(done + i);
        const BYTE state = column->Flags(at + static_cast<std::size_t>(i));
        if (!has[k] && (state & CF_EMPTY)) continue;
        cell.SetState(state | CF_EMPTY);
        if (has[k]) {
          if (cellType == CT_LONG)
            cell.SetLong(static_cast<LONG>(numbers[k]));
          else
            cell.SetDouble(numbers[k]);
        }
        column->Set(at + static_cast<std::size_t>(i), cell);
        changed = true;
        if (parent_) parent_->OnCellChanged(r + i);
      }
      // The parent hears of each changed record, but the variable is marked once per window. A
      // window in which nothing changed is not marked at all.
      if (changed) MarkDataChanged();
      done += n;
    }
    return S_OK;
  });
}

// The codes of record first + i run from starts[i] up to, but not including, starts[i + 1], so
// starts needs count + 1 entries. With 0, 2, 2, 5 the records get two codes, none and three.
HRESULT CKSVariable::StoreComputedCodes(LONG first, LONG count, const std::uint32_t* starts, const LONG* codes) {
  if (!IsComputed() || IsVector() || IsBackLink() || first < 1 || count < 1) return S_FALSE;
  const LONG cellType = cells_.CellType();
  std::uint32_t most = 0;
  // The longest list decides which cell types will do: with 0, 2, 2, 5 it is 3, so single-valued
  // cells are refused before any record is written.
  for (LONG i = 0; i < count; ++i) most = std::max(most, starts[i + 1] - starts[i]);
  if (most > 0 && cellType != CT_LONG && cellType != CT_LONG_VECTOR) return S_FALSE;
  if (most > 1 && cellType != CT_LONG_VECTOR) return S_FALSE;
  if (desc_.type & VT_SELECT)
    for (std::uint32_t k = starts[0]; k < starts[count]; ++k)
      if (!dict_.Contains(codes[k])) return S_FALSE;
  return ComMethodEdge([&]() -> HRESULT {
    if (cells_.Records() == 0 || count > cells_.Records() - first + 1) return S_FALSE;
    CCellValue& cell = storeCell_;
    std::vector<BYTE> states;
    std::vector<char> touched;  // the cell changes (not one empty that stays empty)
    // A window of the cells in memory at a time; each cell as
    // StoreComputedLongs leaves it.
    for (LONG done = 0; done < count;) {
      const LONG r = first + done;
      const std::size_t at = Reach(r);
      CColumn* const column = cells_.Column();
      const LONG n = std::min<LONG>(count - done, static_cast<LONG>(column->Size() - at));
      if (cellType == CT_LONG_VECTOR) {
        // The window's cells in one go where the column takes them so.
        states.resize(static_cast<std::size_t>(n));
        touched.assign(static_cast<std::size_t>(n), 0);
        bool changed = false;
        // The old flags are read for the whole window first, since after the run is stored they
        // can no longer tell which cells changed.
        for (LONG i = 0; i < n; ++i) {
          const std::size_t k = static_cast<std::size_t>(done + i);
          const BYTE state = column->Flags(at + static_cast<std::size_t>(i));
          const bool values = starts[k + 1] > starts[k];
          // Only the empty bit follows the new values; the other bits stay as they were.
          states[static_cast<std::size_t>(i)] = values ? state & ~CF_EMPTY : state | CF_EMPTY;
          touched[static_cast<std::size_t>(i)] = values || !(state & CF_EMPTY);
          changed = changed || touched[static_cast<std::size_t>(i)];
        }
        // Only starts is moved on by done. Its entries count from the beginning of codes, so codes
        // itself must not be shifted. If the column does not take the run, the loop below stores
        // the same window cell by cell.
        if (column->SetLongRun(at, static_cast<std::size_t>(n), states.data(), starts + done, codes)) {
          if (changed) {
            if (parent_)
              for (LONG i = 0; i < n; ++i)
                if (touched[static_cast<std::size_t>(i)]) parent_->OnCellChanged(r + i);
            MarkDataChanged();
          }
          done += n;
          continue;
        }
      }
      bool changed = false;
      for (LONG i = 0; i < n; ++i) {
        const std::size_t k = static_cast<std::size_t>(done + i);
        const std::uint32_t values = starts[k + 1] - starts[k];
        const BYTE state = column->Flags(at + static_cast<std::size_t>(i));
        // A cell that was empty and gets nothing is left alone, so it is neither reported to the
        // parent nor counted as a change.
        if (values == 0 && (state & CF_EMPTY)) continue;
        cell.SetType(cellType);
        cell.SetState(state | CF_EMPTY);
        if (values == 1 && cellType == CT_LONG)
          cell.SetLong(codes[starts[k]]);
        else if (values > 0)
          cell.SetLongs(codes + starts[k], values);
        column->Set(at + static_cast<std::size_t>(i), cell);
        changed = true;
        if (parent_) parent_->OnCellChanged(r + i);
      }
      if (changed) MarkDataChanged();
      done += n;
    }
    return S_OK;
  });
}

HRESULT CKSVariable::DataClear(LONG nRecIndex) {
  return ComMethodEdge([&]() -> HRESULT {
    if (IsBackLink()) return KS_S_FORBIDDEN;
    // A computed variable may have no cells yet, and then there is nothing to clear; going on
    // would ask Reach for a record that is not there.
    if (IsComputed() && cells_.Records() == 0) return S_OK;
    const std::size_t at = ReachForWrite(nRecIndex);
    if (IsVector()) return ClearVectorCell(nRecIndex);
    CCellValue cell;
    std::as_const(cells_).Column()->Get(at, &cell);
    // Clearing an empty cell ends here without a store, so formulas that use the variable are not
    // recalculated for nothing.
    if (cell.State() & CF_EMPTY) return S_OK;
    cell.Clear();
    StoreCell(nRecIndex, cell);
    return S_OK;
  });
}

HRESULT CKSVariable::RemoveData(LONG nRecIndex, const VARIANT& vtData) {
  return ComMethodEdge([&]() -> HRESULT {
    if (IsBackLink()) return KS_S_FORBIDDEN;
    if (vtData.vt == VT_EMPTY || IsEmptyText(vtData)) return S_OK;
    const std::size_t at = ReachForWrite(nRecIndex);
    if (IsVector()) {
      _variant_t c;
      if (HRESULT hr = VariantChangeType(&c, &vtData, 0, VT_I4); FAILED(hr)) return hr;
      return RemoveVectorValue(nRecIndex, c.lVal);
    }
    CCellValue cell;
    std::as_const(cells_).Column()->Get(at, &cell);
    // The copy is compared after the removal: taking out a value the cell does not hold leaves
    // both equal, and nothing is stored or marked.
    const CCellValue before(cell);
    HRESULT hr = cell.RemoveValue(vtData);
    if (FAILED(hr)) return hr;
    if (!cell.IsEqual(before)) StoreCell(nRecIndex, cell);
    return S_OK;
  });
}

HRESULT CKSVariable::RemoveDataByIndex(LONG nRecIndex, LONG nDataIndex) {
  return ComMethodEdge([&]() -> HRESULT {
    if (IsBackLink()) return KS_S_FORBIDDEN;
    const std::size_t at = ReachForWrite(nRecIndex);
    if (IsVector()) return RemoveVectorAt(nRecIndex, nDataIndex);
    CCellValue cell;
    std::as_const(cells_).Column()->Get(at, &cell);
    // An empty cell answers S_OK for every index, before the index is looked at.
    if (cell.State() & CF_EMPTY) return S_OK;
    HRESULT hr = cell.RemoveAt(nDataIndex);
    if (hr != S_OK) return hr;
    StoreCell(nRecIndex, cell);
    return S_OK;
  });
}

HRESULT CKSVariable::ReplaceData(LONG nRecIndex, const VARIANT& vtOldData, const VARIANT& vtNewData) {
  return ComMethodEdge([&]() -> HRESULT {
    if (IsBackLink() || vtOldData.vt == VT_ARRAY || vtNewData.vt == VT_ARRAY) return KS_S_FORBIDDEN;
    if (vtOldData.vt == VT_EMPTY || vtNewData.vt == VT_EMPTY) return KS_S_EMPTY_ARGUMENT;
    // Equal old and new values succeed at once, without a look at whether the cell holds the old
    // one.
    if (CCellValue::SameVariant(vtOldData, vtNewData)) return S_OK;
    const std::size_t at = ReachForWrite(nRecIndex);
    if (IsVector()) {
      // Empty text as the new value clears the whole cell, not just the old value, and the old one
      // is not looked for. The branch for other variables below does the same.
      if (IsEmptyText(vtNewData)) return ClearVectorCell(nRecIndex);
      _variant_t o, n;
      if (HRESULT hr = VariantChangeType(&o, &vtOldData, 0, VT_I4); FAILED(hr)) return hr;
      if (HRESULT hr = VariantChangeType(&n, &vtNewData, 0, VT_I4); FAILED(hr)) return hr;
      return ReplaceVectorValue(nRecIndex, o.lVal, n.lVal);
    }
    CCellValue cell;
    std::as_const(cells_).Column()->Get(at, &cell);
    if (IsEmptyText(vtNewData)) {
      if (cell.State() & CF_EMPTY) return S_OK;
      cell.Clear();
      StoreCell(nRecIndex, cell);
      return S_OK;
    }
    if (desc_.type & VT_SELECT) {
      _variant_t n;
      if (HRESULT hr = VariantChangeType(&n, &vtNewData, 0, VT_I4); FAILED(hr)) return hr;
      // Only the new code must be in the dictionary; the old one is just searched for in the cell.
      if (!dict_.Contains(n.lVal)) return KS_S_NOT_FOUND;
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
    if (IsComputed() && cells_.Records() == 0) return S_OK;
    const std::size_t at = ReachForWrite(nRecIndex);
    // The mark is set in the column itself, without copying the cell out and back, so the steps
    // StoreCell would take after it are repeated here.
    cells_.Column()->SetMissing(at, true);
    MarkDataChanged();
    if (parent_) parent_->OnCellChanged(nRecIndex);
    return S_OK;
  });
}

HRESULT CKSVariable::ResetMissingData(LONG nRecIndex) {
  return ComMethodEdge([&]() -> HRESULT {
    if (IsComputed() && cells_.Records() == 0) return S_OK;
    const std::size_t at = ReachForWrite(nRecIndex);
    // The mirror of SetMissingData, with the same marks afterwards. Both report a change even if
    // the mark already stood as asked.
    cells_.Column()->SetMissing(at, false);
    MarkDataChanged();
    if (parent_) parent_->OnCellChanged(nRecIndex);
    return S_OK;
  });
}

HRESULT CKSVariable::MoveData(LONG nRecIndex, LONG nRefIndex, LONG nBeforeIndex) {
  // A single-valued cell has no order to change, so the call succeeds without looking at the
  // record or the indexes.
  if (!(desc_.type & VT_MULTI_DATA)) return S_OK;
  return ComMethodEdge([&]() -> HRESULT {
    const std::size_t at = ReachForWrite(nRecIndex);
    CCellValue cell;
    std::as_const(cells_).Column()->Get(at, &cell);
    HRESULT hr = cell.MoveValue(nRefIndex, nBeforeIndex);
    // Anything but S_OK from the move is passed on without a store, so the order in the column
    // stays as it was.
    if (hr != S_OK) return hr;
    StoreCell(nRecIndex, cell);
    return S_OK;
  });
}

}  // namespace tessel
