// The column of the multi-valued cell types: CT_LONG_VECTOR (codes, longs,
// record references) and CT_DOUBLE_VECTOR / CT_DATE_VECTOR.
//
// Per record a flag byte and a slice (start, count) of one pool of elements.
// A changed cell gets a new slice at the end of the pool; the pool is
// compacted when more than half of it is no longer referred to. Stored as
// variable records: flag byte, then unless CF_EMPTY an I4 count n and n
// values (I4 or 8-byte double).
#include <algorithm>
#include <cstring>
#include <limits>

#include "column.h"
#include "com/safearray.h"
#include "ks_interfaces/ks_results.h"

namespace tessel {
namespace {

// Keeps cells that hold lists of values, with all lists packed into one shared vector, and
// converts them to cell values, to arrays of variants and to stream records. Flags and slices run
// in parallel by position, so whatever adds or removes a cell changes both. Set and Read only
// append to the pool; Set and Erase count what they leave behind and may then trigger a compaction
// that renumbers every slice. Slice starts are therefore valid only until the next change.
template <class T>
class CVectorColumn final : public CColumn {
 public:
  explicit CVectorColumn(LONG cellType) : type_(cellType) {}
  LONG CellType() const override { return type_; }
  std::size_t Size() const override { return flags_.size(); }
  void Append(std::size_t n) override {
    slices_.resize(slices_.size() + n, Slice{});
    flags_.resize(flags_.size() + n, CF_EMPTY);
  }
  void InsertEmpty(std::size_t at) override {
    slices_.insert(slices_.begin() + at, Slice{});
    flags_.insert(flags_.begin() + at, CF_EMPTY);
  }
  void Erase(std::size_t at) override {
    // The count has to be taken before the slice is erased. An empty cell adds 0.
    garbage_ += slices_[at].count;
    slices_.erase(slices_.begin() + at);
    flags_.erase(flags_.begin() + at);
    MaybeCompact();
  }
  void Clear() override {
    // Swapping with a temporary releases the capacity, which clear() would keep and MemoryBytes
    // would go on counting.
    std::vector<Slice>().swap(slices_);
    std::vector<BYTE>().swap(flags_);
    std::vector<T>().swap(pool_);
    garbage_ = 0;
  }
  BYTE Flags(std::size_t at) const override { return flags_[at]; }
  void SetMissing(std::size_t at, bool missing) override {
    flags_[at] = missing ? (flags_[at] | CF_MISSING) : (flags_[at] & ~CF_MISSING);
  }
  void Get(std::size_t at, CCellValue* out) const override {
    out->SetType(type_);
    const Slice& s = slices_[at];
    if (!(flags_[at] & CF_EMPTY)) {
      if constexpr (std::is_same_v<T, LONG>)
        out->SetLongs(pool_.data() + s.start, s.count);
      else
        out->SetDoubles(pool_.data() + s.start, s.count);
    }
    // Set last, so that the stored flag byte decides the final state, CF_MISSING included.
    out->SetState(flags_[at]);
  }
  void Set(std::size_t at, const CCellValue& in) override {
    garbage_ += slices_[at].count;
    slices_[at] = Slice{};
    flags_[at] = in.State();
    if (!(in.State() & CF_EMPTY)) {
      if constexpr (std::is_same_v<T, LONG>)
        slices_[at] = Store(in.LongVector().data(), in.LongVector().size());
      else
        slices_[at] = Store(in.DoubleVector().data(), in.DoubleVector().size());
    }
    // Runs only once the new slice is in place, because compaction copies just what slices refer
    // to and would drop the new values otherwise.
    MaybeCompact();
  }
  HRESULT GetAll(std::size_t at, VARIANT* out) const override {
    // The caller must pass an initialised VARIANT. An empty cell or one of zero elements leaves it
    // VT_EMPTY and still returns S_OK.
    VariantClear(out);
    const Slice& s = slices_[at];
    if ((flags_[at] & CF_EMPTY) || s.count == 0) return S_OK;
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, s.count);
    if (!psa) return E_OUTOFMEMORY;
    VARIANT* elements = nullptr;
    if (HRESULT hr = SafeArrayAccessData(psa, reinterpret_cast<void**>(&elements)); FAILED(hr)) {
      SafeArrayDestroy(psa);
      return hr;
    }
    for (std::uint32_t i = 0; i < s.count; ++i) {
      if constexpr (std::is_same_v<T, LONG>) {
        elements[i].vt = VT_I4;
        elements[i].lVal = pool_[s.start + i];
      } else {
        // Dates and doubles share the pool type and the same 8 bytes of the VARIANT, so only the
        // tag differs.
        elements[i].vt = type_ == CT_DATE_VECTOR ? VT_DATE : VT_R8;
        elements[i].dblVal = pool_[s.start + i];
      }
    }
    SafeArrayUnaccessData(psa);
    out->vt = VT_ARRAY;
    out->parray = psa;
    return S_OK;
  }
  bool FixedSlots() const override { return false; }
  void Read(CStreamIO& in, std::size_t count) override {
    // Each record takes at least its flag byte, so a count above the bytes left cannot be true;
    // checking first avoids a huge resize.
    if (count > in.Remaining()) in.Fail(std::to_string(count) + " records do not fit in the stream");
    const std::size_t base = flags_.size();
    slices_.resize(base + count);
    flags_.resize(base + count);
    for (std::size_t i = base; i < base + count; ++i) {
      flags_[i] = in.ReadByte();
      slices_[i] = Slice{};
      if (flags_[i] & CF_EMPTY) continue;
      const LONG n = in.ReadCount(sizeof(T), "element count");
      // Slice positions are 32-bit, so the pool may not grow past 4294967295 elements.
      if (pool_.size() + static_cast<std::size_t>(n) > std::numeric_limits<std::uint32_t>::max())
        COM_THROW(E_OUTOFMEMORY);
      // The start is the pool size before the resize below, which makes room for exactly these n
      // values.
      slices_[i] = Slice{static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(n)};
      pool_.resize(pool_.size() + static_cast<std::size_t>(n));
      in.ReadBytes(pool_.data() + slices_[i].start, static_cast<std::size_t>(n) * sizeof(T));
    }
  }
  void Write(CStreamIO& out, std::size_t begin, std::size_t end, LONG firstRecord, std::size_t blockSize,
             std::vector<ULONGLONG>* blockStarts) const override {
    for (std::size_t i = begin; i < end; ++i) {
      // firstRecord is the 1-based number of the record at begin. With firstRecord 3 and blockSize
      // 4, the first start noted is at i = begin + 2, record 5, since (2 + 2) % 4 is 0. The
      // position is taken before the flag byte is written.
      if (blockStarts && blockSize > 0 && (static_cast<std::size_t>(firstRecord - 1) + (i - begin)) % blockSize == 0)
        blockStarts->push_back(out.Position());
      out.WriteByte(flags_[i]);
      if (flags_[i] & CF_EMPTY) continue;
      const Slice& s = slices_[i];
      out.WriteI4(static_cast<LONG>(s.count));
      out.WriteBytes(pool_.data() + s.start, static_cast<std::size_t>(s.count) * sizeof(T));
    }
  }
  std::size_t MemoryBytes() const override {
    return slices_.capacity() * sizeof(Slice) + flags_.capacity() + pool_.capacity() * sizeof(T);
  }

 private:
  struct Slice {
    std::uint32_t start = 0;
    std::uint32_t count = 0;
  };
  Slice Store(const T* p, std::size_t n) {
    if (pool_.size() + n > std::numeric_limits<std::uint32_t>::max()) COM_THROW(E_OUTOFMEMORY);
    Slice r{static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(n)};
    pool_.insert(pool_.end(), p, p + n);
    return r;
  }
  void MaybeCompact() {
    // Small pools are left alone, and the copying is put off until at least half the pool is
    // garbage. With 40000 elements, 19999 of garbage returns here, while 20000 compacts and
    // reserves room for the other 20000.
    if (garbage_ < 16384 || garbage_ * 2 < pool_.size()) return;
    std::vector<T> pool;
    pool.reserve(pool_.size() - garbage_);
    for (std::size_t i = 0; i < slices_.size(); ++i) {
      Slice& s = slices_[i];
      if (flags_[i] & CF_EMPTY) {
        s = Slice{};
        continue;
      }
      // Lists are laid out again in cell order, so each start is the new pool's size before its
      // own elements go in.
      const auto start = static_cast<std::uint32_t>(pool.size());
      pool.insert(pool.end(), pool_.begin() + s.start, pool_.begin() + s.start + s.count);
      s.start = start;
    }
    pool_.swap(pool);
    garbage_ = 0;
  }

  LONG type_;
  std::vector<Slice> slices_;
  std::vector<BYTE> flags_;
  std::vector<T> pool_;
  std::size_t garbage_ = 0;  // elements of the pool no slice refers to
};

}  // namespace

// Date vectors use the double column and keep their own cell type, which GetAll needs. Any other
// type gives nullptr, which the caller must check.
std::unique_ptr<CColumn> MakeVectorColumn(LONG cellType) {
  switch (cellType) {
    case CT_LONG_VECTOR:
      return std::make_unique<CVectorColumn<LONG>>(cellType);
    case CT_DOUBLE_VECTOR:
    case CT_DATE_VECTOR:
      return std::make_unique<CVectorColumn<double>>(cellType);
    default:
      return nullptr;
  }
}

}  // namespace tessel
