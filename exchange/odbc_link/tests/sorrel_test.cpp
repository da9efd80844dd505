// Sorrel against an independent peer: unixODBC with the SQLite ODBC driver,
// on databases made by the sqlite3 tool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "odbc_link/sorrel.h"
#include "odbc_test_env.h"

namespace {

// Gives each test its own temporary directory with a fresh database file and an unopened
// RQ_Database. Tests that need a connection call Open themselves.
class SorrelTest : public ::testing::Test {
 protected:
  // Runs once before the first test, so the drivers and data sources looked up are those of the
  // test configuration.
  static void SetUpTestSuite() { odbctest::UseTestConfiguration(); }

  void SetUp() override {
    dir_ = odbctest::MakeTempDir();
    file_ = dir_ + "/people.db";
    auto r = odbctest::Run("sqlite3 " + odbctest::Quote(file_) + " " + odbctest::Quote(R"(
      CREATE TABLE people(id INTEGER, name TEXT, born DATE, weight DOUBLE, stamp TIMESTAMP);
      INSERT INTO people VALUES(1, 'Иванов', '2001-05-17', 72.5, '2001-05-17 10:20:30');
      INSERT INTO people VALUES(2, 'Ann', NULL, NULL, NULL);
      INSERT INTO people VALUES(3, 'A name of thirty-two characters.', '1899-12-30', -1.25, NULL);
      CREATE TABLE visits(person INTEGER, day DATE);
    )"));
    ASSERT_EQ(r.status, 0) << r.output;
    db_ = RQ_CreateDatabase();
    ASSERT_NE(db_, nullptr);
  }

  // Removing the object also closes a connection left open, so the database file is released
  // before its directory is deleted. It accepts the null pointer left when SetUp stops early.
  void TearDown() override {
    RQ_RemoveDatabase(db_);
    odbctest::RemoveTree(dir_);
  }

  // A failed assertion here leaves only this helper; the test that called it goes on.
  void Open() {
    std::string connect = "ODBC;Driver=SQLite3;Database=" + file_;
    ASSERT_EQ(RQ_OpenDatabase(nullptr, 0, 0, connect.c_str(), 1, db_), 1) << LastText();
  }

  // Copies the text, because the pointer holds only until the next call. Reading does not clear
  // the record, so the code may be checked before or after.
  static std::string LastText() {
    const char* t = nullptr;
    RQ_GetLastError(&t);
    return t ? t : "";
  }

  std::string dir_, file_;
  RQ_Database* db_ = nullptr;
};

TEST_F(SorrelTest, DriversAndDataSourcesMatchExactly) {
  EXPECT_EQ(RQ_SQLDrivers("SQLite3"), 1);
  EXPECT_EQ(RQ_SQLDrivers("Microsoft Excel Driver (*.xls)"), 1);
  // Differs from the name above only in the case of the extension, which is enough to miss. The
  // next check shows that the beginning of a name does not match either.
  EXPECT_EQ(RQ_SQLDrivers("Microsoft Excel Driver (*.XLS)"), 0);
  EXPECT_EQ(RQ_SQLDrivers("SQLite"), 0);
  EXPECT_EQ(RQ_SQLDataSources("Excel Files"), 1);
  EXPECT_EQ(RQ_SQLDataSources("excel files"), 0);
  EXPECT_EQ(RQ_SQLDataSources("Файлы Excel"), 0);
}

TEST_F(SorrelTest, OpenNeedsTheOdbcPrefixAndReportsDriverErrors) {
  std::string noPrefix = "Driver=SQLite3;Database=" + file_;
  EXPECT_EQ(RQ_OpenDatabase(nullptr, 0, 0, noPrefix.c_str(), 1, db_), 0);
  // A missing prefix is a refusal and not a failure, so no code is recorded.
  EXPECT_EQ(RQ_GetLastError(nullptr), 0);
  EXPECT_EQ(RQ_IsOpen(db_), 0);

  // Nothing follows the prefix, so the driver manager receives just "DSN=No such source". It
  // answers with state IM002, data source not found.
  EXPECT_EQ(RQ_OpenDatabase("No such source", 0, 0, "ODBC;", 1, db_), 0);
  EXPECT_EQ(RQ_GetLastError(nullptr), -1);
  EXPECT_NE(LastText().find("IM002"), std::string::npos) << LastText();
  EXPECT_EQ(RQ_IsOpen(db_), 0);

  Open();
  EXPECT_EQ(RQ_IsOpen(db_), 1);
  RQ_CloseDatabase(db_);
  EXPECT_EQ(RQ_IsOpen(db_), 0);
  RQ_CloseDatabase(db_);  // closing again is allowed
  Open();                 // and the object is reused
}

TEST_F(SorrelTest, DataSourceNameIsJoinedWithASeparator) {
  // "ODBC;DBQ=x" and the data source give "DBQ=x;DSN=..."; the driver manager
  // finds no such source, so the separator made "DSN" a keyword of its own.
  EXPECT_EQ(RQ_OpenDatabase("Missing", 0, 0, "ODBC;Database=x", 1, db_), 0);
  // Without the separator the string would read "Database=xDSN=Missing" and name no data source at
  // all.
  EXPECT_NE(LastText().find("IM002"), std::string::npos) << LastText();
}

TEST_F(SorrelTest, DriverConnectReturnsTheCompletedString) {
  char out[RQ_CONNECT_OUT_SIZE];
  // Filled with a visible character, so that the search below depends on the terminator the call
  // writes.
  std::memset(out, 'x', sizeof out);
  std::string text = "SQLite3;Database=" + file_ + ";";
  ASSERT_EQ(RQ_SQLDriverConnect(text.c_str(), out), 1) << LastText();
  EXPECT_NE(std::string(out).find("Database=" + file_), std::string::npos) << out;

  // The driver manager rejects the unknown name, and its message has to reach the caller through
  // the error text.
  EXPECT_EQ(RQ_SQLDriverConnect("No Such Driver;Database=x;", out), 0);
  EXPECT_EQ(RQ_GetLastError(nullptr), -1);
  EXPECT_NE(LastText().find("No Such Driver"), std::string::npos) << LastText();
}

TEST_F(SorrelTest, LongCompletedStringIsNeverCut) {
  // A database path of some 480 bytes: the completed string (the path and
  // the driver's options) does not fit 500 bytes, so the call fails instead
  // of cutting the path.
  std::string deep = dir_;
  while (deep.size() < 470) deep += "/каталог";
  // Each added part is 15 bytes, a slash and seven letters of two bytes, so the path ends between
  // 470 and 484 bytes when the temporary directory itself is shorter than that.
  ASSERT_EQ(odbctest::Run("mkdir -p " + odbctest::Quote(deep)).status, 0);
  std::string db = deep + "/x.db";
  ASSERT_EQ(odbctest::Run("sqlite3 " + odbctest::Quote(db) + " 'CREATE TABLE t(a)'").status, 0);
  std::string text = "SQLite3;Database=" + db + ";";
  char out[RQ_CONNECT_OUT_SIZE];
  // The connection itself succeeds here; it is the copy into the fixed buffer that is refused,
  // with the state in the text.
  EXPECT_EQ(RQ_SQLDriverConnect(text.c_str(), out), 0);
  EXPECT_NE(LastText().find("01004"), std::string::npos) << LastText();

  std::string big(4096, '\0');
  int32_t needed = 0;
  // The same text with a buffer of 4096 bytes succeeds and returns the path whole.
  ASSERT_EQ(RQ_SQLDriverConnectEx(text.c_str(), big.data(), static_cast<int32_t>(big.size()), &needed), 1);
  // The reported size counts the terminator, hence one more than strlen.
  EXPECT_EQ(static_cast<std::size_t>(needed), std::strlen(big.c_str()) + 1);
  EXPECT_NE(std::string(big.c_str()).find(db), std::string::npos);
}

// The driver gives no schema for its tables, which has to arrive as an empty text and not as a
// null pointer. The names come in the order of SQLTables, sorted by name within one type.
TEST_F(SorrelTest, TablesListWalksEveryTableWithAnEmptyOwner) {
  Open();
  RQ_TablesList* list = RQ_OpenTablesList(db_, "TABLE");
  ASSERT_NE(list, nullptr) << LastText();
  std::string names;
  while (!RQ_IsEOFTablesList(list)) {
    EXPECT_EQ(RQ_TableOwnerIsEmpty(list), 1);
    EXPECT_STREQ(RQ_GetTableOwner(list), "");
    names += std::string(RQ_GetTableName(list)) + ";";
    EXPECT_EQ(RQ_MoveNextTablesList(list), 1);
  }
  EXPECT_EQ(names, "people;visits;");
  EXPECT_EQ(RQ_MoveNextTablesList(list), 1);  // at the end it stays there
  EXPECT_EQ(RQ_IsEOFTablesList(list), 1);
  RQ_CloseTablesList(list);
  // Closing a null list is allowed and does nothing.
  RQ_CloseTablesList(nullptr);
}

TEST_F(SorrelTest, BulkSetReadsTypesValuesNullsAndCutTexts) {
  Open();
  // A width of 8 leaves 7 bytes for text and one for the terminator, which the name column exceeds
  // in rows 1 and 3.
  RQ_BulkSet* set = RQ_OpenBulkSet(db_, "SELECT id, name, born, weight, stamp FROM people ORDER BY id", 8);
  ASSERT_NE(set, nullptr) << LastText();
  ASSERT_EQ(RQ_GetBulkSetFieldCount(set), 5);

  // One shared name buffer, refilled by each call. ODBC 2 types for dates.
  int16_t type = 0;
  const char* first = RQ_GetBulkSetFieldInfo(set, 0, &type);
  EXPECT_STREQ(first, "id");
  EXPECT_EQ(type, 4);
  const char* second = RQ_GetBulkSetFieldInfo(set, 1, &type);
  // Equal pointers show that the second call reused the buffer, so the name read first has changed
  // as well.
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "name");
  RQ_GetBulkSetFieldInfo(set, 2, &type);
  EXPECT_EQ(type, 9);
  RQ_GetBulkSetFieldInfo(set, 3, &type);
  EXPECT_EQ(type, 8);
  RQ_GetBulkSetFieldInfo(set, 4, &type);
  EXPECT_EQ(type, 11);
  // The set has columns 0 to 4, so 5 is the first index out of range. It is reported as
  // SQL_INVALID_HANDLE, which is -2.
  EXPECT_EQ(RQ_GetBulkSetFieldInfo(set, 5, &type), nullptr);
  EXPECT_EQ(RQ_GetLastError(nullptr), -2);

  // These helpers ask for the buffers anew on each use, so they show the row the set stands on.
  // They copy the value, which therefore outlasts the next move.
  auto text = [&](int col) { return std::string(static_cast<const char*>(RQ_GetBulkSet_rgData(set, col))); };
  auto length = [&](int col) { return RQ_GetBulkSet_rgLength(set, col)[0]; };
  auto stamp = [&](int col) { return *static_cast<const RQ_Timestamp*>(RQ_GetBulkSet_rgDateTime(set, col)); };

  // Row 1: "Иванов" is 12 bytes, cut to 7 (half a letter is kept as a byte).
  // The driver marks the row whose text was cut (SQL_ROW_SUCCESS_WITH_INFO).
  ASSERT_EQ(RQ_IsEOFBulkSet(set), 0);
  EXPECT_EQ(RQ_GetBulkSetRowStatus(set, 1), 6);
  EXPECT_EQ(text(0), "1");
  EXPECT_EQ(length(1), 12);
  EXPECT_EQ(text(1), std::string("Иванов").substr(0, 7));
  RQ_Timestamp born = stamp(2);
  EXPECT_EQ(born.year, 2001);
  EXPECT_EQ(born.month, 5);
  EXPECT_EQ(born.day, 17);
  // A column declared DATE is read through the same structure as a timestamp, with its time part
  // at zero.
  EXPECT_EQ(born.hour, 0);
  EXPECT_EQ(text(3), "72.5");
  RQ_Timestamp at = stamp(4);
  EXPECT_EQ(at.year, 2001);
  EXPECT_EQ(at.hour, 10);
  EXPECT_EQ(at.minute, 20);
  EXPECT_EQ(at.second, 30);

  // Row 2: NULLs.
  ASSERT_EQ(RQ_MoveNextBulkSet(set), 1) << LastText();
  ASSERT_EQ(RQ_IsEOFBulkSet(set), 0);
  // Nothing was cut in this row, so the status goes back to 0 (SQL_ROW_SUCCESS) and does not keep
  // the 6 of the row before.
  EXPECT_EQ(RQ_GetBulkSetRowStatus(set, 1), 0);
  EXPECT_EQ(text(1), "Ann");
  EXPECT_EQ(length(1), 3);
  EXPECT_EQ(length(2), RQ_NULL_DATA);
  EXPECT_EQ(length(3), RQ_NULL_DATA);
  EXPECT_EQ(length(4), RQ_NULL_DATA);

  // Row 3: a 32-byte text reports its full length.
  ASSERT_EQ(RQ_MoveNextBulkSet(set), 1) << LastText();
  EXPECT_EQ(length(1), 32);
  EXPECT_EQ(text(1), "A name ");
  EXPECT_EQ(stamp(2).year, 1899);
  EXPECT_EQ(text(3), "-1.25");

  // The move past the last row succeeds; only the check for the end tells that there is no row.
  ASSERT_EQ(RQ_MoveNextBulkSet(set), 1);
  EXPECT_EQ(RQ_IsEOFBulkSet(set), 1);
  RQ_CloseBulkSet(set);
  RQ_CloseBulkSet(nullptr);
}

// Checks the error record over a series of calls: filled by a failure, emptied by the next
// success, and filled again once the database is closed.
TEST_F(SorrelTest, FailuresComeBackAsCodeAndText) {
  Open();
  EXPECT_EQ(RQ_OpenBulkSet(db_, "SELECT * FROM [missing]", 40), nullptr);
  EXPECT_EQ(RQ_GetLastError(nullptr), -1);
  EXPECT_NE(LastText().find("missing"), std::string::npos) << LastText();

  EXPECT_EQ(RQ_ExecuteSQL("INSERT INTO nowhere VALUES(1)", db_), 0);
  EXPECT_EQ(RQ_GetLastError(nullptr), -1);
  EXPECT_NE(LastText().find("nowhere"), std::string::npos) << LastText();

  // A successful call clears the record.
  EXPECT_EQ(RQ_ExecuteSQL("INSERT INTO visits VALUES(1, '2020-01-02')", db_), 1);
  EXPECT_EQ(RQ_GetLastError(nullptr), 0);
  EXPECT_EQ(LastText(), "");

  // After closing, the calls are turned down before they reach the driver. The code checked at the
  // end belongs to the last of the three.
  RQ_CloseDatabase(db_);
  EXPECT_EQ(RQ_ExecuteSQL("SELECT 1", db_), 0);
  EXPECT_EQ(RQ_OpenBulkSet(db_, "SELECT 1", 40), nullptr);
  EXPECT_EQ(RQ_OpenTablesList(db_, "TABLE"), nullptr);
  EXPECT_NE(RQ_GetLastError(nullptr), 0);
}

// Covers names in brackets with a space and non-ASCII letters, a doubled quote standing for one,
// and a number written as 5.e-002, which is 5 times 10 to the power -2 and reads back as 0.05.
TEST_F(SorrelTest, ExecuteSqlWritesWhatTheBracketedStatementsSay) {
  Open();
  ASSERT_EQ(RQ_ExecuteSQL("CREATE TABLE [Лист 1]([Фамилия] TEXT,[n] double)", db_), 1) << LastText();
  ASSERT_EQ(RQ_ExecuteSQL("INSERT INTO [Лист 1] VALUES('O''Hara',5.e-002)", db_), 1) << LastText();
  RQ_BulkSet* set = RQ_OpenBulkSet(db_, "SELECT * FROM [Лист 1]", 40);
  ASSERT_NE(set, nullptr) << LastText();
  EXPECT_STREQ(static_cast<const char*>(RQ_GetBulkSet_rgData(set, 0)), "O'Hara");
  EXPECT_STREQ(static_cast<const char*>(RQ_GetBulkSet_rgData(set, 1)), "0.05");
  RQ_CloseBulkSet(set);
}

}  // namespace
