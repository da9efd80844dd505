// Test helpers shared by the ODBC tests: the test registration of drivers,
// private temporary folders and running the independent tools.
#pragma once

#include <string>

namespace odbctest {

// Points unixODBC at the test configuration (ODBCSYSINI with the SQLite
// driver and our driver, an empty user configuration). Idempotent; call
// before the first ODBC call of a test program.
void UseTestConfiguration();

// A new private folder under TMPDIR (or /tmp), removed by RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, -1 when it did not run
  std::string output;  // stdout and stderr together
};
// Runs a shell command (with the test configuration in its environment).
RunResult Run(const std::string& command);

// Debian's python3 (the independent checkers live there) and the folder of
// the checker scripts.
std::string Python();
std::string Script(const std::string& name);

// Quotes a text for the shell.
std::string Quote(const std::string& s);

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

}  // namespace odbctest
