// The ODBC entry points of the driver (libdbxodbc.so), called by the driver
// manager (unixODBC). Texts are UTF-8 in the ANSI calls and UTF-16 in the
// wide ones (the wide calls of Unicode applications come here as they are:
// the driver manager's own conversion would lose every non-Latin letter).
//
// Handles are plain objects; every entry point clears the handle's
// diagnostics, turns any DriverError into a diagnostic record (SQLSTATE and
// text) and never lets an exception out.
#pragma GCC visibility push(default)
#include <sql.h>
#include <sqlext.h>
#pragma GCC visibility pop
#include <odbcinst.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "backend.h"
#include "dbxodbc/progress_attribute.h"
#include "text/text.h"

namespace {

using dbx::Cell;
using dbx::ColType;
using dbx::ColumnDesc;
using dbx::DriverError;

// Put in front of every message by AddDiag, in the ODBC manner of naming the reporting component
// in square brackets. Code that needs the bare text must keep it apart, since the stored record
// holds the joined one.
constexpr const char* kPrefix = "[dbxodbc] ";
// This name and the next one go into the completed connection string when neither the caller nor
// odbc.ini named a driver. Both contain words that Connect looks for, so a completed string given
// back to the driver picks the same backend again.
constexpr const char* kDbfDriverName = "Microsoft dBase Driver (*.dbf)";
constexpr const char* kXlsDriverName = "Microsoft Excel Driver (*.xls)";

// One diagnostic record: a five-character SQLSTATE and the message with its prefix. No native
// error code is kept, so the diagnostic calls report 0 for it.
struct DiagRec {
  std::string state;
  std::string message;
};

// Tag by which AsEnv, AsDbc and AsStmt tell what an untyped handle points to.
enum class HKind { Env, Dbc, Stmt };

// Common head of the three handle objects. A handle from the application is an untyped pointer
// that is read as a HandleBase before its kind is known, so this must stay the first base of Env,
// Dbc and Stmt, at the same address as the whole object.
struct HandleBase {
  explicit HandleBase(HKind k) : kind(k) {}
  HKind kind;
  // Records in the order they were added. Guard empties the list when the next guarded call on
  // this handle begins, so it describes the latest call alone.
  std::vector<DiagRec> diags;
};

// The environment carries the ODBC version the application declared. Dbc::Odbc2 reads it at each
// use, so a later change of version takes effect on connections that exist already.
struct Env : HandleBase {
  Env() : HandleBase(HKind::Env) {}
  SQLINTEGER version = SQL_OV_ODBC3;
};

struct Stmt;

// A connection handle exists before it is connected: conn is null until Connect succeeds and null
// again after SQLDisconnect. Code that needs an open connection tests conn, not the handle.
struct Dbc : HandleBase {
  explicit Dbc(Env* e) : HandleBase(HKind::Dbc), env(e) {}
  // Not owned. The environment must outlive its connections, because Odbc2 reads the version
  // through this pointer.
  Env* env;
  std::unique_ptr<dbx::Connection> conn;
  std::string dsn;
  // This and the two settings below are kept as given, so that SQLGetConnectAttr can answer with
  // what SQLSetConnectAttr stored.
  SQLUINTEGER accessMode = SQL_MODE_READ_WRITE;
  SQLUINTEGER autocommit = SQL_AUTOCOMMIT_ON;
  SQLUINTEGER loginTimeout = 0;
  // True for an application that declared ODBC 2. It decides the date and timestamp type codes and
  // the column names of the catalogue listings.
  bool Odbc2() const { return env->version == SQL_OV_ODBC2; }
};

// What SQLBindCol was told about one column. The pointers belong to the application and are
// written at fetch time, so they must stay valid until the column is bound anew or unbound. An
// entry with both pointers null counts as not bound.
struct Binding {
  SQLSMALLINT cType = 0;
  SQLPOINTER target = nullptr;
  SQLLEN bufferLength = 0;
  SQLLEN* ind = nullptr;
};

// State of one statement. The cursor is the open result set, and a null cursor means there is
// none. Bindings, row array settings and the prepared text outlive the cursor: CloseCursor leaves
// them, so an application can bind once and execute many times.
struct Stmt : HandleBase {
  explicit Stmt(Dbc* d) : HandleBase(HKind::Stmt), dbc(d) {}
  // Not owned. Connected checks that the connection behind it is still open, since it can be
  // closed while the statement handle lives on.
  Dbc* dbc;
  std::unique_ptr<dbx::Cursor> cursor;
  // True while the last step of the cursor gave a row. SQLGetData refuses to read without it.
  bool onRow = false;
  // Rows changed by the last statement, or -1 when there is no such number, as after a query or a
  // catalogue listing.
  SQLLEN rowCount = -1;
  std::string prepared;
  // Kept apart from the text, so that preparing an empty text still counts as prepared and the
  // backend gets to judge it.
  bool isPrepared = false;
  // Grows to the highest column number bound. Gaps are default entries, which Fetch passes over.
  std::vector<Binding> binds;  // index 0 = column 1
  SQLULEN arraySize = 1;
  SQLUSMALLINT* rowStatus = nullptr;
  SQLULEN* rowsFetched = nullptr;
  // Either SQL_BIND_BY_COLUMN (one array per column) or the size in bytes of the application's row
  // structure. Fetch uses the number itself as the distance between rows.
  SQLULEN bindType = SQL_BIND_BY_COLUMN;
  // Points to a number of bytes that Fetch adds to the bound addresses. It is read at fetch time,
  // so the application can shift all its buffers by changing that number without binding again.
  SQLULEN* bindOffset = nullptr;
  SQLULEN maxLength = 0, maxRows = 0, queryTimeout = 0;
  // SQLGetData in pieces: the column being read and how far.
  int pieceColumn = -1;
  // Counted in the units of the C type being read: bytes for SQL_C_CHAR and SQL_C_BINARY, UTF-16
  // units for SQL_C_WCHAR. One value should therefore be read to its end with one C type.
  std::size_t pieceOffset = 0;
  // Tells "the value has been handed over" from "nothing handed over yet". The offset alone
  // cannot: for an empty text, a null or a number it is 0 in both cases.
  bool pieceDone = false;
};

// Records a diagnostic and passes the given return code through, so that a caller can record and
// return in one statement. It is used for warnings (SQL_SUCCESS_WITH_INFO) and, through Fail, for
// errors.
SQLRETURN AddDiag(HandleBase* h, const std::string& state, const std::string& message, SQLRETURN rc) {
  h->diags.push_back({state, kPrefix + message});
  return rc;
}
SQLRETURN Fail(HandleBase* h, const std::string& state, const std::string& message) {
  return AddDiag(h, state, message, SQL_ERROR);
}

// Runs the body of an entry point with the handle's diagnostics cleared
// and every exception turned into a diagnostic.
template <typename F>
SQLRETURN Guard(HandleBase* h, F&& body) {
  // AsEnv, AsDbc and AsStmt return null for a null handle or one of the wrong kind, and here that
  // becomes SQL_INVALID_HANDLE. Bodies run after this test and may use the handle without checking
  // it. The handle is not touched after a body returns normally, which lets SQLFreeStmt delete the
  // statement inside its body.
  if (!h) return SQL_INVALID_HANDLE;
  // Cleared before the body and not after it, so the records stay readable until the next guarded
  // call. The calls that read diagnostics must not go through Guard, as they would wipe what they
  // are asked for.
  h->diags.clear();
  try {
    return body();
  } catch (const DriverError& e) {
    return Fail(h, e.state, e.what());
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, from which bad_alloc derives. In the other order, running
    // out of memory would be reported as the general HY000.
    return Fail(h, "HY001", "out of memory");
  } catch (const std::exception& e) {
    return Fail(h, "HY000", e.what());
  } catch (...) {
    return Fail(h, "HY000", "unexpected failure");
  }
}

// Reads the kind tag first and casts down only when it matches. The pointer must be null or come
// from SQLAllocHandle and not be freed yet, since the tag is read from the object itself.
Env* AsEnv(SQLHANDLE h) {
  auto* b = static_cast<HandleBase*>(h);
  return b && b->kind == HKind::Env ? static_cast<Env*>(b) : nullptr;
}
Dbc* AsDbc(SQLHANDLE h) {
  auto* b = static_cast<HandleBase*>(h);
  return b && b->kind == HKind::Dbc ? static_cast<Dbc*>(b) : nullptr;
}
Stmt* AsStmt(SQLHANDLE h) {
  auto* b = static_cast<HandleBase*>(h);
  return b && b->kind == HKind::Stmt ? static_cast<Stmt*>(b) : nullptr;
}

// Takes a text argument by the ODBC length rules: SQL_NTS means it ends at a NUL, any other length
// is a count of bytes. A null pointer gives an empty text, so a caller that must tell "absent"
// from "empty" has to look at the pointer itself.
std::string InputText(SQLCHAR* text, SQLINTEGER len) {
  if (!text) return {};
  if (len == SQL_NTS) return reinterpret_cast<const char*>(text);
  // SQL_NTS is negative as well, so it has to be dealt with before this test.
  if (len < 0) throw DriverError("HY090", "invalid string length");
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len));
}

// Copies a text into an application buffer of cap bytes (NUL included);
// true when it was cut.
bool OutputText(const std::string& s, SQLPOINTER buf, SQLLEN cap) {
  // With no buffer nothing is written, and a text that is not empty counts as cut. A call made
  // just to learn the length thus returns SQL_SUCCESS_WITH_INFO with the length filled in by
  // PutText.
  if (!buf || cap <= 0) return !s.empty();
  // One byte is kept for the NUL. For "VARCHAR" and cap 5, n is 4: the buffer gets "VARC" and a
  // NUL, and the result is true.
  std::size_t n = std::min<std::size_t>(s.size(), static_cast<std::size_t>(cap - 1));
  std::memcpy(buf, s.data(), n);
  static_cast<char*>(buf)[n] = 0;
  return n < s.size();
}

// LenT is the length type of the calling entry point, SQLSMALLINT or SQLINTEGER.
template <typename LenT>
SQLRETURN PutText(HandleBase* h, const std::string& s, SQLPOINTER buf, SQLLEN cap, LenT* len) {
  // The full length is given even when the text is cut, so the application can see how large a
  // buffer it needs.
  if (len) *len = static_cast<LenT>(s.size());
  if (OutputText(s, buf, cap)) return AddDiag(h, "01004", "string data, right truncated", SQL_SUCCESS_WITH_INFO);
  return SQL_SUCCESS;
}

// ---- connection strings ----

struct Attributes {
  // Order and duplicates are kept as written. Get returns the first match, so the first of two
  // equal keys wins.
  std::vector<std::pair<std::string, std::string>> items;  // keys upper-case
  // The key must be given in upper case, as the stored ones are. A missing key and an empty value
  // look the same to the caller: both give an empty text.
  std::string Get(const char* key) const {
    for (const auto& [k, v] : items)
      if (k == key) return v;
    return {};
  }
};

// Splits "KEY=value;KEY={value};..." from left to right; i stands at the start of the next item.
// Keys are trimmed and upper-cased, values are taken as they are. "dsn=a; Dbq={b;c}" gives DSN
// with "a" and DBQ with "b;c": the second key loses its leading blank, and the semicolon inside
// the braces does not end the value.
Attributes ParseConnectString(const std::string& s) {
  Attributes a;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t eq = s.find('=', i);
    std::size_t semi = s.find(';', i);
    // A piece without an equals sign before its semicolon, such as the empty one in "A=1;;B=2", is
    // no item and is skipped. If no semicolon follows either, nothing usable is left.
    if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
      if (semi == std::string::npos) break;
      i = semi + 1;
      continue;
    }
    std::string key = s.substr(i, eq - i);
    // For a key of blanks alone the search finds nothing and returns npos, so this erases the
    // whole key. On the next line npos + 1 wraps to 0, which leaves the empty key as it is.
    key.erase(0, key.find_first_not_of(' '));
    key.erase(key.find_last_not_of(' ') + 1);
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string value;
    std::size_t j = eq + 1;
    // A braced value runs to the first single closing brace; a doubled one stands for one brace in
    // the value. "{a}}b}" is read as "a}b". This is the form that Braced writes. A value whose
    // closing brace is absent runs to the end of the string.
    if (j < s.size() && s[j] == '{') {
      ++j;
      while (j < s.size()) {
        if (s[j] == '}') {
          if (j + 1 < s.size() && s[j + 1] == '}') {
            value.push_back('}');
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        value.push_back(s[j++]);
      }
      // Whatever stands between the closing brace and the next semicolon is dropped.
      std::size_t next = s.find(';', j);
      i = next == std::string::npos ? s.size() : next + 1;
    } else {
      std::size_t next = s.find(';', j);
      value = s.substr(j, (next == std::string::npos ? s.size() : next) - j);
      i = next == std::string::npos ? s.size() : next + 1;
    }
    a.items.emplace_back(std::move(key), std::move(value));
  }
  return a;
}

// Reads one key of a data source from odbc.ini through the installer library. An empty data source
// name is answered without a lookup, and a missing key gives an empty text, so callers can use the
// result as a fallback without further tests.
std::string FromOdbcIni(const std::string& dsn, const char* key) {
  if (dsn.empty()) return {};
  std::vector<char> buf(4096);
  int n = SQLGetPrivateProfileString(dsn.c_str(), key, "", buf.data(), static_cast<int>(buf.size()), "odbc.ini");
  if (n <= 0) return {};
  return std::string(buf.data());
}

// Writes a value so that ParseConnectString reads the same value back. Braces are added when a
// semicolon, a brace or a leading blank is in it, and closing braces are doubled: "a}b" becomes
// "{a}}b}". Other values stay bare.
std::string Braced(const std::string& v) {
  if (v.find_first_of(";{}") == std::string::npos && (v.empty() || v.front() != ' ')) return v;
  std::string out = "{";
  for (char c : v) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  return out + "}";
}

// True when one of the words occurs anywhere in the text, letter case ignored. Just the text is
// folded here, so the words must be given in the form FoldCase produces.
bool Mentions(const std::string& s, std::initializer_list<const char*> words) {
  std::string l = dbx::FoldCase(s);
  for (const char* w : words)
    if (l.find(w) != std::string::npos) return true;
  return false;
}

// False for an empty path and for one that cannot be examined, so Connect can ask about values
// that may be missing.
bool IsDirectory(const std::string& p) {
  struct stat st;
  return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens the backend the attributes ask for; returns the completed string.
std::string Connect(Dbc* dbc, const Attributes& a) {
  // What the string says comes before what odbc.ini says: the ini file is asked for the driver or
  // the path when the string has none. SQLConnect passes a DSN alone, so there both come from
  // odbc.ini.
  std::string dsn = a.Get("DSN");
  std::string driver = a.Get("DRIVER");
  std::string dsnDriver = driver.empty() ? FromOdbcIni(dsn, "Driver") : std::string();
  std::string path = a.Get("DBQ");
  if (path.empty()) path = FromOdbcIni(dsn, "DBQ");
  std::string defaultDir = a.Get("DEFAULTDIR");
  std::string database = a.Get("DATABASE");

  // The backend is chosen by the driver name first, then by the data source name, and last by the
  // path: a folder means dBase tables, anything else a workbook. "DBQ=/data/tables" with no driver
  // and no DSN opens as dBase tables if /data/tables is a folder. With nothing given at all the
  // choice falls on a workbook, which then fails with 08001 for lack of a path.
  const std::string& named = driver.empty() ? dsnDriver : driver;
  bool xls;
  if (Mentions(named, {"xls", "excel"}))
    xls = true;
  else if (Mentions(named, {"dbf", "dbase", "foxpro"}))
    xls = false;
  else if (Mentions(dsn, {"excel"}))
    xls = true;
  else
    xls = !(IsDirectory(path) || (path.empty() && (IsDirectory(defaultDir) || IsDirectory(database))));

  std::string dir;
  if (xls) {
    if (path.empty()) throw DriverError("08001", "no workbook given (DBQ=<file>.xls)");
    // A failed open throws before conn is assigned. The handle then stays unconnected and can be
    // used for another attempt.
    dbc->conn = dbx::OpenWorkbook(path);
    // The folder reported as DefaultDir: "/data/book.xls" gives "/data", and a bare "book.xls"
    // gives ".".
    std::size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "." : path.substr(0, slash);
  } else {
    // For tables the folder may also come from DEFAULTDIR or else DATABASE, the same two keys that
    // were looked at when the backend was chosen.
    if (path.empty()) path = !defaultDir.empty() ? defaultDir : database;
    if (path.empty()) throw DriverError("08001", "no folder of dBase tables given (DBQ=<folder>)");
    dbc->conn = dbx::OpenDbfFolder(path);
    dir = path;
  }
  dbc->dsn = dsn;
  std::string completed;
  if (!dsn.empty()) completed += "DSN=" + Braced(dsn) + ";";
  // The completed string names the path actually opened, so connecting with it again does not
  // depend on the keys or the ini entry the path came from.
  completed += "DBQ=" + Braced(path) + ";DefaultDir=" + Braced(dir) + ";Driver={";
  std::string shown = named.empty() ? (xls ? kXlsDriverName : kDbfDriverName) : named;
  // The driver name is put in braces whether it needs them or not, so closing braces are doubled
  // here by hand instead of through Braced.
  for (char c : shown) {
    completed.push_back(c);
    if (c == '}') completed.push_back('}');
  }
  completed += "};";
  return completed;
}

// ---- values ----

SQLSMALLINT SqlTypeOf(ColType t, bool odbc2) {
  switch (t) {
    case ColType::Varchar: return SQL_VARCHAR;
    case ColType::LongVarchar: return SQL_LONGVARCHAR;
    case ColType::Double: return SQL_DOUBLE;
    case ColType::Integer: return SQL_INTEGER;
    case ColType::Bit: return SQL_BIT;
    case ColType::Date: return odbc2 ? SQL_DATE : SQL_TYPE_DATE;
    case ColType::Timestamp: return odbc2 ? SQL_TIMESTAMP : SQL_TYPE_TIMESTAMP;
  }
  return SQL_VARCHAR;
}

const char* TypeName(ColType t) {
  switch (t) {
    case ColType::Varchar: return "VARCHAR";
    case ColType::LongVarchar: return "LONGVARCHAR";
    case ColType::Double: return "DOUBLE";
    case ColType::Integer: return "INTEGER";
    case ColType::Bit: return "BIT";
    case ColType::Date: return "DATE";
    case ColType::Timestamp: return "TIMESTAMP";
  }
  return "";
}

// The widest text AsText can be expected to give: 11 for "-2147483648", 10 for "2024-05-07", 19
// with the time added, and 24 for a double such as "-2.2250738585072014e-308".
SQLULEN DisplaySize(const ColumnDesc& c) {
  switch (c.type) {
    case ColType::Varchar:
    case ColType::LongVarchar: return c.size;
    case ColType::Double: return 24;
    case ColType::Integer: return 11;
    case ColType::Bit: return 1;
    case ColType::Date: return 10;
    case ColType::Timestamp: return 19;
  }
  return c.size;
}

// Bytes needed for a value in its default C form. Texts count three bytes per character, the
// longest UTF-8 form within the basic plane: a column of size 10 reports 30. The numbers for dates
// are the sizes of DATE_STRUCT (three 2-byte members) and TIMESTAMP_STRUCT (six of them and a
// 4-byte fraction).
SQLLEN OctetLength(const ColumnDesc& c) {
  switch (c.type) {
    case ColType::Varchar:
    case ColType::LongVarchar: return static_cast<SQLLEN>(c.size) * 3;
    case ColType::Double: return 8;
    case ColType::Integer: return 4;
    case ColType::Bit: return 1;
    case ColType::Date: return 6;
    case ColType::Timestamp: return 16;
  }
  return c.size;
}

// The last two decimal digits, with a leading zero: 7 gives "07". Meant for months, days and
// times, which are not negative.
std::string TwoDigits(int v) {
  char b[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
  return b;
}

// The text form of a value, used for all character and binary targets. The cell must not be null:
// the caller checks that, since a null would come out here as an ordinary value.
std::string AsText(ColType t, const Cell& c) {
  switch (t) {
    case ColType::Varchar:
    case ColType::LongVarchar: return std::string(c.text);
    case ColType::Double: {
      char b[32];
      // Gives the shortest digits that read back as the same double and uses a point whatever the
      // locale: 0.1 gives "0.1". It writes no NUL, so the end comes from r.ptr.
      auto r = std::to_chars(b, b + sizeof b, c.number);
      return std::string(b, r.ptr);
    }
    case ColType::Integer: return std::to_string(c.integer);
    case ColType::Bit: return c.integer ? "1" : "0";
    case ColType::Date:
    case ColType::Timestamp: {
      char b[32];
      std::snprintf(b, sizeof b, "%04d-%s-%s", c.when.year, TwoDigits(c.when.month).c_str(),
                    TwoDigits(c.when.day).c_str());
      std::string s = b;
      if (t == ColType::Timestamp)
        s += " " + TwoDigits(c.when.hour) + ":" + TwoDigits(c.when.minute) + ":" + TwoDigits(c.when.second);
      return s;
    }
  }
  return {};
}

// The number behind all numeric C types. Numbers and logical values are taken as they are, texts
// are parsed, and dates are refused with 07006, as there is no number to give for them.
double AsNumber(ColType t, const Cell& c) {
  switch (t) {
    case ColType::Double: return c.number;
    case ColType::Integer:
    case ColType::Bit: return static_cast<double>(c.integer);
    case ColType::Varchar:
    case ColType::LongVarchar: {
      std::string s(c.text);
      // Blanks at both ends are removed because from_chars accepts none. A text of blanks alone
      // becomes empty and is refused below.
      s.erase(0, s.find_first_not_of(' '));
      s.erase(s.find_last_not_of(' ') + 1);
      // A decimal comma is accepted along with the point: " 12,5 " is read as 12.5.
      std::replace(s.begin(), s.end(), ',', '.');
      double d = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), d);
      // The whole text must be the number. "12abc" parses up to the letters, but r.ptr then stands
      // before the end and the value is refused, so no half-read number is passed on.
      if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
        throw DriverError("22018", "invalid character value for this column type");
      return d;
    }
    default: throw DriverError("07006", "restricted data type attribute violation");
  }
}

// Date and timestamp cells pass through unchanged. Texts are parsed as year-month-day with an
// optional time, and numbers are refused with 07006.
dbx::DateTime AsDateTime(ColType t, const Cell& c) {
  if (t == ColType::Date || t == ColType::Timestamp) return c.when;
  if (t == ColType::Varchar || t == ColType::LongVarchar) {
    dbx::DateTime d;
    std::string s(c.text);
    // At least the three parts of the date are required. "2024-05-07" fills three and is accepted,
    // with the time parts as a fresh DateTime has them; "2024-05" fills two and fails with 22018.
    if (std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d", &d.year, &d.month, &d.day, &d.hour, &d.minute, &d.second) >= 3)
      return d;
    throw DriverError("22018", "invalid character value for this column type");
  }
  throw DriverError("07006", "restricted data type attribute violation");
}

// The C type that stands for SQL_C_DEFAULT. It follows the same column types and the same version
// rule as SqlTypeOf, so the two must be changed together.
SQLSMALLINT DefaultCType(ColType t, bool odbc2) {
  switch (t) {
    case ColType::Varchar:
    case ColType::LongVarchar: return SQL_C_CHAR;
    case ColType::Double: return SQL_C_DOUBLE;
    case ColType::Integer: return SQL_C_SLONG;
    case ColType::Bit: return SQL_C_BIT;
    case ColType::Date: return odbc2 ? SQL_C_DATE : SQL_C_TYPE_DATE;
    case ColType::Timestamp: return odbc2 ? SQL_C_TIMESTAMP : SQL_C_TYPE_TIMESTAMP;
  }
  return SQL_C_CHAR;
}

// Copies bytes instead of assigning through a cast pointer, since application buffers need not be
// aligned for T. The size written is that of T, so callers cast the value to the exact type the
// ODBC call prescribes.
template <typename T>
void Store(SQLPOINTER target, T v) {
  std::memcpy(target, &v, sizeof v);
}

// Writes one value into an application buffer. Text kinds are written from
// *offset on (pieces of SQLGetData) and *offset advances; the indicator
// receives the length left from that point. Returns SQL_SUCCESS_WITH_INFO
// (01004 recorded) when a text was cut.
SQLRETURN PutValue(HandleBase* h, const ColumnDesc& col, const Cell& cell, SQLSMALLINT cType, SQLPOINTER target,
                   SQLLEN bufferLength, SQLLEN* ind, bool odbc2, std::size_t* offset) {
  // Nullness can be told through the indicator alone, so a null without one is an error. The
  // target buffer is left untouched.
  if (cell.isNull) {
    if (!ind) throw DriverError("22002", "indicator variable required but not supplied");
    *ind = SQL_NULL_DATA;
    return SQL_SUCCESS;
  }
  // Settled before the switch, so that the cases below deal with concrete types.
  if (cType == SQL_C_DEFAULT) cType = DefaultCType(col.type, odbc2);
  switch (cType) {
    case SQL_C_CHAR:
    case SQL_C_BINARY: {
      std::string s = AsText(col.type, cell);
      // With no offset, as for bound columns in Fetch, the text starts at 0. The min keeps the
      // subtraction below from wrapping when the offset lies past the end.
      std::size_t from = offset ? std::min(*offset, s.size()) : 0;
      std::size_t left = s.size() - from;
      // The length left before this piece is taken, not the length copied. For "abcdef" and a
      // 4-byte SQL_C_CHAR buffer the first call gives "abc" with 6, the second "def" with 3.
      if (ind) *ind = static_cast<SQLLEN>(left);
      // SQL_C_CHAR keeps one byte for the NUL, SQL_C_BINARY uses the whole buffer. A character
      // buffer of one byte thus receives just the NUL.
      std::size_t room = cType == SQL_C_CHAR ? (bufferLength > 0 ? static_cast<std::size_t>(bufferLength) - 1 : 0)
                                             : static_cast<std::size_t>(std::max<SQLLEN>(bufferLength, 0));
      std::size_t n = std::min(left, room);
      if (target && bufferLength > 0) {
        std::memcpy(target, s.data() + from, n);
        if (cType == SQL_C_CHAR) static_cast<char*>(target)[n] = 0;
      }
      // Advances by what fitted, so a call with a zero-length buffer reports the length and takes
      // nothing away from the next piece.
      if (offset) *offset = from + n;
      if (n < left) return AddDiag(h, "01004", "string data, right truncated", SQL_SUCCESS_WITH_INFO);
      return SQL_SUCCESS;
    }
    // The same steps counted in UTF-16 units, while buffer length and indicator are in bytes. For
    // a text of 4 letters and a buffer of 6 bytes the indicator is 8, room is 6 / 2 - 1 = 2, and
    // two letters and the NUL are written.
    case SQL_C_WCHAR: {
      std::u16string u = text::Utf8ToUtf16(AsText(col.type, cell));
      std::size_t from = offset ? std::min(*offset, u.size()) : 0;
      std::size_t left = u.size() - from;
      if (ind) *ind = static_cast<SQLLEN>(left * 2);
      std::size_t room = bufferLength >= 2 ? static_cast<std::size_t>(bufferLength) / 2 - 1 : 0;
      std::size_t n = std::min(left, room);
      // Below 2 bytes not even the terminating unit fits, so nothing is written.
      if (target && bufferLength >= 2) {
        std::memcpy(target, u.data() + from, n * 2);
        static_cast<char16_t*>(target)[n] = 0;
      }
      if (offset) *offset = from + n;
      if (n < left) return AddDiag(h, "01004", "string data, right truncated", SQL_SUCCESS_WITH_INFO);
      return SQL_SUCCESS;
    }
    case SQL_C_DOUBLE:
      // Values of fixed size ignore bufferLength and offset: they are written whole. SQLGetData
      // still ends properly, because SQL_SUCCESS marks the value as done.
      Store(target, AsNumber(col.type, cell));
      if (ind) *ind = sizeof(double);
      return SQL_SUCCESS;
    case SQL_C_FLOAT:
      Store(target, static_cast<float>(AsNumber(col.type, cell)));
      if (ind) *ind = sizeof(float);
      return SQL_SUCCESS;
    case SQL_C_SLONG:
    case SQL_C_LONG:
    case SQL_C_ULONG:
    case SQL_C_SSHORT:
    case SQL_C_SHORT:
    case SQL_C_USHORT:
    case SQL_C_SBIGINT:
    case SQL_C_UBIGINT:
    case SQL_C_TINYINT:
    case SQL_C_STINYINT:
    case SQL_C_UTINYINT:
    case SQL_C_BIT: {
      // All whole-number targets go through double, so a text such as "12" converts too. A
      // fraction is dropped towards zero without a warning.
      double d = AsNumber(col.type, cell);
      // Written as a negated test so that NaN is refused as well: both comparisons are false for
      // it.
      if (!(d > -9.3e18 && d < 9.3e18)) throw DriverError("22003", "numeric value out of range");
      long long v = static_cast<long long>(d);
      // Checked after the fraction is dropped: 255.9 becomes 255 and fits SQL_C_UTINYINT, while
      // 256 fails with 22003. Each use stands before its Store, so a value out of range leaves the
      // target as it was.
      auto range = [&](long long lo, long long hi) {
        if (v < lo || v > hi) throw DriverError("22003", "numeric value out of range");
      };
      SQLLEN size = 0;
      switch (cType) {
        case SQL_C_SLONG:
        case SQL_C_LONG: range(INT32_MIN, INT32_MAX); Store(target, static_cast<SQLINTEGER>(v)); size = 4; break;
        case SQL_C_ULONG: range(0, UINT32_MAX); Store(target, static_cast<SQLUINTEGER>(v)); size = 4; break;
        case SQL_C_SSHORT:
        case SQL_C_SHORT: range(INT16_MIN, INT16_MAX); Store(target, static_cast<SQLSMALLINT>(v)); size = 2; break;
        case SQL_C_USHORT: range(0, UINT16_MAX); Store(target, static_cast<SQLUSMALLINT>(v)); size = 2; break;
        case SQL_C_SBIGINT: Store(target, static_cast<SQLBIGINT>(v)); size = 8; break;
        // The upper bound is that of the signed 64-bit value v, which is what the number was
        // converted to.
        case SQL_C_UBIGINT: range(0, INT64_MAX); Store(target, static_cast<SQLUBIGINT>(v)); size = 8; break;
        case SQL_C_TINYINT:
        case SQL_C_STINYINT: range(-128, 127); Store(target, static_cast<signed char>(v)); size = 1; break;
        case SQL_C_UTINYINT: range(0, 255); Store(target, static_cast<unsigned char>(v)); size = 1; break;
        case SQL_C_BIT: range(0, 1); Store(target, static_cast<unsigned char>(v)); size = 1; break;
      }
      if (ind) *ind = size;
      return SQL_SUCCESS;
    }
    case SQL_C_DATE:
    case SQL_C_TYPE_DATE: {
      // The time of a timestamp is dropped here without a warning.
      dbx::DateTime d = AsDateTime(col.type, cell);
      DATE_STRUCT v{static_cast<SQLSMALLINT>(d.year), static_cast<SQLUSMALLINT>(d.month),
                    static_cast<SQLUSMALLINT>(d.day)};
      Store(target, v);
      if (ind) *ind = sizeof v;
      return SQL_SUCCESS;
    }
    case SQL_C_TIME:
    case SQL_C_TYPE_TIME: {
      // A value that is a date alone is accepted as well and gives the time parts its DateTime
      // holds.
      dbx::DateTime d = AsDateTime(col.type, cell);
      TIME_STRUCT v{static_cast<SQLUSMALLINT>(d.hour), static_cast<SQLUSMALLINT>(d.minute),
                    static_cast<SQLUSMALLINT>(d.second)};
      Store(target, v);
      if (ind) *ind = sizeof v;
      return SQL_SUCCESS;
    }
    case SQL_C_TIMESTAMP:
    case SQL_C_TYPE_TIMESTAMP: {
      dbx::DateTime d = AsDateTime(col.type, cell);
      // The last member is the fraction of a second. Values are handled to the whole second, so it
      // is 0.
      TIMESTAMP_STRUCT v{static_cast<SQLSMALLINT>(d.year), static_cast<SQLUSMALLINT>(d.month),
                         static_cast<SQLUSMALLINT>(d.day), static_cast<SQLUSMALLINT>(d.hour),
                         static_cast<SQLUSMALLINT>(d.minute), static_cast<SQLUSMALLINT>(d.second), 0};
      Store(target, v);
      if (ind) *ind = sizeof v;
      return SQL_SUCCESS;
    }
    default:
      throw DriverError("HYC00", "conversion to C type " + std::to_string(cType) + " is not supported");
  }
}

// Size of one element in an application array of this C type, for binding by column. 0 marks types
// without a fixed size, such as the character ones, where the caller takes the bound buffer length
// instead. A fixed-size type added to PutValue needs its size here too, or rows after the first
// would land at wrong addresses.
std::size_t CTypeSize(SQLSMALLINT cType) {
  switch (cType) {
    case SQL_C_DOUBLE:
    case SQL_C_SBIGINT:
    case SQL_C_UBIGINT: return 8;
    case SQL_C_FLOAT:
    case SQL_C_SLONG:
    case SQL_C_LONG:
    case SQL_C_ULONG: return 4;
    case SQL_C_SSHORT:
    case SQL_C_SHORT:
    case SQL_C_USHORT: return 2;
    case SQL_C_TINYINT:
    case SQL_C_STINYINT:
    case SQL_C_UTINYINT:
    case SQL_C_BIT: return 1;
    case SQL_C_DATE:
    case SQL_C_TYPE_DATE: return sizeof(DATE_STRUCT);
    case SQL_C_TIME:
    case SQL_C_TYPE_TIME: return sizeof(TIME_STRUCT);
    case SQL_C_TIMESTAMP:
    case SQL_C_TYPE_TIMESTAMP: return sizeof(TIMESTAMP_STRUCT);
    default: return 0;
  }
}

// Ends the result set and forgets the row and the SQLGetData position that belonged to it.
// References got from ColumnsOf or ColumnAt point into the cursor and are no longer valid after
// this. Calling it without a cursor does no harm.
void CloseCursor(Stmt* s) {
  s->cursor.reset();
  s->onRow = false;
  s->pieceColumn = -1;
}

const std::vector<ColumnDesc>& ColumnsOf(Stmt* s) {
  // Returned by reference when there is no result set, so it has to outlive the call, hence
  // static.
  static const std::vector<ColumnDesc> none;
  return s->cursor ? s->cursor->Columns() : none;
}

// Column numbers of the API start at 1. Number 0, the bookmark column, and numbers past the last
// column give 07009, as does any number when there is no result set.
const ColumnDesc& ColumnAt(Stmt* s, SQLUSMALLINT number) {
  const auto& cols = ColumnsOf(s);
  if (number < 1 || number > cols.size()) throw DriverError("07009", "invalid descriptor index");
  return cols[number - 1];
}

Dbc* Connected(Stmt* s) {
  if (!s->dbc->conn) throw DriverError("08003", "connection not open");
  return s->dbc;
}

// Runs a statement for SQLExecDirect, SQLExecute and their wide forms. The old result goes first,
// so when the backend throws, the statement is left with no cursor and a count of -1, not with the
// previous result. A statement that gives rows leaves a cursor, any other leaves its row count.
SQLRETURN Execute(Stmt* s, const std::string& sql) {
  CloseCursor(s);
  s->rowCount = -1;
  dbx::ExecResult r = Connected(s)->conn->Execute(sql);
  s->cursor = std::move(r.cursor);
  s->rowCount = s->cursor ? -1 : static_cast<SQLLEN>(r.rowCount);
  return SQL_SUCCESS;
}

// Fills up to arraySize rows of the bound buffers and leaves the cursor on the last row read. With
// no columns bound it just steps forward, and the application reads values through SQLGetData.
SQLRETURN Fetch(Stmt* s) {
  if (!s->cursor) throw DriverError("24000", "invalid cursor state: no result set");
  // A new row makes the position inside the old value meaningless; without this the next
  // SQLGetData on the same column would continue in the middle of the new value.
  s->pieceColumn = -1;
  const auto& cols = s->cursor->Columns();
  bool odbc2 = s->dbc->Odbc2();
  SQLULEN rows = 0;
  bool info = false;
  Cell cell;
  for (SQLULEN r = 0; r < s->arraySize; ++r) {
    if (!s->cursor->Next()) {
      // End of data. Rows read before it in this call are still delivered: with arraySize 5 and 3
      // rows left, the call succeeds with 3 rows, and the next one returns SQL_NO_DATA.
      s->onRow = false;
      break;
    }
    s->onRow = true;
    bool rowInfo = false;
    std::size_t rowOffset = s->bindOffset ? *s->bindOffset : 0;
    // Bound by both lists: an application may have bound more columns than this result has, left
    // over from an earlier one, and these are ignored.
    for (std::size_t c = 0; c < s->binds.size() && c < cols.size(); ++c) {
      const Binding& b = s->binds[c];
      if (!b.target && !b.ind) continue;
      s->cursor->Get(c, cell);
      // Both pointers are handled as bytes, since strides and the bind offset are byte counts.
      char* target = static_cast<char*>(b.target);
      char* ind = reinterpret_cast<char*>(b.ind);
      if (s->bindType == SQL_BIND_BY_COLUMN) {
        // By column, row r lies r elements into the array. For SQL_C_SLONG and r = 2 the target
        // moves by 8 bytes, and the indicator by 2 * sizeof(SQLLEN), 16 on a 64-bit system.
        // Character columns use the bound buffer length as their stride.
        std::size_t stride = CTypeSize(b.cType);
        if (stride == 0) stride = static_cast<std::size_t>(std::max<SQLLEN>(b.bufferLength, 0));
        if (target) target += r * stride + rowOffset;
        if (ind) ind += r * sizeof(SQLLEN) + rowOffset;
      } else {
        // By row, target and indicator sit in the same structure and move by its size: with 32
        // bytes and r = 2 both move by 64.
        if (target) target += r * s->bindType + rowOffset;
        if (ind) ind += r * s->bindType + rowOffset;
      }
      // No offset is passed, so a text that does not fit is cut and not continued by the next
      // fetch. The row is then marked as having a warning.
      SQLRETURN rc = PutValue(s, cols[c], cell, b.cType, target, b.bufferLength, reinterpret_cast<SQLLEN*>(ind),
                              odbc2, nullptr);
      if (rc == SQL_SUCCESS_WITH_INFO) rowInfo = true;
    }
    if (s->rowStatus) s->rowStatus[r] = rowInfo ? SQL_ROW_SUCCESS_WITH_INFO : SQL_ROW_SUCCESS;
    info = info || rowInfo;
    ++rows;
  }
  // Entries past the last row read are marked as empty, so that statuses from an earlier fetch are
  // not taken for rows. This loop and the count below also run when there were no rows at all.
  if (s->rowStatus)
    for (SQLULEN r = rows; r < s->arraySize; ++r) s->rowStatus[r] = SQL_ROW_NOROW;
  if (s->rowsFetched) *s->rowsFetched = rows;
  if (rows == 0) return SQL_NO_DATA;
  return info ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

// Numeric and text answers of SQLGetInfo.
struct InfoValue {
  enum class Kind { Text, U16, U32 } kind;
  std::string text;
  SQLUINTEGER number = 0;
};

// Fills v and returns true for information types the driver answers, false for the others, which
// the callers report as HY096. SQLGetInfo and SQLGetInfoW share it and differ in how they put
// texts out. The kind given for a type must be the one ODBC prescribes: the wrong width would
// write past the application's variable or leave half of it unset.
bool LookupInfo(Dbc* d, SQLUSMALLINT type, InfoValue& v) {
  // The three helpers return true so that a case can set the value and end in one statement.
  auto text = [&](std::string s) { v = {InfoValue::Kind::Text, std::move(s), 0}; return true; };
  auto u16 = [&](SQLUINTEGER n) { v = {InfoValue::Kind::U16, {}, n}; return true; };
  auto u32 = [&](SQLUINTEGER n) { v = {InfoValue::Kind::U32, {}, n}; return true; };
  // Some types may be asked for before connecting. Answers that depend on the backend then fall
  // back to fixed ones.
  bool ro = d->conn ? d->conn->ReadOnly() : false;
  switch (type) {
    case SQL_DRIVER_ODBC_VER: return text("03.00");
    case SQL_DRIVER_NAME: return text("libdbxodbc.so");
    case SQL_DRIVER_VER: return text("01.00.0000");
    case SQL_DBMS_NAME: return text(d->conn ? d->conn->ProductName() : "dBase/Excel");
    case SQL_DBMS_VER: return text("01.00.0000");
    case SQL_DATA_SOURCE_NAME: return text(d->dsn);
    case SQL_SERVER_NAME: return text("");
    case SQL_DATABASE_NAME: return text(d->conn ? d->conn->DatabaseName() : "");
    case SQL_USER_NAME: return text("");
    case SQL_IDENTIFIER_QUOTE_CHAR: return text("`");
    case SQL_CATALOG_NAME_SEPARATOR: return text(".");
    case SQL_CATALOG_TERM: return text("");
    case SQL_SCHEMA_TERM: return text("");
    case SQL_TABLE_TERM: return text("table");
    case SQL_PROCEDURE_TERM: return text("");
    // The escape character that MatchesPattern understands in the patterns of SQLColumns; the two
    // must agree.
    case SQL_SEARCH_PATTERN_ESCAPE: return text("\\");
    case SQL_SPECIAL_CHARACTERS: return text("");
    case SQL_KEYWORDS: return text("");
    case SQL_COLLATION_SEQ: return text("");
    case SQL_ACCESSIBLE_TABLES:
    // The two labels share a line, so the answer is chosen by type: "Y" for tables, "N" for
    // procedures.
    case SQL_ACCESSIBLE_PROCEDURES: return text(type == SQL_ACCESSIBLE_TABLES ? "Y" : "N");
    case SQL_DATA_SOURCE_READ_ONLY: return text(ro ? "Y" : "N");
    case SQL_MULT_RESULT_SETS:
    case SQL_MULTIPLE_ACTIVE_TXN:
    case SQL_PROCEDURES:
    case SQL_ROW_UPDATES:
    case SQL_COLUMN_ALIAS:
    case SQL_DESCRIBE_PARAMETER:
    case SQL_NEED_LONG_DATA_LEN:
    case SQL_ORDER_BY_COLUMNS_IN_SELECT:
    case SQL_EXPRESSIONS_IN_ORDERBY:
    case SQL_LIKE_ESCAPE_CLAUSE:
    case SQL_MAX_ROW_SIZE_INCLUDES_LONG:
    case SQL_INTEGRITY:
    case SQL_OUTER_JOINS: return text("N");
    case SQL_XOPEN_CLI_YEAR: return text("1995");
    case SQL_MAX_CATALOG_NAME_LEN:
    case SQL_MAX_SCHEMA_NAME_LEN:
    case SQL_MAX_PROCEDURE_NAME_LEN:
    case SQL_MAX_CURSOR_NAME_LEN:
    case SQL_MAX_USER_NAME_LEN:
    case SQL_ACTIVE_ENVIRONMENTS:
    case SQL_MAX_DRIVER_CONNECTIONS:
    case SQL_MAX_CONCURRENT_ACTIVITIES:
    case SQL_MAX_COLUMNS_IN_GROUP_BY:
    case SQL_MAX_COLUMNS_IN_INDEX:
    case SQL_MAX_COLUMNS_IN_ORDER_BY:
    case SQL_MAX_COLUMNS_IN_SELECT:
    case SQL_MAX_TABLES_IN_SELECT:
    // 0 stands for "no limit or not known" in these types. The identifier length is the one
    // exception in the group and gives 255.
    case SQL_MAX_IDENTIFIER_LEN: return u16(type == SQL_MAX_IDENTIFIER_LEN ? 255 : 0);
    case SQL_MAX_COLUMN_NAME_LEN: return u16(255);
    case SQL_MAX_TABLE_NAME_LEN: return u16(255);
    case SQL_MAX_COLUMNS_IN_TABLE: return u16(255);
    // No transactions. SQLEndTran accordingly accepts commit and rollback without doing anything.
    case SQL_TXN_CAPABLE: return u16(SQL_TC_NONE);
    case SQL_CURSOR_COMMIT_BEHAVIOR:
    case SQL_CURSOR_ROLLBACK_BEHAVIOR: return u16(SQL_CB_PRESERVE);
    case SQL_CONCAT_NULL_BEHAVIOR: return u16(SQL_CB_NULL);
    case SQL_IDENTIFIER_CASE:
    case SQL_QUOTED_IDENTIFIER_CASE: return u16(SQL_IC_MIXED);
    case SQL_NON_NULLABLE_COLUMNS: return u16(SQL_NNC_NULL);
    case SQL_NULL_COLLATION: return u16(SQL_NC_LOW);
    case SQL_CORRELATION_NAME: return u16(SQL_CN_NONE);
    case SQL_FILE_USAGE: return u16(SQL_FILE_TABLE);
    case SQL_GROUP_BY: return u16(SQL_GB_NOT_SUPPORTED);
    case SQL_CATALOG_LOCATION: return u16(0);
    case SQL_ODBC_API_CONFORMANCE: return u16(SQL_OAC_LEVEL1);
    case SQL_ODBC_SQL_CONFORMANCE: return u16(SQL_OSC_MINIMUM);
    case SQL_ODBC_SAG_CLI_CONFORMANCE: return u16(SQL_OSCC_NOT_COMPLIANT);
    case SQL_MAX_STATEMENT_LEN:
    case SQL_MAX_ROW_SIZE:
    case SQL_MAX_CHAR_LITERAL_LEN:
    case SQL_MAX_BINARY_LITERAL_LEN:
    case SQL_MAX_INDEX_SIZE: return u32(0);
    // SQLGetData fetches the cell from the cursor on each call, so columns can be read in any
    // order and whether bound or not. Reading from a chosen row of a block is not claimed: the
    // cursor stands on the last row fetched.
    case SQL_GETDATA_EXTENSIONS: return u32(SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER | SQL_GD_BOUND);
    case SQL_SCROLL_OPTIONS: return u32(SQL_SO_FORWARD_ONLY);
    // Matches SQLFetchScroll, which accepts SQL_FETCH_NEXT and refuses other directions.
    case SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1: return u32(SQL_CA1_NEXT);
    case SQL_ASYNC_MODE: return u32(SQL_AM_NONE);
    case SQL_TXN_ISOLATION_OPTION:
    case SQL_DEFAULT_TXN_ISOLATION: return u32(0);
    case SQL_ODBC_INTERFACE_CONFORMANCE: return u32(SQL_OIC_CORE);
    case SQL_SQL_CONFORMANCE: return u32(SQL_SC_SQL92_ENTRY);
    case SQL_PARAM_ARRAY_ROW_COUNTS: return u32(SQL_PARC_NO_BATCH);
    case SQL_PARAM_ARRAY_SELECTS: return u32(SQL_PAS_NO_SELECT);
    case SQL_BATCH_SUPPORT:
    case SQL_BATCH_ROW_COUNT:
    case SQL_BOOKMARK_PERSISTENCE:
    case SQL_POS_OPERATIONS:
    case SQL_STATIC_SENSITIVITY:
    case SQL_LOCK_TYPES:
    case SQL_STATIC_CURSOR_ATTRIBUTES1:
    case SQL_STATIC_CURSOR_ATTRIBUTES2:
    case SQL_KEYSET_CURSOR_ATTRIBUTES1:
    case SQL_KEYSET_CURSOR_ATTRIBUTES2:
    case SQL_DYNAMIC_CURSOR_ATTRIBUTES1:
    case SQL_DYNAMIC_CURSOR_ATTRIBUTES2:
    case SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2:
    case SQL_STRING_FUNCTIONS:
    case SQL_NUMERIC_FUNCTIONS:
    case SQL_SYSTEM_FUNCTIONS:
    case SQL_TIMEDATE_FUNCTIONS:
    case SQL_CONVERT_FUNCTIONS:
    case SQL_OJ_CAPABILITIES:
    case SQL_SCHEMA_USAGE:
    case SQL_CATALOG_USAGE:
    case SQL_SUBQUERIES:
    case SQL_UNION:
    case SQL_ALTER_TABLE:
    case SQL_DATETIME_LITERALS:
    case SQL_CREATE_TABLE:
    case SQL_DROP_TABLE:
    case SQL_INSERT_STATEMENT:
    case SQL_AGGREGATE_FUNCTIONS:
    case SQL_CURSOR_SENSITIVITY:
    case SQL_MAX_ASYNC_CONCURRENT_STATEMENTS:
    // In these types 0 is an empty set of flags or a count of none: nothing of the kind is
    // offered.
    case SQL_ASYNC_DBC_FUNCTIONS: return u32(0);
    case SQL_CONVERT_BIGINT:
    case SQL_CONVERT_BIT:
    case SQL_CONVERT_CHAR:
    case SQL_CONVERT_DATE:
    case SQL_CONVERT_DECIMAL:
    case SQL_CONVERT_DOUBLE:
    case SQL_CONVERT_FLOAT:
    case SQL_CONVERT_INTEGER:
    case SQL_CONVERT_LONGVARCHAR:
    case SQL_CONVERT_NUMERIC:
    case SQL_CONVERT_REAL:
    case SQL_CONVERT_SMALLINT:
    case SQL_CONVERT_TIMESTAMP:
    case SQL_CONVERT_TINYINT:
    // No conversions inside SQL statements. The conversions to C types done by PutValue are a
    // different matter and not described by these types.
    case SQL_CONVERT_VARCHAR: return u32(0);
    default: return false;
  }
}


// ---- catalogue listings ----

// A LIKE pattern of the catalogue functions ("%" any run, "_" any
// character, "\" before either takes it as it is), letter case ignored as
// in table names. A null pattern admits every name.
bool MatchesPattern(const std::string* pattern, const std::string& name) {
  // Null and empty differ: a null pattern admits all names, an empty one matches the empty name
  // alone.
  if (!pattern) return true;
  // Compared as UTF-16 so that "_" stands for a whole letter. A Cyrillic letter takes two bytes in
  // UTF-8 and would need two underscores there.
  const std::u16string p = text::Utf8ToUtf16(dbx::FoldCase(*pattern));
  const std::u16string n = text::Utf8ToUtf16(dbx::FoldCase(name));
  // Iterative matching with one backtracking point for the last "%".
  std::size_t i = 0, j = 0, starP = std::u16string::npos, starN = 0;
  // Walks through the name. For "a%c" and "abcc": "a" matches, the percent sign is noted, "c"
  // fails at "b" and the run grows by one; "c" then matches the third letter, but the pattern ends
  // too early, so the run grows again and "c" matches the last letter.
  while (j < n.size()) {
    if (i < p.size() && p[i] == u'%') {
      // Remembers the place after the percent sign and lets it cover nothing at first. A later
      // percent sign replaces the earlier one: what came before it has matched already and need
      // not be tried again.
      starP = ++i;
      starN = j;
      continue;
    }
    if (i < p.size()) {
      char16_t want = p[i];
      std::size_t step = 1;
      bool any = want == u'_';
      // The backslash takes the next character literally, so an underscore after it is no
      // wildcard; an escaped percent sign is not seen by the test above, as i stands on the
      // backslash. A backslash at the very end of the pattern has nothing to escape and stands for
      // itself.
      if (want == u'\\' && i + 1 < p.size()) {
        want = p[i + 1];
        step = 2;
        any = false;
      }
      if (any || want == n[j]) {
        i += step;
        ++j;
        continue;
      }
    }
    // A mismatch with no percent sign behind it is final. Otherwise that sign takes one more
    // character and matching resumes right after it. starN grows each time, so the loop ends.
    if (starP == std::u16string::npos) return false;
    i = starP;
    j = ++starN;
  }
  while (i < p.size() && p[i] == u'%') ++i;
  // The name is used up here. What is left of the pattern may be percent signs alone, as these
  // also cover nothing.
  return i == p.size();
}

// A listing being built: its columns and rows of texts (nulls marked).
struct Listing {
  // Column descriptions first, then rows whose cells stand in the same order. rows and nulls have
  // the same shape, and Row is what keeps them so.
  std::vector<ColumnDesc> columns;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<bool>> nulls;

  // The default size of 128 is what the listing's own description reports for the column. It does
  // not shorten the texts put in.
  void Text(const char* name, std::uint32_t size = 128) { columns.push_back({name, ColType::Varchar, size, 0}); }
  void Number(const char* name) { columns.push_back({name, ColType::Integer, 10, 0}); }
  // Cells in column order; a null optional is NULL.
  struct Value {
    // A default value is NULL, while the other constructors make a value that is not. They are
    // implicit, so a row can be written as a plain list. Unsigned numbers fit int and long long
    // equally well and would be ambiguous, which is why callers cast them to long long. A null
    // char pointer must not be passed, since it would be used to build a string.
    Value() = default;
    Value(std::string t) : text(std::move(t)), null(false) {}
    Value(const char* t) : text(t), null(false) {}
    Value(long long n) : text(std::to_string(n)), null(false) {}
    Value(int n) : text(std::to_string(n)), null(false) {}
    std::string text;
    bool null = true;
  };
  // Values must come in the order, and be as many as, the columns were declared; the number is not
  // checked here.
  void Row(std::initializer_list<Value> values) {
    rows.emplace_back();
    nulls.emplace_back();
    for (const Value& v : values) {
      rows.back().push_back(v.text);
      nulls.back().push_back(v.null);
    }
  }
  // Hands the collected data over by moving it, so it is called once, as the last step.
  std::unique_ptr<dbx::Cursor> Cursor() {
    return std::make_unique<dbx::RowsCursor>(std::move(columns), std::move(rows), std::move(nulls));
  }
};

// SQL_DATA_TYPE and SQL_DATETIME_SUB: the verbose type and the date-time
// subcode (null for other types).
std::pair<int, Listing::Value> VerboseType(ColType t, bool odbc2) {
  // For dates and timestamps ODBC splits the type into a general one (SQL_DATETIME) and a subcode.
  // Other types have no subcode, and the verbose type is the same as DATA_TYPE.
  if (t == ColType::Date) return {SQL_DATETIME, Listing::Value(SQL_CODE_DATE)};
  if (t == ColType::Timestamp) return {SQL_DATETIME, Listing::Value(SQL_CODE_TIMESTAMP)};
  return {SqlTypeOf(t, odbc2), Listing::Value()};
}

bool IsNumeric(ColType t) { return t == ColType::Double || t == ColType::Integer; }
bool IsText(ColType t) { return t == ColType::Varchar || t == ColType::LongVarchar; }

// The tables of the connection whose names match the pattern: catalogue and
// name, in the order SQLTables lists them.
std::vector<std::pair<std::string, std::string>> MatchingTables(dbx::Connection& conn, const std::string* pattern) {
  std::vector<std::pair<std::string, std::string>> out;
  // Asks for the tables with no type filter. Columns 0 and 2 are read below: catalogue and table
  // name in the order of SQLTables.
  std::unique_ptr<dbx::Cursor> tables = conn.Tables(nullptr, false);
  Cell catalog, name;
  while (tables->Next()) {
    tables->Get(0, catalog);
    tables->Get(2, name);
    // The names are copied into strings of their own, so the list stays usable after this cursor
    // is gone, while the caller asks the connection about each table.
    if (MatchesPattern(pattern, std::string(name.text)))
      out.emplace_back(catalog.isNull ? std::string() : std::string(catalog.text), std::string(name.text));
  }
  return out;
}

// SQLColumns: one row per column of each matching table, from the tables'
// own descriptions.
std::unique_ptr<dbx::Cursor> ColumnsListing(dbx::Connection& conn, const std::string* tablePattern,
                                            const std::string* columnPattern, bool odbc2) {
  // The order of the columns is fixed by ODBC, and applications often read them by number. ODBC 2
  // applications get the older names for the same positions. The row built below follows this
  // order, 18 values for 18 columns.
  Listing l;
  l.Text(odbc2 ? "TABLE_QUALIFIER" : "TABLE_CAT");
  l.Text(odbc2 ? "TABLE_OWNER" : "TABLE_SCHEM");
  l.Text("TABLE_NAME");
  l.Text("COLUMN_NAME");
  l.Number("DATA_TYPE");
  l.Text("TYPE_NAME");
  l.Number(odbc2 ? "PRECISION" : "COLUMN_SIZE");
  l.Number(odbc2 ? "LENGTH" : "BUFFER_LENGTH");
  l.Number(odbc2 ? "SCALE" : "DECIMAL_DIGITS");
  l.Number(odbc2 ? "RADIX" : "NUM_PREC_RADIX");
  l.Number("NULLABLE");
  l.Text("REMARKS");
  l.Text("COLUMN_DEF");
  l.Number("SQL_DATA_TYPE");
  l.Number("SQL_DATETIME_SUB");
  l.Number("CHAR_OCTET_LENGTH");
  l.Number("ORDINAL_POSITION");
  l.Text("IS_NULLABLE", 3);
  for (const auto& [catalog, table] : MatchingTables(conn, tablePattern)) {
    // An exception here, for a table that cannot be described, ends the whole listing: Guard turns
    // it into a diagnostic and no partial result is set.
    const std::vector<ColumnDesc> columns = conn.TableColumns(table);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const ColumnDesc& c = columns[i];
      if (!MatchesPattern(columnPattern, c.name)) continue;
      const auto [verbose, sub] = VerboseType(c.type, odbc2);
      // Decimal digits: the column's own for a double, 0 for integer, bit and timestamp, NULL for
      // texts and plain dates, where the notion does not apply.
      Listing::Value digits;
      if (c.type == ColType::Double) digits = Listing::Value(int{c.decimals});
      if (c.type == ColType::Integer || c.type == ColType::Bit || c.type == ColType::Timestamp) digits = Listing::Value(0);
      l.Row({catalog, Listing::Value(), table, c.name, int{SqlTypeOf(c.type, odbc2)}, TypeName(c.type),
             static_cast<long long>(c.size), static_cast<long long>(OctetLength(c)), digits,
             IsNumeric(c.type) ? Listing::Value(10) : Listing::Value(), int{SQL_NULLABLE}, Listing::Value(),
             Listing::Value(), verbose, sub,
             IsText(c.type) ? Listing::Value(static_cast<long long>(OctetLength(c))) : Listing::Value(),
             static_cast<long long>(i + 1), "YES"});
    }
  }
  return l.Cursor();
}

// SQLGetTypeInfo: the types the driver reports, by data type; `wanted` 0
// (SQL_ALL_TYPES) lists all.
std::unique_ptr<dbx::Cursor> TypesListing(SQLSMALLINT wanted, bool odbc2) {
  // The 19 columns in the order ODBC fixes for this call; the row built in the loop below lists
  // its values in the same order.
  Listing l;
  l.Text("TYPE_NAME");
  l.Number("DATA_TYPE");
  l.Number(odbc2 ? "PRECISION" : "COLUMN_SIZE");
  l.Text("LITERAL_PREFIX");
  l.Text("LITERAL_SUFFIX");
  l.Text("CREATE_PARAMS");
  l.Number("NULLABLE");
  l.Number("CASE_SENSITIVE");
  l.Number("SEARCHABLE");
  l.Number("UNSIGNED_ATTRIBUTE");
  l.Number(odbc2 ? "MONEY" : "FIXED_PREC_SCALE");
  l.Number(odbc2 ? "AUTO_INCREMENT" : "AUTO_UNIQUE_VALUE");
  l.Text("LOCAL_TYPE_NAME");
  l.Number("MINIMUM_SCALE");
  l.Number("MAXIMUM_SCALE");
  l.Number("SQL_DATA_TYPE");
  l.Number("SQL_DATETIME_SUB");
  l.Number("NUM_PREC_RADIX");
  l.Number("INTERVAL_PRECISION");
  struct TypeRow {
    ColType type;
    long long size;
    const char *prefix, *suffix, *params;
  };
  const TypeRow types[] = {
      {ColType::Bit, 1, nullptr, nullptr, nullptr},
      {ColType::LongVarchar, 65535, "'", "'", nullptr},
      {ColType::Integer, 10, nullptr, nullptr, nullptr},
      {ColType::Double, 15, nullptr, nullptr, nullptr},
      {ColType::Varchar, 255, "'", "'", "max length"},
      {ColType::Date, 10, "'", "'", nullptr},
      {ColType::Timestamp, 19, "'", "'", nullptr},
  };
  // The same type under its ODBC 2 and ODBC 3 codes.
  auto same = [](int a, int b) {
    // Brings both codes to the ODBC 3 form before comparing. An ODBC 2 application that asks for
    // 91 thus finds the date type although it is listed under 9, and the reverse holds as well.
    auto norm = [](int t) { return t == SQL_DATE ? SQL_TYPE_DATE : t == SQL_TIMESTAMP ? SQL_TYPE_TIMESTAMP : t; };
    return norm(a) == norm(b);
  };
  std::vector<const TypeRow*> ordered;
  for (const TypeRow& t : types) ordered.push_back(&t);
  // The result must be ordered by type code, and the order depends on the version: VARCHAR (12)
  // comes before the ODBC 3 date (91) but after the ODBC 2 date (9). A fixed order of the table
  // above could not serve both.
  std::stable_sort(ordered.begin(), ordered.end(), [odbc2](const TypeRow* a, const TypeRow* b) {
    return SqlTypeOf(a->type, odbc2) < SqlTypeOf(b->type, odbc2);
  });
  for (const TypeRow* t : ordered) {
    const int code = SqlTypeOf(t->type, odbc2);
    if (wanted != SQL_ALL_TYPES && !same(wanted, code)) continue;
    const bool numeric = IsNumeric(t->type);
    // Turns a null pointer into NULL; the Value constructor for texts needs a real string.
    auto optional = [](const char* s) { return s ? Listing::Value(s) : Listing::Value(); };
    const auto [verbose, sub] = VerboseType(t->type, odbc2);
    Listing::Value minScale, maxScale;
    // Scales are given for numbers and timestamps, and stay NULL for the other types. Only the
    // double has a range, 0 to 15.
    if (numeric || t->type == ColType::Timestamp) {
      minScale = Listing::Value(0);
      maxScale = Listing::Value(t->type == ColType::Double ? 15 : 0);
    }
    l.Row({TypeName(t->type), code, t->size, optional(t->prefix), optional(t->suffix), optional(t->params),
           int{SQL_NULLABLE}, int{SQL_FALSE}, int{SQL_PRED_NONE},
           numeric ? Listing::Value(int{SQL_FALSE}) : Listing::Value(), int{SQL_FALSE},
           numeric ? Listing::Value(int{SQL_FALSE}) : Listing::Value(), Listing::Value(), minScale, maxScale, verbose,
           sub, numeric ? Listing::Value(10) : Listing::Value(), Listing::Value()});
  }
  return l.Cursor();
}

// SQLStatistics: dBase tables carry no index the driver reads, so the
// listing has its columns and no rows.
std::unique_ptr<dbx::Cursor> StatisticsListing(bool odbc2) {
  // An application can describe and fetch this result like any other: the columns are there and
  // the first fetch returns SQL_NO_DATA.
  Listing l;
  l.Text(odbc2 ? "TABLE_QUALIFIER" : "TABLE_CAT");
  l.Text(odbc2 ? "TABLE_OWNER" : "TABLE_SCHEM");
  l.Text("TABLE_NAME");
  l.Number("NON_UNIQUE");
  l.Text("INDEX_QUALIFIER");
  l.Text("INDEX_NAME");
  l.Number("TYPE");
  l.Number(odbc2 ? "SEQ_IN_INDEX" : "ORDINAL_POSITION");
  l.Text("COLUMN_NAME");
  l.Text(odbc2 ? "COLLATION" : "ASC_OR_DESC", 1);
  l.Number("CARDINALITY");
  l.Number("PAGES");
  l.Text("FILTER_CONDITION");
  return l.Cursor();
}

// SQLPrimaryKeys: no table has a primary key; columns and no rows.
std::unique_ptr<dbx::Cursor> PrimaryKeysListing(bool odbc2) {
  Listing l;
  l.Text(odbc2 ? "TABLE_QUALIFIER" : "TABLE_CAT");
  l.Text(odbc2 ? "TABLE_OWNER" : "TABLE_SCHEM");
  l.Text("TABLE_NAME");
  l.Text("COLUMN_NAME");
  l.Number("KEY_SEQ");
  l.Text("PK_NAME");
  return l.Cursor();
}

// Puts a listing on the statement as its result set.
SQLRETURN SetListing(Stmt* s, std::unique_ptr<dbx::Cursor> listing) {
  // The caller must have called CloseCursor before, so that the row and piece state of an earlier
  // result is gone. The listing is built in full before it is set, so a failure in building leaves
  // no half-made result.
  s->cursor = std::move(listing);
  s->rowCount = -1;
  return SQL_SUCCESS;
}

// SQLStatistics and SQLPrimaryKeys, ANSI and wide: a table is required, and
// the listing (empty for dBase tables) has the standard columns.
SQLRETURN ListForTable(SQLHSTMT handle, bool tableGiven, std::unique_ptr<dbx::Cursor> (*listing)(bool odbc2)) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    CloseCursor(s);
    if (!tableGiven) return Fail(s, "HY009", "invalid use of null pointer: a table name is required");
    return SetListing(s, listing(Connected(s)->Odbc2()));
  });
}

}  // namespace

extern "C" {

// ---- handles ----

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
  // There is no place to put a handle and no handle to carry a diagnostic, so a bare SQL_ERROR is
  // all that can be given. Guard is not used in this function, because an environment is made
  // without a parent handle.
  if (!output) return SQL_ERROR;
  *output = SQL_NULL_HANDLE;
  try {
    switch (type) {
      case SQL_HANDLE_ENV:
        *output = new Env();
        return SQL_SUCCESS;
      case SQL_HANDLE_DBC: {
        Env* e = AsEnv(input);
        if (!e) return SQL_INVALID_HANDLE;
        *output = new Dbc(e);
        return SQL_SUCCESS;
      }
      case SQL_HANDLE_STMT: {
        Dbc* d = AsDbc(input);
        if (!d) return SQL_INVALID_HANDLE;
        // Statements are made on open connections alone. The connection can still be closed later,
        // so calls that need it check again through Connected.
        if (!d->conn) return Fail(d, "08003", "connection not open");
        *output = new Stmt(d);
        return SQL_SUCCESS;
      }
      default: {
        auto* h = static_cast<HandleBase*>(input);
        // Explicit descriptors are refused. The record goes to the parent handle, whichever kind
        // it has, as that is where the application will look for it.
        return h ? Fail(h, "HY092", "descriptor handles are not offered") : SQL_ERROR;
      }
    }
  } catch (...) {
    // An exception, such as one for lack of memory, must not cross into the C caller. No record is
    // made, since making one could need memory as well.
    return SQL_ERROR;
  }
}

// Frees the object after checking that it is of the kind named by type. Handles under it are not
// freed and hold plain pointers to it, so they must be freed before: statements, then the
// connection, then the environment.
SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
  switch (type) {
    case SQL_HANDLE_ENV: {
      Env* e = AsEnv(handle);
      if (!e) return SQL_INVALID_HANDLE;
      delete e;
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_DBC: {
      Dbc* d = AsDbc(handle);
      if (!d) return SQL_INVALID_HANDLE;
      // The backend's Close() is not called here. SQLDisconnect does that and can report its
      // failure, so it should come first.
      delete d;
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_STMT: {
      Stmt* s = AsStmt(handle);
      if (!s) return SQL_INVALID_HANDLE;
      delete s;
      return SQL_SUCCESS;
    }
    default: return SQL_ERROR;
  }
}

// SQL_CLOSE ends the result but keeps bindings and the prepared text, SQL_UNBIND drops the
// bindings alone. Closing with no cursor open is no error here, unlike in SQLCloseCursor.
SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT handle, SQLUSMALLINT option) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    switch (option) {
      case SQL_CLOSE: CloseCursor(s); return SQL_SUCCESS;
      case SQL_UNBIND: s->binds.clear(); return SQL_SUCCESS;
      case SQL_RESET_PARAMS: return SQL_SUCCESS;
      // The ODBC 2 way to free a statement. The handle is invalid afterwards; Guard returns the
      // code without touching it again.
      case SQL_DROP: delete s; return SQL_SUCCESS;
      default: return Fail(s, "HY092", "invalid option");
    }
  });
}

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV handle, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
  Env* e = AsEnv(handle);
  return Guard(e, [&]() -> SQLRETURN {
    // Integer attributes arrive in the pointer argument itself, not behind it. Other attributes
    // are accepted without effect.
    if (attr == SQL_ATTR_ODBC_VERSION) e->version = static_cast<SQLINTEGER>(reinterpret_cast<SQLLEN>(value));
    return SQL_SUCCESS;
  });
}

SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV handle, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER, SQLINTEGER* len) {
  Env* e = AsEnv(handle);
  return Guard(e, [&]() -> SQLRETURN {
    SQLINTEGER v = 0;
    if (attr == SQL_ATTR_ODBC_VERSION)
      v = e->version;
    else if (attr == SQL_ATTR_OUTPUT_NTS)
      v = SQL_TRUE;
    if (value) Store(value, v);
    if (len) *len = sizeof v;
    return SQL_SUCCESS;
  });
}

// ---- connections ----

SQLRETURN SQL_API SQLDriverConnect(SQLHDBC handle, SQLHWND, SQLCHAR* in, SQLSMALLINT inLen, SQLCHAR* out,
                                   SQLSMALLINT outMax, SQLSMALLINT* outLen, SQLUSMALLINT completion) {
  Dbc* d = AsDbc(handle);
  return Guard(d, [&]() -> SQLRETURN {
    if (d->conn) return Fail(d, "08002", "connection name in use");
    // No dialog is ever shown: the string must hold all that is needed, whatever completion mode
    // was asked for. A null or empty string reaches Connect with no attributes and fails there.
    std::string completed = Connect(d, ParseConnectString(InputText(in, inLen)));
    (void)completion;
    // When the completed string does not fit, the connection is open all the same and the call
    // returns SQL_SUCCESS_WITH_INFO.
    return PutText(d, completed, out, outMax, outLen);
  });
}

SQLRETURN SQL_API SQLConnect(SQLHDBC handle, SQLCHAR* dsn, SQLSMALLINT dsnLen, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                             SQLSMALLINT) {
  Dbc* d = AsDbc(handle);
  return Guard(d, [&]() -> SQLRETURN {
    if (d->conn) return Fail(d, "08002", "connection name in use");
    // The same path as SQLDriverConnect with a single attribute. User name and password are
    // ignored, as the backends are files.
    Attributes a;
    a.items.emplace_back("DSN", InputText(dsn, dsnLen));
    Connect(d, a);
    return SQL_SUCCESS;
  });
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC handle) {
  Dbc* d = AsDbc(handle);
  return Guard(d, [&]() -> SQLRETURN {
    // Disconnecting twice is accepted as done.
    if (!d->conn) return SQL_SUCCESS;
    // Taken from the handle before Close, so the handle counts as disconnected whatever Close
    // does. The object itself is destroyed when this function ends.
    std::unique_ptr<dbx::Connection> conn = std::move(d->conn);
    try {
      conn->Close();
    } catch (const DriverError& e) {
      // The connection is gone all the same; the failure to write what it
      // held is reported as a disconnect error.
      return AddDiag(d, "01002", std::string("disconnect error: ") + e.what(), SQL_SUCCESS_WITH_INFO);
    }
    return SQL_SUCCESS;
  });
}

SQLRETURN SQL_API SQLGetInfo(SQLHDBC handle, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT bufLen,
                             SQLSMALLINT* len) {
  Dbc* d = AsDbc(handle);
  return Guard(d, [&]() -> SQLRETURN {
    InfoValue v;
    // The message holds the number of the type, as the application may ask for types that have no
    // name in older headers.
    if (!LookupInfo(d, type, v)) return Fail(d, "HY096", "information type " + std::to_string(type) + " not offered");
    if (v.kind == InfoValue::Kind::Text) return PutText(d, v.text, value, bufLen, len);
    if (v.kind == InfoValue::Kind::U16) {
      // Exactly 2 bytes here and 4 below, since the application's variable is no larger than that.
      if (value) Store(value, static_cast<SQLUSMALLINT>(v.number));
      if (len) *len = 2;
    } else {
      if (value) Store(value, v.number);
      if (len) *len = 4;
    }
    return SQL_SUCCESS;
  });
}

SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC handle, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
  Dbc* d = AsDbc(handle);
  return Guard(d, [&]() -> SQLRETURN {
    if (attr == DBX_ATTR_PROGRESS) {
      // Copied now; it goes with the connection.
      if (!d->conn) return Fail(d, "08003", "connection not open");
      // A null pointer, or a structure with a null callback, takes the earlier callback away.
      if (!value) {
        d->conn->SetProgress({});
      } else {
        // The structure may go away after this call, but its context pointer is passed to the
        // callback as it is, so what it points to must live as long as the callback is set.
        const DbxProgress p = *static_cast<const DbxProgress*>(value);
        if (p.callback)
          d->conn->SetProgress([p] { return p.callback(p.context) != 0; });
        else
          d->conn->SetProgress({});
      }
      return SQL_SUCCESS;
    }
    // The remaining attributes handled here are 32-bit numbers carried in the pointer argument.
    auto n = static_cast<SQLUINTEGER>(reinterpret_cast<SQLULEN>(value));
    switch (attr) {
      case SQL_ATTR_ACCESS_MODE: d->accessMode = n; break;
      case SQL_ATTR_AUTOCOMMIT: d->autocommit = n; break;
      case SQL_ATTR_LOGIN_TIMEOUT: d->loginTimeout = n; break;
      default: break;  // accepted and not used
    }
    return SQL_SUCCESS;
  });
}

SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC handle, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER bufLen,
                                    SQLINTEGER* len) {
  Dbc* d = AsDbc(handle);
  return Guard(d, [&]() -> SQLRETURN {
    if (attr == SQL_ATTR_CURRENT_CATALOG)
      return PutText(d, d->conn ? d->conn->DatabaseName() : std::string(), value, bufLen, len);
    SQLUINTEGER v = 0;
    switch (attr) {
      case SQL_ATTR_ACCESS_MODE: v = d->accessMode; break;
      case SQL_ATTR_AUTOCOMMIT: v = d->autocommit; break;
      case SQL_ATTR_LOGIN_TIMEOUT: v = d->loginTimeout; break;
      case SQL_ATTR_CONNECTION_DEAD: v = d->conn ? SQL_CD_FALSE : SQL_CD_TRUE; break;
      case SQL_ATTR_TXN_ISOLATION: v = 0; break;
      // An attribute that is not known is answered with 0 instead of an error.
      default: break;
    }
    if (value) Store(value, v);
    if (len) *len = sizeof v;
    return SQL_SUCCESS;
  });
}

SQLRETURN SQL_API SQLEndTran(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT) {
  // Takes an environment or a connection alike, so the common base is enough. There are no
  // transactions, in line with the answer to SQL_TXN_CAPABLE.
  auto* h = static_cast<HandleBase*>(handle);
  return Guard(h, []() -> SQLRETURN { return SQL_SUCCESS; });
}

// ---- diagnostics ----

SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT, SQLHANDLE handle, SQLSMALLINT rec, SQLCHAR* state, SQLINTEGER* native,
                                SQLCHAR* msg, SQLSMALLINT bufLen, SQLSMALLINT* textLen) {
  // Reads the records without Guard, which would clear them. The handle type argument is not
  // needed: the records are in the common base.
  auto* h = static_cast<HandleBase*>(handle);
  if (!h) return SQL_INVALID_HANDLE;
  if (rec < 1) return SQL_ERROR;
  // Records are numbered from 1. An application asks for 1, 2, 3 and so on until it gets
  // SQL_NO_DATA here.
  if (static_cast<std::size_t>(rec) > h->diags.size()) return SQL_NO_DATA;
  const DiagRec& d = h->diags[static_cast<std::size_t>(rec - 1)];
  // Six bytes hold the five characters of an SQLSTATE and the NUL.
  if (state) OutputText(d.state, state, 6);
  if (native) *native = 0;
  // Held to 32767, the largest value the 16-bit length can carry.
  if (textLen) *textLen = static_cast<SQLSMALLINT>(std::min<std::size_t>(d.message.size(), 32767));
  // A cut message is told by the return code alone. Recording a diagnostic for it would add to the
  // very list being read.
  return OutputText(d.message, msg, bufLen) ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT, SQLHANDLE handle, SQLSMALLINT rec, SQLSMALLINT field, SQLPOINTER info,
                                  SQLSMALLINT bufLen, SQLSMALLINT* len) {
  auto* h = static_cast<HandleBase*>(handle);
  if (!h) return SQL_INVALID_HANDLE;
  // As in SQLGetDiagRec, a cut text changes the return code but adds no record.
  auto text = [&](const std::string& s) -> SQLRETURN {
    if (len) *len = static_cast<SQLSMALLINT>(std::min<std::size_t>(s.size(), 32767));
    return OutputText(s, info, bufLen) ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
  };
  // Fields of the header come first. They belong to the handle as a whole and are answered for any
  // record number, even when there are no records.
  switch (field) {
    case SQL_DIAG_NUMBER:
      if (info) Store(info, static_cast<SQLINTEGER>(h->diags.size()));
      return SQL_SUCCESS;
    case SQL_DIAG_RETURNCODE:
      if (info) Store(info, static_cast<SQLRETURN>(h->diags.empty() ? SQL_SUCCESS : SQL_ERROR));
      return SQL_SUCCESS;
    case SQL_DIAG_ROW_COUNT: {
      Stmt* s = AsStmt(handle);
      // The same number SQLRowCount gives: -1 after a query. Handles other than statements give 0.
      if (info) Store(info, static_cast<SQLLEN>(s ? s->rowCount : 0));
      return SQL_SUCCESS;
    }
    case SQL_DIAG_CURSOR_ROW_COUNT:
      if (info) Store(info, static_cast<SQLLEN>(0));
      return SQL_SUCCESS;
    case SQL_DIAG_DYNAMIC_FUNCTION: return text("");
    case SQL_DIAG_DYNAMIC_FUNCTION_CODE:
      if (info) Store(info, static_cast<SQLINTEGER>(0));
      return SQL_SUCCESS;
    default: break;
  }
  // From here on the field belongs to one record, so its number must exist.
  if (rec < 1 || static_cast<std::size_t>(rec) > h->diags.size()) return SQL_NO_DATA;
  const DiagRec& d = h->diags[static_cast<std::size_t>(rec - 1)];
  switch (field) {
    case SQL_DIAG_SQLSTATE: return text(d.state);
    case SQL_DIAG_MESSAGE_TEXT: return text(d.message);
    case SQL_DIAG_NATIVE:
      if (info) Store(info, static_cast<SQLINTEGER>(0));
      return SQL_SUCCESS;
    case SQL_DIAG_CLASS_ORIGIN:
    // States beginning with IM are defined by ODBC itself, the others are attributed to the SQL
    // standard: IM001 gives "ODBC 3.0", 22003 gives "ISO 9075".
    case SQL_DIAG_SUBCLASS_ORIGIN: return text(d.state.rfind("IM", 0) == 0 ? "ODBC 3.0" : "ISO 9075");
    case SQL_DIAG_CONNECTION_NAME:
    case SQL_DIAG_SERVER_NAME: return text("");
    case SQL_DIAG_ROW_NUMBER:
      if (info) Store(info, static_cast<SQLLEN>(SQL_ROW_NUMBER_UNKNOWN));
      return SQL_SUCCESS;
    case SQL_DIAG_COLUMN_NUMBER:
      if (info) Store(info, static_cast<SQLINTEGER>(SQL_COLUMN_NUMBER_UNKNOWN));
      return SQL_SUCCESS;
    default: return SQL_ERROR;
  }
}

// ---- statements ----

SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT handle, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    // The argument is either a number or an address, depending on the attribute. Addresses are
    // stored and used by later fetches, so what they point to must live that long; null switches
    // the feature off.
    auto n = reinterpret_cast<SQLULEN>(value);
    switch (attr) {
      case SQL_ATTR_ROW_ARRAY_SIZE:
      case SQL_ROWSET_SIZE:
        // An array of no rows would make each fetch look like the end of the data.
        if (n < 1) return Fail(s, "HY024", "invalid attribute value");
        s->arraySize = n;
        return SQL_SUCCESS;
      case SQL_ATTR_ROW_STATUS_PTR: s->rowStatus = static_cast<SQLUSMALLINT*>(value); return SQL_SUCCESS;
      case SQL_ATTR_ROWS_FETCHED_PTR: s->rowsFetched = static_cast<SQLULEN*>(value); return SQL_SUCCESS;
      // Stored unchecked: 0 is SQL_BIND_BY_COLUMN, another number is the size of the row
      // structure.
      case SQL_ATTR_ROW_BIND_TYPE: s->bindType = n; return SQL_SUCCESS;
      case SQL_ATTR_ROW_BIND_OFFSET_PTR: s->bindOffset = static_cast<SQLULEN*>(value); return SQL_SUCCESS;
      case SQL_ATTR_MAX_LENGTH: s->maxLength = n; return SQL_SUCCESS;
      case SQL_ATTR_MAX_ROWS: s->maxRows = n; return SQL_SUCCESS;
      case SQL_ATTR_QUERY_TIMEOUT: s->queryTimeout = n; return SQL_SUCCESS;
      case SQL_ATTR_CURSOR_TYPE:
        // Cursors go forward only. Another type is not refused but replaced, and 01S02 tells the
        // application so; SQLGetStmtAttr then shows the type in force. Concurrency is handled in
        // the same way.
        if (n != SQL_CURSOR_FORWARD_ONLY) return AddDiag(s, "01S02", "option value changed", SQL_SUCCESS_WITH_INFO);
        return SQL_SUCCESS;
      case SQL_ATTR_CONCURRENCY:
        if (n != SQL_CONCUR_READ_ONLY) return AddDiag(s, "01S02", "option value changed", SQL_SUCCESS_WITH_INFO);
        return SQL_SUCCESS;
      case SQL_ATTR_USE_BOOKMARKS:
        // Bookmarks have no lesser form to fall back on, so asking for them is an error and not a
        // warning.
        if (n != SQL_UB_OFF) return Fail(s, "HYC00", "bookmarks are not offered");
        return SQL_SUCCESS;
      default: return SQL_SUCCESS;  // accepted and not used
    }
  });
}

SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT handle, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER, SQLINTEGER* len) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    // Numbers and addresses both fit SQLULEN, so one variable serves all attributes. An attribute
    // that is not known is answered with 0.
    SQLULEN v = 0;
    switch (attr) {
      case SQL_ATTR_ROW_ARRAY_SIZE:
      case SQL_ROWSET_SIZE: v = s->arraySize; break;
      case SQL_ATTR_ROW_STATUS_PTR: v = reinterpret_cast<SQLULEN>(s->rowStatus); break;
      case SQL_ATTR_ROWS_FETCHED_PTR: v = reinterpret_cast<SQLULEN>(s->rowsFetched); break;
      case SQL_ATTR_ROW_BIND_TYPE: v = s->bindType; break;
      case SQL_ATTR_ROW_BIND_OFFSET_PTR: v = reinterpret_cast<SQLULEN>(s->bindOffset); break;
      case SQL_ATTR_MAX_LENGTH: v = s->maxLength; break;
      case SQL_ATTR_MAX_ROWS: v = s->maxRows; break;
      case SQL_ATTR_QUERY_TIMEOUT: v = s->queryTimeout; break;
      case SQL_ATTR_CURSOR_TYPE: v = SQL_CURSOR_FORWARD_ONLY; break;
      case SQL_ATTR_CONCURRENCY: v = SQL_CONCUR_READ_ONLY; break;
      case SQL_ATTR_CURSOR_SCROLLABLE: v = SQL_NONSCROLLABLE; break;
      case SQL_ATTR_USE_BOOKMARKS: v = SQL_UB_OFF; break;
      case SQL_ATTR_ROW_NUMBER: v = 0; break;
      case SQL_ATTR_APP_ROW_DESC:
      case SQL_ATTR_APP_PARAM_DESC:
      case SQL_ATTR_IMP_ROW_DESC:
      case SQL_ATTR_IMP_PARAM_DESC: return Fail(s, "HY092", "descriptor handles are not offered");
      default: break;
    }
    // Writes a full SQLULEN, 8 bytes on a 64-bit system, so the application's variable must be
    // that large.
    if (value) Store(value, v);
    if (len) *len = sizeof v;
    return SQL_SUCCESS;
  });
}

SQLRETURN SQL_API SQLExecDirect(SQLHSTMT handle, SQLCHAR* text, SQLINTEGER len) {
  Stmt* s = AsStmt(handle);
  // The text is converted before Execute runs, so an invalid length is reported while the previous
  // result is still open.
  return Guard(s, [&]() { return Execute(s, InputText(text, len)); });
}

SQLRETURN SQL_API SQLPrepare(SQLHSTMT handle, SQLCHAR* text, SQLINTEGER len) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    // Preparing only stores the text. Errors in the statement show when it is executed, and until
    // then SQLNumResultCols gives 0, as there is no cursor to describe.
    CloseCursor(s);
    s->prepared = InputText(text, len);
    s->isPrepared = true;
    return SQL_SUCCESS;
  });
}

SQLRETURN SQL_API SQLExecute(SQLHSTMT handle) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    if (!s->isPrepared) return Fail(s, "HY010", "function sequence error: nothing prepared");
    // The text is kept and run afresh each time, so one prepared statement can be executed
    // repeatedly.
    return Execute(s, s->prepared);
  });
}

SQLRETURN SQL_API SQLTables(SQLHSTMT handle, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR* table,
                            SQLSMALLINT tableLen, SQLCHAR* type, SQLSMALLINT typeLen) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    CloseCursor(s);
    Dbc* d = Connected(s);
    std::string typeText;
    // Null means that no type was asked for, which the backend can tell from an empty type text.
    const std::string* typeFilter = nullptr;
    if (type) {
      typeText = InputText(type, typeLen);
      typeFilter = &typeText;
    }
    (void)table;
    (void)tableLen;
    s->cursor = d->conn->Tables(typeFilter, d->Odbc2());
    s->rowCount = -1;
    return SQL_SUCCESS;
  });
}

SQLRETURN SQL_API SQLColumns(SQLHSTMT handle, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR* table,
                             SQLSMALLINT tableLen, SQLCHAR* column, SQLSMALLINT columnLen) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    CloseCursor(s);
    Dbc* d = Connected(s);
    const std::string tableText = InputText(table, tableLen), columnText = InputText(column, columnLen);
    // Whether a pattern was given is judged by the pointer, since InputText turns null into an
    // empty text, and an empty pattern would match no name of a real table.
    return SetListing(s, ColumnsListing(*d->conn, table ? &tableText : nullptr, column ? &columnText : nullptr,
                                        d->Odbc2()));
  });
}

SQLRETURN SQL_API SQLGetTypeInfo(SQLHSTMT handle, SQLSMALLINT dataType) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    CloseCursor(s);
    return SetListing(s, TypesListing(dataType, Connected(s)->Odbc2()));
  });
}

SQLRETURN SQL_API SQLStatistics(SQLHSTMT handle, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR* table,
                                SQLSMALLINT, SQLUSMALLINT, SQLUSMALLINT) {
  return ListForTable(handle, table != nullptr, StatisticsListing);
}

SQLRETURN SQL_API SQLPrimaryKeys(SQLHSTMT handle, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR* table,
                                 SQLSMALLINT) {
  return ListForTable(handle, table != nullptr, PrimaryKeysListing);
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT handle, SQLSMALLINT* count) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    // 0 tells the application that the statement gave no result set, as after a change of data.
    if (count) *count = static_cast<SQLSMALLINT>(ColumnsOf(s).size());
    return SQL_SUCCESS;
  });
}

SQLRETURN SQL_API SQLRowCount(SQLHSTMT handle, SQLLEN* count) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    if (count) *count = s->rowCount;
    return SQL_SUCCESS;
  });
}

// Describes a column of the open result. The numbers are written before the name, so they are
// valid even when the name was cut and the call returns SQL_SUCCESS_WITH_INFO.
SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT handle, SQLUSMALLINT number, SQLCHAR* name, SQLSMALLINT bufLen,
                                 SQLSMALLINT* nameLen, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                                 SQLSMALLINT* nullable) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    const ColumnDesc& c = ColumnAt(s, number);
    if (type) *type = SqlTypeOf(c.type, s->dbc->Odbc2());
    if (size) *size = c.size;
    if (digits) *digits = c.type == ColType::Double ? c.decimals : 0;
    if (nullable) *nullable = SQL_NULLABLE;
    return PutText(s, c.name, name, bufLen, nameLen);
  });
}

SQLRETURN SQL_API SQLColAttribute(SQLHSTMT handle, SQLUSMALLINT number, SQLUSMALLINT field, SQLPOINTER charAttr,
                                  SQLSMALLINT bufLen, SQLSMALLINT* len, SQLLEN* numAttr) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    // The count belongs to the result as a whole, so it is answered before the column number is
    // checked; applications commonly pass 0 here. Without a result set it is 0.
    if (field == SQL_DESC_COUNT || field == SQL_COLUMN_COUNT) {
      if (numAttr) *numAttr = static_cast<SQLLEN>(ColumnsOf(s).size());
      return SQL_SUCCESS;
    }
    const ColumnDesc& c = ColumnAt(s, number);
    bool odbc2 = s->dbc->Odbc2();
    SQLLEN n = 0;
    // Fields with a text answer return from their case and leave numAttr alone. The others set n
    // and leave len alone, and SQLColAttributeW relies on that to tell the two apart.
    switch (field) {
      case SQL_DESC_NAME:
      case SQL_DESC_LABEL:
      case SQL_DESC_BASE_COLUMN_NAME:
      case SQL_COLUMN_NAME: return PutText(s, c.name, charAttr, bufLen, len);
      case SQL_DESC_TYPE_NAME: return PutText(s, std::string(TypeName(c.type)), charAttr, bufLen, len);
      case SQL_DESC_TABLE_NAME:
      case SQL_DESC_BASE_TABLE_NAME:
      case SQL_DESC_SCHEMA_NAME:
      case SQL_DESC_CATALOG_NAME:
      case SQL_DESC_LITERAL_PREFIX:
      case SQL_DESC_LITERAL_SUFFIX:
      // Texts the driver has no value for are given as empty, not as errors.
      case SQL_DESC_LOCAL_TYPE_NAME: return PutText(s, std::string(), charAttr, bufLen, len);
      case SQL_DESC_CONCISE_TYPE: n = SqlTypeOf(c.type, odbc2); break;
      case SQL_DESC_TYPE:
        // The verbose type: for dates and timestamps ODBC 3 wants the general SQL_DATETIME here,
        // while the concise type above keeps the exact code. ODBC 2 has no such split and gets the
        // same code in both.
        n = c.type == ColType::Date || c.type == ColType::Timestamp ? (odbc2 ? SqlTypeOf(c.type, true) : SQL_DATETIME)
                                                                     : SqlTypeOf(c.type, odbc2);
        break;
      case SQL_DESC_LENGTH:
      case SQL_COLUMN_LENGTH:
      case SQL_DESC_PRECISION:
      case SQL_COLUMN_PRECISION: n = static_cast<SQLLEN>(c.size); break;
      case SQL_DESC_OCTET_LENGTH: n = OctetLength(c); break;
      case SQL_DESC_DISPLAY_SIZE: n = static_cast<SQLLEN>(DisplaySize(c)); break;
      case SQL_DESC_SCALE:
      case SQL_COLUMN_SCALE: n = c.type == ColType::Double ? c.decimals : 0; break;
      case SQL_DESC_NULLABLE:
      case SQL_COLUMN_NULLABLE: n = SQL_NULLABLE; break;
      case SQL_DESC_UNSIGNED: n = c.type == ColType::Varchar || c.type == ColType::LongVarchar ? SQL_TRUE : SQL_FALSE; break;
      case SQL_DESC_UPDATABLE: n = SQL_ATTR_READONLY; break;
      case SQL_DESC_SEARCHABLE: n = SQL_PRED_NONE; break;
      case SQL_DESC_CASE_SENSITIVE: n = SQL_FALSE; break;
      case SQL_DESC_AUTO_UNIQUE_VALUE:
      case SQL_DESC_FIXED_PREC_SCALE:
      case SQL_DESC_UNNAMED: n = 0; break;
      case SQL_DESC_NUM_PREC_RADIX: n = c.type == ColType::Double || c.type == ColType::Integer ? 10 : 0; break;
      default: return Fail(s, "HY091", "invalid descriptor field identifier");
    }
    if (numAttr) *numAttr = n;
    return SQL_SUCCESS;
  });
}

// Notes where Fetch shall put a column; nothing is written now. The column need not exist yet, as
// binding before executing is allowed. Null for both target and indicator unbinds the column.
SQLRETURN SQL_API SQLBindCol(SQLHSTMT handle, SQLUSMALLINT number, SQLSMALLINT cType, SQLPOINTER target,
                             SQLLEN bufferLength, SQLLEN* ind) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    // Column 0 is the bookmark column, which the driver does not have.
    if (number < 1) return Fail(s, "07009", "invalid descriptor index");
    if (bufferLength < 0) return Fail(s, "HY090", "invalid buffer length");
    if (s->binds.size() < number) s->binds.resize(number);
    s->binds[number - 1] = Binding{cType, target, bufferLength, ind};
    return SQL_SUCCESS;
  });
}

SQLRETURN SQL_API SQLFetch(SQLHSTMT handle) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() { return Fetch(s); });
}

SQLRETURN SQL_API SQLFetchScroll(SQLHSTMT handle, SQLSMALLINT orientation, SQLLEN) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    // The row arguments of other directions have no meaning for a forward cursor. SQL_FETCH_NEXT
    // does exactly what SQLFetch does.
    if (orientation != SQL_FETCH_NEXT) return Fail(s, "HY106", "only forward fetching is offered");
    return Fetch(s);
  });
}

SQLRETURN SQL_API SQLGetData(SQLHSTMT handle, SQLUSMALLINT number, SQLSMALLINT cType, SQLPOINTER target,
                             SQLLEN bufferLength, SQLLEN* ind) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    // Needs a row under the cursor: before the first fetch, after the end of the data and after
    // closing there is none.
    if (!s->cursor || !s->onRow) return Fail(s, "24000", "invalid cursor state: no current row");
    const ColumnDesc& c = ColumnAt(s, number);
    // Another column than last time starts from its beginning, so going back to an earlier column
    // reads it anew. The stored number is the 1-based one, and -1 from Fetch or CloseCursor never
    // equals it.
    if (s->pieceColumn != number) {
      s->pieceColumn = number;
      s->pieceOffset = 0;
      s->pieceDone = false;
    } else if (s->pieceDone) {
      // Ends the loop of an application that reads until SQL_NO_DATA. For "abcdef" and a 4-byte
      // SQL_C_CHAR buffer the calls give "abc" with a warning, "def" with success, then
      // SQL_NO_DATA.
      return SQL_NO_DATA;
    }
    Cell cell;
    s->cursor->Get(number - 1u, cell);
    SQLRETURN rc = PutValue(s, c, cell, cType, target, bufferLength, ind, s->dbc->Odbc2(), &s->pieceOffset);
    // Success means the rest of the value was delivered. A cut piece returns SQL_SUCCESS_WITH_INFO
    // and leaves the value open for the next call; an exception leaves it open too.
    if (rc == SQL_SUCCESS) s->pieceDone = true;
    return rc;
  });
}

SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT handle) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    // ODBC asks for an error when there is no cursor. SQLFreeStmt with SQL_CLOSE is the form that
    // does not mind.
    if (!s->cursor) return Fail(s, "24000", "invalid cursor state");
    CloseCursor(s);
    return SQL_SUCCESS;
  });
}

SQLRETURN SQL_API SQLMoreResults(SQLHSTMT handle) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    // A statement has one result at most, so moving on closes it, and the answer is that nothing
    // follows.
    CloseCursor(s);
    return SQL_NO_DATA;
  });
}

SQLRETURN SQL_API SQLCancel(SQLHSTMT handle) {
  Stmt* s = AsStmt(handle);
  // Accepted with nothing to do beyond clearing the diagnostics.
  return Guard(s, []() -> SQLRETURN { return SQL_SUCCESS; });
}

SQLRETURN SQL_API SQLNumParams(SQLHSTMT handle, SQLSMALLINT* count) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    // Parameters are not counted: the answer is 0 for any statement text.
    if (count) *count = 0;
    return SQL_SUCCESS;
  });
}

}  // extern "C"

// ---- wide calls: UTF-16 in and out, the work done by the calls above ----

namespace {

// The wide counterpart of InputText, with the same rules for null, SQL_NTS and negative lengths. A
// length counts UTF-16 units, not bytes. The text is turned into UTF-8, so from here on the wide
// calls share the code of the narrow ones.
std::string FromWide(const SQLWCHAR* s, SQLINTEGER len) {
  if (!s) return {};
  std::u16string u;
  if (len == SQL_NTS) {
    while (s[u.size()]) u.push_back(static_cast<char16_t>(s[u.size()]));
  } else {
    if (len < 0) throw DriverError("HY090", "invalid string length");
    u.assign(reinterpret_cast<const char16_t*>(s), static_cast<std::size_t>(len));
  }
  return text::Utf16ToUtf8(u);
}

// Copies UTF-8 as UTF-16 into a buffer of cap units (NUL included); the
// full length in units (or bytes) goes to *len. 01004 when cut.
template <typename LenT>
SQLRETURN PutWide(HandleBase* h, const std::string& utf8, SQLPOINTER buf, SQLLEN capUnits, LenT* len, bool bytes) {
  std::u16string u = text::Utf8ToUtf16(utf8);
  // ODBC counts some lengths in characters and others in bytes, and the flag says which. A text of
  // 4 letters gives 4 for a column name and 8 for an information value. Callers that get their
  // buffer size in bytes halve it before passing it as capUnits.
  if (len) *len = static_cast<LenT>(u.size() * (bytes ? 2 : 1));
  if (!buf || capUnits <= 0) return u.empty() ? SQL_SUCCESS : AddDiag(h, "01004", "string data, right truncated", SQL_SUCCESS_WITH_INFO);
  // One unit is kept for the NUL: with capUnits 3, two letters are copied.
  std::size_t n = std::min<std::size_t>(u.size(), static_cast<std::size_t>(capUnits - 1));
  std::memcpy(buf, u.data(), n * 2);
  static_cast<char16_t*>(buf)[n] = 0;
  if (n < u.size()) return AddDiag(h, "01004", "string data, right truncated", SQL_SUCCESS_WITH_INFO);
  return SQL_SUCCESS;
}

// Size of the buffer through which the wide calls take narrow texts. It has to fit SQLSMALLINT,
// the type of the buffer length in those calls.
constexpr SQLSMALLINT kBig = 32000;

}  // namespace

extern "C" {

SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC handle, SQLHWND, SQLWCHAR* in, SQLSMALLINT inLen, SQLWCHAR* out,
                                    SQLSMALLINT outMax, SQLSMALLINT* outLen, SQLUSMALLINT completion) {
  Dbc* d = AsDbc(handle);
  return Guard(d, [&]() -> SQLRETURN {
    if (d->conn) return Fail(d, "08002", "connection name in use");
    std::string completed = Connect(d, ParseConnectString(FromWide(in, inLen)));
    (void)completion;
    // Here the buffer size and the length are both in characters, so nothing is halved.
    return PutWide(d, completed, out, outMax, outLen, false);
  });
}

SQLRETURN SQL_API SQLConnectW(SQLHDBC handle, SQLWCHAR* dsn, SQLSMALLINT dsnLen, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                              SQLSMALLINT) {
  Dbc* d = AsDbc(handle);
  return Guard(d, [&]() -> SQLRETURN {
    if (d->conn) return Fail(d, "08002", "connection name in use");
    Attributes a;
    a.items.emplace_back("DSN", FromWide(dsn, dsnLen));
    Connect(d, a);
    return SQL_SUCCESS;
  });
}

SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT handle, SQLWCHAR* text, SQLINTEGER len) {
  Stmt* s = AsStmt(handle);
  // As in the narrow call, the text is converted before the old result is closed.
  return Guard(s, [&]() { return Execute(s, FromWide(text, len)); });
}

SQLRETURN SQL_API SQLPrepareW(SQLHSTMT handle, SQLWCHAR* text, SQLINTEGER len) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    CloseCursor(s);
    s->prepared = FromWide(text, len);
    s->isPrepared = true;
    return SQL_SUCCESS;
  });
}

SQLRETURN SQL_API SQLTablesW(SQLHSTMT handle, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                             SQLWCHAR* type, SQLSMALLINT typeLen) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    CloseCursor(s);
    Dbc* d = Connected(s);
    std::string typeText = FromWide(type, typeLen);
    // The pointer decides whether there is a filter, because FromWide gives an empty text for
    // null.
    s->cursor = d->conn->Tables(type ? &typeText : nullptr, d->Odbc2());
    s->rowCount = -1;
    return SQL_SUCCESS;
  });
}

SQLRETURN SQL_API SQLColumnsW(SQLHSTMT handle, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR* table,
                              SQLSMALLINT tableLen, SQLWCHAR* column, SQLSMALLINT columnLen) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    CloseCursor(s);
    Dbc* d = Connected(s);
    const std::string tableText = FromWide(table, tableLen), columnText = FromWide(column, columnLen);
    // The patterns are UTF-8 by now, so matching works the same as for the narrow call.
    return SetListing(s, ColumnsListing(*d->conn, table ? &tableText : nullptr, column ? &columnText : nullptr,
                                        d->Odbc2()));
  });
}

// Neither argument is a text, so the narrow call serves as it is.
SQLRETURN SQL_API SQLGetTypeInfoW(SQLHSTMT handle, SQLSMALLINT dataType) { return SQLGetTypeInfo(handle, dataType); }

SQLRETURN SQL_API SQLStatisticsW(SQLHSTMT handle, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR* table,
                                 SQLSMALLINT, SQLUSMALLINT, SQLUSMALLINT) {
  return ListForTable(handle, table != nullptr, StatisticsListing);
}

SQLRETURN SQL_API SQLPrimaryKeysW(SQLHSTMT handle, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR* table,
                                  SQLSMALLINT) {
  return ListForTable(handle, table != nullptr, PrimaryKeysListing);
}

SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT, SQLHANDLE handle, SQLSMALLINT rec, SQLWCHAR* state, SQLINTEGER* native,
                                 SQLWCHAR* msg, SQLSMALLINT bufLen, SQLSMALLINT* textLen) {
  // Repeats the narrow call instead of using it, so that the message is converted from its full
  // text and not from one cut to a buffer.
  auto* h = static_cast<HandleBase*>(handle);
  if (!h) return SQL_INVALID_HANDLE;
  if (rec < 1) return SQL_ERROR;
  if (static_cast<std::size_t>(rec) > h->diags.size()) return SQL_NO_DATA;
  // The state and the message are in UTF-8 and are converted below; the buffer length of this call
  // counts characters, hence no halving.
  DiagRec d = h->diags[static_cast<std::size_t>(rec - 1)];
  if (native) *native = 0;
  HandleBase scratch(h->kind);  // a cut message adds no record to the handle
  if (state) PutWide(&scratch, d.state, state, 6, static_cast<SQLSMALLINT*>(nullptr), false);
  return PutWide(&scratch, d.message, msg, bufLen, textLen, false);
}

SQLRETURN SQL_API SQLGetDiagFieldW(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT rec, SQLSMALLINT field,
                                   SQLPOINTER info, SQLSMALLINT bufLen, SQLSMALLINT* len) {
  auto* h = static_cast<HandleBase*>(handle);
  if (!h) return SQL_INVALID_HANDLE;
  std::vector<char> tmp(kBig);
  SQLSMALLINT tmpLen = -1;
  // A trial call into a local buffer. Reading diagnostics changes nothing, so for fields that are
  // not texts the call can be made again below with the application's own buffer.
  SQLRETURN rc = SQLGetDiagField(type, handle, rec, field, tmp.data(), kBig, &tmpLen);
  bool textField = field == SQL_DIAG_SQLSTATE || field == SQL_DIAG_MESSAGE_TEXT || field == SQL_DIAG_CLASS_ORIGIN ||
                   field == SQL_DIAG_SUBCLASS_ORIGIN || field == SQL_DIAG_CONNECTION_NAME ||
                   field == SQL_DIAG_SERVER_NAME || field == SQL_DIAG_DYNAMIC_FUNCTION;
  if (!textField) return SQLGetDiagField(type, handle, rec, field, info, bufLen, len);
  if (!SQL_SUCCEEDED(rc)) return rc;
  HandleBase scratch(h->kind);
  // Lengths of this call are in bytes, so the buffer size is halved for PutWide and the length is
  // reported in bytes. The scratch handle takes the warning of a cut text, so the list being read
  // does not grow.
  return PutWide(&scratch, std::string(tmp.data()), info, bufLen / 2, len, true);
}

SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT handle, SQLUSMALLINT number, SQLWCHAR* name, SQLSMALLINT bufLen,
                                  SQLSMALLINT* nameLen, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                                  SQLSMALLINT* nullable) {
  Stmt* s = AsStmt(handle);
  return Guard(s, [&]() -> SQLRETURN {
    const ColumnDesc& c = ColumnAt(s, number);
    if (type) *type = SqlTypeOf(c.type, s->dbc->Odbc2());
    if (size) *size = c.size;
    if (digits) *digits = c.type == ColType::Double ? c.decimals : 0;
    if (nullable) *nullable = SQL_NULLABLE;
    return PutWide(s, c.name, name, bufLen, nameLen, false);
  });
}

SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT handle, SQLUSMALLINT number, SQLUSMALLINT field, SQLPOINTER charAttr,
                                   SQLSMALLINT bufLen, SQLSMALLINT* len, SQLLEN* numAttr) {
  Stmt* s = AsStmt(handle);
  if (!s) return SQL_INVALID_HANDLE;
  std::vector<char> tmp(kBig);
  // Stays -1 unless the narrow call writes a text length, which it does for text fields alone.
  // That saves a second list of text fields here, but holds only as long as SQLColAttribute leaves
  // len untouched for numbers.
  SQLSMALLINT tmpLen = -1;
  SQLRETURN rc = SQLColAttribute(handle, number, field, tmp.data(), kBig, &tmpLen, numAttr);
  // Numeric answers have gone straight to numAttr and are complete.
  if (!SQL_SUCCEEDED(rc) || tmpLen < 0) return rc;
  // The narrow call has cleared the diagnostics already, so a warning about a cut text is added to
  // the records of this same call.
  return PutWide(s, std::string(tmp.data()), charAttr, bufLen / 2, len, true);
}

SQLRETURN SQL_API SQLGetInfoW(SQLHDBC handle, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT bufLen,
                              SQLSMALLINT* len) {
  Dbc* d = AsDbc(handle);
  return Guard(d, [&]() -> SQLRETURN {
    InfoValue v;
    if (!LookupInfo(d, type, v)) return Fail(d, "HY096", "information type " + std::to_string(type) + " not offered");
    // Texts are converted from the value itself and not from a narrow buffer. Both the buffer size
    // and the reported length are in bytes.
    if (v.kind == InfoValue::Kind::Text) return PutWide(d, v.text, value, bufLen / 2, len, true);
    if (v.kind == InfoValue::Kind::U16) {
      if (value) Store(value, static_cast<SQLUSMALLINT>(v.number));
      if (len) *len = 2;
    } else {
      if (value) Store(value, v.number);
      if (len) *len = 4;
    }
    return SQL_SUCCESS;
  });
}

SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC handle, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER len) {
  // No text attribute is made use of by the narrow call, so there is nothing to convert.
  return SQLSetConnectAttr(handle, attr, value, len);
}

SQLRETURN SQL_API SQLGetConnectAttrW(SQLHDBC handle, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER bufLen,
                                     SQLINTEGER* len) {
  Dbc* d = AsDbc(handle);
  // The current catalogue is the one text among the attributes and needs UTF-16. All others, and a
  // handle that is no connection, go to the narrow call, which also reports the invalid handle.
  if (d && attr == SQL_ATTR_CURRENT_CATALOG)
    return Guard(d, [&]() -> SQLRETURN {
      return PutWide(d, d->conn ? d->conn->DatabaseName() : std::string(), value, bufLen / 2, len, true);
    });
  return SQLGetConnectAttr(handle, attr, value, bufLen, len);
}

SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT handle, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER len) {
  // Statement attributes are numbers and addresses, the same in both forms of the call.
  return SQLSetStmtAttr(handle, attr, value, len);
}

SQLRETURN SQL_API SQLGetStmtAttrW(SQLHSTMT handle, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER bufLen,
                                  SQLINTEGER* len) {
  return SQLGetStmtAttr(handle, attr, value, bufLen, len);
}

}  // extern "C"
