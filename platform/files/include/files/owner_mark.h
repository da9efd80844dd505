// OwnerMark: the mark beside a file that says which program has it open to
// write it, as office programs mark the documents they have open.
//
// The mark is a small text file beside the file (its links followed), named
// after it (".reg.ks.owner" for "reg.ks"), that names the user, the system
// account, the computer, the process and the time the file was opened. The
// program that made it holds it under an exclusive lock (flock) for as long
// as it has the file; the lock goes with the program, also when it is
// killed. So a mark whose lock can be taken is left by a program that ended
// without closing the file: it is recognised and replaced. Where the
// filesystem offers no locks, a mark of this computer is judged by its
// process (one that no longer runs left it); a mark of another computer
// then counts as held.
//
// A mark is made whole before it gets its name (written under a temporary
// name, then linked into place, which fails when a mark is there), so a
// reader never sees half of one. Its mode is 0644 whatever the umask: every
// account that may open the file reads who has it.
//
// One owner at a time, whatever the mark's mode and the folder's locks. A
// mark is held on the descriptor it was written through, and tested for
// its holder by the program's one lock rule (file_lock.h): on a network
// folder a mark this account may only read (another account's) is tested
// with a shared lock, which the holder's exclusive lock refuses as well but
// which two claims of a left-over mark both get. So a left-over mark is
// replaced only by the claim that holds its ticket (a name given by link(2)
// to one claim alone, see owner_mark.cpp); the others wait for its outcome
// and find the new mark held.
//
// Nothing counts silently as no mark: a mark that cannot be made (a folder
// this account may not write) or judged (one it may not read, a folder or a
// link at its name, a lock the filesystem refuses) or that may not be
// replaced (another account's left-over mark in a folder with the sticky
// bit) is answered with the errno, for the program to ask its user.
//
// Every function returns 0 or an errno value, or kMarkHeld; nothing throws.
// Threading: one object on one thread; several objects (in this process or
// in others) on one file exclude each other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace files {

// Who has a file open (the content of a mark).
struct OwnerInfo {
  std::string user;     // the name shown: the user logged in to the program
  std::string account;  // the system account the program runs under
  std::string host;     // the computer
  long pid = 0;
  std::int64_t since = 0;  // when the file was opened, seconds since the epoch
};

// This program on this computer, opened now, as `user` (the system account
// when empty).
OwnerInfo CurrentOwner(std::string_view user = {});
// The system account this process runs under ("" when it has no name).
std::string SystemAccount();
// This computer's name.
std::string HostName();

// Not an errno value: another program that runs holds the mark.
inline constexpr int kMarkHeld = 0x10001;

class OwnerMark {
 public:
  OwnerMark() = default;
  ~OwnerMark() { Release(); }
  OwnerMark(const OwnerMark&) = delete;
  OwnerMark& operator=(const OwnerMark&) = delete;
  OwnerMark(OwnerMark&& other) noexcept;
  OwnerMark& operator=(OwnerMark&& other) noexcept;

  // The file a mark of `file` is about: its links followed, its name made
  // canonical (CanonicalPath), so that every name of one file has one mark;
  // empty when the links cannot be followed.
  static std::string Resolve(std::string_view file);
  // The mark's path for a file (as Resolve gives it).
  static std::string PathFor(std::string_view file);

  // Makes this program the owner of `file` (its links followed), as `me`:
  // 0 when the mark is made (a mark left by a program that ended is
  // replaced); kMarkHeld when another program that runs holds it (*holder,
  // when given, receives who; also when the mark cannot be made here);
  // else the errno of the failure to make, judge or replace the mark (see
  // above), the file then having no mark of this program (*holder receives
  // what a mark that is there says).
  int Claim(std::string_view file, const OwnerInfo& me, OwnerInfo* holder = nullptr);
  // Writes `me` into the mark held (the user known after the login); 0, or
  // the errno of the failure, which leaves the mark as it was.
  int Update(const OwnerInfo& me);
  // Removes the mark when it is still this program's, and lets it go.
  void Release();

  bool Held() const { return fd_ >= 0; }
  // The file marked (as Resolve gives it) while held.
  const std::string& File() const { return file_; }
  const OwnerInfo& Owner() const { return owner_; }

  // Who has `file` (links followed) open, without claiming it: kMarkHeld
  // with *holder (when given) filled when a program that runs holds its
  // mark (a mark this process holds counts too), 0 when there is no mark or
  // one left over, else the errno of a mark that cannot be judged.
  static int Holder(std::string_view file, OwnerInfo* holder);

 private:
  int fd_ = -1;
  std::string file_;
  std::string mark_;
  OwnerInfo owner_;
};

}  // namespace files
