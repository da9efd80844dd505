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
  struct stat own {}, named {};
  return fstat(fd, &own) == 0 && stat(path.c_str(), &named) == 0 && own.st_dev == named.st_dev &&
         own.st_ino == named.st_ino;
}

// Takes the lock of a mark without waiting: 0, EWOULDBLOCK when a program
// holds it, ENOLCK when the filesystem offers none.
int TryLock(int fd) {
  while (true) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EOPNOTSUPP || e == ENOSYS) return ENOLCK;
    return e;
  }
}

// What a mark that is there says, and whether a program that runs holds
// it. `fd` is the mark opened; when the mark is left over, its lock is
// taken and stays with `fd` (so that no one else takes it for left over
// meanwhile).
bool HeldByOther(int fd, OwnerInfo* holder) {
  OwnerInfo info;
  const bool parsed = Parse(ReadAll(fd), &info);
  if (holder) *holder = info;
  const int e = TryLock(fd);
  if (e == 0) return false;  // its program ended
  if (e != ENOLCK) return true;
  // No locks: a mark of this computer is left over when its process no
  // longer runs; one of another computer cannot be judged.
  return !parsed || info.host != HostName() || ProcessRuns(info.pid);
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

// A new mark under a temporary name beside `mark`, written whole and
// locked: its descriptor, or -1 with *error set.
int MakeTempMark(const std::string& mark, const OwnerInfo& me, std::string* temp, int* error) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp = TempPathBeside(mark);
    const int fd = ::open(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, NewFileMode());
    if (fd < 0) {
      if (errno == EEXIST) continue;
      *error = errno;
      return -1;
    }
    const int locked = TryLock(fd);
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
      ::close(fd);
      ::unlink(temp->c_str());
      return -1;
    }
    return fd;
  }
  *error = EEXIST;
  return -1;
}

}  // namespace

int OwnerMark::Claim(std::string_view file, const OwnerInfo& me, OwnerInfo* holder) {
  Release();
  std::string followed;
  if (const int e = FollowLinks(file, &followed)) return e;
  const std::string resolved = CanonicalPath(followed);
  if (resolved.empty()) return ENOENT;
  const std::string mark = PathFor(resolved);
  // Temporary marks of claims that died half way.
  RemoveDeadTempsBeside(mark);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temp;
    int error = 0;
    const int fd = MakeTempMark(mark, me, &temp, &error);
    if (fd < 0) return error;
    auto drop = [&] {
      ::close(fd);
      ::unlink(temp.c_str());
    };
    if (failure_points::Hit("mark.before-place")) {
      drop();
      return EIO;
    }
    // link() gives the name only when no mark has it.
    if (::link(temp.c_str(), mark.c_str()) == 0) {
      ::unlink(temp.c_str());
      fd_ = fd;
      file_ = resolved;
      mark_ = mark;
      owner_ = me;
      return 0;
    }
    if (errno != EEXIST) {
      const int e = errno;
      drop();
      return e;
    }
    const int other = ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (other < 0) {
      const int e = errno;
      drop();
      if (e == ENOENT) continue;  // gone meanwhile: once more
      return e;
    }
    if (HeldByOther(other, holder)) {
      ::close(other);
      drop();
      return kMarkHeld;
    }
    // Left over: replaced while its lock is held here, and only while the
    // name still names it (another claim may have replaced it meanwhile).
    if (!SameFile(other, mark)) {
      ::close(other);
      drop();
      continue;
    }
    if (::rename(temp.c_str(), mark.c_str()) != 0) {
      const int e = errno;
      ::close(other);
      drop();
      return e;
    }
    ::close(other);
    fd_ = fd;
    file_ = resolved;
    mark_ = mark;
    owner_ = me;
    return 0;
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
    ::close(fd);
    ::unlink(temp.c_str());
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
  const std::string resolved = Resolve(file);
  if (resolved.empty()) return 0;
  const int fd = ::open(PathFor(resolved).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  const bool held = HeldByOther(fd, holder);
  ::close(fd);
  return held ? kMarkHeld : 0;
}

}  // namespace files
