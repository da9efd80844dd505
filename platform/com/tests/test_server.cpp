// A tiny server library for the class registry tests: serves one class,
// CLSID_TestCounter, through its exported DllGetClassObject.
#include "test_interfaces.h"

namespace {
class Counter : public ComObject<Counter, ICounter> {
 public:
  HRESULT Invoke(DISPID, const DISPPARAMS*, VARIANT*) override { return DISP_E_MEMBERNOTFOUND; }
  HRESULT Increment(LONG* pnValue) override {
    if (!pnValue) return E_POINTER;
    *pnValue = ++value_;
    return S_OK;
  }

 private:
  LONG value_ = 0;
};

class Factory : public ComObject<Factory, IClassFactory> {
 public:
  // The null check comes first because *ppv is cleared next, so a refused or failed call does not
  // leave an old pointer behind. Each call that passes the checks makes its own Counter, whose
  // count starts at 0.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return MakeObject<Counter>()->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};
}  // namespace

// Any class but CLSID_TestCounter, CLSID_NotServed for one, gets CLASS_E_CLASSNOTAVAILABLE and a
// null *ppv before a factory is made.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != CLSID_TestCounter) return CLASS_E_CLASSNOTAVAILABLE;
  return MakeObject<Factory>()->QueryInterface(riid, ppv);
}
