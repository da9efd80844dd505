/*
 * Builds BSTR and VARIANT arguments, converts texts between UTF-8 and UTF-16, and reads or
 * compares the values of cells. The UTF-8 makers convert first and then use the UTF-16 ones, so
 * the allocation checks stand in one place for each kind. Numbers and SameValue both treat a cell
 * as either a single value or a one-dimensional array.
 */
#include "ks_client/values.h"

#include "com/safearray.h"
#include "ks_client/errors.h"
#include "text/text.h"

namespace ks_client {

BstrArg::BstrArg(std::u16string_view text) : b_(text) {
  if (b_.IsNull()) Raise(E_OUTOFMEMORY, {}, __FILE__, __LINE__);
}

BstrArg Bstr(std::u16string_view text) { return BstrArg(text); }
BstrArg Bstr(std::string_view utf8) { return BstrArg(::text::Utf8ToUtf16(utf8)); }

_variant_t Text(std::u16string_view text) {
  _variant_t v(text);
  if (v.vt != VT_BSTR || !v.bstrVal) Raise(E_OUTOFMEMORY, {}, __FILE__, __LINE__);
  return v;
}
// The converted string is a temporary that lives until the call ends, long enough for the inner
// Text to copy from the view.
_variant_t Text(std::string_view utf8) { return Text(std::u16string_view(::text::Utf8ToUtf16(utf8))); }

std::string Utf8(BSTR text) { return ::text::Utf16ToUtf8(BstrView(text)); }
std::string Utf8(std::u16string_view text) { return ::text::Utf16ToUtf8(text); }
std::u16string Utf16(std::string_view utf8) { return ::text::Utf8ToUtf16(utf8); }

std::vector<double> Numbers(const VARIANT& cell) {
  std::vector<double> out;
  auto one = [&](const VARIANT& e) {
    _variant_t r;
    if (VariantChangeType(&r, &e, 0, VT_R8) == S_OK) out.push_back(r.dblVal);
  };
  if (cell.vt == VT_EMPTY) return out;
  if (!(cell.vt & VT_ARRAY)) {
    one(cell);
    return out;
  }
  // These defaults describe an empty range: if the bounds cannot be read, the loop runs zero
  // times.
  LONG low = 0, high = -1;
  SafeArrayGetLBound(cell.parray, 1, &low);
  SafeArrayGetUBound(cell.parray, 1, &high);
  for (LONG i = low; i <= high; ++i) {
    // The element is read into a VARIANT, so the array is expected to hold VARIANT elements.
    _variant_t e;
    SafeArrayGetElement(cell.parray, &i, &e);
    one(e);
  }
  return out;
}

bool SameValue(const VARIANT& a, const VARIANT& b) {
  // No conversion takes place: a VT_I4 of 3 and a VT_R8 of 3.0 differ.
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return true;
    case VT_I2:
      return a.iVal == b.iVal;
    case VT_I4:
    case VT_INT:
      return a.lVal == b.lVal;
    case VT_R8:
      // Under the usual floating-point rules a NaN does not equal itself, so two NaN cells differ.
      return a.dblVal == b.dblVal;
    case VT_DATE:
      return a.date == b.date;
    case VT_BSTR:
      return BstrView(a.bstrVal) == BstrView(b.bstrVal);
    default:
      break;
  }
  if (!(a.vt & VT_ARRAY)) return false;
  const LONG n = static_cast<LONG>(SafeArrayCount(a.parray));
  if (n != static_cast<LONG>(SafeArrayCount(b.parray))) return false;
  LONG lowA = 0, lowB = 0;
  SafeArrayGetLBound(a.parray, 1, &lowA);
  SafeArrayGetLBound(b.parray, 1, &lowB);
  for (LONG k = 0; k < n; ++k) {
    _variant_t x, y;
    // Elements are paired by position, not by index: with bounds 0..2 and 1..3, k = 1 compares
    // element 1 with element 2. The recursive call applies the same type rule to each pair.
    LONG i = lowA + k, j = lowB + k;
    if (FAILED(SafeArrayGetElement(a.parray, &i, &x)) || FAILED(SafeArrayGetElement(b.parray, &j, &y)) ||
        !SameValue(x, y))
      return false;
  }
  return true;
}

}  // namespace ks_client
