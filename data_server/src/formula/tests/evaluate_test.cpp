// Evaluation: formula -> value over the small register of formula_fixture.h,
// grouped by feature, plus the evaluation failures.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <numbers>
#include <string>

#include "com/oledate.h"
#include "formula_fixture.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"
#include "text/text.h"

namespace tessel::testing {
namespace {

// Compiles formulas, evaluates them for one record and checks the kind and value of the result or
// the exact failure code. Table rows go through Check, where a new engine first compiles the
// formula and then evaluates it; the rows of a test share the register and a pinned clock. No data
// is a successful result of its own kind, distinct from both false and a failure, and many rows
// exist to keep these three apart. The last test replaces the register with a matrix and a
// variable that return bad cells, to see that such faults come back as result codes.
std::string U8(std::u16string_view s) { return text::Utf16ToUtf8(s); }

// A DATE is a double counting days from 30.12.1899, with the time of day as the fraction, so two
// midnights can be subtracted: Date(2003, 3, 15) - Date(1980, 5, 10) is 8344, the value expected
// of diffdays(@21, @10).
DATE Date(int y, int m, int d, int hour = 0, int minute = 0) {
  DateParts p;
  p.year = y, p.month = m, p.day = d, p.hour = hour, p.minute = minute;
  DATE v = 0;
  DateFromParts(p, &v);
  return v;
}

// The default means success with no data. number serves both kReal and kDate, and when hr is not
// S_OK the other fields are not compared.
struct Expect {
  FormulaResult::Kind kind = FormulaResult::kEmpty;
  double number = 0;
  bool boolean = false;
  std::u16string text;
  HRESULT hr = S_OK;
};
// The helpers for values leave out hr, which then keeps its default S_OK, so a row built with them
// also asserts that the evaluation succeeds.
Expect Num(double v) { return {FormulaResult::kReal, v, false, {}}; }
Expect DateV(DATE v) { return {FormulaResult::kDate, v, false, {}}; }
Expect Txt(std::u16string t) { return {FormulaResult::kText, 0, false, std::move(t)}; }
// kEmpty is only a filler here: Check goes on to the next row once the result codes have been
// compared and the evaluation has failed.
Expect Fails(HRESULT hr) { return {FormulaResult::kEmpty, 0, false, {}, hr}; }
const Expect T{FormulaResult::kBool, 0, true, {}};
const Expect F{FormulaResult::kBool, 0, false, {}};
// Success without a value. It differs from F, a definite false, and from Fails, where no result is
// produced.
const Expect None{};

// The formula is compiled for the matrix and evaluated for the record. Record 0 stands for no
// record at all.
struct Case {
  LONG matrix;
  LONG record;
  const char16_t* formula;
  Expect expect;
};

class FormulaEvaluate : public ::testing::Test {
 protected:
  void Check(const Case* cases, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const Case& c = cases[i];
      // The trace is attached to each failure in this pass of the loop, including the ASSERT, so
      // the messages below need no formula of their own.
      SCOPED_TRACE("matrix " + std::to_string(c.matrix) + " record " + std::to_string(c.record) + ": " +
                   U8(c.formula));
      CFormulaEngine engine;
      FormulaType type;
      HRESULT hr = engine.CompileFormula(reg.M(c.matrix), nullptr, c.formula, &type);
      // A formula that does not compile cannot be evaluated. ASSERT returns from Check only: the
      // remaining rows of this table are skipped, but the calling test continues after the call.
      ASSERT_EQ(hr, S_OK);
      FormulaResult r;
      hr = engine.EvaluateRecord(c.record, &r);
      EXPECT_EQ(hr, c.expect.hr);
      // After a failure r holds nothing to compare, whether or not the failure was expected.
      if (hr != S_OK) continue;
      EXPECT_EQ(r.kind, c.expect.kind);
      // Switches on the actual kind, so only the field that belongs to the result is read. If the
      // kinds differ, the check above has already reported it.
      switch (r.kind) {
        case FormulaResult::kBool:
          EXPECT_EQ(r.boolean, c.expect.boolean);
          break;
        case FormulaResult::kReal:
        case FormulaResult::kDate:
          // The tolerance grows with the expected value but does not fall below 1e-12: for 6006 it
          // is about 6e-9, for 0.02 it stays 1e-12. A purely relative one would be zero for an
          // expected 0, as in sin(0).
          EXPECT_NEAR(r.number, c.expect.number, 1e-12 * std::max(1.0, std::fabs(c.expect.number)));
          break;
        case FormulaResult::kText:
          EXPECT_EQ(U8(r.text), U8(c.expect.text));
          break;
        case FormulaResult::kEmpty:
          break;
      }
    }
  }
  // Rows with today() depend on this clock, which stands at 15.06.2024 12:00. Without it they
  // would change with the day of the run.
  PinnedClock clock;
  SmallRegister reg;
};

// In record 4 @17 has no data, and there "^=" is the exact opposite of "=", but "<" and ">=" are
// not opposites: both are false. Replacing a negated comparison by the reverse one would therefore
// change results.
TEST_F(FormulaEvaluate, ChainedComparisons) {
  // In "(if @17 > 21 then 0 else @17) = 21" record 1 holds 21, so the else branch gives 21 = 21,
  // true. Record 2 holds 22, so the then branch gives 0 = 21, false. The comparison must see the
  // result of whichever branch ran.
  const Case cases[] = {
      {kYears, 1, u"0 <= @17 <= 30", T},
      {kYears, 1, u"0 <= @17 <= 20", F},
      {kYears, 1, u"22 > @17 > 20", T},
      {kYears, 2, u"22 > @17 > 20", F},
      {kYears, 4, u"0 <= @17 <= 30", F},  // no data
      {kYears, 2, u"10 <= Last(@5.2) <= 12", T},
      {kYears, 3, u"10 <= Last(@5.2) <= 12", F},
      // Comparisons of one load with constants (evaluated in one step), and
      // shapes that look alike but are not one load and constants.
      {kYears, 1, u"@17 = 21", T},
      {kYears, 4, u"@17 = 21", F},   // no data equals no constant
      {kYears, 4, u"@17 ^= 21", T},
      {kYears, 4, u"@17 = #", T},
      {kYears, 4, u"@17 < 100", F},  // ordering with no data is false
      {kYears, 2, u"@17 >= 22", T},
      {kYears, 4, u"14 >= @17 >= 0", F},
      {kYears, 3, u"23 >= @17 > 22", T},
      {kYears, 1, u"(@17) <= 21", T},
      {kYears, 1, u"@17 = -21", F},
      {kYears, 1, u"(if @17 > 21 then 0 else @17) = 21", T},  // a jump ends before the constant
      {kYears, 2, u"(if @17 > 21 then 0 else @17) = 21", F},
      {kYears, 2, u"0 <= (if @17 > 30 then 1 else @17) <= 22", T},
      {kYears, 4, u"if @17 = 21 then 1 else 2", Num(2)},
      {kYears, 1, u"@15(@17 = 1995)", T},  // inside a path
      {kYears, 4, u"@15(1990 <= @17 <= 2000)", F},
      {kCards, 1, u"@10 < dt(01.01.1990)", T},  // dates compare as dates
  };
  Check(cases, std::size(cases));
}

// A set that lists "#" among other members follows the rule for any linked record; the rule for
// all records belongs to "{#}" alone. Record 3 of kYears has no linked records for @11, so
// @11.2{#} is true and @11.2{3} is false there.
TEST_F(FormulaEvaluate, PathsCombineAnyOfAndAllOf) {
  // "^(^@7.2{1} & @14.2{#})" for record 1: @7.2{1} is true, the inner "^" makes it false, the "&"
  // is then false and the outer "^" gives true. In the back-link rows, no data in the parent
  // spreads through Year and the subtraction: record 1 gives 2001 - 1980 = 21, record 4 gives no
  // data.
  const Case cases[] = {
      // "{#}" holds only when every linked record has no data, and without
      // linked records.
      {kYears, 1, u"@11.2{#}", F},
      {kYears, 2, u"@11.2{#}", T},
      {kYears, 3, u"@11.2{#}", T},
      {kYears, 4, u"@11.2{#}", F},
      {kCards, 2, u"@25.11.2{#}", T},
      {kCards, 1, u"@25.11.2{#}", F},
      // Any other set: any linked record.
      {kYears, 1, u"@11.2{3}", T},
      {kYears, 1, u"@11.2{1,#}", T},
      {kYears, 3, u"@11.2{3}", F},
      {kYears, 4, u"@11.2{3}", F},
      {kYears, 1, u"^@7.2{1}", F},
      {kYears, 2, u"^@7.2{1}", T},
      {kYears, 1, u"^(^@7.2{1} & @14.2{#})", T},
      {kYears, 3, u"^(^@7.2{1} & @14.2{#})", F},
      // A vector variable with a set tests its linked records.
      {kCards, 1, u"@25{#}", F},
      {kCards, 2, u"@25{#}", T},
      {kCards, 1, u"@25{2}", T},
      {kCards, 1, u"@25{4}", F},
      {kCards, 2, u"@25.1{#}", T},
      {kCards, 1, u"@25.1{#}", F},
      // Through the back link, in the parent record.
      {kYears, 1, u"@15.10 = dt(10.05.1980)", T},
      {kYears, 1, u"@1 - Year(@15.10)", Num(21)},
      {kYears, 4, u"@1 - Year(@15.10)", None},
      {kYears, 1, u"@15.9{2}", T},
      {kYears, 4, u"@15.9{2}", F},
      {kYears, 4, u"@15.9{#}", T},
      {kComplications, 1, u"@4 = @5.1", F},
      {kComplications, 3, u"@4 = @5.1", T},
      {kYears, 1, u"if (Year(@15.21) = @1) & @15.20{1} then 1", None},
      {kYears, 3, u"if (Year(@15.21) = @1) & @15.20{1} then 1", Num(1)},
  };
  Check(cases, std::size(cases));
}

// Mid divides by the number of entries that have data: 5, no data, 7 gives 12 / 2 = 6 and not 12 /
// 3 = 4. With nothing to work on, these functions give no data, but a set test inside Last is
// evaluated for no record instead, so record 3 gives false for Last(@11.2{2,3,4,5}).
TEST_F(FormulaEvaluate, ListFunctionsOverPathsAndMultiValuedCells) {
  // In First(@25(Last(@5.2))) the inner Last runs once per linked record and the outer First picks
  // among its results, here 9.5. A bracketed "if" without "else" works as a filter: records that
  // fail the condition give no data, which First skips. In card 2 Min(@25.1) has no data, so the
  // condition is false and the whole conditional has no data.
  const Case cases[] = {
      // Last and First skip entries without data and records outside the
      // vector matrix's current records (laboratory record 5).
      {kYears, 1, u"Last(@5.2)", Num(9.5)},
      {kYears, 2, u"Last(@5.2)", Num(11)},
      {kYears, 3, u"Last(@5.2)", Num(13)},
      {kYears, 3, u"Min(@5.2)", Num(13)},
      {kYears, 4, u"Last(@5.2)", None},
      {kYears, 2, u"First(@5.3)", Num(7.2)},
      {kYears, 5, u"First(@5.2)", Num(5)},
      {kYears, 5, u"Last(@5.2)", Num(7)},
      {kYears, 5, u"Mid(@5.2)", Num(6)},  // 5, no data, 7
      {kYears, 5, u"Sum(@5.2)", Num(12)},
      {kYears, 5, u"Min(@5.2)", Num(5)},
      {kYears, 2, u"Mid(@5.2)", Num(11)},  // 11, no data
      {kYears, 4, u"Mid(@5.2)", None},
      {kYears, 1, u"Last(@11.2{2,3,4,5})", T},
      {kYears, 4, u"Last(@11.2{2,3,4,5})", F},
      {kYears, 3, u"Last(@11.2{2,3,4,5})", F},  // no entries: the test for no record
      {kCards, 1, u"Min(@25.1)", Num(2001)},
      {kCards, 1, u"Max(@25.1)", Num(2003)},
      {kCards, 2, u"Min(@25.1)", None},
      {kCards, 3, u"Max(@25.1)", Num(2005)},
      {kCards, 1, u"Sum(@25.1)", Num(6006)},
      {kCards, 1, u"Mid(@25.1)", Num(2002)},
      {kCards, 1, u"First(@25(Last(@5.2)))", Num(9.5)},
      {kCards, 1, u"Last(@25(Last(@5.2)))", Num(13)},
      {kCards, 1, u"Max(@25.5.2)", Num(13)},
      {kCards, 1, u"Min(@25.5.2)", Num(9.5)},
      {kCards, 3, u"Mid(@25.5.2)", Num(6)},
      {kCards, 1, u"if Min(@25.1) >= 2001 then Max(@25.1) <= 2003", T},
      {kCards, 3, u"if Min(@25.1) >= 2001 then Max(@25.1) <= 2003", F},
      {kCards, 2, u"if Min(@25.1) >= 2001 then Max(@25.1) <= 2003", None},
      // A nested expression in brackets feeding First.
      {kYears, 1, u"First(@12(if @2{5} then @4))", Num(2000)},
      {kYears, 1, u"First(@12(if @2{4} & ^@3{6} then @4))", None},
      {kYears, 1, u"First(@12(if @2{4} & @3{6} then @4)) - Year(@15.10)", Num(19)},
      {kYears, 2, u"First(@12(if @2{5} & @3{10} then @4)) - @15.17", Num(7)},
      // Multi-valued cells of the same matrix give all their values.
      {kCards, 1, u"Min(@202)", Num(5)},
      {kCards, 1, u"Max(@202)", Num(7)},
      {kCards, 1, u"Sum(@202)", Num(12)},
      {kCards, 1, u"Mid(@202)", Num(6)},
      {kCards, 1, u"Last(@202)", Num(7)},
      {kCards, 2, u"Sum(@202)", None},
      {kCards, 1, u"Min(@205)", DateV(Date(2000, 6, 1))},
      {kCards, 1, u"Max(@205)", DateV(Date(2001, 1, 10))},
      // One value is returned as it is.
      {kCards, 1, u"Min(@201)", Txt(u"Иванова")},
      {kCards, 1, u"Sum(@17)", Num(1995)},
  };
  Check(cases, std::size(cases));
}

// Linked records outside the vector matrix's current records do not count;
// when none is left, the path has no data.
TEST_F(FormulaEvaluate, PathsSeeOnlyCurrentRecords) {
  // Must come before the rows are evaluated. Card 1 has years 2001, 2002 and 2003, of which only
  // record 2 with 2002 stays current; card 3 keeps 2004 and loses 2005. The change lasts to the
  // end of this test, as the next one gets a new register.
  reg.M(kYears)->SetCurrent({2, 4});
  const Case cases[] = {
      {kCards, 1, u"Min(@25.1)", Num(2002)},
      {kCards, 1, u"Max(@25.1)", Num(2002)},
      {kCards, 1, u"@25.1 {2001}", F},
      {kCards, 1, u"Min(@25(Year(@15.10)))", Num(1980)},
      {kCards, 3, u"Sum(@25.1)", Num(2004)},
  };
  Check(cases, std::size(cases));
  reg.M(kYears)->SetCurrent({1});
  // Here even the set tests give no data instead of true or false. This differs from a card that
  // has no linked records to begin with, such as card 2, where @25.1{#} is true.
  const Case noneLeft[] = {
      {kCards, 3, u"Min(@25.1)", None},
      {kCards, 3, u"Max(@25.1)", None},
      {kCards, 3, u"@25.1{2004}", None},
      {kCards, 3, u"@25.1{#}", None},
  };
  Check(noneLeft, std::size(noneLeft));
}

// A condition needs no boolean: no data counts as false and the number 21 as true. "(@1 - @15.17)
// >= 15" in record 1 is 2001 - 1995 = 6, so the branch runs and gives false, whereas in record 4
// the branch is not taken and the result is no data.
TEST_F(FormulaEvaluate, Conditionals) {
  // In the last row the first "else" belongs to the inner "if": 21 > 0 enters it, 21 > 21 fails,
  // and the result is 2. The outer "else" with 3 is not reached.
  const Case cases[] = {
      {kYears, 1, u"if @17 >= 22 then 1", None},  // no else: no data
      {kYears, 2, u"if @17 >= 22 then 1", Num(1)},
      {kYears, 1, u"if @17 >= 22 then 1 else 2", Num(2)},
      {kYears, 4, u"if @17 then 1 else 2", Num(2)},  // no data is false
      {kYears, 1, u"if @17 then 1 else 2", Num(1)},  // a number is true
      {kYears, 1, u"if @17 >= 15 then (@1 - @15.17) >= 15", F},
      {kYears, 4, u"if @17 >= 15 then (@1 - @15.17) >= 15", None},
      {kYears, 2, u"if ^Last(@11.2{2,3,4,5}) then ((0 <= @17 <= 17) | (@7.2{3} & @15.9{2}))", T},
      {kYears, 1, u"if ^Last(@11.2{2,3,4,5}) then ((0 <= @17 <= 17) | (@7.2{3} & @15.9{2}))", None},
      {kYears, 1, u"if @17 > 0 then if @17 > 21 then 1 else 2 else 3", Num(2)},
  };
  Check(cases, std::size(cases));
}

// Comparing a date with a text variable compiles, because a text may hold a date. Whether it does
// is known only once the cell is read: card 1 holds a text that is no date, so the failure comes
// from EvaluateRecord and not from the compile.
TEST_F(FormulaEvaluate, DatesAgainstTexts) {
  const Case cases[] = {
      {kCards, 1, u"@10 = \"10.05.1980\"", T},
      {kCards, 1, u"@10 ^= \"10.05.1980\"", F},
      {kCards, 1, u"\"10.05.1980\" = @10", T},
      {kCards, 1, u"@10 < \"01.01.1981\"", T},
      {kCards, 1, u"@10 >= \"11.05.1980\"", F},
      {kCards, 2, u"@10 = \"01.01.2000\"", T},
      {kCards, 3, u"@10 = \"01.01.2000\"", F},
      {kCards, 1, u"@21 > dt(01.01.2003)", T},
      {kCards, 1, u"Year(\"15.03.2003\")", Num(2003)},
      {kCards, 1, u"@10{dt(10.05.1980)}", T},
      {kCards, 1, u"@10{\"10.05.1980\"}", T},
      // A text read from a cell is converted at evaluation.
      {kCards, 1, u"@10 = @201", Fails(DISP_E_TYPEMISMATCH)},
      {kCards, 1, u"@10 < @201", Fails(DISP_E_TYPEMISMATCH)},
      {kCards, 3, u"@10 = @201", T},  // no data equals no data, nothing to convert
  };
  Check(cases, std::size(cases));
}

// The rows are chosen so that another grouping gives another result. @9 is 2 in card 1, so "@9{2}
// | @9{1} & @9{3}" is true | (false & false), true; from left to right it would be false. "10 - 2
// - 3" is 5 from the left and 11 from the right, and "8 / 2 / 2" is 2 against 8.
TEST_F(FormulaEvaluate, OperatorBinding) {
  const Case cases[] = {
      {kYears, 1, u"(@17 >= 18) & Last(@11.2{2,3,4,5})", T},
      {kYears, 2, u"(@17 >= 18) & Last(@11.2{2,3,4,5})", F},
      {kCards, 1, u"@9{2} | @9{1} & @9{3}", T},  // "&" before "|"
      {kCards, 1, u"1 + 2 * 3", Num(7)},
      {kCards, 1, u"(1 + 2) * 3", Num(9)},
      {kCards, 1, u"[1 + 2] * 3", Num(9)},
      {kCards, 1, u"-2 * 3", Num(-6)},
      {kCards, 1, u"-(2 - 5)", Num(3)},
      {kCards, 1, u"10 - 2 - 3", Num(5)},
      {kCards, 1, u"8 / 2 / 2", Num(2)},
      {kCards, 1, u"2 * (-3)", Num(-6)},
      {kCards, 1, u"^@9{2}", F},
      {kCards, 1, u"^^@9{2}", T},
      {kCards, 3, u"^@9{2}", T},
      {kCards, 1, u"(@9{1}) | (@9{2})", T},
  };
  Check(cases, std::size(cases));
}

// A set member is converted to the type of the variable, and a failed conversion is no error:
// @9{"two"} is simply false, unlike comparing a date with a text cell that holds no date. @9{-2}
// holds for code 2, so a minus before the code does not prevent the match. Record 0 reads as no
// data, which is why @9{2, #} is true there.
TEST_F(FormulaEvaluate, ValuesAndEquality) {
  const Case cases[] = {
      {kCards, 1, u"6,6 = 6.6", T},
      {kCards, 1, u"1 000 = 1000", T},
      {kCards, 1, u"1.5e3", Num(1500)},
      {kCards, 1, u"2E-2", Num(0.02)},
      {kCards, 1, u".5 + 0,25", Num(0.75)},
      {kCards, 1, u"@17 = 1995", T},  // a long from a cell equals the same real
      {kCards, 1, u"@17 = 1995.0", T},
      {kCards, 1, u"@17 ^= 1995.5", T},
      {kCards, 1, u"@204 = 2,5", T},
      {kCards, 1, u"@9 = 2", T},  // a choice is its code
      {kCards, 3, u"@9 = #", T},
      {kCards, 1, u"@9 = #", F},
      {kCards, 3, u"@9 ^= #", F},
      {kCards, 1, u"@9 ^= #", T},
      {kCards, 1, u"# = #", T},
      {kCards, 1, u"@201 = \"Иванова\"", T},
      {kCards, 1, u"@201 = \"иванова\"", F},  // case counts
      {kCards, 2, u"@201{\"Петров\"}", T},
      {kCards, 1, u"@201{\"Петров\", #}", F},
      {kCards, 3, u"@201{\"Петров\", #}", T},
      {kCards, 1, u"@203{3}", T},
      {kCards, 1, u"@203{2}", F},
      {kCards, 1, u"@9{-2}", T},
      {kCards, 1, u"@9{\"2\"}", T},  // a text member converted to a code
      {kCards, 1, u"@9{\"two\"}", F},
      {kCards, 0, u"@17", None},  // no record
      {kCards, 0, u"@9{2, #}", T},
      // No data and division by zero give no data.
      {kCards, 2, u"@204 + 1", None},
      {kCards, 2, u"-@204", None},
      {kCards, 1, u"@204 * 2", Num(5)},
      {kCards, 1, u"1 / 0", None},
      {kCards, 1, u"@204 / (1 - 1)", None},
  };
  Check(cases, std::size(cases));
}

// Arguments outside a function's domain and results too large for a double give no data, not a
// failure: sqrt(-1), log(0), sh(1000) and pow(10.0, 400) all end this way. pow also gives no data
// for the exponent -1, although 0.5 would be representable. Dates are stricter: Year fails with an
// error code for a year it cannot handle.
TEST_F(FormulaEvaluate, BuiltInFunctions) {
  const double kPi = std::numbers::pi;
  // diffdays drops the fraction: from 14.06.2024 00:00 to the pinned noon of the 15th is 1.5 days,
  // result 1. In a negative DATE the fraction still counts forward, so 29.12.1899 18:00 is stored
  // as -1.75 but lies at -0.25 on a linear scale. Subtracting the raw values gives 0.5 + 1.75 =
  // 2.25, that is 2 days, where the right distance is 0.75, that is 0.
  const Case cases[] = {
      {kCards, 1, u"pow(2.0, 3)", Num(8)},
      {kCards, 1, u"pow(2.0, -1)", None},
      {kCards, 1, u"pow(-8.0, 0.5)", None},
      {kCards, 1, u"pow(10.0, 400)", None},
      {kCards, 1, u"sqrt(16)", Num(4)},
      {kCards, 1, u"sqrt(-1)", None},
      {kCards, 1, u"log(100)", Num(2)},
      {kCards, 1, u"log(0)", None},
      {kCards, 1, u"ln(1)", Num(0)},
      {kCards, 1, u"sin(0)", Num(0)},
      {kCards, 1, u"cos(0)", Num(1)},
      {kCards, 1, u"asin(1)", Num(kPi / 2)},
      {kCards, 1, u"acos(2)", None},
      {kCards, 1, u"tg(1)", Num(std::tan(1.0))},
      {kCards, 1, u"atg(1)", Num(kPi / 4)},
      {kCards, 1, u"ctg(1)", Num(1 / std::tan(1.0))},
      {kCards, 1, u"ctg(0)", None},
      {kCards, 1, u"sh(1)", Num(std::sinh(1.0))},
      {kCards, 1, u"ch(1)", Num(std::cosh(1.0))},
      {kCards, 1, u"th(1)", Num(std::tanh(1.0))},
      {kCards, 1, u"cth(1)", Num(1 / std::tanh(1.0))},
      {kCards, 1, u"cth(0)", None},
      {kCards, 1, u"sh(1000)", None},
      {kCards, 2, u"sqrt(@204)", None},
      {kCards, 1, u"diffdays(dt(10.01.2001), dt(01.01.2001))", Num(9)},
      {kCards, 1, u"diffdays(dt(01.01.2001), dt(10.01.2001))", Num(-9)},
      {kCards, 1, u"diffdays(@21, @10)", Num(Date(2003, 3, 15) - Date(1980, 5, 10))},
      {kCards, 2, u"diffdays(@21, @10)", None},
      // Before 30.12.1899 days are counted on the linear scale: 18:00 of the
      // day before is 0.25 days from 00:00, 0.75 days from 12:00.
      {kCards, 1, u"diffdays(dt(30.12.1899 12:00), dt(29.12.1899 18:00))", Num(0)},
      {kCards, 1, u"weekday(dt(01.01.2000))", Num(7)},
      {kCards, 1, u"weekday(dt(02.01.2000))", Num(1)},
      {kCards, 1, u"Day(dt(31.12.1999))", Num(31)},
      {kCards, 1, u"Month(dt(31.12.1999))", Num(12)},
      {kCards, 1, u"Year(@10)", Num(1980)},
      {kCards, 3, u"Year(@10)", None},
      {kCards, 1, u"Year(@206)", Fails(KS_E_FORMULA_EVAL)},  // beyond 9999
      {kCards, 1, u"Year(\"01.01.0099\")", Fails(DISP_E_OVERFLOW)},
      // today() is read once, when the formula is compiled.
      {kCards, 1, u"Year(today())", Num(2024)},
      {kCards, 1, u"diffdays(today(), dt(14.06.2024))", Num(1)},
      {kCards, 1, u"today() = dt(15.06.2024 12:00)", T},
      {kCards, 1, u"today() > @10", T},
  };
  Check(cases, std::size(cases));
}

// Number literals read the same whatever the process locale says.
TEST_F(FormulaEvaluate, NumbersIgnoreTheProcessLocale) {
  // With a null locale setlocale only reports the current one and changes nothing.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // The copy is needed because a later setlocale call may overwrite the string behind the returned
  // pointer.
  std::string saved = previous ? previous : "C";
  // Systems spell the name of the locale differently, so two forms are tried. A failed setlocale
  // leaves the locale as it was, so the skip has nothing to restore.
  if (!std::setlocale(LC_ALL, "ru_RU.UTF-8") && !std::setlocale(LC_ALL, "ru_RU.utf8"))
    GTEST_SKIP() << "no Russian locale installed";
  // This locale writes the decimal sign as a comma, so a conversion that follows the locale would
  // stop at the point in 6.6 and read 6.
  const Case cases[] = {
      {kYears, 3, u"6.6 <= Last(@5.2) <= 13.5", T},
      {kYears, 3, u"6,6 <= Last(@5.2) <= 13,5", T},
      {kCards, 1, u"1.5e3 + 0,5", Num(1500.5)},
  };
  Check(cases, std::size(cases));
  // The locale belongs to the whole process and would otherwise leak into later tests. This line
  // runs even when a row does not compile, because the ASSERT in Check leaves only Check.
  std::setlocale(LC_ALL, saved.c_str());
}

// A host that breaks its promises: a single-valued variable whose cell holds
// two values, and a cell that cannot be read.
class BadVariable : public FormulaVariable {
 public:
  // readResult selects the fault: with S_OK the cell is readable but holds two values, with a
  // failure code the read itself fails. The matrix is only pointed to, and may be null for a
  // variable outside any matrix.
  BadVariable(FormulaMatrix* m, HRESULT readResult) : matrix_(m), readResult_(readResult) {}
  // A plain VT_LONG declares a single value, which is the promise that ReadCell breaks.
  LONG Type() override { return VT_LONG; }
  FormulaMatrix* Matrix() override { return matrix_; }
  // The variable links to no other matrix, so the output is cleared and the call fails.
  HRESULT GetVectorMatrix(FormulaMatrix** m) override {
    *m = nullptr;
    return KS_E_BROKEN_LINK;
  }
  // The cell is filled in the same way whatever the result code, so an engine that ignored the
  // code would find plausible data and the test would notice. The cell refers to values_ inside
  // this object, which must outlive the use of the cell.
  HRESULT ReadCell(LONG, FormulaCell* cell) override {
    cell->kind = FormulaCell::kLong;
    cell->count = 2;
    cell->longs = values_;
    return readResult_;
  }
  HRESULT CheckRecursion(FormulaVariable*) override { return S_OK; }
  std::u16string Formula() override { return {}; }
  // The output is cleared so that entries left by the caller are not taken for formulas of this
  // variable.
  HRESULT GetValueFormulas(std::vector<FormulaValueFormula>* v) override {
    v->clear();
    return S_OK;
  }
  // The writing methods accept everything and store nothing; the test below only compiles and
  // evaluates.
  HRESULT ClearData(LONG) override { return S_OK; }
  HRESULT AddData(LONG, const FormulaValue&) override { return S_OK; }
  HRESULT RemoveCode(LONG, LONG) override { return S_OK; }

 private:
  FormulaMatrix* matrix_;
  HRESULT readResult_;
  LONG values_[2] = {1, 2};
};

class BadMatrix : public MemoryMatrix {
 public:
  // Passing this to bad_ before construction has finished works because BadVariable merely stores
  // the pointer. The added record is record 1, which the test evaluates.
  BadMatrix(MemoryDataset* ds, HRESULT readResult) : MemoryMatrix(ds, 50, 0), bad_(this, readResult) { AddRecords(1); }
  // Code 1 leads to the faulty variable and other codes go to the base class. The matrix owns
  // bad_, so the pointer is valid only as long as the matrix.
  HRESULT GetVariable(LONG code, FormulaVariable** v) override {
    if (code != 1) return MemoryMatrix::GetVariable(code, v);
    *v = &bad_;
    return S_OK;
  }

 private:
  BadVariable bad_;
};

TEST(FormulaEvaluateFailures, WrongCountsAndHostFailuresAreErrors) {
  // Declared before the matrices that receive its address, so it is destroyed after them.
  MemoryDataset ds;
  BadMatrix twoValues(&ds, S_OK);
  BadMatrix unreadable(&ds, KS_E_RECALC_FAILED);
  // Sum would accept a list, yet it must fail as well: the variable is declared single-valued, so
  // two values are an error and not something to add up to 3.
  const std::pair<FormulaMatrix*, const char16_t*> cases[] = {
      {&twoValues, u"@1 > 0"}, {&twoValues, u"@1"}, {&twoValues, u"Sum(@1)"}};
  for (const auto& [matrix, formula] : cases) {
    CFormulaEngine engine;
    FormulaType type;
    // Compiling succeeds because it goes by the declared type; the wrong count shows only when the
    // cell is read.
    ASSERT_EQ(engine.CompileFormula(matrix, nullptr, formula, &type), S_OK);
    FormulaResult r;
    EXPECT_EQ(engine.EvaluateRecord(1, &r), KS_E_FORMULA_EVAL) << U8(formula);
  }
  CFormulaEngine engine;
  FormulaType type;
  ASSERT_EQ(engine.CompileFormula(&unreadable, nullptr, u"@1 > 0", &type), S_OK);
  FormulaResult r;
  // The code returned by ReadCell must come through unchanged and not be replaced by
  // KS_E_FORMULA_EVAL, so the caller can tell a failing host from a wrong count.
  EXPECT_EQ(engine.EvaluateRecord(1, &r), KS_E_RECALC_FAILED);
  EXPECT_EQ(engine.EvaluateRecord(0, &r), S_OK);  // no record: nothing is read

  BadVariable orphan(nullptr, S_OK);  // a variable outside any matrix
  // The matrix of a variable is the context in which its formula is compiled. Without one the call
  // must return KS_E_NO_PARENT instead of using the null pointer.
  EXPECT_EQ(engine.CompileVariable(&orphan, false), KS_E_NO_PARENT);
}

}  // namespace
}  // namespace tessel::testing
