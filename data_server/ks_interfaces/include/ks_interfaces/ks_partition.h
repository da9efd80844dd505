// IKSPartition: a named, coded group of objects of one matrix, an ordered
// list of the matrix's variables and of other partitions of the same matrix
// (sub-partitions). It describes a sheet of the card: which indicators it
// shows in which order, which are read-only there (PRF_OBJ_READ_ONLY), which
// values of parent records are shown beside it (outside variables), and
// which partitions of a vector matrix open under a vector variable of the
// sheet (attached partitions). The server keeps and stores this structure but
// computes nothing with it.
//
// Indices are 1-based. A partition without owning matrix (made through its
// class factory) answers KS_E_NO_PARENT to every method that needs one.
// Every change marks the owning matrix modified.
//
// Conventions shared by all data server interfaces: ks_fwd.h.
// Threading: single-threaded; call only from the client's UI thread.
#pragma once

#include "com/dispatch.h"
#include "ks_interfaces/ks_fwd.h"
#include "ks_interfaces/ks_guids.h"

struct IKSPartition : IDispatch {
  COM_INTERFACE(IKSPartition, IDispatch, "F0FB3280-477F-11D4-8ED7-B3705B111F71")

  // The owning matrix, AddRef'd, or null; S_OK.
  virtual HRESULT GetParent(IKSMatrix** ppiKSMatrix) = 0;
  // The partition's code in its matrix; S_OK.
  virtual HRESULT GetCode(com::LONG* pnCode) = 0;
  // Replaces the name (null allowed); S_OK.
  virtual HRESULT SetName(com::BSTR bstrName) = 0;
  // A copy of the name; S_OK.
  virtual HRESULT GetName(com::BSTR* pbstrName) = 0;
  // ORs nFlags into the partition's flags; S_OK. KS_S_FORBIDDEN (nothing
  // changed) for PRF_OBJ_PARTITION or PRF_OBJ_READ_ONLY, which belong to
  // object entries.
  virtual HRESULT SetFlags(com::LONG nFlags) = 0;
  // Resets the partition's flags by the common rule (ks_fwd.h); S_OK.
  virtual HRESULT ResetFlags(com::LONG nFlags) = 0;
  // Appends the matrix's variable nCode. S_OK. KS_S_CODE_IN_USE when the
  // partition has that variable already; KS_S_NOT_FOUND when the matrix has
  // no such variable.
  virtual HRESULT AddVariable(com::LONG nCode) = 0;
  // Removes the first entry of variable nCode and the partitions attached
  // under it; S_OK, also when absent.
  virtual HRESULT RemoveVariable(com::LONG nCode) = 0;
  // The number of variable entries (sub-partitions not counted); S_OK.
  virtual HRESULT GetVariablesCount(com::LONG* pnCount) = 0;
  // The variable of the nIndex-th variable entry (sub-partitions skipped),
  // AddRef'd. KS_E_BAD_INDEX outside 1..count; the matrix's GetVariable
  // result (KS_S_NOT_FOUND with null) for a variable that no longer exists.
  virtual HRESULT GetVariable(com::LONG nIndex, IKSVariable** ppiKSVariable) = 0;
  // Adds variable nCode of the parent matrix (the matrix above this vector
  // matrix) to the outside variables. S_OK. KS_S_NOT_FOUND without link
  // variable or without such a variable; KS_E_NO_PARENT without parent
  // matrix; KS_S_FORBIDDEN for a vector or back-link variable;
  // KS_S_CODE_IN_USE when it is in the list already.
  virtual HRESULT AddOutsideVariable(com::LONG nCode) = 0;
  // Removes piKSVariable from the outside variables; S_OK, also when absent;
  // KS_E_BROKEN_LINK when the stored list cannot be resolved.
  virtual HRESULT RemoveOutsideVariable(IKSVariable* piKSVariable) = 0;
  // The number of outside variables; S_OK, or KS_E_BROKEN_LINK.
  virtual HRESULT GetOutsideVariablesCount(com::LONG* pnCount) = 0;
  // Outside variable nIndex, AddRef'd. KS_E_BAD_INDEX outside 1..count;
  // KS_E_NULL_OBJECT for an empty entry; KS_E_BROKEN_LINK.
  virtual HRESULT GetOutsideVariable(com::LONG nIndex, IKSVariable** ppiKSVariable) = 0;
  // Attaches partition nPartitionCode of the vector matrix of this
  // partition's vector variable nVectorVariableCode; the attached partition
  // gets PRF_ATTACH. S_OK, also when attached already. KS_S_NOT_FOUND when no
  // variable entry has that code or the vector matrix has no such partition;
  // KS_S_FORBIDDEN when the variable is not a vector variable or the
  // partition is a sub-partition; KS_E_NULL_POINTER without vector matrix.
  virtual HRESULT AttachPartition(com::LONG nVectorVariableCode, com::LONG nPartitionCode) = 0;
  // Detaches piKSPartition from under vector variable nVectorVariableCode and
  // resets its PRF_ATTACH; S_OK in every case.
  virtual HRESULT DetachPartition(com::LONG nVectorVariableCode, IKSPartition* piKSPartition) = 0;
  // The number of partitions attached under vector variable
  // nVectorVariableCode. S_OK; KS_S_NOT_FOUND (count 0) when none was ever
  // attached there.
  virtual HRESULT GetAttachPartitionsCount(com::LONG nVectorVariableCode, com::LONG* pnCount) = 0;
  // Attached partition nIndex under vector variable nVectorVariableCode,
  // AddRef'd. KS_S_NOT_FOUND when no list exists under the code or the
  // partition no longer exists (null out); KS_E_BAD_INDEX outside 1..count.
  virtual HRESULT GetAttachPartition(com::LONG nVectorVariableCode, com::LONG nIndex,
                                     IKSPartition** ppiKSPartition) = 0;
  // The partition's flags; S_OK.
  virtual HRESULT GetFlags(com::LONG* pnFlags) = 0;
  // As AttachPartition, for a given partition, which must belong to a matrix
  // below the vector variable (else KS_S_FORBIDDEN; KS_E_NO_PARENT for a
  // partition without matrix).
  virtual HRESULT AttachPartitionPtr(com::LONG nVectorVariableCode, IKSPartition* piKSPartition) = 0;
  // Appends partition nCode of the same matrix as a sub-partition entry and
  // gives it PRF_SUB_PARTITION. S_OK. KS_E_RECURSION for this partition or
  // one that contains it at any depth; KS_S_CODE_IN_USE when present
  // already; the matrix's GetPartition result for an unknown code.
  virtual HRESULT AddSubPartition(com::LONG nCode) = 0;
  // Removes the sub-partition entry nCode (the partition keeps
  // PRF_SUB_PARTITION); S_OK, also when absent.
  virtual HRESULT RemoveSubPartition(com::LONG nCode) = 0;
  // The number of object entries (variables and sub-partitions); S_OK.
  virtual HRESULT GetObjectsCount(com::LONG* pnCount) = 0;
  // Object entry nIndex: the variable or sub-partition, as IUnknown,
  // AddRef'd. KS_E_BAD_INDEX outside 1..count; the matrix's GetVariable or
  // GetPartition result for an object that no longer exists.
  virtual HRESULT GetObject(com::LONG nIndex, IUnknown** ppiObject) = 0;
  // Adds a variable of a related matrix (an ancestor of this matrix, or a
  // matrix sharing an ancestor with it) to the outside variables. S_OK.
  // KS_S_FORBIDDEN for a variable of this matrix, of an unrelated matrix, or
  // a vector or back-link variable; KS_S_CODE_IN_USE when present already.
  virtual HRESULT AddOutsideVariableByPtr(IKSVariable* piKSVariable) = 0;
  // ORs nFlags into the object flags of every entry of variable nCode; S_OK,
  // also when there is none. KS_S_FORBIDDEN unless nFlags has
  // PRF_OBJ_READ_ONLY.
  virtual HRESULT SetVariablesFlags(com::LONG nCode, com::LONG nFlags) = 0;
  // Resets the object flags of every entry of variable nCode by the common
  // rule (ks_fwd.h); S_OK.
  virtual HRESULT ResetVariablesFlags(com::LONG nCode, com::LONG nFlags) = 0;
  // The values of the outside variables that belong to record nParentRecIndex
  // of the parent matrix, as dictionary values converted to text and joined
  // with ", " (empty values left out); an empty text without outside
  // variables. Frees the string standing in *pbstrValues first. S_OK;
  // KS_S_NO_BACKLINK, KS_E_BROKEN_LINK, KS_E_NO_PARENT, KS_S_FORBIDDEN when a
  // record cannot be reached.
  virtual HRESULT GetOutsideCrossValues(com::LONG nParentRecIndex, com::BSTR* pbstrValues) = 0;
  // The names of the outside variables joined with ", " (an empty text
  // without any). Frees the string standing in *pbstrNames first. S_OK or
  // KS_E_BROKEN_LINK. (The type library spells the name so.)
  virtual HRESULT GetOusideNames(com::BSTR* pbstrNames) = 0;
  // The object flags of the first entry of variable nCode. S_OK;
  // KS_S_NOT_FOUND (0) when there is none.
  virtual HRESULT GetVariablesFlags(com::LONG nCode, com::LONG* pnFlags) = 0;
  // The number of variable entries with PRF_OBJ_READ_ONLY; S_OK.
  virtual HRESULT GetReadOnlyCount(com::LONG* pnCount) = 0;
  // As GetVariable, counting only read-only variable entries.
  virtual HRESULT GetReadOnlyVariable(com::LONG nIndex, IKSVariable** ppiKSVariable) = 0;
  // The 1-based position in the object list of the first entry of variable
  // nCode, 0 when none; S_OK.
  virtual HRESULT FindVariable(com::LONG nCode, com::LONG* pnPosition) = 0;
  // The same for sub-partition entries; S_OK.
  virtual HRESULT FindSubPartition(com::LONG nCode, com::LONG* pnPosition) = 0;
  // Moves an object (a variable or sub-partition of this partition, or an
  // attached partition) after (nFlag 1) or before (nFlag 2) another. Two
  // partitions attached under the same vector variable are reordered within
  // that list. S_OK. KS_S_NOT_FOUND when either object is not in the
  // partition; KS_S_FORBIDDEN for an attached partition that shares its
  // vector variable with others, moved against another object.
  virtual HRESULT MoveObject(IUnknown* piSource, IUnknown* piTarget, com::LONG nFlag) = 0;
};
inline constexpr IID IID_IKSPartition = IKSPartition::kIid;
