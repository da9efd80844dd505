// The MS Excel export: its number, name and quoting rules; the statements it
// sends (through a recording stand-in for Sorrel); its refusals and file
// handling; and whole workbooks written through the real Sorrel and our ODBC
// driver, read back by xlrd (tests/xls_cells.py), an independent reader.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "../../platform/files/tests/small_filesystem.h"
#include "../../schema/tests/server_support.h"
#include "com/oledate.h"
#include "files/failure_points.h"
#include "files/file_ops.h"
#include "files/replacement_file.h"
#include "files/system_error.h"
#include "import_export/excel_export.h"
#include "ks_client/objects.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "odbc_test_env.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "text/text.h"

namespace {

using namespace import_export;
using namespace schema_test;
using namespace RegisterCodes;
using ks_client::Text;

// --- A recording stand-in for Sorrel --------------------------------------

struct FakeSorrel {
  bool excelFiles = true, russianSource = false, driver = true;
  int openResult = 1, openError = 0;
  int failStatement = -1;  // the statement (0-based) the driver refuses
  bool failClose = false;  // the driver cannot write the workbook
  std::vector<std::string> sql, opens;
  int created = 0, removed = 0;
  int lastCode = 0;
  std::string lastText;
} fake;

SorrelApi FakeApi() {
  SorrelApi api;
  api.SQLDataSources = [](const char* n) -> int32_t {
    const std::string s(n);
    return (s == "Excel Files" && fake.excelFiles) || (s == "Файлы Excel" && fake.russianSource);
  };
  api.SQLDrivers = [](const char* d) -> int32_t { return fake.driver && std::string(d) == "Microsoft Excel Driver (*.xls)"; };
  api.CreateDatabase = []() {
    ++fake.created;
    return reinterpret_cast<RQ_Database*>(&fake);
  };
  api.OpenDatabase = [](const char* dsn, int32_t, int32_t, const char* connect, int32_t, RQ_Database*) -> int32_t {
    fake.lastCode = 0;
    fake.opens.push_back(std::string(dsn ? dsn : "(null)") + "|" + connect);
    if (!fake.openResult) {
      fake.lastCode = fake.openError;
      fake.lastText = "[08001] no way";
    }
    return fake.openResult;
  };
  api.ExecuteSQL = [](const char* sql, RQ_Database*) -> int32_t {
    fake.lastCode = 0;
    const bool refuse = static_cast<int>(fake.sql.size()) == fake.failStatement;
    fake.sql.push_back(sql);
    if (refuse) {
      fake.lastCode = -1;
      fake.lastText = "[42000] refused";
    }
    return !refuse;
  };
  api.CloseDatabase = [](RQ_Database*) {
    fake.lastCode = fake.failClose ? -1 : 0;
    fake.lastText = "[01002] cannot write the workbook";
  };
  api.RemoveDatabase = [](RQ_Database*) { ++fake.removed; };
  api.GetLastError = [](const char** t) -> int32_t {
    if (t) *t = fake.lastText.c_str();
    return fake.lastCode;
  };
  // A driver that refuses the progress attribute.
  api.SetProgressCallback = [](RQ_Database*, RQ_ProgressCallback, void*) -> int32_t { return 0; };
  return api;
}

SorrelApi RealApi() {
  SorrelApi api;
  api.SQLDataSources = RQ_SQLDataSources;
  api.SQLDrivers = RQ_SQLDrivers;
  api.CreateDatabase = RQ_CreateDatabase;
  api.OpenDatabase = RQ_OpenDatabase;
  api.ExecuteSQL = RQ_ExecuteSQL;
  api.CloseDatabase = RQ_CloseDatabase;
  api.RemoveDatabase = RQ_RemoveDatabase;
  api.GetLastError = RQ_GetLastError;
  api.SetProgressCallback = RQ_SetProgressCallback;
  return api;
}

struct Host : ExcelExportHost {
  std::string file;
  int asked = 0, steps = 0, hides = 0, high = 0;
  std::vector<std::u16string> messages, statuses;
  std::string ChooseFile() override {
    ++asked;
    return file;
  }
  void Status(const std::u16string& t) override { statuses.push_back(t); }
  std::vector<int> sheetsLeft;  // at each sheet's beginning
  void SheetBegins(int left) override { sheetsLeft.push_back(left); }
  void SetRange(int, int h) override { high = h; }
  int throwAtStep = 0;  // 0: never
  void Step() override {
    if (++steps == throwAtStep) throw std::bad_alloc();
  }
  void HideProgress() override { ++hides; }
  int abortAtStep = 0;  // 0: never
  int abortedShown = 0;
  bool Aborted() override { return abortAtStep > 0 && steps >= abortAtStep; }
  void StatusAborted() override { ++abortedShown; }
  void ShowMessage(const std::u16string& t) override { messages.push_back(t); }
  std::string Messages() const {
    std::string s;
    for (const auto& m : messages) s += text::Utf16ToUtf8(m) + "\n";
    return s;
  }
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

// --- What xlrd reads -------------------------------------------------------

struct XlsCell {
  std::string kind, value;  // kind "" for an empty cell
};
struct XlsSheet {
  std::string name;
  long rows = 0, columns = 0;
  std::map<std::pair<long, long>, XlsCell> cells;
  XlsCell at(long r, long c) const {
    auto it = cells.find({r, c});
    return it == cells.end() ? XlsCell{} : it->second;
  }
};

std::vector<XlsSheet> ReadXls(const std::string& path) {
  const std::string cmd = odbctest::Python() + " " XLS_CELLS_PY " " + odbctest::Quote(path) + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[1 << 16];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out.substr(0, 2000);
  std::vector<XlsSheet> sheets;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    if (f[0] == "S" && f.size() == 4) {
      sheets.push_back({f[1], std::stol(f[2]), std::stol(f[3]), {}});
    } else if (f[0] == "C" && f.size() == 5 && !sheets.empty()) {
      std::string v;
      for (std::size_t i = 0; i < f[4].size(); ++i) {
        if (f[4][i] == '\\' && i + 1 < f[4].size()) {
          const char e = f[4][++i];
          v.push_back(e == 't' ? '\t' : e == 'n' ? '\n' : e);
        } else {
          v.push_back(f[4][i]);
        }
      }
      sheets.back().cells[{std::stol(f[1]), std::stol(f[2])}] = {f[3], v};
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  return sheets;
}

// --- Expected cells, read through the data server's interfaces --------------

std::u16string NameOf(IKSVariable* v) {
  com::BSTR b = nullptr;
  v->GetName(&b);
  std::u16string s = b ? std::u16string(b, SysStringLen(b)) : std::u16string();
  SysFreeString(b);
  return s;
}

std::string DateText(com::DATE d) {
  DateParts p;
  EXPECT_TRUE(PartsFromDate(d, &p));
  char b[48];
  std::snprintf(b, sizeof b, "%d-%d-%d %d:%d:%d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return b;
}

std::string TextOf(const VARIANT& v) {
  if (v.vt == VT_BSTR) return ks_client::Utf8(v.bstrVal);
  _variant_t t;
  if (FAILED(VariantChangeType(&t, &v, 0, VT_BSTR))) return "?";
  return ks_client::Utf8(t.bstrVal);
}

// The cell the export should write for variable v at record r.
XlsCell Expected(IKSVariable* v, LONG r) {
  LONG type = 0, count = 0;
  v->GetType(&type);
  if (type & (VT_VALUES_VECTOR | VT_BACKLINK)) return {};
  v->GetDataCount(r, &count);
  if (count == 0) return {};
  const LONG base = type & VT_TYPE_MASK;
  if (base & VT_STRING) {
    std::string joined;
    for (LONG k = 1; k <= count; ++k) {
      _variant_t x;
      v->GetDataByIndexByValue(r, k, &x);
      joined += (k > 1 ? "~" : "") + TextOf(x);
    }
    return joined.empty() ? XlsCell{} : XlsCell{"text", joined};
  }
  _variant_t x;
  v->GetDataByIndexByValue(r, 1, &x);
  if (base & VT_LONG) return {"number", std::to_string(x.lVal)};
  if (base & VT_DOUBLE) return {"number", TextOf(x)};
  return {"date", DateText(x.date)};
}

void ExpectCell(const XlsCell& got, const XlsCell& want, const std::string& where) {
  ASSERT_EQ(got.kind, want.kind) << where << ": " << got.value << " / " << want.value;
  if (want.kind == "number" && want.value.find_first_of(".,") == std::string::npos) {
    EXPECT_EQ(got.value, want.value + ".0") << where;  // a long, exactly
  } else if (want.kind == "number") {
    // Doubles to 15 significant digits.
    double g = std::stod(got.value), w = 0;
    std::string t = want.value;
    std::replace(t.begin(), t.end(), ',', '.');
    w = std::stod(t);
    EXPECT_LE(std::fabs(g - w), std::fabs(w) * 1e-14) << where << ": " << got.value << " / " << want.value;
  } else {
    EXPECT_EQ(got.value, want.value) << where;
  }
}

class ExcelExportTest : public SchemaServerTest {
 protected:
  static void SetUpTestSuite() { odbctest::UseTestConfiguration(); }
  void SetUp() override {
    SchemaServerTest::SetUp();
    fake = FakeSorrel{};
    host_.file = Path("Выгрузка.xls").string();
  }

  // The standard register with three cards (see the statements test).
  ComPtr<IKSDataset> SmallRegister() {
    ComPtr<IKSDataset> d = NewRegister();
    ComPtr<IKSMatrix> m1 = Matrix(d.Get(), MATRIX_PATIENTS);
    auto card = [&](const char* surname, int sex, const _variant_t& birth) {
      EXPECT_EQ(m1->AddNewRecord(), S_OK);
      const LONG c = Records(m1.Get());
      Variable(m1.Get(), PAT_SURNAME)->SetDataByValue(c, Text(surname));
      Variable(m1.Get(), PAT_FIRST_NAME)->SetDataByValue(c, Text("Анна"));
      Variable(m1.Get(), PAT_PATRONYMIC)->SetDataByValue(c, Text("Ёлкина"));
      Variable(m1.Get(), PAT_SEX)->SetData(c, ks_client::Long(sex));
      if (birth.vt != VT_EMPTY) Variable(m1.Get(), PAT_BIRTH_DATE)->SetData(c, birth);
      return c;
    };
    const LONG c1 = card("O'Hara", SEX_FEMALE, DateOf(2001, 5, 17));
    card("Петров", SEX_MALE, _variant_t());
    const LONG c3 = card("Сидорова", SEX_FEMALE, _variant_t());
    Variable(m1.Get(), PAT_INSTITUTION_OKPO)->SetData(c1, ks_client::Long(12345678));
    Variable(m1.Get(), PAT_ADDITIONAL_CODE)->SetData(c1, ks_client::Long(-12));
    ComPtr<IKSVariable> contributing = Variable(m1.Get(), PAT_DEATH_CONTRIBUTING);
    std::vector<ks_client::ValueItem> values = ks_client::ListValues(contributing.Get());
    EXPECT_GE(values.size(), 2u);
    contributing->AddData(c1, ks_client::Long(values[0].code));
    contributing->AddData(c1, ks_client::Long(values[1].code));
    contributing_ = TextOf(values[0].value) + "~" + TextOf(values[1].value);

    auto year = [&](LONG c, LONG y) {
      ComPtr<IKSRecord> rec;
      Matrix(d.Get(), MATRIX_DYNAMICS)->CreateRecord(rec.Put());
      rec->SetData(DYN_YEAR, ks_client::Long(y));
      ComPtr<IKSVariable> link = Variable(m1.Get(), PAT_DYNAMICS);
      EXPECT_EQ(link->SetVectorRecord(c, rec.Get()), S_OK);
      LONG n = 0;
      link->GetDataCount(c, &n);
      _variant_t v;
      link->GetDataByIndex(c, n, &v);
      return v.lVal;
    };
    auto tablet = [&](LONG yearly, const char* name, double dose) {
      ComPtr<IKSRecord> rec;
      Matrix(d.Get(), MATRIX_TABLETS)->CreateRecord(rec.Put());
      rec->SetData(ENTRY_DATE, DateOf(2020, 3, 4));
      rec->SetDataByValue(DRUG_NAME, Text(name));
      rec->SetData(DRUG_DOSE, ks_client::Double(dose));
      EXPECT_EQ(Variable(d.Get(), MATRIX_DYNAMICS, DYN_TABLETS)->SetVectorRecord(yearly, rec.Get()), S_OK);
    };
    const LONG y2019 = year(c1, 2019), y2020 = year(c1, 2020), y3 = year(c3, 2020);
    tablet(y2019, "Манинил", 1.5);
    tablet(y2020, "Диабетон", 2.3);
    tablet(y2020, "Глюкофаж", 0.05);
    tablet(y3, "Сиофор", 12345678.0);
    ComPtr<IKSRecord> lab;
    Matrix(d.Get(), MATRIX_LAB)->CreateRecord(lab.Put());
    lab->SetData(ENTRY_DATE, DateOf(2020, 6, 7));
    lab->SetData(LAB_HBA1C, ks_client::Double(7.25));
    EXPECT_EQ(Variable(d.Get(), MATRIX_DYNAMICS, DYN_LAB)->SetVectorRecord(y2020, lab.Get()), S_OK);
    return d;
  }

  // Puts a context with `formula` into the current combination of a matrix.
  static void Select(IKSDataset* d, LONG matrix, const char* formula) {
    ComPtr<IKSContextManager> cm;
    ASSERT_EQ(Matrix(d, matrix)->GetContextManager(cm.Put()), S_OK);
    LONG code = 0, n = 0;
    ASSERT_EQ(cm->AddContext(&code, ks_client::Bstr(std::string_view("Выбор")),
                             ks_client::Bstr(std::string_view(formula)), &n),
              S_OK);
    ASSERT_EQ(cm->AddContextToCurrent(code, CMF_INCURRENT_AND, &n), S_OK);
  }

  // The statements sent for one table.
  static std::vector<std::string> StatementsOf(const std::string& table, const char* verb) {
    std::vector<std::string> out;
    const std::string head = std::string(verb) + " [" + table + "]";
    for (const auto& s : fake.sql)
      if (s.compare(0, head.size(), head) == 0) out.push_back(s);
    return out;
  }

  // Leftover temporary files beside the target.
  std::vector<std::string> FilesInDir() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != "tmp") out.push_back(e.path().filename().string());  // TMPDIR of the fixture
    std::sort(out.begin(), out.end());
    return out;
  }

  Host host_;
  std::string contributing_;
};

TEST(ExcelExportRules, NumbersHaveFifteenSignificantDigits) {
  const std::pair<double, const char*> cases[] = {
      {12, "12."},
      {0, "0."},
      {0.25, "0.25"},
      {2.3, "2.3"},
      {-2.3, "-2.3"},
      {0.1 + 0.2, "0.3"},
      {1234567, "1234567."},
      {12345678, "12345678."},  // an 8-digit code is never rounded
      {99999999, "99999999."},
      {0.05, "5.e-002"},
      {-0.0012345, "-1.2345e-003"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1.e+015"},
      {2.5e300, "2.5e+300"},
      {9.9999999999999999, "10."},
      {0.123456789012345678, "0.123456789012346"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatExcelNumber(value), text) << value;
}

TEST(ExcelExportRules, NamesAreCleanedAndTextsQuoted) {
  EXPECT_EQ(MakeExcelColumnName(u"Кетоацитоз (кол-во дней за год)", 64), u"Кетоацитоз кол-во дней за год");
  EXPECT_EQ(MakeExcelColumnName(u"12 часов_A~z.\"[]", 64), u" часов_A~z");
  EXPECT_EQ(MakeExcelColumnName(u"Ёжик ёлки 2", 64), u"жик лки 2");
  EXPECT_EQ(MakeExcelColumnName(std::u16string(70, u'я') + u"Б", 64), std::u16string(64, u'я'));
  EXPECT_EQ(QuoteSqlText(u"O'Hara's", 32000), u"O''Hara''s");
  EXPECT_EQ(QuoteSqlText(u"ab'cd", 3), u"ab''");
  EXPECT_EQ(QuoteSqlText(u"a\U0001F600", 2), u"a");  // never half a character
}

TEST(ExcelExportRules, DatabaseErrorsShowTheLayerTexts) {
  EXPECT_EQ(DbErrorMessages(-1, u"[42000] bad"),
            (std::vector<std::u16string>{u"Операция невозможна. Сообщение об ошибке выдается посредством ::SQLError.",
                                         u"[42000] bad"}));
  EXPECT_EQ(DbErrorMessages(1009, u"x").size(), 1u);
  EXPECT_EQ(DbErrorMessages(1009, u"x")[0].substr(0, 43), u"You attempted to update a read-only records");
  EXPECT_EQ(DbErrorMessages(1000, u"out of memory"),
            (std::vector<std::u16string>{u"Unknown SQL error", u"out of memory"}));
}

TEST(ExcelExportRules, BindsEverySorrelExportByName) {
  SorrelApi api;
  std::vector<std::string> asked;
  EXPECT_TRUE(BindSorrel(
      [&](const char* name) -> void* {
        asked.push_back(name);
        return reinterpret_cast<void*>(&RQ_GetLastError);
      },
      &api));
  EXPECT_EQ(asked.size(), 9u);
  EXPECT_EQ(asked.back(), "RQ_SetProgressCallback");
  EXPECT_FALSE(BindSorrel([](const char* name) -> void* {
    return std::string(name) == "RQ_ExecuteSQL" ? nullptr : reinterpret_cast<void*>(&RQ_GetLastError);
  }, &api));
}

// The statements of a small register with a selection on matrix 1 (the
// women) and one on matrix 2 (the year 2020): one connection and one CREATE
// TABLE per matrix but "Динамика" and "Количество населения", one INSERT per
// selected card or entry, values as the rules say.
TEST_F(ExcelExportTest, StatementsFollowTheSelectionAndTheValueRules) {
  ComPtr<IKSDataset> d = SmallRegister();
  Select(d.Get(), MATRIX_PATIENTS, "@9{2}");
  Select(d.Get(), MATRIX_DYNAMICS, "@1 = 2020");
  const SorrelApi api = FakeApi();
  EXPECT_EQ(ExportExcel(d.Get(), &api, host_), ExcelExportResult::Failed);  // the stand-in writes no file
  EXPECT_EQ(host_.messages.size(), 0u) << host_.Messages();
  EXPECT_EQ(host_.asked, 1);

  std::vector<std::string> creates;
  for (const auto& s : fake.sql)
    if (s.rfind("CREATE TABLE ", 0) == 0) creates.push_back(s.substr(13, s.find('(') - 13));
  ASSERT_EQ(creates.size(), 14u);
  EXPECT_EQ(creates[0], "[Регистр больных]");
  EXPECT_EQ(fake.opens.size(), 14u);
  EXPECT_EQ(fake.created, 14);
  EXPECT_EQ(fake.removed, 14);
  // Opened on the data source, the workbook built beside the target.
  const std::string prefix = "Excel Files|ODBC;DBQ=" + dir_.string() + "/.";
  EXPECT_EQ(fake.opens[0].compare(0, prefix.size(), prefix), 0) << fake.opens[0];
  EXPECT_TRUE(FilesInDir().empty());  // nothing written, nothing left behind

  const std::string create1 = fake.sql[0];
  EXPECT_NE(create1.find("CREATE TABLE [Регистр больных]([Название учреждения] TEXT,[Код учреждения по ОКПО] int,"), std::string::npos) << create1;
  EXPECT_NE(create1.find("] int,"), std::string::npos);
  EXPECT_NE(create1.find("] timestamp"), std::string::npos);
  EXPECT_NE(create1.find("] TEXT"), std::string::npos);
  EXPECT_EQ(create1.find('('), create1.find("(["));  // no bracket of a name inside a column name

  // Matrix 1: the two women, in order.
  std::vector<std::string> rows = StatementsOf("Регистр больных", "INSERT INTO");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find("'O''Hara','Анна','Ёлкина'"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find(",12345678,-12,"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("'17.05.2001'"), std::string::npos);
  EXPECT_NE(rows[0].find("'" + contributing_ + "'"), std::string::npos) << contributing_;
  EXPECT_NE(rows[1].find("'Сидорова'"), std::string::npos);
  EXPECT_NE(rows[1].find("VALUES('',Null,Null,Null,'','Сидорова'"), std::string::npos) << rows[1];

  // Tablets: the card columns first; only the yearly records of 2020.
  const std::string tabletTable = text::Utf16ToUtf8(MakeExcelColumnName(u"Сахароснижающие таблетки", 64));
  std::vector<std::string> tablets = StatementsOf(tabletTable, "INSERT INTO");
  ASSERT_EQ(tablets.size(), 3u) << tabletTable;
  EXPECT_NE(tablets[0].find("VALUES('O''Hara','Анна','Ёлкина','17.05.2001','"), std::string::npos) << tablets[0];
  EXPECT_NE(tablets[0].find(",2.3,"), std::string::npos) << tablets[0];
  EXPECT_NE(tablets[1].find(",5.e-002,"), std::string::npos) << tablets[1];
  EXPECT_NE(tablets[2].find("VALUES('Сидорова','Анна','Ёлкина',Null,"), std::string::npos) << tablets[2];
  EXPECT_NE(tablets[2].find(",12345678.,"), std::string::npos) << tablets[2];
  std::vector<std::string> tabletCreate = StatementsOf(tabletTable, "CREATE TABLE");
  ASSERT_EQ(tabletCreate.size(), 1u);
  EXPECT_NE(tabletCreate[0].find("([Фамилия] TEXT,[Имя] TEXT,[Отчество] TEXT,[Дата рождения] timestamp,"),
            std::string::npos);

  // Progress: a range per sheet, hidden after each.
  EXPECT_EQ(host_.statuses.size(), 14u);
  EXPECT_EQ(host_.statuses[0], u"Экспорт в файл MS Excel");
  // Each sheet is announced with the sheets left, its own counted, so that
  // the command shows them all on one bar.
  std::vector<int> countdown(14);
  for (int i = 0; i < 14; ++i) countdown[i] = 14 - i;
  EXPECT_EQ(host_.sheetsLeft, countdown);
  EXPECT_GE(host_.hides, 14);
}

TEST_F(ExcelExportTest, RefusalsBeforeAnythingIsWritten) {
  ComPtr<IKSDataset> d = SmallRegister();
  // No link library.
  EXPECT_EQ(ExportExcel(d.Get(), nullptr, host_), ExcelExportResult::Failed);
  EXPECT_EQ(host_.messages, std::vector<std::u16string>{u"Не обнаружена библиотека обена данными sorrel.dll."});
  EXPECT_EQ(host_.asked, 0);
  // No data source and no driver.
  SorrelApi api = FakeApi();
  fake.excelFiles = fake.driver = false;
  host_ = Host{};
  host_.file = Path("x.xls").string();
  EXPECT_EQ(ExportExcel(d.Get(), &api, host_), ExcelExportResult::Failed);
  EXPECT_EQ(host_.messages, std::vector<std::u16string>{u"Драйвер MS Excel не обнаружен."});
  EXPECT_EQ(host_.asked, 0);
  // The Russian data source; then the driver alone, named in the connect
  // string without a data source.
  fake.russianSource = true;
  EXPECT_EQ(ExportExcel(d.Get(), &api, host_), ExcelExportResult::Failed);
  EXPECT_EQ(fake.opens.at(0).rfind("Файлы Excel|ODBC;DBQ=", 0), 0u) << fake.opens[0];
  fake = FakeSorrel{};
  fake.excelFiles = false;
  EXPECT_EQ(ExportExcel(d.Get(), &api, host_), ExcelExportResult::Failed);
  EXPECT_EQ(fake.opens.at(0).rfind("(null)|ODBC;Driver={Microsoft Excel Driver (*.xls)};DBQ=", 0), 0u)
      << fake.opens[0];
  // Cancelled prompt.
  fake = FakeSorrel{};
  host_ = Host{};
  EXPECT_EQ(ExportExcel(d.Get(), &api, host_), ExcelExportResult::Cancelled);
  EXPECT_TRUE(host_.messages.empty());
  EXPECT_TRUE(fake.opens.empty());
  // The register's own file.
  const std::string own = Path("Регистр.ks").string();
  ASSERT_EQ(d->Save(ks_client::Bstr(std::string_view(own))), S_OK);
  const std::string before = Slurp(own);
  host_.file = Path("./Регистр.ks").string();
  EXPECT_EQ(ExportExcel(d.Get(), &api, host_), ExcelExportResult::Failed);
  EXPECT_EQ(host_.messages.back(), u"Выбранный файл - файл открытого регистра. Экспорт в него невозможен.");
  EXPECT_TRUE(fake.opens.empty());
  EXPECT_EQ(Slurp(own), before);
}

// A connection the driver refuses ends the export with the layer's texts;
// a refused statement stops its sheet only. The existing target stays as it
// was and nothing is left beside it.
TEST_F(ExcelExportTest, DatabaseErrorsStopTheSheetOrTheExport) {
  ComPtr<IKSDataset> d = SmallRegister();
  odbctest::WriteFile(host_.file, "the previous workbook");
  SorrelApi api = FakeApi();
  fake.openResult = 0;
  fake.openError = -1;
  EXPECT_EQ(ExportExcel(d.Get(), &api, host_), ExcelExportResult::Failed);
  EXPECT_EQ(host_.messages, (std::vector<std::u16string>{
                                u"Операция невозможна. Сообщение об ошибке выдается посредством ::SQLError.",
                                u"[08001] no way"}));
  EXPECT_EQ(fake.opens.size(), 1u);
  EXPECT_EQ(fake.removed, 1);
  EXPECT_EQ(Slurp(host_.file), "the previous workbook");
  EXPECT_EQ(FilesInDir(), std::vector<std::string>{"Выгрузка.xls"});

  // An open that fails without a database error: that sheet is left out.
  fake = FakeSorrel{};
  fake.openResult = 0;
  host_.messages.clear();
  ExportExcel(d.Get(), &api, host_);
  EXPECT_EQ(host_.messages.size(), 14u);
  EXPECT_EQ(host_.messages[0], u"Не удается открыть файл для экспорта.");

  // The second statement (the first row) is refused: that sheet stops, the
  // others are made.
  fake = FakeSorrel{};
  fake.failStatement = 1;
  host_.messages.clear();
  ExportExcel(d.Get(), &api, host_);
  EXPECT_EQ(host_.messages, (std::vector<std::u16string>{
                                u"Операция невозможна. Сообщение об ошибке выдается посредством ::SQLError.",
                                u"[42000] refused"}));
  EXPECT_EQ(StatementsOf("Регистр больных", "INSERT INTO").size(), 1u);
  int creates = 0;
  for (const auto& s : fake.sql) creates += s.rfind("CREATE TABLE", 0) == 0;
  EXPECT_EQ(creates, 14);
  EXPECT_EQ(Slurp(host_.file), "the previous workbook");

  // A workbook the driver could not write when the connection closed ends
  // the export with one message: no further sheet is tried, the previous
  // workbook stays and the partial one is removed.
  fake = FakeSorrel{};
  fake.failClose = true;
  host_.messages.clear();
  EXPECT_EQ(ExportExcel(d.Get(), &api, host_), ExcelExportResult::Failed);
  EXPECT_EQ(host_.messages,
            std::vector<std::u16string>{u"Ошибка при экспорте матрицы данных.\n[01002] cannot write the workbook"});
  EXPECT_EQ(fake.opens.size(), 1u);
  EXPECT_EQ(fake.created, fake.removed);
  EXPECT_EQ(Slurp(host_.file), "the previous workbook");
  EXPECT_EQ(FilesInDir(), std::vector<std::string>{"Выгрузка.xls"});
}

// A failure that is not the driver's (here memory running out in the
// middle of a sheet) stops the export with its message: the previous
// workbook stays, no temporary file is left, the progress is put away.
TEST_F(ExcelExportTest, AFailureOutsideTheDriverStopsTheExport) {
  ComPtr<IKSDataset> d = SmallRegister();
  odbctest::WriteFile(host_.file, "the previous workbook");
  SorrelApi api = FakeApi();
  host_.throwAtStep = 5;
  EXPECT_EQ(ExportExcel(d.Get(), &api, host_), ExcelExportResult::Failed);
  EXPECT_EQ(host_.messages, std::vector<std::u16string>{u"Ошибка при экспорте матрицы данных."});
  EXPECT_EQ(host_.hides, 1);
  EXPECT_EQ(fake.created, fake.removed);
  EXPECT_EQ(Slurp(host_.file), "the previous workbook");
  EXPECT_EQ(FilesInDir(), std::vector<std::string>{"Выгрузка.xls"});
}

// A stop (Ctrl+Break) is read after every step: it comes between two cards,
// every row of the cards before is sent, nothing after; no workbook takes
// the place of the previous one, no temporary file is left, the status
// line says the export was stopped, and no message box is shown.
TEST_F(ExcelExportTest, AStopEndsTheExportBetweenTwoCards) {
  ComPtr<IKSDataset> d = SmallRegister();
  std::vector<ComPtr<IKSVariable>> vars;
  ks_client::SnapshotVariables(Matrix(d.Get(), MATRIX_PATIENTS).Get(), &vars);
  const struct {
    const char* name;
    int stopAt;       // the step after which the stop is seen
    std::size_t rows; // rows of the first sheet sent
    bool created;     // its CREATE TABLE sent
  } cases[] = {{"among the columns", 3, 0, false},
               {"after the first card", static_cast<int>(vars.size()) + 1, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeSorrel();
    Host host;
    host.file = host_.file;
    odbctest::WriteFile(host.file, "the previous workbook");
    host.abortAtStep = c.stopAt;
    SorrelApi api = FakeApi();
    EXPECT_EQ(ExportExcel(d.Get(), &api, host), ExcelExportResult::Aborted);
    EXPECT_TRUE(host.messages.empty()) << host.Messages();
    EXPECT_EQ(host.abortedShown, 1);
    EXPECT_EQ(host.steps, c.stopAt);
    EXPECT_EQ(StatementsOf("Регистр больных", "INSERT INTO").size(), c.rows);
    EXPECT_EQ(StatementsOf("Регистр больных", "CREATE TABLE").size(), c.created ? 1u : 0u);
    EXPECT_EQ(fake.opens.size(), 1u);  // no sheet after the stop
    EXPECT_EQ(fake.created, fake.removed);
    EXPECT_EQ(Slurp(host.file), "the previous workbook");
    EXPECT_EQ(FilesInDir(), std::vector<std::string>{"Выгрузка.xls"});
  }
  // With the real driver as well.
  Host host;
  host.file = host_.file;
  host.abortAtStep = static_cast<int>(vars.size()) + 1;
  SorrelApi api = RealApi();
  EXPECT_EQ(ExportExcel(d.Get(), &api, host), ExcelExportResult::Aborted) << host.Messages();
  EXPECT_EQ(Slurp(host.file), "the previous workbook");
  EXPECT_EQ(FilesInDir(), std::vector<std::string>{"Выгрузка.xls"});
}

// The real driver asks the export while it reads the workbook back at a
// sheet's first statement and while it writes it on close, and every
// question is a step of the progress: a stop read there (in the first
// sheet's write, the second one's read-back, the last one's write) ends the
// export as a stop between two cards does (nothing stepped after it, the
// previous file kept, nothing left beside it, no message box).
TEST_F(ExcelExportTest, AStopDuringASheetsReadBackOrWriteEndsTheExport) {
  ComPtr<IKSDataset> d = SmallRegister();
  struct Recording : Host {
    std::vector<int> rangeAt, highs;  // the steps made by a sheet's start, its range
    void SetRange(int low, int h) override {
      Host::SetRange(low, h);
      rangeAt.push_back(steps);
      highs.push_back(h);
    }
  };
  Recording full;
  full.file = host_.file;
  SorrelApi api = RealApi();
  ASSERT_EQ(ExportExcel(d.Get(), &api, full), ExcelExportResult::Exported) << full.Messages();
  // A sheet's own steps are its columns and cards; those of its write come
  // after them, before the next sheet's start (or the export's end).
  const std::size_t sheets = full.rangeAt.size();
  ASSERT_EQ(sheets, 14u);
  full.rangeAt.push_back(full.steps);
  for (std::size_t k = 0; k < sheets; ++k) EXPECT_GT(full.rangeAt[k + 1], full.rangeAt[k] + full.highs[k]) << "sheet " << k;

  // The second sheet's read-back of the workbook comes at its CREATE TABLE,
  // after its columns' steps.
  std::vector<ComPtr<IKSVariable>> vars;
  ks_client::SnapshotVariables(Matrix(d.Get(), MATRIX_PATIENTS).Get(), &vars);
  const int cards = full.highs[0] - static_cast<int>(vars.size());
  const struct {
    const char* name;
    int stopAt;
  } cases[] = {{"the first sheet's write", full.rangeAt[0] + full.highs[0] + 1},
               {"the second sheet's read-back", full.rangeAt[1] + (full.highs[1] - cards) + 1},
               {"the last sheet's write", full.steps}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.file = host_.file;
    odbctest::WriteFile(host.file, "the previous workbook");
    host.abortAtStep = c.stopAt;
    EXPECT_EQ(ExportExcel(d.Get(), &api, host), ExcelExportResult::Aborted) << host.Messages();
    EXPECT_TRUE(host.messages.empty()) << host.Messages();
    EXPECT_EQ(host.abortedShown, 1);
    EXPECT_EQ(host.steps, c.stopAt);
    EXPECT_EQ(Slurp(host.file), "the previous workbook");
    EXPECT_EQ(FilesInDir(), std::vector<std::string>{"Выгрузка.xls"});
  }
}

// Limits are counted per sheet: 256 columns with the card columns, 65,535
// rows under the header; the message once, the rest of the sheet left out,
// and the export goes on.
TEST_F(ExcelExportTest, LimitsAreCountedPerSheet) {
  ComPtr<IKSDataset> d = NewDataset();
  ComPtr<IKSMatrix> m1, m3;
  LONG code = 1;
  ASSERT_EQ(d->AddMatrix(&code, ks_client::Bstr(std::string_view("Карты")), m1.Put()), S_OK);
  code = 3;
  ASSERT_EQ(d->AddMatrix(&code, ks_client::Bstr(std::string_view("Широкая")), m3.Put()), S_OK);
  ComPtr<IKSVariable> v;
  LONG vc = 2;
  ASSERT_EQ(m1->AddVariable(&vc, VT_LONG, ks_client::Bstr(std::string_view("Число")), v.Put()), S_OK);
  for (LONG i = 1; i <= 65537; ++i) ASSERT_EQ(m1->AddNewRecord(), S_OK);
  v->SetData(65535, ks_client::Long(7));
  for (LONG i = 1; i <= 253; ++i) {
    ComPtr<IKSVariable> w;
    LONG c = i;
    ASSERT_EQ(m3->AddVariable(&c, VT_DOUBLE, ks_client::Bstr(std::string_view("Поле")), w.Put()), S_OK);
  }
  SorrelApi api = FakeApi();
  ExportExcel(d.Get(), &api, host_);
  EXPECT_EQ(host_.messages,
            (std::vector<std::u16string>{
                u"Количество создаваемых столбцов превышает ограничение MS Excel (256). Столбцы начиная с 257 не "
                u"будут экспортированы.",
                u"Количество создаваемых строк превышает ограничение MS Excel (65 536). Строки начиная с 65 537 не "
                u"будут экспортированы.\nЛист: Карты"}));
  std::vector<std::string> rows = StatementsOf("Карты", "INSERT INTO");
  ASSERT_EQ(rows.size(), 65535u);
  EXPECT_EQ(rows.back(), "INSERT INTO [Карты] VALUES(7)");
  std::vector<std::string> wide = StatementsOf("Широкая", "CREATE TABLE");
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(std::count(wide[0].begin(), wide[0].end(), '['), 1 + 256);

  // 252 variables and the 4 card columns fit exactly: no message.
  m3->RemoveVariable(253);
  fake = FakeSorrel{};
  host_.messages.clear();
  ExportExcel(d.Get(), &api, host_);
  EXPECT_EQ(host_.messages.size(), 1u);  // the rows of matrix 1 only
}

// Several yearly sheets over the row limit: one message at the end naming
// them, each sheet cut at the limit, the sheets within it whole.
TEST_F(ExcelExportTest, TheRowLimitIsToldOnceNamingTheSheets) {
#if defined(__SANITIZE_ADDRESS__)
  // Each of the 131,072 entries below is appended to the vector cell of one
  // yearly record, which copies the cell: under the sanitizers' unoptimised
  // build that takes the better part of an hour.
  GTEST_SKIP() << "too slow in the sanitizer build (131,072 appends to one vector cell)";
#endif
  ComPtr<IKSDataset> d = SmallRegister();
  // The first card's first yearly record gets 65,536 entries of tablets and
  // of laboratory data.
  ComPtr<IKSVariable> yearly = Variable(Matrix(d.Get(), MATRIX_PATIENTS).Get(), PAT_DYNAMICS);
  _variant_t first;
  ASSERT_EQ(yearly->GetDataByIndex(1, 1, &first), S_OK);
  for (LONG matrix : {MATRIX_TABLETS, MATRIX_LAB}) {
    ComPtr<IKSMatrix> m = Matrix(d.Get(), matrix);
    ComPtr<IKSVariable> link = Variable(d.Get(), MATRIX_DYNAMICS, matrix == MATRIX_TABLETS ? DYN_TABLETS : DYN_LAB);
    for (int i = 0; i < 65536; ++i) {
      ComPtr<IKSRecord> rec;
      ASSERT_EQ(m->CreateRecord(rec.Put()), S_OK);
      // Entries that differ (equal records may be shared).
      rec->SetData(ENTRY_DATE, DateOf(2019, 1, 2));
      rec->SetData(matrix == MATRIX_TABLETS ? DRUG_DOSE : LAB_HBA1C, ks_client::Double(i + 0.5));
      ASSERT_EQ(link->SetVectorRecord(first.lVal, rec.Get()), S_OK);
    }
  }
  const SorrelApi api = FakeApi();
  ExportExcel(d.Get(), &api, host_);
  const std::u16string tablets = MakeExcelColumnName(ks_client::Name(Matrix(d.Get(), MATRIX_TABLETS).Get()), 64);
  const std::u16string lab = MakeExcelColumnName(ks_client::Name(Matrix(d.Get(), MATRIX_LAB).Get()), 64);
  EXPECT_EQ(host_.messages,
            (std::vector<std::u16string>{
                u"Количество создаваемых строк превышает ограничение MS Excel (65 536). Строки начиная с 65 537 не "
                u"будут экспортированы.\nЛисты: " +
                lab + u", " + tablets}))  // in the order of the sheets
      << host_.Messages();
  EXPECT_EQ(StatementsOf(text::Utf16ToUtf8(tablets), "INSERT INTO").size(), 65535u);
  EXPECT_EQ(StatementsOf(text::Utf16ToUtf8(lab), "INSERT INTO").size(), 65535u);
  EXPECT_EQ(StatementsOf("Регистр больных", "INSERT INTO").size(), 3u);
}

// The real Sorrel and our driver: the edge values read back by xlrd,
// through the data source and through the driver alone; an existing file is
// replaced by the new workbook, not extended.
TEST_F(ExcelExportTest, WorkbookOfTheRealDriverReadByXlrd) {
  ComPtr<IKSDataset> d = SmallRegister();
  odbctest::WriteFile(host_.file, "the previous file");
  for (bool driverOnly : {false, true}) {
    SorrelApi api = RealApi();
    if (driverOnly) api.SQLDataSources = [](const char*) -> int32_t { return 0; };
    host_.messages.clear();
    ASSERT_EQ(ExportExcel(d.Get(), &api, host_), ExcelExportResult::Exported) << host_.Messages();
    EXPECT_TRUE(host_.messages.empty()) << host_.Messages();
    EXPECT_EQ(FilesInDir(), std::vector<std::string>{"Выгрузка.xls"});
    std::vector<XlsSheet> sheets = ReadXls(host_.file);
    ASSERT_EQ(sheets.size(), 14u);
    const XlsSheet& s1 = sheets[0];
    EXPECT_EQ(s1.name, "Регистр больных");
    EXPECT_EQ(s1.rows, 4);
    ComPtr<IKSMatrix> m1 = Matrix(d.Get(), MATRIX_PATIENTS);
    std::vector<ComPtr<IKSVariable>> vars;
    ks_client::SnapshotVariables(m1.Get(), &vars);
    ASSERT_EQ(s1.columns, static_cast<long>(vars.size()));
    for (size_t c = 0; c < vars.size(); ++c) {
      EXPECT_EQ(s1.at(0, static_cast<long>(c)).value,
                text::Utf16ToUtf8(MakeExcelColumnName(NameOf(vars[c].Get()), 64)));
      for (LONG r = 1; r <= 3; ++r)
        ExpectCell(s1.at(r, static_cast<long>(c)), Expected(vars[c].Get(), r),
                   "card " + std::to_string(r) + " column " + std::to_string(c));
    }
    // The 8-digit code exact, the text with its quote, the date as a date.
    EXPECT_EQ(s1.at(1, 1).value, "12345678.0");
    EXPECT_EQ(s1.at(1, 5).value, "O'Hara");
    EXPECT_EQ(s1.at(1, 9).kind, "date");
    const XlsSheet* tablets = nullptr;
    for (const auto& s : sheets)
      if (s.name == "Сахароснижающие таблетки") tablets = &s;
    ASSERT_TRUE(tablets);
    EXPECT_EQ(tablets->rows, 5);
    EXPECT_EQ(tablets->at(4, 0).value, "Сидорова");
    EXPECT_EQ(tablets->at(4, 3).kind, "");
    EXPECT_EQ(tablets->at(2, 3).value, "2001-5-17 0:0:0");
  }
}

// A workbook chosen through a symbolic link (to a file in another folder)
// is written through it: the link stays, the file it names holds the new
// workbook with its own mode, nothing is left beside either.
TEST_F(ExcelExportTest, AWorkbookChosenThroughALinkIsWrittenThroughIt) {
  ComPtr<IKSDataset> d = SmallRegister();
  SorrelApi api = RealApi();
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  const std::string named = (elsewhere / "book.xls").string();
  odbctest::WriteFile(named, "the previous file");
  ::chmod(named.c_str(), 0604);
  const std::string link = (dir_ / "Выгрузка.xls").string();
  fs::create_symlink(named, link);
  host_.file = link;
  ASSERT_EQ(ExportExcel(d.Get(), &api, host_), ExcelExportResult::Exported) << host_.Messages();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), named);
  EXPECT_EQ(ReadXls(named).size(), 14u);
  struct stat st {};
  ::stat(named.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
}

// While the workbook is built, its one new file beside the target is private
// (0600) and locked: the clean-up of dead leftovers, run at every step (the
// export's own and the driver's questions while it reads the workbook back
// and writes it) as another export beside it would run it, never takes
// that file. The driver writes the workbook into it, with no file of its
// own beside it, and that file is the one that takes the target's place.
TEST_F(ExcelExportTest, TheNewWorkbookStaysPrivateAndLockedWhileTheDriverWritesIt) {
  ComPtr<IKSDataset> d = SmallRegister();
  odbctest::WriteFile(host_.file, "the previous file");
  struct Watching : Host {
    fs::path dir;
    std::string target;
    int removed = 0;
    std::set<ino_t> inodes;  // of the new file, seen at the steps
    std::vector<std::string> problems;
    void Step() override {
      Host::Step();
      int n = 0;
      files::RemoveDeadTempsBeside(file, &n);
      removed += n;
      std::vector<std::string> beside;
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "tmp" && e.path().filename() != target)
          beside.push_back(e.path().filename().string());
      const std::string at = "step " + std::to_string(steps) + ": ";
      if (beside.size() != 1) {
        std::string names;
        for (const auto& b : beside) names += " " + b;
        problems.push_back(at + std::to_string(beside.size()) + " files beside the target:" + names);
        return;
      }
      const std::string path = (dir / beside[0]).string();
      if (!files::IsTempNameOf(beside[0], target)) problems.push_back(at + "named " + beside[0]);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return problems.push_back(at + "gone");
      inodes.insert(st.st_ino);
      if ((st.st_mode & 0777) != 0600) problems.push_back(at + "mode " + std::to_string(st.st_mode & 0777));
      files::ExclusiveLock lock;
      if (lock.Acquire(path) != EWOULDBLOCK) problems.push_back(at + "not locked");
    }
  };
  Watching host;
  host.file = host_.file;
  host.dir = dir_;
  host.target = fs::path(host_.file).filename().string();
  SorrelApi api = RealApi();
  const ExcelExportResult result = ExportExcel(d.Get(), &api, host);
  std::string problems;
  for (const auto& p : host.problems) problems += p + "\n";
  EXPECT_TRUE(host.problems.empty()) << problems;
  ASSERT_EQ(result, ExcelExportResult::Exported) << host.Messages();
  EXPECT_TRUE(host.messages.empty()) << host.Messages();
  EXPECT_GT(host.steps, 0);
  EXPECT_EQ(host.removed, 0);
  struct stat placed {};
  ASSERT_EQ(::stat(host.file.c_str(), &placed), 0);
  EXPECT_EQ(host.inodes, std::set<ino_t>{placed.st_ino});
  EXPECT_EQ(ReadXls(host.file).size(), 14u);
  EXPECT_EQ(FilesInDir(), std::vector<std::string>{"Выгрузка.xls"});
}

// A target that cannot be replaced is refused before anything is exported:
// no connection is made, no step taken, nothing is made beside it and it
// stays as it was.
TEST_F(ExcelExportTest, ATargetThatCannotBeReplacedIsRefusedFirst) {
  ComPtr<IKSDataset> d = SmallRegister();
  std::unique_ptr<files_test::SmallFilesystem> small;
  const struct {
    const char* name;
    std::function<std::string()> make;  // the target; empty: not possible here
  } cases[] = {
      {"a folder",
       [&] {
         fs::create_directory(Path("Папка.xls"));
         odbctest::WriteFile(Path("Папка.xls/inside").string(), "kept");
         return Path("Папка.xls").string();
       }},
      {"a pipe",
       [&] {
         EXPECT_EQ(::mkfifo(Path("Канал.xls").c_str(), 0600), 0);
         return Path("Канал.xls").string();
       }},
      {"a link to a folder",
       [&] {
         fs::create_directory(Path("Другая папка"));
         fs::create_symlink(Path("Другая папка"), Path("Ссылка.xls"));
         return Path("Ссылка.xls").string();
       }},
      {"a file on a read-only file system",
       [&]() -> std::string {
         std::string why;
         small = files_test::SmallFilesystem::Mount(dir_ / "small", 1u << 20, &why);
         if (!small) return "";
         odbctest::WriteFile((small->dir() / "Выгрузка.xls").string(), "the previous file");
         if (!small->MakeReadOnly()) return "";
         return (small->dir() / "Выгрузка.xls").string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.file = c.make();
    if (host.file.empty()) {
      std::printf("skipped: %s (no read-only file system of its own here)\n", c.name);
      continue;
    }
    const fs::path folder = fs::path(host.file).parent_path();
    auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(e.path().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> before = listing();
    const fs::file_type kind = fs::symlink_status(host.file).type();
    fake = FakeSorrel{};
    SorrelApi api = FakeApi();
    EXPECT_EQ(ExportExcel(d.Get(), &api, host), ExcelExportResult::Failed);
    EXPECT_EQ(host.messages, std::vector<std::u16string>{u"Не удается открыть файл для экспорта."}) << host.Messages();
    EXPECT_TRUE(fake.opens.empty());
    EXPECT_EQ(host.steps, 0);
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(fs::symlink_status(host.file).type(), kind);
  }
  EXPECT_EQ(Slurp(Path("Папка.xls/inside").string()), "kept");
}

// What exports that died half way left beside the target (their new files,
// locked by no one) is removed by the next export; the new file of an
// export still running (locked) and the leftovers of another target stay.
TEST_F(ExcelExportTest, LeftoversOfExportsThatDiedAreRemovedByTheNext) {
  ComPtr<IKSDataset> d = SmallRegister();
  odbctest::WriteFile(host_.file, "the previous file");
  const std::string dead = files::TempPathBeside(host_.file);
  odbctest::WriteFile(dead, "half a workbook");
  const std::string emptyDead = files::TempPathBeside(host_.file);
  odbctest::WriteFile(emptyDead, "");
  const struct timeval old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimes(emptyDead.c_str(), old), 0);  // not one that its writer is about to lock
  const std::string live = files::TempPathBeside(host_.file);
  odbctest::WriteFile(live, "being written");
  files::ExclusiveLock liveLock;
  ASSERT_EQ(liveLock.Acquire(live), 0);
  const std::string other = files::TempPathBeside(Path("Другой.xls").string());
  odbctest::WriteFile(other, "half another workbook");
  SorrelApi api = RealApi();
  ASSERT_EQ(ExportExcel(d.Get(), &api, host_), ExcelExportResult::Exported) << host_.Messages();
  std::vector<std::string> expected = {"Выгрузка.xls", fs::path(live).filename().string(),
                                       fs::path(other).filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FilesInDir(), expected);
  EXPECT_EQ(Slurp(live), "being written");
  EXPECT_EQ(ReadXls(host_.file).size(), 14u);
}

// A folder flush that fails after the rename (tried again, and failing
// each time) leaves the workbook in place: the export is done, and one
// message says that the system did not confirm it on the disk.
TEST_F(ExcelExportTest, AFolderFlushThatFailsAfterTheRenameIsToldNotFailed) {
  ComPtr<IKSDataset> d = SmallRegister();
  odbctest::WriteFile(host_.file, "the previous file");
  SorrelApi api = RealApi();
  files::failure_points::Arm("replace.after-rename");
  const ExcelExportResult result = ExportExcel(d.Get(), &api, host_);
  const bool stillArmed = files::failure_points::Hit("replace.after-rename");
  files::failure_points::DisarmAll();
  ASSERT_EQ(result, ExcelExportResult::Exported) << host_.Messages();
  EXPECT_FALSE(stillArmed);
  EXPECT_EQ(host_.messages,
            std::vector<std::u16string>{u"Файл " + text::Utf8ToUtf16(host_.file) +
                                        u" записан, но система не подтвердила его сохранение на диске: " +
                                        text::Utf8ToUtf16(files::SystemErrorText(EIO))})
      << host_.Messages();
  EXPECT_EQ(ReadXls(host_.file).size(), 14u);
  EXPECT_EQ(FilesInDir(), std::vector<std::string>{"Выгрузка.xls"});
}

// A link that names no file yet: the workbook is made as the file it names,
// with the mode any new file gets, and the link stays. The leftovers looked
// for are those beside the file named (a dead one there is removed); beside
// the link nothing is made.
TEST_F(ExcelExportTest, ALinkToNoFileYetMakesTheFileItNames) {
  ComPtr<IKSDataset> d = SmallRegister();
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  const std::string named = (elsewhere / "book.xls").string();
  const std::string dead = files::TempPathBeside(named);
  odbctest::WriteFile(dead, "half a workbook");
  const std::string link = (dir_ / "Выгрузка.xls").string();
  fs::create_symlink("elsewhere/book.xls", link);
  host_.file = link;
  SorrelApi api = RealApi();
  ASSERT_EQ(ExportExcel(d.Get(), &api, host_), ExcelExportResult::Exported) << host_.Messages();
  EXPECT_TRUE(host_.messages.empty()) << host_.Messages();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "elsewhere/book.xls");
  EXPECT_EQ(ReadXls(named).size(), 14u);
  struct stat st {};
  ASSERT_EQ(::stat(named.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, files::NewFileMode());
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  EXPECT_EQ(FilesInDir(), (std::vector<std::string>{"elsewhere", "Выгрузка.xls"}));
}

// The real driver into a small file system that holds a good workbook of an
// earlier export: when the disk is full, fills up after a few sheets, or the
// folder is read-only, the export fails with one message, the earlier
// workbook keeps its bytes (and still reads whole) and nothing is left
// beside it.
TEST_F(ExcelExportTest, AFullOrReadOnlyDiskKeepsThePreviousWorkbook) {
  ComPtr<IKSDataset> d = SmallRegister();
  SorrelApi api = RealApi();
  const struct {
    const char* name;
    bool fillsLater;  // room for a few sheets first
    bool readOnly;
  } cases[] = {{"full", false, false}, {"fills up after a few sheets", true, false}, {"read-only", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto small = files_test::SmallFilesystem::Mount(dir_ / "small", 2u << 20, &why);
    if (!small) GTEST_SKIP() << "needs a small file system of its own: " << why;
    Host first;
    first.file = (small->dir() / "Выгрузка.xls").string();
    ASSERT_EQ(ExportExcel(d.Get(), &api, first), ExcelExportResult::Exported) << first.Messages();
    const std::string good = Slurp(first.file);
    ASSERT_EQ(ReadXls(first.file).size(), 14u);
    if (c.readOnly)
      ASSERT_TRUE(small->MakeReadOnly());
    else
      // The whole workbook is written into the new file beside the target
      // at each sheet's end: room for about half of it lets the first
      // sheets through.
      ASSERT_TRUE(small->Fill(c.fillsLater ? good.size() / 2 : 0));

    Host host;
    host.file = first.file;
    EXPECT_EQ(ExportExcel(d.Get(), &api, host), ExcelExportResult::Failed);
    ASSERT_EQ(host.messages.size(), 1u) << host.Messages();
    if (c.readOnly)
      EXPECT_EQ(host.messages[0], u"Не удается открыть файл для экспорта.");
    else
      EXPECT_EQ(host.messages[0].rfind(u"Ошибка при экспорте матрицы данных.\n", 0), 0u) << host.Messages();
    EXPECT_EQ(Slurp(host.file), good);
    EXPECT_EQ(small->Names(), std::vector<std::string>{"Выгрузка.xls"});
    EXPECT_EQ(ReadXls(host.file).size(), 14u);
  }
}

// A file name holding ";" and braces names that file and nothing else: the
// connect string carries it in braces.
TEST_F(ExcelExportTest, AFileNameCannotAddToTheConnectString) {
  ComPtr<IKSDataset> d = SmallRegister();
  host_.file = Path("Итог;DBQ=чужой.xls;{x}}.xls").string();
  SorrelApi api = RealApi();
  ASSERT_EQ(ExportExcel(d.Get(), &api, host_), ExcelExportResult::Exported) << host_.Messages();
  EXPECT_EQ(FilesInDir(), std::vector<std::string>{fs::path(host_.file).filename().string()});
  EXPECT_EQ(ReadXls(host_.file).size(), 14u);
}

// A generated register of 2,000 cards with a selection on both matrices,
// exported through the real Sorrel and driver and read by xlrd: the sheets,
// their header rows and row counts, and every value of a sample of cards.
TEST_F(ExcelExportTest, GeneratedRegisterReadByXlrd) {
  ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session_.Get());
  ComPtr<IKSDataset> d = registergen::NewDataset(session_.Get());
  registergen::BuildRegister(d.Get(), helpers.Get());
  registergen::FillRegister(d.Get(), 2000, 20240501);
  // Institution codes of eight digits, which a 7-digit number form would round.
  {
    ComPtr<IKSVariable> okpo = Variable(d.Get(), MATRIX_PATIENTS, PAT_INSTITUTION_OKPO);
    for (LONG card = 1; card <= 2000; ++card)
      ASSERT_EQ(okpo->SetData(card, ks_client::Long(10000001 + (card * 7919) % 89999998)), S_OK);
  }
  Select(d.Get(), MATRIX_PATIENTS, "@9{2}");
  Select(d.Get(), MATRIX_DYNAMICS, "@1 = 2025");
  SorrelApi api = RealApi();
  ASSERT_EQ(ExportExcel(d.Get(), &api, host_), ExcelExportResult::Exported) << host_.Messages();
  EXPECT_TRUE(host_.messages.empty()) << host_.Messages();
  std::vector<XlsSheet> sheets = ReadXls(host_.file);

  ComPtr<IKSMatrix> m1 = Matrix(d.Get(), MATRIX_PATIENTS), m2 = Matrix(d.Get(), MATRIX_DYNAMICS);
  ComPtr<IKSVariable> yearly = Variable(m1.Get(), PAT_DYNAMICS);
  std::vector<ComPtr<IKSVariable>> fixed = {Variable(m1.Get(), PAT_SURNAME), Variable(m1.Get(), PAT_FIRST_NAME),
                                            Variable(m1.Get(), PAT_PATRONYMIC), Variable(m1.Get(), PAT_BIRTH_DATE)};
  std::vector<ComPtr<IKSMatrix>> matrices;
  ks_client::SnapshotMatrices(d.Get(), &matrices);
  size_t sheet = 0;
  const LONG cards = Records(m1.Get());
  int checkedCells = 0;
  for (const auto& m : matrices) {
    LONG code = 0;
    m->GetCode(&code);
    if (code == MATRIX_DYNAMICS || code == MATRIX_POPULATION) continue;
    ASSERT_LT(sheet, sheets.size());
    const XlsSheet& s = sheets[sheet++];
    std::vector<ComPtr<IKSVariable>> vars;
    ks_client::SnapshotVariables(m.Get(), &vars);
    const long head = code == MATRIX_PATIENTS ? 0 : 4;
    ASSERT_EQ(s.columns, head + static_cast<long>(vars.size())) << s.name;
    if (head) {
      EXPECT_EQ(s.at(0, 0).value, "Фамилия");
    }
    for (size_t c = 0; c < vars.size(); ++c) {
      std::u16string name = NameOf(vars[c].Get());
      if (name == u"Тип СД") {
        LONG vc = 0;
        vars[c]->GetCode(&vc);
        name += u" вторичная - " + text::Utf8ToUtf16(std::to_string(vc));
      }
      EXPECT_EQ(s.at(0, head + static_cast<long>(c)).value, text::Utf16ToUtf8(MakeExcelColumnName(name, 64)));
    }
    ComPtr<IKSVariable> link;
    if (head) m->GetLinkVariable(link.Put());
    long row = 1;
    LONG selectedCards = 0;
    for (LONG card = 1; card <= cards; ++card) {
      LONG in = 0;
      m1->IsRecordInCurrent(card, &in);
      if (!in) continue;
      const bool sample = selectedCards++ % 17 == 0;
      std::vector<LONG> records;
      if (!head) {
        records.push_back(card);
      } else {
        LONG ny = 0;
        yearly->GetDataCount(card, &ny);
        for (LONG j = 1; j <= ny; ++j) {
          _variant_t y;
          yearly->GetDataByIndex(card, j, &y);
          LONG yin = 0;
          m2->IsRecordInCurrent(y.lVal, &yin);
          if (!yin) continue;
          LONG ne = 0;
          link->GetDataCount(y.lVal, &ne);
          for (LONG k = 1; k <= ne; ++k) {
            _variant_t e;
            link->GetDataByIndex(y.lVal, k, &e);
            records.push_back(e.lVal);
          }
        }
      }
      for (LONG r : records) {
        if (sample) {
          const std::string where = s.name + " card " + std::to_string(card) + " row " + std::to_string(row);
          for (long c = 0; c < head; ++c) ExpectCell(s.at(row, c), Expected(fixed[c].Get(), card), where);
          for (size_t c = 0; c < vars.size(); ++c)
            ExpectCell(s.at(row, head + static_cast<long>(c)), Expected(vars[c].Get(), r),
                       where + " column " + std::to_string(c));
          checkedCells += static_cast<int>(head + vars.size());
        }
        ++row;
      }
    }
    EXPECT_EQ(s.rows, row) << s.name;
  }
  EXPECT_EQ(sheet, sheets.size());
  EXPECT_GT(checkedCells, 5000);
}

}  // namespace
