// Test helper: other accounts of this computer at work in one folder, as
// registrars who share a folder. Each runs in a child process that takes
// the account's user and group ids; the test itself must run as root to
// have them (elsewhere AccountsAvailable() is false and the test skips,
// saying why). Every wait for a child ends: a child that fails before it
// answers is seen by the closed pipe, and no wait lasts longer than
// kLongestWait.
//
// Header only: the files layer's tests and the data server's use it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace files_test {

// Two accounts that need no entry in the system's list of users.
inline constexpr uid_t kFirstAccount = 65534;
inline constexpr uid_t kSecondAccount = 65533;
inline constexpr int kLongestWait = 30000;  // ms

inline bool AccountsAvailable() { return geteuid() == 0; }

// Reads one byte from `fd` within kLongestWait: the byte, or -1 when the
// writer closed its end (it ended) or did not answer in time.
inline int ReadAnswer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kLongestWait) != 1) return -1;
  unsigned char byte = 0;
  return read(fd, &byte, 1) == 1 ? byte : -1;
}

// A program of another account: `work` runs in a child as `uid` (with the
// umask `mask`); its answer (0-255) comes back through a pipe, and the child
// then stays, holding what it made (open files, locks), until Stop() or the
// object's end kills it, as a program that is killed or switched off.
class AccountProgram {
 public:
  AccountProgram(uid_t uid, const std::function<int()>& work, mode_t mask = 022) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      unsigned char answer = 200;
      if (setgid(uid) == 0 && setuid(uid) == 0) {
        umask(mask);
        answer = static_cast<unsigned char>(work());
      }
      if (write(fds[1], &answer, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(fds[1]);
    answer_ = pid_ > 0 ? ReadAnswer(fds[0]) : -1;
    close(fds[0]);
  }
  ~AccountProgram() { Stop(); }
  AccountProgram(const AccountProgram&) = delete;
  AccountProgram& operator=(const AccountProgram&) = delete;

  // What `work` answered; -1 when the child ended or hung first; 200 when
  // it could not take the account.
  int Answer() const { return answer_; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int answer_ = -1;
};

// Runs `work` as `uid` and ends the child at once: its answer.
inline int RunAs(uid_t uid, const std::function<int()>& work, mode_t mask = 022) {
  AccountProgram program(uid, work, mask);
  return program.Answer();
}

}  // namespace files_test
