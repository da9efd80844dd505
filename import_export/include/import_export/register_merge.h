// The merge of another register into the open one, and the fold of one card
// into another that the duplicate check uses.
//
// The merge (MergeRegisters) combines the other register's demographic table
// with the current one, adds the indicators of the other register's section of
// additional indicators that the current one lacks, and appends every card of
// the other register with its yearly records and the entries of each year.
// Indicators 1-25 of a card mean the same thing in every register and travel
// by code; indicators 26 and above are matched by name. Dictionary values
// travel between the registers by their texts (a text the current dictionary
// lacks is added to it). Vector entries are stored through
// IKSVariable::SetVectorRecord, so the matrices of shared records find their
// equal records through the data server's own index.
//
// All or nothing: when a server call fails, the host asks to stop or memory
// runs out while the register is being merged, every change the merge made is
// taken back (the appended cards with their yearly records and entries, the
// dictionary values and indicators it added, the demographic table) and the
// result says so; the register then holds what it held before, record counts
// checked. Only a failure of that undoing itself leaves the merged cards in
// place, and the result then says how many.
//
// The card fold (MergeCardRecords) works inside one register: values travel
// by code; the source card is left as it is for the caller to delete.
//
// Single-threaded: runs synchronously on the caller's thread; the host's
// callbacks come from inside the calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "com/types.h"
#include "com/variant.h"
#include "ks_interfaces/ks_fwd.h"

namespace import_export {

// What the merge asks and shows; the program's document implements it, tests
// script it.
class MergeHost {
 public:
  virtual ~MergeHost() = default;
  // The other register has additional indicators the current one lacks:
  // whether to add them (Yes/No).
  virtual bool AskAddIndicators(const std::u16string& question) = 0;
  // Both demographic tables hold figures: whether to add the other register's
  // figures to the current ones (the demography merge dialog; false keeps
  // the current figures).
  virtual bool AskSumPopulation() = 0;
  // The card copy: `cards` steps follow.
  virtual void SetRange(long cards) = 0;
  virtual void Step() = 0;
  // True once the user asked to stop (read once per card).
  virtual bool Aborted() = 0;
  // A group of cards is being copied by one call of the data server
  // (`running` true before the call, false after it, also when it fails).
  // Before it stores anything, each call makes room for the records it
  // brings in the current register's columns and indexes, and the first
  // call builds the server's indexes of the register's shared records
  // (seconds on a large register), with steps between: a host may let the
  // user's stop end that call (IKSDataset::AbortProcess at a step), which
  // the merge then takes as a stop.
  virtual void CopyingCards(bool running) { (void)running; }
  // The user's stop has held: the merge takes its changes back next (which
  // may take seconds on a large register, and is not stopped).
  virtual void Stopped() {}
};

// The question of AskAddIndicators.
extern const char16_t kAddIndicatorsQuestion[];

enum class MergeOutcome {
  Merged,      // everything was merged
  Aborted,     // stopped by the user; every change was taken back
  Failed,      // a failure; every change was taken back
  Partial,     // a failure, and taking the changes back failed too: `cards`
               // cards stand appended, the register's links are consistent
};

struct MergeResult {
  MergeOutcome outcome = MergeOutcome::Merged;
  HRESULT error = S_OK;       // the failure (Failed, Partial)
  com::LONG cards = 0;        // cards appended (0 after the changes were taken back)
  com::LONG indicators = 0;   // indicators added
  bool populationChanged = false;
};

// The whole merge of `added` into `current` (see above).
MergeResult MergeRegisters(IKSDataset* added, IKSDataset* current, MergeHost& host);

// The steps of the merge, for callers that run them one by one. Failures of
// the server throw ks_client::ServerError; nothing is taken back.
//
// Combines record 1 of matrix 100 (the demographic table of the whole
// register); true when the current table changed.
bool MergeDemography(IKSDataset* added, IKSDataset* current, MergeHost& host);
// Adds the missing additional indicators (after the host's consent), then
// appends every card of `added`. Returns the number of indicators added;
// `cards` receives the number of cards appended so far, also when it throws.
com::LONG MergeAdditionalIndicators(IKSDataset* added, IKSDataset* current, MergeHost& host, com::LONG* cards);

// The code of the first variable of `matrix` (ascending code) whose name
// equals `variable`'s exactly; 0 when none.
com::LONG FindVariableByName(IKSVariable* variable, IKSMatrix* matrix);

// Appends a copy of `source` (a record read from its matrix) with everything
// below it to `target`: as a top-level record when parentIndex is 0, else as
// an entry of the record parentIndex of the target's parent matrix. Returns
// the index of the copy (0 when nothing was copied: a null argument, or a
// source without matrix). Codes up to 25 travel by code, higher ones by name
// (values of indicators the target lacks are dropped); dictionary values by
// their texts.
com::LONG CopyCardRecord(IKSRecord* source, IKSMatrix* target, com::LONG parentIndex);

// Folds card `source` of matrix 1 into card `target` (which keeps the
// result); the source card is not changed. Nothing happens when the matrix is
// null or the indices are equal.
void MergeCardRecords(IKSMatrix* patients, com::LONG source, com::LONG target);

// Folds card after card of one register with the results of
// MergeCardRecords pair by pair, faster: it looks up once what every fold
// needs (the variables of the cards, the yearly records and their sections,
// the copier's plans, detached records to read entries into), reads the
// entries it compares cell by cell, and lets the data server give entries to
// another yearly record (IKSRecordShare) where a detached record each would
// only be searched for again. While the matrices of shared entries hold
// released entries back (MF_KEEP_RELEASED, the duplicate check) it also
// reads a source entry whole only when it changes it. Valid while the
// register's variables stay as they are: make one for a run of folds.
class CardFolder {
 public:
  explicit CardFolder(IKSMatrix* patients);
  ~CardFolder();
  CardFolder(const CardFolder&) = delete;
  CardFolder& operator=(const CardFolder&) = delete;

  // MergeCardRecords(patients, source, target).
  void Fold(com::LONG source, com::LONG target);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Appends to `out` every element of the cell `source` (one value or the
// array form) that equals no element of `target` (same type and value).
void AppendMissingVectorValues(const VARIANT& source, const VARIANT& target, std::vector<com::LONG>& out);

// Merges the entries `entries` (record indices of the section's vector
// matrix) into the section `section` (a vector variable of matrix 2) of the
// yearly record `targetYear`.
void CompareVectorSections(IKSVariable* section, com::LONG targetYear, const std::vector<com::LONG>& entries);

}  // namespace import_export
