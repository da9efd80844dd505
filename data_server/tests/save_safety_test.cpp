// Saving never endangers the existing file (a new file is written beside it
// and renamed over it), loading is all or nothing, work copies stay private
// (a private folder, files only the user reads) and are never taken from
// another holder.
// Each test names the invariant of dataset_save.h it checks.
#include "../../platform/files/tests/child_processes.h"
#include "../../platform/files/tests/network_folder.h"
#include "../../platform/files/tests/other_accounts.h"
#include "test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "dataset/dataset_save.h"
#include "files/file_ops.h"
#include "files/replacement_file.h"

using namespace ks_test;

namespace {

// Builds matrices 1..matrices, each with a long and a string variable and
// `records` records whose values depend on `version`.
void Build(IKSDataset* d, int matrices, LONG records, int version) {
  for (LONG code = 1; code <= matrices; ++code) {
    ComPtr<IKSMatrix> m;
    LONG c = code;
    ASSERT_EQ(d->AddMatrix(&c, B("m"), m.Put()), S_OK);
    ComPtr<IKSVariable> n, s;
    LONG vc = 1;
    m->AddVariable(&vc, VT_LONG, nullptr, n.Put());
    vc = 2;
    m->AddVariable(&vc, VT_STRING, nullptr, s.Put());
    for (LONG r = 1; r <= records; ++r) {
      m->AddNewRecord();
      n->SetData(r, L(r * 10 + version));
      s->SetData(r, S("версия " + std::to_string(version) + " запись " + std::to_string(r)));
    }
  }
  d->SetProperty(B("version"), L(version));
}

// Rewrites every long cell of matrix 1 and the version property.
void SetVersion(IKSDataset* d, int version) {
  ComPtr<IKSMatrix> m;
  d->GetMatrix(1, m.Put());
  ComPtr<IKSVariable> n;
  m->GetVariable(1, n.Put());
  LONG records = 0;
  m->GetRecordsCount(&records);
  for (LONG r = 1; r <= records; ++r) n->SetData(r, L(r * 10 + version));
  d->SetProperty(B("version"), L(version));
}

// The version property of a register file loaded in a fresh session, or -1.
int VersionOf(const fs::path& file) {
  ComPtr<tessel::CKSSession> s = MakeObject<tessel::CKSSession>();
  ComPtr<IKSDataset> d;
  s->AddDataset(nullptr, d.Put());
  if (d->Load(B(file.string())) != S_OK) return -1;
  _variant_t v;
  if (d->GetProperty(B("version"), &v) != S_OK) return -1;
  // Every record must be there and consistent with the version.
  ComPtr<IKSMatrix> m;
  d->GetMatrix(1, m.Put());
  ComPtr<IKSVariable> n;
  m->GetVariable(1, n.Put());
  LONG records = 0;
  m->GetRecordsCount(&records);
  for (LONG r = 1; r <= records; ++r) {
    _variant_t x;
    n->GetData(r, &x);
    if (x.vt != VT_I4 || x.lVal != r * 10 + v.lVal) return -2;
  }
  return v.lVal;
}

std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> r;
  for (auto& e : fs::directory_iterator(dir)) r.push_back(e.path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

class SaveSafety : public DataServerTest {};

// One byte from a child within the longest wait: false when it ended or
// hung first, so that a wait that cannot end fails the test instead of
// hanging it. The child is then killed.
bool ReadFromChild(int fd, char* byte, pid_t child) {
  const int b = files_test::ReadAnswer(fd);
  if (b < 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return false;
  }
  *byte = static_cast<char>(b);
  return true;
}

}  // namespace

// I1, I3, I5: a failure at every point of the save leaves the target byte
// for byte, removes the temporary file, and the next save is complete.
TEST_F(SaveSafety, AFailureAtAnyPointLeavesTheTargetAsItWas) {
  fs::path file = Data("reg.ks");
  ComPtr<IKSDataset> d = NewDataset();
  Build(d, 2, 5, 1);
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  const std::string original = ReadBytes(file);
  const char* points[] = {tessel::save_points::kAfterStreams, tessel::save_points::kBeforeFlush,
                          tessel::save_points::kBeforeRename, "replace.before-sync", "replace.before-rename"};
  ComPtr<IKSMatrix> m;
  d->GetMatrix(1, m.Put());
  ComPtr<IKSVariable> n;
  m->GetVariable(1, n.Put());
  for (const char* point : points) {
    n->SetData(1, L(999));
    files::failure_points::Arm(point);
    HRESULT hr = d->Save(B(file.string()));
    EXPECT_TRUE(FAILED(hr)) << point << " " << std::hex << hr;
    EXPECT_EQ(ReadBytes(file), original) << point;
    EXPECT_EQ(FilesIn(Data("")), std::vector<std::string>{"reg.ks"}) << point;
    LONG modified = 0;
    d->IsModified(&modified);
    EXPECT_EQ(modified, 1) << point;
  }
  files::failure_points::DisarmAll();
  SetVersion(d, 2);
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  EXPECT_EQ(VersionOf(file), 2);
}

// I1, I3: a target the process may not write stays as it was.
TEST_F(SaveSafety, AnUnwritableTargetIsNotTouched) {
  fs::path locked = Data("locked");
  fs::create_directory(locked);
  fs::path file = locked / "reg.ks";
  {
    ComPtr<IKSDataset> d = NewDataset();
    Build(d, 1, 3, 1);
    ASSERT_EQ(d->Save(B(file.string())), S_OK);
    session_->RemoveDatasetByIndex(1);
  }
  const std::string original = ReadBytes(file);

  // Permissions do not bind root: both checks run in a child that drops its
  // privileges when it has them, so that they assert as any user.
  fs::path theirTmp = dir_ / "nobody";
  fs::create_directory(theirTmp);
  chmod(theirTmp.c_str(), 0777);
  chmod(dir_.c_str(), 0755);
  chmod(Data("").c_str(), 0755);
  auto saveAsUnprivileged = [&](LONG version) {
    pid_t child = fork();
    if (child == 0) {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
      if (geteuid() == 0) _exit(13);
      setenv("TMPDIR", theirTmp.c_str(), 1);
      ComPtr<tessel::CKSSession> s = MakeObject<tessel::CKSSession>();
      ComPtr<IKSDataset> d;
      s->AddDataset(nullptr, d.Put());
      if (d->Load(B(file.string())) != S_OK) _exit(11);
      d->SetProperty(B("version"), L(version));
      HRESULT hr = d->Save(B(file.string()));
      _exit(hr == STG_E_ACCESSDENIED ? 0 : 12);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  // A read-only file is not replaced, even in a directory anyone may write.
  chmod(file.c_str(), 0444);
  chmod(locked.c_str(), 0777);
  EXPECT_EQ(saveAsUnprivileged(5), 0);
  EXPECT_EQ(ReadBytes(file), original);
  EXPECT_EQ(FilesIn(locked), std::vector<std::string>{"reg.ks"});

  // A directory that may not be written.
  chmod(file.c_str(), 0644);
  chmod(locked.c_str(), 0555);
  EXPECT_EQ(saveAsUnprivileged(7), 0);
  chmod(locked.c_str(), 0755);
  EXPECT_EQ(ReadBytes(file), original);
  EXPECT_EQ(FilesIn(locked), std::vector<std::string>{"reg.ks"});
}

// A new register follows the umask as any new file does (colleagues sharing
// a group open each other's registers); a replaced one keeps its mode; the
// work copies, holding the same data, stay private whatever the umask.
TEST_F(SaveSafety, TheTargetKeepsItsModeNewFilesFollowTheUmaskWorkCopiesArePrivate) {
  const mode_t saved = umask(022);
  struct stat st;
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
    umask(mask);
    fs::path file = Data("new" + std::to_string(mask) + ".ks");
    ComPtr<IKSDataset> d = NewDataset();
    Build(d, 1, 2, 1);
    ASSERT_EQ(d->Save(B(file.string())), S_OK);
    stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << std::oct << mask;
    session_->RemoveDatasetByIndex(1);
  }
  umask(022);
  fs::path file = Data("reg.ks");
  ComPtr<IKSDataset> d = NewDataset();
  Build(d, 1, 2, 1);
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  session_->RemoveDatasetByIndex(1);
  // The mode given by someone else (which changes the file, as its change
  // time tells), then the register loaded and saved.
  chmod(file.c_str(), 0640);
  d = NewDataset();
  ASSERT_EQ(d->Load(B(file.string())), S_OK);
  d->SetProperty(B("version"), L(2));
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Work copies are private too.
  _bstr_t work;
  d->GetWorkFileName(work.GetAddress());
  stat(Utf8(work.GetBSTR()).c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  stat(fs::path(Utf8(work.GetBSTR())).parent_path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  umask(saved);
}

// An abort after matrix k of a save: the target as it was, the dataset
// still modified; an abort after the last matrix is not honoured.
TEST_F(SaveSafety, AbortAtEachStepOfSave) {
  const int matrices = 3;
  fs::path file = Data("reg.ks");
  ComPtr<IKSDataset> d = NewDataset();
  Build(d, matrices, 3, 1);
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  ComPtr<EventSink> sink = Listen(d);
  // The steps of a save: one a matrix, two closing ones, those of the copy
  // into the new file, and the first of its flush; then more of the flush
  // while it lasts. An abort at any of them before the rename leaves the
  // file as it was (one at a later step of the flush may find it renamed
  // or never come).
  int steps = 0;
  {
    const fs::path other = Data("counted.ks");
    ASSERT_EQ(d->Save(B(other.string())), S_OK);
    steps = sink->steps;
    sink->steps = 0;
    ASSERT_EQ(d->Save(B(file.string())), S_OK);
  }
  const std::string original = ReadBytes(file);
  const int certain = matrices + 2 + static_cast<int>(tessel::save_points::kCopySteps) + 1;
  ASSERT_GE(steps, certain);
  for (int k = 1; k <= steps; ++k) {
    d->SetProperty(B("version"), L(1));  // marks the dataset modified
    sink->steps = 0;
    sink->abortAtStep = k;
    HRESULT hr = d->Save(B(file.string()));
    if (k > certain && hr == S_OK) break;
    LONG modified = 0;
    d->IsModified(&modified);
    EXPECT_EQ(hr, KS_E_ABORTED) << k;
    EXPECT_EQ(ReadBytes(file), original) << k;
    EXPECT_EQ(modified, 1) << k;
    EXPECT_EQ(sink->steps, k) << k;
  }
  sink->abortAtStep = 0;
  d->AbortProcess();  // a stale request does not touch the next save
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  EXPECT_EQ(VersionOf(file), 1);
}

// The disk is slow to take the new file (held in its flush): the save steps
// on by the time for as long as the flush lasts, past any fixed count of
// steps, and an abort there ends it at once, the target as it was and the
// new file removed; the next save replaces the target.
TEST_F(SaveSafety, AnAbortWhileTheNewFileIsFlushedEndsTheSaveAtOnce) {
  const int matrices = 2;
  const int flushStart = matrices + 2 + static_cast<int>(tessel::save_points::kCopySteps) + 1;
  // The second step of the flush (a tenth of a second into it), and one
  // well into it, where no fixed schedule of the flush's steps reached.
  for (const int abortAt : {flushStart + 1, flushStart + 60}) {
    SCOPED_TRACE(abortAt);
    fs::path file = Data("reg.ks");
    ComPtr<IKSDataset> d = NewDataset();
    Build(d, matrices, 3, 1);
    ASSERT_EQ(d->Save(B(file.string())), S_OK);
    const std::string original = ReadBytes(file);
    ComPtr<EventSink> sink = Listen(d);
    std::promise<void> flushReturns;
    std::shared_future<void> returned = flushReturns.get_future().share();
    files::BackgroundCommit::SetBeforeFlush([returned] { returned.wait(); });
    // The disk answers when the save has ended, or after half a minute.
    std::promise<void> saveEnded;
    std::thread disk([&flushReturns, ended = saveEnded.get_future()] {
      ended.wait_for(std::chrono::seconds(30));
      flushReturns.set_value();
    });
    SetVersion(d, 2);
    sink->abortAtStep = abortAt;
    EXPECT_EQ(d->Save(B(file.string())), KS_E_ABORTED);
    // The save ended while the flush was still held: the disk has not
    // answered yet (it answers only once told the save ended), so the save
    // did not wait for the flush to return.
    EXPECT_EQ(returned.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the save waited for the held flush";
    EXPECT_EQ(sink->steps, sink->abortAtStep);
    saveEnded.set_value();
    disk.join();
    files::BackgroundCommit::WaitForAll();
    files::BackgroundCommit::SetBeforeFlush({});
    LONG modified = 0;
    d->IsModified(&modified);
    EXPECT_EQ(modified, 1);
    EXPECT_TRUE(ReadBytes(file) == original) << "the target changed";
    EXPECT_EQ(FilesIn(Data("")), std::vector<std::string>{"reg.ks"});
    sink->abortAtStep = 0;
    ASSERT_EQ(d->Save(B(file.string())), S_OK);
    EXPECT_EQ(VersionOf(file), 2);
    d = nullptr;
    session_->RemoveDatasetByIndex(1);
    fs::remove(file);
  }
}

// A register saved through a symbolic link to no file yet makes the file
// the link names and keeps the link; a pipe, or a link to a folder, is
// refused before anything is written.
TEST_F(SaveSafety, TheSaveWritesThroughLinksAndRefusesWhatIsNoFile) {
  ComPtr<IKSDataset> d = NewDataset();
  Build(d, 2, 3, 1);
  fs::create_directories(Data("real"));
  fs::create_symlink(fs::path("real") / "reg.ks", Data("link.ks"));
  ASSERT_EQ(d->Save(B(Data("link.ks").string())), S_OK);
  EXPECT_TRUE(fs::is_symlink(Data("link.ks")));
  EXPECT_EQ(VersionOf(Data("real") / "reg.ks"), 1);
  EXPECT_EQ(FilesIn(Data("real")), std::vector<std::string>{"reg.ks"});
  ASSERT_EQ(mkfifo(Data("pipe.ks").c_str(), 0600), 0);
  fs::create_symlink("real", Data("folder.ks"));
  for (const char* name : {"pipe.ks", "folder.ks"}) {
    SCOPED_TRACE(name);
    const auto before = FilesIn(Data(""));
    EXPECT_TRUE(FAILED(d->Save(B(Data(name).string()))));
    EXPECT_EQ(FilesIn(Data("")), before);
    EXPECT_EQ(FilesIn(Data("real")), std::vector<std::string>{"reg.ks"});
  }
  EXPECT_TRUE(fs::is_fifo(Data("pipe.ks")));
}

// An abort before matrix k of a load: the dataset keeps what it held.
TEST_F(SaveSafety, AbortAtEachStepOfLoad) {
  const int matrices = 3;
  fs::path a = Data("a.ks"), b = Data("b.ks");
  {
    ComPtr<IKSDataset> d = NewDataset();
    Build(d, matrices, 2, 1);
    ASSERT_EQ(d->Save(B(a.string())), S_OK);
    ComPtr<IKSDataset> e = NewDataset();
    Build(e, 1, 2, 2);
    ASSERT_EQ(e->Save(B(b.string())), S_OK);
    session_->RemoveDatasetByIndex(2);
    session_->RemoveDatasetByIndex(1);
  }
  ComPtr<IKSDataset> fresh = NewDataset();
  ComPtr<EventSink> first = Listen(fresh);
  first->abortAtStep = 1;
  EXPECT_EQ(fresh->Load(B(a.string())), KS_E_ABORTED);
  LONG count = -1;
  fresh->GetMatrixCount(&count);
  EXPECT_EQ(count, 0);

  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(b.string())), S_OK);
  ComPtr<EventSink> sink = Listen(d);
  // The steps of a load of a: each is followed by a look at the abort flag,
  // the copy's and the closing ones too.
  int steps = 0;
  {
    ComPtr<IKSDataset> counted = NewDataset();
    ComPtr<EventSink> counter = Listen(counted);
    ASSERT_EQ(counted->Load(B(a.string())), S_OK);
    steps = counter->steps;
    session_->RemoveDataset(counted);
  }
  ASSERT_GT(steps, matrices + 2);
  for (int k = 1; k <= steps; ++k) {
    sink->steps = 0;
    sink->abortAtStep = k;
    HRESULT hr = d->Load(B(a.string()));
    _bstr_t source;
    d->GetSourceFileName(source.GetAddress());
    d->GetMatrixCount(&count);
    EXPECT_EQ(hr, KS_E_ABORTED) << k;
    EXPECT_EQ(Utf8(source.GetBSTR()), b.string()) << k;
    EXPECT_EQ(count, 1) << k;
    EXPECT_EQ(WorkFiles().size(), 2u) << k;  // the private directory and d's one copy
  }
  sink->abortAtStep = 0;
  EXPECT_EQ(d->Load(B(a.string())), S_OK);
  d->GetMatrixCount(&count);
  EXPECT_EQ(count, matrices);
}

TEST_F(SaveSafety, TwoDatasetsOfOneSessionOnOneFile) {
  fs::path file = Data("reg.ks"), other = Data("other.ks");
  ComPtr<IKSDataset> d = NewDataset();
  Build(d, 1, 2, 1);
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  ComPtr<IKSDataset> e = NewDataset();
  EXPECT_EQ(e->Load(B(file.string())), KS_S_FORBIDDEN);
  Build(e, 1, 2, 2);
  EXPECT_EQ(e->Save(B(file.string())), KS_S_FORBIDDEN);
  EXPECT_EQ(VersionOf(file), 1);
  EXPECT_EQ(e->Save(B(other.string())), S_OK);
  EXPECT_EQ(d->Save(B(file.string())), S_OK);  // its own file
  // A name of the same file written differently is the same file.
  fs::create_directory_symlink(Data(""), dir_ / "alias");
  EXPECT_EQ(e->Load(B((dir_ / "alias" / "reg").string())), KS_S_FORBIDDEN);
}

// Two processes work on one register, each on its own work copy; a copy
// that another process holds is never taken for stale.
TEST_F(SaveSafety, TwoProcessesOnOneFile) {
  fs::path file = Data("reg.ks");
  {
    ComPtr<IKSDataset> d = NewDataset();
    Build(d, 1, 2, 1);
    ASSERT_EQ(d->Save(B(file.string())), S_OK);
    session_->RemoveDatasetByIndex(1);
  }
  ComPtr<IKSDataset> mine = NewDataset();
  ASSERT_EQ(mine->Load(B(file.string())), S_OK);
  _bstr_t myWork;
  mine->GetWorkFileName(myWork.GetAddress());
  EXPECT_EQ(fs::path(Utf8(myWork.GetBSTR())).filename(), "reg_kstmp.ks");

  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    ComPtr<tessel::CKSSession> s = MakeObject<tessel::CKSSession>();
    ComPtr<IKSDataset> d;
    s->AddDataset(nullptr, d.Put());
    char ok = d->Load(B(file.string())) == S_OK ? '1' : '0';
    _bstr_t work;
    d->GetWorkFileName(work.GetAddress());
    if (fs::path(Utf8(work.GetBSTR())).filename() != "reg_kstmp1.ks") ok = 'n';
    d->SetProperty(B("version"), L(2));
    if (d->Save(B(file.string())) != S_OK) ok = 's';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(done[0], &c, 1);
    _exit(0);  // leaves its work copy behind, as a crash would
  }
  char ok = 0;
  ASSERT_TRUE(ReadFromChild(ready[0], &ok, child));
  EXPECT_EQ(ok, '1');
  // Both copies exist; a third dataset gets the next name.
  EXPECT_TRUE(fs::exists(Utf8(myWork.GetBSTR())));
  ComPtr<tessel::CKSSession> other = MakeObject<tessel::CKSSession>();
  ComPtr<IKSDataset> third;
  other->AddDataset(nullptr, third.Put());
  ASSERT_EQ(third->Load(B(file.string())), S_OK);
  _bstr_t thirdWork;
  third->GetWorkFileName(thirdWork.GetAddress());
  EXPECT_EQ(fs::path(Utf8(thirdWork.GetBSTR())).filename(), "reg_kstmp2.ks");
  third = nullptr;
  other = nullptr;
  (void)!write(done[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);

  // The child's copy is stale now and is reclaimed; mine is held and stays.
  fs::path childCopy = fs::path(Utf8(myWork.GetBSTR())).parent_path() / "reg_kstmp1.ks";
  EXPECT_TRUE(fs::exists(childCopy));
  ComPtr<tessel::CKSSession> again = MakeObject<tessel::CKSSession>();
  ComPtr<IKSDataset> fourth;
  again->AddDataset(nullptr, fourth.Put());
  ASSERT_EQ(fourth->Load(B(file.string())), S_OK);
  _bstr_t fourthWork;
  fourth->GetWorkFileName(fourthWork.GetAddress());
  EXPECT_EQ(fs::path(Utf8(fourthWork.GetBSTR())).filename(), "reg_kstmp1.ks");
  EXPECT_TRUE(fs::exists(Utf8(myWork.GetBSTR())));
  _variant_t v;
  fourth->GetProperty(B("version"), &v);
  EXPECT_EQ(v.lVal, 2);  // the child's save
  // My dataset still works on its copy.
  EXPECT_EQ(mine->Save(B(Data("mine.ks").string())), S_OK);
  EXPECT_EQ(VersionOf(Data("mine.ks")), 1);
}

TEST_F(SaveSafety, OnlyStaleWorkCopiesAreReclaimed) {
  fs::path file = Data("reg.ks");
  ComPtr<IKSDataset> d = NewDataset();
  Build(d, 1, 1, 1);
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  _bstr_t work;
  d->GetWorkFileName(work.GetAddress());
  fs::path dir = fs::path(Utf8(work.GetBSTR())).parent_path();
  d = nullptr;
  session_->RemoveDatasetByIndex(1);
  EXPECT_FALSE(fs::exists(Utf8(work.GetBSTR())));  // a released dataset deletes its copy

  // A leftover compound file under a work-copy name is reclaimed; a file
  // that is not a compound file is left alone.
  fs::copy_file(file, dir / "reg_kstmp.ks");
  WriteBytes(dir / "reg_kstmp1.ks", "not a compound file");
  ComPtr<IKSDataset> e = NewDataset();
  ASSERT_EQ(e->Load(B(file.string())), S_OK);
  e->GetWorkFileName(work.GetAddress());
  EXPECT_EQ(fs::path(Utf8(work.GetBSTR())).filename(), "reg_kstmp.ks");
  ComPtr<tessel::CKSSession> other = MakeObject<tessel::CKSSession>();
  ComPtr<IKSDataset> f;
  other->AddDataset(nullptr, f.Put());
  ASSERT_EQ(f->Load(B(file.string())), S_OK);
  f->GetWorkFileName(work.GetAddress());
  EXPECT_EQ(fs::path(Utf8(work.GetBSTR())).filename(), "reg_kstmp2.ks");
  EXPECT_EQ(ReadBytes(dir / "reg_kstmp1.ks"), "not a compound file");
}

// A stale work copy of a large register (a killed program's) is freed in
// parts, with steps of the load between them, after its name was taken off:
// a stop at one of those steps ends the load with the dataset as it was,
// the stale copy gone and no copy of the load left behind.
TEST_F(SaveSafety, ALargeStaleCopyIsFreedWithSteps) {
  fs::path file = Data("reg.ks");
  ComPtr<IKSDataset> d = NewDataset();
  Build(d, 1, 1, 1);
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  _bstr_t work;
  d->GetWorkFileName(work.GetAddress());
  const fs::path stale = fs::path(Utf8(work.GetBSTR())).parent_path() / "reg_kstmp.ks";
  d = nullptr;
  session_->RemoveDatasetByIndex(1);
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "to the end");
    fs::copy_file(file, stale, fs::copy_options::overwrite_existing);
    fs::resize_file(stale, std::uintmax_t{5} * files::ExclusiveLock::kRemovePart);
    ComPtr<IKSDataset> e = NewDataset();
    ComPtr<EventSink> sink = Listen(e);
    // The steps while the name is free: the stale copy being freed.
    int freeing = 0;
    std::function<void()> note = [&] {
      if (!fs::exists(stale) && ++freeing == 1 && stop) e->AbortProcess();
      sink->atNextStep = note;
    };
    sink->atNextStep = note;
    const HRESULT hr = e->Load(B(file.string()));
    if (!stop) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_GE(freeing, 4);
      e->GetWorkFileName(work.GetAddress());
      EXPECT_EQ(fs::path(Utf8(work.GetBSTR())), stale);
      EXPECT_LT(fs::file_size(stale), files::ExclusiveLock::kRemovePart);
    } else {
      EXPECT_EQ(hr, KS_E_ABORTED);
      EXPECT_EQ(freeing, 1);
      LONG count = -1;
      e->GetMatrixCount(&count);
      EXPECT_EQ(count, 0);
      EXPECT_FALSE(fs::exists(stale));
      EXPECT_EQ(WorkFiles().size(), 1u);  // the private directory alone
    }
    e = nullptr;
    session_->RemoveDatasetByIndex(1);
  }
}

// A save killed at random moments leaves a complete file: the old one or a
// new one, never a damaged one (I1, I2). Stale work copies of the killed
// processes are reclaimed by later loads, and so are the temporary files of
// saves killed before their rename.
TEST_F(SaveSafety, ASaveKilledAtRandomLeavesACompleteFile) {
  fs::path file = Data("reg.ks");
  {
    ComPtr<IKSDataset> d = NewDataset();
    Build(d, 2, 3000, 1);
    ASSERT_EQ(d->Save(B(file.string())), S_OK);
    session_->RemoveDatasetByIndex(1);
  }
  std::mt19937 rng(12345);
  int lastVersion = 1;
  std::size_t leftovers = 0;
  for (int round = 0; round < 10; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
      // Saves new versions one after the other until it is killed.
      ComPtr<tessel::CKSSession> s = MakeObject<tessel::CKSSession>();
      ComPtr<IKSDataset> d;
      s->AddDataset(nullptr, d.Put());
      if (d->Load(B(file.string())) != S_OK) _exit(1);
      _variant_t v;
      d->GetProperty(B("version"), &v);
      (void)!write(ready[1], "x", 1);
      for (int next = v.lVal + 1; next < v.lVal + 1000; ++next) {
        SetVersion(d, next);
        if (d->Save(B(file.string())) != S_OK) _exit(2);
        (void)!write(ready[1], "s", 1);
      }
      _exit(0);
    }
    // The saver's end is seen at once when it ends early.
    close(ready[1]);
    char c;
    ASSERT_TRUE(ReadFromChild(ready[0], &c, child)) << "round " << round << ": the saver ended before it began";
    // On a loaded machine no save may end within the random wait; the last
    // round waits for one finished save, so that a later version is seen.
    if (round == 9 && lastVersion == 1) {
      ASSERT_TRUE(ReadFromChild(ready[0], &c, child)) << "the saver's first save did not end";
    }
    usleep(std::uniform_int_distribution<int>(0, 30000)(rng));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    EXPECT_TRUE(WIFSIGNALED(status)) << "round " << round;
    leftovers += FilesIn(Data("")).size() - 1;
    const int version = VersionOf(file);
    EXPECT_EQ(FilesIn(Data("")), std::vector<std::string>{"reg.ks"}) << "round " << round;
    EXPECT_GE(version, lastVersion) << "round " << round;
    lastVersion = std::max(lastVersion, version);
  }
  EXPECT_GT(lastVersion, 1);
  EXPECT_LE(WorkFiles().size(), 3u);
  // The temporary files seen before each load show that kills did land
  // inside saves.
  RecordProperty("interrupted_saves", static_cast<int>(leftovers));
}

// A save killed after its temporary file was made leaves that file; the
// next load or save of the register removes it once no live process holds
// it, and touches nothing else: not a leftover a live process holds, not
// the temporary files of another register, not look-alike names.
TEST_F(SaveSafety, LeftoversOfKilledSavesGoWhenNoOneHoldsThem) {
  fs::path file = Data("reg.ks");
  {
    ComPtr<IKSDataset> d = NewDataset();
    Build(d, 1, 3, 1);
    ASSERT_EQ(d->Save(B(file.string())), S_OK);
    session_->RemoveDatasetByIndex(1);
  }
  // A save killed between the creation and the rename of its temporary
  // file: the child stops right after the flush, holding the file, and is
  // killed there.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t saver = fork();
  if (saver == 0) {
    ComPtr<tessel::CKSSession> s = MakeObject<tessel::CKSSession>();
    ComPtr<IKSDataset> d;
    s->AddDataset(nullptr, d.Put());
    if (d->Load(B(file.string())) != S_OK) _exit(1);
    SetVersion(d, 2);
    files::failure_points::ArmPause(tessel::save_points::kBeforeRename, ready[1]);
    d->Save(B(file.string()));
    _exit(3);  // not reached: the pause waits to be killed
  }
  char c;
  ASSERT_TRUE(ReadFromChild(ready[0], &c, saver)) << "the saver did not reach its rename";
  std::vector<std::string> names = FilesIn(Data(""));
  ASSERT_EQ(names.size(), 2u);
  const std::string killed = names[0] == "reg.ks" ? names[1] : names[0];
  EXPECT_TRUE(files::IsTempNameOf(killed, "reg.ks")) << killed;

  // While the saver lives, its file stays.
  EXPECT_EQ(VersionOf(file), 1);
  EXPECT_TRUE(fs::exists(Data(killed)));
  kill(saver, SIGKILL);
  int status = 0;
  waitpid(saver, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));

  // A leftover held by a live process, files of another register, and
  // names that only look alike.
  const std::string held = ".reg.ks.heldheld.tmp";
  const std::vector<std::string> others = {".other.ks.abcdefgh.tmp", ".reg.ks.abc.tmp", ".reg.ks.ABCDEFGH.tmp",
                                           ".reg.ks.abcdefgh.tmp.keep", "reg.ks.abcdefgh.tmp"};
  for (const std::string& name : others) WriteBytes(Data(name), "x");
  WriteBytes(Data(held), "held");
  fs::create_directory(Data(".reg.ks.dirdirdi.tmp"));
  fs::create_symlink(file, Data(".reg.ks.linklink.tmp"));
  pid_t holder = fork();
  if (holder == 0) {
    files::ExclusiveLock lock;
    if (lock.Acquire(Data(held).string()) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  ASSERT_TRUE(ReadFromChild(ready[0], &c, holder)) << "the holder did not take its lock";

  // The next load removes the dead leftover only.
  EXPECT_EQ(VersionOf(file), 1);
  std::vector<std::string> expected = others;
  expected.insert(expected.end(), {"reg.ks", held, ".reg.ks.dirdirdi.tmp", ".reg.ks.linklink.tmp"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FilesIn(Data("")), expected);

  // Once its holder is gone, the next save removes it too.
  kill(holder, SIGKILL);
  waitpid(holder, &status, 0);
  {
    ComPtr<IKSDataset> d = NewDataset();
    ASSERT_EQ(d->Load(B(file.string())), S_OK);
    SetVersion(d, 4);
    ASSERT_EQ(d->Save(B(file.string())), S_OK);
  }
  expected.erase(std::find(expected.begin(), expected.end(), held));
  EXPECT_EQ(FilesIn(Data("")), expected);
  EXPECT_EQ(VersionOf(file), 4);
  close(ready[0]);
  close(ready[1]);
}

namespace {

bool IsModified(IKSDataset* d) {
  LONG m = 0;
  d->IsModified(&m);
  return m != 0;
}

// A dataset of a session of its own: another program on the same file.
ComPtr<IKSDataset> OtherProgram(ComPtr<tessel::CKSSession>& session) {
  session = MakeObject<tessel::CKSSession>();
  ComPtr<IKSDataset> d;
  session->AddDataset(nullptr, d.Put());
  return d;
}

ComPtr<IKSDatasetFile> FileOf(IKSDataset* d) {
  ComPtr<IKSDatasetFile> f;
  EXPECT_EQ(d->QueryInterface(IID_IKSDatasetFile, f.PutVoid()), S_OK);
  return f;
}

LONG LastFileError(IKSDataset* d) {
  LONG e = -1;
  EXPECT_EQ(FileOf(d)->GetLastFileError(&e), S_OK);
  return e;
}

}  // namespace

// Two programs on one register, each with changes: the second save is
// refused, whatever the order, the file keeps the first one's and nothing
// is left beside it; asked to, the second replaces it, and then the first
// is refused. A save of a program after its own save goes on (its own
// version), and a save elsewhere is not held back.
TEST_F(SaveSafety, ASaveNeverReplacesItsOwnFileThatAnotherProgramChanged) {
  const fs::path file = Data("reg.ks");
  for (bool firstSavesFirst : {true, false}) {
    SCOPED_TRACE(firstSavesFirst ? "first saves first" : "second saves first");
    {
      ComPtr<IKSDataset> d = NewDataset();
      Build(d, 2, 3, 1);
      ASSERT_EQ(d->Save(B(file.string())), S_OK);
      session_->RemoveDataset(d);
    }
    ComPtr<tessel::CKSSession> s1, s2;
    ComPtr<IKSDataset> a = OtherProgram(s1), b = OtherProgram(s2);
    ASSERT_EQ(a->Load(B(file.string())), S_OK);
    ASSERT_EQ(b->Load(B(file.string())), S_OK);
    SetVersion(a, 2);
    SetVersion(b, 3);
    IKSDataset* saver = firstSavesFirst ? a.Get() : b.Get();
    IKSDataset* late = firstSavesFirst ? b.Get() : a.Get();
    const int saved = firstSavesFirst ? 2 : 3, lost = firstSavesFirst ? 3 : 2;
    ASSERT_EQ(saver->Save(B(file.string())), S_OK);
    EXPECT_EQ(late->Save(B(file.string())), KS_E_FILE_CHANGED);
    EXPECT_EQ(LastFileError(late), 0);
    EXPECT_TRUE(IsModified(late));
    EXPECT_EQ(VersionOf(file), saved);
    EXPECT_EQ(FilesIn(Data("")), std::vector<std::string>{"reg.ks"});
    // The saver's own version: its next save goes on.
    SetVersion(saver, saved + 10);
    ASSERT_EQ(saver->Save(B(file.string())), S_OK);
    EXPECT_EQ(VersionOf(file), saved + 10);
    // Asked to, the late one replaces only the version its save was refused
    // for (the one its user was asked about): the saver's newer one is
    // refused in its turn; asked about that one, it replaces it; now the
    // saver is refused.
    EXPECT_EQ(FileOf(late)->SaveWith(B(file.string()), KS_SAVE_REPLACE_CHANGED), KS_E_FILE_CHANGED);
    EXPECT_EQ(VersionOf(file), saved + 10);
    EXPECT_TRUE(IsModified(late));
    ASSERT_EQ(FileOf(late)->SaveWith(B(file.string()), KS_SAVE_REPLACE_CHANGED), S_OK);
    EXPECT_FALSE(IsModified(late));
    EXPECT_EQ(VersionOf(file), lost);
    SetVersion(saver, saved + 20);
    EXPECT_EQ(saver->Save(B(file.string())), KS_E_FILE_CHANGED);
    EXPECT_EQ(VersionOf(file), lost);
    // Elsewhere: no version to keep.
    ASSERT_EQ(saver->Save(B(Data("copy.ks").string())), S_OK);
    EXPECT_EQ(VersionOf(Data("copy.ks")), saved + 20);
    fs::remove(Data("copy.ks"));
  }
}

// A folder whose filesystem offers no locks (an NFS mount whose lock daemon
// cannot be reached), for the register and for the work copies: a new
// register is saved, loaded and saved again, and the version alone still
// keeps another program's save from being replaced unasked.
TEST_F(SaveSafety, AFolderWithoutLocksIsSavedToAndLoadedFromGuardedByTheVersion) {
  if (!files_test::NfsShimLoaded()) GTEST_SKIP() << "runs under the NFS shim only";
  files_test::NoLocksUnder noLocks(Data("reg.ks").parent_path().parent_path().string());
  const fs::path file = Data("reg.ks");
  ComPtr<IKSDataset> d = NewDataset();
  Build(d, 2, 3, 1);
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  EXPECT_EQ(VersionOf(file), 1);
  ComPtr<tessel::CKSSession> s1, s2;
  ComPtr<IKSDataset> mine = OtherProgram(s1), other = OtherProgram(s2);
  ASSERT_EQ(mine->Load(B(file.string())), S_OK);
  ASSERT_EQ(other->Load(B(file.string())), S_OK);
  SetVersion(mine, 2);
  ASSERT_EQ(mine->Save(B(file.string())), S_OK);
  EXPECT_EQ(VersionOf(file), 2);
  SetVersion(other, 3);
  EXPECT_EQ(other->Save(B(file.string())), KS_E_FILE_CHANGED);
  EXPECT_EQ(VersionOf(file), 2);
  ASSERT_EQ(FileOf(other)->SaveWith(B(file.string()), KS_SAVE_REPLACE_CHANGED), S_OK);
  EXPECT_EQ(VersionOf(file), 3);
  EXPECT_EQ(FilesIn(Data("")), std::vector<std::string>{"reg.ks"});
}

// "Replace it?" answered yes replaces only the version the user was asked
// about (the one the refused save found): a third program's save that
// lands before the replacing save begins, or while it writes, is refused
// in its turn and is then the version asked about.
TEST_F(SaveSafety, AReplacementReplacesOnlyTheVersionAskedAbout) {
  const fs::path file = Data("reg.ks");
  for (const bool whileWriting : {false, true}) {
    SCOPED_TRACE(whileWriting ? "the third save lands while the replacement writes" : "before it begins");
    {
      ComPtr<IKSDataset> d = NewDataset();
      Build(d, 2, 3, 1);
      ASSERT_EQ(d->Save(B(file.string())), S_OK);
      session_->RemoveDataset(d);
    }
    ComPtr<tessel::CKSSession> s1, s2, s3;
    ComPtr<IKSDataset> mine = OtherProgram(s1), second = OtherProgram(s2), third = OtherProgram(s3);
    for (IKSDataset* d : {mine.Get(), second.Get(), third.Get()}) ASSERT_EQ(d->Load(B(file.string())), S_OK);
    SetVersion(second, 2);
    ASSERT_EQ(second->Save(B(file.string())), S_OK);
    SetVersion(mine, 5);
    EXPECT_EQ(mine->Save(B(file.string())), KS_E_FILE_CHANGED);  // asked about version 2
    // The third program saves (its own load's version, asked and answered
    // yes there) between the question and the rename.
    SetVersion(third, 3);
    auto thirdSaves = [&] { ASSERT_EQ(FileOf(third)->SaveWith(B(file.string()), KS_SAVE_REPLACE_CHANGED), S_OK); };
    ComPtr<EventSink> sink = Listen(mine);
    if (whileWriting)
      sink->atNextStep = thirdSaves;
    else
      thirdSaves();
    EXPECT_EQ(FileOf(mine)->SaveWith(B(file.string()), KS_SAVE_REPLACE_CHANGED), KS_E_FILE_CHANGED);
    EXPECT_EQ(VersionOf(file), 3);
    EXPECT_TRUE(IsModified(mine));
    EXPECT_EQ(FilesIn(Data("")), std::vector<std::string>{"reg.ks"});
    // Asked about version 3 and answered yes: replaced.
    sink->atNextStep = nullptr;
    ASSERT_EQ(FileOf(mine)->SaveWith(B(file.string()), KS_SAVE_REPLACE_CHANGED), S_OK);
    EXPECT_EQ(VersionOf(file), 5);
    EXPECT_FALSE(IsModified(mine));
    // Its own version from here on: a plain save goes on.
    SetVersion(mine, 6);
    EXPECT_EQ(mine->Save(B(file.string())), S_OK);
    EXPECT_EQ(VersionOf(file), 6);
  }
}

// The file changed behind the program between its load and its save: in
// place, replaced by another file, or changed while the save runs (after
// the save's first look, before its rename). The file stays as the other
// program left it; a file removed meanwhile is written again.
TEST_F(SaveSafety, AFileChangedBehindTheProgramIsNotReplaced) {
  const fs::path file = Data("reg.ks");
  const fs::path other = Data("other.ks");
  {
    ComPtr<IKSDataset> d = NewDataset();
    Build(d, 2, 3, 7);
    ASSERT_EQ(d->Save(B(other.string())), S_OK);
    session_->RemoveDataset(d);
  }
  struct Case {
    const char* what;
    std::function<void()> change;
    bool duringTheSave;
    int expected;  // the version in the file afterwards
  } cases[] = {
      {"replaced by another register", [&] { fs::copy_file(other, file, fs::copy_options::overwrite_existing); },
       false, 7},
      {"replaced while the save runs",
       [&] {
         fs::copy_file(other, Data("next.ks"));
         fs::rename(Data("next.ks"), file);
       },
       true, 7},
      {"touched", [&] { fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5)); }, false, 1},
      {"removed", [&] { fs::remove(file); }, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    ComPtr<IKSDataset> d = NewDataset();
    Build(d, 2, 3, 1);
    ASSERT_EQ(d->Save(B(file.string())), S_OK);
    SetVersion(d, 2);
    ComPtr<EventSink> sink = Listen(d);
    if (c.duringTheSave)
      sink->atNextStep = c.change;
    else
      c.change();
    const HRESULT hr = d->Save(B(file.string()));
    if (c.expected == 2) {
      EXPECT_EQ(hr, S_OK);
    } else {
      EXPECT_EQ(hr, KS_E_FILE_CHANGED);
      EXPECT_TRUE(IsModified(d));
    }
    if (c.duringTheSave) {
      EXPECT_GT(sink->steps, 1);
    }
    EXPECT_EQ(VersionOf(file), c.expected);
    const auto files = FilesIn(Data(""));
    EXPECT_EQ(files, (std::vector<std::string>{"other.ks", "reg.ks"}));
    session_->RemoveDataset(d);
  }
}

// Programs saving one register at once, each adding one to a counter of
// its own load and loading again when refused: no save replaces another
// unasked, so no addition is lost.
TEST_F(SaveSafety, ConcurrentSavesOfOneRegisterLoseNothing) {
  const fs::path file = Data("reg.ks");
  {
    ComPtr<IKSDataset> d = NewDataset();
    Build(d, 2, 20, 0);
    ASSERT_EQ(d->Save(B(file.string())), S_OK);
    session_->RemoveDataset(d);
  }
  constexpr int kPrograms = 3;
  constexpr int kSaves = 40;
  files_test::RunProgramsAtOnce(kPrograms, [&](int) {
    ComPtr<tessel::CKSSession> s;
    ComPtr<IKSDataset> d = OtherProgram(s);
    for (int done = 0; done < kSaves;) {
      if (d->Load(B(file.string())) != S_OK) return 10;
      _variant_t v;
      d->GetProperty(B("version"), &v);
      SetVersion(d, v.lVal + 1);
      const HRESULT hr = d->Save(B(file.string()));
      if (hr == S_OK)
        ++done;
      else if (hr != KS_E_FILE_CHANGED)
        return 11;
    }
    _exit(0);  // without the session's teardown
  });
  EXPECT_EQ(VersionOf(file), kPrograms * kSaves);
  EXPECT_EQ(FilesIn(Data("")), std::vector<std::string>{"reg.ks"});
}

// A save whose folder flush fails after the rename is done, not confirmed:
// its own code, the dataset unmodified, the file whole, the reason kept.
// A target that is no file, a loop of links, a name too long or a folder
// that does not exist are refused with their own reasons, nothing written.
TEST_F(SaveSafety, ASaveTellsWhatIsOnDiskAndWhyATargetIsRefused) {
  const fs::path file = Data("reg.ks");
  ComPtr<IKSDataset> d = NewDataset();
  Build(d, 2, 3, 1);
  files::failure_points::Arm("replace.after-rename");
  EXPECT_EQ(d->Save(B(file.string())), KS_S_NOT_CONFIRMED);
  EXPECT_TRUE(SUCCEEDED(KS_S_NOT_CONFIRMED));
  EXPECT_FALSE(IsModified(d));
  EXPECT_EQ(LastFileError(d), EIO);
  EXPECT_EQ(VersionOf(file), 1);
  SetVersion(d, 2);
  EXPECT_EQ(d->Save(B(file.string())), S_OK);  // its own version, confirmed
  EXPECT_EQ(LastFileError(d), 0);

  ASSERT_EQ(mkfifo(Data("pipe.ks").c_str(), 0600), 0);
  fs::create_directory(Data("folder.ks"));
  fs::create_symlink("loop2.ks", Data("loop1.ks"));
  fs::create_symlink("loop1.ks", Data("loop2.ks"));
  struct Case {
    std::string name;
    HRESULT expected;
    int error;
  } cases[] = {
      {"pipe.ks", KS_E_NOT_A_FILE, EINVAL},
      {"folder.ks", KS_E_IS_FOLDER, EISDIR},
      {"loop1.ks", KS_E_LINK_LOOP, ELOOP},
      {std::string(256, 'x') + ".ks", KS_E_NAME_TOO_LONG, ENAMETOOLONG},
      {"no folder/reg.ks", STG_E_PATHNOTFOUND, ENOENT},
  };
  SetVersion(d, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    const auto before = FilesIn(Data(""));
    EXPECT_EQ(d->Save(B(Data(c.name).string())), c.expected);
    EXPECT_EQ(LastFileError(d), c.error);
    EXPECT_EQ(FilesIn(Data("")), before);
    EXPECT_TRUE(IsModified(d));
  }
  EXPECT_EQ(VersionOf(file), 2);
}

// A file removed frees its number, and the file a save makes next may get
// it: the program that knew the removed file, then saved under a new name,
// saves under that name again without being told that another program
// changed it. (Rounds, as the filesystem reuses a number when it will.)
TEST_F(SaveSafety, ANewFileWithTheNumberOfARemovedKnownOneIsNotTakenForIt) {
  int reused = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const fs::path old = Data("old.ks"), fresh = Data("new " + std::to_string(round) + ".ks");
    ComPtr<IKSDataset> d = NewDataset();
    Build(d, 1, 3, 1);
    ASSERT_EQ(d->Save(B(old.string())), S_OK);
    struct stat st {};
    ASSERT_EQ(stat(old.c_str(), &st), 0);
    const ino_t number = st.st_ino;
    fs::remove(old);
    SetVersion(d, 2);
    ASSERT_EQ(d->Save(B(fresh.string())), S_OK);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    reused += st.st_ino == number;
    SetVersion(d, 3);
    EXPECT_EQ(d->Save(B(fresh.string())), S_OK);
    EXPECT_EQ(VersionOf(fresh), 3);
  }
  RecordProperty("numbers reused", reused);
}

// A file the program loaded or saved is known by its identity and its name,
// not by the name it saved to last: another program's version is not
// replaced after a save elsewhere (a backup), nor through another spelling
// of the path, a linked folder or another name of the file (a hard link),
// nor when it was changed in place with its time set back (only its change
// time tells). Each case: the program loads the register, another program
// changes it, the program does what the case says and saves; the save is
// refused and the other program's version stays.
TEST_F(SaveSafety, AKnownFileIsCheckedWhateverNameItIsSavedByAndWhatWasSavedBetween) {
  const fs::path file = Data("reg.ks");
  const fs::path link = Data("second name.ks");
  const fs::path folderLink = dir_ / "linked folder";
  fs::create_directory_symlink(Data(""), folderLink);
  // Another program's save of version 5, as it saves: a new file renamed
  // over the register.
  auto otherSaves = [&] {
    ComPtr<tessel::CKSSession> s;
    ComPtr<IKSDataset> d = OtherProgram(s);
    ASSERT_EQ(d->Load(B(file.string())), S_OK);
    SetVersion(d, 5);
    ASSERT_EQ(d->Save(B(file.string())), S_OK);
  };
  // Another program's version 5 written into the register in place, its
  // size and modification time as they were (a copy that keeps times, a
  // restore): only the change time moves.
  auto otherWritesInPlace = [&] {
    {
      ComPtr<tessel::CKSSession> s;
      ComPtr<IKSDataset> d = OtherProgram(s);
      ASSERT_EQ(d->Load(B(file.string())), S_OK);
      SetVersion(d, 5);
      ASSERT_EQ(d->Save(B(Data("version 5.ks").string())), S_OK);
    }
    const std::string bytes = ReadBytes(Data("version 5.ks"));
    fs::remove(Data("version 5.ks"));
    ASSERT_EQ(bytes.size(), fs::file_size(file));
    const auto time = fs::last_write_time(file);
    // The clock of file times moves by ticks of a few milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(file, std::ios::in | std::ios::out | std::ios::binary) << bytes;
    fs::last_write_time(file, time);
  };
  struct Case {
    const char* what;
    fs::path loadedAs;
    std::function<void(IKSDataset*)> meanwhile;  // the other program's change, and what this one does
    fs::path savedAs;
    int there = 5;  // the version at the name saved to, which stays
  } cases[] = {
      {"after a save elsewhere", file,
       [&](IKSDataset* d) {
         otherSaves();
         SetVersion(d, 2);
         ASSERT_EQ(d->Save(B(Data("backup.ks").string())), S_OK);
       },
       file},
      {"by another spelling", file, [&](IKSDataset*) { otherSaves(); }, Data("./sub/../reg.ks")},
      {"through a linked folder", file, [&](IKSDataset*) { otherSaves(); }, folderLink / "reg.ks"},
      {"changed in place, its time set back", file, [&](IKSDataset*) { otherWritesInPlace(); }, file},
      {"loaded by one name, changed in place, saved by the other", file, [&](IKSDataset*) { otherWritesInPlace(); },
       link},
      // Its own name keeps the program's version while the other's save
      // renames a new file over the register's name: the link count, and
      // so the change time, of the file the program loaded moves.
      {"saved through a name that another program's save took apart", link, [&](IKSDataset*) { otherSaves(); }, link,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(Data(""))) fs::remove(e.path());
    fs::create_directory(Data("sub"));
    {
      ComPtr<IKSDataset> d = NewDataset();
      Build(d, 2, 3, 1);
      ASSERT_EQ(d->Save(B(file.string())), S_OK);
      session_->RemoveDataset(d);
    }
    fs::create_hard_link(file, link);
    ComPtr<tessel::CKSSession> s;
    ComPtr<IKSDataset> d = OtherProgram(s);
    ASSERT_EQ(d->Load(B(c.loadedAs.string())), S_OK);
    c.meanwhile(d);
    const std::string theirs = ReadBytes(c.savedAs);
    SetVersion(d, 3);
    EXPECT_EQ(d->Save(B(c.savedAs.string())), KS_E_FILE_CHANGED);
    EXPECT_TRUE(IsModified(d));
    EXPECT_EQ(ReadBytes(c.savedAs), theirs);
    EXPECT_EQ(VersionOf(c.savedAs), c.there);
    // Asked to, it replaces it.
    ASSERT_EQ(FileOf(d)->SaveWith(B(c.savedAs.string()), KS_SAVE_REPLACE_CHANGED), S_OK);
    EXPECT_EQ(VersionOf(c.savedAs), 3);
  }
  fs::remove(folderLink);
}
