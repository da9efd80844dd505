// Keys of report cells and headers.
//
// A KeyElement is one position of a key: a kind (the REPORT_FLAG values
// RF_STRING, RF_NUMBER, RF_EMPTY, RF_TOTAL, RF_MULTI_TOTAL, or 0 in a reset
// key) and a double value:
//   RF_STRING       index (from 0) of the text in the report's string table
//   RF_NUMBER       the number; a dictionary code; an OLE date
//   RF_EMPTY, RF_TOTAL, RF_MULTI_TOTAL   0
// Elements order by kind, then by value (so within a header set: texts,
// numbers, the empty element, the total, the multi-total).
//
// A ReportKey holds one element per row variable followed by one per column
// variable, inline (no heap), at most kMaxKeyLength of them; a report
// without row and column variables keys its cells by the single element
// {RF_TOTAL, 0}. Keys compare and hash over their used elements only.
// Values are canonical (-0 is +0, every NaN the same NaN), so equality is
// bitwise and agrees with the hash.
#pragma once

#include <bit>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "com/types.h"
#include "ks_interfaces/ks_enums.h"

namespace tessel::report {

// The most row and column variables a report can have together.
constexpr int kMaxKeyLength = 8;

inline double CanonicalValue(double v) {
  if (v == 0) return 0.0;  // folds -0
  if (std::isnan(v)) return std::numeric_limits<double>::quiet_NaN();
  return v;
}

// Whether a kind is one a key element may carry.
inline bool IsElementKind(LONG kind) {
  return kind == RF_STRING || kind == RF_NUMBER || kind == RF_EMPTY || kind == RF_TOTAL || kind == RF_MULTI_TOTAL;
}

struct KeyElement {
  LONG kind = 0;
  double value = 0;

  static KeyElement Total() { return {RF_TOTAL, 0}; }
  static KeyElement Empty() { return {RF_EMPTY, 0}; }
  static KeyElement Number(double v) { return {RF_NUMBER, CanonicalValue(v)}; }
  static KeyElement String(std::size_t index) { return {RF_STRING, static_cast<double>(index)}; }

  bool IsTotal() const { return kind == RF_TOTAL; }

  friend bool operator==(const KeyElement& a, const KeyElement& b) {
    return a.kind == b.kind && std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value);
  }
  // Kind, then value; NaN after every number.
  friend std::strong_ordering operator<=>(const KeyElement& a, const KeyElement& b) {
    if (a.kind != b.kind) return a.kind <=> b.kind;
    const bool an = std::isnan(a.value), bn = std::isnan(b.value);
    if (an || bn)
      return an == bn ? std::strong_ordering::equal : (an ? std::strong_ordering::greater : std::strong_ordering::less);
    if (a.value < b.value) return std::strong_ordering::less;
    if (a.value > b.value) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
};

inline std::uint64_t MixHash(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

class ReportKey {
 public:
  ReportKey() = default;
  explicit ReportKey(int length) : length_(static_cast<std::uint8_t>(length)) {}

  int size() const { return length_; }
  bool empty() const { return length_ == 0; }
  // Appends an element; false when the key is full.
  bool push_back(const KeyElement& e) {
    if (length_ >= kMaxKeyLength) return false;
    e_[length_++] = e;
    return true;
  }
  void resize(int length) { length_ = static_cast<std::uint8_t>(length); }
  KeyElement& operator[](int i) { return e_[i]; }
  const KeyElement& operator[](int i) const { return e_[i]; }
  const KeyElement* begin() const { return e_; }
  const KeyElement* end() const { return e_ + length_; }

  std::uint64_t Hash() const {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ length_;
    for (int i = 0; i < length_; ++i) {
      h = MixHash(h ^ static_cast<std::uint64_t>(e_[i].kind) ^ (static_cast<std::uint64_t>(i) << 40));
      h = MixHash(h ^ std::bit_cast<std::uint64_t>(e_[i].value));
    }
    return h;
  }

  friend bool operator==(const ReportKey& a, const ReportKey& b) {
    if (a.length_ != b.length_) return false;
    for (int i = 0; i < a.length_; ++i)
      if (!(a.e_[i] == b.e_[i])) return false;
    return true;
  }
  // Element by element; a shorter key first when it is a prefix.
  friend std::strong_ordering operator<=>(const ReportKey& a, const ReportKey& b) {
    const int n = a.length_ < b.length_ ? a.length_ : b.length_;
    for (int i = 0; i < n; ++i)
      if (auto c = a.e_[i] <=> b.e_[i]; c != 0) return c;
    return a.length_ <=> b.length_;
  }

 private:
  KeyElement e_[kMaxKeyLength];
  std::uint8_t length_ = 0;
};

struct ReportKeyHash {
  std::size_t operator()(const ReportKey& k) const { return static_cast<std::size_t>(k.Hash()); }
};

}  // namespace tessel::report
