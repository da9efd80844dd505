// std_reports_bench: the 93 standard reports on a generated register, timed
// against a bare IKSDataset::Load of the same file.
//
//   std_reports_bench generate <cards> <dir>
//       Writes <dir>/register_<cards>.ks: a generated register (seed
//       20240501) with the population table 1 of matrix 100 filled.
//   std_reports_bench run <cards> <dir> [rounds] [reports]
//       In this process: the file loaded into a new session ("LOAD|ms"),
//       the report year put into the combination ("YEAR|ms"), then all 93
//       reports run into one page as the reports form runs them, with a
//       receiver of the user statistics ("REPORT|n|ms" each, "ALL|ms|page
//       bytes"), then the same run again in the same session, with the
//       computed indicators up to date ("WARM_REPORT|n|ms", "WARM|ms"); the
//       first run's page goes to <dir>/page_<cards>.html; `reports` ("1,22,46")
//       runs only those, to look at them on their own; with
//       rounds > 1 the load and the run are repeated in new
//       sessions and each time is the best of the rounds. Exit code 2 when a
//       report fails.
//
// The register's last observation year (2025) is the report year; the
// reports over all years see the whole period.
#include <algorithm>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "analysis/report_definitions.h"
#include "analysis/std_report.h"
#include "com/variant.h"
#include "document/register_document.h"
#include "ks_client/objects.h"
#include "ks_client/values.h"
#include "register_fill.h"
#include "server_link/server_session.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

namespace {

constexpr std::uint64_t kSeed = 20240501;
const QString kYear = QStringLiteral("2025");

QString RegisterPath(long cards, const QString& dir) { return dir + QString("/register_%1.ks").arg(cards); }

// Consistent population figures in thousands (total, men, women per triple).
void FillPopulation(IKSDataset* dataset) {
  ComPtr<IKSMatrix> m = ks_client::Matrix(dataset, 100);
  if (ks_client::RecordCount(m.Get()) < 1) m->AddNewRecord();
  std::vector<double> totals(71, 0.0);
  const double children[] = {10, 20, 40, 30, 60};
  const double adults[] = {25, 60, 70, 80, 85, 90, 95, 100, 90, 80, 70, 60, 40, 30};
  double c = 0, a = 0;
  for (int i = 0; i < 5; ++i) c += totals[8 + 3 * i] = children[i];
  for (int i = 0; i < 14; ++i) a += totals[29 + 3 * i] = adults[i];
  totals[5] = c;
  totals[23] = 12;
  totals[26] = a;
  totals[2] = a + c + 12;
  ks_client::Variable(m.Get(), 1)->SetData(1, ks_client::Text(std::u16string_view(u"Вся база данных")));
  for (int k = 2; k <= 68; k += 3) {
    const double men = std::floor(totals[k] * 480) / 1000;
    const double values[] = {totals[k], men, totals[k] - men};
    for (int j = 0; j < 3; ++j) ks_client::Variable(m.Get(), k + j)->SetData(1, _variant_t(values[j]));
  }
}

int Generate(long cards, const QString& dir) {
  ComPtr<IKSSession> session;
  if (shell::CreateServerSession(shell::kServerLibrary, session.Put()) != S_OK) return 1;
  ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session.Get());
  ComPtr<IKSDataset> d = registergen::NewDataset(session.Get());
  registergen::BuildRegister(d.Get(), helpers.Get());
  registergen::FillRegister(d.Get(), cards, kSeed);
  FillPopulation(d.Get());
  const HRESULT hr = d->Save(shell::ToBstr(RegisterPath(cards, dir)).GetBSTR());
  std::fprintf(stderr, "generated %ld cards: 0x%X\n", cards, static_cast<unsigned>(hr));
  return hr == S_OK ? 0 : 1;
}

// The population check passes; its name goes into the headers.
class Population : public analysis::PopulationData {
 public:
  bool checkPopulationData(QString*) override { return true; }
  QString populationName() override { return QStringLiteral("Вся база данных"); }
};

// A receiver that fills USER1 and USER2 of every cell from its count, so
// that the events of the user statistics are part of the time.
class Sink : public ComObject<Sink, IDispatch> {
 public:
  HRESULT Invoke(DISPID id, const DISPPARAMS* params, VARIANT*) override {
    if (id != DISPID_UserStatistic || params->cArgs != 1) return S_OK;
    ComPtr<IKSReportsCell> cell;
    params->rgvarg[0].pdispVal->QueryInterface(IID_IKSReportsCell, cell.PutVoid());
    if (!cell) return S_OK;
    double count = 0;
    cell->GetStatistic(STAT_COUNT, &count);
    cell->SetStatistic(STAT_USER1, count * 0.01);
    cell->SetStatistic(STAT_USER2, count * 4);
    return S_OK;
  }

 protected:
  void* QueryExtraInterface(REFIID riid) override {
    return riid == DIID__IKSReportEvents ? static_cast<IDispatch*>(this) : nullptr;
  }
};

class Binding : public analysis::UserStatisticsBinding {
 public:
  explicit Binding(IKSReport* report) : sink_(MakeObject<Sink>()) {
    ComPtr<IConnectionPointContainer> cpc = ComPtr<IKSReport>(report).As<IConnectionPointContainer>();
    if (cpc) cpc->FindConnectionPoint(DIID__IKSReportEvents, cp_.Put());
    if (cp_) cp_->Advise(static_cast<IDispatch*>(sink_.Get()), &cookie_);
  }
  ~Binding() override {
    if (cp_) cp_->Unadvise(cookie_);
  }
  HRESULT failure() const override { return S_OK; }

 private:
  ComPtr<Sink> sink_;
  ComPtr<IConnectionPoint> cp_;
  DWORD cookie_ = 0;
};

class UserStatistics : public analysis::UserStatistics {
 public:
  std::unique_ptr<analysis::UserStatisticsBinding> bind(IKSReport* report, int) override {
    return std::make_unique<Binding>(report);
  }
};

double Ms(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

int Run(long cards, const QString& dir, int rounds, const std::vector<int>& ticks) {
  const int wanted = static_cast<int>(std::count(ticks.begin(), ticks.end(), 1));
  double bestLoad = 1e300, bestYear = 1e300, bestAll = 1e300, bestWarm = 1e300;
  std::map<int, double> bestReport, bestWarmReport;
  qsizetype pageBytes = 0;
  for (int round = 0; round < rounds; ++round) {
    ComPtr<IKSSession> session;
    if (shell::CreateServerSession(shell::kServerLibrary, session.Put()) != S_OK) return 1;
    ComPtr<IKSDataset> d;
    session->AddDataset(nullptr, d.Put());
    QElapsedTimer t;
    t.start();
    HRESULT hr = d->Load(shell::ToBstr(RegisterPath(cards, dir)).GetBSTR());
    const double load = Ms(t);
    if (hr != S_OK) {
      std::fprintf(stderr, "load failed: 0x%X\n", static_cast<unsigned>(hr));
      return 1;
    }
    t.restart();
    if (analysis::PutReportYear(d.Get(), kYear) != S_OK) return 1;
    const double year = Ms(t);

    toolkit::ScriptedPrompt prompt;
    toolkit::ProgressController progress;
    Population population;
    UserStatistics users;
    analysis::StdReportRunner runner(prompt, progress);
    runner.dataset = d.Get();
    runner.yearText = kYear;
    runner.population = &population;
    runner.userStatistics = &users;
    t.restart();
    analysis::StdReportRunner::Result result = runner.run(ticks);
    const double all = Ms(t);
    if (result.stopped || result.written != wanted) {
      std::fprintf(stderr, "report %d failed: 0x%X\n", result.failedReport, static_cast<unsigned>(result.failure));
      return 2;
    }
    pageBytes = result.body.toUtf8().size();
    if (round == 0) {
      // The page, to compare the figures of two builds (diff of the files).
      QFile page(dir + QString("/page_%1.html").arg(cards));
      if (page.open(QIODevice::WriteOnly | QIODevice::Truncate)) page.write(result.body.toUtf8());
    }
    // The same run again: the computed indicators are up to date now.
    t.restart();
    std::vector<std::pair<int, double>> first = runner.timings();
    analysis::StdReportRunner::Result again = runner.run(ticks);
    const double warm = Ms(t);
    if (again.body != result.body) {
      std::fprintf(stderr, "MISMATCH: the second run's page differs from the first\n");
      return 2;
    }
    bestWarm = std::min(bestWarm, warm);
    for (auto [n, ms] : runner.timings()) {
      auto it = bestWarmReport.find(n);
      if (it == bestWarmReport.end() || ms < it->second) bestWarmReport[n] = ms;
    }
    bestLoad = std::min(bestLoad, load);
    bestYear = std::min(bestYear, year);
    bestAll = std::min(bestAll, all);
    for (auto [n, ms] : first) {
      auto it = bestReport.find(n);
      if (it == bestReport.end() || ms < it->second) bestReport[n] = ms;
    }
    std::fprintf(stderr, "  round %d: load %.0f ms, reports %.0f ms, again %.0f ms\n", round + 1, load, all, warm);
    session->RemoveDataset(d.Get());
  }
  std::printf("LOAD|%.1f\nYEAR|%.1f\n", bestLoad, bestYear);
  for (auto [n, ms] : bestReport) std::printf("REPORT|%d|%.1f\n", n, ms);
  std::printf("ALL|%.1f|%lld\n", bestAll, static_cast<long long>(pageBytes));
  for (auto [n, ms] : bestWarmReport) std::printf("WARM_REPORT|%d|%.1f\n", n, ms);
  std::printf("WARM|%.1f\n", bestWarm);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: std_reports_bench generate|run <cards> <dir> [rounds] [reports]\n");
    return 1;
  }
  const std::string mode = argv[1];
  const long cards = std::atol(argv[2]);
  const QString dir = QString::fromLocal8Bit(argv[3]);
  try {
    if (mode == "generate") return Generate(cards, dir);
    if (mode == "run") {
      // All 93, or the reports listed ("1,22,46").
      std::vector<int> ticks(analysis::kReportCount, argc > 5 ? 0 : 1);
      if (argc > 5)
        for (const QString& n : QString::fromLocal8Bit(argv[5]).split(',', Qt::SkipEmptyParts))
          if (n.toInt() >= 1 && n.toInt() <= analysis::kReportCount) ticks[n.toInt() - 1] = 1;
      return Run(cards, dir, argc > 4 ? std::atoi(argv[4]) : 1, ticks);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 1;
}
