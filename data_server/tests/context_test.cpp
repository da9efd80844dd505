// Contexts and the current combination: adding and changing contexts,
// AND/OR combinations, the walk, lazy recomputation after data changes,
// failures and aborts (the previous combination stays), refusal of nested
// changes, registration with the variables, the stored stream, nested paths
// over the current vector records, and IKSMatrix::IsFormulaTrue.
#include <functional>
#include <random>

#include "test_support.h"

using namespace ks_test;

namespace {

constexpr LONG kCards = 40;  // two record words, the second one partly used
constexpr LONG AND = CMF_INCURRENT_AND, OR = CMF_INCURRENT_OR;

ComPtr<IKSVariable> AddVariable(IKSMatrix* m, LONG code, LONG type) {
  ComPtr<IKSVariable> v;
  EXPECT_EQ(m->AddVariable(&code, type, nullptr, v.Put()), S_OK);
  return v;
}

LONG Flags(IKSContextManager* cm, LONG code) {
  LONG flags = -1;
  EXPECT_EQ(cm->GetContext(code, nullptr, nullptr, &flags, nullptr), S_OK);
  return flags;
}

LONG Count(IKSContextManager* cm, LONG code) {
  LONG count = -1;
  EXPECT_EQ(cm->GetContext(code, nullptr, nullptr, nullptr, &count), S_OK);
  return count;
}

LONG Used(IKSVariable* v) {
  LONG used = -1;
  v->IsUsed(&used);
  return used;
}

// The records of the current combination by the walk, checked against the
// other readers of the combination.
std::vector<LONG> Current(IKSMatrix* m) {
  ComPtr<IKSContextManager> cm;
  m->GetContextManager(cm.Put());
  LONG n = 0;
  m->GetRecordsCount(&n);
  std::vector<LONG> walk;
  for (LONG r = 0; cm->GetNextRecordInCurrent(r, &r) == S_OK && r != 0;) walk.push_back(r);
  std::vector<LONG> byMatrix;
  for (LONG r = 0; m->GetNextRecord(r, &r, nullptr) == S_OK;) byMatrix.push_back(r);
  EXPECT_EQ(byMatrix, walk);
  for (LONG r = 1; r <= n; ++r) {
    LONG in = -1;
    EXPECT_EQ(cm->IsRecordInCurrent(r, &in), S_OK);
    EXPECT_EQ(in == 1, std::find(walk.begin(), walk.end(), r) != walk.end()) << "record " << r;
  }
  LONG count = -1;
  cm->GetRecordsCountInCurrent(&count);
  EXPECT_EQ(count, static_cast<LONG>(walk.size()));
  return walk;
}

std::vector<LONG> Where(LONG n, const std::function<bool(LONG)>& f) {
  std::vector<LONG> r;
  for (LONG i = 1; i <= n; ++i)
    if (f(i)) r.push_back(i);
  return r;
}

// Cards: variable 1 the year of birth 1950 + r, variable 2 sex (1 for odd
// records, 2 for even), variable 3 a weight, empty in every fifth record.
class Contexts : public DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    d_ = NewDataset();
    LONG code = 1;
    ASSERT_EQ(d_->AddMatrix(&code, B("Карты"), m_.Put()), S_OK);
    year_ = AddVariable(m_, 1, VT_LONG);
    sex_ = AddVariable(m_, 2, VT_LONG);
    weight_ = AddVariable(m_, 3, VT_DOUBLE);
    for (LONG r = 1; r <= kCards; ++r) {
      ASSERT_EQ(m_->AddNewRecord(), S_OK);
      year_->SetData(r, L(1950 + r));
      sex_->SetData(r, L(r % 2 ? 1 : 2));
      if (r % 5) weight_->SetData(r, D(60 + r * 0.5));
    }
    m_->GetContextManager(cm_.Put());
  }
  LONG Add(const char* formula, LONG code = 0) {
    EXPECT_EQ(cm_->AddContext(&code, B("контекст"), B(formula), nullptr), S_OK) << formula;
    return code;
  }
  // Connects a sink to the dataset's events.
  ComPtr<EventSink> Sink() { return Listen(d_); }
  std::vector<LONG> CurrentCodes() {
    std::vector<LONG> codes;
    LONG code = 0;
    for (HRESULT hr = cm_->GetFirstContextInCurrent(&code, nullptr, nullptr, nullptr, nullptr); hr == S_OK;
         hr = cm_->GetNextContextInCurrent(&code, nullptr, nullptr, nullptr, nullptr))
      codes.push_back(code);
    return codes;
  }

  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> m_;
  ComPtr<IKSVariable> year_, sex_, weight_;
  ComPtr<IKSContextManager> cm_;
};

}  // namespace

TEST_F(Contexts, AddContextChoosesCodesAndCountsRecords) {
  LONG code = 1, count = -1;
  ASSERT_EQ(cm_->AddContext(&code, B("до 1960"), B("@1 < 1960"), &count), S_OK);
  EXPECT_EQ(count, 9);
  code = 3;
  ASSERT_EQ(cm_->AddContext(&code, nullptr, B("@2 = 1"), &count), S_OK);
  EXPECT_EQ(count, 20);
  code = 0;  // two contexts: 3 is tried first, and taken
  ASSERT_EQ(cm_->AddContext(&code, nullptr, B("@3 = #"), &count), S_OK);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(count, 8);
  code = 3;
  EXPECT_EQ(cm_->AddContext(&code, nullptr, B("@1 > 0"), &count), KS_S_CODE_IN_USE);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(count, 0);
  for (const char* empty : {"", ";"}) {
    code = 7;
    EXPECT_EQ(cm_->AddContext(&code, nullptr, B(empty), &count), KS_S_EMPTY_ARGUMENT) << empty;
    EXPECT_EQ(code, 0);
  }
  code = 7;
  EXPECT_EQ(cm_->AddContext(&code, nullptr, nullptr, &count), KS_S_EMPTY_ARGUMENT);
  LONG n = 0;
  cm_->GetContextCount(&n);
  EXPECT_EQ(n, 3);

  _bstr_t name, formula;
  LONG flags = -1;
  ASSERT_EQ(cm_->GetContext(1, name.GetAddress(), formula.GetAddress(), &flags, &count), S_OK);
  EXPECT_EQ(Utf8(name.GetBSTR()), "до 1960");
  EXPECT_EQ(Utf8(formula.GetBSTR()), "@1 < 1960");
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(count, 9);
  // Formulas are found only by the same text.
  cm_->HaveContext(B("@1 < 1960"), &code);
  EXPECT_EQ(code, 1);
  cm_->HaveContext(B("@1<1960"), &code);
  EXPECT_EQ(code, 0);
  // A new context is not in the combination.
  EXPECT_EQ(Current(m_).size(), static_cast<std::size_t>(kCards));
}

TEST_F(Contexts, AFailingFormulaLeavesAStaleContextUntilItIsChanged) {
  struct Case {
    const char* formula;
    HRESULT expected;
  } cases[] = {
      {"@1 >", KS_E_FORMULA_SYNTAX},
      {"@1 > abc", KS_E_FORMULA_WORD},
      {"@9 = 1", KS_S_NOT_FOUND},             // no variable 9
      {"@1 > 1960 @2", KS_E_FORMULA_SYNTAX},  // text left over
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    LONG code = 0, count = -1;
    EXPECT_EQ(cm_->AddContext(&code, nullptr, B(c.formula), &count), c.expected);
    ASSERT_GT(code, 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Flags(cm_, code), CMF_RECALCULATE);
    EXPECT_EQ(Count(cm_, code), 0);
    // It can join no combination while its formula fails, and the
    // combination stays as it was.
    EXPECT_EQ(cm_->AddContextToCurrent(code, AND, &count), c.expected);
    LONG inCurrent = -1;
    cm_->GetContextCountInCurrent(&inCurrent);
    EXPECT_EQ(inCurrent, 0);
    // A name changes even when the new formula fails; the new formula stays.
    EXPECT_EQ(cm_->ChangeContext(code, B("новое"), B("@1 <"), &count), KS_E_FORMULA_SYNTAX);
    _bstr_t name, formula;
    cm_->GetContext(code, name.GetAddress(), formula.GetAddress(), nullptr, nullptr);
    EXPECT_EQ(Utf8(name.GetBSTR()), "новое");
    EXPECT_EQ(Utf8(formula.GetBSTR()), "@1 <");
    EXPECT_EQ(Used(year_), 0);
    ASSERT_EQ(cm_->ChangeContext(code, nullptr, B("@1 >= 1980"), &count), S_OK);
    EXPECT_EQ(count, 11);
    EXPECT_EQ(Flags(cm_, code), 0);
    EXPECT_EQ(Used(year_), 1);
    ASSERT_EQ(cm_->RemoveContext(code), S_OK);
    EXPECT_EQ(Used(year_), 0);
  }
  EXPECT_EQ(cm_->ChangeContext(99, nullptr, B("@1 > 0"), nullptr), KS_S_NOT_FOUND);
  LONG code = Add("@1 > 0");
  EXPECT_EQ(cm_->ChangeContext(code, nullptr, B(""), nullptr), KS_S_EMPTY_ARGUMENT);
}

TEST_F(Contexts, CombinationsJoinStrictlyLeftToRight) {
  const LONG a = Add("@1 < 1970");   // records 1..19
  const LONG b = Add("@2 = 1");      // odd records
  const LONG c = Add("@1 >= 1985");  // records 35..40
  const LONG e = Add("@3 ^= #");     // records with a weight
  auto A = [](LONG r) { return r < 20; };
  auto Bo = [](LONG r) { return r % 2 == 1; };
  auto C = [](LONG r) { return r >= 35; };
  auto E = [](LONG r) { return r % 5 != 0; };
  struct Case {
    const char* name;
    std::vector<std::pair<LONG, LONG>> list;  // (context, flags) in order
    std::function<bool(LONG)> selected;
  } cases[] = {
      {"A", {{a, AND}}, A},
      {"A given OR alone ANDs", {{a, OR}}, A},
      {"A and B", {{a, AND}, {b, AND}}, [&](LONG r) { return A(r) && Bo(r); }},
      {"(A and B) or C", {{a, AND}, {b, AND}, {c, OR}}, [&](LONG r) { return (A(r) && Bo(r)) || C(r); }},
      {"(C or A) and B", {{c, AND}, {a, OR}, {b, AND}}, [&](LONG r) { return (C(r) || A(r)) && Bo(r); }},
      {"flags 0 change nothing", {{a, AND}, {b, 0}}, A},
      {"B and E", {{b, AND}, {e, AND}}, [&](LONG r) { return Bo(r) && E(r); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(cm_->SetUniversalContext(), S_OK);
    LONG count = -1;
    std::vector<LONG> order;
    for (auto [code, flags] : k.list) {
      ASSERT_EQ(cm_->AddContextToCurrent(code, flags, &count), S_OK);
      order.push_back(code);
    }
    const std::vector<LONG> expected = Where(kCards, k.selected);
    EXPECT_EQ(Current(m_), expected);
    EXPECT_EQ(count, static_cast<LONG>(expected.size()));
    EXPECT_EQ(CurrentCodes(), order);
    EXPECT_TRUE(Flags(cm_, order.front()) & AND);  // kept in its flags
  }
  // SetUniversalContext clears the AND/OR flags of the contexts that were in.
  ASSERT_EQ(cm_->SetUniversalContext(), S_OK);
  for (LONG code : {a, b, c, e}) EXPECT_EQ(Flags(cm_, code) & (AND | OR), 0);
  EXPECT_EQ(Current(m_).size(), static_cast<std::size_t>(kCards));
}

TEST_F(Contexts, LeavingTheCombination) {
  const LONG a = Add("@1 < 1970");
  const LONG b = Add("@1 >= 1985");
  LONG count = -1;
  ASSERT_EQ(cm_->AddContextToCurrent(a, AND, &count), S_OK);
  ASSERT_EQ(cm_->AddContextToCurrent(b, OR, &count), S_OK);
  EXPECT_EQ(count, 25);
  // Already in: nothing changes.
  EXPECT_EQ(cm_->AddContextToCurrent(a, OR, &count), S_OK);
  EXPECT_EQ(count, 25);
  EXPECT_EQ(Flags(cm_, a), AND);
  EXPECT_EQ(CurrentCodes(), (std::vector<LONG>{a, b}));
  LONG in = -1;
  cm_->IsContextInCurrent(a, &in);
  EXPECT_EQ(in, 1);
  cm_->IsContextInCurrent(77, &in);
  EXPECT_EQ(in, 0);

  // Without A, B is first and is forced to AND.
  ASSERT_EQ(cm_->RemoveContextFromCurrent(a, &count), S_OK);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(Flags(cm_, a), 0);
  EXPECT_EQ(Flags(cm_, b), AND | OR);
  EXPECT_EQ(Current(m_), Where(kCards, [](LONG r) { return r >= 35; }));
  EXPECT_EQ(cm_->RemoveContextFromCurrent(a, &count), KS_S_NOT_FOUND);
  EXPECT_EQ(count, 0);

  // Removing the last context of the combination makes it universal.
  ASSERT_EQ(cm_->RemoveContext(b), S_OK);
  EXPECT_EQ(CurrentCodes(), std::vector<LONG>{});
  EXPECT_EQ(Current(m_).size(), static_cast<std::size_t>(kCards));
  EXPECT_EQ(cm_->RemoveContext(b), KS_S_NOT_FOUND);
  EXPECT_EQ(cm_->AddContextToCurrent(b, AND, &count), KS_S_NOT_FOUND);
}

TEST_F(Contexts, TheWalkAtItsEdges) {
  LONG result = -1, next = -1;
  // Universal: every index is in.
  for (LONG index : {0, 1, 40, 1000}) {
    EXPECT_EQ(cm_->IsRecordInCurrent(index, &result), S_OK);
    EXPECT_EQ(result, 1) << index;
  }
  struct Step {
    LONG from, next;
  };
  for (Step s : {Step{-5, 1}, Step{0, 1}, Step{39, 40}, Step{40, 0}, Step{41, 0}}) {
    EXPECT_EQ(cm_->GetNextRecordInCurrent(s.from, &next), S_OK);
    EXPECT_EQ(next, s.next) << s.from;
  }
  LONG count = 0;
  ASSERT_EQ(cm_->AddContextToCurrent(Add("@1 >= 1985"), AND, &count), S_OK);  // 35..40
  EXPECT_EQ(cm_->IsRecordInCurrent(0, &result), KS_S_NO_RECORD);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(cm_->IsRecordInCurrent(64, &result), S_OK);  // in the last word, beyond the records
  EXPECT_EQ(result, 0);
  EXPECT_EQ(cm_->IsRecordInCurrent(65, &result), KS_S_NO_RECORD);
  for (Step s : {Step{-1, 35}, Step{0, 35}, Step{35, 36}, Step{39, 40}, Step{40, 0}}) {
    EXPECT_EQ(cm_->GetNextRecordInCurrent(s.from, &next), S_OK);
    EXPECT_EQ(next, s.next) << s.from;
  }
  EXPECT_EQ(m_->IsRecordInCurrent(34, &result), S_OK);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(m_->IsRecordInCurrent(41, &result), KS_E_BAD_INDEX);
  // A combination that selects nothing.
  ASSERT_EQ(cm_->AddContextToCurrent(Add("@1 < 0"), AND, &count), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(m_->GetNextRecord(0, &next, nullptr), KS_S_NO_RECORD);
  EXPECT_TRUE(Current(m_).empty());
}

TEST_F(Contexts, DataChangesMarkReadersAndTheCombinationCatchesUpOnUpdate) {
  const LONG a = Add("@1 < 1960");  // records 1..9
  const LONG w = Add("@3 = #");     // reads only the weight
  LONG count = 0;
  ASSERT_EQ(cm_->AddContextToCurrent(a, AND, &count), S_OK);
  ComPtr<EventSink> sink = Sink();

  ASSERT_EQ(year_->SetData(20, L(1955)), S_OK);
  EXPECT_TRUE(Flags(cm_, a) & CMF_RECALCULATE);
  EXPECT_FALSE(Flags(cm_, w) & CMF_RECALCULATE);
  LONG in = -1;
  cm_->IsRecordInCurrent(20, &in);
  EXPECT_EQ(in, 0);  // not recomputed before it is asked for
  EXPECT_EQ(sink->Runs(), 0);
  ASSERT_EQ(cm_->UpdateCurrentContext(), S_OK);
  EXPECT_EQ(sink->Runs(), 1);
  EXPECT_EQ(Flags(cm_, a), AND);
  EXPECT_EQ(Current(m_), (std::vector<LONG>{1, 2, 3, 4, 5, 6, 7, 8, 9, 20}));
  // Nothing stale: nothing runs.
  ASSERT_EQ(cm_->UpdateCurrentContext(), S_OK);
  EXPECT_EQ(sink->Runs(), 1);

  // After a recomputation the next change marks it again.
  ASSERT_EQ(year_->SetData(1, L(1990)), S_OK);
  EXPECT_TRUE(Flags(cm_, a) & CMF_RECALCULATE);
  ASSERT_EQ(cm_->UpdateCurrentContext(), S_OK);
  EXPECT_EQ(Current(m_), (std::vector<LONG>{2, 3, 4, 5, 6, 7, 8, 9, 20}));

  // A new record: the combination covers it after the update.
  ASSERT_EQ(m_->AddNewRecord(), S_OK);
  ASSERT_EQ(year_->SetData(kCards + 1, L(1951)), S_OK);
  ASSERT_EQ(cm_->UpdateCurrentContext(), S_OK);
  EXPECT_EQ(Current(m_).back(), kCards + 1);

  // A context that reads no variable follows the record count too.
  ASSERT_EQ(cm_->SetUniversalContext(), S_OK);
  ASSERT_EQ(cm_->AddContextToCurrent(Add("1 = 1"), AND, &count), S_OK);
  ASSERT_EQ(m_->AddNewRecord(), S_OK);
  ASSERT_EQ(cm_->UpdateCurrentContext(), S_OK);
  EXPECT_EQ(Current(m_).size(), static_cast<std::size_t>(kCards + 2));
  // A context that is not in the combination stays stale until it joins.
  ASSERT_EQ(weight_->SetData(5, D(70)), S_OK);
  EXPECT_TRUE(Flags(cm_, w) & CMF_RECALCULATE);
  EXPECT_EQ(Count(cm_, w), 8);
  ASSERT_EQ(cm_->AddContextToCurrent(w, OR, &count), S_OK);
  EXPECT_EQ(Count(cm_, w), 9);  // records 10, 15, ..., 40 and the two new ones
}

TEST_F(Contexts, AFailedOrAbortedChangeLeavesThePreviousCombination) {
  const LONG a = Add("@1 < 1970");   // 1..19
  const LONG b = Add("@2 = 1");      // odd
  const LONG c = Add("@1 >= 1985");  // 35..40
  LONG count = 0;
  ASSERT_EQ(cm_->AddContextToCurrent(a, AND, &count), S_OK);
  const std::vector<LONG> onlyA = Where(kCards, [](LONG r) { return r < 20; });
  ComPtr<EventSink> sink = Sink();
  auto abortNext = [&] {
    sink->atNextStep = [&] { d_->AbortProcess(); };
  };

  // Joining with a stale context whose recomputation is aborted.
  ASSERT_EQ(sex_->SetData(2, L(1)), S_OK);  // b is stale now
  abortNext();
  EXPECT_EQ(cm_->AddContextToCurrent(b, OR, &count), KS_E_ABORTED);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(CurrentCodes(), std::vector<LONG>{a});
  EXPECT_EQ(Flags(cm_, b), CMF_RECALCULATE);  // no AND/OR left behind
  EXPECT_EQ(Count(cm_, b), 0);
  EXPECT_EQ(Current(m_), onlyA);
  // The abort was taken: the next attempt runs through.
  ASSERT_EQ(cm_->AddContextToCurrent(b, OR, &count), S_OK);
  EXPECT_EQ(count, 19 + 10);  // 1..19 and the odd records above them

  // An aborted update keeps the selection computed before.
  const std::vector<LONG> before = Current(m_);
  ASSERT_EQ(year_->SetData(30, L(1951)), S_OK);
  abortNext();
  EXPECT_EQ(cm_->UpdateCurrentContext(), KS_E_ABORTED);
  EXPECT_EQ(Current(m_), before);
  EXPECT_EQ(CurrentCodes(), (std::vector<LONG>{a, b}));
  EXPECT_TRUE(Flags(cm_, a) & CMF_RECALCULATE);

  // Leaving the combination, or going altogether, is all or nothing.
  abortNext();
  EXPECT_EQ(cm_->RemoveContextFromCurrent(b, &count), KS_E_ABORTED);
  EXPECT_EQ(CurrentCodes(), (std::vector<LONG>{a, b}));
  EXPECT_EQ(Flags(cm_, b) & (AND | OR), OR);
  abortNext();
  EXPECT_EQ(cm_->RemoveContext(b), KS_E_ABORTED);
  LONG n = 0;
  cm_->GetContextCount(&n);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(Current(m_), before);

  // A changed formula whose run is aborted is kept, stale; the combination
  // stays until it can be recomputed.
  ASSERT_EQ(cm_->UpdateCurrentContext(), S_OK);
  const std::vector<LONG> updated = Current(m_);
  abortNext();
  EXPECT_EQ(cm_->ChangeContext(b, nullptr, B("@2 = 2"), &count), KS_E_ABORTED);
  EXPECT_EQ(Flags(cm_, b) & CMF_RECALCULATE, CMF_RECALCULATE);
  EXPECT_EQ(Count(cm_, b), 0);
  EXPECT_EQ(Current(m_), updated);
  ASSERT_EQ(cm_->UpdateCurrentContext(), S_OK);
  EXPECT_EQ(Current(m_), Where(kCards, [](LONG r) { return r < 20 || r == 30 || r % 2 == 0; }));
  ASSERT_EQ(cm_->AddContextToCurrent(c, AND, &count), S_OK);
  EXPECT_EQ(Current(m_), Where(kCards, [](LONG r) { return r >= 35 && r % 2 == 0; }));
}

TEST_F(Contexts, ChangesAskedForDuringAComputationAreRefused) {
  const LONG a = Add("@1 < 1970");
  const LONG b = Add("@1 >= 1985");
  LONG count = 0;
  ASSERT_EQ(cm_->AddContextToCurrent(a, AND, &count), S_OK);
  ASSERT_EQ(year_->SetData(1, L(1951)), S_OK);  // a is stale
  ComPtr<EventSink> sink = Sink();
  std::vector<HRESULT> answers;
  LONG seenCount = -1;
  sink->atNextStep = [&] {
    LONG code = 0, x = 0;
    answers.push_back(cm_->UpdateCurrentContext());
    answers.push_back(cm_->AddContext(&code, nullptr, B("@1 > 0"), &x));
    answers.push_back(cm_->AddContextToCurrent(b, OR, &x));
    answers.push_back(cm_->RemoveContextFromCurrent(a, &x));
    answers.push_back(cm_->ChangeContext(b, nullptr, B("@1 > 0"), &x));
    answers.push_back(cm_->RemoveContext(b));
    answers.push_back(cm_->SetUniversalContext());
    cm_->GetRecordsCountInCurrent(&seenCount);  // readers answer from what is committed
  };
  ASSERT_EQ(cm_->UpdateCurrentContext(), S_OK);
  EXPECT_EQ(answers, std::vector<HRESULT>(7, KS_E_RECURSION));
  EXPECT_EQ(seenCount, 19);
  EXPECT_EQ(CurrentCodes(), std::vector<LONG>{a});
  LONG n = 0;
  cm_->GetContextCount(&n);
  EXPECT_EQ(n, 2);
}

TEST_F(Contexts, VariablesKnowWhichContextsReadThem) {
  const LONG k = Add("(@1 >= 1980) & (@2 = 1)");
  EXPECT_EQ(Used(year_), 1);
  EXPECT_EQ(Used(sex_), 1);
  EXPECT_EQ(Used(weight_), 0);
  EXPECT_EQ(m_->RemoveVariable(1), KS_S_FORBIDDEN);

  ASSERT_EQ(cm_->ChangeContext(k, nullptr, B("@3 ^= #"), nullptr), S_OK);
  EXPECT_EQ(Used(year_), 0);
  EXPECT_EQ(Used(sex_), 0);
  EXPECT_EQ(Used(weight_), 1);
  ASSERT_EQ(year_->SetData(3, L(2000)), S_OK);
  EXPECT_EQ(Flags(cm_, k), 0);  // no longer a reader of variable 1

  ASSERT_EQ(cm_->RemoveContext(k), S_OK);
  EXPECT_EQ(Used(weight_), 0);
  EXPECT_EQ(m_->RemoveVariable(3), S_OK);
}

TEST_F(Contexts, SavingChangesNothingInMemoryAndLoadingMakesEveryContextStale) {
  const LONG a = Add("@1 < 1960");
  const LONG h = Add("@2 = 2");
  ASSERT_EQ(cm_->SetContextFlags(h, CMF_HIDE | CMF_LOCK_REMOVE), S_OK);
  ASSERT_EQ(cm_->SetContextComment(h, B("скрытый")), S_OK);
  LONG count = 0;
  ASSERT_EQ(cm_->AddContextToCurrent(a, AND, &count), S_OK);
  fs::path file = Data("contexts.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);

  // In memory: nothing is stale, the combination stands.
  EXPECT_EQ(Flags(cm_, a), AND);
  EXPECT_EQ(Count(cm_, a), 9);
  EXPECT_EQ(CurrentCodes(), std::vector<LONG>{a});
  LONG modified = 1;
  d_->IsModified(&modified);
  EXPECT_EQ(modified, 0);
  ComPtr<EventSink> sink = Sink();
  ASSERT_EQ(cm_->UpdateCurrentContext(), S_OK);
  EXPECT_EQ(sink->Runs(), 0);

  // In the file: every context stale, no record words, the links by code;
  // each variable lists the contexts that read it.
  auto r = ReadWithPython(file);
  ASSERT_EQ(r.count("error"), 0u) << r["__raw__"];
  EXPECT_EQ(r["ctx.1.count"], "2");
  EXPECT_EQ(r["ctx.1.1"], "контекст|@1 < 1960|9|<null>||1:1");
  EXPECT_EQ(r["ctx.1.2"], "контекст|@2 = 2|28|скрытый||1:2");
  EXPECT_EQ(r["v.1.1.users"], "1");
  EXPECT_EQ(r["v.1.1.lists"], "||1:1||||");
  EXPECT_EQ(r["v.1.2.lists"], "||1:2||||");
  EXPECT_EQ(r["v.1.3.users"], "0");

  // (A copy: the session refuses a file that another dataset has open.)
  fs::copy_file(file, Data("copy.ks"));
  ComPtr<IKSDataset> e = NewDataset();
  ASSERT_EQ(e->Load(B(Data("copy.ks").string())), S_OK);
  ComPtr<IKSMatrix> m;
  e->GetMatrix(1, m.Put());
  ComPtr<IKSContextManager> cm;
  m->GetContextManager(cm.Put());
  LONG inCurrent = -1;
  cm->GetContextCountInCurrent(&inCurrent);
  EXPECT_EQ(inCurrent, 0);
  _bstr_t comment;
  cm->GetContextComment(h, comment.GetAddress());
  EXPECT_EQ(Utf8(comment.GetBSTR()), "скрытый");
  EXPECT_EQ(Flags(cm, a), CMF_RECALCULATE);
  EXPECT_EQ(Flags(cm, h), CMF_RECALCULATE | CMF_HIDE | CMF_LOCK_REMOVE);
  EXPECT_EQ(Count(cm, a), 0);
  ASSERT_EQ(cm->AddContextToCurrent(a, AND, &count), S_OK);
  EXPECT_EQ(count, 9);
  EXPECT_EQ(Flags(cm, a), AND);
  // Recomputing is no change of the register.
  e->IsModified(&modified);
  EXPECT_EQ(modified, 0);
  // The registrations came back with the variables.
  ComPtr<IKSVariable> year;
  m->GetVariable(1, year.Put());
  ASSERT_EQ(year->SetData(12, L(1952)), S_OK);
  EXPECT_TRUE(Flags(cm, a) & CMF_RECALCULATE);
}

// A context counts as changed only while it differs from what was saved:
// a change undone again, and the current combination, are no change of the
// register; a change that stays is one.
TEST_F(Contexts, AChangeUndoneAndTheCombinationAreNoChangeOfTheRegister) {
  const LONG a = Add("@1 < 1960");
  ASSERT_EQ(d_->Save(B(Data("undone.ks").string())), S_OK);
  auto modified = [&] {
    LONG m = -1;
    d_->IsModified(&m);
    return m;
  };
  ASSERT_EQ(modified(), 0);
  struct Step {
    const char* name;
    std::function<HRESULT()> change;
    LONG modifiedAfter;
  };
  const std::vector<Step> steps = {
      {"into the combination", [&] { return cm_->AddContextToCurrent(a, AND, nullptr); }, 0},
      {"another formula", [&] { return cm_->ChangeContext(a, nullptr, B("@1 < 1970"), nullptr); }, 1},
      {"the formula back", [&] { return cm_->ChangeContext(a, nullptr, B("@1 < 1960"), nullptr); }, 0},
      {"out of the combination", [&] { return cm_->RemoveContextFromCurrent(a, nullptr); }, 0},
      {"another name", [&] { return cm_->ChangeContext(a, B("другой"), nullptr, nullptr); }, 1},
      {"the name back", [&] { return cm_->ChangeContext(a, B("контекст"), nullptr, nullptr); }, 0},
      {"a comment", [&] { return cm_->SetContextComment(a, B("заметка")); }, 1},
      {"no comment again", [&] { return cm_->SetContextComment(a, nullptr); }, 0},
      {"hidden", [&] { return cm_->SetContextFlags(a, CMF_HIDE); }, 1},
      {"shown again", [&] { return cm_->ResetContextFlags(a, CMF_HIDE); }, 0},
      {"a formula that stays", [&] { return cm_->ChangeContext(a, nullptr, B("@1 < 1980"), nullptr); }, 1},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(step.change(), S_OK) << step.name;
    EXPECT_EQ(modified(), step.modifiedAfter) << step.name;
  }
  // A saved change is the new stored state.
  ASSERT_EQ(d_->Save(B(Data("undone.ks").string())), S_OK);
  EXPECT_EQ(modified(), 0);
  ASSERT_EQ(cm_->ChangeContext(a, nullptr, B("@1 < 1960"), nullptr), S_OK);
  EXPECT_EQ(modified(), 1);
}

TEST_F(Contexts, StoredContextsAreRecomputedAndABrokenLinkBlocksNothing) {
  fs::path file = Data("stored.ks");
  int status = 0;
  std::string log = ks_test::Run(
      Python() + " " + PyDir() + "/context_fixture.py stored-contexts '" + file.string() + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << log;
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(file.string())), S_OK);
  ComPtr<IKSMatrix> m;
  d->GetMatrix(1, m.Put());
  ComPtr<IKSContextManager> cm;
  m->GetContextManager(cm.Put());

  // Stored record words and current flags are not trusted: the context is
  // stale, selects nothing and is not current.
  EXPECT_EQ(Flags(cm, 3), CMF_RECALCULATE);
  EXPECT_EQ(Count(cm, 3), 0);
  LONG count = -1;
  ASSERT_EQ(cm->AddContextToCurrent(3, AND, &count), S_OK);
  EXPECT_EQ(count, 1);  // variable 1 holds 7, nothing, -1

  // The context whose variable is gone: its recomputation fails with the
  // broken link, and nothing else is held up.
  EXPECT_EQ(cm->AddContextToCurrent(2, OR, &count), KS_E_BROKEN_LINK);
  EXPECT_EQ(Current(m), std::vector<LONG>{1});
  ASSERT_EQ(d->Save(B(Data("again.ks").string())), S_OK);
  auto r = ReadWithPython(Data("again.ks"));
  EXPECT_EQ(r["ctx.1.2"], "Потерянный|@9 > 0|8|<null>||1:9");
  ASSERT_EQ(cm->RemoveContext(2), S_OK);
  LONG n = 0;
  cm->GetContextCount(&n);
  EXPECT_EQ(n, 2);
}

TEST_F(Contexts, DictionarySetsSelectByCode) {
  ComPtr<IKSVariable> stage = AddVariable(m_, 4, VT_SELECT | VT_STRING);
  LONG code = 0;
  HRESULT hr = stage->AddValue(S("первая"), &code);
  ASSERT_EQ(hr, S_OK);
  for (const char* value : {"вторая", "третья"}) {
    code = 0;  // in/out: 0 asks for the next free code
    ASSERT_EQ(stage->AddValue(S(value), &code), S_OK);
  }
  ASSERT_EQ(code, 3);
  for (LONG r = 1; r <= kCards; ++r)
    if (r % 4) ASSERT_EQ(stage->SetData(r, L(r % 4)), S_OK);  // codes 1, 2, 3; every fourth empty
  LONG count = 0;
  ASSERT_EQ(cm_->AddContextToCurrent(Add("@4{2,3}"), AND, &count), S_OK);
  EXPECT_EQ(Current(m_), Where(kCards, [](LONG r) { return r % 4 >= 2; }));
  ASSERT_EQ(cm_->AddContextToCurrent(Add("@4{#}"), OR, &count), S_OK);
  EXPECT_EQ(Current(m_), Where(kCards, [](LONG r) { return r % 4 != 1; }));
}

TEST_F(Contexts, IsFormulaTrueEvaluatesOneRecord) {
  struct Case {
    LONG record;
    const char* formula;
    HRESULT hr;
    LONG result;
  } cases[] = {
      {5, "@1 = 1955", S_OK, 1},
      {5, "@1 > 1955", S_OK, 0},
      {5, "@3 = #", S_OK, 1},
      {6, "(@3 = #) | (@2 = 1)", S_OK, 0},
      {5, "@1 + 1", KS_E_FORMULA_SYNTAX, 0},  // not a condition
      {5, "", KS_S_EMPTY_ARGUMENT, 0},
      {5, "if @1 >= 1990 then @1 > 0", KS_E_FORMULA_EVAL, 0},  // no else: no value
      {0, "@1 = 1955", KS_E_BAD_INDEX, 0},                     // not a vector matrix: no new sub-record
      {41, "@1 = 1955", KS_E_BAD_INDEX, 0},
      {5, "@7 = 1", KS_S_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    LONG result = -1;
    EXPECT_EQ(m_->IsFormulaTrue(c.record, 0, B(c.formula), &result), c.hr) << c.formula;
    EXPECT_EQ(result, c.result) << c.formula;
  }
  EXPECT_EQ(m_->IsFormulaTrue(5, 0, B("@1 = 1955"), nullptr), KS_E_NULL_POINTER);
}

// --- Nested paths over vector records ------------------------------------------------

namespace {

// Cards with one yearly record each (vector variable 25, single-valued, to
// matrix 2: variable 1 the year 2000 + card % 10, and a back link).
class NestedContexts : public Contexts {
 protected:
  void SetUp() override {
    Contexts::SetUp();
    LONG vc = 25, mc = 2;
    ASSERT_EQ(m_->AddVectorVariable(&vc, &mc, VT_VALUES_VECTOR, B("Годы"), link_.Put()), S_OK);
    d_->GetMatrix(2, years_.Put());
    years_->GetContextManager(ycm_.Put());
    year2_ = AddVariable(years_, 1, VT_LONG);
    LONG back = 3;
    ASSERT_EQ(years_->CreateBackLink(&back), S_OK);
    for (LONG r = 1; r <= kCards; ++r) {
      ASSERT_EQ(years_->AddNewRecord(), S_OK);
      year2_->SetData(r, L(2000 + r % 10));
      HRESULT hr = link_->SetData(r, L(r));
      ASSERT_EQ(hr, S_OK);
    }
  }
  LONG AddYears(const char* formula) {
    LONG code = 0;
    EXPECT_EQ(ycm_->AddContext(&code, nullptr, B(formula), nullptr), S_OK) << formula;
    return code;
  }

  ComPtr<IKSVariable> link_, year2_;
  ComPtr<IKSMatrix> years_;
  ComPtr<IKSContextManager> ycm_;
};

}  // namespace

TEST_F(NestedContexts, CardContextsFollowTheCurrentYearlyRecords) {
  const LONG k = Add("@25.1 >= 2005");
  LONG count = 0;
  ASSERT_EQ(cm_->AddContextToCurrent(k, AND, &count), S_OK);
  auto lastDigitAtLeast = [](LONG d) { return Where(kCards, [d](LONG r) { return r % 10 >= d; }); };
  EXPECT_EQ(Current(m_), lastDigitAtLeast(5));

  // Every change of the yearly records that are current marks the card
  // context stale; the cards catch up on their own update.
  const LONG y = AddYears("@1 >= 2008");
  ASSERT_EQ(ycm_->AddContextToCurrent(y, AND, &count), S_OK);
  EXPECT_TRUE(Flags(cm_, k) & CMF_RECALCULATE);
  ASSERT_EQ(cm_->UpdateCurrentContext(), S_OK);
  EXPECT_EQ(Current(m_), lastDigitAtLeast(8));

  ASSERT_EQ(ycm_->UpdateCurrentContext(), S_OK);  // nothing changed there
  EXPECT_FALSE(Flags(cm_, k) & CMF_RECALCULATE);

  ASSERT_EQ(ycm_->ChangeContext(y, nullptr, B("@1 >= 2009"), nullptr), S_OK);
  EXPECT_TRUE(Flags(cm_, k) & CMF_RECALCULATE);
  ASSERT_EQ(cm_->UpdateCurrentContext(), S_OK);
  EXPECT_EQ(Current(m_), lastDigitAtLeast(9));

  ASSERT_EQ(year2_->SetData(5, L(2009)), S_OK);  // stale yearly context: recomputed
  ASSERT_EQ(ycm_->UpdateCurrentContext(), S_OK);
  ASSERT_EQ(cm_->UpdateCurrentContext(), S_OK);
  EXPECT_EQ(Current(m_), (std::vector<LONG>{5, 9, 19, 29, 39}));

  ASSERT_EQ(ycm_->RemoveContextFromCurrent(y, &count), S_OK);
  EXPECT_TRUE(Flags(cm_, k) & CMF_RECALCULATE);
  ASSERT_EQ(cm_->UpdateCurrentContext(), S_OK);
  EXPECT_EQ(Current(m_), lastDigitAtLeast(5));

  ASSERT_EQ(ycm_->AddContextToCurrent(y, AND, &count), S_OK);
  ASSERT_EQ(cm_->UpdateCurrentContext(), S_OK);
  ASSERT_EQ(ycm_->SetUniversalContext(), S_OK);
  EXPECT_TRUE(Flags(cm_, k) & CMF_RECALCULATE);
}

TEST_F(NestedContexts, YearlyContextsReadTheCardThroughTheBackLink) {
  LONG count = 0;
  const LONG y = AddYears("@3.1 < 1960");  // the card's year of birth
  ASSERT_EQ(ycm_->AddContextToCurrent(y, AND, &count), S_OK);
  EXPECT_EQ(Current(years_), Where(kCards, [](LONG r) { return r < 10; }));
  // A change of the card marks the yearly context that reads it.
  ASSERT_EQ(year_->SetData(30, L(1950)), S_OK);
  EXPECT_TRUE(Flags(ycm_, y) & CMF_RECALCULATE);
  ASSERT_EQ(ycm_->UpdateCurrentContext(), S_OK);
  EXPECT_EQ(Current(years_).back(), 30);

  // A condition for a new yearly record of card 4 reads the card.
  LONG result = -1;
  EXPECT_EQ(years_->IsFormulaTrue(0, 4, B("@3.1 = 1954"), &result), S_OK);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(years_->IsFormulaTrue(0, 4, B("@1 = #"), &result), S_OK);
  EXPECT_EQ(result, 1);  // the new record has no data of its own
  EXPECT_EQ(years_->IsFormulaTrue(0, kCards + 1, B("@3.1 = 1954"), &result), KS_E_BAD_INDEX);
}

// ResetContextFlags: a word that shares a bit with the mask becomes its
// exclusive-or with the mask; any other stays. The join of a context in the
// current combination is the word's: changing it recomputes the
// combination. CMF_RECALCULATE tells stale bits: a reset never makes them
// current.
TEST_F(Contexts, ResetContextFlagsFollowsTheExclusiveOrRule) {
  struct Case {
    LONG start, mask, after;
  } cases[] = {
      {CMF_HIDE, CMF_HIDE | CMF_LOCK_REMOVE, CMF_LOCK_REMOVE},  // a clear bit of the mask becomes set
      {CMF_HIDE, CMF_LOCK_REMOVE, CMF_HIDE},                    // no bit shared: nothing changes
      {CMF_HIDE | CMF_LOCK_REMOVE, CMF_HIDE, CMF_LOCK_REMOVE},
      {CMF_HIDE, 0, CMF_HIDE},
  };
  for (const Case& c : cases) {
    const LONG code = Add("@2 = 1");
    ASSERT_EQ(cm_->SetContextFlags(code, c.start), S_OK);
    ASSERT_EQ(cm_->ResetContextFlags(code, c.mask), S_OK);
    LONG flags = -1;
    ASSERT_EQ(cm_->GetContext(code, nullptr, nullptr, &flags, nullptr), S_OK);
    EXPECT_EQ(flags, c.after) << c.start << " ^ " << c.mask;
  }
  EXPECT_EQ(cm_->ResetContextFlags(99, CMF_HIDE), KS_S_NOT_FOUND);
  fs::path file = Data("flags.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  auto r = ReadWithPython(file);
  // The stored word of the first one (with CMF_RECALCULATE, as every
  // stored word).
  EXPECT_EQ(r["ctx.1.1"].rfind("контекст|@2 = 1|" + std::to_string(CMF_LOCK_REMOVE | CMF_RECALCULATE) + "|", 0), 0u)
      << r["ctx.1.1"];

  // Joins in the combination: the years before 1960 (records 1 to 9) and
  // the odd records.
  const LONG early = Add("@1 < 1960");
  const LONG odd = Add("@2 = 1");
  LONG n = 0;
  ASSERT_EQ(cm_->AddContextToCurrent(early, CMF_INCURRENT_AND, &n), S_OK);
  ASSERT_EQ(cm_->AddContextToCurrent(odd, CMF_INCURRENT_AND, &n), S_OK);
  EXPECT_EQ(n, 5);
  ASSERT_EQ(cm_->ResetContextFlags(odd, CMF_INCURRENT_AND | CMF_INCURRENT_OR), S_OK);
  LONG flags = 0;
  cm_->GetContext(odd, nullptr, nullptr, &flags, nullptr);
  EXPECT_EQ(flags, CMF_INCURRENT_OR);
  cm_->GetRecordsCountInCurrent(&n);
  EXPECT_EQ(n, 9 + (kCards - 9) / 2);  // unite: every record before 1960 and the odd ones after
  ASSERT_EQ(cm_->ResetContextFlags(odd, CMF_INCURRENT_OR), S_OK);  // neither join: it takes no part
  cm_->GetRecordsCountInCurrent(&n);
  EXPECT_EQ(n, 9);
  ASSERT_EQ(cm_->SetContextFlags(odd, CMF_INCURRENT_AND), S_OK);
  cm_->GetRecordsCountInCurrent(&n);
  EXPECT_EQ(n, 5);

  // A stale context stays stale through a reset of its mark.
  ASSERT_EQ(year_->SetData(kCards, L(1900)), S_OK);
  cm_->GetContext(early, nullptr, nullptr, &flags, nullptr);
  ASSERT_TRUE(flags & CMF_RECALCULATE);
  ASSERT_EQ(cm_->ResetContextFlags(early, CMF_RECALCULATE), S_OK);
  cm_->GetContext(early, nullptr, nullptr, &flags, nullptr);
  EXPECT_TRUE(flags & CMF_RECALCULATE);
  ASSERT_EQ(cm_->UpdateCurrentContext(), S_OK);
  cm_->GetRecordsCountInCurrent(&n);
  EXPECT_EQ(n, 5 + (kCards % 2 ? 1 : 0));  // the last record joins the early ones
  cm_->GetContext(early, nullptr, nullptr, &flags, nullptr);
  EXPECT_FALSE(flags & CMF_RECALCULATE);
}

// A computed variable "@1 + 1" keeps answering, with the right value,
// while contexts (some reading it, some failing to compile) are added,
// changed, removed, put into and taken out of the combination, records come
// and go, and the register goes through save and load; a computed variable
// of a fresh dataset of the session answers too. A seeded walk over those
// operations.
TEST_F(Contexts, ComputedVariablesAnswerThroughContextChanges) {
  std::mt19937 rng(7);
  const char* formulas[] = {"@1 < 1960", "@2 = 1", "@3 > 65", "@1 > 1955 & @2 = 2",
                            "@10 > 1960", "@10 = #", "@1 <", "@9 > 1"};
  const char* name = "контекст";
  ComPtr<IKSVariable> plus = AddVariable(m_, 10, VT_FUNCTION | VT_LONG);
  ASSERT_EQ(plus->SetFormula(B("@1 + 1")), S_OK);
  auto records = [&] {
    LONG n = 0;
    m_->GetRecordsCount(&n);
    return n;
  };
  // Reads record r of `computed` and checks it against its year.
  auto check = [&](IKSVariable* computed, IKSVariable* year, LONG r, const std::string& when) {
    _variant_t v, y;
    ASSERT_EQ(computed->GetData(r, &v), S_OK) << when;
    ASSERT_EQ(year->GetData(r, &y), S_OK) << when;
    if (y.vt == VT_EMPTY) {
      EXPECT_EQ(v.vt, VT_EMPTY) << when;
    } else {
      EXPECT_EQ(v.lVal, y.lVal + 1) << when;
    }
  };
  for (int step = 0; step < 600; ++step) {
    const std::string when = "step " + std::to_string(step);
    LONG code = static_cast<LONG>(rng() % 4 + 1), n = 0;
    const char* formula = formulas[rng() % 8];
    switch (rng() % 11) {
      case 0:
        cm_->AddContext(&code, B(name), B(formula), &n);
        break;
      case 1:
        cm_->ChangeContext(code, B(name), B(formula), &n);
        break;
      case 2:
        cm_->RemoveContext(code);
        break;
      case 3:
        cm_->AddContextToCurrent(code, rng() % 2 ? CMF_INCURRENT_AND : CMF_INCURRENT_OR, &n);
        break;
      case 4:
        cm_->RemoveContextFromCurrent(code, &n);
        break;
      case 5:
        year_->SetData(static_cast<LONG>(rng() % records()) + 1, L(1950 + static_cast<LONG>(rng() % 30)));
        break;
      case 6:
        rng() % 2 ? cm_->SetUniversalContext() : cm_->UpdateCurrentContext();
        break;
      case 7:
        ASSERT_EQ(m_->AddNewRecord(), S_OK);
        break;
      case 8:
        if (records() > 5) {
          ASSERT_EQ(m_->RemoveRecord(static_cast<LONG>(rng() % records()) + 1), S_OK);
        }
        break;
      case 9: {
        // A fresh dataset of the same session.
        ComPtr<IKSDataset> d = NewDataset();
        LONG one = 1;
        ComPtr<IKSMatrix> m;
        ASSERT_EQ(d->AddMatrix(&one, nullptr, m.Put()), S_OK);
        ComPtr<IKSVariable> a = AddVariable(m, 1, VT_LONG), f = AddVariable(m, 2, VT_FUNCTION | VT_LONG);
        ASSERT_EQ(m->AddNewRecord(), S_OK);
        ASSERT_EQ(a->SetData(1, L(20)), S_OK);
        ASSERT_EQ(f->SetFormula(B("@1 + 1")), S_OK);
        check(f, a, 1, when + ", fresh dataset");
        session_->RemoveDataset(d);
        break;
      }
      case 10: {
        if (step % 5) break;
        fs::path file = Data("walk" + std::to_string(step) + ".ks");
        ASSERT_EQ(d_->Save(B(file.string())), S_OK);
        ComPtr<tessel::CKSSession> other = MakeObject<tessel::CKSSession>();
        ComPtr<IKSDataset> e;
        other->AddDataset(nullptr, e.Put());
        ASSERT_EQ(e->Load(B(file.string())), S_OK);
        ComPtr<IKSMatrix> m;
        ASSERT_EQ(e->GetMatrix(1, m.Put()), S_OK);
        ComPtr<IKSVariable> f, y;
        ASSERT_EQ(m->GetVariable(10, f.Put()), S_OK);
        ASSERT_EQ(m->GetVariable(1, y.Put()), S_OK);
        check(f, y, 1, when + ", loaded");
        break;
      }
    }
    check(plus, year_, static_cast<LONG>(rng() % records()) + 1, when);
  }
}

// Contexts of a register loaded in blocks, with a computed input gone stale
// and records removed and added between computations: each count is that of
// the records IsFormulaTrue finds true one by one.
TEST_F(Contexts, CountsOfBlockLoadedCellsAgreeWithEachRecord) {
  ComPtr<IKSVariable> plus = AddVariable(m_, 10, VT_FUNCTION | VT_LONG);
  ASSERT_EQ(plus->SetFormula(B("@1 + 1")), S_OK);
  ComPtr<IKSVariable> born = AddVariable(m_, 4, VT_DATETIME);
  for (LONG r = kCards + 1; r <= 260; ++r) {
    ASSERT_EQ(m_->AddNewRecord(), S_OK);
    if (r % 7) year_->SetData(r, L(1950 + r % 60));
    sex_->SetData(r, L(r % 3 ? 1 : 2));
    if (r % 5) weight_->SetData(r, D(60 + r % 40 * 0.5));
  }
  for (LONG r = 1; r <= 260; r += 3) born->SetData(r, _variant_t::Date(20000.0 + r * 11));
  ASSERT_EQ(d_->SetBootSize(16), S_OK);
  fs::path file = Data("blocks.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  fs::copy_file(file, Data("blocks-copy.ks"));  // the file itself stays open in d_
  ComPtr<IKSDataset> e = NewDataset();
  ASSERT_EQ(e->Load(B(Data("blocks-copy.ks").string())), S_OK);
  LONG boot = 0;
  e->GetBootSize(&boot);
  ASSERT_EQ(boot, 16);
  ComPtr<IKSMatrix> m;
  ASSERT_EQ(e->GetMatrix(1, m.Put()), S_OK);
  ComPtr<IKSContextManager> cm;
  ASSERT_EQ(m->GetContextManager(cm.Put()), S_OK);
  ComPtr<IKSVariable> year;
  ASSERT_EQ(m->GetVariable(1, year.Put()), S_OK);

  const char* formulas[] = {"@1 < 1980",         "1960 <= @1 <= 1990", "(@2 = 2) & (@3 > 70)", "@10 > 1990",
                            "if @2 = 1 then @3 < 65 else @3 > 80", "@4 > dt(01.01.1960)", "(@10 = #) | (@3 = #)",
                            "Year(@4) + @2 > 1970"};
  auto check = [&](const std::string& when) {
    LONG records = 0;
    m->GetRecordsCount(&records);
    for (const char* formula : formulas) {
      LONG expected = 0;
      for (LONG r = 1; r <= records; ++r) {
        LONG holds = 0;
        ASSERT_EQ(m->IsFormulaTrue(r, 0, B(formula), &holds), S_OK) << formula << ", record " << r;
        expected += holds;
      }
      LONG code = 0, count = -1;
      ASSERT_EQ(cm->AddContext(&code, B("к"), B(formula), &count), S_OK) << formula;
      EXPECT_EQ(count, expected) << formula << ", " << when;
      ASSERT_EQ(cm->RemoveContext(code), S_OK);
    }
  };
  check("loaded");
  // The computed input goes stale: the contexts read it recalculated.
  for (LONG r = 2; r <= 260; r += 9) ASSERT_EQ(year->SetData(r, L(1999)), S_OK);
  check("changed");
  for (LONG r : {200, 100, 17, 16, 1}) ASSERT_EQ(m->RemoveRecord(r), S_OK);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(m->AddNewRecord(), S_OK);
    LONG records = 0;
    m->GetRecordsCount(&records);
    if (i % 2) {
      ASSERT_EQ(year->SetData(records, L(1940 + i)), S_OK);
    }
  }
  check("removed and added");
}

// Paths over the entries of a vector variable, read in place a run of cells
// at a time: cards with no, one and several entries (some shared), the
// last few hundred cards without any (behind the last cell with a value),
// over three batches of cards; with a combination on the entries, and
// loaded in blocks. Each count is that of the records IsFormulaTrue finds
// true one by one.
TEST_F(Contexts, VectorPathsAgreeWithEachRecord) {
  constexpr LONG kAll = 2600, kWithEntries = 2300;
  for (LONG r = kCards + 1; r <= kAll; ++r) {
    ASSERT_EQ(m_->AddNewRecord(), S_OK);
    sex_->SetData(r, L(r % 3 ? 1 : 2));
  }
  LONG vcode = 26, mcode = 0;
  ComPtr<IKSVariable> toEntries;
  ASSERT_EQ(m_->AddVectorVariable(&vcode, &mcode, 0x501, B("Записи"), toEntries.Put()), S_OK);
  ComPtr<IKSMatrix> entries;
  ASSERT_EQ(d_->GetMatrix(mcode, entries.Put()), S_OK);
  ComPtr<IKSVariable> kind = AddVariable(entries, 1, VT_LONG);
  LONG back = 0;
  ASSERT_EQ(entries->CreateBackLink(&back), S_OK);

  std::vector<LONG> previous;
  for (LONG r = 1; r <= kWithEntries; ++r) {
    std::vector<LONG> list;
    if (r % 5 == 0 && !previous.empty()) {
      list.push_back(previous.front());  // an entry of the card before
    } else {
      for (LONG k = r % 4; k > 0; --k) {
        ASSERT_EQ(entries->AddNewRecord(), S_OK);
        LONG e = 0;
        entries->GetRecordsCount(&e);
        if ((r + k) % 7) kind->SetData(e, L(1 + (r * 3 + k) % 5));
        list.push_back(e);
      }
    }
    if (!list.empty()) ASSERT_EQ(toEntries->SetData(r, Array(list)), S_OK);
    previous = list;
  }
  const char* formulas[] = {"@26.1{1}", "@26.1{#}", "^@26.1{3} & (@2 = 2)", "(@2 = 1) & @26.1{2}",
                            "(@2 = 2) | @26.1{4,5}", "@26.1{2,3} | @26.1{5}", "if @2 = 1 then @26.1{1} else @26.1{#}"};
  auto check = [&](IKSMatrix* m, const std::string& when) {
    ComPtr<IKSContextManager> cm;
    ASSERT_EQ(m->GetContextManager(cm.Put()), S_OK);
    LONG records = 0;
    m->GetRecordsCount(&records);
    for (const char* formula : formulas) {
      LONG expected = 0;
      for (LONG r = 1; r <= records; ++r) {
        // A path whose every entry is outside the combination has no data,
        // which a condition refuses and a context does not select.
        LONG holds = 0;
        const HRESULT hr = m->IsFormulaTrue(r, 0, B(formula), &holds);
        if (hr == KS_E_FORMULA_EVAL) continue;
        ASSERT_EQ(hr, S_OK) << formula << ", record " << r;
        expected += holds;
      }
      LONG code = 0, count = -1;
      ASSERT_EQ(cm->AddContext(&code, B("к"), B(formula), &count), S_OK) << formula;
      EXPECT_EQ(count, expected) << formula << ", " << when;
      EXPECT_GT(expected, 0) << formula << ", " << when;
      ASSERT_EQ(cm->RemoveContext(code), S_OK);
    }
  };
  check(m_, "fully loaded");
  ComPtr<IKSContextManager> ecm;
  ASSERT_EQ(entries->GetContextManager(ecm.Put()), S_OK);
  LONG some = 0, count = 0;
  ASSERT_EQ(ecm->AddContext(&some, B("часть"), B("@1 ^= 3"), nullptr), S_OK);
  ASSERT_EQ(ecm->AddContextToCurrent(some, AND, &count), S_OK);
  check(m_, "a combination on the entries");
  ASSERT_EQ(ecm->SetUniversalContext(), S_OK);

  ASSERT_EQ(d_->SetBootSize(64), S_OK);
  fs::path file = Data("vector-blocks.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  fs::copy_file(file, Data("vector-blocks-copy.ks"));
  ComPtr<IKSDataset> e = NewDataset();
  ASSERT_EQ(e->Load(B(Data("vector-blocks-copy.ks").string())), S_OK);
  ComPtr<IKSMatrix> m;
  ASSERT_EQ(e->GetMatrix(1, m.Put()), S_OK);
  check(m, "in blocks");
}
