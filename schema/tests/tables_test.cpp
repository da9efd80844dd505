// The tables of the standard register against the counts, codes and rules
// that the rest of the system relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ks_interfaces/ks_enums.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "schema/tables.h"

namespace schema {
namespace {

using namespace RegisterCodes;

// A variable as the finished register holds it.
struct Var {
  // Unique only within one matrix, so a lookup needs the matrix code as well.
  LONG code;
  LONG type;
  // A view into the tables, unlike formula, which owns its text because the onset formulas are
  // returned by functions and have no table entry to point to.
  std::u16string_view name;
  std::vector<DictionaryValue> values;
  std::u16string formula;
  // Kept so that a dictionary that is empty because its texts come from elsewhere can be told from
  // one that simply starts empty.
  DictionarySource source;
};

// The insulin names have a table of their own that also holds each name's packing, so that
// dictionary is derived from it and the values of the definition are not read. Its entries get no
// value formula. For every other source the values are copied as the definition lists them.
std::vector<DictionaryValue> ValuesOf(const VariableDef& def) {
  if (def.source == DictionarySource::kInsulinNames) {
    std::vector<DictionaryValue> values;
    for (const InsulinName& n : kInsulinNames) values.push_back({n.code, n.text});
    return values;
  }
  return {def.values.begin(), def.values.end()};
}

// matrix code -> its variables in creation order, after the build.
std::map<LONG, std::vector<Var>> BuiltVariables() {
  // An entry appears with the first variable pushed for its matrix, so the size of the map counts
  // the matrices that have at least one variable.
  std::map<LONG, std::vector<Var>> m;
  for (const VariableDef& d : kPatientVariables)
    m[MATRIX_PATIENTS].push_back({d.code, d.type, d.name, ValuesOf(d), {}, d.source});
  for (const VariableDef& d : kDynamicsVariables)
    m[MATRIX_DYNAMICS].push_back({d.code, d.type, d.name, ValuesOf(d), {}, d.source});
  for (const VectorMatrixDef& vm : kVectorMatrices)
    for (const VariableDef& d : vm.variables)
      m[vm.matrix].push_back({d.code, d.type, d.name, ValuesOf(d), {}, d.source});
  for (const VariableDef& d : kPopulationVariables)
    m[MATRIX_POPULATION].push_back({d.code, d.type, d.name, ValuesOf(d), {}, d.source});
  return m;
}

// A computed variable has no outside dictionary source. Its formula and its values are both copied
// here, although ComputedIndicatorCounts expects only one of the two to be filled.
Var FromComputed(const ComputedVariableDef& d) {
  return {
      d.code, d.type, d.name, {d.values.begin(), d.values.end()}, std::u16string(d.formula), DictionarySource::kNone};
}

// ... and after DefineComputedIndicators (the back link of matrix 2 included).
std::map<LONG, std::vector<Var>> FinishedVariables() {
  // The pushes follow the creation order, with the back link ahead of the computed variables of
  // matrix 2. That matrix grows from 14 variables to 68: one back link, 19 onset ages, 19 onset
  // times, and 15 from the tables before and after them.
  auto m = BuiltVariables();
  for (const auto& d : kPatientComputed) m[MATRIX_PATIENTS].push_back(FromComputed(d));
  m[MATRIX_DYNAMICS].push_back({DYN_CARD, VT_BACKLINK | VT_LONG, u"", {}, {}, DictionarySource::kNone});
  for (const auto& d : kDynamicsComputedBefore) m[MATRIX_DYNAMICS].push_back(FromComputed(d));
  // A variable's code is the first code of its family plus the position of its condition.
  // Inserting a condition in the middle of the table would therefore renumber all later ones, and
  // in both families, since the second loop counts the same way.
  for (std::size_t k = 0; k < kComplicationConditions.size(); ++k)
    m[MATRIX_DYNAMICS].push_back({DYN_ONSET_AGE_FIRST + static_cast<LONG>(k),
                                  VT_FUNCTION | VT_LONG,
                                  kComplicationConditions[k].name,
                                  {},
                                  ComplicationOnsetAgeFormula(kComplicationConditions[k].condition),
                                  DictionarySource::kNone});
  for (std::size_t k = 0; k < kComplicationConditions.size(); ++k)
    m[MATRIX_DYNAMICS].push_back({DYN_ONSET_TIME_FIRST + static_cast<LONG>(k),
                                  VT_FUNCTION | VT_LONG,
                                  kComplicationConditions[k].name,
                                  {},
                                  ComplicationOnsetTimeFormula(kComplicationConditions[k].condition),
                                  DictionarySource::kNone});
  for (const auto& d : kDynamicsComputedAfter) m[MATRIX_DYNAMICS].push_back(FromComputed(d));
  for (const ComputedMatrixDef& cm : kVectorComputed)
    for (const auto& d : cm.variables) m[cm.matrix].push_back(FromComputed(d));
  return m;
}

// Returns a pointer into the given vector, or null when the code is absent. The vector has to
// outlive the pointer, which is why the tests keep the whole map in a local variable.
const Var* Find(const std::vector<Var>& vars, LONG code) {
  for (const Var& v : vars)
    if (v.code == code) return &v;
  return nullptr;
}

TEST(SchemaTables, SixteenMatricesInCreationOrder) {
  const std::vector<LONG> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 100};
  std::vector<LONG> codes;
  for (const MatrixDef& m : kMatrices) codes.push_back(m.code);
  EXPECT_EQ(codes, expected);

  // Matrix 2 hangs under matrix 1 variable 25, matrices 3 to 15 under the
  // vector variables 2 to 14 of matrix 2, each named like its link.
  const auto vars = BuiltVariables();
  // A parent of 0 marks a matrix that hangs under nothing and has no link to check. For the others
  // the link has to exist among the variables of the build step, before any computed indicator is
  // defined.
  for (const MatrixDef& m : kMatrices) {
    SCOPED_TRACE(m.code);
    if (m.parentMatrix == 0) continue;
    const Var* link = Find(vars.at(m.parentMatrix), m.linkVariable);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->type, VT_VALUES_VECTOR | VT_MULTI_DATA);
    EXPECT_EQ(link->name, m.name);
  }
  ASSERT_EQ(kVectorMatrices.size(), 13u);
  // The two numbers run in step: entry 0 is matrix 3 under variable 2, and entry 12 is matrix 15
  // under variable 14.
  for (std::size_t i = 0; i < kVectorMatrices.size(); ++i) {
    EXPECT_EQ(kVectorMatrices[i].matrix, static_cast<LONG>(3 + i));
    EXPECT_EQ(kVectorMatrices[i].linkVariable, static_cast<LONG>(2 + i));
  }
  // Up to matrix 15 the index is the code minus one, so entry 1 is matrix 2 and entries 2 to 14
  // are the vector matrices 3 to 15. Matrix 2 is the one of these that must not carry the flag.
  EXPECT_EQ(kMatrices[1].flags & MF_UNIQUE_RECORD, 0);
  for (std::size_t i = 2; i <= 14; ++i) EXPECT_NE(kMatrices[i].flags & MF_UNIQUE_RECORD, 0) << kMatrices[i].code;
}

TEST(SchemaTables, VariableCountsBeforeAndAfterComputedIndicators) {
  struct Row {
    LONG matrix;
    std::size_t built;
    std::size_t finished;
  };
  // The second number counts after the build, the third after the computed indicators. Matrix 1
  // gains 4 variables, matrix 2 gains 54 with its back link, and matrices 8, 11, 12 and 13 gain 4,
  // 1, 1 and 3. A new variable has to be entered in its row here.
  const Row rows[] = {{1, 26, 30}, {2, 14, 68}, {3, 3, 3},  {4, 3, 3},    {5, 3, 3},  {6, 9, 9},
                      {7, 2, 2},   {8, 2, 6},   {9, 2, 2},  {10, 2, 2},   {11, 5, 6}, {12, 5, 6},
                      {13, 4, 7},  {14, 5, 5},  {15, 5, 5}, {100, 71, 71}};
  const auto built = BuiltVariables();
  const auto finished = FinishedVariables();
  // Matrices 1, 2 and 100 and the 13 vector matrices. With the count right, at() below finds each
  // row's matrix or throws.
  EXPECT_EQ(built.size(), 16u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.matrix);
    EXPECT_EQ(built.at(r.matrix).size(), r.built);
    EXPECT_EQ(finished.at(r.matrix).size(), r.finished);
  }
}

TEST(SchemaTables, CodesAreUniqueWithinEachTable) {
  for (const auto& [matrix, vars] : FinishedVariables()) {
    SCOPED_TRACE(matrix);
    std::set<LONG> codes;
    for (const Var& v : vars) {
      EXPECT_TRUE(codes.insert(v.code).second) << "variable " << v.code;
      // The data server refuses equal texts in one dictionary.
      std::set<LONG> valueCodes;
      std::set<std::u16string_view> texts;
      for (const DictionaryValue& value : v.values) {
        // Zero has to stay free, because it means "none" elsewhere: a complication record without
        // a stage holds stage 0, and a lookup of an absent text gives 0.
        EXPECT_GT(value.code, 0);
        EXPECT_TRUE(valueCodes.insert(value.code).second) << "variable " << v.code << " value " << value.code;
        EXPECT_TRUE(texts.insert(value.text).second) << "variable " << v.code << " value " << value.code;
      }
    }
  }
  for (const auto contexts : {kPatientContexts, kDynamicsContexts}) {
    // A fresh set for each table, because the two matrices may use the same context code and do so
    // with CONTEXT_PERIOD.
    std::set<LONG> codes;
    for (const ContextDef& c : contexts) EXPECT_TRUE(codes.insert(c.code).second) << c.code;
  }
  // The partitions of one matrix are spread over two definitions, the standard and the computed
  // ones, but share one range of codes. They are pooled per matrix so that a clash between the two
  // is found. Codes 2, 3 and 4 occur in both matrices on purpose, as the Partitions test shows.
  std::set<LONG> patientPartitions, dynamicsPartitions;
  for (const PartitionDef& p : kPatientPartitions) EXPECT_TRUE(patientPartitions.insert(p.code).second);
  EXPECT_TRUE(patientPartitions.insert(kPatientComputedPartition.code).second);
  for (const auto* table : {&kDynamicsPartitions, &kDynamicsComputedPartitions})
    for (const PartitionDef& p : *table) EXPECT_TRUE(dynamicsPartitions.insert(p.code).second);
  EXPECT_EQ(patientPartitions, (std::set<LONG>{1, 2, 3, 4, 5, 7, 8}));
  EXPECT_EQ(dynamicsPartitions, (std::set<LONG>{2, 3, 4, 6, 7, 8, 9, 10, 11}));
}

TEST(SchemaTables, PatientVariablesInCreationOrderWithThirtyNineSteps) {
  std::vector<LONG> order;
  int steps = 0;
  for (const VariableDef& v : kPatientVariables) {
    order.push_back(v.code);
    steps += v.progressStep ? 1 : 0;
    // Exactly one variable is created without a progress step, so the 26 variables give 25 steps.
    EXPECT_EQ(v.progressStep, v.code != PAT_DEATH_INFO_SOURCE) << v.code;
  }
  // Variable 25, the link to matrix 2, is created right after 3 and ahead of 4 to 24. The list has
  // 4 + 21 + 1 = 26 codes.
  std::vector<LONG> expected = {1, 2, 3, 25};
  for (LONG c = 4; c <= 24; ++c) expected.push_back(c);
  expected.push_back(101);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(steps, 25);
  // Matrix 2 variable 1, then one step per vector matrix.
  EXPECT_EQ(steps + 1 + static_cast<int>(kVectorMatrices.size()), kBuildProgressSteps);
  EXPECT_EQ(kBuildProgressSteps, 39);
}

TEST(SchemaTables, TypeWords) {
  const auto vars = FinishedVariables();
  struct Row {
    LONG matrix, code, type;
  };
  // Most combined words are written as plain numbers, so a changed type constant is caught as well
  // as a changed table. 0x500 is the word that the creation order test spells as VT_VALUES_VECTOR
  // | VT_MULTI_DATA.
  const Row rows[] = {
      {1, 1, 0x208},
      {1, 2, VT_LONG},
      {1, 4, VT_DATETIME},
      {1, 5, VT_STRING},
      {1, 23, 0x308},
      {1, 25, 0x500},
      {1, 101, 0x208},
      {1, 26, 0x1001},
      {1, 27, 0x1208},
      {2, 1, VT_LONG},
      {2, 14, 0x500},
      {2, 17, 0x1001},
      {2, 18, 0x1208},
      {2, 40, 0x1001},
      {2, 69, 0x1208},
      {6, 2, VT_DOUBLE},
      {7, 2, 0x308},
      {12, 3, 0x308},
      {12, 6, 0x1308},
      {13, 5, 0x1308},
      {13, 7, 0x1308},
      {14, DRUG_DOSE, VT_DOUBLE},
      {15, DRUG_DOSE, VT_DOUBLE},
      {100, 1, VT_STRING},
      {100, 2, VT_DOUBLE},
      {100, 71, VT_LONG},
  };
  for (const Row& r : rows) {
    const Var* v = Find(vars.at(r.matrix), r.code);
    // ASSERT and not EXPECT, because the next line reads through the pointer.
    ASSERT_NE(v, nullptr) << r.matrix << "." << r.code;
    EXPECT_EQ(v->type, r.type) << r.matrix << "." << r.code;
  }
  // Only the stage variable carries a flag after the build.
  for (const VectorMatrixDef& vm : kVectorMatrices)
    for (const VariableDef& d : vm.variables)
      EXPECT_EQ(d.flags, vm.matrix == MATRIX_COMPLICATIONS && d.code == COMPLICATION_STAGE ? VF_DEPENDENT_VALUE : 0);
}

TEST(SchemaTables, DictionarySizes) {
  struct Row {
    LONG matrix, code;
    std::size_t values;
  };
  // A row with 0 is a dictionary that starts without values. It must still be of a VT_SELECT type,
  // which the loop checks for each row.
  const Row rows[] = {{1, 9, 2},   {1, 20, 5}, {1, 22, 8},  {1, 23, 5},  {1, 24, 4},  {1, 101, 3}, {1, 1, 0},
                      {1, 6, 0},   {1, 7, 0},  {1, 8, 0},   {6, 5, 1},   {7, 2, 8},   {8, 2, 5},   {9, 2, 3},
                      {10, 2, 0},  {12, 2, 5}, {12, 3, 8},  {13, 2, 14}, {13, 3, 26}, {14, 2, 4},  {14, 3, 36},
                      {14, 5, 12}, {15, 2, 5}, {15, 3, 59}, {15, 5, 3},  {3, 2, 0},   {3, 3, 0}};
  const auto vars = BuiltVariables();
  for (const Row& r : rows) {
    const Var* v = Find(vars.at(r.matrix), r.code);
    ASSERT_NE(v, nullptr) << r.matrix << "." << r.code;
    EXPECT_EQ(v->values.size(), r.values) << r.matrix << "." << r.code;
    EXPECT_NE(v->type & VT_SELECT, 0) << r.matrix << "." << r.code;
  }
  for (LONG code : {PAT_FEDERAL_SUBJECT, PAT_SETTLEMENT, PAT_DISTRICT}) {
    const Var* v = Find(vars.at(MATRIX_PATIENTS), code);
    EXPECT_EQ(v->source, DictionarySource::kTerritorial);
    EXPECT_TRUE(v->values.empty());
  }

  // Every value the build adds is a standard value (VALUE_LOCK_REMOVE): 216;
  // 26 of them, the stages, carry a value formula.
  std::size_t standard = 0, withFormula = 0;
  // The rows above already add up to the total: 27 values in matrix 1, 70 in matrices 6 to 13, 52
  // in matrix 14 and 67 in matrix 15. A dictionary that gains values without a row of its own
  // therefore still breaks the sum. The value formulas match the 26 values of variable 3 of matrix
  // 13.
  for (const auto& [matrix, list] : vars)
    for (const Var& v : list) {
      standard += v.values.size();
      for (const DictionaryValue& value : v.values) withFormula += value.formula.empty() ? 0 : 1;
    }
  EXPECT_EQ(standard, 216u);
  EXPECT_EQ(withFormula, 26u);
}

TEST(SchemaTables, StandardCodesWithGaps) {
  const auto vars = BuiltVariables();
  // The variable has to exist, since the result of Find is used unchecked. Codes come in table
  // order, so the comparisons below also fix the order of creation and not only the set of codes.
  auto codes = [&](LONG matrix, LONG variable) {
    std::vector<LONG> c;
    for (const DictionaryValue& v : Find(vars.at(matrix), variable)->values) c.push_back(v.code);
    return c;
  };
  // Code 2 is left out, and the tablet combinations are checked not to use it either.
  EXPECT_EQ(codes(14, 2), (std::vector<LONG>{1, 3, 4, 5}));
  EXPECT_EQ(codes(14, 5), (std::vector<LONG>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 120, 160}));
  // The tablet packing's code is the number its text shows.
  for (const DictionaryValue& v : Find(vars.at(14), 5)->values)
    EXPECT_EQ(std::to_string(v.code), std::string(v.text.begin(), v.text.end()));
  // Stages: 1, 2, 11 and 12 unused; 25 created between 22 and 23.
  EXPECT_EQ(codes(13, 3), (std::vector<LONG>{3,  4,  5,  6,  7,  8,  9,  10, 13, 14, 15, 16, 17,
                                             18, 19, 20, 21, 22, 25, 23, 24, 26, 27, 28, 29, 30}));
  // Insulin names: five consecutive ranges, one per insulin type.
  std::vector<LONG> insulin;
  // The ranges hold 3, 11, 21, 6 and 18 codes, together the 59 insulin names. A new name belongs
  // at the end of its type's range, and the bound here moves with it.
  for (LONG c = 1; c <= 3; ++c) insulin.push_back(c);
  for (LONG c = 101; c <= 111; ++c) insulin.push_back(c);
  for (LONG c = 201; c <= 221; ++c) insulin.push_back(c);
  for (LONG c = 301; c <= 306; ++c) insulin.push_back(c);
  for (LONG c = 401; c <= 418; ++c) insulin.push_back(c);
  EXPECT_EQ(codes(15, 3), insulin);
  EXPECT_EQ(codes(15, 5),
            (std::vector<LONG>{INSULIN_PACKING_CARTRIDGE, INSULIN_PACKING_VIAL_500, INSULIN_PACKING_VIAL_1000}));
}

// Each stage's value formula names the kind it belongs to; the kind and
// stage records pair every stage with that kind.
int KindOfStage(LONG stage) {
  // The formula has to read exactly "@2{kind}". For "@2{13}" the length is 6, so substr(3, 2)
  // leaves "13" and the loop gives 1, then 1 * 10 + 3 = 13. The 4 taken off the length are the
  // three opening characters and the closing brace.
  for (const DictionaryValue& v : kComplicationStages) {
    if (v.code != stage) continue;
    const std::u16string_view f = v.formula;
    EXPECT_EQ(f.substr(0, 3), u"@2{");
    EXPECT_EQ(f.back(), u'}');
    int kind = 0;
    for (char16_t c : f.substr(3, f.size() - 4)) kind = kind * 10 + (c - u'0');
    return kind;
  }
  // A stage that the dictionary lacks fails here by name. The 0 returned is no kind, so the
  // caller's comparison fails as well.
  ADD_FAILURE() << "no stage " << stage;
  return 0;
}

TEST(SchemaTables, ComplicationRecords) {
  ASSERT_EQ(kComplicationRecords.size(), 34u);
  // Fixed positions show that the order of the table matters and not only its contents.
  EXPECT_EQ(kComplicationRecords[33].kind, 14);
  EXPECT_EQ(kComplicationRecords[33].stage, 0);
  // Records 10 and 11 agree in kind and stage. Dropping one as a duplicate would shift all later
  // records and change the count of 34.
  EXPECT_EQ(kComplicationRecords[10].kind, 6);
  EXPECT_EQ(kComplicationRecords[10].stage, 0);
  EXPECT_EQ(kComplicationRecords[11].kind, 6);
  EXPECT_EQ(kComplicationRecords[11].stage, 0);
  std::set<LONG> stagesUsed, kindsUsed;
  for (const ComplicationRecord& r : kComplicationRecords) {
    kindsUsed.insert(r.kind);
    // Stage 0 stands for a record without a stage. It counts for its kind but has no value formula
    // to compare with.
    if (r.stage == 0) continue;
    EXPECT_EQ(KindOfStage(r.stage), r.kind) << r.stage;
    stagesUsed.insert(r.stage);
  }
  // Comparing sizes is enough: KindOfStage has already failed for any stage outside the
  // dictionary, and the dictionary holds no code twice.
  EXPECT_EQ(stagesUsed.size(), kComplicationStages.size());  // every stage has its record
  EXPECT_EQ(kindsUsed.size(), 14u);
}

TEST(SchemaTables, TabletCombinations) {
  // 36 names give 38 combinations because two names, 10 and 15, come in two packings each.
  ASSERT_EQ(kTabletCombinations.size(), 38u);
  std::map<LONG, std::vector<LONG>> packingsByName;
  std::map<LONG, std::set<LONG>> typesByName;
  const auto vars = BuiltVariables();
  std::set<LONG> types, packings;
  for (const DictionaryValue& v : Find(vars.at(14), DRUG_TYPE)->values) types.insert(v.code);
  for (const DictionaryValue& v : Find(vars.at(14), DRUG_PACKING)->values) packings.insert(v.code);
  for (const DrugCombination& c : kTabletCombinations) {
    EXPECT_TRUE(types.count(c.type)) << c.name;
    EXPECT_TRUE(packings.count(c.packing)) << c.name;
    EXPECT_NE(c.type, 2);
    // A vector and not a set, so the order of a name's packings in the table is kept and a
    // repeated combination would show in the comparisons for names 10 and 15.
    packingsByName[c.name].push_back(c.packing);
    typesByName[c.name].insert(c.type);
  }
  for (LONG name = 1; name <= 36; ++name) {
    // Asked with count(), because operator[] would insert a missing name and hide the gap.
    EXPECT_EQ(packingsByName.count(name), 1u) << name;
    EXPECT_EQ(typesByName[name].size(), 1u) << name;  // no name has two types
  }
  EXPECT_EQ(packingsByName[10], (std::vector<LONG>{30, 120}));  // "Глюкобай"
  EXPECT_EQ(packingsByName[15], (std::vector<LONG>{30, 50}));   // "Даонил"
  // The names around this place are out of code order: positions 24, 25 and 26 hold 25, 18 and 24.
  // Sorting the table by name would break this.
  EXPECT_EQ(kTabletCombinations[25].name, 18);                  // "Эуглюкон 5" between 25 and 24
  EXPECT_EQ(kTabletCombinations[24].name, 25);
  EXPECT_EQ(kTabletCombinations[26].name, 24);
}

TEST(SchemaTables, InsulinCombinationsFollowTheNames) {
  ASSERT_EQ(kInsulinNames.size(), 59u);
  const std::u16string_view pen1 = u"Пенфилл", pen2 = u"Флекс-Пен";
  std::set<LONG> vials500;
  for (const InsulinName& n : kInsulinNames) {
    SCOPED_TRACE(n.code);
    EXPECT_GE(InsulinTypeOf(n.code), 1);
    EXPECT_LE(InsulinTypeOf(n.code), 5);
    const bool pen = n.text.find(pen1) != std::u16string_view::npos || n.text.find(pen2) != std::u16string_view::npos;
    // The rule holds in both directions: a name with either pen word must have the cartridge
    // packing, and a name with neither must not.
    EXPECT_EQ(n.packing == INSULIN_PACKING_CARTRIDGE, pen);
    if (n.packing == INSULIN_PACKING_VIAL_500) vials500.insert(n.code);
  }
  // The whole set is compared, so a further name with this packing has to be added here.
  EXPECT_EQ(vials500, (std::set<LONG>{207, 402, 403}));
  // These are the last codes of the ranges for types 1, 2 and 5, where a wrong bound would show
  // first.
  EXPECT_EQ(InsulinTypeOf(3), 1);
  EXPECT_EQ(InsulinTypeOf(111), 2);
  EXPECT_EQ(InsulinTypeOf(418), 5);
}

TEST(SchemaTables, Partitions) {
  auto members = [](const PartitionDef& p) { return std::vector<LONG>(p.members.begin(), p.members.end()); };
  ASSERT_EQ(kPatientPartitions.size(), 6u);
  // Members are compared as a sequence because their order counts: variable 4 comes ahead of 1, 2
  // and 3.
  EXPECT_EQ(members(kPatientPartitions[0]), (std::vector<LONG>{4, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(members(kPatientPartitions[1]), (std::vector<LONG>{17, 18, 25}));
  ASSERT_EQ(kDynamicsPartitions.size(), 3u);
  EXPECT_EQ(members(kDynamicsPartitions[0]), (std::vector<LONG>{7, 3, 4, 8, 9, 13, 14, 5}));
  // The sheets 2 to 4 of matrix 1 hold variable 25, under which the matrix 2
  // partition of the same code and name hangs.
  for (const PartitionDef& p : kDynamicsPartitions) {
    // The sheet is found by its code and then compared by name, so neither can change in one
    // matrix alone.
    const auto sheet = std::find_if(kPatientPartitions.begin(), kPatientPartitions.end(),
                                    [&](const PartitionDef& s) { return s.code == p.code; });
    ASSERT_NE(sheet, kPatientPartitions.end());
    EXPECT_EQ(sheet->name, p.name);
    // The link variable has to be the last member of its sheet. Appending another variable after
    // it would fail here.
    EXPECT_EQ(sheet->members.back(), PAT_DYNAMICS);
  }
  // This partition ends with the link variable too. The partitions attached to it are 6 to 11, the
  // part of matrix 2's codes that lies beyond the three sheets.
  EXPECT_EQ(members(kPatientComputedPartition), (std::vector<LONG>{26, 28, 29, 25}));
  EXPECT_EQ(std::vector<LONG>(kPatientComputedAttachments.begin(), kPatientComputedAttachments.end()),
            (std::vector<LONG>{6, 7, 8, 9, 10, 11}));

  // Every member exists, once per partition; the vector members of matrix 2
  // are vector variables; 21 and 69 of matrix 2 and 27 of matrix 1 are in
  // no partition.
  const auto vars = FinishedVariables();
  std::set<LONG> inPartitions1, inPartitions2;
  // "once" is new for each partition while "seen" collects over all of them. A variable may thus
  // stand in several partitions, as 25 does, but not twice in one.
  auto check = [&](LONG matrix, const PartitionDef& p, std::set<LONG>& seen) {
    std::set<LONG> once;
    for (LONG m : p.members) {
      const Var* v = Find(vars.at(matrix), m);
      EXPECT_NE(v, nullptr) << matrix << "/" << p.code << ": " << m;
      EXPECT_TRUE(once.insert(m).second) << matrix << "/" << p.code << ": " << m;
      seen.insert(m);
    }
  };
  for (const PartitionDef& p : kPatientPartitions) check(1, p, inPartitions1);
  check(1, kPatientComputedPartition, inPartitions1);
  for (const PartitionDef& p : kDynamicsPartitions) {
    check(2, p, inPartitions2);
    // The member is known by then only if check() found it. These three partitions hold nothing
    // but vector variables.
    for (LONG m : p.members) EXPECT_NE(Find(vars.at(2), m)->type & VT_VALUES_VECTOR, 0) << m;
  }
  for (const PartitionDef& p : kDynamicsComputedPartitions) check(2, p, inPartitions2);
  EXPECT_FALSE(inPartitions1.count(PAT_CHILD_DEATH_CAUSE));
  EXPECT_FALSE(inPartitions2.count(DYN_AGE_GROUPS_WOMEN));
  EXPECT_FALSE(inPartitions2.count(DYN_POPULATION_GROUPS));
  // Of the 68 variables of matrix 2 that leaves four without a partition: variable 1, the back
  // link, and the two checked just above.
  EXPECT_EQ(inPartitions2.size(), 13u + 51u);  // every vector variable; 17 to 68 but 21
}

TEST(SchemaTables, PopulationMatrix) {
  ASSERT_EQ(kPopulationVariables.size(), 71u);
  for (std::size_t i = 0; i < kPopulationVariables.size(); ++i) {
    // Code equals position plus one without a gap. The lambda below relies on it when it takes a
    // name at index code - 1.
    EXPECT_EQ(kPopulationVariables[i].code, static_cast<LONG>(i + 1));
    EXPECT_EQ(kPopulationVariables[i].inPartition1, i < 70) << i + 1;
  }
  auto name = [](LONG code) { return kPopulationVariables[code - 1].name; };
  // Eight groups apart means 24 codes apart, so a group takes three codes. Groups 0 and 8 share
  // their names, which is why a figure has to be looked up by code and not by name.
  EXPECT_EQ(name(PopulationVariable(8, POP_MALE)), name(PopulationVariable(0, POP_MALE)));  // 27 and 3
  EXPECT_EQ(name(PopulationVariable(8, POP_FEMALE)), name(PopulationVariable(0, POP_FEMALE)));
  EXPECT_EQ(PopulationVariable(22, POP_FEMALE), POP_LAST_FIGURE);
  EXPECT_EQ(kPopulationName, kMatrices.back().name);
}

TEST(SchemaTables, ComputedIndicatorCounts) {
  // 48 variable formulas, 107 value formulas of computed dictionaries and 17
  // contexts (2 of matrix 1, 15 of matrix 2).
  const auto vars = FinishedVariables();
  std::size_t formulas = 0, valueFormulas = 0;
  for (const auto& [matrix, list] : vars)
    for (const Var& v : list) {
      if (!(v.type & VT_FUNCTION)) continue;
      // The two must differ, so a computed variable has either a formula of its own or a
      // dictionary whose values carry the formulas, never both and never neither.
      EXPECT_NE(v.formula.empty(), v.values.empty()) << matrix << "." << v.code;
      formulas += v.formula.empty() ? 0 : 1;
      for (const DictionaryValue& value : v.values) {
        EXPECT_FALSE(value.formula.empty()) << matrix << "." << v.code;
        ++valueFormulas;
      }
    }
  // 38 of these come from the two onset families, 19 conditions in each, so one more condition
  // raises the number by two.
  EXPECT_EQ(formulas, 48u);
  EXPECT_EQ(valueFormulas, 107u);
  EXPECT_EQ(kPatientContexts.size() + kDynamicsContexts.size(), 17u);
  for (const ContextDef& c : kPatientContexts) EXPECT_EQ(c.flags, CMF_HIDE);
  for (const ContextDef& c : kDynamicsContexts) EXPECT_EQ(c.flags, 0);
  // Both tables start with the context of the same code, and the position is fixed along with it.
  EXPECT_EQ(kPatientContexts[0].code, CONTEXT_PERIOD);
  EXPECT_EQ(kDynamicsContexts[0].code, CONTEXT_PERIOD);
  EXPECT_EQ(kDynamicsContexts[11].code, CONTEXT_REPORT_YEAR);
  EXPECT_EQ(kDynamicsContexts[11].formula, u"@1 = 0");
}

TEST(SchemaTables, OnsetFormulasFromTheTemplate) {
  ASSERT_EQ(kComplicationConditions.size(), 19u);
  // Both families put the same condition into the same template and differ only in what they
  // subtract. @12 is the link to matrix 13, so the part in parentheses runs over the complication
  // entries.
  EXPECT_EQ(ComplicationOnsetAgeFormula(kComplicationConditions[0].condition),
            u"First(@12(if @2{1} then @4)) - Year(@15.10)");
  EXPECT_EQ(ComplicationOnsetTimeFormula(kComplicationConditions[0].condition),
            u"First(@12(if @2{1} then @4)) - @15.17");
  // Kidney transplant is stage 30 of the standard dictionary (12 in older
  // registers), in the onset families and the adult grouping of matrix 13.
  EXPECT_EQ(kComplicationConditions[7].condition, u"@2{6} & ^@3{12,30}");
  EXPECT_EQ(kComplicationConditions[8].condition, u"@2{6} & @3{12,30}");
  const ComputedVariableDef& adults = kVectorComputed.back().variables[1];
  // The definition is reached by position, as the second variable of the last computed matrix.
  // Checking its code first stops the test if another one has moved there, before its values are
  // read by index.
  ASSERT_EQ(adults.code, COMPLICATION_TYPES_ADULTS);
  EXPECT_EQ(adults.values[5].formula, u"@2{6} & ^@3{12,30}");
  EXPECT_EQ(adults.values[6].formula, u"@2{6} & @3{12,30}");
  // The formulas name stage 30 as plain text, so nothing ties them to the dictionary. This
  // confirms that the code is still a stage there.
  bool transplantStage = false;
  for (const DictionaryValue& v : kComplicationStages) transplantStage |= v.code == STAGE_KIDNEY_TRANSPLANT;
  EXPECT_TRUE(transplantStage);
}

TEST(SchemaTables, UpgradeStagesAreTheStandardOnes) {
  ASSERT_EQ(kUpgradeStageValues.size(), 4u);
  // Code and text must agree with the standard dictionary. The formulas of the values are not
  // compared here.
  for (const DictionaryValue& v : kUpgradeStageValues) {
    const auto standard = std::find_if(kComplicationStages.begin(), kComplicationStages.end(),
                                       [&](const DictionaryValue& s) { return s.code == v.code; });
    ASSERT_NE(standard, kComplicationStages.end()) << v.code;
    EXPECT_EQ(standard->text, v.text);
  }
  EXPECT_EQ(kUpgradeStageValues[0].text, u"повторный");  // the text the upgrade looks for
  for (const ComplicationRecord& r : kUpgradeComplicationRecords) {
    // This also rules out an upgrade record with stage 0, for which KindOfStage reports a failure.
    EXPECT_EQ(KindOfStage(r.stage), r.kind);
    // The pair of kind and stage must also occur among the standard records, so the upgrade adds
    // no combination that a newly built register lacks.
    EXPECT_NE(std::find_if(kComplicationRecords.begin(), kComplicationRecords.end(),
                           [&](const ComplicationRecord& s) { return s.kind == r.kind && s.stage == r.stage; }),
              kComplicationRecords.end());
  }
}

}  // namespace
}  // namespace schema
