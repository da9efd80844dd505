// CBlockWindow (block_window.h): its rules W1 .. W7 are stated there.
#include "variables/block_window.h"

#include <algorithm>
#include <cstring>

#include "files/failure_points.h"
#include "ks_interfaces/ks_results.h"
#include "streams/storage_elements.h"
#include "variables/variable_storage.h"

namespace tessel {
namespace {

// Copies `count` bytes of `from` starting at `at` to the current position
// of `to`.
void CopyRange(IStream* from, ULONGLONG at, ULONGLONG count, IStream* to) {
  if (count == 0) return;
  COM_CHECK(from->Seek(static_cast<LONGLONG>(at), STREAM_SEEK_SET, nullptr));
  ULONGLONG read = 0, written = 0;
  COM_CHECK(from->CopyTo(to, count, &read, &written));
  if (read != count || written != count) COM_THROW(ks_format::kFormatError);
}

// Replaces "data" by a complete "newdata" (W3): the caller has released
// every pointer to both streams.
std::size_t g_swaps = 0;

void SwapInNewData(IStorage* stg) {
  if (files::failure_points::Hit(kNewDataSwapPoint)) COM_THROW(STG_E_WRITEFAULT);
  // "data" steps aside under another name until "newdata" has taken its
  // place, so that no failure leaves the element without "data".
  DestroyIfPresent(stg, ks_format::kOldDataStream);
  HRESULT hr = stg->RenameElement(ks_format::kDataStream, ks_format::kOldDataStream);
  const bool hadData = SUCCEEDED(hr);
  if (FAILED(hr) && hr != STG_E_FILENOTFOUND) COM_THROW(hr);
  hr = stg->RenameElement(ks_format::kNewDataStream, ks_format::kDataStream);
  if (FAILED(hr)) {
    if (hadData) stg->RenameElement(ks_format::kOldDataStream, ks_format::kDataStream);
    COM_THROW(hr);
  }
  ++g_swaps;
  // Should this fail, the next swap or save removes it.
  if (hadData) stg->DestroyElement(ks_format::kOldDataStream);
}

// Removes a half-made "newdata" after a failure (best effort).
struct NewDataGuard {
  IStorage* stg = nullptr;
  ~NewDataGuard() {
    if (stg) stg->DestroyElement(ks_format::kNewDataStream);
  }
};

}  // namespace

std::size_t NewDataSwapCount() { return g_swaps; }

LONG CBlockWindow::StoredRecords() const {
  if (!Loaded()) return records_;
  return records_ - (static_cast<LONG>(column_->Size()) - storedCount_);
}

IStorage* CBlockWindow::Storage() {
  if (storage_) return storage_.Get();
  if (!source_) COM_THROW(KS_E_NO_STORAGE);
  storage_ = source_();
  if (!storage_) COM_THROW(KS_E_NO_STORAGE);
  return storage_.Get();
}

void CBlockWindow::Reset(LONG records, LONG blockSize, ComPtr<IStorage> storage) {
  Changed();
  ForgetPeeks();
  records_ = records;
  blockSize_ = blockSize;
  modified_ = false;
  written_ = false;
  column_.reset();
  first_ = 0;
  forceWhole_ = false;
  storedStart_ = storedEnd_ = 0;
  storedCount_ = 0;
  ind_.clear();
  indKnown_ = false;
  indStale_ = false;
  recordsEnd_ = 0;
  endKnown_ = false;
  storage_ = std::move(storage);
}

void CBlockWindow::Adopt(std::unique_ptr<CColumn> column) {
  Changed();
  ForgetPeeks();
  const bool whole = IsWhole();
  DropWindow();
  records_ = static_cast<LONG>(column->Size());
  column_ = std::move(column);
  first_ = 1;
  forceWhole_ = !whole || forceWhole_;
  indKnown_ = false;
  indStale_ = false;
  modified_ = true;
}

void CBlockWindow::Replace(std::unique_ptr<CColumn> column) {
  Changed();
  ForgetPeeks();
  if (!column_ || first_ != 1 || column->Size() != column_->Size()) COM_THROW(E_UNEXPECTED);
  column_ = std::move(column);
  modified_ = true;
}

void CBlockWindow::Forget() {
  Changed();
  ForgetPeeks();
  DropWindow();
  forceWhole_ = false;
  indKnown_ = false;
}

void CBlockWindow::DropWindow() {
  Changed();
  column_.reset();
  first_ = 0;
  storedStart_ = storedEnd_ = 0;
  storedCount_ = 0;
}

std::size_t CBlockWindow::Reach(LONG r) {
  if (r < 1 || r > records_) COM_THROW(KS_E_BAD_INDEX);
  if (!InWindow(r)) {
    if (IsWhole()) {
      LoadAll();
    } else {
      WriteWindow();
      DropWindow();
      LoadBlock(r);
    }
  }
  return static_cast<std::size_t>(r - first_);
}

CBlockCopies::Holder* CBlockWindow::CopiesHolder(std::size_t w) {
  if (!held_) {
    std::shared_ptr<CBlockCopies> pool = copiesSource_ ? copiesSource_() : nullptr;
    if (!pool) pool = std::make_shared<CBlockCopies>(kOwnCopiesBudget);
    held_ = std::make_unique<CBlockCopies::Holder>(std::move(pool));
  }
  return held_->Pool().Admits(static_cast<unsigned long long>(records_) * w) ? held_.get() : nullptr;
}

const unsigned char* CBlockWindow::CopyBlock(LONG k, std::size_t w) {
  const LONG s = k * blockSize_;
  const LONG count = std::min(blockSize_, records_ - s);
  std::vector<unsigned char> read(static_cast<std::size_t>(count) * w);
  ComPtr<IStream> data = OpenStreamOf(Storage(), ks_format::kDataStream);
  const ULONGLONG at = static_cast<ULONGLONG>(s) * w;
  COM_CHECK(data->Seek(static_cast<LONGLONG>(at), STREAM_SEEK_SET, nullptr));
  ULONG got = 0;
  COM_CHECK(data->Read(read.data(), static_cast<ULONG>(read.size()), &got));
  if (got != read.size())
    throw CFormatError("stream \"data\": block " + std::to_string(k) + " at offset " + std::to_string(at) +
                           " does not fit in the stream",
                       __FILE__, __LINE__);
  return held_->Add(k, std::move(read));
}

bool CBlockWindow::EnsureWholeCopy() {
  if (IsWhole()) return Loaded();
  if (held_ && held_->Whole()) return held_->PinWhole();
  const std::size_t w = FixedSlotWidth(cellType_);
  if (w == 0 || modified_ || records_ < 1) return false;
  if (!CopiesHolder(w) || !held_->Pool().AdmitsWhole(static_cast<unsigned long long>(records_) * w)) return false;
  std::unique_ptr<CColumn> column = MakeColumn(cellType_);
  if (!column) COM_THROW(KS_E_BAD_TYPE);
  {
    ComPtr<IStream> data = OpenStreamOf(Storage(), ks_format::kDataStream);
    CStreamIO in(data, ks_format::kDataStream);
    column->Read(in, static_cast<std::size_t>(records_));
  }
  const std::size_t bytes = column->MemoryBytes();
  held_->KeepWhole(std::move(column), bytes);
  return held_->PinWhole();
}

bool CBlockWindow::PeekSlot(LONG r, CCellValue* out) {
  const std::size_t w = FixedSlotWidth(cellType_);
  if (w == 0) return false;
  if (held_ && held_->Whole()) {
    held_->Whole()->Get(static_cast<std::size_t>(r - 1), out);
    return true;
  }
  unsigned char read[9];
  const LONG block = (r - 1) / blockSize_;
  const unsigned char* slot = held_ ? held_->Find(block) : nullptr;
  if (slot) {
    slot += static_cast<std::size_t>(r - 1 - block * blockSize_) * w;
  } else if (CopiesHolder(w) &&
             held_->Pool().RoomForBlock(static_cast<std::size_t>(std::min(blockSize_, records_ - block * blockSize_)) * w)) {
    slot = CopyBlock(block, w) + static_cast<std::size_t>(r - 1 - block * blockSize_) * w;
  } else {
    // Reads that keep to one block are taken as a walk through it, and the
    // block is loaded at the fourth of them in a row.
    if (block != peekBlock_) {
      peekBlock_ = block;
      peekRun_ = 0;
    }
    if (++peekRun_ >= 4) {
      peekBlock_ = -1;
      return false;
    }
    slot = read;
    ComPtr<IStream> data = OpenStreamOf(Storage(), ks_format::kDataStream);
    const ULONGLONG at = static_cast<ULONGLONG>(r - 1) * w;
    COM_CHECK(data->Seek(static_cast<LONGLONG>(at), STREAM_SEEK_SET, nullptr));
    ULONG got = 0;
    COM_CHECK(data->Read(read, static_cast<ULONG>(w), &got));
    if (got != w)
      throw CFormatError("stream \"data\": record " + std::to_string(r) + " at offset " + std::to_string(at) +
                             " does not fit in the stream",
                         __FILE__, __LINE__);
  }
  // As a block load and the column give it.
  out->SetType(cellType_);
  if (!(slot[0] & CF_EMPTY)) {
    if (w == 5) {
      LONG v;
      std::memcpy(&v, slot + 1, sizeof v);
      out->SetLong(v);
    } else {
      double v;
      std::memcpy(&v, slot + 1, sizeof v);
      out->SetDouble(v);
    }
  }
  out->SetState(slot[0]);
  return true;
}

void CBlockWindow::LoadAll(const std::function<void(double share)>& read) {
  const LONG cellType = cellType_;
  std::unique_ptr<CColumn> column = MakeColumn(cellType);
  if (!column) COM_THROW(KS_E_BAD_TYPE);
  const LONG n = records_;
  ULONGLONG end = 0;
  if (n > 0) {
    ComPtr<IStream> data = OpenStreamOf(Storage(), ks_format::kDataStream);
    CStreamIO in(data, ks_format::kDataStream);
    const auto count = static_cast<std::size_t>(n);
    // The room of every record at once: a column that grew as it read would
    // move what it read before, all of it, between two parts.
    column->ReserveForRead(count, in.Remaining());
    if (!read) {
      column->Read(in, count);
    } else {
      // A column appends what it reads: the records are read a part at a
      // time, so that a long column is never read without a word. A part
      // takes as many records as fit in kPartBytes at the bytes a record
      // took so far (at first, the stream's bytes a record), and never more
      // than kPartRecords.
      const ULONGLONG start = in.Position();
      const ULONGLONG stored = in.Remaining();
      for (std::size_t done = 0; done < count;) {
        const ULONGLONG bytes = done > 0 ? in.Position() - start : stored;
        const std::size_t records = done > 0 ? done : count;
        const ULONGLONG fit = bytes > 0 ? kPartBytes * records / bytes : kPartRecords;
        const std::size_t k =
            std::min({count - done, kPartRecords, static_cast<std::size_t>(std::max<ULONGLONG>(fit, 1))});
        column->Read(in, k);
        done += k;
        if (done < count) read(static_cast<double>(done) / static_cast<double>(count));
      }
    }
    end = in.Position();
  }
  Changed();
  column_ = std::move(column);
  first_ = 1;
  storedStart_ = 0;
  storedEnd_ = end;
  storedCount_ = n;
  modified_ = false;
}

void CBlockWindow::EnsureIndex() {
  if (indKnown_ && !indStale_) return;
  const LONG cellType = cellType_;
  const LONG n = StoredRecords();
  const LONG b = blockSize_;
  if (FixedSlotWidth(cellType) != 0 || b <= 0) {
    ind_.clear();
    SetRecordsEnd(static_cast<ULONGLONG>(n) * FixedSlotWidth(cellType));
    indKnown_ = true;
    indStale_ = false;
    return;
  }
  if (indStale_ || n == 0) {
    RebuildIndex();
    return;
  }
  IStorage* stg = Storage();
  ComPtr<IStream> data = OpenStreamOf(stg, ks_format::kDataStream);
  const ULONGLONG size = StreamSize(data);
  const std::size_t blocks = static_cast<std::size_t>((n - 1) / b + 1);
  std::vector<ULONGLONG> entries;
  bool valid = false;
  ComPtr<IStream> ind;
  if (SUCCEEDED(stg->OpenStream(ks_format::kIndStream, nullptr, ks_format::kElementMode, 0, ind.Put()))) {
    CStreamIO in(ind, ks_format::kIndStream);
    if (in.Remaining() / 8 >= blocks) {
      entries.resize(blocks);
      for (ULONGLONG& e : entries) in.ReadBytes(&e, 8);
      valid = entries[0] == 0;
      for (std::size_t k = 1; valid && k < blocks; ++k) valid = entries[k] > entries[k - 1] && entries[k] < size;
    }
  }
  ind = nullptr;
  if (!valid) {
    data = nullptr;
    RebuildIndex();
    return;
  }
  ind_ = std::move(entries);
  endKnown_ = false;
  indKnown_ = true;
  indStale_ = false;
}

ULONGLONG CBlockWindow::RecordsEnd() {
  if (endKnown_) return recordsEnd_;
  const LONG cellType = cellType_;
  const LONG n = StoredRecords();
  if (const std::size_t w = FixedSlotWidth(cellType)) {
    SetRecordsEnd(static_cast<ULONGLONG>(n) * w);
    return recordsEnd_;
  }
  EnsureIndex();
  if (endKnown_) return recordsEnd_;
  if (n == 0 || ind_.empty()) {
    SetRecordsEnd(0);
    return 0;
  }
  // Step over the records of the last stored block.
  ComPtr<IStream> data = OpenStreamOf(Storage(), ks_format::kDataStream);
  CStreamIO in(data, ks_format::kDataStream);
  in.SeekTo(ind_.back());
  const LONG last = n - static_cast<LONG>(ind_.size() - 1) * blockSize_;
  for (LONG i = 0; i < last; ++i) SkipStoredRecord(in, cellType);
  SetRecordsEnd(in.Position());
  return recordsEnd_;
}

void CBlockWindow::RebuildIndex() {
  ForgetPeeks();
  const LONG cellType = cellType_;
  const LONG n = StoredRecords();
  const LONG b = blockSize_;
  IStorage* stg = Storage();
  std::vector<ULONGLONG> starts;
  ULONGLONG end = 0;
  if (n > 0) {
    ComPtr<IStream> data = OpenStreamOf(stg, ks_format::kDataStream);
    CStreamIO in(data, ks_format::kDataStream);
    for (LONG r = 0; r < n; ++r) {
      if (b > 0 && r % b == 0) starts.push_back(in.Position());
      SkipStoredRecord(in, cellType);
    }
    end = in.Position();
  }
  ind_ = std::move(starts);
  SetRecordsEnd(end);
  indKnown_ = true;
  indStale_ = false;
  WriteIndexStream();
}

void CBlockWindow::CheckStored(const std::function<void(double share)>& read) {
  const LONG cellType = cellType_;
  const LONG n = records_;
  const LONG b = blockSize_;
  // Fixed slots hold any bytes; their size was checked by the load.
  if (n == 0 || FixedSlotWidth(cellType) != 0) return;
  IStorage* stg = Storage();
  std::vector<ULONGLONG> starts;
  ULONGLONG end = 0;
  {
    ComPtr<IStream> data = OpenStreamOf(stg, ks_format::kDataStream);
    CStreamIO in(data, ks_format::kDataStream);
    ULONGLONG partStart = in.Position();
    LONG partRecords = 0;
    for (LONG r = 0; r < n; ++r) {
      if (b > 0 && r % b == 0) starts.push_back(in.Position());
      SkipStoredRecord(in, cellType);
      if (!read) continue;
      if (++partRecords >= static_cast<LONG>(kPartRecords) || in.Position() - partStart >= kPartBytes) {
        if (r + 1 < n) read(static_cast<double>(r + 1) / static_cast<double>(n));
        partStart = in.Position();
        partRecords = 0;
      }
    }
    end = in.Position();
  }
  // The stored "ind" is kept when it gives the same block starts; otherwise
  // it is written anew with the next save.
  bool same = false;
  ComPtr<IStream> ind;
  if (SUCCEEDED(stg->OpenStream(ks_format::kIndStream, nullptr, ks_format::kElementMode, 0, ind.Put()))) {
    CStreamIO in(ind, ks_format::kIndStream);
    if (in.Remaining() / 8 >= starts.size()) {
      same = true;
      for (std::size_t k = 0; same && k < starts.size(); ++k) {
        ULONGLONG e = 0;
        in.ReadBytes(&e, 8);
        same = e == starts[k];
      }
    }
  }
  ind_ = std::move(starts);
  SetRecordsEnd(end);
  indKnown_ = true;
  indStale_ = !same;
}

void CBlockWindow::VisitStoredLongs(const std::function<void(LONG, const LONG*, std::size_t)>& fn,
                                    const std::function<void(LONG records)>& part) {
  const LONG cellType = cellType_;
  if (cellType != CT_LONG && cellType != CT_LONG_VECTOR) return;
  const LONG n = records_;
  if (n == 0) return;
  // A part ends after kPartRecords records or kPartBytes of them as they
  // are stored (the flag, and a count before the elements of a list).
  LONG partRecords = 0;
  ULONGLONG partBytes = 0;
  const auto visited = [&](LONG r, std::size_t elements) {
    if (!part) return;
    ++partRecords;
    if (cellType == CT_LONG)
      partBytes += 1 + sizeof(LONG);
    else
      partBytes += elements ? 1 + sizeof(LONG) * (1 + elements) : 1;
    if (partRecords < static_cast<LONG>(kPartRecords) && partBytes < kPartBytes) return;
    partRecords = 0;
    partBytes = 0;
    if (r < n) part(r);
  };
  if (Loaded() && IsWhole()) {
    CCellValue cell;
    for (LONG r = 1; r <= n; ++r) {
      column_->Get(static_cast<std::size_t>(r - 1), &cell);
      if (cell.State() & CF_EMPTY) {
        visited(r, 0);
        continue;
      }
      if (cell.Type() == CT_LONG) {
        const LONG v = cell.LongValue();
        fn(r, &v, 1);
        visited(r, 1);
      } else {
        const std::vector<LONG>& refs = cell.LongVector();
        fn(r, refs.data(), refs.size());
        visited(r, refs.size());
      }
    }
    return;
  }
  // The cells are read from "data" one at a time; a changed window is
  // written first so that the stream holds every record.
  WriteWindow();
  ComPtr<IStream> data = OpenStreamOf(Storage(), ks_format::kDataStream);
  CStreamIO in(data, ks_format::kDataStream);
  std::vector<LONG> refs;
  for (LONG r = 1; r <= n; ++r) {
    const BYTE flags = in.ReadByte();
    if (cellType == CT_LONG) {
      const LONG v = in.ReadI4();
      if (!(flags & CF_EMPTY)) fn(r, &v, 1);
      visited(r, 1);
      continue;
    }
    if (flags & CF_EMPTY) {
      visited(r, 0);
      continue;
    }
    const LONG count = in.ReadCount(4, "element count");
    refs.resize(static_cast<std::size_t>(count));
    for (LONG& v : refs) v = in.ReadI4();
    fn(r, refs.data(), refs.size());
    visited(r, refs.size());
  }
}

void CBlockWindow::WriteIndexStream() {
  IStorage* stg = Storage();
  ComPtr<IStream> ind = OpenOrCreateStream(stg, ks_format::kIndStream);
  CStreamIO out(ind, ks_format::kIndStream);
  const std::size_t records = static_cast<std::size_t>(StoredRecords());
  const std::size_t block = static_cast<std::size_t>(blockSize_);
  // The length of "data" goes into the entry after the last block only when
  // the block size divides the record count.
  const ULONGLONG length = (block > 0 && records > 0 && records % block == 0) ? RecordsEnd() : 0;
  WriteIndex(out, ind_, records, block, length);
  out.Finish();
}

void CBlockWindow::LoadBlock(LONG r, bool indRebuilt) {
  Changed();
  const LONG cellType = cellType_;
  const std::size_t w = FixedSlotWidth(cellType);
  const LONG b = blockSize_;
  const LONG n = records_;
  const LONG k = (r - 1) / b;
  const LONG s = k * b;
  const LONG count = std::min(b, n - s);
  std::unique_ptr<CColumn> column = MakeColumn(cellType);
  if (!column) COM_THROW(KS_E_BAD_TYPE);
  ULONGLONG start = 0, end = 0;
  bool last = false;
  try {
    if (w == 0) EnsureIndex();
    ComPtr<IStream> data = OpenStreamOf(Storage(), ks_format::kDataStream);
    CStreamIO in(data, ks_format::kDataStream);
    ULONGLONG limit = 0;
    if (w) {
      start = static_cast<ULONGLONG>(s) * w;
      limit = start + static_cast<ULONGLONG>(count) * w;
    } else {
      if (static_cast<std::size_t>(k) >= ind_.size()) in.Fail("no block " + std::to_string(k) + " in \"ind\"");
      start = ind_[k];
      last = static_cast<std::size_t>(k + 1) == ind_.size();
      limit = last ? 0 : ind_[k + 1];
    }
    in.SeekTo(start);
    in.SetReadLimit(limit);
    column->Read(in, static_cast<std::size_t>(count));
    end = in.Position();
    if (w == 0 && !last && end != limit)
      in.Fail("block " + std::to_string(k) + " does not end where the next one starts");
  } catch (const CFormatError&) {
    // An "ind" read from the file that does not fit its "data" is rebuilt
    // from the records once; damage in the records themselves stays an error.
    if (w != 0 || indRebuilt) throw;
    RebuildIndex();
    LoadBlock(r, true);
    return;
  }
  if (last) SetRecordsEnd(end);
  column_ = std::move(column);
  first_ = s + 1;
  storedStart_ = start;
  storedEnd_ = end;
  storedCount_ = count;
}

void CBlockWindow::WriteWindow() {
  Changed();
  if (!modified_) return;
  ForgetPeeks();
  if (!Loaded() && records_ > 0) {
    // Nothing in memory differs from "data".
    modified_ = false;
    return;
  }
  if (IsWhole()) {
    const bool forced = forceWhole_;
    RewriteAll(forced ? blockSize_ : 0);
    if (forced) {
      DropWindow();
      forceWhole_ = false;
    }
  } else {
    WriteBlock();
  }
  modified_ = false;
  written_ = true;
}

void CBlockWindow::RewriteAll(LONG blockSize) {
  Changed();
  ForgetPeeks();
  IStorage* stg = Storage();
  const LONG n = records_;
  const LONG cellType = cellType_;
  const bool fixed = FixedSlotWidth(cellType) != 0;
  if (n == 0) {
    DestroyIfPresent(stg, ks_format::kDataStream);
    DestroyIfPresent(stg, ks_format::kIndStream);
    ind_.clear();
    SetRecordsEnd(0);
    indKnown_ = true;
    indStale_ = false;
    storedStart_ = storedEnd_ = 0;
    storedCount_ = 0;
    return;
  }
  std::vector<ULONGLONG> starts;
  ULONGLONG length = 0;
  {
    ComPtr<IStream> data = OpenOrCreateStream(stg, ks_format::kDataStream);
    CStreamIO out(data, ks_format::kDataStream);
    column_->Write(out, 0, column_->Size(), 1, static_cast<std::size_t>(blockSize),
                         fixed ? nullptr : &starts);
    length = out.Position();
    out.Finish();
  }
  storedStart_ = 0;
  storedEnd_ = length;
  storedCount_ = n;
  SetRecordsEnd(length);
  indStale_ = false;
  if (fixed) {
    DestroyIfPresent(stg, ks_format::kIndStream);
    ind_.clear();
    indKnown_ = true;
    return;
  }
  const LONG keep = blockSize_;
  blockSize_ = blockSize;
  ind_ = std::move(starts);
  try {
    WriteIndexStream();
  } catch (...) {
    blockSize_ = keep;
    indKnown_ = false;
    throw;
  }
  blockSize_ = keep;
  // The entries describe blocks of `blockSize`; they serve the window only
  // when that is the variable's own block size.
  indKnown_ = blockSize == keep && keep > 0;
}

void CBlockWindow::WriteBlock() {
  ForgetPeeks();
  const LONG cellType = cellType_;
  const std::size_t w = FixedSlotWidth(cellType);
  const LONG b = blockSize_;
  const LONG n = records_;
  const LONG first = first_;
  const LONG count = static_cast<LONG>(column_->Size());
  const LONG delta = count - storedCount_;
  const LONG following = n - (first - 1 + count);
  IStorage* stg = Storage();

  if (w) {
    const ULONGLONG start = static_cast<ULONGLONG>(first - 1) * w;
    const ULONGLONG oldEnd = static_cast<ULONGLONG>(n - delta) * w;
    if (delta == 0 || following == 0) {
      ComPtr<IStream> data = OpenOrCreateStream(stg, ks_format::kDataStream);
      CStreamIO out(data, ks_format::kDataStream);
      out.SeekTo(start);
      column_->Write(out, 0, static_cast<std::size_t>(count), first, 0, nullptr);
      if (following == 0)
        out.Finish();
      else
        out.Flush();
    } else {
      NewDataGuard guard{stg};
      {
        ComPtr<IStream> data = OpenStreamOf(stg, ks_format::kDataStream);
        ComPtr<IStream> fresh;
        COM_CHECK(stg->CreateStream(ks_format::kNewDataStream, ks_format::kElementMode | STGM_CREATE, 0, 0,
                                    fresh.Put()));
        CopyRange(data, 0, start, fresh);
        CStreamIO out(fresh, ks_format::kNewDataStream);
        out.SeekTo(start);
        column_->Write(out, 0, static_cast<std::size_t>(count), first, 0, nullptr);
        out.Flush();
        CopyRange(data, storedEnd_, oldEnd - storedEnd_, fresh);
      }
      SwapInNewData(stg);
      guard.stg = nullptr;
    }
    storedStart_ = start;
    storedEnd_ = start + static_cast<ULONGLONG>(count) * w;
    storedCount_ = count;
    SetRecordsEnd(static_cast<ULONGLONG>(n) * w);
    if (delta != 0 && following > 0) DropWindow();
    return;
  }

  // Variable records: the window's bytes first, in memory.
  EnsureIndex();
  std::vector<ULONGLONG> starts;  // block starts inside the window's bytes
  std::vector<unsigned char> bytes;
  {
    ComPtr<IStream> mem;
    COM_CHECK(CreateMemoryStream(mem.Put()));
    CStreamIO out(mem, u"window");
    column_->Write(out, 0, static_cast<std::size_t>(count), first, static_cast<std::size_t>(b), &starts);
    out.Flush();
    bytes.resize(static_cast<std::size_t>(out.Position()));
    COM_CHECK(mem->Seek(0, STREAM_SEEK_SET, nullptr));
    ULONG got = 0;
    if (!bytes.empty()) COM_CHECK(mem->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got));
  }
  const ULONGLONG newLength = bytes.size();
  const ULONGLONG oldLength = storedEnd_ - storedStart_;
  const ULONGLONG start = storedStart_;
  const std::size_t k = static_cast<std::size_t>((first - 1) / b);
  auto writeAt = [&](IStream* s, ULONGLONG at) {
    COM_CHECK(s->Seek(static_cast<LONGLONG>(at), STREAM_SEEK_SET, nullptr));
    ULONG written = 0;
    if (!bytes.empty()) COM_CHECK(s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written));
    if (written != bytes.size()) COM_THROW(STG_E_WRITEFAULT);
  };

  if (following == 0) {
    // The last block: in place, "data" cut behind it.
    ComPtr<IStream> data = OpenOrCreateStream(stg, ks_format::kDataStream);
    writeAt(data, start);
    COM_CHECK(data->SetSize(start + newLength));
    ind_.resize(std::min(ind_.size(), k));
    for (ULONGLONG s : starts) ind_.push_back(start + s);
    SetRecordsEnd(start + newLength);
  } else if (delta == 0 && newLength == oldLength) {
    ComPtr<IStream> data = OpenStreamOf(stg, ks_format::kDataStream);
    writeAt(data, start);
  } else {
    // The boundaries of the blocks behind the window, found in the old data
    // by stepping from the nearest stored block start.
    const LONG oldN = n - delta;
    const ULONGLONG oldEnd = RecordsEnd();
    const ULONGLONG shift = start + newLength;  // where the following bytes go
    std::vector<ULONGLONG> entries(ind_.begin(), ind_.begin() + std::min(ind_.size(), k));
    for (ULONGLONG s : starts) entries.push_back(start + s);
    NewDataGuard guard{stg};
    {
      ComPtr<IStream> data = OpenStreamOf(stg, ks_format::kDataStream);
      {
        CStreamIO in(data, ks_format::kDataStream);
        const LONG blocks = (n - 1) / b + 1;
        for (LONG j = static_cast<LONG>(entries.size()); j < blocks; ++j) {
          const LONG oldRecord = j * b + 1 - delta;  // 1-based, behind the old window
          if (oldRecord < 1 || oldRecord > oldN) in.Fail("block boundary outside the stored records");
          const LONG oldBlock = (oldRecord - 1) / b;
          if (static_cast<std::size_t>(oldBlock) >= ind_.size()) in.Fail("no stored block for a boundary");
          in.SeekTo(ind_[oldBlock]);
          for (LONG i = oldBlock * b + 1; i < oldRecord; ++i) SkipStoredRecord(in, cellType);
          const ULONGLONG at = in.Position();
          if (at < storedEnd_) in.Fail("block boundary inside the stored window");
          // The record starts inside its stored block: before the next
          // block's start (or the end of the records), and after the
          // boundary found before it.
          const std::size_t next = static_cast<std::size_t>(oldBlock) + 1;
          const ULONGLONG blockEnd = next < ind_.size() ? ind_[next] : oldEnd;
          if (at >= blockEnd) in.Fail("block boundary passes the next stored block");
          const ULONGLONG entry = at - storedEnd_ + shift;
          if (!entries.empty() && entry <= entries.back()) in.Fail("block boundaries out of order");
          entries.push_back(entry);
        }
      }
      ComPtr<IStream> fresh;
      COM_CHECK(stg->CreateStream(ks_format::kNewDataStream, ks_format::kElementMode | STGM_CREATE, 0, 0,
                                  fresh.Put()));
      CopyRange(data, 0, start, fresh);
      writeAt(fresh, start);
      CopyRange(data, storedEnd_, oldEnd - storedEnd_, fresh);
    }
    SwapInNewData(stg);
    guard.stg = nullptr;
    SetRecordsEnd(oldEnd - oldLength + newLength);
    ind_ = std::move(entries);
  }
  storedEnd_ = start + newLength;
  storedCount_ = count;
  if (!(delta == 0 && newLength == oldLength && following > 0)) WriteIndexStream();
  // A window that no longer matches one block is dropped; the last block
  // stays for the appends that usually follow.
  if ((delta != 0 && following > 0) || count > b) DropWindow();
}

bool CBlockWindow::BeginWhole() {
  Changed();
  ForgetPeeks();
  if (IsWhole()) {
    if (!Loaded()) LoadAll();
    return false;
  }
  WriteWindow();
  DropWindow();
  forceWhole_ = true;
  try {
    LoadAll();
  } catch (...) {
    forceWhole_ = false;
    DropWindow();
    throw;
  }
  return true;
}

void CBlockWindow::EndWhole(bool switched) {
  Changed();
  ForgetPeeks();
  if (!switched) return;
  if (modified_) {
    // Written now; should that fail, the records stay in memory and a later
    // write or the save tries again.
    WriteWindow();
    return;
  }
  forceWhole_ = false;
  DropWindow();
}

void CBlockWindow::TransformStream(const CellFn& fn) {
  Changed();
  ForgetPeeks();
  // Window mode: the records are streamed from "data" into "newdata" with
  // the block starts of the current block size.
  WriteWindow();
  DropWindow();
  const LONG n = records_;
  if (n == 0) return;
  const LONG cellType = cellType_;
  const bool fixed = FixedSlotWidth(cellType) != 0;
  IStorage* stg = Storage();
  std::vector<ULONGLONG> starts;
  ULONGLONG length = 0;
  bool changed = false;
  NewDataGuard guard{stg};
  {
    ComPtr<IStream> data = OpenStreamOf(stg, ks_format::kDataStream);
    ComPtr<IStream> fresh;
    COM_CHECK(stg->CreateStream(ks_format::kNewDataStream, ks_format::kElementMode | STGM_CREATE, 0, 0, fresh.Put()));
    CStreamIO in(data, ks_format::kDataStream);
    CStreamIO out(fresh, ks_format::kNewDataStream);
    std::unique_ptr<CColumn> one = MakeColumn(cellType);
    one->Append(1);
    std::unique_ptr<CColumn> scratch = MakeColumn(cellType);
    CCellValue cell;
    for (LONG r = 1; r <= n; ++r) {
      scratch->Clear();
      scratch->Read(in, 1);
      scratch->Get(0, &cell);
      if (fn(r, cell)) {
        changed = true;
        one->Set(0, cell);
        one->Write(out, 0, 1, r, static_cast<std::size_t>(blockSize_), fixed ? nullptr : &starts);
      } else {
        scratch->Write(out, 0, 1, r, static_cast<std::size_t>(blockSize_), fixed ? nullptr : &starts);
      }
    }
    length = out.Position();
    out.Finish();
  }
  if (!changed) return;  // the guard removes "newdata"
  SwapInNewData(stg);
  guard.stg = nullptr;
  SetRecordsEnd(length);
  if (!fixed) {
    ind_ = std::move(starts);
    indStale_ = false;
    indKnown_ = true;
    WriteIndexStream();
  }
  written_ = true;
}

void CBlockWindow::TransformCells(const CellFn& fn) {
  Changed();
  ForgetPeeks();
  const LONG n = records_;
  if (n == 0) return;
  if (IsWhole()) {
    if (!Loaded()) LoadAll();
    CCellValue cell;
    for (LONG r = 1; r <= n; ++r) {
      const std::size_t at = static_cast<std::size_t>(r - 1);
      column_->Get(at, &cell);
      if (fn(r, cell)) {
        column_->Set(at, cell);
        modified_ = true;
      }
    }
    return;
  }
  TransformStream(fn);
}

void CBlockWindow::VisitCells(const std::function<void(LONG, const CCellValue&)>& fn) {
  CCellValue cell;
  for (LONG r = 1; r <= records_; ++r) {
    const std::size_t at = Reach(r);
    column_->Get(at, &cell);
    fn(r, cell);
  }
}

// --- Records ------------------------------------------------------------------------

bool CBlockWindow::MakeRoom(LONG records, std::size_t elements, const std::function<void()>& step) {
  if (!IsWhole() || !Loaded() || records < 0) return false;
  return column_->MakeRoom(static_cast<std::size_t>(records), elements, step);
}

bool CBlockWindow::RoomSteps(LONG records, std::size_t elements, std::size_t& steps) const {
  if (!IsWhole() || !Loaded() || records < 0) return false;
  return column_->RoomSteps(static_cast<std::size_t>(records), elements, steps);
}

void CBlockWindow::Append(LONG n) {
  Changed();
  ForgetPeeks();
  if (n <= 0) return;
  if (cellType_ == 0) COM_THROW(KS_E_BAD_TYPE);
  if (IsWhole()) {
    if (!Loaded()) LoadAll();
    column_->Append(static_cast<std::size_t>(n));
    records_ += n;
  } else {
    const LONG b = blockSize_;
    const std::size_t w = FixedSlotWidth(cellType_);
    LONG left = n;
    while (left > 0) {
      const bool openLast = Loaded() && WindowLast() == records_ && static_cast<LONG>(column_->Size()) < b;
      if (!openLast) {
        WriteWindow();
        DropWindow();
        const LONG records = records_;
        if (records % b != 0) {
          LoadBlock(records);
        } else {
          // A new block behind the stored records.
          if (w == 0) EnsureIndex();
          column_ = MakeColumn(cellType_);
          first_ = records + 1;
          storedStart_ = storedEnd_ = w ? static_cast<ULONGLONG>(records) * w : RecordsEnd();
          storedCount_ = 0;
        }
      }
      const LONG take = std::min(left, b - static_cast<LONG>(column_->Size()));
      column_->Append(static_cast<std::size_t>(take));
      records_ += take;
      left -= take;
      modified_ = true;
    }
  }
  modified_ = true;
}

void CBlockWindow::Insert(LONG before) {
  Changed();
  ForgetPeeks();
  if (before < 1 || before > records_ + 1) COM_THROW(KS_E_BAD_INDEX);
  if (cellType_ == 0) COM_THROW(KS_E_BAD_TYPE);
  if (before == records_ + 1) {
    Append(1);
    return;
  }
  const std::size_t at = Reach(before);
  column_->InsertEmpty(at);
  ++records_;
  modified_ = true;
}

void CBlockWindow::Erase(LONG index) {
  Changed();
  ForgetPeeks();
  const std::size_t at = Reach(index);
  column_->Erase(at);
  --records_;
  modified_ = true;
  if (!IsWhole() && column_->Size() == 0) WriteWindow();
}

void CBlockWindow::Keep(const KeptRecords& kept, const std::function<void(const CColumn&)>& before,
                        const std::function<void()>& part) {
  Changed();
  ForgetPeeks();
  const LONG n = records_;
  if (n == 0) return;
  const std::vector<char>& keep = kept.keep;
  if (keep.size() != static_cast<std::size_t>(n)) COM_THROW(KS_E_BAD_INDEX);
  const bool switched = BeginWhole();
  try {
    if (before) before(*column_);
    // Only the end cut where the rest is kept; otherwise kept in place
    // where the column can, a long column stepping between the parts of
    // its pass.
    if (!kept.tail || !column_->KeepFirst(kept.kept)) {
      if (!column_->KeepOnly(keep, part)) column_ = KeepCells(*column_, keep, part);
    }
    records_ = static_cast<LONG>(kept.kept);
    first_ = 1;
  } catch (...) {
    EndWhole(switched);
    throw;
  }
  modified_ = true;
  EndWhole(switched);
}

void CBlockWindow::RemoveAll() {
  Changed();
  ForgetPeeks();
  const bool had = records_ > 0 || Loaded();
  DropWindow();
  forceWhole_ = false;
  records_ = 0;
  ind_.clear();
  SetRecordsEnd(0);
  indKnown_ = true;
  indStale_ = false;
  modified_ = false;
  if (!had) return;
  // "data" and "ind" go at once: nothing of the removed records stays in
  // the work copy.
  IStorage* stg = nullptr;
  try {
    stg = Storage();
  } catch (const _com_error&) {
    // No storage element to clean.
  }
  if (stg) {
    stg->DestroyElement(ks_format::kDataStream);
    stg->DestroyElement(ks_format::kIndStream);
  }
  written_ = true;
}

void CBlockWindow::Flush() {
  Changed();
  ForgetPeeks();
  if (modified_) {
    if (records_ == 0) {
      RewriteAll(0);
      modified_ = false;
    } else {
      WriteWindow();
    }
  }
  if (indStale_ && records_ > 0 && FixedSlotWidth(cellType_) == 0) {
    if (Loaded() && IsWhole()) {
      // The cells in memory are current: write them for the block size.
      RewriteAll(blockSize_);
    } else {
      WriteWindow();
      RebuildIndex();
    }
  }
}

// --- Block size and loading mode ---------------------------------------------------

void CBlockWindow::ApplyBlockSize(LONG blockSize) {
  Changed();
  ForgetPeeks();
  if (blockSize < 0) blockSize = 0;
  if (blockSize == blockSize_) return;
  if (keepAll_) {
    blockSize_ = blockSize;
    return;
  }
  if (Loaded() && IsWhole() && modified_) {
    // Every record is in memory and newer than "data": it is laid out for
    // the new block size when it is written.
    blockSize_ = blockSize;
    forceWhole_ = blockSize > 0;
    indKnown_ = false;
    return;
  }
  WriteWindow();
  if (blockSize > 0 || !IsWhole()) DropWindow();
  forceWhole_ = false;
  blockSize_ = blockSize;
  indKnown_ = false;
  // Variable records: "ind" follows the new block size (rebuilt when the
  // stream is next used or saved).
  if (records_ > 0 && FixedSlotWidth(cellType_) == 0) indStale_ = true;
}

void CBlockWindow::EnterFullLoading() {
  Changed();
  ForgetPeeks();
  WriteWindow();
  DropWindow();
  forceWhole_ = false;
  blockSize_ = 0;
  indKnown_ = false;
  if (records_ > 0 && !keepAll_) {
    LoadAll();
    // The next save writes the whole data anew, without blocks.
    modified_ = true;
  }
}

void CBlockWindow::LeaveFullLoading(LONG b) {
  Changed();
  ForgetPeeks();
  if (b <= 0 || keepAll_ || records_ == 0 || !modified_) {
    if (b > 0 && records_ > 0 && !keepAll_) {
      DropWindow();
      if (FixedSlotWidth(cellType_) == 0) indStale_ = true;
    }
    blockSize_ = b;
    indKnown_ = false;
    return;
  }
  // The records go back into "data" in blocks of the new size and leave
  // memory.
  blockSize_ = b;
  forceWhole_ = true;
  indKnown_ = false;
  modified_ = true;
  WriteWindow();
}

}  // namespace tessel
