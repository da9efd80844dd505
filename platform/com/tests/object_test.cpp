/*
 * Exercises object lifetime, interface lookup, event delivery and class creation. In the event
 * tests a sink is advised on the source's connection point, Tick fires a number through that
 * point, and Sink::Invoke records it before running a hook that may call back into the source.
 * Source::destroyed is shared by the whole run, so tests compare it with a value read beforehand.
 */
#include <gtest/gtest.h>

#include <functional>

#include "com/class_registry.h"
#include "com/dispatch.h"
#include "com/persist.h"
#include "test_interfaces.h"

namespace {

// No methods are added: events arrive through IDispatch::Invoke, and the separate identifier is
// what a sink must answer to be accepted.
struct IEvents : IDispatch {
  COM_INTERFACE(IEvents, IDispatch, "6E1B7C20-0000-4000-8000-00000000C0DE")
};
constexpr DISPID kTick = 1;

// An event source with one connection point.
class Source : public ComObject<Source, IConnectionPointContainer> {
 public:
  // The point is a member and cannot outlive the source, so a reference held on the point has to
  // keep the source alive.
  Source() : point_(this, IEvents::kIid) {}
  ~Source() override { ++destroyed; }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
    // The out parameter is emptied before the identifier is compared, so a refusal leaves null. On
    // success the caller receives a reference it must release.
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    if (riid != IEvents::kIid) return CONNECT_E_NOCONNECTION;
    *ppCP = &point_;
    point_.AddRef();
    return S_OK;
  }
  void Tick(LONG n) {
    // The argument lives on this stack frame and is valid only while Fire runs; a VT_I4 owns
    // nothing, so it needs no clearing.
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    arg.lVal = n;
    point_.Fire(kTick, &arg, 1);
  }
  bool aborted = false;
  static inline int destroyed = 0;

 private:
  ConnectionPoint point_;
};

// A sink that records calls and runs a hook inside each one.
class Sink : public ComObject<Sink, IDispatch> {
 public:
  explicit Sink(bool answersEvents = true) : answers_(answersEvents) {}
  HRESULT Invoke(DISPID id, const DISPPARAMS* p, VARIANT*) override {
    // A call without exactly one argument is recorded as -1. Recording comes before the hook, so
    // the entry exists whatever the hook does.
    calls.push_back(p && p->cArgs == 1 ? p->rgvarg[0].lVal : -1);
    if (onCall) onCall();
    return S_OK;
  }
  std::vector<LONG> calls;
  std::function<void()> onCall;

 protected:
  void* QueryExtraInterface(REFIID riid) override {
    // Sink does not derive from IEvents, so it answers with its IDispatch pointer, which suffices
    // because IEvents adds no methods. Null means the identifier is not supported.
    return answers_ && riid == IEvents::kIid ? static_cast<IDispatch*>(this) : nullptr;
  }

 private:
  bool answers_;
};

ComPtr<IConnectionPoint> PointOf(Source* s) {
  ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(s->FindConnectionPoint(IEvents::kIid, cp.Put()), S_OK);
  return cp;
}

}  // namespace

TEST(ComObject, QueryInterfaceFollowsBaseChainAndKeepsIdentity) {
  ComPtr<Sink> sink = MakeObject<Sink>();
  ComPtr<IDispatch> disp = sink.As<IDispatch>();
  ComPtr<IUnknown> unk1 = sink.As<IUnknown>();
  ComPtr<IUnknown> unk2 = disp.As<IUnknown>();
  EXPECT_TRUE(disp);
  // COM identity rule: asking for IUnknown through any interface of one object must give the same
  // pointer.
  EXPECT_EQ(unk1.Get(), unk2.Get());
  EXPECT_FALSE(sink.As<IPersistStream>());
  // Starting from a non-null value proves that the failed query really wrote null.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(sink->QueryInterface(IID_IPersist, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);  // out parameter emptied
}

TEST(ComObject, ReferenceCountingDestroysOnLastRelease) {
  int before = Source::destroyed;
  {
    ComPtr<Source> s = MakeObject<Source>();
    ComPtr<IConnectionPoint> cp = PointOf(s);
    // Only cp remains now; leaving the block releases it, and the source must go with it.
    s = nullptr;
    EXPECT_EQ(Source::destroyed, before);  // the connection point keeps its owner
  }
  EXPECT_EQ(Source::destroyed, before + 1);
}

TEST(ConnectionPoint, AdviseAsksForTheEventInterface) {
  ComPtr<Source> s = MakeObject<Source>();
  ComPtr<IConnectionPoint> cp = PointOf(s);
  // The starting value 99 shows that a refused Advise resets the cookie to 0.
  DWORD cookie = 99;
  ComPtr<Sink> deaf = MakeObject<Sink>(false);
  EXPECT_EQ(cp->Advise(deaf.As<IUnknown>(), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  ComPtr<Sink> sink = MakeObject<Sink>();
  ASSERT_EQ(cp->Advise(sink.As<IUnknown>(), &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  s->Tick(5);
  EXPECT_EQ(sink->calls, std::vector<LONG>{5});
  EXPECT_EQ(cp->Unadvise(cookie), S_OK);
  // A cookie is spent after one Unadvise, so using it again finds no connection.
  EXPECT_EQ(cp->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  s->Tick(6);
  EXPECT_EQ(sink->calls.size(), 1u);
  ComPtr<IConnectionPoint> none;
  EXPECT_EQ(s->FindConnectionPoint(IID_IDispatch, none.Put()), CONNECT_E_NOCONNECTION);
}

TEST(ConnectionPoint, SinkMayUnadviseItselfDuringAFire) {
  ComPtr<Source> s = MakeObject<Source>();
  ComPtr<IConnectionPoint> cp = PointOf(s);
  ComPtr<Sink> first = MakeObject<Sink>(), second = MakeObject<Sink>();
  DWORD c1 = 0, c2 = 0;
  cp->Advise(first.As<IUnknown>(), &c1);
  cp->Advise(second.As<IUnknown>(), &c2);
  // Removing a sink while the fire is still in progress must not make it skip the next one. The
  // first tick reaches both sinks and the second only the remaining one, giving {1} and {1, 2}.
  first->onCall = [&] { EXPECT_EQ(cp->Unadvise(c1), S_OK); };
  s->Tick(1);
  s->Tick(2);
  EXPECT_EQ(first->calls, std::vector<LONG>{1});
  EXPECT_EQ(second->calls, (std::vector<LONG>{1, 2}));
}

TEST(ConnectionPoint, SinkThatAbortsAndDropsTheSourceDuringAFire) {
  // The handler calls back into the source (sets its abort flag), unadvises
  // the other sink and releases the last outside reference to the source:
  // the fire completes safely and the unadvised sink is not called.
  ComPtr<Source> s = MakeObject<Source>();
  // The hook clears s in the middle of Tick, so the call goes through this plain pointer, which
  // must not be used once Tick has returned.
  Source* raw = s.Get();
  int before = Source::destroyed;
  ComPtr<IConnectionPoint> cp = PointOf(s);
  ComPtr<Sink> aborter = MakeObject<Sink>(), other = MakeObject<Sink>();
  DWORD c1 = 0, c2 = 0;
  cp->Advise(aborter.As<IUnknown>(), &c1);
  cp->Advise(other.As<IUnknown>(), &c2);
  // Captures are by reference, so the hook resets the test's own pointers. The flag is set first,
  // while s still holds the source, and cp is used for Unadvise before it is dropped.
  aborter->onCall = [&] {
    raw->aborted = true;
    cp->Unadvise(c2);
    cp = nullptr;
    s = nullptr;
  };
  raw->Tick(7);
  EXPECT_EQ(aborter->calls, std::vector<LONG>{7});
  // This relies on sinks being called in the order they were advised: aborter runs first and
  // removes other before its turn.
  EXPECT_TRUE(other->calls.empty());
  EXPECT_EQ(Source::destroyed, before + 1);  // released once the fire ended
}

TEST(ClassRegistry, UnknownClassIsNotRegistered) {
  ComPtr<IUnknown> p;
  EXPECT_EQ(CoCreateInstance(CLSID_NotServed, &p), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(p);
}

TEST(ClassRegistry, CreatesThroughALoadedServerLibrary) {
  ASSERT_EQ(CoRegisterInprocServer(CLSID_TestCounter, TEST_SERVER_PATH), S_OK);
  // Both classes name the same library, so the later failure comes from the library not serving
  // the class, not from a missing registration.
  ASSERT_EQ(CoRegisterInprocServer(CLSID_NotServed, TEST_SERVER_PATH), S_OK);
  ComPtr<ICounter> counter;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, &counter), S_OK);
  LONG v = 0;
  counter->Increment(&v);
  counter->Increment(&v);
  EXPECT_EQ(v, 2);
  ComPtr<ICounter> other;
  EXPECT_EQ(CoCreateInstance(CLSID_NotServed, &other), REGDB_E_CLASSNOTREG);  // library does not serve it
  CoRevokeInprocServer(CLSID_NotServed);
  // Registration succeeds even for a path that cannot be loaded; the error appears only when an
  // object is created.
  ASSERT_EQ(CoRegisterInprocServer(CLSID_NotServed, "/nonexistent/libnothing.so"), S_OK);
  EXPECT_EQ(CoCreateInstance(CLSID_NotServed, &other), CO_E_DLLNOTFOUND);
  CoRevokeInprocServer(CLSID_NotServed);
  // Registrations are not tied to a local object, so they are revoked by hand. Creation then fails
  // even though counter is still alive.
  CoRevokeInprocServer(CLSID_TestCounter);
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, &other), REGDB_E_CLASSNOTREG);
}
