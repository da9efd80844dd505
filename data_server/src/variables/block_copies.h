// CBlockCopies: read-only copies of stored blocks of fixed slots, kept for
// reads past a variable's window (CBlockWindow::Peek), under one byte
// budget shared by every variable of a dataset.
//
// A reader that reaches records here and there (a vector entry's shared
// record: the diabetes type of a yearly record, its insulin entries) would
// otherwise read one slot from the stream per cell, or move the window for
// every block. A copy of the block's stored slots answers every later read
// in that block without touching the stream.
//
// The budget holds for all copies together; adding a copy past it drops the
// least recently read copies first, of whatever variable. A window keeps its
// copies in a CBlockCopies::Holder and drops them all whenever anything may
// change "data", the record numbers or the storage element (the holder is
// the window's only way to the copies, so a dropped copy is never read
// again). A copy never outlives its pool: each holder keeps its pool alive.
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
  // recently read copies at once.
  void SetBudget(std::size_t budget);
  std::size_t Budget() const { return budget_; }
  // Bytes the copies take now.
  std::size_t Bytes() const { return bytes_; }
  // Whether a variable of `bytes` stored slots may keep copies: at most half
  // the budget, so that a large variable read all over cannot keep pushing
  // every other copy out (and then itself).
  bool Admits(unsigned long long bytes) const { return bytes <= budget_ / 2; }
  // Whether a copy of every record of such a variable fits beside the
  // copies of every record already kept (those are never dropped for room,
  // see Holder::KeepWhole; the copies of blocks are).
  bool AdmitsWhole(unsigned long long bytes) const { return Admits(bytes) && pinned_ + bytes <= budget_; }
  // Whether a copy of a block of `bytes` fits beside the copies of every
  // record (the copies of blocks make room among themselves).
  bool RoomForBlock(std::size_t bytes) const { return pinned_ + bytes <= budget_; }
  // Bytes of the copies of every record (part of Bytes()).
  std::size_t PinnedBytes() const { return pinned_; }

 private:
  struct Entry {
    Holder* holder = nullptr;
    LONG block = 0;
    std::vector<unsigned char> bytes;
    Entry* newer = nullptr;  // towards the most recently read
    Entry* older = nullptr;
  };

  void Unlink(Entry* e);
  void PushNewest(Entry* e);
  void Touch(Entry* e) {
    if (newest_ == e) return;
    Unlink(e);
    PushNewest(e);
  }
  // Drops the least recently read copies until the bytes fit the budget,
  // sparing `keep`.
  void Trim(const Entry* keep);
  // Frees e (already taken out of its holder).
  void Free(Entry* e);

  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::size_t pinned_ = 0;
  Entry* newest_ = nullptr;
  Entry* oldest_ = nullptr;
};

// The copies of one window, by block.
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
  // variable (its blocks' copies go: the column answers for them), taking
  // `bytes` of the budget. Unlike a block's copy it is never dropped to make
  // room, only by Clear, so that a reader may hold on to its cells (as to a
  // fully loaded column) until anything changes. The copies of blocks of any
  // holder are dropped as needed to fit it.
  void KeepWhole(std::unique_ptr<CColumn> column, std::size_t bytes);
  const CColumn* Whole() const { return whole_.get(); }
  // Drops every copy of this holder.
  void Clear();
  bool Empty() const { return count_ == 0 && !whole_; }

 private:
  friend class CBlockCopies;
  std::shared_ptr<CBlockCopies> pool_;
  std::vector<Entry*> blocks_;
  std::size_t count_ = 0;
  std::unique_ptr<CColumn> whole_;
  std::size_t wholeBytes_ = 0;
};

}  // namespace tessel
