// Small helpers shared by the storage, stream and enumerator objects.
#pragma once

#include <cstdint>
#include <string_view>

#include "com/com_error.h"
#include "storage/storage.h"

namespace cfb {

// A CoTaskMemAlloc copy of the name, zero-terminated; throws E_OUTOFMEMORY.
LPOLESTR CopyName(std::u16string_view name);

inline FILETIME ToFileTime(std::uint64_t t) {
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}
inline std::uint64_t FromFileTime(const FILETIME& t) {
  return std::uint64_t(t.dwLowDateTime) | (std::uint64_t(t.dwHighDateTime) << 32);
}

// The length of a zero-terminated element name, or an error for a null
// pointer or a name longer than a directory entry can hold.
std::u16string_view NameArg(const OLECHAR* name);

// Flags an element of a storage may be opened or created with: access,
// STGM_SHARE_EXCLUSIVE, and STGM_CREATE where allowed; STGM_TRANSACTED only
// for read-only storages. Anything else is STG_E_INVALIDFLAG.
void CheckElementMode(DWORD mode, bool isStream, bool allowCreate);
inline bool ModeWrites(DWORD mode) { return (mode & 3) != STGM_READ; }
inline bool ModeReads(DWORD mode) { return (mode & 3) != STGM_WRITE; }

}  // namespace cfb
