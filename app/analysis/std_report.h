// The standard reports without widgets: the definition of one report from
// its catalogue entry (DefineStandardReport), and the run of the ticked
// reports into one page (StdReportRunner).
//
// A definition configures a fresh report of matrix 1 (variables, statistics,
// settings, names), narrows the records with the contexts of its entry and
// calculates. Every context it adds, takes out or creates is put back as it
// was on every exit, failures included: the contexts it added to a current
// combination are taken out again (only those that were not there before),
// the report year taken out for the reports over all years is put back, the
// temporary selection of matrix 13 is deleted, and the current selection is
// recalculated when the report year was touched.
//
// The run (StdReportRunner::run):
//   1. the population check of the demographic table in use (at every run);
//      when a ticked report needs the rates per 100,000 and the data fail
//      it, the check's question is asked once: No ends the run;
//   2. the insulin packings that the need statistics rely on are checked
//      when a report of them is ticked;
//   3. each ticked report is created, defined and calculated, written as
//      HTML (with the user statistics its type needs) and appended to the
//      page after its header; the progress bar has one step a report, which
//      the data server's steps of that report fill;
//   4. the first failure or abort stops the run; what was written before
//      stays on the page, and a failure's server text follows it; a page
//      stopped by the user begins with StoppedReportsLine;
//   5. the page is handed to showPage when it holds anything.
// Data texts on the page are escaped; the server writes its numbers with
// "." as the decimal point.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <optional>
#include <functional>
#include <memory>
#include <vector>

#include "com/hresult.h"
#include "ks_interfaces/ks_interfaces.h"
#include "ks_client/dataset_events.h"

namespace toolkit {
class PromptService;
class ProgressController;
}  // namespace toolkit

namespace analysis {

// The demographic table in use, as the reports need it.
class PopulationData {
 public:
  virtual ~PopulationData() = default;
  // Whether the table in use is complete and consistent; otherwise false
  // with the question to ask in *message.
  virtual bool checkPopulationData(QString* message) = 0;
  // The name of the table in use; empty when it has none.
  virtual QString populationName() = 0;
};

// A receiver of a report's user-statistic events, advised while alive.
class UserStatisticsBinding {
 public:
  virtual ~UserStatisticsBinding() = default;
  // The first failure raised by the receiver while it filled the cells;
  // S_OK when none.
  virtual HRESULT failure() const = 0;
};

// Fills the user statistics of a report while it writes its HTML.
class UserStatistics {
 public:
  virtual ~UserStatistics() = default;
  // Advises a receiver of type `type` (1 rates per 100,000, 2 insulin need
  // in thousands, 3 tablet need, 4 self-control means, 5 insulin need in
  // packs) on the report's _IKSReportEvents; null when it cannot.
  virtual std::unique_ptr<UserStatisticsBinding> bind(IKSReport* report, int type) = 0;
};

// What a definition needs besides the report.
struct DefineOptions {
  bool populationOk = false;  // the population data passed their check
  QString yearText;           // the report year chosen on the form
};

struct DefineResult {
  HRESULT hr = S_OK;      // the first failure, else the calculation's result
  int userStatType = 0;   // the type of user statistics the HTML needs
};

// Defines and calculates report n (1-93) on `report`, a fresh report of
// matrix 1 of `dataset`. KS_E_NULL_POINTER without a dataset or report;
// E_INVALIDARG for a number outside 1-93.
DefineResult DefineStandardReport(IKSDataset* dataset, int n, IKSReport* report, const DefineOptions& options);

// Recomputes the current combinations of matrices 2 and 1; false when the
// user stopped it (the data server keeps the combinations computed before).
bool RecalcSelection(IKSDataset* dataset);

// Puts the report year into context 12 of matrix 2, "Отчетный год" with the
// formula "@1=" and the year (created when missing), and that context into
// the current combination (AND) when it is not there. S_OK, or the failing
// server result.
HRESULT PutReportYear(IKSDataset* dataset, const QString& yearText);
// Takes the report year out of the current combination of matrix 2.
void TakeOutReportYear(IKSDataset* dataset);
// The formula of the report-year context; nullopt when there is no such
// context.
std::optional<QString> ReportYearFormula(IKSDataset* dataset);
// Gives the report-year context the formula back (when it differs).
void RestoreReportYearFormula(IKSDataset* dataset, const QString& formula);

// The page around report blocks, as the tests and the benchmark read it
// (the HTML view wraps the blocks itself).
QString StandardReportPage(const QString& body);

// The line at the top of a page whose run the user stopped: how many of the
// ticked reports were made.
QString StoppedReportsLine(int written, int ticked);

// Escapes & < > " of a data text for HTML.
QString EscapeHtml(const QString& text);

// The progress of a run of reports: each report is one step of the bar
// (kReportSpan positions), which the data server's steps of that report
// fill; the bar never falls back between reports. A report may announce
// several ranges of its own (the computed indicators it recalculates, the
// selection, then its own pass): a range announced by the report's pass
// (PF_CALC_REPORT) fills three quarters of what is left of the report's
// step, any other a quarter, so that the steps of every range move the bar
// (also of one that comes after the pass).
class ReportRunProgress final : public ks_client::ProgressTarget {
 public:
  static constexpr int kReportSpan = 10000;

  // The run's range goes to `status` (the status line) when given, else
  // straight to the controller.
  ReportRunProgress(ks_client::ProgressTarget* status, toolkit::ProgressController& progress, int reports);

  void ShowStatus(com::LONG processFlag) override;
  void SetRange(com::LONG count) override;
  void Step() override;
  bool AbortRequested() override;

  // One report is written: the bar stands at the end of its step.
  void reportDone();

 private:
  ks_client::ProgressTarget* status_;
  toolkit::ProgressController& progress_;
  int base_ = 0;           // where the report's step begins
  com::LONG flag_ = 0;     // the last status the server announced
  int from_ = 0;           // within the report's step: where the range begins
  int share_ = 0;          // and how much of the step it fills
  com::LONG count_ = 0;
  com::LONG done_ = 0;
};

class StdReportRunner {
 public:
  StdReportRunner(toolkit::PromptService& prompt, toolkit::ProgressController& progress)
      : prompt_(prompt), progress_(progress) {}

  // --- Collaborators (all may stay unset) ------------------------------------
  PopulationData* population = nullptr;
  UserStatistics* userStatistics = nullptr;
  // Where the data server's progress events go (the status line).
  ks_client::ProgressTarget* progressTarget = nullptr;
  // Shows a status code (server_link/status_codes.h).
  std::function<void(int code)> showStatus;
  // Shows the page of report blocks (the HTML view).
  std::function<void(const QString& body)> showPage;

  // The register and the report year shown in the headers.
  IKSDataset* dataset = nullptr;
  QString yearText;

  struct Result {
    int written = 0;        // reports on the page
    bool stopped = false;   // a failure or an abort ended the run
    HRESULT failure = S_OK; // the code that stopped it
    int failedReport = 0;
    QString body;           // the page's report blocks
  };

  // Runs the reports whose entries (n - 1) in `ticks` are non-zero.
  Result run(const std::vector<int>& ticks);

  // Time of each report of the last run, in milliseconds (benchmark).
  const std::vector<std::pair<int, double>>& timings() const { return timings_; }

 private:
  bool packingsAreStandard();
  QString header(int n, const QString& name, int userStatType);

  toolkit::PromptService& prompt_;
  toolkit::ProgressController& progress_;
  std::vector<std::pair<int, double>> timings_;
};

}  // namespace analysis
