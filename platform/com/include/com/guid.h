// GUIDs in the byte layout of the original platform: Data1, Data2 and Data3
// little-endian, Data4 as eight bytes. {8F66A501-A66A-11D4-8ED7-C0A52831413D}
// is stored as 01 A5 66 8F 6A A6 D4 11 8E D7 C0 A5 28 31 41 3D.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
};

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr GUID CLSID_NULL = GUID_NULL;

namespace com_detail {
constexpr int HexDigit(char c) {
  return (c >= '0' && c <= '9')   ? c - '0'
         : (c >= 'a' && c <= 'f') ? c - 'a' + 10
         : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                  : throw "bad hex digit in GUID literal";
}
constexpr std::uint64_t HexField(std::string_view s, std::size_t pos, std::size_t len) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < len; ++i) v = v * 16 + HexDigit(s[pos + i]);
  return v;
}
}  // namespace com_detail

// A GUID from its text form, with or without braces
// ("8F66A501-A66A-11D4-8ED7-C0A52831413D"). Usable at compile time.
constexpr GUID MakeGuid(std::string_view s) {
  if (!s.empty() && s.front() == '{') s = s.substr(1, s.size() - 2);
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
    throw "malformed GUID literal";
  GUID g{};
  g.Data1 = static_cast<std::uint32_t>(com_detail::HexField(s, 0, 8));
  g.Data2 = static_cast<std::uint16_t>(com_detail::HexField(s, 9, 4));
  g.Data3 = static_cast<std::uint16_t>(com_detail::HexField(s, 14, 4));
  g.Data4[0] = static_cast<std::uint8_t>(com_detail::HexField(s, 19, 2));
  g.Data4[1] = static_cast<std::uint8_t>(com_detail::HexField(s, 21, 2));
  for (int i = 0; i < 6; ++i)
    g.Data4[2 + i] = static_cast<std::uint8_t>(com_detail::HexField(s, 24 + 2 * i, 2));
  return g;
}

// "{8F66A501-A66A-11D4-8ED7-C0A52831413D}" (upper case, with braces).
std::string GuidToString(const GUID& g);
// Accepts the text form with or without braces, any letter case.
std::optional<GUID> GuidFromString(std::string_view s);

// The sixteen stored bytes and back.
std::array<std::uint8_t, 16> GuidToBytes(const GUID& g);
GUID GuidFromBytes(const std::uint8_t* bytes);

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

struct GuidHash {
  std::size_t operator()(const GUID& g) const noexcept {
    std::uint64_t h = g.Data1 ^ (std::uint64_t(g.Data2) << 32) ^ (std::uint64_t(g.Data3) << 48);
    for (int i = 0; i < 8; ++i) h = h * 1099511628211ull ^ g.Data4[i];
    return static_cast<std::size_t>(h);
  }
};
