// Preloaded into a test program (LD_PRELOAD): the flush of a folder fails
// with EIO while the file named by the environment variable
// FOLDER_SYNC_FAILS_FLAG exists, as on a disk or a network filesystem that
// does not confirm a rename. It reaches every library of the program, the
// data server's among them, which the test's own failure points do not.
// Every other flush is the system's.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" {

// Looked up by the test to see that the shim is there.
__attribute__((visibility("default"))) int folder_sync_shim_loaded = 1;

__attribute__((visibility("default"))) int fsync(int fd) {
  using Fsync = int (*)(int);
  static const Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  static const char* const flag = std::getenv("FOLDER_SYNC_FAILS_FLAG");
  struct stat st;
  if (flag && access(flag, F_OK) == 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}
}
