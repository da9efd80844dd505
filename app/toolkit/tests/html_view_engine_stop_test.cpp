// Printing through the HTML view while the engine has the page (on the
// offscreen platform, read back by pdftotext): the print right after a stop
// in the engine's part shows the page afresh and prints it, and a stop
// while it does leaves the page whole; a page dropped, or whose renderer
// ends, while the engine prints it ends the print at once and is kept
// until the engine lets it go.
#include <signal.h>

#include <QPrinter>
#include <QRegularExpression>
#include <QScopeGuard>

#include "print_test_pages.h"

using namespace toolkit;

class tst_HtmlViewEngineStop : public QObject, PrintViewFixture {
  Q_OBJECT
 private slots:
  void init() { setUp(); }
  void cleanup() { tearDown(); }
  void thePrintRightAfterAStopInTheEngineIsDone_data();
  void thePrintRightAfterAStopInTheEngineIsDone();
  void aStopWhileThePageIsShownAfreshLeavesItWhole_data();
  void aStopWhileThePageIsShownAfreshLeavesItWhole();
  void aPageDroppedWhileTheEnginePrintsItGoesAfterIt_data();
  void aPageDroppedWhileTheEnginePrintsItGoesAfterIt();
};

// A print stopped while the engine prints holds its page in the engine
// until the engine answers. The next print, at once, shows the page afresh
// in a page of its own and prints it whole; nothing of the stopped one is
// written, and the stopped page goes with its renderer once the engine is
// done with it, also for a printer.
void tst_HtmlViewEngineStop::thePrintRightAfterAStopInTheEngineIsDone_data() {
  QTest::addColumn<bool>("toPrinter");
  QTest::newRow("to a file") << false;
  QTest::newRow("to a printer") << true;
}

void tst_HtmlViewEngineStop::thePrintRightAfterAStopInTheEngineIsDone() {
  QFETCH(bool, toPrinter);
  show(Page(DesignedTable(1500, 12)));
  QTRY_VERIFY(view_->rendererPid() > 0);
  const qint64 stoppedRenderer = view_->rendererPid();
  view_->printFilesAsPrinter = toPrinter;
  const QString first = dir_->filePath("out/first.pdf");
  const QString second = dir_->filePath("out/second.pdf");
  view_->onPrintStage = [this](PrintStage stage) {
    if (stage == PrintStage::Engine) progress_->requestAbort();
  };
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(first);
  QCOMPARE(view_->print(&printer).outcome, PrintResult::Stopped);
  view_->onPrintStage = nullptr;
  const bool engineBusy = view_->printing();
  printer.setOutputFileName(second);
  QCOMPARE(view_->print(&printer).outcome, PrintResult::Printed);
  QVERIFY2(engineBusy, "the engine had ended the stopped print before the next one");
  if (toPrinter)
    QVERIFY(PdfPages(second) > 1);
  else
    QVERIFY(PdfText(second).contains(QRegularExpression(QStringLiteral("Район\\s+1500\\b"))));
  QCOMPARE(QDir(dir_->filePath("out")).entryList(QDir::Files | QDir::Hidden), QStringList{"second.pdf"});
  QVERIFY(view_->rendererPid() != stoppedRenderer);
  QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/%1/exe").arg(stoppedRenderer)), 60000);
}

// The print right after a stop in the engine shows the page afresh; a stop
// while it does (as it starts, or as the page has just loaded) stops the
// print, writes nothing, and leaves the page whole (not a page loaded as far
// as it got); the next print prints it.
void tst_HtmlViewEngineStop::aStopWhileThePageIsShownAfreshLeavesItWhole_data() {
  QTest::addColumn<bool>("asItLoaded");
  QTest::newRow("as the page starts loading") << false;
  QTest::newRow("as the page has loaded") << true;
}

void tst_HtmlViewEngineStop::aStopWhileThePageIsShownAfreshLeavesItWhole() {
  QFETCH(bool, asItLoaded);
  show(Page(DesignedTable(1500, 12)));
  const auto files = [this] { return QDir(dir_->filePath("out")).entryList(QDir::Files | QDir::Hidden); };
  view_->onPrintStage = [this](PrintStage stage) {
    if (stage == PrintStage::Engine) progress_->requestAbort();
  };
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(dir_->filePath("out/first.pdf"));
  QCOMPARE(view_->print(&printer).outcome, PrintResult::Stopped);
  view_->onPrintStage = nullptr;
  QVERIFY2(view_->printing(), "the engine had ended the stopped print before the next one");
  bool sawLoading = false;
  bool stopped = false;
  progress_->stepObserver = [&] {
    if (view_->loading()) sawLoading = true;
    if (!stopped && (!asItLoaded || (sawLoading && !view_->loading()))) {
      stopped = true;
      progress_->requestAbort();
    }
  };
  // The observer reads this test's locals: it goes with the test however
  // the test ends.
  const auto observed = qScopeGuard([this] { progress_->stepObserver = nullptr; });
  printer.setOutputFileName(dir_->filePath("out/second.pdf"));
  QCOMPARE(view_->print(&printer).outcome, PrintResult::Stopped);
  progress_->stepObserver = nullptr;
  QVERIFY(files().isEmpty());
  QVERIFY(view_->waitLoaded());
  QVERIFY(!view_->loadStopped());
  QVERIFY(view_->plainText().contains(QRegularExpression(QStringLiteral("Район\\s+1500\\b"))));
  QCOMPARE(view_->print(&printer).outcome, PrintResult::Printed);
  QVERIFY(PdfText(printer.outputFileName()).contains(QRegularExpression(QStringLiteral("Район\\s+1500\\b"))));
  QCOMPARE(files(), QStringList{"second.pdf"});
}

// The page is dropped while the engine prints it (the view closed, another
// page shown), or its renderer ends then (killed here, as the system kills
// it when memory runs out), or both in either order: the print ends at once
// without a file, and the page stays, owned by no view once dropped, while
// the engine holds it (deleting it would bring the engine down): it goes
// with its renderer once the engine answers. A page shown next prints.
void tst_HtmlViewEngineStop::aPageDroppedWhileTheEnginePrintsItGoesAfterIt_data() {
  QTest::addColumn<QString>("events");  // in the engine's part, one after the other
  QTest::addColumn<QString>("reason");
  const QString closed = QStringLiteral("Страница закрыта во время печати.");
  const QString notPrinted = QStringLiteral("Документ не был напечатан.");
  QTest::newRow("dropped") << "drop" << closed;
  QTest::newRow("dropped, its renderer killed") << "drop kill" << closed;
  QTest::newRow("its renderer killed, then dropped") << "kill drop" << notPrinted;
}

void tst_HtmlViewEngineStop::aPageDroppedWhileTheEnginePrintsItGoesAfterIt() {
  QFETCH(QString, events);
  QFETCH(QString, reason);
  show(Page(DesignedTable(1500, 12)));
  QTRY_VERIFY(view_->rendererPid() > 0);
  const qint64 renderer = view_->rendererPid();
  // What the kill found and did, checked once the print has returned (a
  // check inside the print's wait would not end the test).
  bool printingAtKill = false;
  int killed = -1;
  auto run = [&](const QString& event) {
    if (event == "drop") view_->clear();
    if (event == "kill") {
      printingAtKill = view_->printing();
      killed = ::kill(static_cast<pid_t>(renderer), SIGKILL);
    }
  };
  const QStringList steps = events.split(' ');
  // The engine itself goes down when the renderer ends in the first moments
  // of its print (before it answers anything): the first event comes from
  // the print's wait for the engine once its bar has moved this many times
  // there (the bar follows the engine's time), the others at once after the
  // print has returned.
  constexpr int kEngineMovesFirst = 20;
  int moves = 0;
  int shown = -1;
  bool ran = false;
  progress_->stepObserver = [&] {
    if (ran || view_->printStage() != PrintStage::Engine) return;
    const int at = progress_->position();
    if (shown >= 0 && at != shown) ++moves;
    shown = at;
    if (moves < kEngineMovesFirst) return;
    ran = true;
    run(steps.first());
  };
  // The observer reads this test's locals: it goes with the test however
  // the test ends.
  const auto observed = qScopeGuard([this] { progress_->stepObserver = nullptr; });
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(dir_->filePath("out/dropped.pdf"));
  const PrintResult result = view_->print(&printer);
  progress_->stepObserver = nullptr;
  QVERIFY2(ran, "the print ended before the wait for the engine had gone on long enough");
  QCOMPARE(result.outcome, PrintResult::Failed);
  QCOMPARE(result.reason, reason);
  for (const QString& event : steps.mid(1)) run(event);
  if (steps.contains(QStringLiteral("kill"))) {
    QVERIFY2(printingAtKill, "the engine ended before the renderer was killed");
    QCOMPARE(killed, 0);
  }
  // The print is over; the page goes with its renderer when the engine
  // answers, and a page whose renderer ended is kept.
  QTRY_VERIFY_WITH_TIMEOUT(!view_->printing(), 60000);
  QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/%1/exe").arg(renderer)), 20000);
  QCOMPARE(QDir(dir_->filePath("out")).entryList(QDir::Files | QDir::Hidden).size(), 0);
  show(Page(QStringLiteral("<p>Следующая страница</p>")));
  QCOMPARE(view_->print(&printer).outcome, PrintResult::Printed);
  QVERIFY(PdfText(printer.outputFileName()).contains(QStringLiteral("Следующая страница")));
}

QTEST_MAIN(tst_HtmlViewEngineStop)
#include "html_view_engine_stop_test.moc"
