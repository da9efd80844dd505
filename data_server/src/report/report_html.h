// The HTML table of a calculated report (IKSReport::GetHTMLReport). The
// writer reads the finished grid (definition, results, header keys) and
// writes one <table>; the style sheet of the main program ("reports.css")
// defines the classes of its cells:
//   clsReportTable  the table
//   clsVarName      variable names and empty corner cells
//   clsValNameRow   row header values       clsValNameCol  column header values
//   clsTotalName    total header entries    clsStatName    statistic names
//   clsAbsName      the "абс." label        clsDataName    absolute data cells
//   clsRowPerName, clsColPerName  percentage labels and percentage cells
//
// Layout. The header rows (column variables, statistic names, percentage
// labels) stand above the data columns, in the table's <thead> (a printed
// table repeats them on every page); corner cells (row variable names,
// statistic-variable and statistic-name columns) span them on the left. The
// body, in its <tbody>, has one line per row key, multiplied by one line per statistic when
// statistics are named in rows and by two when row percentages are shown
// (absolute line, percentage line); each data cell position holds the
// statistics of the row key, column key and statistic variable.
//
// Soundness beyond the classic templates: every line opens with <tr>; the
// non-breaking space is "&nbsp;"; spans are at least 1 and the header rows
// are exactly as many as the corner cells span; two or more statistics with
// no place for their names are laid out as if named in columns; texts from
// data are escaped; numbers use "." (report_text.h); a missing value, a
// percentage of a missing, zero or negative total, and a user statistic the
// client did not set are written " - ".
#pragma once

#include <string>

#include "report_definition.h"
#include "report_headers.h"
#include "report_results.h"

namespace tessel::report {

// Where the writer gets the user statistics of a data cell: the report
// makes the cell object of the key in statistic map `statVar`, announces it
// to the client (_IKSReportEvents::UserStatistic) and hands back the cell's
// statistics after the event.
class UserStatisticSource {
 public:
  virtual ~UserStatisticSource() = default;
  virtual HRESULT Fetch(std::size_t statVar, const ReportKey& key, StatValues* values) = 0;
};

// Writes the table into *html (replacing it). Throws _com_error with the
// failure of a variable's dictionary read or of a user-statistic cell.
void WriteHtml(const ReportDefinition& def, const Results& results, const Headers& headers, UserStatisticSource* users,
               std::u16string* html);

}  // namespace tessel::report
