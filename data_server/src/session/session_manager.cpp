/*
 * Holds the process-wide list of sessions behind a lazily made singleton. Instance creates the
 * manager, CreateForFactory hands it to clients, and DestroyInstance deletes it whatever
 * references are outstanding. Sessions are owned by the list and addressed by 1-based index.
 */
#include "session/session_manager.h"

#include "ks_interfaces/ks_results.h"
#include "session/session.h"

namespace tessel {
namespace {
CKSSessionManager* g_instance = nullptr;
}

CKSSessionManager* CKSSessionManager::Instance() {
  if (!g_instance) g_instance = new CKSSessionManager();
  return g_instance;
}

void CKSSessionManager::DestroyInstance() {
  CKSSessionManager* m = g_instance;
  // Cleared before the delete, so code that runs while the sessions are released cannot get the
  // dying object from Instance. Without an instance the delete does nothing.
  g_instance = nullptr;
  delete m;
}

HRESULT CKSSessionManager::CreateForFactory(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  return ComMethodEdge([&] { return Instance()->QueryInterface(riid, ppv); });
}

// The returned 2, like the 1 from Release, is a fixed answer and no count. Each call moves the
// module's lock count instead, so the two must stay paired or the module cannot unload.
ULONG CKSSessionManager::AddRef() {
  ModuleLock();
  return 2;
}

ULONG CKSSessionManager::Release() {
  ModuleUnlock();
  return 1;
}

CKSSessionManager::~CKSSessionManager() {
  while (!sessions_.empty()) {
    // Each session leaves the list before its reference is dropped.
    ComPtr<IKSSession> last = std::move(sessions_.back());
    sessions_.pop_back();
  }
}

HRESULT CKSSessionManager::AddSession(IKSSession** ppiKSSession) {
  if (!ppiKSSession) return KS_E_NULL_POINTER;
  *ppiKSSession = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    ComPtr<IKSSession> session = MakeObject<CKSSession>(this);
    sessions_.push_back(session);
    *ppiKSSession = session.Detach();
    return S_OK;
  });
}

HRESULT CKSSessionManager::RemoveSessionByIndex(LONG nIndex) {
  if (nIndex < 1 || nIndex > static_cast<LONG>(sessions_.size())) return KS_E_BAD_INDEX;
  // Keeps the session alive until the return, after the list has closed the gap.
  ComPtr<IKSSession> removed = std::move(sessions_[nIndex - 1]);
  sessions_.erase(sessions_.begin() + (nIndex - 1));
  return S_OK;
}

HRESULT CKSSessionManager::GetSessionsCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(sessions_.size());
  return S_OK;
}

HRESULT CKSSessionManager::GetSession(LONG nIndex, IKSSession** ppiKSSession) {
  if (!ppiKSSession) return KS_E_NULL_POINTER;
  *ppiKSSession = nullptr;
  if (nIndex < 1 || nIndex > static_cast<LONG>(sessions_.size())) return KS_E_BAD_INDEX;
  const ComPtr<IKSSession>& s = sessions_[nIndex - 1];
  if (!s) return KS_E_NULL_OBJECT;
  return s.CopyTo(ppiKSSession);
}

}  // namespace tessel
