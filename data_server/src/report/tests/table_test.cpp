// The table calculation on small registers: the MOVE_STAT reductions, the
// counting unit, paths up through back links, and the failures.
#include <cmath>

#include "report_fixture.h"
#include "report_table.h"

namespace tessel::testing {
namespace {

// ReduceValues rewrites the vector in place, and the value type decides which reductions apply.
// Taking the first or last value works on dictionary codes too, while minimum, maximum, mean and
// sum leave codes as they came, since a code is a label and not a quantity.
TEST(ReduceValuesTest, EachReductionByType) {
  struct Case {
    const char* what;
    LONG move, type;
    std::vector<double> in, out;
  };
  // VT_SELECT marks a dictionary variable, so the doubles in its cases are codes even though the
  // flags also carry VT_STRING.
  const LONG select = VT_SELECT | VT_STRING;
  const Case cases[] = {
      {"first", MOVE_FIRST, VT_LONG, {3, 1, 2}, {3}},
      {"last", MOVE_LAST, VT_LONG, {3, 1, 2}, {2}},
      {"first wins over last", MOVE_FIRST | MOVE_LAST, VT_LONG, {3, 1, 2}, {3}},
      {"last of dictionary codes", MOVE_LAST | MOVE_UNIQUE, select, {3, 1}, {1}},
      {"min of longs", MOVE_MIN, VT_LONG, {3, 1, 2}, {1}},
      {"max of doubles", MOVE_MAX, VT_DOUBLE, {0.5, 2.25, -1}, {2.25}},
      // Dates before 30.12.1899: -1.25 is 29.12.1899 06:00, before -1.75 (18:00).
      {"min of dates by linear value", MOVE_MIN, VT_DATETIME, {-1.75, -1.25, 3}, {-1.25}},
      {"max of dates by linear value", MOVE_MAX, VT_DATETIME, {-1.75, -1.25, -0.5}, {-0.5}},
      {"min of dictionary codes leaves all", MOVE_MIN, select, {3, 1}, {3, 1}},
      {"max of texts leaves all", MOVE_MAX, VT_STRING, {0, 1}, {0, 1}},
      {"mean of longs", MOVE_AVER, VT_LONG, {1, 2}, {1.5}},
      {"sum of longs", MOVE_SUM, VT_LONG, {1, 2}, {3}},
      {"sum of longs past the I4 range", MOVE_SUM, VT_LONG, {2147483647, 2147483647}, {4294967294.0}},
      {"sum of doubles", MOVE_SUM, VT_DOUBLE, {0.5, 0.25}, {0.75}},
      {"mean of dates leaves all", MOVE_AVER, VT_DATETIME, {1, 2}, {1, 2}},
      {"sum of dictionary codes leaves all", MOVE_SUM, select, {1, 2}, {1, 2}},
      {"all and unique alone leave all", MOVE_ALL | MOVE_UNIQUE, VT_LONG, {1, 2}, {1, 2}},
      {"one value stays", MOVE_AVER, VT_LONG, {7}, {7}},
  };
  for (const Case& c : cases) {
    std::vector<double> v = c.in;
    report::ReduceValues(v, c.move, c.type);
    // Exact comparison of doubles holds here because the expected numbers, such as 1.5, 0.75 and
    // 4294967294, have exact binary forms. A new case with a mean like 0.1 would need a tolerance.
    EXPECT_EQ(v, c.out) << c.what;
  }
}

// Cards (1) with yearly records (2) through 1.25 and a back link 2.26, and
// therapy courses (4) through 1.30 with a back link 4.3.
class TableTest : public ReportTest {
 protected:
  void SetUp() override {
    cards = ds.AddMatrix(1);
    sex = ds.AddVariable(1, 9, VT_SELECT | VT_STRING, u"Пол");
    Dict(sex, {{1, "муж."}, {2, "жен."}});
    yearsLink = ds.AddVariable(1, 25, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, u"Годы", 2);
    coursesLink = ds.AddVariable(1, 30, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, u"Курсы", 4);
    years = ds.Matrix(2);
    year = ds.AddVariable(2, 1, VT_LONG, u"Год");
    type = ds.AddVariable(2, 2, VT_SELECT | VT_STRING, u"Тип");
    Dict(type, {{1, "1 тип"}, {2, "2 тип"}});
    note = ds.AddVariable(2, 3, VT_STRING, u"Заметка");
    ds.AddBackLink(2, 26);
    courses = ds.Matrix(4);
    drug = ds.AddVariable(4, 1, VT_SELECT | VT_STRING, u"Препарат");
    Dict(drug, {{1, "метформин"}, {2, "инсулин"}});
    ds.AddBackLink(4, 3);
    cards->AddRecords(3);
    sex->SetLong(1, 1);
    sex->SetLong(2, 2);
    sex->SetLong(3, 1);
    // Card 1: 2005 type 1, 2006 type 1, 2007 type 2; card 2: 2006 type 2;
    // card 3: no yearly records.
    const LONG y1 = ds.AddLinked(yearsLink, 1, 3), y2 = ds.AddLinked(yearsLink, 2, 1);
    const LONG yearsOf[] = {2005, 2006, 2007, 2006};
    const LONG typesOf[] = {1, 1, 2, 2};
    // The loop runs past the three records of card 1 into the first record of card 2: with y1 = 1,
    // i = 3 writes record 4, which is y2. This relies on linked records being numbered
    // consecutively, which the check on y2 below guards.
    for (LONG i = 0; i < 4; ++i) {
      year->SetLong(y1 + i, yearsOf[i]);
      type->SetLong(y1 + i, typesOf[i]);
    }
    EXPECT_EQ(y2, 4);
    // The notes go to records 1 to 3, the years of card 1. Record 4 gets none, so card 2 has a
    // yearly record but no text.
    note->SetText(1, u"a");
    note->SetText(2, u"a");
    note->SetText(3, u"b");
    // Card 1 takes drug 1 twice and drug 2; card 2 drug 2.
    const LONG c1 = ds.AddLinked(coursesLink, 1, 3), c2 = ds.AddLinked(coursesLink, 2, 1);
    // The repeated code 1 is not adjacent (1, 2, 1), so a reduction that merged only neighbouring
    // duplicates would fail the unique cases.
    drug->SetLong(c1, 1);
    drug->SetLong(c1 + 1, 2);
    drug->SetLong(c1 + 2, 1);
    drug->SetLong(c2, 2);
  }
  // The order of the list is the order of the positions in the keys given to K. EXPECT is used
  // because gtest's ASSERT macros cannot stand in a function that returns a value, so a refused
  // variable is reported and the report still comes back.
  ComPtr<IKSReport> Table(MemoryMatrix* base, std::initializer_list<std::pair<LONG, MemoryVariable*>> vars) {
    ComPtr<IKSReport> r = NewReport(base);
    for (const auto& [flags, v] : vars) EXPECT_EQ(r->SetVariable(flags, v), S_OK);
    return r;
  }
  MemoryMatrix *cards, *years, *courses;
  MemoryVariable *sex, *yearsLink, *coursesLink, *year, *type, *note, *drug;
};

// Pooled per card, the years 2005, 2006, 2007 of card 1 reduce to 2007. Without pooling a yearly
// record is its own unit with one value, so MOVE_LAST has nothing to drop and 2005 keeps its cell.
TEST_F(TableTest, LastYearPerCardOrEveryYearByTheCountingUnit) {
  for (bool perCard : {true, false}) {
    SCOPED_TRACE(perCard);
    ComPtr<IKSReport> r = Table(cards, {{RF_ROWS, year}});
    r->SetMoveStat(year, MOVE_LAST);
    if (perCard) r->SetBaseToCalculation(cards);
    ASSERT_EQ(r->TableCalculate(), S_OK);
    if (perCard) {
      EXPECT_EQ(Stat(r, K({N(2007)}), STAT_COUNT), 1);
      EXPECT_EQ(Stat(r, K({N(2006)}), STAT_COUNT), 1);
      EXPECT_FALSE(HasStat(r, K({N(2005)}), STAT_COUNT));
      EXPECT_EQ(Stat(r, K({T()}), STAT_COUNT), 2);  // card 3 has no year and no RF_OUT_EMPTY
    } else {
      EXPECT_EQ(Stat(r, K({N(2005)}), STAT_COUNT), 1);
      // One 2006 record comes from card 1 and one from card 2; with 2005 and 2007 they make the
      // total of 4.
      EXPECT_EQ(Stat(r, K({N(2006)}), STAT_COUNT), 2);
      EXPECT_EQ(Stat(r, K({T()}), STAT_COUNT), 4);
    }
    LONG rows = 0;
    EXPECT_EQ(r->GetRowCount(&rows), S_OK);  // CalcTerminate built the headers
    EXPECT_GT(rows, 0);
  }
}

// Card 1 brings codes 1, 2, 1 and card 2 brings code 2. Unless MOVE_UNIQUE removes the repeat, the
// cells add up to 4 while the total stays 2, so a total must not be computed by summing its cells.
TEST_F(TableTest, RepeatedCodesOfOneUnitCountUnlessUnique) {
  for (LONG move : {LONG{MOVE_ALL}, LONG{MOVE_UNIQUE}, LONG{MOVE_MIN}}) {
    SCOPED_TRACE(move);
    ComPtr<IKSReport> r = Table(cards, {{RF_ROWS, drug}});
    r->SetMoveStat(drug, move);
    r->SetBaseToCalculation(cards);
    ASSERT_EQ(r->TableCalculate(), S_OK);
    // MOVE_MIN leaves the codes of a dictionary as they are.
    EXPECT_EQ(Stat(r, K({N(1)}), STAT_COUNT), move == MOVE_UNIQUE ? 1 : 2);
    EXPECT_EQ(Stat(r, K({N(2)}), STAT_COUNT), 2);
    EXPECT_EQ(Stat(r, K({T()}), STAT_COUNT), 2);  // each card once
  }
}

TEST_F(TableTest, UpThroughABackLinkAndDownAnotherVector) {
  // From a yearly record up to its card and down to the card's courses.
  ComPtr<IKSReport> r = Table(years, {{RF_ROWS, sex}, {RF_COLUMNS | RF_OUT_EMPTY, drug}});
  // Without this the second course with drug 1 would count again for the three years of card 1,
  // giving 6 instead of 3 in the first cell.
  r->SetMoveStat(drug, MOVE_UNIQUE);
  r->SetBaseToCalculation(cards);
  ASSERT_EQ(r->TableCalculate(), S_OK);
  EXPECT_EQ(Stat(r, K({N(1), N(1)}), STAT_COUNT), 3);  // the three years of card 1
  EXPECT_EQ(Stat(r, K({N(1), N(2)}), STAT_COUNT), 3);
  // The two drugs of card 1 give each of its years two instance rows, yet the column total takes a
  // year once: 3, not 6.
  EXPECT_EQ(Stat(r, K({N(1), T()}), STAT_COUNT), 3);
  EXPECT_EQ(Stat(r, K({N(2), N(2)}), STAT_COUNT), 1);
  EXPECT_EQ(Stat(r, K({T(), T()}), STAT_COUNT), 4);
}

TEST_F(TableTest, AParentOutsideItsCombinationDropsTheRecord) {
  // Card 1 leaves the combination while its three yearly records stay current. RF_OUT_EMPTY below
  // makes the total sensitive to them: counted as records without a sex, they would raise it from
  // 1 to 4.
  cards->SetCurrent({2, 3});
  ComPtr<IKSReport> r = Table(years, {{RF_ROWS | RF_OUT_EMPTY, sex}});
  ASSERT_EQ(r->TableCalculate(), S_OK);
  EXPECT_EQ(Stat(r, K({T()}), STAT_COUNT), 1);
  EXPECT_EQ(Stat(r, K({N(2)}), STAT_COUNT), 1);
}

TEST_F(TableTest, StatisticTextsCountUniqueAndPooled) {
  ComPtr<IKSReport> r = Table(cards, {{RF_ROWS, sex}, {RF_STAT, note}});
  // No counting matrix is set, yet the notes "a", "a", "b" of card 1 are reduced together to two
  // values. Sex 1 covers cards 1 and 3, and card 3 has no notes.
  r->SetMoveStat(note, MOVE_UNIQUE);
  r->SetStatistics(STAT_COUNT | STAT_WITH_DATA | STAT_WITHOUT_DATA | STAT_DATA_COUNT);
  ASSERT_EQ(r->TableCalculate(), S_OK);
  EXPECT_EQ(Stat(r, K({N(1)}), STAT_COUNT), 2);
  EXPECT_EQ(Stat(r, K({N(1)}), STAT_WITH_DATA), 1);
  EXPECT_EQ(Stat(r, K({N(1)}), STAT_WITHOUT_DATA), 1);   // card 3
  EXPECT_EQ(Stat(r, K({N(1)}), STAT_DATA_COUNT), 2);     // "a" once, "b"
  EXPECT_TRUE(Impl(r)->GetResults().strings.empty());  // statistic texts stay out of the string table
}

// Statistic links always pool: every row unit (here a yearly record) takes
// all the courses of its card as its values.
TEST_F(TableTest, StatisticLinksPoolWhateverTheRowUnit) {
  ComPtr<IKSReport> r = Table(cards, {{RF_ROWS, type}, {RF_STAT, drug}});
  r->SetStatistics(STAT_COUNT | STAT_WITH_DATA | STAT_DATA_COUNT);
  ASSERT_EQ(r->TableCalculate(), S_OK);
  EXPECT_EQ(Stat(r, K({N(1)}), STAT_COUNT), 2);  // the 2005 and 2006 records of card 1
  EXPECT_EQ(Stat(r, K({N(1)}), STAT_WITH_DATA), 2);
  // Two yearly records times the three courses of card 1. No MOVE_STAT is set, and the repeated
  // drug still counts.
  EXPECT_EQ(Stat(r, K({N(1)}), STAT_DATA_COUNT), 6);
  EXPECT_EQ(Stat(r, K({N(2)}), STAT_COUNT), 2);
  // The 2007 record of card 1 brings three courses and the 2006 record of card 2 brings one.
  EXPECT_EQ(Stat(r, K({N(2)}), STAT_DATA_COUNT), 4);
  EXPECT_EQ(Stat(r, K({T()}), STAT_DATA_COUNT), 10);
}

// TableCalculate accumulates into the results already held, so sex 1 goes from 2 to 4 and the
// total from 3 to 6. Calculate discards them first and returns to the 3 cards.
TEST_F(TableTest, SecondRunAddsAndCalculateStartsOver) {
  ComPtr<IKSReport> r = Table(cards, {{RF_ROWS, sex}});
  ASSERT_EQ(r->TableCalculate(), S_OK);
  ASSERT_EQ(r->TableCalculate(), S_OK);
  EXPECT_EQ(Stat(r, K({N(1)}), STAT_COUNT), 4);
  EXPECT_EQ(Stat(r, K({T()}), STAT_COUNT), 6);
  ASSERT_EQ(r->Calculate(), S_OK);
  EXPECT_EQ(Stat(r, K({T()}), STAT_COUNT), 3);
}

TEST_F(TableTest, Failures) {
  {
    ComPtr<IKSReport> r = NewReport(cards);
    EXPECT_EQ(r->TableCalculate(), KS_S_EMPTY_ARGUMENT);
  }
  {
    // A matrix neither below the cards nor above them.
    MemoryMatrix* other = ds.AddMatrix(9);
    other->AddRecords(1);
    MemoryVariable* v = ds.AddVariable(9, 1, VT_LONG, u"x");
    ComPtr<IKSReport> r = Table(cards, {{RF_ROWS, sex}});
    // This successful run leaves results behind, so the checks below show that a failed run
    // discards them but keeps the definition with both axes.
    ASSERT_EQ(r->TableCalculate(), S_OK);
    r->SetVariable(RF_COLUMNS, v);
    EXPECT_EQ(r->TableCalculate(), KS_S_NO_BACKLINK);
    EXPECT_FALSE(Impl(r)->GetResults().HasResults());
    EXPECT_EQ(Impl(r)->Definition().AxisCount(), 2);
  }
  {
    // From the yearly records up to the cards, which have no back link.
    MemoryMatrix* other = ds.AddMatrix(8);
    other->AddRecords(1);
    MemoryVariable* v = ds.AddVariable(8, 1, VT_LONG, u"y");
    ComPtr<IKSReport> r = Table(years, {{RF_ROWS, v}});
    EXPECT_EQ(r->TableCalculate(), KS_S_NO_BACKLINK);
  }
  {
    ComPtr<IKSReport> r = Table(cards, {{RF_ROWS, type}});
    type->FailReadAt(2, KS_E_BAD_INDEX);
    EXPECT_EQ(r->TableCalculate(), KS_E_BAD_INDEX);
    EXPECT_FALSE(Impl(r)->GetResults().HasResults());
    // The variable belongs to the fixture shared by the blocks of this test, so the injected read
    // failure is taken back.
    type->FailReadAt(0, S_OK);
  }
  {
    ds.progress.Reset();
    ds.progress.abortAtStep = 2;
    ComPtr<IKSReport> r = Table(cards, {{RF_ROWS, sex}});
    EXPECT_EQ(r->TableCalculate(), KS_E_ABORTED);
    EXPECT_FALSE(Impl(r)->GetResults().HasResults());
    // The abort request must not outlive the calculation it stopped.
    EXPECT_FALSE(ds.progress.abort);
    ds.progress.Reset();
  }
  {
    ComPtr<IKSReport> r = Table(cards, {{RF_ROWS, sex}});
    // Neither this change nor the next is undone, so this block has to stay last. The second call
    // still has no progress object but returns the other code, so the context manager's absence
    // takes precedence.
    cards->SetProgress(nullptr);
    EXPECT_EQ(r->TableCalculate(), KS_E_NO_PARENT);
    cards->SetNoContextManager();
    EXPECT_EQ(r->TableCalculate(), KS_E_NULL_POINTER);
  }
}

}  // namespace
}  // namespace tessel::testing
