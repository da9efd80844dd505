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
//   abort_bench print <register.ks>
//       "Печать" of the HTML result view to a PDF file: the page of the 93
//       standard reports, and a part of 100 cards of the card output in
//       columns ("Таблица (показатели - документы)", ten indicators). The
//       time of the print layout and of the engine, the longest stretch
//       without a move of the bar, and the key at 10/50/80% of the print.
//
// On a register opened by File > Open in the main window (the duplicate
// check off), each through the controller the program's window uses:
//   abort_bench designer <register.ks> <dictionaries.ks>
//       The table designer's calculation (sex and year by settlement, the
//       age in the cells) with its page.
//   abort_bench selection <register.ks> <dictionaries.ks>
//       A selection stored by the selections mode (a formula over the
//       yearly records); then, timed only (the keys are not read there), the
//       current selection and the observation period recalculated.
//   abort_bench prolong <register.ks> <dictionaries.ks>
//       The prolongation of every card to the year after the last one.
//   abort_bench check|duplicates <register.ks> <dictionaries.ks>
//       The duplicate check as after a load (every 100th card made a copy of
//       the one before it); "duplicates" also with the fold of the
//       duplicates. The generated cards have no names, so most of them pair
//       up by their birth dates; with ABORT_BENCH_NAMES set every card gets
//       a surname of its own first, and only the copies pair up.
//   abort_bench replace <register.ks> <dictionaries.ks>
//       "Заменить все" of the card entry: a birth date in the cards, a
//       height in the yearly records.
//   abort_bench savesel <register.ks> <dictionaries.ks>
//       "Сохранить выборку" with the cards of one sex selected: the removal
//       of the other cards, the save of the rest, the register opened again.
//   abort_bench exports <register.ks> <dictionaries.ks>
//       "Экспорт в MS Excel...", "Экспорт в dBase..." (every indicator of
//       the first level checked) and "Экспорт в MS Access..." of the File
//       menu.
//   abort_bench merge <register.ks> <other register.ks> <dictionaries.ks>
//       "Слияние регистров..." of the File menu with a copy of the other
//       register, the duplicate check after it answered No.
//   abort_bench dbfimport <folder> <register.ks> <dictionaries.ks>
//       "Импорт из dBase III..." of the File menu from a folder of tables
//       (import_export/tests/dbase_fixture.py <folder> bench <patients>),
//       over the register opened before.
// An operation that changes the register has it opened again after each
// run.
//
// Every stretch of every stoppable command, phase by phase (one run each to
// the end, no key; the registers of one data folder, see BenchData):
//   abort_bench phases <command> <data folder>
//       One command in the program's main window: open-no and open-yes
//       (File > Open of the million cards with the duplicate check, its
//       question answered No / Yes), merge-1m and merge-100k (50,000 cards
//       of another seed merged), dbf-import (20,000 patients), savesel,
//       prolong, reports (the 93), cards (card output of every card),
//       print-reports, designer (a table of about 2,000 rows by 44 columns,
//       calculated and printed). Per phase (the status text) the longest
//       stretch without a read of the abort keys and without a move of the
//       bar (PhaseWatch).
//   abort_bench all <data folder> [command...]
//       Each command (all of them by default) in a process of its own, then
//       one table of the longest stretches. Goal: 0.2 s at most everywhere.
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
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QPrinter>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QDate>
#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "analysis/card_info.h"
#include "analysis/card_info_form.h"
#include "analysis/reports_form.h"
#include "analysis/table_designer_form.h"
#include "analysis/html_result.h"
#include "analysis/web_view.h"
#include "analysis/selection_list.h"
#include "analysis/table_designer.h"
#include "card_entry/prolong_data.h"
#include "document/card_numbering.h"
#include "document/duplicate_check.h"
#include "document/register_commands.h"
#include "analysis/report_definitions.h"
#include "analysis/std_report.h"
#include "document/register_document.h"
#include "document/status_line.h"
#include "card_entry/find_replace.h"
#include "common/commands.h"
#include "exchange/dbf_export_dialog.h"
#include "indicators/indicator_tree_view.h"
#include "frame/application.h"
#include "odbc_test_env.h"
#include "frame/card_entry_mode_view.h"
#include "frame/card_info_view.h"
#include "frame/hosted_views.h"
#include "frame/table_designer_view.h"
#include "frame/main_frame.h"
#include "ks_client/dataset_events.h"
#include "ks_client/objects.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_enums.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"
#include "program_on_small_register.h"
#include "server_link/status_codes.h"
#include "toolkit/html_view.h"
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
  void showProgressBar(int, int high) override {
    high_ = high;
    value_ = 0;
    mark();
  }
  void setProgressBarValue(int value) override {
    value_ = value;
    mark();
  }
  void hideProgressBar() override {}
  void start() {
    last_ = Clock::now();
    longest_ = 0;
    where_.clear();
  }
  double longest() const { return longest_; }
  // Where the longest stretch ended: the position and the range, and what
  // `label` (may be empty) gave then.
  const QString& where() const { return where_; }
  std::function<QString()> label;

 private:
  void mark() {
    const auto now = Clock::now();
    if (MsBetween(last_, now) > longest_) {
      longest_ = MsBetween(last_, now);
      where_ = QStringLiteral("at %1 of %2").arg(value_).arg(high_);
      if (label) where_ += QStringLiteral(", \"%1\"").arg(label());
    }
    last_ = now;
  }
  int high_ = 0;
  int value_ = 0;
  QString where_;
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
  bench::ProgramOnSmallRegister program;
  if (!program.start(dictionaries)) return 1;
  shell::Application& app = *program.app;
  shell::MainFrame* frame = program.frame;
  toolkit::ScriptedPrompt& prompt = program.prompt;
  const QString& small = program.small;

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

// The ten indicators the card output benches show (texts, a dictionary, a
// date, yearly and lower records), held in `held`.
std::vector<IKSVariable*> CardOutputIndicators(IKSDataset* d, std::vector<ComPtr<IKSVariable>>& held) {
  using namespace RegisterCodes;
  const std::pair<LONG, LONG> codes[] = {
      {MATRIX_PATIENTS, PAT_SURNAME},       {MATRIX_PATIENTS, PAT_FIRST_NAME},     {MATRIX_PATIENTS, PAT_SEX},
      {MATRIX_PATIENTS, PAT_BIRTH_DATE},    {MATRIX_PATIENTS, PAT_SETTLEMENT},     {MATRIX_DYNAMICS, DYN_YEAR},
      {MATRIX_DYNAMICS, DYN_AGE},           {MATRIX_PHYSICAL, PHYSICAL_HEIGHT},    {MATRIX_PHYSICAL, PHYSICAL_WEIGHT},
      {MATRIX_COMPLICATIONS, COMPLICATION_KIND},
  };
  std::vector<IKSVariable*> chosen;
  for (const auto& [matrix, code] : codes) {
    held.push_back(ks_client::Variable(ks_client::Matrix(d, matrix).Get(), code));
    chosen.push_back(held.back().Get());
  }
  return chosen;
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
  const std::vector<IKSVariable*> chosen = CardOutputIndicators(d.Get(), held);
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

// --- print ---------------------------------------------------------------------------

// The moves of a print's bar and the moment its engine starts.
class PrintClock : public toolkit::ProgressView {
 public:
  explicit PrintClock(toolkit::WebEngineHtmlView& view) : view_(view) {}
  void showProgressBar(int, int high) override { high_ = high; }
  void setProgressBarValue(int value) override {
    const auto now = Clock::now();
    if (engineAt == Clock::time_point{} && view_.printStage() == toolkit::WebEngineHtmlView::PrintStage::Engine)
      engineAt = now;
    if (value == value_) return;
    if (MsBetween(last_, now) > longest) {
      longest = MsBetween(last_, now);
      where = QStringLiteral("at %1 of %2").arg(value_).arg(high_);
    }
    value_ = value;
    last_ = now;
    ++moves;
  }
  void hideProgressBar() override {}
  void start() {
    last_ = Clock::now();
    engineAt = {};
    longest = 0;
    moves = 0;
    value_ = -1;
  }
  // The stretch from the last move to the end.
  void end() {
    const auto now = Clock::now();
    if (MsBetween(last_, now) > longest) {
      longest = MsBetween(last_, now);
      where = QStringLiteral("at %1 of %2 (to the end)").arg(value_).arg(high_);
    }
  }
  Clock::time_point engineAt{};
  double longest = 0;
  QString where;
  int moves = 0;

 private:
  toolkit::WebEngineHtmlView& view_;
  int value_ = -1;
  int high_ = 0;
  Clock::time_point last_ = Clock::now();
};

// Prints the page file `page` as the result view shows it, to the end and
// stopped at 10/50/80%.
bool MeasurePrint(const char* what, const QString& page, const QString& pdf) {
  toolkit::PrivatePageDir pages;
  toolkit::ScriptedPrompt prompt;
  shell::RecordingLauncher launcher;
  QStackedWidget stack;
  analysis::WebView web(&stack, pages, prompt, launcher);
  stack.addWidget(web.widget());
  stack.resize(1000, 700);
  stack.show();
  toolkit::WebEngineHtmlView& view = web.engineView();
  toolkit::ProgressController progress;
  PrintClock bar(view);
  progress.setView(&bar);
  web.setProgress(&progress);
  auto t0 = Clock::now();
  if (!view.showFile(page) || !view.waitLoaded()) return false;
  std::printf("%s: page of %.1f MB, %d elements, shown in %.0f ms\n", what, QFileInfo(page).size() / 1048576.0,
              view.runScript("document.getElementsByTagName('*').length").toInt(), MsBetween(t0, Clock::now()));
  std::fflush(stdout);
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(pdf);
  // The first print to the end (its time D), then one more to the end and
  // three stopped at 10/50/80% of D.
  double full = 0;
  for (int round = 0; round < 2; ++round) {
    bar.start();
    t0 = Clock::now();
    const toolkit::PrintResult result = view.print(&printer);
    const auto end = Clock::now();
    bar.end();
    full = MsBetween(t0, end);
    const double layoutMs = bar.engineAt == Clock::time_point{} ? -1 : MsBetween(t0, bar.engineAt);
    std::printf("  print to the end: %.0f ms (layout %.0f ms, engine %.0f ms), %s, %.1f MB of PDF; %d moves of "
                "the bar, the longest stretch without one %.0f ms (%s)\n",
                full, layoutMs, full - layoutMs, result.outcome == toolkit::PrintResult::Printed ? "printed" : "FAILED",
                QFileInfo(pdf).size() / 1048576.0, bar.moves, bar.longest, qPrintable(bar.where));
    std::fflush(stdout);
    if (result.outcome != toolkit::PrintResult::Printed) return false;
  }
  for (int i = 0; i < 3; ++i) {
    QFile::remove(pdf);
    bar.start();
    t0 = Clock::now();
    toolkit::PrintResult result;
    Clock::time_point end, key;
    {
      KeyAt k(web.widget(), t0 + std::chrono::microseconds(static_cast<long long>(full * kShares[i] * 1000)));
      result = view.print(&printer);
      end = Clock::now();
      while (!k.posted()) std::this_thread::yield();
      key = k.when();
    }
    bar.end();
    const bool inLayout = bar.engineAt == Clock::time_point{} || bar.engineAt > key;
    const bool stopped = result.outcome == toolkit::PrintResult::Stopped && !QFile::exists(pdf);
    std::printf("print    %-6s key at %8.0f ms (%s)  stop after %6.0f ms  %s\n", kMoments[i], MsBetween(t0, key),
                inLayout ? "layout" : "engine", MsBetween(key, end), stopped ? "stopped" : "NOT STOPPED");
    std::fflush(stdout);
    // The engine ends a stopped print by itself before the next one.
    t0 = Clock::now();
    while (view.printing()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (MsBetween(t0, Clock::now()) > 1) std::printf("         (the engine ended the stopped print %.0f ms later)\n", MsBetween(t0, Clock::now()));
  }
  return true;
}

int Print(const QString& path) {
  ComPtr<IKSSession> session;
  if (shell::CreateServerSession(shell::kServerLibrary, session.Put()) != S_OK) return 1;
  ComPtr<IKSDataset> d;
  session->AddDataset(nullptr, d.Put());
  if (d->Load(shell::ToBstr(path).GetBSTR()) != S_OK) return 1;
  QTemporaryDir dir;
  toolkit::ScriptedPrompt prompt;
  toolkit::ProgressController progress;
  // The 93 reports' page.
  QString reports;
  {
    analysis::PutReportYear(d.Get(), QStringLiteral("2025"));
    Population population;
    analysis::StdReportRunner runner(prompt, progress);
    runner.dataset = d.Get();
    runner.yearText = QStringLiteral("2025");
    runner.population = &population;
    runner.showPage = [&reports](const QString& body) { reports = body; };
    runner.run(std::vector<int>(analysis::kReportCount, 1));
  }
  if (reports.isEmpty()) return 1;
  // The reports' page as the result view writes it: through a view of its
  // own, its file copied out.
  QString reportsPage = dir.filePath("reports.htm");
  {
    toolkit::PrivatePageDir pages;
    shell::RecordingLauncher launcher;
    analysis::WebView web(nullptr, pages, prompt, launcher);
    if (!web.result().setHtml(reports) || !QFile::copy(web.tempPagePath(), reportsPage)) return 1;
  }
  // The cards in columns: the page's first part, a table of 100 cards, as
  // the result view shows it.
  using namespace RegisterCodes;
  std::vector<ComPtr<IKSVariable>> held;
  const std::vector<IKSVariable*> chosen = CardOutputIndicators(d.Get(), held);
  const QString cardsPage = dir.filePath("cards.htm");
  {
    analysis::CardInfoHost host;
    IKSDataset* ds = d.Get();
    host.dataset = [ds] { return ds; };
    analysis::CardInfoController controller(prompt, std::move(host));
    controller.chooseScope(analysis::SCOPE_ALL);
    controller.chooseLayout(analysis::LAYOUT_INDICATORS_BY_DOCS);
    QFile page(cardsPage);
    if (!page.open(QIODevice::WriteOnly)) return 1;
    if (controller.writePage(analysis::GroupIndicators(chosen), page) != analysis::CardInfoController::WRITE_DONE)
      return 1;
  }
  toolkit::PageParts parts;
  if (!parts.scan(cardsPage, 1)) return 1;
  const auto [first, last] = parts.unitsOf(0);
  std::printf("card output of every card: %d parts; the first holds cards %d-%d\n", parts.count(), first + 1, last);
  const QString partPage = dir.filePath("cards-part.htm");
  {
    QFile part(partPage);
    if (!part.open(QIODevice::WriteOnly) || part.write(parts.partPage(0)) <= 0) return 1;
  }
  if (!qEnvironmentVariableIsSet("PRINT_BENCH_CARDS_ONLY") &&
      !MeasurePrint("93 reports", reportsPage, dir.filePath("reports.pdf")))
    return 1;
  if (!MeasurePrint("100 cards in columns", partPage, dir.filePath("cards.pdf"))) return 1;
  return 0;
}

// --- operations on a register open in the main window ---------------------------

// A hard link to `path` at `to` (what is written beside `to` stays beside
// it), or a copy where the two are on different file systems.
bool LinkOrCopy(const QString& path, const QString& to) {
  if (::link(QFile::encodeName(path).constData(), QFile::encodeName(to).constData()) == 0) return true;
  return QFile::copy(path, to);
}

// The program with `path` open in its main window (File > Open; the duplicate
// check off), the progress of its long operations timed by `pumps`.
class OpenRegister {
 public:
  // `copy` false: a hard link to the file is opened instead of a copy (a
  // copy where no link can be made), for the operations that never write
  // the register's file; what is written beside it goes to the temporary
  // folder.
  OpenRegister(const QString& path, const QString& dictionaries, bool copy = true) {
    QDir().mkpath(dir_.filePath("data"));
    QFile::copy(dictionaries, dir_.filePath("data/Helpers.ks"));
    settings_ = std::make_unique<QSettings>(dir_.filePath("bench.conf"), QSettings::IniFormat);
    settings_->setValue("Settings/IsDoublesCheck", false);
    app_ = std::make_unique<shell::Application>(prompt, launcher_, *settings_, dir_.filePath("data"));
    app_->start({});
    frame()->show();
    QApplication::processEvents();
    // A copy is opened: the operations change the register, write the
    // duplicate check's log beside it, and a save of a selection saves it
    // to its own file first.
    copy_ = dir_.filePath(QFileInfo(path).fileName());
    if (!(copy ? QFile::copy(path, copy_) : LinkOrCopy(path, copy_))) return;
    prompt.answers = {toolkit::Answer::No, toolkit::Answer::No};
    const auto t0 = Clock::now();
    ok_ = frame()->openRegister(copy_);
    std::printf("%s opened in %.0f ms\n", qPrintable(path), MsBetween(t0, Clock::now()));
    context().progress.setView(&pumps);
    pumps.label = [this] { return frame()->statusText()->text(); };
  }
  ~OpenRegister() {
    context().progress.setView(nullptr);
    prompt.answers = {toolkit::Answer::No, toolkit::Answer::No, toolkit::Answer::No};
    app_->shutDown();
  }
  bool ok() const { return ok_; }
  shell::MainFrame* frame() const { return app_->frame(); }
  shell::AppContext& context() { return app_->context(); }
  IKSDataset* dataset() { return context().document ? context().document->dataset() : nullptr; }
  bool statusAborted() const {
    return frame()->statusText()->text() == shell::StatusText(shell::STATUS_ABORTED);
  }
  // Opens the register again (after an operation changed it); a save of
  // a selection may have saved the copy, which is then made again.
  bool reopen() {
    prompt.answers = {toolkit::Answer::No, toolkit::Answer::No, toolkit::Answer::No};
    context().progress.setView(nullptr);
    ok_ = frame()->openRegister(copy_);
    context().progress.setView(&pumps);
    if (!ok_) {
      std::printf("  open failed: status \"%s\"\n", qPrintable(frame()->statusText()->text()));
      for (const QString& q : prompt.questions) std::printf("  question: %s\n", qPrintable(q));
      for (const QString& m : prompt.messageTexts()) std::printf("  message: %s\n", qPrintable(m));
    }
    prompt.questions.clear();
    prompt.messages.clear();
    return ok_;
  }

  toolkit::ScriptedPrompt prompt;
  PumpClock pumps;

 private:
  QTemporaryDir dir_;
  shell::RecordingLauncher launcher_;
  std::unique_ptr<QSettings> settings_;
  std::unique_ptr<shell::Application> app_;
  QString copy_;
  bool ok_ = false;
};

// Runs `op` once to the end, then three times with the key at 10/50/80% of
// its time. `op` answers whether it stopped; `after` (may be empty) runs
// after each run outside the timing (to put the register back).
// Returns false when a run failed to start.
using Operation = std::function<bool(bool* stopped)>;
bool Measure(OpenRegister& r, const char* what, const Operation& op, const std::function<bool()>& after,
             bool keys = true) {
  QObject* target = r.frame();
  bool stopped = false;
  double full = 0;
  Clock::time_point t0;
  // Twice to the end: the first run may do once what later runs find done.
  for (int round = 0; round < 2; ++round) {
    r.pumps.start();
    t0 = Clock::now();
    if (!op(&stopped)) return false;
    full = MsBetween(t0, Clock::now());
    std::printf("%-8s D %.0f ms; longest stretch without a pump %.0f ms (ending %s)%s\n", what, full,
                r.pumps.longest(), qPrintable(r.pumps.where()), stopped ? " (stopped?)" : "");
    std::fflush(stdout);
    if (after && !after()) return false;
  }
  if (!keys) return true;
  for (int i = 0; i < 3; ++i) {
    r.pumps.start();
    t0 = Clock::now();
    Clock::time_point end, key;
    {
      KeyAt k(target, t0 + std::chrono::microseconds(static_cast<long long>(full * kShares[i] * 1000)));
      stopped = false;
      if (!op(&stopped)) return false;
      end = Clock::now();
      while (!k.posted()) std::this_thread::yield();
      key = k.when();
    }
    // A key that came after the end goes to the window outside the
    // operation, as the window system delivers it.
    QApplication::processEvents();
    Line(what, kMoments[i], MsBetween(t0, key), MsBetween(key, end), stopped);
    std::printf("         longest stretch without a pump %.0f ms (ending %s)\n", r.pumps.longest(),
                qPrintable(r.pumps.where()));
    if (after && !after()) return false;
  }
  return true;
}

ComPtr<IKSVariable> VariableOf(IKSDataset* d, LONG matrix, LONG code) {
  return ks_client::Variable(ks_client::Matrix(d, matrix).Get(), code);
}

// The table designer's calculation as the designer's view runs it.
int Designer(const QString& path, const QString& dictionaries) {
  OpenRegister r(path, dictionaries);
  if (!r.ok()) return 1;
  shell::AppContext& app = r.context();
  shell::MainFrame& frame = *r.frame();
  analysis::TableDesignerHost host;
  host.dataset = [&app]() -> IKSDataset* { return app.document ? app.document->dataset() : nullptr; };
  host.recalcSelection = [&app, &frame](QString* caption, long* inSelection, long* total) {
    shell::RegisterCommands(app, &frame.status()).recalcSelection(caption, inSelection, total);
  };
  host.period = [&app] { return std::pair{app.periodStart, app.periodEnd}; };
  bool shown = false;
  host.showHtml = [&shown](const QString&) { return shown = true; };
  host.showStatus = [&frame](int code) { frame.showStatus(code); };
  host.progressTarget = &frame.status();
  host.progress = &app.progress;
  analysis::TableDesigner designer(r.prompt, std::move(host));
  using namespace RegisterCodes;
  IKSDataset* d = r.dataset();
  designer.addToAxis(analysis::AXIS_ROWS, VariableOf(d, MATRIX_PATIENTS, PAT_SEX).Get());
  designer.addToAxis(analysis::AXIS_ROWS, VariableOf(d, MATRIX_DYNAMICS, DYN_YEAR).Get());
  designer.addToAxis(analysis::AXIS_COLUMNS, VariableOf(d, MATRIX_PATIENTS, PAT_SETTLEMENT).Get());
  designer.addToAxis(analysis::AXIS_CELLS, VariableOf(d, MATRIX_DYNAMICS, DYN_AGE).Get());
  const Operation op = [&](bool* stopped) {
    shown = false;
    designer.execute();
    *stopped = r.statusAborted() && !shown;
    return true;
  };
  return Measure(r, "designer", op, {}) ? 0 : 1;
}

// A selection made in the selections mode (the context stored and counted),
// the recalculation of the current selection and of the observation period.
int Selection(const QString& path, const QString& dictionaries) {
  OpenRegister r(path, dictionaries);
  if (!r.ok()) return 1;
  shell::AppContext& app = r.context();
  shell::MainFrame& frame = *r.frame();
  analysis::SelectionHost host;
  host.dataset = [&app]() -> IKSDataset* { return app.document ? app.document->dataset() : nullptr; };
  host.showStatus = [&frame](int code) { frame.showStatus(code); };
  host.progress = [&frame]() -> ks_client::ProgressTarget* { return &frame.status(); };
  host.abort = &app.progress;
  ComPtr<IKSContextManager> contexts = analysis::PatientContexts(r.dataset());
  LONG before = 0;
  contexts->GetContextCount(&before);
  const Operation store = [&](bool* stopped) {
    const long code = analysis::StoreContext(r.prompt, host, contexts.Get(), QStringLiteral("bench"),
                                             QStringLiteral("@25{#} | (if Min(@25.1) >= 2016 then Max(@25.1) <= 2020)"),
                                             QString());
    LONG now = 0;
    contexts->GetContextCount(&now);
    *stopped = code == 0 && now == before && r.statusAborted();
    if (code > 0) contexts->RemoveContext(code);
    for (const QString& m : r.prompt.messageTexts()) std::printf("  message: %s\n", qPrintable(m));
    r.prompt.messages.clear();
    return true;
  };
  if (!Measure(r, "select", store, {})) return 1;
  // The current combination recalculated: not stopped by the keys.
  const Operation recalc = [&](bool* stopped) {
    // A year written again marks the contexts that read the years.
    ComPtr<IKSVariable> year = VariableOf(r.dataset(), RegisterCodes::MATRIX_DYNAMICS, RegisterCodes::DYN_YEAR);
    _variant_t y;
    year->GetData(1, &y);
    year->SetData(1, y);
    long in = 0, total = 0;
    shell::RegisterCommands(app, &frame.status()).recalcSelection(nullptr, &in, &total);
    *stopped = r.statusAborted();
    return true;
  };
  if (!Measure(r, "current", recalc, {}, false)) return 1;
  int start = app.periodStart;
  const Operation period = [&](bool* stopped) {
    app.periodStart = app.periodStart == start ? start + 1 : start;
    app.document->recalcPeriodContexts(true);
    *stopped = r.statusAborted();
    return true;
  };
  return Measure(r, "period", period, {}, false) ? 0 : 1;
}

// Prolongation of every card to the year after the register's last one, as
// the card entry runs it; the register is opened again after each run.
int Prolong(const QString& path, const QString& dictionaries) {
  OpenRegister r(path, dictionaries);
  if (!r.ok()) return 1;
  shell::AppContext& app = r.context();
  card_entry::YearlyDataHost host;
  host.dataset = [&app]() -> IKSDataset* { return app.document ? app.document->dataset() : nullptr; };
  host.today = [] { return QDate(registergen::kLastYear + 1, 12, 31); };
  host.periodEnd = [&app] { return app.periodEnd; };
  host.showStatus = [&app](int code) {
    if (app.document && app.document->statusLine()) app.document->statusLine()->showStatus(code);
  };
  host.setPeriodEnd = [&app](int year) {
    app.periodEnd = year;
    if (!app.document) return;
    app.document->recalcPeriodContexts(false);
    if (app.document->periodChanged) app.document->periodChanged();
  };
  const int year = registergen::kLastYear + 1;
  const Operation op = [&](bool* stopped) {
    r.prompt.answers = {toolkit::Answer::Ok};
    card_entry::ProlongService service(r.prompt, app.progress, host);
    const bool done = service.prolongData(year);
    *stopped = !done && r.statusAborted() && app.periodEnd == year - 1;
    return true;
  };
  return Measure(r, "prolong", op, [&] { return r.reopen(); }) ? 0 : 1;
}

// The duplicate check (as after a load, an import or a merge) on the
// register with every 100th card made a copy of the card before it (birth
// date, surname, name, patronymic): without the fold, then with it (the
// register opened again after each run with a fold).
int Duplicates(const QString& path, const QString& dictionaries, bool withFold) {
  OpenRegister r(path, dictionaries);
  if (!r.ok()) return 1;
  shell::AppContext& app = r.context();
  auto makeDuplicates = [&] {
    using namespace RegisterCodes;
    IKSDataset* d = r.dataset();
    ComPtr<IKSMatrix> cards = ks_client::Matrix(d, MATRIX_PATIENTS);
    LONG n = 0;
    cards->GetRecordsCount(&n);
    // The generated cards have no names: those born on one day are all
    // duplicates of each other. With ABORT_BENCH_NAMES set each card gets a
    // surname, a name and a patronymic first (1,000, 100 and 100 of them,
    // the triple its own for ten million cards), so that only the copies
    // below pair up.
    if (qEnvironmentVariableIsSet("ABORT_BENCH_NAMES")) {
      auto dictionary = [&](LONG code, int count, const std::string& stem) {
        ComPtr<IKSVariable> v = VariableOf(d, MATRIX_PATIENTS, code);
        std::vector<LONG> codes;
        for (int i = 1; i <= count; ++i) {
          const _variant_t text = ks_client::Text(stem + std::to_string(i));
          LONG value = 0;
          if (v->AddValue(text, &value) != S_OK || value <= 0) v->FindValue(text, &value);
          codes.push_back(value);
        }
        return std::pair{v, codes};
      };
      const auto [surname, surnames] = dictionary(PAT_SURNAME, 1000, "Фамилия");
      const auto [name, names] = dictionary(PAT_FIRST_NAME, 100, "Имя");
      const auto [patronymic, patronymics] = dictionary(PAT_PATRONYMIC, 100, "Отчество");
      for (LONG k = 0; k < n; ++k) {
        surname->SetData(k + 1, _variant_t(surnames[static_cast<std::size_t>(k % 1000)]));
        name->SetData(k + 1, _variant_t(names[static_cast<std::size_t>(k / 1000 % 100)]));
        patronymic->SetData(k + 1, _variant_t(patronymics[static_cast<std::size_t>(k / 100000 % 100)]));
      }
    }
    int made = 0;
    for (LONG code : {PAT_BIRTH_DATE, PAT_SURNAME, PAT_FIRST_NAME, PAT_PATRONYMIC}) {
      ComPtr<IKSVariable> v = VariableOf(d, MATRIX_PATIENTS, code);
      made = 0;
      for (LONG k = 1; k + 1 <= n; k += 100, ++made) {
        _variant_t value;
        v->GetData(k, &value);
        v->SetData(k + 1, value);
      }
    }
    std::printf("  %d cards made duplicates of the card before\n", made);
    return true;
  };
  makeDuplicates();
  for (bool fold : {false, true}) {
    if (fold && !withFold) break;
    const Operation op = [&](bool* stopped) {
      r.prompt.answers = {fold ? toolkit::Answer::Yes : toolkit::Answer::No};
      const auto result = app.document->numbering().checkDuplicates();
      *stopped = result && result->aborted;
      if (result && !*stopped)
        std::printf("  %zu cards deleted, %u shared numbers\n", result->deleted.size(), result->sharedNumbers);
      r.prompt.messages.clear();
      return result.has_value();
    };
    std::function<bool()> after;
    if (fold) after = [&] { return r.reopen() && makeDuplicates(); };
    if (!Measure(r, fold ? "fold" : "check", op, after)) return 1;
  }
  return 0;
}

// "Заменить все" of the card entry's find and replace, in the cards'
// general data (the settlement) and in their yearly records (the height of
// the physical data); the register opened again after each run.
int Replace(const QString& path, const QString& dictionaries) {
  OpenRegister r(path, dictionaries);
  if (!r.ok()) return 1;
  shell::AppContext& app = r.context();
  shell::MainFrame& frame = *r.frame();
  struct Case {
    const char* what;
    LONG matrix, code;
    QString find, replacement;
  };
  using namespace RegisterCodes;
  const Case cases[] = {{"replace1", MATRIX_PATIENTS, PAT_BIRTH_DATE, "01.01.1950", "02.01.1950"},
                        {"replace2", MATRIX_PHYSICAL, PHYSICAL_HEIGHT, "170", "171"}};
  for (const Case& c : cases) {
    const Operation op = [&](bool* stopped) {
      const int before = frame.modes().currentMode();
      if (before != shell::MODE_CARD_ENTRY) frame.switchMode(shell::MODE_CARD_ENTRY);
      auto* view = dynamic_cast<shell::CardEntryModeView*>(frame.modes().view(shell::MODE_CARD_ENTRY));
      if (!view || !view->view()) {
        std::printf("  no card entry (mode %d)\n", before);
        return false;
      }
      card_entry::FindReplacer replacer(view->view()->cards(), {}, &app.progress);
      r.prompt.answers = {toolkit::Answer::Yes};
      const card_entry::ReplaceAllResult result =
          replacer.replaceAll(VariableOf(r.dataset(), c.matrix, c.code).Get(), c.find, c.replacement);
      *stopped = result.aborted;
      std::printf("  %ld changed%s\n", result.changed, result.ran ? "" : " (did not run)");
      for (const QString& m : r.prompt.messageTexts()) std::printf("  message: %s\n", qPrintable(m));
      r.prompt.messages.clear();
      // Back to the mode before, as the user leaves the card entry.
      if (before != shell::MODE_NONE) frame.switchMode(before);
      return true;
    };
    if (!Measure(r, c.what, op, [&] { return r.reopen(); })) return 1;
  }
  return 0;
}

// The exports of the File menu: MS Excel (through Sorrel and our ODBC
// driver, in the tests' ODBC configuration), dBase (the dialog's default
// indicators) and MS Access (the convertor).
int Exports(const QString& path, const QString& dictionaries) {
  odbctest::UseTestConfiguration();
  OpenRegister r(path, dictionaries);
  if (!r.ok()) return 1;
  shell::MainFrame& frame = *r.frame();
  QTemporaryDir out;
  auto report = [&] {
    for (const QString& m : r.prompt.messageTexts()) std::printf("  message: %s\n", qPrintable(m));
    r.prompt.messages.clear();
    std::printf("  status: %s\n", qPrintable(frame.statusText()->text()));
  };
  const Operation excel = [&](bool* stopped) {
    QFile::remove(out.filePath("register.xls"));
    r.prompt.files = {out.filePath("register.xls")};
    frame.runCommand(shell::ID_EXPORT_EXCEL);
    *stopped = r.statusAborted();
    report();
    return true;
  };
  const Operation dbase = [&](bool* stopped) {
    QDir(out.filePath("dbf")).removeRecursively();
    QDir().mkpath(out.filePath("dbf"));
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<exchange_ui::DbfExportDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      // Every indicator of the first level.
      indicators::IndicatorTree& tree = dialog->tree()->tree();
      for (int row : tree.children(tree.children(-1)[0])) dialog->tree()->toggleCheck(row);
      dialog->folderEdit()->setText(out.filePath("dbf") + "/");
      for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Выполнить")) b->click();
      if (dialog->isVisible())
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
          if (b->text() == QStringLiteral("Отменить")) b->click();
    });
    frame.runCommand(shell::ID_EXPORT_DBASE);
    *stopped = r.statusAborted();
    report();
    return true;
  };
  const Operation access = [&](bool* stopped) {
    QFile::remove(out.filePath("register.mdb"));
    r.prompt.files = {out.filePath("register.mdb")};
    r.prompt.answers = {toolkit::Answer::Yes};
    frame.runCommand(shell::ID_EXPORT_ACCESS);
    *stopped = r.statusAborted();
    report();
    return true;
  };
  if (!Measure(r, "excel", excel, {})) return 1;
  if (!Measure(r, "dbase", dbase, {})) return 1;
  return Measure(r, "access", access, {}) ? 0 : 1;
}

// "Сохранить выборку": the cards outside the selection (of one sex)
// removed from the register in memory, the rest saved to a new file,
// and the register's file opened again, by the command of the window.
// Besides the moments of the whole command, the key comes at moments of its
// parts, taken from the last run to the end: the save of the register to
// its own file, the removal of the other cards, the save of the rest. Two
// figures: the key to the stop shown in the status line (the register is
// then loaded again) and the key to the command's return.
int SaveSelection(const QString& path, const QString& dictionaries) {
  OpenRegister r(path, dictionaries);
  if (!r.ok()) return 1;
  shell::MainFrame& frame = *r.frame();
  shell::StatusLine& status = frame.status();
  QTemporaryDir out;
  const QString part = out.filePath("part.ks");
  // The selection is made outside the timing (the command opens the
  // register again at its end, without it), and so is the removal of the
  // last run's file.
  LONG count = 0;
  auto select = [&] {
    QFile::remove(part);
    ComPtr<IKSContextManager> contexts;
    ks_client::Matrix(r.dataset(), RegisterCodes::MATRIX_PATIENTS)->GetContextManager(contexts.Put());
    LONG code = -1;
    const std::u16string formula = u"@" + QString::number(RegisterCodes::PAT_SEX).toStdU16String() + u"{1}";
    const HRESULT added = contexts->AddContext(&code, ks_client::Bstr(u"bench"), ks_client::Bstr(formula), &count);
    if (added != S_OK) {
      std::printf("  the selection could not be made: 0x%X\n", static_cast<unsigned>(added));
      return false;
    }
    contexts->AddContextToCurrent(code, CMF_INCURRENT_AND, &count);
    return true;
  };
  // The parts of a run, by the progress ranges they start (the first one
  // of each), and the moment the stop is shown.
  using shell::StatusText;
  const Clock::time_point none{};
  Clock::time_point presave, removal, save, reload, stopShown;
  const auto rangeStarted = status.onRangeStarted;
  status.onRangeStarted = [&] {
    if (rangeStarted) rangeStarted();
    const auto now = Clock::now();
    const QString text = status.text();
    if (presave == none && text == StatusText(shell::STATUS_PF_SAVE)) {
      presave = now;
    } else if (removal == none && text == StatusText(shell::STATUS_PF_REMOVING)) {
      removal = now;
    } else if (removal != none && save == none && text == StatusText(shell::STATUS_PF_SAVE)) {
      save = now;
    } else if (save != none && reload == none && text != StatusText(shell::STATUS_PF_SAVE)) {
      reload = now;
    }
  };
  const auto progressHidden = status.onProgressHidden;
  status.onProgressHidden = [&] {
    if (progressHidden) progressHidden();
    if (stopShown == none && status.text() == StatusText(shell::STATUS_ABORTED)) stopShown = Clock::now();
  };
  const Operation op = [&](bool* stopped) {
    presave = removal = save = reload = stopShown = none;
    r.prompt.files = {part};
    r.prompt.answers = {toolkit::Answer::No, toolkit::Answer::No};
    frame.runCommand(shell::ID_SAVE_SELECTION);
    *stopped = r.statusAborted();
    std::printf("  %ld cards in the selection; status: %s\n", static_cast<long>(count),
                qPrintable(frame.statusText()->text()));
    for (const QString& m : r.prompt.messageTexts()) std::printf("  message: %s\n", qPrintable(m));
    r.prompt.messages.clear();
    return true;
  };
  if (!select()) return 1;
  Clock::time_point t0 = Clock::now();
  auto since = [&](Clock::time_point t) { return t == none ? -1.0 : MsBetween(t0, t); };
  // Twice to the end (the first run may do once what later runs find
  // done), the parts timed in the second.
  double full = 0;
  for (int round = 0; round < 2; ++round) {
    r.pumps.start();
    t0 = Clock::now();
    bool stopped = false;
    op(&stopped);
    full = MsBetween(t0, Clock::now());
    std::printf("savesel  D %.0f ms; longest stretch without a pump %.0f ms (ending %s)\n", full, r.pumps.longest(),
                qPrintable(r.pumps.where()));
    std::printf("         own file saved from %.0f ms, removal from %.0f ms, save from %.0f ms, reload from %.0f ms\n",
                since(presave), since(removal), since(save), since(reload));
    std::fflush(stdout);
    if (!select()) return 1;
  }
  const double parts[] = {since(presave), since(removal), since(save), since(reload)};
  for (double p : parts)
    if (p < 0) {
      std::printf("  a part of the command was not seen\n");
      return 1;
    }
  struct Moment {
    const char* name;
    double at;
  };
  const Moment moments[] = {
      {"10%", full * 0.1},
      {"50%", full * 0.5},
      {"80%", full * 0.8},
      {"own file save 50%", parts[0] + (parts[1] - parts[0]) * 0.5},
      {"removal 10%", parts[1] + (parts[2] - parts[1]) * 0.1},
      {"removal 50%", parts[1] + (parts[2] - parts[1]) * 0.5},
      {"removal 90%", parts[1] + (parts[2] - parts[1]) * 0.9},
      {"save 50%", parts[2] + (parts[3] - parts[2]) * 0.5},
  };
  for (const Moment& m : moments) {
    r.pumps.start();
    t0 = Clock::now();
    Clock::time_point end, key;
    bool stopped = false;
    {
      KeyAt k(&frame, t0 + std::chrono::microseconds(static_cast<long long>(m.at * 1000)));
      op(&stopped);
      end = Clock::now();
      while (!k.posted()) std::this_thread::yield();
      key = k.when();
    }
    QApplication::processEvents();
    if (!stopped) {
      std::printf("savesel  %-17s key at %6.0f ms  NOT STOPPED (returned %.0f ms after the key)\n", m.name,
                  MsBetween(t0, key), MsBetween(key, end));
    } else {
      std::printf("savesel  %-17s key at %6.0f ms  stop shown after %5.0f ms, returned after %6.0f ms\n", m.name,
                  MsBetween(t0, key), stopShown == none ? -1.0 : MsBetween(key, stopShown), MsBetween(key, end));
    }
    std::printf("         longest stretch without a pump %.0f ms (ending %s)\n", r.pumps.longest(),
                qPrintable(r.pumps.where()));
    std::fflush(stdout);
    if (!select()) return 1;
  }
  status.onRangeStarted = rangeStarted;
  status.onProgressHidden = progressHidden;
  return 0;
}

// "Слияние регистров..." of the File menu: the other register (a copy)
// loaded beside the open one, its cards appended, then the duplicate check
// over the merged register, answered No (the pairs only logged); the
// register is opened again after each run.
int Merge(const QString& path, const QString& other, const QString& dictionaries) {
  OpenRegister r(path, dictionaries);
  if (!r.ok()) return 1;
  shell::MainFrame& frame = *r.frame();
  QTemporaryDir out;
  const QString source = out.filePath("other.ks");
  if (!QFile::copy(other, source)) return 1;
  LONG before = 0;
  ks_client::Matrix(r.dataset(), RegisterCodes::MATRIX_PATIENTS)->GetRecordsCount(&before);
  const Operation op = [&](bool* stopped) {
    r.prompt.files = {source};
    r.prompt.answers = {toolkit::Answer::No, toolkit::Answer::No};
    frame.runCommand(shell::ID_MERGE_REGISTERS);
    LONG cards = 0;
    ks_client::Matrix(r.dataset(), RegisterCodes::MATRIX_PATIENTS)->GetRecordsCount(&cards);
    *stopped = r.statusAborted();
    std::printf("  %ld cards (%ld before); status: %s\n", static_cast<long>(cards), static_cast<long>(before),
                qPrintable(frame.statusText()->text()));
    for (const QString& q : r.prompt.questions) std::printf("  question: %s\n", qPrintable(q.left(60)));
    for (const QString& m : r.prompt.messageTexts()) std::printf("  message: %s\n", qPrintable(m));
    r.prompt.questions.clear();
    r.prompt.messages.clear();
    return true;
  };
  return Measure(r, "merge", op, [&] { return r.reopen(); }) ? 0 : 1;
}

// "Импорт из dBase III..." of the File menu: the folder's tables read by the
// convertor (through Sorrel and our ODBC driver, in the tests' ODBC
// configuration) into a dataset of its own, then converted into the cards
// of a new register (the duplicate check off, as for the other operations).
int DbaseImport(const QString& folder, const QString& path, const QString& dictionaries) {
  odbctest::UseTestConfiguration();
  OpenRegister r(path, dictionaries);
  if (!r.ok()) return 1;
  shell::MainFrame& frame = *r.frame();
  const Operation op = [&](bool* stopped) {
    r.prompt.folders = {folder};
    r.prompt.answers = {toolkit::Answer::No, toolkit::Answer::No};
    frame.runCommand(shell::ID_IMPORT_DBASE);
    *stopped = r.statusAborted();
    std::printf("  %ld cards; status: %s\n", r.context().document ? r.context().document->cardCount() : -1L,
                qPrintable(frame.statusText()->text()));
    for (const QString& m : r.prompt.messageTexts()) std::printf("  message: %s\n", qPrintable(m));
    r.prompt.messages.clear();
    return true;
  };
  return Measure(r, "dbfimp", op, {}) ? 0 : 1;
}

// --- phases: every stoppable command once, phase by phase ------------------------

// The load average now (the first figure of /proc/loadavg).
QString LoadAverage() {
  QFile f(QStringLiteral("/proc/loadavg"));
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("?");
  return QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 0);
}

// Watches one run of a command through the program's progress controller
// and status bar, from the command's start to its return (so that the
// preparation before the first step and the clean-up after the last count
// too). Three kinds of moments:
// - a read of the abort keys: a pump of the controller (its pumpCount()
//   moved on) with the keys counting (no NoAbortCheckScope alive); seen as
//   the pump shows the position, or by an application event filter at the
//   next event (the waits for a page, which pump without a position). A
//   pump while the keys do not count is counted apart: a key pressed then
//   is swallowed, not read;
// - a move of the bar: the status bar's progress bar, visible, took a new
//   value or range, or came into view;
// - a visible move: the same bar's fill changed by a pixel of its width or
//   more (a long command on a narrow bar moves by values far more often
//   than by pixels).
// Each stretch between two moments of a kind is put under the phase shown
// while it ran: the status line's text when it began (what the last pump
// painted), with the print's stage when `stage` gives one. The figures go
// out as a table per phase; the line SUMMARY holds the command's longest
// stretches for the `all` mode.
class PhaseWatch final : public QObject, public toolkit::ProgressView {
 public:
  PhaseWatch(shell::MainFrame& frame, toolkit::ProgressController& progress) : frame_(frame), progress_(progress) {
    progress_.setView(this);
    qApp->installEventFilter(this);
  }
  ~PhaseWatch() override {
    qApp->removeEventFilter(this);
    progress_.setView(&frame_);
  }
  PhaseWatch(const PhaseWatch&) = delete;
  PhaseWatch& operator=(const PhaseWatch&) = delete;

  // Gives the stage of the phase (may stay empty; an empty answer adds
  // nothing to the status text).
  std::function<QString()> stage;

  void begin() {
    phases_.clear();
    start_ = Clock::now();
    loadAtStart_ = LoadAverage();
    pumps_ = progress_.pumpCount();
    value_ = barValue();
    pixel_ = barPixel();
    for (Open& o : open_) o = open(start_);
    phase(open_[KEYS].phase);  // the first row
    active_ = true;
  }
  void end() {
    notePumps();
    noteBar();
    const auto now = Clock::now();
    for (int kind = 0; kind < KINDS; ++kind) close(static_cast<Kind>(kind), now, true);
    active_ = false;
    duration_ = MsBetween(start_, now);
    loadAtEnd_ = LoadAverage();
  }
  double duration() const { return duration_; }

  // The table of the phases (markdown) and the SUMMARY line.
  void print(const QString& command) const {
    constexpr double kGoal = 200;
    std::printf("\n== %s: %.2f s, load average %s at the start, %s at the end; the status bar's progress bar %d px\n",
                qPrintable(command), duration_ / 1000, qPrintable(loadAtStart_), qPrintable(loadAtEnd_),
                frame_.progressBar()->width());
    std::printf("| phase (status text) | time | key reads | longest without a key read | bar moves | longest "
                "without a move | visible moves | longest without a visible move | goal 0.2 s |\n"
                "|---|---|---|---|---|---|---|---|---|\n");
    const Phase* worst[KINDS] = {};
    for (const Phase& p : phases_) {
      QString reads = QString::number(p.count[KEYS]);
      if (p.blindPumps > 0) reads += QStringLiteral(" (+%1 pumps with the keys not counting)").arg(p.blindPumps);
      const bool met = p.longest[KEYS].ms <= kGoal && p.longest[VALUE].ms <= kGoal;
      std::printf("| %s | %.2f s | %s | %s | %d | %s | %d | %s | %s |\n", qPrintable(p.text), p.time / 1000,
                  qPrintable(reads), qPrintable(describe(p.longest[KEYS])), p.count[VALUE],
                  qPrintable(describe(p.longest[VALUE])), p.count[PIXEL], qPrintable(describe(p.longest[PIXEL])),
                  met ? "met" : "MISSED");
      for (int kind = 0; kind < KINDS; ++kind)
        if (!worst[kind] || p.longest[kind].ms > worst[kind]->longest[kind].ms) worst[kind] = &p;
    }
    if (!worst[KEYS]) return;
    std::printf("SUMMARY\t%s\t%.0f", qPrintable(command), duration_);
    for (int kind = 0; kind < KINDS; ++kind)
      std::printf("\t%.0f\t%s", worst[kind]->longest[kind].ms, qPrintable(worst[kind]->text));
    std::printf("\t%s\t%s\n", qPrintable(loadAtStart_), qPrintable(loadAtEnd_));
    std::fflush(stdout);
  }

  // ProgressView: shown on the frame's bar, noted here.
  void showProgressBar(int low, int high) override {
    notePumps();
    frame_.showProgressBar(low, high);
    noteBar();
  }
  void setProgressBarValue(int value) override {
    notePumps();
    frame_.setProgressBarValue(value);
    noteBar();
  }
  void hideProgressBar() override {
    notePumps();
    frame_.hideProgressBar();
    noteBar();
  }

 protected:
  bool eventFilter(QObject*, QEvent*) override {
    if (active_) {
      notePumps();
      noteBar();
    }
    return false;
  }

 private:
  enum Kind { KEYS, VALUE, PIXEL, KINDS };
  // The longest stretch of a kind in a phase: its length, where it began
  // (ms from the start, the controller's position and range) and the phase
  // shown when it ended, when another.
  struct Stretch {
    double ms = 0;
    double fromMs = 0;
    int position = 0, high = 0;
    QString endPhase;
    bool toEnd = false;
  };
  struct Phase {
    QString text;
    double time = 0;  // the stretches between key reads begun in it
    int count[KINDS] = {};
    int blindPumps = 0;
    Stretch longest[KINDS];
  };
  // A stretch running: since when, under which phase, from which position.
  struct Open {
    Clock::time_point since;
    QString phase;
    int position = 0, high = 0;
  };
  // What the bar shows: hidden, or its range and value.
  struct BarValue {
    bool visible = false;
    int low = 0, high = 0, value = 0;
    bool operator==(const BarValue&) const = default;
  };

  QString current() const {
    QString text = frame_.status().text();
    if (text.isEmpty()) text = QStringLiteral("(no text)");
    if (stage) {
      const QString s = stage();
      if (!s.isEmpty()) text += QStringLiteral(" [%1]").arg(s);
    }
    return text;
  }
  Phase& phase(const QString& text) {
    for (Phase& p : phases_)
      if (p.text == text) return p;
    phases_.push_back({});
    phases_.back().text = text;
    return phases_.back();
  }
  Open open(Clock::time_point now) const { return {now, current(), progress_.position(), progress_.high()}; }
  // The moment of `kind` now: the stretch since the last one ends.
  void close(Kind kind, Clock::time_point now, bool toEnd = false) {
    Open& o = open_[kind];
    const double ms = MsBetween(o.since, now);
    Phase& p = phase(o.phase);
    if (kind == KEYS) p.time += ms;
    Stretch& s = p.longest[kind];
    if (ms > s.ms) {
      const QString endPhase = current();
      s = {ms, MsBetween(start_, o.since), o.position, o.high, endPhase == o.phase ? QString() : endPhase, toEnd};
    }
    o = open(now);
  }
  static QString describe(const Stretch& s) {
    if (s.ms <= 0) return QStringLiteral("-");  // none began in this phase
    QString text = QStringLiteral("%1 ms (from %2 s, bar at %3 of %4")
                       .arg(s.ms, 0, 'f', 0)
                       .arg(s.fromMs / 1000, 0, 'f', 2)
                       .arg(s.position)
                       .arg(s.high);
    if (s.toEnd) text += QStringLiteral(", to the command's end");
    if (!s.endPhase.isEmpty()) text += QStringLiteral(", ending under \"%1\"").arg(s.endPhase);
    return text + QLatin1Char(')');
  }
  void notePumps() {
    if (!active_) return;
    const int count = progress_.pumpCount();
    if (count == pumps_) return;
    pumps_ = count;
    if (progress_.noAbortCheck()) {
      ++phase(current()).blindPumps;
      return;
    }
    ++phase(current()).count[KEYS];
    close(KEYS, Clock::now());
  }
  BarValue barValue() const {
    const QProgressBar* bar = frame_.progressBar();
    if (!bar || !bar->isVisible()) return {};
    return {true, bar->minimum(), bar->maximum(), bar->value()};
  }
  // The fill of the bar in pixels; -1 while it is hidden.
  int barPixel() const {
    const QProgressBar* bar = frame_.progressBar();
    if (!bar || !bar->isVisible()) return -1;
    const long long span = static_cast<long long>(bar->maximum()) - bar->minimum();
    if (span <= 0) return 0;
    return static_cast<int>((static_cast<long long>(bar->value()) - bar->minimum()) * bar->width() / span);
  }
  // A hidden bar does not move; one that comes into view does.
  void noteBar() {
    if (!active_) return;
    const BarValue value = barValue();
    if (!(value == value_)) {
      value_ = value;
      if (value.visible) {
        ++phase(current()).count[VALUE];
        close(VALUE, Clock::now());
      }
    }
    const int pixel = barPixel();
    if (trace_ && (progress_.high() != traceHigh_ || progress_.position() < tracePosition_))
      std::printf("  %9.1f ms  range: step %d of %d\n", MsBetween(start_, Clock::now()), progress_.position(),
                  progress_.high());
    traceHigh_ = progress_.high();
    tracePosition_ = progress_.position();
    if (pixel != pixel_) {
      if (trace_)
        std::printf("  %9.1f ms  %4d px  %d of %d..%d (steps %d of %d)  %s\n", MsBetween(start_, Clock::now()), pixel,
                    value.value, value.low, value.high, progress_.position(), progress_.high(), qPrintable(current()));
      pixel_ = pixel;
      if (pixel >= 0) {
        ++phase(current()).count[PIXEL];
        close(PIXEL, Clock::now());
      }
    }
  }

  shell::MainFrame& frame_;
  toolkit::ProgressController& progress_;
  bool active_ = false;
  // ABORT_BENCH_TRACE: every visible move of the bar is printed as it comes.
  const bool trace_ = qEnvironmentVariableIsSet("ABORT_BENCH_TRACE");
  int traceHigh_ = 0, tracePosition_ = 0;
  Clock::time_point start_;
  double duration_ = 0;
  QString loadAtStart_, loadAtEnd_;
  int pumps_ = 0;
  BarValue value_;
  int pixel_ = -1;
  Open open_[KINDS];
  std::vector<Phase> phases_;
};

// Runs `command` once under a PhaseWatch of the frame and prints its table.
void Watch(const QString& name, shell::MainFrame& frame, shell::AppContext& app, const std::function<void()>& command,
           std::function<QString()> stage = {}) {
  PhaseWatch watch(frame, app.progress);
  watch.stage = std::move(stage);
  watch.begin();
  command();
  watch.end();
  watch.print(name);
}

// What the command left: the status, the cards, the questions and messages.
void Tell(shell::MainFrame& frame, shell::AppContext& app, toolkit::ScriptedPrompt& prompt) {
  std::printf("  status: \"%s\"; %ld cards\n", qPrintable(frame.status().text()),
              app.document && app.document->isOpen() ? app.document->cardCount() : -1L);
  for (const QString& q : prompt.questions) std::printf("  question: %s\n", qPrintable(q.left(100)));
  for (const QString& m : prompt.messageTexts()) std::printf("  message: %s\n", qPrintable(m.left(160)));
  prompt.questions.clear();
  prompt.messages.clear();
  std::fflush(stdout);
}

// The shared registers of the bench, in one folder: r1m/register_1000000.ks,
// r100k/register_100000.ks (with dictionaries.ks), r50k/register_50000.ks
// (another seed: cards that are in neither of the others) and dbf20k/ (the
// tables of 20,000 patients, import_export/tests/dbase_fixture.py).
struct BenchData {
  explicit BenchData(const QString& dir)
      : r1m(dir + "/r1m/register_1000000.ks"),
        r100k(dir + "/r100k/register_100000.ks"),
        r50k(dir + "/r50k/register_50000.ks"),
        dictionaries(dir + "/r100k/dictionaries.ks"),
        dbf(dir + "/dbf20k") {}
  QString r1m, r100k, r50k, dictionaries, dbf;
};

// A hard link to `path` in `dir` (the register is read, never written;
// what is written beside it goes to `dir`).
QString LinkInto(const QTemporaryDir& dir, const QString& path) {
  const QString link = dir.filePath(QFileInfo(path).fileName());
  return LinkOrCopy(path, link) ? link : QString();
}

// File > Open of the million cards over the small register, the duplicate
// check on (as the program's settings have it by default), the question
// after it answered No or Yes (the fold).
int PhasesOpen(const BenchData& data, bool fold) {
  bench::ProgramOnSmallRegister program;
  if (!program.start(data.dictionaries)) return 1;
  QTemporaryDir dir;
  const QString big = LinkInto(dir, data.r1m);
  shell::AppContext& app = program.app->context();
  app.settings.isDoublesCheck = true;
  // The small register, changed by the fix-ups of its load, is not saved;
  // then the duplicate question.
  program.prompt.answers = {fold ? toolkit::Answer::Yes : toolkit::Answer::No, toolkit::Answer::No,
                            toolkit::Answer::No};
  if (app.document && app.document->isModified()) program.prompt.answers.push_front(toolkit::Answer::No);
  Watch(fold ? "open-yes" : "open-no", *program.frame, app, [&] { program.frame->openRegister(big); });
  Tell(*program.frame, app, program.prompt);
  program.prompt.answers = {toolkit::Answer::No, toolkit::Answer::No, toolkit::Answer::No};
  program.app->shutDown();
  return 0;
}

// "Слияние регистров..." of the other register into the one open; the
// duplicate check after it answered No.
int PhasesMerge(const QString& name, const QString& target, const QString& other, const QString& dictionaries) {
  OpenRegister r(target, dictionaries, false);
  if (!r.ok()) return 1;
  QTemporaryDir out;
  r.prompt.files = {LinkInto(out, other)};
  r.prompt.answers = {toolkit::Answer::No, toolkit::Answer::No};
  Watch(name, *r.frame(), r.context(), [&] { r.frame()->runCommand(shell::ID_MERGE_REGISTERS); });
  Tell(*r.frame(), r.context(), r.prompt);
  return 0;
}

// "Импорт из dBase III..." of a copy of the tables over the register open,
// the duplicate check on (the program's default), its question answered No.
int PhasesDbaseImport(const BenchData& data) {
  odbctest::UseTestConfiguration();
  OpenRegister r(data.r100k, data.dictionaries, false);
  if (!r.ok()) return 1;
  QTemporaryDir out;
  for (const QString& table : QDir(data.dbf).entryList(QDir::Files))
    if (!QFile::copy(QDir(data.dbf).filePath(table), out.filePath(table))) return 1;
  r.context().settings.isDoublesCheck = true;
  r.prompt.folders = {out.path()};
  r.prompt.answers = {toolkit::Answer::No, toolkit::Answer::No, toolkit::Answer::No};
  Watch("dbf-import", *r.frame(), r.context(), [&] { r.frame()->runCommand(shell::ID_IMPORT_DBASE); });
  Tell(*r.frame(), r.context(), r.prompt);
  return 0;
}

// "Сохранить выборку" with the cards of one sex selected (a copy of the
// register is open: the command saves it to its own file first).
int PhasesSaveSelection(const BenchData& data) {
  OpenRegister r(data.r100k, data.dictionaries, true);
  if (!r.ok()) return 1;
  ComPtr<IKSContextManager> contexts;
  ks_client::Matrix(r.dataset(), RegisterCodes::MATRIX_PATIENTS)->GetContextManager(contexts.Put());
  LONG code = -1, count = 0;
  const std::u16string formula = u"@" + QString::number(RegisterCodes::PAT_SEX).toStdU16String() + u"{1}";
  if (contexts->AddContext(&code, ks_client::Bstr(u"bench"), ks_client::Bstr(formula), &count) != S_OK) return 1;
  contexts->AddContextToCurrent(code, CMF_INCURRENT_AND, &count);
  std::printf("  %ld cards selected\n", static_cast<long>(count));
  QTemporaryDir out;
  r.prompt.files = {out.filePath("part.ks")};
  r.prompt.answers = {toolkit::Answer::No, toolkit::Answer::No};
  Watch("savesel", *r.frame(), r.context(), [&] { r.frame()->runCommand(shell::ID_SAVE_SELECTION); });
  Tell(*r.frame(), r.context(), r.prompt);
  std::printf("  saved: %.1f MB\n", QFileInfo(out.filePath("part.ks")).size() / 1048576.0);
  return 0;
}

// "Общая пролонгация" of the card entry: every card to the year after the
// observation period.
int PhasesProlong(const BenchData& data) {
  OpenRegister r(data.r100k, data.dictionaries, false);
  if (!r.ok()) return 1;
  shell::MainFrame& frame = *r.frame();
  if (!frame.switchMode(shell::MODE_CARD_ENTRY)) return 1;
  std::printf("  period %d-%d\n", r.context().periodStart, r.context().periodEnd);
  r.prompt.answers = {toolkit::Answer::Ok, toolkit::Answer::Ok};
  Watch("prolong", frame, r.context(), [&] { frame.runCommand(shell::ID_PROLONG_ALL); });
  Tell(frame, r.context(), r.prompt);
  std::printf("  period now %d-%d\n", r.context().periodStart, r.context().periodEnd);
  return 0;
}

// The print dialog answered with a PDF file.
class PdfPrompt final : public analysis::PrintPrompt {
 public:
  explicit PdfPrompt(QString path) : path_(std::move(path)) {}
  bool askPrint(QPrinter& printer, const QString&) override {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path_);
    return true;
  }

 private:
  QString path_;
};

// "Печать" of the page the result view shows, to a PDF file; the stage of
// the print (its layout, the engine) beside the status text.
void PrintShown(const QString& name, OpenRegister& r) {
  shell::MainFrame& frame = *r.frame();
  auto* web = dynamic_cast<shell::WebModeView*>(frame.modes().view(shell::MODE_WEB));
  if (!web) {
    std::printf("  no result view\n");
    return;
  }
  toolkit::WebEngineHtmlView& view = web->view().engineView();
  view.waitLoaded();
  std::printf("  page of %d elements\n", view.runScript("document.getElementsByTagName('*').length").toInt());
  QTemporaryDir out;
  PdfPrompt pdf(out.filePath("page.pdf"));
  web->view().setPrintPrompt(&pdf);
  Watch(name, frame, r.context(), [&] { frame.runCommand(shell::ID_FILE_PRINT); }, [&view]() -> QString {
    switch (view.printStage()) {
      case toolkit::WebEngineHtmlView::PrintStage::Layout:
        return QStringLiteral("layout");
      case toolkit::WebEngineHtmlView::PrintStage::Engine:
        return QStringLiteral("engine");
      case toolkit::WebEngineHtmlView::PrintStage::File:
        return QStringLiteral("file");
      case toolkit::WebEngineHtmlView::PrintStage::Printer:
        return QStringLiteral("printer");
      case toolkit::WebEngineHtmlView::PrintStage::None:
        break;
    }
    return {};
  });
  while (view.printing()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  Tell(frame, r.context(), r.prompt);
  std::printf("  PDF: %.1f MB\n", QFileInfo(out.filePath("page.pdf")).size() / 1048576.0);
  web->view().setPrintPrompt(nullptr);
}

// The 93 standard reports of the reports mode (the last year of the
// period), the page shown in the result view; with `print`, the page
// printed after it (the reports then not watched).
int PhasesReports(const BenchData& data, bool print) {
  OpenRegister r(data.r100k, data.dictionaries, false);
  if (!r.ok()) return 1;
  shell::MainFrame& frame = *r.frame();
  if (!frame.switchMode(shell::MODE_REPORTS)) return 1;
  auto* form = dynamic_cast<analysis::ReportsForm*>(frame.modes().view(shell::MODE_REPORTS)->widget());
  if (!form) return 1;
  std::printf("  report year %s\n", qPrintable(form->controller().yearText()));
  const std::vector<int> ticks(analysis::kReportCount, 1);
  int written = 0;
  // The question of the incomplete population data: the reports are made
  // without the rates per 100,000.
  r.prompt.answers = {toolkit::Answer::Yes};
  if (print) {
    written = form->controller().execute(ticks);
  } else {
    Watch("reports", frame, r.context(), [&] { written = form->controller().execute(ticks); });
    Tell(frame, r.context(), r.prompt);
  }
  std::printf("  %d reports written\n", written);
  if (print) PrintShown("print-reports", r);
  return 0;
}

// The card output of every card (ten indicators, one row per card) of the
// card information mode, the page shown in the result view.
int PhasesCards(const BenchData& data) {
  OpenRegister r(data.r100k, data.dictionaries, false);
  if (!r.ok()) return 1;
  shell::MainFrame& frame = *r.frame();
  if (!frame.switchMode(shell::MODE_CARD_INFO)) return 1;
  auto* view = dynamic_cast<shell::CardInfoModeView*>(frame.modes().view(shell::MODE_CARD_INFO));
  if (!view || !view->form()) return 1;
  analysis::CardInfoController& controller = view->form()->controller();
  controller.chooseScope(analysis::SCOPE_ALL);
  controller.chooseLayout(analysis::LAYOUT_DOCS_BY_INDICATORS);
  std::vector<ComPtr<IKSVariable>> held;
  const std::vector<IKSVariable*> chosen = CardOutputIndicators(r.dataset(), held);
  QString page;
  Watch("cards", frame, r.context(), [&] { page = controller.execute(chosen); });
  Tell(frame, r.context(), r.prompt);
  std::printf("  %ld of %ld cards written, page of %.1f MB\n", controller.cardsWritten(), controller.cardsInScope(),
              QFileInfo(page).size() / 1048576.0);
  return 0;
}

// An indicator given as "<matrix>.<code>".
ComPtr<IKSVariable> VariableNamed(IKSDataset* d, const QString& name) {
  return VariableOf(d, name.section('.', 0, 0).toLong(), name.section('.', 1, 1).toLong());
}

// The table designer's table with many rows and columns (by default the
// districts by age group in the rows, the years by type of diabetes in the
// columns; DESIGNER_ROWS and DESIGNER_COLUMNS give other indicators as
// "<matrix>.<code>,..."), calculated and shown, then printed; on the
// register of 100,000 cards, DESIGNER_1M: of 1,000,000.
int PhasesDesigner(const BenchData& data) {
  OpenRegister r(qEnvironmentVariableIsSet("DESIGNER_1M") ? data.r1m : data.r100k, data.dictionaries, false);
  if (!r.ok()) return 1;
  shell::MainFrame& frame = *r.frame();
  if (!frame.switchMode(shell::MODE_TABLES)) return 1;
  auto* view = dynamic_cast<shell::TableDesignerView*>(frame.modes().view(shell::MODE_TABLES));
  if (!view || !view->form()) return 1;
  analysis::TableDesigner& designer = view->form()->designer();
  const QString rows = qEnvironmentVariable("DESIGNER_ROWS", QStringLiteral("1.15,2.18"));
  const QString columns = qEnvironmentVariable("DESIGNER_COLUMNS", QStringLiteral("2.1,8.3"));
  for (const QString& v : rows.split(',', Qt::SkipEmptyParts))
    if (!designer.addToAxis(analysis::AXIS_ROWS, VariableNamed(r.dataset(), v).Get())) return 1;
  for (const QString& v : columns.split(',', Qt::SkipEmptyParts))
    if (!designer.addToAxis(analysis::AXIS_COLUMNS, VariableNamed(r.dataset(), v).Get())) return 1;
  Watch("designer", frame, r.context(), [&] { designer.execute(); });
  Tell(frame, r.context(), r.prompt);
  const QString body = designer.lastBody();
  std::printf("  rows %s, columns %s: a page of %.1f MB, %lld table rows, %lld cells\n", qPrintable(rows),
              qPrintable(columns), body.size() / 1048576.0, static_cast<long long>(body.count(QStringLiteral("<tr"))),
              static_cast<long long>(body.count(QStringLiteral("<td"))));
  if (qEnvironmentVariableIsSet("DESIGNER_PAGE")) {
    QFile page(qEnvironmentVariable("DESIGNER_PAGE"));
    if (page.open(QIODevice::WriteOnly)) page.write(body.toUtf8());
  }
  if (qEnvironmentVariableIsSet("DESIGNER_NO_PRINT")) return 0;
  PrintShown("print-designer", r);
  return 0;
}

// The commands of the phase table, in the order `all` runs them.
const char* const kPhaseCommands[] = {"open-no",  "open-yes", "merge-1m", "merge-100k", "dbf-import", "savesel",
                                      "prolong",  "reports",  "cards",    "print-reports", "designer"};

int Phases(const QString& command, const QString& dir) {
  const BenchData data(dir);
  if (command == "open-no") return PhasesOpen(data, false);
  if (command == "open-yes") return PhasesOpen(data, true);
  if (command == "merge-1m") return PhasesMerge(command, data.r1m, data.r50k, data.dictionaries);
  if (command == "merge-100k") return PhasesMerge(command, data.r100k, data.r50k, data.dictionaries);
  if (command == "dbf-import") return PhasesDbaseImport(data);
  if (command == "savesel") return PhasesSaveSelection(data);
  if (command == "prolong") return PhasesProlong(data);
  if (command == "reports") return PhasesReports(data, false);
  if (command == "print-reports") return PhasesReports(data, true);
  if (command == "cards") return PhasesCards(data);
  if (command == "designer") return PhasesDesigner(data);
  std::fprintf(stderr, "unknown command %s\n", qPrintable(command));
  return 1;
}

// Every command of the phase table (or those named), each in a process of
// its own, then the table of the longest stretches of each.
int All(const QString& self, const QString& dir, QStringList commands) {
  if (commands.isEmpty())
    for (const char* c : kPhaseCommands) commands << QString::fromLatin1(c);
  QStringList summaries;
  for (const QString& command : commands) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(self, {QStringLiteral("phases"), command, dir});
    QByteArray out;
    auto take = [&] {
      const QByteArray more = child.readAllStandardOutput();
      std::fwrite(more.constData(), 1, static_cast<size_t>(more.size()), stdout);
      std::fflush(stdout);
      out += more;
    };
    while (child.state() != QProcess::NotRunning) {
      child.waitForReadyRead(1000);
      take();
    }
    child.waitForFinished(-1);
    take();
    bool found = false;
    for (const QByteArray& line : out.split('\n'))
      if (line.startsWith("SUMMARY\t")) {
        summaries << QString::fromUtf8(line);
        found = true;
      }
    if (!found)
      summaries << QStringLiteral("SUMMARY\t%1\tfailed (exit code %2)").arg(command).arg(child.exitCode());
  }
  std::printf("\n| command | D | longest without a key read (phase) | longest without a move of the bar (phase) | "
              "longest without a visible move (phase) | goal 0.2 s | load average |\n|---|---|---|---|---|---|---|\n");
  for (const QString& s : summaries) {
    const QStringList f = s.split('\t');
    if (f.size() < 11) {
      std::printf("| %s | %s | | | | | |\n", qPrintable(f.value(1)), qPrintable(f.value(2)));
      continue;
    }
    const bool met = f[3].toDouble() <= 200 && f[5].toDouble() <= 200;
    std::printf("| %s | %.1f s | %s ms (%s) | %s ms (%s) | %s ms (%s) | %s | %s-%s |\n", qPrintable(f[1]),
                f[2].toDouble() / 1000, qPrintable(f[3]), qPrintable(f[4]), qPrintable(f[5]), qPrintable(f[6]),
                qPrintable(f[7]), qPrintable(f[8]), met ? "met" : "MISSED", qPrintable(f[9]), qPrintable(f[10]));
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
  if (mode == "designer" && argc > 3) return Designer(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
  if (mode == "selection" && argc > 3) return Selection(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
  if (mode == "duplicates" && argc > 3) return Duplicates(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), true);
  if (mode == "check" && argc > 3) return Duplicates(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), false);
  if (mode == "replace" && argc > 3) return Replace(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
  if (mode == "exports" && argc > 3) return Exports(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
  if (mode == "savesel" && argc > 3) return SaveSelection(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
  if (mode == "prolong" && argc > 3) return Prolong(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
  if (mode == "merge" && argc > 4)
    return Merge(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
  if (mode == "dbfimport" && argc > 4)
    return DbaseImport(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                       QString::fromLocal8Bit(argv[4]));
  if (mode == "cards" && argc > 2) return Cards(QString::fromLocal8Bit(argv[2]), argc > 3 ? std::atol(argv[3]) : 0);
  if (mode == "print" && argc > 2) return Print(QString::fromLocal8Bit(argv[2]));
  if (mode == "phases" && argc > 3) return Phases(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
  if (mode == "all" && argc > 2) {
    QStringList commands;
    for (int i = 3; i < argc; ++i) commands << QString::fromLocal8Bit(argv[i]);
    return All(QCoreApplication::applicationFilePath(), QString::fromLocal8Bit(argv[2]), commands);
  }
  std::fprintf(stderr,
               "usage: abort_bench load <register.ks> <dictionaries.ks>\n"
               "       abort_bench save <register.ks>\n"
               "       abort_bench reports <register.ks>\n"
               "       abort_bench cards <register.ks> [cards]\n"
               "       abort_bench print <register.ks>\n"
               "       abort_bench designer|selection|prolong|check|duplicates|replace|exports|savesel <register.ks> <dictionaries.ks>\n"
               "       abort_bench merge <register.ks> <other register.ks> <dictionaries.ks>\n"
               "       abort_bench dbfimport <folder of .dbf tables> <register.ks> <dictionaries.ks>\n"
               "       abort_bench phases <command> <data folder>\n"
               "       abort_bench all <data folder> [command...]\n"
               "  (commands: open-no open-yes merge-1m merge-100k dbf-import savesel prolong reports cards\n"
               "   print-reports designer)\n");
  return 1;
}
