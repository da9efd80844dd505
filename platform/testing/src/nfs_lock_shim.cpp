// Preloaded into a test program (LD_PRELOAD): flock(2) follows the rule of
// a network folder mounted over NFS. The Linux NFS client emulates flock
// with byte-range locks on the whole file, so an exclusive lock needs a
// descriptor open for writing and a shared one a descriptor open for
// reading (EBADF otherwise), whatever the local filesystem under the test
// allows. Every library of the program is reached, the data server's too.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

extern "C" {

// Looked up by the tests to see that the shim is there.
__attribute__((visibility("default"))) int nfs_lock_shim_loaded = 1;

__attribute__((visibility("default"))) int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static const Flock real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
  const int mode = fcntl(fd, F_GETFL);
  if (mode < 0) return -1;  // errno: EBADF for a descriptor that is not open
  const int access = mode & O_ACCMODE;
  if (((operation & LOCK_EX) && access == O_RDONLY) || ((operation & LOCK_SH) && access == O_WRONLY)) {
    errno = EBADF;
    return -1;
  }
  return real(fd, operation);
}
}
