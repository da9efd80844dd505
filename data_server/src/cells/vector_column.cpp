// The column of the multi-valued cell types: CT_LONG_VECTOR (codes, longs,
// record references) and CT_DOUBLE_VECTOR / CT_DATE_VECTOR.
//
// Per record a flag byte and a slice (start, count) of one pool of elements
// (pooled_column.h). Stored as variable records: flag byte, then unless
// CF_EMPTY an I4 count n and n values (I4 or 8-byte double).
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>

#include "cells/column.h"
#include "cells/pooled_column.h"
#include "com/safearray.h"
#include "ks_interfaces/ks_results.h"

namespace tessel {
namespace {

// Both numbers count elements of the pool, not bytes. The layout matters as well, because
// SlicesInPlace hands these structs out as a plain array of 32-bit numbers.
struct VectorSlice {
  std::uint32_t start = 0;
  std::uint32_t count = 0;
};

// T is LONG or double, and MakeVectorColumn picks which. The base class keeps flags, slices and
// pool; this class adds what depends on the element type: conversion to cells and VARIANTs, and
// the byte layout of one record.
template <class T>
class CVectorColumn final : public CPooledColumn<T, VectorSlice, 16384> {
  using Base = CPooledColumn<T, VectorSlice, 16384>;
  using Base::flags_;
  using Base::pool_;

 public:
  explicit CVectorColumn(LONG cellType) : type_(cellType) {}
  LONG CellType() const override { return type_; }
  void Get(std::size_t at, CCellValue* out) const override {
    out->SetType(type_);
    const VectorSlice s = this->SliceAt(at);
    // An empty cell gets only its type and flags; its slice is not consulted for values.
    if (!(flags_[at] & CF_EMPTY)) {
      if constexpr (std::is_same_v<T, LONG>)
        out->SetLongs(pool_.data() + s.start, s.count);
      else
        out->SetDoubles(pool_.data() + s.start, s.count);
    }
    out->SetState(flags_[at]);
  }
  // Gives direct access without a copy: the values pointer goes into the pool, so it holds only
  // until the pool next changes. An empty cell reports a count of 0 whatever its slice says.
  bool RawElements(std::size_t at, BYTE* flags, const void** values, std::uint32_t* count) const override {
    *flags = flags_[at];
    const VectorSlice s = this->SliceAt(at);
    *count = (flags_[at] & CF_EMPTY) ? 0 : s.count;
    *values = pool_.data() + s.start;
    return true;
  }
  // Returns how many cells the run covers, which can be fewer than n, so the caller must go on
  // from at plus the result. With head = 10, at = 8 and n = 5 the answer is 2; the next call, at =
  // 10 and n = 3, gets 3 slices from the shared empty table. One call behind the head yields at
  // most 1024.
  std::size_t SlicesInPlace(std::size_t at, std::size_t n, const BYTE** flags, const std::uint32_t** slices,
                            const void** pool) const override {
    // Callers step through the slices as start, count, start, count; padding or another member
    // would shift every pair after the first.
    static_assert(sizeof(VectorSlice) == 2 * sizeof(std::uint32_t) && std::is_standard_layout_v<VectorSlice>);
    *flags = flags_.data() + at;
    // Never null, so that a run of empty cells reads as such, not as a
    // column that cannot be read.
    static const T kNoElements{};
    *pool = pool_.empty() ? &kNoElements : pool_.data();
    std::size_t head = 0;
    const VectorSlice* s = this->HeadSlices(&head);
    if (at < head) {
      *slices = &s[at].start;
      return std::min(n, head - at);
    }
    // Behind the last cell with a value every cell is empty: slices of no
    // elements, a run of them at a time.
    static const VectorSlice kEmpty[1024] = {};
    *slices = &kEmpty[0].start;
    return std::min(n, std::size(kEmpty));
  }
  void Set(std::size_t at, const CCellValue& in) override {
    this->Replace(at, in.State(), [&] {
      if constexpr (std::is_same_v<T, LONG>)
        return this->Store(in.LongVector().data(), in.LongVector().size());
      else
        return this->Store(in.DoubleVector().data(), in.DoubleVector().size());
    });
  }
  // False means that nothing was stored: a column of doubles cannot take LONG values, and the
  // caller has to set the cells another way.
  bool SetLongRun(std::size_t at, std::size_t n, const BYTE* states, const std::uint32_t* starts,
                  const LONG* values) override {
    if constexpr (std::is_same_v<T, LONG>) {
      this->ReplaceRun(at, n, states, starts, values);
      return true;
    } else {
      (void)at, (void)n, (void)states, (void)starts, (void)values;
      return false;
    }
  }
  bool KeepOnly(const std::vector<char>& keep, const std::function<void()>& part) override {
    this->KeepCellsOnly(keep, part);
    return true;
  }
  bool KeepFirst(std::size_t n) override {
    this->KeepFirstCells(n);
    return true;
  }
  // Only LONG elements can be mapped to new numbers; a column of doubles stays as it is and
  // answers false.
  bool RenumberLongs(const std::vector<LONG>& map, const std::function<void()>& part) override {
    if constexpr (std::is_same_v<T, LONG>) {
      this->RenumberElements(map, part);
      return true;
    } else {
      (void)map, (void)part;
      return false;
    }
  }
  std::unique_ptr<CColumn> Gather(const std::vector<LONG>& order) const override {
    // Passing type_ on keeps a date column a date column, since the element type alone would not
    // tell it from plain doubles.
    auto to = std::make_unique<CVectorColumn<T>>(type_);
    to->GatherFrom(*this, order);
    return to;
  }
  // The array is built completely before `out` is touched again, so a failure leaves `out` as
  // VT_EMPTY. A cell without CF_EMPTY but with no elements also comes back as VT_EMPTY with S_OK.
  HRESULT GetAll(std::size_t at, VARIANT* out) const override {
    VariantClear(out);
    const VectorSlice s = this->SliceAt(at);
    if ((flags_[at] & CF_EMPTY) || s.count == 0) return S_OK;
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, s.count);
    if (!psa) return E_OUTOFMEMORY;
    VARIANT* elements = nullptr;
    if (HRESULT hr = SafeArrayAccessData(psa, reinterpret_cast<void**>(&elements)); FAILED(hr)) {
      // The array has not been handed to `out` yet, so it must be released here.
      SafeArrayDestroy(psa);
      return hr;
    }
    for (std::uint32_t i = 0; i < s.count; ++i) {
      if constexpr (std::is_same_v<T, LONG>) {
        elements[i].vt = VT_I4;
        elements[i].lVal = pool_[s.start + i];
      } else {
        // Dates and plain doubles share the same 8-byte storage in the VARIANT, so only the type
        // tag differs.
        elements[i].vt = type_ == CT_DATE_VECTOR ? VT_DATE : VT_R8;
        elements[i].dblVal = pool_[s.start + i];
      }
    }
    // Ends the lock taken by SafeArrayAccessData; a locked array could not be destroyed by its new
    // owner.
    SafeArrayUnaccessData(psa);
    out->vt = VT_ARRAY;
    out->parray = psa;
    return S_OK;
  }
  // Two ways to read one record are supplied: from the stream, and from bytes already buffered.
  // Both append to the pool and must accept the same layout.
  void Read(CStreamIO& in, std::size_t count) override {
    this->ReadRecords(
        in, count,
        [&](VectorSlice& slice) {
          const LONG n = in.ReadCount(sizeof(T), "element count");
          // Slice starts are 32-bit, so the pool may not outgrow that range; the test comes before
          // the pool is resized.
          if (pool_.size() + static_cast<std::size_t>(n) > std::numeric_limits<std::uint32_t>::max())
            COM_THROW(E_OUTOFMEMORY);
          // The slice is taken before the resize, while the pool's size is still the position of
          // the first new element.
          slice = VectorSlice{static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(n)};
          pool_.resize(pool_.size() + static_cast<std::size_t>(n));
          in.ReadBytes(pool_.data() + slice.start, static_cast<std::size_t>(n) * sizeof(T));
        },
        // A count and elements already in the buffer: the same cell from
        // memory (they lie in the stream, so the count's check above holds).
        [&](const unsigned char* p, std::size_t available, VectorSlice* slice) -> std::size_t {
          if (available < 4) return 0;
          LONG n;
          std::memcpy(&n, p, 4);
          // Dividing the available bytes avoids an overflow that multiplying n could cause. With
          // doubles and 20 bytes available, (20 - 4) / 8 allows n = 2, which consumes 4 + 16 = 20
          // bytes; n = 3 is refused. A refusal returns 0, which no success can, as the count alone
          // takes 4 bytes, and it leaves the pool unchanged.
          if (n < 0 || static_cast<std::size_t>(n) > (available - 4) / sizeof(T) ||
              pool_.size() + static_cast<std::size_t>(n) > std::numeric_limits<std::uint32_t>::max())
            return 0;
          const std::size_t start = pool_.size();
          *slice = VectorSlice{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(n)};
          pool_.resize(start + static_cast<std::size_t>(n));
          // The source may be unaligned, hence memcpy; with n = 0 the pool may have no storage to
          // point at.
          if (n > 0) std::memcpy(pool_.data() + start, p + 4, static_cast<std::size_t>(n) * sizeof(T));
          return 4 + static_cast<std::size_t>(n) * sizeof(T);
        });
  }
  void Write(CStreamIO& out, std::size_t begin, std::size_t end, LONG firstRecord, std::size_t blockSize,
             std::vector<ULONGLONG>* blockStarts) const override {
    // The lambda writes only the part after the flag byte: three LONGs take 4 + 12 = 16 bytes.
    this->WriteRecords(out, begin, end, firstRecord, blockSize, blockStarts, [&](const VectorSlice& s) {
      out.WriteI4(static_cast<LONG>(s.count));
      out.WriteBytes(pool_.data() + s.start, static_cast<std::size_t>(s.count) * sizeof(T));
    });
  }

 private:
  // Distinguishes CT_DOUBLE_VECTOR from CT_DATE_VECTOR, which use the same element type.
  LONG type_;
};

}  // namespace

// Answers null for any other cell type, so the caller must test the result.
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
