// CKSRecord: a detached copy of one record of a matrix (IKSRecord): one
// CCellValue per variable of the matrix that made it, by variable code.
//
// The methods that need the variable (its type, its dictionary) ask the
// parent matrix through the interfaces; a record without parent answers
// KS_E_NO_PARENT where the variable is needed. Dictionary lookups go
// through IKSVariable::GetValue and AddValue, so they work as far as the
// variables serve them.
//
// Conventions: ks_fwd.h.
#pragma once

#include <map>

#include "cells/cell_value.h"
#include "ks_interfaces/ks_enum_position.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record.h"
#include "module/module.h"

namespace tessel {

class CVariableOwner;
class CKSVariable;

class CKSRecord : public KSObject<CKSRecord, IKSRecord> {
 public:
  CKSRecord() = default;
  ~CKSRecord() override = default;

  HRESULT SetData(LONG nCode, const VARIANT& vtData) override;
  HRESULT GetData(LONG nCode, VARIANT* pvtData) override;
  HRESULT GetInitRecord(LONG* pnInitRecord) override;
  HRESULT GetParent(IKSMatrix** ppiKSMatrix) override;
  HRESULT DataClear(LONG nCode) override;
  HRESULT IsEmpty(LONG* pnResult) override;
  HRESULT GetFirstData(LONG* pnCode, VARIANT* pvtData) override;
  HRESULT GetNextData(LONG* pnCode, VARIANT* pvtData) override;
  HRESULT GetParentRecord(LONG* pnParentRecord) override;
  HRESULT GetRecordsSize(LONG* pnSize) override;
  HRESULT GetVariable(LONG nCode, IKSVariable** ppiKSVariable) override;
  HRESULT GetDataCount(LONG nCode, LONG* pnCount) override;
  HRESULT GetDataByIndex(LONG nCode, LONG nDataIndex, VARIANT* pvtData) override;
  HRESULT GetDataByIndexByValue(LONG nCode, LONG nDataIndex, VARIANT* pvtValue) override;
  HRESULT GetDataByValue(LONG nCode, VARIANT* pvtValue) override;
  HRESULT SetDataByValue(LONG nCode, const VARIANT& vtValue) override;
  HRESULT AddData(LONG nCode, const VARIANT& vtData) override;
  HRESULT AddDataByValue(LONG nCode, const VARIANT& vtValue) override;
  HRESULT GetFirstDataByValue(LONG* pnCode, VARIANT* pvtValue) override;
  HRESULT GetNextDataByValue(LONG* pnCode, VARIANT* pvtValue) override;
  HRESULT SetInitRecord(LONG nRecIndex) override;
  HRESULT GetRefIndex(LONG* pnRefIndex) override;
  HRESULT HaveData(LONG nCode, const VARIANT& vtData, LONG* pnResult) override;
  HRESULT RemoveData(LONG nCode, const VARIANT& vtData) override;
  HRESULT ReplaceData(LONG nCode, const VARIANT& vtOldData, const VARIANT& vtNewData) override;

  // --- Operations of the matrix ---
  // Sets the parent when `matrix` is not null.
  void SetParent(IKSMatrix* matrix);
  IKSMatrix* Parent() const { return parent_.Get(); }
  // KS_S_CODE_IN_USE when the code has a cell.
  HRESULT AddCell(LONG code, const CCellValue& cell);
  // The cell of a code, or null.
  CCellValue* FindCell(LONG code);
  const std::map<LONG, CCellValue>& Cells() const { return cells_; }
  bool IsModified() const { return modified_; }
  void SetModified(bool m) { modified_ = m; }
  void SetParentRecord(LONG r) { parentRecord_ = r; }
  void SetRefIndex(LONG r) { refIndex_ = r; }
  LONG InitRecordIndex() const { return initRecord_; }

 private:
  // The cell of nCode (KS_S_NOT_FOUND thrown as a result for an unknown code).
  CCellValue& Cell(LONG nCode);
  // The parent's variable nCode; KS_E_NO_PARENT without parent.
  ComPtr<IKSVariable> Variable(LONG nCode);
  LONG VariableType(LONG nCode);
  // Dictionary codes for the values of a dictionary variable: each value is
  // converted to a code that must be in the dictionary (byValue false), or
  // added to / found in it (byValue true).
  HRESULT StoreSelect(LONG nCode, const VARIANT& v, bool byValue, bool replace);
  HRESULT ValueOf(IKSVariable* variable, VARIANT* inOut);
  // The parent's own variable nCode when the parent is one of our matrices,
  // else null (the caller then goes through the interfaces).
  CKSVariable* OwnVariable(LONG nCode) const;
  // SetData of one value that needs no conversion: a code of the variable's
  // dictionary, or a number or date of the cell's own type. False when the
  // value is not of that kind (nothing changed).
  bool SetPlainValue(LONG nCode, CCellValue& cell, const VARIANT& vtData, HRESULT* result);

  // Counted, unlike other children's parents: a detached record is held only
  // by its client and may outlive every other reference to its matrix.
  ComPtr<IKSMatrix> parent_;
  CVariableOwner* ownParent_ = nullptr;  // parent_ when it is one of our matrices
  LONG initRecord_ = 0;
  LONG parentRecord_ = 0;
  LONG refIndex_ = 0;
  bool modified_ = false;
  std::map<LONG, CCellValue> cells_;
  CodeEnumPosition position_;
};

}  // namespace tessel
