/*
 * Finds class factories by class id and creates objects through them. Registrations and loaded
 * library handles share one process-wide Registry. CoGetClassObject asks the registered factories
 * first, then loads the library registered for the class and calls its DllGetClassObject;
 * CoCreateInstance builds on that by requesting IClassFactory and calling CreateInstance. The maps
 * are used without locking, so callers must serialize access.
 */
#include "com/class_registry.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <unordered_map>

namespace {
struct Registry {
  std::unordered_map<GUID, ComPtr<IClassFactory>, GuidHash> factories;
  std::unordered_map<GUID, std::string, GuidHash> servers;
  std::map<std::string, void*> loaded;  // library path -> handle, never unloaded
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // lives until exit; servers stay loaded
  return *r;
}

std::string ProgramDir() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so its return value is the only length to go by.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void* LoadServer(const std::string& name) {
  Registry& r = TheRegistry();
  auto it = r.loaded.find(name);
  if (it != r.loaded.end()) return it->second;
  void* handle = nullptr;
  // A bare file name is tried in the program's own directory first. If it is absent or fails to
  // load there, the dlopen below applies the system's library search; a name with a slash goes
  // straight to that call.
  if (name.find('/') == std::string::npos) {
    std::string beside = ProgramDir() + "/" + name;
    if (access(beside.c_str(), R_OK) == 0) handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (!handle) handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  // Only successes are remembered, so a library that failed to load is tried again on the next
  // request.
  if (handle) r.loaded.emplace(name, handle);
  return handle;
}
}  // namespace

HRESULT CoRegisterClassFactory(REFCLSID rclsid, IClassFactory* factory) {
  if (!factory) return E_POINTER;
  // Registering the same class again replaces the earlier factory.
  TheRegistry().factories[rclsid] = factory;
  return S_OK;
}

HRESULT CoRevokeClassFactory(REFCLSID rclsid) {
  return TheRegistry().factories.erase(rclsid) ? S_OK : REGDB_E_CLASSNOTREG;
}

HRESULT CoRegisterInprocServer(REFCLSID rclsid, const std::string& libraryPath) {
  if (libraryPath.empty()) return E_INVALIDARG;
  TheRegistry().servers[rclsid] = libraryPath;
  return S_OK;
}

HRESULT CoRevokeInprocServer(REFCLSID rclsid) {
  return TheRegistry().servers.erase(rclsid) ? S_OK : REGDB_E_CLASSNOTREG;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The context is a bit mask: other bits may be set as well, but without the in-process bit no
  // lookup takes place.
  if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  Registry& r = TheRegistry();
  // A registered factory wins over a library for the same class, and its answer is final: a failed
  // QueryInterface does not fall through to the library.
  if (auto it = r.factories.find(rclsid); it != r.factories.end()) return it->second->QueryInterface(riid, ppv);
  auto it = r.servers.find(rclsid);
  if (it == r.servers.end()) return REGDB_E_CLASSNOTREG;
  void* handle = LoadServer(it->second);
  if (!handle) return CO_E_DLLNOTFOUND;
  auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
  if (!getClassObject) return CO_E_ERRORINDLL;
  HRESULT hr = getClassObject(rclsid, riid, ppv);
  // A library that does not serve the class answers CLASS_E_CLASSNOTAVAILABLE;
  // to the client that is a class that is not registered.
  return hr == CLASS_E_CLASSNOTAVAILABLE ? REGDB_E_CLASSNOTREG : hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, IID_IClassFactory, factory.PutVoid());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(pUnkOuter, riid, ppv);
}
