// VariantChangeType and the OLE date helpers.
//
// The conversion table runs once under the C locale and once under
// ru_RU.UTF-8 (process locale and global C++ locale both switched): the
// answers must equal the table each time, so no conversion may read the
// locale. Number formatting and parsing are also compared with glibc's
// printf("%.15G") and strtod under the C locale, and calendar dates with
// std::chrono, as sources independent of our code. Expected OLE serials come
// from Python's datetime (days since 30.12.1899).

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "com/oledate.h"
#include "com/safearray.h"
#include "com/variant.h"
#include "text/text.h"

namespace {

// NaN compares unequal to everything, itself included, which is why Same looks for it with isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// One second as a fraction of a day. Expected dates with a time are built from it and compared
// exactly: 13:05:09 is 13 * 3600 + 5 * 60 + 9 = 47109 seconds, so 15.06.2024 13:05:09 is 45458 +
// 47109 * kSecond.
constexpr double kSecond = 1.0 / 86400;

// ---- values of the table ----

struct Val {
  // Decides which of the fields below Make and Same read; the rest keep their defaults.
  VARTYPE vt = VT_EMPTY;
  long long i = 0;           // integers, VT_BOOL, VT_CY (raw), VT_ERROR
  unsigned long long u = 0;  // VT_UI8
  double d = 0;              // VT_R4, VT_R8, VT_DATE
  std::u16string s;          // VT_BSTR
  // Set for a VT_BSTR whose pointer is null, which the tests keep apart from an allocated empty
  // string. When it is set, s is ignored.
  bool null_bstr = false;
};

// Floating types pass i = 0 and put their value in d, and integer-like types leave d alone. VT_UI8
// and VT_BSTR have no parameter here, so their builders fill in the field afterwards.
Val Of(VARTYPE vt, long long i = 0, double d = 0) {
  Val v;
  v.vt = vt;
  v.i = i;
  v.d = d;
  return v;
}
Val Empty() { return Of(VT_EMPTY); }
Val Null() { return Of(VT_NULL); }
Val I1(int v) { return Of(VT_I1, v); }
Val UI1(int v) { return Of(VT_UI1, v); }
Val I2(int v) { return Of(VT_I2, v); }
Val UI2(int v) { return Of(VT_UI2, v); }
Val I4(long long v) { return Of(VT_I4, v); }
Val UI4(long long v) { return Of(VT_UI4, v); }
Val Int(long long v) { return Of(VT_INT, v); }
Val UInt(long long v) { return Of(VT_UINT, v); }
Val I8(long long v) { return Of(VT_I8, v); }
Val UI8(unsigned long long u) {
  Val v = Of(VT_UI8);
  v.u = u;
  return v;
}
// Widening a float to double is exact, and Make and Same narrow it back, so the row is compared
// with the very float written in it.
Val R4(float v) { return Of(VT_R4, 0, v); }
Val R8(double v) { return Of(VT_R8, 0, v); }
Val Date(double v) { return Of(VT_DATE, 0, v); }
Val Cy(long long raw) { return Of(VT_CY, raw); }
// True is stored as -1, not 1. That is why the table has Bool(true) become -1 as a number and
// overflow in the unsigned VT_UI1.
Val Bool(bool b) { return Of(VT_BOOL, b ? -1 : 0); }
Val Str(std::u16string s) {
  Val v = Of(VT_BSTR);
  v.s = std::move(s);
  return v;
}
Val NullStr() {
  Val v = Of(VT_BSTR);
  v.null_bstr = true;
  return v;
}
Val Err(long long scode) { return Of(VT_ERROR, scode); }
Val Unk() { return Of(VT_UNKNOWN); }
Val Type(VARTYPE vt) { return Of(vt); }  // a bare type word, for invalid types

// Narrows the wide field of the Val into the union member for its type. A VT_BSTR result owns a
// new string, which the caller has to release with VariantClear or by converting the variant in
// place to a type without a string. Types with no case below, such as VT_NULL or an invalid type
// word, get the type word and no value.
VARIANT Make(const Val& v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = v.vt;
  switch (v.vt) {
    case VT_I1:
      r.cVal = static_cast<signed char>(v.i);
      break;
    case VT_UI1:
      r.bVal = static_cast<BYTE>(v.i);
      break;
    case VT_I2:
      r.iVal = static_cast<SHORT>(v.i);
      break;
    case VT_UI2:
      r.uiVal = static_cast<USHORT>(v.i);
      break;
    case VT_I4:
      r.lVal = static_cast<LONG>(v.i);
      break;
    case VT_UI4:
      r.ulVal = static_cast<ULONG>(v.i);
      break;
    case VT_INT:
      r.intVal = static_cast<INT>(v.i);
      break;
    case VT_UINT:
      r.uintVal = static_cast<UINT>(v.i);
      break;
    case VT_I8:
      r.llVal = v.i;
      break;
    case VT_UI8:
      r.ullVal = v.u;
      break;
    case VT_R4:
      r.fltVal = static_cast<float>(v.d);
      break;
    case VT_R8:
      r.dblVal = v.d;
      break;
    case VT_DATE:
      r.date = v.d;
      break;
    case VT_CY:
      r.cyVal.int64 = v.i;
      break;
    case VT_BOOL:
      r.boolVal = static_cast<VARIANT_BOOL>(v.i);
      break;
    case VT_ERROR:
      r.scode = static_cast<SCODE>(v.i);
      break;
    case VT_BSTR:
      // The string goes in with its length, so the NUL inside the a\0b row does not cut it short.
      r.bstrVal = v.null_bstr ? nullptr : SysAllocStringView(v.s);
      break;
    default:
      break;
  }
  return r;
}

// Produces text for failure messages; no check depends on it. A type with no case prints its
// number and nothing after it.
std::string Describe(const VARIANT& v) {
  std::ostringstream o;
  o << "vt=" << v.vt << " ";
  switch (v.vt) {
    case VT_I1:
      // Streamed as it is, a signed char would come out as a character, so 65 would read as the
      // letter A.
      o << int(v.cVal);
      break;
    case VT_UI1:
      o << int(v.bVal);
      break;
    case VT_I2:
      o << v.iVal;
      break;
    case VT_UI2:
      o << v.uiVal;
      break;
    case VT_I4:
      o << v.lVal;
      break;
    case VT_UI4:
      o << v.ulVal;
      break;
    case VT_INT:
      o << v.intVal;
      break;
    case VT_UINT:
      o << v.uintVal;
      break;
    case VT_I8:
      o << v.llVal;
      break;
    case VT_UI8:
      o << v.ullVal;
      break;
    case VT_R4:
      // Nine significant digits tell any two floats apart, and seventeen any two doubles. With the
      // stream's default of six, a result wrong in its last bit would print the same as the right
      // one.
      o.precision(9);
      o << v.fltVal;
      break;
    case VT_R8:
      o.precision(17);
      o << v.dblVal;
      break;
    case VT_DATE:
      o.precision(17);
      o << v.date;
      break;
    case VT_CY:
      o << v.cyVal.int64;
      break;
    case VT_BOOL:
      o << v.boolVal;
      break;
    case VT_ERROR:
      o << v.scode;
      break;
    case VT_BSTR:
      // A null BSTR prints without quotes, so it can't be mistaken for an empty string, which
      // prints as a pair of quotes.
      o << (v.bstrVal ? "\"" + text::Utf16ToUtf8(BstrView(v.bstrVal)) + "\"" : "(null)");
      break;
    default:
      break;
  }
  return o.str();
}

// The type word is compared first, so that the member read from the VARIANT is the one in use.
// Numbers must then be equal with no tolerance: a result one bit off fails its row.
bool Same(const VARIANT& v, const Val& e) {
  if (v.vt != e.vt) return false;
  switch (e.vt) {
    case VT_I1:
      return v.cVal == e.i;
    case VT_UI1:
      return v.bVal == e.i;
    case VT_I2:
      return v.iVal == e.i;
    case VT_UI2:
      return v.uiVal == e.i;
    case VT_I4:
      return v.lVal == e.i;
    case VT_UI4:
      return v.ulVal == e.i;
    case VT_INT:
      return v.intVal == e.i;
    case VT_UINT:
      return v.uintVal == e.i;
    case VT_I8:
      return v.llVal == e.i;
    case VT_UI8:
      return v.ullVal == e.u;
    case VT_R4:
      return v.fltVal == static_cast<float>(e.d);
    case VT_R8:
      // NaN passes where NaN is expected. Zero and negative zero compare equal, so the sign of a
      // zero result is not checked here.
      return v.dblVal == e.d || (std::isnan(v.dblVal) && std::isnan(e.d));
    case VT_DATE:
      return v.date == e.d || (std::isnan(v.date) && std::isnan(e.d));
    case VT_CY:
      return v.cyVal.int64 == e.i;
    case VT_BOOL:
      return v.boolVal == e.i;
    case VT_ERROR:
      return v.scode == e.i;
    case VT_BSTR:
      // An expected empty string needs a real, zero-length BSTR; a null pointer fails. The row
      // that converts VT_EMPTY to VT_BSTR relies on this.
      return e.null_bstr ? v.bstrVal == nullptr : (v.bstrVal && BstrView(v.bstrVal) == e.s);
    default:
      // There is no value to compare for these types, so a matching type word is enough.
      return true;
  }
}

// ---- the table ----

struct Case {
  // Kept as a Val and not as a VARIANT, so RunTable can build a fresh source from it and later
  // compare that source with it to see whether it changed.
  Val from;
  VARTYPE to;
  HRESULT hr;
  // Compared only after a conversion that succeeded as planned; ERR rows leave it as a default
  // Val.
  Val expected;
  USHORT flags;
  // Goes into the failure trace, because all rows are checked by the same loop and the place of
  // the check would not tell which row failed.
  int line;
};
// __LINE__ takes the line where the macro is used, so each row records its own place. A comma in
// an argument has to stay inside parentheses, as it does in the calls to Str and Date, or the
// preprocessor splits the argument there.
#define OK(from, to, expected) \
  Case { from, to, S_OK, expected, 0, __LINE__ }
#define OKF(from, flags, to, expected) \
  Case { from, to, S_OK, expected, flags, __LINE__ }
#define ERR(from, to, hr) \
  Case { from, to, hr, Val{}, 0, __LINE__ }

// The rows keep two kinds of failure apart. MISMATCH means the source has no reading as the target
// type, as with "abc" to a number or the impossible date "31.02.2001". OVERFLOW means it was
// understood but lies outside the range, as with "256" to VT_UI1 or "01.01.0099" to a date; NaN
// counts as OVERFLOW too. BADTYPE is for a type word that can't be used at all, on either side.
constexpr HRESULT MISMATCH = DISP_E_TYPEMISMATCH;
constexpr HRESULT OVERFLOW = DISP_E_OVERFLOW;
constexpr HRESULT BADTYPE = DISP_E_BADVARTYPE;

const long long kI64Max = std::numeric_limits<long long>::max();
// Taken from numeric_limits because the digits 9223372036854775808 do not fit a long long before
// the minus sign is applied.
const long long kI64Min = std::numeric_limits<long long>::min();
const unsigned long long kU64Max = std::numeric_limits<unsigned long long>::max();
const double kFltMax = std::numeric_limits<float>::max();

// Built on the first call and shared by both locale runs. Rows hold plain Val data, so the table
// owns no BSTR. Two date rules are easy to miss in it. Two-digit years split between 29 and 30:
// "01.01.29" gives 47119, in 2029, and "01.01.30" gives 10959, in 1930. Times round to whole
// seconds and may carry: 86399.6 seconds into 01.01.2000 prints as "02.01.2000", with no time
// because midnight is left out.
const std::vector<Case>& Table() {
  // Ties go to the even neighbour, which makes the limits uneven: 2147483647.5 would become
  // 2147483648 and overflows VT_I4, while -2147483648.5 becomes -2147483648 and fits. Text is
  // rounded from its exact decimal value: "0,500000000000000000000000001" gives 1, although the
  // nearest double is 0.5, which would give 0. Currency rounds the same way at four decimals:
  // "1,23445" is 12344.5 units and gives 12344, and "1,23455" is 12345.5 and gives 12346.
  static const std::vector<Case> cases = {
      // text -> double: both separators, blanks, sign, exponent
      OK(Str(u"1,5"), VT_R8, R8(1.5)),
      OK(Str(u"1.5"), VT_R8, R8(1.5)),
      OK(Str(u"  -2,25\t"), VT_R8, R8(-2.25)),
      OK(Str(u"+3"), VT_R8, R8(3)),
      OK(Str(u",5"), VT_R8, R8(0.5)),
      OK(Str(u"7."), VT_R8, R8(7)),
      OK(Str(u"0,1"), VT_R8, R8(0.1)),
      OK(Str(u"1E+20"), VT_R8, R8(1e20)),
      OK(Str(u"1,5e-7"), VT_R8, R8(1.5e-7)),
      OK(Str(u"4,94065645841247E-324"), VT_R8, R8(std::numeric_limits<double>::denorm_min())),
      OK(Str(u"1e-400"), VT_R8, R8(0)),
      ERR(Str(u"1e400"), VT_R8, OVERFLOW),
      ERR(Str(u"-1,8e308"), VT_R8, OVERFLOW),
      ERR(Str(u""), VT_R8, MISMATCH),
      ERR(Str(u"   "), VT_R8, MISMATCH),
      ERR(NullStr(), VT_R8, MISMATCH),
      ERR(Str(u"abc"), VT_R8, MISMATCH),
      ERR(Str(u"1,2,3"), VT_R8, MISMATCH),
      ERR(Str(u"1 000"), VT_R8, MISMATCH),
      ERR(Str(u"1.000,5"), VT_R8, MISMATCH),
      ERR(Str(u"nan"), VT_R8, MISMATCH),
      ERR(Str(u"inf"), VT_R8, MISMATCH),
      ERR(Str(u"0x10"), VT_R8, MISMATCH),
      ERR(Str(u"1e"), VT_R8, MISMATCH),
      ERR(Str(u"e5"), VT_R8, MISMATCH),
      ERR(Str(u"--1"), VT_R8, MISMATCH),
      ERR(Str(u"1-"), VT_R8, MISMATCH),
      ERR(Str(u","), VT_R8, MISMATCH),
      ERR(Str(u"01.02.2003"), VT_R8, MISMATCH),

      // double -> text: 15 significant digits, ",", %G form
      OK(R8(1.5), VT_BSTR, Str(u"1,5")),
      OK(R8(0.1), VT_BSTR, Str(u"0,1")),
      OK(R8(0.1 + 0.2), VT_BSTR, Str(u"0,3")),
      OK(R8(100), VT_BSTR, Str(u"100")),
      OK(R8(1e20), VT_BSTR, Str(u"1E+20")),
      OK(R8(1.5e-7), VT_BSTR, Str(u"1,5E-07")),
      OK(R8(-0.0), VT_BSTR, Str(u"0")),
      OK(R8(0), VT_BSTR, Str(u"0")),
      OK(R8(-1.5), VT_BSTR, Str(u"-1,5")),
      OK(R8(1.0 / 3), VT_BSTR, Str(u"0,333333333333333")),
      OK(R8(2.0 / 3), VT_BSTR, Str(u"0,666666666666667")),
      OK(R8(123456789012345678.0), VT_BSTR, Str(u"1,23456789012346E+17")),
      OK(R8(999999999999999.0), VT_BSTR, Str(u"999999999999999")),
      OK(R8(9999999999999999.0), VT_BSTR, Str(u"1E+16")),
      OK(R8(1e15), VT_BSTR, Str(u"1E+15")),
      OK(R8(0.0001), VT_BSTR, Str(u"0,0001")),
      OK(R8(0.00001), VT_BSTR, Str(u"1E-05")),
      OK(R8(1234.5678), VT_BSTR, Str(u"1234,5678")),
      OK(R8(0.99999999999999999), VT_BSTR, Str(u"1")),
      OK(R8(1e100), VT_BSTR, Str(u"1E+100")),
      OK(R8(std::numeric_limits<double>::max()), VT_BSTR, Str(u"1,79769313486232E+308")),
      OK(R8(std::numeric_limits<double>::denorm_min()), VT_BSTR, Str(u"4,94065645841247E-324")),
      // float -> text: 7 significant digits
      OK(R4(0.1f), VT_BSTR, Str(u"0,1")),
      OK(R4(1.5f), VT_BSTR, Str(u"1,5")),
      OK(R4(3.14159265f), VT_BSTR, Str(u"3,141593")),
      OK(R4(1234567.0f), VT_BSTR, Str(u"1234567")),
      OK(R4(16777216.0f), VT_BSTR, Str(u"1,677722E+07")),
      // to float
      OK(Str(u"1,5"), VT_R4, R4(1.5f)),
      OK(R8(1.5), VT_R4, R4(1.5f)),
      OK(R8(kFltMax), VT_R4, R4(std::numeric_limits<float>::max())),
      OK(R8(3.40282350e38), VT_R4, R4(std::numeric_limits<float>::max())),  // rounds to the largest
      ERR(R8(3.4028236e38), VT_R4, OVERFLOW),
      ERR(R8(-1e39), VT_R4, OVERFLOW),
      OK(I4(16777217), VT_R4, R4(16777216.0f)),
      OK(R4(0.1f), VT_R8, R8(static_cast<double>(0.1f))),

      // double -> integers: half to even, range
      OK(R8(2.5), VT_I4, I4(2)),
      OK(R8(3.5), VT_I4, I4(4)),
      OK(R8(-2.5), VT_I4, I4(-2)),
      OK(R8(-3.5), VT_I4, I4(-4)),
      OK(R8(0.5), VT_I4, I4(0)),
      OK(R8(-0.5), VT_I4, I4(0)),
      OK(R8(1.5), VT_I4, I4(2)),
      OK(R8(2.4999999), VT_I4, I4(2)),
      OK(R8(2.5000001), VT_I4, I4(3)),
      OK(R8(2147483647.49), VT_I4, I4(2147483647)),
      ERR(R8(2147483647.5), VT_I4, OVERFLOW),
      OK(R8(-2147483648.5), VT_I4, I4(-2147483648LL)),
      ERR(R8(-2147483648.51), VT_I4, OVERFLOW),
      ERR(R8(kNaN), VT_I4, OVERFLOW),
      ERR(R8(kInf), VT_I4, OVERFLOW),
      ERR(R8(-kInf), VT_I8, OVERFLOW),
      OK(R8(254.5), VT_UI1, UI1(254)),
      ERR(R8(255.5), VT_UI1, OVERFLOW),
      OK(R8(-0.5), VT_UI1, UI1(0)),
      ERR(R8(-0.51), VT_UI1, OVERFLOW),
      OK(R8(-128.5), VT_I1, I1(-128)),
      ERR(R8(127.5), VT_I1, OVERFLOW),
      OK(R8(32766.5), VT_I2, I2(32766)),
      ERR(R8(32767.5), VT_I2, OVERFLOW),
      OK(R8(65535.4), VT_UI2, UI2(65535)),
      OK(R8(4294967295.0), VT_UI4, UI4(4294967295LL)),
      ERR(R8(4294967295.5), VT_UI4, OVERFLOW),
      ERR(R8(1e10), VT_INT, OVERFLOW),
      ERR(R8(-1), VT_UINT, OVERFLOW),
      ERR(R8(9223372036854775808.0), VT_I8, OVERFLOW),
      OK(R8(-9223372036854775808.0), VT_I8, I8(kI64Min)),
      ERR(R8(18446744073709551616.0), VT_UI8, OVERFLOW),
      OK(R8(18446744073709549568.0), VT_UI8, UI8(18446744073709549568ULL)),
      OK(R4(2.5f), VT_I2, I2(2)),

      // text -> integers: the exact decimal value, half to even
      OK(Str(u"1,5"), VT_I4, I4(2)),
      OK(Str(u"2,5"), VT_I4, I4(2)),
      OK(Str(u"-2,5"), VT_I4, I4(-2)),
      OK(Str(u"3.5"), VT_I4, I4(4)),
      OK(Str(u"2,500001"), VT_I4, I4(3)),
      OK(Str(u"0,500000000000000000000000001"), VT_I4, I4(1)),
      OK(Str(u"0,5"), VT_I4, I4(0)),
      OK(Str(u" 42 "), VT_I4, I4(42)),
      OK(Str(u"+7"), VT_I4, I4(7)),
      OK(Str(u"1e3"), VT_I4, I4(1000)),
      OK(Str(u"1,5E+1"), VT_I4, I4(15)),
      OK(Str(u"2147483647"), VT_I4, I4(2147483647)),
      ERR(Str(u"2147483648"), VT_I4, OVERFLOW),
      OK(Str(u"-2147483648"), VT_I4, I4(-2147483648LL)),
      ERR(Str(u"-2147483649"), VT_I4, OVERFLOW),
      ERR(Str(u"2147483647,5"), VT_I4, OVERFLOW),
      OK(Str(u"2147483646,5"), VT_I4, I4(2147483646)),
      ERR(Str(u"1e400"), VT_I4, OVERFLOW),
      OK(Str(u"1e-400"), VT_I4, I4(0)),
      ERR(Str(u""), VT_I4, MISMATCH),
      ERR(Str(u"x"), VT_I4, MISMATCH),
      ERR(Str(u"True"), VT_I4, MISMATCH),
      ERR(NullStr(), VT_I4, MISMATCH),
      OK(Str(u"9223372036854775807"), VT_I8, I8(kI64Max)),
      OK(Str(u"-9223372036854775808"), VT_I8, I8(kI64Min)),
      ERR(Str(u"9223372036854775808"), VT_I8, OVERFLOW),
      OK(Str(u"18446744073709551615"), VT_UI8, UI8(kU64Max)),
      ERR(Str(u"18446744073709551616"), VT_UI8, OVERFLOW),
      OK(Str(u"-0,4"), VT_UI8, UI8(0)),
      ERR(Str(u"-1"), VT_UI4, OVERFLOW),
      OK(Str(u"255"), VT_UI1, UI1(255)),
      ERR(Str(u"256"), VT_UI1, OVERFLOW),
      OK(Str(u"-128"), VT_I1, I1(-128)),

      // integers -> text and between themselves
      OK(I4(-42), VT_BSTR, Str(u"-42")),
      OK(I8(kI64Min), VT_BSTR, Str(u"-9223372036854775808")),
      OK(UI8(kU64Max), VT_BSTR, Str(u"18446744073709551615")),
      OK(UI1(255), VT_BSTR, Str(u"255")),
      OK(I1(-128), VT_BSTR, Str(u"-128")),
      ERR(I4(300), VT_UI1, OVERFLOW),
      ERR(I4(-1), VT_UI4, OVERFLOW),
      ERR(UI4(4294967295LL), VT_I4, OVERFLOW),
      OK(UI4(4294967295LL), VT_I8, I8(4294967295LL)),
      ERR(I8(2147483648LL), VT_I4, OVERFLOW),
      ERR(UI8(kU64Max), VT_I8, OVERFLOW),
      ERR(I8(-1), VT_UI8, OVERFLOW),
      ERR(I4(128), VT_I1, OVERFLOW),
      OK(I4(-128), VT_I1, I1(-128)),
      OK(I2(32767), VT_UI2, UI2(32767)),
      ERR(I2(-1), VT_UI2, OVERFLOW),
      OK(Int(-5), VT_I4, I4(-5)),
      ERR(Int(-5), VT_UINT, OVERFLOW),
      OK(UInt(7), VT_INT, Int(7)),
      OK(I4(-7), VT_R8, R8(-7)),
      OK(UI8(kU64Max), VT_R8, R8(18446744073709551616.0)),

      // dates -> text
      OK(Date(36526), VT_BSTR, Str(u"01.01.2000")),
      OK(Date(36526.5), VT_BSTR, Str(u"01.01.2000 12:00:00")),
      OK(Date(0), VT_BSTR, Str(u"30.12.1899")),
      OK(Date(-1), VT_BSTR, Str(u"29.12.1899")),
      OK(Date(-1.25), VT_BSTR, Str(u"29.12.1899 06:00:00")),
      OK(Date(-0.25), VT_BSTR, Str(u"30.12.1899 06:00:00")),
      OK(Date(2958465), VT_BSTR, Str(u"31.12.9999")),
      OK(Date(kMaxDate), VT_BSTR, Str(u"31.12.9999 23:59:59")),
      OK(Date(-657434), VT_BSTR, Str(u"01.01.0100")),
      OK(Date(-657434.5), VT_BSTR, Str(u"01.01.0100 12:00:00")),
      ERR(Date(2958466), VT_BSTR, OVERFLOW),
      ERR(Date(-657435), VT_BSTR, OVERFLOW),
      ERR(Date(kNaN), VT_BSTR, OVERFLOW),
      OK(Date(36526 + 0.4 * kSecond), VT_BSTR, Str(u"01.01.2000")),
      OK(Date(36526 + 59.6 * kSecond), VT_BSTR, Str(u"01.01.2000 00:01:00")),
      OK(Date(36526 + 86399.6 * kSecond), VT_BSTR, Str(u"02.01.2000")),
      OK(Date(45458 + (13 * 3600 + 5 * 60 + 9) * kSecond), VT_BSTR, Str(u"15.06.2024 13:05:09")),

      // text -> dates
      OK(Str(u"01.01.2000"), VT_DATE, Date(36526)),
      OK(Str(u"1.1.2000"), VT_DATE, Date(36526)),
      OK(Str(u"01.01.00"), VT_DATE, Date(36526)),
      OK(Str(u"1.1.5"), VT_DATE, Date(38353)),
      OK(Str(u"01.01.29"), VT_DATE, Date(47119)),
      OK(Str(u"01.01.30"), VT_DATE, Date(10959)),
      OK(Str(u"31.12.99"), VT_DATE, Date(36525)),
      OK(Str(u"01/02/2003"), VT_DATE, Date(37653)),
      OK(Str(u"01-02-2003"), VT_DATE, Date(37653)),
      OK(Str(u"2003-02-01"), VT_DATE, Date(37653)),
      OK(Str(u"29.02.2000"), VT_DATE, Date(36585)),
      OK(Str(u"01.01.2000 12:00"), VT_DATE, Date(36526.5)),
      OK(Str(u"01.01.2000 6:30:15"), VT_DATE, Date(36526 + (6 * 3600 + 30 * 60 + 15) * kSecond)),
      OK(Str(u"  01.01.2000   12:00  "), VT_DATE, Date(36526.5)),
      OK(Str(u"2024-06-15 13:05:09"), VT_DATE, Date(45458 + (13 * 3600 + 5 * 60 + 9) * kSecond)),
      OK(Str(u"29.12.1899 06:00"), VT_DATE, Date(-1.25)),
      OK(Str(u"30.12.1899"), VT_DATE, Date(0)),
      OK(Str(u"01.01.0100"), VT_DATE, Date(-657434)),
      OK(Str(u"31.12.9999 23:59:59"), VT_DATE, Date(2958465 + 86399 * kSecond)),
      ERR(Str(u"31.02.2001"), VT_DATE, MISMATCH),
      ERR(Str(u"29.02.1900"), VT_DATE, MISMATCH),
      ERR(Str(u"29.02.2001"), VT_DATE, MISMATCH),
      ERR(Str(u"01.13.2000"), VT_DATE, MISMATCH),
      ERR(Str(u"00.01.2000"), VT_DATE, MISMATCH),
      ERR(Str(u"01.00.2000"), VT_DATE, MISMATCH),
      ERR(Str(u"01.01.2000 24:00"), VT_DATE, MISMATCH),
      ERR(Str(u"01.01.2000 12:60"), VT_DATE, MISMATCH),
      ERR(Str(u"01.01.2000 12:00:60"), VT_DATE, MISMATCH),
      ERR(Str(u"01.01.2000 12"), VT_DATE, MISMATCH),
      ERR(Str(u"01.01.2000x"), VT_DATE, MISMATCH),
      ERR(Str(u"01.01.2000 12:00x"), VT_DATE, MISMATCH),
      ERR(Str(u"01.01"), VT_DATE, MISMATCH),
      ERR(Str(u"01.01.2000.5"), VT_DATE, MISMATCH),
      ERR(Str(u"01.01/2000"), VT_DATE, MISMATCH),
      ERR(Str(u"2000.01.01"), VT_DATE, MISMATCH),
      ERR(Str(u"01.01.10000"), VT_DATE, MISMATCH),
      ERR(Str(u"36526"), VT_DATE, MISMATCH),
      ERR(Str(u""), VT_DATE, MISMATCH),
      ERR(NullStr(), VT_DATE, MISMATCH),
      ERR(Str(u"01.01.0099"), VT_DATE, OVERFLOW),

      // dates <-> numbers
      OK(R8(36526.5), VT_DATE, Date(36526.5)),
      ERR(R8(3e6), VT_DATE, OVERFLOW),
      ERR(R8(kNaN), VT_DATE, OVERFLOW),
      OK(I4(36526), VT_DATE, Date(36526)),
      ERR(I4(-700000), VT_DATE, OVERFLOW),
      OK(Date(36526.5), VT_I4, I4(36526)),
      OK(Date(36527.5), VT_I4, I4(36528)),
      OK(Date(-1.25), VT_R8, R8(-1.25)),
      OK(Date(36526), VT_BOOL, Bool(true)),
      OK(Date(0), VT_BOOL, Bool(false)),
      OK(Cy(365265000), VT_DATE, Date(36526.5)),
      OK(Bool(true), VT_DATE, Date(-1)),

      // booleans
      OK(Bool(true), VT_I4, I4(-1)),
      OK(Bool(true), VT_I2, I2(-1)),
      OK(Bool(true), VT_R8, R8(-1)),
      OK(Bool(true), VT_BSTR, Str(u"-1")),
      OK(Bool(false), VT_BSTR, Str(u"0")),
      OKF(Bool(true), VARIANT_ALPHABOOL, VT_BSTR, Str(u"True")),
      OKF(Bool(false), VARIANT_ALPHABOOL, VT_BSTR, Str(u"False")),
      ERR(Bool(true), VT_UI1, OVERFLOW),
      OK(Bool(false), VT_UI1, UI1(0)),
      OK(Bool(true), VT_CY, Cy(-10000)),
      OK(I4(5), VT_BOOL, Bool(true)),
      OK(I4(0), VT_BOOL, Bool(false)),
      OK(R8(0.4), VT_BOOL, Bool(true)),
      ERR(R8(kNaN), VT_BOOL, OVERFLOW),
      OK(Cy(0), VT_BOOL, Bool(false)),
      OK(Str(u"True"), VT_BOOL, Bool(true)),
      OK(Str(u"false"), VT_BOOL, Bool(false)),
      OK(Str(u" TRUE "), VT_BOOL, Bool(true)),
      OK(Str(u"ИСТИНА"), VT_BOOL, Bool(true)),
      OK(Str(u"Истина"), VT_BOOL, Bool(true)),
      OK(Str(u"ложь"), VT_BOOL, Bool(false)),
      OK(Str(u"ЛОЖЬ"), VT_BOOL, Bool(false)),
      OK(Str(u"-1"), VT_BOOL, Bool(true)),
      OK(Str(u"1"), VT_BOOL, Bool(true)),
      OK(Str(u"0"), VT_BOOL, Bool(false)),
      OK(Str(u"0,0"), VT_BOOL, Bool(false)),
      OK(Str(u"0,4"), VT_BOOL, Bool(true)),
      ERR(Str(u"yes"), VT_BOOL, MISMATCH),
      ERR(Str(u"Правда"), VT_BOOL, MISMATCH),
      ERR(Str(u""), VT_BOOL, MISMATCH),

      // currency (value x 10,000)
      OK(Cy(15000), VT_R8, R8(1.5)),
      OK(Cy(15000), VT_BSTR, Str(u"1,5")),
      OK(Cy(10000), VT_BSTR, Str(u"1")),
      OK(Cy(1), VT_BSTR, Str(u"0,0001")),
      OK(Cy(-1), VT_BSTR, Str(u"-0,0001")),
      OK(Cy(kI64Max), VT_BSTR, Str(u"922337203685477,5807")),
      OK(Cy(kI64Min), VT_BSTR, Str(u"-922337203685477,5808")),
      OK(Cy(15000), VT_I4, I4(2)),
      OK(Cy(25000), VT_I4, I4(2)),
      OK(Cy(-25000), VT_I4, I4(-2)),
      OK(Cy(35000), VT_I4, I4(4)),
      OK(Cy(-15001), VT_I4, I4(-2)),
      ERR(Cy(2560000), VT_UI1, OVERFLOW),
      OK(R8(1.23456), VT_CY, Cy(12346)),
      OK(R8(-1.5), VT_CY, Cy(-15000)),
      ERR(R8(1e15), VT_CY, OVERFLOW),
      OK(Str(u"1,23455"), VT_CY, Cy(12346)),
      OK(Str(u"1,23445"), VT_CY, Cy(12344)),
      OK(Str(u"0,00015"), VT_CY, Cy(2)),
      OK(Str(u"922337203685477,5807"), VT_CY, Cy(kI64Max)),
      OK(Str(u"-922337203685477,5808"), VT_CY, Cy(kI64Min)),
      ERR(Str(u"922337203685477,5808"), VT_CY, OVERFLOW),
      OK(I4(5), VT_CY, Cy(50000)),
      ERR(I8(kI64Max), VT_CY, OVERFLOW),

      // empty, null, null strings
      OK(Empty(), VT_I4, I4(0)),
      OK(Empty(), VT_R8, R8(0)),
      OK(Empty(), VT_R4, R4(0)),
      OK(Empty(), VT_UI8, UI8(0)),
      OK(Empty(), VT_BSTR, Str(u"")),  // an empty, non-null string
      OK(Empty(), VT_DATE, Date(0)),
      OK(Empty(), VT_BOOL, Bool(false)),
      OK(Empty(), VT_CY, Cy(0)),
      OK(Empty(), VT_EMPTY, Empty()),
      OK(Empty(), VT_NULL, Null()),
      ERR(Null(), VT_I4, MISMATCH),
      ERR(Null(), VT_BSTR, MISMATCH),
      ERR(Null(), VT_DATE, MISMATCH),
      ERR(Null(), VT_BOOL, MISMATCH),
      OK(Null(), VT_EMPTY, Empty()),
      OK(Null(), VT_NULL, Null()),
      ERR(I4(5), VT_NULL, MISMATCH),
      ERR(Str(u"x"), VT_NULL, MISMATCH),
      OK(I4(5), VT_EMPTY, Empty()),
      OK(Str(u"x"), VT_EMPTY, Empty()),
      OK(Err(5), VT_EMPTY, Empty()),
      OK(NullStr(), VT_BSTR, NullStr()),
      OK(Str(std::u16string(u"a\0b", 3)), VT_BSTR, Str(std::u16string(u"a\0b", 3))),
      ERR(NullStr(), VT_BOOL, MISMATCH),

      // types that convert only to themselves, and bad types
      ERR(Err(5), VT_I4, MISMATCH),
      ERR(Err(5), VT_BSTR, MISMATCH),
      OK(Err(5), VT_ERROR, Err(5)),
      ERR(Empty(), VT_ERROR, MISMATCH),
      ERR(I4(5), VT_ERROR, MISMATCH),
      ERR(Unk(), VT_BSTR, MISMATCH),
      ERR(Unk(), VT_I4, MISMATCH),
      ERR(Empty(), VT_UNKNOWN, MISMATCH),
      ERR(I4(1), VT_DISPATCH, MISMATCH),
      ERR(I4(1), VT_ARRAY, MISMATCH),
      ERR(Type(15), VT_I4, BADTYPE),
      ERR(Type(15), VT_EMPTY, BADTYPE),
      ERR(I4(1), 15, BADTYPE),
      ERR(I4(1), VT_VARIANT, BADTYPE),
      ERR(I4(1), VT_ARRAY | VT_I4, BADTYPE),
      ERR(Type(100), VT_BSTR, BADTYPE),
  };
  return cases;
}

// Runs every case twice: into a separate destination that holds a string
// (freed on success, untouched on failure; the source never changes) and in
// place.
void RunTable(const char* locale_name) {
  for (const Case& c : Table()) {
    // Adds the row and the locale to each failure reported inside this loop body, including those
    // from the in-place half.
    SCOPED_TRACE(testing::Message() << "line " << c.line << ", locale " << locale_name);
    VARIANT src = Make(c.from);
    // The destination starts with a string of its own, so a conversion has something to free on
    // success and something to preserve on failure.
    VARIANT dest = Make(Str(u"old"));
    BSTR old = dest.bstrVal;
    HRESULT hr = VariantChangeType(&dest, &src, c.flags, c.to);
    // EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(hr, c.hr) << Describe(src) << " -> " << c.to;
    // The value is checked only if success was also what the row wanted. After an unexpected
    // success, c.expected is just the default Val and a second failure would say nothing new.
    if (SUCCEEDED(hr) && hr == c.hr) {
      EXPECT_TRUE(Same(dest, c.expected)) << "got " << Describe(dest);
    }
    if (FAILED(hr)) {
      EXPECT_EQ(dest.vt, VT_BSTR);
      // The same pointer, not merely equal text: a destination that was freed and then filled with
      // a copy of the old string would be caught here.
      EXPECT_EQ(dest.bstrVal, old);
      EXPECT_EQ(BstrView(dest.bstrVal), u"old");
    }
    // Runs after success and failure alike, and before the in-place call, which needs the source
    // still intact.
    EXPECT_TRUE(Same(src, c.from)) << "source changed: " << Describe(src);
    VariantClear(&dest);

    // Source and destination are now one VARIANT, so the converter has to finish reading before it
    // overwrites or frees. For "1,5" to VT_R8, the BSTR must be parsed and released before the
    // double takes its place in the union.
    HRESULT hr2 = VariantChangeType(&src, &src, c.flags, c.to);
    EXPECT_EQ(hr2, c.hr) << "in place";
    if (SUCCEEDED(hr2) && hr2 == c.hr) {
      EXPECT_TRUE(Same(src, c.expected)) << "in place got " << Describe(src);
    }
    if (FAILED(hr2)) {
      // On failure the only VARIANT there is must still hold the original value, since the caller
      // has no other copy of it.
      EXPECT_TRUE(Same(src, c.from)) << "in place changed the source on failure";
    }
    // Releases whatever the in-place call left: the converted value after a success, the original
    // after a failure.
    VariantClear(&src);
  }
}

// Puts both the C and the C++ locale back to "C" when the test ends. Being a destructor, it also
// runs when an ASSERT returns early, so Russian number formatting can't leak into later tests.
// Declare it before the first setlocale call. It does not remember the earlier locale; it always
// goes back to "C".
class LocaleGuard {
 public:
  ~LocaleGuard() {
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());
  }
};

TEST(VariantChangeType, TableIsTheSameUnderEveryLocale) {
  LocaleGuard guard;
  for (const char* name : {"C", "ru_RU.UTF-8"}) {
    // Stops the test if the locale is missing. The std::locale constructor on the next line would
    // throw for an unknown name, with a less helpful message.
    ASSERT_NE(std::setlocale(LC_ALL, name), nullptr) << name << " is not installed";
    std::locale::global(std::locale(name));
    // The locale really is in force: printf and strtod use its separator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", 1.5);
    // Guards against a run that proves nothing: had the switch no effect, the table would pass
    // twice under the C locale.
    EXPECT_STREQ(buf, std::string(name) == "C" ? "1.5" : "1,5");
    RunTable(name);
  }
}

// Either pointer being null is reported as E_INVALIDARG. The variant holds a plain integer, so
// there is nothing to clear at the end.
TEST(VariantChangeType, NullPointers) {
  VARIANT v = Make(I4(1));
  EXPECT_EQ(VariantChangeType(nullptr, &v, 0, VT_BSTR), E_INVALIDARG);
  EXPECT_EQ(VariantChangeType(&v, nullptr, 0, VT_BSTR), E_INVALIDARG);
}

TEST(VariantChangeType, ArraysConvertOnlyToThemselvesOrEmpty) {
  VARIANT arr;
  VariantInit(&arr);
  arr.vt = VT_ARRAY;  // the multi-value form, type word exactly 0x2000
  // Two VARIANT elements with lower bound 0, so index 1 below is the second and last one.
  arr.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  ASSERT_NE(arr.parray, nullptr);
  VARIANT elem = Make(Str(u"5"));
  LONG index = 1;
  ASSERT_EQ(SafeArrayPutElement(arr.parray, &index, &elem), S_OK);
  // SafeArrayPutElement stored a copy with its own string, so this one still belongs to the test
  // and has to be freed here.
  VariantClear(&elem);

  VARIANT dest;
  VariantInit(&dest);
  EXPECT_EQ(VariantChangeType(&dest, &arr, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&dest, &arr, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  // Even the type word that spells out an array of VARIANTs is refused, although that is what the
  // array holds; only the bare VT_ARRAY matches.
  EXPECT_EQ(VariantChangeType(&dest, &arr, 0, VT_ARRAY | VT_VARIANT), DISP_E_TYPEMISMATCH);
  // Three failed conversions in a row must have left the destination empty.
  EXPECT_EQ(dest.vt, VT_EMPTY);

  ASSERT_EQ(VariantChangeType(&dest, &arr, 0, VT_ARRAY), S_OK);  // a deep copy
  ASSERT_EQ(dest.vt, VT_ARRAY);
  // Sharing one SAFEARRAY between two variants would make the second clear free it again, so the
  // copy needs its own descriptor.
  EXPECT_NE(dest.parray, arr.parray);
  VARIANT got;
  VariantInit(&got);
  ASSERT_EQ(SafeArrayGetElement(dest.parray, &index, &got), S_OK);
  // Reads the string through the copy, which shows that the elements were copied along with the
  // array. The element fetched is a copy again and is cleared separately.
  EXPECT_TRUE(Same(got, Str(u"5")));
  VariantClear(&got);

  EXPECT_EQ(VariantChangeType(&dest, &dest, 0, VT_EMPTY), S_OK);  // frees the copy
  EXPECT_EQ(dest.vt, VT_EMPTY);
  // The original is released on its own after the copy was, and both variants end up as VT_EMPTY
  // with nothing left to clear.
  EXPECT_EQ(VariantChangeType(&arr, &arr, 0, VT_EMPTY), S_OK);
  EXPECT_EQ(arr.vt, VT_EMPTY);
}

// The string forms read back to the same value, and every text the
// formatter writes is accepted by the parser.
TEST(VariantChangeType, TextRoundTrips) {
  // These are decimals of at most 15 significant digits, so the 15-digit text leads back to the
  // same double. That does not hold for every value: 0.1 + 0.2 is written as "0,3", which reads
  // back as 0.3, a different double.
  for (double d : {1.5, -0.1, 1e20, 1.5e-7, 123456.789, 36526.0}) {
    VARIANT v = Make(R8(d));
    // Each in-place step releases what the variant held before, so the string made here is freed
    // by the conversion back and needs no VariantClear.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_R8), S_OK);
    EXPECT_EQ(v.dblVal, d);
  }
  // All of these fall on whole seconds, the finest step the date text can express; a fraction of a
  // second would be lost on the way. Two lie before day 0, where the time is counted away from
  // zero.
  for (double d : {36526.0, 36526.5, -1.25, -657434.5, 2958465 + 86399 * kSecond, 45458 + 47109 * kSecond}) {
    VARIANT v = Make(Date(d));
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_DATE), S_OK);
    EXPECT_EQ(v.date, d);
  }
  for (bool b : {true, false})
    for (USHORT flags : {USHORT(0), VARIANT_ALPHABOOL}) {
      VARIANT v = Make(Bool(b));
      // Without a flag the text is "-1" or "0", with VARIANT_ALPHABOOL it is "True" or "False".
      ASSERT_EQ(VariantChangeType(&v, &v, flags, VT_BSTR), S_OK);
      // Reading back takes no flag: the parser has to accept both the number and the word.
      ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BOOL), S_OK);
      EXPECT_EQ(v.boolVal, b ? VARIANT_TRUE : VARIANT_FALSE);
    }
}

// ---- number text against glibc (C locale, used here only as a reference) ----

std::u16string PrintfG(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  std::u16string s;
  for (const char* p = buf; *p; ++p) s.push_back(*p == '.' ? u',' : char16_t(*p));
  return s;
}

TEST(FormatDouble, AgreesWithPrintfG15AndReadsBack) {
  LocaleGuard guard;
  std::setlocale(LC_ALL, "C");
  // A fixed seed gives the same values on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20240615);
  std::vector<double> values;
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t bits = rng();
    double d;
    // Random bits taken as a double spread over the whole range of exponents, very small and very
    // large ones included, which random numbers from an interval would hardly reach.
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaN are left out, and so is zero: the table wants "0" for -0.0, where printf
    // writes "-0".
    if (std::isfinite(d) && d != 0) values.push_back(d);
  }
  for (int i = 0; i < 100000; ++i) {  // short decimals, where rounding ties live
    // A whole number from -1000000 to 1000000 divided by a power of ten from 10^0 to 10^11. A draw
    // of 1234567 followed by an exponent of 3 gives 234567 / 1000 = 234.567.
    double d = static_cast<double>(static_cast<long long>(rng() % 2000001) - 1000000) /
               std::pow(10.0, static_cast<int>(rng() % 12));
    if (d != 0) values.push_back(d);
  }
  for (double d : values) {
    std::u16string ours = FormatDouble(d);
    // ASSERT stops at the first difference; with up to 200000 values, one systematic error would
    // otherwise flood the log.
    ASSERT_EQ(ours, PrintfG("%.15G", d)) << "value " << d;
    double back = 0;
    ASSERT_EQ(ParseDouble(ours, &back), S_OK);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15G", d);
    // Compared with strtod on the same 15 digits and not with d, because 15 digits don't always
    // identify a double: 1.0 / 3 is written as 0,333333333333333 and reads back as a neighbouring
    // value.
    ASSERT_EQ(back, std::strtod(buf, nullptr)) << buf;
  }
}

TEST(FormatDouble, FloatsAgreeWithPrintfG7) {
  LocaleGuard guard;
  std::setlocale(LC_ALL, "C");
  std::mt19937 rng(99);
  for (int i = 0; i < 100000; ++i) {
    // One 32-bit draw is exactly one float pattern, so all exponents come up here as well.
    std::uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f) || f == 0) continue;
    VARIANT v = Make(R4(f));
    // Goes through the variant, where VT_R4 selects the 7-digit form: 16777216 becomes
    // "1,677722E+07", while the same number as VT_R8 would keep all its digits.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
    // printf receives the float widened to double, which changes nothing in its value, so both
    // sides round the same number to 7 digits.
    ASSERT_EQ(BstrView(v.bstrVal), PrintfG("%.7G", f)) << f;
    // Each pass allocates a string, so it is freed here and not left to the end of the test.
    VariantClear(&v);
  }
}

TEST(ParseDouble, AgreesWithStrtod) {
  LocaleGuard guard;
  std::setlocale(LC_ALL, "C");
  std::mt19937_64 rng(5);
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Zeros stay in here, unlike in the formatting tests: only the numeric value is compared, and
    // there the sign of a zero makes no difference.
    if (!std::isfinite(d)) continue;
    char buf[64];
    // Odd passes write 17 significant digits, enough to identify any double. Even passes write 26,
    // more than a double can hold, so the parser has to round a long decimal correctly and can't
    // simply drop the extra digits.
    std::snprintf(buf, sizeof buf, i % 2 ? "%.17G" : "%.25e", d);
    // printf wrote plain ASCII, so widening it character by character gives valid UTF-16. The text
    // is then tried twice, once with the point and once with the comma.
    std::u16string dotted(buf, buf + std::strlen(buf)), comma = dotted;
    for (auto& ch : comma)
      if (ch == u'.') ch = u',';
    double a = 0, b = 0;
    ASSERT_EQ(ParseDouble(dotted, &a), S_OK) << buf;
    ASSERT_EQ(ParseDouble(comma, &b), S_OK) << buf;
    double expected = std::strtod(buf, nullptr);
    // Equality without a tolerance: the parser must pick the same nearest double as strtod, for
    // either separator.
    ASSERT_EQ(a, expected) << buf;
    ASSERT_EQ(b, expected) << buf;
  }
}

// ---- OLE dates ----

TEST(OleDate, EveryDayOfTheRangeMatchesTheCivilCalendar) {
  using namespace std::chrono;
  // Day 0 of the serials. sys_days counts whole days, so adding n to it gives the civil date that
  // serial n must show.
  const sys_days epoch = sys_days(year(1899) / December / 30);
  // Walks all 3,615,900 days from 01.01.0100 to 31.12.9999, both ends included, so every leap year
  // and century change in the range is covered.
  for (long n = -657434; n <= 2958465; ++n) {
    year_month_day ymd(epoch + days(n));
    DateParts p;
    ASSERT_TRUE(PartsFromDate(static_cast<double>(n), &p)) << n;
    ASSERT_EQ(p.year, int(ymd.year())) << n;
    ASSERT_EQ(p.month, int(unsigned(ymd.month()))) << n;
    ASSERT_EQ(p.day, int(unsigned(ymd.day()))) << n;
    // A serial without a fraction is midnight, so hour, minute and second add up to 0.
    ASSERT_EQ(p.hour + p.minute + p.second, 0);
    // Starts far outside the valid range, so a call that returned true without writing its result
    // would fail the comparison.
    DATE back = -1e9;
    ASSERT_TRUE(DateFromParts(p, &back));
    ASSERT_EQ(back, static_cast<double>(n));
    // Noon: the fraction runs forwards on both sides of day 0.
    p.hour = 12;
    ASSERT_TRUE(DateFromParts(p, &back));
    // The time is added away from zero on negative days: noon on day 1 is 1.5, but noon on day -1
    // is -1.5, not -0.5.
    ASSERT_EQ(back, n >= 0 ? n + 0.5 : n - 0.5);
  }
}

TEST(OleDate, NegativeDatesCountDaysBackAndTimeForward) {
  DateParts p;
  // The whole part is the day and the size of the fraction is the time: -1.25 is day -1,
  // 29.12.1899, plus a quarter of a day, 06:00. Treating it as a plain sum would give 18:00 on
  // 28.12.1899.
  ASSERT_TRUE(PartsFromDate(-1.25, &p));
  EXPECT_EQ((std::vector<int>{p.year, p.month, p.day, p.hour, p.minute}), (std::vector<int>{1899, 12, 29, 6, 0}));
  // Day 0 has two spellings for each time: -0.25 is 06:00 on 30.12.1899, just as 0.25 is.
  ASSERT_TRUE(PartsFromDate(-0.25, &p));
  EXPECT_EQ((std::vector<int>{p.year, p.month, p.day, p.hour}), (std::vector<int>{1899, 12, 30, 6}));
  DATE d = 0;
  ASSERT_TRUE(DateFromParts({1899, 12, 29, 6, 0, 0}, &d));
  EXPECT_EQ(d, -1.25);
  // 28.12.1899 is day -2 and 18:00 is 0.75 of a day, which gives -2.75. Quarters are exact in
  // binary, so these results can be compared with ==.
  ASSERT_TRUE(DateFromParts({1899, 12, 28, 18, 0, 0}, &d));
  EXPECT_EQ(d, -2.75);
  // 23:59:59.6 on 29.12.1899 rounds to midnight of the next day.
  ASSERT_TRUE(PartsFromDate(-1 - 86399.6 * kSecond, &p));
  // The carry has to move the date forward, to the 30th, although the serial itself is negative.
  EXPECT_EQ((std::vector<int>{p.day, p.hour, p.minute, p.second}), (std::vector<int>{30, 0, 0, 0}));
}

TEST(OleDate, RangeAndInvalidParts) {
  DateParts p;
  EXPECT_TRUE(PartsFromDate(kMinDate, &p));
  EXPECT_TRUE(PartsFromDate(kMaxDate, &p));
  // The upper limit is the last whole second of 31.12.9999 and not the bare day number, so times
  // on the final day are still in range.
  EXPECT_EQ((std::vector<int>{p.year, p.month, p.day, p.hour, p.minute, p.second}),
            (std::vector<int>{9999, 12, 31, 23, 59, 59}));
  EXPECT_FALSE(PartsFromDate(kMinDate - 1, &p));
  EXPECT_FALSE(PartsFromDate(kMaxDate + 1, &p));
  // Every ordered comparison with NaN is false, so "below the minimum or above the maximum" does
  // not catch it and it needs its own case.
  EXPECT_FALSE(PartsFromDate(kNaN, &p));
  EXPECT_FALSE(PartsFromDate(kInf, &p));

  DATE d;
  // Only the return value is checked for these rows. They probe the Gregorian leap rule (2000
  // divides by 400 and has a 29 February, 1900 does not), the lengths of months, the year limits
  // 100 and 9999, and the first value past each end of the time fields, such as hour 24, minute 60
  // and hour -1.
  struct {
    DateParts p;
    bool ok;
  } cases[] = {
      {{2000, 2, 29}, true},
      {{1900, 2, 29}, false},
      {{2001, 2, 29}, false},
      {{2001, 2, 31}, false},
      {{2000, 4, 31}, false},
      {{2000, 13, 1}, false},
      {{2000, 0, 1}, false},
      {{2000, 1, 0}, false},
      {{99, 12, 31}, false},
      {{100, 1, 1}, true},
      {{10000, 1, 1}, false},
      {{2000, 1, 1, 24, 0, 0}, false},
      {{2000, 1, 1, 23, 60, 0}, false},
      {{2000, 1, 1, 23, 59, 60}, false},
      {{2000, 1, 1, -1, 0, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(DateFromParts(c.p, &d), c.ok) << c.p.day << "." << c.p.month << "." << c.p.year;
  // The same leap rule without going through a serial: 1600 divides by 400 and is a leap year,
  // 1700 divides only by 100 and is not.
  EXPECT_TRUE(IsValidCalendarDate(2000, 2, 29));
  EXPECT_TRUE(IsValidCalendarDate(1600, 2, 29));
  EXPECT_FALSE(IsValidCalendarDate(1700, 2, 29));
  EXPECT_FALSE(IsValidCalendarDate(2023, 11, 31));
}

TEST(OleDate, FormatAndParseHelpers) {
  EXPECT_EQ(FormatDate(36526.5), u"01.01.2000 12:00:00");
  // 3e6 is past the last valid day, 2958465. FormatDate returns a string and no HRESULT, so an
  // empty string is how it reports failure.
  EXPECT_EQ(FormatDate(3e6), u"");
  DATE d = 0;
  EXPECT_EQ(ParseDate(u"15.06.2024", &d), S_OK);
  EXPECT_EQ(d, 45458);
  // A well-formed text naming a day that doesn't exist is a mismatch, not a date moved into March.
  EXPECT_EQ(ParseDate(u"31.02.2001", &d), DISP_E_TYPEMISMATCH);
}

// DateNow is local time: with the zone fixed at UTC+10 and at UTC-5 it is
// that far from the UTC clock.
TEST(OleDate, NowIsLocalTime) {
  // The value is copied into a string before the loop, because setenv may invalidate the pointer
  // that getenv returned. Afterwards the pointer serves only to tell whether TZ was set.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // POSIX zone strings count hours west of UTC, so the sign is the reverse of the usual one:
  // "<+10>-10" is a zone named +10 that runs ten hours ahead. The second number of each pair is
  // the offset in the usual sense.
  for (auto [zone, hours] : {std::pair{"<+10>-10", 10}, std::pair{"<-05>5", -5}}) {
    setenv("TZ", zone, 1);
    // Makes the C library take up the changed TZ value before any local time is asked for.
    tzset();
    // The zone's time read from the clock before and after, as DateNow reads
    // it (25569 = 01.01.1970): the value lies between the two.
    auto local = [h = hours](std::time_t t) { return static_cast<double>(t) / 86400.0 + 25569.0 + h / 24.0; };
    // Two readings bracket the call because the clock may tick over in between; comparing with a
    // single reading would fail now and then.
    const std::time_t before = std::time(nullptr);
    DATE now = DateNow();
    const std::time_t after = std::time(nullptr);
    // A thousandth of a second only absorbs the rounding of the two ways of
    // computing the same second.
    EXPECT_GE(now, local(before) - 1e-3 * kSecond) << zone;
    EXPECT_LE(now, local(after) + 1e-3 * kSecond) << zone;
    // DateNow has no fraction of a second: times 86400 it must be a whole number, give or take the
    // rounding of the double.
    EXPECT_NEAR(now * 86400, std::round(now * 86400), 1e-3) << "whole seconds";
  }
  // The checks above are EXPECTs, which do not leave the test, so this point is reached even after
  // a failure. A variable that was not set is removed again, because an empty TZ is not the same
  // as none.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Later tests in the process must see the restored zone, so it is loaded once more.
  tzset();
}

}  // namespace
