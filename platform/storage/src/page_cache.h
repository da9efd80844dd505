// A write-back cache of 64 KB pages of one file. All sector I/O of a
// compound file goes through it, so that small reads and writes of streams
// cost a memcpy, and the disk sees large, ordered writes.
//
// A pointer into a page stays valid until epoch() changes; the epoch moves
// whenever a page leaves the cache or a dirty page becomes clean, so a
// holder of a pointer checks the epoch before each use (and re-maps, which
// marks the page dirty again for a writer).
//
// Sectors never straddle pages: 64 KB is a multiple of both sector sizes and
// sector n starts at (n + 1) * sector size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "com/hresult.h"
#include "file_io.h"

namespace cfb {

class PageCache {
 public:
  static constexpr unsigned kPageShift = 16;
  static constexpr std::size_t kPageSize = std::size_t(1) << kPageShift;

  PageCache(FileHandle& file, std::uint64_t physicalSize, std::size_t maxPages = 128);

  // The bytes [off, off + len) of the file, which must lie in one page. For
  // a writer the range is marked dirty. Bytes beyond the end of the file
  // read as zeros.
  std::uint8_t* Map(std::uint64_t off, std::size_t len, bool forWrite);
  // Copies across pages.
  void Read(std::uint64_t off, void* buf, std::size_t n);
  void Write(std::uint64_t off, const void* buf, std::size_t n);
  void Zero(std::uint64_t off, std::size_t n);
  // Writes every dirty page, in file order.
  void FlushAll();
  // Puts bytes that were written to the file directly into a cached page
  // (if present) without marking it dirty.
  void Refresh(std::uint64_t off, const void* buf, std::size_t n);
  // Size of the file as far as written.
  std::uint64_t physicalSize() const { return physicalSize_; }
  void NotePhysicalSize(std::uint64_t size) {
    if (size > physicalSize_) physicalSize_ = size;
  }

  const std::uint64_t& epoch() const { return epoch_; }
  bool HasDirtyPages() const;

  // After a failed write nothing more reaches the file: writers get the
  // failure, and so does anything that would have to write a page out.
  HRESULT failure() const { return failure_; }
  void Fail(HRESULT hr) {
    failure_ = hr;
    ++epoch_;
  }

 private:
  struct Page {
    std::uint64_t index = 0;
    std::unique_ptr<std::uint8_t[]> data;
    std::uint32_t dirtyLo = 0;  // dirty byte range [dirtyLo, dirtyHi)
    std::uint32_t dirtyHi = 0;
    std::list<std::uint64_t>::iterator lru;
  };

  Page& Fetch(std::uint64_t index);
  void WriteOut(Page& p);
  void EvictOne();

  FileHandle& file_;
  std::uint64_t physicalSize_;
  std::size_t maxPages_;
  std::uint64_t epoch_ = 1;
  HRESULT failure_ = S_OK;
  std::unordered_map<std::uint64_t, std::unique_ptr<Page>> pages_;
  std::list<std::uint64_t> lru_;  // most recently used first
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
  Page* last_ = nullptr;  // the page of the previous Map, skipping the lookup
};

}  // namespace cfb
