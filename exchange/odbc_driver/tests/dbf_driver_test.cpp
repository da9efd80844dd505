// The dBase backend of our driver, on tables written by python3-dbf, read
// through unixODBC by pyodbc, isql and Sorrel (the importer's path).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "odbc_link/sorrel.h"
#include "odbc_test_env.h"

namespace {

using odbctest::Quote;

// All tests read one folder of tables, made once for the suite; tests that need other or damaged
// files write them to temporary folders of their own, so the shared tables stay as the script made
// them. The database handle belongs to a single test, because the framework builds a new fixture
// object for each.
class DbfDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    odbctest::UseTestConfiguration();
    dir_ = odbctest::MakeTempDir();
    auto r = odbctest::Run(odbctest::Python() + " " + odbctest::Script("make_dbf.py") + " " + Quote(dir_));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  static void TearDownTestSuite() { odbctest::RemoveTree(dir_); }

  // Runs after a failed ASSERT too, so a database opened by the test is still released. Tests that
  // open none, and the damage loop once it has reset the handle, leave null here.
  void TearDown() override { RQ_RemoveDatabase(db_); }

  // The message is copied into a string, so it no longer depends on the library's buffer. The
  // pointer starts as null, and a null text becomes an empty string, which makes the searches in
  // the tests fail instead of crashing.
  static std::string LastText() {
    const char* t = nullptr;
    RQ_GetLastError(&t);
    return t ? t : "";
  }

  // Opens the folder the way the importer does: complete the driver's
  // connection string, then open with the completed string as data source.
  void OpenLikeTheImporter(const std::string& folder) {
    std::string driverText = "Microsoft dBase Driver (*.dbf);DBQ=" + folder + ";";
    char completed[RQ_CONNECT_OUT_SIZE];
    ASSERT_EQ(RQ_SQLDriverConnect(driverText.c_str(), completed), 1) << LastText();
    std::string c = completed;
    // The completed string is cut at the semicolon before "Driver=". That semicolon is kept and
    // separates the folder from the driver: "ODBC;DefaultDir=/tmp/x" + ";Driver=..." +
    // "Database=/tmp/x;".
    std::size_t at = c.find(";Driver=");
    ASSERT_NE(at, std::string::npos) << c;
    // Something must stand before the driver part; a match at 0 would mean that the completed
    // string begins with the separator.
    ASSERT_NE(at, 0u);
    std::string connect = "ODBC;DefaultDir=" + folder + c.substr(at) + "Database=" + folder + ";";
    // The handle is returned through the fixture, since ASSERT macros need a function returning
    // void. The old value is overwritten, so a test that opens twice has to remove the first
    // database itself.
    db_ = RQ_CreateDatabase();
    ASSERT_EQ(RQ_OpenDatabase(completed, 0, 0, connect.c_str(), 1, db_), 1) << LastText();
  }

  static std::string dir_;
  RQ_Database* db_ = nullptr;
};

std::string DbfDriverTest::dir_;

TEST_F(DbfDriverTest, EveryValueAgreesWithAnIndependentReader) {
  auto r = odbctest::Run(odbctest::Python() + " " + odbctest::Script("compare_dbf.py") + " " + Quote(dir_));
  EXPECT_EQ(r.status, 0) << r.output;
  // The exit status alone would not show which tables were compared, so the line for each table is
  // looked for as well, with its row and column counts.
  EXPECT_NE(r.output.find("people: 3 rows, 6 columns agree"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("win: 2 rows, 2 columns agree"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("fox: 2 rows, 5 columns agree"), std::string::npos) << r.output;
}

TEST_F(DbfDriverTest, PyodbcSeesTypesNullsAndCyrillic) {
  std::string conn = "Driver={Microsoft dBase Driver (*.dbf)};DBQ=" + dir_;
  // The two statements name their tables differently, in brackets and as a bare upper-case word,
  // so this also covers finding win.dbf whatever the letter case.
  auto r = odbctest::Run(odbctest::Python() + " " + odbctest::Script("odbc_query.py") + " " + Quote(conn) +
                         " 'SELECT * FROM [people]' 'SELECT * FROM WIN'");
  ASSERT_EQ(r.status, 0) << r.output;
  // Pieces of the script's output. They pin the cases that are easily lost: a row of nulls after
  // its first column, a negative fraction, a date before 1900 and Cyrillic text from fields and a
  // memo.
  const char* expected[] = {
      R"([["NAME", "str"], ["AGE", "float"], ["WEIGHT", "float"], ["BORN", "date"], ["ALIVE", "bool"], ["NOTE", "str"]])",
      R"(["Иванов Пётр", 42.0, 72.5, "2001-05-17", true, "Длинная заметка Длинная)",
      R"(["Ann", null, null, null, null, null])",
      R"(["Сидорова", -7.0, -0.25, "1899-12-30", false, "короткая"])",
      R"([["CITY", "str"], ["CODE", "float"]], "rows": [["Ёлкино", 12345678.0], ["Москва", 0.0]])",
  };
  for (const char* e : expected) EXPECT_NE(r.output.find(e), std::string::npos) << e << "\n" << r.output;
  // Absence proves something only because the status and the expected rows were checked before;
  // empty output would pass this line too.
  EXPECT_EQ(r.output.find("Deleted"), std::string::npos) << "a deleted record was returned";
}

TEST_F(DbfDriverTest, IsqlReadsTheTable) {
  std::string conn = "Driver={Microsoft dBase Driver (*.dbf)};DBQ=" + dir_;
  // -k takes a full connection string in place of a data source name, -b drops the prompts, and -d
  // with -c gives delimited rows under a line of column names, so the whole output can be compared
  // exactly.
  auto r = odbctest::Run("echo 'SELECT * FROM [win]' | isql -b -d'|' -c -k " + Quote(conn));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "CITY|CODE\nЁлкино|12345678\nМосква|0\n");
}

// What tools ask before they read a table: isql's "help <table>" and
// pyodbc's columns(), statistics(), primaryKeys() and getTypeInfo() are
// answered from the table's header (no index, no key: empty listings with
// the standard columns), and a SELECT may name its columns.
TEST_F(DbfDriverTest, CatalogueFunctionsAnswerFromTheTableHeader) {
  std::string conn = "Driver={Microsoft dBase Driver (*.dbf)};DBQ=" + dir_;
  auto r = odbctest::Run("echo 'help win' | isql -b -d'|' -k " + Quote(conn));
  ASSERT_EQ(r.status, 0) << r.output;
  // The fields follow the column order of SQLColumns, with the folder as catalogue and an empty
  // schema. CITY has 20 characters but a buffer length of 60, three bytes for each character; CODE
  // has radix 10 and no octet length.
  EXPECT_EQ(r.output, dir_ + "||win|CITY|12|VARCHAR|20|60|||1|||12||60|1|YES\n" + dir_ +
                          "||win|CODE|8|DOUBLE|8|8|0|10|1|||8|||2|YES\n");

  // The columns are asked for in another order and letter case than the table has. The result must
  // keep the order of the request but give the names as the table spells them.
  r = odbctest::Run(odbctest::Python() + " " + odbctest::Script("odbc_catalog.py") + " " + Quote(conn) +
                    " people 'weight, Name, born'");
  ASSERT_EQ(r.status, 0) << r.output;
  const char* expected[] = {
      R"({"columns": [["NAME", 12, "VARCHAR", 12, null, 1], ["AGE", 8, "DOUBLE", 3, 0, 2], )"
      R"(["WEIGHT", 8, "DOUBLE", 6, 2, 3], ["BORN", 91, "DATE", 10, null, 4], ["ALIVE", -7, "BIT", 1, 0, 5], )"
      R"(["NOTE", -1, "LONGVARCHAR", 65535, null, 6]]})",
      R"({"statistics": ["table_cat", "table_schem", "table_name", "non_unique", "index_qualifier", "index_name", )"
      R"("type", "ordinal_position", "column_name", "asc_or_desc", "cardinality", "pages", "filter_condition"], )"
      R"("rows": []})",
      R"({"primaryKeys": ["table_cat", "table_schem", "table_name", "column_name", "key_seq", "pk_name"], "rows": []})",
      R"({"typeInfo": [["BIT", -7], ["LONGVARCHAR", -1], ["INTEGER", 4], ["DOUBLE", 8], ["VARCHAR", 12], )"
      R"(["DATE", 91], ["TIMESTAMP", 93]]})",
      R"({"select": ["WEIGHT", "NAME", "BORN"], "rows": [[72.5, "Иванов Пётр", "2001-05-17"], [null, "Ann", null], )"
      R"([-0.25, "Сидорова", "1899-12-30"]]})",
  };
  for (const char* e : expected) EXPECT_NE(r.output.find(e), std::string::npos) << e << "\n" << r.output;

  // A pattern of tables and of columns; a table that cannot be read is
  // reported with its name and reason.
  r = odbctest::Run(odbctest::Python() + " -c " +
                    Quote("import pyodbc,sys; c=pyodbc.connect(sys.argv[1]).cursor(); "
                          "print([(x.table_name, x.column_name) for x in c.columns(table='%o%', column='_A%')])") +
                    " " + Quote(conn));
  // "%o%" matches fox and people but not win; "_A%" wants exactly one character before the A, so
  // LABEL, RATIO and NAME match while AGE does not.
  EXPECT_EQ(r.output, "[('fox', 'LABEL'), ('fox', 'RATIO'), ('people', 'NAME')]\n");
  std::string bad = odbctest::MakeTempDir();
  // 40 bytes hold the 32-byte fixed header and only 8 bytes of the first field's description, so
  // the header length stored in the file points past its end.
  odbctest::WriteFile(bad + "/medik.dbf", odbctest::ReadFile(dir_ + "/win.dbf").substr(0, 40));
  r = odbctest::Run(odbctest::Python() + " " + odbctest::Script("odbc_catalog.py") + " " +
                    Quote("Driver={Microsoft dBase Driver (*.dbf)};DBQ=" + bad) + " medik '*'");
  // The state is HY000 here because pyodbc works in ODBC 3 mode; the tests that go through Sorrel
  // see the same class of error as S1000.
  EXPECT_NE(r.output.find(R"({"error": ["HY000", )"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("table medik.dbf cannot be read: the header length does not fit the file"),
            std::string::npos) << r.output;
  odbctest::RemoveTree(bad);
}

TEST_F(DbfDriverTest, ImporterPathGivesOdbc2TypesFullLengthsAndNulls) {
  OpenLikeTheImporter(dir_);

  RQ_TablesList* list = RQ_OpenTablesList(db_, "TABLE");
  ASSERT_NE(list, nullptr) << LastText();
  std::string names;
  for (; !RQ_IsEOFTablesList(list); RQ_MoveNextTablesList(list)) {
    EXPECT_EQ(RQ_TableOwnerIsEmpty(list), 1);
    names += std::string(RQ_GetTableName(list)) + ";";
  }
  RQ_CloseTablesList(list);
  // One string checks the number of tables, their names and their order together.
  EXPECT_EQ(names, "fox;people;win;");

  // The last argument limits the bytes per value: 5 leaves room for 4 bytes of text and the
  // terminating zero.
  RQ_BulkSet* set = RQ_OpenBulkSet(db_, "SELECT * FROM [people]", 5);
  ASSERT_NE(set, nullptr) << LastText();
  ASSERT_EQ(RQ_GetBulkSetFieldCount(set), 6);
  // ODBC 2 type codes: the date is 9 here, where the catalogue test gets 91 in ODBC 3 mode.
  // Likewise the date-time of the FoxPro table below is 11, not 93.
  const int16_t types[] = {12, 8, 8, 9, -7, -1};
  for (int i = 0; i < 6; ++i) {
    int16_t t = 0;
    RQ_GetBulkSetFieldInfo(set, i, &t);
    EXPECT_EQ(t, types[i]) << "column " << i;
  }
  // Both helpers capture the set by reference and fetch the buffer at each call, so they follow
  // every move to another row and also serve the second set opened below. Index 0 is the length of
  // the current row's value.
  auto text = [&](int c) { return std::string(static_cast<const char*>(RQ_GetBulkSet_rgData(set, c))); };
  auto length = [&](int c) { return RQ_GetBulkSet_rgLength(set, c)[0]; };

  // Cut to 4 bytes, full lengths reported (UTF-8 bytes).
  EXPECT_EQ(length(0), static_cast<int32_t>(std::strlen("Иванов Пётр")));
  // A Cyrillic letter takes two bytes in UTF-8, so the 4 bytes kept are "Ив", while the full
  // length is 21: ten letters and a space.
  EXPECT_EQ(text(0), std::string("Иванов Пётр").substr(0, 4));
  EXPECT_EQ(text(1), "42");
  EXPECT_EQ(length(2), 4);
  EXPECT_EQ(text(2), "72.5");
  auto born = *static_cast<const RQ_Timestamp*>(RQ_GetBulkSet_rgDateTime(set, 3));
  EXPECT_EQ(born.year, 2001);
  EXPECT_EQ(born.month, 5);
  EXPECT_EQ(born.day, 17);
  EXPECT_EQ(text(4), "1");
  // The phrase is 30 bytes long and stands 20 times in the memo; the space at the very end is not
  // returned, which leaves 599.
  EXPECT_EQ(length(5), static_cast<int32_t>(std::strlen("Длинная заметка ")) * 20 - 1);

  ASSERT_EQ(RQ_MoveNextBulkSet(set), 1) << LastText();
  EXPECT_EQ(text(0), "Ann");
  EXPECT_EQ(RQ_GetBulkSetRowStatus(set, 1), 0);
  for (int c = 1; c < 6; ++c) EXPECT_EQ(length(c), RQ_NULL_DATA) << "column " << c;

  ASSERT_EQ(RQ_MoveNextBulkSet(set), 1) << LastText();  // the deleted record is skipped
  EXPECT_EQ(length(0), static_cast<int32_t>(std::strlen("Сидорова")));
  EXPECT_EQ(text(4), "0");
  // Stepping past the last row still counts as success; the end shows only in the EOF question
  // that follows.
  ASSERT_EQ(RQ_MoveNextBulkSet(set), 1);
  EXPECT_EQ(RQ_IsEOFBulkSet(set), 1);
  RQ_CloseBulkSet(set);

  // FoxPro kinds: integer, double, currency and date-time.
  set = RQ_OpenBulkSet(db_, "SELECT * FROM FOX", 40);
  ASSERT_NE(set, nullptr) << LastText();
  const int16_t foxTypes[] = {12, 4, 8, 8, 11};
  for (int i = 0; i < 5; ++i) {
    int16_t t = 0;
    RQ_GetBulkSetFieldInfo(set, i, &t);
    EXPECT_EQ(t, foxTypes[i]) << "column " << i;
  }
  EXPECT_EQ(text(0), "Щука");
  EXPECT_EQ(text(1), "-5");
  EXPECT_EQ(text(3), "12.3456");
  auto stamp = *static_cast<const RQ_Timestamp*>(RQ_GetBulkSet_rgDateTime(set, 4));
  EXPECT_EQ(stamp.day, 29);
  EXPECT_EQ(stamp.hour, 13);
  EXPECT_EQ(stamp.second, 10);
  RQ_CloseBulkSet(set);
}

TEST_F(DbfDriverTest, OtherStatementsAndMissingThingsGiveClearErrors) {
  // Sorrel works in ODBC 2 mode, so the driver manager reports the ODBC 2
  // states of the driver's SQLSTATEs.
  OpenLikeTheImporter(dir_);
  struct Case {
    const char* sql;
    const char* state;
  } cases[] = {
      {"SELECT * FROM [nothing]", "S0002"},  // 42S02
      {"INSERT INTO [people] VALUES(1)", "S1C00"},  // HYC00
      {"DELETE FROM people", "37000"},  // 42000
      {"SELECT name, nothing FROM people", "S0022"},  // 42S22
      {"SELECT name, FROM people", "37000"},
      {"SELECT * FROM [people", "37000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RQ_OpenBulkSet(db_, c.sql, 40), nullptr) << c.sql;
    // Null is passed when just the code is wanted and not the text.
    EXPECT_EQ(RQ_GetLastError(nullptr), -1);
    EXPECT_NE(LastText().find(c.state), std::string::npos) << c.sql << ": " << LastText();
  }
  char out[RQ_CONNECT_OUT_SIZE];
  std::string missing = "Microsoft dBase Driver (*.dbf);DBQ=" + dir_ + "/no-such-folder;";
  // A folder that does not exist is refused while connecting, before any statement. 08001 is
  // spelled the same in ODBC 2 and 3.
  EXPECT_EQ(RQ_SQLDriverConnect(missing.c_str(), out), 0);
  EXPECT_NE(LastText().find("08001"), std::string::npos) << LastText();
}

// Tables of Russian names in CP866 and in CP1251 under each language driver
// mark: a mark that names a code page decides it, and without one (0) the
// text itself shows its code page; every text agrees with Python's decoding
// of the same bytes (codepage_marks.py).
TEST_F(DbfDriverTest, CodePageMarkOrTheTextChoosesTheDecoding) {
  std::string folder = odbctest::MakeTempDir();
  auto r = odbctest::Run(odbctest::Python() + " " + odbctest::Script("codepage_marks.py") + " " + Quote(folder));
  EXPECT_EQ(r.status, 0) << r.output;
  // Each name gives the encoding of the bytes and then the mark in hex. In w866_57 the mark wins
  // and CP866 bytes are read as cp1251; the two _00 files have the same mark and differ by their
  // text alone.
  const char* expected[] = {"w866_57: 12 rows read as cp1251", "w866_c9: 12 rows read as cp1251",
                            "w866_65: 12 rows read as cp866",  "w866_26: 12 rows read as cp866",
                            "w866_00: 12 rows read as cp866",  "w1251_57: 12 rows read as cp1251",
                            "w1251_c9: 12 rows read as cp1251", "w1251_65: 12 rows read as cp866",
                            "w1251_26: 12 rows read as cp866", "w1251_00: 12 rows read as cp1251"};
  for (const char* e : expected) EXPECT_NE(r.output.find(e), std::string::npos) << e << "\n" << r.output;
  odbctest::RemoveTree(folder);
}

// A table file damaged in one way; the read must fail with a format error
// and nothing worse.
struct Damage {
  const char* name;
  // The file's bytes come by value, so each damage edits its own copy and the good original serves
  // the next one.
  std::string (*apply)(std::string);
};

// Shifting puts the low byte first whatever the machine's byte order: 0x7FFFFFFF becomes FF FF FF
// 7F.
std::string Le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// The offsets are those of the dBase header: version at 0, record count at 4, header length at 8,
// record length at 10, and from 32 the first field, with its type at 11 and its length at 16.
// Replacements keep the file size, so the rest stays in place. A record of win.dbf takes 29 bytes
// (delete flag, 20 and 8), so cutting 30 loses more than an end mark. Strings with a zero byte
// need an explicit length.
const Damage kDamages[] = {
    {"empty", [](std::string) { return std::string(); }},
    {"header cut", [](std::string s) { return s.substr(0, 20); }},
    {"records cut", [](std::string s) { return s.substr(0, s.size() - 30); }},
    {"record count lies",
     [](std::string s) { return s.replace(4, 4, Le32(0x7FFFFFFF)); }},
    {"header length past the end",
     [](std::string s) { return s.replace(8, 2, std::string("\xff\xff", 2)); }},
    {"record length too small", [](std::string s) { return s.replace(10, 2, std::string("\x05\x00", 2)); }},
    {"no end of the field list",
     [](std::string s) {
       // The search starts after the fixed header, where a byte of value 0x0D could be part of a
       // number.
       std::size_t end = s.find('\x0d', 32);
       s[end] = 'X';
       return s;
     }},
    {"unknown version", [](std::string s) { return s.replace(0, 1, "\x07"); }},
    {"unreadable field type", [](std::string s) { return s.replace(32 + 11, 1, "V"); }},
    {"field of length zero", [](std::string s) { return s.replace(32 + 16, 1, std::string(1, '\0')); }},
};

TEST_F(DbfDriverTest, DamagedFilesGiveAFormatErrorNotACrash) {
  std::string good = odbctest::ReadFile(dir_ + "/win.dbf");
  // The edits reach into the first field's description, which ends at byte 64; on a shorter file
  // replace() could throw.
  ASSERT_GT(good.size(), 64u);
  std::string bad = odbctest::MakeTempDir();
  for (const auto& d : kDamages) {
    odbctest::WriteFile(bad + "/t.dbf", d.apply(good));
    // Opening the folder has to succeed even with a damaged table in it; the error is expected
    // from the statement.
    OpenLikeTheImporter(bad);
    EXPECT_EQ(RQ_OpenBulkSet(db_, "SELECT * FROM [t]", 40), nullptr) << d.name;
    EXPECT_EQ(RQ_GetLastError(nullptr), -1) << d.name;
    EXPECT_NE(LastText().find("S1000"), std::string::npos) << d.name << ": " << LastText();
    EXPECT_NE(LastText().find("cannot be read"), std::string::npos) << d.name << ": " << LastText();
    // Released here because the next round stores a new handle; the null keeps TearDown from
    // releasing the last one twice.
    RQ_RemoveDatabase(db_);
    db_ = nullptr;
  }
  // A memo table without its memo file.
  odbctest::WriteFile(bad + "/m.dbf", odbctest::ReadFile(dir_ + "/people.dbf"));
  // Only the .dbf of people was copied, and its NOTE column is a memo.
  OpenLikeTheImporter(bad);
  EXPECT_EQ(RQ_OpenBulkSet(db_, "SELECT * FROM [m]", 40), nullptr);
  EXPECT_NE(LastText().find("memo file is missing"), std::string::npos) << LastText();
  odbctest::RemoveTree(bad);
}

TEST_F(DbfDriverTest, NullFlagsOfFoxProFieldsGiveNull) {
  // python3-dbf writes no null bits, so set the bit of the first nullable
  // field (LABEL) of the first record by hand.
  std::string fox = odbctest::ReadFile(dir_ + "/fox.dbf");
  // Both lengths are 16-bit, low byte first. The casts matter: where char is signed, a byte from
  // 0x80 up would extend its sign and spoil the sum.
  uint32_t headerLength = static_cast<uint8_t>(fox[8]) | (static_cast<uint8_t>(fox[9]) << 8);
  uint32_t recordLength = static_cast<uint8_t>(fox[10]) | (static_cast<uint8_t>(fox[11]) << 8);
  // The first record starts right after the header, so this index is its last byte, which holds
  // the null flags; bit 0 belongs to LABEL.
  fox[headerLength + recordLength - 1] |= 1;
  std::string bad = odbctest::MakeTempDir();
  odbctest::WriteFile(bad + "/fox.dbf", fox);
  OpenLikeTheImporter(bad);
  RQ_BulkSet* set = RQ_OpenBulkSet(db_, "SELECT * FROM [fox]", 40);
  ASSERT_NE(set, nullptr) << LastText();
  EXPECT_EQ(RQ_GetBulkSet_rgLength(set, 0)[0], RQ_NULL_DATA);
  // The neighbouring integer keeps its value, so the bit makes only its own field null.
  EXPECT_STREQ(static_cast<const char*>(RQ_GetBulkSet_rgData(set, 1)), "-5");
  RQ_CloseBulkSet(set);
  odbctest::RemoveTree(bad);
}

}  // namespace
