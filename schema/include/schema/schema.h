// The register schema: builds the standard structure of a new register in an
// empty dataset, adds its computed indicators, brings registers saved by older
// versions up to date, repairs their yearly records on request, and migrates
// old values after a merge. Everything goes through the data server's
// interfaces; the structure itself is data (tables.h) and its codes are
// RegisterCodes (register_codes.h).
//
// Common rules of the routines:
// - Datasets are borrowed for the call; no pointer is kept afterwards.
// - A data server call that does not give the expected answer is recorded as
//   an Incident and the routine goes on without the object it did not get
//   (a variable that was not created gets no values, and so on). A routine
//   that ends with no incidents made every call with the expected answer.
// - Building an argument (a BSTR or VARIANT that cannot be allocated) throws
//   _com_error; the dataset keeps what was done before.
// - Single-threaded: call on the thread that uses the data server.
#pragma once

#include <vector>

#include "com/hresult.h"
#include "com/types.h"
#include "ks_interfaces/ks_fwd.h"
#include "schema/progress.h"

namespace schema {

// A call that did not give the expected answer, or a repair left undone.
struct Incident {
  const char* what;  // the call or step ("IKSMatrix::AddVariable", ...)
  com::LONG matrix;  // the matrix it concerned, 0 when none
  com::LONG code;    // variable, partition or context code, or card index
  com::LONG detail;  // value code, member, record index; 0 when none
  HRESULT result;    // the answer (S_OK for a step left undone on purpose)
};
using Incidents = std::vector<Incident>;

// The number of progress steps of BuildStandardSchema.
constexpr int kBuildProgressSteps = 39;

// Builds the standard register in `dataset`, which must hold no matrix:
// matrices 1 to 15 and 100, their variables, dictionaries (standard values
// carry VALUE_LOCK_REMOVE), partitions, the fixed records of matrices 13 to
// 15 and the first record of matrix 100. The territorial dictionaries of
// matrix 1 (variables 13 to 15) are copied from matrix 1 of `helpers` (texts
// only; codes are allocated anew); without `helpers`, or when it lacks the
// matrix or a variable, that dictionary stays empty. Reports
// STATUS_CREATING, the range 0..39 and 39 steps to `progress` (may be null);
// it neither hides the progress nor shows a final status.
Incidents BuildStandardSchema(IKSDataset* dataset, IKSDataset* helpers, ProgressSink* progress);

// Sub-steps of the build, each on an object the build has just made:
// the 59 insulin names and the three packings (matrix 15 variables 3 and 5),
// the 38 tablet combinations of matrix 14 and the 59 insulin combinations of
// matrix 15 (appended as records).
Incidents AddInsulinNames(IKSVariable* names);
Incidents AddInsulinPackingValues(IKSVariable* packings);
Incidents AddTabletCombinations(IKSMatrix* tablets);
Incidents AddInsulinCombinations(IKSMatrix* insulins);

// Adds the computed indicators, contexts and their partitions to a dataset
// in which BuildStandardSchema has just run (not to any other: the codes
// would be taken). Nothing happens for a null dataset.
Incidents DefineComputedIndicators(IKSDataset* dataset);

// Brings a register opened from a file up to date: the stages "повторный",
// "транзиторное", "с нарушением двигательных функций" and "да" with their kind
// and stage records when "повторный" is missing, and the dose variables of
// matrices 14 and 15 as doubles. When `repairOnLoad` is set, the two repair
// passes run and the flag is cleared. Last, fixed records of matrices 13 to
// 15 that the register lacks are appended again. Running it a second time
// changes nothing.
Incidents UpgradeRegister(IKSDataset* dataset, bool& repairOnLoad);

// Removes the yearly records that are empty (IKSRecord::IsEmpty) from the
// cards and the empty entries from the yearly records; renames each vector
// matrix of matrix 2 like its vector variable. Data are never removed.
Incidents RepairDynamicsRecords(IKSDataset* dataset);

// Makes the yearly links consistent: shared entries in the vector matrices of
// matrix 2, verified references, each card's yearly records in ascending
// year, and yearly records of the same year merged into the earlier one with
// all their entries and data. Two records of one year whose plain cells hold
// different values are left apart and reported.
Incidents RepairDynamicsLinks(IKSDataset* dataset);

// Appends the fixed records of matrices 13, 14 and 15 that the register
// lacks, each with the codes that the register's dictionaries give the
// standard texts (a record whose text is missing is skipped).
Incidents RestoreFixedRecords(IKSDataset* dataset);

// Value migrations after a merge: old insulin names and packings of matrix 15
// become their current form, and the old values leave the dictionaries;
// likewise the two old dialysis stages of matrix 13.
Incidents NormalizeInsulinNames(IKSDataset* dataset);
Incidents RenameDialysisStages(IKSDataset* dataset);

}  // namespace schema
