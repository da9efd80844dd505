// Report cells: lookup by header index and by key, key values, snapshots,
// write-through of statistics, lifetimes, and the user-statistic protocol.
#include "com/safearray.h"
#include "report_fixture.h"

namespace tessel::testing {
namespace {

// Adds a numeric column variable to the register and calculates one report for the tests to read.
// With kind on the rows and col on the columns, the records give A/10 = 2, A/20 = 1 and B/20 = 1.
// Both axes ask for totals, so each gets a third header after its two values.
class CellsTest : public AbRegisterTest {
 protected:
  void SetUp() override {
    AbRegisterTest::SetUp();
    col = ds.AddVariable(1, 2, VT_LONG, u"Число");
    // Records 1 and 2 get 10, records 3 and 4 get 20. Record 5 stays without a value and so drops
    // out of the cross table; tests that expect a grand total of 4 depend on this.
    for (LONG r = 1; r <= 4; ++r) col->SetLong(r, r <= 2 ? 10 : 20);
    report = NewReport(m1);
    report->SetVariable(RF_ROWS | RF_OUT_TOTAL, kind);
    report->SetVariable(RF_COLUMNS | RF_OUT_TOTAL, col);
    // A fatal failure here keeps googletest from running the test body, so the tests may take the
    // calculated headers for granted.
    ASSERT_EQ(report->Calculate(), S_OK);
  }
  MemoryVariable* col = nullptr;
  ComPtr<IKSReport> report;
};

TEST_F(CellsTest, CellsByHeaderIndex) {
  // Rows: A, B, total; columns: 10, 20, total.
  LONG rows = 0, cols = 0;
  report->GetRowCount(&rows);
  report->GetColCount(&cols);
  ASSERT_EQ(rows, 3);
  ASSERT_EQ(cols, 3);
  ComPtr<IKSReportsCell> cell;
  // The arguments are the row, the column and the statistic variable. Rows and columns count from
  // 1, while 0 in the third place means that the report has no statistic variable.
  ASSERT_EQ(report->GetReportsCell(1, 1, 0, cell.Put()), S_OK);
  ASSERT_TRUE(cell);
  double v = 0;
  cell->GetStatistic(STAT_COUNT, &v);
  EXPECT_EQ(v, 2);  // A with 10: records 1 and 2
  cell->GetStatistic(STAT_SUM, &v);
  EXPECT_EQ(v, 0);  // absent reads 0
  EXPECT_EQ(report->GetReportsCell(1, 1, 1, cell.Put()), KS_E_BAD_INDEX);
  // The out pointer is empty after a refused call, so the cell of the previous call cannot be
  // mistaken for a result.
  EXPECT_FALSE(cell);
  // Indexes 0 and 4 lie just outside the three row headers, which include the total.
  EXPECT_EQ(report->GetReportsCell(0, 1, 0, cell.Put()), KS_E_BAD_INDEX);
  EXPECT_EQ(report->GetReportsCell(4, 1, 0, cell.Put()), KS_E_BAD_INDEX);
  // B with 10: no record; S_OK and no cell.
  EXPECT_EQ(report->GetReportsCell(2, 1, 0, cell.Put()), S_OK);
  EXPECT_FALSE(cell);
  // Totals are addressed like other headers. They come last on their axis, so (3, 3) is the grand
  // total.
  ASSERT_EQ(report->GetReportsCell(3, 3, 0, cell.Put()), S_OK);
  cell->GetStatistic(STAT_COUNT, &v);
  EXPECT_EQ(v, 4);  // record 5 has no column value

  // Without column variables the column index must be 0.
  ComPtr<IKSReport> rowsOnly = NewReport(m1);
  rowsOnly->SetVariable(RF_ROWS, kind);
  ASSERT_EQ(rowsOnly->Calculate(), S_OK);
  EXPECT_EQ(rowsOnly->GetReportsCell(1, 1, 0, cell.Put()), KS_E_BAD_INDEX);
  EXPECT_EQ(rowsOnly->GetReportsCell(1, 0, 0, cell.Put()), S_OK);
  EXPECT_TRUE(cell);
}

TEST_F(CellsTest, KeysVariablesAndCodes) {
  ComPtr<IKSReportsCell> cell;
  // Row 2 is B and column 3 is the column total, so this one cell has a key element with a value
  // and one without.
  ASSERT_EQ(report->GetReportsCell(2, 3, 0, cell.Put()), S_OK);
  LONG flag = 9;
  // The variant and the flag start with junk so that the checks below prove that a refused GetKey
  // clears both.
  _variant_t v(static_cast<LONG>(7));
  EXPECT_EQ(cell->GetKey(0, &flag, v.GetAddress()), S_FALSE);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(v.vt, VT_EMPTY);
  // Key elements count from 1 and run through the row variables first, then the column variables.
  // Index 1 is kind with code 2, index 2 is col.
  ASSERT_EQ(cell->GetKey(1, &flag, v.GetAddress()), S_OK);
  EXPECT_EQ(flag, RF_NUMBER);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 2);
  ASSERT_EQ(cell->GetKey(2, &flag, v.GetAddress()), S_OK);
  EXPECT_EQ(flag, RF_TOTAL);
  // A total stands for no single value, so the flag alone tells what the element is and the
  // variant stays empty.
  EXPECT_EQ(v.vt, VT_EMPTY);
  // An index past the last variable gives S_FALSE here, whereas GetVariablesCode below answers the
  // same index with KS_E_BAD_INDEX. Callers must not treat the two alike.
  EXPECT_EQ(cell->GetKey(3, &flag, v.GetAddress()), S_FALSE);
  LONG n = 0, code = 0;
  cell->GetVariablesCount(&n);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(cell->GetVariablesCode(2, &code), S_OK);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(cell->GetVariablesCode(3, &code), KS_E_BAD_INDEX);
  EXPECT_EQ(code, 0);
  ComPtr<IKSVariable> var;
  ASSERT_EQ(cell->GetVariable(1, var.Put()), S_OK);
  EXPECT_EQ(var.Get(), static_cast<IKSVariable*>(kind));

  // For header keys the first index is the header and the second is the variable within that axis.
  ASSERT_EQ(report->GetRowKey(1, 1, &flag, v.GetAddress()), S_OK);
  EXPECT_EQ(flag, RF_NUMBER);
  EXPECT_EQ(v.lVal, 1);
  ASSERT_EQ(report->GetColKey(2, 1, &flag, v.GetAddress()), S_OK);
  EXPECT_EQ(v.lVal, 20);
  // The column axis has one variable, so 2 is out of range here even though the report has two
  // variables in all.
  EXPECT_EQ(report->GetColKey(2, 2, &flag, v.GetAddress()), KS_E_BAD_INDEX);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(report->GetRowKey(4, 1, &flag, v.GetAddress()), KS_E_BAD_INDEX);
}

// A single record with three typed values gives exactly one row and one column, so cell (1, 1)
// carries all three key elements: the number, the date and the text.
TEST_F(ReportTest, KeyValuesFollowTheVariableType) {
  MemoryMatrix* m = ds.AddMatrix(1);
  m->AddRecords(1);
  MemoryVariable* dbl = ds.AddVariable(1, 1, VT_DOUBLE, u"d");
  MemoryVariable* date = ds.AddVariable(1, 2, VT_DATETIME, u"t");
  MemoryVariable* text = ds.AddVariable(1, 3, VT_STRING, u"s");
  dbl->SetDouble(1, 2.5);
  date->SetDate(1, 45000.25);
  text->SetText(1, u"Ёлка");
  ComPtr<IKSReport> r = NewReport(m);
  r->SetVariable(RF_ROWS, dbl);
  r->SetVariable(RF_ROWS, date);
  r->SetVariable(RF_COLUMNS, text);
  ASSERT_EQ(r->Calculate(), S_OK);
  ComPtr<IKSReportsCell> cell;
  ASSERT_EQ(r->GetReportsCell(1, 1, 0, cell.Put()), S_OK);
  ASSERT_TRUE(cell);
  LONG flag = 0;
  _variant_t v;
  cell->GetKey(1, &flag, v.GetAddress());
  EXPECT_EQ(v.vt, VT_R8);
  EXPECT_EQ(v.dblVal, 2.5);
  cell->GetKey(2, &flag, v.GetAddress());
  // A VT_DATETIME variable yields a VT_DATE key, and the fraction .25, which is 6:00 in the
  // morning, must survive the trip through the key.
  EXPECT_EQ(v.vt, VT_DATE);
  EXPECT_EQ(v.date, 45000.25);
  cell->GetKey(3, &flag, v.GetAddress());
  // Text keys are marked RF_STRING instead of RF_NUMBER, which tells a client to expect a BSTR.
  EXPECT_EQ(flag, RF_STRING);
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(BstrView(v.bstrVal), u"Ёлка");
}

// Lookup by key takes flags and values side by side, one pair for each row and column variable. A
// report with one variable accepts plain values; one with more needs arrays.
TEST_F(CellsTest, CellsByKeys) {
  ComPtr<IKSReport> single = NewReport(m1);
  single->SetVariable(RF_ROWS, kind);
  ASSERT_EQ(single->Calculate(), S_OK);
  ComPtr<IKSReportsCell> cell;
  double v = 0;
  // For a total the flag decides and the value beside it carries no meaning; 0.0 merely fills the
  // place. The cell counts all five records.
  ASSERT_EQ(single->GetReportsCellByKeys(_variant_t(static_cast<LONG>(RF_TOTAL)), _variant_t(0.0), 0, cell.Put()),
            S_OK);
  ASSERT_TRUE(cell);
  cell->GetStatistic(STAT_COUNT, &v);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(single->GetReportsCellByKeys(_variant_t(), _variant_t(0.0), 0, cell.Put()), KS_S_NOT_FOUND);
  EXPECT_EQ(single->GetReportsCellByKeys(_variant_t(2.0), _variant_t(0.0), 0, cell.Put()), KS_S_NOT_FOUND);
  EXPECT_EQ(single->GetReportsCellByKeys(_variant_t(static_cast<LONG>(RF_TOTAL)), _variant_t(0.0), 1, cell.Put()),
            KS_E_BAD_INDEX);

  // Two elements as arrays (type word exactly VT_ARRAY), with any lower
  // bound.
  auto array = [](std::vector<_variant_t> items, LONG lower) {
    _variant_t out;
    // Builds a one-dimensional array of variants. The returned variant carries the array pointer
    // on to the caller.
    SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, lower, static_cast<ULONG>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
      // SafeArrayPutElement expects the real index, counted from the lower bound. With lower = 3
      // the two elements go to 3 and 4.
      LONG at = lower + static_cast<LONG>(i);
      SafeArrayPutElement(sa, &at, &items[i]);
    }
    out.vt = VT_ARRAY;
    out.parray = sa;
    return out;
  };
  // Both bounds must find the same cell, so the lookup has to read the bound of the array instead
  // of assuming 0.
  for (LONG lower : {0, 3}) {
    _variant_t flags =
        array({_variant_t(static_cast<LONG>(RF_NUMBER)), _variant_t(static_cast<LONG>(RF_NUMBER))}, lower);
    // The keys are passed as doubles although both variables hold integers; 20.0 must still match
    // column 20.
    _variant_t keys = array({_variant_t(1.0), _variant_t(20.0)}, lower);
    ASSERT_EQ(report->GetReportsCellByKeys(flags, keys, 0, cell.Put()), S_OK) << lower;
    ASSERT_TRUE(cell) << lower;
    cell->GetStatistic(STAT_COUNT, &v);
    EXPECT_EQ(v, 1);  // A with 20: record 3
  }
  // One flag against two keys: arrays of unequal length match nothing and give KS_S_NOT_FOUND.
  _variant_t oneFlag = array({_variant_t(static_cast<LONG>(RF_TOTAL))}, 0);
  _variant_t twoKeys = array({_variant_t(0.0), _variant_t(0.0)}, 0);
  EXPECT_EQ(report->GetReportsCellByKeys(oneFlag, twoKeys, 0, cell.Put()), KS_S_NOT_FOUND);
  // Single values on a report with two variables make an empty key: no cell.
  EXPECT_EQ(report->GetReportsCellByKeys(_variant_t(static_cast<LONG>(RF_TOTAL)), _variant_t(0.0), 0, cell.Put()),
            S_OK);
  EXPECT_FALSE(cell);
}

TEST_F(CellsTest, SnapshotsWriteThroughAndOutliveTheReport) {
  ComPtr<IKSReportsCell> a, b;
  report->GetReportsCell(1, 1, 0, a.Put());
  report->GetReportsCell(1, 1, 0, b.Put());
  // Asking twice for the same cell makes two separate objects, each with its own copy of the
  // statistics.
  EXPECT_EQ(Impl(report)->LiveCells(), 2);
  // The write lands in two places: the values held by a, and the stored cell of the report. Cell b
  // already has its copy and does not see it.
  EXPECT_EQ(a->SetStatistic(STAT_USER1, 42), S_OK);
  double v = 0;
  b->GetStatistic(STAT_USER1, &v);
  EXPECT_EQ(v, 0);                                            // b was made before
  EXPECT_EQ(Stat(report, K({N(1), N(10)}), STAT_USER1), 42);  // the report's cell has it
  ComPtr<IKSReportsCell> c;
  report->GetReportsCell(1, 1, 0, c.Put());
  c->GetStatistic(STAT_USER1, &v);
  EXPECT_EQ(v, 42);
  // A new calculation does not reach old cells; a cell whose key the new
  // results lack keeps its value and says so.
  kind->SetLong(1, 2);
  // Records 1 and 2 are now B, so after the next calculation no record is left under the key (A,
  // 10) that a was made for.
  kind->SetLong(2, 2);
  ASSERT_EQ(report->Calculate(), S_OK);
  a->GetStatistic(STAT_COUNT, &v);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(a->SetStatistic(STAT_USER2, 1), KS_S_NOT_FOUND);
  a->GetStatistic(STAT_USER2, &v);
  EXPECT_EQ(v, 1);
  // Cells keep their report (and its variables) alive.
  IKSReport* raw = report.Get();
  // From here raw is valid just because cell a still holds the report. It must not be used after
  // a.Reset().
  report.Reset();
  b.Reset();
  c.Reset();
  EXPECT_EQ(Impl(raw)->LiveCells(), 1);
  ComPtr<IKSVariable> var;
  EXPECT_EQ(a->GetVariable(1, var.Put()), S_OK);
  LONG flag = 0;
  _variant_t key;
  EXPECT_EQ(a->GetKey(1, &flag, key.GetAddress()), S_OK);
  // The key still reads 1, the code of A, although the new results have no such cell.
  EXPECT_EQ(key.lVal, 1);
  EXPECT_EQ(m1->liveReports, 1);
  a.Reset();
  // Releasing the last cell destroys the report. The variable still held by var does not keep it
  // alive.
  EXPECT_EQ(m1->liveReports, 0);
}

// A client's sink of _IKSReportEvents that sets STAT_USER1 to twice the
// count, or nothing.
class UserSink : public ComObject<UserSink, IDispatch> {
 public:
  explicit UserSink(bool set) : set_(set) {}
  HRESULT Invoke(DISPID id, const DISPPARAMS* params, VARIANT*) override {
    // Counted before the arguments are checked, so a malformed event would show up in the count
    // too.
    ++calls;
    if (id != DISPID_UserStatistic || params->cArgs != 1 || params->rgvarg[0].vt != VT_DISPATCH) return E_INVALIDARG;
    ComPtr<IKSReportsCell> cell;
    // The event passes the cell as a plain IDispatch, and the sink has to ask it for the cell
    // interface. A failed query leaves the pointer empty, which the next line tests.
    params->rgvarg[0].pdispVal->QueryInterface(IID_IKSReportsCell, cell.PutVoid());
    if (!cell) return E_NOINTERFACE;
    double count = 0;
    cell->GetStatistic(STAT_COUNT, &count);
    // The odd fraction makes rounding visible: a count of 3 gives 6.12345, shown as 6.123 with
    // precision 3.
    if (set_) cell->SetStatistic(STAT_USER1, count * 2 + 0.12345);
    return S_OK;
  }
  int calls = 0;

 protected:
  void* QueryExtraInterface(REFIID riid) override {
    // A dispinterface is called through IDispatch::Invoke, so the IDispatch pointer also serves as
    // the event interface.
    return riid == DIID__IKSReportEvents ? static_cast<IDispatch*>(this) : nullptr;
  }

 private:
  bool set_;
};

// A sink that tries to recalculate the report from inside the event.
class ReentrantSink : public ComObject<ReentrantSink, IDispatch> {
 public:
  // Keeps a plain pointer: the connection holds the sink, and a counted reference back would tie
  // the two into a cycle.
  explicit ReentrantSink(IKSReport* report) : report_(report) {}
  HRESULT Invoke(DISPID, const DISPPARAMS*, VARIANT*) override {
    // Results are collected here and checked by the test after the outer call has returned.
    results.push_back(report_->Calculate());
    BSTR html = nullptr;
    results.push_back(report_->GetHTMLReport(&html));
    // SysFreeString accepts null, so a refused call needs no special treatment.
    SysFreeString(html);
    return S_OK;
  }
  std::vector<HRESULT> results;

 protected:
  void* QueryExtraInterface(REFIID riid) override {
    return riid == DIID__IKSReportEvents ? static_cast<IDispatch*>(this) : nullptr;
  }

 private:
  IKSReport* report_;  // the test holds it
};

TEST_F(AbRegisterTest, EventHandlersCannotChangeTheResultsBeingWritten) {
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS, kind);
  // STAT_USER1 is what makes the report raise the event for its data cells.
  r->SetStatistics(STAT_COUNT | STAT_USER1);
  ASSERT_EQ(r->Calculate(), S_OK);
  ComPtr<ReentrantSink> sink = MakeObject<ReentrantSink>(r.Get());
  ComPtr<IConnectionPoint> cp;
  r.As<IConnectionPointContainer>()->FindConnectionPoint(DIID__IKSReportEvents, cp.Put());
  DWORD cookie = 0;
  // The sink is attached after the calculation, so the events it receives come from writing the
  // HTML.
  ASSERT_EQ(cp->Advise(static_cast<IDispatch*>(sink.Get()), &cookie), S_OK);
  HRESULT hr = E_FAIL;
  const std::string html = Html(r, &hr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_NE(html.find("<td class = \"clsDataName\">3</td>"), std::string::npos) << html;
  // Two data cells raise one event each, and the sink makes two calls in each: four results.
  ASSERT_EQ(sink->results.size(), 4u);
  for (HRESULT inner : sink->results) EXPECT_EQ(inner, KS_S_FORBIDDEN);
  cp->Unadvise(cookie);
  EXPECT_EQ(r->Calculate(), S_OK);  // afterwards all is allowed again
}

TEST_F(AbRegisterTest, UserStatisticsComeFromTheClient) {
  for (bool set : {true, false}) {
    ComPtr<IKSReport> r = NewReport(m1);
    r->SetVariable(RF_ROWS, kind);
    r->SetStatistics(STAT_COUNT | STAT_USER1);
    r->SetUserPrecision(3);
    ComPtr<UserSink> sink = MakeObject<UserSink>(set);
    ComPtr<IConnectionPointContainer> cpc = r.As<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(cpc->FindConnectionPoint(DIID__IKSReportEvents, cp.Put()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(static_cast<IDispatch*>(sink.Get()), &cookie), S_OK);
    ASSERT_EQ(r->Calculate(), S_OK);
    const std::string html = Html(r);
    EXPECT_EQ(sink->calls, 2);  // one per data cell: A and B
    if (set) {
      // A has 3 records and B has 2, so the sink supplies 6.12345 and 4.12345, cut to three
      // decimals by the user precision.
      EXPECT_NE(html.find("<td class = \"clsDataName\">6.123</td>"), std::string::npos) << html;
      EXPECT_NE(html.find("<td class = \"clsDataName\">4.123</td>"), std::string::npos) << html;
    } else {
      // A statistic that the client left unset is shown as a dash. It must not look like a real
      // zero.
      EXPECT_EQ(html.find("0.000"), std::string::npos) << html;
      EXPECT_NE(html.find("<td class = \"clsDataName\">3</td>\n<td class = \"clsDataName\"> - </td>"),
                std::string::npos)
          << html;
    }
    EXPECT_EQ(Impl(r)->LiveCells(), 0);  // the event's cells are released
    cp->Unadvise(cookie);
  }
  // With column percentages the column total of every data cell is
  // announced too (once per data cell), and its percentage takes the user
  // precision.
  {
    ComPtr<IKSReport> r = NewReport(m1);
    r->SetVariable(RF_ROWS | RF_OUT_TOTAL, kind);
    r->SetStatistics(STAT_COUNT | STAT_USER1);
    r->SetSettings(SET_PER_COL);
    r->SetUserPrecision(3);
    ComPtr<UserSink> sink = MakeObject<UserSink>(true);
    ComPtr<IConnectionPoint> cp;
    r.As<IConnectionPointContainer>()->FindConnectionPoint(DIID__IKSReportEvents, cp.Put());
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(static_cast<IDispatch*>(sink.Get()), &cookie), S_OK);
    ASSERT_EQ(r->Calculate(), S_OK);
    const std::string html = Html(r);
    EXPECT_EQ(sink->calls, 6);  // A, B and the total, each with its column total
    // A: 6.12345 of the total's 10.12345.
    EXPECT_NE(html.find("<td class = \"clsColPerName\">60.488%</td>"), std::string::npos) << html;
    cp->Unadvise(cookie);
  }
  // The progress connection point of the report exists and stays silent.
  ComPtr<IKSReport> r = NewReport(m1);
  ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(r.As<IConnectionPointContainer>()->FindConnectionPoint(DIID__IKSDatasetEvents, cp.Put()), S_OK);
  // An interface that is not an event source of the report has no connection point.
  EXPECT_EQ(r.As<IConnectionPointContainer>()->FindConnectionPoint(IID_IKSReport, cp.Put()), CONNECT_E_NOCONNECTION);
}

}  // namespace
}  // namespace tessel::testing
