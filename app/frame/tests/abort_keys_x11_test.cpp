// Ctrl+Pause and Ctrl+Break on the real main window through a real X server:
// the key is pressed with xdotool on a virtual X display while the operation
// runs, either from inside the operation at a step in its middle, or from
// another thread at a moment that has nothing to do with the steps (most
// often while the data server computes between two of them), as a user
// presses it. With the standard keyboard map Ctrl+Pause arrives as the key
// symbol Break. A register load stops and leaves the register that was open
// before, unchanged; a run of all 93 standard reports stops and shows the
// reports made before the key; a card output stops and shows the cards
// written before it. A key pressed while one operation ends is not taken by
// the next. Registers from the generator.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStackedWidget>
#include <QProcess>
#include <QRadioButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "analysis/card_info.h"
#include "analysis/card_info_form.h"
#include "analysis/report_definitions.h"
#include "analysis/reports_form.h"
#include "analysis/reports_list.h"
#include "analysis/web_view.h"
#include "document/register_document.h"
#include "document/status_line.h"
#include "document/users.h"
#include "exchange/register_merge_command.h"
#include "frame/application.h"
#include "frame/hosted_views.h"
#include "frame/main_frame.h"
#include "indicators/indicator_tree_view.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"
#include "toolkit/progress_controller.h"
#include "toolkit/small_controls.h"
#include "toolkit/tests/x_keys.h"

using namespace shell;
using namespace RegisterCodes;

namespace {

// The register open before the load, and the larger one whose load is
// stopped (its load lasts a few tenths of a second, the reports on it and
// its card output about a second each).
constexpr long kSmallCards = 20;
constexpr long kCards = 30000;
// The register with a user: its generated cards include duplicates (cards
// born on one day with one name pair up).
constexpr long kGuardedCards = 3000;

long CardCount(IKSDataset* ds) {
  ComPtr<IKSMatrix> m;
  if (!ds || ds->GetMatrix(MATRIX_PATIENTS, m.Put()) != S_OK || !m) return -1;
  com::LONG n = 0;
  m->GetRecordsCount(&n);
  return n;
}

long DatasetsCount(Application& app) {
  LONG n = -1;
  app.context().session->GetDatasetsCount(&n);
  return n;
}

// Presses `keys` through the X server once the main window's progress bar
// has shown `ranges` ranges and then `steps` steps of the last one (or, with
// a `share` above 0, once the bar stands at that share of its range); the
// key is pressed from inside the running operation, so it comes while the
// operation runs.
class KeyDuringProgress {
 public:
  KeyDuringProgress(MainFrame* frame, QString keys, int ranges, int steps, double share = 0)
      : frame_(frame), keys_(std::move(keys)), ranges_(ranges), steps_(steps), share_(share) {
    QProgressBar* bar = frame->progressBar();
    connection_ = QObject::connect(bar, &QProgressBar::valueChanged, bar, [this, bar](int value) {
      if (pressed) return;
      if (value == bar->minimum()) ++rangesSeen;
      if (share_ > 0) {
        const double span = double(bar->maximum()) - bar->minimum();
        if (span <= 0 || value - bar->minimum() < share_ * span) return;
      } else if (rangesSeen < ranges_ || value - bar->minimum() < steps_) {
        return;
      }
      pressed = true;
      atValue = value;
      atMaximum = bar->maximum();
      failure = xkeys::Press(frame_, keys_);
    });
  }
  ~KeyDuringProgress() { QObject::disconnect(connection_); }
  KeyDuringProgress(const KeyDuringProgress&) = delete;
  KeyDuringProgress& operator=(const KeyDuringProgress&) = delete;

  bool pressed = false;
  int rangesSeen = 0;
  int atValue = -1;
  int atMaximum = -1;
  QString failure;

 private:
  MainFrame* frame_;
  QString keys_;
  int ranges_;
  int steps_;
  double share_;
  QMetaObject::Connection connection_;
};

using Clock = std::chrono::steady_clock;

// The number of key presses xdotool makes for `keys` ("ctrl+Pause": two).
int PressCount(const QString& keys) { return int(keys.count('+')) + 1; }

// Reads from `fd` up to the end of a line; false at the end of the input or
// when no line came within half a minute (a program that hangs).
bool ReadLine(int fd) {
  const auto end = Clock::now() + std::chrono::seconds(30);
  char c = 0;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
  }
}

// Presses `keys` on the window of `widget` through the X server `after` the
// call, from another thread: a moment that has nothing to do with the
// operation's steps, as a user's key comes (most often while the data server
// computes between two steps). xdotool runs from the start and reads its
// commands from a pipe, so that the key goes to the server the moment the
// line is written; the call returns once xdotool has answered a first query
// (it is connected to the server and has given the window the focus), and
// `after` counts from there. A query of the pointer follows the key: its
// answer, read back, tells that the X server has taken the key.
class KeyFromThread {
 public:
  KeyFromThread(const QWidget* widget, const QString& keys, std::chrono::microseconds after) {
    int in[2];
    int out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    char name[] = "xdotool";
    char dash[] = "-";
    char* argv[] = {name, dash, nullptr};
    const bool spawned = posix_spawnp(&pid_, "xdotool", &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toXdotool_ = in[1];
    fromXdotool_ = out[0];
    if (!spawned) {
      pid_ = -1;
      return;
    }
    const std::string focus = "windowfocus " +
                              std::to_string(static_cast<unsigned long long>(widget->window()->winId())) +
                              "\ngetmouselocation\n";
    if (!writeAll(focus) || !ReadLine(fromXdotool_)) return;
    const std::string line = "key " + keys.toStdString() + "\ngetmouselocation\n";
    const auto at = Clock::now() + after;
    thread_ = std::thread([this, line, at] {
      std::this_thread::sleep_until(at);
      written_ = writeAll(line);
      if (written_) answered_ = ReadLine(fromXdotool_);
    });
  }
  ~KeyFromThread() { join(); }
  KeyFromThread(const KeyFromThread&) = delete;
  KeyFromThread& operator=(const KeyFromThread&) = delete;

  // Waits for the key and for xdotool to end; its exit status (0: pressed).
  int join() {
    if (thread_.joinable()) thread_.join();
    if (toXdotool_ >= 0) close(toXdotool_);
    toXdotool_ = -1;
    if (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, 0) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    if (fromXdotool_ >= 0) close(fromXdotool_);
    fromXdotool_ = -1;
    return written_ && answered_ ? status_ : -1;
  }

 private:
  bool writeAll(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(toXdotool_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

  pid_t pid_ = -1;
  int toXdotool_ = -1;
  int fromXdotool_ = -1;
  std::thread thread_;
  bool written_ = false;
  bool answered_ = false;
  int status_ = -1;
};

// The order of a key's arrival in the program and of the steps of the
// operation it is to stop, kept while alive. The key has come once all its
// presses have been handed over to the program as the X server sends them
// (before Qt sees them); the operation's steps are those of its range (the
// range that ends at `high`; 0: that of the first step made while a command
// runs, once this is made), counted when they come after the key in the
// command that ran when the key came. A key handed over while a command
// runs belongs to it, whichever of its phases reads it: the operation's
// next step either does not come or comes to an operation told to stop.
class KeyAmongSteps {
 public:
  KeyAmongSteps(toolkit::ProgressController& progress, int presses, int high)
      : progress_(progress), presses_(presses), high_(high), previous_(progress.stepObserver) {
    progress_.stepObserver = [this] {
      if (previous_) previous_();
      if (!progress_.busy()) return;
      if (high_ == 0) high_ = progress_.high();
      if (came_ && duringCommand_ && progress_.commandCount() == command_ && progress_.high() == high_)
        ++stepsAfterKey_;
    };
    keys_.onPress = [this] {
      if (came_ || keys_.count() < presses_) return;
      came_ = true;
      duringCommand_ = progress_.busy();
      command_ = progress_.commandCount();
    };
  }
  ~KeyAmongSteps() { progress_.stepObserver = previous_; }
  KeyAmongSteps(const KeyAmongSteps&) = delete;
  KeyAmongSteps& operator=(const KeyAmongSteps&) = delete;

  bool came() const { return came_; }
  // The operation's steps made after the key came, in its command.
  int stepsAfterKey() const { return stepsAfterKey_; }

 private:
  toolkit::ProgressController& progress_;
  const int presses_;
  int high_;
  const std::function<void()> previous_;
  bool came_ = false;
  bool duringCommand_ = false;
  int command_ = 0;
  int stepsAfterKey_ = 0;
  // Last: it goes first, before what its hook uses.
  xkeys::KeyPressCounter keys_;
};

// The moments a progress bar showed its first and its last value of a
// range that ends at `maximum` (0: of the first range it shows).
class BarTimes {
 public:
  BarTimes(QProgressBar* bar, int maximum) {
    connection_ = QObject::connect(bar, &QProgressBar::valueChanged, bar, [this, bar, maximum](int) mutable {
      if (maximum == 0) maximum = bar->maximum();
      if (bar->maximum() != maximum) return;
      if (first == Clock::time_point{}) first = Clock::now();
      last = Clock::now();
    });
  }
  ~BarTimes() { QObject::disconnect(connection_); }
  Clock::time_point first{};
  Clock::time_point last{};

 private:
  QMetaObject::Connection connection_;
};

std::chrono::microseconds Share(Clock::duration d, double share) {
  return std::chrono::microseconds(
      static_cast<long long>(std::chrono::duration<double, std::micro>(d).count() * share));
}

// Presses `keys` on the window of `widget` from another thread at a third of
// `time` (the operation's time without the key) while `run` runs; `run`
// answers whether the operation went on to its end. The steps of the
// operation's range (`high`, as KeyAmongSteps takes it) are counted by
// `progress`. An operation that went on to its end after the program had
// the key in one of its steps fails; one step after the key is allowed,
// since an operation may close with a step after which nothing stops it
// (the run of the reports moves its bar to the end of the last report once
// that report is made). On a loaded machine the key may come only after the
// operation's last step (to the idle window, or in the command's end, which
// takes no key) or before its command began: such a run proves nothing, and
// the try is made again, after `reset`, with the key earlier, six times at
// most. Empty, or what went wrong.
QString PressDuring(toolkit::ProgressController& progress, const QWidget* widget, const QString& keys,
                    Clock::duration time, int high, const std::function<bool()>& run,
                    const std::function<bool()>& reset) {
  constexpr int kTries = 6;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    bool toItsEnd = false;
    bool came = false;
    int stepsAfterKey = 0;
    {
      KeyAmongSteps order(progress, PressCount(keys), high);
      KeyFromThread key(widget, keys, Share(time, 0.3 / (1 << attempt)));
      toItsEnd = run();
      if (key.join() != 0) return QStringLiteral("xdotool did not press the key");
      // A key that came after the operation reaches the idle window now.
      if (!xkeys::DeliverServerEvents()) return QStringLiteral("the X server's events did not come");
      came = order.came();
      stepsAfterKey = order.stepsAfterKey();
    }
    if (!toItsEnd) return {};
    if (stepsAfterKey > 1)
      return QStringLiteral("the program had the key during the operation, which went on to its end (%1 steps "
                            "after the key)")
          .arg(stepsAfterKey);
    qInfo("%s: again, with the key earlier",
          came ? "the program had the key outside the operation's steps" : "the key did not reach the window");
    if (!reset()) return QStringLiteral("the state before the operation could not be made again");
  }
  return QStringLiteral("the program never had the key between the operation's steps, in %1 tries").arg(kTries);
}

// The cells of every variable of matrix 1 as an independent reader
// (olefile) reads them from a register file.
QStringList CardCells(const QString& path) {
  QProcess py;
  py.start("/usr/bin/python3", {QStringLiteral(KS_READER), path});
  if (!py.waitForFinished(60000) || py.exitCode() != 0) return {QStringLiteral("the reader failed")};
  QStringList cells;
  for (const QString& line : QString::fromUtf8(py.readAllStandardOutput()).split('\n'))
    if (line.startsWith("v.1.") && line.contains(".data=")) cells << line;
  return cells;
}

// The HTML view's "Закрыть".
void ClosePageOf(MainFrame* frame) {
  auto* hosted = dynamic_cast<WebModeView*>(frame->modes().view(MODE_WEB));
  if (!hosted) return;
  if (auto* close = hosted->view().widget()->findChild<QPushButton*>("close")) QTest::mouseClick(close, Qt::LeftButton);
}

// PressDuring for a run started by `start` that shows a page: a run went on
// to its end when the status says `doneStatus`; its steps are those of the
// range ending at `high` (0: its first range), and its page is closed before
// the next try.
QString PressDuringRun(MainFrame* frame, toolkit::ProgressController& progress, const QString& keys,
                       Clock::duration time, int high, int doneStatus, const std::function<void()>& start) {
  return PressDuring(
      progress, frame, keys, time, high,
      [&] {
        start();
        return frame->statusText()->text() == StatusText(doneStatus);
      },
      [&] {
        ClosePageOf(frame);
        return true;
      });
}

// The report numbers of the page's blocks ("Таблица N"), in order.
QList<int> PageReports(MainFrame* frame) {
  auto* hosted = dynamic_cast<WebModeView*>(frame->modes().view(MODE_WEB));
  if (!hosted) return {};
  QList<int> numbers;
  static const QRegularExpression table(QStringLiteral("Таблица (\\d+)"));
  for (const QRegularExpressionMatch& m : table.globalMatch(hosted->view().html().plainText()))
    numbers << m.captured(1).toInt();
  return numbers;
}

}  // namespace

class tst_FrameAbortKeysX11 : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void anAbortKeyStopsALoad_data();
  void anAbortKeyStopsALoad();
  void anAbortKeyStopsTheStandardReports_data();
  void anAbortKeyStopsTheStandardReports();
  void anAbortKeyStopsACardOutput_data();
  void anAbortKeyStopsACardOutput();
  void aStoppedProlongationShowsTheStop();
  void aKeyLeftFromOneOperationIsNotTakenByTheNext_data();
  void aKeyLeftFromOneOperationIsNotTakenByTheNext();
  void aKeyBetweenTheLoadAndTheMergeStopsTheMerge();
  void aKeyInTheCheckAfterAMergeStopsTheCheck();
  void aKeyBetweenTheLoadAndItsCheckStopsTheCheck();
  void aKeyAfterTheAnswerToFoldStopsTheFold();

 private:
  std::unique_ptr<Application> start(const QString& path);
  static void keyColumns();
  void saveGenerated(IKSSession* session, IKSDataset* helpers, long cards, std::uint64_t seed, const QString& path);

  QTemporaryDir files_;
  QString small_;
  QString large_;
  QString helpers_;
  // A register with a user: its login comes between its load and what
  // follows it (a merge, the duplicate check).
  QString guarded_;
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<QSettings> settings_;
  toolkit::ScriptedPrompt prompt_;
  RecordingLauncher launcher_;
};

void tst_FrameAbortKeysX11::saveGenerated(IKSSession* session, IKSDataset* helpers, long cards, std::uint64_t seed,
                                          const QString& path) {
  ComPtr<IKSDataset> d = registergen::NewDataset(session);
  registergen::BuildRegister(d.Get(), helpers);
  registergen::FillRegister(d.Get(), cards, seed);
  QCOMPARE(d->Save(ks_client::Bstr(std::string_view(path.toStdString()))), S_OK);
  session->RemoveDataset(d.Get());
}

void tst_FrameAbortKeysX11::initTestCase() {
  const QString why = xkeys::Unavailable();
  if (!why.isEmpty()) QFAIL(qPrintable(why));
  ComPtr<IKSSession> session;
  QCOMPARE(CreateServerSession(kServerLibrary, session.Put()), S_OK);
  ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session.Get());
  small_ = files_.filePath("Малый.ks");
  large_ = files_.filePath("Регистр.ks");
  saveGenerated(session.Get(), helpers.Get(), kSmallCards, 5, small_);
  saveGenerated(session.Get(), helpers.Get(), kCards, 11, large_);
  guarded_ = files_.filePath("Пользователи.ks");
  {
    ComPtr<IKSDataset> d = registergen::NewDataset(session.Get());
    registergen::BuildRegister(d.Get(), helpers.Get());
    registergen::FillRegister(d.Get(), kGuardedCards, 17);
    QCOMPARE(WriteUsers(d.Get(), {UserAccount{QStringLiteral("Admin"), HashPassword(QStringLiteral("пароль")), 0}}),
             S_OK);
    QCOMPARE(d->Save(ks_client::Bstr(std::string_view(guarded_.toStdString()))), S_OK);
    session->RemoveDataset(d.Get());
  }
  helpers_ = files_.filePath("Helpers.ks");
  QCOMPARE(helpers->Save(ks_client::Bstr(std::string_view(helpers_.toStdString()))), S_OK);
  session->RemoveDataset(helpers.Get());
}

void tst_FrameAbortKeysX11::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  settings_ = std::make_unique<QSettings>(dir_->filePath("Glebe.conf"), QSettings::IniFormat);
  // No duplicate check at load (the generated cards born on one day pair
  // up): the load is what is stopped here.
  settings_->setValue("Settings/IsDoublesCheck", false);
  QDir().mkpath(dir_->filePath("ДАННЫЕ"));
  QVERIFY(QFile::copy(helpers_, dir_->filePath("ДАННЫЕ/Helpers.ks")));
  QVERIFY(QFile::copy(small_, dir_->filePath("Малый.ks")));
  QVERIFY(QFile::copy(large_, dir_->filePath("Регистр.ks")));
  QVERIFY(QFile::copy(guarded_, dir_->filePath("Пользователи.ks")));
  prompt_ = toolkit::ScriptedPrompt{};
}

void tst_FrameAbortKeysX11::cleanup() { settings_.reset(); }

std::unique_ptr<Application> tst_FrameAbortKeysX11::start(const QString& path) {
  auto app = std::make_unique<Application>(prompt_, launcher_, *settings_, dir_->filePath("ДАННЫЕ"));
  std::optional<int> code = app->start({path});
  if (code.has_value()) qWarning("start-up ended with %d", *code);
  MainFrame* frame = app->frame();
  // Events pumped every 10 ms: the operations on the test registers last a
  // fraction of a second, and their bars are to stand at many places.
  app->context().progress.setPumpInterval(10);
  frame->show();
  frame->activateWindow();
  if (!QTest::qWaitForWindowActive(frame)) qWarning("the main window did not become active");
  return app;
}

// The keys and the moment: `share` > 0 presses the key from inside the
// operation once its progress bar stands at that share of its range (a step
// in the middle); 0 presses it from another thread at a moment of the
// operation's time.
void tst_FrameAbortKeysX11::keyColumns() {
  QTest::addColumn<QString>("keys");
  QTest::addColumn<double>("share");
  QTest::newRow("Ctrl+Pause at a middle step") << QStringLiteral("ctrl+Pause") << 0.4;
  QTest::newRow("Ctrl+Break at a middle step") << QStringLiteral("ctrl+Break") << 0.6;
  QTest::newRow("Ctrl+Pause between steps") << QStringLiteral("ctrl+Pause") << 0.0;
  QTest::newRow("Ctrl+Break between steps") << QStringLiteral("ctrl+Break") << 0.0;
}

void tst_FrameAbortKeysX11::anAbortKeyStopsALoad_data() { keyColumns(); }

// File > Open of the larger register while the smaller one is open.
void tst_FrameAbortKeysX11::anAbortKeyStopsALoad() {
  QFETCH(QString, keys);
  QFETCH(double, share);
  auto app = start(dir_->filePath("Малый.ks"));
  MainFrame* frame = app->frame();
  RegisterDocument& doc = *app->context().document;
  QVERIFY(doc.isOpen());
  IKSDataset* before = doc.dataset();
  QString title = frame->windowTitle();
  long datasets = DatasetsCount(*app);
  QCOMPARE(CardCount(before), kSmallCards);
  bool ok = true;
  if (share > 0) {
    prompt_.answers = {toolkit::Answer::No, toolkit::Answer::No};  // should a save be asked
    KeyDuringProgress key(frame, keys, 1, 0, share);
    ok = frame->openRegister(dir_->filePath("Регистр.ks"));
    QVERIFY2(key.failure.isEmpty(), qPrintable(key.failure));
    QVERIFY(key.pressed);
    QVERIFY2(key.atValue > key.atMaximum / 10 && key.atValue < key.atMaximum,
             qPrintable(QString("the key came at step %1 of %2").arg(key.atValue).arg(key.atMaximum)));
  } else {
    // The data server's load alone, to know its time: the key comes at a
    // third of it, while the server reads. The load's steps are those of
    // the first range of the open.
    Clock::duration serverLoad{};
    {
      ComPtr<IKSDataset> d;
      QCOMPARE(app->context().session->AddDataset(nullptr, d.Put()), S_OK);
      const auto t0 = Clock::now();
      QCOMPARE(d->Load(ks_client::Bstr(std::string_view(dir_->filePath("Регистр.ks").toStdString()))), S_OK);
      serverLoad = Clock::now() - t0;
      app->context().session->RemoveDataset(d.Get());
    }
    qInfo("the server's load: %.0f ms", std::chrono::duration<double, std::milli>(serverLoad).count());
    const QString failure = PressDuring(
        app->context().progress, frame, keys, serverLoad, 0,
        [&] {
          prompt_.answers = {toolkit::Answer::No, toolkit::Answer::No};
          ok = frame->openRegister(dir_->filePath("Регистр.ks"));
          return ok;
        },
        [&] {
          prompt_.answers = {toolkit::Answer::No, toolkit::Answer::No};
          if (!frame->openRegister(dir_->filePath("Малый.ks"))) return false;
          before = doc.dataset();
          title = frame->windowTitle();
          datasets = DatasetsCount(*app);
          return true;
        });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
  }
  QVERIFY(!ok);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  QCOMPARE(frame->statusText()->text(), QStringLiteral("Процесс прерван пользователем"));
  // The bar may still show the loading of the page of the reports made; it
  // goes once the page is laid out.
  QTRY_VERIFY_WITH_TIMEOUT(!frame->progressBar()->isVisible(), 30000);
  QVERIFY(!app->context().progress.serverAbortable());
  QVERIFY(!app->context().progress.busy());
  // The register as before the load: the same dataset with its cards, and
  // the stopped load's dataset gone from the session.
  QVERIFY(doc.isOpen());
  QCOMPARE(doc.dataset(), before);
  QCOMPARE(CardCount(doc.dataset()), kSmallCards);
  QCOMPARE(frame->windowTitle(), title);
  QCOMPARE(DatasetsCount(*app), datasets);
  // Its cells, written out and read by an independent reader, are those of
  // its file.
  const QString kept = dir_->filePath("сохранен.ks");
  QCOMPARE(before->Save(ks_client::Bstr(std::string_view(kept.toStdString()))), S_OK);
  const QStringList cells = CardCells(dir_->filePath("Малый.ks"));
  QVERIFY(cells.size() > 10);
  QCOMPARE(CardCells(kept), cells);
  // Without the key the load runs to its end.
  prompt_.answers = {toolkit::Answer::No, toolkit::Answer::No};
  QVERIFY(frame->openRegister(dir_->filePath("Регистр.ks")));
  QCOMPARE(CardCount(doc.dataset()), kCards);
  QCOMPARE(frame->statusText()->text(), StatusText(STATUS_REGISTER_LOADED));
  app->shutDown();
}

void tst_FrameAbortKeysX11::anAbortKeyStopsTheStandardReports_data() { keyColumns(); }

// "Выбрать все" and "Выполнить" in the reports mode.
void tst_FrameAbortKeysX11::anAbortKeyStopsTheStandardReports() {
  QFETCH(QString, keys);
  QFETCH(double, share);
  auto app = start(dir_->filePath("Регистр.ks"));
  MainFrame* frame = app->frame();
  QCOMPARE(CardCount(app->context().document->dataset()), kCards);
  frame->runCommand(ID_MODE_REPORTS);
  auto* form = qobject_cast<analysis::ReportsForm*>(frame->findChild<QStackedWidget*>()->currentWidget());
  QVERIFY(form);
  QTest::mouseClick(form->findChild<QPushButton*>("selectAll"), Qt::LeftButton);
  int ticked = 0;
  for (int t : form->list()->ticks().ticks()) ticked += t ? 1 : 0;
  QCOMPARE(ticked, analysis::kReportCount);
  auto* execute = form->findChild<QPushButton*>("execute");
  // The generated register has no population data: "Да" to go on without.
  const std::deque<toolkit::Answer> goOn = {toolkit::Answer::Yes, toolkit::Answer::Yes, toolkit::Answer::Yes};
  if (share > 0) {
    // The run's bar covers all the ticked reports, a step a report.
    prompt_.answers = goOn;
    KeyDuringProgress key(frame, keys, 1, 0, share);
    QTest::mouseClick(execute, Qt::LeftButton);
    QVERIFY2(key.failure.isEmpty(), qPrintable(key.failure));
    QVERIFY2(key.pressed, qPrintable(QString("ranges seen: %1").arg(key.rangesSeen)));
  } else {
    // A whole run first (the computed indicators are computed in it), then
    // the time of a run, and the key at a third of that time.
    prompt_.answers = goOn;
    QTest::mouseClick(execute, Qt::LeftButton);
    ClosePageOf(frame);
    prompt_.answers = goOn;
    const auto t0 = Clock::now();
    QTest::mouseClick(execute, Qt::LeftButton);
    const Clock::duration run = Clock::now() - t0;
    QCOMPARE(frame->statusText()->text(), StatusText(STATUS_CALC_DONE));
    QCOMPARE(PageReports(frame).size(), analysis::kReportCount);
    ClosePageOf(frame);
    const QString failure = PressDuringRun(frame, app->context().progress, keys, run, 0, STATUS_CALC_DONE, [&] {
      prompt_.answers = goOn;
      QTest::mouseClick(execute, Qt::LeftButton);
    });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
  }
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  QCOMPARE(frame->statusText()->text(), QStringLiteral("Процесс прерван пользователем"));
  // The bar may still show the loading of the page of the reports made; it
  // goes once the page is laid out.
  QTRY_VERIFY_WITH_TIMEOUT(!frame->progressBar()->isVisible(), 30000);
  QVERIFY(!app->context().progress.serverAbortable());
  QVERIFY(!app->context().progress.busy());
  // The reports made before the key are shown, in order, and not the rest.
  QCOMPARE(frame->modes().currentMode(), int(MODE_WEB));
  const QList<int> shown = PageReports(frame);
  QVERIFY2(!shown.isEmpty() && shown.size() < analysis::kReportCount, qPrintable(QString::number(shown.size())));
  for (int i = 0; i < shown.size(); ++i) QCOMPARE(shown[i], i + 1);
  // The page itself says that it is not complete.
  auto* hosted = dynamic_cast<WebModeView*>(frame->modes().view(MODE_WEB));
  const QString text = hosted->view().html().plainText().trimmed();
  const QString line = QStringLiteral("Расчет отчетов прерван пользователем: выполнено %1 из %2.")
                           .arg(shown.size())
                           .arg(analysis::kReportCount);
  QVERIFY2(text.startsWith(line), qPrintable(text.left(200)));
  app->shutDown();
}

void tst_FrameAbortKeysX11::anAbortKeyStopsACardOutput_data() { keyColumns(); }

// "Информация по картам": five indicators of every card, cards by
// indicators, and "Выполнить".
void tst_FrameAbortKeysX11::anAbortKeyStopsACardOutput() {
  QFETCH(QString, keys);
  QFETCH(double, share);
  auto app = start(dir_->filePath("Регистр.ks"));
  MainFrame* frame = app->frame();
  frame->runCommand(ID_MODE_CARD_INFO);
  auto* form = qobject_cast<analysis::CardInfoForm*>(frame->findChild<QStackedWidget*>()->currentWidget());
  QVERIFY(form);
  indicators::IndicatorTreeView* list = form->indicatorList();
  std::vector<int> leaves;
  list->tree().collectLeaves(-1, &leaves);
  IKSDataset* ds = app->context().document->dataset();
  std::vector<IKSVariable*> wanted;
  std::vector<ComPtr<IKSVariable>> held;
  for (LONG code : {PAT_SURNAME, PAT_FIRST_NAME, PAT_SEX, PAT_BIRTH_DATE, PAT_SETTLEMENT}) {
    ComPtr<IKSMatrix> m;
    ComPtr<IKSVariable> v;
    QCOMPARE(ds->GetMatrix(MATRIX_PATIENTS, m.Put()), S_OK);
    QCOMPARE(m->GetVariable(code, v.Put()), S_OK);
    wanted.push_back(v.Get());
    held.push_back(v);
  }
  for (int row : leaves)
    for (IKSVariable* v : wanted)
      if (list->tree().item(row).variable() == v) list->toggleCheck(row);
  QCOMPARE(form->chosenIndicators().size(), wanted.size());
  form->scopeRadio(analysis::SCOPE_ALL)->setChecked(true);
  form->layoutRadio(analysis::LAYOUT_DOCS_BY_INDICATORS)->setChecked(true);
  if (share > 0) {
    // A step a card.
    KeyDuringProgress key(frame, keys, 1, 0, share);
    QTest::mouseClick(form->runButton(), Qt::LeftButton);
    QVERIFY2(key.failure.isEmpty(), qPrintable(key.failure));
    QVERIFY(key.pressed);
    QVERIFY2(key.atValue < key.atMaximum, "the key came at the output's last step");
  } else {
    // The time of a whole output (its bar, a step a card; the page is
    // shown after it), then the key at a third of it.
    Clock::duration run{};
    {
      BarTimes bar(frame->progressBar(), int(kCards) + 1);
      const auto t0 = Clock::now();
      QTest::mouseClick(form->runButton(), Qt::LeftButton);
      run = bar.last - t0;
    }
    QCOMPARE(frame->statusText()->text(), StatusText(STATUS_OUTPUT_DONE));
    ClosePageOf(frame);
    const QString failure = PressDuringRun(frame, app->context().progress, keys, run, int(kCards) + 1,
                                           STATUS_OUTPUT_DONE,
                                           [&] { QTest::mouseClick(form->runButton(), Qt::LeftButton); });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
  }
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  QCOMPARE(frame->statusText()->text(), QStringLiteral("Процесс прерван пользователем"));
  // The bar may still show the loading of the page of the cards written; it
  // goes once the page is laid out.
  QTRY_VERIFY_WITH_TIMEOUT(!frame->progressBar()->isVisible(), 30000);
  QCOMPARE(frame->statusText()->text(), QStringLiteral("Процесс прерван пользователем"));
  QVERIFY(!app->context().progress.busy());
  app->shutDown();
}

// "Общая пролонгация" in the card view, Ctrl+Pause half way: the running
// text gives way to the stop and the observation period pane is back.
void tst_FrameAbortKeysX11::aStoppedProlongationShowsTheStop() {
  auto app = start(dir_->filePath("Регистр.ks"));
  MainFrame* frame = app->frame();
  frame->runCommand(ID_MODE_CARD_ENTRY);
  QCOMPARE(frame->modes().currentMode(), int(MODE_CARD_ENTRY));
  const int periodEnd = app->context().periodEnd;
  prompt_.answers = {toolkit::Answer::Ok};
  {
    KeyDuringProgress key(frame, QStringLiteral("ctrl+Pause"), 1, 0, 0.5);
    frame->runCommand(ID_PROLONG_ALL);
    QVERIFY2(key.failure.isEmpty(), qPrintable(key.failure));
    QVERIFY(key.pressed);
  }
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  QCOMPARE(frame->statusText()->text(), QStringLiteral("Процесс прерван пользователем"));
  QVERIFY(!frame->progressBar()->isVisible());
  QVERIFY(frame->periodPane());
  QVERIFY(frame->periodPane()->isVisible());
  QCOMPARE(app->context().periodEnd, periodEnd);
  app->shutDown();
}

void tst_FrameAbortKeysX11::aKeyLeftFromOneOperationIsNotTakenByTheNext_data() {
  QTest::addColumn<bool>("withProgress");
  // An operation that reads no keys (its work never pumps events).
  QTest::newRow("after a long operation without progress") << false;
  // The key comes after the last pump of an operation with progress.
  QTest::newRow("after the progress is hidden") << true;
}

// Ctrl+Pause pressed while an operation ends, and not read by it: the next
// operation (File > Open) runs to its end.
void tst_FrameAbortKeysX11::aKeyLeftFromOneOperationIsNotTakenByTheNext() {
  QFETCH(bool, withProgress);
  auto app = start(dir_->filePath("Малый.ks"));
  MainFrame* frame = app->frame();
  toolkit::ProgressController& progress = app->context().progress;
  if (withProgress) {
    frame->setProgressRange(0, 10);
    frame->stepProgress();
    // The key is in the program's connection, not yet read.
    const QString failure = xkeys::Press(frame, QStringLiteral("ctrl+Pause"));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    frame->hideProgress();
  } else {
    toolkit::BusyScope busy(progress);
    const QString failure = xkeys::Press(frame, QStringLiteral("ctrl+Pause"));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
  }
  prompt_.answers = {toolkit::Answer::No, toolkit::Answer::No};
  QVERIFY(frame->openRegister(dir_->filePath("Регистр.ks")));
  QCOMPARE(CardCount(app->context().document->dataset()), kCards);
  QCOMPARE(frame->statusText()->text(), StatusText(STATUS_REGISTER_LOADED));
  QVERIFY(!progress.aborted());
  app->shutDown();
}

// The user's login to the other register, pressing `keys` through the X
// server before it answers: the key comes after the other register's load
// and before anything that follows it has read the keys.
std::function<std::optional<Credentials>()> LoginPressing(const QWidget* window, const QString& keys,
                                                           QString* failure) {
  return [window, keys, failure]() -> std::optional<Credentials> {
    *failure = xkeys::Press(window, keys);
    return Credentials{QStringLiteral("Admin"), QStringLiteral("пароль")};
  };
}

// "Слияние регистров..." of the register with a user into the small one:
// Ctrl+Break pressed at its login, between its load and the merge's steps,
// stops the merge, which leaves the register as it was.
void tst_FrameAbortKeysX11::aKeyBetweenTheLoadAndTheMergeStopsTheMerge() {
  auto app = start(dir_->filePath("Малый.ks"));
  MainFrame* frame = app->frame();
  RegisterDocument& doc = *app->context().document;
  QCOMPARE(CardCount(doc.dataset()), kSmallCards);
  RegisterMergeCommand merge(app->context(), doc.statusLine());
  QString failure;
  merge.askCredentials = LoginPressing(frame, QStringLiteral("ctrl+Break"), &failure);
  merge.askSumPopulation = [] { return false; };
  const QStringList& questions = prompt_.questions;
  prompt_.files = {dir_->filePath("Пользователи.ks")};
  QVERIFY(!merge.run());
  QVERIFY2(failure.isEmpty(), qPrintable(failure));
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  QVERIFY2(questions.isEmpty(), qPrintable(questions.join("\n")));
  QCOMPARE(CardCount(doc.dataset()), kSmallCards);
  QCOMPARE(frame->statusText()->text(), StatusText(STATUS_ABORTED));
  QVERIFY(!frame->progressBar()->isVisible());
  QVERIFY(!app->context().progress.busy());
  app->shutDown();
}

// The same merge, Ctrl+Pause pressed when the duplicate check after it
// begins ("Контроль дублей..."): the cards merged stay, the check stops as
// its own stop leaves it (no question, no log, the stop on the status line,
// which says the registers were merged with their duplicates left).
void tst_FrameAbortKeysX11::aKeyInTheCheckAfterAMergeStopsTheCheck() {
  auto app = start(dir_->filePath("Малый.ks"));
  MainFrame* frame = app->frame();
  RegisterDocument& doc = *app->context().document;
  StatusLine* status = doc.statusLine();
  RegisterMergeCommand merge(app->context(), status);
  merge.askCredentials = [] { return std::optional<Credentials>(Credentials{"Admin", "пароль"}); };
  merge.askSumPopulation = [] { return false; };
  QString failure;
  bool pressed = false;
  const std::function<void()> previous = status->onRangeStarted;
  // The frame's own hook is put back on every way out: by hand once the
  // merge is over, since the status line goes with the program's end below.
  auto hookBack = qScopeGuard([&] { status->onRangeStarted = previous; });
  status->onRangeStarted = [&] {
    if (previous) previous();
    if (pressed || frame->statusText()->text() != StatusText(STATUS_DUPLICATES)) return;
    pressed = true;
    failure = xkeys::Press(frame, QStringLiteral("ctrl+Pause"));
  };
  const QStringList& questions = prompt_.questions;
  prompt_.files = {dir_->filePath("Пользователи.ks")};
  const bool merged = merge.run();
  status->onRangeStarted = previous;
  hookBack.dismiss();
  QVERIFY(merged);
  QVERIFY(pressed);
  QVERIFY2(failure.isEmpty(), qPrintable(failure));
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  QVERIFY2(questions.isEmpty(), qPrintable(questions.join("\n")));
  QCOMPARE(CardCount(doc.dataset()), kSmallCards + kGuardedCards);
  QCOMPARE(frame->statusText()->text(),
           QStringLiteral("Регистры объединены; контроль дублей прерван: дублирующиеся данные не удалены."));
  QVERIFY(!QFile::exists(dir_->filePath("Малый_Doubles.log")));
  QVERIFY(!app->context().progress.busy());
  app->shutDown();
}

// File > Open of the register with a user, the duplicate check on: Ctrl+Break
// pressed at the login, before the load's fix-ups and the check, stops the
// check. The register is open with all its cards; no question, no log.
void tst_FrameAbortKeysX11::aKeyBetweenTheLoadAndItsCheckStopsTheCheck() {
  settings_->setValue("Settings/IsDoublesCheck", true);
  auto app = start(dir_->filePath("Малый.ks"));
  MainFrame* frame = app->frame();
  RegisterDocument& doc = *app->context().document;
  QString failure;
  doc.askCredentials = LoginPressing(frame, QStringLiteral("ctrl+Break"), &failure);
  const QStringList& questions = prompt_.questions;
  prompt_.answers = {toolkit::Answer::No, toolkit::Answer::No};  // should a save be asked
  QVERIFY(frame->openRegister(dir_->filePath("Пользователи.ks")));
  QVERIFY2(failure.isEmpty(), qPrintable(failure));
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  for (const QString& q : questions) QVERIFY2(!q.startsWith(QStringLiteral("При загрузке обнаружено")), qPrintable(q));
  QCOMPARE(CardCount(doc.dataset()), kGuardedCards);
  QCOMPARE(frame->statusText()->text(), StatusText(STATUS_ABORTED));
  QVERIFY(!QFile::exists(dir_->filePath("Пользователи_Doubles.log")));
  QVERIFY(!app->context().progress.busy());
  // Without the key the check finds the duplicates and asks.
  doc.askCredentials = [] { return std::optional<Credentials>(Credentials{"Admin", "пароль"}); };
  prompt_.questions.clear();
  prompt_.answers = {toolkit::Answer::No, toolkit::Answer::No, toolkit::Answer::No};
  QVERIFY(frame->openRegister(dir_->filePath("Пользователи.ks")));
  QVERIFY2(!questions.isEmpty() && questions.last().startsWith(QStringLiteral("При загрузке обнаружено")),
           qPrintable(questions.join("\n")));
  app->shutDown();
}

// File > Open of the register with a user, the duplicate check on, "Да" to
// removing the duplicates: Ctrl+Break pressed as the answer is given, before
// the fold's first step (its preparation on the server), stops the fold.
// Every card stays, nothing is removed, no log; without the key the same
// answer removes the duplicates.
void tst_FrameAbortKeysX11::aKeyAfterTheAnswerToFoldStopsTheFold() {
  settings_->setValue("Settings/IsDoublesCheck", true);
  auto app = start(dir_->filePath("Малый.ks"));
  MainFrame* frame = app->frame();
  RegisterDocument& doc = *app->context().document;
  doc.askCredentials = [] { return std::optional<Credentials>(Credentials{"Admin", "пароль"}); };
  const QString duplicatesQuestion = QStringLiteral("При загрузке обнаружено");
  QString failure;
  bool pressed = false;
  // The answers below use this function's locals: they are taken back on
  // every way out.
  const auto noAnswers = qScopeGuard([this] { prompt_.onAsk = nullptr; });
  prompt_.onAsk = [&](const QString& q) -> std::optional<toolkit::Answer> {
    if (!q.startsWith(duplicatesQuestion)) return toolkit::Answer::No;
    pressed = true;
    failure = xkeys::Press(frame, QStringLiteral("ctrl+Break"));
    return toolkit::Answer::Yes;
  };
  QVERIFY(frame->openRegister(dir_->filePath("Пользователи.ks")));
  QVERIFY(pressed);
  QVERIFY2(failure.isEmpty(), qPrintable(failure));
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  QCOMPARE(CardCount(doc.dataset()), kGuardedCards);
  QCOMPARE(frame->statusText()->text(), StatusText(STATUS_ABORTED));
  QVERIFY(!QFile::exists(dir_->filePath("Пользователи_Doubles.log")));
  QVERIFY(!frame->progressBar()->isVisible());
  QVERIFY(!app->context().progress.busy());
  prompt_.onAsk = [&](const QString& q) -> std::optional<toolkit::Answer> {
    return q.startsWith(duplicatesQuestion) ? toolkit::Answer::Yes : toolkit::Answer::No;
  };
  QVERIFY(frame->openRegister(dir_->filePath("Пользователи.ks")));
  QVERIFY(CardCount(doc.dataset()) < kGuardedCards);
  QVERIFY(QFile::exists(dir_->filePath("Пользователи_Doubles.log")));
  app->shutDown();
}

QTEST_MAIN(tst_FrameAbortKeysX11)
#include "abort_keys_x11_test.moc"
