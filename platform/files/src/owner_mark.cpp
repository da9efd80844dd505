#include "files/owner_mark.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "files/failure_points.h"
#include "files/file_lock.h"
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

// A mark that is there, opened and judged.
struct Judged {
  int fd = -1;        // the mark, open; its lock taken when left over
  bool held = false;  // a program that runs holds it
  int error = 0;      // it cannot be judged: ENOENT when there is none
  OwnerInfo info;     // what it says
  FileIdentity identity;  // the file judged
};

// Opens the mark `mark` and judges it by the lock its program holds
// (LockFile's rule: exclusive where it can be, else shared, which the
// holder's exclusive lock refuses just the same). A mark that is left over
// keeps its lock with the descriptor; the caller closes the descriptor.
// Anything at the mark's name that is not a regular file, a mark this
// account may not read and a lock the filesystem refuses cannot be judged:
// their errno. Where the folder offers no locks, a mark of this computer
// is left over when its process no longer runs; one of another computer
// cannot be judged and counts as held.
Judged Judge(const std::string& mark) {
  Judged j;
  j.fd = ::open(mark.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (j.fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY))
    j.fd = ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
  int e = 0;
  switch (LockFile(j.fd, LockWant::kExclusive, &e)) {
    case LockResult::kExclusive:
    case LockResult::kShared:  // its program ended
      j.identity = IdentityOfDescriptor(j.fd);
      return j;
    case LockResult::kHeld:
      j.held = true;
      return j;
    case LockResult::kNoLocks:
      j.held = !parsed || j.info.host != HostName() || ProcessRuns(j.info.pid);
      if (!j.held) j.identity = IdentityOfDescriptor(j.fd);
      return j;
    case LockResult::kFailed:
      break;
  }
  j.error = e;
  ::close(std::exchange(j.fd, -1));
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
    int lockError = 0;
    const LockResult locked = LockFile(fd, LockWant::kExclusive, &lockError);
    // The clean-up of dead temporary marks of another claim may have taken
    // the new file between its creation and its lock (it is locked by that
    // clean-up, or its name is gone): another name is taken.
    if (locked == LockResult::kHeld || (Taken(locked) && !SameFile(fd, *temp))) {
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
    if (locked == LockResult::kFailed || written != static_cast<ssize_t>(text.size())) {
      *error = locked == LockResult::kFailed ? lockError : (errno ? errno : EIO);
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
  const LockResult locked = LockFile(fd, LockWant::kExclusive);
  const bool ours = Taken(locked) || locked == LockResult::kNoLocks;
  const std::string text = Format(me);
  const bool written = ours && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (written && SameFile(fd, mark)) {
    *placed = fd;
    return 0;
  }
  // Only a mark locked here is taken away: one whose lock another claim
  // holds is being judged by it, which may replace it at any moment (an
  // unlink by its name would then take that claim's mark). Left as it is,
  // empty and unlocked, it is judged left over and replaced.
  if (!written && ours && SameFile(fd, mark)) ::unlink(mark.c_str());
  ::close(fd);
  return EAGAIN;
}

// The replacement of a left-over mark. A claim that judged the mark left
// over holds its lock, but on a network folder that lock may be a shared
// one (a mark of another account, which this one may only read), which
// another claim judging the same mark takes as well: both would find it
// left over and both put their own in its place. So the one that replaces
// it first takes the mark's ticket: a name made of the left-over mark's
// identity, given by link(2) to the claim's own new mark, which succeeds
// for one claim only. Holding it, the claim looks once more that the mark
// is still the one it judged (only the ticket's holder may replace it
// while it is), puts its own in its place and removes the ticket. A claim
// that died holding a ticket left it unlocked: the next claim takes the
// next ticket of that mark. Tickets of marks that are no longer there are
// spent, and the next claim removes them.
constexpr std::string_view kTicketSuffix = ".claim";
constexpr int kTickets = 16;

std::uint64_t IdentityHash(const FileIdentity& id) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (const std::uint64_t part : {id.device, id.inode, static_cast<std::uint64_t>(id.size),
                                   static_cast<std::uint64_t>(id.modifiedNs), static_cast<std::uint64_t>(id.changedNs)})
    for (int byte = 0; byte < 8; ++byte) {
      h ^= (part >> (8 * byte)) & 0xFF;
      h *= 1099511628211ull;
    }
  return h;
}

// "<mark's name>.<16 hex digits of the identity>-<n>.claim" beside the mark
// (the mark's name cut as the names of temporary files are).
std::string TicketName(std::string_view markName, std::uint64_t hash, int n) {
  char part[40];
  std::snprintf(part, sizeof part, ".%016llx-%d", static_cast<unsigned long long>(hash), n);
  return std::string(TempBase(markName)) + part + std::string(kTicketSuffix);
}

// Whether `name` is a ticket of the mark named `markName`; *hash receives
// the identity's part.
bool IsTicketOf(std::string_view name, std::string_view markName, std::uint64_t* hash) {
  const std::string_view base = TempBase(markName);
  if (name.size() < base.size() + 1 + 16 + 2 + kTicketSuffix.size()) return false;
  if (name.substr(0, base.size()) != base || name[base.size()] != '.') return false;
  if (name.substr(name.size() - kTicketSuffix.size()) != kTicketSuffix) return false;
  const std::string_view hex = name.substr(base.size() + 1, 16);
  std::uint64_t h = 0;
  for (char c : hex) {
    if (c >= '0' && c <= '9') h = h * 16 + static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') h = h * 16 + static_cast<unsigned>(c - 'a' + 10);
    else return false;
  }
  const std::string_view rest =
      name.substr(base.size() + 17, name.size() - base.size() - 17 - kTicketSuffix.size());
  if (rest.size() < 2 || rest[0] != '-') return false;
  for (char c : rest.substr(1))
    if (c < '0' || c > '9') return false;
  *hash = h;
  return true;
}

// Removes the tickets of `mark` that belong to no mark that is there now.
// Such a ticket can never let a claim replace anything: its holder finds
// the mark changed. The tickets of the mark that is there stay (a claim may
// be replacing it).
void RemoveSpentTickets(const std::string& mark) {
  const std::string dir = ParentDirectory(mark);
  const std::string markName(LastComponent(mark));
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::pair<std::string, std::uint64_t>> tickets;
  while (dirent* e = readdir(d)) {
    std::uint64_t hash = 0;
    if (IsTicketOf(e->d_name, markName, &hash)) tickets.emplace_back(e->d_name, hash);
  }
  closedir(d);
  if (tickets.empty()) return;
  struct stat st {};
  const bool there = ::lstat(mark.c_str(), &st) == 0;
  FileIdentity now;
  if (there && IdentityOf(mark, &now) != 0) return;
  const std::uint64_t current = there ? IdentityHash(now) : 0;
  for (const auto& [name, hash] : tickets)
    if (!there || hash != current) ::unlink(JoinPath(dir, name).c_str());
}

// Not an errno value: the claim starts again (the mark changed, or another
// claim is replacing it).
constexpr int kAgain = -1;

// Puts the claim's new mark `temp` in the place of the left-over mark
// `mark` (judged: `leftOver`), holding its ticket: 0; kAgain; or the errno
// of a mark this account may not replace (another account's, in a folder
// with the sticky bit).
int ReplaceLeftOver(const std::string& mark, const Judged& leftOver, const std::string& temp, bool links) {
  const std::string dir = ParentDirectory(mark);
  const std::string markName(LastComponent(mark));
  const std::uint64_t hash = IdentityHash(leftOver.identity);
  auto replace = [&] {
    if (failure_points::Hit("mark.before-replace")) return EIO;
    return ::rename(temp.c_str(), mark.c_str()) == 0 ? 0 : errno;
  };
  for (int n = 0, vanished = 0; n < kTickets; ++n) {
    const std::string ticket = JoinPath(dir, TicketName(markName, hash, n));
    const int linked = links ? (::link(temp.c_str(), ticket.c_str()) == 0 ? 0 : errno) : EPERM;
    if (linked == 0) {
      FileIdentity now;
      int e = IdentityOf(mark, &now);
      if (e == 0) e = now == leftOver.identity ? replace() : kAgain;
      ::unlink(ticket.c_str());
      // The tickets of claims that died before.
      if (e == 0)
        for (int spent = 0; spent < n; ++spent) ::unlink(JoinPath(dir, TicketName(markName, hash, spent)).c_str());
      return e;
    }
    if (linked == EPERM || linked == EOPNOTSUPP || linked == ENOSYS) {
      // A filesystem without hard links (FAT, as on a memory stick): its
      // files are all this account's, so the judge's lock was exclusive and
      // no other claim judges the mark meanwhile. It is replaced only while
      // its name still names it.
      if (!SameFile(leftOver.fd, mark)) return kAgain;
      return replace();
    }
    if (linked != EEXIST) return linked;
    Judged holder = Judge(ticket);
    if (holder.fd >= 0) ::close(holder.fd);
    if (holder.error == ENOENT && ++vanished < kTickets) {  // its replacement ended meanwhile
      --n;
      continue;
    }
    if (holder.error != 0) return holder.error;
    if (holder.held) return kAgain;  // another claim replaces the mark now
    // The ticket of a claim that died: the next one.
  }
  return EAGAIN;
}

// How long a claim waits for other claims that replace a left-over mark.
constexpr auto kLongestClaim = std::chrono::seconds(10);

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
  // Tickets of left-over marks that are gone (see ReplaceLeftOver).
  RemoveSpentTickets(mark);
  // A filesystem without hard links (FAT) is met by its first link.
  bool links = !failure_points::Hit("mark.no-links");
  const auto until = std::chrono::steady_clock::now() + kLongestClaim;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      if (std::chrono::steady_clock::now() >= until) return EAGAIN;
      // Another claim is at work on the mark: its outcome is judged next.
      if (attempt > 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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
    int placed = links ? (::link(temp.c_str(), mark.c_str()) == 0 ? 0 : errno) : EPERM;
    if (placed == 0) {
      ::unlink(temp.c_str());
      return take(fd);
    }
    if (placed == EPERM || placed == EOPNOTSUPP || placed == ENOSYS) {
      links = false;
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
    // Left over: replaced by this claim alone, while its lock is held here.
    const int replaced = ReplaceLeftOver(mark, other, temp, links);
    ::close(other.fd);
    if (replaced == 0) return take(fd);
    drop();
    if (replaced == kAgain) continue;
    // A mark that this account may not replace (another account's in a
    // folder with the sticky bit) cannot be judged away.
    return replaced;
  }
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
