// The MS Access export of data server datasets, read back with mdbtools and
// its ODBC driver.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "com/bstr.h"
#include "com/safearray.h"
#include "com/variant.h"
#include "files/failure_points.h"
#include "files/system_error.h"
#include "jet/jet_exporter.h"
#include "jet/jet_writer.h"
#include "ks_interfaces/ks_interfaces.h"
#include "mdb_tools.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "ks_client/session.h"
#include "text/text.h"

namespace fs = std::filesystem;
using namespace jet_test;
using namespace RegisterCodes;

namespace {

std::string U8(std::u16string_view s) { return text::Utf16ToUtf8(s); }
std::u16string U16(std::string_view s) { return text::Utf8ToUtf16(s); }

// ASSERT_TRUE returns from this helper alone, so after a failed call the test records a fatal
// failure and still goes on to its next statement.
void Ok(HRESULT hr, const char* what) { ASSERT_TRUE(SUCCEEDED(hr)) << what << " " << std::hex << hr; }

// Writes each callback down as a string in call order, so a test can compare the whole progress
// sequence at once, or check that no callback came.
struct Events : IJetExportEvents {
  std::vector<std::string> log;
  void FireProcessFlag(LONG flag) override { log.push_back("flag " + std::to_string(flag)); }
  void FireStepsCount(LONG count) override { log.push_back("count " + std::to_string(count)); }
  void FireStepOver() override { log.push_back("step"); }
};

// Gives each test its own folder, named after the process and the test, with TMPDIR pointing at
// the tmp/ folder inside it. That tmp/ counts as one entry wherever a test counts what lies in
// dir_.
class JetExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be worked out before TMPDIR is changed below, because temp_directory_path reads that
    // variable.
    dir_ = fs::temp_directory_path() / ("jet_exporter_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    // An unset TMPDIR and an empty one are both kept as "", and TearDown unsets the variable in
    // either case.
    oldTmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    session_ = ks_client::CreateSession(TESSEL_PATH);
  }
  void TearDown() override {
    session_ = nullptr;
    // Without this the next test would build its folder under the tmp/ of this one, which is
    // removed below.
    if (oldTmp_.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", oldTmp_.c_str(), 1);
    // The folder of a failed test stays on disk, with the exported database in it. SetUp clears a
    // leftover folder of the same name.
    if (!HasFailure()) fs::remove_all(dir_);
  }
  // EXPECT is used here, and in the helpers below that return a value, because the ASSERT macros
  // only compile in functions returning void. After a failure the caller gets whatever pointer the
  // call left, possibly null.
  ComPtr<IKSDataset> NewDataset() {
    ComPtr<IKSDataset> d;
    EXPECT_EQ(session_->AddDataset(nullptr, d.Put()), S_OK);
    return d;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::string oldTmp_;
  ComPtr<IKSSession> session_;
};

ComPtr<IKSMatrix> AddMatrix(IKSDataset* d, const char* name) {
  LONG code = 0;
  ComPtr<IKSMatrix> m;
  // The temporary _bstr_t lives until the whole expression ends, so the BSTR stays valid during
  // the call.
  EXPECT_EQ(d->AddMatrix(&code, _bstr_t(U16(name)).GetBSTR(), m.Put()), S_OK);
  return m;
}

ComPtr<IKSVariable> AddVariable(IKSMatrix* m, LONG type, const char* name) {
  LONG code = 0;
  ComPtr<IKSVariable> v;
  EXPECT_EQ(m->AddVariable(&code, type, _bstr_t(U16(name)).GetBSTR(), v.Put()), S_OK) << name;
  return v;
}

// Returns the code under which the value was added. Choice variables store this code as their
// data, and the exported fields and link tables are compared with it, not with the text.
LONG AddValue(IKSVariable* v, const char* text) {
  LONG code = 0;
  EXPECT_EQ(v->AddValue(_variant_t(std::u16string_view(U16(text))), &code), S_OK);
  return code;
}

// The UTF-16 string is gone once this returns, so the helper relies on the variant holding its own
// copy of the characters.
_variant_t Text(const std::string& s) { return _variant_t(std::u16string_view(U16(s))); }

TEST(MakeJetName, CleansNamesByteByByte) {
  // Dropping a character can expose a space that is then trimmed too: "№ карты" loses its sign,
  // the space after it becomes the leading one, and "карты" is left. A name with nothing usable in
  // it, such as "...", comes out empty.
  struct Case {
    const char* in;
    std::size_t limit;
    const char* out;
  } cases[] = {
      {"Имя [файла].txt!", 64, "Имя файлаtxt"},
      {"  Дата рождения", 64, "Дата рождения"},
      {"Ёлка и ёж", 64, "лка и ж"},
      {"№ карты", 64, "карты"},
      {"a`b", 64, "ab"},
      {"...", 64, ""},
      {"Tab\there", 64, "Tabhere"},
      {"abcdefgh", 5, "abcde"},
      {"ab.cdefgh", 5, "abcd"},  // cut at 5 bytes of the input, then cleaned
  };
  for (const Case& c : cases) EXPECT_EQ(U8(MakeJetName(U16(c.in), c.limit)), c.out) << c.in;
  // The limit of 64 cuts a name of 70 plain letters to exactly 64 UTF-16 units.
  std::string longName(70, 'x');
  EXPECT_EQ(MakeJetName(U16(longName), 64).size(), 64u);
}

// A small dataset with every kind of variable: the tables, fields, rows,
// relations and progress that the export makes of it.
TEST_F(JetExporterTest, EveryKindOfVariable) {
  ComPtr<IKSDataset> d = NewDataset();
  ComPtr<IKSMatrix> cards = AddMatrix(d, "Регистр");
  ComPtr<IKSVariable> number = AddVariable(cards, VT_LONG, "Номер");
  ComPtr<IKSVariable> weight = AddVariable(cards, VT_DOUBLE, "Вес");
  ComPtr<IKSVariable> born = AddVariable(cards, VT_DATETIME, "Дата рождения");
  ComPtr<IKSVariable> note = AddVariable(cards, VT_STRING, "Примечание.");
  // A single choice becomes a field holding the value's code, plus a table "Пол" that lists the
  // codes with their texts.
  ComPtr<IKSVariable> sex = AddVariable(cards, VT_STRING | VT_SELECT, "Пол");
  // A multiple choice gets no field in the main table. Its values go to a table "Причины", and
  // each chosen value is a row of "Регистр & Причины".
  ComPtr<IKSVariable> causes = AddVariable(cards, VT_STRING | VT_SELECT | VT_MULTI_DATA, "Причины");
  ComPtr<IKSVariable> twin = AddVariable(cards, VT_LONG, "Примечание");  // cleans to a name in use
  // A computed variable leaves no field: the header row expected below goes from "Пол" straight to
  // "Примечание 2".
  ComPtr<IKSVariable> computed = AddVariable(cards, VT_LONG | VT_FUNCTION, "Вычисляемая");
  LONG vectorCode = 0, vectorMatrixCode = 0;
  ComPtr<IKSVariable> visits;
  ASSERT_EQ(cards->AddVectorVariable(&vectorCode, &vectorMatrixCode, VT_LONG | VT_VALUES_VECTOR | VT_MULTI_DATA,
                                     _bstr_t(u"Визиты").GetBSTR(), visits.Put()),
            S_OK);
  ComPtr<IKSMatrix> visitMatrix;
  ASSERT_EQ(visits->GetVectorMatrix(visitMatrix.Put()), S_OK);
  // The vector variable comes with a matrix of its own, and that matrix's name is what the table
  // of visits is called.
  ASSERT_EQ(visitMatrix->SetName(_bstr_t(u"Визиты").GetBSTR()), S_OK);
  ComPtr<IKSVariable> visitDay = AddVariable(visitMatrix, VT_LONG, "День");
  // A matrix without variables gets no table, so this name is missing from the expected list.
  AddMatrix(d, "Пустая");
  AddVariable(AddMatrix(d, "MSysObjects"), VT_LONG, "Поле");  // a name the database keeps for itself
  // This matrix has a variable and is still left out of the export, because of its name.
  ComPtr<IKSMatrix> population = AddMatrix(d, "Количество населения");
  AddVariable(population, VT_LONG, "Всего");

  const LONG male = AddValue(sex, "мужской"), female = AddValue(sex, "женский");
  const LONG c1 = AddValue(causes, "первая"), c2 = AddValue(causes, "вторая"), c3 = AddValue(causes, "третья");
  // Longer than the 255 characters a text field takes, so the export is expected to cut it to 255.
  const std::string long300(300, 'z');
  for (int r = 1; r <= 3; ++r) Ok(cards->AddNewRecord(), "AddNewRecord");
  Ok(number->SetData(1, _variant_t(LONG(40000))), "SetData");
  Ok(weight->SetData(1, _variant_t(72.25)), "SetData");
  Ok(born->SetData(1, _variant_t::Date(25569.0)), "SetData");
  Ok(note->SetData(1, Text("Первая [карта]")), "SetData");
  Ok(sex->SetData(1, _variant_t(male)), "SetData");
  Ok(twin->SetData(1, _variant_t(LONG(7))), "SetData");
  for (LONG c : {c1, c2, c3}) Ok(causes->AddData(1, _variant_t(c)), "AddData");
  Ok(note->SetData(2, Text(long300)), "SetData");
  Ok(sex->SetData(2, _variant_t(female)), "SetData");
  Ok(causes->AddData(2, _variant_t(c2)), "AddData");
  // Record 3 stays empty. Visits: two for card 1, one for card 3.
  for (auto [card, day] : {std::pair{1, 10}, {1, 20}, {3, 30}}) {
    Ok(visitMatrix->AddNewRecord(), "AddNewRecord");
    // The record just added is the last one, so the count is also its number. The three visits get
    // numbers 1, 2 and 3, and the vector variable stores those numbers as links: 1 and 2 for card
    // 1, 3 for card 3.
    LONG n = 0;
    Ok(visitMatrix->GetRecordsCount(&n), "GetRecordsCount");
    Ok(visitDay->SetData(n, _variant_t(LONG(day))), "SetData");
    Ok(visits->AddData(card, _variant_t(n)), "AddData");
  }

  const std::string db = Path("export.mdb");
  Events events;
  CJetExporter exporter(&events);
  EXPECT_TRUE(exporter.Export(db, d, FALSE));

  LONG matrices = 0;
  d->GetMatrixCount(&matrices);
  std::vector<std::string> expectedEvents{"flag 128", "count " + std::to_string(matrices)};
  // The loop runs to matrices inclusive, which gives one step more than the announced count. The
  // count covers matrices that get no table as well.
  for (LONG i = 0; i <= matrices; ++i) expectedEvents.push_back("step");
  EXPECT_EQ(events.log, expectedEvents);

  std::vector<std::string> tables = MdbTables(db);
  // Both lists are sorted, so the order in which tables are created is not part of the check.
  std::sort(tables.begin(), tables.end());
  std::vector<std::string> expectedTables{"Визиты",  "Пол", "Причины", "Регистр", "Регистр & Визиты", "Регистр & Причины",
                                          "_MSysObjects"};
  std::sort(expectedTables.begin(), expectedTables.end());
  EXPECT_EQ(tables, expectedTables);

  const Rows main = MdbExport(db, "Регистр");
  // Row 0 holds the field names, so three records make four rows and record n is row n.
  ASSERT_EQ(main.size(), 4u);
  EXPECT_EQ(main[0], (std::vector<std::string>{"Номер документа", "Номер", "Вес", "Дата рождения", "Примечание", "Пол",
                                               "Примечание 2"}));
  // The date 25569 counts days from 30 December 1899 and falls on 1 January 1970. The square
  // brackets stay in the text, since cleaning applies to names and not to data.
  EXPECT_EQ(main[1], (std::vector<std::string>{"1", "40000", "72.25", "1970-01-01 00:00:00", "Первая [карта]",
                                               std::to_string(male), "7"}));
  EXPECT_EQ(main[2][4], std::string(255, 'z'));
  EXPECT_EQ(main[2][5], std::to_string(female));
  // A record with no data still gets its row, with its number and empty fields.
  EXPECT_EQ(main[3], (std::vector<std::string>{"3", "", "", "", "", "", ""}));

  EXPECT_EQ(MdbExport(db, "Пол"), (Rows{{"Код переменной", "Значение переменной"},
                                        {std::to_string(male), "мужской"},
                                        {std::to_string(female), "женский"}}));
  EXPECT_EQ(MdbExport(db, "Регистр & Причины"), (Rows{{"Номер документа", "Код переменной"},
                                                      {"1", std::to_string(c1)},
                                                      {"1", std::to_string(c2)},
                                                      {"1", std::to_string(c3)},
                                                      {"2", std::to_string(c2)}}));
  // The document number here is the visit's own record number, not the card's. The card is found
  // through the link table checked next.
  EXPECT_EQ(MdbExport(db, "Визиты"), (Rows{{"Номер документа", "День"}, {"1", "10"}, {"2", "20"}, {"3", "30"}}));
  // The visit comes first and the card second: visits 1 and 2 belong to card 1, visit 3 to card 3.
  EXPECT_EQ(MdbExport(db, "Регистр & Визиты"), (Rows{{"Визиты", "Регистр"}, {"1", "1"}, {"2", "1"}, {"3", "3"}}));

  // Relations: single choice 1, multiple choice 2 and 2m, vector 3 and 3m.
  const Rows relations = MdbExport(db, "MSysRelationships");
  std::map<std::string, std::vector<std::string>> byName;
  // Column 7 is the relation's name, and keying by it makes the checks independent of row order.
  // Columns 3 and 4 are the linking field and its table, 5 and 6 the field and table they refer
  // to. Row 0 is the header and is skipped.
  for (std::size_t i = 1; i < relations.size(); ++i) byName[relations[i][7]] = relations[i];
  ASSERT_EQ(byName.size(), 5u);
  EXPECT_EQ(byName["Relation1"], (std::vector<std::string>{"1", "0", "0", "Пол", "Регистр", "Код переменной", "Пол", "Relation1"}));
  EXPECT_EQ(byName["Relation2"][4], "Регистр & Причины");
  EXPECT_EQ(byName["Relation2"][6], "Причины");
  // A link table has two relations: the plain number leads to the values or the vector's records,
  // and the one with "m" leads back to the main table.
  EXPECT_EQ(byName["Relation2m"][3], "Номер документа");
  EXPECT_EQ(byName["Relation2m"][6], "Регистр");
  EXPECT_EQ(byName["Relation3"][3], "Визиты");
  EXPECT_EQ(byName["Relation3"][6], "Визиты");
  EXPECT_EQ(byName["Relation3m"][3], "Регистр");
  EXPECT_EQ(byName["Relation3m"][6], "Регистр");

  // The ODBC driver reads the same rows.
  const Rows odbc = OdbcDump(db, "Регистр");
  ASSERT_EQ(odbc.size(), 4u);
  EXPECT_EQ(odbc[1], (std::vector<std::string>{"1", "40000", "72.25", "1970-01-01 00:00:00", "Первая [карта]",
                                               std::to_string(male), "7"}));
}

// An export that fails leaves the existing file as it was.
TEST_F(JetExporterTest, FailureKeepsTheExistingFile) {
  ComPtr<IKSDataset> d = NewDataset();
  ComPtr<IKSMatrix> m = AddMatrix(d, "Таблица");
  std::vector<ComPtr<IKSVariable>> texts;
  for (int i = 0; i < 20; ++i) texts.push_back(AddVariable(m, VT_STRING, ("Текст " + std::to_string(i)).c_str()));
  Ok(m->AddNewRecord(), "AddNewRecord");
  std::string longText;
  // Twenty fields of 250 letters are 5000 characters in one record, while a Jet 4 page has 4096
  // bytes, so the row cannot fit even at one byte a letter.
  for (int k = 0; k < 250; ++k) longText += "я";
  for (auto& v : texts) Ok(v->SetData(1, Text(longText)), "SetData");  // far over a page
  const std::string db = Path("kept.mdb");
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the export starts.
  std::ofstream(db) << "previous export";
  CJetExporter exporter(nullptr);
  EXPECT_THROW(exporter.Export(db, d, TRUE), jet::Error);
  std::ifstream in(db);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "previous export");
  // Also shows that no half-written database is left beside the target. The iterator does not go
  // into subfolders, so the contents of tmp/ are not counted.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);  // tmp/ and the file
}

// A target the database cannot replace is refused before the dataset is
// read: no progress is reported, and nothing is written beside it.
TEST_F(JetExporterTest, RefusedTargetIsToldBeforeTheDatasetIsRead) {
  ComPtr<IKSDataset> d = NewDataset();
  ComPtr<IKSMatrix> m = AddMatrix(d, "Таблица");
  AddVariable(m, VT_LONG, "Число");
  Ok(m->AddNewRecord(), "AddNewRecord");
  ASSERT_EQ(mkdir(Path("folder.mdb").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("pipe.mdb").c_str(), 0666), 0);
  // The reason in the message is the system's own text for EISDIR in the case of a folder, and the
  // exporter's own wording for a pipe.
  struct Case {
    const char* name;
    std::string why;
  } cases[] = {
      {"folder.mdb", files::SystemErrorText(EISDIR)},
      {"pipe.mdb", "это не обычный файл"},
  };
  for (const Case& c : cases) {
    Events events;
    CJetExporter exporter(&events);
    // Stays empty if nothing is thrown, so an export that wrongly succeeds fails the comparison
    // below.
    std::string message;
    try {
      exporter.Export(Path(c.name), d, TRUE);
    } catch (const jet::Error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "Не удается записать базу данных в файл " + Path(c.name) + ": " + c.why);
    // Not even the "flag 128" that opens an ordinary export has been reported.
    EXPECT_TRUE(events.log.empty()) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3) << c.name;  // tmp/ and the two
  }
  // The refused targets are still what they were: nothing was put into the folder, and the pipe
  // was not replaced by a file.
  EXPECT_TRUE(fs::is_empty(Path("folder.mdb")));
  EXPECT_TRUE(fs::is_fifo(Path("pipe.mdb")));
}

// A flush of the folder that keeps failing after the rename: the database
// is in place and whole, so the export succeeds, with a warning for the
// user; an export the system confirms has none.
TEST_F(JetExporterTest, UnconfirmedFolderFlushIsAWrittenExport) {
  ComPtr<IKSDataset> d = NewDataset();
  ComPtr<IKSMatrix> m = AddMatrix(d, "Таблица");
  ComPtr<IKSVariable> v = AddVariable(m, VT_LONG, "Число");
  Ok(m->AddNewRecord(), "AddNewRecord");
  Ok(v->SetData(1, _variant_t(LONG(12))), "SetData");
  const std::string db = Path("unconfirmed.mdb");
  std::ofstream(db) << "previous export";
  CJetExporter exporter(nullptr);
  // Stays armed until DisarmAll. The warning expected below carries the system's text for EIO.
  files::failure_points::Arm("replace.after-rename");
  BOOL written = FALSE;
  // An exception is recorded here without leaving the test, so DisarmAll still runs and the
  // failure point does not reach later tests. In that case written keeps its FALSE.
  EXPECT_NO_THROW(written = exporter.Export(db, d, TRUE));
  files::failure_points::DisarmAll();
  EXPECT_TRUE(written);
  EXPECT_EQ(exporter.Warning(), "Файл " + db + " записан, но система не подтвердила его сохранение на диске: " +
                                    files::SystemErrorText(EIO));
  EXPECT_EQ(MdbTables(db), std::vector<std::string>{"Таблица"});
  EXPECT_EQ(MdbExport(db, "Таблица"), (Rows{{"Номер документа", "Число"}, {"1", "12"}}));
  // The same exporter is used again on purpose of the next check: a clean run must clear the
  // warning kept from the one before.
  EXPECT_TRUE(exporter.Export(db, d, TRUE));
  EXPECT_EQ(exporter.Warning(), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);  // tmp/ and the database
}

// The standard register with generated cards: every table's row count, a
// sample of cards field by field, and the link tables against the links.
TEST_F(JetExporterTest, StandardRegisterWithCards) {
  ComPtr<IKSDataset> helpers = NewDataset();
  {
    LONG code = MATRIX_PATIENTS;
    ComPtr<IKSMatrix> m;
    ASSERT_EQ(helpers->AddMatrix(&code, nullptr, m.Put()), S_OK);
    for (LONG vcode : {PAT_FEDERAL_SUBJECT, PAT_SETTLEMENT, PAT_DISTRICT}) {
      ComPtr<IKSVariable> v;
      LONG c = vcode;
      ASSERT_EQ(m->AddVariable(&c, VT_SELECT | VT_STRING, nullptr, v.Put()), S_OK);
      // Five values for each place variable, the same span as the subject codes 1 to 5 drawn for
      // the cards below.
      for (int i = 1; i <= 5; ++i) AddValue(v, ("Место " + std::to_string(vcode) + "-" + std::to_string(i)).c_str());
    }
  }
  ComPtr<IKSDataset> d = NewDataset();
  // An empty result means the schema was built without complaint.
  ASSERT_TRUE(schema::BuildStandardSchema(d, helpers, nullptr).empty());

  ComPtr<IKSMatrix> cards, years, labs;
  ASSERT_EQ(d->GetMatrix(MATRIX_PATIENTS, cards.Put()), S_OK);
  ASSERT_EQ(d->GetMatrix(MATRIX_DYNAMICS, years.Put()), S_OK);
  ASSERT_EQ(d->GetMatrix(MATRIX_LAB, labs.Put()), S_OK);
  auto var = [](IKSMatrix* m, LONG code) {
    ComPtr<IKSVariable> v;
    EXPECT_EQ(m->GetVariable(code, v.Put()), S_OK) << code;
    return v;
  };
  ComPtr<IKSVariable> sex = var(cards, PAT_SEX), birth = var(cards, PAT_BIRTH_DATE),
                      regNumber = var(cards, PAT_REGISTER_NUMBER), subject = var(cards, PAT_FEDERAL_SUBJECT),
                      diagnosis = var(cards, PAT_DIAGNOSIS_YEAR), contributing = var(cards, PAT_DEATH_CONTRIBUTING),
                      yearly = var(cards, PAT_DYNAMICS), year = var(years, 1);
  // The lab entries of a year: the vector variable of matrix 2 whose vector
  // matrix is matrix 6.
  ComPtr<IKSVariable> labLink;
  // Asked from the lab matrix, this gives the vector variable that owns it, through which lab
  // records are attached to a year.
  ASSERT_EQ(labs->GetLinkVariable(labLink.Put()), S_OK);
  // Checked apart from the result code, because the loop below calls through this pointer.
  ASSERT_TRUE(labLink);
  ComPtr<IKSVariable> firstLabVariable;
  ASSERT_EQ(labs->GetFirstVariable(firstLabVariable.Put()), S_OK);

  // With a fixed seed the generator gives the same sequence on every run, so a failure can be
  // repeated with the same cards.
  std::mt19937 rnd(7);
  constexpr LONG kCards = 2000;
  for (LONG c = 1; c <= kCards; ++c) {
    Ok(cards->AddNewRecord(), "AddNewRecord");
    Ok(sex->SetData(c, _variant_t(LONG(1 + rnd() % 2))), "sex");
    // Whole days from 20000 to 39999, that is from October 1954 to July 2009.
    Ok(birth->SetData(c, _variant_t::Date(20000.0 + double(rnd() % 20000))), "birth");
    Ok(regNumber->SetData(c, Text("№ " + std::to_string(c))), "number");
    Ok(subject->SetData(c, _variant_t(LONG(1 + rnd() % 5))), "subject");
    Ok(diagnosis->SetData(c, _variant_t(LONG(1990 + rnd() % 30))), "diagnosis");
    // Cards 10, 20 and so on to 2000 get two values each, 200 cards and 400 links in all.
    if (c % 10 == 0) {
      Ok(contributing->AddData(c, _variant_t(LONG(1))), "contributing");
      Ok(contributing->AddData(c, _variant_t(LONG(3))), "contributing");
    }
    // Card c gets the yearly records 2c - 1 and 2c, and each of them one lab record with the same
    // number. Card 3, for example, has years 5 and 6.
    for (int y = 0; y < 2; ++y) {
      Ok(years->AddNewRecord(), "AddNewRecord year");
      LONG yr = 0;
      years->GetRecordsCount(&yr);
      Ok(year->SetData(yr, _variant_t(LONG(2020 + y))), "year");
      Ok(yearly->AddData(c, _variant_t(yr)), "yearly");
      Ok(labs->AddNewRecord(), "AddNewRecord lab");
      LONG lr = 0;
      labs->GetRecordsCount(&lr);
      Ok(labLink->AddData(yr, _variant_t(lr)), "lab link");
    }
  }

  const std::string db = Path("register.mdb");
  CJetExporter exporter(nullptr);
  ASSERT_TRUE(exporter.Export(db, d, TRUE));
  EXPECT_EQ(RunCommand("mdb-ver " + Quote(db)).text, "JET4\n");
  // Error output is joined to the text so that the search for warnings below sees it too.
  // Searching for "arning" finds the word with either a capital or a small first letter.
  const Output schemaText = RunCommand("mdb-schema --indexes --relations " + Quote(db) + " postgres 2>&1");
  EXPECT_EQ(schemaText.status, 0);
  EXPECT_NE(schemaText.text.find("FOREIGN KEY"), std::string::npos);
  EXPECT_EQ(schemaText.text.find("arning"), std::string::npos) << schemaText.text.substr(0, 3000);

  // Every matrix table has all its records.
  std::vector<ComPtr<IKSMatrix>> matrices;
  ComPtr<IKSMatrix> m;
  // The same pointer is refilled on each pass, and the copies in the vector hold their own
  // references to the matrices.
  for (HRESULT hr = d->GetFirstMatrix(m.Put()); hr == S_OK && m; hr = d->GetNextMatrix(m.Put())) matrices.push_back(m);
  const std::vector<std::string> tables = MdbTables(db);
  int checked = 0;
  for (const ComPtr<IKSMatrix>& matrix : matrices) {
    _bstr_t name;
    matrix->GetName(name.GetAddress());
    LONG variables = 0, records = 0;
    matrix->GetVariablesCount(&variables);
    matrix->GetRecordsCount(&records);
    // Tables are found under the cleaned name, which can differ from the matrix's own.
    const std::u16string jetName = MakeJetName(name.View(), 64);
    if (variables == 0 || name.View() == u"Количество населения") {
      EXPECT_EQ(std::count(tables.begin(), tables.end(), U8(jetName)), 0) << U8(name.View());
      continue;
    }
    EXPECT_EQ(MdbCount(db, U8(jetName)), records) << U8(name.View());
    ++checked;
  }
  // Guards against the loop passing because nearly every matrix was skipped.
  EXPECT_GE(checked, 15);

  // Cards field by field.
  _bstr_t cardsName;
  cards->GetName(cardsName.GetAddress());
  const Rows rows = MdbExport(db, U8(MakeJetName(cardsName.View(), 64)));
  ASSERT_EQ(rows.size(), std::size_t(kCards) + 1);
  // Fields are looked up by name in the header row, since their positions depend on the schema.
  std::map<std::string, std::size_t> column;
  for (std::size_t i = 0; i < rows[0].size(); ++i) column[rows[0][i]] = i;
  auto field = [&](IKSVariable* v) {
    _bstr_t name;
    v->GetName(name.GetAddress());
    auto it = column.find(U8(MakeJetName(name.View(), 64)));
    EXPECT_NE(it, column.end()) << U8(name.View());
    // A missing field has already been recorded as a failure. Falling back to column 0 avoids
    // reading past the end of the map.
    return it == column.end() ? std::size_t(0) : it->second;
  };
  const std::size_t sexField = field(sex), numberField = field(regNumber), subjectField = field(subject),
                    diagnosisField = field(diagnosis), birthField = field(birth);
  for (LONG c : {LONG(1), LONG(2), LONG(999), kCards}) {
    const auto& row = rows[std::size_t(c)];
    EXPECT_EQ(row[0], std::to_string(c));
    _variant_t v;
    sex->GetData(c, v.GetAddress());
    // The table holds the code of the choice, so it is compared with the stored number and not
    // with the value's text.
    EXPECT_EQ(row[sexField], std::to_string(v.lVal));
    v.Clear();
    subject->GetData(c, v.GetAddress());
    EXPECT_EQ(row[subjectField], std::to_string(v.lVal));
    v.Clear();
    diagnosis->GetData(c, v.GetAddress());
    EXPECT_EQ(row[diagnosisField], std::to_string(v.lVal));
    EXPECT_EQ(row[numberField], "№ " + std::to_string(c));
    // Only the length is checked: a date and time such as "1970-01-01 00:00:00" takes 19
    // characters.
    EXPECT_EQ(row[birthField].size(), 19u);
  }

  // The same cards through the ODBC driver; the key and the choice fields'
  // indexes lead to the rows.
  const Rows odbc = OdbcDump(db, U8(MakeJetName(cardsName.View(), 64)));
  ASSERT_EQ(odbc.size(), rows.size());
  for (std::size_t c : {std::size_t(1), std::size_t(kCards)}) {
    EXPECT_EQ(odbc[c][0], rows[c][0]);
    EXPECT_EQ(odbc[c][numberField], rows[c][numberField]);
    EXPECT_EQ(odbc[c][sexField], rows[c][sexField]);
  }
  const std::string walk = WalkIndexes(db, U8(MakeJetName(cardsName.View(), 64)));
  // The eight characters compared include the row count, so this text has to change together with
  // kCards.
  EXPECT_EQ(walk.substr(0, 8), "OK 2000 ") << walk;

  // Multiple-choice links: two per tenth card.
  _bstr_t contributingName;
  contributing->GetName(contributingName.GetAddress());
  // The two names are joined first and cleaned after, so the limit of 64 applies to the whole
  // table name. A multiple choice contributes the variable's name here, while the vector link
  // below uses the name of the matrix.
  const std::string linkTable = U8(MakeJetName(cardsName.Str() + u" & " + contributingName.Str(), 64));
  const Rows links = MdbExport(db, linkTable);
  ASSERT_EQ(links.size(), std::size_t(kCards / 10 * 2) + 1);
  // The first card with links is card 10, so its values 1 and 3 take the first two rows after the
  // header.
  EXPECT_EQ(links[1], (std::vector<std::string>{"10", "1"}));
  EXPECT_EQ(links[2], (std::vector<std::string>{"10", "3"}));

  // Vector links: cards to their yearly records, in the register's order.
  _bstr_t yearsName;
  years->GetName(yearsName.GetAddress());
  const Rows yearLinks = MdbExport(db, U8(MakeJetName(cardsName.Str() + u" & " + yearsName.Str(), 64)));
  ASSERT_EQ(yearLinks.size(), std::size_t(2 * kCards) + 1);
  for (LONG c : {LONG(1), LONG(1500)}) {
    for (LONG k = 1; k <= 2; ++k) {
      _variant_t v;
      yearly->GetDataByIndex(c, k, v.GetAddress());
      // Two rows per card after the header: card 1 has rows 1 and 2, card 1500 rows 2999 and 3000.
      // The index k passed to GetDataByIndex counts from 1 as well.
      const auto& row = yearLinks[std::size_t(2 * (c - 1) + k)];
      EXPECT_EQ(row[0], std::to_string(v.lVal));
      EXPECT_EQ(row[1], std::to_string(c));
    }
  }
}

}  // namespace
