// "Сохранить как" over an existing register through a real X server: the
// real file dialog and its question whether to replace the file, answered
// "Да" with a click of the mouse, and Ctrl+Pause or Ctrl+Break pressed with
// xdotool at 40 moments from that click to past the save's end (at most
// 25 ms apart), while a busy process runs beside. The key comes while the dialogs close and the
// focus moves back to the main window, or while the register is written.
// Each run either stopped (the target byte for byte as it was, "Процесс
// прерван пользователем", the register still under its own file) or saved
// (the register in the target, "Регистр сохранен", no stop told); and a key
// that the program had before the save's first step never leaves it saved.
// The key pressed as the question closes stops the save; the question
// answered from the keyboard, the stop key pressed at once after the answer
// always stops it; a stop key typed into another program's window while the
// save runs stops nothing.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QStandardPaths>
#include <QWindow>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/commands.h"
#include "document/register_document.h"
#include "frame/application.h"
#include "frame/main_frame.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_fill.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"
#include "toolkit/tests/x_keys.h"

extern char** environ;

using namespace shell;
using Clock = std::chrono::steady_clock;

namespace {

// Runs xdotool with `args`; its exit status.
int Xdotool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string name = "xdotool";
  argv.push_back(name.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A thread that does what the user does, through xdotool, while the program
// runs its dialogs and its save on the main thread.
class User {
 public:
  User() : thread_([this] { run(); }) {}
  ~User() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void later(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
  }
  bool idle() {
    std::lock_guard lock(mutex_);
    return jobs_.empty() && !working_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      working_ = true;
      lock.unlock();
      job();
      lock.lock();
      working_ = false;
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool quit_ = false;
  bool working_ = false;
  std::thread thread_;
};

// Starts a program that ends with the test, also when the test itself is
// ended by a failure; its process id.
pid_t SpawnWithTheTest(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The busy processes beside the program.
const int kBusy = qEnvironmentVariableIntValue("BUSY") > 0 ? qEnvironmentVariableIntValue("BUSY") : 4;

QByteArray Bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The user's click on "Да" of `box`, made by `user`: once the window
// manager has made the box the active window (it is placed by then), the
// pointer goes to the button, counted from the box's own corner.
void ClickYes(User& user, QMessageBox* box) {
  QAbstractButton* yes = box->button(QMessageBox::Yes);
  const QPoint at = yes->mapTo(box, yes->rect().center());
  const std::string window = std::to_string(box->winId());
  user.later([window, at] {
    Xdotool({"windowactivate", "--sync", window});
    Xdotool({"mousemove", "--window", window, std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
  });
}

// The order of a stop key's arrival in the program and of the steps of the
// progress, from arm() on: the steps made before the key came. The key has
// come once all its presses have been handed over to the program as the X
// server sends them, to a window of the program or (while the command
// watches the keyboard) as raw keys, whichever first.
class KeyAmongSteps {
 public:
  explicit KeyAmongSteps(toolkit::ProgressController& progress)
      : progress_(progress), previous_(progress.stepObserver) {
    progress_.stepObserver = [this] {
      if (previous_) previous_();
      if (armed_) ++steps_;
    };
    keys_.onPress = [this] {
      if (!armed_ || stepsAtKey_ >= 0) return;
      if (keys_.count() - count_ >= presses_ || keys_.rawCount() - raw_ >= presses_) stepsAtKey_ = steps_;
    };
  }
  ~KeyAmongSteps() { progress_.stepObserver = previous_; }
  KeyAmongSteps(const KeyAmongSteps&) = delete;
  KeyAmongSteps& operator=(const KeyAmongSteps&) = delete;

  // From here on, a key of `presses` presses.
  void arm(int presses) {
    presses_ = presses;
    count_ = keys_.count();
    raw_ = keys_.rawCount();
    steps_ = 0;
    stepsAtKey_ = -1;
    armed_ = true;
  }
  // The steps made before the key came; -1: it has not come.
  int stepsBeforeKey() const { return stepsAtKey_; }

 private:
  toolkit::ProgressController& progress_;
  const std::function<void()> previous_;
  bool armed_ = false;
  int presses_ = 0;
  int count_ = 0;
  int raw_ = 0;
  int steps_ = 0;
  int stepsAtKey_ = -1;
  // Last: it goes first, before what its hook uses.
  xkeys::KeyPressCounter keys_;
};

}  // namespace

class tst_SaveAsStopX11 : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanupTestCase();
  void aStopKeyAfterTheReplaceAnswerStopsTheSaveOrComesTooLate();
  void aStopKeyRightAfterAKeyboardAnswerStopsTheSave_data();
  void aStopKeyRightAfterAKeyboardAnswerStopsTheSave();
  void aStopKeyTypedIntoAnotherProgramStopsNothing();

 private:
  // The program on the register, its main window shown and active.
  struct Program {
    QSettings settings;
    toolkit::DialogPromptService prompt;
    RecordingLauncher launcher;
    std::unique_ptr<Application> app;
    MainFrame* frame = nullptr;
    explicit Program(const QString& folder) : settings(folder + "/Glebe.conf", QSettings::IniFormat) {
      settings.setValue("Settings/IsDoublesCheck", false);
    }
  };
  std::unique_ptr<Program> startProgram();
  // "Сохранить как" to `target`: the user names it in the file dialog and
  // presses Return; `answer` is called (on this thread) once the question
  // whether to replace it stands placed, and answers it through the user.
  // False when the dialog or its question did not come.
  bool saveAs(MainFrame* frame, User& user, const QString& target, const std::function<void(QMessageBox*)>& answer);

  QTemporaryDir dir_;
  QString register_, dictionaries_, older_;
  // The window manager and the busy processes.
  std::vector<pid_t> helpers_;
};

void tst_SaveAsStopX11::initTestCase() {
  const QString why = xkeys::Unavailable();
  if (!why.isEmpty()) QFAIL(qPrintable(why));
  ComPtr<IKSSession> session;
  QCOMPARE(CreateServerSession(kServerLibrary, session.Put()), S_OK);
  ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session.Get());
  const auto save = [&](long cards, std::uint64_t seed, const QString& path) {
    ComPtr<IKSDataset> d = registergen::NewDataset(session.Get());
    registergen::BuildRegister(d.Get(), helpers.Get());
    registergen::FillRegister(d.Get(), cards, seed);
    const bool saved = d->Save(ks_client::Bstr(std::string_view(path.toStdString()))) == S_OK;
    session->RemoveDataset(d.Get());
    return saved;
  };
  // The register saved lasts about a second beside a busy process; the
  // older register it replaces is a small one.
  register_ = dir_.filePath("Регистр.ks");
  older_ = dir_.filePath("Прежний.ks");
  QVERIFY(save(200000, 7, register_));
  QVERIFY(save(50, 3, older_));
  QDir().mkpath(dir_.filePath("ДАННЫЕ"));
  dictionaries_ = dir_.filePath("ДАННЫЕ/Helpers.ks");
  QCOMPARE(helpers->Save(ks_client::Bstr(std::string_view(dictionaries_.toStdString()))), S_OK);
  session->RemoveDataset(helpers.Get());
  // A window manager, which moves the focus as windows close (the keys
  // pressed meanwhile go where it puts the focus), as on a user's desktop.
  QVERIFY2(!QStandardPaths::findExecutable("openbox").isEmpty(),
           "openbox is not installed (scripts/setup-deps installs it)");
  helpers_.push_back(SpawnWithTheTest({"openbox"}));
  QTest::qWait(1000);
  // The keyboard of a Russian user: the Cyrillic group first, the Latin
  // one second; the key of "Да" (Alt+Д) comes from the first.
  QVERIFY2(!QStandardPaths::findExecutable("setxkbmap").isEmpty(),
           "setxkbmap is not installed (scripts/setup-deps installs it)");
  QCOMPARE(QProcess::execute("setxkbmap", {"-layout", "ru,us"}), 0);
  // Busy processes beside the program, as a build beside it.
  for (int i = 0; i < kBusy; ++i) helpers_.push_back(SpawnWithTheTest({"sh", "-c", "while :; do :; done"}));
}

void tst_SaveAsStopX11::cleanupTestCase() {
  for (pid_t pid : helpers_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

std::unique_ptr<tst_SaveAsStopX11::Program> tst_SaveAsStopX11::startProgram() {
  auto program = std::make_unique<Program>(dir_.path());
  program->app =
      std::make_unique<Application>(program->prompt, program->launcher, program->settings, dir_.filePath("ДАННЫЕ"));
  if (program->app->start({register_}).has_value()) return nullptr;
  program->frame = program->app->frame();
  program->prompt.setParent(program->frame);
  program->frame->show();
  program->frame->activateWindow();
  if (!QTest::qWaitForWindowActive(program->frame)) return nullptr;
  return program;
}

bool tst_SaveAsStopX11::saveAs(MainFrame* frame, User& user, const QString& target,
                               const std::function<void(QMessageBox*)>& answer) {
  bool named = false, answered = false;
  const Clock::time_point started = Clock::now();
  QTimer watch;
  watch.setInterval(10);
  Clock::time_point namedAt{};
  QObject::connect(&watch, &QTimer::timeout, frame, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    const Clock::time_point now = Clock::now();
    // A dialog that never gets its keys ends the run instead of the test.
    if (now - started > std::chrono::seconds(30)) {
      if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
      return;
    }
    if (auto* dialog = qobject_cast<QFileDialog*>(modal); dialog && dialog->isVisible()) {
      // The name, then Return once the window manager has made the dialog
      // the active window (once more when the dialog is still there two
      // seconds after the user is done: the window manager gave the first
      // one to no window).
      if (named && !user.idle()) namedAt = now;
      if (named && now - namedAt < std::chrono::seconds(2)) return;
      if (!named) dialog->selectFile(target);
      named = true;
      namedAt = now;
      const std::string window = std::to_string(dialog->winId());
      user.later([window] {
        Xdotool({"windowactivate", "--sync", window});
        Xdotool({"key", "Return"});
      });
      return;
    }
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (answered || !box || !box->isVisible() || !box->button(QMessageBox::Yes)) return;
    // Answered once the box is on the screen (the server has shown it);
    // the answers themselves wait for the window manager to activate it.
    if (!box->windowHandle() || !box->windowHandle()->isExposed()) return;
    answered = true;
    answer(box);
  });
  watch.start();
  frame->runCommand(ID_FILE_SAVE_AS);
  watch.stop();
  return named && answered;
}

void tst_SaveAsStopX11::aStopKeyAfterTheReplaceAnswerStopsTheSaveOrComesTooLate() {
  const std::unique_ptr<Program> program = startProgram();
  QVERIFY(program);
  MainFrame* frame = program->frame;
  RegisterDocument& doc = *program->app->context().document;
  toolkit::ProgressController& progress = program->app->context().progress;
  const QByteArray older = Bytes(older_);

  // What the user's jobs write; declared before the user, whose thread is
  // joined before they go.
  std::atomic<Clock::rep> clickedAt{0};
  User user;
  int stopped = 0, saved = 0, early = 0;
  // Run 0 presses no key: it measures the time from the click to the
  // save's end; the keys of the 40 runs after it spread over that time and
  // a little past it, 25 ms apart at the most.
  std::chrono::milliseconds step(25);
  for (int run = 0; run <= 40; ++run) {
    const auto delay = step * std::max(0, run - 1);
    const QString target = dir_.filePath(QStringLiteral("Цель %1.ks").arg(run));
    QVERIFY(QFile::copy(older_, target));
    const QString before = doc.title();
    const char* const keys = run % 2 ? "ctrl+Break" : "ctrl+Pause";
    KeyAmongSteps order(progress);
    clickedAt = 0;
    // The user answers "Да" to the question with the mouse, then presses
    // the key.
    const bool asked = saveAs(frame, user, target, [&](QMessageBox* box) {
      order.arm(2);
      ClickYes(user, box);
      user.later([delay, keys, run, &clickedAt] {
        clickedAt = Clock::now().time_since_epoch().count();
        if (run == 0) return;
        std::this_thread::sleep_for(delay);
        Xdotool({"key", keys});
      });
    });
    const Clock::time_point end = Clock::now();
    QVERIFY2(asked, qPrintable(QStringLiteral("run %1: the dialog or its question did not come").arg(run)));
    QTRY_VERIFY_WITH_TIMEOUT(user.idle(), 20000);
    QVERIFY2(xkeys::DeliverServerEvents(), "the X server's events did not come");

    if (run == 0) {
      const auto took = end - Clock::time_point(Clock::duration(clickedAt.load()));
      step = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(took + std::chrono::milliseconds(150)) / 40,
                        std::chrono::milliseconds(3), std::chrono::milliseconds(25));
      qInfo("the save ends %lld ms after the click: keys %lld ms apart",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
            static_cast<long long>(step.count()));
      QCOMPARE(frame->statusText()->text(), StatusText(STATUS_SAVED));
      continue;
    }
    const QString status = frame->statusText()->text();
    const bool told = status == StatusText(STATUS_ABORTED);
    const bool untouched = Bytes(target) == older;
    const int stepsBeforeKey = order.stepsBeforeKey();
    const QString where =
        QStringLiteral("run %1 (%2 %3 ms after \"Да\", %4 steps before the key came): status \"%5\", target %6, "
                       "register %7")
            .arg(run)
            .arg(QString::fromLatin1(keys))
            .arg(delay.count())
            .arg(stepsBeforeKey)
            .arg(status, untouched ? "as it was" : "replaced", doc.title());
    if (stepsBeforeKey == 0) ++early;
    if (told) {
      QVERIFY2(untouched && doc.title() == before, qPrintable(where));
      ++stopped;
    } else {
      QVERIFY2(!untouched && doc.title() == target && status == StatusText(STATUS_SAVED), qPrintable(where));
      // Saved: the key came once the save had stepped (or never reached
      // the program), never before its first step: such a key is the
      // save's from its start.
      QVERIFY2(stepsBeforeKey != 0, qPrintable(where + QStringLiteral(": the program had the key before the save's "
                                                                      "first step")));
      ++saved;
    }
  }
  qInfo("%d runs stopped, %d saved (%d with the key in the program before the save's first step)", stopped, saved,
        early);

  // The key pressed as the question closes, after the click that answered
  // it and before anything of the save: the program has it before the save
  // reads its first key, and the save stops.
  const QString target = dir_.filePath(QStringLiteral("Цель как вопрос закрыт.ks"));
  QVERIFY(QFile::copy(older_, target));
  const QString before = doc.title();
  QString failure;
  bool pressed = false;
  // Presses the key, on this thread, as the box hides.
  class OnHide final : public QObject {
   public:
    std::function<void()> hidden;

   protected:
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Hide && hidden) std::exchange(hidden, nullptr)();
      return false;
    }
  } onHide;
  onHide.hidden = [&] {
    pressed = true;
    failure = xkeys::PressWithNoFocus(QStringLiteral("ctrl+Break"));
  };
  const bool asked = saveAs(frame, user, target, [&](QMessageBox* box) {
    box->installEventFilter(&onHide);
    ClickYes(user, box);
  });
  QVERIFY2(asked, "the dialog or its question did not come");
  QTRY_VERIFY_WITH_TIMEOUT(user.idle(), 20000);
  QVERIFY2(xkeys::DeliverServerEvents(), "the X server's events did not come");
  QVERIFY(pressed);
  QVERIFY2(failure.isEmpty(), qPrintable(failure));
  const QString status = frame->statusText()->text();
  QVERIFY2(status == StatusText(STATUS_ABORTED) && Bytes(target) == older && doc.title() == before,
           qPrintable(QStringLiteral("the key as the question closed: status \"%1\", target %2, register %3")
                          .arg(status, Bytes(target) == older ? "as it was" : "replaced", doc.title())));
}

void tst_SaveAsStopX11::aStopKeyRightAfterAKeyboardAnswerStopsTheSave_data() {
  QTest::addColumn<QString>("answer");
  QTest::addColumn<int>("delay");
  for (const char* answer : {"alt+Cyrillic_de", "Return"})
    for (const int delay : {0, 10, 20}) QTest::addRow("%s, the key %d ms after", answer, delay) << answer << delay;
}

// The question answered from the keyboard ("Да" by Alt+Д, or Return on
// it), the stop key comes right after, while the box closes: the releases
// read after the stop key's press never make the key older than the save,
// which is stopped every time.
void tst_SaveAsStopX11::aStopKeyRightAfterAKeyboardAnswerStopsTheSave() {
  QFETCH(QString, answer);
  QFETCH(int, delay);
  const std::unique_ptr<Program> program = startProgram();
  QVERIFY(program);
  RegisterDocument& doc = *program->app->context().document;
  const QByteArray older = Bytes(older_);
  User user;
  for (int round = 0; round < 3; ++round) {
    const QString target = dir_.filePath(QStringLiteral("Клавиши %1 %2 %3.ks").arg(answer).arg(delay).arg(round));
    QVERIFY(QFile::copy(older_, target));
    const QString before = doc.title();
    const bool asked = saveAs(program->frame, user, target, [&](QMessageBox* box) {
      box->button(QMessageBox::Yes)->setFocus();
      const std::string window = std::to_string(box->winId());
      const std::string keys = answer.toStdString();
      const char* const stop = round % 2 ? "ctrl+Break" : "ctrl+Pause";
      user.later([window, keys, delay, stop] {
        Xdotool({"windowactivate", "--sync", window});
        Xdotool({"key", "--delay", std::to_string(delay), keys, stop});
      });
    });
    QVERIFY2(asked, "the dialog or its question did not come");
    QTRY_VERIFY_WITH_TIMEOUT(user.idle(), 20000);
    QVERIFY2(xkeys::DeliverServerEvents(), "the X server's events did not come");
    const QString status = program->frame->statusText()->text();
    const QString where = QStringLiteral("round %1: status \"%2\", target %3, register %4")
                              .arg(round)
                              .arg(status, Bytes(target) == older ? "as it was" : "replaced", doc.title());
    QVERIFY2(status == StatusText(STATUS_ABORTED) && Bytes(target) == older && doc.title() == before,
             qPrintable(where));
  }
}

// Another program's window has the focus while the save runs, and the
// user types the stop key there: that program's key. The save goes on. The
// key is pressed at the save's first step, before the save reads a key.
void tst_SaveAsStopX11::aStopKeyTypedIntoAnotherProgramStopsNothing() {
  const std::unique_ptr<Program> program = startProgram();
  QVERIFY(program);
  RegisterDocument& doc = *program->app->context().document;
  toolkit::ProgressController& progress = program->app->context().progress;
  const QByteArray older = Bytes(older_);
  xkeys::ForeignWindow other;
  // What the step hook uses, declared before the hook is set.
  bool clicked = false, pressed = false;
  QString failure, stop;
  progress.stepObserver = [&] {
    if (!clicked || pressed) return;
    pressed = true;
    failure = xkeys::PressOn(other.id(), stop);
  };
  const auto noHook = qScopeGuard([&] { progress.stepObserver = nullptr; });
  User user;
  for (int round = 0; round < 2; ++round) {
    const QString target = dir_.filePath(QStringLiteral("Другая программа %1.ks").arg(round));
    QVERIFY(QFile::copy(older_, target));
    clicked = pressed = false;
    failure.clear();
    stop = round % 2 ? QStringLiteral("ctrl+Break") : QStringLiteral("ctrl+Pause");
    const bool asked = saveAs(program->frame, user, target, [&](QMessageBox* box) {
      clicked = true;
      ClickYes(user, box);
    });
    QVERIFY2(asked, "the dialog or its question did not come");
    QTRY_VERIFY_WITH_TIMEOUT(user.idle(), 20000);
    QVERIFY2(xkeys::DeliverServerEvents(), "the X server's events did not come");
    QVERIFY2(pressed, "the save made no step");
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const QString status = program->frame->statusText()->text();
    QVERIFY2(status == StatusText(STATUS_SAVED) && Bytes(target) != older && doc.title() == target,
             qPrintable(QStringLiteral("round %1: status \"%2\", register %3").arg(round).arg(status, doc.title())));
    program->frame->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(program->frame));
  }
}

QTEST_MAIN(tst_SaveAsStopX11)
#include "save_as_stop_x11_test.moc"
