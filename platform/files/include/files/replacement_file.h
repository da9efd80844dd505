// ReplacementFile: a file written for the user beside their own files (a
// printed PDF, the log of a check), put in place only when whole.
//
// The content goes to a new file beside the target, created private (0600)
// and locked as a register's save locks its new file, so that the clean-up
// of dead temporary files (RemoveDeadTempsBeside) never takes it for a
// leftover while it is written. Commit() flushes it and renames it over the
// target: the replaced file's mode (and owner and group where permitted) is
// kept, a new target gets the mode any new file of the user gets (the
// umask's), and the directory is flushed. A target that is a symbolic link
// is written through it: the file it names (at the end of a chain of links,
// also one that does not exist yet) is replaced, and the link stays.
//
// Until Commit() succeeds the target is as it was; Discard(), a failed
// Commit() and the destructor remove the new file. A target that is a
// folder or not a regular file (a pipe, a device) is refused at Open(),
// before anything is written, and so is one that may not be written.
// Open() also removes what earlier writes of the same target that died half
// way left beside it (RemoveDeadTempsBeside): the new file of a live write
// is locked, so it is never taken for one.
//
// Every function returns 0 or an errno value; nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "files/file_ops.h"

namespace files {

class ReplacementFile {
 public:
  ReplacementFile() = default;
  ~ReplacementFile() { Discard(); }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  // The new file goes with the move; the moved-from object holds none.
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&& other) noexcept;

  // Creates the new file beside `target` (after its links are followed):
  // EISDIR when the target is a folder, the errno of a target that may not
  // be written, kNotReplaceable for another account's file in a folder with
  // the sticky bit (file_ops.h), or the errno of the creation.
  int Open(std::string_view target);
  bool IsOpen() const { return fd_ >= 0; }

  // Appends `size` bytes; the errno of the first failure, which every later
  // write and Commit() report again.
  int Write(const void* data, std::size_t size);
  // The new file's descriptor, for writers that seek, truncate or sync
  // parts of it themselves; -1 when not open.
  int Descriptor() const { return fd_; }

  // The version of the target that the commit may replace (ReplaceFile's
  // `expected`): a target that another program changed or replaced since is
  // left as it is, and Commit() answers kTargetChanged.
  void ExpectTarget(const FileIdentity& version) { expected_ = version; }

  // The mode of the file put in place (read and write bits), instead of the
  // replaced file's: for a file that belongs with another, as a register's
  // log with the register, so that whoever may write that one may replace
  // it, whichever account wrote it last. Such a target is replaced wherever
  // its folder allows, also when this user may not write the file itself.
  // Set before Open().
  void SetPlacedMode(unsigned mode) { placedMode_ = mode & 0666u; }

  // Puts the new file in place of the target (see above). On failure the
  // target is as it was and the new file is gone. 0 once the new file is in
  // place, also when the folder's flush after the rename failed: NotSafe()
  // then holds its errno (written, not yet safe on the disk).
  int Commit();
  int NotSafe() const { return notSafe_; }
  // Once committed: the identity of the file put in place.
  const FileIdentity& Placed() const { return placed_; }
  // Removes the new file; the target stays as it was. Its name goes at
  // once; its room is freed on a thread of its own (freeing the blocks of a
  // file of a gigabyte takes most of a second, which the caller, often a
  // command that was stopped, does not wait for). The program's end waits
  // for those threads (BackgroundCommit::WaitForAll).
  void Discard();

  // The file replaced: the target with its links followed.
  const std::string& Target() const { return target_; }
  // The new file while it is open.
  const std::string& TempPath() const { return temp_; }

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  int error_ = 0;
  int notSafe_ = 0;
  std::optional<FileIdentity> expected_;
  std::optional<unsigned> placedMode_;
  FileIdentity placed_;
};

// The commit of a ReplacementFile on a thread of its own: on a busy disk a
// flush waits for seconds, and the caller, on the window's thread, reads the
// user's input meanwhile (WaitForCommit). Until the file is being
// renamed the commit may be stopped: the target then stays as it was, and
// the thread removes the new file when its flush returns. The program's end
// waits for the commits still running.
class BackgroundCommit {
 public:
  // What is written on the thread before the flush: 0 or an errno.
  using Work = std::function<int(ReplacementFile&)>;

  // Starts the commit of `file`: `work` (when given) writes the rest of its
  // content, the data are flushed to the disk, and unless stopped by then
  // the file is put in place (ReplacementFile::Commit).
  static std::shared_ptr<BackgroundCommit> Start(ReplacementFile file, Work work = {});

  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  // Waits at most `timeout` for the commit to finish; Finished().
  bool WaitFinished(std::chrono::milliseconds timeout) const;
  // 0 or the errno of the failure, once Finished() (0 also when stopped).
  int Error() const { return error_; }
  // Once Finished() without an error: the errno of a folder flush that
  // failed after the rename (the file written, not yet safe on the disk),
  // else 0.
  int NotSafe() const { return notSafe_; }
  // Once Finished() without an error: the identity of the file put in
  // place.
  const FileIdentity& Placed() const { return placed_; }
  // Stops the commit: true when the file was not yet being put in place (it
  // never will be), false when it already is (or is in place).
  bool Stop();
  // The program's end: waits for every commit still running.
  static void WaitForAll();
  // Tests: called on the commit's thread before each flush (empty: none).
  static void SetBeforeFlush(std::function<void()> hook);
  // Tests: called on the commit's thread once the file is being put in
  // place, before it is (empty: none).
  static void SetBeforePlacing(std::function<void()> hook);

  BackgroundCommit(ReplacementFile file, Work work);

 private:
  static std::shared_ptr<BackgroundCommit> Run(std::shared_ptr<BackgroundCommit> commit);
  void Run();
  int Flush();

  enum Stage { kWriting, kPlacing, kStopped };
  ReplacementFile file_;
  Work work_;
  std::atomic<int> stage_{kWriting};
  std::atomic<bool> finished_{false};
  mutable std::mutex finishMutex_;
  mutable std::condition_variable finishedChanged_;
  int error_ = 0;
  int notSafe_ = 0;
  FileIdentity placed_;
};

// How WaitForCommit ended.
enum class CommitWaitEnd {
  // The commit finished without a stop asked: Error() says how.
  kFinished,
  // Stopped before the file was being put in place: the target stays as it
  // was (the thread removes the new file when its flush returns).
  kStopped,
  // A stop came while the file was already being put in place: too late,
  // the commit finished (Error() says how; 0: the file is in place).
  kFinishedAfterStop,
};

// The one wait for work on another thread (a commit), for a caller that
// steps a bar and reads the user's stop meanwhile: `step(creep)` is called
// every `interval` for as long as the commit runs, without end, and
// answers true when the user asked to stop. `creep` grows with the time
// waited towards 1 without reaching it (t / (t + expected)): a bar driven
// by it moves at every step and never reaches its end while the work goes
// on. A stop asked before the file is being put in place stops the commit
// at once; one asked later is answered when the commit finishes, and the
// steps go on meanwhile (their answers no longer count). The interval is
// by default the window's pump interval: a key the user pressed meanwhile
// is read at the next step, before a short flush has ended.
CommitWaitEnd WaitForCommit(BackgroundCommit& commit, const std::function<bool(double creep)>& step,
                            std::chrono::milliseconds expected = std::chrono::seconds(1),
                            std::chrono::milliseconds interval = std::chrono::milliseconds(50));

// `path` with symbolic links at its end followed: the file a write through
// `path` would reach (also when it does not exist yet). ELOOP for a chain of
// more than 40 links.
int FollowLinks(std::string_view path, std::string* out);

}  // namespace files
