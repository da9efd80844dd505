// OwnerMark: one owner of a file at a time, in this process and in others;
// who holds it told to the next; a mark left by a killed program recognised
// and replaced at every moment of its making, rewriting and removal; links
// followed; long names; marks of other accounts in a shared folder read and
// judged whatever their umask; a mark that cannot be made, judged or
// replaced answered with its reason, never taken for none. The program runs
// once more under the NFS lock shim (platform_files_nfs_locks).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "child_processes.h"
#include "file_reading.h"
#include "files/failure_points.h"
#include "files/owner_mark.h"
#include "network_folder.h"
#include "other_accounts.h"

namespace fs = std::filesystem;

namespace {

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

files::OwnerInfo Someone(const std::string& user) {
  files::OwnerInfo o = files::CurrentOwner(user);
  o.since = 1797500000;
  return o;
}

// A program killed (SIGKILL) in the middle of `work`: at the failure point
// `point`, or, with an empty one, once `work` has written a byte to the
// pipe it is given. True when it was killed there.
bool RunKilledAt(const char* point, const std::function<void(int ready)>& work) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(ready[0]);
    if (point[0]) files::failure_points::ArmPause(point, ready[1]);
    work(ready[1]);
    _exit(4);  // not reached: killed at its point
  }
  close(ready[1]);
  const bool reached = files_test::ReadAnswer(ready[0]) >= 0;
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  return reached && WIFSIGNALED(status);
}

// Programs claiming one file at once, `rounds` times each: claim, own the
// file a moment, let it go. The last program ends each round in a process
// of its own that ends without closing, as if it were killed: the others
// replace its marks. Every program must end with 0: only the owner makes
// the file `owned`, and a second owner would find it there.
void ClaimRoundsAtOnce(const fs::path& file, const fs::path& owned, int rounds, bool links) {
  constexpr int kPrograms = 4;
  files_test::RunProgramsAtOnce(kPrograms, [&](int p) {
    auto round = [&](bool dies) {
      files::OwnerMark mark;
      if (!links) files::failure_points::Arm("mark.no-links");
      const int r = mark.Claim(file.string(), Someone("p" + std::to_string(p)));
      if (r == files::kMarkHeld) return 0;
      if (r != 0) return r < 90 ? r : 90;
      const int fd = open(owned.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
      if (fd < 0) return 99;
      close(fd);
      usleep(200);
      unlink(owned.c_str());
      if (dies) _exit(0);
      mark.Release();
      return 0;
    };
    for (int i = 0; i < rounds; ++i) {
      int r = 0;
      if (p == kPrograms - 1) {
        const pid_t dying = fork();
        if (dying == 0) _exit(round(true));
        int status = 0;
        waitpid(dying, &status, 0);
        r = WIFEXITED(status) ? WEXITSTATUS(status) : 98;
      } else {
        r = round(false);
      }
      if (r != 0) return r;
    }
    return 0;
  });
}

class OwnerMarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("owner_mark_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "Регистр.ks";
    std::ofstream(file_) << "register";
  }
  void TearDown() override {
    files::failure_points::DisarmAll();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  fs::path file_;
};

}  // namespace

TEST_F(OwnerMarkTest, OneOwnerAtATimeAndTheNextIsToldWhoHasIt) {
  files::OwnerMark first;
  ASSERT_EQ(first.Claim(file_.string(), Someone("Иванова")), 0);
  EXPECT_TRUE(first.Held());
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"Регистр.ks", ".Регистр.ks.owner"}));

  files::OwnerMark second;
  files::OwnerInfo holder;
  EXPECT_EQ(second.Claim(file_.string(), Someone("Петров"), &holder), files::kMarkHeld);
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(holder.user, "Иванова");
  EXPECT_EQ(holder.host, files::HostName());
  EXPECT_EQ(holder.pid, static_cast<long>(getpid()));
  EXPECT_EQ(holder.since, 1797500000);
  files::OwnerInfo seen;
  EXPECT_EQ(files::OwnerMark::Holder(file_.string(), &seen), files::kMarkHeld);
  EXPECT_EQ(seen.user, "Иванова");

  // The user known after the login replaces the account's name.
  ASSERT_EQ(first.Update(Someone("Иванова А. П.")), 0);
  EXPECT_EQ(second.Claim(file_.string(), Someone("Петров"), &holder), files::kMarkHeld);
  EXPECT_EQ(holder.user, "Иванова А. П.");

  first.Release();
  EXPECT_EQ(Names(dir_), std::set<std::string>{"Регистр.ks"});
  EXPECT_EQ(files::OwnerMark::Holder(file_.string(), nullptr), 0);
  EXPECT_EQ(second.Claim(file_.string(), Someone("Петров")), 0);
}

TEST_F(OwnerMarkTest, AMarkIsFoundThroughLinksAndLongNamesFitTheirFolder) {
  fs::create_symlink(file_.filename(), dir_ / "link.ks");
  files::OwnerMark byLink;
  ASSERT_EQ(byLink.Claim((dir_ / "link.ks").string(), Someone("a")), 0);
  EXPECT_EQ(byLink.File(), fs::canonical(file_).string());
  files::OwnerMark byName;
  EXPECT_EQ(byName.Claim(file_.string(), Someone("b")), files::kMarkHeld);

  // A name of 250 bytes (123 two-byte letters and "a.ks"): its mark's name keeps
  // within 255 bytes, cut between letters, and two such names differ.
  std::string longName;
  for (int i = 0; i < 123; ++i) longName += "ж";
  longName += "a.ks";
  const std::string otherName = longName.substr(0, longName.size() - 4) + "b.ks";
  for (const std::string& name : {longName, otherName}) std::ofstream(dir_ / name) << "x";
  const std::string mark = fs::path(files::OwnerMark::PathFor((dir_ / longName).string())).filename().string();
  EXPECT_LE(mark.size(), 255u);
  EXPECT_NE(mark, fs::path(files::OwnerMark::PathFor((dir_ / otherName).string())).filename().string());
  files::OwnerMark one, two;
  EXPECT_EQ(one.Claim((dir_ / longName).string(), Someone("a")), 0);
  EXPECT_EQ(two.Claim((dir_ / otherName).string(), Someone("a")), 0);
}

// A program killed at any moment of making, rewriting or removing its mark
// leaves nothing that keeps the next program from owning the file, and the
// next owner's claim and release leave only the file.
TEST_F(OwnerMarkTest, AMarkOfAKilledProgramIsReplacedWhateverMomentItDied) {
  // Each: the point the program is killed at (empty: after its claim, while
  // it has the file).
  const char* points[] = {"mark.before-place", "", "mark.before-update", "mark.before-remove"};
  for (const char* point : points) {
    SCOPED_TRACE(point[0] ? point : "holding the file");
    ASSERT_TRUE(RunKilledAt(point, [&](int ready) {
      files::OwnerMark mark;
      if (mark.Claim(file_.string(), Someone("убитый")) != 0) _exit(2);
      if (!point[0]) {
        char byte = 1;
        if (write(ready, &byte, 1) != 1) _exit(3);
        pause();
      }
      mark.Update(Someone("убитый после входа"));
      mark.Release();
    }));

    EXPECT_EQ(files::OwnerMark::Holder(file_.string(), nullptr), 0);
    files::OwnerMark next;
    ASSERT_EQ(next.Claim(file_.string(), Someone("следующий")), 0);
    files::OwnerInfo holder;
    files::OwnerMark third;
    EXPECT_EQ(third.Claim(file_.string(), Someone("третий"), &holder), files::kMarkHeld);
    EXPECT_EQ(holder.user, "следующий");
    next.Release();
    EXPECT_EQ(Names(dir_), std::set<std::string>{"Регистр.ks"});
  }
}

// Programs that claim one file at once: never two owners at a time, also
// while the marks of killed ones are replaced; on a filesystem with hard
// links and on one without them (FAT), where the first of each claim's
// links fails as there.
TEST_F(OwnerMarkTest, ProgramsClaimingOneFileAtOnceNeverOwnItTogether) {
  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "hard links" : "no hard links");
    ClaimRoundsAtOnce(file_, dir_ / "owned", 150, links);
    files::OwnerMark last;
    if (!links) files::failure_points::Arm("mark.no-links");
    EXPECT_EQ(last.Claim(file_.string(), Someone("last")), 0);
    files::OwnerMark next;
    files::OwnerInfo holder;
    if (!links) files::failure_points::Arm("mark.no-links");
    EXPECT_EQ(next.Claim(file_.string(), Someone("next"), &holder), files::kMarkHeld);
    EXPECT_EQ(holder.user, "last");
    last.Release();
    files::failure_points::DisarmAll();
    EXPECT_EQ(Names(dir_), std::set<std::string>{"Регистр.ks"});
  }
}

namespace {

// A claim's or a look's result as a child's answer (0-255).
constexpr int kHeldAnswer = 250;
int Answer(int result) { return result == files::kMarkHeld ? kHeldAnswer : result; }

}  // namespace

// Two accounts in one shared folder (mode 1777, as /tmp and many shared
// folders are): the first's mark, made under umask 077, is readable by the
// second, who is told who holds it. A mark that the second may not read (as
// such a umask made them before) cannot be judged: its reason, not "no
// mark". Once the first program is killed its mark is left over: the second
// may not replace it in a folder with the sticky bit and is told so, as is
// a second program of the same account; in a folder without it the mark is
// replaced.
TEST_F(OwnerMarkTest, AnotherAccountsMarkIsJudgedWhateverItsUmaskAndNeverTakenForNone) {
  if (!files_test::AccountsAvailable()) GTEST_SKIP() << "two accounts are needed: the test runs as root to have them";
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path file = shared / "Регистр.ks";
  std::ofstream(file) << "register";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  const fs::path mark = files::OwnerMark::PathFor(file.string());

  auto first = std::make_unique<files_test::AccountProgram>(
      files_test::kFirstAccount,
      [&] {
        static files::OwnerMark held;  // stays with the program
        return Answer(held.Claim(file.string(), Someone("Иванова")));
      },
      077);
  ASSERT_EQ(first->Answer(), 0);
  EXPECT_EQ(files_test::ModeOf(mark), 0644u);

  auto look = [&] {
    return files_test::RunAs(files_test::kSecondAccount, [&] {
      files::OwnerInfo holder;
      const int held = files::OwnerMark::Holder(file.string(), &holder);
      files::OwnerMark mine;
      files::OwnerInfo claimedBy;
      const int claim = mine.Claim(file.string(), Someone("Петров"), &claimedBy);
      // Both must agree; the answer is the claim's.
      if (Answer(held) != (claim == 0 ? 0 : Answer(claim))) return 240;
      if (claim == files::kMarkHeld && claimedBy.user != "Иванова") return 241;
      return Answer(claim);
    });
  };
  EXPECT_EQ(look(), kHeldAnswer);

  // A mark only its owner may read.
  fs::permissions(mark, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(look(), EACCES);
  fs::permissions(mark,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Left over: not replaced by another account in the sticky folder, by
  // neither of its programs; its mark stays as it was.
  first->Stop();
  const std::string leftOver = files_test::ReadAll(mark);
  for (int program = 0; program < 2; ++program) {
    SCOPED_TRACE(program);
    EXPECT_EQ(files_test::RunAs(files_test::kSecondAccount,
                                [&] {
                                  files::OwnerMark mine;
                                  const int claim = mine.Claim(file.string(), Someone("Петров"));
                                  return Answer(claim);
                                }),
              EPERM);
    EXPECT_EQ(files_test::RunAs(files_test::kSecondAccount,
                                [&] { return Answer(files::OwnerMark::Holder(file.string(), nullptr)); }),
              0);
  }
  EXPECT_EQ(files_test::ReadAll(mark), leftOver);

  // Without the sticky bit it is replaced.
  fs::permissions(shared, fs::perms::all);
  EXPECT_EQ(files_test::RunAs(files_test::kSecondAccount,
                              [&] {
                                files::OwnerMark mine;
                                return Answer(mine.Claim(file.string(), Someone("Петров")));
                              }),
            0);
}

// What stands at a mark's name but a mark (a folder, a symbolic link, a
// pipe) cannot be judged: the look and the claim answer why, nothing
// waits on a pipe, and what stands there stays.
TEST_F(OwnerMarkTest, WhatIsNoMarkAtTheMarksNameIsToldNotTakenForNone) {
  const fs::path mark = files::OwnerMark::PathFor(file_.string());
  struct Case {
    const char* what;
    std::function<void()> make;
    int error;
  } cases[] = {
      {"a folder", [&] { fs::create_directory(mark); }, EISDIR},
      {"a link to a file", [&] { fs::create_symlink(file_, mark); }, ELOOP},
      {"a link to nothing", [&] { fs::create_symlink(dir_ / "nothing", mark); }, ELOOP},
      {"a pipe", [&] { ASSERT_EQ(mkfifo(mark.c_str(), 0644), 0); }, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const auto before = Names(dir_);
    EXPECT_EQ(files::OwnerMark::Holder(file_.string(), nullptr), c.error);
    files::OwnerMark mine;
    EXPECT_EQ(mine.Claim(file_.string(), Someone("a")), c.error);
    EXPECT_FALSE(mine.Held());
    EXPECT_EQ(Names(dir_), before);
    fs::remove(mark);
  }
}

// A folder this account may not write: no mark can be made; a program of
// another account that holds one is still named, and without one the claim
// answers why.
TEST_F(OwnerMarkTest, AFolderThatMayNotBeWrittenTellsWhyOrWhoHasTheFile) {
  if (!files_test::AccountsAvailable()) GTEST_SKIP() << "another account is needed: the test runs as root to have it";
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                             fs::perms::others_write | fs::perms::group_read | fs::perms::group_write);
  auto claim = [&] {
    return files_test::RunAs(files_test::kFirstAccount, [&] {
      files::OwnerMark mine;
      files::OwnerInfo holder;
      const int r = mine.Claim(file_.string(), Someone("Петров"), &holder);
      if (r == files::kMarkHeld && holder.user != "Иванова") return 241;
      return Answer(r);
    });
  };
  EXPECT_EQ(claim(), EACCES);
  files::OwnerMark held;
  ASSERT_EQ(held.Claim(file_.string(), Someone("Иванова")), 0);
  EXPECT_EQ(claim(), kHeldAnswer);
}

namespace {

// A left-over mark made by hand: the mark of a program of this computer
// that ended without closing the file (its process gone, no lock held).
void WriteLeftOverMark(const fs::path& mark, const std::string& user) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  fs::remove(mark);
  std::ofstream(mark) << "Glebe owner mark\nuser=" << user << "\naccount=gone\nhost=" << files::HostName()
                      << "\npid=" << gone << "\nsince=1700000000\n";
  fs::permissions(mark, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
}

// Programs of the given accounts that claim one file at the same moment;
// each answers its claim (Answer()) and then holds what it got until the
// object ends, as a program that has the register open.
class ClaimsAtOnce {
 public:
  ClaimsAtOnce(const std::vector<uid_t>& accounts, const fs::path& file) {
    int go[2];
    if (pipe(go) != 0) return;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      int answer[2];
      if (pipe(answer) != 0) break;
      const pid_t child = fork();
      if (child == 0) {
        close(go[1]);
        close(answer[0]);
        unsigned char result = 200;
        if (setgid(accounts[i]) == 0 && setuid(accounts[i]) == 0) {
          char byte = 0;
          // All start when the parent closes its end.
          (void)!read(go[0], &byte, 1);
          static files::OwnerMark held;
          result = static_cast<unsigned char>(Answer(held.Claim(file.string(), Someone("p" + std::to_string(i)))));
        }
        if (write(answer[1], &result, 1) != 1) _exit(1);
        pause();
        _exit(0);
      }
      close(answer[1]);
      children_.push_back(child);
      answerFds_.push_back(answer[0]);
    }
    close(go[0]);
    close(go[1]);
    for (int fd : answerFds_) {
      answers_.push_back(files_test::ReadAnswer(fd));
      close(fd);
    }
  }
  ~ClaimsAtOnce() {
    for (pid_t child : children_) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  const std::vector<int>& Answers() const { return answers_; }

 private:
  std::vector<pid_t> children_;
  std::vector<int> answerFds_;
  std::vector<int> answers_;
};

}  // namespace

// Two accounts whose programs claim at the same moment a register whose
// mark another program left over, a mark both may only read (another
// account's, mode 0644): only one of them owns it, the other is told it is
// held; also as on a network folder, where both test that mark with a
// shared lock, and with each rename there taking a round trip.
TEST_F(OwnerMarkTest, TwoAccountsClaimingALeftOverMarkTheyMayOnlyReadNeverBothOwnIt) {
  if (!files_test::AccountsAvailable()) GTEST_SKIP() << "two accounts are needed: the test runs as root to have them";
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all);
  const fs::path file = shared / "Регистр.ks";
  std::ofstream(file) << "register";
  const fs::path mark = files::OwnerMark::PathFor(file.string());
  std::optional<files_test::SlowRenames> slow;
  if (files_test::NfsShimLoaded()) slow.emplace(200);
  const int rounds = slow ? 4 : 40;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    WriteLeftOverMark(mark, "Ушедший");
    ClaimsAtOnce claims({files_test::kFirstAccount, files_test::kSecondAccount}, file);
    const std::vector<int>& answers = claims.Answers();
    ASSERT_EQ(answers.size(), 2u);
    const bool firstOwns = answers[0] == 0;
    EXPECT_TRUE((answers[0] == 0 && answers[1] == kHeldAnswer) || (answers[0] == kHeldAnswer && answers[1] == 0))
        << answers[0] << " " << answers[1];
    files::OwnerInfo holder;
    EXPECT_EQ(files::OwnerMark::Holder(file.string(), &holder), files::kMarkHeld);
    EXPECT_EQ(holder.user, firstOwns ? "p0" : "p1");
    // Nothing beside the register but the owner's mark.
    EXPECT_EQ(Names(shared), (std::set<std::string>{"Регистр.ks", mark.filename().string()}));
  }
}

// A claim killed while it puts its mark in the place of a left-over one (it
// holds that mark's ticket then) leaves nothing in the way: the next claim
// takes the next ticket, owns the file and leaves no ticket behind; the
// tickets of marks long gone go with the next claim too.
TEST_F(OwnerMarkTest, AClaimKilledWhileItReplacesALeftOverMarkLeavesNothingInTheWay) {
  const fs::path mark = files::OwnerMark::PathFor(file_.string());
  WriteLeftOverMark(mark, "Ушедший");
  ASSERT_TRUE(RunKilledAt("mark.before-replace", [&](int) {
    files::OwnerMark mark;
    mark.Claim(file_.string(), Someone("убитый"));
  }));
  EXPECT_EQ(Names(dir_).size(), 4u) << "the register, the left-over mark, the killed claim's new mark and its ticket";
  // The ticket of a mark that is no longer there (made by hand).
  const std::string spent = mark.filename().string() + ".0123456789abcdef-0.claim";
  std::ofstream(dir_ / spent) << "x";

  files::OwnerMark next;
  ASSERT_EQ(next.Claim(file_.string(), Someone("следующий")), 0);
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"Регистр.ks", mark.filename().string()}));
  files::OwnerMark third;
  files::OwnerInfo holder;
  EXPECT_EQ(third.Claim(file_.string(), Someone("третий"), &holder), files::kMarkHeld);
  EXPECT_EQ(holder.user, "следующий");
}

// A folder whose filesystem offers no locks (an NFS mount whose lock
// daemon cannot be reached): marks are judged by what they say. One of a
// program of this computer that runs is held, one whose program ended is
// replaced, one of another computer counts as held; programs claiming at
// once never own the file together, also while a program that ended with
// the file open is replaced.
TEST_F(OwnerMarkTest, InAFolderWithoutLocksAMarkIsJudgedByItsProgramAndComputer) {
  if (!files_test::NfsShimLoaded()) GTEST_SKIP() << "runs under the NFS shim only";
  files_test::NoLocksUnder noLocks(dir_.string());
  const fs::path mark = files::OwnerMark::PathFor(file_.string());
  {
    files::OwnerMark first;
    ASSERT_EQ(first.Claim(file_.string(), Someone("Иванова")), 0);
    files::OwnerInfo holder;
    EXPECT_EQ(files_test::RunAs(getuid(), [&] { return Answer(files::OwnerMark().Claim(file_.string(), Someone("b"))); }),
              kHeldAnswer);
    EXPECT_EQ(files::OwnerMark::Holder(file_.string(), &holder), files::kMarkHeld);
    EXPECT_EQ(holder.user, "Иванова");
  }
  EXPECT_EQ(Names(dir_), std::set<std::string>{"Регистр.ks"});
  WriteLeftOverMark(mark, "Ушедший");
  {
    files::OwnerMark next;
    EXPECT_EQ(next.Claim(file_.string(), Someone("следующий")), 0);
  }
  std::ofstream(mark) << "Glebe owner mark\nuser=Далёкий\naccount=far\nhost=другой-компьютер\npid=1\nsince=1700000000\n";
  files::OwnerMark mine;
  files::OwnerInfo holder;
  EXPECT_EQ(mine.Claim(file_.string(), Someone("я"), &holder), files::kMarkHeld);
  EXPECT_EQ(holder.user, "Далёкий");
  fs::remove(mark);

  ClaimRoundsAtOnce(file_, dir_ / "owned", 60, true);
  files::OwnerMark last;
  EXPECT_EQ(last.Claim(file_.string(), Someone("last")), 0);
  last.Release();
  EXPECT_EQ(Names(dir_), std::set<std::string>{"Регистр.ks"});
}
