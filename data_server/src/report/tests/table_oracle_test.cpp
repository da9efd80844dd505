// TableCalculate against the SQLite oracle, on the register of the
// Calculate oracle (oracle_support.h), for each counting unit and each
// MOVE_STAT reduction.
//
// What the SQL states (the counting rules of the table calculation):
//   - a unit is what one walk of the row and column variables stands on:
//     a record reached through a vector variable (each current vector
//     record on its own; a parent without vector records one unit with no
//     values), or, below the SetBaseToCalculation matrix, one of its
//     records with all its current vector records pooled;
//   - through a back link, a base record whose parent is outside the
//     parent matrix's combination counts nowhere;
//   - a variable's values over a unit are the non-empty cells of its
//     records in record order, reduced by its MOVE_STAT; none is 'E';
//   - every instance row (unit, one value per position) counts once in its
//     cell: STAT_COUNT = COUNT(*), STAT_WITH_DATA = the rows with values,
//     STAT_DATA_COUNT and the sums every value; a total over position i
//     takes only the rows whose value at i is the first of the unit's
//     values there (column f<i> = 1).
// Each query gives, per instance row: k0.., f0.., then nv (values of the
// statistic variable), sk and sqk (sum of the values and of their squares,
// in tenths), mn and mx.
#include "oracle_support.h"

namespace tessel::testing {
namespace {

using namespace oracle;

OracleCells RunTableOracle(Db& db, int axes, const std::vector<std::string>& rows) {
  OracleCells out;
  for (std::size_t m = 0; m < rows.size(); ++m)
    for (int mask = 0; mask < (1 << axes); ++mask) {
      std::string keys, where = " WHERE 1";
      for (int i = 0; i < axes; ++i) {
        const bool total = (mask >> i) & 1;
        keys += std::string(i ? " || '|' || " : "") + (total ? "'T'" : "k" + std::to_string(i));
        if (total) where += " AND f" + std::to_string(i) + " = 1";
      }
      if (axes == 0) keys = "'T'";
      const std::string sql = "WITH V AS (" + rows[m] + ") SELECT " + keys +
                              " AS key, COUNT(*), SUM(nv > 0), SUM(nv), SUM(sk), SUM(sqk), MIN(mn), MAX(mx) FROM V" +
                              where + " GROUP BY key";
      for (const auto& row : db.Query(sql)) {
        OracleCell c;
        c.count = std::stoll(row[1]);
        c.withData = std::stoll(row[2]);
        c.dataCount = std::stoll(row[3]);
        if (row[4] != kNull) c.sumK = std::stod(row[4]);
        if (row[5] != kNull) c.sqSumK = std::stod(row[5]);
        if (row[6] != kNull) c.min = std::stod(row[6]);
        if (row[7] != kNull) c.max = std::stod(row[7]);
        out[m][row[0]] = c;
      }
    }
  return out;
}

struct TableJob {
  OracleReport report;
  std::vector<std::pair<MemoryVariable*, LONG>> moves;
  MemoryMatrix* baseToCalculation = nullptr;
  bool html = true;
};

class TableOracleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { reg = new OracleRegister(); }
  static void TearDownTestSuite() {
    delete reg;
    reg = nullptr;
  }
  void Check(const TableJob& job) {
    const OracleReport& r = job.report;
    ComPtr<IKSReport> report;
    ASSERT_EQ(r.base->CreateReport(report.Put()), S_OK);
    for (const auto& [flags, v] : r.axis) ASSERT_EQ(report->SetVariable(flags, v), S_OK);
    for (MemoryVariable* v : r.stats) ASSERT_EQ(report->SetVariable(RF_STAT, v), S_OK);
    for (const auto& [v, move] : job.moves) ASSERT_EQ(report->SetMoveStat(v, move), S_OK);
    if (job.baseToCalculation) ASSERT_EQ(report->SetBaseToCalculation(job.baseToCalculation), S_OK);
    if (r.statistics) report->SetStatistics(r.statistics);
    report->SetSettings(r.settings);
    ASSERT_EQ(report->TableCalculate(), S_OK) << r.what;
    const OracleCells oracle = RunTableOracle(reg->db, static_cast<int>(r.axis.size()), r.valueRows);
    CompareCells(report, r, oracle);
    if (job.html) CompareHtml(report, r, oracle);
  }
  static OracleRegister* reg;
};
OracleRegister* TableOracleTest::reg = nullptr;

constexpr LONG kAxis = RF_OUT_TOTAL | RF_OUT_EMPTY;
// Statistics of a value that is one per unit and exact in tenths.
const std::string kHbaOfYear =
    "(y.hba IS NOT NULL) AS nv, y.hba_k AS sk, y.hba_k * y.hba_k AS sqk, y.hba AS mn, y.hba AS mx";
const std::string kWeightOfCard =
    "(c.weight IS NOT NULL) AS nv, c.weight_k AS sk, c.weight_k * c.weight_k AS sqk, c.weight AS mn, c.weight AS mx";

TEST_F(TableOracleTest, EachCurrentYearlyRecordIsAUnit) {
  const std::string from =
      " FROM cards c LEFT JOIN yearly y ON y.card_id = c.id"
      " WHERE c.cur = 1 AND (y.id IS NULL OR y.cur = 1) AND c.sex IS NOT NULL";
  const std::string keys =
      "CASE WHEN y.id IS NULL OR y.dtype IS NULL THEN 'E' ELSE 'N' || y.dtype END AS k0, 'N' || c.sex AS k1,"
      " 1 AS f0, 1 AS f1, ";
  Check({{"type by sex per yearly record; HbA1c, weight",
          reg->cards,
          {{RF_ROWS | kAxis, reg->type}, {RF_COLUMNS | RF_OUT_TOTAL, reg->sex}},
          {reg->hba, reg->weight},
          kSpread | STAT_CONFIDENCE2,
          0,
          {"SELECT " + keys + kHbaOfYear + from, "SELECT " + keys + kWeightOfCard + from}}});
}

// MOVE_FIRST, MOVE_LAST, MOVE_MIN and MOVE_MAX on a long row variable and a
// double statistic variable, pooled per card.
TEST_F(TableOracleTest, OneValuePerCardByEachReduction) {
  struct Case {
    LONG move;
    std::string year, hba;  // SQL of the card's reduced value
  };
  const std::string cur = " FROM yearly y WHERE y.card_id = c.id AND y.cur = 1";
  const Case cases[] = {
      {MOVE_FIRST, "(SELECT y.year" + cur + " ORDER BY y.id LIMIT 1)",
       "(SELECT y.hba_k" + cur + " AND y.hba_k IS NOT NULL ORDER BY y.id LIMIT 1)"},
      {MOVE_LAST, "(SELECT y.year" + cur + " ORDER BY y.id DESC LIMIT 1)",
       "(SELECT y.hba_k" + cur + " AND y.hba_k IS NOT NULL ORDER BY y.id DESC LIMIT 1)"},
      {MOVE_MIN, "(SELECT MIN(y.year)" + cur + ")", "(SELECT MIN(y.hba_k)" + cur + ")"},
      {MOVE_MAX | MOVE_UNIQUE, "(SELECT MAX(y.year)" + cur + ")", "(SELECT MAX(y.hba_k)" + cur + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.move);
    const std::string sql = "SELECT COALESCE('N' || yv, 'E') AS k0, 'N' || sex AS k1, 1 AS f0, 1 AS f1,"
                            " (hk IS NOT NULL) AS nv, hk AS sk, hk * hk AS sqk, hk / 10.0 AS mn, hk / 10.0 AS mx"
                            " FROM (SELECT c.sex AS sex, " + c.year + " AS yv, " + c.hba + " AS hk"
                            " FROM cards c WHERE c.cur = 1 AND c.sex IS NOT NULL)";
    Check({{"year by sex per card; HbA1c",
            reg->cards,
            {{RF_ROWS | kAxis, reg->year}, {RF_COLUMNS | RF_OUT_TOTAL, reg->sex}},
            {reg->hba},
            kSpread,
            0,
            {sql}},
           {{reg->year, c.move}, {reg->hba, c.move}},
           reg->cards});
  }
}

// Statistic paths always pool: MOVE_AVER of doubles and MOVE_SUM of longs
// over all current yearly records of a card, without SetBaseToCalculation.
TEST_F(TableOracleTest, AverageAndSumOverTheYearsOfACard) {
  const std::string from =
      " FROM cards c WHERE c.cur = 1 AND c.sex IS NOT NULL AND c.agegrp IS NOT NULL";
  const std::string keys = "'N' || c.sex AS k0, 'N' || c.agegrp AS k1, 1 AS f0, 1 AS f1, ";
  const std::string cur = " FROM yearly y WHERE y.card_id = c.id AND y.cur = 1";
  const std::string avg = "(SELECT AVG(y.hba_k)" + cur + ")";
  const std::string sum = "(SELECT SUM(y.year) * 10" + cur + ")";
  auto stats = [](const std::string& v) {
    return "(" + v + " IS NOT NULL) AS nv, " + v + " AS sk, " + v + " * " + v + " AS sqk, NULL AS mn, NULL AS mx";
  };
  Check({{"sex by age group; mean HbA1c, sum of years",
          reg->cards,
          {{RF_ROWS | RF_OUT_TOTAL, reg->sex}, {RF_COLUMNS | RF_OUT_TOTAL, reg->ageGroup}},
          {reg->hba, reg->year},
          STAT_COUNT | STAT_WITH_DATA | STAT_SUM | STAT_AVER,
          0,
          {"SELECT " + keys + stats(avg) + from, "SELECT " + keys + stats(sum) + from}},
         {{reg->hba, MOVE_AVER}, {reg->year, MOVE_SUM}}});
}

// A dictionary row variable over the pooled years of a card: MOVE_ALL keeps
// repeated codes (each counts), MOVE_UNIQUE one of each; the totals take a
// card once. The statistic variables count once per instance row.
TEST_F(TableOracleTest, AllAndUniqueCodesOfACard) {
  const std::string firstType =
      "(SELECT MIN(y2.id) FROM yearly y2 WHERE y2.card_id = c.id AND y2.cur = 1 AND y2.dtype IS NOT NULL)";
  const std::string hba =
      "(SELECT COUNT(y3.hba) FROM yearly y3 WHERE y3.card_id = c.id AND y3.cur = 1) AS nv,"
      " (SELECT SUM(y3.hba_k) FROM yearly y3 WHERE y3.card_id = c.id AND y3.cur = 1) AS sk,"
      " (SELECT SUM(y3.hba_k * y3.hba_k) FROM yearly y3 WHERE y3.card_id = c.id AND y3.cur = 1) AS sqk,"
      " (SELECT MIN(y3.hba) FROM yearly y3 WHERE y3.card_id = c.id AND y3.cur = 1) AS mn,"
      " (SELECT MAX(y3.hba) FROM yearly y3 WHERE y3.card_id = c.id AND y3.cur = 1) AS mx";
  const std::string cards = " FROM cards c";
  const std::string where = " WHERE c.cur = 1 AND c.sex IS NOT NULL";
  const std::string empty = " UNION ALL SELECT 'E', 'N' || c.sex, 1, 1, %s" + cards + where +
                            " AND NOT EXISTS (SELECT 1 FROM yearly y WHERE y.card_id = c.id AND y.cur = 1"
                            " AND y.dtype IS NOT NULL)";
  auto withStats = [&](const std::string& head, const std::string& stats) {
    std::string e = empty;
    e.replace(e.find("%s"), 2, stats);
    return head + e;
  };
  // MOVE_ALL: one row per yearly record with a type.
  const std::string all = "SELECT 'N' || y.dtype AS k0, 'N' || c.sex AS k1, (y.id = " + firstType +
                          ") AS f0, 1 AS f1, %s" + cards + " JOIN yearly y ON y.card_id = c.id" + where +
                          " AND y.cur = 1 AND y.dtype IS NOT NULL";
  // MOVE_UNIQUE: one row per type of the card, first where it first came.
  const std::string unique = "SELECT 'N' || t.dtype AS k0, 'N' || c.sex AS k1, (t.first = " + firstType +
                             ") AS f0, 1 AS f1, %s" + cards +
                             " JOIN (SELECT card_id, dtype, MIN(id) AS first FROM yearly WHERE cur = 1"
                             " AND dtype IS NOT NULL GROUP BY card_id, dtype) t ON t.card_id = c.id" + where;
  for (const auto& [move, head] : {std::pair<LONG, std::string>{MOVE_ALL, all}, {MOVE_UNIQUE, unique}}) {
    SCOPED_TRACE(move);
    auto rows = [&](const std::string& stats) {
      std::string h = head;
      h.replace(h.find("%s"), 2, stats);
      return withStats(h, stats);
    };
    Check({{"type by sex per card; HbA1c of all years, weight",
            reg->cards,
            {{RF_ROWS | kAxis, reg->type}, {RF_COLUMNS | RF_OUT_TOTAL, reg->sex}},
            {reg->hba, reg->weight},
            kSpread,
            0,
            {rows(hba), rows(kWeightOfCard)}},
           {{reg->type, move}},
           reg->cards});
  }
}

TEST_F(TableOracleTest, UpThroughTheBackLinkOfYearlyRecords) {
  const std::string from =
      " FROM yearly y JOIN cards c ON c.id = y.card_id WHERE y.cur = 1 AND c.cur = 1";
  const std::string keys = "COALESCE('N' || c.sex, 'E') AS k0, COALESCE('N' || y.dtype, 'E') AS k1, 1 AS f0, 1 AS f1, ";
  Check({{"sex of the card by type over yearly records; weight, HbA1c",
          reg->years,
          {{RF_ROWS | kAxis, reg->sex}, {RF_COLUMNS | kAxis, reg->type}},
          {reg->weight, reg->hba},
          kSpread,
          0,
          {"SELECT " + keys + kWeightOfCard + from, "SELECT " + keys + kHbaOfYear + from}}});
}

TEST_F(TableOracleTest, UpTwoLevelsFromComplications) {
  Check({{"sex of the card by kind over complications; age",
          reg->compls,
          {{RF_ROWS | kAxis, reg->sex}, {RF_COLUMNS | kAxis, reg->kind}},
          {reg->age},
          kSpread,
          0,
          {"SELECT COALESCE('N' || c.sex, 'E') AS k0, COALESCE('N' || m.kind, 'E') AS k1, 1 AS f0, 1 AS f1,"
           " (c.age IS NOT NULL) AS nv, c.age * 10 AS sk, c.age * c.age * 100 AS sqk, c.age AS mn, c.age AS mx"
           " FROM compl m JOIN yearly y ON y.id = m.yearly_id JOIN cards c ON c.id = y.card_id"
           " WHERE m.cur = 1 AND y.cur = 1 AND c.cur = 1"}}});
}

// Base cards, counting unit the yearly record: each current yearly record is
// a unit with its complications pooled (their kinds unique); a card without
// yearly records is one unit without values.
TEST_F(TableOracleTest, YearlyRecordsAsTheUnitBelowCards) {
  const std::string units =
      " FROM cards c LEFT JOIN yearly y ON y.card_id = c.id WHERE c.cur = 1 AND (y.id IS NULL OR y.cur = 1)";
  const std::string firstKind =
      "(SELECT MIN(m2.id) FROM compl m2 WHERE m2.yearly_id = y.id AND m2.cur = 1 AND m2.kind IS NOT NULL)";
  const std::string type = "COALESCE('N' || y.dtype, 'E') AS k1";
  Check({{"complication kind by type per yearly record",
          reg->cards,
          {{RF_ROWS | kAxis, reg->kind}, {RF_COLUMNS | kAxis, reg->type}},
          {},
          0,
          0,
          {"SELECT 'N' || t.kind AS k0, " + type + ", (t.first = " + firstKind +
           ") AS f0, 1 AS f1, 0 AS nv, NULL AS sk, NULL AS sqk, NULL AS mn, NULL AS mx" + units.substr(0, units.find(" WHERE")) +
           " JOIN (SELECT yearly_id, kind, MIN(id) AS first FROM compl WHERE cur = 1 AND kind IS NOT NULL"
           " GROUP BY yearly_id, kind) t ON t.yearly_id = y.id" + units.substr(units.find(" WHERE")) +
           " UNION ALL SELECT 'E', " + type + ", 1, 1, 0, NULL, NULL, NULL, NULL" + units +
           " AND (y.id IS NULL OR NOT EXISTS (SELECT 1 FROM compl m WHERE m.yearly_id = y.id AND m.cur = 1"
           " AND m.kind IS NOT NULL))"}},
         {{reg->kind, MOVE_UNIQUE}},
         reg->years});
}

}  // namespace
}  // namespace tessel::testing
