// LockFile: one rule for what the filesystem answers. The program runs once
// more under the NFS shim (platform_files_nfs_locks), where an exclusive
// lock needs a descriptor open for writing and a folder may offer no locks
// at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "files/file_lock.h"
#include "network_folder.h"

namespace fs = std::filesystem;
using files::LockResult;
using files::LockWant;

namespace {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("file_lock_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    file_ = dir_ / "register.ks";
    std::ofstream(file_) << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }
  int Open(bool writable) const { return open(file_.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC); }
  fs::path dir_;
  fs::path file_;
};

}  // namespace

// What each descriptor gets, with the file free or held by another open
// description: an exclusive lock first, a shared one only where the
// filesystem wants a descriptor open for writing for an exclusive one.
TEST_F(FileLockTest, AnExclusiveLockFirstAndASharedOneOnlyWhereNfsRefusesIt) {
  const bool nfs = files_test::NfsLockRule();
  struct Case {
    const char* what;
    bool writable;
    LockWant want;
    int other;  // what another description holds: 0 none, LOCK_SH, LOCK_EX
    LockResult expected;
  } cases[] = {
      {"free, for writing", true, LockWant::kExclusive, 0, LockResult::kExclusive},
      {"free, for reading", false, LockWant::kExclusive, 0, nfs ? LockResult::kShared : LockResult::kExclusive},
      {"free, shared asked", false, LockWant::kShared, 0, LockResult::kShared},
      {"held exclusively, for writing", true, LockWant::kExclusive, LOCK_EX, LockResult::kHeld},
      {"held exclusively, for reading", false, LockWant::kExclusive, LOCK_EX, LockResult::kHeld},
      {"held shared, for writing", true, LockWant::kExclusive, LOCK_SH, LockResult::kHeld},
      // The limit of the rule: a shared lock keeps out exclusive holders
      // only (the owner marks do not rely on it).
      {"held shared, for reading", false, LockWant::kExclusive, LOCK_SH,
       nfs ? LockResult::kShared : LockResult::kHeld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int other = c.other ? Open(c.other == LOCK_EX) : -1;
    if (c.other) {
      ASSERT_EQ(flock(other, c.other | LOCK_NB), 0);
    }
    const int fd = Open(c.writable);
    ASSERT_GE(fd, 0);
    int error = -1;
    EXPECT_EQ(files::LockFile(fd, c.want, &error), c.expected);
    EXPECT_EQ(error, c.expected == LockResult::kHeld ? EWOULDBLOCK : 0);
    close(fd);
    if (other >= 0) close(other);
  }
}

// A lock let go while it is waited for is taken; one held on is not.
TEST_F(FileLockTest, AWaitEndsWhenTheHolderLetsGoOrItsTimeIsUp) {
  const int holder = Open(true);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  const int fd = Open(true);
  EXPECT_EQ(files::LockFile(fd, LockWant::kExclusive, nullptr, std::chrono::milliseconds(30)), LockResult::kHeld);
  std::thread letGo([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(holder);
  });
  EXPECT_EQ(files::LockFile(fd, LockWant::kExclusive, nullptr, std::chrono::seconds(30)), LockResult::kExclusive);
  letGo.join();
  close(fd);
}

// A folder without locks answers the same for every descriptor and want:
// no locks (ENOLCK), never a lock taken nor one held by another.
TEST_F(FileLockTest, AFolderWithoutLocksAnswersNoLocksForEveryDescriptor) {
  if (!files_test::NfsShimLoaded()) GTEST_SKIP() << "runs under the NFS shim only";
  files_test::NoLocksUnder noLocks(dir_.string());
  for (const bool writable : {true, false})
    for (const LockWant want : {LockWant::kExclusive, LockWant::kShared}) {
      SCOPED_TRACE(testing::Message() << "writable " << writable << ", shared " << (want == LockWant::kShared));
      const int fd = Open(writable);
      int error = 0;
      EXPECT_EQ(files::LockFile(fd, want, &error, std::chrono::milliseconds(20)), LockResult::kNoLocks);
      EXPECT_EQ(error, ENOLCK);
      close(fd);
    }
}
