// VARIANT: a tagged value with the type numbers of the original platform,
// the functions that initialise, clear, copy and convert it, and the owning
// wrapper _variant_t.
//
// A multi-valued cell travels as a VARIANT whose type word is exactly
// VT_ARRAY (0x2000, no element type) holding a one-dimensional SAFEARRAY of
// VARIANT. Clear and Copy handle that form like VT_ARRAY | VT_VARIANT.
//
// Conversions (VariantChangeType) follow fixed Russian conventions whatever
// the process locale: "," as the decimal separator on output, "," and "."
// accepted on input; dates as "dd.mm.yyyy", followed by " hh:mm:ss" only when
// the time is not zero; two-digit years 00-29 are 2000-2029 and 30-99 are
// 1930-1999; a double becomes an integer by rounding half to even, and a value
// out of the target's range is DISP_E_OVERFLOW.
#pragma once

#include <string>

#include "com/bstr.h"
#include "com/hresult.h"
#include "com/types.h"

struct IUnknown;
struct IDispatch;
struct SAFEARRAY;

enum VARENUM : com::VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
};

struct VARIANT {
  com::VARTYPE vt;
  com::WORD wReserved1;
  com::WORD wReserved2;
  com::WORD wReserved3;
  union {
    com::LONGLONG llVal;
    com::LONG lVal;
    com::BYTE bVal;
    com::SHORT iVal;
    float fltVal;
    double dblVal;
    com::VARIANT_BOOL boolVal;
    com::SCODE scode;
    com::CY cyVal;
    com::DATE date;
    com::BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    signed char cVal;
    com::USHORT uiVal;
    com::ULONG ulVal;
    com::ULONGLONG ullVal;
    com::INT intVal;
    com::UINT uintVal;
    VARIANT* pvarVal;
    void* byref;
  };
};
using VARIANTARG = VARIANT;

// Flags of VariantChangeType.
constexpr com::USHORT VARIANT_NOVALUEPROP = 0x1;
constexpr com::USHORT VARIANT_ALPHABOOL = 0x2;

void VariantInit(VARIANT* pvarg);
// Frees what the value owns (string, array, reference) and sets VT_EMPTY.
HRESULT VariantClear(VARIANT* pvarg);
// Deep copy; clears *pvargDest first.
HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc);
// Converts pvarSrc to vt into pvargDest (which may be pvarSrc). On failure
// the destination is left as it was. Codes: DISP_E_TYPEMISMATCH,
// DISP_E_OVERFLOW, DISP_E_BADVARTYPE, E_OUTOFMEMORY.
HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, com::USHORT wFlags, com::VARTYPE vt);

// Text forms used by the conversions, for callers that format or parse
// values themselves.
std::u16string FormatDouble(double v);  // 15 significant digits, ","
std::u16string FormatDate(com::DATE d);  // "dd.mm.yyyy[ hh:mm:ss]"; empty outside the date range
HRESULT ParseDouble(std::u16string_view s, double* out);
HRESULT ParseDate(std::u16string_view s, com::DATE* out);

// An owned VARIANT.
class _variant_t : public VARIANT {
 public:
  _variant_t() { VariantInit(this); }
  _variant_t(const VARIANT& v);  // NOLINT: deep copy
  _variant_t(const _variant_t& v) : _variant_t(static_cast<const VARIANT&>(v)) {}
  _variant_t(_variant_t&& v) noexcept;
  _variant_t(com::LONG l, com::VARTYPE type = VT_I4);  // NOLINT: VT_I4, VT_INT, VT_ERROR or VT_BOOL
  _variant_t(double d, com::VARTYPE type = VT_R8);     // NOLINT: VT_R8 or VT_DATE
  _variant_t(const char16_t* s);                // NOLINT
  _variant_t(std::u16string_view s);            // NOLINT
  _variant_t(const _bstr_t& s);                 // NOLINT
  _variant_t(bool b);                           // NOLINT
  _variant_t(IUnknown* p, bool fAddRef = true);  // NOLINT
  ~_variant_t() { VariantClear(this); }

  _variant_t& operator=(const _variant_t& v);
  _variant_t& operator=(_variant_t&& v) noexcept;
  _variant_t& operator=(const VARIANT& v);

  static _variant_t Date(com::DATE d) { return _variant_t(d, VT_DATE); }

  void Clear() { VariantClear(this); }
  // Takes over v's value; v is left VT_EMPTY.
  void Attach(VARIANT& v);
  VARIANT Detach();
  // Address for an out parameter; clears what was held.
  VARIANT* GetAddress() {
    VariantClear(this);
    return this;
  }
  // In-place conversion; throws _com_error on failure.
  void ChangeType(com::VARTYPE vt, const VARIANT* src = nullptr);
};
