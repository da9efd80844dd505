// CKSSessionManager: the process-wide list of sessions made through it.
//
// There is one manager per process. Its class factory hands the same object
// to every caller; references to it hold the module instead of counting
// towards its destruction, and it is destroyed only when the module shuts
// down (ShutdownModule), releasing its sessions then.
#pragma once

#include <vector>

#include "ks_interfaces/ks_session.h"
#include "module/module.h"

namespace tessel {

class CKSSessionManager final : public KSObject<CKSSessionManager, IKSSessionManager> {
 public:
  static HRESULT CreateForFactory(REFIID riid, void** ppv);
  // The one manager, made on first use.
  static CKSSessionManager* Instance();
  static void DestroyInstance();

  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT AddSession(IKSSession** ppiKSSession) override;
  HRESULT RemoveSessionByIndex(LONG nIndex) override;
  HRESULT GetSessionsCount(LONG* pnCount) override;
  HRESULT GetSession(LONG nIndex, IKSSession** ppiKSSession) override;

 private:
  friend class ComObject<CKSSessionManager, IKSSessionManager, ISupportErrorInfo>;
  CKSSessionManager() = default;
  ~CKSSessionManager() override;

  std::vector<ComPtr<IKSSession>> sessions_;
};

}  // namespace tessel
