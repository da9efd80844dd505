// The dBase III export against the data server; the tables are read back by
// dbfread (tests/dbf_read.py), an independent reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include "../../platform/files/tests/small_filesystem.h"
#include "../../schema/tests/server_support.h"
#include "com/oledate.h"
#include "files/failure_points.h"
#include "files/file_ops.h"
#include "import_export/dbf_export.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "text/text.h"

namespace {

using namespace import_export;
using namespace schema_test;
using namespace RegisterCodes;
using ks_client::Text;

struct ScriptedHost : DbfExportHost {
  std::vector<std::u16string> statuses, messages;
  int steps = 0, abortAfter = -1, range = 0;
  bool abortedStatus = false;
  // Called at every step, while the tables are being written.
  std::function<void()> onStep;
  void Status(const std::u16string& text) override { statuses.push_back(text); }
  void StatusAborted() override { abortedStatus = true; }
  void SetRange(int, int high) override { range = high; }
  void Step() override {
    ++steps;
    if (onStep) onStep();
  }
  bool Aborted() override { return abortAfter >= 0 && steps >= abortAfter; }
  void ShowMessage(const std::u16string& text) override { messages.push_back(text); }
};

_variant_t DateOf(int y, int m, int d) {
  com::DATE date = 0;
  DateFromParts(DateParts{y, m, d}, &date);
  return ks_client::Date(date);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every file and folder below `root` (paths relative to it), sorted.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class DbfExportTest : public SchemaServerTest {
 protected:
  void SetUp() override {
    SchemaServerTest::SetUp();
    d_ = NewRegister();
    d_->SetName(ks_client::Bstr(std::string_view("/somewhere/Регистр.ks")));
    m1_ = Matrix(d_.Get(), MATRIX_PATIENTS);
  }
  void TearDown() override {
    files::failure_points::DisarmAll();
    SchemaServerTest::TearDown();
  }

  // An export of `chosen` into `folder` that is refused before it starts,
  // telling `expected` alone (and, with `noStatus`, showing no status).
  // Permissions do not bind root: `asOtherUser` runs it in a child that
  // drops its privileges when it has them.
  void ExpectRefused(const std::vector<IKSVariable*>& chosen, const std::string& folder,
                     const std::vector<std::u16string>& expected, bool asOtherUser, bool noStatus) {
    if (!asOtherUser) {
      ScriptedHost host;
      EXPECT_EQ(ExportDbf(d_.Get(), chosen, folder, host, DateParts{2026, 12, 14}), DbfExportResult::NotStarted);
      EXPECT_EQ(host.messages, expected);
      if (noStatus) EXPECT_TRUE(host.statuses.empty());
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
      ScriptedHost host;
      if (ExportDbf(d_.Get(), chosen, folder, host, DateParts{2026, 12, 14}) != DbfExportResult::NotStarted) _exit(11);
      if (host.messages != expected || (noStatus && !host.statuses.empty())) {
        for (const std::u16string& m : host.messages) std::fprintf(stderr, "%s\n", text::Utf16ToUtf8(m).c_str());
        _exit(12);
      }
      _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  LONG AddCard(const std::string& surname, const std::string& name, const std::string& patronymic,
               const _variant_t& birth) {
    EXPECT_EQ(m1_->AddNewRecord(), S_OK);
    const LONG card = Records(m1_.Get());
    Variable(m1_.Get(), PAT_SURNAME)->SetDataByValue(card, Text(surname));
    Variable(m1_.Get(), PAT_FIRST_NAME)->SetDataByValue(card, Text(name));
    Variable(m1_.Get(), PAT_PATRONYMIC)->SetDataByValue(card, Text(patronymic));
    if (birth.vt != VT_EMPTY) Variable(m1_.Get(), PAT_BIRTH_DATE)->SetData(card, birth);
    return card;
  }
  // A yearly record of `card`; its index in matrix 2.
  LONG AddYear(LONG card, LONG year) {
    ComPtr<IKSMatrix> m2 = Matrix(d_.Get(), MATRIX_DYNAMICS);
    ComPtr<IKSRecord> rec;
    EXPECT_EQ(m2->CreateRecord(rec.Put()), S_OK);
    rec->SetData(DYN_YEAR, ks_client::Long(year));
    ComPtr<IKSVariable> link = Variable(m1_.Get(), PAT_DYNAMICS);
    EXPECT_EQ(link->SetVectorRecord(card, rec.Get()), S_OK);
    LONG n = 0;
    link->GetDataCount(card, &n);
    _variant_t v;
    link->GetDataByIndex(card, n, &v);
    return v.lVal;
  }
  void AddTablet(LONG yearly, const _variant_t& date, const std::string& name, double dose) {
    ComPtr<IKSMatrix> m14 = Matrix(d_.Get(), MATRIX_TABLETS);
    ComPtr<IKSRecord> rec;
    ASSERT_EQ(m14->CreateRecord(rec.Put()), S_OK);
    rec->SetData(1, date);
    rec->SetDataByValue(DRUG_NAME, Text(name));
    rec->SetData(DRUG_DOSE, ks_client::Double(dose));
    EXPECT_EQ(Variable(d_.Get(), MATRIX_DYNAMICS, DYN_TABLETS)->SetVectorRecord(yearly, rec.Get()), S_OK);
  }

  // dbf_read.py's listing of `names` in the scratch directory (or in `in`).
  std::string Read(const std::vector<std::string>& names, const fs::path& in = {}) {
    const char* py = std::getenv("SYSTEM_PYTHON3");
    const std::string python = py && *py ? py : "/usr/bin/python3";
    std::string cmd = python + " " DBF_READ_PY;
    for (const std::string& n : names) cmd += " '" + (in.empty() ? Path(n) : in / n).string() + "'";
    cmd += " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
  }

  // The .dbf files of the scratch directory, sorted.
  std::vector<std::string> DbfFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".dbf") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Temporary files left beside the tables.
  int Leftovers() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_))
      for (const std::string& t : DbfFiles()) n += files::IsTempNameOf(e.path().filename().string(), t);
    return n;
  }

  DbfExportResult Export(const std::vector<IKSVariable*>& chosen, ScriptedHost& host) {
    return ExportDbf(d_.Get(), chosen, dir_.string() + "/", host, DateParts{2026, 12, 14});
  }

  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> m1_;
};

TEST(DbfFieldNameTest, NamesByMatrixAndCode) {
  const struct {
    LONG matrix, code;
    const char* name;
  } cases[] = {{1, 1, "ESTABLISH"},  {1, 9, "SEX"},        {1, 24, "INFO_DEATH"}, {1, 101, "PRIVELEGE"},
               {1, 102, "FIELD_102"}, {1, 6, "FIELD_6"},   {3, 3, "TEL_DOCTOR"},  {6, 9, "TRIGLIT"},
               {13, 4, "YEAR_COMPL"}, {14, 3, "NAME"},     {15, 3, "NAME_INSUL"}, {15, 1, "DT_RECORD"},
               {15, 6, "FIELD_6"},    {100, 1, "FIELD_1"}};
  for (const auto& c : cases) EXPECT_EQ(DbfFieldName(c.matrix, c.code), c.name) << c.matrix << ":" << c.code;
}

TEST_F(DbfExportTest, WritesPatientAndSectionTablesThatDbfreadReads) {
  const LONG c1 = AddCard("Иванов", "Пётр", "Ильич", DateOf(1970, 3, 5));
  Variable(m1_.Get(), PAT_INSTITUTION_OKPO)->SetData(c1, ks_client::Long(12345678));
  Variable(m1_.Get(), PAT_ADDITIONAL_CODE)->SetData(c1, ks_client::Long(-42));
  Variable(m1_.Get(), PAT_REGISTRATION_DATE)->SetData(c1, DateOf(2001, 3, 5));
  Variable(m1_.Get(), PAT_REGISTER_NUMBER)->SetData(c1, Text("Ж-17"));
  const LONG y1 = AddYear(c1, 2020);
  AddTablet(y1, DateOf(2020, 1, 2), "Манинил", 2.3);
  AddTablet(y1, DateOf(2020, 2, 3), "Диабетон", -0.5);
  const LONG y2 = AddYear(c1, 2021);
  AddTablet(y2, DateOf(2021, 4, 5), "Глюкофаж", 3.999);
  AddTablet(y2, DateOf(2021, 6, 7), "Сиофор", -12.345);
  // A card without yearly records: one patient row, no section rows; its
  // surname is cut to the field's 50 bytes.
  const LONG c2 = AddCard(std::string(60, 'W'), "Анна", "", _variant_t());
  Variable(m1_.Get(), PAT_ADDITIONAL_CODE)->SetData(c2, ks_client::Long(2147483647));

  ComPtr<IKSVariable> okpo = Variable(m1_.Get(), PAT_INSTITUTION_OKPO),
                      code = Variable(m1_.Get(), PAT_ADDITIONAL_CODE),
                      registered = Variable(m1_.Get(), PAT_REGISTRATION_DATE),
                      number = Variable(m1_.Get(), PAT_REGISTER_NUMBER),
                      tablets = Variable(d_.Get(), MATRIX_DYNAMICS, DYN_TABLETS);
  ScriptedHost host;
  ASSERT_EQ(Export({okpo.Get(), code.Get(), registered.Get(), number.Get(), tablets.Get()}, host),
            DbfExportResult::Exported);
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(host.steps, 2);
  EXPECT_EQ(host.range, 3);
  EXPECT_EQ(host.statuses, (std::vector<std::u16string>{u"Экспорт данных", u"Экспорт данных закончен"}));

  const std::vector<std::string> files = DbfFiles();
  ASSERT_EQ(files, (std::vector<std::string>{"Регистр_Общие сведения.dbf", "Регистр_Сахароснижающие таблетки.dbf"}));
  const std::string fixedFields =
      "field N N 20 0\n"
      "field SURNAME C 50 0\n"
      "field FIRST_NAME C 50 0\n"
      "field SEC_NAME C 50 0\n"
      "field DATE_BIRTH D 8 0\n";
  EXPECT_EQ(Read({files[0]}),
            "file Регистр_Общие сведения.dbf\n"
            "header 2 321 277\n" + fixedFields +
            "field OKPO N 20 0\n"
            "field CODE N 20 0\n"
            "field DT_ACCOUNT D 8 0\n"
            "field NUMBER C 50 0\n"
            "1|Иванов|Пётр|Ильич|19700305|12345678|-42|20010305|Ж-17\n"
            "2|" + std::string(50, 'W') + "|Анна||||2147483647||\n"
            "date 1970-03-05\n"
            "date 2001-03-05\n");
  // Doses: two decimals rounded with their sign (2.3 is never 2.29).
  EXPECT_EQ(Read({files[1]}),
            "file Регистр_Сахароснижающие таблетки.dbf\n"
            "header 4 353 357\n" + fixedFields +
            "field DT_RECORD D 8 0\n"
            "field MEDICATION C 50 0\n"
            "field NAME C 50 0\n"
            "field DOSE N 20 2\n"
            "field PACKING C 50 0\n"
            "1|Иванов|Пётр|Ильич|19700305|20200102||Манинил|2.30|\n"
            "1|Иванов|Пётр|Ильич|19700305|20200203||Диабетон|-0.50|\n"
            "1|Иванов|Пётр|Ильич|19700305|20210405||Глюкофаж|4.00|\n"
            "1|Иванов|Пётр|Ильич|19700305|20210607||Сиофор|-12.35|\n"
            "date 1970-03-05\ndate 2020-01-02\ndate 1970-03-05\ndate 2020-02-03\n"
            "date 1970-03-05\ndate 2021-04-05\ndate 1970-03-05\ndate 2021-06-07\n");

  // The header's date is the given day; Russian text is in the DOS code page.
  const std::string bytes = Slurp(Path(files[0]).string());
  ASSERT_GT(bytes.size(), 321u + 22u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x03\x7E\x0C\x0E", 4));
  EXPECT_EQ(bytes.substr(321 + 21, 2), "\x88\xA2");  // "Ив"
}

TEST_F(DbfExportTest, FormatsEveryValueOfACell) {
  // A user indicator of each type in the patient table.
  auto add = [&](LONG type, const char* name) {
    LONG code = 0;
    ComPtr<IKSVariable> v;
    EXPECT_EQ(m1_->AddVariable(&code, type, ks_client::Bstr(std::string_view(name)), v.Put()), S_OK);
    return v;
  };
  ComPtr<IKSVariable> number = add(VT_DOUBLE, "Число"), many = add(VT_DOUBLE | VT_MULTI_DATA, "Числа"),
                      longs = add(VT_LONG | VT_MULTI_DATA, "Целые");
  ComPtr<IKSVariable> choices = Variable(m1_.Get(), PAT_DEATH_CONTRIBUTING);
  const LONG card = AddCard("Петров", "Иван", "Ильич", _variant_t());
  auto format = [&](IKSVariable* v) { return text::Cp866ToUtf16(FormatDbfValue(v, card)); };

  const struct {
    double value;
    const char16_t* text;
  } doubles[] = {{2.3, u"2.30"},   {2.5, u"2.50"},     {-0.5, u"-0.50"},         {3.999, u"4.00"},
                 {-0.001, u"0.00"}, {0.0, u"0.00"},     {-2.3, u"-2.30"},         {1234567.891, u"1234567.89"},
                 {-12345678901234.5, u"-12345678901234.50"},
                 {1e30, u""}};  // a number longer than the field is left out, never cut
  for (const auto& c : doubles) {
    ASSERT_EQ(number->SetData(card, ks_client::Double(c.value)), S_OK);
    EXPECT_EQ(format(number.Get()), c.text) << c.value;
  }
  for (double v : {1.005, -7.1, 0.0}) many->AddData(card, ks_client::Double(v));
  EXPECT_EQ(format(many.Get()), u"1.00;-7.10;0.00");  // 1.005 is stored a little below 1.005
  for (LONG v : {-2147483647L - 1, 5L, 0L}) longs->AddData(card, ks_client::Long(v));
  EXPECT_EQ(format(longs.Get()), u"-2147483648;5;0");
  longs->AddData(card, ks_client::Long(123456));
  EXPECT_EQ(format(longs.Get()), u"-2147483648;5;0");  // the value that does not fit whole is left out

  // Every text of a multiple choice joined with ";", cut to 50 characters.
  LONG values = 0;
  choices->GetValuesCount(&values);
  ASSERT_GE(values, 3);
  std::u16string all;
  for (LONG code = 1; code <= values; ++code) {
    choices->AddData(card, ks_client::Long(code));
    _variant_t t;
    choices->GetValue(code, &t);
    all += (code > 1 ? u";" : u"") + std::u16string(t.bstrVal, SysStringLen(t.bstrVal));
  }
  ASSERT_GT(all.size(), 50u);
  EXPECT_EQ(format(choices.Get()), all.substr(0, 50));
  EXPECT_EQ(FormatDbfValue(Variable(m1_.Get(), PAT_SURNAME).Get(), card), "\x8F\xA5\xE2\xE0\xAE\xA2");  // CP866
  EXPECT_EQ(FormatDbfValue(Variable(m1_.Get(), PAT_BIRTH_DATE).Get(), card), "");
}

TEST_F(DbfExportTest, AbortKeepsTheRowsWrittenWithTheirCount) {
  for (int i = 0; i < 3; ++i) {
    const LONG c = AddCard("Сидоров", "Олег", "Ильич", DateOf(1980, 1, 1 + i));
    AddTablet(AddYear(c, 2020), DateOf(2020, 1, 1), "Манинил", 1.0 + i);
  }
  ScriptedHost host;
  host.abortAfter = 1;  // stops after the second card of three
  ComPtr<IKSVariable> okpo = Variable(m1_.Get(), PAT_INSTITUTION_OKPO),
                      tablets = Variable(d_.Get(), MATRIX_DYNAMICS, DYN_TABLETS);
  ASSERT_EQ(Export({tablets.Get(), okpo.Get()}, host), DbfExportResult::Aborted);
  EXPECT_TRUE(host.abortedStatus);
  const std::vector<std::string> files = DbfFiles();
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& f : files) {
    const std::string out = Read({f});
    EXPECT_NE(out.find("\nheader 2 "), std::string::npos) << out;
    EXPECT_NE(out.find("\n2|Сидоров|Олег|Ильич|19800102|"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n3|"), std::string::npos) << out;
  }
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(DbfExportTest, RefusalsLeaveEveryFileAsItWas) {
  ComPtr<IKSVariable> okpo = Variable(m1_.Get(), PAT_INSTITUTION_OKPO);
  {  // nothing chosen; no card selected
    ScriptedHost host;
    EXPECT_EQ(Export({}, host), DbfExportResult::NotStarted);
    EXPECT_EQ(Export({okpo.Get()}, host), DbfExportResult::NotStarted);
    EXPECT_EQ(host.messages,
              (std::vector<std::u16string>{u"Выберите данные для экспорта.", u"В текущей выборке нет записей."}));
  }
  AddCard("Сидоров", "Олег", "Ильич", DateOf(1980, 1, 1));
  const std::string target = Path("Регистр_Общие сведения.dbf").string();
  std::ofstream(target) << "old table";

  {  // the rename fails: the old table stays, the temporary file goes
    files::failure_points::Arm("replace.before-rename");
    ScriptedHost host;
    EXPECT_EQ(Export({okpo.Get()}, host), DbfExportResult::WriteFailed);
    EXPECT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(Slurp(target), "old table");
    EXPECT_EQ(DbfFiles(), std::vector<std::string>{"Регистр_Общие сведения.dbf"});
    EXPECT_EQ(Leftovers(), 0);
  }
  {  // a write fails: one message; no table is written, not even the one that did not fail
    files::failure_points::Arm("dbf-export.write");
    ScriptedHost host;
    ComPtr<IKSVariable> tablets = Variable(d_.Get(), MATRIX_DYNAMICS, DYN_TABLETS);
    EXPECT_EQ(Export({okpo.Get(), tablets.Get()}, host), DbfExportResult::WriteFailed);
    EXPECT_EQ(host.messages, std::vector<std::u16string>{std::u16string(u"Ошибка ввода/вывода") +
                                                         u"\nНи одна таблица не записана."});
    EXPECT_EQ(Slurp(target), "old table");
    EXPECT_EQ(DbfFiles(), std::vector<std::string>{"Регистр_Общие сведения.dbf"});
    EXPECT_EQ(Leftovers(), 0);
  }
  {  // a table that would land on the open register's own file
    const std::string own = Path("Своё_Общие сведения.dbf").string();
    ASSERT_EQ(d_->Save(ks_client::Bstr(std::string_view(own))), S_OK);
    d_->SetName(ks_client::Bstr(std::string_view("Своё.ks")));
    const std::string before = Slurp(own);
    ScriptedHost host;
    EXPECT_EQ(Export({okpo.Get()}, host), DbfExportResult::NotStarted);
    EXPECT_EQ(host.messages, std::vector<std::u16string>{u"Ошибка при создании файла для вывода.\n" +
                                                         text::Utf8ToUtf16(own) + u": это файл открытого регистра"});
    EXPECT_EQ(Slurp(own), before);
  }
  {  // an existing table is replaced whole, keeping its mode
    ::chmod(target.c_str(), 0640);
    d_->SetName(ks_client::Bstr(std::string_view("Регистр.ks")));
    ScriptedHost host;
    EXPECT_EQ(Export({okpo.Get()}, host), DbfExportResult::Exported);
    EXPECT_NE(Read({"Регистр_Общие сведения.dbf"}).find("\nheader 1 225 199\n"), std::string::npos);
    struct stat st {};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  {  // a table whose file is a symbolic link (to a file in another folder) is
     // written through it: the link stays, the file it names holds the table
     // with its own mode, nothing is left beside either
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directory(elsewhere);
    const std::string named = (elsewhere / "table.dbf").string();
    std::ofstream(named) << "old table";
    ::chmod(named.c_str(), 0604);
    fs::remove(target);
    fs::create_symlink(named, target);
    ScriptedHost host;
    EXPECT_EQ(Export({okpo.Get()}, host), DbfExportResult::Exported);
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_EQ(fs::read_symlink(target), named);
    EXPECT_NE(Read({"table.dbf"}, elsewhere).find("\nheader 1 225 199\n"), std::string::npos);
    struct stat st {};
    ::stat(named.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    EXPECT_EQ(Leftovers(), 0);
  }
}

// A table is synced as it grows (every 16 MB); a sync that fails in the
// middle fails the export as a failed write does: one message, the table
// written before stays as it was, nothing left beside it.
TEST_F(DbfExportTest, ASyncThatFailsAsATableGrowsFailsTheExport) {
  std::vector<ComPtr<IKSVariable>> held;
  std::vector<IKSVariable*> chosen;
  ComPtr<IKSVariable> v;
  for (HRESULT hr = m1_->GetFirstVariable(v.Put()); hr == S_OK && v; hr = m1_->GetNextVariable(v.Put())) {
    LONG type = 0;
    v->GetType(&type);
    if (type & (VT_VALUES_VECTOR | VT_BACKLINK)) continue;
    held.push_back(v);
    chosen.push_back(v.Get());
  }
  AddCard("Сидоров", "Олег", "Ильич", DateOf(1980, 1, 2));
  ScriptedHost first;
  ASSERT_EQ(Export(chosen, first), DbfExportResult::Exported);
  const std::string table = Path("Регистр_Общие сведения.dbf").string();
  auto header = [](const std::string& path, std::size_t at, std::size_t n) {
    const std::string bytes = Slurp(path);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < n; ++i)
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(at + i))) << (8 * i);
    return value;
  };
  const std::uint32_t recordBytes = header(table, 10, 2);
  ASSERT_GT(recordBytes, 1000u);
  const std::string before = Slurp(table);
  // Past the first sync of the table.
  const LONG cards = static_cast<LONG>((std::uint64_t(16) << 20) / recordBytes) + 50;
  for (LONG c = 2; c <= cards; ++c) AddCard("Фамилия" + std::to_string(c), "Имя", "", _variant_t());

  files::failure_points::Arm("dbf-export.sync");
  ScriptedHost failing;
  EXPECT_EQ(Export(chosen, failing), DbfExportResult::WriteFailed);
  EXPECT_EQ(failing.messages,
            std::vector<std::u16string>{std::u16string(u"Ошибка ввода/вывода") + u"\nНи одна таблица не записана."});
  EXPECT_EQ(Slurp(table), before);
  EXPECT_EQ(Leftovers(), 0);

  files::failure_points::DisarmAll();
  ScriptedHost whole;
  EXPECT_EQ(Export(chosen, whole), DbfExportResult::Exported);
  EXPECT_EQ(header(table, 4, 4), static_cast<std::uint32_t>(cards));
  EXPECT_EQ(Slurp(table).size(), header(table, 8, 2) + std::size_t(cards) * recordBytes + 1);
}

// The tables go into the folder given, whether or not it ends with "/", and
// nowhere else.
TEST_F(DbfExportTest, TablesLandInTheFolderWithOrWithoutASlashAtItsEnd) {
  AddCard("Сидоров", "Олег", "Ильич", DateOf(1980, 1, 2));
  ComPtr<IKSVariable> okpo = Variable(m1_.Get(), PAT_INSTITUTION_OKPO),
                      tablets = Variable(d_.Get(), MATRIX_DYNAMICS, DYN_TABLETS);
  for (const std::string tail : {"/", ""}) {
    SCOPED_TRACE("folder ending with \"" + tail + "\"");
    const fs::path out = Path(tail.empty() ? "ro" : "rw");
    fs::create_directory(out);
    std::vector<std::string> expected = Tree(dir_);
    for (const char* name : {"Регистр_Общие сведения.dbf", "Регистр_Сахароснижающие таблетки.dbf"})
      expected.push_back((out.filename() / name).string());
    std::sort(expected.begin(), expected.end());
    ScriptedHost host;
    EXPECT_EQ(ExportDbf(d_.Get(), {okpo.Get(), tablets.Get()}, out.string() + tail, host, DateParts{2026, 12, 14}),
              DbfExportResult::Exported);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(host.statuses.back(), u"Экспорт данных закончен");
    EXPECT_EQ(Tree(dir_), expected);
    EXPECT_NE(Read({"Регистр_Общие сведения.dbf"}, out).find("\n1|Сидоров|Олег|Ильич|19800102|\n"),
              std::string::npos);
  }
}

// A folder that is not there, is not a folder, or cannot take new files for
// this user is refused before anything is made: one message with the folder
// and the system's reason, no status, nothing written anywhere.
TEST_F(DbfExportTest, AFolderThatCannotTakeTheTablesIsRefusedWithTheReason) {
  AddCard("Сидоров", "Олег", "Ильич", DateOf(1980, 1, 2));
  ComPtr<IKSVariable> okpo = Variable(m1_.Get(), PAT_INSTITUTION_OKPO),
                      tablets = Variable(d_.Get(), MATRIX_DYNAMICS, DYN_TABLETS);
  const std::vector<IKSVariable*> chosen = {okpo.Get(), tablets.Get()};
  std::ofstream(Path("файл").string()) << "not a folder";
  const fs::path locked = Path("только чтение");
  fs::create_directory(locked);
  ::chmod(locked.c_str(), 0555);

  const struct {
    std::string folder;
    std::u16string reason;
    bool unprivileged;  // run as a user other than the folder's owner
  } cases[] = {
      {Path("нет").string(), u"Нет такого файла или каталога", false},
      {Path("нет/такой").string() + "/", u"Нет такого файла или каталога", false},
      {Path("файл/папка").string(), u"Это не каталог", false},
      {Path("файл").string() + "/", u"Это не каталог", false},
      {locked.string(), u"Отказано в доступе", true},
      {locked.string() + "/", u"Отказано в доступе", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::vector<std::string> before = Tree(dir_);
    const std::u16string expected = u"Ошибка при создании файла для вывода.\n" + text::Utf8ToUtf16(c.folder) +
                                    u": " + c.reason;
    ExpectRefused(chosen, c.folder, {expected}, c.unprivileged, true);
    EXPECT_EQ(Tree(dir_), before);
  }
  ::chmod(locked.c_str(), 0755);
}

// A section's file name is its name without the parenthesised part and
// without the blank that part leaves behind.
TEST_F(DbfExportTest, SectionFileNamesHaveNoBlankAtTheEnd) {
  std::vector<ComPtr<IKSVariable>> variables;
  ks_client::SnapshotVariables(Matrix(d_.Get(), MATRIX_DYNAMICS).Get(), &variables);
  std::vector<IKSVariable*> sections;
  for (const auto& v : variables) {
    LONG type = 0;
    v->GetType(&type);
    if (type & VT_VALUES_VECTOR) sections.push_back(v.Get());
  }
  ASSERT_EQ(sections.size(), 13u);
  const std::vector<DbfTable> tables = PlanDbfTables(d_.Get(), sections, "/out/");
  ASSERT_EQ(tables.size(), 13u);
  bool pressure = false;
  for (const DbfTable& t : tables) {
    EXPECT_EQ(t.path.rfind("/out/Регистр_", 0), 0u) << t.path;
    EXPECT_EQ(t.path.find(" .dbf"), std::string::npos) << t.path;
    EXPECT_EQ(t.path.find("_ "), std::string::npos) << t.path;
    pressure |= t.path == "/out/Регистр_Артериальное давление.dbf";
  }
  EXPECT_TRUE(pressure);
}

// A generated register exported whole (the card table and all 13 sections)
// into a small file system that already holds the tables of an earlier
// export: when the disk is full, fills up half way, or the folder is
// read-only, every earlier table keeps its bytes, nothing is left beside
// them, and one message says what happened.
TEST_F(DbfExportTest, AFullOrReadOnlyDiskKeepsThePreviousTables) {
  ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session_.Get());
  d_ = registergen::NewDataset(session_.Get());
  registergen::BuildRegister(d_.Get(), helpers.Get());
  registergen::FillRegister(d_.Get(), 80, 20260105);
  d_->SetName(ks_client::Bstr(std::string_view("/somewhere/Регистр.ks")));
  std::vector<IKSVariable*> chosen;
  std::vector<ComPtr<IKSVariable>> keep;
  for (LONG matrix : {MATRIX_PATIENTS, MATRIX_DYNAMICS}) {
    ks_client::SnapshotVariables(Matrix(d_.Get(), matrix).Get(), &keep);
    for (const auto& v : keep) {
      LONG type = 0, code = 0;
      v->GetType(&type);
      v->GetCode(&code);
      const bool card = matrix == MATRIX_PATIENTS && !(type & (VT_VALUES_VECTOR | VT_BACKLINK | VT_FUNCTION)) &&
                        code != PAT_SURNAME && code != PAT_FIRST_NAME && code != PAT_PATRONYMIC &&
                        code != PAT_BIRTH_DATE;
      const bool section = matrix == MATRIX_DYNAMICS && (type & VT_VALUES_VECTOR);
      if (card || section) chosen.push_back(v.Get());
    }
    keep.clear();  // the dataset holds the variables
  }

  const struct {
    const char* name;
    int leaveHalf;  // 0: the disk is full; 1: half of the new tables fit
    bool readOnly;
  } cases[] = {{"full", 0, false}, {"fills up half way", 1, false}, {"read-only", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto small = files_test::SmallFilesystem::Mount(dir_ / "small", 2u << 20, &why);
    if (!small) GTEST_SKIP() << "needs a small file system of its own: " << why;
    const std::string folder = small->dir().string() + "/";
    ScriptedHost first;
    ASSERT_EQ(ExportDbf(d_.Get(), chosen, folder, first, DateParts{2025, 1, 2}), DbfExportResult::Exported)
        << (first.messages.empty() ? std::string() : text::Utf16ToUtf8(first.messages[0]));
    std::map<std::string, std::string> before;
    std::size_t total = 0;
    for (const std::string& n : small->Names()) total += (before[n] = Slurp((small->dir() / n).string())).size();
    ASSERT_EQ(before.size(), 14u);
    ASSERT_GT(total, 200u * 1024) << "too small a register to fill the disk half way";
    if (c.readOnly)
      ASSERT_TRUE(small->MakeReadOnly());
    else
      ASSERT_TRUE(small->Fill(c.leaveHalf ? total / 2 : 0));

    ScriptedHost host;
    const DbfExportResult result = ExportDbf(d_.Get(), chosen, folder, host, DateParts{2026, 12, 14});
    ASSERT_EQ(host.messages.size(), 1u);
    if (c.readOnly) {
      EXPECT_EQ(result, DbfExportResult::NotStarted);
      EXPECT_EQ(host.messages[0], u"Ошибка при создании файла для вывода.\n" + text::Utf8ToUtf16(folder) +
                                      u": Файловая система доступна только для чтения");
    } else {
      EXPECT_EQ(result, DbfExportResult::WriteFailed);
      EXPECT_EQ(host.messages[0], u"На устройстве не осталось свободного места" u"\nНи одна таблица не записана.");
    }
    std::vector<std::string> names;
    for (const auto& [name, bytes] : before) {
      names.push_back(name);
      EXPECT_EQ(Slurp((small->dir() / name).string()), bytes) << name;
    }
    EXPECT_EQ(small->Names(), names);
    // The earlier tables still read whole: each holds as many rows as its
    // header counts, and the card table one per card.
    std::istringstream listing(Read(names, small->dir()));
    std::map<std::string, std::pair<long, long>> counts;  // header count, rows read
    std::string line, file;
    while (std::getline(listing, line)) {
      if (line.rfind("file ", 0) == 0) file = line.substr(5);
      else if (line.rfind("header ", 0) == 0) counts[file].first = std::stol(line.substr(7));
      else if (line.rfind("field ", 0) != 0 && line.rfind("date ", 0) != 0) ++counts[file].second;
    }
    ASSERT_EQ(counts.size(), 14u);
    for (const auto& [name, n] : counts) EXPECT_EQ(n.first, n.second) << name;
    EXPECT_EQ(counts["Регистр_Общие сведения.dbf"].first, 80);
  }
}

// While a table is written, its new file beside the target is private to
// the user and locked: no one else reads a half-written table, and a
// clean-up of dead leftovers (of this process or another) cannot take it.
// The table in place gets the mode of any new file of the user.
TEST_F(DbfExportTest, ATableBeingWrittenIsPrivateAndLocked) {
  for (int i = 0; i < 2; ++i) {
    const LONG c = AddCard("Сидоров", "Олег", "Ильич", DateOf(1980, 1, 1 + i));
    AddTablet(AddYear(c, 2020), DateOf(2020, 1, 1), "Манинил", 1.0 + i);
  }
  ComPtr<IKSVariable> okpo = Variable(m1_.Get(), PAT_INSTITUTION_OKPO),
                      tablets = Variable(d_.Get(), MATRIX_DYNAMICS, DYN_TABLETS);
  const std::vector<std::string> tables = {"Регистр_Общие сведения.dbf", "Регистр_Сахароснижающие таблетки.dbf"};
  ScriptedHost host;
  int seen = 0;
  host.onStep = [&] {
    for (const std::string& table : tables) {
      SCOPED_TRACE("step " + std::to_string(host.steps) + ", " + table);
      std::vector<fs::path> temps;
      for (const auto& e : fs::directory_iterator(dir_))
        if (files::IsTempNameOf(e.path().filename().string(), table)) temps.push_back(e.path());
      ASSERT_EQ(temps.size(), 1u);
      struct stat st {};
      ASSERT_EQ(::stat(temps[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      const int fd = ::open(temps[0].c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const int locked = ::flock(fd, LOCK_EX | LOCK_NB);
      const int error = errno;
      ::close(fd);
      EXPECT_EQ(locked, -1);
      EXPECT_EQ(error, EWOULDBLOCK);
      int removed = -1;
      EXPECT_EQ(files::RemoveDeadTempsBeside(Path(table).string(), &removed), 0);
      EXPECT_EQ(removed, 0);
      EXPECT_TRUE(fs::exists(temps[0]));
      ++seen;
    }
  };
  ASSERT_EQ(Export({okpo.Get(), tablets.Get()}, host), DbfExportResult::Exported);
  EXPECT_EQ(seen, 4);
  EXPECT_TRUE(host.messages.empty());
  for (const std::string& table : tables) {
    SCOPED_TRACE(table);
    const std::string out = Read({table});
    EXPECT_NE(out.find("\n2|Сидоров|Олег|Ильич|19800102|"), std::string::npos) << out;
    struct stat st {};
    ASSERT_EQ(::stat(Path(table).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, files::NewFileMode());
  }
  EXPECT_EQ(Leftovers(), 0);
}

// A table whose file cannot be replaced (a folder, a pipe, a file this user
// may not write) refuses the export before any table is written: the table
// before it keeps its bytes, nothing is left beside either, and one message
// names the file and the reason.
TEST_F(DbfExportTest, ATargetThatCannotBeReplacedRefusesTheExportBeforeAnyTableIsWritten) {
  AddCard("Сидоров", "Олег", "Ильич", DateOf(1980, 1, 2));
  ComPtr<IKSVariable> okpo = Variable(m1_.Get(), PAT_INSTITUTION_OKPO),
                      tablets = Variable(d_.Get(), MATRIX_DYNAMICS, DYN_TABLETS);
  const std::vector<IKSVariable*> chosen = {okpo.Get(), tablets.Get()};  // the card table first

  const struct {
    const char* name;
    std::function<bool(const fs::path&)> make;  // turns the second table's file into it
    std::u16string reason;
    bool unprivileged;  // run as a user other than root, whom permissions do not bind
  } cases[] = {
      {"folder", [](const fs::path& p) { return fs::remove(p) && fs::create_directory(p); }, u"Это каталог", false},
      {"pipe", [](const fs::path& p) { return fs::remove(p) && ::mkfifo(p.c_str(), 0644) == 0; },
       u"это не обычный файл", false},
      {"read-only file", [](const fs::path& p) { return ::chmod(p.c_str(), 0444) == 0; }, u"Отказано в доступе",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = Path(c.name);
    fs::create_directory(out);
    const std::string folder = out.string() + "/";
    ScriptedHost first;
    ASSERT_EQ(ExportDbf(d_.Get(), chosen, folder, first, DateParts{2025, 1, 2}), DbfExportResult::Exported);
    const fs::path cards = out / "Регистр_Общие сведения.dbf", refused = out / "Регистр_Сахароснижающие таблетки.dbf";
    ASSERT_TRUE(c.make(refused));
    const bool asOtherUser = c.unprivileged && geteuid() == 0;
    if (asOtherUser) {
      // The folder and its files belong to the user the child becomes.
      ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
      for (const auto& e : fs::directory_iterator(out)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    }
    const std::string before = Slurp(cards.string());
    const std::vector<std::string> tree = Tree(out);
    const std::vector<std::u16string> expected = {u"Ошибка при создании файла для вывода.\n" +
                                                  text::Utf8ToUtf16(refused.string()) + u": " + c.reason};
    ExpectRefused(chosen, folder, expected, asOtherUser, false);
    EXPECT_EQ(Slurp(cards.string()), before);
    EXPECT_EQ(Tree(out), tree);
  }
}

// What an export that died half way left beside a table (its hidden new
// file, held by no one) is removed by the next export of that table; the
// new file of a write still running elsewhere (held locked) stays.
TEST_F(DbfExportTest, TheNextExportRemovesDeadLeftoversBesideItsTables) {
  AddCard("Сидоров", "Олег", "Ильич", DateOf(1980, 1, 2));
  ComPtr<IKSVariable> okpo = Variable(m1_.Get(), PAT_INSTITUTION_OKPO);
  const std::string table = "Регистр_Общие сведения.dbf", target = Path(table).string();
  std::ofstream(target) << "old table";
  const std::string dead = files::TempPathBeside(target);
  std::ofstream(dead) << "half a table";
  const std::string live = files::TempPathBeside(target);
  std::ofstream(live) << "a table being written";
  files::ExclusiveLock held;
  ASSERT_EQ(held.Acquire(live), 0);

  ScriptedHost host;
  EXPECT_EQ(Export({okpo.Get()}, host), DbfExportResult::Exported);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_EQ(Slurp(live), "a table being written");
  EXPECT_NE(Read({table}).find("\n1|Сидоров|Олег|Ильич|19800102|\n"), std::string::npos);
}

// A folder flush that still fails after a table was renamed into place does
// not undo the write: the table counts as written (and the tables after it
// are written too), and the user is told the system did not confirm it is
// safe on the disk.
TEST_F(DbfExportTest, AFolderFlushThatFailsAfterTheRenameLeavesTheTableWritten) {
  const LONG c = AddCard("Сидоров", "Олег", "Ильич", DateOf(1980, 1, 2));
  AddTablet(AddYear(c, 2020), DateOf(2020, 1, 1), "Манинил", 1.5);
  ComPtr<IKSVariable> okpo = Variable(m1_.Get(), PAT_INSTITUTION_OKPO),
                      tablets = Variable(d_.Get(), MATRIX_DYNAMICS, DYN_TABLETS);
  const std::vector<IKSVariable*> chosen = {okpo.Get(), tablets.Get()};
  ScriptedHost first;
  ASSERT_EQ(ExportDbf(d_.Get(), chosen, dir_.string() + "/", first, DateParts{2025, 1, 2}),
            DbfExportResult::Exported);

  files::failure_points::Arm("replace.after-rename");  // the first table's folder flushes fail
  ScriptedHost host;
  EXPECT_EQ(Export(chosen, host), DbfExportResult::Exported);
  EXPECT_EQ(host.messages, std::vector<std::u16string>{u"Файл " + text::Utf8ToUtf16(Path("Регистр_Общие сведения.dbf").string()) +
                                                       u" записан, но система не подтвердила его сохранение на диске: "
                                                       u"Ошибка ввода/вывода"});
  EXPECT_EQ(host.statuses.back(), u"Экспорт данных закончен");
  for (const std::string table : {"Регистр_Общие сведения.dbf", "Регистр_Сахароснижающие таблетки.dbf"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Slurp(Path(table).string()).substr(1, 3), "\x7E\x0C\x0E");  // this export's day
    EXPECT_NE(Read({table}).find("\n1|Сидоров|Олег|Ильич|19800102|"), std::string::npos);
  }
  EXPECT_EQ(Leftovers(), 0);
}

}  // namespace
