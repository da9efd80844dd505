// An in-memory register that implements the host interfaces of both
// engines (formula_host.h and report_host.h), for the formula and report
// tests, the SQLite oracle and the engines' benchmarks, in place of the data
// server's matrices. Matrices and variables are COM objects (IKSMatrix,
// IKSVariable, answering only what a report asks of them; the rest answers
// E_NOTIMPL through ks_stubs.h) and host objects at once, as the data
// server's own classes are.
//
// Columns are typed: single-valued variables keep flat arrays of longs,
// doubles or texts with a presence flag per record; multi-valued and vector
// variables keep one list per record. A vector variable gets a vector matrix
// of its own (as the data server makes them: MF_VECTOR | MF_FULL_LOADING,
// plus MF_MULTI_DATA for a multi-valued one), whose variables carry
// VF_FROM_VECTOR; back links are variables of type VT_BACKLINK | VT_LONG.
// AddLinked and Link fill a vector cell and the back-link cells of the
// linked records together. Dictionaries hold code, text, value flags and
// value formula. The current combination of a matrix is a sorted record
// list (empty: every record).
//
// MemoryDataset owns its matrices, matrices own their variables (counted
// references); the pointers handed out are borrowed and live as long as the
// dataset. Single-threaded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "com/unknown.h"
#include "ks_stubs.h"
#include "report/report_host.h"

namespace tessel::testing {

class MemoryMatrix;
class MemoryDataset;

// The dataset's progress sink: records the events and can request an abort.
class MemoryProgress : public FormulaProgress {
 public:
  void ProcessFlag(LONG flag) override { flags.push_back(flag); }
  void StepsCount(LONG n) override { announced = n; }
  void StepOver() override {
    ++steps;
    if (abortAtStep > 0 && steps == abortAtStep) abort = true;
  }
  bool AbortRequested() override { return abort; }
  void ClearAbort() override { abort = false; }
  void Reset() { *this = MemoryProgress(); }

  std::vector<LONG> flags;  // every ProcessFlag, in order
  LONG announced = -1;
  LONG steps = 0;
  LONG abortAtStep = 0;  // > 0: request an abort at this StepOver
  bool abort = false;
};

class MemoryVariable final : public ReportVariable, public ComObject<MemoryVariable, KSVariableStub> {
 public:
  MemoryVariable(MemoryMatrix* matrix, LONG code, LONG type, std::u16string name = {});
  ~MemoryVariable() override = default;

  // --- Setup (records are 1-based; a value replaces the cell) ---
  void SetLong(LONG record, LONG v);
  void SetDouble(LONG record, double v);
  void SetDate(LONG record, DATE v) { SetDouble(record, v); }
  void SetText(LONG record, std::u16string_view v);
  void SetLongs(LONG record, const std::vector<LONG>& v);
  void SetDoubles(LONG record, const std::vector<double>& v);
  void AppendLong(LONG record, LONG v);  // multi-valued cells
  void Clear(LONG record);
  // A dictionary entry: its text, value flags and value formula.
  void AddValue(LONG code, std::u16string text, LONG valueFlags = 0, std::u16string formula = {});
  // The computed formula (FormulaVariable::Formula).
  void SetFormulaText(std::u16string formula) { formula_ = std::move(formula); }
  // The variables its formulas read, for CheckRecursion.
  void SetInputs(std::vector<FormulaVariable*> inputs) { inputs_ = std::move(inputs); }
  void SetDictator(MemoryVariable* v) { dictator_ = v; }
  void SetFlagBits(LONG flags) { flags_ = flags; }
  void SetVectorMatrix(MemoryMatrix* m) { vector_ = m; }
  // ReadCell of `record` fails with `hr` (0: never).
  void FailReadAt(LONG record, HRESULT hr) { Touch(), failRecord_ = record, failCode_ = hr; }
  // ReadColumn serves at most n records per call (0: as many as asked; -1:
  // never, so that every cell is read with ReadCell).
  void SetColumnRun(LONG n) { Touch(), columnRun_ = n; }
  MemoryMatrix* Owner() const { return matrix_; }
  MemoryMatrix* VectorMatrix() const { return vector_; }
  // Called by the matrix when records are appended.
  void Resize(LONG records);
  int reads = 0;         // cells read (ReadCell calls and the records of ReadColumn calls)
  int calculations = 0;  // Calculate calls
  // What Calculate answers (S_OK: the variable is computed, no longer stale).
  HRESULT calculateResult = S_OK;

  // --- IKSVariable (the rest answers E_NOTIMPL) ---
  HRESULT GetType(LONG* pnType) override;
  HRESULT GetCode(LONG* pnCode) override;
  HRESULT GetName(BSTR* pbstrName) override;
  HRESULT GetFlags(LONG* pnFlags) override;
  // IKSVariable::Calculate and ReportVariable::Calculate: announces its run
  // on the progress of its matrix as a computed variable's run does
  // (PF_CALC_FUNCTION) and, when calculateResult is S_OK, clears
  // VF_RECALCULATE.
  HRESULT Calculate() override;

  // --- FormulaVariable ---
  LONG Type() override { return type_; }
  FormulaMatrix* Matrix() override;
  HRESULT GetVectorMatrix(FormulaMatrix** matrix) override;
  HRESULT ReadCell(LONG record, FormulaCell* cell) override;
  // Single-valued numbers and dates; at most `columnRun` records per call
  // (as a block-loaded variable gives), ending before a failing record.
  HRESULT ReadColumn(LONG first, LONG count, FormulaColumn* column) override;
  HRESULT ReadLinks(LONG first, LONG count, FormulaLinks* links) override;
  bool CellsResident() override;
  // A new number at every change of the cells (every setter).
  std::uint64_t CellsSerial() override;
  HRESULT CheckRecursion(FormulaVariable* computed) override;
  std::u16string Formula() override { return formula_; }
  HRESULT GetValueFormulas(std::vector<FormulaValueFormula>* values) override;
  HRESULT ClearData(LONG record) override;
  HRESULT AddData(LONG record, const FormulaValue& value) override;
  HRESULT RemoveCode(LONG record, LONG code) override;

  // --- ReportVariable ---
  LONG Code() override { return code_; }
  LONG Flags() override { return flags_; }
  std::u16string Name() override { return name_; }
  HRESULT GetValueCodes(std::vector<ReportValueCode>* values) override;
  HRESULT GetValueText(LONG code, std::u16string* text) override;
  ReportVariable* FirstValueDictator() override { return dictator_; }

 private:
  bool Multi() const { return (type_ & (VT_MULTI_DATA | VT_VALUES_VECTOR)) != 0; }
  FormulaCell::Kind Kind() const;
  bool Valid(LONG record) const { return record >= 1 && record <= static_cast<LONG>(has_.size()); }
  void Mark(LONG record) { has_[record - 1] = 1; }
  void Touch();

  struct Value {
    std::u16string text;
    LONG flags = 0;
    std::u16string formula;
  };

  MemoryMatrix* matrix_;
  LONG code_;
  LONG type_;
  LONG flags_ = 0;
  std::u16string name_;
  MemoryMatrix* vector_ = nullptr;
  MemoryVariable* dictator_ = nullptr;
  std::u16string formula_;
  std::vector<FormulaVariable*> inputs_;
  std::map<LONG, Value> dictionary_;
  LONG failRecord_ = 0;
  HRESULT failCode_ = S_OK;
  LONG columnRun_ = 0;
  std::uint64_t serial_ = 0;  // CellsSerial, set by the constructor
  std::vector<LONG> flat_;  // the elements of the last ReadLinks
  std::vector<std::uint32_t> slices_;  // and their slices

  // Single-valued cells.
  std::vector<unsigned char> has_;
  std::vector<LONG> longs_;
  std::vector<double> doubles_;
  std::vector<std::u16string> texts_;
  // Multi-valued cells.
  std::vector<std::vector<LONG>> longLists_;
  std::vector<std::vector<double>> doubleLists_;
};

// Not final: a test may derive a matrix that answers differently.
class MemoryMatrix : public ReportMatrix, public ComObject<MemoryMatrix, KSMatrixStub> {
 public:
  MemoryMatrix(MemoryDataset* dataset, LONG code, LONG flags) : dataset_(dataset), code_(code), flags_(flags) {}
  ~MemoryMatrix() override = default;

  MemoryVariable* Var(LONG code);
  // Appends n records; returns the index of the first.
  LONG AddRecords(LONG n);
  // The current combination: these records (sorted, unique); empty: all.
  void SetCurrent(std::vector<LONG> records);
  void SetAllCurrent() { SetCurrent({}); }
  void SetLink(MemoryVariable* link) { link_ = link; }
  void SetBackLink(MemoryVariable* backLink) { backLink_ = backLink; }
  MemoryVariable* Link() const { return link_; }
  MemoryVariable* BackLink() const { return backLink_; }
  // CurrentCount answers as a matrix without a context manager.
  void SetNoContextManager() { noContextManager_ = true; }
  // Progress() answers `p` in place of the dataset's sink (null: none, as a
  // matrix outside any dataset).
  void SetProgress(FormulaProgress* p) { progressOverride_ = p, noProgress_ = !p; }
  MemoryVariable* AddVariableObject(LONG code, LONG type, std::u16string name = {});
  LONG liveReports = 0;

  // --- IKSMatrix (the rest answers E_NOTIMPL) ---
  HRESULT GetCode(LONG* pnCode) override;
  HRESULT CreateReport(IKSReport** ppiKSReport) override;

  // --- FormulaMatrix ---
  LONG RecordCount() override { return records_; }
  LONG Flags() override { return flags_; }
  HRESULT GetVariable(LONG code, FormulaVariable** variable) override;
  FormulaVariable* LinkVariable() override;
  FormulaVariable* BackLinkVariable() override;
  bool IsRecordInCurrent(LONG record) override;
  bool AllRecordsInCurrent() override { return !restricted_; }
  FormulaProgress* Progress() override;

  // --- ReportMatrix ---
  LONG Code() override { return code_; }
  HRESULT CurrentCount(LONG* count) override;
  LONG NextInCurrent(LONG record) override;
  // The bits of the current combination, unless SetGiveBits(false) (then
  // the report asks IsRecordInCurrent record by record).
  const std::uint32_t* CurrentBits(LONG* records) override;
  void SetGiveBits(bool give) { giveBits_ = give; }
  ReportVariable* ResolveVariable(IKSVariable* variable) override;
  void ReportReleased() override { --liveReports; }

 private:
  MemoryDataset* dataset_;
  LONG code_;
  LONG flags_;
  LONG records_ = 0;
  std::map<LONG, ComPtr<MemoryVariable>> variables_;
  MemoryVariable* link_ = nullptr;
  MemoryVariable* backLink_ = nullptr;
  std::vector<LONG> current_;               // sorted; empty: every record
  std::vector<unsigned char> currentFlag_;  // per record, when current_ is used
  bool restricted_ = false;
  std::size_t cursor_ = 0;  // NextInCurrent hint
  bool giveBits_ = true;
  std::vector<std::uint32_t> bits_;  // the last CurrentBits
  bool noContextManager_ = false;
  FormulaProgress* progressOverride_ = nullptr;
  bool noProgress_ = false;
};

class MemoryDataset {
 public:
  MemoryDataset() = default;
  MemoryDataset(const MemoryDataset&) = delete;
  MemoryDataset& operator=(const MemoryDataset&) = delete;

  MemoryMatrix* AddMatrix(LONG code, LONG flags = 0);
  MemoryMatrix* Matrix(LONG code);
  // Adds a variable. A VT_VALUES_VECTOR type (taken as VT_VALUES_VECTOR |
  // VT_LONG, keeping VT_MULTI_DATA) also makes its vector matrix
  // `vectorMatrixCode` (0: the next free code), whose link variable it is.
  MemoryVariable* AddVariable(LONG matrix, LONG code, LONG type, LONG vectorMatrixCode = 0);
  MemoryVariable* AddVariable(LONG matrix, LONG code, LONG type, std::u16string name, LONG vectorMatrixCode = 0);
  // Adds the back-link variable (VT_BACKLINK | VT_LONG) of vector matrix
  // `vectorMatrix`: its cells point to the parent records, and its
  // GetVectorMatrix is the parent matrix. AddLinked and Link fill it;
  // records linked before it was added are filled now.
  MemoryVariable* AddBackLink(LONG vectorMatrix, LONG code, std::u16string name = {});
  // Appends `count` records to the vector matrix of `link` and links them
  // to `parentRecord` (and the back link, when there is one, to the
  // parent); returns the index of the first new record.
  LONG AddLinked(MemoryVariable* link, LONG parentRecord, LONG count);
  // Links existing records of the vector matrix of `link` to
  // `parentRecord`, in order (a record already in the cell is not added
  // twice).
  void Link(MemoryVariable* link, LONG parentRecord, const std::vector<LONG>& records);

  MemoryProgress progress;

 private:
  std::map<LONG, ComPtr<MemoryMatrix>> matrices_;
};

// A context whose bits the tests inspect.
class MemoryContext : public FormulaContext {
 public:
  // The bits start as a recognisable pattern, to see whether a run stored them.
  MemoryContext(std::u16string formula, std::size_t words) : formula_(std::move(formula)), bits(words, 0xDEADBEEF) {}
  std::u16string Formula() override { return formula_; }
  std::size_t BitWords() override { return bits.size(); }
  void StoreBits(const std::vector<std::uint32_t>& words) override {
    bits = words;
    ++stores;
  }
  bool Bit(LONG record) const { return (bits[(record - 1) / 32] >> ((record - 1) % 32)) & 1; }

  std::u16string formula_;
  std::vector<std::uint32_t> bits;
  int stores = 0;
};

}  // namespace tessel::testing
