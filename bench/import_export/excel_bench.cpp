// Speed and memory of the MS Excel export (run by hand):
//
//   build/bin/excel_export_bench [cards=40000] [folder=/tmp] [seed=20240501]
//
// Generates a register of that many cards (bench/generator's register_fill),
// then exports it through the real Sorrel and our ODBC driver (registered in
// a private ODBC configuration beside the workbook unless ODBCSYSINI is set)
// and prints the export's time, the peak memory of the process during the
// export (the peak is reset before it starts), the workbook's size and how
// many sheets reached the row limit (a sheet stops at 65,535 rows under its
// header, after its message). Run two sizes in separate processes to see the
// growth.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "import_export/excel_export.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "register_fill.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

std::string ExeFolder() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

long statements = 0;
// Time spent opening connections (the driver reads its workbook back) and
// closing them (the driver writes the whole workbook).
double openSeconds = 0, closeSeconds = 0;
// The longest single open and close (one stretch the caller cannot step).
double longestOpen = 0, longestClose = 0;

struct QuietHost : import_export::ExcelExportHost {
  std::string file;
  int fullSheets = 0;
  std::string ChooseFile() override { return file; }
  void Status(const std::u16string&) override {}
  void SheetBegins(int) override {}
  void SetRange(int, int) override {}
  void Step() override {}
  void HideProgress() override {}
  bool Aborted() override { return false; }
  void StatusAborted() override {}
  void ShowMessage(const std::u16string& t) override {
    if (t.find(u"строк") != std::u16string::npos) ++fullSheets;
    std::fprintf(stderr, "message: %s\n", ks_client::Utf8(t).c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const long cards = argc > 1 ? std::atol(argv[1]) : 40000;
  const std::string folder = argc > 2 ? argv[2] : "/tmp";
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20240501;

  if (!std::getenv("ODBCSYSINI")) {
    const std::string ini = folder + "/excel_bench_odbc";
    mkdir(ini.c_str(), 0700);
    std::ofstream(ini + "/odbcinst.ini") << "[Microsoft Excel Driver (*.xls)]\nDriver=" << ExeFolder()
                                         << "/libdbxodbc.so\n";
    std::ofstream(ini + "/odbc.ini") << "[Excel Files]\nDriver=Microsoft Excel Driver (*.xls)\n";
    setenv("ODBCSYSINI", ini.c_str(), 1);
    setenv("ODBCINI", (ini + "/odbc.ini").c_str(), 1);
  }

  ComPtr<IKSSession> session = ks_client::CreateSession();
  auto t0 = std::chrono::steady_clock::now();
  ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session.Get());
  ComPtr<IKSDataset> d = registergen::NewDataset(session.Get());
  registergen::BuildRegister(d.Get(), helpers.Get());
  registergen::FillRegister(d.Get(), cards, seed);
  const double fillTime = Seconds(t0);
  const long beforeKb = StatusKb("VmRSS:");

  import_export::SorrelApi api;
  api.SQLDataSources = RQ_SQLDataSources;
  api.SQLDrivers = RQ_SQLDrivers;
  api.CreateDatabase = RQ_CreateDatabase;
  api.OpenDatabase = [](const char* dsn, int32_t ex, int32_t ro, const char* connect, int32_t cl, RQ_Database* db) {
    auto t = std::chrono::steady_clock::now();
    const int32_t r = RQ_OpenDatabase(dsn, ex, ro, connect, cl, db);
    openSeconds += Seconds(t);
    longestOpen = std::max(longestOpen, Seconds(t));
    return r;
  };
  api.ExecuteSQL = [](const char* sql, RQ_Database* db) {
    ++statements;
    return RQ_ExecuteSQL(sql, db);
  };
  api.CloseDatabase = [](RQ_Database* db) {
    auto t = std::chrono::steady_clock::now();
    RQ_CloseDatabase(db);
    closeSeconds += Seconds(t);
    longestClose = std::max(longestClose, Seconds(t));
  };
  api.RemoveDatabase = RQ_RemoveDatabase;
  api.GetLastError = RQ_GetLastError;
  api.SetProgressCallback = RQ_SetProgressCallback;
  QuietHost host;
  host.file = folder + "/excel_bench_" + std::to_string(cards) + ".xls";

  // The peak from here on (Linux: "5" resets the high-water mark).
  std::ofstream("/proc/self/clear_refs") << "5";
  auto t1 = std::chrono::steady_clock::now();
  const auto result = import_export::ExportExcel(d.Get(), &api, host);
  const double exportTime = Seconds(t1);
  const long peakKb = StatusKb("VmHWM:");
  if (result != import_export::ExcelExportResult::Exported) {
    std::fprintf(stderr, "export failed\n");
    return 1;
  }
  struct stat st {};
  stat(host.file.c_str(), &st);
  std::printf("cards %ld: fill %.2f s, export %.2f s (%ld statements, %.1f us each; opening %.2f s, closing %.2f s, "
              "longest open %.3f s, longest close %.3f s), "
              "%d sheets full, workbook %.1f MB, "
              "memory before %ld MB, peak during the export %ld MB\n",
              cards, fillTime, exportTime, statements, exportTime * 1e6 / static_cast<double>(statements), openSeconds, closeSeconds, longestOpen, longestClose, host.fullSheets, static_cast<double>(st.st_size) / 1048576.0, beforeKb / 1024,
              peakKb / 1024);
  return 0;
}
