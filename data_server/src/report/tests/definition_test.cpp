// The report definition: variables in their roles, statistics with the ones
// they imply, settings and flag resets, normalisation, and the getters.
#include "report_fixture.h"

namespace tessel::testing {
namespace {

// Sets up one variable for each role and a report that is still empty. The tests check what the
// setters store and none of them calculates, so the register needs no values.
class DefinitionTest : public ReportTest {
 protected:
  void SetUp() override {
    m1 = ds.AddMatrix(1);
    m1->AddRecords(3);
    r1 = ds.AddVariable(1, 1, VT_SELECT | VT_STRING, u"r1");
    r2 = ds.AddVariable(1, 2, VT_LONG, u"r2");
    c1 = ds.AddVariable(1, 3, VT_SELECT | VT_STRING, u"c1");
    s1 = ds.AddVariable(1, 4, VT_DOUBLE, u"s1");
    vec = ds.AddVariable(1, 25, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, u"years", 2);
    report = NewReport(m1);
  }
  MemoryMatrix* m1 = nullptr;
  MemoryVariable *r1 = nullptr, *r2 = nullptr, *c1 = nullptr, *s1 = nullptr, *vec = nullptr;
  ComPtr<IKSReport> report;
};

// The column variable is added first on purpose of the check: numbering goes by axis, rows before
// columns, and by order of adding within an axis.
TEST_F(DefinitionTest, VariablesTakeTheirRolesInOrder) {
  ASSERT_EQ(report->SetVariable(RF_COLUMNS | RF_OUT_TOTAL, c1), S_OK);
  ASSERT_EQ(report->SetVariable(RF_ROWS, r1), S_OK);
  ASSERT_EQ(report->SetVariable(RF_ROWS | RF_OUT_EMPTY, r2), S_OK);
  ASSERT_EQ(report->SetVariable(RF_STAT, s1), S_OK);
  LONG n = 0;
  report->GetVariablesCount(&n);
  // The statistic variable s1 is left out of this count; it has a count and a numbering of its
  // own.
  EXPECT_EQ(n, 3);
  report->GetRowVariablesCount(&n);
  EXPECT_EQ(n, 2);
  report->GetColVariablesCount(&n);
  EXPECT_EQ(n, 1);
  report->GetStatVariablesCount(&n);
  EXPECT_EQ(n, 1);
  // Rows first (r1, r2), then the column c1 with its flags.
  const std::pair<IKSVariable*, LONG> expected[] = {
      {r1, RF_ROWS}, {r2, RF_ROWS | RF_OUT_EMPTY}, {c1, RF_COLUMNS | RF_OUT_TOTAL}};
  for (LONG i = 1; i <= 3; ++i) {
    ComPtr<IKSVariable> v;
    LONG flags = 0;
    ASSERT_EQ(report->GetVariable(i, v.Put(), &flags), S_OK);
    EXPECT_EQ(v.Get(), expected[i - 1].first) << i;
    // The flags come back whole, with the role bit and the output options together.
    EXPECT_EQ(flags, expected[i - 1].second) << i;
  }
  ComPtr<IKSVariable> v;
  LONG flags = 7;
  // A bad index clears both out parameters: the 7 becomes 0 and the pointer is empty.
  EXPECT_EQ(report->GetVariable(4, v.Put(), &flags), KS_E_BAD_INDEX);
  EXPECT_FALSE(v);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(report->GetStatVariable(1, v.Put()), S_OK);
  EXPECT_EQ(v.Get(), static_cast<IKSVariable*>(s1));
  // Statistic variables are numbered from 1 as well, so 0 is refused.
  EXPECT_EQ(report->GetStatVariable(0, v.Put()), KS_E_BAD_INDEX);
}

// Each refusal has its own code, and a refused variable must leave the definition as it was.
TEST_F(DefinitionTest, RefusedVariables) {
  EXPECT_EQ(report->SetVariable(RF_ROWS, nullptr), KS_S_EMPTY_ARGUMENT);
  EXPECT_EQ(report->SetVariable(RF_ROWS, vec), S_FALSE);  // vector variable
  ASSERT_EQ(report->SetVariable(RF_ROWS, r1), S_OK);
  // A variable can hold one role at a time. The counts below show that r1 stays a row variable and
  // is not added as a statistic one.
  EXPECT_EQ(report->SetVariable(RF_STAT, r1), KS_S_CODE_IN_USE);
  LONG n = 0;
  report->GetVariablesCount(&n);
  EXPECT_EQ(n, 1);
  report->GetStatVariablesCount(&n);
  EXPECT_EQ(n, 0);

  // A report read back by the class factory has no base matrix.
  ComPtr<IKSReport> orphan = MakeObject<CKSReport>();
  EXPECT_EQ(orphan->SetVariable(RF_ROWS, r2), KS_E_NO_PARENT);
  ComPtr<IKSMatrix> parent;
  // A missing parent is no error: the call succeeds and hands back an empty pointer.
  EXPECT_EQ(orphan->GetParent(parent.Put()), S_OK);
  EXPECT_FALSE(parent);
  EXPECT_EQ(report->GetParent(parent.Put()), S_OK);
  EXPECT_EQ(parent.Get(), static_cast<IKSMatrix*>(m1));
}

TEST_F(DefinitionTest, KeysHoldAtMostEightRowAndColumnVariables) {
  // Codes 100 to 107 fill all eight places with row variables.
  for (LONG code = 100; code < 108; ++code)
    ASSERT_EQ(report->SetVariable(RF_ROWS, ds.AddVariable(1, code, VT_LONG)), S_OK);
  // The ninth variable goes to the other axis and is refused all the same, because rows and
  // columns share one limit.
  EXPECT_EQ(report->SetVariable(RF_COLUMNS, ds.AddVariable(1, 108, VT_LONG)), KS_S_FORBIDDEN);
  // Statistic variables do not count.
  EXPECT_EQ(report->SetVariable(RF_STAT, s1), S_OK);
}

// Adding a variable marked VF_RECALCULATE runs its computation once, at the moment it is added. A
// variable without the mark is left alone.
TEST_F(DefinitionTest, StaleComputedVariableIsRecomputedWhenAdded) {
  r2->SetFlagBits(VF_RECALCULATE);
  ASSERT_EQ(report->SetVariable(RF_ROWS, r2), S_OK);
  EXPECT_EQ(r2->calculations, 1);
  ASSERT_EQ(report->SetVariable(RF_ROWS, r1), S_OK);
  EXPECT_EQ(r1->calculations, 0);
}

// The definition keeps two things apart: the list of statistics the client asked for, and a mask
// that also holds what these need. STAT_AVER alone is one entry in the list, but three bits in the
// mask, since an average needs the sum and the number of values.
TEST_F(DefinitionTest, StatisticsImplyWhatTheyNeed) {
  struct Case {
    LONG set;
    std::vector<LONG> ids;
    // The full mask, compared exactly, so a missing or a surplus implied bit fails the case.
    LONG mask;
  } cases[] = {
      {STAT_AVER, {STAT_AVER}, STAT_AVER | STAT_DATA_COUNT | STAT_SUM},
      {STAT_SHARE, {STAT_SHARE}, STAT_SHARE | STAT_COUNT | STAT_WITH_DATA},
      {STAT_COUNT | STAT_ERROR,
       {STAT_COUNT, STAT_ERROR},
       STAT_COUNT | STAT_ERROR | STAT_DATA_COUNT | STAT_SUM | STAT_SQSUM},
      {STAT_USER1, {STAT_USER1}, STAT_USER1 | STAT_DATA_COUNT | STAT_SUM | STAT_SQSUM},
      {STAT_MIN | STAT_MAX, {STAT_MIN, STAT_MAX}, STAT_MIN | STAT_MAX},
  };
  for (const Case& c : cases) {
    // SetStatistics replaces the earlier choice. The cases share one report, and leftovers of the
    // case before would spoil the exact comparison.
    ASSERT_EQ(report->SetStatistics(c.set), S_OK);
    LONG n = 0;
    report->GetSetStatisticCount(&n);
    ASSERT_EQ(n, static_cast<LONG>(c.ids.size())) << c.set;
    for (LONG i = 1; i <= n; ++i) {
      LONG id = 0;
      report->GetIDSetStatistic(i, &id);
      // The public getters list the requested statistics only; the implied ones are visible in the
      // mask alone.
      EXPECT_EQ(id, c.ids[i - 1]) << c.set;
    }
    EXPECT_EQ(Impl(report)->Definition().statMask, c.mask) << c.set;
  }
  LONG id = 9;
  // The last case left two entries, so index 3 is past the end and the id is cleared from 9 to 0.
  EXPECT_EQ(report->GetIDSetStatistic(3, &id), KS_E_BAD_INDEX);
  EXPECT_EQ(id, 0);
}

TEST_F(DefinitionTest, ResetStatistics) {
  // The mask now holds STAT_DATA_COUNT and STAT_SUM as well, both implied by STAT_AVER.
  report->SetStatistics(STAT_COUNT | STAT_AVER | STAT_MAX);
  // An implied statistic has no entry of its own.
  report->ResetStatistics(STAT_SUM | STAT_MAX);
  // STAT_MAX loses its entry. STAT_SUM had none, so the list keeps the count and the average.
  EXPECT_EQ(Impl(report)->Definition().statIds, (std::vector<LONG>{STAT_COUNT, STAT_AVER}));
  // The bits named in the call leave the mask directly. STAT_SUM goes too, and the remaining
  // STAT_AVER does not bring it back.
  EXPECT_EQ(Impl(report)->Definition().statMask, STAT_COUNT | STAT_AVER | STAT_DATA_COUNT);
  // The whole mask restores the default: STAT_COUNT without statistic
  // variables, STAT_WITH_DATA with them.
  report->ResetStatistics(Impl(report)->Definition().statMask);
  // Emptying the choice never leaves a report without a statistic; here the default is the plain
  // count.
  EXPECT_EQ(Impl(report)->Definition().statIds, (std::vector<LONG>{STAT_COUNT}));
  report->SetVariable(RF_STAT, s1);
  report->SetStatistics(STAT_AVER);
  // These three bits are the whole mask that STAT_AVER sets up, so the default returns, this time
  // the one for reports with a statistic variable.
  report->ResetStatistics(STAT_AVER | STAT_DATA_COUNT | STAT_SUM);
  EXPECT_EQ(Impl(report)->Definition().statIds, (std::vector<LONG>{STAT_WITH_DATA}));
  EXPECT_EQ(report->ResetStatistics(0), S_OK);
}

// A reset flips bits instead of clearing them, provided the argument shares at least one bit with
// the current value. Otherwise the call changes nothing.
TEST_F(DefinitionTest, SettingsAndFlagsResetByExclusiveOr) {
  auto settings = [&] { return Impl(report)->Definition().settings; };
  EXPECT_EQ(settings(), SET_ABS);
  report->SetSettings(SET_PER_ROW);
  // SET_PER_ROW is on and is flipped off; SET_PER_COL is off and is flipped on by the same call.
  report->ResetSettings(SET_PER_ROW | SET_PER_COL);
  EXPECT_EQ(settings(), SET_ABS | SET_PER_COL);
  report->ResetSettings(SET_PER_ROW);  // shares no bit: nothing
  EXPECT_EQ(settings(), SET_ABS | SET_PER_COL);

  report->SetFlags(0x11);
  // 0x11 and 0x101 share bit 0x1, so the result is 0x11 xor 0x101 = 0x110.
  report->ResetFlags(0x101);
  LONG flags = 0;
  report->GetFlags(&flags);
  EXPECT_EQ(flags, 0x110);
  // 0x1000 has no bit in common with 0x110, so the value stays.
  report->ResetFlags(0x1000);
  report->GetFlags(&flags);
  EXPECT_EQ(flags, 0x110);
}

TEST_F(DefinitionTest, PrecisionsAreClamped) {
  // Pairs of the given and the kept value. The range is 0 to 15, and values outside it are moved
  // to the nearer end instead of being refused.
  const std::pair<LONG, LONG> cases[] = {{-1, 0}, {0, 0}, {3, 3}, {15, 15}, {16, 15}, {0x7FFFFFFF, 15}};
  for (auto [given, kept] : cases) {
    report->SetPrecision(given);
    report->SetUserPrecision(given);
    EXPECT_EQ(Impl(report)->Definition().precision, kept) << given;
    EXPECT_EQ(Impl(report)->Definition().userPrecision, kept) << given;
  }
}

// Names and value flags belong to row and column variables, while the placement of statistics
// belongs to statistic variables. A variable in the wrong role is answered like one that is not in
// the report.
TEST_F(DefinitionTest, NamesOfAxisVariables) {
  report->SetVariable(RF_ROWS, r1);
  report->SetVariable(RF_STAT, s1);
  EXPECT_EQ(report->SetEmptyName(r1, B("пусто")), S_OK);
  EXPECT_EQ(report->SetTotalName(r1, B("итог")), S_OK);
  EXPECT_EQ(report->SetEmptyName(s1, B("x")), KS_S_NOT_FOUND);  // a statistic variable
  EXPECT_EQ(report->SetTotalName(c1, B("x")), KS_S_NOT_FOUND);  // not in the report
  EXPECT_EQ(report->SetValuesFlag(s1, 1), KS_S_NOT_FOUND);
  EXPECT_EQ(report->SetValuesFlag(r1, 1), S_OK);
  // The reverse of the calls above: here s1 is accepted, and c1, which has no role in this report,
  // is not found.
  EXPECT_EQ(report->SetMoveStat(s1, MOVE_LAST), S_OK);
  EXPECT_EQ(report->SetMoveStat(c1, MOVE_LAST), KS_S_NOT_FOUND);
  _bstr_t name;
  // The setters take the variable itself, the getters its number among the axis variables, counted
  // from 1.
  ASSERT_EQ(report->GetEmptyName(1, name.GetAddress()), S_OK);
  EXPECT_EQ(Utf8(name.View()), "пусто");
  ASSERT_EQ(report->GetTotalName(1, name.GetAddress()), S_OK);
  EXPECT_EQ(Utf8(name.View()), "итог");
  EXPECT_EQ(report->GetEmptyName(0, name.GetAddress()), KS_E_BAD_INDEX);
  EXPECT_TRUE(name.IsNull());
  // A report without a name is no error: the call succeeds with a null string.
  EXPECT_EQ(report->GetReportsName(name.GetAddress()), S_OK);
  EXPECT_TRUE(name.IsNull());
  report->SetReportsName(B("Отчёт"));
  report->GetReportsName(name.GetAddress());
  EXPECT_EQ(Utf8(name.View()), "Отчёт");
}

// NormalizeSettings, as a table: variables present, settings and statistics
// before, settings and statistics after.
TEST_F(DefinitionTest, NormalizeSettings) {
  // Each case is one report before and after. Single example of the name rule: with rows and
  // columns, one statistic needs no name bit, but with two the statistic names go to the columns.
  struct Case {
    const char* what;
    bool rows, cols, stat;
    LONG settings, stats;
    // Compared as a whole, so dropped bits count too. SET_PER_ROW with rows only loses its bit for
    // want of columns, and SET_ABS takes its place.
    LONG wantSettings;
    std::vector<LONG> wantIds;
  } cases[] = {
      {"rows only, defaults", true, false, false, SET_ABS, 0, SET_ABS | SET_STAT_NAME_COL, {STAT_COUNT}},
      {"columns only", false, true, false, SET_ABS, 0, SET_ABS | SET_STAT_NAME_ROW, {STAT_COUNT}},
      {"rows and columns, one statistic", true, true, false, SET_ABS, 0, SET_ABS, {STAT_COUNT}},
      {"rows and columns, two statistics",
       true,
       true,
       false,
       SET_ABS,
       STAT_COUNT | STAT_SHARE,
       SET_ABS | SET_STAT_NAME_COL,
       {STAT_COUNT, STAT_SHARE}},
      {"no variable sets both names",
       false,
       false,
       false,
       SET_STAT_NAME_ROW,
       0,
       SET_ABS | SET_STAT_NAME_ROW | SET_STAT_NAME_COL,
       {STAT_COUNT}},
      {"lone user statistic gets the count",
       true,
       false,
       false,
       SET_ABS,
       STAT_USER1,
       SET_ABS | SET_STAT_NAME_COL,
       {STAT_COUNT, STAT_USER1}},
      {"statistic-variable bits dropped without them",
       true,
       false,
       false,
       SET_ABS | SET_STATVAR_NAME_ROW,
       0,
       SET_ABS | SET_STAT_NAME_COL,
       {STAT_COUNT}},
      {"percent of rows needs columns", true, false, false, SET_PER_ROW, 0, SET_ABS | SET_STAT_NAME_COL, {STAT_COUNT}},
      {"percent of columns needs rows", false, true, false, SET_PER_COL, 0, SET_ABS | SET_STAT_NAME_ROW, {STAT_COUNT}},
      {"both percentages bring the absolute values",
       true,
       true,
       false,
       SET_PER_ROW | SET_PER_COL,
       0,
       SET_ABS | SET_PER_ROW | SET_PER_COL,
       {STAT_COUNT}},
      {"statistic variable, rows and columns",
       true,
       true,
       true,
       SET_ABS,
       STAT_AVER | STAT_ERROR,
       SET_ABS | SET_STATVAR_NAME_ROW | SET_STAT_NAME_COL,
       {STAT_AVER, STAT_ERROR}},
      {"statistic variable, rows only",
       true,
       false,
       true,
       SET_ABS,
       STAT_AVER | STAT_ERROR,
       SET_ABS | SET_STATVAR_NAME_COL | SET_STAT_NAME_COL,
       {STAT_AVER, STAT_ERROR}},
      {"statistic variable, columns only",
       false,
       true,
       true,
       SET_ABS,
       STAT_AVER | STAT_ERROR,
       SET_ABS | SET_STATVAR_NAME_ROW | SET_STAT_NAME_ROW,
       {STAT_AVER, STAT_ERROR}},
      {"statistic variable alone",
       false,
       false,
       true,
       SET_ABS,
       0,
       SET_ABS | SET_STATVAR_NAME_COL | SET_STAT_NAME_ROW,
       {STAT_WITH_DATA}},
      {"statistic variable, rows, client's row placement",
       true,
       false,
       true,
       SET_ABS | SET_STATVAR_NAME_ROW,
       STAT_AVER | STAT_ERROR,
       SET_ABS | SET_STATVAR_NAME_ROW,
       {STAT_AVER, STAT_ERROR}},
  };
  for (const Case& c : cases) {
    // A fresh report for each case, because normalising rewrites the definition it works on.
    ComPtr<IKSReport> r = NewReport(m1);
    if (c.rows) r->SetVariable(RF_ROWS, r1);
    if (c.cols) r->SetVariable(RF_COLUMNS, c1);
    if (c.stat) r->SetVariable(RF_STAT, s1);
    // A new report starts with SET_ABS. Flipping it off leaves nothing set, so the case decides
    // every bit, including the absence of SET_ABS.
    r->ResetSettings(SET_ABS);
    r->SetSettings(c.settings);
    // With 0 the call is skipped and the default statistic stays, which depends on whether a
    // statistic variable was added before.
    if (c.stats) r->SetStatistics(c.stats);
    // The accessor returns a const reference. The cast lets the test run the normalisation on its
    // own, without a calculation.
    auto& def = const_cast<report::ReportDefinition&>(Impl(r)->Definition());
    def.NormalizeSettings();
    EXPECT_EQ(def.settings, c.wantSettings) << c.what;
    EXPECT_EQ(def.statIds, c.wantIds) << c.what;
  }
}

TEST_F(DefinitionTest, PercentLevelsMarkTheirTotals) {
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS, r1);
  // RF_PERCENT on the second row variable marks the level at which percentages start; r1 before it
  // stays untouched.
  r->SetVariable(RF_ROWS | RF_PERCENT, r2);
  r->SetVariable(RF_COLUMNS, c1);
  // Both percentages are on, so both axes are looked at. Each has a variable, which keeps
  // normalisation from dropping either bit.
  r->SetSettings(SET_PER_ROW | SET_PER_COL);
  auto& def = const_cast<report::ReportDefinition&>(Impl(r)->Definition());
  def.NormalizeSettings();
  // Rows: from the first RF_PERCENT (r2) on. Columns: none had it, so the
  // last one gets RF_PERCENT too.
  EXPECT_EQ(def.vars[0].flags, RF_ROWS);
  // r2 came without RF_TOTAL; normalising adds it to the marked variable.
  EXPECT_EQ(def.vars[1].flags, RF_ROWS | RF_PERCENT | RF_TOTAL);
  EXPECT_EQ(def.vars[2].flags, RF_COLUMNS | RF_PERCENT | RF_TOTAL);
}

}  // namespace
}  // namespace tessel::testing
