// The result model of a report: a plain grid of cells, filled by the
// calculation passes and read by the header builder, the HTML writer, the
// cell objects and the stream.
//
// Vocabulary
//   statistics  a map statistic id -> double (StatValues). Ids are LONG
//               words; the STATISTICS ids are single bits and live in fixed
//               slots, any other id a client sets lives in a small list.
//   cell        one key and its statistics (ResultCell), plus the running
//               state of the pass that fills it.
//   result map  the cells of one statistic variable (ResultMap), hashed by
//               key; a report has one map per statistic variable, or one when
//               it has none.
//   results     the maps, the string table (texts of plain text variables in
//               order of first appearance) and the key length (Results).
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "report_key.h"

namespace tessel::report {

// A statistics map: statistic id -> double. The ids the server computes
// (STAT_COUNT to STAT_CONFIDENCE3, bits 0 to 17) use fixed slots; any other
// id (user statistics, and whatever clients and stored files bring) a short
// list.
class StatValues {
 public:
  static constexpr int kSlots = 18;

  bool Has(LONG id) const;
  // The value, or 0 when absent.
  double Get(LONG id) const;
  // Sets (adds or replaces) the value.
  void Set(LONG id, double v);
  void Erase(LONG id);
  void Clear();
  bool Empty() const { return present_ == 0 && extra_.empty(); }
  // Every (id, value) in ascending signed id order (the order of a map).
  std::vector<std::pair<LONG, double>> Entries() const;

  // Fast access to the slotted statistics: bit index b below kSlots (id
  // 1 << b). Slot(b) marks the statistic present.
  bool HasBit(int b) const { return (present_ >> b) & 1u; }
  double& Slot(int b) {
    if (!HasBit(b)) {
      present_ |= 1u << b;
      slot_[b] = 0;
    }
    return slot_[b];
  }
  double SlotValue(int b) const { return slot_[b]; }

 private:
  // Slot index of an id, or -1 for the list.
  static int SlotOf(LONG id) {
    const auto u = static_cast<std::uint32_t>(id);
    if (u == 0 || (u & (u - 1)) != 0) return -1;
    const int b = std::countr_zero(u);
    return b < kSlots ? b : -1;
  }

  std::uint32_t present_ = 0;
  double slot_[kSlots];
  std::vector<std::pair<LONG, double>> extra_;
};

struct ResultCell {
  ReportKey key;
  StatValues stats;
};

// The running state of a pass in one cell, kept apart from the statistics
// map so that counting touches two cache lines per cell: the accumulated
// statistics (STAT_COUNT to STAT_MAX, bit b in value[b], present when bit b
// of `present` is set), the serials of the last base record that counted
// the cell and that counted it with data (in place of per-record key sets,
// which a new serial empties at once), and the sums of the values shifted by
// the first of them. Those sums keep dispersions free of the cancellation of
// q*n - s*s: values near each other subtract exactly, and equal values give
// a dispersion of exactly 0. runCount counts the values they hold.
//
// The statistics map is the truth between passes: a pass starts by loading
// the accumulators from it (ResultMap::LoadAccumulators) and ends by storing
// them back (StoreAccumulators).
struct Accumulator {
  static constexpr int kBits = 8;  // STAT_COUNT .. STAT_MAX
  std::uint32_t stamp = 0;
  std::uint32_t dataStamp = 0;
  std::uint32_t present = 0;
  std::uint32_t runCount = 0;
  double value[kBits] = {};
  double shift = 0;
  double shiftedSum = 0;
  double shiftedSqSum = 0;

  bool Has(int b) const { return (present >> b) & 1u; }
  double& Slot(int b) {
    if (!Has(b)) {
      present |= 1u << b;
      value[b] = 0;
    }
    return value[b];
  }
};

// A vector in chunks of 2^kBits elements: growing never moves an element.
template <class T, int kBits = 10>
class ChunkedVector {
 public:
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return chunks_[i >> kBits][i & kMask]; }
  const T& operator[](std::size_t i) const { return chunks_[i >> kBits][i & kMask]; }
  // Chunks are made value-initialised and never reused after clear(), so
  // a new element is fresh.
  T& emplace_back() {
    if ((size_ >> kBits) == chunks_.size()) chunks_.push_back(std::make_unique<T[]>(std::size_t{1} << kBits));
    return (*this)[size_++];
  }
  void clear() {
    chunks_.clear();
    size_ = 0;
  }

 private:
  static constexpr std::size_t kMask = (std::size_t{1} << kBits) - 1;
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
};

// The cells of one statistic variable, hashed by key (open addressing).
// Cell indices are stable: cells are only added, until Clear.
class ResultMap {
 public:
  std::size_t Size() const { return cells_.size(); }
  ResultCell& Cell(std::size_t i) { return cells_[i]; }
  const ResultCell& Cell(std::size_t i) const { return cells_[i]; }
  Accumulator& Acc(std::size_t i) { return acc_[i]; }
  const Accumulator& Acc(std::size_t i) const { return acc_[i]; }

  // Index of the cell of `key`, or npos.
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t Find(const ReportKey& key) const { return Find(key, key.Hash()); }
  std::size_t Find(const ReportKey& key, std::uint64_t hash) const;
  // Index of the cell of `key`, made empty when missing; *added tells.
  std::size_t FindOrAdd(const ReportKey& key, std::uint64_t hash, bool* added = nullptr);
  // FindOrAdd for n keys at once (index i of keys[i] into cells[i]), with
  // the memory of all of them requested before any is read, so that the
  // cache misses of the n lookups overlap.
  void FindOrAddBatch(const ReportKey* keys, const std::uint64_t* hashes, unsigned n, std::uint32_t* cells);
  // Lookup of n keys at once (null for a key without cell), with the misses
  // overlapped likewise.
  void LookupBatch(const ReportKey* keys, std::size_t n, const ResultCell** cells) const;
  const ResultCell* Lookup(const ReportKey& key) const {
    std::size_t i = Find(key);
    return i == npos ? nullptr : &cells_[i];
  }
  ResultCell* Lookup(const ReportKey& key) {
    std::size_t i = Find(key);
    return i == npos ? nullptr : &cells_[i];
  }
  void Clear();
  // Cell indices in key order.
  std::vector<std::size_t> SortedOrder() const;
  // Accumulated statistics: map -> accumulators before a pass, and back
  // after it.
  void LoadAccumulators();
  void StoreAccumulators();

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t cell = 0;  // cell index + 1; 0: free
  };
  void Grow();

  ChunkedVector<ResultCell> cells_;
  ChunkedVector<Accumulator> acc_;  // parallel to cells_
  std::vector<Slot> slots_;
};

struct Results {
  std::vector<ResultMap> maps;
  std::vector<std::u16string> strings;
  // Serial of the base record being counted (ResultCell::stamp); goes on
  // across calculations that add to the results.
  std::uint32_t serial = 0;
  std::unordered_map<std::u16string, std::size_t> stringIndex;
  // Key length of the cells (rows + columns, 1 without either); for results
  // read from a stream the length read; 0 when there are no results.
  int keyLength = 0;

  void Clear() {
    maps.clear();
    strings.clear();
    stringIndex.clear();
    keyLength = 0;
    serial = 0;
  }
  bool HasResults() const { return !maps.empty(); }
  // The index of a text in the string table, appending it when new.
  std::size_t StringIndex(std::u16string_view text);
  // The text of string-table index `value`, or null outside the table.
  const std::u16string* StringAt(double value) const;
};

}  // namespace tessel::report
