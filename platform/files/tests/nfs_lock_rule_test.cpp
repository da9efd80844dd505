// Run under the NFS lock shim (add_nfs_lock_test, NFS_LOCK_RULE set): the
// shim is there and applies NFS's rule, so the program's other tests in
// that run meet the locks of a network folder. Elsewhere it has nothing to
// check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

TEST(NfsLockRule, AnExclusiveLockNeedsADescriptorOpenForWriting) {
  if (!std::getenv("NFS_LOCK_RULE")) GTEST_SKIP() << "runs under the NFS lock shim only";
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("nfs_lock_rule_" + std::to_string(getpid()));
  std::ofstream(file) << "x";
  const int reading = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int writing = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(reading, 0);
  ASSERT_GE(writing, 0);
  errno = 0;
  EXPECT_EQ(flock(reading, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(flock(reading, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(flock(reading, LOCK_UN), 0);
  EXPECT_EQ(flock(writing, LOCK_EX | LOCK_NB), 0);
  close(reading);
  close(writing);
  std::filesystem::remove(file);
}
