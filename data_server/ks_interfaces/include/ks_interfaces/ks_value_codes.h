// IKSValueCodes: the free codes of a variable's value dictionary, for
// clients that add a typed text under the first free code from some start
// (the card grids add new surnames and names from code 100 up). Asking
// AddValue code by code, or walking the values, costs a call per value
// already there; this answers from the dictionary's ordered codes at once.
//
// A variable answers QueryInterface for it. Not part of the type library:
// early-bound C++ clients of the same process only. The answer always
// reflects the dictionary as it stands (after AddValue, RemoveValue,
// ChangeValuesCode, a retype and a load alike).
//
// Conventions shared by all data server interfaces: ks_fwd.h.
// Threading: single-threaded; call only from the client's UI thread.
#pragma once

#include "com/unknown.h"
#include "ks_interfaces/ks_fwd.h"

struct IKSValueCodes : IUnknown {
  COM_INTERFACE(IKSValueCodes, IUnknown, "3E7C9B42-5A1D-4C8E-9F06-B2D41E7A5C93")

  // The smallest code c >= nFrom (nFrom of 0 or less counts as 1) that no
  // value of the dictionary has, in *pnCode. S_OK; KS_S_NO_DICTIONARY (code
  // 0) for a variable without VT_SELECT; E_FAIL (code 0) when no positive
  // code is left; KS_E_NULL_POINTER.
  virtual HRESULT GetFreeCode(com::LONG nFrom, com::LONG* pnCode) = 0;
};
inline constexpr IID IID_IKSValueCodes = IKSValueCodes::kIid;
