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
  LONG low = 0, high = -1;
  SafeArrayGetLBound(cell.parray, 1, &low);
  SafeArrayGetUBound(cell.parray, 1, &high);
  for (LONG i = low; i <= high; ++i) {
    _variant_t e;
    SafeArrayGetElement(cell.parray, &i, &e);
    one(e);
  }
  return out;
}

}  // namespace ks_client
