/*
 * Registers the given library as the in-process server of the session class, then creates a
 * session from it; the out pointer is nulled before either step runs.
 */
#include "shell/server_session.h"

#include "com/class_registry.h"
#include "ks_interfaces/ks_guids.h"
#include "ks_interfaces/ks_session.h"

namespace shell {

HRESULT CreateServerSession(const QString& library, IKSSession** session) {
  if (!session) return E_POINTER;
  *session = nullptr;
  HRESULT hr = CoRegisterInprocServer(CLSID_KSSession, library.toStdString());
  if (FAILED(hr)) return hr;
  return CoCreateInstance(CLSID_KSSession, nullptr, CLSCTX_INPROC_SERVER, IID_IKSSession,
                          reinterpret_cast<void**>(session));
}

}  // namespace shell
