// Typed storage of a run of one variable's cells: one flag byte (CELL_FLAG
// bits) and one value per record, held by value in arrays; no object per
// cell.
//
//   CFixedColumn<LONG>     CT_LONG: codes, longs, record references
//   CFixedColumn<double>   CT_DOUBLE, CT_DATE (dates as OLE date doubles)
//   CStringColumn          CT_STRING: slices of one UTF-16 pool
//   CVectorColumn<LONG>    CT_LONG_VECTOR (vector_column.cpp)
//   CVectorColumn<double>  CT_DOUBLE_VECTOR, CT_DATE_VECTOR
//
// A cell's value is meaningful only while CF_EMPTY is clear; an empty cell
// holds a zero value (no elements). A column holds the cells of the records
// a variable has in memory: all of them, or one block (block_window.h).
//
// Each column reads and writes its cells in the layout of the "data" stream
// (variable_storage.h): fixed slots (flag byte and value per record) or
// variable records (flag byte, then the value unless CF_EMPTY).
//
// Indices are 0-based positions in the column; callers check them. Failures
// throw (_com_error, std::bad_alloc); the format errors of reading are
// CFormatError.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "cells/cell_value.h"
#include "streams/stream_io.h"

namespace tessel {

// Room for a large array of cells (at least kLargeCellArray bytes), zeroed,
// in pages of 2 MB where the system gives them on request, so that a large
// load touches a few hundred pages instead of a hundred thousand (each
// first touch of a page costs a fault, and a column of half a million
// records computed afresh would take several hundred of them). Throws
// std::bad_alloc when there is no room; freed by FreeLargeCellArray with
// the same size.
//
// The one rule the zeros of large arrays rest on: the pages of a large
// array hold zeros from the end of its `bytes` to their end. Allocation
// gives pages the system zeroed; ResizeLargeCellArray adds pages the system
// zeroed and, when it shrinks an array, zeroes what it keeps past the new
// end; the owner writes only within its bytes. The room a large array gains
// is therefore zero.
constexpr std::size_t kLargeCellArray = std::size_t{2} << 20;
void* AllocateLargeCellArray(std::size_t bytes);
void FreeLargeCellArray(void* p, std::size_t bytes) noexcept;
// A large array given another size (both at least kLargeCellArray bytes):
// its pages stay where they are, or are moved to the new place without
// being copied, so that growing an array of hundreds of megabytes costs no
// pass over it. The bytes up to the smaller size keep their values; those
// from there to newBytes are zero (see the rule above). Throws
// std::bad_alloc (the array then unchanged). The result replaces `p`.
void* ResizeLargeCellArray(void* p, std::size_t oldBytes, std::size_t newBytes);

// An array of cells, their flags or an index's entries: the part of
// std::vector that the columns use, for elements copied as bytes. A resize
// without a value leaves the new elements as they are instead of zeroing
// them, for arrays that the load fills at once (zeroing first would write
// every page twice); every other way of adding elements gives them their
// value. Large arrays come from AllocateLargeCellArray and grow through
// ResizeLargeCellArray: a column of millions of cells that grows by one
// more never waits while all of it is copied. GrowZeroed adds zero elements
// and writes only those that may not be zero: the elements the array has
// held (up to the largest size since its room was last given) are written,
// the room of a large array beyond them is zero by the rule above and left
// untouched.
template <class T>
class CellArray {
  // Elements are moved and copied as bytes, never constructed one by one.
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = T*;
  using const_iterator = const T*;

  CellArray() = default;
  CellArray(size_type n, const T& value) { resize(n, value); }
  template <class It, class = std::enable_if_t<!std::is_integral_v<It>>>
  CellArray(It first, It last) {
    insert(end(), first, last);
  }
  CellArray(std::initializer_list<T> values) : CellArray(values.begin(), values.end()) {}
  CellArray(const CellArray& other) : CellArray(other.begin(), other.end()) {}
  CellArray(CellArray&& other) noexcept { swap(other); }
  CellArray& operator=(const CellArray& other) {
    if (this != &other) CellArray(other).swap(*this);
    return *this;
  }
  CellArray& operator=(CellArray&& other) noexcept {
    CellArray(std::move(other)).swap(*this);
    return *this;
  }
  ~CellArray() { Release(data_, capacity_); }

  size_type size() const noexcept { return size_; }
  size_type capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](size_type i) noexcept { return data_[i]; }
  const T& operator[](size_type i) const noexcept { return data_[i]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  void reserve(size_type n) {
    if (n > capacity_) Reallocate(n);
  }
  // New elements as they are (see above).
  void resize(size_type n) {
    if (n > capacity_) Reallocate(Grown(n));
    Resized(n);
  }
  void resize(size_type n, const T& value) {
    if (n > size_) {
      const T v = value;  // may lie in the array
      if (n > capacity_) Reallocate(Grown(n));
      std::fill(data_ + size_, data_ + n, v);
    }
    Resized(n);
  }
  // resize(n, T{}) where T{} is all zero bytes, writing only the elements
  // not known to be zero.
  void GrowZeroed(size_type n) {
    if (n <= size_) {
      Resized(n);
      return;
    }
    if (n > capacity_) Reallocate(Grown(n));
    if (zeroFrom_ > size_) std::memset(static_cast<void*>(data_ + size_), 0, (std::min(n, zeroFrom_) - size_) * sizeof(T));
    Resized(n);
  }
  void assign(size_type n, const T& value) {
    clear();
    resize(n, value);
  }
  void clear() noexcept { Resized(0); }
  void push_back(const T& value) {
    if (size_ == capacity_) {
      const T v = value;  // may lie in the array
      Reallocate(Grown(size_ + 1));
      data_[size_] = v;
    } else {
      data_[size_] = value;
    }
    Resized(size_ + 1);
  }
  T* insert(const T* at, const T& value) {
    const auto i = static_cast<size_type>(at - data_);
    const T v = value;
    if (size_ == capacity_) Reallocate(Grown(size_ + 1));
    std::memmove(static_cast<void*>(data_ + i + 1), data_ + i, (size_ - i) * sizeof(T));
    data_[i] = v;
    Resized(size_ + 1);
    return data_ + i;
  }
  template <class It, class = std::enable_if_t<!std::is_integral_v<It>>>
  T* insert(const T* at, It first, It last) {
    const auto i = static_cast<size_type>(at - data_);
    const auto n = static_cast<size_type>(std::distance(first, last));
    if (n == 0) return data_ + i;
    if constexpr (std::is_pointer_v<It>) {
      // A range of this array itself is copied out first.
      if (first >= data_ && first < data_ + size_) {
        const CellArray copy(first, last);
        return insert(data_ + i, copy.begin(), copy.end());
      }
    }
    if (size_ + n > capacity_) Reallocate(Grown(size_ + n));
    std::memmove(static_cast<void*>(data_ + i + n), data_ + i, (size_ - i) * sizeof(T));
    std::copy(first, last, data_ + i);
    Resized(size_ + n);
    return data_ + i;
  }
  T* erase(const T* at) {
    const auto i = static_cast<size_type>(at - data_);
    std::memmove(static_cast<void*>(data_ + i), data_ + i + 1, (size_ - i - 1) * sizeof(T));
    Resized(size_ - 1);
    return data_ + i;
  }
  void shrink_to_fit() {
    if (size_ < capacity_) Reallocate(size_);
  }
  void swap(CellArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(zeroFrom_, other.zeroFrom_);
  }

 private:
  static bool Large(size_type n) { return n * sizeof(T) >= kLargeCellArray; }
  size_type Grown(size_type n) const { return std::max(n, capacity_ + capacity_ / 2); }
  static void Release(T* p, size_type capacity) noexcept {
    if (!p) return;
    if (Large(capacity))
      FreeLargeCellArray(p, capacity * sizeof(T));
    else
      std::allocator<T>().deallocate(p, capacity);
  }
  // The size becomes n: the elements from the larger of the two sizes on
  // are still zero where they were.
  void Resized(size_type n) noexcept {
    zeroFrom_ = std::max(zeroFrom_, std::max(size_, n));
    size_ = n;
  }
  // Room for exactly n elements (n >= size_).
  void Reallocate(size_type n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    if (n == 0) {
      Release(data_, capacity_);
      data_ = nullptr;
      capacity_ = zeroFrom_ = 0;
      return;
    }
    if (data_ && Large(capacity_) && Large(n)) {
      // Everything past the new capacity is zero (grown: the room added;
      // shrunk: the room kept past n, zeroed by ResizeLargeCellArray).
      data_ = static_cast<T*>(ResizeLargeCellArray(data_, capacity_ * sizeof(T), n * sizeof(T)));
      zeroFrom_ = std::min(zeroFrom_, n);
      capacity_ = n;
      return;
    }
    T* p = Large(n) ? static_cast<T*>(AllocateLargeCellArray(n * sizeof(T))) : std::allocator<T>().allocate(n);
    if (size_ > 0) std::memcpy(static_cast<void*>(p), data_, size_ * sizeof(T));
    Release(data_, capacity_);
    data_ = p;
    capacity_ = n;
    // Fresh large room is zero past the elements copied; small room is not.
    zeroFrom_ = Large(n) ? size_ : n;
  }

  T* data_ = nullptr;
  size_type size_ = 0;
  size_type capacity_ = 0;
  // Every element from here to the capacity is zero (size_ <= zeroFrom_ <=
  // capacity_).
  size_type zeroFrom_ = 0;
};

template <class T>
bool operator==(const CellArray<T>& a, const CellArray<T>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The cells of a part of a long pass over a column: the passes that may
// take long call a step between their parts (a caller may stop a pass
// there by throwing).
constexpr std::size_t kCellsPart = std::size_t{1} << 18;

// Room in `a` for n elements in all, and (`touch`) the room of the
// elements that come up to n written once, so that its memory is touched
// now rather than while they come (a first touch of fresh memory may wait
// for the system). When `a` has to grow, it grows by half again at least,
// so that a run of appends moves it once; with `step`, a large array moves
// in parts of kMovePart bytes with a step after each (what the step throws
// leaves `a` as it was). True when it moved.
constexpr std::size_t kMovePart = std::size_t{4} << 20;
template <class V>
bool GrowRoom(V& a, std::size_t n, const std::function<void()>& step = {}, bool touch = true) {
  using T = typename V::value_type;
  bool moved = false;
  if (a.capacity() < n) {
    const std::size_t room = std::max(n, a.capacity() + a.capacity() / 2);
    if (!step || a.size() * sizeof(T) <= kMovePart) {
      a.reserve(room);
    } else {
      V b;
      b.reserve(room);
      const std::size_t part = kMovePart / sizeof(T);
      for (std::size_t at = 0; at < a.size(); at += part) {
        const auto from = a.begin() + static_cast<std::ptrdiff_t>(at);
        b.insert(b.end(), from, from + static_cast<std::ptrdiff_t>(std::min(part, a.size() - at)));
        step();
      }
      a.swap(b);
    }
    moved = true;
  }
  const std::size_t size = a.size();
  if (touch && n > size) {
    a.resize(n, T{});
    a.resize(size);
  }
  return moved;
}

// The steps GrowRoom(a, n, step) takes: one per part of a move (0 when `a`
// keeps its room or moves at once).
template <class V>
std::size_t GrowRoomSteps(const V& a, std::size_t n) {
  using T = typename V::value_type;
  if (a.capacity() >= n || a.size() * sizeof(T) <= kMovePart) return 0;
  const std::size_t part = kMovePart / sizeof(T);
  return (a.size() + part - 1) / part;
}

// Whether GrowRoom(a, n) moves `a`.
template <class V>
bool GrowRoomMoves(const V& a, std::size_t n) {
  return a.capacity() < n;
}

// An array of n cells of value 0. A large one takes the zeroed room of
// AllocateLargeCellArray as it is, so that its pages are touched only as
// they are used (zeroing tens of megabytes first would fault them all in
// at once); a small one is filled with zeros.
template <class T>
CellArray<T> ZeroedCellArray(std::size_t n) {
  CellArray<T> a;
  a.reserve(n);
  a.GrowZeroed(n);
  return a;
}

class CColumn {
 public:
  virtual ~CColumn() = default;
  virtual LONG CellType() const = 0;
  virtual std::size_t Size() const = 0;
  // Appends n empty cells.
  virtual void Append(std::size_t n) = 0;
  // Inserts one empty cell before position `at` (at == Size() appends).
  virtual void InsertEmpty(std::size_t at) = 0;
  virtual void Erase(std::size_t at) = 0;
  // Removes every cell.
  virtual void Clear() = 0;
  virtual BYTE Flags(std::size_t at) const = 0;
  // Sets or clears CF_MISSING; the value stays.
  virtual void SetMissing(std::size_t at, bool missing) = 0;
  // The cell as a CCellValue of this column's type.
  virtual void Get(std::size_t at, CCellValue* out) const = 0;
  // Stores a cell of this column's type (state and value).
  virtual void Set(std::size_t at, const CCellValue& in) = 0;
  // The cell's values as IKSVariable::GetData returns them (VT_EMPTY for an
  // empty cell or a vector without elements). `out` is cleared first.
  virtual HRESULT GetAll(std::size_t at, VARIANT* out) const = 0;

  // Whether the "data" stream uses fixed slots (else variable records).
  virtual bool FixedSlots() const = 0;
  // Appends `count` records read from the stream's position. Each record is
  // checked against the bytes left as it is read.
  virtual void Read(CStreamIO& in, std::size_t count) = 0;
  // Makes room for `records` more records that Read takes from at most
  // `bytes` bytes of a stream, so that a column read in parts takes its room
  // once: growing as it reads would move everything read so far again and
  // again, tens of megabytes at a time in a large register, each move
  // between two parts. The room is touched only as records fill it.
  virtual void ReserveForRead(std::size_t records, ULONGLONG bytes) = 0;
  // Makes room for `records` cells in all and for `elements` more values
  // of lists and texts (GrowRoom, with `step` between the parts of a
  // move), so that the cells appended or set next do not move the column
  // while they are stored. True when the column moved.
  virtual bool MakeRoom(std::size_t records, std::size_t elements, const std::function<void()>& step) = 0;
  // What MakeRoom(records, elements, step) would do, changing nothing: the
  // steps it takes (added to `steps`), and whether the column moves.
  virtual bool RoomSteps(std::size_t records, std::size_t elements, std::size_t& steps) const = 0;
  // Writes the cells [begin, end) in the stored layout. With blockSize > 0
  // and `blockStarts`, the stream position of every cell whose record index
  // (firstRecord for cell `begin`, counting up) is k * blockSize + 1 is
  // appended to `blockStarts`.
  virtual void Write(CStreamIO& out, std::size_t begin, std::size_t end, LONG firstRecord, std::size_t blockSize,
                     std::vector<ULONGLONG>* blockStarts) const = 0;
  // Bytes of memory held (for the benchmark's accounting).
  virtual std::size_t MemoryBytes() const = 0;
  // Fixed-slot columns (CT_LONG, CT_DOUBLE, CT_DATE): the flag array and the
  // value array (LONG or double) in place, valid until the column changes;
  // false for the others.
  virtual bool RawCells(const BYTE** flags, const void** values) const {
    (void)flags, (void)values;
    return false;
  }
  // Columns of CT_LONG_VECTOR: cells at .. at + n - 1 set in one go, cell
  // at + i to state states[i] and, unless CF_EMPTY, the elements
  // values[starts[i]] .. values[starts[i + 1] - 1] (starts has n + 1
  // entries): the cells Set of each in turn gives. False, nothing done,
  // for the others.
  virtual bool SetLongRun(std::size_t at, std::size_t n, const BYTE* states, const std::uint32_t* starts,
                          const LONG* values) {
    (void)at, (void)n, (void)states, (void)starts, (void)values;
    return false;
  }
  // Keeps the cells whose entry in `keep` is nonzero (keep.size() ==
  // Size()), in order, in place: the cells KeepCells gives. False, nothing
  // done, where the column has no such way.
  // `part`, when given, is called after every kCellsPart cells of the pass.
  virtual bool KeepOnly(const std::vector<char>& keep, const std::function<void()>& part = nullptr) {
    (void)keep, (void)part;
    return false;
  }
  // Keeps the first n cells (n <= Size()) and drops the rest: KeepOnly
  // with a keep of n ones, without a pass over the kept cells. False,
  // nothing done, where the column has no such way.
  virtual bool KeepFirst(std::size_t n) {
    (void)n;
    return false;
  }
  // Columns of CT_LONG and CT_LONG_VECTOR (record references): in place,
  // every element e of a cell with a value becomes map[e - 1]; an element
  // outside the map or mapped to 0 or less is dropped, one that then
  // repeats in its cell is kept once, and a cell that loses its last
  // element is emptied (CF_MISSING stays): what getting each cell, mapping
  // its elements so and setting it again gives. False, nothing done, for
  // the others. `part`, when given, is called after every kCellsPart cells.
  virtual bool RenumberLongs(const std::vector<LONG>& map, const std::function<void()>& part = nullptr) {
    (void)map, (void)part;
    return false;
  }
  // A column of the same type whose cell j is this column's cell order[j]
  // (each order[j] inside the column), as setting each cell in turn would
  // make it, taken a column at a time; null where the type has no such
  // way (GatherCells then sets them one by one).
  virtual std::unique_ptr<CColumn> Gather(const std::vector<LONG>& order) const {
    (void)order;
    return nullptr;
  }
  // Vector columns: the flag byte of cell `at` and its elements in place
  // (LONG or double; *count of them, 0 when CF_EMPTY), valid until the
  // column changes; false for the others.
  virtual bool RawElements(std::size_t at, BYTE* flags, const void** values, std::uint32_t* count) const {
    (void)at, (void)flags, (void)values, (void)count;
    return false;
  }
  // Vector columns: the cells from `at` (inside the column) in place, for
  // at most n of them: their flag bytes, and per cell its slice, two words
  // (the start of its elements in the pool and their count) at
  // slices[2 i] and slices[2 i + 1]; a cell with CF_EMPTY always has a
  // slice of no elements. *pool the pool (never null). The number of cells given, at
  // least 1 when n is; 0 for the others. Valid until the column changes.
  virtual std::size_t SlicesInPlace(std::size_t at, std::size_t n, const BYTE** flags, const std::uint32_t** slices,
                                    const void** pool) const {
    (void)at, (void)n, (void)flags, (void)slices, (void)pool;
    return 0;
  }
};

// The records a bulk removal keeps, worked out once for every column of a
// matrix: keep[i] nonzero for a kept record, `kept` of them. `tail` when
// the removed records are the last ones (the records a stopped copy
// appended): the columns then drop their ends and the kept records keep
// their numbers.
struct KeptRecords {
  std::vector<char> keep;
  std::size_t kept = 0;
  std::size_t firstRemoved = 0;  // keep.size() when none is
  bool tail = false;
  // From the removal's marks (nonzero: removed).
  static KeptRecords FromRemoved(const std::vector<char>& remove);
};

// A new, empty column for a cell type, or null for 0 or an unknown type.
std::unique_ptr<CColumn> MakeColumn(LONG cellType);

// A column of the same type holding the cells of `from` whose entry in
// `keep` is nonzero, in order (keep.size() == from.Size()). `part`, when
// given, is called after every kCellsPart cells of `from`: a caller may stop
// a long pass there by throwing.
std::unique_ptr<CColumn> KeepCells(const CColumn& from, const std::vector<char>& keep,
                                   const std::function<void()>& part = nullptr);

// A column of the same type whose cell j is from's cell order[j] (each
// order[j] inside `from`).
std::unique_ptr<CColumn> GatherCells(const CColumn& from, const std::vector<LONG>& order);

// Width in bytes of a fixed slot of the "data" stream for a cell type (5 or
// 9), 0 for the types stored as variable records.
std::size_t FixedSlotWidth(LONG cellType);

// Steps over one stored record of the variable-record layout of `cellType`
// (flag byte, then a BSTR or a counted vector unless CF_EMPTY). A record
// that does not fit in the stream is a CFormatError.
void SkipStoredRecord(CStreamIO& in, LONG cellType);

// The vector kinds (vector_column.cpp).
std::unique_ptr<CColumn> MakeVectorColumn(LONG cellType);

}  // namespace tessel
