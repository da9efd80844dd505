/*
 * Tests the COM session objects at three levels: clients creating classes from the library at
 * TESSEL_PATH, the session and manager classes used directly, and the module's own factory entry
 * point. The client tests register a class, create it with CoCreateInstance, query its interfaces
 * and revoke the class afterwards. The direct tests skip registration and work on the manager
 * singleton or a session from MakeObject. Collection indexes start at 1 throughout, and the
 * manager is state shared by the process, so tests that add sessions must remove them again.
 */
#include <gtest/gtest.h>

#include "com/class_registry.h"
#include "ks_interfaces/ks_guids.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_report.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_interfaces.h"
#include "ks_interfaces/ks_enums.h"
#include "session/class_table.h"
#include "session/session.h"
#include "session/session_manager.h"

using namespace tessel;

namespace {
// Creates through the built libtessel.so, as a client does.
class ThroughLibrary : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, but TearDown still runs.
  void SetUp() override {
    ASSERT_EQ(CoRegisterInprocServer(CLSID_KSSession, TESSEL_PATH), S_OK);
    ASSERT_EQ(CoRegisterInprocServer(CLSID_KSSessionManager, TESSEL_PATH), S_OK);
  }
  // Results are ignored on purpose of order: UnregisteredClassIsReported has already revoked
  // CLSID_KSSession when this revokes it again.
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
  // A missing parent is not an error: the call returns S_OK with a null pointer, so callers must
  // test the pointer and not only the result.
  EXPECT_EQ(session->GetParent(parent.Put()), S_OK);
  EXPECT_FALSE(parent);
  ComPtr<ISupportErrorInfo> sei = session.As<ISupportErrorInfo>();
  ASSERT_TRUE(sei);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IKSSession), S_OK);
  // S_FALSE here although the object does answer IDispatch, as the last check shows: error info is
  // promised for IKSSession, not for each interface the object has.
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
  // The manager outlives this test's references, so a session left in it would break the count of
  // 1 above if the test were repeated in the same process.
  EXPECT_EQ(b->RemoveSessionByIndex(1), S_OK);
}

TEST_F(ThroughLibrary, UnregisteredClassIsReported) {
  ComPtr<IKSSession> session;
  CoRevokeInprocServer(CLSID_KSSession);
  EXPECT_EQ(CoCreateInstance(CLSID_KSSession, &session), REGDB_E_CLASSNOTREG);
}

// Every class of the type library is served by the library's class table:
// each is made through the class registry, answers its own interface and
// says so through ISupportErrorInfo. A class made this way has no parent.
TEST(ClassRegistry, EveryClassIsServedByTheLibrary) {
  struct Class {
    const char* name;
    CLSID clsid;
    IID iid;
  };
  const Class classes[] = {
      {"KSSessionManager", CLSID_KSSessionManager, IID_IKSSessionManager},
      {"KSSession", CLSID_KSSession, IID_IKSSession},
      {"KSDataset", CLSID_KSDataset, IID_IKSDataset},
      {"KSMatrix", CLSID_KSMatrix, IID_IKSMatrix},
      {"KSVariable", CLSID_KSVariable, IID_IKSVariable},
      {"KSRecord", CLSID_KSRecord, IID_IKSRecord},
      {"KSPartition", CLSID_KSPartition, IID_IKSPartition},
      {"KSContextManager", CLSID_KSContextManager, IID_IKSContextManager},
      {"KSReport", CLSID_KSReport, IID_IKSReport},
      {"KSReportsCell", CLSID_KSReportsCell, IID_IKSReportsCell},
      {"KSReportsTemplateSet", CLSID_KSReportsTemplateSet, IID_IKSReportsTemplateSet},
      {"KSReportsTemplate", CLSID_KSReportsTemplate, IID_IKSReportsTemplate},
  };
  for (const Class& c : classes) {
    SCOPED_TRACE(c.name);
    // An ASSERT failure ends the whole test, not just this round, so the classes after the failing
    // one go untried; SCOPED_TRACE names the class concerned.
    ASSERT_EQ(CoRegisterInprocServer(c.clsid, TESSEL_PATH), S_OK);
    ComPtr<IUnknown> object;
    EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, c.iid, object.PutVoid()), S_OK);
    ASSERT_TRUE(object);
    ComPtr<IDispatch> dispatch = object.As<IDispatch>();
    EXPECT_TRUE(dispatch);
    ComPtr<ISupportErrorInfo> sei = object.As<ISupportErrorInfo>();
    ASSERT_TRUE(sei);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(c.iid), S_OK);
    // All three pointers hold references to the same object. They are dropped before the class is
    // revoked, so that no object of it is still alive then.
    object = nullptr;
    dispatch = nullptr;
    sei = nullptr;
    CoRevokeInprocServer(c.clsid);
  }
}

// A report cell made through its factory belongs to no report: it keeps the
// statistics it is given and has no key and no variables.
TEST(ClassRegistry, LoneReportsCell) {
  ASSERT_EQ(CoRegisterInprocServer(CLSID_KSReportsCell, TESSEL_PATH), S_OK);
  ComPtr<IKSReportsCell> cell;
  ASSERT_EQ(CoCreateInstance(CLSID_KSReportsCell, nullptr, CLSCTX_INPROC_SERVER, IID_IKSReportsCell, cell.PutVoid()),
            S_OK);
  // Starts at -1 so that reading 0 proves the call wrote a value; count and flag below start at -1
  // for the same reason.
  double value = -1;
  EXPECT_EQ(cell->GetStatistic(STAT_COUNT, &value), S_OK);
  EXPECT_EQ(value, 0);
  // KS_S_NOT_FOUND does not mean the value was refused: the cell stores 2.5, and the next call
  // reads it back.
  EXPECT_EQ(cell->SetStatistic(STAT_USER1, 2.5), KS_S_NOT_FOUND);
  EXPECT_EQ(cell->GetStatistic(STAT_USER1, &value), S_OK);
  EXPECT_EQ(value, 2.5);
  LONG count = -1, flag = -1;
  EXPECT_EQ(cell->GetVariablesCount(&count), S_OK);
  EXPECT_EQ(count, 0);
  _variant_t key;
  EXPECT_EQ(cell->GetKey(1, &flag, &key), S_FALSE);
  EXPECT_EQ(flag, 0);
  ComPtr<IKSVariable> variable;
  EXPECT_EQ(cell->GetVariable(1, variable.Put()), KS_E_BAD_INDEX);
  cell = nullptr;
  CoRevokeInprocServer(CLSID_KSReportsCell);
}

TEST(SessionManager, SessionsByIndexAndTheirParent) {
  CKSSessionManager* manager = CKSSessionManager::Instance();
  {
    // These pointers live in an inner block so that the sessions and the parent reference are
    // released before DestroyInstance runs.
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
    // With two sessions the valid indexes are 1 and 2, so 0, 3 and -1 lie just outside or below.
    // Before the first round got holds the second session; finding it empty shows that a failed
    // lookup leaves no stale pointer. The failed removals must leave the list as it was for the
    // steps that follow.
    for (LONG bad : {0, 3, -1}) {
      EXPECT_EQ(manager->GetSession(bad, got.Put()), KS_E_BAD_INDEX);
      EXPECT_FALSE(got);
      EXPECT_EQ(manager->RemoveSessionByIndex(bad), KS_E_BAD_INDEX);
    }
    // Removal closes the gap: the second session moves from index 2 to index 1, so removing index
    // 1 twice empties the list.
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
  // In an empty collection index 1 is as invalid as 0.
  EXPECT_EQ(session->GetDataset(0, d.Put()), KS_E_BAD_INDEX);
  EXPECT_EQ(session->GetDataset(1, d.Put()), KS_E_BAD_INDEX);
  EXPECT_EQ(session->RemoveDatasetByIndex(1), KS_E_BAD_INDEX);
  EXPECT_EQ(session->RemoveDataset(nullptr), S_OK);  // not held: nothing changes
  EXPECT_EQ(session->FindDatasetByFile(u"/tmp/a.ks"), nullptr);
}

TEST(Module, FactoryObjectsHoldTheModule) {
  // Taken as a baseline because other live objects may already hold the module; the checks below
  // compare against it and not against zero.
  LONG before = ModuleLockCount();
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(GetClassObject(CLSID_KSSession, IID_IClassFactory, factory.PutVoid()), S_OK);
  ComPtr<IKSSession> s;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IKSSession, s.PutVoid()), S_OK);
  // Both the factory and the session are alive, yet the count rises by one. It returns to the
  // baseline once the session goes, so a held factory alone does not keep the module loaded;
  // LockServer(TRUE) does, until it is paired with LockServer(FALSE).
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
