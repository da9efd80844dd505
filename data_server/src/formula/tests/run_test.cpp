// Runs over all records (progress, abort, results into context bits and
// computed variables), single-record conditions and random samples.

#include <gtest/gtest.h>

#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>

#include "formula_fixture.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"
#include "text/text.h"

// Counts the allocations of the whole test program, to show that a run
// allocates nothing per record. (The replacements pair malloc with free, which
// GCC cannot see through.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::size_t g_allocations = 0;
void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tessel::testing {
namespace {

// One matrix of n records: variable 1 holds the record's index, variable 2
// is computed.
struct Plain {
  explicit Plain(LONG n, LONG computedType = VT_FUNCTION | VT_LONG) {
    m = ds.AddMatrix(1);
    ds.AddVariable(1, 1, VT_LONG);
    computed = ds.AddVariable(1, 2, computedType);
    m->AddRecords(n);
    for (LONG i = 1; i <= n; ++i) m->Var(1)->SetLong(i, i);
  }
  MemoryDataset ds;
  MemoryMatrix* m;
  MemoryVariable* computed;
};

std::size_t Words(LONG n) { return (static_cast<std::size_t>(n) + 31) / 32; }

int CountBits(const std::vector<std::uint32_t>& words) {
  int n = 0;
  for (std::uint32_t w : words) n += static_cast<int>(std::bitset<32>(w).count());
  return n;
}

// Holds a long cell's value, or -1 for no data.
LONG Cell(MemoryVariable* v, LONG record) {
  FormulaCell cell;
  EXPECT_EQ(v->ReadCell(record, &cell), S_OK);
  if (cell.count == 0) return -1;
  return cell.kind == FormulaCell::kLong ? cell.longs[0] : static_cast<LONG>(cell.doubles[0]);
}

std::vector<LONG> Cells(MemoryVariable* v, LONG record) {
  FormulaCell cell;
  EXPECT_EQ(v->ReadCell(record, &cell), S_OK);
  return std::vector<LONG>(cell.longs, cell.longs + cell.count);
}

TEST(FormulaRun, ProgressIsThinnedToOneStepPerHundredRecords) {
  const struct {
    LONG records, steps;
  } cases[] = {{0, 0}, {1, 1}, {99, 99}, {100, 2}, {250, 3}, {1000, 11}};
  for (const auto& c : cases) {
    Plain p(c.records);
    MemoryContext context(u"@1 > 0", Words(c.records));
    CFormulaEngine engine;
    ASSERT_EQ(engine.CalculateContext(p.m, &context, true), S_OK);
    EXPECT_EQ(p.ds.progress.flags.back(), PF_CALC_CONTEXT);
    EXPECT_EQ(p.ds.progress.announced, c.steps) << c.records;
    EXPECT_EQ(p.ds.progress.steps, c.steps) << c.records;
    EXPECT_EQ(CountBits(context.bits), c.records);

    p.computed->SetFormulaText(u"@1 * 2");
    p.ds.progress = MemoryProgress();
    ASSERT_EQ(engine.CompileVariable(p.computed, true), S_OK);
    EXPECT_EQ(p.ds.progress.flags.back(), PF_CALC_FUNCTION);
    EXPECT_EQ(p.ds.progress.steps, c.steps);
  }
}

TEST(FormulaRun, AbortLeavesContextBitsAndKeepsWrittenValues) {
  Plain p(250);
  MemoryContext context(u"@1 > 0", Words(250));
  p.ds.progress.abortAtStep = 2;
  CFormulaEngine engine;
  EXPECT_EQ(engine.CalculateContext(p.m, &context, true), KS_E_ABORTED);
  EXPECT_EQ(context.stores, 0);
  EXPECT_EQ(context.bits[0], 0xDEADBEEF);
  EXPECT_FALSE(p.ds.progress.abort);  // the request was taken

  p.ds.progress = MemoryProgress();
  p.ds.progress.abortAtStep = 2;  // after record 200
  p.computed->SetFormulaText(u"@1 * 2");
  EXPECT_EQ(engine.CompileVariable(p.computed, true), KS_E_ABORTED);
  EXPECT_EQ(Cell(p.computed, 200), 400);
  EXPECT_EQ(Cell(p.computed, 201), -1);

  // An abort requested before the run is forgotten at its start.
  p.ds.progress = MemoryProgress();
  p.ds.progress.abort = true;
  EXPECT_EQ(engine.CalculateContext(p.m, &context, true), S_OK);
}

TEST(FormulaRun, MatrixWithoutDatasetCannotRun) {
  Plain p(3);
  p.m->SetProgress(nullptr);
  MemoryContext context(u"@1 > 0", Words(3));
  CFormulaEngine engine;
  EXPECT_EQ(engine.CalculateContext(p.m, &context, false), S_OK);  // compiling needs no dataset
  EXPECT_EQ(engine.CalculateContext(p.m, &context, true), KS_E_NO_PARENT);
  EXPECT_EQ(context.stores, 0);
}

TEST(FormulaRun, ContextBits) {
  SmallRegister reg;
  const struct {
    const char16_t* formula;
    std::uint32_t bits;  // records 1..5 of matrix 2
  } cases[] = {
      {u"@17 >= 22", 0b00110},
      {u"@17", 0b00111},                        // a number selects where it has data
      {u"if @17 >= 22 then @17 > 0", 0b00110},  // no data is false
      {u"@11.2{#}", 0b10110},
      {u"Last(@5.2) > 10", 0b00110},
      {u"(@17 >= 18) & Last(@11.2{2,3,4,5})", 0b00001},
      {u"@15.9{2}", 0b00111},
      // Paths to the card: records 1-3 are card 1's, 4-5 card 3's, so the
      // values of one card are reused for its next records.
      {u"if Year(@15.21) = @1 then @15.20{1}", 0b00100},
      {u"@15.201 = \"Иванова\"", 0b00111},  // a text from the card
      {u"(@15(Year(@10)) < 1990) & (@15.17 >= 1995)", 0b00111},
      {u"@15.17 = 2010", 0b11000},
      {u"Min(@15.202) = 5", 0b00111},
  };
  for (const auto& c : cases) {
    MemoryContext context(c.formula, 1);
    CFormulaEngine engine;
    ASSERT_EQ(engine.CalculateContext(reg.M(kYears), &context, true), S_OK) << text::Utf16ToUtf8(c.formula);
    EXPECT_EQ(context.bits[0], c.bits) << text::Utf16ToUtf8(c.formula);
  }
  // A failure in any record leaves the previous bits.
  MemoryContext context(u"Year(@15.206) > 0", 1);
  CFormulaEngine engine;
  EXPECT_EQ(engine.CalculateContext(reg.M(kYears), &context, true), KS_E_FORMULA_EVAL);
  EXPECT_EQ(context.stores, 0);
  MemoryContext empty(u";", 1);
  EXPECT_EQ(engine.CalculateContext(reg.M(kYears), &empty, true), KS_S_EMPTY_ARGUMENT);
  EXPECT_EQ(empty.stores, 0);
}

// A formula that goes to the card twice reads the back link once per record
// and the card's cells once per card (cells read one by one, as texts and
// cells loaded in blocks are); a later call sees changed data.
TEST(FormulaRun, CardValuesAreReadOncePerCard) {
  SmallRegister reg;
  reg.V(kCards, 20)->SetColumnRun(-1);
  reg.V(kCards, 21)->SetColumnRun(-1);
  MemoryContext context(u"if Year(@15.21) = @1 then @15.20{1}", 1);
  CFormulaEngine engine;
  ASSERT_EQ(engine.CalculateContext(reg.M(kYears), &context, true), S_OK);
  EXPECT_EQ(context.bits[0], 0b00100u);
  EXPECT_EQ(reg.V(kYears, 15)->reads, 5);
  EXPECT_EQ(reg.V(kCards, 21)->reads, 2);
  EXPECT_EQ(reg.V(kCards, 20)->reads, 1);  // card 3 has no year of death
  // Again: nothing is kept from the previous run.
  reg.V(kCards, 20)->SetLong(1, 2);
  ASSERT_EQ(engine.CalculateContext(reg.M(kYears), &context, true), S_OK);
  EXPECT_EQ(context.bits[0], 0u);

  FormulaType type;
  ASSERT_EQ(engine.CompileFormula(reg.M(kYears), nullptr, u"@15.9{2}", &type), S_OK);
  FormulaResult r;
  ASSERT_EQ(engine.EvaluateRecord(1, &r), S_OK);
  EXPECT_TRUE(r.kind == FormulaResult::kBool && r.boolean);
  reg.V(kCards, 9)->SetLong(1, 1);
  ASSERT_EQ(engine.EvaluateRecord(2, &r), S_OK);  // the same card, changed since
  EXPECT_TRUE(r.kind == FormulaResult::kBool && !r.boolean);
}

TEST(FormulaRun, ComputedNumbers) {
  SmallRegister reg;
  const struct {
    LONG code;
    const char16_t* formula;
    LONG values[5];  // records 1..5 of matrix 2; -1: no data
  } cases[] = {
      {24, u"@1 - Year(@15.10)", {21, 22, 23, -1, -1}},
      {62, u"if Last(@5.4) > 120 then 1", {1, -1, -1, -1, -1}},
      {63, u"@17 >= 22", {-1, 1, 1, -1, -1}},  // true is 1, false no data
      {64, u"First(@12(if @2{5} then @4)) - @15.17", {5, 7, -1, -1, -1}},
      {65, u"Sum(@5.2)", {10, 11, 13, -1, 12}},  // 9.5 rounds half to even
  };
  for (const auto& c : cases) {
    MemoryVariable* v = reg.V(kYears, c.code);
    for (LONG r = 1; r <= 5; ++r) v->SetLong(r, 999);  // old values go
    v->SetFormulaText(c.formula);
    CFormulaEngine engine;
    ASSERT_EQ(engine.CompileVariable(v, true), S_OK) << text::Utf16ToUtf8(c.formula);
    for (LONG r = 1; r <= 5; ++r) EXPECT_EQ(Cell(v, r), c.values[r - 1]) << text::Utf16ToUtf8(c.formula) << " " << r;
  }
}

TEST(FormulaRun, ComputedChoices) {
  SmallRegister reg;
  // Single choice: the value whose formula holds.
  MemoryVariable* groups = reg.V(kYears, 18);
  groups->AddValue(1, {}, 0, u"0 <= @17 <= 21");
  groups->AddValue(2, {}, 0, u"22 <= @17 <= 22");
  groups->AddValue(3, {}, 0, u"@17 >= 23");
  groups->SetLong(4, 3);  // cleared: no value holds
  CFormulaEngine engine;
  ASSERT_EQ(engine.CompileVariable(groups, true), S_OK);
  EXPECT_EQ(Cell(groups, 1), 1);
  EXPECT_EQ(Cell(groups, 2), 2);
  EXPECT_EQ(Cell(groups, 3), 3);
  EXPECT_EQ(Cell(groups, 4), -1);

  // Two values holding for a single choice.
  MemoryVariable* overlap = reg.V(kYears, 19);
  overlap->AddValue(1, {}, 0, u"@17 >= 21");
  overlap->AddValue(2, {}, 0, u"@17 >= 22");
  EXPECT_EQ(engine.CompileVariable(overlap, true), KS_E_NOT_MULTI);

  // A value formula that is not a condition.
  MemoryVariable* number = reg.V(kYears, 20);
  number->AddValue(1, {}, 0, u"@17 + 1");
  EXPECT_EQ(engine.CompileVariable(number, true), KS_E_FORMULA_EVAL);

  // Multiple choice: every value that holds.
  MemoryVariable* kinds = reg.V(kComplications, 6);
  kinds->AddValue(1, {}, 0, u"@2{4,5}");
  kinds->AddValue(2, {}, 0, u"@2{5}");
  kinds->AddValue(3, {}, 0, u"@3{#}");
  ASSERT_EQ(engine.CompileVariable(kinds, true), S_OK);
  EXPECT_EQ(Cells(kinds, 1), (std::vector<LONG>{1}));
  EXPECT_EQ(Cells(kinds, 2), (std::vector<LONG>{1, 2, 3}));
  EXPECT_EQ(Cells(kinds, 3), (std::vector<LONG>{1, 2}));
}

TEST(FormulaRun, OneValueFormula) {
  SmallRegister reg;
  MemoryVariable* v = reg.V(kYears, 21);
  v->AddValue(1, {}, 0, u"@17 >= 22");
  v->AddValue(2, {}, 0, u"@17 = 21");
  v->SetLong(1, 1);  // does not hold any more: removed
  v->SetLong(3, 1);  // holds and stays
  v->SetLong(5, 2);  // another value stays
  CFormulaEngine engine;
  ASSERT_EQ(engine.CompileValue(v, 1, true), S_OK);
  EXPECT_EQ(Cell(v, 1), -1);
  EXPECT_EQ(Cell(v, 2), 1);
  EXPECT_EQ(Cell(v, 3), 1);
  EXPECT_EQ(Cell(v, 5), 2);
  v->SetLong(2, 2);  // a second value for a single choice
  EXPECT_EQ(engine.CompileValue(v, 1, true), KS_E_NOT_MULTI);

  EXPECT_EQ(engine.CompileValue(v, 0, true), KS_S_EMPTY_ARGUMENT);
  EXPECT_EQ(engine.CompileValue(v, 7, true), KS_S_NOT_FOUND);
  EXPECT_EQ(engine.CompileValue(nullptr, 1, true), KS_E_NULL_POINTER);
  v->AddValue(3, {}, 0, u";");
  EXPECT_EQ(engine.CompileValue(v, 3, true), KS_S_EMPTY_ARGUMENT);
}

TEST(FormulaRun, MultiValuedComputedCellIsClearedFirst) {
  Plain p(2, VT_FUNCTION | VT_LONG | VT_MULTI_DATA);
  p.computed->SetFormulaText(u"@1 * 10");
  CFormulaEngine engine;
  ASSERT_EQ(engine.CompileVariable(p.computed, true), S_OK);
  p.m->Var(1)->SetLong(1, 5);
  ASSERT_EQ(engine.CompileVariable(p.computed, true), S_OK);
  EXPECT_EQ(Cells(p.computed, 1), (std::vector<LONG>{50}));
  EXPECT_EQ(Cells(p.computed, 2), (std::vector<LONG>{20}));
}

TEST(FormulaRun, EmptyFormulaClearsEveryRecord) {
  Plain p(3);
  for (LONG r = 1; r <= 3; ++r) p.computed->SetLong(r, 7);
  p.computed->SetFormulaText(u";");
  CFormulaEngine engine;
  ASSERT_EQ(engine.CompileVariable(p.computed, true), S_OK);
  for (LONG r = 1; r <= 3; ++r) EXPECT_EQ(Cell(p.computed, r), -1);
  EXPECT_EQ(p.ds.progress.steps, 3);
  EXPECT_EQ(engine.CompileVariable(nullptr, true), KS_E_NULL_POINTER);
}

// Cards with a text, and two yearly records each.
std::size_t AllocationsOfOneRun(LONG cards, const char16_t* formula) {
  MemoryDataset ds;
  MemoryMatrix* m = ds.AddMatrix(1);
  ds.AddVariable(1, 3, VT_STRING);
  MemoryVariable* years = ds.AddVariable(1, 25, VT_VALUES_VECTOR | VT_MULTI_DATA, 2);
  ds.AddVariable(2, 1, VT_LONG);
  ds.AddBackLink(2, 15);
  m->AddRecords(cards);
  for (LONG c = 1; c <= cards; ++c) {
    m->Var(3)->SetText(c, u"Иванова-Петрова");
    LONG y = ds.AddLinked(years, c, 2);
    ds.Matrix(2)->Var(1)->SetLong(y, 2000 + c % 7);
  }
  MemoryContext context(formula, Words(cards));
  CFormulaEngine engine;
  EXPECT_EQ(engine.CalculateContext(m, &context, false), S_OK);
  std::size_t before = g_allocations;
  EXPECT_EQ(engine.CalculateContext(m, &context, true), S_OK);
  return g_allocations - before;
}

TEST(FormulaRun, NoHeapAllocationPerRecord) {
  const char16_t* formula =
      u"(@3 = \"Иванова-Петрова\") & (Sum(@25.1) > 0) & ^@25.1{#} & (Last(@25(@15.3)) ^= \"x\")";
  // Both runs longer than one batch of records, so that the texts a batch
  // holds at once are counted in both.
  EXPECT_EQ(AllocationsOfOneRun(2500, formula), AllocationsOfOneRun(5000, formula));
}

// Computed variables over more records than one batch: the run evaluates
// their formulas a batch of records at a time and must store exactly what
// the record-at-a-time evaluation (EvaluateRecord) gives, and fail with the
// code of the first record that fails, the records before it stored.
//
// Yearly records (matrix 2) of cards (matrix 1): 1 year (some empty), 3 a
// double, 4 a date, 5 a text, 6 the record's index, 12 entries of matrix 3 (2 kind, 4 a year), 15
// the card (1 birth year, 2 death date; one card's beyond the year 9999).
struct ManyYears {
  static constexpr LONG kCards = 500;
  ManyYears() {
    cards = ds.AddMatrix(1);
    ds.AddVariable(1, 1, VT_LONG);
    ds.AddVariable(1, 2, VT_DATETIME);
    MemoryVariable* link = ds.AddVariable(1, 25, VT_VALUES_VECTOR | VT_MULTI_DATA, 2);
    years = ds.Matrix(2);
    ds.AddVariable(2, 1, VT_LONG);
    ds.AddVariable(2, 3, VT_DOUBLE);
    ds.AddVariable(2, 4, VT_DATETIME);
    ds.AddVariable(2, 5, VT_STRING);
    ds.AddVariable(2, 6, VT_LONG);
    MemoryVariable* entries = ds.AddVariable(2, 12, VT_VALUES_VECTOR | VT_MULTI_DATA, 3);
    ds.AddBackLink(2, 15);
    ds.AddVariable(3, 2, VT_SELECT | VT_STRING);
    ds.AddVariable(3, 4, VT_LONG);
    cards->AddRecords(kCards);
    std::uint32_t seed = 777;
    auto next = [&](std::uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return static_cast<LONG>((seed >> 16) % n);
    };
    for (LONG c = 1; c <= kCards; ++c) {
      if (c % 9) cards->Var(1)->SetLong(c, 1930 + next(70));
      if (c % 3 == 0) cards->Var(2)->SetDate(c, D(2016 + static_cast<int>(next(9)), 3, 1));
      const LONG count = next(8);
      if (count == 0) continue;
      const LONG first = ds.AddLinked(link, c, count);
      for (LONG r = first; r < first + count; ++r) {
        if (r % 13) years->Var(1)->SetLong(r, 2014 + (r - first));
        if (r % 5) years->Var(3)->SetDouble(r, next(100) / 10.0);
        if (r % 7) years->Var(4)->SetDate(r, D(2014 + static_cast<int>(next(10)), 5, 1 + static_cast<int>(next(27))));
        if (r % 6) years->Var(5)->SetText(r, r % 4 ? u"abc" : u"x");
        years->Var(6)->SetLong(r, r);
        const LONG k = next(4);
        if (k == 0) continue;
        const LONG e = ds.AddLinked(entries, r, k);
        for (LONG i = e; i < e + k; ++i) {
          if (i % 11) ds.Matrix(3)->Var(2)->SetLong(i, 1 + next(5));
          ds.Matrix(3)->Var(4)->SetLong(i, 2000 + next(25));
        }
      }
    }
  }
  // Card `card`'s death date past the year 9999 (Year() fails there).
  void BreakDeathDate(LONG card) { cards->Var(2)->SetDate(card, 2958466.5); }
  MemoryDataset ds;
  MemoryMatrix* cards;
  MemoryMatrix* years;
};

// A cell as text: "" for no data, codes or numbers joined by ",".
std::string CellText(MemoryVariable* v, LONG record) {
  FormulaCell cell;
  if (v->ReadCell(record, &cell) != S_OK) return "error";
  std::string out;
  for (std::uint32_t i = 0; i < cell.count; ++i) {
    if (i) out += ",";
    char buf[40];
    if (cell.kind == FormulaCell::kString) return text::Utf16ToUtf8(cell.text);
    if (cell.kind == FormulaCell::kLong)
      std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(cell.longs[i]));
    else
      std::snprintf(buf, sizeof buf, "%.17g", cell.doubles[i]);
    out += buf;
  }
  return out;
}

// Record by record: the text each record's cell must hold, up to the first
// record that fails (its code in *hr).
std::vector<std::string> ComputedOracle(MemoryMatrix* m, const std::vector<std::pair<LONG, std::u16string>>& keys,
                                        bool select, bool multi, HRESULT* hr) {
  std::vector<std::string> out;
  *hr = S_OK;
  std::vector<std::unique_ptr<CFormulaEngine>> engines;
  for (const auto& key : keys) {
    engines.push_back(std::make_unique<CFormulaEngine>());
    FormulaType type;
    EXPECT_EQ(engines.back()->CompileFormula(m, nullptr, key.second, &type), S_OK);
  }
  for (LONG r = 1; r <= m->RecordCount(); ++r) {
    std::string cell;
    int trues = 0;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      FormulaResult v;
      *hr = engines[k]->EvaluateRecord(r, &v);
      if (*hr != S_OK) return out;
      char buf[40];
      if (!select) {
        if (v.kind == FormulaResult::kBool) {
          cell = v.boolean ? "1" : "";
        } else if (v.kind == FormulaResult::kReal || v.kind == FormulaResult::kDate) {
          std::snprintf(buf, sizeof buf, "%.17g", v.number);
          cell = buf;
        } else if (v.kind == FormulaResult::kText) {
          cell = text::Utf16ToUtf8(v.text);
        }
        continue;
      }
      if (v.kind == FormulaResult::kEmpty || (v.kind == FormulaResult::kBool && !v.boolean)) continue;
      if (v.kind != FormulaResult::kBool) {
        *hr = KS_E_FORMULA_EVAL;
        return out;
      }
      if (++trues > 1 && !multi) {
        *hr = KS_E_NOT_MULTI;
        return out;
      }
      std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(keys[k].first));
      cell += (cell.empty() ? "" : ",") + std::string(buf);
    }
    out.push_back(cell);
  }
  return out;
}

TEST(FormulaRun, ComputedRunsOverBatchesStoreWhatEachRecordGives) {
  ManyYears reg;
  ASSERT_GT(reg.years->RecordCount(), 1024 + 100);  // a full batch and more
  reg.BreakDeathDate(300);
  const struct {
    LONG type;
    std::vector<std::u16string> formulas;  // one: the own formula; more: values 1, 2, ...
  } cases[] = {
      {VT_DOUBLE, {u"@1 * 2"}},
      {VT_DOUBLE, {u"@3 > 5"}},               // true is 1, false no data
      {VT_DOUBLE, {u"if @1 > 2018 then 7"}},  // a conditional's value, not its truth
      {VT_DOUBLE, {u"if @1 > 2018 then 7 else @3"}},
      {VT_DOUBLE, {u"@12(@4 > 2015)"}},  // a path alone: any of its records
      {VT_DOUBLE, {u"First(@12(if @2{3} then @4)) - @15.1"}},
      {VT_DOUBLE, {u"Min(@12(if @2{1,2} then @4))"}},
      {VT_DOUBLE, {u"Last(@12(if @2{#} then @4))"}},  // no kind: the entries without one
      {VT_DOUBLE, {u"Sum(@12(if @2{4} then @4))"}},
      {VT_DOUBLE, {u"Mid(@12(if ^@2{5} then @4))"}},
      {VT_DOUBLE, {u"First(@12(if @2{1,3} & ^@4{2010,2011} then @4)) - @1"}},
      {VT_DOUBLE, {u"Max(@12(if (@2{2} | @2{#}) & @4{2001,2003,2005} then @4))"}},
      {VT_DOUBLE, {u"First(@12(if @4 > 2010 then @4))"}},  // a comparison: record by record
      {VT_DOUBLE, {u"Last(@12.4) - @1"}},
      {VT_DOUBLE, {u"(@1 >= 2018) & ^@12.2{#}"}},
      {VT_DATETIME, {u"@4"}},
      {VT_STRING, {u"@5"}},
      {VT_DOUBLE, {u"Year(@15.2) - @1"}},  // fails at the first record of card 300
      {VT_SELECT | VT_LONG, {u"@1 < 2016", u"2016 <= @1 <= 2018", u"@1 > 2018"}},
      {VT_SELECT | VT_LONG | VT_MULTI_DATA, {u"@12.2{1,2}", u"@12.2{#}", u"if @3 > 5 then @1 > 2016", u"@5 = \"x\""}},
      {VT_SELECT | VT_LONG | VT_MULTI_DATA, {u"@1 > 2016", u"2010 <= Last(@12.4) <= 2015"}},
      {VT_SELECT | VT_LONG | VT_MULTI_DATA, {u"2010 <= Last(@12.4) <= 2015", u"Year(@15.2) > 2019"}},
      {VT_SELECT | VT_LONG, {u"Last(@12.4) < 2005", u"2005 <= Last(@12.4) <= 2012", u"2012 < Last(@12.4) < 2100"}},
      {VT_SELECT | VT_LONG, {u"if @3 > 5 then (60 <= @1 - @15.1 <= 75)", u"@1 - @15.1 > 75"}},
      {VT_DOUBLE, {u"if 2016 <= @1 + 0 <= 2018 then @1 - @15.1 else 0"}},
      {VT_DOUBLE, {u"0 < @3 / (@1 - 2018) <= 3"}},  // no data in the middle
      {VT_DOUBLE, {u"2000 < Year(@15.2) <= 2100"}},  // fails at the first record of card 300
      {VT_SELECT | VT_LONG | VT_MULTI_DATA, {u"@1 > 2016", u"0 <= @1 - Year(@15.2) <= 10"}},  // fails there too
      {VT_SELECT | VT_LONG | VT_MULTI_DATA, {u"@12.2{#}", u"5 < Sum(@12(if @2{1} then @4)) <= 4000"}},
      {VT_SELECT | VT_LONG, {u"@6 > 0", u"@6 = 1500"}},            // two values hold: KS_E_NOT_MULTI
      {VT_SELECT | VT_LONG, {u"@3 > 1", u"if @6 = 1300 then 1"}},  // a value formula giving a number
  };
  LONG code = 40;
  for (const auto& c : cases) {
    const std::string name = text::Utf16ToUtf8(c.formulas[0]);
    const bool select = (c.type & VT_SELECT) != 0;
    MemoryVariable* v = reg.ds.AddVariable(2, code++, VT_FUNCTION | c.type);
    v->Resize(reg.years->RecordCount());
    std::vector<std::pair<LONG, std::u16string>> keys;
    if (select) {
      for (std::size_t k = 0; k < c.formulas.size(); ++k) {
        v->AddValue(static_cast<LONG>(k + 1), u"v", 0, c.formulas[k]);
        keys.emplace_back(static_cast<LONG>(k + 1), c.formulas[k]);
      }
    } else {
      v->SetFormulaText(c.formulas[0]);
      keys.emplace_back(0, c.formulas[0]);
    }
    HRESULT expectedHr = S_OK;
    const std::vector<std::string> expected =
        ComputedOracle(reg.years, keys, select, (c.type & VT_MULTI_DATA) != 0, &expectedHr);
    for (LONG r = 1; r <= reg.years->RecordCount(); ++r) {
      if (c.type & VT_STRING)
        v->SetText(r, u"old");
      else if (select)
        v->SetLong(r, 2);
      else
        v->SetDouble(r, 999);
    }
    reg.ds.progress.Reset();
    CFormulaEngine engine;
    EXPECT_EQ(engine.CompileVariable(v, true), expectedHr) << name;
    if (expectedHr == S_OK) {
      EXPECT_EQ(reg.ds.progress.steps, reg.ds.progress.announced) << name;
    }
    int wrong = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const LONG r = static_cast<LONG>(i + 1);
      if (CellText(v, r) != expected[i] && wrong++ < 3)
        ADD_FAILURE() << name << ": record " << r << " holds \"" << CellText(v, r) << "\", expected \"" << expected[i]
                      << "\"";
    }
    if (expectedHr != S_OK) {
      EXPECT_GT(expected.size(), 100u) << name;  // a failure past the first batch
    }
  }
}

TEST(FormulaCondition, OneRecord) {
  SmallRegister reg;
  const struct {
    LONG matrix, record, parent;
    const char16_t* formula;
    HRESULT hr;
    LONG result;
  } cases[] = {
      {kYears, 1, 0, u"@17 >= 18", S_OK, 1},
      {kYears, 1, 0, u"@17 > 100", S_OK, 0},
      {kYears, 1, 0, u"@17 + 1", KS_E_FORMULA_SYNTAX, 0},
      {kYears, 1, 0, u"", KS_S_EMPTY_ARGUMENT, 0},
      {kYears, 1, 0, u";", KS_S_EMPTY_ARGUMENT, 0},
      {kYears, 1, 0, u"Lust(@1)", KS_E_FORMULA_WORD, 0},
      // A conditional without else whose condition is false gives no boolean.
      {kYears, 1, 0, u"if @17 >= 22 then @17 > 0", KS_E_FORMULA_EVAL, 0},
      {kYears, 2, 0, u"if @17 >= 22 then @17 > 0", S_OK, 1},
      // A new sub-record: only the back link has data, in the parent record.
      {kYears, 0, 2, u"@15.19{#}", S_OK, 1},
      {kYears, 0, 1, u"@15.9{2}", S_OK, 1},
      {kYears, 0, 2, u"@15.9{2}", S_OK, 0},
      {kYears, 6, 1, u"@15.9{2}", S_OK, 1},
      {kYears, 0, 1, u"@1{#}", S_OK, 1},
      {kYears, 0, 1, u"@1 > 0", S_OK, 0},
      {kComplications, 0, 1, u"@5.1 = 2001", S_OK, 1},
      {kYears, 0, 9, u"@1{#}", KS_E_BAD_INDEX, 0},
      {kYears, 0, 0, u"@1{#}", KS_E_BAD_INDEX, 0},
      {kCards, 0, 1, u"@17{#}", KS_E_BAD_INDEX, 0},  // not a vector matrix
  };
  for (const auto& c : cases) {
    CFormulaEngine engine;
    LONG result = -1;
    EXPECT_EQ(engine.EvaluateCondition(reg.M(c.matrix), c.record, c.parent, c.formula, &result), c.hr)
        << text::Utf16ToUtf8(c.formula);
    EXPECT_EQ(result, c.result) << text::Utf16ToUtf8(c.formula);
  }
  CFormulaEngine engine;
  LONG result = -1;
  EXPECT_EQ(engine.EvaluateCondition(nullptr, 1, 0, u"@1 > 0", &result), KS_E_NULL_POINTER);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(engine.EvaluateCondition(reg.M(kYears), 1, 0, u"@1 > 0", nullptr), KS_E_NULL_POINTER);
  MemoryMatrix* orphan = reg.ds.AddMatrix(77, MF_VECTOR);  // a vector matrix that lost its link
  EXPECT_EQ(engine.EvaluateCondition(orphan, 0, 1, u"#", &result), KS_E_BROKEN_LINK);
}

TEST(FormulaRand, DrawsDistinctRecordsUniformly) {
  const struct {
    LONG records;
    const char16_t* formula;
    int selected;
  } cases[] = {
      {250, u"rand(10)", 10},  {250, u"rand(0)", 0},   {250, u"rand(1000)", 250},
      {250, u"rand(2,5)", 2},  {250, u"rand(3.5)", 4}, {0, u"rand(5)", 0},
      {70000, u"if rand(40000) then @1 > 0", 40000},  // records beyond 32767 too
  };
  for (const auto& c : cases) {
    Plain p(c.records);
    MemoryContext context(c.formula, Words(c.records));
    CFormulaEngine engine;
    engine.SeedRandom(12345);
    ASSERT_EQ(engine.CalculateContext(p.m, &context, true), S_OK);
    EXPECT_EQ(CountBits(context.bits), c.selected) << text::Utf16ToUtf8(c.formula);
  }
  // Every record can be drawn: over many draws of 1 out of 4 each one comes up.
  Plain p(4);
  std::vector<int> hits(4, 0);
  for (int seed = 0; seed < 400; ++seed) {
    MemoryContext context(u"rand(1)", 1);
    CFormulaEngine engine;
    engine.SeedRandom(seed);
    ASSERT_EQ(engine.CalculateContext(p.m, &context, true), S_OK);
    for (LONG r = 1; r <= 4; ++r) hits[r - 1] += context.Bit(r);
  }
  EXPECT_EQ(std::accumulate(hits.begin(), hits.end(), 0), 400);
  for (int h : hits) EXPECT_GT(h, 60);
}

}  // namespace
}  // namespace tessel::testing
