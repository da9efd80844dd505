// ReplacementFile: the mode of a new target and of a replaced one, symbolic
// links written through, nothing left behind before the commit, and the new
// file kept from the clean-up of leftovers while it is written; a commit on
// a thread of its own stopped before the rename, after it, or failing; a
// replacement that expects a version of its target, alone and among
// others.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "child_processes.h"
#include "file_reading.h"
#include "files/failure_points.h"
#include "files/file_ops.h"
#include "files/replacement_file.h"
#include "files/system_error.h"
#include "other_accounts.h"

namespace fs = std::filesystem;

namespace {

using files_test::ModeOf;
using files_test::ReadAll;

void WriteAll(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

int Replace(const fs::path& target, const std::string& text) {
  files::ReplacementFile f;
  if (int e = f.Open(target.string())) return e;
  if (int e = f.Write(text.data(), text.size())) return e;
  return f.Commit();
}

std::size_t Entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class ReplacementFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("replacement_file_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  mode_t oldMask_ = 0;
};

}  // namespace

TEST_F(ReplacementFileTest, ANewTargetGetsTheUmasksModeAndAReplacedOneKeepsItsOwn) {
  struct Case {
    mode_t mask;
    mode_t existing;  // 0: no file before
    mode_t expected;
  } cases[] = {{022, 0, 0644}, {027, 0, 0640}, {077, 0, 0600}, {022, 0604, 0604}, {077, 0664, 0664}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.mask << ", before " << c.existing);
    const fs::path target = dir_ / "out.pdf";
    fs::remove(target);
    if (c.existing) {
      WriteAll(target, "old");
      chmod(target.c_str(), c.existing);
    }
    umask(c.mask);
    ASSERT_EQ(Replace(target, "new"), 0);
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_EQ(ModeOf(target), c.expected);
    EXPECT_EQ(Entries(dir_), 1u);
  }
}

// A file that goes with another (a register's log) takes the mode it is
// given: another account that may write the folder replaces it, though the
// account that wrote it last left it writable by its owner only; without a
// mode such a file is refused, as any file the user may not write.
TEST_F(ReplacementFileTest, AFileGivenAModeIsReplacedByEveryAccountTheFolderLets) {
  if (!files_test::AccountsAvailable()) GTEST_SKIP() << "needs root to act as other accounts";
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  const fs::path log = dir_ / "register_Doubles.log";
  auto write = [&](uid_t account, const std::string& text, std::optional<unsigned> mode) {
    return files_test::RunAs(account, [&] {
      files::ReplacementFile f;
      if (mode) f.SetPlacedMode(*mode);
      if (const int e = f.Open(log.string())) return e;
      if (const int e = f.Write(text.data(), text.size())) return e;
      return f.Commit();
    });
  };
  ASSERT_EQ(write(files_test::kFirstAccount, "first", std::nullopt), 0);
  ASSERT_EQ(ModeOf(log), 0644u);
  EXPECT_EQ(write(files_test::kSecondAccount, "refused", std::nullopt), EACCES);
  EXPECT_EQ(ReadAll(log), "first");

  ASSERT_EQ(write(files_test::kSecondAccount, "second", 0664u), 0);
  EXPECT_EQ(ReadAll(log), "second");
  EXPECT_EQ(ModeOf(log), 0664u);
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, files_test::kSecondAccount);
  ASSERT_EQ(write(files_test::kFirstAccount, "third", 0600u), 0);
  EXPECT_EQ(ReadAll(log), "third");
  EXPECT_EQ(ModeOf(log), 0600u);
  EXPECT_EQ(Entries(dir_), 1u);
}

// A folder with the sticky bit (as /tmp and many shared folders are) lets
// no account but a file's owner replace it, whatever the file's own mode:
// such a target is refused before anything is written, with an answer of
// its own (and text that says why); a replacement that bypasses the early
// look is refused at its rename with the same answer. Its owner replaces
// it, and so does anyone where the folder has no sticky bit.
TEST_F(ReplacementFileTest, AnotherAccountsFileInAStickyFolderIsRefusedBeforeAnythingIsWritten) {
  if (!files_test::AccountsAvailable()) GTEST_SKIP() << "needs root to act as other accounts";
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  const fs::path target = dir_ / "Регистр.ks";
  auto write = [&](uid_t account, const std::string& text) {
    return files_test::RunAs(account, [&] {
      files::ReplacementFile f;
      if (const int e = f.Open(target.string())) return e == files::kNotReplaceable ? 250 : e;
      if (const int e = f.Write(text.data(), text.size())) return e;
      return f.Commit();
    });
  };
  ASSERT_EQ(write(files_test::kFirstAccount, "first"), 0);
  ASSERT_EQ(chmod(target.c_str(), 0666), 0);
  EXPECT_EQ(write(files_test::kSecondAccount, "second"), 250);
  EXPECT_EQ(ReadAll(target), "first");
  EXPECT_EQ(Entries(dir_), 1u);
  // Past the early look, the rename itself.
  EXPECT_EQ(files_test::RunAs(files_test::kSecondAccount,
                              [&] {
                                const fs::path temp = dir_ / ".late.tmp";
                                WriteAll(temp, "second");
                                const int e = files::ReplaceFile(temp.string(), target.string());
                                fs::remove(temp);
                                return e == files::kNotReplaceable ? 250 : e;
                              }),
            250);
  EXPECT_EQ(ReadAll(target), "first");
  EXPECT_NE(files::SystemErrorText(files::kNotReplaceable).find("владелец"), std::string::npos);
  EXPECT_EQ(write(files_test::kFirstAccount, "first again"), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  EXPECT_EQ(write(files_test::kSecondAccount, "second"), 0);
  EXPECT_EQ(ReadAll(target), "second");
  EXPECT_EQ(Entries(dir_), 1u);
}

TEST_F(ReplacementFileTest, ASymbolicLinkIsWrittenThrough) {
  fs::create_directories(dir_ / "real");
  fs::create_directories(dir_ / "links");
  const fs::path file = dir_ / "real" / "report.pdf";
  WriteAll(file, "old");
  chmod(file.c_str(), 0640);
  struct Case {
    const char* name;
    fs::path link;
    fs::path to;  // what the link holds
  } cases[] = {
      {"absolute", dir_ / "links" / "a.pdf", file},
      {"relative, in another folder", dir_ / "links" / "b.pdf", fs::path("..") / "real" / "report.pdf"},
      {"a chain of two", dir_ / "links" / "c.pdf", "a.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(c.to, c.link);
    const std::string text = std::string("through ") + c.name;
    ASSERT_EQ(Replace(c.link, text), 0);
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(fs::read_symlink(c.link), c.to);
    EXPECT_EQ(ReadAll(file), text);
    EXPECT_EQ(ModeOf(file), 0640u);
  }
  EXPECT_EQ(Entries(dir_ / "real"), 1u);
  EXPECT_EQ(Entries(dir_ / "links"), 3u);
  // A link to a file not made yet: the file is made where it points.
  fs::create_symlink("later.pdf", dir_ / "dangling.pdf");
  ASSERT_EQ(Replace(dir_ / "dangling.pdf", "made"), 0);
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.pdf"));
  EXPECT_EQ(ReadAll(dir_ / "later.pdf"), "made");
  // A loop of links is refused, and nothing is made.
  fs::create_symlink("loop2", dir_ / "loop1");
  fs::create_symlink("loop1", dir_ / "loop2");
  const std::size_t before = Entries(dir_);
  EXPECT_EQ(Replace(dir_ / "loop1", "x"), ELOOP);
  EXPECT_EQ(Entries(dir_), before);
}

TEST_F(ReplacementFileTest, TheTargetStaysUntilTheCommitAndTheNewFileIsNoLeftover) {
  const fs::path target = dir_ / "Регистр_Doubles.log";
  WriteAll(target, "earlier log");
  {
    files::ReplacementFile f;
    ASSERT_EQ(f.Open(target.string()), 0);
    ASSERT_EQ(f.Write("part", 4), 0);
    EXPECT_EQ(Entries(dir_), 2u);
    // Locked while written: the clean-up of dead replacements passes it by.
    int removed = -1;
    EXPECT_EQ(files::RemoveDeadTempsBeside(target.string(), &removed), 0);
    EXPECT_EQ(removed, 0);
    EXPECT_TRUE(fs::exists(f.TempPath()));
    EXPECT_EQ(ReadAll(target), "earlier log");
  }
  // Dropped without a commit: the earlier file alone.
  EXPECT_EQ(ReadAll(target), "earlier log");
  EXPECT_EQ(Entries(dir_), 1u);
  // A folder is no target.
  fs::create_directories(dir_ / "folder");
  files::ReplacementFile f;
  EXPECT_EQ(f.Open((dir_ / "folder").string()), EISDIR);
  EXPECT_EQ(Entries(dir_), 2u);
}

TEST_F(ReplacementFileTest, ABackgroundCommitIsStoppedOnlyBeforeItsRename) {
  const fs::path target = dir_ / "print.pdf";
  const auto open = [&] {
    files::ReplacementFile f;
    EXPECT_EQ(f.Open(target.string()), 0);
    return f;
  };
  const auto finish = [](const std::shared_ptr<files::BackgroundCommit>& c) {
    while (!c->Finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  WriteAll(target, "before");

  // Stopped while its content is written: the target as it was, nothing
  // left beside it once the thread is done.
  {
    std::promise<void> stopped;
    auto commit = files::BackgroundCommit::Start(open(), [&](files::ReplacementFile& f) {
      stopped.get_future().wait();
      return f.Write("new", 3);
    });
    EXPECT_FALSE(commit->Finished());
    EXPECT_TRUE(commit->Stop());
    stopped.set_value();
    finish(commit);
    EXPECT_EQ(commit->Error(), 0);
    EXPECT_EQ(ReadAll(target), "before");
    EXPECT_EQ(Entries(dir_), 1u);
  }
  // Done before the stop: the stop is too late and says so.
  {
    auto commit = files::BackgroundCommit::Start(open(), [](files::ReplacementFile& f) { return f.Write("new", 3); });
    finish(commit);
    EXPECT_FALSE(commit->Stop());
    EXPECT_EQ(commit->Error(), 0);
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_EQ(Entries(dir_), 1u);
  }
  // A failed write: its errno, the target as it was.
  {
    auto commit = files::BackgroundCommit::Start(open(), [](files::ReplacementFile&) { return ENOSPC; });
    finish(commit);
    EXPECT_EQ(commit->Error(), ENOSPC);
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_EQ(Entries(dir_), 1u);
  }
  files::BackgroundCommit::WaitForAll();
}

// The wait for a commit: it steps for as long as the work runs (far past
// any count a caller announced), each step with a larger share that stays
// below 1; a stop asked while the content is written ends the wait at once
// with the target as it was.
TEST_F(ReplacementFileTest, TheWaitStepsForAsLongAsTheCommitRunsAndStopsItBeforeItsRename) {
  const fs::path target = dir_ / "doubles.log";
  WriteAll(target, "before");
  const auto start = [&](std::shared_future<void> go) {
    files::ReplacementFile f;
    EXPECT_EQ(f.Open(target.string()), 0);
    return files::BackgroundCommit::Start(std::move(f), [go](files::ReplacementFile& file) {
      go.wait();
      return file.Write("new", 3);
    });
  };
  using std::chrono::milliseconds;
  {
    std::promise<void> release;
    auto commit = start(release.get_future().share());
    std::vector<double> creeps;
    const auto end = files::WaitForCommit(
        *commit,
        [&](double creep) {
          creeps.push_back(creep);
          if (creeps.size() == 60) release.set_value();
          return false;
        },
        milliseconds(20), milliseconds(1));
    EXPECT_EQ(end, files::CommitWaitEnd::kFinished);
    ASSERT_GE(creeps.size(), 60u);
    EXPECT_GT(creeps.front(), 0.0);
    EXPECT_TRUE(std::is_sorted(creeps.begin(), creeps.end()));
    EXPECT_LT(creeps.back(), 1.0);
    EXPECT_EQ(commit->Error(), 0);
    EXPECT_EQ(ReadAll(target), "new");
  }
  {
    std::promise<void> release;
    auto commit = start(release.get_future().share());
    int steps = 0;
    const auto end = files::WaitForCommit(
        *commit, [&](double) { return ++steps == 5; }, milliseconds(20), milliseconds(1));
    EXPECT_EQ(end, files::CommitWaitEnd::kStopped);
    EXPECT_EQ(steps, 5);
    EXPECT_FALSE(commit->Finished());
    release.set_value();
    EXPECT_TRUE(commit->WaitFinished(std::chrono::seconds(10)));
    EXPECT_EQ(commit->Error(), 0);
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_EQ(Entries(dir_), 1u);
  }
  files::BackgroundCommit::WaitForAll();
}

// What the one writer of the files beside the user's does at its edges: a
// target that is no file is refused before anything is written; a dead
// temporary file that a crashed write left beside the target goes at the
// next write of it (a live one, locked, and the files of other targets
// stay); a folder flush that fails after the rename leaves the new file in
// place and says so apart from a failure; a long name still gets a
// temporary name within the limit.
TEST_F(ReplacementFileTest, TheWriterRefusesNoFilesClearsLeftoversAndTellsAFolderFlushApart) {
  // Refused: a link to a folder, a pipe; nothing made beside them.
  fs::create_directories(dir_ / "folder");
  fs::create_symlink("folder", dir_ / "to-folder.pdf");
  ASSERT_EQ(mkfifo((dir_ / "pipe.pdf").c_str(), 0600), 0);
  {
    const std::size_t before = Entries(dir_);
    files::ReplacementFile f;
    EXPECT_EQ(f.Open((dir_ / "to-folder.pdf").string()), EISDIR);
    EXPECT_EQ(f.Open((dir_ / "pipe.pdf").string()), EINVAL);
    EXPECT_EQ(Entries(dir_), before);
    EXPECT_EQ(Entries(dir_ / "folder"), 0u);
  }

  // Leftovers: a dead one (unlocked, written) of this target goes at the
  // next write; a live one of this target and a dead one of another stay.
  const fs::path target = dir_ / "print.pdf";
  WriteAll(target, "before");
  const fs::path dead = files::TempPathBeside(target.string());
  WriteAll(dead, "half a print");
  const fs::path otherDead = files::TempPathBeside((dir_ / "other.pdf").string());
  WriteAll(otherDead, "half another");
  files::ReplacementFile live;
  ASSERT_EQ(live.Open(target.string()), 0);
  // Its new file is locked from the start.
  {
    files::ExclusiveLock probe;
    EXPECT_EQ(probe.Acquire(live.TempPath()), EWOULDBLOCK);
  }
  EXPECT_FALSE(fs::exists(dead));
  ASSERT_EQ(Replace(target, "next"), 0);
  EXPECT_TRUE(fs::exists(live.TempPath()));
  EXPECT_TRUE(fs::exists(otherDead));
  live.Discard();
  fs::remove(otherDead);

  // The folder flush after the rename fails every time: written, not safe.
  files::failure_points::Arm("replace.after-rename");
  {
    files::ReplacementFile f;
    ASSERT_EQ(f.Open(target.string()), 0);
    ASSERT_EQ(f.Write("new", 3), 0);
    EXPECT_EQ(f.Commit(), 0);
    EXPECT_EQ(f.NotSafe(), EIO);
  }
  EXPECT_EQ(ReadAll(target), "new");
  ASSERT_EQ(Replace(target, "again"), 0);
  files::failure_points::Arm("replace.after-rename");
  {
    files::ReplacementFile f;
    ASSERT_EQ(f.Open(target.string()), 0);
    ASSERT_EQ(f.Write("thread", 6), 0);
    auto commit = files::BackgroundCommit::Start(std::move(f));
    ASSERT_TRUE(commit->WaitFinished(std::chrono::seconds(10)));
    EXPECT_EQ(commit->Error(), 0);
    EXPECT_EQ(commit->NotSafe(), EIO);
  }
  EXPECT_EQ(ReadAll(target), "thread");
  files::failure_points::DisarmAll();

  // A name of 240 bytes: its temporary name fits, and is known as its own.
  const fs::path longName = dir_ / (std::string(120, 'x') + std::string("ё").append(std::string(118, 'y')));
  ASSERT_EQ(Replace(longName, "long"), 0);
  EXPECT_EQ(ReadAll(longName), "long");
  const std::string temp = files::TempPathBeside(longName.string());
  EXPECT_LE(fs::path(temp).filename().string().size(), 255u);
  EXPECT_TRUE(files::IsTempNameOf(fs::path(temp).filename().string(), longName.filename().string()));
  files::BackgroundCommit::WaitForAll();
  fs::remove(target);
  fs::remove(longName);
  fs::remove(dir_ / "to-folder.pdf");
  fs::remove(dir_ / "pipe.pdf");
  fs::remove(dir_ / "folder");
  EXPECT_EQ(Entries(dir_), 0u);
}

// The removal whose room is freed on a thread: the name is gone on return; a
// link goes, not what it names; a folder is refused and stays; no file is no
// failure.
// A discarded new file: its name goes at once, the target stays, and its
// descriptor, closed on a thread, is gone once the threads are done.
TEST_F(ReplacementFileTest, ADiscardedFileIsGoneAndItsDescriptorClosed) {
  const fs::path target = dir_ / "register.ks";
  WriteAll(target, "before");
  const auto deletedOpen = [] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const fs::path to = fs::read_symlink(entry.path(), ec);
      if (!ec && to.string().find("(deleted)") != std::string::npos) ++n;
    }
    return n;
  };
  const int before = deletedOpen();
  {
    files::ReplacementFile file;
    ASSERT_EQ(file.Open(target.string()), 0);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 16; ++i) ASSERT_EQ(file.Write(block.data(), block.size()), 0);
    const fs::path temp = file.TempPath();
    file.Discard();
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(file.IsOpen());
  }
  EXPECT_EQ(ReadAll(target), "before");
  files::BackgroundCommit::WaitForAll();
  EXPECT_EQ(deletedOpen(), before);
  EXPECT_EQ(Entries(dir_), 1u);
}

namespace {

// The identity of `path` as a program that read it holds it.
files::FileIdentity Identity(const fs::path& path) {
  files::FileIdentity id;
  EXPECT_EQ(files::IdentityOf(path.string(), &id), 0);
  return id;
}

int ReplaceExpecting(const fs::path& target, const std::string& text, const files::FileIdentity& expected,
                     files::FileIdentity* placed = nullptr) {
  files::ReplacementFile f;
  if (int e = f.Open(target.string())) return e;
  f.ExpectTarget(expected);
  if (int e = f.Write(text.data(), text.size())) return e;
  const int e = f.Commit();
  if (placed) *placed = f.Placed();
  return e;
}

}  // namespace

// A replacement that expects a version of its target replaces only that
// version: a target changed in place, replaced by another program's file or
// by a link's new file stays as it is, and nothing is left beside it; a
// target gone is made again; the file put in place is the version the next
// replacement expects.
TEST_F(ReplacementFileTest, AnExpectedVersionIsReplacedAndAChangedOneIsNot) {
  const fs::path target = dir_ / "reg.ks";
  struct Case {
    const char* what;
    std::function<void()> change;  // what another program does after the read
    bool replaced;
  } cases[] = {
      {"unchanged", [] {}, true},
      {"written in place, longer", [&] { std::ofstream(target, std::ios::app) << "more"; }, false},
      {"written in place, same size and a later time",
       [&] {
         std::ofstream(target, std::ios::in | std::ios::out) << "OLD";
         const auto t = fs::last_write_time(target);
         fs::last_write_time(target, t + std::chrono::seconds(1));
       },
       false},
      // A copy that keeps times, a restore: only the change time tells (a
      // moment later than the read: the system's clock of file times moves
      // by its ticks, of a few milliseconds).
      {"written in place, same size, its time set back",
       [&] {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         const auto t = fs::last_write_time(target);
         std::ofstream(target, std::ios::in | std::ios::out) << "OLD";
         fs::last_write_time(target, t);
       },
       false},
      {"given a second name",
       [&] {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         fs::create_hard_link(target, dir_ / "second name");
       },
       false},
      {"replaced by another program's save",
       [&] {
         WriteAll(dir_ / "other", "old");
         fs::rename(dir_ / "other", target);
       },
       false},
      {"removed", [&] { fs::remove(target); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(target, "old");
    const files::FileIdentity read = Identity(target);
    c.change();
    const bool existed = fs::exists(target);
    const std::string before = existed ? ReadAll(target) : std::string();
    files::FileIdentity placed;
    const int e = ReplaceExpecting(target, "new", read, &placed);
    if (c.replaced) {
      EXPECT_EQ(e, 0);
      EXPECT_EQ(ReadAll(target), "new");
      EXPECT_EQ(placed, Identity(target));
      // The next replacement expects what this one put in place.
      EXPECT_EQ(ReplaceExpecting(target, "newer", placed), 0);
      EXPECT_EQ(ReadAll(target), "newer");
    } else {
      EXPECT_EQ(e, files::kTargetChanged);
      EXPECT_EQ(ReadAll(target), before);
    }
    fs::remove(dir_ / "second name");
    EXPECT_EQ(Entries(dir_), 1u);
  }
}

// Programs that each read a counter and write it back one higher, each
// expecting the version it read and reading again when refused: no
// increment is lost, however their replacements meet.
TEST_F(ReplacementFileTest, ConcurrentReplacementsExpectingTheirVersionLoseNoUpdate) {
  const fs::path counter = dir_ / "counter";
  WriteAll(counter, "0");
  constexpr int kPrograms = 3;
  constexpr int kIncrements = 120;
  files_test::RunProgramsAtOnce(kPrograms, [&](int) {
    for (int done = 0; done < kIncrements;) {
      // The value and the version it was read from, as a load reads them.
      const int fd = open(counter.c_str(), O_RDONLY);
      if (fd < 0) return 10;
      const files::FileIdentity read = files::IdentityOfDescriptor(fd);
      char text[32] = {};
      if (pread(fd, text, sizeof text - 1, 0) < 0) return 11;
      close(fd);
      const std::string next = std::to_string(std::stol(text) + 1);
      const int e = ReplaceExpecting(counter, next, read);
      if (e == 0)
        ++done;
      else if (e != files::kTargetChanged)
        return 12;
    }
    return 0;
  });
  EXPECT_EQ(ReadAll(counter), std::to_string(kPrograms * kIncrements));
  EXPECT_EQ(Entries(dir_), 1u);
}
