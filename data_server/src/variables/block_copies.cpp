// CBlockCopies (block_copies.h).
#include "variables/block_copies.h"

namespace tessel {

CBlockCopies::~CBlockCopies() {
  // Every holder keeps its pool alive, so none is left here; free what a
  // failure might have left all the same.
  while (oldest_) {
    Entry* e = oldest_;
    Unlink(e);
    delete e;
  }
}

void CBlockCopies::SetBudget(std::size_t budget) {
  budget_ = budget;
  Trim(nullptr);
}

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

void CBlockCopies::Free(Entry* e) {
  Unlink(e);
  bytes_ -= e->bytes.size();
  delete e;
}

void CBlockCopies::Trim(const Entry* keep) {
  Entry* e = oldest_;
  while (bytes_ > budget_ && e) {
    Entry* next = e->newer;
    if (e != keep) {
      Holder* h = e->holder;
      h->blocks_[static_cast<std::size_t>(e->block)] = nullptr;
      --h->count_;
      Free(e);
    }
    e = next;
  }
}

const unsigned char* CBlockCopies::Holder::Add(LONG k, std::vector<unsigned char> bytes) {
  const std::size_t at = static_cast<std::size_t>(k);
  if (at >= blocks_.size()) blocks_.resize(at + 1, nullptr);
  if (Entry* old = blocks_[at]) {
    blocks_[at] = nullptr;
    --count_;
    pool_->Free(old);
  }
  auto e = std::make_unique<Entry>();
  e->holder = this;
  e->block = k;
  e->bytes = std::move(bytes);
  Entry* raw = e.release();
  blocks_[at] = raw;
  ++count_;
  pool_->bytes_ += raw->bytes.size();
  pool_->PushNewest(raw);
  pool_->Trim(raw);
  return raw->bytes.data();
}

void CBlockCopies::Holder::KeepWhole(std::unique_ptr<CColumn> column, std::size_t bytes) {
  Clear();
  whole_ = std::move(column);
  wholeBytes_ = bytes;
  pool_->pinned_ += bytes;
  pool_->bytes_ += bytes;
  pool_->Trim(nullptr);
}

void CBlockCopies::Holder::Clear() {
  if (whole_) {
    whole_.reset();
    pool_->pinned_ -= wholeBytes_;
    pool_->bytes_ -= wholeBytes_;
    wholeBytes_ = 0;
  }
  if (count_ == 0) {
    blocks_.clear();
    return;
  }
  for (Entry*& e : blocks_)
    if (e) {
      pool_->Free(e);
      e = nullptr;
    }
  blocks_.clear();
  count_ = 0;
}

}  // namespace tessel
