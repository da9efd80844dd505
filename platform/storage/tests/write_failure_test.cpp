// A failure to write is never silent: it is returned (by the call that met
// it, or by Commit), it sticks, nothing more is written after it, and a
// save whose calls all succeeded reads back whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "storage/storage.h"
#include "storage/testing.h"
#include "test_util.h"

using namespace storage_test;

namespace {

constexpr DWORD kRwEx = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

class WriteFailureTest : public ::testing::Test {
 protected:
  void TearDown() override {
    storage_testing::ClearFileWriteFault();
    storage_testing::ClearFileSyncFault();
  }
  TempDir dir;
  std::string file = dir.File("doc.ks");
};

TEST_F(WriteFailureTest, FailureIsReportedSticksAndStopsWriting) {
  struct Case {
    int err;
    HRESULT expect;
  } cases[] = {{ENOSPC, STG_E_MEDIUMFULL}, {EDQUOT, STG_E_MEDIUMFULL}, {EIO, STG_E_WRITEFAULT}};
  for (const Case& c : cases) {
    ComPtr<IStorage> root = CreateDoc(file);
    PutStream(root, u"s", Pattern(2 * 1024 * 1024, 1));
    const Bytes before = ReadFileBytes(file);
    storage_testing::SetFileWriteFault(0, c.err);
    EXPECT_EQ(root->Commit(STGC_DEFAULT), c.expect) << c.err;
    EXPECT_EQ(root->Commit(STGC_DEFAULT), c.expect) << "sticks";
    ComPtr<IStream> stm;
    EXPECT_EQ(root->CreateStream(u"t", kRwEx, 0, 0, stm.Put()), c.expect);
    ASSERT_EQ(root->OpenStream(u"s", nullptr, kRwEx, 0, stm.Put()), S_OK);
    EXPECT_EQ(stm->Write("x", 1, nullptr), c.expect);
    EXPECT_EQ(stm->SetSize(10), c.expect);
    stm = nullptr;
    storage_testing::ClearFileWriteFault();
    root = nullptr;  // closing writes nothing either
    EXPECT_EQ(ReadFileBytes(file), before);
  }
}

TEST_F(WriteFailureTest, EveryFailurePointOfASaveIsReported) {
  // A save that also evicts pages while streams are written (more data
  // than the page cache holds), then commits and closes. Failing each write
  // in turn: some call must report it, or, when no call failed, the file
  // must read back whole.
  Tree tree = SampleTree(false);
  tree.streams["big"] = Pattern(10 * 1024 * 1024, 3);
  auto save = [&]() -> HRESULT {
    ComPtr<IStorage> root;
    HRESULT hr = StgCreateDocfile(file.c_str(), kRwEx | STGM_CREATE, 0, root.Put());
    if (FAILED(hr)) return hr;
    for (const auto& [path, data] : tree.streams) {
      if (path.find('/') != std::string::npos) continue;
      ComPtr<IStream> stm;
      hr = root->CreateStream(Utf16(path).c_str(), kRwEx, 0, 0, stm.Put());
      if (FAILED(hr)) return hr;
      for (std::size_t off = 0; off < data.size(); off += 65536) {
        const ULONG k = static_cast<ULONG>(std::min<std::size_t>(65536, data.size() - off));
        hr = stm->Write(data.data() + off, k, nullptr);
        if (FAILED(hr)) return hr;
      }
    }
    return root->Commit(STGC_DEFAULT);
  };
  const long start = storage_testing::FileWriteCount();
  ASSERT_EQ(save(), S_OK);
  const long writes = storage_testing::FileWriteCount() - start;
  ASSERT_GT(writes, 100);  // the big stream went out page by page
  Tree expect;
  for (const auto& [path, data] : tree.streams)
    if (path.find('/') == std::string::npos) expect.streams[path] = data;

  std::vector<long> points;
  for (long k = 0; k < 12; ++k) points.push_back(k);
  for (long k = 12; k < writes - 12; k += 17) points.push_back(k);
  for (long k = writes - 12; k <= writes + 2; ++k) points.push_back(k);
  for (long k : points) {
    storage_testing::SetFileWriteFault(k, EIO);
    const HRESULT hr = save();
    storage_testing::ClearFileWriteFault();
    if (FAILED(hr)) {
      EXPECT_TRUE(hr == STG_E_WRITEFAULT) << "write " << k << ": " << std::hex << hr;
      continue;
    }
    EXPECT_GE(k, writes) << "write " << k << " failed, yet every call succeeded";
    ComPtr<IStorage> root = OpenDoc(file);
    Tree back;
    ASSERT_EQ(ReadTree(root, &back), S_OK);
    EXPECT_EQ(back, expect);
  }
}

TEST_F(WriteFailureTest, AToldCopySyncsAsItGoesAndTellsASyncFailure) {
  // A copy told by its bytes (the save of a register into its new file)
  // syncs the new file as it goes: its commit has little left to wait for.
  Tree tree = SampleTree(false);
  tree.streams["big"] = Pattern(40 * 1024 * 1024, 5);
  const std::string source = dir.File("source.ks");
  {
    ComPtr<IStorage> root = CreateDoc(source);
    WriteTree(root, tree);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  ComPtr<IStorage> from = OpenDoc(source);
  HRESULT committed = S_OK;
  auto copy = [&](const std::string& path, bool told, long* syncs) -> HRESULT {
    ComPtr<IStorage> to;
    HRESULT hr = StgCreateDocfile(path.c_str(), kRwEx, 0, to.Put());
    if (FAILED(hr)) return hr;
    const long start = storage_testing::FileSyncCount();
    hr = told ? CopyStorageTo(from, to, [](std::uint64_t) {}) : from->CopyTo(0, nullptr, nullptr, to);
    *syncs = storage_testing::FileSyncCount() - start;
    storage_testing::ClearFileSyncFault();
    committed = to->Commit(STGC_DEFAULT);
    return FAILED(hr) ? hr : committed;
  };
  long syncs = 0;
  ASSERT_EQ(copy(dir.File("told.ks"), true, &syncs), S_OK);
  EXPECT_GE(syncs, 2);  // 40 MB, a sync at least every 16 MB
  Tree back;
  std::string message;
  ASSERT_TRUE(OlefileTree(dir.File("told.ks"), &back, &message)) << message;
  EXPECT_EQ(back, tree);
  // A plain copy leaves the syncing to its commit.
  ASSERT_EQ(copy(dir.File("plain.ks"), false, &syncs), S_OK);
  EXPECT_EQ(syncs, 0);

  // A sync that fails in the middle ends the copy with the failure, and the
  // file stays failed: the commit after it cannot call it whole.
  const std::string failed = dir.File("failed.ks");
  storage_testing::SetFileSyncFault(1, EIO);
  EXPECT_EQ(copy(failed, true, &syncs), STG_E_WRITEFAULT);
  EXPECT_EQ(committed, STG_E_WRITEFAULT);
  storage_testing::SetFileSyncFault(0, ENOSPC);
  EXPECT_EQ(copy(failed + "2", true, &syncs), STG_E_MEDIUMFULL);
  EXPECT_EQ(committed, STG_E_MEDIUMFULL);
}

// Runs body in a child process with the file size limit set, as on a full
// disk; returns its exit status.
int WithFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);  // writes past the limit then fail with EFBIG
    rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(WriteFailureTest, RealFullMedium) {
  // Found at Commit: the data still fits in the buffers.
  EXPECT_EQ(WithFileSizeLimit(1 << 20,
                              [&] {
                                ComPtr<IStorage> root;
                                if (StgCreateDocfile(file.c_str(), kRwEx | STGM_CREATE, 0, root.Put()) != S_OK)
                                  return 1;
                                ComPtr<IStream> stm;
                                if (root->CreateStream(u"s", kRwEx, 0, 0, stm.Put()) != S_OK) return 2;
                                const Bytes data = Pattern(3 << 20, 1);
                                if (stm->Write(data.data(), static_cast<ULONG>(data.size()), nullptr) != S_OK)
                                  return 3;
                                return root->Commit(STGC_DEFAULT) == STG_E_MEDIUMFULL ? 0 : 4;
                              }),
            0);
  // Found by Write: the buffers had to go out already.
  EXPECT_EQ(WithFileSizeLimit(1 << 20,
                              [&] {
                                ComPtr<IStorage> root;
                                if (StgCreateDocfile(file.c_str(), kRwEx | STGM_CREATE, 0, root.Put()) != S_OK)
                                  return 1;
                                ComPtr<IStream> stm;
                                if (root->CreateStream(u"s", kRwEx, 0, 0, stm.Put()) != S_OK) return 2;
                                const Bytes data = Pattern(1 << 20, 1);
                                HRESULT hr = S_OK;
                                for (int i = 0; i < 20 && hr == S_OK; ++i)
                                  hr = stm->Write(data.data(), static_cast<ULONG>(data.size()), nullptr);
                                if (hr != STG_E_MEDIUMFULL) return 3;
                                return root->Commit(STGC_DEFAULT) == STG_E_MEDIUMFULL ? 0 : 4;
                              }),
            0);
  // Not even the empty file fits: refused, and no file is left behind.
  const std::string tiny = dir.File("tiny.ks");
  EXPECT_EQ(WithFileSizeLimit(1000,
                              [&] {
                                ComPtr<IStorage> root;
                                if (StgCreateDocfile(tiny.c_str(), kRwEx, 0, root.Put()) != STG_E_MEDIUMFULL) return 1;
                                return access(tiny.c_str(), F_OK) == 0 ? 2 : 0;
                              }),
            0);
}

}  // namespace
