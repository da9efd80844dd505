/*
 * Keeps the event sinks of one outgoing interface and calls them when an event fires. Advise
 * stores a sink in sinks_ under a cookie, Unadvise and UnadviseAll remove and release it, and Fire
 * walks a snapshot so that handlers may change sinks_ during the round.
 */
#include "com/dispatch.h"

#include <utility>

ConnectionPoint::~ConnectionPoint() { UnadviseAll(); }

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* pIID) {
  if (!pIID) return E_POINTER;
  *pIID = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (!ppCPC) return E_POINTER;
  *ppCPC = owner_;
  owner_->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  if (!pdwCookie) return E_POINTER;
  *pdwCookie = 0;
  if (!pUnkSink) return E_POINTER;
  void* sink = nullptr;
  // The reference that QueryInterface returns is the one sinks_ owns; Unadvise or UnadviseAll
  // releases it.
  if (FAILED(pUnkSink->QueryInterface(iid_, &sink)) || !sink) return CONNECT_E_CANNOTCONNECT;
  DWORD cookie = nextCookie_++;
  // Cookie 0 is what Advise reports on failure, so the counter skips it when it wraps.
  if (nextCookie_ == 0) nextCookie_ = 1;
  sinks_.emplace(cookie, static_cast<IDispatch*>(sink));
  *pdwCookie = cookie;
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD dwCookie) {
  auto it = sinks_.find(dwCookie);
  if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
  IDispatch* sink = it->second;
  // The entry goes before Release, because releasing the last reference can run sink code that
  // calls back into this object.
  sinks_.erase(it);
  sink->Release();
  return S_OK;
}

void ConnectionPoint::Fire(DISPID dispid, VARIANT* argsReversed, UINT argCount) {
  if (sinks_.empty()) return;
  // Keep the owner and every sink alive while handlers run: a handler may
  // unadvise, release the owner or call back into it.
  ComPtr<IConnectionPointContainer> keepOwner(owner_);
  std::vector<std::pair<DWORD, ComPtr<IDispatch>>> snapshot;
  snapshot.reserve(sinks_.size());
  for (auto& [cookie, sink] : sinks_) snapshot.emplace_back(cookie, ComPtr<IDispatch>(sink));
  DISPPARAMS params{argsReversed, nullptr, argCount, 0};
  for (auto& [cookie, sink] : snapshot) {
    // A sink unadvised by an earlier handler of this round gets no more calls.
    auto it = sinks_.find(cookie);
    if (it == sinks_.end() || it->second != sink.Get()) continue;
    sink->Invoke(dispid, &params, nullptr);
  }
}

void ConnectionPoint::UnadviseAll() {
  // Emptying sinks_ first means that a reentrant Unadvise finds nothing and cannot release a sink
  // twice.
  auto sinks = std::exchange(sinks_, {});
  for (auto& [cookie, sink] : sinks) sink->Release();
}
