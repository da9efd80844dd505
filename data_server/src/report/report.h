// CKSReport: the report object (KSReport, IKSReport) and its interface
// edges. The work lives in the phase files:
//   report_definition  variables, statistics, settings, NormalizeSettings
//   report_calculation the pass over the records (paths, keys, totals)
//   report_table       the table calculation's pass (back links, pooling,
//                      MOVE_STAT reductions)
//   report_statistics  accumulation and derived statistics
//   report_headers     header keys, empty-row filtering, dependent pruning
//   report_html        the HTML table
//   report_cell        KSReportsCell and the user-statistic protocol
//   report_persist     the IPersistStream form of the results
// This class holds the state, answers the interface methods (report.cpp:
// definition, calculation, persistence, connection points;
// report_access.cpp: header keys, cells, HTML) and catches every failure at
// the method's edge.
//
// Lifetime. A report made by IKSMatrix::CreateReport (CreateKSReport) holds
// a counted reference to its base matrix and to every variable it was given;
// its final release tells the matrix (ReportMatrix::ReportReleased). A
// report made by the class factory has no base matrix: it can read results
// back (IPersistStream::Load) and hand out their cells, but it cannot take
// variables or calculate (KS_E_NO_PARENT). Cells hold a counted reference to
// their report.
//
// Single-threaded; see ks_fwd.h for the conventions of every method.
#pragma once

#include <string>

#include "com/dispatch.h"
#include "com/persist.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_report.h"
#include "ks_interfaces/ks_variable.h"
#include "module/module.h"
#include "report_definition.h"
#include "report_headers.h"
#include "report_host.h"
#include "report_results.h"

namespace tessel {

class CKSReport : public KSObject<CKSReport, IKSReport, IConnectionPointContainer, IPersistStream> {
 public:
  CKSReport();
  ~CKSReport() override;

  // Makes the report of a base matrix (IKSMatrix::CreateReport).
  static HRESULT Create(IKSMatrix* matrix, ReportMatrix* host, IKSReport** report);

  // --- IKSReport: definition (report.cpp) ---
  HRESULT SetVariable(LONG nFlags, IKSVariable* piKSVariable) override;
  HRESULT SetStatistics(LONG nStatistics) override;
  HRESULT ResetStatistics(LONG nStatistics) override;
  HRESULT SetSettings(LONG nSettings) override;
  HRESULT ResetSettings(LONG nSettings) override;
  HRESULT SetReportsName(BSTR bstrReportsName) override;
  HRESULT GetParent(IKSMatrix** ppiKSMatrix) override;
  HRESULT GetReportsName(BSTR* pbstrName) override;
  HRESULT SetEmptyName(IKSVariable* piKSVariable, BSTR bstrName) override;
  HRESULT SetTotalName(IKSVariable* piKSVariable, BSTR bstrName) override;
  HRESULT SetStatName(LONG nStatistic, BSTR bstrName) override;
  HRESULT SetPrecision(LONG nPrecision) override;
  HRESULT SetUserPrecision(LONG nPrecision) override;
  HRESULT SetBaseToCalculation(IKSMatrix* piKSMatrix) override;
  HRESULT SetFlags(LONG nFlags) override;
  HRESULT ResetFlags(LONG nFlags) override;
  HRESULT GetFlags(LONG* pnFlags) override;
  HRESULT GetStatVariablesCount(LONG* pnCount) override;
  HRESULT GetStatVariable(LONG nIndex, IKSVariable** ppiKSVariable) override;
  HRESULT GetSetStatisticCount(LONG* pnCount) override;
  HRESULT GetIDSetStatistic(LONG nIndex, LONG* pnStatistic) override;
  HRESULT GetVariablesCount(LONG* pnCount) override;
  HRESULT GetVariable(LONG nIndex, IKSVariable** ppiKSVariable, LONG* pnFlags) override;
  HRESULT GetRowVariablesCount(LONG* pnCount) override;
  HRESULT GetColVariablesCount(LONG* pnCount) override;
  HRESULT GetEmptyName(LONG nVarIndex, BSTR* pbstrName) override;
  HRESULT GetTotalName(LONG nVarIndex, BSTR* pbstrName) override;
  HRESULT SetValuesFlag(IKSVariable* piKSVariable, LONG nValuesFlag) override;
  HRESULT SetMoveStat(IKSVariable* piKSVariable, LONG nMoveStat) override;

  // --- IKSReport: calculation (report.cpp) ---
  HRESULT Calculate() override;
  HRESULT CollectData() override;
  HRESULT CalculateAndFinish() override;
  // The table calculation (report_table.h). The path tables and record
  // lists live only during DataCalculate; CalcTerminate finishes as
  // CalculateAndFinish does.
  HRESULT DataCalculate() override;
  HRESULT CalcTerminate() override;
  HRESULT TableCalculate() override;

  // --- IKSReport: output and access (report_access.cpp) ---
  HRESULT GetHTMLReport(BSTR* pbstrHTML) override;
  HRESULT GetReportsCell(LONG nRow, LONG nCol, LONG nStatIndex, IKSReportsCell** ppiKSReportsCell) override;
  HRESULT GetRowCount(LONG* pnCount) override;
  HRESULT GetColCount(LONG* pnCount) override;
  HRESULT GetRowHeader(LONG nIndex, BSTR* pbstrHeader) override;
  HRESULT GetColHeader(LONG nIndex, BSTR* pbstrHeader) override;
  HRESULT GetRowKey(LONG nIndex, LONG nVarIndex, LONG* pnFlag, VARIANT* pvtKey) override;
  HRESULT GetColKey(LONG nIndex, LONG nVarIndex, LONG* pnFlag, VARIANT* pvtKey) override;
  HRESULT GetFirstVarsHeaderKey(LONG nVarsIndex, LONG* pnFlag, VARIANT* pvtKey) override;
  HRESULT GetNextVarsHeaderKey(LONG nVarsIndex, LONG* pnFlag, VARIANT* pvtKey) override;
  HRESULT GetVarsHeaderCount(LONG nVarsIndex, LONG* pnCount) override;
  HRESULT GetReportsCellByKeys(const VARIANT& vtFlags, const VARIANT& vtKeys, LONG nStatIndex,
                               IKSReportsCell** ppiKSReportsCell) override;

  // --- IConnectionPointContainer ---
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // --- IPersistStream ---
  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT IsDirty() override;
  HRESULT Load(IStream* pStm) override;
  HRESULT Save(IStream* pStm, BOOL fClearDirty) override;
  HRESULT GetSizeMax(ULONGLONG* pcbSize) override;

  // --- For the cells (report_cell.cpp) and tests ---
  const report::ReportDefinition& Definition() const { return def_; }
  report::Results& ResultsForCells() { return results_; }
  const report::Results& GetResults() const { return results_; }
  const report::Headers& GetHeaders() const { return headers_; }
  LONG LiveCells() const { return liveCells_; }
  void CellCreated() { ++liveCells_; }
  void CellReleased() { --liveCells_; }
  // Makes a cell object of `key` in result map `statVar` with a copy of
  // `stats`.
  HRESULT MakeCell(std::size_t statVar, const report::ReportKey& key, const report::StatValues& stats,
                   IKSReportsCell** cell);
  // Sends _IKSReportEvents::UserStatistic for a cell to every sink.
  void FireUserStatistic(IKSReportsCell* cell);

 private:
  // The host view of a client's variable; null when there is none.
  ReportVariable* Resolve(IKSVariable* v) const;
  HRESULT SetAxisName(IKSVariable* v, BSTR name, bool total);
  void ClearResults();
  // Result map of a 1-based statistic variable index (0 when none), or
  // KS_E_BAD_INDEX.
  HRESULT MapIndex(LONG nStatIndex, std::size_t* map) const;
  HRESULT CellOfKey(const report::ReportKey& key, std::size_t map, IKSReportsCell** cell);
  HRESULT HeaderText(const std::vector<report::ReportKey>& keys, int first, LONG nIndex, BSTR* out);
  HRESULT AxisKey(const std::vector<report::ReportKey>& keys, int first, int count, LONG nIndex, LONG nVarIndex,
                  LONG* pnFlag, VARIANT* pvtKey);

  ComPtr<IKSMatrix> baseCom_;
  ReportMatrix* base_ = nullptr;
  report::ReportDefinition def_;
  report::Results results_;
  report::Headers headers_;
  LONG liveCells_ = 0;
  // Set while GetHTMLReport runs: event handlers may read cells and set
  // user statistics, but not change the results the writer is reading.
  bool writing_ = false;
  ConnectionPoint reportEvents_;
  ConnectionPoint datasetEvents_;
};

}  // namespace tessel
