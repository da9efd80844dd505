// dataset_bench: Save, Load and a full read of a large register.
//
//   dataset_bench [directory]     (default: the current directory)
//   dataset_bench --keep [dir]    the same, leaving dataset_bench.ks behind
//   dataset_bench --load FILE     only the load and the read of a file (for
//                                 profiling: perf record dataset_bench --load)
//
// Builds a dataset of two matrices in memory: matrix 1 with 50,000 records
// of 50 variables, matrix 2 with 400,000 records of 15 variables; the
// variables are longs, doubles, dates and 20-character strings in turn. It
// saves the dataset, then, in a child process (so that the memory figures
// are the load's own), loads it into a new session and reads every cell
// through IKSVariable::GetData. Printed: the times of Save, Load and the
// read, the time of copying the file twice (the yardstick of the load: the
// work copy and the reading), the file size and the peak resident memory of
// the child after Load.
//
// Build it in Release (cmake -DCMAKE_BUILD_TYPE=Release) for figures that
// mean anything.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "dataset/dataset.h"
#include "files/file_ops.h"
#include "ks_interfaces/ks_interfaces.h"
#include "session/session.h"

using namespace tessel;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

long StatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

LONG TypeOf(int i) {
  static const LONG kTypes[] = {VT_LONG, VT_DOUBLE, VT_DATETIME, VT_STRING};
  return kTypes[i % 4];
}

_variant_t ValueOf(LONG type, LONG record, LONG variable) {
  switch (type) {
    case VT_LONG:
      return _variant_t(static_cast<LONG>(record * 31 + variable));
    case VT_DOUBLE:
      return _variant_t(record * 0.25 + variable);
    case VT_DATETIME:
      return _variant_t::Date(30000.0 + (record % 20000));
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "Значение %06d-%03d", record % 1000000, variable % 1000);
      return _variant_t(_bstr_t::FromUtf8(buf));
    }
  }
}

void Fill(IKSDataset* d, LONG code, LONG records, LONG variables) {
  ComPtr<IKSMatrix> m;
  LONG c = code;
  d->AddMatrix(&c, nullptr, m.Put());
  std::vector<ComPtr<IKSVariable>> vars;
  for (LONG v = 1; v <= variables; ++v) {
    LONG vc = v;
    ComPtr<IKSVariable> var;
    m->AddVariable(&vc, TypeOf(v), nullptr, var.Put());
    vars.push_back(var);
  }
  for (LONG r = 0; r < records; ++r) m->AddNewRecord();
  for (LONG v = 1; v <= variables; ++v)
    for (LONG r = 1; r <= records; ++r)
      if ((r + v) % 7 != 0) vars[v - 1]->SetData(r, ValueOf(TypeOf(v), r, v));
}

int LoadAndRead(const std::string& file) {
  ComPtr<CKSSession> session = MakeObject<CKSSession>();
  ComPtr<IKSDataset> d;
  session->AddDataset(nullptr, d.Put());
  auto t = Clock::now();
  HRESULT hr = d->Load(_bstr_t::FromUtf8(file).GetBSTR());
  double load = Seconds(t);
  if (hr != S_OK) {
    std::printf("load failed: %08x\n", static_cast<unsigned>(hr));
    return 1;
  }
  long hwm = StatusKb("VmHWM:");
  long rss = StatusKb("VmRSS:");
  t = Clock::now();
  long long cells = 0, filled = 0;
  ComPtr<IKSMatrix> m;
  for (HRESULT e = d->GetFirstMatrix(m.Put()); e == S_OK; e = d->GetNextMatrix(m.Put())) {
    LONG records = 0;
    m->GetRecordsCount(&records);
    ComPtr<IKSVariable> v;
    for (HRESULT f = m->GetFirstVariable(v.Put()); f == S_OK; f = m->GetNextVariable(v.Put())) {
      _variant_t value;
      for (LONG r = 1; r <= records; ++r) {
        v->GetData(r, &value);
        ++cells;
        if (value.vt != VT_EMPTY) ++filled;
      }
    }
  }
  double read = Seconds(t);
  std::printf("Load                 %8.3f s\n", load);
  std::printf("GetData of all cells %8.3f s  (%lld cells, %lld with data)\n", read, cells, filled);
  std::printf("peak RSS after Load  %8.1f MB (RSS %0.1f MB)\n", hwm / 1024.0, rss / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--load") return LoadAndRead(args[1]);
  const bool keep = !args.empty() && args[0] == "--keep";
  if (keep) args.erase(args.begin());
  std::string dir = args.empty() ? "." : args[0];
  std::string file = dir + "/dataset_bench.ks";
  std::string copy = dir + "/dataset_bench_copy.ks";
  files::RemoveFile(file);
  {
    ComPtr<CKSSession> session = MakeObject<CKSSession>();
    ComPtr<IKSDataset> d;
    session->AddDataset(nullptr, d.Put());
    auto t = Clock::now();
    Fill(d, 1, 50000, 50);
    Fill(d, 2, 400000, 15);
    std::printf("fill (SetData)       %8.3f s\n", Seconds(t));
    t = Clock::now();
    HRESULT hr = d->Save(_bstr_t::FromUtf8(file).GetBSTR());
    std::printf("Save                 %8.3f s  (%s)\n", Seconds(t), hr == S_OK ? "S_OK" : "failed");
    if (hr != S_OK) return 1;
  }
  std::ifstream probe(file, std::ios::binary | std::ios::ate);
  const double mb = static_cast<double>(probe.tellg()) / (1024.0 * 1024.0);
  std::printf("file size            %8.1f MB\n", mb);

  auto t = Clock::now();
  for (int i = 0; i < 2; ++i) files::CopyFile(file, copy);
  const double copies = Seconds(t);
  files::RemoveFile(copy);
  std::printf("copy file twice      %8.3f s\n", copies);

  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    int rc = LoadAndRead(file);
    std::fflush(stdout);
    _exit(rc);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!keep) files::RemoveFile(file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
