// Registration numbers and the duplicate check as the program runs them, over
// the real data server and the country-wide dictionaries, headless, with the
// prompt service answering: the renumbering command (its dialog, statuses,
// message, view hint, refusals and rights, also from the main window with
// the real start-number dialog), the number of a new card, and the duplicate
// check after a load (question, merges through the import/export services,
// deletion, log, shared numbers, Ctrl+Break, the load progress dialog, a
// failing merge that must delete nothing, and users without the rights).
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QSpinBox>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "com/com_error.h"
#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "document/card_numbering.h"
#include "document/document_services.h"
#include "document/load_progress_dialog.h"
#include "document/reg_numbers_dialog.h"
#include "document/status_line.h"
#include "document/users.h"
#include "exchange/import_export_services.h"
#include "frame/main_frame.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "server_link/server_errors.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"

using namespace shell;

namespace {

struct HintLog : toolkit::ViewHintListener {
  void onViewHint(ViewHintListener*, unsigned hint) override { hints << hint; }
  QList<unsigned> hints;
};

struct RecordingStatusView : StatusView {
  void setStatusText(const QString& text) override { texts << text; }
  void setPeriodPaneVisible(bool) override {}
  void showProgressBar(int, int high) override { highs << high; }
  void setProgressBarValue(int) override {}
  void hideProgressBar() override {}
  QStringList texts;
  QList<int> highs;
};

// Answers the start number, or Cancel.
struct FakeDialogs : CardEntryDialogs {
  std::optional<int> askRegistrationStart() override {
    ++asked;
    return start;
  }
  void runYearCorrection() override {}
  std::optional<int> start = 1;
  int asked = 0;
};

// Notes the merges; the merge of the card `failOn` fails.
struct FakeMerge : ImportExportServices {
  bool convertKsdRegister(const QString&) override { return false; }
  void mergeCardRecords(IKSMatrix* patients, long from, long into) override {
    if (!patients) throw _com_error(E_POINTER);
    if (from == failOn) throw _com_error(E_FAIL);
    merges << qMakePair(from, into);
  }
  QList<QPair<long, long>> merges;
  long failOn = 0;
};

struct Card {
  QString surname, name, patronymic;
  double birth = 0;  // 0: none
  QString number;
  QString subject, settlement;
};

ComPtr<IKSVariable> Var(IKSDataset* ds, LONG code) {
  ComPtr<IKSMatrix> m;
  ds->GetMatrix(RegisterCodes::MATRIX_PATIENTS, m.Put());
  ComPtr<IKSVariable> v;
  m->GetVariable(code, v.Put());
  return v;
}

void SetText(IKSDataset* ds, LONG index, LONG var, const QString& text) {
  if (text.isEmpty()) return;
  QCOMPARE(Var(ds, var)->SetDataByValue(index, ks_client::Text(text.toStdString())), S_OK);
}

void AddCards(IKSDataset* ds, const QList<Card>& cards) {
  ComPtr<IKSMatrix> m;
  ds->GetMatrix(RegisterCodes::MATRIX_PATIENTS, m.Put());
  for (const Card& c : cards) {
    QCOMPARE(m->AddNewRecord(), S_OK);
    LONG n = 0;
    m->GetRecordsCount(&n);
    SetText(ds, n, RegisterCodes::PAT_SURNAME, c.surname);
    SetText(ds, n, RegisterCodes::PAT_FIRST_NAME, c.name);
    SetText(ds, n, RegisterCodes::PAT_PATRONYMIC, c.patronymic);
    SetText(ds, n, RegisterCodes::PAT_REGISTER_NUMBER, c.number);
    SetText(ds, n, RegisterCodes::PAT_FEDERAL_SUBJECT, c.subject);
    SetText(ds, n, RegisterCodes::PAT_SETTLEMENT, c.settlement);
    if (c.birth != 0) QCOMPARE(Var(ds, RegisterCodes::PAT_BIRTH_DATE)->SetData(n, ks_client::Date(c.birth)), S_OK);
  }
}

QString Text(IKSDataset* ds, LONG index, LONG var) {
  _variant_t v;
  Var(ds, var)->GetDataByValue(index, &v);
  return v.vt == VT_BSTR ? FromBstr(v.bstrVal) : QString();
}

QStringList Numbers(IKSDataset* ds) {
  LONG n = 0;
  ComPtr<IKSMatrix> m;
  ds->GetMatrix(RegisterCodes::MATRIX_PATIENTS, m.Put());
  m->GetRecordsCount(&n);
  QStringList out;
  for (LONG i = 1; i <= n; ++i) out << Text(ds, i, RegisterCodes::PAT_REGISTER_NUMBER);
  return out;
}

QStringList Surnames(IKSDataset* ds) {
  LONG n = 0;
  ComPtr<IKSMatrix> m;
  ds->GetMatrix(RegisterCodes::MATRIX_PATIENTS, m.Put());
  m->GetRecordsCount(&n);
  QStringList out;
  for (LONG i = 1; i <= n; ++i) out << Text(ds, i, RegisterCodes::PAT_SURNAME);
  return out;
}

QString ReadCp1251(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QStringDecoder decode("windows-1251");
  return decode(f.readAll());
}

const QString kRenumberDone =
    "Обновление регистрационных номеров закончено. В соответствии с текущим справочником ОКАТО удалось "
    "сменить %1 номеров из %2.";
const QString kDuplicatesQuestion =
    "При загрузке обнаружено %1 сдублированных записей. Подробная информация записана в файл %2. "
    "Уничтожить дублирующиеся данные ?";
const QString kSharedMessage =
    "При загрузке обнаружено %1 записей с одинаковыми регистрационными номерами. Подробная информация "
    "записана в файл %2.";

// Three Ivanovs born the same day (the first two go, merged into their later
// twins), a pair of Petrovs, a card without any key field twice (never
// paired), and two cards sharing a number.
const QList<Card> kPlanted = {
    {"Иванов", "Иван", "Иванович", 20000, "01-1"},  {"Петров", "Петр", "", 21000, "01-2"},
    {"", "", "", 0, "01-3"},                          {"Иванов", "Иван", "Иванович", 20000, "01-4"},
    {"Сидоров", "Сидор", "", 22000, "01-5"},          {"", "", "", 0, "01-6"},
    {"Петров", "Петр", "", 21000, "01-7"},            {"Иванов", "Иван", "Иванович", 20000, "01-8"},
    {"Кузнецов", "Павел", "", 23000, "01-5"},
};

}  // namespace

class tst_CardNumbering : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void renumberingShowsItsStatusesMessageAndHint();
  void renumberingRefusals();
  void renumberingFromTheMainWindowWithTheRealDialog();
  void aNewCardsNumber();
  void duplicatesAreMergedDeletedAndLoggedAtLoad();
  void answeringNoKeepsEveryCard();
  void aFailingMergeDeletesNothing();
  void theProgramsOwnMergeFoldsAndNoServicesDeleteNothing();
  void ctrlBreakStopsTheCheckWithoutALog();
  void aCheckStoppedAtLoadSaysSo();
  void theLoadDialogShowsTheCheck();
  void aUserWithoutCorrectionRightsIsNotAsked();
  void aLogThatCannotBeWrittenIsReported();
  void theSettingTurnsTheCheckOff();
  void aRegisterWithoutAFileLogsWhereItWouldBeSaved();

 private:
  std::unique_ptr<AppContext> makeApp(bool helpers);
  QString saveRegister(const QList<Card>& cards, const QString& name);

  std::unique_ptr<QTemporaryDir> dir_;
  toolkit::ScriptedPrompt prompt_;
  RecordingLauncher launcher_;
  std::unique_ptr<AppContext> app_;
  FakeDialogs dialogs_;
  FakeMerge merge_;
};

std::unique_ptr<AppContext> tst_CardNumbering::makeApp(bool helpers) {
  auto app = std::make_unique<AppContext>(prompt_, launcher_);
  if (CreateServerSession(kServerLibrary, app->session.Put()) != S_OK) return nullptr;
  app->settings.defFolder = dir_->path() + "/";
  app->makeDocument();
  if (helpers && !app->document->loadHelpers(QFileInfo(COUNTRY_HELPERS).path(), {})) return nullptr;
  app->document->numbering().setDialogs(&dialogs_);
  app->document->setImportExport(&merge_);
  return app;
}

void tst_CardNumbering::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  prompt_ = toolkit::ScriptedPrompt{};
  dialogs_ = FakeDialogs{};
  merge_ = FakeMerge{};
  app_ = makeApp(true);
  QVERIFY(app_);
}

void tst_CardNumbering::cleanup() {
  app_.reset();
  dir_.reset();
}

// A register with the cards, saved under name; the document holds it, not
// yet checked.
QString tst_CardNumbering::saveRegister(const QList<Card>& cards, const QString& name) {
  RegisterDocument& doc = *app_->document;
  if (!doc.newRegister()) return {};
  AddCards(doc.dataset(), cards);
  const QString path = dir_->filePath(name);
  prompt_.files = {path};
  if (!doc.saveAs()) return {};
  doc.closeRegister();
  return path;
}

void tst_CardNumbering::renumberingShowsItsStatusesMessageAndHint() {
  RegisterDocument& doc = *app_->document;
  RecordingStatusView view;
  StatusLine status(app_->progress, view);
  doc.setStatusLine(&status);
  QVERIFY(doc.newRegister());
  AddCards(doc.dataset(), {{"А", "", "", 0, "", "Алтайский край"},
                           {"Б", "", "", 0, "старый", "Алтайский край", "г Барнаул"},
                           {"В", "", "", 0, "", "Нет такого края"}});
  HintLog hints;
  app_->hub.add(&hints);
  view.texts.clear();
  dialogs_.start = 7;
  QVERIFY(doc.numbering().updateRegistrationNumbers());
  QCOMPARE(dialogs_.asked, 1);
  QCOMPARE(Numbers(doc.dataset()), QStringList({"01000000000-7", "01401000000-8", "00000000000-9"}));
  QCOMPARE(view.texts, QStringList({StatusText(STATUS_RENUMBERING), StatusText(STATUS_RENUMBER_DONE)}));
  QCOMPARE(view.highs.last(), 3);
  QCOMPARE(app_->progress.position(), 3);
  QCOMPARE(prompt_.messageTexts(), QStringList({kRenumberDone.arg(3).arg(3)}));
  QCOMPARE(hints.hints, QList<unsigned>({HINT_CARD_CHANGED}));

  // Again with the same start: nothing to change.
  prompt_.messages.clear();
  QVERIFY(doc.numbering().updateRegistrationNumbers());
  QCOMPARE(prompt_.messageTexts(), QStringList({kRenumberDone.arg(0).arg(3)}));
  app_->hub.remove(&hints);
  doc.setStatusLine(nullptr);
}

void tst_CardNumbering::renumberingRefusals() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  AddCards(doc.dataset(), {{"А", "", "", 0, "", "Алтайский край"}});
  HintLog hints;
  app_->hub.add(&hints);

  // Cancel in the dialog: nothing changes, nothing is said.
  dialogs_.start.reset();
  QVERIFY(!doc.numbering().updateRegistrationNumbers());
  QCOMPARE(Numbers(doc.dataset()), QStringList({""}));
  QVERIFY(prompt_.messages.empty());

  // Renumbering changes stored cards: users without the correction rights
  // (view, analysis, both, input, merging values, editing indicators) are
  // refused before the dialog, and told why.
  dialogs_.start = 1;
  dialogs_.asked = 0;
  const int refused[] = {int(RIGHTS_VIEW), int(RIGHTS_ANALYSIS), RIGHTS_VIEW | RIGHTS_ANALYSIS, int(RIGHTS_INPUT),
                         int(RIGHTS_MERGE_VALUES), int(RIGHTS_EDIT_INDICATORS)};
  for (int rights : refused) {
    doc.setUserRights(rights);
    QVERIFY(!doc.numbering().updateRegistrationNumbers());
  }
  QCOMPARE(dialogs_.asked, 0);
  QCOMPARE(prompt_.messageTexts(), QStringList(std::size(refused), NoCorrectionRightsText()));
  prompt_.messages.clear();
  QCOMPARE(Numbers(doc.dataset()), QStringList({""}));
  for (int rights : {int(RIGHTS_CORRECT), RIGHTS_CORRECT | RIGHTS_VIEW}) {
    doc.setUserRights(rights);
    QVERIFY(doc.numbering().updateRegistrationNumbers());
  }
  QCOMPARE(Numbers(doc.dataset()), QStringList({"01000000000-1"}));
  QVERIFY(hints.hints.contains(HINT_CARD_CHANGED));
  app_->hub.remove(&hints);

  // Without the dictionaries dataset.
  auto bare = makeApp(false);
  prompt_.messages.clear();
  QVERIFY(bare->document->newRegister());
  AddCards(bare->document->dataset(), {{"А", "", "", 0, "", ""}});
  dialogs_.asked = 0;
  QVERIFY(!bare->document->numbering().updateRegistrationNumbers());
  QCOMPARE(prompt_.messageTexts(), QStringList({"Справочники регистра недоступны."}));
  QCOMPARE(dialogs_.asked, 0);
  // The number of a new card still gets the unknown territory.
  QCOMPARE(bare->document->numbering().makeRegistrationNumber(1, 1), QString("00000000000-1"));
}

void tst_CardNumbering::renumberingFromTheMainWindowWithTheRealDialog() {
  RegisterDocument& doc = *app_->document;
  doc.numbering().setDialogs(nullptr);  // the program's own dialog
  QVERIFY(doc.newRegister());
  AddCards(doc.dataset(), {{"А", "", "", 0, "", "Алтайский край"}, {"Б", "", "", 0, "", "Краснодарский край"}});
  MainFrame frame(*app_);
  frame.show();
  frame.runCommand(ID_MODE_CARD_ENTRY);
  QCOMPARE(frame.modes().currentMode(), int(MODE_CARD_ENTRY));

  // Cancel first, then the start number 41 typed into the dialog.
  int shown = 0;
  QString title;
  int preset = 0, low = 0, high = 0;
  // The answers capture this test's locals: a call not yet run ends with
  // this context, declared after them.
  QObject answering;
  auto answer = [&](bool ok) {
    QTimer::singleShot(0, &answering, [&, ok] {
      auto* dialog = qobject_cast<RegNumbersDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      ++shown;
      title = dialog->windowTitle();
      preset = dialog->startEdit()->value();
      low = dialog->startEdit()->minimum();
      high = dialog->startEdit()->maximum();
      if (!ok) {
        dialog->reject();
        return;
      }
      dialog->startEdit()->selectAll();
      QTest::keyClicks(dialog->startEdit(), "41");
      QTest::keyClick(dialog->startEdit(), Qt::Key_Return);
    });
  };
  answer(false);
  frame.runCommand(ID_UPDATE_REG_NUMBERS);
  QCOMPARE(shown, 1);
  QCOMPARE(title, QString("Обновить регистрационные номера"));
  QCOMPARE(preset, 1);
  QCOMPARE(low, 1);
  QCOMPARE(high, 100000);
  QCOMPARE(Numbers(doc.dataset()), QStringList({"", ""}));
  QVERIFY(prompt_.messages.empty());

  answer(true);
  frame.runCommand(ID_UPDATE_REG_NUMBERS);
  QCOMPARE(shown, 2);
  QCOMPARE(Numbers(doc.dataset()), QStringList({"01000000000-41", "03000000000-42"}));
  QCOMPARE(prompt_.messageTexts(), QStringList({kRenumberDone.arg(2).arg(2)}));
  QCOMPARE(frame.statusText()->text(), StatusText(STATUS_RENUMBER_DONE));

  // A user without the correction rights is refused, and told why, even
  // when the command is reached without its menu item.
  for (int rights : {RIGHTS_VIEW | RIGHTS_ANALYSIS, int(RIGHTS_INPUT)}) {
    doc.setUserRights(rights);
    prompt_.messages.clear();
    answer(true);
    frame.runCommand(ID_UPDATE_REG_NUMBERS);
    QCOMPARE(shown, 2);
    QCOMPARE(prompt_.messageTexts(), QStringList({NoCorrectionRightsText()}));
  }
  doc.setUserRights(RIGHTS_ADMIN);
  frame.hide();
  doc.setStatusLine(nullptr);
}

void tst_CardNumbering::aNewCardsNumber() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  CardNumbering& numbering = doc.numbering();
  const document::CardRegion barnaul{"Алтайский край", "г Барнаул", ""};
  // The first card of an empty register, numbered from 1 with its own
  // address.
  QCOMPARE(numbering.makeRegistrationNumber(1, 1, &barnaul), QString("01401000000-1"));
  QCOMPARE(numbering.makeRegistrationNumber(0, -1), QString("00000000000-1"));

  // The previous card has an old number without a running part: No leaves
  // the new card without a number, and no renumbering runs.
  AddCards(doc.dataset(), {{"А", "", "", 0, "17", "Алтайский край"}, {"Б", "", "", 0, "18", "Краснодарский край"}});
  const document::CardRegion kuban{"Краснодарский край", "", ""};
  prompt_.answers = {toolkit::Answer::No};
  QCOMPARE(numbering.makeRegistrationNumber(3, -1, &kuban), QString());
  QCOMPARE(prompt_.questions,
           QStringList({"В регистре еще не проводилось обновление регистрационных номеров. Без этого ввод новой "
                        "карты невозможен. Обновить номера сейчас?"}));
  QCOMPARE(dialogs_.asked, 0);
  QCOMPARE(Numbers(doc.dataset()), QStringList({"17", "18"}));

  // A user with input rights alone may not renumber: no question, the
  // reason instead, and no number.
  doc.setUserRights(RIGHTS_INPUT);
  prompt_.messages.clear();
  QCOMPARE(numbering.makeRegistrationNumber(3, -1, &kuban), QString());
  QCOMPARE(prompt_.questions.size(), 1);
  QCOMPARE(prompt_.messageTexts(), QStringList({"В регистре еще не проводилось обновление регистрационных номеров. "
                                                "Без этого ввод новой карты невозможен.\n" +
                                                NoCorrectionRightsText()}));
  QCOMPARE(dialogs_.asked, 0);
  QCOMPARE(Numbers(doc.dataset()), QStringList({"17", "18"}));
  doc.setUserRights(RIGHTS_ADMIN);
  prompt_.messages.clear();

  // Yes, then Cancel in the start-number dialog: no number, and the question
  // is not asked again.
  dialogs_.start = std::nullopt;
  prompt_.answers = {toolkit::Answer::Yes, toolkit::Answer::Yes};
  QCOMPARE(numbering.makeRegistrationNumber(3, -1, &kuban), QString());
  QCOMPARE(prompt_.questions.size(), 2);
  QCOMPARE(dialogs_.asked, 1);
  QCOMPARE(Numbers(doc.dataset()), QStringList({"17", "18"}));
  dialogs_.asked = 0;
  prompt_.answers.clear();
  prompt_.questions.removeLast();  // the counts below are those of the steps around this one

  // Yes renumbers (from the dialog's start 5) and the new card follows the
  // previous one, with its own territory.
  dialogs_.start = 5;
  prompt_.answers = {toolkit::Answer::Yes};
  QCOMPARE(numbering.makeRegistrationNumber(3, -1, &kuban), QString("03000000000-7"));
  QCOMPARE(Numbers(doc.dataset()), QStringList({"01000000000-5", "03000000000-6"}));
  QCOMPARE(dialogs_.asked, 1);
  // No further question once the numbers have their running part.
  QCOMPARE(numbering.makeRegistrationNumber(3, -1, &barnaul), QString("01401000000-7"));
  QCOMPARE(prompt_.questions.size(), 2);
}

void tst_CardNumbering::duplicatesAreMergedDeletedAndLoggedAtLoad() {
  const QString path = saveRegister(kPlanted, "регион.ks");
  QVERIFY(!path.isEmpty());
  RegisterDocument& doc = *app_->document;
  RecordingStatusView view;
  StatusLine status(app_->progress, view);
  doc.setStatusLine(&status);
  prompt_.answers = {toolkit::Answer::Yes};
  QVERIFY(doc.loadRegister(path, &status, true));
  QCOMPARE(prompt_.questions, QStringList({kDuplicatesQuestion.arg(QString::number(3), dir_->filePath("регион_Doubles.log"))}));
  // Each card merged into its nearest later twin, in card order.
  QCOMPARE(merge_.merges, (QList<QPair<long, long>>{{1, 4}, {2, 7}, {4, 8}}));
  QCOMPARE(Surnames(doc.dataset()),
           QStringList({"", "Сидоров", "", "Петров", "Иванов", "Кузнецов"}));
  QVERIFY(doc.isModified());
  // The shared number is found on the cards left.
  QCOMPARE(prompt_.messageTexts(), QStringList({kSharedMessage.arg(QString::number(1), dir_->filePath("регион_Doubles.log"))}));
  QVERIFY(view.texts.contains(StatusText(STATUS_DUPLICATES)));
  QVERIFY(view.texts.contains(StatusText(STATUS_REGNUM_CHECK)));
  QCOMPARE(view.texts.last(), StatusText(STATUS_REGISTER_LOADED));

  const QString log = ReadCp1251(dir_->filePath("регион_Doubles.log"));
  QCOMPARE(log,
           QString("Протокол обнаруженных сдублированных записей\r\n"
                   "Номер в регистре - Фамилия - Имя - Отчество - Название учреждения\r\n"
                   "01-1 Иванов Иван Иванович \r\n01-4 Иванов Иван Иванович \r\n\r\n"
                   "01-2 Петров Петр \r\n01-7 Петров Петр \r\n\r\n"
                   "01-4 Иванов Иван Иванович \r\n01-8 Иванов Иван Иванович \r\n\r\n"
                   "Общее количество дублей - 3\r\n"
                   "Протокол обнаруженных записей с одинаковыми регистрационными номерами\r\n"
                   "Номер в регистре - Фамилия - Имя - Отчество - Название учреждения\r\n"
                   "01-5 Сидоров Сидор \r\n01-5 Кузнецов Павел \r\n\r\n"));
  doc.setStatusLine(nullptr);
}

void tst_CardNumbering::answeringNoKeepsEveryCard() {
  const QString path = saveRegister(kPlanted, "регион.ks");
  RegisterDocument& doc = *app_->document;
  prompt_.answers = {toolkit::Answer::No};
  QVERIFY(doc.loadRegister(path, nullptr, false));
  QCOMPARE(prompt_.questions.size(), 1);
  QVERIFY(merge_.merges.isEmpty());
  QCOMPARE(Surnames(doc.dataset()).size(), kPlanted.size());
  QVERIFY(!doc.isModified());
  QCOMPARE(prompt_.messageTexts(), QStringList({kSharedMessage.arg(QString::number(1), dir_->filePath("регион_Doubles.log"))}));
  const QString log = ReadCp1251(dir_->filePath("регион_Doubles.log"));
  QVERIFY(log.contains("01-1 Иванов Иван Иванович \r\n01-4 Иванов Иван Иванович \r\n\r\n"));
  QVERIFY(!log.contains("Общее количество дублей"));
}

void tst_CardNumbering::aFailingMergeDeletesNothing() {
  const QString path = saveRegister(kPlanted, "регион.ks");
  RegisterDocument& doc = *app_->document;
  merge_.failOn = 2;  // the second pair
  prompt_.answers = {toolkit::Answer::Yes};
  QVERIFY(doc.loadRegister(path, nullptr, false));  // the register itself is loaded
  QCOMPARE(merge_.merges, (QList<QPair<long, long>>{{1, 4}}));
  QCOMPARE(Surnames(doc.dataset()).size(), kPlanted.size());
  QCOMPARE(prompt_.messageTexts(), QStringList({"Ошибка при контроле дублей. " + GetServerErrorText(E_FAIL)}));
}

void tst_CardNumbering::theProgramsOwnMergeFoldsAndNoServicesDeleteNothing() {
  const QString path = saveRegister(kPlanted, "регион.ks");
  RegisterDocument& doc = *app_->document;
  ProgramImportExport program(*app_);
  doc.setImportExport(&program);
  prompt_.answers = {toolkit::Answer::Yes};
  QVERIFY(doc.loadRegister(path, nullptr, false));
  // The program's own card fold: the duplicates are folded and deleted.
  QCOMPARE(Surnames(doc.dataset()), QStringList({"", "Сидоров", "", "Петров", "Иванов", "Кузнецов"}));
  QCOMPARE(prompt_.messageTexts(), QStringList({kSharedMessage.arg(QString::number(1), dir_->filePath("регион_Doubles.log"))}));
  // Without any import/export services nothing is deleted.
  doc.setImportExport(nullptr);
  prompt_ = toolkit::ScriptedPrompt{};
  prompt_.answers = {toolkit::Answer::No, toolkit::Answer::Yes};  // the folded register is not saved
  QVERIFY(doc.loadRegister(path, nullptr, false));
  QCOMPARE(Surnames(doc.dataset()).size(), kPlanted.size());
  QCOMPARE(prompt_.messages.size(), size_t(1));
  QVERIFY(prompt_.messages[0].text.startsWith("Ошибка при контроле дублей. "));
  doc.setImportExport(&merge_);
}

void tst_CardNumbering::ctrlBreakStopsTheCheckWithoutALog() {
  const QString path = saveRegister(kPlanted, "регион.ks");
  RegisterDocument& doc = *app_->document;
  RecordingStatusView view;
  StatusLine status(app_->progress, view);
  doc.setStatusLine(&status);
  app_->settings.isDoublesCheck = false;
  QVERIFY(doc.loadRegister(path, &status, true));
  // Ctrl+Break arrives while the first card is checked.
  QObject receiver;
  QCoreApplication::postEvent(&receiver, new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
  const auto result = doc.numbering().checkDuplicates();
  QVERIFY(result);
  QVERIFY(result->aborted);
  QVERIFY(prompt_.questions.isEmpty());
  QVERIFY(prompt_.messages.empty());
  QVERIFY(merge_.merges.isEmpty());
  QVERIFY(!QFile::exists(dir_->filePath("регион_Doubles.log")));
  QCOMPARE(Surnames(doc.dataset()).size(), kPlanted.size());
  doc.setStatusLine(nullptr);
}

// Ctrl+Break as the check after a load begins: the register is loaded, and
// the status line ends saying that the check was stopped.
void tst_CardNumbering::aCheckStoppedAtLoadSaysSo() {
  const QString path = saveRegister(kPlanted, "регион.ks");
  RegisterDocument& doc = *app_->document;
  struct KeyAtTheCheck : RecordingStatusView {
    QObject receiver;
    void setStatusText(const QString& text) override {
      RecordingStatusView::setStatusText(text);
      if (text == StatusText(STATUS_DUPLICATES))
        QCoreApplication::postEvent(&receiver, new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
    }
  } view;
  StatusLine status(app_->progress, view);
  doc.setStatusLine(&status);
  QVERIFY(doc.loadRegister(path, &status, true));
  QVERIFY(view.texts.contains(StatusText(STATUS_DUPLICATES)));
  QVERIFY(prompt_.questions.isEmpty());
  QVERIFY(merge_.merges.isEmpty());
  QCOMPARE(Surnames(doc.dataset()).size(), kPlanted.size());
  QCOMPARE(view.texts.last(), StatusText(STATUS_ABORTED));
  QVERIFY(status.periodPaneVisible());
  doc.setStatusLine(nullptr);
}

void tst_CardNumbering::theLoadDialogShowsTheCheck() {
  const QString path = saveRegister(kPlanted, "регион.ks");
  RegisterDocument& doc = *app_->document;
  // Declared before the dialog, so that the bar and its connection go first.
  QStringList texts;
  QList<int> maximums;  // of the ranges stepped through
  LoadProgressDialog dialog(nullptr);
  dialog.start();
  QObject::connect(dialog.bar(), &QProgressBar::valueChanged, [&] {
    if (texts.isEmpty() || texts.last() != dialog.label()->text()) texts << dialog.label()->text();
    if (maximums.isEmpty() || maximums.last() != dialog.bar()->maximum()) maximums << dialog.bar()->maximum();
  });
  doc.setLoading(true);
  prompt_.answers = {toolkit::Answer::No};
  QVERIFY(doc.loadRegister(path, &dialog, false));
  doc.setLoading(false);
  QVERIFY(texts.contains(StatusText(STATUS_DUPLICATES)));
  QVERIFY(texts.contains(StatusText(STATUS_REGNUM_CHECK)));
  // The numbers of every card, then the one card sharing its number
  // ("01-5") logged under a text of its own, the bar full at the end.
  QVERIFY2(texts.last().startsWith("Запись в файл ") && texts.last().endsWith("_Doubles.log..."),
           qPrintable(texts.last()));
  QVERIFY(maximums.size() >= 2);
  QCOMPARE(maximums[maximums.size() - 2], int(kPlanted.size()));
  QCOMPARE(dialog.bar()->maximum(), 1);
  QCOMPARE(dialog.bar()->value(), 1);
  QCOMPARE(prompt_.questions.size(), 1);
  dialog.hide();
}

void tst_CardNumbering::aUserWithoutCorrectionRightsIsNotAsked() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  AddCards(doc.dataset(), kPlanted);
  doc.setUsers({{"Admin", "a", RIGHTS_ADMIN}, {"Ввод", "b", RIGHTS_INPUT}});
  const QString path = dir_->filePath("регион.ks");
  prompt_.files = {path};
  QVERIFY(doc.saveAs());
  doc.closeRegister();
  doc.askCredentials = [] { return std::optional<Credentials>(Credentials{"Ввод", "b"}); };
  prompt_.answers = {toolkit::Answer::Yes};
  QVERIFY(doc.loadRegister(path, nullptr, false));
  QCOMPARE(doc.userRights(), int(RIGHTS_INPUT));
  QVERIFY(prompt_.questions.isEmpty());
  QVERIFY(merge_.merges.isEmpty());
  QCOMPARE(Surnames(doc.dataset()).size(), kPlanted.size());
  // Found and logged all the same.
  QCOMPARE(prompt_.messageTexts(), QStringList({kSharedMessage.arg(QString::number(1), dir_->filePath("регион_Doubles.log"))}));
  QVERIFY(ReadCp1251(dir_->filePath("регион_Doubles.log")).contains("01-2 Петров Петр \r\n01-7 Петров Петр"));
}

void tst_CardNumbering::aLogThatCannotBeWrittenIsReported() {
  const QString path = saveRegister(kPlanted, "регион.ks");
  // A folder stands where the log goes.
  QVERIFY(QDir().mkdir(dir_->filePath("регион_Doubles.log")));
  RegisterDocument& doc = *app_->document;
  prompt_.answers = {toolkit::Answer::No};
  QVERIFY(doc.loadRegister(path, nullptr, false));
  QCOMPARE(prompt_.messages.size(), size_t(2));
  QVERIFY(prompt_.messages[0].text.startsWith("Не удалось записать файл " + dir_->filePath("регион_Doubles.log")));
  QCOMPARE(prompt_.messages[0].kind, toolkit::MessageKind::Error);
  QCOMPARE(prompt_.messages[1].text, kSharedMessage.arg(QString::number(1), dir_->filePath("регион_Doubles.log")));
}

void tst_CardNumbering::theSettingTurnsTheCheckOff() {
  const QString path = saveRegister(kPlanted, "регион.ks");
  app_->settings.isDoublesCheck = false;
  QVERIFY(app_->document->loadRegister(path, nullptr, false));
  QVERIFY(prompt_.questions.isEmpty());
  QVERIFY(prompt_.messages.empty());
  QVERIFY(!QFile::exists(dir_->filePath("регион_Doubles.log")));
}

// An imported or new register has no file yet: its log goes beside the file
// it would be saved to by default, not into the working folder.
void tst_CardNumbering::aRegisterWithoutAFileLogsWhereItWouldBeSaved() {
  RegisterDocument& doc = *app_->document;
  QVERIFY(doc.newRegister());
  QVERIFY(!doc.hasFile());
  AddCards(doc.dataset(), kPlanted);
  prompt_.answers = {toolkit::Answer::No};
  QVERIFY(doc.numbering().checkDuplicates());
  const QString expected = doc.firstSaveProposal().chopped(3) + "_Doubles.log";
  QVERIFY2(expected.startsWith(dir_->path() + "/"), qPrintable(expected));
  QVERIFY(ReadCp1251(expected).contains("01-1 Иванов Иван Иванович \r\n01-4 Иванов Иван Иванович \r\n\r\n"));
}

QTEST_MAIN(tst_CardNumbering)
#include "card_numbering_test.moc"
