// An in-memory register that implements the report host interface, for the
// report tests, the SQLite oracle and the report benchmark: matrices and
// variables are COM objects (IKSMatrix, IKSVariable, answering only what a
// report asks of them) and host objects at once, as the data server's own
// classes are.
//
// Columns are typed: single-valued variables keep flat arrays of longs,
// doubles or texts with a presence flag per record; multi-valued and vector
// variables keep one list per record. A vector variable owns its vector
// matrix; MemReportDataset::AddLinked appends records to it and links them
// to a parent record. Dictionaries hold code, text, value flags and value
// formula. The current combination of a matrix is a sorted record list
// (empty: every record).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "com/unknown.h"
#include "ks_stubs.h"
#include "report_host.h"

namespace tessel::testing {

class MemReportMatrix;
class MemReportDataset;

// The dataset's progress sink: counts events and can request an abort.
class MemProgressSink : public FormulaProgress {
 public:
  void ProcessFlag(LONG flag) override { flags.push_back(flag); }
  void StepsCount(LONG n) override { announced = n; }
  void StepOver() override {
    ++steps;
    if (abortAtStep > 0 && steps == abortAtStep) abort = true;
  }
  bool AbortRequested() override { return abort; }
  void ClearAbort() override { abort = false; }
  void Reset() { *this = MemProgressSink(); }

  std::vector<LONG> flags;
  LONG announced = -1;
  LONG steps = 0;
  LONG abortAtStep = 0;  // > 0: request an abort at this StepOver
  bool abort = false;
};

class MemReportVariable final : public ComObject<MemReportVariable, KSVariableStub>, public ReportVariable {
 public:
  MemReportVariable(MemReportMatrix* matrix, LONG code, LONG type, std::u16string name);
  ~MemReportVariable() override = default;

  // --- Setup (records are 1-based; a value replaces the cell) ---
  void SetLong(LONG record, LONG v);
  void SetDouble(LONG record, double v);
  void SetDate(LONG record, DATE v) { SetDouble(record, v); }
  void SetText(LONG record, std::u16string_view v);
  void SetLongs(LONG record, const std::vector<LONG>& v);
  void SetDoubles(LONG record, const std::vector<double>& v);
  void AppendLong(LONG record, LONG v);  // multi-valued cells
  void Clear(LONG record);
  void AddValue(LONG code, std::u16string text, LONG valueFlags = 0, std::u16string formula = {});
  void SetDictator(MemReportVariable* v) { dictator_ = v; }
  void SetFlagBits(LONG flags) { flags_ = flags; }
  void SetVectorMatrix(MemReportMatrix* m) { vector_ = m; }
  // ReadCell of `record` fails with `hr` (0: never).
  void FailReadAt(LONG record, HRESULT hr) { failRecord_ = record, failCode_ = hr; }
  MemReportMatrix* Owner() const { return matrix_; }
  MemReportMatrix* VectorMatrix() const { return vector_; }
  void Resize(LONG records);
  int calculations = 0;  // Calculate calls

  // --- IKSVariable (the rest answers E_NOTIMPL) ---
  HRESULT GetType(LONG* pnType) override;
  HRESULT GetCode(LONG* pnCode) override;
  HRESULT GetName(BSTR* pbstrName) override;
  HRESULT GetFlags(LONG* pnFlags) override;
  // IKSVariable::Calculate and ReportVariable::Calculate: clears VF_RECALCULATE.
  HRESULT Calculate() override;

  // --- FormulaVariable ---
  LONG Type() override { return type_; }
  FormulaMatrix* Matrix() override;
  HRESULT GetVectorMatrix(FormulaMatrix** matrix) override;
  HRESULT ReadCell(LONG record, FormulaCell* cell) override;
  HRESULT CheckRecursion(FormulaVariable*) override { return S_OK; }
  std::u16string Formula() override { return {}; }
  HRESULT GetValueFormulas(std::vector<FormulaValueFormula>* values) override;
  HRESULT ClearData(LONG) override { return E_NOTIMPL; }
  HRESULT AddData(LONG, const FormulaValue&) override { return E_NOTIMPL; }
  HRESULT RemoveCode(LONG, LONG) override { return E_NOTIMPL; }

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
  void Mark(LONG record) { has_[record - 1] = 1; }

  struct Value {
    std::u16string text;
    LONG flags = 0;
    std::u16string formula;
  };

  MemReportMatrix* matrix_;
  LONG code_;
  LONG type_;
  LONG flags_ = 0;
  std::u16string name_;
  MemReportMatrix* vector_ = nullptr;
  MemReportVariable* dictator_ = nullptr;
  std::map<LONG, Value> dictionary_;
  LONG failRecord_ = 0;
  HRESULT failCode_ = S_OK;

  std::vector<unsigned char> has_;
  std::vector<LONG> longs_;
  std::vector<double> doubles_;
  std::vector<std::u16string> texts_;
  std::vector<std::vector<LONG>> longLists_;
  std::vector<std::vector<double>> doubleLists_;
};

class MemReportMatrix final : public ComObject<MemReportMatrix, KSMatrixStub>, public ReportMatrix {
 public:
  MemReportMatrix(MemReportDataset* dataset, LONG code, LONG flags) : dataset_(dataset), code_(code), flags_(flags) {}

  MemReportVariable* Var(LONG code);
  // Appends n records; returns the index of the first.
  LONG AddRecords(LONG n);
  // The current combination: these records (sorted, unique); empty: all.
  void SetCurrent(std::vector<LONG> records);
  void SetAllCurrent() { SetCurrent({}); }
  void SetLink(MemReportVariable* link) { link_ = link; }
  void SetBackLink(MemReportVariable* backLink) { backLink_ = backLink; }
  MemReportVariable* Link() const { return link_; }
  MemReportVariable* BackLink() const { return backLink_; }
  void SetNoContextManager() { noContextManager_ = true; }
  void SetNoDataset() { noDataset_ = true; }
  MemReportVariable* AddVariableObject(LONG code, LONG type, std::u16string name);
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
  FormulaProgress* Progress() override;

  // --- ReportMatrix ---
  LONG Code() override { return code_; }
  HRESULT CurrentCount(LONG* count) override;
  LONG NextInCurrent(LONG record) override;
  ReportVariable* ResolveVariable(IKSVariable* variable) override;
  void ReportReleased() override { --liveReports; }

 private:
  MemReportDataset* dataset_;
  LONG code_;
  LONG flags_;
  LONG records_ = 0;
  std::map<LONG, ComPtr<MemReportVariable>> variables_;
  MemReportVariable* link_ = nullptr;
  MemReportVariable* backLink_ = nullptr;
  std::vector<LONG> current_;               // sorted; empty: every record
  std::vector<unsigned char> currentFlag_;  // per record, when current_ is used
  bool restricted_ = false;
  std::size_t cursor_ = 0;  // NextInCurrent hint
  bool noContextManager_ = false;
  bool noDataset_ = false;
};

class MemReportDataset {
 public:
  MemReportDataset() = default;
  MemReportDataset(const MemReportDataset&) = delete;
  MemReportDataset& operator=(const MemReportDataset&) = delete;

  MemReportMatrix* AddMatrix(LONG code, LONG flags = 0);
  MemReportMatrix* Matrix(LONG code);
  // Adds a variable. A VT_VALUES_VECTOR type also makes its vector matrix
  // `vectorMatrixCode` (MF_VECTOR), whose link variable it is; variables of
  // a vector matrix get VF_FROM_VECTOR.
  MemReportVariable* AddVariable(LONG matrix, LONG code, LONG type, std::u16string name = {},
                                 LONG vectorMatrixCode = 0);
  // Adds the back-link variable (VT_BACKLINK | VT_LONG) of vector matrix
  // `vectorMatrix`: its cells point to the parent records, and its
  // GetVectorMatrix is the parent matrix. AddLinked fills it; records
  // linked before it was added are filled now.
  MemReportVariable* AddBackLink(LONG vectorMatrix, LONG code, std::u16string name = {});
  // Appends `count` records to the vector matrix of `link` and links them
  // to `parentRecord` (and the back link, when there is one, to the
  // parent); returns the index of the first new record.
  LONG AddLinked(MemReportVariable* link, LONG parentRecord, LONG count);

  MemProgressSink progress;

 private:
  std::map<LONG, ComPtr<MemReportMatrix>> matrices_;
};

}  // namespace tessel::testing
