// Speed of the previous-version register import (run by hand):
//
//   /usr/bin/python3 import_export/tests/ksd_fixture.py large /tmp/big.ksd 40000
//   build/bin/ksd_import_bench /tmp/big.ksd
//
// Builds the standard schema in a new dataset, converts the file and prints
// the time of each part and the peak memory of the process.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "com/oledate.h"
#include "import_export/ksd_convert.h"
#include "ks_client/session.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/schema.h"

namespace {

struct QuietHost : import_export::KsdConvertHost {
  void Status(const std::u16string&) override {}
  void SetRange(int, int) override {}
  void Step() override {}
  bool Aborted() override { return false; }
  bool AskYesNo(const std::u16string&) override { return true; }
  void ShowError(const std::u16string&) override { std::fprintf(stderr, "conversion failed\n"); }
};

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s file.ksd\n", argv[0]);
    return 2;
  }
  ComPtr<IKSSession> session = ks_client::CreateSession();
  ComPtr<IKSDataset> dataset;
  session->AddDataset(nullptr, dataset.Put());
  auto t0 = std::chrono::steady_clock::now();
  schema::BuildStandardSchema(dataset.Get(), nullptr, nullptr);
  const double schemaTime = Seconds(t0);
  QuietHost host;
  auto t1 = std::chrono::steady_clock::now();
  const auto result = import_export::ConvertKsdRegister(argv[1], dataset.Get(), host, DateNow());
  const double convertTime = Seconds(t1);
  ComPtr<IKSMatrix> patients;
  dataset->GetMatrix(1, patients.Put());
  long cards = 0;
  if (patients) {
    com::LONG n = 0;
    patients->GetRecordsCount(&n);
    cards = n;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("result %d, cards %ld, schema %.2f s, conversion %.2f s, peak memory %.0f MB\n",
              static_cast<int>(result), cards, schemaTime, convertTime, usage.ru_maxrss / 1024.0);
  return result == import_export::KsdResult::Converted ? 0 : 1;
}
