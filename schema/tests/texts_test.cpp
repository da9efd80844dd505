// The texts of the standard register byte for byte. Several names mix Latin
// and Cyrillic letters that look alike; registers of other installations and
// the value migrations depend on the exact letters, so a few are pinned here
// by their UTF-8 bytes, and every text is checked for characters outside
// ASCII and basic Cyrillic and for words that mix the two alphabets.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "schema/tables.h"
#include "text/text.h"

namespace schema {
namespace {

std::string Hex(std::u16string_view text) {
  std::string hex;
  for (unsigned char byte : text::Utf16ToUtf8(text)) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", byte);
    hex += buf;
  }
  return hex;
}

std::u16string_view InsulinText(LONG code) {
  for (const InsulinName& n : kInsulinNames)
    if (n.code == code) return n.text;
  return {};
}

std::u16string_view StandardValue(LONG matrix, LONG variable, LONG code) {
  for (const VectorMatrixDef& vm : kVectorMatrices) {
    if (vm.matrix != matrix) continue;
    for (const VariableDef& v : vm.variables)
      if (v.code == variable)
        for (const DictionaryValue& value : v.values)
          if (value.code == code) return value.text;
  }
  return {};
}

std::u16string_view OldInsulinName(std::u16string_view newName, std::size_t nth) {
  for (const InsulinRename& row : kInsulinRenames)
    if (row.newName == newName && nth-- == 0) return row.oldName;
  return {};
}

TEST(SchemaTexts, LookAlikeLettersByTheirBytes) {
  struct Row {
    const char* what;
    std::u16string_view text;
    const char* hex;
  };
  const Row rows[] = {
      // "Монотард MC": Latin M and C.
      {"insulin 209", InsulinText(209), "d09cd0bed0bdd0bed182d0b0d180d0b4204d43"},
      // "Протафан МС": Cyrillic М and С.
      {"insulin 211", InsulinText(211), "d09fd180d0bed182d0b0d184d0b0d0bd20d09cd0a1"},
      // "Хумулин С" and "Хумулин М1": Cyrillic.
      {"insulin 213", InsulinText(213), "d0a5d183d0bcd183d0bbd0b8d0bd20d0a1"},
      {"insulin 405", InsulinText(405), "d0a5d183d0bcd183d0bbd0b8d0bd20d09c31"},
      // "Актрапид HM", "Актрапид MC", "Протафан HM", "Хумулин NPH": Latin.
      {"insulin 101", InsulinText(101), "d090d0bad182d180d0b0d0bfd0b8d0b420484d"},
      {"insulin 102", InsulinText(102), "d090d0bad182d180d0b0d0bfd0b8d0b4204d43"},
      {"insulin 210", InsulinText(210), "d09fd180d0bed182d0b0d184d0b0d0bd20484d"},
      {"insulin 215", InsulinText(215), "d0a5d183d0bcd183d0bbd0b8d0bd204e5048"},
      {"insulin 108", InsulinText(108),
       "d090d0bad182d180d0b0d0bfd0b8d0b420484d20d09fd0b5d0bdd184d0b8d0bbd0bb203320d0bcd0bb"},
      // "Диабетон MB": Latin.
      {"tablet 19", StandardValue(14, 3, 19), "d094d0b8d0b0d0b1d0b5d182d0bed0bd204d42"},
      // "Картридж 3,0 мл N5": Latin N.
      {"insulin packing 1", StandardValue(15, 5, 1), "d09ad0b0d180d182d180d0b8d0b4d0b620332c3020d0bcd0bb204e35"},
      // "стадия ХПН (трансплантация почки)": Cyrillic ХПН.
      {"stage 30", StandardValue(13, 3, 30),
       "d181d182d0b0d0b4d0b8d18f20d0a5d09fd09d2028d182d180d0b0d0bdd181d0bfd0bbd0b0d0bdd182d0b0d186d0b8d18f20d0bfd0bed18"
       "7"
       "d0bad0b829"},
      // Old forms that the migrations match: Latin HM and Cyrillic НМ both
      // become the Latin "Актрапид HM Пенфилл 3 мл" and "Протафан HM".
      {"old name 1 of 108", OldInsulinName(InsulinText(108), 0),
       "d090d0bad182d180d0b0d0bfd0b8d0b420484d20d09fd0b5d0bdd184d0b8d0bbd0bb20312c3520d0bcd0bb"},
      {"old name 2 of 108", OldInsulinName(InsulinText(108), 1),
       "d090d0bad182d180d0b0d0bfd0b8d0b420d09dd09c20d09fd0b5d0bdd184d0b8d0bbd0bb20312c3520d0bcd0bb"},
      {"old name 1 of 210", OldInsulinName(InsulinText(210), 0), "d09fd180d0bed182d0bed184d0b0d0bd20484d"},
      {"old name 2 of 210", OldInsulinName(InsulinText(210), 1), "d09fd180d0bed182d0bed184d0b0d0bd20d09dd09c"},
      // "Хумулин M1 (10/90)" with Latin M becomes "Хумулин М1" with Cyrillic М.
      {"old name of 405", OldInsulinName(InsulinText(405), 0), "d0a5d183d0bcd183d0bbd0b8d0bd204d31202831302f393029"},
      // "Хумулин N" (Latin) becomes "Хумулин NPH".
      {"old name of 215", OldInsulinName(InsulinText(215), 0), "d0a5d183d0bcd183d0bbd0b8d0bd204e"},
  };
  for (const Row& r : rows) EXPECT_EQ(Hex(r.text), r.hex) << r.what;
}

// Every text of the tables.
std::vector<std::u16string_view> AllTexts() {
  std::vector<std::u16string_view> t;
  auto values = [&](std::span<const DictionaryValue> vs) {
    for (const DictionaryValue& v : vs) {
      t.push_back(v.text);
      if (!v.formula.empty()) t.push_back(v.formula);
    }
  };
  auto variables = [&](std::span<const VariableDef> vs) {
    for (const VariableDef& v : vs) {
      t.push_back(v.name);
      values(v.values);
    }
  };
  auto computed = [&](std::span<const ComputedVariableDef> vs) {
    for (const ComputedVariableDef& v : vs) {
      t.push_back(v.name);
      if (!v.formula.empty()) t.push_back(v.formula);
      values(v.values);
    }
  };
  auto partitions = [&](std::span<const PartitionDef> ps) {
    for (const PartitionDef& p : ps) t.push_back(p.name);
  };
  auto contexts = [&](std::span<const ContextDef> cs) {
    for (const ContextDef& c : cs) {
      t.push_back(c.name);
      t.push_back(c.formula);
    }
  };
  for (const MatrixDef& m : kMatrices) t.push_back(m.name);
  variables(kPatientVariables);
  variables(kDynamicsVariables);
  for (const VectorMatrixDef& vm : kVectorMatrices) variables(vm.variables);
  variables(kPopulationVariables);
  t.push_back(kPopulationName);
  t.push_back(kPopulationFirstRecordName);
  for (const InsulinName& n : kInsulinNames) t.push_back(n.text);
  partitions(kPatientPartitions);
  partitions(kDynamicsPartitions);
  partitions(kDynamicsComputedPartitions);
  t.push_back(kPatientComputedPartition.name);
  computed(kPatientComputed);
  computed(kDynamicsComputedBefore);
  computed(kDynamicsComputedAfter);
  for (const ComputedMatrixDef& cm : kVectorComputed) computed(cm.variables);
  for (const ComplicationCondition& c : kComplicationConditions) {
    t.push_back(c.name);
    t.push_back(c.condition);
  }
  contexts(kPatientContexts);
  contexts(kDynamicsContexts);
  values(kUpgradeStageValues);
  for (const InsulinRename& r : kInsulinRenames) {
    t.push_back(r.oldName);
    t.push_back(r.newName);
  }
  for (const PackingRename& r : kPackingRenames) t.push_back(r.oldPacking);
  for (const StageRename& r : kStageRenames) {
    t.push_back(r.oldStage);
    t.push_back(r.newStage);
  }
  return t;
}

bool IsLatin(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool IsCyrillic(char16_t c) { return c >= u'\u0410' && c <= u'\u044f'; }

TEST(SchemaTexts, PlainAsciiAndCyrillicWithoutMixedWords) {
  const auto texts = AllTexts();
  EXPECT_GT(texts.size(), 800u);
  for (std::u16string_view t : texts) {
    const std::string shown = text::Utf16ToUtf8(t);
    ASSERT_FALSE(t.empty());
    EXPECT_NE(t.front(), u' ') << shown;
    EXPECT_NE(t.back(), u' ') << shown;
    EXPECT_EQ(t.find(u"  "), std::u16string_view::npos) << shown;
    bool latin = false, cyrillic = false;
    for (char16_t c : t) {
      EXPECT_TRUE((c >= 0x20 && c < 0x7f) || IsCyrillic(c)) << shown << ": U+" << std::hex << int(c);
      if (c == u' ') {
        latin = cyrillic = false;
        continue;
      }
      latin |= IsLatin(c);
      cyrillic |= IsCyrillic(c);
      EXPECT_FALSE(latin && cyrillic) << "a word mixes Latin and Cyrillic letters: " << shown;
    }
  }
}

}  // namespace
}  // namespace schema
