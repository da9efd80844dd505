// BSTR and VARIANT shorthands for calls into the data server.
//
// In arguments:
//
//   variable->SetName(ks_client::Bstr(u"Возраст"));
//   variable->SetData(record, ks_client::Long(3));
//   dataset->Load(ks_client::Bstr(path));                   // UTF-8 path
//
// A BstrArg owns its string and lives until the end of the full expression
// that passes it, which is what an in BSTR needs (the server copies what it
// keeps). Every maker throws ServerError(E_OUTOFMEMORY) when the string
// cannot be made, so a null BSTR never stands in for a text by accident.
// Strings are UTF-16 in memory; the UTF-8 overloads convert.
//
// Threading: no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "com/bstr.h"
#include "com/types.h"
#include "com/variant.h"

namespace ks_client {

// An owned BSTR passed as an in argument.
class BstrArg {
 public:
  explicit BstrArg(std::u16string_view text);
  operator com::BSTR() const { return b_.GetBSTR(); }  // NOLINT: passes as an in parameter
  com::BSTR GetBSTR() const { return b_.GetBSTR(); }

 private:
  _bstr_t b_;
};

// A non-null BSTR argument holding `text`.
BstrArg Bstr(std::u16string_view text);
// The same from UTF-8 (file names, test texts).
BstrArg Bstr(std::string_view utf8);

// VARIANT arguments: VT_BSTR (UTF-16 or UTF-8), VT_I4, VT_R8, VT_DATE.
_variant_t Text(std::u16string_view text);
_variant_t Text(std::string_view utf8);
inline _variant_t Long(com::LONG value) { return _variant_t(value, VT_I4); }
inline _variant_t Double(double value) { return _variant_t(value, VT_R8); }
inline _variant_t Date(com::DATE value) { return _variant_t(value, VT_DATE); }

// UTF-8 and UTF-16 conversions of texts that come back (a null BSTR gives an
// empty string). Invalid sequences become U+FFFD.
std::string Utf8(com::BSTR text);
std::string Utf8(std::u16string_view text);
std::u16string Utf16(std::string_view utf8);

// The values of one cell as numbers (codes, numbers, dates, record indices):
// none for an empty cell, every element of a multi-valued one; elements that
// do not convert to a number are left out.
std::vector<double> Numbers(const VARIANT& cell);

// Whether two values are the same: the same type and the same value (texts
// compared as they are, numbers and dates exactly), arrays element by
// element; VT_EMPTY and VT_NULL equal themselves. Other types are never the
// same.
bool SameValue(const VARIANT& a, const VARIANT& b);

}  // namespace ks_client
