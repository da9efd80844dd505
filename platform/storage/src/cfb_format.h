// The compound file layout, shared by the reader and the writer.
//
// A compound file is a header followed by sectors of 512 bytes (version 3)
// or 4096 bytes (version 4). Sector n starts at byte (n + 1) * sector size;
// in version 4 the header occupies a whole sector of which only the first
// 512 bytes are used. All integers are little-endian.
//
// Header (offset, size, meaning):
//   0    8   signature D0 CF 11 E0 A1 B1 1A E1
//   8   16   class id, zero
//  24    2   minor version, 0x003E
//  26    2   major version, 3 or 4
//  28    2   byte order mark, 0xFFFE
//  30    2   sector shift: 9 (version 3) or 12 (version 4)
//  32    2   mini sector shift: 6 (64-byte mini sectors)
//  34    6   reserved, zero
//  40    4   number of directory sectors (version 3: zero)
//  44    4   number of FAT sectors
//  48    4   first directory sector
//  52    4   transaction signature, zero
//  56    4   mini stream cutoff: 4096; smaller streams live in the mini stream
//  60    4   first mini FAT sector (ENDOFCHAIN when none)
//  64    4   number of mini FAT sectors
//  68    4   first DIFAT sector (ENDOFCHAIN when none)
//  72    4   number of DIFAT sectors
//  76  436   the first 109 FAT sector numbers (DIFAT); unused ones FREESECT
//
// FAT: one 32-bit entry per sector, the number of the next sector of its
// chain, or ENDOFCHAIN, FREESECT, FATSECT (a FAT sector), DIFSECT (a DIFAT
// sector). FAT sectors are listed by the header's 109 entries, then by the
// chain of DIFAT sectors, each holding (sector size / 4 - 1) FAT sector
// numbers followed by the number of the next DIFAT sector.
//
// Mini FAT: the same for 64-byte mini sectors inside the mini stream, which
// is the chain of regular sectors starting at the root entry's start sector
// with the root entry's size.
//
// Directory: a chain of sectors holding 128-byte entries; entry 0 is the
// root. Entry (offset, size, meaning):
//    0  64   name, UTF-16LE, zero-terminated, at most 31 characters
//   64   2   name length in bytes including the terminator (0 when unused)
//   66   1   type: 0 unused, 1 storage, 2 stream, 5 root
//   67   1   colour in the red-black tree: 0 red, 1 black
//   68   4   left sibling (NOSTREAM when none)
//   72   4   right sibling
//   76   4   child: root of the tree of the storage's elements
//   80  16   class id (storages)
//   96   4   state bits (storages)
//  100   8   creation time (FILETIME; zero for streams and the root)
//  108   8   modification time (zero for streams)
//  116   4   first sector (streams: in the mini stream when size < cutoff;
//            root: mini stream; storages: zero)
//  120   8   size in bytes (version 3 writers may leave garbage in the high
//            32 bits, which readers ignore)
//
// The elements of a storage form a binary search tree over left/right,
// ordered by name length in UTF-16 units, then by the upper-cased units.
// Unused entries are zero except for the three links, which are NOSTREAM.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "com/guid.h"
#include "com/hresult.h"

namespace cfb {

constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kHeaderBytes = 512;
constexpr std::size_t kDifatInHeader = 109;
constexpr std::size_t kDirEntryBytes = 128;
constexpr std::uint32_t kMiniSectorShift = 6;
constexpr std::uint32_t kMiniSectorSize = 64;
constexpr std::uint32_t kMiniStreamCutoff = 4096;
constexpr std::uint16_t kMinorVersion = 0x003E;
constexpr std::uint16_t kByteOrderMark = 0xFFFE;

// Special sector numbers.
constexpr std::uint32_t kMaxRegSect = 0xFFFFFFFA;
constexpr std::uint32_t kDifSect = 0xFFFFFFFC;
constexpr std::uint32_t kFatSect = 0xFFFFFFFD;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSect = 0xFFFFFFFF;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;

// Entry types.
constexpr std::uint8_t kTypeUnused = 0;
constexpr std::uint8_t kTypeStorage = 1;
constexpr std::uint8_t kTypeStream = 2;
constexpr std::uint8_t kTypeRoot = 5;
constexpr std::uint8_t kRed = 0;
constexpr std::uint8_t kBlack = 1;

// Version 4 files beyond 2 GB keep the sector holding these bytes out of
// every chain (it served byte-range locks on the original platform).
constexpr std::uint64_t kRangeLockOffset = 0x7FFFFF00;
// Version 3 files must stay within 2 GB.
constexpr std::uint64_t kVersion3MaxFileSize = 0x80000000;

constexpr std::size_t kMaxNameChars = 31;

inline std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t Get64(const std::uint8_t* p) { return Get32(p) | (std::uint64_t(Get32(p + 4)) << 32); }
inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Put64(std::uint8_t* p, std::uint64_t v) {
  Put32(p, static_cast<std::uint32_t>(v));
  Put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// The header fields that matter, decoded.
struct Header {
  std::uint16_t majorVersion = 3;
  std::uint32_t sectorShift = 9;
  std::uint32_t numDirSectors = 0;
  std::uint32_t numFatSectors = 0;
  std::uint32_t firstDirSector = kEndOfChain;
  std::uint32_t firstMiniFatSector = kEndOfChain;
  std::uint32_t numMiniFatSectors = 0;
  std::uint32_t firstDifatSector = kEndOfChain;
  std::uint32_t numDifatSectors = 0;
  std::uint32_t difat[kDifatInHeader];

  std::uint32_t SectorSize() const { return 1u << sectorShift; }
};

// True when the bytes start with the signature (n may be short).
bool HasSignature(const std::uint8_t* bytes, std::size_t n);
// Decodes and checks the fixed fields of a header of 512 bytes. Throws
// STG_E_FILEALREADYEXISTS for a wrong signature and STG_E_INVALIDHEADER for
// any other field out of the format.
Header ParseHeader(const std::uint8_t* bytes);
// Encodes a header into 512 bytes.
void SerializeHeader(const Header& h, std::uint8_t* bytes);

// A directory entry, decoded.
struct DirEntry {
  std::u16string name;
  std::uint8_t type = kTypeUnused;
  std::uint8_t color = kBlack;
  std::uint32_t left = kNoStream;
  std::uint32_t right = kNoStream;
  std::uint32_t child = kNoStream;
  GUID clsid{};
  std::uint32_t stateBits = 0;
  std::uint64_t ctime = 0;
  std::uint64_t mtime = 0;
  std::uint32_t startSector = kEndOfChain;
  std::uint64_t size = 0;
  bool wellFormed = true;  // false: unknown type or impossible name length
};

// Decodes 128 bytes; never fails, but marks an entry with an unknown type or
// an impossible name length (which only matters if the entry is reachable).
// Version 3 sizes are cut to 32 bits.
DirEntry DecodeDirEntry(const std::uint8_t* bytes, unsigned majorVersion);
void EncodeDirEntry(const DirEntry& e, std::uint8_t* bytes);

// Name rules.
char16_t UpperCaseUnit(char16_t c);
std::u16string UpperCaseName(std::u16string_view name);
// <0, 0, >0 as a is ordered before, equal to or after b in a storage's tree;
// both already upper-cased.
int CompareUpperNames(std::u16string_view a, std::u16string_view b);
// True for 1..31 units without '/', '\\', ':' and '!'.
bool IsValidElementName(std::u16string_view name);

// The current time as a FILETIME value.
std::uint64_t FileTimeNow();
std::uint64_t FileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace cfb
