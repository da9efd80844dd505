/*
 * Stores coded values of one base type and finds them by code, by value or in code order. A client
 * value goes through Convert first; KeyOf then turns it into the hash key that Index, Unindex and
 * FindEqual share, so storing and searching agree on what is equal. Insert and Erase keep the
 * entries, the presence table, the ordered codes and the value index in step. Whatever changes a
 * stored value has to unindex the old one before it is overwritten, as SetValue does.
 */
#include "variables/value_dictionary.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"

namespace tessel {
namespace {

// Keeps the list ascending but does not look for duplicates, so the code must not be in it yet.
void AddSorted(std::vector<LONG>& v, LONG code) {
  if (v.empty() || v.back() < code)
    v.push_back(code);
  else
    v.insert(std::lower_bound(v.begin(), v.end(), code), code);
}

void RemoveSorted(std::vector<LONG>& v, LONG code) {
  auto it = std::lower_bound(v.begin(), v.end(), code);
  if (it != v.end() && *it == code) v.erase(it);
}

}  // namespace

VARTYPE CValueDictionary::VarTypeOf(LONG baseType) {
  switch (baseType) {
    case VT_LONG:
      return VT_I4;
    case VT_DOUBLE:
      return VT_R8;
    case VT_DATETIME:
      return VT_DATE;
    case VT_STRING:
      return VT_BSTR;
    default:
      return VT_EMPTY;
  }
}

HRESULT CValueDictionary::Convert(LONG baseType, const VARIANT& in, _variant_t* out) {
  // The output is cleared before the input is read, so the two must not be the same variant.
  out->Clear();
  const VARTYPE vt = VarTypeOf(baseType);
  if (vt == VT_EMPTY) return KS_E_BAD_TYPE;
  if (in.vt == VT_EMPTY) {
    if (vt == VT_BSTR) {
      out->vt = VT_BSTR;
      out->bstrVal = nullptr;
    } else if (vt == VT_I4) {
      out->vt = VT_I4;
      out->lVal = 0;
    } else {
      out->vt = vt;
      out->dblVal = 0;
    }
    return S_OK;
  }
  return VariantChangeType(out, &in, 0, vt);
}

bool CValueDictionary::IsZero(const VARIANT& v) {
  switch (v.vt) {
    case VT_I4:
      return v.lVal == 0;
    case VT_R8:
    case VT_DATE:
      return v.dblVal == 0;
    case VT_BSTR:
      return SysStringLen(v.bstrVal) == 0;
    default:
      return v.vt == VT_EMPTY;
  }
}

bool CValueDictionary::KeyOf(const VARIANT& v, std::uint64_t* number, std::u16string* text) {
  switch (v.vt) {
    case VT_I4:
      *number = static_cast<std::uint32_t>(v.lVal);
      return true;
    case VT_R8:
    case VT_DATE: {
      double d = v.dblVal;
      if (std::isnan(d)) return false;
      // Minus zero equals zero but has other bits; both become plus zero before the bits are taken
      // as the key.
      if (d == 0) d = 0;
      std::memcpy(number, &d, 8);
      return true;
    }
    case VT_BSTR:
      // Without a key, Index leaves the entry out and FindEqual answers 0.
      if (SysStringLen(v.bstrVal) == 0) return false;
      text->assign(BstrView(v.bstrVal));
      return true;
    default:
      return false;
  }
}

void CValueDictionary::Index(const CValueEntry& e) {
  std::uint64_t n = 0;
  std::u16string t;
  if (!KeyOf(e.value, &n, &t)) return;
  if (e.value.vt == VT_BSTR)
    AddSorted(texts_[t], e.code);
  else
    AddSorted(numbers_[n], e.code);
}

void CValueDictionary::Unindex(const CValueEntry& e) {
  std::uint64_t n = 0;
  std::u16string t;
  if (!KeyOf(e.value, &n, &t)) return;
  if (e.value.vt == VT_BSTR) {
    auto it = texts_.find(t);
    if (it == texts_.end()) return;
    RemoveSorted(it->second, e.code);
    if (it->second.empty()) texts_.erase(it);
  } else {
    auto it = numbers_.find(n);
    if (it == numbers_.end()) return;
    RemoveSorted(it->second, e.code);
    if (it->second.empty()) numbers_.erase(it);
  }
}

const CValueEntry* CValueDictionary::Find(LONG code) const {
  auto it = entries_.find(code);
  return it == entries_.end() ? nullptr : &it->second;
}

void CValueDictionary::Insert(CValueEntry entry) {
  // The code is read here because the entry is moved from in the next statement.
  const LONG code = entry.code;
  auto [it, inserted] = entries_.emplace(code, std::move(entry));
  // A taken code keeps its old entry, and the other tables stay as they are.
  if (!inserted) return;
  if (code > 0 && code < kFlagged) {
    if (static_cast<std::size_t>(code) >= present_.size()) present_.resize(static_cast<std::size_t>(code) + 1, 0);
    present_[static_cast<std::size_t>(code)] = 1;
  }
  AddSorted(codes_, code);
  Index(it->second);
}

void CValueDictionary::Erase(LONG code) {
  auto it = entries_.find(code);
  if (it == entries_.end()) return;
  // The entry must still exist here: its value gives the key under which the code is listed.
  Unindex(it->second);
  RemoveSorted(codes_, code);
  if (code > 0 && static_cast<std::size_t>(code) < present_.size()) present_[static_cast<std::size_t>(code)] = 0;
  entries_.erase(it);
}

void CValueDictionary::Clear() {
  entries_.clear();
  present_.clear();
  codes_.clear();
  numbers_.clear();
  texts_.clear();
}

void CValueDictionary::SetValue(LONG code, _variant_t value) {
  auto it = entries_.find(code);
  if (it == entries_.end()) return;
  Unindex(it->second);
  it->second.value = std::move(value);
  Index(it->second);
}

void CValueDictionary::SetFlags(LONG code, LONG flags) {
  auto it = entries_.find(code);
  if (it != entries_.end()) it->second.flags = flags;
}

void CValueDictionary::SetFormula(LONG code, _bstr_t formula) {
  auto it = entries_.find(code);
  if (it != entries_.end()) it->second.formula = std::move(formula);
}

LONG CValueDictionary::FindEqual(const VARIANT& converted, LONG after) const {
  std::uint64_t n = 0;
  std::u16string t;
  if (!KeyOf(converted, &n, &t)) return 0;
  const std::vector<LONG>* codes = nullptr;
  if (converted.vt == VT_BSTR) {
    auto it = texts_.find(t);
    if (it != texts_.end()) codes = &it->second;
  } else {
    auto it = numbers_.find(n);
    if (it != numbers_.end()) codes = &it->second;
  }
  if (!codes) return 0;
  // With the codes 2, 5 and 9 for one value, after = 0 gives 2, after = 2 gives 5 and after = 9
  // gives 0, so a caller can step through all equal entries.
  auto it = std::upper_bound(codes->begin(), codes->end(), after);
  return it == codes->end() ? 0 : *it;
}

LONG CValueDictionary::NextFreeCode() const {
  // Codes 1, 2 and 4 make the search start at 4, which is taken, so the answer is 5; the gap at 3
  // is not used.
  LONG code = static_cast<LONG>(codes_.size()) + 1;
  while (entries_.count(code)) ++code;
  return code;
}

LONG CValueDictionary::FirstFreeCodeFrom(LONG from) const {
  if (from < 1) from = 1;
  const auto first = std::lower_bound(codes_.begin(), codes_.end(), from);
  if (first == codes_.end() || *first != from) return from;
  // From `first` on the codes run from, from + 1, ... as long as code - index
  // stays at from - index(first); being strictly ascending, code - index
  // never falls, so the end of the run is found by bisection.
  const std::int64_t base = static_cast<std::int64_t>(from) - (first - codes_.begin());
  // With codes 2, 3, 4, 7 and from = 3, base is 3 - 1 = 2. Code minus index is 2 for 3 and 4 but 4
  // for 7, so the run ends at index 3 and the free code is 3 + (3 - 1) = 5.
  const auto gap = std::partition_point(first, codes_.end(), [&](const LONG& code) {
    const std::int64_t index = &code - codes_.data();
    return static_cast<std::int64_t>(code) - index <= base;
  });
  const std::int64_t free = static_cast<std::int64_t>(from) + (gap - first);
  // The sum is held in 64 bits, so a run reaching the largest LONG is noticed here and answered
  // with 0.
  return free > std::numeric_limits<LONG>::max() ? 0 : static_cast<LONG>(free);
}

LONG CValueDictionary::NextCode(LONG code) const {
  auto it = std::upper_bound(codes_.begin(), codes_.end(), code);
  return it == codes_.end() ? 0 : *it;
}

}  // namespace tessel
