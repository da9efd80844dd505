// Compound files through the project's storage layer. No ODBC header may be
// included here (see xls_storage.h).
#include "xls_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "files/file_ops.h"
#include "files/replacement_file.h"
#include "storage/storage.h"
#include "text/text.h"

namespace dbx::xls_store {

namespace {

std::string Code(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
  return b;
}

std::string Errno(int e) { return "errno " + std::to_string(e); }

// A descriptor closed with its object.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

// Whether `name` is a name files::TempPathBeside gives the new file of a
// replacement of some file beside it (".<name>.<random>.tmp").
bool IsNewFileOfAReplacement(std::string_view name) {
  for (std::size_t n = 1; n + 1 < name.size(); ++n)
    if (files::IsTempNameOf(name, name.substr(1, n))) return true;
  return false;
}

// Whether the descriptor `fd` of this process holds an exclusive flock: the
// kernel lists the locks a descriptor holds in its fdinfo, one
// "lock:\t1: FLOCK  ADVISORY  WRITE <pid> <device>:<inode> 0 EOF" line each.
bool HoldsExclusiveFlock(int fd) {
  Fd info(::open(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
  if (info.fd < 0) return false;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(info.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("lock:", 0) != 0) continue;
    std::istringstream words(line);
    bool flock = false, write = false;
    for (std::string word; words >> word;) {
      flock |= word == "FLOCK";
      write |= word == "WRITE";
    }
    if (flock && write) return true;
  }
  return false;
}

// Whether a descriptor of this process holds the file (device, inode) under
// an exclusive flock.
bool LockedHere(dev_t device, ino_t inode) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return false;
  const int own = ::dirfd(d);
  bool held = false;
  while (!held) {
    const dirent* e = ::readdir(d);
    if (!e) break;
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || st.st_dev != device || st.st_ino != inode) continue;
    held = HoldsExclusiveFlock(static_cast<int>(fd));
  }
  ::closedir(d);
  return held;
}

// Whether `path` is a file its caller prepared for the workbook and puts in
// place itself: the new file of a replacement of the caller's target (named
// as files::TempPathBeside names them, a regular file, not a link), which a
// descriptor of this process holds under an exclusive lock until its
// rename. The workbook is written into that file as it is: a new file of
// the driver's own beside it, renamed over it, would leave the caller's
// lock on a file that is gone and the workbook unguarded until the
// caller's rename. `st` receives the file's status.
bool PreparedByTheCaller(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) != 0 || !S_ISREG(st->st_mode)) return false;
  const std::size_t slash = path.rfind('/');
  if (!IsNewFileOfAReplacement(slash == std::string::npos ? std::string_view(path)
                                                          : std::string_view(path).substr(slash + 1)))
    return false;
  return LockedHere(st->st_dev, st->st_ino);
}

// A file that lives in memory only, for the storage layer, which opens its
// files by name and locks them: a prepared file is read through a copy
// here (the storage layer's lock would meet its caller's), and every
// workbook is made here before it goes into its file.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("workbook", MFD_CLOEXEC)), error_(fd_ < 0 ? errno : 0) {}
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // 0, or the errno of its creation.
  int Error() const { return error_; }
  int Descriptor() const { return fd_; }
  // The name the storage layer opens it by.
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
  int error_;
};

// Copies the first `size` bytes of `from` over the start of `to` and cuts
// `to` there: 0 or an errno. `goOn` (when given) is asked before every
// kBytesPerStep bytes; false stops the copy (ECANCELED).
int CopyBytes(int from, int to, std::uint64_t size, const std::function<bool()>& goOn = {}) {
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kBytesPerStep)));
  std::uint64_t done = 0;
  while (done < size) {
    if (goOn && !goOn()) return ECANCELED;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buffer.size()));
    const ssize_t got = ::pread(from, buffer.data(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return EIO;  // shorter than its size a moment ago
    std::size_t put = 0;
    while (put < static_cast<std::size_t>(got)) {
      const ssize_t n =
          ::pwrite(to, buffer.data() + put, static_cast<std::size_t>(got) - put, static_cast<off_t>(done + put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;
      put += static_cast<std::size_t>(n);
    }
    done += static_cast<std::uint64_t>(got);
  }
  return ::ftruncate(to, static_cast<off_t>(size)) != 0 ? errno : 0;
}

// Copies the prepared file at `path` (of status `st`) into `copy`.
int CopyPrepared(const std::string& path, const struct stat& st, const MemoryFile& copy,
                 const std::function<bool()>& goOn) {
  Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.fd < 0) return errno;
  struct stat now {};
  if (::fstat(in.fd, &now) != 0) return errno;
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return ESTALE;  // replaced meanwhile
  return CopyBytes(in.fd, copy.Descriptor(), static_cast<std::uint64_t>(now.st_size), goOn);
}

// Writes the made workbook `made` into the prepared file at `path` (of
// status `st`). Its caller flushes it before it puts it in place.
int WriteIntoPrepared(const std::string& path, const struct stat& st, const MemoryFile& made) {
  struct stat size {};
  if (::fstat(made.Descriptor(), &size) != 0) return errno;
  Fd out(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (out.fd < 0) return errno;
  struct stat now {};
  if (::fstat(out.fd, &now) != 0) return errno;
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return ESTALE;
  if (const int e = CopyBytes(made.Descriptor(), out.fd, static_cast<std::uint64_t>(size.st_size))) return e;
  const int fd = std::exchange(out.fd, -1);
  return ::close(fd) != 0 ? errno : 0;
}

}  // namespace

ReadResult ReadStream(const std::string& path, const std::string& stream, std::vector<std::uint8_t>& out,
                      std::string& error, const std::function<bool()>& goOn, std::size_t limit) {
  out.clear();
  std::string source = path;
  std::optional<MemoryFile> copy;
  struct stat prepared {};
  if (PreparedByTheCaller(path, &prepared)) {
    int e = copy.emplace().Error();
    if (!e) e = CopyPrepared(path, prepared, *copy, goOn);
    if (e == ECANCELED) return ReadResult::Stopped;
    if (e) {
      error = "cannot read " + path + " (" + Errno(e) + ")";
      return ReadResult::Failed;
    }
    source = copy->Path();
  }
  HRESULT hr = StgIsStorageFile(source.c_str());
  if (hr == S_FALSE) return ReadResult::NotCompound;
  if (FAILED(hr)) {
    error = "cannot read " + path + " (" + Code(hr) + ")";
    return ReadResult::Failed;
  }
  ComPtr<IStorage> root;
  hr = StgOpenStorage(source.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.Put());
  if (FAILED(hr)) {
    error = "cannot open the compound file " + path + " (" + Code(hr) + ")";
    return ReadResult::Failed;
  }
  std::u16string name = text::Utf8ToUtf16(stream);
  ComPtr<IStream> stm;
  hr = root->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stm.Put());
  if (hr == STG_E_FILENOTFOUND) return ReadResult::NoStream;
  STATSTG st{};
  if (SUCCEEDED(hr)) hr = stm->Stat(&st, STATFLAG_NONAME);
  if (FAILED(hr)) {
    error = "cannot open the stream " + stream + " of " + path + " (" + Code(hr) + ")";
    return ReadResult::Failed;
  }
  // The stream size was checked against the file when it was opened.
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(st.cbSize, limit)));
  std::size_t done = 0;
  while (done < out.size()) {
    if (goOn && !goOn()) {
      out.clear();
      return ReadResult::Stopped;
    }
    ULONG want = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, kBytesPerStep));
    ULONG got = 0;
    hr = stm->Read(out.data() + done, want, &got);
    if (FAILED(hr) || got == 0) {
      error = "cannot read the stream " + stream + " of " + path;
      out.clear();
      return ReadResult::Failed;
    }
    done += got;
  }
  return ReadResult::Ok;
}

bool WriteSingleStream(const std::string& path, const std::string& stream, const std::vector<std::uint8_t>& data,
                       std::string& error, const std::function<bool()>& goOn, bool* stopped) {
  if (stopped) *stopped = false;
  struct stat prepared {};
  const bool inPlace = PreparedByTheCaller(path, &prepared);
  // Any other file is replaced whole: by a new file beside it (beside the
  // file its links name), locked until it is renamed over it. A file that
  // cannot be replaced is refused here, before anything is written.
  files::ReplacementFile replacement;
  if (!inPlace) {
    if (const int e = replacement.Open(path)) {
      error = "cannot replace " + path + " (" + Errno(e) + ")";
      return false;
    }
  }
  MemoryFile made;
  HRESULT hr = made.Error() ? STG_E_INSUFFICIENTMEMORY : S_OK;
  bool halted = false;
  if (SUCCEEDED(hr)) {
    ComPtr<IStorage> root;
    hr = StgCreateDocfile(made.Path().c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, root.Put());
    if (SUCCEEDED(hr)) {
      std::u16string name = text::Utf8ToUtf16(stream);
      ComPtr<IStream> stm;
      hr = root->CreateStream(name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, stm.Put());
      std::size_t done = 0;
      while (SUCCEEDED(hr) && done < data.size()) {
        if (goOn && !goOn()) {
          halted = true;
          break;
        }
        ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size() - done, kBytesPerStep));
        ULONG written = 0;
        hr = stm->Write(data.data() + done, n, &written);
        done += written;
      }
      stm.Reset();
      if (SUCCEEDED(hr) && !halted) hr = root->Commit(STGC_DEFAULT);
    }
  }
  // Once more before the workbook goes into its file.
  if (SUCCEEDED(hr) && !halted && goOn && !goOn()) halted = true;
  // Until here the file is as it was (a new file beside it goes with
  // `replacement`).
  if (halted) {
    error = "the writing of " + path + " was stopped";
    if (stopped) *stopped = true;
    return false;
  }
  if (FAILED(hr)) {
    error = "cannot write " + path + " (" + Code(hr) + ")";
    return false;
  }
  if (inPlace) {
    if (const int e = WriteIntoPrepared(path, prepared, made)) {
      error = "cannot write " + path + " (" + Errno(e) + ")";
      return false;
    }
    return true;
  }
  struct stat size {};
  int e = ::fstat(made.Descriptor(), &size) != 0 ? errno : 0;
  if (!e) e = CopyBytes(made.Descriptor(), replacement.Descriptor(), static_cast<std::uint64_t>(size.st_size));
  if (e) {
    error = "cannot write " + path + " (" + Errno(e) + ")";
    return false;
  }
  // 0 also when the folder's flush after the rename failed: the workbook is
  // in place then, only not yet confirmed on the disk.
  if ((e = replacement.Commit()) != 0) {
    error = "cannot replace " + path + " (" + Errno(e) + ")";
    return false;
  }
  return true;
}

}  // namespace dbx::xls_store
