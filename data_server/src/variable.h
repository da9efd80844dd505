// CKSVariable: one column of a matrix (IKSVariable).
//
// What a variable holds:
//   - its description: code, type word, flag word (with the state bits
//     VF_MODIFIED_DESC / _VALUES / _DATA and VF_RECALCULATE), flags ex, name,
//     comment, formula, and the stored link lists of "desc"
//     (variable_storage.h);
//   - its cells, in a typed column (column.h), all records in memory;
//   - for a vector variable its vector matrix, for a back-link variable
//     the matrix it points to, both uncounted.
//
// Kinds and how far they are served here:
//   - plain variables of the base types VT_LONG, VT_DOUBLE, VT_DATETIME and
//     VT_STRING: every data method;
//   - dictionary variables (VT_SELECT): their codes are stored, loaded,
//     saved and read; the dictionary itself ("values") is kept as stored and
//     the dictionary methods and writes of codes answer E_NOTIMPL. The value
//     dictionary is the extension point: a CValueDictionary member that
//     loads and saves "values" and answers GetValue/AddValue, which the data
//     methods below then call for VT_SELECT;
//   - vector and back-link variables: their references are stored, loaded,
//     saved and read; changing them (which moves the vector matrix's
//     reference counters and back links) answers E_NOTIMPL, back links
//     refuse changes with KS_S_FORBIDDEN;
//   - multi-valued variables (VT_MULTI_DATA): no column kind yet; their
//     stored data stay untouched in the work copy, and every operation that
//     needs their cells answers E_NOTIMPL;
//   - computed variables (VT_FUNCTION): stored and saved (their cells are
//     dropped at each save); reading or computing them answers E_NOTIMPL
//     until the formula engine exists.
// Records are whole in memory whatever the block size (block loading, the
// "newdata" rewrite and "ind" reading come with the block window).
//
// Users (contexts and computed variables that read this variable) and the
// dependency lists are kept as stored; marking users for recalculation
// (InvalidateUsers) does nothing until contexts and computed variables can
// be evaluated.
//
// Conventions: ks_fwd.h. Internal operations throw _com_error.
#pragma once

#include <memory>
#include <string>

#include "column.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_variable.h"
#include "module.h"
#include "storage/storage.h"
#include "variable_storage.h"

namespace tessel {

class CKSMatrix;

class CKSVariable : public KSObject<CKSVariable, IKSVariable> {
 public:
  CKSVariable();
  ~CKSVariable() override;

  // --- IKSVariable: description, flags, dictionary (variable.cpp) ---
  HRESULT SetType(LONG nType) override;
  HRESULT GetType(LONG* pnType) override;
  HRESULT GetCode(LONG* pnCode) override;
  HRESULT SetName(BSTR bstrName) override;
  HRESULT GetName(BSTR* pbstrName) override;
  HRESULT SetComment(BSTR bstrComment) override;
  HRESULT GetComment(BSTR* pbstrComment) override;
  HRESULT SetFormula(BSTR bstrFormula) override;
  HRESULT GetFormula(BSTR* pbstrFormula) override;
  HRESULT GetParent(IKSMatrix** ppiKSMatrix) override;
  HRESULT GetValuesCount(LONG* pnCount) override;
  HRESULT AddValue(const VARIANT& vtValue, LONG* pnCode) override;
  HRESULT RemoveValue(LONG nCode) override;
  HRESULT GetValue(LONG nCode, VARIANT* pvtValue) override;
  HRESULT FindValue(const VARIANT& vtValueToFind, LONG* pnCode) override;
  HRESULT SetValuesFormula(LONG nCode, BSTR bstrFormula) override;
  HRESULT GetValuesFormula(LONG nCode, BSTR* pbstrFormula) override;
  HRESULT SetValue(LONG nCode, const VARIANT& vtValue) override;
  HRESULT GetFirstValue(LONG* pnCode, VARIANT* pvtValue, BSTR* pbstrFormula) override;
  HRESULT GetNextValue(LONG* pnCode, VARIANT* pvtValue, BSTR* pbstrFormula) override;
  HRESULT GetFlags(LONG* pnFlags) override;
  HRESULT SetValuesFlags(LONG nCode, LONG nFlags) override;
  HRESULT ResetValuesFlags(LONG nCode, LONG nFlags) override;
  HRESULT GetValuesFlags(LONG nCode, LONG* pnFlags) override;
  HRESULT ChangeValuesCode(LONG nOldCode, LONG nNewCode) override;
  HRESULT SetFlags(LONG nFlags) override;
  HRESULT ResetFlags(LONG nFlags) override;
  HRESULT RemoveNotUsedValues() override;
  HRESULT FindNextValue(const VARIANT& vtValueToFind, LONG nAfterCode, LONG* pnCode) override;
  HRESULT SetUniqueValues() override;
  HRESULT SetFlagsEx(LONG nFlagsEx) override;
  HRESULT ResetFlagsEx(LONG nFlagsEx) override;
  HRESULT GetFlagsEx(LONG* pnFlagsEx) override;

  // --- IKSVariable: cell data (variable_data.cpp) ---
  HRESULT SetData(LONG nRecIndex, const VARIANT& vtData) override;
  HRESULT GetData(LONG nRecIndex, VARIANT* pvtData) override;
  HRESULT AddData(LONG nRecIndex, const VARIANT& vtData) override;
  HRESULT DataClear(LONG nRecIndex) override;
  HRESULT SetDataByValue(LONG nRecIndex, const VARIANT& vtValue) override;
  HRESULT GetDataCount(LONG nRecIndex, LONG* pnCount) override;
  HRESULT GetDataByIndex(LONG nRecIndex, LONG nDataIndex, VARIANT* pvtData) override;
  HRESULT GetDataByValue(LONG nRecIndex, VARIANT* pvtValue) override;
  HRESULT AddDataByValue(LONG nRecIndex, const VARIANT& vtValue) override;
  HRESULT GetDataByIndexByValue(LONG nRecIndex, LONG nDataIndex, VARIANT* pvtValue) override;
  HRESULT RemoveData(LONG nRecIndex, const VARIANT& vtData) override;
  HRESULT HaveData(LONG nRecIndex, const VARIANT& vtData, LONG* pnResult) override;
  HRESULT RemoveDataByIndex(LONG nRecIndex, LONG nDataIndex) override;
  HRESULT SetMissingData(LONG nRecIndex) override;
  HRESULT ResetMissingData(LONG nRecIndex) override;
  HRESULT MoveData(LONG nRecIndex, LONG nRefIndex, LONG nBeforeIndex) override;
  HRESULT FindData(const VARIANT& vtData, LONG nBeginRecIndex, LONG* pnFindRecIndex) override;
  HRESULT ReplaceData(LONG nRecIndex, const VARIANT& vtOldData, const VARIANT& vtNewData) override;

  // --- IKSVariable: vector links, computation, dependencies (variable.cpp) ---
  HRESULT GetVectorMatrix(IKSMatrix** ppiVectorMatrix) override;
  HRESULT GetVectorRecord(LONG nRecIndex, LONG nRefIndex, IKSRecord** ppiKSRecord) override;
  HRESULT SetVectorRecord(LONG nRecIndex, IKSRecord* piKSRecord) override;
  HRESULT Calculate() override;
  HRESULT UpdateBackLink() override;
  HRESULT IsUsed(LONG* pnResult) override;
  HRESULT LinksOptimization() override;
  HRESULT VerifyLinks() override;
  HRESULT GetDependentCount(LONG nFlag, LONG* pnCount) override;
  HRESULT GetDependentVariable(LONG nFlag, LONG nIndex, IKSVariable** ppiKSVariable) override;
  HRESULT GetDictateVariable(LONG nFlag, LONG nIndex, IKSVariable** ppiKSVariable) override;
  HRESULT GetDictateCount(LONG nFlag, LONG* pnCount) override;
  HRESULT IsDependencyTrue(LONG nOwnFlag, LONG nDepVarIndex, LONG nRecIndex, LONG nParentRecIndex, LONG* pnResult,
                           LONG* pnViolationDepIndex) override;

  // --- Operations of the matrix and the dataset ---
  void SetParent(CKSMatrix* matrix) { parent_ = matrix; }
  CKSMatrix* Parent() const { return parent_; }
  // Sets the code once (later calls are ignored); marks the matrix modified
  // and the description changed.
  void SetCode(LONG code);
  LONG Code() const { return code_; }
  LONG Type() const { return desc_.type; }
  LONG FlagWord() const { return desc_.flags; }
  // True when the description, dictionary or data must be written.
  bool IsModified() const { return desc_.flags & (VF_MODIFIED_DESC | VF_MODIFIED_VALUES | VF_MODIFIED_DATA); }
  // The cell type of the records for a type word; 0 for a type without
  // cells (a bad base type, multi-valued strings).
  static LONG CellTypeOf(LONG type);
  LONG CellType() const { return CellTypeOf(desc_.type); }
  // The name of the variable's storage element ("m<matrix>v<variable>").
  void SetStorageName(std::u16string name) { storageName_ = std::move(name); }
  const std::u16string& StorageName() const { return storageName_; }
  // Takes a new block size. Records are whole in memory whatever it is;
  // variable-record data get their "ind" rebuilt for it at the next save.
  void ApplyBootSize(LONG blockSize);
  // Sets or clears VF_FULL_LOADING as the matrix's flags demand.
  void SetFullLoading(bool on);
  // Sets VF_FROM_VECTOR.
  void MarkFromVector() { desc_.flags |= VF_FROM_VECTOR | VF_MODIFIED_DESC; }

  // Records, 1-based as in the interface. Each marks users, sets
  // VF_MODIFIED_DATA and VF_MODIFIED_DESC (the record count is in "desc"),
  // and marks a computed variable VF_RECALCULATE. They throw E_NOTIMPL for a
  // variable without column kind.
  LONG RecordCount() const { return desc_.recordCount; }
  void AppendRecords(LONG n);
  void InsertRecord(LONG before);
  void RemoveRecordCell(LONG index);
  void RemoveAllRecords();
  // Marks a computed variable's cells stale.
  void MarkRecalculate();
  bool IsComputed() const { return desc_.type & VT_FUNCTION; }

  // The cell of record `index` as a CCellValue; KS_E_BAD_INDEX outside
  // 1..record count, E_NOTIMPL without column kind.
  void GetCell(LONG index, CCellValue* out) const;
  // A new empty cell of this variable's cell type (KS_E_BAD_TYPE).
  CCellValue NewCell() const;

  // Storage (variable_io.cpp). Load reads "desc" and, for a column kind,
  // the cells of "data"; Save writes what changed; DestroyStorage removes
  // the storage element (a missing one is no failure).
  void Load(IStorage* work);
  void Save(IStorage* work);
  void DestroyStorage(IStorage* work);
  // Reads the record count, flags ex and the cells of the stored variable
  // into `staged`, for IKSDataset::ReloadData, which commits them with
  // CommitReload only when every matrix read its data.
  struct Reloaded {
    LONG recordCount = 0;
    LONG flagsEx = 0;
    bool dataModified = false;  // VF_MODIFIED_DATA that goes with the cells
    std::unique_ptr<CColumn> column;
  };
  void ReadForReload(IStorage* work, Reloaded* staged) const;
  // Exchanges the staged data with the variable's own (so that a second
  // call puts them back).
  void CommitReload(Reloaded& staged);
  void MarkDescChanged() { desc_.flags |= VF_MODIFIED_DESC; }
  // True when the variable can be reread by ReloadData (no dictionary to
  // merge, a column kind, not computed).
  bool CanReload() const;
  // True when removing the variable would leave registrations in other
  // variables that cannot be undone yet (formula inputs, conditions).
  bool HasRegistrations() const;

  // Vector links.
  void SetVectorMatrix(CKSMatrix* m) { vectorMatrix_ = m; }
  CKSMatrix* VectorMatrix() const { return vectorMatrix_; }
  // Sets the back-link variable; `changed` marks the description for
  // writing (false when the link is only restored after loading).
  void SetBackLinkVariable(CKSVariable* v, bool changed = true);
  CKSVariable* BackLinkVariable() const { return backLink_; }
  LONG StoredBackLinkCode() const { return desc_.backLinkCode; }
  // Makes the vector matrix of a vector variable (IKSVariable::SetType);
  // *code is in/out as in IKSDataset::AddMatrix.
  HRESULT CreateVectorMatrix(LONG* code);
  // Record reference `value` stored in cell `index` of a single-valued
  // reference column (vector and back-link variables), 0 for an empty cell.
  LONG ReferenceAt(LONG index) const;
  // Stores a reference (back links, kept by the server).
  void SetReferenceAt(LONG index, LONG value);
  // Every stored reference >= `from` moves by `delta` (+1 after a record
  // was inserted at `from`, -1 after the record before `from` was removed).
  // E_NOTIMPL thrown for references without column kind.
  void ShiftReferences(LONG from, LONG delta);
  // Empties every cell (the link variable of a vector matrix whose records
  // all went).
  void ClearAllCells();
  // True when the variable's cells are references in a single-valued
  // column (vector and back-link variables that can be shifted here).
  bool HasColumn() const { return column_ != nullptr; }
  bool HasReferenceColumn() const { return column_ && column_->CellType() == CT_LONG; }

  std::size_t MemoryBytes() const { return column_ ? column_->MemoryBytes() : 0; }

 private:
  // Common frame of the data methods: checks the record index and that the
  // variable has a column kind, and answers E_NOTIMPL for the kinds whose
  // writes are not served yet.
  void CheckRecord(LONG index) const;
  void CheckReadable() const;
  void CheckWritable() const;
  void InvalidateUsers() {}
  void SetDataFlags() { desc_.flags |= VF_MODIFIED_DATA; }
  void StoreCell(LONG index, const CCellValue& cell);
  HRESULT PutValues(LONG index, const VARIANT& values, bool replace);
  void MakeColumnForType();
  ComPtr<IStorage> OpenStorage(IStorage* work, bool create) const;
  // The block size "ind" is written for (0 when fully loaded).
  std::size_t IndexBlockSize() const;
  // Rewrites "ind" for the stored "data" of a variable without column kind,
  // stepping over its records.
  void RebuildStoredIndex(IStorage* stg) const;

  LONG code_ = 0;
  CKSMatrix* parent_ = nullptr;   // not counted
  CVariableDesc desc_;
  std::u16string storageName_;
  LONG blockSize_ = 0;
  std::unique_ptr<CColumn> column_;  // null: no column kind for the type
  CKSMatrix* vectorMatrix_ = nullptr;  // not counted
  CKSVariable* backLink_ = nullptr;    // not counted
};

}  // namespace tessel
