// The program as a child process: without its data server library it shows
// the start-up message and ends with exit code 1; with "--embedding" it ends
// at once with exit code 0 and shows nothing; a file on the command line that
// is not a register ends start-up with the load message and exit code 1.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct Run {
  int exitCode = -1;
  QString log;
};

Run RunProgram(const QString& program, const QStringList& args, const QTemporaryDir& home) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_CONFIG_HOME", home.filePath("config"));
  env.insert("XDG_DATA_HOME", home.filePath("data"));
  env.insert("VANTREL_PROMPT_LOG", home.filePath("prompt.log"));
  env.remove("LD_LIBRARY_PATH");
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(program, args);
  Run r;
  if (!p.waitForFinished(20000)) {
    p.kill();
    p.waitForFinished();
    return r;
  }
  r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
  QFile log(home.filePath("prompt.log"));
  if (log.open(QIODevice::ReadOnly)) r.log = QString::fromUtf8(log.readAll());
  return r;
}

}  // namespace

class tst_StartupProcess : public QObject {
  Q_OBJECT
 private slots:
  void missingServerLibraryEndsWithCode1();
  void embeddingEndsAtOnce();
  void badRegisterEndsStartUp();
};

void tst_StartupProcess::missingServerLibraryEndsWithCode1() {
  // The program alone in a folder: libtessel.so is not beside it and not on
  // the loader's path.
  QTemporaryDir home;
  const QString lonely = home.filePath("vantrelregister");
  QVERIFY(QFile::copy(VANTREL_PROGRAM, lonely));
  Run r = RunProgram(lonely, {}, home);
  QCOMPARE(r.exitCode, 1);
  QCOMPARE(r.log, QString("message: Не зарегистрирован PernixServer (tessel.dll) - работа приложения невозможна.\n"));
}

void tst_StartupProcess::embeddingEndsAtOnce() {
  QTemporaryDir home;
  Run r = RunProgram(VANTREL_PROGRAM, {"--embedding"}, home);
  QCOMPARE(r.exitCode, 0);
  QCOMPARE(r.log, QString());
  r = RunProgram(VANTREL_PROGRAM, {"-Embedding"}, home);
  QCOMPARE(r.exitCode, 0);
}

void tst_StartupProcess::badRegisterEndsStartUp() {
  QTemporaryDir home;
  const QString bad = home.filePath("bad.ks");
  QFile f(bad);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write("this is not a register");
  f.close();
  Run r = RunProgram(VANTREL_PROGRAM, {bad}, home);
  QCOMPARE(r.exitCode, 1);
  // Without the installation's dictionaries the program says so first.
  QVERIFY2(r.log.contains("message: Ошибка при загрузке."), qPrintable(r.log));
}

QTEST_MAIN(tst_StartupProcess)
#include "startup_process_test.moc"
