// CKSMatrix: a table of a dataset (IKSMatrix). Its columns are variables
// by code, its rows records by 1-based index; it owns partitions and one
// context manager. A vector matrix (MF_VECTOR) belongs to one vector
// variable of another matrix, its link variable, and counts per record the
// references that point at it.
//
// Files: matrix.cpp (structure: variables, vector variables, partitions,
// flags, back link), matrix_records.cpp (adding, inserting and removing
// records, reference counters, renumbering), matrix_merge.cpp (detached
// records, equal records and their index, CopyRecord, the walk over the
// current combination), matrix_storage.cpp (the stream "m<code>" and the
// matrix's elements).
//
// Record numbers: removing or inserting a record of a vector matrix moves
// the references of its link variable (and of the back links below) with
// the records; releasing the last reference to a vector record removes it.
//
// Conventions: ks_fwd.h. Internal operations throw _com_error.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "contexts/context_manager.h"
#include "contexts/partition.h"
#include "ks_interfaces/ks_enum_position.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record_copy.h"
#include "matrices/matrix_owner.h"
#include "matrices/record_index.h"
#include "module/module.h"
#include "variables/variable.h"

namespace tessel {

class CKSRecord;

// The variables, partitions and the context manager reach the matrix as a
// CContextOwner (contexts/context_owner.h, variables/variable_owner.h).
class CKSMatrix : public KSObject<CKSMatrix, IKSMatrix, IKSRecordCopy, IKSRecordShare>, public CContextOwner {
 public:
  CKSMatrix();
  ~CKSMatrix() override;

  // --- IKSMatrix ---
  HRESULT SetName(BSTR bstrName) override;
  HRESULT GetName(BSTR* pbstrName) override;
  HRESULT GetCode(LONG* pnCode) override;
  HRESULT GetParent(IKSDataset** ppiKSDataset) override;
  HRESULT GetVariablesCount(LONG* pnCount) override;
  HRESULT AddVariable(LONG* pnCode, LONG nType, BSTR bstrName, IKSVariable** ppiKSVariable) override;
  HRESULT GetVariable(LONG nCode, IKSVariable** ppiKSVariable) override;
  HRESULT RemoveVariable(LONG nCode) override;
  HRESULT AddNewRecord() override;
  HRESULT RemoveRecord(LONG nIndex) override;
  HRESULT GetRecordsCount(LONG* pnCount) override;
  HRESULT GetFlags(LONG* pnFlags) override;
  HRESULT SetFlags(LONG nFlags) override;
  HRESULT RemoveRecords(LONG nFlag) override;
  HRESULT ResetFlags(LONG nFlags) override;
  HRESULT CreateRecord(IKSRecord** ppiKSRecord) override;
  HRESULT AddRecord(IKSRecord* piKSRecord) override;
  HRESULT InitRecord(LONG nIndex, IKSRecord** ppiKSRecord) override;
  HRESULT SetRecord(LONG nIndex, IKSRecord* piKSRecord) override;
  HRESULT GetFirstVariable(IKSVariable** ppiKSVariable) override;
  HRESULT GetNextVariable(IKSVariable** ppiKSVariable) override;
  HRESULT GetPartitionsCount(LONG* pnCount) override;
  HRESULT AddPartition(LONG* pnCode, BSTR bstrName, IKSPartition** ppiKSPartition) override;
  HRESULT GetPartition(LONG nCode, IKSPartition** ppiKSPartition) override;
  HRESULT RemovePartition(LONG nCode) override;
  HRESULT GetFirstPartition(IKSPartition** ppiKSPartition) override;
  HRESULT GetNextPartition(IKSPartition** ppiKSPartition) override;
  HRESULT GetContextManager(IKSContextManager** ppiKSContextManager) override;
  HRESULT GetLinkVariable(IKSVariable** ppiKSVariable) override;
  HRESULT CreateReport(IKSReport** ppiKSReport) override;
  HRESULT GetNextRecord(LONG nCurIndex, LONG* pnNextIndex, IKSRecord** ppiKSRecord) override;
  HRESULT IsRecordInCurrent(LONG nRecIndex, LONG* pnResult) override;
  HRESULT CreateBackLink(LONG* pnCode) override;
  HRESULT FindEqualRecord(IKSRecord* piKSRecord, LONG* pnFoundIndex) override;
  HRESULT InsertNewRecord(LONG nBeforeIndex) override;
  HRESULT RecalculateAllFunctions() override;
  HRESULT CopyRecord(IKSMatrix* piOutMatrix, LONG nOutIndex, LONG* pnInIndex) override;
  HRESULT IsFormulaTrue(LONG nRecIndex, LONG nParentRecIndex, BSTR bstrFormula, LONG* pnResult) override;
  HRESULT GetBackLinkVariable(IKSVariable** ppiKSVariable) override;
  HRESULT AddVectorVariable(LONG* pnVariablesCode, LONG* pnMatrixCode, LONG nType, BSTR bstrName,
                            IKSVariable** ppiKSVariable) override;

  // --- IKSRecordCopy (matrix_copy.cpp) ---
  HRESULT CopyRecords(const KSRecordCopy* copy) override;
  HRESULT ReadVectorRefs(LONG variableCode, LONG count, const LONG* records, LONG* counts, LONG* refs, LONG capacity,
                         LONG* total) override;
  HRESULT ReadManyVectorRefs(LONG codeCount, const LONG* codes, LONG count, const LONG* records, LONG* counts,
                             LONG* refs, LONG capacity, LONG* total) override;
  HRESULT PrefetchCells(LONG codeCount, const LONG* codes, LONG count, const LONG* records) override;

  // --- IKSRecordShare (matrix_copy.cpp) ---
  HRESULT ShareRecords(IKSVariable* link, LONG parent, LONG count, const LONG* records, LONG how, LONG* placed,
                       LONG* done) override;

  // --- Operations of the dataset and the variables ---
  void SetParent(CMatrixRegister* dataset) { parent_ = dataset; }
  CMatrixRegister* Parent() const { return parent_; }
  // --- CContextOwner ---
  using CVariableOwner::RefCount;
  IKSMatrix* MatrixInterface() override { return this; }
  CVariableRegister* Register() const override { return parent_; }
  // Sets the code; raises the matrix's and the dataset's modified marks.
  void SetCode(LONG code);
  // Nothing when equal; else every variable takes it (fully loaded ones keep
  // all records in memory whatever it is).
  void SetBootSize(LONG bootSize);
  bool IsModified() const;
  void CreateContextManager();
  CKSContextManager* ContextManager() const { return contextManager_.Get(); }
  CKSVariable* FindVariable(LONG code) const override;
  CKSPartition* FindPartition(LONG code) const override;
  const std::map<LONG, ComPtr<CKSVariable>>& Variables() const override { return variables_; }
  const std::map<LONG, ComPtr<CKSPartition>>& Partitions() const { return partitions_; }
  // Flags as stored, without the checks of SetFlags (used by loading and by
  // the vector variable that makes this matrix).
  void SetFlagsDirect(LONG flags);
  // Every variable, partition and the context manager forget this matrix;
  // the matrix forgets its dataset (the dataset let it go).
  void DetachChildren();

  // Removes every variable (checked first: KS_S_FORBIDDEN when one may not
  // go) and the matrix's storage elements. Used by IKSDataset::RemoveMatrix
  // and by the removal of a vector variable.
  HRESULT CheckRemovable() const;
  void RemoveEverything();

  // matrix_storage.cpp
  void Load(IStorage* work);
  // What reading each element of a work copy costs, by the element's name
  // (for the progress of a load): a variable's storage its
  // CKSVariable::LoadCost, any other element its bytes.
  using ElementCosts = std::map<std::u16string, ULONGLONG>;
  static ElementCosts LoadCosts(IStorage* work);
  // The cost of reading matrix `code` from those: its variables' storages
  // "m<code>v<variable>", its stream "m<code>" and its contexts.
  static ULONGLONG LoadCost(const ElementCosts& costs, LONG code);
  // The same as Load(work), telling `read` the share of the matrix read (0
  // to 1) now and then, by the costs of its elements read so far (the
  // variables' storages, its stream, its contexts) and within an element as
  // it is read; `read` may throw to stop the load.
  void Load(IStorage* work, const ElementCosts& costs, const std::function<void(double share)>& read);
  void Save(IStorage* work);
  // Destroys the elements "m<code>", "m<code>context" and the variables'
  // storages in the work storage (missing ones are no failure).
  void DestroyStorage(IStorage* work);
  // ReloadData: the record count, reference counters and cells of the
  // stored matrix, read aside; CommitReload exchanges them with the
  // matrix's own (so that `staged` then holds the previous data and a
  // second CommitReload puts it back) and marks the contexts stale.
  struct Reloaded {
    _bstr_t name;
    LONG recordCount = 0;
    std::vector<LONG> counters;
    std::map<LONG, CKSVariable::Reloaded> variables;
  };
  void ReadForReload(IStorage* work, Reloaded* staged) const;
  void CommitReload(Reloaded& staged);
  bool CanReload() const;
  // Marks the header, every variable's description and the contexts for
  // writing (after ReloadData put another file's data under them).
  void MarkStructureChanged();

  std::size_t MemoryBytes() const;
  // A matrix whose records no stored data would back (no variable that is
  // not computed, and no reference counters) is written with its record
  // count alone, which the load takes only up to
  // ks_format::kMaxUnbackedRecords; a larger count is not written. Nor is
  // a matrix whose cells disagree with its record count (a removal stopped
  // halfway). Throws a format error before the save writes anything.
  void CheckSavable() const;

  // --- Record helpers for the variables (matrix_records.cpp); the reference
  // counters are CVariableOwner's (variables/variable_owner.h) ---
  // Appends a record from a detached record (IKSMatrix::AddRecord without the
  // fixed mark): the vector variables' own new vector records.
  HRESULT AppendRecord(IKSRecord* piKSRecord) override;
  // Replaces the counters as they are (marks included), after a load found
  // stored ones that do not count the references; the matrix is modified.
  void ReplaceLoadedCounters(std::vector<LONG> counters) {
    counters_ = std::move(counters);
    modified_ = true;
  }
  // Moves the counters with their records: record i goes to map[i - 1].
  void PermuteCounters(const std::vector<LONG>& map) override;
  // The renumbering map of a REMOVE_FLAG selection: per record 0 when it
  // goes, else its new index.
  std::vector<LONG> MakeRecordMap(LONG nFlag);
  // Equal when every variable without VT_BACKLINK and VT_FUNCTION has equal
  // cells in both records.
  bool CompareRecords(LONG a, LONG b);
  // Merges equal records of a vector matrix (MF_UNIQUE_RECORD).
  HRESULT MergeEqualRecords();
  // The equal-record index follows the cells: a variable reports each
  // changed cell; bulk changes drop the index.
  void OnCellChanged(LONG record) override;
  void DropRecordIndex() override { equalIndex_.Clear(); }

 protected:
  HRESULT RemoveUnreferencedRecord(LONG record) override;

 private:
  // The records a REMOVE_FLAG selection removes (entry per record); `step`,
  // when given, is called every kCellsPart records.
  std::vector<char> SelectRecords(LONG nFlag, const std::function<void()>& step = nullptr);
  // How a removal steps and answers AbortProcess. A removal that steps
  // fires a StepOver after each variable and between the parts of a long
  // column's pass (every kCellsPart cells); the removal of the vector
  // records it lets go steps within it.
  enum class RemovalSteps {
    kNone,           // no steps (a removal within another operation)
    kStopUntilCell,  // the abort honoured until the first cell goes
    kStopAnywhere,   // the abort honoured at every step (MF_REMOVE_DISCARD_ON_ABORT)
    kNoStop,         // an abort is taken and passed over: the removal ends
  };
  // Removes the selected records from every variable and the counters, in
  // one pass per variable; vector variables cascade into their vector
  // matrices unless `onlySelf`.
  void RemoveSelected(const std::vector<char>& remove, bool onlySelf, RemovalSteps steps);
  // The same with what the records kept are, worked out by the caller.
  void RemoveSelected(const std::vector<char>& remove, const KeptRecords& kept, bool onlySelf, RemovalSteps steps);
  // IKSMatrix::RemoveRecords stepping as `steps` says (the progress itself
  // begun by the caller, BeginRemoveProgress).
  HRESULT RemoveRecordsStepping(LONG nFlag, RemovalSteps steps);
  // The steps of a removal of the vector records that a removal stepping as
  // `steps` lets go.
  static RemovalSteps NestedSteps(RemovalSteps steps) {
    if (steps == RemovalSteps::kNone || steps == RemovalSteps::kStopAnywhere) return steps;
    return RemovalSteps::kNoStop;
  }
  // Marks what depends on record numbers: the link variable's users (a
  // vector matrix's records changed) and the contexts' record bits.
  void RecordsChanged(bool renumbered);
  std::size_t RecordHash(LONG record);
  // The hash the equal-record index gives a detached record of this matrix
  // with these cells; false when the record lacks the cell of a compared
  // variable.
  bool OwnRecordHash(CKSRecord* record, std::size_t* hash);
  // The first record equal to detached record `record` whose hash is
  // `hash`, or 0 (the index is built on demand).
  LONG FindEqualOwn(CKSRecord* record, std::size_t hash);
  // CopyRecords' columns, records being put together, and the steps.
  struct CopyColumn;
  struct CopyStage;
  LONG TranslateCode(CopyColumn& column, LONG code, HRESULT* refused, bool ahead);
  // The cell of source record `sourceRecord` as the column copies it into
  // `cell`: 1 with a value, 0 without, -1 when put together `ahead` it would
  // add a value to the target's dictionary (nothing is then added). The
  // first value refused goes to *refused.
  int StageCell(CopyColumn& column, LONG sourceRecord, CCellValue& cell, HRESULT* refused, bool ahead);
  // False (the stage holds no record) where StageCell answers -1.
  bool StageRecord(std::vector<CopyColumn>& columns, LONG sourceRecord, CopyStage& stage, bool ahead);
  // CopyRecords into a matrix without MF_UNIQUE_RECORD through a link of
  // many references, or without a link; S_FALSE, with nothing stored, when
  // a cell is refused on storing.
  HRESULT CopyByColumns(const KSRecordCopy& copy, std::vector<CopyColumn>& columns, CKSVariable* link, bool fixed);
  void VariablesChanged() { variableListStale_ = true; }
  const std::vector<std::pair<LONG, CKSVariable*>>& VariableList();
  // Builds the index of equal records unless it is built. With `step`,
  // calls it between the parts of the build (each variable's column, every
  // 262,144 records of a pass); an exception from it leaves the index
  // unbuilt and the records as they were.
  void EnsureRecordIndex(const std::function<void()>& step = nullptr);
  // Room for `more` records behind the present ones in every column held
  // in memory and in the index of equal records, before a copy of many
  // records stores any: the columns and the index of a large matrix move
  // once, a column at a time with `step` after each that moved, instead of
  // all at once while the first record is stored. `link` (may be null), the
  // parent's link variable, gets room for `more` references.
  void MakeRoomFor(LONG more, CKSVariable* link, const std::function<void()>& step);
  // The steps MakeRoomFor(more, link, step) takes where anything in it
  // moves; 0 where nothing does (its steps then take no time to speak of).
  LONG RoomSteps(LONG more, CKSVariable* link) const;
  // About the number of steps EnsureRecordIndex makes on this matrix.
  LONG RecordIndexSteps();
  // SetFlags(MF_KEEP_RELEASED): builds the index of equal records that the
  // run of changes searches, with the progress of a long operation
  // (PF_OPTIMIZATION); KS_E_ABORTED thrown, with nothing changed, at an
  // abort.
  void PrepareRunOfChanges();
  HRESULT AddVariableImpl(LONG* pnCode, LONG nType, BSTR bstrName, ComPtr<CKSVariable>* out);
  // Undoes a partly done record insertion at `index` (1-based): variables
  // with more cells than the matrix has records lose the cell there.
  void TrimRecordCells(LONG index);
  // Removes every record (MF_REMOVE_ALL), down through the vector matrices
  // of the vector variables, stepping as `steps` says.
  // A vector matrix cleared with its parent (not `clearLinkCells`) keeps its
  // fixed records, referred to by nothing.
  void ClearAllRecords(bool clearLinkCells, RemovalSteps steps);
  // The step between parts of a long column's pass: a StepOver, and the
  // abort honoured (KS_E_ABORTED thrown) only with kStopAnywhere (within a
  // column, cells are going); null with kNone.
  std::function<void()> PartStep(RemovalSteps steps);
  // The step after a variable of a removal: a StepOver, the abort honoured
  // with kStopAnywhere, and with kStopUntilCell while no cell went
  // (`removedAny` false).
  void VariableStep(RemovalSteps steps, bool removedAny);
  // The step between parts of the passes that work out what a removal
  // removes, before anything goes: the abort honoured unless kNoStop; null
  // with kNone.
  std::function<void()> SelectionStep(RemovalSteps steps);
  // AddRecord and AppendRecord; `fixed` marks the new record fixed.
  HRESULT AppendRecordImpl(IKSRecord* piKSRecord, bool fixed);
  // Undoes a partly done record removal at `index`: variables with fewer
  // cells than the matrix has records get an empty cell back there.
  void RestoreRecordCells(LONG index);

  _bstr_t name_;
  CMatrixRegister* parent_ = nullptr;  // not counted
  // The stream "m<code>" as loaded is in an older form (reference counters
  // with the old fixed mark, or no fixed-record block): the next save writes
  // it anew although nothing changed.
  bool rewriteStream_ = false;
  std::map<LONG, ComPtr<CKSVariable>> variables_;
  CodeEnumPosition variablePosition_;
  // variables_ as a list of plain pointers in code order, for the record
  // operations that walk every variable once per record; rebuilt after the
  // set of variables changed (VariablesChanged).
  std::vector<std::pair<LONG, CKSVariable*>> variableList_;
  bool variableListStale_ = true;
  std::map<LONG, ComPtr<CKSPartition>> partitions_;
  CodeEnumPosition partitionPosition_;
  CRecordIndex equalIndex_;  // records by content hash, built on demand
  ComPtr<CKSContextManager> contextManager_;
};

// The matrix behind a matrix that the variables or contexts name: every one
// is a CKSMatrix.
inline CKSMatrix* MatrixOf(CVariableOwner* matrix) { return static_cast<CKSMatrix*>(matrix); }

}  // namespace tessel
