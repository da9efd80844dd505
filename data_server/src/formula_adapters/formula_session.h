// The formula engine's host (formula_host.h) over the data server's own
// classes: CKSMatrix seen as a FormulaMatrix, CKSVariable as a
// FormulaVariable, the dataset's events and abort flag as FormulaProgress.
//
// The views are adapters, not base classes of the data server's objects: a
// CFormulaSession makes one view per object on first request and owns them.
// Build one session for one engine call (on the stack, beside the engine) and
// destroy it after the engine: every pointer the engine keeps, and every
// FormulaVariable that CFormulaEngine::CollectVariables hands out, is a view
// owned by the session, valid while the session lives. VariableOf turns such
// a view back into its CKSVariable.
//
// Each view holds a counted reference to its object, so a variable or matrix
// removed by client code while a formula runs (from an event sink) stays a
// valid object until the session ends; it then reads as a variable without
// parent.
//
// Reading a cell (CKSVariableHost::ReadCell) recalculates a stale computed
// variable first, as IKSVariable::GetData does (KS_E_RECALC_FAILED when that
// fails), except the variable a computed-variable run is storing into
// (SetStoreTarget), which must never start its own recalculation.
//
// Single-threaded; nothing here throws (failures are HRESULTs, as the host
// interface requires).
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "cells/cell_value.h"
#include "formula/formula_host.h"
#include "report/report_host.h"

namespace tessel {

class CBlockCopies;
class CMatrixRegister;
class CKSMatrix;
class CKSVariable;
class CFormulaSession;

// A matrix as the formula engine sees it. It is also the report engine's
// view (report_host.h); those methods live in report_adapters/matrix_report.cpp.
class CKSMatrixHost : public ReportMatrix {
 public:
  CKSMatrixHost(CFormulaSession* session, CKSMatrix* matrix);
  ~CKSMatrixHost() override;
  CKSMatrix* Object() const { return matrix_; }

  LONG RecordCount() override;
  LONG Flags() override;
  HRESULT GetVariable(LONG code, FormulaVariable** variable) override;
  FormulaVariable* LinkVariable() override;
  FormulaVariable* BackLinkVariable() override;
  bool IsRecordInCurrent(LONG record) override;
  bool AllRecordsInCurrent() override;
  FormulaProgress* Progress() override;

  // ReportMatrix (report_adapters/matrix_report.cpp).
  LONG Code() override;
  HRESULT CurrentCount(LONG* count) override;
  LONG NextInCurrent(LONG record) override;
  const std::uint32_t* CurrentBits(LONG* records) override;
  ReportVariable* ResolveVariable(IKSVariable* variable) override;
  void ReportReleased() override;
  void CallEnded() override;

 private:
  CFormulaSession* session_;
  CKSMatrix* matrix_;  // counted (AddRef in the constructor)
};

// A variable as the formula engine sees it, and as the report engine sees
// it (report_adapters/matrix_report.cpp).
class CKSVariableHost : public ReportVariable {
 public:
  CKSVariableHost(CFormulaSession* session, CKSVariable* variable);
  ~CKSVariableHost() override;
  CKSVariable* Object() const { return variable_; }

  LONG Type() override;
  FormulaMatrix* Matrix() override;
  HRESULT GetVectorMatrix(FormulaMatrix** matrix) override;
  HRESULT ReadCell(LONG record, FormulaCell* cell) override;
  HRESULT ReadColumn(LONG first, LONG count, FormulaColumn* column) override;
  HRESULT ReadLinks(LONG first, LONG count, FormulaLinks* links) override;
  bool CellsResident() override;
  std::uint64_t CellsSerial() override;
  bool CellsInMemory() override;
  HRESULT CheckRecursion(FormulaVariable* computed) override;
  std::u16string Formula() override;
  HRESULT GetValueFormulas(std::vector<FormulaValueFormula>* values) override;
  HRESULT ClearData(LONG record) override;
  HRESULT AddData(LONG record, const FormulaValue& value) override;
  HRESULT RemoveCode(LONG record, LONG code) override;
  HRESULT StoreLongs(LONG record, const LONG* values, std::uint32_t count) override;
  HRESULT StoreNumbers(LONG first, std::uint32_t count, const std::uint8_t* has, const double* numbers) override;
  HRESULT StoreCodes(LONG first, std::uint32_t count, const std::uint32_t* starts, const LONG* codes) override;

  // ReportVariable (report_adapters/matrix_report.cpp).
  LONG Code() override;
  LONG Flags() override;
  std::u16string Name() override;
  HRESULT Calculate() override;
  HRESULT GetValueCodes(std::vector<ReportValueCode>* values) override;
  HRESULT GetValueText(LONG code, std::u16string* text) override;
  ReportVariable* FirstValueDictator() override;

 private:
  CFormulaSession* session_;
  CKSVariable* variable_;  // counted
  CCellValue scratch_;     // the cell last read; FormulaCell points into it...
  LONG long_ = 0;          // ...or into these
  double double_ = 0;
  std::vector<LONG> longs_;
  std::vector<double> doubles_;
};

class CFormulaSession {
 public:
  CFormulaSession();
  ~CFormulaSession();
  CFormulaSession(const CFormulaSession&) = delete;
  CFormulaSession& operator=(const CFormulaSession&) = delete;

  // The view of an object (made on first request); null for null.
  CKSMatrixHost* Matrix(CKSMatrix* matrix);
  CKSVariableHost* Variable(CKSVariable* variable);
  FormulaProgress* Progress(CMatrixRegister* dataset);
  // The object behind a view made by any session; null for anything else.
  static CKSVariable* VariableOf(FormulaVariable* view);
  static CKSMatrix* MatrixOf(FormulaMatrix* view);

  // The computed variable whose results a run stores: reading it never
  // starts its recalculation.
  void SetStoreTarget(CKSVariable* variable) { storeTarget_ = variable; }
  CKSVariable* StoreTarget() const { return storeTarget_; }
  // Releases the progress views (and with them the datasets they hold) and
  // ends the use of copies of variables in blocks (below), so that a
  // long-lived session (a report's) holds no dataset and pins no copy
  // between calls.
  void DropProgress();
  // Begins using the pool of copies of a variable in blocks (once per pool):
  // the copies of every record the engine takes in this session stay pinned
  // until it ends (CBlockCopies::BeginUse).
  void UseCopiesOf(CKSVariable* variable);

 private:
  class ProgressHost;
  std::unordered_map<CKSMatrix*, std::unique_ptr<CKSMatrixHost>> matrices_;
  std::unordered_map<CKSVariable*, std::unique_ptr<CKSVariableHost>> variables_;
  std::unordered_map<CMatrixRegister*, std::unique_ptr<ProgressHost>> progress_;
  CKSVariable* storeTarget_ = nullptr;
  void ReleaseCopies();
  std::vector<std::shared_ptr<CBlockCopies>> copiesInUse_;
};

// IKSMatrix::IsFormulaTrue: compiles `formula` against `matrix` and evaluates
// it for `record` (a record outside the matrix's records stands for a new
// sub-record of `parentRecord`), with an engine made for this call. Results
// as CFormulaEngine::EvaluateCondition; *result is 0 first.
HRESULT EvaluateFormulaCondition(CKSMatrix* matrix, LONG record, LONG parentRecord, BSTR formula, LONG* result);

}  // namespace tessel
