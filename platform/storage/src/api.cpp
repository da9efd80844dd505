// The entry points: StgIsStorageFile, StgOpenStorage, StgCreateDocfile, and
// the helpers the objects share.
#include <cstdlib>
#include <cstring>

#include "compound_file.h"
#include "object_util.h"
#include "storage_object.h"

// malloc(0) may return null, so a request for 0 bytes asks for 1 and null means only that memory
// ran out.
void* CoTaskMemAlloc(std::size_t cb) { return std::malloc(cb ? cb : 1); }
void CoTaskMemFree(void* pv) { std::free(pv); }

namespace cfb {

// The view need not be null-terminated, so the terminator is added here: a name of 4 units takes 5
// units, 10 bytes. The caller frees the result with CoTaskMemFree.
LPOLESTR CopyName(std::u16string_view name) {
  auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
  if (!p) COM_THROW(E_OUTOFMEMORY);
  std::memcpy(p, name.data(), name.size() * sizeof(OLECHAR));
  p[name.size()] = 0;
  return p;
}

// Returns a view into the caller's memory, so the argument must outlive it. The scan gives up once
// it has counted more than kMaxNameChars units, which bounds the reading of a name with no
// terminator. Forbidden characters are not looked for here; that is the work of
// IsValidElementName.
std::u16string_view NameArg(const OLECHAR* name) {
  if (!name) COM_THROW(STG_E_INVALIDPOINTER);
  std::size_t n = 0;
  while (name[n]) {
    if (++n > kMaxNameChars) COM_THROW(STG_E_INVALIDNAME);
  }
  if (n == 0) COM_THROW(STG_E_INVALIDNAME);
  return std::u16string_view(name, n);
}

namespace {
// 0x3 covers the access bits and 0x70 the sharing bits. The unsupported flags are listed here too,
// and CheckCommonMode refuses them through the second mask with the same code.
constexpr DWORD kKnownFlags = 0x3 | 0x70 | STGM_CREATE | STGM_TRANSACTED | STGM_CONVERT | STGM_PRIORITY |
                              STGM_NOSCRATCH | STGM_NOSNAPSHOT | STGM_DIRECT_SWMR | STGM_DELETEONRELEASE |
                              STGM_SIMPLE;
constexpr DWORD kUnsupportedFlags = STGM_CONVERT | STGM_DELETEONRELEASE | STGM_SIMPLE | STGM_DIRECT_SWMR;

void CheckCommonMode(DWORD mode) {
  // Access is a value of two bits, not two flags: 0, 1 and 2 are read, write and read-write, and 3
  // has no meaning.
  if ((mode & ~kKnownFlags) || (mode & kUnsupportedFlags) || (mode & 3) == 3) COM_THROW(STG_E_INVALIDFLAG);
  const DWORD share = mode & 0x70;
  // The sharing bits are one value as well, so 0x50 is refused although each of its bits is known.
  // No sharing value at all passes here; callers that need STGM_SHARE_EXCLUSIVE test for it
  // themselves.
  if (share != 0 && share != STGM_SHARE_EXCLUSIVE && share != STGM_SHARE_DENY_WRITE && share != STGM_SHARE_DENY_READ &&
      share != STGM_SHARE_DENY_NONE)
    COM_THROW(STG_E_INVALIDFLAG);
  // Transactions are not offered; a read-only open behaves the same without.
  if ((mode & STGM_TRANSACTED) && ModeWrites(mode)) COM_THROW(STG_E_INVALIDFLAG);
}
}  // namespace

// Adds the rules for elements inside a storage to the common ones. Sharing must be given as
// exclusive, so a mode without sharing bits, which CheckCommonMode lets through, fails here.
void CheckElementMode(DWORD mode, bool isStream, bool allowCreate) {
  CheckCommonMode(mode);
  if ((mode & 0x70) != STGM_SHARE_EXCLUSIVE) COM_THROW(STG_E_INVALIDFLAG);
  if ((mode & STGM_CREATE) && !allowCreate) COM_THROW(STG_E_INVALIDFLAG);
  if (isStream && (mode & (STGM_TRANSACTED | STGM_PRIORITY))) COM_THROW(STG_E_INVALIDFLAG);
}

}  // namespace cfb

HRESULT StgIsStorageFile(const char* utf8Path) {
  return ComMethodEdge([&]() -> HRESULT {
    if (!utf8Path) COM_THROW(STG_E_INVALIDPOINTER);
    if (!*utf8Path) COM_THROW(STG_E_INVALIDNAME);
    cfb::FileHandle file;
    file.OpenExisting(utf8Path, false);
    std::uint8_t head[sizeof cfb::kSignature];
    // The count read goes along with the buffer, so a file shorter than the signature gives
    // S_FALSE and the unread part of head is not compared.
    const std::size_t got = file.ReadAt(0, head, sizeof head);
    return cfb::HasSignature(head, got) ? S_OK : S_FALSE;
  });
}

namespace {

// `unsupported`: arguments were given that no open takes.
HRESULT OpenStorage(const char* utf8Path, DWORD grfMode, bool unsupported,
                    const std::function<void(double share)>& opened, IStorage** ppstgOpen) {
  return ComMethodEdge([&]() -> HRESULT {
    // The order of the checks decides the code when several arguments are bad: a null path is
    // reported before unsupported arguments, and those before a bad mode.
    if (!utf8Path) COM_THROW(STG_E_INVALIDPOINTER);
    if (!*utf8Path) COM_THROW(STG_E_INVALIDNAME);
    if (unsupported) COM_THROW(STG_E_INVALIDPARAMETER);
    cfb::CheckCommonMode(grfMode);
    if (grfMode & STGM_CREATE) COM_THROW(STG_E_INVALIDFLAG);
    const bool writes = cfb::ModeWrites(grfMode);
    const DWORD share = grfMode & 0x70;
    // Write access locks exclusively whatever sharing was asked for. For example, 0x42
    // (read-write, deny none) is exclusive, while 0x20 (read, deny write) is shared, and so is a
    // read-only mode with no sharing bits.
    const bool exclusive = writes || share == STGM_SHARE_EXCLUSIVE || share == STGM_SHARE_DENY_READ;
    auto file = cfb::CompoundFile::Open(utf8Path, writes,
                                        exclusive ? cfb::LockKind::kExclusive : cfb::LockKind::kShared, opened);
    *ppstgOpen = MakeObject<cfb::StorageObject>(std::move(file), 0, grfMode, writes).Detach();
    return S_OK;
  });
}

}  // namespace

HRESULT StgOpenStorage(const char* utf8Path, IStorage* pstgPriority, DWORD grfMode, void* snbExclude, DWORD reserved,
                       IStorage** ppstgOpen) {
  // Tested outside the lambda, because the pointer is cleared before anything else can fail; after
  // a later failure the caller finds null there.
  if (!ppstgOpen) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  (void)pstgPriority;
  return OpenStorage(utf8Path, grfMode, snbExclude || reserved, {}, ppstgOpen);
}

HRESULT StgOpenStorageTelling(const char* utf8Path, DWORD grfMode, const std::function<void(double share)>& opened,
                              IStorage** ppstgOpen) {
  if (!ppstgOpen) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  return OpenStorage(utf8Path, grfMode, false, opened, ppstgOpen);
}

HRESULT StgCreateDocfile(const char* utf8Path, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen) {
  if (!ppstgOpen) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    if (!utf8Path) COM_THROW(STG_E_INVALIDPOINTER);
    if (!*utf8Path) COM_THROW(STG_E_INVALIDNAME);
    if (reserved) COM_THROW(STG_E_INVALIDPARAMETER);
    cfb::CheckCommonMode(grfMode);
    // CheckCommonMode already refuses STGM_TRANSACTED with write access, which is required here,
    // so the last test only repeats that rule.
    if (!cfb::ModeWrites(grfMode) || (grfMode & 0x70) != STGM_SHARE_EXCLUSIVE || (grfMode & STGM_TRANSACTED))
      COM_THROW(STG_E_INVALIDFLAG);
    // STGM_CREATE decides whether an existing file may be replaced. The file then moves into the
    // root StorageObject, and Detach hands its reference to the caller.
    auto file = cfb::CompoundFile::Create(utf8Path, (grfMode & STGM_CREATE) != 0);
    *ppstgOpen = MakeObject<cfb::StorageObject>(std::move(file), 0, grfMode, true).Detach();
    return S_OK;
  });
}

HRESULT StgCreateDocfileIn(int fd, const char* utf8Name, DWORD grfMode, IStorage** ppstgOpen) {
  if (!ppstgOpen) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    // Only null is refused: the descriptor says which file to use, so an empty name is accepted,
    // unlike the path of StgCreateDocfile. STGM_CREATE passes the mode check but is not handed to
    // CreateIn.
    if (!utf8Name) COM_THROW(STG_E_INVALIDPOINTER);
    cfb::CheckCommonMode(grfMode);
    if (!cfb::ModeWrites(grfMode) || (grfMode & 0x70) != STGM_SHARE_EXCLUSIVE || (grfMode & STGM_TRANSACTED))
      COM_THROW(STG_E_INVALIDFLAG);
    auto file = cfb::CompoundFile::CreateIn(fd, utf8Name);
    *ppstgOpen = MakeObject<cfb::StorageObject>(std::move(file), 0, grfMode, true).Detach();
    return S_OK;
  });
}

HRESULT CopyStorageTo(IStorage* from, IStorage* to, const std::function<void(std::uint64_t copied)>& copied) {
  if (!from || !to) return STG_E_INVALIDPOINTER;
  // The cast tells this library's storages from foreign ones; only the former have CopyToTelling.
  // The kind of the destination is not looked at here.
  if (auto* ours = dynamic_cast<cfb::StorageObject*>(from)) return ours->CopyToTelling(to, copied);
  return from->CopyTo(0, nullptr, nullptr, to);
}
