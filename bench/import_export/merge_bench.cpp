// Speed of the register merge (run by hand):
//
//   build/bin/register_merge_bench [cards=50000] [folder=/tmp]
//
// Generates two registers with bench/generator's register_fill: the current
// one with `cards` cards, the added one with 80% new cards and 20% copies of
// the current one's cards (the overlap the duplicate check later folds).
// Saves both, then times in fresh sessions: a bare load of both files, and
// the merge (MergeRegisters, after the same two loads); then the fold of the
// overlapping pairs (MergeCardRecords, what the duplicate check does after
// the user's consent, before it removes the copies in one bulk removal).
// Target: the merge at most 3 times the bare load of both files. Prints the
// times (the load of the added register also as its part of its load and
// the merge, the part of the merge command's bar it takes) and the peak
// memory of the process.
//
// MERGE_BENCH_ABORT=1 first times a merge aborted halfway (until its changes
// are taken back); MERGE_BENCH_MERGE_ONLY=1 stops after the merge (for a
// profile); MERGE_BENCH_KEEP=1 keeps the generated files in the folder and
// reuses them on the next run of the same size; MERGE_BENCH_SAVE=<file> with
// MERGE_BENCH_MERGE_ONLY=1 saves the merged register there (to compare the
// results of two builds of the server stream by stream).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "import_export/register_merge.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_fill.h"
#include "register_pair.h"
#include "schema/register_codes.h"

namespace {

using namespace RegisterCodes;

struct QuietHost : import_export::MergeHost {
  long abortAt = -1, steps = 0;
  bool AskAddIndicators(const std::u16string&) override { return true; }
  bool AskSumPopulation() override { return true; }
  void SetRange(long) override {}
  void Step() override { ++steps; }
  bool Aborted() override { return abortAt >= 0 && steps >= abortAt; }
};

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

ComPtr<IKSMatrix> Matrix(IKSDataset* d, com::LONG code) {
  ComPtr<IKSMatrix> m;
  d->GetMatrix(code, m.Put());
  return m;
}

com::LONG Count(IKSDataset* d, com::LONG code) {
  com::LONG n = 0;
  Matrix(d, code)->GetRecordsCount(&n);
  return n;
}

ComPtr<IKSDataset> Load(IKSSession* session, const std::string& path) {
  ComPtr<IKSDataset> d;
  session->AddDataset(nullptr, d.Put());
  if (d->Load(ks_client::Bstr(std::string_view(path))) != S_OK) {
    std::fprintf(stderr, "cannot load %s\n", path.c_str());
    std::exit(1);
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const long cards = argc > 1 ? std::atol(argv[1]) : 50000;
  const std::string folder = std::string(argc > 2 ? argv[2] : "/tmp") + "/";
  const std::string size = std::to_string(cards);
  const std::string pathA = folder + "merge_bench_current_" + size + ".ks",
                    pathB = folder + "merge_bench_added_" + size + ".ks";
  const long shared = cards / 5;
  // MERGE_BENCH_KEEP=1 keeps the two files and reuses them on the next run.
  const bool keep = std::getenv("MERGE_BENCH_KEEP") != nullptr;
  FILE* existing = keep ? std::fopen(pathB.c_str(), "rb") : nullptr;
  if (existing) std::fclose(existing);
  if (!existing) {
    ComPtr<IKSSession> session = ks_client::CreateSession();
    const benchpair::RegisterPair pair = benchpair::MakeRegisterPair(session.Get(), cards);
    IKSDataset* a = pair.current.Get();
    IKSDataset* b = pair.added.Get();
    if (a->Save(ks_client::Bstr(std::string_view(pathA))) != S_OK ||
        b->Save(ks_client::Bstr(std::string_view(pathB))) != S_OK) {
      std::fprintf(stderr, "cannot save the registers\n");
      return 1;
    }
  }
  double bare = 0;
  {
    ComPtr<IKSSession> session = ks_client::CreateSession();
    const auto t0 = std::chrono::steady_clock::now();
    ComPtr<IKSDataset> a = Load(session.Get(), pathA);
    ComPtr<IKSDataset> b = Load(session.Get(), pathB);
    bare = Seconds(t0);
  }
  ComPtr<IKSSession> session = ks_client::CreateSession();
  const auto t1 = std::chrono::steady_clock::now();
  ComPtr<IKSDataset> a = Load(session.Get(), pathA);
  const auto tb = std::chrono::steady_clock::now();
  ComPtr<IKSDataset> b = Load(session.Get(), pathB);
  const double loadAdded = Seconds(tb), loads = Seconds(t1);
  const com::LONG before = Count(a.Get(), MATRIX_PATIENTS), years = Count(a.Get(), MATRIX_DYNAMICS);
  if (std::getenv("MERGE_BENCH_ABORT")) {
    // An abort halfway: the time until every change is taken back.
    QuietHost aborting;
    aborting.abortAt = Count(b.Get(), MATRIX_PATIENTS) / 2;
    const auto t = std::chrono::steady_clock::now();
    const import_export::MergeResult r = import_export::MergeRegisters(b.Get(), a.Get(), aborting);
    std::printf("merge aborted halfway   %.2f s (outcome %d, cards %ld -> %ld)\n", Seconds(t), static_cast<int>(r.outcome),
                static_cast<long>(before), static_cast<long>(Count(a.Get(), MATRIX_PATIENTS)));
  }
  QuietHost host;
  const auto t2 = std::chrono::steady_clock::now();
  const import_export::MergeResult r = import_export::MergeRegisters(b.Get(), a.Get(), host);
  const double merge = Seconds(t2);
  if (r.outcome != import_export::MergeOutcome::Merged) {
    std::fprintf(stderr, "merge failed: 0x%X\n", static_cast<unsigned>(r.error));
    return 1;
  }
  // The fold of the overlapping cards: the copy of card 1 + 5i stands at
  // before + (cards - shared) + 1 + i.
  ComPtr<IKSMatrix> ma = Matrix(a.Get(), MATRIX_PATIENTS);
  // MERGE_BENCH_MERGE_ONLY=1 stops after the merge (for profiling it).
  if (std::getenv("MERGE_BENCH_MERGE_ONLY")) {
    std::printf("merge                   %.2f s  (%.2f x the bare load of both, %.2f s)\n", merge, merge / bare, bare);
    std::printf("load of the added one   %.2f s  (%.1f%% of its load and the merge)\n", loadAdded,
                100 * loadAdded / (loadAdded + merge));
    if (const char* out = std::getenv("MERGE_BENCH_SAVE")) a->Save(ks_client::Bstr(std::string_view(out)));
    return 0;
  }
  const auto t3 = std::chrono::steady_clock::now();
  for (long i = 0; i < shared; ++i)
    import_export::MergeCardRecords(ma.Get(), before + (cards - shared) + 1 + i, 1 + i * 5);
  const double fold = Seconds(t3);
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("cards per register      %ld (overlap %ld)\n", cards, shared);
  std::printf("cards after merge       %ld (yearly records %ld -> %ld)\n", static_cast<long>(before + r.cards),
              static_cast<long>(years), static_cast<long>(Count(a.Get(), MATRIX_DYNAMICS)));
  std::printf("bare load of both       %.2f s\n", bare);
  std::printf("load of both (again)    %.2f s\n", loads);
  std::printf("load of the added one   %.2f s  (%.1f%% of its load and the merge)\n", loadAdded,
              100 * loadAdded / (loadAdded + merge));
  std::printf("merge                   %.2f s  (%.2f x the bare load)\n", merge, merge / bare);
  std::printf("fold of %ld pairs      %.2f s\n", shared, fold);
  std::printf("peak memory             %ld MB\n", usage.ru_maxrss / 1024);
  if (!keep) {
    std::remove(pathA.c_str());
    std::remove(pathB.c_str());
  }
  return 0;
}
