// A context's run evaluates its formula a batch of records at a time; the
// result must be exactly that of the record-at-a-time evaluation. The
// oracle here is EvaluateRecord, which evaluates one record on the stack
// machine: the run's bits are the truth of each record's value, and a run
// that fails fails with the code of the first record that fails.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "com/oledate.h"
#include "formula_engine.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"
#include "memory_host.h"
#include "formula_fixture.h"
#include "text/text.h"

namespace tessel::testing {
namespace {

// Cards (matrix 1) with yearly records (matrix 2) and, for each yearly
// record, entries of matrix 3 (some shared). 260 yearly records times
// `scale`: from scale 5 on a run takes several batches, the last one short;
// the last yearly records belong to no card.
//
//   cards:  1 birth year (long, some empty), 2 death date (some empty;
//           card 7's beyond the year 9999), 3 sex (choice 1/2), 4 name
//           (text), 6 weight (double), 25 the yearly records
//   yearly: 1 year, 2 entries (vector to matrix 3), 3 a double, 4 a date,
//           5 a text, 6 a choice, 7 several longs (multi-valued), 15 the card
//   entries of matrix 3: 2 kind (choice 1..5), 3 a long
struct Wide {
  const LONG kCards, kLinked, kLoose;

  explicit Wide(LONG scale = 1) : kCards(40 * scale), kLinked(240 * scale), kLoose(20 * scale) {
    cards = ds.AddMatrix(1);
    ds.AddVariable(1, 1, VT_LONG);
    ds.AddVariable(1, 2, VT_DATETIME);
    ds.AddVariable(1, 3, VT_SELECT | VT_STRING);
    ds.AddVariable(1, 4, VT_STRING);
    ds.AddVariable(1, 6, VT_DOUBLE);
    MemoryVariable* link = ds.AddVariable(1, 25, VT_VALUES_VECTOR | VT_MULTI_DATA, 2);
    years = ds.Matrix(2);
    ds.AddVariable(2, 1, VT_LONG);
    MemoryVariable* entries = ds.AddVariable(2, 2, VT_VALUES_VECTOR | VT_MULTI_DATA, 3);
    ds.AddVariable(2, 3, VT_DOUBLE);
    ds.AddVariable(2, 4, VT_DATETIME);
    ds.AddVariable(2, 5, VT_STRING);
    ds.AddVariable(2, 6, VT_SELECT | VT_STRING);
    ds.AddVariable(2, 7, VT_LONG | VT_MULTI_DATA);
    ds.AddBackLink(2, 15);
    ds.AddVariable(3, 2, VT_SELECT | VT_STRING);
    ds.AddVariable(3, 3, VT_LONG);

    std::uint32_t seed = 12345;
    auto next = [&](std::uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    cards->AddRecords(kCards);
    for (LONG c = 1; c <= kCards; ++c) {
      MemoryMatrix* m = cards;
      if (c % 9 != 0) m->Var(1)->SetLong(c, 1930 + static_cast<LONG>(next(80)));
      if (c % 3 == 0) m->Var(2)->SetDate(c, D(2016 + static_cast<int>(next(10)), 1 + static_cast<int>(next(12)), 5));
      if (c % 11 != 0) m->Var(3)->SetLong(c, 1 + static_cast<LONG>(next(2)));
      m->Var(4)->SetText(c, c % 2 ? u"Иванова" : u"Петров");
      if (c % 4 != 0) m->Var(6)->SetDouble(c, 40 + next(80) / 2.0);
    }
    cards->Var(2)->SetDate(7, 2958466.5);  // past 31.12.9999: Year() fails
    // Yearly records: card c gets 6 of them (years in order).
    for (LONG c = 1; c <= kCards; ++c) {
      const LONG first = ds.AddLinked(link, c, kLinked / kCards);
      for (LONG r = first; r < first + kLinked / kCards; ++r) years->Var(1)->SetLong(r, 2014 + (r - first) * 2);
    }
    years->AddRecords(kLoose);
    const LONG n = years->RecordCount();
    for (LONG r = 1; r <= n; ++r) {
      if (r <= kLinked && r % 17 == 0) years->Var(1)->Clear(r);
      if (r > kLinked && r % 2) years->Var(1)->SetLong(r, 2020);
      if (r % 5 != 0) years->Var(3)->SetDouble(r, next(100) / 10.0);
      if (r % 7 != 0) years->Var(4)->SetDate(r, D(2014 + static_cast<int>(next(12)), 2, 1 + static_cast<int>(next(27))));
      if (r % 6 != 0) years->Var(5)->SetText(r, r % 4 ? u"abc" : u"x");
      if (r % 8 != 0) years->Var(6)->SetLong(r, 1 + static_cast<LONG>(next(3)));
      if (r % 10 == 3) years->Var(7)->SetLongs(r, {1, 2});
      else if (r % 10 != 4) years->Var(7)->SetLongs(r, {static_cast<LONG>(next(6))});
      // 0 to 3 entries; every fourth record shares the entries before it.
      if (r % 4 == 0 && r > 1) {
        FormulaCell previous;
        entries->ReadCell(r - 1, &previous);
        ds.Link(entries, r, std::vector<LONG>(previous.longs, previous.longs + previous.count));
      } else {
        const LONG k = static_cast<LONG>(next(4));
        if (k) {
          const LONG e = ds.AddLinked(entries, r, k);
          MemoryMatrix* m3 = ds.Matrix(3);
          for (LONG i = e; i < e + k; ++i) {
            if (i % 13 != 0) m3->Var(2)->SetLong(i, 1 + static_cast<LONG>(next(5)));
            m3->Var(3)->SetLong(i, static_cast<LONG>(next(50)));
          }
        }
      }
    }
  }

  MemoryDataset ds;
  MemoryMatrix* cards;
  MemoryMatrix* years;
};

struct Expected {
  HRESULT hr = S_OK;
  std::vector<bool> bits;
};

// Record by record on the stack machine.
Expected Oracle(MemoryMatrix* m, const std::u16string& formula) {
  Expected e;
  CFormulaEngine engine;
  FormulaType type;
  e.hr = engine.CompileFormula(m, nullptr, formula, &type);
  if (e.hr != S_OK) return e;
  for (LONG r = 1; r <= m->RecordCount(); ++r) {
    FormulaResult v;
    const HRESULT hr = engine.EvaluateRecord(r, &v);
    if (hr != S_OK) {
      e.hr = hr;
      return e;
    }
    e.bits.push_back(v.kind == FormulaResult::kBool ? v.boolean : v.kind != FormulaResult::kEmpty);
  }
  return e;
}

// The run against the oracle; the number of records selected, or -1.
int CheckRun(MemoryMatrix* m, const std::u16string& formula) {
  const std::string name = text::Utf16ToUtf8(formula);
  const Expected e = Oracle(m, formula);
  const LONG n = m->RecordCount();
  MemoryContext context(formula, (static_cast<std::size_t>(n) + 31) / 32);
  CFormulaEngine engine;
  const HRESULT hr = engine.CalculateContext(m, &context, true);
  EXPECT_EQ(hr, e.hr) << name;
  if (hr != S_OK || e.hr != S_OK) {
    EXPECT_EQ(context.stores, 0) << name;
    return -1;
  }
  int selected = 0, wrong = 0;
  for (LONG r = 1; r <= n; ++r) {
    selected += context.Bit(r);
    if (context.Bit(r) != e.bits[r - 1] && wrong++ < 3) ADD_FAILURE() << name << ": record " << r;
  }
  return selected;
}

const char16_t* const kFormulas[] = {
    // Columns of the run matrix: no data, doubles, dates, choices, texts.
    u"@1 = 2020",
    u"2016 <= @1 <= 2020",
    u"2016 < @1 < 2020",
    u"2020 >= @1 > 2016",
    u"2022 > @1 >= 2016",
    u"@1 ^= 2020",
    u"@1 < 2016",
    u"@1 <= 2016",
    u"2 < @3 <= 7.5",
    // Longs against constants that are no whole numbers, or beyond every long.
    u"@1 > 2016.5",
    u"@1 = 2016.5",
    u"@1 ^= 2016.5",
    u"2015.5 < @1 <= 2020.2",
    u"2014.5 <= @1 < 2018.5",
    u"@1 >= 5e10",
    u"@1 < 5e10",
    u"@1 > -5e10",
    u"@1 ^= 5e10",
    u"(@1 >= 2018) & (@3 > 5)",
    u"@3 + @1 > 2025",
    u"@3 / (@1 - 2020) > 1",  // division by zero: no data
    u"(-@3 < -4) | (@1 = 2014)",
    u"@3",                     // a number selects where it has data
    u"@6{1,2}",
    u"@6{#}",
    u"^@6{1}",
    u"@4 > dt(01.06.2020)",
    u"Year(@4) = @1",
    u"@4 = \"01.02.2018\"",  // a date against a text compares as dates
    u"@5 = \"abc\"",
    // Comparisons with a load on their right.
    u"@15.1 + 80 < @1",
    u"\"01.02.2018\" = @4",
    u"@3 * 300 >= @1",
    u"dt(01.06.2020) ^= @4",
    u"\"abc\" = @5",
    u"Year(@4) ^= @1",  // no data on the left, and on the right
    u"(@5 ^= \"x\") & (@1 > 2016)",
    // Conditionals, with and without else, nested.
    u"if @1 = 2020 then @3 > 5",
    u"if @6{1} then @3 > 5 else @1 = 2016",
    u"if @6{1} then (if @3 > 5 then @1 > 2016 else @6{#}) else ^@6{2}",
    u"if @3 > 100 then @1 = 1",  // no record takes the branch
    // A conditional that is the whole formula: its truth per record, a
    // constant branch with no value per record; 0 and an empty text are
    // true, no data false.
    u"if @1 = 2020 then 1",
    u"if @6{1} then 0 else @3",
    u"if @3 > 5 then \"\" else @15.3{2}",
    u"if @1 > 2018 then @3 else @5",
    u"if @6{#} then @15.1 else @2.2{1}",
    u"if @1 = 2020 then (if @3 > 5 then 1) else 0",
    u"if Year(@15.2) = @1 then 1 else @1 < 2016",
    // A comparison with a load as the condition: the lanes split at once.
    u"if @15.1 + 60 < @1 then @6{1} else @3 > 5",
    u"if dt(01.06.2020) < @4 then @1 > 2016",
    u"if \"abc\" = @5 then @1 = 2016 else @3 > 5",
    // Paths to the card: empty back links, texts, dates of the card.
    u"@15.3{2}",
    u"@15.3{#}",  // true for the records without a card
    u"^@15.3{1,2}",
    u"@15.1 < 1960",
    u"if Year(@15.2) = @1 then @15.3{1}",
    u"(@15.4 = \"Иванова\") & (@1 = 2016)",
    u"DiffDays(@4, @15.2) < 0",
    u"@15.6 * 2 > 100",
    u"@1 - @15.1 >= 80",
    // A function of the card's value, evaluated once per card.
    u"Month(@15.2) = 3",
    u"Sqrt(@15.1) + Ln(@15.6) > 48",
    u"if Year(@15.2) ^= @1 then Year(@15.2) > 2020",
    // Paths to the entries (several linked records, shared ones, none).
    u"@2.2{1}",
    u"@2.2{#}",
    u"^@2.2{3} & (@1 = 2018)",
    // List functions over the entries, and over the values of one record.
    u"Max(@2.3) > 10",
    u"Min(@2.3) < 10",
    u"Sum(@2.3) > 40",
    u"Mid(@2.3) < 25",
    u"First(@2.3) = Last(@2.3)",
    // Two list functions over one path: its parts taken once per batch.
    u"if Min(@2.3) >= 10 then Max(@2.3) <= 40",
    u"Sum(@2.3) > Mid(@2.3) * 2",
    u"if First(@2.3) < 25 then Last(@2.3) > Min(@2.3) else Max(@2.3) ^= Sum(@2.3)",
    u"Sum(@7) > 2",
    u"Max(@2(@3 + 1)) > 30",
    u"@2.2{2} & @15.3{1}",
    u"(@1 = 2016) & @15.3{1}",  // the path skipped where the year decides
    u"@6{3} | @15.3{2}",
    u"(@2.2{1} | @2.2{2}) & ^(@6{#})",
    // Truths combined as masks, around conditionals whose branch ends with
    // "&", "|" or "^" (the conditional's value, not the branch's operator).
    u"if @6{1} then @3 > 5 else (@1 > 2016) & @2.2{1}",
    u"^(if @6{1} then @3 > 5 else ^@2.2{1})",
    u"(if @1 = 2020 then @6{1}) | ^@15.3{1}",
    u"if @6{2} then @2.2{1} | @15.3{1} else ^^@6{3}",
    u"^(@15.3{2} & @2.2{#}) | (2016 <= @1 <= 2018)",
    u"^^@6{2} & ^(@3 > 4) | (@15.1 < 1950)",
    u"(Max(@2.3) > 10) & (@3 ^= 2) & ^(@5 = \"abc\")",
    // Chained comparisons whose middle is no single load: the first
    // comparison keeps its right operand for the second.
    u"2016 <= @1 + 0 <= 2020",
    u"@3 < @1 - 2010 <= 8",          // a load on the left
    u"2 < @3 <= @1 - 2012",          // the last operand a sum
    u"@3 <= @1 - 2010 < @3 * 2",     // the middle between two loads
    u"0 <= @1 - @15.1 <= 60",        // a card's cell in the middle
    u"@15.1 + 60 < @1 <= 2019",      // a load in the middle after a card's value
    u"1960 <= @15.1 < @1 - 40",      // the card's cell alone in the middle
    u"0 < @3 / (@1 - 2020) < 5",     // no data in the middle (division by zero)
    u"dt(01.01.2016) <= @4 < @15.2",  // dates, the card's on the right
    u"\"01.01.2017\" <= @4 <= \"01.01.2019\"",  // dates against texts
    u"5 < Last(@2.3) <= 30",
    u"10 <= Max(@2.3) - Min(@2.3) < 25",
    u"@6{1} & (10 <= Max(@2.3) <= 40)",
    u"^(2 <= @3 + 0 < 7.5) | @6{#}",
    u"if @6{1} then 10 <= @3 * 2 <= 12 else 2016 < @1 + 0 <= 2018",
    u"if 2016 <= @1 + 0 <= 2018 then @3 > 5",
    u"if @1 = 2018 then (0 <= @1 - Year(@15.2) <= 2)",
    u"(5 < Sum(@2.3) <= 60) & (@1 >= 2016) | ^@15.3{1}",
    // A call of two arguments.
    u"Pow(@3, 2) > 20",
    // Failures: the card's date beyond 9999 fails Year() for its records.
    u"Year(@15.2) > 2000",
    u"if @15.1 > 1990 then Year(@15.2) > 2000",
    u"2000 < Year(@15.2) <= 2100",
    u"if @6{1} then 2000 < Year(@15.2) + 0 <= @1",
};

TEST(FormulaBatch, ContextRunsAgreeWithRecordByRecord) {
  Wide w;
  for (const char16_t* f : kFormulas) {
    FormulaType type;
    CFormulaEngine engine;
    EXPECT_EQ(engine.CompileFormula(w.years, nullptr, f, &type), S_OK) << text::Utf16ToUtf8(f);
    CheckRun(w.years, f);
  }
  EXPECT_GT(CheckRun(w.years, u"@1 >= 2016"), 100);
  // The cards: a run of 40 records, one step each.
  for (const char16_t* f : {u"@3{2} & (@1 < 1970)", u"Max(@25.1) > 2020", u"if @2 > dt(01.01.2020) then @3{1}",
                            u"if Min(@25.1) >= 2016 then Max(@25.1) <= 2022", u"Sum(@25.3) > 30"})
    CheckRun(w.cards, f);
}

// Cells served in short runs (as a variable loaded in blocks gives them) or
// only one by one change nothing.
TEST(FormulaBatch, CellsInShortRunsOrOneByOne) {
  for (LONG run : {LONG{7}, LONG{1}, LONG{-1}}) {
    Wide w;
    for (LONG code : {1, 2, 3, 4, 6, 15}) w.years->Var(code)->SetColumnRun(run);
    w.cards->Var(1)->SetColumnRun(run);
    if (run == 1) w.ds.Matrix(3)->Var(2)->SetColumnRun(run);  // the entries' kinds not all at once
    for (const char16_t* f : kFormulas) CheckRun(w.years, f);
  }
}

// A card's value (or a function of it) compared with a cell of the record
// ("Year(@15.21) = @1") is taken once per card and compared where the
// record's cells are: every comparison, numbers and no data on either
// side, dates, texts and several values, as the condition of a conditional
// and not, with the record's cells in runs of every length. Card 7's death
// date is cleared so that Year() fails nowhere and every bit is compared.
TEST(FormulaBatch, CardValueAgainstRecordCell) {
  const char16_t* const formulas[] = {
      u"Year(@15.2) = @1",
      u"(Year(@15.2) ^= @1) & (@3 > 2)",
      u"Year(@15.2) < @1",
      u"Year(@15.2) >= @1",
      u"if Year(@15.2) = @1 then @15.3{1}",
      u"if Year(@15.2) ^= @1 then @15.3{2} else @3 > 5",
      u"if Year(@15.2) <= @1 then 1 else @6{#}",
      u"if Year(@15.2) > @1 then @15.3{1}",
      u"@15.1 <= @1",     // the card's number itself, no data among both
      u"if @15.1 + 0 < @1 then 1",
      u"@15.6 ^= @3",     // doubles against doubles
      u"if @15.6 / 10 > @3 then @15.3{2}",
      u"if Sqrt(@15.6) > @3 then @15.3{2}",
      u"@15.2 < @4",      // a date against dates
      u"if @15.2 >= @4 then @15.3{1}",
      u"if Month(@15.2) = @6 then 1",
      u"Sqrt(@15.1) = @1",  // a card's value that is no whole number against longs
      u"if Sqrt(@15.1) ^= @1 then @15.3{1}",
      u"if Year(@15.2) = @1 then @15.3{2} else 1",  // both branches' lanes
      u"@15.4 = @5",      // texts: the ordinary path
  };
  // Card 7's death date beyond the year 9999 fails Year() for its records
  // (records 37 to 42), where record by record evaluates it.
  const struct {
    const char16_t* formula;
    bool fails;
  } failing[] = {
      {u"Year(@15.2) = @1", true},
      {u"if Year(@15.2) < @1 then 1", true},
      {u"if @1 > 2016 then Year(@15.2) = @1", true},
      {u"if @1 = 2015 then Year(@15.2) = @1", false},  // no record takes the branch
  };
  // With more cards than records (400 more, without records), each card's
  // value is taken as its records come; otherwise looked up in a table of
  // every card's value.
  for (LONG run : {LONG{0}, LONG{7}, LONG{1}, LONG{-1}}) {
    for (bool moreCards : {false, true}) {
      Wide w;
      w.cards->Var(2)->Clear(7);
      if (moreCards) w.cards->AddRecords(400);
      for (LONG code : {1, 3, 4, 6}) w.years->Var(code)->SetColumnRun(run);
      for (const char16_t* f : formulas) {
        EXPECT_EQ(Oracle(w.years, f).hr, S_OK) << text::Utf16ToUtf8(f);
        CheckRun(w.years, f);
      }
      Wide bad;
      if (moreCards) bad.cards->AddRecords(400);
      for (LONG code : {1, 3, 4, 6}) bad.years->Var(code)->SetColumnRun(run);
      for (const auto& c : failing) {
        EXPECT_EQ(Oracle(bad.years, c.formula).hr, c.fails ? KS_E_FORMULA_EVAL : S_OK)
            << text::Utf16ToUtf8(c.formula);
        CheckRun(bad.years, c.formula);
      }
      // The cards' cells not all in memory at once: the ordinary path.
      w.cards->Var(2)->SetColumnRun(run == 0 ? 5 : run);
      w.cards->Var(1)->SetColumnRun(run == 0 ? 5 : run);
      for (const char16_t* f : formulas) CheckRun(w.years, f);
    }
  }
  EXPECT_GT(CheckRun(Wide().years, u"@15.1 < @1"), 100);
}

// The table of every card's value is kept from one run to the next while
// the cards' cells are the same: a later run over changed cells (other
// dates, dates cleared, a date Year() fails on, more cards, a value of the
// other column) or with another function gives what record by record gives
// on the new cells, never the kept table's answer.
TEST(FormulaBatch, KeptCardTableFollowsTheCards) {
  const char16_t* const formulas[] = {
      u"Year(@15.2) = @1",
      u"if Year(@15.2) = @1 then @15.3{1}",
      u"Month(@15.2) = @6",  // the same cells, another function
      u"if Sqrt(@15.6) > @3 then @15.3{2}",
  };
  for (LONG scale : {LONG{1}, LONG{6}}) {
    Wide w(scale);
    w.cards->Var(2)->Clear(7);
    auto counts = [&] {
      std::vector<int> n;
      for (const char16_t* f : formulas) n.push_back(CheckRun(w.years, f));
      return n;
    };
    const std::vector<int> first = counts();
    EXPECT_EQ(counts(), first);  // the same cells: the same answers
    EXPECT_GT(first[0], 0);
    // Every card dead in 2016: more records of the year of death.
    for (LONG c = 1; c <= w.kCards; ++c) w.cards->Var(2)->SetDate(c, D(2016, 2, 5));
    const std::vector<int> all2016 = counts();
    EXPECT_GT(all2016[0], first[0]);
    EXPECT_NE(all2016[2], first[2]);
    // One card's date moved to a year none of its records has (card 2's
    // records are of the even years): its record of 2016 drops out.
    w.cards->Var(2)->SetDate(2, D(2015, 2, 5));
    EXPECT_EQ(counts()[0], all2016[0] - 1);
    // No dates at all: only the records without a year (no data equals no
    // data) remain.
    for (LONG c = 1; c <= w.kCards; ++c) w.cards->Var(2)->Clear(c);
    const int none = counts()[0];
    EXPECT_LT(none, first[0]);
    // A date Year() fails on: the run fails as record by record does.
    w.cards->Var(2)->SetDate(7, 2958466.5);
    EXPECT_EQ(Oracle(w.years, formulas[0]).hr, KS_E_FORMULA_EVAL);
    EXPECT_EQ(CheckRun(w.years, formulas[0]), -1);
    w.cards->Var(2)->Clear(7);
    EXPECT_EQ(counts()[0], none);
    // Other weights.
    for (LONG c = 1; c <= w.kCards; ++c) w.cards->Var(6)->SetDouble(c, 1);
    EXPECT_NE(counts()[3], first[3]);
    // More cards, then the dates back: the first answers again.
    w.cards->AddRecords(3);
    counts();
    Wide again(scale);
    for (LONG c = 1; c <= w.kCards; ++c) {
      FormulaCell cell;
      again.cards->Var(2)->ReadCell(c, &cell);
      if (cell.count) w.cards->Var(2)->SetDate(c, cell.doubles[0]);
      again.cards->Var(6)->ReadCell(c, &cell);
      if (cell.count) w.cards->Var(6)->SetDouble(c, cell.doubles[0]);
      else w.cards->Var(6)->Clear(c);
    }
    w.cards->Var(2)->Clear(7);
    EXPECT_EQ(counts(), first);
    // A record whose back link points past the cards fails there, with the
    // table kept or not.
    for (const char16_t* f : {u"Year(@15.2) = @1", u"Year(@15.2) ^= @1", u"if Year(@15.2) = @1 then @15.3{1}"}) {
      Wide past(scale);
      past.cards->Var(2)->Clear(7);
      past.years->Var(15)->SetLong(200, 999);
      EXPECT_EQ(Oracle(past.years, f).hr, KS_E_BAD_INDEX) << text::Utf16ToUtf8(f);
      CheckRun(past.years, f);
      CheckRun(past.years, f);
    }
  }
}

// "if Min(P) >= c then Max(P) <= d" over the cards takes both list
// functions in one pass per card: every comparison, either function first,
// constants that are no whole numbers, cards without yearly records or
// without years, over one batch and several; and where that form does not
// serve (doubles, an else branch that is true, another path, yearly records
// outside the combination, links read in short runs) the ordinary way. A
// link past the yearly records fails as record by record.
TEST(FormulaBatch, LeastAndGreatestOfOnePathInOnePass) {
  const char16_t* const formulas[] = {
      u"if Min(@25.1) <= 2014 then Max(@25.1) >= 2024",
      u"if Max(@25.1) > 2020 then Min(@25.1) < 2016",
      u"if Min(@25.1) = 2014 then Max(@25.1) ^= 2024",
      u"if Min(@25.1) ^= 2014 then Max(@25.1) = 2024",
      u"if Min(@25.1) ^= 2014 then Max(@25.1) ^= 2030",  // no data on either side
      u"if Max(@25.1) <= 2016.5 then Max(@25.1) > 2013.5",
      u"if Min(@25.1) >= 2016 then Min(@25.1) <= 2022",
      u"if Min(@25.3) >= 2 then Max(@25.3) <= 8",            // doubles
      u"if Min(@25.1) >= 2016 then Max(@25.1) <= 2022 else 1",  // the else branch counts
      u"if Min(@25.1) >= 2016 then Max(@25.3) <= 8",          // another load
  };
  for (LONG scale : {LONG{1}, LONG{30}}) {
    for (LONG run : {LONG{0}, LONG{7}}) {
      Wide w(scale);
      // Cards without yearly records, and cards whose records have no year.
      w.cards->AddRecords(5);
      for (LONG r = 1; r <= 6; ++r) w.years->Var(1)->Clear(r);  // card 1's
      if (run) w.cards->Var(25)->SetColumnRun(run);
      std::vector<int> counts;
      for (const char16_t* f : formulas) counts.push_back(CheckRun(w.cards, f));
      EXPECT_GT(counts[0], 0);
      EXPECT_GT(counts[4], 5);  // the cards without years among them
      // Every year moved on: other answers.
      for (LONG r = 1; r <= w.kLinked; ++r) w.years->Var(1)->SetLong(r, 2012 + r % 3);
      EXPECT_NE(CheckRun(w.cards, formulas[0]), counts[0]);
      // Yearly records outside the combination.
      std::vector<LONG> current;
      for (LONG r = 1; r <= w.years->RecordCount(); r += 2) current.push_back(r);
      w.years->SetCurrent(current);
      for (const char16_t* f : formulas) CheckRun(w.cards, f);
      w.years->SetAllCurrent();
      // A link to no yearly record.
      w.ds.Link(w.cards->Var(25), w.kCards + 2, {1, w.years->RecordCount() + 50});
      EXPECT_EQ(Oracle(w.cards, formulas[0]).hr, KS_E_BAD_INDEX);
      for (const char16_t* f : formulas) CheckRun(w.cards, f);
    }
  }
}

// A failing read stops the run with its code only where record by record
// reads that cell: in a branch not taken, or on the skipped side of "&",
// a failure the stack machine would not meet must not appear, and one it
// would meet must not be hidden.
TEST(FormulaBatch, FailuresSurfaceWhereRecordByRecordMeetsThem) {
  const struct {
    LONG variable, record;
    const char16_t* formula;
    HRESULT hr;
  } cases[] = {
      {3, 150, u"@3 > 5", E_FAIL},
      {3, 150, u"(@1 = 2016) & (@3 > 5)", E_FAIL},  // evaluated for every record
      {6, 150, u"(@1 = 2016) & @6{1}", E_FAIL},   // record 150 is no 2016: not skipped
      {6, 150, u"@6{1} | (@1 > 0)", E_FAIL},
      {3, 150, u"if @1 = 2016 then @3 > 5", S_OK},  // record 150 takes no branch
      {3, 150, u"if @1 = 2016 then 1 else @3 > 5", E_FAIL},
      {1, 150, u"if @15.1 + 60 < @1 then @15.3{1}", E_FAIL},  // the condition's load
      {1, 150, u"if @3 < @1 then @6{1}", E_FAIL},
      {15, 250, u"@15.3{1}", E_FAIL},
      {15, 30, u"(@1 = 2) & @15.3{1}", E_FAIL},
      // A card's value against the record's cell: the cell is read for
      // every record, a branch's only for the records that take it.
      {1, 150, u"if @15.1 >= @1 then @15.3{1}", E_FAIL},
      {1, 150, u"@15.1 < @1", E_FAIL},
      {3, 150, u"if @15.1 + 2000 <= @1 then @3 > 5", S_OK},
      {3, 150, u"if @15.1 > @1 then @6{1} else @3 > 5", E_FAIL},
      {15, 150, u"if @15.1 > @1 then 1", E_FAIL},
  };
  for (const auto& c : cases) {
    Wide w;
    w.years->Var(c.variable)->FailReadAt(c.record, E_FAIL);
    const Expected e = Oracle(w.years, c.formula);
    EXPECT_EQ(e.hr, c.hr) << text::Utf16ToUtf8(c.formula);
    CheckRun(w.years, c.formula);
  }
  // A record whose back link points past the cards fails on the path to its
  // card; the path is not skipped for it even where "&" is already false.
  for (const char16_t* f : {u"(@1 = 1) & @15.3{2}", u"(@1 > 0) | @15.3{2}", u"@15.3{2}"}) {
    Wide w;
    w.years->Var(15)->SetLong(255, 999);
    EXPECT_EQ(Oracle(w.years, f).hr, KS_E_BAD_INDEX) << text::Utf16ToUtf8(f);
    CheckRun(w.years, f);
  }
  // Two failures: the run reports the first record's, as record by record.
  Wide w;
  w.years->Var(3)->FailReadAt(180, E_FAIL);
  w.years->Var(6)->FailReadAt(120, E_ACCESSDENIED);
  CheckRun(w.years, u"(@3 > 5) & @6{1}");
}

// A run after the data changed, records were added or the combination
// changed sees the new state: nothing of an earlier run is kept.
TEST(FormulaBatch, LaterRunsSeeChangedData) {
  Wide w;
  const std::u16string formula = u"if Year(@15.2) = @1 then @15.3{1} else @2.2{1} & (@3 > 2)";
  CheckRun(w.years, formula);
  w.cards->Var(3)->SetLong(3, 1);
  w.cards->Var(3)->SetLong(4, 2);
  w.cards->Var(2)->SetDate(6, D(2018, 3, 1));
  for (LONG r = 1; r <= 60; ++r) w.years->Var(3)->SetDouble(r, 9);
  w.ds.Matrix(3)->Var(2)->SetLong(1, 1);
  CheckRun(w.years, formula);
  // More records: a batch boundary moves.
  const LONG added = w.years->AddRecords(45);
  for (LONG r = added; r < added + 45; ++r) w.years->Var(1)->SetLong(r, 2000 + r % 30);
  CheckRun(w.years, formula);
  CheckRun(w.years, u"@1 > 2020");
  // Entries outside the combination are skipped by the paths to them.
  std::vector<LONG> current;
  for (LONG r = 1; r <= w.ds.Matrix(3)->RecordCount(); r += 2) current.push_back(r);
  w.ds.Matrix(3)->SetCurrent(current);
  CheckRun(w.years, u"@2.2{1}");
  CheckRun(w.years, u"@2.2{#} & (@1 > 2016)");
  CheckRun(w.years, u"Sum(@2.3) > 20");
  CheckRun(w.years, u"Min(@2.3) = Max(@2.3)");
}

// A set test of the linked records ("@2.2{1}") is taken once per run for
// every entry: a run over several batches, entries without data, yearly
// records without entries, entries changed between two runs of the same
// engine, a combination of contexts on the entries set and taken off
// between them, and a link past the entries, which fails as record by
// record.
TEST(FormulaBatch, SetTestOfLinkedRecordsOncePerRun) {
  const char16_t* const formulas[] = {
      u"@2.2{1}", u"@2.2{#}", u"^@2.2{3} & (@1 = 2018)", u"@2.2{2} & @15.3{1}", u"(@2.2{1} | @2.2{2}) & ^(@6{#})",
      u"if @2.2{4,5} then @3 > 2 else @2.2{#}", u"(@1 > 2016) & @2.2{5}",
  };
  Wide w(12);  // 3,120 yearly records: four batches
  MemoryMatrix* entries = w.ds.Matrix(3);
  for (const char16_t* f : formulas) EXPECT_GT(CheckRun(w.years, f), 0) << text::Utf16ToUtf8(f);
  // The same engines run again after each change.
  std::vector<std::unique_ptr<MemoryContext>> contexts;
  std::vector<std::unique_ptr<CFormulaEngine>> engines;
  const LONG n = w.years->RecordCount();
  const auto runAll = [&](const char* when) {
    for (std::size_t i = 0; i < std::size(formulas); ++i) {
      const Expected e = Oracle(w.years, formulas[i]);
      ASSERT_EQ(engines[i]->CalculateContext(w.years, contexts[i].get(), true), e.hr) << when;
      if (e.hr != S_OK) continue;
      int wrong = 0;
      for (LONG r = 1; r <= n; ++r)
        if (contexts[i]->Bit(r) != e.bits[r - 1] && wrong++ < 3)
          ADD_FAILURE() << when << ", " << text::Utf16ToUtf8(formulas[i]) << ": record " << r;
    }
  };
  for (const char16_t* f : formulas) {
    contexts.push_back(std::make_unique<MemoryContext>(f, (static_cast<std::size_t>(n) + 31) / 32));
    engines.push_back(std::make_unique<CFormulaEngine>());
  }
  runAll("first run");
  for (LONG r = 1; r <= entries->RecordCount(); r += 3) entries->Var(2)->SetLong(r, 1 + r % 5);
  for (LONG r = 2; r <= entries->RecordCount(); r += 7) entries->Var(2)->Clear(r);
  runAll("entries changed");
  std::vector<LONG> current;
  for (LONG r = 1; r <= entries->RecordCount(); ++r)
    if (r % 3 != 0) current.push_back(r);
  entries->SetCurrent(current);
  runAll("a combination on the entries");
  entries->SetAllCurrent();
  runAll("the combination taken off");
  // A cell whose one link is to no record counts as one without links;
  // one whose one link is past the entries fails.
  w.years->Var(2)->SetLongs(1500, {0});
  w.years->Var(2)->SetLongs(1501, {-3});
  runAll("one link to no record");
  w.years->Var(2)->SetLongs(1999, {entries->RecordCount() + 1});
  EXPECT_EQ(Oracle(w.years, u"@2.2{1}").hr, KS_E_BAD_INDEX);
  runAll("one link past the entries");
  w.years->Var(2)->SetLongs(1999, {1});
  // A link past the entries fails where record by record reaches it.
  w.years->Var(2)->SetLongs(2000, {1, entries->RecordCount() + 5});
  EXPECT_EQ(Oracle(w.years, u"@2.2{1}").hr, KS_E_BAD_INDEX);
  runAll("a link past the entries");
  for (const char16_t* f : formulas) CheckRun(w.years, f);
}

// The right operand of "&" or "|" evaluated only for the lanes whose result
// it decides (a path to a set test of the card after a test of the record
// or of its entries): the same bits, and a failure the skipped lanes would
// meet record by record (a back link past the cards, a card's cell that
// fails to read) still fails the run; a card's text tested against codes
// is taken the ordinary way. Over
// several batches, with records without a card, yearly records without
// entries, the back links in short runs, and a combination on the entries.
TEST(FormulaBatch, NarrowedRightOperands) {
  const char16_t* const formulas[] = {
      u"@2.2{1} & @15.3{2}",   u"@2.2{#} | @15.3{#}", u"(@1 = 2016) & @15.3{1}", u"@6{2} | @15.3{1,2}",
      u"@2.2{3} & @15.3{#}",   u"(2016 <= @1 <= 2018) | @15.3{2}",
      u"(@2.2{1} | @2.2{2}) & @15.3{2}", u"^(@2.2{4} & @15.3{1})", u"@2.2{1} & @15.4{1}", u"(@1 = 2020) | @15.4{2}",
  };
  for (LONG run : {LONG{0}, LONG{7}}) {
    Wide w(5);  // 1,300 yearly records: two batches, the second short
    w.years->Var(15)->SetColumnRun(run);
    for (const char16_t* f : formulas) EXPECT_GE(CheckRun(w.years, f), 0) << text::Utf16ToUtf8(f);
    std::vector<LONG> current;
    for (LONG r = 1; r <= w.ds.Matrix(3)->RecordCount(); ++r)
      if (r % 4 != 1) current.push_back(r);
    w.ds.Matrix(3)->SetCurrent(current);
    for (const char16_t* f : formulas) CheckRun(w.years, f);
  }
  const struct {
    const char16_t* formula;
    HRESULT hr;
  } failing[] = {
      {u"@2.2{1} & @15.3{2}", KS_E_BAD_INDEX},  // a back link past the cards
      {u"(@1 = 1) & @15.3{2}", KS_E_BAD_INDEX},
      {u"@2.2{#} | @15.3{2}", KS_E_BAD_INDEX},
  };
  for (const auto& c : failing) {
    Wide w(5);
    w.years->Var(15)->SetLong(1250, 9999);
    EXPECT_EQ(Oracle(w.years, c.formula).hr, c.hr) << text::Utf16ToUtf8(c.formula);
    CheckRun(w.years, c.formula);
  }
  // A card's cell that fails to read, for every record that reaches it.
  for (const char16_t* f : {u"@2.2{1} & @15.3{2}", u"(@1 = 1) & @15.3{2}"}) {
    Wide w(5);
    w.cards->Var(3)->FailReadAt(33, E_FAIL);
    EXPECT_EQ(Oracle(w.years, f).hr, E_FAIL) << text::Utf16ToUtf8(f);
    CheckRun(w.years, f);
  }
}

// Whether any back link points past the cards is known from the greatest
// back link, kept from one run to the next while the back links' cells stay
// the same (their serial): a link moved past the cards fails the next run
// as record by record, more cards take it in again (the same links, more
// cards), a cleared link counts as none, and a link past them again fails.
// With the links read in short runs nothing is kept and each batch's links
// are looked at.
TEST(FormulaBatch, KeptGreatestBackLinkFollowsLinksAndCards) {
  const char16_t* const formulas[] = {u"@2.2{1} & @15.3{2}", u"@2.2{#} | @15.3{#}", u"(@1 = 2016) & @15.3{1}"};
  for (LONG run : {LONG{0}, LONG{7}}) {
    Wide w(5);  // 1,300 yearly records: two batches; 1,201 .. 1,300 without a card
    MemoryVariable* back = w.years->Var(15);
    back->SetColumnRun(run);
    const auto runAll = [&](const char* when, HRESULT expected) {
      for (const char16_t* f : formulas) {
        SCOPED_TRACE(std::string(when) + ", " + text::Utf16ToUtf8(f));
        EXPECT_EQ(Oracle(w.years, f).hr, expected);
        const int selected = CheckRun(w.years, f);
        if (expected == S_OK) {
          EXPECT_GT(selected, 0);
        }
      }
    };
    runAll("first run", S_OK);
    runAll("the same links", S_OK);
    back->SetLong(1250, w.kCards + 2);
    runAll("a link past the cards", KS_E_BAD_INDEX);
    runAll("the same link past the cards", KS_E_BAD_INDEX);
    w.cards->AddRecords(2);
    runAll("more cards, the link to the last", S_OK);
    back->Clear(1250);
    runAll("the link cleared", S_OK);
    back->SetLong(1299, w.kCards + 3);
    runAll("a link past the cards again", KS_E_BAD_INDEX);
  }
}

// The progress steps of a batched run are those of a run record by record,
// and an abort requested at a step ends it there.
TEST(FormulaBatch, ProgressAndAbort) {
  Wide w;
  MemoryContext context(u"(@1 = 2020) & (@3 > 2)", 9);
  CFormulaEngine engine;
  ASSERT_EQ(engine.CalculateContext(w.years, &context, true), S_OK);
  EXPECT_EQ(w.ds.progress.announced, 3);
  EXPECT_EQ(w.ds.progress.steps, 3);
  w.ds.progress = MemoryProgress();
  w.ds.progress.abortAtStep = 2;
  EXPECT_EQ(engine.CalculateContext(w.years, &context, true), KS_E_ABORTED);
  EXPECT_EQ(w.ds.progress.steps, 2);
  // Batches of many steps: every step given, an abort at a step inside a
  // batch ends the run there.
  Wide big(12);
  MemoryContext wide(u"(@1 = 2020) & @2.2{1}", (static_cast<std::size_t>(big.years->RecordCount()) + 31) / 32);
  ASSERT_EQ(engine.CalculateContext(big.years, &wide, true), S_OK);
  EXPECT_EQ(big.ds.progress.announced, 32);
  EXPECT_EQ(big.ds.progress.steps, 32);
  big.ds.progress = MemoryProgress();
  big.ds.progress.abortAtStep = 5;
  EXPECT_EQ(engine.CalculateContext(big.years, &wide, true), KS_E_ABORTED);
  EXPECT_EQ(big.ds.progress.steps, 5);
}

}  // namespace
}  // namespace tessel::testing
