// load_bar_bench: how the progress bar moves while a register is opened.
//
//   load_bar_bench <register.ks> <dictionaries.ks> [runs] [--drop-caches] [--trace]
//
// Opens the register `runs` times (default 2) by File > Open of the main
// window (offscreen; the bar of the status line) and as a register given on
// the command line (the bar of the loading dialog), a small register open
// before each. Every change of the bar's value is recorded with its moment;
// for the load's range (from the call to the last step of the load and
// the fix-ups after it, which show on one bar) it prints
// the time, the distinct values shown, the longest stretch without a change
// of the value and the longest without a change of the whole percent shown
// (what the eye sees move), with the value where each began, the moments
// each tenth of the bar was reached (--trace: each percent), and the time
// from the last step to the next range (the status line) or to the end of
// the call (the dialog), during which the bar stands full.
//
// --drop-caches: the page cache is emptied before each open (sync, then 3
// written to /proc/sys/vm/drop_caches; root only), so that the register is
// read from the disk as on the first open after a start of the machine.
// Run by hand from a Release build (bench/README.md).
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "document/load_progress_dialog.h"
#include "frame/application.h"
#include "frame/main_frame.h"
#include "ks_client/objects.h"
#include "register_fill.h"
#include "server_link/server_session.h"
#include "program_on_small_register.h"
#include "toolkit/prompt_service.h"

using Clock = std::chrono::steady_clock;

namespace {

double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The values a bar showed, each with its moment and the range it had.
class BarRecord {
 public:
  struct Mark {
    double ms;
    int value;
    int high;
  };

  void start() {
    t0_ = Clock::now();
    marks_.clear();
  }
  void watch(QProgressBar* bar) {
    QObject::connect(bar, &QProgressBar::valueChanged, bar, [this, bar](int value) {
      marks_.push_back({MsBetween(t0_, Clock::now()), value, bar->maximum()});
    });
  }
  void end() { endMs_ = MsBetween(t0_, Clock::now()); }

  // The load's range is the first one shown; it runs from the call to the
  // first mark of another range after it (or to the end of the call).
  // `trace`: the moment of every new percent as well.
  void print(const char* what, bool trace) const {
    if (marks_.empty()) {
      std::printf("%-7s no range shown (%.0f ms)\n", what, endMs_);
      return;
    }
    const int high = marks_.front().high;
    const std::size_t first = 0;
    std::size_t last = 0;
    while (last + 1 < marks_.size() && marks_[last + 1].high == high) ++last;
    const double stop = last + 1 < marks_.size() ? marks_[last + 1].ms : endMs_;
    double longestValue = 0, longestPercent = 0;
    int fromValue = 0, fromPercent = 0;
    double lastValueMs = 0, lastPercentMs = 0;
    int value = 0, percent = 0, distinct = 0;
    std::vector<double> tenths(11, -1);
    tenths[0] = 0;
    auto gap = [](double since, double now, double* longest, int at, int* from) {
      if (now - since > *longest) {
        *longest = now - since;
        *from = at;
      }
    };
    for (std::size_t i = first; i <= last; ++i) {
      const Mark& m = marks_[i];
      if (m.value != value) {
        gap(lastValueMs, m.ms, &longestValue, value, &fromValue);
        lastValueMs = m.ms;
        value = m.value;
        ++distinct;
      }
      const int p = static_cast<int>(static_cast<long long>(m.value) * 100 / (high > 0 ? high : 1));
      if (p != percent) {
        if (trace) std::printf("        %8.0f ms %3d%%\n", m.ms, p);
        gap(lastPercentMs, m.ms, &longestPercent, percent, &fromPercent);
        lastPercentMs = m.ms;
        percent = p;
      }
      for (int t = 1; t <= 10; ++t)
        if (tenths[t] < 0 && p >= t * 10) tenths[t] = m.ms;
    }
    // A bar that stops short of its end counts the rest of the load as a
    // stretch; the time after the last step (the program's work after the
    // load, the bar full) is given apart.
    if (value < high) {
      gap(lastValueMs, stop, &longestValue, value, &fromValue);
      gap(lastPercentMs, stop, &longestPercent, percent, &fromPercent);
    }
    std::printf("%-7s range 0..%d, last step at %.0f ms, then %.0f ms to the next range or the call's end (%.0f ms "
                "the call), %d values shown, last %d\n",
                what, high, lastValueMs, stop - lastValueMs, endMs_, distinct, value);
    std::printf("        longest without a new value %.0f ms (from value %d), without a new percent %.0f ms (from %d%%)\n",
                longestValue, fromValue, longestPercent, fromPercent);
    std::printf("        tenths reached at ms:");
    for (int t = 1; t <= 10; ++t) std::printf(" %.0f", tenths[t]);
    std::printf("\n");
    std::fflush(stdout);
  }

 private:
  Clock::time_point t0_ = Clock::now();
  double endMs_ = 0;
  std::vector<Mark> marks_;
};

bool DropCaches() {
  sync();
  FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w");
  if (!f) return false;
  const bool ok = std::fputs("3", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

int Run(const QString& big, const QString& dictionaries, int runs, bool drop, bool trace) {
  bench::ProgramOnSmallRegister program;
  if (!program.start(dictionaries)) return 1;
  shell::Application& app = *program.app;
  shell::MainFrame* frame = program.frame;
  toolkit::ScriptedPrompt& prompt = program.prompt;
  const QString& small = program.small;
  BarRecord status;
  status.watch(frame->findChild<QProgressBar*>("progress"));

  for (int run = 0; run < runs; ++run) {
    for (int dialog = 0; dialog < 2; ++dialog) {
      if (drop && !DropCaches()) {
        std::fprintf(stderr, "the page cache could not be emptied (root only)\n");
        return 1;
      }
      prompt.answers = {toolkit::Answer::No, toolkit::Answer::No};
      BarRecord shown;
      bool ok = false;
      if (dialog) {
        // The dialog is made inside the call; it lets events through once
        // it is shown, and the bar is watched from then on.
        QTimer::singleShot(0, [&] {
          for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<shell::LoadProgressDialog*>(w)) shown.watch(d->bar());
        });
        shown.start();
        ok = frame->openRegisterWithDialog(big);
        shown.end();
      } else {
        status.start();
        ok = frame->openRegister(big);
        status.end();
      }
      if (!ok) {
        std::fprintf(stderr, "the register was not opened\n");
        for (const QString& m : prompt.messageTexts()) std::fprintf(stderr, "  %s\n", qPrintable(m));
        return 1;
      }
      (dialog ? shown : status).print(dialog ? "dialog" : "status", trace);
      prompt.answers = {toolkit::Answer::No};
      frame->openRegister(small);
    }
  }
  app.shutDown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  bool drop = false;
  bool trace = false;
  std::vector<QString> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--drop-caches") == 0) {
      drop = true;
    } else if (std::strcmp(argv[i], "--trace") == 0) {
      trace = true;
    } else {
      args.push_back(QString::fromLocal8Bit(argv[i]));
    }
  }
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: load_bar_bench <register.ks> <dictionaries.ks> [runs] [--drop-caches] [--trace]\n");
    return 1;
  }
  const int runs = args.size() > 2 ? args[2].toInt() : 2;
  return Run(args[0], args[1], runs > 0 ? runs : 1, drop, trace);
}
