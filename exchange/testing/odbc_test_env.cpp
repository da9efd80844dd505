/*
 * Runs external tools for ODBC tests through the shell and handles their files. Run sets the ODBC
 * variables first, so the child process inherits them; Python, Script and Quote supply pieces for
 * its command line.
 */
#include "odbc_test_env.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace odbctest {

void UseTestConfiguration() {
  setenv("ODBCSYSINI", ODBC_TEST_DIR, 1);
  setenv("ODBCINSTINI", "odbcinst.ini", 1);
  setenv("ODBCINI", ODBC_TEST_DIR "/user-odbc.ini", 1);
}

std::string MakeTempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/odbctest.XXXXXX";
  // mkdtemp overwrites the X's in place, so tmpl itself becomes the folder's path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

RunResult Run(const std::string& command) {
  UseTestConfiguration();
  RunResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  // Exit code 3 gives 3; a shell ended by a signal gives -1, like a failed popen.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Python() {
  const char* p = getenv("SYSTEM_PYTHON3");
  return p && *p ? p : "/usr/bin/python3";
}

std::string Script(const std::string& name) { return std::string(EXCHANGE_TEST_SCRIPTS) + "/" + name; }

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quoting closes, adds an escaped quote
    // and reopens: it's becomes 'it'\''s'.
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace odbctest
