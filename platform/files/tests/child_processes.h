// Test helper: the programs a test started with fork() that work on one
// file at once; each is waited for, and each must have ended with 0 (a
// child ends with another code where it found a fault).
//
// Header only: the files layer's tests and the data server's use it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <vector>

namespace files_test {

inline void ExpectEveryChildEndsWell(const std::vector<pid_t>& children) {
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace files_test
