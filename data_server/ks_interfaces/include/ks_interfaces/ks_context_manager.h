// IKSContextManager: the contexts of one matrix and its current combination.
//
// A context is a named selection of the matrix's records, defined by a
// condition of the formula language and held as one bit per record. The
// current combination is an ordered list of contexts joined strictly left to
// right by their CMF_INCURRENT_AND / CMF_INCURRENT_OR flags (the first one
// always ANDs into "all records"); its result is the matrix's current
// selection. An empty list selects every record. The current selection drives
// record walks, reports, removal in or out of the selection, and what nested
// formulas over the matrix see.
//
// Contexts are recomputed lazily: after a load, or when a variable their
// formula reads changes, they carry CMF_RECALCULATE and count 0 records until
// they take part in a recomputation of the current combination.
//
// Out texts: the methods that return a context's name and formula free the
// strings standing in *pbstrName and *pbstrFormula first. Every out pointer of
// the context readers may be null and is then skipped. A records count is the
// number of records the context (or the combination) selects. Any change of
// the current combination is computed aside and committed only on success: a
// failure leaves the previous combination and flags.
//
// Conventions shared by all data server interfaces: ks_fwd.h.
// Threading: single-threaded; call only from the client's UI thread.
#pragma once

#include "com/dispatch.h"
#include "ks_interfaces/ks_fwd.h"
#include "ks_interfaces/ks_guids.h"

struct IKSContextManager : IDispatch {
  COM_INTERFACE(IKSContextManager, IDispatch, "09A17A41-4B88-11D4-8ED7-F80198E0BF12")

  // Adds a context with a copy of bstrName and bstrFormula; compiles the
  // formula and evaluates it over all records (fires the PF_CALC_CONTEXT
  // progress). *pnCode is in/out: a code above 0 is used as given, 0 or less
  // takes the first free code of n + 1, n + 2, ... (n = number of contexts).
  // The new context has no flags and is not in the current combination.
  // S_OK: *pnCode holds the code, *pnObjectsCount (may be null) the records
  // count. KS_S_EMPTY_ARGUMENT (code 0) for an empty formula;
  // KS_S_CODE_IN_USE for a taken code (nothing added). Formula failures
  // (KS_E_FORMULA_*, KS_E_RECURSION, KS_S_NOT_FOUND for an unknown variable)
  // and KS_E_ABORTED leave the context added, with no records and
  // CMF_RECALCULATE; *pnCode holds its code.
  virtual HRESULT AddContext(com::LONG* pnCode, com::BSTR bstrName, com::BSTR bstrFormula,
                             com::LONG* pnObjectsCount) = 0;
  // Removes context nCode; when it stood in the current combination, the
  // combination is recomputed without it. S_OK. KS_S_NOT_FOUND for an unknown
  // code; the failure of the recomputation. A context whose variables are
  // gone can still be removed (its registrations that no longer resolve are
  // skipped).
  virtual HRESULT RemoveContext(com::LONG nCode) = 0;
  // The number of contexts, hidden ones included; S_OK.
  virtual HRESULT GetContextCount(com::LONG* pnCount) = 0;
  // Enumeration of all contexts in ascending code (protocol: ks_fwd.h): code,
  // name, formula, flags and records count.
  virtual HRESULT GetFirstContext(com::LONG* pnCode, com::BSTR* pbstrName, com::BSTR* pbstrFormula, com::LONG* pnFlags,
                                  com::LONG* pnObjectsCount) = 0;
  virtual HRESULT GetNextContext(com::LONG* pnCode, com::BSTR* pbstrName, com::BSTR* pbstrFormula, com::LONG* pnFlags,
                                 com::LONG* pnObjectsCount) = 0;
  // Appends context nCode to the current combination with nFlags
  // (CMF_INCURRENT_AND or CMF_INCURRENT_OR, ORed into its flags) and
  // recomputes the combination, first recomputing stale contexts in it.
  // S_OK with the records count in current in *pnObjectsCount (may be null);
  // S_OK with nothing changed when the context is in the combination already
  // (KS_S_ALREADY_IN_CURRENT is never returned). KS_S_NOT_FOUND for an
  // unknown code; the failure of the recomputation (combination unchanged).
  virtual HRESULT AddContextToCurrent(com::LONG nCode, com::LONG nFlags, com::LONG* pnObjectsCount) = 0;
  // Takes context nCode out of the current combination, clears its
  // CMF_INCURRENT_AND / CMF_INCURRENT_OR and recomputes the combination; the
  // users of the matrix's link variable are marked stale. S_OK with the
  // records count in current (may be null). KS_S_NOT_FOUND when the context
  // is not in the combination; the failure of the recomputation.
  virtual HRESULT RemoveContextFromCurrent(com::LONG nCode, com::LONG* pnObjectsCount) = 0;
  // The number of contexts in the current combination; S_OK.
  virtual HRESULT GetContextCountInCurrent(com::LONG* pnCount) = 0;
  // Enumeration of the current combination in the order the contexts were
  // added (protocol: ks_fwd.h), with the outs of GetFirstContext; the flags
  // include the context's CMF_INCURRENT_AND or CMF_INCURRENT_OR.
  // KS_S_NOT_FOUND for a listed code without context.
  virtual HRESULT GetFirstContextInCurrent(com::LONG* pnCode, com::BSTR* pbstrName, com::BSTR* pbstrFormula,
                                           com::LONG* pnFlags, com::LONG* pnObjectsCount) = 0;
  virtual HRESULT GetNextContextInCurrent(com::LONG* pnCode, com::BSTR* pbstrName, com::BSTR* pbstrFormula,
                                          com::LONG* pnFlags, com::LONG* pnObjectsCount) = 0;
  // The number of records the current combination selects (every record of
  // the matrix when it is empty); S_OK.
  virtual HRESULT GetRecordsCountInCurrent(com::LONG* pnCount) = 0;
  // *pnResult = 1 when the current combination selects record nRecIndex, else
  // 0. With an empty combination S_OK and 1 for any index; otherwise an index
  // outside the records gives KS_S_NO_RECORD with 0.
  virtual HRESULT IsRecordInCurrent(com::LONG nRecIndex, com::LONG* pnResult) = 0;
  // Changes context nCode: a non-null bstrName replaces the name; a non-null
  // bstrFormula that differs from the current one replaces it and the
  // context is recomputed (and, when it stands in the current combination,
  // the combination too, marking the users of the matrix's link variable
  // stale). S_OK with the context's records count (may be null).
  // KS_S_NOT_FOUND for an unknown code; KS_S_EMPTY_ARGUMENT for an empty
  // formula; formula failures and KS_E_ABORTED keep the new formula with no
  // records and CMF_RECALCULATE.
  virtual HRESULT ChangeContext(com::LONG nCode, com::BSTR bstrName, com::BSTR bstrFormula,
                                com::LONG* pnObjectsCount) = 0;
  // Recomputes the current combination when a context in it is stale; S_OK
  // with nothing done otherwise. KS_S_NOT_FOUND for a listed code without
  // context; the failure of the recomputation (combination unchanged).
  virtual HRESULT UpdateCurrentContext() = 0;
  // Empties the current combination, so that every record is selected, and
  // clears the CMF_INCURRENT_AND / CMF_INCURRENT_OR of the contexts that were
  // in it; the users of the matrix's link variable are marked stale. S_OK.
  virtual HRESULT SetUniversalContext() = 0;
  // The code of the first context (ascending code) whose formula is the same
  // text, compared exactly (no normalisation), in *pnCode; 0 when none.
  // Always S_OK.
  virtual HRESULT HaveContext(com::BSTR bstrFormula, com::LONG* pnCode) = 0;
  // *pnResult = 1 when context nCode stands in the current combination, else
  // 0 (the code need not exist); S_OK.
  virtual HRESULT IsContextInCurrent(com::LONG nCode, com::LONG* pnResult) = 0;
  // Name, formula, flags and records count of context nCode. S_OK;
  // KS_S_NOT_FOUND for an unknown code.
  virtual HRESULT GetContext(com::LONG nCode, com::BSTR* pbstrName, com::BSTR* pbstrFormula, com::LONG* pnFlags,
                             com::LONG* pnObjectsCount) = 0;
  // ORs nFlags (any bits; the whole word is stored with the register) into
  // the flags of context nCode. S_OK; KS_S_NOT_FOUND for an unknown code.
  virtual HRESULT SetContextFlags(com::LONG nCode, com::LONG nFlags) = 0;
  // Replaces the comment of context nCode (null allowed). S_OK;
  // KS_S_NOT_FOUND for an unknown code.
  virtual HRESULT SetContextComment(com::LONG nCode, com::BSTR bstrComment) = 0;
  // A copy of the comment of context nCode. S_OK; KS_S_NOT_FOUND for an
  // unknown code.
  virtual HRESULT GetContextComment(com::LONG nCode, com::BSTR* pbstrComment) = 0;
  // Resets the flags of context nCode by the common rule (ks_fwd.h). S_OK;
  // KS_S_NOT_FOUND for an unknown code.
  virtual HRESULT ResetContextFlags(com::LONG nCode, com::LONG nFlags) = 0;
  // The owning matrix, AddRef'd, or null; S_OK.
  virtual HRESULT GetParent(IKSMatrix** ppiKSMatrix) = 0;
  // The first record after nCurIndex (0 or less: from the start) that the
  // current combination selects, in *pnNextIndex; 0 when there is none.
  // Always S_OK.
  virtual HRESULT GetNextRecordInCurrent(com::LONG nCurIndex, com::LONG* pnNextIndex) = 0;
};
inline constexpr IID IID_IKSContextManager = IKSContextManager::kIid;
