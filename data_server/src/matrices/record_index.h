// CRecordIndex: records of a matrix by the hash of their content, so that
// the searches for an equal record (IKSMatrix::FindEqualRecord, the merge of
// equal records, CopyRecord into a matrix with MF_UNIQUE_RECORD) look at
// the few records with the same hash instead of every record. Candidates
// are always confirmed by comparing the cells, so the results are those of
// a scan in ascending record order.
//
// The matrix builds the index on first use and keeps it while cells change
// one by one (Update) and records are appended (Append); any other change
// of its records drops it (Clear).
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "com/types.h"

namespace tessel {

class CRecordIndex {
 public:
  bool Built() const { return built_; }
  void Clear();
  // Starts an index of records 1 .. hashes.size() with these hashes.
  void Build(std::vector<std::size_t> hashes);
  // Adds record Size() + 1.
  void Append(std::size_t hash);
  // Record `record` (1-based, within the index) has a new hash.
  void Update(LONG record, std::size_t hash);
  LONG Size() const { return static_cast<LONG>(hashes_.size()); }
  // The records with this hash in ascending order, or null.
  const std::vector<LONG>* Candidates(std::size_t hash) const;

 private:
  bool built_ = false;
  std::vector<std::size_t> hashes_;
  std::unordered_map<std::size_t, std::vector<LONG>> buckets_;
};

}  // namespace tessel
