// CKSMatrix: copies of many records of another matrix in one call
// (IKSRecordCopy), and the references of many records of a vector variable.
//
// A copied record is put together in a detached record of this matrix, as a
// client would fill one, but from the source cells directly (no VARIANT per
// cell); storing it takes the paths of AddRecord and SetVectorRecord
// (AppendRecordImpl, the equal-record search, AddVectorRef), so the results
// are theirs. Into a matrix without shared records the records are stored a
// column at a time. In a matrix of shared records the next records are put
// together before the current one is stored, and what their searches will
// read is fetched into the cache meanwhile: the index of a large matrix does
// not fit in the cache, and its first probe is most of a search. A record
// that would add a value to a dictionary is put together only in its turn,
// so that a failure of the one in front leaves nothing of it behind.
#include <algorithm>
#include <optional>

#include "ks_interfaces/ks_record_copy.h"
#include "ks_interfaces/ks_results.h"
#include "matrices/matrix.h"
#include "variables/record.h"

namespace tessel {
namespace {

bool Copyable(const CKSVariable* v) { return !(v->Type() & (VT_VALUES_VECTOR | VT_BACKLINK | VT_FUNCTION)); }

// Keeps the first of repeated elements, as adding them one by one does.
template <class T>
void Dedupe(std::vector<T>& v) {
  if (v.size() < 2) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::find(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(kept), v[i]) ==
        v.begin() + static_cast<std::ptrdiff_t>(kept))
      v[kept++] = v[i];
  }
  v.resize(kept);
}

// Tells the link variable's users of the references a copy added, once
// `linked` is set, also when a failure stops the copy.
struct LinkedMark {
  CKSVariable* link;
  bool& linked;
  ~LinkedMark() {
    if (linked) link->LinkRefsAdded();
  }
};

}  // namespace

struct CKSMatrix::CopyColumn {
  CKSVariable* source = nullptr;
  CKSVariable* target = nullptr;
  KSCopyColumn* request = nullptr;
  LONG cellType = 0;
};

// One record being put together, with its cells of the copied columns.
struct CKSMatrix::CopyStage {
  ComPtr<CKSRecord> record;
  std::vector<CCellValue*> cells;  // by column
  LONG index = -1;                 // the copy's record it holds (-1: none)
  bool empty = true;
  bool hashed = false;
  std::size_t hash = 0;
  HRESULT refused = S_OK;  // the first value refused while it was put together
};

// The target's code for source dictionary code `code` (0: the value is
// dropped), as a client translates it: by the value's text. A code the
// caller's table gives that the target's dictionary lacks is refused, as a
// detached record refuses it (*refused, 0). `ahead`: the record is put
// together before the one in front of it is stored, and the target may not
// change yet: -1 for a value its dictionary lacks (a code found is
// remembered all the same: the record may be stored as put together).
LONG CKSMatrix::TranslateCode(CopyColumn& c, LONG code, HRESULT* refused, bool ahead) {
  if (code <= 0) return 0;
  KSCopyColumn& request = *c.request;
  const bool remembered = code < request.codeCount;
  if (remembered && request.codes[code] != KS_CODE_UNKNOWN) {
    const LONG given = request.codes[code];
    if (given > 0 && !c.target->HoldsCode(given)) {
      if (*refused == S_OK) *refused = KS_S_NOT_FOUND;
      return 0;
    }
    return given;
  }
  _variant_t text;
  COM_CHECK(c.source->GetValue(code, &text));
  LONG out = 0;
  if (text.vt != VT_EMPTY && text.vt != VT_NULL) {
    COM_CHECK(c.target->FindValue(text, &out));
    if (out == 0) {
      if (ahead) return -1;
      COM_CHECK(c.target->AddValue(text, &out));
    }
  }
  if (remembered) request.codes[code] = out;
  return out;
}

int CKSMatrix::StageCell(CopyColumn& c, LONG sourceRecord, CCellValue& cell, HRESULT* refused, bool ahead) {
  c.source->GetCell(sourceRecord, &cell);
  if (cell.State() & CF_EMPTY) {
    // No value to carry; a missing mark is not copied.
    cell.SetState(CF_EMPTY);
    return 0;
  }
  cell.SetMissing(false);
  if (c.request->codes) {
    if (c.cellType == CT_LONG) {
      const LONG code = TranslateCode(c, cell.LongValue(), refused, ahead);
      if (code < 0) return -1;
      if (code > 0) {
        cell.SetLong(code);
      } else {
        cell.SetType(c.cellType);
      }
    } else {
      std::vector<LONG> codes;
      codes.reserve(cell.LongVector().size());
      for (LONG x : cell.LongVector()) {
        const LONG code = TranslateCode(c, x, refused, ahead);
        if (code < 0) return -1;
        if (code > 0) codes.push_back(code);
      }
      Dedupe(codes);
      cell.SetType(c.cellType);
      if (!codes.empty()) cell.SetLongs(codes.data(), codes.size());
    }
  } else if (c.cellType == CT_LONG_VECTOR) {
    std::vector<LONG> values = cell.LongVector();
    Dedupe(values);
    if (values.size() != cell.LongVector().size()) cell.SetLongs(values.data(), values.size());
  } else if (c.cellType == CT_DOUBLE_VECTOR || c.cellType == CT_DATE_VECTOR) {
    std::vector<double> values = cell.DoubleVector();
    Dedupe(values);
    if (values.size() != cell.DoubleVector().size()) cell.SetDoubles(values.data(), values.size());
  }
  return (cell.State() & CF_EMPTY) ? 0 : 1;
}

bool CKSMatrix::StageRecord(std::vector<CopyColumn>& columns, LONG sourceRecord, CopyStage& stage, bool ahead) {
  stage.empty = true;
  stage.hashed = false;
  stage.refused = S_OK;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const int valued = StageCell(columns[k], sourceRecord, *stage.cells[k], &stage.refused, ahead);
    if (valued < 0) return false;
    if (valued > 0) stage.empty = false;
  }
  return true;
}

HRESULT CKSMatrix::CopyByColumns(const KSRecordCopy& c, std::vector<CopyColumn>& columns, CKSVariable* link,
                                 bool fixed) {
  // Which records are stored: all without a link; with one, those with a
  // value or kept. Dictionary cells are translated here in record order,
  // every one (a dictionary learns new values in the order the records
  // bring them); the others only until the record has a value.
  std::vector<LONG> stored;
  stored.reserve(static_cast<std::size_t>(c.count));
  CCellValue cell;
  // A value refused (a code the caller's table gives that the dictionary
  // lacks) is dropped and the copy goes on: the first is the answer.
  HRESULT refused = S_OK;
  if (!link) {
    for (LONG i = 0; i < c.count; ++i) stored.push_back(i);
  } else {
    std::vector<char> valued(static_cast<std::size_t>(c.count), 0);
    for (LONG i = 0; i < c.count; ++i)
      if (c.keep && c.keep[i]) valued[static_cast<std::size_t>(i)] = 1;
    for (CopyColumn& col : columns) {
      for (LONG i = 0; i < c.count; ++i) {
        char& v = valued[static_cast<std::size_t>(i)];
        if (v && !col.request->codes) continue;
        if (StageCell(col, c.records[i], cell, &refused, false) > 0) v = 1;
      }
    }
    for (LONG i = 0; i < c.count; ++i)
      if (valued[static_cast<std::size_t>(i)]) stored.push_back(i);
  }
  const LONG m = static_cast<LONG>(stored.size());
  const LONG base = recordCount_;
  if (m == 0) return refused;
  HRESULT failure = S_OK;
  // Cells appended so far are taken off again when a cell is refused or
  // anything fails: the copy is then made record by record.
  auto takeBack = [&]() {
    for (LONG k = m; k >= 1; --k) TrimRecordCells(base + k);
  };
  try {
    _variant_t data;
    for (auto& [code, v] : VariableList()) {
      if (v->IsComputed()) {
        v->MarkRecalculate();
        continue;
      }
      v->AppendRecords(m);
      if (v->IsBackLink()) continue;
      CopyColumn* col = nullptr;
      for (CopyColumn& candidate : columns)
        if (candidate.target == v) col = &candidate;
      bool anyEmpty = col == nullptr;
      for (LONG j = 0; col && j < m && failure == S_OK; ++j) {
        if (StageCell(*col, c.records[stored[static_cast<std::size_t>(j)]], cell, &refused, false) <= 0) {
          anyEmpty = true;
          continue;
        }
        const LONG index = base + 1 + j;
        HRESULT hr = S_OK;
        if (!v->SetDataFromCell(index, cell, &hr)) {
          hr = cell.GetAll(&data);
          if (hr == S_OK) hr = v->SetData(index, data);
        }
        if (hr != S_OK) failure = hr;
      }
      if (failure == S_OK && anyEmpty) failure = v->KeepAppendedCellEmpty();
      if (failure != S_OK) break;
    }
  } catch (...) {
    takeBack();
    throw;
  }
  if (failure != S_OK) {
    takeBack();
    return S_FALSE;
  }
  recordCount_ += m;
  if (flags_ & MF_VECTOR) counters_.insert(counters_.end(), static_cast<std::size_t>(m), fixed ? kFixedRecord : 0);
  if (equalIndex_.Built())
    for (LONG r = base + 1; r <= recordCount_; ++r) equalIndex_.Append(RecordHash(r));
  modified_ = true;
  RecordsChanged(false);
  for (LONG j = 0; j < m; ++j) c.placed[stored[static_cast<std::size_t>(j)]] = base + 1 + j;
  if (!link) return refused;
  struct LinkedMark {
    CKSVariable* link;
    ~LinkedMark() { link->LinkRefsAdded(); }
  } mark{link};
  for (LONG j = 0; j < m; ++j) {
    const LONG i = stored[static_cast<std::size_t>(j)];
    HRESULT hr = link->AddLinkRef(c.parents[i], base + 1 + j);
    if (FAILED(hr)) {
      for (LONG k = j; k < m; ++k) c.placed[stored[static_cast<std::size_t>(k)]] = 0;
      return hr;
    }
  }
  return refused;
}

void CKSMatrix::MakeRoomFor(LONG more, CKSVariable* link, const std::function<void()>& step) {
  const LONG records = recordCount_ + more;
  // A step after each column, moved or not: the room written for the new
  // records may be fresh memory, whose first touch may wait for the system.
  for (auto& [code, v] : variables_) {
    if (!v || v->IsComputed()) continue;
    v->MakeRoom(records, 0, step);
    if (step) step();
  }
  if (flags_ & MF_VECTOR) {
    GrowRoom(counters_, static_cast<std::size_t>(records), step);
    if (step) step();
  }
  if (link) {
    link->MakeRoom(link->RecordCount(), static_cast<std::size_t>(more), step);
    if (step) step();
  }
  if (equalIndex_.Built()) equalIndex_.Reserve(static_cast<std::size_t>(records), step);
}

LONG CKSMatrix::RoomSteps(LONG more, CKSVariable* link) const {
  const LONG records = recordCount_ + more;
  std::size_t steps = 0;
  bool moves = false;
  for (const auto& [code, v] : variables_) {
    if (!v || v->IsComputed()) continue;
    moves = v->RoomSteps(records, 0, steps) || moves;
    ++steps;
  }
  if (flags_ & MF_VECTOR) {
    moves = moves || GrowRoomMoves(counters_, static_cast<std::size_t>(records));
    steps += GrowRoomSteps(counters_, static_cast<std::size_t>(records)) + 1;
  }
  if (link) {
    moves = link->RoomSteps(link->RecordCount(), static_cast<std::size_t>(more), steps) || moves;
    ++steps;
  }
  if (equalIndex_.Built()) {
    const std::size_t index = equalIndex_.ReserveSteps(static_cast<std::size_t>(records));
    moves = moves || index > 0;
    steps += index;
  }
  return moves ? static_cast<LONG>(steps) : 0;
}

HRESULT CKSMatrix::CopyRecords(const KSRecordCopy* copy) {
  if (!copy) return KS_E_NULL_POINTER;
  return ComMethodEdge([&]() -> HRESULT {
    const KSRecordCopy& c = *copy;
    if (c.count < 0 || c.columnCount < 0 || c.knownCount < 0) return E_INVALIDARG;
    if (c.count > 0 && (!c.records || !c.placed)) return KS_E_NULL_POINTER;
    if (c.columnCount > 0 && !c.columns) return KS_E_NULL_POINTER;
    if (c.knownCount > 0 && !c.known) return KS_E_NULL_POINTER;
    auto* source = dynamic_cast<CKSMatrix*>(c.source);
    if (!source) return KS_E_NULL_POINTER;
    CKSVariable* link = nullptr;
    if (c.link) {
      link = dynamic_cast<CKSVariable*>(c.link);
      if (!link || !link->IsVector() || link->VectorMatrix() != this) return E_INVALIDARG;
      if (c.count > 0 && !c.parents) return KS_E_NULL_POINTER;
    }
    const bool unique = link && (flags_ & MF_UNIQUE_RECORD);

    // The columns: every one checked before anything is stored.
    std::vector<CopyColumn> columns;
    columns.reserve(static_cast<std::size_t>(c.columnCount));
    for (LONG k = 0; k < c.columnCount; ++k) {
      KSCopyColumn& request = c.columns[k];
      CopyColumn col;
      col.request = &request;
      col.source = source->FindVariable(request.sourceCode);
      col.target = FindVariable(request.targetCode);
      if (!col.source || !col.target) return E_INVALIDARG;
      for (const CopyColumn& other : columns)
        if (other.target == col.target) return E_INVALIDARG;
      if (request.codeCount < 0 || (request.codeCount > 0 && !request.codes)) return E_INVALIDARG;
      if (!Copyable(col.source) || !Copyable(col.target)) return E_NOTIMPL;
      col.cellType = col.target->CellType();
      if (col.cellType == 0 || col.source->CellType() != col.cellType) return E_NOTIMPL;
      const bool fromDictionary = (col.source->Type() & VT_SELECT) != 0;
      const bool toDictionary = (col.target->Type() & VT_SELECT) != 0;
      if (fromDictionary != toDictionary) return E_NOTIMPL;
      if (request.codes ? !fromDictionary : (fromDictionary && col.source != col.target)) return E_NOTIMPL;
      if (request.codes && col.cellType != CT_LONG && col.cellType != CT_LONG_VECTOR) return E_NOTIMPL;
      columns.push_back(col);
    }
    // The records.
    const LONG parentRecords = link ? link->RecordCount() : 0;
    for (LONG i = 0; i < c.count; ++i) {
      if (c.records[i] < 1 || c.records[i] > source->RecordCount()) return E_INVALIDARG;
      if (link && (c.parents[i] < 1 || c.parents[i] > parentRecords)) return E_INVALIDARG;
      if (unique && c.keep && c.keep[i]) return E_INVALIDARG;
    }
    if (c.count == 0) return S_OK;
    for (auto& [code, v] : VariableList())
      if (!v) return KS_E_NULL_OBJECT;

    const bool fixedTop = !link && (flags_ & MF_VECTOR) && (flags_ & MF_UNIQUE_RECORD);
    // Records not reached when a failure stops the copy are not stored.
    std::fill(c.placed, c.placed + c.count, 0);
    // The room of the new records first, with steps, the abort honoured:
    // nothing is stored yet. Where the room moves (a large matrix takes
    // long, the first copy into a register just read in particular), its
    // steps are announced first, so that a client shows them as a range
    // of their own.
    if (parent_) {
      const LONG roomSteps = RoomSteps(c.count, link);
      if (roomSteps > 0) parent_->FireStepsCount(roomSteps);
    }
    MakeRoomFor(c.count, link, PartStep(RemovalSteps::kStopAnywhere));
    // A single reference replaced releases the record it named, which goes
    // with its last reference: the records after it move down, the ones
    // this copy placed and remembered too.
    const bool single = link && link->CellType() == CT_LONG;
    // Where no record is searched for, the records are stored a column at
    // a time; a cell refused on storing sends the copy the record-by-record
    // way.
    if (!unique && !single) {
      HRESULT hr = CopyByColumns(c, columns, link, fixedTop);
      if (hr != S_FALSE) return hr;
    }
    // In a matrix of shared records the records up to kAhead - 1 places
    // ahead are put together and their places in the index fetched, so that
    // several fetches are under way at once.
    constexpr LONG kAhead = 8;
    constexpr LONG kNear = 3;
    std::vector<CopyStage> stages(unique ? kAhead : 1);
    for (CopyStage& stage : stages) {
      stage.record = MakeObject<CKSRecord>();
      for (auto& [code, v] : variables_) COM_CHECK(stage.record->AddCell(code, v->NewCell()));
      stage.record->SetParent(this);
      for (const CopyColumn& col : columns) stage.cells.push_back(stage.record->FindCell(col.target->Code()));
    }
    // A source record copied before into this matrix of shared records.
    auto knownOf = [&](LONG i) -> LONG* {
      if (!unique || !c.known) return nullptr;
      const LONG r = c.records[i];
      return r < c.knownCount ? &c.known[r] : nullptr;
    };
    // Record i put together (ahead: only when that changes nothing in the
    // target; otherwise the stage holds no record).
    auto stageFor = [&](LONG i, bool ahead) -> CopyStage& {
      CopyStage& stage = stages[static_cast<std::size_t>(i) % stages.size()];
      if (stage.index != i) {
        stage.index = -1;
        if (StageRecord(columns, c.records[i], stage, ahead)) stage.index = i;
      }
      return stage;
    };
    LONG ahead = -1;  // the last record put together ahead
    // The index of a large matrix takes seconds to build: the build steps
    // and stops at an abort, before anything of the copy is stored.
    // Each, when it takes steps, announces them first (as the room does).
    if (unique && recordCount_ > 0) {
      const std::function<void()> step = PartStep(RemovalSteps::kStopAnywhere);
      if (parent_ && !equalIndex_.Built()) parent_->FireStepsCount(RecordIndexSteps());
      EnsureRecordIndex(step);
      const std::size_t records = static_cast<std::size_t>(recordCount_) + static_cast<std::size_t>(c.count);
      const std::size_t reserveSteps = equalIndex_.ReserveSteps(records);
      if (parent_ && reserveSteps > 0) parent_->FireStepsCount(static_cast<LONG>(reserveSteps));
      equalIndex_.Reserve(records, step);
    }
    bool linked = false;
    // The first refusal of a value is the answer; the copy goes on, as
    // AddRecord goes on after one.
    HRESULT result = S_OK;
    auto note = [&](HRESULT hr) {
      if (hr != S_OK && result == S_OK) result = hr;
    };
    auto referOne = [&](LONG i, LONG& used) {
      const LONG parent = c.parents[i];
      LONG old = 0;
      if (single) {
        CCellValue cell;
        link->GetCell(parent, &cell);
        if (!(cell.State() & CF_EMPTY) && cell.Type() == CT_LONG) old = cell.LongValue();
      }
      const LONG before = recordCount_;
      COM_CHECK(link->AddLinkRef(parent, used));
      linked = true;
      if (old <= 0 || recordCount_ >= before) return;
      auto renumber = [old](LONG& r) {
        if (r == old) {
          r = 0;
        } else if (r > old) {
          --r;
        }
      };
      if (used > old) --used;
      for (LONG j = 0; j < i; ++j) renumber(c.placed[j]);
      if (unique && c.known)
        for (LONG k = 0; k < c.knownCount; ++k)
          if (c.known[k] > 0) renumber(c.known[k]);
      // What was put together ahead stays as it is; only record numbers
      // moved.
    };
    // The link variable's users learn of the references added, also when a
    // failure stops the copy.
    LinkedMark mark{link, linked};
    // Through a link of many references, the references of one parent (the
    // records come parent by parent) are added together: one read and one
    // store of its cell. A record whose counter is full stops the copy where
    // adding one by one would.
    const bool together = link && !single;
    LONG pendingParent = 0;
    std::vector<LONG> pending;
    auto flush = [&]() {
      if (pending.empty()) return;
      linked = true;
      const HRESULT hr = link->AddLinkRefs(pendingParent, pending.data(), static_cast<LONG>(pending.size()));
      pending.clear();
      COM_CHECK(hr);
    };
    auto refer = [&](LONG i, LONG& used) {
      if (!together || !CanAddRecordRef(used)) {
        flush();
        referOne(i, used);
        return;
      }
      if (c.parents[i] != pendingParent) flush();
      pendingParent = c.parents[i];
      pending.push_back(used);
    };
    try {
      for (LONG i = 0; i < c.count; ++i) {
        LONG* known = knownOf(i);
        if (known && *known != 0) {
          if (*known > 0) {
            LONG used = *known;
            refer(i, used);
            c.placed[i] = used;
          }
          continue;
        }
        // Records are put together in order (a dictionary learns new values
        // in the order the records bring them); one that would add a value
        // to a dictionary waits for its turn, so that a failure of the one in
        // front leaves nothing of it behind. What a search will read is
        // fetched ahead in steps: the source cells kAhead places ahead of the
        // record put together, which is kAhead - 1 places ahead (and its slot
        // in the index); the cells of the first record with its hash (read
        // from the slot fetched before) kNear places ahead.
        if (unique) {
          for (const LONG last = std::min(i + kAhead - 1, c.count - 1); ahead < last;) {
            const LONG j = ++ahead;
            if (j <= i) continue;
            LONG* next = knownOf(j);
            if (next && *next > 0) PrefetchCounter(*next);
            if (next && *next != 0) continue;
            if (j + kAhead < c.count && (!knownOf(j + kAhead) || *knownOf(j + kAhead) == 0))
              for (const CopyColumn& col : columns) col.source->PrefetchCell(c.records[j + kAhead]);
            CopyStage& later = stageFor(j, true);
            if (later.index == j && !later.empty && OwnRecordHash(later.record.Get(), &later.hash)) {
              later.hashed = true;
              equalIndex_.Prefetch(later.hash);
            }
          }
          const LONG near = i + kNear;
          if (near < c.count && stages[static_cast<std::size_t>(near) % stages.size()].index == near) {
            const CopyStage& soon = stages[static_cast<std::size_t>(near) % stages.size()];
            if (soon.hashed && equalIndex_.Built()) {
              if (const LONG first = equalIndex_.First(soon.hash)) {
                for (auto& [code, v] : VariableList()) v->PrefetchCell(first);
                PrefetchCounter(first);
              }
            }
          }
        }
        CopyStage& stage = stageFor(i, false);
        note(stage.refused);
        if (!link) {
          // Appended even when a cell was refused, as AddRecord does.
          const HRESULT hr = AppendRecordImpl(stage.record.Get(), fixedTop);
          if (FAILED(hr)) {
            result = hr;
            break;
          }
          note(hr);
          c.placed[i] = recordCount_;
          continue;
        }
        const bool keep = c.keep && c.keep[i];
        if (stage.empty && !keep) {
          if (known) *known = -1;
          continue;
        }
        LONG used = 0;
        if (unique) {
          std::size_t hash = stage.hash;
          if (!stage.hashed && !OwnRecordHash(stage.record.Get(), &hash)) {
            flush();
            return KS_S_RECORD_MISMATCH;
          }
          used = FindEqualOwn(stage.record.Get(), hash);
        }
        if (used == 0) {
          // Appended and referred to even when a cell was refused, as
          // SetVectorRecord does.
          const HRESULT hr = AppendRecordImpl(stage.record.Get(), false);
          if (FAILED(hr)) {
            result = hr;
            break;
          }
          note(hr);
          used = recordCount_;
        }
        refer(i, used);
        c.placed[i] = used;
        if (known) *known = used;
      }
      flush();
    } catch (...) {
      // What was stored before the failure is referred to, as one by one.
      try {
        flush();
      } catch (...) {
      }
      throw;
    }
    return result;
  });
}

namespace {

// The references of record `record` of vector variable v appended to
// refs[*all ..) while they fit in `capacity`; *all grows by their number,
// which is also the result. A cell is copied (into *copy, made once) only
// where it does not lie in memory.
LONG AppendVectorRefs(CKSVariable* v, LONG record, std::optional<CCellValue>& copy, LONG* refs, LONG capacity,
                      LONG* all) {
  LONG n = 0, one = 0;
  const LONG* held = nullptr;
  // In place where the cell lies in memory; else through a copy.
  LONG type = 0;
  const void* values = nullptr;
  std::uint32_t elements = 0;
  if (v->CellInPlace(record, &type, &values, &elements)) {
    if (type == CT_LONG || type == CT_LONG_VECTOR) {
      n = static_cast<LONG>(elements);
      held = static_cast<const LONG*>(values);
    }
  } else {
    if (!copy) copy.emplace();
    CCellValue& cell = *copy;
    v->GetCell(record, &cell);
    if (!(cell.State() & CF_EMPTY)) {
      if (cell.Type() == CT_LONG) {
        n = 1;
        one = cell.LongValue();
        held = &one;
      } else if (cell.Type() == CT_LONG_VECTOR) {
        n = static_cast<LONG>(cell.LongVector().size());
        held = cell.LongVector().data();
      }
    }
  }
  if (*all + n <= capacity) std::copy(held, held + n, refs + *all);
  *all += n;
  return n;
}

}  // namespace

HRESULT CKSMatrix::ReadVectorRefs(LONG variableCode, LONG count, const LONG* records, LONG* counts, LONG* refs,
                                  LONG capacity, LONG* total) {
  if (!total || (count > 0 && (!records || !counts)) || (capacity > 0 && !refs)) return KS_E_NULL_POINTER;
  *total = 0;
  return ComMethodEdge([&]() -> HRESULT {
    if (count < 0 || capacity < 0) return E_INVALIDARG;
    CKSVariable* v = FindVariable(variableCode);
    if (!v) return KS_E_BAD_INDEX;
    if (!v->IsVector()) return KS_S_NOT_VECTOR;
    for (LONG i = 0; i < count; ++i)
      if (records[i] < 1 || records[i] > v->RecordCount()) return KS_E_BAD_INDEX;
    std::optional<CCellValue> copy;
    LONG all = 0;
    for (LONG i = 0; i < count; ++i) counts[i] = AppendVectorRefs(v, records[i], copy, refs, capacity, &all);
    *total = all;
    return all <= capacity ? S_OK : S_FALSE;
  });
}

HRESULT CKSMatrix::ReadManyVectorRefs(LONG codeCount, const LONG* codes, LONG count, const LONG* records,
                                      LONG* counts, LONG* refs, LONG capacity, LONG* total) {
  if (!total || (codeCount > 0 && !codes) || (count > 0 && (!records || (codeCount > 0 && !counts))) ||
      (capacity > 0 && !refs))
    return KS_E_NULL_POINTER;
  *total = 0;
  return ComMethodEdge([&]() -> HRESULT {
    if (codeCount < 0 || count < 0 || capacity < 0) return E_INVALIDARG;
    // The variables, kept from one call to the next (the server is
    // single-threaded, and nothing below calls back in here).
    static std::vector<CKSVariable*> vars;
    vars.clear();
    for (LONG c = 0; c < codeCount; ++c) {
      CKSVariable* v = FindVariable(codes[c]);
      if (!v) return KS_E_BAD_INDEX;
      vars.push_back(v);
    }
    for (CKSVariable* v : vars)
      if (!v->IsVector()) return KS_S_NOT_VECTOR;
    for (CKSVariable* v : vars)
      for (LONG i = 0; i < count; ++i)
        if (records[i] < 1 || records[i] > v->RecordCount()) return KS_E_BAD_INDEX;
    // Every cell's place first, then (those in the cache by now) their
    // elements: the waits overlap instead of following one another.
    for (CKSVariable* v : vars)
      for (LONG i = 0; i < count; ++i) v->PrefetchVectorCell(records[i], false);
    for (CKSVariable* v : vars)
      for (LONG i = 0; i < count; ++i) v->PrefetchVectorCell(records[i], true);
    std::optional<CCellValue> copy;
    LONG all = 0;
    for (std::size_t c = 0; c < vars.size(); ++c)
      for (LONG i = 0; i < count; ++i)
        counts[static_cast<LONG>(c) * count + i] = AppendVectorRefs(vars[c], records[i], copy, refs, capacity, &all);
    *total = all;
    return all <= capacity ? S_OK : S_FALSE;
  });
}

HRESULT CKSMatrix::PrefetchCells(LONG codeCount, const LONG* codes, LONG count, const LONG* records) {
  if ((codeCount > 0 && !codes) || (count > 0 && !records)) return KS_E_NULL_POINTER;
  for (LONG c = 0; c < codeCount; ++c) {
    const CKSVariable* v = FindVariable(codes[c]);
    if (!v) continue;
    // Each does nothing for a column of the other kind.
    for (LONG i = 0; i < count; ++i) {
      v->PrefetchCell(records[i]);
      v->PrefetchVectorCell(records[i], false);
    }
  }
  return S_OK;
}

namespace {

// Whether a client's copy of the cell value by value (GetData, then SetData
// or AddData of each value into an empty detached record, dictionary codes
// of 0 or less dropped) holds the cell exactly.
template <class T>
bool Repeats(const std::vector<T>& values) {
  for (std::size_t i = 1; i < values.size(); ++i)
    if (std::find(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), values[i]) !=
        values.begin() + static_cast<std::ptrdiff_t>(i))
      return true;
  return false;
}

bool CopiedExactly(const CKSVariable* v, const CCellValue& cell) {
  if (cell.State() & CF_MISSING) return false;
  if (cell.State() & CF_EMPTY) return true;
  const bool select = (v->Type() & VT_SELECT) != 0;
  switch (cell.Type()) {
    case CT_LONG:
      return !select || cell.LongValue() > 0;
    case CT_LONG_VECTOR: {
      const std::vector<LONG>& values = cell.LongVector();
      if (select && std::any_of(values.begin(), values.end(), [](LONG x) { return x <= 0; })) return false;
      return !Repeats(values);
    }
    case CT_DOUBLE_VECTOR:
    case CT_DATE_VECTOR:
      return !Repeats(cell.DoubleVector());
    default:
      return true;
  }
}

// Whether CopiedExactly of a cell of `v` depends on the cell's state alone
// (single numbers, dates and texts, codes outside a dictionary).
bool StateDecides(const CKSVariable* v) {
  switch (v->CellType()) {
    case CT_DOUBLE:
    case CT_DATE:
    case CT_STRING:
      return true;
    case CT_LONG:
      return !(v->Type() & VT_SELECT);
    default:
      return false;
  }
}

}  // namespace

HRESULT CKSMatrix::ShareRecords(IKSVariable* piLink, LONG parent, LONG count, const LONG* records, LONG how,
                                LONG* placed, LONG* done) {
  if (!done) return KS_E_NULL_POINTER;
  *done = 0;
  return ComMethodEdge([&]() -> HRESULT {
    if (count < 0) return E_INVALIDARG;
    if (count > 0 && (!records || !placed)) return KS_E_NULL_POINTER;
    auto* link = dynamic_cast<CKSVariable*>(piLink);
    if (!link || !link->IsVector() || link->VectorMatrix() != this) return E_INVALIDARG;
    if (how != KS_SHARE_AS_READ && how != KS_SHARE_AS_NEW && how != KS_SHARE_AS_COPY) return E_INVALIDARG;
    if (!(flags_ & MF_UNIQUE_RECORD) || link->CellType() != CT_LONG_VECTOR || variables_.empty()) return E_NOTIMPL;
    for (auto& [code, v] : VariableList()) {
      if (!v) return KS_E_NULL_OBJECT;
      if (v->Type() & VT_VALUES_VECTOR) return E_NOTIMPL;
    }
    // The search for an equal record compares the first variable, then every
    // compared one: with the first compared, that is CompareRecords' rule.
    if (!Copyable(variables_.begin()->second.Get())) return E_NOTIMPL;
    if (parent < 1 || parent > link->RecordCount()) return E_INVALIDARG;
    for (LONG i = 0; i < count; ++i)
      if (records[i] < 1 || records[i] > recordCount_) return E_INVALIDARG;
    bool linked = false;
    LinkedMark mark{link, linked};
    // The references go into the parent's cell together at the end (also
    // at a failure): one read and one store of the cell, with the results of
    // adding them one by one. Holding them back changes no search: records
    // taken as read are not searched for, and a search refers only to
    // records not held back released, whose counters release nothing and
    // bring nothing back.
    // The lists keep their room from one call to the next: the fold calls
    // for one record at a time, hundreds of thousands of times (the server
    // is single-threaded, and nothing below calls back in here).
    static std::vector<LONG> pending;
    static std::vector<std::size_t> hashes;
    pending.clear();
    auto flush = [&]() {
      if (pending.empty()) return;
      linked = true;
      const HRESULT hr = link->AddLinkRefs(parent, pending.data(), static_cast<LONG>(pending.size()));
      pending.clear();
      COM_CHECK(hr);
    };
    // The searches' first reads of the index, fetched together: the index
    // of a large matrix does not fit in the cache.
    // A record that no other record shares its hash with (nearly all) is
    // the only one a search for its content can find: it needs no search,
    // and its hash is not read.
    static std::vector<char> alone;
    if (how != KS_SHARE_AS_READ) {
      EnsureRecordIndex();
      hashes.resize(static_cast<std::size_t>(count));
      alone.resize(static_cast<std::size_t>(count));
      for (LONG i = 0; i < count; ++i) {
        const std::size_t at = static_cast<std::size_t>(i);
        alone[at] = equalIndex_.Alone(records[i]);
        if (!alone[at]) hashes[at] = equalIndex_.HashOf(records[i]);
      }
      for (LONG i = 0; i < count; ++i)
        if (!alone[static_cast<std::size_t>(i)]) equalIndex_.Prefetch(hashes[static_cast<std::size_t>(i)]);
    }
    // A cell is made only where one is read (copies of codes and lists).
    std::optional<CCellValue> cell;
    const std::vector<std::pair<LONG, CKSVariable*>>& variables = VariableList();
    // The cells each record's checks read and the counters its reference
    // raises, fetched together for many records (they lie far apart).
    if (count > 1) {
      for (auto& [code, v] : variables) {
        if (!Copyable(v)) continue;
        for (LONG i = 0; i < count; ++i) v->PrefetchCell(records[i]);
        if (how != KS_SHARE_AS_COPY) break;  // only whether the first cell is empty, mostly
      }
      for (LONG i = 0; i < count; ++i) PrefetchCounter(records[i]);
    }
    // Record i; false where the call stops before it.
    auto share = [&](LONG i) -> bool {
      const LONG x = records[i];
      placed[i] = 0;
      // The detached record holds the record's cells; it is empty when
      // every cell that is neither computed nor a back link is.
      bool empty = true;
      for (auto& [code, v] : variables) {
        if (!Copyable(v)) continue;
        if (how != KS_SHARE_AS_COPY) {
          // Only whether it is empty counts.
          if (!(v->CellState(x) & (CF_EMPTY | CF_MISSING))) {
            empty = false;
            break;
          }
          continue;
        }
        // A cell whose state says it all is not read: a missing mark stops,
        // anything else with a value is copied exactly.
        if (StateDecides(v)) {
          const BYTE state = v->CellState(x);
          if (state & CF_MISSING) return false;
          if (!(state & CF_EMPTY)) empty = false;
          continue;
        }
        if (!cell) cell.emplace();
        v->GetCell(x, &*cell);
        if (!CopiedExactly(v, *cell)) return false;
        if (!cell->IsEmpty()) empty = false;
      }
      if (empty) return true;
      LONG used = x;
      if (how != KS_SHARE_AS_READ) {
        // The first equal record that is not held back released, as the
        // search for a new record finds it.
        used = 0;
        if (alone[static_cast<std::size_t>(i)]) {
          if (!IsReleased(x)) used = x;
        } else if (const std::vector<LONG>* candidates = equalIndex_.Candidates(hashes[static_cast<std::size_t>(i)])) {
          for (LONG k : *candidates) {
            if (IsReleased(k)) continue;
            if (k == x || CompareRecords(k, x)) {
              used = k;
              break;
            }
          }
        }
        // Held back released, with nothing equal: stored as a new record by
        // the caller.
        if (used == 0) return false;
      }
      pending.push_back(used);
      placed[i] = used;
      return true;
    };
    try {
      for (LONG i = 0; i < count && share(i); ++i) *done = i + 1;
    } catch (...) {
      // The references of the records before the failure stay, as when
      // they are added one by one.
      try {
        flush();
      } catch (...) {
      }
      throw;
    }
    flush();
    return S_OK;
  });
}

}  // namespace tessel
