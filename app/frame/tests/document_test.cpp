// The register document over the real data server, headless, with the prompt
// service answering: New, Open, Save, Save As, the save question, failed
// loads and saves that keep the user's register, the users stored in the
// register (checked with an independent reader of the file), the login, the
// observation period and the load-time fix-ups; two programs on one register
// (the owner mark, the file changed behind the program), and what a save
// tells of its file.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>

#include <QCryptographicHash>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include "../../platform/files/tests/network_folder.h"
#include "../../platform/files/tests/small_filesystem.h"
#include "com/bstr.h"
#include "com/variant.h"
#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "document/load_fixups.h"
#include "document/load_progress_dialog.h"
#include "document/observation_period.h"
#include "document/status_line.h"
#include "document/user_dialogs.h"
#include "document/users.h"
#include "exchange/import_export_services.h"
#include "files/file_ops.h"
#include "files/owner_mark.h"
#include "frame/settings_dialogs.h"
#include "ks_client/objects.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_variable.h"
#include "register_file_check.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "schema/tables.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"
#include "toolkit/window_title.h"

using namespace shell;

namespace {

struct HintLog : toolkit::ViewHintListener {
  void onViewHint(ViewHintListener*, unsigned hint) override { hints << hint; }
  QList<unsigned> hints;
};

// The status bar's view, recording what it shows.
struct RecordingStatusView : StatusView {
  void setStatusText(const QString& text) override { texts << text; }
  void setPeriodPaneVisible(bool) override {}
  void showProgressBar(int, int) override { ++ranges; }
  void setProgressBarValue(int) override { ++steps; }
  void hideProgressBar() override {}
  QStringList texts;
  int ranges = 0;
  int steps = 0;
};

using ks_client::Matrix;

ComPtr<IKSVariable> Var(IKSDataset* ds, LONG matrix, LONG code) {
  return ks_client::Variable(Matrix(ds, matrix).Get(), code);
}

LONG Records(IKSDataset* ds, LONG matrix) { return ks_client::RecordCount(Matrix(ds, matrix).Get()); }

// The cards of a register file, read in a session of its own; -1 when it
// does not load.
LONG CardsIn(const QString& path) {
  ComPtr<IKSSession> session;
  if (CreateServerSession(kServerLibrary, session.Put()) != S_OK) return -1;
  ComPtr<IKSDataset> ds;
  session->AddDataset(nullptr, ds.Put());
  LONG cards = -1;
  if (ds->Load(ToBstr(path).GetBSTR()) == S_OK) cards = Records(ds.Get(), 1);
  session->RemoveDataset(ds.Get());
  return cards;
}

// Whether a register file holds the period's form of the card entry, read
// in a session of its own; nullopt when it does not load.
std::optional<bool> SavedCardEntryForm(const QString& path) {
  ComPtr<IKSSession> session;
  if (CreateServerSession(kServerLibrary, session.Put()) != S_OK) return std::nullopt;
  ComPtr<IKSDataset> reread;
  session->AddDataset(nullptr, reread.Put());
  std::optional<bool> form;
  if (reread->Load(ToBstr(path).GetBSTR()) == S_OK) form = IsCardEntryPeriodFormula(StoredPeriodFormula(reread.Get()));
  session->RemoveDataset(reread.Get());
  return form;
}

// What the question of a second program names: this program's account on
// this computer.
QString OwnerOpening() {
  return QStringLiteral("Регистр открыт пользователем %1 на компьютере %2 с ")
      .arg(QString::fromStdString(files::SystemAccount()), QString::fromStdString(files::HostName()));
}

// The question of a save over the register's file that another program
// changed since this one loaded or saved it.
QString ChangedQuestion(const QString& path) {
  return QStringLiteral(
             "Файл %1 изменён другой программой после открытия. Заменить его?\n\n«Да» - заменить этот "
             "файл, «Нет» - сохранить регистр в другой файл, «Отмена» - не сохранять.")
      .arg(QDir::toNativeSeparators(path));
}

bool Modified(IKSDataset* ds) {
  LONG m = 0;
  ds->IsModified(&m);
  return m != 0;
}

// Adds a card with yearly records of the given years (0: without a year).
void AddCard(IKSDataset* ds, const QList<int>& years) {
  ComPtr<IKSMatrix> patients = Matrix(ds, 1);
  ComPtr<IKSRecord> cardRecord;
  QCOMPARE(patients->CreateRecord(cardRecord.Put()), S_OK);
  QCOMPARE(patients->AddRecord(cardRecord.Get()), S_OK);
  LONG count = 0;
  patients->GetRecordsCount(&count);
  ComPtr<IKSVariable> link = Var(ds, 1, 25);
  ComPtr<IKSMatrix> dynamics;
  QCOMPARE(link->GetVectorMatrix(dynamics.Put()), S_OK);
  for (int y : years) {
    ComPtr<IKSRecord> rec;
    QCOMPARE(dynamics->CreateRecord(rec.Put()), S_OK);
    if (y) QCOMPARE(rec->SetData(1, _variant_t(LONG(y))), S_OK);
    QCOMPARE(link->SetVectorRecord(count, rec.Get()), S_OK);
  }
}

}  // namespace

class tst_Document : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void newEditSaveClose();
  void openingASchemaRegisterLeavesItUnmodified();
  void aModeMerelyOpenedChangesNothingTheSaveQuestionOrTheFileSees();
  void saveAsReplacesAnExistingFile();
  void aSaveAsStoppedAtAnyStepLeavesTheTargetOrIsToldSaved();
  void theLoadAndItsFixupsShowOnOneBarThatNeverMovesBack();
  void aStopKeyAsTheSaveQuestionClosesStopsTheLoad();
  void aFailingSaveKeepsTheDocumentOpen();
  void aFailedLoadLeavesThePreviousRegisterOpen();
  void aCancelledSaveQuestionKeepsTheRegister();
  void usersAreStoredHashedAndReadByAnIndependentReader();
  void anOlderRegisterWithClearPasswordsLogsInAndIsHashedOnSave();
  void usersByPositionWithoutTheirNames();
  void aUserChangeAloneMakesCloseAsk();
  void loginFailures();
  void theLoginDialogShowsItsTitleWholeAndWorksByKeys();
  void periodIsRestoredOrComputed();
  void aRegisterWithoutAStoredPeriodSelectsTheComputedOne();
  void fixupsRepairAnOldRegister();
  void sameYearRecordsAreFoundPerCard_data();
  void sameYearRecordsAreFoundPerCard();
  void readsOfEveryYearlyRecordAtLoadStep();
  void settingsApplyOrderAndRefusals();
  void settingsDialogDrivesTheForm();
  void settingsDialogFitsASmallScreen();
  void periodDialogSetsThePeriodAsTyped();
  void usersDialogRules();
  void aMissingOrDamagedDictionariesDatasetIsReported();
  void aKsdRegisterIsConvertedOnOpen();
  void aDamagedKsdRegisterKeepsThePreviousOne();
  void exportToAccessWritesADatabase();
  void aFailedAccessExportKeepsThePreviousFile();
  void convertorEventsReachTheStatusLine();
  void openingAndSavingUpdateTheRecentFileList();
  void twoProgramsOnOneRegisterNeverReplaceEachOther();
  void aFileReplacedBehindTheProgramIsReplacedOnlyWhenTheUserSays();
  void aMarkLeftByAProgramThatEndedIsReplacedAndNamesTheUserLoggedIn();
  void aSaveWhoseFolderFlushFailsIsToldWrittenButNotConfirmed();
  void everyRefusedTargetIsNamedWithItsReason();
  void aReadOnlyProgramLeavesEveryFileBesideTheRegisterAsItWas();
  void aMarkThatCannotBeJudgedIsToldAndTheUserChooses();
  void aRegisterReadOnlyByTheUsersAnswerNeverWritesItsFile();
  void aReplacementReplacesOnlyTheVersionTheUserWasAskedAbout();
  void aFolderWithoutLocksIsSavedToAndItsMarksJudged();

 private:
  QString buildRegister(const QString& name, bool computed);
  std::unique_ptr<AppContext> makeApp();
  // Another program: a context of its own with its own prompt.
  std::unique_ptr<AppContext> makeApp(toolkit::PromptService& prompt);

  QTemporaryDir files_;
  QString golden_;
  std::unique_ptr<QTemporaryDir> dir_;
  toolkit::ScriptedPrompt prompt_;
  RecordingLauncher launcher_;
  std::unique_ptr<AppContext> app_;
};

QString tst_Document::buildRegister(const QString& name, bool computed) {
  ComPtr<IKSSession> session;
  CreateServerSession(kServerLibrary, session.Put());
  ComPtr<IKSDataset> dataset;
  session->AddDataset(nullptr, dataset.Put());
  schema::BuildStandardSchema(dataset.Get(), nullptr, nullptr);
  if (computed) schema::DefineComputedIndicators(dataset.Get());
  // The period stored as the program stores it (a register without cards:
  // the current year).
  const int year = QDate::currentDate().year();
  if (computed && ApplyPeriodContexts(dataset.Get(), {year, year}, false) != S_OK) return {};
  const QString path = files_.filePath(name);
  if (dataset->Save(ToBstr(path).GetBSTR()) != S_OK) return {};
  session->RemoveDataset(dataset.Get());
  return path;
}

void tst_Document::initTestCase() {
  golden_ = buildRegister("Эталон №1.ks", true);
  QVERIFY(!golden_.isEmpty());
}

std::unique_ptr<AppContext> tst_Document::makeApp() { return makeApp(prompt_); }

std::unique_ptr<AppContext> tst_Document::makeApp(toolkit::PromptService& prompt) {
  auto app = std::make_unique<AppContext>(prompt, launcher_);
  if (CreateServerSession(kServerLibrary, app->session.Put()) != S_OK) return nullptr;
  app->settings.defFolder = dir_->path() + "/";
  app->makeDocument();
  return app;
}

void tst_Document::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  prompt_ = toolkit::ScriptedPrompt{};
  app_ = makeApp();
  QVERIFY(app_);
}

void tst_Document::cleanup() {
  app_.reset();
  dir_.reset();
}

void tst_Document::newEditSaveClose() {
  RegisterDocument& doc = *app_->document;
  HintLog log;
  app_->hub.add(&log);
  QVERIFY(doc.newRegister());
  QCOMPARE(doc.datasetName(), QString("Thrennic"));
  QCOMPARE(log.hints, QList<unsigned>({HINT_REGISTER_LOADED, HINT_PERIOD_CHANGED}));
  const int year = QDate::currentDate().year();
  QCOMPARE(app_->periodStart, year);
  QCOMPARE(app_->periodEnd, year);
  QVERIFY(Records(doc.dataset(), 14) > 0);  // the fixed tablet records
  ComPtr<IKSVariable> v69 = Var(doc.dataset(), 2, 69);
  QVERIFY(v69);  // the computed indicators
  // The first save proposes the default folder, counting past existing files.
  QFile(dir_->filePath("Thrennic.ks")).open(QIODevice::WriteOnly);
  QFile(dir_->filePath("Thrennic1.ks")).open(QIODevice::WriteOnly);
  QCOMPARE(doc.firstSaveProposal(), dir_->filePath("Thrennic2.ks"));

  AddCard(doc.dataset(), {2020});
  QVERIFY(doc.isModified());
  prompt_.answers = {toolkit::Answer::Yes};
  prompt_.files = {dir_->filePath("новый")};  // the suffix is added
  QVERIFY(doc.canClose());
  QCOMPARE(prompt_.questions, QStringList({"Сохранить изменения в Thrennic?"}));
  QVERIFY(QFileInfo(dir_->filePath("новый.ks")).isFile());
  QVERIFY(!doc.isModified());
  QVERIFY(doc.canClose());  // nothing to ask now
  QCOMPARE(prompt_.questions.size(), 1);
  doc.closeRegister();
  app_->hub.remove(&log);

  // The saved register opens with its card.
  QVERIFY(doc.loadRegister(dir_->filePath("новый.ks"), nullptr, false));
  QCOMPARE(doc.cardCount(), 1L);
  // The period stored by New (this year) is restored.
  QCOMPARE(app_->periodStart, year);
  QVERIFY(prompt_.messages.empty());
}

void tst_Document::openingASchemaRegisterLeavesItUnmodified() {
  RegisterDocument& doc = *app_->document;
  HintLog log;
  app_->hub.add(&log);
  QVERIFY(doc.loadRegister(golden_, nullptr, false));
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QVERIFY(log.hints.contains(HINT_REGISTER_LOADED));
  // The fix-ups found nothing to do, so the register is not modified.
  QVERIFY(!doc.isModified());
  QCOMPARE(RunLoadFixups(doc.dataset()), 0);
  QVERIFY(doc.canClose());
  QVERIFY(prompt_.questions.isEmpty());
  QCOMPARE(doc.userRights(), 0);
  // Both period contexts stand in the current combination.
  for (LONG m : {1, 2}) {
    ComPtr<IKSContextManager> c;
    Matrix(doc.dataset(), m)->GetContextManager(c.Put());
    LONG in = 0;
    c->IsContextInCurrent(1, &in);
    QCOMPARE(in, 1);
  }
  app_->hub.remove(&log);
}

// The period formula of matrix 1 follows the mode shown: modes opened and
// closing asks nothing; a save writes the form of the mode shown, after
// which other modes opened ask nothing either; a real change is still
// asked about.
void tst_Document::aModeMerelyOpenedChangesNothingTheSaveQuestionOrTheFileSees() {
  RegisterDocument& doc = *app_->document;
  bool cardEntry = true;
  doc.cardEntryCurrent = [&cardEntry] { return cardEntry; };
  doc.modeShown = [] { return true; };
  QVERIFY(doc.loadRegister(golden_, nullptr, false));
  // The file holds the other modes' form; the card entry shown at the load
  // took its own.
  QCOMPARE(*IsCardEntryPeriodFormula(StoredPeriodFormula(doc.dataset())), true);
  for (bool card : {false, true}) {
    cardEntry = card;
    QVERIFY(doc.recalcPeriodContexts(!card));
  }
  QVERIFY(doc.canClose());
  QCOMPARE(prompt_.questions, QStringList());
  // The form of the mode shown is back after the question.
  QCOMPARE(*IsCardEntryPeriodFormula(StoredPeriodFormula(doc.dataset())), true);
  // Saved in the card entry: the file holds its form, nothing is left to
  // save, and another mode opened changes nothing either.
  const QString saved = dir_->filePath("saved.ks");
  prompt_.files = {saved};
  QVERIFY(doc.saveAs());
  QVERIFY(!doc.isModified());
  QCOMPARE(SavedCardEntryForm(saved), std::optional<bool>(true));
  cardEntry = false;
  QVERIFY(doc.recalcPeriodContexts(true));
  QVERIFY(doc.canClose());
  QCOMPARE(prompt_.questions, QStringList());
  // A real change is still asked about.
  AddCard(doc.dataset(), {2020});
  prompt_.answers = {toolkit::Answer::No};
  QVERIFY(doc.canClose());
  QCOMPARE(prompt_.questions.size(), 1);
  // Yes saves as "Сохранить" does: the form of the mode shown (another
  // mode's now), not the one the file had.
  prompt_.answers = {toolkit::Answer::Yes};
  QVERIFY(doc.canClose());
  QCOMPARE(prompt_.questions.size(), 2);
  QVERIFY(!doc.isModified());
  QCOMPARE(SavedCardEntryForm(saved), std::optional<bool>(false));
}

void tst_Document::saveAsReplacesAnExistingFile() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.loadRegister(golden_, nullptr, false));
  const QString target = dir_->filePath("старый.ks");
  {
    QFile f(target);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("an older file that is replaced");
  }
  // Cancelling the prompt changes nothing.
  QVERIFY(!doc.saveAs());
  QCOMPARE(QFileInfo(target).size(), qint64(30));
  prompt_.files = {target};
  QVERIFY(doc.saveAs());
  QCOMPARE(doc.title(), target);
  QVERIFY(QFileInfo(target).size() > 1000);
  // Save goes to the new file without asking.
  AddCard(doc.dataset(), {2021});
  QVERIFY(doc.save());
  QVERIFY(prompt_.messages.empty());
  // Closed here, so that the other program has the file to itself.
  app_->document->closeRegister();
  auto other = makeApp();
  QVERIFY(other->document->loadRegister(target, nullptr, false));
  QCOMPARE(other->document->cardCount(), 1L);
}

// The load of a register and the fix-ups after it (the search for yearly
// records of one year reads every yearly record, a range of its own) show
// under "Загрузка регистра..." on one bar: on the status line one range,
// values that never go back, full at the end, then hidden before the
// duplicate check's text; on the loading dialog the same, up to the check.
void tst_Document::theLoadAndItsFixupsShowOnOneBarThatNeverMovesBack() {
  {
    RegisterDocument& doc = *app_->document;
    QVERIFY(doc.newRegister());
    for (int i = 0; i < 5; ++i) AddCard(doc.dataset(), {2019, 2020});
    prompt_.files = {dir_->filePath("полоса.ks")};
    QVERIFY(doc.saveAs());
    doc.closeRegister();
  }
  const QString path = dir_->filePath("полоса.ks");
  const QString loadText = StatusText(STATUS_PF_LOAD);
  // The status line: what its view showed, in order, each with the text
  // shown then.
  struct Shown {
    char kind;  // 'r' a range, 'v' a value, 'h' a hide
    int a, b;
    QString text;
  };
  struct SequenceView final : StatusView {
    void setStatusText(const QString& t) override { text = t; }
    void setPeriodPaneVisible(bool) override {}
    void showProgressBar(int low, int high) override { shown.push_back({'r', low, high, text}); }
    void setProgressBarValue(int value) override { shown.push_back({'v', value, 0, text}); }
    void hideProgressBar() override { shown.push_back({'h', 0, 0, text}); }
    QString text;
    std::vector<Shown> shown;
  };
  {
    auto app = makeApp();
    QVERIFY(app);
    app->settings.isDoublesCheck = true;
    app->progress.setPumpInterval(0);  // every step shown
    SequenceView view;
    StatusLine status(app->progress, view);
    app->document->setStatusLine(&status);
    QVERIFY(app->document->loadRegister(path, &status, true));
    app->document->setStatusLine(nullptr);
    const auto first = std::find_if(view.shown.begin(), view.shown.end(),
                                     [&](const Shown& s) { return s.kind == 'r' && s.text == loadText; });
    QVERIFY(first != view.shown.end());
    int ranges = 0, last = -1, high = first->b;
    for (auto it = first; it != view.shown.end() && it->kind != 'h'; ++it) {
      QCOMPARE(it->text, loadText);
      if (it->kind == 'r') {
        ++ranges;
        continue;
      }
      QVERIFY2(it->a >= last, qPrintable(QStringLiteral("back from %1 to %2").arg(last).arg(it->a)));
      last = it->a;
    }
    QCOMPARE(ranges, 1);
    QCOMPARE(last, high);
    QVERIFY(std::any_of(view.shown.begin(), view.shown.end(), [](const Shown& s) {
      return s.text == StatusText(STATUS_DUPLICATES);
    }));
  }
  {
    auto app = makeApp();
    QVERIFY(app);
    app->settings.isDoublesCheck = true;
    // The share of the bar at each value, with the dialog's text then;
    // declared before the dialog, so that the bar and its connection go
    // first.
    std::vector<std::pair<double, QString>> values;
    LoadProgressDialog dialog(nullptr);
    dialog.start();
    QObject::connect(dialog.bar(), &QProgressBar::valueChanged, [&](int value) {
      values.push_back({static_cast<double>(value) / dialog.bar()->maximum(), dialog.label()->text()});
    });
    app->document->setLoading(true);
    QVERIFY(app->document->loadRegister(path, &dialog, false));
    app->document->setLoading(false);
    const auto first = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.second == loadText; });
    QVERIFY(first != values.end());
    double shown = 0;
    auto it = first;
    for (; it != values.end() && it->second == loadText; ++it) {
      QVERIFY2(it->first >= shown, qPrintable(QStringLiteral("back from %1 to %2").arg(shown).arg(it->first)));
      shown = it->first;
    }
    QCOMPARE(shown, 1.0);
    QVERIFY(it != values.end());  // the check's own text followed
    QCOMPARE(it->second, StatusText(STATUS_DUPLICATES));
  }
}

// File > Open over a changed register, a stop key at its save question:
// pressed as "Нет" closes it (read with it, before the load's first step), it
// belongs to the open and stops the load; pressed while the question is
// open, it closes the question as "Отмена" would. Either way the register
// open before stays, changed and under its name, and the stop is told.
// Without the key "Нет" opens the other register.
void tst_Document::aStopKeyAsTheSaveQuestionClosesStopsTheLoad() {
  RegisterDocument& doc = *app_->document;
  RecordingStatusView view;
  StatusLine status(app_->progress, view);
  doc.setStatusLine(&status);
  QVERIFY(doc.loadRegister(golden_, &status, true));
  const QString other = dir_->filePath("другой.ks");
  QVERIFY(QFile::copy(golden_, other));
  struct Case {
    const char* name;
    bool key;
    toolkit::Answer answer;
  };
  const Case cases[] = {
      {"a key as \"Нет\" closes it", true, toolkit::Answer::No},
      {"a key while it is open", true, toolkit::Answer::Cancel},
      {"no key", false, toolkit::Answer::No},
  };
  for (const Case& c : cases) {
    AddCard(doc.dataset(), {2020});
    IKSDataset* before = doc.dataset();
    const QString title = doc.title();
    int asked = 0;
    prompt_.onAsk = [&](const QString& question) -> std::optional<toolkit::Answer> {
      if (!question.startsWith("Сохранить изменения")) return std::nullopt;
      ++asked;
      if (c.key) app_->progress.requestAbort();
      return c.answer;
    };
    view.texts.clear();
    const bool opened = doc.loadRegister(other, &status, true);
    prompt_.onAsk = nullptr;
    QVERIFY2(asked == 1, c.name);
    if (c.key) {
      QVERIFY2(!opened, c.name);
      QCOMPARE(doc.dataset(), before);
      QCOMPARE(doc.title(), title);
      QVERIFY(doc.isModified());
      QVERIFY2(!view.texts.isEmpty() && view.texts.last() == StatusText(STATUS_ABORTED), c.name);
    } else {
      QVERIFY(opened);
      QVERIFY(doc.dataset() != before);
      QVERIFY(!view.texts.contains(StatusText(STATUS_ABORTED)));
    }
  }
  doc.setStatusLine(nullptr);
}

// "Сохранить как" over an existing file, stopped at each step of its own
// (every step of the first hundreds, then a spread): either the stop held
// (the target byte for byte as it was, nothing beside it, the register
// still modified and under its name, "Процесс прерван пользователем") or
// the file was in place when the stop was read (the new register there,
// sound, "Регистр сохранен"); once a stop comes too late every later one
// does too.
void tst_Document::aSaveAsStoppedAtAnyStepLeavesTheTargetOrIsToldSaved() {
  RegisterDocument& doc = *app_->document;
  RecordingStatusView view;
  StatusLine status(app_->progress, view);
  doc.setStatusLine(&status);
  QVERIFY(doc.loadRegister(golden_, &status, false));
  const QString loaded = doc.title();
  const QString target = dir_->filePath("цель.ks");
  const QByteArray before = "an older file that the save replaces";
  const auto resetTarget = [&] {
    QFile f(target);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(before);
  };
  const auto filesBeside = [&] { return QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden); };
  // The steps of one save.
  int steps = 0;
  app_->progress.stepObserver = [&steps] { ++steps; };
  prompt_.files = {dir_->filePath("counted.ks")};
  QVERIFY(doc.saveAs());
  const int count = steps;
  QVERIFY(count > 200);
  // Beside the files the mark of the register's file (it moves to the file
  // a save puts in place).
  const auto beside = [&] {
    QStringList b{"counted.ks", "цель.ks", "." + QFileInfo(doc.title()).fileName() + ".owner"};
    b.sort();
    return b;
  };
  bool sawStop = false, sawLate = false;
  // The target is written anew before each round: once the program has
  // saved it, it is a file the program knows that changed since, which is
  // replaced when the user says so (asked before the save's first step).
  prompt_.onAsk = [](const QString& question) -> std::optional<toolkit::Answer> {
    if (question.contains("изменён другой программой")) return toolkit::Answer::Yes;
    return std::nullopt;
  };
  for (int k = 1; k <= count + 5; k += k < 260 ? 1 : 9) {
    AddCard(doc.dataset(), {2020});
    resetTarget();
    view.texts.clear();
    steps = 0;
    app_->progress.stepObserver = [&, k] {
      if (++steps == k) app_->progress.requestAbort();
    };
    prompt_.files = {target};
    const QString name = doc.title();
    const bool saved = doc.saveAs();
    app_->progress.stepObserver = nullptr;
    // A save stopped while the disk flushes its new file tells the stop at
    // once; the thread of the flush takes the new file away when the flush
    // returns (on a busy machine, after the save).
    QTRY_COMPARE_WITH_TIMEOUT(filesBeside(), beside(), 20000);
    if (saved) {
      sawLate = true;
      QCOMPARE(doc.title(), target);
      QCOMPARE(view.texts.last(), QString("Регистр сохранен"));
      QVERIFY(!doc.isModified());
      const std::string faults = ks_test::RegisterFileFaults(target.toStdString());
      QVERIFY2(faults.empty(), faults.c_str());
      // Put the name back for the next round.
      prompt_.files = {dir_->filePath("counted.ks")};
      QVERIFY(doc.saveAs());
    } else {
      QVERIFY2(!sawLate, qPrintable(QString("a stop at step %1 held after one that came too late").arg(k)));
      sawStop = true;
      QCOMPARE(view.texts.last(), QString("Процесс прерван пользователем"));
      QCOMPARE(doc.title(), name);
      QVERIFY(doc.isModified());
      QFile f(target);
      QVERIFY(f.open(QIODevice::ReadOnly));
      QCOMPARE(f.readAll(), before);
    }
  }
  QVERIFY(sawStop);
  QVERIFY(sawLate);
  prompt_.onAsk = nullptr;
  Q_UNUSED(loaded);
  doc.setStatusLine(nullptr);
}

void tst_Document::aFailingSaveKeepsTheDocumentOpen() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  AddCard(doc.dataset(), {2019});
  IKSDataset* before = doc.dataset();
  // The save question answered Yes, then a target that cannot be written.
  prompt_.answers = {toolkit::Answer::Yes};
  prompt_.files = {dir_->filePath("нет/такой/папки/рег.ks")};
  QVERIFY(!doc.canClose());
  QVERIFY(doc.isOpen());
  QCOMPARE(doc.dataset(), before);
  QVERIFY(doc.isModified());
  QCOMPARE(doc.datasetName(), QString("Thrennic"));  // the name is not taken over
  QCOMPARE(prompt_.messages.size(), size_t(1));
  QVERIFY(prompt_.messageTexts().first().startsWith("Ошибка при сохранении. "));
  // A cancelled file prompt also keeps it.
  prompt_.answers = {toolkit::Answer::Yes};
  QVERIFY(!doc.canClose());
  QVERIFY(doc.isOpen());
  // Opening another register asks the same question and stops too.
  prompt_.answers = {toolkit::Answer::Yes};
  QVERIFY(!doc.loadRegister(golden_, nullptr, false));
  QCOMPARE(doc.dataset(), before);
  QCOMPARE(doc.cardCount(), 1L);
}

void tst_Document::aFailedLoadLeavesThePreviousRegisterOpen() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.loadRegister(golden_, nullptr, false));
  IKSDataset* before = doc.dataset();
  HintLog log;
  app_->hub.add(&log);

  const QString junk = dir_->filePath("чужой.ks");
  {
    QFile f(junk);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a register\n");
  }
  QFile golden(golden_);
  QVERIFY(golden.open(QIODevice::ReadOnly));
  const QByteArray bytes = golden.readAll();
  const QString truncated = dir_->filePath("обрезан.ks");
  {
    QFile f(truncated);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes.left(bytes.size() / 2));
  }
  const QString ksd = dir_->filePath("OLD.KSD");
  QFile(ksd).open(QIODevice::WriteOnly);
  const QString empty = dir_->filePath("пустой.ks");
  QFile(empty).open(QIODevice::WriteOnly);
  const QString picture = dir_->filePath("картинка.ks");
  {
    QFile f(picture);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromHex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"));
  }
  const QString notARegister = "Ошибка при загрузке. Файл не является регистром.";
  struct Case {
    QString path;
    QString startsWith;
    bool exact = false;
  };
  const QList<Case> cases = {
      {junk, notARegister, true},
      {empty, notARegister, true},
      {picture, notARegister, true},
      {truncated, "Ошибка при загрузке. "},
      {dir_->path(), "Ошибка при загрузке. "},
      {dir_->filePath("нет.ks"), "Ошибка при открытии файла - файл не найден."},
      {ksd, "Эта функция пока недоступна."},
  };
  for (const Case& c : cases) {
    prompt_.messages.clear();
    QVERIFY2(!doc.loadRegister(c.path, nullptr, false), qPrintable(c.path));
    QCOMPARE(prompt_.messages.size(), size_t(1));
    const QString text = prompt_.messageTexts().first();
    if (c.exact) QCOMPARE(text, c.startsWith);
    QVERIFY2(text.startsWith(c.startsWith), qPrintable(text));
    // The server's own text follows the fixed one.
    if (c.startsWith == "Ошибка при загрузке. ") QVERIFY2(text.size() > c.startsWith.size() + 1, qPrintable(text));
    QVERIFY2(!text.contains("существует"), qPrintable(text));
    QCOMPARE(doc.dataset(), before);
  }
  QVERIFY(log.hints.isEmpty());
  LONG datasets = 0;
  app_->session->GetDatasetsCount(&datasets);
  QCOMPARE(datasets, 1);
  // A read-only register opens.
  const QString readOnly = dir_->filePath("только чтение.ks");
  QVERIFY(QFile::copy(golden_, readOnly));
  QFile::setPermissions(readOnly, QFileDevice::ReadOwner);
  QVERIFY(doc.loadRegister(readOnly, nullptr, false));
  QCOMPARE(log.hints.first(), unsigned(HINT_REGISTER_CLOSING));
  app_->hub.remove(&log);
}

void tst_Document::aCancelledSaveQuestionKeepsTheRegister() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  IKSDataset* before = doc.dataset();
  prompt_.answers = {toolkit::Answer::Cancel};
  QVERIFY(!doc.loadRegister(golden_, nullptr, false));
  QCOMPARE(doc.dataset(), before);
  prompt_.answers = {toolkit::Answer::Cancel};
  QVERIFY(!doc.newRegister());
  QCOMPARE(doc.dataset(), before);
  // No: the register is replaced without saving.
  prompt_.answers = {toolkit::Answer::No};
  QVERIFY(doc.loadRegister(golden_, nullptr, false));
  QVERIFY(doc.dataset() != before);
}

void tst_Document::usersAreStoredHashedAndReadByAnIndependentReader() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.loadRegister(golden_, nullptr, false));
  doc.setUsers({{"Admin", "секрет-админа", 0}, {"Врач", "пароль-врача", 0x12}});
  const QString path = dir_->filePath("с пользователями.ks");
  prompt_.files = {path};
  QVERIFY(doc.saveAs());

  QFile f(path);
  QVERIFY(f.open(QIODevice::ReadOnly));
  const QByteArray raw = f.readAll();
  for (const QString& secret : {QString("секрет-админа"), QString("пароль-врача")}) {
    QVERIFY(!raw.contains(secret.toUtf8()));
    QVERIFY(!raw.contains(QByteArray(reinterpret_cast<const char*>(secret.utf16()), secret.size() * 2)));
  }

  QProcess py;
  py.start("/usr/bin/python3", {KS_READER, path});
  QVERIFY(py.waitForFinished(30000));
  QCOMPARE(py.exitCode(), 0);
  QStringList props;
  for (const QString& line : QString::fromUtf8(py.readAllStandardOutput()).split('\n'))
    if (line.startsWith("property.") && !line.startsWith("property.trailing")) props << line;
  QCOMPARE(props.size(), 7);
  QCOMPARE(props[0], QString("property.count=6"));
  QCOMPARE(props[1], QString("property.1=Пользователь0|8|Admin"));
  QVERIFY2(props[2].startsWith("property.2=Пароль0|8|pbkdf2-sha256$"), qPrintable(props[2]));
  QCOMPARE(props[3], QString("property.3=Администратор0|22|0"));
  QCOMPARE(props[4], QString("property.4=Пользователь1|8|Врач"));
  QVERIFY(props[5].startsWith("property.5=Пароль1|8|pbkdf2-sha256$"));
  QCOMPARE(props[6], QString("property.6=Администратор1|22|18"));

  // The saved register asks for the login.
  // Closed here, so that the other program has the file to itself.
  app_->document->closeRegister();
  auto other = makeApp();
  int asked = 0;
  other->document->askCredentials = [&]() -> std::optional<Credentials> {
    ++asked;
    return Credentials{"  Врач ", " пароль-врача "};
  };
  QVERIFY(other->document->loadRegister(path, nullptr, false));
  QCOMPARE(asked, 1);
  QCOMPARE(other->document->userRights(), 0x12);
  QCOMPARE(other->document->users().size(), size_t(2));
}

void tst_Document::anOlderRegisterWithClearPasswordsLogsInAndIsHashedOnSave() {
  // An older version wrote the passwords as they were typed.
  const QString path = dir_->filePath("старая версия.ks");
  {
    auto maker = makeApp();
    ComPtr<IKSDataset> ds;
    maker->session->AddDataset(nullptr, ds.Put());
    QVERIFY(ds->Load(ToBstr(golden_).GetBSTR()) == S_OK);
    ds->SetProperty(ToBstr("Пользователь0").GetBSTR(), _variant_t(ToBstr("Admin")));
    ds->SetProperty(ToBstr("Пароль0").GetBSTR(), _variant_t(ToBstr("открытый1")));
    ds->SetProperty(ToBstr("Администратор0").GetBSTR(), _variant_t(LONG(0), VT_INT));
    QCOMPARE(ds->Save(ToBstr(path).GetBSTR()), S_OK);
    maker->session->RemoveDataset(ds.Get());
  }
  RegisterDocument& doc = *app_->document;
  doc.askCredentials = [] { return std::optional<Credentials>(Credentials{"Admin", "открытый1"}); };
  QVERIFY(doc.loadRegister(path, nullptr, false));
  QVERIFY(doc.save());
  QFile f(path);
  QVERIFY(f.open(QIODevice::ReadOnly));
  const QByteArray raw = f.readAll();
  const QString secret("открытый1");
  QVERIFY(!raw.contains(QByteArray(reinterpret_cast<const char*>(secret.utf16()), secret.size() * 2)));
  QVERIFY(IsPasswordHash(doc.users()[0].password));
  // And it still logs in with the same password.
  // Closed here, so that the other program has the file to itself.
  app_->document->closeRegister();
  auto other = makeApp();
  other->document->askCredentials = doc.askCredentials;
  QVERIFY(other->document->loadRegister(path, nullptr, false));
  QCOMPARE(other->document->userRights(), 0);
}

void tst_Document::usersByPositionWithoutTheirNames() {
  auto maker = makeApp();
  ComPtr<IKSDataset> ds;
  maker->session->AddDataset(nullptr, ds.Put());
  ds->SetProperty(ToBstr("a").GetBSTR(), _variant_t(ToBstr("Admin")));
  ds->SetProperty(ToBstr("b").GetBSTR(), _variant_t(ToBstr("x")));
  ds->SetProperty(ToBstr("c").GetBSTR(), _variant_t(LONG(0x10005), VT_I4));
  const std::vector<UserAccount> users = ReadUsers(ds.Get());
  QCOMPARE(users.size(), size_t(1));
  QCOMPARE(users[0].name, QString("Admin"));
  QCOMPARE(users[0].rights, 5);  // the low 16 bits
  maker->session->RemoveDataset(ds.Get());
}

void tst_Document::aUserChangeAloneMakesCloseAsk() {
  RegisterDocument& doc = *app_->document;
  const QString path = dir_->filePath("копия.ks");
  QVERIFY(QFile::copy(golden_, path));
  QVERIFY(doc.loadRegister(path, nullptr, false));
  QVERIFY(!doc.isModified());
  doc.setUsers({{"Admin", "новый", 0}});
  QVERIFY(doc.isModified());
  prompt_.answers = {toolkit::Answer::Yes};
  QVERIFY(doc.canClose());
  QCOMPARE(prompt_.questions.size(), 1);
  QVERIFY(!doc.isModified());
  // Closed here, so that the other program has the file to itself.
  app_->document->closeRegister();
  auto other = makeApp();
  other->document->askCredentials = [] { return std::optional<Credentials>(Credentials{"Admin", "новый"}); };
  QVERIFY(other->document->loadRegister(path, nullptr, false));
}

void tst_Document::loginFailures() {
  const std::vector<UserAccount> users = {{"Admin", HashPassword("верный"), 0}, {"Гость", "", 1}};
  struct Case {
    QString name, password;
    std::optional<int> rights;
  };
  const QList<Case> cases = {
      {"Admin", "верный", 0},
      {" Admin ", " верный ", 0},
      {"admin", "верный", std::nullopt},
      {"Admin", "Верный", std::nullopt},
      {"Admin", "", std::nullopt},
      {"Гость", "", std::nullopt},  // an empty stored password never logs in
      {"", "верный", std::nullopt},
  };
  for (const Case& c : cases) QCOMPARE(MatchLogin(users, {c.name, c.password}), c.rights);

  // A failed login keeps the previous register.
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.loadRegister(golden_, nullptr, false));
  IKSDataset* before = doc.dataset();
  doc.setUsers(users);
  const QString path = dir_->filePath("вход.ks");
  prompt_.files = {path};
  QVERIFY(doc.saveAs());
  const QString copy = dir_->filePath("вход-копия.ks");
  QVERIFY(QFile::copy(path, copy));
  // A wrong password is no abort by the user: the status line does not say
  // so. A cancelled login is one.
  RecordingStatusView view;
  StatusLine status(app_->progress, view);
  doc.setStatusLine(&status);
  doc.askCredentials = [] { return std::optional<Credentials>(Credentials{"Admin", "неверный"}); };
  QVERIFY(!doc.loadRegister(copy, &status, true));
  QCOMPARE(doc.dataset(), before);
  QVERIFY2(prompt_.messageTexts().last().startsWith("Неверное имя пользователя или пароль."),
           qPrintable(prompt_.messageTexts().join('|') + prompt_.questions.join('|')));
  QVERIFY(!view.texts.contains(StatusText(STATUS_ABORTED)));
  QCOMPARE(view.texts.last(), QString());
  doc.askCredentials = [] { return std::optional<Credentials>(); };
  QVERIFY(!doc.loadRegister(copy, &status, true));
  QCOMPARE(doc.dataset(), before);
  QCOMPARE(view.texts.last(), StatusText(STATUS_ABORTED));
  doc.setStatusLine(nullptr);
}

// The controls alone would make the dialog narrower than its title; the
// window manager would cut the title. The dialog is as wide as its title in
// a bold face plus the icon and three buttons of a title bar. Name, Tab,
// password, Return logs in.
void tst_Document::theLoginDialogShowsItsTitleWholeAndWorksByKeys() {
  LoginDialog dialog;
  QFont bold = dialog.font();
  bold.setBold(true);
  const int text = QFontMetrics(bold).horizontalAdvance(dialog.windowTitle());
  const int buttons = 3 * QFontMetrics(bold).height();
  QVERIFY2(dialog.layout()->sizeHint().width() < text + buttons, "the controls alone leave room for the title");
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  QVERIFY2(dialog.width() >= text + buttons, qPrintable(QString("%1 < %2").arg(dialog.width()).arg(text + buttons)));
  QCOMPARE(dialog.width(), std::max(toolkit::TitleWidth(dialog), dialog.sizeHint().width()));
  // The width also holds when the window is made as small as it goes.
  dialog.resize(10, 10);
  QVERIFY(dialog.width() >= text + buttons);

  dialog.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&dialog));
  QCOMPARE(QApplication::focusWidget(), dialog.nameEdit());
  QTest::keyClicks(QApplication::focusWidget(), " Admin ");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QCOMPARE(QApplication::focusWidget(), dialog.passwordEdit());
  QTest::keyClicks(QApplication::focusWidget(), "secret");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  QCOMPARE(dialog.result(), int(QDialog::Accepted));
  QCOMPARE(dialog.credentials().name, QString("Admin"));
  QCOMPARE(dialog.credentials().password, QString("secret"));
}

void tst_Document::periodIsRestoredOrComputed() {
  struct NameCase {
    QString name;
    Period period;
  };
  const QList<NameCase> names = {
      {"Период наблюдения: 2003", {2003, 2003}},
      {"Период наблюдения: 2001 - 2004", {2001, 2004}},
      {"Период наблюдения", {0, 0}},  // computed from the data
      {"Период наблюдения: abcd", {0, 0}},
      {"", {0, 0}},
  };
  for (const NameCase& c : names) QCOMPARE(PeriodFromName(c.name), c.period);
  QCOMPARE(PeriodContextName({2003, 2003}), QString("Период наблюдения: 2003"));
  QCOMPARE(PeriodContextName({2001, 2004}), QString("Период наблюдения: 2001 - 2004"));
  QCOMPARE(PeriodPaneText({2001, 2004}), QString("Период наблюдения 2001 - 2004"));
  QCOMPARE(DynamicsPeriodFormula({2001, 2004}), QString("2001<=@1<=2004"));
  QCOMPARE(PatientsPeriodFormula({2001, 2004}, false), QString("if Min(@25.1) >= 2001 then Max(@25.1) <= 2004"));
  QCOMPARE(PatientsPeriodFormula({2001, 2004}, true),
           QString("@25{#} | (if Min(@25.1) >= 2001 then Max(@25.1) <= 2004)"));

  // A register with years 2001-2004 whose stored period is 2002-2003.
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  AddCard(doc.dataset(), {2001, 2002, 2003, 2004});
  app_->periodStart = 2002;
  app_->periodEnd = 2003;
  QVERIFY(doc.recalcPeriodContexts(true));
  const QString path = dir_->filePath("период.ks");
  prompt_.files = {path};
  QVERIFY(doc.save());
  app_->periodStart = app_->periodEnd = 0;
  QVERIFY2(doc.loadRegister(path, nullptr, false), qPrintable(prompt_.messageTexts().join('|') + prompt_.questions.join('|')));
  QCOMPARE(app_->periodStart, 2002);
  QCOMPARE(app_->periodEnd, 2003);

  // Computed: from the years, the current year without years, and a future
  // year cut to the current one with the warning.
  const int year = QDate::currentDate().year();
  bool future = false;
  QCOMPARE(ComputePeriod(doc.dataset(), {}, year, &future), Period({2001, 2004}));
  QVERIFY(!future);
  QCOMPARE(ComputePeriod(doc.dataset(), {}, 2003, &future), Period({2001, 2003}));
  QVERIFY(future);
  QCOMPARE(ComputePeriod(nullptr, {}, year, &future), Period({year, year}));
  QVERIFY(doc.newRegister() || true);
}

namespace {

LONG CardsInCurrent(IKSDataset* ds) {
  ComPtr<IKSContextManager> c;
  Matrix(ds, 1)->GetContextManager(c.Put());
  LONG n = -1;
  c->GetRecordsCountInCurrent(&n);
  return n;
}

QString PatientsPeriodContext(IKSDataset* ds, QString* formula) {
  ComPtr<IKSContextManager> c;
  Matrix(ds, 1)->GetContextManager(c.Put());
  BSTR name = nullptr, text = nullptr;
  LONG flags = 0;
  c->GetContext(1, &name, &text, &flags, nullptr);
  QString result = FromBstr(name);
  *formula = FromBstr(text);
  SysFreeString(name);
  SysFreeString(text);
  return result;
}

}  // namespace

// A register whose period context holds no period (a register of another
// writer keeps the placeholder of a new structure) opens with the period
// computed from its years, and that period is the one applied: the current
// selection holds the cards of the period, as after choosing those years in
// the period dialog.
void tst_Document::aRegisterWithoutAStoredPeriodSelectsTheComputedOne() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  IKSDataset* ds = doc.dataset();
  AddCard(ds, {2016, 2018});
  AddCard(ds, {2020, 2025});
  AddCard(ds, {2019});
  AddCard(ds, {});  // no yearly records: outside the selection of the views
  ComPtr<IKSContextManager> c;
  Matrix(ds, 1)->GetContextManager(c.Put());
  QCOMPARE(c->ChangeContext(1, ToBstr("Период отчета").GetBSTR(),
                            ToBstr("if Min(@25.1) >= 0 then Max(@25.1) <= 0").GetBSTR(), nullptr),
           S_OK);
  const QString path = dir_->filePath("без периода.ks");
  prompt_.files = {path};
  QVERIFY(doc.save());
  QVERIFY(doc.newRegister());
  app_->periodStart = 2003;  // the period of the register open before
  app_->periodEnd = 2004;
  prompt_.answers = {toolkit::Answer::No};  // the new register is not saved
  app_->settings.isDoublesCheck = false;       // the cards have no numbers
  QVERIFY(doc.loadRegister(path, nullptr, false));
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('|')));
  const Period computed{2016, std::min(2025, QDate::currentDate().year())};
  QCOMPARE(Period({app_->periodStart, app_->periodEnd}), computed);
  QString formula;
  QCOMPARE(PatientsPeriodContext(doc.dataset(), &formula), PeriodContextName(computed));
  QCOMPARE(formula, PatientsPeriodFormula(computed, false));
  QCOMPARE(CardsInCurrent(doc.dataset()), 3);
  // Re-applying the same years changes nothing but the selection of a card
  // added since, and the status line shows what it showed before, not the
  // recalculation's running text.
  AddCard(doc.dataset(), {2017});
  RecordingStatusView view;
  StatusLine status(app_->progress, view);
  doc.setStatusLine(&status);
  status.showStatus(STATUS_REGISTER_LOADED);
  QVERIFY(doc.recalcPeriodContexts(true));
  doc.setStatusLine(nullptr);
  QCOMPARE(CardsInCurrent(doc.dataset()), 4);
  QVERIFY(view.texts.contains(StatusText(STATUS_PF_CALC_CONTEXT)));
  QCOMPARE(status.text(), StatusText(STATUS_REGISTER_LOADED));
  QVERIFY(status.periodPaneVisible());
}

void tst_Document::fixupsRepairAnOldRegister() {
  // A register of an older version: no computed indicators (so no
  // variable 69 and no context 15), stage formulas gone, and one card with
  // two yearly records of 2003.
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  IKSDataset* ds = doc.dataset();
  ComPtr<IKSMatrix> dynamics = Matrix(ds, 2);
  QCOMPARE(dynamics->RemoveVariable(69), S_OK);
  ComPtr<IKSContextManager> c;
  dynamics->GetContextManager(c.Put());
  QCOMPARE(c->RemoveContext(15), S_OK);
  ComPtr<IKSVariable> stage = Var(ds, 13, 3);
  QCOMPARE(stage->ResetFlags(VF_DEPENDENT_VALUE), S_OK);
  AddCard(ds, {2003, 2003, 2004});
  const QString path = dir_->filePath("дефекты.ks");
  prompt_.files = {path};
  QVERIFY(doc.save());
  doc.closeRegister();

  QVERIFY(doc.loadRegister(path, nullptr, false));
  ds = doc.dataset();
  LONG flags = 0;
  Var(ds, 13, 3)->GetFlags(&flags);
  QVERIFY(flags & VF_DEPENDENT_VALUE);
  for (const schema::DictionaryValue& v : schema::kComplicationStages) {
    BSTR f = nullptr;
    Var(ds, 13, 3)->GetValuesFormula(v.code, &f);
    QCOMPARE(QString::fromUtf16(BstrView(f).data(), BstrView(f).size()),
             QString::fromUtf16(v.formula.data(), v.formula.size()));
    SysFreeString(f);
  }
  QVERIFY(Var(ds, 2, 69));
  ComPtr<IKSContextManager> c2;
  Matrix(ds, 2)->GetContextManager(c2.Put());
  BSTR name = nullptr, formula = nullptr;
  LONG cflags = 0;
  QCOMPARE(c2->GetContext(15, &name, &formula, &cflags, nullptr), S_OK);
  SysFreeString(name);
  SysFreeString(formula);
  LONG entries = 0;
  Var(ds, 1, 25)->GetDataCount(1, &entries);
  QCOMPARE(entries, 2L);  // the two records of 2003 merged
  QVERIFY(doc.isModified());
  QVERIFY(doc.save());
  // A second load changes nothing.
  doc.closeRegister();
  QVERIFY(doc.loadRegister(path, nullptr, false));
  QVERIFY(!doc.isModified());
  QCOMPARE(RunLoadFixups(doc.dataset()), 0);
}

void tst_Document::settingsApplyOrderAndRefusals() {
  QCOMPARE(EntryBeginningWith({"Больница №2", "поликлиника 1"}, "ПОЛИ"), QString("поликлиника 1"));
  QCOMPARE(EntryBeginningWith({"Больница №2"}, "Аптека"), QString());
  QCOMPARE(EntryBeginningWith({"Больница №2"}, ""), QString());

  struct Case {
    const char* what;
    QString fillDate, minutes, folder;
    bool autosave;
    QString message;       // empty: accepted
    bool storedBefore;     // the values of the fixed store step were applied
    QString fillDateAfter; // what the edit shows afterwards
    QString minutesAfter;
  };
  const QString folder = dir_->path();
  const QList<Case> cases = {
      {"bad date", "32.13.2020", "5", folder, true, "Неверно задана дата заполнения по умолчанию.", false,
       "01.01.2001", "5"},
      {"minutes 0", "02.03.2020", "0", folder, true, "Введите интервал времени для автосохранения при вводе данных.",
       false, "02.03.2020", ""},
      {"minutes empty", "02.03.2020", "", folder, true,
       "Введите интервал времени для автосохранения при вводе данных.", false, "02.03.2020", ""},
      {"missing folder", "02.03.2020", "5", dir_->filePath("нет"), true,
       "Указанная вами рабочая папка не существует.", true, "02.03.2020", "5"},
      {"accepted", "02.03.2020", "7", folder, true, "", true, "02.03.2020", "7"},
      {"accepted, no autosave", "", "", "", false, "", true, "", ""},
  };
  for (const Case& c : cases) {
    app_->settings = Settings{};
    app_->settings.fontSize = 10;
    app_->defFillDate = "01.01.2001";
    app_->periodStart = 2010;
    app_->periodEnd = 2011;
    SettingsForm f = ReadSettingsForm(*app_);
    f.fillDate = c.fillDate;
    f.autosave = c.autosave;
    f.minutes = c.minutes;
    f.folder = c.folder;
    f.periodStart = "2005";
    f.periodEnd = "2001";  // accepted as typed
    f.largeFont = false;
    f.keepForNextSession = true;
    f.saveMemory = true;
    f.orgName = "Больница";
    int fontCalls = 0;
    const SettingsOutcome r = ApplySettingsForm(f, *app_, [&] { ++fontCalls; });
    QCOMPARE(r.message, c.message);
    QCOMPARE(r.accepted, c.message.isEmpty());
    QCOMPARE(f.fillDate, c.fillDateAfter);
    QCOMPARE(f.minutes, c.minutesAfter);
    QCOMPARE(app_->settings.fontSize, c.storedBefore ? 8 : 10);
    QCOMPARE(fontCalls, c.storedBefore ? 1 : 0);
    QCOMPARE(app_->periodStart, c.storedBefore ? 2005 : 2010);
    QCOMPARE(app_->settings.saveOptions, false);
    if (r.accepted) {
      QCOMPARE(app_->settings.isAutosave, c.autosave);
      QCOMPARE(app_->settings.timeInterval, c.autosave ? c.minutes.toInt() : 0);
      QCOMPARE(app_->settings.defFolder, c.folder.isEmpty() ? QString() : c.folder + "/");
      QCOMPARE(app_->settings.bootSize, 1024);
      QCOMPARE(app_->settings.defOrgName, QString("Больница"));
      QCOMPARE(app_->periodEnd, 2001);
    } else {
      QCOMPARE(app_->settings.bootSize, 0);
      QCOMPARE(app_->settings.defOrgName, QString());
    }
  }
}

void tst_Document::settingsDialogDrivesTheForm() {
  QVERIFY(app_->document->newRegister());
  app_->settings.isAutosave = true;
  app_->settings.timeInterval = 3;
  app_->settings.bootSize = 1024;
  SettingsDialog dialog(*app_);
  QCOMPARE(dialog.edit(1024)->text(), QString::number(app_->periodStart));
  QVERIFY(dialog.check(2064)->isChecked());
  QVERIFY(dialog.edit(2071)->isEnabled());
  QCOMPARE(dialog.edit(2071)->text(), QString("3"));
  QVERIFY(dialog.check(2065)->isChecked());
  dialog.check(2064)->setChecked(false);
  QVERIFY(!dialog.edit(2071)->isEnabled());
  QVERIFY(dialog.edit(2071)->text().isEmpty());
  dialog.check(2064)->setChecked(true);
  dialog.edit(2071)->setText("0");
  dialog.accept();
  QCOMPARE(dialog.result(), int(QDialog::Rejected));
  QCOMPARE(prompt_.messageTexts().last(), QString("Введите интервал времени для автосохранения при вводе данных."));
  QVERIFY(dialog.edit(2071)->text().isEmpty());
  dialog.edit(2071)->setText("12");
  dialog.accept();
  QCOMPARE(dialog.result(), int(QDialog::Accepted));
  QCOMPARE(app_->settings.timeInterval, 12);
}

// Long names of institutions and territories: the dialog still fits a
// 1,024-pixel screen, the drop-down lists show the names whole.
void tst_Document::settingsDialogFitsASmallScreen() {
  QVERIFY(app_->document->newRegister());
  const QString longName = QStringLiteral(
      "Государственное бюджетное учреждение здравоохранения Ханты-Мансийского автономного округа - Югры "
      "«Окружная клиническая больница»");
  // The register's dictionaries of institutions, subjects, towns and
  // districts get a long name each.
  for (LONG code : {1, 13, 14, 15}) {
    ComPtr<IKSVariable> v;
    QCOMPARE(Matrix(app_->document->dataset(), 1)->GetVariable(code, v.Put()), S_OK);
    LONG added = 0;
    QCOMPARE(v->AddValue(_variant_t(ToBstr(longName + QString::number(code))), &added), S_OK);
  }
  SettingsDialog dialog(*app_);
  for (int id : {2052, 2056, 2057, 2058}) {
    QComboBox* c = dialog.list(id);
    QVERIFY(c->findText(longName, Qt::MatchStartsWith) >= 0);
    c->setCurrentIndex(c->findText(longName, Qt::MatchStartsWith));
    // The drop-down list is wider than the box: the long name whole, as far
    // as the screen allows.
    const int room = c->screen()->availableGeometry().width() - 32;
    const int wanted = std::min(c->view()->fontMetrics().horizontalAdvance(longName), room);
    QVERIFY2(c->view()->minimumWidth() >= wanted, qPrintable(QString("%1 < %2").arg(c->view()->minimumWidth()).arg(wanted)));
    QVERIFY(c->view()->minimumWidth() > c->sizeHint().width());
  }
  dialog.adjustSize();
  QVERIFY2(dialog.sizeHint().width() <= 1000, qPrintable(QString::number(dialog.sizeHint().width())));
  QVERIFY(dialog.width() <= 1000);
}

void tst_Document::periodDialogSetsThePeriodAsTyped() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  HintLog log;
  app_->hub.add(&log);
  int paneUpdates = 0;
  doc.periodChanged = [&] { ++paneUpdates; };
  ObservationPeriodDialog dialog(*app_);
  dialog.startEdit()->setText(" 2005 ");
  dialog.endEdit()->setText("2001");
  dialog.accept();
  QCOMPARE(app_->periodStart, 2005);
  QCOMPARE(app_->periodEnd, 2001);
  QVERIFY(log.hints.contains(HINT_PERIOD_CHANGED));
  QCOMPARE(paneUpdates, 1);
  ComPtr<IKSContextManager> c;
  Matrix(doc.dataset(), 1)->GetContextManager(c.Put());
  BSTR name = nullptr, formula = nullptr;
  LONG flags = 0;
  QCOMPARE(c->GetContext(1, &name, &formula, &flags, nullptr), S_OK);
  QCOMPARE(FromBstr(name), QString("Период наблюдения: 2005 - 2001"));
  QCOMPARE(FromBstr(formula), QString("if Min(@25.1) >= 2005 then Max(@25.1) <= 2001"));
  SysFreeString(name);
  SysFreeString(formula);
  // Not numbers: 0.
  ApplyPeriodTexts("abc", "", *app_);
  QCOMPARE(app_->periodStart, 0);
  app_->hub.remove(&log);
}

void tst_Document::usersDialogRules() {
  UsersController users({});
  QVERIFY(users.newUserIsAdmin());
  QCOMPARE(users.apply(-1, " Admin ", "первый", 0), QString());
  QCOMPARE(users.users()[0].name, QString("Admin"));
  struct Case {
    int editing;
    QString name, password;
    int rights;
    QString refusal;
  };
  const QList<Case> cases = {
      {-1, "  ", "x", 1, "Не задано имя нового пользователя."},
      {-1, "Admin", "x", 1, "Пользователь уже был зарегистрирован ранее."},
      {-1, "Врач", " ", 1, "Не задан пароль."},
      {-1, "Врач", "x", -1, "Не заданы пользовательские привилегии."},
      {-1, "Врач", "x", 0x3F, ""},
      {-1, "Сестра", "y", 0x1, ""},
      {2, "Врач", "z", 0x1, "Пользователь уже был зарегистрирован ранее."},
      {2, "Сестра", "", 0x3, ""},  // own name kept; empty password keeps the stored one
  };
  for (const Case& c : cases) QCOMPARE(users.apply(c.editing, c.name, c.password, c.rights), c.refusal);
  QCOMPARE(users.users().size(), size_t(3));
  QCOMPARE(users.users()[1].rights, 0x3F);  // six boxes, not the administrator box
  QCOMPARE(users.users()[2].password, QString("y"));
  QCOMPARE(users.users()[2].rights, 0x3);
  // "Admin" keeps its name and full rights; only its password changes.
  QCOMPARE(users.apply(0, "Другой", "новый", 0x1), QString());
  QCOMPARE(users.users()[0].name, QString("Admin"));
  QCOMPARE(users.users()[0].rights, 0);
  QCOMPARE(users.remove(0), QString("Пользователя Admin удалять не разрешается."));
  QCOMPARE(users.remove(1), QString());
  QCOMPARE(users.checkSave(), QString());
  UsersController noAdmin({{"Врач", "x", 1}});
  QCOMPARE(noAdmin.checkSave(),
           QString("Сохранение невозможно - ни у одного из существующих пользователей нет привилегий администратора."));
  QCOMPARE(RightsFromChecks(true, 0x5), 0);
  QCOMPARE(RightsFromChecks(false, 0), -1);

  // The dialogs: the first user can only be Admin; no stored password shown.
  UsersDialog dialog(users.users(), prompt_);
  QCOMPARE(dialog.list()->count(), 2);
  UserPropertiesDialog first(dialog.controller(), 0, prompt_);
  QVERIFY(!first.nameEdit()->isEnabled());
  QVERIFY(first.passwordEdit()->text().isEmpty());
  QVERIFY(first.check(0)->isChecked());
  UserPropertiesDialog fresh(dialog.controller(), 1, prompt_);
  fresh.check(0)->setChecked(true);
  for (int i = 1; i < 7; ++i) QVERIFY(fresh.check(i)->isChecked());
  fresh.check(3)->setChecked(false);
  QVERIFY(!fresh.check(0)->isChecked());
  UsersController empty({});
  UserPropertiesDialog adminFirst(empty, -1, prompt_);
  QCOMPARE(adminFirst.nameEdit()->text(), QString("Admin"));
  QVERIFY(!adminFirst.check(0)->isEnabled());
}

// Without a readable dictionaries dataset the program still works: the user
// is told that the dictionaries (territory lookups among them) are not
// available, and a damaged file is passed over like a missing one.
void tst_Document::aMissingOrDamagedDictionariesDatasetIsReported() {
  RegisterDocument& doc = *app_->document;
  const QString data = dir_->filePath("data");
  const QString program = dir_->filePath("program");
  QVERIFY(QDir().mkpath(data));
  QVERIFY(QDir().mkpath(program));
  const QString warning = "Не удалось загрузить Helpers.ks. Справочники регистра недоступны.";

  QVERIFY(!doc.loadHelpers(data, program));
  QCOMPARE(prompt_.messageTexts(), QStringList({warning}));
  QVERIFY(!doc.helpers());

  QFile junk(QDir(data).filePath("Helpers.ks"));
  QVERIFY(junk.open(QIODevice::WriteOnly));
  junk.write("not a register at all");
  junk.close();
  QVERIFY(!doc.loadHelpers(data, program));
  QCOMPARE(prompt_.messageTexts(), QStringList({warning, warning}));
  QVERIFY(!doc.helpers());

  // The program goes on without it.
  QVERIFY(doc.newRegister());
  QVERIFY(Records(doc.dataset(), 14) > 0);

  // A good dataset beside the program is found past the damaged one.
  QVERIFY(QFile::copy(golden_, QDir(program).filePath("Helpers.ks")));
  QVERIFY(doc.loadHelpers(data, program));
  QVERIFY(doc.helpers());
  QCOMPARE(prompt_.messageTexts().size(), 2);
}

namespace {

// Forwards to the program's services and notes what the document held
// while the conversion ran.
struct WatchingServices : ImportExportServices {
  WatchingServices(RegisterDocument& d, ImportExportServices& s) : doc(d), inner(s) {}
  bool convertKsdRegister(const QString& path) override {
    sawConverting = doc.convertingDataset() && doc.convertingDataset() != doc.dataset();
    return inner.convertKsdRegister(path);
  }
  void mergeCardRecords(IKSMatrix* m, long from, long into) override { inner.mergeCardRecords(m, from, into); }
  RegisterDocument& doc;
  ImportExportServices& inner;
  bool sawConverting = false;
};

QString KsdFixture(const QString& kind, const QString& out) {
  const int rc = QProcess::execute("/usr/bin/python3", {KSD_FIXTURE_PY, kind, out});
  return rc == 0 ? out : QString();
}

}  // namespace

void tst_Document::aKsdRegisterIsConvertedOnOpen() {
  RegisterDocument& doc = *app_->document;
  RecordingStatusView view;
  StatusLine status(app_->progress, view);
  ProgramImportExport services(*app_);
  services.setStatusLine(&status);
  WatchingServices watching(doc, services);
  doc.setStatusLine(&status);
  doc.setImportExport(&watching);
  const QString file = KsdFixture("basic", dir_->filePath("старый.ksd"));
  QVERIFY(!file.isEmpty());
  prompt_.answers = {toolkit::Answer::No};  // keep the future birth dates
  QVERIFY(doc.loadRegister(file, &status, true));
  QVERIFY(watching.sawConverting);
  QVERIFY(!doc.convertingDataset());
  QCOMPARE(prompt_.questions.size(), 1);
  // The old cards have no registration numbers: the check after the load
  // reports them as sharing the empty one.
  QCOMPARE(prompt_.messageTexts(), QStringList({"При загрузке обнаружено 2 записей с одинаковыми регистрационными "
                                                "номерами. Подробная информация записана в файл " +
                                                dir_->filePath("старый_Doubles.log") + "."}));
  QVERIFY(QFile::exists(dir_->filePath("старый_Doubles.log")));
  QCOMPARE(doc.cardCount(), 3L);
  // The cards of the fixture, and the computed indicators of a new register.
  _variant_t surname;
  Var(doc.dataset(), 1, 6)->GetDataByValue(2, &surname);
  QCOMPARE(surname.vt, VARTYPE(VT_BSTR));
  QCOMPARE(FromBstr(surname.bstrVal), QString("Петрова"));
  QVERIFY(Var(doc.dataset(), 2, 69));
  // The conversion's progress and its texts went to the status line.
  QVERIFY(view.ranges > 0);
  QVERIFY(view.steps > 0);
  QVERIFY(view.texts.contains(StatusText(STATUS_REGISTER_LOADED)));
  // The register is a new one: saving asks for a name.
  QVERIFY(!doc.hasFile());
  doc.setStatusLine(nullptr);
}

void tst_Document::aDamagedKsdRegisterKeepsThePreviousOne() {
  RegisterDocument& doc = *app_->document;
  ProgramImportExport services(*app_);
  doc.setImportExport(&services);
  QVERIFY(doc.loadRegister(golden_, nullptr, false));
  AddCard(doc.dataset(), {2020});
  IKSDataset* before = doc.dataset();
  for (const char* kind : {"cut_chunk", "string_past_end", "not_compound"}) {
    const QString file = KsdFixture(kind, dir_->filePath(QString("%1.ksd").arg(kind)));
    QVERIFY(!file.isEmpty());
    prompt_.messages.clear();
    prompt_.answers = {toolkit::Answer::No};  // do not save the previous register
    QVERIFY2(!doc.loadRegister(file, nullptr, true), kind);
    QCOMPARE(prompt_.messageTexts().size(), 1);
    QVERIFY2(prompt_.messageTexts()[0].startsWith("Ошибка чтения регистра"), qPrintable(prompt_.messageTexts()[0]));
    QCOMPARE(doc.dataset(), before);
    QCOMPARE(doc.cardCount(), 1L);
    QVERIFY(doc.isModified());
    QVERIFY(!doc.convertingDataset());
  }
}

void tst_Document::exportToAccessWritesADatabase() {
  RegisterDocument& doc = *app_->document;
  RecordingStatusView view;
  StatusLine status(app_->progress, view);
  ProgramImportExport services(*app_);
  services.convertorLibrary = QUORIN_PATH;
  services.setStatusLine(&status);
  services.exportAccess();  // no register: nothing happens
  QVERIFY(view.texts.isEmpty());
  QVERIFY(doc.loadRegister(golden_, nullptr, false));
  AddCard(doc.dataset(), {2020});
  // Cancel on the file prompt ends the command.
  services.exportAccess();
  QVERIFY(view.texts.isEmpty());
  // An existing file under the chosen name is replaced.
  const QString mdb = dir_->filePath("выгрузка.mdb");
  {
    QFile old(mdb);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("not a database");
  }
  prompt_.files = {dir_->filePath("выгрузка")};  // the suffix is added
  services.exportAccess();
  QVERIFY2(prompt_.messageTexts().isEmpty(), qPrintable(prompt_.messageTexts().join("\n")));
  QVERIFY(view.texts.contains(StatusText(STATUS_EXPORTING)));
  QCOMPARE(view.texts.last(), StatusText(STATUS_EXPORT_DONE));
  QVERIFY(view.ranges > 0);
  QVERIFY(view.steps > 0);
  // An independent reader lists the register's tables.
  QProcess tables;
  tables.start("mdb-tables", {"-1", mdb});
  QVERIFY(tables.waitForFinished(10000));
  QCOMPARE(tables.exitCode(), 0);
  const QString listed = QString::fromUtf8(tables.readAllStandardOutput());
  QVERIFY2(listed.split('\n', Qt::SkipEmptyParts).size() > 10, qPrintable(listed));
}

namespace {

QByteArray FileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The user tables mdb-tables (an independent reader) lists.
QStringList MdbTables(const QString& mdb) {
  QProcess tables;
  tables.start("mdb-tables", {"-1", mdb});
  if (!tables.waitForFinished(10000) || tables.exitCode() != 0) return {};
  return QString::fromUtf8(tables.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

}  // namespace

// An export that fails leaves the file that was at the chosen name as it
// was, with one message: the register's own file chosen as the target, a
// disk that is full or fills up on the way, a read-only folder.
void tst_Document::aFailedAccessExportKeepsThePreviousFile() {
  RegisterDocument& doc = *app_->document;
  ProgramImportExport services(*app_);
  services.convertorLibrary = QUORIN_PATH;
  const QString own = dir_->filePath("Регистр.ks");
  QVERIFY(QFile::copy(golden_, own));
  QVERIFY(doc.loadRegister(own, nullptr, false));
  AddCard(doc.dataset(), {2020});
  const QByteArray ownBytes = FileBytes(own);
  prompt_.files = {own};
  services.exportAccess();
  QCOMPARE(prompt_.messageTexts(),
           QStringList({"Выбранный файл - файл открытого регистра. Экспорт в него невозможен."}));
  QCOMPARE(FileBytes(own), ownBytes);

  const struct {
    const char* name;
    bool fillsLater;  // room for part of the database first
    bool readOnly;
  } cases[] = {{"full", false, false}, {"fills up on the way", true, false}, {"read-only", false, true}};
  for (const auto& c : cases) {
    std::string why;
    auto small = files_test::SmallFilesystem::Mount(QFile::encodeName(dir_->filePath("small")).toStdString(),
                                                    4u << 20, &why);
    if (!small) QSKIP(qPrintable("needs a small file system of its own: " + QString::fromStdString(why)));
    const QString mdb = QFile::decodeName((small->dir() / "выгрузка.mdb").c_str());
    prompt_.messages.clear();
    prompt_.files = {mdb};
    services.exportAccess();
    QVERIFY2(prompt_.messageTexts().isEmpty(), qPrintable(prompt_.messageTexts().join("\n")));
    const QByteArray good = FileBytes(mdb);
    const QStringList tables = MdbTables(mdb);
    QVERIFY2(tables.size() > 10, c.name);
    if (c.readOnly)
      QVERIFY(small->MakeReadOnly());
    else
      QVERIFY(small->Fill(c.fillsLater ? std::size_t(good.size()) / 2 : 0));

    prompt_.messages.clear();
    prompt_.files = {mdb};
    services.exportAccess();
    QVERIFY2(prompt_.messageTexts().size() == 1, qPrintable(QString(c.name) + ": " + prompt_.messageTexts().join("\n")));
    QVERIFY2(FileBytes(mdb) == good, c.name);
    QCOMPARE(small->Names(), std::vector<std::string>{"выгрузка.mdb"});
    QCOMPARE(MdbTables(mdb), tables);
  }
}

void tst_Document::convertorEventsReachTheStatusLine() {
  RecordingStatusView view;
  StatusLine status(app_->progress, view);
  ComPtr<ConvertorEventsSink> sink = MakeObject<ConvertorEventsSink>(&status);
  ComPtr<IUnknown> events;
  QCOMPARE(sink->GetUnknown()->QueryInterface(DIID__IKXConvertorEvents, events.PutVoid()), S_OK);
  auto fire = [&](com::DISPID id, _variant_t arg, bool withArg) {
    DISPPARAMS params{withArg ? &arg : nullptr, nullptr, withArg ? 1u : 0u, 0u};
    return sink->Invoke(id, &params, nullptr);
  };
  // A status code given as text is converted to a number.
  QCOMPARE(fire(DISPID_KX_PROCESS_FLAG, _variant_t(_bstr_t(u"128")), true), S_OK);
  QCOMPARE(status.text(), StatusText(STATUS_EXPORTING));
  const int ranges = view.ranges;
  QCOMPARE(fire(DISPID_KX_STEPS_COUNT, _variant_t(LONG(4)), true), S_OK);
  QCOMPARE(view.ranges, ranges + 1);
  QCOMPARE(fire(DISPID_KX_STEP_OVER, _variant_t(), false), S_OK);
  QVERIFY(status.progressCreated());
  // Unknown events and a missing argument change nothing.
  const QString text = status.text();
  QCOMPARE(fire(77, _variant_t(LONG(1)), true), S_OK);
  QCOMPARE(fire(DISPID_KX_PROCESS_FLAG, _variant_t(), false), S_OK);
  QCOMPARE(fire(DISPID_KX_STEPS_COUNT, _variant_t(_bstr_t(u"много")), true), S_OK);
  QCOMPARE(status.text(), text);
  QCOMPARE(view.ranges, ranges + 1);
}

void tst_Document::openingAndSavingUpdateTheRecentFileList() {
  RegisterDocument& doc = *app_->document;
  const QString older = dir_->filePath("старый.ks");
  app_->recentFiles = {older, golden_};
  // A failed open leaves the list as it was.
  QVERIFY(!doc.loadRegister(dir_->filePath("нет.ks"), nullptr, false));
  QCOMPARE(app_->recentFiles, QStringList({older, golden_}));
  // An opened register goes to the top, without a second entry.
  QVERIFY(doc.loadRegister(golden_, nullptr, false));
  QCOMPARE(app_->recentFiles, QStringList({QFileInfo(golden_).absoluteFilePath(), older}));
  // A failed save leaves it too; Save As puts the new file first.
  prompt_.files = {dir_->filePath("нет/такой/папки/рег.ks")};
  QVERIFY(!doc.saveAs());
  QCOMPARE(app_->recentFiles.size(), 2);
  const QString copy = dir_->filePath("копия.ks");
  prompt_.files = {copy};
  QVERIFY(doc.saveAs());
  QCOMPARE(app_->recentFiles, QStringList({copy, QFileInfo(golden_).absoluteFilePath(), older}));
  // Saving the register already on top keeps one entry; the list holds four.
  QVERIFY(doc.save());
  QCOMPARE(app_->recentFiles.size(), 3);
  for (const QString name : {"a.ks", "b.ks"}) {
    prompt_.files = {dir_->filePath(name)};
    QVERIFY(doc.saveAs());
  }
  QCOMPARE(app_->recentFiles,
           QStringList({dir_->filePath("b.ks"), dir_->filePath("a.ks"), copy, QFileInfo(golden_).absoluteFilePath()}));
}

void tst_Document::sameYearRecordsAreFoundPerCard_data() {
  QTest::addColumn<QList<QList<int>>>("cards");
  QTest::addColumn<int>("changed");
  QTest::newRow("one year per record") << QList<QList<int>>{{2003, 2004}, {2004}} << 0;
  QTest::newRow("a year on two cards") << QList<QList<int>>{{2003}, {2003}, {2003, 2005}} << 0;
  QTest::newRow("one year twice on the last card") << QList<QList<int>>{{2003}, {2001, 2002, 2001}} << 1;
  QTest::newRow("one year twice on the first card") << QList<QList<int>>{{2001, 2001}, {2001}} << 1;
}

void tst_Document::sameYearRecordsAreFoundPerCard() {
  QFETCH(QList<QList<int>>, cards);
  QFETCH(int, changed);
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  for (const QList<int>& years : cards) AddCard(doc.dataset(), years);
  QCOMPARE(RunLoadFixups(doc.dataset()), changed);
  QCOMPARE(RunLoadFixups(doc.dataset()), 0);  // merged by the first run
}

// Two parts of a load read every yearly record of the register: the search
// for same-year records (a range, and a step per kFixupRecordsPerStep
// records in each of its passes) and the period computed from the years
// when none is stored (a step per kPeriodRecordsPerStep records), so that
// the load's bar moves and the abort keys are read through them.
void tst_Document::readsOfEveryYearlyRecordAtLoadStep() {
  struct Counting final : ProgressTarget {
    std::vector<LONG> ranges;
    LONG steps = 0;
    void ShowStatus(LONG) override {}
    void SetRange(LONG count) override { ranges.push_back(count); }
    void Step() override { ++steps; }
    bool AbortRequested() override { return false; }
  } target;
  ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(app_->session.Get());
  ComPtr<IKSDataset> ds = registergen::NewDataset(app_->session.Get());
  registergen::BuildRegister(ds.Get(), helpers.Get());
  registergen::FillRegister(ds.Get(), 6500, 17);
  LONG records = 0;
  Matrix(ds.Get(), RegisterCodes::MATRIX_DYNAMICS)->GetRecordsCount(&records);
  QVERIFY(records > 2 * kFixupRecordsPerStep);
  const LONG perPass = (records + kFixupRecordsPerStep - 1) / kFixupRecordsPerStep;
  QCOMPARE(RunLoadFixups(ds.Get(), &target), 0);
  QCOMPARE(target.ranges, std::vector<LONG>{4 * perPass});
  QCOMPARE(target.steps, 4 * perPass);
  target.ranges.clear();
  target.steps = 0;
  bool future = false;
  const Period computed = ComputePeriod(ds.Get(), {}, 2025, &future);
  QCOMPARE(ComputePeriod(ds.Get(), {}, 2025, &future, &target), computed);
  const LONG periodSteps = (records + kPeriodRecordsPerStep - 1) / kPeriodRecordsPerStep;
  QCOMPARE(target.ranges, std::vector<LONG>{periodSteps});
  QCOMPARE(target.steps, periodSteps);
  // A stored period reads nothing.
  target.ranges.clear();
  QCOMPARE(ComputePeriod(ds.Get(), {2020, 2024}, 2025, &future, &target), Period({2020, 2024}));
  QVERIFY(target.ranges.empty());
  app_->session->RemoveDataset(ds.Get());
  app_->session->RemoveDataset(helpers.Get());
}

// Two programs on one register, each with changes: the second is told who
// has it and opens it for reading only or not at all; its saves never write
// that file while the first has it (asked to save elsewhere, also at its
// exit); once the first has closed, its save finds the file changed since
// it opened it and replaces it only when the user says so, and then the
// file is its own. A file another program has open is never a target.
void tst_Document::twoProgramsOnOneRegisterNeverReplaceEachOther() {
  const QString path = dir_->filePath("общий.ks");
  QVERIFY(QFile::copy(golden_, path));
  RegisterDocument& first = *app_->document;
  // The day the first program opens it, read from the clock its mark is
  // stamped with, before and after (the two differ across midnight).
  const auto today = [] { return QDateTime::fromSecsSinceEpoch(std::time(nullptr)).toString("dd.MM.yyyy"); };
  const QString dayBefore = today();
  QVERIFY(first.loadRegister(path, nullptr, false));
  const QString dayAfter = today();
  QVERIFY(!first.readOnly());
  QVERIFY(prompt_.questions.isEmpty());

  toolkit::ScriptedPrompt asked;
  auto secondApp = makeApp(asked);
  RegisterDocument& second = *secondApp->document;
  QVERIFY(!second.loadRegister(path, nullptr, false));  // "Нет": not opened
  QVERIFY(!second.isOpen());
  QCOMPARE(asked.questions.size(), 1);
  const QString question = asked.questions.first();
  QVERIFY2(question.startsWith(OwnerOpening()), qPrintable(question));
  QVERIFY2(question.contains(QDir::toNativeSeparators(path)), qPrintable(question));
  QVERIFY2(question.contains(dayBefore) || question.contains(dayAfter), qPrintable(question));
  asked.answers = {toolkit::Answer::Yes};
  QVERIFY(second.loadRegister(path, nullptr, false));
  QVERIFY(second.readOnly());

  // Both edit and save at once: the first's save goes to the file; the
  // second is asked to save elsewhere (No), also at its exit.
  AddCard(first.dataset(), {2020});
  AddCard(second.dataset(), {2021});
  AddCard(second.dataset(), {2021});
  asked.answers = {toolkit::Answer::No};
  QVERIFY(!second.save());
  QVERIFY2(asked.questions.last().startsWith(QStringLiteral("Регистр открыт только для чтения: его файл %1 открыт "
                                                            "пользователем")
                                                 .arg(QDir::toNativeSeparators(path))),
           qPrintable(asked.questions.last()));
  QVERIFY(first.save());
  QCOMPARE(CardsIn(path), 1L);
  asked.answers = {toolkit::Answer::Yes, toolkit::Answer::No};
  QVERIFY(!second.canClose());
  QCOMPARE(CardsIn(path), 1L);
  QVERIFY(second.isModified());
  // "Сохранить как" onto a file another program has open is refused, who
  // has it named; to a file of its own it works.
  const QString elsewhere = dir_->filePath("другой.ks");
  QVERIFY(QFile::copy(golden_, elsewhere));
  auto thirdApp = makeApp(asked);
  QVERIFY(thirdApp->document->loadRegister(elsewhere, nullptr, false));
  asked.files = {elsewhere};
  QVERIFY(!second.saveAs());
  const QString refusal = asked.messageTexts().last();
  QVERIFY2(
      refusal.startsWith(QStringLiteral("Файл %1 открыт пользователем %2 на компьютере %3 с ")
                             .arg(QDir::toNativeSeparators(elsewhere), QString::fromStdString(files::SystemAccount()),
                                  QString::fromStdString(files::HostName()))),
      qPrintable(refusal));
  QVERIFY(refusal.endsWith(" Записать в него нельзя: выберите другой файл."));
  QCOMPARE(CardsIn(elsewhere), 0L);
  thirdApp.reset();
  // "Сохранить как" onto the register's own file, which the first has
  // open: refused, who has it named (no question of the read-only state).
  const qsizetype questionsBefore = asked.questions.size();
  asked.files = {path};
  QVERIFY(!second.saveAs());
  QCOMPARE(asked.questions.size(), questionsBefore);
  QVERIFY2(asked.messageTexts().last().startsWith(
               QStringLiteral("Файл %1 открыт пользователем ").arg(QDir::toNativeSeparators(path))),
           qPrintable(asked.messageTexts().last()));
  QCOMPARE(CardsIn(path), 1L);
  asked.messages.pop_back();

  // The first closes: the second is still open for reading only and never
  // writes the register's file; its save offers another file, which it
  // then owns.
  first.closeRegister();
  asked.answers = {toolkit::Answer::Yes};
  const QString own = dir_->filePath("второй.ks");
  asked.files = {own};
  QVERIFY(second.save());
  QVERIFY2(asked.questions.last().startsWith(
               QStringLiteral("Регистр открыт только для чтения: когда его открывали, файл %1 был открыт пользователем ")
                   .arg(QDir::toNativeSeparators(path))),
           qPrintable(asked.questions.last()));
  QVERIFY(asked.questions.last().endsWith(" Сохранить регистр в другой файл?"));
  QCOMPARE(CardsIn(path), 1L);
  QCOMPARE(CardsIn(own), 2L);
  QVERIFY(!second.isModified());
  QVERIFY(!second.readOnly());
  // The file is the second's now: its next save asks nothing, and the
  // first is told who has it.
  AddCard(second.dataset(), {2022});
  const qsizetype questions = asked.questions.size(), messages = asked.messages.size();
  QVERIFY2(second.save(), qPrintable((asked.messageTexts().mid(messages) + asked.questions.mid(questions)).join('\n')));
  QCOMPARE(asked.questions.size(), questions);
  QCOMPARE(CardsIn(own), 3L);
  prompt_.answers = {toolkit::Answer::No};
  QVERIFY(!first.loadRegister(own, nullptr, false));
  QVERIFY(prompt_.questions.last().startsWith(OwnerOpening()));
  // The register's own file is no one's now: it opens without a question.
  const qsizetype firstQuestions = prompt_.questions.size();
  QVERIFY(first.loadRegister(path, nullptr, false));
  QCOMPARE(prompt_.questions.size(), firstQuestions);
  QVERIFY(!first.readOnly());
  QVERIFY(asked.messages.size() == 1 && prompt_.messages.empty());
}

// Another program's save put a file of its own in place of the register
// after this one loaded it: "Сохранить" and the exit's save ask before they
// replace it (No keeps it, the register stays modified, the window stays
// open); the autosave never replaces it and says so once.
void tst_Document::aFileReplacedBehindTheProgramIsReplacedOnlyWhenTheUserSays() {
  const QString path = dir_->filePath("подменён.ks");
  QVERIFY(QFile::copy(golden_, path));
  const QString others = dir_->filePath("чужой.ks");
  {
    auto maker = makeApp();
    QVERIFY(maker->document->loadRegister(golden_, nullptr, false));
    for (int i = 0; i < 3; ++i) AddCard(maker->document->dataset(), {2019});
    QCOMPARE(maker->document->dataset()->Save(ToBstr(others).GetBSTR()), S_OK);
  }
  const auto replaceBehind = [&] {
    QFile::remove(path + ".new");
    QVERIFY(QFile::copy(others, path + ".new"));
    QCOMPARE(::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()), 0);
  };
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.loadRegister(path, nullptr, false));
  AddCard(doc.dataset(), {2020});
  replaceBehind();
  const QString changed = ChangedQuestion(path);
  prompt_.answers = {toolkit::Answer::Cancel};
  QVERIFY(!doc.save());
  QCOMPARE(prompt_.questions, QStringList{changed});
  QCOMPARE(CardsIn(path), 3L);
  QVERIFY(doc.isModified());
  // The exit: Yes to save, Cancel to the replacement: the window stays.
  prompt_.answers = {toolkit::Answer::Yes, toolkit::Answer::Cancel};
  QVERIFY(!doc.canClose());
  QCOMPARE(CardsIn(path), 3L);
  // The autosave replaces nothing and tells it once.
  QVERIFY(!doc.autosave());
  QVERIFY(!doc.autosave());
  QCOMPARE(prompt_.messages.size(), size_t(1));
  QVERIFY2(prompt_.messageTexts().first().startsWith(
               QStringLiteral("Файл %1 изменён другой программой после открытия. Регистр не сохранен автоматически")
                   .arg(QDir::toNativeSeparators(path))),
           qPrintable(prompt_.messageTexts().first()));
  QCOMPARE(CardsIn(path), 3L);
  // Yes to both at the exit: replaced, closed.
  prompt_.answers = {toolkit::Answer::Yes, toolkit::Answer::Yes};
  QVERIFY(doc.canClose());
  QCOMPARE(CardsIn(path), 1L);
  QVERIFY(!doc.isModified());
  // From here its own saves replace their own version without a question;
  // the autosave too.
  AddCard(doc.dataset(), {2021});
  QVERIFY(doc.autosave());
  QCOMPARE(CardsIn(path), 2L);
  QCOMPARE(prompt_.questions.size(), 5);
  QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden),
           (QStringList{".подменён.ks.owner", "подменён.ks", "чужой.ks"}));
}

// A mark left beside a register by a program that ended without closing it
// (killed, or its computer switched off) is no one's: the register opens
// without a question and the mark then names this program, with the user
// logged in to the register once the login is done.
void tst_Document::aMarkLeftByAProgramThatEndedIsReplacedAndNamesTheUserLoggedIn() {
  const QString path = dir_->filePath("с пользователями.ks");
  {
    auto maker = makeApp();
    QVERIFY(maker->document->loadRegister(golden_, nullptr, false));
    maker->document->setUsers({{"Врач", "пароль", 0}});
    prompt_.files = {path};
    QVERIFY(maker->document->saveAs());
  }
  {
    QFile mark(QString::fromStdString(files::OwnerMark::PathFor(path.toStdString())));
    QVERIFY(mark.open(QIODevice::WriteOnly));
    mark.write("Glebe owner mark\nuser=Ушедший\naccount=gone\nhost=другой-компьютер\npid=1\nsince=1700000000\n");
  }
  RegisterDocument& doc = *app_->document;
  doc.askCredentials = [] { return std::optional<Credentials>(Credentials{"Врач", "пароль"}); };
  // The clock the mark is stamped with, read before and after the load.
  const std::int64_t loadStarted = std::time(nullptr);
  QVERIFY(doc.loadRegister(path, nullptr, false));
  const std::int64_t loadEnded = std::time(nullptr);
  QVERIFY(prompt_.questions.isEmpty());
  QVERIFY(!doc.readOnly());
  files::OwnerInfo holder;
  QCOMPARE(files::OwnerMark::Holder(path.toStdString(), &holder), files::kMarkHeld);
  QCOMPARE(QString::fromStdString(holder.user), QString("Врач"));
  QCOMPARE(QString::fromStdString(holder.account), QString::fromStdString(files::SystemAccount()));
  QCOMPARE(QString::fromStdString(holder.host), QString::fromStdString(files::HostName()));
  QVERIFY(holder.since >= loadStarted);
  QVERIFY(holder.since <= loadEnded);
  doc.closeRegister();
  QCOMPARE(files::OwnerMark::Holder(path.toStdString(), nullptr), 0);
  QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden), QStringList{"с пользователями.ks"});
}

// A save whose folder flush fails after its file is in place is done: the
// register unmodified, "Регистр сохранен", and the user told that the
// system did not confirm it on the disk.
void tst_Document::aSaveWhoseFolderFlushFailsIsToldWrittenButNotConfirmed() {
  RegisterDocument& doc = *app_->document;
  RecordingStatusView view;
  StatusLine status(app_->progress, view);
  doc.setStatusLine(&status);
  QVERIFY(doc.loadRegister(golden_, nullptr, false));
  AddCard(doc.dataset(), {2020});
  const QString path = dir_->filePath("не подтверждён.ks");
  prompt_.files = {path};
  // Every flush of a folder fails meanwhile, the data server's too.
  const char* flag = std::getenv("FOLDER_SYNC_FAILS_FLAG");
  if (!flag || !dlsym(RTLD_DEFAULT, "folder_sync_shim_loaded"))
    QSKIP("the shim that fails the flush of a folder is not preloaded (the test runs through ctest)");
  QVERIFY(QFile(QString::fromLocal8Bit(flag)).open(QIODevice::WriteOnly));
  const bool saved = doc.saveAs();
  QFile::remove(QString::fromLocal8Bit(flag));
  doc.setStatusLine(nullptr);
  QVERIFY(saved);
  QVERIFY(!doc.isModified());
  QCOMPARE(view.texts.last(), StatusText(STATUS_SAVED));
  QCOMPARE(prompt_.messages.size(), size_t(1));
  QCOMPARE(prompt_.messages.front().kind, toolkit::MessageKind::Warning);
  QVERIFY2(prompt_.messageTexts().first().startsWith(
               QStringLiteral("Файл %1 записан, но система не подтвердила его сохранение на диске: ")
                   .arg(QDir::toNativeSeparators(path))),
           qPrintable(prompt_.messageTexts().first()));
  QCOMPARE(CardsIn(path), 1L);
}

// A target that cannot be written is refused before anything is written,
// the message naming the file and why (never a disk's fault where the disk
// has none); the register stays modified under its own file.
void tst_Document::everyRefusedTargetIsNamedWithItsReason() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.loadRegister(golden_, nullptr, false));
  AddCard(doc.dataset(), {2020});
  const QDir dir(dir_->path());
  QVERIFY(::mkfifo(QFile::encodeName(dir.filePath("канал.ks")).constData(), 0600) == 0);
  QVERIFY(dir.mkdir("папка.ks"));
  QVERIFY(QFile::link("петля.ks", dir.filePath("петля.ks")));
  struct Case {
    QString name;
    QString why;
  } cases[] = {
      {"канал.ks", "Это не обычный файл (канал, устройство или сокет)."},
      {"папка.ks", "Это папка, а не файл."},
      {"петля.ks", "Символические ссылки в имени файла замыкаются в цикл."},
      {QString(256, QChar('x')) + ".ks", "Слишком длинное имя файла."},
      {"нет такой папки/рег.ks", "Не удаётся найти указанный путь."},
  };
  const QStringList before = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const Case& c : cases) {
    prompt_.messages.clear();
    prompt_.files = {dir.filePath(c.name)};
    QVERIFY2(!doc.saveAs(), qPrintable(c.name.left(20)));
    QCOMPARE(prompt_.messageTexts(), QStringList{QStringLiteral("Ошибка при сохранении. Не удалось записать файл %1: %2")
                                                     .arg(QDir::toNativeSeparators(dir.filePath(c.name)), c.why)});
    QCOMPARE(dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), before);
    QVERIFY(doc.isModified());
    QCOMPARE(doc.title(), golden_);
  }
}

namespace {

// Everything a folder holds, hidden files too: each name with its bytes and
// its identity on the disk (inode, size, modification and change time), as
// a program that writes nothing leaves it.
QStringList FolderState(const QString& folder) {
  QStringList state;
  for (const QString& name :
       QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
    const QString path = QDir(folder).filePath(name);
    files::FileIdentity id;
    files::IdentityOf(path.toStdString(), &id);
    QFile f(path);
    QByteArray bytes;
    if (f.open(QIODevice::ReadOnly)) bytes = f.readAll();
    state << QStringLiteral("%1 %2 %3 %4 %5 %6")
                 .arg(name)
                 .arg(id.inode)
                 .arg(id.size)
                 .arg(id.modifiedNs)
                 .arg(id.changedNs)
                 .arg(QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex()));
  }
  return state;
}

}  // namespace

// A program that opened the register for reading only writes nothing beside
// it: not the duplicate check's log (its own goes to the program's private
// folder, named in its message, and goes with the register), not the
// register (its save, its exit's save and its autosave refused, "Регистр не
// сохранен" said), not the other program's mark or log. Every file beside
// the register stays byte for byte, with its inode and times.
void tst_Document::aReadOnlyProgramLeavesEveryFileBesideTheRegisterAsItWas() {
  const QString path = dir_->filePath("общий.ks");
  {
    auto maker = makeApp();
    QVERIFY(maker->document->loadRegister(golden_, nullptr, false));
    // Cards without registration numbers: the check after a load reports
    // them as sharing the empty one and writes its log.
    for (int i = 0; i < 3; ++i) AddCard(maker->document->dataset(), {2020});
    QCOMPARE(maker->document->dataset()->Save(ToBstr(path).GetBSTR()), S_OK);
  }
  // A register its group shares: the log beside it goes with it, writable
  // by whoever may write the register (the umask would keep the group out).
  QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0660), 0);
  RegisterDocument& first = *app_->document;
  app_->settings.isDoublesCheck = true;
  QVERIFY(first.loadRegister(path, nullptr, false));
  const QString log = dir_->filePath("общий_Doubles.log");
  QVERIFY(QFile::exists(log));
  struct stat logStat {};
  QCOMPARE(::stat(QFile::encodeName(log).constData(), &logStat), 0);
  QCOMPARE(logStat.st_mode & 07777, 0660u);
  const QStringList before = FolderState(dir_->path());

  toolkit::ScriptedPrompt asked;
  auto secondApp = makeApp(asked);
  secondApp->settings.isDoublesCheck = true;
  RecordingStatusView view;
  StatusLine status(secondApp->progress, view);
  RegisterDocument& second = *secondApp->document;
  second.setStatusLine(&status);
  asked.answers = {toolkit::Answer::Yes};
  QVERIFY(second.loadRegister(path, &status, false));
  QVERIFY(second.readOnly());
  // Its log, named in its message, lies in its private folder.
  const QString told = asked.messageTexts().value(0);
  QVERIFY2(told.startsWith("При загрузке обнаружено 2 записей с одинаковыми регистрационными номерами."),
           qPrintable(told));
  const QString privateLog = told.mid(told.indexOf("в файл ") + 7).chopped(1);
  QVERIFY2(!privateLog.startsWith(dir_->path()), qPrintable(privateLog));
  QVERIFY2(privateLog.endsWith("/общий_Doubles.log"), qPrintable(privateLog));
  QVERIFY(QFile::exists(privateLog));

  AddCard(second.dataset(), {2021});
  asked.answers = {toolkit::Answer::No};  // not to another file
  QVERIFY(!second.save());
  QCOMPARE(view.texts.last(), QStringLiteral("Регистр не сохранен"));
  QVERIFY(!second.autosave());
  asked.answers = {toolkit::Answer::Yes, toolkit::Answer::No};
  QVERIFY(!second.canClose());
  QVERIFY(second.isModified());
  second.closeRegister();
  QVERIFY(!QFile::exists(privateLog));
  second.setStatusLine(nullptr);
  QCOMPARE(FolderState(dir_->path()), before);
  QCOMPARE(CardsIn(path), 3L);
}

// A mark that cannot be judged (here a folder at its name) is never taken
// for no mark: the opening tells why and the user chooses. Cancel opens
// nothing; Yes opens the register for reading only; No opens it for
// writing, and its saves then go on without asking again (its version still
// checked). What stands at the mark's name stays.
void tst_Document::aMarkThatCannotBeJudgedIsToldAndTheUserChooses() {
  const QString path = dir_->filePath("без отметки.ks");
  QVERIFY(QFile::copy(golden_, path));
  const QString mark = QString::fromStdString(files::OwnerMark::PathFor(path.toStdString()));
  QVERIFY(QDir().mkdir(mark));
  RegisterDocument& doc = *app_->document;
  const QString opening = QStringLiteral("Не удалось проверить, открыт ли регистр другой программой: отметка %1 - ")
                              .arg(QDir::toNativeSeparators(mark));

  prompt_.answers = {toolkit::Answer::Cancel};
  QVERIFY(!doc.loadRegister(path, nullptr, false));
  QVERIFY(!doc.isOpen());
  QCOMPARE(prompt_.questions.size(), 1);
  QVERIFY2(prompt_.questions.last().startsWith(opening), qPrintable(prompt_.questions.last()));
  QVERIFY(prompt_.questions.last().contains(QDir::toNativeSeparators(path)));

  prompt_.answers = {toolkit::Answer::Yes};
  QVERIFY(doc.loadRegister(path, nullptr, false));
  QVERIFY(doc.readOnly());
  AddCard(doc.dataset(), {2020});
  QVERIFY(!doc.autosave());
  QCOMPARE(CardsIn(path), 0L);
  doc.closeRegister();

  prompt_.questions.clear();
  prompt_.answers = {toolkit::Answer::No};
  QVERIFY(doc.loadRegister(path, nullptr, false));
  QVERIFY(!doc.readOnly());
  QCOMPARE(prompt_.questions.size(), 1);
  AddCard(doc.dataset(), {2020});
  QVERIFY(doc.save());
  AddCard(doc.dataset(), {2021});
  QVERIFY(doc.autosave());
  QCOMPARE(prompt_.questions.size(), 1);
  QCOMPARE(CardsIn(path), 2L);
  QVERIFY(QFileInfo(mark).isDir());
  doc.closeRegister();
  QVERIFY(QFileInfo(mark).isDir());
}

// Read-only by the user's own answer, for each mark that cannot be judged:
// "Сохранить" offers another file and never writes the register's file
// (here the other file's dialog is cancelled), nor do the autosave and the
// exit's save; the year correction is refused with the reason (the
// sentence it says is ownFileRefusal). The folder stays as it was.
void tst_Document::aRegisterReadOnlyByTheUsersAnswerNeverWritesItsFile() {
  const QString path = dir_->filePath("регистр.ks");
  const QString mark = QString::fromStdString(files::OwnerMark::PathFor(path.toStdString()));
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"a folder", [&] { QVERIFY(QDir().mkdir(mark)); }},
      {"a link", [&] { QVERIFY(QFile::link(path, mark)); }},
      {"a pipe", [&] { QCOMPARE(::mkfifo(QFile::encodeName(mark).constData(), 0644), 0); }},
  };
  RegisterDocument& doc = *app_->document;
  for (const auto& [what, make] : cases) {
    qInfo() << what;
    QFile::remove(path);
    QVERIFY(QFile::copy(golden_, path));
    make();
    prompt_.answers = {toolkit::Answer::Yes};
    QVERIFY(doc.loadRegister(path, nullptr, false));
    QVERIFY(doc.readOnly());
    AddCard(doc.dataset(), {2020});
    const QStringList before = FolderState(dir_->path());
    prompt_.questions.clear();
    prompt_.answers = {toolkit::Answer::Yes};  // another file: its dialog cancelled
    QVERIFY(!doc.save());
    QCOMPARE(prompt_.questions.size(), 1);
    const QString offer = prompt_.questions.first();
    QVERIFY2(offer.startsWith(QStringLiteral("Регистр открыт только для чтения: когда его открывали, не удалось "
                                             "проверить, открыт ли файл %1 другой программой.")
                                  .arg(QDir::toNativeSeparators(path))),
             qPrintable(offer));
    QVERIFY(offer.endsWith(" Сохранить регистр в другой файл?"));
    QVERIFY(!doc.autosave());
    prompt_.answers = {toolkit::Answer::Yes, toolkit::Answer::No};
    QVERIFY(!doc.canClose());
    QVERIFY(!doc.ownFileRefusal().isEmpty());
    QCOMPARE(FolderState(dir_->path()), before);
    QCOMPARE(CardsIn(path), 0L);
    QVERIFY(doc.isModified());
    QVERIFY(doc.readOnly());
    doc.closeRegister();
    QFile::remove(mark);
    QDir().rmdir(mark);
  }
}

// "Заменить его?" answered yes replaces the version the user was asked
// about, not one that another program saved while the question was open:
// that one is asked about again (Cancel keeps it), and replaced only when
// the user says so of it.
void tst_Document::aReplacementReplacesOnlyTheVersionTheUserWasAskedAbout() {
  const QString path = dir_->filePath("общий.ks");
  QVERIFY(QFile::copy(golden_, path));
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.loadRegister(path, nullptr, false));
  AddCard(doc.dataset(), {2020});
  // Other programs' saves: copies of registers of 2 and 3 cards put in place.
  QStringList versions;
  for (int cards : {2, 3}) {
    auto maker = makeApp();
    QVERIFY(maker->document->loadRegister(golden_, nullptr, false));
    for (int i = 0; i < cards; ++i) AddCard(maker->document->dataset(), {2019});
    versions << dir_->filePath(QStringLiteral("версия%1.ks").arg(cards));
    QCOMPARE(maker->document->dataset()->Save(ToBstr(versions.last()).GetBSTR()), S_OK);
  }
  const auto putInPlace = [&](const QString& version) {
    QVERIFY(QFile::copy(version, path + ".new"));
    QCOMPARE(::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()), 0);
  };
  putInPlace(versions[0]);
  int asked = 0;
  prompt_.onAsk = [&](const QString& question) -> std::optional<toolkit::Answer> {
    if (question != ChangedQuestion(path)) return std::nullopt;
    // While the first question is open, a third program saves.
    if (++asked == 1) {
      putInPlace(versions[1]);
      return toolkit::Answer::Yes;
    }
    return toolkit::Answer::Cancel;
  };
  QVERIFY(!doc.save());
  QCOMPARE(asked, 2);
  QCOMPARE(CardsIn(path), 3L);
  QVERIFY(doc.isModified());
  // Asked about that one and answered yes: replaced.
  prompt_.onAsk = nullptr;
  prompt_.answers = {toolkit::Answer::Yes};
  QVERIFY(doc.save());
  QCOMPARE(CardsIn(path), 1L);
  QVERIFY(!doc.isModified());
}

// A folder whose filesystem offers no locks (an NFS mount whose lock daemon
// cannot be reached), the temporary folder too: a new register is saved
// there, opened, saved and saved under another name; another program of
// this computer is told who has it; a file another program changed is
// still asked about. Runs where the NFS shim is preloaded.
void tst_Document::aFolderWithoutLocksIsSavedToAndItsMarksJudged() {
  if (!files_test::NfsShimLoaded()) QSKIP("the NFS shim is not preloaded");
  files_test::NoLocksUnder noLocks(QFileInfo(QDir::tempPath()).canonicalFilePath().toStdString());
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  const QString path = dir_->filePath("без блокировок.ks");
  prompt_.files = {path};
  QVERIFY(doc.save());
  QVERIFY(doc.loadRegister(path, nullptr, false));
  QVERIFY(!doc.readOnly());
  AddCard(doc.dataset(), {2020});
  QVERIFY(doc.save());
  QCOMPARE(CardsIn(path), 1L);

  toolkit::ScriptedPrompt asked;
  auto secondApp = makeApp(asked);
  QVERIFY(!secondApp->document->loadRegister(path, nullptr, false));
  QVERIFY2(asked.questions.last().startsWith(OwnerOpening()), qPrintable(asked.questions.last()));

  const QString other = dir_->filePath("другое имя.ks");
  prompt_.files = {other};
  AddCard(doc.dataset(), {2021});
  QVERIFY(doc.saveAs());
  QCOMPARE(CardsIn(other), 2L);
  // Changed behind it: asked, and Cancel keeps the other program's file.
  QVERIFY(QFile::copy(path, other + ".new"));
  QCOMPARE(::rename(QFile::encodeName(other + ".new").constData(), QFile::encodeName(other).constData()), 0);
  AddCard(doc.dataset(), {2022});
  prompt_.questions.clear();
  prompt_.answers = {toolkit::Answer::Cancel};
  QVERIFY(!doc.save());
  QCOMPARE(prompt_.questions, QStringList{ChangedQuestion(other)});
  QCOMPARE(CardsIn(other), 1L);
  doc.closeRegister();
  QVERIFY(!QFileInfo::exists(QString::fromStdString(files::OwnerMark::PathFor(other.toStdString()))));
}

QTEST_MAIN(tst_Document)
#include "document_test.moc"
