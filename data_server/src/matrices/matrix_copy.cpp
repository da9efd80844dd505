// CKSMatrix: copies of many records of another matrix in one call
// (IKSRecordCopy), and the references of many records of a vector variable.
//
// A copied record is put together in a detached record of this matrix, as a
// client would fill one, but from the source cells directly (no VARIANT per
// cell); storing it takes the paths of AddRecord and SetVectorRecord
// (AppendRecordImpl, the equal-record search, AddVectorRef), so the results
// are theirs. In a matrix of shared records the next record is put together
// before the current one is stored, and its place in the equal-record index
// is fetched into the cache meanwhile: the index of a large matrix does not
// fit in the cache, and its first probe is most of a search. A next record
// that would add a value to a dictionary waits for its turn, so that a
// failure of the current one leaves nothing of it behind.
#include <algorithm>

#include "ks_interfaces/ks_record_copy.h"
#include "ks_interfaces/ks_results.h"
#include "matrices/matrix.h"
#include "matrices/record.h"

namespace tessel {
namespace {

bool Copyable(const CKSVariable* v) { return !(v->Type() & (VT_VALUES_VECTOR | VT_BACKLINK | VT_FUNCTION)); }

// Keeps the first of repeated elements, as adding them one by one does.
template <class T>
void Dedupe(std::vector<T>& v) {
  if (v.size() < 2) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::find(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(kept), v[i]) == v.begin() + static_cast<std::ptrdiff_t>(kept))
      v[kept++] = v[i];
  }
  v.resize(kept);
}

}  // namespace

struct CKSMatrix::CopyColumn {
  CKSVariable* source = nullptr;
  CKSVariable* target = nullptr;
  KSCopyColumn* spec = nullptr;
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
  KSCopyColumn& spec = *c.spec;
  const bool remembered = code < spec.codeCount;
  if (remembered && spec.codes[code] != KS_CODE_UNKNOWN) {
    const LONG given = spec.codes[code];
    if (given > 0 && c.target->GetValue(given, nullptr) != S_OK) {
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
  if (remembered) spec.codes[code] = out;
  return out;
}

bool CKSMatrix::StageRecord(std::vector<CopyColumn>& columns, LONG sourceRecord, CopyStage& stage, bool ahead) {
  stage.empty = true;
  stage.hashed = false;
  stage.refused = S_OK;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    CopyColumn& c = columns[k];
    CCellValue& cell = *stage.cells[k];
    c.source->GetCell(sourceRecord, &cell);
    if (cell.State() & CF_EMPTY) {
      cell.SetType(c.cellType);
      continue;
    }
    cell.SetMissing(false);
    if (c.spec->codes) {
      if (c.cellType == CT_LONG) {
        const LONG code = TranslateCode(c, cell.LongValue(), &stage.refused, ahead);
        if (code < 0) return false;
        if (code > 0) {
          cell.SetLong(code);
        } else {
          cell.SetType(c.cellType);
        }
      } else {
        std::vector<LONG> codes;
        codes.reserve(cell.LongVector().size());
        for (LONG x : cell.LongVector()) {
          const LONG code = TranslateCode(c, x, &stage.refused, ahead);
          if (code < 0) return false;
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
    if (!(cell.State() & CF_EMPTY)) stage.empty = false;
  }
  return true;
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
      KSCopyColumn& spec = c.columns[k];
      CopyColumn col;
      col.spec = &spec;
      col.source = source->FindVariable(spec.sourceCode);
      col.target = FindVariable(spec.targetCode);
      if (!col.source || !col.target) return E_INVALIDARG;
      for (const CopyColumn& other : columns)
        if (other.target == col.target) return E_INVALIDARG;
      if (spec.codeCount < 0 || (spec.codeCount > 0 && !spec.codes)) return E_INVALIDARG;
      if (!Copyable(col.source) || !Copyable(col.target)) return E_NOTIMPL;
      col.cellType = col.target->CellType();
      if (col.cellType == 0 || col.source->CellType() != col.cellType) return E_NOTIMPL;
      const bool fromDictionary = (col.source->Type() & VT_SELECT) != 0;
      const bool toDictionary = (col.target->Type() & VT_SELECT) != 0;
      if (fromDictionary != toDictionary) return E_NOTIMPL;
      if (spec.codes ? !fromDictionary : (fromDictionary && col.source != col.target)) return E_NOTIMPL;
      if (spec.codes && col.cellType != CT_LONG && col.cellType != CT_LONG_VECTOR) return E_NOTIMPL;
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
    // Records not reached when a failure stops the copy are not stored.
    std::fill(c.placed, c.placed + c.count, 0);

    CopyStage stages[2];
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
      CopyStage& stage = stages[i & 1];
      if (stage.index != i) {
        stage.index = -1;
        if (StageRecord(columns, c.records[i], stage, ahead)) stage.index = i;
      }
      return stage;
    };
    const bool fixedTop = !link && (flags_ & MF_VECTOR) && (flags_ & MF_UNIQUE_RECORD);
    if (unique && recordCount_ > 0) EnsureRecordIndex();
    bool linked = false;
    // The first refusal of a value is the answer; the copy goes on, as
    // AddRecord goes on after one.
    HRESULT result = S_OK;
    auto note = [&](HRESULT hr) {
      if (hr != S_OK && result == S_OK) result = hr;
    };
    // A single reference replaced releases the record it named, which goes
    // with its last reference: the records after it move down, the ones
    // this copy placed and remembered too.
    const bool single = link && link->CellType() == CT_LONG;
    auto refer = [&](LONG i, LONG& used) {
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
    };
    // The link variable's users learn of the references added, also when a
    // failure stops the copy.
    struct LinkedMark {
      CKSVariable* link;
      bool& linked;
      ~LinkedMark() {
        if (linked) link->LinkRefsAdded();
      }
    } mark{link, linked};
    for (LONG i = 0; i < c.count; ++i) {
      c.placed[i] = 0;
      LONG* known = knownOf(i);
      if (known && *known != 0) {
        if (*known > 0) {
          LONG used = *known;
          refer(i, used);
          c.placed[i] = used;
        }
        continue;
      }
      CopyStage& stage = stageFor(i, false);
      note(stage.refused);
      // The next record's place in the index is fetched while this one is
      // stored.
      if (unique && i + 1 < c.count) {
        LONG* next = knownOf(i + 1);
        if (!next || *next == 0) {
          CopyStage& ahead = stageFor(i + 1, true);
          if (ahead.index == i + 1 && !ahead.empty && OwnRecordHash(ahead.record.Get(), &ahead.hash)) {
            ahead.hashed = true;
            equalIndex_.Prefetch(ahead.hash);
          }
        }
      }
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
        if (!stage.hashed && !OwnRecordHash(stage.record.Get(), &hash)) return KS_S_RECORD_MISMATCH;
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
    return result;
  });
}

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
    CCellValue cell;
    LONG all = 0;
    for (LONG i = 0; i < count; ++i) {
      v->GetCell(records[i], &cell);
      LONG n = 0, one = 0;
      const LONG* held = nullptr;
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
      counts[i] = n;
      if (all + n <= capacity) std::copy(held, held + n, refs + all);
      all += n;
    }
    *total = all;
    return all <= capacity ? S_OK : S_FALSE;
  });
}

}  // namespace tessel
