// The HTML table: the classic example byte for byte, number and header
// texts, escaping, and the grid a browser-grade parser builds for every
// layout the settings allow.
#include <clocale>

#include "report_fixture.h"

namespace tessel::testing {
namespace {

using HtmlTest = AbRegisterTest;

// The expected text pins every byte, down to the uneven spacing ("rowspan = 1" in the head,
// "rowspan=1" in the body) and the missing line break between body rows. A change in the writer
// that a browser would not notice still fails here.
TEST_F(HtmlTest, ClassicExampleByteForByte) {
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS, kind);
  ASSERT_EQ(r->Calculate(), S_OK);
  // The test sets no setting itself, so the flag must already be there; the header cell with the
  // statistic's name in the expected table goes with it.
  EXPECT_TRUE(Impl(r)->Definition().settings & SET_STAT_NAME_COL);
  const std::string want =
      "<table cellspacing=\"0\" class=\"clsReportTable\">\n"
      "<thead><tr>\n"
      "<td rowspan = 1 class = \"clsVarName\">Вид</td>\n"
      "<td class = \"clsStatName\">Количество</td>\n"
      "</tr>\n"
      "</thead>\n"
      "<tbody><tr>\n"
      "<td rowspan=1 class = \"clsValNameRow\">A</td>\n"
      "<td class = \"clsDataName\">3</td>\n"
      "</tr>"
      "<tr>"
      "<td rowspan=1 class = \"clsValNameRow\">B</td>\n"
      "<td class = \"clsDataName\">2</td>\n"
      "</tr>"
      "</tbody>\n"
      "</table>\n";
  // Starting from a failure code makes the S_OK check prove that Html stored the result of the
  // call.
  HRESULT hr = E_FAIL;
  EXPECT_EQ(Html(r, &hr), want);
  EXPECT_EQ(hr, S_OK);
}

TEST_F(HtmlTest, NothingToWrite) {
  ComPtr<IKSReport> r = NewReport(m1);
  // A non-null dummy pointer, so the nullptr check shows that the out parameter is overwritten
  // even when no variable was placed. It must never be read or freed.
  BSTR html = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(r->GetHTMLReport(&html), KS_S_EMPTY_ARGUMENT);
  EXPECT_EQ(html, nullptr);
}

TEST_F(HtmlTest, NumbersUseThePointAndThePrecision) {
  MemoryVariable* x = ds.AddVariable(1, 2, VT_DOUBLE, u"x");
  x->SetDouble(1, 2);
  x->SetDouble(2, 3);
  x->SetDouble(4, 1);
  // With a null name setlocale only queries. A later call may overwrite the text it returns, so
  // the name is copied before the locale changes.
  const char* saved = std::setlocale(LC_ALL, nullptr);
  const std::string restore = saved ? saved : "C";
  // If the locale is not installed, setlocale returns null and changes nothing; the test then
  // checks the digits without having met a decimal comma.
  std::setlocale(LC_ALL, "ru_RU.utf8");  // a comma locale, where installed
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS, kind);
  r->SetVariable(RF_STAT, x);
  r->SetStatistics(STAT_AVER | STAT_SHARE);
  r->SetPrecision(1);
  ASSERT_EQ(r->Calculate(), S_OK);
  std::string html = Html(r);
  // A: share 2 of 3 with data, mean 2.5 (statistics in ascending id).
  EXPECT_NE(html.find("<td class = \"clsDataName\">66.7%</td><td class = \"clsDataName\">2.5</td>"), std::string::npos)
      << html;
  // There is no second Calculate: the precision is applied when the table is written, so the same
  // results come out with other decimals.
  r->SetPrecision(2);
  html = Html(r);
  // B has data on one of its two records: share 1 of 2, mean 1.
  EXPECT_NE(html.find("<td class = \"clsDataName\">50.00%</td><td class = \"clsDataName\">1.00</td>"),
            std::string::npos)
      << html;
  std::setlocale(LC_ALL, restore.c_str());
}

TEST_F(HtmlTest, RowPercentOfAMissingOrZeroTotal) {
  MemoryVariable* c = ds.AddVariable(1, 2, VT_SELECT | VT_STRING, u"c");
  Dict(c, {{1, "x"}, {2, "y"}});
  // Code 2 (y) occurs on record 4 only, which is not in A, so the cell A/y does not exist.
  for (LONG i = 1; i <= 4; ++i) c->SetLong(i, i == 4 ? 2 : 1);
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS | RF_OUT_TOTAL, kind);
  r->SetVariable(RF_COLUMNS | RF_OUT_TOTAL, c);
  r->SetSettings(SET_PER_ROW);
  ASSERT_EQ(r->Calculate(), S_OK);
  const HtmlGrid g = ParseHtmlGrid(Html(r));
  // Fatal, because a grid that was never parsed would make the checks below meaningless.
  ASSERT_TRUE(g.ran);
  EXPECT_TRUE(g.errors.empty()) << g.Dump();
  ASSERT_TRUE(g.Rectangular()) << g.Dump();
  // Row A: x 3 (100%), y no cell; the percentage of a missing cell is " - ".
  bool sawDash = false, sawHundred = false;
  // Cells are found by class rather than position, so the test does not depend on where the
  // percentages stand in the grid.
  for (const auto& row : g.rows)
    for (const auto& cell : row)
      if (cell.cls == "clsRowPerName") {
        sawDash = sawDash || cell.text == "-";
        sawHundred = sawHundred || cell.text == "100.00%";
      }
  EXPECT_TRUE(sawDash) << g.Dump();
  EXPECT_TRUE(sawHundred) << g.Dump();
}

TEST_F(ReportTest, HeaderTexts) {
  MemoryMatrix* m = ds.AddMatrix(1);
  m->AddRecords(3);
  MemoryVariable* flag = ds.AddVariable(1, 1, VT_LONG, u"Флаг");
  // The flag is set on record 1 only, so record 2 falls into its empty element. Record 3 has no
  // value at all, and since the date and the text are placed without RF_OUT_EMPTY, it adds none of
  // the headers expected below.
  flag->SetLong(1, 1);
  MemoryVariable* when = ds.AddVariable(1, 2, VT_DATETIME, u"Дата");
  when->SetDate(1, 36526);  // 01.01.2000
  when->SetDate(2, 36527);
  MemoryVariable* amount = ds.AddVariable(1, 3, VT_DOUBLE, u"Сумма");
  amount->SetDouble(1, 1.5);
  MemoryVariable* text = ds.AddVariable(1, 4, VT_SELECT | VT_STRING, u"Текст");
  text->AddValue(1, u"<b>&\"ой\"</b>");
  text->SetLong(1, 1);
  text->SetLong(2, 1);
  ComPtr<IKSReport> r = NewReport(m);
  r->SetVariable(RF_ROWS | RF_BOOL | RF_OUT_EMPTY | RF_OUT_TOTAL, flag);
  r->SetVariable(RF_ROWS, when);
  r->SetVariable(RF_COLUMNS | RF_OUT_TOTAL | RF_OUT_EMPTY, amount);
  r->SetVariable(RF_COLUMNS, text);
  // The names belong to one variable: amount shows these two, while flag keeps the default texts
  // that are checked at the end.
  r->SetTotalName(amount, B("Итого"));
  r->SetEmptyName(amount, B("—"));
  r->SetPrecision(3);
  ASSERT_EQ(r->Calculate(), S_OK);
  _bstr_t h;
  ASSERT_EQ(r->GetRowHeader(1, h.GetAddress()), S_OK);
  EXPECT_EQ(Utf8(h.View()), "Да; 01.01.2000");
  // Row indexes start at 1, so 0 is refused.
  EXPECT_EQ(r->GetRowHeader(0, h.GetAddress()), KS_E_BAD_INDEX);
  LONG cols = 0;
  r->GetColCount(&cols);
  std::vector<std::string> headers;
  for (LONG i = 1; i <= cols; ++i) {
    r->GetColHeader(i, h.GetAddress());
    headers.push_back(Utf8(h.View()));
  }
  // The first column variable runs through value, empty and total, each joined with the text by ";
  // ". The precision of 3 turns 1.5 into "1.500". These header strings keep the raw markup;
  // escaping belongs to the HTML alone.
  EXPECT_EQ(headers, (std::vector<std::string>{"1.500; <b>&\"ой\"</b>", "—; <b>&\"ой\"</b>", "Итого; <b>&\"ой\"</b>"}));
  const std::string html = Html(r);
  EXPECT_NE(html.find("&lt;b&gt;&amp;&quot;ой&quot;&lt;/b&gt;"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
  // The empty element of a yes/no variable reads "Нет".
  LONG rows = 0;
  r->GetRowCount(&rows);
  r->GetRowHeader(rows, h.GetAddress());
  EXPECT_EQ(Utf8(h.View()), "Всего; 02.01.2000");
  // The tag brackets on both sides demand the whole cell text, so a cell reading "Нет данных"
  // would not do.
  EXPECT_NE(html.find(">Нет</td>"), std::string::npos) << html;
}

// Every layout the settings allow, read by html5lib: no parse error, every
// row equally wide, spans at least 1, and exactly one data cell class per
// data column position.
TEST_F(ReportTest, EveryLayoutIsARectangularGrid) {
  MemoryMatrix* m = ds.AddMatrix(1);
  m->AddRecords(12);
  MemoryVariable* a = ds.AddVariable(1, 1, VT_SELECT | VT_STRING, u"a");
  Dict(a, {{1, "a1"}, {2, "a2"}});
  MemoryVariable* b = ds.AddVariable(1, 2, VT_SELECT | VT_STRING, u"b");
  Dict(b, {{1, "b1"}, {2, "b2"}, {3, "b3"}});
  MemoryVariable* c = ds.AddVariable(1, 3, VT_SELECT | VT_STRING, u"c");
  Dict(c, {{1, "c1"}, {2, "c2"}});
  MemoryVariable* e = ds.AddVariable(1, 6, VT_LONG, u"e");
  MemoryVariable* s1 = ds.AddVariable(1, 4, VT_DOUBLE, u"s1");
  MemoryVariable* s2 = ds.AddVariable(1, 5, VT_LONG, u"s2");
  // The data has gaps: c is unset on records 4, 8 and 12, s2 on 5 and 10. Where c is set it has
  // the same code as a, so a1 never meets c2 and crossed tables get missing cells.
  for (LONG i = 1; i <= 12; ++i) {
    a->SetLong(i, 1 + i % 2);
    b->SetLong(i, 1 + i % 3);
    if (i % 4) c->SetLong(i, 1 + i % 2);
    e->SetLong(i, i % 4 ? 7 : 9);
    s1->SetDouble(i, i * 0.5);
    if (i % 5) s2->SetLong(i, i);
  }
  struct Shape {
    int rows, cols, stats;
  };
  // Row variables, then column variables, are taken from axis in order, so rows plus cols must not
  // exceed 4, and stats must not exceed 2.
  const Shape shapes[] = {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1},
                          {0, 2, 1}, {1, 1, 1}, {1, 1, 2}, {0, 0, 1}, {0, 0, 2}, {2, 2, 2}};
  const LONG statSets[] = {STAT_COUNT, STAT_COUNT | STAT_SHARE, STAT_AVER | STAT_ERROR | STAT_MAX};
  const LONG percents[] = {
      SET_ABS,     SET_ABS | SET_PER_ROW, SET_ABS | SET_PER_COL,    SET_ABS | SET_PER_ROW | SET_PER_COL,
      SET_PER_ROW, SET_PER_COL,           SET_PER_ROW | SET_PER_COL};
  const LONG placements[] = {0,
                             SET_STAT_NAME_ROW,
                             SET_STAT_NAME_COL,
                             SET_STATVAR_NAME_ROW,
                             SET_STATVAR_NAME_COL,
                             SET_STAT_NAME_ROW | SET_STATVAR_NAME_COL,
                             SET_STAT_NAME_COL | SET_STATVAR_NAME_ROW,
                             SET_STAT_NAME_ROW | SET_STAT_NAME_COL,
                             SET_STATVAR_NAME_ROW | SET_STATVAR_NAME_COL};
  MemoryVariable* axis[] = {a, b, c, e};
  MemoryVariable* stats[] = {s1, s2};
  std::vector<std::string> tables, labels;
  // 12 shapes, 3 statistic sets, 7 percent modes and 9 placements make 2268 tables.
  for (const Shape& shape : shapes)
    for (LONG st : statSets)
      for (LONG pct : percents)
        for (LONG place : placements) {
          ComPtr<IKSReport> r = NewReport(m);
          int next = 0;
          for (int i = 0; i < shape.rows; ++i)
            r->SetVariable(RF_ROWS | RF_OUT_TOTAL | (i == 0 ? RF_OUT_EMPTY : 0), axis[next++]);
          for (int i = 0; i < shape.cols; ++i) r->SetVariable(RF_COLUMNS | RF_OUT_TOTAL | RF_OUT_EMPTY, axis[next++]);
          for (int i = 0; i < shape.stats; ++i) r->SetVariable(RF_STAT, stats[i]);
          // SET_ABS is cleared first, so that pct alone decides whether absolute values are shown.
          r->ResetSettings(SET_ABS);
          r->SetSettings(pct | place);
          r->SetStatistics(st);
          ASSERT_EQ(r->Calculate(), S_OK);
          HRESULT hr = E_FAIL;
          tables.push_back(Html(r, &hr));
          ASSERT_EQ(hr, S_OK);
          labels.push_back("rows " + std::to_string(shape.rows) + " cols " + std::to_string(shape.cols) + " statvars " +
                           std::to_string(shape.stats) + " stats " + std::to_string(st) + " settings " +
                           std::to_string(pct | place));
        }
  // All tables go to the parser in one call; grids[i] must stay in step with tables[i] and
  // labels[i].
  const std::vector<HtmlGrid> grids = ParseHtmlGrids(tables);
  int bad = 0;
  // Stops after five bad layouts, as each failure prints a whole grid and table.
  for (std::size_t i = 0; i < grids.size() && bad < 5; ++i) {
    const HtmlGrid& g = grids[i];
    const bool ok = g.ran && g.errors.empty() && g.Rectangular();
    if (!ok) {
      ++bad;
      ADD_FAILURE() << labels[i] << "\n" << g.Dump() << tables[i];
    }
  }
}

// Variables are placed but nothing is calculated. Unlike a report without variables, which gives
// KS_S_EMPTY_ARGUMENT, this one must still give a well-formed grid.
TEST_F(HtmlTest, NeverCalculatedReportStillMakesATable) {
  ComPtr<IKSReport> r = NewReport(m1);
  r->SetVariable(RF_ROWS, kind);
  MemoryVariable* other = ds.AddVariable(1, 2, VT_LONG, u"n");
  r->SetVariable(RF_COLUMNS, other);
  const HtmlGrid g = ParseHtmlGrid(Html(r));
  EXPECT_TRUE(g.errors.empty()) << g.Dump();
  EXPECT_TRUE(g.Rectangular()) << g.Dump();
}

}  // namespace
}  // namespace tessel::testing
