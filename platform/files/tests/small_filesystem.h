// Test helper: a small file system of its own (a tmpfs) mounted on a new
// folder, to see how a writer behaves when the disk fills up or the folder
// is read-only. Mounting needs the right to mount (root, or a user allowed
// to); where it is missing, Mount says why and the test skips visibly.
// The file system is unmounted (lazily, so an open file cannot keep it) and
// its folder removed when the object goes.
//
// Header only: the gtest suites and the Qt Test suites both use it.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace files_test {

class SmallFilesystem {
 public:
  // Mounts a tmpfs of `bytes` on the new folder `dir`; null and `why` set
  // when that is not possible here.
  static std::unique_ptr<SmallFilesystem> Mount(const std::filesystem::path& dir, std::size_t bytes,
                                                std::string* why) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      if (why) *why = "cannot make " + dir.string() + ": " + ec.message();
      return nullptr;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      const int e = errno;
      std::filesystem::remove(dir, ec);
      if (why) *why = "no small file system could be mounted here (" + std::string(std::strerror(e)) + ")";
      return nullptr;
    }
    return std::unique_ptr<SmallFilesystem>(new SmallFilesystem(dir));
  }

  ~SmallFilesystem() {
    ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Fills the file system with a filler file until at most `leave` bytes
  // stay free; true when it is that full.
  bool Fill(std::size_t leave = 0) {
    const std::string filler = (dir_ / ".filler").string();
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(4096, '\xEE');
    bool ok = true;
    for (;;) {
      const std::size_t free = Free();
      if (free <= leave) break;
      const std::size_t n = std::min(block.size(), free - leave);
      const ssize_t w = ::write(fd, block.data(), n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = errno == ENOSPC && leave == 0;
        break;
      }
    }
    ::close(fd);
    return ok && Free() <= leave;
  }

  // Bytes a new file may still take.
  std::size_t Free() const {
    struct statvfs s {};
    if (::statvfs(dir_.c_str(), &s) != 0) return 0;
    return static_cast<std::size_t>(s.f_bavail) * s.f_frsize;
  }

  // Makes the file system read-only: even root cannot write into it.
  bool MakeReadOnly() {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }

  // The names in the folder apart from the filler.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename() != ".filler") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  explicit SmallFilesystem(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace files_test
