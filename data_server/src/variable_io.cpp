// CKSVariable: its storage element "m<matrix>v<variable>" (layouts in
// variable_storage.h).
#include "ks_interfaces/ks_results.h"
#include "matrix.h"
#include "variable.h"

namespace tessel {
namespace {

// Throws when the stream is missing. Nothing is created here, so callers that may meet an absent
// stream open it themselves, as Save does.
ComPtr<IStream> OpenStream(IStorage* stg, const char16_t* name) {
  ComPtr<IStream> s;
  COM_CHECK(stg->OpenStream(name, nullptr, ks_format::kElementMode, 0, s.Put()));
  return s;
}

// An element that is already absent counts as removed, while other failures throw. Callers can
// therefore clear a name before creating it anew without testing for it first.
void DestroyIfPresent(IStorage* stg, const char16_t* name) {
  HRESULT hr = stg->DestroyElement(name);
  if (FAILED(hr) && hr != STG_E_FILENOTFOUND) COM_THROW(hr);
}

// Reads `count` records of a column from the stream "data" of `stg`, after
// checking that they can fit in it.
std::unique_ptr<CColumn> ReadColumn(IStorage* stg, LONG cellType, LONG count) {
  std::unique_ptr<CColumn> column = MakeColumn(cellType);
  // With no records the stream is not opened at all, because Save removes "data" when the count is
  // zero.
  if (!column || count == 0) return column;
  ComPtr<IStream> data = OpenStream(stg, ks_format::kDataStream);
  CStreamIO in(data, ks_format::kDataStream);
  const std::size_t width = FixedSlotWidth(cellType);
  // Width 0 means records of varying length, which take at least their flag byte. Three records in
  // 5-byte slots need 15 bytes, three varying ones at least 3. The count is widened before the
  // product, so that cannot overflow a LONG, and a negative count becomes a huge number that is
  // refused as well.
  const ULONGLONG minBytes = static_cast<ULONGLONG>(count) * (width ? width : 1);
  if (minBytes > in.Remaining()) in.Fail(std::to_string(count) + " records do not fit in the stream");
  column->Read(in, static_cast<std::size_t>(count));
  return column;
}

}  // namespace

// Only Save passes `create`; the readers pass false, so a missing element is an error for them.
// The single check below covers whichever call came last.
ComPtr<IStorage> CKSVariable::OpenStorage(IStorage* work, bool create) const {
  ComPtr<IStorage> stg;
  HRESULT hr = work->OpenStorage(storageName_.c_str(), nullptr, ks_format::kElementMode, nullptr, 0, stg.Put());
  if (hr == STG_E_FILENOTFOUND && create)
    hr = work->CreateStorage(storageName_.c_str(), ks_format::kElementMode, 0, 0, stg.Put());
  COM_CHECK(hr);
  return stg;
}

// Takes a new block size, with negative values as 0. Only the index of varying-length records
// depends on it, so the data is marked for Save only when such records exist and the effective
// size changes. Under VF_FULL_LOADING that size is 0 before and after, so going from 100 to 50
// marks nothing.
void CKSVariable::ApplyBootSize(LONG blockSize) {
  if (blockSize < 0) blockSize = 0;
  if (blockSize == blockSize_) return;
  // Must be taken before blockSize_ changes, or the comparison below would find no difference.
  const std::size_t before = IndexBlockSize();
  blockSize_ = blockSize;
  const LONG cellType = CellType();
  if (IndexBlockSize() != before && desc_.recordCount > 0 && cellType != 0 && FixedSlotWidth(cellType) == 0)
    desc_.flags |= VF_MODIFIED_DATA;
}

std::size_t CKSVariable::IndexBlockSize() const {
  return (desc_.flags & VF_FULL_LOADING) ? 0 : static_cast<std::size_t>(blockSize_);
}

// Makes "ind" anew from the stored bytes alone by stepping over each record, for variables whose
// cells were not read into a column. Fixed slots need no index, since a record's offset follows
// from its number.
void CKSVariable::RebuildStoredIndex(IStorage* stg) const {
  const LONG cellType = CellType();
  if (cellType == 0 || FixedSlotWidth(cellType) != 0) return;
  ComPtr<IStream> data = OpenStream(stg, ks_format::kDataStream);
  CStreamIO in(data, ks_format::kDataStream);
  const std::size_t block = IndexBlockSize();
  std::vector<ULONGLONG> starts;
  const std::size_t element = cellType == CT_LONG_VECTOR ? 4 : 8;
  for (LONG r = 0; r < desc_.recordCount; ++r) {
    // With blocks of 100 and 250 records, this notes the offsets of records 0, 100 and 200. A
    // block size of 0 leaves the list empty.
    if (block > 0 && static_cast<std::size_t>(r) % block == 0) starts.push_back(in.Position());
    // An empty cell is stored as its flag byte alone, so reading on would eat into the next
    // record.
    if (in.ReadByte() & CF_EMPTY) continue;
    if (cellType == CT_STRING) {
      in.ReadBstr();
    } else {
      const LONG n = in.ReadCount(element, "element count");
      in.Skip(static_cast<ULONGLONG>(n) * element);
    }
  }
  // The end of the last counted record, which need not be the size of the stream.
  const ULONGLONG length = in.Position();
  data = nullptr;
  DestroyIfPresent(stg, ks_format::kIndStream);
  ComPtr<IStream> ind;
  COM_CHECK(stg->CreateStream(ks_format::kIndStream, ks_format::kElementMode, 0, 0, ind.Put()));
  CStreamIO out(ind, ks_format::kIndStream);
  WriteIndex(out, starts, static_cast<std::size_t>(desc_.recordCount), block, length);
  out.Finish();
}

void CKSVariable::Load(IStorage* work) {
  ComPtr<IStorage> stg = OpenStorage(work, false);
  {
    // The description comes first: the record count it gives decides how much of "data" is read.
    ComPtr<IStream> d = OpenStream(stg, ks_format::kDescStream);
    CStreamIO in(d, ks_format::kDescStream);
    desc_.Read(in);
  }
  // The dictionary ("values") stays as stored until the value dictionary
  // reads it; its count is kept in the description.
  column_ = ReadColumn(stg, CellType(), desc_.recordCount);
  // The flags were just read from the stream, and what is now in memory matches the storage, so no
  // mark may remain.
  desc_.flags &= ~(VF_MODIFIED_DESC | VF_MODIFIED_VALUES | VF_MODIFIED_DATA);
}

void CKSVariable::Save(IStorage* work) {
  if (!IsModified()) return;
  ComPtr<IStorage> stg = OpenStorage(work, true);
  if (desc_.flags & VF_MODIFIED_DATA) {
    if (desc_.recordCount == 0) {
      DestroyIfPresent(stg, ks_format::kDataStream);
      DestroyIfPresent(stg, ks_format::kIndStream);
    } else if (column_) {
      ComPtr<IStream> data;
      HRESULT hr = stg->OpenStream(ks_format::kDataStream, nullptr, ks_format::kElementMode, 0, data.Put());
      if (hr == STG_E_FILENOTFOUND)
        hr = stg->CreateStream(ks_format::kDataStream, ks_format::kElementMode, 0, 0, data.Put());
      COM_CHECK(hr);
      CStreamIO out(data, ks_format::kDataStream);
      std::vector<ULONGLONG> blockStarts;
      const std::size_t block = IndexBlockSize();
      // Block starts are gathered only for varying-length records; for fixed slots the null
      // pointer says none are wanted, and no "ind" is written below.
      column_->Write(out, block, column_->FixedSlots() ? nullptr : &blockStarts);
      const ULONGLONG length = out.Position();
      out.Finish();
      if (!column_->FixedSlots()) {
        // Removed and created again, so that no entries of a longer earlier index stay behind the
        // new ones.
        DestroyIfPresent(stg, ks_format::kIndStream);
        ComPtr<IStream> ind;
        COM_CHECK(stg->CreateStream(ks_format::kIndStream, ks_format::kElementMode, 0, 0, ind.Put()));
        CStreamIO iout(ind, ks_format::kIndStream);
        WriteIndex(iout, blockStarts, static_cast<std::size_t>(desc_.recordCount), block, length);
        iout.Finish();
      }
    } else {
      // Stored data without column kind stay as they are; only the index
      // follows a new block size.
      RebuildStoredIndex(stg);
    }
    // Cleared only after the data and its index are written, so a throw above leaves the mark for
    // another Save.
    desc_.flags &= ~VF_MODIFIED_DATA;
  }
  if (desc_.flags & VF_MODIFIED_VALUES) {
    // Only an emptied dictionary is ever marked here; its stream goes.
    DestroyIfPresent(stg, ks_format::kValuesStream);
    desc_.flags &= ~VF_MODIFIED_VALUES;
  }
  if (desc_.flags & VF_MODIFIED_DESC) {
    // Cleared before Write, so the stored flags do not carry the mark.
    desc_.flags &= ~VF_MODIFIED_DESC;
    DestroyIfPresent(stg, ks_format::kDescStream);
    ComPtr<IStream> d;
    COM_CHECK(stg->CreateStream(ks_format::kDescStream, ks_format::kElementMode, 0, 0, d.Put()));
    CStreamIO out(d, ks_format::kDescStream);
    desc_.Write(out);
    out.Finish();
  }
}

void CKSVariable::DestroyStorage(IStorage* work) {
  HRESULT hr = work->DestroyElement(storageName_.c_str());
  if (FAILED(hr) && hr != STG_E_FILENOTFOUND) COM_THROW(hr);
}

// A computed variable can be recalculated instead of read. Others need a column to replace and
// must not have VT_SELECT.
bool CKSVariable::CanReload() const {
  if (IsComputed()) return true;
  return column_ && !(desc_.type & VT_SELECT);
}

// Reads everything into `staged` and leaves the variable untouched, so a failure here costs
// nothing. CommitReload then puts it in place.
void CKSVariable::ReadForReload(IStorage* work, Reloaded* staged) const {
  if (IsComputed()) return;
  ComPtr<IStorage> stg = OpenStorage(work, false);
  CVariableDesc stored;
  {
    ComPtr<IStream> d = OpenStream(stg, ks_format::kDescStream);
    CStreamIO in(d, ks_format::kDescStream);
    stored.Read(in);
  }
  staged->recordCount = stored.recordCount;
  staged->flagsEx = stored.flagsEx;
  staged->dataModified = false;
  staged->column = ReadColumn(stg, CellType(), stored.recordCount);
}

// Swaps rather than copies, so `staged` ends up with the previous state and a second call with it
// brings that back. A computed variable is only marked for recalculation, and `staged` stays as it
// was.
void CKSVariable::CommitReload(Reloaded& staged) {
  if (IsComputed()) {
    MarkRecalculate();
    return;
  }
  std::swap(desc_.recordCount, staged.recordCount);
  std::swap(desc_.flagsEx, staged.flagsEx);
  std::swap(column_, staged.column);
  // Saved before the flags are overwritten. If the data was modified and the staged data is not,
  // the mark is cleared here and `staged` receives true, ready for the way back.
  const bool modified = desc_.flags & VF_MODIFIED_DATA;
  desc_.flags = staged.dataModified ? (desc_.flags | VF_MODIFIED_DATA) : (desc_.flags & ~VF_MODIFIED_DATA);
  staged.dataModified = modified;
}

}  // namespace tessel
