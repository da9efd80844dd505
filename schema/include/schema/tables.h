// StandardRegisterSchema as data: every matrix, variable, dictionary value,
// partition, context, computed indicator, fixed record and migration row of
// the standard register, in the order in which the routines of schema.h
// create or apply them.
//
// The texts are UTF-16 literals and are part of the interchange contract
// like the codes: registers of other installations carry the same names and
// values. Several of them mix Latin and Cyrillic letters that look alike
// ("Монотард MC" has Latin M and C, "Протафан МС" Cyrillic ones); the value
// migrations match texts exactly, so never retype a text, copy it.
//
// Gaps and out-of-order codes in the tables are part of the contract too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "com/types.h"

namespace schema {

// One dictionary value: its code, its text and, for value-conditioned or
// computed dictionaries, its value formula (empty when it has none).
struct DictionaryValue {
  com::LONG code;
  std::u16string_view text;
  std::u16string_view formula = {};
};

// Where the values of a variable's dictionary come from when it is built.
enum class DictionarySource : std::uint8_t {
  kNone,          // no dictionary, or one the build leaves empty
  kStandard,      // `values`, each flagged VALUE_LOCK_REMOVE
  kTerritorial,   // copied from the same variable of matrix 1 of the dictionaries dataset
  kInsulinNames,  // kInsulinNames (AddInsulinNames)
};

// A variable as the build creates it.
struct VariableDef {
  com::LONG code;
  com::LONG type;  // VARIABLE_TYPE word passed to IKSMatrix::AddVariable
  std::u16string_view name;
  com::LONG flags = 0;  // VARIABLE_FLAG bits set right after creation
  DictionarySource source = DictionarySource::kNone;
  std::span<const DictionaryValue> values = {};
  bool inPartition1 = false;  // appended to partition 1 right after creation
  bool progressStep = false;  // the build reports one progress step after it
};

// A matrix of the standard register. Vector matrices arise from their link
// variable (parentMatrix, linkVariable); the others from IKSDataset::AddMatrix.
struct MatrixDef {
  com::LONG code;
  std::u16string_view name;
  com::LONG parentMatrix;  // 0 for a matrix of its own
  com::LONG linkVariable;  // 0 for a matrix of its own
  com::LONG flags;         // MATRIX_FLAG word after the build
};

// The contents of one vector matrix 3 to 15 (its name is that of its link
// variable in matrix 2).
struct VectorMatrixDef {
  com::LONG linkVariable;                  // code in matrix 2
  com::LONG matrix;                        // the code the matrix receives
  std::span<const VariableDef> variables;  // in creation order
  // The fixed records of the matrix are appended right after this variable
  // (and its dictionary); 0 when the matrix gets none.
  com::LONG recordsAfterVariable = 0;
};

// A partition and its members in order.
struct PartitionDef {
  com::LONG code;
  std::u16string_view name;
  std::span<const com::LONG> members;
};

// A kind and stage record of matrix 13; stage 0 is a record without stage.
struct ComplicationRecord {
  com::LONG kind;
  com::LONG stage;
};

// A valid combination of type, name and packing in matrix 14 or 15.
struct DrugCombination {
  com::LONG type;
  com::LONG name;
  com::LONG packing;
};

// An insulin name with the packing of its fixed record. The type of the
// record is 1 + code / 100.
struct InsulinName {
  com::LONG code;
  std::u16string_view text;
  com::LONG packing;
};
constexpr com::LONG InsulinTypeOf(com::LONG nameCode) { return 1 + nameCode / 100; }

// A computed indicator: a computed number with its formula, or a computed
// choice with its values and their value formulas.
struct ComputedVariableDef {
  com::LONG code;
  com::LONG type;  // 0x1001, 0x1208 or 0x1308
  std::u16string_view name;
  std::u16string_view formula = {};
  std::span<const DictionaryValue> values = {};
};

// The computed indicators of one matrix.
struct ComputedMatrixDef {
  com::LONG matrix;
  std::span<const ComputedVariableDef> variables;
};

// A context (named record selection).
struct ContextDef {
  com::LONG code;
  std::u16string_view name;
  std::u16string_view formula;
  com::LONG flags = 0;  // CONTEXT_FLAG bits set right after it is added
};

// One complication condition of the onset families of matrix 2: variable
// 24 + k (age at onset) and 43 + k (years from diagnosis) share the name.
struct ComplicationCondition {
  std::u16string_view name;
  std::u16string_view condition;  // over the fields of matrix 13
};

// A migration of an insulin name: the record's name is set to the standard
// value newName (code newCode) and its packing to the code given.
struct InsulinRename {
  std::u16string_view oldName;
  com::LONG newCode;
  std::u16string_view newName;
  com::LONG packing;
};

// A migration of an insulin packing text to a standard packing code.
struct PackingRename {
  std::u16string_view oldPacking;
  com::LONG packing;
};

// A migration of a complication stage text.
struct StageRename {
  std::u16string_view oldStage;
  std::u16string_view newStage;
};

// --- Structure (the build) ---------------------------------------------------

// The 16 matrices in creation order (1, 2 to 15, 100).
extern const std::span<const MatrixDef> kMatrices;

// Matrix 1: its 26 variables in creation order (1, 2, 3, 25, 4 ... 24, 101)
// and its six card sheets in creation order. The partitions of matrix 2 with
// the same codes are attached under variable 25 of the sheets 2, 3 and 4.
extern const std::span<const VariableDef> kPatientVariables;
extern const std::span<const PartitionDef> kPatientPartitions;

// Matrix 2: variable 1 and the vector variables 2 to 14, and the partitions
// 2, 3 and 4. Each member of those partitions gets partition 1 of its vector
// matrix attached under it.
extern const std::span<const VariableDef> kDynamicsVariables;
extern const std::span<const PartitionDef> kDynamicsPartitions;

// The vector matrices 3 to 15 in creation order.
extern const std::span<const VectorMatrixDef> kVectorMatrices;

// Matrix 13: the stage dictionary (with the value formulas that tie each
// stage to its kind) and the 34 kind and stage records.
extern const std::span<const DictionaryValue> kComplicationStages;
extern const std::span<const ComplicationRecord> kComplicationRecords;

// Matrix 14: the 38 tablet combinations.
extern const std::span<const DrugCombination> kTabletCombinations;

// Matrix 15: the 59 insulin names (with the packing of their fixed record)
// and the three packings.
extern const std::span<const InsulinName> kInsulinNames;
extern const std::span<const DictionaryValue> kInsulinPackings;

// Matrix 100: its name (also that of its partition 1), its 71 variables and
// the name of its first record.
extern const std::u16string_view kPopulationName;
extern const std::span<const VariableDef> kPopulationVariables;
extern const std::u16string_view kPopulationFirstRecordName;

// --- Computed indicators ------------------------------------------------------

// Matrix 1: variables 26 to 29 and the contexts 1 and 3.
extern const std::span<const ComputedVariableDef> kPatientComputed;
extern const std::span<const ContextDef> kPatientContexts;

// Matrix 2: variables 17 to 23, then the onset families (24 to 61, built
// from kComplicationConditions), then 62 to 69; the contexts 1 to 15.
extern const std::span<const ComputedVariableDef> kDynamicsComputedBefore;
extern const std::span<const ComplicationCondition> kComplicationConditions;
extern const std::span<const ComputedVariableDef> kDynamicsComputedAfter;
extern const std::span<const ContextDef> kDynamicsContexts;

// The onset formulas of condition k: variable 24 + k gives the age at onset,
// variable 43 + k the years from the diagnosis to the onset.
std::u16string ComplicationOnsetAgeFormula(std::u16string_view condition);
std::u16string ComplicationOnsetTimeFormula(std::u16string_view condition);

// The computed indicators of the vector matrices 8, 11, 12 and 13, in
// creation order.
extern const std::span<const ComputedMatrixDef> kVectorComputed;

// Partitions 6 to 11 of matrix 2, and partition 8 of matrix 1 with its
// members and the partitions of matrix 2 attached under its variable 25.
extern const std::span<const PartitionDef> kDynamicsComputedPartitions;
extern const PartitionDef kPatientComputedPartition;
extern const std::span<const com::LONG> kPatientComputedAttachments;

// --- Upgrade and migrations ---------------------------------------------------

// Stage values an older register may lack, with the kind and stage records
// that use them (kinds 12 and 13 of matrix 13).
extern const std::span<const DictionaryValue> kUpgradeStageValues;
extern const std::span<const ComplicationRecord> kUpgradeComplicationRecords;

// Value migrations after a merge, in the order they are tried.
extern const std::span<const InsulinRename> kInsulinRenames;
extern const std::span<const PackingRename> kPackingRenames;
extern const std::span<const StageRename> kStageRenames;

// The row that migrates a text, compared exactly; null when the text is no
// old form.
const InsulinRename* FindInsulinRename(std::u16string_view name);
const PackingRename* FindPackingRename(std::u16string_view packing);
const StageRename* FindStageRename(std::u16string_view stage);

}  // namespace schema
