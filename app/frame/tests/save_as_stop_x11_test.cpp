// "Сохранить как" over an existing register through a real X server: the
// real file dialog and its question whether to replace the file, answered
// "Да" with a click of the mouse, and Ctrl+Pause or Ctrl+Break pressed with
// xdotool at 40 moments from that click to past the save's end (at most
// 25 ms apart), while a busy process runs beside. The key comes while the dialogs close and the
// focus moves back to the main window, or while the register is written.
// Each run either stopped (the target byte for byte as it was, "Процесс
// прерван пользователем", the register still under its own file) or saved
// (the register in the target, "Регистр сохранен", no stop told); and a key
// that the X server had well before the save ended never leaves it saved.
// The question answered from the keyboard, the stop key pressed at once
// after the answer always stops the save; a stop key typed into another
// program's window meanwhile stops nothing.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QStandardPaths>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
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
  Clock::time_point namedAt{}, boxSeenAt{};
  QObject::connect(&watch, &QTimer::timeout, frame, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    const Clock::time_point now = Clock::now();
    // A dialog that never gets its keys ends the run instead of the test.
    if (now - started > std::chrono::seconds(30)) {
      if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
      return;
    }
    if (auto* dialog = qobject_cast<QFileDialog*>(modal); dialog && dialog->isVisible()) {
      // The name, then Return (once more when the window manager gave
      // the first one to no window).
      if (named && now - namedAt < std::chrono::seconds(2)) return;
      if (!named) dialog->selectFile(target);
      named = true;
      namedAt = now;
      const std::string window = std::to_string(dialog->winId());
      user.later([window] {
        Xdotool({"windowactivate", window});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Xdotool({"key", "Return"});
      });
      return;
    }
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (answered || !box || !box->isVisible() || !box->button(QMessageBox::Yes)) return;
    // Answered once the window manager has placed the box.
    if (boxSeenAt == Clock::time_point{}) boxSeenAt = now;
    if (now - boxSeenAt < std::chrono::milliseconds(400)) return;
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
  const QByteArray older = Bytes(older_);

  User user;
  int stopped = 0, saved = 0, lateKeys = 0;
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
    // The user answers "Да" to the question with the mouse, then presses
    // the key.
    std::atomic<Clock::rep> keySent{0}, clickedAt{0};
    std::atomic<long long> keySentWall{0};
    const bool asked = saveAs(frame, user, target, [&](QMessageBox* box) {
      QAbstractButton* yes = box->button(QMessageBox::Yes);
      const QPoint at = yes->mapToGlobal(yes->rect().center());
      user.later([at, delay, keys, run, &keySent, &keySentWall, &clickedAt] {
        Xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
        clickedAt = Clock::now().time_since_epoch().count();
        if (run == 0) return;
        std::this_thread::sleep_for(delay);
        Xdotool({"key", keys});
        keySent = Clock::now().time_since_epoch().count();
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        keySentWall = static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
      });
    });
    const Clock::time_point end = Clock::now();
    QVERIFY2(asked, qPrintable(QStringLiteral("run %1: the dialog or its question did not come").arg(run)));
    QTRY_VERIFY_WITH_TIMEOUT(user.idle(), 20000);
    xkeys::WaitForServerEvents();
    QCoreApplication::processEvents();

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
    const QString where = QStringLiteral("run %1 (%2 %3 ms after \"Да\"): status \"%4\", target %5, register %6")
                              .arg(run)
                              .arg(QString::fromLatin1(keys))
                              .arg(delay.count())
                              .arg(status, untouched ? "as it was" : "replaced", doc.title());
    if (told) {
      QVERIFY2(untouched && doc.title() == before, qPrintable(where));
      ++stopped;
    } else {
      QVERIFY2(!untouched && doc.title() == target && status == StatusText(STATUS_SAVED), qPrintable(where));
      // Saved: the X server had the key too late for the save, never well
      // before the register was put in place (the rename's time of the
      // file's change; the program reads the keys every 50 ms).
      struct stat st {};
      QVERIFY(stat(QFile::encodeName(target).constData(), &st) == 0);
      const long long placed = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
      const long long early = (placed - keySentWall.load()) / 1000000;
      QVERIFY2(early < 150, qPrintable(where + QStringLiteral(": the X server had the key %1 ms before the register "
                                                              "was put in place")
                                                   .arg(early)));
      if (early > 0) ++lateKeys;
      ++saved;
    }
  }
  qInfo("%d runs stopped, %d saved (%d of them with the key in the moments before the file was put in place)", stopped,
        saved, lateKeys);
  QVERIFY(stopped > 0);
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
    xkeys::WaitForServerEvents();
    QCoreApplication::processEvents();
    const QString status = program->frame->statusText()->text();
    const QString where = QStringLiteral("round %1: status \"%2\", target %3, register %4")
                              .arg(round)
                              .arg(status, Bytes(target) == older ? "as it was" : "replaced", doc.title());
    QVERIFY2(status == StatusText(STATUS_ABORTED) && Bytes(target) == older && doc.title() == before,
             qPrintable(where));
  }
}

// Another program's window has the focus while the save runs, and the
// user types the stop key there: that program's key. The save goes on.
void tst_SaveAsStopX11::aStopKeyTypedIntoAnotherProgramStopsNothing() {
  const std::unique_ptr<Program> program = startProgram();
  QVERIFY(program);
  RegisterDocument& doc = *program->app->context().document;
  const QByteArray older = Bytes(older_);
  xkeys::ForeignWindow other;
  User user;
  for (int round = 0; round < 2; ++round) {
    const QString target = dir_.filePath(QStringLiteral("Другая программа %1.ks").arg(round));
    QVERIFY(QFile::copy(older_, target));
    const std::string otherWindow = std::to_string(other.id());
    const bool asked = saveAs(program->frame, user, target, [&](QMessageBox* box) {
      QAbstractButton* yes = box->button(QMessageBox::Yes);
      const QPoint at = yes->mapToGlobal(yes->rect().center());
      const char* const stop = round % 2 ? "ctrl+Break" : "ctrl+Pause";
      user.later([at, otherWindow, stop] {
        Xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        Xdotool({"windowfocus", otherWindow, "key", stop});
      });
    });
    QVERIFY2(asked, "the dialog or its question did not come");
    QTRY_VERIFY_WITH_TIMEOUT(user.idle(), 20000);
    xkeys::WaitForServerEvents();
    QCoreApplication::processEvents();
    const QString status = program->frame->statusText()->text();
    QVERIFY2(status == StatusText(STATUS_SAVED) && Bytes(target) != older && doc.title() == target,
             qPrintable(QStringLiteral("round %1: status \"%2\", register %3").arg(round).arg(status, doc.title())));
    program->frame->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(program->frame));
  }
}

QTEST_MAIN(tst_SaveAsStopX11)
#include "save_as_stop_x11_test.moc"
