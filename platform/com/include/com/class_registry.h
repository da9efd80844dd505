// Creating objects by class identity.
//
// A class becomes creatable in two ways: a component's factory registered in
// this process (RegisterClassFactory), or a shared library registered as the
// server of the class (RegisterInprocServer), which is loaded on first use
// and asked for the factory through its exported DllGetClassObject. A class
// known in neither way gives REGDB_E_CLASSNOTREG.
#pragma once

#include <string>

#include "com/unknown.h"

constexpr com::DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr com::DWORD CLSCTX_ALL = 0x17;

// The exports a shared-library server provides (extern "C").
using DllGetClassObjectFn = HRESULT (*)(REFCLSID rclsid, REFIID riid, void** ppv);
using DllCanUnloadNowFn = HRESULT (*)();

HRESULT CoRegisterClassFactory(REFCLSID rclsid, IClassFactory* factory);
HRESULT CoRevokeClassFactory(REFCLSID rclsid);
// libraryPath is a path or a bare file name (looked up beside the running
// program first, then by the dynamic loader's rules).
HRESULT CoRegisterInprocServer(REFCLSID rclsid, const std::string& libraryPath);
HRESULT CoRevokeInprocServer(REFCLSID rclsid);

HRESULT CoGetClassObject(REFCLSID rclsid, com::DWORD dwClsContext, REFIID riid, void** ppv);
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, com::DWORD dwClsContext, REFIID riid, void** ppv);

template <class I>
HRESULT CoCreateInstance(REFCLSID rclsid, ComPtr<I>* out) {
  return CoCreateInstance(rclsid, nullptr, CLSCTX_INPROC_SERVER, uuidof<I>(), out->PutVoid());
}
