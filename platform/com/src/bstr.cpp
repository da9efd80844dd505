/*
 * Allocates, measures, replaces and frees length-prefixed UTF-16 strings. Allocations go through
 * Allocate, which writes the byte count in front of the characters; SysStringByteLen reads it back
 * and SysFreeString steps back over it to reach the malloc block. A BSTR passed to those two must
 * therefore come from this allocator. The _bstr_t methods convert to and from UTF-8 through the
 * text helpers.
 */
#include "com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "text/text.h"

// Layout of an allocation: [uint32 byte length][characters][char16_t 0].
// The BSTR points at the first character.
namespace {
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

BSTR Allocate(UINT cch) {
  // The largest accepted count is 2147483644: prefix, characters and terminator then total
  // 4294967294 bytes, which still fits 32 bits.
  if (cch > (std::numeric_limits<std::uint32_t>::max() - kPrefix - 2) / 2) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + (std::size_t(cch) + 1) * sizeof(OLECHAR)));
  if (!block) return nullptr;
  std::uint32_t bytes = cch * sizeof(OLECHAR);
  std::memcpy(block, &bytes, kPrefix);
  auto* s = reinterpret_cast<BSTR>(block + kPrefix);
  s[cch] = 0;
  return s;
}
}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  UINT n = 0;
  while (psz[n]) ++n;
  return SysAllocStringLen(psz, n);
}

BSTR SysAllocStringLen(const OLECHAR* pch, UINT cch) {
  BSTR s = Allocate(cch);
  if (!s) return nullptr;
  // A null pch asks for a zero-filled buffer of cch characters, to be filled in later.
  if (pch)
    std::memcpy(s, pch, std::size_t(cch) * sizeof(OLECHAR));
  else
    std::memset(s, 0, std::size_t(cch) * sizeof(OLECHAR));
  return s;
}

BSTR SysAllocStringView(std::u16string_view s) {
  // Without this check the cast would wrap: a view of 4294967297 characters would become a string
  // of 1.
  if (s.size() > std::numeric_limits<UINT>::max()) return nullptr;
  return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

void SysFreeString(BSTR bstr) {
  if (bstr) std::free(reinterpret_cast<unsigned char*>(bstr) - kPrefix);
}

UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  std::uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<unsigned char*>(bstr) - kPrefix, kPrefix);
  return bytes;
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

BOOL SysReAllocStringLen(BSTR* pbstr, const OLECHAR* pch, UINT cch) {
  if (!pbstr) return FALSE;
  BSTR s = SysAllocStringLen(pch, cch);
  if (!s) return FALSE;
  // The old string goes only after the copy exists, so pch may point into it, and a failed
  // allocation leaves *pbstr unchanged.
  SysFreeString(*pbstr);
  *pbstr = s;
  return TRUE;
}

BOOL SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  if (!psz) {
    SysFreeString(*pbstr);
    *pbstr = nullptr;
    return TRUE;
  }
  UINT n = 0;
  while (psz[n]) ++n;
  return SysReAllocStringLen(pbstr, psz, n);
}

_bstr_t _bstr_t::FromUtf8(std::string_view utf8) { return _bstr_t(text::Utf8ToUtf16(utf8)); }

std::string _bstr_t::ToUtf8() const { return text::Utf16ToUtf8(View()); }
