// Sharing modes exclude other opens of the same file, in this process and
// in another one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "storage/storage.h"
#include "test_util.h"

using namespace storage_test;

namespace {

constexpr DWORD kRwEx = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kRdDenyWrite = STGM_READ | STGM_SHARE_DENY_WRITE;
constexpr DWORD kRdDenyNone = STGM_READ | STGM_SHARE_DENY_NONE;
constexpr DWORD kRdEx = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kRdTransacted = STGM_READ | STGM_SHARE_DENY_WRITE | STGM_TRANSACTED;

class SharingTest : public ::testing::Test {
 protected:
  // root is released at the end of the body, so each test starts with a file that nobody holds
  // open.
  void SetUp() override {
    ComPtr<IStorage> root = CreateDoc(file);
    PutStream(root, u"s", Pattern(100, 1));
  }
  HRESULT Open(DWORD mode, ComPtr<IStorage>* out) {
    return StgOpenStorage(file.c_str(), nullptr, mode, nullptr, 0, out->Put());
  }
  TempDir dir;
  // Must stay declared after dir: members are initialised in order of declaration, and this one
  // calls dir.File.
  std::string file = dir.File("shared.ks");
};

TEST_F(SharingTest, SecondOpenInTheSameProcess) {
  // Exclusion has to work in both orders, so the conflicting pairs of a writer or an exclusive
  // reader with a deny-write reader appear both ways round. The S_OK rows pair readers that are
  // not exclusive.
  struct Case {
    DWORD first, second;
    HRESULT expect;
  } cases[] = {
      {kRwEx, kRwEx, STG_E_SHAREVIOLATION},
      {kRwEx, kRdDenyWrite, STG_E_SHAREVIOLATION},
      {kRwEx, kRdDenyNone, STG_E_SHAREVIOLATION},
      {kRdDenyWrite, kRwEx, STG_E_SHAREVIOLATION},
      {kRdDenyNone, kRwEx, STG_E_SHAREVIOLATION},
      {kRdEx, kRdDenyWrite, STG_E_SHAREVIOLATION},
      {kRdDenyWrite, kRdEx, STG_E_SHAREVIOLATION},
      {kRdDenyWrite, kRdDenyWrite, S_OK},
      {kRdDenyWrite, kRdTransacted, S_OK},
      {kRdDenyNone, kRdDenyWrite, S_OK},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that both opens end before the next row; otherwise one row's
    // hold would decide the result of the next.
    ComPtr<IStorage> a, b;
    ASSERT_EQ(Open(c.first, &a), S_OK);
    EXPECT_EQ(Open(c.second, &b), c.expect) << std::hex << c.first << " then " << c.second;
  }
  // StgCreateDocfile with STGM_CREATE must not empty a file that is in use.
  ComPtr<IStorage> held, created;
  ASSERT_EQ(Open(kRdDenyWrite, &held), S_OK);
  EXPECT_EQ(StgCreateDocfile(file.c_str(), kRwEx | STGM_CREATE, 0, created.Put()), STG_E_SHAREVIOLATION);
  // Read through the storage opened before the refused create, which shows that the refusal came
  // before any truncation.
  EXPECT_EQ(GetStream(held, u"s"), Pattern(100, 1));
}

TEST_F(SharingTest, LockLastsUntilTheLastObjectGoes) {
  ComPtr<IStorage> root, other;
  ASSERT_EQ(Open(kRwEx, &root), S_OK);
  ComPtr<IStream> stm;
  ASSERT_EQ(root->OpenStream(u"s", nullptr, kRwEx, 0, stm.Put()), S_OK);
  // The open stream keeps the file held after the root pointer is gone, so another open is still
  // refused until stm is released too.
  root = nullptr;
  EXPECT_EQ(Open(kRwEx, &other), STG_E_SHAREVIOLATION);
  // The stream still works after its storage was released.
  ASSERT_EQ(stm->Write("abc", 3, nullptr), S_OK);
  stm = nullptr;
  ASSERT_EQ(Open(kRwEx, &other), S_OK);
  Bytes expect = Pattern(100, 1);
  std::copy_n("abc", 3, expect.begin());
  EXPECT_EQ(GetStream(other, u"s"), expect);
}

// Runs body in a child process; its exit status (0 = as expected) is returned.
int InChild(const std::function<int()>& body) {
  // The child leaves through _exit, so it neither goes on with the remaining tests nor runs the
  // destructors of its copy of the fixture, which belongs to the parent. A child that ends by a
  // signal gives 100, which no body here returns.
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(SharingTest, OpenInAnotherProcess) {
  {
    ComPtr<IStorage> held;
    ASSERT_EQ(Open(kRwEx, &held), S_OK);
    EXPECT_EQ(InChild([&] {
                ComPtr<IStorage> stg;
                const HRESULT a = StgOpenStorage(file.c_str(), nullptr, kRwEx, nullptr, 0, stg.Put());
                const HRESULT b = StgOpenStorage(file.c_str(), nullptr, kRdDenyWrite, nullptr, 0, stg.Put());
                return a == STG_E_SHAREVIOLATION && b == STG_E_SHAREVIOLATION ? 0 : 1;
              }),
              0);
  }
  {
    ComPtr<IStorage> reader;
    ASSERT_EQ(Open(kRdDenyWrite, &reader), S_OK);
    EXPECT_EQ(InChild([&] {
                ComPtr<IStorage> stg;
                const HRESULT a = StgOpenStorage(file.c_str(), nullptr, kRdDenyWrite, nullptr, 0, stg.Put());
                // The child's own read open has to go first, so that the refusal of the writer
                // below can come from the parent's reader alone.
                stg = nullptr;
                const HRESULT b = StgOpenStorage(file.c_str(), nullptr, kRwEx, nullptr, 0, stg.Put());
                return a == S_OK && b == STG_E_SHAREVIOLATION ? 0 : 1;
              }),
              0);
  }
  // The child holds the file; the parent is refused until the child lets go.
  int toParent[2], toChild[2];
  // One pipe for each direction makes the order of steps certain without sleeping: the child
  // reports its open, waits for a byte, releases the storage and reports again.
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    ComPtr<IStorage> stg;
    const HRESULT hr = StgOpenStorage(file.c_str(), nullptr, kRwEx, nullptr, 0, stg.Put());
    char c = hr == S_OK ? 'y' : 'n';
    // The exit codes 2, 3 and 4 tell which step of the exchange failed in the child; the parent
    // accepts 0 alone.
    if (write(toParent[1], &c, 1) != 1) _exit(2);
    if (read(toChild[0], &c, 1) != 1) _exit(3);
    stg = nullptr;
    // Sent after the release, so a parent that has read 'r' knows the storage is already closed.
    c = 'r';
    if (write(toParent[1], &c, 1) != 1) _exit(4);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ComPtr<IStorage> stg;
  EXPECT_EQ(Open(kRwEx, &stg), STG_E_SHAREVIOLATION);
  EXPECT_EQ(Open(kRdDenyNone, &stg), STG_E_SHAREVIOLATION);
  // The length is 1, so just the 'g' is sent, matching the single byte the child reads.
  ASSERT_EQ(write(toChild[1], "go", 1), 1);
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'r');
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Succeeds now that the child has released the file and exited.
  EXPECT_EQ(Open(kRwEx, &stg), S_OK);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

}  // namespace
