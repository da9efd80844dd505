// CKSMatrix: detached records (IKSRecord) in and out of the matrix, equal
// records (their search, comparison, index and merge), copying a record
// from another matrix with its vector records, and the walk over the current
// combination of contexts.
#include <algorithm>

#include "com/safearray.h"
#include "ks_interfaces/ks_results.h"
#include "matrices/matrix.h"
#include "variables/record.h"

namespace tessel {
namespace {

// The variables whose cells decide equality.
bool Compared(const CKSVariable* v) { return !(v->Type() & (VT_BACKLINK | VT_FUNCTION)); }

std::size_t Combine(std::size_t h, std::size_t cell) { return (h * 1000003u) ^ cell; }

constexpr std::size_t kRecordHashSeed = 0x9e3779b9u;

}  // namespace

// --- Equal records -------------------------------------------------------------------

std::size_t CKSMatrix::RecordHash(LONG record) {
  std::size_t h = kRecordHashSeed;
  CCellValue cell;
  for (auto& [code, v] : variables_) {
    if (!v || !Compared(v.Get())) continue;
    v->GetCell(record, &cell);
    h = Combine(h, cell.Hash());
  }
  return h;
}

void CKSMatrix::EnsureRecordIndex(const std::function<void()>& step) {
  if (equalIndex_.Built()) return;
  constexpr LONG kPart = static_cast<LONG>(CRecordIndex::kBuildPart);
  // The hashes start in parts, with a step between: the array of a large
  // matrix is fresh memory, a fault at each first touch of a page.
  CellArray<std::size_t> hashes;
  hashes.resize(static_cast<std::size_t>(recordCount_));
  for (std::size_t at = 0; at < hashes.size(); at += kPart) {
    const std::size_t end = std::min(hashes.size(), at + static_cast<std::size_t>(kPart));
    std::fill(hashes.begin() + static_cast<std::ptrdiff_t>(at), hashes.begin() + static_cast<std::ptrdiff_t>(end),
              kRecordHashSeed);
    if (step) step();
  }
  // Column by column: RecordHash of every record, without reaching each
  // variable's cells once per record.
  for (auto& [code, v] : variables_) {
    if (!v || !Compared(v.Get())) continue;
    if (v->RecordCount() < recordCount_) COM_THROW(KS_E_BAD_INDEX);
    // Cells of numbers and dates are hashed where they lie, run by run.
    LONG r = 1;
    const LONG type = v->CellType();
    while (r <= recordCount_) {
      const BYTE* flags = nullptr;
      const void* values = nullptr;
      const LONG n = v->CellRun(r, recordCount_ - r + 1, &flags, &values);
      if (n <= 0) break;
      for (LONG i = 0; i < n; ++i) {
        // A step at each part of the column (a run may hold all of it).
        if (step && r + i > 1 && (r - 1 + i) % kPart == 0) step();
        const LONG l = type == CT_LONG ? static_cast<const LONG*>(values)[i] : 0;
        const double d = type == CT_LONG ? 0 : static_cast<const double*>(values)[i];
        std::size_t& h = hashes[static_cast<std::size_t>(r - 1 + i)];
        h = Combine(h, CCellValue::ScalarHash(type, flags[i], l, d));
      }
      r += n;
    }
    if (r <= recordCount_) {
      v->ForEachCell([&](LONG record, const CCellValue& cell) {
        if (record < r || record > recordCount_) return;
        if (step && record > 1 && (record - 1) % kPart == 0) step();
        std::size_t& h = hashes[static_cast<std::size_t>(record - 1)];
        h = Combine(h, cell.Hash());
      });
    }
    if (step) step();
  }
  equalIndex_.Build(std::move(hashes), step);
}

LONG CKSMatrix::RecordIndexSteps() {
  // The passes of EnsureRecordIndex, each a step per part of the records,
  // and the steps of the index's build.
  constexpr std::size_t kPart = CRecordIndex::kBuildPart;
  const auto records = static_cast<std::size_t>(recordCount_);
  const std::size_t parts = (records + kPart - 1) / kPart;
  std::size_t compared = 0;
  for (auto& [code, v] : variables_)
    if (v && Compared(v.Get())) ++compared;
  const std::size_t within = records > 0 ? (records - 1) / kPart : 0;  // steps within a pass
  return static_cast<LONG>(parts + compared * (1 + within) + CRecordIndex::BuildStepCount(records));
}

void CKSMatrix::OnCellChanged(LONG record) {
  if (!equalIndex_.Built() || record > equalIndex_.Size()) return;
  for (auto& [code, v] : variables_) {
    // Hashing a record of a variable that holds one block at a time would
    // move its window: such a matrix rebuilds the index when it needs it.
    if (!v || !v->HoldsAllRecords()) {
      equalIndex_.Clear();
      return;
    }
  }
  equalIndex_.Update(record, RecordHash(record));
}

bool CKSMatrix::CompareRecords(LONG a, LONG b) {
  CCellValue x, y;
  for (auto& [code, v] : variables_) {
    if (!v) COM_THROW(KS_E_NULL_OBJECT);
    if (!Compared(v.Get())) continue;
    v->GetCell(a, &x);
    v->GetCell(b, &y);
    if (!x.IsEqual(y)) return false;
  }
  return true;
}

bool CKSMatrix::OwnRecordHash(CKSRecord* r, std::size_t* hash) {
  std::size_t h = kRecordHashSeed;
  // The record's cells are kept by code, as the variables: walked along.
  auto next = r->Cells().begin();
  for (auto& [code, v] : VariableList()) {
    if (!v) COM_THROW(KS_E_NULL_OBJECT);
    if (!Compared(v)) continue;
    while (next != r->Cells().end() && next->first < code) ++next;
    if (next == r->Cells().end() || next->first != code) return false;
    h = Combine(h, next->second.Hash());
  }
  *hash = h;
  return true;
}

LONG CKSMatrix::FindEqualOwn(CKSRecord* r, std::size_t hash) {
  if (recordCount_ == 0 || variables_.empty()) return 0;
  auto first = variables_.begin();
  if (!first->second) COM_THROW(KS_E_NULL_OBJECT);
  CCellValue* firstCell = r->FindCell(first->first);
  if (!firstCell) return 0;
  EnsureRecordIndex();
  const std::vector<LONG>* candidates = equalIndex_.Candidates(hash);
  if (!candidates) return 0;
  CCellValue cell;
  for (LONG i : *candidates) {
    if (IsReleased(i)) continue;
    // The rule of the search: the first variable, then every compared one.
    first->second->GetCell(i, &cell);
    if (!cell.IsEqual(*firstCell)) continue;
    bool equal = true;
    for (auto it = std::next(first); it != variables_.end() && equal; ++it) {
      CKSVariable* v = it->second.Get();
      if (!Compared(v)) continue;
      v->GetCell(i, &cell);
      equal = cell.IsEqual(*r->FindCell(it->first));
    }
    if (equal) return i;
  }
  return 0;
}

HRESULT CKSMatrix::FindEqualRecord(IKSRecord* piKSRecord, LONG* pnFoundIndex) {
  if (!pnFoundIndex) return KS_E_NULL_POINTER;
  *pnFoundIndex = 0;
  return ComMethodEdge([&]() -> HRESULT {
    if (variables_.empty()) return S_OK;
    auto* r = dynamic_cast<CKSRecord*>(piKSRecord);
    if (!r) return KS_S_RECORD_MISMATCH;
    auto first = variables_.begin();
    if (!first->second) return KS_E_NULL_OBJECT;
    if (!r->FindCell(first->first)) return KS_S_RECORD_MISMATCH;
    std::size_t hash = 0;
    if (!OwnRecordHash(r, &hash)) return KS_S_RECORD_MISMATCH;
    *pnFoundIndex = FindEqualOwn(r, hash);
    return S_OK;
  });
}

HRESULT CKSMatrix::MergeEqualRecords() {
  return ComMethodEdge([&]() -> HRESULT {
    if (!(flags_ & MF_VECTOR)) return S_OK;
    if (!linkVariable_ || counters_.size() != static_cast<std::size_t>(recordCount_)) return KS_E_BROKEN_LINK;
    if (!linkVariable_->Parent()) return KS_E_NO_PARENT;
    if (!(flags_ & MF_FULL_LOADING)) {
      HRESULT hr = SetFlags(MF_FULL_LOADING);
      if (FAILED(hr)) return hr;
    }
    const std::size_t n = static_cast<std::size_t>(recordCount_);
    if (n == 0) return S_OK;
    // Representatives: each record not yet assigned represents the later
    // records equal to it, whose counters it takes over.
    EnsureRecordIndex();
    std::vector<LONG> representative(n, 0);
    for (LONG i = 1; i <= recordCount_; ++i) {
      if (representative[static_cast<std::size_t>(i - 1)]) continue;
      representative[static_cast<std::size_t>(i - 1)] = i;
      const std::vector<LONG>* candidates = equalIndex_.Candidates(RecordHash(i));
      if (!candidates) continue;
      for (LONG j : *candidates) {
        if (j <= i || representative[static_cast<std::size_t>(j - 1)] || !CompareRecords(i, j)) continue;
        representative[static_cast<std::size_t>(j - 1)] = i;
        // The references add up; a fixed record makes its representative
        // fixed.
        LONG& kept = counters_[static_cast<std::size_t>(i - 1)];
        const LONG merged = counters_[static_cast<std::size_t>(j - 1)];
        kept = (RefCount(kept) + RefCount(merged)) | ((kept | merged) & kFixedRecord);
        counters_[static_cast<std::size_t>(j - 1)] = 0;
      }
    }
    std::vector<LONG> newIndex(n, 0);
    std::vector<char> remove(n, 0);
    LONG next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (counters_[i] > 0)
        newIndex[i] = ++next;
      else
        remove[i] = 1;
    }
    std::vector<LONG> map(n, 0);
    for (std::size_t j = 0; j < n; ++j) map[j] = newIndex[static_cast<std::size_t>(representative[j] - 1)];
    RemoveSelected(remove, true, RemovalSteps::kNone);
    linkVariable_->MergeVectorRefs(map, counters_);
    modified_ = true;
    return S_OK;
  });
}

// --- Detached records ----------------------------------------------------------------

HRESULT CKSMatrix::CreateRecord(IKSRecord** ppiKSRecord) {
  if (!ppiKSRecord) return KS_E_NULL_POINTER;
  *ppiKSRecord = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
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

HRESULT CKSMatrix::AddRecord(IKSRecord* piKSRecord) {
  // A record a client appends to a matrix of shared records is a fixed
  // record (a valid combination that pickers offer): it outlives the
  // references to it.
  return AppendRecordImpl(piKSRecord, (flags_ & MF_VECTOR) && (flags_ & MF_UNIQUE_RECORD));
}

HRESULT CKSMatrix::AppendRecord(IKSRecord* piKSRecord) { return AppendRecordImpl(piKSRecord, false); }

HRESULT CKSMatrix::AppendRecordImpl(IKSRecord* piKSRecord, bool fixed) {
  if (!piKSRecord) return KS_S_EMPTY_ARGUMENT;
  return ComMethodEdge([&]() -> HRESULT {
    const std::vector<std::pair<LONG, CKSVariable*>>& variables = VariableList();
    for (auto& [code, v] : variables)
      if (!v) return KS_E_NULL_OBJECT;
    HRESULT result = S_OK;
    const LONG index = recordCount_ + 1;
    // One of ours: its cells are read directly, and an empty one is not
    // stored again (the appended cell is empty already). A matrix of many
    // variables receives records whose cells are mostly empty.
    auto* own = dynamic_cast<CKSRecord*>(piKSRecord);
    // The record's hash for the equal-record index, taken from the cells as
    // they are stored when each is either the detached cell itself or the
    // new empty cell; otherwise RecordHash reads the stored cells back.
    std::size_t hash = kRecordHashSeed;
    bool hashed = own != nullptr && equalIndex_.Built();
    // The record's cells are kept by code, as the variables: walked along.
    auto next = own ? own->Cells().begin() : std::map<LONG, CCellValue>::const_iterator();
    _variant_t data;  // the readers below empty it first
    try {
      for (auto& [code, v] : variables) {
        if (v->IsComputed()) {
          v->MarkRecalculate();
          continue;
        }
        v->AppendRecords(1);
        if (v->IsBackLink()) continue;
        if (own) {
          while (next != own->Cells().end() && next->first < code) ++next;
          const CCellValue* cell = next != own->Cells().end() && next->first == code ? &next->second : nullptr;
          if (!cell) {
            hashed = false;
            continue;
          }
          if (cell->State() & CF_EMPTY) {
            HRESULT hr = v->KeepAppendedCellEmpty();
            if (hr != S_OK && result == S_OK) result = hr;
            if (hashed) hash = Combine(hash, CCellValue(v->CellType()).Hash());
            continue;
          }
          HRESULT direct = S_OK;
          if (v->SetDataFromCell(index, *cell, &direct)) {
            if (direct != S_OK && result == S_OK) result = direct;
            if (direct == S_OK && hashed) {
              hash = Combine(hash, cell->Hash());
            } else {
              hashed = false;
            }
            continue;
          }
          hashed = false;
          if (cell->GetAll(&data) != S_OK) continue;
        } else if (piKSRecord->GetData(code, &data) != S_OK) {
          continue;
        }
        // The first failure is the result; the addition goes on.
        HRESULT hr = v->SetData(index, data);
        if (hr != S_OK && result == S_OK) result = hr;
      }
    } catch (...) {
      for (auto& [code, v] : variables_) {
        if (v->IsComputed() || v->RecordCount() < index) continue;
        v->DataClear(index);
      }
      TrimRecordCells(index);
      throw;
    }
    ++recordCount_;
    if (own) own->SetModified(false);
    if (flags_ & MF_VECTOR) counters_.push_back(fixed ? kFixedRecord : 0);
    if (equalIndex_.Built()) equalIndex_.Append(hashed ? hash : RecordHash(recordCount_));
    modified_ = true;
    RecordsChanged(false);
    return result;
  });
}

HRESULT CKSMatrix::InitRecord(LONG nIndex, IKSRecord** ppiKSRecord) {
  return ComMethodEdge([&]() -> HRESULT {
    if (nIndex < 1 || nIndex > recordCount_) return KS_E_BAD_INDEX;
    if (!ppiKSRecord || !*ppiKSRecord) return KS_E_NULL_POINTER;
    auto* r = dynamic_cast<CKSRecord*>(*ppiKSRecord);
    if (!r) return KS_S_RECORD_MISMATCH;
    CCellValue cell;
    for (auto& [code, v] : variables_) {
      if (!v) return KS_E_NULL_OBJECT;
      CCellValue* detached = r->FindCell(code);
      if (!detached || (v->FlagWord() & VF_RECALCULATE)) continue;
      v->GetCell(nIndex, &cell);
      if (cell.Type() != detached->Type()) return KS_S_RECORD_MISMATCH;
      detached->CopyFrom(cell);
    }
    r->SetInitRecord(nIndex);
    r->SetModified(false);
    return S_OK;
  });
}

HRESULT CKSMatrix::SetRecord(LONG nIndex, IKSRecord* piKSRecord) {
  return ComMethodEdge([&]() -> HRESULT {
    if (nIndex < 1 || nIndex > recordCount_) return KS_E_BAD_INDEX;
    if (!piKSRecord) return KS_E_NULL_POINTER;
    auto store = [&](LONG code, const VARIANT& data) -> HRESULT {
      auto it = variables_.find(code);
      if (it == variables_.end()) return KS_S_RECORD_MISMATCH;
      if (!it->second) return KS_E_NULL_OBJECT;
      CKSVariable* v = it->second.Get();
      if (!(v->Type() & (VT_BACKLINK | VT_FUNCTION))) return v->SetData(nIndex, data);
      return S_OK;
    };
    _variant_t data;
    if (auto* r = dynamic_cast<CKSRecord*>(piKSRecord)) {
      // One of ours: read its cells directly, so that a client walking the
      // record's own enumeration keeps its place.
      for (const auto& [code, cell] : r->Cells()) {
        COM_CHECK(cell.GetAll(&data));
        HRESULT hr = store(code, data);
        if (hr != S_OK) return hr;
      }
      r->SetModified(false);
      r->SetInitRecord(nIndex);
      return S_OK;
    }
    LONG code = 0;
    HRESULT walk = piKSRecord->GetFirstData(&code, &data);
    while (walk == S_OK) {
      HRESULT hr = store(code, data);
      if (hr != S_OK) return hr;
      walk = piKSRecord->GetNextData(&code, &data);
    }
    if (walk != KS_S_NO_MORE_ITEMS) return walk;
    return S_OK;
  });
}

// --- Copying a record from another matrix ------------------------------------------------

HRESULT CKSMatrix::CopyRecord(IKSMatrix* piOutMatrix, LONG nOutIndex, LONG* pnInIndex) {
  if (!pnInIndex) return KS_E_NULL_POINTER;
  LONG target = *pnInIndex;
  *pnInIndex = 0;
  if (!piOutMatrix) return KS_E_NULL_POINTER;
  return ComMethodEdge([&]() -> HRESULT {
    if (target > 0 && target > recordCount_) return KS_E_BAD_INDEX;
    LONG sourceCount = 0;
    COM_CHECK(piOutMatrix->GetRecordsCount(&sourceCount));
    if (nOutIndex < 1 || nOutIndex > sourceCount) return KS_E_BAD_INDEX;
    if (piOutMatrix == static_cast<IKSMatrix*>(this) && target == nOutIndex) {
      *pnInIndex = target;
      return S_OK;
    }
    bool appended = false;
    if (target <= 0) {
      HRESULT hr = AddNewRecord();
      if (FAILED(hr)) return hr;
      target = recordCount_;
      appended = true;
    }
    // A snapshot of the variables: the recursion below adds records to other
    // matrices only.
    std::vector<ComPtr<CKSVariable>> variables;
    for (auto& [code, v] : variables_) variables.push_back(v);
    for (const ComPtr<CKSVariable>& v : variables) {
      if (!v) return KS_E_NULL_OBJECT;
      if (v->Type() & (VT_BACKLINK | VT_FUNCTION)) continue;
      ComPtr<IKSVariable> source;
      if (piOutMatrix->GetVariable(v->Code(), source.Put()) != S_OK || !source) {
        v->DataClear(target);
        continue;
      }
      LONG sourceType = 0;
      source->GetType(&sourceType);
      if (sourceType != v->Type()) continue;
      _variant_t value;
      HRESULT hr = source->GetDataByValue(nOutIndex, &value);
      if (hr != S_OK) return hr;
      if (value.vt == VT_EMPTY) {
        hr = v->DataClear(target);
        if (FAILED(hr)) return hr;
        continue;
      }
      if (v->IsVector()) {
        CKSMatrix* vm = MatrixOf(v->VectorMatrix());
        ComPtr<IKSMatrix> sourceVm;
        source->GetVectorMatrix(sourceVm.Put());
        if (!vm || !sourceVm) return KS_E_BROKEN_LINK;
        std::vector<_variant_t> refs;
        if (value.vt == VT_ARRAY) {
          const LONG n = static_cast<LONG>(SafeArrayCount(value.parray));
          for (LONG i = 0; i < n; ++i) {
            _variant_t e;
            COM_CHECK(SafeArrayGetElement(value.parray, &i, &e));
            refs.push_back(std::move(e));
          }
        } else {
          refs.push_back(value);
        }
        for (const _variant_t& ref : refs) {
          _variant_t index;
          COM_CHECK(VariantChangeType(&index, &ref, 0, VT_I4));
          LONG copied = 0;
          hr = vm->CopyRecord(sourceVm, index.lVal, &copied);
          if (hr != S_OK) return hr;
          hr = v->AddData(target, _variant_t(copied));
          if (hr != S_OK) return hr;
        }
        continue;
      }
      hr = v->SetDataByValue(target, value);
      if (hr != S_OK) return hr;
    }
    if ((flags_ & MF_UNIQUE_RECORD) && appended) {
      // An equal record already there is used instead of the new one.
      EnsureRecordIndex();
      if (const std::vector<LONG>* candidates = equalIndex_.Candidates(RecordHash(target))) {
        for (LONG i : *candidates) {
          if (i == target || IsReleased(i) || !CompareRecords(i, target)) continue;
          HRESULT hr = RemoveRecord(target);
          if (FAILED(hr)) return hr;
          target = i;
          break;
        }
      }
    }
    *pnInIndex = target;
    return S_OK;
  });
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
