// Test helper: the programs a test starts with fork() that work on one
// file at once; each is waited for, and each must have ended with 0 (a
// child ends with another code where it found a fault).
//
// Header only: the files layer's tests and the data server's use it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace files_test {

inline void ExpectEveryChildEndsWell(const std::vector<pid_t>& children) {
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

// Runs `count` programs at once, each a child made by fork(): program p
// runs body(p) and ends with what it returns (0 when it found no fault).
// Returns when every one has ended, each expected to have ended with 0.
inline void RunProgramsAtOnce(int count, const std::function<int(int)>& body) {
  std::vector<pid_t> children;
  for (int p = 0; p < count; ++p) {
    const pid_t child = fork();
    if (child == 0) _exit(body(p));
    EXPECT_GE(child, 0) << "program " << p << " not started";
    if (child > 0) children.push_back(child);
  }
  ExpectEveryChildEndsWell(children);
}

}  // namespace files_test
