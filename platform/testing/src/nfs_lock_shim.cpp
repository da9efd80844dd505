// Preloaded into a test program (LD_PRELOAD): the file calls follow the
// rules of a network folder mounted over NFS, as the environment asks at
// the moment of each call (a test sets a variable for a part of its run;
// children inherit it). Every library of the program is reached, the data
// server's too.
//
//  NFS_LOCK_RULE (set): the Linux NFS client emulates flock with
//    byte-range locks on the whole file, so an exclusive lock needs a
//    descriptor open for writing and a shared one a descriptor open for
//    reading (EBADF otherwise), whatever the local filesystem under the
//    test allows.
//  NFS_NO_LOCKS_UNDER=<folder>: a mount whose lock daemon cannot be
//    reached: flock of a file under that folder answers ENOLCK.
//  NFS_SLOW_RENAME_MS=<n>: every rename takes n milliseconds more before
//    it is done, as a round trip to the server takes.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {

// Looked up by the tests to see that the shim is there.
__attribute__((visibility("default"))) int nfs_lock_shim_loaded = 1;

namespace {

// Whether the open file `fd` lies under `folder`.
bool Under(int fd, const char* folder) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const std::size_t length = std::strlen(folder);
  return length > 0 && std::strncmp(path, folder, length) == 0 && (path[length] == '/' || path[length] == '\0');
}

}  // namespace

__attribute__((visibility("default"))) int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static const Flock real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
  const int mode = fcntl(fd, F_GETFL);
  if (mode < 0) return -1;  // errno: EBADF for a descriptor that is not open
  if (const char* folder = std::getenv("NFS_NO_LOCKS_UNDER"); folder && Under(fd, folder)) {
    errno = ENOLCK;
    return -1;
  }
  if (std::getenv("NFS_LOCK_RULE")) {
    const int access = mode & O_ACCMODE;
    if (((operation & LOCK_EX) && access == O_RDONLY) || ((operation & LOCK_SH) && access == O_WRONLY)) {
      errno = EBADF;
      return -1;
    }
  }
  return real(fd, operation);
}

__attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  if (const char* ms = std::getenv("NFS_SLOW_RENAME_MS")) {
    const long n = std::strtol(ms, nullptr, 10);
    if (n > 0) {
      timespec pause{n / 1000, (n % 1000) * 1000000};
      while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
    }
  }
  return real(from, to);
}
}
