// The register's own formulas: every computed indicator, dictionary value
// formula and context of the standard register compiles against the
// register's structure, in the order the register defines them (each
// computed variable's inputs registered before the next one is compiled, so
// the recursion check runs over the real chains).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula_fixture.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"
#include "text/text.h"

namespace tessel::testing {
namespace {

// The formulas are UTF-16 while the failure messages streamed into gtest are narrow, so formulas
// are converted here before they are printed.
std::string U8(std::u16string_view s) { return text::Utf16ToUtf8(s); }

struct Computed {
  LONG matrix, code;
  std::u16string formula;
};
// The position in values fixes the value code, which is the index plus one. Inserting a formula in
// the middle therefore renumbers the ones after it.
struct Choice {
  LONG matrix, code;
  std::vector<std::u16string> values;  // value codes 1, 2, ...
};
struct Context {
  LONG matrix, code;
  std::u16string formula;
};

// The 19 complication conditions; each gives an onset-age indicator (24 + k)
// and a time-to-onset indicator (43 + k).
const char16_t* const kComplicationConditions[] = {
    u"@2{1}",          u"@2{2}",           u"@2{3}",          u"@2{4} & ^@3{6}",  u"@2{4} & @3{6}",
    u"@2{5} & ^@3{10}", u"@2{5} & @3{10}",  u"@2{6} & ^@3{12}", u"@2{6} & @3{12}", u"@2{7}",
    u"@2{8}",          u"@2{9}",           u"@2{10} & ^@3{18,19}", u"@2{10} & @3{18}", u"@2{10} & @3{19}",
    u"@2{11}",         u"@2{12}",          u"@2{13}",         u"@2{14}",
};

// The order of this list is the order of compilation. Variable 17 of kYears stands before the
// entries built from it, and the choices that test @17 come later still, in Choices(). Move 17
// behind its users and they would be compiled before its inputs are known.
std::vector<Computed> ComputedNumbers() {
  std::vector<Computed> list = {
      {kCards, 26, u"@17 - Year(@10)"},
      {kCards, 28, u"Year(@21) - Year(@10)"},
      {kCards, 29, u"Year(@21) - @17"},
      {kYears, 17, u"@1 - Year(@15.10)"},
  };
  // The bound and the code offsets are tied to the 19 entries above. Here k = 0 gives code 24 with
  // "First(@12(if @2{1} then @4)) - Year(@15.10)", and k = 18 gives code 42 with @2{14}. The first
  // literal is wrapped in std::u16string because two character pointers cannot be joined with +.
  for (int k = 0; k < 19; ++k)
    list.push_back({kYears, 24 + k, std::u16string(u"First(@12(if ") + kComplicationConditions[k] + u" then @4)) - Year(@15.10)"});
  // This block takes over where the first one ends: k = 0 gives code 43 and k = 18 gives code 61,
  // just below the 62 that opens the fixed entries. A twentieth condition would produce 43 in the
  // first loop and 62 in this one, so the codes would collide.
  for (int k = 0; k < 19; ++k)
    list.push_back({kYears, 43 + k, std::u16string(u"First(@12(if ") + kComplicationConditions[k] + u" then @4)) - @15.17"});
  list.insert(list.end(), {
                              {kYears, 62, u"if Last(@5.4) > 120 then 1"},
                              {kYears, 63, u"if Last(@5.6) > 0.5 then 1"},
                              {kYears, 64, u"if (Last(@5.7) > 7) | (Last(@5.9) > 2) then 1"},
                              {kYears, 65, u"if (Year(@15.21) = @1) & @15.20{1} then 1"},
                              {kYears, 66, u"if @15.17 = @1 then 1"},
                              {kLifeQuality, 6, u"@2 + @3"},
                          });
  return list;
}

// Many of these selections split @17 into bands, so they rely on kYears 17 having been compiled
// and registered from ComputedNumbers() first. For kYears 18, "0 <= @17 <= 14" becomes value 1 and
// "@17 >= 18" becomes value 3.
std::vector<Choice> Choices() {
  return {
      {kCards, 27, {u"@22{1}", u"@22{2}", u"@22{3}", u"@22{7}", u"@22{8}"}},
      {kYears, 18, {u"0 <= @17 <= 14", u"15 <= @17 <= 17", u"@17 >= 18"}},
      {kYears,
       19,
       {u"0 <= @17 < 1", u"1 <= @17 <= 2", u"3 <= @17 <= 6", u"7 <= @17 <= 9", u"10 <= @17 <= 14",
        u"15 <= @17 <= 17"}},
      {kYears,
       20,
       {u"18 <= @17 <= 19", u"20 <= @17 <= 24", u"25 <= @17 <= 29", u"30 <= @17 <= 34", u"35 <= @17 <= 39",
        u"40 <= @17 <= 44", u"45 <= @17 <= 49", u"50 <= @17 <= 54", u"55 <= @17 <= 59", u"60 <= @17 <= 64",
        u"65 <= @17 <= 69", u"70 <= @17 <= 74", u"75 <= @17 <= 79", u"@17 >= 80"}},
      {kYears,
       21,
       {u"@17 < 18", u"18 <= @17 <= 19", u"20 <= @17 <= 24", u"25 <= @17 <= 29", u"30 <= @17 <= 34",
        u"35 <= @17 <= 39", u"40 <= @17 <= 44", u"45 <= @17 <= 49", u"@17 >= 50"}},
      {kYears,
       22,
       {u"if @17 <= 14 then (@1 - @15.17) < 5", u"if @17 <= 14 then 5<=(@1 - @15.17) <= 9",
        u"if @17 <= 14 then (@1 - @15.17) >= 10"}},
      {kYears,
       23,
       {u"if @17 >= 15 then (@1 - @15.17) < 5", u"if @17 >= 15 then 5 <=(@1 - @15.17) <= 9",
        u"if @17 >= 15 then 10 <=(@1 - @15.17) <= 14", u"if @17 >= 15 then (@1 - @15.17) >= 15"}},
      {kYears, 67, {u"Last(@5.2) < 10", u"10 <= Last(@5.2) <= 12", u"Last(@5.2) > 12"}},
      {kYears,
       68,
       {u"@7.2{1} & (Last(@5.3) <= 7.0)", u"@7.2{1} & (7.1 <= Last(@5.3) <= 7.5)", u"@7.2{1} & (Last(@5.3) > 7.5)",
        u"^@7.2{1} & (Last(@5.3) <= 6.5)", u"^@7.2{1} & (6.6 <= Last(@5.3) <= 7)", u"^@7.2{1} & (Last(@5.3) > 7)"}},
      {kYears,
       69,
       {u"if ^Last(@11.2{2,3,4,5}) then ((0 <= @17 <= 17) | (@7.2{3} & @15.9{2}))",
        u"if Last(@11.2{2,3,4,5}) then ((0 <= @17 <= 17) | (@7.2{3} & @15.9{2}))",
        u"if ^Last(@11.2{2,3,4,5}) then ((@17 >= 18) & ^@7.2{3})",
        u"if Last(@11.2{2,3,4,5}) then ((@17 >= 18) & ^@7.2{3})"}},
      {kDiseaseType, 3, {u"@2{1}", u"@2{2}"}},
      {kDiseaseType, 4, {u"@2{1}", u"@2{2}", u"@2{5}"}},
      {kDiseaseType, 5, {u"@2{4}", u"@2{5}"}},
      {kDiseaseType, 6, {u"@2{1}", u"@2{2}", u"@2{3}", u"@2{5}"}},
      {kDisability, 6, {u"@3{1}", u"@3{8}"}},
      {kComplications, 6, {u"@2{1}", u"@2{4} & ^@3{6}", u"@2{4} & @3{6}", u"@2{5} & @3{7,8,9,#}", u"@2{5} & @3{10}",
                           u"@2{6} & ^@3{12}", u"@2{6} & @3{12}", u"@2{7}", u"@2{8}", u"@2{9}",
                           u"@2{10} & @3{13,14,15,16,17,#}", u"@2{10} & @3{18}", u"@2{10} & @3{19}", u"@2{11}",
                           u"@2{12}", u"@2{13}", u"@2{14}"}},
      {kComplications, 7, {u"@2{1}", u"@2{5}", u"@2{6}", u"@2{7}", u"@2{8}", u"@2{9}", u"@2{10}", u"@2{11}",
                           u"@2{12}", u"@2{13}", u"@2{14}"}},
  };
}

// The order carries no meaning here, since a context is compiled against the bare schema and
// registers nothing. The code serves to name the context in a failure message.
std::vector<Context> Contexts() {
  return {
      {kCards, 1, u"if Min(@25.1) >= 0 then Max(@25.1) <= 0"},
      {kCards, 3, u"(@9{2})"},
      {kYears, 1, u"0 <= @1 <= 0"},
      {kYears, 2, u"@15.17 = @1"},
      {kYears, 3, u"if Year(@15.21) = @1 then @15.20{1}"},
      {kYears, 4, u"0<= @17 <=14"},
      {kYears, 5, u"15<= @17 <=17"},
      {kYears, 6, u"@17 >= 18"},
      {kYears, 7, u"@7.2{1}"},
      {kYears, 8, u"@7.2{2}"},
      {kYears, 9, u"@7.2{3} & @15.9{2}"},
      {kYears, 10, u"@7.2{4}"},
      {kYears, 11, u"@7.2{5}"},
      {kYears, 12, u"@1 = 0"},
      {kYears, 13, u"@11.2{2,3,4,5}"},
      {kYears, 14, u"0<= @17 <=17"},
      {kYears, 15, u"^(^@7.2{1} & @14.2{#})"},
      {kComplications, 1, u"@4 = @5.1"},
  };
}

// Compiles a computed variable and registers its inputs, as setting its
// formula does.
void CompileAndRegister(MemoryVariable* variable, const std::string& what) {
  CFormulaEngine engine;
  // ASSERT returns from this helper and not from the calling test. After a failure the loop goes
  // on to the next variable, but this one then has no inputs registered, so later recursion checks
  // see a shorter chain.
  ASSERT_EQ(engine.CompileVariable(variable, false), S_OK) << what;
  std::vector<FormulaVariable*> inputs;
  engine.CollectVariables(&inputs);
  // The formulas passed through here all name at least one variable, so an empty list means that
  // collecting went wrong, not that the formula is constant.
  EXPECT_FALSE(inputs.empty()) << what;
  variable->SetInputs(inputs);
}

TEST(FormulaSchemaCorpus, ComputedIndicatorsCompile) {
  // One schema serves both loops. The inputs registered by the first must still be there when the
  // second compiles formulas that lead back to them.
  RegisterSchema reg;
  for (const Computed& c : ComputedNumbers()) {
    MemoryVariable* v = reg.V(c.matrix, c.code);
    // This ASSERT sits in the test body, so a missing variable ends the whole test before the
    // pointer is used.
    ASSERT_NE(v, nullptr);
    v->SetFormulaText(c.formula);
    CompileAndRegister(v, "m" + std::to_string(c.matrix) + "v" + std::to_string(c.code) + ": " + U8(c.formula));
  }
  for (const Choice& c : Choices()) {
    MemoryVariable* v = reg.V(c.matrix, c.code);
    ASSERT_NE(v, nullptr);
    // Values are added one at a time, so when value k + 1 is compiled the dictionary holds codes 1
    // to k + 1 and nothing later.
    for (std::size_t k = 0; k < c.values.size(); ++k) {
      v->AddValue(static_cast<LONG>(k + 1), {}, 0, c.values[k]);
      CFormulaEngine engine;  // each value's formula alone, as SetValuesFormula compiles it
      EXPECT_EQ(engine.CompileValue(v, static_cast<LONG>(k + 1), false), S_OK) << U8(c.values[k]);
    }
    // No formula text is set for a selection; its formulas are those of its values. The variable
    // is therefore compiled as a whole only after the loop has added the last of them.
    CompileAndRegister(v, "m" + std::to_string(c.matrix) + "v" + std::to_string(c.code));
  }
}

// Matrix 13: the computed grouping 5 of the complications. Its code is taken
// by the back link in this fixture (the register keeps the grouping and
// drops the back link and the context "@4 = @5.1", which is why that context
// needs the back-link fixture above); its value formulas name only 2.
TEST(FormulaSchemaCorpus, ComplicationGroupingFiveCompiles) {
  RegisterSchema reg;
  // Declared after reg, so it is destroyed first and its matrix outlives it.
  MemoryVariable grouping(reg.M(kComplications), 5, VT_FUNCTION | VT_SELECT | VT_MULTI_DATA | VT_STRING);
  const char16_t* values[] = {u"@2{1}", u"@2{2}", u"@2{4}", u"@2{5}", u"@2{6}",
                              u"@2{7}", u"@2{8}", u"@2{10}", u"@2{3}"};
  // The count 9 has to match the array. Codes follow the position and not the number inside the
  // formula: code 3 gets "@2{4}", and "@2{3}" comes last as code 9.
  for (LONG k = 0; k < 9; ++k) grouping.AddValue(k + 1, {}, 0, values[k]);
  CFormulaEngine engine;
  EXPECT_EQ(engine.CompileVariable(&grouping, false), S_OK);
}

// The stage dictionary of complications: each stage is allowed for one kind.
TEST(FormulaSchemaCorpus, StageValueConditionsCompile) {
  RegisterSchema reg;
  MemoryVariable* stage = reg.V(kComplications, 3);
  // Codes are written out because they have gaps (1, 2, 11 and 12 have no condition) and 25 stands
  // before 23, so they could not be derived from the position.
  const std::pair<LONG, const char16_t*> conditions[] = {
      {3, u"@2{1}"},  {4, u"@2{1}"},  {5, u"@2{1}"},  {6, u"@2{4}"},  {7, u"@2{5}"},  {8, u"@2{5}"},
      {9, u"@2{5}"},  {10, u"@2{5}"}, {13, u"@2{10}"}, {14, u"@2{10}"}, {15, u"@2{10}"}, {16, u"@2{10}"},
      {17, u"@2{10}"}, {18, u"@2{10}"}, {19, u"@2{10}"}, {20, u"@2{11}"}, {21, u"@2{11}"}, {22, u"@2{12}"},
      {25, u"@2{12}"}, {23, u"@2{13}"}, {24, u"@2{13}"}, {26, u"@2{6}"},  {27, u"@2{6}"},  {28, u"@2{6}"},
      {29, u"@2{6}"},  {30, u"@2{6}"},
  };
  // All conditions go in before the first compile, so each value is compiled with the full
  // dictionary in place.
  for (const auto& [code, formula] : conditions) stage->AddValue(code, {}, 0, formula);
  for (const auto& [code, formula] : conditions) {
    CFormulaEngine engine;
    EXPECT_EQ(engine.CompileValue(stage, code, false), S_OK) << code;
  }
}

TEST(FormulaSchemaCorpus, ContextsCompile) {
  RegisterSchema reg;
  for (const Context& c : Contexts()) {
    MemoryContext context(c.formula, 0);
    CFormulaEngine engine;
    // EXPECT lets the loop go on, so one run reports every context that fails to compile.
    EXPECT_EQ(engine.CalculateContext(reg.M(c.matrix), &context, false), S_OK)
        << "context " << c.code << " of matrix " << c.matrix << ": " << U8(c.formula);
    EXPECT_EQ(context.stores, 0);  // compiled only
  }
}

}  // namespace
}  // namespace tessel::testing
