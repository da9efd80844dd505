#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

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

// The reason a file could not be written, as a result code: what the user
// can do about it (another name, rights, room), and a disk's fault only for
// what the disk reported.
HRESULT ErrnoToHresult(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
      return STG_E_ACCESSDENIED;
    case EROFS:
      return STG_E_DISKISWRITEPROTECTED;
    case ENOSPC:
    case EDQUOT:
      return STG_E_MEDIUMFULL;
    case ENOENT:
    case ENOTDIR:
      return STG_E_PATHNOTFOUND;
    case EISDIR:
      return KS_E_IS_FOLDER;
    case EINVAL:  // files::NotAFileError: a pipe, a device, a socket
      return KS_E_NOT_A_FILE;
    case ELOOP:
      return KS_E_LINK_LOOP;
    case ENAMETOOLONG:
      return KS_E_NAME_TOO_LONG;
    case EWOULDBLOCK:  // another program's replacement holds the file
    case ETXTBSY:
    case EBUSY:
      return STG_E_SHAREVIOLATION;
    case files::kTargetChanged:
      return KS_E_FILE_CHANGED;
    case files::kNotReplaceable:
      return KS_E_NOT_REPLACEABLE;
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

HRESULT CKSDataset::Save(BSTR bstrFileName) { return SaveImpl(bstrFileName, 0); }

HRESULT CKSDataset::SaveWith(BSTR bstrFileName, LONG nFlags) { return SaveImpl(bstrFileName, nFlags); }

HRESULT CKSDataset::GetLastFileError(LONG* pnError) {
  if (!pnError) return E_POINTER;
  *pnError = lastFileError_;
  return S_OK;
}

HRESULT CKSDataset::SaveImpl(BSTR bstrFileName, LONG flags) {
  lastFileError_ = 0;
  // A failure to write the file keeps its reason for GetLastFileError.
  auto failed = [this](int e) {
    if (e != files::kTargetChanged && e != files::kNotReplaceable) lastFileError_ = e;
    return ErrnoToHresult(e);
  };
  return ComMethodEdge([&]() -> HRESULT {
    // Step0
    if (SysStringLen(bstrFileName) == 0) return KS_S_EMPTY_ARGUMENT;
    const std::u16string target = NormalizeFileName(BstrView(bstrFileName));
    if (FileOpenElsewhere(target)) return KS_S_FORBIDDEN;
    // The new file beside the target (files::ReplacementFile): a target
    // that is a symbolic link is written through it (the file it names is
    // replaced, made for a link to no file yet; the link stays). A folder,
    // anything but a regular file and a target the user may not write (a
    // read-only file, although its directory would allow the rename) are
    // refused here, before anything is written.
    files::ReplacementFile out;
    if (int e = out.Open(text::Utf16ToUtf8(target)); e != 0) return failed(e);
    // A file the dataset loaded or saved is replaced only in the version
    // the dataset loaded or last saved: another program's change of it is
    // not lost unasked. The file is known by its name and by its identity
    // (another name of it: a hard link, a bind mount), whatever the dataset
    // saved elsewhere in between. Looked at here, so that such a save is
    // refused at once, and again just before the rename
    // (files::ReplaceFile), for a change made while the save runs. A file
    // gone meanwhile is written again.
    files::FileIdentity now;
    if (const int e = files::IdentityOf(out.Target(), &now); e != 0) return failed(e);
    // The name's own version first: a file known by other names only by
    // its number may be a new file that got the number of one removed
    // meanwhile (the file this save made a moment ago, say).
    std::vector<KnownFile*> known;
    for (KnownFile& k : state_.knownFiles)
      if (k.name == target) known.push_back(&k);
    if (known.empty())
      for (KnownFile& k : state_.knownFiles)
        if (k.version.SameFile(now)) known.push_back(&k);
    // A version refused is kept: the client asks its user about it, and
    // KS_SAVE_REPLACE_CHANGED replaces that version only. A newer one (a
    // third program's save while the user was asked, or while this save
    // writes) is refused in its turn.
    auto refuse = [&](const files::FileIdentity& found) {
      state_.refused = KnownFile{target, found};
      return KS_E_FILE_CHANGED;
    };
    if (!known.empty()) {
      if (flags & KS_SAVE_REPLACE_CHANGED) {
        const files::FileIdentity asked =
            state_.refused && state_.refused->name == target ? state_.refused->version : now;
        if (now.exists && !(now == asked)) return refuse(now);
        out.ExpectTarget(now.exists ? now : asked);
      } else {
        for (const KnownFile* k : known)
          if (now.exists && !(now == k->version)) return refuse(now);
        out.ExpectTarget(now.exists ? now : known.front()->version);
      }
    }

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
    ComPtr<IStorage> copy;
    if (HRESULT hr = StgCreateDocfileIn(out.Descriptor(), out.TempPath().c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                        copy.Put());
        FAILED(hr))
      return hr;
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
    if (files::failure_points::Hit(save_points::kBeforeRename)) return STG_E_WRITEFAULT;
    // Step6
    // The storage lets go of the file; the new file stays open, and so
    // locked, until it is renamed: the clean-up of dead temporary files
    // (in other processes too) never takes it for a leftover.
    copy = nullptr;
    FireStepOver();
    if (TakeAbort()) return KS_E_ABORTED;
    // On a busy disk the flush waits for seconds: it runs on a thread of its
    // own, with the rename, while the save steps on by the time and reads
    // an abort.
    const std::shared_ptr<files::BackgroundCommit> commit = files::BackgroundCommit::Start(std::move(out));
    // Whatever ends the save before the commit (an exception), the file is
    // not put in place after it.
    struct StopUnlessFinished {
      files::BackgroundCommit& commit;
      ~StopUnlessFinished() {
        if (!commit.Finished()) commit.Stop();
      }
    } stopUnlessFinished{*commit};
    // The flush's steps come with the time it takes (WaitForCommit), at
    // least one every 50 ms for as long as it lasts, past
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
    // Before the rename: the target as it was; the commit's thread removes
    // the new file when its flush returns.
    if (end == files::CommitWaitEnd::kStopped) return KS_E_ABORTED;
    // The steps left go at once: the bar reaches its end (an abort there
    // comes too late).
    for (; flushSteps < kFlushSteps; ++flushSteps) {
      FireStepOver();
      TakeAbort();
    }
    if (int e = commit->Error(); e != 0) {
      // Changed while this save wrote: the version found is the one asked
      // about.
      if (e == files::kTargetChanged) {
        files::FileIdentity found;
        if (files::IdentityOf(text::Utf16ToUtf8(target), &found) == 0) state_.refused = KnownFile{target, found};
      }
      return failed(e);
    }
    state_.sourceFileName = target;
    state_.hasSourceFile = true;
    // The version put in place is the one the next save replaces, under
    // every name the file was known by.
    bool named = false;
    for (KnownFile* k : known) {
      k->version = commit->Placed();
      named |= k->name == target;
    }
    if (!named) state_.knownFiles.push_back({target, commit->Placed()});
    state_.refused.reset();
    state_.modified = false;
    // Once renamed the register is saved, also when the folder's flush
    // after the rename failed (files::ReplaceFile tried it again): the
    // complete new file is in place, not yet confirmed safe on the disk.
    if (const int e = commit->NotSafe(); e != 0) {
      lastFileError_ = e;
      return KS_S_NOT_CONFIRMED;
    }
    return S_OK;
  });
}

}  // namespace tessel
