// CKSVariable: vector variables and back links. A vector variable's values
// are 1-based indices of records of its vector matrix; the vector matrix
// counts the references to each record (CKSMatrix::AddRecordRef,
// ReleaseRecordRef) and may have a back-link variable B whose cell of
// record v holds the parent record that refers to v.
//
// Releasing the last reference to a vector record removes it, and every
// reference to a later record moves down by one (the matrix shifts this
// variable's references as it removes the record), so code that releases
// several references adjusts the ones it still holds.
#include <algorithm>
#include <utility>

#include "ks_interfaces/ks_events.h"
#include "ks_interfaces/ks_results.h"
#include "variables/record.h"
#include "variables/variable.h"

namespace tessel {
namespace {

bool Holds(const std::vector<LONG>& refs, LONG v) { return std::find(refs.begin(), refs.end(), v) != refs.end(); }

// Gives a reference cell the references `refs` (empty: the cell is
// emptied); CF_MISSING stays.
void SetRefs(CCellValue& cell, const std::vector<LONG>& refs) {
  if (refs.empty()) {
    cell.Clear();
  } else if (cell.Type() == CT_LONG_VECTOR) {
    cell.SetLongs(refs.data(), refs.size());
  } else {
    cell.SetLong(refs.front());
  }
}

}  // namespace

std::vector<LONG> CKSVariable::RefsOf(const CCellValue& cell) {
  if (cell.State() & CF_EMPTY) return {};
  if (cell.Type() == CT_LONG) return {cell.LongValue()};
  if (cell.Type() == CT_LONG_VECTOR) return cell.LongVector();
  return {};
}

CVariableOwner* CKSVariable::RequireVectorMatrix() const {
  if (!vectorMatrix_) COM_THROW(KS_E_BROKEN_LINK);
  return vectorMatrix_;
}

HRESULT CKSVariable::GetVectorMatrix(IKSMatrix** ppiVectorMatrix) {
  if (!ppiVectorMatrix) return KS_E_NULL_POINTER;
  *ppiVectorMatrix = nullptr;
  if (IsBackLink() && !vectorMatrix_) {
    CKSVariable* link = parent_ ? parent_->LinkVariable() : nullptr;
    if (!link) return KS_E_BROKEN_LINK;
    vectorMatrix_ = link->Parent();
  }
  if (!(desc_.type & (VT_VALUES_VECTOR | VT_BACKLINK))) return S_OK;
  *ppiVectorMatrix = vectorMatrix_ ? vectorMatrix_->MatrixInterface() : nullptr;
  if (vectorMatrix_) vectorMatrix_->MatrixInterface()->AddRef();
  return S_OK;
}

// --- Back links ----------------------------------------------------------------------

void CKSVariable::LinkBack(LONG r, LONG v) {
  if (!backLink_ || v < 1 || v > backLink_->RecordCount()) return;
  CCellValue cell;
  backLink_->GetCell(v, &cell);
  if (cell.Type() == CT_LONG_VECTOR) {
    if (cell.HasValue(_variant_t(r))) return;
    cell.PutValue(_variant_t(r));
  } else {
    if (!(cell.State() & CF_EMPTY) && cell.LongValue() == r) return;
    cell.SetLong(r);
  }
  backLink_->StoreCell(v, cell);
}

void CKSVariable::UnlinkBack(LONG r, LONG v) {
  if (!backLink_ || v < 1 || v > backLink_->RecordCount()) return;
  CCellValue cell;
  backLink_->GetCell(v, &cell);
  if (!cell.HasValue(_variant_t(r))) return;
  if (cell.Type() == CT_LONG_VECTOR)
    cell.RemoveValue(_variant_t(r));
  else
    cell.Clear();
  backLink_->StoreCell(v, cell);
}

bool CKSVariable::NamesRecordAbove(LONG n) {
  bool above = false;
  cells_.VisitStoredLongs([&](LONG, const LONG* values, std::size_t count) {
    for (std::size_t i = 0; i < count && !above; ++i) above = values[i] > n;
  });
  return above;
}

HRESULT CKSVariable::UpdateBackLink() {
  return ComMethodEdge([&]() -> HRESULT {
    if (!IsVector()) return KS_S_FORBIDDEN;
    if (!backLink_) return KS_E_BROKEN_LINK;
    RebuildBackLink(nullptr);
    return S_OK;
  });
}

void CKSVariable::RebuildBackLink(const std::function<void()>& part) {
  if (!IsVector() || !backLink_) return;
  // A part of references, not of records: a record may hold many.
  std::size_t links = 0;
  VisitCells([&](LONG r, const CCellValue& cell) {
    for (LONG v : RefsOf(cell)) {
      LinkBack(r, v);
      if (part && ++links % kLinksPart == 0) part();
    }
  });
  backLink_->cells_.MarkModified();
}

// --- Changing a vector variable's data --------------------------------------------------

HRESULT CKSVariable::SetVectorData(LONG r, const std::vector<LONG>& values) {
  CVariableOwner* vm = RequireVectorMatrix();
  // Every value must name a vector record; otherwise nothing changes.
  for (LONG v : values)
    if (v < 1 || v > vm->RecordCount()) return KS_E_BAD_INDEX;
  CCellValue cell;
  GetCell(r, &cell);
  std::vector<LONG> old = RefsOf(cell);
  // A record whose counter is at its limit takes no further reference.
  for (LONG v : values)
    if (!vm->CanAddRecordRef(v)) return DISP_E_OVERFLOW;
  cell.Clear();
  StoreCell(r, cell);
  for (LONG o : old) UnlinkBack(r, o);
  std::vector<LONG> stored;
  for (LONG v : values) {
    if (Holds(stored, v)) continue;
    COM_CHECK(vm->AddRecordRef(v));
    stored.push_back(v);
    if (cell.Type() != CT_LONG_VECTOR) break;
  }
  SetRefs(cell, stored);
  StoreCell(r, cell);
  for (LONG v : stored) LinkBack(r, v);
  // The old references go last, so that a value kept keeps its record.
  for (std::size_t i = 0; i < old.size(); ++i) {
    const LONG before = vm->RecordCount();
    HRESULT hr = vm->ReleaseRecordRef(old[i]);
    if (FAILED(hr)) return hr;
    if (vm->RecordCount() < before)
      for (std::size_t j = i + 1; j < old.size(); ++j)
        if (old[j] > old[i]) --old[j];
  }
  cells_.MarkModified();
  desc_.flags |= VF_OPTIMIZATION | VF_MODIFIED_DESC;
  InvalidateUsers();
  return S_OK;
}

HRESULT CKSVariable::AddVectorData(LONG r, const std::vector<LONG>& values) {
  for (LONG v : values) {
    HRESULT hr = AddVectorRef(r, v, nullptr);
    if (FAILED(hr)) return hr;
  }
  if (values.empty()) {
    RequireVectorMatrix();
    cells_.MarkModified();
    desc_.flags |= VF_OPTIMIZATION | VF_MODIFIED_DESC;
    InvalidateUsers();
  }
  return S_OK;
}

HRESULT CKSVariable::AddLinkRef(LONG r, LONG v) {
  if (!IsVector()) return KS_S_NOT_VECTOR;
  Reach(r);
  return AddVectorRef(r, v, nullptr);
}

HRESULT CKSVariable::AddLinkRefs(LONG r, const LONG* vs, LONG n) {
  if (!IsVector()) return KS_S_NOT_VECTOR;
  Reach(r);
  CVariableOwner* vm = RequireVectorMatrix();
  CCellValue& cell = linkCell_;
  GetCell(r, &cell);
  if (cell.Type() != CT_LONG_VECTOR) {
    for (LONG i = 0; i < n; ++i) {
      HRESULT hr = AddVectorRef(r, vs[i], nullptr);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  // One read and one store of the cell for all of them, with the results of
  // adding them one by one: a reference held already is not added again, the
  // first refused one stops, the ones before it stay.
  std::vector<LONG>& refs = linkRefs_;
  refs.clear();
  if (!(cell.State() & CF_EMPTY)) refs.assign(cell.LongVector().begin(), cell.LongVector().end());
  const std::size_t held = refs.size();
  HRESULT result = S_OK;
  for (LONG i = 0; i < n; ++i) {
    const LONG v = vs[i];
    if (v < 1 || v > vm->RecordCount()) {
      result = KS_E_BAD_INDEX;
      break;
    }
    if (std::find(refs.begin(), refs.end(), v) != refs.end()) continue;
    HRESULT hr = vm->AddRecordRef(v);
    if (FAILED(hr)) {
      result = hr;
      break;
    }
    refs.push_back(v);
  }
  if (refs.size() > held) {
    SetRefs(cell, refs);
    StoreCell(r, cell);
    for (std::size_t k = held; k < refs.size(); ++k) LinkBack(r, refs[k]);
  }
  cells_.MarkModified();
  desc_.flags |= VF_OPTIMIZATION | VF_MODIFIED_DESC;
  InvalidateUsers();
  return result;
}

HRESULT CKSVariable::AddVectorRef(LONG r, LONG v, LONG* position) {
  CVariableOwner* vm = RequireVectorMatrix();
  HRESULT result = S_OK;
  LONG at = 0;
  if (v < 1 || v > vm->RecordCount()) {
    result = KS_E_BAD_INDEX;
  } else {
    // The scratch cell and list keep their room from one call to the next.
    CCellValue& cell = linkCell_;
    GetCell(r, &cell);
    if (cell.Type() == CT_LONG_VECTOR) {
      const bool empty = cell.State() & CF_EMPTY;
      const std::vector<LONG>& held = cell.LongVector();
      auto it = empty ? held.end() : std::find(held.begin(), held.end(), v);
      if (it != held.end()) {
        at = static_cast<LONG>(it - held.begin()) + 1;
      } else {
        COM_CHECK(vm->AddRecordRef(v));
        std::vector<LONG>& refs = linkRefs_;
        refs.clear();
        if (!empty) refs.assign(held.begin(), held.end());
        refs.push_back(v);
        at = static_cast<LONG>(refs.size());
        SetRefs(cell, refs);
        StoreCell(r, cell);
        LinkBack(r, v);
      }
    } else {
      const LONG old = (cell.State() & CF_EMPTY) || cell.Type() != CT_LONG ? 0 : cell.LongValue();
      at = 1;
      if (old != v) {
        COM_CHECK(vm->AddRecordRef(v));
        cell.SetLong(v);
        StoreCell(r, cell);
        if (old > 0) UnlinkBack(r, old);
        LinkBack(r, v);
        if (old > 0) {
          HRESULT hr = vm->ReleaseRecordRef(old);
          if (FAILED(hr)) {
            result = hr;
            at = 0;
          }
        }
      }
    }
  }
  if (position) *position = at;
  cells_.MarkModified();
  desc_.flags |= VF_OPTIMIZATION | VF_MODIFIED_DESC;
  InvalidateUsers();
  return result;
}

HRESULT CKSVariable::RemoveVectorValue(LONG r, LONG v) {
  CCellValue cell;
  GetCell(r, &cell);
  std::vector<LONG> refs = RefsOf(cell);
  auto it = std::find(refs.begin(), refs.end(), v);
  if (it == refs.end()) return S_OK;
  CVariableOwner* vm = RequireVectorMatrix();
  refs.erase(it);
  SetRefs(cell, refs);
  StoreCell(r, cell);
  UnlinkBack(r, v);
  return vm->ReleaseRecordRef(v);
}

HRESULT CKSVariable::RemoveVectorAt(LONG r, LONG n) {
  CCellValue cell;
  GetCell(r, &cell);
  if (cell.State() & CF_EMPTY) return S_OK;
  const std::vector<LONG> refs = RefsOf(cell);
  if (n < 1 || n > static_cast<LONG>(refs.size())) return KS_E_BAD_INDEX;
  return RemoveVectorValue(r, refs[static_cast<std::size_t>(n - 1)]);
}

HRESULT CKSVariable::ClearVectorCell(LONG r) {
  CVariableOwner* vm = vectorMatrix_;
  for (;;) {
    // The cell is read again after each release: a removed vector record
    // renumbers the references behind it.
    CCellValue cell;
    GetCell(r, &cell);
    std::vector<LONG> refs = RefsOf(cell);
    if (refs.empty()) {
      if (!(cell.State() & CF_EMPTY)) {
        cell.Clear();
        StoreCell(r, cell);
      }
      return S_OK;
    }
    if (!vm) COM_THROW(KS_E_BROKEN_LINK);
    const LONG v = refs.front();
    refs.erase(refs.begin());
    SetRefs(cell, refs);
    StoreCell(r, cell);
    UnlinkBack(r, v);
    HRESULT hr = vm->ReleaseRecordRef(v);
    if (FAILED(hr)) return hr;
  }
}

HRESULT CKSVariable::ReplaceVectorValue(LONG r, LONG oldValue, LONG newValue) {
  CVariableOwner* vm = RequireVectorMatrix();
  CCellValue cell;
  GetCell(r, &cell);
  std::vector<LONG> refs = RefsOf(cell);
  if (!Holds(refs, oldValue)) return KS_S_NOT_FOUND;
  if (newValue < 1 || newValue > vm->RecordCount()) return KS_E_BAD_INDEX;
  const bool heldNew = Holds(refs, newValue);
  if (!heldNew && !vm->CanAddRecordRef(newValue)) return DISP_E_OVERFLOW;
  if (heldNew) {
    refs.erase(std::find(refs.begin(), refs.end(), oldValue));
  } else {
    *std::find(refs.begin(), refs.end(), oldValue) = newValue;
  }
  SetRefs(cell, refs);
  StoreCell(r, cell);
  UnlinkBack(r, oldValue);
  if (!heldNew) {
    COM_CHECK(vm->AddRecordRef(newValue));
    LinkBack(r, newValue);
  }
  HRESULT hr = vm->ReleaseRecordRef(oldValue);
  desc_.flags |= VF_OPTIMIZATION | VF_MODIFIED_DESC;
  return FAILED(hr) ? hr : S_OK;
}

// --- Renumbering ---------------------------------------------------------------------

void CKSVariable::ShiftLinks(LONG from, LONG delta) {
  if (!(desc_.type & (VT_VALUES_VECTOR | VT_BACKLINK))) COM_THROW(KS_S_NOT_VECTOR);
  if (cells_.Records() == 0) return;
  if (parent_) parent_->DropRecordIndex();
  bool any = false;
  std::vector<LONG> shifted;  // reused: no allocation per cell
  TransformCells([&](LONG, CCellValue& cell) {
    if (cell.State() & CF_EMPTY) return false;
    if (cell.Type() == CT_LONG) {
      if (cell.LongValue() < from) return false;
      cell.SetLong(cell.LongValue() + delta);
    } else if (cell.Type() == CT_LONG_VECTOR) {
      const std::vector<LONG>& refs = cell.LongVector();
      if (std::none_of(refs.begin(), refs.end(), [&](LONG v) { return v >= from; })) return false;
      shifted.assign(refs.begin(), refs.end());
      for (LONG& v : shifted)
        if (v >= from) v += delta;
      cell.SetLongs(shifted.data(), shifted.size());
    } else {
      return false;
    }
    any = true;
    return true;
  });
  if (any) cells_.MarkModified();
}

void CKSVariable::ShiftLinksDown(LONG from) { ShiftLinks(from, -1); }
void CKSVariable::ShiftLinksUp(LONG from) { ShiftLinks(from, +1); }

bool CKSVariable::RemapRefsInMemory(const std::vector<LONG>& map, const std::function<void()>& part) {
  const LONG type = cells_.CellType();
  if (!cells_.IsWhole() || (type != CT_LONG && type != CT_LONG_VECTOR)) return false;
  const bool switched = BeginWhole();
  bool done = false;
  try {
    done = cells_.Column()->RenumberLongs(map, part);
  } catch (...) {
    EndWhole(switched);
    throw;
  }
  EndWhole(switched);
  return done;
}

void CKSVariable::RemapVectorRefs(const std::vector<LONG>& map, const std::function<void()>& part) {
  if (cells_.Records() > 0) {
    if (parent_) parent_->DropRecordIndex();
    // Cells all in memory are renumbered where they lie; the others go
    // through the stream one by one. A long column steps between the parts
    // of its pass either way.
    if (!RemapRefsInMemory(map, part)) {
      TransformCells([&](LONG record, CCellValue& cell) {
        if (part && record % static_cast<LONG>(kCellsPart) == 0) part();
        const std::vector<LONG> refs = RefsOf(cell);
        if (refs.empty()) return false;
        std::vector<LONG> out;
        for (LONG v : refs) {
          const LONG n = (v >= 1 && static_cast<std::size_t>(v) <= map.size()) ? map[static_cast<std::size_t>(v - 1)] : 0;
          if (n > 0 && !Holds(out, n)) out.push_back(n);
        }
        if (out == refs) return false;
        SetRefs(cell, out);
        return true;
      });
    }
    cells_.MarkModified();
  }
  InvalidateUsers();
}

void CKSVariable::MergeVectorRefs(const std::vector<LONG>& map, std::vector<LONG>& counters) {
  if (cells_.Records() > 0) {
    if (parent_) parent_->DropRecordIndex();
    TransformCells([&](LONG, CCellValue& cell) {
      const std::vector<LONG> refs = RefsOf(cell);
      if (refs.empty()) return false;
      std::vector<LONG> out;
      for (LONG v : refs) {
        const LONG n = (v >= 1 && static_cast<std::size_t>(v) <= map.size()) ? map[static_cast<std::size_t>(v - 1)] : 0;
        if (n <= 0) continue;
        if (Holds(out, n)) {
          if (static_cast<std::size_t>(n) <= counters.size()) --counters[static_cast<std::size_t>(n - 1)];
          continue;
        }
        out.push_back(n);
      }
      if (out == refs) return false;
      SetRefs(cell, out);
      return true;
    });
    cells_.MarkModified();
  }
  InvalidateUsers();
}

void CKSVariable::PermuteCells(const std::vector<LONG>& map) {
  const LONG n = cells_.Records();
  if (n == 0) return;
  const bool switched = BeginWhole();
  try {
    std::unique_ptr<CColumn> fresh;
    // The new cells in their order, a column at a time (a column of
    // vectors takes cells set in order far faster than cells set here and
    // there): for each new place the old record that goes there, when the
    // map is one place per record.
    std::vector<LONG> from(static_cast<std::size_t>(n), -1);
    bool permutation = map.size() >= static_cast<std::size_t>(n);
    for (LONG i = 0; permutation && i < n; ++i) {
      const LONG to = map[static_cast<std::size_t>(i)];
      if (to < 1 || to > n || from[static_cast<std::size_t>(to - 1)] >= 0)
        permutation = false;
      else
        from[static_cast<std::size_t>(to - 1)] = i;
    }
    if (permutation) {
      fresh = GatherCells(*std::as_const(cells_).Column(), from);
    } else {
      fresh = MakeColumn(CellType());
      fresh->Append(static_cast<std::size_t>(n));
      CCellValue cell;
      for (LONG i = 0; i < n; ++i) {
        std::as_const(cells_).Column()->Get(static_cast<std::size_t>(i), &cell);
        fresh->Set(static_cast<std::size_t>(map[static_cast<std::size_t>(i)] - 1), cell);
      }
    }
    cells_.Replace(std::move(fresh));
  } catch (...) {
    EndWhole(switched);
    throw;
  }
  if (parent_) parent_->DropRecordIndex();
  cells_.MarkModified();
  InvalidateUsers();
  EndWhole(switched);
}

HRESULT CKSVariable::LinksOptimization() {
  return ComMethodEdge([&]() -> HRESULT {
    if (!IsVector()) return S_OK;
    CVariableOwner* vm = vectorMatrix_;
    if (!vm) return KS_E_BROKEN_LINK;
    if (vm->Flags() & MF_UNIQUE_RECORD) return KS_S_FORBIDDEN;
    if (!(desc_.flags & VF_OPTIMIZATION) || cells_.Records() == 0) return S_OK;
    const LONG vmRecords = vm->RecordCount();
    // The k-th reference met gets number k; records nothing refers to follow
    // in their order, so that every record keeps one place.
    std::vector<LONG> map(static_cast<std::size_t>(vmRecords), 0);
    LONG next = 0;
    VisitCells([&](LONG, const CCellValue& cell) {
      for (LONG v : RefsOf(cell))
        if (v >= 1 && v <= vmRecords && map[static_cast<std::size_t>(v - 1)] == 0)
          map[static_cast<std::size_t>(v - 1)] = ++next;
    });
    for (LONG& m : map)
      if (m == 0) m = ++next;
    RemapVectorRefs(map);

    CVariableRegister* dataset = Dataset();
    if (dataset) {
      dataset->ClearAbort();
      dataset->FireProcessFlag(PF_OPTIMIZATION);
      dataset->FireStepsCount(static_cast<LONG>(vm->Variables().size()));
    }
    for (auto& [code, w] : vm->Variables()) {
      if (dataset) {
        dataset->FireStepOver();
        dataset->ClearAbort();
      }
      if (!w) continue;
      if (w->IsComputed()) {
        w->MarkRecalculate();
        continue;
      }
      w->PermuteCells(map);
      // Back links of lower matrices that point into these records follow
      // them.
      if (w->IsVector() && w->vectorMatrix_ && w->backLink_) w->backLink_->RemapVectorRefs(map);
    }
    vm->PermuteCounters(map);
    InvalidateUsers();
    desc_.flags = (desc_.flags & ~VF_OPTIMIZATION) | VF_MODIFIED_DESC;
    cells_.MarkModified();
    if (!backLink_) return S_OK;
    return UpdateBackLink();
  });
}

HRESULT CKSVariable::VerifyLinks() {
  return ComMethodEdge([&]() -> HRESULT {
    if (!IsVector()) return S_OK;
    CVariableOwner* vm = RequireVectorMatrix();
    const LONG vmRecords = vm->RecordCount();
    std::vector<LONG> counts(static_cast<std::size_t>(vmRecords), 0);
    if (parent_) parent_->DropRecordIndex();
    TransformCells([&](LONG, CCellValue& cell) {
      const std::vector<LONG> refs = RefsOf(cell);
      if (refs.empty()) return false;
      std::vector<LONG> kept;
      for (LONG v : refs) {
        if (v < 1 || v > vmRecords || Holds(kept, v)) continue;
        kept.push_back(v);
        ++counts[static_cast<std::size_t>(v - 1)];
      }
      if (kept == refs) return false;
      SetRefs(cell, kept);
      return true;
    });
    cells_.MarkModified();
    vm->SetCounters(counts);
    // Vector records nothing refers to go; the references behind them are
    // renumbered by the removal.
    if (std::find(counts.begin(), counts.end(), 0) != counts.end()) {
      HRESULT hr = vm->MatrixInterface()->RemoveRecords(MF_REMOVE_BY_COUNTER);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  });
}

// --- Detached vector records ------------------------------------------------------------

HRESULT CKSVariable::GetVectorRecord(LONG nRecIndex, LONG nRefIndex, IKSRecord** ppiKSRecord) {
  if (!IsVector()) return KS_S_NOT_VECTOR;
  if (!ppiKSRecord) return KS_E_NULL_POINTER;
  return ComMethodEdge([&]() -> HRESULT {
    CVariableOwner* vm = RequireVectorMatrix();
    CCellValue cell;
    GetCell(nRecIndex, &cell);
    if (*ppiKSRecord) {
      auto* given = dynamic_cast<CKSRecord*>(*ppiKSRecord);
      if (!given || !given->Parent()) return KS_E_NO_PARENT;
      if (given->Parent() != vm->MatrixInterface()) return KS_S_RECORD_MISMATCH;
    }
    const std::vector<LONG> refs = RefsOf(cell);
    if (nRefIndex < 1 || nRefIndex > static_cast<LONG>(refs.size())) return KS_E_BAD_INDEX;
    bool made = false;
    if (!*ppiKSRecord) {
      HRESULT hr = vm->MatrixInterface()->CreateRecord(ppiKSRecord);
      if (FAILED(hr)) return hr;
      made = true;
    }
    HRESULT hr = vm->MatrixInterface()->InitRecord(refs[static_cast<std::size_t>(nRefIndex - 1)], ppiKSRecord);
    if (hr != S_OK) {
      if (made) {
        (*ppiKSRecord)->Release();
        *ppiKSRecord = nullptr;
      }
      return hr;
    }
    auto* record = static_cast<CKSRecord*>(*ppiKSRecord);
    record->SetParentRecord(nRecIndex);
    record->SetRefIndex(nRefIndex);
    return S_OK;
  });
}

HRESULT CKSVariable::SetVectorRecord(LONG nRecIndex, IKSRecord* piKSRecord) {
  if (!IsVector()) return KS_S_NOT_VECTOR;
  if (!piKSRecord) return KS_S_EMPTY_ARGUMENT;
  return ComMethodEdge([&]() -> HRESULT {
    CVariableOwner* vm = RequireVectorMatrix();
    // The parent's cell is read only for a record that came from it; a new
    // one needs the record reached (and checked) and the cell type.
    Reach(nRecIndex);
    CCellValue cell;
    auto* record = dynamic_cast<CKSRecord*>(piKSRecord);
    if (!record || record->Parent() != vm->MatrixInterface()) return KS_S_RECORD_MISMATCH;
    const LONG init = record->InitRecordIndex();
    LONG parentRecord = 0;
    record->GetParentRecord(&parentRecord);
    const bool fromThis = parentRecord == nRecIndex && init > 0;
    if (fromThis) GetCell(nRecIndex, &cell);
    const bool changed = record->IsModified();
    LONG empty = 0;
    COM_CHECK(record->IsEmpty(&empty));
    const bool multi = cells_.CellType() == CT_LONG_VECTOR;
    if (fromThis) {
      if (!Holds(RefsOf(cell), init)) return KS_S_NOT_SUBRECORD;
      if (!changed) return S_OK;
      if (empty) {
        record->SetInitRecord(0);
        record->SetParentRecord(0);
        record->SetRefIndex(0);
        HRESULT hr = RemoveVectorValue(nRecIndex, init);
        InvalidateUsers();
        return hr;
      }
    } else if (empty) {
      return KS_S_EMPTY_ARGUMENT;
    }

    LONG used = 0;
    LONG refIndex = 0;
    HRESULT result = S_OK;
    if (vm->Flags() & MF_UNIQUE_RECORD) {
      if (changed || init <= 0) {
        HRESULT hr = vm->MatrixInterface()->FindEqualRecord(piKSRecord, &used);
        if (FAILED(hr)) return hr;
      } else {
        used = init;
      }
      if (fromThis && used == init) {
        record->SetModified(false);
        return S_OK;
      }
      if (used == 0) {
        result = vm->AppendRecord(piKSRecord);
        if (FAILED(result)) return result;
        used = vm->RecordCount();
      }
      const LONG before = vm->RecordCount();
      LONG position = 0;
      HRESULT hr =
          (fromThis && multi) ? ReplaceVectorValue(nRecIndex, init, used) : AddVectorRef(nRecIndex, used, &position);
      if (FAILED(hr)) return hr;
      // Releasing the old record may have removed it below the one used.
      if (fromThis && vm->RecordCount() < before && init < used) --used;
      if (multi && !fromThis) {
        // A list of references releases none: the place is the one taken.
        refIndex = position;
      } else {
        GetCell(nRecIndex, &cell);
        // A single reference replaced released the record it named, which
        // may have gone from below the one used: the cell tells.
        if (!multi && !(cell.State() & CF_EMPTY) && cell.Type() == CT_LONG) used = cell.LongValue();
        const std::vector<LONG> refs = RefsOf(cell);
        auto it = std::find(refs.begin(), refs.end(), used);
        refIndex = it == refs.end() ? 0 : static_cast<LONG>(it - refs.begin()) + 1;
      }
    } else if (fromThis) {
      HRESULT hr = vm->MatrixInterface()->SetRecord(init, piKSRecord);
      if (hr != S_OK) return hr;
      used = init;
      LONG ref = 0;
      record->GetRefIndex(&ref);
      refIndex = ref;
    } else {
      result = vm->AppendRecord(piKSRecord);
      if (FAILED(result)) return result;
      used = vm->RecordCount();
      LONG position = 0;
      HRESULT hr = AddVectorRef(nRecIndex, used, &position);
      if (FAILED(hr)) return hr;
      if (multi) {
        refIndex = position;
      } else {
        GetCell(nRecIndex, &cell);
        refIndex = cell.GetCount();
        // The record the replaced reference named may have gone from below
        // the new one: the cell tells where it stands.
        if (!(cell.State() & CF_EMPTY) && cell.Type() == CT_LONG) used = cell.LongValue();
      }
    }
    record->SetInitRecord(used);
    record->SetParentRecord(nRecIndex);
    record->SetRefIndex(refIndex);
    record->SetModified(false);
    InvalidateUsers();
    cells_.MarkModified();
    return result;
  });
}

}  // namespace tessel
