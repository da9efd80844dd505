// Speed of the duplicate check's fold after a register merge (run by hand):
//
//   build/bin/register_fold_bench [cards=20000] [folder=/tmp]
//
// Generates two registers with bench/generator's register_fill as
// register_merge_bench does (the current one with `cards` cards, the other
// with 80% new cards and 20% copies of the current one's cards), merges them
// (MergeRegisters) and saves the merged register. Then times, best of three
// in fresh sessions, a bare IKSDataset::Load of the merged file, and runs
// the duplicate check on it answering Yes (document::CheckDuplicates with
// the fold of every pair through one CardFolder, as the program does).
// The generated cards have birth dates but no names, so every two cards
// born on the same day make a pair: about 21,000 pairs at 20,000 cards per
// register, most of them cards of different patients, whose entries are
// compared, replaced and removed.
//
// Target: the fold of all pairs at most 3 times the bare load of the merged
// register. Prints the pairs, the times (also the processor time of the
// load and of the fold), the page faults of the check and the peak memory
// of the process. Each pair is timed by itself; the cost of reading the
// processor clock (a system call on a virtual machine) is measured and taken
// out of the fold's times.
//
// FOLD_BENCH_BY_CARD=1 folds each pair by itself (MergeCardRecords) instead
// of through one CardFolder.
//
// FOLD_BENCH_KEEP=1 keeps the merged file in the folder and reuses it on the
// next run of the same size; FOLD_BENCH_SAVE=<file> saves the register after
// the check (to compare the results of two builds stream by stream; the
// check's log "<file>_Doubles.log"-style lies beside the merged file).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "document/duplicate_check.h"
#include "import_export/register_merge.h"
#include "ks_client/errors.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_fill.h"
#include "register_pair.h"
#include "schema/register_codes.h"

namespace {

using namespace RegisterCodes;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The processor time of this thread: on a machine busy with other work it
// moves less from run to run than the time that passes.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The page faults of the process so far (first touches of fresh memory: on
// a virtual machine each costs microseconds).
long MinorFaults() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// What one reading of ThreadSeconds adds to a timed span (on a virtual
// machine it is a system call of a microsecond or two, and each pair is
// timed): the least mean over a few runs of back-to-back readings.
double ClockReadSeconds() {
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    const int reads = 2000;
    const double first = ThreadSeconds();
    double last = first;
    for (int i = 0; i < reads; ++i) last = ThreadSeconds();
    best = std::min(best, (last - first) / reads);
  }
  return best;
}

struct QuietMergeHost : import_export::MergeHost {
  bool AskAddIndicators(const std::u16string&) override { return true; }
  bool AskSumPopulation() override { return true; }
  void SetRange(long) override {}
  void Step() override {}
  bool Aborted() override { return false; }
};

// Answers Yes and folds each pair as the program does; times the folds.
struct FoldHost : document::DuplicateCheckHost {
  FoldHost(IKSMatrix* cards, bool byCard) : cards_(cards), byCard_(byCard), folder_(cards) {}
  bool Step() override {
    ++steps;
    return true;
  }
  // The phases in order, with their counts and when each began (the shares
  // of the program's bar follow these times).
  void BeginPhase(int phase, com::LONG count) override { phases.push_back({phase, count, Clock::now()}); }
  bool AskDeleteDuplicates(unsigned) override { return true; }
  void MergeCards(com::LONG from, com::LONG into) override {
    const auto t = Clock::now();
    const double c = ThreadSeconds();
    if (byCard_) {
      import_export::MergeCardRecords(cards_, from, into);
    } else {
      folder_.Fold(from, into);
    }
    fold += Seconds(t);
    foldCpu += ThreadSeconds() - c;
    ++pairs;
  }
  void ReportSharedNumbers(unsigned) override {}
  void ReportLogFailure(const std::string& path, int error) override {
    std::fprintf(stderr, "log %s: error %d\n", path.c_str(), error);
  }
  IKSMatrix* cards_;
  bool byCard_;
  import_export::CardFolder folder_;
  double fold = 0, foldCpu = 0;
  long pairs = 0, steps = 0;
  struct Phase {
    int phase;
    com::LONG count;
    Clock::time_point began;
  };
  std::vector<Phase> phases;
};

ComPtr<IKSMatrix> Matrix(IKSDataset* d, com::LONG code) {
  ComPtr<IKSMatrix> m;
  d->GetMatrix(code, m.Put());
  return m;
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

void MakeMerged(long cards, const std::string& path) {
  ComPtr<IKSSession> session = ks_client::CreateSession();
  const benchpair::RegisterPair pair = benchpair::MakeRegisterPair(session.Get(), cards);
  IKSDataset* a = pair.current.Get();
  IKSDataset* b = pair.added.Get();
  QuietMergeHost host;
  const import_export::MergeResult r = import_export::MergeRegisters(b, a, host);
  if (r.outcome != import_export::MergeOutcome::Merged || a->Save(ks_client::Bstr(std::string_view(path))) != S_OK) {
    std::fprintf(stderr, "cannot merge or save the registers\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long cards = argc > 1 ? std::atol(argv[1]) : 20000;
  const std::string folder = std::string(argc > 2 ? argv[2] : "/tmp") + "/";
  const std::string path = folder + "fold_bench_merged_" + std::to_string(cards) + ".ks";
  const bool keep = std::getenv("FOLD_BENCH_KEEP") != nullptr;
  FILE* existing = keep ? std::fopen(path.c_str(), "rb") : nullptr;
  if (existing) std::fclose(existing);
  if (!existing) MakeMerged(cards, path);

  double bare = 1e300, bareCpu = 1e300;
  for (int round = 0; round < 3; ++round) {
    ComPtr<IKSSession> session = ks_client::CreateSession();
    const auto t = Clock::now();
    const double c = ThreadSeconds();
    ComPtr<IKSDataset> d = Load(session.Get(), path);
    bare = std::min(bare, Seconds(t));
    bareCpu = std::min(bareCpu, ThreadSeconds() - c);
  }
  ComPtr<IKSSession> session = ks_client::CreateSession();
  ComPtr<IKSDataset> d = Load(session.Get(), path);
  ComPtr<IKSMatrix> patients = Matrix(d.Get(), MATRIX_PATIENTS);
  com::LONG before = 0, after = 0;
  patients->GetRecordsCount(&before);
  FoldHost host(patients.Get(), std::getenv("FOLD_BENCH_BY_CARD") != nullptr);
  const long faultsBefore = MinorFaults();
  const auto t = Clock::now();
  try {
    document::CheckDuplicates(patients.Get(), document::DoublesLogPath(path), host);
  } catch (const _com_error& e) {
    std::fprintf(stderr, "the check failed: 0x%X\n", static_cast<unsigned>(e.Error()));
    return 1;
  }
  const double check = Seconds(t);
  const auto checkEnd = Clock::now();
  // Each pair's span holds one reading of the processor clock: taken out.
  const double clockRead = ClockReadSeconds();
  host.fold -= clockRead * static_cast<double>(host.pairs);
  host.foldCpu -= clockRead * static_cast<double>(host.pairs);
  const long faults = MinorFaults() - faultsBefore;
  patients->GetRecordsCount(&after);
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("cards per register      %ld\n", cards);
  std::printf("cards merged            %ld -> %ld after the check\n", static_cast<long>(before),
              static_cast<long>(after));
  std::printf("bare load of the merged %.3f s\n", bare);
  std::printf("fold of %ld pairs    %.3f s  (%.2f x the bare load; target at most 3)\n", host.pairs, host.fold,
              host.fold / bare);
  std::printf("processor time          bare load %.3f s, fold %.3f s (%.2f x)\n", bareCpu, host.foldCpu,
              host.foldCpu / bareCpu);
  std::printf("clock readings taken out %.3f s  (%.2f us each)\n", clockRead * static_cast<double>(host.pairs),
              clockRead * 1e6);
  std::printf("whole check             %.3f s  (%ld progress steps, %ld page faults)\n", check, host.steps, faults);
  std::printf("peak memory             %ld MB\n", usage.ru_maxrss / 1024);
  // The phases: 0 the search, 3 the server's work before and after the
  // pairs, 2 the pairs, 1 the numbers, 4 the cards sharing a number.
  for (std::size_t i = 0; i < host.phases.size(); ++i) {
    const auto end = i + 1 < host.phases.size() ? host.phases[i + 1].began : checkEnd;
    std::printf("phase %d  %9ld steps  %8.3f s\n", host.phases[i].phase, static_cast<long>(host.phases[i].count),
                std::chrono::duration<double>(end - host.phases[i].began).count());
  }
  if (const char* out = std::getenv("FOLD_BENCH_SAVE")) d->Save(ks_client::Bstr(std::string_view(out)));
  if (!keep) std::remove(path.c_str());
  return 0;
}
