/*
 * Keeps pages of a file in memory and writes their changed bytes back later. Read, Write and Zero
 * split their range at page borders and go through Map, which gets the page from Fetch and widens
 * its dirty range for a writer. Fetch loads a missing page and, when the cache is full, first has
 * EvictOne write out and drop the least recently used one. A failed write is remembered in
 * failure_ and stops later writes, while pages that need no write-out can still be read.
 */
#include "page_cache.h"

#include <algorithm>
#include <cstring>

#include "com/com_error.h"

namespace cfb {

// A limit of at least two means that the page evicted is not the one used last.
PageCache::PageCache(FileHandle& file, std::uint64_t physicalSize, std::size_t maxPages)
    : file_(file), physicalSize_(physicalSize), maxPages_(maxPages < 2 ? 2 : maxPages) {}

bool PageCache::HasDirtyPages() const {
  for (const auto& [index, page] : pages_)
    if (page->dirtyHi > page->dirtyLo) return true;
  return false;
}

void PageCache::WriteOut(Page& p) {
  if (p.dirtyHi <= p.dirtyLo) return;
  if (FAILED(failure_)) COM_THROW(failure_);
  const std::uint64_t off = (p.index << kPageShift) + p.dirtyLo;
  try {
    file_.WriteAt(off, p.data.get() + p.dirtyLo, p.dirtyHi - p.dirtyLo);
  } catch (const _com_error& e) {
    // The dirty range is left as it was, so the page still counts as unsaved.
    Fail(e.Error());
    throw;
  }
  NotePhysicalSize(off + (p.dirtyHi - p.dirtyLo));
  p.dirtyLo = p.dirtyHi = 0;
  // The page is clean now. A writer holding a pointer must map it again, or its next change would
  // not be marked dirty.
  ++epoch_;
}

void PageCache::EvictOne() {
  const std::uint64_t victim = lru_.back();
  auto it = pages_.find(victim);
  WriteOut(*it->second);  // may throw: the page then stays
  lru_.pop_back();
  spare_.push_back(std::move(it->second->data));
  if (last_ == it->second.get()) last_ = nullptr;
  pages_.erase(it);
  ++epoch_;
}

PageCache::Page& PageCache::Fetch(std::uint64_t index) {
  // last_ is already at the front of lru_, so this shortcut leaves the order right.
  if (last_ && last_->index == index) return *last_;
  auto it = pages_.find(index);
  if (it != pages_.end()) {
    Page& p = *it->second;
    if (p.lru != lru_.begin()) lru_.splice(lru_.begin(), lru_, p.lru);
    last_ = &p;
    return p;
  }
  if (pages_.size() >= maxPages_) EvictOne();
  auto page = std::make_unique<Page>();
  page->index = index;
  if (!spare_.empty()) {
    page->data = std::move(spare_.back());
    spare_.pop_back();
  } else {
    page->data.reset(new std::uint8_t[kPageSize]);
  }
  const std::uint64_t start = index << kPageShift;
  std::size_t got = 0;
  if (start < physicalSize_) {
    const std::uint64_t want = std::min<std::uint64_t>(kPageSize, physicalSize_ - start);
    try {
      got = file_.ReadAt(start, page->data.get(), static_cast<std::size_t>(want));
    } catch (...) {
      // The page is not in the maps yet, so a failed read loses nothing; only the buffer is kept
      // for reuse.
      spare_.push_back(std::move(page->data));
      throw;
    }
  }
  // The buffer may be fresh or hold another page's bytes, so whatever the file did not fill must
  // be cleared.
  std::memset(page->data.get() + got, 0, kPageSize - got);
  lru_.push_front(index);
  page->lru = lru_.begin();
  Page* raw = page.get();
  pages_.emplace(index, std::move(page));
  last_ = raw;
  return *raw;
}

std::uint8_t* PageCache::Map(std::uint64_t off, std::size_t len, bool forWrite) {
  if (forWrite && FAILED(failure_)) COM_THROW(failure_);
  Page& p = Fetch(off >> kPageShift);
  const auto lo = static_cast<std::uint32_t>(off & (kPageSize - 1));
  if (forWrite && len > 0) {
    const auto hi = static_cast<std::uint32_t>(lo + len);
    if (p.dirtyHi <= p.dirtyLo) {
      p.dirtyLo = lo;
      p.dirtyHi = hi;
    } else {
      // One range covers both changes and the bytes between, which hold valid content. After [100,
      // 200) and [5000, 5100) the page writes [100, 5100).
      p.dirtyLo = std::min(p.dirtyLo, lo);
      p.dirtyHi = std::max(p.dirtyHi, hi);
    }
  }
  return p.data.get() + lo;
}

void PageCache::Read(std::uint64_t off, void* buf, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    // For offset 65000 and 2000 bytes, the first round takes the 536 left in the page and the
    // second 1464.
    const std::size_t inPage = kPageSize - static_cast<std::size_t>(off & (kPageSize - 1));
    const std::size_t k = std::min(n, inPage);
    std::memcpy(out, Map(off, k, false), k);
    out += k;
    off += k;
    n -= k;
  }
}

void PageCache::Write(std::uint64_t off, const void* buf, std::size_t n) {
  const auto* in = static_cast<const std::uint8_t*>(buf);
  while (n > 0) {
    const std::size_t inPage = kPageSize - static_cast<std::size_t>(off & (kPageSize - 1));
    const std::size_t k = std::min(n, inPage);
    std::memcpy(Map(off, k, true), in, k);
    in += k;
    off += k;
    n -= k;
  }
}

void PageCache::Zero(std::uint64_t off, std::size_t n) {
  while (n > 0) {
    const std::size_t inPage = kPageSize - static_cast<std::size_t>(off & (kPageSize - 1));
    const std::size_t k = std::min(n, inPage);
    std::memset(Map(off, k, true), 0, k);
    off += k;
    n -= k;
  }
}

void PageCache::FlushAll() {
  std::vector<Page*> dirty;
  for (auto& [index, page] : pages_)
    if (page->dirtyHi > page->dirtyLo) dirty.push_back(page.get());
  // The map has no order, so the pages are sorted by index to write the file from front to back.
  std::sort(dirty.begin(), dirty.end(), [](const Page* a, const Page* b) { return a->index < b->index; });
  for (Page* p : dirty) WriteOut(*p);
  ++epoch_;
}

void PageCache::Refresh(std::uint64_t off, const void* buf, std::size_t n) {
  const auto* in = static_cast<const std::uint8_t*>(buf);
  while (n > 0) {
    const std::size_t inPage = kPageSize - static_cast<std::size_t>(off & (kPageSize - 1));
    const std::size_t k = std::min(n, inPage);
    auto it = pages_.find(off >> kPageShift);
    // An absent page needs nothing, as a later Fetch reads the new bytes from the file.
    if (it != pages_.end()) std::memcpy(it->second->data.get() + (off & (kPageSize - 1)), in, k);
    in += k;
    off += k;
    n -= k;
  }
  // off is now the end of the range. Without this, Fetch could take bytes already in the file for
  // bytes past its end and give zeros.
  NotePhysicalSize(off);
}

}  // namespace cfb
