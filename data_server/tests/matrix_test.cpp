// The matrix: variables, vector variables and their matrices, back links,
// flags, partitions and whole-record operations.
#include "test_support.h"

using namespace ks_test;

namespace {

// Each test gets a fresh dataset `d_` holding one matrix `m_` of code 1, with no variables and no
// records, and builds the rest itself. The tests compare exact status codes and then read the
// state back, since a refused call must also leave codes, counts and out pointers as they were.
// Where links, reference counters or stored cells matter, the dataset is saved and the file is
// read through ReadWithPython.
class Matrix : public DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    d_ = NewDataset();
    LONG code = 1;
    ASSERT_EQ(d_->AddMatrix(&code, B("Пациенты"), m_.Put()), S_OK);
  }
  // A zero code asks the matrix to choose one. The code is passed by value, so a caller that needs
  // the chosen one reads it with GetCode. EXPECT is used because ASSERT cannot return from a
  // function that yields a value.
  ComPtr<IKSVariable> Add(LONG type, LONG code = 0) {
    ComPtr<IKSVariable> v;
    EXPECT_EQ(m_->AddVariable(&code, type, nullptr, v.Put()), S_OK);
    return v;
  }
  // Starting at -1 keeps a count that was never written from passing for an empty matrix.
  LONG Records(IKSMatrix* m) {
    LONG n = -1;
    m->GetRecordsCount(&n);
    return n;
  }
  // Members are destroyed in reverse order, so the matrix pointer is released before the dataset
  // pointer.
  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> m_;
};

}  // namespace

TEST_F(Matrix, AddVariableDefaultsAndCodes) {
  ComPtr<IKSVariable> v = Add(0);
  LONG type = 0, code = 0;
  v->GetType(&type);
  EXPECT_EQ(type, VT_SELECT | VT_STRING);
  v->GetCode(&code);
  EXPECT_EQ(code, 1);
  // Code 1 is already taken: the call must change neither the code nor the null out pointer.
  code = 1;
  ComPtr<IKSVariable> dup;
  EXPECT_EQ(m_->AddVariable(&code, VT_LONG, nullptr, dup.Put()), KS_S_CODE_IN_USE);
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(dup);

  // A variable added to a matrix with records gets one empty cell each.
  for (int i = 0; i < 5; ++i) m_->AddNewRecord();
  ComPtr<IKSVariable> late = Add(VT_DOUBLE);
  LONG count = -1;
  // Record 5 is the last one, so it answers with a count of 0, while 6 and 0 fall outside the
  // range 1 to 5.
  EXPECT_EQ(late->GetDataCount(5, &count), S_OK);
  EXPECT_EQ(count, 0);
  _variant_t x;
  EXPECT_EQ(late->GetData(6, &x), KS_E_BAD_INDEX);
  EXPECT_EQ(late->GetData(0, &x), KS_E_BAD_INDEX);
}

TEST_F(Matrix, VectorVariablesMakeAndTakeTheirMatrix) {
  LONG vcode = 0, mcode = 0;
  ComPtr<IKSVariable> vec;
  // A type without VT_VALUES_VECTOR is refused; the same zero codes then serve the call that
  // succeeds.
  EXPECT_EQ(m_->AddVectorVariable(&vcode, &mcode, VT_LONG, B("x"), vec.Put()), KS_S_FORBIDDEN);
  ASSERT_EQ(m_->AddVectorVariable(&vcode, &mcode, VT_VALUES_VECTOR, B("Годы"), vec.Put()), S_OK);
  EXPECT_EQ(mcode, 2);
  LONG type = 0;
  vec->GetType(&type);
  // No element type was given above, and VT_LONG is filled in.
  EXPECT_EQ(type, VT_VALUES_VECTOR | VT_LONG);

  ComPtr<IKSVariable> vec30;
  // The variable's code is left to the matrix, while the vector matrix is asked for by code 30,
  // out of sequence.
  LONG v30 = 0, m30 = 30;
  ASSERT_EQ(m_->AddVectorVariable(&v30, &m30, VT_VALUES_VECTOR | VT_MULTI_DATA, B("Лекарства"), vec30.Put()), S_OK);
  ComPtr<IKSMatrix> vm;
  ASSERT_EQ(d_->GetMatrix(30, vm.Put()), S_OK);
  LONG flags = 0;
  vm->GetFlags(&flags);
  // VT_MULTI_DATA given for the variable shows up as MF_MULTI_DATA on its matrix.
  EXPECT_EQ(flags, MF_VECTOR | MF_FULL_LOADING | MF_MULTI_DATA);
  ComPtr<IKSVariable> link;
  vm->GetLinkVariable(link.Put());
  EXPECT_EQ(link.Get(), vec30.Get());
  m30 = 30;
  EXPECT_EQ(m_->AddVectorVariable(&v30, &m30, VT_VALUES_VECTOR, nullptr, vec30.Put()), KS_S_CODE_IN_USE);

  // A vector matrix goes only with its variable.
  EXPECT_EQ(d_->RemoveMatrix(30), KS_S_FORBIDDEN);
  fs::path file = Data("v.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  // Each entry reads matrix:variable:vector matrix, so 1:2:30 says that variable 2 of matrix 1
  // owns matrix 30.
  EXPECT_EQ(ReadWithPython(file)["dataset.links"], "1:1:2;1:2:30");
  // This one call must take matrix 30 along with the variable, and the next save to the same file
  // must drop the elements of both.
  ASSERT_EQ(m_->RemoveVariable(2), S_OK);
  EXPECT_EQ(d_->GetMatrix(30, vm.Put()), KS_S_NOT_FOUND);
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  auto r = ReadWithPython(file);
  EXPECT_EQ(r["dataset.links"], "1:1:2");
  EXPECT_EQ(r["dataset.matrices"], "1,2");
  EXPECT_EQ(r["elements"].find("m30"), std::string::npos);
  EXPECT_EQ(r["elements"].find("m1v2"), std::string::npos);
}

TEST_F(Matrix, BackLinkFollowsTheVectorReferences) {
  LONG vcode = 0, mcode = 0;
  ComPtr<IKSVariable> vec;
  ASSERT_EQ(m_->AddVectorVariable(&vcode, &mcode, VT_VALUES_VECTOR, nullptr, vec.Put()), S_OK);
  ComPtr<IKSMatrix> vm;
  d_->GetMatrix(mcode, vm.Put());
  ComPtr<IKSVariable> none;
  EXPECT_EQ(m_->GetBackLinkVariable(none.Put()), S_OK);  // not a vector matrix
  EXPECT_FALSE(none);
  LONG code = 0;
  EXPECT_EQ(m_->CreateBackLink(&code), KS_S_FORBIDDEN);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(vm->CreateBackLink(&code), S_OK);
  LONG again = 0;
  // A second call makes no second variable: it returns the first one's code, and the count stays
  // at 1.
  ASSERT_EQ(vm->CreateBackLink(&again), S_OK);
  EXPECT_EQ(again, code);
  LONG count = 0;
  vm->GetVariablesCount(&count);
  EXPECT_EQ(count, 1);
  ComPtr<IKSVariable> back;
  vm->GetBackLinkVariable(back.Put());
  ASSERT_TRUE(back);
  _bstr_t name;
  back->GetName(name.GetAddress());
  EXPECT_EQ(Utf8(name.GetBSTR()), "Пациенты");
  // The matrix has no records yet, so KS_S_FORBIDDEN instead of KS_E_BAD_INDEX shows that writing
  // is refused before the index matters.
  EXPECT_EQ(back->SetData(1, L(1)), KS_S_FORBIDDEN);
  ComPtr<IKSMatrix> parentOfBack;
  back->GetVectorMatrix(parentOfBack.Put());
  // On a back link the call leads the other way, to the matrix that refers.
  EXPECT_EQ(parentOfBack.Get(), m_.Get());
}

TEST_F(Matrix, FlagRules) {
  LONG flags = 0;
  EXPECT_EQ(m_->SetFlags(MF_UNIQUE_RECORD), KS_S_FORBIDDEN);
  m_->GetFlags(&flags);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(m_->SetFlags(MF_VECTOR), KS_E_BROKEN_LINK);
  EXPECT_EQ(m_->SetFlags(MF_FULL_LOADING), S_OK);
  ComPtr<IKSVariable> v = Add(VT_LONG);
  v->GetFlags(&flags);
  EXPECT_TRUE(flags & VF_FULL_LOADING);
  // The common reset rule: XOR, and only when a bit is shared.
  EXPECT_EQ(m_->ResetFlags(MF_FULL_LOADING | MF_UNIQUE_RECORD), S_OK);
  // Full loading was set and is shared, so the XOR clears it and turns on MF_UNIQUE_RECORD, the
  // bit SetFlags refused above.
  m_->GetFlags(&flags);
  EXPECT_EQ(flags, MF_UNIQUE_RECORD);
  EXPECT_EQ(m_->ResetFlags(MF_MULTI_DATA), S_OK);  // no shared bit: unchanged
  m_->GetFlags(&flags);
  EXPECT_EQ(flags, MF_UNIQUE_RECORD);

  LONG vcode = 0, mcode = 0;
  ComPtr<IKSVariable> vec;
  // Unique records and a vector variable exclude each other here; the reset below shares the bit
  // and so clears it.
  ASSERT_EQ(m_->AddVectorVariable(&vcode, &mcode, VT_VALUES_VECTOR, nullptr, vec.Put()), KS_S_FORBIDDEN);
  ASSERT_EQ(m_->ResetFlags(MF_UNIQUE_RECORD), S_OK);
  ASSERT_EQ(m_->AddVectorVariable(&vcode, &mcode, VT_VALUES_VECTOR, nullptr, vec.Put()), S_OK);
  ComPtr<IKSMatrix> vm;
  d_->GetMatrix(mcode, vm.Put());
  // The call reports S_OK yet the bit stays, so the flags have to be read back.
  EXPECT_EQ(vm->ResetFlags(MF_VECTOR), S_OK);
  vm->GetFlags(&flags);
  EXPECT_TRUE(flags & MF_VECTOR);
  EXPECT_EQ(vm->SetFlags(MF_UNIQUE_RECORD), S_OK);  // empty: nothing to merge
}

TEST_F(Matrix, RecordsAddInsertRemove) {
  ComPtr<IKSVariable> n = Add(VT_LONG), s = Add(VT_STRING);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(m_->AddNewRecord(), S_OK);
  for (LONG r = 1; r <= 3; ++r) {
    n->SetData(r, L(r));
    s->SetData(r, S(std::string(1, static_cast<char>('a' + r - 1))));
  }
  ASSERT_EQ(m_->InsertNewRecord(2), S_OK);
  EXPECT_EQ(m_->InsertNewRecord(0), KS_E_BAD_INDEX);
  EXPECT_EQ(m_->InsertNewRecord(6), KS_E_BAD_INDEX);
  ASSERT_EQ(m_->InsertNewRecord(5), S_OK);  // count + 1 appends exactly one
  EXPECT_EQ(Records(m_), 5);
  // One pair per record, number then text, with "-" for an empty cell; "--" is a record with
  // nothing in it.
  auto cells = [&] {
    std::string out;
    for (LONG r = 1; r <= Records(m_); ++r) {
      _variant_t x, y;
      n->GetData(r, &x);
      s->GetData(r, &y);
      out += x.vt == VT_EMPTY ? "-" : std::to_string(x.lVal);
      out += y.vt == VT_EMPTY ? "-" : Utf8(y.bstrVal);
      out += " ";
    }
    return out;
  };
  EXPECT_EQ(cells(), "1a -- 2b 3c -- ");
  ASSERT_EQ(m_->RemoveRecord(2), S_OK);
  // Four records are left after the removal, so 5 is now past the end.
  EXPECT_EQ(m_->RemoveRecord(5), KS_E_BAD_INDEX);
  EXPECT_EQ(cells(), "1a 2b 3c -- ");
  ASSERT_EQ(m_->RemoveRecords(MF_REMOVE_ALL), S_OK);
  EXPECT_EQ(Records(m_), 0);
  LONG count = -1;
  // Removing all records leaves the variable usable, but even record 1 is out of range.
  EXPECT_EQ(n->GetDataCount(1, &count), KS_E_BAD_INDEX);
}

// Inserting and removing records on either side of a vector link keeps
// the references, the counters and the back link pointing at the same
// records. The reference register has m1v5 -> matrix 2 (records 1, 2 of
// patients 1, 2) with the back link m2v2.
TEST_F(Matrix, VectorReferencesFollowInsertedAndRemovedRecords) {
  fs::path file = Data("small.ks");
  MakeFixture("small", file);
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(file.string())), S_OK);
  ComPtr<IKSMatrix> m1, m2;
  d->GetMatrix(1, m1.Put());
  d->GetMatrix(2, m2.Put());
  EXPECT_EQ(m2->RemoveRecord(1), KS_S_FORBIDDEN);  // referred to
  ASSERT_EQ(m2->InsertNewRecord(1), S_OK);          // a new, unreferenced record 1
  ASSERT_EQ(m1->InsertNewRecord(1), S_OK);          // a new patient 1
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  auto r = ReadWithPython(file);
  // Both insertions show: the new patient puts an empty cell in front, and the new vector record
  // turns references 1 and 2 into 2 and 3.
  EXPECT_EQ(r["v.1.5.data"], "-;2;3;-");
  EXPECT_EQ(r["m.2.counters"], "0,1,1");
  EXPECT_EQ(r["v.2.2.data"], "-;2;3");
  EXPECT_EQ(r["v.2.1.data"], "-;2020;2021");
  // Record 1 has a counter of 0 this time, so the removal refused at the start is allowed.
  ASSERT_EQ(m2->RemoveRecord(1), S_OK);
  ASSERT_EQ(m1->RemoveRecord(1), S_OK);
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  r = ReadWithPython(file);
  EXPECT_EQ(r["v.1.5.data"], "1;2;-");
  EXPECT_EQ(r["m.2.counters"], "1,1");
  EXPECT_EQ(r["v.2.2.data"], "1;2");
  // Removing a patient releases the vector record it refers to; the other
  // patient's reference and the back link move down with the records.
  ASSERT_EQ(m1->RemoveRecord(1), S_OK);
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  r = ReadWithPython(file);
  // The former patient 2 is now record 1, and its reference went from 2 to 1 when the released
  // record was removed.
  EXPECT_EQ(r["v.1.5.data"], "1;-");
  EXPECT_EQ(r["m.2.counters"], "1");
  EXPECT_EQ(r["v.2.1.data"], "2021");
  EXPECT_EQ(r["v.2.2.data"], "1");
}

TEST_F(Matrix, RemovingVariablesAndMatrices) {
  ComPtr<IKSVariable> locked = Add(VT_LONG);
  locked->SetFlags(VF_LOCK_REMOVE);
  EXPECT_EQ(m_->RemoveVariable(1), KS_S_FORBIDDEN);
  EXPECT_EQ(m_->RemoveVariable(9), KS_S_NOT_FOUND);
  // A matrix with a variable that may not go is refused whole, before
  // anything is destroyed.
  EXPECT_EQ(d_->RemoveMatrix(1), KS_S_FORBIDDEN);
  LONG count = 0;
  m_->GetVariablesCount(&count);
  EXPECT_EQ(count, 1);
  locked->ResetFlags(VF_LOCK_REMOVE);
  ComPtr<IKSPartition> part;
  LONG pcode = 0;
  ASSERT_EQ(m_->AddPartition(&pcode, B("Лист"), part.Put()), S_OK);
  ASSERT_EQ(part->AddVariable(1), S_OK);
  EXPECT_EQ(part->AddVariable(1), KS_S_CODE_IN_USE);
  ASSERT_EQ(m_->RemoveVariable(1), S_OK);  // partitions lose the entry
  part->GetVariablesCount(&count);
  EXPECT_EQ(count, 0);
  ComPtr<IKSMatrix> parent;
  // `locked` still holds a reference, so the object outlives its removal and answers S_OK with a
  // null parent.
  EXPECT_EQ(locked->GetParent(parent.Put()), S_OK);
  EXPECT_FALSE(parent);  // the removed variable forgot its matrix
}

TEST_F(Matrix, DetachedRecords) {
  ComPtr<IKSVariable> n = Add(VT_LONG), s = Add(VT_STRING);
  ComPtr<IKSRecord> rec;
  ASSERT_EQ(m_->CreateRecord(rec.Put()), S_OK);
  LONG size = 0;
  rec->GetRecordsSize(&size);
  EXPECT_EQ(size, 2);
  ASSERT_EQ(rec->SetData(1, L(5)), S_OK);
  ASSERT_EQ(rec->SetData(2, S("пять")), S_OK);
  ASSERT_EQ(m_->AddRecord(rec), S_OK);
  ASSERT_EQ(m_->AddRecord(rec), S_OK);
  EXPECT_EQ(Records(m_), 2);
  rec->SetData(1, L(6));
  ASSERT_EQ(m_->SetRecord(2, rec), S_OK);
  _variant_t x;
  n->GetData(2, &x);
  EXPECT_EQ(x.lVal, 6);

  ComPtr<IKSRecord> read;
  ASSERT_EQ(m_->CreateRecord(read.Put()), S_OK);
  // `raw` borrows the pointer without a reference of its own, so `read` must stay alive.
  // InitRecord fills that same object, which is why the values are then read through `read`.
  IKSRecord* raw = read.Get();
  ASSERT_EQ(m_->InitRecord(1, &raw), S_OK);
  LONG init = 0;
  read->GetInitRecord(&init);
  EXPECT_EQ(init, 1);
  read->GetData(2, &x);
  EXPECT_EQ(Utf8(x.bstrVal), "пять");
  EXPECT_EQ(m_->InitRecord(3, &raw), KS_E_BAD_INDEX);
  IKSRecord* nothing = nullptr;
  EXPECT_EQ(m_->InitRecord(1, &nothing), KS_E_NULL_POINTER);

  LONG found = -1;
  // Both records have the same text and differ only in the number, 5 against 6, so the match has
  // to compare more than the text.
  ASSERT_EQ(m_->FindEqualRecord(read, &found), S_OK);
  EXPECT_EQ(found, 1);
  read->SetData(1, L(42));
  ASSERT_EQ(m_->FindEqualRecord(read, &found), S_OK);
  // No match is S_OK with 0, which is free because records start at 1. It also shows that 42
  // stayed in `read` and did not reach record 1.
  EXPECT_EQ(found, 0);

  LONG next = 0;
  ComPtr<IKSRecord> walk;
  // The search starts after the given record, so 0 yields the first. From 2, the last, there is no
  // next record, while 3 is not a valid start.
  EXPECT_EQ(m_->GetNextRecord(0, &next, walk.Put()), S_OK);
  EXPECT_EQ(next, 1);
  EXPECT_TRUE(walk);
  EXPECT_EQ(m_->GetNextRecord(2, &next, nullptr), KS_S_NO_RECORD);
  EXPECT_EQ(m_->GetNextRecord(3, &next, nullptr), KS_E_BAD_INDEX);
}
