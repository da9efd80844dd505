// Header keys: sets from data and dictionaries, combinations, rows and
// columns without data, and the pruning of dependent dictionaries.
#include "report_fixture.h"
#include "report_headers.h"

namespace tessel::testing {
namespace {

// A dictionary of three codes over four records: record 1 has code 1, records 2 and 3 have code 3,
// record 4 has none. Code 2 is in the dictionary but not in the data, which separates rows taken
// from one from rows taken from the other.
class HeadersTest : public ReportTest {
 protected:
  void SetUp() override {
    m1 = ds.AddMatrix(1);
    m1->AddRecords(4);
    d = ds.AddVariable(1, 1, VT_SELECT | VT_STRING, u"Словарь");
    Dict(d, {{1, "один"}, {2, "два"}, {3, "три"}});
    d->SetLong(1, 1);
    d->SetLong(2, 3);
    d->SetLong(3, 3);
  }
  // Returns a copy of the row keys in header order, so comparisons check the order too and a later
  // calculation does not alter the result.
  std::vector<ReportKey> Rows(IKSReport* r) { return Impl(r)->GetHeaders().rowKeys; }
  MemoryMatrix* m1 = nullptr;
  MemoryVariable* d = nullptr;
};

TEST_F(HeadersTest, DictionaryValuesDataAndEntries) {
  // Code 2 appears unless RF_NOT_ALL_VALUES limits the rows to the data. The extra entries follow
  // the values in a fixed order, empty, total, multi total, whatever the order of the flags.
  struct Case {
    LONG flags;
    std::vector<ReportKey> rows;
  } cases[] = {
      {RF_ROWS, {K({N(1)}), K({N(2)}), K({N(3)})}},
      {RF_ROWS | RF_NOT_ALL_VALUES, {K({N(1)}), K({N(3)})}},
      {RF_ROWS | RF_OUT_TOTAL | RF_OUT_EMPTY, {K({N(1)}), K({N(2)}), K({N(3)}), K({E()}), K({T()})}},
      {RF_ROWS | RF_OUT_MULTI_TOTAL | RF_OUT_TOTAL,
       {K({N(1)}), K({N(2)}), K({N(3)}), K({T()}), K({KeyElement{RF_MULTI_TOTAL, 0}})}},
  };
  for (const Case& c : cases) {
    ComPtr<IKSReport> r = NewReport(m1);
    r->SetVariable(c.flags, d);
    ASSERT_EQ(r->Calculate(), S_OK);
    EXPECT_EQ(Rows(r), c.rows) << c.flags;
    LONG n = 0;
    r->GetRowCount(&n);
    // Empty and total entries count as rows like the values do.
    EXPECT_EQ(n, static_cast<LONG>(c.rows.size()));
  }
}

TEST_F(HeadersTest, ValuesFlagLimitsTheDictionary) {
  MemoryVariable* f = ds.AddVariable(1, 2, VT_SELECT | VT_STRING, u"f");
  f->AddValue(1, u"a", 0x1);
  f->AddValue(2, u"b", 0x2);
  f->AddValue(3, u"c", 0x3);
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS, f);
  // An entry stays if it shares a bit with the flag. 0x1 & 0x2 is 0, so code 1 goes; 0x2 and 0x3
  // both have the bit. No record has a value of f, so the rows come from the dictionary.
  r->SetValuesFlag(f, 0x2);
  ASSERT_EQ(r->Calculate(), S_OK);
  EXPECT_EQ(Rows(r), (std::vector<ReportKey>{K({N(2)}), K({N(3)})}));
}

TEST_F(HeadersTest, NumbersFromTheDataAndEmptySets) {
  MemoryVariable* n = ds.AddVariable(1, 2, VT_LONG, u"n");
  n->SetLong(1, 5);
  // The larger number is stored first, so the expected order 2, 5 shows that values are sorted and
  // not taken in record order.
  n->SetLong(2, 2);
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS, n);
  ASSERT_EQ(r->Calculate(), S_OK);
  EXPECT_EQ(Rows(r), (std::vector<ReportKey>{K({N(2)}), K({N(5)})}));

  // A variable without any value still yields one row, the total, although RF_OUT_TOTAL was not
  // asked for.
  MemoryVariable* none = ds.AddVariable(1, 3, VT_LONG, u"none");
  ComPtr<IKSReport> r2 = NewReport(m1);
  r2->SetVariable(RF_ROWS, none);
  ASSERT_EQ(r2->Calculate(), S_OK);
  EXPECT_EQ(Rows(r2), (std::vector<ReportKey>{K({T()})}));
}

// Three codes by two give six rows. The last variable changes fastest, and pairs that no record
// has are listed too.
TEST_F(HeadersTest, CombinationsFirstVariableSlowest) {
  MemoryVariable* two = ds.AddVariable(1, 2, VT_SELECT | VT_STRING, u"two");
  Dict(two, {{1, "x"}, {2, "y"}});
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS, d);
  r->SetVariable(RF_ROWS, two);
  ASSERT_EQ(r->Calculate(), S_OK);
  const std::vector<ReportKey> want = {K({N(1), N(1)}), K({N(1), N(2)}), K({N(2), N(1)}),
                                       K({N(2), N(2)}), K({N(3), N(1)}), K({N(3), N(2)})};
  EXPECT_EQ(Rows(r), want);
}

TEST_F(HeadersTest, MissEmptyRowsAndColumns) {
  MemoryVariable* c = ds.AddVariable(1, 2, VT_SELECT | VT_STRING, u"c");
  Dict(c, {{1, "x"}, {2, "y"}});
  c->SetLong(1, 1);
  c->SetLong(2, 1);
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS | RF_OUT_TOTAL, d);
  r->SetVariable(RF_COLUMNS, c);
  // With these settings a header needs at least one record that has a value on both axes.
  r->SetSettings(SET_MISS_EMPTY_ROWS | SET_MISS_EMPTY_COLS);
  ASSERT_EQ(r->Calculate(), S_OK);
  // Rows 1 and 3 have data, 2 has none; record 3 (no column value) and
  // record 4 (no row value) drop out of every cell.
  EXPECT_EQ(Rows(r), (std::vector<ReportKey>{K({N(1)}), K({N(3)}), K({T()})}));
  // Column code 2 is in the dictionary but in no record, so it is dropped.
  EXPECT_EQ(Impl(r)->GetHeaders().colKeys, (std::vector<ReportKey>{K({N(1)})}));

  // Nothing at all: one row of totals.
  m1->SetCurrent({4});
  // Recalculates the same report with record 4 alone, which has neither value. Both axes fall back
  // to a total, even the column axis, which did not ask for one.
  ASSERT_EQ(r->Calculate(), S_OK);
  EXPECT_EQ(Rows(r), (std::vector<ReportKey>{K({T()})}));
  EXPECT_EQ(Impl(r)->GetHeaders().colKeys, (std::vector<ReportKey>{K({T()})}));
}

// District (dictating) and settlement (dependent: each settlement's formula
// names its district's code in braces).
TEST_F(HeadersTest, DependentDictionariesKeepValidPairs) {
  MemoryVariable* district = ds.AddVariable(1, 3, VT_SELECT | VT_STRING, u"Район");
  Dict(district, {{1, "Северный"}, {2, "Южный"}});
  MemoryVariable* town = ds.AddVariable(1, 4, VT_SELECT | VT_STRING, u"Пункт");
  town->AddValue(1, u"Лес", 0, u"@3{1}");
  town->AddValue(2, u"Поле", 0, u"@3{1}");
  town->AddValue(3, u"Река", 0, u"@3 {2} & @5{1}");  // only the first braces count
  town->AddValue(4, u"Горы");                        // no formula: valid nowhere
  // Towns 1 and 2 belong to district 1 and town 3 to district 2. Both the flag and the dictator
  // are set here to make the dictionary dependent.
  town->SetFlagBits(VF_DEPENDENT_VALUE);
  town->SetDictator(district);
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS | RF_OUT_TOTAL, district);
  r->SetVariable(RF_ROWS | RF_OUT_TOTAL | RF_OUT_EMPTY, town);
  // Unpruned, three district entries by six town entries would give 18 rows; eight remain.
  ASSERT_EQ(r->Calculate(), S_OK);
  const std::vector<ReportKey> want = {
      K({N(1), N(1)}), K({N(1), N(2)}), K({N(1), E()}), K({N(1), T()}),  // district 1: its towns, empty, total
      K({N(2), N(3)}), K({N(2), E()}),  K({N(2), T()}),                  // district 2
      K({T(), T()}),                                                     // the total: only the total town
  };
  EXPECT_EQ(Rows(r), want);

  // The same pair with rows that have data only, in any axis order.
  district->SetLong(1, 1);
  town->SetLong(1, 2);
  district->SetLong(2, 2);
  town->SetLong(2, 1);  // an invalid pair in the data
  ComPtr<IKSReport> r2 = NewReport(m1);
  r2->SetVariable(RF_ROWS | RF_OUT_TOTAL, town);
  r2->SetVariable(RF_ROWS | RF_OUT_TOTAL, district);
  // Record 2 pairs town 1 with district 2. That pair is pruned, but the record still accounts for
  // the row of the town total under district 2.
  r2->SetSettings(SET_MISS_EMPTY_ROWS);
  ASSERT_EQ(r2->Calculate(), S_OK);
  // (town 2, district 1) is valid; (town 1, district 2) is not; a town
  // total stays under each district that is a code of the table.
  EXPECT_EQ(Rows(r2), (std::vector<ReportKey>{K({N(2), N(1)}), K({T(), N(1)}), K({T(), N(2)}), K({T(), T()})}));
}

// The codes are the runs of digits inside the first braces, in the order written; other characters
// just separate them. No braces give no codes, a missing closing brace ends the list at the end of
// the text, and a number too large for LONG is held at 0x7FFFFFFF.
TEST(DictatorCodes, DigitsInTheFirstBraces) {
  struct Case {
    const char16_t* formula;
    std::vector<LONG> codes;
  } cases[] = {
      {u"@3{1}", {1}}, {u"@3{12, 4,7}", {12, 4, 7}},       {u"@3{2} | @15{9}", {2}}, {u"@3{#,5}", {5}},
      {u"@3", {}},     {u"@3{99999999999}", {0x7FFFFFFF}}, {u"@3{4", {4}},
  };
  for (const Case& c : cases) EXPECT_EQ(report::DictatorCodes(c.formula), c.codes) << Utf8(c.formula);
}

TEST_F(HeadersTest, HeaderEnumerationAndCounts) {
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS | RF_OUT_TOTAL, d);
  LONG flag = 0;
  _variant_t v;
  // The position is set by GetFirstVarsHeaderKey; asking for the next key before that is refused.
  EXPECT_EQ(r->GetNextVarsHeaderKey(1, &flag, v.GetAddress()), KS_S_NOT_ENUMERATING);
  ASSERT_EQ(r->Calculate(), S_OK);
  LONG count = 0;
  ASSERT_EQ(r->GetVarsHeaderCount(1, &count), S_OK);
  // The three dictionary codes and the total.
  EXPECT_EQ(count, 4);
  EXPECT_EQ(r->GetVarsHeaderCount(2, &count), KS_E_BAD_INDEX);
  ASSERT_EQ(r->GetFirstVarsHeaderKey(1, &flag, v.GetAddress()), S_OK);
  EXPECT_EQ(flag, RF_NUMBER);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 1);
  // Starts with the flag of the first key, since the loop below collects just those that follow.
  std::vector<LONG> flags{flag};
  HRESULT hr;
  while ((hr = r->GetNextVarsHeaderKey(1, &flag, v.GetAddress())) == S_OK) flags.push_back(flag);
  EXPECT_EQ(hr, KS_S_NO_MORE_ITEMS);
  EXPECT_EQ(flags, (std::vector<LONG>{RF_NUMBER, RF_NUMBER, RF_NUMBER, RF_TOTAL}));
  EXPECT_EQ(v.vt, VT_EMPTY);
  // Reaching the end closes the enumeration, so a further call no longer reports the end but that
  // none is running.
  EXPECT_EQ(r->GetNextVarsHeaderKey(1, &flag, v.GetAddress()), KS_S_NOT_ENUMERATING);
  EXPECT_EQ(r->GetFirstVarsHeaderKey(0, &flag, v.GetAddress()), KS_E_BAD_INDEX);
  // The position belongs to the variable that started it.
  MemoryVariable* other = ds.AddVariable(1, 2, VT_LONG, u"other");
  ComPtr<IKSReport> two = NewReport(m1);
  two->SetVariable(RF_ROWS, d);
  two->SetVariable(RF_COLUMNS, other);
  ASSERT_EQ(two->Calculate(), S_OK);
  ASSERT_EQ(two->GetFirstVarsHeaderKey(1, &flag, v.GetAddress()), S_OK);
  // Asking with the wrong variable fails but keeps the position: the next call with variable 1
  // goes on where it was.
  EXPECT_EQ(two->GetNextVarsHeaderKey(2, &flag, v.GetAddress()), KS_E_BAD_INDEX);
  EXPECT_EQ(two->GetNextVarsHeaderKey(1, &flag, v.GetAddress()), S_OK);
}

}  // namespace
}  // namespace tessel::testing
