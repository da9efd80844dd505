#include "files/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "files/failure_points.h"
#include "files/file_lock.h"
#include "files/paths.h"

namespace files {
namespace {

std::string Str(std::string_view s) { return std::string(s); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

int WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

int SyncDirectoryOf(std::string_view path) {
  std::string dir = ParentDirectory(path);
  Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return errno;
  if (fsync(d.fd) != 0 && errno != EINVAL) return errno;
  return 0;
}

}  // namespace

bool Exists(std::string_view path) {
  struct stat st;
  return lstat(Str(path).c_str(), &st) == 0;
}

bool IsRegularFile(std::string_view path) {
  struct stat st;
  return stat(Str(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int CheckReadable(std::string_view path) {
  Fd f(open(Str(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return errno;
  struct stat st;
  if (fstat(f.fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return 0;
}

int CheckWritableIfExists(std::string_view path) {
  std::string p = Str(path);
  if (access(p.c_str(), F_OK) != 0) return errno == ENOENT ? 0 : errno;
  return access(p.c_str(), W_OK) == 0 ? 0 : errno;
}

namespace {
FileIdentity IdentityOfStat(const struct stat& st) {
  FileIdentity id;
  id.exists = true;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::int64_t>(st.st_size);
  id.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}
}  // namespace

int IdentityOf(std::string_view path, FileIdentity* out) {
  *out = FileIdentity{};
  struct stat st;
  if (stat(Str(path).c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  *out = IdentityOfStat(st);
  return 0;
}

FileIdentity IdentityOfDescriptor(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {};
  return IdentityOfStat(st);
}

int CopyFile(std::string_view from, std::string_view to) { return CopyFile(from, to, {}); }

int CopyFile(std::string_view from, std::string_view to,
             const std::function<bool(std::uint64_t done, std::uint64_t total)>& copied, FileIdentity* copiedFrom) {
  constexpr std::size_t kPart = std::size_t{1} << 20;
  Fd in(open(Str(from).c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return errno;
  struct stat st;
  if (fstat(in.fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (copiedFrom) *copiedFrom = IdentityOfStat(st);
  Fd out(open(Str(to).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.fd < 0) return errno;
  if (fchmod(out.fd, 0600) != 0) return errno;

  // The kernel copies without a round trip through user space where it can;
  // otherwise fall back to read and write.
  const auto total = static_cast<std::uint64_t>(st.st_size);
  off_t remaining = st.st_size;
  bool fallback = false;
  while (remaining > 0) {
    const std::size_t want = copied ? std::min(static_cast<std::size_t>(remaining), kPart)
                                    : static_cast<std::size_t>(remaining);
    ssize_t n = copy_file_range(in.fd, nullptr, out.fd, nullptr, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
        fallback = true;
        break;
      }
      return errno;
    }
    if (n == 0) break;  // the source shrank meanwhile
    remaining -= n;
    if (copied && !copied(total - static_cast<std::uint64_t>(remaining), total)) return ECANCELED;
  }
  if (fallback) {
    if (lseek(in.fd, 0, SEEK_SET) < 0 || ftruncate(out.fd, 0) != 0 || lseek(out.fd, 0, SEEK_SET) < 0) return errno;
    std::string buf(1 << 20, '\0');
    std::uint64_t done = 0;
    std::uint64_t sinceTold = 0;
    while (true) {
      ssize_t n = read(in.fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) break;
      if (int e = WriteAll(out.fd, buf.data(), static_cast<std::size_t>(n))) return e;
      done += static_cast<std::uint64_t>(n);
      sinceTold += static_cast<std::uint64_t>(n);
      if (copied && sinceTold >= kPart) {
        sinceTold = 0;
        if (!copied(done, total)) return ECANCELED;
      }
    }
  }
  if (close(out.fd) != 0) {
    out.fd = -1;
    return errno;
  }
  out.fd = -1;
  return 0;
}

int RemoveFile(std::string_view path) {
  if (unlink(Str(path).c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

namespace {
constexpr char kTempDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kTempRandomLength = 8;
constexpr std::string_view kTempSuffix = ".tmp";
}  // namespace

std::string_view TempBase(std::string_view base) {
  constexpr std::size_t kLongest = 200;
  if (base.size() <= kLongest) return base;
  std::size_t n = kLongest;
  while (n > 0 && (static_cast<unsigned char>(base[n]) & 0xC0) == 0x80) --n;
  return base.substr(0, n);
}

bool IsTempNameOf(std::string_view name, std::string_view targetName) {
  const std::string_view base = TempBase(targetName);
  // "." + base + "." + 8 of kTempDigits + ".tmp", exactly.
  if (base.empty() || name.size() != 1 + base.size() + 1 + kTempRandomLength + kTempSuffix.size()) return false;
  if (name[0] != '.' || name.substr(1, base.size()) != base || name[1 + base.size()] != '.') return false;
  const std::string_view random = name.substr(2 + base.size(), kTempRandomLength);
  for (char c : random)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return name.substr(name.size() - kTempSuffix.size()) == kTempSuffix;
}

int RemoveDeadTempsBeside(std::string_view target, int* removed) {
  if (removed) *removed = 0;
  const std::string dir = ParentDirectory(target);
  const std::string base(LastComponent(target));
  DIR* d = opendir(dir.c_str());
  if (!d) return errno;
  std::vector<std::string> candidates;
  while (dirent* e = readdir(d))
    if (IsTempNameOf(e->d_name, base)) candidates.push_back(e->d_name);
  closedir(d);
  int result = 0;
  for (const std::string& name : candidates) {
    const std::string path = JoinPath(dir, name);
    ExclusiveLock lock;
    // A live save holds its file locked (EWOULDBLOCK); a link or anything
    // but a regular file cannot be locked here and stays too.
    if (lock.Acquire(path) != 0) continue;
    if (lock.OwnerUid() != getuid()) continue;
    if (int e = lock.RemoveAndRelease(path); e != 0) {
      if (result == 0) result = e;
      continue;
    }
    if (removed) ++*removed;
  }
  return result;
}

std::string TempPathBeside(std::string_view target) {
  static std::mutex guard;  // writers on several threads
  static std::mt19937_64 rng{std::random_device{}() ^ (static_cast<std::uint64_t>(getpid()) << 20)};
  std::string dir = ParentDirectory(target);
  std::string base(TempBase(LastComponent(target)));
  while (true) {
    std::string name = "." + base + ".";
    std::uint64_t r = 0;
    {
      std::lock_guard lock(guard);
      // A child made by fork() has its parent's generator: its id keeps
      // their names apart.
      r = rng() ^ (static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull);
    }
    for (std::size_t i = 0; i < kTempRandomLength; ++i) {
      name += kTempDigits[r % 36];
      r /= 36;
    }
    name += kTempSuffix;
    std::string path = JoinPath(dir, name);
    if (!Exists(path)) return path;
  }
}

int SyncFile(std::string_view path) {
  Fd f(open(Str(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return errno;
  if (fsync(f.fd) != 0) return errno;
  return 0;
}

unsigned NewFileMode() {
  // /proc/self/status shows the umask (Linux 4.7 and later); otherwise it
  // can only be read by setting it, which is briefly visible to other
  // threads creating files.
  unsigned mask = 0;
  bool known = false;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        known = true;
        break;
      }
    std::fclose(f);
  }
  if (!known) {
    const mode_t old = umask(022);
    umask(old);
    mask = old;
  }
  return 0666u & ~mask;
}

int ReplaceFile(std::string_view temp, std::string_view target, unsigned newTargetMode, int* notSafe,
                const FileIdentity* expected, FileIdentity* placed) {
  if (notSafe) *notSafe = 0;
  std::string t = Str(temp), g = Str(target);
  if (failure_points::Hit("replace.before-sync")) return EIO;
  // The new file stays open until it is in place: its identity is read
  // after the rename.
  Fd f(open(t.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return errno;
  {
    struct stat st;
    if (stat(g.c_str(), &st) == 0) {
      if (const int e = NotAFileError(st.st_mode)) return e;
      if (fchmod(f.fd, st.st_mode & 07777) != 0) return errno;
      // Keeping owner and group is possible only for a privileged process or
      // within the user's groups; a refusal is not a failure.
      if (fchown(f.fd, st.st_uid, st.st_gid) != 0 && fchown(f.fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
      }
    } else if (errno != ENOENT) {
      return errno;
    } else if (newTargetMode != kTempMode && fchmod(f.fd, newTargetMode & 07777) != 0) {
      return errno;
    }
    if (fsync(f.fd) != 0) return errno;
  }
  if (failure_points::Hit("replace.before-rename")) return EIO;
  // The version expected, checked under the lock, which is held until the
  // rename is done. A target gone meanwhile is no version of anyone's: the
  // new file takes its place.
  Fd checked(-1);
  if (expected) {
    checked.fd = open(g.c_str(), O_RDWR | O_CLOEXEC);
    if (checked.fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY))
      checked.fd = open(g.c_str(), O_RDONLY | O_CLOEXEC);
    if (checked.fd >= 0) {
      // Replacements with an expected version take turns, so that one sees
      // what the other put in place. Where the folder offers no locks the
      // version alone guards the file; a lock held longer than a few
      // seconds (a replacement that hangs) fails the wait.
      int e = 0;
      const LockResult locked = LockFile(checked.fd, LockWant::kExclusive, &e, std::chrono::seconds(10));
      if (!Taken(locked) && locked != LockResult::kNoLocks) return e;
      FileIdentity named;
      if (const int e = IdentityOf(g, &named)) return e;
      if (!(IdentityOfDescriptor(checked.fd) == *expected) || !(named == *expected)) return kTargetChanged;
    } else if (errno == EACCES) {
      // A target this user may not read: its identity is compared without
      // the lock.
      FileIdentity named;
      if (const int e = IdentityOf(g, &named)) return e;
      if (named.exists && !(named == *expected)) return kTargetChanged;
    } else if (errno != ENOENT) {
      return errno;
    }
  }
  if (rename(t.c_str(), g.c_str()) != 0) {
    const int e = errno;
    return (e == EPERM || e == EACCES) && StickyFolderRefusal(g) ? kNotReplaceable : e;
  }
  if (placed) *placed = IdentityOfDescriptor(f.fd);
  if (checked.fd >= 0) {
    close(checked.fd);
    checked.fd = -1;
  }
  // The new file is in place, whatever follows. Its name is safe on the disk
  // once the directory is flushed: tried again after a failure, and a
  // failure that stays is told apart (*notSafe), never as a failed write.
  const bool failing = failure_points::Hit("replace.after-rename");
  int e = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    e = failing ? EIO : SyncDirectoryOf(g);
    if (e == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (notSafe) *notSafe = e;
  return 0;
}

int StickyFolderRefusal(std::string_view target, unsigned* owner) {
  const std::string t = Str(target);
  struct stat file, folder;
  if (stat(t.c_str(), &file) != 0 || stat(ParentDirectory(t).c_str(), &folder) != 0) return 0;
  if (owner) *owner = file.st_uid;
  // The folder's owner and a process with the right to ignore ownership
  // (root) may replace any file there.
  const uid_t me = geteuid();
  if (!(folder.st_mode & S_ISVTX) || file.st_uid == me || folder.st_uid == me || me == 0) return 0;
  return kNotReplaceable;
}

int NotAFileError(unsigned mode) {
  if (S_ISDIR(mode)) return EISDIR;
  return S_ISREG(mode) ? 0 : EINVAL;
}

ExclusiveLock::ExclusiveLock(ExclusiveLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
ExclusiveLock& ExclusiveLock::operator=(ExclusiveLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}
ExclusiveLock::~ExclusiveLock() { Release(); }

int ExclusiveLock::Acquire(std::string_view path) {
  Release();
  int fd = open(Str(path).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno ? errno : EINVAL;
    close(fd);
    return e;
  }
  int e = 0;
  if (LockFile(fd, LockWant::kExclusive, &e) != LockResult::kExclusive) {
    close(fd);
    return e ? e : EWOULDBLOCK;
  }
  fd_ = fd;
  return 0;
}

long ExclusiveLock::ReadPrefix(void* buffer, std::size_t size) const {
  if (fd_ < 0) return -1;
  ssize_t n = pread(fd_, buffer, size, 0);
  return n < 0 ? -1 : static_cast<long>(n);
}

unsigned ExclusiveLock::OwnerUid() const {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) return static_cast<unsigned>(-1);
  return st.st_uid;
}

int ExclusiveLock::RemoveAndRelease(std::string_view path, const std::function<void(double cut)>& part) {
  int e = 0;
  if (unlink(Str(path).c_str()) != 0) e = errno;
  struct stat st;
  if (e == 0 && part && fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    for (std::uint64_t left = size; left > 0;) {
      left = left > kRemovePart ? left - kRemovePart : 0;
      if (ftruncate(fd_, static_cast<off_t>(left)) != 0) break;
      part(static_cast<double>(size - left) / static_cast<double>(size));
    }
  }
  Release();
  return e;
}

void ExclusiveLock::Release() {
  if (fd_ >= 0) {
    close(fd_);  // closing the last descriptor of the description drops the flock
    fd_ = -1;
  }
}

}  // namespace files
