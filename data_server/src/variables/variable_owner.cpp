/*
 * Keeps the reference counts of a vector matrix, with record r in slot r - 1 and the fixed mark
 * sharing a word with its count. The last release decides whether the record stays, is held back
 * or is removed.
 */
#include "variables/variable_owner.h"

#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"

namespace tessel {

HRESULT CVariableOwner::AddRecordRef(LONG record) {
  if (record < 1 || static_cast<std::size_t>(record) > counters_.size()) return KS_E_BAD_INDEX;
  LONG& counter = counters_[static_cast<std::size_t>(record - 1)];
  // The held-back marker is the sign bit; counting on from it would give 0x80000001, a negative
  // value that ReferenceCount skips.
  if (counter == kReleasedRecord) counter = 0;
  if (RefCount(counter) >= kMaxReferences) return DISP_E_OVERFLOW;
  ++counter;
  modified_ = true;
  return S_OK;
}

HRESULT CVariableOwner::ReleaseRecordRef(LONG record) {
  if (record < 1 || static_cast<std::size_t>(record) > counters_.size()) return KS_E_BAD_INDEX;
  modified_ = true;
  LONG& counter = counters_[static_cast<std::size_t>(record - 1)];
  if (RefCount(counter) > 1) {
    --counter;
    return S_OK;
  }
  // A fixed record stays without references.
  if (IsFixed(counter)) {
    counter = kFixedRecord;
    return S_OK;
  }
  if (keepReleased_) {
    counter = kReleasedRecord;
    return S_OK;
  }
  counter = 0;
  // The record goes; its removal moves the link variable's references above
  // it down (RemoveRecord).
  return RemoveUnreferencedRecord(record);
}

void CVariableOwner::SetCounters(std::vector<LONG> counters) {
  if (!(flags_ & MF_VECTOR)) return;
  counters.resize(static_cast<std::size_t>(recordCount_), 0);
  // Marks are taken from the old counters before these are replaced: a fixed record given 3
  // references becomes 0x40000003.
  for (std::size_t i = 0; i < counters.size() && i < counters_.size(); ++i)
    if (IsFixed(counters_[i])) counters[i] |= kFixedRecord;
  counters_ = std::move(counters);
  modified_ = true;
}

}  // namespace tessel
