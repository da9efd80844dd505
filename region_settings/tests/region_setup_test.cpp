// The regional settings program headless: the controller on the built
// country-wide dataset and on small datasets made for one case, the saved
// dataset read back with the independent .ks reader, and the dialog's own
// widgets driven with Qt Test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>

#include "country_helpers.h"
#include "region_setup.h"
#include "region_setup_dialog.h"
#include "toolkit/prompt_service.h"

namespace brindle {
namespace {

constexpr const char* kOkatoCsv = TERRITORY_DIR "/okato_detail.csv";
// Small datasets also use this full packings file, since MakeDataset() varies only the
// territories.
constexpr const char* kPackingsCsv = TERRITORY_DIR "/packings.csv";

// Fails early if main() has not created the application object, which the widgets in the dialog
// test depend on.
void App() { ASSERT_NE(QApplication::instance(), nullptr); }

// Keeps the order of the list, so comparing the result with a literal vector checks the sorting as
// well as the contents.
std::vector<QString> Texts(const std::vector<ListItem>& list) {
  std::vector<QString> out;
  for (const ListItem& i : list) out.push_back(i.text);
  return out;
}

// Value codes are given out while the dataset is built, so tests look them up by text instead of
// writing numbers. A missing text marks the test as failed and yields 0.
com::LONG CodeOf(const std::vector<ListItem>& list, const QString& text) {
  for (const ListItem& i : list)
    if (i.text == text) return i.code;
  ADD_FAILURE() << "no item " << text.toStdString();
  return 0;
}

// Runs the independent checker of a saved regional dataset.
void CheckRegional(const QString& path, const QStringList& subjects) {
  // The script gets the saved file, the full territory CSV to compare with, the reader's directory
  // and then the expected subject codes. Exit code 0 means agreement; its output is printed only
  // on failure. The wait is limited to 60 seconds and also fails if the process cannot start.
  QProcess p;
  p.start("/usr/bin/python3", QStringList{QString(SOURCE_DIR "/tests/check_regional.py"), path,
                                           QString(kOkatoCsv), QString(KS_PY_DIR)} + subjects);
  ASSERT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardOutput().toStdString() << p.readAllStandardError().toStdString();
}

// Gives each test its own temporary directory and a prompt that records messages, so files and
// messages from one test cannot reach another.
class RegionSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(dir_.isValid());
  }
  // A small country-wide dataset from CSV lines (okato_detail.csv form).
  QString MakeDataset(const std::string& rows) {
    const std::string csv = dir_.filePath("okato.csv").toStdString();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the builder opens the file. The header has the eight columns ReadCsv() is told to expect.
    std::ofstream(csv) << "code,name,kind,subkind,subject_code,district_code,source,oktmo\n" << rows;
    const QString ks = dir_.filePath("BasicHelpers.ks");
    territory::BuildCountryHelpers(csv, kPackingsCsv, ks.toStdString());
    return ks;
  }

  QTemporaryDir dir_;
  toolkit::ScriptedPrompt prompt_;
};

// Settlements and districts get a second part with {#}, which keeps the records that have no value
// there, such as a subject's own row. Subjects get no such part.
TEST(RestrictFormula, ByList) {
  EXPECT_EQ(RegionSetup::RestrictFormula(ListKind::Subjects, {50, 77}), "@13{50,77}");
  EXPECT_EQ(RegionSetup::RestrictFormula(ListKind::Settlements, {5}), "@14{5}|@14{#}");
  EXPECT_EQ(RegionSetup::RestrictFormula(ListKind::Districts, {2, 3}), "@15{2,3}|@15{#}");
}

// Code 3 stands for a code without a text, which must give an empty string and not a failure.
TEST(ProcessTexts, TableAndClosingCodes) {
  EXPECT_EQ(ProcessText(1), "Загрузка справочника...");
  EXPECT_EQ(ProcessText(250), "Перекодировка значений...");
  EXPECT_EQ(ProcessText(3), "");
  for (com::LONG code : {129, 241, 244, 245}) EXPECT_TRUE(ClosesProgress(code));
  EXPECT_FALSE(ClosesProgress(1));
}

// Takes the full dataset through load, restriction, saving and reloading, with an outside check of
// the saved file in between.
TEST_F(RegionSetupTest, CountryWideReducedToTwoSubjects) {
  RegionSetup setup(prompt_);
  ASSERT_TRUE(setup.load(COUNTRY_HELPERS));
  EXPECT_EQ(setup.list(ListKind::Subjects).size(), 89u);
  EXPECT_TRUE(std::is_sorted(setup.list(ListKind::Subjects).begin(), setup.list(ListKind::Subjects).end(),
                             [](const ListItem& a, const ListItem& b) { return a.text < b.text; }));
  const auto& subjects = setup.list(ListKind::Subjects);
  // Both codes are looked up while the arguments are evaluated, before restrict() refills the very
  // list that the reference points to.
  ASSERT_TRUE(setup.restrict(ListKind::Subjects,
                             {CodeOf(subjects, "Алтайский край"), CodeOf(subjects, "Краснодарский край")}));
  EXPECT_EQ(Texts(setup.list(ListKind::Subjects)), (std::vector<QString>{"Алтайский край", "Краснодарский край"}));
  EXPECT_FALSE(setup.list(ListKind::Settlements).empty());
  const QString out = dir_.filePath("Helpers.ks");
  ASSERT_TRUE(setup.loaded());
  ASSERT_TRUE(setup.configure(out)) << prompt_.messages.size() << " " << (prompt_.messages.empty() ? "" : prompt_.messages.back().text.toStdString());
  // A successful configure() also unloads the dataset; the dialog relies on this state when it
  // decides whether to close.
  EXPECT_FALSE(setup.loaded());
  EXPECT_TRUE(prompt_.messages.empty());
  CheckRegional(out, {"01000000000", "03000000000"});
  // The main program's way in: the saved file loads again.
  RegionSetup again(prompt_);
  ASSERT_TRUE(again.load(out));
  EXPECT_EQ(Texts(again.list(ListKind::Subjects)), (std::vector<QString>{"Алтайский край", "Краснодарский край"}));
}

// Eight records chosen for the refill rules: two districts whose settlements differ only in letter
// case, a subject with no places, and a city that has a subject but no district.
const char* const kSmallRows =
    "01000000000,Край,subject,subject,01000000000,,s,\n"
    "01201000000,Первый район,district,raion,01000000000,,s,\n"
    "01201802001,с Поле,settlement,rural,01000000000,01201000000,s,\n"
    "01202000000,Второй район,district,raion,01000000000,,s,\n"
    "01202802001,с ПОЛЕ,settlement,rural,01000000000,01202000000,s,\n"
    "02000000000,Область без мест,subject,subject,02000000000,,s,\n"
    "03000000000,Республика,subject,subject,03000000000,,s,\n"
    "03401000000,г Город,city,city,03000000000,,s,\n";

TEST_F(RegionSetupTest, RefillRulesAndReset) {
  RegionSetup setup(prompt_);
  ASSERT_TRUE(setup.load(MakeDataset(kSmallRows)));
  EXPECT_EQ(setup.list(ListKind::Subjects).size(), 3u);
  EXPECT_EQ(setup.list(ListKind::Settlements).size(), 3u);  // "с Поле", "с ПОЛЕ", "г Город"
  const auto& subjects = setup.list(ListKind::Subjects);
  // Leaves six records: the four places of the first subject and the two subject rows. The second
  // subject's record stays selected even though its name drops out of the list.
  ASSERT_TRUE(setup.restrict(ListKind::Subjects, {CodeOf(subjects, "Край"), CodeOf(subjects, "Область без мест")}));
  // A subject with only its own row brings nothing; texts differing only in
  // letter case appear once.
  EXPECT_EQ(Texts(setup.list(ListKind::Subjects)), (std::vector<QString>{"Край"}));
  // Loading listed both spellings separately; the refill after a restriction merges them into one.
  EXPECT_EQ(setup.list(ListKind::Settlements).size(), 1u);
  EXPECT_EQ(Texts(setup.list(ListKind::Districts)), (std::vector<QString>{"Второй район", "Первый район"}));
  // A second restriction combines with the first.
  ASSERT_TRUE(setup.restrict(ListKind::Districts, {CodeOf(setup.list(ListKind::Districts), "Первый район")}));
  // The two subject rows (no district), the district and its settlement.
  EXPECT_EQ(setup.recordsInCurrent(), 4);
  // Drops both restrictions at once, returning to all eight records and three subjects.
  setup.reset();
  EXPECT_EQ(setup.recordsInCurrent(), 8);
  EXPECT_EQ(setup.list(ListKind::Subjects).size(), 3u);
}

// Shows that saving without a choice loses nothing: the subject without places, which a refill
// would leave out of the list, is still there after reloading, along with all eight records.
TEST_F(RegionSetupTest, ConfigureWithoutRestrictionKeepsListedValues) {
  RegionSetup setup(prompt_);
  ASSERT_TRUE(setup.load(MakeDataset(kSmallRows)));
  const QString out = dir_.filePath("Helpers.ks");
  ASSERT_TRUE(setup.configure(out));
  RegionSetup again(prompt_);
  ASSERT_TRUE(again.load(out));
  EXPECT_EQ(Texts(again.list(ListKind::Subjects)),
            (std::vector<QString>{"Край", "Область без мест", "Республика"}));
  EXPECT_EQ(again.recordsInCurrent(), 8);
}

TEST_F(RegionSetupTest, MissingOrDamagedDatasetIsReported) {
  struct Case {
    const char* what;
    QByteArray bytes;  // null: no file
  };
  // The default-constructed array is null and means that no file is written; the other case writes
  // bytes that do not form a dataset.
  const Case cases[] = {{"missing", QByteArray()}, {"damaged", QByteArray("not a compound file at all")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString path = dir_.filePath(QString("BasicHelpers-%1.ks").arg(c.what));
    if (!c.bytes.isNull()) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.bytes);
    }
    // A fresh prompt for each case, so the count of exactly one message below belongs to this load
    // alone.
    toolkit::ScriptedPrompt prompt;
    RegionSetup setup(prompt);
    EXPECT_FALSE(setup.load(path));
    EXPECT_FALSE(setup.loaded());
    ASSERT_EQ(prompt.messages.size(), 1u);
    EXPECT_TRUE(prompt.messages[0].text.startsWith("Не удалось загрузить"));
    EXPECT_TRUE(setup.list(ListKind::Subjects).empty());
    EXPECT_TRUE(setup.restrict(ListKind::Subjects, {1}));  // does nothing
    // Configuring with nothing loaded must fail and must not leave an output file behind.
    EXPECT_FALSE(setup.configure(dir_.filePath("Helpers.ks")));
    EXPECT_FALSE(QFile::exists(dir_.filePath("Helpers.ks")));
  }
}

// Follows the path a user takes: load, select a row, press the list's button, then save and close.
TEST_F(RegionSetupTest, DialogDrivesTheController) {
  const QString out = dir_.filePath("Helpers.ks");
  RegionSetupDialog dialog(prompt_, MakeDataset(kSmallRows), out);
  dialog.show();
  ASSERT_TRUE(dialog.start());
  QListWidget* subjects = dialog.listWidget(ListKind::Subjects);
  ASSERT_EQ(subjects->count(), 3);
  EXPECT_EQ(subjects->item(0)->text(), "Край");
  // The rows are sorted by text, which puts this subject last of the three, at index 2.
  subjects->item(2)->setSelected(true);  // "Республика"
  // The click is handled before this call returns, so the refilled lists can be checked at once.
  // The list widget stays the same, but its old items are gone.
  QTest::mouseClick(dialog.setButton(ListKind::Subjects), Qt::LeftButton);
  ASSERT_EQ(subjects->count(), 1);
  EXPECT_EQ(subjects->item(0)->text(), "Республика");
  EXPECT_EQ(dialog.listWidget(ListKind::Settlements)->item(0)->text(), "г Город");
  QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  RegionSetup again(prompt_);
  ASSERT_TRUE(again.load(out));
  // Only the subject's own row and its one city remain from the eight records.
  EXPECT_EQ(again.recordsInCurrent(), 2);
}

}  // namespace
}  // namespace brindle

// The application object lives on main's stack, so that it goes before the
// rest of Qt at exit.
int main(int argc, char** argv) {
  // Must be set before the application object is created, as Qt picks its platform plugin then.
  // The offscreen plugin lets the widgets work without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
