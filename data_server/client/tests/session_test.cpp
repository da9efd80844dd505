#include "ks_client/session.h"

#include <gtest/gtest.h>

#include <fstream>

#include "com/class_registry.h"
#include "com/error_text.h"
#include "ks_client/errors.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"

namespace {

// The error that creating a session through `library` raises.
ks_client::ServerError CreationError(const std::string& library) {
  try {
    ks_client::CreateSession(library);
  } catch (const ks_client::ServerError& e) {
    return e;
  }
  ADD_FAILURE() << "a session was made through " << library;
  return ks_client::ServerError(S_OK);
}

bool Contains(const std::u16string& text, const std::string& part) {
  return ks_client::Utf8(text).find(part) != std::string::npos;
}

}  // namespace

TEST(ClientSession, MadeThroughTheLibraryBesideTheProgram) {
  // The bare library name: the tests and libtessel.so share one folder.
  ComPtr<IKSSession> session = ks_client::CreateSession();
  ASSERT_TRUE(session);
  ComPtr<IKSSessionManager> parent;
  EXPECT_EQ(session->GetParent(parent.Put()), S_OK);
  EXPECT_FALSE(parent);
  ComPtr<IKSDataset> dataset;
  ASSERT_EQ(session->AddDataset(ks_client::Bstr(u"Регистр"), dataset.Put()), S_OK);
  _bstr_t name;
  EXPECT_EQ(dataset->GetName(name.GetAddress()), S_OK);
  EXPECT_EQ(name.View(), u"Регистр");
  EXPECT_NE(ks_client::CreateSession(TESSEL_PATH).Get(), session.Get());
}

TEST(ClientSession, ManagerIsOnePerProcess) {
  ComPtr<IKSSessionManager> a = ks_client::CreateSessionManager(TESSEL_PATH);
  ComPtr<IKSSessionManager> b = ks_client::CreateSessionManager(TESSEL_PATH);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.Get(), b.Get());
}

TEST(ClientSession, EveryClassIsRegisteredWithTheLibrary) {
  ASSERT_EQ(ks_client::RegisterServer(TESSEL_PATH), S_OK);
  // The session's children come from their parents; their classes are
  // registered too, so the registry loads the library for any of them.
  ComPtr<IClassFactory> factory;
  EXPECT_EQ(CoGetClassObject(CLSID_KSDataset, CLSCTX_INPROC_SERVER, IID_IClassFactory, factory.PutVoid()), S_OK);
  EXPECT_EQ(ks_client::RegisterServer(""), E_INVALIDARG);
}

TEST(ClientSession, MissingLibraryNamesTheLibraryAndTheReason) {
  const ks_client::ServerError e = CreationError("/nonexistent/libtessel.so");
  EXPECT_EQ(e.Error(), CO_E_DLLNOTFOUND);
  const std::u16string& text = e.Text();
  EXPECT_EQ(text.substr(0, PlatformErrorText(CO_E_DLLNOTFOUND).size()), PlatformErrorText(CO_E_DLLNOTFOUND));
  EXPECT_TRUE(Contains(text, "/nonexistent/libtessel.so")) << e.what();
  EXPECT_TRUE(Contains(text, "No such file")) << e.what();
  // A bare name that is nowhere is reported the same way.
  EXPECT_EQ(CreationError("libks_client_nowhere.so").Error(), CO_E_DLLNOTFOUND);
}

TEST(ClientSession, FileThatIsNoLibraryIsRefused) {
  const std::string path = ::testing::TempDir() + "/ks_client_not_a_library.so";
  std::ofstream(path) << "not an ELF file, just text that is long enough to hold a header of one\n";
  const ks_client::ServerError e = CreationError(path);
  EXPECT_EQ(e.Error(), CO_E_DLLNOTFOUND);
  EXPECT_TRUE(Contains(e.Text(), path)) << e.what();
  EXPECT_GT(e.Text().size(), PlatformErrorText(CO_E_DLLNOTFOUND).size() + path.size() + 3) << e.what();
  std::remove(path.c_str());
}

TEST(ClientSession, LibraryWithoutTheServerEntryOrTheClass) {
  const ks_client::ServerError noEntry = CreationError(NO_ENTRY_PATH);
  EXPECT_EQ(noEntry.Error(), CO_E_ERRORINDLL);
  EXPECT_TRUE(Contains(noEntry.Text(), "DllGetClassObject")) << noEntry.what();
  // An object server of other classes.
  const ks_client::ServerError other = CreationError(NOT_SERVING_PATH);
  EXPECT_EQ(other.Error(), REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(Contains(other.Text(), NOT_SERVING_PATH)) << other.what();
  // A later creation through the real library works again.
  EXPECT_TRUE(ks_client::CreateSession(TESSEL_PATH));
}
