// The matrix and the dataset as their variables see them.
//
// A variable lives in a matrix (CKSMatrix, matrices/) of a dataset
// (CKSDataset, dataset/), both in higher layers. The variables reach them
// through the two classes declared here, which those implement:
//
//   CVariableOwner     the matrix: its code, flags, record count and boot
//                      size, its link variable, the reference counters of a
//                      vector matrix (kept here, so that the references a
//                      vector variable adds and releases are plain inline
//                      calls on the hot path of record copies), and the
//                      coarse operations the variables ask of it (virtual).
//   CVariableRegister  the dataset: its work storage, the pool of block
//                      copies, matrices by code, the links between vector
//                      variables and vector matrices, progress events.
//
// Only CKSMatrix derives from CVariableOwner and only CKSDataset from
// CVariableRegister; the layers above convert back with static_cast
// (matrices/matrix.h: MatrixOf).
//
// Conventions: ks_fwd.h. Internal operations throw _com_error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "com/hresult.h"
#include "com/types.h"
#include "com/unknown.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "storage/storage.h"

namespace tessel {

class CBlockCopies;
class CKSVariable;
class CVariableOwner;

class CVariableRegister {
 public:
  // The dataset as a COM object (IKSDataset::AddMatrix, counting).
  virtual IKSDataset* DatasetInterface() = 0;
  // The work storage, made (empty) when none is open; KS_E_NO_STORAGE thrown
  // when it cannot be made.
  virtual IStorage* GetWorkStorage() = 0;
  // The pool of the copies that variables in blocks keep of blocks read past
  // their windows (block_copies.h).
  virtual const std::shared_ptr<CBlockCopies>& BlockCopies() const = 0;
  virtual CVariableOwner* FindMatrix(LONG code) const = 0;
  // Link triples (matrix code, vector-variable code, vector-matrix code).
  virtual void AddLink(LONG matrix, LONG variable, LONG vectorMatrix) = 0;
  // Progress and abort (_IKSDatasetEvents).
  virtual void FireProcessFlag(LONG flag) = 0;
  virtual void FireStepsCount(LONG count) = 0;
  virtual void FireStepOver() = 0;
  virtual void ClearAbort() = 0;

 protected:
  ~CVariableRegister() = default;
};

class CVariableOwner {
 public:
  // The matrix as a COM object (IKSMatrix calls, counting).
  virtual IKSMatrix* MatrixInterface() = 0;
  // The dataset above the matrix, or null.
  virtual CVariableRegister* Register() const = 0;
  virtual CKSVariable* FindVariable(LONG code) const = 0;
  virtual const std::map<LONG, ComPtr<CKSVariable>>& Variables() const = 0;

  LONG Code() const { return code_; }
  LONG Flags() const { return flags_; }
  LONG RecordCount() const { return recordCount_; }
  LONG BootSize() const { return bootSize_; }
  void SetModified() { modified_ = true; }
  CKSVariable* LinkVariable() const { return linkVariable_; }
  void SetLinkVariable(CKSVariable* v) { linkVariable_ = v; }

  // Reference counters of a vector matrix. AddRecordRef and ReleaseRecordRef
  // answer KS_E_BAD_INDEX outside the counters; releasing the last reference
  // removes the record (whose removal moves the link variable's references
  // above it down), unless MF_KEEP_RELEASED holds it back. DropRecordRef only
  // lowers the counter.
  //
  // A fixed record of a vector matrix with MF_UNIQUE_RECORD (one a client
  // appended with AddRecord, such as a table of valid combinations) carries
  // kFixedRecord in its counter beside the references. It stays when nothing
  // refers to it: releases, removal by counter, VerifyLinks and the removal of
  // every parent record keep it; only RemoveRecord of the matrix removes it.
  // The mark lives here beside the counter; the file keeps the counter as
  // the number of references and the marks apart (ks_format.h, "m<code>").
  static constexpr LONG kFixedRecord = 0x40000000;
  static constexpr LONG RefCount(LONG counter) { return counter & ~kFixedRecord; }
  static constexpr bool IsFixed(LONG counter) { return (counter & kFixedRecord) != 0; }
  // A counter never passes kMaxReferences: one more reference is refused
  // with DISP_E_OVERFLOW (CanAddRecordRef tells beforehand).
  static constexpr LONG kMaxReferences = kFixedRecord - 1;
  // The counter of a record released to no reference while MF_KEEP_RELEASED
  // holds it back: removed by counter like 0, passed over by the searches
  // for an equal record, and counted from 0 again by a new reference.
  static constexpr LONG kReleasedRecord = static_cast<LONG>(0x80000000u);
  // The references the parent's cells hold to the records (the sum of
  // the counters, the records held back counting none).
  std::int64_t ReferenceCount() const {
    std::int64_t refs = 0;
    for (LONG c : counters_)
      if (c > 0) refs += RefCount(c);
    return refs;
  }
  bool IsReleased(LONG record) const {
    return keepReleased_ && record >= 1 && static_cast<std::size_t>(record) <= counters_.size() &&
           counters_[static_cast<std::size_t>(record - 1)] == kReleasedRecord;
  }
  HRESULT AddRecordRef(LONG record);
  bool CanAddRecordRef(LONG record) const {
    return record >= 1 && static_cast<std::size_t>(record) <= counters_.size() &&
           RefCount(counters_[static_cast<std::size_t>(record - 1)]) < kMaxReferences;
  }
  HRESULT ReleaseRecordRef(LONG record);
  // Starts fetching the counter of `record` into the cache.
  void PrefetchCounter(LONG record) const {
    if (record >= 1 && static_cast<std::size_t>(record) <= counters_.size())
      __builtin_prefetch(&counters_[static_cast<std::size_t>(record - 1)]);
  }
  void DropRecordRef(LONG record) {
    if (record < 1 || static_cast<std::size_t>(record) > counters_.size()) return;
    LONG& counter = counters_[static_cast<std::size_t>(record - 1)];
    if (RefCount(counter) > 0) --counter;
    modified_ = true;
  }
  const std::vector<LONG>& Counters() const { return counters_; }
  // Replaces the counters (one per record); the fixed marks stay.
  void SetCounters(std::vector<LONG> counters);
  // Moves the counters with their records: record i goes to map[i - 1].
  virtual void PermuteCounters(const std::vector<LONG>& map) = 0;
  // Appends a record from a detached record (IKSMatrix::AddRecord without the
  // fixed mark): the vector variables' own new vector records.
  virtual HRESULT AppendRecord(IKSRecord* piKSRecord) = 0;

  // The equal-record index follows the cells: a variable reports each
  // changed cell; bulk changes drop the index.
  virtual void OnCellChanged(LONG record) = 0;
  virtual void DropRecordIndex() = 0;

 protected:
  ~CVariableOwner() = default;
  // ReleaseRecordRef's last release of a record that is not fixed: the
  // record goes (IKSMatrix::RemoveRecord).
  virtual HRESULT RemoveUnreferencedRecord(LONG record) = 0;

  LONG code_ = 0;
  bool modified_ = false;
  LONG flags_ = 0;
  LONG recordCount_ = 0;
  LONG bootSize_ = 0;
  CKSVariable* linkVariable_ = nullptr;  // not counted
  std::vector<LONG> counters_;           // vector matrices: references per record
  bool keepReleased_ = false;            // MF_KEEP_RELEASED
};

}  // namespace tessel
