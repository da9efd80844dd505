// One-dimensional SAFEARRAY of VARIANT: the only array form that crosses the
// data server's interfaces.
#pragma once

#include "com/hresult.h"
#include "com/types.h"
#include "com/variant.h"

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  VARIANT* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

constexpr USHORT FADF_VARIANT = 0x0800;

// Only vt == VT_VARIANT and one dimension are supported; anything else gives
// null. Elements start as VT_EMPTY.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);  // clears every element
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
UINT SafeArrayGetDim(SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
// pv points to a VARIANT; GetElement copies into it (the caller clears it),
// PutElement stores a copy. DISP_E_BADINDEX outside the bounds.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
// Changes the element count, keeping the lower bound; new elements are empty.
HRESULT SafeArrayRedim(SAFEARRAY* psa, const SAFEARRAYBOUND* psaboundNew);

// Number of elements of a one-dimensional array (0 for null).
inline ULONG SafeArrayCount(const SAFEARRAY* psa) { return psa ? psa->rgsabound[0].cElements : 0; }
