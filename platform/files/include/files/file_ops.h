// File operations the data server builds its saving and its work copies on.
// Every function returns 0 on success or an errno value; nothing throws.
//
// Atomic replacement. A file is replaced without ever being left half
// written: the new content is written to a temporary file in the target's
// own directory (TempPathBeside), made durable, and renamed over the target
// (ReplaceFile). Until the rename the target is untouched; after it the
// target is the complete new file. A crash in between leaves the target as
// it was plus a temporary file beside it; the target being complete, such a
// leftover is never the only copy, and RemoveDeadTempsBeside clears it away
// once no live process holds it.
//
// Threading: no state apart from the failure points of failure_points.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace files {

// True when something (file, directory, link) exists under `path`.
bool Exists(std::string_view path);
// True when `path` names a regular file (links followed).
bool IsRegularFile(std::string_view path);
// 0 when `path` can be opened for reading; else the errno value (ENOENT,
// EACCES, EISDIR...).
int CheckReadable(std::string_view path);

// 0 when `path` does not exist or may be written by this process; else the
// errno value (EACCES for a read-only file).
int CheckWritableIfExists(std::string_view path);

// What tells one version of a file from another: the file itself (its
// device and inode), its size and every time it has. A program that
// replaces a file by renaming a new one over it gives it another inode; one
// that writes it in place changes its size or its modification time. The
// change time (st_ctime) moves with every change of the file and of its
// name's count, and no program can set it: a change in place whose
// modification time was set back (a copy that keeps times, a restore), a
// new hard link or one taken away (another program's save through another
// name of the file) all move it.
struct FileIdentity {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  // Whether both are the same file, in whatever version.
  bool SameFile(const FileIdentity& o) const { return exists && o.exists && device == o.device && inode == o.inode; }
};
// The identity of the file `path` names (links followed); `exists` false
// when there is none. 0, also for a file that does not exist, or the errno
// of the failure to look.
int IdentityOf(std::string_view path, FileIdentity* out);
// The identity of an open file.
FileIdentity IdentityOfDescriptor(int fd);

// Copies the regular file `from` to `to`. `to` is created or truncated and
// gets mode 0600 whatever the mode of `from` (work copies must be private and
// writable). The data is not flushed to disk.
int CopyFile(std::string_view from, std::string_view to);
// The same in parts of at most 1 MiB (a part takes milliseconds, also when
// the file comes from the disk): after each part `copied` is told the bytes
// copied so far and the file's size; when it answers false the copy stops
// and ECANCELED is returned (the target is left partly written).
// `copiedFrom` (may be null) receives the identity of the file copied, as it
// was when it was opened.
int CopyFile(std::string_view from, std::string_view to,
             const std::function<bool(std::uint64_t done, std::uint64_t total)>& copied,
             FileIdentity* copiedFrom = nullptr);

// Removes a file; 0 also when it did not exist.
int RemoveFile(std::string_view path);

// A name for a temporary file in the directory of `target`: a hidden name
// made of the target's last component and a random part, which names no
// existing file at the time of the call. The caller creates the file
// exclusively (and takes another name when that fails because it exists).
std::string TempPathBeside(std::string_view target);

// The part of a target's last component that the names made beside it
// begin with: all of it, or for a long name its first 200 bytes (cut before
// a UTF-8 continuation byte), so that such names stay within the 255 bytes
// a name may have.
std::string_view TempBase(std::string_view base);

// Whether `name` (a last component) is one of the names TempPathBeside
// makes for a target whose last component is `base`.
bool IsTempNameOf(std::string_view name, std::string_view base);

// Removes the leftovers of replacements of `target` that died half way:
// the files beside it named as TempPathBeside names them for `target`,
// regular files of this user that no one holds locked (a replacement in
// progress keeps its temporary file under an ExclusiveLock-compatible lock,
// so a file that can be locked here has no live writer). Nothing else is
// touched: not the target, not the temporary files of other targets, not a
// link. 0, or the errno of the first failure (the listing of the directory,
// or a removal); *removed (may be null) counts the files removed.
int RemoveDeadTempsBeside(std::string_view target, int* removed = nullptr);

// The mode a new file gets under the process's umask: 0666 & ~umask, as
// open(..., 0666) gives it. The umask is read without changing it.
unsigned NewFileMode();

// Makes `temp` the file `target` (the exact name: a caller that writes
// through links follows them first, FollowLinks): flushes `temp` to disk,
// gives it the mode (and, where permitted, the owner and group) of an
// existing `target`, renames it over `target` and flushes the directory. A
// new target gets `newTargetMode`, or with kTempMode keeps the mode `temp`
// was created with (a temporary file created private and given
// NewFileMode() here is never readable by others while it is being
// written). A target that is not a regular file is refused
// (NotAFileError). On failure `target` is as it was and `temp` still
// exists (the caller removes it). Once renamed, the new file is in place
// and the result is 0: a directory flush that fails (tried three times) is
// not a failed write; *notSafe (when given) receives its errno, 0 when the
// file is safe on the disk. A rename that the folder's sticky bit refuses
// answers kNotReplaceable.
//
// With `expected`, the target must still be that version of the file (or
// be gone): just before the rename, under an exclusive lock of the target
// that other replacements with an expected version take as well (so that
// two of them never both find the version they expect and both rename),
// its identity is compared, and a target that another program changed or
// replaced meanwhile is left as it is: kTargetChanged. The lock follows the
// one rule of LockFile (file_lock.h); where the folder offers no locks the
// version alone guards the target.
// `placed` (when given) receives the identity of the file put in place, as
// it is after the rename (which moves its change time).
//
// Failure points: "replace.before-sync" and "replace.before-rename" (EIO),
// "replace.after-rename" (every flush of the directory fails with EIO).
inline constexpr unsigned kTempMode = ~0u;
// Not an errno value: the target is not the version of the file expected.
inline constexpr int kTargetChanged = 0x10000;
int ReplaceFile(std::string_view temp, std::string_view target, unsigned newTargetMode = kTempMode,
                int* notSafe = nullptr, const FileIdentity* expected = nullptr, FileIdentity* placed = nullptr);

// Not an errno value: the target is another account's file in a folder
// with the sticky bit (as /tmp and many shared folders are), where only a
// file's owner (or the folder's) may remove or replace it: no rename puts
// a new file in its place, whatever the file's own mode.
inline constexpr int kNotReplaceable = 0x10002;
// kNotReplaceable when `target` exists and such a folder keeps this process
// from replacing it; else 0. *owner (when given) receives the uid of the
// target's owner.
int StickyFolderRefusal(std::string_view target, unsigned* owner = nullptr);

// What replacing a file of this mode (st_mode of an existing target) meets:
// 0 for a regular file, EISDIR for a folder, EINVAL for anything else (a
// pipe, a device, a socket), which a replacement would take away.
int NotAFileError(unsigned mode);

// Flushes a file's data to disk.
int SyncFile(std::string_view path);

// An exclusive advisory lock (LockFile) on an existing file, held while the
// object lives. The lock conflicts with every other open description of the
// file that asks for one, in this process and in others; compound files
// opened with exclusive sharing hold such a lock. The file is opened for
// writing, as an exclusive lock on NFS needs it (NFS emulates flock with
// whole-file byte-range locks).
class ExclusiveLock {
 public:
  ExclusiveLock() = default;
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  ExclusiveLock(ExclusiveLock&& o) noexcept;
  ExclusiveLock& operator=(ExclusiveLock&& o) noexcept;
  ~ExclusiveLock();

  // Opens `path` (a regular file, not followed through a symbolic link) and
  // takes the lock without waiting: 0, EWOULDBLOCK when someone holds a
  // conflicting lock, ENOLCK where the folder offers no locks (nothing can
  // be told there: a caller that looks for dead files leaves the file), or
  // the errno of the open.
  int Acquire(std::string_view path);
  bool Held() const { return fd_ >= 0; }
  // Reads up to `size` bytes from the start of the locked file into `buffer`;
  // the count read, or -1.
  long ReadPrefix(void* buffer, std::size_t size) const;
  // The owner of the locked file.
  unsigned OwnerUid() const;
  // Removes the locked file's name while the lock is held, then releases it.
  // With `part`, the file is first cut from its end in parts of
  // kRemovePart bytes, `part` told the share cut (0 to 1) after each:
  // freeing the room of a large file takes a while (what `part` throws
  // leaves the name removed and the rest freed as the lock goes).
  int RemoveAndRelease(std::string_view path, const std::function<void(double cut)>& part = {});
  static constexpr std::uint64_t kRemovePart = std::uint64_t{64} << 20;
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace files
