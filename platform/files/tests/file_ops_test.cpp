/*
 * Checks the files layer on real files, reading results back with ModeOf and ReadAll rather than
 * through the layer itself. The fixture gives each test an empty directory and makes it TMPDIR, so
 * a private directory made from that variable lands where TearDown removes it. The cases go from
 * the private directory through copying and replacing to the removal of dead temporary files and
 * exclusive locks. Functions that can fail are checked by the errno value they hand back, with 0
 * for success; armed failure points force the errors that a healthy disk would not give.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "files/failure_points.h"
#include "file_reading.h"
#include "files/file_ops.h"
#include "files/temp_dir.h"

namespace fs = std::filesystem;

namespace {
using files_test::ModeOf;
using files_test::ReadAll;

class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before TMPDIR is changed below, because temp_directory_path reads that variable. The
    // process id keeps test programs running at once out of each other's directory.
    dir_ = fs::temp_directory_path() / ("file_ops_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Copied into a string because the setenv that follows may invalidate the pointer getenv
    // returned. An empty string stands for "was not set", which TearDown answers with unsetenv.
    oldTmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Failure points outlive the test body, so one left armed by a test that stopped at an ASSERT
    // would otherwise hit the next test in this process.
    files::failure_points::DisarmAll();
    if (oldTmp_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    // remove_all needs read, write and search rights on the directory, so they are given back
    // first in case a test took them away.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string oldTmp_;
};
}  // namespace

TEST_F(FileOpsTest, PrivateDirectoryIsMadeAndTightened) {
  int err = -1;
  std::string d = files::PrivateTempDirectory(&err);
  ASSERT_FALSE(d.empty()) << err;
  EXPECT_EQ(ModeOf(d), 0700u);
  chmod(d.c_str(), 0755);
  EXPECT_EQ(files::PrivateTempDirectory(), d);
  EXPECT_EQ(ModeOf(d), 0700u);
}

TEST_F(FileOpsTest, PrivateDirectoryRefusesALink) {
  fs::path target = dir_ / "elsewhere";
  fs::create_directory(target);
  // The link takes the very name expected for this user's private directory. Its target is a real
  // directory of the same user, so being a link is the only ground for refusal.
  fs::create_directory_symlink(target, dir_ / ("tessel-" + std::to_string(getuid())));
  int err = 0;
  EXPECT_EQ(files::PrivateTempDirectory(&err), "");
  EXPECT_EQ(err, EPERM);
}

TEST_F(FileOpsTest, CopyIsPrivateAndComplete) {
  std::string content(3 << 20, 'a');
  // One odd byte in 3 MiB of equal ones makes a misplaced block show in the comparison, not just a
  // wrong length.
  content[12345] = 'b';
  std::ofstream(dir_ / "src", std::ios::binary) << content;
  // The source is 0444 and the copy must be 0600, so the mode cannot have been carried over from
  // the source.
  chmod((dir_ / "src").c_str(), 0444);
  ASSERT_EQ(files::CopyFile((dir_ / "src").string(), (dir_ / "dst").string()), 0);
  EXPECT_EQ(ReadAll(dir_ / "dst"), content);
  EXPECT_EQ(ModeOf(dir_ / "dst"), 0600u);
  EXPECT_EQ(files::CopyFile((dir_ / "nothing").string(), (dir_ / "dst2").string()), ENOENT);
}

TEST_F(FileOpsTest, ReplaceKeepsTheModeAndIsAllOrNothing) {
  fs::path target = dir_ / "reg.ks";
  std::ofstream(target) << "old";
  chmod(target.c_str(), 0640);

  // A failure at either point leaves the target as it was and the temp file
  // for the caller to remove.
  for (const char* point : {"replace.before-sync", "replace.before-rename"}) {
    std::string temp = files::TempPathBeside(target.string());
    EXPECT_EQ(fs::path(temp).parent_path(), dir_);
    std::ofstream(temp) << "new";
    files::failure_points::Arm(point);
    EXPECT_EQ(files::ReplaceFile(temp, target.string()), EIO) << point;
    EXPECT_EQ(ReadAll(target), "old");
    EXPECT_TRUE(files::Exists(temp));
    EXPECT_EQ(files::RemoveFile(temp), 0);
  }

  std::string temp = files::TempPathBeside(target.string());
  std::ofstream(temp) << "new";
  chmod(temp.c_str(), 0600);
  // Nothing is disarmed after the loop, so this relies on an armed point failing a single call.
  // The existing target's 0640 must win over both the temporary file's 0600 and the mode passed
  // here.
  ASSERT_EQ(files::ReplaceFile(temp, target.string(), files::NewFileMode()), 0);
  EXPECT_EQ(ReadAll(target), "new");
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_FALSE(files::Exists(temp));
}

// A new target gets the mode asked for (the umask's, as any new file) or the
// temporary file's; the temporary file itself stays private meanwhile.
TEST_F(FileOpsTest, ANewTargetFollowsTheUmaskWhenAsked) {
  const mode_t saved = umask(022);
  struct Case {
    mode_t mask;
    bool followUmask;
    mode_t expected;
  };
  for (const Case& c : {Case{022, true, 0644}, Case{077, true, 0600}, Case{002, true, 0664}, Case{022, false, 0600}}) {
    umask(c.mask);
    // Worked through: 0666 without 022 is 0644, without 077 is 0600, without 002 is 0664.
    EXPECT_EQ(files::NewFileMode(), 0666u & ~c.mask);
    fs::path target = dir_ / "new.ks";
    // An existing target would keep its own mode, so each case has to start without one.
    fs::remove(target);
    std::string temp = files::TempPathBeside(target.string());
    std::ofstream(temp) << "new";
    chmod(temp.c_str(), 0600);
    ASSERT_EQ(files::ReplaceFile(temp, target.string(), c.followUmask ? files::NewFileMode() : files::kTempMode), 0);
    EXPECT_EQ(ModeOf(target), c.expected) << std::oct << c.mask << " " << c.followUmask;
  }
  umask(saved);
}

// The names TempPathBeside makes are the ones the clean-up recognises, and
// only those; a temporary file someone holds locked stays, a dead one goes.
TEST_F(FileOpsTest, DeadTemporaryFilesOfOneTargetAreRemoved) {
  fs::path target = dir_ / "reg.ks";
  std::ofstream(target) << "register";
  std::vector<std::string> made;
  for (int i = 0; i < 20; ++i) {
    std::string temp = files::TempPathBeside(target.string());
    EXPECT_TRUE(files::IsTempNameOf(fs::path(temp).filename().string(), "reg.ks")) << temp;
    made.push_back(temp);
  }
  // Near misses: a middle part of seven or nine characters, a wrong character or ending, a
  // neighbouring target's name. Accepting "reg.ks" itself would let the clean-up delete the
  // register.
  for (const char* name : {"reg.ks", ".reg.ks.tmp", ".reg.ks.1234567.tmp", ".reg.ks.123456789.tmp",
                           ".reg.ks.1234567_.tmp", ".reg.ks.12345678.tm", ".reg.ks-12345678.tmp", "..reg.ks.12345678.tmp",
                           ".reg.k.12345678.tmp", ".xreg.ks.12345678.tmp"})
    EXPECT_FALSE(files::IsTempNameOf(name, "reg.ks")) << name;
  EXPECT_FALSE(files::IsTempNameOf(".12345678.tmp", ""));

  std::ofstream(made[0]) << "dead";
  std::ofstream(made[1]) << "held";
  files::ExclusiveLock lock;
  ASSERT_EQ(lock.Acquire(made[1]), 0);
  // Only made[0] and made[1] exist on disk; the other eighteen are just names. The count is
  // therefore 1 here, and 1 again after the release, since it is set afresh by each call and not
  // added up.
  int removed = -1;
  EXPECT_EQ(files::RemoveDeadTempsBeside(target.string(), &removed), 0);
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(files::Exists(made[0]));
  EXPECT_TRUE(files::Exists(made[1]));
  EXPECT_TRUE(files::Exists(target.string()));
  lock.Release();
  EXPECT_EQ(files::RemoveDeadTempsBeside(target.string(), &removed), 0);
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(files::Exists(made[1]));
  EXPECT_EQ(ReadAll(target), "register");
}

TEST_F(FileOpsTest, ExclusiveLockExcludesWithinTheProcess) {
  fs::path f = dir_ / "w.ks";
  std::ofstream(f) << "data";
  files::ExclusiveLock a, b;
  ASSERT_EQ(a.Acquire(f.string()), 0);
  // The lock has to belong to the open file: a POSIX record lock belongs to the process and would
  // let b in.
  EXPECT_EQ(b.Acquire(f.string()), EWOULDBLOCK);
  char buf[8] = {};
  // The file is shorter than the buffer, so the answer is the 4 bytes read, not the 8 asked for.
  EXPECT_EQ(a.ReadPrefix(buf, sizeof buf), 4);
  EXPECT_EQ(a.OwnerUid(), getuid());
  EXPECT_EQ(a.RemoveAndRelease(f.string()), 0);
  EXPECT_FALSE(files::Exists(f.string()));
  EXPECT_EQ(b.Acquire(f.string()), ENOENT);
}

// A large file removed in parts: its name goes, then its room is freed from
// the end a part at a time, each part told (the share cut growing to 1); a
// part that throws leaves the name removed and the lock released.
TEST_F(FileOpsTest, ALargeLockedFileIsRemovedInParts) {
  // Two and a half parts, so the last cut is a short one: 1/2.5 = 0.4, 2/2.5 = 0.8, then 1.0.
  const std::uint64_t size = 5 * files::ExclusiveLock::kRemovePart / 2;
  for (bool stop : {false, true}) {
    fs::path f = dir_ / (stop ? "stopped.ks" : "large.ks");
    std::ofstream(f) << "data";
    fs::resize_file(f, size);
    files::ExclusiveLock lock;
    ASSERT_EQ(lock.Acquire(f.string()), 0);
    std::vector<double> cut;
    const auto part = [&](double share) {
      // The name is gone before the room is freed.
      EXPECT_FALSE(files::Exists(f.string()));
      cut.push_back(share);
      if (stop) throw std::runtime_error("stopped");
    };
    if (stop) {
      EXPECT_THROW(lock.RemoveAndRelease(f.string(), part), std::runtime_error);
      // Assigning an empty lock over one whose removal was cut short must work too, and drops
      // whatever it still held.
      lock = files::ExclusiveLock();
      EXPECT_EQ(cut.size(), 1u);
    } else {
      EXPECT_EQ(lock.RemoveAndRelease(f.string(), part), 0);
      EXPECT_EQ(cut, (std::vector<double>{0.4, 0.8, 1.0}));
    }
    EXPECT_FALSE(files::Exists(f.string()));
    files::ExclusiveLock again;
    EXPECT_EQ(again.Acquire(f.string()), ENOENT);
  }
}
