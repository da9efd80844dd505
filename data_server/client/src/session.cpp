/*
 * Registers one shared library for all data server classes and creates the root objects from it.
 * Both public creators go through Create, which registers first, then asks CoCreateInstance for
 * the object and raises any failure with a text built by CreationText. Only when the library could
 * not be loaded does that text need LoaderReason, which repeats the load to learn the cause.
 */
#include "ks_client/session.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "com/class_registry.h"
#include "ks_client/errors.h"
#include "ks_interfaces/ks_guids.h"
#include "text/text.h"

namespace ks_client {

namespace {

constexpr const CLSID* kServerClasses[] = {
    &CLSID_KSSessionManager,    &CLSID_KSSession,          &CLSID_KSDataset,         &CLSID_KSMatrix,
    &CLSID_KSVariable,          &CLSID_KSRecord,           &CLSID_KSPartition,       &CLSID_KSContextManager,
    &CLSID_KSReport,            &CLSID_KSReportsCell,      &CLSID_KSReportsTemplateSet,
    &CLSID_KSReportsTemplate,
};

// The directory has no trailing slash: "/opt/app/bin/tool" gives "/opt/app/bin". A program in the
// root directory, "/tool", gives an empty string, and the caller's added "/" still forms the right
// path.
std::string ProgramDir() {
  char buf[PATH_MAX];
  // readlink writes no terminating null, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  const std::string path(buf, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Why the dynamic loader refuses `library`, tried where the class registry
// tries it: beside the program first for a bare name, then by the loader's
// rules. Empty when it loads now.
std::string LoaderReason(const std::string& library) {
  std::string reason;
  auto attempt = [&reason](const std::string& path) {
    // Drops any older loader message, so that the one read after dlopen belongs to this attempt.
    dlerror();
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      dlclose(handle);
      reason.clear();
      return true;
    }
    const char* why = dlerror();
    reason = why ? why : path;
    return false;
  };
  if (library.find('/') == std::string::npos) {
    const std::string beside = ProgramDir() + "/" + library;
    if (access(beside.c_str(), F_OK) == 0 && attempt(beside)) return {};
    // A file that exists beside the program but does not load ends the search. Its reason is the
    // useful one; trying the bare name next would overwrite it.
    if (access(beside.c_str(), F_OK) == 0) return reason;
  }
  attempt(library);
  return reason;
}

// The text of a failed creation: the platform's text, then the library and
// what is wrong with it where that helps.
std::u16string CreationText(HRESULT hr, const std::string& library) {
  std::u16string text = ServerErrorText(hr);
  const std::u16string name = ::text::Utf8ToUtf16(library);
  // The result code does not say why loading failed, so the loader is asked again here. The
  // finished text reads: platform text, space, library name, colon, reason.
  if (hr == CO_E_DLLNOTFOUND) {
    const std::string reason = LoaderReason(library);
    text += u" " + name;
    if (!reason.empty()) text += u": " + ::text::Utf8ToUtf16(reason);
  } else if (hr == CO_E_ERRORINDLL) {
    text += u" " + name + u": нет точки входа DllGetClassObject";
  } else if (hr == REGDB_E_CLASSNOTREG) {
    text += u" " + name;
  }
  return text;
}

template <class I>
ComPtr<I> Create(REFCLSID clsid, const std::string& library) {
  // Must come before CoCreateInstance, which finds the library through the class registration.
  const HRESULT reg = RegisterServer(library);
  if (FAILED(reg)) Raise(reg, CreationText(reg, library), __FILE__, __LINE__);
  ComPtr<I> object;
  const HRESULT hr = CoCreateInstance(clsid, &object);
  if (FAILED(hr)) Raise(hr, CreationText(hr, library), __FILE__, __LINE__);
  // A success code without an object is raised as E_UNEXPECTED, which keeps the promise that
  // creation never returns null.
  if (!object) Raise(E_UNEXPECTED, CreationText(E_UNEXPECTED, library), __FILE__, __LINE__);
  return object;
}

}  // namespace

HRESULT RegisterServer(const std::string& library) {
  if (library.empty()) return E_INVALIDARG;
  // Stops at the first failure; classes registered before it are not unregistered.
  for (const CLSID* clsid : kServerClasses) {
    const HRESULT hr = CoRegisterInprocServer(*clsid, library);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

ComPtr<IKSSession> CreateSession(const std::string& library) {
  return Create<IKSSession>(CLSID_KSSession, library);
}

ComPtr<IKSSessionManager> CreateSessionManager(const std::string& library) {
  return Create<IKSSessionManager>(CLSID_KSSessionManager, library);
}

}  // namespace ks_client
