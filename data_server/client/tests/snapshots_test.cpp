/*
 * Checks the functions that copy a server collection into a vector, so that client code can loop
 * without the server's shared enumeration position. The Snapshot forms return an HRESULT and fill
 * a vector, while the List forms return the vector and raise a ServerError on failure. The tests
 * build small datasets through the fixture's helpers, then compare the codes, texts, formulas and
 * record counts with what was put in. Order matters: items come by code, except contexts in the
 * current combination, which keep the order of addition.
 */
#include "ks_client/snapshots.h"

#include <gtest/gtest.h>

#include "client_test_support.h"
#include "ks_client/errors.h"

using ks_client::Bstr;
using ks_client_test::ClientTest;

namespace {

// Works for any interface with GetCode, so matrices and variables share it. The codes keep the
// order of the items, which lets a test check order and content together.
template <class I>
std::vector<LONG> Codes(const std::vector<ComPtr<I>>& items) {
  std::vector<LONG> codes;
  for (const auto& item : items) {
    LONG code = 0;
    EXPECT_EQ(item->GetCode(&code), S_OK);
    codes.push_back(code);
  }
  return codes;
}

}  // namespace

class Snapshots : public ClientTest {};

TEST_F(Snapshots, ValuesWithCodesTextsAndFormulas) {
  ComPtr<IKSDataset> d = NewDataset();
  ComPtr<IKSMatrix> m = AddMatrix(d, 1);
  ComPtr<IKSVariable> plain = AddVariable(m, 3, VT_LONG);
  ComPtr<IKSVariable> size = AddVariable(m, 2, VT_SELECT | VT_LONG);
  LONG one = 0;
  ASSERT_EQ(size->AddValue(ks_client::Long(40), &one), S_OK);
  ComPtr<IKSVariable> v = AddVariable(m, 1, VT_SELECT | VT_STRING);
  ASSERT_EQ(v->SetFlags(VF_DEPENDENT_VALUE), S_OK);
  // The codes go in as 3, 1, 7 and are expected back as 1, 3, 7, so the order of insertion cannot
  // pass for the order by code.
  for (auto [code, text] : {std::pair<LONG, const char16_t*>{3, u"три"}, {1, u"один"}, {7, u"семь"}}) {
    LONG c = code;
    ASSERT_EQ(v->AddValue(ks_client::Text(text), &c), S_OK);
  }
  ASSERT_EQ(v->SetValuesFormula(7, Bstr(u"@2{1}")), S_OK);

  std::vector<ks_client::ValueItem> values;
  ASSERT_EQ(ks_client::SnapshotValues(v, &values), S_OK);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].code, 1);
  EXPECT_EQ(BstrView(values[0].value.bstrVal), u"один");
  // A value without a formula gives a null string, and only code 7 was given one.
  EXPECT_TRUE(values[0].formula.IsNull());
  EXPECT_EQ(values[1].code, 3);
  EXPECT_EQ(values[2].code, 7);
  EXPECT_EQ(BstrView(values[2].value.bstrVal), u"семь");
  EXPECT_EQ(values[2].formula.View(), u"@2{1}");

  // A variable without dictionary has no values.
  EXPECT_EQ(ks_client::SnapshotValues(plain, &values), S_OK);
  EXPECT_TRUE(values.empty());
}

TEST_F(Snapshots, NestedWalksOverOneCollectionEachSeeEveryItem) {
  // A loop over the server's shared position would lose its place when its
  // body walks the same collection; the snapshots do not share it.
  ComPtr<IKSDataset> d = NewDataset();
  for (LONG code : {2, 5, 9}) AddMatrix(d, code);
  ComPtr<IKSMatrix> m;
  // Only matrix 5 gets variables, and only its variable 8 has a dictionary. The counts at the end
  // follow from this: 3 matrices, 0 + 4 + 0 variables and 2 values.
  ASSERT_EQ(d->GetMatrix(5, m.Put()), S_OK);
  for (LONG code : {4, 1, 6}) AddVariable(m, code, VT_DOUBLE);
  ComPtr<IKSVariable> dict = AddVariable(m, 8, VT_SELECT | VT_LONG);
  for (LONG value : {10, 20}) {
    LONG c = 0;
    ASSERT_EQ(dict->AddValue(ks_client::Long(value), &c), S_OK);
  }

  int innerMatrices = 0, innerVariables = 0, innerValues = 0;
  const auto matrices = ks_client::ListMatrices(d);
  EXPECT_EQ(Codes(matrices), (std::vector<LONG>{2, 5, 9}));
  for (const auto& outer : matrices) {
    // Walks the same collection again inside the loop over it. If the two shared a position, the
    // outer loop would end early or repeat items and the counters would be off.
    EXPECT_EQ(Codes(ks_client::ListMatrices(d)), (std::vector<LONG>{2, 5, 9}));
    ++innerMatrices;
    for (const auto& variable : ks_client::ListVariables(outer)) {
      EXPECT_EQ(Codes(ks_client::ListVariables(outer)), (std::vector<LONG>{1, 4, 6, 8}));
      ++innerVariables;
      for (const auto& value : ks_client::ListValues(variable)) {
        EXPECT_EQ(ks_client::ListValues(variable).size(), 2u);
        EXPECT_EQ(value.value.vt, VT_I4);
        ++innerValues;
      }
    }
  }
  EXPECT_EQ(innerMatrices, 3);
  EXPECT_EQ(innerVariables, 4);
  EXPECT_EQ(innerValues, 2);
}

TEST_F(Snapshots, ContextsAndTheCurrentCombination) {
  ComPtr<IKSDataset> d = NewDataset();
  ComPtr<IKSMatrix> m = AddMatrix(d, 1);
  ComPtr<IKSVariable> v = AddVariable(m, 1, VT_LONG);
  // Records are numbered from 1 and each holds its own number, so the values are 1 to 5. "@1 > 3"
  // then selects 4 and 5, "@1 < 3" selects 1 and 2, and record 3 belongs to neither.
  for (LONG i = 1; i <= 5; ++i) {
    ASSERT_EQ(m->AddNewRecord(), S_OK);
    ASSERT_EQ(v->SetData(i, ks_client::Long(i)), S_OK);
  }
  ComPtr<IKSContextManager> cm;
  ASSERT_EQ(m->GetContextManager(cm.Put()), S_OK);
  LONG big = 2, small = 1, n = 0;
  ASSERT_EQ(cm->AddContext(&big, Bstr(u"большие"), Bstr(u"@1 > 3"), &n), S_OK);
  ASSERT_EQ(cm->AddContext(&small, Bstr(u"малые"), Bstr(u"@1 < 3"), &n), S_OK);

  const auto all = ks_client::ListContexts(cm);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].code, 1);
  EXPECT_EQ(all[0].name.View(), u"малые");
  EXPECT_EQ(all[0].formula.View(), u"@1 < 3");
  EXPECT_EQ(all[0].records, 2);
  EXPECT_EQ(all[1].code, 2);
  EXPECT_EQ(all[1].records, 2);

  // Defining a context does not put it into the current combination; that takes
  // AddContextToCurrent.
  EXPECT_TRUE(ks_client::ListContextsInCurrent(cm).empty());
  ASSERT_EQ(cm->AddContextToCurrent(2, CMF_INCURRENT_OR, &n), S_OK);
  ASSERT_EQ(cm->AddContextToCurrent(1, CMF_INCURRENT_OR, &n), S_OK);
  const auto current = ks_client::ListContextsInCurrent(cm);
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0].code, 2);  // the order of addition
  EXPECT_EQ(current[1].code, 1);
  EXPECT_TRUE(current[0].flags & CMF_INCURRENT_OR);
}

TEST_F(Snapshots, NullOwnersAreRefusedAndThrowingFormsRaise) {
  // The vectors start with entries in them, so the checks for emptiness prove that a refused call
  // also clears its output.
  std::vector<ComPtr<IKSMatrix>> matrices{ComPtr<IKSMatrix>()};
  EXPECT_EQ(ks_client::SnapshotMatrices(nullptr, &matrices), E_POINTER);
  EXPECT_TRUE(matrices.empty());
  std::vector<ks_client::ValueItem> values(2);
  EXPECT_EQ(ks_client::SnapshotValues(nullptr, &values), E_POINTER);
  EXPECT_TRUE(values.empty());
  std::vector<ks_client::ContextItem> contexts(1);
  EXPECT_EQ(ks_client::SnapshotContexts(nullptr, &contexts), E_POINTER);
  EXPECT_TRUE(contexts.empty());
  ComPtr<IKSDataset> d = NewDataset();
  EXPECT_EQ(ks_client::SnapshotMatrices(d, nullptr), E_POINTER);
  try {
    ks_client::ListVariables(nullptr);
    FAIL() << "no exception";
  } catch (const ks_client::ServerError& e) {
    EXPECT_EQ(e.Error(), E_POINTER);
  }
  // An empty collection is no error, even for the throwing form.
  EXPECT_TRUE(ks_client::ListMatrices(d).empty());
}
