// Formulas of variables through the compile hook (variables/formula_hook.h), with a
// stand-in for the formula engine: registrations of inputs, presence and
// value conditions, all-or-nothing changes, marking users stale, the
// lazy recalculation of a computed variable, and the lists in "desc".
#include "test_support.h"

#include "formula_adapters/server_formula_hook.h"
#include "matrices/matrix.h"
#include "variables/formula_hook.h"
#include "variables/variable.h"

using namespace ks_test;
using tessel::CKSVariable;

namespace {

// Reads "@<code>" references of the variable's matrix; a "!" is a syntax
// error. Calculate copies the first input's cells.
class StandIn : public tessel::CFormulaHook {
 public:
  HRESULT Compile(CKSVariable* v, tessel::FormulaSet which, std::vector<CKSVariable*>* reads) override {
    reads->clear();
    std::vector<std::u16string> texts;
    if (which == tessel::FormulaSet::kOwn) {
      texts.push_back(v->FormulaText().Str());
    } else {
      for (LONG code : v->Dictionary().Codes()) texts.push_back(v->Dictionary().Find(code)->formula.Str());
    }
    for (const std::u16string& t : texts) {
      if (t.find(u'!') != std::u16string::npos) return KS_E_FORMULA_SYNTAX;
      for (std::size_t i = 0; (i = t.find(u'@', i)) != std::u16string::npos;) {
        LONG code = 0;
        for (++i; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) code = code * 10 + (t[i] - u'0');
        CKSVariable* input = v->Parent()->FindVariable(code);
        if (!input) return KS_S_NOT_FOUND;
        if (v->IsComputed())
          if (HRESULT hr = input->CheckRecursion(v); hr != S_OK) return hr;
        if (std::find(reads->begin(), reads->end(), input) == reads->end()) reads->push_back(input);
      }
    }
    return S_OK;
  }
  HRESULT Calculate(CKSVariable* v) override {
    ++calculations;
    return ComMethodEdge([&]() -> HRESULT {
      v->FollowMatrixRecordCount();
      std::vector<CKSVariable*> inputs = v->FormulaInputs();
      for (LONG r = 1; r <= v->RecordCount(); ++r) {
        tessel::CCellValue cell = v->NewCell();
        if (!inputs.empty()) inputs.front()->GetCell(r, &cell);
        v->PutCell(r, cell);
      }
      v->FinishCalculation();
      return S_OK;
    });
  }
  int calculations = 0;
};

class Formulas : public DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    previous_ = tessel::SetFormulaHook(&hook_);
    d_ = NewDataset();
    LONG code = 1;
    ASSERT_EQ(d_->AddMatrix(&code, nullptr, m_.Put()), S_OK);
  }
  void TearDown() override {
    tessel::SetFormulaHook(previous_);
    DataServerTest::TearDown();
  }
  ComPtr<IKSVariable> Add(LONG code, LONG type) {
    ComPtr<IKSVariable> v;
    EXPECT_EQ(m_->AddVariable(&code, type, nullptr, v.Put()), S_OK);
    return v;
  }
  static LONG Flags(IKSVariable* v) {
    LONG f = 0;
    v->GetFlags(&f);
    return f;
  }
  static LONG Used(IKSVariable* v) {
    LONG u = -1;
    v->IsUsed(&u);
    return u;
  }
  static std::string Formula(IKSVariable* v) {
    _bstr_t f;
    v->GetFormula(f.GetAddress());
    return f.IsNull() ? "<null>" : Utf8(f.GetBSTR());
  }
  static CKSVariable* Impl(IKSVariable* v) { return static_cast<CKSVariable*>(v); }

  StandIn hook_;
  tessel::CFormulaHook* previous_ = nullptr;
  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> m_;
};

}  // namespace

TEST_F(Formulas, AComputedVariableRegistersItsInputs) {
  ComPtr<IKSVariable> a = Add(1, VT_LONG), b = Add(2, VT_LONG), f = Add(3, VT_LONG | VT_FUNCTION);
  EXPECT_EQ(f->SetFormula(B("")), KS_S_EMPTY_ARGUMENT);
  ASSERT_EQ(f->SetFormula(B("@1 + 1")), S_OK);
  EXPECT_EQ(Used(a), 1);
  EXPECT_EQ(Used(b), 0);
  EXPECT_TRUE(Flags(f) & VF_RECALCULATE);
  // A formula that does not compile leaves the previous one and its
  // registrations.
  EXPECT_EQ(f->SetFormula(B("@2 !")), KS_E_FORMULA_SYNTAX);
  EXPECT_EQ(Formula(f), "@1 + 1");
  EXPECT_EQ(Used(a), 1);
  EXPECT_EQ(Used(b), 0);
  EXPECT_EQ(f->SetFormula(B("@9")), KS_S_NOT_FOUND);
  EXPECT_EQ(Used(a), 1);
  ASSERT_EQ(f->SetFormula(B("@2")), S_OK);
  EXPECT_EQ(Used(a), 0);
  EXPECT_EQ(Used(b), 1);
  // A variable in use keeps its place and, with records, its type.
  EXPECT_EQ(m_->RemoveVariable(2), KS_S_FORBIDDEN);
  ASSERT_EQ(m_->RemoveVariable(3), S_OK);  // its inputs forget it
  EXPECT_EQ(Used(b), 0);
  ASSERT_EQ(m_->RemoveVariable(2), S_OK);
}

TEST_F(Formulas, RecursionIsRefused) {
  ComPtr<IKSVariable> f = Add(1, VT_LONG | VT_FUNCTION), g = Add(2, VT_LONG | VT_FUNCTION);
  ASSERT_EQ(f->SetFormula(B("@2")), S_OK);
  EXPECT_EQ(g->SetFormula(B("@1")), KS_E_RECURSION);
  EXPECT_EQ(Formula(g), "<null>");
  EXPECT_EQ(g->SetFormula(B("@2")), KS_E_RECURSION);
}

// A computed variable is recalculated on the first read after an input
// changed, once; a change of the input marks it again.
TEST_F(Formulas, LazyRecalculation) {
  ComPtr<IKSVariable> a = Add(1, VT_LONG), f = Add(2, VT_LONG | VT_FUNCTION);
  for (int i = 0; i < 3; ++i) m_->AddNewRecord();
  ASSERT_EQ(f->SetFormula(B("@1")), S_OK);
  a->SetData(2, L(7));
  _variant_t x;
  ASSERT_EQ(f->GetData(2, &x), S_OK);
  EXPECT_EQ(x.lVal, 7);
  ASSERT_EQ(f->GetData(1, &x), S_OK);
  EXPECT_EQ(hook_.calculations, 1);
  a->SetData(3, L(8));
  a->SetData(1, L(9));
  EXPECT_TRUE(Flags(f) & VF_RECALCULATE);
  ASSERT_EQ(f->GetData(3, &x), S_OK);
  EXPECT_EQ(x.lVal, 8);
  EXPECT_EQ(hook_.calculations, 2);

  // Without a hook a stale computed variable cannot be read.
  a->SetData(3, L(1));
  tessel::SetFormulaHook(nullptr);
  EXPECT_EQ(f->GetData(3, &x), KS_E_RECALC_FAILED);
  tessel::SetFormulaHook(&hook_);
}

// The server's hook is put in place explicitly, when a dataset is made and
// when the module first serves a class; a hook installed before (the
// fixture's stand-in) is kept.
TEST_F(Formulas, DatasetsAndTheModuleInstallTheServerHook) {
  auto serverHook = [] { return dynamic_cast<tessel::CServerFormulaHook*>(&tessel::FormulaHook()) != nullptr; };
  EXPECT_EQ(&tessel::FormulaHook(), &hook_);
  NewDataset();
  EXPECT_EQ(&tessel::FormulaHook(), &hook_);

  tessel::SetFormulaHook(nullptr);
  EXPECT_FALSE(serverHook());
  NewDataset();
  EXPECT_TRUE(serverHook());

  tessel::SetFormulaHook(nullptr);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(tessel::GetClassObject(CLSID_KSMatrix, IID_IClassFactory, factory.PutVoid()), S_OK);
  EXPECT_TRUE(serverHook());
  tessel::SetFormulaHook(&hook_);
}

// A presence condition on a plain variable: the variables it names dictate
// it (and count as used) until the condition is dropped.
TEST_F(Formulas, PresenceConditions) {
  ComPtr<IKSVariable> a = Add(1, VT_LONG), d = Add(2, VT_STRING);
  ASSERT_EQ(d->SetFormula(B("@1 > 0")), S_OK);
  EXPECT_TRUE(Flags(d) & VF_DEPENDENT);
  EXPECT_TRUE(Flags(a) & VF_DICTATE);
  EXPECT_EQ(Used(a), 1);
  LONG n = 0;
  a->GetDependentCount(VF_DICTATE, &n);
  EXPECT_EQ(n, 1);
  ComPtr<IKSVariable> back;
  ASSERT_EQ(d->GetDictateVariable(VF_DEPENDENT, 1, back.Put()), S_OK);
  EXPECT_EQ(back.Get(), a.Get());
  EXPECT_EQ(d->SetFormula(B("@1 !")), KS_E_FORMULA_SYNTAX);
  EXPECT_EQ(Formula(d), "@1 > 0");
  EXPECT_TRUE(Flags(a) & VF_DICTATE);
  ASSERT_EQ(d->ResetFlags(VF_DEPENDENT), S_OK);
  EXPECT_FALSE(Flags(a) & VF_DICTATE);
  EXPECT_EQ(Used(a), 0);
  EXPECT_EQ(Formula(d), "<null>");

  // Not across a vector link whose other side has one.
  LONG vcode = 5, mcode = 0;
  ComPtr<IKSVariable> link;
  ASSERT_EQ(m_->AddVectorVariable(&vcode, &mcode, 0x401, nullptr, link.Put()), S_OK);
  ComPtr<IKSMatrix> vm;
  d_->GetMatrix(mcode, vm.Put());
  LONG code = 1;
  ComPtr<IKSVariable> inner;
  vm->AddVariable(&code, VT_LONG, nullptr, inner.Put());
  code = 2;
  ComPtr<IKSVariable> inner2;
  vm->AddVariable(&code, VT_LONG, nullptr, inner2.Put());
  ASSERT_EQ(inner->SetFormula(B("@2")), S_OK);
  EXPECT_EQ(link->SetFormula(B("@1")), KS_S_FORBIDDEN);
}

// Value conditions: only on dictionaries that are not computed, naming
// dictionary variables only; a refused registration changes nothing.
TEST_F(Formulas, ValueConditions) {
  ComPtr<IKSVariable> kind = Add(1, VT_SELECT | VT_STRING), plain = Add(2, VT_LONG), d = Add(3, VT_SELECT | VT_STRING);
  LONG code = 0;
  d->AddValue(S("x"), &code);
  EXPECT_EQ(d->SetValuesFormula(code, B("@1 = 1")), KS_S_FORBIDDEN);  // no VF_DEPENDENT_VALUE
  EXPECT_EQ(plain->SetFlags(VF_DEPENDENT_VALUE), KS_S_FORBIDDEN);
  ASSERT_EQ(d->SetFlags(VF_DEPENDENT_VALUE), S_OK);
  EXPECT_EQ(d->SetValuesFormula(code, B("")), KS_S_EMPTY_ARGUMENT);
  EXPECT_EQ(d->SetValuesFormula(9, B("@1")), KS_S_NOT_FOUND);
  ASSERT_EQ(d->SetValuesFormula(code, B("@1 = 1")), S_OK);
  EXPECT_TRUE(Flags(kind) & VF_DICTATE_VALUE);
  EXPECT_EQ(kind->ResetFlags(VF_DICTATE_VALUE), KS_S_FORBIDDEN);
  EXPECT_EQ(d->SetValuesFormula(code, B("@2 = 1")), KS_S_FORBIDDEN);  // a plain variable cannot dictate values
  _bstr_t f;
  d->GetValuesFormula(code, f.GetAddress());
  EXPECT_EQ(Utf8(f.GetBSTR()), "@1 = 1");
  EXPECT_FALSE(Flags(plain) & VF_DICTATE_VALUE);
  EXPECT_TRUE(Flags(kind) & VF_DICTATE_VALUE);

  fs::path file = Data("conditions.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  auto r = ReadWithPython(file);
  // Lists: inputs | users | contexts | value dictators | value dependents | ...
  EXPECT_EQ(r["v.1.3.lists"], "|||1:1|||");
  EXPECT_EQ(r["v.1.1.lists"], "||||1:3||");
  EXPECT_EQ(r["v.1.3.dictionary"], "1:0:@1 = 1:8:x");

  ASSERT_EQ(d->ResetFlags(VF_DEPENDENT_VALUE), S_OK);
  EXPECT_FALSE(Flags(kind) & VF_DICTATE_VALUE);
  d->GetValuesFormula(code, f.GetAddress());
  EXPECT_EQ(f.length(), 0u);
}

// Contexts registered with a variable are marked through the hook when its
// data change; the registration survives a save and a load.
TEST_F(Formulas, ContextUsersAndTheStoredLists) {
  struct Marks : StandIn {
    std::vector<LONG> contexts;
    void InvalidateContext(tessel::CVariableOwner*, LONG code) override { contexts.push_back(code); }
  } marks;
  tessel::SetFormulaHook(&marks);
  ComPtr<IKSVariable> a = Add(1, VT_LONG), f = Add(2, VT_LONG | VT_FUNCTION);
  m_->AddNewRecord();
  ASSERT_EQ(Impl(a)->AddDependentContext(1, 4), S_OK);
  ASSERT_EQ(f->SetFormula(B("@1")), S_OK);
  Impl(f)->FinishCalculation();
  a->SetData(1, L(3));
  a->SetData(1, L(4));  // marked once until recalculated
  EXPECT_EQ(marks.contexts, std::vector<LONG>{4});
  EXPECT_TRUE(Flags(f) & VF_RECALCULATE);
  fs::path file = Data("users.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  tessel::SetFormulaHook(&hook_);
  auto r = ReadWithPython(file);
  EXPECT_EQ(r["v.1.1.users"], "2");
  EXPECT_EQ(r["v.1.1.lists"], "|1:2|1:4||||");
  EXPECT_EQ(r["v.1.2.lists"], "1:1||||||");
  EXPECT_EQ(r["v.1.2.formula"], "@1");
  ComPtr<IKSDataset> e;
  ComPtr<tessel::CKSSession> other = MakeObject<tessel::CKSSession>();
  other->AddDataset(nullptr, e.Put());
  ASSERT_EQ(e->Load(B(file.string())), S_OK);
  ComPtr<IKSMatrix> m;
  e->GetMatrix(1, m.Put());
  ComPtr<IKSVariable> loaded;
  m->GetVariable(1, loaded.Put());
  EXPECT_EQ(Used(loaded), 1);
  ComPtr<IKSVariable> computed;
  m->GetVariable(2, computed.Put());
  EXPECT_TRUE(Flags(computed) & VF_RECALCULATE);  // computed data are never current after a load
}
