// The Excel backend of our driver: workbooks made with the statements of the
// Excel export (through Sorrel, pyodbc and isql), read back by xlrd and
// olefile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "odbc_link/sorrel.h"
#include "odbc_test_env.h"

namespace {

using odbctest::Quote;

class XlsDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { odbctest::UseTestConfiguration(); }
  void SetUp() override {
    dir_ = odbctest::MakeTempDir();
    file_ = dir_ + "/Экспорт.xls";
  }
  void TearDown() override {
    RQ_RemoveDatabase(db_);
    odbctest::RemoveTree(dir_);
  }

  static std::string LastText() {
    const char* t = nullptr;
    RQ_GetLastError(&t);
    return t ? t : "";
  }

  // One sheet the way the export writes it: a fresh database object opened
  // on the data source "Excel Files" with "ODBC;DBQ=<file>".
  void Open() {
    RQ_RemoveDatabase(db_);
    db_ = RQ_CreateDatabase();
    std::string connect = "ODBC;DBQ=" + file_;
    ASSERT_EQ(RQ_OpenDatabase("Excel Files", 0, 0, connect.c_str(), 1, db_), 1) << LastText();
  }
  void Exec(const std::string& sql) { ASSERT_EQ(RQ_ExecuteSQL(sql.c_str(), db_), 1) << sql << "\n" << LastText(); }
  void Close() {
    RQ_CloseDatabase(db_);
    ASSERT_EQ(RQ_GetLastError(nullptr), 0) << LastText();
    RQ_RemoveDatabase(db_);
    db_ = nullptr;
  }

  std::string ReadBack() {
    auto r = odbctest::Run(odbctest::Python() + " " + odbctest::Script("read_xls.py") + " " + Quote(file_));
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  std::string dir_, file_;
  RQ_Database* db_ = nullptr;
};

TEST_F(XlsDriverTest, ExportStatementsMakeSheetsThatXlrdReads) {
  ASSERT_EQ(RQ_SQLDataSources("Excel Files"), 1);
  Open();
  Exec("CREATE TABLE [Регистр больных]([Фамилия] TEXT,[Код ОКПО] int,[Рост] double,[Дата рождения] timestamp,"
       "[Вектор] timestamp)");
  Exec("INSERT INTO [Регистр больных] VALUES('O''Hara ~ Ёж',12345678,1.75,'17.05.2001','')");
  Exec("INSERT INTO [Регистр больных] VALUES('A~B',12.,5.e-002,'17.05.2001 10:20:30','')");
  Exec("INSERT INTO [Регистр больных] VALUES('',Null,1.234568e+007,Null,'')");
  Close();

  // A new connection reopens the workbook and adds a sheet.
  Open();
  Exec("CREATE TABLE [Осложнения]([Фамилия] TEXT,[Дата рождения] timestamp,[Стадия] int)");
  Exec("INSERT INTO [Осложнения] VALUES('Иванов','01.03.1900',-3)");
  Close();

  std::string got = ReadBack();
  const char* expected[] = {
      R"("name": "Регистр больных", "rows": [[["text", "Фамилия"], ["text", "Код ОКПО"], ["text", "Рост"], ["text", "Дата рождения"], ["text", "Вектор"]])",
      R"([["text", "O'Hara ~ Ёж"], ["number", 12345678.0], ["number", 1.75], ["date", [2001, 5, 17, 0, 0, 0]], ["empty", ""]])",
      R"([["text", "A~B"], ["number", 12.0], ["number", 0.05], ["date", [2001, 5, 17, 10, 20, 30]], ["empty", ""]])",
      R"([["empty", ""], ["empty", ""], ["number", 12345680.0], ["empty", ""], ["empty", ""]])",
      R"({"name": "Осложнения", "rows": [[["text", "Фамилия"], ["text", "Дата рождения"], ["text", "Стадия"]], [["text", "Иванов"], ["date", [1900, 3, 1, 0, 0, 0]], ["number", -3.0]]]})",
  };
  for (const char* e : expected) EXPECT_NE(got.find(e), std::string::npos) << e << "\n" << got;
}

TEST_F(XlsDriverTest, SheetNamesAreCutToThirtyOneAndMadeUnique) {
  Open();
  // 32 characters: the sheet is named by the first 31.
  Exec("CREATE TABLE [Данные лабораторных исследований]([a] TEXT)");
  Exec("CREATE TABLE [Данные лабораторных исследованиях]([a] TEXT)");
  Exec("CREATE TABLE [данные лабораторных исследовани]([a] TEXT)");
  // Rows go to the sheet of the full table name.
  Exec("INSERT INTO [Данные лабораторных исследованиях] VALUES('second')");
  Exec("INSERT INTO [Данные лабораторных исследований] VALUES('first')");
  EXPECT_EQ(RQ_ExecuteSQL("CREATE TABLE [Данные лабораторных исследований]([b] TEXT)", db_), 0);
  EXPECT_NE(LastText().find("already exists"), std::string::npos) << LastText();
  Close();
  std::string got = ReadBack();
  EXPECT_NE(got.find(R"({"name": "Данные лабораторных исследовани", "rows": [[["text", "a"]], [["text", "first"]]]})"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find(R"j({"name": "Данные лабораторных исследо (2)", "rows": [[["text", "a"]], [["text", "second"]]]})j"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find(R"j("name": "данные лабораторных исследо (3)")j"), std::string::npos) << got;
}

TEST_F(XlsDriverTest, PyodbcAndIsqlWriteWorkbooksToo) {
  std::string conn = "Driver={Microsoft Excel Driver (*.xls)};DBQ=" + file_;
  auto r = odbctest::Run(odbctest::Python() + " " + odbctest::Script("odbc_query.py") + " " + Quote(conn) +
                         " 'CREATE TABLE [Лист]([Имя] TEXT,[n] double)'" +
                         " \"INSERT INTO [Лист] VALUES('Щёголев',-0.5)\"");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "[{\"rowcount\": 0}, {\"rowcount\": 1}]\n");
  r = odbctest::Run("printf '%s\\n' \"CREATE TABLE [Второй]([x] int)\" \"INSERT INTO [Второй] VALUES(7)\" | isql -b -k " +
                    Quote(conn));
  ASSERT_EQ(r.status, 0) << r.output;
  // The sheets' columns, as tools list them before they write (a workbook
  // read back keeps no column types: its columns are texts).
  r = odbctest::Run(odbctest::Python() + " -c " +
                    Quote("import pyodbc,sys; c=pyodbc.connect(sys.argv[1]).cursor(); "
                          "print([(x.table_name, x.column_name, x.type_name) for x in c.columns()])") +
                    " " + Quote(conn));
  EXPECT_EQ(r.output, "[('Лист', 'Имя', 'VARCHAR'), ('Лист', 'n', 'VARCHAR'), ('Второй', 'x', 'VARCHAR')]\n");
  std::string got = ReadBack();
  EXPECT_NE(got.find(R"([{"name": "Лист", "rows": [[["text", "Имя"], ["text", "n"]], [["text", "Щёголев"], ["number", -0.5]]]}, {"name": "Второй", "rows": [[["text", "x"]], [["number", 7.0]]]}])"),
            std::string::npos)
      << got;
}

TEST_F(XlsDriverTest, ColumnLimitAndRowLimitAreSqlErrors) {
  Open();
  std::string cols;
  for (int i = 0; i < 256; ++i) cols += (i ? "," : "") + std::string("[c") + std::to_string(i) + "] int";
  Exec("CREATE TABLE [wide](" + cols + ")");
  EXPECT_EQ(RQ_ExecuteSQL(("CREATE TABLE [wider](" + cols + ",[c256] int)").c_str(), db_), 0);
  EXPECT_NE(LastText().find("256 columns"), std::string::npos) << LastText();

  Exec("CREATE TABLE [long]([n] int)");
  for (int i = 1; i < 65536; ++i) ASSERT_EQ(RQ_ExecuteSQL("INSERT INTO [long] VALUES(1)", db_), 1) << i;
  EXPECT_EQ(RQ_ExecuteSQL("INSERT INTO [long] VALUES(1)", db_), 0);
  EXPECT_NE(LastText().find("65,536 rows"), std::string::npos) << LastText();
  Close();
  auto r = odbctest::Run(odbctest::Python() +
                         " -c 'import sys, xlrd; b = xlrd.open_workbook(sys.argv[1]); "
                         "print([(s.name, s.nrows, s.ncols) for s in b.sheets()])' " +
                         Quote(file_));
  EXPECT_EQ(r.output, "[('wide', 1, 256), ('long', 65536, 1)]\n");
}

TEST_F(XlsDriverTest, BadStatementsGiveSqlStates) {
  Open();
  Exec("CREATE TABLE [t]([s] TEXT,[n] double,[d] timestamp)");
  struct Case {
    const char* sql;
    const char* state;  // as the driver manager reports it in ODBC 2 mode
  } cases[] = {
      {"INSERT INTO [nowhere] VALUES('a',1,Null)", "S0002"},
      {"INSERT INTO [t] VALUES('a',1)", "21S01"},
      {"INSERT INTO [t] VALUES('a','x',Null)", "22005"},
      {"INSERT INTO [t] VALUES('a',1,'31.02.2001')", "22008"},
      {"INSERT INTO [t] VALUES('a',1,Null", "37000"},
      {"SELECT * FROM [t]", "S1C00"},
      {"DROP TABLE [t]", "37000"},
      {"CREATE TABLE [u]([a] BLOB)", "37000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RQ_ExecuteSQL(c.sql, db_), 0) << c.sql;
    EXPECT_NE(LastText().find(c.state), std::string::npos) << c.sql << ": " << LastText();
  }
  Close();
  EXPECT_NE(ReadBack().find(R"([{"name": "t", "rows": [[["text", "s"], ["text", "n"], ["text", "d"]]]}])"),
            std::string::npos);
}

TEST_F(XlsDriverTest, ForeignFilesAreRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::string make;  // shell command making the file at $F
    const char* text;
  } cases[] = {
      {"text file", "printf 'not a workbook' > \"$F\"", "no Excel 97-2003 workbook"},
      {"compound file without a workbook", "cd \"$D\" && printf 'x' > Book && gsf createole \"$F\" Book",
       "no Excel 97-2003 workbook"},
      {"workbook stream of noise", "cd \"$D\" && head -c 3000 /dev/zero | tr '\\0' 'z' > Workbook && gsf createole \"$F\" Workbook",
       "cannot be read"},
  };
  for (const auto& c : cases) {
    std::string f = dir_ + "/foreign.xls";
    auto r = odbctest::Run("D=" + Quote(dir_) + " F=" + Quote(f) + "; rm -f \"$F\"; " + c.make);
    ASSERT_EQ(r.status, 0) << c.name << r.output;
    std::string before = odbctest::ReadFile(f);
    RQ_RemoveDatabase(db_);
    db_ = RQ_CreateDatabase();
    std::string connect = "ODBC;DBQ=" + f;
    EXPECT_EQ(RQ_OpenDatabase("Excel Files", 0, 0, connect.c_str(), 1, db_), 0) << c.name;
    EXPECT_NE(LastText().find(c.text), std::string::npos) << c.name << ": " << LastText();
    EXPECT_EQ(odbctest::ReadFile(f), before) << c.name;
  }
}

// A caller that reserves the workbook's name with an empty file (the Excel
// export builds its workbook in a new file beside the target) gets a new
// workbook in it; a path with ";" and braces reaches the driver whole.
TEST_F(XlsDriverTest, AnEmptyFileBecomesANewWorkbook) {
  file_ = dir_ + "/.Экспорт;{1}.xls";
  odbctest::WriteFile(file_, "");
  const std::string connect = "ODBC;DBQ={" + dir_ + "/.Экспорт;{1}}.xls}";
  auto open = [&] {
    RQ_RemoveDatabase(db_);
    db_ = RQ_CreateDatabase();
    return RQ_OpenDatabase("Excel Files", 0, 0, connect.c_str(), 1, db_);
  };
  ASSERT_EQ(open(), 1) << LastText();
  Exec("CREATE TABLE [t]([s] TEXT)");
  Exec("INSERT INTO [t] VALUES('a')");
  Close();
  ASSERT_EQ(open(), 1) << LastText();  // the written workbook is reopened and extended
  Exec("CREATE TABLE [u]([n] int)");
  Close();
  EXPECT_NE(ReadBack().find(R"([{"name": "t", "rows": [[["text", "s"]], [["text", "a"]]]}, {"name": "u", "rows": [[["text", "n"]]]}])"),
            std::string::npos);
}

TEST_F(XlsDriverTest, AWorkbookThatCannotBeWrittenIsReportedOnClose) {
  std::string sub = dir_ + "/gone";
  ASSERT_EQ(odbctest::Run("mkdir " + Quote(sub)).status, 0);
  file_ = sub + "/book.xls";
  Open();
  Exec("CREATE TABLE [t]([s] TEXT)");
  odbctest::RemoveTree(sub);
  RQ_CloseDatabase(db_);
  EXPECT_EQ(RQ_GetLastError(nullptr), -1);
  EXPECT_NE(LastText().find("01002"), std::string::npos) << LastText();
  EXPECT_EQ(RQ_IsOpen(db_), 0);
}

// Whether someone holds a lock on the file at `path` that excludes a new
// exclusive one (tried on a descriptor of its own, released at once).
bool LockedByAnyone(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A caller that builds the workbook in a new file of its own beside its
// target (named as such files are named: ".<target>.<8 letters or
// digits>.tmp") and holds it locked in this process until it renames it:
// the driver writes the workbook into that very file, over two
// connections (the second reads the first one's sheet back through the
// caller's lock), and makes no file beside it. A file of that name that no
// one holds, or a locked one of another name, is replaced as any other
// file is (a new file renamed over it).
TEST_F(XlsDriverTest, AFilePreparedAndLockedByItsCallerIsWrittenInPlace) {
  const struct {
    const char* name;
    const char* file;
    bool locked;
    bool inPlace;
  } cases[] = {
      {"the caller's locked new file", ".Экспорт.xls.k3j5h2a9.tmp", true, true},
      {"a new file's name, locked by no one", ".Экспорт.xls.k3j5h2a9.tmp", false, false},
      {"another name, locked", "Экспорт.xls", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    odbctest::RemoveTree(dir_);
    dir_ = odbctest::MakeTempDir();
    file_ = dir_ + "/" + c.file;
    const int held = ::open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    if (c.locked) {
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }
    const ino_t inode = InodeOf(file_);
    Open();
    Exec("CREATE TABLE [Регистр больных]([Фамилия] TEXT)");
    Exec("INSERT INTO [Регистр больных] VALUES('Петров')");
    Close();
    Open();
    Exec("CREATE TABLE [Осложнения]([Стадия] int)");
    Exec("INSERT INTO [Осложнения] VALUES(2)");
    Close();
    EXPECT_EQ(InodeOf(file_) == inode, c.inPlace);
    EXPECT_EQ(NamesIn(dir_), std::vector<std::string>{c.file});
    struct stat st {};
    ASSERT_EQ(::fstat(held, &st), 0);
    if (c.inPlace) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_GT(st.st_size, 0);  // what the caller's descriptor sees
    }
    ::close(held);
    EXPECT_NE(ReadBack().find(R"([{"name": "Регистр больных", "rows": [[["text", "Фамилия"]], [["text", "Петров"]]]}, {"name": "Осложнения", "rows": [[["text", "Стадия"]], [["number", 2.0]]]}])"),
              std::string::npos);
  }
}

// A workbook given through a symbolic link is written through it: the file
// the link names (also one that does not exist yet) holds the workbook and
// keeps its mode, the link stays, and nothing is left beside either.
TEST_F(XlsDriverTest, AWorkbookGivenThroughALinkIsWrittenThroughIt) {
  const struct {
    const char* name;
    bool exists;
  } cases[] = {{"a link to a workbook", true}, {"a link to no file yet", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    odbctest::RemoveTree(dir_);
    dir_ = odbctest::MakeTempDir();
    const std::string elsewhere = dir_ + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    const std::string named = elsewhere + "/book.xls";
    if (c.exists) {
      file_ = named;
      Open();
      Exec("CREATE TABLE [Первый]([a] TEXT)");
      Close();
      ASSERT_EQ(::chmod(named.c_str(), 0604), 0);
    }
    file_ = dir_ + "/Экспорт.xls";
    ASSERT_EQ(::symlink("elsewhere/book.xls", file_.c_str()), 0);
    Open();
    Exec("CREATE TABLE [Второй]([n] int)");
    Exec("INSERT INTO [Второй] VALUES(7)");
    Close();
    struct stat st {};
    ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(std::filesystem::read_symlink(file_), "elsewhere/book.xls");
    ASSERT_EQ(::stat(named.c_str(), &st), 0);
    if (c.exists) {
      EXPECT_EQ(st.st_mode & 0777, 0604u);
    }
    EXPECT_EQ(NamesIn(elsewhere), std::vector<std::string>{"book.xls"});
    EXPECT_EQ(NamesIn(dir_), (std::vector<std::string>{"elsewhere", "Экспорт.xls"}));
    const std::string got = ReadBack();
    EXPECT_NE(got.find(R"({"name": "Второй", "rows": [[["text", "n"]], [["number", 7.0]]]})"), std::string::npos)
        << got;
    EXPECT_EQ(got.find("Первый") != std::string::npos, c.exists) << got;
  }
}

// A progress callback that counts its questions and answers stop at one.
struct Asked {
  int calls = 0;
  int stopAt = 0;  // 0: never
  static int32_t Answer(void* context) {
    auto* self = static_cast<Asked*>(context);
    ++self->calls;
    return self->stopAt != self->calls;
  }
};

// The driver's own new file beside the workbook it replaces is private and
// stays locked until it is renamed over the workbook: at the write's last
// question, before the rename, it is the one file beside the workbook, and
// a dead leftover of an earlier write that died half way (a file of such a
// name that no one holds) has been removed by then.
TEST_F(XlsDriverTest, ItsNewFileStaysLockedUntilItsRename) {
  Open();
  Exec("CREATE TABLE [Регистр больных]([Фамилия] TEXT)");
  Close();
  const std::string dead = dir_ + "/.Экспорт.xls.0dead0ab.tmp";
  odbctest::WriteFile(dead, "half a workbook");
  const struct timeval old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimes(dead.c_str(), old), 0);
  struct Watching {
    std::string dir;
    std::vector<std::string> beside;  // at the last question: name, mode, lock
    static int32_t Answer(void* context) {
      auto* self = static_cast<Watching*>(context);
      self->beside.clear();
      for (const std::string& name : NamesIn(self->dir)) {
        if (name == "Экспорт.xls") continue;
        const std::string path = self->dir + "/" + name;
        struct stat st {};
        ::lstat(path.c_str(), &st);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 0777));
        self->beside.push_back(name + " " + mode + (LockedByAnyone(path) ? " locked" : " unlocked"));
      }
      return 1;
    }
  } watching;
  watching.dir = dir_;
  Open();
  Exec("CREATE TABLE [Осложнения]([Стадия] int)");
  ASSERT_EQ(RQ_SetProgressCallback(db_, &Watching::Answer, &watching), 1) << LastText();
  Close();
  ASSERT_EQ(watching.beside.size(), 1u) << ::testing::PrintToString(watching.beside);
  const std::string& seen = watching.beside[0];
  EXPECT_EQ(seen.rfind(".Экспорт.xls.", 0), 0u) << seen;
  EXPECT_NE(seen.find(".tmp 600 locked"), std::string::npos) << seen;
  EXPECT_EQ(NamesIn(dir_), std::vector<std::string>{"Экспорт.xls"});
  EXPECT_NE(ReadBack().find(R"({"name": "Осложнения")"), std::string::npos);
}

// The workbook in the file is read back at the connection's first
// statement, asking the progress: a stop there fails that statement (HY008)
// and changes nothing; the next statement reads it and goes on.
TEST_F(XlsDriverTest, AStoppedReadBackFailsOnlyItsStatement) {
  Open();
  Exec("CREATE TABLE [Регистр больных]([Фамилия] TEXT)");
  Exec("INSERT INTO [Регистр больных] VALUES('Петров')");
  Close();
  const std::string before = odbctest::ReadFile(file_);
  Open();
  Asked asked;
  asked.stopAt = 1;
  ASSERT_EQ(RQ_SetProgressCallback(db_, &Asked::Answer, &asked), 1) << LastText();
  EXPECT_EQ(RQ_ExecuteSQL("CREATE TABLE [Осложнения]([Стадия] int)", db_), 0);
  // HY008 under the ODBC 2 behaviour Sorrel asks for.
  EXPECT_NE(LastText().find("[S1008]"), std::string::npos) << LastText();
  EXPECT_EQ(asked.calls, 1);
  EXPECT_EQ(odbctest::ReadFile(file_), before);
  Exec("CREATE TABLE [Осложнения]([Стадия] int)");
  EXPECT_GT(asked.calls, 1);
  Close();
  EXPECT_NE(ReadBack().find(R"([{"name": "Регистр больных", "rows": [[["text", "Фамилия"]], [["text", "Петров"]]]}, {"name": "Осложнения", "rows": [[["text", "Стадия"]]]}])"),
            std::string::npos);
}

// The progress of the workbook's write, set through Sorrel and passed by the
// driver manager to the open connection: asked while the cells are written
// (every 1,024 rows) and while the file is written. A stop at its first or
// at its last question fails the close as a write that could not be made,
// and the workbook stays as the connection found it (its earlier sheet
// read back whole), with nothing left beside it; a callback that goes on
// gets the new sheet written.
TEST_F(XlsDriverTest, AStoppedWriteKeepsTheWorkbookAsItWas) {
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // The earlier sheet, then a connection that adds 2,500 rows (the
  // callback set before the close: the questions counted are the write's).
  auto addSheet = [&](Asked& asked) {
    Open();
    Exec("CREATE TABLE [Осложнения]([Фамилия] TEXT,[Стадия] int)");
    for (int i = 0; i < 2500; ++i)
      ASSERT_EQ(RQ_ExecuteSQL(("INSERT INTO [Осложнения] VALUES('Иванов " + std::to_string(i) + "'," +
                               std::to_string(i) + ")").c_str(),
                              db_),
                1);
    ASSERT_EQ(RQ_SetProgressCallback(db_, &Asked::Answer, &asked), 1) << LastText();
    RQ_CloseDatabase(db_);
  };
  auto writeFirstSheet = [&] {
    Open();
    Exec("CREATE TABLE [Регистр больных]([Фамилия] TEXT)");
    Exec("INSERT INTO [Регистр больных] VALUES('Петров')");
    Close();
  };

  writeFirstSheet();
  Asked goingOn;
  addSheet(goingOn);
  EXPECT_EQ(RQ_GetLastError(nullptr), 0) << LastText();
  // Both passes over the rows ask twice, the file once at least.
  EXPECT_GE(goingOn.calls, 5);
  auto r = odbctest::Run(odbctest::Python() +
                         " -c 'import sys, xlrd; b = xlrd.open_workbook(sys.argv[1]); "
                         "print([(s.name, s.nrows, s.cell_value(s.nrows - 1, 0)) for s in b.sheets()])' " +
                         Quote(file_));
  EXPECT_EQ(r.output, "[('Регистр больных', 2, 'Петров'), ('Осложнения', 2501, 'Иванов 2499')]\n") << r.output;

  const struct {
    const char* name;
    int stopAt;
  } cases[] = {{"at the first question", 1}, {"at the last question", goingOn.calls}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file_);
    writeFirstSheet();
    const std::string before = odbctest::ReadFile(file_);
    Asked stopping;
    stopping.stopAt = c.stopAt;
    addSheet(stopping);
    EXPECT_EQ(RQ_GetLastError(nullptr), -1);
    EXPECT_NE(LastText().find("01002"), std::string::npos) << LastText();
    EXPECT_EQ(RQ_IsOpen(db_), 0);
    EXPECT_EQ(stopping.calls, c.stopAt);  // nothing asked after the stop
    EXPECT_EQ(odbctest::ReadFile(file_), before);
    EXPECT_EQ(files(), std::vector<std::string>{"Экспорт.xls"});
    EXPECT_NE(ReadBack().find(R"([{"name": "Регистр больных", "rows": [[["text", "Фамилия"]], [["text", "Петров"]]]}])"),
              std::string::npos);
  }

  // Only an open connection takes it.
  RQ_RemoveDatabase(db_);
  db_ = RQ_CreateDatabase();
  Asked unused;
  EXPECT_EQ(RQ_SetProgressCallback(db_, &Asked::Answer, &unused), 0);
}

}  // namespace
