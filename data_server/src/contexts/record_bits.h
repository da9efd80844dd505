// CRecordBits: one bit per record of a matrix, as contexts and the current
// combination hold them. Record i (1-based) is bit (i - 1) % 32 of word
// (i - 1) / 32; a set covers ceil(records / 32) words and keeps the bits above
// its record count clear, so that counting and walking never meet records
// that do not exist.
//
// Next() finds the next set bit by skipping whole empty words, so a walk over
// every selected record costs O(words + selected records), not O(records) per
// step. Count() is kept with the bits and costs nothing.
//
// Header-only; single-threaded like the rest of the data server.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "com/types.h"

namespace tessel {

class CRecordBits {
 public:
  using Word = std::uint32_t;

  static std::size_t WordsFor(LONG records) { return records > 0 ? (static_cast<std::size_t>(records) + 31) / 32 : 0; }

  // Covers `records` records, every bit set (`value`) or clear.
  void Assign(LONG records, bool value) {
    records_ = records > 0 ? records : 0;
    words_.assign(WordsFor(records_), value ? ~Word{0} : Word{0});
    if (value) ClearTail();
    count_ = value ? records_ : 0;
  }
  // Takes words computed elsewhere (a formula run) for `records` records;
  // missing words count as clear, extra words and bits above the count are
  // dropped.
  void Take(LONG records, std::vector<Word> words) {
    records_ = records > 0 ? records : 0;
    words.resize(WordsFor(records_), 0);
    words_ = std::move(words);
    ClearTail();
    Recount();
  }
  void Clear() {
    words_.clear();
    records_ = 0;
    count_ = 0;
  }

  LONG Records() const { return records_; }
  std::size_t Words() const { return words_.size(); }
  const std::vector<Word>& Data() const { return words_; }
  // The number of set bits.
  LONG Count() const { return count_; }

  // Whether record `record` is set; false outside 1..Records().
  bool Test(LONG record) const {
    if (record < 1 || record > records_) return false;
    const auto i = static_cast<std::size_t>(record - 1);
    return (words_[i / 32] >> (i % 32)) & 1u;
  }

  // The lowest set record above `after` (0 or less: from the first record),
  // 0 when there is none.
  LONG Next(LONG after) const {
    if (after < 0) after = 0;
    if (after >= records_) return 0;
    auto i = static_cast<std::size_t>(after);  // bit index of record after + 1
    std::size_t w = i / 32;
    Word word = words_[w] & (~Word{0} << (i % 32));
    while (word == 0) {
      if (++w == words_.size()) return 0;
      word = words_[w];
    }
    return static_cast<LONG>(w * 32 + static_cast<std::size_t>(std::countr_zero(word)) + 1);
  }

  // Word-wise combination with another set over the same records; words the
  // other set lacks count as clear.
  void And(const CRecordBits& other) {
    for (std::size_t w = 0; w < words_.size(); ++w) words_[w] &= w < other.words_.size() ? other.words_[w] : 0;
    Recount();
  }
  void Or(const CRecordBits& other) {
    const std::size_t n = std::min(words_.size(), other.words_.size());
    for (std::size_t w = 0; w < n; ++w) words_[w] |= other.words_[w];
    ClearTail();
    Recount();
  }

  friend bool operator==(const CRecordBits& a, const CRecordBits& b) {
    return a.records_ == b.records_ && a.words_ == b.words_;
  }

 private:
  void ClearTail() {
    if (records_ % 32 != 0 && !words_.empty()) words_.back() &= (Word{1} << (records_ % 32)) - 1;
  }
  void Recount() {
    LONG n = 0;
    std::size_t i = 0;
    for (; i + 1 < words_.size(); i += 2) n += CountBits(std::uint64_t{words_[i]} | std::uint64_t{words_[i + 1]} << 32);
    if (i < words_.size()) n += CountBits(words_[i]);
    count_ = n;
  }
  // The set bits of a word, counted in place: on a target without a count
  // instruction std::popcount is a library call per word, which costs more
  // than the count.
  static LONG CountBits(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<LONG>((x * 0x0101010101010101ull) >> 56);
  }

  std::vector<Word> words_;
  LONG records_ = 0;
  LONG count_ = 0;
};

}  // namespace tessel
