// CKSPartition: a named group of a matrix's variables and sub-partitions
// (IKSPartition), with outside variables (values of parent records shown
// beside the partition's records), partitions attached under its vector
// variables, and its stored record (layout in ks_format.h).
//
// References and their lifetime
//   - Object entries are codes of this matrix's variables and partitions,
//     resolved through the matrix on use.
//   - Attached partitions are (matrix code, partition code) pairs resolved
//     through the dataset on use; removing a partition detaches it from the
//     partitions above it (CKSMatrix::RemovePartition).
//   - Outside variables are (matrix code, variable code) pairs as loaded
//     (matrix code 0 in older files: the parent matrix) until first use, then
//     counted references to the variables. An outside variable that has since
//     been removed from its matrix (it has no parent any more) is dropped from
//     the list when the list is next used, so no entry ever reaches a variable
//     that is gone and a save never fails on one.
//
// Every change marks the owning matrix modified, so the matrix stream is
// rewritten at the next save. Conventions: ks_fwd.h.
#pragma once

#include <map>
#include <vector>

#include "contexts/context_owner.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_partition.h"
#include "module/module.h"
#include "streams/stream_io.h"
#include "variables/variable_storage.h"

namespace tessel {

class CKSVariable;

class CKSPartition : public KSObject<CKSPartition, IKSPartition> {
 public:
  CKSPartition();
  ~CKSPartition() override;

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

  void SetParent(CContextOwner* matrix) { matrix_ = matrix; }
  CContextOwner* Matrix() const { return matrix_; }
  void SetCode(LONG code) { code_ = code; }
  LONG Code() const { return code_; }
  LONG FlagWord() const { return flags_; }

  // The stored record. Load replaces the content (outside links stay
  // unresolved); Save sets the layout bit (in memory too) and writes.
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
  // An object of MoveObject: an entry of the objects list, or an attached
  // partition (which stands for the entry of its vector variable).
  struct ObjectRef {
    std::size_t entry = 0;  // index in objects_
    bool attached = false;
    LONG vectorVariable = 0;   // attached: the list's key...
    std::size_t position = 0;  // ...and the index in it
  };

  void Touch();
  bool IsVariableEntry(const Entry& e) const { return !(e.flags & PRF_OBJ_PARTITION); }
  // Index of the first variable / sub-partition entry with the code, or -1.
  long FindEntry(LONG code, bool partition) const;
  // Makes the outside list pointers (algorithm of the stored pairs) and drops
  // variables that have been removed since. KS_E_BROKEN_LINK (nothing
  // changed) when a stored pair finds no variable.
  HRESULT ResolveOutsideLinks();
  HRESULT AddOutside(CKSVariable* v);
  // The checks shared by the two attach methods: the vector variable entry.
  HRESULT CheckVectorEntry(LONG vectorVariableCode, CKSVariable** vector) const;
  HRESULT Attach(LONG vectorVariableCode, CKSPartition* partition);
  // True when partition `code` holds `target` as a sub-partition, at any
  // depth.
  bool Contains(LONG code, LONG target) const;
  HRESULT Identify(IUnknown* object, ObjectRef* ref) const;
  HRESULT GetEntryObject(const Entry& e, IUnknown** out) const;

  LONG code_ = 0;
  LONG flags_ = 0;
  _bstr_t name_;
  CContextOwner* matrix_ = nullptr;  // not counted; the matrix clears it when it goes
  std::vector<Entry> objects_;
  bool outsideResolved_ = true;
  CLinkList outsidePairs_;                    // as loaded, while !outsideResolved_
  std::vector<ComPtr<CKSVariable>> outside_;  // once resolved
  std::map<LONG, CLinkList> attached_;        // vector-variable code -> (matrix code, partition code)
};

}  // namespace tessel
