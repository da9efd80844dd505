// CRecordIndex: records of a matrix by the hash of their content, so that
// the searches for an equal record (IKSMatrix::FindEqualRecord, the merge of
// equal records, CopyRecord into a matrix with MF_UNIQUE_RECORD) look at
// the few records with the same hash instead of every record. Candidates
// are always confirmed by comparing the cells, so the results are those of
// a scan in ascending record order.
//
// The matrix builds the index on first use and keeps it while cells change
// one by one (Update), records are appended (Append) and single records are
// removed (Remove, the records behind moving one place down); any other
// change of its records drops it (Clear).
//
// Flat arrays, no allocation per record (a vector matrix of a large register
// holds millions of records): per record its hash and the next record of
// the same hash; per distinct key one slot of an open-addressing table with
// the first and last record of its chain. Chains run in ascending record
// order. A slot is keyed by 32 bits folded from the hash (twelve bytes a
// slot instead of sixteen: the table is the index's largest part, and fresh
// memory costs more than the rare chain that two hashes share).
//
// The arrays are kept by position, the place a record had when it came in.
// A removed record leaves its position dead (in a sorted list) instead of
// moving every later one: a record's number is its position less the dead
// positions before it, so a removal costs a search of the list rather than
// a pass over every record (the duplicate check removes entries one at a
// time while it searches for equal ones). Once the dead positions are
// many, the index is built again from the hashes it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "cells/column.h"
#include "com/types.h"

namespace tessel {

class CRecordIndex {
 public:
  // The records of a part of a build's pass: a step between two (each pass
  // over tens of millions of records takes seconds).
  static constexpr std::size_t kBuildPart = std::size_t{1} << 17;
  // The records of a part of the pass that puts the records into the table:
  // it reaches the table, far larger than the cache, for every record and
  // takes about eight times as long a record as the other passes, so that
  // its steps come as often as theirs.
  static constexpr std::size_t kInsertPart = kBuildPart / 8;
  // The steps of a build's fills of fresh memory (in parts of 4 MB) for
  // `records` records.
  static std::size_t BuildFillSteps(std::size_t records);
  // The steps of a whole build of `records` records: its fills and the
  // parts of its passes.
  static std::size_t BuildStepCount(std::size_t records);
  bool Built() const { return built_; }
  void Clear();
  // Starts an index of records 1 .. hashes.size() with these hashes. With
  // `step`, calls it between the parts of the build (BuildStepCount(n) in
  // all); an exception from it leaves the index cleared.
  void Build(CellArray<std::size_t> hashes, const std::function<void()>& step = nullptr);
  void Build(const std::vector<std::size_t>& hashes) { Build(CellArray<std::size_t>(hashes.begin(), hashes.end())); }
  void Build(std::initializer_list<std::size_t> hashes) { Build(CellArray<std::size_t>(hashes)); }
  // Adds record Size() + 1.
  void Append(std::size_t hash);
  // Makes room for `records` records in all, so that the index grows once
  // for a run of appends rather than as it fills: the table is rebuilt
  // larger and the arrays per record move once, by half again at least.
  // With `step`, calls it between the parts of that work; an exception from
  // it leaves the index as it was, or larger with the same records.
  void Reserve(std::size_t records, const std::function<void()>& step = nullptr);
  // The steps Reserve(records, step) takes (0 when the index keeps its room).
  std::size_t ReserveSteps(std::size_t records) const;
  // Record `record` (1-based, within the index) has a new hash.
  void Update(LONG record, std::size_t hash);
  // Record `record` (1-based) is gone; the records behind it move one place
  // down.
  void Remove(LONG record);
  LONG Size() const { return static_cast<LONG>(hashes_.size() - dead_.size()); }
  // The records with this hash in ascending order, or null; records whose
  // hash shares its 32-bit key come in the same list (in order), so the
  // caller confirms each, as it does anyway. The list is valid until the
  // next call of any method.
  const std::vector<LONG>* Candidates(std::size_t hash) const;
  // The hash the index holds for record `record` (1-based, within the
  // index).
  std::size_t HashOf(LONG record) const { return hashes_[static_cast<std::size_t>(PositionOf(record) - 1)]; }
  // Starts fetching the slot of `hash` into the cache (a search for it is
  // coming).
  void Prefetch(std::size_t hash) const;
  // Whether no other record of the index shares the key of record
  // `record`'s hash (1-based, within the index): no other record can then
  // be equal to it, so every search for its content finds it alone. Read
  // from a bit per position, without the table.
  bool Alone(LONG record) const {
    if (record < 1 || record > Size()) return false;
    return alone_[static_cast<std::size_t>(PositionOf(record) - 1)];
  }
  // The first record with this hash, or 0 (the first of Candidates).
  LONG First(std::size_t hash) const {
    const Slot* s = FindExisting(Key(hash));
    return s && s->head > 0 ? RecordAt(s->head) : 0;
  }

 private:
  // A free slot has tail 0; a slot whose chain Update emptied keeps its
  // key with head 0 and tail -1 until the table is rebuilt.
  // Plain data (Slot{} is a free slot), so that the table lies in the
  // columns' arrays.
  struct Slot {
    std::uint32_t key;
    LONG head;  // first record of the chain
    LONG tail;  // last record of the chain
    bool Used() const { return tail != 0; }
  };
  static std::uint32_t Key(std::size_t hash) {
    return static_cast<std::uint32_t>(hash ^ (static_cast<std::uint64_t>(hash) >> 32));
  }
  // The slot of `key`, or the free slot where it would go.
  Slot& Find(std::uint32_t key);
  const Slot* FindExisting(std::uint32_t key) const;
  // Puts position p (1-based) into its hash's chain at its place.
  void Link(LONG p);
  // Takes position p out of its hash's chain.
  void Unlink(LONG p);
  // The record at live position p, and the position of record r.
  LONG RecordAt(LONG p) const;
  LONG PositionOf(LONG r) const;
  // Build without the clean-up after an exception.
  void BuildSteps(CellArray<std::size_t> hashes, const std::function<void()>& step);
  // Rebuilds the table for `records` records (stale slots go); with `step`,
  // calls it between the parts of the work.
  void Rehash(std::size_t records, const std::function<void()>& step = nullptr);

  // The large arrays are the columns' own (CellArray): in pages of 2 MB
  // where the system gives them, since the index of a large matrix is built
  // in fresh memory, and each first touch of a small page costs a fault.
  bool built_ = false;
  CellArray<std::size_t> hashes_;  // per position
  CellArray<LONG> next_;           // per position: the next of its chain, 0 at the end
  std::vector<bool> alone_;        // per position: the only one of its chain
  std::vector<LONG> dead_;         // positions of removed records, ascending
  CellArray<Slot> slots_;          // power-of-two size, at most three quarters used
  std::size_t used_ = 0;
  mutable std::vector<LONG> found_;  // the last Candidates
};

}  // namespace tessel
