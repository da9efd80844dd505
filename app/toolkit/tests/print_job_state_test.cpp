// The states of a print alone: each sequence of events (the engine starting
// and answering, a stop, the page dropped, its renderer ended, the file
// written) against the state it ends in and what it asks of the page.
#include <QTest>

#include "toolkit/print_job_state.h"

using toolkit::PrintJobState;
using State = PrintJobState::State;
using PageAction = PrintJobState::PageAction;

namespace {

const char* ActionName(PageAction action) {
  switch (action) {
    case PageAction::Keep: return "keep";
    case PageAction::UndoLayout: return "undo";
    case PageAction::Delete: return "delete";
  }
  return "?";
}

// Runs the events (space-separated) and gives the page's actions, one per
// event that returns one, space-separated.
QString Run(PrintJobState& job, const QString& events) {
  QStringList actions;
  for (const QString& e : events.split(' ', Qt::SkipEmptyParts)) {
    if (e == "engine") job.engineStarted();
    else if (e == "stop") job.stop();
    else if (e == "write") job.writing();
    else if (e == "end") job.ended();
    else if (e == "drop") actions << ActionName(job.pageDropped());
    else if (e == "renderer") job.rendererEnded();
    else if (e == "answer") actions << ActionName(job.engineAnswered(true));
    else if (e == "fail") actions << ActionName(job.engineAnswered(false));
    else qFatal("unknown event %s", qPrintable(e));
  }
  return actions.join(' ');
}

}  // namespace

class tst_PrintJobState : public QObject {
  Q_OBJECT
 private slots:
  void sequences_data();
  void sequences();
};

void tst_PrintJobState::sequences_data() {
  QTest::addColumn<QString>("events");
  QTest::addColumn<QString>("state");
  QTest::addColumn<QString>("actions");
  QTest::addColumn<bool>("busy");
  QTest::addColumn<bool>("holdsPage");
  QTest::addColumn<bool>("ok");

  // A whole print, to a printer and to a file.
  QTest::newRow("laying out") << "" << "LayingOut" << "" << true << false << false;
  QTest::newRow("in the engine") << "engine" << "InEngine" << "" << true << true << false;
  QTest::newRow("printed") << "engine answer end" << "Done" << "keep" << false << false << true;
  QTest::newRow("written") << "engine answer write end" << "Done" << "keep" << false << false << true;
  QTest::newRow("engine failed") << "engine fail end" << "Done" << "keep" << false << false << false;
  QTest::newRow("writing") << "engine answer write" << "Writing" << "keep" << true << false << true;

  // Stops: before the engine the layout is undone at once; in the engine
  // the page waits for its answer, which undoes it; the answer is not ok.
  QTest::newRow("stopped in the layout") << "stop" << "Stopped" << "" << false << false << false;
  QTest::newRow("stopped in the engine") << "engine stop" << "StoppedInEngine" << "" << true << true << false;
  QTest::newRow("stopped, the engine answers") << "engine stop answer" << "Stopped" << "undo" << false << false
                                                 << false;
  QTest::newRow("stopped, the renderer ends") << "engine stop renderer" << "RendererGoneInEngine" << "" << false
                                                << true << false;
  QTest::newRow("stopped after the answer") << "engine answer stop" << "Stopped" << "keep" << false << false << true;
  QTest::newRow("stopped while writing") << "engine answer write stop" << "Stopped" << "keep" << false << false
                                           << true;
  QTest::newRow("no engine after a stop") << "stop engine answer" << "Stopped" << "keep" << false << false << false;

  // The page dropped: at once while laid out, after the engine's answer
  // while the engine has it.
  QTest::newRow("dropped in the layout") << "drop" << "PageGone" << "delete" << false << false << false;
  QTest::newRow("dropped in the engine") << "engine drop" << "DroppedInEngine" << "keep" << true << true << false;
  QTest::newRow("dropped, the engine answers") << "engine drop answer" << "PageGone" << "keep delete" << false
                                                 << false << false;
  QTest::newRow("dropped, the renderer ends") << "engine drop renderer" << "RendererGoneInEngine" << "keep" << false
                                                << true << false;
  QTest::newRow("stopped, then dropped, then answered")
      << "engine stop drop answer" << "PageGone" << "keep delete" << false << false << false;
  QTest::newRow("dropped twice in the engine") << "engine drop drop" << "DroppedInEngine" << "keep keep" << true
                                                 << true << false;
  QTest::newRow("dropped after the print") << "engine answer end drop" << "Done" << "keep delete" << false << false
                                             << true;
  QTest::newRow("a late answer to a dropped page") << "engine drop answer answer" << "PageGone" << "keep delete keep"
                                                     << false << false << false;

  // The renderer ended: the print fails; nothing more comes from the page.
  // Ended while the engine printed it, the engine never answers and the
  // page is never deleted, also once dropped.
  QTest::newRow("renderer ended in the layout") << "renderer" << "RendererGone" << "" << false << false << false;
  QTest::newRow("renderer ended in the engine") << "engine renderer" << "RendererGoneInEngine" << "" << false << true
                                                  << false;
  QTest::newRow("renderer ended in the engine, then dropped")
      << "engine renderer drop" << "RendererGoneInEngine" << "keep" << false << true << false;
  QTest::newRow("an answer after the renderer ended") << "engine renderer fail" << "RendererGone" << "keep" << false
                                                        << false << false;
  QTest::newRow("renderer ended after the print") << "engine answer end renderer" << "Done" << "keep" << false
                                                    << false << true;
}

void tst_PrintJobState::sequences() {
  QFETCH(QString, events);
  QFETCH(QString, state);
  QFETCH(QString, actions);
  QFETCH(bool, busy);
  QFETCH(bool, holdsPage);
  QFETCH(bool, ok);
  PrintJobState job;
  QCOMPARE(Run(job, events), actions);
  QCOMPARE(QString::fromLatin1(toolkit::PrintJobStateName(job.state())), state);
  QCOMPARE(job.busy(), busy);
  QCOMPARE(job.over(), !busy);
  QCOMPARE(job.engineHoldsPage(), holdsPage);
  QCOMPARE(job.ok(), ok);
}

QTEST_APPLESS_MAIN(tst_PrintJobState)
#include "print_job_state_test.moc"
