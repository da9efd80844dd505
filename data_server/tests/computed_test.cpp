// Computed variables and dependency checks with the server's own formula
// hook and engine: lazy recalculation counted by its PF_CALC_FUNCTION runs,
// inputs before their users, save and load, multi-valued results, a
// recalculation asked for during its own run, contexts over computed
// variables, and IsDependencyTrue within a matrix and across a vector link.
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "variables/formula_hook.h"
#include "test_support.h"
#include "variables/variable.h"

using namespace ks_test;

namespace {

class Computed : public DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    d_ = NewDataset();
    LONG code = 1;
    ASSERT_EQ(d_->AddMatrix(&code, B("Карты"), m_.Put()), S_OK);
    a_ = Add(m_, 1, VT_LONG);
    b_ = Add(m_, 4, VT_LONG);
    for (LONG r = 1; r <= 5; ++r) {
      ASSERT_EQ(m_->AddNewRecord(), S_OK);
      a_->SetData(r, L(r * 10));
    }
    sink_ = Listen(d_);
  }
  static ComPtr<IKSVariable> Add(IKSMatrix* m, LONG code, LONG type) {
    ComPtr<IKSVariable> v;
    EXPECT_EQ(m->AddVariable(&code, type, nullptr, v.Put()), S_OK);
    return v;
  }
  static LONG Flags(IKSVariable* v) {
    LONG f = 0;
    v->GetFlags(&f);
    return f;
  }
  // The cells of records 1..n as text ("" for an empty cell).
  static std::vector<std::string> Cells(IKSVariable* v, LONG n) {
    std::vector<std::string> out;
    for (LONG r = 1; r <= n; ++r) {
      _variant_t x;
      HRESULT hr = v->GetData(r, &x);
      if (hr != S_OK) {
        out.push_back("error");
        continue;
      }
      _variant_t s;
      if (x.vt == VT_EMPTY)
        out.emplace_back("");
      else if (x.vt == VT_ARRAY)
        out.emplace_back("array");
      else
        out.push_back(SUCCEEDED(VariantChangeType(&s, &x, 0, VT_BSTR)) ? Utf8(s.bstrVal) : "?");
    }
    return out;
  }
  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> m_;
  ComPtr<IKSVariable> a_, b_;
  ComPtr<EventSink> sink_;  // counts the runs of computed variables
};

using Strings = std::vector<std::string>;

}  // namespace

// A chain @1 -> @2 -> @3: the first read runs both (the input first), a
// second read none; a change of @1 runs both again, a change of a variable
// that no formula reads runs nothing; record changes follow; saved and
// loaded, the same values come back.
TEST_F(Computed, RecalculatesExactlyWhenAnInputChanged) {
  ComPtr<IKSVariable> twice = Add(m_, 2, VT_DOUBLE | VT_FUNCTION), plus = Add(m_, 3, VT_DOUBLE | VT_FUNCTION);
  ASSERT_EQ(twice->SetFormula(B("@1 * 2")), S_OK);
  ASSERT_EQ(plus->SetFormula(B("@2 + 1")), S_OK);
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 0);  // setting formulas computes nothing

  EXPECT_EQ(Cells(plus, 5), (Strings{"21", "41", "61", "81", "101"}));
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 2);
  EXPECT_FALSE(Flags(twice) & VF_RECALCULATE);
  EXPECT_EQ(Cells(plus, 5), (Strings{"21", "41", "61", "81", "101"}));
  EXPECT_EQ(Cells(twice, 5), (Strings{"20", "40", "60", "80", "100"}));
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 2);

  b_->SetData(1, L(5));  // read by no formula
  EXPECT_EQ(Cells(plus, 5)[0], "21");
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 2);

  a_->SetData(2, L(7));
  a_->SetData(3, L(8));  // two changes, one recalculation each
  EXPECT_TRUE(Flags(plus) & VF_RECALCULATE);
  EXPECT_EQ(Cells(plus, 3), (Strings{"21", "15", "17"}));
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 4);

  // A new record: the computed variables follow the matrix.
  ASSERT_EQ(m_->AddNewRecord(), S_OK);
  a_->SetData(6, L(1));
  EXPECT_EQ(Cells(plus, 6)[5], "3");
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 6);

  const Strings before = Cells(plus, 6);
  const fs::path file = Data("computed.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  ComPtr<IKSDataset> e = NewDataset();
  a_ = b_ = twice = plus = nullptr;
  m_ = nullptr;
  d_ = nullptr;
  session_->RemoveDatasetByIndex(1);
  ASSERT_EQ(e->Load(B(file.string())), S_OK);
  ComPtr<EventSink> loadedSink = Listen(e);
  ComPtr<IKSMatrix> m;
  ASSERT_EQ(e->GetMatrix(1, m.Put()), S_OK);
  ComPtr<IKSVariable> loadedPlus, loadedA;
  ASSERT_EQ(m->GetVariable(3, loadedPlus.Put()), S_OK);
  ASSERT_EQ(m->GetVariable(1, loadedA.Put()), S_OK);
  EXPECT_EQ(Cells(loadedPlus, 6), before);
  EXPECT_EQ(loadedSink->Runs(PF_CALC_FUNCTION), 2);
  EXPECT_EQ(Cells(loadedPlus, 6), before);
  EXPECT_EQ(loadedSink->Runs(PF_CALC_FUNCTION), 2);
  // The registrations came back too: a change of @1 still reaches @3.
  loadedA->SetData(1, L(0));
  EXPECT_EQ(Cells(loadedPlus, 1)[0], "1");
  EXPECT_EQ(loadedSink->Runs(PF_CALC_FUNCTION), 4);
}

// Dictionary results (every code whose formula holds), texts, dates and
// booleans; a multi-valued cell is cleared before it is recalculated, so a
// result is never appended to the old one.
TEST_F(Computed, ResultsOfEveryKind) {
  ComPtr<IKSVariable> choice = Add(m_, 2, VT_STRING | VT_SELECT | VT_MULTI_DATA | VT_FUNCTION);
  LONG low = 0, high = 0, even = 0;
  ASSERT_EQ(choice->AddValue(S("мало"), &low), S_OK);
  ASSERT_EQ(choice->AddValue(S("много"), &high), S_OK);
  ASSERT_EQ(choice->AddValue(S("чётно"), &even), S_OK);
  ASSERT_EQ(choice->SetValuesFormula(low, B("@1 < 30")), S_OK);
  ASSERT_EQ(choice->SetValuesFormula(high, B("@1 >= 30")), S_OK);
  ASSERT_EQ(choice->SetValuesFormula(even, B("(@1 = 20) | (@1 = 40)")), S_OK);
  LONG used = 0;
  a_->IsUsed(&used);
  EXPECT_EQ(used, 1);
  LONG n = 0;
  ASSERT_EQ(choice->GetDataCount(2, &n), S_OK);
  EXPECT_EQ(n, 2);  // low and even
  LONG has = 0;
  ASSERT_EQ(choice->HaveData(4, L(even), &has), S_OK);
  EXPECT_EQ(has, 1);
  ASSERT_EQ(choice->HaveData(4, L(low), &has), S_OK);
  EXPECT_EQ(has, 0);
  // A value formula that does not compile keeps the previous one.
  EXPECT_EQ(choice->SetValuesFormula(low, B("@1 <")), KS_E_FORMULA_SYNTAX);
  a_->SetData(2, L(50));
  ASSERT_EQ(choice->GetDataCount(2, &n), S_OK);
  EXPECT_EQ(n, 1);  // high only

  ComPtr<IKSVariable> multi = Add(m_, 3, VT_DOUBLE | VT_MULTI_DATA | VT_FUNCTION);
  ASSERT_EQ(multi->SetFormula(B("@1 / 10")), S_OK);
  for (int i = 0; i < 3; ++i) {
    a_->SetData(1, L(10 * (i + 1)));
    ASSERT_EQ(multi->GetDataCount(1, &n), S_OK);
    EXPECT_EQ(n, 1) << "recalculation " << i;
  }
  _variant_t only;
  ASSERT_EQ(multi->GetDataByIndex(1, 1, &only), S_OK);
  EXPECT_EQ(only.dblVal, 3.0);

  ComPtr<IKSVariable> text = Add(m_, 5, VT_STRING | VT_FUNCTION), flag = Add(m_, 6, VT_LONG | VT_FUNCTION);
  ASSERT_EQ(text->SetFormula(B("if @1 > 30 then \"да\" else \"нет\"")), S_OK);
  ASSERT_EQ(flag->SetFormula(B("@1 > 30")), S_OK);
  EXPECT_EQ(Cells(text, 5), (Strings{"нет", "да", "нет", "да", "да"}));
  EXPECT_EQ(Cells(flag, 5), (Strings{"", "1", "", "1", "1"}));
}

// Runs over more records than one batch store their numbers a run of
// records at a time: each cell is what storing the record's result on its
// own gives (reals, whole numbers into longs, a real rounded half to even
// into a long, truths as 1, no data as no value), over cells that held
// other values before; changed inputs give the new values, cells that had
// a value lose it; a number a long cannot hold fails the run.
TEST_F(Computed, RunsStoreNumbersAsEachRecordGivesThem) {
  constexpr LONG kRecords = 2600;
  auto input = [](LONG r, int round) -> std::optional<LONG> {
    if ((r + round) % 7 == 0) return std::nullopt;
    return (r * (3 + round)) % 1000;
  };
  for (LONG r = 6; r <= kRecords; ++r) ASSERT_EQ(m_->AddNewRecord(), S_OK);
  const struct {
    LONG code;
    LONG type;
    const char* formula;
    std::function<std::optional<double>(std::optional<LONG>)> expected;
  } cases[] = {
      {10, VT_DOUBLE, "@1 / 4", [](auto a) { return a ? std::optional<double>(*a / 4.0) : std::nullopt; }},
      {11, VT_LONG, "@1 * 2", [](auto a) { return a ? std::optional<double>(*a * 2.0) : std::nullopt; }},
      {12, VT_LONG, "@1 / 4",  // rounded half to even
       [](auto a) { return a ? std::optional<double>(std::nearbyint(*a / 4.0)) : std::nullopt; }},
      {13, VT_DOUBLE, "@1 > 500", [](auto a) { return a && *a > 500 ? std::optional<double>(1) : std::nullopt; }},
      {14, VT_LONG, "if @1 > 500 then @1 - 500",
       [](auto a) { return a && *a > 500 ? std::optional<double>(*a - 500.0) : std::nullopt; }},
      {15, VT_DOUBLE, "@1 / (@4 - @4)", [](auto) { return std::optional<double>(); }},
  };
  std::vector<ComPtr<IKSVariable>> computed;
  for (const auto& c : cases) {
    computed.push_back(Add(m_, c.code, c.type | VT_FUNCTION));
    ASSERT_EQ(computed.back()->SetFormula(B(c.formula)), S_OK) << c.formula;
  }
  for (int round = 0; round < 2; ++round) {
    for (LONG r = 1; r <= kRecords; ++r) {
      const std::optional<LONG> a = input(r, round);
      ASSERT_EQ(a ? a_->SetData(r, L(*a)) : a_->DataClear(r), S_OK);
      b_->SetData(r, L(r));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      int wrong = 0;
      for (LONG r = 1; r <= kRecords; ++r) {
        _variant_t x;
        ASSERT_EQ(computed[i]->GetData(r, &x), S_OK) << cases[i].formula;
        const std::optional<double> want = cases[i].expected(input(r, round));
        std::optional<double> got;
        if (x.vt == VT_I4) got = x.lVal;
        if (x.vt == VT_R8) got = x.dblVal;
        EXPECT_TRUE(x.vt == VT_EMPTY || x.vt == ((cases[i].type & VT_LONG) ? VT_I4 : VT_R8)) << cases[i].formula;
        if (got != want && wrong++ < 3)
          ADD_FAILURE() << cases[i].formula << " round " << round << ": record " << r << " holds "
                        << (got ? std::to_string(*got) : "nothing") << ", expected "
                        << (want ? std::to_string(*want) : "nothing");
      }
    }
  }
  // Past the first batch, a number a long cannot hold: the run fails.
  ComPtr<IKSVariable> huge = Add(m_, 16, VT_LONG | VT_FUNCTION);
  ASSERT_EQ(huge->SetFormula(B("if @4 > 2000 then @1 * 10000000 else @1")), S_OK);
  _variant_t x;
  EXPECT_EQ(huge->GetData(1, &x), KS_E_RECALC_FAILED);
  EXPECT_TRUE(Flags(huge) & VF_RECALCULATE);
}

// Dictionary variables over more records than one batch store their codes
// a run of records at a time: one code or none, several in a multi-valued
// variable, over cells that held other codes; a value formula that gives
// a number, or two codes that hold where one fits, fail the run as record
// by record does.
TEST_F(Computed, RunsStoreCodesAsEachRecordGivesThem) {
  constexpr LONG kRecords = 2600;
  for (LONG r = 6; r <= kRecords; ++r) ASSERT_EQ(m_->AddNewRecord(), S_OK);
  auto input = [](LONG r, int round) -> std::optional<LONG> {
    if ((r + round) % 11 == 0) return std::nullopt;
    return (r * (7 + round)) % 100;
  };
  auto dictionary = [&](LONG code, LONG type, const std::vector<const char*>& formulas) {
    ComPtr<IKSVariable> v = Add(m_, code, type | VT_STRING | VT_SELECT | VT_FUNCTION);
    for (std::size_t k = 0; k < formulas.size(); ++k) {
      LONG value = 0;
      EXPECT_EQ(v->AddValue(S("значение " + std::to_string(k + 1)), &value), S_OK);
      EXPECT_EQ(value, static_cast<LONG>(k + 1));
      EXPECT_EQ(v->SetValuesFormula(value, B(formulas[k])), S_OK) << formulas[k];
    }
    return v;
  };
  ComPtr<IKSVariable> one = dictionary(10, 0, {"@1 < 30", "30 <= @1 < 60", "@1 >= 60"});
  ComPtr<IKSVariable> several =
      dictionary(11, VT_MULTI_DATA, {"@1 < 50", "@1 >= 25", "(@1 = 10) | (@1 = 90)", "@4 < 0"});
  auto codes = [](IKSVariable* v, LONG r) {
    _variant_t x;
    std::vector<LONG> out;
    EXPECT_EQ(v->GetData(r, &x), S_OK);
    if (x.vt == VT_I4) out.push_back(x.lVal);
    if (x.vt == VT_ARRAY) {
      LONG lo = 0, hi = -1;
      SafeArrayGetLBound(x.parray, 1, &lo);
      SafeArrayGetUBound(x.parray, 1, &hi);
      for (LONG i = lo; i <= hi; ++i) {
        _variant_t e;
        SafeArrayGetElement(x.parray, &i, &e);
        out.push_back(e.lVal);
      }
    }
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    for (LONG r = 1; r <= kRecords; ++r) {
      const std::optional<LONG> a = input(r, round);
      ASSERT_EQ(a ? a_->SetData(r, L(*a)) : a_->DataClear(r), S_OK);
      b_->SetData(r, L(r));
    }
    int wrong = 0;
    for (LONG r = 1; r <= kRecords; ++r) {
      const std::optional<LONG> a = input(r, round);
      std::vector<LONG> wantOne, wantSeveral;
      if (a) {
        wantOne.push_back(*a < 30 ? 1 : *a < 60 ? 2 : 3);
        if (*a < 50) wantSeveral.push_back(1);
        if (*a >= 25) wantSeveral.push_back(2);
        if (*a == 10 || *a == 90) wantSeveral.push_back(3);
      }
      if ((codes(one, r) != wantOne || codes(several, r) != wantSeveral) && wrong++ < 3)
        ADD_FAILURE() << "round " << round << ": record " << r << " holds other codes";
    }
  }
  // Past the first batch: two codes where one fits, a value formula giving
  // a number.
  ComPtr<IKSVariable> overlap = dictionary(12, 0, {"@1 >= 0", "@4 > 2000"});
  ComPtr<IKSVariable> number = dictionary(13, VT_MULTI_DATA, {"@1 >= 0", "if @4 > 2000 then @1"});
  for (IKSVariable* v : {overlap.Get(), number.Get()}) {
    _variant_t x;
    EXPECT_EQ(v->GetData(1, &x), KS_E_RECALC_FAILED);
    EXPECT_TRUE(Flags(v) & VF_RECALCULATE);
  }
}

// A recalculation asked for while the variable's own run goes on (a sink
// reading it during the progress) is refused, not nested; an input changed
// during the run leaves the result stale, so the next read runs again.
TEST_F(Computed, ARunIsNeverNested) {
  ComPtr<IKSVariable> twice = Add(m_, 2, VT_LONG | VT_FUNCTION);
  ASSERT_EQ(twice->SetFormula(B("@1 * 2")), S_OK);
  HRESULT nestedRead = S_OK, nestedCalc = S_OK;
  sink_->atNextStep = [&] {
    _variant_t x;
    nestedRead = twice->GetData(1, &x);
    nestedCalc = twice->Calculate();
  };
  EXPECT_EQ(Cells(twice, 1), (Strings{"20"}));
  EXPECT_EQ(nestedRead, KS_E_RECALC_FAILED);
  EXPECT_EQ(nestedCalc, KS_E_RECALC_FAILED);
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 1);
  EXPECT_FALSE(Flags(twice) & VF_RECALCULATE);

  a_->SetData(5, L(1));
  sink_->atNextStep = [&] { a_->SetData(5, L(2)); };
  EXPECT_EQ(Cells(twice, 1), (Strings{"20"}));
  EXPECT_TRUE(Flags(twice) & VF_RECALCULATE);
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 2);
  EXPECT_EQ(Cells(twice, 5), (Strings{"20", "40", "60", "80", "4"}));
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 3);
}

// A failed run leaves the variable stale; readers see KS_E_RECALC_FAILED.
// The failure is remembered: reading the other records (or a user of the
// variable) does not run it again until an input changes; then it does.
TEST_F(Computed, AFailedRunIsRememberedUntilAnInputChanges) {
  ComPtr<IKSVariable> text = Add(m_, 3, VT_STRING);
  ComPtr<IKSVariable> number = Add(m_, 2, VT_LONG | VT_FUNCTION);
  ComPtr<IKSVariable> user = Add(m_, 6, VT_LONG | VT_FUNCTION);
  ASSERT_EQ(number->SetFormula(B("@3")), S_OK);
  ASSERT_EQ(user->SetFormula(B("@2 + 1")), S_OK);
  text->SetData(2, S("12"));
  text->SetData(3, S("двенадцать"));  // no number
  _variant_t x;
  EXPECT_EQ(number->GetData(1, &x), KS_E_RECALC_FAILED);
  EXPECT_TRUE(Flags(number) & VF_RECALCULATE);
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 1);
  for (LONG r = 1; r <= 5; ++r) {
    EXPECT_EQ(number->GetData(r, &x), KS_E_RECALC_FAILED);
    EXPECT_EQ(user->GetData(r, &x), KS_E_RECALC_FAILED);
  }
  EXPECT_NE(number->Calculate(), S_OK);
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 1);
  // A change of a variable that the formula does not read changes nothing.
  a_->SetData(1, L(11));
  EXPECT_EQ(number->GetData(1, &x), KS_E_RECALC_FAILED);
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 1);
  text->SetData(3, S("13"));
  EXPECT_EQ(Cells(number, 3), (Strings{"", "12", "13"}));
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 2);
}

// Contexts over computed variables: the context recalculates the variable
// first, and follows a change of its input.
TEST_F(Computed, ContextsReadComputedVariables) {
  ComPtr<IKSVariable> twice = Add(m_, 2, VT_LONG | VT_FUNCTION);
  ASSERT_EQ(twice->SetFormula(B("@1 * 2")), S_OK);
  ComPtr<IKSContextManager> cm;
  ASSERT_EQ(m_->GetContextManager(cm.Put()), S_OK);
  LONG code = 0, count = 0;
  ASSERT_EQ(cm->AddContext(&code, B("больше 50"), B("@2 > 50"), &count), S_OK);
  EXPECT_EQ(count, 3);
  ASSERT_EQ(cm->AddContextToCurrent(code, CMF_INCURRENT_AND, &count), S_OK);
  a_->SetData(1, L(100));
  ASSERT_EQ(cm->UpdateCurrentContext(), S_OK);
  LONG in = 0;
  ASSERT_EQ(cm->IsRecordInCurrent(1, &in), S_OK);
  EXPECT_EQ(in, 1);
}

// --- Dependencies ------------------------------------------------------------------

// A presence condition and value conditions within one matrix.
TEST_F(Computed, DependenciesWithinAMatrix) {
  ComPtr<IKSVariable> d = Add(m_, 2, VT_STRING);
  ASSERT_EQ(d->SetFormula(B("@1 > 20")), S_OK);
  d->SetData(1, S("есть"));  // condition false, data: violation
  d->SetData(4, S("есть"));  // condition true
  struct Case {
    LONG record;
    LONG result;
    LONG violation;
  };
  for (const Case& c : {Case{1, -1, 1}, Case{2, 0, 2}, Case{3, 1, 0}, Case{4, 1, 0}, Case{0, 0, 0}}) {
    LONG result = 9, violation = 9;
    EXPECT_EQ(a_->IsDependencyTrue(VF_DICTATE, 1, c.record, 0, &result, &violation), S_OK) << c.record;
    EXPECT_EQ(result, c.result) << c.record;
    EXPECT_EQ(violation, c.violation) << c.record;
  }
  LONG result = 9, violation = 9;
  EXPECT_EQ(a_->IsDependencyTrue(VF_DICTATE, 2, 1, 0, &result, &violation), KS_E_BAD_INDEX);
  EXPECT_EQ(a_->IsDependencyTrue(VF_DICTATE, 1, 6, 0, &result, &violation), KS_E_BAD_INDEX);
  EXPECT_EQ(a_->IsDependencyTrue(VF_DICTATE_VALUE, 1, 1, 0, &result, &violation), KS_S_FORBIDDEN);
  EXPECT_EQ(b_->IsDependencyTrue(VF_DICTATE, 1, 1, 0, &result, &violation), KS_S_FORBIDDEN);
  EXPECT_EQ(result, 0);

  // Value conditions: the value "крупный" of @3 needs size "большой" (@6).
  ComPtr<IKSVariable> size = Add(m_, 6, VT_STRING | VT_SELECT);
  LONG small = 0, large = 0;
  ASSERT_EQ(size->AddValue(S("малый"), &small), S_OK);
  ASSERT_EQ(size->AddValue(S("большой"), &large), S_OK);
  size->SetData(2, L(small));
  size->SetData(4, L(large));
  ComPtr<IKSVariable> kind = Add(m_, 3, VT_STRING | VT_SELECT | VT_MULTI_DATA);
  ASSERT_EQ(kind->SetFlags(VF_DEPENDENT_VALUE), S_OK);
  LONG any = 0, big = 0;
  ASSERT_EQ(kind->AddValue(S("любой"), &any), S_OK);
  ASSERT_EQ(kind->AddValue(S("крупный"), &big), S_OK);
  EXPECT_EQ(kind->SetValuesFormula(big, B("@1 >= 40")), KS_S_FORBIDDEN);  // not a dictionary
  ASSERT_EQ(kind->SetValuesFormula(big, B("@6{" + std::to_string(large) + "}")), S_OK);
  EXPECT_TRUE(Flags(size) & VF_DICTATE_VALUE);
  kind->SetData(2, L(any));
  kind->AddData(2, L(big));  // small: violated
  kind->SetData(4, L(big));  // large: holds
  for (const Case& c : {Case{2, 0, 2}, Case{4, 1, 0}, Case{5, 1, 0}, Case{0, 1, 0}}) {
    result = violation = 9;
    EXPECT_EQ(size->IsDependencyTrue(VF_DICTATE_VALUE, 1, c.record, 0, &result, &violation), S_OK) << c.record;
    EXPECT_EQ(result, c.result) << c.record;
    EXPECT_EQ(violation, c.violation) << c.record;
  }
  EXPECT_EQ(size->IsDependencyTrue(VF_DICTATE, 1, 2, 0, &result, &violation), KS_S_FORBIDDEN);
  // A computed variable dictates nothing.
  ComPtr<IKSVariable> f = Add(m_, 5, VT_LONG | VT_FUNCTION);
  ASSERT_EQ(f->SetFormula(B("@1")), S_OK);
  EXPECT_EQ(f->IsDependencyTrue(VF_DICTATE, 1, 1, 0, &result, &violation), KS_S_FORBIDDEN);
}

// Across a vector link: a card variable dictates a presence condition of the
// yearly records (down the link), and a yearly variable one of the cards (up
// the back link).
TEST_F(Computed, DependenciesAcrossAVectorLink) {
  ComPtr<IKSVariable> link, yearValue, back;
  ComPtr<IKSMatrix> years;
  LONG vc = 25, mc = 2;
  ASSERT_EQ(m_->AddVectorVariable(&vc, &mc, VT_VALUES_VECTOR | VT_MULTI_DATA, B("Годы"), link.Put()), S_OK);
  ASSERT_EQ(d_->GetMatrix(2, years.Put()), S_OK);
  yearValue = Add(years, 1, VT_LONG);
  ComPtr<IKSVariable> insulin = Add(years, 2, VT_STRING);
  LONG backCode = 3;
  ASSERT_EQ(years->CreateBackLink(&backCode), S_OK);
  // Card 1 has yearly records 1, 2; card 2 has 3; cards 3..5 none.
  for (LONG r = 1; r <= 3; ++r) ASSERT_EQ(years->AddNewRecord(), S_OK);
  ASSERT_EQ(link->AddData(1, L(1)), S_OK);
  ASSERT_EQ(link->AddData(1, L(2)), S_OK);
  ASSERT_EQ(link->AddData(2, L(3)), S_OK);
  yearValue->SetData(1, L(2001));
  yearValue->SetData(2, L(2002));
  yearValue->SetData(3, L(2001));

  // Insulin may be present only when the card's @1 is at least 20.
  ASSERT_EQ(insulin->SetFormula(B("@3.1 >= 20")), S_OK);
  EXPECT_TRUE(Flags(a_) & VF_DICTATE);
  insulin->SetData(2, S("да"));
  insulin->SetData(3, S("да"));
  a_->SetData(1, L(10));  // card 1: false, year 2 holds data
  struct Case {
    LONG record;
    LONG result;
    LONG violation;
  };
  for (const Case& c : {Case{1, -1, 2}, Case{2, 1, 0}, Case{3, 1, 0}}) {
    LONG result = 9, violation = 9;
    EXPECT_EQ(a_->IsDependencyTrue(VF_DICTATE, 1, c.record, 0, &result, &violation), S_OK) << c.record;
    EXPECT_EQ(result, c.result) << c.record;
    EXPECT_EQ(violation, c.violation) << c.record;
  }
  a_->SetData(1, L(20));
  LONG result = 9, violation = 9;
  ASSERT_EQ(a_->IsDependencyTrue(VF_DICTATE, 1, 1, 0, &result, &violation), S_OK);
  EXPECT_EQ(result, 1);

  // The card's @4 may hold data only when a yearly record is of 2002: the
  // yearly variable dictates, its record's card is found by the back link.
  ASSERT_EQ(b_->SetFormula(B("@25(@1 = 2002)")), S_OK);
  EXPECT_TRUE(Flags(yearValue) & VF_DICTATE);
  b_->SetData(2, L(1));
  for (const Case& c : {Case{1, 1, 0}, Case{2, 1, 0}, Case{3, -1, 2}}) {
    result = violation = 9;
    EXPECT_EQ(yearValue->IsDependencyTrue(VF_DICTATE, 1, c.record, 0, &result, &violation), S_OK) << c.record;
    EXPECT_EQ(result, c.result) << c.record;
    EXPECT_EQ(violation, c.violation) << c.record;
  }
  // A new yearly record (index 0) is placed by its parent record.
  result = violation = 9;
  EXPECT_EQ(yearValue->IsDependencyTrue(VF_DICTATE, 1, 0, 2, &result, &violation), S_OK);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(yearValue->IsDependencyTrue(VF_DICTATE, 1, 0, 0, &result, &violation), KS_S_NO_BACKLINK);
}

// A computed variable whose formula goes through the current records of a
// vector matrix is marked stale whenever they change. When they are again
// those its cells were computed with and nothing else changed, it keeps its
// cells without a run (and so does a variable computed from it); a change
// of data in between, even with the same current records afterwards, makes
// it compute anew.
TEST_F(Computed, KeepsItsCellsWhenTheSameCurrentRecordsComeBack) {
  ComPtr<IKSVariable> link;
  ComPtr<IKSMatrix> years;
  ComPtr<IKSContextManager> yearContexts;
  LONG vc = 25, mc = 2;
  ASSERT_EQ(m_->AddVectorVariable(&vc, &mc, VT_VALUES_VECTOR | VT_MULTI_DATA, B("Годы"), link.Put()), S_OK);
  ASSERT_EQ(d_->GetMatrix(2, years.Put()), S_OK);
  ASSERT_EQ(years->GetContextManager(yearContexts.Put()), S_OK);
  ComPtr<IKSVariable> year = Add(years, 1, VT_LONG);
  // Card 1: 2001 and 2003; card 2: 2002; card 3: 2005; cards 4 and 5 none.
  const LONG yearOf[] = {2001, 2003, 2002, 2005};
  const LONG cardOf[] = {1, 1, 2, 3};
  for (LONG r = 1; r <= 4; ++r) {
    ASSERT_EQ(years->AddNewRecord(), S_OK);
    ASSERT_EQ(year->SetData(r, L(yearOf[r - 1])), S_OK);
    ASSERT_EQ(link->AddData(cardOf[r - 1], L(r)), S_OK);
  }
  ComPtr<IKSVariable> latest = Add(m_, 5, VT_DOUBLE | VT_FUNCTION), after = Add(m_, 6, VT_DOUBLE | VT_FUNCTION);
  ASSERT_EQ(latest->SetFormula(B("Max(@25.1)")), S_OK);
  ASSERT_EQ(after->SetFormula(B("@5 + 1")), S_OK);
  const Strings all{"2004", "2003", "2006", "", ""};
  EXPECT_EQ(Cells(after, 5), all);
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 2);

  LONG early = 0, count = 0;
  ASSERT_EQ(yearContexts->AddContext(&early, B("До 2002"), B("@1 <= 2002"), &count), S_OK);
  ASSERT_EQ(yearContexts->AddContextToCurrent(early, CMF_INCURRENT_AND, &count), S_OK);
  EXPECT_TRUE(Flags(latest) & VF_RECALCULATE);
  EXPECT_TRUE(Flags(after) & VF_RECALCULATE);
  ASSERT_EQ(yearContexts->RemoveContextFromCurrent(early, &count), S_OK);
  EXPECT_EQ(Cells(after, 5), all);
  EXPECT_EQ(Cells(latest, 3), (Strings{"2003", "2002", "2005"}));
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 2);  // kept, no run
  EXPECT_FALSE(Flags(latest) & VF_RECALCULATE);
  EXPECT_FALSE(Flags(after) & VF_RECALCULATE);

  // Other current records: computed with them.
  ASSERT_EQ(yearContexts->AddContextToCurrent(early, CMF_INCURRENT_AND, &count), S_OK);
  const Strings early2002{"2002", "2003", "", "", ""};
  EXPECT_EQ(Cells(after, 5), early2002);
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 4);
  ASSERT_EQ(yearContexts->SetUniversalContext(), S_OK);
  ASSERT_EQ(yearContexts->AddContextToCurrent(early, CMF_INCURRENT_AND, &count), S_OK);
  EXPECT_EQ(Cells(after, 5), early2002);
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 4);

  // A change of a yearly record while the context is out: back with the
  // same current records (1 and 3), the cells are computed anew.
  ASSERT_EQ(yearContexts->RemoveContextFromCurrent(early, &count), S_OK);
  ASSERT_EQ(year->SetData(1, L(2000)), S_OK);
  ASSERT_EQ(yearContexts->AddContextToCurrent(early, CMF_INCURRENT_AND, &count), S_OK);
  EXPECT_EQ(Cells(after, 5), (Strings{"2001", "2003", "", "", ""}));
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 6);

  // A change of a card's links, the same way.
  ASSERT_EQ(yearContexts->RemoveContextFromCurrent(early, &count), S_OK);
  ASSERT_EQ(link->AddData(4, L(3)), S_OK);  // card 4 shares card 2's record
  ASSERT_EQ(yearContexts->AddContextToCurrent(early, CMF_INCURRENT_AND, &count), S_OK);
  EXPECT_EQ(Cells(after, 5), (Strings{"2001", "2003", "", "2003", ""}));
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 8);

  // A formula that draws a sample is never kept: the next run draws anew.
  ComPtr<IKSVariable> drawn = Add(m_, 7, VT_DOUBLE | VT_FUNCTION);
  ASSERT_EQ(drawn->SetFormula(B("if Rand(2) then Max(@25.1)")), S_OK);
  Cells(drawn, 5);
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 9);
  ASSERT_EQ(yearContexts->RemoveContextFromCurrent(early, &count), S_OK);
  ASSERT_EQ(yearContexts->AddContextToCurrent(early, CMF_INCURRENT_AND, &count), S_OK);
  Cells(drawn, 5);
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 10);
}

namespace {
// The server's hook, with the calculation of chosen variables answering a
// given code after (or, for a failure, instead of) their run.
class AnsweringHook : public tessel::CFormulaHook {
 public:
  explicit AnsweringHook(std::map<LONG, HRESULT> answers)
      : answers_(std::move(answers)), inner_(tessel::SetFormulaHook(this)) {}
  ~AnsweringHook() override { tessel::SetFormulaHook(inner_); }
  HRESULT Compile(tessel::CKSVariable* v, tessel::FormulaSet which, std::vector<tessel::CKSVariable*>* reads) override {
    return Inner().Compile(v, which, reads);
  }
  HRESULT Calculate(tessel::CKSVariable* v) override {
    calculated.push_back(v->Code());
    auto it = answers_.find(v->Code());
    if (it != answers_.end() && FAILED(it->second)) return it->second;
    HRESULT hr = Inner().Calculate(v);
    return it != answers_.end() && hr == S_OK ? it->second : hr;
  }
  HRESULT IsDependencyTrue(tessel::CKSVariable* v, LONG a, LONG b, LONG c, LONG d, LONG* r, LONG* x) override {
    return Inner().IsDependencyTrue(v, a, b, c, d, r, x);
  }
  void InvalidateContext(tessel::CVariableOwner* m, LONG code) override { Inner().InvalidateContext(m, code); }
  void RecordsRenumbered(tessel::CVariableOwner* m) override { Inner().RecordsRenumbered(m); }
  std::vector<LONG> calculated;

 private:
  tessel::CFormulaHook& Inner() {
    static tessel::CFormulaHook none;
    return inner_ ? *inner_ : none;
  }
  std::map<LONG, HRESULT> answers_;
  tessel::CFormulaHook* inner_;
};
}  // namespace

// RecalculateAllFunctions runs every computed variable in ascending code,
// stale or not. A failure stops it and is returned; a success code other
// than S_OK is passed on too (the first one), the remaining variables
// still being computed.
TEST_F(Computed, RecalculateAllFunctionsPassesOnWhatTheRunsAnswer) {
  ComPtr<IKSVariable> plus = Add(m_, 2, VT_FUNCTION | VT_LONG);
  ComPtr<IKSVariable> twice = Add(m_, 3, VT_FUNCTION | VT_LONG);
  ComPtr<IKSVariable> sum = Add(m_, 5, VT_FUNCTION | VT_LONG);
  ASSERT_EQ(plus->SetFormula(B("@1 + 1")), S_OK);
  ASSERT_EQ(twice->SetFormula(B("@1 * 2")), S_OK);
  ASSERT_EQ(sum->SetFormula(B("@2 + @3")), S_OK);
  ASSERT_EQ(m_->RecalculateAllFunctions(), S_OK);
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 3);
  EXPECT_EQ(Cells(sum, 2), (std::vector<std::string>{"31", "61"}));
  ASSERT_EQ(m_->RecalculateAllFunctions(), S_OK);  // current ones run again
  EXPECT_EQ(sink_->Runs(PF_CALC_FUNCTION), 6);

  a_->SetData(1, L(100));
  {
    AnsweringHook hook(std::map<LONG, HRESULT>{{3, KS_S_NOT_FOUND}});
    EXPECT_EQ(m_->RecalculateAllFunctions(), KS_S_NOT_FOUND);
    EXPECT_EQ(hook.calculated, (std::vector<LONG>{2, 3, 5}));
  }
  EXPECT_EQ(Cells(sum, 1), (std::vector<std::string>{"301"}));

  a_->SetData(1, L(200));
  {
    AnsweringHook hook(std::map<LONG, HRESULT>{{2, KS_S_NOT_FOUND}, {3, E_FAIL}});
    EXPECT_EQ(m_->RecalculateAllFunctions(), E_FAIL);
    EXPECT_EQ(hook.calculated, (std::vector<LONG>{2, 3}));
  }
  LONG flags = Flags(sum);
  EXPECT_TRUE(flags & VF_RECALCULATE);  // never reached: still stale
  // The failed run is remembered until an input changes.
  a_->SetData(1, L(300));
  EXPECT_EQ(Cells(sum, 1), (std::vector<std::string>{"901"}));
}
