// The Jet 4 writer against the independent readers: mdbtools (mdb-ver,
// mdb-tables, mdb-schema, mdb-export, mdb-count), its ODBC driver through
// pyodbc, and index_walk.py, which searches the index trees the way a reader
// that uses indexes does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../../platform/files/tests/small_filesystem.h"
#include "files/failure_points.h"
#include "files/file_ops.h"
#include "files/system_error.h"
#include "jet/jet_writer.h"
#include "mdb_tools.h"
#include "text/text.h"

namespace fs = std::filesystem;
using namespace jet;
using namespace jet_test;

namespace {

std::string U8(std::u16string_view s) { return text::Utf16ToUtf8(s); }

Column Col(const char16_t* name, ColumnType type, int length = 255, bool autoNumber = false) {
  Column c;
  c.name = name;
  c.type = type;
  c.textLength = length;
  c.autoNumber = autoNumber;
  return c;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class JetWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("jet_writer_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  int FilesInDir() const { return int(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }
  fs::path dir_;
};

TEST(JetText, CompressionOnlyWhereItGains) {
  struct Case {
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {u"", ""},
      {u"abc", std::string("\xFF\xFE" "abc", 5)},
      {u"ж", std::string("\x36\x04", 2)},                       // no gain: plain UCS-2
      {u"Жук", std::string("\x16\x04\x43\x04\x3A\x04", 6)},    // all two-byte characters
      {u"ab\u0100", std::string("a\0b\0\0\x01", 6)},             // a zero low byte: never compressed
      {u"abcdЖefgh", std::string("\xFF\xFE" "abcd\0\x16\x04\0efgh", 14)},
      {u"Ёж", std::string("\x01\x04\x36\x04", 4)},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeText(c.text, true), c.bytes) << U8(c.text);
  EXPECT_EQ(EncodeText(u"abc", false), std::string("a\0b\0c\0", 6));
}

// One table with every column type the export uses, NULLs in each, Cyrillic
// names and values, memos inline, on a long-value page and chained over
// several pages.
TEST_F(JetWriterTest, EveryTypeReadsBackThroughMdbtoolsAndOdbc) {
  const std::string db = Path("types.mdb");
  const std::u16string longMemo = [] {
    std::u16string s;
    for (int i = 0; i < 3000; ++i) s += (i % 7 == 0) ? u'\n' : char16_t(u'а' + i % 32);
    return s;
  }();  // 3000 characters, 6000 bytes: a chain of long-value pages
  const std::u16string midMemo(1500, u'q');
  const std::u16string text255 = std::u16string(254, u'ы') + u"Z";
  std::u16string asciiMemo;  // compressed: 900 characters in about 900 bytes, on a long-value page
  for (int i = 0; i < 100; ++i) asciiMemo += u"line " + text::Utf8ToUtf16(std::to_string(1000 + i)).substr(1) + u"\n";
  {
    Writer w(db);
    const int t = w.AddTable(u"Типы данных", {Col(u"Номер документа", ColumnType::Long, 255, true),
                                               Col(u"Целое", ColumnType::Long), Col(u"Вещественное", ColumnType::Double),
                                               Col(u"Дата", ColumnType::DateTime), Col(u"Текст", ColumnType::Text),
                                               Col(u"Примечание", ColumnType::Memo)});
    w.AddPrimaryKey(t, 0, u"Номер_документа");
    const std::vector<std::vector<Value>> rows = {
        {Null{}, std::int32_t(42), 2.5, 36892.0 + 0.5, std::u16string(u"Иванов Иван"), std::u16string(u"кратко")},
        {Null{}, std::int32_t(INT_MIN), -0.125, 2.0, text255, longMemo},
        {Null{}, std::int32_t(INT_MAX), 1e300, 45000.75, std::u16string(u"Mixed Текст 123"), midMemo},
        {Null{}, Null{}, Null{}, Null{}, Null{}, Null{}},
        {Null{}, std::int32_t(-7), 0.0, 0.0, std::u16string(u"\"quoted\", comma"), std::u16string()},
        {Null{}, std::int32_t(0), 1.0 / 3, 1.0 / 24, std::u16string(u"abcdЖefgh"), asciiMemo},
    };
    for (const auto& r : rows) w.AddRow(t, r);
    w.Commit();
  }
  EXPECT_EQ(RunCommand("mdb-ver " + Quote(db)).text, "JET4\n");
  EXPECT_EQ(MdbTables(db), std::vector<std::string>{"Типы данных"});
  EXPECT_EQ(MdbCount(db, "Типы данных"), 6);
  const Rows rows = MdbExport(db, "Типы данных");
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Номер документа", "Целое", "Вещественное", "Дата", "Текст", "Примечание"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"1", "42", "2.5", "2001-01-01 12:00:00", "Иванов Иван", "кратко"}));
  EXPECT_EQ(rows[2][1], "-2147483648");
  EXPECT_EQ(rows[2][2], "-0.125");
  EXPECT_EQ(rows[2][3], "1900-01-01 00:00:00");
  EXPECT_EQ(rows[2][4], U8(text255));
  EXPECT_EQ(rows[2][5], U8(longMemo));
  EXPECT_EQ(rows[3][1], "2147483647");
  EXPECT_EQ(rows[3][3], "2023-03-15 18:00:00");
  EXPECT_EQ(rows[3][4], "Mixed Текст 123");
  EXPECT_EQ(rows[3][5], U8(midMemo));
  EXPECT_EQ(rows[4], (std::vector<std::string>{"4", "", "", "", "", ""}));
  EXPECT_EQ(rows[5][4], "\"quoted\", comma");
  EXPECT_EQ(rows[5][2], "0");
  EXPECT_EQ(rows[6][3], "1899-12-30 01:00:00");
  EXPECT_EQ(rows[6][4], "abcdЖefgh");
  EXPECT_EQ(rows[6][5], U8(asciiMemo));
  EXPECT_EQ(WalkIndexes(db, "Типы данных"), "OK 6");

  // The ODBC driver sees the same table and values.
  const Rows odbc = OdbcDump(db, "Типы данных");
  ASSERT_EQ(odbc.size(), 7u);
  EXPECT_EQ(odbc[0], std::vector<std::string>{"6"});
  EXPECT_EQ(odbc[1], (std::vector<std::string>{"1", "42", "2.5", "2001-01-01 12:00:00", "Иванов Иван", "кратко"}));
  EXPECT_EQ(odbc[2][1], "-2147483648");
  EXPECT_EQ(odbc[2][4], U8(text255));
  EXPECT_EQ(odbc[2][5], U8(longMemo));
  EXPECT_EQ(odbc[3][5], U8(midMemo));
  EXPECT_EQ(odbc[4], (std::vector<std::string>{"4", "None", "None", "None", "None", "None"}));
}

// Keys, indexes and relationships as mdb-schema shows them; the index trees
// hold one entry per row, NULL keys included.
TEST_F(JetWriterTest, KeysIndexesAndRelationshipsAreListed) {
  const std::string db = Path("keys.mdb");
  {
    Writer w(db);
    const int dict = w.AddTable(u"Пол", {Col(u"Код переменной", ColumnType::Long), Col(u"Значение переменной", ColumnType::Text)});
    w.AddPrimaryKey(dict, 0, u"Код_переменной");
    w.AddRow(dict, std::vector<Value>{std::int32_t(2), std::u16string(u"женский")});
    w.AddRow(dict, std::vector<Value>{std::int32_t(1), std::u16string(u"мужской")});
    const int cards = w.AddTable(u"Регистр", {Col(u"Номер документа", ColumnType::Long, 255, true), Col(u"Пол", ColumnType::Long)});
    w.AddPrimaryKey(cards, 0, u"Номер_документа");
    w.AddRelationship(u"Relation1", dict, 0, cards, 1);
    const int link = w.AddTable(u"Регистр & Пол", {Col(u"Номер документа", ColumnType::Long), Col(u"Код переменной", ColumnType::Long)});
    w.AddRelationship(u"Relation2", dict, 0, link, 1);
    w.AddRelationship(u"Relation2m", cards, 0, link, 0);
    for (int i = 0; i < 7; ++i) {
      w.AddRow(cards, std::vector<Value>{Null{}, i % 3 ? Value(std::int32_t(i % 2 + 1)) : Value(Null{})});
      w.AddRow(link, std::vector<Value>{std::int32_t(i + 1), std::int32_t(2 - i % 2)});
    }
    w.Commit();
  }
  const std::string schema = RunCommand("mdb-schema --indexes --relations " + Quote(db) + " postgres").text;
  EXPECT_NE(schema.find("ADD CONSTRAINT \"пол_pkey\" PRIMARY KEY (\"код переменной\")"), std::string::npos) << schema;
  EXPECT_NE(schema.find("ADD CONSTRAINT \"регистр_pkey\" PRIMARY KEY (\"номер документа\")"), std::string::npos);
  EXPECT_NE(schema.find("ALTER TABLE \"Регистр\" ADD CONSTRAINT \"регистр_пол_fk\" FOREIGN KEY (\"пол\") REFERENCES \"Пол\"(\"код переменной\")"),
            std::string::npos);
  EXPECT_NE(schema.find("ALTER TABLE \"Регистр & Пол\" ADD CONSTRAINT \"регистр & пол_код переменной_fk\" FOREIGN KEY (\"код переменной\") REFERENCES \"Пол\"(\"код переменной\")"),
            std::string::npos);
  EXPECT_NE(schema.find("ALTER TABLE \"Регистр & Пол\" ADD CONSTRAINT \"регистр & пол_номер документа_fk\" FOREIGN KEY (\"номер документа\") REFERENCES \"Регистр\"(\"номер документа\")"),
            std::string::npos);
  const Rows relations = MdbExport(db, "MSysRelationships");
  ASSERT_EQ(relations.size(), 4u);
  EXPECT_EQ(relations[1], (std::vector<std::string>{"1", "0", "0", "Пол", "Регистр", "Код переменной", "Пол", "Relation1"}));
  EXPECT_EQ(WalkIndexes(db, "Пол"), "OK 2");
  EXPECT_EQ(WalkIndexes(db, "Регистр"), "OK 7 7");
  EXPECT_EQ(WalkIndexes(db, "Регистр & Пол"), "OK 7 7");
  // The catalogue lists the relationships.
  int relationObjects = 0;
  for (const auto& row : MdbExport(db, "MSysObjects")) relationObjects += row.size() > 3 && row[3] == "8";
  EXPECT_EQ(relationObjects, 3);
}

// 100,000 rows over many data pages, with a primary key and a second index
// whose tree has intermediate levels.
TEST_F(JetWriterTest, HundredThousandRowsAndTheirIndexes) {
  const std::string db = Path("big.mdb");
  constexpr int kRows = 100000;
  {
    Writer w(db);
    const int t = w.AddTable(u"Big", {Col(u"Id", ColumnType::Long, 255, true), Col(u"Group", ColumnType::Long),
                                      Col(u"Name", ColumnType::Text, 40), Col(u"Value", ColumnType::Double)});
    w.AddPrimaryKey(t, 0, u"PrimaryKey");
    w.AddIndex(t, 1, u"ByGroup");
    std::vector<Value> row(4);
    for (int i = 1; i <= kRows; ++i) {
      row[0] = Null{};
      row[1] = std::int32_t((i * 7919) % 1000 - 500);
      row[2] = std::u16string(u"Строка ") + std::u16string(1, char16_t(u'0' + i % 10));
      row[3] = i / 4.0;
      w.AddRow(t, row);
    }
    w.Commit();
    EXPECT_EQ(w.RowCount(t), kRows);
  }
  EXPECT_EQ(MdbCount(db, "Big"), kRows);
  const Rows rows = MdbExport(db, "Big");
  ASSERT_EQ(rows.size(), std::size_t(kRows) + 1);
  for (int i : {1, 2, 255, 256, 50000, kRows}) {
    EXPECT_EQ(rows[std::size_t(i)][0], std::to_string(i));
    EXPECT_EQ(rows[std::size_t(i)][1], std::to_string((i * 7919) % 1000 - 500));
    EXPECT_EQ(rows[std::size_t(i)][2], U8(std::u16string(u"Строка ") + char16_t(u'0' + i % 10)));
  }
  EXPECT_EQ(WalkIndexes(db, "Big"), "OK 100000 100000");
  const std::string schema = RunCommand("mdb-schema --indexes " + Quote(db) + " postgres").text;
  EXPECT_NE(schema.find("CREATE INDEX \"big_bygroup_idx\" ON \"big\" (\"group\");"), std::string::npos) << schema;
  EXPECT_NE(schema.find("ADD CONSTRAINT \"big_pkey\" PRIMARY KEY (\"id\")"), std::string::npos);
}

// A table whose pages lie further apart than one inline usage map can
// cover: its map goes through map pages.
TEST_F(JetWriterTest, UsageMapsOverAWideSpan) {
  const std::string db = Path("wide_span.mdb");
  constexpr int kBulk = 4500;  // a row a page
  {
    Writer w(db);
    const int small = w.AddTable(u"Малая", {Col(u"N", ColumnType::Long)});
    std::vector<Column> wide;
    for (const char16_t* name : {u"A", u"B", u"C", u"D", u"E", u"F", u"G"}) wide.push_back(Col(name, ColumnType::Text));
    const int bulk = w.AddTable(u"Bulk", wide);
    // The small table's first two pages come before the bulk, its third
    // after it.
    int n = 0;
    for (; n < 300; ++n) w.AddRow(small, std::vector<Value>{std::int32_t(n)});
    const std::vector<Value> filler(7, std::u16string(255, u'щ'));
    for (int i = 0; i < kBulk; ++i) w.AddRow(bulk, filler);
    for (; n < 600; ++n) w.AddRow(small, std::vector<Value>{std::int32_t(n)});
    w.Commit();
  }
  EXPECT_GT(fs::file_size(db), std::uintmax_t(kBulk) * 4096u);
  EXPECT_EQ(MdbCount(db, "Bulk"), kBulk);
  const Rows rows = MdbExport(db, "Малая");
  ASSERT_EQ(rows.size(), 601u);
  EXPECT_EQ(rows[600][0], "599");
}

// A table whose definition spans several pages.
TEST_F(JetWriterTest, WideTableDefinitionSpansPages) {
  const std::string db = Path("wide.mdb");
  std::vector<Column> columns;
  std::vector<Value> row;
  for (int i = 0; i < 120; ++i) {
    std::u16string name = u"Показатель номер " + text::Utf8ToUtf16(std::to_string(i)) + u" с длинным названием";
    columns.push_back(Col(name.c_str(), i % 2 ? ColumnType::Long : ColumnType::Text, 20));
    row.push_back(i % 2 ? Value(std::int32_t(i)) : Value(std::u16string(u"з") + text::Utf8ToUtf16(std::to_string(i))));
  }
  {
    Writer w(db);
    const int t = w.AddTable(u"Широкая", columns);
    w.AddRow(t, row);
    w.Commit();
  }
  const Rows rows = MdbExport(db, "Широкая");
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].size(), 120u);
  EXPECT_EQ(rows[0][119], U8(columns[119].name));
  EXPECT_EQ(rows[1][119], "119");
  EXPECT_EQ(rows[1][118], "з118");
}

// The target changes only at Commit: an abandoned or failed writer leaves the
// old file as it was and nothing beside it.
// Also through a symbolic link (relative, in the same folder).
TEST_F(JetWriterTest, TargetIsReplacedOnlyByACompleteDatabase) {
  const std::string db = Path("target.mdb");
  {
    std::ofstream(db) << "old content";
  }
  chmod(db.c_str(), 0640);
  {
    Writer w(db);
    const int t = w.AddTable(u"T", {Col(u"A", ColumnType::Long)});
    w.AddRow(t, std::vector<Value>{std::int32_t(1)});
    EXPECT_EQ(FilesInDir(), 2);  // the target and the new file beside it
  }
  EXPECT_EQ(ReadAll(db), "old content");
  EXPECT_EQ(FilesInDir(), 1);
  {
    Writer w(db);
    const int t = w.AddTable(u"T", {Col(u"A", ColumnType::Long)});
    w.AddPrimaryKey(t, 0, u"PK");
    w.AddRow(t, std::vector<Value>{std::int32_t(1)});
    w.AddRow(t, std::vector<Value>{std::int32_t(1)});
    EXPECT_THROW(w.Commit(), Error);  // duplicate primary key
  }
  EXPECT_EQ(ReadAll(db), "old content");
  EXPECT_EQ(FilesInDir(), 1);
  {
    Writer w(db);
    const int t = w.AddTable(u"T", {Col(u"A", ColumnType::Long)});
    w.AddRow(t, std::vector<Value>{std::int32_t(5)});
    w.Commit();
  }
  EXPECT_EQ(MdbExport(db, "T"), (Rows{{"A"}, {"5"}}));
  struct stat st;
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(FilesInDir(), 1);
  // A database chosen through a symbolic link is written through it: the
  // link stays, the file it names holds the new database with its mode.
  const std::string link = (dir_ / "link.mdb").string();
  ASSERT_EQ(symlink("target.mdb", link.c_str()), 0);
  {
    Writer w(link);
    const int t = w.AddTable(u"T", {Col(u"A", ColumnType::Long)});
    w.AddRow(t, std::vector<Value>{std::int32_t(7)});
    w.Commit();
  }
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(MdbExport(db, "T"), (Rows{{"A"}, {"7"}}));
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(FilesInDir(), 2);  // the database and the link
}

// The names in the test's folder other than `except`.
std::vector<std::string> OtherNames(const fs::path& dir, const std::string& except) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != except) names.push_back(e.path().filename().string());
  return names;
}

// While the database is written, its new file beside the target is private
// and locked: the clean-up of leftovers (any program's) leaves it alone, and
// the commit then puts it in place.
TEST_F(JetWriterTest, NewFileIsPrivateAndLockedWhileWritten) {
  const std::string db = Path("locked.mdb");
  {
    Writer w(db);
    const int t = w.AddTable(u"T", {Col(u"A", ColumnType::Long)});
    w.AddRow(t, std::vector<Value>{std::int32_t(3)});
    const std::vector<std::string> names = OtherNames(dir_, "locked.mdb");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(files::IsTempNameOf(names[0], "locked.mdb")) << names[0];
    const std::string temp = Path(names[0]);
    struct stat st;
    ASSERT_EQ(stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    files::ExclusiveLock lock;
    EXPECT_EQ(lock.Acquire(temp), EWOULDBLOCK);
    int removed = -1;
    EXPECT_EQ(files::RemoveDeadTempsBeside(db, &removed), 0);
    EXPECT_EQ(removed, 0);
    EXPECT_TRUE(fs::exists(temp));
    w.Commit();
    EXPECT_EQ(w.NotSafe(), 0);
  }
  EXPECT_EQ(MdbExport(db, "T"), (Rows{{"A"}, {"3"}}));
  struct stat st;
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, files::NewFileMode());  // a new file gets the user's mode
  EXPECT_EQ(FilesInDir(), 1);
}

// A target that cannot be replaced is refused when the writer is made,
// before a page is written, and nothing is left beside it. The checks run
// in a child that drops its privileges when it has them (permissions do
// not bind root); the folder is open to it, so only the target refuses.
TEST_F(JetWriterTest, RefusesATargetItCannotReplaceBeforeWriting) {
  ASSERT_EQ(mkdir(Path("folder.mdb").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("pipe.mdb").c_str(), 0666), 0);
  { std::ofstream(Path("readonly.mdb")) << "kept"; }
  ASSERT_EQ(chmod(Path("readonly.mdb").c_str(), 0444), 0);
  ASSERT_EQ(symlink("folder.mdb", Path("to-folder.mdb").c_str()), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  const std::vector<std::string> before = OtherNames(dir_, "");
  struct Case {
    const char* name;
    std::string why;
  } cases[] = {
      {"folder.mdb", files::SystemErrorText(EISDIR)},
      {"pipe.mdb", "это не обычный файл"},
      {"readonly.mdb", files::SystemErrorText(EACCES)},
      {"to-folder.mdb", files::SystemErrorText(EISDIR)},  // a link to a folder
  };
  for (const Case& c : cases) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Relative names from the folder itself: the folders above it may be
      // closed to the other user.
      if (chdir(dir_.c_str()) != 0) _exit(10);
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(11);
      if (geteuid() == 0) _exit(12);
      try {
        Writer control("control.mdb");  // a new file here may be made
      } catch (const Error&) {
        _exit(13);
      }
      try {
        Writer w(c.name);
      } catch (const Error& e) {
        const std::string message = e.what();
        _exit(write(out[1], message.data(), message.size()) == ssize_t(message.size()) ? 0 : 14);
      }
      _exit(1);  // not refused
    }
    close(out[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) message.append(buffer, std::size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
    EXPECT_EQ(message, std::string("Не удается записать базу данных в файл ") + c.name + ": " + c.why);
    EXPECT_EQ(OtherNames(dir_, ""), before) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(Path("folder.mdb")));
  EXPECT_EQ(ReadAll(Path("readonly.mdb")), "kept");
  EXPECT_TRUE(fs::is_fifo(Path("pipe.mdb")));
}

// What a write of the same target that died half way left beside it is
// removed by the next write; the leftovers of other targets stay.
TEST_F(JetWriterTest, RemovesDeadLeftoversOfEarlierWrites) {
  const std::string db = Path("export.mdb");
  { std::ofstream(db) << "previous"; }
  const std::string leftover = files::TempPathBeside(db);
  const std::string otherLeftover = files::TempPathBeside(Path("other.mdb"));
  for (const std::string& p : {leftover, otherLeftover}) {
    std::ofstream(p) << "half a database";
    chmod(p.c_str(), 0600);
  }
  {
    Writer w(db);
    EXPECT_FALSE(fs::exists(leftover));
    const int t = w.AddTable(u"T", {Col(u"A", ColumnType::Long)});
    w.AddRow(t, std::vector<Value>{std::int32_t(9)});
    w.Commit();
  }
  EXPECT_EQ(MdbExport(db, "T"), (Rows{{"A"}, {"9"}}));
  EXPECT_EQ(OtherNames(dir_, "export.mdb"), std::vector<std::string>{fs::path(otherLeftover).filename().string()});
}

// A flush of the folder that keeps failing after the rename: the database
// is in place and whole, the commit succeeds and tells it apart.
TEST_F(JetWriterTest, UnconfirmedFolderFlushIsNoFailure) {
  const std::string db = Path("unconfirmed.mdb");
  { std::ofstream(db) << "previous"; }
  files::failure_points::Arm("replace.after-rename");
  {
    Writer w(db);
    const int t = w.AddTable(u"Таблица", {Col(u"A", ColumnType::Long)});
    w.AddRow(t, std::vector<Value>{std::int32_t(11)});
    EXPECT_NO_THROW(w.Commit());
    EXPECT_EQ(w.NotSafe(), EIO);
  }
  files::failure_points::DisarmAll();
  EXPECT_EQ(MdbTables(db), std::vector<std::string>{"Таблица"});
  EXPECT_EQ(MdbExport(db, "Таблица"), (Rows{{"A"}, {"11"}}));
  EXPECT_EQ(FilesInDir(), 1);
}

TEST_F(JetWriterTest, AFullDiskIsToldInRussian) {
  std::string why;
  auto small = files_test::SmallFilesystem::Mount(dir_ / "small", 256u << 10, &why);
  if (!small) GTEST_SKIP() << "needs a small file system of its own: " << why;
  std::string message;
  try {
    Writer w((small->dir() / "full.mdb").string());
    const int t = w.AddTable(u"T", {Col(u"A", ColumnType::Long), Col(u"B", ColumnType::Text)});
    for (int i = 0; i < 20000; ++i) w.AddRow(t, std::vector<Value>{std::int32_t(i), std::u16string(200, u'ж')});
    w.Commit();
  } catch (const Error& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Не удается записать базу данных: На устройстве не осталось свободного места");
  EXPECT_TRUE(small->Names().empty());  // nothing left behind
}

TEST_F(JetWriterTest, RefusesWhatTheFormatCannotHold) {
  Writer w(Path("refused.mdb"));
  const int t = w.AddTable(u"Таблица", {Col(u"Номер", ColumnType::Long), Col(u"Текст", ColumnType::Text, 10)});
  EXPECT_THROW(w.AddTable(u"ТАБЛИЦА", {Col(u"A", ColumnType::Long)}), Error);       // names ignore letter case
  EXPECT_THROW(w.AddTable(u"", {Col(u"A", ColumnType::Long)}), Error);
  EXPECT_THROW(w.AddTable(u"X", {Col(u"A", ColumnType::Long), Col(u"a", ColumnType::Long)}), Error);
  EXPECT_THROW(w.AddTable(u"MSysMine", {Col(u"A", ColumnType::Long)}), Error);
  EXPECT_THROW(w.AddPrimaryKey(t, 1, u"PK"), Error);  // text columns are not indexed here
  EXPECT_THROW(w.AddRow(t, std::vector<Value>{std::int32_t(1)}), Error);
}

TEST_F(JetWriterTest, RefusesValuesOfTheWrongKindOrSize) {
  struct Case {
    const char* what;
    std::vector<Value> row;
  } cases[] = {
      {"text too long", {std::int32_t(1), std::u16string(11, u'x')}},
      {"text in a long column", {std::u16string(u"1"), Null{}}},
      {"number in a text column", {std::int32_t(1), 5.0}},
  };
  for (const Case& c : cases) {
    Writer w(Path("wrong.mdb"));
    const int t = w.AddTable(u"T", {Col(u"A", ColumnType::Long), Col(u"B", ColumnType::Text, 10)});
    EXPECT_THROW(w.AddRow(t, c.row), Error) << c.what;
    EXPECT_THROW(w.Commit(), Error) << c.what;  // a failed writer stays failed
  }
  EXPECT_FALSE(fs::exists(Path("wrong.mdb")));
  // A row larger than a page.
  Writer w(Path("large.mdb"));
  std::vector<Column> columns;
  std::vector<Value> row;
  for (int i = 0; i < 9; ++i) {
    columns.push_back(Col(text::Utf8ToUtf16("C" + std::to_string(i)).c_str(), ColumnType::Text));
    row.push_back(std::u16string(255, u'я'));
  }
  const int t = w.AddTable(u"Large", columns);
  EXPECT_THROW(w.AddRow(t, row), Error);
}

}  // namespace
