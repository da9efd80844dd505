// One-dimensional SAFEARRAY of VARIANT: the only array form that crosses the
// data server's interfaces.
#pragma once

#include "com/hresult.h"
#include "com/types.h"
#include "com/variant.h"

struct SAFEARRAYBOUND {
  com::ULONG cElements;
  com::LONG lLbound;
};

struct SAFEARRAY {
  com::USHORT cDims;
  com::USHORT fFeatures;
  com::ULONG cbElements;
  com::ULONG cLocks;
  VARIANT* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

constexpr com::USHORT FADF_VARIANT = 0x0800;

// Only vt == VT_VARIANT and one dimension are supported; anything else gives
// null. Elements start as VT_EMPTY.
SAFEARRAY* SafeArrayCreate(com::VARTYPE vt, com::UINT cDims, const SAFEARRAYBOUND* rgsabound);
SAFEARRAY* SafeArrayCreateVector(com::VARTYPE vt, com::LONG lLbound, com::ULONG cElements);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);  // clears every element
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
com::UINT SafeArrayGetDim(SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, com::VARTYPE* pvt);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, com::UINT nDim, com::LONG* plLbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, com::UINT nDim, com::LONG* plUbound);
// pv points to a VARIANT; GetElement copies into it (the caller clears it),
// PutElement stores a copy. DISP_E_BADINDEX outside the bounds.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const com::LONG* rgIndices, void* pv);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const com::LONG* rgIndices, void* pv);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
// Changes the element count, keeping the lower bound; new elements are empty.
HRESULT SafeArrayRedim(SAFEARRAY* psa, const SAFEARRAYBOUND* psaboundNew);

// Number of elements of a one-dimensional array (0 for null).
inline com::ULONG SafeArrayCount(const SAFEARRAY* psa) { return psa ? psa->rgsabound[0].cElements : 0; }
