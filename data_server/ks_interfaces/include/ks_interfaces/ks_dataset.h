// IKSDataset: one register held by the data server, with its matrices by
// code, the links that tie vector matrices to their vector variables, named
// properties, the report template set, and the ".ks" file it was loaded from
// and is saved to. The dataset works on a private work copy of its file, so
// the source file stays untouched until a save replaces it.
//
// A dataset object also answers IConnectionPointContainer with one connection
// point for _IKSDatasetEvents (ks_events.h): the progress events of every long
// operation on the dataset, its matrices and their reports.
//
// Conventions shared by all data server interfaces: ks_fwd.h.
// Threading: single-threaded; call only from the client's UI thread.
// AbortProcess is meant to be called re-entrantly from a StepOver handler.
#pragma once

#include "com/dispatch.h"
#include "com/variant.h"
#include "ks_interfaces/ks_fwd.h"
#include "ks_interfaces/ks_guids.h"

struct IKSDataset : IDispatch {
  COM_INTERFACE(IKSDataset, IDispatch, "CC54E9F0-475B-11D4-8ED7-CB94B4F93259")

  // Stores a copy of the name (null allowed) and marks the dataset modified;
  // S_OK.
  virtual HRESULT SetName(com::BSTR bstrName) = 0;
  // A copy of the name; an empty string (not null) for a dataset without a
  // name. S_OK.
  virtual HRESULT GetName(com::BSTR* pbstrName) = 0;
  // The number of matrices; S_OK.
  virtual HRESULT GetMatrixCount(com::LONG* pnCount) = 0;
  // The session that made the dataset, AddRef'd, or null; S_OK.
  virtual HRESULT GetParent(IKSSession** ppiKSSession) = 0;
  // Adds an empty matrix with its context manager. *pnCode is in/out: a code
  // above 0 is used as given, 0 or less asks for the first free code of
  // n + 1, n + 2, ... (n = number of matrices). S_OK: *pnCode holds the code,
  // *ppiKSMatrix the matrix (AddRef'd), a non-null bstrName is its name, the
  // dataset is modified. KS_S_CODE_IN_USE: the code is taken, nothing added,
  // *pnCode is 0 and *ppiKSMatrix null.
  virtual HRESULT AddMatrix(com::LONG* pnCode, com::BSTR bstrName, IKSMatrix** ppiKSMatrix) = 0;
  // The matrix with code nCode, AddRef'd. KS_S_NOT_FOUND (null out) for an
  // unknown code; KS_E_NULL_OBJECT for an empty entry.
  virtual HRESULT GetMatrix(com::LONG nCode, IKSMatrix** ppiKSMatrix) = 0;
  // Removes matrix nCode with its variables, vector matrices below it and
  // storage elements, and releases it; the dataset is modified. Every
  // variable is checked first (none may be used or carry VF_LOCK_REMOVE), so
  // a refusal destroys nothing. KS_S_NOT_FOUND for an unknown code;
  // KS_S_FORBIDDEN for a vector matrix (it goes with its vector variable) or
  // a matrix with a variable that may not be removed; KS_E_NULL_OBJECT for an
  // empty entry; KS_E_NO_STORAGE when no work storage can be made.
  virtual HRESULT RemoveMatrix(com::LONG nCode) = 0;
  // Replaces the dataset's contents with the register file bstrFileName
  // (".ks" is appended when the last path component has no "."; a relative
  // name is taken from the current directory). Fires ProcessFlag(PF_LOAD),
  // StepsCount, StepOver. S_OK: loaded, the file is the source file name,
  // the dataset is unmodified. Any other result is a failure, after which the
  // dataset may have been emptied and should be removed from its session:
  // KS_S_EMPTY_ARGUMENT (null or empty name, nothing changed), KS_S_FORBIDDEN
  // (another dataset of the session has the file loaded), STG_E_FILENOTFOUND,
  // S_FALSE (the file cannot be examined or copied), storage and format
  // errors, KS_E_BROKEN_LINK, KS_E_ABORTED (AbortProcess during the load).
  virtual HRESULT Load(com::BSTR bstrFileName) = 0;
  // Writes the dataset to bstrFileName (normalised as in Load). The file is
  // written beside the target and renamed over it, so the target is never
  // left half written. Fires ProcessFlag(PF_SAVE), StepsCount, StepOver.
  // S_OK: saved, the target is the source file name, the dataset is
  // unmodified. KS_S_NOT_CONFIRMED: saved as with S_OK, but the system did
  // not confirm the file safe on the disk. On any other result the target is
  // as it was: KS_S_EMPTY_ARGUMENT (null or empty name), KS_S_FORBIDDEN
  // (another dataset of the session has that file), KS_E_FILE_CHANGED (the
  // target is the dataset's own file, and another program changed or
  // replaced it since the dataset loaded or last saved it: see
  // IKSDatasetFile), KS_E_IS_FOLDER, KS_E_NOT_A_FILE, KS_E_LINK_LOOP,
  // KS_E_NAME_TOO_LONG, KS_E_NOT_REPLACEABLE (known before anything is
  // written), storage errors (STG_E_ACCESSDENIED,
  // STG_E_DISKISWRITEPROTECTED, STG_E_MEDIUMFULL, STG_E_PATHNOTFOUND,
  // STG_E_WRITEFAULT for what the disk reported...), KS_E_NULL_OBJECT,
  // KS_E_ABORTED; a failure is never reported as S_FALSE.
  virtual HRESULT Save(com::BSTR bstrFileName) = 0;
  // Enumeration of the matrices in ascending code (protocol: ks_fwd.h). The
  // matrix is AddRef'd; KS_S_NO_MORE_ITEMS with a null pointer at the end.
  virtual HRESULT GetFirstMatrix(IKSMatrix** ppiKSMatrix) = 0;
  virtual HRESULT GetNextMatrix(IKSMatrix** ppiKSMatrix) = 0;
  // *pnResult = 1 when the dataset, its properties or any of its matrices
  // changed since the last successful load or save, else 0; S_OK. A context
  // counts as changed only while its name, formula, comment or kept flags
  // differ from what was loaded or saved; the current combination is never
  // a change (a load starts it empty).
  virtual HRESULT IsModified(com::LONG* pnResult) = 0;
  // Sets the abort flag: the long operation that runs (load, save, record
  // removal, formula run, context or report calculation, link optimisation)
  // stops at its next step with KS_E_ABORTED. S_OK.
  virtual HRESULT AbortProcess() = 0;
  // Sets the block size (in records) in which variable data are loaded on
  // demand; 0 loads whole variables. Set it before Load. Handed to every
  // matrix; does not mark the dataset modified. S_OK.
  virtual HRESULT SetBootSize(com::LONG nBootSize) = 0;
  // A copy of the full path of the file last loaded or saved; null when
  // there is none. S_OK.
  virtual HRESULT GetSourceFileName(com::BSTR* pbstrFileName) = 0;
  // The block size of SetBootSize; S_OK.
  virtual HRESULT GetBootSize(com::LONG* pnBootSize) = 0;
  // A copy of the path of the private work copy; null when there is none.
  // S_OK.
  virtual HRESULT GetWorkFileName(com::BSTR* pbstrFileName) = 0;
  // Replaces the data of every matrix with the data of another file of the
  // same structure; properties, template set, partitions and context
  // definitions are kept. Fires ProcessFlag(PF_LOAD), StepsCount, StepOver.
  // S_OK: reloaded and unmodified, or nothing done because the name is the
  // source file name. Failures: KS_S_EMPTY_ARGUMENT, STG_E_FILENOTFOUND,
  // S_FALSE (the file cannot be examined or copied), KS_S_FORBIDDEN (another
  // dataset of the session has the file), KS_E_STRUCTURE_CHANGED (a link of
  // the dataset is not in the file), KS_E_ABORTED (the dataset is emptied),
  // storage errors.
  virtual HRESULT ReloadData(com::BSTR bstrFileName) = 0;
  // The report template set, made on the first call (which marks the dataset
  // modified), AddRef'd; S_OK or the failure of making it.
  virtual HRESULT GetReportsTemplateSet(IKSReportsTemplateSet** ppiKSReportsTemplateSet) = 0;
  // Sets property bstrName to a copy of vtProperty: replaces the value of the
  // first property of that name (exact comparison) or appends a new one.
  // Properties are saved with the register; a change marks the dataset
  // modified. S_OK. KS_S_EMPTY_ARGUMENT for a null or empty name or a
  // VT_EMPTY value; KS_S_FORBIDDEN for a value the register file cannot store
  // (an array, VT_NULL, an object that cannot save itself); nothing changes
  // then.
  virtual HRESULT SetProperty(com::BSTR bstrName, const VARIANT& vtProperty) = 0;
  // A copy of the value of the first property named bstrName into
  // *pvtProperty (cleared first). KS_S_EMPTY_ARGUMENT for a null or empty
  // name; KS_S_NOT_FOUND (VT_EMPTY) when there is none.
  virtual HRESULT GetProperty(com::BSTR bstrName, VARIANT* pvtProperty) = 0;
  // The number of properties; S_OK.
  virtual HRESULT GetPropertyCount(com::LONG* pnCount) = 0;
  // Property nIndex (1-based, order of addition): a copy of its name and of
  // its value. Either out pointer may be null and is then skipped.
  // KS_E_BAD_INDEX outside 1..count.
  virtual HRESULT GetPropertyByIndex(com::LONG nIndex, com::BSTR* pbstrName, VARIANT* pvtProperty) = 0;
  // Removes every property named bstrName; S_OK also when none matched (the
  // dataset is modified only when one was removed). KS_S_EMPTY_ARGUMENT for a
  // null or empty name.
  virtual HRESULT RemoveProperty(com::BSTR bstrName) = 0;
  // Removes all properties (the dataset is modified when there were any);
  // S_OK.
  virtual HRESULT RemoveAllProperty() = 0;
};
inline constexpr IID IID_IKSDataset = IKSDataset::kIid;
