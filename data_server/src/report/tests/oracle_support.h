// The register and the comparisons of the oracle tests of the report
// engine (oracle_test.cpp: Calculate; table_oracle_test.cpp:
// TableCalculate). One seeded register is built twice, in the memory host
// and as SQLite tables; a report's cells are compared with cross tables
// computed in SQL, and its HTML, read by html5lib into a grid, must show the
// oracle's numbers under every pair of row and column headers. Values of
// doubles are tenths (k / 10) stored with their integer k, so the oracle's
// sums and dispersions are exact.
#pragma once

#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "report_fixture.h"

namespace tessel::testing::oracle {

constexpr int kCards = 300;

class Db {
 public:
  Db() { sqlite3_open(":memory:", &db_); }
  ~Db() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      sqlite3_free(err);
    }
  }
  // Runs a query; each row as text fields (NULL as "\x01").
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "\x01");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  }
  // Inserts one row; a "\x01" field is NULL.
  void Insert(const std::string& table, const std::vector<std::string>& fields) {
    std::string sql = "INSERT INTO " + table + " VALUES (";
    for (std::size_t i = 0; i < fields.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == "\x01")
        sqlite3_bind_null(st, static_cast<int>(i + 1));
      else
        sqlite3_bind_text(st, static_cast<int>(i + 1), fields[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    if (sqlite3_step(st) != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
  }

 private:
  sqlite3* db_ = nullptr;
};


inline const std::string kNull = "\x01";
inline std::string Int(long long v) { return std::to_string(v); }

// Dictionary texts of the register.
inline const std::map<LONG, std::string> kSexes = {{1, "муж."}, {2, "жен."}};
inline const std::map<LONG, std::string> kAgeGroups = {{1, "0-14"},  {2, "15-17"}, {3, "18-29"},
                                                {4, "30-44"}, {5, "45-59"}, {6, "60 и старше"}};
inline const std::map<LONG, std::string> kDistricts = {
    {1, "Северный"}, {2, "Южный & <Западный>"}, {3, "Восточный"}, {4, "Центральный"}};
inline const std::map<LONG, std::string> kTypes = {{1, "1 тип"}, {2, "2 тип"}, {3, "\"другой\""}};
inline const std::map<LONG, std::string> kKinds = {
    {1, "ретинопатия"}, {2, "нефропатия"}, {3, "нейропатия"}, {4, "стопа"}, {5, "прочее"}};
inline const std::map<LONG, std::string> kTherapies = {{1, "диета"}, {2, "таблетки"}, {3, "инсулин"}};
inline const char* const kNames[] = {"Иванов", "Петрова", "О'Нил <мл.>", "Ким", "Смит & сыновья", "Ли"};
inline std::string SettlementName(LONG s) { return "Пункт " + std::to_string(s); }
inline LONG DistrictOf(LONG settlement) { return (settlement - 1) / 3 + 1; }


// Cards (1) with yearly records (2, through 1.25) and complications (3,
// through 2.4), with back links up from both, in both stores.
class OracleRegister {
 public:
  OracleRegister();

  MemoryDataset ds;
  Db db;
  MemoryMatrix *cards, *years, *compls;
  MemoryVariable *sex, *ageGroup, *age, *district, *settlement, *weight, *constant, *name, *therapy, *yearsLink,
      *year, *type, *hba, *complLink, *kind;
  // The back links of the yearly records (2.26) and complications (3.5).
  MemoryVariable *yearsBack, *complsBack;
};

// One statistics cell of the oracle.
struct OracleCell {
  long long count = 0, withData = 0, dataCount = 0;
  double sumK = 0, sqSumK = 0;  // tenths (whole numbers unless a reduction averaged)
  double min = 0, max = 0;
};
// Map -> encoded key ("N3|T|E|Sname") -> cell.
using OracleCells = std::map<std::size_t, std::map<std::string, OracleCell>>;

// The report under test: its variables, statistics and the SQL of its
// instance rows per statistic map (columns base, k0.., v, vk).
struct OracleReport {
  const char* what;
  MemoryMatrix* base;
  std::vector<std::pair<LONG, MemoryVariable*>> axis;  // flags (with the role), variable
  std::vector<MemoryVariable*> stats;
  LONG statistics = 0;
  LONG settings = 0;
  std::vector<std::string> valueRows;  // one per map
};

// The cells of a report by the SQL of its instance rows (columns base, k0..,
// v, vk): one GROUP BY per combination of totals.
OracleCells RunOracle(Db& db, const OracleReport& r);
// A cell key as the oracle writes it ("N3|T|E|Sname").
std::string EncodeKey(IKSReport* r, const ReportKey& key);
// The exact sample dispersion of a cell (tenths), or -1 below two values.
double ExactDispersion(const OracleCell& c);
// Every cell of the report against the oracle's, both ways.
void CompareCells(IKSReport* report, const OracleReport& job, const OracleCells& oracle);
// The display text of an encoded key element of variable v.
std::string ElementDisplay(const std::string& code, MemoryVariable* v);
std::string Fixed(double v, int precision);
// The HTML grid against the oracle's numbers.
void CompareHtml(IKSReport* report, const OracleReport& job, const OracleCells& oracle);

constexpr LONG kSpread =
    STAT_COUNT | STAT_WITH_DATA | STAT_AVER | STAT_ERROR | STAT_DISP_SELECTIVE | STAT_SUM | STAT_MIN | STAT_MAX;

}  // namespace tessel::testing::oracle
