// Compiling: the lexer, the grammar with its precedence and type checks, the
// literals, references and paths, and the exact result code of every kind of
// wrong formula.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "formula_fixture.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"
#include "text/text.h"

namespace tessel::testing {
namespace {

// Compiles formula texts against a small in-memory register and checks the exact result code and,
// for S_OK, the type of the result; nothing is evaluated here. Most checks are rows of a table
// that Check passes one by one to Compile, which uses a new engine for each row, so no row depends
// on what an earlier one left behind. The last two tests drive an engine directly: they set
// formula texts on variables, compile those variables, and look at recursion and at the list of
// variables used. There the order counts, since CollectVariables reports on what the engine has
// compiled before. U8 makes the UTF-16 formulas printable in failure messages.
std::string U8(std::u16string_view s) { return text::Utf16ToUtf8(s); }

// One row of a table. A row that ends with S_OK still asserts a type, because the default is
// kBoolean; formulas giving numbers, dates, texts or no data must name theirs. The result is
// compared for equality, not just for success, so KS_S_EMPTY_ARGUMENT and KS_S_NOT_FOUND count as
// different from S_OK.
struct CompileCase {
  LONG matrix;
  const char16_t* formula;
  HRESULT result;
  FormulaType type = FormulaType::kBoolean;  // checked when the result is S_OK
};

class FormulaCompile : public ::testing::Test {
 protected:
  // The engine lives only for this call, so the result code and the type are all that a row can
  // observe. A failed compile therefore cannot affect the next row.
  HRESULT Compile(LONG matrix, std::u16string_view formula, FormulaType* type) {
    CFormulaEngine engine;
    return engine.CompileFormula(reg.M(matrix), nullptr, formula, type);
  }
  // Uses EXPECT and not ASSERT, so one wrong row does not hide the rows after it. The matrix and
  // the formula are printed because the failure location is the same for the whole table.
  void Check(const CompileCase* cases, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const CompileCase& c = cases[i];
      // Starting from kNone exposes a compile that returns S_OK without setting the type, except
      // in rows that expect kNone themselves, such as the formula "#".
      FormulaType type = FormulaType::kNone;
      HRESULT hr = Compile(c.matrix, c.formula, &type);
      EXPECT_EQ(hr, c.result) << "matrix " << c.matrix << ": " << U8(c.formula);
      // Both codes must be S_OK before the types are compared; otherwise a row with the wrong
      // result code would report a second, meaningless failure about its type.
      if (hr == S_OK && c.result == S_OK) {
        EXPECT_EQ(static_cast<int>(type), static_cast<int>(c.type)) << U8(c.formula);
      }
    }
  }
  // gtest builds a new fixture for each TEST_F, so the register is shared by the rows of one test
  // but not between tests.
  SmallRegister reg;
};

constexpr FormulaType kNum = FormulaType::kNumber, kBool = FormulaType::kBoolean, kDate = FormulaType::kDate,
                      kText = FormulaType::kText, kNone = FormulaType::kNone;

// The code tells what was refused. A broken shape such as "dt( )" or an unclosed quote is
// KS_E_FORMULA_SYNTAX, while dt(31.02.2001) has the right shape but names no real day, hence
// DISP_E_TYPEMISMATCH. 1e999 is a well-formed number above the largest double, about 1.8e308,
// hence DISP_E_OVERFLOW. For exponents it matters what follows the letter: 2e and 2e+ are syntax
// errors, 2ex is an unknown word.
TEST_F(FormulaCompile, LexerAndLiterals) {
  const CompileCase cases[] = {
      // No formula at all.
      {kYears, u"", KS_S_EMPTY_ARGUMENT},
      {kYears, u";", KS_S_EMPTY_ARGUMENT},
      {kYears, u"  ", KS_E_FORMULA_SYNTAX},
      // Keywords in any case; unknown words.
      {kYears, u"Last(@5.2) > 12", S_OK},
      {kYears, u"LAST(@5.2) > 12", S_OK},
      {kYears, u"last(@5.2) > 12", S_OK},
      {kYears, u"Lust(@5.2) > 12", KS_E_FORMULA_WORD},
      {kYears, u"@17 >= 18 and @1 > 0", KS_E_FORMULA_WORD},  // read one token ahead
      {kYears, u"@17 >= 18 Да", KS_E_FORMULA_SYNTAX},        // a byte without an entry
      // Tab, CR and LF are blanks; nothing may follow a complete formula.
      {kYears, u"@17\t>=\r\n18", S_OK},
      {kYears, u"@17 >= 18)", KS_E_FORMULA_SYNTAX},
      {kYears, u"(@17 >= 18) 5", KS_E_FORMULA_SYNTAX},
      {kYears, u"@17 >= 18 !", KS_E_FORMULA_SYNTAX},
      {kYears, u"@17 >= 18\n@1 > 0", KS_E_FORMULA_SYNTAX},
      // Numbers: "," or ".", exponents, blanks between digits.
      {kYears, u"6,6 <= Last(@5.3) <= 7", S_OK},
      {kYears, u"1 000", S_OK, kNum},
      {kYears, u".5", S_OK, kNum},
      {kYears, u"1.5e3", S_OK, kNum},
      {kYears, u"2E-2", S_OK, kNum},
      {kYears, u"2e", KS_E_FORMULA_SYNTAX},
      {kYears, u"2e+", KS_E_FORMULA_SYNTAX},
      {kYears, u"2ex", KS_E_FORMULA_WORD},
      {kYears, u"e", KS_E_FORMULA_SYNTAX},
      {kYears, u".", KS_E_FORMULA_SYNTAX},
      {kYears, u"1e999", DISP_E_OVERFLOW},
      // Texts, no data, dates, today.
      {kCards, u"\"abc\"", S_OK, kText},
      {kCards, u"\"abc", KS_E_FORMULA_SYNTAX},
      {kCards, u"#", S_OK, kNone},
      {kCards, u"dt(01.02.2003)", S_OK, kDate},
      {kCards, u"dt( 01.02.2003 12:30)", S_OK, kDate},
      {kCards, u"dt[01.02.2003]", KS_E_FORMULA_SYNTAX},
      {kCards, u"dt()", KS_E_FORMULA_SYNTAX},
      {kCards, u"dt( )", KS_E_FORMULA_SYNTAX},
      {kCards, u"dt(01.02.2003", KS_E_FORMULA_SYNTAX},
      {kCards, u"dt(31.02.2001)", DISP_E_TYPEMISMATCH},
      {kCards, u"dt(ab)", DISP_E_TYPEMISMATCH},
      {kCards, u"today()", S_OK, kDate},
      {kCards, u"today", KS_E_FORMULA_SYNTAX},
      {kCards, u"today[]", KS_E_FORMULA_SYNTAX},
      {kCards, u"today(1)", KS_E_FORMULA_SYNTAX},
  };
  // Check gets a pointer and a count because the tables differ in length. std::size works here
  // because cases is still an array; it would not compile on a pointer.
  Check(cases, std::size(cases));
}

// Because "&" binds tighter than a comparison, "@17 >= 18 & @17 < 30" groups as @17 >= (18 & @17)
// < 30, and "&" refuses the numbers 18 and @17. Brackets around both comparisons are needed. In
// the same way "^@17 > 1" applies "^" to the number @17 and fails, while "^(@17 > 1)" negates a
// boolean.
TEST_F(FormulaCompile, GrammarAndTypes) {
  // A minus may start a sum, and each side of a comparison, each bracket and each argument starts
  // a new one: "2 > -1" and "2 * (-3)" compile, "2 * -3" does not. For a conditional with both
  // branches the type comes from the else branch, so "then @10 else @201" is a text although @10
  // is a date; the compiled type says nothing about the first branch.
  const CompileCase cases[] = {
      // Chains of two ordering comparisons.
      {kYears, u"10 <= Last(@5.2) <= 12", S_OK},
      {kYears, u"22 > @17 > 20", S_OK},
      {kYears, u"0 < @17 < 5 < 7", KS_E_FORMULA_SYNTAX},
      {kYears, u"0 < @17 = 5", KS_E_FORMULA_SYNTAX},
      {kYears, u"@17 = 5 < 7", KS_E_FORMULA_SYNTAX},
      {kYears, u"@17 = 5 = 7", KS_E_FORMULA_SYNTAX},
      {kYears, u"@17 > > 5", KS_E_FORMULA_SYNTAX},
      {kYears, u"@17 > = 5", S_OK},
      {kYears, u"@17 ^ = 5", S_OK},
      {kYears, u"@17 >", KS_E_FORMULA_SYNTAX},
      // "&" and "|" bind tighter than comparisons.
      {kYears, u"(@17 >= 18) & Last(@11.2{2,3,4,5})", S_OK},
      {kYears, u"@17 >= 18 & @17 < 30", KS_E_FORMULA_SYNTAX},
      {kYears, u"if (Last(@5.7) > 7) | (Last(@5.9) > 2) then 1", S_OK, kNum},
      {kYears, u"if Last(@5.7) > 7 | Last(@5.9) > 2 then 1", KS_E_FORMULA_SYNTAX},
      {kYears, u"1 + 2 * 3", S_OK, kNum},
      {kYears, u"1 + + 2", KS_E_FORMULA_SYNTAX},
      // Signs only at the start of a sum.
      {kYears, u"-2 + 5", S_OK, kNum},
      {kYears, u"2 * -3", KS_E_FORMULA_SYNTAX},
      {kYears, u"2 / -3", KS_E_FORMULA_SYNTAX},
      {kYears, u"@7.2{1} & -1", KS_E_FORMULA_SYNTAX},
      {kYears, u"@7.2{1} | -1", KS_E_FORMULA_SYNTAX},
      {kYears, u"2 * (-3)", S_OK, kNum},
      {kYears, u"2 > -1", S_OK},
      {kYears, u"pow(-2.0, 2)", S_OK, kNum},
      // Operand types.
      {kYears, u"@7.2{1} > 1", KS_E_FORMULA_SYNTAX},   // ordering of a boolean
      {kYears, u"@7.2{1} = @7.2{1}", KS_E_FORMULA_SYNTAX},
      {kYears, u"# > 1", KS_E_FORMULA_SYNTAX},
      {kYears, u"@17 = #", S_OK},
      {kYears, u"# = #", S_OK},
      {kCards, u"@10 > 5", KS_E_FORMULA_SYNTAX},      // date against number
      {kCards, u"@10 = \"01.01.2000\"", S_OK},        // date against text
      {kCards, u"\"01.01.2000\" < @10", S_OK},
      {kCards, u"@201 = \"a\"", S_OK},
      {kCards, u"@201 > \"a\"", KS_E_FORMULA_SYNTAX},  // texts are not ordered
      {kCards, u"@201 + 1", KS_E_FORMULA_SYNTAX},
      {kCards, u"@9{2} & @17", KS_E_FORMULA_SYNTAX},
      {kCards, u"@9{2} & #", S_OK},
      {kCards, u"^@9{2}", S_OK},
      {kCards, u"^^@9{2}", S_OK},
      {kCards, u"^(@17 > 1)", S_OK},
      {kCards, u"^@17 > 1", KS_E_FORMULA_SYNTAX},
      {kCards, u"@17 ^ 1", KS_E_FORMULA_SYNTAX},       // not is one operand
      {kCards, u"(@17 > 1]", KS_E_FORMULA_SYNTAX},
      {kCards, u"[@17 > 1]", S_OK},
      {kCards, u"(@17 > 1", KS_E_FORMULA_SYNTAX},
      {kCards, u"( )", KS_E_FORMULA_SYNTAX},
      {kCards, u",", KS_E_FORMULA_SYNTAX},
      {kCards, u"|", KS_E_FORMULA_SYNTAX},
      // Conditionals.
      {kCards, u"if @17 > 0 then @10", S_OK, kDate},
      {kCards, u"if @17 > 0 then @10 else @201", S_OK, kText},  // the branch parsed last
      {kCards, u"if @17 then 1", S_OK, kNum},                   // the condition is not typed
      {kCards, u"if @17", KS_E_FORMULA_SYNTAX},
      {kCards, u"if @17 else 1", KS_E_FORMULA_SYNTAX},
      {kCards, u"if @17 then", KS_E_FORMULA_SYNTAX},
      {kCards, u"if Min(@25.1) >= 0 then Max(@25.1) <= 0", S_OK},
      {kCards, u"if @25.1 then 1", KS_E_FORMULA_SYNTAX},
  };
  Check(cases, std::size(cases));
}

// A well-formed code that names no variable gives KS_S_NOT_FOUND, also at the end of a path,
// whereas 99999999999 does not fit a LONG and overflows. The type of a path is that of its last
// step or of the expression in its brackets: @15.10 is a date, @15[Year(@10)] a number.
TEST_F(FormulaCompile, ReferencesSetsAndPaths) {
  // A multi-valued reference must be reduced to one value. A list function does it, as in
  // Min(@25.5.2), and so does a set, which turns the reference into a boolean, as in @203{1}.
  // Plain brackets do not reduce: Min((@25.1)) still sees the whole list. Numeric members of a set
  // for @9 are whole codes with an optional sign, so {1.5} is refused and {-3, +2, #} is accepted.
  const CompileCase cases[] = {
      {kYears, u"@99", KS_S_NOT_FOUND},
      {kYears, u"@5.99 > 1", KS_S_NOT_FOUND},
      {kYears, u"@", KS_E_FORMULA_SYNTAX},
      {kYears, u"@99999999999", DISP_E_OVERFLOW},
      {kYears, u"@1 7 >= 18", S_OK},  // blanks between the digits of a code
      {kYears, u"@17.2", KS_E_FORMULA_SYNTAX},    // a path after a plain variable
      {kYears, u"@7 > 1", KS_E_FORMULA_SYNTAX},   // a vector variable needs a path...
      {kYears, u"@7{#}", S_OK},                   // ...or a set
      {kYears, u"@15{1}", KS_E_FORMULA_SYNTAX},   // a back link always needs a path
      {kYears, u"@15.10", S_OK, kDate},
      {kYears, u"@15(@10)", S_OK, kDate},
      {kYears, u"@15[Year(@10)]", S_OK, kNum},
      {kYears, u"@15(@10]", KS_E_FORMULA_SYNTAX},
      {kYears, u"@15.9{2}", S_OK},
      {kCards, u"@25.5.2 > 1", KS_E_FORMULA_SYNTAX},  // multi-valued
      {kCards, u"Min(@25.5.2)", S_OK, kNum},
      {kCards, u"Min(@25(Last(@5.2)))", S_OK, kNum},
      {kCards, u"@25.12{#}", S_OK},
      {kYears, u"First(@12(if @2{14} then @4)) - @15.17", S_OK, kNum},
      // Multi-valued references.
      {kCards, u"@25.1 > 0", KS_E_FORMULA_SYNTAX},
      {kCards, u"Year(@25.1)", KS_E_FORMULA_SYNTAX},
      {kCards, u"Min(@25.1) + 1", S_OK, kNum},
      {kCards, u"Min((@25.1))", S_OK, kNum},
      {kCards, u"@25.1", KS_E_FORMULA_SYNTAX},     // a multi-valued formula
      {kCards, u"@202", KS_E_FORMULA_SYNTAX},
      {kCards, u"Sum(@202)", S_OK, kNum},
      {kCards, u"@203", KS_E_FORMULA_SYNTAX},      // multi-valued choice: only with a set
      {kCards, u"@203{1}", S_OK},
      // Sets.
      {kCards, u"@9{}", KS_E_FORMULA_SYNTAX},
      {kCards, u"@9{1.5}", KS_E_FORMULA_SYNTAX},
      {kCards, u"@9{1,}", KS_E_FORMULA_SYNTAX},
      {kCards, u"@9{min}", KS_E_FORMULA_SYNTAX},
      {kCards, u"@9{1", KS_E_FORMULA_SYNTAX},
      {kCards, u"@9{-3, +2, #}", S_OK},
      {kCards, u"@201{\"Петров\", #}", S_OK},
      {kCards, u"@10{dt(01.01.2000)}", S_OK},
  };
  Check(cases, std::size(cases));
}

// The comma is both the decimal sign and the argument separator. It joins two digit groups unless
// the first already has a fraction: "2,3" is the single number 2.3, so pow gets one argument and
// fails, while "2.0, 3" is two arguments. "2.0, 3, 4" is 2.0 and 3.4, again two. After a
// reference, as in pow(@17,3), it separates.
TEST_F(FormulaCompile, FunctionCalls) {
  // Min and Last take the type of their argument, so Min(@10) is a date and Last(@201) a text, but
  // Sum refuses texts. rand accepts a literal only, not @17 or 1+1. Its number is no operand for
  // "&", yet it may stand after "if", where the condition is not typed.
  const CompileCase cases[] = {
      {kCards, u"min()", KS_E_FORMULA_SYNTAX},
      {kCards, u"min(@17, @17)", KS_E_FORMULA_SYNTAX},
      {kCards, u"Min(@10)", S_OK, kDate},
      {kCards, u"Last(@201)", S_OK, kText},
      {kCards, u"Sum(@201)", KS_E_FORMULA_SYNTAX},
      {kCards, u"Mid[@204]", S_OK, kNum},
      {kCards, u"Mid(@204]", KS_E_FORMULA_SYNTAX},
      {kCards, u"sqrt @204", KS_E_FORMULA_SYNTAX},
      {kCards, u"pow(2,3)", KS_E_FORMULA_SYNTAX},  // one argument 2.3
      {kCards, u"pow(2.0, 3)", S_OK, kNum},
      {kCards, u"pow(@17,3)", S_OK, kNum},
      {kCards, u"pow(2.0, 3, 4)", S_OK, kNum},  // 2.0 and 3.4
      {kCards, u"pow(2.0, 3.0, 4)", KS_E_FORMULA_SYNTAX},
      {kCards, u"pow(@10, 2)", KS_E_FORMULA_SYNTAX},
      {kCards, u"Year(@21) - @17", S_OK, kNum},
      {kCards, u"Year(@17)", KS_E_FORMULA_SYNTAX},
      {kCards, u"Year(\"01.01.2000\")", S_OK, kNum},
      {kCards, u"diffdays(today(), @10)", S_OK, kNum},
      {kCards, u"diffdays(\"10.01.2001\", @10)", S_OK, kNum},
      {kCards, u"diffdays(@10)", KS_E_FORMULA_SYNTAX},
      {kCards, u"diffdays(@10, @17)", KS_E_FORMULA_SYNTAX},
      {kCards, u"sin(@10)", KS_E_FORMULA_SYNTAX},
      {kCards, u"cth(@204) + tg(1) + atg(1) + ctg(1) + sh(1) + ch(1) + th(1)", S_OK, kNum},
      {kCards, u"rand(5)", S_OK, kNum},
      {kCards, u"rand(1,5)", S_OK, kNum},  // one literal 1.5
      {kCards, u"rand(@17)", KS_E_FORMULA_SYNTAX},
      {kCards, u"rand(1+1)", KS_E_FORMULA_SYNTAX},
      {kCards, u"rand(5) & @9{2}", KS_E_FORMULA_SYNTAX},
      {kCards, u"if rand(5) then @9{2}", S_OK},
  };
  Check(cases, std::size(cases));
}

// Texts nested deeper than any real formula are refused, not a stack overflow.
TEST_F(FormulaCompile, DeepNestingIsRefused) {
  FormulaType type;
  // The brackets balance, so the refusal can come only from the depth. The same shape with 50
  // pairs must compile below.
  const std::u16string deep = std::u16string(100000, u'(') + u"1" + std::u16string(100000, u')');
  EXPECT_EQ(Compile(kCards, deep, &type), KS_E_FORMULA_SYNTAX);
  // Prefix operators nest without any bracket and need a limit of their own. Repeating "^" is
  // legal in itself, as "^^@9{2}" in the grammar table shows.
  EXPECT_EQ(Compile(kCards, std::u16string(100000, u'^') + u"@9{2}", &type), KS_E_FORMULA_SYNTAX);
  EXPECT_EQ(Compile(kCards, std::u16string(100000, u'-') + u"1", &type), KS_E_FORMULA_SYNTAX);
  // Guards the other side: a limit set below 50 levels would fail here.
  const std::u16string fine = std::u16string(50, u'(') + u"1" + std::u16string(50, u')');
  EXPECT_EQ(Compile(kCards, fine, &type), S_OK);
}

// A reference that makes a computed variable depend on itself, directly or
// through another computed variable.
TEST(FormulaCompileRecursion, SelfAndIndirect) {
  RegisterSchema reg;
  MemoryVariable* a = reg.V(kCards, 26);
  MemoryVariable* b = reg.V(kCards, 28);
  {
    // The direct case: the formula of variable 26 names @26 itself.
    CFormulaEngine engine;
    a->SetFormulaText(u"@26 + 1");
    EXPECT_EQ(engine.CompileVariable(a, false), KS_E_RECURSION);
  }
  b->SetFormulaText(u"@26 + @17");
  // The inputs repeat the references in the text of b. With a among them, a formula of a that
  // names @28 closes the loop 26, 28, 26.
  b->SetInputs({a, reg.V(kCards, 17)});
  a->SetFormulaText(u"@28 * 2");
  CFormulaEngine engine;
  EXPECT_EQ(engine.CompileVariable(a, false), KS_E_RECURSION);
  // b still refers to a, but a no longer refers to b. A dependency in one direction is no
  // recursion, and the engine that has just refused a must accept it now.
  a->SetFormulaText(u"@17 * 2");
  EXPECT_EQ(engine.CompileVariable(a, false), S_OK);
  // Contexts and conditions protect no variable.
  FormulaType type;
  EXPECT_EQ(engine.CompileFormula(reg.M(kCards), nullptr, u"@26 > 1", &type), S_OK);
}

TEST(FormulaCollectVariables, VariablesOfEveryPathAndKey) {
  RegisterSchema reg;
  CFormulaEngine engine;
  FormulaType type;
  ASSERT_EQ(engine.CompileFormula(reg.M(kYears), nullptr, u"(@17 >= 18) & Last(@11.2{2,3,4,5}) & (@17 > 1)", &type),
            S_OK);
  // The list already holds @17 on entry, and the formula mentions @17 twice. The expected result
  // has it once and in first place, so CollectVariables keeps what is there and appends only what
  // is new.
  std::vector<FormulaVariable*> used{reg.V(kYears, 17)};
  engine.CollectVariables(&used);
  // The path @11.2 contributes two entries: the link variable 11 of the starting matrix and
  // variable 2 of the matrix it leads to.
  EXPECT_EQ(used, (std::vector<FormulaVariable*>{reg.V(kYears, 17), reg.V(kYears, 11), reg.V(kDisability, 2)}));

  // All dictionary values of a computed choice are compiled, each under its code.
  MemoryVariable* groups = reg.V(kYears, 69);
  groups->AddValue(1, {}, 0, u"if ^Last(@11.2{2,3,4,5}) then ((0 <= @17 <= 17) | (@7.2{3} & @15.9{2}))");
  // A value without a formula adds no variables and does not spoil the compile: CompileVariable
  // must still return S_OK, although CompileFormula gives KS_S_EMPTY_ARGUMENT for the same text.
  groups->AddValue(2, {}, 0, u";");
  groups->AddValue(3, {}, 0, u"@1 > 2000");
  ASSERT_EQ(engine.CompileVariable(groups, false), S_OK);
  // Needed because CollectVariables keeps earlier entries; variables left from the first formula
  // could otherwise hide missing ones.
  used.clear();
  engine.CollectVariables(&used);
  // Value 1 gives 11 and kDisability 2 for @11.2, then 17, then 7 and kDiseaseType 2 for @7.2,
  // then 15 and kCards 9 for @15.9. Value 3 adds variable 1.
  std::vector<FormulaVariable*> expected{reg.V(kYears, 11), reg.V(kDisability, 2), reg.V(kYears, 17),
                                         reg.V(kYears, 7),  reg.V(kDiseaseType, 2), reg.V(kYears, 15),
                                         reg.V(kCards, 9),  reg.V(kYears, 1)};
  // Vectors compare element by element, so both are sorted to leave the order out of the check.
  // Sorting removes nothing, so a variable listed twice would still fail.
  std::sort(used.begin(), used.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(used, expected);
}

}  // namespace
}  // namespace tessel::testing
