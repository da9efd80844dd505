/*
 * Checks that paths are made canonical, split and joined as expected, the canonical cases against
 * a small real tree with a directory link, the others on plain strings that need no files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "files/paths.h"

namespace fs = std::filesystem;

namespace {
// A scratch directory (canonical, so that expectations compare exactly),
// entered as the current directory for the test.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // The process id and the test name keep tests that run at the same time out of each other's
    // tree.
    root_ = fs::canonical(fs::temp_directory_path()) /
            ("paths_test_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A leftover tree of the same name would make the creation of the link below throw.
    fs::remove_all(root_);
    fs::create_directories(root_ / "real" / "sub");
    fs::create_directory_symlink(root_ / "real", root_ / "link");
    std::ofstream(root_ / "real" / "reg.ks") << "x";
    fs::current_path(root_);
  }
  void TearDown() override {
    // Leave the tree before removing it: in a deleted current directory the next SetUp's
    // current_path() would throw.
    fs::current_path(old_);
    fs::remove_all(root_);
  }
  std::string R(const std::string& rel) { return (root_ / rel).string(); }
  fs::path old_, root_;
};
}  // namespace

// In "link/new/../x.ks", link becomes real, then ".." cancels the missing new, which leaves
// real/x.ks.
TEST_F(PathsTest, CanonicalForms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"reg.ks", R("reg.ks")},                          // relative: from the current directory
      {"./real//sub/../reg.ks", R("real/reg.ks")},      // ".", "..", repeated "/"
      {"link/reg.ks", R("real/reg.ks")},                // a link in the existing part is resolved
      {"link/new/../x.ks", R("real/x.ks")},             // missing components are taken lexically
      {"missing/dir/a.b.ks", R("missing/dir/a.b.ks")},  // nothing exists: kept as written
      {R("link/sub/"), R("real/sub")},
      {"/", "/"},
      {"/..", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(files::CanonicalPath(c.in), c.out) << c.in;
  // Empty input stays empty and does not turn into the current directory.
  EXPECT_EQ(files::CanonicalPath(""), "");
}

TEST_F(PathsTest, ALinkToTheFileItselfIsResolved) {
  fs::create_symlink(root_ / "real" / "reg.ks", root_ / "alias.ks");
  EXPECT_EQ(files::CanonicalPath("alias.ks"), R("real/reg.ks"));
}

TEST(Paths, Components) {
  EXPECT_EQ(files::LastComponent("/a/b.ks"), "b.ks");
  EXPECT_EQ(files::LastComponent("b"), "b");
  // A trailing slash means an empty last component, not "a".
  EXPECT_EQ(files::LastComponent("/a/"), "");
  EXPECT_EQ(files::ParentDirectory("/a/b.ks"), "/a");
  EXPECT_EQ(files::ParentDirectory("/b.ks"), "/");
  EXPECT_EQ(files::ParentDirectory("b.ks"), ".");
  EXPECT_EQ(files::JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(files::JoinPath("/a", "b"), "/a/b");
}
