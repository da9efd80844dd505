// jet_export_bench: times the MS Access export of a register and the reading
// back of the result with mdbtools.
//
//   jet_export_bench <register.ks> <out.mdb>
//
// Loads the register, exports it (timed; the peak resident memory of the
// export is measured from a reset high-water mark), then runs mdb-count on
// every table (checking each matrix table's count against the register) and
// mdb-export of every table to /dev/null (timed). Prints
// "EXPORT|<ms>|<rows written>|<file bytes>|<peak MB added>" and
// "READ|<ms of mdb-export over all tables>|<tables>", then the ratio.
// Exit code 2 when a count differs. Build in Release (bench/jet_export/run).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "jet/jet_exporter.h"
#include "ks_interfaces/ks_interfaces.h"
#include "ks_client/session.h"
#include "text/text.h"

using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return 0;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: jet_export_bench <register.ks> <out.mdb>\n");
    return 1;
  }
  const std::string source = argv[1], target = argv[2];
  ComPtr<IKSSession> session = ks_client::CreateSession();  // libtessel.so beside the program
  ComPtr<IKSDataset> d;
  if (session->AddDataset(nullptr, d.Put()) != S_OK || d->Load(_bstr_t::FromUtf8(source).GetBSTR()) != S_OK) {
    std::fprintf(stderr, "cannot load %s\n", source.c_str());
    return 1;
  }
  // Rows the export will write into matrix tables, for the report.
  long long matrixRows = 0;
  std::vector<std::pair<std::string, long>> expected;
  ComPtr<IKSMatrix> m;
  for (HRESULT hr = d->GetFirstMatrix(m.Put()); hr == S_OK && m; hr = d->GetNextMatrix(m.Put())) {
    _bstr_t name;
    LONG records = 0, variables = 0;
    m->GetName(name.GetAddress());
    m->GetRecordsCount(&records);
    m->GetVariablesCount(&variables);
    if (variables == 0 || name.View() == u"Количество населения") continue;
    expected.emplace_back(text::Utf16ToUtf8(MakeJetName(name.View(), 64)), records);
    matrixRows += records;
  }

  std::filesystem::remove(target);
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak resident size
  const long rssBefore = StatusKb("VmRSS:");
  const Clock::time_point t0 = Clock::now();
  CJetExporter exporter(nullptr);
  try {
    exporter.Export(target, d, TRUE);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "export failed: %s\n", e.what());
    return 1;
  }
  const double exportMs = Ms(t0);
  const long peakAdded = StatusKb("VmHWM:") - rssBefore;

  // Every table: its count, and a full read.
  std::vector<std::string> tables;
  {
    std::istringstream in(Output("mdb-tables -1 " + Quote(target)));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) tables.push_back(line);
  }
  long long allRows = 0;
  int mismatches = 0;
  for (const std::string& t : tables) {
    const long count = std::strtol(Output("mdb-count " + Quote(target) + " " + Quote(t)).c_str(), nullptr, 10);
    allRows += count;
    for (const auto& [name, records] : expected)
      if (name == t && records != count) {
        std::printf("MISMATCH|%s|%ld|%ld\n", t.c_str(), records, count);
        ++mismatches;
      }
  }
  const Clock::time_point t1 = Clock::now();
  for (const std::string& t : tables) {
    if (std::system(("mdb-export " + Quote(target) + " " + Quote(t) + " >/dev/null").c_str()) != 0) {
      std::printf("MISMATCH|mdb-export %s failed\n", t.c_str());
      ++mismatches;
    }
  }
  const double readMs = Ms(t1);
  std::printf("EXPORT|%.0f ms|%lld rows (%lld in matrix tables)|%lld bytes|%.1f MB peak added\n", exportMs, allRows,
              matrixRows, static_cast<long long>(std::filesystem::file_size(target)), peakAdded / 1024.0);
  std::printf("READ|%.0f ms|%zu tables\n", readMs, tables.size());
  std::printf("RATIO|%.2f\n", exportMs / readMs);
  return mismatches ? 2 : 0;
}
