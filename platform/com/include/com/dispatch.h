// Late-bound calls as far as event sinks need them, and connection points.
//
// A server fires an event by calling Invoke on every sink advised on the
// connection point of that event interface. Sinks implement IDispatch and
// answer QueryInterface for the event interface's identity.
#pragma once

#include <map>
#include <vector>

#include "com/unknown.h"
#include "com/variant.h"

struct DISPPARAMS {
  VARIANTARG* rgvarg;  // arguments in reverse order, as on the platform
  com::DISPID* rgdispidNamedArgs;
  com::UINT cArgs;
  com::UINT cNamedArgs;
};

constexpr com::WORD DISPATCH_METHOD = 0x1;

struct IDispatch : IUnknown {
  COM_INTERFACE(IDispatch, IUnknown, "00020400-0000-0000-C000-000000000046")
  // Calls member dispIdMember. Only the arguments are modelled: no type
  // information, no named arguments, no exception info.
  virtual HRESULT Invoke(com::DISPID dispIdMember, const DISPPARAMS* pDispParams, VARIANT* pVarResult) = 0;
};
inline constexpr IID IID_IDispatch = IDispatch::kIid;

struct IConnectionPointContainer;

struct IConnectionPoint : IUnknown {
  COM_INTERFACE(IConnectionPoint, IUnknown, "B196B286-BAB4-101A-B69C-00AA00341D07")
  virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  // Asks pUnkSink for the event interface; CONNECT_E_CANNOTCONNECT when it
  // does not answer. The cookie is never 0.
  virtual HRESULT Advise(IUnknown* pUnkSink, com::DWORD* pdwCookie) = 0;
  // CONNECT_E_NOCONNECTION for an unknown cookie.
  virtual HRESULT Unadvise(com::DWORD dwCookie) = 0;
};

struct IConnectionPointContainer : IUnknown {
  COM_INTERFACE(IConnectionPointContainer, IUnknown, "B196B284-BAB4-101A-B69C-00AA00341D07")
  // CONNECT_E_NOCONNECTION when the object has no such outgoing interface.
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};

inline constexpr IID IID_IConnectionPoint = IConnectionPoint::kIid;
inline constexpr IID IID_IConnectionPointContainer = IConnectionPointContainer::kIid;

// The connection point of one outgoing interface, owned by (and a part of)
// the object that fires the events. Its reference count is the owner's: it
// lives exactly as long as the owner.
class ConnectionPoint final : public IConnectionPoint {
 public:
  ConnectionPoint(IConnectionPointContainer* owner, const IID& eventIid) : owner_(owner), iid_(eventIid) {}
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  com::ULONG AddRef() override { return owner_->AddRef(); }
  com::ULONG Release() override { return owner_->Release(); }
  HRESULT GetConnectionInterface(IID* pIID) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  HRESULT Advise(IUnknown* pUnkSink, com::DWORD* pdwCookie) override;
  HRESULT Unadvise(com::DWORD dwCookie) override;

  const IID& EventIid() const { return iid_; }
  bool HasSinks() const { return !sinks_.empty(); }
  // Calls dispid on every sink advised when the call starts. Each sink is
  // held for the duration of its call, so a handler may unadvise itself or
  // others, or call back into the owner. Results of the sinks are ignored.
  void Fire(com::DISPID dispid, VARIANT* argsReversed = nullptr, com::UINT argCount = 0);
  // Drops every sink (the owner's final release).
  void UnadviseAll();

 private:
  IConnectionPointContainer* owner_;
  IID iid_;
  com::DWORD nextCookie_ = 1;
  std::map<com::DWORD, IDispatch*> sinks_;  // each holds one reference
};
