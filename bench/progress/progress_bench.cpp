// progress_bench: how much of a long operation's time goes into progress
// updates.
//
//   progress_bench [steps] [work-ns-per-step]
//
// A fake operation of `steps` steps (default 1,000,000) does a fixed amount
// of work per step (default about 1 µs of arithmetic) and reports each step
// to the main window's status line (StatusLine over the real widgets: the
// status-bar progress bar, events pumped with input swallowed). It runs three
// times: without progress, with the thinned progress of the program (events
// pumped at most every 50 ms), and with a pump on every step (what the
// thinning avoids). The figure that matters is the share of the operation's
// time spent in progress updates with thinning: the target is under 5%.
#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>

#include "document/app_context.h"
#include "frame/main_frame.h"
#include "server_link/status_codes.h"

namespace {

volatile double g_sink = 0;

// About `ns` nanoseconds of arithmetic that the compiler cannot drop.
void Work(int iterations) {
  double x = g_sink;
  for (int i = 0; i < iterations; ++i) x = x * 1.0000001 + 0.5;
  g_sink = x;
}

int Calibrate(int ns) {
  int iterations = 1000;
  for (;;) {
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < 1000; ++i) Work(iterations);
    const qint64 per = t.nsecsElapsed() / 1000;
    if (per >= ns / 2) return std::max(1, int(iterations * double(ns) / double(per)));
    iterations *= 2;
  }
}

double Run(shell::MainFrame* frame, int steps, int iterations, int mode) {
  QElapsedTimer t;
  t.start();
  if (mode > 0) {
    frame->setProgressRange(0, steps);
    frame->showStatus(shell::STATUS_PF_CALC_REPORT);
  }
  for (int i = 0; i < steps; ++i) {
    Work(iterations);
    if (mode > 0) frame->stepProgress();
  }
  if (mode > 0) frame->showStatus(shell::STATUS_CALC_DONE);
  return t.nsecsElapsed() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  const int steps = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  const int ns = argc > 2 ? std::atoi(argv[2]) : 1000;
  toolkit::ScriptedPrompt prompt;
  shell::RecordingLauncher launcher;
  shell::AppContext app(prompt, launcher);
  shell::MainFrame frame(app);
  frame.resize(900, 600);
  frame.show();
  QApplication::processEvents();

  const int iterations = Calibrate(ns);
  // Each figure is the best of three runs: the machine is shared.
  auto best = [&](int n, int work, int mode) {
    double b = 1e300;
    for (int r = 0; r < 3; ++r) b = std::min(b, Run(&frame, n, work, mode));
    return b;
  };
  const double bare = best(steps, iterations, 0);
  const double withProgress = best(steps, iterations, 1);
  const int pumpsBefore = app.progress.pumpCount();
  const double progressOnly = best(steps, 0, 1);
  const int pumps = (app.progress.pumpCount() - pumpsBefore) / 3;
  app.progress.setPumpInterval(0);
  const int fewSteps = std::min(steps, 100'000);
  const double everyStep = best(fewSteps, 0, 1);

  std::printf("steps %d, work per step about %d ns (best of 3 runs each)\n", steps, ns);
  std::printf("%-40s %10.1f ms\n", "operation without progress", bare);
  std::printf("%-40s %10.1f ms\n", "operation with thinned progress", withProgress);
  std::printf("%-40s %10.1f ms  (%d pumps, %.1f ns per step)\n", "progress alone, thinned (50 ms)", progressOnly,
              pumps, progressOnly * 1e6 / steps);
  std::printf("share of the operation spent in progress: %.2f%%\n", 100.0 * progressOnly / withProgress);
  std::printf("%-40s %10.1f ms  for %d steps (%.1f us per step)\n", "progress alone, pump on every step",
              everyStep, fewSteps, everyStep * 1e3 / fewSteps);
  return 0;
}
