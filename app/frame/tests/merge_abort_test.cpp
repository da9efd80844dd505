// Ctrl+Break pressed on the main window while the duplicate check folds the
// cards of a register merge: the key goes the way of a real key press (the
// window system interface, the application's delivery to the focus widget
// of the window) while the fold pumps events; the fold stops between two
// pairs, no card is deleted, the log lists the pairs folded before the stop
// and the status line says the check was stopped with the duplicates left,
// painted without the bar beside it. The key pressed while
// the data server copies the cards takes the merge back: the register then
// saves as it saved before the merge, stream for stream.
#include <algorithm>
#include <functional>
#include <set>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "document/register_document.h"
#include "document/status_line.h"
#include "frame/application.h"
#include "frame/main_frame.h"
#include "generated_register.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_file_check.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"

using namespace shell;
using namespace RegisterCodes;

namespace {

constexpr long kCards = 120;
// What a stop in the duplicate check after a merge tells.
const QString kCheckStoppedNotRemoved =
    QStringLiteral("Регистры объединены; контроль дублей прерван: дублирующиеся данные не удалены.");
const QString kCheckStoppedRemoved =
    QStringLiteral("Регистры объединены, дублирующиеся данные удалены; контроль дублей прерван.");

// Whether a status text tells a stop.
bool IsStopText(const QString& text) {
  return text == StatusText(STATUS_ABORTED) || text == kCheckStoppedNotRemoved || text == kCheckStoppedRemoved;
}
// The other register of the stopped merges: more cards than the merge copies
// in one call of the data server, so that a stop may come between two calls.
constexpr long kOtherCards = 600;

QString Run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(120000)) return QStringLiteral("did not finish");
  return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

// Whether the independent checker reads the register file whole without a
// fault; its account of the faults as a warning when not.
bool SoundRegisterFile(const QString& path) {
  const std::string faults = ks_test::RegisterFileFaults(path.toStdString());
  if (!faults.empty()) qWarning("%s", faults.c_str());
  return faults.empty();
}

// The lines of the independent reader's listings of two register files that
// differ: a field-by-field account of a difference.
QString FieldDifferences(const QString& a, const QString& b) {
  const QStringList x = Run("/usr/bin/python3", {KS_READER, a}).split('\n');
  const QStringList y = Run("/usr/bin/python3", {KS_READER, b}).split('\n');
  QStringList out;
  for (const QString& line : x)
    if (!y.contains(line)) out << "- " + line.left(300);
  for (const QString& line : y)
    if (!x.contains(line)) out << "+ " + line.left(300);
  return out.mid(0, 40).join('\n');
}

// A generated register with an additional indicator of its own (a
// dictionary the current register lacks, values on some cards) and a
// demographic table: a merge of it adds an indicator, dictionary values and
// the table's figures besides the cards.
bool SaveOtherRegister(const QString& path) {
  if (!SaveGeneratedRegister(kOtherCards, 23, path)) return false;
  ComPtr<IKSSession> session;
  if (CreateServerSession(kServerLibrary, session.Put()) != S_OK) return false;
  ComPtr<IKSDataset> d;
  if (session->AddDataset(nullptr, d.Put()) != S_OK) return false;
  const std::string file = path.toStdString();
  bool ok = d->Load(ks_client::Bstr(std::string_view(file))) == S_OK;
  ComPtr<IKSMatrix> patients, population;
  ok = ok && d->GetMatrix(MATRIX_PATIENTS, patients.Put()) == S_OK && d->GetMatrix(MATRIX_POPULATION, population.Put()) == S_OK;
  com::LONG code = 0;
  ComPtr<IKSVariable> group;
  ok = ok && patients->AddVariable(&code, VT_SELECT | VT_STRING, ks_client::Bstr(u"Группа здоровья"), group.Put()) == S_OK;
  ComPtr<IKSPartition> additional;
  ok = ok && patients->GetPartition(PAT_PARTITION_ADDITIONAL, additional.Put()) == S_OK && additional->AddVariable(code) == S_OK;
  for (const char16_t* text : {u"I", u"II", u"III"}) {
    com::LONG value = 0;
    ok = ok && group->AddValue(ks_client::Text(text), &value) == S_OK;
  }
  for (com::LONG card = 1; ok && card <= kOtherCards; card += 5) ok = group->SetData(card, ks_client::Long(1 + card % 3)) == S_OK;
  com::LONG tables = 0;
  ok = ok && population->GetRecordsCount(&tables) == S_OK;
  if (ok && tables == 0) ok = population->AddNewRecord() == S_OK;
  for (com::LONG figure = 2; ok && figure <= 6; ++figure) {
    ComPtr<IKSVariable> v;
    ok = population->GetVariable(figure, v.Put()) == S_OK && v->SetData(1, ks_client::Double(100.0 * figure)) == S_OK;
  }
  ok = ok && d->Save(ks_client::Bstr(std::string_view(file))) == S_OK;
  session->RemoveDataset(d.Get());
  return ok;
}

long CardCount(Application& app) {
  ComPtr<IKSMatrix> m;
  app.context().document->dataset()->GetMatrix(MATRIX_PATIENTS, m.Put());
  com::LONG n = 0;
  m->GetRecordsCount(&n);
  return n;
}

// The scripted answers, and a hook on each question.
class HookedPrompt final : public toolkit::ForwardingPrompt {
 public:
  toolkit::ScriptedPrompt script;
  std::function<void(const QString&)> onQuestion;

  HookedPrompt() : ForwardingPrompt(script) {}
  toolkit::Answer ask(const QString& text, toolkit::Buttons buttons) override {
    if (onQuestion) onQuestion(text);
    return script.ask(text, buttons);
  }
};

// Notes when the status line starts the range 0..high (the merge's cards
// shown); the status line's hook before it is back when it goes.
class RangeShown {
 public:
  RangeShown(StatusLine* status, const toolkit::ProgressController& progress, long high)
      : status_(status), previous_(status->onRangeStarted) {
    status_->onRangeStarted = [this, &progress, high] {
      if (previous_) previous_();
      if (progress.low() == 0 && progress.high() == high) shown = true;
    };
  }
  ~RangeShown() { status_->onRangeStarted = previous_; }
  RangeShown(const RangeShown&) = delete;
  RangeShown& operator=(const RangeShown&) = delete;
  bool shown = false;

 private:
  StatusLine* status_;
  std::function<void()> previous_;
};

// Watches the status bar's text and bar as they are painted: once a stop's
// text is painted, the bar must be hidden then and stay so, unmoved.
class StopPaintWatch final : public QObject {
 public:
  StopPaintWatch(QLabel* text, QProgressBar* bar) : text_(text), bar_(bar) {
    text_->installEventFilter(this);
    bar_->installEventFilter(this);
    QObject::connect(bar_, &QProgressBar::valueChanged, this, [this](int value) {
      if (stopPainted) faults << QStringLiteral("the bar moved to %1 under the stop").arg(value);
    });
  }
  bool stopPainted = false;
  QStringList faults;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == text_ && e->type() == QEvent::Paint && IsStopText(text_->text())) {
      if (bar_->isVisible()) faults << QStringLiteral("the stop painted beside the bar");
      stopPainted = true;
    }
    if (watched == bar_ && stopPainted && (e->type() == QEvent::Show || e->type() == QEvent::Paint))
      faults << QStringLiteral("the bar shown under the stop");
    return false;
  }

 private:
  QLabel* text_;
  QProgressBar* bar_;
};

}  // namespace

class tst_MergeAbort : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void ctrlBreakOnTheWindowStopsTheFoldAfterAMerge();
  void theFoldRunsToItsEndWithoutTheKey();
  void ctrlBreakInTheFirstCopyTakesTheMergeBack();
  void aStoppedMergeSavesAsTheRegisterBefore_data();
  void aStoppedMergeSavesAsTheRegisterBefore();
  void aMergeWithItsCheckStoppedAtAnyStep_data();
  void aMergeWithItsCheckStoppedAtAnyStep();
  void anOpenWithItsCheckStoppedAtAnyStep_data() { aMergeWithItsCheckStoppedAtAnyStep_data(); }
  void anOpenWithItsCheckStoppedAtAnyStep();

 private:
  std::unique_ptr<Application> start();
  // What a command stopped at a step left (sweepStops).
  struct Stopped {
    long cards = 0;  // -1: the links do not check out
    QString title;
    QByteArray log;
    QStringList texts;  // the status texts shown, in order
    QString told;       // the first of them that tells a stop (IsStopText)
    int questionStep = -1;
    QStringList beside;
  };
  Stopped runStopped(const std::function<void(Application&)>& command, const QString& logName, bool fold,
                     int stopAt, std::vector<QString>* phases);
  void sweepStops(const std::function<void(Application&)>& command, const QString& logName, bool fold,
                  const QStringList& files,
                  const std::function<QString(const Stopped& whole, const Stopped& o)>& registerLeft);

  QTemporaryDir files_;
  QString register_;
  QString copy_;
  QString other_;
  QString doubled_;  // every card twice
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<QSettings> settings_;
  HookedPrompt prompt_;
  RecordingLauncher launcher_;
};

void tst_MergeAbort::initTestCase() {
  register_ = files_.filePath("Регистр.ks");
  QVERIFY(SaveGeneratedRegister(kCards, 11, register_));
  QVERIFY(SoundRegisterFile(register_));
  // The other register holds the same cards: after the merge each card
  // stands twice.
  copy_ = files_.filePath("Копия.ks");
  QVERIFY(QFile::copy(register_, copy_));
  other_ = files_.filePath("Другой.ks");
  QVERIFY(SaveOtherRegister(other_));
  QVERIFY(SoundRegisterFile(other_));
  // A register whose every card stands twice: the merge of the copy, its
  // duplicates kept.
  doubled_ = files_.filePath("Двойной.ks");
  {
    auto app = start();
    prompt_.script.files = {copy_};
    prompt_.script.answers = {toolkit::Answer::No};
    app->frame()->runCommand(ID_MERGE_REGISTERS);
    QCOMPARE(CardCount(*app), 2 * kCards);
    prompt_.script.files = {doubled_};
    app->frame()->runCommand(ID_FILE_SAVE_AS);
    QVERIFY(SoundRegisterFile(doubled_));
  }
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
  // The bar outlives this test's locals: the watch is disconnected on every
  // way out.
  const QMetaObject::Connection watch =
      QObject::connect(frame->progressBar(), &QProgressBar::valueChanged, frame, [&](int value) {
        if (!armed || pressed || value < 3) return;
        pressed = true;
        QTimer::singleShot(0, frame,
                           [frame] { QTest::keyPress(frame->windowHandle(), Qt::Key_Pause, Qt::ControlModifier); });
      });
  const auto unwatch = qScopeGuard([watch] { QObject::disconnect(watch); });
  QStringList questions;
  // The prompt outlives this test's locals: its hook is cleared on every
  // way out.
  const auto forgetQuestions = qScopeGuard([this] { prompt_.onQuestion = nullptr; });
  prompt_.onQuestion = [&](const QString& text) {
    questions << text;
    if (text.startsWith(QStringLiteral("При загрузке обнаружено"))) armed = true;
  };
  prompt_.script.files = {copy_};
  prompt_.script.answers = {toolkit::Answer::Yes};  // delete the duplicates
  StopPaintWatch painted(frame->statusText(), frame->progressBar());
  frame->runCommand(ID_MERGE_REGISTERS);

  QVERIFY2(armed, qPrintable(questions.join("\n")));
  QVERIFY(pressed);
  QVERIFY2(prompt_.script.messages.empty(), qPrintable(prompt_.script.messageTexts().join("\n")));
  // The cards were merged, none was deleted, and the user is told so: the
  // check was stopped with the duplicates left.
  QCOMPARE(CardCount(*app), 2 * kCards);
  QCOMPARE(frame->statusText()->text(), kCheckStoppedNotRemoved);
  QVERIFY(!frame->progressBar()->isVisible());
  // The stop's text was painted without the bar beside it, and no bar came
  // after it.
  QVERIFY(painted.stopPainted);
  QVERIFY2(painted.faults.isEmpty(), qPrintable(painted.faults.join("\n")));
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
// pumps events, the bar showing the server's steps in a part of its own),
// with cards of the group appended already: the server's call ends there,
// before any card of the group is counted, and every card copied is taken
// out again.
void tst_MergeAbort::ctrlBreakInTheFirstCopyTakesTheMergeBack() {
  auto app = start();
  MainFrame* frame = app->frame();
  QVERIFY(QTest::qWaitForWindowExposed(frame));
  app->context().progress.setPumpInterval(0);
  const toolkit::ProgressController& progress = app->context().progress;
  QVERIFY(progress.high() != kCards);
  // A timer of no interval runs at every pump. The key goes in at the first
  // pump after the cards' range was shown once cards stand appended, as the
  // window system hands a key to the application: the merge steps a card
  // only after its group is copied, so that pump is one of the server's
  // steps.
  bool pressed = false;
  long cardsAtPress = 0;
  int highestCard = -1;
  RangeShown cards(app->context().document->statusLine(), app->context().progress, kCards);
  const bool& cardsShown = cards.shown;
  QTimer watch;
  watch.setInterval(0);
  QObject::connect(&watch, &QTimer::timeout, frame, [&] {
    if (cardsShown && progress.high() == kCards) highestCard = std::max(highestCard, progress.position());
    if (pressed || !cardsShown || CardCount(*app) <= kCards) return;
    pressed = true;
    cardsAtPress = CardCount(*app);
    QTest::keyPress(frame->windowHandle(), Qt::Key_Pause, Qt::ControlModifier);
  });
  watch.start();
  QStringList questions;
  // The prompt outlives this test's locals: its hook is cleared on every
  // way out.
  const auto forgetQuestions = qScopeGuard([this] { prompt_.onQuestion = nullptr; });
  prompt_.onQuestion = [&](const QString& text) { questions << text; };
  prompt_.script.files = {copy_};
  frame->runCommand(ID_MERGE_REGISTERS);

  watch.stop();
  QVERIFY(pressed);
  // The key came inside the copy: cards of the group stood appended, and
  // no card was counted on the status line, then or after.
  QVERIFY2(cardsAtPress > kCards, qPrintable(QString::number(cardsAtPress)));
  QVERIFY2(highestCard <= 0, qPrintable(QString::number(highestCard)));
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

void tst_MergeAbort::aStoppedMergeSavesAsTheRegisterBefore_data() {
  // The card the progress shows when the key comes: 0 while the server
  // makes room for the first cards (nothing appended yet) or copies them, a
  // card of a later call, the last card (after the last call, before the
  // merge looks at the keys a last time); and whether cards stand appended
  // then.
  QTest::addColumn<int>("atCard");
  QTest::addColumn<bool>("appended");
  QTest::newRow("room for the cards") << 0 << false;
  QTest::newRow("first step") << 0 << true;
  QTest::newRow("middle step") << int(kOtherCards / 2) << true;
  QTest::newRow("last step") << int(kOtherCards) << true;
}

// The register saved after a stopped merge (Save As, to the same file) is the
// register saved before it, every stream byte for byte: cards, entries and
// their counters, dictionaries, the indicators and the demographic table,
// and the descriptions of the variables with their flags.
void tst_MergeAbort::aStoppedMergeSavesAsTheRegisterBefore() {
  QFETCH(int, atCard);
  QFETCH(bool, appended);
  auto app = start();
  MainFrame* frame = app->frame();
  QVERIFY(QTest::qWaitForWindowExposed(frame));
  const QString saved = dir_->filePath("Сохранённый.ks"), before = dir_->filePath("До слияния.ks");
  prompt_.script.files = {saved};
  frame->runCommand(ID_FILE_SAVE_AS);
  QVERIFY2(prompt_.script.messages.empty(), qPrintable(prompt_.script.messageTexts().join("\n")));
  QVERIFY(SoundRegisterFile(saved));
  QVERIFY(QFile::copy(saved, before));

  app->context().progress.setPumpInterval(0);
  const toolkit::ProgressController& progress = app->context().progress;
  // A timer of no interval runs at every pump: the key goes in at the first
  // pump after the cards' range was shown (the server's steps of the first
  // copy show ranges of their own), at a later card at the first pump that
  // shows it (with cards appended where the row asks for them).
  bool pressed = false;
  long cardsAtPress = 0;
  RangeShown cards(app->context().document->statusLine(), app->context().progress, kOtherCards);
  const bool& cardsShown = cards.shown;
  QTimer watch;
  watch.setInterval(0);
  QObject::connect(&watch, &QTimer::timeout, frame, [&] {
    if (pressed || !cardsShown) return;
    if (atCard > 0 && (progress.high() != kOtherCards || progress.position() < atCard)) return;
    if (appended && CardCount(*app) <= kCards) return;
    pressed = true;
    cardsAtPress = CardCount(*app);
    QTest::keyPress(frame->windowHandle(), Qt::Key_Pause, Qt::ControlModifier);
  });
  watch.start();
  QStringList questions;
  // The prompt outlives this test's locals: its hook is cleared on every
  // way out.
  const auto forgetQuestions = qScopeGuard([this] { prompt_.onQuestion = nullptr; });
  prompt_.onQuestion = [&](const QString& text) { questions << text; };
  prompt_.script.files = {other_};
  prompt_.script.answers = {toolkit::Answer::Yes};  // add the other register's indicator
  frame->runCommand(ID_MERGE_REGISTERS);
  watch.stop();
  QVERIFY(pressed);
  if (appended) {
    QVERIFY2(cardsAtPress > kCards, qPrintable(QString::number(cardsAtPress)));
  } else {
    QCOMPARE(cardsAtPress, kCards);
  }
  QCOMPARE(questions.size(), 1);  // the indicator, no duplicate check
  QVERIFY2(prompt_.script.messages.empty(), qPrintable(prompt_.script.messageTexts().join("\n")));
  QCOMPARE(frame->statusText()->text(), StatusText(STATUS_ABORTED));
  QCOMPARE(CardCount(*app), kCards);

  prompt_.script.files = {saved};
  frame->runCommand(ID_FILE_SAVE_AS);
  QVERIFY2(prompt_.script.messages.empty(), qPrintable(prompt_.script.messageTexts().join("\n")));
  QVERIFY(SoundRegisterFile(saved));
  const QString streams = Run("/usr/bin/python3", {SAME_STREAMS_PY, before, saved}).trimmed();
  QVERIFY2(streams == "same", qPrintable(streams + "\n" + FieldDifferences(before, saved)));
}

void tst_MergeAbort::aMergeWithItsCheckStoppedAtAnyStep_data() {
  QTest::addColumn<bool>("fold");
  QTest::newRow("Да: the fold") << true;
  QTest::newRow("Нет: the pairs logged") << false;
}

// The merge of a register's copy (every card then stands twice) with its
// duplicate check, the question answered Да or Нет, stopped at steps spread
// over the whole command. A stop told ("Процесс прерван пользователем",
// never replaced by a later status of the command) leaves the register as
// before the merge, or merged with no card removed, or the whole fold done
// (a stop read after the removal began); no question asked at a step after
// the stop; a log absent, whole, or the duplicates' section whole; nothing
// half written beside the register; the links sound. A stop not told
// leaves what the whole command leaves.
tst_MergeAbort::Stopped tst_MergeAbort::runStopped(const std::function<void(Application&)>& command,
                                                  const QString& logName, bool fold, int stopAt,
                                                  std::vector<QString>* phases) {
  Stopped o;
  auto app = start();
  MainFrame* frame = app->frame();
  toolkit::ProgressController& progress = app->context().progress;
  int steps = 0;
  progress.stepObserver = [&] {
    ++steps;
    if (phases) phases->push_back(frame->statusText()->text());
    if (steps == stopAt) progress.requestAbort();
  };
  // The prompt outlives the locals the hook notes into: it is cleared on
  // the way out.
  const auto forgetQuestions = qScopeGuard([this] { prompt_.onQuestion = nullptr; });
  prompt_.onQuestion = [&](const QString& text) {
    if (text.startsWith(QStringLiteral("При загрузке обнаружено")) && o.questionStep < 0) o.questionStep = steps;
  };
  prompt_.script.answers = {fold ? toolkit::Answer::Yes : toolkit::Answer::No};
  QString last;
  QTimer watch;
  watch.setInterval(0);
  QObject::connect(&watch, &QTimer::timeout, frame, [&] {
    const QString t = frame->statusText()->text();
    if (t != last) o.texts << (last = t);
  });
  watch.start();
  progress.setPumpInterval(0);
  command(*app);
  watch.stop();
  const QString t = frame->statusText()->text();
  if (t != last) o.texts << t;
  for (const QString& text : o.texts)
    if (o.told.isEmpty() && IsStopText(text)) o.told = text;
  progress.stepObserver = nullptr;
  o.cards = CardCount(*app);
  o.title = QFileInfo(app->context().document->title()).fileName();
  QFile log(dir_->filePath(logName));
  if (log.open(QIODevice::ReadOnly)) o.log = log.readAll();
  o.beside = QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden);
  ComPtr<IKSMatrix> m;
  app->context().document->dataset()->GetMatrix(MATRIX_PATIENTS, m.Put());
  ComPtr<IKSVariable> years;
  if (m->GetVariable(PAT_DYNAMICS, years.Put()) != S_OK || years->VerifyLinks() != S_OK) o.cards = -1;
  return o;
}

// The steps to stop a command at: a spread over all of it, every step next
// to a change of phase and to the duplicate question, and a spread within
// each phase of the check.
static std::set<int> StopSteps(const std::vector<QString>& phases, int questionStep) {
  const int count = static_cast<int>(phases.size());
  std::set<int> at;
  for (int k = 1; k <= count + 2; k += std::max(1, count / 25)) at.insert(k);
  for (int k = 2, start = 1; k <= count + 1; ++k) {
    if (k <= count && phases[static_cast<std::size_t>(k - 1)] == phases[static_cast<std::size_t>(k - 2)]) continue;
    // A phase ends at k - 1: the steps around its start, and eight more
    // within it when it is one of the check's.
    for (int d = -2; d <= 2; ++d) at.insert(std::clamp(start + d, 1, count));
    if (phases[static_cast<std::size_t>(start - 1)].startsWith(QStringLiteral("Контроль")))
      for (int i = 1; i <= 8; ++i) at.insert(start + (k - start) * i / 9);
    start = k;
  }
  if (questionStep > 0)
    for (int d = -2; d <= 2; ++d) at.insert(std::clamp(questionStep + d, 1, count));
  return at;
}

void tst_MergeAbort::sweepStops(const std::function<void(Application&)>& command, const QString& logName, bool fold,
                                const QStringList& files,
                                const std::function<QString(const Stopped& whole, const Stopped& o)>& registerLeft) {
  std::vector<QString> phases;
  const Stopped whole = runStopped(command, logName, fold, -1, &phases);
  const int count = static_cast<int>(phases.size());
  QVERIFY(count > 100);
  QVERIFY(whole.questionStep > 0);
  QVERIFY2(whole.told.isEmpty(), qPrintable(whole.told));
  QVERIFY(!whole.log.isEmpty());
  int told = 0;
  for (int k : StopSteps(phases, whole.questionStep)) {
    const Stopped o = runStopped(command, logName, fold, k, nullptr);
    const QString phase = k <= count ? phases[static_cast<std::size_t>(k - 1)] : QString();
    const QString where = QString("stopped at step %1 of %2 (%3)").arg(k).arg(count).arg(phase);
    QVERIFY2(o.cards >= 0, qPrintable(where + ": the links do not check out"));
    QStringList expected = files;
    if (!o.log.isEmpty()) expected << logName;
    // The mark of the register open, whose file this program has.
    if (QFileInfo::exists(dir_->filePath(o.title))) expected << "." + o.title + ".owner";
    expected.sort();
    QVERIFY2(o.beside == expected, qPrintable(where + ": " + o.beside.join(", ")));
    const int first = o.told.isEmpty() ? -1 : static_cast<int>(o.texts.indexOf(o.told));
    if (first < 0) {
      // Not told: what the whole command leaves.
      QVERIFY2(o.cards == whole.cards && o.title == whole.title,
               qPrintable(where + ": " + QString::number(o.cards) + " cards, " + o.title));
      QVERIFY2(o.log == whole.log, qPrintable(where + ": another log"));
      continue;
    }
    ++told;
    QVERIFY2(first == o.texts.size() - 1, qPrintable(where + ": told, then " + o.texts.mid(first).join(" / ")));
    if (o.questionStep >= 0) QVERIFY2(o.questionStep < k, qPrintable(where + ": the question came after the stop"));
    const QString left = registerLeft(whole, o);
    QVERIFY2(left.isEmpty(), qPrintable(where + ": " + left));
    QVERIFY2(o.log.isEmpty() || o.log == whole.log || whole.log.startsWith(o.log),
             qPrintable(where + ": a log that is no whole part of the whole one"));
  }
  QVERIFY(told > 0);
}

// The merge of a register's copy (every card then stands twice) with its
// duplicate check, the question answered Да or Нет, stopped at steps spread
// over the whole command (sweepStops). A stop told (never replaced by a
// later status of the command) says what it left: "Процесс прерван
// пользователем" the register as before the merge (no log), the check's
// stop with the duplicates not removed the register merged with no card
// removed, with them removed the whole fold done (a stop read after the
// removal began); no question asked at a step after the stop; a log
// absent, whole, or the duplicates' section whole; nothing half written
// beside the register; the links sound. A stop not told leaves what the
// whole command leaves.
void tst_MergeAbort::aMergeWithItsCheckStoppedAtAnyStep() {
  QFETCH(bool, fold);
  const auto merge = [this](Application& app) {
    prompt_.script.files = {copy_};
    app.frame()->runCommand(ID_MERGE_REGISTERS);
  };
  sweepStops(
      merge, "Регистр_Doubles.log", fold, {"Glebe.conf", "Регистр.ks"},
      [](const Stopped& whole, const Stopped& o) -> QString {
        const QString left =
            QString("told \"%1\", left %2 cards and a log of %3 bytes").arg(o.told).arg(o.cards).arg(o.log.size());
        if (o.told == StatusText(STATUS_ABORTED)) return o.cards == kCards && o.log.isEmpty() ? QString() : left;
        if (o.told == kCheckStoppedNotRemoved) return o.cards == 2 * kCards ? QString() : left;
        // Removed: the fold's whole register, fewer cards than merged.
        return o.cards == whole.cards && o.cards < 2 * kCards ? QString() : left;
      });
}

// File > Open of a register whose cards pair up, with the duplicate check of
// the open (the program's default), the question answered Да or Нет,
// stopped at steps spread over the command: a stop in the load keeps the
// register open before; one in the check leaves the new register open with
// its cards whole (the fold whole or not begun), told as above.
void tst_MergeAbort::anOpenWithItsCheckStoppedAtAnyStep() {
  QFETCH(bool, fold);
  const auto open = [this](Application& app) {
    const QString path = dir_->filePath("Открытый.ks");
    QFile::copy(doubled_, path);
    app.context().settings.isDoublesCheck = true;
    prompt_.script.files = {path};
    // The register open before is not saved (its period was computed at
    // its load), then the duplicate question.
    if (app.context().document->isModified()) prompt_.script.answers.push_front(toolkit::Answer::No);
    app.frame()->runCommand(ID_FILE_OPEN);
  };
  sweepStops(open, "Открытый_Doubles.log", fold, {"Glebe.conf", "Открытый.ks", "Регистр.ks"},
             [](const Stopped& whole, const Stopped& o) -> QString {
               // The open's check tells its stop as any stop.
               if (o.told != StatusText(STATUS_ABORTED)) return "told: " + o.told;
               if (o.title == QStringLiteral("Регистр.ks"))
                 return o.cards == kCards ? QString() : QString("the register before, %1 cards").arg(o.cards);
               if (o.title != whole.title) return "open: " + o.title;
               return o.cards == 2 * kCards || o.cards == whole.cards ? QString() : QString("%1 cards").arg(o.cards);
             });
}

QTEST_MAIN(tst_MergeAbort)
#include "merge_abort_test.moc"
