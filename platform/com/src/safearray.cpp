/*
 * Implements one-dimensional arrays of VARIANT with a chosen lower bound. Make builds the
 * descriptor and its elements, Valid rejects other shapes at the entry points that touch elements,
 * and Offset turns a caller's index into a position in pvData. The array owns its elements: values
 * are copied in and out with VariantCopy. SafeArrayAccessData and SafeArrayUnaccessData must be
 * paired, since a nonzero cLocks blocks destroying and resizing.
 */
#include "com/safearray.h"

#include <limits>
#include <new>

namespace {
bool Valid(const SAFEARRAY* psa) { return psa && psa->cDims == 1 && (psa->fFeatures & FADF_VARIANT); }

SAFEARRAY* Make(LONG lbound, ULONG count) {
  auto* psa = new (std::nothrow) SAFEARRAY{};
  if (!psa) return nullptr;
  psa->cDims = 1;
  psa->fFeatures = FADF_VARIANT;
  psa->cbElements = sizeof(VARIANT);
  psa->rgsabound[0].cElements = count;
  psa->rgsabound[0].lLbound = lbound;
  // An empty array keeps pvData null; the element loops then run zero times.
  if (count) {
    psa->pvData = new (std::nothrow) VARIANT[count];
    if (!psa->pvData) {
      delete psa;
      return nullptr;
    }
    for (ULONG i = 0; i < count; ++i) VariantInit(&psa->pvData[i]);
  }
  return psa;
}

// Index of element i of the array, or -1 outside the bounds.
long long Offset(const SAFEARRAY* psa, LONG index) {
  // Subtracting in 64 bits avoids overflow for distant bounds. With lower bound 5 and 3 elements,
  // index 7 gives 2, while 8 gives 3 and is rejected.
  long long off = static_cast<long long>(index) - psa->rgsabound[0].lLbound;
  if (off < 0 || off >= psa->rgsabound[0].cElements) return -1;
  return off;
}
}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound) {
  if (vt != VT_VARIANT || cDims != 1 || !rgsabound) return nullptr;
  return Make(rgsabound[0].lLbound, rgsabound[0].cElements);
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  if (vt != VT_VARIANT) return nullptr;
  return Make(lLbound, cElements);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (!Valid(psa)) return E_INVALIDARG;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) VariantClear(&psa->pvData[i]);
  delete[] psa->pvData;
  delete psa;
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  if (!Valid(psa)) return E_INVALIDARG;
  SAFEARRAY* copy = Make(psa->rgsabound[0].lLbound, psa->rgsabound[0].cElements);
  if (!copy) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) {
    HRESULT hr = VariantCopy(&copy->pvData[i], &psa->pvData[i]);
    if (FAILED(hr)) {
      // Make set every element to VT_EMPTY, so a half-filled copy can be destroyed like a complete
      // one.
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *ppsaOut = copy;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!Valid(psa) || !pvt) return E_INVALIDARG;
  *pvt = VT_VARIANT;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!Valid(psa) || !plLbound) return E_INVALIDARG;
  if (nDim != 1) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!Valid(psa) || !plUbound) return E_INVALIDARG;
  if (nDim != 1) return DISP_E_BADINDEX;
  // An empty array reports one below its lower bound: lower bound 0 with 0 elements gives -1.
  long long ub = static_cast<long long>(psa->rgsabound[0].lLbound) + psa->rgsabound[0].cElements - 1;
  // Lower bound 2147483647 with 2 elements would end at 2147483648, which LONG cannot hold.
  if (ub > std::numeric_limits<LONG>::max()) return DISP_E_OVERFLOW;
  *plUbound = static_cast<LONG>(ub);
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv) {
  if (!Valid(psa) || !rgIndices || !pv) return E_INVALIDARG;
  long long off = Offset(psa, rgIndices[0]);
  if (off < 0) return DISP_E_BADINDEX;
  auto* out = static_cast<VARIANT*>(pv);
  // The output is initialized, not cleared, so it may be raw memory; a caller reusing a VARIANT
  // must clear it first or lose what it owned.
  VariantInit(out);
  return VariantCopy(out, &psa->pvData[off]);
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv) {
  if (!Valid(psa) || !rgIndices || !pv) return E_INVALIDARG;
  long long off = Offset(psa, rgIndices[0]);
  if (off < 0) return DISP_E_BADINDEX;
  // The array stores its own copy and releases the element's previous value; the caller still owns
  // pv.
  return VariantCopy(&psa->pvData[off], static_cast<const VARIANT*>(pv));
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!Valid(psa) || !ppvData) return E_INVALIDARG;
  // Each successful call adds a lock, so nested accesses need as many SafeArrayUnaccessData calls
  // before the array can be resized or destroyed.
  ++psa->cLocks;
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
  if (!Valid(psa)) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayRedim(SAFEARRAY* psa, const SAFEARRAYBOUND* psaboundNew) {
  if (!Valid(psa) || !psaboundNew) return E_INVALIDARG;
  // Resizing replaces pvData, which would leave a pointer handed out by SafeArrayAccessData
  // dangling.
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  ULONG oldCount = psa->rgsabound[0].cElements;
  ULONG newCount = psaboundNew->cElements;
  VARIANT* data = nullptr;
  if (newCount) {
    // Allocation comes before any change to the old elements, so running out of memory leaves the
    // array intact.
    data = new (std::nothrow) VARIANT[newCount];
    if (!data) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < newCount; ++i) VariantInit(&data[i]);
  }
  // Elements move bitwise; those cut off are cleared.
  for (ULONG i = 0; i < oldCount; ++i) {
    if (i < newCount)
      data[i] = psa->pvData[i];
    else
      VariantClear(&psa->pvData[i]);
  }
  // Ownership of the kept elements has passed to data, so the old storage is freed without
  // clearing them.
  delete[] psa->pvData;
  psa->pvData = data;
  psa->rgsabound[0].cElements = newCount;
  return S_OK;
}
