/*
 * Runs the command-line readers of .mdb files through the shell and turns what they print into
 * rows, counts or names for the tests. Each reader call builds a command line with Quote, hands it
 * to RunCommand and interprets the exit status and text that come back. MdbExport, MdbTables and
 * OdbcDump record a test failure on a nonzero status but still return what could be parsed,
 * whereas MdbCount reports failure only through its value. WalkIndexes depends on MdbExport to
 * find the table before it starts its own script.
 */
#include "mdb_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>

namespace jet_test {

Output RunCommand(const std::string& command) {
  Output out;
  FILE* p = popen(command.c_str(), "r");
  // A pipe that cannot be opened leaves the default status of -1 and an empty text.
  if (!p) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.text.append(buffer, n);
  const int status = pclose(p);
  // An exit code is defined only for a process that ended normally; an end by signal is reported
  // as -1.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string Quote(const std::string& argument) {
  std::string q = "'";
  for (char c : argument) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: it's becomes 'it'\''s'.
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

std::string Python() {
  const char* p = std::getenv("SYSTEM_PYTHON3");
  // A variable set to an empty string counts as unset.
  return p && *p ? p : "/usr/bin/python3";
}

Rows ParseCsv(const std::string& text, char delimiter) {
  Rows rows;
  std::vector<std::string> row;
  std::string field;
  // any records that the current row has begun, so that a last line without a line break is kept
  // and a text ending in one gives no extra empty row.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        // Two quotes inside a quoted field stand for one: "a""b" gives a"b. The second is skipped
        // here, or it would end the field.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == delimiter) {
      row.push_back(field);
      field.clear();
      any = true;
    } else if (c == '\n') {
      row.push_back(field);
      rows.push_back(row);
      row.clear();
      field.clear();
      any = false;
    } else if (c != '\r') {
      field += c;
      any = true;
    }
  }
  if (any) {
    row.push_back(field);
    rows.push_back(row);
  }
  return rows;
}

Rows MdbExport(const std::string& database, const std::string& table) {
  // The unit separator as the delimiter: mdb-export does not quote the
  // column names, which may hold commas.
  Output out = RunCommand("mdb-export -d \"$(printf '\\037')\" -D '%Y-%m-%d %H:%M:%S' -T '%Y-%m-%d %H:%M:%S' " + Quote(database) + " " +
                          Quote(table) + " 2>&1");
  EXPECT_EQ(out.status, 0) << out.text.substr(0, 2000);
  return ParseCsv(out.text, '\x1f');
}

long MdbCount(const std::string& database, const std::string& table) {
  Output out = RunCommand("mdb-count " + Quote(database) + " " + Quote(table));
  if (out.status != 0) return -1;
  return std::strtol(out.text.c_str(), nullptr, 10);
}

std::vector<std::string> MdbTables(const std::string& database) {
  Output out = RunCommand("mdb-tables -1 " + Quote(database));
  EXPECT_EQ(out.status, 0);
  std::vector<std::string> names;
  std::istringstream in(out.text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) names.push_back(line);
  return names;
}

Rows OdbcDump(const std::string& database, const std::string& table) {
  // The mdbtools ODBC driver now and then crashes or garbles a read when the
  // machine is loaded, on files it reads well otherwise: a failed run is
  // tried again, and only a run that fails three times fails the test.
  Output out;
  for (int attempt = 0; attempt < 3; ++attempt) {
    out = RunCommand(Python() + " " + Quote(std::string(JET_TEST_SCRIPTS) + "/odbc_dump.py") + " " + Quote(database) +
                     " " + Quote(table) + " 2>&1");
    if (out.status == 0) break;
  }
  EXPECT_EQ(out.status, 0) << out.text.substr(0, 2000);
  return ParseCsv(out.text, ',');
}

std::string WalkIndexes(const std::string& database, const std::string& table) {
  int page = -1;
  // The row whose third column is the table's name and whose fourth is 1 gives, in its first
  // column, the number the script takes as its page.
  for (const auto& row : MdbExport(database, "MSysObjects"))
    if (row.size() > 3 && row[2] == table && row[3] == "1") page = std::stoi(row[0]);
  if (page < 0) return "no table " + table;
  Output out = RunCommand(Python() + " " + Quote(std::string(JET_TEST_SCRIPTS) + "/index_walk.py") + " " +
                          Quote(database) + " " + std::to_string(page) + " 2>&1");
  // Only the first line is returned; without a line break find gives npos and the whole text is
  // kept.
  return out.text.substr(0, out.text.find('\n'));
}

}  // namespace jet_test
