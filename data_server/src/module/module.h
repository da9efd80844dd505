// The data server as a loadable module: the count of objects and locks that
// keep it in use, the common base of its classes, and the table of classes
// that DllGetClassObject serves.
#pragma once

#include "com/com_error.h"
#include "com/dispatch.h"

namespace tessel {

// Objects made by class factories and LockServer(TRUE) hold the module;
// objects that parents make do not.
void ModuleLock();
void ModuleUnlock();
LONG ModuleLockCount();

// Common base of the data server's classes: reference counting and
// QueryInterface for the listed interfaces plus ISupportErrorInfo, and the
// incoming IDispatch::Invoke, which no client uses (every call is early
// bound), answered with DISP_E_MEMBERNOTFOUND.
template <class Derived, class Primary, class... More>
class KSObject : public ComObject<Derived, Primary, ISupportErrorInfo, More...> {
 public:
  HRESULT Invoke(DISPID, const DISPPARAMS*, VARIANT*) override { return DISP_E_MEMBERNOTFOUND; }
  // S_OK for the class's own dual interface, S_FALSE for every other one.
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == Primary::kIid ? S_OK : S_FALSE; }

  // Called by a class factory on the objects it makes.
  void HoldModule() {
    if (!holdsModule_) {
      holdsModule_ = true;
      ModuleLock();
    }
  }

 protected:
  ~KSObject() override {
    if (holdsModule_) ModuleUnlock();
  }

 private:
  bool holdsModule_ = false;
};

// Makes an object of the class for a class factory (no parent).
using CreateFn = HRESULT (*)(REFIID riid, void** ppv);

struct ClassEntry {
  const CLSID* clsid;
  CreateFn create;
};

// The classes this module serves.
const ClassEntry* FindClass(REFCLSID clsid);

HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT CanUnloadNow();
// Destroys the process-wide session manager, releasing its sessions. Runs
// when the module is unloaded or the process ends; tests call it directly.
void ShutdownModule();

// Generic creation for the class table.
template <class T>
HRESULT CreateForFactory(REFIID riid, void** ppv) {
  return ComMethodEdge([&]() -> HRESULT {
    ComPtr<T> obj = MakeObject<T>();
    obj->HoldModule();
    return obj->QueryInterface(riid, ppv);
  });
}

}  // namespace tessel
