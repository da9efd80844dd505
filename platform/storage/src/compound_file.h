// One open compound file: its tables and directory held in memory, its
// sectors reached through a page cache. Storage and stream objects of the
// file share it (shared_ptr); the file is written out and closed, and its
// lock dropped, when the last of them is released.
//
// In memory:
//   fat_       one entry per sector of the file (fat_.size() sectors)
//   minifat_   one entry per mini sector of the mini stream
//   nodes_     the directory entries; each storage keeps its elements as a
//              vector sorted in the format's name order, each stream its
//              chain of sector (or mini sector) numbers. The left/right/
//              colour links of the file are rebuilt when it is written.
//
// Invariants between calls:
//   1. fat_ and minifat_ describe exactly the chains held by the nodes, the
//      directory, the mini FAT and the mini stream (plus sectors of the
//      original file that nothing reachable used, which stay allocated).
//   2. A stream with size < 4096 has a mini chain, a larger one a regular
//      chain, of exactly ceil(size / sector size) sectors.
//   3. Bytes of a stream between its size and the end of its last sector
//      are never shown: growth writes zeros first.
//   4. The file on disk is consistent after Flush: data, directory, mini FAT,
//      FAT and DIFAT sectors are written first, the header last.
//   5. After a failed write the file is marked failed: every later change
//      and Commit answers the same code and nothing more is written.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cfb_format.h"
#include "file_io.h"
#include "page_cache.h"

namespace cfb {

// A live storage or stream object on an element; told when the element goes.
class OpenElement {
 public:
  virtual void Invalidate() = 0;

 protected:
  ~OpenElement() = default;
};

struct Node {
  std::u16string name;
  std::u16string upper;  // name upper-cased, for lookups
  std::uint8_t type = kTypeUnused;
  GUID clsid{};
  std::uint32_t stateBits = 0;
  std::uint64_t ctime = 0;
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;  // streams; the root: size of the mini stream
  std::uint32_t parent = kNoStream;
  std::vector<std::uint32_t> children;  // storages, in name order
  std::vector<std::uint32_t> chain;     // streams and the root (mini stream)
  bool mini = false;                    // chain numbers are mini sectors
  OpenElement* opener = nullptr;        // the object open on it, if any
};

class CompoundFile {
 public:
  // Opens and checks a whole existing file (header, DIFAT, FAT, mini FAT,
  // directory tree, every chain). Throws the code of the first fault. With
  // `opened`, tells it the share of the tables read and checked (0 to 1)
  // after every kOpenPart sectors of them; what it throws ends the open.
  static std::shared_ptr<CompoundFile> Open(const std::string& path, bool writable, LockKind lock,
                                            const std::function<void(double share)>& opened = {});
  static constexpr std::uint64_t kOpenPart = std::uint64_t{1} << 16;
  // Creates an empty version 3 file and writes it.
  static std::shared_ptr<CompoundFile> Create(const std::string& path, bool replace);
  // Creates it in the file open at `fd` (see FileHandle::Adopt), whose
  // content it replaces; `name` is the name Stat gives.
  static std::shared_ptr<CompoundFile> CreateIn(int fd, const std::string& name);
  ~CompoundFile();  // flushes what is pending; failures are lost (Commit reports them)

  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;

  const std::string& path() const { return path_; }
  bool writable() const { return file_.writable(); }
  unsigned majorVersion() const { return header_.majorVersion; }

  // Throws STG_E_ACCESSDENIED for a read-only file and the stored failure of
  // a file that failed to write; then marks the file changed.
  void BeginChange();
  HRESULT failure() const { return FAILED(failure_) ? failure_ : cache_->failure(); }

  // Directory.
  Node& node(std::uint32_t id) { return nodes_[id]; }
  const Node& node(std::uint32_t id) const { return nodes_[id]; }
  std::uint32_t FindChild(std::uint32_t storage, std::u16string_view name) const;  // kNoStream if absent
  std::uint32_t AddChild(std::uint32_t storage, std::u16string_view name, std::uint8_t type);
  // Destroys the element and everything under it; objects open on any of
  // them are invalidated.
  void DestroyChild(std::uint32_t storage, std::uint32_t child);
  void RenameChild(std::uint32_t storage, std::uint32_t child, std::u16string_view newName);
  bool IsSameOrBelow(std::uint32_t id, std::uint32_t ancestor) const;

  // Stream data. MapStream gives the file bytes at stream offset pos, which
  // must be below the capacity of the chain: a pointer valid until epoch()
  // moves, and in *avail the count of contiguous bytes there (at least 1).
  std::uint8_t* MapStream(const Node& n, std::uint64_t pos, bool forWrite, std::size_t* avail);
  std::uint64_t Capacity(const Node& n) const;
  void ReadStream(const Node& n, std::uint64_t pos, void* buf, std::size_t len);
  void WriteStream(const Node& n, std::uint64_t pos, const void* buf, std::size_t len);
  // Sets the size of a stream: allocates or frees sectors and moves the data
  // between the mini stream and regular sectors across the cutoff. Of what
  // grows, the bytes below zeroUpTo are zeroed; the caller writes the rest
  // at once (invariant 3).
  void ResizeStream(std::uint32_t id, std::uint64_t newSize, std::uint64_t zeroUpTo);
  const std::uint64_t& epoch() const { return cache_->epoch(); }

  // Writes everything pending (invariant 4); with sync also waits for the disk.
  void Commit(bool sync);
  // See FileHandle::SetWriteBehind.
  void SetWriteBehind(bool on) { file_.SetWriteBehind(on); }
  // File times for the root's Stat.
  void FileTimes(std::uint64_t* mtime, std::uint64_t* ctime, std::uint64_t* atime) {
    file_.Times(mtime, ctime, atime);
  }

 private:
  CompoundFile() = default;
  // Writes the empty file of Create and CreateIn into file_.
  void Initialize();

  // Loading (compound_file_load.cpp).
  void Load();
  void LoadFat(std::uint64_t numFileSectors, std::vector<bool>& used);
  void LoadDirectory(std::vector<bool>& used);
  void LoadMiniStream(std::vector<bool>& used);
  void LoadStreamChains(std::vector<bool>& used);
  // Refuses a storage with two elements of one name or an element whose name
  // the format forbids.
  void CheckNames() const;
  // "the root storage", or "storage \"a/b\"" with the path from the root.
  std::string StorageText(std::uint32_t id) const;
  // Walks the chain from `start` for at most `count` sectors of `table` (the
  // FAT or the mini FAT), marking them used; a sector outside the table or
  // already used, or a chain shorter than `count` when `exact`, is a
  // FormatError naming `what` and, for the first sector, `startFrom`.
  void WalkChain(std::uint32_t start, std::uint64_t count, bool exact, const std::vector<std::uint32_t>& table,
                 std::vector<bool>& used, std::vector<std::uint32_t>& out, const std::string& what,
                 const std::string& startFrom) const;
  // The open's progress: `sectors` more entries of the tables read or
  // chain sectors walked (Open's `opened`, every kOpenPart of them).
  void OpenedSectors(std::uint64_t sectors) const;
  // "the FAT entry of sector s at offset ..." (or the mini FAT's), and
  // "directory entry id at offset ...", for the texts of format errors.
  std::string TableEntryText(const std::vector<std::uint32_t>& table, std::uint32_t s) const;
  std::string DirEntryText(std::uint32_t id) const;
  void ReadSector(std::uint32_t s, std::uint8_t* buf) { cache_->Read(SectorOffset(s), buf, sectorSize_); }

  // Allocation (compound_file.cpp).
  std::uint32_t AllocSector();
  std::uint32_t AllocMiniSector();
  void SetChainLength(std::vector<std::uint32_t>& chain, bool mini, std::size_t count);
  void ZeroStream(const Node& n, std::uint64_t pos, std::uint64_t len);
  std::uint32_t NewNode();
  std::uint64_t SectorOffset(std::uint32_t s) const { return (std::uint64_t(s) + 1) << header_.sectorShift; }

  // Writing (compound_file_flush.cpp).
  void Flush();
  void FlushTables();
  void BuildTrees(std::vector<DirEntry>& out) const;

  std::string path_;
  FileHandle file_;
  std::unique_ptr<PageCache> cache_;
  Header header_;
  std::uint32_t sectorSize_ = 512;

  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> minifat_;
  std::vector<std::uint32_t> fatSectors_;    // FAT sectors in DIFAT order
  std::vector<std::uint32_t> difatSectors_;  // DIFAT chain
  std::vector<std::uint32_t> dirChain_;
  std::vector<std::uint32_t> miniFatChain_;
  std::deque<Node> nodes_;  // stable addresses: objects keep Node pointers

  std::size_t freeSectorHint_ = 0;
  std::size_t freeMiniHint_ = 0;
  std::size_t freeNodeHint_ = 1;

  // While Open runs with `opened`: the callback, the work of the open (the
  // FAT's entries, once read and once walked), what is done and what was
  // told.
  struct OpenProgress {
    std::function<void(double share)> opened;
    std::uint64_t work = 0;
    std::uint64_t done = 0;
    std::uint64_t told = 0;
  };
  mutable OpenProgress openProgress_;

  bool dirty_ = false;     // tables or directory differ from the file
  bool unsynced_ = false;  // written since the last sync
  HRESULT failure_ = S_OK;
};

}  // namespace cfb
