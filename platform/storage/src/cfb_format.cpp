// Header and directory entry codecs and the name rules of compound files.
// Layout tables: cfb_format.h.
#include "cfb_format.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "format_error.h"

namespace cfb {

// Gives the offset in both bases for error texts: 512 becomes "offset 0x200 (512)".
std::string OffsetText(std::uint64_t offset) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(offset));
  return std::string("offset ") + hex + " (" + std::to_string(offset) + ")";
}

// The length is tested first, so fewer bytes than the signature are never compared.
bool HasSignature(const std::uint8_t* bytes, std::size_t n) {
  return n >= sizeof kSignature && std::memcmp(bytes, kSignature, sizeof kSignature) == 0;
}

// Needs kHeaderBytes readable bytes at b. A missing signature has its own code, which tells a file
// of another kind from a damaged compound file. Only the fixed fields are checked here; sector
// numbers and counts are passed on as read, so the caller must check them against the file before
// following them.
Header ParseHeader(const std::uint8_t* b) {
  if (!HasSignature(b, kHeaderBytes))
    CFB_FORMAT_ERROR(STG_E_FILEALREADYEXISTS, "no compound file signature at offset 0");
  auto bad = [](const char* field, std::size_t offset, std::uint32_t value) {
    CFB_FORMAT_ERROR(STG_E_INVALIDHEADER, std::string("header: ") + field + " " + std::to_string(value) + " at " +
                                              OffsetText(offset) + " is not allowed");
  };
  Header h;
  h.majorVersion = Get16(b + 26);
  if (Get16(b + 28) != kByteOrderMark) bad("byte order mark", 28, Get16(b + 28));
  h.sectorShift = Get16(b + 30);
  if (h.majorVersion != 3 && h.majorVersion != 4) bad("major version", 26, h.majorVersion);
  // The version fixes the sector size: version 3 goes with shift 9 (512 bytes) and version 4 with
  // shift 12 (4096 bytes). A mixed pair is reported as a bad shift, since the version itself has
  // passed by now.
  if (!(h.majorVersion == 3 && h.sectorShift == 9) && !(h.majorVersion == 4 && h.sectorShift == 12))
    bad(h.majorVersion == 3 ? "sector shift of version 3" : "sector shift of version 4", 30, h.sectorShift);
  if (Get16(b + 32) != kMiniSectorShift) bad("mini sector shift", 32, Get16(b + 32));
  if (Get32(b + 56) != kMiniStreamCutoff) bad("mini stream cutoff", 56, Get32(b + 56));
  h.numDirSectors = Get32(b + 40);
  h.numFatSectors = Get32(b + 44);
  h.firstDirSector = Get32(b + 48);
  h.firstMiniFatSector = Get32(b + 60);
  h.numMiniFatSectors = Get32(b + 64);
  h.firstDifatSector = Get32(b + 68);
  h.numDifatSectors = Get32(b + 72);
  for (std::size_t i = 0; i < kDifatInHeader; ++i) h.difat[i] = Get32(b + 76 + 4 * i);
  return h;
}

// Clearing first makes the fields not written below, such as bytes 8 to 23, go out as zeros. Just
// kHeaderBytes bytes are touched, so with larger sectors the rest of the first sector is left to
// the caller.
void SerializeHeader(const Header& h, std::uint8_t* b) {
  std::memset(b, 0, kHeaderBytes);
  std::memcpy(b, kSignature, sizeof kSignature);
  Put16(b + 24, kMinorVersion);
  Put16(b + 26, h.majorVersion);
  Put16(b + 28, kByteOrderMark);
  Put16(b + 30, static_cast<std::uint16_t>(h.sectorShift));
  Put16(b + 32, kMiniSectorShift);
  // Version 3 does not record the number of directory sectors; the field must be zero there,
  // whatever h holds.
  Put32(b + 40, h.majorVersion == 3 ? 0 : h.numDirSectors);
  Put32(b + 44, h.numFatSectors);
  Put32(b + 48, h.firstDirSector);
  Put32(b + 56, kMiniStreamCutoff);
  Put32(b + 60, h.firstMiniFatSector);
  Put32(b + 64, h.numMiniFatSectors);
  Put32(b + 68, h.firstDifatSector);
  Put32(b + 72, h.numDifatSectors);
  for (std::size_t i = 0; i < kDifatInHeader; ++i) Put32(b + 76 + 4 * i, h.difat[i]);
}

// Reports a bad type or name length through wellFormed instead of an error, leaving the fields
// after the type at their defaults. The caller must look at wellFormed before using the entry.
DirEntry DecodeDirEntry(const std::uint8_t* b, unsigned majorVersion) {
  DirEntry e;
  e.type = b[66];
  if (e.type == kTypeUnused) return e;  // links stay NOSTREAM
  const std::uint16_t nameBytes = Get16(b + 64);
  if ((e.type != kTypeStorage && e.type != kTypeStream && e.type != kTypeRoot) || nameBytes > 64 ||
      (nameBytes & 1)) {
    e.wellFormed = false;
    return e;
  }
  // The length counts the terminator; stop early at an embedded zero.
  const std::size_t units = nameBytes >= 2 ? nameBytes / 2 - 1 : 0;
  // A length of 10 bytes is 5 units with the terminator, so 4 are read; the largest length, 64,
  // gives 31. Lengths 0 and 2 both give an empty name.
  for (std::size_t i = 0; i < units; ++i) {
    char16_t c = Get16(b + 2 * i);
    if (c == 0) break;
    e.name.push_back(c);
  }
  e.color = b[67];
  e.left = Get32(b + 68);
  e.right = Get32(b + 72);
  e.child = Get32(b + 76);
  e.clsid = GuidFromBytes(b + 80);
  e.stateBits = Get32(b + 96);
  e.ctime = Get64(b + 100);
  e.mtime = Get64(b + 108);
  e.startSector = Get32(b + 116);
  // In version 3 only the low half of the size counts, so whatever stands in bytes 124 to 127 is
  // ignored.
  e.size = majorVersion == 3 ? Get32(b + 120) : Get64(b + 120);
  return e;
}

// The links are written before the return for unused entries, so those carry their links too and
// are zero elsewhere.
void EncodeDirEntry(const DirEntry& e, std::uint8_t* b) {
  std::memset(b, 0, kDirEntryBytes);
  Put32(b + 68, e.left);
  Put32(b + 72, e.right);
  Put32(b + 76, e.child);
  if (e.type == kTypeUnused) return;
  // A longer name is cut without an error, to keep it inside its field. The stored length counts
  // the terminator: 4 units give 10, which DecodeDirEntry turns back into 4.
  const std::size_t n = e.name.size() < kMaxNameChars ? e.name.size() : kMaxNameChars;
  for (std::size_t i = 0; i < n; ++i) Put16(b + 2 * i, e.name[i]);
  Put16(b + 64, static_cast<std::uint16_t>((n + 1) * 2));
  b[66] = e.type;
  b[67] = e.color;
  auto clsid = GuidToBytes(e.clsid);
  std::memcpy(b + 80, clsid.data(), clsid.size());
  Put32(b + 96, e.stateBits);
  Put64(b + 100, e.ctime);
  Put64(b + 108, e.mtime);
  Put32(b + 116, e.startSector);
  Put64(b + 120, e.size);
}

// Simple (one unit to one unit) upper-case mapping of the Latin, Greek,
// Cyrillic and Armenian blocks and of the full-width Latin letters. Other
// units compare as they are.
char16_t UpperCaseUnit(char16_t c) {
  // In some ranges upper and lower case alternate. Here the even unit is the upper one (0x101
  // gives 0x100); in pairOddUpper it is the odd one (0x13A gives 0x139).
  auto pairEvenUpper = [](char16_t ch) { return static_cast<char16_t>((ch & 1) ? ch - 1 : ch); };
  auto pairOddUpper = [](char16_t ch) { return static_cast<char16_t>((ch & 1) ? ch : ch - 1); };
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c < 0x100) {
    // These two have their upper case outside this block, so the shift by 0x20 does not fit them;
    // 0xF7 below is the division sign and has no case.
    if (c == 0xB5) return 0x39C;
    if (c == 0xFF) return 0x178;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    return c;
  }
  if (c < 0x180) {
    // Must come before the pair rule, which would turn 0x131 into 0x130. Names that differ only in
    // dotless i and plain i therefore compare as equal.
    if (c == 0x131) return u'I';
    if (c == 0x17F) return u'S';
    if (c <= 0x137 || (c >= 0x14A && c <= 0x177)) return pairEvenUpper(c);
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return pairOddUpper(c);
    return c;
  }
  if (c >= 0x370 && c < 0x400) {
    // Final sigma shares its capital with 0x3C3; the plain shift would give 0x3A2, which is no
    // letter.
    if (c >= 0x3B1 && c <= 0x3CB) return c == 0x3C2 ? char16_t(0x3A3) : static_cast<char16_t>(c - 0x20);
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 0x25);
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 0x3F);
    return c;
  }
  if (c >= 0x400 && c < 0x530) {
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
      return pairEvenUpper(c);
    // The parity flips in this range: 0x4C2 gives 0x4C1. The partner of 0x4CF stands apart at
    // 0x4C0, hence its own line.
    if (c >= 0x4C1 && c <= 0x4CE) return pairOddUpper(c);
    if (c == 0x4CF) return 0x4C0;
    return c;
  }
  if (c >= 0x561 && c <= 0x586) return static_cast<char16_t>(c - 0x30);
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);
  return c;
}

// Maps unit by unit, so the length never changes and surrogate halves pass through as they are.
std::u16string UpperCaseName(std::u16string_view name) {
  std::u16string r(name);
  for (auto& c : r) c = UpperCaseUnit(c);
  return r;
}

// Length goes before content, as the directory tree of the format orders its names: "Z" sorts
// before "AA". Both names must already be in upper case, since units are compared by value.
int CompareUpperNames(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

bool IsValidElementName(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxNameChars) return false;
  for (char16_t c : name)
    if (c == u'/' || c == u'\\' || c == u':' || c == u'!' || c == 0) return false;
  return true;
}

// Moments before 1601 become 0. Unix time 0 gives 116444736000000000, and nanoseconds are cut to
// whole 100 ns steps, so 199 adds 1.
std::uint64_t FileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
  constexpr std::int64_t kEpochDifference = 11644473600;  // 1601-01-01 to 1970-01-01
  const std::int64_t s = seconds + kEpochDifference;
  if (s < 0) return 0;
  return static_cast<std::uint64_t>(s) * 10000000u + static_cast<std::uint64_t>(nanoseconds / 100);
}

std::uint64_t FileTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

}  // namespace cfb
