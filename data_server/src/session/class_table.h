// The table of classes that the data server's module serves through
// DllGetClassObject (session/exports.cpp), with the module's other entry
// points.
#pragma once

#include "module/module.h"

namespace tessel {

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
