// The migration tables and the exact matching of old texts.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "schema/register_codes.h"
#include "schema/tables.h"
#include "text/text.h"

namespace schema {
namespace {

using namespace RegisterCodes;

const InsulinName* StandardInsulin(LONG code) {
  for (const InsulinName& n : kInsulinNames)
    if (n.code == code) return &n;
  return nullptr;
}

bool IsStandardInsulin(std::u16string_view text) {
  for (const InsulinName& n : kInsulinNames)
    if (n.text == text) return true;
  return false;
}

TEST(SchemaMigrations, InsulinRowsLeadToStandardValues) {
  ASSERT_EQ(kInsulinRenames.size(), 31u);
  std::set<std::u16string_view> old;
  for (const InsulinRename& row : kInsulinRenames) {
    const std::string shown = text::Utf16ToUtf8(row.oldName);
    EXPECT_TRUE(old.insert(row.oldName).second) << shown;
    // Never an old form that is a current standard value: the removal step
    // would take it from every register.
    EXPECT_FALSE(IsStandardInsulin(row.oldName)) << shown;
    const InsulinName* target = StandardInsulin(row.newCode);
    ASSERT_NE(target, nullptr) << shown;
    EXPECT_EQ(target->text, row.newName) << shown;
    // The packing set is the packing of the new name's fixed record.
    EXPECT_EQ(row.packing, target->packing) << shown;
  }
  // "Актрапид MC" is the standard value 102 and is not migrated.
  EXPECT_EQ(FindInsulinRename(StandardInsulin(102)->text), nullptr);
}

TEST(SchemaMigrations, PackingAndStageRows) {
  ASSERT_EQ(kPackingRenames.size(), 3u);
  for (const PackingRename& row : kPackingRenames) {
    EXPECT_TRUE(row.packing == INSULIN_PACKING_CARTRIDGE || row.packing == INSULIN_PACKING_VIAL_500);
    for (const DictionaryValue& standard : kInsulinPackings) EXPECT_NE(standard.text, row.oldPacking);
  }
  ASSERT_EQ(kStageRenames.size(), 2u);
  for (const StageRename& row : kStageRenames) {
    bool newIsStandard = false;
    for (const DictionaryValue& standard : kComplicationStages) {
      EXPECT_NE(standard.text, row.oldStage);
      newIsStandard |= standard.text == row.newStage;
    }
    EXPECT_TRUE(newIsStandard);
  }
  EXPECT_EQ(kStageRenames[1].newStage, kComplicationStages.back().text);  // 30, kidney transplant
}

// Old texts match only exactly: every row matches itself, and texts that
// differ in letter case, blanks or one look-alike letter match nothing.
TEST(SchemaMigrations, ExactMatchingWithNegativeRows) {
  for (const InsulinRename& row : kInsulinRenames) EXPECT_EQ(FindInsulinRename(row.oldName), &row);
  for (const PackingRename& row : kPackingRenames) EXPECT_EQ(FindPackingRename(row.oldPacking), &row);
  for (const StageRename& row : kStageRenames) EXPECT_EQ(FindStageRename(row.oldStage), &row);

  struct Case {
    const char* why;
    std::u16string text;
    LONG expectedCode;  // 0: no migration
  };
  const std::u16string humalog(kInsulinRenames[0].oldName);        // "Хумалог"
  const std::u16string protofanLatin(kInsulinRenames[9].oldName);  // "Протофан HM"
  const std::u16string protofanCyr(kInsulinRenames[12].oldName);   // "Протофан НМ"
  const std::u16string humulinM1(kInsulinRenames[19].oldName);     // "Хумулин M1 (10/90)"
  ASSERT_EQ(text::Utf16ToUtf8(humalog), "\xd0\xa5\xd1\x83\xd0\xbc\xd0\xb0\xd0\xbb\xd0\xbe\xd0\xb3");
  ASSERT_EQ(protofanLatin.substr(protofanLatin.size() - 2), u"HM");
  ASSERT_EQ(protofanCyr.substr(protofanCyr.size() - 2), u"\u041d\u041c");
  ASSERT_EQ(humulinM1.substr(8, 2), u"M1");

  auto lower = [](std::u16string s) {
    for (char16_t& c : s)
      if (c >= u'\u0410' && c <= u'\u042f') c = static_cast<char16_t>(c + 0x20);
    return s;
  };
  const Case cases[] = {
      {"exact", humalog, 3},
      {"letter case", lower(humalog), 0},
      {"trailing blank", humalog + u" ", 0},
      {"leading blank", u" " + humalog, 0},
      {"Latin HM", protofanLatin, 210},
      {"Cyrillic НМ", protofanCyr, 210},
      {"Cyrillic Н, Latin M", protofanLatin.substr(0, protofanLatin.size() - 2) + u"\u041dM", 0},
      {"Latin H, Cyrillic М", protofanLatin.substr(0, protofanLatin.size() - 2) + u"H\u041c", 0},
      {"Latin M1", humulinM1, 405},
      {"Cyrillic М1", humulinM1.substr(0, 8) + u"\u041c" + humulinM1.substr(9), 0},
      {"current name", std::u16string(StandardInsulin(405)->text), 0},
      {"empty", u"", 0},
  };
  for (const Case& c : cases) {
    const InsulinRename* row = FindInsulinRename(c.text);
    EXPECT_EQ(row ? row->newCode : 0, c.expectedCode) << c.why;
  }

  EXPECT_EQ(FindPackingRename(kInsulinPackings[0].text), nullptr);
  EXPECT_EQ(FindPackingRename(std::u16string(kPackingRenames[2].oldPacking) + u" "), nullptr);
  EXPECT_EQ(FindStageRename(kComplicationStages.back().text), nullptr);
  const std::u16string dialysis(kStageRenames[0].oldStage);
  EXPECT_EQ(FindStageRename(u"\u0414" + dialysis.substr(1)), nullptr);  // "Диализ"
}

}  // namespace
}  // namespace schema
