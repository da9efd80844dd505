// Speed of the report engine against SQLite on the same data (run by hand):
//
//   build/bin/report_bench [cards]        (default 100,000 cards)
//
// The register lives in the engines' in-memory host (data_server/src/testing)
// and, row for row, in an in-memory SQLite database with indexes: per card 6
// yearly records (2003..2008) and per yearly record 1 or 2 complication
// records (about 1.5 on average). Cards carry sex (2 values, a few empty), age, an age
// group of 6, a district of 60 and a settlement of 6,000 (a dependent
// dictionary: each settlement names its district).
//
// Reports (each timed as the best of several runs; Calculate and
// GetHTMLReport apart):
//   a  sex x age group over the cards
//   b  diabetes type x complication kind over the cards, with the yearly
//      records of 2005 as the current combination of the yearly matrix
//   c  district, settlement (dependent) x sex, age group, with mean and
//      error of age
// The same cross tables in SQLite: one GROUP BY per combination of totals
// (UNION ALL), counting distinct cards where a card can meet a cell several
// times, with the sums a mean and an error need. Target: each report at
// least twice as fast as SQLite, and time growing linearly with the cards
// (compare a run with 50,000 cards).
//
// Environment: REPORT_BENCH_ONLY=a|b|c runs one report; REPORT_BENCH_PHASES=1
// also times CollectData and CalculateAndFinish apart;
// REPORT_BENCH_NO_SQLITE=1 skips the SQLite queries.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "report/report.h"
#include "testing/memory_host.h"

using namespace tessel;
using namespace tessel::testing;

namespace {

constexpr LONG kSelect = VT_SELECT | VT_STRING;
constexpr int kDistricts = 60, kSettlementsPerDistrict = 100;

using Clock = std::chrono::steady_clock;

template <class F>
double BestOf(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "?");
    std::exit(1);
  }
}

// Runs a query to its end; the number of rows.
long Rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
  long n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) ++n;
  sqlite3_finalize(st);
  return n;
}

// One GROUP BY per subset of the key columns (the others as totals).
std::string GroupingSets(const std::vector<std::string>& keys, const std::string& aggregates, const std::string& from) {
  std::string sql;
  const int n = static_cast<int>(keys.size());
  for (int mask = 0; mask < (1 << n); ++mask) {
    std::string select, group;
    for (int i = 0; i < n; ++i) {
      const bool total = (mask >> i) & 1;
      select += (total ? "NULL" : keys[i]) + ", ";
      if (!total) group += (group.empty() ? "" : ", ") + keys[i];
    }
    if (!sql.empty()) sql += " UNION ALL ";
    sql += "SELECT " + select + aggregates + " " + from + (group.empty() ? "" : " GROUP BY " + group);
  }
  return sql;
}

struct Register {
  MemoryDataset ds;
  MemoryMatrix *cards = nullptr, *years = nullptr;
  MemoryVariable *sex, *ageGroup, *age, *district, *settlement, *yearsLink, *year, *type, *complLink, *kind;
  sqlite3* db = nullptr;
};

void Build(Register& reg, LONG cards) {
  MemoryDataset& ds = reg.ds;
  reg.cards = ds.AddMatrix(1);
  reg.sex = ds.AddVariable(1, 9, kSelect, u"Пол");
  reg.ageGroup = ds.AddVariable(1, 8, kSelect, u"Возрастная группа");
  reg.age = ds.AddVariable(1, 17, VT_LONG, u"Возраст");
  reg.district = ds.AddVariable(1, 3, kSelect, u"Район");
  reg.settlement = ds.AddVariable(1, 4, kSelect, u"Населённый пункт");
  reg.yearsLink = ds.AddVariable(1, 25, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, u"Годы", 2);
  reg.years = ds.Matrix(2);
  reg.year = ds.AddVariable(2, 1, VT_LONG, u"Год");
  reg.type = ds.AddVariable(2, 2, kSelect, u"Тип диабета");
  reg.complLink = ds.AddVariable(2, 4, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, u"Осложнения", 3);
  reg.kind = ds.AddVariable(3, 2, kSelect, u"Вид осложнения");
  reg.sex->AddValue(1, u"муж.");
  reg.sex->AddValue(2, u"жен.");
  const char16_t* groups[] = {u"0-14", u"15-17", u"18-29", u"30-44", u"45-59", u"60 и старше"};
  for (LONG g = 1; g <= 6; ++g) reg.ageGroup->AddValue(g, groups[g - 1]);
  for (LONG d = 1; d <= kDistricts; ++d) reg.district->AddValue(d, u"Район " + std::u16string(1, u'0' + d % 10));
  for (LONG s = 1; s <= kDistricts * kSettlementsPerDistrict; ++s) {
    const LONG d = (s - 1) / kSettlementsPerDistrict + 1;
    std::u16string formula = u"@3{";
    for (char c : std::to_string(d)) formula.push_back(static_cast<char16_t>(c));
    formula += u"}";
    reg.settlement->AddValue(s, u"Пункт", 0, formula);
  }
  reg.settlement->SetFlagBits(VF_DEPENDENT_VALUE);
  reg.settlement->SetDictator(reg.district);
  for (LONG t = 1; t <= 3; ++t) reg.type->AddValue(t, u"тип");
  for (LONG k = 1; k <= 10; ++k) reg.kind->AddValue(k, u"вид");

  sqlite3_open(":memory:", &reg.db);
  sqlite3* db = reg.db;
  Exec(db, "CREATE TABLE cards(id INTEGER PRIMARY KEY, sex INT, agegrp INT, age INT, district INT, settlement INT)");
  Exec(db, "CREATE TABLE yearly(id INTEGER PRIMARY KEY, card_id INT, year INT, dtype INT)");
  Exec(db, "CREATE TABLE compl(id INTEGER PRIMARY KEY, yearly_id INT, kind INT)");
  Exec(db, "BEGIN");
  sqlite3_stmt *insCard, *insYear, *insCompl;
  sqlite3_prepare_v2(db, "INSERT INTO cards VALUES (?,?,?,?,?,?)", -1, &insCard, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO yearly VALUES (?,?,?,?)", -1, &insYear, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO compl VALUES (?,?,?)", -1, &insCompl, nullptr);

  std::mt19937 rnd(42);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rnd); };
  reg.cards->AddRecords(cards);
  std::vector<LONG> year2005;
  for (LONG c = 1; c <= cards; ++c) {
    sqlite3_bind_int(insCard, 1, c);
    if (pick(0, 49)) {
      const int s = pick(1, 2);
      reg.sex->SetLong(c, s);
      sqlite3_bind_int(insCard, 2, s);
    } else {
      sqlite3_bind_null(insCard, 2);
    }
    const int a = pick(0, 95);
    const int g = a < 15 ? 1 : a < 18 ? 2 : a < 30 ? 3 : a < 45 ? 4 : a < 60 ? 5 : 6;
    reg.age->SetLong(c, a);
    reg.ageGroup->SetLong(c, g);
    const int s = pick(1, kDistricts * kSettlementsPerDistrict);
    const int d = (s - 1) / kSettlementsPerDistrict + 1;
    reg.district->SetLong(c, d);
    reg.settlement->SetLong(c, s);
    sqlite3_bind_int(insCard, 3, g);
    sqlite3_bind_int(insCard, 4, a);
    sqlite3_bind_int(insCard, 5, d);
    sqlite3_bind_int(insCard, 6, s);
    sqlite3_step(insCard);
    sqlite3_reset(insCard);
    const LONG first = ds.AddLinked(reg.yearsLink, c, 6);
    for (LONG y = first; y < first + 6; ++y) {
      const int yr = 2003 + static_cast<int>(y - first);
      const int t = pick(1, 3);
      reg.year->SetLong(y, yr);
      reg.type->SetLong(y, t);
      if (yr == 2005) year2005.push_back(y);
      sqlite3_bind_int(insYear, 1, y);
      sqlite3_bind_int(insYear, 2, c);
      sqlite3_bind_int(insYear, 3, yr);
      sqlite3_bind_int(insYear, 4, t);
      sqlite3_step(insYear);
      sqlite3_reset(insYear);
      const int m = pick(1, 2);
      const LONG firstCompl = ds.AddLinked(reg.complLink, y, m);
      for (LONG k = firstCompl; k < firstCompl + m; ++k) {
        const int kind = pick(1, 10);
        ds.Matrix(3)->Var(2)->SetLong(k, kind);
        sqlite3_bind_int(insCompl, 1, k);
        sqlite3_bind_int(insCompl, 2, y);
        sqlite3_bind_int(insCompl, 3, kind);
        sqlite3_step(insCompl);
        sqlite3_reset(insCompl);
      }
    }
  }
  sqlite3_finalize(insCard);
  sqlite3_finalize(insYear);
  sqlite3_finalize(insCompl);
  Exec(db, "COMMIT");
  reg.years->SetCurrent(year2005);
  Exec(db, "CREATE INDEX cards_sex ON cards(sex, agegrp)");
  Exec(db, "CREATE INDEX cards_place ON cards(district, settlement, sex, agegrp, age)");
  Exec(db, "CREATE INDEX yearly_year ON yearly(year, id, card_id, dtype)");
  Exec(db, "CREATE INDEX compl_yearly ON compl(yearly_id, kind)");
  Exec(db, "ANALYZE");
}

struct Figures {
  double calculate, html, sqlite;
  long cells, sqlRows;
  std::size_t htmlBytes;
};

Figures Run(Register& reg, const char* label, void (*define)(Register&, IKSReport*), const std::string& sql) {
  Figures f{};
  ComPtr<IKSReport> report;
  reg.cards->CreateReport(report.Put());
  define(reg, report);
  HRESULT hr = S_OK;
  f.calculate = BestOf(5, [&] { hr = report->Calculate(); });
  if (std::getenv("REPORT_BENCH_PHASES")) {
    const double collect = BestOf(3, [&] {
      static_cast<CKSReport*>(report.Get())->ResultsForCells().Clear();
      report->CollectData();
    });
    const double finish = BestOf(3, [&] { report->CalculateAndFinish(); });
    std::printf("  %s: CollectData %.1f ms, CalculateAndFinish %.1f ms\n", label, collect, finish);
  }
  if (hr != S_OK) {
    std::fprintf(stderr, "%s: Calculate 0x%08x\n", label, static_cast<unsigned>(hr));
    std::exit(1);
  }
  f.cells = 0;
  for (const auto& m : static_cast<CKSReport*>(report.Get())->GetResults().maps) f.cells += static_cast<long>(m.Size());
  f.html = BestOf(5, [&] {
    _bstr_t html;
    report->GetHTMLReport(html.GetAddress());
    f.htmlBytes = html.length() * 2;
  });
  if (std::getenv("REPORT_BENCH_NO_SQLITE")) return f;
  f.sqlite = BestOf(3, [&] { f.sqlRows = Rows(reg.db, sql); });
  return f;
}

void DefineA(Register& reg, IKSReport* r) {
  r->SetVariable(RF_ROWS | RF_OUT_TOTAL, reg.sex);
  r->SetVariable(RF_COLUMNS | RF_OUT_TOTAL, reg.ageGroup);
}

void DefineB(Register& reg, IKSReport* r) {
  r->SetVariable(RF_ROWS | RF_OUT_TOTAL, reg.type);
  r->SetVariable(RF_COLUMNS | RF_OUT_TOTAL, reg.kind);
}

void DefineC(Register& reg, IKSReport* r) {
  r->SetVariable(RF_ROWS | RF_OUT_TOTAL, reg.district);
  r->SetVariable(RF_ROWS | RF_OUT_TOTAL, reg.settlement);
  r->SetVariable(RF_COLUMNS | RF_OUT_TOTAL, reg.sex);
  r->SetVariable(RF_COLUMNS | RF_OUT_TOTAL, reg.ageGroup);
  r->SetVariable(RF_STAT, reg.age);
  r->SetStatistics(STAT_AVER | STAT_ERROR);
}

}  // namespace

int main(int argc, char** argv) {
  const LONG cards = argc > 1 ? std::atol(argv[1]) : 100000;
  Register reg;
  const auto t0 = Clock::now();
  Build(reg, cards);
  std::printf("register: %ld cards, %ld yearly records, %ld complication records (built in %.1f s)\n",
              static_cast<long>(cards), static_cast<long>(reg.years->RecordCount()),
              static_cast<long>(reg.ds.Matrix(3)->RecordCount()),
              std::chrono::duration<double>(Clock::now() - t0).count());

  const std::string sqlA = GroupingSets({"sex", "agegrp"}, "COUNT(*)", "FROM cards WHERE sex IS NOT NULL");
  const std::string sqlB = GroupingSets({"dtype", "kind"}, "COUNT(DISTINCT card_id)",
                                        "FROM yearly y JOIN compl m ON m.yearly_id = y.id WHERE y.year = 2005");
  const std::string sqlC =
      GroupingSets({"district", "settlement", "sex", "agegrp"}, "COUNT(*), COUNT(age), SUM(age), SUM(age * age)",
                   "FROM cards WHERE sex IS NOT NULL");
  struct Line {
    const char* label;
    void (*define)(Register&, IKSReport*);
    const std::string& sql;
  } lines[] = {{"a sex x age group", DefineA, sqlA},
               {"b type x complication, 2005", DefineB, sqlB},
               {"c district, settlement x sex, age group; age", DefineC, sqlC}};
  std::printf("%-46s %10s %10s %10s %10s %9s %8s %9s\n", "report", "Calculate", "HTML", "together", "SQLite",
              "speed-up", "cells", "HTML KB");
  const char* only = std::getenv("REPORT_BENCH_ONLY");
  for (const Line& l : lines) {
    if (only && l.label[0] != only[0]) continue;
    const Figures f = Run(reg, l.label, l.define, l.sql);
    const double together = f.calculate + f.html;
    std::printf("%-46s %8.1f ms %7.2f ms %7.1f ms %7.1f ms %8.1fx %8ld %9zu\n", l.label, f.calculate, f.html, together,
                f.sqlite, f.sqlite / f.calculate, f.cells, f.htmlBytes / 1024);
  }
  sqlite3_close(reg.db);
  return 0;
}
