// CKSRecord: a detached record's cells through IKSRecord.
#include "test_support.h"

#include "com/safearray.h"

using namespace ks_test;

namespace {
// Each test starts with a fresh matrix of three variables, 1 a long, 2 a string and 3 a dictionary
// of strings, and with one record that CreateRecord makes without adding it to the matrix by
// AddNewRecord.
class Record : public DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    d_ = NewDataset();
    LONG code = 1;
    ASSERT_EQ(d_->AddMatrix(&code, nullptr, m_.Put()), S_OK);
    ComPtr<IKSVariable> v;
    code = 1;
    m_->AddVariable(&code, VT_LONG, nullptr, v.Put());
    code = 2;
    m_->AddVariable(&code, VT_STRING, nullptr, v.Put());
    code = 3;
    m_->AddVariable(&code, VT_SELECT | VT_STRING, nullptr, v.Put());
    ASSERT_EQ(m_->CreateRecord(r_.Put()), S_OK);
  }
  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> m_;
  ComPtr<IKSRecord> r_;
};
}  // namespace

TEST_F(Record, CellsAndTheirResults) {
  // Starts at a value no answer uses, so the check below proves that the call wrote its result.
  LONG n = -1;
  EXPECT_EQ(r_->IsEmpty(&n), S_OK);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(r_->SetData(9, L(1)), KS_S_NOT_FOUND);
  // Variable 1 is a long: "x" has no number in it and is refused, while "4" is converted and reads
  // back as VT_I4.
  EXPECT_EQ(r_->SetData(1, S("x")), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(r_->SetData(1, S("4")), S_OK);
  EXPECT_EQ(r_->IsEmpty(&n), S_OK);
  EXPECT_EQ(n, 0);
  _variant_t v;
  EXPECT_EQ(r_->GetData(1, &v), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 4);
  EXPECT_EQ(r_->AddData(1, _variant_t()), KS_S_EMPTY_ARGUMENT);
  EXPECT_EQ(r_->AddData(2, S("текст")), S_OK);
  EXPECT_EQ(r_->HaveData(2, S("текст"), &n), S_OK);
  EXPECT_EQ(n, 1);
  // The cell holds only "текст", so there is no "нет" to replace; RemoveData then still finds
  // "текст" and leaves a count of 0.
  EXPECT_EQ(r_->ReplaceData(2, S("нет"), S("да")), S_OK);  // any success is S_OK
  EXPECT_EQ(r_->RemoveData(2, S("текст")), S_OK);
  EXPECT_EQ(r_->GetDataCount(2, &n), S_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(r_->DataClear(1), S_OK);
  // A cleared cell still answers S_OK, and v, which held the 4 read earlier, comes back empty.
  EXPECT_EQ(r_->GetDataByIndex(1, 1, &v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  // Dictionary codes are checked against the dictionary, which answers
  // through the variable.
  EXPECT_EQ(r_->SetData(3, L(1)), KS_S_NOT_FOUND);
}

TEST_F(Record, EnumerationAndPointers) {
  r_->SetData(1, L(7));
  std::vector<LONG> codes;
  LONG code = 0;
  _variant_t v;
  for (HRESULT hr = r_->GetFirstData(&code, &v); hr == S_OK; hr = r_->GetNextData(&code, &v)) codes.push_back(code);
  // Only cell 1 was filled; the walk visits the empty cells 2 and 3 as well, in code order.
  EXPECT_EQ(codes, (std::vector<LONG>{1, 2, 3}));
  // The loop ran until the walk ended, so a further step has no enumeration to continue.
  EXPECT_EQ(r_->GetNextData(&code, &v), KS_S_NOT_ENUMERATING);
  EXPECT_EQ(r_->GetInitRecord(nullptr), E_POINTER);
  EXPECT_EQ(r_->GetParentRecord(nullptr), E_POINTER);
  EXPECT_EQ(r_->GetRefIndex(nullptr), E_POINTER);
  ComPtr<IKSMatrix> parent;
  r_->GetParent(parent.Put());
  EXPECT_EQ(parent.Get(), m_.Get());
  // A record outlives the references of its client to the matrix.
  ComPtr<IKSRecord> keep = r_;
  // Both client pointers to the matrix must go before the record is asked for a variable, or they
  // could be what keeps it alive.
  m_ = nullptr;
  parent = nullptr;
  EXPECT_EQ(keep->GetVariable(1, reinterpret_cast<IKSVariable**>(parent.PutVoid())), S_OK);
}

// Storing a record into the matrix reads its cells without moving the
// record's own enumeration, which belongs to the client.
TEST_F(Record, SetRecordKeepsTheClientsPlace) {
  // SetRecord below stores into record 1, which has to exist first.
  ASSERT_EQ(m_->AddNewRecord(), S_OK);
  ASSERT_EQ(r_->SetData(1, L(7)), S_OK);
  ASSERT_EQ(r_->SetData(2, S("семь")), S_OK);
  std::vector<LONG> codes;
  LONG code = 0;
  _variant_t v;
  for (HRESULT hr = r_->GetFirstData(&code, &v); hr == S_OK; hr = r_->GetNextData(&code, &v)) {
    codes.push_back(code);
    // Called once per cell, in mid-walk: a store that moved the record's own position would make
    // the codes differ from 1, 2, 3.
    ASSERT_EQ(m_->SetRecord(1, r_), S_OK);
  }
  EXPECT_EQ(codes, (std::vector<LONG>{1, 2, 3}));
  ComPtr<IKSVariable> var;
  ASSERT_EQ(m_->GetVariable(2, var.Put()), S_OK);
  ASSERT_EQ(var->GetData(1, &v), S_OK);
  EXPECT_EQ(Utf8(v.bstrVal), "семь");
}

TEST_F(Record, ARecordWithoutMatrix) {
  ComPtr<IKSRecord> lone;
  ASSERT_EQ(CoCreateInstance(CLSID_KSRecord, nullptr, CLSCTX_INPROC_SERVER, IID_IKSRecord, lone.PutVoid()),
            REGDB_E_CLASSNOTREG);  // not registered in this process
  ComPtr<IClassFactory> factory;
  // The class object comes straight from the server, so no registration is needed.
  ASSERT_EQ(tessel::GetClassObject(CLSID_KSRecord, IID_IClassFactory, factory.PutVoid()), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IKSRecord, lone.PutVoid()), S_OK);
  // With no matrix there are no variables to match a code against, so even a plain long is
  // refused.
  EXPECT_EQ(lone->SetData(1, L(1)), KS_E_NO_PARENT);
  LONG size = -1;
  lone->GetRecordsSize(&size);
  EXPECT_EQ(size, 0);
}
