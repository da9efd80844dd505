// The fixed records of matrices 13, 14 and 15 (kinds and stages, tablet and
// insulin combinations) against everything that removes vector records
// nothing refers to: VerifyLinks and the repair passes, removal of cards,
// the release of a patient entry that shared one, and each of these after a
// save and load.
#include <algorithm>
#include <functional>

#include "schema/register_codes.h"
#include "schema/tables.h"
#include "server_support.h"

namespace schema_test {
namespace {

using namespace RegisterCodes;

// The stored cells of every record of a matrix, one text per record.
std::vector<std::string> Rows(IKSMatrix* m) {
  std::vector<std::string> rows;
  const LONG n = Records(m);
  for (LONG r = 1; r <= n; ++r) {
    std::string row;
    for (LONG v = 1; v <= 5; ++v) {
      ComPtr<IKSVariable> var;
      if (m->GetVariable(v, var.Put()) != S_OK || !var) continue;
      LONG type = 0;
      var->GetType(&type);
      if (type & (VT_FUNCTION | VT_BACKLINK)) continue;
      _variant_t data;
      EXPECT_EQ(var->GetData(r, data.GetAddress()), S_OK);
      _variant_t as;
      row += std::to_string(v) + "=" +
             (data.vt == VT_EMPTY ? std::string("-")
                                  : (VariantChangeType(&as, &data, 0, VT_BSTR) == S_OK ? U8(BstrView(as.bstrVal)) : "?")) +
             ";";
    }
    rows.push_back(row);
  }
  return rows;
}

// A register with one card and one yearly record per given year.
class FixedRecords : public SchemaServerTest {
 protected:
  void SetUp() override {
    SchemaServerTest::SetUp();
    d_ = NewDataset();
    ASSERT_TRUE(schema::BuildStandardSchema(d_, MakeHelpers(SmallTerritories()), nullptr).empty());
    Snapshot();
  }
  void Snapshot() {
    for (LONG m : {13, 14, 15}) fixed_[m] = Rows(Matrix(d_, m));
    ASSERT_EQ(fixed_[13].size(), 34u);
    ASSERT_EQ(fixed_[14].size(), 38u);
    ASSERT_EQ(fixed_[15].size(), 59u);
  }
  // Every fixed record is still there, in its place, in `d`.
  void ExpectFixedRecords(IKSDataset* d, const char* when) {
    for (LONG m : {13, 14, 15}) {
      std::vector<std::string> rows = Rows(Matrix(d, m));
      ASSERT_GE(rows.size(), fixed_[m].size()) << when << ", matrix " << m;
      rows.resize(fixed_[m].size());
      EXPECT_EQ(rows, fixed_[m]) << when << ", matrix " << m;
    }
  }
  // Appends a card with a yearly record of `year`; the yearly record's index.
  LONG AddCard(IKSDataset* d, LONG year) {
    ComPtr<IKSMatrix> cards = Matrix(d, MATRIX_PATIENTS);
    EXPECT_EQ(cards->AddNewRecord(), S_OK);
    const LONG card = Records(cards);
    ComPtr<IKSMatrix> dynamics = Matrix(d, MATRIX_DYNAMICS);
    ComPtr<IKSRecord> yearly;
    EXPECT_EQ(dynamics->CreateRecord(yearly.Put()), S_OK);
    EXPECT_EQ(yearly->SetData(DYN_YEAR, _variant_t(year)), S_OK);
    EXPECT_EQ(Variable(cards, PAT_DYNAMICS)->SetVectorRecord(card, yearly), S_OK);
    return Records(dynamics);
  }
  // Stores an entry of vector variable `link` of matrix 2 for yearly record
  // `yearly`; the detached record stays usable for changing the entry.
  ComPtr<IKSRecord> AddEntry(IKSDataset* d, LONG yearly, LONG link, std::initializer_list<std::pair<LONG, LONG>> cells) {
    ComPtr<IKSVariable> variable = Variable(d, MATRIX_DYNAMICS, link);
    ComPtr<IKSMatrix> vector;
    variable->GetVectorMatrix(vector.Put());
    ComPtr<IKSRecord> entry;
    EXPECT_EQ(vector->CreateRecord(entry.Put()), S_OK);
    for (auto [code, value] : cells)
      EXPECT_EQ(entry->SetData(code, code == ENTRY_DATE ? _variant_t::Date(value) : _variant_t(value)), S_OK);
    EXPECT_EQ(variable->SetVectorRecord(yearly, entry), S_OK);
    return entry;
  }
  // Cards whose entries share fixed records (first kind and stage record,
  // first tablet and insulin combination) and entries of their own.
  void AddSharingCards(IKSDataset* d) {
    for (LONG year : {2001, 2002}) {
      const LONG yearly = AddCard(d, year);
      AddEntry(d, yearly, DYN_COMPLICATIONS, {{COMPLICATION_KIND, 1}, {COMPLICATION_STAGE, 3}});
      AddEntry(d, yearly, DYN_COMPLICATIONS, {{ENTRY_DATE, 36000 + year}, {COMPLICATION_KIND, 2}});
      const schema::DrugCombination& t = schema::kTabletCombinations[0];
      AddEntry(d, yearly, DYN_TABLETS, {{DRUG_TYPE, t.type}, {DRUG_NAME, t.name}, {DRUG_PACKING, t.packing}});
      const schema::InsulinName& i = schema::kInsulinNames[0];
      AddEntry(d, yearly, DYN_INSULINS,
               {{DRUG_TYPE, schema::InsulinTypeOf(i.code)}, {DRUG_NAME, i.code}, {DRUG_PACKING, i.packing}});
    }
  }

  ComPtr<IKSDataset> d_;
  std::map<LONG, std::vector<std::string>> fixed_;
};

TEST_F(FixedRecords, SharedEntriesUseTheFixedRecords) {
  AddSharingCards(d_);
  // Entries equal to a fixed record share it; only the dated ones are new.
  EXPECT_EQ(Records(d_, 13), 36);
  EXPECT_EQ(Records(d_, 14), 38);
  EXPECT_EQ(Records(d_, 15), 59);
  ExpectFixedRecords(d_, "after adding cards");
}

// Each way of losing references, on a fresh register and on one that went
// through a save and load.
struct Removal {
  const char* name;
  std::function<void(IKSDataset*)> run;
};

const Removal kRemovals[] = {
    {"VerifyLinks on every vector variable",
     [](IKSDataset* d) {
       for (LONG link = DYN_DOCTOR; link <= DYN_INSULINS; ++link)
         EXPECT_EQ(Variable(d, MATRIX_DYNAMICS, link)->VerifyLinks(), S_OK) << link;
       EXPECT_EQ(Variable(d, MATRIX_PATIENTS, PAT_DYNAMICS)->VerifyLinks(), S_OK);
     }},
    {"both repair passes",
     [](IKSDataset* d) {
       EXPECT_TRUE(schema::RepairDynamicsRecords(d).empty());
       EXPECT_TRUE(schema::RepairDynamicsLinks(d).empty());
     }},
    {"removal by counter",
     [](IKSDataset* d) {
       for (LONG m : {13, 14, 15}) EXPECT_EQ(Matrix(d, m)->RemoveRecords(MF_REMOVE_BY_COUNTER), S_OK);
     }},
    {"removal of every card", [](IKSDataset* d) { EXPECT_EQ(Matrix(d, 1)->RemoveRecords(MF_REMOVE_ALL), S_OK); }},
    {"removal of every yearly record",
     [](IKSDataset* d) { EXPECT_EQ(Matrix(d, 2)->RemoveRecords(MF_REMOVE_ALL), S_OK); }},
    {"removal of the cards one by one",
     [](IKSDataset* d) {
       while (Records(d, 1) > 0) ASSERT_EQ(Matrix(d, 1)->RemoveRecord(1), S_OK);
     }},
    {"changing the entries that shared fixed records",
     [](IKSDataset* d) {
       for (LONG yearly = 1; yearly <= Records(d, 2); ++yearly) {
         for (LONG link : {DYN_COMPLICATIONS, DYN_TABLETS, DYN_INSULINS}) {
           ComPtr<IKSVariable> v = Variable(d, MATRIX_DYNAMICS, link);
           ComPtr<IKSRecord> entry;
           ASSERT_EQ(v->GetVectorRecord(yearly, 1, entry.Put()), S_OK);
           ASSERT_EQ(entry->SetData(ENTRY_DATE, _variant_t::Date(40000.0 + yearly)), S_OK);
           ASSERT_EQ(v->SetVectorRecord(yearly, entry), S_OK);
         }
       }
     }},
    {"clearing the entries",
     [](IKSDataset* d) {
       for (LONG yearly = 1; yearly <= Records(d, 2); ++yearly)
         for (LONG link : {DYN_COMPLICATIONS, DYN_TABLETS, DYN_INSULINS})
           ASSERT_EQ(Variable(d, MATRIX_DYNAMICS, link)->DataClear(yearly), S_OK);
     }},
};

TEST_F(FixedRecords, OutliveEveryRemovalOfReferences) {
  for (const Removal& removal : kRemovals) {
    SCOPED_TRACE(removal.name);
    ComPtr<IKSDataset> d = NewDataset();
    ASSERT_TRUE(schema::BuildStandardSchema(d, MakeHelpers(SmallTerritories()), nullptr).empty());
    AddSharingCards(d);
    removal.run(d);
    ExpectFixedRecords(d, removal.name);
  }
}

TEST_F(FixedRecords, OutliveEveryRemovalAfterSaveAndLoad) {
  int n = 0;
  for (const Removal& removal : kRemovals) {
    SCOPED_TRACE(removal.name);
    ComPtr<IKSDataset> d = NewDataset();
    ASSERT_TRUE(schema::BuildStandardSchema(d, MakeHelpers(SmallTerritories()), nullptr).empty());
    AddSharingCards(d);
    ComPtr<IKSDataset> loaded = SaveAndLoad(d, "r" + std::to_string(++n) + ".ks");
    removal.run(loaded);
    ExpectFixedRecords(loaded, removal.name);
  }
}

// Records the data server appends for entries are not fixed: a dated entry
// goes with its last reference, and an entry's own record goes on removal
// by counter once nothing refers to it.
TEST_F(FixedRecords, EntriesOfTheirOwnStillGo) {
  AddSharingCards(d_);
  ASSERT_EQ(Records(d_, 13), 36);
  ASSERT_EQ(Variable(d_, MATRIX_DYNAMICS, DYN_COMPLICATIONS)->RemoveDataByIndex(1, 2), S_OK);
  EXPECT_EQ(Records(d_, 13), 35);
  ASSERT_EQ(Matrix(d_, MATRIX_PATIENTS)->RemoveRecords(MF_REMOVE_ALL), S_OK);
  EXPECT_EQ(Records(d_, 13), 34);
  ExpectFixedRecords(d_, "after removing the cards");
}

// Merging equal records (setting MF_UNIQUE_RECORD again) keeps the fixed
// mark on the record that stays, with the references of both.
TEST_F(FixedRecords, MergedRecordsStayFixed) {
  ComPtr<IKSMatrix> tablets = Matrix(d_, MATRIX_TABLETS);
  ASSERT_EQ(tablets->ResetFlags(MF_UNIQUE_RECORD), S_OK);
  const LONG yearly = AddCard(d_, 2004);
  const schema::DrugCombination& t = schema::kTabletCombinations[0];
  AddEntry(d_, yearly, DYN_TABLETS, {{DRUG_TYPE, t.type}, {DRUG_NAME, t.name}, {DRUG_PACKING, t.packing}});
  ASSERT_EQ(Records(tablets), 39);  // without the flag the entry got a record of its own
  ASSERT_EQ(tablets->SetFlags(MF_UNIQUE_RECORD), S_OK);
  EXPECT_EQ(Records(tablets), 38);
  ExpectFixedRecords(d_, "after the merge");
  ASSERT_EQ(Variable(d_, MATRIX_DYNAMICS, DYN_TABLETS)->DataClear(yearly), S_OK);
  ExpectFixedRecords(d_, "after the entry went");
  ASSERT_EQ(Variable(d_, MATRIX_DYNAMICS, DYN_TABLETS)->VerifyLinks(), S_OK);
  ExpectFixedRecords(d_, "after VerifyLinks");
}

// A client may still remove a fixed record that nothing refers to.
TEST_F(FixedRecords, ExplicitRemovalRemovesAFixedRecord) {
  ComPtr<IKSMatrix> m = Matrix(d_, MATRIX_TABLETS);
  EXPECT_EQ(m->RemoveRecord(38), S_OK);
  EXPECT_EQ(Records(m), 37);
  // A referred record is refused as before.
  const LONG yearly = AddCard(d_, 2005);
  const schema::DrugCombination& t = schema::kTabletCombinations[0];
  AddEntry(d_, yearly, DYN_TABLETS, {{DRUG_TYPE, t.type}, {DRUG_NAME, t.name}, {DRUG_PACKING, t.packing}});
  EXPECT_EQ(m->RemoveRecord(1), KS_S_FORBIDDEN);
}

// The upgrade appends the fixed records a register lacks and only those: a
// record equal to one (an entry's, far past the head of the matrix) stands
// for it, one that differs in any other compared cell does not. A second
// upgrade finds everything in place.
TEST_F(FixedRecords, TheUpgradeRestoresWhatIsMissingOnly) {
  ComPtr<IKSMatrix> complications = Matrix(d_, MATRIX_COMPLICATIONS);
  ComPtr<IKSMatrix> tablets = Matrix(d_, MATRIX_TABLETS);
  ASSERT_EQ(tablets->RemoveRecord(38), S_OK);
  ASSERT_EQ(tablets->RemoveRecord(1), S_OK);
  ASSERT_EQ(complications->RemoveRecord(1), S_OK);
  const LONG yearly = AddCard(d_, 2005);
  const schema::DrugCombination& t = schema::kTabletCombinations[0];
  AddEntry(d_, yearly, DYN_TABLETS, {{DRUG_TYPE, t.type}, {DRUG_NAME, t.name}, {DRUG_PACKING, t.packing}});
  AddEntry(d_, yearly, DYN_COMPLICATIONS, {{ENTRY_DATE, 38000}, {COMPLICATION_KIND, 1}, {COMPLICATION_STAGE, 3}});
  ASSERT_EQ(Records(tablets), 37);
  ASSERT_EQ(Records(complications), 34);
  const LONG insulins = Records(Matrix(d_, MATRIX_INSULINS));
  const std::string entryRow = Rows(tablets).back();

  bool repair = false;
  EXPECT_TRUE(schema::UpgradeRegister(d_, repair).empty());
  EXPECT_EQ(Records(tablets), 38);  // record 38 again; the entry stands for record 1
  EXPECT_EQ(Records(complications), 35);  // the dated entry does not stand for record 1
  EXPECT_EQ(Records(Matrix(d_, MATRIX_INSULINS)), insulins);
  std::vector<std::string> rows = Rows(complications);
  EXPECT_EQ(rows.back(), fixed_[13].front());
  rows = Rows(tablets);
  EXPECT_EQ(rows.back(), fixed_[14].back());
  EXPECT_EQ(std::count(rows.begin(), rows.end(), entryRow), 1);  // not appended again

  EXPECT_TRUE(schema::UpgradeRegister(d_, repair).empty());
  EXPECT_EQ(Records(tablets), 38);
  EXPECT_EQ(Records(complications), 35);
}

}  // namespace
}  // namespace schema_test
