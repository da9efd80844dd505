// Creating the data server session through the client library: the server's
// classes are registered from its shared library (libtessel.so, found beside
// the program first) with the class registry, and one session is created.
#pragma once

#include <QString>

#include "com/hresult.h"
#include "ks_interfaces/ks_fwd.h"

namespace shell {

// The file name of the data server library.
inline constexpr char kServerLibrary[] = "libtessel.so";

// S_OK with the session (AddRef'd for the caller); otherwise the failure of
// the registration or the creation (REGDB_E_CLASSNOTREG, CO_E_DLLNOTFOUND,
// ...), *session null, and *reason (when given) the client library's text.
HRESULT CreateServerSession(const QString& library, IKSSession** session, QString* reason = nullptr);

}  // namespace shell
