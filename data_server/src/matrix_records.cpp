// Record operations of CKSMatrix.
#include <cstdint>
#include <limits>

#include "dataset.h"
#include "ks_interfaces/ks_results.h"
#include "matrix.h"
#include "record.h"

namespace tessel {

// InsertNewRecord and RemoveRecord call this before they touch a cell. Both renumber references
// with ShiftReferences, so a back link or parent link without a reference column is turned away
// here, while the matrix is still unchanged.
void CKSMatrix::CheckReferenceColumns() const {
  for (auto& [code, v] : variables_) {
    if (!v) COM_THROW(KS_E_NULL_OBJECT);
    if ((v->Type() & VT_VALUES_VECTOR) && v->BackLinkVariable() && !v->BackLinkVariable()->HasReferenceColumn())
      COM_THROW(E_NOTIMPL);
  }
  if ((flags_ & MF_VECTOR) && linkVariable_ && !linkVariable_->HasReferenceColumn()) COM_THROW(E_NOTIMPL);
}

// Undoes a half-finished append or insert. Variables that already got the new cell are told by a
// count above recordCount_, so this works only while recordCount_ has its old value: with
// recordCount_ at 5, a variable holding 6 cells loses the one at index and a variable holding 5 is
// left alone.
void CKSMatrix::TrimRecordCells(LONG index) {
  for (auto& [code, v] : variables_) {
    if (!v || v->IsComputed()) continue;
    if (v->RecordCount() > recordCount_) {
      // An error in one variable must not stop the trimming of the others, nor replace the
      // exception the caller is about to rethrow.
      try {
        v->RemoveRecordCell(index);
      } catch (const _com_error&) {
      }
    }
  }
}

// Gives each stored variable one more cell and only then raises recordCount_, so that
// TrimRecordCells can roll back a throw from the loop. Computed variables get no cell and are
// marked for recalculation instead.
HRESULT CKSMatrix::AddNewRecord() {
  return ComMethodEdge([&]() -> HRESULT {
    if (recordCount_ == std::numeric_limits<LONG>::max()) return E_OUTOFMEMORY;
    // Tested in a pass of its own, so a null variable is reported before the first cell is added.
    for (auto& [code, v] : variables_)
      if (!v) return KS_E_NULL_OBJECT;
    try {
      for (auto& [code, v] : variables_) {
        if (v->IsComputed())
          v->MarkRecalculate();
        else
          v->AppendRecords(1);
      }
    } catch (...) {
      TrimRecordCells(recordCount_ + 1);
      throw;
    }
    ++recordCount_;
    // A vector matrix keeps one counter per record, and nothing refers to a new record yet.
    if (flags_ & MF_VECTOR) counters_.push_back(0);
    modified_ = true;
    return S_OK;
  });
}

// Positions count from 1, and one past the last record means append: with 3 records, 4 goes to
// AddNewRecord and 5 gives KS_E_BAD_INDEX.
HRESULT CKSMatrix::InsertNewRecord(LONG nBeforeIndex) {
  return ComMethodEdge([&]() -> HRESULT {
    // Computed in 64 bits because recordCount_ + 1 would overflow a LONG at its maximum.
    const std::int64_t end = static_cast<std::int64_t>(recordCount_) + 1;
    if (nBeforeIndex < 1 || nBeforeIndex > end) return KS_E_BAD_INDEX;
    // A full matrix is also passed on, since AddNewRecord answers it with E_OUTOFMEMORY.
    if (nBeforeIndex == end || recordCount_ == std::numeric_limits<LONG>::max()) return AddNewRecord();
    for (auto& [code, v] : variables_)
      if (!v) return KS_E_NULL_OBJECT;
    CheckReferenceColumns();
    try {
      for (auto& [code, v] : variables_) {
        if (v->IsComputed()) {
          v->MarkRecalculate();
          continue;
        }
        // Records from nBeforeIndex on move up by one, and the references the back link holds to
        // them must follow: an insert before 2 turns references 2 and 3 into 3 and 4.
        if ((v->Type() & VT_VALUES_VECTOR) && v->BackLinkVariable())
          v->BackLinkVariable()->ShiftReferences(nBeforeIndex, +1);
        v->InsertRecord(nBeforeIndex);
      }
    } catch (...) {
      // The added cells go first, while recordCount_ is still the old count. The back links are
      // updated after that, since some were already shifted for an insert that did not happen.
      TrimRecordCells(nBeforeIndex);
      for (auto& [code, v] : variables_)
        if ((v->Type() & VT_VALUES_VECTOR) && v->BackLinkVariable()) v->UpdateBackLink();
      throw;
    }
    ++recordCount_;
    if (flags_ & MF_VECTOR) {
      // Counters are indexed from 0, records from 1: inserting before record 2 turns counters 4, 7
      // into 4, 0, 7. The parent's link cells are then renumbered to match.
      counters_.insert(counters_.begin() + (nBeforeIndex - 1), 0);
      if (linkVariable_) linkVariable_->ShiftReferences(nBeforeIndex, +1);
    }
    modified_ = true;
    return S_OK;
  });
}

// The refusals come first because the loop that removes the cells has no rollback.
HRESULT CKSMatrix::RemoveRecord(LONG nIndex) {
  return ComMethodEdge([&]() -> HRESULT {
    if (nIndex < 1 || nIndex > recordCount_) return KS_E_BAD_INDEX;
    // A counter above zero means that record is still referred to, so it has to stay.
    if ((flags_ & MF_VECTOR) && counters_[nIndex - 1] > 0) return KS_S_FORBIDDEN;
    for (auto& [code, v] : variables_) {
      if (!v) return KS_E_NULL_OBJECT;
      // A record that refers to vector records would release them, which
      // moves the vector matrix's counters and records: not served yet.
      if ((v->Type() & VT_VALUES_VECTOR) && !v->IsComputed()) {
        CCellValue cell;
        v->GetCell(nIndex, &cell);
        if (!(cell.State() & CF_EMPTY)) return E_NOTIMPL;
      }
      if (!v->IsComputed() && !v->HasColumn()) return E_NOTIMPL;
    }
    CheckReferenceColumns();
    for (auto& [code, v] : variables_) {
      if (v->IsComputed()) {
        v->MarkRecalculate();
        continue;
      }
      // The removed record's own vector cell was found empty above, so only references to later
      // records need renumbering: removing record 2 of 4 turns 3 into 2 and 4 into 3.
      if ((v->Type() & VT_VALUES_VECTOR) && v->BackLinkVariable())
        v->BackLinkVariable()->ShiftReferences(nIndex + 1, -1);
      v->RemoveRecordCell(nIndex);
    }
    --recordCount_;
    if (flags_ & MF_VECTOR) {
      counters_.erase(counters_.begin() + (nIndex - 1));
      // References of the parent to the records behind the removed one move
      // down with them.
      if (linkVariable_) linkVariable_->ShiftReferences(nIndex + 1, -1);
    }
    modified_ = true;
    return S_OK;
  });
}

// Empties the matrix variable by variable, and the matrices behind its vector variables with it.
// clearLinkCells says whether the parent's cells that point here must be emptied too; progress
// turns on step events and the abort test.
void CKSMatrix::ClearAllRecords(bool clearLinkCells, bool progress) {
  bool removedAny = false;
  for (auto& [code, v] : variables_) {
    if (!v) COM_THROW(KS_E_NULL_OBJECT);
    // The nested matrix need not clear the link cells, because RemoveAllRecords on this same
    // variable follows.
    if ((v->Type() & VT_VALUES_VECTOR) && v->VectorMatrix()) v->VectorMatrix()->ClearAllRecords(false, false);
    if (v->RecordCount() > 0) removedAny = true;
    v->RemoveAllRecords();
    if (progress && parent_) {
      parent_->FireStepOver();
      // An abort counts only while the variables passed so far had no records. Once one with
      // records has been emptied, the clearing runs to its end, so the variables do not end up
      // with different record counts.
      if (parent_->TakeAbort() && !removedAny) COM_THROW(KS_E_ABORTED);
    }
  }
  if ((flags_ & MF_VECTOR) && clearLinkCells && linkVariable_) linkVariable_->ClearAllCells();
  counters_.clear();
  recordCount_ = 0;
  modified_ = true;
}

// Works out how many records the flags select and serves the cases where that is the whole matrix.
// With MF_REMOVE_BY_COUNTER it runs quietly: no progress, no abort test, and the parent's link
// cells are left alone.
HRESULT CKSMatrix::RemoveRecords(LONG nFlag) {
  return ComMethodEdge([&]() -> HRESULT {
    const bool byCounter = nFlag & MF_REMOVE_BY_COUNTER;
    if (!byCounter && parent_) parent_->BeginRemoveProgress(code_);
    LONG k = 0;
    if (nFlag & (MF_REMOVE_IN_CONTEXT | MF_REMOVE_OUT_CONTEXT)) {
      LONG inCurrent = 0;
      if (contextManager_) contextManager_->GetRecordsCountInCurrent(&inCurrent);
      // With 10 records and 4 in the current context, k is 6 for MF_REMOVE_OUT_CONTEXT and 4
      // otherwise; if both bits are set, the out-of-context count wins. Without a context manager
      // inCurrent stays 0, so all records count as outside.
      k = (nFlag & MF_REMOVE_OUT_CONTEXT) ? recordCount_ - inCurrent : inCurrent;
      if (k <= 0 && !byCounter) return S_OK;
    }
    if (!byCounter && parent_ && parent_->TakeAbort()) return KS_E_ABORTED;
    // A context selection that covers every record is the same as removing all, so it needs no
    // list of record numbers.
    if ((nFlag & MF_REMOVE_ALL) || (k > 0 && k >= recordCount_)) {
      ClearAllRecords(!byCounter, !byCounter);
    } else if (byCounter && (flags_ & MF_VECTOR)) {
      // Records nothing refers to go, and the parent's references to the
      // records behind them are renumbered: served with the vector data.
      for (LONG c : counters_)
        if (c < 1) return E_NOTIMPL;
      // Each record still has a reference, so there is nothing to remove and the matrix is not
      // marked modified.
      return S_OK;
    } else if (k > 0) {
      // A selection of records by context needs computed contexts.
      return E_NOTIMPL;
    }
    if (linkVariable_ && linkVariable_->BackLinkVariable()) linkVariable_->UpdateBackLink();
    if (contextManager_) contextManager_->UpdateCurrentContext();
    modified_ = true;
    return S_OK;
  });
}

// --- Detached records ----------------------------------------------------------

HRESULT CKSMatrix::CreateRecord(IKSRecord** ppiKSRecord) {
  if (!ppiKSRecord) return KS_E_NULL_POINTER;
  *ppiKSRecord = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    // The ComPtr owns the record until Detach, so an early return or a throw releases it and the
    // caller's pointer stays null.
    ComPtr<CKSRecord> r = MakeObject<CKSRecord>();
    for (auto& [code, v] : variables_) {
      if (!v) return KS_E_NULL_OBJECT;
      CCellValue cell = v->NewCell();
      COM_CHECK(r->AddCell(code, cell));
    }
    r->SetParent(this);
    *ppiKSRecord = static_cast<IKSRecord*>(r.Detach());
    return S_OK;
  });
}

// Appends a record and fills it from piKSRecord. A result other than S_OK from SetData does not
// stop the work: the record is still added, and the first such result is returned.
HRESULT CKSMatrix::AddRecord(IKSRecord* piKSRecord) {
  if (!piKSRecord) return KS_S_EMPTY_ARGUMENT;
  return ComMethodEdge([&]() -> HRESULT {
    for (auto& [code, v] : variables_)
      if (!v) return KS_E_NULL_OBJECT;
    HRESULT result = S_OK;
    const LONG index = recordCount_ + 1;
    try {
      for (auto& [code, v] : variables_) {
        if (v->IsComputed()) {
          v->MarkRecalculate();
          continue;
        }
        // The cell is appended before the data is looked up, so a variable for which the record
        // has no data still grows by one and keeps in step with the others.
        v->AppendRecords(1);
        if (v->Type() & VT_BACKLINK) continue;
        _variant_t data;
        if (piKSRecord->GetData(code, &data) != S_OK) continue;
        HRESULT hr = v->SetData(index, data);
        if (hr != S_OK && result == S_OK) result = hr;
      }
    } catch (...) {
      // Cells already appended are cleared through their variable before TrimRecordCells cuts them
      // off; variables the loop did not reach are skipped by their count.
      for (auto& [code, v] : variables_) {
        if (v->IsComputed() || v->RecordCount() < index) continue;
        v->DataClear(index);
      }
      TrimRecordCells(index);
      throw;
    }
    ++recordCount_;
    if (auto* r = dynamic_cast<CKSRecord*>(piKSRecord)) r->SetModified(false);
    if (flags_ & MF_VECTOR) counters_.push_back(0);
    modified_ = true;
    return result;
  });
}

// Copies the stored cells into an existing detached record, matching them by variable code.
// Variables without a cell in the record, or waiting for recalculation, are passed over.
HRESULT CKSMatrix::InitRecord(LONG nIndex, IKSRecord** ppiKSRecord) {
  return ComMethodEdge([&]() -> HRESULT {
    if (nIndex < 1 || nIndex > recordCount_) return KS_E_BAD_INDEX;
    if (!ppiKSRecord || !*ppiKSRecord) return KS_E_NULL_POINTER;
    auto* r = dynamic_cast<CKSRecord*>(*ppiKSRecord);
    if (!r) return KS_S_RECORD_MISMATCH;
    for (auto& [code, v] : variables_) {
      if (!v) return KS_E_NULL_OBJECT;
      CCellValue* detached = r->FindCell(code);
      if (!detached || (v->FlagWord() & VF_RECALCULATE)) continue;
      CCellValue cell;
      v->GetCell(nIndex, &cell);
      if (cell.Type() != detached->Type()) return KS_S_RECORD_MISMATCH;
      detached->CopyFrom(cell);
    }
    r->SetInitRecord(nIndex);
    r->SetModified(false);
    return S_OK;
  });
}

// Writes in the order the record yields its data and stops at the first code the matrix lacks or
// the first SetData result other than S_OK; cells written before that keep their new values.
HRESULT CKSMatrix::SetRecord(LONG nIndex, IKSRecord* piKSRecord) {
  return ComMethodEdge([&]() -> HRESULT {
    if (nIndex < 1 || nIndex > recordCount_) return KS_E_BAD_INDEX;
    if (!piKSRecord) return KS_E_NULL_POINTER;
    LONG code = 0;
    _variant_t data;
    HRESULT walk = piKSRecord->GetFirstData(&code, &data);
    while (walk == S_OK) {
      auto it = variables_.find(code);
      if (it == variables_.end()) return KS_S_RECORD_MISMATCH;
      if (!it->second) return KS_E_NULL_OBJECT;
      CKSVariable* v = it->second.Get();
      if (!(v->Type() & (VT_BACKLINK | VT_FUNCTION))) {
        HRESULT hr = v->SetData(nIndex, data);
        if (hr != S_OK) return hr;
      }
      walk = piKSRecord->GetNextData(&code, &data);
    }
    // KS_S_NO_MORE_ITEMS is the normal end of the walk; another code is handed to the caller.
    if (walk != KS_S_NO_MORE_ITEMS) return walk;
    if (auto* r = dynamic_cast<CKSRecord*>(piKSRecord)) r->SetModified(false);
    return S_OK;
  });
}

// Scans from record 1 and reports the first match. No match is S_OK with index 0, so callers must
// look at the index.
HRESULT CKSMatrix::FindEqualRecord(IKSRecord* piKSRecord, LONG* pnFoundIndex) {
  if (!pnFoundIndex) return KS_E_NULL_POINTER;
  *pnFoundIndex = 0;
  return ComMethodEdge([&]() -> HRESULT {
    auto* r = dynamic_cast<CKSRecord*>(piKSRecord);
    if (!r || variables_.empty()) return variables_.empty() ? S_OK : KS_S_RECORD_MISMATCH;
    auto first = variables_.begin();
    CCellValue* firstCell = r->FindCell(first->first);
    if (!firstCell) return KS_S_RECORD_MISMATCH;
    // Makes sure each cell compared below exists, since the scan dereferences FindCell without a
    // test.
    for (auto& [code, v] : variables_) {
      if (!v) return KS_E_NULL_OBJECT;
      if (!(v->Type() & (VT_BACKLINK | VT_FUNCTION)) && !r->FindCell(code)) return KS_S_RECORD_MISMATCH;
    }
    CCellValue cell;
    for (LONG i = 1; i <= recordCount_; ++i) {
      first->second->GetCell(i, &cell);
      // The first variable acts as a filter, so the other cells are read only for records that
      // match there.
      if (!cell.IsEqual(*firstCell)) continue;
      bool equal = true;
      for (auto it = std::next(first); it != variables_.end() && equal; ++it) {
        CKSVariable* v = it->second.Get();
        if (v->Type() & (VT_BACKLINK | VT_FUNCTION)) continue;
        v->GetCell(i, &cell);
        equal = cell.IsEqual(*r->FindCell(it->first));
      }
      if (equal) {
        *pnFoundIndex = i;
        return S_OK;
      }
    }
    return S_OK;
  });
}

HRESULT CKSMatrix::CopyRecord(IKSMatrix*, LONG, LONG* pnInIndex) {
  if (pnInIndex) *pnInIndex = 0;
  return E_NOTIMPL;
}

// --- The current combination ------------------------------------------------------

HRESULT CKSMatrix::GetNextRecord(LONG nCurIndex, LONG* pnNextIndex, IKSRecord** ppiKSRecord) {
  if (!pnNextIndex) return KS_E_NULL_POINTER;
  *pnNextIndex = 0;
  if (!contextManager_) return KS_E_NULL_POINTER;
  if (nCurIndex > recordCount_) return KS_E_BAD_INDEX;
  LONG next = 0;
  contextManager_->GetNextRecordInCurrent(nCurIndex < 0 ? 0 : nCurIndex, &next);
  if (next == 0) return KS_S_NO_RECORD;
  *pnNextIndex = next;
  if (!ppiKSRecord) return S_OK;
  bool made = false;
  if (!*ppiKSRecord) {
    HRESULT hr = CreateRecord(ppiKSRecord);
    if (FAILED(hr)) return hr;
    made = true;
  }
  HRESULT hr = InitRecord(next, ppiKSRecord);
  // Compared with S_OK rather than FAILED, because InitRecord can answer KS_S_RECORD_MISMATCH.
  // Only a record made here is released; the caller's own is left to it.
  if (hr != S_OK && made) {
    (*ppiKSRecord)->Release();
    *ppiKSRecord = nullptr;
  }
  return hr;
}

HRESULT CKSMatrix::IsRecordInCurrent(LONG nRecIndex, LONG* pnResult) {
  if (!pnResult) return KS_E_NULL_POINTER;
  *pnResult = 0;
  if (nRecIndex < 1 || nRecIndex > recordCount_) return KS_E_BAD_INDEX;
  if (!contextManager_) return KS_E_NULL_POINTER;
  contextManager_->IsRecordInCurrent(nRecIndex, pnResult);
  return S_OK;
}

}  // namespace tessel
