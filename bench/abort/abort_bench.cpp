// abort_bench: the time from Ctrl+Break to the stop of a long operation.
//
//   abort_bench load <register.ks> <dictionaries.ks>
//       File > Open of the register in the main window (offscreen) while a
//       small register is open.
//   abort_bench save <register.ks>
//       The data server's save of the loaded register alone: its time and
//       its longest stretch without a step.
//   abort_bench reports <register.ks>
//       All 93 standard reports (the computed indicators recomputed first,
//       as on a register just loaded).
//   abort_bench cards <register.ks> [cards]
//       Card information of every card (or of the first `cards` in the
//       selection) with ten indicators, cards by indicators, to a page file.
//
// Each operation runs once to the end (its time D, and the longest stretch
// without a pump of events, which bounds the time a key waits to be read),
// then three times with Ctrl+Break sent at 10%, 50% and 80% of D. The key is
// posted from another thread at that moment, as the window system queues a
// key while the operation runs; the figure is the time from the key to the
// operation's end (for the load: openRegister returns; for the reports and
// the cards: the "stopped" status). The goal is at most 500 ms.
// Run by hand from a Release build (bench/README.md); the registers come from
// register_generator (generate <cards> <seed> <dir>).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "analysis/card_info.h"
#include "analysis/report_definitions.h"
#include "analysis/std_report.h"
#include "document/register_document.h"
#include "document/status_line.h"
#include "frame/application.h"
#include "frame/main_frame.h"
#include "ks_client/dataset_events.h"
#include "ks_client/objects.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_enums.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

using Clock = std::chrono::steady_clock;

namespace {

double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Posts Ctrl+Break to `target` from another thread at `at`; the moment it
// was posted is kept.
class KeyAt {
 public:
  KeyAt(QObject* target, Clock::time_point at) {
    // Made here: an event made in another thread would make its input
    // device there.
    auto* key = new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier);
    thread_ = std::thread([this, target, at, key] {
      std::this_thread::sleep_until(at);
      posted_ = Clock::now();
      QCoreApplication::postEvent(target, key);
      done_ = true;
    });
  }
  ~KeyAt() { thread_.join(); }
  bool posted() const { return done_; }
  Clock::time_point when() const { return posted_; }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false};
  Clock::time_point posted_;
};

// Records the moments the progress is shown, that is the pumps of events.
class PumpClock : public toolkit::ProgressView {
 public:
  void showProgressBar(int, int) override { mark(); }
  void setProgressBarValue(int) override { mark(); }
  void hideProgressBar() override {}
  void start() {
    last_ = Clock::now();
    longest_ = 0;
  }
  double longest() const { return longest_; }

 private:
  void mark() {
    const auto now = Clock::now();
    longest_ = std::max(longest_, MsBetween(last_, now));
    last_ = now;
  }
  Clock::time_point last_ = Clock::now();
  double longest_ = 0;
};

void Line(const char* what, const char* moment, double at, double stop, bool stopped) {
  std::printf("%-8s %-6s key at %8.0f ms  stop after %6.0f ms  %s\n", what, moment, at, stop,
              stopped ? "stopped" : "NOT STOPPED");
  std::fflush(stdout);
}

// Records the moments of the server's steps.
class StepClock : public ks_client::ProgressTarget {
 public:
  void ShowStatus(com::LONG) override {}
  void SetRange(com::LONG) override { mark(); }
  void Step() override {
    ++steps;
    mark();
  }
  // From `abortAt` on, the operation is asked to stop; the first step
  // after it is noted.
  bool AbortRequested() override {
    if (abortAt == Clock::time_point{} || Clock::now() < abortAt) return false;
    if (askedAt == Clock::time_point{}) askedAt = Clock::now();
    return true;
  }
  Clock::time_point abortAt{};
  Clock::time_point askedAt{};
  void start() {
    last_ = Clock::now();
    longest = 0;
    steps = 0;
  }
  void end() { mark(); }
  double longest = 0;
  int steps = 0;
  int longestBefore = 0;  // the step that ended the longest stretch

 private:
  void mark() {
    const auto now = Clock::now();
    if (MsBetween(last_, now) > longest) {
      longest = MsBetween(last_, now);
      longestBefore = steps;
    }
    last_ = now;
  }
  Clock::time_point last_ = Clock::now();
};

const double kShares[] = {0.1, 0.5, 0.8};
const char* const kMoments[] = {"early", "middle", "late"};

// --- load --------------------------------------------------------------------------

int Load(const QString& big, const QString& dictionaries) {
  QTemporaryDir dir;
  QDir().mkpath(dir.filePath("data"));
  if (!QFile::copy(dictionaries, dir.filePath("data/Helpers.ks"))) return 1;
  const QString small = dir.filePath("small.ks");
  {
    ComPtr<IKSSession> session;
    if (shell::CreateServerSession(shell::kServerLibrary, session.Put()) != S_OK) return 1;
    ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session.Get());
    ComPtr<IKSDataset> d = registergen::NewDataset(session.Get());
    registergen::BuildRegister(d.Get(), helpers.Get());
    registergen::FillRegister(d.Get(), 20, 5);
    if (d->Save(shell::ToBstr(small).GetBSTR()) != S_OK) return 1;
  }
  QSettings settings(dir.filePath("bench.conf"), QSettings::IniFormat);
  settings.setValue("Settings/IsDoublesCheck", false);
  toolkit::ScriptedPrompt prompt;
  shell::RecordingLauncher launcher;
  shell::Application app(prompt, launcher, settings, dir.filePath("data"));
  app.start({small});
  shell::MainFrame* frame = app.frame();
  frame->show();
  QApplication::processEvents();

  // The server's load alone, to the end (the second of two, the file then
  // in the page cache as in the runs below).
  double full = 0;
  for (int round = 0; round < 2; ++round) {
    ComPtr<IKSDataset> d;
    app.context().session->AddDataset(nullptr, d.Put());
    StepClock steps;
    HRESULT hr = S_OK;
    const auto t0 = Clock::now();
    {
      ks_client::DatasetEventsConnection events(d.Get(), &steps);
      steps.start();
      hr = d->Load(shell::ToBstr(big).GetBSTR());
      steps.end();
    }
    full = MsBetween(t0, Clock::now());
    std::printf("  %d steps, the longest stretch without one %.0f ms (before step %d)\n", steps.steps, steps.longest,
                steps.longestBefore);
    app.context().session->RemoveDataset(d.Get());
    if (hr != S_OK) {
      std::fprintf(stderr, "load failed: 0x%X\n", static_cast<unsigned>(hr));
      return 1;
    }
  }
  std::printf("load of %s: %.0f ms (the server alone)\n", qPrintable(big), full);
  // The server alone, asked to stop at each moment: the wait for the next
  // step and the whole time to the end of Load (the step, then the release
  // of what was read).
  for (int i = 0; i < 3; ++i) {
    ComPtr<IKSDataset> d;
    app.context().session->AddDataset(nullptr, d.Put());
    StepClock steps;
    const auto t0 = Clock::now();
    steps.abortAt = t0 + std::chrono::microseconds(static_cast<long long>(full * kShares[i] * 1000));
    HRESULT hr = S_OK;
    {
      ks_client::DatasetEventsConnection events(d.Get(), &steps);
      hr = d->Load(shell::ToBstr(big).GetBSTR());
    }
    const auto end = Clock::now();
    app.context().session->RemoveDataset(d.Get());
    std::printf("server  %-6s asked at %6.0f ms  next step after %4.0f ms  Load returned after %4.0f ms  0x%X\n",
                kMoments[i], MsBetween(t0, steps.abortAt), MsBetween(steps.abortAt, steps.askedAt),
                MsBetween(steps.abortAt, end), static_cast<unsigned>(hr));
  }
  for (int i = 0; i < 3; ++i) {
    prompt.answers = {toolkit::Answer::No, toolkit::Answer::No};
    const auto t0 = Clock::now();
    const auto at = t0 + std::chrono::microseconds(static_cast<long long>(full * kShares[i] * 1000));
    bool loaded = false;
    Clock::time_point end;
    Clock::time_point key;
    {
      KeyAt k(frame, at);
      loaded = frame->openRegister(big);
      end = Clock::now();
      while (!k.posted()) std::this_thread::yield();
      key = k.when();
    }
    const bool stopped = !loaded && frame->statusText()->text() == shell::StatusText(shell::STATUS_ABORTED);
    Line("load", kMoments[i], MsBetween(t0, key), MsBetween(key, end), stopped);
    if (loaded) {
      prompt.answers = {toolkit::Answer::No};
      frame->openRegister(small);
    }
  }
  app.shutDown();
  return 0;
}

// --- save ------------------------------------------------------------------------

// The server's save of a loaded register alone: its time and its longest
// stretch without a step (the key waits at most that long to be read).
int Save(const QString& path) {
  ComPtr<IKSSession> session;
  if (shell::CreateServerSession(shell::kServerLibrary, session.Put()) != S_OK) return 1;
  ComPtr<IKSDataset> d;
  session->AddDataset(nullptr, d.Put());
  if (d->Load(shell::ToBstr(path).GetBSTR()) != S_OK) return 1;
  QTemporaryDir dir(QFileInfo(path).absolutePath() + "/abort-bench-XXXXXX");
  StepClock steps;
  HRESULT hr = S_OK;
  const auto t0 = Clock::now();
  {
    ks_client::DatasetEventsConnection events(d.Get(), &steps);
    steps.start();
    hr = d->Save(shell::ToBstr(dir.filePath("saved.ks")).GetBSTR());
    steps.end();
  }
  std::printf("save of %s: %.0f ms, 0x%X; %d steps, the longest stretch without one %.0f ms (before step %d)\n",
              qPrintable(path), MsBetween(t0, Clock::now()), static_cast<unsigned>(hr), steps.steps, steps.longest,
              steps.longestBefore);
  return 0;
}

// --- reports -------------------------------------------------------------------------

class Population : public analysis::PopulationData {
 public:
  bool checkPopulationData(QString*) override { return true; }
  QString populationName() override { return QStringLiteral("Вся база данных"); }
};

int Reports(const QString& path) {
  ComPtr<IKSSession> session;
  if (shell::CreateServerSession(shell::kServerLibrary, session.Put()) != S_OK) return 1;
  QObject keys;
  toolkit::ScriptedPrompt prompt;
  toolkit::ProgressController progress;
  PumpClock pumps;
  progress.setView(&pumps);
  const std::vector<int> ticks(analysis::kReportCount, 1);
  auto run = [&](double keyAfter, double* keyAtMs, double* stopMs, bool* stopped, double* totalMs) {
    // A fresh load each time: the computed indicators are computed in the
    // first report that needs them, as on a register just opened.
    ComPtr<IKSDataset> d;
    session->AddDataset(nullptr, d.Put());
    if (d->Load(shell::ToBstr(path).GetBSTR()) != S_OK) return false;
    analysis::PutReportYear(d.Get(), QStringLiteral("2025"));
    Population population;
    analysis::StdReportRunner runner(prompt, progress);
    runner.dataset = d.Get();
    runner.yearText = QStringLiteral("2025");
    runner.population = &population;
    Clock::time_point statusAt;
    int status = 0;
    runner.showStatus = [&](int code) {
      statusAt = Clock::now();
      status = code;
    };
    const auto t0 = Clock::now();
    pumps.start();
    analysis::StdReportRunner::Result result;
    if (keyAfter > 0) {
      KeyAt k(&keys, t0 + std::chrono::microseconds(static_cast<long long>(keyAfter * 1000)));
      result = runner.run(ticks);
      while (!k.posted()) std::this_thread::yield();
      *keyAtMs = MsBetween(t0, k.when());
      *stopMs = MsBetween(k.when(), statusAt);
    } else {
      result = runner.run(ticks);
    }
    *totalMs = MsBetween(t0, statusAt);
    *stopped = status == shell::STATUS_ABORTED;
    std::printf("  (%d reports made)\n", result.written);
    session->RemoveDataset(d.Get());
    return true;
  };
  double key = 0, stop = 0, full = 0;
  bool stopped = false;
  if (!run(0, &key, &stop, &stopped, &full)) return 1;
  std::printf("93 reports on %s: %.0f ms; longest stretch without a pump %.0f ms\n", qPrintable(path), full,
              pumps.longest());
  for (int i = 0; i < 3; ++i) {
    double total = 0;
    if (!run(full * kShares[i], &key, &stop, &stopped, &total)) return 1;
    Line("reports", kMoments[i], key, stop, stopped);
  }
  return 0;
}

// --- cards ---------------------------------------------------------------------------

int Cards(const QString& path, long limit) {
  ComPtr<IKSSession> session;
  if (shell::CreateServerSession(shell::kServerLibrary, session.Put()) != S_OK) return 1;
  ComPtr<IKSDataset> d;
  session->AddDataset(nullptr, d.Put());
  if (d->Load(shell::ToBstr(path).GetBSTR()) != S_OK) return 1;
  using namespace RegisterCodes;
  if (limit > 0) {
    // The first `limit` cards as the selection.
    ComPtr<IKSContextManager> contexts;
    ks_client::Matrix(d.Get(), MATRIX_PATIENTS)->GetContextManager(contexts.Put());
    LONG code = -1, count = 0;
    const std::u16string formula = u"#<=" + QString::number(limit).toStdU16String();
    if (contexts->AddContext(&code, ks_client::Bstr(u"bench"), ks_client::Bstr(formula), &count) != S_OK) return 1;
    contexts->AddContextToCurrent(code, CMF_INCURRENT_AND, &count);
    std::printf("selection of %ld cards\n", static_cast<long>(count));
  }
  std::vector<ComPtr<IKSVariable>> held;
  std::vector<IKSVariable*> chosen;
  const auto var = [&](LONG matrix, LONG code) {
    held.push_back(ks_client::Variable(ks_client::Matrix(d.Get(), matrix).Get(), code));
    chosen.push_back(held.back().Get());
  };
  var(MATRIX_PATIENTS, PAT_SURNAME);
  var(MATRIX_PATIENTS, PAT_FIRST_NAME);
  var(MATRIX_PATIENTS, PAT_SEX);
  var(MATRIX_PATIENTS, PAT_BIRTH_DATE);
  var(MATRIX_PATIENTS, PAT_SETTLEMENT);
  var(MATRIX_DYNAMICS, DYN_YEAR);
  var(MATRIX_DYNAMICS, DYN_AGE);
  var(MATRIX_PHYSICAL, PHYSICAL_HEIGHT);
  var(MATRIX_PHYSICAL, PHYSICAL_WEIGHT);
  var(MATRIX_COMPLICATIONS, COMPLICATION_KIND);
  const std::vector<analysis::OutputGroup> groups = analysis::GroupIndicators(chosen);

  QObject keys;
  toolkit::ScriptedPrompt prompt;
  toolkit::ProgressController progress;
  PumpClock pumps;
  progress.setView(&pumps);
  analysis::CardInfoHost host;
  IKSDataset* ds = d.Get();
  host.dataset = [ds] { return ds; };
  host.progress = &progress;
  analysis::CardInfoController controller(prompt, std::move(host));
  controller.chooseScope(limit > 0 ? analysis::SCOPE_SELECTION : analysis::SCOPE_ALL);
  controller.chooseLayout(analysis::LAYOUT_DOCS_BY_INDICATORS);
  QTemporaryDir dir;
  auto run = [&](double keyAfter, double* keyAtMs, double* stopMs, bool* stopped, double* totalMs) {
    QFile page(dir.filePath("page.htm"));
    if (!page.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const auto t0 = Clock::now();
    pumps.start();
    analysis::CardInfoController::WriteResult result;
    Clock::time_point end;
    if (keyAfter > 0) {
      KeyAt k(&keys, t0 + std::chrono::microseconds(static_cast<long long>(keyAfter * 1000)));
      result = controller.writePage(groups, page);
      end = Clock::now();
      while (!k.posted()) std::this_thread::yield();
      *keyAtMs = MsBetween(t0, k.when());
      *stopMs = MsBetween(k.when(), end);
    } else {
      result = controller.writePage(groups, page);
      end = Clock::now();
    }
    *totalMs = MsBetween(t0, end);
    *stopped = result == analysis::CardInfoController::WRITE_ABORTED;
    return true;
  };
  double key = 0, stop = 0, full = 0;
  bool stopped = false;
  if (!run(0, &key, &stop, &stopped, &full)) return 1;
  std::printf("card output of %s: %.0f ms; longest stretch without a pump %.0f ms\n", qPrintable(path), full,
              pumps.longest());
  for (int i = 0; i < 3; ++i) {
    double total = 0;
    if (!run(full * kShares[i], &key, &stop, &stopped, &total)) return 1;
    Line("cards", kMoments[i], key, stop, stopped);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  if (mode == "load" && argc > 3) return Load(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
  if (mode == "save" && argc > 2) return Save(QString::fromLocal8Bit(argv[2]));
  if (mode == "reports" && argc > 2) return Reports(QString::fromLocal8Bit(argv[2]));
  if (mode == "cards" && argc > 2) return Cards(QString::fromLocal8Bit(argv[2]), argc > 3 ? std::atol(argv[3]) : 0);
  std::fprintf(stderr,
               "usage: abort_bench load <register.ks> <dictionaries.ks>\n"
               "       abort_bench save <register.ks>\n"
               "       abort_bench reports <register.ks>\n"
               "       abort_bench cards <register.ks> [cards]\n");
  return 1;
}
