// The module base of the data server: the count of objects and locks that
// keep the module in use, and the common base of its classes. It sits below
// the report engine and the server's classes alike (tessel_module); the table
// of classes that DllGetClassObject serves is session/class_table.h.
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

}  // namespace tessel
