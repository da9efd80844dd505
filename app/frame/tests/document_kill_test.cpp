// The register document killed at any moment of a command (document_kill_child
// runs it in a process of its own): opening a register, "Сохранить",
// "Сохранить как" over another register, and the exit's save. Whatever the
// moment, the next program opens both files without a question (an owner
// mark left by the killed one is recognised and replaced), each file is
// whole (the old register or the new one), and once the next program has
// opened and closed them nothing is left beside them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <set>

#include "document/app_context.h"
#include "document/users.h"
#include "files/owner_mark.h"
#include "ks_client/objects.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record.h"
#include "schema/schema.h"
#include "server_link/server_session.h"

extern char** environ;

using namespace shell;

namespace {

bool AddCards(IKSDataset* ds, int n) {
  ComPtr<IKSMatrix> patients = ks_client::Matrix(ds, 1);
  for (int i = 0; i < n; ++i) {
    ComPtr<IKSRecord> card;
    if (!patients || patients->CreateRecord(card.Put()) != S_OK || patients->AddRecord(card.Get()) != S_OK)
      return false;
  }
  return true;
}

// How a run of the child ended.
struct Run {
  bool killed = false;  // at its stop
  bool done = false;    // the command ran to its end before the stop
  long steps = 0;       // when done: the steps it saw
};

}  // namespace

class tst_DocumentKill : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void aKillAtAnyMomentLeavesNoMarkInTheWayAndTheFilesWhole_data();
  void aKillAtAnyMomentLeavesNoMarkInTheWayAndTheFilesWhole();

 private:
  // A register of `cards` cards with the user "Врач" (password "пароль").
  bool makeRegister(const QString& path, int cards);
  Run runChild(const QString& command, const QString& stop);
  // The cards of a register as the next program opens it: -1 when it does
  // not open, or asks anything.
  long openedCards(const QString& path, QStringList* asked);

  QTemporaryDir dir_;
  QString base_, other_, register_, target_;
};

bool tst_DocumentKill::makeRegister(const QString& path, int cards) {
  ComPtr<IKSSession> session;
  if (CreateServerSession(kServerLibrary, session.Put()) != S_OK) return false;
  ComPtr<IKSDataset> ds;
  session->AddDataset(nullptr, ds.Put());
  schema::BuildStandardSchema(ds.Get(), nullptr, nullptr);
  schema::DefineComputedIndicators(ds.Get());
  if (!AddCards(ds.Get(), cards)) return false;
  WriteUsers(ds.Get(), {{"Врач", HashPassword("пароль"), 0}});
  const bool saved = ds->Save(ToBstr(path).GetBSTR()) == S_OK;
  session->RemoveDataset(ds.Get());
  return saved;
}

void tst_DocumentKill::initTestCase() {
  base_ = dir_.filePath("base.ks");
  other_ = dir_.filePath("other.ks");
  QVERIFY(makeRegister(base_, 2));
  QVERIFY(makeRegister(other_, 5));
  QVERIFY(QDir(dir_.path()).mkdir("work"));
  register_ = dir_.filePath("work/Регистр.ks");
  target_ = dir_.filePath("work/Цель.ks");
}

Run tst_DocumentKill::runChild(const QString& command, const QString& stop) {
  Run run;
  int pipe[2];
  if (::pipe(pipe) != 0) return run;
  const std::string program = QCoreApplication::applicationDirPath().toStdString() + "/frame_document_kill_child";
  const std::string fd = std::to_string(pipe[1]);
  const QByteArray c = command.toUtf8(), r = QFile::encodeName(register_), t = QFile::encodeName(target_),
                   s = stop.toUtf8();
  char* const args[] = {const_cast<char*>(program.c_str()), const_cast<char*>(c.constData()),
                        const_cast<char*>(r.constData()),   const_cast<char*>(t.constData()),
                        const_cast<char*>(s.constData()),   const_cast<char*>(fd.c_str()),
                        nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, program.c_str(), nullptr, nullptr, args, environ);
  ::close(pipe[1]);
  if (spawned != 0) {
    ::close(pipe[0]);
    return run;
  }
  std::string told;
  for (;;) {
    pollfd p{pipe[0], POLLIN, 0};
    if (poll(&p, 1, 120000) <= 0) break;  // a child that hangs fails the run
    char buffer[64];
    const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    told.append(buffer, static_cast<std::size_t>(n));
    if (told[0] != 'd') break;  // at its stop
  }
  ::close(pipe[0]);
  if (!told.empty() && told[0] != 'd') {
    kill(child, SIGKILL);
    run.killed = true;
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!run.killed && WIFEXITED(status) && WEXITSTATUS(status) == 0 && told.size() > 1 && told[0] == 'd') {
    run.done = true;
    run.steps = std::atol(told.c_str() + 1);
  }
  return run;
}

long tst_DocumentKill::openedCards(const QString& path, QStringList* asked) {
  toolkit::ScriptedPrompt prompt;
  RecordingLauncher launcher;
  AppContext app(prompt, launcher);
  if (CreateServerSession(kServerLibrary, app.session.Put()) != S_OK) return -1;
  app.settings.isDoublesCheck = false;
  app.makeDocument();
  app.document->askCredentials = [] { return std::optional<Credentials>(Credentials{"Врач", "пароль"}); };
  const bool opened = app.document->loadRegister(path, nullptr, false);
  *asked << prompt.questions << prompt.messageTexts();
  const long cards = opened ? app.document->cardCount() : -1;
  app.document->closeRegister();
  return cards;
}

void tst_DocumentKill::aKillAtAnyMomentLeavesNoMarkInTheWayAndTheFilesWhole_data() {
  QTest::addColumn<QString>("command");
  QTest::addColumn<QStringList>("points");
  QTest::newRow("open") << "open" << QStringList{"mark.before-place", "mark.before-update"};
  QTest::newRow("save") << "save" << QStringList{};
  QTest::newRow("save as") << "saveas" << QStringList{"mark.before-place", "mark.before-remove"};
  QTest::newRow("exit") << "exit" << QStringList{"mark.before-remove"};
}

void tst_DocumentKill::aKillAtAnyMomentLeavesNoMarkInTheWayAndTheFilesWhole() {
  QFETCH(QString, command);
  QFETCH(QStringList, points);
  const auto reset = [&] {
    QDir work(dir_.filePath("work"));
    for (const QString& name : work.entryList(QDir::Files | QDir::Hidden | QDir::System)) work.remove(name);
    QVERIFY(QFile::copy(base_, register_));
    QVERIFY(QFile::copy(other_, target_));
  };
  // The steps of the whole command.
  reset();
  const Run whole = runChild(command, "count");
  QVERIFY(whole.done);
  QVERIFY(whole.steps > 10);
  // The stops: the named moments of the marks, the first and last steps, and
  // a spread over the rest.
  std::set<long> steps{1, 2, 3, whole.steps - 2, whole.steps - 1, whole.steps};
  for (long k = 1; k <= whole.steps; k += std::max(1L, whole.steps / 12)) steps.insert(k);
  QStringList stops = points.replaceInStrings(QRegularExpression("^"), "point:");
  for (long k : steps) stops << QStringLiteral("step:%1").arg(k);
  int killed = 0;
  for (const QString& stop : stops) {
    reset();
    const Run run = runChild(command, stop);
    QVERIFY2(run.killed || run.done, qPrintable(stop + ": the command failed"));
    killed += run.killed ? 1 : 0;
    // Nobody holds either file now.
    QCOMPARE(files::OwnerMark::Holder(register_.toStdString(), nullptr), 0);
    QCOMPARE(files::OwnerMark::Holder(target_.toStdString(), nullptr), 0);
    // The next program opens them without a question, each whole: the
    // register as it was or with the card the command added (Save As
    // leaves it as it was), the target as it was or the register saved.
    QStringList asked;
    const long cards = openedCards(register_, &asked);
    const bool savedToRegister = command == "save" || command == "exit";
    QVERIFY2(cards == 2 || (savedToRegister && cards == 3), qPrintable(QStringLiteral("%1: %2 cards").arg(stop).arg(cards)));
    if (run.done && savedToRegister) QCOMPARE(cards, 3L);
    const long targetCards = openedCards(target_, &asked);
    QVERIFY2(targetCards == 5 || (command == "saveas" && targetCards == 3),
             qPrintable(QStringLiteral("%1: %2 cards in the target").arg(stop).arg(targetCards)));
    if (run.done && command == "saveas") QCOMPARE(targetCards, 3L);
    QVERIFY2(asked.isEmpty(), qPrintable(stop + ": " + asked.join(" | ")));
    // Nothing left beside them: no mark, no temporary file of a killed
    // save (the loads removed them).
    QCOMPARE(QDir(dir_.filePath("work")).entryList(QDir::Files | QDir::Hidden | QDir::System),
             (QStringList{"Регистр.ks", "Цель.ks"}));
  }
  QVERIFY(killed > stops.size() / 2);
}

QTEST_MAIN(tst_DocumentKill)
#include "document_kill_test.moc"
