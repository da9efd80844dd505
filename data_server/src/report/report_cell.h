// CKSReportsCell (KSReportsCell, IKSReportsCell): one cell of a calculated
// report as a snapshot. It copies, when made, the report's row and column
// variables, the cell's key (with the texts of its string elements) and
// its statistics; later calculations do not change it.
//
// A cell made by a report holds a counted reference to it (and through its copy of
// the variable list, to those variables), so it stays usable whatever the
// client releases first. SetStatistic writes through to the report's result
// cell of the same key and statistic variable when that cell still exists.
//
// User statistics. While the report writes its HTML, it makes a cell object
// for each data cell that shows user statistics (ids from STAT_USER_BEGIN),
// fires _IKSReportEvents::UserStatistic with it, and reads the statistics the
// client set with SetStatistic right after the event returns.
#pragma once

#include <string>
#include <vector>

#include "ks_interfaces/ks_report.h"
#include "module/module.h"
#include "report_definition.h"
#include "report_results.h"

namespace tessel {

class CKSReport;

namespace report {
// A key element as it crosses the interface: its kind, and a VARIANT by the
// type of its variable `var` (null: no variable): RF_STRING -> VT_BSTR
// (`text`, null for none); RF_NUMBER -> VT_I4 (dictionary and long
// variables, truncated), VT_R8 (doubles), VT_DATE (dates), VT_EMPTY
// otherwise; the other kinds VT_EMPTY. *value must hold a valid VARIANT.
HRESULT ElementToVariant(const KeyElement& e, ReportVariable* var, const std::u16string* text, LONG* flag,
                         VARIANT* value);
}  // namespace report

class CKSReportsCell : public KSObject<CKSReportsCell, IKSReportsCell> {
 public:
  // Made through the class factory: a cell of no report, with no key, no
  // variables and no statistics until a client sets some.
  CKSReportsCell() = default;
  // Made by the report.
  CKSReportsCell(CKSReport* report, std::size_t statVar, const report::ReportKey& key, const report::StatValues& stats);
  ~CKSReportsCell() override;

  HRESULT GetStatistic(LONG nStatistic, double* pdblData) override;
  HRESULT SetStatistic(LONG nStatistic, double dblData) override;
  HRESULT GetKey(LONG nIndex, LONG* pnFlag, VARIANT* pvtKey) override;
  HRESULT GetVariable(LONG nIndex, IKSVariable** ppiKSVariable) override;
  HRESULT GetVariablesCount(LONG* pnCount) override;
  HRESULT GetVariablesCode(LONG nIndex, LONG* pnCode) override;

  // The cell's statistics (the report reads user statistics back).
  const report::StatValues& Statistics() const { return stats_; }

 private:
  ComPtr<CKSReport> report_;
  std::vector<report::StatVariable> vars_;  // the report's row and column variables
  report::ReportKey key_;
  std::vector<std::u16string> keyTexts_;  // per element: the text of an RF_STRING element
  report::StatValues stats_;
  std::size_t statVar_ = 0;
};

}  // namespace tessel
