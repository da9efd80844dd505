// The card information mode over the real libtessel.so: the grouping of
// indicators, the three layouts on a small hand-filled register against the
// golden pages in golden/ (CARD_INFO_UPDATE_GOLDEN=1 rewrites them), the page
// read back by html5lib (py/card_pages.py), the card scopes and their
// messages, the stop by the abort keys on a generated register, and the
// window's choices.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "analysis/card_info.h"
#include "analysis/card_info_form.h"
#include "analysis/web_view.h"
#include "document/launcher.h"
#include "pdf_print.h"
#include "com/variant.h"
#include "ks_client/objects.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"
#include "toolkit/html_view.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

using namespace analysis;
using namespace RegisterCodes;

namespace {

// A standard register in a session of its own.
struct Register {
  // Members are destroyed in reverse order, so the variables and matrices below are released
  // before the dataset, and the dataset before the session that made it.
  ComPtr<IKSSession> session;
  ComPtr<IKSDataset> dataset;

  // Returns a plain pointer whose reference is held in matrices. Growth of the vector moves the
  // ComPtr, not the object, so the pointer stays good for the life of the Register. Asking twice
  // for one code just stores a second reference.
  IKSMatrix* matrix(LONG code) {
    matrices.push_back(ks_client::Matrix(dataset.Get(), code));
    return matrices.back().Get();
  }
  // Goes through matrix(), so the variable's matrix is held as well. Callers must not release the
  // pointer or use it after the Register is gone.
  IKSVariable* variable(LONG matrixCode, LONG code) {
    variables.push_back(ks_client::Variable(matrix(matrixCode), code));
    return variables.back().Get();
  }
  std::vector<ComPtr<IKSMatrix>> matrices;
  std::vector<ComPtr<IKSVariable>> variables;
};

// With cards > 0 the register is generated (seeded).
bool NewRegister(Register& r, long cards = 0) {
  // A failed session is the one case that returns false; the steps after it are not checked here.
  if (shell::CreateServerSession(shell::kServerLibrary, r.session.Put()) != S_OK) return false;
  // The dictionaries live in a helper dataset that BuildRegister reads. It is taken out of the
  // session at the end, so r.dataset is the one a test works with.
  ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(r.session.Get());
  r.dataset = registergen::NewDataset(r.session.Get());
  registergen::BuildRegister(r.dataset.Get(), helpers.Get());
  // The fixed last argument keeps the generated cards the same from run to run, so a test can run
  // twice and count on equal lengths.
  if (cards > 0) registergen::FillRegister(r.dataset.Get(), cards, 11);
  r.session->RemoveDataset(helpers.Get());
  return true;
}

// Adds a yearly record, sets its year and links it to the card. Returns the record's number, which
// AddEntry needs to hang entries below that year.
LONG AddYear(Register& r, LONG card, LONG year) {
  IKSMatrix* years = r.matrix(MATRIX_DYNAMICS);
  years->AddNewRecord();
  // The new record is the last one, so the count after adding is its number. In SmallRegister the
  // three calls give 1, 2 and 3, the first two belonging to card 1.
  const LONG y = ks_client::RecordCount(years);
  r.variable(MATRIX_DYNAMICS, DYN_YEAR)->SetData(y, ks_client::Long(year));
  // AddData and not SetData: card 1 gets two years, and the second link must not replace the
  // first.
  r.variable(MATRIX_PATIENTS, PAT_DYNAMICS)->AddData(card, ks_client::Long(y));
  return y;
}

// One entry of a vector matrix below matrix 2, linked to yearly record y.
void AddEntry(Register& r, LONG link, LONG y, const std::vector<std::pair<LONG, _variant_t>>& values) {
  // The link variable leads both ways: it names the matrix that creates the record, and it takes
  // the filled record back for year y.
  IKSVariable* l = r.variable(MATRIX_DYNAMICS, link);
  ComPtr<IKSMatrix> m;
  l->GetVectorMatrix(m.Put());
  ComPtr<IKSRecord> record;
  m->CreateRecord(record.Put());
  for (const auto& [code, value] : values) record->SetData(code, value);
  // The record is handed over after its values are set. A second call for the same link and year
  // adds an entry beside the first, which is how 2024 of card 1 comes to have two doctors.
  l->SetVectorRecord(y, record.Get());
}

// The dictionary code of a text of a dictionary variable, added when new.
LONG Code(Register& r, LONG matrix, LONG variable, const char* text) {
  IKSVariable* v = r.variable(matrix, variable);
  LONG code = 0;
  // A found code counts only when it is above 0; otherwise the text is added and the code AddValue
  // writes is returned. The same text asked for twice thus gives one dictionary entry.
  if (v->FindValue(ks_client::Text(text), &code) == S_OK && code > 0) return code;
  v->AddValue(ks_client::Text(text), &code);
  return code;
}

// Three cards:
//   1  Иванов, an address with markup characters, two contributing causes;
//      2023 with one physical entry (170, 72), 2024 with two doctors and
//      no physical entry
//   2  Петрова, no yearly records
//   3  Сидоров, 2024 with a physical entry of the height only
bool SmallRegister(Register& r) {
  if (!NewRegister(r)) return false;
  IKSMatrix* cards = r.matrix(MATRIX_PATIENTS);
  for (int i = 0; i < 3; ++i) cards->AddNewRecord();
  IKSVariable* surname = r.variable(MATRIX_PATIENTS, PAT_SURNAME);
  surname->SetDataByValue(1, ks_client::Text("Иванов"));
  surname->SetDataByValue(2, ks_client::Text("Петрова"));
  surname->SetDataByValue(3, ks_client::Text("Сидоров"));
  // The angle brackets, ampersand and quotes would break the page if written raw;
  // pageReadsBackWithEscapedTexts expects them back unchanged.
  r.variable(MATRIX_PATIENTS, PAT_STREET_ADDRESS)->SetData(1, ks_client::Text("ул. <Ленина> & \"Мира\""));
  IKSVariable* contributing = r.variable(MATRIX_PATIENTS, PAT_DEATH_CONTRIBUTING);
  // Two values in one variable of matrix 1, so the cell has to join them.
  contributing->AddData(1, ks_client::Long(1));
  contributing->AddData(1, ks_client::Long(3));
  // Cards 1 and 3 get 2000 and card 2 gets 1990. The selection test filters on 2000 and so expects
  // cards 1 and 3, while 1800 in another test matches no card.
  for (LONG c = 1; c <= 3; ++c)
    r.variable(MATRIX_PATIENTS, PAT_DIAGNOSIS_YEAR)->SetData(c, ks_client::Long(c == 2 ? 1990 : 2000));
  // The years are added before the entries because AddEntry needs their record numbers.
  const LONG y1 = AddYear(r, 1, 2023);
  const LONG y2 = AddYear(r, 1, 2024);
  const LONG y3 = AddYear(r, 3, 2024);
  AddEntry(r, DYN_PHYSICAL, y1, {{PHYSICAL_HEIGHT, ks_client::Long(170)}, {PHYSICAL_WEIGHT, ks_client::Long(72)}});
  // The doctor's name is stored as a dictionary code, so Code() first makes sure the text exists.
  // Its "<b>" checks that dictionary texts are escaped like typed ones.
  AddEntry(r, DYN_DOCTOR, y2, {{DOCTOR_NAME, ks_client::Long(Code(r, MATRIX_DOCTOR, DOCTOR_NAME, "Смирнов <b>"))}});
  AddEntry(r, DYN_DOCTOR, y2, {{DOCTOR_NAME, ks_client::Long(Code(r, MATRIX_DOCTOR, DOCTOR_NAME, "Кузнецова"))}});
  // No weight is set here, which gives the case of an entry that exists but has one of its two
  // indicators empty.
  AddEntry(r, DYN_PHYSICAL, y3, {{PHYSICAL_HEIGHT, ks_client::Long(180)}});
  return true;
}

// Runs the html5lib reader on a page and returns its JSON object; the tests use its "errors",
// "tables" and "cards". A nonzero exit logs the script's error output and gives an empty object.
QJsonObject ReadPage(const QString& path) {
  QProcess p;
  p.start("/usr/bin/python3", {CARD_PAGES_PY, path});
  // Waits up to five minutes, since pages of 400 cards go through here too.
  p.waitForFinished(300000);
  if (p.exitCode() != 0) {
    qWarning("card_pages.py: %s", p.readAllStandardError().constData());
    return {};
  }
  return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

// Where the text of a page begins, as html5lib reads it (py/page_text.py):
// "first", the text of the body's first element, and "start".
QJsonObject PageStart(const QString& path) {
  QProcess p;
  p.start("/usr/bin/python3", {PAGE_TEXT_PY, path});
  p.waitForFinished(300000);
  if (p.exitCode() != 0) {
    qWarning("page_text.py: %s", p.readAllStandardError().constData());
    return {};
  }
  return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

// The "-" sends the text to standard output instead of a file. A program that does not start or
// takes over a minute gives an empty string, and the caller's comparison with the expected line
// then fails.
QString PdfText(const QString& path) {
  QProcess p;
  p.start(QStringLiteral("pdftotext"), {path, QStringLiteral("-")});
  if (!p.waitForFinished(60000)) return {};
  return QString::fromUtf8(p.readAllStandardOutput());
}

// A file that cannot be opened reads as empty, so a missing golden page shows up as a difference
// from the body and not as a crash.
QString ReadText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

// The body of a page: everything from "<body>" on (the style block is the
// reports' own).
QString BodyOf(const QString& page) {
  // Without a "<body>" the whole page is returned, so the golden comparison fails with the page in
  // view.
  const qsizetype at = page.indexOf("<body>");
  return at < 0 ? page : page.mid(at);
}

// A click on a radio's indicator (a wide radio takes clicks only on its
// indicator and text).
void ClickRadio(QRadioButton* radio) {
  // Six pixels from the left edge at half the height falls on the indicator whatever the width of
  // the radio.
  QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(6, radio->height() / 2));
}

// Turns one JSON table row into its cell texts; a cell that is not a string becomes an empty text.
QStringList Row(const QJsonArray& row) {
  QStringList out;
  for (const QJsonValue& v : row) out << v.toString();
  return out;
}

// Surname, the year (matrix 2) and weight: a group of each of three matrices.
std::vector<IKSVariable*> SurnameYearAndWeight(Register& r) {
  // The pointers are owned by r, so the list must not outlive it. With the card number this makes
  // four columns, or four rows when the cards stand in columns.
  return {r.variable(MATRIX_PATIENTS, PAT_SURNAME), r.variable(MATRIX_DYNAMICS, DYN_YEAR),
          r.variable(MATRIX_PHYSICAL, PHYSICAL_WEIGHT)};
}

}  // namespace

// The tests on small data share small_, which they must leave as they found it; those that need
// many cards build a Register of their own. A test usually gets a CardInfoController from
// controller(), runs execute(), and checks the returned path, the page read back, the messages in
// prompt_ and the paths in shown_.
class tst_CardInfo : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void indicatorsAreGroupedByMatrix();
  void layoutsMatchGoldenPages_data();
  void layoutsMatchGoldenPages();
  void pageReadsBackWithEscapedTexts();
  void selectionScopeKeepsCardsAndYearsOfTheSelection();
  void oneCardNeedsAValidNumber_data();
  void oneCardNeedsAValidNumber();
  void nothingToWriteLeavesNoPage();
  void abortKeysStopTheRunWithAWellFormedPage();
  void aKeyReadAfterTheLastCardStopsNothing();
  void theOutputAndItsPageAreOneCommand();
  void aStoppedOutputSaysSoInEveryPartInPrintAndSaved();
  void aLargePageSplitsIntoPartsOfWholeCards();
  void cardsInColumnsAreWrittenAsTablesShownInParts();
  void formChoicesFollowTheRules();
  void formRunsTheTickedIndicators();

 private:
  std::vector<IKSVariable*> goldenIndicators();
  std::unique_ptr<CardInfoController> controller(Register& r);

  // Filled once for all tests. Tests that narrow its selection remove their contexts again through
  // a scope guard.
  Register small_;
  toolkit::ScriptedPrompt prompt_;
  // Made anew before each test, so a test can claim that a refused run left no file in the folder.
  std::unique_ptr<toolkit::PrivatePageDir> pages_;
  // The paths handed to the host's showFile, in order. Comparing it with one path proves that the
  // page was shown exactly once.
  QStringList shown_;
};

// When this fails, Qt Test runs none of the test functions, so they need not check small_ again.
void tst_CardInfo::initTestCase() { QVERIFY(SmallRegister(small_)); }

// Qt Test calls this before each test function and before each data row, so messages, pages and
// shown paths never carry over from one row to the next.
void tst_CardInfo::init() {
  prompt_ = toolkit::ScriptedPrompt{};
  pages_ = std::make_unique<toolkit::PrivatePageDir>();
  shown_.clear();
}

// Builds a controller on the dataset of r with the shared prompt and page folder. No progress
// controller is set; the tests of the abort keys put theirs into host().progress afterwards.
std::unique_ptr<CardInfoController> tst_CardInfo::controller(Register& r) {
  CardInfoHost host;
  IKSDataset* ds = r.dataset.Get();
  // The lambda keeps a plain pointer and no reference, so the register has to be alive whenever
  // the controller runs.
  host.dataset = [ds] { return ds; };
  host.pages = pages_.get();
  // Stands in for the window that would display the page: it records the path and reports success.
  host.showFile = [this](const QString& path) {
    shown_ << path;
    return true;
  };
  return std::make_unique<CardInfoController>(prompt_, std::move(host));
}

// Surname, address, the year (matrix 2), height and weight (one group),
// the doctor, the contributing causes.
std::vector<IKSVariable*> tst_CardInfo::goldenIndicators() {
  Register& r = small_;
  return {r.variable(MATRIX_PATIENTS, PAT_SURNAME),         r.variable(MATRIX_PATIENTS, PAT_STREET_ADDRESS),
          r.variable(MATRIX_DYNAMICS, DYN_YEAR),            r.variable(MATRIX_PHYSICAL, PHYSICAL_HEIGHT),
          r.variable(MATRIX_PHYSICAL, PHYSICAL_WEIGHT),     r.variable(MATRIX_DOCTOR, DOCTOR_NAME),
          r.variable(MATRIX_PATIENTS, PAT_DEATH_CONTRIBUTING)};
}

// Compares groups by pointer, so it also relies on two lookups of one variable giving the same
// object: the links found by GroupIndicators must equal those fetched here.
void tst_CardInfo::indicatorsAreGroupedByMatrix() {
  Register& r = small_;
  IKSVariable* surname = r.variable(MATRIX_PATIENTS, PAT_SURNAME);
  IKSVariable* sex = r.variable(MATRIX_PATIENTS, PAT_SEX);
  IKSVariable* year = r.variable(MATRIX_DYNAMICS, DYN_YEAR);
  IKSVariable* age = r.variable(MATRIX_DYNAMICS, DYN_AGE);
  IKSVariable* height = r.variable(MATRIX_PHYSICAL, PHYSICAL_HEIGHT);
  IKSVariable* weight = r.variable(MATRIX_PHYSICAL, PHYSICAL_WEIGHT);
  IKSVariable* doctor = r.variable(MATRIX_DOCTOR, DOCTOR_NAME);
  IKSVariable* cardLink = r.variable(MATRIX_PATIENTS, PAT_DYNAMICS);
  IKSVariable* physicalLink = r.variable(MATRIX_DYNAMICS, DYN_PHYSICAL);
  IKSVariable* doctorLink = r.variable(MATRIX_DYNAMICS, DYN_DOCTOR);
  struct Case {
    // In out, each pair is the link variable of a group and the indicators in it. The link is null
    // for matrix 1, which no link leads to.
    const char* name;
    std::vector<IKSVariable*> in;
    std::vector<std::pair<IKSVariable*, std::vector<IKSVariable*>>> out;
  };
  // Neighbours from one matrix below matrix 1 share a group, while those of matrix 1 stay single
  // even side by side. The order given is kept: height, doctor, weight makes three groups, because
  // the doctor stands between the two physical indicators.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"matrix 1 alone each", {surname, sex}, {{nullptr, {surname}}, {nullptr, {sex}}}},
      {"one vector matrix together", {height, weight}, {{physicalLink, {height, weight}}}},
      {"matrix 2 together", {year, age}, {{cardLink, {year, age}}}},
      {"interleaved matrices split",
       {height, doctor, weight, surname, year},
       {{physicalLink, {height}}, {doctorLink, {doctor}}, {physicalLink, {weight}}, {nullptr, {surname}},
        {cardLink, {year}}}},
  };
  for (const Case& c : cases) {
    const std::vector<OutputGroup> groups = GroupIndicators(c.in);
    // The sizes are compared first, so the indexing below stays inside both vectors. The case name
    // is the message, as all cases share these lines.
    QVERIFY2(groups.size() == c.out.size(), c.name);
    for (size_t i = 0; i < groups.size(); ++i) {
      QVERIFY2(groups[i].link == c.out[i].first, c.name);
      QVERIFY2(groups[i].variables == c.out[i].second, c.name);
    }
  }
}

void tst_CardInfo::layoutsMatchGoldenPages_data() {
  QTest::addColumn<int>("layout");
  QTest::addColumn<int>("scope");
  QTest::addColumn<QString>("golden");
  // The enums travel as int columns and are cast back in the test. The last column is the part of
  // the golden file's name after "card_info_".
  QTest::newRow("cards by indicators") << int(LAYOUT_DOCS_BY_INDICATORS) << int(SCOPE_ALL) << "docs_by_indicators";
  QTest::newRow("indicators by cards") << int(LAYOUT_INDICATORS_BY_DOCS) << int(SCOPE_ALL) << "indicators_by_docs";
  QTest::newRow("list") << int(LAYOUT_LIST) << int(SCOPE_ALL) << "list";
  // Runs on card 1, whose number the test gives with blanks around it.
  QTest::newRow("one card") << int(LAYOUT_LIST) << int(SCOPE_ONE) << "one_card";
}

void tst_CardInfo::layoutsMatchGoldenPages() {
  QFETCH(int, layout);
  QFETCH(int, scope);
  QFETCH(QString, golden);
  auto c = controller(small_);
  c->chooseScope(static_cast<CardScope>(scope));
  // Chosen after the scope, because choosing one card changes the layout by itself.
  c->chooseLayout(static_cast<CardLayout>(layout));
  c->documentNumber = " 1 ";
  const QString path = c->execute(goldenIndicators());
  QVERIFY(!path.isEmpty());
  // The path returned and the path shown must be the same one, and it must be shown once.
  QCOMPARE(shown_, QStringList{path});
  QVERIFY(prompt_.messages.empty());
  QVERIFY(path.startsWith(pages_->path()));
  // The mask leaves the read bits of group and others, and both must be clear: the page holds
  // patients' data and is for its owner alone.
  QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
  const QString body = BodyOf(ReadText(path));
  const QString goldenPath = QStringLiteral(GOLDEN_DIR "/card_info_%1.htm").arg(golden);
  // In update mode the new body is written first and then compared with itself, so such a run
  // tells nothing about changes; look at the difference in the golden files instead. The file is
  // closed at the end of the block, before ReadText opens it.
  if (qEnvironmentVariableIsSet("CARD_INFO_UPDATE_GOLDEN")) {
    QFile out(goldenPath);
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(body.toUtf8());
  }
  QCOMPARE(body, ReadText(goldenPath));
  const QJsonObject read = ReadPage(path);
  // An empty object would also give zero errors on the next line, so a reader that failed has to
  // be caught here.
  QVERIFY(!read.isEmpty());
  QCOMPARE(read["errors"].toArray().size(), 0);
}

void tst_CardInfo::pageReadsBackWithEscapedTexts() {
  auto c = controller(small_);
  c->chooseScope(SCOPE_ALL);
  const QString path = c->execute(goldenIndicators());
  const QJsonObject read = ReadPage(path);
  QCOMPARE(read["errors"].toArray().size(), 0);
  const QJsonArray table = read["tables"].toArray().at(0).toArray();
  // The header and one row for each of the three cards.
  QCOMPARE(table.size(), 4);
  QCOMPARE(Row(table.at(0).toArray()).at(0), QStringLiteral("Номер карты"));
  const QStringList first = Row(table.at(1).toArray());
  QCOMPARE(first.at(0), "1");
  QCOMPARE(first.at(1), QStringLiteral("Иванов"));
  QCOMPARE(first.at(2), QStringLiteral("ул. <Ленина> & \"Мира\""));
  // The first number labels the yearly record and the second is the value of the year indicator
  // itself, hence "2023 2023".
  QCOMPARE(first.at(3), QStringLiteral("2023 2023\n2024 2024"));
  // Two indicators: each value labelled; a year without entries says so.
  QCOMPARE(first.at(4), QStringLiteral("2023\nРост (см) - 170; Вес (кг) - 72\n2024 Нет данных"));
  // A year with several entries puts its label on a line of its own and each entry below it; a
  // year with none keeps the note on the label's line.
  QCOMPARE(first.at(5), QStringLiteral("2023 Нет данных\n2024\nСмирнов <b>\nКузнецова"));
  // Checks that the two contributing causes are joined by a comma, without comparing their texts.
  QVERIFY(first.at(6).contains(", "));
  // Card 2 has no years at all, so its yearly cells hold the note once, with no year label.
  const QStringList second = Row(table.at(2).toArray());
  QCOMPARE(second.at(2), QStringLiteral("Нет данных"));
  QCOMPARE(second.at(3), QStringLiteral("Нет данных"));
  QCOMPARE(second.at(4), QStringLiteral("Нет данных"));
  // Here the entry exists and just the weight is empty, so the note stands after the weight's
  // label and not in place of the whole entry.
  QCOMPARE(Row(table.at(3).toArray()).at(4), QStringLiteral("2024\nРост (см) - 180; Вес (кг) - Нет данных"));
}

void tst_CardInfo::selectionScopeKeepsCardsAndYearsOfTheSelection() {
  Register& r = small_;
  ComPtr<IKSContextManager> cards, years;
  r.matrix(MATRIX_PATIENTS)->GetContextManager(cards.Put());
  r.matrix(MATRIX_DYNAMICS)->GetContextManager(years.Put());
  LONG cardContext = 0, yearContext = 0;
  // The two conditions work on different matrices: the first keeps cards 1 and 3, the second the
  // yearly records of 2024. Card 1 thus stays but loses its 2023.
  QCOMPARE(cards->AddContext(&cardContext, ks_client::Bstr(u"Tmp"), ks_client::Bstr(u"@17=2000"), nullptr), S_OK);
  QCOMPARE(years->AddContext(&yearContext, ks_client::Bstr(u"Tmp"), ks_client::Bstr(u"@1=2024"), nullptr), S_OK);
  // Adding a context does not select by itself; joining it with AND to the current one narrows the
  // selection the controller will read.
  QCOMPARE(cards->AddContextToCurrent(cardContext, CMF_INCURRENT_AND, nullptr), S_OK);
  QCOMPARE(years->AddContextToCurrent(yearContext, CMF_INCURRENT_AND, nullptr), S_OK);
  // Runs on a failed QCOMPARE too, since that returns from the function. Without it the narrowed
  // selection would stay in small_ and change the results of later tests.
  auto undo = qScopeGuard([&] {
    cards->RemoveContext(cardContext);
    years->RemoveContext(yearContext);
  });
  auto c = controller(r);
  // The selection is the scope of a new controller, so the first run needs no chooseScope().
  QCOMPARE(c->scope(), SCOPE_SELECTION);
  const QString path = c->execute({r.variable(MATRIX_PATIENTS, PAT_SURNAME), r.variable(MATRIX_DYNAMICS, DYN_YEAR)});
  const QJsonArray table = ReadPage(path)["tables"].toArray().at(0).toArray();
  // The header and two cards; the rows keep the card numbers of the register, 1 and 3, and are not
  // renumbered.
  QCOMPARE(table.size(), 3);
  QCOMPARE(Row(table.at(1).toArray()), (QStringList{"1", QStringLiteral("Иванов"), "2024 2024"}));
  QCOMPARE(Row(table.at(2).toArray()), (QStringList{"3", QStringLiteral("Сидоров"), "2024 2024"}));
  // All cards: every card and every year, whatever the selection.
  c->chooseScope(SCOPE_ALL);
  const QJsonArray all =
      ReadPage(c->execute({r.variable(MATRIX_DYNAMICS, DYN_YEAR)}))["tables"].toArray().at(0).toArray();
  // The contexts are still in force here, yet the header and all three cards appear. With a single
  // indicator the years stand in column 1, after the card number.
  QCOMPARE(all.size(), 4);
  QCOMPARE(Row(all.at(1).toArray()).at(1), QStringLiteral("2023 2023\n2024 2024"));
}

void tst_CardInfo::oneCardNeedsAValidNumber_data() {
  QTest::addColumn<QString>("number");
  QTest::addColumn<bool>("written");
  // The register has three cards, so 1 and 3 are the ends of the valid range and 0 and 4 the first
  // numbers outside it.
  QTest::newRow("first") << "1" << true;
  QTest::newRow("last, blanks around") << "  3\t" << true;
  QTest::newRow("zero") << "0" << false;
  QTest::newRow("past the last") << "4" << false;
  QTest::newRow("negative") << "-1" << false;
  QTest::newRow("not a number") << "abc" << false;
  QTest::newRow("empty") << "" << false;
}

void tst_CardInfo::oneCardNeedsAValidNumber() {
  QFETCH(QString, number);
  QFETCH(bool, written);
  auto c = controller(small_);
  // Called for its side effect of choosing the one-card scope and with it the list. The number 2
  // is replaced two lines below by the text of the row, as if typed by the user.
  c->setDocumentNumber(2);
  QCOMPARE(c->layout(), LAYOUT_LIST);
  c->documentNumber = number;
  const QString path = c->execute({small_.variable(MATRIX_PATIENTS, PAT_SURNAME)});
  QCOMPARE(!path.isEmpty(), written);
  if (written) {
    const QJsonObject read = ReadPage(path);
    QCOMPARE(read["cards"].toArray().size(), 1);
    // The heading carries the number without the blanks: "  3\t" gives the heading of card 3.
    QCOMPARE(read["cards"].toArray().at(0).toString(), QStringLiteral("Карта ") + number.trimmed());
  } else {
    // A refused number must give exactly one message, show nothing and leave no file behind.
    QCOMPARE(prompt_.messageTexts(), QStringList{BadCardNumberText()});
    QVERIFY(shown_.isEmpty());
    QCOMPARE(QDir(pages_->path()).entryList(QDir::Files), QStringList());
  }
}

void tst_CardInfo::nothingToWriteLeavesNoPage() {
  Register& r = small_;
  auto c = controller(r);
  // An empty list of indicators is refused with its own message, different from that for a
  // selection without cards.
  QVERIFY(c->execute({}).isEmpty());
  QCOMPARE(prompt_.messageTexts(), QStringList{NoIndicatorsText()});
  // A selection without cards.
  ComPtr<IKSContextManager> cards;
  r.matrix(MATRIX_PATIENTS)->GetContextManager(cards.Put());
  LONG code = 0;
  QCOMPARE(cards->AddContext(&code, ks_client::Bstr(u"Tmp"), ks_client::Bstr(u"@17=1800"), nullptr), S_OK);
  QCOMPARE(cards->AddContextToCurrent(code, CMF_INCURRENT_AND, nullptr), S_OK);
  auto undo = qScopeGuard([&] { cards->RemoveContext(code); });
  // Drops the message of the first part, so the comparison below sees what the second run says and
  // nothing else.
  prompt_.messages.clear();
  QVERIFY(c->execute({r.variable(MATRIX_PATIENTS, PAT_SURNAME)}).isEmpty());
  QCOMPARE(prompt_.messageTexts(), QStringList{NoRecordsText()});
  QVERIFY(shown_.isEmpty());
  QCOMPARE(QDir(pages_->path()).entryList(QDir::Files), QStringList());
}

void tst_CardInfo::aKeyReadAfterTheLastCardStopsNothing() {
  Register r;
  QVERIFY(NewRegister(r, 50));
  toolkit::ProgressController progress;
  // With no interval between pumps the events are processed at every step, which makes the number
  // of timer ticks a measure of the steps.
  progress.setPumpInterval(0);
  auto c = controller(r);
  c->host().progress = &progress;
  c->chooseScope(SCOPE_ALL);
  c->chooseLayout(LAYOUT_LIST);
  const std::vector<IKSVariable*> chosen = SurnameYearAndWeight(r);
  // The events are processed once a step and once more when the output
  // reads the keys left at its end; the key comes at that last time.
  int ticks = 0, keyAt = 0;
  QTimer timer;
  timer.setInterval(0);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // In the first run keyAt is 0 and ticks starts from 1, so they never meet and the run is
    // merely counted. If it counts 53 ticks, the second run gets its abort at tick 53, the last
    // one.
    if (++ticks == keyAt) progress.requestAbort();
  });
  timer.start();
  c->execute(chosen);
  // Both runs write the same cards and indicators, so they have the same number of ticks. The
  // counter must go back to 0 or the second run would never reach keyAt.
  keyAt = ticks;
  ticks = 0;
  const QString path = c->execute(chosen);
  timer.stop();
  // The request did arrive, yet all 50 cards are written and the page opens with the first card
  // instead of the line about a stopped output.
  QVERIFY(progress.aborted());
  QCOMPARE(ReadPage(path)["cards"].toArray().size(), 50);
  QCOMPARE(c->cardsWritten(), 50L);
  QCOMPARE(PageStart(path)["first"].toString(), QStringLiteral("Карта 1"));
}

// The output and the hand-over of its page are one command: the page is
// shown while the command runs, and a key read there stops nothing.
void tst_CardInfo::theOutputAndItsPageAreOneCommand() {
  Register r;
  QVERIFY(NewRegister(r, 50));
  toolkit::ProgressController progress;
  auto c = controller(r);
  c->host().progress = &progress;
  bool busyWhenShown = false;
  // Replaces the recorder set by controller() with one that looks at the progress state and asks
  // for an abort in the middle of the hand-over.
  c->host().showFile = [&](const QString& path) {
    busyWhenShown = progress.busy();
    progress.requestAbort();
    shown_ << path;
    return true;
  };
  c->chooseScope(SCOPE_ALL);
  c->chooseLayout(LAYOUT_LIST);
  const QString path = c->execute(SurnameYearAndWeight(r));
  // Busy inside showFile and idle after execute() returns: the command ends after the page is
  // handed over, not before.
  QVERIFY(busyWhenShown);
  QVERIFY(!progress.busy());
  QCOMPARE(shown_, QStringList{path});
  QCOMPARE(c->cardsWritten(), 50L);
  QCOMPARE(ReadPage(path)["cards"].toArray().size(), 50);
  QCOMPARE(PageStart(path)["first"].toString(), QStringLiteral("Карта 1"));
}

void tst_CardInfo::abortKeysStopTheRunWithAWellFormedPage() {
  Register r;
  // Large enough for a stop at the 50th tick to fall well before the last card in all three
  // layouts.
  QVERIFY(NewRegister(r, 400));
  toolkit::ProgressController progress;
  progress.setPumpInterval(0);
  auto c = controller(r);
  c->host().progress = &progress;
  c->chooseScope(SCOPE_ALL);
  const std::vector<IKSVariable*> chosen = SurnameYearAndWeight(r);
  for (CardLayout layout : {LAYOUT_DOCS_BY_INDICATORS, LAYOUT_INDICATORS_BY_DOCS, LAYOUT_LIST}) {
    c->chooseLayout(layout);
    // Counter and timer are made anew for each layout, so each run is stopped at its own 50th
    // tick. The test for equality sends the request once per run.
    int steps = 0;
    QTimer timer;
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      if (++steps == 50) progress.requestAbort();
    });
    timer.start();
    const QString path = c->execute(chosen);
    timer.stop();
    // The same progress controller serves all the runs here, so execute() has to start each one
    // clear of the stop before it; the last run below depends on that.
    QVERIFY(progress.aborted());
    QVERIFY(!path.isEmpty());
    const QJsonObject read = ReadPage(path);
    QCOMPARE(read["errors"].toArray().size(), 0);
    int written = 0;
    // How many cards a page holds is read differently in each layout: headings in the list, rows
    // without the header when cards are rows, and columns without the header column, summed over
    // the tables, when cards are columns.
    if (layout == LAYOUT_LIST) {
      written = read["cards"].toArray().size();
    } else if (layout == LAYOUT_DOCS_BY_INDICATORS) {
      written = read["tables"].toArray().at(0).toArray().size() - 1;
    } else {
      // Whole cards: every row of a table as long as its header.
      for (const QJsonValue& t : read["tables"].toArray()) {
        const QJsonArray table = t.toArray();
        // The row of card numbers and one row for each of the three indicator groups, also in a
        // table cut short by the stop.
        QCOMPARE(table.size(), 4);
        for (const QJsonValue& row : table) QCOMPARE(row.toArray().size(), table.at(0).toArray().size());
        written += table.at(0).toArray().size() - 1;
      }
    }
    // The stop comes at a tick and not at an exact card, so the count has some room below 50; 400
    // would mean that nothing was stopped.
    QVERIFY2(written >= 40 && written < 400, qPrintable(QString::number(written)));
    // The page begins by saying that the output was stopped, and how many
    // cards it holds.
    const QString line = QStringLiteral("Вывод карт прерван пользователем: выведено %1 из 400.").arg(written);
    QCOMPARE(PageStart(path)["first"].toString(), line);
    // The controller's own count, the number in the line and the cards found in the page must
    // agree.
    QCOMPARE(c->cardsWritten(), long(written));
  }
  // One card stopped between its indicators.
  c->setDocumentNumber(7);
  {
    QTimer timer;
    timer.setInterval(0);
    // One card has just three indicators and so few steps; the request is therefore sent at every
    // tick and not at a counted one.
    QObject::connect(&timer, &QTimer::timeout, [&] { progress.requestAbort(); });
    timer.start();
    const QString path = c->execute(chosen);
    timer.stop();
    QVERIFY(progress.aborted());
    QCOMPARE(PageStart(path)["first"].toString(),
             QStringLiteral("Вывод карты 7 прерван пользователем: выведены не все показатели."));
  }
  // Leaves the one-card scope set by setDocumentNumber(7), which would otherwise limit the next
  // run to card 7.
  c->chooseScope(SCOPE_ALL);
  // Without the keys every card is written, and nothing says otherwise.
  c->chooseLayout(LAYOUT_LIST);
  const QString whole = c->execute(chosen);
  const QJsonObject read = ReadPage(whole);
  // An earlier stop must not cling to the progress controller and cut this run.
  QVERIFY(!progress.aborted());
  QCOMPARE(read["cards"].toArray().size(), 400);
  QCOMPARE(PageStart(whole)["first"].toString(), QStringLiteral("Карта 1"));
}

void tst_CardInfo::aStoppedOutputSaysSoInEveryPartInPrintAndSaved() {
  Register r;
  QVERIFY(NewRegister(r, 400));
  QStackedWidget stack;
  // The view asks its questions here, while the controller below reports to prompt_; the answers
  // scripted for saving cannot be used up by the run.
  toolkit::ScriptedPrompt prompt;
  shell::RecordingLauncher launcher;
  WebView web(&stack, *pages_, prompt, launcher);
  stack.addWidget(web.widget());
  stack.resize(800, 600);
  stack.show();
  // Limits small enough for a page of some sixty cards to be split; the checks below need more
  // than two parts.
  web.result().partedPageBytes = 4000;
  web.result().partBytes = 3000;
  toolkit::ProgressController progress;
  progress.setPumpInterval(0);
  CardInfoHost host;
  IKSDataset* ds = r.dataset.Get();
  host.dataset = [ds] { return ds; };
  host.pages = pages_.get();
  host.progress = &progress;
  // Hands the page to the real view, so when execute() returns the view already has it loaded and
  // split.
  host.showFile = [&](const QString& path) {
    web.showFile(path);
    return true;
  };
  CardInfoController c(prompt_, std::move(host));
  c.chooseScope(SCOPE_ALL);
  int steps = 0;
  QTimer timer;
  timer.setInterval(0);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // Stops later than the other tests do, leaving enough cards for several parts.
    if (++steps == 60) progress.requestAbort();
  });
  timer.start();
  QVERIFY(!c.execute(SurnameYearAndWeight(r)).isEmpty());
  timer.stop();
  QVERIFY(progress.aborted());
  // Built from the controller's count, because the exact card at which the tick falls is not
  // fixed.
  const QString line = QStringLiteral("Вывод карт прерван пользователем: выведено %1 из 400.").arg(c.cardsWritten());
  // On the screen, in every part.
  QVERIFY2(web.result().partCount() > 2, qPrintable(QString::number(web.result().partCount())));
  // Looks at parts 0 and 1. With more than two parts, part 1 is neither the first nor the last, so
  // the line cannot be there just because a page begins or ends.
  for (int k = 0; k < 2; ++k) {
    QVERIFY(web.result().showPart(k));
    const QString text = web.html().plainText().trimmed();
    QVERIFY2(text.startsWith(line), qPrintable(text.left(200)));
  }
  // In print (the part shown).
  QTemporaryDir out;
  // Prints into a PDF whose text can be read back. The loop above left part 1 on the screen, so
  // the line is checked on a later part and not on the first.
  PdfPrint print(out.filePath("part.pdf"));
  web.setPrintPrompt(&print);
  web.print();
  const QString printed = PdfText(out.filePath("part.pdf")).trimmed();
  QVERIFY2(printed.startsWith(line), qPrintable(printed.left(200)));
  // In the page saved (the whole page, chosen at the question).
  prompt.answers = {toolkit::Answer::Yes};
  // The scripted file name takes the place of the file dialog; Yes, set just before, picks the
  // whole page and not the part shown.
  prompt.files = {out.filePath("saved.htm")};
  QVERIFY(web.result().saveAsWebPage());
  // The saved file is read through html5lib, so the line has to be the text of the body's first
  // element.
  QCOMPARE(PageStart(out.filePath("saved.htm"))["first"].toString(), line);
}

void tst_CardInfo::aLargePageSplitsIntoPartsOfWholeCards() {
  Register r;
  QVERIFY(NewRegister(r, 400));
  auto c = controller(r);
  c->chooseScope(SCOPE_ALL);
  const std::vector<IKSVariable*> chosen = SurnameYearAndWeight(r);
  for (CardLayout layout : {LAYOUT_DOCS_BY_INDICATORS, LAYOUT_LIST}) {
    c->chooseLayout(layout);
    const QString path = c->execute(chosen);
    toolkit::PageParts parts;
    QVERIFY(parts.scan(path, 8000));
    // The units of a split are the cards, in both layouts, and not the bytes or the table rows of
    // a card.
    QCOMPARE(parts.unitCount(), 400);
    QVERIFY(parts.count() > 3);
    // Every part is a page of its own, read back by html5lib: the table's
    // header, then whole cards; together every card once, in order.
    QStringList numbers;
    for (int k = 0; k < parts.count(); ++k) {
      // The reader works on files, so each part is written out as a page before it is read.
      const QString part = pages_->writePageBytes(QStringLiteral("part.htm"), parts.partPage(k));
      const QJsonObject read = ReadPage(part);
      QCOMPARE(read["errors"].toArray().size(), 0);
      if (layout == LAYOUT_LIST) {
        for (const QJsonValue& card : read["cards"].toArray()) numbers << card.toString();
        // In the list each card has a heading and one table; equal counts show that no card was
        // cut between the two.
        QCOMPARE(read["tables"].toArray().size(), read["cards"].toArray().size());
      } else {
        const QJsonArray table = read["tables"].toArray().at(0).toArray();
        QCOMPARE(Row(table.at(0).toArray()).at(0), QStringLiteral("Номер карты"));
        // Starts at 1 to skip the header, which every part repeats.
        for (int i = 1; i < table.size(); ++i) numbers << Row(table.at(i).toArray()).at(0);
      }
      // The range is half open and counts from 0, so last equals the number of cards read so far.
      // Together with the check of the order at the end this excludes a card lost or repeated
      // between parts.
      const auto [first, last] = parts.unitsOf(k);
      QCOMPARE(numbers.size(), last);
      QVERIFY(last > first);
    }
    QCOMPARE(numbers.size(), 400);
    QCOMPARE(numbers.first(), layout == LAYOUT_LIST ? QStringLiteral("Карта 1") : QStringLiteral("1"));
    QCOMPARE(numbers.last(), layout == LAYOUT_LIST ? QStringLiteral("Карта 400") : QStringLiteral("400"));
  }
}

void tst_CardInfo::cardsInColumnsAreWrittenAsTablesShownInParts() {
  Register r;
  // Two full tables of a hundred cards and one of fifty, so both a full and a shorter last table
  // are covered.
  QVERIFY(NewRegister(r, 250));
  auto c = controller(r);
  c->chooseScope(SCOPE_ALL);
  c->chooseLayout(LAYOUT_INDICATORS_BY_DOCS);
  const std::vector<IKSVariable*> chosen = {r.variable(MATRIX_PATIENTS, PAT_SURNAME),
                                            r.variable(MATRIX_DYNAMICS, DYN_YEAR),
                                            r.variable(MATRIX_PHYSICAL, PHYSICAL_WEIGHT)};
  const QString path = c->execute(chosen);
  QVERIFY(!path.isEmpty());
  // Every table: the card numbers' row, then a row per indicator group
  // with its header first, each row as long as the first; the cards
  // follow one another from table to table. Returns the card numbers.
  QStringList headers;
  // The checking macros of Qt Test return without a value and cannot be used in this lambda. A
  // broken table is therefore returned as a one-item list naming the trouble, which the comparison
  // with the card numbers then prints.
  auto cardsOf = [&](const QJsonArray& tables) {
    QStringList numbers;
    for (const QJsonValue& t : tables) {
      const QJsonArray table = t.toArray();
      if (table.size() != 4) return QStringList{QStringLiteral("rows %1").arg(table.size())};
      QStringList first;
      for (const QJsonValue& row : table) {
        const QStringList cells = Row(row.toArray());
        // At least two cells: the header and one card. A table without cards counts as broken.
        if (cells.size() != table.at(0).toArray().size() || cells.size() < 2) return QStringList{"not rectangular"};
        first << cells.at(0);
      }
      // Kept outside the lambda, so the headers of the first table checked become the measure for
      // the later ones, including the parts and the page of a hundred cards at the end.
      if (headers.isEmpty()) headers = first;
      if (first != headers) return QStringList{"other headers: " + first.join('|')};
      // Drops the header cell and leaves the card numbers.
      numbers << Row(table.at(0).toArray()).mid(1);
    }
    return numbers;
  };
  QStringList every;
  for (int n = 1; n <= 250; ++n) every << QString::number(n);

  // The page as saved: three tables of at most a hundred cards, every card
  // once and in order, marked as units of their cards.
  const QJsonObject whole = ReadPage(path);
  QCOMPARE(whole["errors"].toArray().size(), 0);
  QCOMPARE(whole["tables"].toArray().size(), 3);
  QCOMPARE(cardsOf(whole["tables"].toArray()), every);
  QCOMPARE(headers.at(0), QStringLiteral("Номер карты"));
  QCOMPARE(headers.size(), 4);
  // removeDuplicates() returns how many items it took out, so 0 means that the three indicator
  // headers differ.
  QCOMPARE(headers.mid(1).removeDuplicates(), 0);
  const QByteArray bytes = ReadText(path).toUtf8();
  // A mark carries the number of cards in its table: 100 for a full one, 50 for the last.
  // PageParts counts by these, as a card in a column has no element of its own to count.
  QVERIFY(bytes.contains("<!--unit 100-->") && bytes.contains("<!--unit 50-->"));

  // Shown in parts: each part a page of its own whose tables hold whole
  // cards; together every card once, in order; the parts count cards.
  toolkit::PageParts parts;
  QVERIFY(parts.scan(path, 8000));
  QCOMPARE(parts.unitCount(), 250);
  // A table of cards in columns cannot be cut between cards, so the split follows the tables and
  // gives three parts.
  QCOMPARE(parts.count(), 3);
  QStringList shown;
  for (int k = 0; k < parts.count(); ++k) {
    const QString part = pages_->writePageBytes(QStringLiteral("part.htm"), parts.partPage(k));
    const QJsonObject read = ReadPage(part);
    QCOMPARE(read["errors"].toArray().size(), 0);
    QCOMPARE(read["tables"].toArray().size(), 1);
    shown << cardsOf(read["tables"].toArray());
    const auto [first, last] = parts.unitsOf(k);
    // Gives 0 to 100, 100 to 200 and 200 to 250; the minimum handles the short last part.
    QCOMPARE(first, k * 100);
    QCOMPARE(last, std::min(250, (k + 1) * 100));
    QCOMPARE(shown.size(), last);
  }
  QCOMPARE(shown, every);

  // A hundred cards or fewer: one table, no marks (the page as before).
  Register hundredCards;
  QVERIFY(NewRegister(hundredCards, 100));
  // Replaces the controller with one bound to the new register; the scope and layout start from
  // their defaults again and have to be chosen anew.
  c = controller(hundredCards);
  c->chooseScope(SCOPE_ALL);
  c->chooseLayout(LAYOUT_INDICATORS_BY_DOCS);
  const QString hundred = c->execute({hundredCards.variable(MATRIX_PATIENTS, PAT_SURNAME),
                                      hundredCards.variable(MATRIX_DYNAMICS, DYN_YEAR),
                                      hundredCards.variable(MATRIX_PHYSICAL, PHYSICAL_WEIGHT)});
  const QJsonArray one = ReadPage(hundred)["tables"].toArray();
  QCOMPARE(one.size(), 1);
  // The lambda still holds the headers of the large page, so this also checks that the small page
  // has the same ones.
  QCOMPARE(cardsOf(one), every.mid(0, 100));
  QVERIFY(!ReadText(hundred).contains(QStringLiteral("<!--")));
}

void tst_CardInfo::formChoicesFollowTheRules() {
  CardInfoHost host;
  IKSDataset* ds = small_.dataset.Get();
  host.dataset = [ds] { return ds; };
  // Supplies fixed numbers in place of a real recount; the two labels below must show exactly
  // these.
  host.recalcSelection = [](QString* caption, long* in, long* total) {
    *caption = QStringLiteral("Вся база данных");
    *in = 2;
    *total = 3;
  };
  CardInfoForm form(prompt_, std::move(host));
  form.resize(900, 600);
  form.show();
  form.initialUpdate();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  // The starting state: ticked indicators, the selection, cards as rows, and a number field that
  // is closed until one card is chosen.
  QVERIFY(form.indicatorsRadio(false)->isChecked());
  QVERIFY(form.scopeRadio(SCOPE_SELECTION)->isChecked());
  QVERIFY(form.layoutRadio(LAYOUT_DOCS_BY_INDICATORS)->isChecked());
  QVERIFY(!form.numberEdit()->isEnabled());
  QCOMPARE(form.countLabel()->text(), QStringLiteral("Количество: 2 из 3"));
  QCOMPARE(form.selectionLabel()->text(), QStringLiteral("Вся база данных"));

  // "Документ №" forces the list and disables both tables.
  ClickRadio(form.scopeRadio(SCOPE_ONE));
  // Both radios are checked, the new one and the old one, because the scope must stay a single
  // choice.
  QVERIFY(form.scopeRadio(SCOPE_ONE)->isChecked());
  QVERIFY(!form.scopeRadio(SCOPE_SELECTION)->isChecked());
  QVERIFY(form.layoutRadio(LAYOUT_LIST)->isChecked());
  QVERIFY(!form.layoutRadio(LAYOUT_DOCS_BY_INDICATORS)->isEnabled());
  QVERIFY(!form.layoutRadio(LAYOUT_INDICATORS_BY_DOCS)->isEnabled());
  QVERIFY(form.numberEdit()->isEnabled());
  // "Все документы" enables them again; the list stays chosen.
  ClickRadio(form.scopeRadio(SCOPE_ALL));
  QVERIFY(form.scopeRadio(SCOPE_ALL)->isChecked());
  QVERIFY(!form.scopeRadio(SCOPE_ONE)->isChecked());
  QVERIFY(form.layoutRadio(LAYOUT_DOCS_BY_INDICATORS)->isEnabled());
  QVERIFY(form.layoutRadio(LAYOUT_LIST)->isChecked());
  QVERIFY(!form.numberEdit()->isEnabled());
  ClickRadio(form.layoutRadio(LAYOUT_INDICATORS_BY_DOCS));
  // A click has to reach the controller and not just move the mark, since the controller is what
  // runs.
  QCOMPARE(form.controller().layout(), LAYOUT_INDICATORS_BY_DOCS);

  // The card view's current card.
  form.setDocumentNumber(3);
  // Starts from all cards with cards in columns, so the scope and the layout both have to change
  // here as well as the number.
  QCOMPARE(form.numberEdit()->text(), "3");
  QVERIFY(form.scopeRadio(SCOPE_ONE)->isChecked());
  QVERIFY(form.layoutRadio(LAYOUT_LIST)->isChecked());

  // A new register brings the first choices back.
  form.onViewHint(0x1);
  QVERIFY(form.scopeRadio(SCOPE_SELECTION)->isChecked());
  QVERIFY(form.layoutRadio(LAYOUT_DOCS_BY_INDICATORS)->isChecked());
  // The number typed for the old register must go too, as it may not exist in the new one.
  QCOMPARE(form.numberEdit()->text(), QString());
}

void tst_CardInfo::formRunsTheTickedIndicators() {
  CardInfoHost host;
  IKSDataset* ds = small_.dataset.Get();
  host.dataset = [ds] { return ds; };
  host.pages = pages_.get();
  host.showFile = [this](const QString& path) {
    shown_ << path;
    return true;
  };
  CardInfoForm form(prompt_, std::move(host));
  form.resize(900, 600);
  form.show();
  form.initialUpdate();
  indicators::IndicatorTreeView* list = form.indicatorList();
  // Tick the surname and the height.
  std::vector<int> leaves;
  list->tree().collectLeaves(-1, &leaves);
  // Makes sure the list is really filled; with no leaves the loop below would tick nothing.
  QVERIFY(leaves.size() > 20);
  IKSVariable* surname = small_.variable(MATRIX_PATIENTS, PAT_SURNAME);
  IKSVariable* height = small_.variable(MATRIX_PHYSICAL, PHYSICAL_HEIGHT);
  for (int row : leaves) {
    // Rows are matched by the variable they stand for and not by caption or position, so the test
    // does not depend on the layout of the tree.
    IKSVariable* v = list->tree().item(row).variable();
    if (v == surname || v == height) list->toggleCheck(row);
  }
  QCOMPARE(form.chosenIndicators(), (std::vector<IKSVariable*>{surname, height}));
  ClickRadio(form.scopeRadio(SCOPE_ALL));
  // Clicks the real button, so the whole way from the form through its controller to showFile is
  // covered.
  QTest::mouseClick(form.runButton(), Qt::LeftButton);
  QCOMPARE(shown_.size(), 1);
  const QJsonArray table = ReadPage(shown_.at(0))["tables"].toArray().at(0).toArray();
  QCOMPARE(table.size(), 4);
  // The card number, the surname and the height.
  QCOMPARE(Row(table.at(0).toArray()).size(), 3);
  // "Очистить" unticks; "Все показатели" takes every indicator of the list.
  QTest::mouseClick(form.clearButton(), Qt::LeftButton);
  QVERIFY(form.chosenIndicators().empty());
  QTest::mouseClick(form.runButton(), Qt::LeftButton);
  // The first run succeeded without a message, so this is the only one in the list.
  QCOMPARE(prompt_.messageTexts(), QStringList{NoIndicatorsText()});
  // Ticks one indicator first, so that the empty list of ticks below shows that choosing all
  // indicators clears them.
  list->toggleCheck(leaves.front());
  ClickRadio(form.indicatorsRadio(true));
  std::vector<int> checked;
  list->tree().collectChecked(-1, &checked);
  QVERIFY(checked.empty());
  // Nothing is ticked any more, so the indicators must come from the list as a whole.
  QVERIFY(form.chosenIndicators().size() > 20);
}

// Supplies main() with the application object the widgets need. The .moc is included after it
// because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_MAIN(tst_CardInfo)
#include "card_info_test.moc"
