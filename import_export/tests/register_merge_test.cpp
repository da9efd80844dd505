// The register merge and the card fold against the data server, on registers
// made by the generator (register_fill) and on small hand-built cards. The
// merged register is checked against merge_model.py, a model of the merge
// rules that reads the three files with the project's independent reader
// (olefile) and knows nothing of this code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "../../schema/tests/server_support.h"
#include "com/oledate.h"
#include "import_export/register_merge.h"
#include "ks_client/errors.h"
#include "ks_client/values.h"
#include "register_fill.h"
#include "register_file_check.h"
#include "schema/register_codes.h"

namespace {

using namespace import_export;
using namespace schema_test;
using namespace RegisterCodes;
using ks_client::Bstr;
using ks_client::Long;

struct ScriptedHost : MergeHost {
  bool addIndicators = true;
  bool sum = true;
  int indicatorQuestions = 0, populationQuestions = 0;
  long range = -1, steps = 0;
  long abortAt = -1;  // Aborted() answers true once this many cards are copied
  long failAt = -1;   // Step() throws a server failure at this card
  // Asked to stop when the server's first copy of cards starts (as the
  // command's sink asks at the server's first step).
  IKSDataset* stopServer = nullptr;
  int copies = 0;
  bool AskAddIndicators(const std::u16string& q) override {
    EXPECT_EQ(q, kAddIndicatorsQuestion);
    ++indicatorQuestions;
    return addIndicators;
  }
  bool AskSumPopulation() override {
    ++populationQuestions;
    return sum;
  }
  void SetRange(long cards) override { range = cards; }
  void Step() override {
    ++steps;
    if (steps == failAt) throw ks_client::ServerError(E_OUTOFMEMORY);
  }
  bool Aborted() override { return abortAt >= 0 && steps >= abortAt; }
  void CopyingCards(bool running) override {
    if (running && copies++ == 0 && stopServer) stopServer->AbortProcess();
  }
};

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (rc != 0) out += "\nexit status " + std::to_string(rc);
  return out;
}

std::string Python() {
  const char* py = std::getenv("SYSTEM_PYTHON3");
  return py && *py ? py : "/usr/bin/python3";
}

LONG AddIndicator(IKSDataset* ds, const std::u16string& name, LONG type, std::vector<std::u16string> values = {}) {
  ComPtr<IKSMatrix> m = Matrix(ds, MATRIX_PATIENTS);
  LONG code = 0;
  ComPtr<IKSVariable> v;
  EXPECT_EQ(m->AddVariable(&code, type, Bstr(name), v.Put()), S_OK);
  ComPtr<IKSPartition> p;
  if (m->GetPartition(PAT_PARTITION_ADDITIONAL, p.Put()) == S_OK && p) p->AddVariable(code);
  for (const std::u16string& text : values) {
    LONG c = 0;
    EXPECT_EQ(v->AddValue(_variant_t(std::u16string_view(text)), &c), S_OK);
  }
  return code;
}

void SetPopulation(IKSDataset* ds, double base) {
  ComPtr<IKSVariable> v;
  ComPtr<IKSMatrix> m = Matrix(ds, MATRIX_POPULATION);
  for (LONG code = 2; code <= 6; ++code) {
    ASSERT_EQ(m->GetVariable(code, v.Put()), S_OK);
    ASSERT_EQ(v->SetData(1, ks_client::Double(base * code)), S_OK);
  }
}

class MergeTest : public SchemaServerTest {
 protected:
  void SetUp() override {
    SchemaServerTest::SetUp();
    dictionaries_ = registergen::MakeDictionaries(session_.Get());
  }
  ComPtr<IKSDataset> Generated(long cards, std::uint64_t seed) {
    ComPtr<IKSDataset> ds = registergen::NewDataset(session_.Get());
    registergen::BuildRegister(ds.Get(), dictionaries_.Get());
    registergen::FillRegister(ds.Get(), cards, seed);
    return ds;
  }
  // Saves `ds` as `name`; the independent checker reads the file whole.
  void Save(IKSDataset* ds, const std::string& name) {
    ASSERT_EQ(ds->Save(Bstr(Path(name).string())), S_OK);
    EXPECT_EQ(ks_test::RegisterFileFaults(Path(name).string()), "");
  }
  ComPtr<IKSDataset> dictionaries_;
};

// The first line where two dumps differ (both versions), or "".
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  std::string l, m;
  for (int n = 1;; ++n) {
    const bool more = static_cast<bool>(std::getline(x, l)), other = static_cast<bool>(std::getline(y, m));
    if (!more && !other) return "";
    if (!more || !other || l != m) return "line " + std::to_string(n) + ": " + (more ? l : "<end>") + " | " + (other ? m : "<end>");
  }
}

// Every vector variable of the register keeps its links consistent.
void ExpectLinksVerified(IKSDataset* ds) {
  for (LONG m : {MATRIX_PATIENTS, MATRIX_DYNAMICS}) {
    ComPtr<IKSMatrix> matrix = Matrix(ds, m);
    ComPtr<IKSVariable> v;
    for (HRESULT hr = matrix->GetFirstVariable(v.Put()); hr == S_OK && v; hr = matrix->GetNextVariable(v.Put())) {
      LONG type = 0, code = 0;
      v->GetType(&type);
      v->GetCode(&code);
      if (type & VT_VALUES_VECTOR) {
        EXPECT_EQ(v->VerifyLinks(), S_OK) << m << "/" << code;
      }
    }
  }
}

// Two generated registers with shared cards (some changed in the second
// register), additional indicators of their own and of one name at different
// codes, and both demographic tables filled: the merged file against the
// model, then the overlapping cards folded and the fold against the model.
TEST_F(MergeTest, GeneratedRegistersMatchTheModel) {
  ComPtr<IKSDataset> a = Generated(240, 11);
  ComPtr<IKSDataset> b = Generated(160, 29);
  const LONG heightA = AddIndicator(a.Get(), u"Рост при рождении", VT_LONG);
  const LONG groupB = AddIndicator(b.Get(), u"Группа здоровья", VT_SELECT | VT_STRING, {u"III", u"I", u"II"});
  const LONG heightB = AddIndicator(b.Get(), u"Рост при рождении", VT_LONG);
  ASSERT_NE(heightA, heightB);
  ComPtr<IKSMatrix> ma = Matrix(a.Get(), MATRIX_PATIENTS), mb = Matrix(b.Get(), MATRIX_PATIENTS);
  // Cards of A copied into B: equal ones, and ones whose yearly data or
  // general data differ.
  std::vector<std::pair<LONG, LONG>> shared;  // (card in A, card in B)
  for (LONG i = 3; i <= 240; i += 12) {
    LONG in = 0;
    ASSERT_EQ(mb->CopyRecord(ma.Get(), i, &in), S_OK);
    shared.emplace_back(i, in);
  }
  ComPtr<IKSVariable> years = Variable(mb.Get(), PAT_DYNAMICS), phone = Variable(mb.Get(), PAT_PHONE);
  for (std::size_t k = 0; k < shared.size(); ++k) {
    const LONG card = shared[k].second;
    if (k % 3 == 1) {
      ASSERT_EQ(phone->SetData(card, _variant_t(u"8-900-000-00-00")), S_OK);
    }
    LONG n = 0;
    years->GetDataCount(card, &n);
    if (k % 3 == 2 && n > 1) {
      ASSERT_EQ(years->RemoveDataByIndex(card, n), S_OK);
    }
    // Yearly data the original lacks: a year of its own, and an entry of a
    // new date in an existing year.
    ComPtr<IKSMatrix> dynamics = Matrix(b.Get(), MATRIX_DYNAMICS);
    ComPtr<IKSVariable> physical = Variable(dynamics.Get(), DYN_PHYSICAL);
    ComPtr<IKSMatrix> pm;
    physical->GetVectorMatrix(pm.Put());
    auto entry = [&](LONG year, double date, double height) {
      ComPtr<IKSRecord> e;
      ASSERT_EQ(pm->CreateRecord(e.Put()), S_OK);
      ASSERT_EQ(e->SetData(ENTRY_DATE, ks_client::Date(date)), S_OK);
      ASSERT_EQ(e->SetData(PHYSICAL_HEIGHT, ks_client::Double(height)), S_OK);
      ASSERT_EQ(physical->SetVectorRecord(year, e.Get()), S_OK);
    };
    if (k % 3 == 0) {
      ComPtr<IKSRecord> y;
      ASSERT_EQ(dynamics->CreateRecord(y.Put()), S_OK);
      ASSERT_EQ(y->SetData(DYN_YEAR, Long(2005)), S_OK);
      ASSERT_EQ(years->SetVectorRecord(card, y.Get()), S_OK);
      LONG index = 0;
      y->GetInitRecord(&index);
      entry(index, 38504, 150 + k);  // 1 June 2005
    } else if (n > 0) {
      _variant_t first;
      ASSERT_EQ(years->GetDataByIndex(card, 1, &first), S_OK);
      entry(static_cast<LONG>(ks_client::Numbers(first).at(0)), 36526, 160 + k);  // 1 January 2000
    }
  }
  ComPtr<IKSVariable> group = Variable(mb.Get(), groupB), height = Variable(mb.Get(), heightB);
  for (LONG i = 1; i <= Records(mb.Get()); i += 7) {
    ASSERT_EQ(group->SetData(i, Long(1 + i % 3)), S_OK);
    ASSERT_EQ(height->SetData(i, Long(40 + i % 15)), S_OK);
  }
  SetPopulation(a.Get(), 1000);
  SetPopulation(b.Get(), 7);
  Save(a.Get(), "a.ks");
  Save(b.Get(), "b.ks");

  ScriptedHost host;
  const MergeResult r = MergeRegisters(b.Get(), a.Get(), host);
  ASSERT_EQ(r.outcome, MergeOutcome::Merged) << std::hex << r.error;
  EXPECT_EQ(r.cards, Records(mb.Get()));
  EXPECT_EQ(r.indicators, 1);
  EXPECT_TRUE(r.populationChanged);
  EXPECT_EQ(host.indicatorQuestions, 1);
  EXPECT_EQ(host.populationQuestions, 1);
  EXPECT_EQ(host.range, Records(mb.Get()));
  EXPECT_EQ(Records(ma.Get()), 240 + Records(mb.Get()));
  ExpectLinksVerified(a.Get());
  Save(a.Get(), "merged.ks");

  const std::string model = Python() + " " + MERGE_MODEL_PY + " " + KS_PY_DIR + " merge " + Path("a.ks").string() +
                            " " + Path("b.ks").string() + " " + Path("merged.ks").string() + " 2>&1";
  const std::string out = RunCommand(model);
  EXPECT_NE(out.find("merge ok"), std::string::npos) << out;
  // The model sees a merge that did not happen.
  const std::string unmerged = RunCommand(Python() + " " + MERGE_MODEL_PY + " " + KS_PY_DIR + " merge " +
                                          Path("a.ks").string() + " " + Path("b.ks").string() + " " +
                                          Path("a.ks").string() + " 2>&1");
  EXPECT_NE(unmerged.find("exit status"), std::string::npos) << unmerged;

  // The duplicate check's part: fold each appended copy of a shared card into
  // its original, then delete the copies.
  std::ofstream pairs(Path("pairs.txt"));
  for (auto [inA, inB] : shared) {
    const LONG copy = 240 + inB;
    MergeCardRecords(ma.Get(), copy, inA);
    pairs << copy << " " << inA << "\n";
  }
  pairs.close();
  for (auto it = shared.rbegin(); it != shared.rend(); ++it) ASSERT_EQ(ma->RemoveRecord(240 + it->second), S_OK);
  ExpectLinksVerified(a.Get());
  Save(a.Get(), "folded.ks");
  const std::string fold = Python() + " " + MERGE_MODEL_PY + " " + KS_PY_DIR + " fold " + Path("merged.ks").string() +
                           " " + Path("pairs.txt").string() + " " + Path("folded.ks").string() + " 2>&1";
  const std::string out2 = RunCommand(fold);
  EXPECT_NE(out2.find("fold ok"), std::string::npos) << out2;
  // And a fold that only deleted the sources.
  ComPtr<IKSDataset> merged = SaveAndLoad(b.Get(), "unused.ks");
  EXPECT_EQ(ks_test::RegisterFileFaults(Path("unused.ks").string()), "");
  ASSERT_EQ(merged->Load(Bstr(Path("merged.ks").string())), S_OK);
  ComPtr<IKSMatrix> mm = Matrix(merged.Get(), MATRIX_PATIENTS);
  for (auto it = shared.rbegin(); it != shared.rend(); ++it) ASSERT_EQ(mm->RemoveRecord(240 + it->second), S_OK);
  ASSERT_NO_FATAL_FAILURE(Save(merged.Get(), "deleted.ks"));
  const std::string unfolded = RunCommand(Python() + " " + MERGE_MODEL_PY + " " + KS_PY_DIR + " fold " +
                                          Path("merged.ks").string() + " " + Path("pairs.txt").string() + " " +
                                          Path("deleted.ks").string() + " 2>&1");
  EXPECT_NE(unfolded.find("exit status"), std::string::npos) << unfolded;
}

// A failure or an abort in the middle of the card copy takes every change
// back: the register dumps exactly as before (demography, the added
// indicator and its dictionary, dictionary values, cards, entries).
TEST_F(MergeTest, FailureOrAbortMidwayLeavesTheRegisterAsBefore) {
  ComPtr<IKSDataset> a = Generated(60, 5);
  ComPtr<IKSDataset> b = Generated(50, 6);
  AddIndicator(b.Get(), u"Группа здоровья", VT_SELECT | VT_STRING, {u"I", u"II"});
  SetPopulation(a.Get(), 3);
  SetPopulation(b.Get(), 4);
  // A current combination of the cards, which taking the cards back keeps.
  ComPtr<IKSContextManager> contexts;
  ASSERT_EQ(Matrix(a.Get(), MATRIX_PATIENTS)->GetContextManager(contexts.Put()), S_OK);
  ASSERT_EQ(contexts->AddContextToCurrent(CONTEXT_PERIOD, CMF_INCURRENT_AND, nullptr), S_OK);
  ASSERT_EQ(contexts->AddContextToCurrent(CONTEXT_WOMEN, CMF_INCURRENT_OR, nullptr), S_OK);
  LONG selected = 0;
  contexts->GetRecordsCountInCurrent(&selected);
  const std::string before = DumpRegister(a.Get());
  struct Case {
    const char* name;
    long abortAt, failAt;
    MergeOutcome outcome;
    bool inServer = false;  // the server's first copy stopped (its index of shared records built in steps)
  };
  for (const Case& c : {Case{"the server's copy stopped", -1, -1, MergeOutcome::Aborted, true},
                        Case{"abort", 20, -1, MergeOutcome::Aborted}, Case{"failure", -1, 35, MergeOutcome::Failed},
                        Case{"abort before the first card", 0, -1, MergeOutcome::Aborted}}) {
    ScriptedHost host;
    host.abortAt = c.abortAt;
    host.failAt = c.failAt;
    if (c.inServer) host.stopServer = a.Get();
    const MergeResult r = MergeRegisters(b.Get(), a.Get(), host);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.cards, 0) << c.name;
    EXPECT_EQ(r.error, c.failAt > 0 ? E_OUTOFMEMORY : S_OK) << c.name;
    // Stopped inside the first group: no card was counted.
    if (c.inServer) {
      EXPECT_EQ(host.steps, 0);
    }
    EXPECT_EQ(FirstDifference(DumpRegister(a.Get()), before), "") << c.name;
    LONG now = 0, n = 0;
    contexts->GetRecordsCountInCurrent(&now);
    contexts->GetContextCountInCurrent(&n);
    EXPECT_EQ(now, selected) << c.name;
    EXPECT_EQ(n, 2) << c.name;
    ExpectLinksVerified(a.Get());
  }
  // And a merge after them goes through.
  ScriptedHost host;
  EXPECT_EQ(MergeRegisters(b.Get(), a.Get(), host).outcome, MergeOutcome::Merged);
  EXPECT_EQ(Records(a.Get(), MATRIX_PATIENTS), 110);
}

// --- Demographic table --------------------------------------------------------------------

double Figure(IKSDataset* ds, LONG code) {
  _variant_t v;
  Variable(ds, MATRIX_POPULATION, code)->GetData(1, &v);
  return v.vt == VT_EMPTY ? -1 : ks_client::Numbers(v).at(0);
}

std::string PopulationName(IKSDataset* ds) {
  _variant_t v;
  Variable(ds, MATRIX_POPULATION, POP_NAME)->GetDataByValue(1, &v);
  return v.vt == VT_BSTR ? ks_client::Utf8(v.bstrVal) : "";
}

TEST_F(MergeTest, DemographicTable) {
  struct Case {
    const char* name;
    double current, added;  // 0: no figures
    bool sum;
    int questions;
    double expected2;
    bool changed;
  };
  for (const Case& c : {Case{"added empty", 5, 0, true, 0, 10, false}, Case{"current empty", 0, 3, true, 0, 6, true},
                        Case{"both, keep", 5, 3, false, 1, 10, false}, Case{"both, sum", 5, 3, true, 1, 16, true}}) {
    ComPtr<IKSDataset> a = NewRegister(), b = NewRegister();
    if (c.current) SetPopulation(a.Get(), c.current);
    if (c.added) {
      SetPopulation(b.Get(), c.added);
      Variable(b.Get(), MATRIX_POPULATION, POP_NAME)->SetDataByValue(1, _variant_t(u"Район Б"));
    }
    ScriptedHost host;
    host.sum = c.sum;
    EXPECT_EQ(MergeDemography(b.Get(), a.Get(), host), c.changed) << c.name;
    EXPECT_EQ(host.populationQuestions, c.questions) << c.name;
    EXPECT_EQ(Figure(a.Get(), 2), c.current || c.added ? c.expected2 : -1) << c.name;
    if (c.changed) {
      EXPECT_EQ(PopulationName(a.Get()), "Район Б") << c.name;
    }
  }
}

// --- Indicators ----------------------------------------------------------------------------

TEST_F(MergeTest, IndicatorsMatchByNameAndTheQuestionDecidesNewOnes) {
  for (bool yes : {true, false}) {
    ComPtr<IKSDataset> a = NewRegister(), b = NewRegister();
    const LONG mine = AddIndicator(a.Get(), u"Рост", VT_LONG);
    AddIndicator(b.Get(), u"Группа", VT_SELECT | VT_STRING, {u"первая", u"вторая"});
    const LONG theirs = AddIndicator(b.Get(), u"Рост", VT_LONG);
    ASSERT_NE(mine, theirs);
    ComPtr<IKSMatrix> mb = Matrix(b.Get(), MATRIX_PATIENTS);
    ASSERT_EQ(mb->AddNewRecord(), S_OK);
    Variable(mb.Get(), theirs)->SetData(1, Long(51));
    Variable(mb.Get(), theirs - 1)->SetData(1, Long(2));
    Variable(mb.Get(), PAT_SURNAME)->SetDataByValue(1, _variant_t(u"Иванов"));
    ScriptedHost host;
    host.addIndicators = yes;
    LONG cards = 0;
    EXPECT_EQ(MergeAdditionalIndicators(b.Get(), a.Get(), host, &cards), yes ? 1 : 0);
    EXPECT_EQ(cards, 1);
    ComPtr<IKSMatrix> ma = Matrix(a.Get(), MATRIX_PATIENTS);
    const LONG card = Records(ma.Get());
    _variant_t h, s;
    Variable(ma.Get(), mine)->GetData(card, &h);
    EXPECT_EQ(ks_client::Numbers(h), std::vector<double>{51});
    Variable(ma.Get(), PAT_SURNAME)->GetDataByValue(card, &s);
    EXPECT_EQ(ks_client::Utf8(s.bstrVal), "Иванов");
    ComPtr<IKSVariable> named;
    ComPtr<IKSVariable> probe = Variable(mb.Get(), theirs - 1);
    const LONG added = FindVariableByName(probe.Get(), ma.Get());
    EXPECT_EQ(added != 0, yes);
    if (yes) {
      _variant_t g;
      Variable(ma.Get(), added)->GetDataByValue(card, &g);
      EXPECT_EQ(ks_client::Utf8(g.bstrVal), "вторая");
      EXPECT_EQ(CodeOf(Variable(ma.Get(), added).Get(), "вторая"), 2);  // the dictionary keeps its codes
    }
  }
}

// Indicators of one name whose values are kept differently in the two
// registers (a dictionary in one, plain text in the other; whole numbers in
// one, fractions in the other) are copied value by value, on the cards and on
// the yearly records below them; the other columns and the records below
// come over as with matching indicators.
TEST_F(MergeTest, IndicatorsKeptDifferentlyAreCopiedByValue) {
  struct Case {
    const char* name;
    LONG matrix;      // where the indicators of one name differ
    bool dictionary;  // a dictionary on one side only, or else numbers of two kinds
  };
  for (const Case& c : {Case{"cards, dictionaries", MATRIX_PATIENTS, true}, Case{"cards, numbers", MATRIX_PATIENTS, false},
                        Case{"yearly records, dictionaries", MATRIX_DYNAMICS, true},
                        Case{"yearly records, numbers", MATRIX_DYNAMICS, false}}) {
    SCOPED_TRACE(c.name);
    ComPtr<IKSDataset> a = NewRegister(), b = NewRegister();
    auto add = [&](IKSDataset* ds, const std::u16string& name, LONG type, std::vector<std::u16string> values) {
      ComPtr<IKSMatrix> m = Matrix(ds, c.matrix);
      LONG code = 0;
      ComPtr<IKSVariable> v;
      EXPECT_EQ(m->AddVariable(&code, type, Bstr(name), v.Put()), S_OK);
      for (const std::u16string& text : values) {
        LONG given = 0;
        EXPECT_EQ(v->AddValue(_variant_t(std::u16string_view(text)), &given), S_OK);
      }
      return v;
    };
    // In the current register: a dictionary, plain text, whole numbers; in
    // the added one plain text, a dictionary and fractions (or the same
    // kinds where the case is about the other difference).
    const LONG dictionary = VT_SELECT | VT_STRING;
    ComPtr<IKSVariable> groupA = add(a.Get(), u"Группа", dictionary, {u"первая", u"вторая"});
    ComPtr<IKSVariable> noteA = add(a.Get(), u"Отметка", c.dictionary ? VT_STRING : dictionary, {});
    ComPtr<IKSVariable> heightA = add(a.Get(), u"Рост", VT_LONG, {});
    ComPtr<IKSVariable> groupB = add(b.Get(), u"Группа", c.dictionary ? VT_STRING : dictionary, {});
    ComPtr<IKSVariable> noteB = add(b.Get(), u"Отметка", dictionary, {u"да", u"нет"});
    ComPtr<IKSVariable> heightB = add(b.Get(), u"Рост", c.dictionary ? VT_LONG : VT_DOUBLE, {});
    ComPtr<IKSMatrix> cardsB = Matrix(b.Get(), MATRIX_PATIENTS), dynamicsB = Matrix(b.Get(), MATRIX_DYNAMICS);
    ComPtr<IKSVariable> yearsB = Variable(cardsB.Get(), PAT_DYNAMICS);
    const char16_t* surnames[] = {u"Иванов", u"Петрова", u"Сидоров"};
    const char16_t* groups[] = {u"вторая", u"третья", u""};
    for (LONG card = 1; card <= 3; ++card) {
      ASSERT_EQ(cardsB->AddNewRecord(), S_OK);
      ASSERT_EQ(Variable(cardsB.Get(), PAT_SURNAME)->SetDataByValue(card, _variant_t(surnames[card - 1])), S_OK);
      // Two yearly records per card.
      LONG where = card;
      for (LONG year : {2004, 2005}) {
        ComPtr<IKSRecord> y;
        ASSERT_EQ(dynamicsB->CreateRecord(y.Put()), S_OK);
        ASSERT_EQ(y->SetData(DYN_YEAR, Long(year + 10 * card)), S_OK);
        ASSERT_EQ(yearsB->SetVectorRecord(card, y.Get()), S_OK);
        if (c.matrix == MATRIX_DYNAMICS) y->GetInitRecord(&where);
      }
      // The indicators of one name: on the card, or on its last yearly record.
      if (*groups[card - 1]) {
        ASSERT_TRUE(SUCCEEDED(groupB->SetDataByValue(where, _variant_t(groups[card - 1]))));
      }
      ASSERT_EQ(noteB->SetData(where, Long(card == 2 ? 1 : 2)), S_OK);
      ASSERT_EQ(heightB->SetData(where, ks_client::Double(50.0 + card)), S_OK);
    }
    ScriptedHost host;
    LONG cards = 0;
    EXPECT_EQ(MergeAdditionalIndicators(b.Get(), a.Get(), host, &cards), 0);
    EXPECT_EQ(cards, 3);
    ComPtr<IKSMatrix> cardsA = Matrix(a.Get(), MATRIX_PATIENTS);
    ASSERT_EQ(Records(cardsA.Get()), 3);
    ComPtr<IKSVariable> yearsA = Variable(cardsA.Get(), PAT_DYNAMICS);
    ComPtr<IKSMatrix> dynamicsA = Matrix(a.Get(), MATRIX_DYNAMICS);
    auto text = [](IKSVariable* v, LONG record) {
      _variant_t x;
      v->GetDataByValue(record, &x);
      if (x.vt == VT_BSTR) return ks_client::Utf8(x.bstrVal);
      if (x.vt == VT_EMPTY) return std::string("-");
      std::ostringstream o;
      for (double d : ks_client::Numbers(x)) o << d;
      return o.str();
    };
    std::string got;
    for (LONG card = 1; card <= 3; ++card) {
      got += text(Variable(cardsA.Get(), PAT_SURNAME).Get(), card) + ":";
      _variant_t refs;
      yearsA->GetData(card, &refs);
      const std::vector<double> years = ks_client::Numbers(refs);
      for (double y : years) got += " " + text(Variable(dynamicsA.Get(), DYN_YEAR).Get(), static_cast<LONG>(y));
      const LONG where = c.matrix == MATRIX_DYNAMICS ? (years.empty() ? 0 : static_cast<LONG>(years.back())) : card;
      got += " " + text(groupA.Get(), where) + " " + text(noteA.Get(), where) + " " + text(heightA.Get(), where) + ";";
    }
    EXPECT_EQ(got, "Иванов: 2014 2015 вторая нет 51;Петрова: 2024 2025 третья да 52;Сидоров: 2034 2035 - нет 53;");
    // A text new to the dictionary was added to it.
    EXPECT_EQ(CodeOf(groupA.Get(), "вторая"), 2);
    EXPECT_EQ(CodeOf(groupA.Get(), "третья"), 3);
    ExpectLinksVerified(a.Get());
  }
}

// --- The card fold -------------------------------------------------------------------------

// A small register with two cards of one patient.
class FoldTest : public SchemaServerTest {
 protected:
  void SetUp() override {
    SchemaServerTest::SetUp();
    ds_ = NewRegister();
    cards_ = Matrix(ds_.Get(), MATRIX_PATIENTS);
    years_ = Variable(cards_.Get(), PAT_DYNAMICS);
    dynamics_ = Matrix(ds_.Get(), MATRIX_DYNAMICS);
    ASSERT_EQ(cards_->AddNewRecord(), S_OK);
    ASSERT_EQ(cards_->AddNewRecord(), S_OK);
  }
  void Set(LONG card, LONG code, const _variant_t& v) {
    ASSERT_TRUE(SUCCEEDED(Variable(cards_.Get(), code)->SetDataByValue(card, v)));
  }
  std::string Get(LONG card, LONG code) {
    _variant_t v;
    Variable(cards_.Get(), code)->GetDataByValue(card, &v);
    if (v.vt == VT_BSTR) return ks_client::Utf8(v.bstrVal);
    if (v.vt == VT_EMPTY) return "";
    std::ostringstream o;
    for (double d : ks_client::Numbers(v)) o << d << ";";
    return o.str();
  }
  // Adds a yearly record to the card; its index in matrix 2.
  LONG Year(LONG card, LONG year) {
    ComPtr<IKSRecord> r;
    EXPECT_EQ(dynamics_->CreateRecord(r.Put()), S_OK);
    EXPECT_EQ(r->SetData(DYN_YEAR, Long(year)), S_OK);
    EXPECT_EQ(years_->SetVectorRecord(card, r.Get()), S_OK);
    LONG index = 0;
    r->GetInitRecord(&index);
    return index;
  }
  // Adds an entry to a section of a yearly record.
  void Entry(LONG year, LONG section, std::vector<std::pair<LONG, _variant_t>> values) {
    ComPtr<IKSVariable> s = Variable(dynamics_.Get(), section);
    ComPtr<IKSMatrix> vm;
    s->GetVectorMatrix(vm.Put());
    ComPtr<IKSRecord> r;
    ASSERT_EQ(vm->CreateRecord(r.Put()), S_OK);
    for (auto& [code, v] : values) ASSERT_EQ(r->SetData(code, v), S_OK) << code;
    ASSERT_EQ(s->SetVectorRecord(year, r.Get()), S_OK);
  }
  // The entries of a section of a yearly record: values 1 to 4 as numbers
  // (codes for dictionaries, days for dates), "v1|v2|v3|v4|;" per entry.
  std::string Entries(LONG year, LONG section) {
    ComPtr<IKSVariable> s = Variable(dynamics_.Get(), section);
    LONG n = 0;
    s->GetDataCount(year, &n);
    std::string out;
    for (LONG k = 1; k <= n; ++k) {
      ComPtr<IKSRecord> r;
      EXPECT_EQ(s->GetVectorRecord(year, k, r.Put()), S_OK);
      for (LONG code = 1; code <= 4; ++code) {
        _variant_t v;
        r->GetData(code, &v);
        for (double d : ks_client::Numbers(v)) out += std::to_string(static_cast<long>(d));
        out += "|";
      }
      out += ";";
    }
    return out;
  }
  std::vector<LONG> YearsOf(LONG card) {
    _variant_t v;
    years_->GetData(card, &v);
    std::vector<LONG> out;
    for (double d : ks_client::Numbers(v)) out.push_back(static_cast<LONG>(d));
    return out;
  }
  static _variant_t Day(int y, int m, int d) {
    com::DATE date = 0;
    DateFromParts(DateParts{y, m, d, 0, 0, 0}, &date);
    return ks_client::Date(date);
  }

  ComPtr<IKSDataset> ds_;
  ComPtr<IKSMatrix> cards_, dynamics_;
  ComPtr<IKSVariable> years_;
};

TEST_F(FoldTest, SameIndexChangesNothing) {
  Set(1, PAT_PHONE, _variant_t(u"1"));
  const LONG y = Year(1, 2020);
  Entry(y, DYN_PHYSICAL, {{1, Day(2020, 3, 1)}, {2, Long(170)}});
  const std::string before = DumpRegister(ds_.Get());
  MergeCardRecords(cards_.Get(), 1, 1);
  MergeCardRecords(nullptr, 1, 2);
  EXPECT_EQ(FirstDifference(DumpRegister(ds_.Get()), before), "");
}

TEST_F(FoldTest, GeneralDataByRegistrationDate) {
  struct Case {
    const char* name;
    int sourceYear, targetYear;  // registration years; 0 empty
    const char* phone;           // the target's phone afterwards
    const char* street;          // the target's street afterwards
    std::string date;            // the target's registration date afterwards
  };
  const std::string d2019 = std::to_string(static_cast<long>(Day(2019, 1, 1).date));
  const std::string d2021 = std::to_string(static_cast<long>(Day(2021, 1, 1).date));
  for (const Case& c : {Case{"later source overwrites", 2021, 2019, "источник", "ул. Источника", d2021},
                        Case{"earlier source fills gaps", 2019, 2021, "цель", "ул. Источника", d2021},
                        Case{"same day: the source wins", 2021, 2021, "источник", "ул. Источника", d2021},
                        Case{"target without date", 2021, 0, "источник", "ул. Источника", d2021},
                        Case{"source without date", 0, 2021, "цель", "ул. Источника", d2021}}) {
    // A fresh register for each case, in a scratch directory of its own.
    TearDown();
    SetUp();
    if (c.sourceYear) Set(2, PAT_REGISTRATION_DATE, Day(c.sourceYear, 1, 1));
    if (c.targetYear) Set(1, PAT_REGISTRATION_DATE, Day(c.targetYear, 1, 1));
    Set(2, PAT_PHONE, _variant_t(u"источник"));
    Set(1, PAT_PHONE, _variant_t(u"цель"));
    Set(2, PAT_STREET_ADDRESS, _variant_t(u"ул. Источника"));
    Set(2, PAT_DEATH_CONTRIBUTING, Long(1));
    Set(1, PAT_DEATH_CONTRIBUTING, Long(3));
    const std::string sourceBefore = Get(2, PAT_PHONE) + Get(2, PAT_STREET_ADDRESS);
    MergeCardRecords(cards_.Get(), 2, 1);
    EXPECT_EQ(Get(1, PAT_PHONE), c.phone) << c.name;
    EXPECT_EQ(Get(1, PAT_STREET_ADDRESS), c.street) << c.name;
    const std::string date = Get(1, PAT_REGISTRATION_DATE);
    EXPECT_EQ(date.substr(0, date.find('.') == std::string::npos ? date.find(';') : date.find('.')), c.date)
        << c.name;
    // A multiple choice keeps the values of both cards.
    _variant_t multi;
    Variable(cards_.Get(), PAT_DEATH_CONTRIBUTING)->GetData(1, &multi);
    EXPECT_EQ(ks_client::Numbers(multi).size(), 2u) << c.name;
    EXPECT_EQ(Get(2, PAT_PHONE) + Get(2, PAT_STREET_ADDRESS), sourceBefore) << c.name;
  }
}

TEST_F(FoldTest, YearsAndSections) {
  const LONG s2020 = Year(2, 2020), s2021 = Year(2, 2021);
  const LONG t2020 = Year(1, 2020);
  // Insulins: only the target's first entry is compared. The source's entry
  // of another insulin is appended; its entry of the first one's date and
  // name replaces it, taking the target's dose it lacks.
  Entry(t2020, DYN_INSULINS, {{1, Day(2020, 2, 1)}, {3, Long(1)}, {4, ks_client::Double(12)}});
  Entry(t2020, DYN_INSULINS, {{1, Day(2020, 5, 1)}, {3, Long(2)}, {4, ks_client::Double(8)}});
  Entry(s2020, DYN_INSULINS, {{1, Day(2020, 5, 1)}, {3, Long(2)}, {4, ks_client::Double(10)}});
  Entry(s2020, DYN_INSULINS, {{1, Day(2020, 2, 1)}, {3, Long(1)}});
  // Complications: an earlier onset replaces the target's, a later one is
  // dropped.
  Entry(t2020, DYN_COMPLICATIONS, {{1, Day(2020, 2, 1)}, {2, Long(1)}, {4, Long(2015)}});
  Entry(t2020, DYN_COMPLICATIONS, {{1, Day(2020, 2, 1)}, {2, Long(2)}, {4, Long(2012)}});
  Entry(s2020, DYN_COMPLICATIONS, {{1, Day(2020, 3, 1)}, {2, Long(1)}, {4, Long(2013)}});
  Entry(s2020, DYN_COMPLICATIONS, {{1, Day(2020, 3, 1)}, {2, Long(2)}, {4, Long(2014)}});
  // Another section: an entry of the same fill date takes what it lacks; a
  // new date is appended.
  Entry(t2020, DYN_PHYSICAL, {{1, Day(2020, 4, 1)}, {2, ks_client::Double(170)}, {3, ks_client::Double(80)}});
  Entry(s2020, DYN_PHYSICAL, {{1, Day(2020, 4, 1)}, {3, ks_client::Double(82)}});
  Entry(s2020, DYN_PHYSICAL, {{1, Day(2020, 9, 1)}, {3, ks_client::Double(79)}});
  // A section the target year lacks, and a year the target lacks.
  Entry(s2020, DYN_PRESSURE, {{1, Day(2020, 4, 1)}, {2, ks_client::Double(120)}});
  Entry(s2021, DYN_PHYSICAL, {{1, Day(2021, 4, 1)}, {2, ks_client::Double(171)}});

  MergeCardRecords(cards_.Get(), 2, 1);
  const std::vector<LONG> years = YearsOf(1);
  ASSERT_EQ(years.size(), 2u);
  auto day = [](int y, int m, int d) { return std::to_string(static_cast<long>(Day(y, m, d).date)); };
  EXPECT_EQ(Entries(t2020, DYN_INSULINS),
            day(2020, 5, 1) + "||2|8|;" + day(2020, 5, 1) + "||2|10|;" + day(2020, 2, 1) + "||1|12|;");
  EXPECT_EQ(Entries(t2020, DYN_COMPLICATIONS), day(2020, 2, 1) + "|2||2012|;" + day(2020, 3, 1) + "|1||2013|;");
  EXPECT_EQ(Entries(t2020, DYN_PHYSICAL), day(2020, 4, 1) + "|170|82||;" + day(2020, 9, 1) + "||79||;");
  EXPECT_EQ(Entries(t2020, DYN_PRESSURE), day(2020, 4, 1) + "|120|||;");
  // The source card goes: the target keeps everything it took.
  ASSERT_EQ(cards_->RemoveRecord(2), S_OK);
  const std::vector<LONG> after = YearsOf(1);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(Entries(after[1], DYN_PHYSICAL), day(2021, 4, 1) + "|171|||;");
  EXPECT_EQ(Entries(after[0], DYN_PRESSURE), day(2020, 4, 1) + "|120|||;");
  EXPECT_EQ(Entries(after[0], DYN_INSULINS),
            day(2020, 5, 1) + "||2|8|;" + day(2020, 5, 1) + "||2|10|;" + day(2020, 2, 1) + "||1|12|;");
  ExpectLinksVerified(ds_.Get());
}

}  // namespace
