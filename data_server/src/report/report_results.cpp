/*
 * Stores statistics per cell and finds cells by key. A lookup masks the hash to a slot, walks
 * forward over occupied slots and follows the slot's number to a cell; cells and accumulators are
 * appended together, so one index serves both. Cells are not removed singly, which is why a free
 * slot proves a key absent. The batch calls only add prefetching around the single lookups.
 * Accumulators are copies that a pass must load first and store afterwards.
 */
#include "report_results.h"

#include <algorithm>
#include <numeric>

namespace tessel::report {

// ---- StatValues ----------------------------------------------------------

bool StatValues::Has(LONG id) const {
  // An id has exactly one home: 4 is a single bit and uses slot 2, while 3 (two bits), 0 and 1 <<
  // 18 go to the list.
  const int b = SlotOf(id);
  if (b >= 0) return HasBit(b);
  for (const auto& [k, v] : extra_)
    if (k == id) return true;
  return false;
}

double StatValues::Get(LONG id) const {
  const int b = SlotOf(id);
  if (b >= 0) return HasBit(b) ? slot_[b] : 0.0;
  for (const auto& [k, v] : extra_)
    if (k == id) return v;
  return 0.0;
}

void StatValues::Set(LONG id, double v) {
  const int b = SlotOf(id);
  if (b >= 0) {
    Slot(b) = v;
    return;
  }
  for (auto& [k, old] : extra_)
    if (k == id) {
      old = v;
      return;
    }
  extra_.emplace_back(id, v);
}

void StatValues::Erase(LONG id) {
  const int b = SlotOf(id);
  if (b >= 0) {
    // Only the presence bit is cleared and the old number stays in the slot, so SlotValue means
    // something only after HasBit. Slot zeroes the number when it marks the bit again.
    present_ &= ~(1u << b);
    return;
  }
  std::erase_if(extra_, [id](const auto& e) { return e.first == id; });
}

void StatValues::Clear() {
  present_ = 0;
  extra_.clear();
}

std::vector<std::pair<LONG, double>> StatValues::Entries() const {
  std::vector<std::pair<LONG, double>> out(extra_);
  for (int b = 0; b < kSlots; ++b)
    if (HasBit(b)) out.emplace_back(static_cast<LONG>(1u << b), slot_[b]);
  // The list keeps insertion order, so the joined entries need sorting. The comparison is signed:
  // an id with the top bit set comes first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// ---- ResultMap -----------------------------------------------------------

std::size_t ResultMap::Find(const ReportKey& key, std::uint64_t hash) const {
  // Without slots the mask below would wrap around to all ones and the probe would read outside
  // the table.
  if (slots_.empty()) return npos;
  const std::size_t mask = slots_.size() - 1;
  // The loop ends because the table is at most half full, so a free slot is always reached.
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const Slot& slot = slots_[s];
    if (slot.cell == 0) return npos;
    if (slot.hash == hash && cells_[slot.cell - 1].key == key) return slot.cell - 1;
  }
}

// The hash must be the one key.Hash() gives, as it is stored and compared. Growth comes before the
// probe, so the slot found stays valid for the insertion; with 32 cells in 64 slots, (32 + 1) * 2
// = 66 forces 128 slots, even if the key turns out to be present.
std::size_t ResultMap::FindOrAdd(const ReportKey& key, std::uint64_t hash, bool* added) {
  if (added) *added = false;
  // Keep the load below one half.
  if ((cells_.size() + 1) * 2 > slots_.size()) Grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = hash & mask;
  for (;; s = (s + 1) & mask) {
    const Slot& slot = slots_[s];
    if (slot.cell == 0) break;
    if (slot.hash == hash && cells_[slot.cell - 1].key == key) return slot.cell - 1;
  }
  cells_.emplace_back().key = key;
  acc_.emplace_back();
  // After the append the size is the new index + 1, which is the stored form that leaves 0 for
  // free slots.
  slots_[s] = Slot{hash, static_cast<std::uint32_t>(cells_.size())};
  if (added) *added = true;
  return cells_.size() - 1;
}

void ResultMap::FindOrAddBatch(const ReportKey* keys, const std::uint64_t* hashes, unsigned n, std::uint32_t* cells) {
  while ((cells_.size() + n) * 2 > slots_.size()) Grow();
  // Room for all n keys was made above, so no FindOrAdd below grows the table and the prefetched
  // slots stay in place.
  const std::size_t mask = slots_.size() - 1;
  for (unsigned i = 0; i < n; ++i) __builtin_prefetch(&slots_[hashes[i] & mask]);
  // The first slot of each probe that may hold the key: ask for its cell.
  for (unsigned i = 0; i < n; ++i) {
    for (std::size_t s = hashes[i] & mask;; s = (s + 1) & mask) {
      const Slot& slot = slots_[s];
      if (slot.cell == 0) break;
      // A matching hash is enough here: comparing the key would cause the very cache miss being
      // avoided, and a wrong guess costs only a prefetch.
      if (slot.hash == hashes[i]) {
        __builtin_prefetch(&cells_[slot.cell - 1].key);
        const char* acc = reinterpret_cast<const char*>(&acc_[slot.cell - 1]);
        __builtin_prefetch(acc);
        __builtin_prefetch(acc + 64);
        break;
      }
    }
  }
  // Keys are handled in turn, so a key repeated within the batch finds the cell its first
  // occurrence added.
  for (unsigned i = 0; i < n; ++i) cells[i] = static_cast<std::uint32_t>(FindOrAdd(keys[i], hashes[i]));
}

void ResultMap::LookupBatch(const ReportKey* keys, std::size_t n, const ResultCell** cells) const {
  if (slots_.empty()) {
    for (std::size_t i = 0; i < n; ++i) cells[i] = nullptr;
    return;
  }
  const std::size_t mask = slots_.size() - 1;
  // Chunks bound the hash array and the outstanding prefetches: 150 keys run as 64, 64 and 22.
  constexpr std::size_t kChunk = 64;
  std::uint64_t hashes[kChunk];
  for (std::size_t first = 0; first < n; first += kChunk) {
    const std::size_t m = std::min(kChunk, n - first);
    for (std::size_t i = 0; i < m; ++i) {
      hashes[i] = keys[first + i].Hash();
      __builtin_prefetch(&slots_[hashes[i] & mask]);
    }
    for (std::size_t i = 0; i < m; ++i) {
      // Only the first slot is examined; a key displaced by a collision just goes without its
      // prefetch, and Find still locates it.
      const Slot& slot = slots_[hashes[i] & mask];
      if (slot.cell != 0 && slot.hash == hashes[i]) __builtin_prefetch(&cells_[slot.cell - 1]);
    }
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t c = Find(keys[first + i], hashes[i]);
      cells[first + i] = c == npos ? nullptr : &cells_[c];
    }
  }
}

void ResultMap::Grow() {
  // The size stays a power of two, as masking requires.
  const std::size_t n = slots_.empty() ? 64 : slots_.size() * 2;
  std::vector<Slot> slots(n);
  const std::size_t mask = n - 1;
  for (const Slot& old : slots_) {
    if (old.cell == 0) continue;
    // The stored hash suffices, without reading any key. A hash of 70 starts at slot 6 of 64 and
    // at slot 70 of 128.
    std::size_t s = old.hash & mask;
    while (slots[s].cell != 0) s = (s + 1) & mask;
    slots[s] = old;
  }
  slots_.swap(slots);
}

void ResultMap::Clear() {
  cells_.clear();
  acc_.clear();
  slots_.clear();
}

void ResultMap::LoadAccumulators() {
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    Accumulator& a = acc_[i];
    // Clearing the bits drops statistics no longer in the map. Stamps and shifted sums are left
    // alone and carry over from earlier passes.
    a.present = 0;
    for (int b = 0; b < Accumulator::kBits; ++b)
      if (cells_[i].stats.HasBit(b)) a.Slot(b) = cells_[i].stats.SlotValue(b);
  }
}

void ResultMap::StoreAccumulators() {
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const Accumulator& a = acc_[i];
    // Statistics absent from the accumulator are left untouched in the map, not erased.
    for (int b = 0; b < Accumulator::kBits; ++b)
      if (a.Has(b)) cells_[i].stats.Slot(b) = a.value[b];
  }
}

std::vector<std::size_t> ResultMap::SortedOrder() const {
  std::vector<std::size_t> order(cells_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Keys in a map are distinct, so the order does not depend on insertion or on the sort being
  // stable.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cells_[a].key < cells_[b].key; });
  return order;
}

// ---- Results -------------------------------------------------------------

std::size_t Results::StringIndex(std::u16string_view text) {
  // Texts "a", "b", "a" on an empty table give 0, 1, 0.
  auto it = stringIndex.find(std::u16string(text));
  if (it != stringIndex.end()) return it->second;
  strings.emplace_back(text);
  stringIndex.emplace(strings.back(), strings.size() - 1);
  return strings.size() - 1;
}

const std::u16string* Results::StringAt(double value) const {
  // Written as a negation so that NaN is refused too. The range is checked before the cast, which
  // is undefined for a double that does not fit.
  if (!(value >= 0) || value >= static_cast<double>(strings.size())) return nullptr;
  const auto i = static_cast<std::size_t>(value);
  // Refuses fractions: 1.5 truncates to 1, which differs from 1.5.
  if (static_cast<double>(i) != value) return nullptr;
  return &strings[i];
}

}  // namespace tessel::report
