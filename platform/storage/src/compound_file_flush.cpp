// Writing the tables and the directory of a compound file (layout:
// cfb_format.h).
//
// Flush, in this order:
//   1. size the mini FAT chain and the directory chain for what they must
//      hold, then give the FAT enough FAT sectors (and DIFAT sectors) for
//      every sector of the file, the new table sectors included;
//   2. encode directory, mini FAT, FAT and DIFAT into the page cache;
//   3. write all dirty pages, in file order, and extend the file to its
//      last sector;
//   4. write the header.
// A failure at any step marks the file failed (invariant 5 of
// compound_file.h): the half-written file is not written over again by a
// later Flush or by closing.
#include <algorithm>
#include <functional>

#include "com/com_error.h"
#include "compound_file.h"

namespace cfb {

namespace {
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
}  // namespace

void CompoundFile::Commit(bool sync) {
  if (FAILED(failure())) COM_THROW(failure());
  if (!file_.writable()) return;
  if (dirty_ || cache_->HasDirtyPages()) Flush();
  if (sync && unsynced_) {
    try {
      file_.Sync();
    } catch (const _com_error& e) {
      failure_ = e.Error();
      cache_->Fail(failure_);
      throw;
    }
    unsynced_ = false;
  }
}

void CompoundFile::Flush() {
  if (FAILED(failure())) COM_THROW(failure());
  try {
    FlushTables();
  } catch (const _com_error& e) {
    failure_ = e.Error();
    cache_->Fail(failure_);
    throw;
  } catch (const std::bad_alloc&) {
    failure_ = STG_E_INSUFFICIENTMEMORY;
    cache_->Fail(failure_);
    throw;
  }
}

// The elements of each storage as a balanced binary search tree: the middle
// element of a sorted range is its root. Such a tree has every level full
// but the deepest, so colouring the deepest level red (when it is not full)
// and everything else black satisfies the red-black rules.
void CompoundFile::BuildTrees(std::vector<DirEntry>& out) const {
  std::function<std::uint32_t(const std::vector<std::uint32_t>&, std::size_t, std::size_t, unsigned, unsigned)>
      build = [&](const std::vector<std::uint32_t>& kids, std::size_t lo, std::size_t hi, unsigned depth,
                  unsigned redDepth) -> std::uint32_t {
    if (lo >= hi) return kNoStream;
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::uint32_t id = kids[mid];
    out[id].left = build(kids, lo, mid, depth + 1, redDepth);
    out[id].right = build(kids, mid + 1, hi, depth + 1, redDepth);
    out[id].color = depth == redDepth ? kRed : kBlack;
    return id;
  };
  for (std::size_t id = 0; id < nodes_.size(); ++id) {
    const Node& n = nodes_[id];
    if (n.type != kTypeStorage && n.type != kTypeRoot) continue;
    const std::size_t count = n.children.size();
    unsigned height = 0;  // depth of the deepest level
    while ((std::size_t(2) << height) <= count) ++height;
    const bool full = count == (std::size_t(2) << height) - 1;
    out[id].child = build(n.children, 0, count, 0, full || count == 0 ? ~0u : height);
  }
}

void CompoundFile::FlushTables() {
  const std::uint32_t eps = sectorSize_ / 4;
  const std::size_t perDirSector = sectorSize_ / kDirEntryBytes;

  // 1. Room for the tables.
  SetChainLength(miniFatChain_, false, static_cast<std::size_t>(CeilDiv(minifat_.size(), eps)));
  SetChainLength(dirChain_, false, std::max<std::size_t>(1, CeilDiv(nodes_.size(), perDirSector)));
  for (;;) {
    const std::size_t needFat = static_cast<std::size_t>(CeilDiv(fat_.size(), eps));
    const std::size_t needDifat =
        needFat > kDifatInHeader ? static_cast<std::size_t>(CeilDiv(needFat - kDifatInHeader, eps - 1)) : 0;
    if (fatSectors_.size() >= needFat && difatSectors_.size() >= needDifat) break;
    const std::uint32_t s = AllocSector();
    if (fatSectors_.size() < needFat) {
      fat_[s] = kFatSect;
      fatSectors_.push_back(s);
    } else {
      fat_[s] = kDifSect;
      difatSectors_.push_back(s);
    }
  }

  // 2. Encode into the cache.
  std::vector<DirEntry> entries(dirChain_.size() * perDirSector);
  for (std::size_t id = 0; id < nodes_.size(); ++id) {
    const Node& n = nodes_[id];
    DirEntry& e = entries[id];
    e.type = n.type;
    if (n.type == kTypeUnused) continue;
    e.name = n.name;
    e.clsid = n.clsid;
    e.stateBits = n.stateBits;
    if (n.type == kTypeStorage) {
      e.ctime = n.ctime;
      e.mtime = n.mtime;
      e.startSector = 0;
      e.size = 0;
    } else {
      e.mtime = n.type == kTypeRoot ? n.mtime : 0;
      e.startSector = n.chain.empty() ? kEndOfChain : n.chain[0];
      e.size = n.size;
    }
  }
  BuildTrees(entries);
  std::vector<std::uint8_t> buf(sectorSize_);
  for (std::size_t k = 0; k < dirChain_.size(); ++k) {
    for (std::size_t i = 0; i < perDirSector; ++i)
      EncodeDirEntry(entries[k * perDirSector + i], buf.data() + i * kDirEntryBytes);
    cache_->Write(SectorOffset(dirChain_[k]), buf.data(), sectorSize_);
  }
  auto writeTable = [&](const std::vector<std::uint32_t>& table, const std::vector<std::uint32_t>& sectors) {
    for (std::size_t k = 0; k < sectors.size(); ++k) {
      for (std::uint32_t i = 0; i < eps; ++i) {
        const std::size_t at = k * eps + i;
        Put32(buf.data() + 4 * i, at < table.size() ? table[at] : kFreeSect);
      }
      cache_->Write(SectorOffset(sectors[k]), buf.data(), sectorSize_);
    }
  };
  writeTable(minifat_, miniFatChain_);
  writeTable(fat_, fatSectors_);
  for (std::size_t k = 0; k < difatSectors_.size(); ++k) {
    for (std::uint32_t i = 0; i + 1 < eps; ++i) {
      const std::size_t at = kDifatInHeader + k * (eps - 1) + i;
      Put32(buf.data() + 4 * i, at < fatSectors_.size() ? fatSectors_[at] : kFreeSect);
    }
    Put32(buf.data() + 4 * (eps - 1), k + 1 < difatSectors_.size() ? difatSectors_[k + 1] : kEndOfChain);
    cache_->Write(SectorOffset(difatSectors_[k]), buf.data(), sectorSize_);
  }

  // 3. Everything but the header, then the file's full length.
  cache_->FlushAll();
  unsynced_ = true;
  const std::uint64_t length = SectorOffset(static_cast<std::uint32_t>(fat_.size()));
  if (file_.Size() < length) file_.Truncate(length);
  cache_->NotePhysicalSize(length);

  // 4. The header.
  header_.numDirSectors = static_cast<std::uint32_t>(dirChain_.size());
  header_.numFatSectors = static_cast<std::uint32_t>(fatSectors_.size());
  header_.firstDirSector = dirChain_[0];
  header_.firstMiniFatSector = miniFatChain_.empty() ? kEndOfChain : miniFatChain_[0];
  header_.numMiniFatSectors = static_cast<std::uint32_t>(miniFatChain_.size());
  header_.firstDifatSector = difatSectors_.empty() ? kEndOfChain : difatSectors_[0];
  header_.numDifatSectors = static_cast<std::uint32_t>(difatSectors_.size());
  for (std::size_t i = 0; i < kDifatInHeader; ++i) header_.difat[i] = i < fatSectors_.size() ? fatSectors_[i] : kFreeSect;
  std::uint8_t head[kHeaderBytes];
  SerializeHeader(header_, head);
  file_.WriteAt(0, head, sizeof head);
  cache_->Refresh(0, head, sizeof head);
  dirty_ = false;
}

}  // namespace cfb
