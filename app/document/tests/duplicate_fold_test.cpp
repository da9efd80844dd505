// The duplicate check's fold on a merged pair of generated registers: with
// the entries released by the fold held back and removed in one pass at its
// end, the register and the log "<register>_Doubles.log" come out exactly as
// when every released entry is removed at once (the server's own removal,
// which renumbers the entries one by one); the same for a fold stopped
// between two pairs, after which every link of the register checks out;
// and the fold through one CardFolder gives what the fold card by card
// gives.
// The saved registers are compared stream by stream with olefile; the merged
// register and one file of each outcome of the fold (a whole fold, stops
// between pairs, in the release, in the removal) are read whole by the
// independent checker. Its reading of a register of this size takes about a
// second, and a file that equals a checked one stream by stream needs none.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "document/duplicate_check.h"
#include "files/file_ops.h"
#include "files/temp_dir.h"
#include "import_export/register_merge.h"
#include "ks_client/errors.h"
#include "ks_client/objects.h"
#include "ks_client/session.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_fill.h"
#include "register_file_check.h"

namespace {

using ks_client::Bstr;

constexpr long kCards = 1500;

struct QuietMergeHost : import_export::MergeHost {
  bool AskAddIndicators(const std::u16string&) override { return true; }
  bool AskSumPopulation() override { return true; }
  void SetRange(long) override {}
  void Step() override {}
  bool Aborted() override { return false; }
};

// A long operation of the data server within the fold, as the host saw it:
// its PROCESS_FLAG, the steps it announced and those that came.
struct ServerOp {
  com::LONG flag = 0;
  com::LONG announced = 0;
  long steps = 0;
  bool operator==(const ServerOp&) const = default;
};

// Where the user stops in the data server's work of the fold: at step
// `step` of the `occurrence`-th operation of kind `flag` (1-based).
struct ServerStop {
  com::LONG flag = 0;
  int occurrence = 0;
  long step = 0;
};

// Answers Yes and folds each pair as the program does. `oneByOne` lets the
// server remove every released entry at once (the flag that holds them back
// is reset before each pair); `stopAfter` pairs (when >= 0) the user stops,
// or at `serverStop`. A stop stays read, as the program's does.
class FoldHost : public document::DuplicateCheckHost {
 public:
  // With `folder` the pairs go through one CardFolder (as the program folds
  // them), else each by itself through MergeCardRecords.
  FoldHost(IKSMatrix* cards, bool oneByOne, long stopAfter, bool folder, ServerStop serverStop = {})
      : cards_(cards), oneByOne_(oneByOne), stopAfter_(stopAfter), serverStop_(serverStop) {
    if (folder) folder_ = std::make_unique<import_export::CardFolder>(cards);
  }
  bool Step() override {
    if (stopped) return false;
    if (phase_ == 3) {
      ServerOp& op = serverOps.back();
      ++op.steps;
      stopped = serverStop_.flag == op.flag && occurrence_ == serverStop_.occurrence && op.steps >= serverStop_.step;
      return !stopped;
    }
    if (phase_ != 2) return true;
    ++foldSteps;
    stopped = stopAfter_ >= 0 && pairs >= stopAfter_;
    return !stopped;
  }
  void ServerOperation(com::LONG flag) override {
    serverOps.push_back({flag, 0, 0});
    occurrence_ = static_cast<int>(std::count_if(serverOps.begin(), serverOps.end(),
                                                 [flag](const ServerOp& op) { return op.flag == flag; }));
  }
  void BeginPhase(int phase, com::LONG count) override {
    phase_ = phase;
    if (phase == 3) {
      if (serverOps.empty()) ADD_FAILURE() << "a server phase without its operation";
      else serverOps.back().announced = count;
      // Where the server's work stands among the check's own phases.
      if (phases.empty() || phases.back().first != 3) phases.emplace_back(3, 0);
      return;
    }
    phases.emplace_back(phase, count);
  }
  bool AskDeleteDuplicates(unsigned) override { return true; }
  void MergeCards(com::LONG from, com::LONG into) override {
    if (oneByOne_) ReleaseAll(cards_);
    if (folder_) {
      folder_->Fold(from, into);
    } else {
      import_export::MergeCardRecords(cards_, from, into);
    }
    ++pairs;
  }
  void ReportSharedNumbers(unsigned) override {}
  void ReportLogFailure(const std::string&, int error) override { ADD_FAILURE() << "log error " << error; }
  void Stopped(bool duplicatesRemoved) override { stops.push_back(duplicatesRemoved); }

  long pairs = 0, foldSteps = 0;
  // What each stop told said of the duplicates: removed or not.
  std::vector<bool> stops;
  bool stopped = false;
  // The check's phases; a run of the data server's operations is one entry
  // (3, 0).
  std::vector<std::pair<int, com::LONG>> phases;
  std::vector<ServerOp> serverOps;

 private:
  static void ReleaseAll(IKSMatrix* m) {
    for (const ComPtr<IKSVariable>& v : ks_client::ListVariables(m)) {
      com::LONG type = 0;
      KS_CHECK(v->GetType(&type));
      if (!(type & VT_VALUES_VECTOR)) continue;
      ComPtr<IKSMatrix> below;
      if (v->GetVectorMatrix(below.Put()) != S_OK || !below) continue;
      KS_CHECK(below->ResetFlags(MF_KEEP_RELEASED));
      com::LONG flags = 0;
      KS_CHECK(below->GetFlags(&flags));
      EXPECT_FALSE(flags & MF_KEEP_RELEASED);
      ReleaseAll(below.Get());
    }
  }

  IKSMatrix* cards_;
  bool oneByOne_;
  long stopAfter_;
  ServerStop serverStop_;
  std::unique_ptr<import_export::CardFolder> folder_;
  int phase_ = -1;
  int occurrence_ = 0;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names of the streams that differ between two compound files, as
// olefile reads them ("" when every stream is the same).
std::string DifferentStreams(const std::string& a, const std::string& b) {
  const std::string script =
      "import olefile,sys\n"
      "a=olefile.OleFileIO(sys.argv[1]); b=olefile.OleFileIO(sys.argv[2])\n"
      "la=sorted('/'.join(x) for x in a.listdir()); lb=sorted('/'.join(x) for x in b.listdir())\n"
      "if la!=lb: print('stream lists differ'); sys.exit(0)\n"
      "print(' '.join(s for s in la if a.openstream(s).read()!=b.openstream(s).read()))\n";
  const std::string py = std::getenv("SYSTEM_PYTHON3") && *std::getenv("SYSTEM_PYTHON3") ? std::getenv("SYSTEM_PYTHON3")
                                                                                          : "/usr/bin/python3";
  FILE* p = ::popen((py + " -c \"$(cat <<'EOF'\n" + script + "EOF\n)\" '" + a + "' '" + b + "'").c_str(), "r");
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(p), 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class DuplicateFoldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = ks_client::CreateSession().Detach();
    dir_ = files::PrivateTempDirectory() + "/dupl-fold-" + std::to_string(::getpid());
    ::mkdir(dir_.c_str(), 0700);
    // Two generated registers, the second with a fifth of its cards copied
    // from the first, merged; the generated cards have birth dates but no
    // names, so cards born on the same day pair up.
    ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session_);
    ComPtr<IKSDataset> a = registergen::NewDataset(session_), b = registergen::NewDataset(session_);
    registergen::BuildRegister(a.Get(), helpers.Get());
    registergen::FillRegister(a.Get(), kCards, 20240501);
    registergen::BuildRegister(b.Get(), helpers.Get());
    registergen::FillRegister(b.Get(), kCards - kCards / 5, 777);
    ComPtr<IKSMatrix> ma = ks_client::Matrix(a.Get(), 1), mb = ks_client::Matrix(b.Get(), 1);
    ComPtr<IKSRecord> card;
    KS_CHECK_OK(ma->CreateRecord(card.Put()));
    for (long i = 0; i < kCards / 5; ++i) {
      IKSRecord* p = card.Get();
      KS_CHECK_OK(ma->InitRecord(static_cast<com::LONG>(1 + i * 5), &p));
      import_export::CopyCardRecord(card.Get(), mb.Get(), 0);
    }
    QuietMergeHost host;
    ASSERT_EQ(import_export::MergeRegisters(b.Get(), a.Get(), host).outcome, import_export::MergeOutcome::Merged);
    KS_CHECK_OK(a->Save(Bstr(dir_ + "/merged.ks")));
    session_->RemoveDataset(a.Get());
    session_->RemoveDataset(b.Get());
    session_->RemoveDataset(helpers.Get());
  }
  static void TearDownTestSuite() {
    session_->Release();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  struct Run {
    std::string file, log;
    document::DuplicateCheckResult result;
    long pairs = 0, foldSteps = 0;
    std::vector<std::pair<int, com::LONG>> phases;
    std::vector<ServerOp> serverOps;
    std::vector<bool> stops;  // FoldHost::stops
    com::LONG cards = 0;  // after the check
  };

  // Loads the merged register, runs the check and saves the result.
  // `prepare` is given the loaded register before the check.
  Run Check(const std::string& name, bool oneByOne, long stopAfter, bool folder = false, ServerStop serverStop = {},
            const std::function<void(IKSDataset*)>& prepare = {}) {
    ComPtr<IKSDataset> d = registergen::NewDataset(session_);
    KS_CHECK_OK(d->Load(Bstr(dir_ + "/merged.ks")));
    if (prepare) prepare(d.Get());
    ComPtr<IKSMatrix> cards = ks_client::Matrix(d.Get(), 1);
    FoldHost host(cards.Get(), oneByOne, stopAfter, folder, serverStop);
    Run run;
    run.log = dir_ + "/" + name + "_Doubles.log";
    run.result = document::CheckDuplicates(cards.Get(), run.log, host);
    run.pairs = host.pairs;
    run.foldSteps = host.foldSteps;
    run.phases = host.phases;
    run.serverOps = host.serverOps;
    run.stops = host.stops;
    run.cards = ks_client::RecordCount(cards.Get());
    // No matrix is left holding its released entries.
    for (const ComPtr<IKSMatrix>& m : ks_client::ListMatrices(d.Get())) {
      com::LONG flags = 0;
      KS_CHECK(m->GetFlags(&flags));
      EXPECT_FALSE(flags & MF_KEEP_RELEASED) << name;
    }
    // Every link checks out: the references, the counters, no entry left
    // that nothing refers to.
    std::vector<com::LONG> countsBefore;
    for (const ComPtr<IKSMatrix>& m : ks_client::ListMatrices(d.Get())) countsBefore.push_back(ks_client::RecordCount(m.Get()));
    for (com::LONG code : {1, 2})
      for (const ComPtr<IKSVariable>& v : ks_client::ListVariables(ks_client::Matrix(d.Get(), code).Get())) {
        com::LONG type = 0;
        KS_CHECK(v->GetType(&type));
        if (type & VT_VALUES_VECTOR) {
          EXPECT_EQ(v->VerifyLinks(), S_OK) << name;
        }
      }
    std::vector<com::LONG> countsAfter;
    for (const ComPtr<IKSMatrix>& m : ks_client::ListMatrices(d.Get())) countsAfter.push_back(ks_client::RecordCount(m.Get()));
    EXPECT_EQ(countsAfter, countsBefore) << name;
    run.file = dir_ + "/" + name + "-saved.ks";
    KS_CHECK_OK(d->Save(Bstr(run.file)));
    session_->RemoveDataset(d.Get());
    return run;
  }

  static IKSSession* session_;
  static std::string dir_;
};

IKSSession* DuplicateFoldTest::session_ = nullptr;
std::string DuplicateFoldTest::dir_;

TEST_F(DuplicateFoldTest, HeldEntriesGiveTheRegisterAndLogOfRemovalsOneByOne) {
  const Run held = Check("held", false, -1);
  const Run oneByOne = Check("one-by-one", true, -1);
  ASSERT_FALSE(held.result.aborted);
  ASSERT_GT(held.pairs, 100);
  EXPECT_EQ(held.pairs, oneByOne.pairs);
  EXPECT_EQ(held.result.deleted, oneByOne.result.deleted);
  // A progress step per pair, in a phase of its own, with the data server's
  // own work before the first pair and after the last one stepping too;
  // after the numbers, the cards sharing one are logged a step each, in a
  // phase of their own.
  EXPECT_EQ(held.foldSteps, held.pairs);
  using Phase = std::pair<int, com::LONG>;
  ASSERT_EQ(held.phases.size(), 6u);
  EXPECT_EQ(held.phases[0].first, 0);
  EXPECT_EQ(held.phases[1], Phase(3, 0));
  EXPECT_EQ(held.phases[2], Phase(2, held.pairs));
  EXPECT_EQ(held.phases[3], Phase(3, 0));
  EXPECT_EQ(held.phases[4].first, 1);
  ASSERT_GT(held.result.sharedNumbers, 0u);
  EXPECT_EQ(held.phases[5], Phase(4, static_cast<com::LONG>(held.result.sharedNumbers)));
  // Before the first pair the server readies the shared entries (their
  // search index); after the last one it removes the entries released and
  // then the duplicates, selected by a context: each operation steps.
  bool readying = true;
  int removals = 0;
  for (const ServerOp& op : held.serverOps) {
    SCOPED_TRACE(op.flag);
    readying = readying && op.flag == PF_OPTIMIZATION;
    if (op.flag == PF_REMOVING) ++removals;
    EXPECT_GT(op.steps, 0);
    EXPECT_LE(op.steps, op.announced);
  }
  ASSERT_FALSE(held.serverOps.empty());
  EXPECT_EQ(held.serverOps.front().flag, PF_OPTIMIZATION);
  EXPECT_FALSE(readying);
  EXPECT_GE(removals, 2);
  EXPECT_EQ(DifferentStreams(held.file, oneByOne.file), "");
  EXPECT_NE(DifferentStreams(held.file, dir_ + "/merged.ks"), "");  // the comparison sees the fold
  // The merged register and the folded one read whole.
  EXPECT_EQ(ks_test::RegisterFileFaults(dir_ + "/merged.ks"), "");
  EXPECT_EQ(ks_test::RegisterFileFaults(held.file), "");
  const std::string log = ReadFile(held.log);
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log, ReadFile(oneByOne.log));
}

// The fold through one CardFolder, which keeps what it looks up and reads
// the entries it compares cell by cell, leaves the register and the log of
// the fold card by card, entry for entry; also when the user stops it.
TEST_F(DuplicateFoldTest, TheFolderGivesTheRegisterOfTheFoldCardByCard) {
  const Run byCard = Check("by-card", false, -1);
  const Run folder = Check("folder", false, -1, true);
  ASSERT_FALSE(folder.result.aborted);
  ASSERT_GT(folder.pairs, 100);
  EXPECT_EQ(folder.pairs, byCard.pairs);
  EXPECT_EQ(folder.result.deleted, byCard.result.deleted);
  EXPECT_EQ(DifferentStreams(folder.file, byCard.file), "");
  EXPECT_EQ(ReadFile(folder.log), ReadFile(byCard.log));
  // Without released entries held back (each removed at once, the records
  // behind it renumbered) the folder reads every source entry whole first.
  const Run folderOneByOne = Check("folder-one-by-one", true, -1, true);
  EXPECT_EQ(folderOneByOne.pairs, byCard.pairs);
  EXPECT_EQ(DifferentStreams(folderOneByOne.file, byCard.file), "");
  const Run byCardStopped = Check("by-card-stop", false, 211);
  const Run folderStopped = Check("folder-stop", false, 211, true);
  EXPECT_TRUE(folderStopped.result.aborted);
  EXPECT_EQ(folderStopped.pairs, 211);
  EXPECT_EQ(DifferentStreams(folderStopped.file, byCardStopped.file), "");
  EXPECT_EQ(ReadFile(folderStopped.log), ReadFile(byCardStopped.log));
}

// A stop in the data server's work of the fold. Before the first pair,
// while the shared entries are readied, nothing is folded; after the last
// pair, while the released entries go or the duplicates are selected,
// every pair is folded and no card is removed; in those cases no log is
// written. While the duplicates go, the removal (which the server ends
// once a card went) ends and the check stops after it: the duplicates are
// gone and their log is whole. The cards sharing a number are never
// searched then, nor reported; no matrix is left holding its entries and
// every link checks out (Check). The stop tells whether the duplicates
// went.
TEST_F(DuplicateFoldTest, AStopInTheServersWorkLeavesWhatItsStepAllows) {
  const Run whole = Check("whole", false, -1);
  const auto removals = static_cast<int>(std::count_if(whole.serverOps.begin(), whole.serverOps.end(),
                                                       [](const ServerOp& op) { return op.flag == PF_REMOVING; }));
  ASSERT_GE(removals, 2);
  const com::LONG allCards = kCards + (kCards - kCards / 5) + kCards / 5;
  const Run firstPair = Check("stop-first-pair", false, 0);
  EXPECT_EQ(firstPair.pairs, 0);

  struct Case {
    const char* name;
    ServerStop stop;
    bool folded, removed;
  };
  const Case cases[] = {
      {"stop-readying", {PF_OPTIMIZATION, 1, 1}, false, false},
      {"stop-readying-later", {PF_OPTIMIZATION, 2, 2}, false, false},
      {"stop-releasing", {PF_REMOVING, 1, 1}, true, false},
      {"stop-selecting", {PF_CALC_CONTEXT, 1, 2}, true, false},
      {"stop-removing", {PF_REMOVING, removals, 1}, true, true},
  };
  std::string foldedNotRemoved;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Run run = Check(c.name, false, -1, false, c.stop);
    EXPECT_TRUE(run.result.aborted);
    // The stop tells what it left.
    EXPECT_EQ(run.stops, std::vector<bool>{c.removed});
    EXPECT_EQ(run.pairs, c.folded ? whole.pairs : 0);
    EXPECT_EQ(run.result.sharedNumbers, 0u);
    EXPECT_TRUE(std::none_of(run.phases.begin(), run.phases.end(), [](const auto& p) { return p.first == 1; }));
    if (c.removed) {
      EXPECT_EQ(run.result.deleted, whole.result.deleted);
      EXPECT_EQ(run.cards, whole.cards);
      EXPECT_EQ(DifferentStreams(run.file, whole.file), "");
      // The log of the duplicate cards, whole, without the cards sharing a
      // number.
      const std::string log = ReadFile(run.log), wholeLog = ReadFile(whole.log);
      ASSERT_FALSE(log.empty());
      EXPECT_LT(log.size(), wholeLog.size());
      EXPECT_EQ(wholeLog.compare(0, log.size(), log), 0);
    } else {
      EXPECT_TRUE(run.result.deleted.empty());
      EXPECT_EQ(run.cards, allCards);
      EXPECT_FALSE(files::Exists(run.log));
      if (!c.folded) {
        EXPECT_EQ(DifferentStreams(run.file, firstPair.file), "");
      } else if (foldedNotRemoved.empty()) {
        foldedNotRemoved = run.file;
        EXPECT_EQ(ks_test::RegisterFileFaults(run.file), "");
      } else {
        // The selection made and stopped leaves nothing of it behind.
        EXPECT_EQ(DifferentStreams(run.file, foldedNotRemoved), "");
      }
    }
  }
}

// A context of the yearly records in their current combination, as the
// program's selections put there: the removal of the duplicates, which
// takes yearly records, recalculates it as an operation of its own within
// the removal and then goes on with its own steps. Those come in a range of
// the removal's steps left, announced as the removal again: no step of the
// server comes after its range was used up (with the bar standing full),
// and a stop there, the removal begun, leaves the duplicates removed.
void SelectYearlyRecords(IKSDataset* d) {
  ComPtr<IKSContextManager> contexts;
  KS_CHECK_OK(ks_client::Matrix(d, 2)->GetContextManager(contexts.Put()));
  com::LONG code = 0, selected = 0;
  KS_CHECK_OK(contexts->AddContext(&code, Bstr(std::string_view("Годы")), Bstr(std::string_view("@1 > 0")), &selected));
  KS_CHECK(contexts->AddContextToCurrent(code, CMF_INCURRENT_AND, &selected));
}

TEST_F(DuplicateFoldTest, TheRemovalGoesOnInARangeOfItsOwnAfterAContextWithinIt) {
  const Run whole = Check("yearly-context", false, -1, false, {}, SelectYearlyRecords);
  ASSERT_FALSE(whole.result.aborted);
  std::string ops;
  for (const ServerOp& op : whole.serverOps)
    ops += std::to_string(op.flag) + ":" + std::to_string(op.steps) + "/" + std::to_string(op.announced) + " ";
  SCOPED_TRACE(ops);
  for (const ServerOp& op : whole.serverOps) EXPECT_LE(op.steps, op.announced);
  // The removal of the duplicates, the yearly records' context within it,
  // the removal again.
  int removing = -1, resumed = -1;
  for (int i = 0; i + 2 < static_cast<int>(whole.serverOps.size()); ++i)
    if (whole.serverOps[i].flag == PF_REMOVING && whole.serverOps[i + 1].flag == PF_CALC_CONTEXT &&
        whole.serverOps[i + 2].flag == PF_REMOVING) {
      removing = i;
      resumed = i + 2;
    }
  ASSERT_GE(removing, 0);
  EXPECT_GT(whole.serverOps[resumed].steps, 0);
  EXPECT_EQ(whole.serverOps[resumed].announced,
            whole.serverOps[removing].announced - whole.serverOps[removing].steps);

  const auto occurrence = static_cast<int>(std::count_if(whole.serverOps.begin(), whole.serverOps.begin() + resumed + 1,
                                                         [](const ServerOp& op) { return op.flag == PF_REMOVING; }));
  const Run stopped = Check("yearly-context-stop", false, -1, false, {PF_REMOVING, occurrence, 1}, SelectYearlyRecords);
  EXPECT_TRUE(stopped.result.aborted);
  EXPECT_EQ(ks_test::RegisterFileFaults(stopped.file), "");
  EXPECT_EQ(stopped.result.deleted, whole.result.deleted);
  EXPECT_EQ(stopped.cards, whole.cards);
  EXPECT_EQ(stopped.result.sharedNumbers, 0u);
}

TEST_F(DuplicateFoldTest, AStopBetweenTwoPairsLeavesEveryCardWhole) {
  const long stopAfter = 37;
  const Run held = Check("held-stop", false, stopAfter);
  const Run oneByOne = Check("one-by-one-stop", true, stopAfter);
  EXPECT_TRUE(held.result.aborted);
  EXPECT_TRUE(held.result.deleted.empty());
  EXPECT_EQ(held.pairs, stopAfter);
  EXPECT_EQ(held.foldSteps, stopAfter + 1);
  EXPECT_EQ(DifferentStreams(held.file, oneByOne.file), "");
  EXPECT_EQ(ks_test::RegisterFileFaults(held.file), "");
  EXPECT_EQ(ReadFile(held.log), ReadFile(oneByOne.log));
  // Nothing was removed: every card of the merged register is there.
  ComPtr<IKSDataset> d = registergen::NewDataset(session_);
  KS_CHECK_OK(d->Load(Bstr(held.file)));
  EXPECT_EQ(ks_client::RecordCount(ks_client::Matrix(d.Get(), 1).Get()), kCards + (kCards - kCards / 5) + kCards / 5);
  session_->RemoveDataset(d.Get());
}

}  // namespace
