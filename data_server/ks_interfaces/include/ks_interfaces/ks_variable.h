// IKSVariable: one column of a matrix. A variable has a code, a name, a
// comment, a type word (VARIABLE_TYPE), a flag word (VARIABLE_FLAG plus the
// state bits VF_MODIFIED_DESC, VF_MODIFIED_VALUES, VF_MODIFIED_DATA and
// VF_RECALCULATE), an optional formula, an optional value dictionary, and one
// cell of data per record of its matrix.
//
// Kinds, by type word:
// - dictionary variable (VT_SELECT): its cells hold codes of its dictionary;
//   the base type is the type of the dictionary's values;
// - vector variable (VT_VALUES_VECTOR, 0x401 or 0x501 when multi-valued): its
//   values are record indices of its own vector matrix, whose records are
//   counted by reference and dropped when nothing refers to them;
// - back-link variable (VT_BACKLINK, 0x801) of a vector matrix: per record the
//   referring record of the parent matrix, maintained by the server;
// - computed variable (VT_FUNCTION): data computed from the formula (or, with
//   VT_SELECT, from the value formulas) and recomputed lazily after a change of
//   an input, on the next read.
// Contexts and computed variables that read a variable are its users; a
// variable may carry conditions on others (VF_DEPENDENT_VALUE: per dictionary
// value, VF_DEPENDENT: presence), whose variables then dictate
// (VF_DICTATE_VALUE, VF_DICTATE).
//
// The methods are declared in three groups: description and dictionary, cell
// data (nRecIndex is a 1-based record index; outside 1..record count gives
// KS_E_BAD_INDEX), and vector links, computation and dependencies.
//
// Conventions shared by all data server interfaces: ks_fwd.h.
// Threading: single-threaded; call only from the client's UI thread.
#pragma once

#include "com/dispatch.h"
#include "com/variant.h"
#include "ks_interfaces/ks_fwd.h"
#include "ks_interfaces/ks_guids.h"

struct IKSVariable : IDispatch {
  COM_INTERFACE(IKSVariable, IDispatch, "CC54E9F4-475B-11D4-8ED7-CB94B4F93259")

  // --- Description, flags and value dictionary -------------------------------

  // Changes the type word to nType and converts data and dictionary; S_OK,
  // also when the type is already nType (nothing changes then). All or
  // nothing: after a failure the old type, data and dictionary stay.
  // - KS_E_BAD_TYPE unless the base byte is exactly VT_LONG, VT_DOUBLE,
  //   VT_DATETIME or VT_STRING (or the type is a vector or back-link type).
  // - Without records: VT_VALUES_VECTOR makes the vector matrix and its link
  //   (type 0x401, or 0x501 with VT_MULTI_DATA); VT_BACKLINK gives 0x801.
  // - With records the cells are converted: a dictionary variable keeps its
  //   codes; dropping VT_SELECT stores the values themselves and empties the
  //   dictionary; adding VT_SELECT builds a new dictionary from the stored
  //   values in order of first appearance (codes 1, 2, ...).
  // KS_S_FORBIDDEN: VT_FUNCTION with VF_DEPENDENT_VALUE; VT_STRING |
  // VT_MULTI_DATA without VT_SELECT; a vector or back-link variable retyped to
  // another kind; a vector type under a matrix with MF_UNIQUE_RECORD; and,
  // with records: a used variable, a change to or from a vector or back-link
  // type, multi-valued to single, to computed, date to anything but string,
  // anything but string to date. Conversion failures return their code.
  virtual HRESULT SetType(com::LONG nType) = 0;
  // The type word; S_OK.
  virtual HRESULT GetType(com::LONG* pnType) = 0;
  // The code within the matrix; S_OK.
  virtual HRESULT GetCode(com::LONG* pnCode) = 0;
  // Replaces the name (any text, the empty one included); sets
  // VF_MODIFIED_DESC unless the text is unchanged. S_OK.
  virtual HRESULT SetName(com::BSTR bstrName) = 0;
  // A copy of the name. Frees the string standing in *pbstrName first. S_OK.
  virtual HRESULT GetName(com::BSTR* pbstrName) = 0;
  // As SetName, for the comment.
  virtual HRESULT SetComment(com::BSTR bstrComment) = 0;
  // As GetName, for the comment (frees the string standing in *pbstrComment).
  virtual HRESULT GetComment(com::BSTR* pbstrComment) = 0;
  // Sets the formula. For a computed variable it is compiled (KS_E_FORMULA_*,
  // KS_E_RECURSION when it reads itself), its inputs are registered and the
  // data marked stale; for any other variable it becomes the presence
  // condition (VF_DEPENDENT) and the variables it names dictate (VF_DICTATE).
  // S_OK, also when the text is unchanged. All or nothing: after a failure
  // the previous formula and registrations stay. KS_S_EMPTY_ARGUMENT for an
  // empty formula (reset VF_DEPENDENT to clear one); KS_S_FORBIDDEN for a
  // computed dictionary variable (its formulas are the value formulas) and
  // for a condition across a vector link whose other side has one;
  // KS_E_BROKEN_LINK when a registration fails.
  virtual HRESULT SetFormula(com::BSTR bstrFormula) = 0;
  // A copy of the formula. Frees the string standing in *pbstrFormula first.
  virtual HRESULT GetFormula(com::BSTR* pbstrFormula) = 0;
  // The matrix that holds the variable, AddRef'd, or null; S_OK.
  virtual HRESULT GetParent(IKSMatrix** ppiKSMatrix) = 0;
  // The number of dictionary values (0 without a dictionary); S_OK.
  virtual HRESULT GetValuesCount(com::LONG* pnCount) = 0;
  // Adds vtValue to the dictionary, converted to the base type. *pnCode is
  // in/out: a code above 0 is used as given, 0 or less takes the first free
  // code of n + 1, n + 2, ... (n = number of values). S_OK: added, *pnCode is
  // its code. KS_S_VALUE_EXISTS: an equal value is present (variables without
  // VF_NOT_UNIQUE_VALUE), *pnCode is its code, nothing added.
  // KS_S_CODE_IN_USE: the code is taken, *pnCode is 0. KS_S_NO_DICTIONARY
  // without VT_SELECT; KS_S_EMPTY_ARGUMENT for VT_EMPTY or an empty text;
  // conversion failures; KS_E_BAD_TYPE. *pnCode is 0 after every failure.
  virtual HRESULT AddValue(const VARIANT& vtValue, com::LONG* pnCode) = 0;
  // Removes value nCode from the dictionary and from every record that holds
  // it; users are marked stale. Value flags and VF_LOCK_REMOVE do not protect
  // a value (clients check them). S_OK; KS_S_NOT_FOUND for an unknown code.
  virtual HRESULT RemoveValue(com::LONG nCode) = 0;
  // Dictionary value nCode as VT_I4, VT_R8, VT_DATE or VT_BSTR by the base
  // type; VT_EMPTY for a zero value. pvtValue may be null (a test that the
  // code exists). S_OK; KS_S_NO_DICTIONARY without VT_SELECT; KS_S_NOT_FOUND
  // for an unknown code; KS_E_BAD_TYPE for another base type.
  virtual HRESULT GetValue(com::LONG nCode, VARIANT* pvtValue) = 0;
  // The code of the first dictionary value (ascending code) equal to
  // vtValueToFind after conversion to the base type (texts compared exactly,
  // case-sensitively) in *pnCode; 0 when there is none or the value is
  // VT_EMPTY or an empty text. S_OK also when nothing is found.
  // KS_S_NO_DICTIONARY without VT_SELECT; conversion failures.
  virtual HRESULT FindValue(const VARIANT& vtValueToFind, com::LONG* pnCode) = 0;
  // Sets the formula of dictionary value nCode: for a computed dictionary
  // variable the condition under which a record takes the value, for a
  // variable with VF_DEPENDENT_VALUE the condition under which the value is
  // allowed. S_OK, also when unchanged. All or nothing: after a failure the
  // previous formula and registrations stay. KS_S_FORBIDDEN for any other
  // variable; KS_S_EMPTY_ARGUMENT for an empty formula (reset
  // VF_DEPENDENT_VALUE to clear them all); KS_S_NOT_FOUND for an unknown
  // code; KS_E_FORMULA_*; KS_E_BROKEN_LINK when a registration fails.
  virtual HRESULT SetValuesFormula(com::LONG nCode, com::BSTR bstrFormula) = 0;
  // A copy of the formula of value nCode (empty when none). Frees the string
  // standing in *pbstrFormula first. KS_S_NOT_FOUND for an unknown code.
  virtual HRESULT GetValuesFormula(com::LONG nCode, com::BSTR* pbstrFormula) = 0;
  // Replaces dictionary value nCode with vtValue, converted to the base type.
  // S_OK. KS_S_EMPTY_ARGUMENT for VT_EMPTY or an empty text; KS_S_NOT_FOUND
  // for an unknown code; KS_S_CODE_IN_USE when the value stands under another
  // code (without VF_NOT_UNIQUE_VALUE); conversion failures.
  virtual HRESULT SetValue(com::LONG nCode, const VARIANT& vtValue) = 0;
  // Enumeration of the dictionary in ascending code (protocol: ks_fwd.h):
  // the code, the value (a zero value comes as a zero of its type, not as
  // VT_EMPTY) and a copy of the value's formula. pvtValue and pbstrFormula
  // may be null. KS_S_NO_MORE_ITEMS (code 0, VT_EMPTY) at the end or for a
  // variable without dictionary; KS_E_BAD_TYPE for an unknown base type.
  virtual HRESULT GetFirstValue(com::LONG* pnCode, VARIANT* pvtValue, com::BSTR* pbstrFormula) = 0;
  virtual HRESULT GetNextValue(com::LONG* pnCode, VARIANT* pvtValue, com::BSTR* pbstrFormula) = 0;
  // The flag word with the state bits below 0x100; S_OK.
  virtual HRESULT GetFlags(com::LONG* pnFlags) = 0;
  // ORs nFlags into the flags of value nCode (client bits; the server only
  // stores them). S_OK; KS_S_NOT_FOUND for an unknown code.
  virtual HRESULT SetValuesFlags(com::LONG nCode, com::LONG nFlags) = 0;
  // Resets the flags of value nCode by the common rule (ks_fwd.h). S_OK;
  // KS_S_NOT_FOUND for an unknown code.
  virtual HRESULT ResetValuesFlags(com::LONG nCode, com::LONG nFlags) = 0;
  // The flags of value nCode. S_OK; KS_S_NOT_FOUND for an unknown code.
  virtual HRESULT GetValuesFlags(com::LONG nCode, com::LONG* pnFlags) = 0;
  // Moves value nOldCode to code nNewCode and rewrites every record holding
  // it. S_OK. KS_S_FORBIDDEN when nNewCode is taken; KS_S_NOT_FOUND when
  // nOldCode is not in the dictionary; the failure of rewriting a record.
  virtual HRESULT ChangeValuesCode(com::LONG nOldCode, com::LONG nNewCode) = 0;
  // ORs nFlags into the flags. VF_FULL_LOADING loads every record into
  // memory; VF_RECALCULATE marks the users stale as well. S_OK.
  // KS_S_FORBIDDEN (that bit not set): VF_DEPENDENT_VALUE without VT_SELECT
  // or on a computed variable; VF_DICTATE_VALUE while no variable depends on
  // this one; VF_DEPENDENT on a back-link or computed variable.
  virtual HRESULT SetFlags(com::LONG nFlags) = 0;
  // Resets flags by the common rule (ks_fwd.h). Resetting VF_DEPENDENT_VALUE
  // drops the value conditions and clears every value formula; VF_DEPENDENT
  // drops the presence condition and the formula; VF_FULL_LOADING writes the
  // data back in blocks. S_OK. KS_S_FORBIDDEN for VF_FROM_VECTOR on a
  // variable of a vector matrix and for VF_DICTATE_VALUE while variables
  // depend on this one.
  virtual HRESULT ResetFlags(com::LONG nFlags) = 0;
  // Removes the dictionary values that no record holds (non-computed
  // dictionary variables only; for others nothing is done). S_OK, or the
  // failure of reading a record, before anything is removed.
  virtual HRESULT RemoveNotUsedValues() = 0;
  // As FindValue, but starting after value nAfterCode (0 or less: from the
  // first value), for dictionaries with VF_NOT_UNIQUE_VALUE; without that
  // flag S_OK with 0 at once. KS_S_NOT_FOUND when nAfterCode > 0 is not a
  // code of the dictionary.
  virtual HRESULT FindNextValue(const VARIANT& vtValueToFind, com::LONG nAfterCode, com::LONG* pnCode) = 0;
  // Merges equal dictionary values: the lowest code of each group survives
  // (with its flags and formula) and records holding the others get it;
  // clears VF_NOT_UNIQUE_VALUE. S_OK. KS_S_FORBIDDEN for a computed variable
  // or one without VT_SELECT; the failure of rewriting a record.
  virtual HRESULT SetUniqueValues() = 0;
  // ORs client bits into the extra flag word, which the server only stores;
  // S_OK.
  virtual HRESULT SetFlagsEx(com::LONG nFlagsEx) = 0;
  // Resets the extra flag word by the common rule (ks_fwd.h); S_OK.
  virtual HRESULT ResetFlagsEx(com::LONG nFlagsEx) = 0;
  // The extra flag word; S_OK.
  virtual HRESULT GetFlagsEx(com::LONG* pnFlagsEx) = 0;

  // --- Cell data ---------------------------------------------------------------
  // Changes mark the variable's users stale. Back-link variables refuse every
  // change with KS_S_FORBIDDEN. Reading a stale computed variable recomputes
  // it first; when that fails the read gives KS_E_RECALC_FAILED.

  // Replaces the values of record nRecIndex: VT_EMPTY or an empty text
  // empties the cell; the array form (ks_fwd.h) gives several values; other
  // values are converted to the cell's type (a dictionary variable takes
  // codes, a vector variable record indices of its vector matrix, whose
  // reference counts and back links follow). S_OK. Checked before anything
  // changes, leaving the cell as it was: KS_S_FORBIDDEN for several values
  // without VT_MULTI_DATA; KS_E_NULL_POINTER for VT_ARRAY without array;
  // KS_S_NOT_FOUND for a code not in the dictionary; KS_E_BAD_INDEX for a
  // value that is not a record of the vector matrix; conversion failures.
  virtual HRESULT SetData(com::LONG nRecIndex, const VARIANT& vtData) = 0;
  // The values of record nRecIndex: VT_EMPTY for an empty cell, one value, or
  // the array form; a dictionary variable gives codes. S_OK.
  virtual HRESULT GetData(com::LONG nRecIndex, VARIANT* pvtData) = 0;
  // Adds values to record nRecIndex: a single-valued cell takes the value in
  // place of the old one, a multi-valued cell appends each value it does not
  // hold yet. S_OK, also for VT_EMPTY or an empty text (nothing added).
  // KS_S_NOT_FOUND for a code not in the dictionary (nothing changes);
  // KS_E_BAD_INDEX for a value that is not a record of the vector matrix;
  // other failures as SetData.
  virtual HRESULT AddData(com::LONG nRecIndex, const VARIANT& vtData) = 0;
  // Empties the cell of record nRecIndex (a vector variable releases its
  // references). S_OK, also for an empty cell.
  virtual HRESULT DataClear(com::LONG nRecIndex) = 0;
  // As SetData, but a dictionary variable is given dictionary values: each
  // value's code is stored, and a value not in the dictionary is added to it
  // first. VT_EMPTY or an empty text empties the cell. When a value yields no
  // code (an empty element, a failed conversion) the call stops with that
  // result; the codes stored before it stay.
  virtual HRESULT SetDataByValue(com::LONG nRecIndex, const VARIANT& vtValue) = 0;
  // The number of values in record nRecIndex: 0 for an empty cell, the
  // element count of a multi-valued cell, else 1. S_OK.
  virtual HRESULT GetDataCount(com::LONG nRecIndex, com::LONG* pnCount) = 0;
  // Value nDataIndex (1-based) of record nRecIndex as stored (a code for a
  // dictionary variable, a record index for a vector variable). S_OK, with
  // VT_EMPTY for an empty cell. KS_E_BAD_INDEX for nDataIndex outside
  // 1..count of a non-empty cell.
  virtual HRESULT GetDataByIndex(com::LONG nRecIndex, com::LONG nDataIndex, VARIANT* pvtData) = 0;
  // As GetData, with the codes of a dictionary variable replaced by their
  // dictionary values (also inside the array). S_OK; a failure of the lookup
  // leaves VT_EMPTY.
  virtual HRESULT GetDataByValue(com::LONG nRecIndex, VARIANT* pvtValue) = 0;
  // As AddData, but a dictionary variable is given dictionary values, added
  // to the dictionary when missing (see SetDataByValue). The result is that
  // of the last value stored.
  virtual HRESULT AddDataByValue(com::LONG nRecIndex, const VARIANT& vtValue) = 0;
  // As GetDataByIndex, with a dictionary code replaced by its value.
  virtual HRESULT GetDataByIndexByValue(com::LONG nRecIndex, com::LONG nDataIndex, VARIANT* pvtValue) = 0;
  // Removes vtData (a code for a dictionary variable, a record index for a
  // vector variable, which releases that reference) from record nRecIndex.
  // S_OK, also when the cell does not hold it or vtData is VT_EMPTY or an
  // empty text (nothing changes).
  virtual HRESULT RemoveData(com::LONG nRecIndex, const VARIANT& vtData) = 0;
  // *pnResult = 1 when record nRecIndex holds vtData (compared after
  // conversion to the cell's type; codes for a dictionary variable), else 0.
  // S_OK.
  virtual HRESULT HaveData(com::LONG nRecIndex, const VARIANT& vtData, com::LONG* pnResult) = 0;
  // Removes value nDataIndex (1-based) of record nRecIndex; the later values
  // move down by one. S_OK; KS_E_BAD_INDEX for nDataIndex outside 1..count.
  virtual HRESULT RemoveDataByIndex(com::LONG nRecIndex, com::LONG nDataIndex) = 0;
  // Marks the cell of record nRecIndex as missing (CF_MISSING); its values
  // stay. S_OK.
  virtual HRESULT SetMissingData(com::LONG nRecIndex) = 0;
  // Clears the missing mark of the cell of record nRecIndex. S_OK.
  virtual HRESULT ResetMissingData(com::LONG nRecIndex) = 0;
  // In a multi-valued cell, moves value nRefIndex to just before value
  // nBeforeIndex (both 1-based within the cell, else KS_E_BAD_INDEX); nothing
  // moves when nBeforeIndex is nRefIndex or nRefIndex + 1. S_OK; for a
  // single-valued variable S_OK with nothing done.
  virtual HRESULT MoveData(com::LONG nRecIndex, com::LONG nRefIndex, com::LONG nBeforeIndex) = 0;
  // The first record from nBeginRecIndex on that holds vtData (as HaveData)
  // in *pnFindRecIndex; 0 when none or when nBeginRecIndex is above the
  // record count. S_OK; KS_E_BAD_INDEX for nBeginRecIndex below 1.
  virtual HRESULT FindData(const VARIANT& vtData, com::LONG nBeginRecIndex, com::LONG* pnFindRecIndex) = 0;
  // Replaces value vtOldData by vtNewData in record nRecIndex (in place; when
  // the cell already holds vtNewData, vtOldData is just removed; an empty
  // text as vtNewData empties the cell). S_OK, also when both are equal
  // (nothing changes). KS_S_FORBIDDEN for an array argument;
  // KS_S_EMPTY_ARGUMENT for VT_EMPTY; KS_S_NOT_FOUND when the cell does not
  // hold vtOldData or vtNewData is not a code of the dictionary;
  // KS_E_BAD_INDEX for a new reference outside the vector matrix.
  virtual HRESULT ReplaceData(com::LONG nRecIndex, const VARIANT& vtOldData, const VARIANT& vtNewData) = 0;

  // --- Vector links, computation and dependencies ------------------------------

  // The vector matrix, AddRef'd: for a vector variable its own vector matrix,
  // for a back-link variable the matrix that owns the vector variable
  // pointing at its matrix (KS_E_BROKEN_LINK when there is none); null for
  // other variables. S_OK.
  virtual HRESULT GetVectorMatrix(IKSMatrix** ppiVectorMatrix) = 0;
  // Reads the vector record named by reference nRefIndex (1-based) of record
  // nRecIndex into a detached record. ppiKSRecord is in/out: when *ppiKSRecord
  // is null a new detached record of the vector matrix is made and returned
  // AddRef'd; otherwise that record (of the vector matrix) is filled in place.
  // The record then remembers the vector record (init record), nRecIndex
  // (parent record) and nRefIndex (ref index). S_OK. KS_S_NOT_VECTOR for a
  // variable that is not a vector variable; KS_E_BAD_INDEX for nRefIndex
  // outside the cell's references; KS_S_RECORD_MISMATCH for a record of
  // another matrix; KS_E_NO_PARENT for a record without matrix.
  virtual HRESULT GetVectorRecord(com::LONG nRecIndex, com::LONG nRefIndex, IKSRecord** ppiKSRecord) = 0;
  // Stores the detached record piKSRecord of the vector matrix for parent
  // record nRecIndex. A record read from one of this parent's references is
  // written back into that vector record (when it became empty, the
  // reference is removed instead); any other record becomes a new vector
  // record (under MF_UNIQUE_RECORD an equal existing record is used) and a
  // reference to it is appended to the parent's cell. The record's init
  // record and ref index then name the vector record and the reference.
  // S_OK, also for an unchanged record. KS_S_NOT_VECTOR; KS_S_EMPTY_ARGUMENT
  // for no record or an empty new one; KS_E_BROKEN_LINK without vector
  // matrix; KS_S_RECORD_MISMATCH for a record of another matrix;
  // KS_S_NOT_SUBRECORD when its vector record is not among the parent's
  // references.
  virtual HRESULT SetVectorRecord(com::LONG nRecIndex, IKSRecord* piKSRecord) = 0;
  // Recomputes a computed variable over all records (fires the
  // PF_CALC_FUNCTION progress). S_OK, at once for a variable that is not
  // computed. KS_E_ABORTED, KS_E_FORMULA_*: the data stay stale.
  virtual HRESULT Calculate() = 0;
  // Rebuilds the back-link cells of the vector matrix from this vector
  // variable's references. S_OK. KS_S_FORBIDDEN for a variable that is not a
  // vector variable; KS_E_BROKEN_LINK when the vector matrix has no back-link
  // variable.
  virtual HRESULT UpdateBackLink() = 0;
  // *pnResult = 1 when contexts or computed variables use the variable or
  // other variables' conditions name it (VF_DICTATE_VALUE, VF_DICTATE), else
  // 0. S_OK.
  virtual HRESULT IsUsed(com::LONG* pnResult) = 0;
  // Reorders the records of the vector matrix into the order in which the
  // parent records refer to them and renumbers every reference to them (back
  // links included); clears VF_OPTIMIZATION. Fires the PF_OPTIMIZATION
  // progress; cannot be aborted. S_OK, with nothing done for a variable that
  // is not a vector variable, without VF_OPTIMIZATION or without records.
  // KS_E_BROKEN_LINK without vector matrix; KS_S_FORBIDDEN for a vector
  // matrix with MF_UNIQUE_RECORD.
  virtual HRESULT LinksOptimization() = 0;
  // Repairs a vector variable's references: drops references outside the
  // vector matrix and repeated ones, recounts the vector records' reference
  // counts and removes vector records nothing refers to. S_OK (also for a
  // variable that is not a vector variable), or the failure of reaching a
  // cell.
  virtual HRESULT VerifyLinks() = 0;
  // The number of variables whose conditions name this one: value conditions
  // when nFlag has VF_DICTATE_VALUE, else presence conditions. S_OK.
  virtual HRESULT GetDependentCount(com::LONG nFlag, com::LONG* pnCount) = 0;
  // Entry nIndex (1-based) of that list, AddRef'd. KS_E_BAD_INDEX outside
  // 1..count; KS_E_NULL_OBJECT for an empty entry.
  virtual HRESULT GetDependentVariable(com::LONG nFlag, com::LONG nIndex, IKSVariable** ppiKSVariable) = 0;
  // Entry nIndex (1-based) of the variables this one's conditions name: its
  // value conditions when nFlag has VF_DEPENDENT_VALUE, else its presence
  // condition; AddRef'd. KS_E_BAD_INDEX outside 1..count; KS_E_NULL_OBJECT
  // for an empty entry.
  virtual HRESULT GetDictateVariable(com::LONG nFlag, com::LONG nIndex, IKSVariable** ppiKSVariable) = 0;
  // The number of entries of the list GetDictateVariable reads. S_OK.
  virtual HRESULT GetDictateCount(com::LONG nFlag, com::LONG* pnCount) = 0;
  // Called on a dictating variable after record nRecIndex (0 or less: a new
  // record under parent record nParentRecIndex) changed: checks dependent
  // nDepVarIndex (1-based) of its value dependents (nOwnFlag with
  // VF_DICTATE_VALUE) or presence dependents (nOwnFlag with VF_DICTATE) in the
  // records of the dependent's matrix that the change reaches.
  // Value check: *pnResult 1 when every value satisfies its condition, 0 when
  // one does not. Presence check: 1 when the condition holds, 0 when it does
  // not and the dependent holds no data, -1 when it does not and the
  // dependent holds data (a violation). *pnViolationDepIndex (may be null)
  // names the record that failed. S_OK, also for a violated condition.
  // KS_S_FORBIDDEN for a computed variable, a variable without the dictating
  // flag or unrelated matrices; KS_E_BAD_INDEX; KS_S_NO_BACKLINK;
  // KS_E_BROKEN_LINK; formula failures.
  virtual HRESULT IsDependencyTrue(com::LONG nOwnFlag, com::LONG nDepVarIndex, com::LONG nRecIndex,
                                   com::LONG nParentRecIndex, com::LONG* pnResult, com::LONG* pnViolationDepIndex) = 0;
};
inline constexpr IID IID_IKSVariable = IKSVariable::kIid;
