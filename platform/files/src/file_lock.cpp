/*
 * Takes a flock on an open descriptor by polling: LockFile() repeats TryOnce() until the answer is
 * something other than kHeld or the wait is over. The caller keeps the descriptor open for as long
 * as it needs the lock.
 */
#include "files/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace files {
namespace {

// One non-blocking flock, EINTR retried: 0 or the errno.
int TryFlock(int fd, int operation) {
  while (true) {
    if (::flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool NoLocks(int e) { return e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS; }

// Whether `fd` is open only for reading.
bool ReadOnly(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}

LockResult TryOnce(int fd, LockWant want, int* error) {
  int e = 0;
  if (want == LockWant::kExclusive) {
    e = TryFlock(fd, LOCK_EX);
    if (e == 0) return LockResult::kExclusive;
    // NFS refuses an exclusive flock on a read-only descriptor with EBADF. A shared lock still
    // conflicts with another holder's exclusive one.
    if (e == EBADF && ReadOnly(fd)) {
      e = TryFlock(fd, LOCK_SH);
      if (e == 0) return LockResult::kShared;
    }
  } else {
    e = TryFlock(fd, LOCK_SH);
    if (e == 0) return LockResult::kShared;
  }
  *error = e;
  if (e == EWOULDBLOCK) return LockResult::kHeld;
  if (NoLocks(e)) {
    *error = ENOLCK;
    return LockResult::kNoLocks;
  }
  return LockResult::kFailed;
}

}  // namespace

LockResult LockFile(int fd, LockWant want, int* error, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    int e = 0;
    const LockResult r = TryOnce(fd, want, &e);
    // The deadline is checked after the attempt, so a zero wait still tries once.
    if (r != LockResult::kHeld || std::chrono::steady_clock::now() >= until) {
      if (error) *error = e;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace files
