/*
 * Wraps one POSIX file descriptor with positioned reads and writes, and turns errno values into
 * structured-storage codes that are thrown as COM errors. A handle gets its descriptor from
 * OpenExisting, Create or Adopt, each of which first closes the one it held and accepts regular
 * files only; the other calls then work on that descriptor. Writes and truncations pass through
 * BeforeWrite and syncs through BeforeSync, where process-wide counters let a test make a chosen
 * call fail before the system is asked. With write-behind on, WriteAt also calls Sync from time to
 * time.
 */
#include "file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cfb_format.h"
#include "com/com_error.h"
#include "files/file_lock.h"
#include "storage/testing.h"

namespace {
long g_writesBeforeFault = -1;  // < 0: no fault injected
int g_faultErrno = 0;
// Counts truncations as well as writes. The setters below do not reset it, so a test compares two
// readings.
long g_writeCount = 0;
long g_syncsBeforeFault = -1;
int g_syncFaultErrno = 0;
long g_syncCount = 0;

// The test hook: counts the write and fails it when a fault is due.
void BeforeWrite() {
  ++g_writeCount;
  if (g_writesBeforeFault >= 0) {
    // The countdown stays at 0 once it gets there, so the fault lasts until it is cleared. With 2
    // writes before an ENOSPC fault, two calls pass, and the third and later ones throw
    // STG_E_MEDIUMFULL.
    if (g_writesBeforeFault == 0) COM_THROW(cfb::WriteErrorToHresult(g_faultErrno));
    --g_writesBeforeFault;
  }
}

// Works as BeforeWrite does but with its own countdown, so write and sync faults can be set
// independently. The syncs that write-behind starts are counted here too.
void BeforeSync() {
  ++g_syncCount;
  if (g_syncsBeforeFault >= 0) {
    if (g_syncsBeforeFault == 0) COM_THROW(cfb::WriteErrorToHresult(g_syncFaultErrno));
    --g_syncsBeforeFault;
  }
}
}  // namespace

namespace storage_testing {
void SetFileWriteFault(long writesBeforeFailure, int errnum) {
  // A negative count becomes 0, which fails the very next write; stored as it is, it would mean
  // that no fault is set.
  g_writesBeforeFault = writesBeforeFailure < 0 ? 0 : writesBeforeFailure;
  g_faultErrno = errnum;
}
void ClearFileWriteFault() { g_writesBeforeFault = -1; }
long FileWriteCount() { return g_writeCount; }
void SetFileSyncFault(long syncsBeforeFailure, int errnum) {
  g_syncsBeforeFault = syncsBeforeFailure < 0 ? 0 : syncsBeforeFailure;
  g_syncFaultErrno = errnum;
}
void ClearFileSyncFault() { g_syncsBeforeFault = -1; }
long FileSyncCount() { return g_syncCount; }
}  // namespace storage_testing

namespace cfb {

namespace {
// How many bytes a write-behind writer leaves unsynced at most.
constexpr std::uint64_t kWriteBehindBytes = std::uint64_t(16) << 20;

// Cuts the path at its last slash: "a/b" asks for "a". For "/b" the cut would leave an empty
// string, so the root is named outright, and a path without a slash lies in the current directory,
// which is taken to exist.
bool DirectoryOfExists(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return true;
  std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

HRESULT OpenErrorToHresult(int err, const std::string& path) {
  switch (err) {
    case ENOENT:
      return DirectoryOfExists(path) ? STG_E_FILENOTFOUND : STG_E_PATHNOTFOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
      return STG_E_PATHNOTFOUND;
    case EEXIST:
      return STG_E_FILEALREADYEXISTS;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return STG_E_ACCESSDENIED;
    case EMFILE:
    case ENFILE:
      return STG_E_TOOMANYOPENFILES;
    case ENOSPC:
    case EDQUOT:
      return STG_E_MEDIUMFULL;
    case ENOMEM:
      return STG_E_INSUFFICIENTMEMORY;
    default:
      return STG_E_ACCESSDENIED;
  }
}

HRESULT ReadErrorToHresult(int err) { return err == ENOMEM ? STG_E_INSUFFICIENTMEMORY : STG_E_READFAULT; }

// EBADF counts as access denied because pwrite also gives it for a descriptor that is not open for
// writing.
HRESULT WriteErrorToHresult(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return STG_E_MEDIUMFULL;
    case EROFS:
    case EACCES:
    case EPERM:
    case EBADF:
      return STG_E_ACCESSDENIED;
    case ENOMEM:
      return STG_E_INSUFFICIENTMEMORY;
    default:
      return STG_E_WRITEFAULT;
  }
}

FileHandle::~FileHandle() { Close(); }

void FileHandle::Close() {
  if (fd_ >= 0) ::close(fd_);  // also drops the lock
  // Reset so that a second Close, or the destructor, cannot close a number the process has since
  // given to another file.
  fd_ = -1;
}

void FileHandle::OpenExisting(const std::string& path, bool writable) {
  Close();
  int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) COM_THROW(OpenErrorToHresult(errno, path));
  fd_ = fd;
  writable_ = writable;
  created_ = false;
  struct stat st {};
  // A directory can be opened for reading, so a successful open is not enough: the type is checked
  // on the open descriptor itself.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    Close();
    COM_THROW(STG_E_ACCESSDENIED);
  }
}

void FileHandle::Create(const std::string& path, bool replace) {
  Close();
  // O_EXCL makes the existence test and the creation one step, so created_ is true only when this
  // very call made the file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  created_ = fd >= 0;
  // There is no O_TRUNC here: the old content has to survive until the caller holds the lock,
  // since another process may be using the file.
  if (fd < 0 && errno == EEXIST && replace) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) COM_THROW(OpenErrorToHresult(errno, path));
  fd_ = fd;
  writable_ = true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    Close();
    COM_THROW(STG_E_ACCESSDENIED);
  }
}

void FileHandle::Adopt(int fd) {
  Close();
  // The duplicate has its own number but shares the open file, and so its access mode, with the
  // caller's descriptor. Closing one leaves the other open.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) COM_THROW(errno == EBADF ? STG_E_INVALIDHANDLE : STG_E_TOOMANYOPENFILES);
  fd_ = own;
  writable_ = true;
  created_ = false;
  struct stat st {};
  const int flags = ::fcntl(fd_, F_GETFL);
  // writable_ was set without asking, so a descriptor open only for reading or only for writing
  // must be refused here.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || (flags & O_ACCMODE) != O_RDWR) {
    Close();
    COM_THROW(STG_E_ACCESSDENIED);
  }
}

void FileHandle::Lock(LockKind kind) {
  // The program's one lock rule (files/file_lock.h): on a folder without
  // locks the file is opened all the same, as every other writer there
  // does (nothing can be told by locks there).
  const files::LockResult r =
      files::LockFile(fd_, kind == LockKind::kExclusive ? files::LockWant::kExclusive : files::LockWant::kShared);
  if (r == files::LockResult::kHeld) COM_THROW(STG_E_SHAREVIOLATION);
  if (r == files::LockResult::kFailed) COM_THROW(STG_E_LOCKVIOLATION);
}

std::uint64_t FileHandle::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) COM_THROW(ReadErrorToHresult(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::size_t FileHandle::ReadAt(std::uint64_t off, void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      // A signal arrived before any byte was moved; the same range is tried again.
      if (errno == EINTR) continue;
      COM_THROW(ReadErrorToHresult(errno));
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

void FileHandle::WriteAt(std::uint64_t off, const void* buf, std::size_t n) {
  // One call counts as one write, however many pwrite calls it takes, and an injected fault comes
  // before any byte is written.
  BeforeWrite();
  const auto* p = static_cast<const std::uint8_t*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      COM_THROW(WriteErrorToHresult(errno));
    }
    // Without this a pwrite that makes no progress would keep the loop running forever.
    if (r == 0) COM_THROW(STG_E_WRITEFAULT);
    done += static_cast<std::size_t>(r);
  }
  if (writeBehind_) {
    // With writes of 64 KB the 256th brings the sum to 16 MB and starts a sync.
    unsent_ += n;
    if (unsent_ >= kWriteBehindBytes) {
      unsent_ = 0;
      // A failure is thrown here: the error is told once, a later Sync on
      // the same file would not see it again.
      Sync();
    }
  }
}

void FileHandle::SetWriteBehind(bool on) {
  // Switching either way only restarts the count; bytes already written are not synced here.
  writeBehind_ = on;
  unsent_ = 0;
}

void FileHandle::Truncate(std::uint64_t size) {
  BeforeWrite();
  int r;
  do {
    r = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  if (r != 0) COM_THROW(WriteErrorToHresult(errno));
}

void FileHandle::Sync() {
  BeforeSync();
  // EINVAL and EROFS mean that the file does not support syncing, which is not a lost write, so
  // they are passed over.
  if (::fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS) COM_THROW(WriteErrorToHresult(errno));
}

void FileHandle::Times(std::uint64_t* mtime, std::uint64_t* ctime, std::uint64_t* atime) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) COM_THROW(ReadErrorToHresult(errno));
  *mtime = FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  *ctime = FileTimeFromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  *atime = FileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
}

}  // namespace cfb
