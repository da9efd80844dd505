// RegisterCodes: the codes of the standard register (StandardRegisterSchema).
//
// These numbers are an interchange contract. Registers are exchanged and
// merged between installations, older registers are converted into this
// structure, and every subsystem reads and writes the data by these codes:
// a matrix by its code in the dataset, a variable by its code in its matrix,
// a dictionary value by its code in its variable, a context or a partition by
// its code in its matrix. None of them may change.
//
// Layout of the register:
//   matrix 1    one record per patient card; variable 25 links a card to its
//               yearly records in matrix 2
//   matrix 2    one record per card and observation year (variable 1); its
//               vector variables 2 to 14 link to the repeated entries of a
//               year in the vector matrices 3 to 15, in that order
//   matrix 100  the population tables (demography)
//
// Variable codes of the vector matrices restart at 1 in each matrix; the
// constants carry the matrix in their prefix. Codes 26 to 29 of matrix 1,
// 15 and 17 to 69 of matrix 2 and the computed variables of matrices 8, 11,
// 12 and 13 exist only after DefineComputedIndicators (schema.h).
#pragma once

#include "com/types.h"

namespace RegisterCodes {

// --- Matrices ----------------------------------------------------------------

constexpr com::LONG MATRIX_PATIENTS = 1;
constexpr com::LONG MATRIX_DYNAMICS = 2;
constexpr com::LONG MATRIX_DOCTOR = 3;
constexpr com::LONG MATRIX_PHYSICAL = 4;
constexpr com::LONG MATRIX_PRESSURE = 5;
constexpr com::LONG MATRIX_LAB = 6;
constexpr com::LONG MATRIX_PREGNANCY = 7;
constexpr com::LONG MATRIX_DISEASE_TYPE = 8;
constexpr com::LONG MATRIX_DIET = 9;
constexpr com::LONG MATRIX_SELF_CONTROL = 10;
constexpr com::LONG MATRIX_LIFE_QUALITY = 11;
constexpr com::LONG MATRIX_DISABILITY = 12;
constexpr com::LONG MATRIX_COMPLICATIONS = 13;
constexpr com::LONG MATRIX_TABLETS = 14;
constexpr com::LONG MATRIX_INSULINS = 15;
constexpr com::LONG MATRIX_POPULATION = 100;

// --- Matrix 1, patient cards -------------------------------------------------

constexpr com::LONG PAT_INSTITUTION_NAME = 1;        // dictionary, left empty by the build
constexpr com::LONG PAT_INSTITUTION_OKPO = 2;        // long
constexpr com::LONG PAT_ADDITIONAL_CODE = 3;         // long
constexpr com::LONG PAT_REGISTRATION_DATE = 4;       // date
constexpr com::LONG PAT_REGISTER_NUMBER = 5;         // string
constexpr com::LONG PAT_SURNAME = 6;                 // dictionary
constexpr com::LONG PAT_FIRST_NAME = 7;              // dictionary
constexpr com::LONG PAT_PATRONYMIC = 8;              // dictionary
constexpr com::LONG PAT_SEX = 9;                     // dictionary: SEX_*
constexpr com::LONG PAT_BIRTH_DATE = 10;             // date
constexpr com::LONG PAT_POSTCODE = 11;               // long
constexpr com::LONG PAT_PHONE = 12;                  // string
constexpr com::LONG PAT_FEDERAL_SUBJECT = 13;        // territorial dictionary
constexpr com::LONG PAT_SETTLEMENT = 14;             // territorial dictionary
constexpr com::LONG PAT_DISTRICT = 15;               // territorial dictionary
constexpr com::LONG PAT_STREET_ADDRESS = 16;         // string
constexpr com::LONG PAT_DIAGNOSIS_YEAR = 17;         // long
constexpr com::LONG PAT_INSULIN_START_YEAR = 18;     // long
constexpr com::LONG PAT_DEREGISTRATION_DATE = 19;    // date; a card with a value is deregistered
constexpr com::LONG PAT_DEREGISTRATION_REASON = 20;  // dictionary: DEREGISTRATION_*
constexpr com::LONG PAT_DEATH_DATE = 21;             // date
constexpr com::LONG PAT_DEATH_CAUSE = 22;            // dictionary, 8 values
constexpr com::LONG PAT_DEATH_CONTRIBUTING = 23;     // multiple choice, 5 values
constexpr com::LONG PAT_DEATH_INFO_SOURCE = 24;      // dictionary, 4 values
constexpr com::LONG PAT_DYNAMICS = 25;               // vector of the card's yearly records (matrix 2)
constexpr com::LONG PAT_ONSET_AGE = 26;              // computed
constexpr com::LONG PAT_CHILD_DEATH_CAUSE = 27;      // computed single choice
constexpr com::LONG PAT_LIFE_SPAN = 28;              // computed
constexpr com::LONG PAT_LIFE_SPAN_FROM_ONSET = 29;   // computed
constexpr com::LONG PAT_BENEFIT_CATEGORY = 101;      // dictionary, 3 values

// Values of PAT_SEX.
constexpr com::LONG SEX_MALE = 1;
constexpr com::LONG SEX_FEMALE = 2;
// Value of PAT_DEREGISTRATION_REASON that means death.
constexpr com::LONG DEREGISTRATION_DEATH = 1;

// Contexts of matrix 1.
constexpr com::LONG CONTEXT_PERIOD = 1;  // the observation period; also context 1 of matrix 2
constexpr com::LONG CONTEXT_WOMEN = 3;   // hidden

// Partitions of matrix 1 (the sheets of a card, and the computed indicators).
constexpr com::LONG PAT_PARTITION_GENERAL = 1;
constexpr com::LONG PAT_PARTITION_DISEASE = 2;
constexpr com::LONG PAT_PARTITION_COMPLICATIONS = 3;
constexpr com::LONG PAT_PARTITION_OTHER = 4;
constexpr com::LONG PAT_PARTITION_DEREGISTRATION = 5;
constexpr com::LONG PAT_PARTITION_ADDITIONAL = 7;  // indicators that users add
constexpr com::LONG PAT_PARTITION_COMPUTED = 8;    // never shown as a card sheet

// --- Matrix 2, yearly records ------------------------------------------------

constexpr com::LONG DYN_YEAR = 1;
constexpr com::LONG DYN_DOCTOR = 2;          // vector -> matrix 3
constexpr com::LONG DYN_PHYSICAL = 3;        // vector -> matrix 4
constexpr com::LONG DYN_PRESSURE = 4;        // vector -> matrix 5
constexpr com::LONG DYN_LAB = 5;             // vector -> matrix 6
constexpr com::LONG DYN_PREGNANCY = 6;       // vector -> matrix 7
constexpr com::LONG DYN_DISEASE_TYPE = 7;    // vector -> matrix 8
constexpr com::LONG DYN_DIET = 8;            // vector -> matrix 9
constexpr com::LONG DYN_SELF_CONTROL = 9;    // vector -> matrix 10
constexpr com::LONG DYN_LIFE_QUALITY = 10;   // vector -> matrix 11
constexpr com::LONG DYN_DISABILITY = 11;     // vector -> matrix 12
constexpr com::LONG DYN_COMPLICATIONS = 12;  // vector -> matrix 13
constexpr com::LONG DYN_TABLETS = 13;        // vector -> matrix 14
constexpr com::LONG DYN_INSULINS = 14;       // vector -> matrix 15
constexpr com::LONG DYN_CARD = 15;           // back link to the card in matrix 1
// Computed indicators.
constexpr com::LONG DYN_AGE = 17;         // full years at the observation year
constexpr com::LONG DYN_AGE_GROUPS = 18;  // 1 children, 2 adolescents, 3 adults
constexpr com::LONG DYN_AGE_GROUPS_CHILDREN = 19;
constexpr com::LONG DYN_AGE_GROUPS_ADULTS = 20;
constexpr com::LONG DYN_AGE_GROUPS_WOMEN = 21;
constexpr com::LONG DYN_DURATION_CHILDREN = 22;
constexpr com::LONG DYN_DURATION_ADULTS = 23;
constexpr com::LONG DYN_ONSET_AGE_FIRST = 24;  // 24 + k: age at onset of complication k
constexpr com::LONG DYN_ONSET_AGE_LAST = 42;
constexpr com::LONG DYN_ONSET_TIME_FIRST = 43;  // 43 + k: years from diagnosis to complication k
constexpr com::LONG DYN_ONSET_TIME_LAST = 61;
constexpr com::LONG DYN_CREATININE_HIGH = 62;
constexpr com::LONG DYN_PROTEINURIA_HIGH = 63;
constexpr com::LONG DYN_DYSLIPOPROTEINAEMIA = 64;
constexpr com::LONG DYN_DEATH_IN_YEAR = 65;
constexpr com::LONG DYN_DIAGNOSIS_IN_YEAR = 66;
constexpr com::LONG DYN_COMPENSATION_HBA1 = 67;
constexpr com::LONG DYN_COMPENSATION_HBA1C = 68;
constexpr com::LONG DYN_POPULATION_GROUPS = 69;

// Contexts of matrix 2 (CONTEXT_PERIOD is 1 here too).
constexpr com::LONG CONTEXT_DIAGNOSIS_IN_YEAR = 2;
constexpr com::LONG CONTEXT_DIED_IN_YEAR = 3;
constexpr com::LONG CONTEXT_CHILDREN = 4;
constexpr com::LONG CONTEXT_ADOLESCENTS = 5;
constexpr com::LONG CONTEXT_ADULTS = 6;
constexpr com::LONG CONTEXT_TYPE_1 = 7;
constexpr com::LONG CONTEXT_TYPE_2 = 8;
constexpr com::LONG CONTEXT_PREGNANCY_DIABETES = 9;
constexpr com::LONG CONTEXT_IGT = 10;
constexpr com::LONG CONTEXT_OTHER_TYPES = 11;
constexpr com::LONG CONTEXT_REPORT_YEAR = 12;  // the single report year
constexpr com::LONG CONTEXT_DISABLED = 13;
constexpr com::LONG CONTEXT_CHILDREN_ADOLESCENTS = 14;
constexpr com::LONG CONTEXT_NOT_TYPE_1_NO_INSULIN = 15;

// Partitions of matrix 2. Codes 2 to 4 hang under the card sheets of the same
// codes in matrix 1; 6 to 11 hang under PAT_PARTITION_COMPUTED.
constexpr com::LONG DYN_PARTITION_DISEASE = 2;
constexpr com::LONG DYN_PARTITION_COMPLICATIONS = 3;
constexpr com::LONG DYN_PARTITION_OTHER = 4;
constexpr com::LONG DYN_PARTITION_AGE_GROUPS = 6;
constexpr com::LONG DYN_PARTITION_DURATION = 7;
constexpr com::LONG DYN_PARTITION_ONSET_AGE = 8;
constexpr com::LONG DYN_PARTITION_ONSET_TIME = 9;
constexpr com::LONG DYN_PARTITION_COMPENSATION = 10;
constexpr com::LONG DYN_PARTITION_SIGNS = 11;

// --- Vector matrices 3 to 15 -------------------------------------------------

// Variable 1 of every vector matrix: the date of the entry.
constexpr com::LONG ENTRY_DATE = 1;
// Partition 1 of every vector matrix (and of matrix 100): all its variables.
constexpr com::LONG VECTOR_PARTITION = 1;

constexpr com::LONG DOCTOR_NAME = 2;
constexpr com::LONG DOCTOR_PHONE = 3;

constexpr com::LONG PHYSICAL_HEIGHT = 2;
constexpr com::LONG PHYSICAL_WEIGHT = 3;

constexpr com::LONG PRESSURE_SYSTOLIC = 2;
constexpr com::LONG PRESSURE_DIASTOLIC = 3;

constexpr com::LONG LAB_HBA1 = 2;
constexpr com::LONG LAB_HBA1C = 3;
constexpr com::LONG LAB_CREATININE = 4;
constexpr com::LONG LAB_MICROALBUMINURIA = 5;
constexpr com::LONG LAB_PROTEINURIA = 6;
constexpr com::LONG LAB_CHOLESTEROL = 7;
constexpr com::LONG LAB_ALPHA_CHOLESTEROL = 8;
constexpr com::LONG LAB_TRIGLYCERIDES = 9;

constexpr com::LONG PREGNANCY_OUTCOME = 2;  // multiple choice

constexpr com::LONG DISEASE_TYPE = 2;      // DIABETES_*
constexpr com::LONG DISEASE_TYPE_1_2 = 3;  // computed groupings
constexpr com::LONG DISEASE_TYPE_GROUP = 4;
constexpr com::LONG DISEASE_TYPE_IGT_OTHER = 5;
constexpr com::LONG DISEASE_TYPE_ALL = 6;
constexpr com::LONG DIABETES_TYPE_1 = 1;
constexpr com::LONG DIABETES_TYPE_2 = 2;
constexpr com::LONG DIABETES_PREGNANCY = 3;
constexpr com::LONG DIABETES_IGT = 4;
constexpr com::LONG DIABETES_OTHER = 5;

constexpr com::LONG DIET = 2;
constexpr com::LONG SELF_CONTROL = 2;

constexpr com::LONG LIFE_INPATIENT_DAYS = 2;
constexpr com::LONG LIFE_OUTPATIENT_DAYS = 3;
constexpr com::LONG LIFE_HYPOGLYCAEMIA_DAYS = 4;
constexpr com::LONG LIFE_KETOACIDOSIS_DAYS = 5;
constexpr com::LONG LIFE_INCAPACITY_DAYS = 6;  // computed

constexpr com::LONG DISABILITY_GROUP = 2;
constexpr com::LONG DISABILITY_CAUSE = 3;  // multiple choice
constexpr com::LONG DISABILITY_YEAR_SET = 4;
constexpr com::LONG DISABILITY_YEAR_REMOVED = 5;
constexpr com::LONG DISABILITY_CHILD_CAUSES = 6;  // computed multiple choice

constexpr com::LONG COMPLICATION_KIND = 2;
constexpr com::LONG COMPLICATION_STAGE = 3;  // VF_DEPENDENT_VALUE: stage values depend on the kind
constexpr com::LONG COMPLICATION_YEAR = 4;
constexpr com::LONG COMPLICATION_TYPES_CHILDREN = 5;  // computed multiple choice
constexpr com::LONG COMPLICATION_TYPES_ADULTS = 6;
constexpr com::LONG COMPLICATION_TYPES_PREGNANT = 7;
// Stage values that other code tests by number.
constexpr com::LONG STAGE_KIDNEY_TRANSPLANT = 30;

// Matrices 14 (tablets) and 15 (insulins) share their layout.
constexpr com::LONG DRUG_TYPE = 2;
constexpr com::LONG DRUG_NAME = 3;
constexpr com::LONG DRUG_DOSE = 4;     // double
constexpr com::LONG DRUG_PACKING = 5;  // tablets: the code is the number of tablets
// Values of matrix 15 DRUG_PACKING, tested by the insulin packing reports.
constexpr com::LONG INSULIN_PACKING_CARTRIDGE = 1;
constexpr com::LONG INSULIN_PACKING_VIAL_500 = 2;
constexpr com::LONG INSULIN_PACKING_VIAL_1000 = 3;

// --- Matrix 100, population --------------------------------------------------

constexpr com::LONG POP_NAME = 1;
constexpr com::LONG POP_FIRST_FIGURE = 2;
constexpr com::LONG POP_LAST_FIGURE = 70;
constexpr com::LONG POP_CONTEXT_CODE = 71;
constexpr com::LONG POP_GROUPS = 23;
enum PopulationSex : com::LONG { POP_TOTAL = 0, POP_MALE = 1, POP_FEMALE = 2 };
// The variable of age group g (0 to 22) and sex s.
constexpr com::LONG PopulationVariable(com::LONG group, PopulationSex sex) { return 2 + 3 * group + sex; }

// --- Flags and statuses ------------------------------------------------------

// Value flag of every standard dictionary value: the value dictionary dialog
// refuses to remove it.
constexpr com::LONG VALUE_LOCK_REMOVE = 1;
// Status code shown while a standard register is built.
constexpr int STATUS_CREATING = 243;

}  // namespace RegisterCodes
