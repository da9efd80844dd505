// CCellValue: the typed value of one cell and its operations.
#include <gtest/gtest.h>

#include "cells/cell_value.h"
#include "com/safearray.h"
#include "ks_interfaces/ks_results.h"

using tessel::CCellValue;

namespace {
_variant_t L(LONG v) { return _variant_t(v); }
_variant_t S(const char16_t* s) { return _variant_t(s); }

std::vector<LONG> Longs(const CCellValue& c) { return c.LongVector(); }

// Builds a one-dimensional array of variants whose first index is lower. The result carries the
// bare type word VT_ARRAY, without VT_VARIANT, because that is the only form SetArray accepts as
// an array.
_variant_t Array(std::initializer_list<_variant_t> items, LONG lower = 0) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, lower, static_cast<ULONG>(items.size()));
  LONG i = lower;
  // The index starts at the lower bound, not at 0: three items with lower 1 go to 1, 2 and 3.
  for (const _variant_t& v : items) {
    SafeArrayPutElement(psa, &i, const_cast<_variant_t*>(&v));
    ++i;
  }
  _variant_t r;
  r.vt = VT_ARRAY;
  r.parray = psa;
  return r;
}
}  // namespace

TEST(CellValue, NewCellIsEmptyWithoutType) {
  CCellValue c;
  EXPECT_EQ(c.Type(), 0);
  EXPECT_EQ(c.State(), CF_EMPTY);
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_EQ(c.GetCount(), 0);
  // Preloaded with 3 so that the check below proves GetAt overwrites the output even when the cell
  // holds nothing.
  _variant_t v = L(3);
  EXPECT_EQ(c.GetAt(1, &v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST(CellValue, PutValueConvertsOrLeavesTheCell) {
  CCellValue c(CT_LONG);
  EXPECT_EQ(c.PutValue(S(u"5")), S_OK);
  EXPECT_EQ(c.LongValue(), 5);
  EXPECT_EQ(c.PutValue(S(u"x")), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(c.LongValue(), 5);
  EXPECT_EQ(c.PutValue(_variant_t()), S_OK);  // VT_EMPTY changes nothing
  EXPECT_EQ(c.LongValue(), 5);
  _variant_t arr = Array({L(1)});
  // A one-element array is refused too, although its element alone would fit the cell.
  EXPECT_EQ(c.PutValue(arr), KS_S_FORBIDDEN);

  CCellValue s(CT_STRING);
  // An empty string is not stored as a value, so the cell still carries CF_EMPTY afterwards.
  EXPECT_EQ(s.PutValue(S(u"")), KS_S_EMPTY_ARGUMENT);
  EXPECT_TRUE(s.State() & CF_EMPTY);
  EXPECT_EQ(s.PutValue(S(u"Abc")), S_OK);
  EXPECT_TRUE(s.HasValue(S(u"Abc")));
  EXPECT_FALSE(s.HasValue(S(u"abc")));  // case-sensitive

  CCellValue d(CT_DOUBLE);
  // A comma is accepted as the decimal separator.
  EXPECT_EQ(d.PutValue(S(u"1,5")), S_OK);
  EXPECT_EQ(d.DoubleValue(), 1.5);
}

TEST(CellValue, VectorsKeepUniqueElementsInOrder) {
  CCellValue c(CT_LONG_VECTOR);
  // The second 3 also returns S_OK although it adds nothing, so the result code does not tell
  // whether the vector grew.
  for (LONG v : {3, 5, 3}) EXPECT_EQ(c.PutValue(L(v)), S_OK);
  EXPECT_EQ(Longs(c), (std::vector<LONG>{3, 5}));
  _variant_t all;
  ASSERT_EQ(c.GetAll(&all), S_OK);
  ASSERT_EQ(all.vt, VT_ARRAY);
  // Starts at -1 so that a call that writes nothing cannot pass for a lower bound of 0.
  LONG lower = -1;
  SafeArrayGetLBound(all.parray, 1, &lower);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(SafeArrayCount(all.parray), 2u);
  // The returned array is zero-based, so index 1 is the second element, 5.
  LONG i = 1;
  _variant_t e;
  SafeArrayGetElement(all.parray, &i, &e);
  EXPECT_EQ(e.vt, VT_I4);
  EXPECT_EQ(e.lVal, 5);

  EXPECT_EQ(c.RemoveValue(L(3)), S_OK);
  EXPECT_EQ(c.RemoveValue(L(5)), S_OK);
  EXPECT_EQ(c.GetCount(), 0);
  EXPECT_TRUE(c.IsEmpty());
}

// ReplaceValue must keep the elements unique: replacing 3 by 5 in {3, 5} gives {5}, not {5, 5}.
// When the old value is absent, the new one is not added either.
TEST(CellValue, ReplaceValueCases) {
  struct Case {
    std::vector<LONG> before;
    LONG oldValue, newValue;
    HRESULT result;
    std::vector<LONG> after;
  } cases[] = {
      {{3, 5}, 3, 5, S_OK, {5}},           // new already there: old goes
      {{3, 7}, 3, 5, S_OK, {5, 7}},        // replaced in place
      {{3, 7}, 4, 5, KS_S_NOT_FOUND, {3, 7}},
  };
  for (const Case& t : cases) {
    CCellValue c(CT_LONG_VECTOR);
    for (LONG v : t.before) c.PutValue(L(v));
    EXPECT_EQ(c.ReplaceValue(L(t.oldValue), L(t.newValue)), t.result);
    EXPECT_EQ(Longs(c), t.after);
  }
  CCellValue d(CT_DOUBLE_VECTOR);
  d.PutValue(_variant_t(1.0));
  EXPECT_EQ(d.ReplaceValue(_variant_t(1.0), _variant_t(2.0)), S_OK);
  EXPECT_EQ(d.DoubleVector(), (std::vector<double>{2.0}));
  EXPECT_EQ(d.ReplaceValue(_variant_t(), L(1)), KS_S_EMPTY_ARGUMENT);
}

// Positions count from 1, and the second argument names the element, as numbered before the move,
// in front of which the moved one lands. In {1, 2, 3}, MoveValue(1, 3) puts 1 before 3 and gives
// {2, 1, 3}.
TEST(CellValue, MoveValue) {
  CCellValue c(CT_LONG_VECTOR);
  for (LONG v : {1, 2, 3}) c.PutValue(L(v));
  EXPECT_EQ(c.MoveValue(1, 3), S_OK);
  EXPECT_EQ(Longs(c), (std::vector<LONG>{2, 1, 3}));
  // Position 1 already stands directly before position 2.
  EXPECT_EQ(c.MoveValue(1, 2), S_OK);  // nothing moves
  EXPECT_EQ(Longs(c), (std::vector<LONG>{2, 1, 3}));
  EXPECT_EQ(c.MoveValue(3, 1), S_OK);
  EXPECT_EQ(Longs(c), (std::vector<LONG>{3, 2, 1}));
  EXPECT_EQ(c.MoveValue(0, 1), KS_E_BAD_INDEX);
  // One past the last element is no valid target, so a move cannot name the end of the vector this
  // way.
  EXPECT_EQ(c.MoveValue(1, 4), KS_E_BAD_INDEX);
}

TEST(CellValue, MissingCellCountsAsEmptyButKeepsItsValue) {
  CCellValue c(CT_LONG);
  c.PutValue(L(4));
  c.SetMissing(true);
  EXPECT_TRUE(c.IsEmpty());
  // The missing mark makes IsEmpty true while the stored 4 still counts, so the two calls can
  // disagree.
  EXPECT_EQ(c.GetCount(), 1);
  c.Clear();
  EXPECT_TRUE(c.IsMissing());  // Clear keeps the mark
  EXPECT_EQ(c.GetCount(), 0);
}

TEST(CellValue, SetArrayTakesEveryElementFromTheLowerBound) {
  // With lower bound 1 the last element is taken too.
  CCellValue c(CT_LONG_VECTOR);
  EXPECT_EQ(c.SetArray(Array({L(1), L(2), L(3)}, 1)), S_OK);
  EXPECT_EQ(Longs(c), (std::vector<LONG>{1, 2, 3}));
  // Only the exact type word VT_ARRAY is an array argument.
  _variant_t other = Array({L(9)});
  other.vt = VT_ARRAY | VT_VARIANT;
  EXPECT_NE(c.SetArray(other), S_OK);
  _variant_t noArray;
  noArray.vt = VT_ARRAY;
  noArray.parray = nullptr;
  EXPECT_EQ(c.SetArray(noArray), KS_S_EMPTY_ARGUMENT);
  // Drops the array tag so that the destructor finds an empty variant and not an array with a null
  // pointer.
  noArray.vt = VT_EMPTY;
}

TEST(CellValue, EqualityAndCopies) {
  CCellValue a(CT_LONG_VECTOR), b(CT_LONG_VECTOR);
  a.PutValue(L(1));
  a.PutValue(L(2));
  b.PutValue(L(2));
  b.PutValue(L(1));
  EXPECT_TRUE(a.IsEqual(b));  // same elements, any order
  b.PutValue(L(3));
  EXPECT_FALSE(a.IsEqual(b));
  CCellValue c;
  // The target starts without a type, and the copy brings the elements and makes it equal to its
  // source.
  c.CopyFrom(b);
  EXPECT_TRUE(c.IsEqual(b));
  CCellValue e1(CT_STRING), e2(CT_STRING);
  EXPECT_TRUE(e1.IsEqual(e2));
  // Two empty cells of different types are not equal.
  EXPECT_FALSE(e1.IsEqual(CCellValue(CT_LONG)));
}

TEST(CellValue, RemoveAtAndGetAt) {
  CCellValue c(CT_DATE);
  EXPECT_EQ(c.RemoveAt(1), S_OK);  // empty: nothing to do
  c.PutValue(_variant_t::Date(100.5));
  _variant_t v;
  EXPECT_EQ(c.GetAt(1, &v), S_OK);
  EXPECT_EQ(v.vt, VT_DATE);
  // A single-valued cell has position 1 only.
  EXPECT_EQ(c.GetAt(2, &v), KS_E_BAD_INDEX);
  EXPECT_EQ(c.RemoveAt(2), KS_E_BAD_INDEX);
  EXPECT_EQ(c.RemoveAt(1), S_OK);
  EXPECT_TRUE(c.State() & CF_EMPTY);
}
