/*
 * Manages the lifetime of VARIANT values: which type tags are valid, and how a value is cleared,
 * copied and moved. VariantClear and VariantCopy hold the ownership rules for strings, interfaces
 * and arrays, and _variant_t builds on them. Moves copy the raw bytes and then reset the source to
 * VT_EMPTY, so that one owner remains. A VARIANT must be initialized before it is cleared or used
 * as a copy destination, because its old tag decides what is freed.
 */
#include "com/variant.h"

#include <cstring>

#include "com/com_error.h"
#include "com/dispatch.h"
#include "com/safearray.h"
#include "variant_types.h"

bool IsKnownBaseType(VARTYPE t) {
  switch (t) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool IsValidVarType(VARTYPE vt) {
  // A reference may point to a VARIANT, so VT_BYREF | VT_VARIANT passes here although plain
  // VT_VARIANT is refused below.
  if (vt & VT_BYREF) return IsKnownBaseType(vt & ~(VT_BYREF | VT_ARRAY));
  if (vt & VT_ARRAY) {
    VARTYPE elem = vt & ~VT_ARRAY;
    return elem == 0 || elem == VT_VARIANT;  // only arrays of VARIANT exist here
  }
  return IsKnownBaseType(vt) && vt != VT_VARIANT;
}

void VariantInit(VARIANT* pvarg) {
  if (!pvarg) return;
  std::memset(pvarg, 0, sizeof *pvarg);
  pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  // The types that own nothing and are met most (every cell read passes
  // through here): no type check and nothing to free.
  switch (pvarg->vt) {
    case VT_EMPTY:
    case VT_I4:
    case VT_R8:
    case VT_DATE:
      VariantInit(pvarg);
      return S_OK;
    default:
      break;
  }
  // An unknown tag gives no clue to what the value owns, so it is reported and the VARIANT stays
  // as it was.
  if (!IsValidVarType(pvarg->vt)) return DISP_E_BADVARTYPE;
  // A VT_BYREF value points at storage that belongs to someone else, so only the tag and pointer
  // are reset.
  if (!(pvarg->vt & VT_BYREF)) {
    if (pvarg->vt & VT_ARRAY) {
      if (pvarg->parray) SafeArrayDestroy(pvarg->parray);
    } else if (pvarg->vt == VT_BSTR) {
      SysFreeString(pvarg->bstrVal);
    } else if (pvarg->vt == VT_UNKNOWN) {
      if (pvarg->punkVal) pvarg->punkVal->Release();
    } else if (pvarg->vt == VT_DISPATCH) {
      if (pvarg->pdispVal) pvarg->pdispVal->Release();
    }
  }
  VariantInit(pvarg);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  if (pvargDest == pvargSrc) return S_OK;
  if (!IsValidVarType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  // The copy is completed before the destination is cleared. The source may therefore lie inside
  // the destination's own array, and a failed copy leaves the destination unchanged.
  VARIANT copy;
  std::memcpy(&copy, pvargSrc, sizeof copy);
  if (!(pvargSrc->vt & VT_BYREF)) {
    if (pvargSrc->vt & VT_ARRAY) {
      copy.parray = nullptr;
      if (pvargSrc->parray) {
        HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
        if (FAILED(hr)) return hr;
      }
    } else if (pvargSrc->vt == VT_BSTR) {
      if (pvargSrc->bstrVal) {
        // Copying by stored length keeps zero characters inside the string, where a scan for the
        // terminator would cut it short.
        copy.bstrVal = SysAllocStringLen(pvargSrc->bstrVal, SysStringLen(pvargSrc->bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;
      }
    } else if (pvargSrc->vt == VT_UNKNOWN) {
      if (copy.punkVal) copy.punkVal->AddRef();
    } else if (pvargSrc->vt == VT_DISPATCH) {
      if (copy.pdispVal) copy.pdispVal->AddRef();
    }
  }
  HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    // The destination refused to be cleared, so the string, array or reference just acquired for
    // the copy has to be given back.
    VariantClear(&copy);
    return hr;
  }
  std::memcpy(pvargDest, &copy, sizeof copy);
  return S_OK;
}

_variant_t::_variant_t(const VARIANT& v) {
  // VariantCopy clears its destination, so the tag must be valid before the call.
  VariantInit(this);
  COM_CHECK(VariantCopy(this, &v));
}

_variant_t::_variant_t(_variant_t&& v) noexcept {
  std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&v), sizeof(VARIANT));
  VariantInit(&v);
}

_variant_t::_variant_t(LONG l, VARTYPE type) {
  VariantInit(this);
  switch (type) {
    case VT_I4:
      vt = VT_I4;
      lVal = l;
      break;
    case VT_INT:
      vt = VT_INT;
      intVal = l;
      break;
    case VT_ERROR:
      vt = VT_ERROR;
      scode = l;
      break;
    case VT_BOOL:
      vt = VT_BOOL;
      // Any nonzero number is normalized: 5 is stored as VARIANT_TRUE, not as 5.
      boolVal = l ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    default:
      COM_THROW(E_INVALIDARG);
  }
}

_variant_t::_variant_t(double d, VARTYPE type) {
  VariantInit(this);
  if (type != VT_R8 && type != VT_DATE) COM_THROW(E_INVALIDARG);
  vt = type;
  dblVal = d;
}

_variant_t::_variant_t(const char16_t* s) {
  VariantInit(this);
  vt = VT_BSTR;
  bstrVal = SysAllocString(s);
  // A null s is no error; it yields VT_BSTR with a null string. Null counts as out of memory only
  // when there was text to copy.
  if (s && !bstrVal) COM_THROW(E_OUTOFMEMORY);
}

_variant_t::_variant_t(std::u16string_view s) {
  VariantInit(this);
  vt = VT_BSTR;
  bstrVal = SysAllocStringView(s);
  // Even an empty view allocates a string of length 0, so null here does mean failure.
  if (!bstrVal) COM_THROW(E_OUTOFMEMORY);
}

_variant_t::_variant_t(const _bstr_t& s) {
  VariantInit(this);
  vt = VT_BSTR;
  bstrVal = s.copy();
  if (!s.IsNull() && !bstrVal) COM_THROW(E_OUTOFMEMORY);
}

_variant_t::_variant_t(bool b) {
  VariantInit(this);
  vt = VT_BOOL;
  boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
}

_variant_t::_variant_t(IUnknown* p, bool fAddRef) {
  VariantInit(this);
  vt = VT_UNKNOWN;
  punkVal = p;
  // With fAddRef false the object takes over the caller's reference, which the caller must then
  // not release.
  if (p && fAddRef) p->AddRef();
}

// The cast selects the VARIANT overload; without it this operator would call itself forever.
_variant_t& _variant_t::operator=(const _variant_t& v) { return *this = static_cast<const VARIANT&>(v); }

_variant_t& _variant_t::operator=(const VARIANT& v) {
  COM_CHECK(VariantCopy(this, &v));
  return *this;
}

_variant_t& _variant_t::operator=(_variant_t&& v) noexcept {
  // On self-assignment, clearing would destroy the very value about to be moved.
  if (this != &v) {
    VariantClear(this);
    std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&v), sizeof(VARIANT));
    VariantInit(&v);
  }
  return *this;
}

void _variant_t::Attach(VARIANT& v) {
  // Takes over the contents of v without copying or AddRef, and leaves v empty.
  VariantClear(this);
  std::memcpy(static_cast<VARIANT*>(this), &v, sizeof(VARIANT));
  VariantInit(&v);
}

// Ownership passes to the caller, who must clear the returned VARIANT.
VARIANT _variant_t::Detach() {
  VARIANT v;
  std::memcpy(&v, static_cast<VARIANT*>(this), sizeof(VARIANT));
  VariantInit(this);
  return v;
}

void _variant_t::ChangeType(VARTYPE type, const VARIANT* src) {
  // A null src converts in place, which works because VariantChangeType builds the result before
  // clearing the destination. Flags of 0 turn a boolean into "-1" or "0" when the target is text.
  COM_CHECK(VariantChangeType(this, src ? src : this, 0, type));
}
