// CValueDictionary: the value dictionary of a VT_SELECT variable: entries
// by positive code, each with client flags, a formula and a value of the
// variable's base type.
//
// Layout in memory
//   entries      hash map code -> CValueEntry            lookups by code O(1)
//   codes        the codes in ascending order            enumeration, saving
//   value index  hash map value -> ascending codes       FindValue O(1)
// A new code above every code (the usual n + 1) is appended to the ordered
// codes in O(1); a code in between is inserted with a move of the codes
// behind it.
//
// Values are held as a VARIANT of the base type's VARIANT type: VT_I4
// (VT_LONG), VT_R8 (VT_DOUBLE), VT_DATE (VT_DATETIME), VT_BSTR (VT_STRING).
// A zero value (0, 0.0, or a null string) is allowed. The index gives the
// same answers as a scan of the entries in ascending code comparing values
// as the dictionary methods of IKSVariable do: longs and doubles by ==
// (-0 equals 0; NaN equals nothing), dates as doubles, texts code unit by
// code unit; a null or empty text is never found.
//
// Single-threaded; no method throws except std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "com/bstr.h"
#include "com/variant.h"

namespace tessel {

struct CValueEntry {
  LONG code = 0;
  LONG flags = 0;
  _bstr_t formula;
  _variant_t value;  // of the base type's VARIANT type
};

class CValueDictionary {
 public:
  CValueDictionary() = default;
  CValueDictionary(const CValueDictionary&) = default;
  CValueDictionary& operator=(const CValueDictionary&) = default;
  CValueDictionary(CValueDictionary&&) noexcept = default;
  CValueDictionary& operator=(CValueDictionary&&) noexcept = default;

  // The VARIANT type of the values of a base type (VT_EMPTY for another).
  static VARTYPE VarTypeOf(LONG baseType);
  // Converts a client's value to the base type as AddValue does: VT_LONG to
  // a long, VT_DOUBLE to a double, VT_DATETIME to VT_DATE, VT_STRING to
  // VT_BSTR. A failed conversion returns its code; KS_E_BAD_TYPE for another
  // base type. VT_EMPTY converts to the zero of the type.
  static HRESULT Convert(LONG baseType, const VARIANT& in, _variant_t* out);
  // True for the zero value of its type (0, 0.0, a null or empty string).
  static bool IsZero(const VARIANT& v);

  std::size_t Count() const { return codes_.size(); }
  bool Empty() const { return codes_.empty(); }
  const std::vector<LONG>& Codes() const { return codes_; }
  const CValueEntry* Find(LONG code) const;
  // Asked for every code stored (the checks of SetData): small codes are
  // answered from a table of flags without reaching the entries.
  bool Contains(LONG code) const {
    if (code > 0 && static_cast<std::size_t>(code) < present_.size()) return present_[static_cast<std::size_t>(code)] != 0;
    if (code > 0 && code < kFlagged) return false;
    return entries_.count(code) != 0;
  }

  // Adds an entry; its code must be positive and free, its value of the
  // type the dictionary holds.
  void Insert(CValueEntry entry);
  void Erase(LONG code);
  void Clear();
  // Replaces an entry's value (re-indexed).
  void SetValue(LONG code, _variant_t value);
  void SetFlags(LONG code, LONG flags);
  void SetFormula(LONG code, _bstr_t formula);

  // The first code above `after` (0: from the start) whose value equals
  // `converted` (a value already converted to the dictionary's type); 0 when
  // none.
  LONG FindEqual(const VARIANT& converted, LONG after = 0) const;
  // The code AddValue gives a value without a requested code: n + 1, n + 2,
  // ... (n = the number of entries), the first that is free.
  LONG NextFreeCode() const;
  // The smallest code >= `from` (at least 1) that no entry has, found in
  // the ordered codes without a walk; 0 when none is left below 2^31.
  LONG FirstFreeCodeFrom(LONG from) const;
  // The code after `code` in ascending order (0: the first), 0 at the end.
  LONG NextCode(LONG code) const;

 private:
  // Index keys: numbers by their bits, texts by their code units.
  static bool KeyOf(const VARIANT& v, std::uint64_t* number, std::u16string* text);
  void Index(const CValueEntry& e);
  void Unindex(const CValueEntry& e);

  std::unordered_map<LONG, CValueEntry> entries_;
  // Per code below kFlagged: 1 when an entry has it (up to the largest such
  // code).
  static constexpr LONG kFlagged = 1 << 20;
  std::vector<char> present_;
  std::vector<LONG> codes_;  // ascending
  std::unordered_map<std::uint64_t, std::vector<LONG>> numbers_;
  std::unordered_map<std::u16string, std::vector<LONG>> texts_;
};

}  // namespace tessel
