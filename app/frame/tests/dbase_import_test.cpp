// "Импорт из dBase III..." over the real data server, convertor, Sorrel and
// our ODBC driver, headless: tables written by python3-dbf become the cards of
// a new register; a cancelled or wrong folder keeps the open register;
// an unreadable table (named, with the reason) and a stop leave the new
// register without cards; the File menu's command of the started program runs it.
#include <QDir>
#include <QMap>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <vector>

#include "common/commands.h"
#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "document/status_line.h"
#include "exchange/import_export_services.h"
#include "frame/application.h"
#include "frame/main_frame.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_session.h"
#include "register_file_check.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"

using namespace shell;

namespace {

LONG Records(IKSDataset* ds, LONG matrix) {
  ComPtr<IKSMatrix> m;
  LONG n = 0;
  if (ds->GetMatrix(matrix, m.Put()) == S_OK && m) m->GetRecordsCount(&n);
  return n;
}

// The status bar's view: records the texts; can ask for a stop, once, when a
// text has been shown (for the `stopAfterShowing`th time) and a number of
// steps have followed it.
struct StatusRecorder : StatusView {
  explicit StatusRecorder(toolkit::ProgressController& p) : progress(p) {}
  void setStatusText(const QString& text) override {
    texts << text;
    sinceText = 0;
  }
  void setPeriodPaneVisible(bool) override {}
  void showProgressBar(int, int) override {
    if (!texts.isEmpty()) ++bars[texts.last()];
  }
  void setProgressBarValue(int value) override {
    if (!texts.isEmpty()) values[texts.last()].push_back(value);
    if (onValue) onValue();
    if (!stopAfterText.isEmpty() && !texts.isEmpty() && texts.last() == stopAfterText &&
        texts.count(stopAfterText) == stopAfterShowing && ++sinceText == stopAfterSteps) {
      progress.requestAbort();
      stopAfterText.clear();  // once
      stopped = true;
    }
  }
  void hideProgressBar() override {}
  toolkit::ProgressController& progress;
  QStringList texts;
  QString stopAfterText;
  int stopAfterShowing = 1;
  int stopAfterSteps = 0;
  bool stopped = false;
  int sinceText = 0;
  std::function<void()> onValue;  // at every value shown
  // Under each text: the bars shown and the values.
  QMap<QString, int> bars;
  QMap<QString, std::vector<int>> values;
};

struct HintLog : toolkit::ViewHintListener {
  void onViewHint(ViewHintListener*, unsigned hint) override { hints << hint; }
  QList<unsigned> hints;
};

}  // namespace

class tst_DbaseImport : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void tablesBecomeANewRegister();
  void aCancelledOrWrongFolderKeepsTheRegister();
  void unreadableTablesAreReported_data();
  void unreadableTablesAreReported();
  void aStopLeavesTheNewRegisterWithoutCards_data();
  void aStopLeavesTheNewRegisterWithoutCards();
  void aStopBetweenTwoPhasesCounts_data();
  void aStopBetweenTwoPhasesCounts();
  void aStopKeyAsTheSaveQuestionClosesStopsTheImport();
  void anImportStoppedAtAnyStep_data();
  void anImportStoppedAtAnyStep();
  void aMissingConvertorIsReported();
  void theFileMenuCommandImports();

 private:
  // A register with one card is open, so that replacing it shows.
  void openRegisterWithACard();
  void run();

  QTemporaryDir tables_;
  std::unique_ptr<QTemporaryDir> dir_;
  toolkit::ScriptedPrompt prompt_;
  RecordingLauncher launcher_;
  std::unique_ptr<AppContext> app_;
  std::unique_ptr<StatusRecorder> view_;
  std::unique_ptr<StatusLine> status_;
  std::unique_ptr<ProgramImportExport> services_;
};

void tst_DbaseImport::initTestCase() {
  // Our driver under the names the convertor asks for, in a configuration of
  // the tests' own.
  qputenv("ODBCSYSINI", ODBC_TEST_DIR);
  qputenv("ODBCINSTINI", "odbcinst.ini");
  qputenv("ODBCINI", ODBC_TEST_DIR "/user-odbc.ini");
  QVERIFY(tables_.isValid());
  QCOMPARE(QProcess::execute("/usr/bin/python3", {DBASE_FIXTURE_PY, tables_.path(), "40"}), 0);
}

void tst_DbaseImport::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  prompt_ = toolkit::ScriptedPrompt{};
  app_ = std::make_unique<AppContext>(prompt_, launcher_);
  QCOMPARE(CreateServerSession(kServerLibrary, app_->session.Put()), S_OK);
  app_->settings.defFolder = dir_->path() + "/";
  app_->makeDocument();
  view_ = std::make_unique<StatusRecorder>(app_->progress);
  status_ = std::make_unique<StatusLine>(app_->progress, *view_);
  app_->document->setStatusLine(status_.get());
  services_ = std::make_unique<ProgramImportExport>(*app_);
  services_->convertorLibrary = QUORIN_PATH;
  services_->setStatusLine(status_.get());
}

void tst_DbaseImport::cleanup() {
  services_.reset();
  app_.reset();
  status_.reset();
  view_.reset();
  dir_.reset();
}

void tst_DbaseImport::openRegisterWithACard() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  ComPtr<IKSMatrix> patients;
  doc.dataset()->GetMatrix(RegisterCodes::MATRIX_PATIENTS, patients.Put());
  QCOMPARE(patients->AddNewRecord(), S_OK);
  QCOMPARE(doc.cardCount(), 1L);
}

void tst_DbaseImport::run() {
  view_->texts.clear();
  services_->importDbase();
}

void tst_DbaseImport::tablesBecomeANewRegister() {
  openRegisterWithACard();
  RegisterDocument& doc = *app_->document;
  HintLog log;
  app_->hub.add(&log);
  prompt_.answers = {toolkit::Answer::No};  // do not save the open register
  prompt_.folders = {tables_.path()};
  run();
  app_->hub.remove(&log);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QCOMPARE(prompt_.questions.size(), 1);  // the save question of the replaced register
  QCOMPARE(doc.cardCount(), 40L);
  QCOMPARE(Records(doc.dataset(), 2), 40L);
  QVERIFY(Records(doc.dataset(), 4) > 40);
  QVERIFY(doc.isModified());
  // The convertor's status through its events, then the conversion's own.
  QVERIFY2(view_->texts.contains(StatusText(STATUS_LOADING_DBF)), qPrintable(view_->texts.join('|')));
  QVERIFY(view_->texts.contains("Подготовка регистра..."));
  QVERIFY(view_->texts.indexOf(StatusText(STATUS_LOADING_DBF)) < view_->texts.indexOf("Подготовка регистра..."));
  // The tables read on one bar that never moves back.
  QCOMPARE(view_->bars.value(StatusText(STATUS_LOADING_DBF)), 1);
  const std::vector<int>& reading = view_->values[StatusText(STATUS_LOADING_DBF)];
  QVERIFY(reading.size() > 4);
  QVERIFY(std::is_sorted(reading.begin(), reading.end()));
  // The register is loaded; the period computed after it says "ready".
  QVERIFY(view_->texts.indexOf(StatusText(STATUS_REGISTER_LOADED)) > view_->texts.indexOf("Подготовка регистра..."));
  QCOMPARE(view_->texts.last(), StatusText(STATUS_READY));
  QVERIFY(log.hints.contains(HINT_REGISTER_LOADED));
  // The period follows the imported years (1995 to 2000 in the tables).
  QCOMPARE(app_->periodStart, 1995);
  QCOMPARE(app_->periodEnd, 2000);
  // The intermediate dataset lived in a session of its own.
  LONG datasets = 0;
  app_->session->GetDatasetsCount(&datasets);
  QCOMPARE(datasets, 1L);
  // The imported register saves as a sound file.
  const QString saved = dir_->filePath("imported.ks");
  prompt_.files = {saved};
  QVERIFY(doc.saveAs());
  const std::string faults = ks_test::RegisterFileFaults(saved.toStdString());
  QVERIFY2(faults.empty(), faults.c_str());
}

void tst_DbaseImport::aCancelledOrWrongFolderKeepsTheRegister() {
  openRegisterWithACard();
  RegisterDocument& doc = *app_->document;
  IKSDataset* before = doc.dataset();
  run();  // the folder chooser is cancelled
  QCOMPARE(doc.dataset(), before);
  QVERIFY(prompt_.messages.empty());
  prompt_.folders = {dir_->path()};  // no tiv_wex.dbf there
  run();
  QCOMPARE(doc.dataset(), before);
  QCOMPARE(doc.cardCount(), 1L);
  QCOMPARE(prompt_.messageTexts(),
           QStringList({QString("В каталоге %1/ нет таблицы tiv_wex.dbf.").arg(dir_->path())}));
  QVERIFY(prompt_.questions.isEmpty());
  // A cancelled save question keeps it as well.
  prompt_.messages.clear();
  prompt_.folders = {tables_.path()};
  prompt_.answers = {toolkit::Answer::Cancel};
  run();
  QCOMPARE(doc.dataset(), before);
  QCOMPARE(doc.cardCount(), 1L);
}

void tst_DbaseImport::unreadableTablesAreReported_data() {
  QTest::addColumn<QString>("table");
  QTest::addColumn<QString>("reason");
  // The patients' table cut in the middle of its rows; the optional drugs'
  // table, read before the patients, cut inside its header.
  QTest::newRow("patients") << "tiv_wex" << "tiv_wex.dbf cannot be read: the file is shorter than its 40 records";
  QTest::newRow("drugs") << "medik" << "medik.dbf cannot be read: the header length does not fit the file";
}

void tst_DbaseImport::unreadableTablesAreReported() {
  QFETCH(QString, table);
  QFETCH(QString, reason);
  QTemporaryDir damaged;
  for (const QString& name : QDir(tables_.path()).entryList({"*.dbf"}, QDir::Files))
    QVERIFY(QFile::copy(tables_.filePath(name), damaged.filePath(name)));
  QFile file(damaged.filePath(table + ".dbf"));
  QVERIFY(file.open(QIODevice::ReadWrite));
  QVERIFY(file.resize(table == "medik" ? 40 : file.size() / 2));
  file.close();
  prompt_.folders = {damaged.path()};
  run();
  // The convertor's error, the table and the reason, then the outcome; no
  // other table is blamed.
  const QStringList shown = prompt_.messageTexts();
  QCOMPARE(shown.size(), 4);
  QVERIFY2(shown[1].contains(reason), qPrintable(shown[1]));
  QCOMPARE(shown[2], QString("Таблица %1 не прочитана. Импорт таблиц остановлен.").arg(table));
  QCOMPARE(shown[3], QString("Регистр не импортирован."));
  if (table != "tiv_wex") QVERIFY2(!shown.join('\n').contains("tiv_wex"), qPrintable(shown.join('\n')));
  // The new register stays open, without cards.
  QVERIFY(app_->document->dataset());
  QCOMPARE(app_->document->cardCount(), 0L);
  QVERIFY(view_->texts.contains(StatusText(STATUS_REGISTER_LOADED)));
}

void tst_DbaseImport::aStopLeavesTheNewRegisterWithoutCards_data() {
  QTest::addColumn<QString>("during");
  QTest::addColumn<int>("showing");
  QTest::addColumn<int>("steps");
  // The tables whose reading began (their status shown) by the end.
  QTest::addColumn<int>("tablesBegun");
  QTest::newRow("reading the tables") << StatusText(STATUS_LOADING_DBF) << 1 << 3 << 1;
  // The tables are read in the order of their names: invalid (14 rows),
  // isxod_b (5), medik (77), objekt (25), osl_sd (57), tek_dan (109), tiv_wex
  // (40). Each row read is a step, and the convertor then asks whether to go
  // on (a pump each here); the next table is asked about before it is read.
  QTest::newRow("the rows of the current data") << StatusText(STATUS_LOADING_DBF) << 6 << 60 << 6;
  QTest::newRow("between two tables") << StatusText(STATUS_LOADING_DBF) << 5 << 1 + 57 * 2 + 1 << 5;
  // "Подготовка регистра..." twice: the rows of the tables read indexed (40
  // patients, 120 current rows and more), then the cards made.
  QTest::newRow("indexing the tables") << QString("Подготовка регистра...") << 1 << 100 << 7;
  QTest::newRow("making the cards") << QString("Подготовка регистра...") << 2 << 20 << 7;
  QTest::newRow("the yearly records") << QString("Динамика") << 1 << 25 << 7;
}

void tst_DbaseImport::aStopLeavesTheNewRegisterWithoutCards() {
  QFETCH(QString, during);
  QFETCH(int, showing);
  QFETCH(int, steps);
  QFETCH(int, tablesBegun);
  // What a new register holds before any card.
  QVERIFY(app_->document->newRegister());
  std::vector<LONG> fresh;
  for (LONG m = 1; m <= 15; ++m) fresh.push_back(Records(app_->document->dataset(), m));
  view_->stopAfterText = during;
  view_->stopAfterShowing = showing;
  view_->stopAfterSteps = steps;
  app_->progress.setPumpInterval(0);  // every step reaches the view
  prompt_.answers = {toolkit::Answer::No};  // a new register counts as modified
  prompt_.folders = {tables_.path()};
  run();
  QVERIFY2(view_->stopped, qPrintable(view_->texts.join('|') + prompt_.messageTexts().join('|')));
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QVERIFY(view_->texts.contains(StatusText(STATUS_ABORTED)));
  QVERIFY(!view_->texts.contains(StatusText(STATUS_REGISTER_LOADED)));
  for (LONG m = 1; m <= 15; ++m) QCOMPARE(Records(app_->document->dataset(), m), fresh[m - 1]);
  // A stop while the tables are read ends the reading in the table it came
  // in: the tables after it are not read.
  QCOMPARE(view_->texts.count(StatusText(STATUS_LOADING_DBF)), tablesBegun);
}

void tst_DbaseImport::aStopBetweenTwoPhasesCounts_data() {
  QTest::addColumn<QString>("during");
  QTest::addColumn<int>("showing");
  QTest::newRow("after indexing the tables") << QString("Подготовка регистра...") << 1;
  QTest::newRow("after making the cards") << QString("Подготовка регистра...") << 2;
  QTest::newRow("after a card variable") << QString("Фамилия") << 1;
  // The yearly records are the last variable filled.
  QTest::newRow("after the yearly records, the last phase") << QString("Динамика") << 1;
}

// Ctrl+Break that comes after the last look at the keys of one phase of the
// conversion, before the next phase: it is read when the phase's progress is
// put away (which swallows the input not yet read), and the import stops
// there, before the next phase's range could clear it.
void tst_DbaseImport::aStopBetweenTwoPhasesCounts() {
  QFETCH(QString, during);
  QFETCH(int, showing);
  QVERIFY(app_->document->newRegister());
  std::vector<LONG> fresh;
  for (LONG m = 1; m <= 15; ++m) fresh.push_back(Records(app_->document->dataset(), m));
  // Only the first step of a range pumps (and looks at the keys).
  app_->progress.setPumpInterval(24 * 3600 * 1000);
  QObject receiver;
  bool posted = false;
  // At the phase's first pump a timer posts the key during that pump, too
  // late for it: no later step of the phase pumps.
  view_->onValue = [&] {
    if (posted || view_->texts.isEmpty() || view_->texts.last() != during ||
        view_->texts.count(during) != showing)
      return;
    posted = true;
    QTimer::singleShot(0, &receiver, [&receiver] {
      QCoreApplication::postEvent(&receiver, new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
    });
  };
  prompt_.answers = {toolkit::Answer::No};  // a new register counts as modified
  prompt_.folders = {tables_.path()};
  run();
  view_->onValue = nullptr;
  QVERIFY(posted);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QVERIFY2(view_->texts.contains(StatusText(STATUS_ABORTED)), qPrintable(view_->texts.join('|')));
  QVERIFY(!view_->texts.contains(StatusText(STATUS_REGISTER_LOADED)));
  for (LONG m = 1; m <= 15; ++m) QCOMPARE(Records(app_->document->dataset(), m), fresh[m - 1]);
  // The phase after it never began: only the end of the conversion and the
  // stop are told after it.
  const QStringList after = view_->texts.mid(view_->texts.lastIndexOf(during) + 1);
  for (const QString& text : after)
    QVERIFY2(text == StatusText(STATUS_READY) || text == StatusText(STATUS_ABORTED), qPrintable(after.join('|')));
  QCOMPARE(view_->texts.count(during), showing);
}

// A stop key at the save question of the register open. Pressed as "Нет"
// closes it (read with it, before the import's first step), it belongs to
// the import: the new register stays without cards, no table is read.
// Pressed while the question is open, it closes it as "Отмена" would: the
// register open stays with its card. Either way the stop is told.
void tst_DbaseImport::aStopKeyAsTheSaveQuestionClosesStopsTheImport() {
  for (const toolkit::Answer answer : {toolkit::Answer::No, toolkit::Answer::Cancel}) {
    prompt_.answers = {toolkit::Answer::No};  // the register of the round before goes unsaved
    openRegisterWithACard();
    prompt_.answers.clear();
    prompt_.questions.clear();
    prompt_.onAsk = [&](const QString& question) -> std::optional<toolkit::Answer> {
      if (!question.startsWith("Сохранить изменения")) return std::nullopt;
      app_->progress.requestAbort();
      return answer;
    };
    prompt_.folders = {tables_.path()};
    run();
    prompt_.onAsk = nullptr;
    QCOMPARE(prompt_.questions.size(), 1);
    QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
    QCOMPARE(app_->document->cardCount(), answer == toolkit::Answer::No ? 0L : 1L);
    QVERIFY2(view_->texts.contains(StatusText(STATUS_ABORTED)), qPrintable(view_->texts.join('|')));
    QVERIFY(!view_->texts.contains(StatusText(STATUS_LOADING_DBF)));
    QVERIFY(!view_->texts.contains(StatusText(STATUS_REGISTER_LOADED)));
  }
}

void tst_DbaseImport::anImportStoppedAtAnyStep_data() {
  QTest::addColumn<bool>("check");
  QTest::newRow("without the duplicate check") << false;
  QTest::newRow("with the duplicate check") << true;
}

// The import stopped at steps spread over the whole command (the reading of
// the tables, their indexing, the cards, each variable, the yearly records,
// the duplicate check after them): a stop told is never followed by another
// status of the command, and leaves either the new register without cards
// (every matrix as a new register holds it) or every card imported (a stop
// in the check after them); no message; a stop not told leaves what the
// whole import leaves.
void tst_DbaseImport::anImportStoppedAtAnyStep() {
  QFETCH(bool, check);
  app_->settings.isDoublesCheck = check;
  QVERIFY(app_->document->newRegister());
  std::vector<LONG> fresh;
  for (LONG m = 1; m <= 15; ++m) fresh.push_back(Records(app_->document->dataset(), m));
  struct Outcome {
    QStringList texts;
    std::vector<LONG> records;
  };
  int steps = 0;
  const auto import = [&](int stopAt) {
    QVERIFY(app_->document->newRegister() || true);
    steps = 0;
    app_->progress.stepObserver = [&, stopAt] {
      if (++steps == stopAt) app_->progress.requestAbort();
    };
    prompt_.messages.clear();
    prompt_.answers = {toolkit::Answer::No};  // a new register counts as modified
    prompt_.folders = {tables_.path()};
    run();
    app_->progress.stepObserver = nullptr;
  };
  const auto outcome = [&] {
    Outcome o{view_->texts, {}};
    for (LONG m = 1; m <= 15; ++m) o.records.push_back(Records(app_->document->dataset(), m));
    return o;
  };
  import(-1);
  const Outcome whole = outcome();
  const int count = steps;
  QVERIFY(count > 100);
  QCOMPARE(whole.records[0], 40L);
  QVERIFY(!whole.texts.contains(StatusText(STATUS_ABORTED)));
  const QString stopped = StatusText(STATUS_ABORTED);
  int told = 0;
  for (int k = 1; k <= count + 1; k += k < 40 ? 1 : std::max(1, count / 60)) {
    import(k);
    const Outcome o = outcome();
    const QString where = QString("stopped at step %1 of %2: ").arg(k).arg(count) + o.texts.join(" | ");
    QVERIFY2(prompt_.messages.empty(), qPrintable(where + "\n" + prompt_.messageTexts().join('\n')));
    if (!o.texts.contains(stopped)) {
      QVERIFY2(o.records == whole.records, qPrintable(where));
      continue;
    }
    ++told;
    const QStringList after = o.texts.mid(o.texts.indexOf(stopped));
    QVERIFY2(after.count(stopped) == after.size(), qPrintable(where));
    QVERIFY2(o.records == fresh || o.records[0] == 40, qPrintable(where));
  }
  QVERIFY(told > 0);
}

void tst_DbaseImport::aMissingConvertorIsReported() {
  services_->convertorLibrary = dir_->filePath("libquorin.so").toStdString();
  prompt_.folders = {tables_.path()};
  run();
  QCOMPARE(prompt_.messageTexts(), QStringList({"Библиотека импорта недоступна."}));
  QCOMPARE(app_->document->cardCount(), 0L);
}

void tst_DbaseImport::theFileMenuCommandImports() {
  // The program started on a register of its own, as a user starts it.
  const QString registerFile = dir_->filePath("Регистр.ks");
  {
    ComPtr<IKSDataset> dataset;
    QCOMPARE(app_->session->AddDataset(nullptr, dataset.Put()), S_OK);
    QVERIFY(schema::BuildStandardSchema(dataset.Get(), nullptr, nullptr).empty());
    QCOMPARE(dataset->Save(ToBstr(registerFile).GetBSTR()), S_OK);
    app_->session->RemoveDataset(dataset.Get());
  }
  const std::string faults = ks_test::RegisterFileFaults(registerFile.toStdString());
  QVERIFY2(faults.empty(), faults.c_str());
  QSettings settings(dir_->filePath("Glebe.conf"), QSettings::IniFormat);
  QDir().mkpath(dir_->filePath("ДАННЫЕ"));
  QFile::copy(registerFile, dir_->filePath("ДАННЫЕ/Helpers.ks"));
  Application program(prompt_, launcher_, settings, dir_->filePath("ДАННЫЕ"));
  QVERIFY(!program.start({registerFile}).has_value());
  MainFrame* frame = program.frame();
  QVERIFY(frame->action(ID_IMPORT_DBASE)->isEnabled());
  prompt_.folders = {tables_.path()};
  prompt_.answers = {toolkit::Answer::No};
  frame->runCommand(ID_IMPORT_DBASE);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QCOMPARE(program.context().document->cardCount(), 40L);
  QCOMPARE(frame->windowTitle(), QString("Thrennic - Glebe"));
}

QTEST_MAIN(tst_DbaseImport)
#include "dbase_import_test.moc"
