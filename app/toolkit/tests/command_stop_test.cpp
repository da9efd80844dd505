// The rules of a command's stop, alone: each case is a sequence of what
// happens in a command (or outside one) and what the phases then find.
#include <QTest>

#include "toolkit/command_stop.h"

using toolkit::CommandStop;

class tst_CommandStop : public QObject {
  Q_OBJECT
 private slots:
  void aKeyStandsUntilAPhaseIsToldOfIt();
  void aKeyInAPhaseThatMayNotBeStoppedWaitsForItsEnd();
  void aServerOperationIsStoppedAtOnce();
  void aCommandStartsWithoutTheStopOfTheOneBefore();
};

// Across the phases of a command: a key pressed between two phases, or read
// by a phase that did not ask, stops the next; once a phase was told, the
// next phase's beginning spends it; outside a command a phase clears it.
void tst_CommandStop::aKeyStandsUntilAPhaseIsToldOfIt() {
  CommandStop s;
  s.begin(false);
  s.phaseBegins(true);
  s.keyPressed(true);
  s.phaseBegins(true);  // a later phase
  QVERIFY(s.pending());
  QVERIFY(s.take());
  QVERIFY(s.pending());  // told, and still set for the caller to ask again
  s.phaseBegins(true);   // what the command does after the stop runs
  QVERIFY(!s.pending());
  s.keyPressed(true);
  s.end();
  QVERIFY(s.pending());  // asked after the operation has returned
  // Outside a command.
  CommandStop loose;
  loose.keyPressed(false);
  loose.phaseBegins(false);
  QVERIFY(!loose.pending());
}

void tst_CommandStop::aKeyInAPhaseThatMayNotBeStoppedWaitsForItsEnd() {
  CommandStop s;
  s.begin(false);
  const bool outer = s.beginNoStop();
  const bool inner = s.beginNoStop();
  s.keyPressed(true);
  QVERIFY(!s.pending());
  s.endNoStop(inner);
  QVERIFY(!s.pending());  // still in the outer phase
  s.endNoStop(outer);
  QVERIFY(s.pending());
  // The command's end drops a key that still waits.
  CommandStop t;
  t.begin(false);
  const bool previous = t.beginNoStop();
  t.keyPressed(true);
  t.end();
  t.endNoStop(previous);
  QVERIFY(!t.pending());
}

void tst_CommandStop::aServerOperationIsStoppedAtOnce() {
  CommandStop s;
  s.begin(false);
  int stops = 0;
  auto previous = s.beginServerAbortable([&stops] { ++stops; });
  QVERIFY(!s.serverRequested());
  s.keyPressed(true);
  QCOMPARE(stops, 1);
  QVERIFY(s.serverRequested());
  s.endServerAbortable(std::move(previous));
  QVERIFY(!s.serverAbortable());
  // A stop that stood before the operation began stops it as it begins.
  CommandStop t;
  t.begin(false);
  t.keyPressed(true);
  auto before = t.beginServerAbortable([&stops] { ++stops; });
  QCOMPARE(stops, 2);
  t.endServerAbortable(std::move(before));
}

void tst_CommandStop::aCommandStartsWithoutTheStopOfTheOneBefore() {
  CommandStop s;
  s.begin(false);
  s.keyPressed(true);
  s.end();
  s.begin(false);
  QVERIFY(!s.pending());
  // Started inside an operation without a command of its own: that
  // operation's stop is the command's.
  s.keyPressed(false);
  s.begin(true);
  QVERIFY(s.pending());
}

QTEST_MAIN(tst_CommandStop)
#include "command_stop_test.moc"
