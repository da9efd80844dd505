// "Слияние регистров..." over the real data server, headless, with the prompt
// service answering: the refusals (no register, the register's own file, a
// file that does not load, a failed login of the other register), a merge
// with its questions and the steps after it, the demography merge dialog
// driven through its widgets, and the card fold through the import/export
// services.
#include <algorithm>
#include <QFile>
#include <QKeyEvent>
#include <QRadioButton>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "com/bstr.h"
#include "com/variant.h"
#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "document/observation_period.h"
#include "document/status_line.h"
#include "document/users.h"
#include "exchange/demography_merge_dialog.h"
#include "exchange/import_export_services.h"
#include "exchange/register_merge_command.h"
#include "ks_client/dataset_events.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_partition.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_variable.h"
#include "register_file_check.h"
#include "schema/schema.h"
#include "server_link/server_errors.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"

using namespace shell;

namespace {

ComPtr<IKSMatrix> Matrix(IKSDataset* ds, LONG code) {
  ComPtr<IKSMatrix> m;
  ds->GetMatrix(code, m.Put());
  return m;
}

ComPtr<IKSVariable> Var(IKSDataset* ds, LONG matrix, LONG code) {
  ComPtr<IKSVariable> v;
  Matrix(ds, matrix)->GetVariable(code, v.Put());
  return v;
}

LONG Records(IKSDataset* ds, LONG matrix) {
  LONG n = 0;
  Matrix(ds, matrix)->GetRecordsCount(&n);
  return n;
}

LONG Datasets(IKSSession* s) {
  LONG n = 0;
  s->GetDatasetsCount(&n);
  return n;
}

// Adds cards named by surnames, each with a yearly record of `year`.
void AddCards(IKSDataset* ds, const QStringList& surnames, int year) {
  ComPtr<IKSMatrix> cards = Matrix(ds, 1);
  ComPtr<IKSMatrix> dynamics = Matrix(ds, 2);
  ComPtr<IKSVariable> link = Var(ds, 1, 25);
  for (const QString& s : surnames) {
    QCOMPARE(cards->AddNewRecord(), S_OK);
    LONG n = Records(ds, 1);
    QVERIFY(SUCCEEDED(Var(ds, 1, 6)->SetDataByValue(n, _variant_t(std::u16string_view(
                                                             reinterpret_cast<const char16_t*>(s.utf16()), s.size())))));
    ComPtr<IKSRecord> y;
    QCOMPARE(dynamics->CreateRecord(y.Put()), S_OK);
    QCOMPARE(y->SetData(1, _variant_t(LONG(year))), S_OK);
    QCOMPARE(link->SetVectorRecord(n, y.Get()), S_OK);
  }
}

// The surnames stem0, stem1... (count of them), each another.
QStringList Numbered(const QString& stem, int count) {
  QStringList names;
  for (int i = 0; i < count; ++i) names << stem + QString::number(i);
  return names;
}

// A status line's view that shows nothing.
class QuietStatusView final : public StatusView {
 public:
  void showProgressBar(int, int) override {}
  void setProgressBarValue(int) override {}
  void hideProgressBar() override {}
  void setStatusText(const QString&) override {}
  void setPeriodPaneVisible(bool) override {}
};

// What the status bar's progress showed, in order: each range shown ("range
// low high"), each value and each hide.
class RecordingStatusView final : public StatusView {
 public:
  void showProgressBar(int low, int high) override {
    shown.push_back({Kind::Range, low, high});
    barVisible = true;
  }
  void setProgressBarValue(int value) override {
    shown.push_back({Kind::Value, value, 0});
    if (onValue) onValue();
  }
  std::function<void()> onValue;
  void hideProgressBar() override {
    shown.push_back({Kind::Hide, 0, 0});
    barVisible = false;
  }
  std::function<void(const QString&)> onText;
  void setStatusText(const QString& shownText) override {
    text = shownText;
    if (onText) onText(text);
    // The stop told: "Процесс прерван пользователем", or what a stop in the
    // duplicate check after the merge left.
    if (text.contains(QStringLiteral("прерван")) && stopToldAt == std::string::npos) {
      stopToldAt = shown.size();
      barAtStop = barVisible;
    }
  }
  void setPeriodPaneVisible(bool) override {}

  enum class Kind { Range, Value, Hide };
  // Where the stop was told in `shown` (none: npos), and whether the bar
  // stood on the screen as its text came.
  std::size_t stopToldAt = std::string::npos;
  bool barVisible = false;
  bool barAtStop = false;
  QString text;  // the last text shown
  struct Shown {
    Kind kind;
    int a, b;
  };
  std::vector<Shown> shown;

  // What was shown from `from` up to the first hide: the ranges, the
  // values, the last value, and the first move back ("back from a to b").
  struct Run {
    int ranges = 0, values = 0, last = -1;
    bool hidden = false;
    QString back;
  };
  Run runFrom(std::size_t from) const {
    Run run;
    for (std::size_t i = from; i < shown.size(); ++i) {
      const Shown& s = shown[i];
      if (s.kind == Kind::Hide) {
        run.hidden = true;
        break;
      }
      if (s.kind == Kind::Range) {
        ++run.ranges;
        continue;
      }
      ++run.values;
      if (s.a < run.last && run.back.isEmpty()) run.back = QStringLiteral("back from %1 to %2").arg(run.last).arg(s.a);
      run.last = std::max(run.last, s.a);
    }
    return run;
  }
};

// The data server's steps in a dataset that come within a count it
// announced, each with the bar's range and position as it found them.
class AnnouncedSteps final : public ks_client::ProgressTarget {
 public:
  explicit AnnouncedSteps(const toolkit::ProgressController& progress) : progress_(progress) {}
  void ShowStatus(LONG) override {}
  void SetRange(LONG count) override {
    ++ranges;
    left_ = count;
    seen_ = false;
  }
  void Step() override {
    if (left_ <= 0) return;
    --left_;
    ++steps;
    const std::pair<int, int> bar{progress_.high(), progress_.position()};
    if (seen_ && bar == last_) ++standing;
    last_ = bar;
    seen_ = true;
  }
  bool AbortRequested() override { return false; }

  int ranges = 0;
  int steps = 0;
  int standing = 0;  // steps that found the bar as the step before it did

 private:
  const toolkit::ProgressController& progress_;
  LONG left_ = 0;
  bool seen_ = false;
  std::pair<int, int> last_;
};

QString Surname(IKSDataset* ds, LONG card) {
  _variant_t v;
  Var(ds, 1, 6)->GetDataByValue(card, &v);
  return v.vt == VT_BSTR ? FromBstr(v.bstrVal) : QString();
}

}  // namespace

class tst_MergeCommand : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void refusals();
  void aFileThatDoesNotLoadStopsTheCommand();
  void theOtherRegistersLoginComesFirst();
  void theOtherRegisterIsRefusedAsOpenRefusesIt();
  void mergeAsksAndFinishes();
  void theDuplicateCheckFoldsTheSameCard();
  void aStopKeyAtTheDuplicateQuestionStopsTheCheck();
  void demographyDialog();
  void cardFoldThroughTheServices();
  void failureMessages();
  void theBarMovesAtEveryStepOfTheRoomForTheCards();
  void theLoadAndTheCopyShowOnOneBarThatNeverMovesBack();
  void theLoadsPartShrinksAsTheCurrentRegisterGrows();
  void aStopInTheCopyIsToldBeforeTheCardsAreTakenBack();
  void theFoldsPairsTakeMostOfItsBar();
  void aFoldStoppedShowsNoBarUnderTheStop();
  void aStopInTheMergeTellsWhatItLeft();
  void theFoldShowsOnOneBarThatNeverMovesBack();

 private:
  // A register file with the standard structure and the given cards.
  QString makeRegister(const QString& name, const QStringList& surnames, int year,
                       const std::vector<UserAccount>& users = {}, double population = 0);
  bool openCurrent(const QStringList& surnames, double population = 0);
  // Merges a register of `surnames` into the current one, "Да" to the
  // duplicate question, with every step shown on `view`; `onValue` at each
  // value shown. What the merge returned.
  bool mergeAndFold(const QStringList& surnames, RecordingStatusView& view,
                    const std::function<void(const StatusLine&)>& onValue);

  std::unique_ptr<QTemporaryDir> dir_;
  toolkit::ScriptedPrompt prompt_;
  RecordingLauncher launcher_;
  std::unique_ptr<AppContext> app_;
  int sumQuestions_ = 0;
  bool sumAnswer_ = true;
  int duplicateChecks_ = 0;
  std::optional<Credentials> credentials_;
  int loginQuestions_ = 0;
};

void tst_MergeCommand::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  prompt_ = toolkit::ScriptedPrompt{};
  app_ = std::make_unique<AppContext>(prompt_, launcher_);
  QCOMPARE(CreateServerSession(kServerLibrary, app_->session.Put()), S_OK);
  app_->makeDocument();
  app_->document->askCredentials = [] { return std::optional<Credentials>(); };
  sumQuestions_ = 0;
  duplicateChecks_ = 0;
  loginQuestions_ = 0;
  credentials_.reset();
}

void tst_MergeCommand::cleanup() {
  app_.reset();
  dir_.reset();
}

QString tst_MergeCommand::makeRegister(const QString& name, const QStringList& surnames, int year,
                                       const std::vector<UserAccount>& users, double population) {
  ComPtr<IKSSession> session;
  CreateServerSession(kServerLibrary, session.Put());
  ComPtr<IKSDataset> ds;
  session->AddDataset(nullptr, ds.Put());
  schema::BuildStandardSchema(ds.Get(), nullptr, nullptr);
  schema::DefineComputedIndicators(ds.Get());
  AddCards(ds.Get(), surnames, year);
  // The period stored as the program stores it.
  if (ApplyPeriodContexts(ds.Get(), {year, year}, false) != S_OK) return {};
  if (population) Var(ds.Get(), 100, 2)->SetData(1, _variant_t(population));
  if (!users.empty()) WriteUsers(ds.Get(), users);
  const QString path = dir_->filePath(name);
  if (ds->Save(ToBstr(path).GetBSTR()) != S_OK) return {};
  session->RemoveDataset(ds.Get());
  const std::string faults = ks_test::RegisterFileFaults(path.toStdString());
  if (!faults.empty()) {
    qWarning("%s", faults.c_str());
    return {};
  }
  return path;
}

bool tst_MergeCommand::mergeAndFold(const QStringList& surnames, RecordingStatusView& view,
                                    const std::function<void(const StatusLine&)>& onValue) {
  ProgramImportExport services(*app_);
  app_->document->setImportExport(&services);
  prompt_.files = {makeRegister("other.ks", surnames, 2021)};
  StatusLine status(app_->progress, view);
  app_->progress.setPumpInterval(0);
  app_->document->setStatusLine(&status);
  prompt_.answers = {toolkit::Answer::Yes};
  view.onValue = [&] { onValue(status); };
  RegisterMergeCommand merge(*app_, &status);
  merge.askSumPopulation = [] { return false; };
  const bool merged = merge.run();
  view.onValue = nullptr;
  app_->document->setStatusLine(nullptr);
  app_->document->setImportExport(nullptr);
  return merged;
}

bool tst_MergeCommand::openCurrent(const QStringList& surnames, double population) {
  const QString path = makeRegister("current.ks", surnames, 2020, {}, population);
  return !path.isEmpty() && app_->document->loadRegister(path, nullptr, false);
}

void tst_MergeCommand::refusals() {
  RegisterMergeCommand merge(*app_, nullptr);
  QVERIFY(!merge.run());
  QCOMPARE(prompt_.messageTexts(), QStringList({"Glebe не создан или не загружен."}));
  QCOMPARE(prompt_.messages.back().kind, toolkit::MessageKind::Error);

  QVERIFY(openCurrent({"Иванов"}));
  prompt_.messages.clear();
  // Cancelled file prompt: nothing happens.
  QVERIFY(!merge.run());
  QVERIFY(prompt_.messages.empty());
  // The register's own file.
  prompt_.files = {dir_->filePath("current.ks")};
  const LONG before = Datasets(app_->session.Get());
  QVERIFY(!merge.run());
  QCOMPARE(prompt_.messageTexts(), QStringList({"Попытка слияния базы с собой."}));
  QCOMPARE(Records(app_->document->dataset(), 1), 1);
  QCOMPARE(Datasets(app_->session.Get()), before);
}

void tst_MergeCommand::aFileThatDoesNotLoadStopsTheCommand() {
  QVERIFY(openCurrent({"Иванов"}));
  const QString bad = dir_->filePath("damaged.ks");
  QFile f(bad);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write("not a register");
  f.close();
  prompt_.messages.clear();
  prompt_.files = {bad};
  const LONG before = Datasets(app_->session.Get());
  RegisterMergeCommand merge(*app_, nullptr);
  merge.checkDuplicates = [this] { ++duplicateChecks_; };
  QVERIFY(!merge.run());
  QCOMPARE(prompt_.messages.size(), size_t(1));
  QCOMPARE(prompt_.messages[0].text, QString("Ошибка при загрузке. Файл не является регистром."));
  QCOMPARE(Records(app_->document->dataset(), 1), 1);
  QCOMPARE(Datasets(app_->session.Get()), before);
  QCOMPARE(duplicateChecks_, 0);
}

void tst_MergeCommand::theOtherRegistersLoginComesFirst() {
  QVERIFY(openCurrent({"Иванов"}));
  const QString other = makeRegister("other.ks", {"Петров", "Сидоров"}, 2021,
                                     {{"Админ", HashPassword("пароль"), 0}, {"Гость", HashPassword("гость"), 1}});
  QVERIFY(!other.isEmpty());
  RegisterMergeCommand merge(*app_, nullptr);
  merge.askSumPopulation = [] { return false; };
  merge.askCredentials = [this] {
    ++loginQuestions_;
    return credentials_;
  };
  struct Case {
    std::optional<Credentials> typed;
    bool merged;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{Credentials{"Админ", "неверный"}, false},
                        Case{Credentials{"Гость", "гость"}, true}}) {
    prompt_.messages.clear();
    prompt_.files = {other};
    credentials_ = c.typed;
    QCOMPARE(merge.run(), c.merged);
    QCOMPARE(Records(app_->document->dataset(), 1), c.merged ? 3 : 1);
    if (!c.merged)
      QCOMPARE(prompt_.messageTexts(),
               QStringList({"Неверное имя пользователя или пароль. Для работы с выбранной базой данных обратитесь к "
                            "системному администратору."}));
  }
  QCOMPARE(loginQuestions_, 3);
  // The merged register keeps its own users (none): its login is unchanged.
  QVERIFY(app_->document->users().empty());
}

// The other register goes through the document's load and login: a refused
// login reads as File > Open's refusal of the same file, on the status line
// too, and leaves neither the other register in the session nor a change of
// the open one.
void tst_MergeCommand::theOtherRegisterIsRefusedAsOpenRefusesIt() {
  struct View final : StatusView {
    void showProgressBar(int, int) override {}
    void setProgressBarValue(int) override {}
    void hideProgressBar() override {}
    void setStatusText(const QString& t) override { text = t; }
    void setPeriodPaneVisible(bool) override {}
    QString text;
  } view;
  StatusLine status(app_->progress, view);
  app_->document->setStatusLine(&status);
  QVERIFY(openCurrent({"Иванов"}));
  const QString current = app_->document->title();
  const QString other =
      makeRegister("other.ks", {"Петров"}, 2021, {{"Админ", HashPassword("пароль"), 0}});
  QVERIFY(!other.isEmpty());
  const LONG before = Datasets(app_->session.Get());
  int documentLogins = 0;
  app_->document->askCredentials = [&] {
    ++documentLogins;
    return std::optional<Credentials>(Credentials{"Админ", "неверный"});
  };

  // File > Open of the other register (the open one stays as the load is
  // refused).
  prompt_.messages.clear();
  QVERIFY(!app_->document->loadRegister(other, &status, true));
  const QStringList openMessages = prompt_.messageTexts();
  const QString openStatus = view.text;
  QCOMPARE(documentLogins, 1);
  QCOMPARE(openMessages.size(), 1);
  QCOMPARE(openStatus, QString());  // a wrong password is no abort by the user

  // The merge of the same register: its own login, the same refusal.
  view.text.clear();
  prompt_.messages.clear();
  prompt_.files = {other};
  RegisterMergeCommand merge(*app_, &status);
  merge.askCredentials = [this] {
    ++loginQuestions_;
    return std::optional<Credentials>(Credentials{"Админ", "неверный"});
  };
  merge.checkDuplicates = [this] { ++duplicateChecks_; };
  QVERIFY(!merge.run());
  QCOMPARE(loginQuestions_, 1);
  QCOMPARE(documentLogins, 1);
  QCOMPARE(prompt_.messageTexts(), openMessages);
  QCOMPARE(prompt_.messages.back().kind, toolkit::MessageKind::Error);
  QCOMPARE(view.text, openStatus);
  QCOMPARE(Datasets(app_->session.Get()), before);
  QCOMPARE(Records(app_->document->dataset(), 1), 1);
  QCOMPARE(app_->document->title(), current);
  QCOMPARE(duplicateChecks_, 0);
  app_->document->setStatusLine(nullptr);
}

void tst_MergeCommand::mergeAsksAndFinishes() {
  QVERIFY(openCurrent({"Иванов", "Петров"}, 100));
  // The other register has an additional indicator the current one lacks.
  ComPtr<IKSSession> session;
  CreateServerSession(kServerLibrary, session.Put());
  ComPtr<IKSDataset> ds;
  session->AddDataset(nullptr, ds.Put());
  schema::BuildStandardSchema(ds.Get(), nullptr, nullptr);
  schema::DefineComputedIndicators(ds.Get());
  AddCards(ds.Get(), {"Сидоров"}, 2018);
  LONG code = 0;
  ComPtr<IKSVariable> extra;
  QCOMPARE(Matrix(ds.Get(), 1)->AddVariable(&code, VT_LONG, ToBstr("Рост при рождении").GetBSTR(), extra.Put()), S_OK);
  extra->SetData(1, _variant_t(LONG(52)));
  Var(ds.Get(), 100, 2)->SetData(1, _variant_t(5.0));
  const QString other = dir_->filePath("other.ks");
  QCOMPARE(ds->Save(ToBstr(other).GetBSTR()), S_OK);
  session->RemoveDataset(ds.Get());
  const std::string faults = ks_test::RegisterFileFaults(other.toStdString());
  QVERIFY2(faults.empty(), faults.c_str());

  prompt_.messages.clear();
  prompt_.files = {other};
  prompt_.answers = {toolkit::Answer::Yes};
  RegisterMergeCommand merge(*app_, nullptr);
  merge.askSumPopulation = [this] {
    ++sumQuestions_;
    return sumAnswer_;
  };
  merge.checkDuplicates = [this] {
    ++duplicateChecks_;
    QCOMPARE(Records(app_->document->dataset(), 1), 3);  // after the cards are in
  };
  app_->periodStart = app_->periodEnd = 2020;
  QVERIFY(merge.run());
  IKSDataset* current = app_->document->dataset();
  QCOMPARE(Records(current, 1), 3);
  QCOMPARE(Surname(current, 3), QString("Сидоров"));
  QCOMPARE(prompt_.questions.size(), 1);
  QVERIFY(prompt_.questions[0].startsWith("В разделе дополнительных показателей обнаружены показатели"));
  QCOMPARE(sumQuestions_, 1);
  _variant_t figure;
  Var(current, 100, 2)->GetData(1, &figure);
  QCOMPARE(figure.dblVal, 105.0);
  QCOMPARE(duplicateChecks_, 1);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  // The period is computed anew from the merged data.
  QCOMPARE(app_->periodStart, 2018);
  // The other register is gone from the session.
  QCOMPARE(Datasets(app_->session.Get()), 1);
  // The merged register saves as a sound file.
  const QString merged = dir_->filePath("merged.ks");
  QCOMPARE(current->Save(ToBstr(merged).GetBSTR()), S_OK);
  const std::string mergedFaults = ks_test::RegisterFileFaults(merged.toStdString());
  QVERIFY2(mergedFaults.empty(), mergedFaults.c_str());
}

// The whole chain: the merge appends the other register's card of the same
// patient, the document's duplicate check asks and folds it into its twin
// through the program's card fold, and the twin keeps both years.
void tst_MergeCommand::theDuplicateCheckFoldsTheSameCard() {
  QVERIFY(openCurrent({"Иванов"}));
  ProgramImportExport services(*app_);
  app_->document->setImportExport(&services);
  const QString other = makeRegister("other.ks", {"Иванов"}, 2021);
  prompt_.messages.clear();
  prompt_.files = {other};
  prompt_.answers = {toolkit::Answer::Yes};  // delete the duplicates
  RegisterMergeCommand merge(*app_, nullptr);
  merge.askSumPopulation = [] { return false; };
  QVERIFY(merge.run());
  IKSDataset* current = app_->document->dataset();
  QCOMPARE(Records(current, 1), 1);
  QCOMPARE(Surname(current, 1), QString("Иванов"));
  _variant_t years;
  Var(current, 1, 25)->GetData(1, &years);
  QList<int> seen;
  for (double r : ks_client::Numbers(years)) {
    _variant_t y;
    Var(current, 2, 1)->GetData(static_cast<LONG>(r), &y);
    seen << static_cast<int>(ks_client::Numbers(y).at(0));
  }
  std::sort(seen.begin(), seen.end());
  QCOMPARE(seen, QList<int>({2020, 2021}));
  QCOMPARE(prompt_.questions.size(), 1);
  app_->document->setImportExport(nullptr);
}

// Ctrl+Break pressed while the duplicate question is open (its box's own
// loop takes the key): the key closes the question and stops the check
// instead of being lost; no card is folded, and the stop is told at once.
void tst_MergeCommand::aStopKeyAtTheDuplicateQuestionStopsTheCheck() {
  QVERIFY(openCurrent({"Иванов"}));
  ProgramImportExport services(*app_);
  app_->document->setImportExport(&services);
  const QString other = makeRegister("other.ks", {"Иванов"}, 2021);
  struct View final : StatusView {
    void showProgressBar(int, int) override {}
    void setProgressBarValue(int) override {}
    void hideProgressBar() override {}
    void setStatusText(const QString& t) override {
      text = t;
      texts << t;
    }
    void setPeriodPaneVisible(bool) override {}
    QString text;
    QStringList texts;
  } view;
  StatusLine status(app_->progress, view);
  app_->document->setStatusLine(&status);
  prompt_.messages.clear();
  prompt_.files = {other};
  prompt_.answers = {toolkit::Answer::Yes};  // what the box would answer without the key
  QWidget window;
  prompt_.onAsk = [&window](const QString&) {
    QCoreApplication::postEvent(&window, new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
    QCoreApplication::processEvents();
    return std::optional<toolkit::Answer>();
  };
  RegisterMergeCommand merge(*app_, &status);
  merge.askSumPopulation = [] { return false; };
  merge.run();
  QCOMPARE(prompt_.questions.size(), 1);
  QCOMPARE(Records(app_->document->dataset(), 1), 2);
  // The stop is told as the check returns, and stays while the period is
  // read and the selection recounted.
  const QString stopped = "Регистры объединены; контроль дублей прерван: дублирующиеся данные не удалены.";
  QCOMPARE(view.text, stopped);
  QCOMPARE(view.texts.mid(view.texts.lastIndexOf("Контроль дублей...") + 1), QStringList{stopped});
  app_->document->setStatusLine(nullptr);
  app_->document->setImportExport(nullptr);
}

// The fold's bar follows the time its parts take: the server's readying
// before the pairs takes a few hundredths of it, the pairs nearly all.
void tst_MergeCommand::theFoldsPairsTakeMostOfItsBar() {
  const QStringList names = Numbered(QStringLiteral("Иванов"), 40);
  QVERIFY(openCurrent(names));
  RecordingStatusView view;
  // The bar's place at each step of the pairs (a range of 40).
  std::vector<int> atPairs;
  QVERIFY(mergeAndFold(names, view, [&](const StatusLine& status) {
    if (status.text() == QStringLiteral("Уничтожение дублирующихся данных...") && app_->progress.high() == 40 &&
        app_->progress.low() == 0)
      atPairs.push_back(view.shown.back().a);
  }));
  QCOMPARE(Records(app_->document->dataset(), 1), 40);
  QVERIFY(atPairs.size() >= 40);
  constexpr int places = toolkit::ProgressController::kBarPlaces;
  QVERIFY2(atPairs.front() <= places / 20, qPrintable(QString::number(atPairs.front())));
  QVERIFY2(atPairs.back() >= places * 9 / 10, qPrintable(QString::number(atPairs.back())));
}

// A fold stopped part way: the stop is told as it holds, and what the
// command does after it (the entries the fold held given back, the period
// read, the selection recounted) shows no bar under it.
void tst_MergeCommand::aFoldStoppedShowsNoBarUnderTheStop() {
  const QStringList names = {"Иванов", "Петров", "Сидоров", "Кузнецов"};
  QVERIFY(openCurrent(names));
  RecordingStatusView view;
  // The stop comes at the second pair of the fold.
  int pairs = 0;
  mergeAndFold(names, view, [&](const StatusLine& status) {
    if (status.text() == QStringLiteral("Уничтожение дублирующихся данных...") && ++pairs == 2)
      app_->progress.requestAbort();
  });
  QVERIFY(pairs >= 2);
  QVERIFY(view.stopToldAt != std::string::npos);
  // The bar went before the stop's text came.
  QVERIFY(!view.barAtStop);
  using Kind = RecordingStatusView::Kind;
  for (std::size_t i = view.stopToldAt; i < view.shown.size(); ++i)
    QVERIFY2(view.shown[i].kind == Kind::Hide, qPrintable(QStringLiteral("a bar moved under the stop at %1").arg(i)));
  QCOMPARE(view.text, QStringLiteral("Регистры объединены; контроль дублей прерван: дублирующиеся данные не удалены."));
  // The cards merged stay, none folded.
  QCOMPARE(Records(app_->document->dataset(), 1), 8);
}

// A stop anywhere in the merge tells what it left: in the merge's own copy
// nothing changed; in the duplicate check after it the cards merged stay,
// with their duplicates, or without them once they were removed (a stop
// in the registration numbers' check that follows the removal). No bar
// stands under the stop.
void tst_MergeCommand::aStopInTheMergeTellsWhatItLeft() {
  const QStringList names = Numbered(QStringLiteral("Иванов"), 40);
  const QString notRemoved =
      QStringLiteral("Регистры объединены; контроль дублей прерван: дублирующиеся данные не удалены.");
  struct Case {
    const char* where;
    QString text;  // the status text under which the key comes
    QString told;
    LONG cards;
    bool merged;  // what the command returns
  };
  const Case cases[] = {
      {"the copy", StatusText(STATUS_PF_LOAD), StatusText(STATUS_ABORTED), 40, false},
      {"the search", StatusText(STATUS_DUPLICATES), notRemoved, 80, true},
      {"the fold", QStringLiteral("Уничтожение дублирующихся данных..."), notRemoved, 80, true},
      {"the numbers after the removal", StatusText(STATUS_REGNUM_CHECK),
       QStringLiteral("Регистры объединены, дублирующиеся данные удалены; контроль дублей прерван."), 40, true},
  };
  for (const Case& c : cases) {
    init();
    QVERIFY(openCurrent(names));
    RecordingStatusView view;
    // The key at the second value shown under the text; in the copy, once
    // cards of the other register stand appended.
    int values = 0;
    const bool merged = mergeAndFold(names, view, [&](const StatusLine& status) {
      if (status.text() != c.text) return;
      if (c.text == StatusText(STATUS_PF_LOAD) && Records(app_->document->dataset(), 1) <= 40) return;
      if (++values == 2) app_->progress.requestAbort();
    });
    const QString where = QString::fromLatin1(c.where);
    QVERIFY2(values >= 2, qPrintable(where));
    QVERIFY2(view.text == c.told, qPrintable(where + ": " + view.text));
    QVERIFY2(Records(app_->document->dataset(), 1) == c.cards,
             qPrintable(where + QStringLiteral(": %1 cards").arg(Records(app_->document->dataset(), 1))));
    QVERIFY2(merged == c.merged, qPrintable(where));
    QVERIFY2(!view.barAtStop, qPrintable(where));
    cleanup();
  }
}

void tst_MergeCommand::demographyDialog() {
  struct Case {
    bool clickSum;
    bool ok;
    bool sum;
  };
  for (const Case& c : {Case{false, true, false}, Case{true, true, true}, Case{true, false, false}}) {
    DemographyMergeChoice choice;
    choice.setSumChecked(true);  // reset by the dialog
    DemographyMergeDialog dialog(choice);
    QCOMPARE(dialog.windowTitle(), QString("Слияние демографических данных"));
    QVERIFY(dialog.keepButton()->isChecked());
    QVERIFY(!dialog.sumButton()->isChecked());
    QCOMPARE(dialog.sumButton()->text(), QString("Просуммировать данные исходных регистров"));
    QCOMPARE(dialog.keepButton()->text(), QString("Сохранить данные исходного регистра"));
    dialog.show();
    if (c.clickSum) QTest::mouseClick(dialog.sumButton(), Qt::LeftButton);
    if (c.ok) {
      QTest::mouseClick(dialog.findChild<QPushButton*>("button1"), Qt::LeftButton);
    } else {
      dialog.reject();
    }
    QCOMPARE(choice.sum(), c.sum);
  }
}

void tst_MergeCommand::cardFoldThroughTheServices() {
  QVERIFY(openCurrent({"Иванов", "Иванов"}));
  IKSDataset* ds = app_->document->dataset();
  Var(ds, 1, 12)->SetData(2, _variant_t(u"555"));
  ProgramImportExport services(*app_);
  ImportExportServices& iface = services;
  iface.mergeCardRecords(Matrix(ds, 1).Get(), 2, 1);
  _variant_t phone;
  Var(ds, 1, 12)->GetData(1, &phone);
  QCOMPARE(FromBstr(phone.bstrVal), QString("555"));
  _variant_t years;
  Var(ds, 1, 25)->GetData(1, &years);
  QVERIFY(years.vt != VT_EMPTY);
  QCOMPARE(Records(ds, 1), 2);  // the source card is the caller's to delete
}

void tst_MergeCommand::failureMessages() {
  // The server's text is a sentence of its own after the first one.
  const QString server = GetServerErrorText(E_OUTOFMEMORY);
  QVERIFY(!server.isEmpty());
  QCOMPARE(MergeFailureMessage(E_OUTOFMEMORY, false, 0),
           "Ошибка при слиянии регистров. " + server + "\nРегистр оставлен без изменений.");
  QCOMPARE(MergeFailureMessage(E_OUTOFMEMORY, true, 12),
           "Ошибка при слиянии регистров. " + server + "\nВ регистр добавлено карт: 12.");
}

// The register just read holds exactly its cards: the first copy makes
// room for the cards that come in every matrix, the server's steps
// announced. The bar moves at each of those steps (a range of their own),
// and shows the cards again after them.
void tst_MergeCommand::theBarMovesAtEveryStepOfTheRoomForTheCards() {
  QVERIFY(openCurrent({"Иванов", "Петров"}));
  prompt_.files = {makeRegister("other.ks", {"Сидоров", "Кузнецов"}, 2018)};
  QuietStatusView view;
  StatusLine status(app_->progress, view);
  AnnouncedSteps watch(app_->progress);
  ks_client::DatasetEventsConnection events(app_->document->dataset(), &watch);
  RegisterMergeCommand merge(*app_, &status);
  merge.askSumPopulation = [] { return true; };
  // The steps of the merge's copy only (the steps after it are others').
  int cardsShown = -1;
  merge.checkDuplicates = [&] {
    cardsShown = app_->progress.high();
    events.Disconnect();
  };
  QVERIFY(merge.run());
  QCOMPARE(Records(app_->document->dataset(), 1), 4);
  QVERIFY(watch.ranges > 0);
  QVERIFY(watch.steps > 1);
  QCOMPARE(watch.standing, 0);
  // The cards' range is back when the cards are in.
  QCOMPARE(cardsShown, 2);
}

// The other register's load, the room made for its cards and the copy of
// them in groups show on one bar: one range, its value never lower than the
// one before, never hidden until the cards are in, and full by then.
void tst_MergeCommand::theLoadAndTheCopyShowOnOneBarThatNeverMovesBack() {
  QVERIFY(openCurrent({"Иванов", "Петров"}));
  prompt_.files = {makeRegister("other.ks", Numbered(QStringLiteral("Сидоров"), 600), 2018)};
  RecordingStatusView view;
  StatusLine status(app_->progress, view);
  app_->progress.setPumpInterval(0);  // every step shown
  AnnouncedSteps watch(app_->progress);
  ks_client::DatasetEventsConnection events(app_->document->dataset(), &watch);
  RegisterMergeCommand merge(*app_, &status);
  merge.askSumPopulation = [] { return true; };
  std::size_t shownBeforeCheck = 0;
  merge.checkDuplicates = [&] { shownBeforeCheck = view.shown.size(); };
  QVERIFY(merge.run());
  QCOMPARE(Records(app_->document->dataset(), 1), 602);
  // The server's preparation of the copy showed steps of its own.
  QVERIFY(watch.ranges > 0);
  // From the first value shown on (the range shown before it is the bar's):
  // values that never go back, no other range, the last at the end, then
  // the bar hidden.
  using Kind = RecordingStatusView::Kind;
  const auto& shown = view.shown;
  const auto first = std::find_if(shown.begin(), shown.end(), [](const auto& s) { return s.kind == Kind::Value; });
  QVERIFY(first != shown.end());
  const auto range = std::find_if(std::make_reverse_iterator(first), shown.rend(),
                                  [](const auto& s) { return s.kind == Kind::Range; });
  QVERIFY(range != shown.rend());
  const auto run = view.runFrom(static_cast<std::size_t>(first - shown.begin()));
  QVERIFY2(run.back.isEmpty(), qPrintable(run.back));
  QCOMPARE(run.ranges, 0);
  QVERIFY(run.values > 3);
  QVERIFY(run.hidden);
  QCOMPARE(run.last, range->b);
  QVERIFY(static_cast<std::size_t>(first - shown.begin()) < shownBeforeCheck);
}

// The load of the other register takes the part of the bar its time
// takes: beside the copy into a large register (whose preparations take
// most of the time) a small part, into an empty one about a fifth.
void tst_MergeCommand::theLoadsPartShrinksAsTheCurrentRegisterGrows() {
  const QString other = makeRegister("other.ks", Numbered(QStringLiteral("Сидоров"), 300), 2018);
  QVERIFY(!other.isEmpty());
  // Where the bar stands when the copy begins (the load done).
  struct CopyBegins final : ks_client::ProgressTarget {
    explicit CopyBegins(const toolkit::ProgressController& p) : progress(p) {}
    void ShowStatus(LONG) override {}
    void SetRange(LONG) override {
      if (at < 0) at = progress.shownShare();
    }
    void Step() override {}
    bool AbortRequested() override { return false; }
    const toolkit::ProgressController& progress;
    double at = -1;
  };
  std::vector<double> loadParts;
  for (const int current : {2, 20000}) {
    const QString path =
        makeRegister(QStringLiteral("current%1.ks").arg(current), Numbered(QStringLiteral("Иванов"), current), 2020);
    QVERIFY(!path.isEmpty());
    prompt_.answers = {toolkit::Answer::No};  // the merged register is not saved
    QVERIFY(app_->document->loadRegister(path, nullptr, false));
    prompt_.files = {other};
    QuietStatusView view;
    StatusLine status(app_->progress, view);
    CopyBegins copy(app_->progress);
    ks_client::DatasetEventsConnection events(app_->document->dataset(), &copy);
    RegisterMergeCommand merge(*app_, &status);
    merge.askSumPopulation = [] { return true; };
    merge.checkDuplicates = [] {};
    QVERIFY(merge.run());
    QCOMPARE(Records(app_->document->dataset(), 1), current + 300);
    loadParts.push_back(copy.at);
  }
  QVERIFY2(loadParts[0] > 0.1 && loadParts[0] < 0.3, qPrintable(QString::number(loadParts[0])));
  QVERIFY2(loadParts[1] >= 0 && loadParts[1] < 0.05, qPrintable(QString::number(loadParts[1])));
}

// A stop in the copy of the cards is told as soon as it holds: the cards
// copied so far are taken back after it, with no bar under the stop's text.
void tst_MergeCommand::aStopInTheCopyIsToldBeforeTheCardsAreTakenBack() {
  QVERIFY(openCurrent({"Иванов", "Петров"}));
  prompt_.files = {makeRegister("other.ks", Numbered(QStringLiteral("Сидоров"), 600), 2018)};
  RecordingStatusView view;
  StatusLine status(app_->progress, view);
  app_->progress.setPumpInterval(0);
  long cardsWhenTold = -1;
  view.onText = [&](const QString& text) {
    if (text == QStringLiteral("Процесс прерван пользователем") && cardsWhenTold < 0)
      cardsWhenTold = Records(app_->document->dataset(), 1);
  };
  int values = 0;
  view.onValue = [&] {
    if (status.text() == QStringLiteral("Загрузка регистра...") && Records(app_->document->dataset(), 1) > 300 &&
        ++values == 1)
      app_->progress.requestAbort();
  };
  RegisterMergeCommand merge(*app_, &status);
  merge.askSumPopulation = [] { return true; };
  merge.checkDuplicates = [] { QFAIL("no duplicate check after a stop"); };
  QVERIFY(!merge.run());
  QVERIFY(values > 0);
  QVERIFY2(cardsWhenTold > 300, qPrintable(QString::number(cardsWhenTold)));
  QCOMPARE(Records(app_->document->dataset(), 1), 2);
  QCOMPARE(view.text, QStringLiteral("Процесс прерван пользователем"));
  using Kind = RecordingStatusView::Kind;
  for (std::size_t i = view.stopToldAt; i < view.shown.size(); ++i)
    QVERIFY2(view.shown[i].kind == Kind::Hide, qPrintable(QStringLiteral("a bar moved under the stop at %1").arg(i)));
}

// "Да" to the duplicate question: the fold of the pairs and the data
// server's operations within it (the entries readied, the duplicates
// removed) show under one text on one bar, from the answer until the bar is
// hidden: one range, values that never go back.
void tst_MergeCommand::theFoldShowsOnOneBarThatNeverMovesBack() {
  const QStringList names = {"Иванов", "Петров", "Сидоров", "Кузнецов"};
  QVERIFY(openCurrent(names));
  RecordingStatusView view;
  std::size_t answered = 0;
  prompt_.onAsk = [&](const QString&) -> std::optional<toolkit::Answer> {
    answered = view.shown.size();
    return toolkit::Answer::Yes;  // delete the duplicates
  };
  QVERIFY(mergeAndFold(names, view, [](const StatusLine&) {}));
  QCOMPARE(Records(app_->document->dataset(), 1), 4);
  QVERIFY(answered > 0);
  QCOMPARE(view.stopToldAt, std::string::npos);
  const auto run = view.runFrom(answered);
  QVERIFY2(run.back.isEmpty(), qPrintable(run.back));
  QCOMPARE(run.ranges, 1);
  QVERIFY(run.values > 4);
}

QTEST_MAIN(tst_MergeCommand)
#include "merge_command_test.moc"
