// Speed of the formula engine over a register of realistic size (run by hand):
//
//   build/bin/formula_bench [cards]        (default 50,000 cards)
//
// The register lives in the engines' in-memory host (data_server/src/testing):
// per card 6 yearly records (2003..2008, in card order), per yearly record 1
// laboratory record, 2 complication records, 1 disability record, 1
// type-of-diabetes record and, for every second year, 1 insulin record. Each
// line runs one formula of the register's computed indicators and selections
// over all records of its matrix (a context run, or a computed variable
// storing its values) and reports the best time of several runs and the
// number of record evaluations per second. Targets: at least 10 million
// evaluations per second for a simple comparison; a nested Last over the
// yearly records of all cards in under 0.5 s.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "com/oledate.h"
#include "formula/formula_engine.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"
#include "testing/memory_host.h"
#include "text/text.h"

using namespace tessel;
using namespace tessel::testing;

namespace {

// Build fills one in-memory register with linked random records, and Context and Computed then run
// formulas over one of its matrices, both timing the engine through Measure. All the measurements
// share that register, and Computed leaves its formulas and values in it. The order of calls in
// main therefore matters: variable 17 of matrix 2 has to be computed before the formulas that read
// @17 there.
constexpr LONG kSelect = VT_SELECT | VT_STRING;

DATE Date(int y, int m, int d) {
  DateParts p;
  p.year = y, p.month = m, p.day = d;
  DATE v = 0;
  DateFromParts(p, &v);
  return v;
}

struct Register {
  MemoryDataset ds;
  LONG cards = 0;
};

// Works in three passes: declare the variables, add all the records, then fill and link them by
// record number. Only matrix 1 is added by name; the others first appear as the last argument of a
// vector variable, which is the matrix its links lead to.
void Build(Register& reg, LONG cards) {
  MemoryDataset& ds = reg.ds;
  reg.cards = cards;
  ds.AddMatrix(1);
  ds.AddVariable(1, 9, kSelect);
  ds.AddVariable(1, 10, VT_DATETIME);
  ds.AddVariable(1, 17, VT_LONG);
  ds.AddVariable(1, 21, VT_DATETIME);
  ds.AddVariable(1, 25, VT_VALUES_VECTOR | VT_MULTI_DATA, 2);
  ds.AddVariable(2, 1, VT_LONG);
  ds.AddVariable(2, 5, VT_VALUES_VECTOR | VT_MULTI_DATA, 6);
  ds.AddVariable(2, 7, VT_VALUES_VECTOR | VT_MULTI_DATA, 8);
  ds.AddVariable(2, 11, VT_VALUES_VECTOR | VT_MULTI_DATA, 12);
  ds.AddVariable(2, 12, VT_VALUES_VECTOR | VT_MULTI_DATA, 13);
  ds.AddVariable(2, 14, VT_VALUES_VECTOR | VT_MULTI_DATA, 15);
  // The way back from a yearly record to its card: formulas on matrix 2 use it as @15, so @15.10
  // is the card's birth date.
  ds.AddBackLink(2, 15);
  // The VT_FUNCTION variables get no data here; Computed gives them their formulas later.
  ds.AddVariable(2, 17, VT_FUNCTION | VT_LONG);
  ds.AddVariable(2, 18, VT_FUNCTION | kSelect);
  ds.AddVariable(2, 20, VT_FUNCTION | kSelect);
  ds.AddVariable(2, 24, VT_FUNCTION | VT_LONG);
  ds.AddVariable(2, 69, VT_FUNCTION | kSelect);
  for (LONG code : {2, 3, 4}) ds.AddVariable(6, code, VT_DOUBLE);
  ds.AddVariable(8, 2, kSelect);
  ds.AddVariable(12, 2, kSelect);
  ds.AddVariable(13, 2, kSelect);
  ds.AddVariable(13, 3, kSelect);
  ds.AddVariable(13, 4, VT_LONG);
  ds.AddBackLink(13, 5);
  ds.AddVariable(15, 2, kSelect);

  MemoryMatrix* m1 = ds.Matrix(1);
  MemoryMatrix* m2 = ds.Matrix(2);
  // With 50,000 cards this is 300,000 yearly records, 600,000 in matrix 13 and 150,000 in matrix
  // 15. Six per card keeps the number even, so the halving below is exact.
  const LONG years = cards * 6;
  m1->AddRecords(cards);
  m2->AddRecords(years);
  ds.Matrix(6)->AddRecords(years);
  ds.Matrix(8)->AddRecords(years);
  ds.Matrix(12)->AddRecords(years);
  ds.Matrix(13)->AddRecords(years * 2);
  ds.Matrix(15)->AddRecords(years / 2);

  // The fixed seed repeats the same data from run to run of one build, which keeps its timings
  // comparable.
  std::mt19937 rnd(42);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rnd); };
  MemoryVariable* sex = m1->Var(9);
  MemoryVariable* birth = m1->Var(10);
  MemoryVariable* diagnosis = m1->Var(17);
  MemoryVariable* death = m1->Var(21);
  MemoryVariable* link = m1->Var(25);
  // Running record numbers across all cards, increased before use because records count from 1.
  // They must end at the numbers of records added above.
  LONG year = 0, insulin = 0;
  for (LONG c = 1; c <= cards; ++c) {
    const int born = pick(1925, 2007);
    // A kSelect cell is filled with the code of a value, not its text; formulas test such codes in
    // braces, as in @15.9{2}.
    sex->SetLong(c, pick(1, 2));
    // Days stop at 28 so that the date exists in every month.
    birth->SetDate(c, Date(born, pick(1, 12), pick(1, 28)));
    diagnosis->SetLong(c, std::min(2008, born + pick(0, 40)));
    // About one card in 21 gets this date; the other cells stay unset.
    if (pick(0, 20) == 0) death->SetDate(c, Date(pick(2003, 2008), pick(1, 12), pick(1, 28)));
    std::vector<LONG> own;
    // Card 1 owns yearly records 1 to 6, card 2 owns 7 to 12, and so on.
    for (int k = 0; k < 6; ++k) own.push_back(++year);
    ds.Link(link, c, own);
    for (LONG y : own) {
      m2->Var(1)->SetLong(y, 2003 + static_cast<LONG>(y - own[0]));
      ds.Link(m2->Var(5), y, {y});
      ds.Matrix(6)->Var(2)->SetDouble(y, pick(50, 140) / 10.0);
      ds.Matrix(6)->Var(3)->SetDouble(y, pick(50, 110) / 10.0);
      if (pick(0, 3)) ds.Matrix(6)->Var(4)->SetDouble(y, pick(60, 160));
      ds.Link(m2->Var(7), y, {y});
      ds.Matrix(8)->Var(2)->SetLong(y, pick(1, 5));
      ds.Link(m2->Var(11), y, {y});
      ds.Matrix(12)->Var(2)->SetLong(y, pick(1, 5));
      // Yearly record 1 takes records 1 and 2, record 2 takes 3 and 4, so the pairs cover matrix
      // 13 without gaps or sharing.
      ds.Link(m2->Var(12), y, {2 * y - 1, 2 * y});
      for (LONG k : {2 * y - 1, 2 * y}) {
        ds.Matrix(13)->Var(2)->SetLong(k, pick(1, 14));
        if (pick(0, 2)) ds.Matrix(13)->Var(3)->SetLong(k, pick(1, 30));
        ds.Matrix(13)->Var(4)->SetLong(k, pick(1990, 2008));
      }
      // Each card's block starts at an odd number, so the even records are its years 2004, 2006
      // and 2008, and yearly record y gets insulin record y / 2.
      if (y % 2 == 0) {
        ds.Link(m2->Var(14), y, {++insulin});
        ds.Matrix(15)->Var(2)->SetLong(insulin, pick(1, 5));
      }
    }
  }
}

using Clock = std::chrono::steady_clock;

// Runs `run` until at least 0.3 s have passed (three times at least) and
// reports the best time.
template <class F>
void Measure(const char* what, LONG records, F&& run) {
  double best = 1e9;
  double total = 0;
  int runs = 0;
  while (runs < 3 || total < 0.3) {
    auto t0 = Clock::now();
    HRESULT hr = run();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Anything but S_OK, other success codes included, drops the measurement, but the program goes
    // on to the next formula.
    if (hr != S_OK) {
      std::printf("%-72s FAILED 0x%08X\n", what, static_cast<unsigned>(hr));
      return;
    }
    best = std::min(best, s);
    total += s;
    ++runs;
  }
  // For example, 300,000 records in a best time of 3 ms print as 100 M rec/s.
  std::printf("%-72s %9.1f ms %8.2f M rec/s\n", what, best * 1e3, records / best / 1e6);
}

void Context(Register& reg, LONG matrix, const char16_t* formula) {
  MemoryMatrix* m = reg.ds.Matrix(matrix);
  // One bit per record in 32-bit words, rounded up: 50,000 records need 1,563 words. The context
  // is made once and reused by every run.
  MemoryContext context(formula, (static_cast<std::size_t>(m->RecordCount()) + 31) / 32);
  std::string what = "context m" + std::to_string(matrix) + ": " + text::Utf16ToUtf8(formula);
  Measure(what.c_str(), m->RecordCount(), [&] {
    // A new engine for each run, so its construction is timed too and no run starts with an engine
    // that has already worked.
    CFormulaEngine engine;
    return engine.CalculateContext(m, &context, true);
  });
}

void Computed(Register& reg, LONG matrix, LONG code, std::vector<std::u16string> formulas) {
  MemoryMatrix* m = reg.ds.Matrix(matrix);
  MemoryVariable* v = m->Var(code);
  std::string what = "computed m" + std::to_string(matrix) + "v" + std::to_string(code) + ": ";
  // A lone formula on a variable without VT_SELECT becomes the variable's own. Otherwise each
  // formula belongs to a dictionary value, with codes counted from 1: the three age bands of
  // variable 18 get codes 1, 2 and 3.
  if (formulas.size() == 1 && !(v->Type() & VT_SELECT)) {
    v->SetFormulaText(formulas[0]);
    what += text::Utf16ToUtf8(formulas[0]);
  } else {
    for (std::size_t k = 0; k < formulas.size(); ++k) v->AddValue(static_cast<LONG>(k + 1), {}, 0, formulas[k]);
    what += std::to_string(formulas.size()) + " value formulas";
  }
  // The formulas are set once, outside the timing; each run compiles the variable and stores its
  // values again.
  Measure(what.c_str(), m->RecordCount(), [&] {
    CFormulaEngine engine;
    return engine.CompileVariable(v, true);
  });
}

}  // namespace

int main(int argc, char** argv) {
  LONG cards = argc > 1 ? std::atol(argv[1]) : 50000;
  Register reg;
  auto t0 = Clock::now();
  Build(reg, cards);
  std::printf("register: %ld cards, %ld yearly records, %ld complication records (built in %.2f s)\n\n",
              static_cast<long>(cards), static_cast<long>(reg.ds.Matrix(2)->RecordCount()),
              static_cast<long>(reg.ds.Matrix(13)->RecordCount()),
              std::chrono::duration<double>(Clock::now() - t0).count());

  // Full years first: every other formula of the yearly records reads them.
  Computed(reg, 2, 17, {u"@1 - Year(@15.10)"});

  std::printf("\nsimple comparisons\n");
  Context(reg, 2, u"@17 >= 18");
  Context(reg, 1, u"@17 >= 2000");
  Context(reg, 2, u"0<= @17 <=14");
  Context(reg, 13, u"@4 = @5.1");

  std::printf("\nyearly records\n");
  Context(reg, 2, u"(@17 >= 18) & Last(@11.2{2,3,4,5})");
  Context(reg, 2, u"@7.2{3} & @15.9{2}");
  Context(reg, 2, u"^(^@7.2{1} & @14.2{#})");
  Context(reg, 2, u"if Year(@15.21) = @1 then @15.9{2}");
  Computed(reg, 2, 18, {u"0 <= @17 <= 14", u"15 <= @17 <= 17", u"@17 >= 18"});
  Computed(reg, 2, 20,
           {u"18 <= @17 <= 19", u"20 <= @17 <= 24", u"25 <= @17 <= 29", u"30 <= @17 <= 34", u"35 <= @17 <= 39",
            u"40 <= @17 <= 44", u"45 <= @17 <= 49", u"50 <= @17 <= 54", u"55 <= @17 <= 59", u"60 <= @17 <= 64",
            u"65 <= @17 <= 69", u"70 <= @17 <= 74", u"75 <= @17 <= 79", u"@17 >= 80"});
  // Two groups, each split by whether Last(@11.2{2,3,4,5}) holds. A record aged 18 or more with
  // @7.2{3} but without @15.9{2} fits none of the four.
  Computed(reg, 2, 69,
           {u"if ^Last(@11.2{2,3,4,5}) then ((0 <= @17 <= 17) | (@7.2{3} & @15.9{2}))",
            u"if Last(@11.2{2,3,4,5}) then ((0 <= @17 <= 17) | (@7.2{3} & @15.9{2}))",
            u"if ^Last(@11.2{2,3,4,5}) then ((@17 >= 18) & ^@7.2{3})",
            u"if Last(@11.2{2,3,4,5}) then ((@17 >= 18) & ^@7.2{3})"});
  Computed(reg, 2, 24, {u"First(@12(if @2{4} & ^@3{6} then @4)) - Year(@15.10)"});

  std::printf("\ncards over their yearly records\n");
  Context(reg, 1, u"Last(@25.1) >= 2005");
  Context(reg, 1, u"if Min(@25.1) >= 2004 then Max(@25.1) <= 2008");
  // The inner Last takes a value from matrix 6 for each yearly record, and the outer one takes the
  // last of these for the card.
  Context(reg, 1, u"Last(@25(Last(@5.2))) > 7");
  Context(reg, 1, u"Last(@25.17) >= 18");
  Context(reg, 1, u"@25.11.2{#}");
  return 0;
}
