// CKSPartition: a named group of a matrix's variables and sub-partitions
// (IKSPartition), with its stored record (layout in ks_format.h).
//
// Served here: the stored record in both layouts (loading and saving), the
// name, flags, code and parent, the variable entries (AddVariable,
// RemoveVariable, GetVariable, counts, FindVariable, FindSubPartition,
// GetVariablesFlags), and the entry removals the matrix needs when a
// variable or partition goes. Outside variables, attached partitions,
// sub-partition management, object moves and cross values are kept as
// stored and their methods answer E_NOTIMPL; they are the extension point
// for the partition work proper.
//
// Every change marks the owning matrix modified, so the matrix stream is
// rewritten at the next save. Conventions: ks_fwd.h.
#pragma once

#include <map>
#include <vector>

#include "ks_interfaces/ks_partition.h"
#include "module.h"
#include "stream_io.h"
#include "variable_storage.h"

namespace tessel {

class CKSMatrix;

class CKSPartition : public KSObject<CKSPartition, IKSPartition> {
 public:
  CKSPartition() = default;
  ~CKSPartition() override = default;

  HRESULT GetParent(IKSMatrix** ppiKSMatrix) override;
  HRESULT GetCode(LONG* pnCode) override;
  HRESULT SetName(BSTR bstrName) override;
  HRESULT GetName(BSTR* pbstrName) override;
  HRESULT SetFlags(LONG nFlags) override;
  HRESULT ResetFlags(LONG nFlags) override;
  HRESULT AddVariable(LONG nCode) override;
  HRESULT RemoveVariable(LONG nCode) override;
  HRESULT GetVariablesCount(LONG* pnCount) override;
  HRESULT GetVariable(LONG nIndex, IKSVariable** ppiKSVariable) override;
  HRESULT AddOutsideVariable(LONG nCode) override;
  HRESULT RemoveOutsideVariable(IKSVariable* piKSVariable) override;
  HRESULT GetOutsideVariablesCount(LONG* pnCount) override;
  HRESULT GetOutsideVariable(LONG nIndex, IKSVariable** ppiKSVariable) override;
  HRESULT AttachPartition(LONG nVectorVariableCode, LONG nPartitionCode) override;
  HRESULT DetachPartition(LONG nVectorVariableCode, IKSPartition* piKSPartition) override;
  HRESULT GetAttachPartitionsCount(LONG nVectorVariableCode, LONG* pnCount) override;
  HRESULT GetAttachPartition(LONG nVectorVariableCode, LONG nIndex, IKSPartition** ppiKSPartition) override;
  HRESULT GetFlags(LONG* pnFlags) override;
  HRESULT AttachPartitionPtr(LONG nVectorVariableCode, IKSPartition* piKSPartition) override;
  HRESULT AddSubPartition(LONG nCode) override;
  HRESULT RemoveSubPartition(LONG nCode) override;
  HRESULT GetObjectsCount(LONG* pnCount) override;
  HRESULT GetObject(LONG nIndex, IUnknown** ppiObject) override;
  HRESULT AddOutsideVariableByPtr(IKSVariable* piKSVariable) override;
  HRESULT SetVariablesFlags(LONG nCode, LONG nFlags) override;
  HRESULT ResetVariablesFlags(LONG nCode, LONG nFlags) override;
  HRESULT GetOutsideCrossValues(LONG nParentRecIndex, BSTR* pbstrValues) override;
  HRESULT GetOusideNames(BSTR* pbstrNames) override;
  HRESULT GetVariablesFlags(LONG nCode, LONG* pnFlags) override;
  HRESULT GetReadOnlyCount(LONG* pnCount) override;
  HRESULT GetReadOnlyVariable(LONG nIndex, IKSVariable** ppiKSVariable) override;
  HRESULT FindVariable(LONG nCode, LONG* pnPosition) override;
  HRESULT FindSubPartition(LONG nCode, LONG* pnPosition) override;
  HRESULT MoveObject(IUnknown* piSource, IUnknown* piTarget, LONG nFlag) override;

  void SetParent(CKSMatrix* matrix) { matrix_ = matrix; }
  void SetCode(LONG code) { code_ = code; }
  LONG Code() const { return code_; }
  LONG FlagWord() const { return flags_; }

  // The stored record. Load replaces the content; Save sets the layout bit
  // (in memory too) and writes.
  void Load(CStreamIO& in);
  void Save(CStreamIO& out);

  // Entry removals used by the matrix: the first entry of a variable (with
  // the partitions attached under it); partition (matrix, code) from the
  // list attached under a vector variable; a sub-partition entry.
  void RemoveVariableEntry(LONG variableCode);
  void DetachEntry(LONG vectorVariableCode, LONG matrixCode, LONG partitionCode);
  void RemoveSubPartitionEntry(LONG partitionCode);

 private:
  struct Entry {
    LONG code = 0;
    BYTE flags = 0;  // PRF_OBJ_PARTITION, PRF_OBJ_READ_ONLY
  };
  void Touch();

  LONG code_ = 0;
  LONG flags_ = 0;
  _bstr_t name_;
  CKSMatrix* matrix_ = nullptr;  // not counted
  std::vector<Entry> objects_;
  CLinkList outside_;                          // (matrix code, variable code) as stored
  std::map<LONG, CLinkList> attached_;         // vector-variable code -> (matrix code, partition code)
};

}  // namespace tessel
