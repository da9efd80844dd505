// Ctrl+Break pressed on the main window while the duplicate check folds the
// cards of a register merge: the key goes the way of a real key press (the
// window system interface, the application's delivery to the focus widget
// of the window) while the fold pumps events; the fold stops between two
// pairs, no card is deleted, the log lists the pairs folded before the stop
// and the status line says the process was stopped. The key pressed while
// the data server copies the first cards takes the merge back.
#include <algorithm>

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "document/register_document.h"
#include "frame/application.h"
#include "frame/main_frame.h"
#include "generated_register.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"

using namespace shell;
using namespace RegisterCodes;

namespace {

constexpr long kCards = 120;

long CardCount(Application& app) {
  ComPtr<IKSMatrix> m;
  app.context().document->dataset()->GetMatrix(MATRIX_PATIENTS, m.Put());
  com::LONG n = 0;
  m->GetRecordsCount(&n);
  return n;
}

// The scripted answers, and a hook on each question.
class HookedPrompt final : public toolkit::PromptService {
 public:
  toolkit::ScriptedPrompt script;
  std::function<void(const QString&)> onQuestion;

  void message(const QString& text, toolkit::MessageKind kind) override { script.message(text, kind); }
  toolkit::Answer ask(const QString& text, toolkit::Buttons buttons) override {
    if (onQuestion) onQuestion(text);
    return script.ask(text, buttons);
  }
  QString openFileName(const QString& title, const QString& folder, const QString& filter) override {
    return script.openFileName(title, folder, filter);
  }
  QString saveFileName(const QString& title, const QString& proposed, const QString& filter,
                       const QString& defaultSuffix) override {
    return script.saveFileName(title, proposed, filter, defaultSuffix);
  }
  std::optional<QString> chooseFolder(const QString& caption, const QString& title, const QString& startFolder,
                                      const QString& mask) override {
    return script.chooseFolder(caption, title, startFolder, mask);
  }
};

}  // namespace

class tst_MergeAbort : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void ctrlBreakOnTheWindowStopsTheFoldAfterAMerge();
  void theFoldRunsToItsEndWithoutTheKey();
  void ctrlBreakInTheFirstCopyTakesTheMergeBack();

 private:
  std::unique_ptr<Application> start();

  QTemporaryDir files_;
  QString register_;
  QString copy_;
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<QSettings> settings_;
  HookedPrompt prompt_;
  RecordingLauncher launcher_;
};

void tst_MergeAbort::initTestCase() {
  register_ = files_.filePath("Регистр.ks");
  QVERIFY(SaveGeneratedRegister(kCards, 11, register_));
  // The other register holds the same cards: after the merge each card
  // stands twice.
  copy_ = files_.filePath("Копия.ks");
  QVERIFY(QFile::copy(register_, copy_));
}

std::unique_ptr<Application> tst_MergeAbort::start() {
  dir_ = std::make_unique<QTemporaryDir>();
  settings_ = std::make_unique<QSettings>(dir_->filePath("Glebe.conf"), QSettings::IniFormat);
  // No check when the register opens (the generated cards born on one day
  // pair up): the merge runs its own.
  settings_->setValue("Settings/IsDoublesCheck", false);
  prompt_.script = toolkit::ScriptedPrompt{};
  prompt_.onQuestion = nullptr;
  // The program's own copy of the register: the merge changes it.
  const QString own = dir_->filePath("Регистр.ks");
  QFile::copy(register_, own);
  auto app = std::make_unique<Application>(prompt_, launcher_, *settings_, dir_->filePath("ДАННЫЕ"));
  std::optional<int> code = app->start({own});
  if (code.has_value()) qWarning("start-up ended with %d", *code);
  prompt_.script.messages.clear();  // the missing dictionaries dataset
  MainFrame* frame = app->frame();
  frame->show();
  frame->activateWindow();
  return app;
}

void tst_MergeAbort::ctrlBreakOnTheWindowStopsTheFoldAfterAMerge() {
  auto app = start();
  MainFrame* frame = app->frame();
  QVERIFY(QTest::qWaitForWindowExposed(frame));
  QVERIFY(frame->windowHandle());
  QCOMPARE(CardCount(*app), kCards);
  // Every step of the fold pumps events, so the key is seen at the step it
  // arrives at.
  app->context().progress.setPumpInterval(0);
  // The key goes in while the pump of the fold's third step runs, as the
  // window system hands a key to the application: QTest's key press on a
  // window goes the platform's way (the window system interface, the
  // shortcut map, the application's delivery to the focus widget).
  bool armed = false, pressed = false;
  QObject::connect(frame->progressBar(), &QProgressBar::valueChanged, frame, [&](int value) {
    if (!armed || pressed || value < 3) return;
    pressed = true;
    QTimer::singleShot(0, frame, [frame] { QTest::keyPress(frame->windowHandle(), Qt::Key_Pause, Qt::ControlModifier); });
  });
  QStringList questions;
  prompt_.onQuestion = [&](const QString& text) {
    questions << text;
    if (text.startsWith(QStringLiteral("При загрузке обнаружено"))) armed = true;
  };
  prompt_.script.files = {copy_};
  prompt_.script.answers = {toolkit::Answer::Yes};  // delete the duplicates
  frame->runCommand(ID_MERGE_REGISTERS);

  QVERIFY2(armed, qPrintable(questions.join("\n")));
  QVERIFY(pressed);
  QVERIFY2(prompt_.script.messages.empty(), qPrintable(prompt_.script.messageTexts().join("\n")));
  // The cards were merged, none was deleted, and the user is told the
  // process was stopped.
  QCOMPARE(CardCount(*app), 2 * kCards);
  QCOMPARE(frame->statusText()->text(), StatusText(STATUS_ABORTED));
  QVERIFY(!frame->progressBar()->isVisible());
  QVERIFY(!app->context().progress.busy());
  // The log of the pairs, stopped half way, is not written.
  QVERIFY(!QFile::exists(dir_->filePath("Регистр_Doubles.log")));
  // The register stays usable: its links check out.
  ComPtr<IKSMatrix> m;
  app->context().document->dataset()->GetMatrix(MATRIX_PATIENTS, m.Put());
  ComPtr<IKSVariable> years;
  QCOMPARE(m->GetVariable(PAT_DYNAMICS, years.Put()), S_OK);
  QCOMPARE(years->VerifyLinks(), S_OK);
}

void tst_MergeAbort::theFoldRunsToItsEndWithoutTheKey() {
  auto app = start();
  MainFrame* frame = app->frame();
  prompt_.script.files = {copy_};
  prompt_.script.answers = {toolkit::Answer::Yes};
  frame->runCommand(ID_MERGE_REGISTERS);
  QVERIFY2(prompt_.script.messages.size() <= 1, qPrintable(prompt_.script.messageTexts().join("\n")));
  QVERIFY(CardCount(*app) <= kCards);
  QCOMPARE(frame->statusText()->text(), StatusText(STATUS_REGISTER_LOADED));
}

// The key comes while the data server copies the first group of cards and
// builds its indexes of the register's shared records (each of its steps
// pumps events): the server's call ends there, before any card of the group
// is counted, and every card copied is taken out again.
void tst_MergeAbort::ctrlBreakInTheFirstCopyTakesTheMergeBack() {
  auto app = start();
  MainFrame* frame = app->frame();
  QVERIFY(QTest::qWaitForWindowExposed(frame));
  app->context().progress.setPumpInterval(0);
  QProgressBar* bar = frame->progressBar();
  QVERIFY(bar->maximum() != kCards);
  // A timer of no interval runs at every pump. The key goes in at the first
  // pump of the card copy's range, as the window system hands a key to the
  // application: the merge steps a card only after its group is copied, so
  // that pump is one of the server's steps.
  bool pressed = false;
  long cardsAtPress = 0;
  int valueAtPress = -1, highestAfter = -1;
  QTimer watch;
  watch.setInterval(0);
  QObject::connect(&watch, &QTimer::timeout, frame, [&] {
    if (pressed || bar->maximum() != kCards) return;
    pressed = true;
    cardsAtPress = CardCount(*app);
    valueAtPress = bar->value();
    QTest::keyPress(frame->windowHandle(), Qt::Key_Pause, Qt::ControlModifier);
  });
  QObject::connect(bar, &QProgressBar::valueChanged, frame, [&](int value) {
    if (pressed) highestAfter = std::max(highestAfter, value);
  });
  watch.start();
  QStringList questions;
  prompt_.onQuestion = [&](const QString& text) { questions << text; };
  prompt_.script.files = {copy_};
  frame->runCommand(ID_MERGE_REGISTERS);

  watch.stop();
  QVERIFY(pressed);
  // The key came inside the copy: cards of the group stood appended, and
  // no card was counted on the status line, then or after.
  QVERIFY2(cardsAtPress > kCards, qPrintable(QString::number(cardsAtPress)));
  QCOMPARE(valueAtPress, 0);
  QVERIFY2(highestAfter <= 0, qPrintable(QString::number(highestAfter)));
  // No failure told, no duplicate check asked: the merge was taken back.
  QVERIFY2(prompt_.script.messages.empty(), qPrintable(prompt_.script.messageTexts().join("\n")));
  QVERIFY2(questions.isEmpty(), qPrintable(questions.join("\n")));
  QCOMPARE(CardCount(*app), kCards);
  QCOMPARE(frame->statusText()->text(), StatusText(STATUS_ABORTED));
  QVERIFY(!app->context().progress.busy());
  ComPtr<IKSMatrix> m;
  app->context().document->dataset()->GetMatrix(MATRIX_PATIENTS, m.Put());
  ComPtr<IKSVariable> years;
  QCOMPARE(m->GetVariable(PAT_DYNAMICS, years.Put()), S_OK);
  QCOMPARE(years->VerifyLinks(), S_OK);
}

QTEST_MAIN(tst_MergeAbort)
#include "merge_abort_test.moc"
