// The convertor through the class registry, as the program drives it: the
// dispatch by formats, the events of the MS Access export on the connection
// point, failures shown through the prompt site.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "com/class_registry.h"
#include "com/variant.h"
#include "convertor/quorin.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"

namespace {

namespace fs = std::filesystem;

// An events sink that answers the events' dispinterface and logs the calls.
class Sink : public ComObject<Sink, IDispatch> {
 public:
  std::vector<std::string> log;
  bool acceptEvents = true;
  HRESULT Invoke(com::DISPID id, const DISPPARAMS* params, VARIANT*) override {
    std::string line = std::to_string(id);
    if (params && params->cArgs == 1 && params->rgvarg[0].vt == VT_I4)
      line += ":" + std::to_string(params->rgvarg[0].lVal);
    log.push_back(line);
    return S_OK;
  }

 protected:
  void* QueryExtraInterface(REFIID riid) override {
    return acceptEvents && riid == DIID__IKXConvertorEvents ? static_cast<IDispatch*>(this) : nullptr;
  }
};

class Prompt : public ComObject<Prompt, IKXPromptSite> {
 public:
  std::vector<std::string> shown;
  HRESULT ShowMessage(com::BSTR text) override {
    shown.push_back(ks_client::Utf8(text));
    return S_OK;
  }
};

class ConvertorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorin_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    session_ = ks_client::CreateSession(TESSEL_PATH);
    ASSERT_EQ(CoRegisterInprocServer(CLSID_KXConvertor, QUORIN_PATH), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_KXConvertor, &convertor_), S_OK);
    ComPtr<IKXConvertorSite> site = convertor_.As<IKXConvertorSite>();
    ASSERT_TRUE(site);
    prompt_ = MakeObject<Prompt>();
    site->SetPromptSite(prompt_.Get());
    ASSERT_EQ(session_->AddDataset(nullptr, dataset_.Put()), S_OK);
    LONG code = 0;
    ComPtr<IKSMatrix> m;
    ASSERT_EQ(dataset_->AddMatrix(&code, ks_client::Bstr(u"Пациенты"), m.Put()), S_OK);
    ComPtr<IKSVariable> v;
    code = 0;
    ASSERT_EQ(m->AddVariable(&code, VT_LONG, ks_client::Bstr(u"Возраст"), v.Put()), S_OK);
    m->AddNewRecord();
    v->SetData(1, ks_client::Long(42));
  }
  void TearDown() override {
    convertor_ = nullptr;
    dataset_ = nullptr;
    session_ = nullptr;
    if (!HasFailure()) fs::remove_all(dir_);
  }
  DWORD Advise(Sink* sink, HRESULT expected = S_OK) {
    ComPtr<IConnectionPointContainer> cpc = convertor_.As<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> cp;
    EXPECT_EQ(cpc->FindConnectionPoint(DIID__IKXConvertorEvents, cp.Put()), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(cp->Advise(sink->GetUnknown(), &cookie), expected);
    return cookie;
  }
  HRESULT Convert(const fs::path& path) { return convertor_->Convert(ks_client::Bstr(path.string()), dataset_.Get()); }

  fs::path dir_;
  ComPtr<IKSSession> session_;
  ComPtr<IKSDataset> dataset_;
  ComPtr<IKXConvertor> convertor_;
  ComPtr<Prompt> prompt_;
};

TEST_F(ConvertorTest, ExportsToAccessWithEvents) {
  ComPtr<Sink> sink = MakeObject<Sink>();
  Advise(sink.Get());
  ASSERT_EQ(convertor_->SetProperties(FF_TGT_MSJET, CP_GET_DATA | CP_PROC_ASYNC), S_OK);
  const fs::path mdb = dir_ / "out.mdb";
  ASSERT_EQ(Convert(mdb), S_OK);
  EXPECT_TRUE(prompt_->shown.empty());
  // ProcessFlag(128), StepsCount(1 matrix), a step per matrix and one at the end.
  EXPECT_EQ(sink->log, (std::vector<std::string>{"3:128", "2:1", "1", "1"}));
  // An independent reader sees the table.
  const std::string cmd = "mdb-tables -1 '" + mdb.string() + "' > '" + (dir_ / "tables.txt").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir_ / "tables.txt");
  std::string tables((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(tables.find("Пациенты"), std::string::npos) << tables;
}

TEST_F(ConvertorTest, FailedExportIsShownAndGivesEFail) {
  ComPtr<Sink> sink = MakeObject<Sink>();
  Advise(sink.Get());
  ASSERT_EQ(convertor_->SetProperties(FF_TGT_MSJET, 0), S_OK);
  EXPECT_EQ(Convert(dir_ / "no such folder" / "out.mdb"), E_FAIL);
  ASSERT_EQ(prompt_->shown.size(), 1u);
  EXPECT_FALSE(prompt_->shown[0].empty());
  EXPECT_FALSE(fs::exists(dir_ / "no such folder"));
}

// Formats without a routine do nothing and succeed; a source of the
// routines not in this build says so.
TEST_F(ConvertorTest, DispatchByFormats) {
  ComPtr<Sink> sink = MakeObject<Sink>();
  Advise(sink.Get());
  struct Case {
    LONG formats;
    HRESULT set, convert;
  } cases[] = {
      {FF_SRC_EXCEL, S_OK, S_OK},
      {FF_TGT_TEXT, S_OK, S_OK},
      {FF_SRC_MSJET, S_OK, S_OK},
      {FF_SRC_SPSS | FF_TGT_SQLSERVER, S_OK, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formats);
    EXPECT_EQ(convertor_->SetProperties(c.formats, CP_GET_DATA), c.set);
    EXPECT_EQ(Convert(dir_ / "x"), c.convert);
  }
  EXPECT_TRUE(sink->log.empty());
  EXPECT_TRUE(prompt_->shown.empty());
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(convertor_->SetProperties(0, 0), E_FAIL);
}

TEST_F(ConvertorTest, InterfacesAreChecked) {
  ASSERT_EQ(convertor_->SetProperties(FF_TGT_MSJET, 0), S_OK);
  // Anything but a dataset is refused before any work.
  EXPECT_EQ(convertor_->Convert(ks_client::Bstr((dir_ / "a.mdb").string()), prompt_->GetUnknown()), E_NOINTERFACE);
  EXPECT_EQ(convertor_->Convert(ks_client::Bstr((dir_ / "a.mdb").string()), nullptr), E_NOINTERFACE);
  EXPECT_FALSE(fs::exists(dir_ / "a.mdb"));
  // A sink that does not answer the events' interface is not connected.
  ComPtr<Sink> refusing = MakeObject<Sink>();
  refusing->acceptEvents = false;
  Advise(refusing.Get(), CONNECT_E_CANNOTCONNECT);
  ComPtr<ISupportErrorInfo> info = convertor_.As<ISupportErrorInfo>();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(uuidof<IKXConvertor>()), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
  ComPtr<IConnectionPointContainer> cpc = convertor_.As<IConnectionPointContainer>();
  ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IDispatch, cp.Put()), CONNECT_E_NOCONNECTION);
}

}  // namespace
