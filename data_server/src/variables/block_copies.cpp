// CBlockCopies (block_copies.h).
#include "variables/block_copies.h"

#include <algorithm>

namespace tessel {

CBlockCopies::~CBlockCopies() {
  // Every holder keeps its pool alive, so none is left here; free what a
  // failure might have left all the same.
  while (oldest_) {
    Entry* e = oldest_;
    Unlink(e);
    delete e;
  }
  // Pinned entries are not in the list, so the loop above does not reach them.
  for (Entry* e : pinnedEntries_) delete e;
}

void CBlockCopies::SetBudget(std::size_t budget) {
  budget_ = budget;
  Trim(nullptr);
}

// Uses nest: only the last end unpins, and a call without a matching BeginUse does nothing.
void CBlockCopies::EndUse() {
  if (uses_ > 0 && --uses_ == 0) {
    // Oldest first: the pinned copies join the list as the most recent.
    for (Entry* e : pinnedEntries_) {
      e->pinned = false;
      PushNewest(e);
    }
    pinnedEntries_.clear();
    pinned_ = 0;
    Trim(nullptr);
  }
}

// A missing neighbour means e is at that end of the list, so the end pointer moves instead. e must
// be in the list: for an unlisted entry both ends would become null and the list would be lost.
void CBlockCopies::Unlink(Entry* e) {
  (e->newer ? e->newer->older : newest_) = e->older;
  (e->older ? e->older->newer : oldest_) = e->newer;
  e->newer = e->older = nullptr;
}

void CBlockCopies::PushNewest(Entry* e) {
  e->older = newest_;
  e->newer = nullptr;
  if (newest_) newest_->newer = e;
  newest_ = e;
  if (!oldest_) oldest_ = e;
}

// Counts e first and then makes room around it. With a budget of 100 and copies of 60 (oldest) and
// 30, taking 40 gives 130, so the 60 goes and 70 remain.
void CBlockCopies::Take(Entry* e, bool pin) {
  bytes_ += e->size;
  if (pin) {
    e->pinned = true;
    pinned_ += e->size;
    pinnedEntries_.push_back(e);
  } else {
    PushNewest(e);
  }
  Trim(e);
}

// The bytes already count in bytes_; only the pinned share grows. On false, e stays in the list.
bool CBlockCopies::Pin(Entry* e) {
  if (e->pinned) return true;
  if (pinned_ + e->size > budget_) return false;
  Unlink(e);
  e->pinned = true;
  pinned_ += e->size;
  pinnedEntries_.push_back(e);
  return true;
}

void CBlockCopies::Free(Entry* e) {
  if (e->pinned) {
    pinnedEntries_.erase(std::find(pinnedEntries_.begin(), pinnedEntries_.end(), e));
    pinned_ -= e->size;
  } else {
    Unlink(e);
  }
  bytes_ -= e->size;
  delete e;
}

// The holder's pointer is cleared before the entry is freed. The slot becomes null but blocks_
// keeps its size, so Clear can loop over it while dropping.
void CBlockCopies::Drop(Entry* e) {
  Holder* h = e->holder;
  if (e->block < 0) {
    h->whole_ = nullptr;
    h->wholeColumn_.reset();
  } else {
    h->blocks_[static_cast<std::size_t>(e->block)] = nullptr;
    --h->count_;
  }
  Free(e);
}

void CBlockCopies::Trim(const Entry* keep) {
  Entry* e = oldest_;
  while (bytes_ > budget_ && e) {
    // Read before Drop deletes e. Pinned copies are not in this list, so the total may stay above
    // the budget.
    Entry* next = e->newer;
    if (e != keep) Drop(e);
    e = next;
  }
}

// The returned pointer lasts only until this copy is dropped, which a later Add to any holder of
// the pool may cause.
const unsigned char* CBlockCopies::Holder::Add(LONG k, std::vector<unsigned char> bytes) {
  const std::size_t at = static_cast<std::size_t>(k);
  if (at >= blocks_.size()) blocks_.resize(at + 1, nullptr);
  if (Entry* old = blocks_[at]) pool_->Drop(old);
  auto e = std::make_unique<Entry>();
  e->holder = this;
  e->block = k;
  e->bytes = std::move(bytes);
  e->size = e->bytes.size();
  Entry* raw = e.release();
  blocks_[at] = raw;
  ++count_;
  pool_->Take(raw, false);
  return raw->bytes.data();
}

void CBlockCopies::Holder::KeepWhole(std::unique_ptr<CColumn> column, std::size_t bytes) {
  Clear();
  auto e = std::make_unique<Entry>();
  e->holder = this;
  e->block = -1;
  e->size = bytes;
  // Set before Take, as Trim may drop other entries and PinWhole relies on it afterwards.
  whole_ = e.release();
  wholeColumn_ = std::move(column);
  pool_->Take(whole_, pool_->InUse());
}

void CBlockCopies::Holder::Clear() {
  if (whole_) pool_->Drop(whole_);
  if (count_ == 0) {
    blocks_.clear();
    return;
  }
  for (Entry* e : blocks_)
    if (e) pool_->Drop(e);
  blocks_.clear();
  count_ = 0;
}

}  // namespace tessel
