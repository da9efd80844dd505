// Creating the data server's root objects through the class registry.
//
// The data server is the shared library libtessel.so. RegisterServer makes
// the registry load it on first use for each of its classes;
// CreateSession and CreateSessionManager register it and create the object,
// so a client needs nothing else:
//
//   ComPtr<IKSSession> session = ks_client::CreateSession();  // throws
//
// A bare file name is looked up beside the running program first, then by
// the dynamic loader's rules; a name with a "/" is used as it is. The library
// stays loaded until the process ends.
//
// Threading: single-threaded; call from the client's UI thread.
#pragma once

#include <string>

#include "com/unknown.h"
#include "ks_interfaces/ks_session.h"

namespace ks_client {

// The data server library's file name.
inline constexpr const char* kServerLibrary = "libtessel.so";

// Registers `library` as the server of every data server class (the session,
// the session manager and the ten classes clients get from their parents).
// S_OK; E_INVALIDARG for an empty name. Loads nothing yet.
HRESULT RegisterServer(const std::string& library = kServerLibrary);

// Registers `library` and creates a session (CLSID_KSSession). Returns the
// new session with one reference owned by the caller. Throws ServerError on
// failure, never returns null:
//   - CO_E_DLLNOTFOUND when the library cannot be loaded (missing, not a
//     shared library, unresolved symbols); the text names the library and
//     gives the loader's reason;
//   - CO_E_ERRORINDLL when the library has no DllGetClassObject entry;
//   - REGDB_E_CLASSNOTREG when the library does not serve the class;
//   - the library's own failure code (E_OUTOFMEMORY ...).
ComPtr<IKSSession> CreateSession(const std::string& library = kServerLibrary);

// As CreateSession, for the process-wide session manager
// (CLSID_KSSessionManager): every call answers the same object.
ComPtr<IKSSessionManager> CreateSessionManager(const std::string& library = kServerLibrary);

}  // namespace ks_client
