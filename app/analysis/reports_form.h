// The standard reports form (the reports mode): the report year, the
// sectioned list of the 93 reports and "Выполнить".
//
// ReportsFormController holds what the form does without widgets:
// - the years of the observation period and the chosen one;
// - the report year in the current combination of matrix 2 (context 12),
//   there only while the form is shown: showing the form puts it in (with
//   the chosen year), hiding takes it out and gives the context back the
//   formula it had, so that viewing reports leaves the register as it was
//   (not modified);
// - the selection caption and "Количество: %u из %u";
// - the run of the ticked reports (StdReportRunner) and the page handed to
//   the HTML view.
// ReportsForm is the widget over it.
//
// Single-threaded: UI thread only.
#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "analysis/std_report.h"

class QComboBox;
class QPushButton;

namespace shell {
struct AppContext;
class StatusLine;
}  // namespace shell

namespace analysis {

class ReportsList;

class ReportsFormController {
 public:
  explicit ReportsFormController(shell::AppContext& app) : app_(app) {}

  // --- Collaborators (all may stay unset) ------------------------------------
  shell::StatusLine* status = nullptr;
  PopulationData* population = nullptr;
  UserStatistics* userStatistics = nullptr;
  // Shows the page of report blocks (the HTML view).
  std::function<void(const QString& body)> showPage;
  // The years or the chosen one changed, or the captions: the form redraws.
  std::function<void()> changed;

  // The years of the observation period ("%u"), the last one chosen; the
  // report year is put in only while the form is shown.
  void fillYears();
  const QStringList& years() const { return years_; }
  int yearIndex() const { return yearIndex_; }
  QString yearText() const { return yearIndex_ >= 0 && yearIndex_ < years_.size() ? years_[yearIndex_] : QString(); }
  // The user chose another year.
  void chooseYear(int index);

  // The form is shown or hidden (a switch of modes). While shown the
  // controller answers the document's giveBackViewState and
  // retakeViewState.
  void setShown(bool shown);
  ~ReportsFormController();
  // The register's own report-year state back (the year out of the
  // combination, the formula as it was), and the form's year again.
  void giveBackYear();
  void retakeYear();
  bool shown() const { return shown_; }

  // The view hints: a loaded register (the list is cleared by the form, the
  // years refilled), a changed observation period.
  void viewHint(unsigned hints);

  // "Выполнить" with the list's ticks: "Нет выбранных отчетов для
  // построения." when none is ticked. Returns the reports written.
  int execute(const std::vector<int>& ticks);
  // A run of the given ticks (the list's section command too).
  StdReportRunner::Result buildReports(const std::vector<int>& ticks);

  QString selectionCaption() const { return selectionCaption_; }
  QString countCaption() const { return countCaption_; }

 private:
  IKSDataset* dataset() const;
  // Puts the chosen year into the report-year context (and the context into
  // the combination), then the captions.
  void updateYearContext();
  void updateCaptions();
  // Notes the report-year formula of the register before the form changes
  // it.
  void keepStoredYear();

  shell::AppContext& app_;
  std::optional<QString> storedYearFormula_;
  bool givenBack_ = false;
  QStringList years_;
  int yearIndex_ = -1;
  bool shown_ = false;
  // The report year's selection was stopped by the user before it was made.
  bool yearPending_ = false;
  QString selectionCaption_;
  QString countCaption_;
};

class ReportsForm : public QWidget {
  Q_OBJECT
 public:
  ReportsForm(shell::AppContext& app, QWidget* parent = nullptr);

  ReportsFormController& controller() { return controller_; }
  ReportsList* list() const { return list_; }

  // The first show of the form.
  void initialUpdate();
  void viewHint(unsigned hints);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void syncYears();
  void syncCaptions();

  ReportsFormController controller_;
  QLabel* title_;
  ReportsList* list_;
  QLabel* selection_;
  QLabel* count_;
  QComboBox* yearCombo_;
  QPushButton* run_;
  QPushButton* clearButton_;
  QPushButton* selectButton_;
  bool syncing_ = false;
};

}  // namespace analysis
