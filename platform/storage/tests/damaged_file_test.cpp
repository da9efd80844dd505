// Damaged compound files: every damage of the table gives its error code at
// open, with a text that says where the damage is; a sweep of flipped bytes
// and cut files never crashes or misbehaves (run it under the sanitizer
// build; a hang is ended by the test's time limit), and whatever opens can
// be walked, changed and written back into a file that opens again.
#include <gtest/gtest.h>

#include <functional>

#include "cfb_format.h"
#include "compound_file.h"
#include "format_error.h"
#include "storage/storage.h"
#include "test_util.h"

using namespace storage_test;
using cfb::Get32;
using cfb::Put32;

namespace {

// Used wherever a test changes a file or checks that a writable open refuses the same damage.
constexpr DWORD kRwEx = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kRead = STGM_READ | STGM_SHARE_DENY_WRITE;

// The layout of a valid version 3 file, found by reading it plainly.
struct Layout {
  // The damages change these bytes only. The sector lists below keep their values from the
  // undamaged file, so Off, FatOff and EntryOff still find a field after its neighbours were
  // damaged.
  Bytes bytes;
  std::vector<std::uint32_t> fatSectors;
  std::uint32_t dirStart = 0;
  std::vector<std::uint32_t> dirSectors;

  // Does no checking of its own: a looping chain would never end here, so it must be given a valid
  // file. The FAT sectors are collected first because the directory walk looks up each next sector
  // through them.
  explicit Layout(Bytes b) : bytes(std::move(b)) {
    const std::uint32_t numFat = Get32(&bytes[44]);
    // The header has room for 109 FAT sector numbers, from offset 76 up to its end at 76 + 4 * 109
    // = 512.
    for (std::uint32_t i = 0; i < numFat && i < 109; ++i) fatSectors.push_back(Get32(&bytes[76 + 4 * i]));
    std::uint32_t difat = Get32(&bytes[68]);
    while (fatSectors.size() < numFat) {
      // Further numbers come from DIFAT sectors, each with 127 entries and, in its last four bytes
      // at 508, the number of the next DIFAT sector.
      for (int i = 0; i < 127 && fatSectors.size() < numFat; ++i)
        fatSectors.push_back(Get32(&bytes[Off(difat) + 4 * i]));
      difat = Get32(&bytes[Off(difat) + 508]);
    }
    dirStart = Get32(&bytes[48]);
    for (std::uint32_t s = dirStart; s != cfb::kEndOfChain; s = Fat(s)) dirSectors.push_back(s);
  }
  // The header takes the first 512 bytes, so sector 0 starts at 512 and sector 2 at 1536.
  static std::size_t Off(std::uint32_t sector) { return (std::size_t(sector) + 1) * 512; }
  // A FAT sector holds 128 entries of four bytes: the entry of sector 300 is number 44 in the
  // third FAT sector, 176 bytes in.
  std::size_t FatOff(std::uint32_t s) const { return Off(fatSectors[s / 128]) + 4 * (s % 128); }
  std::uint32_t Fat(std::uint32_t s) const { return Get32(&bytes[FatOff(s)]); }
  void SetFat(std::uint32_t s, std::uint32_t v) { Put32(&bytes[FatOff(s)], v); }
  // Four entries of 128 bytes share a directory sector: entry 6 lies 256 bytes into the second
  // one.
  std::size_t EntryOff(std::uint32_t id) const { return Off(dirSectors[id / 4]) + 128 * (id % 4); }
  // Searches all entries in order without following the tree, so the first entry of that name wins
  // whichever storage holds it.
  std::uint32_t Find(const std::u16string& name) const {
    for (std::uint32_t id = 0; id < dirSectors.size() * 4; ++id) {
      const std::size_t e = EntryOff(id);
      const std::size_t units = cfb::Get16(&bytes[e + 64]) / 2;
      std::u16string got;
      // The stored length counts bytes and includes the terminator: "other" has 12, which makes 6
      // units, of which 5 are copied. The limit of 32 keeps the loop inside the 64-byte name
      // field.
      for (std::size_t i = 0; i + 1 < units && i < 32; ++i) got.push_back(cfb::Get16(&bytes[e + 2 * i]));
      if (got == name) return id;
    }
    // Reports the failure but goes on with entry 0, the root, since a function with a return value
    // cannot use a fatal assertion.
    ADD_FAILURE() << "no entry " << Utf8(name);
    return 0;
  }
  std::uint32_t Start(std::uint32_t id) const { return Get32(&bytes[EntryOff(id) + 116]); }
  std::uint32_t MiniFatStart() const { return Get32(&bytes[60]); }
};

// Opens read-only; on success walks everything (which must then work).
HRESULT OpenAndWalk(const std::string& file, DWORD mode = kRead) {
  ComPtr<IStorage> root;
  HRESULT hr = StgOpenStorage(file.c_str(), nullptr, mode, nullptr, 0, root.Put());
  if (FAILED(hr)) return hr;
  Tree tree;
  // An error met while walking is returned like one met at open, so callers see a single code for
  // both. The root is released on return, which lets the next open of the same file succeed.
  return ReadTree(root, &tree);
}

// The test framework builds a new fixture for each test, so files of the same name in two tests do
// not share a TempDir object.
class DamagedFileTest : public ::testing::Test {
 protected:
  // A valid file with nested storages, mini streams and regular streams;
  // with big, also a stream that needs a DIFAT sector.
  Layout MakeValid(bool big) {
    const std::string file = dir.File(big ? "valid_big.ks" : "valid.ks");
    {
      // The inner block releases the storages before the file is read back; the bytes taken below
      // are those of a closed file.
      ComPtr<IStorage> root = CreateDoc(file);
      ComPtr<IStorage> d = MakeStorage(root, u"d");
      // 300 bytes lie below the 4096-byte cutoff and go to the mini stream, while 5000 and 6000
      // bytes take regular sectors, 10 and 12 of them.
      PutStream(d, u"mini", Pattern(300, 1));
      PutStream(d, u"regular", Pattern(5000, 2));
      PutStream(root, u"other", Pattern(6000, 3));
      PutStream(root, u"empty", Bytes());
      MakeStorage(root, u"e");
      // 8 MiB are 16384 sectors, whose entries alone fill 128 FAT sectors. That is more than the
      // 109 the header can name, so a DIFAT sector is needed.
      if (big) PutStream(root, u"big", Pattern(8 * 1024 * 1024, 4));
    }
    return Layout(ReadFileBytes(file));
  }
  TempDir dir;
};

TEST_F(DamagedFileTest, EachDamageGivesItsError) {
  // Both files are built once and stay unchanged; each case damages its own copy.
  const Layout valid = MakeValid(false);
  const Layout validBig = MakeValid(true);
  struct Case {
    const char* what;
    bool big;
    std::function<void(Layout&)> damage;
    // A wrong signature gives STG_E_FILEALREADYEXISTS, as for a file of another kind. A cut header
    // or an impossible value in it gives STG_E_INVALIDHEADER, and links, chains or entries that do
    // not agree with the file give STG_E_DOCFILECORRUPT.
    HRESULT expect;
  };
  const Case cases[] = {
      {"cut inside the header", false, [](Layout& l) { l.bytes.resize(300); }, STG_E_INVALIDHEADER},
      {"wrong signature", false, [](Layout& l) { l.bytes[3] ^= 1; }, STG_E_FILEALREADYEXISTS},
      {"byte order mark", false, [](Layout& l) { l.bytes[28] = 0; }, STG_E_INVALIDHEADER},
      {"major version 5", false, [](Layout& l) { l.bytes[26] = 5; }, STG_E_INVALIDHEADER},
      {"version 3 with 4096-byte sectors", false, [](Layout& l) { l.bytes[30] = 12; }, STG_E_INVALIDHEADER},
      {"mini cutoff 8192", false, [](Layout& l) { Put32(&l.bytes[56], 8192); }, STG_E_INVALIDHEADER},
      {"absurd FAT sector count", false, [](Layout& l) { Put32(&l.bytes[44], 0xFFFFFFFF); }, STG_E_INVALIDHEADER},
      {"no FAT sectors", false, [](Layout& l) { Put32(&l.bytes[44], 0); }, STG_E_INVALIDHEADER},
      {"absurd DIFAT count", false, [](Layout& l) { Put32(&l.bytes[72], 0x40000000); }, STG_E_INVALIDHEADER},
      {"FAT sector outside the file", false, [](Layout& l) { Put32(&l.bytes[76], 0x00FFFFFF); },
       STG_E_DOCFILECORRUPT},
      {"directory outside the file", false, [](Layout& l) { Put32(&l.bytes[48], 0x7FFFFFF0); },
       STG_E_DOCFILECORRUPT},
      {"directory chain loops", false, [](Layout& l) { l.SetFat(l.dirSectors.back(), l.dirStart); },
       STG_E_DOCFILECORRUPT},
      {"stream chain loops", false,
       [](Layout& l) {
         // Points the third sector of the chain back to the first. The inner lookups read the FAT
         // before SetFat changes it.
         const std::uint32_t s = l.Start(l.Find(u"other"));
         l.SetFat(l.Fat(l.Fat(s)), s);
       },
       STG_E_DOCFILECORRUPT},
      {"stream chain leaves the file", false, [](Layout& l) { l.SetFat(l.Start(l.Find(u"other")), 0x00FFFF00); },
       STG_E_DOCFILECORRUPT},
      {"stream chain ends early", false, [](Layout& l) { l.SetFat(l.Start(l.Find(u"other")), cfb::kEndOfChain); },
       STG_E_DOCFILECORRUPT},
      {"stream chain runs into a free sector", false,
       [](Layout& l) { l.SetFat(l.Start(l.Find(u"other")), cfb::kFreeSect); }, STG_E_DOCFILECORRUPT},
      {"stream chain runs into the FAT", false,
       [](Layout& l) { l.SetFat(l.Start(l.Find(u"other")), l.fatSectors[0]); }, STG_E_DOCFILECORRUPT},
      {"two streams share sectors", false,
       [](Layout& l) { Put32(&l.bytes[l.EntryOff(l.Find(u"regular")) + 116], l.Start(l.Find(u"other"))); },
       STG_E_DOCFILECORRUPT},
      {"absurd stream size", false, [](Layout& l) { Put32(&l.bytes[l.EntryOff(l.Find(u"other")) + 120], 0xFFFFFF00); },
       STG_E_DOCFILECORRUPT},
      {"mini chain loops", false,
       [](Layout& l) {
         // The 300 bytes take five mini sectors of 64 bytes. The entry of the second one is set to
         // the first, which closes a loop of two.
         const std::uint32_t m = l.Start(l.Find(u"mini"));
         const std::size_t at = Layout::Off(l.MiniFatStart()) + 4 * m;
         const std::uint32_t second = Get32(&l.bytes[at]);
         Put32(&l.bytes[Layout::Off(l.MiniFatStart()) + 4 * second], m);
       },
       STG_E_DOCFILECORRUPT},
      {"mini stream longer than its chain", false, [](Layout& l) { Put32(&l.bytes[l.EntryOff(0) + 120], 0x00100000); },
       STG_E_DOCFILECORRUPT},
      {"storage's child is the root", false, [](Layout& l) { Put32(&l.bytes[l.EntryOff(l.Find(u"d")) + 76], 0); },
       STG_E_DOCFILECORRUPT},
      {"sibling is its own parent", false,
       [](Layout& l) {
         // Offset 68 is the left sibling. "mini" lies inside "d", so following the link would lead
         // back up to the storage being walked.
         const std::uint32_t d = l.Find(u"d");
         Put32(&l.bytes[l.EntryOff(l.Find(u"mini")) + 68], d);
       },
       STG_E_DOCFILECORRUPT},
      {"sibling beyond the directory", false,
       [](Layout& l) { Put32(&l.bytes[l.EntryOff(l.Find(u"empty")) + 72], 100000); }, STG_E_DOCFILECORRUPT},
      {"root entry typed as storage", false, [](Layout& l) { l.bytes[l.EntryOff(0) + 66] = 1; },
       STG_E_DOCFILECORRUPT},
      {"reachable entry of unknown type", false, [](Layout& l) { l.bytes[l.EntryOff(l.Find(u"e")) + 66] = 7; },
       STG_E_DOCFILECORRUPT},
      {"reachable entry with a name of 200 bytes", false,
       [](Layout& l) { cfb::Put16(&l.bytes[l.EntryOff(l.Find(u"e")) + 64], 200); }, STG_E_DOCFILECORRUPT},
      {"cut in half", false, [](Layout& l) { l.bytes.resize(l.bytes.size() / 2); }, STG_E_DOCFILECORRUPT},
      {"cut by one byte", false, [](Layout& l) { l.bytes.pop_back(); }, STG_E_DOCFILECORRUPT},
      {"DIFAT chain loops", true,
       [](Layout& l) {
         // One more DIFAT sector holds 127 numbers, so raising the FAT count by 127 and the DIFAT
         // count to 2 makes the reader follow the next link, which now names the same sector
         // again.
         const std::uint32_t difat = Get32(&l.bytes[68]);
         Put32(&l.bytes[44], Get32(&l.bytes[44]) + 127);
         Put32(&l.bytes[72], 2);
         Put32(&l.bytes[Layout::Off(difat) + 508], difat);
       },
       STG_E_DOCFILECORRUPT},
      {"DIFAT chain shorter than the FAT count", true, [](Layout& l) { Put32(&l.bytes[72], 0); },
       STG_E_DOCFILECORRUPT},
      {"big file cut short", true, [](Layout& l) { l.bytes.resize(l.bytes.size() - 70000); }, STG_E_DOCFILECORRUPT},
  };
  for (const Case& c : cases) {
    Layout l = c.big ? validBig : valid;
    c.damage(l);
    const std::string file = dir.File("damaged.ks");
    WriteFileBytes(file, l.bytes);
    EXPECT_EQ(OpenAndWalk(file), c.expect) << c.what;
    // A writable open must refuse with the same code as a reading one.
    EXPECT_EQ(OpenAndWalk(file, kRwEx), c.expect) << c.what;
  }
}

// The text of a format error names the file and where the damage was found:
// the structure, the sector and the file offset of the field that led there.
TEST_F(DamagedFileTest, ErrorsSayWhereTheDamageIs) {
  const Layout valid = MakeValid(false);
  // Looked up in the undamaged file, because both the damage and the expected text are built from
  // these numbers.
  const std::uint32_t other = valid.Find(u"other");
  const std::uint32_t start = valid.Start(other);
  const std::uint32_t e = valid.Find(u"e");
  using cfb::OffsetText;
  struct Case {
    const char* what;
    std::function<void(Layout&)> damage;
    HRESULT expect;
    // Each part must occur in the text, in any order. For "other", 6000 bytes need 12 sectors of
    // 512, so a chain cut after the first reads "1 of 12"; chain positions count from 0, so the
    // sector its first link names is at position 1.
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"byte order mark",
       [](Layout& l) { l.bytes[28] = 0; },
       STG_E_INVALIDHEADER,
       {"header: byte order mark", OffsetText(28)}},
      {"FAT sector outside the file",
       [](Layout& l) { Put32(&l.bytes[76], 0x00FFFFFF); },
       STG_E_DOCFILECORRUPT,
       {"FAT sector 16777215", "named at " + OffsetText(76)}},
      {"stream chain leaves the file",
       [&](Layout& l) { l.SetFat(start, 0x00FFFF00); },
       STG_E_DOCFILECORRUPT,
       {"stream \"other\" (directory entry " + std::to_string(other) + " at " + OffsetText(valid.EntryOff(other)),
        "sector 16776960 (chain position 1)",
        "the FAT entry of sector " + std::to_string(start) + " at " + OffsetText(valid.FatOff(start))}},
      {"stream chain ends early",
       [&](Layout& l) { l.SetFat(start, cfb::kEndOfChain); },
       STG_E_DOCFILECORRUPT,
       {"stream \"other\"", "the chain ends after 1 of 12 sectors",
        "the FAT entry of sector " + std::to_string(start) + " at " + OffsetText(valid.FatOff(start))}},
      {"directory chain loops",
       [](Layout& l) { l.SetFat(l.dirSectors.back(), l.dirStart); },
       STG_E_DOCFILECORRUPT,
       {"directory: sector " + std::to_string(valid.dirStart), "already in a chain",
        "the FAT entry of sector " + std::to_string(valid.dirSectors.back()) + " at " +
            OffsetText(valid.FatOff(valid.dirSectors.back()))}},
      {"sibling beyond the directory",
       [&](Layout& l) { Put32(&l.bytes[l.EntryOff(e) + 72], 100000); },
       STG_E_DOCFILECORRUPT,
       {"directory: entry 100000",
        "right sibling of directory entry " + std::to_string(e) + " at " + OffsetText(valid.EntryOff(e)),
        "outside the"}},
  };
  for (const Case& c : cases) {
    Layout l = valid;
    c.damage(l);
    const std::string file = dir.File("damaged.ks");
    WriteFileBytes(file, l.bytes);
    EXPECT_EQ(OpenAndWalk(file), c.expect) << c.what;
    try {
      // Opens one level lower than StgOpenStorage, which returns only a code, to catch the
      // exception with its text. It also proves that the damage is found by the open itself and
      // not later by the walk.
      cfb::CompoundFile::Open(file, false, cfb::LockKind::kShared);
      ADD_FAILURE() << c.what << ": opened";
    } catch (const cfb::FormatError& error) {
      EXPECT_EQ(error.Error(), c.expect) << c.what;
      const std::string text = error.Detail();
      // Searching backwards from position 0 can only match at the very start, so this checks the
      // beginning of the text.
      EXPECT_EQ(text.rfind("compound file \"" + file + "\": ", 0), 0u) << text;
      for (const std::string& part : c.says) EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    }
  }
}

// Gives the directory entry first named `from` the name `to` (up to 31
// units, written with its terminator and length as the format has them).
void Rename(Layout& l, const std::u16string& from, const std::u16string& to) {
  // Only the name changes; the sibling links stay, so the entry keeps its old place in the tree
  // even where the new name would sort elsewhere.
  const std::size_t e = l.EntryOff(l.Find(from));
  // Clears the whole 64-byte field, so nothing of a longer old name remains and the terminator is
  // already there.
  std::fill(l.bytes.begin() + static_cast<std::ptrdiff_t>(e), l.bytes.begin() + static_cast<std::ptrdiff_t>(e + 64), 0);
  for (std::size_t i = 0; i < to.size(); ++i) cfb::Put16(&l.bytes[e + 2 * i], to[i]);
  // Counts bytes with the terminator: 12 for "OTHER" and 2 for the empty name.
  cfb::Put16(&l.bytes[e + 64], static_cast<std::uint16_t>((to.size() + 1) * 2));
}

// Elements are found by name: a storage with two elements of one name (as
// the format compares names: by length, then upper-cased unit by unit) is
// damaged, and so is a name the format forbids, which no copy could make.
// Each is refused at open with the storage and the names in the text;
// olefile, strict, refuses the same duplicates.
TEST_F(DamagedFileTest, NamesThatClashOrAreForbidden) {
  const Layout valid = MakeValid(false);
  // The two stream names differ in their last letter, so this file is valid as built. Renaming the
  // second makes them equal only after upper-casing, which tests the comparison beyond ASCII.
  const Layout cyrillic = [&] {
    const std::string file = dir.File("cyrillic.ks");
    {
      ComPtr<IStorage> root = CreateDoc(file);
      ComPtr<IStorage> d = MakeStorage(root, u"Данные");
      PutStream(d, u"яма", Pattern(100, 1));
      PutStream(d, u"ЯМЫ", Pattern(100, 2));
    }
    return Layout(ReadFileBytes(file));
  }();
  const std::string root = "the root storage";
  struct Case {
    const char* what;
    // Points at one of the two layouts above, which outlive the table.
    const Layout* base;
    std::vector<std::pair<std::u16string, std::u16string>> renames;
    std::vector<std::string> says;
    // False for the two forbidden names, since the comparison with olefile covers duplicates only.
    bool olefileRefuses;
  };
  const Case cases[] = {
      {"two streams of one name", &valid, {{u"empty", u"other"}},
       {root + " holds two elements of one name", "\"other\" (directory entry", "\" (directory entry"}, true},
      {"two storages of one name", &valid, {{u"e", u"d"}}, {root + " holds two elements of one name", "\"d\""}, true},
      {"a stream named as a stream of its storage", &valid, {{u"regular", u"mini"}},
       {"storage \"d\" holds two elements of one name", "\"mini\""}, true},
      {"a storage and a stream of one name", &valid, {{u"e", u"other"}}, {root, "\"other\""}, true},
      {"names apart only by case", &valid, {{u"empty", u"OTHER"}}, {root, "\"other\"", "\"OTHER\""}, true},
      {"Cyrillic names apart only by case", &cyrillic, {{u"ЯМЫ", u"ЯМА"}},
       {"storage \"Данные\" holds two elements of one name", "\"яма\"", "\"ЯМА\""}, true},
      {"a name with '/'", &valid, {{u"empty", u"a/b"}}, {root, "\"a/b\"", "not allow"}, false},
      {"an empty name", &valid, {{u"mini", u""}}, {"storage \"d\"", "\"\"", "not allow"}, false},
  };
  for (const Case& c : cases) {
    Layout l = *c.base;
    // Find looks the old name up in the copy, so with several renames a later one would see the
    // result of the earlier ones.
    for (const auto& [from, to] : c.renames) Rename(l, from, to);
    const std::string file = dir.File("clash.ks");
    WriteFileBytes(file, l.bytes);
    EXPECT_EQ(OpenAndWalk(file), STG_E_DOCFILECORRUPT) << c.what;
    EXPECT_EQ(OpenAndWalk(file, kRwEx), STG_E_DOCFILECORRUPT) << c.what;
    try {
      cfb::CompoundFile::Open(file, false, cfb::LockKind::kShared);
      ADD_FAILURE() << c.what << ": opened";
    } catch (const cfb::FormatError& error) {
      const std::string text = error.Detail();
      EXPECT_NE(text.find("directory: "), std::string::npos) << text;
      for (const std::string& part : c.says) EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    }
    // The message is checked too, so that olefile failing for some other reason does not pass as
    // agreement.
    if (c.olefileRefuses) {
      Tree tree;
      std::string message;
      EXPECT_FALSE(OlefileTree(file, &tree, &message)) << c.what;
      EXPECT_NE(message.find("Duplicate"), std::string::npos) << c.what << ": " << message;
    }
  }
  // The files before the renames open, for us and for olefile.
  for (const Layout* base : {&valid, &cyrillic}) {
    // The control for the cases above: the same bytes without a rename must open, which shows that
    // the names alone cause the refusals.
    const std::string file = dir.File("unchanged.ks");
    WriteFileBytes(file, base->bytes);
    EXPECT_EQ(OpenAndWalk(file), S_OK);
    Tree tree;
    std::string message;
    EXPECT_TRUE(OlefileTree(file, &tree, &message)) << message;
  }
}

TEST_F(DamagedFileTest, AbsurdSizeInVersion4) {
  // Version 4 keeps all 64 bits of a size.
  const std::string src = dir.File("src");
  WriteTreeAsFiles(Tree{{{"s", Pattern(5000, 1)}}, {}}, src);
  const std::string file = dir.File("v4.cfb");
  // The script is told to make version 4, as the layout code above handles version 3 with its
  // 512-byte sectors only.
  CommandResult r = RunCommand(Quote(Python()) + " " + Quote(Script("make_cfb.py")) + " " + Quote(file) +
                               " 4 balanced - " + Quote(src) + " 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // The file must open before it is patched, or the refusal at the end would prove nothing.
  ASSERT_EQ(OpenAndWalk(file), S_OK);
  Bytes b = ReadFileBytes(file);
  const std::uint32_t dirStart = Get32(&b[48]);
  // Sectors have 4096 bytes here and the header takes a whole one, hence the + 1. Skipping the 128
  // bytes of the root entry leads to entry 1, the only other element.
  const std::size_t entry1 = (std::size_t(dirStart) + 1) * 4096 + 128;
  // 0x10000000 in the high half adds 2^28 * 2^32 = 2^60 bytes to the size. A reader that kept only
  // the low 32 bits would still see 5000 and accept the file.
  Put32(&b[entry1 + 124], 0x10000000);  // high half of the size of "s"
  WriteFileBytes(file, b);
  EXPECT_EQ(OpenAndWalk(file), STG_E_DOCFILECORRUPT);
}

TEST_F(DamagedFileTest, SweepOfFlippedAndCutBytes) {
  const Layout valid = MakeValid(false);
  // Every byte of the header and of the table and directory sectors, flipped
  // two ways; data sectors only hold stream bytes.
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < 512; ++i) offsets.push_back(i);
  std::vector<std::uint32_t> meta = valid.dirSectors;
  meta.insert(meta.end(), valid.fatSectors.begin(), valid.fatSectors.end());
  // One sector is enough: the only mini stream has five entries in the mini FAT.
  meta.push_back(valid.MiniFatStart());
  for (std::uint32_t s : meta)
    for (std::size_t i = 0; i < 512; ++i) offsets.push_back(Layout::Off(s) + i);

  const std::string file = dir.File("sweep.ks");
  int opened = 0, cases = 0;
  // Describes the current case for the failure trace. It must be set before each call of check,
  // which reads it on entry.
  std::string where;
  // A fatal assertion leaves only this lambda, so the loops below ask HasFatalFailure after each
  // call and stop there.
  auto check = [&](const Bytes& bytes, bool rewrite) {
    SCOPED_TRACE(where);
    ++cases;
    WriteFileBytes(file, bytes);
    const HRESULT hr = OpenAndWalk(file);
    // Damage may be harmless or give one of the three codes for a bad file; any other code fails
    // the sweep.
    ASSERT_TRUE(SUCCEEDED(hr) || hr == STG_E_INVALIDHEADER || hr == STG_E_DOCFILECORRUPT ||
                hr == STG_E_FILEALREADYEXISTS)
        << std::hex << hr;
    if (SUCCEEDED(hr)) {
      ++opened;
      if (rewrite) {
        // What we accept we can change and write back readable.
        {
          // The block releases the exclusive open before the file is opened again below.
          ComPtr<IStorage> root;
          ASSERT_EQ(StgOpenStorage(file.c_str(), nullptr, kRwEx, nullptr, 0, root.Put()), S_OK);
          // 5000 bytes need regular sectors and 70 bytes mini sectors, so both kinds of allocation
          // run on the accepted file.
          PutStream(root, u"added", Pattern(5000, 9));
          PutStream(root, u"small", Pattern(70, 8));
          // The result is not checked, since the flipped byte may have changed this very name.
          root->DestroyElement(u"other");
          ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
        }
        ASSERT_EQ(OpenAndWalk(file), S_OK);
      }
    }
  };
  for (std::size_t off : offsets) {
    // 0xFF inverts all bits and 0x01 only the lowest: 0x04 becomes 0xFB or 0x05, a value far off
    // and one next to it.
    for (std::uint8_t mask : {std::uint8_t(0xFF), std::uint8_t(0x01)}) {
      Bytes b = valid.bytes;
      b[off] ^= mask;
      where = "byte " + std::to_string(off) + " ^ " + std::to_string(mask);
      // Only one offset in seven gets the costlier rewrite. Seven shares no factor with the field
      // and sector sizes, so the chosen offsets move through all byte positions of a field.
      check(b, off % 7 == 0);
      if (HasFatalFailure()) return;
    }
  }
  // Starts with an empty file and stops short of the full length. Steps of 61 do not line up with
  // the 512-byte sectors, so the cuts fall at varying places inside them.
  for (std::size_t len = 0; len < valid.bytes.size(); len += 61) {
    where = "cut to " + std::to_string(len);
    check(Bytes(valid.bytes.begin(), valid.bytes.begin() + static_cast<std::ptrdiff_t>(len)), false);
    if (HasFatalFailure()) return;
  }
  // Sanity: the sweep is not all refusals, nor all acceptances.
  EXPECT_GT(opened, 0);
  EXPECT_LT(opened, cases);
}

}  // namespace
