// The older register import from dBase III tables, end to end: tables written
// by python3-dbf (dbase_fixture.py), read by the convertor (libquorin.so)
// through Sorrel and our ODBC driver into an intermediate dataset, converted
// into a new standard register and compared with what the fixture computed
// from the import rules.
#include <gtest/gtest.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "../../schema/tests/server_support.h"
#include "com/class_registry.h"
#include "com/oledate.h"
#include "com/safearray.h"
#include "convertor/quorin.h"
#include "import_export/dbase_convert.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "odbc_test_env.h"
#include "register_file_check.h"
#include "schema/register_codes.h"
#include "variant_text.h"

namespace {

using namespace import_export;
using namespace schema_test;
using namespace RegisterCodes;

struct ScriptedHost : DbaseConvertHost {
  std::vector<std::u16string> statuses;
  int steps = 0, ranges = 0, ready = 0, abortAfter = -1;
  void Status(const std::u16string& text) override { statuses.push_back(text); }
  void Ready() override { ++ready; }
  void SetRange(int, int) override { ++ranges; }
  void Step() override { ++steps; }
  void HideProgress() override {}
  bool Aborted() override { return abortAfter >= 0 && steps >= abortAfter; }
};

class Prompt : public ComObject<Prompt, IKXPromptSite> {
 public:
  std::vector<std::string> shown;
  HRESULT ShowMessage(com::BSTR text) override {
    shown.push_back(ks_client::Utf8(text));
    return S_OK;
  }
};

// The convertor's events and its questions whether to go on during a read:
// stops once `stopWhen` holds. `tables` counts the tables whose rows began
// to be read (their status event), `rows` the rows of the last of them,
// `quiet` the questions since the last event (after a table's last row, the
// next table is asked about once before its rows are counted, then while
// they are counted, every 1,024 rows).
class ReadingWatch : public ComObject<ReadingWatch, IDispatch, IKXStopSite> {
 public:
  int tables = 0, rows = 0, quiet = 0;
  bool stopped = false;
  std::function<bool(const ReadingWatch&)> stopWhen;
  HRESULT Invoke(com::DISPID id, const DISPPARAMS*, VARIANT*) override {
    quiet = 0;
    if (id == DISPID_KX_PROCESS_FLAG) {
      ++tables;
      rows = 0;
    } else if (id == DISPID_KX_STEP_OVER) {
      ++rows;
    }
    return S_OK;
  }
  HRESULT QueryContinue() override {
    ++quiet;
    if (!stopped && stopWhen && stopWhen(*this)) stopped = true;
    return stopped ? S_FALSE : S_OK;
  }

 protected:
  void* QueryExtraInterface(REFIID riid) override {
    return riid == DIID__IKXConvertorEvents ? static_cast<IDispatch*>(this) : nullptr;
  }
};

using import_export_test::Text;

// The card fields as the fixture writes them: texts of the dictionaries that
// hold names, codes of the other choices.
std::string CardField(IKSVariable* var, LONG code, LONG card) {
  _variant_t v;
  const bool byValue = code == 1 || code == 6 || code == 7 || code == 8 || (code >= 13 && code <= 15);
  EXPECT_TRUE(SUCCEEDED(byValue ? var->GetDataByValue(card, &v) : var->GetData(card, &v)));
  return Text(v);
}

// The entries of a yearly record's vector variable: "v1/v2/..." joined by ";".
std::string Entries(IKSVariable* link, LONG dynamics, LONG linkCode) {
  static const std::map<LONG, LONG> last = {{3, 3}, {6, 2}, {7, 2}, {8, 2}, {11, 5}, {12, 4}, {13, 5}, {14, 5}};
  std::string out;
  LONG count = 0;
  link->GetDataCount(dynamics, &count);
  for (LONG j = 1; j <= count; ++j) {
    ComPtr<IKSRecord> rec;
    EXPECT_EQ(link->GetVectorRecord(dynamics, j, rec.Put()), S_OK);
    std::string line;
    for (LONG code = 1; code <= last.at(linkCode); ++code) {
      _variant_t v;
      const bool name = (linkCode == 13 || linkCode == 14) && code == DRUG_NAME;
      if (rec) name ? rec->GetDataByValue(code, &v) : rec->GetData(code, &v);
      line += (code > 1 ? "/" : "") + Text(v);
    }
    out += (j > 1 ? ";" : "") + line;
  }
  return out;
}

struct Expected {
  std::map<LONG, LONG> counts;                            // matrix -> records added
  std::vector<std::map<std::string, std::string>> cards;  // [card - 1] field -> value
};

class DbaseImportTest : public SchemaServerTest {
 protected:
  void SetUp() override {
    SchemaServerTest::SetUp();
    odbctest::UseTestConfiguration();
    folder_ = Path("old");
    fs::create_directories(folder_);
  }
  void Fixture(int patients) { Fixture(std::to_string(patients)); }
  void Fixture(const std::string& what) {
    const std::string cmd =
        odbctest::Python() + " " DBASE_FIXTURE_PY " " + odbctest::Quote(folder_.string()) + " " + what;
    auto r = odbctest::Run(cmd);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  Expected ReadExpected() {
    Expected e;
    std::ifstream in(folder_ / "expected.tsv");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream s(line);
      for (std::string part; std::getline(s, part, '\t');) f.push_back(part);
      if (f.size() == 3 && f[0] == "count") e.counts[std::stol(f[1])] = std::stol(f[2]);
      if (f[0] == "card") {
        const std::size_t card = std::stoul(f[1]);
        if (e.cards.size() < card) e.cards.resize(card);
        e.cards[card - 1][f[2]] = f.size() > 3 ? f[3] : "";
      }
    }
    return e;
  }
  // The convertor reads the folder into a new intermediate dataset; `watch`,
  // when given, gets its events and is asked whether to go on.
  ComPtr<IKSDataset> ReadTables(ReadingWatch* watch = nullptr) {
    ComPtr<IKSDataset> source;
    EXPECT_EQ(session_->AddDataset(ks_client::Bstr(u"DBase converted dataset"), source.Put()), S_OK);
    EXPECT_EQ(CoRegisterInprocServer(CLSID_KXConvertor, QUORIN_PATH), S_OK);
    ComPtr<IKXConvertor> convertor;
    EXPECT_EQ(CoCreateInstance(CLSID_KXConvertor, &convertor), S_OK);
    if (!convertor) return source;
    prompt_ = MakeObject<Prompt>();
    convertor.As<IKXConvertorSite>()->SetPromptSite(prompt_.Get());
    EXPECT_EQ(convertor->SetProperties(FF_SRC_DBASE, CP_GET_DATA), S_OK);
    ComPtr<IConnectionPoint> point;
    com::DWORD cookie = 0;
    if (watch) {
      EXPECT_EQ(convertor.As<IKXConvertorSite>()->SetStopSite(watch), S_OK);
      EXPECT_EQ(convertor.As<IConnectionPointContainer>()->FindConnectionPoint(DIID__IKXConvertorEvents, point.Put()),
                S_OK);
      EXPECT_EQ(point->Advise(watch->GetUnknown(), &cookie), S_OK);
    }
    convertResult_ = convertor->Convert(ks_client::Bstr(folder_.string() + "/"), source.Get());
    if (point) point->Unadvise(cookie);
    return source;
  }
  // The matrices of the intermediate dataset in order: name and rows.
  static std::vector<std::pair<std::string, LONG>> TablesRead(IKSDataset* source) {
    std::vector<std::pair<std::string, LONG>> out;
    std::vector<ComPtr<IKSMatrix>> matrices;
    ks_client::SnapshotMatrices(source, &matrices);
    for (const ComPtr<IKSMatrix>& m : matrices) {
      BSTR raw = nullptr;
      LONG n = -1;
      m->GetName(&raw);
      m->GetRecordsCount(&n);
      out.emplace_back(ks_client::Utf8(raw), n);
      SysFreeString(raw);
    }
    return out;
  }
  static std::map<LONG, LONG> Counts(IKSDataset* d) {
    std::map<LONG, LONG> out;
    for (LONG m = 1; m <= 15; ++m) out[m] = Records(d, m);
    return out;
  }
  // The rows the conversion indexes before the cards, a step each: the
  // patients and the rows of the tables keyed by the card.
  static int IndexedRows(IKSDataset* source) {
    int rows = 0;
    std::vector<ComPtr<IKSMatrix>> matrices;
    ks_client::SnapshotMatrices(source, &matrices);
    for (const ComPtr<IKSMatrix>& m : matrices) {
      BSTR raw = nullptr;
      if (m->GetName(&raw) != S_OK) continue;
      std::string name = ks_client::Utf8(raw);
      SysFreeString(raw);
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      for (const char* keyed : {"[TIV_WEX]", "[TEK_DAN]", "[INVALID]", "[ISXOD_B]", "[OSL_SD]", "[MEDIK]"})
        if (name == keyed) {
          LONG n = 0;
          m->GetRecordsCount(&n);
          rows += n;
        }
    }
    return rows;
  }
  static LONG Flags(IKSDataset* d, LONG matrix) {
    LONG flags = 0;
    Matrix(d, matrix)->GetFlags(&flags);
    return flags;
  }

  fs::path folder_;
  ComPtr<Prompt> prompt_;
  HRESULT convertResult_ = E_FAIL;
};

TEST(CapitalizeWordsTest, FollowsTheOldCaseRule) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"", u""},
      {u"ИВАНОВ", u"Иванов"},
      {u"ул. ленина", u"Ул. Ленина"},
      {u"г.москва", u"Г.Москва"},
      {u"ёЛКИН", u"Ёлкин"},
      {u"пр.мира. дом", u"Пр.Мира. дом"},  // only the first "."
      {u"ул. ", u"Ул. "},                  // a blank at the very end stays
      {u"д.5", u"Д.5"},
      {u"a.", u"A."},
      {u"SMITH-JONES", u"Smith-jones"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CapitalizeWords(in), out) << ks_client::Utf8(in);
}

TEST_F(DbaseImportTest, CardsAndVectorRecordsFollowTheTables) {
  Fixture(300);
  const Expected expected = ReadExpected();
  ASSERT_EQ(expected.cards.size(), 300u);
  ComPtr<IKSDataset> source = ReadTables();
  EXPECT_EQ(convertResult_, S_OK);
  EXPECT_TRUE(prompt_->shown.empty()) << prompt_->shown[0];

  ComPtr<IKSDataset> d = NewRegister();
  const std::map<LONG, LONG> before = Counts(d.Get());
  ComPtr<IKSVariable> settlement = Variable(d.Get(), MATRIX_PATIENTS, PAT_SETTLEMENT);
  const LONG tver = CodeOf(settlement.Get(), "Тверь");
  ASSERT_GT(tver, 0);
  ScriptedHost host;
  ASSERT_EQ(ConvertOldDbaseRegister(d.Get(), source.Get(), host), DbaseResult::Converted);
  EXPECT_EQ(host.ready, 1);
  ASSERT_GE(host.statuses.size(), 2u);
  EXPECT_EQ(host.statuses[0], u"Подготовка регистра...");
  // The rows indexed, then the cards, then 17 variables with a source.
  EXPECT_EQ(host.steps, IndexedRows(source.Get()) + 300 * 18);

  // Records per matrix.
  for (const auto& [matrix, added] : expected.counts)
    EXPECT_EQ(Records(d.Get(), matrix), before.at(matrix) + added) << "matrix " << matrix;
  for (LONG m : {3, 5, 6, 10, 11}) EXPECT_EQ(Records(d.Get(), m), before.at(m)) << "matrix " << m;

  // Every card, field by field.
  ComPtr<IKSMatrix> m1 = Matrix(d.Get(), MATRIX_PATIENTS);
  ComPtr<IKSMatrix> m2 = Matrix(d.Get(), MATRIX_DYNAMICS);
  ComPtr<IKSVariable> var25 = Variable(m1.Get(), PAT_DYNAMICS);
  ComPtr<IKSVariable> year = Variable(m2.Get(), DYN_YEAR);
  ComPtr<IKSVariable> backLink = Variable(m2.Get(), DYN_CARD);
  std::map<LONG, ComPtr<IKSVariable>> cardVars, links;
  for (LONG code = 1; code <= 24; ++code) cardVars[code] = Variable(m1.Get(), code);
  for (LONG code : {3, 6, 7, 8, 11, 12, 13, 14}) links[code] = Variable(m2.Get(), code);
  int mismatches = 0;
  for (LONG card = 1; card <= 300 && mismatches < 20; ++card) {
    const auto& want = expected.cards[static_cast<std::size_t>(card) - 1];
    auto field = [&](const std::string& name) {
      auto it = want.find(name);
      return it == want.end() ? std::string() : it->second;
    };
    for (LONG code = 1; code <= 24; ++code) {
      const std::string name = "m1." + std::to_string(code);
      const std::string got = CardField(cardVars[code].Get(), code, card);
      if (got != field(name)) ++mismatches;
      EXPECT_EQ(got, field(name)) << "card " << card << " " << name;
    }
    _variant_t ref;
    var25->GetData(card, &ref);
    const std::vector<double> refs = ks_client::Numbers(ref);
    ASSERT_EQ(refs.size(), 1u) << "card " << card;
    const LONG dyn = static_cast<LONG>(refs[0]);
    EXPECT_EQ(Text(_variant_t([&] {
                _variant_t v;
                year->GetData(dyn, &v);
                return v;
              }())),
              field("year"))
        << "card " << card;
    _variant_t owner;
    backLink->GetData(dyn, &owner);
    EXPECT_EQ(ks_client::Numbers(owner), std::vector<double>{double(card)}) << "card " << card;
    for (const auto& [code, link] : links) {
      const std::string name = "link." + std::to_string(code);
      const std::string got = Entries(link.Get(), dyn, code);
      if (got != field(name)) ++mismatches;
      EXPECT_EQ(got, field(name)) << "card " << card << " " << name;
    }
  }

  // The cases the rules single out, as they read on the cards.
  EXPECT_EQ(CardField(cardVars[6].Get(), 6, 1), "Иванов");
  EXPECT_EQ(CardField(cardVars[4].Get(), 4, 1), "01.01.1985");
  EXPECT_EQ(CardField(cardVars[10].Get(), 10, 1), "29.12.1800");
  EXPECT_EQ(CardField(cardVars[16].Get(), 16, 1), "Ленина, д.5, кор.2, кв.17");
  EXPECT_EQ(CardField(cardVars[12].Get(), 12, 1), "1234567");
  EXPECT_EQ(CardField(cardVars[16].Get(), 16, 2), "Ул. Ленина, д.10");
  EXPECT_EQ(CardField(cardVars[13].Get(), 13, 2), "Г.Москва");
  EXPECT_EQ(CardField(cardVars[11].Get(), 11, 3), "0");
  EXPECT_EQ(CardField(cardVars[13].Get(), 13, 3), "");
  EXPECT_EQ(CardField(cardVars[20].Get(), 20, 2), "5");
  EXPECT_EQ(CardField(cardVars[21].Get(), 21, 1), CardField(cardVars[19].Get(), 19, 1));
  EXPECT_NE(CardField(cardVars[21].Get(), 21, 1), "");

  // The register keeps the standard structure: no variable changed its type,
  // and the territorial dictionary kept its codes.
  ComPtr<IKSDataset> fresh = NewRegister();
  for (LONG code = 1; code <= 25; ++code) {
    LONG a = 0, b = 0;
    Variable(m1.Get(), code)->GetType(&a);
    Variable(fresh.Get(), MATRIX_PATIENTS, code)->GetType(&b);
    EXPECT_EQ(a, b) << "variable " << code;
  }
  EXPECT_EQ(CodeOf(settlement.Get(), "Тверь"), tver);

  // Saved and loaded again, it holds the same; the independent checker
  // reads the file whole.
  ComPtr<IKSDataset> loaded = SaveAndLoad(d.Get(), "imported.ks");
  EXPECT_EQ(ks_test::RegisterFileFaults(Path("imported.ks").string()), "");
  EXPECT_EQ(Counts(loaded.Get()), Counts(d.Get()));
  EXPECT_EQ(DumpRegister(loaded.Get()), DumpRegister(d.Get()));
}

// The dictionary values of a register's listing (DumpRegister), each line
// with its matrix and variable.
static std::vector<std::string> Dictionaries(const std::string& dump) {
  std::vector<std::string> lines;
  std::string matrix, variable;
  std::size_t at = 0;
  while (at < dump.size()) {
    std::size_t end = dump.find('\n', at);
    if (end == std::string::npos) end = dump.size();
    const std::string line = dump.substr(at, end - at);
    at = end + 1;
    auto word = [&line](std::size_t from) { return line.substr(0, line.find(' ', from)); };
    if (line.rfind("matrix ", 0) == 0) matrix = word(7);
    else if (line.rfind("  variable ", 0) == 0) variable = word(11);
    else if (line.rfind("    value", 0) == 0) lines.push_back(matrix + variable + line);
  }
  return lines;
}

TEST_F(DbaseImportTest, StoppedImportLeavesEveryMatrixAsBefore) {
  Fixture(60);
  ComPtr<IKSDataset> source = ReadTables();
  // Steps: a step per row indexed, then 60 cards, then 60 per variable;
  // variable 25 (the yearly and vector records) is the 17th variable with a
  // source.
  const int indexed = IndexedRows(source.Get());
  ASSERT_GT(indexed, 60 * 3);
  const int points[] = {indexed / 2,
                        indexed + 30,
                        indexed + 60 + 60 * 3 + 10,
                        indexed + 60 + 60 * 16 + 45,
                        indexed + 60 + 60 * 17 - 1};
  for (int point : points) {
    SCOPED_TRACE("stopped at step " + std::to_string(point));
    ComPtr<IKSDataset> d = NewRegister();
    const std::map<LONG, LONG> before = Counts(d.Get());
    const std::string dump = DumpRegister(d.Get());
    ScriptedHost host;
    host.abortAfter = point;
    ASSERT_EQ(ConvertOldDbaseRegister(d.Get(), source.Get(), host), DbaseResult::Aborted);
    EXPECT_EQ(host.steps, point);
    EXPECT_EQ(Counts(d.Get()), before);
    for (LONG m : {4, 8, 9}) EXPECT_TRUE(Flags(d.Get(), m) & MF_UNIQUE_RECORD) << "matrix " << m;
    // The dictionaries are as they were: no surname or district of the
    // stopped import is left.
    EXPECT_EQ(Dictionaries(DumpRegister(d.Get())), Dictionaries(dump));
    EXPECT_GT(Dictionaries(dump).size(), 100u);
    // The fixed records and everything else too, when no vector record was
    // made yet.
    if (point <= indexed + 60) {
      EXPECT_EQ(DumpRegister(d.Get()), dump);
    }
  }
}

// A stop while the convertor reads the tables (bench tables of 400 patients,
// read in the order of their names: invalid 100 rows, isxod_b 20, medik 800,
// objekt 20, osl_sd 600, tek_dan 1,200, tiv_wex 400) ends the read there:
// the tables read before stay whole, the table being read is not kept in
// part, the tables after it are not read, and nothing is shown.
TEST_F(DbaseImportTest, StoppedReadingKeepsOnlyTheTablesReadWhole) {
  Fixture("bench 400");
  ComPtr<ReadingWatch> whole = MakeObject<ReadingWatch>();
  const auto all = TablesRead(ReadTables(whole.Get()).Get());
  ASSERT_EQ(convertResult_, S_OK);
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[2], std::make_pair(std::string("[medik]"), LONG{800}));
  EXPECT_EQ(all[5], std::make_pair(std::string("[tek_dan]"), LONG{1200}));
  EXPECT_EQ(whole->tables, 7);
  EXPECT_EQ(TablesRead(ReadTables().Get()), all);  // no one asked to stop
  struct Case {
    const char* name;
    std::function<bool(const ReadingWatch&)> stopWhen;
    std::size_t kept;  // the tables read whole before the stop
    int begun;         // the tables whose rows began to be read
  };
  const Case cases[] = {
      {"in the middle of a table's rows", [](const ReadingWatch& w) { return w.tables == 3 && w.rows == 400; }, 2, 3},
      // The questions after osl_sd's last row: before tek_dan, then while
      // its rows are counted.
      {"between two tables", [](const ReadingWatch& w) { return w.tables == 5 && w.quiet == 2; }, 5, 5},
      {"while a table's rows are counted, before its first row",
       [](const ReadingWatch& w) { return w.tables == 5 && w.quiet == 3; }, 5, 5},
      {"at the last row of the last table", [](const ReadingWatch& w) { return w.tables == 7 && w.rows == 400; }, 6, 7},
      {"before the first table", [](const ReadingWatch&) { return true; }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<ReadingWatch> watch = MakeObject<ReadingWatch>();
    watch->stopWhen = c.stopWhen;
    const auto read = TablesRead(ReadTables(watch.Get()).Get());
    ASSERT_TRUE(watch->stopped);
    EXPECT_EQ(convertResult_, E_ABORT);
    EXPECT_TRUE(prompt_->shown.empty()) << prompt_->shown[0];
    EXPECT_EQ(read, std::vector(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.kept)));
    EXPECT_EQ(watch->tables, c.begun);
  }
}

TEST_F(DbaseImportTest, WithoutPatientsOrCurrentDataNothingChanges) {
  Fixture(20);
  for (const char* missing : {"tek_dan.dbf", "tiv_wex.dbf"}) {
    SCOPED_TRACE(missing);
    fs::path moved = Path(std::string(missing) + ".away");
    fs::rename(folder_ / missing, moved);
    ComPtr<IKSDataset> source = ReadTables();
    ComPtr<IKSDataset> d = NewRegister();
    const std::string dump = DumpRegister(d.Get());
    ScriptedHost host;
    EXPECT_EQ(ConvertOldDbaseRegister(d.Get(), source.Get(), host), DbaseResult::MissingTables);
    EXPECT_EQ(DumpRegister(d.Get()), dump);
    EXPECT_EQ(host.steps, 0);
    fs::rename(moved, folder_ / missing);
  }
}

// Damaged tables: the convertor reports which table it could not read and
// why, and stops reading there (the tables after it are not read), and the
// conversion makes nothing of a register whose patients or current data were
// not read.
TEST_F(DbaseImportTest, DamagedTablesAreReportedAndLeftOut) {
  Fixture(20);
  const std::string pristine = odbctest::ReadFile((folder_ / "tiv_wex.dbf").string());
  const std::string medik = odbctest::ReadFile((folder_ / "medik.dbf").string());
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    std::string shown;  // part of the second message
    std::string table;  // the table named by the third
  };
  std::string lying = pristine;
  lying[4] = '\x7f';  // a record count far past the end of the file
  lying[5] = '\x7f';
  std::string fieldPastEnd = pristine;
  fieldPastEnd[8] = '\xff';  // a header length past the end of the file
  fieldPastEnd[9] = '\x7f';
  const Case cases[] = {
      {"patients cut in the middle of the rows", "tiv_wex.dbf", pristine.substr(0, pristine.size() / 2),
       "tiv_wex.dbf cannot be read: the file is shorter than its 20 records", "tiv_wex"},
      {"patients with a lying record count", "tiv_wex.dbf", lying,
       "tiv_wex.dbf cannot be read: the file is shorter than its 32639 records", "tiv_wex"},
      {"patients with a header past the end", "tiv_wex.dbf", fieldPastEnd,
       "tiv_wex.dbf cannot be read: the header length does not fit the file", "tiv_wex"},
      {"patients not a table at all", "tiv_wex.dbf", std::string(300, 'x'),
       "tiv_wex.dbf cannot be read: it is no dBase III or FoxPro table", "tiv_wex"},
      {"drugs cut inside the header", "medik.dbf", medik.substr(0, 40),
       "medik.dbf cannot be read: the header length does not fit the file", "medik"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odbctest::WriteFile((folder_ / c.file).string(), c.bytes);
    ComPtr<IKSDataset> source = ReadTables();
    EXPECT_EQ(convertResult_, E_FAIL);
    ASSERT_EQ(prompt_->shown.size(), 3u);
    EXPECT_NE(prompt_->shown[1].find(c.shown), std::string::npos) << prompt_->shown[1];
    EXPECT_EQ(prompt_->shown[2], "Таблица " + c.table + " не прочитана. Импорт таблиц остановлен.");
    ComPtr<IKSDataset> d = NewRegister();
    const std::string dump = DumpRegister(d.Get());
    ScriptedHost host;
    const DbaseResult result = ConvertOldDbaseRegister(d.Get(), source.Get(), host);
    EXPECT_EQ(result, DbaseResult::MissingTables);
    EXPECT_EQ(DumpRegister(d.Get()), dump);
    odbctest::WriteFile((folder_ / "tiv_wex.dbf").string(), pristine);
    odbctest::WriteFile((folder_ / "medik.dbf").string(), medik);
  }
}

// Texts where numbers, years and day numbers belong: nothing crashes, the
// values that cannot be read are left out and the rest is converted.
TEST_F(DbaseImportTest, ValuesThatFitNoRuleAreLeftOut) {
  Fixture("junk");
  ComPtr<IKSDataset> source = ReadTables();
  EXPECT_TRUE(prompt_->shown.empty()) << prompt_->shown[0];
  ComPtr<IKSDataset> d = NewRegister();
  ScriptedHost host;
  ASSERT_EQ(ConvertOldDbaseRegister(d.Get(), source.Get(), host), DbaseResult::Converted);
  ASSERT_EQ(Records(d.Get(), MATRIX_PATIENTS), 11);
  ComPtr<IKSMatrix> m1 = Matrix(d.Get(), MATRIX_PATIENTS);
  // Card i holds values[(i - 1 + k) % 11] in column k; values: "abc", "-5",
  // "99999999999", "1e300", "12,5", "", "*", "0", "-0", "2147483648", "1985".
  auto cell = [&](LONG code, LONG card) { return CardField(Variable(m1.Get(), code).Get(), code, card); };
  // Variable 4 (a year in column 13): card 9 holds "1985", card 7 "-0".
  EXPECT_EQ(cell(4, 9), "01.01.1985");
  EXPECT_EQ(cell(4, 7), "");
  // Variable 10 (a day number in column 10): "99999999999" and "1e300" are
  // no day, "-5" is five days before the day zero.
  EXPECT_EQ(cell(10, 4), "");
  EXPECT_EQ(cell(10, 5), "");
  EXPECT_EQ(cell(10, 3), "23.12.1800");
  // Every card shares key 7: all get the same entries from the yearly rows.
  ComPtr<IKSVariable> physical = Variable(d.Get(), MATRIX_DYNAMICS, DYN_PHYSICAL);
  LONG first = 0, last = 0;
  physical->GetDataCount(1, &first);
  physical->GetDataCount(11, &last);
  EXPECT_GT(first, 0);
  EXPECT_EQ(first, last);
}

}  // namespace
