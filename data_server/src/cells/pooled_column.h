// The part shared by the columns whose cells are slices of one pool of
// elements (CStringColumn: UTF-16 code units; CVectorColumn<T>: vector
// elements): per record a flag byte and a Slice (at least `start` and
// `count`, both std::uint32_t). A changed cell gets a new slice at the end
// of the pool; the pool is compacted when at least kCompactAt elements and
// more than half of it are no longer referred to. Stored as variable
// records: flag byte, then the value unless CF_EMPTY.
//
// The slices run only up to the last cell that has a value: the cells
// behind them are empty. A column of a section that no record uses (many
// vector variables of the yearly records are empty in every record) then
// holds its flags alone, one byte per record instead of a slice each.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cells/column.h"

namespace tessel {

template <class T, class Slice, std::size_t kCompactAt>
class CPooledColumn : public CColumn {
 public:
  std::size_t Size() const override { return flags_.size(); }
  void Append(std::size_t n) override {
    if (n == 1) {
      flags_.push_back(CF_EMPTY);
      return;
    }
    flags_.resize(flags_.size() + n, CF_EMPTY);
  }
  void InsertEmpty(std::size_t at) override {
    if (at < headSlices_.size()) headSlices_.insert(headSlices_.begin() + at, Slice{});
    flags_.insert(flags_.begin() + at, CF_EMPTY);
  }
  void Erase(std::size_t at) override {
    garbage_ += SliceAt(at).count;
    if (at < headSlices_.size()) headSlices_.erase(headSlices_.begin() + at);
    flags_.erase(flags_.begin() + at);
    MaybeCompact();
  }
  void Clear() override {
    CellArray<Slice>().swap(headSlices_);
    CellArray<BYTE>().swap(flags_);
    CellArray<T>().swap(pool_);
    garbage_ = 0;
  }
  BYTE Flags(std::size_t at) const override { return flags_[at]; }
  void SetMissing(std::size_t at, bool missing) override {
    flags_[at] = missing ? (flags_[at] | CF_MISSING) : (flags_[at] & ~CF_MISSING);
  }
  bool FixedSlots() const override { return false; }
  std::size_t MemoryBytes() const override {
    return headSlices_.capacity() * sizeof(Slice) + flags_.capacity() + pool_.capacity() * sizeof(T);
  }

 protected:
  // The slice of cell `at` (an empty one behind the last cell with a value).
  Slice SliceAt(std::size_t at) const { return at < headSlices_.size() ? headSlices_[at] : Slice{}; }
  // The slices of the cells from the first up to the last one with a value
  // (or fewer), *count of them: every cell behind them is empty.
  const Slice* HeadSlices(std::size_t* count) const {
    *count = headSlices_.size();
    return headSlices_.data();
  }

  // Gives cell `at` the state `state`; unless CF_EMPTY, its slice is
  // makeSlice() (which appends the value to the pool). The old slice becomes
  // garbage, unless it ends the pool: then its room is taken back, so that a
  // cell changed again and again (references added to it one at a time)
  // leaves nothing behind after its first change. No two cells share
  // elements of the pool, and makeSlice() reads no element of it.
  template <class MakeSlice>
  void Replace(std::size_t at, BYTE state, MakeSlice makeSlice) {
    const Slice old = SliceAt(at);
    if (old.count > 0 && old.start + old.count == pool_.size()) {
      pool_.resize(old.start);
    } else {
      garbage_ += old.count;
    }
    if (at < headSlices_.size()) headSlices_[at] = Slice{};
    flags_[at] = state;
    if (!(state & CF_EMPTY)) {
      const Slice slice = makeSlice();
      if (at >= headSlices_.size()) headSlices_.GrowZeroed(at + 1);
      headSlices_[at] = slice;
    }
    MaybeCompact();
  }

  // Cells at .. at + n - 1 to states[i] and, unless CF_EMPTY, the
  // elements values[starts[i]] .. values[starts[i + 1] - 1]: the values
  // Replace of each in turn gives, the room of the new ones taken at once.
  void ReplaceRun(std::size_t at, std::size_t n, const BYTE* states, const std::uint32_t* starts, const T* values) {
    std::size_t head = 0;  // the cells up to the last one that gets a value
    for (std::size_t i = 0; i < n; ++i) {
      garbage_ += SliceAt(at + i).count;
      if (!(states[i] & CF_EMPTY)) head = i + 1;
    }
    const std::size_t elements = starts[n] - starts[0];
    if (pool_.size() + elements > std::numeric_limits<std::uint32_t>::max()) COM_THROW(E_OUTOFMEMORY);
    if (head > 0 && headSlices_.size() < at + head) {
      // Room for every cell of the column at once (only touched as used),
      // as the runs of a column written from its start come one after the
      // other.
      if (headSlices_.capacity() < at + head) headSlices_.reserve(std::max(at + head, flags_.size()));
      headSlices_.GrowZeroed(at + head);
    }
    if (pool_.capacity() < pool_.size() + elements)
      pool_.reserve(std::max(pool_.size() + elements, 2 * pool_.capacity()));
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t c = at + i;
      flags_[c] = states[i];
      if (c < headSlices_.size()) headSlices_[c] = Slice{};
      if (!(states[i] & CF_EMPTY)) headSlices_[c] = Store(values + starts[i], starts[i + 1] - starts[i]);
    }
    MaybeCompact();
  }

  // The cells of `from` in the order `order` (cell j is from's cell
  // order[j]), into this empty column: the slices as setting each cell in
  // turn would lay them out, the pool sized once.
  void GatherFrom(const CPooledColumn& from, const std::vector<LONG>& order) {
    const std::size_t n = order.size();
    flags_.resize(n);  // every element written below
    std::size_t elements = 0, head = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const auto i = static_cast<std::size_t>(order[j]);
      const BYTE f = from.flags_[i];
      flags_[j] = f;
      if (f & CF_EMPTY) continue;
      elements += from.SliceAt(i).count;
      head = j + 1;
    }
    if (elements > std::numeric_limits<std::uint32_t>::max()) COM_THROW(E_OUTOFMEMORY);
    pool_.resize(elements);
    headSlices_.assign(head, Slice{});
    std::uint32_t at = 0;
    for (std::size_t j = 0; j < head; ++j) {
      if (flags_[j] & CF_EMPTY) continue;
      Slice s = from.SliceAt(static_cast<std::size_t>(order[j]));
      if (s.count > 0) std::copy_n(from.pool_.data() + s.start, s.count, pool_.data() + at);
      s.start = at;
      headSlices_[j] = s;
      at += s.count;
    }
  }

  // CColumn::KeepOnly: the flags and slices of the kept cells move up; the
  // elements of the others are left behind as garbage.
  void KeepCellsOnly(const std::vector<char>& keep, const std::function<void()>& part = nullptr) {
    const std::size_t n = flags_.size();
    const std::size_t head = headSlices_.size();
    std::size_t j = 0, keptHead = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (part && i % kCellsPart == kCellsPart - 1) part();
      if (!keep[i]) {
        if (i < head) garbage_ += headSlices_[i].count;
        continue;
      }
      flags_[j] = flags_[i];
      if (i < head) {
        headSlices_[j] = headSlices_[i];
        keptHead = j + 1;
      }
      ++j;
    }
    flags_.resize(j);
    headSlices_.resize(keptHead);
    if (j < n / 2) {
      flags_.shrink_to_fit();
      headSlices_.shrink_to_fit();
    }
    CompactIfRoom();
  }

  // CColumn::KeepFirst: the flags and slices of the cells behind the first
  // n go; their elements are left behind as garbage.
  void KeepFirstCells(std::size_t n) {
    const std::size_t size = flags_.size();
    for (std::size_t i = n; i < headSlices_.size(); ++i) garbage_ += headSlices_[i].count;
    flags_.resize(n);
    if (headSlices_.size() > n) headSlices_.resize(n);
    if (n < size / 2) {
      flags_.shrink_to_fit();
      headSlices_.shrink_to_fit();
    }
    CompactIfRoom();
  }

  // CColumn::RenumberLongs for a pool of LONG elements: each cell's
  // elements are renumbered where they lie, the ones dropped left behind as
  // garbage. `part` comes after each kCellsPart cells and elements: cells
  // of many elements each (the shared records of a yearly record) make a
  // part of cells a long wait.
  void RenumberElements(const std::vector<LONG>& map, const std::function<void()>& part = nullptr) {
    const std::size_t size = map.size();
    const LONG* const to = map.data();  // read once, not after each element written
    std::size_t work = 0;
    for (std::size_t i = 0; i < headSlices_.size(); ++i) {
      Slice& s = headSlices_[i];
      work += 1 + ((flags_[i] & CF_EMPTY) ? 0 : s.count);
      if (part && work >= kCellsPart) {
        work = 0;
        part();
      }
      if ((flags_[i] & CF_EMPTY) || s.count == 0) continue;
      T* const p = pool_.data() + s.start;
      std::uint32_t kept = 0;
      for (std::uint32_t k = 0; k < s.count; ++k) {
        const T v = p[k];
        const T n = (v >= 1 && static_cast<std::size_t>(v) <= size) ? to[static_cast<std::size_t>(v - 1)] : 0;
        if (n > 0 && std::find(p, p + kept, n) == p + kept) p[kept++] = n;
      }
      if (kept == s.count) continue;
      garbage_ += s.count - kept;
      if (kept == 0) {
        // A slice that ends the pool gives its room back, as Replace does.
        if (s.start + s.count == pool_.size()) {
          pool_.resize(s.start);
          garbage_ -= s.count;
        }
        s = Slice{};
        flags_[i] |= CF_EMPTY;
      } else {
        s.count = kept;
      }
    }
    CompactIfRoom();
  }

  // MaybeCompact after a change that is already whole: without room for
  // the compacted pool the garbage stays until a later change.
  void CompactIfRoom() noexcept {
    try {
      MaybeCompact();
    } catch (...) {
    }
  }

  // Appends n elements to the pool; their slice.
  Slice Store(const T* p, std::size_t n) {
    if (pool_.size() + n > std::numeric_limits<std::uint32_t>::max()) COM_THROW(E_OUTOFMEMORY);
    Slice r{static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(n)};
    pool_.insert(pool_.end(), p, p + n);
    return r;
  }

  // CColumn::ReserveForRead: a record takes at least its flag byte in the
  // stream, and each element of the pool at least its own size.
  void ReserveForRead(std::size_t records, ULONGLONG bytes) override {
    const auto n = static_cast<std::size_t>(std::min<ULONGLONG>(records, bytes));
    const ULONGLONG limit = std::numeric_limits<std::uint32_t>::max();
    const auto elements = static_cast<std::size_t>(
        std::min<ULONGLONG>(bytes / sizeof(T), limit - std::min<ULONGLONG>(limit, pool_.size())));
    flags_.reserve(flags_.size() + n);
    headSlices_.reserve(flags_.size() + n);
    pool_.reserve(pool_.size() + elements);
  }

  // CColumn::MakeRoom: the slices too, as cells up to the last one may get
  // values (their room is written only where the slices reach the last
  // cell: in between lie cells without values); the pool gets room for
  // twice the elements the cells have on average for each new cell, at
  // least.
  bool MakeRoom(std::size_t records, std::size_t elements, const std::function<void()>& step) override {
    elements = RoomElements(records, elements);
    const bool dense = headSlices_.size() == flags_.size();
    bool moved = GrowRoom(flags_, records, step);
    moved = GrowRoom(headSlices_, records, step, dense) || moved;
    if (pool_.size() + elements <= std::numeric_limits<std::uint32_t>::max())
      moved = GrowRoom(pool_, pool_.size() + elements, step) || moved;
    return moved;
  }
  bool RoomSteps(std::size_t records, std::size_t elements, std::size_t& steps) const override {
    elements = RoomElements(records, elements);
    steps += GrowRoomSteps(flags_, records) + GrowRoomSteps(headSlices_, records);
    bool moves = GrowRoomMoves(flags_, records) || GrowRoomMoves(headSlices_, records);
    if (pool_.size() + elements <= std::numeric_limits<std::uint32_t>::max()) {
      steps += GrowRoomSteps(pool_, pool_.size() + elements);
      moves = moves || GrowRoomMoves(pool_, pool_.size() + elements);
    }
    return moves;
  }
  // The pool's room MakeRoom asks for: `elements`, and at least twice the
  // average elements of a cell for each new cell.
  std::size_t RoomElements(std::size_t records, std::size_t elements) const {
    if (records > flags_.size() && !flags_.empty()) {
      const std::size_t average = pool_.size() / flags_.size() + 1;
      elements = std::max(elements, 2 * average * (records - flags_.size()));
    }
    return elements;
  }

  // Appends `count` variable records: the flag byte is read here, then
  // readValue(slice) for each record without CF_EMPTY.
  template <class ReadValue>
  void ReadRecords(CStreamIO& in, std::size_t count, ReadValue readValue) {
    ReadRecords(in, count, readValue, [](const unsigned char*, std::size_t, Slice*) { return std::size_t{0}; });
  }
  // The same with a fast path for records that lie whole in the stream's
  // buffer (CStreamIO::Buffered): parseValue(bytes, available, &slice)
  // takes the value after the flag byte from memory and gives the bytes it
  // used, or 0, with nothing changed, when the value is not whole among
  // them or anything about it needs readValue's checks and errors.
  template <class ReadValue, class ParseValue>
  void ReadRecords(CStreamIO& in, std::size_t count, ReadValue readValue, ParseValue parseValue) {
    if (count > in.Remaining()) in.Fail(std::to_string(count) + " records do not fit in the stream");
    const std::size_t base = flags_.size();
    flags_.resize(base + count);
    for (std::size_t i = base; i < base + count; ++i) {
      Slice slice{};
      std::size_t available = 0;
      const unsigned char* p = in.Buffered(&available);
      if (available > 0) {
        const BYTE flag = p[0];
        if (flag & CF_EMPTY) {
          flags_[i] = flag;
          in.Advance(1);
          continue;
        }
        if (const std::size_t used = parseValue(p + 1, available - 1, &slice)) {
          flags_[i] = flag;
          in.Advance(1 + used);
          KeepSlice(i, base + count, slice);
          continue;
        }
      }
      flags_[i] = in.ReadByte();
      if (flags_[i] & CF_EMPTY) continue;
      readValue(slice);
      KeepSlice(i, base + count, slice);
    }
  }

 private:
  void KeepSlice(std::size_t i, std::size_t end, const Slice& slice) {
    if (i >= headSlices_.size()) {
      // Room for the rest of the records at once (only touched as used); a
      // column read in parts grows by half again at least, so that the
      // parts are not copied over and over.
      if (headSlices_.capacity() < end)
        headSlices_.reserve(std::max(end, headSlices_.capacity() + headSlices_.capacity() / 2));
      headSlices_.GrowZeroed(i + 1);
    }
    headSlices_[i] = slice;
  }

 protected:
  // Writes the cells [begin, end) as variable records (see CColumn::Write):
  // the flag byte here, then writeValue(slice) unless CF_EMPTY.
  template <class WriteValue>
  void WriteRecords(CStreamIO& out, std::size_t begin, std::size_t end, LONG firstRecord, std::size_t blockSize,
                    std::vector<ULONGLONG>* blockStarts, WriteValue writeValue) const {
    for (std::size_t i = begin; i < end; ++i) {
      if (blockStarts && blockSize > 0 && (static_cast<std::size_t>(firstRecord - 1) + (i - begin)) % blockSize == 0)
        blockStarts->push_back(out.Position());
      out.WriteByte(flags_[i]);
      if (flags_[i] & CF_EMPTY) continue;
      writeValue(SliceAt(i));
    }
  }

  CellArray<BYTE> flags_;
  CellArray<T> pool_;

 private:
  // The slices of the cells from the first up to the last one with a value
  // (or fewer): every cell behind them is empty. Read through SliceAt.
  CellArray<Slice> headSlices_;  // a Slice{} is all zero bytes

  void MaybeCompact() {
    if (garbage_ < kCompactAt || garbage_ * 2 < pool_.size()) return;
    // Room for as much again as is kept: the pool grows back to its size
    // before the next compaction without being moved on the way.
    CellArray<T> pool;
    pool.reserve(2 * (pool_.size() - garbage_));
    for (std::size_t i = 0; i < headSlices_.size(); ++i) {
      Slice& s = headSlices_[i];
      if (flags_[i] & CF_EMPTY) {
        s = Slice{};
        continue;
      }
      const auto start = static_cast<std::uint32_t>(pool.size());
      pool.insert(pool.end(), pool_.begin() + s.start, pool_.begin() + s.start + s.count);
      s.start = start;
    }
    pool_.swap(pool);
    garbage_ = 0;
  }

  std::size_t garbage_ = 0;  // elements of the pool no slice refers to
};

}  // namespace tessel
