// IKSRecord: a detached copy of one record of a matrix, one cell per variable
// of the matrix that made it (IKSMatrix::CreateRecord). A client prepares or
// inspects a whole row outside the matrix and writes it in one step
// (IKSMatrix::AddRecord, SetRecord; IKSVariable::SetVectorRecord for vector
// records). A record is meaningful only for the matrix that made it.
//
// Every method that takes a variable code nCode works on the record's cell
// for that code: an unknown code gives KS_S_NOT_FOUND, an empty entry
// KS_E_NULL_OBJECT. Values take the forms of IKSVariable (ks_variable.h):
// codes for dictionary variables, record indices for vector variables, the
// array form (ks_fwd.h) for several values. Changes of cells raise the
// record's modified mark, which the matrix clears when the record is written
// or filled.
//
// Conventions shared by all data server interfaces: ks_fwd.h.
// Threading: single-threaded; call only from the client's UI thread.
#pragma once

#include "com/dispatch.h"
#include "com/variant.h"
#include "ks_interfaces/ks_fwd.h"
#include "ks_interfaces/ks_guids.h"

struct IKSRecord : IDispatch {
  COM_INTERFACE(IKSRecord, IDispatch, "CC54E9F6-475B-11D4-8ED7-CB94B4F93259")

  // Replaces the cell's values: VT_EMPTY empties it; for a dictionary
  // variable vtData holds codes (one, or the array form), each of which must
  // be in the dictionary; other values are converted to the cell's type.
  // S_OK. Checked before anything changes, leaving the cell as it was:
  // KS_S_NOT_FOUND for a code not in the dictionary; KS_E_NULL_POINTER for
  // VT_ARRAY without array; conversion failures. KS_E_NO_PARENT for a record
  // without matrix.
  virtual HRESULT SetData(com::LONG nCode, const VARIANT& vtData) = 0;
  // The cell's values: VT_EMPTY, one value, or the array form. S_OK.
  virtual HRESULT GetData(com::LONG nCode, VARIANT* pvtData) = 0;
  // The matrix record the record was last filled from or written to, 0 for
  // none. S_OK; E_POINTER for a null out pointer.
  virtual HRESULT GetInitRecord(com::LONG* pnInitRecord) = 0;
  // The matrix that made the record, AddRef'd, or null; S_OK.
  virtual HRESULT GetParent(IKSMatrix** ppiKSMatrix) = 0;
  // Empties the cell; S_OK.
  virtual HRESULT DataClear(com::LONG nCode) = 0;
  // *pnResult = 1 when every cell that is not empty belongs to a back-link or
  // computed variable, else 0. S_OK; KS_E_NULL_OBJECT for an empty entry.
  virtual HRESULT IsEmpty(com::LONG* pnResult) = 0;
  // Enumeration of the cells in ascending variable code, empty ones included
  // (protocol: ks_fwd.h): the code and the cell's values as GetData gives
  // them. When the values cannot be returned, that failure comes back with
  // code 0 and VT_EMPTY.
  virtual HRESULT GetFirstData(com::LONG* pnCode, VARIANT* pvtData) = 0;
  virtual HRESULT GetNextData(com::LONG* pnCode, VARIANT* pvtData) = 0;
  // For a record of a vector matrix read through IKSVariable::GetVectorRecord,
  // the referring record of the parent matrix; else 0. S_OK; E_POINTER for a
  // null out pointer.
  virtual HRESULT GetParentRecord(com::LONG* pnParentRecord) = 0;
  // The number of cells (variables of the matrix); S_OK.
  virtual HRESULT GetRecordsSize(com::LONG* pnSize) = 0;
  // The matrix's variable with code nCode, AddRef'd (IKSMatrix::GetVariable).
  // KS_E_NO_PARENT for a record without matrix.
  virtual HRESULT GetVariable(com::LONG nCode, IKSVariable** ppiKSVariable) = 0;
  // The number of values in the cell: 0 when empty, the element count of a
  // multi-valued cell, else 1. S_OK.
  virtual HRESULT GetDataCount(com::LONG nCode, com::LONG* pnCount) = 0;
  // Value nDataIndex (1-based) of the cell as stored. S_OK, with VT_EMPTY for
  // an empty cell; KS_E_BAD_INDEX outside 1..count.
  virtual HRESULT GetDataByIndex(com::LONG nCode, com::LONG nDataIndex, VARIANT* pvtData) = 0;
  // As GetDataByIndex, with a dictionary code replaced by its value. S_OK
  // with VT_EMPTY for an empty cell; KS_E_NO_PARENT without matrix.
  virtual HRESULT GetDataByIndexByValue(com::LONG nCode, com::LONG nDataIndex, VARIANT* pvtValue) = 0;
  // As GetData, with dictionary codes replaced by their values (also inside
  // the array). S_OK with VT_EMPTY for an empty cell; when a lookup fails,
  // that failure with VT_EMPTY. KS_E_NO_PARENT without matrix.
  virtual HRESULT GetDataByValue(com::LONG nCode, VARIANT* pvtValue) = 0;
  // As SetData, but a dictionary variable is given dictionary values: a value
  // not in the dictionary is added to it (IKSVariable::AddValue), and its code
  // is stored. S_OK; when a value yields no code, AddValue's result.
  virtual HRESULT SetDataByValue(com::LONG nCode, const VARIANT& vtValue) = 0;
  // Adds one value: a single-valued cell takes it in place of the old one, a
  // multi-valued cell appends it unless present. S_OK. KS_S_EMPTY_ARGUMENT
  // for VT_EMPTY; KS_S_NOT_FOUND for a code not in the dictionary;
  // KS_S_FORBIDDEN for an array; conversion failures; KS_E_NO_PARENT.
  virtual HRESULT AddData(com::LONG nCode, const VARIANT& vtData) = 0;
  // As AddData, but a dictionary variable is given a dictionary value, added
  // to the dictionary when missing.
  virtual HRESULT AddDataByValue(com::LONG nCode, const VARIANT& vtValue) = 0;
  // Enumeration of the cells as GetFirstData, with the values of
  // GetDataByValue.
  virtual HRESULT GetFirstDataByValue(com::LONG* pnCode, VARIANT* pvtValue) = 0;
  virtual HRESULT GetNextDataByValue(com::LONG* pnCode, VARIANT* pvtValue) = 0;
  // Sets the init record without checks; S_OK.
  virtual HRESULT SetInitRecord(com::LONG nRecIndex) = 0;
  // For a record read through IKSVariable::GetVectorRecord, the position of
  // its reference in the parent record's cell; else 0. S_OK; E_POINTER for a
  // null out pointer.
  virtual HRESULT GetRefIndex(com::LONG* pnRefIndex) = 0;
  // *pnResult = 1 when the cell holds vtData (converted to the cell's type),
  // else 0. S_OK.
  virtual HRESULT HaveData(com::LONG nCode, const VARIANT& vtData, com::LONG* pnResult) = 0;
  // Removes vtData from the cell. S_OK for every outcome but a failure: a
  // value the cell does not hold, VT_EMPTY and an array change nothing.
  // Conversion failures are returned.
  virtual HRESULT RemoveData(com::LONG nCode, const VARIANT& vtData) = 0;
  // Replaces vtOldData by vtNewData in the cell (in place; when the cell holds
  // vtNewData already, vtOldData is just removed). S_OK for every outcome but
  // a failure: a cell without vtOldData, VT_EMPTY and arrays change nothing.
  // Conversion failures and E_OUTOFMEMORY are returned.
  virtual HRESULT ReplaceData(com::LONG nCode, const VARIANT& vtOldData, const VARIANT& vtNewData) = 0;
};
inline constexpr IID IID_IKSRecord = IKSRecord::kIid;
