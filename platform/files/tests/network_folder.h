// Test helper: the rules of a network folder, where the test program runs
// under the NFS shim (platform/testing/src/nfs_lock_shim.cpp, preloaded by
// add_nfs_lock_test). A test that needs one of them skips elsewhere.
//
// Header only: the files layer's tests, the data server's and the program's
// use it.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace files_test {

// Whether the shim is preloaded.
inline bool NfsShimLoaded() { return dlsym(RTLD_DEFAULT, "nfs_lock_shim_loaded") != nullptr; }
// Whether locks follow NFS's rule in this run (an exclusive lock needs a
// descriptor open for writing).
inline bool NfsLockRule() { return NfsShimLoaded() && std::getenv("NFS_LOCK_RULE") != nullptr; }

// For as long as it lives, the files under `folder` have no locks: their
// flock answers ENOLCK, as on an NFS mount whose lock daemon cannot be
// reached. Programs started meanwhile inherit it.
class NoLocksUnder {
 public:
  explicit NoLocksUnder(const std::string& folder) { setenv("NFS_NO_LOCKS_UNDER", folder.c_str(), 1); }
  ~NoLocksUnder() { unsetenv("NFS_NO_LOCKS_UNDER"); }
  NoLocksUnder(const NoLocksUnder&) = delete;
  NoLocksUnder& operator=(const NoLocksUnder&) = delete;
};

// For as long as it lives, every rename takes `ms` milliseconds more, as a
// round trip to a network folder's server takes. Programs started
// meanwhile inherit it.
class SlowRenames {
 public:
  explicit SlowRenames(int ms) { setenv("NFS_SLOW_RENAME_MS", std::to_string(ms).c_str(), 1); }
  ~SlowRenames() { unsetenv("NFS_SLOW_RENAME_MS"); }
  SlowRenames(const SlowRenames&) = delete;
  SlowRenames& operator=(const SlowRenames&) = delete;
};

}  // namespace files_test
