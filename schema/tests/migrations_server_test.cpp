// The value migrations and the upgrade on a real register: every migration
// row as data, with the texts that must not migrate (another letter case, a
// trailing blank, a look-alike letter of the other alphabet), and the upgrade
// that changes nothing when it runs a second time.
#include <map>

#include "schema/register_codes.h"
#include "schema/tables.h"
#include "server_support.h"

namespace schema_test {
namespace {

using namespace RegisterCodes;

// Latin and Cyrillic letters that look alike, both ways.
std::u16string SwapLookAlike(std::u16string text) {
  static const std::pair<char16_t, char16_t> pairs[] = {
      {u'A', u'А'}, {u'B', u'В'}, {u'C', u'С'}, {u'E', u'Е'}, {u'H', u'Н'}, {u'K', u'К'}, {u'M', u'М'},
      {u'O', u'О'}, {u'P', u'Р'}, {u'T', u'Т'}, {u'X', u'Х'}, {u'a', u'а'}, {u'c', u'с'}, {u'e', u'е'},
      {u'o', u'о'}, {u'p', u'р'}, {u'x', u'х'}};
  for (char16_t& c : text)
    for (auto [latin, cyrillic] : pairs) {
      if (c == latin) {
        c = cyrillic;
        return text;
      }
      if (c == cyrillic) {
        c = latin;
        return text;
      }
    }
  return {};
}

std::u16string ChangeCase(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'а' && c <= u'я') return c = static_cast<char16_t>(c - 0x20), text;
    if (c >= u'a' && c <= u'z') return c = static_cast<char16_t>(c - 0x20), text;
  }
  return {};
}

// The texts near an old text that are no old text themselves.
std::vector<std::u16string> NearMisses(std::u16string_view old, bool (*isOld)(std::u16string_view)) {
  std::vector<std::u16string> misses;
  for (std::u16string t : {ChangeCase(std::u16string(old)), std::u16string(old) + u" ", SwapLookAlike(std::u16string(old))})
    if (!t.empty() && !isOld(t)) misses.push_back(t);
  return misses;
}

bool IsOldInsulin(std::u16string_view t) { return schema::FindInsulinRename(t) != nullptr; }
bool IsOldPacking(std::u16string_view t) { return schema::FindPackingRename(t) != nullptr; }
bool IsOldStage(std::u16string_view t) { return schema::FindStageRename(t) != nullptr; }

class Migrations : public SchemaServerTest {
 protected:
  void SetUp() override {
    SchemaServerTest::SetUp();
    d_ = NewDataset();
    ASSERT_TRUE(schema::BuildStandardSchema(d_, MakeHelpers(SmallTerritories()), nullptr).empty());
    ComPtr<IKSMatrix> cards = Matrix(d_, MATRIX_PATIENTS);
    ASSERT_EQ(cards->AddNewRecord(), S_OK);
    ComPtr<IKSRecord> yearly;
    ASSERT_EQ(Matrix(d_, MATRIX_DYNAMICS)->CreateRecord(yearly.Put()), S_OK);
    ASSERT_EQ(yearly->SetData(DYN_YEAR, _variant_t(LONG(2003))), S_OK);
    ASSERT_EQ(Variable(cards, PAT_DYNAMICS)->SetVectorRecord(1, yearly), S_OK);
  }
  // Appends an entry to the yearly record from dictionary texts (added to
  // the dictionaries when missing); its position in the cell.
  LONG AddEntry(LONG link, std::initializer_list<std::pair<LONG, std::u16string_view>> texts, LONG date) {
    ComPtr<IKSVariable> v = Variable(d_, MATRIX_DYNAMICS, link);
    ComPtr<IKSMatrix> vm;
    v->GetVectorMatrix(vm.Put());
    ComPtr<IKSRecord> entry;
    EXPECT_EQ(vm->CreateRecord(entry.Put()), S_OK);
    // A date of its own keeps the entry apart from every other one.
    EXPECT_EQ(entry->SetData(ENTRY_DATE, _variant_t::Date(30000.0 + date)), S_OK);
    for (auto [code, text] : texts) EXPECT_EQ(entry->SetDataByValue(code, _variant_t(text)), S_OK) << U8(text);
    EXPECT_EQ(v->SetVectorRecord(1, entry), S_OK);
    LONG position = 0;
    entry->GetRefIndex(&position);
    return position;
  }
  // The text of variable `code` in entry `position` of the yearly record.
  std::u16string EntryText(LONG link, LONG position, LONG code) {
    ComPtr<IKSRecord> entry;
    EXPECT_EQ(Variable(d_, MATRIX_DYNAMICS, link)->GetVectorRecord(1, position, entry.Put()), S_OK);
    if (!entry) return {};
    _variant_t value;
    entry->GetDataByValue(code, value.GetAddress());
    return value.vt == VT_BSTR ? std::u16string(BstrView(value.bstrVal)) : std::u16string();
  }
  bool InDictionary(LONG matrix, LONG variable, std::u16string_view text) {
    LONG code = 0;
    Variable(d_, matrix, variable)->FindValue(_variant_t(text), &code);
    return code != 0;
  }

  ComPtr<IKSDataset> d_;
};

std::u16string_view Packing(LONG code) {
  for (const schema::DictionaryValue& v : schema::kInsulinPackings)
    if (v.code == code) return v.text;
  return {};
}

TEST_F(Migrations, InsulinRowsAndTheirNearMisses) {
  struct Case {
    LONG position;
    std::u16string name, packing;   // before
    std::u16string newName, newPacking;  // expected after
  };
  std::vector<Case> cases;
  LONG date = 0;
  const std::u16string_view vial = Packing(INSULIN_PACKING_VIAL_500);
  for (const schema::InsulinRename& row : schema::kInsulinRenames) {
    cases.push_back({AddEntry(DYN_INSULINS, {{DRUG_NAME, row.oldName}, {DRUG_PACKING, vial}}, ++date),
                     std::u16string(row.oldName), std::u16string(vial), std::u16string(row.newName),
                     std::u16string(Packing(row.packing))});
    for (const std::u16string& miss : NearMisses(row.oldName, IsOldInsulin))
      cases.push_back({AddEntry(DYN_INSULINS, {{DRUG_NAME, miss}, {DRUG_PACKING, vial}}, ++date), miss,
                       std::u16string(vial), miss, std::u16string(vial)});
  }
  for (const schema::PackingRename& row : schema::kPackingRenames) {
    const std::u16string_view name = schema::kInsulinNames[0].text;
    cases.push_back({AddEntry(DYN_INSULINS, {{DRUG_NAME, name}, {DRUG_PACKING, row.oldPacking}}, ++date),
                     std::u16string(name), std::u16string(row.oldPacking), std::u16string(name),
                     std::u16string(Packing(row.packing))});
    for (const std::u16string& miss : NearMisses(row.oldPacking, IsOldPacking))
      cases.push_back({AddEntry(DYN_INSULINS, {{DRUG_NAME, name}, {DRUG_PACKING, miss}}, ++date), std::u16string(name),
                       miss, std::u16string(name), miss});
  }
  ASSERT_GT(cases.size(), 2 * (schema::kInsulinRenames.size() + schema::kPackingRenames.size()));

  const schema::Incidents incidents = schema::NormalizeInsulinNames(d_);
  EXPECT_TRUE(incidents.empty()) << Describe(incidents);
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.name) + " / " + U8(c.packing));
    EXPECT_EQ(U8(EntryText(DYN_INSULINS, c.position, DRUG_NAME)), U8(c.newName));
    EXPECT_EQ(U8(EntryText(DYN_INSULINS, c.position, DRUG_PACKING)), U8(c.newPacking));
    // Old texts leave the dictionaries; near misses stay.
    const bool old = c.name != c.newName;
    if (old) EXPECT_FALSE(InDictionary(MATRIX_INSULINS, DRUG_NAME, c.name));
    if (!old && c.packing == c.newPacking) EXPECT_TRUE(InDictionary(MATRIX_INSULINS, DRUG_NAME, c.name));
  }
  // "Актрапид MC" is a standard value and stays.
  EXPECT_TRUE(InDictionary(MATRIX_INSULINS, DRUG_NAME, u"Актрапид MC"));
  EXPECT_EQ(Records(d_, MATRIX_INSULINS) >= 59, true);
}

TEST_F(Migrations, StageRowsAndTheirNearMisses) {
  struct Case {
    LONG position;
    std::u16string stage, expected;
  };
  std::vector<Case> cases;
  LONG date = 0;
  for (const schema::StageRename& row : schema::kStageRenames) {
    cases.push_back({AddEntry(DYN_COMPLICATIONS, {{COMPLICATION_STAGE, row.oldStage}}, ++date),
                     std::u16string(row.oldStage), std::u16string(row.newStage)});
    for (const std::u16string& miss : NearMisses(row.oldStage, IsOldStage))
      cases.push_back({AddEntry(DYN_COMPLICATIONS, {{COMPLICATION_STAGE, miss}}, ++date), miss, miss});
  }
  const schema::Incidents incidents = schema::RenameDialysisStages(d_);
  EXPECT_TRUE(incidents.empty()) << Describe(incidents);
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.stage));
    EXPECT_EQ(U8(EntryText(DYN_COMPLICATIONS, c.position, COMPLICATION_STAGE)), U8(c.expected));
    EXPECT_EQ(InDictionary(MATRIX_COMPLICATIONS, COMPLICATION_STAGE, c.stage), c.stage == c.expected);
  }
}

// The upgrade of a register whose stage dictionary lacks "повторный" and
// gave code 22 to a user's value: the stages arrive under free codes, the
// records once, and a second run changes nothing.
TEST_F(Migrations, UpgradeTwiceChangesNothingTheSecondTime) {
  ComPtr<IKSVariable> stages = Variable(d_, MATRIX_COMPLICATIONS, COMPLICATION_STAGE);
  ComPtr<IKSMatrix> complications = Matrix(d_, MATRIX_COMPLICATIONS);
  // An older register: without the four stages and their records.
  for (const schema::DictionaryValue& v : schema::kUpgradeStageValues) ASSERT_EQ(stages->RemoveValue(v.code), S_OK);
  for (LONG r = Records(complications); r >= 1; --r) {
    _variant_t kind;
    Variable(complications, COMPLICATION_KIND)->GetData(r, kind.GetAddress());
    _variant_t stage;
    stages->GetData(r, stage.GetAddress());
    if (kind.vt == VT_I4 && (kind.lVal == 12 || kind.lVal == 13) && stage.vt == VT_EMPTY)
      ASSERT_EQ(complications->RemoveRecord(r), S_OK);
  }
  LONG taken = 22;
  ASSERT_EQ(stages->AddValue(_variant_t(u"стадия пользователя"), &taken), S_OK);
  AddEntry(DYN_COMPLICATIONS, {{COMPLICATION_STAGE, u"стадия пользователя"}}, 1);
  const LONG before = Records(complications);

  bool repair = true;
  schema::Incidents first = schema::UpgradeRegister(d_, repair);
  EXPECT_TRUE(first.empty()) << Describe(first);
  EXPECT_FALSE(repair);
  for (const schema::DictionaryValue& v : schema::kUpgradeStageValues)
    EXPECT_NE(CodeOf(stages, U8(v.text)), 0) << U8(v.text);
  EXPECT_EQ(CodeOf(stages, "стадия пользователя"), 22);
  EXPECT_NE(CodeOf(stages, "повторный"), 22);
  EXPECT_EQ(Records(complications), before + 4);
  LONG type = 0;
  Variable(d_, MATRIX_INSULINS, DRUG_DOSE)->GetType(&type);
  EXPECT_EQ(type & VT_TYPE_MASK, VT_DOUBLE);
  const std::string once = DumpRegister(d_);

  repair = true;
  schema::Incidents second = schema::UpgradeRegister(d_, repair);
  EXPECT_TRUE(second.empty()) << Describe(second);
  EXPECT_EQ(DumpRegister(d_), once);
  repair = false;
  EXPECT_TRUE(schema::UpgradeRegister(d_, repair).empty());
  EXPECT_EQ(DumpRegister(d_), once);
}

// On a new register the upgrade adds nothing.
TEST_F(Migrations, UpgradeOfANewRegisterChangesNothing) {
  const std::string built = DumpRegister(d_);
  bool repair = false;
  const schema::Incidents incidents = schema::UpgradeRegister(d_, repair);
  EXPECT_TRUE(incidents.empty()) << Describe(incidents);
  EXPECT_EQ(DumpRegister(d_), built);
}

}  // namespace
}  // namespace schema_test
