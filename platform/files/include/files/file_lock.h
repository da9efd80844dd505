// The one lock routine of the program. Every advisory lock on a file goes
// through LockFile: the owner marks and the tickets of their replacement,
// the check of a file's version just before it is replaced, the new file of
// a replacement while it is written, the clean-up of what dead writes left,
// and the compound files opened with exclusive sharing. One rule reads what
// the filesystem answers:
//
//  1. An exclusive lock is tried first, on any descriptor.
//  2. Where the filesystem refuses an exclusive lock on a descriptor open
//     only for reading (EBADF: NFS emulates flock with byte-range locks,
//     whose write lock needs a descriptor open for writing), a shared lock
//     is taken in its place. It keeps out every exclusive holder just the
//     same, but not another shared one: a caller that must be alone (the
//     replacement of a left-over owner mark) does not rely on it.
//  3. "No locks here" (ENOLCK: an NFS mount whose lock daemon cannot be
//     reached; EOPNOTSUPP, ENOSYS: a filesystem without locks) is one answer,
//     kNoLocks, which means the same to every caller: nothing can be told by
//     locks in that folder. A write goes on, guarded by the file's version;
//     a mark is judged by what it says (its computer and process); a
//     leftover is never taken for dead and removed.
//
// Nothing throws; EINTR is retried.
#pragma once

#include <chrono>

namespace files {

enum class LockWant { kExclusive, kShared };

enum class LockResult {
  kExclusive,  // taken: exclusive
  kShared,     // taken: shared (asked for, or in place of an exclusive one by rule 2)
  kHeld,       // another open file description holds a conflicting lock
  kNoLocks,    // the filesystem offers no locks (rule 3)
  kFailed,     // another failure: its errno in *error
};

inline bool Taken(LockResult r) { return r == LockResult::kExclusive || r == LockResult::kShared; }

// Locks the open file `fd` without blocking (flock), by the rule above.
// With `wait`, a lock held by another is asked for again every few
// milliseconds until `wait` has passed (kHeld after it). *error (when
// given) receives the errno of kFailed, EWOULDBLOCK for kHeld, ENOLCK for
// kNoLocks and 0 for a lock taken.
LockResult LockFile(int fd, LockWant want = LockWant::kExclusive, int* error = nullptr,
                    std::chrono::milliseconds wait = std::chrono::milliseconds(0));

}  // namespace files
