// The value dictionary of VT_SELECT variables: codes, lookups by value (an
// index that must answer as a scan in code order would), value flags, and
// the changes that reach every record, also in blocks.
#include <random>

#include "test_support.h"

#include "com/safearray.h"

using namespace ks_test;

namespace {

// The matrix starts without records, so tests that look at cells add their own with Records, while
// the others work on the dictionary alone.
class Dictionary : public DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    d_ = NewDataset();
    LONG code = 1;
    ASSERT_EQ(d_->AddMatrix(&code, nullptr, m_.Put()), S_OK);
  }
  ComPtr<IKSVariable> Add(LONG type) {
    LONG code = 0;
    ComPtr<IKSVariable> v;
    EXPECT_EQ(m_->AddVariable(&code, type, nullptr, v.Put()), S_OK);
    return v;
  }
  // Adds a text and returns its code; a request of 0 leaves the choice to the dictionary. If the
  // value already exists, the result is the code of the existing entry, not the requested one. A
  // code already taken by another value fails the test.
  LONG Value(IKSVariable* v, const char* text, LONG requested = 0) {
    LONG code = requested;
    HRESULT hr = v->AddValue(S(text), &code);
    EXPECT_TRUE(hr == S_OK || hr == KS_S_VALUE_EXISTS) << text << " " << hr;
    return code;
  }
  void Records(LONG n) {
    // A failed ASSERT_EQ leaves only this helper; the calling test would go on with fewer records.
    for (LONG i = 0; i < n; ++i) ASSERT_EQ(m_->AddNewRecord(), S_OK);
  }
  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> m_;
};

// "code:text" of every entry, in code order.
std::string Entries(IKSVariable* v) {
  std::string out;
  LONG code = 0;
  _variant_t value;
  // The variable itself keeps track of a running enumeration, so GetFirstValue must come first;
  // any result other than S_OK ends the loop.
  for (HRESULT hr = v->GetFirstValue(&code, &value, nullptr); hr == S_OK; hr = v->GetNextValue(&code, &value, nullptr)) {
    _variant_t t;
    VariantChangeType(&t, &value, 0, VT_BSTR);
    out += (out.empty() ? "" : ";") + std::to_string(code) + ":" + Utf8(t.bstrVal);
  }
  return out;
}

// Every record's codes ("-" empty, "a b" several).
std::string Cells(IKSVariable* v, LONG records) {
  std::string out;
  for (LONG r = 1; r <= records; ++r) {
    _variant_t x;
    v->GetData(r, &x);
    if (r > 1) out += ";";
    if (x.vt == VT_EMPTY) {
      out += "-";
    } else if (x.vt == VT_ARRAY) {
      // The address of i is the index SafeArrayGetElement reads; it counts from 0, unlike the
      // record numbers in the outer loop.
      for (LONG i = 0; i < static_cast<LONG>(SafeArrayCount(x.parray)); ++i) {
        _variant_t e;
        SafeArrayGetElement(x.parray, &i, &e);
        out += (i ? " " : "") + std::to_string(e.lVal);
      }
    } else {
      out += std::to_string(x.lVal);
    }
  }
  return out;
}

}  // namespace

TEST_F(Dictionary, CodesOfNewValues) {
  struct Case {
    std::vector<LONG> codes;  // present before
    // The expected codes fit a start at the number of entries plus one, moving up past codes in
    // use. {1, 2, 5} gives 4 and {7} gives 2; {2, 3} would start at 3, which is taken, and gives
    // 4. The gap at 1 is not filled.
    LONG next;                // code of the next value without a request
  } cases[] = {{{1, 2, 5}, 4}, {{1, 2, 3, 4}, 5}, {{2, 3}, 4}, {{}, 1}, {{7}, 2}};
  for (const Case& c : cases) {
    ComPtr<IKSVariable> v = Add(VT_SELECT | VT_STRING);
    // The texts differ within a variable because values are unique by default; a repeated text
    // would give back the earlier code.
    for (LONG code : c.codes) ASSERT_EQ(Value(v, ("v" + std::to_string(code)).c_str(), code), code);
    EXPECT_EQ(Value(v, "new"), c.next);
  }

  ComPtr<IKSVariable> v = Add(VT_SELECT | VT_STRING);
  LONG code = 0;
  ASSERT_EQ(v->AddValue(S("x"), &code), S_OK);
  code = 9;
  // The request for 9 is ignored, since "x" is already there, and code comes back as 1.
  EXPECT_EQ(v->AddValue(S("x"), &code), KS_S_VALUE_EXISTS);
  EXPECT_EQ(code, 1);
  code = 1;
  // Code 1 belongs to "x", so "y" is not added and code is set to 0; a caller must not go on using
  // the code it asked for.
  EXPECT_EQ(v->AddValue(S("y"), &code), KS_S_CODE_IN_USE);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(v->AddValue(S(""), &code), KS_S_EMPTY_ARGUMENT);
  EXPECT_EQ(v->AddValue(_variant_t(), &code), KS_S_EMPTY_ARGUMENT);
  // Once the flag is set, an equal value becomes an entry of its own instead of returning the
  // existing code.
  ASSERT_EQ(v->SetFlags(VF_NOT_UNIQUE_VALUE), S_OK);
  code = 0;
  EXPECT_EQ(v->AddValue(S("x"), &code), S_OK);  // a second "x"
  EXPECT_EQ(code, 2);
  EXPECT_EQ(Entries(v), "1:x;2:x");

  ComPtr<IKSVariable> numbers = Add(VT_SELECT | VT_LONG);
  code = 0;
  EXPECT_EQ(numbers->AddValue(S("x"), &code), DISP_E_TYPEMISMATCH);
  // The text is converted to the dictionary's type before it is stored, so the entry holds the
  // number 2 and not the text.
  EXPECT_EQ(numbers->AddValue(S("2,5"), &code), S_OK);  // rounds half to even
  _variant_t value;
  EXPECT_EQ(numbers->GetValue(code, &value), S_OK);
  EXPECT_EQ(value.lVal, 2);
}

TEST_F(Dictionary, LookupsAndEnumeration) {
  ComPtr<IKSVariable> v = Add(VT_SELECT | VT_STRING);
  Value(v, "abc");
  // This differs from "abc" only in case and a trailing space, yet becomes entry 2: values match
  // only when they are exactly equal, which is why "ABC" is not found.
  Value(v, "Abc ");
  LONG code = -1;
  EXPECT_EQ(v->FindValue(S("ABC"), &code), S_OK);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(v->FindValue(S("Abc "), &code), S_OK);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(v->FindValue(S(""), &code), S_OK);
  EXPECT_EQ(code, 0);
  // Code 1 does lie after 0, but while values are unique the answer is 0 from any start; only with
  // VF_NOT_UNIQUE_VALUE does a start of 0 give the first match.
  EXPECT_EQ(v->FindNextValue(S("abc"), 0, &code), S_OK);  // values are unique: nothing further
  EXPECT_EQ(code, 0);

  // A zero value reads as VT_EMPTY, but enumerates as a zero of its type.
  ComPtr<IKSVariable> n = Add(VT_SELECT | VT_LONG);
  code = 0;
  ASSERT_EQ(n->AddValue(L(0), &code), S_OK);
  _variant_t value;
  EXPECT_EQ(n->GetValue(code, &value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);
  LONG first = 0;
  EXPECT_EQ(n->GetFirstValue(&first, &value, nullptr), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 0);
  // Reaching the end sets the code to 0 and closes the enumeration, so the next call reports that
  // none is running.
  EXPECT_EQ(n->GetNextValue(&first, &value, nullptr), KS_S_NO_MORE_ITEMS);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(n->GetNextValue(&first, &value, nullptr), KS_S_NOT_ENUMERATING);
  EXPECT_EQ(n->GetValue(5, &value), KS_S_NOT_FOUND);
  ComPtr<IKSVariable> plain = Add(VT_LONG);
  EXPECT_EQ(plain->GetValue(1, &value), KS_S_NO_DICTIONARY);
  EXPECT_EQ(plain->FindValue(L(1), &code), KS_S_NO_DICTIONARY);

  // Dates are found by their day, doubles exactly.
  ComPtr<IKSVariable> dates = Add(VT_SELECT | VT_DATETIME);
  code = 0;
  ASSERT_EQ(dates->AddValue(S("02.01.2003"), &code), S_OK);
  LONG found = 0;
  // Day 37623, counted from 30 December 1899, is 2 January 2003, the date added above as day-first
  // text.
  EXPECT_EQ(dates->FindValue(_variant_t::Date(37623.0), &found), S_OK);
  EXPECT_EQ(found, code);
  EXPECT_EQ(dates->FindValue(S("x"), &found), DISP_E_TYPEMISMATCH);
}

// The index by value against a scan of the entries in code order, through
// additions, removals, changes of values and codes, with and without
// repeated values.
TEST_F(Dictionary, TheIndexAnswersAsAScanInCodeOrder) {
  // The fixed seed repeats the same sequence on every run with a given standard library, so the
  // step and k printed on a failure can be reached again.
  std::mt19937 rng(42);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (LONG type : {VT_SELECT | VT_STRING, VT_SELECT | VT_DOUBLE, VT_SELECT | VT_LONG}) {
    ComPtr<IKSVariable> v = Add(type);
    ASSERT_EQ(v->SetFlags(VF_NOT_UNIQUE_VALUE), S_OK);
    // Twelve possible values against many more additions make repeats frequent. The doubles run
    // from -3 to 2.5 and the longs from -4 to 7, so both include zero, which GetValue would read
    // as empty.
    auto value = [&](int k) -> _variant_t {
      if (type & VT_STRING) return S("t" + std::to_string(k));
      if (type & VT_DOUBLE) return D(k * 0.5 - 3);
      return L(k - 4);
    };
    for (int step = 0; step < 600; ++step) {
      // Of ten outcomes five add, two remove, one sets a value and two change a code. The results
      // are not checked, as codes are often missing or taken; a refused step must still leave
      // index and entries in agreement.
      const int op = pick(10);
      LONG code = 0;
      if (op < 5) {
        v->AddValue(value(pick(12)), &code);
      } else if (op < 7) {
        LONG n = 0;
        v->GetValuesCount(&n);
        if (n) v->RemoveValue(pick(static_cast<int>(n) + 3) + 1);
      } else if (op < 8) {
        v->SetValue(pick(20) + 1, value(pick(12)));
      } else {
        v->ChangeValuesCode(pick(20) + 1, pick(25) + 1);
      }
      // The scan: every entry in code order.
      std::vector<std::pair<LONG, _variant_t>> entries;
      _variant_t e;
      for (HRESULT hr = v->GetFirstValue(&code, &e, nullptr); hr == S_OK; hr = v->GetNextValue(&code, &e, nullptr))
        entries.emplace_back(code, e);
      for (int k = 0; k < 12; ++k) {
        const _variant_t wanted = value(k);
        std::vector<LONG> equal;
        for (auto& [c, x] : entries) {
          _variant_t conv;
          // The wanted value is brought to the entry's own type first, so that the comparison is
          // between two values of one type.
          VariantChangeType(&conv, &wanted, 0, x.vt);
          if (tessel::CCellValue::SameVariant(conv, x)) equal.push_back(c);
        }
        LONG found = -1;
        ASSERT_EQ(v->FindValue(wanted, &found), S_OK);
        ASSERT_EQ(found, equal.empty() ? 0 : equal.front()) << step << " " << k;
        LONG after = 0;
        // One pass more than there are matches: with equal codes 2 and 5 the search gives 2 from
        // 0, 5 from 2, and the last pass expects 0 from 5.
        for (std::size_t i = 0; i <= equal.size(); ++i) {
          ASSERT_EQ(v->FindNextValue(wanted, after, &found), S_OK);
          ASSERT_EQ(found, i < equal.size() ? equal[i] : 0) << step << " " << k;
          after = found;
          if (!found) break;
        }
      }
    }
  }
}

// Removing a value and changing a code reach every record, in every block.
TEST_F(Dictionary, RemoveValueAndChangeValuesCodeInEveryBlock) {
  ASSERT_EQ(d_->SetBootSize(2), S_OK);
  ComPtr<IKSVariable> single = Add(VT_SELECT | VT_STRING), multi = Add(VT_SELECT | VT_MULTI_DATA | VT_STRING);
  for (const char* s : {"a", "b", "c"}) {
    Value(single, s);
    Value(multi, s);
  }
  Records(7);
  for (LONG r = 1; r <= 7; ++r) {
    ASSERT_EQ(single->SetData(r, L(r % 3 + 1)), S_OK);
    // Odd records hold 3 and 1, even ones only 2, so removing value 3 has to shorten some lists
    // and leave the others alone.
    ASSERT_EQ(multi->SetData(r, r % 2 ? Array({3, 1}) : Array({2})), S_OK);
  }
  EXPECT_EQ(Cells(single, 7), "2;3;1;2;3;1;2");
  // A single-valued cell holding the removed code becomes empty, while a list loses just that code
  // and keeps the rest.
  ASSERT_EQ(single->RemoveValue(3), S_OK);
  ASSERT_EQ(multi->RemoveValue(3), S_OK);
  EXPECT_EQ(Cells(single, 7), "2;-;1;2;-;1;2");
  EXPECT_EQ(Cells(multi, 7), "1;2;1;2;1;2;1");
  EXPECT_EQ(single->RemoveValue(3), KS_S_NOT_FOUND);

  // Code 1 is still in use, so moving 2 onto it is refused; codes are never merged this way.
  EXPECT_EQ(single->ChangeValuesCode(2, 1), KS_S_FORBIDDEN);
  EXPECT_EQ(single->ChangeValuesCode(9, 4), KS_S_NOT_FOUND);
  // The entry and the records that hold it move together: each 2 in the cells becomes 7, and cells
  // with 1 or empty stay.
  ASSERT_EQ(single->ChangeValuesCode(2, 7), S_OK);
  EXPECT_EQ(Cells(single, 7), "7;-;1;7;-;1;7");
  EXPECT_EQ(Entries(single), "1:a;7:b");

  fs::path file = Data("dict.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  auto r = ReadWithPython(file);
  EXPECT_EQ(r["v.1.1.data"], "7;-;1;7;-;1;7");
  EXPECT_EQ(r["v.1.1.dictionary"], "1:0:<null>:8:a;7:0:<null>:8:b");
  EXPECT_EQ(r["v.1.2.data"], "[1];[2];[1];[2];[1];[2];[1]");
  EXPECT_EQ(r["v.1.2.indcheck"], "ok");
  EXPECT_EQ(r["v.1.2.values"], "2");
}

TEST_F(Dictionary, MergingEqualValuesAndDroppingUnusedOnes) {
  ComPtr<IKSVariable> v = Add(VT_SELECT | VT_STRING);
  EXPECT_EQ(Add(VT_LONG)->SetUniqueValues(), KS_S_FORBIDDEN);
  // Without this flag the second "X" would return code 1, and there would be no entry 3 to merge.
  ASSERT_EQ(v->SetFlags(VF_NOT_UNIQUE_VALUE), S_OK);
  Value(v, "X");
  Value(v, "Y");
  Value(v, "X");
  v->SetValuesFlags(3, 0x4);
  Records(3);
  ASSERT_EQ(v->SetData(1, L(3)), S_OK);
  ASSERT_EQ(v->SetData(2, L(2)), S_OK);
  // Entry 3 is folded into entry 1, the lowest code with that value, and record 1 follows from 3
  // to 1. The flag that allowed repeats is cleared as well.
  ASSERT_EQ(v->SetUniqueValues(), S_OK);
  EXPECT_EQ(Entries(v), "1:X;2:Y");
  EXPECT_EQ(Cells(v, 3), "1;2;-");
  LONG flags = 0;
  v->GetFlags(&flags);
  EXPECT_FALSE(flags & VF_NOT_UNIQUE_VALUE);
  v->GetValuesFlags(1, &flags);
  EXPECT_EQ(flags, 0);  // the surviving entry keeps its own flags

  Value(v, "Z");
  // Record 2 was the last to hold code 2. Now "Y" and the new "Z" are both unused and go, leaving
  // only "X".
  ASSERT_EQ(v->SetData(2, L(1)), S_OK);
  ASSERT_EQ(v->RemoveNotUsedValues(), S_OK);
  EXPECT_EQ(Entries(v), "1:X");
}

TEST_F(Dictionary, ValuesFlagsAndSetValue) {
  ComPtr<IKSVariable> v = Add(VT_SELECT | VT_STRING);
  Value(v, "a");
  Value(v, "b");
  ASSERT_EQ(v->SetValuesFlags(1, 0x3), S_OK);
  LONG flags = 0;
  v->GetValuesFlags(1, &flags);
  EXPECT_EQ(flags, 0x3);
  // 0x3 and 0x5 share bit 0x1, so the result is 0x6: that bit goes off, but 0x4, which was not set
  // before, comes on.
  ASSERT_EQ(v->ResetValuesFlags(1, 0x5), S_OK);  // shares a bit: exclusive-or
  v->GetValuesFlags(1, &flags);
  EXPECT_EQ(flags, 0x6);
  ASSERT_EQ(v->ResetValuesFlags(1, 0x8), S_OK);  // shares none: unchanged
  v->GetValuesFlags(1, &flags);
  EXPECT_EQ(flags, 0x6);
  EXPECT_EQ(v->SetValuesFlags(9, 1), KS_S_NOT_FOUND);
  // "b" already belongs to code 2, and values are unique here, so entry 1 keeps "a".
  EXPECT_EQ(v->SetValue(1, S("b")), KS_S_CODE_IN_USE);
  EXPECT_EQ(v->SetValue(1, S("")), KS_S_EMPTY_ARGUMENT);
  ASSERT_EQ(v->SetValue(1, S("c")), S_OK);
  LONG code = 0;
  // The change must reach the lookup as well as the entry: the new text leads to code 1 and the
  // old one to nothing.
  v->FindValue(S("c"), &code);
  EXPECT_EQ(code, 1);
  v->FindValue(S("a"), &code);
  EXPECT_EQ(code, 0);
}

// Codes held by records: SetData refuses a code the dictionary does not
// have and leaves the cell; adding values by value.
TEST_F(Dictionary, DataByCodeAndByValue) {
  ComPtr<IKSVariable> v = Add(VT_SELECT | VT_MULTI_DATA | VT_STRING);
  Records(2);
  Value(v, "a");
  ASSERT_EQ(v->SetData(1, L(1)), S_OK);
  EXPECT_EQ(v->SetData(1, L(9)), KS_S_NOT_FOUND);  // the cell stays
  EXPECT_EQ(Cells(v, 1), "1");
  EXPECT_EQ(v->AddData(1, L(9)), KS_S_NOT_FOUND);
  // A value the dictionary does not have is added to it on the way: "new" gets code 2, and the
  // cell stores that code.
  ASSERT_EQ(v->SetDataByValue(2, S("new")), S_OK);
  EXPECT_EQ(Cells(v, 2), "1;2");
  // "a" exists, so its code 1 is reused and goes behind the 2; lists keep the order of adding, not
  // of codes.
  ASSERT_EQ(v->AddDataByValue(2, S("a")), S_OK);
  EXPECT_EQ(Cells(v, 2), "1;2 1");
  _variant_t values;
  ASSERT_EQ(v->GetDataByValue(2, &values), S_OK);
  ASSERT_EQ(values.vt, VT_ARRAY);
  // The array index 1 is the second element, "a", whereas GetDataByIndexByValue below counts from
  // 1 and gives "new".
  LONG i = 1;
  _variant_t e;
  SafeArrayGetElement(values.parray, &i, &e);
  EXPECT_EQ(Utf8(e.bstrVal), "a");
  ASSERT_EQ(v->GetDataByIndexByValue(2, 1, &e), S_OK);
  EXPECT_EQ(Utf8(e.bstrVal), "new");
  EXPECT_EQ(Entries(v), "1:a;2:new");
}

// A detached record appended with a code its dictionary no longer has: the
// cell is refused and stays empty; the code given back is taken again. Small
// codes and codes far above the number of values alike.
TEST_F(Dictionary, AppendedRecordsCheckTheirCodes) {
  ComPtr<IKSVariable> v = Add(VT_SELECT | VT_STRING);
  LONG vcode = 0;
  v->GetCode(&vcode);
  // The cell of the last record.
  auto last = [&]() {
    LONG n = 0;
    m_->GetRecordsCount(&n);
    const std::string all = Cells(v, n);
    return all.substr(all.rfind(';') == std::string::npos ? 0 : all.rfind(';') + 1);
  };
  for (LONG code : {1, 3, 5000000}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(Value(v, "value", code), code);
    ComPtr<IKSRecord> record;
    ASSERT_EQ(m_->CreateRecord(record.Put()), S_OK);
    // The code must still be in the dictionary here. The detached record then keeps it after the
    // value is removed, which sets up the refusal below.
    ASSERT_EQ(record->SetData(vcode, L(code)), S_OK);
    ASSERT_EQ(v->RemoveValue(code), S_OK);
    // The record is appended in spite of this result; only its cell is left empty, as last()
    // shows.
    EXPECT_EQ(m_->AddRecord(record.Get()), KS_S_NOT_FOUND);
    EXPECT_EQ(last(), "-");
    ASSERT_EQ(Value(v, "value", code), code);
    // The same detached record is appended a second time and still carries its code, so the
    // earlier refusal did not alter it.
    EXPECT_EQ(m_->AddRecord(record.Get()), S_OK);
    EXPECT_EQ(last(), std::to_string(code));
    // The next round adds the same text under another code; if the value stayed, Value would
    // return the old code and fail the check.
    ASSERT_EQ(v->RemoveValue(code), S_OK);
  }
}
