// Test helpers: the independent readers of .mdb files (mdbtools and its
// ODBC driver through pyodbc), run as programs and parsed.
#pragma once

#include <string>
#include <vector>

namespace jet_test {

struct Output {
  int status = -1;
  std::string text;  // standard output (standard error is left alone)
};

// Runs a shell command; arguments must be quoted with Quote.
Output RunCommand(const std::string& command);
std::string Quote(const std::string& argument);

// The Python with Debian's modules (pyodbc).
std::string Python();

using Rows = std::vector<std::vector<std::string>>;

// Parses CSV as mdb-export writes it (quotes doubled inside quoted fields,
// line breaks inside quotes kept).
Rows ParseCsv(const std::string& text);

// mdb-export of one table, dates as "%Y-%m-%d %H:%M:%S"; the first row
// holds the column names. Fails the test when the program fails.
Rows MdbExport(const std::string& database, const std::string& table);
// mdb-count of one table; -1 on failure.
long MdbCount(const std::string& database, const std::string& table);
// mdb-tables (user tables), one name per entry.
std::vector<std::string> MdbTables(const std::string& database);

// The same table read through the mdbtools ODBC driver with pyodbc (see
// odbc_dump.py): the column names, then one row per record, values as
// Python's str() (None for NULL, dates as "YYYY-MM-DD HH:MM:SS").
Rows OdbcDump(const std::string& database, const std::string& table);

}  // namespace jet_test
