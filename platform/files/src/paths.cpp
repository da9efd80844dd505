#include "files/paths.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace files {

std::string CurrentDirectory() {
  std::vector<char> buf(PATH_MAX);
  while (true) {
    if (getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string CanonicalPath(std::string_view path) {
  if (path.empty()) return {};
  std::string absolute;
  if (path.front() == '/') {
    absolute = std::string(path);
  } else {
    std::string cwd = CurrentDirectory();
    if (cwd.empty()) return {};
    absolute = JoinPath(cwd, path);
  }

  // Walk the components. `resolved` is canonical at every step; it stays so
  // when a component that exists is appended, unless that component is a
  // symbolic link, which realpath resolves. Once a component does not exist,
  // nothing below it does, and the rest is taken lexically.
  std::string resolved = "/";
  bool existing = true;
  std::size_t pos = 0;
  while (pos < absolute.size()) {
    std::size_t end = absolute.find('/', pos);
    if (end == std::string::npos) end = absolute.size();
    std::string_view comp(absolute.data() + pos, end - pos);
    pos = end + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      resolved = ParentDirectory(resolved);
      continue;
    }
    std::string candidate = JoinPath(resolved, comp);
    if (existing) {
      struct stat st;
      if (lstat(candidate.c_str(), &st) != 0) {
        existing = false;
      } else if (S_ISLNK(st.st_mode)) {
        if (char* real = realpath(candidate.c_str(), nullptr)) {
          candidate = real;
          std::free(real);
        }
      }
    }
    resolved = std::move(candidate);
  }
  return resolved;
}

std::string_view LastComponent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ParentDirectory(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string JoinPath(std::string_view path, std::string_view name) {
  std::string r(path);
  if (r.empty() || r.back() != '/') r += '/';
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  r += name;
  return r;
}

}  // namespace files
