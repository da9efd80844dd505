// The two repair passes of the register upgrade on registers that need
// them: yearly records out of order, two records of one year whose entries
// and values move into one, two records of one year whose plain values
// differ (kept apart), empty yearly records and empty entries. Neither pass
// drops data: a yearly record or an entry goes only when it is empty by the
// rule of IKSRecord::IsEmpty.
#include <string>
#include <vector>

#include "schema/register_codes.h"
#include "schema/tables.h"
#include "server_support.h"

namespace schema_test {
namespace {

using namespace RegisterCodes;

// A plain (entered, single-valued) variable of matrix 2 that older
// registers carry beside the year.
constexpr LONG kPlain = 80;

class Repair : public SchemaServerTest {
 protected:
  void SetUp() override {
    SchemaServerTest::SetUp();
    d_ = NewDataset();
    ASSERT_TRUE(schema::BuildStandardSchema(d_, MakeHelpers(SmallTerritories()), nullptr).empty());
    LONG code = kPlain;
    ComPtr<IKSVariable> plain;
    ASSERT_EQ(Matrix(d_, MATRIX_DYNAMICS)->AddVariable(&code, VT_STRING, nullptr, plain.Put()), S_OK);
    cards_ = Matrix(d_, MATRIX_PATIENTS);
    link_ = Variable(cards_, PAT_DYNAMICS);
  }
  LONG AddCard() {
    EXPECT_EQ(cards_->AddNewRecord(), S_OK);
    return Records(cards_);
  }
  // Appends a yearly record to `card` (year 0: none; plain "": none); its
  // index in matrix 2.
  LONG AddYear(LONG card, LONG year, const char* plain = "") {
    if (!year && !*plain) {
      // A record without data is no record to store: a bare new record,
      // referred to by the card.
      ComPtr<IKSMatrix> dynamics = Matrix(d_, MATRIX_DYNAMICS);
      EXPECT_EQ(dynamics->AddNewRecord(), S_OK);
      EXPECT_EQ(link_->AddData(card, _variant_t(Records(dynamics))), S_OK);
      return Records(dynamics);
    }
    ComPtr<IKSRecord> yearly;
    EXPECT_EQ(Matrix(d_, MATRIX_DYNAMICS)->CreateRecord(yearly.Put()), S_OK);
    if (year) {
      EXPECT_EQ(yearly->SetData(DYN_YEAR, _variant_t(year)), S_OK);
    }
    if (*plain) {
      EXPECT_EQ(yearly->SetData(kPlain, _variant_t(U16(plain).c_str())), S_OK);
    }
    EXPECT_EQ(link_->SetVectorRecord(card, yearly), S_OK);
    return Records(d_, MATRIX_DYNAMICS);
  }
  // Appends an entry of vector variable `link` to yearly record `yearly`.
  void AddEntry(LONG yearly, LONG link, std::initializer_list<std::pair<LONG, LONG>> cells) {
    ComPtr<IKSVariable> variable = Variable(d_, MATRIX_DYNAMICS, link);
    ComPtr<IKSMatrix> vector;
    ASSERT_EQ(variable->GetVectorMatrix(vector.Put()), S_OK);
    if (cells.size() == 0) {  // an empty entry, as above
      ASSERT_EQ(vector->AddNewRecord(), S_OK);
      ASSERT_EQ(variable->AddData(yearly, _variant_t(Records(vector))), S_OK);
      return;
    }
    ComPtr<IKSRecord> entry;
    ASSERT_EQ(vector->CreateRecord(entry.Put()), S_OK);
    for (auto [code, value] : cells)
      ASSERT_EQ(entry->SetData(code, code == ENTRY_DATE ? _variant_t::Date(value) : _variant_t(value)), S_OK);
    ASSERT_EQ(variable->SetVectorRecord(yearly, entry), S_OK);
  }
  // The matrix 2 records of a card's yearly references, in order.
  std::vector<LONG> YearlyOf(LONG card) {
    std::vector<LONG> out;
    LONG n = 0;
    link_->GetDataCount(card, &n);
    for (LONG k = 1; k <= n; ++k) {
      _variant_t index;
      EXPECT_EQ(link_->GetDataByIndex(card, k, index.GetAddress()), S_OK);
      out.push_back(index.lVal);
    }
    return out;
  }
  // "year:plain" of a card's yearly records, in order ("-" for no data).
  std::vector<std::string> YearsOf(LONG card) {
    std::vector<std::string> out;
    for (LONG r : YearlyOf(card)) {
      _variant_t year, plain;
      Variable(d_, MATRIX_DYNAMICS, DYN_YEAR)->GetData(r, year.GetAddress());
      Variable(d_, MATRIX_DYNAMICS, kPlain)->GetData(r, plain.GetAddress());
      out.push_back((year.vt == VT_I4 ? std::to_string(year.lVal) : "-") + ":" +
                    (plain.vt == VT_BSTR ? U8(BstrView(plain.bstrVal)) : "-"));
    }
    return out;
  }
  // The dates (as day numbers) of the entries of `link` in yearly record
  // `yearly`, "-" for an entry without a date.
  std::vector<std::string> EntryDates(LONG yearly, LONG link) {
    std::vector<std::string> out;
    ComPtr<IKSVariable> variable = Variable(d_, MATRIX_DYNAMICS, link);
    LONG n = 0;
    variable->GetDataCount(yearly, &n);
    for (LONG k = 1; k <= n; ++k) {
      ComPtr<IKSRecord> entry;
      EXPECT_EQ(variable->GetVectorRecord(yearly, k, entry.Put()), S_OK);
      _variant_t date;
      entry->GetData(ENTRY_DATE, date.GetAddress());
      out.push_back(date.vt == VT_DATE ? std::to_string(static_cast<long>(date.date)) : "-");
    }
    return out;
  }
  static std::vector<std::string> Strings(std::initializer_list<const char*> s) { return {s.begin(), s.end()}; }

  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> cards_;
  ComPtr<IKSVariable> link_;
};

// A card's yearly records come in ascending year, their entries with them.
TEST_F(Repair, YearsOutOfOrderAreSorted) {
  const LONG card = AddCard();
  for (LONG year : {2003, 2001, 2002}) AddEntry(AddYear(card, year), DYN_DOCTOR, {{ENTRY_DATE, year}});
  const LONG other = AddCard();
  AddYear(other, 2010);
  AddYear(other, 2009);
  EXPECT_TRUE(schema::RepairDynamicsLinks(d_).empty()) << Describe(schema::RepairDynamicsLinks(d_));
  EXPECT_EQ(YearsOf(card), Strings({"2001:-", "2002:-", "2003:-"}));
  const std::vector<LONG> yearly = YearlyOf(card);
  ASSERT_EQ(yearly.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(EntryDates(yearly[i], DYN_DOCTOR), std::vector<std::string>{std::to_string(2001 + i)});
  EXPECT_EQ(YearsOf(other), Strings({"2009:-", "2010:-"}));
}

// Two records of one year become one: every entry of the later one and its
// plain values move into the earlier one (which keeps its own), the later
// reference goes, and the shared fixed record stays shared.
TEST_F(Repair, TwoRecordsOfOneYearMergeWithEverythingInThem) {
  const LONG card = AddCard();
  const LONG first = AddYear(card, 2002);
  AddEntry(first, DYN_DOCTOR, {{ENTRY_DATE, 1001}});
  AddEntry(first, DYN_COMPLICATIONS, {{COMPLICATION_KIND, 1}, {COMPLICATION_STAGE, 3}});
  AddYear(card, 2001, "раньше");
  const LONG second = AddYear(card, 2002, "Б");
  AddEntry(second, DYN_DOCTOR, {{ENTRY_DATE, 1002}});
  AddEntry(second, DYN_COMPLICATIONS, {{ENTRY_DATE, 1003}, {COMPLICATION_KIND, 2}});
  const schema::DrugCombination& t = schema::kTabletCombinations[0];
  AddEntry(second, DYN_TABLETS, {{DRUG_TYPE, t.type}, {DRUG_NAME, t.name}, {DRUG_PACKING, t.packing}});
  const LONG complications = Records(d_, MATRIX_COMPLICATIONS);

  EXPECT_TRUE(schema::RepairDynamicsLinks(d_).empty());
  EXPECT_EQ(YearsOf(card), Strings({"2001:раньше", "2002:Б"}));
  EXPECT_EQ(Records(d_, MATRIX_DYNAMICS), 2);  // the emptied later record went with its reference
  const LONG merged = YearlyOf(card)[1];
  EXPECT_EQ(EntryDates(merged, DYN_DOCTOR), Strings({"1001", "1002"}));
  EXPECT_EQ(EntryDates(merged, DYN_COMPLICATIONS), Strings({"-", "1003"}));
  EXPECT_EQ(EntryDates(merged, DYN_TABLETS), Strings({"-"}));
  EXPECT_EQ(Records(d_, MATRIX_COMPLICATIONS), complications);  // moved, not copied

  // Run again: nothing left to do.
  EXPECT_TRUE(schema::RepairDynamicsLinks(d_).empty());
  EXPECT_EQ(YearsOf(card), Strings({"2001:раньше", "2002:Б"}));
}

// Two records of one year whose plain values differ are left apart and
// reported; their entries stay where they were.
TEST_F(Repair, ConflictingPlainValuesAreKeptApart) {
  const LONG card = AddCard();
  const LONG first = AddYear(card, 2004, "А");
  AddEntry(first, DYN_DOCTOR, {{ENTRY_DATE, 2001}});
  const LONG second = AddYear(card, 2004, "Б");
  AddEntry(second, DYN_DOCTOR, {{ENTRY_DATE, 2002}});
  const schema::Incidents incidents = schema::RepairDynamicsLinks(d_);
  ASSERT_EQ(incidents.size(), 1u) << Describe(incidents);
  EXPECT_NE(std::string(incidents[0].what).find("kept apart"), std::string::npos);
  EXPECT_EQ(incidents[0].code, card);
  EXPECT_EQ(YearsOf(card), Strings({"2004:А", "2004:Б"}));
  EXPECT_EQ(EntryDates(first, DYN_DOCTOR), Strings({"2001"}));
  EXPECT_EQ(EntryDates(second, DYN_DOCTOR), Strings({"2002"}));
}

// The first pass removes what is empty and nothing else: a yearly record
// without any data (not one that holds a year or a value), an entry whose
// cells are all empty (not one with a date only). Each vector matrix gets
// the name of its vector variable back.
TEST_F(Repair, EmptyYearlyRecordsAndEntriesGo) {
  const LONG card = AddCard();
  AddYear(card, 2001);
  AddYear(card, 0);                      // nothing at all
  AddYear(card, 0, "только значение");
  const LONG withEntries = AddYear(card, 2003);
  AddEntry(withEntries, DYN_DOCTOR, {});                  // an empty entry
  AddEntry(withEntries, DYN_DOCTOR, {{ENTRY_DATE, 3001}});  // a date only
  AddEntry(withEntries, DYN_DOCTOR, {});
  ASSERT_EQ(EntryDates(withEntries, DYN_DOCTOR), Strings({"-", "3001", "-"}));
  ComPtr<IKSMatrix> doctors = Matrix(d_, MATRIX_DOCTOR);
  ASSERT_EQ(doctors->SetName(_bstr_t(u"переименована").GetBSTR()), S_OK);

  EXPECT_TRUE(schema::RepairDynamicsRecords(d_).empty());
  EXPECT_EQ(YearsOf(card), Strings({"2001:-", "-:только значение", "2003:-"}));
  const std::vector<LONG> yearly = YearlyOf(card);
  ASSERT_EQ(yearly.size(), 3u);
  EXPECT_EQ(EntryDates(yearly[2], DYN_DOCTOR), Strings({"3001"}));
  _bstr_t name;
  ASSERT_EQ(doctors->GetName(name.GetAddress()), S_OK);
  EXPECT_EQ(U8(name.View()), "Врач");

  // Run again: nothing left to do.
  EXPECT_TRUE(schema::RepairDynamicsRecords(d_).empty());
  EXPECT_EQ(YearsOf(card), Strings({"2001:-", "-:только значение", "2003:-"}));
}

// The upgrade runs both passes on request, once.
TEST_F(Repair, TheUpgradeRunsThePassesOnRequestOnly) {
  const LONG card = AddCard();
  AddYear(card, 2002);
  AddYear(card, 2001);
  bool repair = false;
  schema::UpgradeRegister(d_, repair);
  EXPECT_EQ(YearsOf(card), Strings({"2002:-", "2001:-"}));
  repair = true;
  schema::UpgradeRegister(d_, repair);
  EXPECT_FALSE(repair);
  EXPECT_EQ(YearsOf(card), Strings({"2001:-", "2002:-"}));
}

}  // namespace
}  // namespace schema_test
