// IKSReport and IKSReportsCell: cross-table reports over the records of one
// matrix, the report's base matrix (IKSMatrix::CreateReport).
//
// The client names row variables and column variables, whose values become
// the row and column headers, and statistic variables, whose values are
// summarised in each cell; it chooses the statistics (STATISTICS), the layout
// (SETTINGS) and the texts, then calculates (Calculate, or TableCalculate,
// which also follows back links) and reads the result as HTML
// (GetHTMLReport) or cell by cell (GetReportsCell). A report counts the
// records of the base matrix's current combination of contexts; its progress
// events go to the sinks advised on the base matrix's dataset.
//
// Report variables are addressed by 1-based indices over the row variables
// followed by the column variables; statistic variables have their own list.
// Header keys and cell keys are sequences of key elements, each crossing the
// interface as a REPORT_FLAG kind and a VARIANT:
//   RF_STRING  VT_BSTR, a text value;
//   RF_NUMBER  VT_I4 for a dictionary or long variable (the code or value),
//              VT_R8 for a double variable, VT_DATE for a date variable;
//   RF_EMPTY, RF_TOTAL, RF_MULTI_TOTAL  VT_EMPTY (the kind alone tells).
//
// A report object also implements:
// - IConnectionPointContainer, with connection points for _IKSReportEvents
//   (UserStatistic, fired by GetHTMLReport for cells that show user
//   statistics; ks_events.h) and _IKSDatasetEvents (never fired: advise
//   progress sinks on the dataset);
// - IPersistStream, which holds the calculated results, not the definition:
//   GetClassID gives CLSID_KSReport, IsDirty always S_OK, Save writes at the
//   stream's current position, Load reads from it, GetSizeMax E_NOTIMPL. A
//   dataset property holding a report is stored this way.
//
// Conventions shared by all data server interfaces: ks_fwd.h.
// Threading: single-threaded; call only from the client's UI thread.
#pragma once

#include "com/dispatch.h"
#include "com/persist.h"
#include "com/variant.h"
#include "ks_interfaces/ks_fwd.h"
#include "ks_interfaces/ks_guids.h"

struct IKSReport : IDispatch {
  COM_INTERFACE(IKSReport, IDispatch, "8F66A500-A66A-11D4-8ED7-C0A52831413D")

  // Adds a variable in the role nFlags gives: RF_ROWS (after the row
  // variables added so far), RF_COLUMNS (after the column variables) or
  // RF_STAT (a statistic variable), with the header options RF_OUT_TOTAL,
  // RF_OUT_EMPTY, RF_OUT_MULTI_TOTAL, RF_NOT_ALL_VALUES, RF_BOOL, RF_PERCENT.
  // A stale computed variable is recomputed first. A variable cannot be taken
  // out again. S_OK. KS_S_EMPTY_ARGUMENT for a null variable; KS_E_NO_PARENT
  // for a report without base matrix; S_FALSE for a vector variable (not
  // added); KS_S_CODE_IN_USE when the variable is in the report already; the
  // failure of the recomputation.
  virtual HRESULT SetVariable(com::LONG nFlags, IKSVariable* piKSVariable) = 0;
  // Replaces the statistics: each bit of nStatistics is one statistic shown,
  // in ascending bit order; statistics they need are accumulated too without
  // being shown. S_OK.
  virtual HRESULT SetStatistics(com::LONG nStatistics) = 0;
  // Removes the statistics of nStatistics. Removing all of them restores the
  // default (STAT_WITH_DATA with statistic variables, else STAT_COUNT). S_OK.
  virtual HRESULT ResetStatistics(com::LONG nStatistics) = 0;
  // ORs nSettings (SETTINGS) into the settings; S_OK.
  virtual HRESULT SetSettings(com::LONG nSettings) = 0;
  // Resets settings by the common rule (ks_fwd.h); S_OK.
  virtual HRESULT ResetSettings(com::LONG nSettings) = 0;
  // Stores a copy of the report's title; S_OK.
  virtual HRESULT SetReportsName(com::BSTR bstrReportsName) = 0;
  // The calculated table as one HTML table (a new BSTR), using the style
  // sheet's class names; fires UserStatistic for every data cell that shows
  // user statistics before writing it. S_OK. KS_S_EMPTY_ARGUMENT (null) for
  // a report without any variable; the failure of a variable or of a cell.
  virtual HRESULT GetHTMLReport(com::BSTR* pbstrHTML) = 0;
  // The base matrix, AddRef'd, or null; S_OK.
  virtual HRESULT GetParent(IKSMatrix** ppiKSMatrix) = 0;
  // Calculates the report: empties the results, runs CollectData and, when
  // that gives S_OK, CalculateAndFinish. Normalises the settings and
  // statistics first, which changes them in the report. Fires the
  // PF_CALC_REPORT progress through the base matrix's dataset. S_OK.
  // Failures clear the results: KS_E_ABORTED; KS_S_NOT_LINKED (a variable's
  // matrix cannot be reached from the base matrix); KS_E_NO_PARENT;
  // KS_E_NULL_POINTER (no context manager); KS_E_BROKEN_LINK; cell read
  // failures.
  virtual HRESULT Calculate() = 0;
  // A copy of the title, or null when none was set; S_OK.
  virtual HRESULT GetReportsName(com::BSTR* pbstrName) = 0;
  // Sets the heading of a row or column variable's entry for records without
  // a value. S_OK; KS_S_NOT_FOUND when the variable is not a row or column
  // variable of the report.
  virtual HRESULT SetEmptyName(IKSVariable* piKSVariable, com::BSTR bstrName) = 0;
  // Sets the heading of a row or column variable's total entry; as
  // SetEmptyName.
  virtual HRESULT SetTotalName(IKSVariable* piKSVariable, com::BSTR bstrName) = 0;
  // Sets the heading shown for statistic nStatistic (one STATISTICS bit),
  // replacing an earlier one; S_OK.
  virtual HRESULT SetStatName(com::LONG nStatistic, com::BSTR bstrName) = 0;
  // The number of decimals of computed numbers in texts, clamped to 0..15;
  // S_OK.
  virtual HRESULT SetPrecision(com::LONG nPrecision) = 0;
  // The number of decimals of user statistics in texts, clamped to 0..15;
  // S_OK.
  virtual HRESULT SetUserPrecision(com::LONG nPrecision) = 0;
  // The cell of row header key nRow, column header key nCol and statistic
  // variable nStatIndex (each 1-based, or 0 when the report has none of that
  // kind), AddRef'd; null when no record reached that cell. S_OK;
  // KS_E_BAD_INDEX for an index out of range.
  virtual HRESULT GetReportsCell(com::LONG nRow, com::LONG nCol, com::LONG nStatIndex,
                                 IKSReportsCell** ppiKSReportsCell) = 0;
  // The number of row header keys; S_OK.
  virtual HRESULT GetRowCount(com::LONG* pnCount) = 0;
  // The number of column header keys; S_OK.
  virtual HRESULT GetColCount(com::LONG* pnCount) = 0;
  // The texts of the elements of row header key nIndex (1-based) joined with
  // "; " (a new BSTR). S_OK; KS_E_BAD_INDEX outside 1..count.
  virtual HRESULT GetRowHeader(com::LONG nIndex, com::BSTR* pbstrHeader) = 0;
  // The same for column header key nIndex.
  virtual HRESULT GetColHeader(com::LONG nIndex, com::BSTR* pbstrHeader) = 0;
  // The pass of the table calculation over the records (see TableCalculate);
  // adds to the results already present. Codes as TableCalculate.
  virtual HRESULT DataCalculate() = 0;
  // Finishes a table calculation: derived statistics and header keys. S_OK.
  virtual HRESULT CalcTerminate() = 0;
  // The second way to calculate: reaches variables down through vector and
  // up through back-link variables, reduces the values a path gives by each
  // variable's MOVE_STAT, and counts records of the SetBaseToCalculation
  // matrix. Runs DataCalculate and, when it gives S_OK, CalcTerminate. S_OK;
  // KS_S_EMPTY_ARGUMENT for a report without variables; failures as
  // Calculate.
  virtual HRESULT TableCalculate() = 0;
  // The pass of Calculate over the records; adds to the results already
  // present. Codes as Calculate.
  virtual HRESULT CollectData() = 0;
  // Computes the derived statistics and the header keys from the results at
  // hand; S_OK.
  virtual HRESULT CalculateAndFinish() = 0;
  // Makes piKSMatrix's records the counting unit of TableCalculate (its code
  // is stored). S_OK; KS_S_EMPTY_ARGUMENT for a null matrix.
  virtual HRESULT SetBaseToCalculation(IKSMatrix* piKSMatrix) = 0;
  // ORs client bits into the report's flag word, which the report only
  // stores; S_OK.
  virtual HRESULT SetFlags(com::LONG nFlags) = 0;
  // Resets the flag word by the common rule (ks_fwd.h); S_OK.
  virtual HRESULT ResetFlags(com::LONG nFlags) = 0;
  // The flag word; S_OK.
  virtual HRESULT GetFlags(com::LONG* pnFlags) = 0;
  // The number of statistic variables; S_OK.
  virtual HRESULT GetStatVariablesCount(com::LONG* pnCount) = 0;
  // Statistic variable nIndex (1-based), AddRef'd. KS_E_BAD_INDEX outside
  // 1..count.
  virtual HRESULT GetStatVariable(com::LONG nIndex, IKSVariable** ppiKSVariable) = 0;
  // The number of statistics shown; S_OK.
  virtual HRESULT GetSetStatisticCount(com::LONG* pnCount) = 0;
  // The id (one STATISTICS bit) of shown statistic nIndex (1-based,
  // ascending). KS_E_BAD_INDEX outside 1..count.
  virtual HRESULT GetIDSetStatistic(com::LONG nIndex, com::LONG* pnStatistic) = 0;
  // The number of row and column variables; S_OK.
  virtual HRESULT GetVariablesCount(com::LONG* pnCount) = 0;
  // Row-or-column variable nIndex (rows first), AddRef'd, and its
  // REPORT_FLAG word. KS_E_BAD_INDEX outside 1..count.
  virtual HRESULT GetVariable(com::LONG nIndex, IKSVariable** ppiKSVariable, com::LONG* pnFlags) = 0;
  // Element nVarIndex (1..row variables) of row header key nIndex
  // (1..row keys) as kind and value. S_OK; KS_E_BAD_INDEX for either index
  // out of range.
  virtual HRESULT GetRowKey(com::LONG nIndex, com::LONG nVarIndex, com::LONG* pnFlag, VARIANT* pvtKey) = 0;
  // The same over the column header keys and column variables.
  virtual HRESULT GetColKey(com::LONG nIndex, com::LONG nVarIndex, com::LONG* pnFlag, VARIANT* pvtKey) = 0;
  // The number of row variables; S_OK.
  virtual HRESULT GetRowVariablesCount(com::LONG* pnCount) = 0;
  // The number of column variables; S_OK.
  virtual HRESULT GetColVariablesCount(com::LONG* pnCount) = 0;
  // Enumeration of the header entries of row-or-column variable nVarsIndex
  // (protocol: ks_fwd.h; one position per report, belonging to the variable
  // of the last GetFirstVarsHeaderKey): kind and value of each entry.
  // KS_E_BAD_INDEX for nVarsIndex outside 1..count.
  virtual HRESULT GetFirstVarsHeaderKey(com::LONG nVarsIndex, com::LONG* pnFlag, VARIANT* pvtKey) = 0;
  virtual HRESULT GetNextVarsHeaderKey(com::LONG nVarsIndex, com::LONG* pnFlag, VARIANT* pvtKey) = 0;
  // A copy of the empty-entry heading of row-or-column variable nVarIndex,
  // or null. KS_E_BAD_INDEX outside 1..count.
  virtual HRESULT GetEmptyName(com::LONG nVarIndex, com::BSTR* pbstrName) = 0;
  // A copy of the total heading likewise.
  virtual HRESULT GetTotalName(com::LONG nVarIndex, com::BSTR* pbstrName) = 0;
  // The number of header entries of row-or-column variable nVarsIndex.
  // KS_E_BAD_INDEX outside 1..count.
  virtual HRESULT GetVarsHeaderCount(com::LONG nVarsIndex, com::LONG* pnCount) = 0;
  // Limits the dictionary entries in the headers of a row or column variable
  // to values whose value flags share a bit with nValuesFlag (0: all). S_OK;
  // KS_S_NOT_FOUND for a variable that is not a row or column variable.
  virtual HRESULT SetValuesFlag(IKSVariable* piKSVariable, com::LONG nValuesFlag) = 0;
  // Sets the MOVE_STAT reduction of a variable of the report (any role) for
  // TableCalculate. S_OK; KS_S_NOT_FOUND for a variable not in the report.
  virtual HRESULT SetMoveStat(IKSVariable* piKSVariable, com::LONG nMoveStat) = 0;
  // The cell of a key the client builds, AddRef'd; null when the report has
  // no such cell. The key is given as kinds (vtFlags, VT_I4) and values
  // (vtKeys, VT_R8): two arrays of equal length in the array form, or single
  // values when the report has exactly one row-or-column variable. S_OK;
  // KS_S_NOT_FOUND for keys of another shape; KS_E_BAD_INDEX for nStatIndex
  // as in GetReportsCell.
  virtual HRESULT GetReportsCellByKeys(const VARIANT& vtFlags, const VARIANT& vtKeys, com::LONG nStatIndex,
                                       IKSReportsCell** ppiKSReportsCell) = 0;
};
inline constexpr IID IID_IKSReport = IKSReport::kIid;

// One cell of a calculated report: its statistics, its key and the report's
// row and column variables. A cell is a snapshot made when it is asked for:
// later calculations do not change it. It keeps its report alive. Indices
// are 1-based over the row variables followed by the column variables.
struct IKSReportsCell : IDispatch {
  COM_INTERFACE(IKSReportsCell, IDispatch, "C3C9C002-0CC4-11D5-8ED7-C6FE7978623D")

  // The cell's value of statistic nStatistic (one STATISTICS bit); 0 when it
  // has none. S_OK.
  virtual HRESULT GetStatistic(com::LONG nStatistic, double* pdblData) = 0;
  // Stores a value of statistic nStatistic (a user statistic, as a rule) in
  // the cell and in the report's result cell of the same key. S_OK;
  // KS_S_NOT_FOUND when the report has no result cell of that key (the cell
  // keeps the value).
  virtual HRESULT SetStatistic(com::LONG nStatistic, double dblData) = 0;
  // Key element nIndex as kind and value (see the top of this header). S_OK;
  // S_FALSE (kind 0, VT_EMPTY) for an index outside the key.
  virtual HRESULT GetKey(com::LONG nIndex, com::LONG* pnFlag, VARIANT* pvtKey) = 0;
  // Variable nIndex of the cell, AddRef'd. KS_E_BAD_INDEX outside 1..count.
  virtual HRESULT GetVariable(com::LONG nIndex, IKSVariable** ppiKSVariable) = 0;
  // The number of row and column variables keying the cell; S_OK.
  virtual HRESULT GetVariablesCount(com::LONG* pnCount) = 0;
  // The code of variable nIndex. KS_E_BAD_INDEX (0) outside 1..count.
  virtual HRESULT GetVariablesCode(com::LONG nIndex, com::LONG* pnCode) = 0;
};
inline constexpr IID IID_IKSReportsCell = IKSReportsCell::kIid;
