// Speed and memory of the older register import from dBase III tables (run by
// hand; bench/import_export/dbase_run does all of it for 20,000 and 40,000
// patients):
//
//   /usr/bin/python3 import_export/tests/dbase_fixture.py /tmp/old40k bench 40000
//   build/bin/dbase_import_bench /tmp/old40k /tmp/old40k.ks   # read, convert, save
//   build/bin/dbase_import_bench --load /tmp/old40k.ks         # a bare Load of the result
//   /usr/bin/python3 bench/import_export/dbfread_time.py /tmp/old40k
//
// The import runs as the program runs it: a new standard register (schema and
// computed indicators), the convertor (libquorin.so) reading the folder into
// an intermediate dataset of a second session through Sorrel and our ODBC
// driver, then ConvertOldDbaseRegister. Prints the time of each part and the
// peak memory of the process after it. Without ODBCSYSINI in the environment
// the drivers are taken from the build's test configuration.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "com/class_registry.h"
#include "convertor/quorin.h"
#include "import_export/dbase_convert.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/schema.h"

namespace {

struct QuietHost : import_export::DbaseConvertHost {
  void Status(const std::u16string&) override {}
  void Ready() override {}
  void SetRange(int, int) override {}
  void Step() override {}
  void HideProgress() override {}
  bool Aborted() override { return false; }
};

class Prompt : public ComObject<Prompt, IKXPromptSite> {
 public:
  HRESULT ShowMessage(com::BSTR text) override {
    std::fprintf(stderr, "convertor: %s\n", ks_client::Utf8(text).c_str());
    return S_OK;
  }
};

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

double PeakMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

long Records(IKSDataset* d, com::LONG matrix) {
  ComPtr<IKSMatrix> m;
  com::LONG n = 0;
  if (d->GetMatrix(matrix, m.Put()) == S_OK && m) m->GetRecordsCount(&n);
  return n;
}

int Load(const char* file) {
  ComPtr<IKSSession> session = ks_client::CreateSession();
  ComPtr<IKSDataset> dataset;
  session->AddDataset(nullptr, dataset.Put());
  const double before = PeakMb();
  auto t0 = std::chrono::steady_clock::now();
  const HRESULT hr = dataset->Load(ks_client::Bstr(std::string(file)));
  const double time = Seconds(t0);
  std::printf("load: result 0x%08x, cards %ld, %.2f s, peak memory %.0f MB (%.0f MB before)\n",
              static_cast<unsigned>(hr), Records(dataset.Get(), 1), time, PeakMb(), before);
  return hr == S_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--load") == 0) return Load(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s folder [saved.ks] | --load saved.ks\n", argv[0]);
    return 2;
  }
  if (!std::getenv("ODBCSYSINI")) {
    setenv("ODBCSYSINI", ODBC_TEST_DIR, 1);
    setenv("ODBCINSTINI", "odbcinst.ini", 1);
    setenv("ODBCINI", ODBC_TEST_DIR "/user-odbc.ini", 1);
  }
  ComPtr<IKSSession> session = ks_client::CreateSession();
  ComPtr<IKSDataset> target;
  session->AddDataset(nullptr, target.Put());
  auto t0 = std::chrono::steady_clock::now();
  schema::BuildStandardSchema(target.Get(), nullptr, nullptr);
  schema::DefineComputedIndicators(target.Get());
  const double schemaTime = Seconds(t0);
  const double schemaPeak = PeakMb();

  ComPtr<IKSSession> second = ks_client::CreateSession();
  ComPtr<IKSDataset> source;
  second->AddDataset(ks_client::Bstr(u"DBase converted dataset"), source.Put());
  ComPtr<IKXConvertor> convertor;
  if (CoRegisterInprocServer(CLSID_KXConvertor, QUORIN_PATH) != S_OK ||
      CoCreateInstance(CLSID_KXConvertor, &convertor) != S_OK || !convertor) {
    std::fprintf(stderr, "no convertor\n");
    return 1;
  }
  ComPtr<Prompt> prompt = MakeObject<Prompt>();
  convertor.As<IKXConvertorSite>()->SetPromptSite(prompt.Get());
  convertor->SetProperties(FF_SRC_DBASE, CP_GET_DATA);
  auto t1 = std::chrono::steady_clock::now();
  const HRESULT read = convertor->Convert(ks_client::Bstr(std::string(argv[1])), source.Get());
  const double readTime = Seconds(t1);
  const double readPeak = PeakMb();
  convertor = nullptr;

  QuietHost host;
  auto t2 = std::chrono::steady_clock::now();
  const auto result = import_export::ConvertOldDbaseRegister(target.Get(), source.Get(), host);
  const double convertTime = Seconds(t2);
  const double convertPeak = PeakMb();
  second->RemoveDataset(source.Get());
  source = nullptr;
  second = nullptr;

  std::printf("schema %.2f s (peak %.0f MB); tables read 0x%08x %.2f s (peak %.0f MB); conversion %d %.2f s "
              "(peak %.0f MB)\n",
              schemaTime, schemaPeak, static_cast<unsigned>(read), readTime, readPeak, static_cast<int>(result),
              convertTime, convertPeak);
  std::printf("records:");
  for (com::LONG m = 1; m <= 15; ++m) std::printf(" m%ld=%ld", static_cast<long>(m), Records(target.Get(), m));
  std::printf("\nimport (read + conversion) %.2f s\n", readTime + convertTime);
  if (argc > 2) {
    auto t3 = std::chrono::steady_clock::now();
    const HRESULT saved = target->Save(ks_client::Bstr(std::string(argv[2])));
    std::printf("saved 0x%08x in %.2f s\n", static_cast<unsigned>(saved), Seconds(t3));
  }
  return result == import_export::DbaseResult::Converted ? 0 : 1;
}
