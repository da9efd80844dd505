// The calculation pass: keys and totals, counting rules, statistics, vector
// paths, the current combination, progress, abort and failures.
#include <cmath>
#include <map>
#include <set>

#include "report_calculation.h"
#include "report_fixture.h"

namespace tessel::testing {
namespace {

using CalculationTest = AbRegisterTest;

TEST_F(CalculationTest, CountsEveryKeyAndTotal) {
  ComPtr<IKSReport> r = NewReport(m1);
  ASSERT_EQ(r->SetVariable(RF_ROWS, kind), S_OK);
  ASSERT_EQ(r->Calculate(), S_OK);
  EXPECT_EQ(Stat(r, K({N(1)}), STAT_COUNT), 3);
  EXPECT_EQ(Stat(r, K({N(2)}), STAT_COUNT), 2);
  EXPECT_EQ(Stat(r, K({T()}), STAT_COUNT), 5);
  EXPECT_EQ(Impl(r)->GetResults().maps[0].Size(), 3u);
}

TEST_F(CalculationTest, MultiValuedRecordCountsOnceInEachCell) {
  MemoryVariable* multi = ds.AddVariable(1, 2, VT_SELECT | VT_MULTI_DATA | VT_STRING, u"Много");
  Dict(multi, {{1, "A"}, {2, "B"}});
  multi->SetLongs(1, {1, 2});
  multi->SetLongs(2, {2});
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS, multi);
  r->SetVariable(RF_COLUMNS, kind);
  ASSERT_EQ(r->Calculate(), S_OK);
  EXPECT_EQ(Stat(r, K({N(1), T()}), STAT_COUNT), 1);
  EXPECT_EQ(Stat(r, K({N(2), T()}), STAT_COUNT), 2);
  EXPECT_EQ(Stat(r, K({T(), T()}), STAT_COUNT), 2);  // record 1 once, though it has two values
  EXPECT_EQ(Stat(r, K({T(), N(1)}), STAT_COUNT), 2);
}

TEST_F(CalculationTest, EmptyCellsCountOnlyWithOutEmpty) {
  kind->Clear(5);
  for (LONG flags : {LONG{RF_ROWS}, LONG{RF_ROWS | RF_OUT_EMPTY}}) {
    ComPtr<IKSReport> r = NewReport(m1);
    r->SetVariable(flags, kind);
    ASSERT_EQ(r->Calculate(), S_OK);
    const bool out = flags & RF_OUT_EMPTY;
    EXPECT_EQ(Stat(r, K({T()}), STAT_COUNT), out ? 5 : 4);
    EXPECT_EQ(HasStat(r, K({E()}), STAT_COUNT), out);
    if (out) {
      EXPECT_EQ(Stat(r, K({E()}), STAT_COUNT), 1);
    }
  }
}

TEST_F(CalculationTest, StatisticsOfOneCell) {
  MemoryVariable* x = ds.AddVariable(1, 3, VT_DOUBLE, u"x");
  x->SetDouble(1, 2);
  x->SetDouble(2, 4);
  x->SetDouble(3, 6);
  x->SetDouble(4, 7);
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS, kind);
  r->SetVariable(RF_STAT, x);
  r->SetStatistics(STAT_COUNT | STAT_AVER | STAT_ERROR | STAT_DISP_SELECTIVE | STAT_DISP_GENERAL | STAT_SKO_SELECTIVE |
                   STAT_SKO_GENERAL | STAT_CONFIDENCE1 | STAT_CONFIDENCE2 | STAT_CONFIDENCE3 | STAT_MIN | STAT_MAX |
                   STAT_WITH_DATA | STAT_WITHOUT_DATA);
  ASSERT_EQ(r->Calculate(), S_OK);
  const ReportKey a = K({N(1)});
  EXPECT_DOUBLE_EQ(Stat(r, a, STAT_AVER), 4);
  EXPECT_DOUBLE_EQ(Stat(r, a, STAT_DISP_SELECTIVE), 4);
  EXPECT_DOUBLE_EQ(Stat(r, a, STAT_DISP_GENERAL), 8.0 / 3);
  EXPECT_DOUBLE_EQ(Stat(r, a, STAT_SKO_SELECTIVE), 2);
  EXPECT_DOUBLE_EQ(Stat(r, a, STAT_SKO_GENERAL), std::sqrt(8.0 / 3));
  EXPECT_DOUBLE_EQ(Stat(r, a, STAT_ERROR), 2 / std::sqrt(3.0));
  EXPECT_DOUBLE_EQ(Stat(r, a, STAT_CONFIDENCE1), 1.643 * 2 / std::sqrt(3.0));
  EXPECT_DOUBLE_EQ(Stat(r, a, STAT_CONFIDENCE2), 1.96 * 2 / std::sqrt(3.0));
  EXPECT_DOUBLE_EQ(Stat(r, a, STAT_CONFIDENCE3), 2.576 * 2 / std::sqrt(3.0));
  EXPECT_EQ(Stat(r, a, STAT_MIN), 2);
  EXPECT_EQ(Stat(r, a, STAT_MAX), 6);
  EXPECT_EQ(Stat(r, a, STAT_SUM), 12);
  EXPECT_EQ(Stat(r, a, STAT_SQSUM), 56);
  // B: record 4 with 7, record 5 without data.
  const ReportKey b = K({N(2)});
  EXPECT_EQ(Stat(r, b, STAT_COUNT), 2);
  EXPECT_EQ(Stat(r, b, STAT_WITH_DATA), 1);
  EXPECT_EQ(Stat(r, b, STAT_WITHOUT_DATA), 1);
  EXPECT_EQ(Stat(r, b, STAT_AVER), 7);  // one value: the mean, nothing of the spread
  EXPECT_EQ(Stat(r, b, STAT_DISP_GENERAL), 0);
  for (LONG id : {STAT_ERROR, STAT_DISP_SELECTIVE, STAT_SKO_SELECTIVE, STAT_SKO_GENERAL, STAT_CONFIDENCE1,
                  STAT_CONFIDENCE2, STAT_CONFIDENCE3})
    EXPECT_FALSE(HasStat(r, b, id)) << id;
}

// Dispersions of equal values are exactly 0 and never negative; the
// running sums make the spread independent of a large common offset.
TEST_F(CalculationTest, DispersionsAreNumericallySound) {
  struct Case {
    std::vector<double> values;
  } cases[] = {
      {{1.3, 1.3, 1.3, 1.3, 1.3}},
      {{0.1, 0.1, 0.1}},
      {{1e9 + 0.1, 1e9 + 0.2, 1e9 + 0.3, 1e9 + 0.4}},
      {{-2.7, -2.7}},
  };
  for (const Case& c : cases) {
    MemoryDataset d;
    MemoryMatrix* m = d.AddMatrix(1);
    m->AddRecords(static_cast<LONG>(c.values.size()));
    MemoryVariable* x = d.AddVariable(1, 1, VT_DOUBLE, u"x");
    for (std::size_t i = 0; i < c.values.size(); ++i) x->SetDouble(static_cast<LONG>(i + 1), c.values[i]);
    ComPtr<IKSReport> r = NewReport(m);
    r->SetVariable(RF_STAT, x);
    r->SetStatistics(STAT_AVER | STAT_ERROR | STAT_DISP_SELECTIVE | STAT_DISP_GENERAL | STAT_SKO_SELECTIVE |
                     STAT_SKO_GENERAL | STAT_CONFIDENCE2);
    ASSERT_EQ(r->Calculate(), S_OK);
    const ReportKey t = K({T()});
    // Exact sample variance of the doubles, by long double around the mean.
    long double mean = 0;
    for (double v : c.values) mean += v;
    mean /= c.values.size();
    long double m2 = 0;
    for (double v : c.values) m2 += (v - mean) * (v - mean);
    const double exact = static_cast<double>(m2 / (c.values.size() - 1));
    const double d1 = Stat(r, t, STAT_DISP_SELECTIVE);
    EXPECT_GE(d1, 0);
    EXPECT_GE(Stat(r, t, STAT_DISP_GENERAL), 0);
    EXPECT_NEAR(d1, exact, 1e-9 * std::max(1.0, exact));
    if (exact == 0) {
      EXPECT_EQ(d1, 0);
      EXPECT_EQ(Stat(r, t, STAT_SKO_SELECTIVE), 0);
      EXPECT_FALSE(HasStat(r, t, STAT_ERROR));  // zero errors and intervals are left out
      EXPECT_FALSE(HasStat(r, t, STAT_CONFIDENCE2));
    }
    for (const auto& [id, v] : CellOf(r, t)->stats.Entries()) EXPECT_TRUE(std::isfinite(v)) << id;
  }
}

TEST_F(CalculationTest, StatisticVariablesAccumulateIndependently) {
  MemoryVariable* several = ds.AddVariable(1, 3, VT_LONG | VT_MULTI_DATA, u"several");
  MemoryVariable* one = ds.AddVariable(1, 4, VT_DOUBLE, u"one");
  several->SetLongs(1, {1, 2, 3});
  one->SetDouble(1, 10);
  m1->SetCurrent({1});
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_STAT, several);
  r->SetVariable(RF_STAT, one);
  r->SetStatistics(STAT_COUNT | STAT_AVER);
  ASSERT_EQ(r->Calculate(), S_OK);
  EXPECT_EQ(Stat(r, K({T()}), STAT_DATA_COUNT, 0), 3);
  EXPECT_EQ(Stat(r, K({T()}), STAT_AVER, 0), 2);
  // The second variable's one value counts once, not once per value of the
  // first.
  EXPECT_EQ(Stat(r, K({T()}), STAT_DATA_COUNT, 1), 1);
  EXPECT_EQ(Stat(r, K({T()}), STAT_SUM, 1), 10);
  EXPECT_EQ(Stat(r, K({T()}), STAT_COUNT, 1), 1);
}

// Many combinations met once each: past a few thousand the pass stops
// caching them, and every cell still counts right.
TEST_F(ReportTest, ManyCombinationsCountAlike) {
  MemoryMatrix* m = ds.AddMatrix(1);
  const LONG n = 9000;
  m->AddRecords(n);
  MemoryVariable* unique = ds.AddVariable(1, 1, VT_LONG, u"u");
  MemoryVariable* few = ds.AddVariable(1, 2, VT_LONG, u"f");
  MemoryVariable* x = ds.AddVariable(1, 3, VT_LONG, u"x");
  for (LONG i = 1; i <= n; ++i) {
    unique->SetLong(i, i);
    few->SetLong(i, i % 3);
    x->SetLong(i, i % 10);
  }
  for (MemoryVariable* rows : {unique, few}) {
    ComPtr<IKSReport> r = NewReport(m);
    r->SetVariable(RF_ROWS, rows);
    r->SetVariable(RF_COLUMNS, few == rows ? unique : few);
    r->SetVariable(RF_STAT, x);
    r->SetStatistics(STAT_COUNT | STAT_SUM);
    ASSERT_EQ(r->Calculate(), S_OK);
    EXPECT_EQ(Stat(r, K({T(), T()}), STAT_COUNT), n);
    EXPECT_EQ(Stat(r, K({T(), T()}), STAT_SUM), 4.5 * n);
    const ReportKey oneRecord = rows == unique ? K({N(4000), N(1)}) : K({N(1), N(4000)});
    EXPECT_EQ(Stat(r, oneRecord, STAT_COUNT), 1);
    EXPECT_EQ(Stat(r, oneRecord, STAT_SUM), 0);
    const ReportKey third = rows == unique ? K({T(), N(1)}) : K({N(1), T()});
    EXPECT_EQ(Stat(r, third, STAT_COUNT), n / 3);
    EXPECT_EQ(Impl(r)->GetResults().maps[0].Size(), static_cast<std::size_t>(2 * n + 3 + 1));
  }
}

TEST_F(CalculationTest, CollectDataAddsCalculateStartsOver) {
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS, kind);
  ASSERT_EQ(r->CollectData(), S_OK);
  ASSERT_EQ(r->CollectData(), S_OK);
  ASSERT_EQ(r->CalculateAndFinish(), S_OK);
  EXPECT_EQ(Stat(r, K({N(1)}), STAT_COUNT), 6);
  EXPECT_EQ(Stat(r, K({T()}), STAT_COUNT), 10);
  ASSERT_EQ(r->Calculate(), S_OK);
  ASSERT_EQ(r->Calculate(), S_OK);
  EXPECT_EQ(Stat(r, K({T()}), STAT_COUNT), 5);
}

TEST_F(CalculationTest, TextVariablesKeyByStringTable) {
  MemoryVariable* name = ds.AddVariable(1, 3, VT_STRING, u"Имя");
  const char16_t* names[] = {u"Пётр", u"Анна", u"Пётр", u"Ян", u"Анна"};
  for (LONG i = 1; i <= 5; ++i) name->SetText(i, names[i - 1]);
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS, name);
  ASSERT_EQ(r->Calculate(), S_OK);
  const auto& strings = Impl(r)->GetResults().strings;
  ASSERT_EQ(strings.size(), 3u);
  EXPECT_EQ(strings[0], u"Пётр");  // order of first appearance
  EXPECT_EQ(strings[1], u"Анна");
  EXPECT_EQ(Stat(r, K({S(0)}), STAT_COUNT), 2);
  EXPECT_EQ(Stat(r, K({S(2)}), STAT_COUNT), 1);
}

TEST_F(CalculationTest, DatesByLinearValue) {
  MemoryVariable* when = ds.AddVariable(1, 3, VT_DATETIME, u"Дата");
  // -1.25 is 29.12.1899 06:00, before -1.75 (29.12.1899 18:00); -2.5 is
  // 28.12.1899 12:00.
  when->SetDate(1, -1.25);
  when->SetDate(2, -1.75);
  when->SetDate(3, -2.5);
  when->SetDate(4, 0.5);
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_STAT, when);
  r->SetStatistics(STAT_MIN | STAT_MAX | STAT_COUNT);
  ASSERT_EQ(r->Calculate(), S_OK);
  EXPECT_EQ(Stat(r, K({T()}), STAT_MIN), -2.5);
  EXPECT_EQ(Stat(r, K({T()}), STAT_MAX), 0.5);
  EXPECT_FALSE(HasStat(r, K({T()}), STAT_SUM));
}

// Cards (matrix 1) with yearly records (matrix 2, through 1.25) and their
// complications (matrix 3, through 2.4).
class VectorPathTest : public ReportTest {
 protected:
  void SetUp() override {
    cards = ds.AddMatrix(1);
    cards->AddRecords(4);
    sex = ds.AddVariable(1, 9, VT_SELECT | VT_STRING, u"Пол");
    Dict(sex, {{1, "м"}, {2, "ж"}});
    for (LONG c = 1; c <= 4; ++c) sex->SetLong(c, c % 2 ? 1 : 2);
    link = ds.AddVariable(1, 25, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, u"Годы", 2);
    years = ds.Matrix(2);
    type = ds.AddVariable(2, 2, VT_SELECT | VT_STRING, u"Тип");
    Dict(type, {{1, "I"}, {2, "II"}});
    hba = ds.AddVariable(2, 3, VT_DOUBLE, u"HbA1c");
    complLink = ds.AddVariable(2, 4, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, u"Осложнения", 3);
    kind = ds.AddVariable(3, 2, VT_SELECT | VT_STRING, u"Вид");
    Dict(kind, {{1, "a"}, {2, "b"}});
    // Card 1: years 1 (type I, 7.0) and 2 (type I, 9.0); card 2: year 3
    // (type II, no HbA1c); card 3: no years; card 4: year 4 (type II, 8.0).
    ds.AddLinked(link, 1, 2);
    ds.AddLinked(link, 2, 1);
    ds.AddLinked(link, 4, 1);
    const LONG types[] = {1, 1, 2, 2};
    for (LONG y = 1; y <= 4; ++y) type->SetLong(y, types[y - 1]);
    hba->SetDouble(1, 7);
    hba->SetDouble(2, 9);
    hba->SetDouble(4, 8);
    // Year 1: complications a, b; year 2: a; year 4: b.
    kind->SetLong(ds.AddLinked(complLink, 1, 1), 1);
    kind->SetLong(ds.AddLinked(complLink, 1, 1), 2);
    kind->SetLong(ds.AddLinked(complLink, 2, 1), 1);
    kind->SetLong(ds.AddLinked(complLink, 4, 1), 2);
  }
  MemoryMatrix *cards = nullptr, *years = nullptr;
  MemoryVariable *sex = nullptr, *link = nullptr, *type = nullptr, *hba = nullptr, *complLink = nullptr,
                    *kind = nullptr;
};

TEST_F(VectorPathTest, VectorRecordsCombineWithinThemselves) {
  ComPtr<IKSReport> r = NewReport(cards);
  r->SetVariable(RF_ROWS, type);
  r->SetVariable(RF_COLUMNS, kind);
  ASSERT_EQ(r->Calculate(), S_OK);
  // Card 1 counts once in (I, a) though two of its years have a.
  EXPECT_EQ(Stat(r, K({N(1), N(1)}), STAT_COUNT), 1);
  EXPECT_EQ(Stat(r, K({N(1), N(2)}), STAT_COUNT), 1);
  EXPECT_EQ(Stat(r, K({N(2), N(2)}), STAT_COUNT), 1);
  EXPECT_FALSE(CellOf(r, K({N(2), N(1)})));
  // Card 2's year has no complications and neither flag asks for empties.
  EXPECT_EQ(Stat(r, K({T(), T()}), STAT_COUNT), 2);
}

TEST_F(VectorPathTest, EmptyLinksAndTheCurrentCombination) {
  // Years 2 and 3 out of the current combination.
  years->SetCurrent({1, 4});
  ComPtr<IKSReport> r = NewReport(cards);
  r->SetVariable(RF_ROWS | RF_OUT_EMPTY, type);
  ASSERT_EQ(r->Calculate(), S_OK);
  EXPECT_EQ(Stat(r, K({N(1)}), STAT_COUNT), 1);
  EXPECT_EQ(Stat(r, K({N(2)}), STAT_COUNT), 1);
  // Card 3 has no years at all: the empty element. Card 2's only year is
  // not current: it drops out, empty element or not.
  EXPECT_EQ(Stat(r, K({E()}), STAT_COUNT), 1);
  EXPECT_EQ(Stat(r, K({T()}), STAT_COUNT), 3);
}

TEST_F(VectorPathTest, StatisticsThroughLinks) {
  ComPtr<IKSReport> r = NewReport(cards);
  r->SetVariable(RF_ROWS, sex);
  r->SetVariable(RF_STAT, hba);
  r->SetStatistics(STAT_COUNT | STAT_AVER | STAT_WITHOUT_DATA);
  ASSERT_EQ(r->Calculate(), S_OK);
  // Men: cards 1 (7, 9) and 3 (no years: one record without data).
  EXPECT_EQ(Stat(r, K({N(1)}), STAT_COUNT), 2);
  EXPECT_EQ(Stat(r, K({N(1)}), STAT_DATA_COUNT), 2);
  EXPECT_EQ(Stat(r, K({N(1)}), STAT_AVER), 8);
  // Women: card 2 (a year without HbA1c), card 4 (8).
  EXPECT_EQ(Stat(r, K({N(2)}), STAT_AVER), 8);
  EXPECT_EQ(Stat(r, K({N(2)}), STAT_WITHOUT_DATA), 1);
  EXPECT_EQ(Stat(r, K({T()}), STAT_DATA_COUNT), 3);
}

TEST_F(VectorPathTest, VariablesOfOtherMatricesAreNotLinked) {
  MemoryMatrix* other = ds.AddMatrix(50);
  other->AddRecords(1);
  MemoryVariable* foreign = ds.AddVariable(50, 1, VT_LONG, u"чужая");
  ComPtr<IKSReport> r = NewReport(cards);
  r->SetVariable(RF_ROWS, sex);
  ASSERT_EQ(r->Calculate(), S_OK);
  r->SetVariable(RF_STAT, foreign);
  EXPECT_EQ(r->Calculate(), KS_S_NOT_LINKED);
  EXPECT_FALSE(Impl(r)->GetResults().HasResults());
  // From the yearly records, the cards' variables are out of reach too.
  ComPtr<IKSReport> up = NewReport(years);
  up->SetVariable(RF_ROWS, sex);
  EXPECT_EQ(up->Calculate(), KS_S_NOT_LINKED);
}

TEST_F(VectorPathTest, FailuresClearTheResultsAndKeepTheDefinition) {
  ComPtr<IKSReport> r = NewReport(cards);
  r->SetVariable(RF_ROWS, sex);
  r->SetVariable(RF_COLUMNS, kind);
  r->SetVariable(RF_STAT, hba);
  ASSERT_EQ(r->Calculate(), S_OK);
  kind->FailReadAt(2, E_OUTOFMEMORY);
  EXPECT_EQ(r->Calculate(), E_OUTOFMEMORY);
  EXPECT_FALSE(Impl(r)->GetResults().HasResults());
  EXPECT_TRUE(Impl(r)->GetHeaders().rowKeys.empty());
  // The report's own lists hold exactly what the client gave.
  LONG n = 0;
  r->GetVariablesCount(&n);
  EXPECT_EQ(n, 2);
  r->GetStatVariablesCount(&n);
  EXPECT_EQ(n, 1);
  kind->FailReadAt(0, S_OK);
  ASSERT_EQ(r->Calculate(), S_OK);
  EXPECT_EQ(Stat(r, K({T(), T()}), STAT_WITH_DATA), 2);
}

TEST_F(CalculationTest, MissingPartsOfTheServer) {
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS, kind);
  m1->SetProgress(nullptr);
  EXPECT_EQ(r->Calculate(), KS_E_NO_PARENT);
  m1->SetNoContextManager();
  EXPECT_EQ(r->Calculate(), KS_E_NULL_POINTER);
  ComPtr<IKSReport> orphan = MakeObject<CKSReport>();
  EXPECT_EQ(orphan->Calculate(), KS_E_NO_PARENT);
}

TEST_F(ReportTest, ProgressByHundredsAndAbort) {
  struct Case {
    LONG records;
    LONG steps;
  } cases[] = {{250, 3}, {50, 51}, {100, 2}, {0, 1}};
  for (const Case& c : cases) {
    MemoryDataset d;
    MemoryMatrix* m = d.AddMatrix(1);
    m->AddRecords(c.records);
    MemoryVariable* v = d.AddVariable(1, 1, VT_LONG, u"v");
    for (LONG i = 1; i <= c.records; ++i) v->SetLong(i, i % 3);
    ComPtr<IKSReport> r = NewReport(m);
    r->SetVariable(RF_ROWS, v);
    ASSERT_EQ(r->Calculate(), S_OK);
    EXPECT_EQ(d.progress.flags, std::vector<LONG>{PF_CALC_REPORT}) << c.records;
    EXPECT_EQ(d.progress.announced, c.steps) << c.records;
    EXPECT_EQ(d.progress.steps, c.steps) << c.records;
  }
  MemoryDataset d;
  MemoryMatrix* m = d.AddMatrix(1);
  m->AddRecords(500);
  MemoryVariable* v = d.AddVariable(1, 1, VT_LONG, u"v");
  ComPtr<IKSReport> r = NewReport(m);
  r->SetVariable(RF_ROWS | RF_OUT_EMPTY, v);
  d.progress.abortAtStep = 2;
  EXPECT_EQ(r->Calculate(), KS_E_ABORTED);
  EXPECT_FALSE(d.progress.abort);  // the flag is cleared
  EXPECT_FALSE(Impl(r)->GetResults().HasResults());
  d.progress.Reset();
  d.progress.abort = true;  // an abort left from before does not stop the next run
  EXPECT_EQ(r->Calculate(), S_OK);
  EXPECT_EQ(Stat(r, K({T()}), STAT_COUNT), 500);
}

// Stale computed variables of the report are recalculated before the pass
// announces its steps, so that their runs' progress does not nest in the
// pass's; a stop in such a run stops the report, another failure is left to
// the pass, and a pass over no records recalculates nothing.
TEST_F(ReportTest, StaleVariablesAreRecalculatedBeforeThePass) {
  struct Case {
    const char* name;
    LONG records;
    HRESULT calculated;  // what the stale variables' runs answer
    HRESULT expected;
    std::vector<LONG> flags;
  } cases[] = {
      {"stale row and statistic", 250, S_OK, S_OK, {PF_CALC_FUNCTION, PF_CALC_FUNCTION, PF_CALC_REPORT}},
      {"stopped in a run", 250, KS_E_ABORTED, KS_E_ABORTED, {PF_CALC_FUNCTION}},
      {"failed run", 250, KS_E_RECALC_FAILED, S_OK, {PF_CALC_FUNCTION, PF_CALC_FUNCTION, PF_CALC_REPORT}},
      {"no records", 0, S_OK, S_OK, {PF_CALC_REPORT}},
  };
  for (const Case& c : cases) {
    for (bool table : {false, true}) {
      MemoryDataset d;
      MemoryMatrix* m = d.AddMatrix(1);
      m->AddRecords(c.records);
      MemoryVariable* row = d.AddVariable(1, 1, VT_LONG, u"row");
      MemoryVariable* fresh = d.AddVariable(1, 2, VT_LONG, u"fresh");
      MemoryVariable* stat = d.AddVariable(1, 3, VT_DOUBLE, u"stat");
      for (LONG i = 1; i <= c.records; ++i) {
        row->SetLong(i, i % 3);
        fresh->SetLong(i, i % 2);
        stat->SetDouble(i, i);
      }
      ComPtr<IKSReport> r = NewReport(m);
      ASSERT_EQ(r->SetVariable(RF_ROWS, row), S_OK);
      ASSERT_EQ(r->SetVariable(RF_COLUMNS, fresh), S_OK);
      ASSERT_EQ(r->SetVariable(RF_STAT, stat), S_OK);
      // Stale since they were added (the inputs changed).
      row->SetFlagBits(VF_RECALCULATE);
      stat->SetFlagBits(VF_RECALCULATE);
      row->calculateResult = stat->calculateResult = c.calculated;
      d.progress.Reset();
      const HRESULT hr = table ? r->TableCalculate() : r->Calculate();
      EXPECT_EQ(hr, c.expected) << c.name << table;
      EXPECT_EQ(d.progress.flags, c.flags) << c.name << table;
      EXPECT_EQ(fresh->calculations, 0) << c.name << table;
      if (c.expected == S_OK) {
        EXPECT_EQ(d.progress.steps, d.progress.announced) << c.name << table;
      } else {
        EXPECT_FALSE(Impl(r)->GetResults().HasResults()) << c.name << table;
      }
    }
  }
}

// The pass reads the cells of the base matrix that can drop a record (row
// and column variables without RF_OUT_EMPTY) ahead of the walk, the one
// most often empty first, and takes single values straight to the key. The
// cells must be those of the plain walk: checked against a reference
// computed here, over enough records for the read order to change midway,
// with empty cells on both axes, a multi-valued axis, statistics with no
// data, NaN and single-value cells (no deviation at n = 1), a selection that
// changes between two calculations of one report, and a selection without
// any data.
TEST_F(ReportTest, CellsReadAheadCountAsTheWalk) {
  MemoryMatrix* m = ds.AddMatrix(1);
  const LONG n = 3000;
  m->AddRecords(n);
  MemoryVariable* a = ds.AddVariable(1, 1, VT_LONG, u"a");
  MemoryVariable* b = ds.AddVariable(1, 2, VT_LONG, u"b");
  MemoryVariable* multi = ds.AddVariable(1, 3, VT_SELECT | VT_MULTI_DATA | VT_STRING, u"m");
  Dict(multi, {{1, "x"}, {2, "y"}, {3, "z"}});
  MemoryVariable* x = ds.AddVariable(1, 4, VT_DOUBLE, u"x");
  // The values of each record as the reference sees them (empty: no data).
  std::vector<std::vector<LONG>> av(n + 1), bv(n + 1), mv(n + 1);
  std::vector<double> xv(n + 1, std::nan(""));
  std::vector<bool> xHas(n + 1, false);
  for (LONG i = 1; i <= n; ++i) {
    if (i % 7 != 0) a->SetLong(i, i % 5), av[i] = {i % 5};
    if (i % 10 == 0) {
      const LONG code = i == 1000 ? 9 : i % 4;  // 9: a cell of one record
      b->SetLong(i, code), bv[i] = {code};
    }
    if (i % 11 != 0) {
      mv[i] = {i % 3 + 1};
      if (i % 4 == 0 && i % 3 != 2) mv[i].push_back(3);
      multi->SetLongs(i, mv[i]);
    }
    if (i % 6 != 0) {
      xv[i] = i % 13 == 0 ? std::nan("") : (i % 9) * 0.5;
      x->SetDouble(i, xv[i]);
      xHas[i] = std::isfinite(xv[i]);
    }
  }
  struct Acc {
    double count = 0, with = 0, without = 0, data = 0, sum = 0, min = 0, max = 0;
  };
  // The reference: every combination of a record's values reaches its cell
  // and the three totals; a cell counts a record once, and takes the value
  // once per combination.
  auto reference = [&](const std::vector<std::vector<LONG>>& rows, const std::vector<std::vector<LONG>>& cols,
                       const std::vector<LONG>& current) {
    std::map<std::pair<LONG, LONG>, Acc> cells;  // -1: the total
    for (LONG r : current) {
      if (rows[r].empty() || cols[r].empty()) continue;
      std::set<std::pair<LONG, LONG>> seen;
      for (LONG y : rows[r])
        for (LONG z : cols[r])
          for (int t = 0; t < 4; ++t) {
            const std::pair<LONG, LONG> key{t & 1 ? -1 : y, t & 2 ? -1 : z};
            Acc& c = cells[key];
            const bool first = seen.insert(key).second;
            if (first) c.count += 1;
            if (!xHas[r]) {
              if (first) c.without += 1;
              continue;
            }
            if (first) c.with += 1;
            c.min = c.data == 0 ? xv[r] : std::min(c.min, xv[r]);
            c.max = c.data == 0 ? xv[r] : std::max(c.max, xv[r]);
            c.data += 1;
            c.sum += xv[r];
          }
    }
    return cells;
  };
  std::vector<LONG> all(n), third, noData{1, 2, 3};
  for (LONG i = 1; i <= n; ++i) all[i - 1] = i;
  for (LONG i = 3; i <= n; i += 3) third.push_back(i);
  struct Case {
    const char* what;
    MemoryVariable *rows, *cols;
    const std::vector<std::vector<LONG>>*rowValues, *colValues;
    std::vector<const std::vector<LONG>*> selections;  // calculated in turn, one report
  };
  const Case cases[] = {
      {"often empty second", a, b, &av, &bv, {&all}},
      {"often empty first", b, a, &bv, &av, {&all}},
      {"multi-valued columns", a, multi, &av, &mv, {&all}},
      {"selection, then all, then a selection again", a, b, &av, &bv, {&third, &all, &third}},
      {"a selection without data", a, b, &av, &bv, {&noData, &all}},
  };
  const auto K2 = [](LONG y, LONG z) { return K({y < 0 ? T() : N(y), z < 0 ? T() : N(z)}); };
  // A count or sum that nothing fed is absent from the cell: 0 here.
  const auto Counted = [](IKSReport* r, const ReportKey& k, LONG stat) {
    return HasStat(r, k, stat) ? Stat(r, k, stat) : 0.0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IKSReport> r = NewReport(m);
    ASSERT_EQ(r->SetVariable(RF_ROWS, c.rows), S_OK);
    ASSERT_EQ(r->SetVariable(RF_COLUMNS, c.cols), S_OK);
    ASSERT_EQ(r->SetVariable(RF_STAT, x), S_OK);
    r->SetStatistics(STAT_COUNT | STAT_WITH_DATA | STAT_WITHOUT_DATA | STAT_DATA_COUNT | STAT_SUM | STAT_MIN |
                     STAT_MAX | STAT_AVER | STAT_SKO_SELECTIVE);
    for (const std::vector<LONG>* current : c.selections) {
      m->SetCurrent(current == &all ? std::vector<LONG>{} : *current);
      ASSERT_EQ(r->Calculate(), S_OK);
      const auto expected = reference(*c.rowValues, *c.colValues, *current);
      ASSERT_EQ(Impl(r)->GetResults().maps[0].Size(), expected.size());
      for (const auto& [key, e] : expected) {
        const ReportKey k = K2(key.first, key.second);
        SCOPED_TRACE(std::to_string(key.first) + " x " + std::to_string(key.second));
        ASSERT_NE(CellOf(r, k), nullptr);
        EXPECT_EQ(Stat(r, k, STAT_COUNT), e.count);
        EXPECT_EQ(Counted(r, k, STAT_WITH_DATA), e.with);
        EXPECT_EQ(Counted(r, k, STAT_WITHOUT_DATA), e.without);
        EXPECT_EQ(Counted(r, k, STAT_DATA_COUNT), e.data);
        EXPECT_EQ(Counted(r, k, STAT_SUM), e.sum);
        EXPECT_EQ(HasStat(r, k, STAT_MIN), e.data > 0);
        if (e.data > 0) {
          EXPECT_EQ(Stat(r, k, STAT_MIN), e.min);
          EXPECT_EQ(Stat(r, k, STAT_MAX), e.max);
          EXPECT_DOUBLE_EQ(Stat(r, k, STAT_AVER), e.sum / e.data);
        }
        EXPECT_EQ(HasStat(r, k, STAT_SKO_SELECTIVE), e.data > 1);
      }
    }
  }
  m->SetAllCurrent();
}

// Every cell of two reports' results alike (same keys, same statistics).
void ExpectSameResults(IKSReport* got, IKSReport* want) {
  const report::ResultMap& g = Impl(got)->GetResults().maps[0];
  const report::ResultMap& w = Impl(want)->GetResults().maps[0];
  ASSERT_EQ(g.Size(), w.Size());
  for (std::size_t i = 0; i < w.Size(); ++i) {
    const report::ResultCell* cell = g.Lookup(w.Cell(i).key);
    ASSERT_NE(cell, nullptr) << "cell " << i;
    EXPECT_EQ(cell->stats.Entries(), w.Cell(i).stats.Entries()) << "cell " << i;
  }
}

// The cells that can drop a record are read a run of records at a time
// where the variable serves runs: the results are those of reading every
// cell by itself, whatever the runs' length (a block-loaded variable gives
// short ones), with a selection, with records added between calculations,
// and a failed read fails the calculation as the cell's read does.
TEST_F(ReportTest, GateRunsCountAsCellByCell) {
  MemoryMatrix* m = ds.AddMatrix(1);
  MemoryVariable* a = ds.AddVariable(1, 1, VT_LONG, u"a");
  MemoryVariable* b = ds.AddVariable(1, 2, VT_DOUBLE, u"b");
  MemoryVariable* x = ds.AddVariable(1, 3, VT_DOUBLE, u"x");
  auto fill = [&](LONG from, LONG to) {
    for (LONG i = from; i <= to; ++i) {
      if (i % 7 != 0) a->SetLong(i, i % 5);
      if (i % 10 == 0 || i % 97 == 1) b->SetDouble(i, i % 4 * 0.25);
      if (i % 6 != 0) x->SetDouble(i, i % 13 == 0 ? std::nan("") : (i % 9) * 0.5);
    }
  };
  m->AddRecords(2500);
  fill(1, 2500);
  auto report = [&] {
    ComPtr<IKSReport> r = NewReport(m);
    EXPECT_EQ(r->SetVariable(RF_ROWS, a), S_OK);
    EXPECT_EQ(r->SetVariable(RF_COLUMNS, b), S_OK);
    EXPECT_EQ(r->SetVariable(RF_STAT, x), S_OK);
    r->SetStatistics(STAT_COUNT | STAT_WITH_DATA | STAT_WITHOUT_DATA | STAT_DATA_COUNT | STAT_SUM | STAT_MIN |
                     STAT_MAX);
    return r;
  };
  // Runs of a and b: 0 as many as asked, n at most n records, -1 none.
  struct Mode {
    const char* what;
    LONG aRun, bRun;
  };
  const Mode modes[] = {{"whole columns", 0, 0}, {"short runs", 7, 3}, {"one of two by runs", -1, 5}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.what);
    ComPtr<IKSReport> byCell = report(), byRun = report();
    auto calculate = [&](const std::vector<LONG>& current, const char* when) {
      SCOPED_TRACE(when);
      m->SetCurrent(current);
      a->SetColumnRun(-1), b->SetColumnRun(-1);
      ASSERT_EQ(byCell->Calculate(), S_OK);
      a->SetColumnRun(mode.aRun), b->SetColumnRun(mode.bRun);
      ASSERT_EQ(byRun->Calculate(), S_OK);
      ExpectSameResults(byRun, byCell);
    };
    std::vector<LONG> third, scattered;
    for (LONG i = 2; i <= 2500; i += 3) third.push_back(i);
    for (LONG i = 1; i <= 2500; i += 211) scattered.push_back(i);
    calculate({}, "all");
    calculate(third, "a selection");
    calculate(scattered, "a scattered selection");
    const LONG first = m->AddRecords(130);
    fill(first, first + 129);
    calculate({}, "records added");
    calculate(third, "records added, a selection");
  }
  // A failed read of the second column fails the calculation alike.
  m->SetAllCurrent();
  b->FailReadAt(1500, E_ACCESSDENIED);
  HRESULT expected = S_OK;
  for (LONG run : {-1, 0, 40}) {
    SCOPED_TRACE(run);
    b->SetColumnRun(run);
    ComPtr<IKSReport> r = report();
    const HRESULT hr = r->Calculate();
    if (run < 0) expected = hr;
    EXPECT_NE(expected, S_OK);
    EXPECT_EQ(hr, expected);
  }
  b->FailReadAt(0, S_OK);
  b->SetColumnRun(0), a->SetColumnRun(0);
}

// Every map of two reports' results alike: the same cells in the same order,
// with the same statistics.
void ExpectSameCells(IKSReport* got, IKSReport* want) {
  const report::Results& g = Impl(got)->GetResults();
  const report::Results& w = Impl(want)->GetResults();
  ASSERT_EQ(g.maps.size(), w.maps.size());
  for (std::size_t s = 0; s < w.maps.size(); ++s) {
    ASSERT_EQ(g.maps[s].Size(), w.maps[s].Size()) << "map " << s;
    for (std::size_t i = 0; i < w.maps[s].Size(); ++i) {
      ASSERT_TRUE(g.maps[s].Cell(i).key == w.maps[s].Cell(i).key) << "map " << s << ", cell " << i;
      EXPECT_EQ(g.maps[s].Cell(i).stats.Entries(), w.maps[s].Cell(i).stats.Entries())
          << "map " << s << ", cell " << i;
      // The running sums that dispersions come from, too.
      const report::Accumulator &ga = g.maps[s].Acc(i), &wa = w.maps[s].Acc(i);
      EXPECT_EQ(ga.runCount, wa.runCount) << "map " << s << ", cell " << i;
      if (wa.runCount > 0) {
        EXPECT_EQ(ga.shift, wa.shift) << "map " << s << ", cell " << i;
        EXPECT_EQ(ga.shiftedSum, wa.shiftedSum) << "map " << s << ", cell " << i;
        EXPECT_EQ(ga.shiftedSqSum, wa.shiftedSqSum) << "map " << s << ", cell " << i;
      }
    }
  }
}

// Where every row and column variable is a single number of the base
// record, the pass finds a record's combination by the ordinals of its
// values, and adds the counts, and the whole numbers of a statistic
// variable, to the cells after the walk. The results (the cells, the order
// they were made in and their statistics) are those of reading every cell
// by itself: for whole codes, negative and fractional values, -0 and +0,
// NaN, numbers too large for the table of whole numbers, three variables,
// more distinct values than the table of combinations takes, statistics of
// fractions, of whole numbers with gaps, of whole numbers until a -0 or one
// too large for exact sums comes, of several variables, a selection, and
// results that a second pass adds to.
TEST_F(ReportTest, CombinationsByValueCountAsCellByCell) {
  MemoryMatrix* m = ds.AddMatrix(1);
  const LONG n = 6000;
  m->AddRecords(n);
  MemoryVariable* a = ds.AddVariable(1, 1, VT_DOUBLE, u"a");
  MemoryVariable* b = ds.AddVariable(1, 2, VT_LONG, u"b");
  MemoryVariable* c = ds.AddVariable(1, 3, VT_DOUBLE, u"c");
  MemoryVariable* d = ds.AddVariable(1, 4, VT_DOUBLE, u"d");
  MemoryVariable* x = ds.AddVariable(1, 5, VT_DOUBLE, u"x");
  MemoryVariable* whole = ds.AddVariable(1, 6, VT_LONG, u"w");
  MemoryVariable* large = ds.AddVariable(1, 7, VT_DOUBLE, u"l");
  MemoryVariable* zero = ds.AddVariable(1, 8, VT_DOUBLE, u"z");
  const double odd[] = {-0.0, 0.0, -3, 2.5, 70000, 1e300, std::nan(""), 65535, 65536, 7, 1.0 / 3};
  for (LONG i = 1; i <= n; ++i) {
    if (i % 9 != 0) a->SetDouble(i, odd[i % 11]);
    if (i % 4 != 1) b->SetLong(i, i % 6 - 2);
    c->SetDouble(i, i * 0.5);           // a value of its own in every record
    if (i % 3 != 0) d->SetDouble(i, n - i);  // likewise, where it has one
    if (i % 5 != 0) x->SetDouble(i, i % 8 == 0 ? std::nan("") : (i % 7) * 0.1 + 1e6);
    if (i % 7 != 0) whole->SetLong(i, (i * 37) % 101 - 50);
    large->SetDouble(i, i == 4500 ? 1e9 + 1 : i % 13 == 0 ? std::nan("") : 1e6 - i % 17);
    zero->SetDouble(i, i == 3000 ? -0.0 : i % 3 == 0 ? 0.0 : i % 11 - 5.0);
  }
  struct Case {
    const char* what;
    std::vector<MemoryVariable*> rows, cols;
  };
  const Case cases[] = {
      {"two variables", {a}, {b}},
      {"three variables", {a, b}, {c}},
      {"more combinations than the table takes", {c}, {d}},
  };
  std::vector<LONG> third;
  for (LONG i = 2; i <= n; i += 3) third.push_back(i);
  struct Statistics {
    const char* what;
    std::vector<MemoryVariable*> vars;
  };
  const Statistics statistics[] = {
      {"counts", {}},
      {"fractions", {x}},
      {"whole numbers", {whole}},
      {"one too large", {large}},
      {"-0", {zero}},
      {"three variables", {whole, large, zero}},
  };
  for (const Case& k : cases) {
    for (const Statistics& stat : statistics) {
      SCOPED_TRACE(std::string(k.what) + ", " + stat.what);
      auto report = [&] {
        ComPtr<IKSReport> r = NewReport(m);
        for (MemoryVariable* v : k.rows) EXPECT_EQ(r->SetVariable(RF_ROWS, v), S_OK);
        for (MemoryVariable* v : k.cols) EXPECT_EQ(r->SetVariable(RF_COLUMNS, v), S_OK);
        for (MemoryVariable* v : stat.vars) EXPECT_EQ(r->SetVariable(RF_STAT, v), S_OK);
        if (!stat.vars.empty())
          r->SetStatistics(STAT_COUNT | STAT_WITH_DATA | STAT_WITHOUT_DATA | STAT_DATA_COUNT | STAT_SUM | STAT_MIN |
                           STAT_MAX | STAT_AVER | STAT_SKO_SELECTIVE | STAT_DISP_GENERAL);
        return r;
      };
      ComPtr<IKSReport> byCell = report(), byValue = report();
      auto both = [&](const std::vector<LONG>& current, const char* when, auto&& calculate) {
        SCOPED_TRACE(when);
        m->SetCurrent(current);
        for (MemoryVariable* v : {a, b, c, d}) v->SetColumnRun(-1);
        ASSERT_EQ(calculate(byCell.Get()), S_OK);
        for (MemoryVariable* v : {a, b, c, d}) v->SetColumnRun(0);
        ASSERT_EQ(calculate(byValue.Get()), S_OK);
        ExpectSameCells(byValue, byCell);
      };
      const auto calculate = [](IKSReport* r) { return r->Calculate(); };
      const auto addTwice = [](IKSReport* r) {
        HRESULT hr = r->CollectData();
        if (hr == S_OK) hr = r->CollectData();
        return hr == S_OK ? r->CalculateAndFinish() : hr;
      };
      both({}, "all", calculate);
      both(third, "a selection", calculate);
      both({}, "two passes", addTwice);
      both(third, "two passes over a selection", addTwice);
    }
  }
  m->SetAllCurrent();
  for (MemoryVariable* v : {a, b, c, d}) v->SetColumnRun(0);
}

// The records that a row or column variable drops are passed over a run at
// a time: the progress steps and an abort come as record by record.
TEST_F(ReportTest, DroppedRecordsStepAndAbortAsOneByOne) {
  MemoryMatrix* m = ds.AddMatrix(1);
  m->AddRecords(1050);
  MemoryVariable* sparse = ds.AddVariable(1, 1, VT_LONG, u"s");
  MemoryVariable* full = ds.AddVariable(1, 2, VT_LONG, u"f");
  for (LONG i = 1; i <= 1050; ++i) {
    if (i % 250 == 0 || i > 1040) sparse->SetLong(i, i % 2);
    full->SetLong(i, i % 3);
  }
  ComPtr<IKSReport> r = NewReport(m);
  ASSERT_EQ(r->SetVariable(RF_ROWS, sparse), S_OK);
  ASSERT_EQ(r->SetVariable(RF_COLUMNS, full), S_OK);
  ASSERT_EQ(r->Calculate(), S_OK);
  EXPECT_EQ(ds.progress.announced, 11);
  EXPECT_EQ(ds.progress.steps, 11);
  EXPECT_EQ(Stat(r, K({T(), T()}), STAT_COUNT), 14);
  EXPECT_EQ(Stat(r, K({N(0), T()}), STAT_COUNT), 9);
  for (LONG at : {1, 3, 10}) {
    SCOPED_TRACE(at);
    ds.progress.Reset();
    ds.progress.abortAtStep = at;
    EXPECT_EQ(r->Calculate(), KS_E_ABORTED);
    EXPECT_EQ(ds.progress.steps, at);
    EXPECT_FALSE(Impl(r)->GetResults().HasResults());
  }
  ds.progress.Reset();
}

// The walk reads the cells of the variables of vector matrices a run of
// records at a time where it goes through them in order, and cell by cell
// where it jumps (records shared by cards, or referred to out of order):
// the results are those of reading every cell on its own, for numbers,
// multiple codes and links, over all records and over selections.
TEST_F(ReportTest, CellRunsOfVectorMatricesCountAsCellByCell) {
  MemoryMatrix* cards = ds.AddMatrix(1);
  MemoryVariable* link = ds.AddVariable(1, 25, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, u"Годы", 2);
  MemoryMatrix* years = ds.Matrix(2);
  MemoryVariable* year = ds.AddVariable(2, 1, VT_LONG, u"Год");
  MemoryVariable* codes = ds.AddVariable(2, 2, VT_SELECT | VT_MULTI_DATA | VT_STRING, u"Коды");
  Dict(codes, {{1, "a"}, {2, "b"}, {3, "c"}});
  MemoryVariable* hba = ds.AddVariable(2, 3, VT_DOUBLE, u"HbA1c");
  constexpr LONG kCards = 3000;
  cards->AddRecords(kCards);
  // The first half of the cards own their yearly records, in order; the
  // second half refer to records of the first half here and there, and
  // some cards to none.
  for (LONG c = 1; c <= kCards / 2; ++c) {
    if (c % 11 == 0) continue;
    const LONG first = ds.AddLinked(link, c, 1 + c % 3);
    for (LONG y = first; y < first + 1 + c % 3; ++y) {
      if (y % 13) year->SetLong(y, 2015 + y % 6);
      if (y % 4) codes->SetLongs(y, y % 5 == 0 ? std::vector<LONG>{1, 3} : std::vector<LONG>{1 + y % 3});
      if (y % 7) hba->SetDouble(y, 5 + (y % 40) * 0.25);
    }
  }
  const LONG linked = years->RecordCount();
  std::uint32_t seed = 99;
  for (LONG c = kCards / 2 + 1; c <= kCards; ++c) {
    if (c % 5 == 0) continue;
    seed = seed * 1103515245u + 12345u;
    const LONG a = 1 + static_cast<LONG>((seed >> 8) % static_cast<std::uint32_t>(linked));
    const LONG b = 1 + static_cast<LONG>((seed >> 4) % static_cast<std::uint32_t>(linked));
    ds.Link(link, c, a == b ? std::vector<LONG>{a} : std::vector<LONG>{b, a});
  }
  auto report = [&] {
    ComPtr<IKSReport> r = NewReport(cards);
    EXPECT_EQ(r->SetVariable(RF_ROWS, year), S_OK);
    EXPECT_EQ(r->SetVariable(RF_COLUMNS | RF_OUT_EMPTY, codes), S_OK);
    EXPECT_EQ(r->SetVariable(RF_STAT, hba), S_OK);
    r->SetStatistics(STAT_COUNT | STAT_WITH_DATA | STAT_DATA_COUNT | STAT_SUM | STAT_MIN | STAT_MAX);
    return r;
  };
  std::vector<std::vector<LONG>> selections(3);  // all, a third, scattered cards
  for (LONG i = 2; i <= kCards; i += 3) selections[1].push_back(i);
  for (LONG i = 1; i <= kCards; i += 97) selections[2].push_back(i);
  for (LONG run : {0, 7, 1}) {
    SCOPED_TRACE(run);
    for (const std::vector<LONG>& current : selections) {
      cards->SetCurrent(current);
      for (MemoryVariable* v : {link, year, codes, hba}) v->SetColumnRun(-1);
      ComPtr<IKSReport> byCell = report();
      ASSERT_EQ(byCell->Calculate(), S_OK);
      for (MemoryVariable* v : {link, year, codes, hba}) v->SetColumnRun(run);
      ComPtr<IKSReport> byRun = report();
      ASSERT_EQ(byRun->Calculate(), S_OK);
      ExpectSameResults(byRun, byCell);
    }
  }
  for (MemoryVariable* v : {link, year, codes, hba}) v->SetColumnRun(0);
}

// The walk goes a batch of base records at a time, each step over every
// path of the batch: the results must be those of the walk record by record
// to the last bit (sums of fractions add in the same order, the cells and the
// string table are made in the same order, so the HTML is the same), and so
// must the progress. The register has cards with yearly records (shared and
// out of order for some cards, none for others) and complications under the
// yearly records, empty and not-a-number cells, multi-valued codes and
// numbers, a text variable, and enough cards for several batches; reports
// with links on the axes and on the statistics' own paths (several
// statistic variables on one path), empty links kept and dropped, gates, no
// axis at all, under contexts of each matrix.
TEST_F(ReportTest, BatchWalkCountsAsRecordByRecord) {
  MemoryMatrix* cards = ds.AddMatrix(1);
  MemoryVariable* age = ds.AddVariable(1, 1, VT_DOUBLE, u"Возраст");
  MemoryVariable* name = ds.AddVariable(1, 2, VT_STRING, u"Имя");
  MemoryVariable* sex = ds.AddVariable(1, 9, VT_SELECT | VT_STRING, u"Пол");
  Dict(sex, {{1, "м"}, {2, "ж"}});
  MemoryVariable* link = ds.AddVariable(1, 25, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, u"Годы", 2);
  MemoryMatrix* years = ds.Matrix(2);
  MemoryVariable* year = ds.AddVariable(2, 1, VT_LONG, u"Год");
  MemoryVariable* codes = ds.AddVariable(2, 2, VT_SELECT | VT_MULTI_DATA | VT_STRING, u"Коды");
  Dict(codes, {{1, "a"}, {2, "b"}, {3, "c"}});
  MemoryVariable* hba = ds.AddVariable(2, 3, VT_DOUBLE, u"HbA1c");
  MemoryVariable* doses = ds.AddVariable(2, 4, VT_DOUBLE | VT_MULTI_DATA, u"Дозы");
  MemoryVariable* complLink = ds.AddVariable(2, 7, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, u"Осложнения", 3);
  MemoryMatrix* complications = ds.Matrix(3);
  MemoryVariable* kind = ds.AddVariable(3, 1, VT_LONG, u"Вид");
  MemoryVariable* stage = ds.AddVariable(3, 2, VT_DOUBLE, u"Стадия");
  constexpr LONG kCards = 1300;
  cards->AddRecords(kCards);
  for (LONG c = 1; c <= kCards; ++c) {
    if (c % 13) sex->SetLong(c, 1 + c % 2);
    if (c % 6) age->SetDouble(c, c % 29 == 0 ? std::nan("") : 0.1 * (c % 70));
    if (c % 4 == 0) name->SetText(c, c % 8 ? u"Анна" : u"Иван");
    if (c % 9 == 0) continue;  // no yearly records
    if (c % 17 == 0 && years->RecordCount() > 40) {
      // Records of other cards, backwards.
      const LONG last = years->RecordCount();
      ds.Link(link, c, {last - 3, last - 40});
      continue;
    }
    const LONG first = ds.AddLinked(link, c, 1 + c % 4);
    for (LONG y = first; y < first + 1 + c % 4; ++y) {
      if (y % 11) year->SetLong(y, 2015 + y % 5);
      if (y % 5) codes->SetLongs(y, y % 7 == 0 ? std::vector<LONG>{1, 3} : std::vector<LONG>{1 + y % 3});
      if (y % 8) hba->SetDouble(y, y % 31 == 0 ? std::nan("") : 5 + 0.1 * (y % 37));
      if (y % 6) doses->SetDoubles(y, {0.1 * (y % 7), 0.37 * (y % 5) + 1e-9, 7.3});
      if (y % 3 == 0) continue;  // no complications
      const LONG k = ds.AddLinked(complLink, y, y % 3);
      for (LONG x = k; x < k + y % 3; ++x) {
        if (x % 10) kind->SetLong(x, x % 4);
        if (x % 6) stage->SetDouble(x, 0.3 * (x % 9) + 0.01 * (x % 7));
      }
    }
  }
  struct Axis {
    LONG flags;
    MemoryVariable* v;
  };
  struct Shape {
    const char* what;
    std::vector<Axis> axis;
    std::vector<MemoryVariable*> stats;
  };
  const Shape shapes[] = {
      {"yearly and complication rows, empty complications kept, a card column after the links",
       {{RF_ROWS, year}, {RF_COLUMNS | RF_OUT_EMPTY, kind}, {RF_COLUMNS, sex}},
       {hba, stage}},
      {"multi-valued codes, statistics on paths of their own",
       {{RF_ROWS | RF_OUT_EMPTY, sex}, {RF_COLUMNS | RF_OUT_EMPTY, codes}},
       {stage, kind, age, doses}},
      {"empty complications dropped, a text row", {{RF_ROWS, name}, {RF_COLUMNS, kind}}, {hba, doses}},
      {"gates only", {{RF_ROWS, age}, {RF_COLUMNS, sex}}, {kind, hba}},
      {"no axis", {}, {stage, hba}},
      {"counts only", {{RF_ROWS | RF_OUT_EMPTY, year}, {RF_COLUMNS, codes}}, {}},
  };
  std::vector<LONG> someCards, someYears, someComplications;
  for (LONG c = 2; c <= kCards; c += 3) someCards.push_back(c);
  for (LONG y = 1; y <= years->RecordCount(); ++y)
    if (y % 4 != 1) someYears.push_back(y);
  for (LONG x = 1; x <= complications->RecordCount(); ++x)
    if (x % 5) someComplications.push_back(x);
  struct Contexts {
    const char* what;
    const std::vector<LONG>*cards, *years, *complications;
  };
  const std::vector<LONG> all;
  const Contexts contexts[] = {{"all records", &all, &all, &all},
                               {"yearly records and complications selected", &all, &someYears, &someComplications},
                               {"a third of the cards", &someCards, &someYears, &all}};
  auto calculate = [&](const Shape& shape, bool batch, MemoryProgress* progress) {
    ComPtr<IKSReport> r = NewReport(cards);
    for (const Axis& a : shape.axis) EXPECT_EQ(r->SetVariable(a.flags, a.v), S_OK);
    for (MemoryVariable* v : shape.stats) EXPECT_EQ(r->SetVariable(RF_STAT, v), S_OK);
    r->SetStatistics(STAT_COUNT | STAT_WITH_DATA | STAT_WITHOUT_DATA | STAT_DATA_COUNT | STAT_SUM | STAT_SQSUM |
                     STAT_MIN | STAT_MAX | STAT_SHARE | STAT_AVER | STAT_SKO_SELECTIVE | STAT_DISP_GENERAL);
    report::SetBatchWalk(batch);
    ds.progress.Reset();
    EXPECT_EQ(r->Calculate(), S_OK);
    report::SetBatchWalk(true);
    *progress = ds.progress;
    return r;
  };
  for (const Contexts& c : contexts) {
    SCOPED_TRACE(c.what);
    cards->SetCurrent(*c.cards);
    years->SetCurrent(*c.years);
    complications->SetCurrent(*c.complications);
    // The vector records tested by the bits of the combination, or record
    // by record.
    for (int i = 0; i < 2 * static_cast<int>(std::size(shapes)); ++i) {
      const Shape& shape = shapes[i / 2];
      const bool bits = i % 2 == 0;
      SCOPED_TRACE(shape.what);
      SCOPED_TRACE(bits ? "bits" : "record by record");
      years->SetGiveBits(bits);
      complications->SetGiveBits(bits);
      MemoryProgress byRecordProgress, byBatchProgress;
      ComPtr<IKSReport> byRecord = calculate(shape, false, &byRecordProgress);
      ComPtr<IKSReport> byBatch = calculate(shape, true, &byBatchProgress);
      const report::Results& want = Impl(byRecord)->GetResults();
      const report::Results& got = Impl(byBatch)->GetResults();
      EXPECT_EQ(got.strings, want.strings);
      ASSERT_EQ(got.maps.size(), want.maps.size());
      for (std::size_t m = 0; m < want.maps.size(); ++m) {
        ASSERT_EQ(got.maps[m].Size(), want.maps[m].Size()) << "map " << m;
        EXPECT_GT(want.maps[m].Size(), shape.axis.empty() ? 0u : 1u) << "map " << m;
        for (std::size_t i = 0; i < want.maps[m].Size(); ++i) {
          // Made in the same order, with the same statistics to the bit.
          EXPECT_EQ(got.maps[m].Cell(i).key, want.maps[m].Cell(i).key) << "map " << m << " cell " << i;
          EXPECT_EQ(got.maps[m].Cell(i).stats.Entries(), want.maps[m].Cell(i).stats.Entries())
              << "map " << m << " cell " << i;
        }
      }
      EXPECT_EQ(Html(byBatch), Html(byRecord));
      EXPECT_EQ(byBatchProgress.steps, byRecordProgress.steps);
      EXPECT_EQ(byBatchProgress.announced, byRecordProgress.announced);
    }
  }
  years->SetGiveBits(true);
  complications->SetGiveBits(true);
  cards->SetAllCurrent();
  years->SetAllCurrent();
  complications->SetAllCurrent();
  // An abort in the middle of a batch stops the calculation as well.
  ComPtr<IKSReport> r = NewReport(cards);
  ASSERT_EQ(r->SetVariable(RF_ROWS, year), S_OK);
  ds.progress.Reset();
  ds.progress.abortAtStep = 3;
  EXPECT_EQ(r->Calculate(), KS_E_ABORTED);
  EXPECT_EQ(ds.progress.steps, 3);
  EXPECT_FALSE(Impl(r)->GetResults().HasResults());
}

}  // namespace
}  // namespace tessel::testing
