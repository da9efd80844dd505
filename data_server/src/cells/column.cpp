#include "cells/column.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "cells/pooled_column.h"
#include "ks_interfaces/ks_results.h"

namespace tessel {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;
// The length mapped for an array: whole 2 MB pages where that adds at most
// an eighth to it, else whole ordinary pages (the part past its last whole
// 2 MB page then takes ordinary pages), so that an array of a little more
// than 2 MB does not hold twice its room.
std::size_t MappedBytes(std::size_t bytes) {
  const std::size_t huge = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (huge - bytes <= bytes / 8) return huge;
  return (bytes + kPage - 1) / kPage * kPage;
}
}  // namespace

void* AllocateLargeCellArray(std::size_t bytes) {
  const std::size_t size = MappedBytes(bytes);
  // Mapped a page larger, and trimmed to a start on a 2 MB boundary.
  void* p = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t start = (at + kHugePage - 1) & ~(kHugePage - 1);
  if (start > at) munmap(p, start - at);
  const std::uintptr_t end = at + size + kHugePage;
  if (end > start + size) munmap(reinterpret_cast<void*>(start + size), end - (start + size));
  madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);  // a hint: without it, ordinary pages
  return reinterpret_cast<void*>(start);
}

void FreeLargeCellArray(void* p, std::size_t bytes) noexcept {
  if (p) munmap(p, MappedBytes(bytes));
}

void* ResizeLargeCellArray(void* p, std::size_t oldBytes, std::size_t newBytes) {
  const std::size_t oldSize = MappedBytes(oldBytes), size = MappedBytes(newBytes);
  auto* const at = static_cast<char*>(p);
  if (newBytes < oldBytes) {
    // What the array keeps of its pages past its new end is zeroed, as its
    // growth later counts on: the rest of the last page it uses by hand,
    // whole pages by giving them back (the system zeroes them on their next
    // touch, so that a page never touched again costs nothing).
    const std::size_t page = std::min(size, (newBytes + kPage - 1) / kPage * kPage);
    std::memset(at + newBytes, 0, page - newBytes);
    if (size > page && madvise(at + page, size - page, MADV_DONTNEED) != 0) std::memset(at + page, 0, size - page);
    if (size < oldSize) munmap(at + size, oldSize - size);
    return p;
  }
  if (size == oldSize) return p;
  // Grown where it lies when the addresses behind it are free.
  if (mremap(p, oldSize, size, 0) != MAP_FAILED) {
    madvise(at + oldSize, size - oldSize, MADV_HUGEPAGE);  // a hint
    return p;
  }
  // Otherwise its pages go, without a copy, to the start of new room on a
  // 2 MB boundary (whose pages they replace); the rest of that room stays
  // as it came, zeroed.
  void* target = AllocateLargeCellArray(newBytes);
  if (mremap(p, oldSize, oldSize, MREMAP_MAYMOVE | MREMAP_FIXED, target) == MAP_FAILED) {
    FreeLargeCellArray(target, newBytes);
    throw std::bad_alloc();
  }
  return target;
}

namespace {

// Long and double cells: a value array and a flag array.
template <class T>
class CFixedColumn final : public CColumn {
 public:
  explicit CFixedColumn(LONG cellType) : type_(cellType) {}
  LONG CellType() const override { return type_; }
  std::size_t Size() const override { return flags_.size(); }
  void Append(std::size_t n) override {
    if (n == 1) {  // a record at a time, as records are appended
      values_.push_back(T{});
      flags_.push_back(CF_EMPTY);
      return;
    }
    values_.resize(values_.size() + n, T{});
    flags_.resize(flags_.size() + n, CF_EMPTY);
  }
  void InsertEmpty(std::size_t at) override {
    values_.insert(values_.begin() + at, T{});
    flags_.insert(flags_.begin() + at, CF_EMPTY);
  }
  void Erase(std::size_t at) override {
    values_.erase(values_.begin() + at);
    flags_.erase(flags_.begin() + at);
  }
  void Clear() override {
    CellArray<T>().swap(values_);
    CellArray<BYTE>().swap(flags_);
  }
  BYTE Flags(std::size_t at) const override { return flags_[at]; }
  void SetMissing(std::size_t at, bool missing) override {
    flags_[at] = missing ? (flags_[at] | CF_MISSING) : (flags_[at] & ~CF_MISSING);
  }
  void Get(std::size_t at, CCellValue* out) const override {
    out->SetType(type_);
    if (!(flags_[at] & CF_EMPTY)) {
      if constexpr (std::is_same_v<T, LONG>)
        out->SetLong(values_[at]);
      else
        out->SetDouble(values_[at]);
    }
    out->SetState(flags_[at]);
  }
  void Set(std::size_t at, const CCellValue& in) override {
    flags_[at] = in.State();
    if (in.State() & CF_EMPTY)
      values_[at] = T{};
    else if constexpr (std::is_same_v<T, LONG>)
      values_[at] = in.LongValue();
    else
      values_[at] = in.DoubleValue();
  }
  HRESULT GetAll(std::size_t at, VARIANT* out) const override {
    VariantClear(out);
    if (flags_[at] & CF_EMPTY) return S_OK;
    if constexpr (std::is_same_v<T, LONG>) {
      out->vt = VT_I4;
      out->lVal = values_[at];
    } else {
      out->vt = type_ == CT_DATE ? VT_DATE : VT_R8;
      out->dblVal = values_[at];
    }
    return S_OK;
  }
  bool FixedSlots() const override { return true; }
  void ReserveForRead(std::size_t records, ULONGLONG bytes) override {
    // A record takes its flag and its value in the stream.
    const std::size_t n =
        flags_.size() + static_cast<std::size_t>(std::min<ULONGLONG>(records, bytes / (1 + sizeof(T))));
    values_.reserve(n);
    flags_.reserve(n);
  }
  bool MakeRoom(std::size_t records, std::size_t elements, const std::function<void()>& step) override {
    (void)elements;
    const bool values = GrowRoom(values_, records, step);
    return GrowRoom(flags_, records, step) || values;
  }
  bool RoomSteps(std::size_t records, std::size_t elements, std::size_t& steps) const override {
    (void)elements;
    steps += GrowRoomSteps(values_, records) + GrowRoomSteps(flags_, records);
    return GrowRoomMoves(values_, records) || GrowRoomMoves(flags_, records);
  }
  void Read(CStreamIO& in, std::size_t count) override {
    constexpr std::size_t w = 1 + sizeof(T);
    if (count > in.Remaining() / w) in.Fail(std::to_string(count) + " records do not fit in the stream");
    const std::size_t base = flags_.size();
    values_.resize(base + count);
    flags_.resize(base + count);
    // The slots are read a run at a time and taken apart in memory: a block
    // load reads its whole block, a full load every record.
    constexpr std::size_t kRun = 2048;
    unsigned char run[kRun * w];
    for (std::size_t done = 0; done < count;) {
      const std::size_t k = std::min(kRun, count - done);
      in.ReadBytes(run, k * w);
      const unsigned char* slot = run;
      for (std::size_t i = base + done, end = i + k; i < end; ++i, slot += w) {
        flags_[i] = slot[0];
        T v;
        std::memcpy(&v, slot + 1, sizeof(T));
        values_[i] = (slot[0] & CF_EMPTY) ? T{} : v;
      }
      done += k;
    }
  }
  void Write(CStreamIO& out, std::size_t begin, std::size_t end, LONG firstRecord, std::size_t blockSize,
             std::vector<ULONGLONG>* blockStarts) const override {
    const std::size_t w = 1 + sizeof(T);
    unsigned char slot[1 + sizeof(T)];
    for (std::size_t i = begin; i < end; ++i) {
      if (blockStarts && blockSize > 0 && (static_cast<std::size_t>(firstRecord - 1) + (i - begin)) % blockSize == 0)
        blockStarts->push_back(out.Position());
      slot[0] = flags_[i];
      T v = (flags_[i] & CF_EMPTY) ? T{} : values_[i];
      std::memcpy(slot + 1, &v, sizeof(T));
      out.WriteBytes(slot, w);
    }
  }
  std::size_t MemoryBytes() const override { return values_.capacity() * sizeof(T) + flags_.capacity(); }
  std::unique_ptr<CColumn> Gather(const std::vector<LONG>& order) const override {
    auto to = std::make_unique<CFixedColumn<T>>(type_);
    const std::size_t n = order.size();
    to->values_.resize(n);  // every element written below
    to->flags_.resize(n);
    T* __restrict const values = to->values_.data();
    BYTE* __restrict const flags = to->flags_.data();
    for (std::size_t j = 0; j < n; ++j) {
      const auto i = static_cast<std::size_t>(order[j]);
      flags[j] = flags_[i];
      values[j] = values_[i];
    }
    return to;
  }
  bool KeepOnly(const std::vector<char>& keep, const std::function<void()>& part) override {
    const std::size_t n = flags_.size();
    std::size_t j = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (part && i % kCellsPart == kCellsPart - 1) part();
      if (!keep[i]) continue;
      values_[j] = values_[i];
      flags_[j] = flags_[i];
      ++j;
    }
    return KeepFirst(j);
  }
  bool KeepFirst(std::size_t n) override {
    const std::size_t before = flags_.size();
    values_.resize(n);
    flags_.resize(n);
    // Most records gone: their room goes too.
    if (n < before / 2) {
      values_.shrink_to_fit();
      flags_.shrink_to_fit();
    }
    return true;
  }
  bool RenumberLongs(const std::vector<LONG>& map, const std::function<void()>& part) override {
    if constexpr (std::is_same_v<T, LONG>) {
      const std::size_t size = map.size();
      for (std::size_t i = 0; i < flags_.size(); ++i) {
        if (part && i % kCellsPart == kCellsPart - 1) part();
        if (flags_[i] & CF_EMPTY) continue;
        const LONG v = values_[i];
        const LONG n = (v >= 1 && static_cast<std::size_t>(v) <= size) ? map[static_cast<std::size_t>(v - 1)] : 0;
        if (n > 0) {
          values_[i] = n;
        } else {
          values_[i] = 0;
          flags_[i] |= CF_EMPTY;
        }
      }
      return true;
    } else {
      (void)map, (void)part;
      return false;
    }
  }
  bool RawCells(const BYTE** flags, const void** values) const override {
    *flags = flags_.data();
    *values = values_.data();
    return true;
  }

 private:
  LONG type_;
  CellArray<T> values_;
  CellArray<BYTE> flags_;
};

// String cells: per record a flag byte and a slice of one pool of UTF-16
// code units (pooled_column.h).
struct StringSlice {
  std::uint32_t start = 0;
  std::uint32_t count = 0;  // code units
  bool isNull = false;      // a non-empty cell holding a null string (as read)
};

class CStringColumn final : public CPooledColumn<char16_t, StringSlice, 65536> {
 public:
  LONG CellType() const override { return CT_STRING; }
  void Get(std::size_t at, CCellValue* out) const override {
    out->SetType(CT_STRING);
    if (!(flags_[at] & CF_EMPTY)) out->SetString(MakeBstr(SliceAt(at)));
    out->SetState(flags_[at]);
  }
  void Set(std::size_t at, const CCellValue& in) override {
    Replace(at, in.State(), [&] {
      BSTR s = in.StringValue();
      if (!s) return StringSlice{0, 0, true};
      const std::u16string_view v = BstrView(s);
      return Store(v.data(), v.size());
    });
  }
  bool KeepOnly(const std::vector<char>& keep, const std::function<void()>& part) override {
    KeepCellsOnly(keep, part);
    return true;
  }
  bool KeepFirst(std::size_t n) override {
    KeepFirstCells(n);
    return true;
  }
  std::unique_ptr<CColumn> Gather(const std::vector<LONG>& order) const override {
    auto to = std::make_unique<CStringColumn>();
    to->GatherFrom(*this, order);
    return to;
  }
  HRESULT GetAll(std::size_t at, VARIANT* out) const override {
    VariantClear(out);
    if (flags_[at] & CF_EMPTY) return S_OK;
    const StringSlice slice = SliceAt(at);
    BSTR b = MakeBstr(slice).Detach();
    if (!b && !slice.isNull) return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
    out->bstrVal = b;
    return S_OK;
  }
  void Read(CStreamIO& in, std::size_t count) override {
    ReadRecords(in, count, [&](StringSlice& slice) {
      LONG len = in.ReadI4();
      if (len == 0) {
        slice = StringSlice{0, 0, true};
        return;
      }
      if (len < 2 || (len & 1) || static_cast<ULONGLONG>(len) > in.Remaining())
        in.Fail("bad string length " + std::to_string(len));
      const std::size_t units = static_cast<std::size_t>(len - 2) / 2;
      if (pool_.size() + units > std::numeric_limits<std::uint32_t>::max()) COM_THROW(E_OUTOFMEMORY);
      slice = StringSlice{static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(units), false};
      pool_.resize(pool_.size() + units);
      in.ReadBytes(pool_.data() + slice.start, units * 2);
      char16_t terminator;
      in.ReadBytes(&terminator, 2);
    });
  }
  void Write(CStreamIO& out, std::size_t begin, std::size_t end, LONG firstRecord, std::size_t blockSize,
             std::vector<ULONGLONG>* blockStarts) const override {
    WriteRecords(out, begin, end, firstRecord, blockSize, blockStarts, [&](const StringSlice& s) {
      out.WriteString(std::u16string_view(pool_.data() + s.start, s.count), s.isNull);
    });
  }

 private:
  _bstr_t MakeBstr(const StringSlice& s) const {
    if (s.isNull) return _bstr_t();
    BSTR b = SysAllocStringLen(pool_.data() + s.start, s.count);
    if (!b) COM_THROW(E_OUTOFMEMORY);
    return _bstr_t(b, false);
  }
};

}  // namespace

std::unique_ptr<CColumn> MakeColumn(LONG cellType) {
  switch (cellType) {
    case CT_LONG:
      return std::make_unique<CFixedColumn<LONG>>(CT_LONG);
    case CT_DOUBLE:
    case CT_DATE:
      return std::make_unique<CFixedColumn<double>>(cellType);
    case CT_STRING:
      return std::make_unique<CStringColumn>();
    case CT_LONG_VECTOR:
    case CT_DOUBLE_VECTOR:
    case CT_DATE_VECTOR:
      return MakeVectorColumn(cellType);
    default:
      return nullptr;
  }
}

std::unique_ptr<CColumn> GatherCells(const CColumn& from, const std::vector<LONG>& order) {
  if (std::unique_ptr<CColumn> to = from.Gather(order)) return to;
  std::unique_ptr<CColumn> to = MakeColumn(from.CellType());
  to->Append(order.size());
  CCellValue cell;
  for (std::size_t j = 0; j < order.size(); ++j) {
    from.Get(static_cast<std::size_t>(order[j]), &cell);
    to->Set(j, cell);
  }
  return to;
}

KeptRecords KeptRecords::FromRemoved(const std::vector<char>& remove) {
  KeptRecords r;
  const std::size_t n = remove.size();
  r.keep.resize(n);
  r.firstRemoved = n;
  for (std::size_t i = 0; i < n; ++i) {
    const char k = remove[i] ? 0 : 1;
    r.keep[i] = k;
    r.kept += static_cast<std::size_t>(k);
    if (!k && r.firstRemoved == n) r.firstRemoved = i;
  }
  // Every record before the first removed one is kept: when they are all
  // that is kept, every record from there on goes.
  r.tail = r.kept == r.firstRemoved;
  return r;
}

std::unique_ptr<CColumn> KeepCells(const CColumn& from, const std::vector<char>& keep,
                                   const std::function<void()>& part) {
  std::size_t kept = 0;
  for (char k : keep) kept += k ? 1 : 0;
  // The kept cells gathered a column at a time (what setting them one by
  // one gives, without a cell value per record).
  std::vector<LONG> order;
  order.reserve(kept);
  for (std::size_t i = 0; i < from.Size(); ++i)
    if (keep[i]) order.push_back(static_cast<LONG>(i));
  if (part && from.Size() >= kCellsPart) part();
  if (std::unique_ptr<CColumn> to = from.Gather(order)) return to;
  std::unique_ptr<CColumn> to = MakeColumn(from.CellType());
  to->Append(kept);
  CCellValue cell;
  std::size_t j = 0;
  for (std::size_t i = 0; i < from.Size(); ++i) {
    if (part && i % kCellsPart == kCellsPart - 1) part();
    if (!keep[i]) continue;
    from.Get(i, &cell);
    to->Set(j++, cell);
  }
  return to;
}

void SkipStoredRecord(CStreamIO& in, LONG cellType) {
  if (in.ReadByte() & CF_EMPTY) return;
  switch (cellType) {
    case CT_STRING: {
      LONG len = in.ReadI4();
      if (len == 0) return;
      if (len < 2 || (len & 1)) in.Fail("bad string length " + std::to_string(len));
      in.Skip(static_cast<ULONGLONG>(len));
      return;
    }
    case CT_LONG_VECTOR:
      in.Skip(static_cast<ULONGLONG>(in.ReadCount(4, "element count")) * 4);
      return;
    case CT_DOUBLE_VECTOR:
    case CT_DATE_VECTOR:
      in.Skip(static_cast<ULONGLONG>(in.ReadCount(8, "element count")) * 8);
      return;
    default:
      COM_THROW(KS_E_BAD_TYPE);
  }
}

std::size_t FixedSlotWidth(LONG cellType) {
  switch (cellType) {
    case CT_LONG:
      return 5;
    case CT_DOUBLE:
    case CT_DATE:
      return 9;
    default:
      return 0;
  }
}

}  // namespace tessel
