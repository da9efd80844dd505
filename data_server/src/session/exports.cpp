// The entry points of libtessel.so.
#include "session/class_table.h"

#define TESSEL_EXPORT extern "C" __attribute__((visibility("default")))

TESSEL_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return tessel::GetClassObject(rclsid, riid, ppv);
}

TESSEL_EXPORT HRESULT DllCanUnloadNow() { return tessel::CanUnloadNow(); }

namespace {
// Releases the session manager (and with it its sessions and their datasets,
// which closes and deletes their work files) when the library goes away.
struct ModuleShutdown {
  ~ModuleShutdown() { tessel::ShutdownModule(); }
} g_shutdown;
}  // namespace
