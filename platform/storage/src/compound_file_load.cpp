// Reading and checking a compound file (layout: cfb_format.h).
//
// Every number read from the file is untrusted: counts are checked against
// the sectors the file really has before anything is sized by them, every
// chain is walked at most once per sector (a second visit is a loop or a
// cross-link), and the directory tree is walked iteratively with each entry
// visited at most once. Faults of the fixed header fields give
// STG_E_INVALIDHEADER, faults of tables, chains and directory
// STG_E_DOCFILECORRUPT, and both are found here, before the file is used.
#include <algorithm>
#include <utility>

#include "com/com_error.h"
#include "compound_file.h"

namespace cfb {

namespace {
[[noreturn]] void Corrupt() { COM_THROW(STG_E_DOCFILECORRUPT); }

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Makes the table say exactly what the accepted chain is. A walk stops at
// the count the size asks for, so the entry of a chain's last sector may
// have said anything (even FREESECT); the allocator must never see such a
// sector as free.
void Relink(std::vector<std::uint32_t>& table, const std::vector<std::uint32_t>& chain) {
  for (std::size_t i = 0; i < chain.size(); ++i) table[chain[i]] = i + 1 < chain.size() ? chain[i + 1] : kEndOfChain;
}
}  // namespace

std::shared_ptr<CompoundFile> CompoundFile::Open(const std::string& path, bool writable, LockKind lock) {
  std::shared_ptr<CompoundFile> f(new CompoundFile());
  f->path_ = path;
  f->file_.OpenExisting(path, writable);
  f->file_.Lock(lock);
  f->Load();
  return f;
}

void CompoundFile::WalkChain(std::uint32_t start, std::uint64_t count, bool exact,
                             const std::vector<std::uint32_t>& table, std::vector<bool>& used,
                             std::vector<std::uint32_t>& out) const {
  out.clear();
  std::uint32_t s = start;
  while (out.size() < count) {
    if (s == kEndOfChain) break;
    if (s >= table.size() || used[s]) Corrupt();  // outside the file, a loop or a cross-link
    used[s] = true;
    out.push_back(s);
    s = table[s];
  }
  if (exact && out.size() < count) Corrupt();
}

void CompoundFile::Load() {
  const std::uint64_t fileSize = file_.Size();
  std::uint8_t head[kHeaderBytes] = {};
  const std::size_t got = file_.ReadAt(0, head, sizeof head);
  if (got < kHeaderBytes) COM_THROW(HasSignature(head, got) ? STG_E_INVALIDHEADER : STG_E_FILEALREADYEXISTS);
  header_ = ParseHeader(head);
  sectorSize_ = header_.SectorSize();
  if (fileSize < sectorSize_) COM_THROW(STG_E_INVALIDHEADER);
  // Whole sectors only: a sector cut short by truncation is not part of the file.
  std::uint64_t numFileSectors = (fileSize - sectorSize_) / sectorSize_;
  if (numFileSectors > kMaxRegSect) numFileSectors = kMaxRegSect;
  cache_ = std::make_unique<PageCache>(file_, fileSize);

  std::vector<bool> used;
  LoadFat(numFileSectors, used);
  LoadDirectory(used);
  LoadMiniStream(used);
  LoadStreamChains(used);
}

void CompoundFile::LoadFat(std::uint64_t numFileSectors, std::vector<bool>& used) {
  const std::uint32_t eps = sectorSize_ / 4;
  if (header_.numFatSectors == 0 || header_.numFatSectors > numFileSectors ||
      header_.numDifatSectors > numFileSectors || header_.numMiniFatSectors > numFileSectors)
    COM_THROW(STG_E_INVALIDHEADER);
  // Sectors the FAT can describe; nothing beyond them is reachable.
  const std::uint64_t numSectors = std::min<std::uint64_t>(numFileSectors, std::uint64_t(header_.numFatSectors) * eps);
  used.assign(numSectors, false);
  auto claim = [&](std::uint32_t s) {
    if (s >= numSectors || used[s]) Corrupt();
    used[s] = true;
  };

  // The FAT sector list: 109 entries in the header, the rest in DIFAT sectors.
  fatSectors_.clear();
  difatSectors_.clear();
  const std::uint32_t numFat = header_.numFatSectors;
  for (std::size_t i = 0; i < kDifatInHeader && fatSectors_.size() < numFat; ++i) {
    claim(header_.difat[i]);
    fatSectors_.push_back(header_.difat[i]);
  }
  std::vector<std::uint8_t> buf(sectorSize_);
  std::uint32_t next = header_.firstDifatSector;
  while (fatSectors_.size() < numFat) {
    if (difatSectors_.size() >= header_.numDifatSectors) Corrupt();
    claim(next);
    difatSectors_.push_back(next);
    ReadSector(next, buf.data());
    for (std::uint32_t i = 0; i + 1 < eps && fatSectors_.size() < numFat; ++i) {
      const std::uint32_t s = Get32(buf.data() + 4 * i);
      claim(s);
      fatSectors_.push_back(s);
    }
    next = Get32(buf.data() + 4 * (eps - 1));
  }

  // The FAT itself, as far as it describes sectors of the file.
  fat_.assign(numSectors, kFreeSect);
  for (std::uint64_t k = 0; k * eps < numSectors; ++k) {
    ReadSector(fatSectors_[k], buf.data());
    const std::uint64_t n = std::min<std::uint64_t>(eps, numSectors - k * eps);
    for (std::uint64_t i = 0; i < n; ++i) fat_[k * eps + i] = Get32(buf.data() + 4 * i);
  }
  // The table sectors are what they are, whatever their own entries say.
  for (std::uint32_t s : fatSectors_) fat_[s] = kFatSect;
  for (std::uint32_t s : difatSectors_) fat_[s] = kDifSect;
}

void CompoundFile::LoadDirectory(std::vector<bool>& used) {
  WalkChain(header_.firstDirSector, fat_.size(), false, fat_, used, dirChain_);
  if (dirChain_.empty()) Corrupt();
  const std::size_t perSector = sectorSize_ / kDirEntryBytes;
  const std::size_t count = dirChain_.size() * perSector;

  std::vector<DirEntry> entries;
  entries.reserve(count);
  std::vector<std::uint8_t> buf(sectorSize_);
  for (std::uint32_t s : dirChain_) {
    ReadSector(s, buf.data());
    for (std::size_t i = 0; i < perSector; ++i)
      entries.push_back(DecodeDirEntry(buf.data() + i * kDirEntryBytes, header_.majorVersion));
  }
  if (entries[0].type != kTypeRoot || !entries[0].wellFormed) Corrupt();

  nodes_.clear();
  nodes_.resize(count);
  std::vector<bool> seen(count, false);
  seen[0] = true;
  std::vector<std::uint32_t> storages{0};  // storages whose trees are still to walk
  std::vector<std::uint32_t> pending;
  while (!storages.empty()) {
    const std::uint32_t parent = storages.back();
    storages.pop_back();
    Node& p = nodes_[parent];
    pending.assign(1, entries[parent].child);
    while (!pending.empty()) {
      const std::uint32_t id = pending.back();
      pending.pop_back();
      if (id == kNoStream) continue;
      if (id >= count || seen[id]) Corrupt();  // outside the directory, or a cycle
      seen[id] = true;
      const DirEntry& e = entries[id];
      if ((e.type != kTypeStorage && e.type != kTypeStream) || !e.wellFormed) Corrupt();
      p.children.push_back(id);
      nodes_[id].parent = parent;
      pending.push_back(e.left);
      pending.push_back(e.right);
      if (e.type == kTypeStorage) storages.push_back(id);
    }
  }

  for (std::size_t id = 0; id < count; ++id) {
    if (!seen[id]) continue;  // unused, or allocated but unreachable: free from now on
    Node& n = nodes_[id];
    DirEntry& e = entries[id];
    n.name = std::move(e.name);
    n.upper = UpperCaseName(n.name);
    n.type = e.type;
    n.clsid = e.clsid;
    n.stateBits = e.stateBits;
    n.ctime = e.ctime;
    n.mtime = e.mtime;
    n.size = e.type == kTypeStorage ? 0 : e.size;
    // Keep the start sector in the chain slot until the chains are walked.
    if (e.type != kTypeStorage) n.chain.assign(1, e.startSector);
  }
  for (std::size_t id = 0; id < count; ++id) {
    auto& kids = nodes_[id].children;
    std::stable_sort(kids.begin(), kids.end(), [this](std::uint32_t a, std::uint32_t b) {
      return CompareUpperNames(nodes_[a].upper, nodes_[b].upper) < 0;
    });
  }
}

void CompoundFile::LoadMiniStream(std::vector<bool>& used) {
  Node& root = nodes_[0];
  const std::uint32_t start = root.chain.empty() ? kEndOfChain : root.chain[0];
  root.chain.clear();
  root.mini = false;
  const std::uint64_t rootSectors = CeilDiv(root.size, sectorSize_);
  if (rootSectors > fat_.size()) Corrupt();
  std::vector<std::uint32_t> chain;
  WalkChain(start, rootSectors, true, fat_, used, chain);
  Relink(fat_, chain);
  root.chain = std::move(chain);
  const std::uint64_t numMini = CeilDiv(root.size, kMiniSectorSize);

  // The mini FAT; entries past the end of the mini stream describe nothing.
  minifat_.clear();
  miniFatChain_.clear();
  if (header_.numMiniFatSectors > 0) {
    WalkChain(header_.firstMiniFatSector, header_.numMiniFatSectors, true, fat_, used, miniFatChain_);
    Relink(fat_, miniFatChain_);
    const std::uint32_t eps = sectorSize_ / 4;
    const std::uint64_t entries = std::min<std::uint64_t>(numMini, std::uint64_t(miniFatChain_.size()) * eps);
    minifat_.assign(entries, kFreeSect);
    std::vector<std::uint8_t> buf(sectorSize_);
    for (std::uint64_t k = 0; k * eps < entries; ++k) {
      ReadSector(miniFatChain_[k], buf.data());
      const std::uint64_t n = std::min<std::uint64_t>(eps, entries - k * eps);
      for (std::uint64_t i = 0; i < n; ++i) minifat_[k * eps + i] = Get32(buf.data() + 4 * i);
    }
  }
  root.size = std::uint64_t(minifat_.size()) * kMiniSectorSize;
}

void CompoundFile::LoadStreamChains(std::vector<bool>& used) {
  std::vector<bool> usedMini(minifat_.size(), false);
  std::vector<std::uint32_t> chain;
  for (std::size_t id = 1; id < nodes_.size(); ++id) {
    Node& n = nodes_[id];
    if (n.type != kTypeStream) continue;
    const std::uint32_t start = n.chain.empty() ? kEndOfChain : n.chain[0];
    n.mini = n.size < kMiniStreamCutoff;
    if (n.mini) {
      const std::uint64_t need = CeilDiv(n.size, kMiniSectorSize);
      if (need > minifat_.size()) Corrupt();
      WalkChain(start, need, true, minifat_, usedMini, chain);
      Relink(minifat_, chain);
    } else {
      const std::uint64_t need = CeilDiv(n.size, sectorSize_);
      if (need > fat_.size()) Corrupt();
      WalkChain(start, need, true, fat_, used, chain);
      Relink(fat_, chain);
    }
    n.chain.swap(chain);
  }
}

}  // namespace cfb
