#include "files/owner_mark.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <utility>

#include "files/failure_points.h"
#include "files/file_ops.h"
#include "files/paths.h"
#include "files/replacement_file.h"

namespace files {

namespace {

constexpr std::string_view kHeading = "Glebe owner mark";
constexpr std::string_view kSuffix = ".owner";
// The longest name a mark may have: a file name has at most 255 bytes.
constexpr std::size_t kLongestName = 255;

std::string OneLine(std::string_view value) {
  std::string s(value);
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

std::string Format(const OwnerInfo& o) {
  std::string s(kHeading);
  s += "\nuser=" + OneLine(o.user);
  s += "\naccount=" + OneLine(o.account);
  s += "\nhost=" + OneLine(o.host);
  s += "\npid=" + std::to_string(o.pid);
  s += "\nsince=" + std::to_string(o.since);
  s += "\n";
  return s;
}

// The content of a mark; false when it is not one (empty, or cut short).
bool Parse(std::string_view text, OwnerInfo* out) {
  *out = OwnerInfo{};
  if (text.substr(0, kHeading.size()) != kHeading) return false;
  bool complete = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) break;  // a line without its end: cut short
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string value(line.substr(eq + 1));
    if (key == "user") out->user = value;
    if (key == "account") out->account = value;
    if (key == "host") out->host = value;
    if (key == "pid") out->pid = std::strtol(value.c_str(), nullptr, 10);
    if (key == "since") {
      out->since = std::strtoll(value.c_str(), nullptr, 10);
      complete = true;
    }
  }
  return complete;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[1024];
  for (off_t at = 0; text.size() < 16384;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

bool ProcessRuns(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

bool SameFile(int fd, const std::string& path) {
  struct stat own {
  }, named{};
  return fstat(fd, &own) == 0 && stat(path.c_str(), &named) == 0 && own.st_dev == named.st_dev &&
         own.st_ino == named.st_ino;
}

// Takes the lock of a mark without waiting: 0, EWOULDBLOCK when a program
// holds it, ENOLCK when the filesystem offers none. An exclusive lock needs
// a descriptor open for writing on NFS (which emulates flock with
// byte-range locks); a mark this account may only read is tested with a
// shared lock, which a holder's exclusive lock keeps out just the same.
int TryLock(int fd, bool exclusive) {
  while (true) {
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EOPNOTSUPP || e == ENOSYS) return ENOLCK;
    return e;
  }
}

// A mark that is there, opened and judged.
struct Judged {
  int fd = -1;        // the mark, open; its lock taken when left over
  bool held = false;  // a program that runs holds it
  int error = 0;      // it cannot be judged: ENOENT when there is none
  OwnerInfo info;     // what it says
};

// Opens the mark `mark` and judges it. A mark that is left over keeps its
// lock with the descriptor (so that no one else takes it for left over
// meanwhile); the caller closes the descriptor. Anything at the mark's name
// that is not a regular file, a mark this account may not read and a lock
// the filesystem refuses cannot be judged: their errno.
Judged Judge(const std::string& mark) {
  Judged j;
  bool writable = true;
  j.fd = ::open(mark.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (j.fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
    writable = false;
    j.fd = ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (j.fd < 0) {
    // A symbolic link at the name is refused by O_NOFOLLOW with ELOOP.
    j.error = errno;
    return j;
  }
  struct stat st {};
  if (fstat(j.fd, &st) != 0) {
    j.error = errno;
    ::close(std::exchange(j.fd, -1));
    return j;
  }
  if (!S_ISREG(st.st_mode)) {
    j.error = NotAFileError(st.st_mode);
    ::close(std::exchange(j.fd, -1));
    return j;
  }
  const bool parsed = Parse(ReadAll(j.fd), &j.info);
  const int e = TryLock(j.fd, writable);
  if (e == 0) return j;  // its program ended
  if (e == EWOULDBLOCK) {
    j.held = true;
    return j;
  }
  if (e != ENOLCK) {
    j.error = e;
    ::close(std::exchange(j.fd, -1));
    return j;
  }
  // No locks: a mark of this computer is left over when its process no
  // longer runs; one of another computer cannot be judged and counts as
  // held.
  j.held = !parsed || j.info.host != HostName() || ProcessRuns(j.info.pid);
  return j;
}

}  // namespace

std::string SystemAccount() {
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
  return {};
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

OwnerInfo CurrentOwner(std::string_view user) {
  OwnerInfo o;
  o.account = SystemAccount();
  o.user = user.empty() ? o.account : std::string(user);
  o.host = HostName();
  o.pid = static_cast<long>(getpid());
  o.since = static_cast<std::int64_t>(std::time(nullptr));
  return o;
}

std::string OwnerMark::Resolve(std::string_view file) {
  std::string followed;
  if (FollowLinks(file, &followed) != 0) return {};
  return CanonicalPath(followed);
}

std::string OwnerMark::PathFor(std::string_view file) {
  std::string name(LastComponent(file));
  // ".<name>.owner" within the 255 bytes of a name: a long name keeps its
  // start (cut before a UTF-8 continuation byte) and a hash of the whole.
  if (1 + name.size() + kSuffix.size() > kLongestName) {
    const std::size_t hash = std::hash<std::string>{}(name);
    char tail[24];
    std::snprintf(tail, sizeof tail, "~%016zx", hash);
    std::size_t keep = kLongestName - 1 - kSuffix.size() - std::string_view(tail).size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep) + tail;
  }
  return JoinPath(ParentDirectory(file), "." + name + std::string(kSuffix));
}

OwnerMark::OwnerMark(OwnerMark&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_(std::exchange(other.file_, {})),
      mark_(std::exchange(other.mark_, {})),
      owner_(std::exchange(other.owner_, {})) {}

OwnerMark& OwnerMark::operator=(OwnerMark&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    file_ = std::exchange(other.file_, {});
    mark_ = std::exchange(other.mark_, {});
    owner_ = std::exchange(other.owner_, {});
  }
  return *this;
}

namespace {

constexpr mode_t kMarkMode = 0644;

// A new mark under a temporary name beside `mark`, written whole and
// locked: its descriptor, or -1 with *error set.
int MakeTempMark(const std::string& mark, const OwnerInfo& me, std::string* temp, int* error) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp = TempPathBeside(mark);
    const int fd = ::open(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kMarkMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      *error = errno;
      return -1;
    }
    // Readable by every account that may open the file, whatever the
    // umask: another program must be able to tell who has it.
    // (A filesystem without modes, such as FAT, refuses the change.)
    if (fchmod(fd, kMarkMode) != 0 && errno != EPERM && errno != EOPNOTSUPP) {
      *error = errno;
      ::unlink(temp->c_str());
      ::close(fd);
      return -1;
    }
    const int locked = TryLock(fd, true);
    // The clean-up of dead temporary marks of another claim may have taken
    // the new file between its creation and its lock (it is locked by that
    // clean-up, or its name is gone): another name is taken.
    if (locked == EWOULDBLOCK || (locked == 0 && !SameFile(fd, *temp))) {
      ::close(fd);
      continue;
    }
    const std::string text = Format(me);
    ssize_t written = 0;
    while (written < static_cast<ssize_t>(text.size())) {
      const ssize_t n = ::write(fd, text.data() + written, text.size() - static_cast<std::size_t>(written));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += n;
    }
    if ((locked != 0 && locked != ENOLCK) || written != static_cast<ssize_t>(text.size())) {
      *error = locked != 0 && locked != ENOLCK ? locked : (errno ? errno : EIO);
      ::unlink(temp->c_str());
      ::close(fd);
      return -1;
    }
    return fd;
  }
  *error = EEXIST;
  return -1;
}

// Places the mark `mark` under its name on a filesystem without hard links
// (FAT, as on a memory stick): made exclusively, locked at once, then
// written. 0 with *placed; EEXIST when a mark is there; EAGAIN when a claim
// that judged it between its creation and its lock took it for left over
// and replaced it (its name then names another file: this one is not the
// owner); else the errno of the creation.
int PlaceWithoutLink(const std::string& mark, const OwnerInfo& me, int* placed) {
  const int fd = ::open(mark.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kMarkMode);
  if (fd < 0) return errno;
  const int locked = TryLock(fd, true);
  const std::string text = Format(me);
  const bool written =
      (locked == 0 || locked == ENOLCK) && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (written && SameFile(fd, mark)) {
    *placed = fd;
    return 0;
  }
  // Only a mark locked here is taken away: one whose lock another claim
  // holds is being judged by it, which may replace it at any moment (an
  // unlink by its name would then take that claim's mark). Left as it is,
  // empty and unlocked, it is judged left over and replaced.
  if (!written && (locked == 0 || locked == ENOLCK) && SameFile(fd, mark)) ::unlink(mark.c_str());
  ::close(fd);
  return EAGAIN;
}

}  // namespace

int OwnerMark::Claim(std::string_view file, const OwnerInfo& me, OwnerInfo* holder) {
  Release();
  if (holder) *holder = OwnerInfo{};
  std::string followed;
  if (const int e = FollowLinks(file, &followed)) return e;
  const std::string resolved = CanonicalPath(followed);
  if (resolved.empty()) return ENOENT;
  const std::string mark = PathFor(resolved);
  // Temporary marks of claims that died half way.
  RemoveDeadTempsBeside(mark);
  auto take = [&](int fd) {
    fd_ = fd;
    file_ = resolved;
    mark_ = mark;
    owner_ = me;
    return 0;
  };
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temp;
    int error = 0;
    const int fd = MakeTempMark(mark, me, &temp, &error);
    if (fd < 0) {
      // No mark can be made here (a folder this account may not write, a
      // read-only filesystem): a mark of a program that runs still says who
      // has the file; otherwise the failure is the answer.
      Judged there = Judge(mark);
      if (there.fd >= 0) ::close(there.fd);
      if (holder) *holder = there.info;
      if (there.error == 0 && there.held) return kMarkHeld;
      return error;
    }
    // The temporary mark goes while its lock is held: once unlocked, the
    // clean-up of another claim may remove it and a new one take its name.
    auto drop = [&] {
      ::unlink(temp.c_str());
      ::close(fd);
    };
    if (failure_points::Hit("mark.before-place")) {
      drop();
      return EIO;
    }
    // link() gives the name only when no mark has it.
    int placed = failure_points::Hit("mark.no-links") ? EPERM : ::link(temp.c_str(), mark.c_str()) == 0 ? 0 : errno;
    if (placed == 0) {
      ::unlink(temp.c_str());
      return take(fd);
    }
    if (placed == EPERM || placed == EOPNOTSUPP || placed == ENOSYS) {
      int own = -1;
      placed = PlaceWithoutLink(mark, me, &own);
      if (placed == 0) {
        drop();
        return take(own);
      }
      if (placed == EAGAIN) {
        drop();
        continue;
      }
    }
    if (placed != EEXIST) {
      drop();
      return placed;
    }
    Judged other = Judge(mark);
    if (holder) *holder = other.info;
    if (other.error == ENOENT) {  // gone meanwhile: once more
      drop();
      continue;
    }
    if (other.error != 0) {
      drop();
      return other.error;
    }
    if (other.held) {
      ::close(other.fd);
      drop();
      return kMarkHeld;
    }
    // Left over: replaced while its lock is held here, and only while the
    // name still names it (another claim may have replaced it meanwhile).
    if (!SameFile(other.fd, mark)) {
      ::close(other.fd);
      drop();
      continue;
    }
    if (::rename(temp.c_str(), mark.c_str()) != 0) {
      // A mark that this account may not replace (another account's in a
      // folder with the sticky bit): it cannot be judged away.
      const int e = errno;
      ::close(other.fd);
      drop();
      return e;
    }
    ::close(other.fd);
    return take(fd);
  }
  return EAGAIN;
}

int OwnerMark::Update(const OwnerInfo& me) {
  if (fd_ < 0) return EBADF;
  // Only a mark that is still this program's is rewritten.
  if (!SameFile(fd_, mark_)) return ESTALE;
  std::string temp;
  int error = 0;
  const int fd = MakeTempMark(mark_, me, &temp, &error);
  if (fd < 0) return error;
  int e = failure_points::Hit("mark.before-update") ? EIO : 0;
  if (e == 0 && ::rename(temp.c_str(), mark_.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(temp.c_str());
    ::close(fd);
    return e;
  }
  ::close(std::exchange(fd_, fd));
  owner_ = me;
  return 0;
}

void OwnerMark::Release() {
  if (fd_ < 0) return;
  if (!failure_points::Hit("mark.before-remove") && SameFile(fd_, mark_)) ::unlink(mark_.c_str());
  ::close(std::exchange(fd_, -1));
  file_.clear();
  mark_.clear();
  owner_ = {};
}

int OwnerMark::Holder(std::string_view file, OwnerInfo* holder) {
  if (holder) *holder = OwnerInfo{};
  // A name whose links cannot be followed names no file a mark is about.
  const std::string resolved = Resolve(file);
  if (resolved.empty()) return 0;
  Judged j = Judge(PathFor(resolved));
  if (j.fd >= 0) ::close(j.fd);
  if (holder) *holder = j.info;
  // No mark, or none in a folder that does not exist.
  if (j.error == ENOENT || j.error == ENOTDIR) return 0;
  if (j.error != 0) return j.error;
  return j.held ? kMarkHeld : 0;
}

}  // namespace files
