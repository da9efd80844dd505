// A generated register keeps the register's own rules and looks like a
// regional register. The register is generated, saved, and read back into a
// dataset of another session: every check reads it through the data
// server's interfaces, never through the generator's own state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "com/oledate.h"
#include "com/safearray.h"
#include "com/variant.h"
#include "ks_client/errors.h"
#include "ks_client/session.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_fill.h"
#include "schema/register_codes.h"

using namespace RegisterCodes;
namespace fs = std::filesystem;

namespace {

// 2,000 cards from a fixed seed; REGISTER_RULES_CARDS and REGISTER_RULES_SEED
// check other registers by hand (a larger one takes longer than a unit test
// should).
long Cards() {
  // The variable is read anew at each call, so HasEveryCard compares against the same number the
  // register was made with. Text that is not a number reads as 0.
  const char* v = std::getenv("REGISTER_RULES_CARDS");
  return v ? std::atol(v) : 2000;
}
std::uint64_t Seed() {
  const char* v = std::getenv("REGISTER_RULES_SEED");
  return v ? std::strtoull(v, nullptr, 10) : 20240501;
}

// --- Reading through the interfaces ----------------------------------------------

ComPtr<IKSMatrix> Matrix(IKSDataset* d, LONG code) {
  ComPtr<IKSMatrix> m;
  // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so compiles
  // in void functions only. After a failed call the caller goes on with whatever pointer came
  // back.
  EXPECT_EQ(d->GetMatrix(code, m.Put()), S_OK) << "matrix " << code;
  return m;
}

ComPtr<IKSVariable> Var(IKSMatrix* m, LONG code) {
  ComPtr<IKSVariable> v;
  EXPECT_EQ(m->GetVariable(code, v.Put()), S_OK) << "variable " << code;
  return v;
}

LONG Records(IKSMatrix* m) {
  LONG n = 0;
  EXPECT_EQ(m->GetRecordsCount(&n), S_OK);
  return n;
}

// The values of one cell as doubles (codes, numbers, dates, record indices).
std::vector<double> Values(const VARIANT& v) { return ks_client::Numbers(v); }

// Every record's values of one variable (index 0 unused).
std::vector<std::vector<double>> Column(IKSMatrix* m, LONG code) {
  ComPtr<IKSVariable> v = Var(m, code);
  const LONG n = Records(m);
  // One slot more than there are records, so that record numbers, which start at 1, index the
  // result directly.
  std::vector<std::vector<double>> out(static_cast<std::size_t>(n) + 1);
  for (LONG r = 1; r <= n; ++r) {
    _variant_t data;
    EXPECT_EQ(v->GetData(r, data.GetAddress()), S_OK);
    out[static_cast<std::size_t>(r)] = Values(data);
  }
  return out;
}

// A cell read as one number, 0 when empty.
double One(const std::vector<double>& cell) { return cell.empty() ? 0 : cell.front(); }

int YearOf(double day) {
  DateParts p;
  // A day that cannot be split into date parts fails the running test here, before the year is
  // compared with anything.
  EXPECT_TRUE(PartsFromDate(day, &p));
  return p.year;
}

// One vector matrix read whole: its columns by variable code.
struct EntryTable {
  // The outer index is the entry's record number and the inner vector holds the values of its
  // cell.
  std::map<LONG, std::vector<std::vector<double>>> cells;
  std::vector<std::vector<double>> links;  // per yearly record: the entries
  // Gives 0 for an empty cell. The lookup with at() throws for a code that Read did not load, so a
  // check on another variable needs its code added to the table list in Read.
  double At(LONG code, std::size_t entry) const { return One(cells.at(code)[entry]); }
  // The cell as stored, for checks where an empty cell and a 0 must be told apart.
  const std::vector<double>& All(LONG code, std::size_t entry) const { return cells.at(code)[entry]; }
};

// Zero stands for an empty cell in the dates, years and codes, and the rules test the fields that
// way: a deregistration of 0 means the card is still under observation. Of the contributing causes
// only the number is kept.
struct Card {
  LONG index = 0, sex = 0, reason = 0, cause = 0, source = 0;
  double birth = 0, registration = 0, deregistration = 0, death = 0;
  int diagnosis = 0, insulinStart = 0;
  std::size_t contributing = 0;
  std::vector<LONG> years;  // yearly record indices
  int BirthYear() const { return YearOf(birth); }
};

// The register read back: cards, yearly records and the entries.
struct Register {
  ComPtr<IKSSession> session;
  ComPtr<IKSDataset> dataset;
  std::vector<Card> cards;
  std::vector<int> year;               // per yearly record
  std::vector<LONG> cardOf;            // per yearly record
  std::map<LONG, EntryTable> entries;  // by the link variable of matrix 2

  const EntryTable& Of(LONG link) const { return entries.at(link); }
  // A difference of calendar years, so the age the patient reaches in that year: born in 1990, the
  // yearly record of 2008 gives 18 even before the birthday. The age limits in the rules are meant
  // in this sense.
  int Age(const Card& c, LONG yearly) const { return year[static_cast<std::size_t>(yearly)] - c.BirthYear(); }
};

// Expects a dataset that is already loaded. It copies what most rules need into plain vectors; the
// few that need matrix flags, contexts or computed variables go back to the dataset. Being a void
// function, it can use ASSERT.
void Read(Register& reg) {
  IKSDataset* d = reg.dataset.Get();
  ComPtr<IKSMatrix> cards = Matrix(d, MATRIX_PATIENTS), years = Matrix(d, MATRIX_DYNAMICS);
  const auto sex = Column(cards, PAT_SEX), birth = Column(cards, PAT_BIRTH_DATE),
             registration = Column(cards, PAT_REGISTRATION_DATE), diagnosis = Column(cards, PAT_DIAGNOSIS_YEAR),
             insulin = Column(cards, PAT_INSULIN_START_YEAR), dereg = Column(cards, PAT_DEREGISTRATION_DATE),
             reason = Column(cards, PAT_DEREGISTRATION_REASON), death = Column(cards, PAT_DEATH_DATE),
             cause = Column(cards, PAT_DEATH_CAUSE), contributing = Column(cards, PAT_DEATH_CONTRIBUTING),
             source = Column(cards, PAT_DEATH_INFO_SOURCE), dynamics = Column(cards, PAT_DYNAMICS);
  const auto yearColumn = Column(years, DYN_YEAR);
  // This size includes the unused slot 0, so year and cardOf can be indexed by record number as
  // well.
  const std::size_t nYears = yearColumn.size();
  reg.year.assign(nYears, 0);
  reg.cardOf.assign(nYears, 0);
  for (std::size_t r = 1; r < nYears; ++r) reg.year[r] = static_cast<int>(One(yearColumn[r]));
  // Record numbers start at 1 but the cards vector at 0, so cards[0] has index 1. Failure messages
  // print the index, not the position.
  for (std::size_t i = 1; i < sex.size(); ++i) {
    Card c;
    c.index = static_cast<LONG>(i);
    c.sex = static_cast<LONG>(One(sex[i]));
    c.birth = One(birth[i]);
    c.registration = One(registration[i]);
    c.diagnosis = static_cast<int>(One(diagnosis[i]));
    c.insulinStart = static_cast<int>(One(insulin[i]));
    c.deregistration = One(dereg[i]);
    c.reason = static_cast<LONG>(One(reason[i]));
    c.death = One(death[i]);
    c.cause = static_cast<LONG>(One(cause[i]));
    c.source = static_cast<LONG>(One(source[i]));
    c.contributing = contributing[i].size();
    for (double y : dynamics[i]) {
      c.years.push_back(static_cast<LONG>(y));
      reg.cardOf[static_cast<std::size_t>(y)] = c.index;
    }
    reg.cards.push_back(c);
  }
  // The variables loaded for each link variable of the yearly records. The matrix behind a link is
  // asked of the server below, so it is not named here.
  const std::pair<LONG, std::vector<LONG>> tables[] = {
      {DYN_LAB,
       {ENTRY_DATE, LAB_HBA1, LAB_HBA1C, LAB_CREATININE, LAB_MICROALBUMINURIA, LAB_PROTEINURIA, LAB_CHOLESTEROL,
        LAB_ALPHA_CHOLESTEROL, LAB_TRIGLYCERIDES}},
      {DYN_PREGNANCY, {ENTRY_DATE, PREGNANCY_OUTCOME}},
      {DYN_DISEASE_TYPE, {ENTRY_DATE, DISEASE_TYPE}},
      {DYN_DISABILITY, {ENTRY_DATE, DISABILITY_GROUP, DISABILITY_CAUSE, DISABILITY_YEAR_SET, DISABILITY_YEAR_REMOVED}},
      {DYN_COMPLICATIONS, {ENTRY_DATE, COMPLICATION_KIND, COMPLICATION_STAGE, COMPLICATION_YEAR}},
      {DYN_TABLETS, {ENTRY_DATE, DRUG_TYPE, DRUG_NAME, DRUG_DOSE, DRUG_PACKING}},
      {DYN_INSULINS, {ENTRY_DATE, DRUG_TYPE, DRUG_NAME, DRUG_DOSE, DRUG_PACKING}},
  };
  for (const auto& [link, codes] : tables) {
    ComPtr<IKSVariable> v = Var(years, link);
    ComPtr<IKSMatrix> m;
    ASSERT_EQ(v->GetVectorMatrix(m.Put()), S_OK);
    // A reference into the map, so the columns are stored in place. The cells come from the vector
    // matrix and the links from the yearly records; together they lead from a year to its entries
    // and their values.
    EntryTable& t = reg.entries[link];
    for (LONG code : codes) t.cells[code] = Column(m, code);
    t.links = Column(years, link);
  }
}

// The generated register, made once for all tests of the suite.
class GeneratedRegister : public ::testing::Test {
 protected:
  // gtest runs this once before the first test of the suite. A failed ASSERT here only leaves this
  // function, so reg_ may stay null or without cards; SetUp catches both.
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("register_rules_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string file = (dir_ / "register.ks").string();
    {
      // The generating session lives in this block alone. Its datasets are removed and its
      // pointers released before the file is loaded, so the checks see what was saved and nothing
      // that stayed in memory.
      ComPtr<IKSSession> session = ks_client::CreateSession();
      ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session);
      ComPtr<IKSDataset> d = registergen::NewDataset(session);
      // The order matters: the dictionaries are made first because BuildRegister takes them, and
      // FillRegister then puts the cards into the dataset that was built.
      registergen::BuildRegister(d, helpers);
      registergen::FillRegister(d, Cards(), Seed());
      ASSERT_EQ(d->Save(ks_client::Bstr(file)), S_OK);
      session->RemoveDataset(d);
      session->RemoveDataset(helpers);
    }
    // Held by a plain pointer and deleted in TearDownTestSuite, so the interface pointers inside
    // are released there and not during static destruction after main.
    reg_ = new Register;
    reg_->session = ks_client::CreateSession();
    reg_->dataset = registergen::NewDataset(reg_->session);
    ASSERT_EQ(reg_->dataset->Load(ks_client::Bstr(file)), S_OK);
    Read(*reg_);
  }
  static void TearDownTestSuite() {
    // The setup may have stopped early, so both the register and its dataset are tested before
    // use. The dataset leaves the session before delete releases the pointers to both.
    if (reg_ && reg_->dataset) reg_->session->RemoveDataset(reg_->dataset);
    delete reg_;
    reg_ = nullptr;
    // With an error_code, a directory that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Runs before each test. Without it a failed setup would lead to a null pointer, or to loops
  // over no cards that pass without checking anything.
  void SetUp() override { ASSERT_TRUE(reg_ && !reg_->cards.empty()) << "the register was not generated"; }

  static Register* reg_;
  static fs::path dir_;
};

Register* GeneratedRegister::reg_ = nullptr;
fs::path GeneratedRegister::dir_;

// Calls f(card, yearly record, entry index) for every entry of `link`.
template <class F>
void ForEachEntry(const Register& reg, LONG link, F&& f) {
  // A stored entry may be shared, and then f is called once for each reference to it. Counts made
  // through this function are therefore counts of references, not of stored records.
  const EntryTable& t = reg.Of(link);
  for (const Card& c : reg.cards)
    for (LONG y : c.years)
      for (double e : t.links[static_cast<std::size_t>(y)]) f(c, y, static_cast<std::size_t>(e));
}

// --- Rules -------------------------------------------------------------------------

TEST_F(GeneratedRegister, HasEveryCard) {
  EXPECT_EQ(reg_->cards.size(), static_cast<std::size_t>(Cards()));
  // Other tests call front() on the yearly records of a card, which needs at least one.
  for (const Card& c : reg_->cards) EXPECT_FALSE(c.years.empty()) << "card " << c.index;
}

TEST_F(GeneratedRegister, CardDatesAreInOrder) {
  for (const Card& c : reg_->cards) {
    SCOPED_TRACE("card " + std::to_string(c.index));
    // Fatal, because front() and back() on an empty vector are undefined.
    ASSERT_FALSE(c.years.empty());
    const int first = reg_->year[static_cast<std::size_t>(c.years.front())];
    const int last = reg_->year[static_cast<std::size_t>(c.years.back())];
    EXPECT_TRUE(c.sex == SEX_MALE || c.sex == SEX_FEMALE);
    EXPECT_GT(c.registration, c.birth);
    // Observation begins in the year of registration: a card registered in 2006 must have 2006 as
    // its first yearly record.
    EXPECT_EQ(YearOf(c.registration), first);
    EXPECT_GE(c.diagnosis, c.BirthYear());
    EXPECT_LE(c.diagnosis, first);
    // A start year of 0 means the card has none. Otherwise it lies between the diagnosis and the
    // last year observed, both included.
    if (c.insulinStart) {
      EXPECT_GE(c.insulinStart, c.diagnosis);
      EXPECT_LE(c.insulinStart, last);
    }
    // Observation ends in the year of deregistration, so the last yearly record must carry that
    // year, and a reason must be given.
    if (c.deregistration) {
      EXPECT_GE(c.deregistration, c.registration);
      EXPECT_EQ(YearOf(c.deregistration), last);
      EXPECT_NE(c.reason, 0);
    }
    if (c.reason == DEREGISTRATION_DEATH) {
      // Fatal, since the comparisons after it mean nothing without a date. Together they demand
      // registration, death and deregistration in that order, where equal days are accepted.
      ASSERT_NE(c.death, 0);
      EXPECT_LE(c.death, c.deregistration);
      EXPECT_GE(c.death, c.registration);
      EXPECT_GE(c.cause, 1);
      EXPECT_LE(c.cause, 8);
      EXPECT_NE(c.source, 0);
      EXPECT_GE(c.contributing, 1u);
    } else {
      // This branch takes in cards still observed as well as those that left for another reason;
      // neither may carry a death date or a cause.
      EXPECT_EQ(c.death, 0);
      EXPECT_EQ(c.cause, 0);
    }
    // A card that was not deregistered must be followed up to the generator's last year. One that
    // stops earlier without a deregistration fails.
    if (!c.deregistration) {
      EXPECT_EQ(last, registergen::kLastYear);
    }
  }
}

TEST_F(GeneratedRegister, YearlyRecordsFollowEachOtherFromBirth) {
  // Counts how many references point at each yearly record, indexed by record number.
  std::vector<int> owners(reg_->year.size(), 0);
  for (const Card& c : reg_->cards) {
    SCOPED_TRACE("card " + std::to_string(c.index));
    // Zero means no year has been seen yet, so the first record of a card is free. After it 2005,
    // 2006, 2007 passes, while 2005, 2007 fails because 2006 was expected.
    int previous = 0;
    for (LONG y : c.years) {
      ++owners[static_cast<std::size_t>(y)];
      const int year = reg_->year[static_cast<std::size_t>(y)];
      EXPECT_GE(reg_->Age(c, y), 0);
      EXPECT_LE(year, registergen::kLastYear);
      if (previous) {
        EXPECT_EQ(year, previous + 1);
      }
      previous = year;
    }
  }
  // Exactly one owner: 0 would be a yearly record no card refers to, 2 one that is referred to
  // twice. Slot 0 is skipped because it is no record.
  for (std::size_t r = 1; r < owners.size(); ++r) EXPECT_EQ(owners[r], 1) << "yearly record " << r;
}

TEST_F(GeneratedRegister, EntriesAreDatedWithinTheirYearAndTheObservation) {
  for (const auto& [link, table] : reg_->entries) {
    ForEachEntry(*reg_, link, [&](const Card& c, LONG y, std::size_t e) {
      const double day = table.At(ENTRY_DATE, e);
      // A fatal assertion inside the lambda returns from the lambda alone: the rest of this entry
      // is skipped and the walk goes on with the next.
      ASSERT_NE(day, 0) << "entry " << e << " of variable " << link << " has no date";
      EXPECT_EQ(YearOf(day), reg_->year[static_cast<std::size_t>(y)]) << "card " << c.index << " variable " << link;
      // The year check above is not enough. With a registration on 15 March 2010, an entry of 1
      // February 2010 has the right year but lies before the observation. The registration day
      // itself is accepted.
      EXPECT_GE(day, c.registration) << "card " << c.index << " variable " << link;
      EXPECT_GT(day, c.birth);
      if (c.deregistration) {
        EXPECT_LE(day, c.deregistration) << "card " << c.index << " variable " << link;
      }
      if (c.death) {
        EXPECT_LE(day, c.death) << "card " << c.index << " variable " << link;
      }
    });
  }
}

TEST_F(GeneratedRegister, OneDiabetesTypePerDateAndPerYear) {
  const EntryTable& t = reg_->Of(DYN_DISEASE_TYPE);
  for (const Card& c : reg_->cards) {
    // Collects the types by entry date over all years of the card, so two different types on one
    // day show up as a set of 2.
    std::map<double, std::set<double>> types;
    for (LONG y : c.years) {
      const auto& entries = t.links[static_cast<std::size_t>(y)];
      // Exactly one type entry per yearly record. Other tests read the type through links.front()
      // without testing for an empty cell and depend on this rule.
      EXPECT_EQ(entries.size(), 1u) << "card " << c.index << " yearly record " << y;
      for (double e : entries)
        types[t.At(ENTRY_DATE, static_cast<std::size_t>(e))].insert(t.At(DISEASE_TYPE, static_cast<std::size_t>(e)));
    }
    for (const auto& [day, set] : types) EXPECT_EQ(set.size(), 1u) << "card " << c.index;
  }
}

// The stages the card entry accepts for each kind of complication; kinds
// that are not listed take no stage.
const std::map<LONG, std::set<LONG>>& AllowedStages() {
  // Built once, on the first call. Because later calls return the same map, the result of find()
  // may be compared with end() from a separate call.
  static const std::map<LONG, std::set<LONG>> stages = {
      {1, {3, 4, 5}}, {4, {6}},       {5, {7, 8, 9, 10}}, {6, {26, 27, 28, 29, 30}}, {10, {13, 14, 15, 16, 17, 18, 19}},
      {11, {20, 21}}, {12, {22, 25}}, {13, {23, 24}}};
  return stages;
}

TEST_F(GeneratedRegister, ComplicationsKeepTheirStagesAndYears) {
  const EntryTable& t = reg_->Of(DYN_COMPLICATIONS);
  std::map<std::pair<LONG, std::pair<LONG, LONG>>, std::set<int>> yearsOf;  // (card, (kind, stage)) -> years
  ForEachEntry(*reg_, DYN_COMPLICATIONS, [&](const Card& c, LONG y, std::size_t e) {
    SCOPED_TRACE("card " + std::to_string(c.index) + " entry " + std::to_string(e));
    const LONG kind = static_cast<LONG>(t.At(COMPLICATION_KIND, e));
    const LONG stage = static_cast<LONG>(t.At(COMPLICATION_STAGE, e));
    const int year = static_cast<int>(t.At(COMPLICATION_YEAR, e));
    const int observed = reg_->year[static_cast<std::size_t>(y)];
    EXPECT_GE(kind, 1);
    EXPECT_LE(kind, 14);
    // The year of a complication lies from the diagnosis to the year of the record that reports
    // it, both included.
    EXPECT_GE(year, c.diagnosis);
    EXPECT_LE(year, observed);
    auto allowed = AllowedStages().find(kind);
    // An entry without a stage is accepted for any kind. With one, kind 4 and stage 6 pass, kind 4
    // and stage 7 fail, and kind 2 may have no stage at all.
    if (stage) {
      // Fatal, because the next line dereferences the iterator, which must not be end().
      ASSERT_NE(allowed, AllowedStages().end()) << "kind " << kind << " takes no stage";
      EXPECT_TRUE(allowed->second.count(stage)) << "stage " << stage << " of kind " << kind;
    }
    const int age = reg_->Age(c, y);
    if (kind == 2) {
      EXPECT_LE(age, 16) << "delay of physical development";
    }
    // Kinds 9 and 11 to 14 are held to adults. Kind 10 lies between them and has no age limit
    // here.
    if (kind == 9 || (kind >= 11 && kind <= 14)) {
      EXPECT_GE(age, 18) << "adult complication " << kind;
    }
    // A complication reported again in later years must keep its first year. Kind 5 at stage 7
    // reported in 2008 and 2009, both times with the year 2008, gives {2008} and passes; a second
    // year in the set fails below. Another stage is another key and may have its own year.
    yearsOf[{c.index, {kind, stage}}].insert(year);
  });
  for (const auto& [key, years] : yearsOf)
    EXPECT_EQ(years.size(), 1u) << "card " << key.first << " kind " << key.second.first << " stage "
                                << key.second.second << " with several years";
}

TEST_F(GeneratedRegister, LaboratoryValuesAreWithinTheCardEntryRanges) {
  const EntryTable& t = reg_->Of(DYN_LAB);
  struct Range {
    LONG code;
    double lo, hi;
    bool open;  // the lower bound itself refused
  };
  // Both ends belong to the range unless open is set. HbA1c of exactly 1 passes, while proteinuria
  // of exactly 0 is refused and must be left empty instead.
  const Range ranges[] = {{LAB_HBA1, 1, 35, false},           {LAB_HBA1C, 1, 30, false},
                          {LAB_CREATININE, 10, 1200, false},  {LAB_PROTEINURIA, 0, 20, true},
                          {LAB_CHOLESTEROL, 0.5, 20, false},  {LAB_ALPHA_CHOLESTEROL, 0.1, 15, false},
                          {LAB_TRIGLYCERIDES, 0.1, 60, false}};
  ForEachEntry(*reg_, DYN_LAB, [&](const Card& c, LONG, std::size_t e) {
    bool any = false;
    for (const Range& r : ranges) {
      const auto& cell = t.All(r.code, e);
      // A single measurement may be missing, so empty cells are passed over; the check after the
      // loop demands that at least one of these variables is filled.
      if (cell.empty()) continue;
      any = true;
      const double v = cell.front();
      EXPECT_TRUE(r.open ? v > r.lo : v >= r.lo) << "variable " << r.code << " = " << v << " card " << c.index;
      EXPECT_LE(v, r.hi) << "variable " << r.code << " card " << c.index;
    }
    EXPECT_TRUE(any) << "an empty laboratory entry, card " << c.index;
  });
}

TEST_F(GeneratedRegister, DrugsAreValidCombinationsWithDosesInRange) {
  ComPtr<IKSMatrix> years = Matrix(reg_->dataset, MATRIX_DYNAMICS);
  // Each link variable goes with the largest dose accepted for it, 10 for tablets and 200 for
  // insulins.
  for (auto [link, maxDose] : {std::pair<LONG, double>{DYN_TABLETS, 10}, {DYN_INSULINS, 200}}) {
    // The combinations of the register: its fixed records, read as records
    // that no yearly record refers to.
    const EntryTable& t = reg_->Of(link);
    // Sized like a column, with the unused slot 0, and marked by record number from the links of
    // all yearly records.
    std::vector<int> referred(t.cells.at(DRUG_NAME).size(), 0);
    for (const auto& refs : t.links)
      for (double e : refs) referred[static_cast<std::size_t>(e)] = 1;
    // The dose is not part of the key, so one combination matches entries with different doses.
    std::set<std::vector<double>> valid;
    for (std::size_t r = 1; r < referred.size(); ++r)
      if (!referred[r]) valid.insert({t.At(DRUG_TYPE, r), t.At(DRUG_NAME, r), t.At(DRUG_PACKING, r)});
    // Fatal: without any combination to compare with, each entry below would fail for the same
    // reason.
    ASSERT_FALSE(valid.empty());
    ForEachEntry(*reg_, link, [&](const Card& c, LONG y, std::size_t e) {
      EXPECT_TRUE(valid.count({t.At(DRUG_TYPE, e), t.At(DRUG_NAME, e), t.At(DRUG_PACKING, e)}))
          << "card " << c.index << " variable " << link << " entry " << e;
      const double dose = t.At(DRUG_DOSE, e);
      EXPECT_GT(dose, 0);
      EXPECT_LE(dose, maxDose);
      // An insulin entry needs a start year on the card and may not lie in a year before it.
      // Tablets have no such rule.
      if (link == DYN_INSULINS) {
        EXPECT_NE(c.insulinStart, 0) << "card " << c.index;
        EXPECT_GE(reg_->year[static_cast<std::size_t>(y)], c.insulinStart) << "card " << c.index;
      }
    });
  }
}

TEST_F(GeneratedRegister, TherapyFitsTheDiabetesType) {
  const EntryTable& types = reg_->Of(DYN_DISEASE_TYPE);
  const EntryTable& insulins = reg_->Of(DYN_INSULINS);
  const EntryTable& tablets = reg_->Of(DYN_TABLETS);
  int type2OnInsulin = 0;
  for (const Card& c : reg_->cards)
    for (LONG y : c.years) {
      const std::size_t yi = static_cast<std::size_t>(y);
      // Reads the one type entry of the year. That there is exactly one is checked by
      // OneDiabetesTypePerDateAndPerYear.
      const LONG type = static_cast<LONG>(types.At(DISEASE_TYPE, static_cast<std::size_t>(types.links[yi].front())));
      if (type == DIABETES_TYPE_1) {
        // What the card entry demands of type 1: the insulin start and the
        // insulins of the year with name and dose.
        EXPECT_NE(c.insulinStart, 0) << "card " << c.index;
        EXPECT_FALSE(insulins.links[yi].empty()) << "type 1 without insulin, card " << c.index;
        EXPECT_TRUE(tablets.links[yi].empty()) << "type 1 with tablets, card " << c.index;
      }
      // Insulin is allowed but not required for type 2. The count is there for the check at the
      // end, which fails a register where no type 2 patient is given any.
      if (type == DIABETES_TYPE_2 && !insulins.links[yi].empty()) ++type2OnInsulin;
      if (type == DIABETES_PREGNANCY) {
        EXPECT_TRUE(tablets.links[yi].empty()) << "card " << c.index;
      }
    }
  EXPECT_GT(type2OnInsulin, 0);
}

TEST_F(GeneratedRegister, DisabilityAndPregnancyFitAgeAndSex) {
  const EntryTable& d = reg_->Of(DYN_DISABILITY);
  ForEachEntry(*reg_, DYN_DISABILITY, [&](const Card& c, LONG y, std::size_t e) {
    const LONG group = static_cast<LONG>(d.At(DISABILITY_GROUP, e));
    const int age = reg_->Age(c, y);
    // Codes below 2, an empty cell included, are refused, and the rest of the entry is then
    // skipped.
    ASSERT_GE(group, 2) << "card " << c.index;
    // Both limits include 18, so in the year a patient reaches that age either the childhood group
    // or an adult one is accepted. At 17 only group 2 passes, at 19 only group 3 and above.
    if (group == 2) {
      EXPECT_LE(age, 18) << "childhood disability of an adult, card " << c.index;
    }
    if (group >= 3) {
      EXPECT_GE(age, 18) << "an adult group of a child, card " << c.index;
    }
    EXPECT_FALSE(d.All(DISABILITY_CAUSE, e).empty()) << "card " << c.index;
    const int set = static_cast<int>(d.At(DISABILITY_YEAR_SET, e));
    EXPECT_GE(set, c.BirthYear());
    EXPECT_LE(set, reg_->year[static_cast<std::size_t>(y)]);
  });
  const EntryTable& types = reg_->Of(DYN_DISEASE_TYPE);
  std::map<LONG, std::set<int>> pregnancyYears;
  ForEachEntry(*reg_, DYN_DISEASE_TYPE, [&](const Card& c, LONG y, std::size_t e) {
    // Entries of the other types are left alone; the rules below are for pregnancy.
    if (types.At(DISEASE_TYPE, e) != DIABETES_PREGNANCY) return;
    // The age is taken from the date of the entry itself, not from the yearly record.
    const int age = YearOf(types.At(ENTRY_DATE, e)) - c.BirthYear();
    EXPECT_EQ(c.sex, SEX_FEMALE) << "card " << c.index;
    EXPECT_GT(age, 12) << "card " << c.index;  // the card entry's own limit
    EXPECT_GE(age, 16) << "card " << c.index;  // child-bearing age
    EXPECT_LE(age, 50) << "card " << c.index;
    pregnancyYears[c.index].insert(reg_->year[static_cast<std::size_t>(y)]);
  });
  // At most two yearly records of a card may have the pregnancy type; a third fails. They need not
  // be consecutive for this check.
  for (const auto& [card, years] : pregnancyYears) EXPECT_LE(years.size(), 2u) << "card " << card;
  ForEachEntry(*reg_, DYN_PREGNANCY, [&](const Card& c, LONG, std::size_t) { EXPECT_EQ(c.sex, SEX_FEMALE); });
}

TEST_F(GeneratedRegister, FieldsOfTheStandardIndicatorsAreFilled) {
  // Counts the references whose entry has this variable filled. It uses All, so a stored 0 counts
  // as filled.
  auto count = [&](LONG link, LONG code) {
    const EntryTable& t = reg_->Of(link);
    long n = 0;
    ForEachEntry(*reg_, link, [&](const Card&, LONG, std::size_t e) { n += !t.All(code, e).empty(); });
    return n;
  };
  EXPECT_GT(count(DYN_INSULINS, DRUG_TYPE), 0);
  // Equal totals: insulin entries must have the type filled as often as the name. The first check
  // keeps 0 equal to 0 from passing.
  EXPECT_EQ(count(DYN_INSULINS, DRUG_TYPE), count(DYN_INSULINS, DRUG_NAME));
  EXPECT_GT(count(DYN_COMPLICATIONS, COMPLICATION_STAGE), 0);
  for (LONG code : {LAB_HBA1, LAB_HBA1C, LAB_PROTEINURIA, LAB_TRIGLYCERIDES, LAB_CREATININE, LAB_CHOLESTEROL})
    EXPECT_GT(count(DYN_LAB, code), 0) << "laboratory variable " << code;
  long deaths = 0;
  for (const Card& c : reg_->cards) deaths += c.cause != 0;
  EXPECT_GT(deaths, 0);

  // The computed indicators built on them have data: the onsets counted by
  // stage (blindness, amputation) and the compensation grades.
  ComPtr<IKSMatrix> years = Matrix(reg_->dataset, MATRIX_DYNAMICS);
  ComPtr<IKSContextManager> cm;
  ASSERT_EQ(years->GetContextManager(cm.Put()), S_OK);
  ASSERT_EQ(cm->SetUniversalContext(), S_OK);
  // The standard selection "not type 1 and without insulin" reads the
  // insulin type: with it filled, type 2 on insulin falls outside.
  const EntryTable& types = reg_->Of(DYN_DISEASE_TYPE);
  const EntryTable& insulins = reg_->Of(DYN_INSULINS);
  long type1OrInsulin = 0, type2OnInsulin = 0;
  // Walks the yearly records directly to get the number the server's selection is compared with.
  // It may do so because each of them belongs to one card.
  for (std::size_t y = 1; y < reg_->year.size(); ++y) {
    const double type = types.At(DISEASE_TYPE, static_cast<std::size_t>(types.links[y].front()));
    bool insulin = false;
    // Looks at the insulin type and not just at the presence of an entry, since the selection
    // reads that variable.
    for (double e : insulins.links[y]) insulin |= insulins.At(DRUG_TYPE, static_cast<std::size_t>(e)) != 0;
    // Joined by an or, so a type 1 record with insulin counts once.
    type1OrInsulin += type == DIABETES_TYPE_1 || insulin;
    type2OnInsulin += type == DIABETES_TYPE_2 && insulin;
  }
  LONG context = 0, selected = 0;
  // The text negates the selection "not type 1 and without insulin". What remains is type 1 or on
  // insulin, the count held in type1OrInsulin, so the server's number must equal it.
  ASSERT_EQ(cm->AddContext(&context, ks_client::Bstr(u"t"), ks_client::Bstr(u"^(^@7.2{1} & @14.2{#})"), &selected),
            S_OK);
  EXPECT_EQ(cm->RemoveContext(context), S_OK);
  EXPECT_EQ(selected, type1OrInsulin);
  EXPECT_GT(type2OnInsulin, 0);
  // Onset ages: 4 blindness from cataract, 6 from retinopathy, 8 kidney
  // transplant, 13 and 14 amputations.
  for (LONG code : {DYN_ONSET_AGE_FIRST + 4, DYN_ONSET_AGE_FIRST + 6, DYN_ONSET_AGE_FIRST + 8, DYN_ONSET_AGE_FIRST + 13,
                    DYN_ONSET_AGE_FIRST + 14, DYN_COMPENSATION_HBA1, DYN_COMPENSATION_HBA1C, DYN_PROTEINURIA_HIGH,
                    DYN_DYSLIPOPROTEINAEMIA, DYN_DEATH_IN_YEAR}) {
    const auto column = Column(years, code);
    // Slot 0 of the column is empty and so does not count as filled.
    const long filled = std::count_if(column.begin(), column.end(), [](const auto& cell) { return !cell.empty(); });
    EXPECT_GT(filled, 0) << "computed variable " << code << " of the yearly records is empty";
  }
}

TEST_F(GeneratedRegister, MatricesOfUniqueRecordsHoldNoDuplicates) {
  for (LONG code = MATRIX_DOCTOR; code <= MATRIX_INSULINS; ++code) {
    ComPtr<IKSMatrix> m = Matrix(reg_->dataset, code);
    LONG flags = 0;
    ASSERT_EQ(m->GetFlags(&flags), S_OK);
    // Repeated records are ruled out just for matrices with this flag; the others are passed over.
    if (!(flags & MF_UNIQUE_RECORD)) continue;
    std::vector<std::vector<std::vector<double>>> columns;
    for (const ComPtr<IKSVariable>& v : ks_client::ListVariables(m)) {
      LONG type = 0, vcode = 0;
      v->GetType(&type);
      v->GetCode(&vcode);
      // Computed and backlink variables stay out of the comparison, so two records with equal
      // stored values are found even where those differ.
      if (!(type & (VT_FUNCTION | VT_BACKLINK))) columns.push_back(Column(m, vcode));
    }
    // Entries are the records the yearly records refer to; the others are
    // the schema's fixed records, which are its own data.
    ComPtr<IKSVariable> link;
    // The link variable's code is used below as a variable of the yearly records, whose cells name
    // the records of this matrix in use.
    ASSERT_EQ(m->GetLinkVariable(link.Put()), S_OK);
    LONG linkCode = 0;
    link->GetCode(&linkCode);
    std::vector<bool> entry(static_cast<std::size_t>(Records(m)) + 1, false);
    for (const auto& refs : Column(Matrix(reg_->dataset, MATRIX_DYNAMICS), linkCode))
      for (double e : refs) entry[static_cast<std::size_t>(e)] = true;
    // Maps a whole row of cells to the first record that holds it. emplace does not replace an
    // existing key, so a later equal record finds the first one through it->second.
    std::map<std::vector<std::vector<double>>, LONG> seen;
    for (LONG r = 1, n = Records(m); r <= n; ++r) {
      std::vector<std::vector<double>> row;
      for (const auto& col : columns) row.push_back(col[static_cast<std::size_t>(r)]);
      auto [it, added] = seen.emplace(row, r);
      // If records 3 and 9 are equal, this is reached at 9 with it->second at 3, and it is a
      // failure as soon as one of them is an entry. Two equal fixed records are accepted.
      if (!added && (entry[static_cast<std::size_t>(r)] || entry[static_cast<std::size_t>(it->second)]))
        ADD_FAILURE() << "matrix " << code << " record " << r << " repeats record " << it->second;
    }
  }
}

// --- Plausible epidemiology ------------------------------------------------------

double Median(std::vector<int> v) {
  // As with an even count the upper middle value is taken, {30, 50} gives 50. An empty list gives
  // 0.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST_F(GeneratedRegister, OnsetAgeFollowsTheType) {
  const EntryTable& types = reg_->Of(DYN_DISEASE_TYPE);
  std::map<LONG, std::vector<int>> onset;
  int children = 0, childrenType2 = 0;
  for (const Card& c : reg_->cards) {
    const std::size_t first = static_cast<std::size_t>(c.years.front());
    const LONG type = static_cast<LONG>(types.At(DISEASE_TYPE, static_cast<std::size_t>(types.links[first].front())));
    // The card is filed under the type of its first year, the one it had when observation began,
    // even if the type changes later.
    onset[type].push_back(c.diagnosis - c.BirthYear());
    for (LONG y : c.years) {
      // Counts yearly records and not cards: a child observed for five years up to the age of 14
      // adds 5.
      if (reg_->Age(c, y) > 14) continue;
      ++children;
      const std::size_t yi = static_cast<std::size_t>(y);
      childrenType2 += types.At(DISEASE_TYPE, static_cast<std::size_t>(types.links[yi].front())) == DIABETES_TYPE_2;
    }
  }
  // With no type 1 cards at all the median would be 0 and pass here; the share of type 1 at the
  // end of the test rules that out.
  EXPECT_LT(Median(onset[DIABETES_TYPE_1]), 18);
  EXPECT_GT(Median(onset[DIABETES_TYPE_2]), 40);
  const auto young =
      std::count_if(onset[DIABETES_TYPE_2].begin(), onset[DIABETES_TYPE_2].end(), [](int a) { return a <= 10; });
  EXPECT_EQ(young, 0) << "type 2 diagnosed at 10 or under";
  ASSERT_GT(children, 0);
  // Type 2 must stay under a tenth of the children's records: 4 of 50 gives 40 < 50 and passes, 5
  // of 50 gives 50 and fails.
  EXPECT_LT(childrenType2 * 10, children) << "most children have type 1";
  // The types in the register's proportions (type 2 the great majority).
  const double n = static_cast<double>(reg_->cards.size());
  // These shares go by the first year's type, so cards that turn to type 2 later are not in its
  // share.
  EXPECT_GT(onset[DIABETES_TYPE_2].size() / n, 0.75);
  EXPECT_GT(onset[DIABETES_TYPE_1].size() / n, 0.04);
}

TEST_F(GeneratedRegister, HbA1cFollowsTypeAndComplicationsGrowWithDuration) {
  const EntryTable& types = reg_->Of(DYN_DISEASE_TYPE);
  const EntryTable& labs = reg_->Of(DYN_LAB);
  const EntryTable& complications = reg_->Of(DYN_COMPLICATIONS);
  std::map<LONG, std::pair<double, int>> hba1c;       // type -> (sum, count)
  std::map<bool, std::pair<double, int>> byDuration;  // long duration -> (complications, yearly records)
  std::set<double> distinct;
  for (const Card& c : reg_->cards)
    for (LONG y : c.years) {
      const std::size_t yi = static_cast<std::size_t>(y);
      const LONG type = static_cast<LONG>(types.At(DISEASE_TYPE, static_cast<std::size_t>(types.links[yi].front())));
      for (double e : labs.links[yi]) {
        const auto& cell = labs.All(LAB_HBA1C, static_cast<std::size_t>(e));
        // Missing values are skipped, as zeros would lower the mean of the type.
        if (cell.empty()) continue;
        hba1c[type].first += cell.front();
        ++hba1c[type].second;
        distinct.insert(cell.front());
      }
      const int duration = reg_->year[yi] - c.diagnosis;
      // Durations of 3 to 9 years are left out to keep the two groups apart. With a diagnosis in
      // 2000, the record of 2002 is short, 2005 is passed over and 2010 is long.
      if (duration < 3 || duration >= 10) {
        auto& d = byDuration[duration >= 10];
        d.first += static_cast<double>(complications.links[yi].size());
        ++d.second;
      }
    }
  // A type without values has a mean of 0. For type 1 or type 2 that fails the comparisons below,
  // which ask for impaired tolerance under type 2 under type 1.
  auto mean = [&](LONG type) { return hba1c[type].second ? hba1c[type].first / hba1c[type].second : 0; };
  EXPECT_LT(mean(DIABETES_IGT), 6.5);
  EXPECT_LT(mean(DIABETES_IGT), mean(DIABETES_TYPE_2));
  EXPECT_LT(mean(DIABETES_TYPE_2), mean(DIABETES_TYPE_1));
  // More than 50 different values, so HbA1c cannot come from a short list of fixed results.
  EXPECT_GT(distinct.size(), 50u);
  // Fatal, because both counts are divisors in the last check.
  ASSERT_GT(byDuration[false].second, 0);
  ASSERT_GT(byDuration[true].second, 0);
  // With 2 complications per yearly record in the short group, the long group must have more than
  // 3.
  EXPECT_GT(byDuration[true].first / byDuration[true].second, 1.5 * byDuration[false].first / byDuration[false].second);
}

// The same seed gives the same register.
TEST(RegisterGenerator, SameSeedSameRegister) {
  // Builds a small register in its own session and reads it in memory, without saving. The columns
  // are copied out before the datasets are removed, so the results can be compared afterwards.
  auto make = [](std::uint64_t seed) {
    ComPtr<IKSSession> session = ks_client::CreateSession();
    ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session);
    ComPtr<IKSDataset> d = registergen::NewDataset(session);
    registergen::BuildRegister(d, helpers);
    registergen::FillRegister(d, 150, seed);
    std::vector<std::vector<std::vector<double>>> cells;
    // A sample of columns from five matrices, covering cards, years and three kinds of entries, so
    // a difference in one stage of the filling is likely to show.
    for (auto [matrix, code] : {std::pair<LONG, LONG>{MATRIX_PATIENTS, PAT_BIRTH_DATE},
                                {MATRIX_PATIENTS, PAT_DEATH_DATE},
                                {MATRIX_DYNAMICS, DYN_YEAR},
                                {MATRIX_LAB, LAB_HBA1C},
                                {MATRIX_COMPLICATIONS, COMPLICATION_STAGE},
                                {MATRIX_INSULINS, DRUG_DOSE}})
      cells.push_back(Column(Matrix(d, matrix), code));
    session->RemoveDataset(d);
    session->RemoveDataset(helpers);
    return cells;
  };
  const auto a = make(7), b = make(7), c = make(8);
  // The comparison is exact, doubles and record order included. Anything in the generator that
  // depends on more than the seed and the number of cards can break it.
  EXPECT_EQ(a, b);
  // Without this a generator that ignored its seed would pass.
  EXPECT_NE(a, c);
}

}  // namespace
