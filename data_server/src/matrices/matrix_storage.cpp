// The matrix's part of the register file: the stream "m<code>" (layout in
// ks_format.h), its variables' storages and its context stream.
#include <algorithm>
#include <cstring>

#include "contexts/partition.h"
#include "ks_interfaces/ks_results.h"
#include "matrices/matrix.h"
#include "streams/storage_elements.h"
#include "streams/stream_io.h"

namespace tessel {
namespace {

// The smallest partition entry in "m<code>": its code and a record in the
// older layout with a null name and no entries.
constexpr std::size_t kMinPartitionBytes = 20;

ComPtr<IStream> OpenOrCreate(IStorage* stg, const std::u16string& name) {
  ComPtr<IStream> s;
  HRESULT hr = stg->OpenStream(name.c_str(), nullptr, ks_format::kElementMode, 0, s.Put());
  if (hr == STG_E_FILENOTFOUND) hr = stg->CreateStream(name.c_str(), ks_format::kElementMode, 0, 0, s.Put());
  COM_CHECK(hr);
  return s;
}

// Every variable that is not computed holds one cell per record; a computed
// one holds none (its cells are dropped when it is saved) or all.
void CheckRecordCounts(CStreamIO& in, const std::map<LONG, ComPtr<CKSVariable>>& variables, LONG records) {
  for (auto& [code, v] : variables) {
    const LONG n = v->RecordCount();
    if (n == records || (v->IsComputed() && n == 0)) continue;
    in.Fail("variable " + std::to_string(code) + " holds " + std::to_string(n) + " records, its matrix " +
            std::to_string(records));
  }
}

// Skips the partition records of "m<code>" (ReloadData keeps the
// matrix's own).
void SkipPartitions(CStreamIO& in) {
  const LONG partitions = in.ReadCount(kMinPartitionBytes, "partition count");
  for (LONG i = 0; i < partitions; ++i) {
    in.ReadI4();
    ComPtr<CKSPartition> p = MakeObject<CKSPartition>();
    p->Load(in);
  }
}

// The record indices of the fixed-record block that may follow the content
// of "m<code>"; false when there is no block (or none that holds).
bool ReadFixedBlock(CStreamIO& in, LONG records, std::vector<LONG>* indices) {
  indices->clear();
  if (in.Remaining() < sizeof ks_format::kFixedBlockTag + 4) return false;
  char tag[sizeof ks_format::kFixedBlockTag];
  in.ReadBytes(tag, sizeof tag);
  if (std::memcmp(tag, ks_format::kFixedBlockTag, sizeof tag) != 0) return false;
  const LONG count = in.ReadI4();
  if (count < 0 || static_cast<ULONGLONG>(count) > in.Remaining() / 4) return false;
  LONG previous = 0;
  for (LONG i = 0; i < count; ++i) {
    const LONG index = in.ReadI4();
    if (index <= previous || index > records) return false;
    indices->push_back(index);
    previous = index;
  }
  return true;
}

// The counters in memory from the stored ones (read up to the end of the
// content of "m<code>", so that the fixed-record block comes next), in
// place: each stored counter is the number of references; the fixed records
// carry CKSMatrix::kFixedRecord beside it.
// *outdated tells a stored form that the next save must write anew (the
// old mark in counters, or no block).
std::vector<LONG> DecodeCounters(CStreamIO& in, LONG flags, std::vector<LONG> counters, bool* outdated) {
  // Only a matrix of shared records has fixed records; elsewhere a counter
  // is taken as stored (the load checks it against the references).
  *outdated = false;
  if (!(flags & MF_UNIQUE_RECORD)) return counters;
  bool oldMarks = false;
  for (LONG& c : counters) {
    if (c > 0 && (c & ks_format::kOldFixedMark)) {
      c = (c & ~ks_format::kOldFixedMark) | CKSMatrix::kFixedRecord;
      oldMarks = true;
    }
  }
  *outdated = oldMarks;
  std::vector<LONG> fixed;
  if (ReadFixedBlock(in, static_cast<LONG>(counters.size()), &fixed)) {
    for (LONG index : fixed) counters[static_cast<std::size_t>(index - 1)] |= CKSMatrix::kFixedRecord;
  } else {
    *outdated = true;
    if (!oldMarks)
      for (LONG& c : counters)
        if (c == 0) c = CKSMatrix::kFixedRecord;
  }
  return counters;
}

// A record count is backed by stored data: the cells of a variable that is
// not computed, or the reference counters of a vector matrix. A matrix
// without such variables (none, or computed ones only) stores its count
// alone; such a count is taken up to ks_format::kMaxUnbackedRecords, since
// every later use of the records is sized by it and nothing in the file
// vouches for it.
bool RecordsBacked(const std::map<LONG, ComPtr<CKSVariable>>& variables, LONG flags) {
  if (flags & MF_VECTOR) return true;
  for (auto& [code, v] : variables)
    if (v && !v->IsComputed()) return true;
  return false;
}

bool RecordCountAccepted(const std::map<LONG, ComPtr<CKSVariable>>& variables, LONG flags, LONG records) {
  return records <= ks_format::kMaxUnbackedRecords || RecordsBacked(variables, flags);
}

std::string UnbackedText(LONG records) {
  return std::to_string(records) + " records that no stored variable holds (at most " +
         std::to_string(ks_format::kMaxUnbackedRecords) + " are kept without one)";
}

void CheckRecordsBacked(CStreamIO& in, const std::map<LONG, ComPtr<CKSVariable>>& variables, LONG flags,
                        LONG records) {
  if (!RecordCountAccepted(variables, flags, records)) in.Fail(UnbackedText(records));
}

}  // namespace

namespace {

// Whether `name` is that of a variable's storage, "m<code>v<code>".
bool IsVariableStorageName(std::u16string_view name) {
  const auto digits = [&](std::size_t from, std::size_t to) {
    return to > from &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(from), name.begin() + static_cast<std::ptrdiff_t>(to),
                       [](char16_t c) { return c >= u'0' && c <= u'9'; });
  };
  const std::size_t v = name.find(u'v');
  return name.size() > 1 && name[0] == u'm' && v != std::u16string_view::npos && digits(1, v) &&
         digits(v + 1, name.size());
}

}  // namespace

CKSMatrix::ElementCosts CKSMatrix::LoadCosts(IStorage* work) {
  ElementCosts costs = ElementBytesByName(work);
  for (auto& [name, cost] : costs)
    if (IsVariableStorageName(name)) cost = CKSVariable::LoadCost(work, name.c_str());
  return costs;
}

ULONGLONG CKSMatrix::LoadCost(const ElementCosts& costs, LONG code) {
  const std::u16string stem = ks_format::MatrixStreamName(code);
  ULONGLONG sum = 0;
  for (auto it = costs.lower_bound(stem); it != costs.end() && it->first.starts_with(stem); ++it) {
    const std::u16string_view rest = std::u16string_view(it->first).substr(stem.size());
    if (rest.empty() || rest == u"context" || (rest[0] == u'v' && IsVariableStorageName(it->first))) sum += it->second;
  }
  return sum;
}

void CKSMatrix::Load(IStorage* work) { Load(work, {}, {}); }

void CKSMatrix::Load(IStorage* work, const ElementCosts& elementCosts, const std::function<void(double share)>& read) {
  const std::u16string streamName = ks_format::MatrixStreamName(code_);
  ComPtr<IStream> s;
  COM_CHECK(work->OpenStream(streamName.c_str(), nullptr, ks_format::kElementMode, 0, s.Put()));
  CStreamIO in(s, streamName);
  name_ = in.ReadBstr();
  const LONG flags = in.ReadI4();
  const LONG records = in.ReadI4();
  if (records < 0) in.Fail("negative record count");
  const LONG count = in.ReadCount(4, "variable count");
  in.ReadI4();  // reserved
  std::vector<LONG> codes(static_cast<std::size_t>(count));
  for (LONG& code : codes) code = in.ReadI4();
  // The share read goes by the cost of what is read (LoadCosts): each
  // variable, then this stream and the contexts (the counters, partitions
  // and contexts after the variables).
  const auto costOf = [&](const std::u16string& name) -> ULONGLONG {
    const auto it = elementCosts.find(name);
    return it == elementCosts.end() ? 0 : it->second;
  };
  std::vector<ULONGLONG> costs(codes.size(), 0);
  ULONGLONG all = 0;
  ULONGLONG streamCost = 0;
  if (read) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
      costs[i] = costOf(ks_format::VariableStorageName(code_, codes[i]));
      all += costs[i];
    }
    streamCost = costOf(streamName);
    all += streamCost + costOf(ks_format::ContextStreamName(code_));
  }
  ULONGLONG done = 0;
  const auto tell = [&](ULONGLONG more) {
    if (all > 0) read((static_cast<double>(done) + static_cast<double>(more)) / static_cast<double>(all));
  };
  for (std::size_t i = 0; i < codes.size(); ++i) {
    LONG code = codes[i];
    if (code <= 0 || variables_.contains(code)) in.Fail("bad or repeated variable code " + std::to_string(code));
    ComPtr<CKSVariable> v;
    COM_CHECK(AddVariableImpl(&code, 0, nullptr, &v));
    if (read) {
      v->Load(work, [&](double share) { tell(static_cast<ULONGLONG>(share * static_cast<double>(costs[i]))); });
      done += costs[i];
      tell(0);
    } else {
      v->Load(work);
    }
  }
  CheckRecordCounts(in, variables_, records);
  CheckRecordsBacked(in, variables_, flags, records);
  recordCount_ = records;
  // The flags are taken as stored: the link variable of a vector matrix is
  // restored only after all matrices are read.
  flags_ = flags;
  counters_.clear();
  std::vector<LONG> stored;
  if (flags_ & MF_VECTOR) {
    if (static_cast<ULONGLONG>(records) > in.Remaining() / 4) in.Fail("reference counters beyond the stream");
    // Millions of them in a large register: read in parts, with the share
    // of the stream read told after each, their room taken once and filled
    // part by part.
    const auto n = static_cast<std::size_t>(records);
    stored.reserve(n);
    for (std::size_t at = 0; at < n;) {
      const std::size_t k = std::min(n - at, CBlockWindow::kPartRecords);
      stored.resize(at + k);
      in.ReadBytes(stored.data() + at, k * sizeof(LONG));
      at += k;
      if (read && at < n) tell(std::min(in.Position(), streamCost));
    }
  }
  const LONG partitions = in.ReadCount(kMinPartitionBytes, "partition count");
  for (LONG i = 0; i < partitions; ++i) {
    LONG code = in.ReadI4();
    if (code <= 0 || partitions_.contains(code)) in.Fail("bad or repeated partition code " + std::to_string(code));
    ComPtr<CKSPartition> p = MakeObject<CKSPartition>();
    partitions_[code] = p;
    p->SetParent(this);
    p->SetCode(code);
    p->Load(in);
  }
  bool outdated = false;
  if (flags_ & MF_VECTOR) counters_ = DecodeCounters(in, flags_, std::move(stored), &outdated);
  if (read) {
    done += streamCost;
    tell(0);
  }
  s = nullptr;
  modified_ = false;
  // Not a change of the data: only the stream is written anew at the next
  // save, in the form with true counters and the fixed-record block.
  rewriteStream_ = outdated;

  const std::u16string contextName = ks_format::ContextStreamName(code_);
  ComPtr<IStream> cs;
  HRESULT hr = work->OpenStream(contextName.c_str(), nullptr, ks_format::kElementMode, 0, cs.Put());
  if (hr == STG_E_FILENOTFOUND) return;
  COM_CHECK(hr);
  CStreamIO cin(cs, contextName);
  contextManager_->LoadContexts(cin);
}

void CKSMatrix::CheckSavable() const {
  const std::string matrix = "matrix " + std::to_string(code_) + ": ";
  if (!RecordCountAccepted(variables_, flags_, recordCount_))
    throw CFormatError(matrix + UnbackedText(recordCount_) + " cannot be saved", __FILE__, __LINE__);
  // Cells and record count apart (a removal stopped halfway): the load
  // would refuse the file.
  for (auto& [code, v] : variables_) {
    if (!v || v->IsComputed() || v->RecordCount() == recordCount_) continue;
    throw CFormatError(matrix + "variable " + std::to_string(code) + " holds " + std::to_string(v->RecordCount()) +
                           " records, its matrix " + std::to_string(recordCount_) + "; it cannot be saved",
                       __FILE__, __LINE__);
  }
}

void CKSMatrix::Save(IStorage* work) {
  const std::u16string streamName = ks_format::MatrixStreamName(code_);
  ComPtr<IStream> s;
  std::unique_ptr<CStreamIO> out;
  if (modified_ || rewriteStream_) {
    s = OpenOrCreate(work, streamName);
    out = std::make_unique<CStreamIO>(s, streamName);
    out->WriteBstr(name_.GetBSTR());
    out->WriteI4(flags_);
    out->WriteI4(recordCount_);
    out->WriteI4(static_cast<LONG>(variables_.size()));
    out->WriteI4(0);
  }
  for (auto& [code, v] : variables_) {
    if (!v) COM_THROW(KS_E_NULL_OBJECT);
    if (v->IsComputed()) v->RemoveAllRecords();
    v->Save(work);
    if (out) out->WriteI4(code);
  }
  if (out) {
    // The counters hold the references alone; the fixed marks follow the
    // content in their own block.
    if (flags_ & MF_VECTOR)
      for (LONG c : counters_) out->WriteI4(c == kReleasedRecord ? 0 : RefCount(c));
    out->WriteI4(static_cast<LONG>(partitions_.size()));
    for (auto& [code, p] : partitions_) {
      if (!p) COM_THROW(KS_E_NULL_OBJECT);
      out->WriteI4(code);
      p->Save(*out);
    }
    if ((flags_ & MF_VECTOR) && (flags_ & MF_UNIQUE_RECORD)) {
      std::vector<LONG> fixed;
      for (std::size_t i = 0; i < counters_.size(); ++i)
        if (IsFixed(counters_[i])) fixed.push_back(static_cast<LONG>(i + 1));
      out->WriteBytes(ks_format::kFixedBlockTag, sizeof ks_format::kFixedBlockTag);
      out->WriteI4(static_cast<LONG>(fixed.size()));
      for (LONG index : fixed) out->WriteI4(index);
    }
    out->Finish();
    out.reset();
    s = nullptr;
    rewriteStream_ = false;
  }
  if (contextManager_ && contextManager_->IsModified()) {
    const std::u16string contextName = ks_format::ContextStreamName(code_);
    ComPtr<IStream> cs = OpenOrCreate(work, contextName);
    CStreamIO cout(cs, contextName);
    contextManager_->SaveContexts(cout);
    cout.Finish();
  }
  modified_ = false;
}

void CKSMatrix::DestroyStorage(IStorage* work) {
  if (!work) return;
  for (auto& [code, v] : variables_) {
    if (!v) continue;
    try {
      v->DestroyStorage(work);
    } catch (const _com_error&) {
      // Failures to destroy an element are ignored.
    }
  }
  work->DestroyElement(ks_format::MatrixStreamName(code_).c_str());
  work->DestroyElement(ks_format::ContextStreamName(code_).c_str());
}

bool CKSMatrix::CanReload() const {
  for (auto& [code, v] : variables_)
    if (!v || !v->CanReload()) return false;
  return true;
}

void CKSMatrix::ReadForReload(IStorage* work, Reloaded* staged) const {
  const std::u16string streamName = ks_format::MatrixStreamName(code_);
  ComPtr<IStream> s;
  COM_CHECK(work->OpenStream(streamName.c_str(), nullptr, ks_format::kElementMode, 0, s.Put()));
  CStreamIO in(s, streamName);
  staged->name = in.ReadBstr();
  in.ReadI4();  // flags: the matrix keeps its own
  staged->recordCount = in.ReadI4();
  if (staged->recordCount < 0) in.Fail("negative record count");
  const LONG count = in.ReadCount(4, "variable count");
  in.ReadI4();
  in.Skip(static_cast<ULONGLONG>(count) * 4);
  if (flags_ & MF_VECTOR) {
    if (static_cast<ULONGLONG>(staged->recordCount) > in.Remaining() / 4) in.Fail("reference counters beyond the stream");
    std::vector<LONG> stored(static_cast<std::size_t>(staged->recordCount));
    for (LONG& c : stored) c = in.ReadI4();
    SkipPartitions(in);
    bool outdated = false;
    staged->counters = DecodeCounters(in, flags_, std::move(stored), &outdated);
  }
  CheckRecordsBacked(in, variables_, flags_, staged->recordCount);
  for (auto& [code, v] : variables_) {
    CKSVariable::Reloaded& r = staged->variables[code];
    v->ReadForReload(work, &r);
    if (!v->IsComputed() && r.recordCount != staged->recordCount)
      in.Fail("variable " + std::to_string(code) + " holds " + std::to_string(r.recordCount) + " records");
  }
}

void CKSMatrix::CommitReload(Reloaded& staged) {
  std::swap(name_, staged.name);
  std::swap(recordCount_, staged.recordCount);
  if (flags_ & MF_VECTOR) {
    counters_.swap(staged.counters);
    rewriteStream_ = true;
  }
  for (auto& [code, v] : variables_) v->CommitReload(staged.variables[code]);
  if (contextManager_) contextManager_->MarkAllStale();
}

void CKSMatrix::MarkStructureChanged() {
  modified_ = true;
  for (auto& [code, v] : variables_)
    if (v) v->MarkDescChanged();
  if (contextManager_) contextManager_->MarkModified();
}

}  // namespace tessel
