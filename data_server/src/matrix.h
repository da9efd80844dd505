// CKSMatrix: a table of a dataset (IKSMatrix). Its columns are variables
// by code, its rows records by 1-based index; it owns partitions and one
// context manager. A vector matrix (MF_VECTOR) belongs to one vector
// variable of another matrix, its link variable, and counts per record the
// references that point at it.
//
// Files: matrix.cpp (structure: variables, vector variables, partitions,
// flags, back link), matrix_records.cpp (record operations),
// matrix_storage.cpp (the stream "m<code>" and the matrix's elements).
//
// Record operations served here: AddNewRecord, InsertNewRecord,
// RemoveRecord, RemoveRecords with MF_REMOVE_ALL, CreateRecord, AddRecord,
// InitRecord, SetRecord, GetNextRecord and IsRecordInCurrent over the
// universal selection. The operations that move vector references
// (removing referenced records, renumbering references, merging equal
// records, copying records with their vector records, selections by
// context) answer E_NOTIMPL until vector data and contexts are served.
//
// Conventions: ks_fwd.h. Internal operations throw _com_error.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "context_manager.h"
#include "ks_interfaces/ks_enum_position.h"
#include "ks_interfaces/ks_matrix.h"
#include "module.h"
#include "partition.h"
#include "variable.h"

namespace tessel {

class CKSDataset;

class CKSMatrix : public KSObject<CKSMatrix, IKSMatrix> {
 public:
  CKSMatrix();
  ~CKSMatrix() override;

  // --- IKSMatrix ---
  HRESULT SetName(BSTR bstrName) override;
  HRESULT GetName(BSTR* pbstrName) override;
  HRESULT GetCode(LONG* pnCode) override;
  HRESULT GetParent(IKSDataset** ppiKSDataset) override;
  HRESULT GetVariablesCount(LONG* pnCount) override;
  HRESULT AddVariable(LONG* pnCode, LONG nType, BSTR bstrName, IKSVariable** ppiKSVariable) override;
  HRESULT GetVariable(LONG nCode, IKSVariable** ppiKSVariable) override;
  HRESULT RemoveVariable(LONG nCode) override;
  HRESULT AddNewRecord() override;
  HRESULT RemoveRecord(LONG nIndex) override;
  HRESULT GetRecordsCount(LONG* pnCount) override;
  HRESULT GetFlags(LONG* pnFlags) override;
  HRESULT SetFlags(LONG nFlags) override;
  HRESULT RemoveRecords(LONG nFlag) override;
  HRESULT ResetFlags(LONG nFlags) override;
  HRESULT CreateRecord(IKSRecord** ppiKSRecord) override;
  HRESULT AddRecord(IKSRecord* piKSRecord) override;
  HRESULT InitRecord(LONG nIndex, IKSRecord** ppiKSRecord) override;
  HRESULT SetRecord(LONG nIndex, IKSRecord* piKSRecord) override;
  HRESULT GetFirstVariable(IKSVariable** ppiKSVariable) override;
  HRESULT GetNextVariable(IKSVariable** ppiKSVariable) override;
  HRESULT GetPartitionsCount(LONG* pnCount) override;
  HRESULT AddPartition(LONG* pnCode, BSTR bstrName, IKSPartition** ppiKSPartition) override;
  HRESULT GetPartition(LONG nCode, IKSPartition** ppiKSPartition) override;
  HRESULT RemovePartition(LONG nCode) override;
  HRESULT GetFirstPartition(IKSPartition** ppiKSPartition) override;
  HRESULT GetNextPartition(IKSPartition** ppiKSPartition) override;
  HRESULT GetContextManager(IKSContextManager** ppiKSContextManager) override;
  HRESULT GetLinkVariable(IKSVariable** ppiKSVariable) override;
  HRESULT CreateReport(IKSReport** ppiKSReport) override;
  HRESULT GetNextRecord(LONG nCurIndex, LONG* pnNextIndex, IKSRecord** ppiKSRecord) override;
  HRESULT IsRecordInCurrent(LONG nRecIndex, LONG* pnResult) override;
  HRESULT CreateBackLink(LONG* pnCode) override;
  HRESULT FindEqualRecord(IKSRecord* piKSRecord, LONG* pnFoundIndex) override;
  HRESULT InsertNewRecord(LONG nBeforeIndex) override;
  HRESULT RecalculateAllFunctions() override;
  HRESULT CopyRecord(IKSMatrix* piOutMatrix, LONG nOutIndex, LONG* pnInIndex) override;
  HRESULT IsFormulaTrue(LONG nRecIndex, LONG nParentRecIndex, BSTR bstrFormula, LONG* pnResult) override;
  HRESULT GetBackLinkVariable(IKSVariable** ppiKSVariable) override;
  HRESULT AddVectorVariable(LONG* pnVariablesCode, LONG* pnMatrixCode, LONG nType, BSTR bstrName,
                            IKSVariable** ppiKSVariable) override;

  // --- Operations of the dataset and the variables ---
  void SetParent(CKSDataset* dataset) { parent_ = dataset; }
  CKSDataset* Parent() const { return parent_; }
  // Sets the code; raises the matrix's and the dataset's modified marks.
  void SetCode(LONG code);
  LONG Code() const { return code_; }
  LONG Flags() const { return flags_; }
  LONG RecordCount() const { return recordCount_; }
  // Nothing when equal; else every variable takes it unless the matrix has
  // MF_FULL_LOADING.
  void SetBootSize(LONG bootSize);
  bool IsModified() const;
  void SetModified() { modified_ = true; }
  void CreateContextManager();
  CKSContextManager* ContextManager() const { return contextManager_.Get(); }
  CKSVariable* FindVariable(LONG code) const;
  CKSPartition* FindPartition(LONG code) const;
  const std::map<LONG, ComPtr<CKSVariable>>& Variables() const { return variables_; }
  const std::map<LONG, ComPtr<CKSPartition>>& Partitions() const { return partitions_; }
  CKSVariable* LinkVariable() const { return linkVariable_; }
  void SetLinkVariable(CKSVariable* v) { linkVariable_ = v; }
  // Flags as stored, without the checks of SetFlags (used by loading and by
  // the vector variable that makes this matrix).
  void SetFlagsDirect(LONG flags);
  // Every variable, partition and the context manager forget this matrix;
  // the matrix forgets its dataset (the dataset let it go).
  void DetachChildren();

  // Removes every variable (checked first: KS_S_FORBIDDEN when one may not
  // go) and the matrix's storage elements. Used by IKSDataset::RemoveMatrix
  // and by the removal of a vector variable.
  HRESULT CheckRemovable() const;
  void RemoveEverything();

  // matrix_storage.cpp
  void Load(IStorage* work);
  void Save(IStorage* work);
  // Destroys the elements "m<code>", "m<code>context" and the variables'
  // storages in the work storage (missing ones are no failure).
  void DestroyStorage(IStorage* work);
  // ReloadData: the record count, reference counters and cells of the
  // stored matrix, read aside; CommitReload exchanges them with the
  // matrix's own (so that `staged` then holds the previous data and a
  // second CommitReload puts it back) and marks the contexts stale.
  struct Reloaded {
    _bstr_t name;
    LONG recordCount = 0;
    std::vector<LONG> counters;
    std::map<LONG, CKSVariable::Reloaded> variables;
  };
  void ReadForReload(IStorage* work, Reloaded* staged) const;
  void CommitReload(Reloaded& staged);
  bool CanReload() const;
  // Marks the header, every variable's description and the contexts for
  // writing (after ReloadData put another file's data under them).
  void MarkStructureChanged();

  std::size_t MemoryBytes() const;

 private:
  HRESULT AddVariableImpl(LONG* pnCode, LONG nType, BSTR bstrName, ComPtr<CKSVariable>* out);
  // Undoes a partly done record insertion at `index` (1-based): variables
  // with more cells than the matrix has records lose the cell there.
  void TrimRecordCells(LONG index);
  // Removes every record (MF_REMOVE_ALL), down through the vector matrices
  // of the vector variables. With `progress` fires a StepOver per variable;
  // an abort is honoured only before the first cell goes.
  void ClearAllRecords(bool clearLinkCells, bool progress);
  // The vector variables of this matrix and the link variable whose
  // references a change of records here moves, when those references have
  // no column kind yet (multi-valued): E_NOTIMPL thrown.
  void CheckReferenceColumns() const;

  LONG code_ = 0;
  _bstr_t name_;
  CKSDataset* parent_ = nullptr;  // not counted
  bool modified_ = false;
  LONG flags_ = 0;
  LONG recordCount_ = 0;
  LONG bootSize_ = 0;
  std::map<LONG, ComPtr<CKSVariable>> variables_;
  CodeEnumPosition variablePosition_;
  std::map<LONG, ComPtr<CKSPartition>> partitions_;
  CodeEnumPosition partitionPosition_;
  CKSVariable* linkVariable_ = nullptr;  // not counted
  std::vector<LONG> counters_;           // vector matrices: references per record
  ComPtr<CKSContextManager> contextManager_;
};

}  // namespace tessel
