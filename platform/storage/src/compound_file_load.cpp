// Reading and checking a compound file (layout: cfb_format.h).
//
// Every number read from the file is untrusted: counts are checked against
// the sectors the file really has before anything is sized by them, every
// chain is walked at most once per sector (a second visit is a loop or a
// cross-link), and the directory tree is walked iteratively with each entry
// visited at most once. Faults of the fixed header fields give
// STG_E_INVALIDHEADER, faults of tables, chains and directory
// STG_E_DOCFILECORRUPT, and both are found here, before the file is used.
// Each fault is a FormatError (format_error.h) that names the file, the
// structure, the sector and the file offset where it was found.
#include <algorithm>
#include <utility>

#include "compound_file.h"
#include "format_error.h"
#include "text/text.h"

namespace cfb {

namespace {
[[noreturn]] void Corrupt(const std::string& what) { CFB_FORMAT_ERROR(STG_E_DOCFILECORRUPT, what); }
[[noreturn]] void BadHeader(const std::string& what) { CFB_FORMAT_ERROR(STG_E_INVALIDHEADER, what); }

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Makes the table say exactly what the accepted chain is. A walk stops at
// the count the size asks for, so the entry of a chain's last sector may
// have said anything (even FREESECT); the allocator must never see such a
// sector as free.
void Relink(std::vector<std::uint32_t>& table, const std::vector<std::uint32_t>& chain) {
  for (std::size_t i = 0; i < chain.size(); ++i) table[chain[i]] = i + 1 < chain.size() ? chain[i + 1] : kEndOfChain;
}
}  // namespace

std::shared_ptr<CompoundFile> CompoundFile::Open(const std::string& path, bool writable, LockKind lock,
                                                 const std::function<void(double share)>& opened) {
  std::shared_ptr<CompoundFile> f(new CompoundFile());
  f->path_ = path;
  f->file_.OpenExisting(path, writable);
  f->file_.Lock(lock);
  struct Told {
    OpenProgress& progress;
    ~Told() { progress = OpenProgress{}; }
  } told{f->openProgress_};
  f->openProgress_.opened = opened;
  try {
    f->Load();
  } catch (const FormatError& e) {
    CFB_FORMAT_ERROR(e.Error(), "compound file \"" + path + "\": " + e.Detail());
  }
  return f;
}

void CompoundFile::OpenedSectors(std::uint64_t sectors) const {
  OpenProgress& p = openProgress_;
  if (!p.opened) return;
  p.done += sectors;
  if (p.done - p.told < kOpenPart) return;
  p.told = p.done;
  p.opened(p.work > 0 ? std::min(1.0, static_cast<double>(p.done) / static_cast<double>(p.work)) : 1.0);
}

std::string CompoundFile::TableEntryText(const std::vector<std::uint32_t>& table, std::uint32_t s) const {
  const bool mini = &table == &minifat_;
  const std::vector<std::uint32_t>& sectors = mini ? miniFatChain_ : fatSectors_;
  const std::uint32_t eps = sectorSize_ / 4;
  std::string text =
      std::string(mini ? "the mini FAT entry of mini sector " : "the FAT entry of sector ") + std::to_string(s);
  if (s / eps < sectors.size()) text += " at " + OffsetText(SectorOffset(sectors[s / eps]) + 4 * (s % eps));
  return text;
}

std::string CompoundFile::DirEntryText(std::uint32_t id) const {
  const std::size_t perSector = sectorSize_ / kDirEntryBytes;
  std::string text = "directory entry " + std::to_string(id);
  if (id / perSector < dirChain_.size())
    text += " at " + OffsetText(SectorOffset(dirChain_[id / perSector]) + (id % perSector) * kDirEntryBytes);
  return text;
}

void CompoundFile::WalkChain(std::uint32_t start, std::uint64_t count, bool exact,
                             const std::vector<std::uint32_t>& table, std::vector<bool>& used,
                             std::vector<std::uint32_t>& out, const std::string& what,
                             const std::string& startFrom) const {
  out.clear();
  const std::string unit = &table == &minifat_ ? "mini sector" : "sector";
  // Where the sector at the current position was named.
  auto namedBy = [&]() { return out.empty() ? startFrom : TableEntryText(table, out.back()); };
  // Room for the chain at once where its length is known (a stream of a
  // large file runs over a hundred thousand sectors).
  if (exact) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, table.size())));
  std::uint32_t s = start;
  std::uint64_t walked = 0;
  while (out.size() < count) {
    if (s == kEndOfChain) break;
    if (++walked == kOpenPart) {
      OpenedSectors(walked);
      walked = 0;
    }
    if (s >= table.size())
      Corrupt(what + ": " + unit + " " + std::to_string(s) + " (chain position " + std::to_string(out.size()) +
              "), named by " + namedBy() + ", is outside the " + std::to_string(table.size()) + " " + unit +
              "s the file has");
    if (used[s])
      Corrupt(what + ": " + unit + " " + std::to_string(s) + " (chain position " + std::to_string(out.size()) +
              "), named by " + namedBy() + ", is already in a chain (a loop, or two chains crossing)");
    used[s] = true;
    out.push_back(s);
    s = table[s];
  }
  if (exact && out.size() < count)
    Corrupt(what + ": the chain ends after " + std::to_string(out.size()) + " of " + std::to_string(count) + " " +
            unit + "s, at " + namedBy());
  OpenedSectors(walked);
}

void CompoundFile::Load() {
  const std::uint64_t fileSize = file_.Size();
  std::uint8_t head[kHeaderBytes] = {};
  const std::size_t got = file_.ReadAt(0, head, sizeof head);
  if (got < kHeaderBytes) {
    if (!HasSignature(head, got)) CFB_FORMAT_ERROR(STG_E_FILEALREADYEXISTS, "no compound file signature at offset 0");
    BadHeader("the file ends at " + OffsetText(got) + ", inside the header of " + std::to_string(kHeaderBytes) +
              " bytes");
  }
  header_ = ParseHeader(head);
  sectorSize_ = header_.SectorSize();
  if (fileSize < sectorSize_)
    BadHeader("the file ends at " + OffsetText(fileSize) + ", inside the first sector of " +
              std::to_string(sectorSize_) + " bytes");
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
  auto count = [&](const char* field, std::size_t offset, std::uint32_t value) {
    if (value > numFileSectors)
      BadHeader(std::string("header: ") + field + " " + std::to_string(value) + " at " + OffsetText(offset) +
                " is more than the " + std::to_string(numFileSectors) + " sectors of the file");
  };
  if (header_.numFatSectors == 0) BadHeader("header: no FAT sectors (count at " + OffsetText(44) + ")");
  count("FAT sector count", 44, header_.numFatSectors);
  count("DIFAT sector count", 72, header_.numDifatSectors);
  count("mini FAT sector count", 64, header_.numMiniFatSectors);
  // Sectors the FAT can describe; nothing beyond them is reachable.
  const std::uint64_t numSectors = std::min<std::uint64_t>(numFileSectors, std::uint64_t(header_.numFatSectors) * eps);
  used.assign(numSectors, false);
  // The open's work: the FAT's entries read, and as many sectors walked in
  // the chains at most.
  openProgress_.work = 2 * numSectors;
  // A FAT or DIFAT sector named at file offset `at`.
  auto claim = [&](std::uint32_t s, const char* kind, std::uint64_t at) {
    if (s >= numSectors || used[s])
      Corrupt(std::string(kind) + " sector " + std::to_string(s) + ", named at " + OffsetText(at) + ", is " +
              (s >= numSectors ? "outside the " + std::to_string(numSectors) + " sectors the FAT can describe"
                               : std::string("named twice")));
    used[s] = true;
  };

  // The FAT sector list: 109 entries in the header, the rest in DIFAT sectors.
  fatSectors_.clear();
  difatSectors_.clear();
  const std::uint32_t numFat = header_.numFatSectors;
  for (std::size_t i = 0; i < kDifatInHeader && fatSectors_.size() < numFat; ++i) {
    claim(header_.difat[i], "FAT", 76 + 4 * i);
    fatSectors_.push_back(header_.difat[i]);
  }
  std::vector<std::uint8_t> buf(sectorSize_);
  std::uint32_t next = header_.firstDifatSector;
  std::uint64_t nextAt = 68;  // where `next` was named
  while (fatSectors_.size() < numFat) {
    if (difatSectors_.size() >= header_.numDifatSectors)
      Corrupt("DIFAT: the header counts " + std::to_string(header_.numDifatSectors) + " DIFAT sectors (at " +
              OffsetText(72) + "), which list " + std::to_string(fatSectors_.size()) + " of the " +
              std::to_string(numFat) + " FAT sectors");
    claim(next, "DIFAT", nextAt);
    difatSectors_.push_back(next);
    ReadSector(next, buf.data());
    for (std::uint32_t i = 0; i + 1 < eps && fatSectors_.size() < numFat; ++i) {
      const std::uint32_t s = Get32(buf.data() + 4 * i);
      claim(s, "FAT", SectorOffset(next) + 4 * i);
      fatSectors_.push_back(s);
    }
    nextAt = SectorOffset(next) + 4 * (eps - 1);
    next = Get32(buf.data() + 4 * (eps - 1));
  }

  // The FAT itself, as far as it describes sectors of the file: every entry
  // is read, each written once.
  fat_.clear();
  fat_.reserve(static_cast<std::size_t>(numSectors));
  for (std::uint64_t k = 0; k * eps < numSectors; ++k) {
    ReadSector(fatSectors_[k], buf.data());
    const std::uint64_t n = std::min<std::uint64_t>(eps, numSectors - k * eps);
    for (std::uint64_t i = 0; i < n; ++i) fat_.push_back(Get32(buf.data() + 4 * i));
    OpenedSectors(n);
  }
  // The table sectors are what they are, whatever their own entries say.
  for (std::uint32_t s : fatSectors_) fat_[s] = kFatSect;
  for (std::uint32_t s : difatSectors_) fat_[s] = kDifSect;
}

void CompoundFile::LoadDirectory(std::vector<bool>& used) {
  WalkChain(header_.firstDirSector, fat_.size(), false, fat_, used, dirChain_, "directory",
            "the header at " + OffsetText(48));
  if (dirChain_.empty()) Corrupt("directory: the header names no directory sector (at " + OffsetText(48) + ")");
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
  if (entries[0].type != kTypeRoot || !entries[0].wellFormed)
    Corrupt(DirEntryText(0) + ": not a root entry (type " + std::to_string(entries[0].type) + ")");

  nodes_.clear();
  nodes_.resize(count);
  std::vector<bool> seen(count, false);
  seen[0] = true;
  std::vector<std::uint32_t> storages{0};  // storages whose trees are still to walk
  // Entries still to visit, each with the entry and the link that named it.
  struct Link {
    std::uint32_t id;
    std::uint32_t from;
    const char* as;
  };
  std::vector<Link> pending;
  while (!storages.empty()) {
    const std::uint32_t parent = storages.back();
    storages.pop_back();
    Node& p = nodes_[parent];
    pending.assign(1, Link{entries[parent].child, parent, "child"});
    while (!pending.empty()) {
      const Link link = pending.back();
      pending.pop_back();
      const std::uint32_t id = link.id;
      if (id == kNoStream) continue;
      if (id >= count || seen[id])
        Corrupt("directory: entry " + std::to_string(id) + ", named as the " + link.as + " of " +
                DirEntryText(link.from) + ", is " +
                (id >= count ? "outside the " + std::to_string(count) + " entries of the directory"
                             : std::string("reached twice (a cycle)")));
      seen[id] = true;
      const DirEntry& e = entries[id];
      if ((e.type != kTypeStorage && e.type != kTypeStream) || !e.wellFormed)
        Corrupt(DirEntryText(id) + ": unknown type " + std::to_string(e.type) + " or a name length out of range");
      p.children.push_back(id);
      nodes_[id].parent = parent;
      pending.push_back(Link{e.left, id, "left sibling"});
      pending.push_back(Link{e.right, id, "right sibling"});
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
  CheckNames();
}

// Elements are found by name, so the names of one storage must differ as the
// format compares them (by length, then unit by unit upper-cased). Of two
// elements of one name a lookup reaches one and a copy keeps the other; a
// name the format forbids could not be created in a copy. Either makes
// every save of the file fail or lose data, so the file is damaged.
void CompoundFile::CheckNames() const {
  for (std::size_t id = 0; id < nodes_.size(); ++id) {
    const std::vector<std::uint32_t>& kids = nodes_[id].children;
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const Node& n = nodes_[kids[i]];
      if (!IsValidElementName(n.name))
        Corrupt("directory: " + StorageText(static_cast<std::uint32_t>(id)) + " holds an element named \"" +
                text::Utf16ToUtf8(n.name) + "\" (" + DirEntryText(kids[i]) +
                "), a name the format does not allow (empty, or with '/', '\\', ':' or '!')");
      if (i == 0) continue;
      const Node& before = nodes_[kids[i - 1]];
      if (CompareUpperNames(before.upper, n.upper) == 0)
        Corrupt("directory: " + StorageText(static_cast<std::uint32_t>(id)) + " holds two elements of one name: \"" +
                text::Utf16ToUtf8(before.name) + "\" (" + DirEntryText(kids[i - 1]) + ") and \"" +
                text::Utf16ToUtf8(n.name) + "\" (" + DirEntryText(kids[i]) + ")");
    }
  }
}

std::string CompoundFile::StorageText(std::uint32_t id) const {
  if (id == 0) return "the root storage";
  // Parents were set by the walk of the tree, which reached each entry once,
  // so the chain ends at the root. A deep path shows its last levels.
  constexpr std::size_t kShownLevels = 16;
  std::vector<std::uint32_t> levels;
  for (std::uint32_t p = id; p != 0 && p != kNoStream; p = nodes_[p].parent) levels.push_back(p);
  std::u16string path = levels.size() > kShownLevels ? u".../" : u"";
  for (std::size_t i = std::min(levels.size(), kShownLevels); i-- > 0;)
    path += nodes_[levels[i]].name + (i > 0 ? u"/" : u"");
  return "storage \"" + text::Utf16ToUtf8(path) + "\"";
}

void CompoundFile::LoadMiniStream(std::vector<bool>& used) {
  Node& root = nodes_[0];
  const std::uint32_t start = root.chain.empty() ? kEndOfChain : root.chain[0];
  root.chain.clear();
  root.mini = false;
  const std::uint64_t rootSectors = CeilDiv(root.size, sectorSize_);
  if (rootSectors > fat_.size())
    Corrupt("mini stream: the size " + std::to_string(root.size) + " of " + DirEntryText(0) + " needs " +
            std::to_string(rootSectors) + " sectors, the file has " + std::to_string(fat_.size()));
  std::vector<std::uint32_t> chain;
  WalkChain(start, rootSectors, true, fat_, used, chain, "mini stream", DirEntryText(0));
  Relink(fat_, chain);
  root.chain = std::move(chain);
  const std::uint64_t numMini = CeilDiv(root.size, kMiniSectorSize);

  // The mini FAT; entries past the end of the mini stream describe nothing.
  minifat_.clear();
  miniFatChain_.clear();
  if (header_.numMiniFatSectors > 0) {
    WalkChain(header_.firstMiniFatSector, header_.numMiniFatSectors, true, fat_, used, miniFatChain_, "mini FAT",
              "the header at " + OffsetText(60));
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
    const std::string what = "stream \"" + text::Utf16ToUtf8(n.name) + "\" (" + DirEntryText(id) + ")";
    const std::vector<std::uint32_t>& table = n.mini ? minifat_ : fat_;
    const std::uint64_t need = CeilDiv(n.size, n.mini ? kMiniSectorSize : sectorSize_);
    if (need > table.size())
      Corrupt(what + ": the size " + std::to_string(n.size) + " needs " + std::to_string(need) +
              (n.mini ? " mini sectors, the mini stream has " : " sectors, the file has ") +
              std::to_string(table.size()));
    WalkChain(start, need, true, table, n.mini ? usedMini : used, chain, what, "its directory entry");
    Relink(n.mini ? minifat_ : fat_, chain);
    n.chain.swap(chain);
  }
}

}  // namespace cfb
