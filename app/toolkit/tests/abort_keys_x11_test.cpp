// The abort keys as an X server sends them: the keys are pressed with
// xdotool on a virtual X display while a long operation steps the progress
// controller. With the standard keyboard map Ctrl+Pause arrives as the key
// symbol Break, for which Qt has no key (Qt::Key_unknown with Control).
#include <QLineEdit>
#include <QTest>
#include <QThread>
#include <memory>
#include <optional>

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>
#include <functional>

#include "toolkit/command_prompt.h"
#include "toolkit/progress_controller.h"
#include "x_keys.h"

using toolkit::ProgressController;

namespace {

// Notes the key presses it gets, Control itself left out.
class KeyRecorder final : public QLineEdit {
 public:
  struct Press {
    int key;
    Qt::KeyboardModifiers modifiers;
    quint32 nativeKey;
    bool abortKey;
  };
  std::vector<Press> presses;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() != Qt::Key_Control)
      presses.push_back({e->key(), e->modifiers(), e->nativeVirtualKey(), toolkit::IsAbortKey(*e)});
    QLineEdit::keyPressEvent(e);
  }
};

// The number of key presses xdotool makes for `keys` ("ctrl+Pause": two).
int PressCount(const QString& keys) { return int(keys.count('+')) + 1; }

}  // namespace

class tst_AbortKeysX11 : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void theKeysAsTheServerSendsThem_data();
  void theKeysAsTheServerSendsThem();
  void abortKeysStopALongOperation_data();
  void abortKeysStopALongOperation();
  void otherKeysDoNotStopIt_data();
  void otherKeysDoNotStopIt();
  void aStopKeyOnItsWayToTheQuestionClosesIt_data();
  void aStopKeyOnItsWayToTheQuestionClosesIt();
  void aStopKeyQtGivesToNoOneIsReadAtTheNextPump_data();
  void aStopKeyQtGivesToNoOneIsReadAtTheNextPump();
  void aStopKeyCountsOnlyWhereTheFocusIsThisProgramsOrNone_data();
  void aStopKeyCountsOnlyWhereTheFocusIsThisProgramsOrNone();
  void theKeyboardIsWatchedOnlyWhileACommandRuns();
  void aStopKeyBelongsToTheCommandStartedBeforeItsPress_data();
  void aStopKeyBelongsToTheCommandStartedBeforeItsPress();
  void aReleaseNeverMovesTheCommandsStart_data();
  void aReleaseNeverMovesTheCommandsStart();

 private:
  // A long operation: steps of half a millisecond, `keys` pressed at step
  // 100, then steps until the operation is aborted or, once the keys have
  // reached the program, `after` steps more. Returns the step at which the
  // last of the keys reached the program (-1: never).
  int runOperation(ProgressController& c, const QString& keys, int after);

  std::unique_ptr<KeyRecorder> window_;
  static constexpr int kSteps = 20000;
};

void tst_AbortKeysX11::initTestCase() {
  const QString why = xkeys::Unavailable();
  if (!why.isEmpty()) QFAIL(qPrintable(why));
  window_ = std::make_unique<KeyRecorder>();
  window_->resize(300, 40);
  window_->show();
  window_->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(window_.get()));
  window_->setFocus();
}

void tst_AbortKeysX11::init() {
  window_->presses.clear();
  window_->clear();
}

void tst_AbortKeysX11::theKeysAsTheServerSendsThem_data() {
  QTest::addColumn<QString>("keys");
  QTest::addColumn<bool>("abortKey");
  QTest::newRow("ctrl+Pause") << "ctrl+Pause" << true;
  QTest::newRow("ctrl+Break") << "ctrl+Break" << true;
  QTest::newRow("Pause") << "Pause" << false;
  QTest::newRow("ctrl+c") << "ctrl+c" << false;
}

// No operation runs: the window gets the key as the server sent it.
void tst_AbortKeysX11::theKeysAsTheServerSendsThem() {
  QFETCH(QString, keys);
  QFETCH(bool, abortKey);
  const QString failure = xkeys::Press(window_.get(), keys);
  QVERIFY2(failure.isEmpty(), qPrintable(failure));
  QTRY_COMPARE(window_->presses.size(), size_t(1));
  const KeyRecorder::Press& p = window_->presses.front();
  qInfo("%s: key 0x%x, modifiers 0x%x, key symbol 0x%x", qPrintable(keys), unsigned(p.key), unsigned(p.modifiers),
        p.nativeKey);
  QCOMPARE(p.abortKey, abortKey);
}

int tst_AbortKeysX11::runOperation(ProgressController& c, const QString& keys, int after) {
  xkeys::KeyPressCounter x;
  c.setRange(0, kSteps);
  int arrivedAt = -1;
  for (int i = 0; i < kSteps && !c.aborted(); ++i) {
    QThread::usleep(500);
    if (i == 100) {
      const QString failure = xkeys::Press(window_.get(), keys);
      if (!failure.isEmpty()) {
        qWarning("%s", qPrintable(failure));
        return -1;
      }
    }
    c.step();
    if (arrivedAt < 0 && x.count() >= PressCount(keys)) arrivedAt = c.position();
    if (arrivedAt >= 0 && c.position() >= arrivedAt + after) break;
  }
  return arrivedAt;
}

void tst_AbortKeysX11::abortKeysStopALongOperation_data() {
  QTest::addColumn<QString>("keys");
  QTest::newRow("ctrl+Pause") << "ctrl+Pause";
  QTest::newRow("ctrl+Break") << "ctrl+Break";
}

void tst_AbortKeysX11::abortKeysStopALongOperation() {
  QFETCH(QString, keys);
  ProgressController c;
  int serverAborts = 0;
  toolkit::ServerAbortableScope abortable(c, [&] { ++serverAborts; });
  // Stopped at the latest a second after the keys came.
  const int arrivedAt = runOperation(c, keys, 2000);
  QVERIFY2(arrivedAt > 0, "the keys did not reach the program");
  QVERIFY(c.aborted());
  QCOMPARE(serverAborts, 1);
  // The pump that brought the key stopped the operation at that step.
  QCOMPARE(c.position(), arrivedAt);
  // The key went no further than the controller.
  QVERIFY(window_->presses.empty());
}

void tst_AbortKeysX11::otherKeysDoNotStopIt_data() {
  QTest::addColumn<QString>("keys");
  QTest::newRow("Pause") << "Pause";
  QTest::newRow("ctrl+c") << "ctrl+c";
  QTest::newRow("Escape") << "Escape";
  QTest::newRow("a") << "a";
}

void tst_AbortKeysX11::otherKeysDoNotStopIt() {
  QFETCH(QString, keys);
  ProgressController c;
  int serverAborts = 0;
  toolkit::ServerAbortableScope abortable(c, [&] { ++serverAborts; });
  // 400 steps after the keys came: several pumps.
  const int arrivedAt = runOperation(c, keys, 400);
  QVERIFY2(arrivedAt > 0, "the keys did not reach the program");
  QVERIFY(!c.aborted());
  QCOMPARE(serverAborts, 0);
  // Swallowed while the operation ran: nothing typed, once everything the
  // X server sent has been handed over.
  QVERIFY2(xkeys::DeliverServerEvents(), "the X server's events did not come");
  QVERIFY(window_->presses.empty());
  QCOMPARE(window_->text(), QString());
}

void tst_AbortKeysX11::aStopKeyOnItsWayToTheQuestionClosesIt_data() {
  QTest::addColumn<QString>("keys");
  QTest::addColumn<bool>("stops");
  QTest::newRow("ctrl+Pause") << "ctrl+Pause" << true;
  QTest::newRow("ctrl+Break") << "ctrl+Break" << true;
  QTest::newRow("Pause") << "Pause" << false;
}

// A command's question: the key reaches the program after the question has
// read the input that came and before its box is on the screen, addressed
// to the command's window, which the box already blocks. A stop key closes
// the box as soon as it shows and stops the command; another key leaves it
// open. What the box did is looked at once the key has come and the box is
// on the screen, one queued pass of the event loop later (after the pass in
// which a box that a stop key came for closes as it shows).
void tst_AbortKeysX11::aStopKeyOnItsWayToTheQuestionClosesIt() {
  QFETCH(QString, keys);
  QFETCH(bool, stops);
  ProgressController c;
  toolkit::DialogPromptService dialogs(window_.get());
  // The key is pressed just before the box is made, and is in the
  // program's connection, not yet read, when the box's own loop starts.
  // Its presses are counted as the server hands them over, by a counter
  // made after the question's own filter, which takes a stop key from
  // those made before it.
  class PressFirst final : public toolkit::ForwardingPrompt {
   public:
    PressFirst(toolkit::PromptService& inner, const QWidget* window, QString keys)
        : ForwardingPrompt(inner), window_(window), keys_(std::move(keys)) {}
    QString failure;
    // Called once all the presses of the keys have come.
    std::function<void()> onKeysCame;
    toolkit::Answer ask(const QString& text, toolkit::Buttons buttons) override {
      xkeys::KeyPressCounter presses;
      presses.onPress = [this, &presses] {
        if (presses.count() == PressCount(keys_) && onKeysCame) onKeysCame();
      };
      failure = xkeys::Press(window_, keys_);
      return ForwardingPrompt::ask(text, buttons);
    }

   private:
    const QWidget* window_;
    QString keys_;
  } pressFirst(dialogs, window_.get(), keys);
  toolkit::CommandPrompt prompt(pressFirst, c);
  bool keysCame = false, shown = false, lookedAt = false, leftOpen = false, hung = false;
  QPointer<QMessageBox> box;
  // The context of the look below: a look still queued goes with the test.
  QObject looks;
  // Once the key has come and the box is on the screen: a box still open
  // one queued pass later is left open by the key, and is answered "Да".
  const auto lookOnceBoth = [&] {
    if (lookedAt || !keysCame || !shown) return;
    lookedAt = true;
    QTimer::singleShot(0, &looks, [&] {
      leftOpen = box && box->isVisible();
      if (!leftOpen) return;
      if (auto* yes = box->findChild<QAbstractButton*>(QStringLiteral("yes"))) yes->click();
    });
  };
  pressFirst.onKeysCame = [&] {
    keysCame = true;
    lookOnceBoth();
  };
  const auto forgetKeys = qScopeGuard([&] { pressFirst.onKeysCame = nullptr; });
  // The box's showing, seen after the question's own filter has seen it
  // (filters installed before it are asked after it).
  class Shows final : public QObject {
   public:
    std::function<void(QMessageBox*)> onShow;

   protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
      if (e->type() == QEvent::Show)
        if (auto* shownBox = qobject_cast<QMessageBox*>(watched); shownBox && onShow) onShow(shownBox);
      return false;
    }
  } shows;
  shows.onShow = [&](QMessageBox* b) {
    box = b;
    shown = true;
    lookOnceBoth();
  };
  QApplication::instance()->installEventFilter(&shows);
  const auto removeShows = qScopeGuard([&] { QApplication::instance()->removeEventFilter(&shows); });
  // Only ends a wait that would not end (the key never came): a box still
  // open after half a minute is answered "Да".
  QTimer hang;
  hang.setSingleShot(true);
  hang.setInterval(30000);
  QObject::connect(&hang, &QTimer::timeout, [&] {
    if (auto* open = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      hung = true;
      if (auto* yes = open->findChild<QAbstractButton*>(QStringLiteral("yes"))) yes->click();
    }
  });
  hang.start();
  toolkit::Answer answer;
  {
    toolkit::BusyScope command(c);
    c.setRange(0, 10);
    answer = prompt.ask(QStringLiteral("Уничтожить дублирующиеся данные ?"), toolkit::Buttons::YesNo);
    QCOMPARE(c.stopPending(), stops);
  }
  hang.stop();
  QVERIFY2(pressFirst.failure.isEmpty(), qPrintable(pressFirst.failure));
  QVERIFY2(!hung, "the box was still open half a minute on: the key never came while it was asked");
  QVERIFY2(lookedAt, "the key did not come while the box was asked");
  QCOMPARE(leftOpen, !stops);
  QCOMPARE(answer, stops ? toolkit::Answer::No : toolkit::Answer::Yes);
  QVERIFY(window_->presses.empty());
}

void tst_AbortKeysX11::aStopKeyQtGivesToNoOneIsReadAtTheNextPump_data() {
  aStopKeyOnItsWayToTheQuestionClosesIt_data();
}

// A command's key addressed to a window that Qt gives no keys to (a modal
// window blocks it here; the same happens while the focus passes from a
// closed question box back to the command's window): the command's next
// pump reads it all the same, once.
void tst_AbortKeysX11::aStopKeyQtGivesToNoOneIsReadAtTheNextPump() {
  QFETCH(QString, keys);
  QFETCH(bool, stops);
  ProgressController c;
  QWidget blocker;
  blocker.setWindowModality(Qt::ApplicationModal);
  blocker.resize(200, 40);
  blocker.show();
  QVERIFY(QTest::qWaitForWindowExposed(&blocker));
  int serverAborts = 0;
  {
    toolkit::BusyScope command(c);
    toolkit::ServerAbortableScope abortable(c, [&] { ++serverAborts; });
    c.setRange(0, 10);
    xkeys::KeyPressCounter x;
    const QString failure = xkeys::Press(window_.get(), keys);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    c.readInput();
    QCOMPARE(x.count(), PressCount(keys));  // the keys reached the program
    QCOMPARE(c.stopPending(), stops);
    QCOMPARE(serverAborts, stops ? 1 : 0);
  }
  QVERIFY(window_->presses.empty());
}

void tst_AbortKeysX11::aStopKeyCountsOnlyWhereTheFocusIsThisProgramsOrNone_data() {
  QTest::addColumn<QString>("focus");
  QTest::addColumn<bool>("watched");
  QTest::addColumn<bool>("stops");
  for (const bool watched : {false, true}) {
    const char* w = watched ? "watched" : "unwatched";
    QTest::addRow("this program's window, %s", w) << "own" << watched << true;
    // While the focus moves as dialogs close it may be on no window: the
    // program hears of the key only by watching the keyboard.
    QTest::addRow("no window, %s", w) << "none" << watched << watched;
    // Typed into another program (another copy of this one as well): that
    // program's key.
    QTest::addRow("another program's window, %s", w) << "other" << watched << false;
  }
}

// A stop key counts for the command running where the focus is on a window
// of this program or on none; a key typed into another program stops
// nothing here.
void tst_AbortKeysX11::aStopKeyCountsOnlyWhereTheFocusIsThisProgramsOrNone() {
  QFETCH(QString, focus);
  QFETCH(bool, watched);
  QFETCH(bool, stops);
  xkeys::ForeignWindow other;
  ProgressController c;
  if (watched) c.watchWindowSystem();
  int serverAborts = 0;
  toolkit::BusyScope command(c);
  toolkit::ServerAbortableScope abortable(c, [&] { ++serverAborts; });
  c.setRange(0, 10);
  const QString keys = QStringLiteral("ctrl+Pause");
  const QString failure = focus == "own"    ? xkeys::Press(window_.get(), keys)
                          : focus == "none" ? xkeys::PressWithNoFocus(keys)
                                            : xkeys::PressOn(other.id(), keys);
  QVERIFY2(failure.isEmpty(), qPrintable(failure));
  c.readInput();
  QCOMPARE(c.stopPending(), stops);
  QCOMPARE(serverAborts, stops ? 1 : 0);
  QVERIFY(window_->presses.empty());
}

// The keyboard of the whole display is watched while a command runs, from
// its first action (CommandKeysScope) or its BusyScope, and only then: a
// stop key pressed with the focus on no window between two commands is
// nobody's.
void tst_AbortKeysX11::theKeyboardIsWatchedOnlyWhileACommandRuns() {
  ProgressController c;
  c.watchWindowSystem();
  QVERIFY(!c.keyboardWatched());
  {
    toolkit::CommandKeysScope keys(c);
    QVERIFY(c.keyboardWatched());
    {
      toolkit::BusyScope command(c);
      QVERIFY(c.keyboardWatched());
    }
    QVERIFY(c.keyboardWatched());
  }
  QVERIFY(!c.keyboardWatched());
  {
    toolkit::BusyScope command(c);
    QVERIFY(c.keyboardWatched());
  }
  QVERIFY(!c.keyboardWatched());

  const QString failure = xkeys::PressWithNoFocus(QStringLiteral("ctrl+Break"));
  QVERIFY2(failure.isEmpty(), qPrintable(failure));
  // Read while no command runs.
  QVERIFY2(xkeys::DeliverServerEvents(), "the X server's events did not come");
  toolkit::BusyScope next(c);
  c.setRange(0, 10);
  c.readInput();
  QVERIFY(!c.stopPending());
}

void tst_AbortKeysX11::aStopKeyBelongsToTheCommandStartedBeforeItsPress_data() {
  QTest::addColumn<bool>("keyBeforeTheClick");
  QTest::newRow("pressed before the click that starts the command") << true;
  QTest::newRow("pressed after the click, read before the command starts") << false;
}

// A command starts with the click (or key) before it; its first step may
// come after the key has been read, while no command ran. The key is the
// command's when the server had it after the click; a key pressed before
// the click is no key of the command's.
void tst_AbortKeysX11::aStopKeyBelongsToTheCommandStartedBeforeItsPress() {
  QFETCH(bool, keyBeforeTheClick);
  ProgressController c;
  c.watchWindowSystem();
  // The user's command, from its first action on; the key is pressed while
  // the focus passes among windows (on none).
  std::optional<toolkit::CommandKeysScope> keys(std::in_place, c);
  const auto press = [&] { return xkeys::PressWithNoFocus(QStringLiteral("ctrl+Break")); };
  const auto click = [&] { return xkeys::Click(window_.get()); };
  QString failure = keyBeforeTheClick ? press() : click();
  QVERIFY2(failure.isEmpty(), qPrintable(failure));
  failure = keyBeforeTheClick ? click() : press();
  QVERIFY2(failure.isEmpty(), qPrintable(failure));
  // Both read while no operation runs.
  QVERIFY2(xkeys::DeliverServerEvents(), "the X server's events did not come");
  int serverAborts = 0;
  {
    toolkit::BusyScope command(c);
    c.setRange(0, 10);
    toolkit::ServerAbortableScope abortable(c, [&] { ++serverAborts; });
    c.readInput();
    QCOMPARE(c.stopPending(), !keyBeforeTheClick);
    QCOMPARE(serverAborts, keyBeforeTheClick ? 0 : 1);
  }
  keys.reset();
  // The next command has none of it.
  toolkit::BusyScope next(c);
  c.setRange(0, 10);
  c.readInput();
  QVERIFY(!c.stopPending());
}

void tst_AbortKeysX11::aReleaseNeverMovesTheCommandsStart_data() {
  QTest::addColumn<QString>("answer");
  QTest::newRow("a question answered by a click") << "click";
  QTest::newRow("a question answered by Return") << "Return";
  QTest::newRow("a question answered by Alt and a letter") << "alt+y";
}

// A command begins at the press or the click that answered its last
// question. The stop key pressed right after it, with the focus back on
// the program's window, is read before the command's first step together
// with its releases: the Control's release, after the stop key's press,
// must not move the command's start past the key.
void tst_AbortKeysX11::aReleaseNeverMovesTheCommandsStart() {
  QFETCH(QString, answer);
  ProgressController c;
  c.watchWindowSystem();
  std::optional<toolkit::CommandKeysScope> keys(std::in_place, c);
  QString failure = answer == "click" ? xkeys::Click(window_.get()) : xkeys::Press(window_.get(), answer);
  QVERIFY2(failure.isEmpty(), qPrintable(failure));
  failure = xkeys::Press(window_.get(), QStringLiteral("ctrl+Break"));
  QVERIFY2(failure.isEmpty(), qPrintable(failure));
  // Read while no operation runs: the window has them.
  QVERIFY2(xkeys::DeliverServerEvents(), "the X server's events did not come");
  int serverAborts = 0;
  {
    toolkit::BusyScope command(c);
    c.setRange(0, 10);
    toolkit::ServerAbortableScope abortable(c, [&] { ++serverAborts; });
    c.readInput();
    QVERIFY(c.stopPending());
    QCOMPARE(serverAborts, 1);
  }
}

QTEST_MAIN(tst_AbortKeysX11)
#include "abort_keys_x11_test.moc"
