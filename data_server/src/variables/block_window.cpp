// CKSVariable: the cells in memory and their stream "data" (with "ind" and
// the temporary "newdata") in the variable's storage element.
//
// Layout of "data" and "ind": variable_storage.h. The window (variable.h):
// cells_.column holds records F .. L; cells_.stored* say which bytes and
// how many records of "data" the window stands for, so that a write can put
// the window's records in their place:
//
//   data:  [ records 1 .. F-1 ][ stored window ][ records after the window ]
//          0                   storedStart     storedEnd                recordsEnd
//
// Invariants
//   W1 While VF_MODIFIED_DATA is clear, "data" holds every record in order
//      (the window's cells equal their stored records).
//   W2 With blocks (window mode) and variable records, cells_.ind holds the
//      offsets of the stored blocks (entry k: record k * B + 1) whenever
//      indKnown is set, and cells_.recordsEnd the end of the last stored
//      record whenever endKnown is set; a window is only made after
//      EnsureIndex. An "ind" read from a file is checked as blocks are read
//      and rebuilt from the records when it does not fit them.
//   W3 A write never destroys "data" before its replacement is complete: a
//      rewrite that moves bytes builds "newdata" and renames it.
//   W4 Every rewritten stream is cut at its new length.
#include <algorithm>

#include "dataset/dataset.h"
#include "files/failure_points.h"
#include "ks_interfaces/ks_results.h"
#include "matrices/matrix.h"
#include "streams/storage_elements.h"
#include "variables/variable.h"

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

CKSDataset* CKSVariable::Dataset() const { return parent_ ? parent_->Parent() : nullptr; }

LONG CKSVariable::StoredRecords() const {
  if (!Loaded()) return desc_.recordCount;
  return desc_.recordCount - (static_cast<LONG>(cells_.column->Size()) - cells_.storedCount);
}

IStorage* CKSVariable::Storage() {
  if (cells_.storage) return cells_.storage.Get();
  CKSDataset* dataset = Dataset();
  if (!dataset) COM_THROW(KS_E_NO_PARENT);
  IStorage* work = dataset->GetWorkStorage();
  cells_.storage = OpenOrCreateStorage(work, storageName_.c_str());
  return cells_.storage.Get();
}

void CKSVariable::ReleaseStorage() { cells_.storage = nullptr; }

void CKSVariable::DropWindow() {
  cells_.column.reset();
  cells_.first = 0;
  cells_.storedStart = cells_.storedEnd = 0;
  cells_.storedCount = 0;
}

std::size_t CKSVariable::Reach(LONG r) {
  if (r < 1 || r > desc_.recordCount) COM_THROW(KS_E_BAD_INDEX);
  if (!InWindow(r)) {
    if (IsWhole()) {
      LoadAll();
    } else {
      WriteWindow();
      DropWindow();
      LoadBlock(r);
    }
  }
  return static_cast<std::size_t>(r - cells_.first);
}

void CKSVariable::LoadAll() {
  const LONG cellType = CellType();
  std::unique_ptr<CColumn> column = MakeColumn(cellType);
  if (!column) COM_THROW(KS_E_BAD_TYPE);
  const LONG n = desc_.recordCount;
  ULONGLONG end = 0;
  if (n > 0) {
    ComPtr<IStream> data = OpenStreamOf(Storage(), ks_format::kDataStream);
    CStreamIO in(data, ks_format::kDataStream);
    column->Read(in, static_cast<std::size_t>(n));
    end = in.Position();
  }
  cells_.column = std::move(column);
  cells_.first = 1;
  cells_.storedStart = 0;
  cells_.storedEnd = end;
  cells_.storedCount = n;
  desc_.flags &= ~VF_MODIFIED_DATA;
}

void CKSVariable::EnsureIndex() {
  if (cells_.indKnown && !cells_.indStale) return;
  const LONG cellType = CellType();
  const LONG n = StoredRecords();
  const LONG b = cells_.blockSize;
  if (FixedSlotWidth(cellType) != 0 || b <= 0) {
    cells_.ind.clear();
    SetRecordsEnd(static_cast<ULONGLONG>(n) * FixedSlotWidth(cellType));
    cells_.indKnown = true;
    cells_.indStale = false;
    return;
  }
  if (cells_.indStale || n == 0) {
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
  cells_.ind = std::move(entries);
  cells_.endKnown = false;
  cells_.indKnown = true;
  cells_.indStale = false;
}

ULONGLONG CKSVariable::RecordsEnd() {
  if (cells_.endKnown) return cells_.recordsEnd;
  const LONG cellType = CellType();
  const LONG n = StoredRecords();
  if (const std::size_t w = FixedSlotWidth(cellType)) {
    SetRecordsEnd(static_cast<ULONGLONG>(n) * w);
    return cells_.recordsEnd;
  }
  EnsureIndex();
  if (cells_.endKnown) return cells_.recordsEnd;
  if (n == 0 || cells_.ind.empty()) {
    SetRecordsEnd(0);
    return 0;
  }
  // Step over the records of the last stored block.
  ComPtr<IStream> data = OpenStreamOf(Storage(), ks_format::kDataStream);
  CStreamIO in(data, ks_format::kDataStream);
  in.SeekTo(cells_.ind.back());
  const LONG last = n - static_cast<LONG>(cells_.ind.size() - 1) * cells_.blockSize;
  for (LONG i = 0; i < last; ++i) SkipStoredRecord(in, cellType);
  SetRecordsEnd(in.Position());
  return cells_.recordsEnd;
}

void CKSVariable::RebuildIndex() {
  const LONG cellType = CellType();
  const LONG n = StoredRecords();
  const LONG b = cells_.blockSize;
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
  cells_.ind = std::move(starts);
  SetRecordsEnd(end);
  cells_.indKnown = true;
  cells_.indStale = false;
  WriteIndexStream();
}

void CKSVariable::CheckStoredRecords() {
  const LONG cellType = CellType();
  const LONG n = desc_.recordCount;
  const LONG b = cells_.blockSize;
  // Fixed slots hold any bytes; their size was checked by the load.
  if (n == 0 || FixedSlotWidth(cellType) != 0) return;
  IStorage* stg = Storage();
  std::vector<ULONGLONG> starts;
  ULONGLONG end = 0;
  {
    ComPtr<IStream> data = OpenStreamOf(stg, ks_format::kDataStream);
    CStreamIO in(data, ks_format::kDataStream);
    for (LONG r = 0; r < n; ++r) {
      if (b > 0 && r % b == 0) starts.push_back(in.Position());
      SkipStoredRecord(in, cellType);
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
  cells_.ind = std::move(starts);
  SetRecordsEnd(end);
  cells_.indKnown = true;
  cells_.indStale = !same;
}

void CKSVariable::VisitStoredLongs(const std::function<void(LONG, const LONG*, std::size_t)>& fn) {
  const LONG cellType = CellType();
  if (cellType != CT_LONG && cellType != CT_LONG_VECTOR) return;
  const LONG n = desc_.recordCount;
  if (n == 0) return;
  if (Loaded() && IsWhole()) {
    CCellValue cell;
    for (LONG r = 1; r <= n; ++r) {
      cells_.column->Get(static_cast<std::size_t>(r - 1), &cell);
      if (cell.State() & CF_EMPTY) continue;
      if (cell.Type() == CT_LONG) {
        const LONG v = cell.LongValue();
        fn(r, &v, 1);
      } else {
        const std::vector<LONG> refs = cell.LongVector();
        fn(r, refs.data(), refs.size());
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
      continue;
    }
    if (flags & CF_EMPTY) continue;
    const LONG count = in.ReadCount(4, "element count");
    refs.resize(static_cast<std::size_t>(count));
    for (LONG& v : refs) v = in.ReadI4();
    fn(r, refs.data(), refs.size());
  }
}

void CKSVariable::WriteIndexStream() {
  IStorage* stg = Storage();
  ComPtr<IStream> ind = OpenOrCreateStream(stg, ks_format::kIndStream);
  CStreamIO out(ind, ks_format::kIndStream);
  const std::size_t records = static_cast<std::size_t>(StoredRecords());
  const std::size_t block = static_cast<std::size_t>(cells_.blockSize);
  // The length of "data" goes into the entry after the last block only when
  // the block size divides the record count.
  const ULONGLONG length = (block > 0 && records > 0 && records % block == 0) ? RecordsEnd() : 0;
  WriteIndex(out, cells_.ind, records, block, length);
  out.Finish();
}

void CKSVariable::LoadBlock(LONG r, bool indRebuilt) {
  const LONG cellType = CellType();
  const std::size_t w = FixedSlotWidth(cellType);
  const LONG b = cells_.blockSize;
  const LONG n = desc_.recordCount;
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
      if (static_cast<std::size_t>(k) >= cells_.ind.size()) in.Fail("no block " + std::to_string(k) + " in \"ind\"");
      start = cells_.ind[k];
      last = static_cast<std::size_t>(k + 1) == cells_.ind.size();
      limit = last ? 0 : cells_.ind[k + 1];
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
  cells_.column = std::move(column);
  cells_.first = s + 1;
  cells_.storedStart = start;
  cells_.storedEnd = end;
  cells_.storedCount = count;
}

void CKSVariable::FlushCells() { WriteWindow(); }

void CKSVariable::WriteWindow() {
  if (!(desc_.flags & VF_MODIFIED_DATA)) return;
  if (!Loaded() && desc_.recordCount > 0) {
    // Nothing in memory differs from "data".
    desc_.flags &= ~VF_MODIFIED_DATA;
    return;
  }
  if (IsWhole()) {
    const bool forced = cells_.forceWhole;
    RewriteAll(forced ? cells_.blockSize : 0);
    if (forced) {
      DropWindow();
      cells_.forceWhole = false;
    }
  } else {
    WriteBlock();
  }
  desc_.flags &= ~VF_MODIFIED_DATA;
  unsaved_ = true;
}

void CKSVariable::RewriteAll(LONG blockSize) {
  IStorage* stg = Storage();
  const LONG n = desc_.recordCount;
  const LONG cellType = CellType();
  const bool fixed = FixedSlotWidth(cellType) != 0;
  if (n == 0) {
    DestroyIfPresent(stg, ks_format::kDataStream);
    DestroyIfPresent(stg, ks_format::kIndStream);
    cells_.ind.clear();
    SetRecordsEnd(0);
    cells_.indKnown = true;
    cells_.indStale = false;
    cells_.storedStart = cells_.storedEnd = 0;
    cells_.storedCount = 0;
    return;
  }
  std::vector<ULONGLONG> starts;
  ULONGLONG length = 0;
  {
    ComPtr<IStream> data = OpenOrCreateStream(stg, ks_format::kDataStream);
    CStreamIO out(data, ks_format::kDataStream);
    cells_.column->Write(out, 0, cells_.column->Size(), 1, static_cast<std::size_t>(blockSize),
                         fixed ? nullptr : &starts);
    length = out.Position();
    out.Finish();
  }
  cells_.storedStart = 0;
  cells_.storedEnd = length;
  cells_.storedCount = n;
  SetRecordsEnd(length);
  cells_.indStale = false;
  if (fixed) {
    DestroyIfPresent(stg, ks_format::kIndStream);
    cells_.ind.clear();
    cells_.indKnown = true;
    return;
  }
  const LONG keep = cells_.blockSize;
  cells_.blockSize = blockSize;
  cells_.ind = std::move(starts);
  try {
    WriteIndexStream();
  } catch (...) {
    cells_.blockSize = keep;
    cells_.indKnown = false;
    throw;
  }
  cells_.blockSize = keep;
  // The entries describe blocks of `blockSize`; they serve the window only
  // when that is the variable's own block size.
  cells_.indKnown = blockSize == keep && keep > 0;
}

void CKSVariable::WriteBlock() {
  const LONG cellType = CellType();
  const std::size_t w = FixedSlotWidth(cellType);
  const LONG b = cells_.blockSize;
  const LONG n = desc_.recordCount;
  const LONG first = cells_.first;
  const LONG count = static_cast<LONG>(cells_.column->Size());
  const LONG delta = count - cells_.storedCount;
  const LONG following = n - (first - 1 + count);
  IStorage* stg = Storage();

  if (w) {
    const ULONGLONG start = static_cast<ULONGLONG>(first - 1) * w;
    const ULONGLONG oldEnd = static_cast<ULONGLONG>(n - delta) * w;
    if (delta == 0 || following == 0) {
      ComPtr<IStream> data = OpenOrCreateStream(stg, ks_format::kDataStream);
      CStreamIO out(data, ks_format::kDataStream);
      out.SeekTo(start);
      cells_.column->Write(out, 0, static_cast<std::size_t>(count), first, 0, nullptr);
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
        cells_.column->Write(out, 0, static_cast<std::size_t>(count), first, 0, nullptr);
        out.Flush();
        CopyRange(data, cells_.storedEnd, oldEnd - cells_.storedEnd, fresh);
      }
      SwapInNewData(stg);
      guard.stg = nullptr;
    }
    cells_.storedStart = start;
    cells_.storedEnd = start + static_cast<ULONGLONG>(count) * w;
    cells_.storedCount = count;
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
    cells_.column->Write(out, 0, static_cast<std::size_t>(count), first, static_cast<std::size_t>(b), &starts);
    out.Flush();
    bytes.resize(static_cast<std::size_t>(out.Position()));
    COM_CHECK(mem->Seek(0, STREAM_SEEK_SET, nullptr));
    ULONG got = 0;
    if (!bytes.empty()) COM_CHECK(mem->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got));
  }
  const ULONGLONG newLength = bytes.size();
  const ULONGLONG oldLength = cells_.storedEnd - cells_.storedStart;
  const ULONGLONG start = cells_.storedStart;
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
    cells_.ind.resize(std::min(cells_.ind.size(), k));
    for (ULONGLONG s : starts) cells_.ind.push_back(start + s);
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
    std::vector<ULONGLONG> entries(cells_.ind.begin(), cells_.ind.begin() + std::min(cells_.ind.size(), k));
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
          if (static_cast<std::size_t>(oldBlock) >= cells_.ind.size()) in.Fail("no stored block for a boundary");
          in.SeekTo(cells_.ind[oldBlock]);
          for (LONG i = oldBlock * b + 1; i < oldRecord; ++i) SkipStoredRecord(in, cellType);
          const ULONGLONG at = in.Position();
          if (at < cells_.storedEnd) in.Fail("block boundary inside the stored window");
          // The record starts inside its stored block: before the next
          // block's start (or the end of the records), and after the
          // boundary found before it.
          const std::size_t next = static_cast<std::size_t>(oldBlock) + 1;
          const ULONGLONG blockEnd = next < cells_.ind.size() ? cells_.ind[next] : oldEnd;
          if (at >= blockEnd) in.Fail("block boundary passes the next stored block");
          const ULONGLONG entry = at - cells_.storedEnd + shift;
          if (!entries.empty() && entry <= entries.back()) in.Fail("block boundaries out of order");
          entries.push_back(entry);
        }
      }
      ComPtr<IStream> fresh;
      COM_CHECK(stg->CreateStream(ks_format::kNewDataStream, ks_format::kElementMode | STGM_CREATE, 0, 0,
                                  fresh.Put()));
      CopyRange(data, 0, start, fresh);
      writeAt(fresh, start);
      CopyRange(data, cells_.storedEnd, oldEnd - cells_.storedEnd, fresh);
    }
    SwapInNewData(stg);
    guard.stg = nullptr;
    SetRecordsEnd(oldEnd - oldLength + newLength);
    cells_.ind = std::move(entries);
  }
  cells_.storedEnd = start + newLength;
  cells_.storedCount = count;
  if (!(delta == 0 && newLength == oldLength && following > 0)) WriteIndexStream();
  // A window that no longer matches one block is dropped; the last block
  // stays for the appends that usually follow.
  if ((delta != 0 && following > 0) || count > b) DropWindow();
}

bool CKSVariable::BeginWhole() {
  if (IsWhole()) {
    if (!Loaded()) LoadAll();
    return false;
  }
  WriteWindow();
  DropWindow();
  cells_.forceWhole = true;
  try {
    LoadAll();
  } catch (...) {
    cells_.forceWhole = false;
    DropWindow();
    throw;
  }
  return true;
}

void CKSVariable::EndWhole(bool switched) {
  if (!switched) return;
  if (desc_.flags & VF_MODIFIED_DATA) {
    // Written now; should that fail, the records stay in memory and a later
    // write or the save tries again.
    WriteWindow();
    return;
  }
  cells_.forceWhole = false;
  DropWindow();
}

void CKSVariable::TransformStream(const CellFn& fn) {
  // Window mode: the records are streamed from "data" into "newdata" with
  // the block starts of the current block size.
  WriteWindow();
  DropWindow();
  const LONG n = desc_.recordCount;
  if (n == 0) return;
  const LONG cellType = CellType();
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
        one->Write(out, 0, 1, r, static_cast<std::size_t>(cells_.blockSize), fixed ? nullptr : &starts);
      } else {
        scratch->Write(out, 0, 1, r, static_cast<std::size_t>(cells_.blockSize), fixed ? nullptr : &starts);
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
    cells_.ind = std::move(starts);
    cells_.indStale = false;
    cells_.indKnown = true;
    WriteIndexStream();
  }
  unsaved_ = true;
}

void CKSVariable::TransformCells(const CellFn& fn) {
  const LONG n = desc_.recordCount;
  if (n == 0) return;
  if (IsWhole()) {
    if (!Loaded()) LoadAll();
    CCellValue cell;
    for (LONG r = 1; r <= n; ++r) {
      const std::size_t at = static_cast<std::size_t>(r - 1);
      cells_.column->Get(at, &cell);
      if (fn(r, cell)) {
        cells_.column->Set(at, cell);
        desc_.flags |= VF_MODIFIED_DATA;
      }
    }
    return;
  }
  TransformStream(fn);
}

void CKSVariable::VisitCells(const std::function<void(LONG, const CCellValue&)>& fn) {
  CCellValue cell;
  for (LONG r = 1; r <= desc_.recordCount; ++r) {
    const std::size_t at = Reach(r);
    cells_.column->Get(at, &cell);
    fn(r, cell);
  }
}

// --- Block size and loading mode ---------------------------------------------------

void CKSVariable::ApplyBootSize(LONG blockSize) {
  if (blockSize < 0) blockSize = 0;
  if (blockSize == cells_.blockSize || (desc_.flags & VF_FULL_LOADING)) return;
  if (IsComputed()) {
    cells_.blockSize = blockSize;
    return;
  }
  if (Loaded() && IsWhole() && (desc_.flags & VF_MODIFIED_DATA)) {
    // Every record is in memory and newer than "data": it is laid out for
    // the new block size when it is written.
    cells_.blockSize = blockSize;
    cells_.forceWhole = blockSize > 0;
    cells_.indKnown = false;
    return;
  }
  WriteWindow();
  if (blockSize > 0 || !IsWhole()) DropWindow();
  cells_.forceWhole = false;
  cells_.blockSize = blockSize;
  cells_.indKnown = false;
  // Variable records: "ind" follows the new block size (rebuilt when the
  // stream is next used or saved).
  if (desc_.recordCount > 0 && FixedSlotWidth(CellType()) == 0) cells_.indStale = true;
}

void CKSVariable::SetFullLoading(bool on) {
  const bool was = desc_.flags & VF_FULL_LOADING;
  if (on == was) return;
  if (on) {
    EnterFullLoading();
  } else {
    desc_.flags = (desc_.flags & ~VF_FULL_LOADING) | VF_MODIFIED_DESC;
    LeaveFullLoading();
  }
}

void CKSVariable::EnterFullLoading() {
  WriteWindow();
  DropWindow();
  cells_.forceWhole = false;
  desc_.flags |= VF_FULL_LOADING | VF_MODIFIED_DESC;
  cells_.blockSize = 0;
  cells_.indKnown = false;
  if (desc_.recordCount > 0 && !IsComputed()) {
    LoadAll();
    // The next save writes the whole data anew, without blocks.
    desc_.flags |= VF_MODIFIED_DATA;
  }
}

void CKSVariable::LeaveFullLoading() {
  const LONG b = parent_ ? parent_->BootSize() : 0;
  if (b <= 0 || IsComputed() || desc_.recordCount == 0 || !(desc_.flags & VF_MODIFIED_DATA)) {
    if (b > 0 && desc_.recordCount > 0 && !IsComputed()) {
      DropWindow();
      if (FixedSlotWidth(CellType()) == 0) cells_.indStale = true;
    }
    cells_.blockSize = b;
    cells_.indKnown = false;
    return;
  }
  // The records go back into "data" in blocks of the new size and leave
  // memory.
  cells_.blockSize = b;
  cells_.forceWhole = true;
  cells_.indKnown = false;
  desc_.flags |= VF_MODIFIED_DATA;
  WriteWindow();
}

}  // namespace tessel
