// The operating-system file under a compound file: open, lock, positioned
// reads and writes, size, sync. Every failure is thrown as a _com_error with
// the structured-storage code for the errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "com/hresult.h"

namespace cfb {

enum class LockKind { kShared, kExclusive };

class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Opens an existing file for reading, or for reading and writing.
  void OpenExisting(const std::string& path, bool writable);
  // Creates the file; with replace an existing one is reused (and must be
  // emptied by the caller after locking), without it STG_E_FILEALREADYEXISTS.
  // Sets created() when the file did not exist before.
  void Create(const std::string& path, bool replace);
  // Takes a duplicate of `fd`, a regular file open for reading and writing
  // that the caller keeps open too (a lock either takes is the other's).
  void Adopt(int fd);
  // Takes the lock without waiting; STG_E_SHAREVIOLATION on a conflict.
  void Lock(LockKind kind);
  void Close();

  bool created() const { return created_; }
  bool writable() const { return writable_; }

  std::uint64_t Size();
  // Reads up to n bytes at off; returns the count (short only at the end).
  std::size_t ReadAt(std::uint64_t off, void* buf, std::size_t n);
  // Writes all n bytes at off.
  void WriteAt(std::uint64_t off, const void* buf, std::size_t n);
  void Truncate(std::uint64_t size);
  void Sync();
  // While on, the file is synced after every few megabytes written, so that
  // the Sync that ends a long write (the copy of a register into its new
  // file) has little left to wait for, and the writer, which tells its
  // progress between writes, never waits long in one call.
  void SetWriteBehind(bool on);
  // fstat times of the file as FILETIME values.
  void Times(std::uint64_t* mtime, std::uint64_t* ctime, std::uint64_t* atime);

 private:
  int fd_ = -1;
  bool writable_ = false;
  bool created_ = false;
  bool writeBehind_ = false;
  std::uint64_t unsent_ = 0;  // bytes written since the last sync
};

// The code for an errno of open(), with the path for telling a missing
// directory from a missing file.
HRESULT OpenErrorToHresult(int err, const std::string& path);
// The code for an errno of a read or of a write.
HRESULT ReadErrorToHresult(int err);
HRESULT WriteErrorToHresult(int err);

}  // namespace cfb
