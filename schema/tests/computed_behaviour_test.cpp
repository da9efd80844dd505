// The computed indicators of a small register built through the interfaces:
// the age, HbA1c, creatinine, proteinuria and cholesterol thresholds, the
// complication families (age at onset), and a grid of synthetic yearly
// records on which no computed single choice ever holds two values.
#include <optional>

#include "schema/register_codes.h"
#include "server_support.h"

namespace schema_test {
namespace {

using namespace RegisterCodes;

constexpr LONG MATRIX_DISABILITY_GROUP = 2;  // matrix 12 variable 2: the disability group

// A day in the middle of `year` as an OLE date.
double MidYear(int year) { return (year - 1900) * 365.25 + 183.0; }

class ComputedBehaviour : public SchemaServerTest {
 protected:
  void SetUp() override {
    SchemaServerTest::SetUp();
    schema::Incidents build, computed;
    d_ = NewRegister(&build, &computed);
    std::string reason;
    ASSERT_TRUE(ComputedVariablesWork(d_, &reason)) << reason;
    ASSERT_TRUE(build.empty() && computed.empty()) << Describe(build) << Describe(computed);
    cards_ = Matrix(d_, MATRIX_PATIENTS);
    dynamics_ = Matrix(d_, MATRIX_DYNAMICS);
  }

  struct Card {
    int birthYear = 1980;
    LONG sex = SEX_MALE;
    int diagnosisYear = 1990;
  };
  struct Year {
    int year = 2000;
    std::optional<LONG> type;  // matrix 8 entry
    std::vector<std::pair<LONG, double>> lab;  // one matrix 6 entry: variable, value
    std::vector<std::pair<LONG, LONG>> complications;  // matrix 13 entries: kind, stage (0: none)
    int onsetYear = 0;  // year of the complications (matrix 13 variable 4)
    std::optional<LONG> disability;  // matrix 12 entry
  };

  // A new card with one yearly record; the yearly record's index.
  LONG Add(const Card& c, const Year& y) {
    EXPECT_EQ(cards_->AddNewRecord(), S_OK);
    const LONG card = Records(cards_);
    EXPECT_EQ(Variable(cards_, PAT_BIRTH_DATE)->SetData(card, _variant_t::Date(MidYear(c.birthYear))), S_OK);
    EXPECT_EQ(Variable(cards_, PAT_SEX)->SetData(card, _variant_t(c.sex)), S_OK);
    EXPECT_EQ(Variable(cards_, PAT_DIAGNOSIS_YEAR)->SetData(card, _variant_t(LONG(c.diagnosisYear))), S_OK);
    ComPtr<IKSRecord> yearly;
    EXPECT_EQ(dynamics_->CreateRecord(yearly.Put()), S_OK);
    EXPECT_EQ(yearly->SetData(DYN_YEAR, _variant_t(LONG(y.year))), S_OK);
    EXPECT_EQ(Variable(cards_, PAT_DYNAMICS)->SetVectorRecord(card, yearly), S_OK);
    const LONG index = Records(dynamics_);
    if (y.type) Entry(index, DYN_DISEASE_TYPE, {{DISEASE_TYPE, _variant_t(*y.type)}});
    if (!y.lab.empty()) {
      std::vector<std::pair<LONG, _variant_t>> cells;
      for (auto [v, value] : y.lab) cells.emplace_back(v, _variant_t(value));
      Entry(index, DYN_LAB, cells);
    }
    for (auto [kind, stage] : y.complications) {
      std::vector<std::pair<LONG, _variant_t>> cells = {{COMPLICATION_KIND, _variant_t(kind)},
                                                        {4, _variant_t(LONG(y.onsetYear))}};
      if (stage) cells.emplace_back(COMPLICATION_STAGE, _variant_t(stage));
      Entry(index, DYN_COMPLICATIONS, cells);
    }
    if (y.disability) Entry(index, DYN_DISABILITY, {{MATRIX_DISABILITY_GROUP, _variant_t(*y.disability)}});
    return index;
  }
  void Entry(LONG yearly, LONG link, const std::vector<std::pair<LONG, _variant_t>>& cells) {
    ComPtr<IKSVariable> v = Variable(dynamics_, link);
    ComPtr<IKSMatrix> vm;
    v->GetVectorMatrix(vm.Put());
    ComPtr<IKSRecord> entry;
    ASSERT_EQ(vm->CreateRecord(entry.Put()), S_OK);
    for (const auto& [code, value] : cells) ASSERT_EQ(entry->SetData(code, value), S_OK) << link << "." << code;
    ASSERT_EQ(v->SetVectorRecord(yearly, entry), S_OK) << link;
  }
  // The value of computed variable `code` of the yearly record: a number or
  // a code, nullopt when empty.
  std::optional<LONG> Get(LONG yearly, LONG code) {
    _variant_t value;
    const HRESULT hr = Variable(dynamics_, code)->GetData(yearly, value.GetAddress());
    EXPECT_EQ(hr, S_OK) << "variable " << code;
    if (value.vt == VT_EMPTY) return std::nullopt;
    _variant_t as;
    EXPECT_EQ(VariantChangeType(&as, &value, 0, VT_I4), S_OK) << "variable " << code << " vt " << value.vt;
    return as.vt == VT_I4 ? std::optional<LONG>(as.lVal) : std::nullopt;
  }

  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> cards_, dynamics_;
};

constexpr std::optional<LONG> None = std::nullopt;

TEST_F(ComputedBehaviour, AgeBoundaries) {
  struct Row {
    int age;
    std::optional<LONG> group, children, adults;  // variables 18, 19, 20
  };
  const Row rows[] = {{0, 1, 1, None},  {1, 1, 2, None},  {2, 1, 2, None},  {3, 1, 3, None}, {14, 1, 5, None},
                      {15, 2, 6, None}, {17, 2, 6, None}, {18, 3, None, 1}, {19, 3, None, 1}, {20, 3, None, 2},
                      {79, 3, None, 13}, {80, 3, None, 14}};
  for (const Row& r : rows) {
    SCOPED_TRACE("age " + std::to_string(r.age));
    const LONG y = Add(Card{.birthYear = 1990}, Year{.year = 1990 + r.age});
    EXPECT_EQ(Get(y, DYN_AGE), r.age);
    EXPECT_EQ(Get(y, DYN_AGE_GROUPS), r.group);
    EXPECT_EQ(Get(y, DYN_AGE_GROUPS_CHILDREN), r.children);
    EXPECT_EQ(Get(y, DYN_AGE_GROUPS_ADULTS), r.adults);
  }
}

TEST_F(ComputedBehaviour, HbA1cByDiabetesType) {
  struct Row {
    LONG type;
    double hba1c;
    std::optional<LONG> compensation;  // variable 68
  };
  const Row rows[] = {{1, 6.9, 1}, {1, 7.0, 1}, {1, 7.1, 2}, {1, 7.5, 2}, {1, 7.6, 3},
                      {2, 6.5, 4}, {2, 6.6, 5}, {2, 7.0, 5}, {2, 7.1, 6}, {3, 6.4, 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE("type " + std::to_string(r.type) + " HbA1c " + std::to_string(r.hba1c));
    const LONG y = Add(Card{}, Year{.type = r.type, .lab = {{LAB_HBA1C, r.hba1c}}});
    EXPECT_EQ(Get(y, DYN_COMPENSATION_HBA1C), r.compensation);
  }
  // Without an HbA1c value there is no compensation.
  EXPECT_EQ(Get(Add(Card{}, Year{.type = 1}), DYN_COMPENSATION_HBA1C), None);
}

TEST_F(ComputedBehaviour, LaboratoryThresholds) {
  struct Row {
    LONG variable;
    double value;
    LONG indicator;
    std::optional<LONG> expected;
  };
  const Row rows[] = {{LAB_CREATININE, 120, DYN_CREATININE_HIGH, None},
                      {LAB_CREATININE, 121, DYN_CREATININE_HIGH, 1},
                      {LAB_PROTEINURIA, 0.5, DYN_PROTEINURIA_HIGH, None},
                      {LAB_PROTEINURIA, 0.51, DYN_PROTEINURIA_HIGH, 1},
                      {LAB_CHOLESTEROL, 7.0, DYN_DYSLIPOPROTEINAEMIA, None},
                      {LAB_CHOLESTEROL, 7.1, DYN_DYSLIPOPROTEINAEMIA, 1},
                      {LAB_TRIGLYCERIDES, 2.0, DYN_DYSLIPOPROTEINAEMIA, None},
                      {LAB_TRIGLYCERIDES, 2.1, DYN_DYSLIPOPROTEINAEMIA, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE("variable " + std::to_string(r.variable) + " value " + std::to_string(r.value));
    const LONG y = Add(Card{}, Year{.lab = {{r.variable, r.value}}});
    EXPECT_EQ(Get(y, r.indicator), r.expected);
  }
}

// Condition k of the onset families gives variable 24 + k (age at onset)
// and 43 + k (years from the diagnosis).
TEST_F(ComputedBehaviour, ComplicationFamilies) {
  struct Row {
    LONG kind, stage;
    int condition;  // k of the condition that must hold; -1: none
  };
  const Row rows[] = {{1, 3, 0},   {4, 0, 3},  {4, 6, 4},   {5, 7, 5},   {5, 10, 6},  {6, 26, 7}, {6, 30, 8},
                      {6, 12, 8},  {10, 13, 12}, {10, 18, 13}, {10, 19, 14}, {14, 0, 18}};
  for (const Row& r : rows) {
    SCOPED_TRACE("kind " + std::to_string(r.kind) + " stage " + std::to_string(r.stage));
    // Stage 12 is not a standard stage: it comes from older registers.
    if (r.stage == 12) {
      LONG code = 12;
      Variable(d_, MATRIX_COMPLICATIONS, COMPLICATION_STAGE)->AddValue(_variant_t(u"стадия ХПН (старый код)"), &code);
    }
    const LONG y = Add(Card{.birthYear = 1960, .diagnosisYear = 1985},
                       Year{.year = 2003, .complications = {{r.kind, r.stage}}, .onsetYear = 2001});
    for (int k = 0; k < 19; ++k) {
      const bool holds = k == r.condition;
      EXPECT_EQ(Get(y, DYN_ONSET_AGE_FIRST + k), holds ? std::optional<LONG>(41) : None) << "k=" << k;
      EXPECT_EQ(Get(y, DYN_ONSET_TIME_FIRST + k), holds ? std::optional<LONG>(16) : None) << "k=" << k;
    }
  }
}

// No computed single choice of matrix 2 ever holds two values: every one is
// readable on every record of a grid of ages, sexes, types, disabilities and
// HbA1c values.
TEST_F(ComputedBehaviour, SingleChoicesAreDisjointOverAGrid) {
  std::vector<LONG> yearly;
  for (int age = 0; age <= 85; age += 1)
    for (LONG sex : {SEX_MALE, SEX_FEMALE})
      for (LONG type : {1, 2, 3, 4, 5})
        for (double hba1c : {6.4, 6.6, 7.0, 7.1, 7.5, 7.6, 12.5}) {
          if ((age + type) % 3 != 0 && hba1c != 7.0) continue;  // a thinned grid, every value still met
          Year y{.year = 2005, .type = type, .lab = {{LAB_HBA1C, hba1c}, {LAB_HBA1, hba1c + 3}}};
          if (age % 2) y.disability = 1 + age % 4;
          yearly.push_back(Add(Card{.birthYear = 2005 - age, .sex = sex, .diagnosisYear = 2005 - age / 2}, y));
        }
  const LONG choices[] = {DYN_AGE_GROUPS,        DYN_AGE_GROUPS_CHILDREN, DYN_AGE_GROUPS_ADULTS,
                          DYN_AGE_GROUPS_WOMEN,  DYN_DURATION_CHILDREN,   DYN_DURATION_ADULTS,
                          DYN_COMPENSATION_HBA1, DYN_COMPENSATION_HBA1C,  DYN_POPULATION_GROUPS};
  for (LONG code : choices) {
    ComPtr<IKSVariable> v = Variable(dynamics_, code);
    ASSERT_EQ(v->Calculate(), S_OK) << "variable " << code;
    for (LONG r : yearly) {
      _variant_t value;
      ASSERT_EQ(v->GetData(r, value.GetAddress()), S_OK) << "variable " << code << " record " << r;
      ASSERT_TRUE(value.vt == VT_EMPTY || value.vt == VT_I4) << "variable " << code << " record " << r;
    }
  }
}

}  // namespace
}  // namespace schema_test
