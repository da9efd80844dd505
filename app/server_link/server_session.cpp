/*
 * Turns the client library's exceptions into result codes, so failures reach the caller as an
 * HRESULT.
 */
#include "server_link/server_session.h"

#include "ks_client/errors.h"
#include "ks_client/session.h"

namespace shell {

HRESULT CreateServerSession(const QString& library, IKSSession** session, QString* reason) {
  if (!session) return E_POINTER;
  *session = nullptr;
  try {
    // Owns the reference until Detach hands it over.
    ComPtr<IKSSession> made = ks_client::CreateSession(library.toStdString());
    *session = made.Detach();
    return S_OK;
  } catch (const ks_client::ServerError& e) {
    if (reason) *reason = QString::fromStdU16String(e.Text());
    return e.Error();
  } catch (const _com_error& e) {
    // Leaves *reason untouched; only the ServerError branch fills it.
    return e.Error();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace shell
