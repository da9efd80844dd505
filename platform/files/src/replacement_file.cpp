#include "files/replacement_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "files/file_ops.h"

namespace files {

int FollowLinks(std::string_view path, std::string* out) {
  std::string current(path);
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      *out = current;  // a new file, or the end of a dangling link
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      *out = current;
      return 0;
    }
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = readlink(current.c_str(), link.data(), link.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) >= link.size()) return ENAMETOOLONG;
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) return ENOENT;
    if (link.front() == '/') {
      current = link;
    } else {
      const std::size_t slash = current.rfind('/');
      current = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + link;
    }
  }
  return ELOOP;
}

int ReplacementFile::Open(std::string_view target) {
  Discard();
  error_ = 0;
  if (const int e = FollowLinks(target, &target_)) return e;
  struct stat st {};
  if (stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  if (const int e = CheckWritableIfExists(target_)) return e;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_ = TempPathBeside(target_);
    fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      // Held until the rename: a live replacement, not a leftover.
      flock(fd_, LOCK_EX | LOCK_NB);
      return 0;
    }
    const int e = errno;
    temp_.clear();
    if (e != EEXIST) return e;
  }
  return EEXIST;
}

int ReplacementFile::Write(const void* data, std::size_t size) {
  if (error_) return error_;
  if (fd_ < 0) return EBADF;
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return error_;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int ReplacementFile::Commit() {
  if (fd_ < 0) return error_ ? error_ : EBADF;
  int error = error_;
  if (!error) error = ReplaceFile(temp_, target_, NewFileMode());
  if (!error) temp_.clear();
  // The lock goes with the descriptor, after the rename.
  if (::close(std::exchange(fd_, -1)) != 0 && !error) error = errno;
  Discard();
  return error;
}

void ReplacementFile::Discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) RemoveFile(temp_);
  temp_.clear();
}

}  // namespace files
