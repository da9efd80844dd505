// print_bench: a page of reports printed from the HTML result view (Qt
// WebEngine) to a PDF file, as "Печать" prints it in the program.
//
//   print_bench <page.html> [rounds] [widths]
//       Shows the page (a body of report tables, as std_reports_bench
//       writes page_<cards>.html, or a whole page as the program writes
//       one: a part of a designed table, say) in the result view of a window of each
//       width (pixels, comma separated; default 800,1920) and prints it
//       portrait on A4 `rounds` times (default 3). Each print:
//         PRINT|width|round|layout ms|engine ms|file ms|total ms|pages|renderer kB after
//       the stages as the status line tells them: the print layout
//       ("разметка страниц"), the engine making the pages ("подготовка
//       страниц"), the file written and put in place ("запись файла"); the
//       renderer's resident memory 1 s after the print. Then per width the
//       best time of each stage over the rounds:
//         BEST|width|layout ms|engine ms|file ms|total ms|pages
//
//   PRINT_BENCH_LANDSCAPE=1: the pages printed landscape;
//   PRINT_BENCH_MARGIN_MM=<mm>: with these margins (as the print dialog
//   sets them) instead of the printer's own.
//
//   PRINT_BENCH_STOP_AFTER=<ms>: each print is stopped instead, as
//   Ctrl+Break stops it, once the engine has been making the pages for
//   that long:
//         STOP|width|round|layout ms|engine ms at the key|ms from the key to the print's end|engine still at it
//       the last field 1 when the print ended before the engine was done
//       with the page (the engine cannot be stopped in the middle; its
//       work is thrown away when it answers), which the bench then waits
//       for before the next round.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPrinter>
#include <QProcess>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QEventLoop>
#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <memory>

#include "analysis/html_result.h"
#include "analysis/web_view.h"
#include "document/launcher.h"
#include "toolkit/html_view.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

namespace {

// The print dialog answered at once: office paper upright (or across), to the
// file given.
class FilePrint final : public analysis::PrintPrompt {
 public:
  explicit FilePrint(QString path) : path_(std::move(path)) {}
  bool askPrint(QPrinter& printer, const QString&) override {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path_);
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageOrientation(qEnvironmentVariableIsSet("PRINT_BENCH_LANDSCAPE") ? QPageLayout::Landscape
                                                                                : QPageLayout::Portrait);
    if (const QString mm = qEnvironmentVariable("PRINT_BENCH_MARGIN_MM"); !mm.isEmpty()) {
      const double m = mm.toDouble();
      printer.setPageMargins(QMarginsF(m, m, m, m), QPageLayout::Millimeter);
    }
    return true;
  }

 private:
  QString path_;
};

// The resident kB of a process (0 when it is gone).
long ResidentKb(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (pid <= 0 || !f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return 0;
}

// The pages of a PDF file as pdfinfo counts them.
int PdfPages(const QString& path) {
  QProcess p;
  p.start(QStringLiteral("pdfinfo"), {path});
  if (!p.waitForFinished(60000)) return 0;
  for (const QByteArray& line : p.readAllStandardOutput().split('\n'))
    if (line.startsWith("Pages:")) return line.mid(6).trimmed().toInt();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: print_bench <page.html> [rounds] [widths]\n");
    return 1;
  }
  QFile source(QString::fromLocal8Bit(argv[1]));
  if (!source.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const QString body = QString::fromUtf8(source.readAll());
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  QList<int> widths;
  for (const QByteArray& w : QByteArray(argc > 3 ? argv[3] : "800,1920").split(',')) widths << w.toInt();

  QTemporaryDir dir;
  toolkit::ScriptedPrompt prompt;
  shell::RecordingLauncher launcher;
  toolkit::ProgressController progress;
  toolkit::PrivatePageDir pages;
  const QString pdf = dir.filePath(QStringLiteral("print.pdf"));
  FilePrint print(pdf);
  for (const int width : widths) {
    QStackedWidget stack;
    analysis::WebView web(&stack, pages, prompt, launcher);
    web.setProgress(&progress);
    web.setPrintPrompt(&print);
    stack.addWidget(web.widget());
    stack.resize(width, 800);
    stack.show();
    // A whole page is shown from a copy: the view owns the file it shows.
    const QString copy = dir.filePath(QStringLiteral("page.htm"));
    const bool whole = body.startsWith(QStringLiteral("<html"));
    if (whole) {
      QFile::remove(copy);
      QFile::copy(source.fileName(), copy);
    }
    const bool shown = whole ? (web.showFile(copy), true) : web.result().setHtml(body);
    if (!shown || !web.engineView().waitLoaded()) {
      std::fprintf(stderr, "the page did not show\n");
      return 1;
    }
    // The time each stage began, from the status line's texts.
    QElapsedTimer clock;
    std::array<qint64, 4> began{};  // layout, engine, file, done
    web.result().showStatus = [&](const QString& text) {
      const std::array<QString, 4> marks{QStringLiteral("разметка страниц"), QStringLiteral("подготовка страниц"),
                                         QStringLiteral("запись файла"), QStringLiteral("Печать закончена")};
      for (std::size_t i = 0; i < marks.size(); ++i)
        if (text.contains(marks[i])) began[i] = clock.elapsed();
    };
    std::array<qint64, 4> best;
    best.fill(std::numeric_limits<qint64>::max());
    int pagesPrinted = 0;
    const bool stopping = qEnvironmentVariableIsSet("PRINT_BENCH_STOP_AFTER");
    const qint64 stopAfter = qEnvironmentVariableIntValue("PRINT_BENCH_STOP_AFTER");
    for (int round = 0; round < rounds; ++round) {
      QFile::remove(pdf);
      began.fill(0);
      qint64 keyAt = 0;
      if (stopping)
        progress.stepObserver = [&] {
          if (keyAt == 0 && began[1] > 0 && clock.elapsed() - began[1] >= stopAfter) {
            keyAt = clock.elapsed();
            progress.requestAbort();
          }
        };
      clock.start();
      web.print();
      const qint64 total = clock.elapsed();
      progress.stepObserver = nullptr;
      if (stopping) {
        const bool held = web.engineView().printing();
        if (keyAt == 0 || QFile::exists(pdf)) {
          std::fprintf(stderr, "the print was not stopped in the engine\n");
          return 2;
        }
        std::printf("STOP|%d|%d|%lld|%lld|%lld|%d\n", width, round + 1, static_cast<long long>(began[1] - began[0]),
                    static_cast<long long>(keyAt - began[1]), static_cast<long long>(total - keyAt), held ? 1 : 0);
        std::fflush(stdout);
        prompt.messages.clear();
        // The engine ends the stopped print before the page prints again.
        QElapsedTimer waited;
        waited.start();
        while (web.engineView().printing() && waited.elapsed() < 600000)
          QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        continue;
      }
      if (!prompt.messages.empty() || began[3] == 0) {
        std::fprintf(stderr, "the print failed: %s\n", qPrintable(prompt.messageTexts().join(QLatin1Char('\n'))));
        return 2;
      }
      const std::array<qint64, 4> spent{began[1] - began[0], began[2] - began[1], began[3] - began[2], total};
      pagesPrinted = PdfPages(pdf);
      // PRINT_BENCH_KEEP=<folder>: each width's last print kept there.
      if (const QString keep = qEnvironmentVariable("PRINT_BENCH_KEEP"); !keep.isEmpty()) {
        const QString kept = QStringLiteral("%1/print_%2.pdf").arg(keep).arg(width);
        QFile::remove(kept);
        QFile::copy(pdf, kept);
      }
      QEventLoop settle;
      QTimer::singleShot(1000, &settle, &QEventLoop::quit);
      settle.exec();
      std::printf("PRINT|%d|%d|%lld|%lld|%lld|%lld|%d|%ld\n", width, round + 1, static_cast<long long>(spent[0]),
                  static_cast<long long>(spent[1]), static_cast<long long>(spent[2]), static_cast<long long>(spent[3]),
                  pagesPrinted, ResidentKb(web.engineView().rendererPid()));
      std::fflush(stdout);
      for (std::size_t i = 0; i < best.size(); ++i) best[i] = std::min(best[i], spent[i]);
    }
    if (stopping) continue;
    std::printf("BEST|%d|%lld|%lld|%lld|%lld|%d\n", width, static_cast<long long>(best[0]),
                static_cast<long long>(best[1]), static_cast<long long>(best[2]), static_cast<long long>(best[3]),
                pagesPrinted);
  }
  return 0;
}
