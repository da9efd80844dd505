#include "matrices/record_index.h"

#include <algorithm>
#include <cstdint>

namespace tessel {
namespace {

// Spreads the bits of a hash over the slot number (hashes of small values
// may differ only in their high bits).
std::size_t Mix(std::size_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace

void CRecordIndex::Clear() {
  built_ = false;
  CellArray<std::size_t>().swap(hashes_);
  CellArray<LONG>().swap(next_);
  std::vector<bool>().swap(alone_);
  CellArray<Slot>().swap(slots_);
  std::vector<LONG>().swap(found_);
  std::vector<LONG>().swap(dead_);
  used_ = 0;
}

LONG CRecordIndex::RecordAt(LONG p) const {
  if (dead_.empty()) return p;
  return p - static_cast<LONG>(std::lower_bound(dead_.begin(), dead_.end(), p) - dead_.begin());
}

LONG CRecordIndex::PositionOf(LONG r) const {
  if (dead_.empty()) return r;
  // Before dead position dead_[j] lie dead_[j] - 1 - j live ones: record r
  // lies behind every dead position with dead_[j] - j <= r (a count that
  // grows with j).
  std::size_t lo = 0, hi = dead_.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (dead_[mid] - static_cast<LONG>(mid) <= r)
      lo = mid + 1;
    else
      hi = mid;
  }
  return r + static_cast<LONG>(lo);
}

namespace {

// Slots of a table for `records` records: a power of two, at most three
// quarters used.
std::size_t TableSize(std::size_t records) {
  std::size_t size = 16;
  while (3 * size < 4 * records + 4) size *= 2;
  return size;
}

// Grows an empty array to n elements of `value` in parts, with a step
// between: a large array is fresh memory, a fault at each first touch of a
// page (the table of a matrix of millions of records is hundreds of
// megabytes).
template <class T>
void FillInParts(CellArray<T>& a, std::size_t n, const T& value, const std::function<void()>& step) {
  constexpr std::size_t kPartBytes = std::size_t{4} << 20;
  const std::size_t part = std::max<std::size_t>(1, kPartBytes / sizeof(T));
  a.reserve(n);
  while (a.size() < n) {
    a.resize(std::min(n, a.size() + part), value);
    if (step) step();
  }
}

// The steps FillInParts(a, n, value, step) takes into an empty array.
template <class T>
std::size_t FillSteps(std::size_t n) {
  constexpr std::size_t kPartBytes = std::size_t{4} << 20;
  const std::size_t part = std::max<std::size_t>(1, kPartBytes / sizeof(T));
  return (n + part - 1) / part;
}

}  // namespace

std::size_t CRecordIndex::BuildFillSteps(std::size_t records) {
  // The links, the table and the order of the records.
  return FillSteps<LONG>(records) + FillSteps<Slot>(TableSize(records)) + FillSteps<std::uint32_t>(records);
}

std::size_t CRecordIndex::BuildStepCount(std::size_t records) {
  // Two passes in parts of kBuildPart records and the insertion in parts of
  // kInsertPart, each step between two parts, and a step after each of the
  // first two passes.
  const std::size_t within = records > 0 ? (records - 1) / kBuildPart : 0;
  const std::size_t insertWithin = records > 0 ? (records - 1) / kInsertPart : 0;
  return BuildFillSteps(records) + 2 * within + insertWithin + 2;
}

void CRecordIndex::Rehash(std::size_t records, const std::function<void()>& step) {
  std::size_t size = TableSize(records);
  if (size < slots_.size()) size = slots_.size();
  CellArray<Slot> table;
  FillInParts(table, size, Slot{}, step);
  // The slots go into the new table, which is taken only when every one is
  // there: a step that throws leaves the old table.
  const std::size_t mask = table.size() - 1;
  std::size_t used = 0;
  constexpr std::size_t kPart = std::size_t{1} << 18;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (step && i > 0 && i % kPart == 0) step();
    const Slot& s = slots_[i];
    if (s.head == 0) continue;  // free, or a chain emptied by Update
    std::size_t at = Mix(s.key) & mask;
    while (table[at].Used()) at = (at + 1) & mask;
    table[at] = s;
    ++used;
  }
  slots_.swap(table);
  used_ = used;
}

CRecordIndex::Slot& CRecordIndex::Find(std::uint32_t key) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = Mix(key) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (!s.Used() || s.key == key) return s;
  }
}

const CRecordIndex::Slot* CRecordIndex::FindExisting(std::uint32_t key) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = Mix(key) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.Used()) return nullptr;
    if (s.key == key) return &s;
  }
}

void CRecordIndex::Link(LONG r) {
  const std::uint32_t key = Key(hashes_[static_cast<std::size_t>(r - 1)]);
  next_[static_cast<std::size_t>(r - 1)] = 0;
  if (4 * (used_ + 1) > 3 * slots_.size()) Rehash(hashes_.size());
  Slot& s = Find(key);
  if (!s.Used()) {
    s.key = key;
    ++used_;
  }
  if (s.head == 0) {
    s.head = s.tail = r;
    alone_[static_cast<std::size_t>(r - 1)] = true;
    return;
  }
  alone_[static_cast<std::size_t>(s.head - 1)] = false;
  alone_[static_cast<std::size_t>(r - 1)] = false;
  if (r > s.tail) {
    next_[static_cast<std::size_t>(s.tail - 1)] = r;
    s.tail = r;
  } else if (r < s.head) {
    next_[static_cast<std::size_t>(r - 1)] = s.head;
    s.head = r;
  } else {
    LONG at = s.head;
    while (next_[static_cast<std::size_t>(at - 1)] < r) at = next_[static_cast<std::size_t>(at - 1)];
    next_[static_cast<std::size_t>(r - 1)] = next_[static_cast<std::size_t>(at - 1)];
    next_[static_cast<std::size_t>(at - 1)] = r;
  }
}

void CRecordIndex::Build(CellArray<std::size_t> hashes, const std::function<void()>& step) {
  try {
    BuildSteps(std::move(hashes), step);
  } catch (...) {
    Clear();
    throw;
  }
}

void CRecordIndex::BuildSteps(CellArray<std::size_t> hashes, const std::function<void()>& step) {
  Clear();
  hashes_ = std::move(hashes);
  FillInParts(next_, hashes_.size(), LONG{0}, step);
  alone_.assign(hashes_.size(), false);
  FillInParts(slots_, TableSize(hashes_.size()), Slot{}, step);
  used_ = 0;
  // The records go into the table by the slot their hash starts at, so that
  // the table, too large for the cache, is written from one end to the other
  // rather than at random: a counting sort of the records by the top sixteen
  // bits of that slot, stable, so that the records of one hash (one slot, one
  // bucket) come in ascending order and each is put at the end of its chain.
  // Within a bucket the slots lie close together (a few cache lines), which
  // is as good as sorted. The order holds record numbers only (the hash is
  // read again from hashes_, which stays in the cache far better than the
  // table): fresh memory is the costly part of a build, a page at a time.
  const std::size_t n = hashes_.size();
  const std::size_t mask = slots_.size() - 1;
  int shift = 0;
  while ((mask >> shift) > 0xffff) ++shift;
  auto bucket = [&](std::size_t hash) { return (Mix(Key(hash)) & mask) >> shift; };
  std::vector<std::uint32_t> start((mask >> shift) + 2, 0);
  // A step between parts of a pass over the records.
  auto partStep = [&](std::size_t i) {
    if (step && i > 0 && i % kBuildPart == 0) step();
  };
  for (std::size_t i = 0; i < n; ++i) {
    partStep(i);
    ++start[bucket(hashes_[i]) + 1];
  }
  for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  if (step) step();
  // The sort writes all over the array: its fresh pages are touched first,
  // in parts with a step between, rather than each at the sort's first
  // write there, all within one part.
  CellArray<std::uint32_t> order;
  FillInParts(order, n, std::uint32_t{0}, step);
  for (std::size_t i = 0; i < n; ++i) {
    partStep(i);
    order[start[bucket(hashes_[i])]++] = static_cast<std::uint32_t>(i + 1);
  }
  if (step) step();
  for (std::size_t i = 0; i < n; ++i) {
    if (step && i > 0 && i % kInsertPart == 0) step();
    const std::uint32_t record = order[i];
    const LONG r = static_cast<LONG>(record);
    const std::uint32_t key = Key(hashes_[record - 1]);
    Slot& s = Find(key);
    if (!s.Used()) {
      s.key = key;
      s.head = s.tail = r;
      ++used_;
      alone_[record - 1] = true;
    } else {
      alone_[static_cast<std::size_t>(s.tail - 1)] = false;
      next_[static_cast<std::size_t>(s.tail - 1)] = r;
      s.tail = r;
    }
  }
  built_ = true;
}

void CRecordIndex::Append(std::size_t hash) {
  hashes_.push_back(hash);
  next_.push_back(0);
  alone_.push_back(false);
  Link(static_cast<LONG>(hashes_.size()));
}

void CRecordIndex::Reserve(std::size_t records, const std::function<void()>& step) {
  if (!built_) return;
  // The arrays by position: the dead positions stay in them.
  const std::size_t positions = records + dead_.size();
  if (GrowRoom(hashes_, positions, step) && step) step();
  if (GrowRoom(next_, positions, step) && step) step();
  if (alone_.capacity() < positions) alone_.reserve(std::max(positions, alone_.capacity() + alone_.capacity() / 2));
  if (4 * records + 4 > 3 * slots_.size()) Rehash(records, step);
}

std::size_t CRecordIndex::ReserveSteps(std::size_t records) const {
  if (!built_) return 0;
  const std::size_t positions = records + dead_.size();
  std::size_t steps = 0;
  if (GrowRoomMoves(hashes_, positions)) steps += GrowRoomSteps(hashes_, positions) + 1;
  if (GrowRoomMoves(next_, positions)) steps += GrowRoomSteps(next_, positions) + 1;
  if (4 * records + 4 > 3 * slots_.size()) {
    // Rehash: the new table filled in parts of 4 MB, a step per part of the
    // old slots moved.
    steps += FillSteps<Slot>(std::max(TableSize(records), slots_.size()));
    constexpr std::size_t kPart = std::size_t{1} << 18;
    if (!slots_.empty()) steps += (slots_.size() - 1) / kPart;
  }
  return steps;
}

void CRecordIndex::Unlink(LONG p) {
  const std::size_t at = static_cast<std::size_t>(p - 1);
  alone_[at] = false;
  Slot& s = Find(Key(hashes_[at]));
  if (!s.Used()) return;
  if (s.head == p) {
    s.head = next_[at];
    if (s.head == 0) s.tail = -1;
  } else if (s.head != 0) {
    LONG prev = s.head;
    while (next_[static_cast<std::size_t>(prev - 1)] != 0 && next_[static_cast<std::size_t>(prev - 1)] != p)
      prev = next_[static_cast<std::size_t>(prev - 1)];
    if (next_[static_cast<std::size_t>(prev - 1)] == p) {
      next_[static_cast<std::size_t>(prev - 1)] = next_[at];
      if (s.tail == p) s.tail = prev;
    }
  }
  next_[at] = 0;
  // The one record left of the chain is alone now.
  if (s.head > 0 && s.head == s.tail) alone_[static_cast<std::size_t>(s.head - 1)] = true;
}

void CRecordIndex::Update(LONG record, std::size_t hash) {
  if (record < 1 || record > Size()) return;
  const LONG p = PositionOf(record);
  const std::size_t at = static_cast<std::size_t>(p - 1);
  if (hashes_[at] == hash) return;
  Unlink(p);
  hashes_[at] = hash;
  Link(p);
}

void CRecordIndex::Remove(LONG record) {
  if (!built_ || record < 1 || record > Size()) return;
  const LONG p = PositionOf(record);
  Unlink(p);
  dead_.insert(std::upper_bound(dead_.begin(), dead_.end(), p), p);
  // Many dead positions make every conversion slower and keep their room:
  // the live hashes are indexed again (no cell is read).
  if (dead_.size() > 4096 && 8 * dead_.size() > hashes_.size()) {
    CellArray<std::size_t> live;
    live.reserve(hashes_.size() - dead_.size());
    auto gone = dead_.begin();
    for (std::size_t i = 0; i < hashes_.size(); ++i) {
      if (gone != dead_.end() && *gone == static_cast<LONG>(i + 1)) {
        ++gone;
        continue;
      }
      live.push_back(hashes_[i]);
    }
    Build(std::move(live));
  }
}

void CRecordIndex::Prefetch(std::size_t hash) const {
  if (slots_.empty()) return;
  __builtin_prefetch(&slots_[Mix(Key(hash)) & (slots_.size() - 1)]);
}

const std::vector<LONG>* CRecordIndex::Candidates(std::size_t hash) const {
  const Slot* s = FindExisting(Key(hash));
  if (!s || s->head == 0) return nullptr;
  found_.clear();
  // A chain of one record (most of them) is read from its slot alone.
  if (s->head == s->tail) {
    found_.push_back(RecordAt(s->head));
    return &found_;
  }
  for (LONG p = s->head; p != 0; p = next_[static_cast<std::size_t>(p - 1)]) found_.push_back(RecordAt(p));
  return &found_;
}

}  // namespace tessel
