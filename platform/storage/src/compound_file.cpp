// Directory changes, sector allocation and stream data of a compound file.
#include <algorithm>
#include <cstring>

#include <unistd.h>

#include "com/com_error.h"
#include "compound_file.h"

namespace cfb {

namespace {
// Rounds up, so 513 bytes in 512-byte sectors need 2, while 0 bytes need none, which leaves an
// empty stream without a chain.
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
}  // namespace

std::shared_ptr<CompoundFile> CompoundFile::Create(const std::string& path, bool replace) {
  std::shared_ptr<CompoundFile> f(new CompoundFile());
  f->path_ = path;
  f->file_.Create(path, replace);
  try {
    f->Initialize();
  } catch (...) {
    // Only a file that this call made is removed; one that existed before stays in place, even if
    // it has already been truncated.
    if (f->file_.created()) ::unlink(path.c_str());
    throw;
  }
  return f;
}

std::shared_ptr<CompoundFile> CompoundFile::CreateIn(int fd, const std::string& name) {
  std::shared_ptr<CompoundFile> f(new CompoundFile());
  f->path_ = name;
  f->file_.Adopt(fd);
  f->Initialize();
  return f;
}

void CompoundFile::Initialize() {
  try {
    file_.Lock(LockKind::kExclusive);
    // Truncation comes after the exclusive lock, so content is not discarded while another holder
    // has the file locked.
    if (!file_.created()) file_.Truncate(0);
    header_ = Header{};
    // A zero here would read as sector 0, a valid number, so unused slots need the free marker.
    std::fill(std::begin(header_.difat), std::end(header_.difat), kFreeSect);
    sectorSize_ = header_.SectorSize();
    cache_ = std::make_unique<PageCache>(file_, 0);
    // The first node becomes entry 0, the root. freeNodeHint_ starts at 1, so NewNode does not
    // hand it out.
    Node& root = nodes_.emplace_back();
    root.name = u"Root Entry";
    root.upper = UpperCaseName(root.name);
    root.type = kTypeRoot;
    dirty_ = true;
    Commit(false);
  } catch (...) {
    failure_ = STG_E_WRITEFAULT;  // nothing more is written by the destructor
    throw;
  }
}

CompoundFile::~CompoundFile() {
  // cache_ is still null when Initialize fails at the lock or the truncation.
  if (dirty_ || (cache_ && cache_->HasDirtyPages())) {
    try {
      Flush();
    } catch (...) {
      // Reported by Commit to callers that ask; nothing to tell here.
    }
  }
}

// The checks run before dirty_ is set, so a refused change leaves the flag as it was. The
// directory and resize methods below don't set it themselves, so callers go through here first.
void CompoundFile::BeginChange() {
  if (!file_.writable()) COM_THROW(STG_E_ACCESSDENIED);
  if (FAILED(failure())) COM_THROW(failure());
  dirty_ = true;
}

// --- directory --------------------------------------------------------------

std::uint32_t CompoundFile::FindChild(std::uint32_t storage, std::u16string_view name) const {
  const std::u16string upper = UpperCaseName(name);
  const auto& kids = nodes_[storage].children;
  // The binary search relies on children being sorted by the same comparison. Length counts before
  // letters, so "B" sorts ahead of "AA".
  auto it = std::lower_bound(kids.begin(), kids.end(), upper, [this](std::uint32_t id, const std::u16string& key) {
    return CompareUpperNames(nodes_[id].upper, key) < 0;
  });
  if (it != kids.end() && CompareUpperNames(nodes_[*it].upper, upper) == 0) return *it;
  return kNoStream;
}

namespace {
// Finds the place by the upper-cased name of node id, which must therefore be set before the call.
// An equal name is not refused; the new id lands after it.
void InsertSorted(std::deque<Node>& nodes, std::vector<std::uint32_t>& kids, std::uint32_t id) {
  auto it = std::upper_bound(kids.begin(), kids.end(), id, [&nodes](std::uint32_t a, std::uint32_t b) {
    return CompareUpperNames(nodes[a].upper, nodes[b].upper) < 0;
  });
  kids.insert(it, id);
}
}  // namespace

std::uint32_t CompoundFile::NewNode() {
  // Reuses the first unused entry at or after the hint. DestroyChild lowers the hint when it frees
  // an earlier one.
  for (std::size_t id = freeNodeHint_; id < nodes_.size(); ++id) {
    if (nodes_[id].type == kTypeUnused) {
      freeNodeHint_ = id + 1;
      return static_cast<std::uint32_t>(id);
    }
  }
  // Keeps ids below the special values, so that no id can be mistaken for kNoStream.
  if (nodes_.size() >= kMaxRegSect) COM_THROW(STG_E_MEDIUMFULL);
  nodes_.emplace_back();
  freeNodeHint_ = nodes_.size();
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

std::uint32_t CompoundFile::AddChild(std::uint32_t storage, std::u16string_view name, std::uint8_t type) {
  const std::uint32_t id = NewNode();
  Node& n = nodes_[id];
  n = Node{};
  n.name.assign(name);
  n.upper = UpperCaseName(name);
  n.type = type;
  n.parent = storage;
  n.mini = true;  // an empty stream belongs to the mini stream's side of the cutoff
  if (type == kTypeStorage) n.ctime = n.mtime = FileTimeNow();
  // Comes last because the sort reads the upper-cased name filled in above.
  InsertSorted(nodes_, nodes_[storage].children, id);
  return id;
}

void CompoundFile::DestroyChild(std::uint32_t storage, std::uint32_t child) {
  auto& kids = nodes_[storage].children;
  kids.erase(std::remove(kids.begin(), kids.end(), child), kids.end());
  std::vector<std::uint32_t> pending{child};
  // An explicit stack replaces recursion, so a deep tree doesn't use up the call stack.
  while (!pending.empty()) {
    const std::uint32_t id = pending.back();
    pending.pop_back();
    Node& n = nodes_[id];
    if (n.opener) {
      n.opener->Invalidate();
      n.opener = nullptr;
    }
    // The children must be queued before the node is reset below, which empties its list.
    pending.insert(pending.end(), n.children.begin(), n.children.end());
    // Returns the sectors to the table while the node still knows its chain; after the reset they
    // could no longer be found.
    if (n.type == kTypeStream) SetChainLength(n.chain, n.mini, 0);
    n = Node{};
    if (id < freeNodeHint_) freeNodeHint_ = id;
  }
}

void CompoundFile::RenameChild(std::uint32_t storage, std::uint32_t child, std::u16string_view newName) {
  auto& kids = nodes_[storage].children;
  // The id leaves the list before its name changes, because InsertSorted needs the remaining
  // entries in order. This also lets a rename change only the case of letters.
  kids.erase(std::remove(kids.begin(), kids.end(), child), kids.end());
  Node& n = nodes_[child];
  n.name.assign(newName);
  n.upper = UpperCaseName(newName);
  InsertSorted(nodes_, kids, child);
}

// Climbs the parent links starting with id itself, so equal ids answer true at once.
bool CompoundFile::IsSameOrBelow(std::uint32_t id, std::uint32_t ancestor) const {
  // Parent links form a tree (checked at load), so this ends at the root.
  for (std::uint32_t at = id; at != kNoStream; at = nodes_[at].parent)
    if (at == ancestor) return true;
  return false;
}

// --- allocation -------------------------------------------------------------

std::uint32_t CompoundFile::AllocSector() {
  std::size_t s = freeSectorHint_;
  while (s < fat_.size() && fat_[s] != kFreeSect) ++s;
  // Reached when no free entry is left: the table, and with it the file, grows by one sector. It
  // loops because the new sector may be the reserved one, and then another is needed.
  while (s == fat_.size()) {
    const std::uint64_t start = SectorOffset(static_cast<std::uint32_t>(s));
    const std::uint64_t end = start + sectorSize_;
    if (s >= kMaxRegSect) COM_THROW(STG_E_MEDIUMFULL);
    if (header_.majorVersion == 3 && end > kVersion3MaxFileSize) COM_THROW(STG_E_MEDIUMFULL);
    // With 4096-byte sectors this is sector 0x7FFFE, covering 0x7FFFF000 up to 0x80000000. The
    // test isn't limited to version 4: with 512-byte sectors it matches sector 0x3FFFFE.
    if (start <= kRangeLockOffset && kRangeLockOffset < end) {
      fat_.push_back(kEndOfChain);  // the range-lock sector: allocated, in no chain
      ++s;
      continue;
    }
    fat_.push_back(kFreeSect);
  }
  freeSectorHint_ = s + 1;
  // Marks the sector as taken and as a chain of one, until SetChainLength links it to a
  // predecessor.
  fat_[s] = kEndOfChain;
  return static_cast<std::uint32_t>(s);
}

std::uint32_t CompoundFile::AllocMiniSector() {
  std::size_t m = freeMiniHint_;
  while (m < minifat_.size() && minifat_[m] != kFreeSect) ++m;
  if (m == minifat_.size()) {
    Node& root = nodes_[0];
    const std::uint64_t bytes = (std::uint64_t(m) + 1) * kMiniSectorSize;
    // Mini sector 8 needs 576 bytes, so a mini stream of one 512-byte sector gets a second. This
    // runs before minifat_ and root.size change, so a full file leaves both as they were.
    if (bytes > Capacity(root)) SetChainLength(root.chain, false, root.chain.size() + 1);
    minifat_.push_back(kFreeSect);
    root.size = bytes;
  }
  freeMiniHint_ = m + 1;
  minifat_[m] = kEndOfChain;
  return static_cast<std::uint32_t>(m);
}

void CompoundFile::SetChainLength(std::vector<std::uint32_t>& chain, bool mini, std::size_t count) {
  std::vector<std::uint32_t>& table = mini ? minifat_ : fat_;
  std::size_t& hint = mini ? freeMiniHint_ : freeSectorHint_;
  if (count < chain.size()) {
    for (std::size_t i = count; i < chain.size(); ++i) {
      table[chain[i]] = kFreeSect;
      // Lowering the hint lets the next allocation find the freed sector; the search doesn't look
      // below it.
      if (chain[i] < hint) hint = chain[i];
    }
    chain.resize(count);
    if (!chain.empty()) table[chain.back()] = kEndOfChain;
    return;
  }
  // Reserving exactly count would reallocate on every step; doubling takes a capacity of 8 to 16
  // when 9 are wanted.
  if (chain.capacity() < count) chain.reserve(std::max(count, 2 * chain.capacity()));  // streams grow a sector at a time
  while (chain.size() < count) {
    const std::uint32_t s = mini ? AllocMiniSector() : AllocSector();
    // Each sector is linked as soon as it is obtained, so if a later allocation throws, the chain
    // is shorter than asked but intact and can be cut back.
    if (!chain.empty()) table[chain.back()] = s;
    chain.push_back(s);
  }
}

// --- stream data ------------------------------------------------------------

std::uint64_t CompoundFile::Capacity(const Node& n) const {
  return std::uint64_t(n.chain.size()) * (n.mini ? kMiniSectorSize : sectorSize_);
}

std::uint8_t* CompoundFile::MapStream(const Node& n, std::uint64_t pos, bool forWrite, std::size_t* avail) {
  const std::uint32_t shift = header_.sectorShift;
  const std::uint64_t mask = sectorSize_ - 1;
  std::uint64_t off;
  std::uint64_t end;
  if (!n.mini) {
    std::size_t i = static_cast<std::size_t>(pos >> shift);
    off = SectorOffset(n.chain[i]) + (pos & mask);
    // The run grows over neighbouring sectors only while it ends before this cache page does. With
    // 512-byte sectors and chain 5, 6, 9, position 100 maps to offset 3172; sector 6 can join, but
    // 9 lies elsewhere in the file.
    const std::uint64_t pageEnd = (off | (PageCache::kPageSize - 1)) + 1;
    end = SectorOffset(n.chain[i]) + sectorSize_;
    while (end < pageEnd && i + 1 < n.chain.size() && n.chain[i + 1] == n.chain[i] + 1) {
      ++i;
      end += sectorSize_;
    }
  } else {
    // Mini sectors that follow one another in the same regular sector are
    // contiguous in the file too.
    const std::vector<std::uint32_t>& rootChain = nodes_[0].chain;
    std::size_t i = static_cast<std::size_t>(pos / kMiniSectorSize);
    // Position within the mini stream, which is then looked up in the root's chain. If the second
    // mini sector is number 9, position 70 gives 9 * 64 + 6 = 582, which with 512-byte sectors is
    // byte 70 of the root's second sector.
    const std::uint64_t inMini = std::uint64_t(n.chain[i]) * kMiniSectorSize + pos % kMiniSectorSize;
    off = SectorOffset(rootChain[inMini >> shift]) + (inMini & mask);
    end = off - pos % kMiniSectorSize + kMiniSectorSize;
    // Stops where the next mini sector would open a new regular sector, since the root's chain may
    // continue anywhere in the file.
    while (i + 1 < n.chain.size() && n.chain[i + 1] == n.chain[i] + 1 &&
           ((std::uint64_t(n.chain[i + 1]) * kMiniSectorSize) & mask) != 0) {
      ++i;
      end += kMiniSectorSize;
    }
  }
  *avail = static_cast<std::size_t>(end - off);
  return cache_->Map(off, *avail, forWrite);
}

// Copies one contiguous run per pass. Neither n.size nor the capacity is checked, so the caller
// keeps the range inside the chain; a length of 0 maps nothing.
void CompoundFile::ReadStream(const Node& n, std::uint64_t pos, void* buf, std::size_t len) {
  auto* out = static_cast<std::uint8_t*>(buf);
  while (len > 0) {
    std::size_t avail = 0;
    const std::uint8_t* p = MapStream(n, pos, false, &avail);
    const std::size_t k = std::min(avail, len);
    std::memcpy(out, p, k);
    out += k;
    pos += k;
    len -= k;
  }
}

// Neither extends the chain nor updates n.size, so ResizeStream has to make room first.
void CompoundFile::WriteStream(const Node& n, std::uint64_t pos, const void* buf, std::size_t len) {
  const auto* in = static_cast<const std::uint8_t*>(buf);
  while (len > 0) {
    std::size_t avail = 0;
    std::uint8_t* p = MapStream(n, pos, true, &avail);
    const std::size_t k = std::min(avail, len);
    std::memcpy(p, in, k);
    in += k;
    pos += k;
    len -= k;
  }
}

void CompoundFile::ZeroStream(const Node& n, std::uint64_t pos, std::uint64_t len) {
  while (len > 0) {
    std::size_t avail = 0;
    std::uint8_t* p = MapStream(n, pos, true, &avail);
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(avail, len));
    std::memset(p, 0, k);
    pos += k;
    len -= k;
  }
}

void CompoundFile::ResizeStream(std::uint32_t id, std::uint64_t newSize, std::uint64_t zeroUpTo) {
  Node& n = nodes_[id];
  const std::uint64_t oldSize = n.size;
  const std::uint64_t zeroEnd = std::min(newSize, zeroUpTo);
  if (newSize == oldSize) return;
  if (header_.majorVersion == 3 && newSize >= kVersion3MaxFileSize) COM_THROW(STG_E_MEDIUMFULL);
  // A size of exactly 4096 already belongs to regular sectors.
  const bool wantMini = newSize < kMiniStreamCutoff;
  if (wantMini == n.mini) {
    const std::uint64_t unit = n.mini ? kMiniSectorSize : sectorSize_;
    try {
      // Growing a mini stream from 600 to 1000 bytes takes it from 10 to 16 mini sectors.
      SetChainLength(n.chain, n.mini, static_cast<std::size_t>(CeilDiv(newSize, unit)));
    } catch (...) {
      // No room: give back what was taken, the stream stays as it was.
      SetChainLength(n.chain, n.mini, static_cast<std::size_t>(CeilDiv(oldSize, unit)));
      throw;
    }
    n.size = newSize;
    // Starts at the old size rather than at the first new sector, because the tail of the old last
    // sector may hold stale bytes too.
    if (zeroEnd > oldSize) ZeroStream(n, oldSize, zeroEnd - oldSize);
    return;
  }
  // Across the cutoff: one side is below 4096 bytes, so is what is kept.
  const std::uint64_t keep = std::min(oldSize, newSize);
  std::uint8_t kept[kMiniStreamCutoff];
  // The data must be copied out before the old chain is freed. Going from 4000 to 5000 bytes in
  // version 3 gives up 63 mini sectors and takes 10 regular ones.
  ReadStream(n, 0, kept, static_cast<std::size_t>(keep));
  SetChainLength(n.chain, n.mini, 0);
  // Switches between the two calls because the flag selects the table: the old chain is freed in
  // one and the new chain allocated in the other.
  n.mini = wantMini;
  n.size = 0;
  const std::uint64_t unit = n.mini ? kMiniSectorSize : sectorSize_;
  SetChainLength(n.chain, n.mini, static_cast<std::size_t>(CeilDiv(newSize, unit)));
  n.size = newSize;
  WriteStream(n, 0, kept, static_cast<std::size_t>(keep));
  if (zeroEnd > keep) ZeroStream(n, keep, zeroEnd - keep);
}

}  // namespace cfb
