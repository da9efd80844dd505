// IKSSessionManager and IKSSession: the roots of the data server's object
// graph. A client creates a session (CLSID_KSSession) and keeps it for its
// whole run; the session holds the client's datasets and refuses to let two
// of them work on the same file. The session manager is a process-wide list
// of sessions made through it (one object per process); the system's own
// clients do not use it.
//
// Conventions shared by all data server interfaces: ks_fwd.h.
// Threading: single-threaded; call only from the client's UI thread.
#pragma once

#include "com/dispatch.h"
#include "ks_interfaces/ks_fwd.h"
#include "ks_interfaces/ks_guids.h"

struct IKSSessionManager : IDispatch {
  COM_INTERFACE(IKSSessionManager, IDispatch, "CC54E9EC-475B-11D4-8ED7-CB94B4F93259")

  // Makes a new session whose parent is this manager and appends it to the
  // manager's list. S_OK with the session (AddRef'd; the manager keeps its own
  // reference); E_OUTOFMEMORY when it cannot be made.
  virtual HRESULT AddSession(IKSSession** ppiKSSession) = 0;
  // Removes session nIndex (1-based) from the list and releases the manager's
  // reference. KS_E_BAD_INDEX outside 1..count.
  virtual HRESULT RemoveSessionByIndex(com::LONG nIndex) = 0;
  // The number of sessions in the list; S_OK.
  virtual HRESULT GetSessionsCount(com::LONG* pnCount) = 0;
  // Session nIndex (1-based), AddRef'd. KS_E_BAD_INDEX outside 1..count;
  // KS_E_NULL_OBJECT for an empty entry.
  virtual HRESULT GetSession(com::LONG nIndex, IKSSession** ppiKSSession) = 0;
};
inline constexpr IID IID_IKSSessionManager = IKSSessionManager::kIid;

struct IKSSession : IDispatch {
  COM_INTERFACE(IKSSession, IDispatch, "CC54E9EE-475B-11D4-8ED7-CB94B4F93259")

  // Makes a new, empty dataset whose parent is this session and appends it
  // to the session. A non-null bstrName becomes the dataset's name through
  // IKSDataset::SetName, which marks the dataset modified (also for an empty
  // name); a null name leaves it unnamed and unmodified. Names need not be
  // unique. S_OK with the dataset (AddRef'd; the session keeps its own
  // reference); E_OUTOFMEMORY when it cannot be made.
  virtual HRESULT AddDataset(com::BSTR bstrName, IKSDataset** ppiKSDataset) = 0;
  // Takes the first entry equal to piKSDataset out of the session and drops
  // the session's reference; the caller still releases its own. S_OK, also
  // when the dataset is not in the session (nothing changes then).
  virtual HRESULT RemoveDataset(IKSDataset* piKSDataset) = 0;
  // Removes dataset nIndex (1-based) and drops the session's reference.
  // KS_E_BAD_INDEX outside 1..count.
  virtual HRESULT RemoveDatasetByIndex(com::LONG nIndex) = 0;
  // The number of datasets in the session; S_OK.
  virtual HRESULT GetDatasetsCount(com::LONG* pnCount) = 0;
  // Dataset nIndex (1-based, order of creation), AddRef'd. KS_E_BAD_INDEX
  // outside 1..count; KS_E_NULL_OBJECT for an empty entry.
  virtual HRESULT GetDataset(com::LONG nIndex, IKSDataset** ppiKSDataset) = 0;
  // The manager that made this session, AddRef'd, or null for a session a
  // client created itself; always S_OK.
  virtual HRESULT GetParent(IKSSessionManager** ppiKSSessionManager) = 0;
};
inline constexpr IID IID_IKSSession = IKSSession::kIid;
