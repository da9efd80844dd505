/*
 * Keeps a cell's value in the field that fits its type and uses state_ to say whether that value
 * counts. SetType has to come first, since an untyped cell has nothing to convert to and refuses
 * values. Incoming values pass the argument checks, then Convert, and only the converted form is
 * compared by ScalarEquals or FindElement and stored. Reading goes the other way through GetAt,
 * which GetAll calls for each element. Hash and IsEqual must judge type, state and value alike, so
 * a change to one needs a matching change to the other.
 */
#include "cells/cell_value.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#include "com/safearray.h"
#include "ks_interfaces/ks_results.h"

namespace tessel {
namespace {

// Tests for exactly VT_ARRAY, the form GetAll gives out. An array whose vt also carries an element
// type does not count and goes on to Convert like a single value.
bool IsArrayArgument(const VARIANT& v) { return v.vt == VT_ARRAY; }

}  // namespace

// Compares the arguments as given, without conversion, so a VT_I2 of 5 and a VT_I4 of 5 differ.
// The cases are grouped by the width of the union member that holds the value.
bool CCellValue::SameVariant(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return true;
    case VT_BSTR:
      // The second test keeps a null BSTR apart from an allocated string of length zero.
      return BstrView(a.bstrVal) == BstrView(b.bstrVal) && (a.bstrVal == nullptr) == (b.bstrVal == nullptr);
    case VT_R8:
    case VT_DATE:
      return a.dblVal == b.dblVal;
    case VT_R4:
      return a.fltVal == b.fltVal;
    case VT_I1:
    case VT_UI1:
      return a.bVal == b.bVal;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return a.iVal == b.iVal;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
      return a.lVal == b.lVal;
    case VT_CY:
    case VT_I8:
    case VT_UI8:
      return a.llVal == b.llVal;
    default:
      // Other types compare by pointer, so two arrays with the same content are different unless
      // they are the same array.
      return a.byref == b.byref;
  }
}

// A vector type gives the type of its elements, which lets Convert treat a value for a vector like
// one for a scalar.
VARTYPE CCellValue::VarTypeOf(LONG cellType) {
  switch (cellType) {
    case CT_LONG:
    case CT_LONG_VECTOR:
      return VT_I4;
    case CT_DOUBLE:
    case CT_DOUBLE_VECTOR:
      return VT_R8;
    case CT_DATE:
    case CT_DATE_VECTOR:
      return VT_DATE;
    case CT_STRING:
      return VT_BSTR;
    default:
      return VT_EMPTY;
  }
}

void CCellValue::SetType(LONG cellType) {
  type_ = cellType;
  // Assigns the whole state, so CF_MISSING goes too, whereas Clear keeps it.
  state_ = CF_EMPTY;
  ResetValue();
}

// Leaves state_ alone; the callers set CF_EMPTY themselves.
void CCellValue::ResetValue() {
  long_ = 0;
  double_ = 0;
  // Most cells hold no text: nothing to free (a cell is reset for every read).
  if (string_.GetBSTR()) string_ = _bstr_t();
  longs_.clear();
  doubles_.clear();
}

void CCellValue::Clear() {
  if (state_ & CF_EMPTY) return;
  state_ |= CF_EMPTY;
  ResetValue();
}

LONG CCellValue::GetCount() const {
  if (state_ & CF_EMPTY) return 0;
  if (type_ == CT_LONG_VECTOR) return static_cast<LONG>(longs_.size());
  if (type_ == CT_DOUBLE_VECTOR || type_ == CT_DATE_VECTOR) return static_cast<LONG>(doubles_.size());
  return 1;
}

HRESULT CCellValue::GetAt(LONG n, VARIANT* out) const {
  // Cleared before the checks, so a bad index or an empty cell leaves no old value behind. The
  // caller must therefore pass an initialized VARIANT.
  VariantClear(out);
  if ((state_ & CF_EMPTY) || type_ == 0) return S_OK;
  if (n < 1 || n > GetCount()) return KS_E_BAD_INDEX;
  switch (type_) {
    case CT_LONG:
      out->vt = VT_I4;
      out->lVal = long_;
      return S_OK;
    case CT_DOUBLE:
    case CT_DATE:
      out->vt = VarTypeOf(type_);
      out->dblVal = double_;
      return S_OK;
    case CT_STRING: {
      BSTR copy = string_.copy();
      // A null copy is an allocation failure only when the cell's string is not null itself; a
      // null string is given out as VT_BSTR with a null pointer.
      if (!copy && !string_.IsNull()) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      out->bstrVal = copy;
      return S_OK;
    }
    case CT_LONG_VECTOR:
      out->vt = VT_I4;
      out->lVal = longs_[n - 1];
      return S_OK;
    case CT_DOUBLE_VECTOR:
    case CT_DATE_VECTOR:
      out->vt = VarTypeOf(type_);
      out->dblVal = doubles_[n - 1];
      return S_OK;
    default:
      return KS_E_BAD_TYPE;
  }
}

HRESULT CCellValue::GetAll(VARIANT* out) const {
  if (FAILED(VariantClear(out))) {
    if (IsVectorType(type_) && !(state_ & CF_EMPTY)) return KS_E_OUT_NOT_EMPTY;
  }
  if ((state_ & CF_EMPTY) || type_ == 0) return S_OK;
  if (!IsVectorType(type_)) return GetAt(1, out);
  const LONG count = GetCount();
  if (count == 0) return S_OK;
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count));
  if (!psa) return E_OUTOFMEMORY;
  for (LONG i = 0; i < count; ++i) {
    _variant_t element;
    // The array counts from 0 and GetAt from 1. SafeArrayPutElement stores its own copy, so
    // `element` can free its value at the end of each round.
    HRESULT hr = GetAt(i + 1, &element);
    if (SUCCEEDED(hr)) hr = SafeArrayPutElement(psa, &i, &element);
    if (FAILED(hr)) {
      // Destroying the array also frees the elements put in so far; `out` is still empty here.
      SafeArrayDestroy(psa);
      return hr;
    }
  }
  out->vt = VT_ARRAY;
  out->parray = psa;
  return S_OK;
}

// After success `out` has the cell's VARIANT type, so callers may read lVal, dblVal or bstrVal by
// type_ without looking at vt.
HRESULT CCellValue::Convert(const VARIANT& v, _variant_t* out) const {
  const VARTYPE target = VarTypeOf(type_);
  if (target == VT_EMPTY) return KS_E_BAD_TYPE;
  return VariantChangeType(out, &v, 0, target);
}

// Does not look at state_. An empty long cell holds 0 and would match 0, so callers test CF_EMPTY
// first.
bool CCellValue::ScalarEquals(const VARIANT& c) const {
  switch (type_) {
    case CT_LONG:
      return long_ == c.lVal;
    case CT_DOUBLE:
    case CT_DATE:
      return double_ == c.dblVal;
    case CT_STRING:
      return string_.View() == BstrView(c.bstrVal);
    default:
      return false;
  }
}

// Expects a vector type and a converted value. The result counts from 0, so callers add one before
// handing it to RemoveAt.
long CCellValue::FindElement(const VARIANT& c) const {
  if (type_ == CT_LONG_VECTOR) {
    auto it = std::find(longs_.begin(), longs_.end(), c.lVal);
    return it == longs_.end() ? -1 : static_cast<long>(it - longs_.begin());
  }
  auto it = std::find(doubles_.begin(), doubles_.end(), c.dblVal);
  return it == doubles_.end() ? -1 : static_cast<long>(it - doubles_.begin());
}

HRESULT CCellValue::PutValue(const VARIANT& v) {
  if (v.vt == VT_EMPTY) return S_OK;
  if (IsArrayArgument(v)) return KS_S_FORBIDDEN;
  _variant_t c;
  if (HRESULT hr = Convert(v, &c); FAILED(hr)) return hr;
  switch (type_) {
    case CT_LONG:
      long_ = c.lVal;
      break;
    case CT_DOUBLE:
    case CT_DATE:
      double_ = c.dblVal;
      break;
    case CT_STRING:
      // Refused before anything is changed: the cell keeps its old string and state.
      if (SysStringLen(c.bstrVal) == 0) return KS_S_EMPTY_ARGUMENT;
      string_ = _bstr_t(c.bstrVal, true);
      break;
    case CT_LONG_VECTOR:
      // A value already present is not added again, yet the call still gives S_OK. This keeps the
      // elements unique, which IsEqual relies on.
      if (FindElement(c) < 0) longs_.push_back(c.lVal);
      break;
    case CT_DOUBLE_VECTOR:
    case CT_DATE_VECTOR:
      if (FindElement(c) < 0) doubles_.push_back(c.dblVal);
      break;
    default:
      return KS_E_BAD_TYPE;
  }
  state_ &= ~CF_EMPTY;
  return S_OK;
}

// The old content goes before the new is examined, so a refused or failing argument leaves the
// cell without it.
HRESULT CCellValue::SetArray(const VARIANT& v) {
  Clear();
  if (v.vt == VT_EMPTY) return S_OK;
  if (!IsArrayArgument(v)) return PutValue(v);
  if (!v.parray) return KS_S_EMPTY_ARGUMENT;
  LONG lower = 0, upper = -1;
  if (HRESULT hr = SafeArrayGetLBound(v.parray, 1, &lower); FAILED(hr)) return hr;
  if (HRESULT hr = SafeArrayGetUBound(v.parray, 1, &upper); FAILED(hr)) return hr;
  for (LONG i = lower; i <= upper; ++i) {
    _variant_t element;
    if (HRESULT hr = SafeArrayGetElement(v.parray, &i, &element); FAILED(hr)) return hr;
    // Tested against S_OK rather than with FAILED, so that refusals such as a nested array or an
    // empty string stop the loop too. Elements put before that stay. In a scalar cell each element
    // replaces the one before, and the last remains.
    if (HRESULT hr = PutValue(element); hr != S_OK) return hr;
  }
  return S_OK;
}

bool CCellValue::HasValue(const VARIANT& v) const {
  if (v.vt == VT_EMPTY || IsArrayArgument(v) || (state_ & CF_EMPTY)) return false;
  _variant_t c;
  // A value that cannot be converted is simply not in the cell; RemoveValue reports the conversion
  // error instead.
  if (FAILED(Convert(v, &c))) return false;
  return IsVectorType(type_) ? FindElement(c) >= 0 : ScalarEquals(c);
}

HRESULT CCellValue::RemoveValue(const VARIANT& v) {
  if (v.vt == VT_EMPTY) return KS_S_EMPTY_ARGUMENT;
  if (IsArrayArgument(v)) return KS_S_FORBIDDEN;
  if (state_ & CF_EMPTY) return S_OK;
  _variant_t c;
  if (HRESULT hr = Convert(v, &c); FAILED(hr)) return hr;
  if (!IsVectorType(type_)) {
    if (ScalarEquals(c)) {
      ResetValue();
      state_ |= CF_EMPTY;
    }
    return S_OK;
  }
  long at = FindElement(c);
  if (at >= 0) return RemoveAt(at + 1);
  return S_OK;
}

HRESULT CCellValue::RemoveAt(LONG n) {
  if (state_ & CF_EMPTY) return S_OK;
  if (n < 1 || n > GetCount()) return KS_E_BAD_INDEX;
  if (!IsVectorType(type_)) {
    ResetValue();
    state_ |= CF_EMPTY;
    return S_OK;
  }
  if (type_ == CT_LONG_VECTOR)
    longs_.erase(longs_.begin() + (n - 1));
  else
    doubles_.erase(doubles_.begin() + (n - 1));
  // A vector that lost its last element is flagged empty, because IsEqual and Hash compare the
  // state.
  if (GetCount() == 0) state_ |= CF_EMPTY;
  return S_OK;
}

HRESULT CCellValue::ReplaceValue(const VARIANT& oldValue, const VARIANT& newValue) {
  if (oldValue.vt == VT_EMPTY || newValue.vt == VT_EMPTY) return KS_S_EMPTY_ARGUMENT;
  if (IsArrayArgument(oldValue) || IsArrayArgument(newValue)) return KS_S_FORBIDDEN;
  if (state_ & CF_EMPTY) return S_OK;
  if (CCellValue::SameVariant(oldValue, newValue)) return S_OK;
  _variant_t o, n;
  // Both values are converted before the cell is touched, so a failed conversion changes nothing.
  if (HRESULT hr = Convert(oldValue, &o); FAILED(hr)) return hr;
  if (HRESULT hr = Convert(newValue, &n); FAILED(hr)) return hr;
  if (!IsVectorType(type_)) {
    if (!ScalarEquals(o)) return KS_S_NOT_FOUND;
    switch (type_) {
      case CT_LONG:
        long_ = n.lVal;
        break;
      case CT_DOUBLE:
      case CT_DATE:
        double_ = n.dblVal;
        break;
      case CT_STRING:
        string_ = _bstr_t(n.bstrVal, true);
        if (string_.IsNull() && n.bstrVal) return E_OUTOFMEMORY;
        break;
    }
    return S_OK;
  }
  long at = FindElement(o);
  if (at < 0) return KS_S_NOT_FOUND;
  // The new value takes over the old one's position only if the vector lacks it; otherwise the old
  // element is dropped to keep the elements unique. Replacing 1 by 3 turns {1, 2} into {3, 2}, but
  // {1, 2, 3} into {2, 3}.
  if (FindElement(n) < 0) {
    if (type_ == CT_LONG_VECTOR)
      longs_[at] = n.lVal;
    else
      doubles_[at] = n.dblVal;
    return S_OK;
  }
  return RemoveAt(at + 1);
}

// Puts element `from` in front of element `before`, both counted from 1 in the order before the
// move. With {a, b, c, d}, from 1 and before 4 erases a and inserts it at index 2, giving {b, c,
// a, d}. As `before` must name an existing element, nothing can be moved behind the last one.
HRESULT CCellValue::MoveValue(LONG from, LONG before) {
  const LONG count = GetCount();
  if (from < 1 || from > count || before < 1 || before > count) return KS_E_BAD_INDEX;
  if (before == from || before == from + 1 || !IsVectorType(type_)) return S_OK;
  auto move = [&](auto& v) {
    auto value = v[from - 1];
    v.erase(v.begin() + (from - 1));
    // The element that stood at `before` moved down by one when `from` lay
    // in front of it.
    LONG at = before > from ? before - 2 : before - 1;
    v.insert(v.begin() + at, value);
  };
  if (type_ == CT_LONG_VECTOR)
    move(longs_);
  else
    move(doubles_);
  return S_OK;
}

void CCellValue::CopyFrom(const CCellValue& other) {
  if (this == &other) return;
  state_ = other.state_;
  type_ = other.type_;
  long_ = other.long_;
  double_ = other.double_;
  string_ = other.string_;
  longs_ = other.longs_;
  doubles_ = other.doubles_;
}

namespace {
// Spreads the input bits over the whole result. The shifts by 33 need a 64-bit std::size_t. Zero
// gives zero, which is why long values have a constant added first.
std::size_t Mix(std::size_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}
// Hashes the bit pattern, so doubles that compare equal must have equal bits; the two zeros are
// the exception evened out here.
std::size_t HashDouble(double d) {
  if (d == 0) d = 0;  // -0 equals 0
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return Mix(bits);
}
}  // namespace

std::size_t CCellValue::ScalarHash(LONG cellType, BYTE state, LONG longValue, double doubleValue) {
  // The shift leaves the low byte to the state, so type and state do not overlap.
  std::size_t h = Mix((static_cast<std::size_t>(cellType) << 8) | state);
  // Empty cells of one type and state are equal whatever their value fields hold, so the value
  // stays out of the hash.
  if (state & CF_EMPTY) return h;
  switch (cellType) {
    case CT_LONG:
      return h ^ Mix(static_cast<std::uint32_t>(longValue) + 0x9e3779b97f4a7c15ULL);
    case CT_DOUBLE:
    case CT_DATE:
      return h ^ HashDouble(doubleValue);
    default:
      return h;
  }
}

std::size_t CCellValue::Hash() const {
  // Scalars go through ScalarHash so that a hash made from a bare value matches that of a cell.
  if (type_ == CT_LONG || type_ == CT_DOUBLE || type_ == CT_DATE) return ScalarHash(type_, state_, long_, double_);
  std::size_t h = Mix((static_cast<std::size_t>(type_) << 8) | state_);
  if (state_ & CF_EMPTY) return h;
  switch (type_) {
    case CT_STRING:
      return h ^ std::hash<std::u16string_view>()(string_.View());
    case CT_LONG_VECTOR: {
      // Addition does not depend on order, so {1, 2} and {2, 1} hash alike, as IsEqual demands.
      std::size_t sum = longs_.size();
      for (LONG x : longs_) sum += Mix(static_cast<std::uint32_t>(x) + 0x9e3779b97f4a7c15ULL);
      return h ^ Mix(sum);
    }
    case CT_DOUBLE_VECTOR:
    case CT_DATE_VECTOR: {
      std::size_t sum = doubles_.size();
      for (double x : doubles_) sum += HashDouble(x);
      return h ^ Mix(sum);
    }
    default:
      return h;
  }
}

bool CCellValue::IsEqual(const CCellValue& other) const {
  if (type_ != other.type_ || state_ != other.state_) return false;
  if (state_ & CF_EMPTY) return true;
  switch (type_) {
    case CT_LONG:
      return long_ == other.long_;
    case CT_DOUBLE:
    case CT_DATE:
      return double_ == other.double_;
    case CT_STRING:
      return string_.View() == other.string_.View();
    case CT_LONG_VECTOR:
      // With equal sizes and unique elements, finding each element of the other vector here is
      // enough; no check the other way is needed. The search is linear for each element, so the
      // cost grows with the square of the size.
      return longs_.size() == other.longs_.size() &&
             std::all_of(other.longs_.begin(), other.longs_.end(),
                         [&](LONG x) { return std::find(longs_.begin(), longs_.end(), x) != longs_.end(); });
    case CT_DOUBLE_VECTOR:
    case CT_DATE_VECTOR:
      return doubles_.size() == other.doubles_.size() &&
             std::all_of(other.doubles_.begin(), other.doubles_.end(),
                         [&](double x) { return std::find(doubles_.begin(), doubles_.end(), x) != doubles_.end(); });
    default:
      return true;
  }
}

}  // namespace tessel
