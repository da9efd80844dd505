// The report engine against an oracle: one seeded register is built twice,
// in the memory host and as SQLite tables, and the cells of several reports
// are compared with the same cross tables computed in SQL (one GROUP BY per
// combination of totals). Then the HTML of each report, read by html5lib
// into a grid, must show under every pair of row and column headers the
// oracle's number, with the classes the table layout gives its cells.
//
// What the SQL states (the counting rules of the engine, written once more
// in another language):
//   - base records are the current records of the base matrix;
//   - one instance per combination of values of the row and column
//     variables; variables of one vector matrix share one join; a vector
//     record outside its matrix's current combination counts nowhere, and a
//     parent whose vector records all lie outside it drops out; a parent
//     without any vector record gives the empty element (kept only with
//     RF_OUT_EMPTY, as an empty cell is);
//   - each statistic variable is joined to an instance on its own path;
//   - STAT_COUNT counts distinct base records, STAT_WITH_DATA those with a
//     value, STAT_DATA_COUNT and the sums take every value of every instance.
#include "oracle_support.h"

namespace tessel::testing {
namespace {

using namespace oracle;

class OracleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { reg = new OracleRegister(); }
  static void TearDownTestSuite() {
    delete reg;
    reg = nullptr;
  }
  void Check(const OracleReport& job, bool html = true) {
    ComPtr<IKSReport> report;
    ASSERT_EQ(job.base->CreateReport(report.Put()), S_OK);
    for (const auto& [flags, v] : job.axis) ASSERT_EQ(report->SetVariable(flags, v), S_OK);
    for (MemoryVariable* v : job.stats) ASSERT_EQ(report->SetVariable(RF_STAT, v), S_OK);
    if (job.statistics) report->SetStatistics(job.statistics);
    report->SetSettings(job.settings);
    ASSERT_EQ(report->Calculate(), S_OK) << job.what;
    const OracleCells oracle = RunOracle(reg->db, job);
    CompareCells(report, job, oracle);
    if (html) CompareHtml(report, job, oracle);
  }
  static OracleRegister* reg;
};
OracleRegister* OracleTest::reg = nullptr;

TEST_F(OracleTest, OneVariablePerAxis) {
  Check({"sex by age group",
         reg->cards,
         {{RF_ROWS | RF_OUT_TOTAL | RF_OUT_EMPTY, reg->sex}, {RF_COLUMNS | RF_OUT_TOTAL, reg->ageGroup}},
         {},
         0,
         0,
         {"SELECT c.id AS base, COALESCE('N' || c.sex, 'E') AS k0, 'N' || c.agegrp AS k1, NULL AS v, NULL AS vk"
          " FROM cards c WHERE c.cur = 1 AND c.agegrp IS NOT NULL"}});
}

TEST_F(OracleTest, TwoVariablesPerAxisWithDependentDictionary) {
  Check({"district, settlement by sex, age group; age",
         reg->cards,
         {{RF_ROWS | RF_OUT_TOTAL, reg->district},
          {RF_ROWS | RF_OUT_TOTAL | RF_OUT_EMPTY, reg->settlement},
          {RF_COLUMNS | RF_OUT_TOTAL, reg->sex},
          {RF_COLUMNS, reg->ageGroup}},
         {reg->age},
         STAT_COUNT | STAT_AVER | STAT_ERROR | STAT_DISP_SELECTIVE | STAT_SKO_GENERAL | STAT_MIN | STAT_MAX,
         SET_MISS_EMPTY_ROWS,
         {"SELECT c.id AS base, 'N' || c.district AS k0, COALESCE('N' || c.settlement, 'E') AS k1,"
          " 'N' || c.sex AS k2, 'N' || c.agegrp AS k3, c.age AS v, c.age * 10 AS vk FROM cards c"
          " WHERE c.cur = 1 AND c.district IS NOT NULL AND c.sex IS NOT NULL AND c.agegrp IS NOT NULL"}});
}

TEST_F(OracleTest, VectorVariableOnAnAxisWithStatistics) {
  const std::string instances =
      " FROM cards c LEFT JOIN yearly y ON y.card_id = c.id"
      " WHERE c.cur = 1 AND (y.id IS NULL OR y.cur = 1) AND c.sex IS NOT NULL";
  const std::string keys =
      "c.id AS base, CASE WHEN y.id IS NULL OR y.dtype IS NULL THEN 'E' ELSE 'N' || y.dtype END AS k0,"
      " 'N' || c.sex AS k1";
  Check({"diabetes type by sex; weight, HbA1c",
         reg->cards,
         {{RF_ROWS | RF_OUT_TOTAL | RF_OUT_EMPTY, reg->type}, {RF_COLUMNS | RF_OUT_TOTAL, reg->sex}},
         {reg->weight, reg->hba},
         kSpread | STAT_CONFIDENCE2,
         0,
         {"SELECT " + keys + ", c.weight AS v, c.weight_k AS vk" + instances,
          "SELECT " + keys + ", y.hba AS v, y.hba_k AS vk" + instances}});
}

TEST_F(OracleTest, TwoLevelsOfVectorMatrices) {
  Check({"diabetes type by complication",
         reg->cards,
         {{RF_ROWS | RF_OUT_TOTAL, reg->type}, {RF_COLUMNS | RF_OUT_TOTAL | RF_OUT_EMPTY, reg->kind}},
         {},
         0,
         0,
         {"SELECT c.id AS base, 'N' || y.dtype AS k0,"
          " CASE WHEN m.id IS NULL OR m.kind IS NULL THEN 'E' ELSE 'N' || m.kind END AS k1, NULL AS v, NULL AS vk"
          " FROM cards c LEFT JOIN yearly y ON y.card_id = c.id LEFT JOIN compl m ON m.yearly_id = y.id"
          " WHERE c.cur = 1 AND (y.id IS NULL OR y.cur = 1) AND (m.id IS NULL OR m.cur = 1)"
          " AND y.dtype IS NOT NULL"}});
}

TEST_F(OracleTest, MultiValuedAndTextAxesWithStatisticsThroughLinks) {
  const std::string instances =
      " FROM cards c LEFT JOIN therapy t ON t.card_id = c.id WHERE c.cur = 1 AND c.name IS NOT NULL";
  const std::string keys = "c.id AS base, COALESCE('N' || t.code, 'E') AS k0, 'S' || c.name AS k1";
  Check({"therapy by name; HbA1c of the current years, a constant",
         reg->cards,
         {{RF_ROWS | RF_OUT_TOTAL | RF_OUT_EMPTY, reg->therapy}, {RF_COLUMNS | RF_OUT_TOTAL, reg->name}},
         {reg->hba, reg->constant},
         kSpread,
         0,
         {"SELECT base, k0, k1, y.hba AS v, y.hba_k AS vk FROM (SELECT " + keys + instances +
              ") i LEFT JOIN yearly y ON y.card_id = i.base WHERE y.id IS NULL OR y.cur = 1",
          "SELECT " + keys + ", c.const AS v, c.const_k AS vk" + instances}});
}

TEST_F(OracleTest, YearlyRecordsAsTheBase) {
  Check({"year by diabetes type over yearly records; HbA1c",
         reg->years,
         {{RF_ROWS | RF_OUT_TOTAL, reg->year}, {RF_COLUMNS | RF_OUT_TOTAL | RF_OUT_EMPTY, reg->type}},
         {reg->hba},
         kSpread,
         0,
         {"SELECT y.id AS base, 'N' || y.year AS k0, COALESCE('N' || y.dtype, 'E') AS k1, y.hba AS v,"
          " y.hba_k AS vk FROM yearly y WHERE y.cur = 1"}});
}

TEST_F(OracleTest, PercentagesAgainstTheOracle) {
  ComPtr<IKSReport> report;
  ASSERT_EQ(reg->cards->CreateReport(report.Put()), S_OK);
  report->SetVariable(RF_ROWS | RF_OUT_TOTAL | RF_OUT_EMPTY, reg->sex);
  report->SetVariable(RF_COLUMNS | RF_OUT_TOTAL, reg->ageGroup);
  report->SetSettings(SET_PER_ROW | SET_PER_COL);
  ASSERT_EQ(report->Calculate(), S_OK);
  OracleReport job{"percentages",
                   reg->cards,
                   {{0, reg->sex}, {0, reg->ageGroup}},
                   {},
                   0,
                   0,
                   {"SELECT c.id AS base, COALESCE('N' || c.sex, 'E') AS k0, 'N' || c.agegrp AS k1, NULL AS v,"
                    " NULL AS vk FROM cards c WHERE c.cur = 1 AND c.agegrp IS NOT NULL"}};
  const OracleCells oracle = RunOracle(reg->db, job);
  auto count = [&](const std::string& key) -> double {
    auto it = oracle.at(0).find(key);
    return it == oracle.at(0).end() ? 0 : static_cast<double>(it->second.count);
  };
  const HtmlGrid g = ParseHtmlGrid(Html(report));
  ASSERT_TRUE(g.errors.empty() && g.Rectangular()) << g.Dump();
  // Each absolute cell is followed by its column percentage and has its row
  // percentage below it.
  const std::vector<std::string> sexes = {"N1", "N2", "E", "T"};
  int checked = 0;
  for (std::size_t r = 0; r + 1 < g.rows.size(); ++r)
    for (std::size_t c = 0; c + 1 < g.rows[r].size(); ++c) {
      if (g.rows[r][c].cls != "clsDataName") continue;
      // The row's sex and the column's age group from the headers.
      std::string sexText, ageText;
      for (std::size_t cc = 0; cc < c; ++cc)
        if (g.rows[r][cc].cls == "clsValNameRow" || g.rows[r][cc].cls == "clsTotalName") sexText = g.rows[r][cc].text;
      for (std::size_t rr = 0; rr < r; ++rr)
        if (g.rows[rr][c].cls == "clsValNameCol" || g.rows[rr][c].cls == "clsTotalName") ageText = g.rows[rr][c].text;
      std::string sex, grp = "T";
      for (const std::string& s : sexes)
        if (ElementDisplay(s, reg->sex) == sexText) sex = s;
      for (const auto& [code, text] : kAgeGroups)
        if (text == ageText) grp = "N" + std::to_string(code);
      ASSERT_FALSE(sex.empty()) << sexText;
      const double v = count(sex + "|" + grp);
      EXPECT_EQ(g.rows[r][c].text, v > 0 ? Fixed(v, 0) : "-");
      const double colTotal = count("T|" + grp), rowTotal = count(sex + "|T");
      EXPECT_EQ(g.rows[r][c + 1].cls, "clsColPerName");
      EXPECT_EQ(g.rows[r][c + 1].text, v > 0 && colTotal > 0 ? Fixed(v / colTotal * 100, 2) + "%" : "-");
      EXPECT_EQ(g.rows[r + 1][c].cls, "clsRowPerName");
      EXPECT_EQ(g.rows[r + 1][c].text, v > 0 && rowTotal > 0 ? Fixed(v / rowTotal * 100, 2) + "%" : "-");
      ++checked;
    }
  EXPECT_EQ(checked, 4 * 7);
}

}  // namespace
}  // namespace tessel::testing
