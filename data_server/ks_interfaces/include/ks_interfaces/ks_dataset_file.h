// IKSDatasetFile: a dataset's save with options, and the system's reason
// behind a save that failed or was not confirmed. A dataset answers
// QueryInterface for it. Not part of the type library: early-bound C++
// clients of the same process only.
//
// IKSDataset::Save never replaces a file the dataset loaded or saved when
// another program changed or replaced it since the dataset loaded or last
// saved it (KS_E_FILE_CHANGED): the file is known by its identity (device,
// inode, size, modification and change time) and by its name, whatever the
// dataset saved elsewhere in between; a client that has asked its user
// replaces it through SaveWith, in the version it asked about: the one the
// refusal found.
//
// Conventions shared by all data server interfaces: ks_fwd.h.
// Threading: single-threaded; call only from the client's UI thread.
#pragma once

#include "com/bstr.h"
#include "com/unknown.h"
#include "ks_interfaces/ks_fwd.h"

// Options of IKSDatasetFile::SaveWith.
enum KSSaveFlags : com::LONG {
  // A file the dataset loaded or saved is replaced also when another
  // program changed or replaced it since the dataset loaded or last saved
  // it, but only in the version that the last save refused with
  // KS_E_FILE_CHANGED (the one the client asked its user about; without
  // such a refusal, the version found when the save begins): a newer
  // version, put in place before or while this save writes, is refused
  // with KS_E_FILE_CHANGED in its turn, and is then the version asked
  // about.
  KS_SAVE_REPLACE_CHANGED = 0x1,
};

struct IKSDatasetFile : IUnknown {
  COM_INTERFACE(IKSDatasetFile, IUnknown, "7D3A51C2-6E0B-4C8F-9A27-1B5E4F60C3D8")

  // IKSDataset::Save with the options of nFlags (KSSaveFlags); its results.
  virtual HRESULT SaveWith(com::BSTR bstrFileName, com::LONG nFlags) = 0;
  // The system's error number (errno) behind the last Save or SaveWith that
  // failed writing its file or whose write was not confirmed
  // (KS_S_NOT_CONFIRMED); 0 after one that succeeded or failed for another
  // reason. S_OK.
  virtual HRESULT GetLastFileError(com::LONG* pnError) = 0;
};
inline constexpr IID IID_IKSDatasetFile = IKSDatasetFile::kIid;
