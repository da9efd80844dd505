// register_generator: a realistic standard register for benchmarks, and the
// comparison of the data server with SQLite on the same rows.
//
//   register_generator generate <cards> <seed> <dir> [--blocks]
//       Writes <dir>/dictionaries.ks (a synthetic territorial dictionaries
//       dataset), <dir>/register_<cards>.ks (the standard register with its
//       computed indicators, filled through the interfaces) and
//       <dir>/register_<cards>.sqlite (the same rows: one table m<code> per
//       matrix with a column v<code> per stored variable, one table
//       l<matrix>_<variable> (parent, child, pos) per vector variable, indexes
//       on the keys). With --blocks also register_<cards>_blocks.ks (the same
//       register saved with a boot size of 1,024) and
//       register_<cards>_allblocks.ks (that, with full loading taken off
//       every matrix).
//   register_generator compare <cards> <dir> [--blocks | --all-blocks]
//       Times each operation on both sides and prints one line per
//       operation: "ROW|<operation>|<ours ms>|<SQLite ms>|<check>", and
//       "MEM|<resident bytes added by the load>|<file bytes>|<peak after the
//       load>|<peak after the contexts>|<peak after the reports>" (peaks of
//       the process). Every count (records, contexts, report cells) is
//       compared with SQLite's and a disagreement stops the program with
//       exit code 2. With --blocks or --all-blocks the register saved in
//       blocks is loaded and only our side is timed: "BLK|<operation>|<ms>|
//       <check>" (bench/run checks the counts against the fully loaded run).
//   register_generator mix <register.ks>
//       Prints the mix of a register (types, ages, therapy, complications,
//       deaths, shared vector records), read back through the interfaces.
//
// Build it in Release for figures that mean anything; bench/run does that.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "com/bstr.h"
#include "com/oledate.h"
#include "com/safearray.h"
#include "com/variant.h"
#include "ks_client/errors.h"
#include "ks_client/objects.h"
#include "ks_client/session.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_fill.h"
#include "register_mix.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "text/text.h"

using namespace RegisterCodes;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using ks_client::Matrix;
using ks_client::RecordCount;
using ks_client::Variable;

constexpr LONG kReportYear = 2024;
// The observation period of the period contexts.
constexpr LONG kPeriodFirst = 2018, kPeriodLast = 2023;

// Concatenation (GCC 12 warns falsely on "text" + std::string in Release).
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

void Disagree(const std::string& what, long long ours, long long theirs) {
  std::fprintf(stderr, "MISMATCH %s: data server %lld, SQLite %lld\n", what.c_str(), ours, theirs);
  std::exit(2);
}

// A memory figure of this process in bytes from /proc/self/status: "VmRSS"
// (resident now) or "VmHWM" (the peak of resident memory so far).
long long StatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size()) * 1024;
  return 0;
}
long long ResidentBytes() { return StatusBytes("VmRSS"); }
long long PeakBytes() { return StatusBytes("VmHWM"); }

// Progress of the long steps, with the memory at that point.
void Note(const char* what, Clock::time_point since) {
  std::fprintf(stderr, "  %-28s %8.1f s  resident %7.1f MB  peak %7.1f MB\n", what,
               std::chrono::duration<double>(Clock::now() - since).count(), ResidentBytes() / 1048576.0,
               PeakBytes() / 1048576.0);
}

// --- Dates: OLE dates (days since 1899-12-30) and ISO texts -----------------

long DaysFromCivil(long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

std::string IsoDate(double ole) {
  long z = static_cast<long>(ole) + DaysFromCivil(1899, 12, 30) + 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const long y = static_cast<long>(yoe) + era * 400 + (m <= 2);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04ld-%02u-%02u", y, m, d);
  return buf;
}

// --- Data server helpers -------------------------------------------------------




// The values of a cell as a list of variants (empty for an empty cell).
std::vector<_variant_t> Values(const VARIANT& v) {
  std::vector<_variant_t> out;
  if (v.vt == VT_EMPTY) return out;
  if (!(v.vt & VT_ARRAY)) {
    out.emplace_back(v);
    return out;
  }
  LONG low = 0, high = -1;
  SafeArrayGetLBound(v.parray, 1, &low);
  SafeArrayGetUBound(v.parray, 1, &high);
  for (LONG i = low; i <= high; ++i) {
    _variant_t e;
    KS_CHECK_OK(SafeArrayGetElement(v.parray, &i, &e));
    out.push_back(e);
  }
  return out;
}

// --- SQLite helpers ------------------------------------------------------------

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "?");
    std::exit(1);
  }
}

sqlite3_stmt* Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
  return st;
}

long long Scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = Prepare(db, sql);
  long long n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

// The last column of every row, sorted: the cell counts of a GROUP BY.
std::vector<long long> LastColumn(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = Prepare(db, sql);
  std::vector<long long> out;
  const int n = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, n - 1));
  sqlite3_finalize(st);
  std::sort(out.begin(), out.end());
  return out;
}

// The last two columns of every row (a count and a sum), sorted.
std::vector<std::pair<long long, long long>> LastTwoColumns(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = Prepare(db, sql);
  std::vector<std::pair<long long, long long>> out;
  const int n = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW)
    out.emplace_back(sqlite3_column_int64(st, n - 2), sqlite3_column_int64(st, n - 1));
  sqlite3_finalize(st);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Tables(sqlite3* db) {
  std::vector<std::string> names;
  sqlite3_stmt* st = Prepare(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  while (sqlite3_step(st) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  return names;
}

// Writes every stored cell of `d` into a new SQLite database at `path`.
void ExportToSqlite(IKSDataset* d, const std::string& path) {
  fs::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
    std::exit(1);
  }
  Exec(db, "BEGIN");
  std::vector<std::string> indexes;
  for (const ComPtr<IKSMatrix>& m : ks_client::ListMatrices(d)) {
    LONG mcode = 0;
    m->GetCode(&mcode);
    const std::string table = Cat({"m", std::to_string(mcode)});
    std::vector<ComPtr<IKSVariable>> plain;
    std::vector<std::pair<ComPtr<IKSVariable>, std::string>> vectors;
    std::string columns = "id INTEGER PRIMARY KEY", marks = "?";
    for (const ComPtr<IKSVariable>& v : ks_client::ListVariables(m)) {
      LONG type = 0, vcode = 0;
      v->GetType(&type);
      v->GetCode(&vcode);
      if (type & (VT_FUNCTION | VT_BACKLINK)) continue;
      if (type & VT_VALUES_VECTOR) {
        const std::string link = Cat({"l", std::to_string(mcode), "_", std::to_string(vcode)});
        Exec(db, "CREATE TABLE " + link + "(parent INT, child INT, pos INT)");
        indexes.push_back("CREATE INDEX " + link + "_p ON " + link + "(parent, child)");
        indexes.push_back("CREATE INDEX " + link + "_c ON " + link + "(child, parent)");
        vectors.emplace_back(v, link);
        continue;
      }
      plain.push_back(v);
      columns += Cat({", v", std::to_string(vcode)});
      marks += ",?";
    }
    Exec(db, "CREATE TABLE " + table + "(" + columns + ")");
    sqlite3_stmt* ins = Prepare(db, "INSERT INTO " + table + " VALUES (" + marks + ")");
    std::vector<sqlite3_stmt*> links;
    for (auto& [lv, link] : vectors) links.push_back(Prepare(db, "INSERT INTO " + link + " VALUES (?,?,?)"));
    const LONG records = RecordCount(m);
    for (LONG r = 1; r <= records; ++r) {
      sqlite3_bind_int64(ins, 1, r);
      for (std::size_t i = 0; i < plain.size(); ++i) {
        _variant_t data;
        KS_CHECK_OK(plain[i]->GetData(r, data.GetAddress()));
        const int col = static_cast<int>(i) + 2;
        const std::vector<_variant_t> values = Values(data);
        if (values.empty()) {
          sqlite3_bind_null(ins, col);
        } else if (values.size() > 1 || (data.vt & VT_ARRAY)) {
          std::string joined;  // a multiple choice: its codes joined by ','
          for (const _variant_t& e : values) {
            _variant_t as;
            KS_CHECK_OK(VariantChangeType(&as, &e, 0, VT_I4));
            if (!joined.empty()) joined += ',';
            joined += std::to_string(as.lVal);
          }
          sqlite3_bind_text(ins, col, joined.c_str(), -1, SQLITE_TRANSIENT);
        } else {
          const VARIANT& e = values[0];
          switch (e.vt) {
            case VT_I4:
              sqlite3_bind_int64(ins, col, e.lVal);
              break;
            case VT_R8:
              sqlite3_bind_double(ins, col, e.dblVal);
              break;
            case VT_DATE: {
              const std::string iso = IsoDate(e.date);
              sqlite3_bind_text(ins, col, iso.c_str(), -1, SQLITE_TRANSIENT);
              break;
            }
            case VT_BSTR: {
              const std::string s = text::Utf16ToUtf8(BstrView(e.bstrVal));
              sqlite3_bind_text(ins, col, s.c_str(), -1, SQLITE_TRANSIENT);
              break;
            }
            default: {
              _variant_t as;
              KS_CHECK_OK(VariantChangeType(&as, &e, 0, VT_BSTR));
              const std::string s = text::Utf16ToUtf8(BstrView(as.bstrVal));
              sqlite3_bind_text(ins, col, s.c_str(), -1, SQLITE_TRANSIENT);
            }
          }
        }
      }
      if (sqlite3_step(ins) != SQLITE_DONE) KS_CHECK_OK(E_FAIL);
      sqlite3_reset(ins);
      for (std::size_t k = 0; k < vectors.size(); ++k) {
        _variant_t data;
        KS_CHECK_OK(vectors[k].first->GetData(r, data.GetAddress()));
        LONG pos = 0;
        for (const _variant_t& e : Values(data)) {
          _variant_t as;
          KS_CHECK_OK(VariantChangeType(&as, &e, 0, VT_I4));
          sqlite3_bind_int64(links[k], 1, r);
          sqlite3_bind_int64(links[k], 2, as.lVal);
          sqlite3_bind_int64(links[k], 3, ++pos);
          if (sqlite3_step(links[k]) != SQLITE_DONE) KS_CHECK_OK(E_FAIL);
          sqlite3_reset(links[k]);
        }
      }
    }
    sqlite3_finalize(ins);
    for (sqlite3_stmt* st : links) sqlite3_finalize(st);
  }
  for (const std::string& sql : indexes) Exec(db, sql);
  Exec(db, "COMMIT");
  Exec(db, "ANALYZE");
  sqlite3_close(db);
}

// The boot size of the block mode of the scale run (the program's
// memory-saving setting).
constexpr LONG kBlockBootSize = 1024;

int Generate(LONG cards, unsigned long long seed, const std::string& dir, bool blocks) {
  fs::create_directories(dir);
  const Clock::time_point t0 = Clock::now();
  ComPtr<IKSSession> session = ks_client::CreateSession();
  ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session);
  const std::string dictionaries = dir + "/dictionaries.ks";
  fs::remove(dictionaries);
  KS_CHECK_OK(helpers->Save(ks_client::Bstr(dictionaries)));
  ComPtr<IKSDataset> d = registergen::NewDataset(session);
  registergen::BuildRegister(d, helpers);
  registergen::FillRegister(d, cards, seed);
  Note("filled", t0);
  const std::string base = Cat({dir, "/register_", std::to_string(cards)});
  fs::remove(base + ".ks");
  KS_CHECK_OK(d->Save(ks_client::Bstr(base + ".ks")));
  Note("saved", t0);
  ExportToSqlite(d, base + ".sqlite");
  Note("SQLite written", t0);
  if (blocks) {
    // The same register saved with the boot size of the memory-saving
    // setting: a load of it reads the variables' data block by block, except
    // those of the matrices the schema keeps fully loaded (the yearly
    // records and their sections) ...
    KS_CHECK_OK(d->SetBootSize(kBlockBootSize));
    fs::remove(base + "_blocks.ks");
    KS_CHECK_OK(d->Save(ks_client::Bstr(base + "_blocks.ks")));
    Note("saved in blocks", t0);
    // ... and once more with every matrix in blocks (full loading taken off
    // the matrices that have it).
    for (const ComPtr<IKSMatrix>& m : ks_client::ListMatrices(d)) {
      LONG flags = 0;
      KS_CHECK_OK(m->GetFlags(&flags));
      if (flags & MF_FULL_LOADING) KS_CHECK_OK(m->ResetFlags(MF_FULL_LOADING));
    }
    fs::remove(base + "_allblocks.ks");
    KS_CHECK_OK(d->Save(ks_client::Bstr(base + "_allblocks.ks")));
    Note("saved all in blocks", t0);
  }
  std::printf("generated %ld cards, %ld yearly records in %.1f s: %s.ks (%lld bytes), %s.sqlite (%lld bytes)\n",
              static_cast<long>(cards), static_cast<long>(RecordCount(Matrix(d, MATRIX_DYNAMICS))), Ms(t0) / 1000,
              base.c_str(), static_cast<long long>(fs::file_size(base + ".ks")), base.c_str(),
              static_cast<long long>(fs::file_size(base + ".sqlite")));
  return 0;
}

// --- Comparison ----------------------------------------------------------------

template <class F>
double BestOf(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point t = Clock::now();
    f();
    best = std::min(best, Ms(t));
  }
  return best;
}

// Opens the database and reads every column of every row of every table.
long long ReadAll(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) KS_CHECK_OK(E_FAIL);
  long long sum = 0;
  for (const std::string& t : Tables(db)) {
    if (t.rfind("sqlite_", 0) == 0) continue;
    sqlite3_stmt* st = Prepare(db, "SELECT * FROM " + t);
    const int n = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW)
      for (int i = 0; i < n; ++i) switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER:
            sum += sqlite3_column_int64(st, i);
            break;
          case SQLITE_FLOAT:
            sum += static_cast<long long>(sqlite3_column_double(st, i));
            break;
          case SQLITE_TEXT:
            sum += sqlite3_column_bytes(st, i) + (sqlite3_column_text(st, i) ? 1 : 0);
            break;
          default:
            break;
        }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return sum;
}

// Writes the rows of `from` into a new database `to` (same tables and
// indexes) in one transaction, row by row through bound statements.
void CopyRows(const std::string& from, const std::string& to) {
  fs::remove(to);
  sqlite3 *src = nullptr, *dst = nullptr;
  sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_open(to.c_str(), &dst);
  Exec(dst, "BEGIN");
  sqlite3_stmt* ddl = Prepare(
      src, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND type = 'table' AND name NOT LIKE 'sqlite_%'");
  while (sqlite3_step(ddl) == SQLITE_ROW) Exec(dst, reinterpret_cast<const char*>(sqlite3_column_text(ddl, 0)));
  sqlite3_finalize(ddl);
  for (const std::string& t : Tables(src)) {
    if (t.rfind("sqlite_", 0) == 0) continue;
    sqlite3_stmt* read = Prepare(src, "SELECT * FROM " + t);
    const int n = sqlite3_column_count(read);
    std::string marks;
    for (int i = 0; i < n; ++i) marks += i ? ",?" : "?";
    sqlite3_stmt* write = Prepare(dst, "INSERT INTO " + t + " VALUES (" + marks + ")");
    while (sqlite3_step(read) == SQLITE_ROW) {
      for (int i = 0; i < n; ++i) sqlite3_bind_value(write, i + 1, sqlite3_column_value(read, i));
      if (sqlite3_step(write) != SQLITE_DONE) KS_CHECK_OK(E_FAIL);
      sqlite3_reset(write);
    }
    sqlite3_finalize(read);
    sqlite3_finalize(write);
  }
  sqlite3_stmt* idx = Prepare(src, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND type = 'index'");
  while (sqlite3_step(idx) == SQLITE_ROW) Exec(dst, reinterpret_cast<const char*>(sqlite3_column_text(idx, 0)));
  sqlite3_finalize(idx);
  Exec(dst, "COMMIT");
  sqlite3_close(dst);
  sqlite3_close(src);
}

ComPtr<IKSContextManager> Manager(IKSMatrix* m) {
  ComPtr<IKSContextManager> cm;
  KS_CHECK_OK(m->GetContextManager(cm.Put()));
  return cm;
}

// The cell counts of a calculated report (with a statistic variable: its
// count and the sum of its values), sorted, zero cells left out.
std::vector<std::pair<long long, long long>> ReportCounts(IKSReport* r, LONG statIndex) {
  LONG rows = 0, cols = 0;
  KS_CHECK_OK(r->GetRowCount(&rows));
  KS_CHECK_OK(r->GetColCount(&cols));
  std::vector<std::pair<long long, long long>> out;
  for (LONG i = 1; i <= rows; ++i)
    for (LONG j = 1; j <= cols; ++j) {
      ComPtr<IKSReportsCell> cell;
      KS_CHECK_OK(r->GetReportsCell(i, j, statIndex, cell.Put()));
      if (!cell) continue;
      double count = 0, sum = 0;
      KS_CHECK_OK(cell->GetStatistic(STAT_COUNT, &count));
      if (statIndex) KS_CHECK_OK(cell->GetStatistic(STAT_SUM, &sum));
      if (count > 0) out.emplace_back(std::llround(count), std::llround(sum));
    }
  std::sort(out.begin(), out.end());
  return out;
}

// The card of a yearly record and its age that year, as SQL.
const char* kYearlyWithCard = "FROM m2 y JOIN l1_25 l ON l.child = y.id JOIN m1 c ON c.id = l.parent";
const char* kAge = "(y.v1 - CAST(substr(c.v10, 1, 4) AS INT))";

// A column of long or date cells, read through the interfaces (untimed): a
// long as it is, a date as its year, kNone for no data.
constexpr int kNone = -1000000;
std::vector<int> IntColumn(IKSMatrix* m, LONG code, bool dateYear) {
  ComPtr<IKSVariable> v = Variable(m, code);
  const LONG n = RecordCount(m);
  std::vector<int> out(static_cast<std::size_t>(n) + 1, kNone);
  for (LONG r = 1; r <= n; ++r) {
    _variant_t data;
    KS_CHECK_OK(v->GetData(r, data.GetAddress()));
    if (data.vt == VT_EMPTY) continue;
    if (dateYear) {
      DateParts p;
      if (PartsFromDate(data.date, &p)) out[static_cast<std::size_t>(r)] = p.year;
    } else {
      out[static_cast<std::size_t>(r)] = data.vt == VT_I4   ? static_cast<int>(data.lVal)
                                         : data.vt == VT_R8 ? static_cast<int>(data.dblVal)
                                                            : kNone;
    }
  }
  return out;
}

// The links of a vector variable as a table: the entries of record r are
// target[offset[r]] up to target[offset[r + 1]] (read through the interfaces,
// untimed).
struct LinkTable {
  std::vector<int> offset, target;
};
LinkTable LinkColumn(IKSMatrix* m, LONG code) {
  ComPtr<IKSVariable> v = Variable(m, code);
  const LONG n = RecordCount(m);
  LinkTable t;
  t.offset.assign(static_cast<std::size_t>(n) + 2, 0);
  for (LONG r = 1; r <= n; ++r) {
    t.offset[static_cast<std::size_t>(r)] = static_cast<int>(t.target.size());
    _variant_t data;
    KS_CHECK_OK(v->GetData(r, data.GetAddress()));
    for (const _variant_t& e : Values(data)) {
      _variant_t as;
      KS_CHECK_OK(VariantChangeType(&as, &e, 0, VT_I4));
      t.target.push_back(static_cast<int>(as.lVal));
    }
  }
  t.offset[static_cast<std::size_t>(n) + 1] = static_cast<int>(t.target.size());
  return t;
}

// A hand-written loop of one standard context: its name as in the
// comparison, the matrix and formula it runs the engine with, and the loop.
struct LoopCase {
  std::string name;
  IKSMatrix* matrix;
  std::u16string formula;
  std::function<long long()> loop;
};

// The hand-written loops of every standard context over the same columns held
// in plain arrays (the years taken out of the dates beforehand, the links of
// the vector variables as tables), each counting in one pass: the pace of the
// data itself, against which the engine's time is set. The engine and the
// loop are timed in this process in three turns of five runs of each (the
// best of the 15 on each side), so that a passing load of the machine falls
// on both; each count is checked against the engine's count (which was
// checked against SQLite before).
void LoopContexts(IKSDataset* d, const std::map<std::string, std::pair<double, long long>>& engine) {
  ComPtr<IKSMatrix> years = Matrix(d, MATRIX_DYNAMICS), cardsM = Matrix(d, MATRIX_PATIENTS);
  KS_CHECK_OK(Manager(years)->SetUniversalContext());
  KS_CHECK_OK(Manager(cardsM)->SetUniversalContext());
  ComPtr<IKSMatrix> types = Matrix(d, MATRIX_DISEASE_TYPE), disability = Matrix(d, MATRIX_DISABILITY),
                    insulins = Matrix(d, MATRIX_INSULINS);
  const std::vector<int> year = IntColumn(years, DYN_YEAR, false), card = IntColumn(years, DYN_CARD, false);
  const std::vector<int> birth = IntColumn(cardsM, PAT_BIRTH_DATE, true),
                         death = IntColumn(cardsM, PAT_DEATH_DATE, true),
                         reason = IntColumn(cardsM, PAT_DEREGISTRATION_REASON, false),
                         diagnosis = IntColumn(cardsM, PAT_DIAGNOSIS_YEAR, false),
                         sex = IntColumn(cardsM, PAT_SEX, false);
  const std::vector<int> type = IntColumn(types, 2, false), group = IntColumn(disability, 2, false),
                         insulin = IntColumn(insulins, 2, false);
  const LinkTable dynamics = LinkColumn(cardsM, PAT_DYNAMICS), typeLinks = LinkColumn(years, DYN_DISEASE_TYPE),
                  disabilityLinks = LinkColumn(years, DYN_DISABILITY), insulinLinks = LinkColumn(years, DYN_INSULINS);
  const std::size_t n = year.size(), cards = birth.size();
  const auto at = [](const std::vector<int>& column, int r) { return column[static_cast<std::size_t>(r)]; };
  // Whether one of the linked records of yearly record i holds a value the
  // test accepts.
  const auto anyLinked = [](const LinkTable& links, std::size_t i, auto&& test) {
    for (int k = links.offset[i]; k < links.offset[i + 1]; ++k)
      if (test(links.target[static_cast<std::size_t>(k)])) return true;
    return false;
  };
  // A count over the yearly records of a test of one record.
  const auto countYears = [&](auto&& test) {
    return [&, test]() {
      long long k = 0;
      for (std::size_t i = 1; i < n; ++i) k += test(i) ? 1 : 0;
      return k;
    };
  };
  // The age of yearly record i as "@1 - Year(@15.10)" gives it, kNone for none.
  const auto age = [&](std::size_t i) {
    const int c = card[i];
    if (c <= 0 || year[i] == kNone) return kNone;
    const int b = at(birth, c);
    return b == kNone ? kNone : year[i] - b;
  };
  const auto ageIn = [&](int low, int high) {
    return countYears([&, low, high](std::size_t i) {
      const int a = age(i);
      return a != kNone && a >= low && a <= high;
    });
  };
  const auto typeIs = [&](int t) {
    return countYears([&, t](std::size_t i) { return anyLinked(typeLinks, i, [&](int e) { return at(type, e) == t; }); });
  };
  const std::u16string first16 = text::Utf8ToUtf16(std::to_string(kPeriodFirst)),
                       last16 = text::Utf8ToUtf16(std::to_string(kPeriodLast)),
                       report16 = text::Utf8ToUtf16(std::to_string(kReportYear));
  const LoopCase cases[] = {
      {"cards context 1 period", cardsM, u"if Min(@25.1) >= " + first16 + u" then Max(@25.1) <= " + last16,
       [&] {
         long long k = 0;
         for (std::size_t c = 1; c < cards; ++c) {
           int low = kNone, high = kNone;
           for (int j = dynamics.offset[c]; j < dynamics.offset[c + 1]; ++j) {
             const int y = year[static_cast<std::size_t>(dynamics.target[static_cast<std::size_t>(j)])];
             if (y == kNone) continue;
             if (low == kNone || y < low) low = y;
             if (high == kNone || y > high) high = y;
           }
           k += low != kNone && low >= kPeriodFirst && high <= kPeriodLast;
         }
         return k;
       }},
      {"cards context 3 women", cardsM, u"(@9{2})",
       [&] {
         long long k = 0;
         for (std::size_t c = 1; c < cards; ++c) k += sex[c] == SEX_FEMALE;
         return k;
       }},
      {"context 1 period", years, first16 + u" <= @1 <= " + last16,
       countYears([&](std::size_t i) { return year[i] != kNone && year[i] >= kPeriodFirst && year[i] <= kPeriodLast; })},
      {"context 2 diagnosed in year", years, u"@15.17 = @1",
       countYears([&](std::size_t i) {
         const int c = card[i];
         return c > 0 && year[i] != kNone && at(diagnosis, c) == year[i];
       })},
      {"context 3 died in year", years, u"if Year(@15.21) = @1 then @15.20{1}",
       countYears([&](std::size_t i) {
         const int c = card[i];
         if (c <= 0) return false;
         const int y = at(death, c);
         return y != kNone && y == year[i] && at(reason, c) == DEREGISTRATION_DEATH;
       })},
      {"context 4 children", years, u"0<= @17 <=14", ageIn(0, 14)},
      {"context 5 adolescents", years, u"15<= @17 <=17", ageIn(15, 17)},
      {"context 6 adults", years, u"@17 >= 18", ageIn(18, 1 << 30)},
      {"context 7 type 1", years, u"@7.2{1}", typeIs(1)},
      {"context 8 type 2", years, u"@7.2{2}", typeIs(2)},
      {"context 9 pregnancy, women", years, u"@7.2{3} & @15.9{2}",
       countYears([&](std::size_t i) {
         const int c = card[i];
         return anyLinked(typeLinks, i, [&](int e) { return at(type, e) == 3; }) && c > 0 && at(sex, c) == SEX_FEMALE;
       })},
      {"context 10 impaired tolerance", years, u"@7.2{4}", typeIs(4)},
      {"context 11 other types", years, u"@7.2{5}", typeIs(5)},
      {"context 12 report year", years, u"@1 = " + report16,
       countYears([&](std::size_t i) { return year[i] == kReportYear; })},
      {"context 13 disabled", years, u"@11.2{2,3,4,5}",
       countYears([&](std::size_t i) {
         return anyLinked(disabilityLinks, i, [&](int e) {
           const int g = at(group, e);
           return g >= 2 && g <= 5;
         });
       })},
      {"context 14 children and adolescents", years, u"0<= @17 <=17", ageIn(0, 17)},
      {"context 15 not type 1 and no insulin", years, u"^(^@7.2{1} & @14.2{#})",
       countYears([&](std::size_t i) {
         return anyLinked(typeLinks, i, [&](int e) { return at(type, e) == 1; }) ||
                anyLinked(insulinLinks, i, [&](int e) { return at(insulin, e) != kNone; });
       })},
  };
  constexpr int kRounds = 15;
  for (const LoopCase& c : cases) {
    const auto it = engine.find(c.name);
    if (it == engine.end()) continue;
    ComPtr<IKSContextManager> manager = Manager(c.matrix);
    _bstr_t formula(c.formula.c_str());
    double engineMs = 1e300, loopMs = 1e300;
    LONG found = 0;
    long long counted = 0;
    // Each side's runs one after the other (each on its own data warm in
    // the caches, as a run repeated at once is), the engine's first; three
    // such turns, so that a passing load of the machine falls on both.
    for (int turn = 0; turn < 3; ++turn) {
      for (int round = 0; round < kRounds / 3; ++round) {
        const Clock::time_point t = Clock::now();
        LONG code = 0;
        KS_CHECK_OK(manager->AddContext(&code, nullptr, formula.GetBSTR(), &found));
        KS_CHECK_OK(manager->RemoveContext(code));
        engineMs = std::min(engineMs, Ms(t));
      }
      for (int round = 0; round < kRounds / 3; ++round) {
        const Clock::time_point t = Clock::now();
        counted = c.loop();
        loopMs = std::min(loopMs, Ms(t));
      }
    }
    if (found != it->second.second) Disagree(c.name + " (engine again)", found, it->second.second);
    if (counted != found) Disagree(c.name + " (loop)", found, counted);
    std::printf("LOOP|%s|%.3f|%.3f|%lld\n", c.name.c_str(), engineMs, loopMs, counted);
  }
  std::fflush(stdout);
}

// How a comparison runs: fully loaded (the register as generated, timed
// against SQLite) or in blocks (the register saved with the boot size of the
// memory-saving setting; our side only, its counts checked by bench/run
// against those of the fully loaded run).
struct CompareMode {
  bool blocks = false;
  // Our side's operations take a few milliseconds at these sizes: the best
  // of fifteen keeps a passing stall of the machine out of the figure.
  int loadRuns = 3, saveRuns = 2, runs = 15, sqlRuns = 5;
};

int Compare(LONG cards, const std::string& dir, const std::string& variant) {
  const bool blocks = !variant.empty();
  CompareMode mode;
  mode.blocks = blocks;
  // At the scale run (a million cards) every repetition costs seconds to
  // minutes, and a second dataset in memory would spoil the peak figure.
  if (cards >= 500000) {
    mode.loadRuns = 1;
    mode.saveRuns = 1;
    mode.runs = 3;
    mode.sqlRuns = 1;
  }
  if (blocks) {
    mode.sqlRuns = 0;
    mode.loadRuns = 1;
  }
  const std::string base = Cat({dir, "/register_", std::to_string(cards)});
  const std::string ks = base + (variant == "--blocks" ? "_blocks.ks" : variant == "--all-blocks" ? "_allblocks.ks" : ".ks");
  const std::string db = base + ".sqlite";
  const long long fileBytes = static_cast<long long>(fs::file_size(ks));
  const Clock::time_point start = Clock::now();
  // Our side against SQLite's, or in blocks our side alone.
  const auto row = [&](const std::string& op, double ours, double theirs, const std::string& check) {
    if (blocks)
      std::printf("BLK|%s|%.2f|%s\n", op.c_str(), ours, check.c_str());
    else
      std::printf("ROW|%s|%.2f|%.2f|%s\n", op.c_str(), ours, theirs, check.c_str());
    std::fflush(stdout);
    Note(op.c_str(), start);
  };
  // SQLite's side of an operation: its best time, with `f` run at least once
  // (in blocks only once, for nothing but its result when that is needed).
  const auto sqlBest = [&](auto&& f) { return mode.sqlRuns ? BestOf(mode.sqlRuns, f) : 0.0; };

  // Load: the first into this process's fresh heap (its resident memory is
  // measured), more into sessions of their own for the best time.
  ComPtr<IKSSession> session = ks_client::CreateSession();
  ComPtr<IKSDataset> d = registergen::NewDataset(session);
  const long long before = ResidentBytes();
  rusage usageBefore{}, usageAfter{};
  getrusage(RUSAGE_SELF, &usageBefore);
  Clock::time_point t = Clock::now();
  KS_CHECK_OK(d->Load(ks_client::Bstr(ks)));
  double load = Ms(t);
  getrusage(RUSAGE_SELF, &usageAfter);
  const long long rss = ResidentBytes() - before;
  // The first load's processor time in user and in system mode (most of the
  // latter the kernel's first touch of new pages), and those page faults.
  const auto cpuMs = [](const timeval& a, const timeval& b) {
    return (b.tv_sec - a.tv_sec) * 1000.0 + (b.tv_usec - a.tv_usec) / 1000.0;
  };
  std::printf("LOADCPU|%.1f|%.1f|%ld|%.1f\n", cpuMs(usageBefore.ru_utime, usageAfter.ru_utime),
              cpuMs(usageBefore.ru_stime, usageAfter.ru_stime), usageAfter.ru_minflt - usageBefore.ru_minflt, load);
  const long long loadPeak = PeakBytes();
  for (int i = 1; i < mode.loadRuns; ++i) {
    ComPtr<IKSSession> s = ks_client::CreateSession();
    ComPtr<IKSDataset> e = registergen::NewDataset(s);
    t = Clock::now();
    KS_CHECK_OK(e->Load(ks_client::Bstr(ks)));
    load = std::min(load, Ms(t));
  }
  if (blocks) {
    LONG boot = 0;
    KS_CHECK_OK(d->GetBootSize(&boot));
    if (boot != kBlockBootSize) Disagree("boot size of the register in blocks", boot, kBlockBootSize);
  }
  long long checksum = 0;
  const double read = sqlBest([&] { checksum = ReadAll(db); });
  sqlite3* sql = nullptr;
  sqlite3_open_v2(db.c_str(), &sql, SQLITE_OPEN_READONLY, nullptr);
  // The same records on both sides.
  long long total = 0;
  {
    for (const ComPtr<IKSMatrix>& m : ks_client::ListMatrices(d)) {
      LONG code = 0;
      m->GetCode(&code);
      const long long theirs = Scalar(sql, Cat({"SELECT COUNT(*) FROM m", std::to_string(code)}));
      if (theirs != RecordCount(m)) Disagree(Cat({"records of matrix ", std::to_string(code)}), RecordCount(m), theirs);
      total += theirs;
    }
  }
  row("load / open and read all rows", load, read, std::to_string(total) + " records agree");

  // Save (fully loaded only: in blocks a save writes the same streams).
  if (!blocks) {
    const std::string copyKs = base + "_copy.ks", copyDb = base + "_copy.sqlite";
    const double save = BestOf(mode.saveRuns, [&] {
      fs::remove(copyKs);
      KS_CHECK_OK(d->Save(ks_client::Bstr(copyKs)));
    });
    const double copy = BestOf(mode.saveRuns, [&] { CopyRows(db, copyDb); });
    const long long copiedRows = [&] {
      sqlite3* c = nullptr;
      sqlite3_open_v2(copyDb.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
      const long long n = Scalar(c, "SELECT COUNT(*) FROM m2");
      sqlite3_close(c);
      return n;
    }();
    if (copiedRows != RecordCount(Matrix(d, MATRIX_DYNAMICS)))
      Disagree("copied yearly rows", RecordCount(Matrix(d, MATRIX_DYNAMICS)), copiedRows);
    // The copy reads the source rows as it writes; the read-all time stands
    // for that part and is taken off (never below a tenth of the copy).
    row("save / rows written in one transaction", save, std::max(copy - read, copy / 10),
        Cat({"copy ", std::to_string(static_cast<long long>(copy)), " ms incl. reading"}));
    fs::remove(copyKs);
    fs::remove(copyDb);
  }

  // Every standard context of the cards and the yearly records, each as a new
  // context with the schema's formula (the period and report year written in
  // as the period code does), the best of several runs; the first run also computes
  // the computed indicators it reads.
  ComPtr<IKSMatrix> years = Matrix(d, MATRIX_DYNAMICS), cardsM = Matrix(d, MATRIX_PATIENTS);
  ComPtr<IKSContextManager> cm = Manager(years);
  KS_CHECK_OK(cm->SetUniversalContext());
  KS_CHECK_OK(Manager(cardsM)->SetUniversalContext());
  struct ContextCase {
    IKSMatrix* matrix;
    std::string name;
    std::u16string formula;
    std::string sql;
  };
  const std::string first = std::to_string(kPeriodFirst), last = std::to_string(kPeriodLast),
                    report = std::to_string(kReportYear);
  const std::u16string first16 = text::Utf8ToUtf16(first), last16 = text::Utf8ToUtf16(last),
                       report16 = text::Utf8ToUtf16(report);
  const std::string count = std::string("SELECT COUNT(*) ") + kYearlyWithCard + " WHERE ";
  const std::string exists = "EXISTS (SELECT 1 FROM ";
  auto typeIs = [&](const std::string& codes) {
    return exists + "l2_7 l JOIN m8 e ON e.id = l.child WHERE l.parent = y.id AND e.v2 IN (" + codes + "))";
  };
  const std::string insulin =
      exists + "l2_14 l JOIN m15 e ON e.id = l.child WHERE l.parent = y.id AND e.v2 IS NOT NULL)";
  const ContextCase contexts[] = {
      {cardsM, "cards context 1 period", u"if Min(@25.1) >= " + first16 + u" then Max(@25.1) <= " + last16,
       "SELECT COUNT(*) FROM (SELECT l.parent FROM l1_25 l JOIN m2 y ON y.id = l.child GROUP BY l.parent HAVING "
       "MIN(y.v1) >= " + first + " AND MAX(y.v1) <= " + last + ")"},
      {cardsM, "cards context 3 women", u"(@9{2})", "SELECT COUNT(*) FROM m1 WHERE v9 = 2"},
      {years, "context 1 period", first16 + u" <= @1 <= " + last16,
       "SELECT COUNT(*) FROM m2 WHERE v1 BETWEEN " + first + " AND " + last},
      {years, "context 2 diagnosed in year", u"@15.17 = @1", count + "c.v17 = y.v1"},
      {years, "context 3 died in year", u"if Year(@15.21) = @1 then @15.20{1}",
       count + "CAST(substr(c.v21, 1, 4) AS INT) = y.v1 AND c.v20 = 1"},
      {years, "context 4 children", u"0<= @17 <=14", count + kAge + " BETWEEN 0 AND 14"},
      {years, "context 5 adolescents", u"15<= @17 <=17", count + kAge + " BETWEEN 15 AND 17"},
      {years, "context 6 adults", u"@17 >= 18", count + kAge + " >= 18"},
      {years, "context 7 type 1", u"@7.2{1}", count + typeIs("1")},
      {years, "context 8 type 2", u"@7.2{2}", count + typeIs("2")},
      {years, "context 9 pregnancy, women", u"@7.2{3} & @15.9{2}", count + typeIs("3") + " AND c.v9 = 2"},
      {years, "context 10 impaired tolerance", u"@7.2{4}", count + typeIs("4")},
      {years, "context 11 other types", u"@7.2{5}", count + typeIs("5")},
      {years, "context 12 report year", u"@1 = " + report16, "SELECT COUNT(*) FROM m2 WHERE v1 = " + report},
      {years, "context 13 disabled", u"@11.2{2,3,4,5}",
       count + exists + "l2_11 l JOIN m12 e ON e.id = l.child WHERE l.parent = y.id AND e.v2 IN (2,3,4,5))"},
      {years, "context 14 children and adolescents", u"0<= @17 <=17", count + kAge + " BETWEEN 0 AND 17"},
      {years, "context 15 not type 1 and no insulin", u"^(^@7.2{1} & @14.2{#})",
       count + "(" + typeIs("1") + " OR " + insulin + ")"},
  };
  std::map<std::string, std::pair<double, long long>> engine;
  for (const ContextCase& c : contexts) {
    ComPtr<IKSContextManager> manager = Manager(c.matrix);
    LONG found = 0;
    const double ours = BestOf(mode.runs, [&] {
      LONG code = 0;
      _bstr_t formula(c.formula.c_str());
      KS_CHECK_OK(manager->AddContext(&code, nullptr, formula.GetBSTR(), &found));
      KS_CHECK_OK(manager->RemoveContext(code));
    });
    long long theirs = 0;
    const double q = sqlBest([&] { theirs = Scalar(sql, c.sql); });
    if (!blocks && theirs != found) Disagree(c.name, found, theirs);
    row(c.name, ours, q, std::to_string(found) + " records agree");
    engine[c.name] = {ours, found};
  }
  const long long contextsPeak = PeakBytes();

  // Reports. The yearly ones count the yearly records of the report year.
  LONG inYear = 0, yearCode = 0;
  {
    _bstr_t formula(u"@1 = " + text::Utf8ToUtf16(std::to_string(kReportYear)));
    KS_CHECK_OK(cm->AddContext(&yearCode, nullptr, formula.GetBSTR(), &inYear));
    KS_CHECK_OK(cm->AddContextToCurrent(yearCode, CMF_INCURRENT_AND, &inYear));
  }
  const std::string year = std::to_string(kReportYear);
  struct ReportCase {
    std::string name;
    IKSMatrix* base;
    std::pair<IKSMatrix*, LONG> rows, cols;
    std::string sql;  // GROUP BY: count last (with a statistic variable: count, then sum)
    std::pair<IKSMatrix*, LONG> stat = {nullptr, 0};
    LONG settings = 0;  // percentages
  };
  ComPtr<IKSMatrix> compl13 = Matrix(d, MATRIX_COMPLICATIONS);
  const std::string ageGroup = std::string("CASE WHEN ") + kAge + " BETWEEN 0 AND 14 THEN 1 WHEN " + kAge +
                               " BETWEEN 15 AND 17 THEN 2 WHEN " + kAge + " >= 18 THEN 3 END";
  const std::string ageBand = std::string("CASE WHEN ") + kAge + " = 0 THEN 1 WHEN " + kAge +
                              " BETWEEN 1 AND 2 THEN 2 WHEN " + kAge + " BETWEEN 3 AND 6 THEN 3 WHEN " + kAge +
                              " BETWEEN 7 AND 9 THEN 4 WHEN " + kAge + " BETWEEN 10 AND 14 THEN 5 WHEN " + kAge +
                              " BETWEEN 15 AND 17 THEN 6 END";
  const std::string birthYear = "CAST(substr(v10, 1, 4) AS INT)";
  const std::string whereYear = " WHERE y.v1 = " + year;
  auto vectorByAgeGroup = [&](const std::string& link, const std::string& matrix) {
    return "SELECT e.v2, " + ageGroup + " AS g, COUNT(DISTINCT y.id) " + kYearlyWithCard + " JOIN " + link +
           " k ON k.parent = y.id JOIN " + matrix + " e ON e.id = k.child" + whereYear +
           " AND e.v2 IS NOT NULL GROUP BY e.v2, g HAVING g IS NOT NULL";
  };
  const ReportCase reports[] = {
      {"report cards: sex x district",
       cardsM,
       {cardsM, PAT_SEX},
       {cardsM, PAT_DISTRICT},
       "SELECT v9, v15, COUNT(*) FROM m1 WHERE v9 IS NOT NULL AND v15 IS NOT NULL GROUP BY v9, v15"},
      {"report cards: federal subject x sex",
       cardsM,
       {cardsM, PAT_FEDERAL_SUBJECT},
       {cardsM, PAT_SEX},
       "SELECT v13, v9, COUNT(*) FROM m1 WHERE v9 IS NOT NULL AND v13 IS NOT NULL GROUP BY v13, v9"},
      {"report cards: sex x deregistration, onset age, % row",
       cardsM,
       {cardsM, PAT_SEX},
       {cardsM, PAT_DEREGISTRATION_REASON},
       "SELECT v9, v20, COUNT(*), SUM(v17 - " + birthYear +
           ") FROM m1 WHERE v9 IS NOT NULL AND v20 IS NOT NULL GROUP BY v9, v20",
       {cardsM, PAT_ONSET_AGE},
       SET_ABS | SET_PER_ROW},
      {"report cards: district x death cause, life span, % col",
       cardsM,
       {cardsM, PAT_DISTRICT},
       {cardsM, PAT_DEATH_CAUSE},
       "SELECT v15, v22, COUNT(*), SUM(CAST(substr(v21, 1, 4) AS INT) - " + birthYear +
           ") FROM m1 WHERE v15 IS NOT NULL AND v22 IS NOT NULL GROUP BY v15, v22",
       {cardsM, PAT_LIFE_SPAN},
       SET_ABS | SET_PER_COL},
      {"report yearly " + year + ": age group x age",
       years,
       {years, DYN_AGE_GROUPS},
       {years, DYN_AGE},
       "SELECT g, a, COUNT(*) FROM (SELECT " + ageGroup + " AS g, " + kAge + " AS a " + kYearlyWithCard + whereYear +
           ") WHERE g IS NOT NULL AND a IS NOT NULL GROUP BY g, a"},
      {"report yearly " + year + ": age group x child age band, age",
       years,
       {years, DYN_AGE_GROUPS},
       {years, DYN_AGE_GROUPS_CHILDREN},
       "SELECT g, b, COUNT(*), SUM(a) FROM (SELECT " + ageGroup + " AS g, " + ageBand + " AS b, " + kAge + " AS a " +
           kYearlyWithCard + whereYear + ") WHERE g IS NOT NULL AND b IS NOT NULL GROUP BY g, b",
       {years, DYN_AGE},
       SET_ABS | SET_PER_ROW},
      {"report yearly " + year + ": complication (vector) x age group",
       years,
       {compl13, COMPLICATION_KIND},
       {years, DYN_AGE_GROUPS},
       vectorByAgeGroup("l2_12", "m13")},
      {"report yearly " + year + ": diabetes type (vector) x age group",
       years,
       {Matrix(d, 8), 2},
       {years, DYN_AGE_GROUPS},
       vectorByAgeGroup("l2_7", "m8")},
      {"report yearly " + year + ": disability (vector) x age group",
       years,
       {Matrix(d, 12), 2},
       {years, DYN_AGE_GROUPS},
       vectorByAgeGroup("l2_11", "m12")},
  };
  for (const ReportCase& rc : reports) {
    const std::string& name = rc.name;
    ComPtr<IKSReport> report;
    KS_CHECK_OK(rc.base->CreateReport(report.Put()));
    KS_CHECK_OK(report->SetVariable(RF_ROWS, Variable(rc.rows.first, rc.rows.second)));
    KS_CHECK_OK(report->SetVariable(RF_COLUMNS, Variable(rc.cols.first, rc.cols.second)));
    const bool withStat = rc.stat.first != nullptr;
    if (withStat) {
      KS_CHECK_OK(report->SetVariable(RF_STAT, Variable(rc.stat.first, rc.stat.second)));
      KS_CHECK_OK(report->SetStatistics(STAT_COUNT | STAT_SUM | STAT_AVER | STAT_SKO_SELECTIVE));
    }
    if (rc.settings) KS_CHECK_OK(report->SetSettings(rc.settings));
    const double ours = BestOf(mode.runs, [&] { KS_CHECK_OK(report->Calculate()); });
    const std::vector<std::pair<long long, long long>> ourCells = ReportCounts(report, withStat ? 1 : 0);
    std::vector<std::pair<long long, long long>> theirCells;
    const double q = sqlBest([&] {
      if (withStat) {
        theirCells = LastTwoColumns(sql, rc.sql);
      } else {
        theirCells.clear();
        for (long long c : LastColumn(sql, rc.sql)) theirCells.emplace_back(c, 0);
      }
    });
    theirCells.erase(std::remove_if(theirCells.begin(), theirCells.end(), [](const auto& c) { return c.first == 0; }),
                     theirCells.end());
    long long sumOurs = 0, sumTheirs = 0;
    for (const auto& v : ourCells) sumOurs += v.first;
    for (const auto& v : theirCells) sumTheirs += v.first;
    if (!blocks && ourCells != theirCells)
      Disagree(name + " (cells " + std::to_string(ourCells.size()) + " vs " + std::to_string(theirCells.size()) +
                   ", counts summed)",
               sumOurs, sumTheirs);
    // The cells themselves, so that the run in blocks can be checked
    // against the fully loaded one.
    unsigned long long digest = 1469598103934665603ull;
    for (const auto& [n, sum] : ourCells) digest = (digest ^ static_cast<unsigned long long>(n * 1000003 + sum)) * 1099511628211ull;
    row(name, ours, q,
        std::to_string(ourCells.size()) + " cells agree (" + std::to_string(sumOurs) + " counted, digest " +
            std::to_string(digest % 1000000007ull) + ")");
  }
  sqlite3_close(sql);
  // Peak resident memory of the process: after the first load, after the
  // contexts, after the reports (below the scale run also the further
  // loads, each a second dataset). The loop below holds arrays of its own
  // and comes after.
  std::printf("MEM|%lld|%lld|%lld|%lld|%lld\n", rss, fileBytes, loadPeak, contextsPeak, PeakBytes());
  if (!blocks) LoopContexts(d, engine);
  (void)checksum;
  return 0;
}

}  // namespace

// Runs one context formula over the yearly records (or the records of
// another matrix) `runs` times, for a profiler (perf, or callgrind with
// --toggle-collect on the engine).
int ProfileContext(const std::string& ks, const std::string& formula, int runs, LONG matrix = MATRIX_DYNAMICS) {
  ComPtr<IKSSession> session = ks_client::CreateSession();
  ComPtr<IKSDataset> d = registergen::NewDataset(session);
  KS_CHECK_OK(d->Load(ks_client::Bstr(ks)));
  ComPtr<IKSContextManager> cm = Manager(Matrix(d, matrix));
  LONG found = 0;
  const double best = BestOf(runs, [&] {
    LONG code = 0;
    _bstr_t text(text::Utf8ToUtf16(formula).c_str());
    KS_CHECK_OK(cm->AddContext(&code, nullptr, text.GetBSTR(), &found));
    KS_CHECK_OK(cm->RemoveContext(code));
  });
  std::printf("%s: %ld records, best of %d %.2f ms\n", formula.c_str(), static_cast<long>(found), runs, best);
  return 0;
}

// Calculates one cross table of the cards (matrix 1) `runs` times, for a
// profiler (callgrind with --toggle-collect='tessel::report::CollectData*'
// counts the report pass alone): rows and columns by variable code; with a
// statistic variable (not 0) the statistics and row percentages of the
// comparison's reports.
int ProfileReport(const std::string& ks, LONG rows, LONG cols, LONG stat, int runs) {
  ComPtr<IKSSession> session = ks_client::CreateSession();
  ComPtr<IKSDataset> d = registergen::NewDataset(session);
  KS_CHECK_OK(d->Load(ks_client::Bstr(ks)));
  ComPtr<IKSMatrix> cards = Matrix(d, MATRIX_PATIENTS);
  ComPtr<IKSReport> report;
  KS_CHECK_OK(cards->CreateReport(report.Put()));
  KS_CHECK_OK(report->SetVariable(RF_ROWS, Variable(cards, rows)));
  KS_CHECK_OK(report->SetVariable(RF_COLUMNS, Variable(cards, cols)));
  if (stat) {
    KS_CHECK_OK(report->SetVariable(RF_STAT, Variable(cards, stat)));
    KS_CHECK_OK(report->SetStatistics(STAT_COUNT | STAT_SUM | STAT_AVER | STAT_SKO_SELECTIVE));
    KS_CHECK_OK(report->SetSettings(SET_ABS | SET_PER_ROW));
  }
  const double best = BestOf(runs, [&] { KS_CHECK_OK(report->Calculate()); });
  std::printf("report %ld x %ld (statistic %ld): best of %d %.3f ms\n", static_cast<long>(rows),
              static_cast<long>(cols), static_cast<long>(stat), runs, best);
  return 0;
}

int main(int argc, char** argv) try {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && (argc == 5 || (argc == 6 && std::string(argv[5]) == "--blocks")))
    return Generate(std::atol(argv[2]), std::strtoull(argv[3], nullptr, 10), argv[4], argc == 6);
  if (mode == "compare" && argc == 4) return Compare(std::atol(argv[2]), argv[3], "");
  if (mode == "compare" && argc == 5 && (std::string(argv[4]) == "--blocks" || std::string(argv[4]) == "--all-blocks"))
    return Compare(std::atol(argv[2]), argv[3], argv[4]);
  if (mode == "mix" && argc == 3) return PrintMix(argv[2]);
  if (mode == "profile" && argc == 5) return ProfileContext(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "profile" && argc == 6) return ProfileContext(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "profile-report" && argc == 7)
    return ProfileReport(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::atol(argv[5]), std::atoi(argv[6]));
  std::fprintf(stderr,
               "usage: register_generator generate <cards> <seed> <dir> [--blocks]\n"
               "       register_generator compare <cards> <dir> [--blocks | --all-blocks]\n"
               "       register_generator mix <register.ks>\n"
               "       register_generator profile <register.ks> <context formula> <runs> [matrix]\n"
               "       register_generator profile-report <register.ks> <rows> <columns> <statistic|0> <runs>\n");
  return 1;
} catch (const std::exception& e) {
  std::fprintf(stderr, "register_generator: %s\n", e.what());
  return 1;
}
