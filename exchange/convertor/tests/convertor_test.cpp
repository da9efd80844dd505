// The convertor through the class registry, as the program drives it: the
// dispatch by formats, the events of the MS Access export on the connection
// point, failures shown through the prompt site.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "com/class_registry.h"
#include "com/safearray.h"
#include "com/variant.h"
#include "convertor/quorin.h"
#include "odbc_import.h"
#include "odbc_test_env.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"

namespace {

namespace fs = std::filesystem;

// An events sink that answers the events' dispinterface and logs the calls.
class Sink : public ComObject<Sink, IDispatch> {
 public:
  std::vector<std::string> log;
  bool acceptEvents = true;
  HRESULT Invoke(com::DISPID id, const DISPPARAMS* params, VARIANT*) override {
    std::string line = std::to_string(id);
    if (params && params->cArgs == 1 && params->rgvarg[0].vt == VT_I4)
      line += ":" + std::to_string(params->rgvarg[0].lVal);
    log.push_back(line);
    return S_OK;
  }

 protected:
  void* QueryExtraInterface(REFIID riid) override {
    return acceptEvents && riid == DIID__IKXConvertorEvents ? static_cast<IDispatch*>(this) : nullptr;
  }
};

class Prompt : public ComObject<Prompt, IKXPromptSite> {
 public:
  std::vector<std::string> shown;
  HRESULT ShowMessage(com::BSTR text) override {
    shown.push_back(ks_client::Utf8(text));
    return S_OK;
  }
};

// The type (low 12 bits) and the name of variable `code` of `matrix`.
void ExpectTypeAndName(IKSMatrix* matrix, LONG code, LONG type, const char* name) {
  ComPtr<IKSVariable> v;
  ASSERT_EQ(matrix->GetVariable(code, v.Put()), S_OK);
  LONG actual = 0;
  v->GetType(&actual);
  EXPECT_EQ(actual & 0xFFF, type);
  BSTR b = nullptr;
  v->GetName(&b);
  EXPECT_EQ(ks_client::Utf8(b), name);
  SysFreeString(b);
}

class ConvertorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorin_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    session_ = ks_client::CreateSession(TESSEL_PATH);
    ASSERT_EQ(CoRegisterInprocServer(CLSID_KXConvertor, QUORIN_PATH), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_KXConvertor, &convertor_), S_OK);
    ComPtr<IKXConvertorSite> site = convertor_.As<IKXConvertorSite>();
    ASSERT_TRUE(site);
    prompt_ = MakeObject<Prompt>();
    site->SetPromptSite(prompt_.Get());
    ASSERT_EQ(session_->AddDataset(nullptr, dataset_.Put()), S_OK);
    LONG code = 0;
    ComPtr<IKSMatrix> m;
    ASSERT_EQ(dataset_->AddMatrix(&code, ks_client::Bstr(u"Пациенты"), m.Put()), S_OK);
    ComPtr<IKSVariable> v;
    code = 0;
    ASSERT_EQ(m->AddVariable(&code, VT_LONG, ks_client::Bstr(u"Возраст"), v.Put()), S_OK);
    m->AddNewRecord();
    v->SetData(1, ks_client::Long(42));
  }
  void TearDown() override {
    convertor_ = nullptr;
    dataset_ = nullptr;
    session_ = nullptr;
    if (!HasFailure()) fs::remove_all(dir_);
  }
  DWORD Advise(Sink* sink, HRESULT expected = S_OK) {
    ComPtr<IConnectionPointContainer> cpc = convertor_.As<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> cp;
    EXPECT_EQ(cpc->FindConnectionPoint(DIID__IKXConvertorEvents, cp.Put()), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(cp->Advise(sink->GetUnknown(), &cookie), expected);
    return cookie;
  }
  HRESULT Convert(const fs::path& path) { return convertor_->Convert(ks_client::Bstr(path.string()), dataset_.Get()); }

  fs::path dir_;
  ComPtr<IKSSession> session_;
  ComPtr<IKSDataset> dataset_;
  ComPtr<IKXConvertor> convertor_;
  ComPtr<Prompt> prompt_;
};

TEST_F(ConvertorTest, ExportsToAccessWithEvents) {
  ComPtr<Sink> sink = MakeObject<Sink>();
  Advise(sink.Get());
  ASSERT_EQ(convertor_->SetProperties(FF_TGT_MSJET, CP_GET_DATA | CP_PROC_ASYNC), S_OK);
  const fs::path mdb = dir_ / "out.mdb";
  ASSERT_EQ(Convert(mdb), S_OK);
  EXPECT_TRUE(prompt_->shown.empty());
  // ProcessFlag(128), StepsCount(1 matrix), a step per matrix and one at the end.
  EXPECT_EQ(sink->log, (std::vector<std::string>{"3:128", "2:1", "1", "1"}));
  // An independent reader sees the table.
  const std::string cmd = "mdb-tables -1 '" + mdb.string() + "' > '" + (dir_ / "tables.txt").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir_ / "tables.txt");
  std::string tables((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(tables.find("Пациенты"), std::string::npos) << tables;
}

TEST_F(ConvertorTest, FailedExportIsShownAndGivesEFail) {
  ComPtr<Sink> sink = MakeObject<Sink>();
  Advise(sink.Get());
  ASSERT_EQ(convertor_->SetProperties(FF_TGT_MSJET, 0), S_OK);
  EXPECT_EQ(Convert(dir_ / "no such folder" / "out.mdb"), E_FAIL);
  ASSERT_EQ(prompt_->shown.size(), 1u);
  EXPECT_FALSE(prompt_->shown[0].empty());
  EXPECT_FALSE(fs::exists(dir_ / "no such folder"));
}

// Formats without a routine do nothing and succeed; a source of the
// routines not in this build says so.
TEST_F(ConvertorTest, DispatchByFormats) {
  ComPtr<Sink> sink = MakeObject<Sink>();
  Advise(sink.Get());
  struct Case {
    LONG formats;
    HRESULT set, convert;
  } cases[] = {
      {FF_SRC_EXCEL, S_OK, S_OK},
      {FF_TGT_TEXT, S_OK, S_OK},
      {FF_SRC_MSJET, S_OK, S_OK},
      {FF_SRC_SPSS | FF_TGT_SQLSERVER, S_OK, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formats);
    EXPECT_EQ(convertor_->SetProperties(c.formats, CP_GET_DATA), c.set);
    EXPECT_EQ(Convert(dir_ / "x"), c.convert);
  }
  EXPECT_TRUE(sink->log.empty());
  EXPECT_TRUE(prompt_->shown.empty());
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(convertor_->SetProperties(0, 0), E_FAIL);
}

TEST_F(ConvertorTest, InterfacesAreChecked) {
  ASSERT_EQ(convertor_->SetProperties(FF_TGT_MSJET, 0), S_OK);
  // Anything but a dataset is refused before any work.
  EXPECT_EQ(convertor_->Convert(ks_client::Bstr((dir_ / "a.mdb").string()), prompt_->GetUnknown()), E_NOINTERFACE);
  EXPECT_EQ(convertor_->Convert(ks_client::Bstr((dir_ / "a.mdb").string()), nullptr), E_NOINTERFACE);
  EXPECT_FALSE(fs::exists(dir_ / "a.mdb"));
  // A sink that does not answer the events' interface is not connected.
  ComPtr<Sink> refusing = MakeObject<Sink>();
  refusing->acceptEvents = false;
  Advise(refusing.Get(), CONNECT_E_CANNOTCONNECT);
  ComPtr<ISupportErrorInfo> info = convertor_.As<ISupportErrorInfo>();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(uuidof<IKXConvertor>()), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
  ComPtr<IConnectionPointContainer> cpc = convertor_.As<IConnectionPointContainer>();
  ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IDispatch, cp.Put()), CONNECT_E_NOCONNECTION);
}

// The 4.0-format import, on files written by pernix40_fixture.py.
class Pernix40Test : public ConvertorTest {
 protected:
  fs::path Fixture(const std::string& name) {
    const char* py = std::getenv("SYSTEM_PYTHON3");
    const std::string python = py && *py ? py : "/usr/bin/python3";
    const fs::path out = dir_ / (name + ".p40");
    const std::string cmd = python + " " PERNIX40_FIXTURE_PY " " + name + " '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
  void SetUp() override {
    ConvertorTest::SetUp();
    // A dataset with nothing in it, as the importer receives it.
    ASSERT_EQ(session_->AddDataset(nullptr, empty_.Put()), S_OK);
  }
  void TearDown() override {
    empty_ = nullptr;
    ConvertorTest::TearDown();
  }
  HRESULT Import(const fs::path& file, LONG options) {
    EXPECT_EQ(convertor_->SetProperties(FF_SRC_PERNIX_40, options), S_OK);
    return convertor_->Convert(ks_client::Bstr(file.string()), empty_.Get());
  }
  ComPtr<IKSMatrix> Matrix(LONG code) {
    ComPtr<IKSMatrix> m;
    empty_->GetMatrix(code, m.Put());
    return m;
  }
  LONG Count(IKSMatrix* m) {
    LONG n = -1;
    if (m) m->GetRecordsCount(&n);
    return n;
  }
  static std::string Cell(IKSVariable* v, LONG record) {
    _variant_t d;
    if (FAILED(v->GetData(record, &d))) return "fail";
    switch (d.vt) {
      case VT_EMPTY:
        return "";
      case VT_I4:
        return std::to_string(d.lVal);
      case VT_BSTR:
        return ks_client::Utf8(d.bstrVal);
      case VT_R8:
      case VT_DATE: {
        std::ostringstream s;
        s << (d.vt == VT_DATE ? "date:" : "") << (d.vt == VT_DATE ? d.date : d.dblVal);
        return s.str();
      }
      case VT_ARRAY: {
        std::string out = "[";
        for (LONG k = 0; k < static_cast<LONG>(SafeArrayCount(d.parray)); ++k) {
          _variant_t e;
          SafeArrayGetElement(d.parray, &k, &e);
          out += (k ? "," : "") + std::to_string(e.lVal);
        }
        return out + "]";
      }
      default:
        return "vt" + std::to_string(d.vt);
    }
  }
  std::vector<std::string> Cells(LONG matrix, LONG code) {
    ComPtr<IKSVariable> v;
    Matrix(matrix)->GetVariable(code, v.Put());
    if (!v) return {"no variable"};
    std::vector<std::string> out;
    for (LONG r = 1; r <= Count(Matrix(matrix).Get()); ++r) out.push_back(Cell(v.Get(), r));
    return out;
  }
  ComPtr<IKSDataset> empty_;
};

using Strings = std::vector<std::string>;

TEST_F(Pernix40Test, ImportsStructureDictionariesAndCells) {
  ASSERT_EQ(Import(Fixture("basic"), CP_GET_DATA), S_OK);
  EXPECT_TRUE(prompt_->shown.empty());
  LONG matrices = 0;
  empty_->GetMatrixCount(&matrices);
  EXPECT_EQ(matrices, 2);
  ComPtr<IKSMatrix> m1 = Matrix(1);
  ASSERT_TRUE(m1);
  EXPECT_EQ(Count(m1.Get()), 3);  // the header's count: the fourth number cell is dropped
  EXPECT_EQ(Count(Matrix(5).Get()), 0);  // no variables, no records, whatever the header says
  LONG variables = 0;
  m1->GetVariablesCount(&variables);
  EXPECT_EQ(variables, 4);  // the matrix's contexts variable is not imported

  struct Expect {
    LONG code, type;
    const char* name;
    Strings cells;
  } expected[] = {
      {1, 0x208, "Пол", {"1", "2", ""}},  // state 0 is empty whatever the bytes hold
      {2, 0x308, "Осложнения", {"[3,5,7]", "", "[5]"}},
      {3, VT_DOUBLE, "Вес", {"1.5", "2.5", ""}},
      {4, VT_DATETIME, "Дата", {"date:36526", "date:36527.5", ""}},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.name);
    ExpectTypeAndName(m1.Get(), e.code, e.type, e.name);
    EXPECT_EQ(Cells(1, e.code), e.cells);
  }
  ComPtr<IKSVariable> sex, complications;
  m1->GetVariable(1, sex.Put());
  m1->GetVariable(2, complications.Put());
  BSTR comment = nullptr;
  sex->GetComment(&comment);
  EXPECT_EQ(ks_client::Utf8(comment), "пол пациента");
  SysFreeString(comment);
  _variant_t text;
  EXPECT_EQ(sex->GetValue(2, &text), S_OK);
  EXPECT_EQ(ks_client::Utf8(text.bstrVal), "Женский");
  _variant_t older;  // the dictionary without trailing words reads the same
  EXPECT_EQ(complications->GetValue(7, &older), S_OK);
  EXPECT_EQ(ks_client::Utf8(older.bstrVal), "Стопа");
}

TEST_F(Pernix40Test, WithoutDataNoRecords) {
  ASSERT_EQ(Import(Fixture("basic"), 0), S_OK);
  EXPECT_EQ(Count(Matrix(1).Get()), 0);
  ComPtr<IKSVariable> v;
  ASSERT_EQ(Matrix(1)->GetVariable(2, v.Put()), S_OK);
  LONG values = 0;
  v->GetValuesCount(&values);
  EXPECT_EQ(values, 3);
}

TEST_F(Pernix40Test, NoMatricesGivesTheDictionaryMatrix) {
  ASSERT_EQ(Import(Fixture("empty"), CP_GET_DATA), S_OK);
  ComPtr<IKSMatrix> m = Matrix(1);
  ASSERT_TRUE(m);
  BSTR name = nullptr;
  m->GetName(&name);
  EXPECT_EQ(ks_client::Utf8(name), "Dictionary1");
  SysFreeString(name);
  EXPECT_EQ(Count(m.Get()), 0);
}

// Damaged files: a message naming what is wrong, E_FAIL, and nothing added.
TEST_F(Pernix40Test, DamagedFilesFailAndAddNothing) {
  const char* kinds[] = {"cut_cells",          "lying_cell_count",      "multi_count_past_end", "text_past_end",
                         "lying_record_count", "negative_record_count", "missing_cells",        "type8_with_cells",
                         "values_in_neither_layout", "bytes_after_cells", "not_compound", "zero_code"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    prompt_->shown.clear();
    EXPECT_EQ(Import(Fixture(kind), CP_GET_DATA), E_FAIL);
    ASSERT_EQ(prompt_->shown.size(), 1u);
    // The reason is Russian: after the place in the file, no Latin letter
    // outside the quoted names of the file's parts. A file that does not
    // open is named alone.
    const std::string& shown = prompt_->shown[0];
    if (std::string(kind) != "not_compound") {
      const std::size_t colon = shown.find(": ");
      ASSERT_NE(colon, std::string::npos) << shown;
      bool quoted = false;
      for (char c : shown.substr(colon + 2)) {
        if (c == '"') quoted = !quoted;
        EXPECT_FALSE(!quoted && std::isalpha(static_cast<unsigned char>(c))) << shown;
      }
    }
    LONG matrices = -1;
    empty_->GetMatrixCount(&matrices);
    EXPECT_EQ(matrices, 0);
  }
}

// A dictionary value under code 0 cannot keep its code in the register (its
// codes start at 1); taking another code would move the values of the cells,
// so the file is refused with the reason.
TEST_F(Pernix40Test, ValueWithCodeZeroRefusesTheFile) {
  EXPECT_EQ(Import(Fixture("zero_code"), CP_GET_DATA), E_FAIL);
  ASSERT_EQ(prompt_->shown.size(), 1u);
  const std::string& shown = prompt_->shown[0];
  EXPECT_NE(shown.find("Matrixes/A/Variables/s/Values/Values"), std::string::npos) << shown;
  EXPECT_NE(shown.find("значение \"Мужской\" показателя \"Пол\" имеет код 0, а коды словаря начинаются с 1: файл "
                       "нельзя импортировать, не изменив его значений"),
            std::string::npos)
      << shown;
  LONG matrices = -1;
  empty_->GetMatrixCount(&matrices);
  EXPECT_EQ(matrices, 0);
}

// One text under two codes: the dictionary keeps it once, and the cells of
// the second code show the same text.
TEST_F(Pernix40Test, CellsOfARepeatedTextKeepTheirText) {
  ASSERT_EQ(Import(Fixture("duplicate_text"), CP_GET_DATA), S_OK);
  ComPtr<IKSVariable> sex, complications;
  ASSERT_EQ(Matrix(1)->GetVariable(1, sex.Put()), S_OK);
  ASSERT_EQ(Matrix(1)->GetVariable(2, complications.Put()), S_OK);
  auto texts = [](IKSVariable* v, const std::vector<std::string>& cells) {
    std::vector<std::string> out;
    for (const std::string& cell : cells) {
      std::string line;
      std::string codes = cell;
      if (!codes.empty() && codes.front() == '[') codes = codes.substr(1, codes.size() - 2);
      std::stringstream in(codes);
      for (std::string code; std::getline(in, code, ',');) {
        _variant_t t;
        v->GetValue(std::stol(code), &t);
        line += (line.empty() ? "" : "/") + (t.vt == VT_BSTR ? ks_client::Utf8(t.bstrVal) : std::string("?"));
      }
      out.push_back(line);
    }
    return out;
  };
  EXPECT_EQ(texts(sex.Get(), Cells(1, 1)), Strings({"Мужской", "Женский", "Мужской"}));
  EXPECT_EQ(texts(complications.Get(), Cells(1, 2)), Strings({"Нефропатия/Ретинопатия", "", "Ретинопатия"}));
  LONG values = 0;
  sex->GetValuesCount(&values);
  EXPECT_EQ(values, 2);
}

TEST_F(Pernix40Test, CodeInUseStopsTheImport) {
  LONG code = 1;
  ComPtr<IKSMatrix> taken;
  ASSERT_EQ(empty_->AddMatrix(&code, ks_client::Bstr(u"Занята"), taken.Put()), S_OK);
  EXPECT_EQ(Import(Fixture("basic"), CP_GET_DATA), E_FAIL);
}

// The ODBC table import of dBase tables through Sorrel and our driver.
class OdbcImportTest : public Pernix40Test {
 protected:
  void SetUp() override {
    odbctest::UseTestConfiguration();
    Pernix40Test::SetUp();
    folder_ = dir_ / "tables";
    fs::create_directories(folder_);
    auto r = odbctest::Run(odbctest::Python() + " " MAKE_TABLES_PY " " + odbctest::Quote(folder_.string()));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  HRESULT ImportTables(LONG options) {
    EXPECT_EQ(convertor_->SetProperties(FF_SRC_DBASE, options), S_OK);
    return convertor_->Convert(ks_client::Bstr(folder_.string()), empty_.Get());
  }
  LONG MatrixCode(const std::u16string& name) {
    ComPtr<IKSMatrix> m;
    for (HRESULT hr = empty_->GetFirstMatrix(m.Put()); hr == S_OK && m; hr = empty_->GetNextMatrix(m.Put())) {
      BSTR n = nullptr;
      m->GetName(&n);
      const bool equal = BstrView(n) == name;
      SysFreeString(n);
      LONG code = 0;
      m->GetCode(&code);
      if (equal) return code;
    }
    return 0;
  }
  fs::path folder_;
};

TEST_F(OdbcImportTest, TablesBecomeMatricesWithTypedValues) {
  ComPtr<Sink> sink = MakeObject<Sink>();
  Advise(sink.Get());
  ASSERT_EQ(ImportTables(CP_GET_DATA), S_OK);
  EXPECT_TRUE(prompt_->shown.empty()) << (prompt_->shown.empty() ? "" : prompt_->shown[0]);
  const LONG patients = MatrixCode(u"[patients]"), visits = MatrixCode(u"[visits]");
  ASSERT_NE(patients, 0);
  ASSERT_NE(visits, 0);
  EXPECT_EQ(Count(Matrix(patients).Get()), 3);
  // Text whole past the default width of 40; numbers; logical values as Да (1) / Нет (2); dates.
  EXPECT_EQ(Cells(patients, 1), (Strings{"Иванов", std::string(45, 'x'), ""}));
  EXPECT_EQ(Cells(patients, 2), (Strings{"12.5", "70.25", ""}));
  EXPECT_EQ(Cells(patients, 3), (Strings{"1", "2", ""}));
  EXPECT_EQ(Cells(patients, 4), (Strings{"date:37028", "date:0", ""}));
  ComPtr<IKSVariable> v;
  ASSERT_EQ(Matrix(patients)->GetVariable(3, v.Put()), S_OK);
  LONG type = 0;
  v->GetType(&type);
  EXPECT_EQ(type & 0xFFF, 0x208);
  EXPECT_EQ(Cells(visits, 1), (Strings{"Москва", "Тула"}));
  EXPECT_EQ(Cells(visits, 2), (Strings{"1999", "2001"}));
  // Per table with data: ProcessFlag(130), StepsCount(rows), a step per row.
  std::vector<std::string> expected;
  for (LONG rows : {patients < visits ? 3 : 2, patients < visits ? 2 : 3}) {
    expected.push_back("3:130");
    expected.push_back("2:" + std::to_string(rows));
    for (LONG r = 0; r < rows; ++r) expected.push_back("1");
  }
  EXPECT_EQ(sink->log, expected);
}

TEST_F(OdbcImportTest, StructureOnlyAndSecondRunStops) {
  ComPtr<Sink> sink = MakeObject<Sink>();
  Advise(sink.Get());
  ASSERT_EQ(ImportTables(0), S_OK);
  EXPECT_EQ(Count(Matrix(MatrixCode(u"[patients]")).Get()), 0);
  EXPECT_TRUE(sink->log.empty());
  LONG before = 0, after = 0;
  empty_->GetMatrixCount(&before);
  // The same folder again: the first table's name is taken, nothing is added,
  // and the failure reaches the caller.
  EXPECT_EQ(ImportTables(CP_GET_DATA), E_FAIL);
  empty_->GetMatrixCount(&after);
  EXPECT_EQ(after, before);
}

// A table whose rows cannot all be read (its memo file cut after the second
// row's text) stops the import with its name and the reason: its first rows
// must not pass for the whole table.
TEST_F(OdbcImportTest, ARowThatCannotBeReadStopsTheImportByName) {
  const fs::path notes = dir_ / "notes";
  fs::create_directories(notes);
  auto r = odbctest::Run(odbctest::Python() + " " MAKE_TABLES_PY " " + odbctest::Quote(notes.string()) + " memo");
  ASSERT_EQ(r.status, 0) << r.output;
  fs::resize_file(notes / "notes.fpt", 1500);
  folder_ = notes;
  EXPECT_EQ(ImportTables(CP_GET_DATA), E_FAIL);
  ASSERT_EQ(prompt_->shown.size(), 3u);
  EXPECT_NE(prompt_->shown[1].find("memo of table notes.dbf is cut short"), std::string::npos) << prompt_->shown[1];
  EXPECT_EQ(prompt_->shown[2], "Таблица notes не прочитана. Импорт таблиц остановлен.");
}

// The ODBC table import from an SQLite database through the SQLite ODBC
// driver (an independent peer, registered in the tests' own configuration),
// made by the sqlite3 tool. The driver does not repeat its name in the
// completed connect string, so this also proves the connect string still
// names it.
class SqliteImportTest : public Pernix40Test, public quorin::OdbcImportEvents {
 protected:
  void SetUp() override {
    odbctest::UseTestConfiguration();
    Pernix40Test::SetUp();
    db_ = (dir_ / "register.db").string();
    auto r = odbctest::Run("sqlite3 " + odbctest::Quote(db_) + " " + odbctest::Quote(R"(
      CREATE TABLE "Пациенты"("Номер" INTEGER, "Вес" REAL, "Фамилия" TEXT, "Родился" DATE, "Осмотр" TIMESTAMP,
                              "Время" TIME, "Жив" BIT, "Снимок" BLOB, "Большое" BIGINT, "Малое" SMALLINT,
                              "Сумма" NUMERIC(10,2));
      INSERT INTO "Пациенты" VALUES(1, 72.5, 'Иванов Пётр Сергеевич, Нижегородская область', '2001-05-17',
                                    '2001-05-17 12:00:00', '06:00:00', 1, x'00ff', 5000000000, -3, 12.5);
      INSERT INTO "Пациенты" VALUES(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
      INSERT INTO "Пациенты" VALUES(-7, -1.25, '  Тула  ', '1899-12-30', '1899-12-30 06:00:00', NULL, 0, NULL, 7,
                                    0, '  12.50 ');
      CREATE TABLE visits(place VARCHAR(20), year INTEGER);
      INSERT INTO visits VALUES('Москва', 1999);
      INSERT INTO visits VALUES('   ', 2001);
    )"));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  bool ImportSqlite(bool getData) {
    quorin::COdbcImporter importer(this, [&](const std::u16string& text) { shown_.push_back(ks_client::Utf8(text)); });
    return importer.Import(db_, empty_.Get(), FF_SRC_DBASE, getData, "SQLite3;Database=" + db_ + ";");
  }
  void FireProcessFlag(com::LONG flag) override { events_.push_back("3:" + std::to_string(flag)); }
  void FireStepsCount(com::LONG count) override { events_.push_back("2:" + std::to_string(count)); }
  void FireStepOver() override { events_.push_back("1"); }
  bool StopAsked() override { return false; }
  ComPtr<IKSMatrix> Named(const std::u16string& name) {
    ComPtr<IKSMatrix> m;
    for (HRESULT hr = empty_->GetFirstMatrix(m.Put()); hr == S_OK && m; hr = empty_->GetNextMatrix(m.Put())) {
      BSTR n = nullptr;
      m->GetName(&n);
      const bool equal = BstrView(n) == name;
      SysFreeString(n);
      if (equal) return m;
    }
    return nullptr;
  }
  std::vector<std::string> Column(IKSMatrix* m, LONG code) {
    ComPtr<IKSVariable> v;
    if (m->GetVariable(code, v.Put()) != S_OK || !v) return {"no variable"};
    std::vector<std::string> out;
    for (LONG r = 1; r <= Count(m); ++r) out.push_back(Cell(v.Get(), r));
    return out;
  }
  std::string db_;
  std::vector<std::string> shown_, events_;
};

TEST_F(SqliteImportTest, TablesColumnTypesAndValues) {
  ASSERT_TRUE(ImportSqlite(true)) << (shown_.empty() ? "" : shown_[0]);
  EXPECT_TRUE(shown_.empty()) << shown_[0];
  LONG matrices = 0;
  empty_->GetMatrixCount(&matrices);
  EXPECT_EQ(matrices, 2);
  ComPtr<IKSMatrix> patients = Named(u"[Пациенты]"), visits = Named(u"[visits]");
  ASSERT_TRUE(patients);
  ASSERT_TRUE(visits);
  ASSERT_EQ(Count(patients.Get()), 3);
  ASSERT_EQ(Count(visits.Get()), 2);

  // Every column by the SQL type the driver gives it; the second row is all
  // NULL, so every field of it is empty.
  struct Expect {
    LONG code, type;
    const char* name;
    Strings values;
  } expected[] = {
      {1, VT_LONG, "Номер", {"1", "", "-7"}},            // INTEGER
      {2, VT_DOUBLE, "Вес", {"72.5", "", "-1.25"}},      // REAL, as the driver's DOUBLE
      {3, VT_STRING, "Фамилия", {"Иванов Пётр Сергеевич, Нижегородская область", "", "Тула"}},  // whole past 40 bytes; trimmed
      {4, VT_DATETIME, "Родился", {"date:37028", "", "date:0"}},          // DATE; the zero day
      {5, VT_DATETIME, "Осмотр", {"date:37028.5", "", "date:0.25"}},      // TIMESTAMP; the time alone
      {7, 0x208, "Жив", {"1", "", "2"}},                                  // BIT: Да 1, Нет 2
      {8, VT_STRING, "Снимок", {"", "", ""}},                             // BLOB: never a value
      {9, VT_LONG, "Большое", {"2147483647", "", "7"}},                   // BIGINT past 32 bits
      {10, VT_LONG, "Малое", {"-3", "", "0"}},                            // SMALLINT
      {11, VT_DOUBLE, "Сумма", {"12.5", "", "12.5"}},                     // NUMERIC, a double to this driver
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.name);
    ExpectTypeAndName(patients.Get(), e.code, e.type, e.name);
    EXPECT_EQ(Column(patients.Get(), e.code), e.values);
  }
  ComPtr<IKSVariable> alive;
  ASSERT_EQ(patients->GetVariable(7, alive.Put()), S_OK);
  _variant_t yes, no;
  alive->GetValue(1, &yes);
  alive->GetValue(2, &no);
  EXPECT_EQ(ks_client::Utf8(yes.bstrVal) + "/" + ks_client::Utf8(no.bstrVal), "Да/Нет");
  // TIME: the driver gives today's date with the time (ODBC's rule), and so
  // it is kept.
  ComPtr<IKSVariable> time;
  ASSERT_EQ(patients->GetVariable(6, time.Put()), S_OK);
  _variant_t t;
  ASSERT_EQ(time->GetData(1, &t), S_OK);
  ASSERT_EQ(t.vt, VT_DATE);
  EXPECT_DOUBLE_EQ(t.date - std::floor(t.date), 0.25);
  EXPECT_EQ(Column(patients.Get(), 6)[1], "");

  EXPECT_EQ(Column(visits.Get(), 1), (Strings{"Москва", ""}));
  EXPECT_EQ(Column(visits.Get(), 2), (Strings{"1999", "2001"}));

  // Per table: ProcessFlag(130), StepsCount(rows), a step per row, in the
  // order of the driver's table list.
  const bool patientsFirst = [&] {
    LONG a = 0, b = 0;
    patients->GetCode(&a);
    visits->GetCode(&b);
    return a < b;
  }();
  std::vector<std::string> steps;
  for (LONG rows : {patientsFirst ? 3 : 2, patientsFirst ? 2 : 3}) {
    steps.push_back("3:130");
    steps.push_back("2:" + std::to_string(rows));
    for (LONG r = 0; r < rows; ++r) steps.push_back("1");
  }
  EXPECT_EQ(events_, steps);

  // The same database again: the first table's name is taken, nothing is added.
  EXPECT_FALSE(ImportSqlite(true));
  empty_->GetMatrixCount(&matrices);
  EXPECT_EQ(matrices, 2);
}

TEST_F(SqliteImportTest, StructureOnlyAndMissingDatabase) {
  ASSERT_TRUE(ImportSqlite(false));
  EXPECT_TRUE(events_.empty());
  ComPtr<IKSMatrix> patients = Named(u"[Пациенты]");
  ASSERT_TRUE(patients);
  EXPECT_EQ(Count(patients.Get()), 0);
  LONG variables = 0;
  patients->GetVariablesCount(&variables);
  EXPECT_EQ(variables, 11);

  // A driver that is not there: the message, FALSE, nothing added.
  ComPtr<IKSDataset> other;
  ASSERT_EQ(session_->AddDataset(nullptr, other.Put()), S_OK);
  quorin::COdbcImporter importer(this, [&](const std::u16string& text) { shown_.push_back(ks_client::Utf8(text)); });
  EXPECT_FALSE(importer.Import(db_, other.Get(), FF_SRC_DBASE, true, "No Such Driver;Database=" + db_ + ";"));
  EXPECT_EQ(shown_, (Strings{"Failed to connect ODBC Driver"}));
  LONG matrices = -1;
  other->GetMatrixCount(&matrices);
  EXPECT_EQ(matrices, 0);
}

TEST(OdbcImport, TimestampToDate) {
  auto text = [](int y, int mo, int d, int h, int mi, int s) {
    _variant_t v = quorin::TimestampToDate(y, mo, d, h, mi, s);
    if (v.vt == VT_EMPTY) return std::string("empty");
    std::ostringstream out;
    out << (v.vt == VT_DATE ? v.date : -1.0);
    return out.str();
  };
  EXPECT_EQ(text(0, 0, 0, 6, 0, 0), "0.25");
  EXPECT_EQ(text(1899, 12, 30, 0, 0, 0), "0");
  EXPECT_EQ(text(2001, 5, 17, 0, 0, 0), "37028");
  EXPECT_EQ(text(2001, 5, 17, 12, 0, 0), "37028.5");
  EXPECT_EQ(text(2001, 2, 30, 0, 0, 0), "empty");
  EXPECT_EQ(quorin::DbErrorText(1002),
            u"An attempt to scroll did not succeed because the data source does not support backward scrolling.");
  EXPECT_EQ(quorin::DbErrorText(77), u"Unknown SQL error");
}

}  // namespace
