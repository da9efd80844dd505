#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>

#include "dataset/dataset.h"
#include "dataset/dataset_save.h"
#include "files/failure_points.h"
#include "files/file_ops.h"
#include "files/replacement_file.h"
#include "ks_interfaces/ks_results.h"
#include "streams/stream_io.h"
#include "text/text.h"

namespace tessel {

namespace {

constexpr LONG kCopySteps = save_points::kCopySteps;
constexpr LONG kFlushSteps = save_points::kFlushSteps;

// How long the flush of a save usually takes: its steps go through half the
// flush's part of the bar in that time, and creep on after it.
constexpr std::chrono::milliseconds kFlushExpected{2000};

}  // namespace
namespace {

HRESULT ErrnoToHresult(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
      return STG_E_ACCESSDENIED;
    case ENOSPC:
    case EDQUOT:
      return STG_E_MEDIUMFULL;
    case ENOENT:
    case ENOTDIR:
      return STG_E_PATHNOTFOUND;
    default:
      return STG_E_WRITEFAULT;
  }
}

ComPtr<IStream> OpenOrCreateStream(IStorage* stg, const char16_t* name) {
  ComPtr<IStream> s;
  HRESULT hr = stg->OpenStream(name, nullptr, ks_format::kElementMode, 0, s.Put());
  if (hr == STG_E_FILENOTFOUND) hr = stg->CreateStream(name, ks_format::kElementMode, 0, 0, s.Put());
  COM_CHECK(hr);
  return s;
}

void DestroyIfPresent(IStorage* stg, const char16_t* name) {
  HRESULT hr = stg->DestroyElement(name);
  if (FAILED(hr) && hr != STG_E_FILENOTFOUND) COM_THROW(hr);
}

// Removes a file when it goes out of scope, unless released.
// The new file of a save that does not end in place: removed at once, its
// room freed on a thread of its own (a stopped save of a large register
// would otherwise wait for the blocks of a gigabyte).
struct TempFileGuard {
  std::string path;
  ~TempFileGuard() {
    if (!path.empty()) files::RemoveFileInBackground(path);
  }
};

}  // namespace

void CKSDataset::WriteProperties(IStorage* work) {
  if (!(state_.flags & ks_format::kDatasetHasProperties)) {
    DestroyIfPresent(work, ks_format::kPropertyStream);
    return;
  }
  ComPtr<IStream> s = OpenOrCreateStream(work, ks_format::kPropertyStream);
  CStreamIO out(s, ks_format::kPropertyStream);
  out.WriteI4(static_cast<LONG>(state_.properties.size()));
  for (const Property& p : state_.properties) {
    out.WriteBstr(p.name.GetBSTR());
    out.WriteVariant(p.value);
  }
  out.Finish();
}

void CKSDataset::WriteAll(IStorage* work, bool progress, LONG moreSteps) {
  ComPtr<IStream> ds = OpenOrCreateStream(work, ks_format::kDatasetStream);
  const LONG n = static_cast<LONG>(state_.matrices.size());
  if (progress) {
    abort_ = false;
    FireProcessFlag(PF_SAVE);
    FireStepsCount(n + 2 + moreSteps);
  }
  CStreamIO out(ds, ks_format::kDatasetStream);
  out.WriteI4(state_.bootSize);
  out.WriteBstr(state_.formatTag.GetBSTR());
  out.WriteBstr(state_.name.GetBSTR());
  out.WriteI4(n);
  out.WriteI4(state_.flags);
  for (auto& [code, m] : state_.matrices) {
    if (!m) COM_THROW(KS_E_NULL_OBJECT);
    m->Save(work);
    out.WriteI4(code);
    if (progress) {
      FireStepOver();
      if (TakeAbort()) COM_THROW(KS_E_ABORTED);
    }
  }
  out.WriteI4(static_cast<LONG>(state_.links.size()));
  for (const Link& l : state_.links) {
    out.WriteI4(l.matrix);
    out.WriteI4(l.variable);
    out.WriteI4(l.vectorMatrix);
  }
  if (progress) {
    FireStepOver();
    if (TakeAbort()) COM_THROW(KS_E_ABORTED);
  }
  out.Finish();
  ds = nullptr;

  WriteProperties(work);
  // The template set writes "templates" when modified (an unchanged set
  // leaves the stream in the work copy as it is); without the flag bit no
  // such stream may stay.
  if (!(state_.flags & ks_format::kDatasetHasTemplates))
    DestroyIfPresent(work, ks_format::kTemplatesStream);
  else if (state_.templates)
    state_.templates->SaveTo(work);
  if (progress) {
    FireStepOver();
    if (TakeAbort()) COM_THROW(KS_E_ABORTED);
  }
}

HRESULT CKSDataset::Save(BSTR bstrFileName) {
  return ComMethodEdge([&]() -> HRESULT {
    // Step0
    if (SysStringLen(bstrFileName) == 0) return KS_S_EMPTY_ARGUMENT;
    const std::u16string target = NormalizeFileName(BstrView(bstrFileName));
    if (FileOpenElsewhere(target)) return KS_S_FORBIDDEN;
    // A target that is a symbolic link is written through it: the file it
    // names is replaced (made, for a link to no file yet), the link stays.
    std::string targetPath;
    if (int e = files::FollowLinks(text::Utf16ToUtf8(target), &targetPath); e != 0) return ErrnoToHresult(e);
    // A folder or anything but a regular file is refused before anything is
    // written, and so is a target the user may not write (a read-only
    // file), although its directory would allow the rename.
    if (struct stat st {}; stat(targetPath.c_str(), &st) == 0) {
      if (int e = files::NotAFileError(st.st_mode); e != 0) return ErrnoToHresult(e);
    }
    if (int e = files::CheckWritableIfExists(targetPath); e != 0) return ErrnoToHresult(e);

    // Nothing is written when the file could not be read back.
    for (auto& [code, m] : state_.matrices)
      if (m) m->CheckSavable();
    // Step1, Step2
    IStorage* work = GetWorkStorage();
    state_.modified = true;  // I5: until the target holds what was written
    // The copy into the new file (below) is the longest part of a save of
    // an unchanged register: it has steps of its own, by the bytes copied.
    WriteAll(work, true, kCopySteps + kFlushSteps);
    if (files::failure_points::Hit(save_points::kAfterStreams)) return STG_E_WRITEFAULT;

    // Step3
    TempFileGuard temp;
    ComPtr<IStorage> copy;
    for (int attempt = 0;; ++attempt) {
      temp.path = files::TempPathBeside(targetPath);
      HRESULT hr = StgCreateDocfile(temp.path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, copy.Put());
      if (SUCCEEDED(hr)) break;
      if (hr != STG_E_FILEALREADYEXISTS || attempt > 8) {
        temp.path.clear();  // not made: nothing to remove
        return hr;
      }
    }
    // Step4
    std::uint64_t workBytes = 0;
    {
      std::error_code ec;
      workBytes = std::filesystem::file_size(state_.work.Path(), ec);
      if (ec) workBytes = 0;
    }
    LONG fired = 0;
    HRESULT hr = CopyStorageTo(work, copy, [&](std::uint64_t copied) {
      const auto target = static_cast<LONG>(workBytes ? kCopySteps * std::min(copied, workBytes) / workBytes : 0);
      while (fired < target) {
        FireStepOver();
        ++fired;
        if (TakeAbort()) COM_THROW(KS_E_ABORTED);
      }
    });
    if (FAILED(hr)) return hr;
    while (fired < kCopySteps) {
      FireStepOver();
      ++fired;
      if (TakeAbort()) return KS_E_ABORTED;
    }
    if (files::failure_points::Hit(save_points::kBeforeFlush)) return STG_E_WRITEFAULT;
    // Step5: written to the system's cache here, flushed to the disk below.
    hr = copy->Commit(STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE);
    if (FAILED(hr)) return hr;
    // The temporary file stays open, and so locked, until it is renamed:
    // the clean-up of dead temporary files (below, and in other processes)
    // never takes it for a leftover.
    if (files::failure_points::Hit(save_points::kBeforeRename)) return STG_E_WRITEFAULT;
    // Step6
    struct stat made {};
    if (stat(temp.path.c_str(), &made) != 0) return ErrnoToHresult(errno);
    FireStepOver();
    if (TakeAbort()) return KS_E_ABORTED;
    // On a busy disk the flush waits for seconds: it runs on a thread of its
    // own, with the rename, while the save steps on by the time and reads
    // an abort.
    const std::shared_ptr<files::BackgroundCommit> commit =
        files::BackgroundCommit::StartReplace(temp.path, targetPath, files::NewFileMode());
    // Whatever ends the save before the commit (an exception), the file is
    // not put in place after it.
    struct StopUnlessFinished {
      files::BackgroundCommit& commit;
      ~StopUnlessFinished() {
        if (!commit.Finished()) commit.Stop();
      }
    } stopUnlessFinished{*commit};
    // The flush's steps come with the time it takes (WaitForCommit), at
    // least one every tenth of a second for as long as it lasts, past
    // those announced too: the user's stop is read throughout.
    LONG flushSteps = 1;
    const files::CommitWaitEnd end = files::WaitForCommit(
        *commit,
        [&](double creep) {
          const auto due = static_cast<LONG>(creep * static_cast<double>(kFlushSteps - 1));
          do {
            FireStepOver();
            ++flushSteps;
            if (TakeAbort()) return true;
          } while (flushSteps < due);
          return false;
        },
        kFlushExpected);
    // Before the rename: the target as it was, the temporary file removed
    // by its guard.
    if (end == files::CommitWaitEnd::kStopped) return KS_E_ABORTED;
    // The steps left go at once: the bar reaches its end (an abort there
    // comes too late).
    for (; flushSteps < kFlushSteps; ++flushSteps) {
      FireStepOver();
      TakeAbort();
    }
    if (int e = commit->Error(); e != 0) {
      // The rename either happened or not; a failure to flush the directory
      // afterwards leaves the complete new file in place. The target is
      // compared by identity: a temporary file that vanished is no proof.
      struct stat now {};
      if (stat(targetPath.c_str(), &now) != 0 || now.st_dev != made.st_dev || now.st_ino != made.st_ino)
        return ErrnoToHresult(e);
    }
    copy = nullptr;
    temp.path.clear();
    // Temporary files of earlier saves of this register that were killed
    // half way: the register is complete, so they are never its only copy.
    files::RemoveDeadTempsBeside(targetPath);
    state_.sourceFileName = target;
    state_.hasSourceFile = true;
    state_.modified = false;
    return S_OK;
  });
}

}  // namespace tessel
