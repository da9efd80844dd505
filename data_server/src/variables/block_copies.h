// CBlockCopies: read-only copies of stored cells of variables in blocks,
// kept for reads past a variable's window, under one byte budget shared by
// every variable of a dataset.
//
// A reader that reaches records here and there (a vector entry's shared
// record: the diabetes type of a yearly record, its insulin entries) would
// otherwise read one slot from the stream per cell, or move the window for
// every block. Two kinds of copies answer it without touching the stream:
//   - the copy of one block's stored slots (CBlockWindow::Peek);
//   - the copy of every stored record of a variable, for a formula that
//     takes the cells of every record at once (CBlockWindow::EnsureWholeCopy).
//
// The budget holds for all copies together; a copy that does not fit drops
// the least recently read copies first, of whatever variable. A copy of
// every record made or taken while a reader uses the pool (BeginUse ..
// EndUse: a formula engine's call) is pinned: never dropped for room until
// the last use ends, so that the reader may hold on to its cells as to a
// fully loaded column. A window keeps its copies in a CBlockCopies::Holder
// and drops them all whenever anything may change "data", the record
// numbers or the storage element (the holder is the window's only way to
// its copies, so a dropped copy is never read again). A copy never outlives
// its pool: each holder keeps its pool alive.
//
// Single threaded, as the windows are.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "cells/column.h"
#include "com/types.h"

namespace tessel {

class CBlockCopies {
 public:
  class Holder;

  explicit CBlockCopies(std::size_t budget) : budget_(budget) {}
  CBlockCopies(const CBlockCopies&) = delete;
  CBlockCopies& operator=(const CBlockCopies&) = delete;
  ~CBlockCopies();

  // The most bytes all copies may take; a smaller budget drops the least
  // recently read copies that are not pinned at once.
  void SetBudget(std::size_t budget);
  std::size_t Budget() const { return budget_; }
  // Bytes the copies take now.
  std::size_t Bytes() const { return bytes_; }
  // Bytes of the pinned copies (part of Bytes()).
  std::size_t PinnedBytes() const { return pinned_; }
  // A reader begins or ends using copies of every record: while any use
  // lasts, such copies made or taken are pinned; the end of the last use
  // lets them be dropped for room again (least recently read first).
  void BeginUse() { ++uses_; }
  void EndUse();
  bool InUse() const { return uses_ > 0; }
  // Whether a variable of `bytes` stored slots may keep copies: at most half
  // the budget, so that a large variable read all over cannot keep pushing
  // every other copy out (and then itself).
  bool Admits(unsigned long long bytes) const { return bytes <= budget_ / 2; }
  // Whether a copy of every record of such a variable fits beside the
  // pinned copies.
  bool AdmitsWhole(unsigned long long bytes) const { return Admits(bytes) && pinned_ + bytes <= budget_; }
  // Whether a copy of a block of `bytes` fits beside the pinned copies.
  bool RoomForBlock(std::size_t bytes) const { return pinned_ + bytes <= budget_; }

 private:
  struct Entry {
    Holder* holder = nullptr;
    LONG block = 0;  // -1: the copy of every record
    std::vector<unsigned char> bytes;
    std::size_t size = 0;
    bool pinned = false;     // not in the list below
    Entry* newer = nullptr;  // towards the most recently read
    Entry* older = nullptr;
  };

  void Unlink(Entry* e);
  void PushNewest(Entry* e);
  void Touch(Entry* e) {
    if (newest_ == e || e->pinned) return;
    Unlink(e);
    PushNewest(e);
  }
  // Takes an entry into the pool: pinned while a use lasts when `pin`.
  void Take(Entry* e, bool pin);
  bool Pin(Entry* e);
  // Drops the least recently read copies not pinned until the bytes fit the
  // budget, sparing `keep`.
  void Trim(const Entry* keep);
  // Takes e out of its holder and frees it.
  void Drop(Entry* e);
  // Frees e (already taken out of its holder).
  void Free(Entry* e);

  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::size_t pinned_ = 0;
  int uses_ = 0;
  Entry* newest_ = nullptr;
  Entry* oldest_ = nullptr;
  std::vector<Entry*> pinnedEntries_;
};

// The copies of one window.
class CBlockCopies::Holder {
 public:
  explicit Holder(std::shared_ptr<CBlockCopies> pool) : pool_(std::move(pool)) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { Clear(); }

  CBlockCopies& Pool() { return *pool_; }
  const std::shared_ptr<CBlockCopies>& SharedPool() const { return pool_; }
  // The copy of block k (marked as read now), or null.
  const unsigned char* Find(LONG k) {
    if (k < 0 || static_cast<std::size_t>(k) >= blocks_.size()) return nullptr;
    Entry* e = blocks_[static_cast<std::size_t>(k)];
    if (!e) return nullptr;
    pool_->Touch(e);
    return e->bytes.data();
  }
  // Keeps `bytes` as the copy of block k (replacing one held) and gives its
  // data; older copies may be dropped to make room, this one never.
  const unsigned char* Add(LONG k, std::vector<unsigned char> bytes);
  // Keeps `column` as a read-only copy of every record of the window's
  // variable, taking `bytes` of the budget (pinned while a use lasts); the
  // copies of its blocks go, the column answers for them.
  void KeepWhole(std::unique_ptr<CColumn> column, std::size_t bytes);
  // Pins the copy of every record while a use lasts; false when it would not
  // fit beside the pinned copies.
  bool PinWhole() { return whole_ && (!pool_->InUse() || pool_->Pin(whole_)); }
  // The copy of every record (marked as read now), or null.
  const CColumn* Whole() {
    if (!whole_) return nullptr;
    pool_->Touch(whole_);
    return wholeColumn_.get();
  }
  // The copy of every record when it is pinned (a reader may hold its
  // cells until the use ends), or null.
  const CColumn* PinnedWhole() const { return whole_ && whole_->pinned ? wholeColumn_.get() : nullptr; }
  // Drops every copy of this holder.
  void Clear();
  bool Empty() const { return count_ == 0 && !whole_; }

 private:
  friend class CBlockCopies;
  std::shared_ptr<CBlockCopies> pool_;
  std::vector<Entry*> blocks_;
  std::size_t count_ = 0;
  Entry* whole_ = nullptr;
  std::unique_ptr<CColumn> wholeColumn_;
};

}  // namespace tessel
