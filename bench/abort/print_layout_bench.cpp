// print_layout_bench: the print layout of one large table, step by step.
//
//   print_layout_bench [rows] [columns] [landscape]
//
// A page with a table as the table designer writes one (districts in rows,
// two levels of column headings, a number in each cell; 1,800 rows by 50
// columns unless told) is shown in the HTML view and printed to a PDF file
// with a bar and the abort keys (a ProgressController), as the result view
// prints: the steps of the print layout (their count, the longest and the
// median time a step worked in the renderer, the longest stretch between
// two answers of the layout), the time of the layout and of the engine;
// then printed again and stopped with Ctrl+Break at 1, 2, 3, 4, 8, 16... s
// into the layout: the time until the print returned, and until the
// renderer answered a script again (it takes the next script once the step
// it is in has ended, and the print layout goes first); before each, the
// renderer is waited for (after a print it lays the page out again for the
// screen). PRINT_BENCH_SPAN=n makes each district span n rows (named by
// age in a column of their own), so that the page breaks cut its row
// header. PRINT_BENCH_STEPS=1 lists the steps that worked more than
// 300 ms or came more than 500 ms after the one before; PRINT_BENCH_STOPS
// (seconds, with commas) chooses the stops. Run by hand from a Release build
// (bench/README.md).
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPrinter>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "analysis/html_result.h"
#include "toolkit/html_view.h"
#include "toolkit/progress_controller.h"

namespace {

// The table: districts in rows, sex and year in two levels of columns.
QString DesignedTable(int rows, int columns) {
  const int half = columns / 2;
  QString t = QStringLiteral(
                  "<p class = \"clsTableSubHead\">Районы по полу и году рождения</p>\n"
                  "<table cellspacing=\"0\" class=\"clsReportTable\">\n<thead><tr>\n"
                  "<td rowspan = 4 class = \"clsVarName\">Район</td>\n%4<td colspan = %1 class = \"clsVarName\">Пол</td>\n"
                  "</tr><tr><td colspan = %2 class = \"clsValNameCol\">Мужской</td>\n"
                  "<td colspan = %3 class = \"clsValNameCol\">Женский</td>\n</tr><tr>"
                  "<td colspan = %2 class = \"clsVarName\">Год рождения</td>\n"
                  "<td colspan = %3 class = \"clsVarName\">Год рождения</td>\n</tr><tr>")
                  .arg(columns)
                  .arg(half)
                  .arg(columns - half)
                  .arg(qEnvironmentVariableIntValue("PRINT_BENCH_SPAN") > 1
                           ? QStringLiteral("<td rowspan = 4 class = \"clsVarName\">Возраст</td>\n")
                           : QString());
  for (int c = 0; c < columns; ++c)
    t += QStringLiteral("<td colspan = 1 class = \"clsValNameCol\">%1</td>\n").arg(1950 + c % std::max(half, 1));
  t += "</tr></thead>\n<tbody>";
  // PRINT_BENCH_SPAN=n: each district spans n rows (a row header cut by
  // the page breaks), the rows named by age in the next column.
  const int span = std::max(1, qEnvironmentVariableIntValue("PRINT_BENCH_SPAN"));
  for (int r = 0; r < rows; ++r) {
    if (span == 1)
      t += QStringLiteral("<tr>\n<td rowspan=1 class = \"clsValNameRow\">Район %1</td>\n").arg(r + 1);
    else if (r % span == 0)
      t += QStringLiteral("<tr>\n<td rowspan=%1 class = \"clsValNameRow\">Район %2</td>\n"
                          "<td class = \"clsValNameRow\">Возраст %3</td>\n")
               .arg(std::min(span, rows - r))
               .arg(r / span + 1)
               .arg(r % span + 1);
    else
      t += QStringLiteral("<tr>\n<td class = \"clsValNameRow\">Возраст %1</td>\n").arg(r % span + 1);
    for (int c = 0; c < columns; ++c)
      t += QStringLiteral("<td class = \"clsDataName\">%1</td>\n").arg((r * 37 + c * 11) % 1000);
    t += "</tr>";
  }
  return t + "</tbody>\n</table>\n";
}

// Sees when the engine starts.
class Bar final : public toolkit::ProgressView {
 public:
  Bar(toolkit::WebEngineHtmlView& view, QElapsedTimer& clock) : view_(view), clock_(clock) {}
  void showProgressBar(int, int) override {}
  void setProgressBarValue(int) override {
    if (engineAt < 0 && view_.printStage() == toolkit::WebEngineHtmlView::PrintStage::Engine) engineAt = clock_.elapsed();
  }
  void hideProgressBar() override {}
  qint64 engineAt = -1;

 private:
  toolkit::WebEngineHtmlView& view_;
  QElapsedTimer& clock_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1800;
  const int columns = argc > 2 ? std::atoi(argv[2]) : 50;
  const bool landscape = argc > 3 && QByteArray(argv[3]) == "landscape";
  QTemporaryDir dir;
  const QString page = dir.filePath("table.htm");
  {
    QFile f(page);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    f.write(analysis::ReportPage(DesignedTable(rows, columns)).toUtf8());
  }
  QWidget window;
  window.resize(1000, 700);
  toolkit::WebEngineHtmlView view(&window);
  view.widget()->setGeometry(0, 0, 1000, 700);
  window.show();
  toolkit::ProgressController progress;
  view.setProgress(&progress);
  QElapsedTimer clock;
  Bar bar(view, clock);
  progress.setView(&bar);
  clock.start();
  if (!view.showFile(page) || !view.waitLoaded()) return 1;
  std::printf("table of %d rows by %d columns, %s: page of %.1f MB shown in %lld ms\n", rows, columns,
              landscape ? "landscape" : "portrait", QFileInfo(page).size() / 1048576.0, clock.elapsed());
  std::fflush(stdout);

  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(dir.filePath("table.pdf"));
  printer.setPageOrientation(landscape ? QPageLayout::Landscape : QPageLayout::Portrait);
  std::vector<double> worked;
  qint64 lastAnswer = 0, longestGap = 0;
  view.onPrintLayoutStep = [&](double ms, bool) {
    if ((ms > 300 || clock.elapsed() - lastAnswer > 500) && qEnvironmentVariableIsSet("PRINT_BENCH_STEPS"))
      std::printf("  step %zu at %lld ms: worked %.0f ms, %lld ms after the answer before\n", worked.size() + 1,
                  clock.elapsed(), ms, clock.elapsed() - lastAnswer);
    worked.push_back(ms);
    longestGap = std::max(longestGap, clock.elapsed() - lastAnswer);
    lastAnswer = clock.elapsed();
  };
  clock.restart();
  bar.engineAt = -1;
  const toolkit::PrintResult result = view.print(&printer);
  const qint64 full = clock.elapsed();
  if (result.outcome != toolkit::PrintResult::Printed) {
    std::printf("the print failed: %s\n", qPrintable(result.reason));
    return 1;
  }
  std::vector<double> sorted = worked;
  std::sort(sorted.begin(), sorted.end());
  const qint64 layoutMs = bar.engineAt < 0 ? full : bar.engineAt;
  std::printf("print to the end: %lld ms (layout %lld ms, engine %lld ms), %.1f MB of PDF\n", full, layoutMs,
              full - layoutMs, QFileInfo(printer.outputFileName()).size() / 1048576.0);
  std::printf("layout: %zu steps, worked in the renderer: longest %.0f ms, median %.0f ms, all %.0f ms; "
              "longest stretch between two answers %lld ms\n",
              worked.size(), sorted.empty() ? 0.0 : sorted.back(), sorted.empty() ? 0.0 : sorted[sorted.size() / 2],
              [&] {
                double all = 0;
                for (double w : worked) all += w;
                return all;
              }(),
              longestGap);
  std::fflush(stdout);

  // Stopped at 1 s, 2 s, ... into the layout.
  view.onPrintLayoutStep = nullptr;
  std::vector<int> seconds;
  for (int second = 1; second * 1000 < layoutMs * 9 / 10; second = second < 4 ? second + 1 : second * 2)
    seconds.push_back(second);
  if (qEnvironmentVariableIsSet("PRINT_BENCH_STOPS")) {
    seconds.clear();
    for (const QString& s : qEnvironmentVariable("PRINT_BENCH_STOPS").split(',')) seconds.push_back(s.toInt());
  }
  for (int second : seconds) {
    QFile::remove(printer.outputFileName());
    qint64 keyAt = -1;
    QTimer key;
    key.setSingleShot(true);
    QObject::connect(&key, &QTimer::timeout, [&] {
      keyAt = clock.elapsed();
      QCoreApplication::postEvent(view.widget(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
    });
    // The renderer lays the page out again for the screen after a print
    // (and after a stopped one the engine finished): waited for first.
    clock.restart();
    view.runScript(QStringLiteral("document.body.getBoundingClientRect().width"));
    const qint64 busy = clock.elapsed();
    clock.restart();
    bar.engineAt = -1;
    key.start(second * 1000);
    const toolkit::PrintResult stopped = view.print(&printer);
    const qint64 returned = clock.elapsed();
    view.runScript(QStringLiteral("1"));
    const qint64 free = clock.elapsed();
    const bool inLayout = bar.engineAt < 0 || bar.engineAt > keyAt;
    std::printf("stopped at %2d s (%s): %s, returned %lld ms after the key, the renderer free %lld ms after it%s "
                "(before the print, the renderer was busy %lld ms)\n",
                second, inLayout ? "layout" : "engine", stopped.outcome == toolkit::PrintResult::Stopped ? "stopped" : "NOT STOPPED",
                returned - keyAt, free - keyAt, QFile::exists(printer.outputFileName()) ? ", A FILE LEFT" : "", busy);
    // The engine ends a stopped print by itself before the next one.
    while (view.printing()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    std::fflush(stdout);
  }
  return 0;
}
