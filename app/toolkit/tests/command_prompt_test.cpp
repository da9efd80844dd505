// A question of a running command is a part of it: a stop key that came
// before the question stops the command without the question being shown,
// one pressed while it is open closes it (the real box, offscreen) and stops
// the command; outside a command, and in a phase that may not be stopped,
// questions are answered as they come.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "toolkit/command_prompt.h"

using toolkit::Answer;
using toolkit::Buttons;
using toolkit::BusyScope;
using toolkit::CommandPrompt;
using toolkit::ProgressController;

namespace {

void PostStopKey(QObject* target) {
  QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
}

// Once the question box is up: `act` with it. The watch is owner's: it
// goes with owner when no box came.
void AtTheBox(QObject* owner, std::function<void(QMessageBox*)> act) {
  auto* timer = new QTimer(owner);
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    act(box);
  });
  timer->start();
}

QAbstractButton* ButtonNamed(QMessageBox* box, const char* name) {
  for (QAbstractButton* b : box->buttons())
    if (b->objectName() == name) return b;
  return nullptr;
}

}  // namespace

class tst_CommandPrompt : public QObject {
  Q_OBJECT
 private slots:
  void aStopKeyBeforeTheQuestionStopsTheCommand();
  void aStopKeyAtTheOpenQuestionClosesIt();
  void aKeyInAPhaseThatMayNotBeStoppedWaits();
};

void tst_CommandPrompt::aStopKeyBeforeTheQuestionStopsTheCommand() {
  ProgressController progress;
  toolkit::ScriptedPrompt scripted;
  CommandPrompt prompt(scripted, progress);
  QWidget window;
  struct Case {
    Buttons buttons;
    Answer closed;
  };
  for (const Case c : {Case{Buttons::YesNo, Answer::No}, Case{Buttons::YesNoCancel, Answer::Cancel},
                       Case{Buttons::OkCancel, Answer::Cancel}}) {
    scripted.questions.clear();
    scripted.answers = {Answer::Yes};
    {
      BusyScope command(progress);
      PostStopKey(&window);
      QCOMPARE(prompt.ask("Продолжить?", c.buttons), c.closed);
      QVERIFY(scripted.questions.isEmpty());
      // The command's next phase still finds the stop.
      progress.setRange(0, 10);
      QVERIFY(progress.aborted());
    }
    // Outside a command a key that waits is not the question's business.
    scripted.answers = {Answer::Yes};
    PostStopKey(&window);
    QCOMPARE(prompt.ask("Продолжить?", c.buttons), Answer::Yes);
    QCOMPARE(scripted.questions.size(), 1);
    QCoreApplication::processEvents();
  }
  // A message of a command is shown; the key before it counts for the
  // command.
  BusyScope command(progress);
  PostStopKey(&window);
  prompt.message("Готово", toolkit::MessageKind::Information);
  QCOMPARE(scripted.messageTexts(), QStringList{"Готово"});
  QVERIFY(progress.aborted());
}

void tst_CommandPrompt::aStopKeyAtTheOpenQuestionClosesIt() {
  ProgressController progress;
  toolkit::DialogPromptService dialogs;
  CommandPrompt prompt(dialogs, progress);
  struct Case {
    Buttons buttons;
    Answer closed;
  };
  for (const Case c : {Case{Buttons::YesNo, Answer::No}, Case{Buttons::YesNoCancel, Answer::Cancel},
                       Case{Buttons::OkCancel, Answer::Cancel}}) {
    BusyScope command(progress);
    bool shown = false;
    // The watch for the box goes with this case's locals.
    QObject context;
    AtTheBox(&context, [&shown](QMessageBox* box) {
      shown = true;
      PostStopKey(box);
    });
    QCOMPARE(prompt.ask("Уничтожить дублирующиеся данные ?", c.buttons), c.closed);
    QVERIFY(shown);
    QVERIFY(progress.stopPending());
  }
  // Outside a command the key does nothing to the box: it is answered.
  // The click is queued after the key, and posted events are handled in
  // order: the box has had the key when the click comes.
  QObject context;
  AtTheBox(&context, [](QMessageBox* box) {
    PostStopKey(box);
    QMetaObject::invokeMethod(box, [box] { ButtonNamed(box, "yes")->click(); }, Qt::QueuedConnection);
  });
  QCOMPARE(prompt.ask("Продолжить?", Buttons::YesNo), Answer::Yes);
}

void tst_CommandPrompt::aKeyInAPhaseThatMayNotBeStoppedWaits() {
  ProgressController progress;
  toolkit::DialogPromptService dialogs;
  CommandPrompt prompt(dialogs, progress);
  BusyScope command(progress);
  // The watch for the box goes with the test.
  QObject context;
  {
    toolkit::NoAbortCheckScope placing(progress);
    // The click is queued after the key, and posted events are handled in
    // order: the key has been read when the click comes.
    AtTheBox(&context, [](QMessageBox* box) {
      PostStopKey(box);
      QMetaObject::invokeMethod(box, [box] { ButtonNamed(box, "yes")->click(); }, Qt::QueuedConnection);
    });
    QCOMPARE(prompt.ask("Продолжить?", Buttons::YesNo), Answer::Yes);
    QVERIFY(!progress.stopPending());
  }
  // The key counts from the end of the phase on.
  QVERIFY(progress.stopPending());
}

QTEST_MAIN(tst_CommandPrompt)
#include "command_prompt_test.moc"
