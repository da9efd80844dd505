// The independent checker of register files for the tests of every layer:
// py/ks_check.py reads a ".ks" file whole (olefile and the layout of every
// stream) and says whether it is sound. Run with Debian's python
// (SYSTEM_PYTHON3 where set).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ks_test {

// Empty when the checker reads the register file at `path` whole without a
// fault; otherwise the file's name and the checker's account of what it
// found.
inline std::string RegisterFileFaults(const std::string& path) {
  const char* py = std::getenv("SYSTEM_PYTHON3");
  const std::string command =
      std::string(py && *py ? py : "/usr/bin/python3") + " " KS_CHECKER " '" + path + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return path + ": the checker could not be started";
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  const int status = ::pclose(p);
  if (status == 0 && out.rfind("ok ", 0) == 0) return {};
  return path + ":\n" + (out.empty() ? std::string("the checker failed without a word") : out);
}

}  // namespace ks_test
