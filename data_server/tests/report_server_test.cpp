// Reports over the server's own classes: a register built through
// IKSDataset, IKSMatrix and IKSVariable (cards with a dictionary variable, a
// vector matrix of yearly records reached through a multi-valued vector
// variable, a context restricting the cards), calculated through
// IKSMatrix::CreateReport and checked against numbers counted directly from
// the data; the HTML read back by html5lib; progress through the dataset's
// connection point; a report kept as a dataset property (class table) and a
// report made by the class factory.
#include <cmath>
#include <map>

#include "ks_interfaces/ks_guids.h"
#include "report/report.h"
#include "report_adapters/matrix_report.h"
#include "report_fixture.h"
#include "test_support.h"

using namespace ks_test;
using tessel::report::KeyElement;
using tessel::report::ReportKey;

namespace {

constexpr LONG kCards = 30;

ComPtr<IKSVariable> AddVariable(IKSMatrix* m, LONG code, LONG type, const char* name) {
  ComPtr<IKSVariable> v;
  EXPECT_EQ(m->AddVariable(&code, type, B(name), v.Put()), S_OK);
  return v;
}

ReportKey Key(std::initializer_list<KeyElement> e) {
  ReportKey k;
  for (const KeyElement& x : e) k.push_back(x);
  return k;
}

const tessel::report::ResultCell* Cell(IKSReport* r, const ReportKey& key, std::size_t map = 0) {
  const auto& results = static_cast<tessel::CKSReport*>(r)->GetResults();
  if (map >= results.maps.size()) return nullptr;
  return results.maps[map].Lookup(key);
}

// Cards (matrix 1): variable 1 sex (dictionary: 1 "муж", 2 "жен"), variable
// 2 age 20 + r. Yearly records (matrix 2, through vector variable 25): card
// r has r % 3 + 1 of them, the k-th with year 2000 + k and HbA1c
// 5 + r / 10 + k. Context 1 of the cards: "@2 < 45" (cards 1 to 24).
class ServerReport : public DataServerTest {
 protected:
  struct Year {
    LONG card, year;
    double hba1c;
  };
  void SetUp() override {
    DataServerTest::SetUp();
    d_ = NewDataset();
    LONG code = 1;
    ASSERT_EQ(d_->AddMatrix(&code, B("Карты"), cards_.Put()), S_OK);
    sex_ = AddVariable(cards_, 1, VT_SELECT | VT_STRING, "Пол");
    LONG c = 0;
    ASSERT_EQ(sex_->AddValue(S("муж"), &c), S_OK);
    ASSERT_EQ(c, 1);
    c = 0;
    ASSERT_EQ(sex_->AddValue(S("жен"), &c), S_OK);
    ASSERT_EQ(c, 2);
    age_ = AddVariable(cards_, 2, VT_LONG, "Возраст");
    LONG vc = 25, mc = 2;
    ASSERT_EQ(cards_->AddVectorVariable(&vc, &mc, VT_VALUES_VECTOR | VT_MULTI_DATA, B("Годы"), link_.Put()), S_OK);
    ASSERT_EQ(d_->GetMatrix(2, years_.Put()), S_OK);
    year_ = AddVariable(years_, 1, VT_LONG, "Год");
    hba1c_ = AddVariable(years_, 2, VT_DOUBLE, "HbA1c");
    LONG rec = 0;
    for (LONG r = 1; r <= kCards; ++r) {
      ASSERT_EQ(cards_->AddNewRecord(), S_OK);
      ASSERT_EQ(sex_->SetData(r, L(r % 2 ? 1 : 2)), S_OK);
      ASSERT_EQ(age_->SetData(r, L(20 + r)), S_OK);
      for (LONG k = 0; k <= r % 3; ++k) {
        ASSERT_EQ(years_->AddNewRecord(), S_OK);
        ++rec;
        ASSERT_EQ(year_->SetData(rec, L(2000 + k)), S_OK);
        const double h = 5 + r / 10.0 + k;
        ASSERT_EQ(hba1c_->SetData(rec, D(h)), S_OK);
        ASSERT_EQ(link_->AddData(r, L(rec)), S_OK);
        data_.push_back({r, 2000 + k, h});
      }
    }
    ASSERT_EQ(cards_->GetContextManager(cm_.Put()), S_OK);
    LONG ctx = 0, n = 0;
    ASSERT_EQ(cm_->AddContext(&ctx, B("до 45"), B("@2 < 45"), &n), S_OK);
    ASSERT_EQ(cm_->AddContextToCurrent(ctx, CMF_INCURRENT_AND, &n), S_OK);
    ASSERT_EQ(n, 24);
  }
  static bool InContext(LONG card) { return 20 + card < 45; }
  static LONG SexOf(LONG card) { return card % 2 ? 1 : 2; }

  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> cards_, years_;
  ComPtr<IKSVariable> sex_, age_, link_, year_, hba1c_;
  ComPtr<IKSContextManager> cm_;
  std::vector<Year> data_;
};

// Rows sex, columns year, statistic variable HbA1c: every cell against the
// data counted directly (cards once per cell, every yearly value summed).
TEST_F(ServerReport, CrossTableMatchesTheData) {
  ComPtr<IKSReport> r;
  ASSERT_EQ(cards_->CreateReport(r.Put()), S_OK);
  ASSERT_EQ(r->SetVariable(RF_ROWS, sex_), S_OK);
  ASSERT_EQ(r->SetVariable(RF_COLUMNS, year_), S_OK);
  ASSERT_EQ(r->SetVariable(RF_STAT, hba1c_), S_OK);
  ASSERT_EQ(r->SetStatistics(STAT_COUNT | STAT_SUM), S_OK);
  ASSERT_EQ(r->Calculate(), S_OK);

  // sex (0: total) x year (0: total) -> (cards, sum)
  std::map<std::pair<LONG, LONG>, std::pair<std::set<LONG>, double>> expected;
  for (const Year& y : data_) {
    if (!InContext(y.card)) continue;
    for (LONG s : {SexOf(y.card), LONG{0}})
      for (LONG yr : {y.year, LONG{0}}) {
        auto& e = expected[{s, yr}];
        e.first.insert(y.card);
        e.second += y.hba1c;
      }
  }
  ASSERT_EQ(expected.size(), 12u);
  for (const auto& [k, e] : expected) {
    const KeyElement s = k.first ? KeyElement::Number(k.first) : KeyElement::Total();
    const KeyElement y = k.second ? KeyElement::Number(k.second) : KeyElement::Total();
    const auto* cell = Cell(r, Key({s, y}));
    ASSERT_NE(cell, nullptr) << k.first << " " << k.second;
    EXPECT_EQ(cell->stats.Get(STAT_COUNT), static_cast<double>(e.first.size())) << k.first << " " << k.second;
    EXPECT_NEAR(cell->stats.Get(STAT_SUM), e.second, 1e-9) << k.first << " " << k.second;
  }
  LONG rows = 0, cols = 0;
  r->GetRowCount(&rows);
  r->GetColCount(&cols);
  EXPECT_EQ(rows, 2);  // the dictionary's two values
  EXPECT_EQ(cols, 3);  // 2000, 2001, 2002
}

// The HTML of a count table read by html5lib: headers from the dictionary
// and the data, each count in the cell of its row and column.
TEST_F(ServerReport, HtmlReadsBackAsTheCountTable) {
  ComPtr<IKSReport> r;
  ASSERT_EQ(cards_->CreateReport(r.Put()), S_OK);
  ASSERT_EQ(r->SetVariable(RF_ROWS, sex_), S_OK);
  ASSERT_EQ(r->SetVariable(RF_COLUMNS, year_), S_OK);
  ASSERT_EQ(r->Calculate(), S_OK);
  BSTR html = nullptr;
  ASSERT_EQ(r->GetHTMLReport(&html), S_OK);
  const std::string text = Utf8(html);
  SysFreeString(html);
  const tessel::testing::HtmlGrid g = tessel::testing::ParseHtmlGrid(text);
  ASSERT_TRUE(g.ran);
  EXPECT_TRUE(g.errors.empty()) << g.Dump();
  ASSERT_TRUE(g.Rectangular()) << g.Dump();

  std::map<std::string, int> colOf;  // year text -> grid column
  for (const auto& row : g.rows)
    for (std::size_t c = 0; c < row.size(); ++c)
      if (row[c].text == "2000" || row[c].text == "2001" || row[c].text == "2002") colOf[row[c].text] = c;
  ASSERT_EQ(colOf.size(), 3u) << g.Dump();
  int checked = 0;
  for (const auto& row : g.rows) {
    if (row.empty()) continue;
    LONG sex = row[0].text == "муж" ? 1 : row[0].text == "жен" ? 2 : 0;
    if (!sex) continue;
    for (const auto& [yearText, c] : colOf) {
      const LONG year = std::stol(yearText);
      std::set<LONG> cards;
      for (const Year& y : data_)
        if (InContext(y.card) && SexOf(y.card) == sex && y.year == year) cards.insert(y.card);
      EXPECT_EQ(std::stod(row[c].text), static_cast<double>(cards.size())) << yearText << " " << sex << g.Dump();
      ++checked;
    }
  }
  EXPECT_EQ(checked, 6) << g.Dump();
}

// The report's progress goes to the dataset's sinks; the report holds no
// dataset after its calculation, and its session goes with its last release.
TEST_F(ServerReport, ProgressGoesThroughTheDataset) {
  DWORD cookie = 0;
  ComPtr<EventSink> sink = Listen(d_, &cookie);
  const long live = tessel::LiveMatrixReports();
  {
    ComPtr<IKSReport> r;
    ASSERT_EQ(cards_->CreateReport(r.Put()), S_OK);
    EXPECT_EQ(tessel::LiveMatrixReports(), live + 1);
    ASSERT_EQ(r->SetVariable(RF_ROWS, sex_), S_OK);
    ASSERT_EQ(r->Calculate(), S_OK);
    ASSERT_EQ(r->Calculate(), S_OK);
    EXPECT_EQ(sink->Runs(PF_CALC_REPORT), 2);
    EXPECT_EQ(sink->steps, sink->announced);  // the events add up
    ComPtr<IKSMatrix> parent;
    ASSERT_EQ(r->GetParent(parent.Put()), S_OK);
    EXPECT_EQ(parent.Get(), cards_.Get());
  }
  EXPECT_EQ(tessel::LiveMatrixReports(), live);
  Unlisten(d_, cookie);
}

// A variable of another dataset is not one of this report's; a vector
// variable cannot be a report variable.
TEST_F(ServerReport, ForeignAndVectorVariablesAreRefused) {
  ComPtr<IKSDataset> other = NewDataset();
  ComPtr<IKSMatrix> m;
  LONG code = 1;
  ASSERT_EQ(other->AddMatrix(&code, nullptr, m.Put()), S_OK);
  ComPtr<IKSVariable> foreign = AddVariable(m, 1, VT_LONG, "x");
  ComPtr<IKSReport> r;
  ASSERT_EQ(cards_->CreateReport(r.Put()), S_OK);
  EXPECT_EQ(r->SetVariable(RF_ROWS, foreign), KS_S_NOT_FOUND);
  EXPECT_EQ(r->SetVariable(RF_ROWS, link_), S_FALSE);
}

// A report made by the class factory has no base matrix: it takes no
// variables and does not calculate, but reads results back and keeps them
// through a dataset property (the class table rebuilds it on load).
TEST_F(ServerReport, StoredReportComesBackThroughTheClassTable) {
  ComPtr<IKSReport> lone;
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(tessel::GetClassObject(CLSID_KSReport, IID_IClassFactory, factory.PutVoid()), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IKSReport, lone.PutVoid()), S_OK);
  EXPECT_EQ(lone->SetVariable(RF_ROWS, sex_), KS_E_NO_PARENT);
  EXPECT_EQ(lone->Calculate(), KS_E_NO_PARENT);
  ComPtr<IKSMatrix> parent;
  EXPECT_EQ(lone->GetParent(parent.Put()), S_OK);
  EXPECT_EQ(parent.Get(), nullptr);

  ComPtr<IKSReport> r;
  ASSERT_EQ(cards_->CreateReport(r.Put()), S_OK);
  ASSERT_EQ(r->SetVariable(RF_ROWS, sex_), S_OK);
  ASSERT_EQ(r->Calculate(), S_OK);
  ASSERT_EQ(d_->SetProperty(B("отчёт"), _variant_t(static_cast<IUnknown*>(r.Get()))), S_OK);
  const fs::path file = Data("r.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);

  // Another session: this one holds the file already.
  ComPtr<tessel::CKSSession> other = MakeObject<tessel::CKSSession>();
  ComPtr<IKSDataset> back;
  ASSERT_EQ(other->AddDataset(nullptr, back.Put()), S_OK);
  ASSERT_EQ(back->Load(B(file.string())), S_OK);
  _variant_t v;
  ASSERT_EQ(back->GetProperty(B("отчёт"), &v), S_OK);
  ASSERT_EQ(v.vt, VT_UNKNOWN);
  ComPtr<IKSReport> loaded;
  ASSERT_EQ(v.punkVal->QueryInterface(IID_IKSReport, loaded.PutVoid()), S_OK);
  for (LONG s : {1, 2}) {
    const auto* a = Cell(r, Key({KeyElement::Number(s)}));
    const auto* b = Cell(loaded, Key({KeyElement::Number(s)}));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->stats.Get(STAT_COUNT), b->stats.Get(STAT_COUNT));
  }
}

}  // namespace

// The server reads dictionaries for its own needs (value formulas, value
// codes of report headers) without touching the variables' public value
// enumeration: a client walking the values of the sex and of a computed
// age group keeps its place while, inside its loop, it changes a value
// formula, reads a stale computed cell (recalculated on the spot), and
// calculates a report over both variables and writes its HTML.
TEST_F(ServerReport, ClientEnumerationSurvivesServerWork) {
  ComPtr<IKSVariable> group = AddVariable(cards_, 3, VT_SELECT | VT_STRING | VT_FUNCTION, "Группа");
  LONG young = 0, older = 0;
  ASSERT_EQ(group->AddValue(S("моложе 35"), &young), S_OK);
  ASSERT_EQ(group->AddValue(S("35 и старше"), &older), S_OK);
  ASSERT_EQ(group->SetValuesFormula(young, B("@2 < 35")), S_OK);
  ASSERT_EQ(group->SetValuesFormula(older, B("@2 >= 35")), S_OK);

  std::vector<LONG> sexes, groups;
  LONG sexCode = 0;
  _variant_t sexValue;
  HRESULT sexWalk = sex_->GetFirstValue(&sexCode, &sexValue, nullptr);
  while (sexWalk == S_OK) {
    sexes.push_back(sexCode);
    LONG code = 0;
    _variant_t value;
    BSTR formula = nullptr;
    HRESULT walk = group->GetFirstValue(&code, &value, &formula);
    while (walk == S_OK) {
      groups.push_back(code);
      SysFreeString(formula);
      formula = nullptr;
      // A new value formula compiles the variable's whole set of them.
      const char* bound = sexCode == 1 ? "@2 < 35" : "@2 < 40";
      ASSERT_EQ(group->SetValuesFormula(young, B(bound)), S_OK);
      ASSERT_EQ(group->SetValuesFormula(older, B(sexCode == 1 ? "@2 >= 35" : "@2 >= 40")), S_OK);
      // A changed age makes the group stale; reading it recalculates it.
      ASSERT_EQ(age_->SetData(1, L(20 + code)), S_OK);
      LONG has = 0;
      ASSERT_EQ(group->HaveData(1, L(young), &has), S_OK);
      EXPECT_EQ(has, 1);
      // A report over both dictionaries, its HTML written.
      ComPtr<IKSReport> r;
      ASSERT_EQ(cards_->CreateReport(r.Put()), S_OK);
      ASSERT_EQ(r->SetVariable(RF_ROWS, sex_), S_OK);
      ASSERT_EQ(r->SetVariable(RF_COLUMNS, group), S_OK);
      ASSERT_EQ(r->Calculate(), S_OK);
      BSTR html = nullptr;
      ASSERT_EQ(r->GetHTMLReport(&html), S_OK);
      EXPECT_NE(Utf8(html).find("моложе 35"), std::string::npos);
      SysFreeString(html);
      walk = group->GetNextValue(&code, &value, &formula);
    }
    SysFreeString(formula);
    EXPECT_EQ(walk, KS_S_NO_MORE_ITEMS);
    sexWalk = sex_->GetNextValue(&sexCode, &sexValue, nullptr);
  }
  EXPECT_EQ(sexWalk, KS_S_NO_MORE_ITEMS);
  EXPECT_EQ(sexes, (std::vector<LONG>{1, 2}));
  EXPECT_EQ(groups, (std::vector<LONG>{young, older, young, older}));
}

namespace {

// Every cell of two reports' results alike (same keys, same statistics).
void ExpectSameCells(IKSReport* got, IKSReport* want, const std::string& when) {
  const auto& g = static_cast<tessel::CKSReport*>(got)->GetResults().maps[0];
  const auto& w = static_cast<tessel::CKSReport*>(want)->GetResults().maps[0];
  ASSERT_EQ(g.Size(), w.Size()) << when;
  for (std::size_t i = 0; i < w.Size(); ++i) {
    const tessel::report::ResultCell* cell = g.Lookup(w.Cell(i).key);
    ASSERT_NE(cell, nullptr) << when << ", cell " << i;
    EXPECT_EQ(cell->stats.Entries(), w.Cell(i).stats.Entries()) << when << ", cell " << i;
  }
}

}  // namespace

// A register saved with a small boot size and loaded again reads its cells
// a block at a time: a report over it (rows and columns read a run of
// records at a time, the one often empty first) gives the cells of the same
// report over the register in memory, also after records were added and
// removed and with a context selecting part of the cards.
TEST_F(DataServerTest, ReportOverBlockLoadedCellsAgreesWithTheLoadedRegister) {
  ComPtr<IKSDataset> d = NewDataset();
  ComPtr<IKSMatrix> m;
  LONG code = 1;
  ASSERT_EQ(d->AddMatrix(&code, B("Карты"), m.Put()), S_OK);
  AddVariable(m, 1, VT_LONG, "Район");
  AddVariable(m, 2, VT_LONG, "Причина");
  AddVariable(m, 3, VT_DOUBLE, "Срок");
  auto set = [](IKSMatrix* matrix, LONG r) {
    ComPtr<IKSVariable> v1, v2, v3;
    ASSERT_EQ(matrix->GetVariable(1, v1.Put()), S_OK);
    ASSERT_EQ(matrix->GetVariable(2, v2.Put()), S_OK);
    ASSERT_EQ(matrix->GetVariable(3, v3.Put()), S_OK);
    if (r % 9) ASSERT_EQ(v1->SetData(r, L(r % 6)), S_OK);
    if (r % 7 == 0 || r % 50 < 3) ASSERT_EQ(v2->SetData(r, L(r % 4 + 1)), S_OK);
    if (r % 5) ASSERT_EQ(v3->SetData(r, D(40 + r % 30 * 0.5)), S_OK);
  };
  for (LONG r = 1; r <= 700; ++r) {
    ASSERT_EQ(m->AddNewRecord(), S_OK);
    set(m, r);
  }
  ASSERT_EQ(d->SetBootSize(16), S_OK);
  ASSERT_EQ(d->Save(B(Data("blocks.ks").string())), S_OK);
  fs::copy_file(Data("blocks.ks"), Data("blocks-copy.ks"));  // the file itself stays open in d
  ComPtr<IKSDataset> e = NewDataset();
  ASSERT_EQ(e->Load(B(Data("blocks-copy.ks").string())), S_OK);
  ComPtr<IKSMatrix> blocks;
  ASSERT_EQ(e->GetMatrix(1, blocks.Put()), S_OK);

  auto report = [](IKSMatrix* matrix) {
    ComPtr<IKSReport> r;
    EXPECT_EQ(matrix->CreateReport(r.Put()), S_OK);
    ComPtr<IKSVariable> rows, cols, stat;
    EXPECT_EQ(matrix->GetVariable(1, rows.Put()), S_OK);
    EXPECT_EQ(matrix->GetVariable(2, cols.Put()), S_OK);
    EXPECT_EQ(matrix->GetVariable(3, stat.Put()), S_OK);
    EXPECT_EQ(r->SetVariable(RF_ROWS, rows), S_OK);
    EXPECT_EQ(r->SetVariable(RF_COLUMNS, cols), S_OK);
    EXPECT_EQ(r->SetVariable(RF_STAT, stat), S_OK);
    EXPECT_EQ(r->SetStatistics(STAT_COUNT | STAT_WITHOUT_DATA | STAT_SUM | STAT_MIN | STAT_MAX), S_OK);
    return r;
  };
  ComPtr<IKSReport> inMemory = report(m), byBlocks = report(blocks);
  auto compare = [&](const std::string& when) {
    ASSERT_EQ(inMemory->Calculate(), S_OK) << when;
    ASSERT_EQ(byBlocks->Calculate(), S_OK) << when;
    ExpectSameCells(byBlocks, inMemory, when);
  };
  compare("loaded");
  ASSERT_GT(static_cast<tessel::CKSReport*>(inMemory.Get())->GetResults().maps[0].Size(), 20u);
  for (IKSMatrix* matrix : {m.Get(), blocks.Get()}) {
    for (LONG r = 701; r <= 760; ++r) {
      ASSERT_EQ(matrix->AddNewRecord(), S_OK);
      set(matrix, r);
    }
  }
  compare("records added");
  for (IKSMatrix* matrix : {m.Get(), blocks.Get()})
    for (LONG r : {740, 333, 14, 1}) ASSERT_EQ(matrix->RemoveRecord(r), S_OK);
  compare("records removed");
  for (IKSMatrix* matrix : {m.Get(), blocks.Get()}) {
    ComPtr<IKSContextManager> cm;
    ASSERT_EQ(matrix->GetContextManager(cm.Put()), S_OK);
    LONG ctx = 0, n = 0;
    ASSERT_EQ(cm->AddContext(&ctx, B("часть"), B("@3 < 50"), &n), S_OK);
    ASSERT_EQ(cm->AddContextToCurrent(ctx, CMF_INCURRENT_AND, &n), S_OK);
    ASSERT_GT(n, 0);
  }
  compare("a context");
}
