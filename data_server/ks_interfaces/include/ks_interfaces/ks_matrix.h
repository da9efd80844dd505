// IKSMatrix: a table of a dataset. Its columns are variables identified by
// code, its rows are records identified by their 1-based index; it owns
// partitions (named groups of its variables) and one context manager (its
// named record selections and the current combination of them).
//
// A vector matrix (MF_VECTOR) holds the repeated values of one vector variable
// of another matrix, its link variable: each value of that variable names a
// record here. Such records are counted by references; a record nothing
// refers to any more goes away, and removing or inserting records renumbers
// the references that point at the records behind them.
//
// Conventions shared by all data server interfaces: ks_fwd.h.
// Threading: single-threaded; call only from the client's UI thread.
#pragma once

#include "com/dispatch.h"
#include "ks_interfaces/ks_fwd.h"
#include "ks_interfaces/ks_guids.h"

struct IKSMatrix : IDispatch {
  COM_INTERFACE(IKSMatrix, IDispatch, "CC54E9F2-475B-11D4-8ED7-CB94B4F93259")

  // Stores a copy of the name (null allowed); marks the matrix modified; S_OK.
  virtual HRESULT SetName(com::BSTR bstrName) = 0;
  // A copy of the name; an empty string (not null) when none was set. S_OK.
  virtual HRESULT GetName(com::BSTR* pbstrName) = 0;
  // The matrix's code in its dataset; S_OK.
  virtual HRESULT GetCode(com::LONG* pnCode) = 0;
  // The dataset, AddRef'd, or null; S_OK.
  virtual HRESULT GetParent(IKSDataset** ppiKSDataset) = 0;
  // The number of variables; S_OK.
  virtual HRESULT GetVariablesCount(com::LONG* pnCount) = 0;
  // Adds a variable of type nType (VARIABLE_TYPE word; 0 means VT_SELECT |
  // VT_STRING) with one empty cell per existing record. *pnCode is in/out: a
  // code above 0 is used as given, 0 or less takes the first free code of
  // n + 1, n + 2, ... (n = number of variables). A VT_VALUES_VECTOR type also
  // makes the variable's vector matrix in the dataset. The variable gets
  // VF_FULL_LOADING in a matrix with MF_FULL_LOADING and VF_FROM_VECTOR in a
  // vector matrix. S_OK: *pnCode holds the code, *ppiKSVariable the variable
  // (AddRef'd). The outcome of typing is not reported: a type the variable
  // refuses (IKSVariable::SetType) leaves it with the type it then has, so
  // check GetType where that matters. KS_S_CODE_IN_USE: nothing added,
  // *pnCode unchanged, null out.
  virtual HRESULT AddVariable(com::LONG* pnCode, com::LONG nType, com::BSTR bstrName, IKSVariable** ppiKSVariable) = 0;
  // The variable with code nCode, AddRef'd. KS_S_NOT_FOUND (null out) for an
  // unknown code; KS_E_NULL_OBJECT for an empty entry.
  virtual HRESULT GetVariable(com::LONG nCode, IKSVariable** ppiKSVariable) = 0;
  // Removes variable nCode with its storage, its registrations with other
  // variables and its entries in this matrix's partitions; a vector variable
  // takes its vector matrix (with everything below it) and its dataset link
  // along. S_OK. KS_S_NOT_FOUND for an unknown code; KS_S_FORBIDDEN (nothing
  // changed) when the variable is used by contexts, computed variables or
  // value conditions, or has VF_LOCK_REMOVE; KS_E_NO_STORAGE when no work
  // storage can be made; KS_E_BROKEN_LINK when a vector variable had no vector
  // matrix or a back-link variable no link variable (the variable is removed
  // all the same).
  virtual HRESULT RemoveVariable(com::LONG nCode) = 0;
  // Appends one empty record (an empty cell in every variable; computed
  // variables are marked for recomputation). S_OK: the new record's index is
  // the new record count. On failure the record count is unchanged.
  virtual HRESULT AddNewRecord() = 0;
  // Removes record nIndex; the records after it move down by one, and the
  // references other matrices hold to them are renumbered. S_OK.
  // KS_E_BAD_INDEX outside 1..count; KS_S_FORBIDDEN for a record of a vector
  // matrix that is still referred to. On failure nothing changes.
  virtual HRESULT RemoveRecord(com::LONG nIndex) = 0;
  // The number of records, whatever the contexts; S_OK.
  virtual HRESULT GetRecordsCount(com::LONG* pnCount) = 0;
  // The MATRIX_FLAG word; S_OK.
  virtual HRESULT GetFlags(com::LONG* pnFlags) = 0;
  // ORs nFlags into the flags; S_OK. MF_FULL_LOADING loads every variable
  // whole. MF_UNIQUE_RECORD is allowed only on a vector matrix without vector
  // variables and without back-link variable (else KS_S_FORBIDDEN, flags
  // unchanged); it merges equal records at once and makes later equal vector
  // records share one record. MF_VECTOR needs a link variable (else
  // KS_E_BROKEN_LINK). MF_KEEP_RELEASED first builds the index that the
  // searches for an equal record of the run of changes use, as a long
  // operation (ProcessFlag(PF_OPTIMIZATION), StepsCount, StepOver) that
  // AbortProcess stops with KS_E_ABORTED, the flag not set. A failure
  // leaves the flags unchanged.
  virtual HRESULT SetFlags(com::LONG nFlags) = 0;
  // Removes a set of records at once (REMOVE_FLAG): MF_REMOVE_IN_CONTEXT the
  // records of the current combination, MF_REMOVE_OUT_CONTEXT the others,
  // MF_REMOVE_ALL every record; vector records nothing refers to any more go
  // too (unless MF_REMOVE_ONLY_SELF). Fires ProcessFlag(PF_REMOVING),
  // StepsCount and a StepOver per variable, those of the vector matrices'
  // removal included, and one between the parts of each long pass (every
  // 262,144 cells of a column, every 65,536 references of a back link
  // rebuilt); StepsCount counts those parts about. S_OK, at once when
  // nothing is selected. KS_E_ABORTED: AbortProcess came before any cell
  // was removed, and nothing was removed; an abort after that is passed
  // over and the removal goes on to its end. With MF_REMOVE_DISCARD_ON_ABORT
  // the abort is honoured at every step: KS_E_ABORTED may then leave the
  // records half removed, and the caller only releases the dataset. Other
  // failures are those of the variables.
  virtual HRESULT RemoveRecords(com::LONG nFlag) = 0;
  // Resets flags by the common rule (ks_fwd.h); MF_VECTOR is ignored (a
  // vector matrix stays one). Resetting MF_FULL_LOADING returns the variables
  // to block loading. Resetting MF_KEEP_RELEASED removes the records held
  // back, with the progress of RemoveRecords (PF_REMOVING); that removal
  // cannot be aborted. S_OK, or the failure of a variable.
  virtual HRESULT ResetFlags(com::LONG nFlags) = 0;
  // A new detached record of this matrix: one empty cell per variable, init
  // record 0, no parent record. S_OK with the record (AddRef'd; only the
  // caller holds it); KS_E_NULL_OBJECT, KS_E_BAD_TYPE or E_OUTOFMEMORY.
  virtual HRESULT CreateRecord(IKSRecord** ppiKSRecord) = 0;
  // Appends a record filled from the detached record piKSRecord (made by this
  // matrix); back-link and computed variables are not written. The record is
  // appended even when single values cannot be written; the result is then
  // the first such failure, else S_OK. A failure to append cells leaves the
  // record count unchanged. The detached record's init record is not changed.
  // In a vector matrix with MF_UNIQUE_RECORD a record appended here is a
  // fixed reference record (a mark the file keeps apart from the record's
  // reference counter, which counts only references): it
  // stays when its last reference goes, under VerifyLinks and under removal
  // by counter; only RemoveRecord removes it.
  virtual HRESULT AddRecord(IKSRecord* piKSRecord) = 0;
  // Fills the detached record *ppiKSRecord (in place; the pointer is not
  // replaced) from record nIndex and sets its init record to nIndex. S_OK.
  // KS_E_BAD_INDEX outside 1..count; KS_E_NULL_POINTER for a null record;
  // KS_S_RECORD_MISMATCH for a record whose cells do not fit this matrix.
  virtual HRESULT InitRecord(com::LONG nIndex, IKSRecord** ppiKSRecord) = 0;
  // Writes the cells of the detached record piKSRecord into record nIndex
  // (back-link and computed variables are skipped). S_OK. KS_E_BAD_INDEX
  // outside 1..count; KS_S_RECORD_MISMATCH for a cell of a variable this
  // matrix lacks; the first failure of a variable. After a failure the values
  // written before it stay.
  virtual HRESULT SetRecord(com::LONG nIndex, IKSRecord* piKSRecord) = 0;
  // Enumeration of the variables in ascending code (protocol: ks_fwd.h). The
  // variable is AddRef'd; KS_S_NO_MORE_ITEMS with a null pointer at the end.
  virtual HRESULT GetFirstVariable(IKSVariable** ppiKSVariable) = 0;
  virtual HRESULT GetNextVariable(IKSVariable** ppiKSVariable) = 0;
  // The number of partitions; S_OK.
  virtual HRESULT GetPartitionsCount(com::LONG* pnCount) = 0;
  // Adds an empty partition; *pnCode is in/out as in AddVariable. S_OK with
  // the partition (AddRef'd); KS_S_CODE_IN_USE: nothing added, *pnCode
  // unchanged, null out.
  virtual HRESULT AddPartition(com::LONG* pnCode, com::BSTR bstrName, IKSPartition** ppiKSPartition) = 0;
  // The partition with code nCode, AddRef'd. KS_S_NOT_FOUND (null out) for an
  // unknown code; KS_E_NULL_OBJECT for an empty entry.
  virtual HRESULT GetPartition(com::LONG nCode, IKSPartition** ppiKSPartition) = 0;
  // Removes partition nCode; partitions of the matrices above detach it, and
  // a sub-partition leaves the other partitions of this matrix. S_OK.
  // KS_S_NOT_FOUND for an unknown code; KS_E_NULL_OBJECT for an empty entry.
  virtual HRESULT RemovePartition(com::LONG nCode) = 0;
  // Enumeration of the partitions in ascending code (protocol: ks_fwd.h). The
  // partition is AddRef'd; KS_S_NO_MORE_ITEMS with a null pointer at the end.
  virtual HRESULT GetFirstPartition(IKSPartition** ppiKSPartition) = 0;
  virtual HRESULT GetNextPartition(IKSPartition** ppiKSPartition) = 0;
  // The matrix's context manager (one per matrix), AddRef'd; S_OK.
  // KS_E_NULL_POINTER for a null out pointer.
  virtual HRESULT GetContextManager(IKSContextManager** ppiKSContextManager) = 0;
  // For a vector matrix, the vector variable of the parent matrix that owns
  // it, AddRef'd; null for any other matrix. S_OK.
  virtual HRESULT GetLinkVariable(IKSVariable** ppiKSVariable) = 0;
  // A new report whose base matrix is this matrix; it counts the records of
  // this matrix's current combination. S_OK with the report (AddRef'd; only
  // the caller holds it); E_OUTOFMEMORY or the report's creation failure.
  virtual HRESULT CreateReport(IKSReport** ppiKSReport) = 0;
  // The first record after nCurIndex (0 or less: from the start) that the
  // current combination selects: S_OK with its index in *pnNextIndex;
  // KS_S_NO_RECORD (index 0) when there is none. ppiKSRecord is in/out and may
  // be null (index only); when *ppiKSRecord is null a new detached record is
  // made and returned AddRef'd, otherwise the caller's record is filled in
  // place. KS_E_BAD_INDEX for nCurIndex above the count; KS_E_NULL_POINTER
  // without context manager; after a failure to fill, a record made here is
  // released and *ppiKSRecord is null, a caller's record stays the caller's.
  virtual HRESULT GetNextRecord(com::LONG nCurIndex, com::LONG* pnNextIndex, IKSRecord** ppiKSRecord) = 0;
  // *pnResult = 1 when the current combination selects record nRecIndex,
  // else 0; S_OK. KS_E_BAD_INDEX outside 1..count.
  virtual HRESULT IsRecordInCurrent(com::LONG nRecIndex, com::LONG* pnResult) = 0;
  // Makes the back-link variable of this vector matrix (type VT_BACKLINK,
  // named as the parent matrix); *pnCode is in/out as in AddVariable. When it
  // exists already, S_OK with its code and nothing added. KS_S_FORBIDDEN for
  // a matrix without MF_VECTOR or with MF_UNIQUE_RECORD; KS_E_BROKEN_LINK
  // without link variable; KS_E_NO_PARENT without parent matrix; *pnCode is 0
  // after any failure.
  virtual HRESULT CreateBackLink(com::LONG* pnCode) = 0;
  // The first record equal to the detached record piKSRecord (every variable
  // but back-link and computed ones compared) in *pnFoundIndex, 0 when none;
  // S_OK. KS_S_RECORD_MISMATCH when the record lacks a cell of a compared
  // variable.
  virtual HRESULT FindEqualRecord(IKSRecord* piKSRecord, com::LONG* pnFoundIndex) = 0;
  // Inserts an empty record before record nBeforeIndex (count + 1 appends
  // exactly one record); the records from there on move up by one and the
  // references other matrices hold to them are renumbered. S_OK.
  // KS_E_BAD_INDEX below 1 or above count + 1. On failure nothing changes.
  virtual HRESULT InsertNewRecord(com::LONG nBeforeIndex) = 0;
  // Recomputes every computed variable in ascending code (may fire the
  // PF_CALC_FUNCTION progress and end with KS_E_ABORTED). S_OK or the first
  // failure; KS_E_NULL_OBJECT for an empty entry.
  virtual HRESULT RecalculateAllFunctions() = 0;
  // Copies record nOutIndex of piOutMatrix (this matrix or another) into this
  // matrix. *pnInIndex is in/out: in, the target record (0 or less appends a
  // new one); out, the record written, or 0 when the copy stopped early.
  // Variables are matched by code (back-link and computed ones skipped; a
  // variable of another type is left alone; one the source lacks is cleared);
  // values travel as dictionary values, so unknown values are added to this
  // matrix's dictionaries; vector records are copied recursively. In a matrix
  // with MF_UNIQUE_RECORD an appended record equal to an existing one is
  // dropped again and the existing index returned. S_OK. KS_E_BAD_INDEX for a
  // target above the count or a source outside 1..its count;
  // KS_E_BROKEN_LINK for a vector variable without vector matrix; otherwise
  // the first failure of a variable call (values written before it stay).
  virtual HRESULT CopyRecord(IKSMatrix* piOutMatrix, com::LONG nOutIndex, com::LONG* pnInIndex) = 0;
  // Compiles the condition bstrFormula against this matrix and evaluates it
  // for record nRecIndex: *pnResult = 1 when true, 0 when false; S_OK. For a
  // vector matrix, an nRecIndex outside 1..count evaluates the condition for
  // a new record under parent record nParentRecIndex (paths through the back
  // link read the parent record; everything else has no data).
  // KS_S_EMPTY_ARGUMENT for an empty formula; KS_E_FORMULA_WORD,
  // KS_E_FORMULA_SYNTAX (also for a formula that is not a condition),
  // KS_E_FORMULA_EVAL (no single boolean value); KS_E_BAD_INDEX or
  // KS_E_BROKEN_LINK for a record that cannot be placed.
  virtual HRESULT IsFormulaTrue(com::LONG nRecIndex, com::LONG nParentRecIndex, com::BSTR bstrFormula,
                                com::LONG* pnResult) = 0;
  // For a vector matrix, the back-link variable of its records (the one that
  // holds, per record, the referring record of the parent matrix), AddRef'd,
  // or null when it has none; null for any other matrix. S_OK.
  virtual HRESULT GetBackLinkVariable(IKSVariable** ppiKSVariable) = 0;
  // Adds a vector variable (nType must have VT_VALUES_VECTOR, else
  // KS_S_FORBIDDEN) and places its new vector matrix under a chosen code.
  // Both codes are in/out: *pnVariablesCode as in AddVariable; *pnMatrixCode
  // above 0 is the vector matrix's code, 0 or less takes the code the dataset
  // chooses, which is written back. S_OK with the variable (AddRef'd).
  // KS_S_CODE_IN_USE when either code is taken (nothing added); other
  // results of AddVariable are returned as they are.
  virtual HRESULT AddVectorVariable(com::LONG* pnVariablesCode, com::LONG* pnMatrixCode, com::LONG nType,
                                    com::BSTR bstrName, IKSVariable** ppiKSVariable) = 0;
};
inline constexpr IID IID_IKSMatrix = IKSMatrix::kIid;
