#include "matrices/record_index.h"

#include <algorithm>

namespace tessel {

void CRecordIndex::Clear() {
  built_ = false;
  hashes_.clear();
  buckets_.clear();
}

void CRecordIndex::Build(std::vector<std::size_t> hashes) {
  Clear();
  hashes_ = std::move(hashes);
  buckets_.reserve(hashes_.size());
  for (std::size_t i = 0; i < hashes_.size(); ++i) buckets_[hashes_[i]].push_back(static_cast<LONG>(i + 1));
  built_ = true;
}

void CRecordIndex::Append(std::size_t hash) {
  hashes_.push_back(hash);
  buckets_[hash].push_back(static_cast<LONG>(hashes_.size()));
}

void CRecordIndex::Update(LONG record, std::size_t hash) {
  if (record < 1 || record > Size()) return;
  std::size_t& old = hashes_[static_cast<std::size_t>(record - 1)];
  if (old == hash) return;
  auto it = buckets_.find(old);
  if (it != buckets_.end()) {
    auto& v = it->second;
    v.erase(std::remove(v.begin(), v.end(), record), v.end());
    if (v.empty()) buckets_.erase(it);
  }
  old = hash;
  auto& v = buckets_[hash];
  v.insert(std::lower_bound(v.begin(), v.end(), record), record);
}

const std::vector<LONG>* CRecordIndex::Candidates(std::size_t hash) const {
  auto it = buckets_.find(hash);
  return it == buckets_.end() ? nullptr : &it->second;
}

}  // namespace tessel
