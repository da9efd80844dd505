// Compound files: storages and streams in one file, in the public compound
// file format (versions 3 and 4), with the calls and result codes of the
// original platform's structured storage.
//
// Threading: single-threaded. Every object of one file is used from the
// thread that opened it; nothing here takes a lock apart from the file lock
// that implements the sharing modes between opens.
//
// Modes. Only direct mode is offered for writing: every change goes into the
// file (through a buffer) as it is made, and Commit makes it durable.
// STGM_TRANSACTED is accepted for read-only opens (where it makes no
// difference) and refused with STG_E_INVALIDFLAG together with write access.
//
// Sharing. A root storage holds a lock on the file until the last storage or
// stream object of that file is released:
//   - write access, STGM_SHARE_EXCLUSIVE or STGM_SHARE_DENY_READ: exclusive;
//   - read-only with STGM_SHARE_DENY_WRITE or STGM_SHARE_DENY_NONE: shared.
// A conflicting open, in this process or in another, fails with
// STG_E_SHAREVIOLATION. (A writer with STGM_SHARE_DENY_NONE therefore
// excludes readers too, which is stricter than the original platform.)
//
// Elements inside a storage are opened with STGM_SHARE_EXCLUSIVE (anything
// else is STG_E_INVALIDFLAG) and only once at a time: a second open of an
// element that is open is STG_E_ACCESSDENIED. Open objects stay usable while
// any object of the file lives; an element destroyed while it is open leaves
// its objects answering STG_E_REVERTED.
//
// Names of elements are UTF-16, 1 to 31 code units, without '/', '\\', ':'
// and '!' (else STG_E_INVALIDNAME); they are compared without regard to
// letter case. File paths are UTF-8.
//
// Out parameters of interfaces are cleared first and set only on success;
// returned interface pointers carry a reference that the caller releases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "com/guid.h"
#include "com/hresult.h"
#include "com/types.h"
#include "com/unknown.h"

// Time as 100-nanosecond intervals since 1 January 1601 (UTC).
struct FILETIME {
  com::DWORD dwLowDateTime;
  com::DWORD dwHighDateTime;
};

// Memory handed to the caller in STATSTG::pwcsName comes from CoTaskMemAlloc
// and is given back with CoTaskMemFree (null is allowed).
void* CoTaskMemAlloc(std::size_t cb);
void CoTaskMemFree(void* pv);

// Access, sharing and creation flags (the original platform's values).
constexpr com::DWORD STGM_DIRECT = 0x00000000;
constexpr com::DWORD STGM_TRANSACTED = 0x00010000;
constexpr com::DWORD STGM_SIMPLE = 0x08000000;
constexpr com::DWORD STGM_READ = 0x00000000;
constexpr com::DWORD STGM_WRITE = 0x00000001;
constexpr com::DWORD STGM_READWRITE = 0x00000002;
constexpr com::DWORD STGM_SHARE_DENY_NONE = 0x00000040;
constexpr com::DWORD STGM_SHARE_DENY_READ = 0x00000030;
constexpr com::DWORD STGM_SHARE_DENY_WRITE = 0x00000020;
constexpr com::DWORD STGM_SHARE_EXCLUSIVE = 0x00000010;
constexpr com::DWORD STGM_PRIORITY = 0x00040000;
constexpr com::DWORD STGM_DELETEONRELEASE = 0x04000000;
constexpr com::DWORD STGM_NOSCRATCH = 0x00100000;
constexpr com::DWORD STGM_CREATE = 0x00001000;
constexpr com::DWORD STGM_CONVERT = 0x00020000;
constexpr com::DWORD STGM_FAILIFTHERE = 0x00000000;
constexpr com::DWORD STGM_NOSNAPSHOT = 0x00200000;
constexpr com::DWORD STGM_DIRECT_SWMR = 0x00400000;

// Commit flags. STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE writes the buffers to
// the file but does not wait for the disk.
constexpr com::DWORD STGC_DEFAULT = 0;
constexpr com::DWORD STGC_OVERWRITE = 1;
constexpr com::DWORD STGC_ONLYIFCURRENT = 2;
constexpr com::DWORD STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE = 4;
constexpr com::DWORD STGC_CONSOLIDATE = 8;

// STATSTG::type.
constexpr com::DWORD STGTY_STORAGE = 1;
constexpr com::DWORD STGTY_STREAM = 2;
constexpr com::DWORD STGTY_LOCKBYTES = 3;
constexpr com::DWORD STGTY_PROPERTY = 4;

// IStream::Seek origins.
constexpr com::DWORD STREAM_SEEK_SET = 0;
constexpr com::DWORD STREAM_SEEK_CUR = 1;
constexpr com::DWORD STREAM_SEEK_END = 2;

// Stat flags.
constexpr com::DWORD STATFLAG_DEFAULT = 0;
constexpr com::DWORD STATFLAG_NONAME = 1;
constexpr com::DWORD STATFLAG_NOOPEN = 2;

// A null-terminated array of element names (null-terminated UTF-16 strings).
using SNB = com::OLECHAR**;

// What Stat and the element enumerator report. pwcsName belongs to the
// caller (CoTaskMemFree); it is null with STATFLAG_NONAME.
struct STATSTG {
  com::LPOLESTR pwcsName;
  com::DWORD type;        // STGTY_STORAGE or STGTY_STREAM
  com::ULONGLONG cbSize;  // streams: size in bytes; storages: 0
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  com::DWORD grfMode;  // for open objects: the mode they were opened with
  com::DWORD grfLocksSupported;
  CLSID clsid;
  com::DWORD grfStateBits;
  com::DWORD reserved;
};

struct ISequentialStream : IUnknown {
  COM_INTERFACE(ISequentialStream, IUnknown, "0C733A30-2A1C-11CE-ADE5-00AA0044773D")
  // Reads up to cb bytes from the current position and advances it. Fewer
  // bytes (also 0) at the end of the stream is S_OK with the count in
  // *pcbRead (which may be null). Reading from a write-only stream is
  // STG_E_ACCESSDENIED.
  virtual HRESULT Read(void* pv, com::ULONG cb, com::ULONG* pcbRead) = 0;
  // Writes cb bytes at the current position and advances it; the stream
  // grows as needed, a gap after a Seek past the end reads as zeros.
  // STG_E_MEDIUMFULL / STG_E_WRITEFAULT when the file cannot take the data
  // (possibly reported only by a later call or by Commit).
  virtual HRESULT Write(const void* pv, com::ULONG cb, com::ULONG* pcbWritten) = 0;
};

struct IStream : ISequentialStream {
  COM_INTERFACE(IStream, ISequentialStream, "0000000C-0000-0000-C000-000000000046")
  // Moves the position; a position past the end is allowed (the size does not
  // change). A resulting negative position or a bad origin is
  // STG_E_INVALIDFUNCTION. plibNewPosition may be null.
  virtual HRESULT Seek(com::LONGLONG dlibMove, com::DWORD dwOrigin, com::ULONGLONG* plibNewPosition) = 0;
  // Cuts or extends the stream (new bytes read as zeros); the position stays.
  virtual HRESULT SetSize(com::ULONGLONG libNewSize) = 0;
  // Copies up to cb bytes from the current position of this stream to the
  // current position of pstm, advancing both. Counts may be null.
  virtual HRESULT CopyTo(IStream* pstm, com::ULONGLONG cb, com::ULONGLONG* pcbRead, com::ULONGLONG* pcbWritten) = 0;
  // Writes the buffers of the whole file (direct mode).
  virtual HRESULT Commit(com::DWORD grfCommitFlags) = 0;
  virtual HRESULT Revert() = 0;  // nothing to undo in direct mode: S_OK
  // Region locks are not offered: STG_E_INVALIDFUNCTION. (The platform's
  // LOCK_* type names are left out, they clash with <sys/file.h>.)
  virtual HRESULT LockRegion(com::ULONGLONG libOffset, com::ULONGLONG cb, com::DWORD dwLockType) = 0;
  virtual HRESULT UnlockRegion(com::ULONGLONG libOffset, com::ULONGLONG cb, com::DWORD dwLockType) = 0;
  virtual HRESULT Stat(STATSTG* pstatstg, com::DWORD grfStatFlag) = 0;
  // Streams of a compound file answer E_NOTIMPL; memory streams clone.
  virtual HRESULT Clone(IStream** ppstm) = 0;
};

struct IEnumSTATSTG : IUnknown {
  COM_INTERFACE(IEnumSTATSTG, IUnknown, "0000000D-0000-0000-C000-000000000046")
  // Fills up to celt entries; S_FALSE when fewer were left. pceltFetched may
  // be null only when celt is 1.
  virtual HRESULT Next(com::ULONG celt, STATSTG* rgelt, com::ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(com::ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumSTATSTG** ppenum) = 0;
};

struct IStorage : IUnknown {
  COM_INTERFACE(IStorage, IUnknown, "0000000B-0000-0000-C000-000000000046")
  // Creates a stream. An existing element of that name: STG_E_FILEALREADYEXISTS,
  // or with STGM_CREATE it is destroyed and replaced. STG_E_ACCESSDENIED in
  // a read-only storage.
  virtual HRESULT CreateStream(const com::OLECHAR* pwcsName, com::DWORD grfMode, com::DWORD reserved1,
                               com::DWORD reserved2, IStream** ppstm) = 0;
  // Opens a stream at position 0. STG_E_FILENOTFOUND when there is no stream
  // of that name; STG_E_ACCESSDENIED when it is open already or when write
  // access is asked of a read-only storage.
  virtual HRESULT OpenStream(const com::OLECHAR* pwcsName, void* reserved1, com::DWORD grfMode, com::DWORD reserved2,
                             IStream** ppstm) = 0;
  virtual HRESULT CreateStorage(const com::OLECHAR* pwcsName, com::DWORD grfMode, com::DWORD reserved1,
                                com::DWORD reserved2, IStorage** ppstg) = 0;
  // pstgPriority and snbExclude must be null.
  virtual HRESULT OpenStorage(const com::OLECHAR* pwcsName, IStorage* pstgPriority, com::DWORD grfMode, SNB snbExclude,
                              com::DWORD reserved, IStorage** ppstg) = 0;
  // Copies every element (recursively) into pstgDest, except the names in
  // snbExclude and, when rgiidExclude names IID_IStream or IID_IStorage,
  // all streams or all storages. Streams of the same name in the
  // destination are replaced, storages are merged. The class of this
  // storage is copied too. Copying into itself or into one of its own
  // storages is STG_E_ACCESSDENIED.
  virtual HRESULT CopyTo(com::DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) = 0;
  // Not offered: E_NOTIMPL.
  virtual HRESULT MoveElementTo(const com::OLECHAR* pwcsName, IStorage* pstgDest, const com::OLECHAR* pwcsNewName,
                                com::DWORD grfFlags) = 0;
  // Writes the buffers, tables and directory of the whole file and, unless
  // STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE is given, waits for the disk.
  // This is where a failure to write is reported for certain; Release also
  // writes, but cannot report. A file that failed to write answers the same
  // failure from then on.
  virtual HRESULT Commit(com::DWORD grfCommitFlags) = 0;
  virtual HRESULT Revert() = 0;  // direct mode: S_OK
  // A snapshot of the elements at the time of the call; reserved arguments 0.
  virtual HRESULT EnumElements(com::DWORD reserved1, void* reserved2, com::DWORD reserved3, IEnumSTATSTG** ppenum) = 0;
  // Removes an element; a storage goes with everything in it.
  // STG_E_FILENOTFOUND when there is none.
  virtual HRESULT DestroyElement(const com::OLECHAR* pwcsName) = 0;
  // STG_E_FILENOTFOUND when the old name is absent, STG_E_FILEALREADYEXISTS
  // when the new one is taken, STG_E_ACCESSDENIED when the element is open.
  virtual HRESULT RenameElement(const com::OLECHAR* pwcsOldName, const com::OLECHAR* pwcsNewName) = 0;
  // Times of a storage element (null name: this storage); streams keep no
  // times in the file format, so for them this succeeds and changes nothing.
  virtual HRESULT SetElementTimes(const com::OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                                  const FILETIME* pmtime) = 0;
  virtual HRESULT SetClass(REFCLSID clsid) = 0;
  virtual HRESULT SetStateBits(com::DWORD grfStateBits, com::DWORD grfMask) = 0;
  // The root storage reports the file path as its name.
  virtual HRESULT Stat(STATSTG* pstatstg, com::DWORD grfStatFlag) = 0;
};

inline constexpr IID IID_ISequentialStream = ISequentialStream::kIid;
inline constexpr IID IID_IStream = IStream::kIid;
inline constexpr IID IID_IEnumSTATSTG = IEnumSTATSTG::kIid;
inline constexpr IID IID_IStorage = IStorage::kIid;

// S_OK when the file starts with the compound file signature, S_FALSE when it
// does not (also for a file shorter than the signature). STG_E_FILENOTFOUND,
// STG_E_PATHNOTFOUND, STG_E_ACCESSDENIED when the file cannot be read.
HRESULT StgIsStorageFile(const char* utf8Path);

// Opens an existing compound file. grfMode as above; pstgPriority and
// snbExclude must be null, reserved 0. Failures: STG_E_FILENOTFOUND,
// STG_E_PATHNOTFOUND, STG_E_ACCESSDENIED (no permission, or write access to a
// read-only file), STG_E_SHAREVIOLATION (open elsewhere in a conflicting
// mode), STG_E_FILEALREADYEXISTS (the file exists but is no compound file),
// STG_E_INVALIDHEADER (damaged header), STG_E_DOCFILECORRUPT (damaged
// tables or directory), STG_E_INVALIDFLAG (unsupported mode). The whole
// structure is checked here, so a file that opens can be walked and read
// without format errors.
HRESULT StgOpenStorage(const char* utf8Path, IStorage* pstgPriority, com::DWORD grfMode, void* snbExclude,
                       com::DWORD reserved, IStorage** ppstgOpen);
// StgOpenStorage that tells `opened` the share (0 to 1) of the file's
// tables read and checked so far, now and then while it reads them (a
// large file has millions of sectors to check); whatever `opened` throws
// ends the open, a _com_error with its code as the result.
HRESULT StgOpenStorageTelling(const char* utf8Path, com::DWORD grfMode, const std::function<void(double share)>& opened,
                              IStorage** ppstgOpen);

// Creates a new, empty compound file (version 3, 512-byte sectors) with mode
// 0600. Write access and STGM_SHARE_EXCLUSIVE are required (else
// STG_E_INVALIDFLAG). An existing file: STG_E_FILEALREADYEXISTS, or with
// STGM_CREATE it is replaced (STG_E_SHAREVIOLATION while it is open).
HRESULT StgCreateDocfile(const char* utf8Path, com::DWORD grfMode, com::DWORD reserved, IStorage** ppstgOpen);
// StgCreateDocfile in a file the caller has made and keeps open at `fd`
// (for reading and writing): its content is replaced by the new compound
// file. The storage works on a duplicate of the descriptor, so the caller
// closes its own when it will; the exclusive lock it takes is on the file's
// open description, shared with the caller's descriptor (a lock the caller
// holds there through `fd` is the same lock). `utf8Name` is the name Stat
// gives. STG_E_INVALIDHANDLE for a descriptor not open, STG_E_ACCESSDENIED
// for one not of a regular file open for reading and writing.
HRESULT StgCreateDocfileIn(int fd, const char* utf8Name, com::DWORD grfMode, IStorage** ppstgOpen);

// IStorage::CopyTo (nothing excluded) that tells `copied` the bytes of stream
// data copied so far after every 64 KB; whatever `copied` throws ends the
// copy, a _com_error with its code as the result (what was copied stays in
// the destination). A storage that is not of this library is copied by its
// own CopyTo, without `copied`. A destination file of this library is synced
// to the disk every few megabytes while `copied` is given, so that its
// Commit waits only for the rest.
HRESULT CopyStorageTo(IStorage* from, IStorage* to, const std::function<void(std::uint64_t copied)>& copied);

// An in-memory stream that grows as written, with the Read, Write, Seek and
// SetSize behaviour of a compound-file stream; Clone gives a second position
// on the same bytes. Never fails apart from E_OUTOFMEMORY.
HRESULT CreateMemoryStream(IStream** ppstm);
