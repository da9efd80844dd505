// The document's commands on the whole register over the real data server,
// headless, with the prompt service answering: the selection, the
// depersonalised copy (checked with an independent reader of the file), the
// current card, the packings, the year correction with a stand-in dialog,
// the unused values and the selection caption. Each rule that keeps the
// register's cards has a scenario that breaks when the rule is taken out.
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <array>

#include "analysis/selection_list.h"
#include "com/bstr.h"
#include "com/variant.h"
#include "common/commands.h"
#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "document/document_services.h"
#include "document/register_commands.h"
#include "files/owner_mark.h"
#include "document/status_line.h"
#include "document/users.h"
#include "frame/main_frame.h"
#include "ks_client/objects.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_variable.h"
#include "register_file_check.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"
#include "toolkit/progress_controller.h"

using namespace shell;

namespace {

// The scripted prompt, also noting the name each save dialog proposed.
// While a box or dialog is shown, `whileShown` runs (as a timer of the
// program could).
class Prompt final : public toolkit::PromptService {
 public:
  toolkit::ScriptedPrompt script;
  QStringList proposals;
  std::function<void()> whileShown;

  void message(const QString& text, toolkit::MessageKind kind) override {
    if (whileShown) whileShown();
    script.message(text, kind);
  }
  toolkit::Answer ask(const QString& text, toolkit::Buttons buttons) override { return script.ask(text, buttons); }
  QString openFileName(const QString& t, const QString& f, const QString& filter) override {
    return script.openFileName(t, f, filter);
  }
  QString saveFileName(const QString& t, const QString& proposed, const QString& filter,
                       const QString& suffix) override {
    if (whileShown) whileShown();
    proposals << proposed;
    return script.saveFileName(t, proposed, filter, suffix);
  }
  std::optional<QString> chooseFolder(const QString& c, const QString& t, const QString& s,
                                      const QString& m) override {
    return script.chooseFolder(c, t, s, m);
  }
};

using Pair = std::pair<LONG, LONG>;

struct Person {
  QString surname, name, patronymic, phone, street;
};

const QList<Person> kPeople = {
    {"Ковалёва", "Аграфена", "Спиридоновна", "8-495-1112233", "ул. Заречная, д. 17, кв. 4"},
    {"Шишкин", "Евстигней", "Парфёнович", "8-812-4445566", "пр. Лиговский, д. 208"},
    {"Безбородько", "Ульяна", "Никодимовна", "8-343-7778899", "пер. Тупиковый, д. 3, корп. 2"},
    {"Остапчук", "Данила", "Мефодьевич", "8-383-1212121", "ул. Полярная, д. 56"},
    {"Нечипоренко", "Василиса", "Гордеевна", "8-861-3434343", "ш. Старое, д. 9"},
    {"Перепелица", "Тихон", "Аввакумович", "8-423-5656565", "ул. Речная, д. 11"},
};

using ks_client::Matrix;

ComPtr<IKSVariable> Var(IKSDataset* ds, LONG matrix, LONG code) {
  return ks_client::Variable(Matrix(ds, matrix).Get(), code);
}

LONG Records(IKSDataset* ds, LONG matrix) { return ks_client::RecordCount(Matrix(ds, matrix).Get()); }

QString Text(IKSDataset* ds, LONG matrix, LONG variable, LONG record) {
  _variant_t v;
  Var(ds, matrix, variable)->GetDataByValue(record, &v);
  return v.vt == VT_BSTR ? FromBstr(v.bstrVal) : QString();
}

LONG ValueCount(IKSDataset* ds, LONG matrix, LONG variable) {
  LONG n = 0;
  Var(ds, matrix, variable)->GetValuesCount(&n);
  return n;
}

// Adds a card: the person's data, variable 3 = number, one yearly record per
// year; returns the card's index.
LONG AddCard(IKSDataset* ds, const Person& p, LONG number, const QList<int>& years) {
  ComPtr<IKSMatrix> patients = Matrix(ds, 1);
  if (patients->AddNewRecord() != S_OK) return 0;
  LONG card = Records(ds, 1);
  Var(ds, 1, 6)->SetDataByValue(card, _variant_t(ToBstr(p.surname)));
  Var(ds, 1, 7)->SetDataByValue(card, _variant_t(ToBstr(p.name)));
  Var(ds, 1, 8)->SetDataByValue(card, _variant_t(ToBstr(p.patronymic)));
  Var(ds, 1, 12)->SetData(card, _variant_t(ToBstr(p.phone)));
  Var(ds, 1, 16)->SetData(card, _variant_t(ToBstr(p.street)));
  Var(ds, 1, 3)->SetData(card, _variant_t(number));
  ComPtr<IKSVariable> link = Var(ds, 1, 25);
  ComPtr<IKSMatrix> dynamics;
  link->GetVectorMatrix(dynamics.Put());
  for (int y : years) {
    ComPtr<IKSRecord> rec;
    dynamics->CreateRecord(rec.Put());
    rec->SetData(1, _variant_t(LONG(y)));
    link->SetVectorRecord(card, rec.Get());
  }
  return card;
}

// A drug entry (matrix 14 through variable 13, or 15 through 14) of yearly
// record `yearly`; a code of 0 leaves that variable empty.
void AddDrug(IKSDataset* ds, LONG linkCode, LONG yearly, LONG type, LONG name, LONG packing, bool dated) {
  ComPtr<IKSVariable> link = Var(ds, 2, linkCode);
  ComPtr<IKSMatrix> vector;
  link->GetVectorMatrix(vector.Put());
  ComPtr<IKSRecord> rec;
  vector->CreateRecord(rec.Put());
  if (dated) rec->SetData(1, _variant_t(45000.0, VT_DATE));
  if (type) rec->SetData(2, _variant_t(type));
  if (name) rec->SetData(3, _variant_t(name));
  if (packing) rec->SetData(5, _variant_t(packing));
  QCOMPARE(link->SetVectorRecord(yearly, rec.Get()), S_OK);
}

// Name and packing of entry `position` of yearly record `yearly`.
std::pair<LONG, LONG> Drug(IKSDataset* ds, LONG linkCode, LONG yearly, LONG position) {
  ComPtr<IKSVariable> link = Var(ds, 2, linkCode);
  ComPtr<IKSRecord> rec;
  link->GetVectorRecord(yearly, position, rec.Put());
  _variant_t name, packing;
  rec->GetData(3, &name);
  rec->GetData(5, &packing);
  return {name.vt == VT_I4 ? name.lVal : 0, packing.vt == VT_I4 ? packing.lVal : 0};
}

// Adds context "name" with formula to matrix 1's current combination.
void Select(IKSDataset* ds, const QString& name, const QString& formula, LONG join = CMF_INCURRENT_AND) {
  ComPtr<IKSContextManager> c;
  Matrix(ds, 1)->GetContextManager(c.Put());
  LONG code = 0;
  QCOMPARE(c->AddContext(&code, ToBstr(name).GetBSTR(), ToBstr(formula).GetBSTR(), nullptr), S_OK);
  QCOMPARE(c->AddContextToCurrent(code, join, nullptr), S_OK);
}

QByteArray Bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct StandInCard final : CardEntryServices {
  int current = 0;
  IKSDataset* dataset = nullptr;
  int commits = 0;
  int currentCardNumber() const override { return current; }
  bool commitGrids() override {
    ++commits;
    return true;
  }
  _variant_t cardValue(long matrix, long variable) override {
    _variant_t v;
    if (dataset) Var(dataset, matrix, variable)->GetDataByValue(current, &v);
    return v;
  }
  void prolongData(int) override {}
  void confirmCard() override {}
  void showMandatoryStatistics() override {}
  void removeKeyboardHook() override {}
};

// The year-correction dialog's stand-in: notes what it found when it ran and
// changes a year the way the dialog would.
struct StandInDialogs final : CardEntryDialogs {
  RegisterDocument* doc = nullptr;
  int runs = 0;
  QString sourceWhenRun;
  std::optional<int> askRegistrationStart() override { return std::nullopt; }
  void runYearCorrection() override {
    ++runs;
    BSTR b = nullptr;
    doc->dataset()->GetSourceFileName(&b);
    sourceWhenRun = FromBstr(b);
    SysFreeString(b);
    Var(doc->dataset(), 2, 1)->SetData(1, _variant_t(LONG(1999)));
  }
};

}  // namespace

class tst_RegisterCommands : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void saveSelectionWritesTheSelectionAndReloadsTheRegister();
  void saveSelectionRefusesTheRegistersOwnFile();
  void saveSelectionStopsWhenThePreliminarySaveDoesNot();
  void aFailedSelectionSaveBringsTheRegisterBackUnchanged();
  void saveSelectionStoppedDuringTheRemoval();
  void saveSelectionStoppedAsTheOwnSaveEnds();
  void saveSelectionStoppedAtAnyStep();
  void theReloadNeverAsksToSaveTheReducedRegister();
  void aFailedReloadLeavesNoReducedRegisterOpen();
  void depersonalisedCopyHoldsNoPersonalData();
  void depersonalisationRefusalsKeepTheRegister();
  void aFailedDepersonalisedSaveBringsTheRegisterBack();
  void saveCurrentCardWritesOneCard();
  void saveCurrentCardRefusesTheRegistersOwnFile();
  void fillPackingTakesTheLastPackingOfEachName();
  void fillPackingCommandNeedsTheDictionaries();
  void yearCorrectionRunsOnlyAfterItsBackup();
  void yearCorrectionWritesTheBackupAndKeepsTheRegistersFile();
  void yearCorrectionNeverWritesAFileAnotherProgramHasOrChanged();
  void yearCorrectionOfARegisterReadOnlyByTheUsersAnswerIsRefused();
  void handlersCheckTheRightsThemselves();
  void removeUnusedValuesSparesTheProtectedIndicators();
  void selectionCaptionAndCounts();
  void selectionCaptionNamesTheSetSelectionsFirst();
  void theMainWindowRunsTheCommands();
  void theAutosaveNeverWritesAChangedRegister();

 private:
  // Runs the year correction, answering "Да" to its warning: refused before
  // its backup (no file prompt, no dialog), with one message (*refusal).
  void correctYearsRefused(RegisterCommands& c, QString* refusal);
  // A register with the six people (numbers 1..6, two yearly records each),
  // saved to `name` in the test folder and open in the document.
  QString openRegister(const QString& name);
  RegisterCommands commands();
  LONG cardsInFile(const QString& path, QString* firstSurname = nullptr);
  int findPersonalData(const QString& path, QStringList* found);

  std::unique_ptr<QTemporaryDir> dir_;
  Prompt prompt_;
  RecordingLauncher launcher_;
  std::unique_ptr<AppContext> app_;
  StandInCard card_;
  StandInDialogs dialogs_;
  int titleChanges_ = 0;
};

void tst_RegisterCommands::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  prompt_.script = toolkit::ScriptedPrompt{};
  prompt_.proposals.clear();
  prompt_.whileShown = nullptr;
  app_ = std::make_unique<AppContext>(prompt_, launcher_);
  QCOMPARE(CreateServerSession(kServerLibrary, app_->session.Put()), S_OK);
  app_->settings.defFolder = dir_->path() + "/";
  // The cards here have no registration numbers, which the duplicate check
  // after every (re)load would report; these scenarios count their own
  // messages only.
  app_->settings.isDoublesCheck = false;
  app_->makeDocument();
  card_ = StandInCard{};
  dialogs_ = StandInDialogs{};
  dialogs_.doc = app_->document.get();
  titleChanges_ = 0;
}

void tst_RegisterCommands::cleanup() {
  app_.reset();
  dir_.reset();
}

QString tst_RegisterCommands::openRegister(const QString& name) {
  RegisterDocument& doc = *app_->document;
  if (!doc.newRegister()) return {};
  const int year = QDate::currentDate().year();
  for (int i = 0; i < kPeople.size(); ++i) AddCard(doc.dataset(), kPeople[i], i + 1, {year - 1, year});
  // The period from the data, as a load computes it.
  app_->periodStart = app_->periodEnd = 0;
  doc.calcObservationPeriod(true);
  const QString path = dir_->filePath(name);
  prompt_.script.files = {path};
  if (!doc.save()) return {};
  prompt_.proposals.clear();
  return path;
}

RegisterCommands tst_RegisterCommands::commands() {
  RegisterCommands c(*app_, nullptr);
  c.currentMode = [] { return int(MODE_CARD_ENTRY); };
  c.cardEntry = [this] { return &card_; };
  c.cardDialogs = [this] { return &dialogs_; };
  c.titleChanged = [this] { ++titleChanges_; };
  card_.dataset = app_->document->dataset();
  return c;
}

// Loads a file in a session of its own: its number of cards.
LONG tst_RegisterCommands::cardsInFile(const QString& path, QString* firstSurname) {
  ComPtr<IKSSession> session;
  CreateServerSession(kServerLibrary, session.Put());
  ComPtr<IKSDataset> ds;
  session->AddDataset(nullptr, ds.Put());
  if (ds->Load(ToBstr(path).GetBSTR()) != S_OK) return -1;
  const LONG n = Records(ds.Get(), 1);
  if (firstSurname) *firstSurname = n > 0 ? Text(ds.Get(), 1, 6, 1) : QString();
  session->RemoveDataset(ds.Get());
  return n;
}

// The independent search for every surname, name, patronymic and address.
int tst_RegisterCommands::findPersonalData(const QString& path, QStringList* found) {
  QStringList args = {QStringLiteral(FIND_PERSONAL_DATA_PY), path};
  for (const Person& p : kPeople) args << p.surname << p.name << p.patronymic << p.street << p.phone;
  QProcess python;
  python.start("/usr/bin/python3", args);
  if (!python.waitForFinished(60000)) return -1;
  if (found) *found = QString::fromUtf8(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  return python.exitCode();
}

// --- Save selection -----------------------------------------------------------

void tst_RegisterCommands::saveSelectionWritesTheSelectionAndReloadsTheRegister() {
  const QString source = openRegister("полный.ks");
  QVERIFY(!source.isEmpty());
  RegisterDocument& doc = *app_->document;
  Select(doc.dataset(), "Первые два", "@3 <= 2");
  const QString target = dir_->filePath("выборка.ks");
  prompt_.script.files = {target};
  RegisterCommands c = commands();
  QVERIFY(c.saveSelection());
  QCOMPARE(prompt_.script.messageTexts(), QStringList());
  QVERIFY(prompt_.script.questions.isEmpty());
  // The copy holds the two cards, their yearly records, and of the names
  // only theirs.
  {
    ComPtr<IKSSession> session;
    CreateServerSession(kServerLibrary, session.Put());
    ComPtr<IKSDataset> ds;
    session->AddDataset(nullptr, ds.Put());
    QCOMPARE(ds->Load(ToBstr(target).GetBSTR()), S_OK);
    QCOMPARE(Records(ds.Get(), 1), 2L);
    QCOMPARE(Records(ds.Get(), 2), 4L);
    QCOMPARE(ValueCount(ds.Get(), 1, 6), 2L);
    QCOMPARE(ValueCount(ds.Get(), 1, 8), 2L);
    QCOMPARE(Text(ds.Get(), 1, 6, 1), kPeople[0].surname);
    QCOMPARE(Text(ds.Get(), 1, 6, 2), kPeople[1].surname);
    session->RemoveDataset(ds.Get());
  }
  // The full register is open again from its own file, which is whole.
  QVERIFY(doc.isOpen());
  QCOMPARE(doc.cardCount(), 6L);
  QCOMPARE(doc.title(), QFileInfo(source).absoluteFilePath());
  QCOMPARE(cardsInFile(source), 6L);
  QVERIFY(!doc.isModified());
}

void tst_RegisterCommands::saveSelectionRefusesTheRegistersOwnFile() {
  const QString source = openRegister("свой.ks");
  RegisterDocument& doc = *app_->document;
  Select(doc.dataset(), "Один", "@3 = 1");
  RegisterCommands c = commands();
  // The register's own file, also spelled another way.
  for (const QString& target : {source, dir_->path() + "/./свой", dir_->path() + "/../" +
                                                                     QDir(dir_->path()).dirName() + "/свой.ks"}) {
    prompt_.script.messages.clear();
    prompt_.script.files = {target};
    QVERIFY(!c.saveSelection());
    QCOMPARE(prompt_.script.messageTexts().size(), 1);
    QVERIFY(prompt_.script.messageTexts().first().startsWith("Копию нельзя сохранить в файл самого регистра."));
    QCOMPARE(cardsInFile(source), 6L);
    QCOMPARE(doc.cardCount(), 6L);
  }
}

void tst_RegisterCommands::saveSelectionStopsWhenThePreliminarySaveDoesNot() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  for (int i = 0; i < 3; ++i) AddCard(doc.dataset(), kPeople[i], i + 1, {2021});
  Select(doc.dataset(), "Один", "@3 = 1");
  RegisterCommands c = commands();
  const QString target = dir_->filePath("выборка.ks");
  // A register never saved: its first save is cancelled, then it fails.
  prompt_.script.files = {target};
  QVERIFY(!c.saveSelection());
  prompt_.script.files = {target, dir_->filePath("нет/папки/рег.ks")};
  QVERIFY(!c.saveSelection());
  QCOMPARE(doc.cardCount(), 3L);
  QVERIFY(doc.isModified());
  QVERIFY(!QFile::exists(target));
  QCOMPARE(prompt_.script.messageTexts().size(), 1);
  QVERIFY(prompt_.script.messageTexts().first().startsWith("Ошибка при сохранении. "));
}

void tst_RegisterCommands::aFailedSelectionSaveBringsTheRegisterBackUnchanged() {
  const QString source = openRegister("исходный.ks");
  RegisterDocument& doc = *app_->document;
  Select(doc.dataset(), "Два", "@3 <= 2");
  QVERIFY(doc.save());
  const QByteArray before = Bytes(source);
  QVERIFY(!before.isEmpty());
  // The target cannot be written: its folder does not exist.
  prompt_.script.files = {dir_->filePath("нет/такой/папки/выборка.ks")};
  RegisterCommands c = commands();
  QVERIFY(!c.saveSelection());
  QCOMPARE(prompt_.script.messageTexts().size(), 1);
  QVERIFY(prompt_.script.messageTexts().first().startsWith("Ошибка при сохранении выборки. "));
  QCOMPARE(Bytes(source), before);
  QVERIFY(doc.isOpen());
  QCOMPARE(doc.cardCount(), 6L);
  QVERIFY(!doc.isModified());
  QCOMPARE(doc.title(), QFileInfo(source).absoluteFilePath());
}

// Ctrl+Break read at a middle step of the removal of the other cards, one of
// the cards' variables or one of the yearly records the removed cards let
// go: the removal ends at that step, nothing is saved, the status tells the
// stop and the full register is open again from its unchanged file.
void tst_RegisterCommands::saveSelectionStoppedDuringTheRemoval() {
  // The steps of the cards' variables come first, up to the vector of the
  // yearly records, whose removal then steps through the years' variables.
  int cardSteps = 0;
  {
    RegisterDocument& doc = *app_->document;
    QVERIFY(doc.newRegister());
    ComPtr<IKSVariable> v;
    for (HRESULT hr = Matrix(doc.dataset(), 1)->GetFirstVariable(v.Put()); hr == S_OK && v;
         hr = Matrix(doc.dataset(), 1)->GetNextVariable(v.Put())) {
      LONG code = 0;
      v->GetCode(&code);
      if (code < RegisterCodes::PAT_DYNAMICS) ++cardSteps;
    }
    doc.closeRegister();
  }
  QVERIFY(cardSteps > 3);
  for (const int stopAt : {3, cardSteps + 2}) {
    const QString source = openRegister(QStringLiteral("прерванный %1.ks").arg(stopAt));
    QVERIFY(!source.isEmpty());
    RegisterDocument& doc = *app_->document;
    Select(doc.dataset(), "Два", "@3 <= 2");
    QVERIFY(doc.save());
    const QByteArray before = Bytes(source);
    struct View final : StatusView {
      toolkit::ProgressController* progress = nullptr;
      QString text;
      int removalSteps = 0;
      int stopAt = 0;
      void showProgressBar(int, int) override {}
      void setProgressBarValue(int) override {
        if (text == StatusText(STATUS_PF_REMOVING) && ++removalSteps == stopAt) progress->requestAbort();
      }
      void hideProgressBar() override {}
      void setStatusText(const QString& t) override { text = t; }
      void setPeriodPaneVisible(bool) override {}
    } view;
    view.progress = &app_->progress;
    view.stopAt = stopAt;
    app_->progress.setPumpInterval(0);
    StatusLine status(app_->progress, view);
    doc.setStatusLine(&status);
    const QString target = dir_->filePath(QStringLiteral("выборка %1.ks").arg(stopAt));
    prompt_.script.files = {target};
    RegisterCommands c(*app_, &status);
    c.titleChanged = [this] { ++titleChanges_; };
    QVERIFY(!c.saveSelection());
    doc.setStatusLine(nullptr);
    QCOMPARE(view.removalSteps, stopAt);  // no step of the removal after the stop
    QCOMPARE(prompt_.script.messageTexts(), QStringList());
    QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(QDir(dir_->path()).entryList({QStringLiteral("*выборка*")}, QDir::Files | QDir::Hidden), QStringList());
    QCOMPARE(Bytes(source), before);
    QVERIFY(doc.isOpen());
    QCOMPARE(doc.cardCount(), 6L);
    QCOMPARE(Records(doc.dataset(), 2), 12L);
    QVERIFY(!doc.isModified());
    QCOMPARE(status.text(), StatusText(STATUS_ABORTED));
  }
}

// Ctrl+Break pressed while the register's own file is saved, read only as
// that save has ended (no step of the save pumped events after the key):
// the save stands, and the command stops there, nothing removed.
void tst_RegisterCommands::saveSelectionStoppedAsTheOwnSaveEnds() {
  const QString source = openRegister("ключ в конце.ks");
  RegisterDocument& doc = *app_->document;
  Select(doc.dataset(), "Два", "@3 <= 2");
  QVERIFY(doc.isModified());
  struct View final : StatusView {
    QObject receiver;
    QString text;
    bool posted = false;
    int steps = 0;
    void showProgressBar(int, int) override {}
    void setProgressBarValue(int) override {
      // After the first step, which pumps.
      if (text != StatusText(STATUS_PF_SAVE) || posted || ++steps < 3) return;
      posted = true;
      QCoreApplication::postEvent(&receiver, new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
    }
    void hideProgressBar() override {}
    void setStatusText(const QString& t) override { text = t; }
    void setPeriodPaneVisible(bool) override {}
  } view;
  // Only the first step of a range pumps events.
  app_->progress.setPumpInterval(1000000);
  StatusLine status(app_->progress, view);
  doc.setStatusLine(&status);
  const QString target = dir_->filePath("выборка.ks");
  prompt_.script.files = {target};
  RegisterCommands c(*app_, &status);
  QVERIFY(!c.saveSelection());
  doc.setStatusLine(nullptr);
  QVERIFY(view.posted);
  QCOMPARE(status.text(), StatusText(STATUS_ABORTED));
  QCOMPARE(prompt_.script.messageTexts(), QStringList());
  QVERIFY(!QFileInfo::exists(target));
  QVERIFY(!doc.isModified());
  QCOMPARE(doc.cardCount(), 6L);
  QCOMPARE(cardsInFile(source), 6L);
  // The key went with that command: the next one runs.
  prompt_.script.files = {target};
  QVERIFY(c.saveSelection());
  QCOMPARE(cardsInFile(target), 2L);
}

// "Сохранить выборку" of a changed register over an existing file, stopped
// at steps spread over the whole command (the register's own save, the
// removal, the save of the selection, the load again): a stop told stays
// the last thing the line says, leaves the target byte for byte as it was
// and nothing beside it, the register's own file sound with every card, and
// the register open again with every card; a stop not told leaves the
// selection saved.
void tst_RegisterCommands::saveSelectionStoppedAtAnyStep() {
  const QString stopped = StatusText(STATUS_ABORTED);
  struct View final : StatusView {
    QStringList texts;
    void showProgressBar(int, int) override {}
    void setProgressBarValue(int) override {}
    void hideProgressBar() override {}
    void setStatusText(const QString& t) override { texts << t; }
    void setPeriodPaneVisible(bool) override {}
  };
  const QByteArray old = "an older file that the selection replaces";
  int count = 0;
  int told = 0;
  for (int k = -1; k <= count + 1; k += k < 0 ? 2 : k < 30 ? 1 : std::max(1, count / 40)) {
    const QString name = QStringLiteral("полный %1.ks").arg(k);
    app_->document->closeRegister();
    const QString source = openRegister(name);
    QVERIFY(!source.isEmpty());
    RegisterDocument& doc = *app_->document;
    Select(doc.dataset(), "Два", "@3 <= 2");  // the register changed since its save
    const QString target = dir_->filePath(QStringLiteral("выборка %1.ks").arg(k));
    {
      QFile f(target);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(old);
    }
    View view;
    app_->progress.setPumpInterval(0);
    StatusLine status(app_->progress, view);
    doc.setStatusLine(&status);
    int steps = 0;
    app_->progress.stepObserver = [&, k] {
      if (++steps == k) app_->progress.requestAbort();
    };
    prompt_.script.files = {target};
    RegisterCommands c(*app_, &status);
    const bool saved = c.saveSelection();
    app_->progress.stepObserver = nullptr;
    doc.setStatusLine(nullptr);
    if (k < 0) count = steps;
    const QString where = QString("stopped at step %1 of %2: ").arg(k).arg(count) + view.texts.join(" | ");
    QVERIFY2(prompt_.script.messageTexts().isEmpty(), qPrintable(where));
    QCOMPARE(doc.cardCount(), 6L);
    QCOMPARE(cardsInFile(source), 6L);
    const std::string faults = ks_test::RegisterFileFaults(source.toStdString());
    QVERIFY2(faults.empty(), faults.c_str());
    const QStringList beside = QDir(dir_->path()).entryList({QStringLiteral("*выборка %1*").arg(k)}, QDir::Files | QDir::Hidden);
    QVERIFY2(beside == QStringList{QFileInfo(target).fileName()}, qPrintable(where + "\n" + beside.join(", ")));
    if (saved) {
      QVERIFY2(!view.texts.contains(stopped), qPrintable(where));
      QCOMPARE(cardsInFile(target), 2L);
      continue;
    }
    ++told;
    QVERIFY2(!view.texts.isEmpty() && view.texts.last() == stopped, qPrintable(where));
    const QStringList after = view.texts.mid(view.texts.indexOf(stopped));
    QVERIFY2(after.count(stopped) == after.size(), qPrintable(where));
    QCOMPARE(Bytes(target), old);
  }
  QVERIFY(count > 50);
  QVERIFY(told > 0);
}

void tst_RegisterCommands::theReloadNeverAsksToSaveTheReducedRegister() {
  const QString source = openRegister("вопрос.ks");
  RegisterDocument& doc = *app_->document;
  Select(doc.dataset(), "Один", "@3 = 1");
  // Any question would be answered Yes, which would save the reduced
  // register over its file.
  prompt_.script.answers = {toolkit::Answer::Yes, toolkit::Answer::Yes, toolkit::Answer::Yes};
  RegisterCommands c = commands();
  prompt_.script.files = {dir_->filePath("нет/папки/в.ks")};
  QVERIFY(!c.saveSelection());
  QCOMPARE(doc.cardCount(), 6L);
  Select(doc.dataset(), "Один", "@3 = 1");  // the register was loaded again
  prompt_.script.files = {dir_->filePath("в.ks")};
  QVERIFY(c.saveSelection());
  QCOMPARE(prompt_.script.questions, QStringList());
  QCOMPARE(cardsInFile(source), 6L);
  QCOMPARE(cardsInFile(dir_->filePath("в.ks")), 1L);
  QCOMPARE(doc.cardCount(), 6L);
}

void tst_RegisterCommands::aFailedReloadLeavesNoReducedRegisterOpen() {
  const QString source = openRegister("с паролем.ks");
  RegisterDocument& doc = *app_->document;
  doc.setUsers({UserAccount{"admin", "секрет", 0}});
  QVERIFY(doc.save());
  Select(doc.dataset(), "Один", "@3 = 1");
  // The login of the reload is cancelled.
  doc.askCredentials = [] { return std::optional<Credentials>(); };
  prompt_.script.files = {dir_->filePath("один.ks")};
  RegisterCommands c = commands();
  QVERIFY(c.saveSelection());
  QVERIFY(!doc.isOpen());
  QCOMPARE(cardsInFile(source), 6L);
  QCOMPARE(cardsInFile(dir_->filePath("один.ks")), 1L);
}

// --- Depersonalised copy ----------------------------------------------------------

void tst_RegisterCommands::depersonalisedCopyHoldsNoPersonalData() {
  const QString source = openRegister("Районный.ks");
  RegisterDocument& doc = *app_->document;
  const QString copy = dir_->filePath("Деперсонифицированный - Районный.ks");
  prompt_.script.answers = {toolkit::Answer::Yes};
  prompt_.script.files = {copy};
  RegisterCommands c = commands();
  QVERIFY(c.depersonalize());
  QCOMPARE(prompt_.script.questions,
           QStringList({"Вы уверены, что хотите создать деперсонифицированную копию вашего регистра?"}));
  QCOMPARE(prompt_.script.messageTexts(), QStringList({"Деперсонификация закончена. Исправлено 6 карт."}));
  QCOMPARE(prompt_.proposals, QStringList({QFileInfo(source).absoluteFilePath().replace(
                                  "Районный.ks", "Деперсонифицированный - Районный.ks")}));
  // The copy, read by the data server.
  {
    ComPtr<IKSSession> session;
    CreateServerSession(kServerLibrary, session.Put());
    ComPtr<IKSDataset> ds;
    session->AddDataset(nullptr, ds.Put());
    QCOMPARE(ds->Load(ToBstr(copy).GetBSTR()), S_OK);
    QCOMPARE(Records(ds.Get(), 1), 6L);
    QCOMPARE(Records(ds.Get(), 2), 12L);
    for (LONG i = 1; i <= 6; ++i) {
      QCOMPARE(Text(ds.Get(), 1, 6, i), QString("Фамилия %1").arg(i));
      QCOMPARE(Text(ds.Get(), 1, 7, i), QString("Имя %1").arg(i));
      QCOMPARE(Text(ds.Get(), 1, 8, i), QString());
      QCOMPARE(Text(ds.Get(), 1, 12, i), QString());
      QCOMPARE(Text(ds.Get(), 1, 16, i), QString());
    }
    QCOMPARE(ValueCount(ds.Get(), 1, 6), 6L);
    QCOMPARE(ValueCount(ds.Get(), 1, 8), 0L);
    session->RemoveDataset(ds.Get());
  }
  // The copy, read raw by an independent reader: none of the personal data.
  QStringList found;
  QCOMPARE(findPersonalData(copy, &found), 0);
  // The same search finds them in the register itself.
  QCOMPARE(findPersonalData(source, &found), 1);
  QVERIFY(found.size() >= kPeople.size() * 5);
  // The register in the program is the register again.
  QVERIFY(doc.isOpen());
  QCOMPARE(doc.title(), QFileInfo(source).absoluteFilePath());
  QCOMPARE(Text(doc.dataset(), 1, 6, 1), kPeople[0].surname);
  QCOMPARE(Text(doc.dataset(), 1, 8, 3), kPeople[2].patronymic);
  QVERIFY(!doc.isModified());
  QVERIFY(!doc.noDefaultFolder());
}

void tst_RegisterCommands::depersonalisationRefusalsKeepTheRegister() {
  RegisterCommands c = commands();
  // No register.
  QVERIFY(!c.depersonalize());
  QCOMPARE(prompt_.script.messageTexts(), QStringList({"Glebe не создан или не загружен"}));
  prompt_.script.messages.clear();

  // A register never saved whose first save is cancelled: nothing changes.
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  for (int i = 0; i < 3; ++i) AddCard(doc.dataset(), kPeople[i], i + 1, {2022});
  c.titleChanged = [this] { ++titleChanges_; };
  card_.dataset = doc.dataset();
  prompt_.script.answers = {toolkit::Answer::Yes};
  QVERIFY(!c.depersonalize());
  QCOMPARE(Text(doc.dataset(), 1, 6, 2), kPeople[1].surname);
  QVERIFY(doc.isModified());
  QCOMPARE(doc.cardCount(), 3L);

  // "No" to the question.
  const QString source = dir_->filePath("рег.ks");
  prompt_.script.files = {source};
  QVERIFY(doc.save());
  prompt_.script.answers = {toolkit::Answer::No};
  QVERIFY(!c.depersonalize());
  QCOMPARE(Text(doc.dataset(), 1, 6, 2), kPeople[1].surname);

  // The copy aimed at the register's own file is refused; the file keeps the
  // real names and the register is the register again.
  prompt_.script.messages.clear();
  prompt_.script.answers = {toolkit::Answer::Yes};
  prompt_.script.files = {source};
  QVERIFY(!c.depersonalize());
  QCOMPARE(prompt_.script.messageTexts().size(), 2);
  QVERIFY(prompt_.script.messageTexts().at(1).startsWith("Копию нельзя сохранить в файл самого регистра."));
  QString first;
  QCOMPARE(cardsInFile(source, &first), 3L);
  QCOMPARE(first, kPeople[0].surname);
  QCOMPARE(Text(doc.dataset(), 1, 6, 1), kPeople[0].surname);
  QVERIFY(!doc.isModified());

  // A cancelled Save As: no copy, the register comes back.
  prompt_.script.answers = {toolkit::Answer::Yes};
  QVERIFY(!c.depersonalize());
  QCOMPARE(Text(doc.dataset(), 1, 6, 3), kPeople[2].surname);
  QCOMPARE(QDir(dir_->path()).entryList({"*.ks"}), QStringList({"рег.ks"}));
}

void tst_RegisterCommands::aFailedDepersonalisedSaveBringsTheRegisterBack() {
  const QString source = openRegister("цел.ks");
  RegisterDocument& doc = *app_->document;
  RegisterCommands c = commands();
  prompt_.script.answers = {toolkit::Answer::Yes};
  prompt_.script.files = {dir_->filePath("нет/папки/копия.ks")};
  QVERIFY(doc.save());
  const QByteArray before = Bytes(source);
  QVERIFY(!c.depersonalize());
  QCOMPARE(prompt_.script.messageTexts().size(), 2);
  QVERIFY(prompt_.script.messageTexts().at(1).startsWith("Ошибка при сохранении. "));
  QCOMPARE(Bytes(source), before);
  QCOMPARE(Text(doc.dataset(), 1, 6, 4), kPeople[3].surname);
  QCOMPARE(Text(doc.dataset(), 1, 16, 4), kPeople[3].street);
  QCOMPARE(doc.title(), QFileInfo(source).absoluteFilePath());
}

// --- Current card -----------------------------------------------------------------

void tst_RegisterCommands::saveCurrentCardWritesOneCard() {
  const QString source = openRegister("Thrennic.ks");
  RegisterDocument& doc = *app_->document;
  const QString datasetName = doc.datasetName();
  card_.current = 2;
  const QString target = dir_->filePath("Шишкин.ks");
  prompt_.script.files = {target};
  RegisterCommands c = commands();
  QVERIFY(c.saveCurrentCard());
  QCOMPARE(prompt_.proposals, QStringList({dir_->filePath(kPeople[1].surname)}));
  QCOMPARE(card_.commits, 1);
  QCOMPARE(prompt_.script.messageTexts(), QStringList());
  ComPtr<IKSSession> session;
  CreateServerSession(kServerLibrary, session.Put());
  ComPtr<IKSDataset> ds;
  session->AddDataset(nullptr, ds.Put());
  QCOMPARE(ds->Load(ToBstr(target).GetBSTR()), S_OK);
  QCOMPARE(Records(ds.Get(), 1), 1L);
  QCOMPARE(Records(ds.Get(), 2), 2L);
  QCOMPARE(Text(ds.Get(), 1, 6, 1), kPeople[1].surname);
  QCOMPARE(Text(ds.Get(), 1, 8, 1), kPeople[1].patronymic);
  BSTR name = nullptr;
  ds->GetName(&name);
  QCOMPARE(FromBstr(name), datasetName + "(Документ 2)");
  SysFreeString(name);
  session->RemoveDataset(ds.Get());
  // The register itself is untouched and the temporary dataset is gone.
  QCOMPARE(doc.cardCount(), 6L);
  QVERIFY(!doc.isModified());
  LONG datasets = 0;
  app_->session->GetDatasetsCount(&datasets);
  QCOMPARE(datasets, 1L);
  QCOMPARE(cardsInFile(source), 6L);
}

void tst_RegisterCommands::saveCurrentCardRefusesTheRegistersOwnFile() {
  const QString source = openRegister("один файл.ks");
  card_.current = 3;
  RegisterCommands c = commands();
  prompt_.script.files = {source};
  QVERIFY(!c.saveCurrentCard());
  QCOMPARE(prompt_.script.messageTexts().size(), 1);
  QVERIFY(prompt_.script.messageTexts().first().startsWith("Копию нельзя сохранить в файл самого регистра."));
  QCOMPARE(cardsInFile(source), 6L);
  // A target that cannot be written: the message, and the temporary
  // dataset is gone; the register is untouched.
  const QByteArray before = Bytes(source);
  prompt_.script.messages.clear();
  prompt_.script.files = {dir_->filePath("нет/папки/карта.ks")};
  QVERIFY(!c.saveCurrentCard());
  QCOMPARE(prompt_.script.messageTexts().size(), 1);
  QVERIFY(prompt_.script.messageTexts().first().startsWith("Ошибка при сохранении одного документа. "));
  LONG datasets = 0;
  app_->session->GetDatasetsCount(&datasets);
  QCOMPARE(datasets, 1L);
  QCOMPARE(Bytes(source), before);
  QVERIFY(!app_->document->isModified());
  // No card shown: nothing is asked.
  card_.current = 0;
  QVERIFY(!c.saveCurrentCard());
  QCOMPARE(prompt_.proposals.size(), 2);
}

// --- Packings -----------------------------------------------------------------------

namespace {

// A fixed tablet record of the standard register whose name is none of the
// names the test uses otherwise: (type, name, packing).
std::array<LONG, 3> FixedTablet(IKSDataset* ds) {
  for (LONG r = 1; r <= Records(ds, 14); ++r) {
    std::array<LONG, 3> out{};
    int i = 0;
    for (LONG v : {2, 3, 5}) {
      _variant_t x;
      Var(ds, 14, v)->GetData(r, &x);
      out[i++] = x.vt == VT_I4 ? x.lVal : 0;
    }
    if (out[1] != 8 && out[1] != 9 && out[1] != 33) return out;
  }
  return {};
}

// Two cards, three yearly records, with entries of every kind the packing
// fill meets.
void AddDrugCards(IKSDataset* ds) {
  AddCard(ds, kPeople[0], 1, {2020});
  AddCard(ds, kPeople[1], 2, {2021, 2022});
  const std::array<LONG, 3> fixed = FixedTablet(ds);
  // Yearly record 1: a full entry; one without fill date and type (its name
  // is not the third value met); one equal to a fixed reference record.
  AddDrug(ds, 13, 1, 4, 8, 10, true);
  AddDrug(ds, 13, 1, 0, 33, 10, false);
  AddDrug(ds, 13, 1, fixed[0], fixed[1], fixed[2], false);
  // Yearly record 2: a name without packing in the dictionaries, an insulin,
  // and an entry equal to the first one (they share one record).
  AddDrug(ds, 13, 2, 4, 9, 10, true);
  AddDrug(ds, 14, 2, 1, 1, 1, true);
  AddDrug(ds, 13, 2, 4, 8, 10, true);
  // Yearly record 3: the first entry with the packing it is going to get
  // (the changed entry then equals an existing record), and the first entry
  // again.
  AddDrug(ds, 13, 3, 4, 8, 50, true);
  AddDrug(ds, 13, 3, 4, 8, 10, true);
}

// The rewrite entry by entry through the yearly records, as the packing fill
// is defined.
void ReferenceFill(IKSDataset* ds, IKSDataset* helpers) {
  for (auto [link, matrix] : {std::pair<LONG, LONG>{13, 14}, {14, 15}}) {
    const PackingMap map = ReadPackings(helpers, matrix);
    ComPtr<IKSVariable> v = Var(ds, 2, link);
    for (LONG i = 1; i <= Records(ds, 2); ++i) {
      LONG count = 0;
      v->GetDataCount(i, &count);
      for (LONG d = count; d >= 1; --d) {
        ComPtr<IKSRecord> rec;
        v->GetVectorRecord(i, d, rec.Put());
        _variant_t name;
        rec->GetData(3, &name);
        if (name.vt != VT_I4) continue;
        auto found = map.find(name.lVal);
        if (found == map.end()) continue;
        rec->SetData(5, found->second);
        v->SetVectorRecord(i, rec.Get());
      }
    }
  }
}

// Every entry of every yearly record, and every record of matrices 14 and 15
// (as a sorted list), as text.
QStringList DrugState(IKSDataset* ds) {
  auto recordText = [](IKSRecord* rec) {
    QString t;
    for (LONG v = 1; v <= 5; ++v) {
      _variant_t x;
      rec->GetData(v, &x);
      t += x.vt == VT_I4 ? QString::number(x.lVal) : x.vt == VT_EMPTY ? QString("-") : QString("x%1").arg(x.vt);
      if (x.vt == VT_DATE || x.vt == VT_R8) t += QString::number(x.vt == VT_DATE ? x.date : x.dblVal);
      t += ",";
    }
    return t;
  };
  QStringList out;
  for (LONG link : {13, 14}) {
    ComPtr<IKSVariable> v = Var(ds, 2, link);
    for (LONG i = 1; i <= Records(ds, 2); ++i) {
      LONG count = 0;
      v->GetDataCount(i, &count);
      for (LONG d = 1; d <= count; ++d) {
        ComPtr<IKSRecord> rec;
        v->GetVectorRecord(i, d, rec.Put());
        out << QString("%1/%2/%3: %4").arg(link).arg(i).arg(d).arg(recordText(rec.Get()));
      }
    }
  }
  for (LONG matrix : {14, 15}) {
    QStringList records;
    ComPtr<IKSMatrix> m = Matrix(ds, matrix);
    ComPtr<IKSRecord> rec;
    m->CreateRecord(rec.Put());
    for (LONG r = 1; r <= Records(ds, matrix); ++r) {
      IKSRecord* p = rec.Get();
      m->InitRecord(r, &p);
      records << recordText(rec.Get());
    }
    records.sort();
    out << QString("matrix %1: %2").arg(matrix).arg(records.join(" "));
  }
  return out;
}

}  // namespace

void tst_RegisterCommands::fillPackingTakesTheLastPackingOfEachName() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  IKSDataset* ds = doc.dataset();
  AddDrugCards(ds);
  // The same register again, for the rewrite entry by entry.
  ComPtr<IKSDataset> reference;
  QCOMPARE(app_->session->AddDataset(nullptr, reference.Put()), S_OK);
  schema::BuildStandardSchema(reference.Get(), nullptr, nullptr);
  AddDrugCards(reference.Get());
  QCOMPARE(DrugState(reference.Get()), DrugState(ds));

  // The dictionaries: name 8 twice (the later packing wins), name 33, the
  // fixed record's name, and insulin 1.
  const std::array<LONG, 3> fixed = FixedTablet(ds);
  const LONG otherPacking = fixed[2] == 40 ? 60 : 40;
  ComPtr<IKSDataset> helpers;
  QCOMPARE(app_->session->AddDataset(nullptr, helpers.Put()), S_OK);
  struct Row {
    LONG matrix, name, packing;
  };
  for (LONG code : {14, 15}) {
    LONG made = code;
    ComPtr<IKSMatrix> m;
    QCOMPARE(helpers->AddMatrix(&made, ToBstr("упаковки").GetBSTR(), m.Put()), S_OK);
    for (LONG v : {3, 5}) {
      LONG vc = v;
      ComPtr<IKSVariable> var;
      QCOMPARE(m->AddVariable(&vc, VT_LONG, ToBstr("v").GetBSTR(), var.Put()), S_OK);
    }
  }
  for (const Row& r :
       {Row{14, 8, 20}, Row{14, 33, 30}, Row{14, 8, 50}, Row{14, fixed[1], otherPacking}, Row{15, 1, 3}}) {
    ComPtr<IKSMatrix> m = Matrix(helpers.Get(), r.matrix);
    QCOMPARE(m->AddNewRecord(), S_OK);
    const LONG rec = Records(helpers.Get(), r.matrix);
    Var(helpers.Get(), r.matrix, 3)->SetData(rec, _variant_t(r.name));
    Var(helpers.Get(), r.matrix, 5)->SetData(rec, _variant_t(r.packing));
  }
  const long changed = FillPackings(ds, helpers.Get(), {});
  QVERIFY(changed > 0);
  QCOMPARE(Drug(ds, 13, 1, 1), Pair(8, 50));
  QCOMPARE(Drug(ds, 13, 1, 2), Pair(33, 30));
  QCOMPARE(Drug(ds, 13, 1, 3), Pair(fixed[1], otherPacking));
  QCOMPARE(Drug(ds, 13, 2, 1), Pair(9, 10));
  QCOMPARE(Drug(ds, 13, 2, 2), Pair(8, 50));
  QCOMPARE(Drug(ds, 14, 2, 1), Pair(1, 3));
  // The fixed reference record stays as it was.
  QCOMPARE(FixedTablet(ds), fixed);
  // The same register as the rewrite entry by entry: entries, records and
  // their sharing.
  ReferenceFill(reference.Get(), helpers.Get());
  QCOMPARE(DrugState(ds), DrugState(reference.Get()));
  // A second run finds nothing to change.
  QCOMPARE(FillPackings(ds, helpers.Get(), {}), 0L);
  app_->session->RemoveDataset(helpers.Get());
  app_->session->RemoveDataset(reference.Get());
}

void tst_RegisterCommands::fillPackingCommandNeedsTheDictionaries() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  RegisterCommands c = commands();
  QVERIFY(!c.fillPacking());
  QCOMPARE(prompt_.script.messageTexts(), QStringList({"Заполнение невозможно - справочник отсутствует!"}));

  // With a dictionaries dataset loaded from its file, the command fills.
  {
    ComPtr<IKSDataset> helpers;
    QCOMPARE(app_->session->AddDataset(nullptr, helpers.Put()), S_OK);
    LONG code = 14, v3 = 3, v5 = 5;
    ComPtr<IKSMatrix> m;
    ComPtr<IKSVariable> name, packing;
    QCOMPARE(helpers->AddMatrix(&code, ToBstr("упаковки").GetBSTR(), m.Put()), S_OK);
    QCOMPARE(m->AddVariable(&v3, VT_LONG, ToBstr("v").GetBSTR(), name.Put()), S_OK);
    QCOMPARE(m->AddVariable(&v5, VT_LONG, ToBstr("v").GetBSTR(), packing.Put()), S_OK);
    QCOMPARE(m->AddNewRecord(), S_OK);
    name->SetData(1, _variant_t(LONG(8)));
    packing->SetData(1, _variant_t(LONG(60)));
    QCOMPARE(helpers->Save(ToBstr(dir_->filePath("Helpers.ks")).GetBSTR()), S_OK);
    app_->session->RemoveDataset(helpers.Get());
  }
  QVERIFY(doc.loadHelpers(dir_->path(), QString()));
  AddCard(doc.dataset(), kPeople[0], 1, {QDate::currentDate().year()});
  AddDrug(doc.dataset(), 13, 1, 4, 8, 10, true);
  prompt_.script.messages.clear();
  QVERIFY(c.fillPacking());
  QVERIFY(prompt_.script.messages.empty());
  QCOMPARE(Drug(doc.dataset(), 13, 1, 1), Pair(8, 60));
  QVERIFY(doc.isModified());
}

// --- Year correction ------------------------------------------------------------------

void tst_RegisterCommands::yearCorrectionRunsOnlyAfterItsBackup() {
  const QString source = openRegister("годы.ks");
  RegisterDocument& doc = *app_->document;
  const QString name = doc.datasetName();
  RegisterCommands c = commands();
  struct Case {
    const char* what;
    toolkit::Answer answer;
    QString file;  // empty: the prompt is cancelled
    QString message;
  };
  const QList<Case> cases = {
      {"no", toolkit::Answer::No, dir_->filePath("копия.ks"), {}},
      {"cancelled backup", toolkit::Answer::Yes, {}, {}},
      {"backup over the register", toolkit::Answer::Yes, source, "Копию нельзя сохранить в файл самого регистра."},
      {"failed backup", toolkit::Answer::Yes, dir_->filePath("нет/папки/копия.ks"), "Ошибка при сохранении. "},
  };
  const QByteArray before = Bytes(source);
  for (const Case& k : cases) {
    prompt_.script.messages.clear();
    prompt_.script.answers = {k.answer};
    prompt_.script.files.clear();
    if (!k.file.isEmpty()) prompt_.script.files = {k.file};
    QVERIFY2(!c.correctYears(), k.what);
    QVERIFY2(dialogs_.runs == 0, k.what);
    if (k.message.isEmpty()) {
      QVERIFY2(prompt_.script.messages.empty(), k.what);
    } else {
      QVERIFY2(prompt_.script.messageTexts().size() == 1 && prompt_.script.messageTexts().first().startsWith(k.message),
               k.what);
    }
    QVERIFY2(doc.datasetName() == name, k.what);
    QVERIFY2(doc.title() == QFileInfo(source).absoluteFilePath(), k.what);
    QVERIFY2(!doc.noDefaultFolder(), k.what);
    QVERIFY2(Bytes(source) == before, k.what);
  }
  QVERIFY(!QFile::exists(dir_->filePath("копия.ks")));
  // Without the dialog the command is not available and asks nothing.
  c.cardDialogs = [] { return static_cast<CardEntryDialogs*>(nullptr); };
  prompt_.script.messages.clear();
  prompt_.script.questions.clear();
  QVERIFY(!c.correctYears());
  QCOMPARE(prompt_.script.messageTexts(), QStringList({"Эта функция пока недоступна."}));
  QVERIFY(prompt_.script.questions.isEmpty());
}

void tst_RegisterCommands::yearCorrectionWritesTheBackupAndKeepsTheRegistersFile() {
  const QString source = openRegister("область.ks");
  RegisterDocument& doc = *app_->document;
  const QString name = doc.datasetName();
  AddCard(doc.dataset(), kPeople[0], 7, {2023});  // an unsaved change
  RegisterCommands c = commands();
  prompt_.script.answers = {toolkit::Answer::Yes};
  const QString backup = dir_->filePath("резерв.ks");
  prompt_.script.files = {backup};
  QVERIFY(c.correctYears());
  QCOMPARE(prompt_.script.questions.size(), 1);
  QVERIFY(prompt_.script.questions.first().startsWith("Корректировка года наблюдения может привести к порче данных!"));
  // The backup was proposed beside the register with today's date.
  QCOMPARE(prompt_.proposals.size(), 1);
  const QString proposal = prompt_.proposals.first();
  QVERIFY2(proposal.startsWith(QFileInfo(source).absolutePath() + "/Копия от "), qPrintable(proposal));
  QVERIFY(proposal.endsWith(QString(" %1 - область.ks").arg(QDate::currentDate().year())));
  // "%B %d, %Y" with the Russian month in the case of a date, whatever the
  // process locale says.
  static const char* const kMonths[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                        "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
  const QDate today = QDate::currentDate();
  const QString date = QStringLiteral("%1 %2, %3")
                           .arg(QString::fromUtf8(kMonths[today.month() - 1]))
                           .arg(today.day(), 2, 10, QChar('0'))
                           .arg(today.year());
  QCOMPARE(proposal, QFileInfo(source).absolutePath() + "/Копия от " + date + " - область.ks");
  const QLocale saved;
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  const QString prefix = RegisterCommands::BackupPrefix();
  QLocale::setDefault(saved);
  QCOMPARE(prefix, "Копия от " + date + " - ");
  // The dialog ran on the register, whose file is its own again.
  QCOMPARE(dialogs_.runs, 1);
  QCOMPARE(dialogs_.sourceWhenRun, QFileInfo(source).absoluteFilePath());
  QCOMPARE(doc.title(), QFileInfo(source).absoluteFilePath());
  QCOMPARE(doc.datasetName(), name);
  QVERIFY(!doc.noDefaultFolder());
  QVERIFY(titleChanges_ > 0);
  // The backup and the register's file both hold the state before the
  // correction, the unsaved card included; the correction is in memory.
  QCOMPARE(cardsInFile(backup), 7L);
  QCOMPARE(cardsInFile(source), 7L);
  QVERIFY(doc.isModified());
}

// Two programs on one register, the second opened it for reading only:
// while the first has the file, the second's year correction writes
// nothing (no backup either) and says why; once the first has saved and
// closed, the second's correction writes its backup and then finds the
// register's file changed since it loaded it: the question, and Cancel
// keeps the first's file, the correction not run (the register stays in
// its backup).
void tst_RegisterCommands::yearCorrectionNeverWritesAFileAnotherProgramHasOrChanged() {
  const QString source = openRegister("общий.ks");
  RegisterDocument& doc = *app_->document;
  doc.closeRegister();
  Prompt firstPrompt;
  RecordingLauncher firstLauncher;
  AppContext first(firstPrompt, firstLauncher);
  QCOMPARE(CreateServerSession(kServerLibrary, first.session.Put()), S_OK);
  first.settings.defFolder = dir_->path() + "/";
  first.settings.isDoublesCheck = false;
  first.makeDocument();
  QVERIFY(first.document->loadRegister(source, nullptr, false));
  prompt_.script.answers = {toolkit::Answer::Yes};
  QVERIFY(doc.loadRegister(source, nullptr, false));
  QVERIFY(doc.readOnly());
  AddCard(first.document->dataset(), kPeople[0], 7, {2023});
  QVERIFY(first.document->save());
  QCOMPARE(cardsInFile(source), 7L);
  const auto folder = [&] { return QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); };
  const QStringList before = folder();

  RegisterCommands c = commands();
  QString refusal;
  correctYearsRefused(c, &refusal);
  QVERIFY2(refusal.startsWith(QStringLiteral("Регистр открыт только для чтения: его файл %1 открыт пользователем ")
                                  .arg(QDir::toNativeSeparators(source))),
           qPrintable(refusal));
  QVERIFY(refusal.contains("Корректировка года наблюдения сохраняет регистр в его файл и поэтому невозможна"));
  QCOMPARE(cardsInFile(source), 7L);
  QCOMPARE(folder(), before);

  // Its holder gone, the register is still open for reading only here: the
  // correction is refused all the same, and says why.
  first.document->closeRegister();
  const QStringList closed = folder();
  const QString backup = dir_->filePath("копия.ks");
  QString stillReadOnly;
  correctYearsRefused(c, &stillReadOnly);
  QVERIFY2(stillReadOnly.startsWith(
               QStringLiteral("Регистр открыт только для чтения: когда его открывали, файл %1 был открыт пользователем ")
                   .arg(QDir::toNativeSeparators(source))),
           qPrintable(stillReadOnly));
  QCOMPARE(cardsInFile(source), 7L);
  QCOMPARE(folder(), closed);

  // Open for writing, its file replaced behind it by another program: the
  // backup is written, then the save back asks before it replaces that
  // file (Cancel keeps it).
  doc.closeRegister();
  QVERIFY(doc.loadRegister(source, nullptr, false));
  QVERIFY(!doc.readOnly());
  const QString others = dir_->filePath("чужой.ks");
  QVERIFY(QFile::copy(source, others));
  QCOMPARE(std::rename(QFile::encodeName(others).constData(), QFile::encodeName(source).constData()), 0);
  prompt_.script.questions.clear();
  prompt_.script.answers = {toolkit::Answer::Yes, toolkit::Answer::Cancel};
  prompt_.script.files = {backup};
  QVERIFY(!c.correctYears());
  QCOMPARE(dialogs_.runs, 0);
  QCOMPARE(prompt_.script.questions.size(), 2);
  QVERIFY2(prompt_.script.questions.last().startsWith(
               QStringLiteral("Файл %1 изменён другой программой после открытия. Заменить его?")
                   .arg(QDir::toNativeSeparators(QFileInfo(source).absoluteFilePath()))),
           qPrintable(prompt_.script.questions.last()));
  QCOMPARE(cardsInFile(source), 7L);
  QCOMPARE(cardsInFile(backup), 7L);
  QCOMPARE(doc.title(), QFileInfo(backup).absoluteFilePath());
  QVERIFY(doc.isModified());
}

void tst_RegisterCommands::correctYearsRefused(RegisterCommands& c, QString* refusal) {
  prompt_.script.messages.clear();
  prompt_.script.answers = {toolkit::Answer::Yes};
  prompt_.script.files = {dir_->filePath("копия.ks")};
  QVERIFY(!c.correctYears());
  QCOMPARE(dialogs_.runs, 0);
  QCOMPARE(prompt_.script.files.size(), size_t(1));
  QCOMPARE(prompt_.script.messageTexts().size(), 1);
  *refusal = prompt_.script.messageTexts().first();
}

// A register opened for reading only by the user's answer (its mark could
// not be judged: a folder stands at its name): the correction is refused
// with the reason, before any backup; the folder stays as it was.
void tst_RegisterCommands::yearCorrectionOfARegisterReadOnlyByTheUsersAnswerIsRefused() {
  const QString source = openRegister("неясный.ks");
  RegisterDocument& doc = *app_->document;
  doc.closeRegister();
  QVERIFY(QDir().mkdir(QString::fromStdString(files::OwnerMark::PathFor(source.toStdString()))));
  prompt_.script.answers = {toolkit::Answer::Yes};
  QVERIFY(doc.loadRegister(source, nullptr, false));
  QVERIFY(doc.readOnly());
  const auto folder = [&] { return QDir(dir_->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); };
  const QStringList before = folder();
  const QByteArray bytes = Bytes(source);
  RegisterCommands c = commands();
  QString refusal;
  correctYearsRefused(c, &refusal);
  QVERIFY2(refusal.startsWith(QStringLiteral("Регистр открыт только для чтения: когда его открывали, не удалось "
                                             "проверить, открыт ли файл %1 другой программой.")
                                  .arg(QDir::toNativeSeparators(source))),
           qPrintable(refusal));
  QVERIFY(refusal.contains("Корректировка года наблюдения сохраняет регистр в его файл и поэтому невозможна"));
  QCOMPARE(folder(), before);
  QCOMPARE(Bytes(source), bytes);
}

// --- Rights, unused values, caption -----------------------------------------------------

void tst_RegisterCommands::handlersCheckTheRightsThemselves() {
  const QString source = openRegister("права.ks");
  RegisterDocument& doc = *app_->document;
  doc.setUserRights(RIGHTS_VIEW);
  card_.current = 1;
  RegisterCommands c = commands();
  prompt_.script.answers = {toolkit::Answer::Yes, toolkit::Answer::Yes, toolkit::Answer::Yes};
  prompt_.script.files = {dir_->filePath("a.ks"), dir_->filePath("b.ks"), dir_->filePath("c.ks")};
  for (int id : {ID_SAVE_SELECTION, ID_DEPERSONALIZE, ID_SAVE_CURRENT_CARD, ID_FILL_PACKING, ID_CORRECT_YEARS})
    QVERIFY(c.run(id));
  QVERIFY(prompt_.script.questions.isEmpty());
  // Each refusal says why.
  QCOMPARE(prompt_.script.messageTexts(), QStringList({NoRightsText(), NoRightsText(), NoRightsText(),
                                                       NoCorrectionRightsText(), NoCorrectionRightsText()}));
  QCOMPARE(prompt_.script.files.size(), size_t(3));
  QCOMPARE(dialogs_.runs, 0);
  // Input rights may save and export, but the packing fill and the year
  // correction change stored cards: refused, with the reason.
  doc.setUserRights(RIGHTS_INPUT);
  prompt_.script.messages.clear();
  QVERIFY(!c.fillPacking());
  QVERIFY(!c.correctYears());
  QCOMPARE(prompt_.script.messageTexts(), QStringList({NoCorrectionRightsText(), NoCorrectionRightsText()}));
  QVERIFY(prompt_.script.questions.isEmpty());
  QCOMPARE(dialogs_.runs, 0);
  prompt_.script.messages.clear();
  // The card-view commands need the card view.
  doc.setUserRights(RIGHTS_ADMIN);
  c.currentMode = [] { return int(MODE_REPORTS); };
  QVERIFY(!c.saveCurrentCard());
  QVERIFY(!c.correctYears());
  QVERIFY(prompt_.script.questions.isEmpty());
  QVERIFY(!c.run(ID_FILE_SAVE));
}

void tst_RegisterCommands::removeUnusedValuesSparesTheProtectedIndicators() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  IKSDataset* ds = doc.dataset();
  AddCard(ds, kPeople[0], 1, {2020});
  LONG code = 0;
  for (LONG variable : {6, 7, 8}) QCOMPARE(Var(ds, 1, variable)->AddValue(_variant_t(ToBstr("Лишнее")), &code), S_OK);
  const LONG settlements = ValueCount(ds, 1, 14);
  QCOMPARE(Var(ds, 1, 14)->AddValue(_variant_t(ToBstr("Нигдеево")), &code), S_OK);
  QCOMPARE(RemoveUnusedValues(ds), S_OK);
  for (LONG variable : {6, 7, 8}) QCOMPARE(ValueCount(ds, 1, variable), 1L);
  QCOMPARE(ValueCount(ds, 1, 14), settlements + 1);  // 9-25 keep theirs
}

void tst_RegisterCommands::selectionCaptionAndCounts() {
  openRegister("подпись.ks");
  RegisterDocument& doc = *app_->document;
  RegisterCommands c = commands();
  QString caption;
  long in = -1, total = -1;
  QVERIFY(c.recalcSelection(&caption, &in, &total));
  QCOMPARE(caption, QString("Выборка: Вся база данных"));
  QCOMPARE(total, 6L);
  QCOMPARE(in, 6L);
  Select(doc.dataset(), "Первые", "@3 <= 3");
  Select(doc.dataset(), "Вторые", "@3 >= 3", CMF_INCURRENT_AND);
  Select(doc.dataset(), "Шестой", "@3 = 6", CMF_INCURRENT_OR);
  QVERIFY(c.recalcSelection(&caption, &in, &total));
  QCOMPARE(caption, QString("Выборка: Первые (И) Вторые (ИЛИ) Шестой"));
  QCOMPARE(total, 6L);
  QVERIFY(in >= 1 && in < 6);
  QVERIFY(c.recalcSelection(nullptr, nullptr, nullptr));
  QVERIFY(prompt_.script.messages.empty());
}

void tst_RegisterCommands::selectionCaptionNamesTheSetSelectionsFirst() {
  // As "Установить" leaves the combination: the observation period goes
  // behind the selections, so it stands last, not first.
  openRegister("порядок.ks");
  IKSDataset* ds = app_->document->dataset();
  ComPtr<IKSContextManager> cm;
  QCOMPARE(Matrix(ds, 1)->GetContextManager(cm.Put()), S_OK);
  auto add = [&](const QString& name, const QString& formula, LONG flags = 0) {
    LONG code = 0;
    [&] { QCOMPARE(cm->AddContext(&code, ToBstr(name).GetBSTR(), ToBstr(formula).GetBSTR(), nullptr), S_OK); }();
    if (flags) cm->SetContextFlags(code, flags);
    return code;
  };
  const LONG first = add("Первые", "@3 <= 3");
  const LONG second = add("Вторые", "@3 >= 3");
  const LONG area = add("Район", "@3 <= 4", 0x100);  // a demographic selection
  struct Case {
    const char* what;
    std::vector<std::pair<LONG, LONG>> set;  // code, join
    const char* caption;
  } cases[] = {
      {"one", {{first, CMF_INCURRENT_AND}}, "Выборка: Первые"},
      {"and", {{first, CMF_INCURRENT_AND}, {second, CMF_INCURRENT_AND}}, "Выборка: Первые (И) Вторые"},
      {"or", {{first, CMF_INCURRENT_AND}, {second, CMF_INCURRENT_OR}}, "Выборка: Первые (ИЛИ) Вторые"},
      {"demographic", {{area, CMF_INCURRENT_AND}}, "Выборка: Район"},
      {"demographic or", {{area, CMF_INCURRENT_AND}, {first, CMF_INCURRENT_OR}}, "Выборка: Район (ИЛИ) Первые"},
  };
  RegisterCommands c = commands();
  for (const Case& k : cases) {
    QCOMPARE(cm->SetUniversalContext(), S_OK);
    QCOMPARE(cm->AddContextToCurrent(1, CMF_INCURRENT_AND, nullptr), S_OK);
    for (const auto& [code, join] : k.set) QCOMPARE(analysis::AddToCombination(cm.Get(), code, join), S_OK);
    std::vector<SelectionContext> order = SelectionContexts(ds);
    QVERIFY2(!order.empty() && order.back().code == 1, k.what);
    QString caption;
    long in = -1, total = -1;
    QVERIFY(c.recalcSelection(&caption, &in, &total));
    QCOMPARE(caption, QString::fromUtf8(k.caption));
    QCOMPARE(SelectionCaption(ds), caption);
  }
  QVERIFY(prompt_.script.messages.empty());
}

void tst_RegisterCommands::theMainWindowRunsTheCommands() {
  openRegister("окно.ks");
  MainFrame frame(*app_);
  prompt_.script.answers = {toolkit::Answer::No};
  frame.runCommand(ID_DEPERSONALIZE);
  QCOMPARE(prompt_.script.questions,
           QStringList({"Вы уверены, что хотите создать деперсонифицированную копию вашего регистра?"}));
  QVERIFY(frame.switchMode(MODE_CARD_ENTRY));
  frame.runCommand(ID_FILL_PACKING);
  // The card view runs the year correction after its question; No makes
  // no backup and opens no dialog.
  prompt_.script.answers = {toolkit::Answer::No};
  frame.runCommand(ID_CORRECT_YEARS);
  QCOMPARE(prompt_.script.messageTexts(), QStringList({"Заполнение невозможно - справочник отсутствует!"}));
  QCOMPARE(prompt_.script.questions.size(), 2);
  QVERIFY(prompt_.script.questions.last().startsWith("Корректировка года наблюдения может привести к порче данных!"));
  QVERIFY(prompt_.proposals.isEmpty());
  // The card view shows the first card: the command asks where to save it
  // (and the cancelled prompt saves nothing).
  frame.runCommand(ID_SAVE_CURRENT_CARD);
  QCOMPARE(prompt_.proposals.size(), 1);
}

void tst_RegisterCommands::theAutosaveNeverWritesAChangedRegister() {
  const QString source = openRegister("автосохранение.ks");
  MainFrame frame(*app_);
  RegisterDocument& doc = *app_->document;
  int tried = 0;
  prompt_.whileShown = [&] { tried += frame.autosaveTick() ? 1 : 0; };
  // A failed selection save (its message), a depersonalised copy (its
  // message and its file dialog), a failed backup of the year correction.
  Select(doc.dataset(), "Один", "@3 = 1");
  QVERIFY(doc.save());
  prompt_.script.files = {dir_->filePath("нет/папки/в.ks")};
  RegisterCommands c = commands();
  QVERIFY(!c.saveSelection());
  prompt_.script.answers = {toolkit::Answer::Yes};
  prompt_.script.files = {dir_->filePath("копия.ks")};
  QVERIFY(c.depersonalize());
  QCOMPARE(prompt_.script.messages.size(), size_t(2));
  QCOMPARE(tried, 0);
  QString first;
  QCOMPARE(cardsInFile(source, &first), 6L);
  QCOMPARE(first, kPeople[0].surname);
  // Outside the commands the autosave does save a changed register.
  AddCard(doc.dataset(), kPeople[0], 7, {QDate::currentDate().year()});
  QVERIFY(frame.autosaveTick());
  QCOMPARE(cardsInFile(source), 7L);
}

QTEST_MAIN(tst_RegisterCommands)
#include "register_commands_test.moc"
