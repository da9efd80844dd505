/*
 * Creates or reuses one directory per user id and returns its path, or an empty string with an
 * errno value in `error`.
 */
#include "files/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "files/paths.h"

namespace files {

std::string PrivateTempDirectory(int* error) {
  int dummy = 0;
  int& err = error ? *error : dummy;
  err = 0;
  const char* base = std::getenv("TMPDIR");
  std::string root = (base && base[0] == '/') ? std::string(base) : std::string("/tmp");
  const uid_t uid = getuid();
  std::string dir = JoinPath(root, "tessel-" + std::to_string(uid));

  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    err = errno;
    return {};
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link under this name fails the directory check
  // below.
  if (lstat(dir.c_str(), &st) != 0) {
    err = errno;
    return {};
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
    err = EPERM;
    return {};
  }
  // A reused directory may have another mode, such as 0755.
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
    err = errno;
    return {};
  }
  return dir;
}

}  // namespace files
