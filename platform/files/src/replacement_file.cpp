#include "files/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "files/file_lock.h"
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
  notSafe_ = 0;
  expected_.reset();
  placed_ = {};
  if (const int e = FollowLinks(target, &target_)) return e;
  struct stat st {};
  if (stat(target_.c_str(), &st) == 0) {
    if (const int e = NotAFileError(st.st_mode)) return e;
  }
  if (!placedMode_) {
    if (const int e = CheckWritableIfExists(target_)) return e;
  }
  // Known before anything is written: the rename would be refused.
  if (const int e = StickyFolderRefusal(target_)) return e;
  // What a write of this target that died half way left beside it.
  RemoveDeadTempsBeside(target_);
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_ = TempPathBeside(target_);
    fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      const int e = errno;
      temp_.clear();
      if (e != EEXIST) return e;
      continue;
    }
    // Held until the rename: a live replacement, not a leftover. A
    // filesystem without locks has no clean-up of leftovers either.
    int e = 0;
    const LockResult locked = LockFile(fd_, LockWant::kExclusive, &e);
    if (locked == LockResult::kExclusive) {
      // The clean-up of another write may have taken the new file between
      // its creation and the lock: then its name is gone, and another
      // name is taken.
      struct stat own {}, named {};
      if (fstat(fd_, &own) == 0 && stat(temp_.c_str(), &named) == 0 && own.st_dev == named.st_dev &&
          own.st_ino == named.st_ino)
        return 0;
      ::close(std::exchange(fd_, -1));
      temp_.clear();
      continue;
    }
    if (locked == LockResult::kNoLocks) return 0;
    ::close(std::exchange(fd_, -1));
    RemoveFile(std::exchange(temp_, std::string()));
    if (locked != LockResult::kHeld) return e;  // taken by someone else: another name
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
  if (!error)
    error = ReplaceFile(temp_, target_, NewFileMode(), &notSafe_, expected_ ? &*expected_ : nullptr, &placed_);
  if (!error) {
    temp_.clear();
    // The file in place is this user's own (the new file renamed): its mode
    // can be set. A filesystem without modes keeps what it has.
    if (placedMode_) (void)::fchmod(fd_, *placedMode_);
  }
  // The lock goes with the descriptor, after the rename (the data are on
  // the disk by then: a failed close changes nothing of the new file).
  ::close(std::exchange(fd_, -1));
  Discard();
  return error;
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, std::string())),
      fd_(std::exchange(other.fd_, -1)),
      error_(std::exchange(other.error_, 0)),
      notSafe_(std::exchange(other.notSafe_, 0)),
      expected_(std::exchange(other.expected_, std::nullopt)),
      placedMode_(std::exchange(other.placedMode_, std::nullopt)),
      placed_(std::exchange(other.placed_, FileIdentity{})) {}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept {
  if (this != &other) {
    Discard();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, std::string());
    fd_ = std::exchange(other.fd_, -1);
    error_ = std::exchange(other.error_, 0);
    notSafe_ = std::exchange(other.notSafe_, 0);
    expected_ = std::exchange(other.expected_, std::nullopt);
    placedMode_ = std::exchange(other.placedMode_, std::nullopt);
    placed_ = std::exchange(other.placed_, FileIdentity{});
  }
  return *this;
}

namespace {
void CloseInBackground(int fd);
}  // namespace

void ReplacementFile::Discard() {
  if (!temp_.empty()) RemoveFile(temp_);
  temp_.clear();
  // A new file of a gigabyte frees its blocks with its last descriptor:
  // the name is gone already, the room is freed on a thread of its own.
  if (fd_ >= 0) CloseInBackground(std::exchange(fd_, -1));
}

namespace {

// The threads of the commits started, joined at the program's end (and
// those finished when the next one starts, so the list stays short).
class CommitThreads {
 public:
  ~CommitThreads() { JoinAll(); }
  // `finished` tells when the thread's work is done (it may then be joined
  // at once).
  void Add(std::thread thread, std::function<bool()> finished) {
    std::lock_guard lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->second()) {
        it->first.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.emplace_back(std::move(thread), std::move(finished));
  }
  void JoinAll() {
    std::vector<std::pair<std::thread, std::function<bool()>>> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& [thread, finished] : threads) thread.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::thread, std::function<bool()>>> threads_;
};

CommitThreads& Threads() {
  static CommitThreads threads;
  return threads;
}

void CloseInBackground(int fd) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  Threads().Add(std::thread([fd, done] {
                  ::close(fd);
                  done->store(true);
                }),
                [done] { return done->load(); });
}

std::mutex hooksMutex;
std::function<void()> beforeFlush;
std::function<void()> beforePlacing;

void CallHook(const std::function<void()>& hook) {
  std::function<void()> copy;
  {
    std::lock_guard lock(hooksMutex);
    copy = hook;
  }
  if (copy) copy();
}

}  // namespace

BackgroundCommit::BackgroundCommit(ReplacementFile file, Work work) : file_(std::move(file)), work_(std::move(work)) {}

std::shared_ptr<BackgroundCommit> BackgroundCommit::Run(std::shared_ptr<BackgroundCommit> commit) {
  Threads().Add(std::thread([commit] { commit->Run(); }), [commit] { return commit->Finished(); });
  return commit;
}

std::shared_ptr<BackgroundCommit> BackgroundCommit::Start(ReplacementFile file, Work work) {
  return Run(std::make_shared<BackgroundCommit>(std::move(file), std::move(work)));
}

// The flush of the file's data, the long part on a busy disk.
int BackgroundCommit::Flush() {
  CallHook(beforeFlush);
  return ::fdatasync(file_.Descriptor()) != 0 ? errno : 0;
}

void BackgroundCommit::Run() {
  int error = 0;
  if (work_) error = work_(file_);
  work_ = nullptr;
  if (!error && file_.Descriptor() < 0) error = EBADF;
  if (!error) error = Flush();
  int writing = kWriting;
  if (!error && stage_.compare_exchange_strong(writing, kPlacing)) {
    CallHook(beforePlacing);
    error = file_.Commit();
    notSafe_ = file_.NotSafe();
    placed_ = file_.Placed();
  } else {
    file_.Discard();
    if (stage_.load() == kStopped) error = 0;
  }
  error_ = error;
  {
    std::lock_guard lock(finishMutex_);
    finished_.store(true, std::memory_order_release);
  }
  finishedChanged_.notify_all();
}

bool BackgroundCommit::WaitFinished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(finishMutex_);
  return finishedChanged_.wait_for(lock, timeout, [this] { return Finished(); });
}

CommitWaitEnd WaitForCommit(BackgroundCommit& commit, const std::function<bool(double creep)>& step,
                            std::chrono::milliseconds expected, std::chrono::milliseconds interval) {
  using Seconds = std::chrono::duration<double>;
  const auto start = std::chrono::steady_clock::now();
  const double scale = std::max(Seconds(expected).count(), 1e-3);
  bool late = false;
  while (!commit.WaitFinished(interval)) {
    const double waited = Seconds(std::chrono::steady_clock::now() - start).count();
    const bool stop = step(waited / (waited + scale));
    if (stop && !late) {
      if (commit.Stop()) return CommitWaitEnd::kStopped;
      late = true;  // being put in place: that is not stopped
    }
  }
  return late ? CommitWaitEnd::kFinishedAfterStop : CommitWaitEnd::kFinished;
}

bool BackgroundCommit::Stop() {
  int writing = kWriting;
  return stage_.compare_exchange_strong(writing, kStopped) || stage_.load() == kStopped;
}

void BackgroundCommit::WaitForAll() { Threads().JoinAll(); }

void BackgroundCommit::SetBeforeFlush(std::function<void()> hook) {
  std::lock_guard lock(hooksMutex);
  beforeFlush = std::move(hook);
}

void BackgroundCommit::SetBeforePlacing(std::function<void()> hook) {
  std::lock_guard lock(hooksMutex);
  beforePlacing = std::move(hook);
}

}  // namespace files
