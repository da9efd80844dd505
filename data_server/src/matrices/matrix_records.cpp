// Record operations of CKSMatrix: adding, inserting and removing records,
// bulk removal by REMOVE_FLAG, the reference counters of a vector matrix
// and its renumbering map.
//
// Every operation keeps the record count and each variable's cell count
// together: a failure undoes the cells it changed before it is returned
// (records removed by releasing vector references stay removed).
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>

#include "ks_interfaces/ks_results.h"
#include "matrices/matrix.h"
#include "variables/formula_hook.h"

namespace tessel {

void CKSMatrix::RecordsChanged(bool renumbered) {
  // The current records of a vector matrix changed: the computed variables
  // that read its link variable are stale.
  if ((flags_ & MF_VECTOR) && linkVariable_) linkVariable_->InvalidateUsers();
  if (renumbered) {
    equalIndex_.Clear();
    FormulaHook().RecordsRenumbered(this);
  }
}

void CKSMatrix::TrimRecordCells(LONG index) {
  for (auto& [code, v] : variables_) {
    if (!v || v->IsComputed()) continue;
    if (v->RecordCount() > recordCount_) {
      try {
        v->RemoveRecordCell(index);
      } catch (const _com_error&) {
      }
    }
  }
}

void CKSMatrix::RestoreRecordCells(LONG index) {
  for (auto& [code, v] : variables_) {
    if (!v || v->IsComputed()) continue;
    if (v->RecordCount() < recordCount_) {
      try {
        v->InsertRecord(index);
      } catch (const _com_error&) {
      }
    }
  }
}

// --- Reference counters ----------------------------------------------------------------

HRESULT CKSMatrix::RemoveUnreferencedRecord(LONG record) { return RemoveRecord(record); }

void CKSMatrix::PermuteCounters(const std::vector<LONG>& map) {
  if (counters_.size() != map.size()) return;
  std::vector<LONG> moved(counters_.size(), 0);
  for (std::size_t i = 0; i < map.size(); ++i)
    if (map[i] >= 1 && static_cast<std::size_t>(map[i]) <= moved.size()) moved[static_cast<std::size_t>(map[i] - 1)] = counters_[i];
  counters_ = std::move(moved);
  modified_ = true;
  RecordsChanged(true);
}

std::vector<char> CKSMatrix::SelectRecords(LONG nFlag, const std::function<void()>& step) {
  std::vector<char> remove(static_cast<std::size_t>(recordCount_), 0);
  const bool byContext = nFlag & (MF_REMOVE_IN_CONTEXT | MF_REMOVE_OUT_CONTEXT);
  const bool byCounter = (nFlag & MF_REMOVE_BY_COUNTER) && (flags_ & MF_VECTOR);
  for (LONG r = 1; r <= recordCount_; ++r) {
    if (step && static_cast<std::size_t>(r) % kCellsPart == 0) step();
    bool go = false;
    if (byContext && contextManager_) {
      LONG in = 1;
      contextManager_->IsRecordInCurrent(r, &in);
      go = (nFlag & MF_REMOVE_IN_CONTEXT) ? in != 0 : in == 0;
    }
    if (byCounter && static_cast<std::size_t>(r) <= counters_.size() && counters_[static_cast<std::size_t>(r - 1)] < 1)
      go = true;
    remove[static_cast<std::size_t>(r - 1)] = go ? 1 : 0;
  }
  return remove;
}

std::vector<LONG> CKSMatrix::MakeRecordMap(LONG nFlag) {
  const std::vector<char> remove = SelectRecords(nFlag);
  std::vector<LONG> map(remove.size(), 0);
  LONG next = 0;
  for (std::size_t i = 0; i < remove.size(); ++i)
    if (!remove[i]) map[i] = ++next;
  return map;
}

// --- Adding and inserting -------------------------------------------------------------

HRESULT CKSMatrix::AddNewRecord() {
  return ComMethodEdge([&]() -> HRESULT {
    if (recordCount_ == std::numeric_limits<LONG>::max()) return E_OUTOFMEMORY;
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
    if (flags_ & MF_VECTOR) counters_.push_back(0);
    if (equalIndex_.Built()) equalIndex_.Append(RecordHash(recordCount_));
    modified_ = true;
    RecordsChanged(false);
    return S_OK;
  });
}

HRESULT CKSMatrix::InsertNewRecord(LONG nBeforeIndex) {
  return ComMethodEdge([&]() -> HRESULT {
    const std::int64_t end = static_cast<std::int64_t>(recordCount_) + 1;
    if (nBeforeIndex < 1 || nBeforeIndex > end) return KS_E_BAD_INDEX;
    // At the record count + 1 exactly one record is appended.
    if (nBeforeIndex == end || recordCount_ == std::numeric_limits<LONG>::max()) return AddNewRecord();
    for (auto& [code, v] : variables_)
      if (!v) return KS_E_NULL_OBJECT;
    equalIndex_.Clear();
    try {
      for (auto& [code, v] : variables_) {
        if (v->IsComputed()) {
          v->MarkRecalculate();
          continue;
        }
        if (v->IsVector() && v->BackLinkVariable()) v->BackLinkVariable()->ShiftLinksUp(nBeforeIndex);
        v->InsertRecord(nBeforeIndex);
      }
    } catch (...) {
      TrimRecordCells(nBeforeIndex);
      for (auto& [code, v] : variables_)
        if (v->IsVector() && v->BackLinkVariable()) v->UpdateBackLink();
      throw;
    }
    ++recordCount_;
    if (flags_ & MF_VECTOR) {
      counters_.insert(counters_.begin() + (nBeforeIndex - 1), 0);
      if (linkVariable_) linkVariable_->ShiftLinksUp(nBeforeIndex);
    }
    modified_ = true;
    RecordsChanged(true);
    return S_OK;
  });
}

// --- Removing --------------------------------------------------------------------------

HRESULT CKSMatrix::RemoveRecord(LONG nIndex) {
  return ComMethodEdge([&]() -> HRESULT {
    if (nIndex < 1 || nIndex > recordCount_) return KS_E_BAD_INDEX;
    if ((flags_ & MF_VECTOR) && static_cast<std::size_t>(nIndex) <= counters_.size() &&
        RefCount(counters_[static_cast<std::size_t>(nIndex - 1)]) > 0)
      return KS_S_FORBIDDEN;
    for (auto& [code, v] : variables_)
      if (!v) return KS_E_NULL_OBJECT;
    // Vector variables first let go of the vector records the record refers
    // to (a release may remove records of their vector matrices).
    for (auto& [code, v] : variables_) {
      if (!v->IsVector() || v->IsComputed()) continue;
      HRESULT hr = v->DataClear(nIndex);
      if (FAILED(hr)) {
        equalIndex_.Clear();
        return hr;
      }
    }
    try {
      for (auto& [code, v] : variables_) {
        if (v->IsComputed()) {
          v->MarkRecalculate();
          continue;
        }
        if (v->IsVector() && v->BackLinkVariable()) v->BackLinkVariable()->ShiftLinksDown(nIndex + 1);
        v->RemoveRecordCell(nIndex);
      }
    } catch (...) {
      equalIndex_.Clear();
      RestoreRecordCells(nIndex);
      for (auto& [code, v] : variables_)
        if (v->IsVector() && v->BackLinkVariable()) v->UpdateBackLink();
      throw;
    }
    --recordCount_;
    if (flags_ & MF_VECTOR) {
      if (static_cast<std::size_t>(nIndex) <= counters_.size()) counters_.erase(counters_.begin() + (nIndex - 1));
      // The parent's references to the records behind the removed one move
      // down with them.
      if (linkVariable_) linkVariable_->ShiftLinksDown(nIndex + 1);
    }
    modified_ = true;
    // The other records keep their cells (the compared ones; a nested
    // vector matrix that renumbered its records dropped the index through
    // the references it moved): the index loses the one record and keeps
    // the rest, one place lower behind it.
    equalIndex_.Remove(nIndex);
    RecordsChanged(false);
    FormulaHook().RecordsRenumbered(this);
    return S_OK;
  });
}

std::function<void()> CKSMatrix::PartStep(RemovalSteps steps) {
  if (steps == RemovalSteps::kNone || !parent_) return nullptr;
  return [this, steps] {
    parent_->FireStepOver();
    if (parent_->TakeAbort() && steps == RemovalSteps::kStopAnywhere) COM_THROW(KS_E_ABORTED);
  };
}

void CKSMatrix::VariableStep(RemovalSteps steps, bool removedAny) {
  if (steps == RemovalSteps::kNone || !parent_) return;
  parent_->FireStepOver();
  // An abort counts only before the first cell went: a removal half done
  // would leave the matrix neither as it was nor as asked (unless the
  // caller discards the dataset after an abort).
  if (parent_->TakeAbort() && (steps == RemovalSteps::kStopAnywhere ||
                               (steps == RemovalSteps::kStopUntilCell && !removedAny)))
    COM_THROW(KS_E_ABORTED);
}

std::function<void()> CKSMatrix::SelectionStep(RemovalSteps steps) {
  if (steps == RemovalSteps::kNone || !parent_) return nullptr;
  return [this, steps] { VariableStep(steps, false); };
}

void CKSMatrix::ClearAllRecords(bool clearLinkCells, RemovalSteps steps) {
  if ((flags_ & MF_VECTOR) && !clearLinkCells &&
      std::any_of(counters_.begin(), counters_.end(), [](LONG c) { return IsFixed(c); })) {
    // The parent's cells go with the parent's records: the fixed records
    // stay, referred to by nothing.
    std::vector<char> remove(counters_.size(), 0);
    for (std::size_t i = 0; i < counters_.size(); ++i) remove[i] = IsFixed(counters_[i]) ? 0 : 1;
    RemoveSelected(remove, false, steps);
    for (LONG& c : counters_) c = kFixedRecord;
    return;
  }
  bool removedAny = false;
  for (auto& [code, v] : variables_) {
    if (!v) COM_THROW(KS_E_NULL_OBJECT);
    if (v->IsVector() && v->VectorMatrix())
      MatrixOf(v->VectorMatrix())->ClearAllRecords(false, NestedSteps(steps));
    if (v->RecordCount() > 0) removedAny = true;
    v->RemoveAllRecords();
    VariableStep(steps, removedAny);
  }
  if ((flags_ & MF_VECTOR) && clearLinkCells && linkVariable_) linkVariable_->ClearAllCells();
  counters_.clear();
  recordCount_ = 0;
  modified_ = true;
  RecordsChanged(true);
}

void CKSMatrix::RemoveSelected(const std::vector<char>& remove, bool onlySelf, RemovalSteps steps) {
  RemoveSelected(remove, KeptRecords::FromRemoved(remove), onlySelf, steps);
}

void CKSMatrix::RemoveSelected(const std::vector<char>& remove, const KeptRecords& kept, bool onlySelf,
                               RemovalSteps steps) {
  const auto removed = static_cast<LONG>(remove.size() - kept.kept);
  if (removed == 0) return;
  equalIndex_.Clear();
  bool removedAny = false;
  const std::function<void()> part = PartStep(steps);
  for (auto& [code, v] : variables_) {
    if (!v) COM_THROW(KS_E_NULL_OBJECT);
    if (v->IsComputed()) {
      v->RemoveAllRecords();
    } else {
      if (v->RecordCount() > 0) removedAny = true;
      v->RemoveSelectedRecords(remove, kept, part);
      // The vector records no longer referred to go (and the remaining
      // references are renumbered).
      CKSMatrix* vm = v->IsVector() ? MatrixOf(v->VectorMatrix()) : nullptr;
      if (vm && !onlySelf) {
        const RemovalSteps nested = NestedSteps(steps);
        const LONG nestedFlag =
            MF_REMOVE_BY_COUNTER | (nested == RemovalSteps::kStopAnywhere ? MF_REMOVE_DISCARD_ON_ABORT : 0);
        const HRESULT hr = vm->RemoveRecordsStepping(nestedFlag, nested);
        if (hr == KS_E_ABORTED) COM_THROW(KS_E_ABORTED);
      }
    }
    VariableStep(steps, removedAny);
  }
  if (flags_ & MF_VECTOR) {
    if (kept.tail && counters_.size() <= remove.size()) {
      counters_.resize(std::min(counters_.size(), kept.kept));
    } else {
      std::vector<LONG> left;
      left.reserve(counters_.size());
      for (std::size_t i = 0; i < counters_.size() && i < remove.size(); ++i)
        if (!remove[i]) left.push_back(counters_[i]);
      counters_ = std::move(left);
    }
  }
  recordCount_ -= removed;
  // The back links follow the references. After the last records went, the
  // others kept their numbers and their back links hold; only a back link
  // left naming a removed record (one of a vector record that removed and
  // kept records share) needs them set again.
  for (auto& [code, v] : variables_) {
    if (!v->IsVector() || !v->BackLinkVariable() || v->RecordCount() == 0) continue;
    if (kept.tail && !v->BackLinkVariable()->NamesRecordAbove(recordCount_)) continue;
    v->RebuildBackLink(part);
  }
  modified_ = true;
  RecordsChanged(true);
}

HRESULT CKSMatrix::RemoveRecords(LONG nFlag) {
  const bool byCounter = nFlag & MF_REMOVE_BY_COUNTER;
  const bool stopAnywhere = nFlag & MF_REMOVE_DISCARD_ON_ABORT;
  // A removal by counter (the vector records a removal of their parent's
  // records let go) steps only with the abort honoured anywhere, within the
  // progress of that removal.
  RemovalSteps steps = RemovalSteps::kNone;
  if (stopAnywhere)
    steps = RemovalSteps::kStopAnywhere;
  else if (!byCounter)
    steps = RemovalSteps::kStopUntilCell;
  if (!byCounter && parent_) parent_->BeginRemoveProgress(code_);
  return RemoveRecordsStepping(nFlag, steps);
}

HRESULT CKSMatrix::RemoveRecordsStepping(LONG nFlag, RemovalSteps steps) {
  return ComMethodEdge([&]() -> HRESULT {
    const bool byCounter = nFlag & MF_REMOVE_BY_COUNTER;
    LONG k = 0;
    if (nFlag & (MF_REMOVE_IN_CONTEXT | MF_REMOVE_OUT_CONTEXT)) {
      LONG inCurrent = 0;
      if (contextManager_) contextManager_->GetRecordsCountInCurrent(&inCurrent);
      k = (nFlag & MF_REMOVE_OUT_CONTEXT) ? recordCount_ - inCurrent : inCurrent;
      if (k <= 0 && !byCounter) return S_OK;
    }
    if (!byCounter && parent_ && parent_->TakeAbort()) return KS_E_ABORTED;
    for (auto& [code, v] : variables_)
      if (!v) return KS_E_NULL_OBJECT;
    bool refsStay = false;
    if ((nFlag & MF_REMOVE_ALL) || (k > 0 && k >= recordCount_)) {
      ClearAllRecords(!byCounter, steps);
    } else {
      // What goes is worked out in passes over every record, which step
      // too (a vector matrix may hold tens of millions of records).
      const std::function<void()> select = SelectionStep(steps);
      const std::vector<char> remove = SelectRecords(nFlag, select);
      const KeptRecords kept = KeptRecords::FromRemoved(remove);
      if (select && remove.size() >= kCellsPart) select();
      // The vector records nothing refers to (by counter) that stand at the
      // end: the records before them keep their numbers, and no reference
      // names a removed one, so the parent's references stay as they are.
      refsStay = byCounter && kept.tail;
      std::vector<LONG> map;
      if ((flags_ & MF_VECTOR) && !refsStay) {
        // Written as it goes, not zeroed first.
        map.reserve(remove.size());
        LONG next = 0;
        for (std::size_t i = 0; i < remove.size(); ++i) {
          if (select && i % kCellsPart == kCellsPart - 1) select();
          map.push_back(remove[i] ? 0 : ++next);
        }
      }
      RemoveSelected(remove, kept, nFlag & MF_REMOVE_ONLY_SELF, steps);
      // The parent's references follow the renumbering, also after a removal
      // by counter (whose records nothing refers to, but whose removal moves
      // the records behind them); references to removed records go.
      if (!map.empty() && linkVariable_) linkVariable_->RemapVectorRefs(map, PartStep(steps));
    }
    // Records nothing referred to that went from the end leave every
    // reference, and so every back link, as it was.
    if (linkVariable_ && linkVariable_->BackLinkVariable() && !refsStay) linkVariable_->RebuildBackLink(PartStep(steps));
    if (contextManager_) contextManager_->UpdateCurrentContext();
    modified_ = true;
    return S_OK;
  });
}

}  // namespace tessel
