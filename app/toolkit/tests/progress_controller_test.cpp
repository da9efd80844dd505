// The progress and abort controller: the position over a full int range,
// event thinning, the abort keys among swallowed input (posted here; as an
// X server sends them in abort_keys_x11_test), and the scopes that
// undo the abort hook and flags on every exit.
#include <algorithm>
#include <vector>

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <optional>
#include <stdexcept>

#include "toolkit/progress_controller.h"

using toolkit::ProgressController;

namespace {

struct FakeView : toolkit::ProgressView {
  int low = -1, high = -1, value = -1, shown = 0, hidden = 0, updates = 0;
  void showProgressBar(int l, int h) override {
    low = l;
    high = h;
    ++shown;
  }
  void setProgressBarValue(int v) override {
    value = v;
    ++updates;
  }
  void hideProgressBar() override { ++hidden; }
};

// A key press as the window system hands it over: the Qt key and the native
// key symbol (0: none).
void PostKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers, quint32 nativeKey = 0) {
  QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, key, modifiers, 0, nativeKey, 0));
}

}  // namespace

class tst_ProgressController : public QObject {
  Q_OBJECT
 private slots:
  void rangeIsAFullInt();
  void stepNeverPassesTheTop();
  void stepsAreThinned();
  void coarseStepsReadTheKeys();
  void keysLeftFromAnOperationAreDropped();
  void aKeyBelongsToItsCommand();
  void abortKeysSetTheFlagAndCallTheServer();
  void otherInputIsSwallowed();
  void noAbortCheckIgnoresTheKeys();
  void setRangeClearsTheAbortFlag();
  void scopesUndoOnException();
  void aWaitShowsItsPositionAndStopsOnTheAbortKeys();
  void backgroundProgressGivesWayToLongOperations();
  void phasesShowOnOneBarThatNeverMovesBack();
};

void tst_ProgressController::rangeIsAFullInt() {
  ProgressController c;
  FakeView v;
  c.setView(&v);
  c.setRange(0, 1'000'000);
  QCOMPARE(v.high, 1'000'000);
  c.setPumpInterval(1'000'000);
  for (int i = 0; i < 100'000; ++i) c.step();
  QCOMPARE(c.position(), 100'000);
  c.pump();
  QCOMPARE(v.value, 100'000);  // not cut to 16 bits
}

void tst_ProgressController::stepNeverPassesTheTop() {
  ProgressController c;
  c.setRange(0, 3);
  for (int i = 0; i < 10; ++i) c.step();
  QCOMPARE(c.position(), 3);
}

void tst_ProgressController::stepsAreThinned() {
  ProgressController c;
  FakeView v;
  c.setView(&v);
  // The first step of a range pumps at once; a later one only once the
  // pump interval has passed since the last pump. With an interval of a
  // day, however long the steps take, none of the later ones does.
  c.setPumpInterval(24 * 60 * 60 * 1000);
  c.setRange(0, 200'000);
  QCOMPARE(v.updates, 1);  // the range shows its low
  for (int i = 0; i < 200'000; ++i) c.step();
  QCOMPARE(c.position(), 200'000);
  QCOMPARE(c.pumpCount(), 1);
  // The view hears of the one pump only, at the first step's position.
  QCOMPARE(v.updates, 2);
  QCOMPARE(v.value, 1);
  // A new range pumps at its first step again, and thins the rest.
  c.setRange(0, 10);
  c.step();
  c.step();
  QCOMPARE(c.pumpCount(), 2);
  // Without an interval every step pumps.
  c.setPumpInterval(0);
  for (int i = 0; i < 5; ++i) c.step();
  QCOMPARE(c.pumpCount(), 7);
  QCOMPARE(v.value, 7);
}

void tst_ProgressController::coarseStepsReadTheKeys() {
  // An operation of a few long steps: the step that comes after the pump
  // interval reads the key, not a step counted later.
  QWidget w;
  ProgressController c;
  c.setRange(0, 5);
  c.step();
  QTest::qSleep(80);
  PostKey(&w, Qt::Key_Pause, Qt::ControlModifier);
  c.step();
  QVERIFY(c.aborted());
}

void tst_ProgressController::keysLeftFromAnOperationAreDropped() {
  QWidget w;
  ProgressController c;
  // A key that came after the last pump of an operation is swallowed when
  // its progress is hidden, without counting: the next operation runs.
  c.setRange(0, 5);
  c.step();
  PostKey(&w, Qt::Key_Pause, Qt::ControlModifier);
  c.hide();
  QVERIFY(!c.aborted());
  c.setRange(0, 5);
  c.step();
  QVERIFY(!c.aborted());
  // The same at the end of the outermost busy scope.
  {
    toolkit::BusyScope outer(c);
    {
      toolkit::BusyScope inner(c);
    }
    PostKey(&w, Qt::Key_Pause, Qt::ControlModifier);
  }
  QVERIFY(!c.busy());
  c.setRange(0, 5);
  c.step();
  QVERIFY(!c.aborted());
  // settle() reads the keys still waiting as the operation's.
  c.setRange(0, 5);
  PostKey(&w, Qt::Key_Pause, Qt::ControlModifier);
  QVERIFY(c.settle());
}

void tst_ProgressController::aKeyBelongsToItsCommand() {
  QWidget w;
  ProgressController c;
  auto key = [&] { PostKey(&w, Qt::Key_Pause, Qt::ControlModifier); };
  // Read in the last pump of a phase that no longer asks for it: the next
  // phase's range keeps it.
  {
    toolkit::BusyScope command(c);
    c.setRange(0, 5);
    key();
    c.pump();
    c.setRange(0, 5);
    QVERIFY(c.aborted());
  }
  QVERIFY(c.aborted());  // still there for the caller
  // A new command starts without it; a key pressed after a phase's last
  // step is read when its bar is hidden, not dropped.
  {
    toolkit::BusyScope command(c);
    QVERIFY(!c.aborted());
    c.setRange(0, 5);
    c.step();
    key();
    c.hide();
    QVERIFY(c.aborted());
  }
  // Pressed between two phases, read by the next one's first step.
  {
    toolkit::BusyScope command(c);
    c.setRange(0, 5);
    c.hide();
    key();
    c.setRange(0, 5);
    c.step();
    QVERIFY(c.aborted());
  }
  // A stop the phase was told of is spent: what the command does after it
  // (a register loaded again) runs.
  {
    toolkit::BusyScope command(c);
    c.setRange(0, 5);
    key();
    c.step();
    QVERIFY(c.aborted());
    c.setRange(0, 5);
    c.step();
    QVERIFY(!c.aborted());
  }
  // Pressed while the phase may not stop: it waits for the next phase that
  // may, and a server call begun then is stopped at once.
  {
    toolkit::BusyScope command(c);
    {
      toolkit::NoAbortCheckScope noCheck(c);
      c.setRange(0, 5);
      key();
      c.step();
      QVERIFY(!c.aborted());
    }
    QVERIFY(c.aborted());
    int serverAborts = 0;
    toolkit::ServerAbortableScope abortable(c, [&] { ++serverAborts; });
    QCOMPARE(serverAborts, 1);
  }
  // Such a key dropped with its command when no phase after it may stop.
  {
    toolkit::BusyScope command(c);
    QVERIFY(!c.aborted());
    toolkit::NoAbortCheckScope noCheck(c);
    c.setRange(0, 5);
    key();
    c.step();
  }
  {
    toolkit::BusyScope command(c);
    QVERIFY(!c.aborted());
  }
  // A command started inside an operation that runs without a scope (a
  // range of its own) is part of it: the key read before stays.
  c.setRange(0, 5);
  key();
  c.step();
  QVERIFY(c.aborted());
  {
    toolkit::BusyScope command(c);
    QVERIFY(c.aborted());
  }
  c.hide();
  {
    toolkit::BusyScope command(c);
    QVERIFY(!c.aborted());
  }
  // The operations of one user's command (a save after the form it gives
  // back, say): a key read by an operation that never asked for it, or
  // read while it could not stop, stops the next one; one an operation was
  // told of is spent. A new command starts without it.
  for (const bool noStop : {false, true}) {
    toolkit::CommandKeysScope user(c);
    {
      toolkit::BusyScope first(c);
      std::optional<toolkit::NoAbortCheckScope> noCheck;
      if (noStop) noCheck.emplace(c);
      c.setRange(0, 5);
      key();
      c.step();
    }
    toolkit::BusyScope next(c);
    QVERIFY2(c.aborted(), noStop ? "read while the first could not stop" : "read by the first");
  }
  {
    toolkit::CommandKeysScope user(c);
    {
      toolkit::BusyScope first(c);
      c.setRange(0, 5);
      key();
      c.step();
      QVERIFY(c.aborted());
    }
    toolkit::BusyScope next(c);
    QVERIFY(!c.aborted());
  }
  {
    toolkit::CommandKeysScope user(c);
    toolkit::BusyScope next(c);
    QVERIFY(!c.aborted());
  }
}

void tst_ProgressController::abortKeysSetTheFlagAndCallTheServer() {
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    quint32 nativeKey;
    bool aborts;
  } cases[] = {
      {Qt::Key_Pause, Qt::ControlModifier, 0, true},
      {Qt::Key_Cancel, Qt::ControlModifier, 0, true},  // Break on some layouts
      // The standard X keyboard map: Ctrl+Pause comes as the symbol Break
      // (0xff6b), for which Qt reports key 0; the symbol Pause (0xff13).
      {0, Qt::ControlModifier, 0xff6b, true},
      {Qt::Key_unknown, Qt::ControlModifier | Qt::ShiftModifier, 0xff6b, true},
      {0, Qt::ControlModifier, 0xff13, true},
      {Qt::Key_Pause, Qt::ControlModifier, 0xff13, true},
      {0, Qt::NoModifier, 0xff6b, false},
      {Qt::Key_Pause, Qt::NoModifier, 0xff13, false},
      {0, Qt::ControlModifier, 0, false},
      {Qt::Key_Pause, Qt::NoModifier, 0, false},
      {Qt::Key_C, Qt::ControlModifier, 0x63, false},
      {Qt::Key_Escape, Qt::NoModifier, 0, false},
  };
  QWidget w;
  w.show();
  for (const Case& k : cases) {
    ProgressController c;
    int serverAborts = 0;
    toolkit::ServerAbortableScope scope(c, [&] { ++serverAborts; });
    c.setRange(0, 10);
    PostKey(&w, k.key, k.mods, k.nativeKey);
    c.step();
    QVERIFY2(c.aborted() == k.aborts,
             qPrintable(QString("key 0x%1, symbol 0x%2").arg(k.key, 0, 16).arg(k.nativeKey, 0, 16)));
    QCOMPARE(serverAborts, k.aborts ? 1 : 0);
  }
}

void tst_ProgressController::otherInputIsSwallowed() {
  QLineEdit edit;
  edit.show();
  edit.setFocus();
  ProgressController c;
  c.setRange(0, 10);
  PostKey(&edit, Qt::Key_A, Qt::NoModifier);
  c.step();
  QCOMPARE(edit.text(), QString());
  // After the operation, typing works again.
  QTest::keyClick(&edit, Qt::Key_B);
  QCOMPARE(edit.text(), QString("b"));
}

void tst_ProgressController::noAbortCheckIgnoresTheKeys() {
  QWidget w;
  ProgressController c;
  int serverAborts = 0;
  toolkit::ServerAbortableScope scope(c, [&] { ++serverAborts; });
  {
    toolkit::NoAbortCheckScope noCheck(c);
    c.setRange(0, 10);
    PostKey(&w, Qt::Key_Pause, Qt::ControlModifier);
    c.step();
    QVERIFY(!c.aborted());
  }
  QVERIFY(!c.noAbortCheck());
  QCOMPARE(serverAborts, 0);
}

void tst_ProgressController::setRangeClearsTheAbortFlag() {
  ProgressController c;
  c.setRange(0, 10);
  c.requestAbort();
  QVERIFY(c.aborted());
  c.step();
  QVERIFY(c.aborted());  // stays set until the next range
  c.setRange(0, 10);
  QVERIFY(!c.aborted());
}

void tst_ProgressController::scopesUndoOnException() {
  ProgressController c;
  int outer = 0;
  toolkit::ServerAbortableScope keep(c, [&] { ++outer; });
  try {
    toolkit::BusyScope busy(c);
    toolkit::NoAbortCheckScope noCheck(c);
    toolkit::ServerAbortableScope inner(c, [] {});
    QVERIFY(c.busy());
    throw std::runtime_error("operation failed");
  } catch (const std::runtime_error&) {
  }
  QVERIFY(!c.busy());
  QVERIFY(!c.noAbortCheck());
  c.setRange(0, 1);
  c.requestAbort();
  QCOMPARE(outer, 1);  // the outer hook is back
}


void tst_ProgressController::aWaitShowsItsPositionAndStopsOnTheAbortKeys() {
  QLineEdit edit;
  edit.show();
  edit.setFocus();
  FakeView view;
  ProgressController c;
  c.setView(&view);
  c.setRange(0, 100);
  // Something that comes later: typing is swallowed meanwhile, the view
  // follows the position.
  int position = 0;
  bool done = false;
  QTimer ticks;
  QObject::connect(&ticks, &QTimer::timeout, [&] {
    position += 10;
    done = position >= 50;
  });
  ticks.start(10);
  PostKey(&edit, Qt::Key_A, Qt::NoModifier);
  QVERIFY(c.waitFor([&] { return done; }, [&] { return position; }));
  QCOMPARE(edit.text(), QString());
  QVERIFY(view.value >= 40);
  // Ctrl+Break stops a wait that would not end.
  c.setRange(0, 100);
  // The key still to come when the test ends goes with it.
  QObject context;
  QTimer::singleShot(30, &context, [&] { PostKey(&edit, Qt::Key_Pause, Qt::ControlModifier); });
  QVERIFY(!c.waitFor([] { return false; }));
  QVERIFY(c.aborted());
  QTest::keyClick(&edit, Qt::Key_B);
  QCOMPARE(edit.text(), QString("b"));
  // In a phase that may not be stopped the wait goes on to its end, also
  // with the stop of the phase before still set; a key read meanwhile
  // counts for the next phase that may stop.
  c.hide();
  {
    toolkit::BusyScope command(c);
    c.setRange(0, 100);
    c.requestAbort();
    QVERIFY(!c.waitFor([] { return false; }));
    bool placed = false;
    // The answer still to come when the block ends goes with it.
    QObject answer;
    {
      toolkit::NoAbortCheckScope noCheck(c);
      QTimer::singleShot(40, &answer, [&] { placed = true; });
      QVERIFY(c.waitFor([&] { return placed; }));
    }
    QVERIFY(placed);
  }
  {
    toolkit::BusyScope command(c);
    c.setRange(0, 100);
    bool placed = false;
    // The answer still queued when the block ends goes with it.
    QObject answer;
    {
      toolkit::NoAbortCheckScope noCheck(c);
      // The key is posted before the answer is queued: posted events are
      // handled in order, so the wait reads the key before its end comes.
      PostKey(&edit, Qt::Key_Pause, Qt::ControlModifier);
      QMetaObject::invokeMethod(&answer, [&] { placed = true; }, Qt::QueuedConnection);
      QVERIFY(c.waitFor([&] { return placed; }));
      QVERIFY(!c.aborted());
    }
    QVERIFY(c.aborted());
  }
}

void tst_ProgressController::backgroundProgressGivesWayToLongOperations() {
  FakeView view;
  ProgressController c;
  c.setView(&view);
  c.setRange(0, 10);
  c.requestAbort();
  // Shown once, positions followed; the long operations' state untouched.
  c.showBackgroundProgress(0, 100);
  c.showBackgroundProgress(30, 100);
  QCOMPARE(view.shown, 2);
  QCOMPARE(view.high, 100);
  QCOMPARE(view.value, 30);
  QVERIFY(c.aborted());
  QCOMPARE(c.high(), 10);
  QCOMPARE(c.pumpCount(), 0);
  // A long operation takes the bar: nothing of the background is shown
  // meanwhile, and its end does not hide the operation's bar.
  {
    toolkit::BusyScope busy(c);
    c.setRange(0, 500);
    c.showBackgroundProgress(60, 100);
    QCOMPARE(view.high, 500);
    QCOMPARE(view.value, 0);
    c.hideBackgroundProgress();
    QCOMPARE(view.hidden, 0);
    c.hide();
  }
  // After it, the next position shows the bar again; hiding hides it once.
  c.showBackgroundProgress(80, 100);
  QCOMPARE(view.shown, 4);
  QCOMPARE(view.high, 100);
  QCOMPARE(view.value, 80);
  c.hideBackgroundProgress();
  c.hideBackgroundProgress();
  QCOMPARE(view.hidden, 2);
}

// A command of phases on one bar: each range is shown within its part, on
// one range of the view; the bar never goes back (a phase that starts below
// it moves it once it passes), hide() between the phases leaves it up, and
// the end of the part takes it away.
void tst_ProgressController::phasesShowOnOneBarThatNeverMovesBack() {
  ProgressController c;
  FakeView view;
  c.setView(&view);
  c.setPumpInterval(0);
  toolkit::BusyScope busy(c);
  std::vector<int> values;
  {
    toolkit::BarPart part(c, 0.0, 0.25);
    c.setRange(0, 4);
    QCOMPARE(view.shown, 1);
    QCOMPARE(view.low, 0);
    QCOMPARE(view.high, ProgressController::kBarPlaces);
    for (int i = 0; i < 4; ++i) {
      c.step();
      values.push_back(view.value);
    }
    QCOMPARE(view.value, ProgressController::kBarPlaces / 4);
    c.hide();
    QCOMPARE(view.hidden, 0);
    part.move(0.25, 1.0);
    c.setRange(0, 3);
    c.step();
    values.push_back(view.value);
    // A part of its own after the place shown, then the first range again
    // from a place below it (as a preparation between the steps of a copy).
    const double from = c.shownShare();
    QCOMPARE(from, 0.5);
    c.setBarPart(from, 0.75);
    c.setRange(0, 2);
    c.step();
    values.push_back(view.value);
    QCOMPARE(view.value, ProgressController::kBarPlaces * 5 / 8);
    c.setBarPart(0.25, 1.0);
    c.setRange(0, 3);
    c.moveTo(1);
    values.push_back(view.value);
    QCOMPARE(view.value, ProgressController::kBarPlaces * 5 / 8);  // held, not back to a half
    c.moveTo(3);
    values.push_back(view.value);
    QCOMPARE(view.shown, 1);
    QCOMPARE(view.hidden, 0);
    QCOMPARE(c.high(), 3);  // the phase's own range, as its steps count
  }
  QCOMPARE(view.hidden, 1);
  QVERIFY(std::is_sorted(values.begin(), values.end()));
  QCOMPARE(values.back(), ProgressController::kBarPlaces);
  // Without a part the range is the view's again.
  c.setRange(0, 7);
  QCOMPARE(view.high, 7);
  c.hide();
  QCOMPARE(view.hidden, 2);
}

QTEST_MAIN(tst_ProgressController)
#include "progress_controller_test.moc"
