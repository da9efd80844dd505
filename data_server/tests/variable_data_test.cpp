// Cell data of plain variables through IKSVariable.
#include "test_support.h"

#include <cstdint>
#include <set>

#include "com/safearray.h"
#include "variables/variable.h"

using namespace ks_test;

namespace {

// Each test starts with a new dataset holding one matrix with three empty records, so record
// numbers 1 to 3 are valid in these tests and 4 is the first one out of range.
class VariableData : public DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    d_ = NewDataset();
    LONG code = 1;
    ASSERT_EQ(d_->AddMatrix(&code, nullptr, m_.Put()), S_OK);
    for (int i = 0; i < 3; ++i) m_->AddNewRecord();
  }
  ComPtr<IKSVariable> Add(LONG type) {
    // Code 0 requests no particular code, so the matrix numbers the variable itself; the first one
    // gets 1, which the key "v.1.1.data" in the save test relies on.
    LONG code = 0;
    ComPtr<IKSVariable> v;
    // EXPECT_EQ, because the ASSERT macros return without a value and cannot stand in a function
    // that returns one; after a failure the test goes on with whatever v holds.
    EXPECT_EQ(m_->AddVariable(&code, type, nullptr, v.Put()), S_OK);
    return v;
  }
  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> m_;
};

}  // namespace

TEST_F(VariableData, SetAndGetByType) {
  struct Case {
    LONG type;
    _variant_t in;
    VARTYPE vt;
    const char* text;  // the value read back, as text
  } cases[] = {
      {VT_LONG, S("12"), VT_I4, "12"},
      {VT_LONG, D(2.5), VT_I4, "2"},  // rounds half to even
      {VT_DOUBLE, S("1,25"), VT_R8, "1,25"},
      {VT_DATETIME, S("02.01.2003"), VT_DATE, "02.01.2003"},
      {VT_STRING, L(17), VT_BSTR, "17"},
  };
  for (const Case& c : cases) {
    ComPtr<IKSVariable> v = Add(c.type);
    // Only record 2 is written, so that record 1 of the same variable can be checked further down
    // as a cell that was never set.
    ASSERT_EQ(v->SetData(2, c.in), S_OK) << c.text;
    _variant_t out;
    ASSERT_EQ(v->GetData(2, &out), S_OK);
    EXPECT_EQ(out.vt, c.vt) << c.text;
    _variant_t t;
    // Turning every result into text lets one comparison serve all types. The conversion follows
    // the user's locale, so the expected texts need one with a decimal comma and day-first dates.
    VariantChangeType(&t, &out, 0, VT_BSTR);
    EXPECT_EQ(Utf8(t.bstrVal), c.text);
    // out still holds the value of record 2 here, so VT_EMPTY also shows that reading an empty
    // cell overwrites the old result.
    EXPECT_EQ(v->GetData(1, &out), S_OK);
    EXPECT_EQ(out.vt, VT_EMPTY);
  }
}

// A 5 is stored first and read back after three refused writes; a refusal that had cleared or
// partly written the cell would show there.
TEST_F(VariableData, RefusalsLeaveTheCell) {
  ComPtr<IKSVariable> v = Add(VT_LONG);
  v->SetData(1, L(5));
  _variant_t out;
  EXPECT_EQ(v->SetData(1, S("x")), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(v->SetData(1, Array({L(1), L(2)})), KS_S_FORBIDDEN);  // several values, single-valued
  _variant_t noArray;
  // The variant claims to be an array but has no array behind it, a case that gets its own error
  // code and not a type mismatch.
  noArray.vt = VT_ARRAY;
  noArray.parray = nullptr;
  EXPECT_EQ(v->SetData(1, noArray), KS_E_NULL_POINTER);
  // The type goes back to VT_EMPTY so that nothing later, the destructor included, takes the null
  // pointer for an array.
  noArray.vt = VT_EMPTY;
  v->GetData(1, &out);
  EXPECT_EQ(out.lVal, 5);
  EXPECT_EQ(v->SetData(1, Array({L(8)})), S_OK);  // one element is fine
  v->GetData(1, &out);
  EXPECT_EQ(out.lVal, 8);
  EXPECT_EQ(v->SetData(4, L(1)), KS_E_BAD_INDEX);
  EXPECT_EQ(v->SetData(1, S("")), S_OK);  // an empty text empties the cell
  v->GetData(1, &out);
  EXPECT_EQ(out.vt, VT_EMPTY);
}

TEST_F(VariableData, OtherDataMethods) {
  ComPtr<IKSVariable> v = Add(VT_STRING);
  v->SetData(1, S("a"));
  v->SetData(3, S("b"));
  LONG n = -1;
  // The search includes the starting record and runs upwards: from 1 it passes "a" and the empty
  // cell and stops at 3.
  EXPECT_EQ(v->FindData(S("b"), 1, &n), S_OK);
  EXPECT_EQ(n, 3);
  // Starting one past the last record is allowed and finds nothing, reported as 0 with S_OK; a
  // start of 0 is an error.
  EXPECT_EQ(v->FindData(S("b"), 4, &n), S_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(v->FindData(S("b"), 0, &n), KS_E_BAD_INDEX);
  // The comparison is case-sensitive: the cell holds "a", so "A" counts as absent.
  EXPECT_EQ(v->HaveData(1, S("A"), &n), S_OK);
  EXPECT_EQ(n, 0);
  // The three calls build on each other: the first turns "a" into "c", so the second no longer
  // finds "a", and the third is refused because its replacement is empty, leaving "c" for the read
  // below.
  EXPECT_EQ(v->ReplaceData(1, S("a"), S("c")), S_OK);
  EXPECT_EQ(v->ReplaceData(1, S("a"), S("d")), KS_S_NOT_FOUND);
  EXPECT_EQ(v->ReplaceData(1, S("c"), _variant_t()), KS_S_EMPTY_ARGUMENT);
  _variant_t out;
  EXPECT_EQ(v->GetDataByIndex(1, 1, &out), S_OK);
  EXPECT_EQ(Utf8(out.bstrVal), "c");
  // Indexes start at 1, and 0 is refused only because this cell has a value; the empty cell of
  // record 2 accepts the same index.
  EXPECT_EQ(v->GetDataByIndex(1, 0, &out), KS_E_BAD_INDEX);
  EXPECT_EQ(v->GetDataByIndex(2, 0, &out), S_OK);  // an empty cell
  EXPECT_EQ(out.vt, VT_EMPTY);
  EXPECT_EQ(v->RemoveData(3, S("b")), S_OK);
  EXPECT_EQ(v->GetDataCount(3, &n), S_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(v->MoveData(1, 1, 2), S_OK);  // single-valued: nothing to do
  EXPECT_EQ(v->AddData(1, S("e")), S_OK);  // replaces the single value
  v->GetData(1, &out);
  EXPECT_EQ(Utf8(out.bstrVal), "e");
  // The second call meets a cell that is already empty and still returns S_OK.
  EXPECT_EQ(v->DataClear(1), S_OK);
  EXPECT_EQ(v->DataClear(1), S_OK);
}

TEST_F(VariableData, MissingMarksSurviveASave) {
  ComPtr<IKSVariable> v = Add(VT_DOUBLE);
  v->SetData(1, D(3.5));
  ASSERT_EQ(v->SetMissingData(1), S_OK);
  ASSERT_EQ(v->SetMissingData(2), S_OK);
  _variant_t out;
  v->GetData(1, &out);
  EXPECT_EQ(out.dblVal, 3.5);  // the value stays
  fs::path file = Data("m.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  // A "!" stands before a marked cell and "-" for an empty one: record 1 is marked and keeps 3.5,
  // record 2 is marked without a value, record 3 is neither.
  EXPECT_EQ(ReadWithPython(file)["v.1.1.data"], "!3.5;!-;-");
  // Only the mark of record 1 goes; its value and the mark of record 2 must come through the
  // second save unchanged.
  ASSERT_EQ(v->ResetMissingData(1), S_OK);
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  EXPECT_EQ(ReadWithPython(file)["v.1.1.data"], "3.5;!-;-");
}

TEST_F(VariableData, ModifiedBitsFollowChangesAndSaves) {
  ComPtr<IKSVariable> v = Add(VT_LONG);
  fs::path file = Data("bits.ks");
  // This save gives the test a known start: with the bits at 0, each one seen later comes from the
  // call just before it.
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  LONG flags = 0;
  v->GetFlags(&flags);
  EXPECT_EQ(flags & 0x7, 0);
  v->SetName(B("n"));
  v->GetFlags(&flags);
  EXPECT_EQ(flags & 0x7, VF_MODIFIED_DESC);
  // The description bit from the renaming stays set while the data bit joins it; only the next
  // save clears both.
  v->SetData(1, L(1));
  v->GetFlags(&flags);
  EXPECT_EQ(flags & 0x7, VF_MODIFIED_DESC | VF_MODIFIED_DATA);
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  v->GetFlags(&flags);
  EXPECT_EQ(flags & 0x7, 0);
  ASSERT_EQ(v->SetType(VT_LONG), S_OK);  // the same type changes nothing
  v->GetFlags(&flags);
  EXPECT_EQ(flags & 0x7, 0);
}

// The serial of a variable's cells, by which the formula engine keeps what
// it took from them from one run to the next, is new after every change of
// a cell or of the records and stays while the cells are only read; no two
// variables share one.
TEST_F(VariableData, CellsSerialIsNewAfterEveryChange) {
  ComPtr<IKSVariable> v = Add(VT_LONG);
  ComPtr<IKSVariable> other = Add(VT_LONG);
  auto* impl = static_cast<tessel::CKSVariable*>(v.Get());
  // Starting the set with the other variable's serial makes a serial shared between the two fail
  // like a repeated one.
  std::set<std::uint64_t> seen{static_cast<tessel::CKSVariable*>(other.Get())->CellsSerial()};
  // Insertion fails for a serial seen at any earlier step, not just the last one. Call this once
  // after each change: a second call without a change between would report a repeat.
  const auto changed = [&](const char* what) {
    const std::uint64_t now = impl->CellsSerial();
    EXPECT_NE(now, 0u) << what;
    EXPECT_TRUE(seen.insert(now).second) << what;
  };
  changed("a new variable");
  const std::uint64_t before = impl->CellsSerial();
  _variant_t out;
  v->GetData(1, &out);
  const BYTE* flags = nullptr;
  const void* values = nullptr;
  EXPECT_EQ(impl->CellRun(1, 3, &flags, &values), 3);
  LONG n = 0;
  v->GetDataCount(2, &n);
  EXPECT_EQ(impl->CellsSerial(), before) << "reads";
  ASSERT_EQ(v->SetData(2, L(5)), S_OK);
  changed("a value set");
  ASSERT_EQ(v->AddData(2, L(6)), S_OK);
  changed("a value added");
  ASSERT_EQ(v->DataClear(2), S_OK);
  changed("a cell cleared");
  ASSERT_EQ(v->SetMissingData(1), S_OK);
  changed("a cell marked missing");
  ASSERT_EQ(m_->AddNewRecord(), S_OK);
  changed("a record added");
  ASSERT_EQ(m_->RemoveRecord(1), S_OK);
  changed("a record removed");
  ASSERT_EQ(v->SetType(VT_DOUBLE), S_OK);
  changed("another cell type");
}

TEST_F(VariableData, TypesDictionaryAndMultiValuedBasics) {
  ComPtr<IKSVariable> v = Add(VT_LONG);
  EXPECT_EQ(v->SetType(0x3), KS_E_BAD_TYPE);  // exactly one base type
  // The matrix already has three records, and with cells in place only some type changes are
  // allowed; long to double, below, is one of them.
  EXPECT_EQ(v->SetType(VT_STRING | VT_MULTI_DATA), KS_S_FORBIDDEN);
  EXPECT_EQ(v->SetType(VT_DATETIME), KS_S_FORBIDDEN);  // records: long to date
  EXPECT_EQ(v->SetType(VT_DOUBLE), S_OK);

  ComPtr<IKSVariable> select = Add(VT_SELECT | VT_STRING);
  _variant_t out;
  EXPECT_EQ(select->GetData(1, &out), S_OK);  // codes are read
  EXPECT_EQ(select->SetData(1, L(1)), KS_S_NOT_FOUND);  // no such code: the cell stays
  LONG code = 0;
  EXPECT_EQ(select->AddValue(S("М"), &code), S_OK);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(select->SetData(1, L(1)), S_OK);
  EXPECT_EQ(v->AddValue(S("М"), &code), KS_S_NO_DICTIONARY);
  // Unlike AddValue, enumerating a variable without a dictionary reports no special code; it
  // simply ends at once.
  EXPECT_EQ(v->GetFirstValue(&code, nullptr, nullptr), KS_S_NO_MORE_ITEMS);

  // A multi-valued variable joins a matrix with records with empty cells.
  LONG mcode = 0;
  ComPtr<IKSVariable> multi;
  ASSERT_EQ(m_->AddVariable(&mcode, VT_LONG | VT_MULTI_DATA, nullptr, multi.Put()), S_OK);
  EXPECT_EQ(multi->AddData(2, L(4)), S_OK);
  // Adding a value the list already holds succeeds but stores nothing, so the count below is 1 and
  // not 2.
  EXPECT_EQ(multi->AddData(2, L(4)), S_OK);
  LONG count = 0;
  multi->GetDataCount(2, &count);
  EXPECT_EQ(count, 1);
}

// Lists counted and read element by element (GetDataCount, GetDataByIndex)
// give what the whole list (GetData) holds, for lists of numbers, codes and
// dates; an empty cell reads as empty at any index, a missing mark changes
// nothing, an index outside the list is refused.
TEST_F(VariableData, ListsReadElementByElement) {
  struct Case {
    LONG type;
    std::vector<_variant_t> values;
    VARTYPE vt;
  } cases[] = {
      {VT_LONG | VT_MULTI_DATA, {L(7), L(-3), L(12)}, VT_I4},
      {VT_DOUBLE | VT_MULTI_DATA, {D(1.5), D(-2.25)}, VT_R8},
      {VT_DATETIME | VT_MULTI_DATA, {S("02.01.2003"), S("31.12.2024"), S("29.02.2020")}, VT_DATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ComPtr<IKSVariable> v = Add(c.type);
    for (const _variant_t& x : c.values) {
      ASSERT_EQ(v->AddData(1, x), S_OK);
      // Records 1 and 3 get the same list and record 2 stays empty; only record 3 is then marked
      // missing, so both must read alike.
      ASSERT_EQ(v->AddData(3, x), S_OK);
    }
    ASSERT_EQ(v->SetMissingData(3), S_OK);
    for (LONG r : {1, 3}) {
      _variant_t whole;
      ASSERT_EQ(v->GetData(r, &whole), S_OK);
      ASSERT_TRUE(whole.vt & VT_ARRAY);
      const LONG n = static_cast<LONG>(SafeArrayCount(whole.parray));
      ASSERT_EQ(n, static_cast<LONG>(c.values.size()));
      LONG count = -1;
      EXPECT_EQ(v->GetDataCount(r, &count), S_OK);
      EXPECT_EQ(count, n);
      for (LONG i = 1; i <= n; ++i) {
        // The array counts from 0 and GetDataByIndex from 1, so index 1 is compared with element 0
        // and index n with element n - 1.
        LONG at = i - 1;
        _variant_t want, got;
        SafeArrayGetElement(whole.parray, &at, &want);
        ASSERT_EQ(v->GetDataByIndex(r, i, &got), S_OK);
        EXPECT_EQ(got.vt, c.vt);
        EXPECT_EQ(got.vt, want.vt);
        // Dates take the second branch too, because a DATE is a double and shares its storage in
        // the variant.
        if (c.vt == VT_I4)
          EXPECT_EQ(got.lVal, want.lVal);
        else
          EXPECT_EQ(got.dblVal, want.dblVal);
      }
      // out starts as 5 so that VT_EMPTY after the refusal proves that the call clears its result
      // even when it fails.
      _variant_t out = L(5);
      EXPECT_EQ(v->GetDataByIndex(r, 0, &out), KS_E_BAD_INDEX);
      EXPECT_EQ(out.vt, VT_EMPTY);
      EXPECT_EQ(v->GetDataByIndex(r, n + 1, &out), KS_E_BAD_INDEX);
    }
    LONG count = -1;
    EXPECT_EQ(v->GetDataCount(2, &count), S_OK);
    EXPECT_EQ(count, 0);
    for (LONG i : {0, 1, 5}) {
      _variant_t out = L(5);
      EXPECT_EQ(v->GetDataByIndex(2, i, &out), S_OK);
      EXPECT_EQ(out.vt, VT_EMPTY);
    }
    EXPECT_EQ(v->GetDataCount(4, &count), KS_E_BAD_INDEX);
  }
}
