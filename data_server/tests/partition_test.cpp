// Partitions: entries and flags, sub-partitions, outside variables along the
// link chain, cross values of parent and sibling records, attached
// partitions, moving objects, and the stored record in both layouts.
#include "contexts/partition.h"
#include "test_support.h"

using namespace ks_test;

namespace {

ComPtr<IKSVariable> AddVariable(IKSMatrix* m, LONG code, LONG type, const char* name) {
  ComPtr<IKSVariable> v;
  EXPECT_EQ(m->AddVariable(&code, type, B(name), v.Put()), S_OK);
  return v;
}

ComPtr<IKSPartition> AddPartition(IKSMatrix* m, LONG code, const char* name = "лист") {
  ComPtr<IKSPartition> p;
  EXPECT_EQ(m->AddPartition(&code, B(name), p.Put()), S_OK);
  return p;
}

ComPtr<IKSVariable> Var(IKSDataset* d, LONG matrix, LONG code) {
  ComPtr<IKSMatrix> m;
  d->GetMatrix(matrix, m.Put());
  ComPtr<IKSVariable> v;
  if (m) m->GetVariable(code, v.Put());
  return v;
}

LONG PartitionFlags(IKSPartition* p) {
  LONG flags = -1;
  p->GetFlags(&flags);
  return flags;
}

// The codes of the object entries, sub-partitions as "p<code>".
std::string Objects(IKSPartition* p) {
  LONG n = 0;
  p->GetObjectsCount(&n);
  std::string out;
  for (LONG i = 1; i <= n; ++i) {
    ComPtr<IUnknown> o;
    p->GetObject(i, o.Put());
    LONG code = 0;
    if (ComPtr<IKSPartition> sub = o.As<IKSPartition>()) {
      sub->GetCode(&code);
      out += (i > 1 ? "," : "") + std::string("p") + std::to_string(code);
    } else if (ComPtr<IKSVariable> v = o.As<IKSVariable>()) {
      v->GetCode(&code);
      out += (i > 1 ? "," : "") + std::to_string(code);
    } else {
      out += (i > 1 ? ",?" : "?");
    }
  }
  return out;
}

// The (matrix, code) of the partitions attached under a vector variable.
std::string Attached(IKSPartition* p, LONG vector) {
  LONG n = 0;
  if (p->GetAttachPartitionsCount(vector, &n) != S_OK) return "none";
  std::string out;
  for (LONG i = 1; i <= n; ++i) {
    ComPtr<IKSPartition> a;
    p->GetAttachPartition(vector, i, a.Put());
    ComPtr<IKSMatrix> m;
    a->GetParent(m.Put());
    LONG mc = 0, pc = 0;
    m->GetCode(&mc);
    a->GetCode(&pc);
    out += (i > 1 ? "," : "") + std::to_string(mc) + ":" + std::to_string(pc);
  }
  return out;
}

// A register shaped like the card register:
//   1 Карты: 1 Номер, 2 ФИО, 3 Дата рождения, 25 -> 2, 26 -> 5
//   2 Годы: 1 Год, 2 Вес, 9 back link, 7 -> 3, 8 -> 4
//   3 Осложнения: 1 Вид, 9 back link
//   4 Анализы: 1 HbA1c, 9 back link
//   5 Инвалидность: 1 Группа
//   6 Справочник (no link)
class Partitions : public DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    d_ = NewDataset();
    LONG code = 1;
    ASSERT_EQ(d_->AddMatrix(&code, B("Карты"), m_[1].Put()), S_OK);
    AddVariable(m_[1], 1, VT_LONG, "Номер");
    AddVariable(m_[1], 2, VT_STRING, "ФИО");
    AddVariable(m_[1], 3, VT_DATETIME, "Дата рождения");
    Vector(1, 25, 2, "Годы");
    Vector(1, 26, 5, "Инвалидность");
    AddVariable(m_[2], 1, VT_LONG, "Год");
    AddVariable(m_[2], 2, VT_DOUBLE, "Вес");
    Vector(2, 7, 3, "Осложнения");
    Vector(2, 8, 4, "Анализы");
    for (int m : {2, 3, 4}) {
      LONG back = 9;
      ASSERT_EQ(m_[m]->CreateBackLink(&back), S_OK);
    }
    AddVariable(m_[3], 1, VT_LONG, "Вид");
    AddVariable(m_[4], 1, VT_DOUBLE, "HbA1c");
    AddVariable(m_[5], 1, VT_LONG, "Группа");
    code = 6;
    ASSERT_EQ(d_->AddMatrix(&code, B("Справочник"), m_[6].Put()), S_OK);
    AddVariable(m_[6], 1, VT_LONG, "Код");
  }
  void Vector(int matrix, LONG variable, LONG vectorMatrix, const char* name) {
    ComPtr<IKSVariable> v;
    LONG mc = vectorMatrix;
    ASSERT_EQ(m_[matrix]->AddVectorVariable(&variable, &mc, VT_VALUES_VECTOR, B(name), v.Put()), S_OK);
    ASSERT_EQ(d_->GetMatrix(vectorMatrix, m_[vectorMatrix].Put()), S_OK);
  }

  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> m_[7];
};

}  // namespace

TEST_F(Partitions, EntriesAndFlags) {
  AddVariable(m_[1], 5, VT_LONG, "Пять");
  ComPtr<IKSPartition> p = AddPartition(m_[1], 1);
  AddPartition(m_[1], 5, "подлист");
  ASSERT_EQ(p->AddVariable(5), S_OK);
  EXPECT_EQ(p->AddVariable(5), KS_S_CODE_IN_USE);
  EXPECT_EQ(p->AddVariable(99), KS_S_NOT_FOUND);
  EXPECT_EQ(p->AddSubPartition(5), S_OK);  // a sub-partition 5 beside variable 5
  ASSERT_EQ(p->AddVariable(2), S_OK);
  EXPECT_EQ(Objects(p), "5,p5,2");
  LONG pos = -1;
  p->FindVariable(2, &pos);
  EXPECT_EQ(pos, 3);
  p->FindSubPartition(5, &pos);
  EXPECT_EQ(pos, 2);
  p->FindSubPartition(2, &pos);
  EXPECT_EQ(pos, 0);

  // GetVariable skips sub-partitions; GetObject does not.
  ComPtr<IKSPartition> q = AddPartition(m_[1], 2);
  ASSERT_EQ(q->AddSubPartition(5), S_OK);
  ASSERT_EQ(q->AddVariable(3), S_OK);
  ComPtr<IKSVariable> v;
  ASSERT_EQ(q->GetVariable(1, v.Put()), S_OK);
  LONG code = 0;
  v->GetCode(&code);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(q->GetVariable(2, v.Put()), KS_E_BAD_INDEX);
  EXPECT_FALSE(v);
  EXPECT_EQ(Objects(q), "p5,3");
  ComPtr<IUnknown> o;
  EXPECT_EQ(q->GetObject(3, o.Put()), KS_E_BAD_INDEX);

  // Partition flags: the entry bits are refused; reset toggles only when
  // one of the bits is there.
  EXPECT_EQ(p->SetFlags(PRF_OBJ_READ_ONLY), KS_S_FORBIDDEN);
  EXPECT_EQ(p->SetFlags(PRF_OBJ_PARTITION | 0x100), KS_S_FORBIDDEN);
  EXPECT_EQ(PartitionFlags(p), 0);
  ASSERT_EQ(p->SetFlags(0x100), S_OK);
  ASSERT_EQ(p->ResetFlags(0x100 | 0x200), S_OK);
  EXPECT_EQ(PartitionFlags(p), 0x200);
  ASSERT_EQ(p->ResetFlags(0x400), S_OK);
  EXPECT_EQ(PartitionFlags(p), 0x200);

  // Entry flags: read-only only through PRF_OBJ_READ_ONLY; the kind of an
  // entry never changes.
  EXPECT_EQ(p->SetVariablesFlags(2, 0x10), KS_S_FORBIDDEN);
  ASSERT_EQ(p->SetVariablesFlags(2, PRF_OBJ_READ_ONLY | PRF_OBJ_PARTITION), S_OK);
  LONG flags = -1, n = -1;
  p->GetVariablesFlags(2, &flags);
  EXPECT_EQ(flags, PRF_OBJ_READ_ONLY);
  p->GetVariablesCount(&n);
  EXPECT_EQ(n, 2);
  p->GetReadOnlyCount(&n);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(p->GetReadOnlyVariable(1, v.Put()), S_OK);
  v->GetCode(&code);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(p->GetReadOnlyVariable(2, v.Put()), KS_E_BAD_INDEX);
  ASSERT_EQ(p->ResetVariablesFlags(2, PRF_OBJ_READ_ONLY), S_OK);
  p->GetReadOnlyCount(&n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(p->GetVariablesFlags(77, &flags), KS_S_NOT_FOUND);

  // Removing variable 5 leaves sub-partition 5.
  ASSERT_EQ(p->RemoveVariable(5), S_OK);
  EXPECT_EQ(Objects(p), "p5,2");
  EXPECT_EQ(p->RemoveVariable(5), S_OK);

  // A partition made by its class factory has no matrix.
  ComPtr<tessel::CKSPartition> alone = MakeObject<tessel::CKSPartition>();
  EXPECT_EQ(alone->AddVariable(1), KS_E_NO_PARENT);
  EXPECT_EQ(alone->GetVariable(1, v.Put()), KS_E_NO_PARENT);
  EXPECT_EQ(alone->AddSubPartition(3), KS_E_NO_PARENT);
  EXPECT_EQ(alone->AddOutsideVariable(1), KS_E_NO_PARENT);
  _bstr_t text;
  EXPECT_EQ(alone->GetOutsideCrossValues(1, text.GetAddress()), KS_E_NO_PARENT);
}

TEST_F(Partitions, SubPartitionsNeverContainThemselves) {
  ComPtr<IKSPartition> p1 = AddPartition(m_[1], 1), p2 = AddPartition(m_[1], 2), p3 = AddPartition(m_[1], 3);
  EXPECT_EQ(p1->AddSubPartition(1), KS_E_RECURSION);
  ASSERT_EQ(p1->AddSubPartition(2), S_OK);
  ASSERT_EQ(p2->AddSubPartition(3), S_OK);
  EXPECT_EQ(p3->AddSubPartition(1), KS_E_RECURSION);  // 1 holds 3 two levels down
  EXPECT_EQ(p3->AddSubPartition(2), KS_E_RECURSION);
  EXPECT_EQ(p1->AddSubPartition(2), KS_S_CODE_IN_USE);
  EXPECT_EQ(p1->AddSubPartition(99), KS_S_NOT_FOUND);
  EXPECT_EQ(p1->AddSubPartition(3), S_OK);  // also directly: no cycle
  EXPECT_EQ(PartitionFlags(p2), PRF_SUB_PARTITION);
  EXPECT_EQ(PartitionFlags(p3), PRF_SUB_PARTITION);
  EXPECT_EQ(PartitionFlags(p1), 0);
  ASSERT_EQ(p1->RemoveSubPartition(2), S_OK);
  EXPECT_EQ(Objects(p1), "p3");
  EXPECT_EQ(PartitionFlags(p2), PRF_SUB_PARTITION);  // kept
  ASSERT_EQ(m_[1]->RemovePartition(3), S_OK);
  EXPECT_EQ(Objects(p1), "");
  EXPECT_EQ(Objects(p2), "");
}

TEST_F(Partitions, OutsideVariablesComeFromRelatedMatrices) {
  ComPtr<IKSPartition> years = AddPartition(m_[2], 1);
  ASSERT_EQ(years->AddOutsideVariable(2), S_OK);  // the card's name
  EXPECT_EQ(years->AddOutsideVariable(2), KS_S_CODE_IN_USE);
  EXPECT_EQ(years->AddOutsideVariable(25), KS_S_FORBIDDEN);  // a vector variable
  EXPECT_EQ(years->AddOutsideVariable(99), KS_S_NOT_FOUND);
  ComPtr<IKSPartition> cards = AddPartition(m_[1], 1);
  EXPECT_EQ(cards->AddOutsideVariable(1), KS_S_NOT_FOUND);  // no parent matrix
  EXPECT_EQ(cards->AddOutsideVariableByPtr(Var(d_, 2, 1)), KS_S_FORBIDDEN);

  struct Case {
    LONG matrix, variable;
    HRESULT expected;
  } cases[] = {
      {1, 3, S_OK},            // an ancestor two levels up
      {4, 1, S_OK},            // a sibling below the same yearly record
      {5, 1, S_OK},            // shares the card
      {3, 1, KS_S_FORBIDDEN},  // its own matrix
      {2, 9, KS_S_FORBIDDEN},  // a back link
      {2, 8, KS_S_FORBIDDEN},  // a vector variable
      {6, 1, KS_S_FORBIDDEN},  // unrelated
      {1, 3, KS_S_CODE_IN_USE},
  };
  ComPtr<IKSPartition> complications = AddPartition(m_[3], 1);
  for (const Case& c : cases)
    EXPECT_EQ(complications->AddOutsideVariableByPtr(Var(d_, c.matrix, c.variable)), c.expected)
        << c.matrix << ":" << c.variable;
  LONG n = 0;
  complications->GetOutsideVariablesCount(&n);
  EXPECT_EQ(n, 3);
  ComPtr<IKSVariable> v;
  ASSERT_EQ(complications->GetOutsideVariable(1, v.Put()), S_OK);
  EXPECT_EQ(v.Get(), Var(d_, 1, 3).Get());
  EXPECT_EQ(complications->GetOutsideVariable(4, v.Put()), KS_E_BAD_INDEX);
  EXPECT_FALSE(v);
  _bstr_t names;
  ASSERT_EQ(complications->GetOusideNames(names.GetAddress()), S_OK);
  EXPECT_EQ(Utf8(names.GetBSTR()), "Дата рождения, HbA1c, Группа");
  ASSERT_EQ(complications->RemoveOutsideVariable(Var(d_, 4, 1)), S_OK);
  EXPECT_EQ(complications->RemoveOutsideVariable(Var(d_, 4, 1)), S_OK);
  complications->GetOutsideVariablesCount(&n);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(cards->GetOusideNames(names.GetAddress()), S_OK);
  EXPECT_EQ(Utf8(names.GetBSTR()), "");

  // A variable removed from its matrix is no outside variable any more:
  // nothing refers to it and the register saves.
  ASSERT_EQ(m_[1]->RemoveVariable(3), S_OK);
  complications->GetOutsideVariablesCount(&n);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(complications->GetOutsideVariable(1, v.Put()), S_OK);
  EXPECT_EQ(v.Get(), Var(d_, 5, 1).Get());
  fs::path file = Data("outside.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  auto r = ReadWithPython(file);
  EXPECT_EQ(r["m.3.partition.1"], "лист|536870912||5:1|");
  EXPECT_EQ(r["m.2.partition.1"], "лист|536870912||1:2|");
}

TEST_F(Partitions, CrossValuesOfParentAndSiblingRecords) {
  // Cards 1 and 2; yearly records 1 (card 1, 2001) and 2 (card 2, 2002),
  // and 3 that no card refers to; one complication per yearly record; a lab
  // value for yearly record 2 only.
  ComPtr<IKSVariable> name = Var(d_, 1, 2), birth = Var(d_, 1, 3), years = Var(d_, 1, 25);
  ComPtr<IKSVariable> year = Var(d_, 2, 1), complications = Var(d_, 2, 7), labs = Var(d_, 2, 8);
  ComPtr<IKSVariable> kind = Var(d_, 3, 1), hba1c = Var(d_, 4, 1);
  for (int i = 0; i < 2; ++i) m_[1]->AddNewRecord();
  for (int i = 0; i < 3; ++i) m_[2]->AddNewRecord();
  for (int i = 0; i < 3; ++i) m_[3]->AddNewRecord();
  m_[4]->AddNewRecord();
  name->SetData(1, S("Иванов"));
  name->SetData(2, S("Петров"));
  birth->SetData(1, _variant_t::Date(21947.0));  // 01.02.1960
  year->SetData(1, L(2001));
  year->SetData(2, L(2002));
  year->SetData(3, L(2003));
  kind->SetData(1, L(4));
  kind->SetData(2, L(5));
  hba1c->SetData(1, D(7.5));
  HRESULT hr = years->SetData(1, L(1));
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(years->SetData(2, L(2)), S_OK);
  for (LONG r = 1; r <= 3; ++r) ASSERT_EQ(complications->SetData(r, L(r)), S_OK);
  ASSERT_EQ(labs->SetData(2, L(1)), S_OK);

  ComPtr<IKSPartition> p = AddPartition(m_[3], 1);
  _bstr_t text;
  ASSERT_EQ(p->GetOutsideCrossValues(1, text.GetAddress()), S_OK);
  EXPECT_EQ(Utf8(text.GetBSTR()), "");
  for (auto [m, v] : {std::pair{1, 2}, {1, 3}, {2, 1}, {4, 1}})
    ASSERT_EQ(p->AddOutsideVariableByPtr(Var(d_, m, v)), S_OK);
  struct Case {
    LONG yearly;
    HRESULT hr;
    const char* text;
  } cases[] = {
      {1, S_OK, "Иванов, 01.02.1960, 2001"},  // no lab record: left out
      {2, S_OK, "Петров, 2002, 7,5"},         // no birth date: left out
      {3, KS_E_BROKEN_LINK, ""},              // no card refers to it
      {4, KS_E_BAD_INDEX, ""},
  };
  for (const Case& c : cases) {
    text = _bstr_t();
    EXPECT_EQ(p->GetOutsideCrossValues(c.yearly, text.GetAddress()), c.hr) << c.yearly;
    EXPECT_EQ(Utf8(text.GetBSTR()), c.text) << c.yearly;
  }

  // A dictionary variable shows its values, not its codes.
  ComPtr<IKSVariable> sex = AddVariable(m_[1], 4, VT_SELECT | VT_STRING, "Пол");
  LONG male = 0, female = 0;
  hr = sex->AddValue(S("М"), &male);
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(sex->AddValue(S("Ж"), &female), S_OK);
  ASSERT_EQ(sex->SetData(2, L(female)), S_OK);
  ComPtr<IKSPartition> q = AddPartition(m_[2], 1);
  ASSERT_EQ(q->AddOutsideVariable(4), S_OK);
  ASSERT_EQ(q->AddOutsideVariable(2), S_OK);
  ASSERT_EQ(q->GetOutsideCrossValues(2, text.GetAddress()), S_OK);  // card 2 itself
  EXPECT_EQ(Utf8(text.GetBSTR()), "Ж, Петров");
  ASSERT_EQ(q->GetOutsideCrossValues(1, text.GetAddress()), S_OK);
  EXPECT_EQ(Utf8(text.GetBSTR()), "Иванов");
}

TEST_F(Partitions, AttachedPartitionsAndMoves) {
  ComPtr<IKSPartition> p = AddPartition(m_[1], 1);
  for (LONG v : {1, 25, 26, 2}) ASSERT_EQ(p->AddVariable(v), S_OK);
  ComPtr<IKSPartition> a = AddPartition(m_[2], 1), b = AddPartition(m_[2], 2), s = AddPartition(m_[2], 3);
  ComPtr<IKSPartition> c = AddPartition(m_[5], 1), low = AddPartition(m_[3], 1), other = AddPartition(m_[6], 1);
  ASSERT_EQ(a->AddSubPartition(3), S_OK);  // s is a sub-partition now

  ASSERT_EQ(p->AttachPartition(25, 1), S_OK);
  ASSERT_EQ(p->AttachPartition(25, 2), S_OK);
  ASSERT_EQ(p->AttachPartition(25, 1), S_OK);  // once
  EXPECT_EQ(PartitionFlags(a), PRF_ATTACH);
  EXPECT_EQ(p->AttachPartition(1, 1), KS_S_FORBIDDEN);   // not a vector variable
  EXPECT_EQ(p->AttachPartition(99, 1), KS_S_NOT_FOUND);  // no such entry
  EXPECT_EQ(p->AttachPartition(25, 77), KS_S_NOT_FOUND);
  EXPECT_EQ(p->AttachPartition(25, 3), KS_S_FORBIDDEN);  // a sub-partition
  ASSERT_EQ(p->AttachPartitionPtr(26, c), S_OK);
  EXPECT_EQ(p->AttachPartitionPtr(26, a), KS_S_FORBIDDEN);  // not below variable 26
  ASSERT_EQ(p->AttachPartitionPtr(25, low), S_OK);          // below 25, two levels down
  EXPECT_EQ(Attached(p, 25), "2:1,2:2,3:1");
  EXPECT_EQ(Attached(p, 26), "5:1");
  EXPECT_EQ(Attached(p, 1), "none");
  ComPtr<IKSPartition> got;
  EXPECT_EQ(p->GetAttachPartition(25, 4, got.Put()), KS_E_BAD_INDEX);
  EXPECT_EQ(p->GetAttachPartition(1, 1, got.Put()), KS_S_NOT_FOUND);

  // Moves within the objects list.
  ASSERT_EQ(p->MoveObject(Var(d_, 1, 1), Var(d_, 1, 2), 1), S_OK);  // the first after the last
  EXPECT_EQ(Objects(p), "25,26,2,1");
  ASSERT_EQ(p->MoveObject(Var(d_, 1, 1), Var(d_, 1, 25), 2), S_OK);
  EXPECT_EQ(Objects(p), "1,25,26,2");
  // Two partitions of one list: only the list changes.
  ASSERT_EQ(p->MoveObject(b, a, 2), S_OK);
  EXPECT_EQ(Attached(p, 25), "2:2,2:1,3:1");
  ASSERT_EQ(p->MoveObject(b, low, 1), S_OK);
  EXPECT_EQ(Attached(p, 25), "2:1,3:1,2:2");
  EXPECT_EQ(Objects(p), "1,25,26,2");
  // A partition that shares its vector variable cannot stand for it; one
  // alone under its variable can.
  EXPECT_EQ(p->MoveObject(a, Var(d_, 1, 2), 1), KS_S_FORBIDDEN);
  EXPECT_EQ(p->MoveObject(Var(d_, 1, 2), a, 1), KS_S_FORBIDDEN);
  ASSERT_EQ(p->MoveObject(c, Var(d_, 1, 1), 2), S_OK);
  EXPECT_EQ(Objects(p), "26,1,25,2");
  EXPECT_EQ(p->MoveObject(other, Var(d_, 1, 1), 1), KS_S_NOT_FOUND);
  EXPECT_EQ(p->MoveObject(Var(d_, 2, 1), Var(d_, 1, 1), 1), KS_S_NOT_FOUND);
  EXPECT_EQ(p->MoveObject(Var(d_, 1, 3), Var(d_, 1, 1), 1), KS_S_NOT_FOUND);  // not in the partition
  EXPECT_EQ(p->MoveObject(Var(d_, 1, 2), Var(d_, 1, 1), 3), E_INVALIDARG);
  EXPECT_EQ(Objects(p), "26,1,25,2");

  // Detaching, and what removals leave.
  ASSERT_EQ(p->DetachPartition(25, a), S_OK);
  EXPECT_EQ(PartitionFlags(a), 0);
  EXPECT_EQ(Attached(p, 25), "3:1,2:2");
  EXPECT_EQ(p->DetachPartition(77, a), S_OK);
  ASSERT_EQ(m_[2]->RemovePartition(2), S_OK);
  EXPECT_EQ(Attached(p, 25), "3:1");
  ASSERT_EQ(p->RemoveVariable(25), S_OK);
  EXPECT_EQ(Attached(p, 25), "none");
}

TEST_F(Partitions, StoredRecordRoundTrips) {
  ComPtr<IKSPartition> p = AddPartition(m_[2], 4, "Год");
  AddPartition(m_[2], 6, "Подлист");
  AddPartition(m_[3], 2, "Осложнения");
  for (LONG v : {1, 7, 2}) ASSERT_EQ(p->AddVariable(v), S_OK);
  ASSERT_EQ(p->AddSubPartition(6), S_OK);
  ASSERT_EQ(p->SetVariablesFlags(2, PRF_OBJ_READ_ONLY), S_OK);
  ASSERT_EQ(p->AddOutsideVariable(2), S_OK);
  ASSERT_EQ(p->AttachPartition(7, 2), S_OK);
  ASSERT_EQ(p->SetFlags(0x40), S_OK);
  fs::path file = Data("partitions.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  EXPECT_EQ(PartitionFlags(p), 0x40 | 0x20000000);  // the layout bit shows in memory too

  auto r = ReadWithPython(file);
  ASSERT_EQ(r.count("error"), 0u) << r["__raw__"];
  EXPECT_EQ(r["m.2.partitions"], "4,6");
  EXPECT_EQ(r["m.2.partition.4"], "Год|536870976|1:0,7:0,2:4,6:2|1:2|7:3:2");
  EXPECT_EQ(r["m.2.partition.6"], "Подлист|536870913|||");
  EXPECT_EQ(r["m.3.partition.2"], "Осложнения|536870920|||");

  // (A copy: the session refuses a file that another dataset has open.)
  fs::copy_file(file, Data("copy.ks"));
  ComPtr<IKSDataset> e = NewDataset();
  ASSERT_EQ(e->Load(B(Data("copy.ks").string())), S_OK);
  ComPtr<IKSMatrix> m;
  e->GetMatrix(2, m.Put());
  ComPtr<IKSPartition> q;
  ASSERT_EQ(m->GetPartition(4, q.Put()), S_OK);
  _bstr_t name;
  q->GetName(name.GetAddress());
  EXPECT_EQ(Utf8(name.GetBSTR()), "Год");
  EXPECT_EQ(PartitionFlags(q), 0x40 | 0x20000000);
  EXPECT_EQ(Objects(q), "1,7,2,p6");
  LONG flags = 0;
  q->GetVariablesFlags(2, &flags);
  EXPECT_EQ(flags, PRF_OBJ_READ_ONLY);
  EXPECT_EQ(Attached(q, 7), "3:2");
  ComPtr<IKSVariable> v;
  ASSERT_EQ(q->GetOutsideVariable(1, v.Put()), S_OK);
  EXPECT_EQ(v.Get(), Var(e, 1, 2).Get());
  LONG modified = 1;
  e->IsModified(&modified);
  EXPECT_EQ(modified, 0);
}

TEST_F(Partitions, TheOlderLayoutLoads) {
  // make_fixture's "small": matrix 2 holds partition 1 "Год" in the older
  // layout, objects 1 and -2 (a sub-partition), outside variable 3 of the
  // parent matrix stored as a bare code.
  fs::path file = Data("small.ks");
  MakeFixture("small", file);
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(file.string())), S_OK);
  ComPtr<IKSMatrix> m;
  d->GetMatrix(2, m.Put());
  ComPtr<IKSPartition> p;
  ASSERT_EQ(m->GetPartition(1, p.Put()), S_OK);
  LONG pos = 0, n = 0;
  p->FindVariable(1, &pos);
  EXPECT_EQ(pos, 1);
  p->FindSubPartition(-2, &pos);
  EXPECT_EQ(pos, 2);
  p->GetVariablesCount(&n);
  EXPECT_EQ(n, 1);
  ComPtr<IKSVariable> v;
  ASSERT_EQ(p->GetOutsideVariable(1, v.Put()), S_OK);
  EXPECT_EQ(v.Get(), Var(d, 1, 3).Get());
  _bstr_t names;
  ASSERT_EQ(p->GetOusideNames(names.GetAddress()), S_OK);
  EXPECT_EQ(Utf8(names.GetBSTR()), "Дата");

  // Written again in the current layout, with the parent matrix's code.
  ASSERT_EQ(p->SetName(B("Годы")), S_OK);
  fs::path copy = Data("copy.ks");
  ASSERT_EQ(d->Save(B(copy.string())), S_OK);
  auto r = ReadWithPython(copy);
  ASSERT_EQ(r.count("error"), 0u) << r["__raw__"];
  EXPECT_EQ(r["m.2.partition.1"], "Годы|536870912|1:0,-2:2|1:3|");
}

// The older layout differs from the current one only in its object and
// outside-link entries: the attached lists follow in both. Two partitions
// of matrix 1 in the older layout, the first with partition 1 of matrix 2
// attached under vector variable 5, load whole and are written back in the
// current layout with their lists.
TEST_F(Partitions, TheOlderLayoutKeepsItsAttachedLists) {
  fs::path file = Data("older.ks");
  MakeFixture("older-partitions", file);
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(file.string())), S_OK);
  ComPtr<IKSMatrix> m;
  d->GetMatrix(1, m.Put());
  LONG n = 0;
  m->GetPartitionsCount(&n);
  EXPECT_EQ(n, 2);
  ComPtr<IKSPartition> first, second;
  ASSERT_EQ(m->GetPartition(1, first.Put()), S_OK);
  ASSERT_EQ(m->GetPartition(2, second.Put()), S_OK);
  EXPECT_EQ(Attached(first, 5), "2:1");
  EXPECT_EQ(Attached(second, 5), "none");
  _bstr_t name;
  second->GetName(name.GetAddress());
  EXPECT_EQ(Utf8(name.GetBSTR()), "Второй");
  LONG pos = 0;
  second->FindVariable(6, &pos);
  EXPECT_EQ(pos, 2);

  ASSERT_EQ(first->SetName(B("Лист")), S_OK);  // marks the matrix for writing
  fs::path copy = Data("copy.ks");
  ASSERT_EQ(d->Save(B(copy.string())), S_OK);
  auto r = ReadWithPython(copy);
  ASSERT_EQ(r.count("error"), 0u) << r["__raw__"];
  EXPECT_EQ(r["m.1.partition.1"], "Лист|536870912|1:0,5:0||5:2:1") << r["__raw__"];
  EXPECT_EQ(r["m.1.partition.2"], "Второй|536870912|4:0,6:0||") << r["__raw__"];
}
