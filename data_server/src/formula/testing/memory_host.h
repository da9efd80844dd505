// An in-memory dataset that implements the formula host interface with
// typed columns: flat arrays of longs, doubles and flags for single-valued
// variables, one list per record for multi-valued ones. Used by the formula
// tests and the formula benchmark in place of the data server's matrices.
//
// MemoryDataset owns its matrices, matrices own their variables. Vector
// variables get a vector matrix of their own (as the data server makes
// them), back links are variables of type VT_BACKLINK | VT_LONG; Link()
// fills a vector cell and the back-link cells of the linked records together.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formula_host.h"

namespace tessel::testing {

class MemoryMatrix;
class MemoryDataset;

class MemoryProgress : public FormulaProgress {
 public:
  void ProcessFlag(LONG flag) override { lastFlag = flag, ++processFlags; }
  void StepsCount(LONG steps) override { announced = steps; }
  void StepOver() override {
    ++steps;
    if (abortAtStep > 0 && steps == abortAtStep) abort = true;
  }
  bool AbortRequested() override { return abort; }
  void ClearAbort() override { abort = false; }

  LONG lastFlag = 0;
  int processFlags = 0;
  LONG announced = -1;
  LONG steps = 0;
  LONG abortAtStep = 0;  // > 0: request an abort at this StepOver
  bool abort = false;
};

class MemoryVariable : public FormulaVariable {
 public:
  MemoryVariable(MemoryMatrix* matrix, LONG code, LONG type);

  LONG Code() const { return code_; }
  // Test setup. Records are 1-based; values replace the cell.
  void SetLong(LONG record, LONG v);
  void SetDouble(LONG record, double v);
  void SetDate(LONG record, DATE v);
  void SetText(LONG record, std::u16string_view v);
  void SetLongs(LONG record, const std::vector<LONG>& v);
  void SetDoubles(LONG record, const std::vector<double>& v);
  void Clear(LONG record);
  void SetFormulaText(std::u16string formula) { formula_ = std::move(formula); }
  void AddDictionaryValue(LONG code, std::u16string formula) { values_.push_back({code, std::move(formula)}); }
  void SetInputs(std::vector<FormulaVariable*> inputs) { inputs_ = std::move(inputs); }
  void SetVectorMatrix(MemoryMatrix* m) { vector_ = m; }
  int reads = 0;  // ReadCell calls

  // FormulaVariable.
  LONG Type() override { return type_; }
  FormulaMatrix* Matrix() override;
  HRESULT GetVectorMatrix(FormulaMatrix** matrix) override;
  HRESULT ReadCell(LONG record, FormulaCell* cell) override;
  HRESULT CheckRecursion(FormulaVariable* computed) override;
  std::u16string Formula() override { return formula_; }
  HRESULT GetValueFormulas(std::vector<FormulaValueFormula>* values) override;
  HRESULT ClearData(LONG record) override;
  HRESULT AddData(LONG record, const FormulaValue& value) override;
  HRESULT RemoveCode(LONG record, LONG code) override;

  // Called by the matrix when records are appended.
  void Resize(LONG records);

 private:
  friend class MemoryMatrix;
  bool Multi() const;
  FormulaCell::Kind Kind() const;
  bool Valid(LONG record) const;

  MemoryMatrix* matrix_;
  LONG code_;
  LONG type_;
  MemoryMatrix* vector_ = nullptr;
  std::u16string formula_;
  std::vector<FormulaValueFormula> values_;
  std::vector<FormulaVariable*> inputs_;
  // Single-valued cells.
  std::vector<unsigned char> has_;
  std::vector<LONG> longs_;
  std::vector<double> doubles_;
  std::vector<std::u16string> texts_;
  // Multi-valued cells.
  std::vector<std::vector<LONG>> longLists_;
  std::vector<std::vector<double>> doubleLists_;
};

class MemoryMatrix : public FormulaMatrix {
 public:
  MemoryMatrix(MemoryDataset* dataset, LONG code, LONG flags) : dataset_(dataset), code_(code), flags_(flags) {}

  LONG Code() const { return code_; }
  MemoryVariable* Var(LONG code);
  void AddRecords(LONG n);
  // Restricts the current records (empty list: every record is current).
  void SetCurrent(const std::vector<LONG>& records);
  void SetLink(MemoryVariable* link) { link_ = link; }
  void SetBackLink(MemoryVariable* backLink) { backLink_ = backLink; }
  MemoryVariable* AddVariableObject(LONG code, LONG type);
  void SetProgress(FormulaProgress* p) { progressOverride_ = p, noProgress_ = !p; }

  // FormulaMatrix.
  LONG RecordCount() override { return records_; }
  LONG Flags() override { return flags_; }
  HRESULT GetVariable(LONG code, FormulaVariable** variable) override;
  FormulaVariable* LinkVariable() override { return link_; }
  FormulaVariable* BackLinkVariable() override { return backLink_; }
  bool IsRecordInCurrent(LONG record) override;
  FormulaProgress* Progress() override;

 private:
  MemoryDataset* dataset_;
  LONG code_;
  LONG flags_;
  LONG records_ = 0;
  std::map<LONG, std::unique_ptr<MemoryVariable>> variables_;
  MemoryVariable* link_ = nullptr;
  MemoryVariable* backLink_ = nullptr;
  std::vector<unsigned char> current_;  // empty: universal
  FormulaProgress* progressOverride_ = nullptr;
  bool noProgress_ = false;
};

class MemoryDataset {
 public:
  MemoryMatrix* AddMatrix(LONG code, LONG flags = 0);
  MemoryMatrix* Matrix(LONG code);
  // Adds a variable. A VT_VALUES_VECTOR type also makes its vector matrix
  // under vectorMatrixCode (MF_VECTOR | MF_FULL_LOADING, plus MF_MULTI_DATA
  // for a multi-valued vector variable).
  MemoryVariable* AddVariable(LONG matrix, LONG code, LONG type, LONG vectorMatrixCode = 0);
  // The back-link variable `code` of vector matrix `matrix`.
  MemoryVariable* CreateBackLink(LONG matrix, LONG code);
  // Appends `count` records to the vector matrix of parentVar and links them
  // to parentRecord (vector cell and back links); returns the first new index.
  LONG AddLinked(MemoryVariable* parentVar, LONG parentRecord, LONG count);
  // Links existing records of the vector matrix to parentRecord, in order.
  void Link(MemoryVariable* parentVar, LONG parentRecord, const std::vector<LONG>& records);

  MemoryProgress progress;

 private:
  std::map<LONG, std::unique_ptr<MemoryMatrix>> matrices_;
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
