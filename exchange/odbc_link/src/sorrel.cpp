// The RQ_ exports over unixODBC's C API. See odbc_link/sorrel.h for the
// contract; this file keeps every ODBC handle and every failure inside.
#include "odbc_link/sorrel.h"

#include <sql.h>
#include <strings.h>
#include <sqlext.h>

#include "dbxodbc/progress_attribute.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Codes of RQ_GetLastError beyond the ODBC return codes.
constexpr int32_t kErrNoMemory = 1000;
// Set by FetchBulkRow when the driver delivers a row but flags an error in it. Ordinary call
// failures carry SQL_ERROR or SQL_INVALID_HANDLE instead.
constexpr int32_t kErrRowFetch = 1022;

struct LastError {
  int32_t code = 0;
  std::string text;
};
// One record per thread, so a failure on one thread does not overwrite what another is about to
// read through RQ_GetLastError.
thread_local LastError t_error;

void ClearError() {
  t_error.code = 0;
  t_error.text.clear();
}

void SetError(int32_t code, std::string text) {
  t_error.code = code;
  t_error.text = std::move(text);
}

// Diagnostic records of a handle: "[state] message" lines, and the states.
struct Diagnostics {
  std::string text;
  std::vector<std::string> states;
};

// Reads records from 1 upward until SQLGetDiagRec returns something other than success, which is
// how the end of the list shows. The loop bound stops it after 63 records. A null handle gives an
// empty result.
Diagnostics ReadDiagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  Diagnostics d;
  if (!handle) return d;
  for (SQLSMALLINT rec = 1; rec < 64; ++rec) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT needed = 0;
    std::vector<SQLCHAR> msg(512);
    SQLRETURN rc = SQLGetDiagRec(type, handle, rec, state, &native, msg.data(),
                                 static_cast<SQLSMALLINT>(msg.size()), &needed);
    // A message of 700 bytes comes back cut, with needed = 700, so the buffer grows to 701 and the
    // same record is read again. SQLGetDiagRec posts no diagnostics of its own, so the record is
    // still there. The limit of 32000 keeps needed + 1 within SQLSMALLINT.
    if (rc == SQL_SUCCESS_WITH_INFO && needed >= static_cast<SQLSMALLINT>(msg.size()) && needed < 32000) {
      msg.assign(static_cast<std::size_t>(needed) + 1, 0);
      rc = SQLGetDiagRec(type, handle, rec, state, &native, msg.data(), static_cast<SQLSMALLINT>(msg.size()),
                         &needed);
    }
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
    std::string st(reinterpret_cast<char*>(state));
    if (!d.text.empty()) d.text += '\n';
    d.text += "[" + st + "] " + reinterpret_cast<char*>(msg.data());
    d.states.push_back(st);
  }
  return d;
}

// Records the failure of an ODBC call on a handle.
void SetOdbcError(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle) {
  // An invalid handle has no diagnostic records to ask for, so a fixed text stands in.
  if (rc == SQL_INVALID_HANDLE) {
    SetError(SQL_INVALID_HANDLE, "invalid ODBC handle");
    return;
  }
  // The records belong to the handle and are replaced by the next ODBC call on it. Callers
  // therefore record the failure first and free the handle afterwards.
  Diagnostics d = ReadDiagnostics(type, handle);
  if (d.text.empty()) d.text = "the ODBC call failed without a diagnostic record";
  SetError(SQL_ERROR, std::move(d.text));
}

bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// An environment in ODBC 2 behaviour, freed with the object.
struct Environment {
  SQLHENV env = SQL_NULL_HENV;
  Environment() {
    if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
      env = SQL_NULL_HENV;
      return;
    }
    // The version has to be set before a connection is allocated or drivers are listed on this
    // environment. If that fails the handle is freed and reset to null, so users of the object
    // need to test env only.
    if (!Ok(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC2), 0))) {
      SQLFreeHandle(SQL_HANDLE_ENV, env);
      env = SQL_NULL_HENV;
    }
  }
  ~Environment() {
    if (env) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  // A copy would hold the same handle and free it a second time.
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
};

// Tests the ODBC 2 codes and the ODBC 3 SQL_TYPE_ codes alike, since a driver may report either.
// OpenBulkSet uses the answer to choose between a timestamp buffer and a text buffer.
bool IsDateTimeType(SQLSMALLINT t) {
  return t == SQL_DATE || t == SQL_TIME || t == SQL_TIMESTAMP || t == SQL_TYPE_DATE || t == SQL_TYPE_TIME ||
         t == SQL_TYPE_TIMESTAMP;
}

// Texts of driver listings are compared as the driver manager reports them,
// in buffers large enough for any description (nothing is cut).
template <typename Fetch>
bool ListContains(const char* wanted, Fetch fetch) {
  // A null name is simply not found, and no error is recorded for it.
  if (!wanted) return false;
  Environment env;
  if (!env.env) {
    SetError(SQL_ERROR, "cannot allocate an ODBC environment");
    return false;
  }
  std::vector<SQLCHAR> name(1024), attrs(4096);
  // The first call has to ask for the start of the list. Later ones ask for the next entry,
  // otherwise the loop would read the first entry forever.
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    SQLSMALLINT nameLen = 0, attrLen = 0;
    SQLRETURN rc = fetch(env.env, direction, name.data(), static_cast<SQLSMALLINT>(name.size()), &nameLen,
                         attrs.data(), static_cast<SQLSMALLINT>(attrs.size()), &attrLen);
    // The end of the list (SQL_NO_DATA) and a failing call both end the search as "not found",
    // without an error record.
    if (!Ok(rc)) return false;
    direction = SQL_FETCH_NEXT;
    // The length check skips an entry whose name did not fit the buffer, so a cut name cannot pass
    // for a match. The comparison is byte for byte: case matters and a prefix is not enough.
    if (nameLen >= 0 && static_cast<std::size_t>(nameLen) < name.size() &&
        std::strcmp(reinterpret_cast<const char*>(name.data()), wanted) == 0)
      return true;
  }
}

// Connects dbc with the given input and returns the completed string.
SQLRETURN DriverConnect(SQLHDBC dbc, const std::string& in, std::string* completed) {
  std::vector<SQLCHAR> out(4096);
  SQLSMALLINT outLen = 0;
  SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(in.c_str())),
                                  SQL_NTS, out.data(), static_cast<SQLSMALLINT>(out.size()), &outLen,
                                  SQL_DRIVER_NOPROMPT);
  if (Ok(rc) && completed) {
    // The driver reports the full length even when it had to cut the string. With outLen = 5000
    // and a buffer of 4096, the second attempt gets 5001 bytes, one of them for the terminator. A
    // caller that passes no completed string skips this and connects once.
    if (outLen >= static_cast<SQLSMALLINT>(out.size())) {
      // The completed string did not fit: connect again with room for it.
      SQLDisconnect(dbc);
      out.assign(static_cast<std::size_t>(outLen) + 1, 0);
      SQLSMALLINT len2 = 0;
      rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(in.c_str())), SQL_NTS,
                            out.data(), static_cast<SQLSMALLINT>(out.size()), &len2, SQL_DRIVER_NOPROMPT);
      if (!Ok(rc)) return rc;
      // The second string may be longer than the first one was. Limiting the length to the buffer
      // keeps the assignment below from reading past its end.
      outLen = std::min<SQLSMALLINT>(len2, static_cast<SQLSMALLINT>(out.size() - 1));
    }
    completed->assign(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(std::max<SQLSMALLINT>(outLen, 0)));
  }
  return rc;
}

}  // namespace

// Both handles live from RQ_CreateDatabase to RQ_RemoveDatabase, while open follows the connection
// alone. That is why a closed object can be opened again.
struct RQ_Database {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool open = false;
};

// The driver writes into field and ind on each SQLFetch, because RQ_OpenTablesList binds their
// addresses to stmt. The object must therefore stay where it is until the statement is freed. It
// starts at the end, and the first fetched row clears eof.
struct RQ_TablesList {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  std::array<std::array<char, 256>, 5> field{};
  std::array<SQLLEN, 5> ind{};
  bool eof = true;
};

// A result set read one row at a time through bound buffers. The driver keeps pointers to status,
// fetched and each column's data and length, so none of them may move or be resized while stmt
// exists.
struct RQ_BulkSet {
  struct Column {
    std::string name;
    SQLSMALLINT type = 0;
    bool dateTime = false;
    std::vector<char> data;       // rowset size * width bytes, or timestamps
    std::vector<SQLLEN> length;   // what the driver writes
    std::vector<int32_t> length32;  // what the caller reads
  };
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  // Bytes of each text buffer including the terminator: with a width of 8 the caller sees at most
  // 7 bytes of text.
  int32_t width = 0;
  std::vector<Column> columns;
  // Sized for a rowset of one row, like data, length and length32. A larger rowset would need all
  // of them enlarged together.
  std::array<SQLUSMALLINT, 1> status{};
  SQLULEN fetched = 0;
  // False when the driver refused the status pointer. FetchBulkRow then fills status itself from
  // the return code of SQLFetch.
  bool statusBound = false;
  bool eof = true;
};

namespace {

// The one field-information text shared by all callers.
std::array<char, 4096> g_fieldName{};

// Takes the handle by reference and resets it to null, so a second call on the same variable does
// nothing.
void FreeStatement(SQLHSTMT& stmt) {
  if (stmt) {
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    stmt = SQL_NULL_HSTMT;
  }
}

// Moves to the next row and keeps eof in step. Reaching the end counts as success; a failed fetch
// also sets eof, so a loop that tests only for the end still stops.
bool FetchTablesRow(RQ_TablesList* list) {
  // The driver need not touch the buffer of a NULL column, so the text of the previous row is
  // emptied first.
  for (auto& f : list->field) f[0] = 0;
  SQLRETURN rc = SQLFetch(list->stmt);
  if (rc == SQL_NO_DATA) {
    list->eof = true;
    return true;
  }
  if (!Ok(rc)) {
    SetOdbcError(rc, SQL_HANDLE_STMT, list->stmt);
    list->eof = true;
    return false;
  }
  list->eof = false;
  return true;
}

bool FetchBulkRow(RQ_BulkSet* set) {
  if (!set->statusBound) set->status[0] = SQL_ROW_SUCCESS;
  SQLRETURN rc = SQLFetch(set->stmt);
  if (rc == SQL_NO_DATA) {
    set->eof = true;
    return true;
  }
  if (rc == SQL_SUCCESS_WITH_INFO) {
    // A cut text (01004) is accepted; an error in the row (01S01) is not.
    Diagnostics d = ReadDiagnostics(SQL_HANDLE_STMT, set->stmt);
    bool rowError = std::count(d.states.begin(), d.states.end(), "01S01") > 0;
    bool truncated = std::count(d.states.begin(), d.states.end(), "01004") > 0;
    if (rowError && !truncated) {
      SetError(kErrRowFetch, d.text);
      set->eof = true;
      return false;
    }
    if (!set->statusBound) set->status[0] = SQL_ROW_SUCCESS_WITH_INFO;
  } else if (rc != SQL_SUCCESS) {
    SetOdbcError(rc, SQL_HANDLE_STMT, set->stmt);
    set->eof = true;
    return false;
  }
  set->eof = false;
  // Copies the driver's lengths into the 32-bit array the caller reads. A length of 3000000000
  // becomes 2147483647, while negative markers such as SQL_NULL_DATA (-1) pass through unchanged.
  for (auto& c : set->columns) {
    SQLLEN v = c.length[0];
    c.length32[0] = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
  }
  return true;
}

// Columns count from 0 here, while ODBC counts them from 1. A null set and an index out of range
// give the same error.
RQ_BulkSet::Column* ColumnAt(RQ_BulkSet* set, int32_t column) {
  if (!set || column < 0 || static_cast<std::size_t>(column) >= set->columns.size()) {
    SetError(SQL_INVALID_HANDLE, "no such column of the set");
    return nullptr;
  }
  return &set->columns[static_cast<std::size_t>(column)];
}

// Executes the query, describes and binds every column, and fetches the first row, so the caller
// can read values or test for the end straight away. The unique_ptr releases only the object, so
// the error returns after allocation free the statement themselves.
RQ_BulkSet* OpenBulkSet(RQ_Database* db, const char* sql, int32_t textWidth) {
  auto set = std::make_unique<RQ_BulkSet>();
  // A width of zero or less becomes 1, which leaves room for the terminator alone.
  set->width = std::max<int32_t>(textWidth, 1);
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db->dbc, &set->stmt);
  if (!Ok(rc)) {
    // No statement exists yet, so the reason for the failure is on the connection.
    SetOdbcError(rc, SQL_HANDLE_DBC, db->dbc);
    set->stmt = SQL_NULL_HSTMT;
    return nullptr;
  }
  // Rowset size 1; the row status comes from the driver where it gives one.
  SQLSetStmtAttr(set->stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  set->statusBound = Ok(SQLSetStmtAttr(set->stmt, SQL_ATTR_ROW_STATUS_PTR, set->status.data(), 0));
  SQLSetStmtAttr(set->stmt, SQL_ATTR_ROWS_FETCHED_PTR, &set->fetched, 0);
  rc = SQLExecDirect(set->stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
  if (!Ok(rc)) {
    SetOdbcError(rc, SQL_HANDLE_STMT, set->stmt);
    FreeStatement(set->stmt);
    return nullptr;
  }
  SQLSMALLINT count = 0;
  rc = SQLNumResultCols(set->stmt, &count);
  if (!Ok(rc)) {
    SetOdbcError(rc, SQL_HANDLE_STMT, set->stmt);
    FreeStatement(set->stmt);
    return nullptr;
  }
  // Sized once before any binding. A statement without a result set has no columns.
  set->columns.resize(static_cast<std::size_t>(std::max<SQLSMALLINT>(count, 0)));
  for (SQLSMALLINT i = 0; i < count; ++i) {
    auto& c = set->columns[static_cast<std::size_t>(i)];
    std::vector<SQLCHAR> name(1024);
    SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    rc = SQLDescribeCol(set->stmt, static_cast<SQLUSMALLINT>(i + 1), name.data(),
                        static_cast<SQLSMALLINT>(name.size()), &nameLen, &type, &size, &digits, &nullable);
    if (!Ok(rc)) {
      SetOdbcError(rc, SQL_HANDLE_STMT, set->stmt);
      FreeStatement(set->stmt);
      return nullptr;
    }
    c.name = reinterpret_cast<char*>(name.data());
    c.type = type;
    c.dateTime = IsDateTimeType(type);
    c.length.assign(1, 0);
    c.length32.assign(1, 0);
    // Dates, times and timestamps are all converted to one structure, so the caller reads a single
    // layout; a plain date arrives with its time at zero. Every other type, numbers included, is
    // fetched as text.
    if (c.dateTime) {
      c.data.assign(sizeof(TIMESTAMP_STRUCT), 0);
      rc = SQLBindCol(set->stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_TIMESTAMP, c.data.data(),
                      static_cast<SQLLEN>(c.data.size()), c.length.data());
    } else {
      c.data.assign(static_cast<std::size_t>(set->width), 0);
      rc = SQLBindCol(set->stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR, c.data.data(),
                      static_cast<SQLLEN>(c.data.size()), c.length.data());
    }
    if (!Ok(rc)) {
      SetOdbcError(rc, SQL_HANDLE_STMT, set->stmt);
      FreeStatement(set->stmt);
      return nullptr;
    }
  }
  if (!FetchBulkRow(set.get())) {
    FreeStatement(set->stmt);
    return nullptr;
  }
  return set.release();
}

// Closes the connection. A driver that could not finish its work (a file
// it writes on disconnect) says so with a warning of state 01002; that is
// recorded as an error, since what the caller wrote is lost.
void Disconnect(RQ_Database* db) {
  // The connection counts as closed whatever the driver answers, so it is not disconnected a
  // second time when the object is removed.
  SQLRETURN rc = SQLDisconnect(db->dbc);
  db->open = false;
  if (rc == SQL_SUCCESS_WITH_INFO) {
    Diagnostics d = ReadDiagnostics(SQL_HANDLE_DBC, db->dbc);
    if (std::count(d.states.begin(), d.states.end(), "01002") > 0) SetError(SQL_ERROR, d.text);
  } else if (!Ok(rc)) {
    SetOdbcError(rc, SQL_HANDLE_DBC, db->dbc);
  }
}

}  // namespace

// Every export catches whatever escapes (memory above all): no exception
// crosses into the caller.
#define SORREL_GUARD_BEGIN \
  ClearError();            \
  try {
// The bodies between the two macros return by themselves, so the final return is reached only
// after a caught exception. RQ_GetLastError then tells which kind it was.
#define SORREL_GUARD_END(failValue)                          \
  }                                                          \
  catch (const std::bad_alloc&) {                            \
    SetError(kErrNoMemory, "out of memory");                 \
  }                                                          \
  catch (...) {                                              \
    SetError(SQL_ERROR, "unexpected failure inside Sorrel"); \
  }                                                          \
  return failValue;

extern "C" {

// Reads the record without clearing it, so code and text can be fetched by separate calls. The
// pointer refers to this thread's record and holds only until the next export called on the
// thread, which clears or replaces the text.
int32_t RQ_GetLastError(const char** text) {
  if (text) *text = t_error.text.c_str();
  return t_error.code;
}

void RQ_CloseBulkSet(RQ_BulkSet* set) {
  ClearError();
  if (!set) return;
  if (set->stmt) SQLFreeStmt(set->stmt, SQL_CLOSE);
  FreeStatement(set->stmt);
  delete set;
}

void RQ_CloseTablesList(RQ_TablesList* list) {
  ClearError();
  if (!list) return;
  if (list->stmt) SQLFreeStmt(list->stmt, SQL_CLOSE);
  FreeStatement(list->stmt);
  delete list;
}

// Keeps the environment and connection handles for another RQ_OpenDatabase. There is no return
// value: a failed disconnect shows only through RQ_GetLastError.
void RQ_CloseDatabase(RQ_Database* db) {
  ClearError();
  if (!db || !db->open) return;
  Disconnect(db);
}

RQ_Database* RQ_CreateDatabase(void) {
  SORREL_GUARD_BEGIN
  auto db = std::make_unique<RQ_Database>();
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &db->env);
  if (!Ok(rc)) {
    SetError(SQL_ERROR, "cannot allocate an ODBC environment");
    return nullptr;
  }
  // ODBC 2 behaviour: the driver manager reports dates, times and
  // timestamps as the types 9, 10 and 11 that the importer maps.
  rc = SQLSetEnvAttr(db->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC2), 0);
  // The connection takes its ODBC behaviour from the environment, so it is allocated only after
  // the version is set.
  if (Ok(rc)) rc = SQLAllocHandle(SQL_HANDLE_DBC, db->env, &db->dbc);
  if (!Ok(rc)) {
    SetOdbcError(rc, SQL_HANDLE_ENV, db->env);
    SQLFreeHandle(SQL_HANDLE_ENV, db->env);
    return nullptr;
  }
  return db.release();
  SORREL_GUARD_END(nullptr)
}

// The order matters: a connection must be disconnected before its handle is freed, and the
// environment can be freed only once it has no connections. An error recorded while disconnecting
// remains readable afterwards.
void RQ_RemoveDatabase(RQ_Database* db) {
  ClearError();
  if (!db) return;
  if (db->open) Disconnect(db);
  if (db->dbc) SQLFreeHandle(SQL_HANDLE_DBC, db->dbc);
  if (db->env) SQLFreeHandle(SQL_HANDLE_ENV, db->env);
  delete db;
}

int32_t RQ_IsOpen(RQ_Database* db) {
  ClearError();
  return db && db->open ? 1 : 0;
}

int32_t RQ_OpenDatabase(const char* dataSource, int32_t exclusive, int32_t readOnly, const char* connect,
                        int32_t useCursorLibrary, RQ_Database* db) {
  SORREL_GUARD_BEGIN
  if (!db) {
    SetError(SQL_INVALID_HANDLE, "no database object");
    return 0;
  }
  // A string without the "ODBC;" prefix, in any case, is turned down with 0 and no error record.
  // The caller can thus tell it from a failed connection.
  if (!connect || strncasecmp(connect, "ODBC;", 5) != 0) return 0;
  if (db->open) {
    SQLDisconnect(db->dbc);
    db->open = false;
  }
  // The parts of the connect string are joined with ";" whatever their
  // lengths; nothing is cut.
  std::string in(connect + 5);
  // Connect "ODBC;Database=x" with data source "Missing" gives "Database=x;DSN=Missing". With
  // connect "ODBC;" nothing precedes the name, so no separator is added.
  if (dataSource && *dataSource) {
    if (!in.empty() && in.back() != ';') in += ';';
    in += "DSN=";
    in += dataSource;
  }
  // The access mode is set before connecting so that the driver knows it when it opens the source.
  // The result is not checked; a refusal does not stop the connection.
  SQLSetConnectAttr(db->dbc, SQL_ATTR_ACCESS_MODE,
                    reinterpret_cast<SQLPOINTER>(readOnly ? SQL_MODE_READ_ONLY : SQL_MODE_READ_WRITE), 0);
  SQLRETURN rc = DriverConnect(db->dbc, in, nullptr);
  if (!Ok(rc)) {
    SetOdbcError(rc, SQL_HANDLE_DBC, db->dbc);
    return 0;
  }
  db->open = true;
  return 1;
  SORREL_GUARD_END(0)
}

int32_t RQ_SetProgressCallback(RQ_Database* db, RQ_ProgressCallback callback, void* context) {
  SORREL_GUARD_BEGIN
  if (!db || !db->open) {
    SetError(SQL_INVALID_HANDLE, "the database is not open");
    return 0;
  }
  // The driver copies the structure. The driver manager passes an
  // attribute of the drivers' range to an open connection as it is.
  DbxProgress progress{callback, context};
  // Without a callback a null pointer is passed in place of the structure. SQL_IS_POINTER says
  // that the value is a pointer and not a string with a length.
  SQLRETURN rc = SQLSetConnectAttr(db->dbc, DBX_ATTR_PROGRESS, callback ? &progress : nullptr, SQL_IS_POINTER);
  if (!Ok(rc)) {
    SetOdbcError(rc, SQL_HANDLE_DBC, db->dbc);
    return 0;
  }
  return 1;
  SORREL_GUARD_END(0)
}

int32_t RQ_ExecuteSQL(const char* sql, RQ_Database* db) {
  SORREL_GUARD_BEGIN
  if (!db || !db->open || !sql) {
    SetError(SQL_INVALID_HANDLE, "the database is not open");
    return 0;
  }
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db->dbc, &stmt);
  if (!Ok(rc)) {
    SetOdbcError(rc, SQL_HANDLE_DBC, db->dbc);
    return 0;
  }
  rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
  // SQL_NO_DATA is what an UPDATE or DELETE that touches no rows may return, so it counts as
  // success.
  bool ok = Ok(rc) || rc == SQL_NO_DATA;
  if (!ok) SetOdbcError(rc, SQL_HANDLE_STMT, stmt);
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return ok ? 1 : 0;
  SORREL_GUARD_END(0)
}

RQ_TablesList* RQ_OpenTablesList(RQ_Database* db, const char* tableType) {
  SORREL_GUARD_BEGIN
  if (!db || !db->open) {
    SetError(SQL_INVALID_HANDLE, "the database is not open");
    return nullptr;
  }
  SQLUSMALLINT supported = 0;
  // A driver without SQLTables gives a null list and no error record, unlike the failures below.
  if (!Ok(SQLGetFunctions(db->dbc, SQL_API_SQLTABLES, &supported)) || !supported) return nullptr;
  auto list = std::make_unique<RQ_TablesList>();
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db->dbc, &list->stmt);
  if (!Ok(rc)) {
    SetOdbcError(rc, SQL_HANDLE_DBC, db->dbc);
    list->stmt = SQL_NULL_HSTMT;
    return nullptr;
  }
  do {
    // A driver working asynchronously answers SQL_STILL_EXECUTING until it is done, and the call
    // has to be repeated with the same arguments. Without a table type an empty text of length 0
    // is passed.
    rc = SQLTables(list->stmt, nullptr, 0, nullptr, 0, nullptr, 0,
                   reinterpret_cast<SQLCHAR*>(const_cast<char*>(tableType ? tableType : "")),
                   tableType ? SQL_NTS : 0);
  } while (rc == SQL_STILL_EXECUTING);
  // The first five columns of SQLTables are catalog, schema, table name, type and remarks. The
  // loop stops at the first binding that fails, leaving its code in rc for the check below.
  for (SQLUSMALLINT i = 0; Ok(rc) && i < 5; ++i)
    rc = SQLBindCol(list->stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR, list->field[i].data(),
                    static_cast<SQLLEN>(list->field[i].size()), &list->ind[i]);
  if (!Ok(rc)) {
    SetOdbcError(rc, SQL_HANDLE_STMT, list->stmt);
    FreeStatement(list->stmt);
    return nullptr;
  }
  if (!FetchTablesRow(list.get())) {
    FreeStatement(list->stmt);
    return nullptr;
  }
  return list.release();
  SORREL_GUARD_END(nullptr)
}

int32_t RQ_IsEOFTablesList(RQ_TablesList* list) {
  ClearError();
  return !list || list->eof ? 1 : 0;
}

int32_t RQ_MoveNextTablesList(RQ_TablesList* list) {
  SORREL_GUARD_BEGIN
  if (!list) {
    SetError(SQL_INVALID_HANDLE, "no tables list");
    return 0;
  }
  // Moving on at the end succeeds without another fetch, since the cursor has nothing more to
  // give.
  if (list->eof) return 1;
  return FetchTablesRow(list) ? 1 : 0;
  SORREL_GUARD_END(0)
}

// Returns an empty text for a null list, at the end and for a NULL field, so callers never get a
// null pointer. Otherwise the pointer leads into the bound buffer, which the next move overwrites.
static const char* TablesField(RQ_TablesList* list, int i) {
  ClearError();
  if (!list || list->eof || list->ind[static_cast<std::size_t>(i)] == SQL_NULL_DATA) return "";
  return list->field[static_cast<std::size_t>(i)].data();
}

const char* RQ_GetTableName(RQ_TablesList* list) { return TablesField(list, 2); }
const char* RQ_GetTableOwner(RQ_TablesList* list) { return TablesField(list, 1); }
int32_t RQ_TableOwnerIsEmpty(RQ_TablesList* list) { return *TablesField(list, 1) == 0 ? 1 : 0; }

RQ_BulkSet* RQ_OpenBulkSet(RQ_Database* db, const char* sql, int32_t textWidth) {
  SORREL_GUARD_BEGIN
  if (!db || !db->open || !sql) {
    SetError(SQL_INVALID_HANDLE, "the database is not open");
    return nullptr;
  }
  return OpenBulkSet(db, sql, textWidth);
  SORREL_GUARD_END(nullptr)
}

int16_t RQ_GetBulkSetFieldCount(RQ_BulkSet* set) {
  ClearError();
  return set ? static_cast<int16_t>(set->columns.size()) : 0;
}

// The returned name lies in the shared buffer and is overwritten by the next successful call, for
// any set. A bad column gives null and leaves sqlType at 0.
const char* RQ_GetBulkSetFieldInfo(RQ_BulkSet* set, int32_t column, int16_t* sqlType) {
  ClearError();
  if (sqlType) *sqlType = 0;
  auto* c = ColumnAt(set, column);
  if (!c) return nullptr;
  std::size_t n = std::min(c->name.size(), g_fieldName.size() - 1);
  std::memcpy(g_fieldName.data(), c->name.data(), n);
  g_fieldName[n] = 0;
  if (sqlType) *sqlType = c->type;
  return g_fieldName.data();
}

// Rows count from 1, and with a rowset of one row only row 1 is valid. Anything else yields
// SQL_ROW_ERROR together with an error record.
int16_t RQ_GetBulkSetRowStatus(RQ_BulkSet* set, int32_t row) {
  ClearError();
  if (!set || row < 1 || static_cast<std::size_t>(row) > set->status.size()) {
    SetError(SQL_INVALID_HANDLE, "no such row of the rowset");
    return SQL_ROW_ERROR;
  }
  return static_cast<int16_t>(set->status[static_cast<std::size_t>(row - 1)]);
}

// The address stays the same for the life of the set; each move refills the buffer behind it. It
// must not be used after RQ_CloseBulkSet.
void* RQ_GetBulkSet_rgData(RQ_BulkSet* set, int32_t column) {
  ClearError();
  auto* c = ColumnAt(set, column);
  return c ? c->data.data() : nullptr;
}

void* RQ_GetBulkSet_rgDateTime(RQ_BulkSet* set, int32_t column) { return RQ_GetBulkSet_rgData(set, column); }

// The value is the full length before cutting, so a length not below the text width means that the
// text was cut. NULL shows as a negative marker.
int32_t* RQ_GetBulkSet_rgLength(RQ_BulkSet* set, int32_t column) {
  ClearError();
  auto* c = ColumnAt(set, column);
  return c ? c->length32.data() : nullptr;
}

// A missing set counts as finished, so a reading loop on it ends at once.
int32_t RQ_IsEOFBulkSet(RQ_BulkSet* set) {
  ClearError();
  return !set || set->eof ? 1 : 0;
}

int32_t RQ_MoveNextBulkSet(RQ_BulkSet* set) {
  SORREL_GUARD_BEGIN
  if (!set) {
    SetError(SQL_INVALID_HANDLE, "no bulk set");
    return 0;
  }
  if (set->eof) return 1;
  return FetchBulkRow(set) ? 1 : 0;
  SORREL_GUARD_END(0)
}

int32_t RQ_SQLDrivers(const char* description) {
  SORREL_GUARD_BEGIN
  return ListContains(description, [](SQLHENV env, SQLUSMALLINT dir, SQLCHAR* name, SQLSMALLINT cap,
                                      SQLSMALLINT* len, SQLCHAR* attrs, SQLSMALLINT attrCap, SQLSMALLINT* attrLen) {
           return SQLDrivers(env, dir, name, cap, len, attrs, attrCap, attrLen);
         })
             ? 1
             : 0;
  SORREL_GUARD_END(0)
}

int32_t RQ_SQLDataSources(const char* name) {
  SORREL_GUARD_BEGIN
  return ListContains(name, [](SQLHENV env, SQLUSMALLINT dir, SQLCHAR* n, SQLSMALLINT cap, SQLSMALLINT* len,
                               SQLCHAR* desc, SQLSMALLINT descCap, SQLSMALLINT* descLen) {
           return SQLDataSources(env, dir, n, cap, len, desc, descCap, descLen);
         })
             ? 1
             : 0;
  SORREL_GUARD_END(0)
}

// Connects with a temporary environment and connection only to learn the string the driver
// completes, then disconnects again. driverText starts with the driver's name and may go on with
// further keywords.
int32_t RQ_SQLDriverConnectEx(const char* driverText, char* out, int32_t outSize, int32_t* needed) {
  SORREL_GUARD_BEGIN
  if (needed) *needed = 0;
  if (!driverText || !out || outSize < 1) {
    SetError(SQL_ERROR, "no driver text or no output buffer");
    return 0;
  }
  Environment env;
  if (!env.env) {
    SetError(SQL_ERROR, "cannot allocate an ODBC environment");
    return 0;
  }
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, env.env, &dbc);
  if (!Ok(rc)) {
    SetOdbcError(rc, SQL_HANDLE_ENV, env.env);
    return 0;
  }
  std::string completed;
  rc = DriverConnect(dbc, std::string("Driver=") + driverText, &completed);
  if (!Ok(rc)) {
    SetOdbcError(rc, SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return 0;
  }
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  // Set before the size check, so a caller whose buffer was too small learns what to allocate. A
  // string of 600 bytes gives needed = 601, and an outSize of 600 is still one short.
  if (needed) *needed = static_cast<int32_t>(std::min<std::size_t>(completed.size() + 1, INT32_MAX));
  if (completed.size() + 1 > static_cast<std::size_t>(outSize)) {
    SetError(SQL_ERROR, "[01004] the completed connection string (" + std::to_string(completed.size()) +
                            " bytes) does not fit the buffer of " + std::to_string(outSize) + " bytes");
    return 0;
  }
  std::memcpy(out, completed.c_str(), completed.size() + 1);
  return 1;
  SORREL_GUARD_END(0)
}

// Has no size parameter, so out must hold at least RQ_CONNECT_OUT_SIZE bytes.
int32_t RQ_SQLDriverConnect(const char* driverText, char* out) {
  return RQ_SQLDriverConnectEx(driverText, out, RQ_CONNECT_OUT_SIZE, nullptr);
}

}  // extern "C"
