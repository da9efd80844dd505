// CP1251 (Windows Cyrillic) and CP866 (DOS Cyrillic) in both directions.
//
// Bytes 0x00-0x7F are ASCII in both code pages. The upper halves below are
// the published code page layouts. CP1251 leaves byte 0x98 without a
// character; like the original platform we map it to U+0098 (a C1 control)
// in both directions, so that every byte has a character and every byte
// string survives a round trip through UTF-16 unchanged.

#include <algorithm>
#include <array>
#include <cstdint>

#include "text/text.h"

namespace text {
namespace {

using UpperHalf = std::array<char16_t, 128>;

// clang-format off
constexpr UpperHalf kCp1251 = {
    // 0x80
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    // 0x90
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    // 0xA0
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    // 0xB0
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    // 0xC0: А..Я
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    // 0xE0: а..я
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};
// clang-format on

// clang-format off
constexpr UpperHalf kCp866 = {
    // 0x80: А..Я
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    // 0xA0: а..п
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    // 0xB0: shades and box drawing
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    // 0xC0
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    // 0xD0
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    // 0xE0: р..я
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
    // 0xF0
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};
// clang-format on

// The reverse direction: the upper half's characters sorted, each with its
// byte, searched by bisection.
struct ReverseEntry {
  char16_t ch;
  std::uint8_t byte;
};
using Reverse = std::array<ReverseEntry, 128>;

constexpr Reverse MakeReverse(const UpperHalf& upper) {
  Reverse r{};
  for (int i = 0; i < 128; ++i) r[i] = {upper[i], static_cast<std::uint8_t>(0x80 + i)};
  std::sort(r.begin(), r.end(), [](const ReverseEntry& a, const ReverseEntry& b) { return a.ch < b.ch; });
  return r;
}

constexpr Reverse kCp1251Reverse = MakeReverse(kCp1251);
constexpr Reverse kCp866Reverse = MakeReverse(kCp866);

constexpr bool HasNoDuplicates(const Reverse& r) {
  for (std::size_t i = 1; i < r.size(); ++i)
    if (r[i - 1].ch == r[i].ch || r[i].ch < 0x80) return false;
  return true;
}
static_assert(HasNoDuplicates(kCp1251Reverse) && HasNoDuplicates(kCp866Reverse),
              "a code page maps two bytes to one character");

int ToByte(const Reverse& r, char16_t ch) {
  if (ch < 0x80) return ch;
  auto it = std::lower_bound(r.begin(), r.end(), ch, [](const ReverseEntry& e, char16_t c) { return e.ch < c; });
  if (it == r.end() || it->ch != ch) return -1;
  return it->byte;
}

std::u16string Decode(const UpperHalf& upper, std::string_view s) {
  std::u16string out;
  out.resize(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    out[i] = b < 0x80 ? char16_t(b) : upper[b - 0x80];
  }
  return out;
}

// A character with no byte, including one written as a surrogate pair,
// becomes a single '?'.
std::string Encode(const Reverse& r, std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    int b = ToByte(r, c);
    if (b >= 0) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) ++i;
    out.push_back('?');
  }
  return out;
}

}  // namespace

char16_t Cp1251Char(unsigned char byte) { return byte < 0x80 ? char16_t(byte) : kCp1251[byte - 0x80]; }
char16_t Cp866Char(unsigned char byte) { return byte < 0x80 ? char16_t(byte) : kCp866[byte - 0x80]; }
int Cp1251Byte(char16_t ch) { return ToByte(kCp1251Reverse, ch); }
int Cp866Byte(char16_t ch) { return ToByte(kCp866Reverse, ch); }

char16_t Cp1251Upper(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0x0430 && c <= 0x044F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x0450 && c <= 0x045F) return static_cast<char16_t>(c - 0x50);
  if (c == 0x0491) return 0x0490;
  return c;
}

char16_t Cp1251Lower(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 0x20);
  if (c >= 0x0410 && c <= 0x042F) return static_cast<char16_t>(c + 0x20);
  if (c >= 0x0400 && c <= 0x040F) return static_cast<char16_t>(c + 0x50);
  if (c == 0x0490) return 0x0491;
  return c;
}

std::string Utf16ToCp1251(std::u16string_view s) { return Encode(kCp1251Reverse, s); }
std::u16string Cp1251ToUtf16(std::string_view s) { return Decode(kCp1251, s); }
std::string Utf16ToCp866(std::u16string_view s) { return Encode(kCp866Reverse, s); }
std::u16string Cp866ToUtf16(std::string_view s) { return Decode(kCp866, s); }

}  // namespace text
