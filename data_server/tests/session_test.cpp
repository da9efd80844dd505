#include <gtest/gtest.h>

#include "com/class_registry.h"
#include "ks_interfaces/ks_guids.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_session.h"
#include "session/class_table.h"
#include "session/session.h"
#include "session/session_manager.h"

using namespace tessel;

namespace {
// Creates through the built libtessel.so, as a client does.
class ThroughLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoRegisterInprocServer(CLSID_KSSession, TESSEL_PATH), S_OK);
    ASSERT_EQ(CoRegisterInprocServer(CLSID_KSSessionManager, TESSEL_PATH), S_OK);
  }
  void TearDown() override {
    CoRevokeInprocServer(CLSID_KSSession);
    CoRevokeInprocServer(CLSID_KSSessionManager);
  }
};
}  // namespace

TEST_F(ThroughLibrary, ClientSessionHasNoParent) {
  ComPtr<IKSSession> session;
  ASSERT_EQ(CoCreateInstance(CLSID_KSSession, &session), S_OK);
  ComPtr<IKSSessionManager> parent;
  EXPECT_EQ(session->GetParent(parent.Put()), S_OK);
  EXPECT_FALSE(parent);
  ComPtr<ISupportErrorInfo> sei = session.As<ISupportErrorInfo>();
  ASSERT_TRUE(sei);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IKSSession), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
  EXPECT_TRUE(session.As<IDispatch>());
}

TEST_F(ThroughLibrary, ManagerIsOnePerProcess) {
  ComPtr<IKSSessionManager> a, b;
  ASSERT_EQ(CoCreateInstance(CLSID_KSSessionManager, &a), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_KSSessionManager, &b), S_OK);
  EXPECT_EQ(a.Get(), b.Get());
  ComPtr<IKSSession> s;
  ASSERT_EQ(a->AddSession(s.Put()), S_OK);
  a = nullptr;  // the last reference does not destroy the manager
  LONG count = 0;
  EXPECT_EQ(b->GetSessionsCount(&count), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(b->RemoveSessionByIndex(1), S_OK);
}

TEST_F(ThroughLibrary, UnregisteredClassIsReported) {
  ComPtr<IKSSession> session;
  CoRevokeInprocServer(CLSID_KSSession);
  EXPECT_EQ(CoCreateInstance(CLSID_KSSession, &session), REGDB_E_CLASSNOTREG);
}

TEST(SessionManager, SessionsByIndexAndTheirParent) {
  CKSSessionManager* manager = CKSSessionManager::Instance();
  {
    ComPtr<IKSSession> first, second;
    ASSERT_EQ(manager->AddSession(first.Put()), S_OK);
    ASSERT_EQ(manager->AddSession(second.Put()), S_OK);
    LONG n = 0;
    manager->GetSessionsCount(&n);
    EXPECT_EQ(n, 2);

    ComPtr<IKSSessionManager> parent;
    EXPECT_EQ(first->GetParent(parent.Put()), S_OK);
    EXPECT_EQ(parent.Get(), static_cast<IKSSessionManager*>(manager));

    ComPtr<IKSSession> got;
    EXPECT_EQ(manager->GetSession(2, got.Put()), S_OK);
    EXPECT_EQ(got.Get(), second.Get());
    for (LONG bad : {0, 3, -1}) {
      EXPECT_EQ(manager->GetSession(bad, got.Put()), KS_E_BAD_INDEX);
      EXPECT_FALSE(got);
      EXPECT_EQ(manager->RemoveSessionByIndex(bad), KS_E_BAD_INDEX);
    }
    EXPECT_EQ(manager->RemoveSessionByIndex(1), S_OK);
    EXPECT_EQ(manager->GetSession(1, got.Put()), S_OK);
    EXPECT_EQ(got.Get(), second.Get());
    EXPECT_EQ(manager->RemoveSessionByIndex(1), S_OK);
  }
  CKSSessionManager::DestroyInstance();
}

TEST(Session, IndexErrorsAndForeignDatasets) {
  ComPtr<CKSSession> session = MakeObject<CKSSession>();
  LONG n = -1;
  EXPECT_EQ(session->GetDatasetsCount(&n), S_OK);
  EXPECT_EQ(n, 0);
  ComPtr<IKSDataset> d;
  EXPECT_EQ(session->GetDataset(0, d.Put()), KS_E_BAD_INDEX);
  EXPECT_EQ(session->GetDataset(1, d.Put()), KS_E_BAD_INDEX);
  EXPECT_EQ(session->RemoveDatasetByIndex(1), KS_E_BAD_INDEX);
  EXPECT_EQ(session->RemoveDataset(nullptr), S_OK);  // not held: nothing changes
  EXPECT_EQ(session->FindDatasetByFile(u"/tmp/a.ks"), nullptr);
}

TEST(Module, FactoryObjectsHoldTheModule) {
  LONG before = ModuleLockCount();
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(GetClassObject(CLSID_KSSession, IID_IClassFactory, factory.PutVoid()), S_OK);
  ComPtr<IKSSession> s;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IKSSession, s.PutVoid()), S_OK);
  EXPECT_EQ(ModuleLockCount(), before + 1);
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  s = nullptr;
  EXPECT_EQ(ModuleLockCount(), before);
  factory->LockServer(TRUE);
  EXPECT_EQ(ModuleLockCount(), before + 1);
  factory->LockServer(FALSE);
  void* p = nullptr;
  EXPECT_EQ(GetClassObject(MakeGuid("00000000-0000-0000-0000-00000000AB01"), IID_IClassFactory, &p),
            CLASS_E_CLASSNOTAVAILABLE);
}
