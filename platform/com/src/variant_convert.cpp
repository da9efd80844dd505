// VariantChangeType and the text forms of numbers and dates.
//
// Every conversion follows one fixed set of Russian conventions, whatever
// LANG or LC_ALL say: nothing here calls printf, strtod or any other routine
// that reads the process locale (numbers go through std::to_chars and
// std::from_chars, which never do).
//
//   numbers -> text   "," as the decimal separator; doubles with 15
//                     significant digits and floats with 7, in the shortest
//                     form "%.15G" / "%.7G" would give ("1,5", "100",
//                     "1E+20", "1,5E-07"); -0 is "0"; currency exactly, up
//                     to four decimals
//   text -> numbers   optional blanks around; optional sign; "," or "." as
//                     the decimal separator; optional exponent; no thousands
//                     separators. Text becomes an integer or currency from
//                     its exact decimal value, rounded half to even ("2,5"
//                     -> 2, "1,5" -> 2)
//   dates -> text     "dd.mm.yyyy", then " hh:mm:ss" only when the time,
//                     rounded to the second, is not midnight
//   text -> dates     "d.m.yyyy" or "d.m.yy" with ".", "/" or "-" (the same
//                     one twice), or "yyyy-mm-dd"; optionally followed by
//                     blanks and "h:mm" or "h:mm:ss". Years of one or two
//                     digits: 00-29 are 2000-2029, 30-99 are 1930-1999.
//                     A date that is not in the calendar (31.02.2001) or a
//                     time out of range is DISP_E_TYPEMISMATCH; a year outside
//                     100..9999 is DISP_E_OVERFLOW
//   reals -> integers rounded half to even; NaN, infinity or a value out of
//                     the target's range is DISP_E_OVERFLOW
//   booleans          VARIANT_TRUE (-1) and VARIANT_FALSE (0) as numbers.
//                     To text they are "-1" and "0" by default, so that the
//                     text converts back to the same boolean and to the same
//                     number; with VARIANT_ALPHABOOL they are "True" and
//                     "False". From text: "True"/"False" and
//                     "Истина"/"Ложь" in any letter case, or any number
//                     (non-zero is true). A boolean is -1 as a number, so
//                     true does not fit an unsigned type (DISP_E_OVERFLOW).
//
// Empty and null: VT_EMPTY becomes 0, false, the date 0 or an empty
// (non-null) string; anything converts to VT_EMPTY (the destination is
// cleared); VT_NULL converts only to VT_NULL and VT_EMPTY, and only VT_NULL and
// VT_EMPTY convert to VT_NULL. A null BSTR reads as an empty string, and an
// empty or blank text is no number and no date (DISP_E_TYPEMISMATCH).
//
// VT_ERROR, VT_UNKNOWN, VT_DISPATCH, VT_DECIMAL, arrays and references
// convert only to their own type (a copy) and to VT_EMPTY; anything else is
// DISP_E_TYPEMISMATCH. Type numbers the layer does not know are
// DISP_E_BADVARTYPE.

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "com/oledate.h"
#include "com/variant.h"
#include "variant_types.h"

namespace {

using Int128 = __int128;
using UInt128 = unsigned __int128;

// ---- types ----------------------------------------------------------------

// Types that take part in value conversions (besides VT_EMPTY and VT_NULL).
bool IsValueType(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BOOL:
    case VT_BSTR:
      return true;
    default:
      return false;
  }
}

// ---- text scanning --------------------------------------------------------

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0x00A0; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// ---- exact decimal numbers --------------------------------------------------

// A number read from text: digits × 10^exponent. The digits have no leading
// or trailing zeros; zero has no digits.
struct Decimal {
  bool negative = false;
  std::string digits;
  long long exponent = 0;
};

// [blanks] [+|-] digits [(,|.) digits] [(e|E) [+|-] digits] [blanks], with
// at least one digit before the exponent.
bool ParseDecimal(std::u16string_view s, Decimal* out) {
  s = Trim(s);
  Decimal d;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) d.negative = s[i++] == u'-';
  bool any_digit = false;
  long long fraction_digits = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    d.digits.push_back(static_cast<char>(s[i]));
    any_digit = true;
  }
  if (i < s.size() && (s[i] == u',' || s[i] == u'.')) {
    for (++i; i < s.size() && IsDigit(s[i]); ++i) {
      d.digits.push_back(static_cast<char>(s[i]));
      ++fraction_digits;
      any_digit = true;
    }
  }
  if (!any_digit) return false;
  long long exponent = 0;
  if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative_exponent = s[i++] == u'-';
    if (i == s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && IsDigit(s[i]); ++i)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - u'0');  // saturates
    if (negative_exponent) exponent = -exponent;
  }
  if (i != s.size()) return false;

  std::size_t first = d.digits.find_first_not_of('0');
  if (first == std::string::npos) {
    d.digits.clear();
    d.exponent = 0;
  } else {
    std::size_t last = d.digits.find_last_not_of('0');
    d.exponent = exponent - fraction_digits + static_cast<long long>(d.digits.size() - 1 - last);
    d.digits = d.digits.substr(first, last - first + 1);
  }
  *out = std::move(d);
  return true;
}

// Position of the leading digit: the value lies in [10^top, 10^(top+1)).
long long TopExponent(const Decimal& d) { return d.exponent + static_cast<long long>(d.digits.size()) - 1; }

HRESULT DecimalToDouble(const Decimal& d, double* out) {
  const double zero = d.negative ? -0.0 : 0.0;
  if (d.digits.empty()) {
    *out = zero;
    return S_OK;
  }
  long long top = TopExponent(d);
  if (top > 400) return DISP_E_OVERFLOW;
  if (top < -400) {
    *out = zero;
    return S_OK;
  }
  std::string text = d.digits;
  char exponent[24];
  auto er = std::to_chars(exponent, exponent + sizeof exponent, d.exponent);
  text.push_back('e');
  text.append(exponent, er.ptr);
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::scientific);
  if (r.ec == std::errc::result_out_of_range) {
    if (top >= 0) return DISP_E_OVERFLOW;
    v = 0;  // below the smallest subnormal
  } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return DISP_E_TYPEMISMATCH;
  }
  if (!std::isfinite(v)) return DISP_E_OVERFLOW;
  *out = d.negative ? -v : v;
  return S_OK;
}

// The value × 10^scale, rounded half to even. False when it has more than
// 38 digits (far beyond any target).
bool DecimalToScaled(const Decimal& d, int scale, Int128* out) {
  if (d.digits.empty()) {
    *out = 0;
    return true;
  }
  const long long n = static_cast<long long>(d.digits.size());
  const long long shift = d.exponent + scale;
  const long long integer_digits = n + shift;
  if (integer_digits > 38) return false;
  const long long kept = shift >= 0 ? n : (integer_digits > 0 ? integer_digits : 0);
  UInt128 magnitude = 0;
  for (long long k = 0; k < kept; ++k) magnitude = magnitude * 10 + static_cast<unsigned>(d.digits[k] - '0');
  for (long long k = 0; k < shift; ++k) magnitude *= 10;
  if (shift < 0 && integer_digits >= 0) {
    // The first dropped digit decides; digits after it are never all zero
    // (trailing zeros were removed). With integer_digits < 0 the first
    // dropped digit is an implied 0, so the value rounds down.
    char first = d.digits[kept];
    bool more = kept + 1 < n;
    if (first > '5' || (first == '5' && (more || (magnitude & 1)))) ++magnitude;
  }
  *out = d.negative ? -static_cast<Int128>(magnitude) : static_cast<Int128>(magnitude);
  return true;
}

// ---- rounding ---------------------------------------------------------------

double RoundHalfEven(double v) {
  double f = std::floor(v);
  double diff = v - f;  // exact
  if (diff > 0.5) return f + 1;
  if (diff < 0.5) return f;
  return std::fmod(f, 2.0) == 0 ? f : f + 1;
}

// A real rounded to an integer; false for NaN, infinity and values far
// beyond 64 bits.
bool RealToInteger(double v, Int128* out) {
  if (!std::isfinite(v)) return false;
  double r = RoundHalfEven(v);
  if (std::fabs(r) > 4e19) return false;
  *out = static_cast<Int128>(r);
  return true;
}

// Currency (value × 10,000) to an integer, rounded half to even.
Int128 CurrencyToInteger(LONGLONG cy) {
  Int128 q = cy / 10000, r = cy % 10000;
  if (r > 5000 || (r == 5000 && (q & 1))) ++q;
  if (r < -5000 || (r == -5000 && (q & 1))) --q;
  return q;
}

// ---- formatting -------------------------------------------------------------

std::string FormatReal(double v, int precision) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  if (v == 0) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision - 1);
  // buf holds [-]d[.ddd]e(+|-)dd
  std::string_view sci(buf, r.ptr - buf);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= precision) {
    out += digits[0];
    if (digits.size() > 1) {
      out += ',';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "E-" : "E+";
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    char exp_buf[8];
    out.append(exp_buf, std::to_chars(exp_buf, exp_buf + sizeof exp_buf, magnitude).ptr);
  } else if (exponent >= 0) {
    std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
      out += digits;
      out.append(integer_digits - digits.size(), '0');
    } else {
      out.append(digits, 0, integer_digits);
      out += ',';
      out.append(digits, integer_digits);
    }
  } else {
    out += "0,";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string FormatInteger(Int128 v) {
  UInt128 magnitude = v < 0 ? -static_cast<UInt128>(v) : static_cast<UInt128>(v);
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude);
  if (v < 0) *--p = '-';
  return std::string(p, buf + sizeof buf);
}

// Currency exactly: the integer part and up to four decimals.
std::string FormatCurrency(LONGLONG cy) {
  Int128 v = cy;
  UInt128 magnitude = v < 0 ? static_cast<UInt128>(-v) : static_cast<UInt128>(v);
  std::string out = FormatInteger(static_cast<Int128>(magnitude / 10000));
  if (v < 0) out.insert(out.begin(), '-');
  auto fraction = static_cast<unsigned>(magnitude % 10000);
  if (fraction) {
    char buf[5] = {char('0' + fraction / 1000), char('0' + fraction / 100 % 10), char('0' + fraction / 10 % 10),
                   char('0' + fraction % 10), 0};
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += ',';
    out += f;
  }
  return out;
}

bool FormatDateChecked(DATE d, std::u16string* out) {
  DateParts p;
  if (!PartsFromDate(d, &p)) return false;
  char buf[32];
  auto two = [](char* at, int v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  two(buf, p.day);
  buf[2] = '.';
  two(buf + 3, p.month);
  buf[5] = '.';
  two(buf + 6, p.year / 100);
  two(buf + 8, p.year % 100);
  std::size_t len = 10;
  if (p.hour || p.minute || p.second) {
    buf[10] = ' ';
    two(buf + 11, p.hour);
    buf[13] = ':';
    two(buf + 14, p.minute);
    buf[16] = ':';
    two(buf + 17, p.second);
    len = 19;
  }
  *out = Widen(std::string_view(buf, len));
  return true;
}

// ---- dates from text --------------------------------------------------------

// Reads a run of digits at s[*i]; false when there is none or when it is
// longer than max_digits.
bool ReadField(std::u16string_view s, std::size_t* i, int max_digits, int* value, int* digits) {
  int v = 0, n = 0;
  while (*i < s.size() && IsDigit(s[*i])) {
    if (++n > max_digits) return false;
    v = v * 10 + (s[*i] - u'0');
    ++*i;
  }
  *value = v;
  *digits = n;
  return n > 0;
}

HRESULT ParseDateText(std::u16string_view s, DATE* out) {
  s = Trim(s);
  std::size_t i = 0;
  int a, b, c, na, nb, nc;
  if (!ReadField(s, &i, 4, &a, &na) || i == s.size()) return DISP_E_TYPEMISMATCH;
  char16_t separator = s[i++];
  if (separator != u'.' && separator != u'/' && separator != u'-') return DISP_E_TYPEMISMATCH;
  if (!ReadField(s, &i, 2, &b, &nb)) return DISP_E_TYPEMISMATCH;
  if (i == s.size() || s[i++] != separator) return DISP_E_TYPEMISMATCH;
  if (!ReadField(s, &i, 4, &c, &nc)) return DISP_E_TYPEMISMATCH;

  DateParts p;
  if (na == 4 && separator == u'-') {  // yyyy-mm-dd
    if (nc > 2) return DISP_E_TYPEMISMATCH;
    p.year = a;
    p.month = b;
    p.day = c;
  } else {
    if (na > 2) return DISP_E_TYPEMISMATCH;
    p.day = a;
    p.month = b;
    p.year = nc <= 2 ? (c < 30 ? 2000 + c : 1900 + c) : c;
  }

  if (i < s.size()) {
    if (!IsBlank(s[i])) return DISP_E_TYPEMISMATCH;
    while (i < s.size() && IsBlank(s[i])) ++i;
    int n;
    if (!ReadField(s, &i, 2, &p.hour, &n)) return DISP_E_TYPEMISMATCH;
    if (i == s.size() || s[i++] != u':') return DISP_E_TYPEMISMATCH;
    if (!ReadField(s, &i, 2, &p.minute, &n)) return DISP_E_TYPEMISMATCH;
    if (i < s.size() && s[i] == u':') {
      ++i;
      if (!ReadField(s, &i, 2, &p.second, &n)) return DISP_E_TYPEMISMATCH;
    }
    if (i != s.size()) return DISP_E_TYPEMISMATCH;
  }

  if (p.month < 1 || p.month > 12 || p.day < 1 || p.hour > 23 || p.minute > 59 || p.second > 59)
    return DISP_E_TYPEMISMATCH;
  if (p.year < 100) return DISP_E_OVERFLOW;
  if (!IsValidCalendarDate(p.year, p.month, p.day)) return DISP_E_TYPEMISMATCH;
  return DateFromParts(p, out) ? S_OK : DISP_E_OVERFLOW;
}

// ---- booleans from text -----------------------------------------------------

char16_t FoldCase(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c + 32;
  if (c >= 0x0410 && c <= 0x042F) return c + 32;  // А..Я
  if (c == 0x0401) return 0x0451;                 // Ё
  return c;
}

bool EqualsFolded(std::u16string_view s, std::u16string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (FoldCase(s[i]) != lower[i]) return false;
  return true;
}

HRESULT ParseBool(std::u16string_view s, bool* out) {
  std::u16string_view t = Trim(s);
  if (EqualsFolded(t, u"true") || EqualsFolded(t, u"истина")) {
    *out = true;
    return S_OK;
  }
  if (EqualsFolded(t, u"false") || EqualsFolded(t, u"ложь")) {
    *out = false;
    return S_OK;
  }
  Decimal d;
  if (!ParseDecimal(t, &d)) return DISP_E_TYPEMISMATCH;
  *out = !d.digits.empty();
  return S_OK;
}

// ---- the source value -------------------------------------------------------

enum class Kind { Empty, Integer, Real, Currency, Text };

struct Source {
  Kind kind = Kind::Empty;
  VARTYPE vt = VT_EMPTY;
  Int128 integer = 0;  // booleans as -1 and 0
  double real = 0;
  LONGLONG currency = 0;
  std::u16string_view text;
};

Source Make(VARTYPE vt, Kind kind) {
  Source s;
  s.vt = vt;
  s.kind = kind;
  return s;
}
Source IntegerSource(VARTYPE vt, Int128 v) {
  Source s = Make(vt, Kind::Integer);
  s.integer = v;
  return s;
}
Source RealSource(VARTYPE vt, double v) {
  Source s = Make(vt, Kind::Real);
  s.real = v;
  return s;
}

Source ReadSource(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1:
      return IntegerSource(v.vt, v.cVal);
    case VT_UI1:
      return IntegerSource(v.vt, v.bVal);
    case VT_I2:
      return IntegerSource(v.vt, v.iVal);
    case VT_UI2:
      return IntegerSource(v.vt, v.uiVal);
    case VT_I4:
      return IntegerSource(v.vt, v.lVal);
    case VT_UI4:
      return IntegerSource(v.vt, v.ulVal);
    case VT_INT:
      return IntegerSource(v.vt, v.intVal);
    case VT_UINT:
      return IntegerSource(v.vt, v.uintVal);
    case VT_I8:
      return IntegerSource(v.vt, v.llVal);
    case VT_UI8:
      return IntegerSource(v.vt, v.ullVal);
    case VT_BOOL:
      return IntegerSource(v.vt, v.boolVal ? -1 : 0);
    case VT_R4:
      return RealSource(v.vt, v.fltVal);
    case VT_R8:
      return RealSource(v.vt, v.dblVal);
    case VT_DATE:
      return RealSource(v.vt, v.date);
    case VT_CY: {
      Source s = Make(v.vt, Kind::Currency);
      s.currency = v.cyVal.int64;
      return s;
    }
    case VT_BSTR: {
      Source s = Make(v.vt, Kind::Text);
      s.text = BstrView(v.bstrVal);
      return s;
    }
    default:
      return Make(v.vt, Kind::Empty);
  }
}

// The value as an integer count of units of 10^-scale (scale 0: whole
// numbers; 4: currency), rounded half to even, within lo..hi.
HRESULT ToScaled(const Source& s, int scale, Int128 lo, Int128 hi, Int128* out) {
  const Int128 factor = scale == 4 ? 10000 : 1;
  Int128 v = 0;
  switch (s.kind) {
    case Kind::Empty:
      break;
    case Kind::Integer:
      v = s.integer * factor;
      break;
    case Kind::Real:
      if (!RealToInteger(s.real * static_cast<double>(factor), &v)) return DISP_E_OVERFLOW;
      break;
    case Kind::Currency:
      v = scale == 4 ? Int128(s.currency) : CurrencyToInteger(s.currency);
      break;
    case Kind::Text: {
      Decimal d;
      if (!ParseDecimal(s.text, &d)) return DISP_E_TYPEMISMATCH;
      if (!DecimalToScaled(d, scale, &v)) return DISP_E_OVERFLOW;
      break;
    }
  }
  if (v < lo || v > hi) return DISP_E_OVERFLOW;
  *out = v;
  return S_OK;
}

HRESULT ToInteger(const Source& s, Int128 lo, Int128 hi, Int128* out) { return ToScaled(s, 0, lo, hi, out); }

HRESULT ToReal(const Source& s, double* out) {
  switch (s.kind) {
    case Kind::Empty:
      *out = 0;
      return S_OK;
    case Kind::Integer:
      *out = static_cast<double>(s.integer);
      return S_OK;
    case Kind::Real:
      *out = s.real;
      return S_OK;
    case Kind::Currency:
      *out = static_cast<double>(s.currency) / 10000.0;
      return S_OK;
    case Kind::Text: {
      Decimal d;
      if (!ParseDecimal(s.text, &d)) return DISP_E_TYPEMISMATCH;
      return DecimalToDouble(d, out);
    }
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT ToFloat(const Source& s, float* out) {
  double v;
  HRESULT hr = ToReal(s, &v);
  if (FAILED(hr)) return hr;
  // Values that round to the largest float still fit; from half a unit
  // above it (2^128 - 2^103) on they would become infinity.
  constexpr double kLimit = 340282356779733661637539395458142568448.0;
  constexpr double kLargest = std::numeric_limits<float>::max();
  if (std::isfinite(v) && std::fabs(v) >= kLimit) return DISP_E_OVERFLOW;
  if (std::isfinite(v) && std::fabs(v) > kLargest) v = v < 0 ? -kLargest : kLargest;
  *out = static_cast<float>(v);
  return S_OK;
}

HRESULT ToDate(const Source& s, DATE* out) {
  if (s.kind == Kind::Text) return ParseDateText(s.text, out);
  double v;
  HRESULT hr = ToReal(s, &v);
  if (FAILED(hr)) return hr;
  DateParts p;
  if (!PartsFromDate(v, &p)) return DISP_E_OVERFLOW;
  *out = v;
  return S_OK;
}

HRESULT ToCurrency(const Source& s, LONGLONG* out) {
  Int128 v = 0;
  HRESULT hr = ToScaled(s, 4, -(Int128(1) << 63), (Int128(1) << 63) - 1, &v);
  if (SUCCEEDED(hr)) *out = static_cast<LONGLONG>(v);
  return hr;
}

HRESULT ToBool(const Source& s, bool* out) {
  switch (s.kind) {
    case Kind::Empty:
      *out = false;
      return S_OK;
    case Kind::Integer:
      *out = s.integer != 0;
      return S_OK;
    case Kind::Real:
      if (std::isnan(s.real)) return DISP_E_OVERFLOW;
      *out = s.real != 0;
      return S_OK;
    case Kind::Currency:
      *out = s.currency != 0;
      return S_OK;
    case Kind::Text:
      return ParseBool(s.text, out);
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT ToText(const Source& s, USHORT flags, std::u16string* out) {
  switch (s.kind) {
    case Kind::Empty:
      out->clear();
      return S_OK;
    case Kind::Integer:
      if (s.vt == VT_BOOL)
        *out = flags & VARIANT_ALPHABOOL ? (s.integer ? u"True" : u"False") : (s.integer ? u"-1" : u"0");
      else
        *out = Widen(FormatInteger(s.integer));
      return S_OK;
    case Kind::Real:
      if (s.vt == VT_DATE) return FormatDateChecked(s.real, out) ? S_OK : DISP_E_OVERFLOW;
      *out = Widen(FormatReal(s.real, s.vt == VT_R4 ? 7 : 15));
      return S_OK;
    case Kind::Currency:
      *out = Widen(FormatCurrency(s.currency));
      return S_OK;
    case Kind::Text:
      *out = std::u16string(s.text);
      return S_OK;
  }
  return DISP_E_TYPEMISMATCH;
}

struct IntegerRange {
  Int128 lo, hi;
};

IntegerRange RangeOf(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
      return {-128, 127};
    case VT_UI1:
      return {0, 255};
    case VT_I2:
      return {-32768, 32767};
    case VT_UI2:
      return {0, 65535};
    case VT_I4:
    case VT_INT:
      return {-(Int128(1) << 31), (Int128(1) << 31) - 1};
    case VT_UI4:
    case VT_UINT:
      return {0, (Int128(1) << 32) - 1};
    case VT_I8:
      return {-(Int128(1) << 63), (Int128(1) << 63) - 1};
    default:
      return {0, (Int128(1) << 64) - 1};  // VT_UI8
  }
}

// Converts between value types (both in IsValueType or the source VT_EMPTY)
// into *result, which owns what it holds on success.
HRESULT ConvertValue(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* result) {
  const Source s = ReadSource(src);
  VARIANT r;
  VariantInit(&r);
  r.vt = vt;
  HRESULT hr = S_OK;
  switch (vt) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8: {
      IntegerRange range = RangeOf(vt);
      Int128 v = 0;
      hr = ToInteger(s, range.lo, range.hi, &v);
      if (FAILED(hr)) return hr;
      switch (vt) {
        case VT_I1:
          r.cVal = static_cast<signed char>(v);
          break;
        case VT_UI1:
          r.bVal = static_cast<BYTE>(v);
          break;
        case VT_I2:
          r.iVal = static_cast<SHORT>(v);
          break;
        case VT_UI2:
          r.uiVal = static_cast<USHORT>(v);
          break;
        case VT_I4:
          r.lVal = static_cast<LONG>(v);
          break;
        case VT_UI4:
          r.ulVal = static_cast<ULONG>(v);
          break;
        case VT_INT:
          r.intVal = static_cast<INT>(v);
          break;
        case VT_UINT:
          r.uintVal = static_cast<UINT>(v);
          break;
        case VT_I8:
          r.llVal = static_cast<LONGLONG>(v);
          break;
        default:
          r.ullVal = static_cast<ULONGLONG>(v);
          break;
      }
      break;
    }
    case VT_R4:
      hr = ToFloat(s, &r.fltVal);
      break;
    case VT_R8:
      hr = ToReal(s, &r.dblVal);
      break;
    case VT_DATE:
      hr = ToDate(s, &r.date);
      break;
    case VT_CY:
      hr = ToCurrency(s, &r.cyVal.int64);
      break;
    case VT_BOOL: {
      bool b = false;
      hr = ToBool(s, &b);
      r.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    }
    case VT_BSTR: {
      std::u16string text;
      hr = ToText(s, flags, &text);
      if (FAILED(hr)) return hr;
      r.bstrVal = SysAllocStringView(text);
      if (!r.bstrVal) return E_OUTOFMEMORY;
      break;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
  if (FAILED(hr)) return hr;
  std::memcpy(result, &r, sizeof r);
  return S_OK;
}

// Puts value (owned) into *dest, clearing what dest held.
HRESULT Commit(VARIANT* dest, VARIANT* value) {
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(value);
    return hr;
  }
  std::memcpy(dest, value, sizeof *value);
  return S_OK;
}

HRESULT ChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  if (!IsValidVarType(src->vt) || !IsValidVarType(vt)) return DISP_E_BADVARTYPE;
  if (vt == VT_EMPTY) return VariantClear(dest);
  if (src->vt == vt) {
    if (dest == src) return S_OK;
    VARIANT copy;
    VariantInit(&copy);
    HRESULT hr = VariantCopy(&copy, src);
    if (FAILED(hr)) return hr;
    return Commit(dest, &copy);
  }
  VARIANT result;
  VariantInit(&result);
  if (vt == VT_NULL) {
    if (src->vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
    result.vt = VT_NULL;
    return Commit(dest, &result);
  }
  if ((src->vt != VT_EMPTY && !IsValueType(src->vt)) || !IsValueType(vt)) return DISP_E_TYPEMISMATCH;
  HRESULT hr = ConvertValue(*src, flags, vt, &result);
  if (FAILED(hr)) return hr;
  return Commit(dest, &result);
}

}  // namespace

HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT wFlags, VARTYPE vt) {
  try {
    return ChangeType(pvargDest, pvarSrc, wFlags, vt);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

std::u16string FormatDouble(double v) { return Widen(FormatReal(v, 15)); }

// Empty for a value outside 01.01.0100 .. 31.12.9999 or not finite.
std::u16string FormatDate(DATE d) {
  std::u16string out;
  if (!FormatDateChecked(d, &out)) out.clear();
  return out;
}

HRESULT ParseDouble(std::u16string_view s, double* out) {
  Decimal d;
  if (!ParseDecimal(s, &d)) return DISP_E_TYPEMISMATCH;
  return DecimalToDouble(d, out);
}

HRESULT ParseDate(std::u16string_view s, DATE* out) { return ParseDateText(s, out); }
