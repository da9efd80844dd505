// CWorkCopy: the private copy of a register that a dataset works on.
//
// A dataset never writes its source file directly: it reads and writes a
// work copy, a compound file in the private per-user temporary directory
// (files::PrivateTempDirectory, mode 0700; the copy itself 0600), opened
// with exclusive sharing for as long as the dataset uses it, and deleted
// when the dataset lets it go.
//
// Names. The copy of "/data/reg.ks" is "<private dir>/reg_kstmp.ks", or
// "reg_kstmp1.ks", "reg_kstmp2.ks", ... when that name is taken. The base is
// the source's last component cut at its last "."; a dataset without source
// file has an empty base ("_kstmp.ks").
//
// Stale copies. A name that is taken by a file nobody holds may be the
// leftover of a process that ended without cleaning up. Such a file is
// reclaimed (deleted and its name reused) only when all of these hold: it
// has one of the names above, in the private directory; an exclusive lock
// on it can be taken, so no dataset of any process has it open; it belongs
// to the user; and it is a compound file. Anything else makes the search go
// on with the next number. A work copy is never the only copy of a saved
// state: saving replaces the target file atomically with a complete copy,
// so the target always holds the last saved state.
//
// Making a copy never exposes a half-made file under a work-copy name: the
// file is made under a name outside that pattern, opened (which locks it),
// and only then linked under the free work-copy name, so a concurrent
// search cannot take it for stale.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "com/unknown.h"
#include "files/file_ops.h"
#include "storage/storage.h"

namespace tessel {

class CWorkCopy {
 public:
  CWorkCopy() = default;
  CWorkCopy(const CWorkCopy&) = delete;
  CWorkCopy& operator=(const CWorkCopy&) = delete;
  CWorkCopy(CWorkCopy&& o) noexcept;
  CWorkCopy& operator=(CWorkCopy&& o) noexcept;
  ~CWorkCopy() { Close(); }

  // A new, empty compound file as the work storage. KS_E_NO_STORAGE when the
  // private directory is refused; storage failures as they come.
  HRESULT CreateEmpty(std::u16string_view sourceFileName);
  // A copy of `file` (UTF-8 path), opened as the work storage. S_FALSE when
  // the file cannot be copied (the work copy is then not made); the open's
  // failure (a file that is not a compound file, say) as it comes.
  HRESULT CopyOf(const std::string& file, std::u16string_view sourceFileName);
  // The same, telling `copied` the bytes copied so far and the file's size
  // after each part; when it answers false the copy stops, nothing is made
  // and the result is S_FALSE. `opened` (may be empty) is told the share of
  // the work of the open: the copy's tables read and checked
  // (StgOpenStorageTelling), then a stale work copy freed that held the
  // name (a killed program's, of a large register); what it throws ends the
  // open with nothing made: a _com_error from the tables as its code, from
  // the removal as itself.
  HRESULT CopyOf(const std::string& file, std::u16string_view sourceFileName,
                 const std::function<bool(std::uint64_t done, std::uint64_t total)>& copied,
                 const std::function<void(double share)>& opened = {});

  // The version of the file that CopyOf copied (as it was when the copy
  // began); none after CreateEmpty.
  const files::FileIdentity& CopiedFrom() const { return copiedFrom_; }

  bool IsOpen() const { return storage_ != nullptr; }
  IStorage* Storage() const { return storage_.Get(); }
  // The path of the work copy (UTF-8); empty when there is none.
  const std::string& Path() const { return path_; }
  // Releases the storage and deletes the file.
  void Close();

  // The work-copy stem for a source name ("<dir>/<base>_kstmp"); empty when
  // the private directory is refused.
  static std::string Stem(std::u16string_view sourceFileName);

 private:
  // Links the opened file `part` under the first free work-copy name and
  // removes the name `part`; a stale work copy that holds a name is removed,
  // `removed` (may be empty) told the share of it freed as it goes.
  HRESULT Publish(const std::string& part, std::u16string_view sourceFileName,
                  const std::function<void(double)>& removed = {});
  // Ends CreateEmpty and CopyOf: on success (opened) publishes the storage
  // made at `part` and keeps it; otherwise, or when `removed` throws (which
  // goes on), removes the part file.
  HRESULT Adopt(const std::string& part, HRESULT opened, ComPtr<IStorage>& stg, std::u16string_view sourceFileName,
                const std::function<void(double)>& removed = {});

  ComPtr<IStorage> storage_;
  std::string path_;
  files::FileIdentity copiedFrom_;
};

}  // namespace tessel
