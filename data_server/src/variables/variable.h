// CKSVariable: one column of a matrix (IKSVariable).
//
// What a variable holds:
//   - its description: code, type word, flag word (with the state bits
//     VF_MODIFIED_DESC / _VALUES / _DATA and VF_RECALCULATE), flags ex, name,
//     comment, formula and the link lists of "desc" (variable_storage.h),
//     kept as (matrix code, variable or context code) pairs and resolved
//     on use, so that no pointer outlives what it names;
//   - its value dictionary (value_dictionary.h) when the type has VT_SELECT;
//   - its cells: all records, or the one-block window over the "data"
//     stream of its storage element (below);
//   - for a vector variable its vector matrix and the back-link variable of
//     that matrix; for a back-link variable the matrix its cells point into
//     (all uncounted: the dataset and matrices hold them).
//
// Cells and the block window (block_window.h)
//   The records' cells live in the stream "data" of the variable's storage
//   element "m<matrix>v<variable>" in the dataset's work copy; the variable's
//   CBlockWindow holds them in memory (every record, or one block of them)
//   and keeps "data" and "ind" by its rules. The window keeps the record
//   count and the VF_MODIFIED_DATA bit: the flag word the variable shows has
//   that bit from the window. Every record is held when the variable is
//   fully loaded (VF_FULL_LOADING, block size 0), when the dataset has no
//   block size and when it is computed.
//
// Formulas (formula_hook.h): formulas are stored as text; SetFormula,
// SetValuesFormula and RemoveValue ask the installed CFormulaHook to compile
// them and register the variables the formulas read (formula inputs and
// users, presence and value dictators and dependents). A failed compilation
// leaves the previous text and registrations in place. Calculate and
// IsDependencyTrue go to the hook.
//
// Conventions: ks_fwd.h. Internal operations throw _com_error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cells/column.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_value_codes.h"
#include "ks_interfaces/ks_variable.h"
#include "module/module.h"
#include "storage/storage.h"
#include "variables/block_window.h"
#include "variables/formula_hook.h"
#include "variables/value_dictionary.h"
#include "variables/variable_owner.h"
#include "variables/variable_storage.h"

namespace tessel {

class CKSVariable : public KSObject<CKSVariable, IKSVariable, IKSValueCodes> {
 public:
  CKSVariable();
  ~CKSVariable() override;

  // --- IKSVariable: description, flags (variable.cpp), dictionary
  //     (variable_dictionary.cpp), type (variable_type.cpp) ---
  HRESULT SetType(LONG nType) override;
  HRESULT GetType(LONG* pnType) override;
  HRESULT GetCode(LONG* pnCode) override;
  HRESULT SetName(BSTR bstrName) override;
  HRESULT GetName(BSTR* pbstrName) override;
  HRESULT SetComment(BSTR bstrComment) override;
  HRESULT GetComment(BSTR* pbstrComment) override;
  HRESULT SetFormula(BSTR bstrFormula) override;
  HRESULT GetFormula(BSTR* pbstrFormula) override;
  HRESULT GetParent(IKSMatrix** ppiKSMatrix) override;
  HRESULT GetValuesCount(LONG* pnCount) override;
  HRESULT AddValue(const VARIANT& vtValue, LONG* pnCode) override;
  HRESULT RemoveValue(LONG nCode) override;
  HRESULT GetValue(LONG nCode, VARIANT* pvtValue) override;
  HRESULT FindValue(const VARIANT& vtValueToFind, LONG* pnCode) override;
  HRESULT SetValuesFormula(LONG nCode, BSTR bstrFormula) override;
  HRESULT GetValuesFormula(LONG nCode, BSTR* pbstrFormula) override;
  HRESULT SetValue(LONG nCode, const VARIANT& vtValue) override;
  HRESULT GetFirstValue(LONG* pnCode, VARIANT* pvtValue, BSTR* pbstrFormula) override;
  HRESULT GetNextValue(LONG* pnCode, VARIANT* pvtValue, BSTR* pbstrFormula) override;
  HRESULT GetFlags(LONG* pnFlags) override;
  HRESULT SetValuesFlags(LONG nCode, LONG nFlags) override;
  HRESULT ResetValuesFlags(LONG nCode, LONG nFlags) override;
  HRESULT GetValuesFlags(LONG nCode, LONG* pnFlags) override;
  HRESULT ChangeValuesCode(LONG nOldCode, LONG nNewCode) override;
  HRESULT SetFlags(LONG nFlags) override;
  HRESULT ResetFlags(LONG nFlags) override;
  HRESULT RemoveNotUsedValues() override;
  HRESULT FindNextValue(const VARIANT& vtValueToFind, LONG nAfterCode, LONG* pnCode) override;
  HRESULT SetUniqueValues() override;
  HRESULT SetFlagsEx(LONG nFlagsEx) override;
  HRESULT ResetFlagsEx(LONG nFlagsEx) override;
  HRESULT GetFlagsEx(LONG* pnFlagsEx) override;

  // --- IKSValueCodes (variable_dictionary.cpp) ---
  HRESULT GetFreeCode(LONG nFrom, LONG* pnCode) override;

  // --- IKSVariable: cell data (variable_data.cpp; vector variables in
  //     vector_links.cpp) ---
  HRESULT SetData(LONG nRecIndex, const VARIANT& vtData) override;
  HRESULT GetData(LONG nRecIndex, VARIANT* pvtData) override;
  HRESULT AddData(LONG nRecIndex, const VARIANT& vtData) override;
  HRESULT DataClear(LONG nRecIndex) override;
  HRESULT SetDataByValue(LONG nRecIndex, const VARIANT& vtValue) override;
  HRESULT GetDataCount(LONG nRecIndex, LONG* pnCount) override;
  HRESULT GetDataByIndex(LONG nRecIndex, LONG nDataIndex, VARIANT* pvtData) override;
  HRESULT GetDataByValue(LONG nRecIndex, VARIANT* pvtValue) override;
  HRESULT AddDataByValue(LONG nRecIndex, const VARIANT& vtValue) override;
  HRESULT GetDataByIndexByValue(LONG nRecIndex, LONG nDataIndex, VARIANT* pvtValue) override;
  HRESULT RemoveData(LONG nRecIndex, const VARIANT& vtData) override;
  HRESULT HaveData(LONG nRecIndex, const VARIANT& vtData, LONG* pnResult) override;
  HRESULT RemoveDataByIndex(LONG nRecIndex, LONG nDataIndex) override;
  HRESULT SetMissingData(LONG nRecIndex) override;
  HRESULT ResetMissingData(LONG nRecIndex) override;
  HRESULT MoveData(LONG nRecIndex, LONG nRefIndex, LONG nBeforeIndex) override;
  HRESULT FindData(const VARIANT& vtData, LONG nBeginRecIndex, LONG* pnFindRecIndex) override;
  HRESULT ReplaceData(LONG nRecIndex, const VARIANT& vtOldData, const VARIANT& vtNewData) override;

  // --- IKSVariable: vector links (vector_links.cpp), computation and
  //     dependencies (variable.cpp) ---
  HRESULT GetVectorMatrix(IKSMatrix** ppiVectorMatrix) override;
  HRESULT GetVectorRecord(LONG nRecIndex, LONG nRefIndex, IKSRecord** ppiKSRecord) override;
  HRESULT SetVectorRecord(LONG nRecIndex, IKSRecord* piKSRecord) override;
  HRESULT Calculate() override;
  HRESULT UpdateBackLink() override;
  HRESULT IsUsed(LONG* pnResult) override;
  HRESULT LinksOptimization() override;
  HRESULT VerifyLinks() override;
  HRESULT GetDependentCount(LONG nFlag, LONG* pnCount) override;
  HRESULT GetDependentVariable(LONG nFlag, LONG nIndex, IKSVariable** ppiKSVariable) override;
  HRESULT GetDictateVariable(LONG nFlag, LONG nIndex, IKSVariable** ppiKSVariable) override;
  HRESULT GetDictateCount(LONG nFlag, LONG* pnCount) override;
  HRESULT IsDependencyTrue(LONG nOwnFlag, LONG nDepVarIndex, LONG nRecIndex, LONG nParentRecIndex, LONG* pnResult,
                           LONG* pnViolationDepIndex) override;

  // --- Identity, for the matrix and the dataset ---
  void SetParent(CVariableOwner* matrix) { parent_ = matrix; }
  CVariableOwner* Parent() const { return parent_; }
  // The dataset above the parent matrix, or null.
  CVariableRegister* Dataset() const;
  // Sets the code once (later calls are ignored); marks the matrix modified
  // and the description changed.
  void SetCode(LONG code);
  LONG Code() const { return code_; }
  LONG Type() const { return desc_.type; }
  LONG FlagWord() const { return desc_.flags | (cells_.Modified() ? VF_MODIFIED_DATA : 0); }
  const _bstr_t& FormulaText() const { return desc_.formula; }
  const CValueDictionary& Dictionary() const { return dict_; }
  // True when the description, dictionary or data differ from what the
  // dataset last saved (also after blocks were written into the work copy).
  bool IsModified() const {
    return unsaved_ || cells_.Written() || cells_.Modified() || (desc_.flags & (VF_MODIFIED_DESC | VF_MODIFIED_VALUES));
  }
  // The cell type of the records for a type word; 0 for a type without
  // cells (a bad base type, multi-valued plain strings).
  static LONG CellTypeOf(LONG type);
  LONG CellType() const { return CellTypeOf(desc_.type); }
  // The name of the variable's storage element ("m<matrix>v<variable>").
  void SetStorageName(std::u16string name) { storageName_ = std::move(name); }
  const std::u16string& StorageName() const { return storageName_; }
  void MarkDescChanged() { desc_.flags |= VF_MODIFIED_DESC; }
  bool IsComputed() const { return desc_.type & VT_FUNCTION; }
  // Marks a computed variable's cells stale (and forgets a failed
  // calculation).
  void MarkRecalculate() {
    if (IsComputed()) desc_.flags |= VF_RECALCULATE;
    calcFailure_ = S_OK;
    resultKept_ = false;
  }

  // --- Block size and loading mode (variable.cpp, over the block window) ---
  // Takes a new block size (the dataset's boot size): the window is written
  // and dropped; variable-record data get their "ind" rebuilt for it. A
  // fully loaded variable keeps everything in memory.
  void ApplyBootSize(LONG blockSize);
  LONG BlockSize() const { return cells_.BlockSize(); }
  // Sets or resets VF_FULL_LOADING as IKSVariable::SetFlags / ResetFlags do
  // (the matrix's MF_FULL_LOADING); resetting takes the matrix's boot size
  // and writes the records back in blocks.
  void SetFullLoading(bool on);
  // The work of setting and resetting VF_FULL_LOADING, without the bit.
  void EnterFullLoading();
  void LeaveFullLoading();
  // Sets VF_FROM_VECTOR.
  void MarkFromVector() { desc_.flags |= VF_FROM_VECTOR | VF_MODIFIED_DESC; }
  // Writes a changed window into the work copy.
  void FlushCells();

  // --- Records, for the matrix (variable_data.cpp). 1-based. Each marks
  // users, sets VF_MODIFIED_DATA and VF_MODIFIED_DESC, and marks a computed
  // variable VF_RECALCULATE. ---
  LONG RecordCount() const { return cells_.Records(); }
  // Room for `records` cells and `elements` more values of lists and texts
  // where every record is in memory, so that appends and stores that follow
  // do not move the cells (CBlockWindow::MakeRoom, `step` between the parts
  // of a move); changes nothing else. True when the cells moved.
  bool MakeRoom(LONG records, std::size_t elements, const std::function<void()>& step = {}) {
    return cells_.MakeRoom(records, elements, step);
  }
  // What MakeRoom would do, changing nothing: the steps it takes (added to
  // `steps`), and whether the cells move.
  bool RoomSteps(LONG records, std::size_t elements, std::size_t& steps) const {
    return cells_.RoomSteps(records, elements, steps);
  }
  void AppendRecords(LONG n);
  // The record just appended keeps its empty cell: the same result and
  // marks as SetData with an empty value (the column changed, users stale;
  // a vector variable also needs its matrix and marks its links for
  // optimisation), without reading the cell and storing it again.
  HRESULT KeepAppendedCellEmpty();
  // One empty cell before record `before` (record count + 1 appends).
  void InsertRecord(LONG before);
  void RemoveRecordCell(LONG index);
  // Removes the cells of the records whose entry in `remove` is nonzero
  // (remove.size() == record count), in one pass. A vector variable first
  // lowers the counters of the vector records the removed cells refer to
  // (without removing them; the matrix renumbers and removes afterwards).
  // `kept` is what the matrix worked out from `remove` once for all its
  // variables. `part`, when given, is called between parts of a long pass
  // (every kCellsPart cells); a throw there leaves the cells half done.
  void RemoveSelectedRecords(const std::vector<char>& remove, const KeptRecords& kept,
                             const std::function<void()>& part = nullptr);
  // Removes every cell and destroys "data" and "ind".
  void RemoveAllRecords();

  // The cell of record `index` as a CCellValue (loading its block);
  // KS_E_BAD_INDEX outside 1..record count.
  void GetCell(LONG index, CCellValue* out);
  // The state (CF_ flags) of that cell, without its value.
  BYTE CellState(LONG index) { return cells_.CellState(index); }
  // Every record's cell in record order (block by block), as GetCell gives
  // it.
  void ForEachCell(const std::function<void(LONG, const CCellValue&)>& fn) { VisitCells(fn); }
  // The cells of records first .. first + count - 1 in place, for the
  // single-valued long, double and date cell types: loads the block of
  // `first`, points *flags and *values (LONG or double) at its cell and
  // returns how many of the records from `first` on (at most count) are in
  // memory with it; 0 for the other cell types. The pointers stay valid until
  // the next access to the variable's cells. KS_E_BAD_INDEX outside 1..record
  // count.
  LONG CellRun(LONG first, LONG count, const BYTE** flags, const void** values);
  // The cell of record `index` in place, for the number and date cell types,
  // single or vector: loads its block, gives the cell type, the elements
  // (LONG or double) and their count (0 for an empty cell); false, with
  // nothing read, for the other cell types. Valid as CellRun's pointers.
  bool CellInPlace(LONG index, LONG* cellType, const void** values, std::uint32_t* count);
  // CellRun for CT_LONG_VECTOR: the cells of records first .. first + count
  // - 1 in place, as the slices of their elements in *elements (two words a
  // record: the start and the count, 0 for an empty cell; see
  // CColumn::SlicesInPlace), for as many records (at most count) as are in
  // memory with `first`, which it returns; 0 for the other cell types.
  LONG CellSlices(LONG first, LONG count, const std::uint32_t** slices, const LONG** elements);
  // The dataset's pool for the copies of stored cells read past the window
  // (null without a dataset).
  std::shared_ptr<CBlockCopies> CopiesPool() const;
  // Every record's cell is in memory (no block loading) and no calculation
  // is due, so reading any cell inside the records cannot fail.
  // With blocks, a read-only copy of every stored record is made for it
  // when the dataset's pool of copies has room (CBlockWindow::
  // EnsureWholeCopy); CellRun and CellInPlace then read from the copy the
  // records outside the window.
  bool CellsResident() {
    if (IsComputed() && (desc_.flags & VF_RECALCULATE)) return false;
    return cells_.EnsureWholeCopy();
  }
  // The serial of the cells (CBlockWindow::Serial) while every record is
  // in memory in the window itself, 0 otherwise: the same serial twice
  // means the same records with the same cells.
  std::uint64_t CellsSerial() const { return cells_.IsWhole() && cells_.Loaded() ? cells_.Serial() : 0; }
  // Every record's cell in memory (no block loading).
  bool CellsWhole() const { return cells_.IsWhole(); }
  // Whether the dictionary holds `code` (the check a stored code passes).
  bool HoldsCode(LONG code) const { return dict_.Contains(code); }
  // Starts fetching the cell of record `index` into the cache, for a
  // variable that holds every record in memory in a column of fixed slots
  // (nothing otherwise, and nothing is read).
  void PrefetchCell(LONG index) const {
    if (!cells_.IsWhole() || index < 1 || index > cells_.Records() || !cells_.Column()) return;
    const BYTE* flags = nullptr;
    const void* values = nullptr;
    if (!cells_.Column()->RawCells(&flags, &values)) return;
    const std::size_t at = static_cast<std::size_t>(index - 1);
    __builtin_prefetch(flags + at);
    __builtin_prefetch(static_cast<const char*>(values) + at * (cells_.CellType() == CT_LONG ? sizeof(LONG) : sizeof(double)));
  }
  // Starts fetching the cell of record `index` of a vector variable that
  // holds every record in memory into the cache: its flag byte and slice,
  // or, with `elements` (once those are in the cache), its elements.
  // Nothing otherwise.
  void PrefetchVectorCell(LONG index, bool elements) const {
    if (!cells_.IsWhole() || index < 1 || index > cells_.Records() || !cells_.Column()) return;
    const BYTE* flags = nullptr;
    const std::uint32_t* slice = nullptr;
    const void* pool = nullptr;
    if (cells_.Column()->SlicesInPlace(static_cast<std::size_t>(index - 1), 1, &flags, &slice, &pool) == 0) return;
    if (!elements) {
      __builtin_prefetch(flags);
      __builtin_prefetch(slice);
      return;
    }
    if (*flags & CF_EMPTY) return;
    __builtin_prefetch(static_cast<const char*>(pool) +
                       std::size_t{slice[0]} * (cells_.CellType() == CT_LONG_VECTOR ? sizeof(LONG) : sizeof(double)));
  }
  // Stores a cell of the variable's cell type into record `index` as it is
  // (no dictionary or vector bookkeeping); marks users and VF_MODIFIED_DATA.
  void PutCell(LONG index, const CCellValue& cell);
  // A new empty cell of this variable's cell type (KS_E_BAD_TYPE).
  CCellValue NewCell() const;
  // SetData of record `index` with the values of a detached cell of this
  // variable's cell type that holds numbers, dates or dictionary codes (no
  // text, no missing mark), without passing them through VARIANTs: the same
  // checks, cell and result (into *result) as SetData with GetAll of the
  // cell. False, with nothing done, for any other cell or variable (vector,
  // back link, computed).
  bool SetDataFromCell(LONG index, const CCellValue& cell, HRESULT* result);

  // --- Computed variables, for the formula hook's Calculate ---
  // A computed record's result as longs in one write: the cell that
  // DataClear followed by AddData of each value gives, with their effects.
  // S_FALSE, nothing done, unless the variable is computed, its cells hold
  // longs (one, or several when multi-valued; any cells for no value) and,
  // with a dictionary, every value is one of its codes; a failure code as
  // the methods give it.
  HRESULT StoreComputedLongs(LONG record, const LONG* values, std::size_t count);
  // The results of records first .. first + count - 1 in one write, each
  // one number (has[i] nonzero: numbers[i]) or none: the cells that
  // storing each record's result on its own gives (no value as
  // StoreComputedLongs without values, a number as AddData of a real),
  // with their effects. S_FALSE, nothing done, unless the variable is
  // computed without a dictionary, single-valued, of doubles or of longs
  // with every number whole and inside a long, and the records are its
  // own.
  HRESULT StoreComputedNumbers(LONG first, LONG count, const std::uint8_t* has, const double* numbers);
  // StoreComputedLongs for records first .. first + count - 1 in one write:
  // record first + i takes codes[starts[i]] .. codes[starts[i + 1] - 1].
  // S_FALSE, nothing done, unless StoreComputedLongs takes every record's
  // values.
  HRESULT StoreComputedCodes(LONG first, LONG count, const std::uint32_t* starts, const LONG* codes);
  // Makes the record count follow the matrix's (step 2 of Calculate):
  // appends empty cells, or removes all and appends the matrix's count.
  void FollowMatrixRecordCount();
  // Calculate's run starts (after the inputs were recalculated): from here
  // on a change of a formula input marks the variable again and keeps it
  // stale past FinishCalculation (the inputs' invalidated-user counts are
  // reset).
  void BeginCalculationRun();
  // Ends a successful calculation: VF_RECALCULATE cleared (kept when an
  // input changed while the calculation ran), VF_MODIFIED_DATA set, the
  // invalidated-user counts of the formula inputs reset.
  void FinishCalculation();

  // --- Users and registrations (variable.cpp) ---
  // Marks every context user stale (CFormulaHook::InvalidateContext) and
  // every formula user VF_RECALCULATE (which passes the mark on); skipped
  // while every user is marked already (checked here, as most changes come
  // to variables nothing reads or whose users are marked).
  void InvalidateUsers() {
    const LONG users = UsersCount();
    if (users == 0 || invalidatedUsers_ >= users) return;
    MarkUsers(users, false);
  }
  // The current records of this vector variable's vector matrix changed
  // (and nothing else): the users are marked as by InvalidateUsers, but a
  // computed user keeps what it needs to see, when it is next calculated,
  // that the current records are again those its cells were computed with
  // (CalculationSeal). Never skipped by the count of marked users, and it
  // leaves that count alone, so that the next change of data marks them.
  void InvalidateUsersForSelection() {
    const LONG users = UsersCount();
    if (users > 0) MarkUsers(users, true);
  }
  // What a computed variable's cells were computed from besides the data of
  // its inputs: the current records of the vector matrices its formulas go
  // through, as the formula hook writes them down at the end of a
  // calculation. Kept only while nothing but such a change of current
  // records has marked the variable stale since: any change of an input's
  // data, of the formula, of the type, of the variable's records or cells
  // drops it. Calculate may then keep the cells when the current records
  // are again the ones written down.
  const std::vector<std::uint32_t>* CalculationSeal() const { return resultKept_ ? &seal_ : nullptr; }
  void SetCalculationSeal(std::vector<std::uint32_t> seal) {
    seal_ = std::move(seal);
    resultKept_ = !markedWhileCalculating_ && !(desc_.flags & VF_RECALCULATE);
  }
  // Registration of a context whose formula reads this variable;
  // KS_E_NULL_POINTER for code 0. Remove drops the first matching entry.
  HRESULT AddDependentContext(LONG matrixCode, LONG contextCode);
  HRESULT RemoveDependentContext(LONG matrixCode, LONG contextCode);
  // KS_E_RECURSION when `computed` is this variable or is reached from it
  // through formula inputs; S_OK for null or no match.
  HRESULT CheckRecursion(CKSVariable* computed);
  // The variables this computed variable's formulas read (resolved;
  // KS_E_BROKEN_LINK thrown for a code that names nothing).
  std::vector<CKSVariable*> FormulaInputs();
  // Drops every registration the variable made with others (formula inputs,
  // value and presence dictators): for IKSMatrix::RemoveVariable.
  void ReleaseRegistrations();
  // Number of contexts and computed variables that read the variable.
  LONG UsersCount() const { return static_cast<LONG>(desc_.contexts.size() + desc_.formulaUsers.size()); }
  // A context that reads this variable is being recomputed: the next change
  // must mark its users again (sets the invalidated-users count to 0).
  void ResetUserMarks() { invalidatedUsers_ = 0; }

  // --- Storage (variable_io.cpp) ---
  // Load reads "desc", "values" and, when every record is held in memory,
  // the cells; Save writes what changed and releases the storage pointer;
  // DestroyStorage releases it and removes the element (a missing one is no
  // failure).
  void Load(IStorage* work);
  // The same, telling `read` the share of the records read (0 to 1) now and
  // then; `read` may throw to stop the load.
  void Load(IStorage* work, const std::function<void(double share)>& read);
  // What loading the variable stored in `work` as `storageName` costs, in
  // bytes: the bytes of its storage, and for cells of varying width (texts,
  // multiple values), which are read one at a time, kVaryingCellCost more a
  // record. 0 for a storage that cannot be read (its load reports that).
  // For sharing out the progress of a load.
  static ULONGLONG LoadCost(IStorage* work, const char16_t* storageName);
  static constexpr ULONGLONG kVaryingCellCost = 24;
  void Save(IStorage* work);
  void DestroyStorage(IStorage* work);
  void ReleaseStorage() { cells_.ReleaseStorage(); }
  // ReloadData reads the stored variable aside (ReadForReload: record count,
  // flags ex, the stored dictionary merged into a copy of the current one,
  // every cell with its codes translated into that dictionary) and commits
  // it with CommitReload only when every matrix read its data. CommitReload
  // exchanges the staged state with the variable's own, so that a second
  // call puts it back.
  struct Reloaded {
    bool active = false;  // the variable was read (computed ones are not)
    LONG recordCount = 0;
    LONG flagsEx = 0;
    LONG stateBits = 0;
    bool unsaved = false;
    CValueDictionary dictionary;
    CBlockWindow cells;
  };
  void ReadForReload(IStorage* work, Reloaded* staged);
  // The references of a vector or back-link variable after a load: every
  // stored reference must name a record of the matrix it points into
  // (`limit` records; a format error otherwise). With `counts` (limit
  // entries), the references to each record are counted into it. With
  // `checked`, tells it the share of the records checked (0 to 1) after each
  // part of them; it may throw to stop.
  void CheckReferences(LONG limit, LONG* counts, const std::function<void(double share)>& checked = {});
  void CommitReload(Reloaded& staged);
  bool CanReload() const { return true; }

  // --- Vector links (vector_links.cpp) ---
  void SetVectorMatrix(CVariableOwner* m) { vectorMatrix_ = m; }
  CVariableOwner* VectorMatrix() const { return vectorMatrix_; }
  // Sets the back-link variable; `changed` marks the description for
  // writing (false when the link is only restored after loading).
  void SetBackLinkVariable(CKSVariable* v, bool changed = true);
  CKSVariable* BackLinkVariable() const { return backLink_; }
  // Whether a cell of this variable (of record numbers: a link or a back
  // link) names a record above n.
  bool NamesRecordAbove(LONG n);
  LONG StoredBackLinkCode() const { return desc_.backLinkCode; }
  bool IsVector() const { return desc_.type & VT_VALUES_VECTOR; }
  bool IsBackLink() const { return desc_.type & VT_BACKLINK; }
  // Makes the vector matrix of a vector variable (IKSVariable::SetType);
  // *code is in/out as in IKSDataset::AddMatrix.
  HRESULT CreateVectorMatrix(LONG* code);
  // Every stored reference >= `from` moves by one: down after the record
  // before `from` was removed, up after a record was inserted at `from`.
  // KS_S_NOT_VECTOR (thrown) for a variable that is neither vector nor back
  // link.
  void ShiftLinksDown(LONG from);
  void ShiftLinksUp(LONG from);
  // Every reference r becomes map[r - 1]; 0 or less removes the reference
  // (a single-valued cell is emptied). Users are marked at the end.
  // `part`, when given, is called every kCellsPart records.
  void RemapVectorRefs(const std::vector<LONG>& map, const std::function<void()>& part = nullptr);
  // UpdateBackLink within another operation (nothing done without a back
  // link): `part`, when given, is called every kLinksPart references.
  void RebuildBackLink(const std::function<void()>& part);
  static constexpr std::size_t kLinksPart = std::size_t{1} << 16;
  // Empties every cell (the link variable of a vector matrix whose records
  // all went).
  void ClearAllCells();
  // A reference to vector record `v` added to the cell of record `r`, as
  // AddData of one reference adds it (a reference the cell holds already
  // is not added again); the users are marked once by LinkRefsAdded after
  // a run of them.
  HRESULT AddLinkRef(LONG r, LONG v);
  // AddLinkRef of vs[0 .. n) in order into one cell.
  HRESULT AddLinkRefs(LONG r, const LONG* vs, LONG n);
  void LinkRefsAdded() {
    InvalidateUsers();
    cells_.MarkModified();
  }
  // Back links: the back-link cell of vector record `v` takes parent record
  // `r`, or loses it.
  void LinkBack(LONG r, LONG v);
  void UnlinkBack(LONG r, LONG v);
  // The link variable's part of merging equal vector records: every
  // reference r becomes map[r - 1] (0: dropped); a reference that then
  // repeats in its cell is dropped and the counter of its record lowered.
  void MergeVectorRefs(const std::vector<LONG>& map, std::vector<LONG>& counters);
  // True when every record's cell is held in memory (full loading, no
  // blocks, computed, or an operation over all records).
  bool HoldsAllRecords() const { return IsWhole(); }

  std::size_t MemoryBytes() const { return cells_.MemoryBytes(); }
  // The records whose cells are in memory, F .. L (0 and -1 when none).
  void WindowRange(LONG* first, LONG* last) const { cells_.Range(first, last); }

 private:
  // --- The window's operations, as the variable uses them ---
  bool IsWhole() const { return cells_.IsWhole(); }
  bool Loaded() const { return cells_.Loaded(); }
  IStorage* Storage() { return cells_.Storage(); }
  std::size_t Reach(LONG r) { return cells_.Reach(r); }
  void LoadAll(const std::function<void(double share)>& read = {}) { cells_.LoadAll(read); }
  void DropWindow() { cells_.DropWindow(); }
  void WriteWindow() { cells_.WriteWindow(); }
  bool BeginWhole() { return cells_.BeginWhole(); }
  void EndWhole(bool switched) { cells_.EndWhole(switched); }
  using CellFn = CBlockWindow::CellFn;
  void TransformCells(const CellFn& fn) { cells_.TransformCells(fn); }
  void VisitCells(const std::function<void(LONG, const CCellValue&)>& fn) { cells_.VisitCells(fn); }
  // The window follows the type word (its cell type, whether every record
  // stays in memory).
  void FollowType() {
    cells_.SetCellType(CellType());
    cells_.SetKeepAll(IsComputed());
  }
  // The storage element, opened (or created) on demand in the dataset's
  // work storage. KS_E_NO_PARENT without matrix or dataset.
  ComPtr<IStorage> OpenOwnStorage();

  // --- Data helpers (variable_data.cpp) ---
  // Common start of the readers: recalculates a stale computed variable
  // (KS_E_RECALC_FAILED thrown) and reaches the record.
  std::size_t ReachForRead(LONG r);
  std::size_t ReachForWrite(LONG r);
  void StoreCell(LONG r, const CCellValue& cell);
  void MarkDataChanged();
  // The values of a VARIANT argument (one, or the elements of the array
  // form); VT_EMPTY elements skipped when `skipEmpty`.
  static HRESULT CollectValues(const VARIANT& v, std::vector<_variant_t>* out);
  // Codes of a dictionary value VARIANT (each converted to VT_I4).
  HRESULT ValueOfCode(LONG code, VARIANT* out) const;
  HRESULT CodesToValues(VARIANT* inOut) const;
  void RemoveCodeEverywhere(LONG code);

  // --- Vector variables (vector_links.cpp) ---
  CVariableOwner* RequireVectorMatrix() const;
  // RemapVectorRefs over the cells held in memory, renumbered where they
  // lie; false, nothing done, when they are not all held or not of
  // reference cells.
  bool RemapRefsInMemory(const std::vector<LONG>& map, const std::function<void()>& part);
  // References of a cell, in order.
  static std::vector<LONG> RefsOf(const CCellValue& cell);
  HRESULT SetVectorData(LONG r, const std::vector<LONG>& values);
  HRESULT AddVectorData(LONG r, const std::vector<LONG>& values);
  // AddVectorData of one value; *position (when given) is its 1-based place
  // among the cell's references afterwards (0 when it is not there).
  HRESULT AddVectorRef(LONG r, LONG v, LONG* position);
  HRESULT RemoveVectorValue(LONG r, LONG v);
  HRESULT RemoveVectorAt(LONG r, LONG n);
  HRESULT ClearVectorCell(LONG r);
  HRESULT ReplaceVectorValue(LONG r, LONG oldValue, LONG newValue);
  void ShiftLinks(LONG from, LONG delta);
  void PermuteCells(const std::vector<LONG>& map);

  // --- Dictionary helpers (variable_dictionary.cpp) ---
  HRESULT AddValueImpl(const VARIANT& vtValue, LONG requested, LONG* code);
  HRESULT FindValueImpl(const VARIANT& v, LONG after, bool asDouble, LONG* code) const;
  void ReplaceCodes(const std::vector<std::pair<LONG, LONG>>& replacements);

  // --- Formulas and registrations (variable.cpp) ---
  CKSVariable* Resolve(const CLinkPair& p) const;
  CLinkPair PairOf(const CKSVariable* v) const;
  HRESULT CompileAndRegister(FormulaSet which);
  void UnregisterInputs();
  void RegisterInputs(const std::vector<CKSVariable*>& reads);
  void DropDictators(bool values);
  HRESULT RegisterDictators(const std::vector<CKSVariable*>& reads, bool values);

  LONG code_ = 0;
  CVariableOwner* parent_ = nullptr;  // not counted
  CVariableDesc desc_;
  std::u16string storageName_;
  CValueDictionary dict_;
  LONG dictCursor_ = 0;  // code of the entry GetNextValue continues after
  bool enumerating_ = false;
  CBlockWindow cells_;
  // AddVectorRef's scratch: the parent's link cell and its new references.
  CCellValue linkCell_;
  CCellValue storeCell_;  // StoreComputedLongs' scratch
  std::vector<LONG> linkRefs_;
  bool unsaved_ = false;       // changes not yet in a saved file
  bool calculating_ = false;   // inside Calculate
  bool markedWhileCalculating_ = false;  // an input changed during Calculate
  // The failure of the last calculation, kept while nothing the calculation
  // depends on has changed (S_OK when none is kept): a failed calculation
  // is not run again for every read. Any mark of the variable as stale
  // (an input's change, a new formula, a record operation) drops it.
  HRESULT calcFailure_ = S_OK;
  // CalculationSeal: the seal holds, and what it was taken from.
  bool resultKept_ = false;
  std::vector<std::uint32_t> seal_;
  LONG invalidatedUsers_ = 0;  // users marked since the last recalculation
  // The work of InvalidateUsers once a user is to be marked; `selection`:
  // only the current records of the vector matrix changed.
  void MarkUsers(LONG users, bool selection);
  CVariableOwner* vectorMatrix_ = nullptr;  // not counted
  CKSVariable* backLink_ = nullptr;    // not counted
};

}  // namespace tessel
