// Sorrel: the ODBC link library (libsorrel.so).
//
// Flat C exports over unixODBC that let the main program and the exchange
// library open ODBC databases, run SQL, list the tables of a data source and
// read any SELECT one row at a time, without linking an ODBC layer of their
// own. Callers load the library with dlopen and bind each export by name.
//
// Handles are opaque: every object is allocated by Sorrel and given back to
// the export that frees it. A tables list or a bulk set refers to its
// database, so it is closed before the database is closed or removed.
//
// Texts are NUL-terminated 8-bit strings, passed to and from the driver as
// they are (UTF-8 on this system). Booleans are 32-bit, 1 or 0.
//
// Errors. No C++ exception leaves an export. Every export clears the error
// of the calling thread on entry; an export that fails records a code and a
// text there, which RQ_GetLastError reads back:
//   -1    the driver or the driver manager refused the call (the text holds
//         its diagnostic records, "[SQLSTATE] message", one per line);
//   -2    an invalid handle;
//   1022  a row could not be fetched (state 01S01);
//   1000  Sorrel ran out of memory.
// The exports that may fail this way report it through their result (FALSE
// or null); the record stays until the next call into Sorrel on that thread.
//
// Threading: no locks; use one handle from one thread at a time. The text
// of RQ_GetBulkSetFieldInfo is shared by all callers.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SORREL_API __attribute__((visibility("default")))
#else
#define SORREL_API
#endif

typedef struct RQ_Database RQ_Database;
typedef struct RQ_TablesList RQ_TablesList;
typedef struct RQ_BulkSet RQ_BulkSet;

// One value of a date, time or timestamp column (the layout of ODBC's
// TIMESTAMP_STRUCT).
typedef struct RQ_Timestamp {
  int16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint32_t fraction;  // nanoseconds
} RQ_Timestamp;

// The size the output buffer of RQ_SQLDriverConnect must have.
#define RQ_CONNECT_OUT_SIZE 500
// Length value of a NULL (SQL_NULL_DATA).
#define RQ_NULL_DATA (-1)

// The error recorded by the last failing export of this thread: returns its
// code (0 when the last call succeeded) and, when text is not null, points
// it at the text (empty when none; valid until the next call into Sorrel on
// this thread).
SORREL_API int32_t RQ_GetLastError(const char** text);

// Frees the set and its statement; null is ignored.
SORREL_API void RQ_CloseBulkSet(RQ_BulkSet* set);
// Closes the connection; the object stays for reuse or removal. When the
// driver reports that it could not finish (state 01002, e.g. a workbook it
// could not write), the error is recorded for RQ_GetLastError.
SORREL_API void RQ_CloseDatabase(RQ_Database* db);
// Frees the list; null is ignored.
SORREL_API void RQ_CloseTablesList(RQ_TablesList* list);
// A new, unopened database object (ODBC 2 behaviour: dates are reported as
// SQL types 9, 10 and 11); null when it cannot be allocated.
SORREL_API RQ_Database* RQ_CreateDatabase(void);
// Runs one statement directly. FALSE, with the error recorded, when the
// driver refuses it.
SORREL_API int32_t RQ_ExecuteSQL(const char* sql, RQ_Database* db);
SORREL_API int16_t RQ_GetBulkSetFieldCount(RQ_BulkSet* set);
// The column's name in a buffer shared by every caller, valid until the next
// call of this export; its SQL type through *sqlType (when not null).
SORREL_API const char* RQ_GetBulkSetFieldInfo(RQ_BulkSet* set, int32_t column, int16_t* sqlType);
// The row status (SQL_ROW_*) of row 1..rowset size of the last fetch.
SORREL_API int16_t RQ_GetBulkSetRowStatus(RQ_BulkSet* set, int32_t row);
// The column's value array: for SQL types 9, 10 and 11 an RQ_Timestamp per
// row, otherwise per row a NUL-terminated text of the set's width in bytes
// (cut to width - 1 bytes). Valid until the set moves or closes.
SORREL_API void* RQ_GetBulkSet_rgData(RQ_BulkSet* set, int32_t column);
SORREL_API void* RQ_GetBulkSet_rgDateTime(RQ_BulkSet* set, int32_t column);
// The column's length array: per row the full length of the value in bytes
// (also when the text was cut), or RQ_NULL_DATA.
SORREL_API int32_t* RQ_GetBulkSet_rgLength(RQ_BulkSet* set, int32_t column);
// Texts of the current row, owned by the list, valid until it moves.
SORREL_API const char* RQ_GetTableName(RQ_TablesList* list);
SORREL_API const char* RQ_GetTableOwner(RQ_TablesList* list);
SORREL_API int32_t RQ_IsEOFBulkSet(RQ_BulkSet* set);
SORREL_API int32_t RQ_IsEOFTablesList(RQ_TablesList* list);
SORREL_API int32_t RQ_IsOpen(RQ_Database* db);
// Move one row forward. FALSE, with the error recorded, when the fetch
// fails (a cut text is no failure); the set is then at its end.
SORREL_API int32_t RQ_MoveNextBulkSet(RQ_BulkSet* set);
SORREL_API int32_t RQ_MoveNextTablesList(RQ_TablesList* list);
// Runs the SELECT and binds every column (rowset size 1, text columns
// textWidth bytes wide), positioned on the first row. Null, with the error
// recorded, when the statement fails.
SORREL_API RQ_BulkSet* RQ_OpenBulkSet(RQ_Database* db, const char* sql, int32_t textWidth);
// Opens the connection without prompting. The connect string must begin
// with "ODBC;" (else FALSE, nothing recorded); the rest is passed to the
// driver manager, followed by ";DSN=" and the data source name when one is
// given. FALSE, with the error recorded, when the driver refuses.
// Exclusive and the cursor library are accepted and not used.
SORREL_API int32_t RQ_OpenDatabase(const char* dataSource, int32_t exclusive, int32_t readOnly,
                                   const char* connect, int32_t useCursorLibrary, RQ_Database* db);
// The tables of the given type (e.g. "TABLE"), positioned on the first row;
// null when the driver lacks SQLTables (nothing recorded) or the listing
// fails (error recorded).
SORREL_API RQ_TablesList* RQ_OpenTablesList(RQ_Database* db, const char* tableType);
// Closes the connection when open (recording a failure as RQ_CloseDatabase
// does) and frees the object; null is ignored.
SORREL_API void RQ_RemoveDatabase(RQ_Database* db);
// The progress of the long work a driver does inside one call (our Excel
// driver: the workbook read back at the connection's first statement, and
// the workbook written when the connection closes, in RQ_CloseDatabase):
// the driver calls callback(context) every few thousand rows, on the
// calling thread; the callback answers 1 to go on, 0 to stop. A stopped
// read fails its statement (state HY008); a stopped write keeps the file as
// it was and fails the close as a write that could not be made does (the
// error recorded by RQ_CloseDatabase). Set
// on an open database; it lasts until the connection closes. A null
// callback removes it. FALSE, with the error recorded, when the database is
// not open or the driver refuses the attribute (drivers other than ours).
typedef int32_t (*RQ_ProgressCallback)(void* context);
SORREL_API int32_t RQ_SetProgressCallback(RQ_Database* db, RQ_ProgressCallback callback, void* context);
// TRUE when a data source of exactly this name (letter case counts) is
// defined.
SORREL_API int32_t RQ_SQLDataSources(const char* name);
// Connects to "Driver=" + driverText without prompting, disconnects, and
// copies the completed connection string into out (RQ_CONNECT_OUT_SIZE
// bytes). FALSE when the connection fails or when the completed string does
// not fit (nothing is cut); the driver's error is recorded.
SORREL_API int32_t RQ_SQLDriverConnect(const char* driverText, char* out);
// The same with a buffer of outSize bytes; *needed (when not null) receives
// the length of the completed string plus its NUL, also when it did not fit.
SORREL_API int32_t RQ_SQLDriverConnectEx(const char* driverText, char* out, int32_t outSize, int32_t* needed);
// TRUE when an installed driver has exactly this description.
SORREL_API int32_t RQ_SQLDrivers(const char* description);
SORREL_API int32_t RQ_TableOwnerIsEmpty(RQ_TablesList* list);

#ifdef __cplusplus
}
#endif
