// The standard reports form (reports_form.h).
#include "analysis/reports_form.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "analysis/report_definitions.h"
#include "analysis/reports_list.h"
#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "document/register_commands.h"
#include "document/status_line.h"
#include "ks_client/objects.h"
#include "schema/register_codes.h"
#include "server_link/status_codes.h"
#include "toolkit/wait_cursor.h"

namespace analysis {

// --- The controller ------------------------------------------------------------------

IKSDataset* ReportsFormController::dataset() const {
  // Asked for again in each method instead of being stored, because the document can open or close
  // a register while the form lives.
  return app_.document && app_.document->isOpen() ? app_.document->dataset() : nullptr;
}

void ReportsFormController::fillYears() {
  years_.clear();
  yearIndex_ = -1;
  if (app_.periodStart > 0 && app_.periodEnd >= app_.periodStart)
    for (int y = app_.periodStart; y <= app_.periodEnd; ++y) years_ << QString::number(y);
  // The latest year is preselected: a period of 2005 to 2008 gives four entries and index 3. An
  // invalid period leaves the list empty and the index at -1.
  yearIndex_ = static_cast<int>(years_.size()) - 1;
  // The report year enters the combination only while the form is shown.
  if (shown_) updateYearContext();
  // updateYearContext is skipped while the form is hidden and returns early without a dataset, so
  // the new list is announced here in any case.
  if (changed) changed();
}

// Choosing the current year again does nothing, which spares a recalculation of the selection.
// While the form is hidden only the index is kept, and setShown(true) applies it later.
void ReportsFormController::chooseYear(int index) {
  if (index < 0 || index >= years_.size() || index == yearIndex_) return;
  yearIndex_ = index;
  if (shown_) updateYearContext();
  if (changed) changed();
}

void ReportsFormController::setShown(bool shown) {
  if (shown == shown_) return;
  // Set before the dataset is tested, so that a register loaded while the form is visible gets its
  // year through viewHint.
  shown_ = shown;
  IKSDataset* ds = dataset();
  if (!ds) return;
  toolkit::WaitCursor wait;
  if (shown) {
    // Must come before updateYearContext: PutReportYear changes the very formula that is to be
    // given back later.
    keepStoredYear();
    givenBack_ = false;
    if (yearIndex_ >= 0) updateYearContext();
    if (app_.document) {
      // The document calls these to have the register's own year formula back for a while and then
      // to let the form's year in again. Both capture this, so they must be removed on hiding and
      // on destruction.
      app_.document->giveBackViewState = [this] { giveBackYear(); };
      app_.document->retakeViewState = [this] { retakeYear(); };
    }
  } else {
    if (app_.document) {
      app_.document->giveBackViewState = nullptr;
      app_.document->retakeViewState = nullptr;
    }
    // When the year has already been given back, the stored formula is in place and must not be
    // taken out again. The selection is recalculated below in both cases.
    if (!givenBack_) {
      TakeOutReportYear(ds);
      if (storedYearFormula_) RestoreReportYearFormula(ds, *storedYearFormula_);
    }
    givenBack_ = false;
    storedYearFormula_.reset();
    RecalcSelection(ds);
  }
}

// Only removes the callbacks, which would otherwise point to a destroyed controller. The year
// formula is left as it is; giving it back is the work of setShown(false).
ReportsFormController::~ReportsFormController() {
  if (shown_ && app_.document) {
    app_.document->giveBackViewState = nullptr;
    app_.document->retakeViewState = nullptr;
  }
}

void ReportsFormController::giveBackYear() {
  IKSDataset* ds = dataset();
  if (!shown_ || givenBack_ || !ds) return;
  // The flag makes a second call harmless and tells setShown(false) and retakeYear that the form's
  // year is out. No selection is recalculated here, only the formula changes.
  givenBack_ = true;
  TakeOutReportYear(ds);
  if (storedYearFormula_) RestoreReportYearFormula(ds, *storedYearFormula_);
}

void ReportsFormController::retakeYear() {
  if (!shown_ || !givenBack_) return;
  // Cleared even if there is no dataset or year to put back, so the pair of calls is closed either
  // way.
  givenBack_ = false;
  IKSDataset* ds = dataset();
  if (!ds || yearIndex_ < 0) return;
  // Quietly: the status line keeps what the save or the question said.
  if (PutReportYear(ds, yearText()) == S_OK) RecalcSelection(ds);
}

void ReportsFormController::keepStoredYear() { storedYearFormula_ = ReportYearFormula(dataset()); }

// When both hints arrive together the load is handled first: fillYears picks the last year, and
// the period branch then finds that year again.
void ReportsFormController::viewHint(unsigned hints) {
  if (hints & shell::HINT_REGISTER_LOADED) {
    // Another register: its own formula is the one to give back.
    if (shown_) keepStoredYear();
    fillYears();
  }
  if (hints & shell::HINT_PERIOD_CHANGED) {
    const QString chosen = yearText();
    years_.clear();
    if (app_.periodStart > 0 && app_.periodEnd >= app_.periodStart)
      for (int y = app_.periodStart; y <= app_.periodEnd; ++y) years_ << QString::number(y);
    // The year is looked up by its text because its index can shift: 2007 is index 2 in 2005 to
    // 2008 but index 1 in 2006 to 2009. A year outside the new period gives way to the last one.
    const int again = years_.indexOf(chosen);
    yearIndex_ = again >= 0 ? again : static_cast<int>(years_.size()) - 1;
    if (shown_) updateYearContext();
    if (changed) changed();
  }
}

void ReportsFormController::updateYearContext() {
  IKSDataset* ds = dataset();
  if (!ds) return;
  toolkit::WaitCursor wait;
  {
    // Both scopes live only in this inner block, so they have ended before the status line gets
    // its final state below.
    shell::DatasetProgressScope events(ds, status);
    toolkit::ServerAbortableScope abortable(app_.progress);
    const HRESULT hr = PutReportYear(ds, yearText());
    // Stopped by the user: the year's records are not selected yet (the
    // data server keeps the previous selection), so the reports run selects
    // them first.
    yearPending_ = hr == KS_E_ABORTED || (hr == S_OK && !RecalcSelection(ds));
    // An abort counts as pending and gets no error box, since the user asked for it. Any other
    // result than S_OK is reported.
    if (hr != S_OK && !yearPending_)
      app_.prompt.message(QStringLiteral("Ошибка при пересчете выборки."), toolkit::MessageKind::Error);
    // Done after an abort too, so that the captions show what the register holds now.
    updateCaptions();
  }
  if (status) {
    status->showStatus(yearPending_ ? shell::STATUS_ABORTED : shell::STATUS_READY);
    status->hideProgress();
  }
  if (changed) changed();
}

void ReportsFormController::updateCaptions() {
  IKSDataset* ds = dataset();
  if (!ds) return;
  selectionCaption_ = shell::SelectionCaption(ds);
  // Both counts stay 0 when the matrix or its context manager cannot be had, so the caption is
  // still written. Without a dataset the method has already returned and the old captions remain.
  LONG inSelection = 0;
  ComPtr<IKSMatrix> patients;
  ComPtr<IKSContextManager> contexts;
  if (ds->GetMatrix(RegisterCodes::MATRIX_PATIENTS, patients.Put()) == S_OK && patients &&
      patients->GetContextManager(contexts.Put()) == S_OK && contexts)
    contexts->GetRecordsCountInCurrent(&inSelection);
  LONG total = 0;
  if (patients) patients->GetRecordsCount(&total);
  countCaption_ = QStringLiteral("Количество: %1 из %2").arg(inSelection).arg(total);
}

StdReportRunner::Result ReportsFormController::buildReports(const std::vector<int>& ticks) {
  // An earlier stop left the year's records unselected, and reports would be calculated over the
  // previous selection. The update is tried once more; if it is stopped again, a default result is
  // returned and no report runs.
  if (yearPending_) {
    updateYearContext();
    if (yearPending_) return {};
  }
  // A new runner for each run picks up the current dataset, year and callbacks, so nothing carries
  // over from a register that has since been closed.
  StdReportRunner runner(app_.prompt, app_.progress);
  runner.population = population;
  runner.userStatistics = userStatistics;
  runner.progressTarget = status;
  runner.dataset = dataset();
  runner.yearText = yearText();
  if (status) runner.showStatus = [this](int code) { status->showStatus(code); };
  runner.showPage = showPage;
  StdReportRunner::Result result;
  {
    toolkit::WaitCursor wait;
    result = runner.run(ticks);
  }
  if (status) status->hideProgress();
  return result;
}

int ReportsFormController::execute(const std::vector<int>& ticks) {
  bool any = false;
  // A tick is any non-zero number. This test serves the run button only: the list's section
  // command calls buildReports directly and gets no message about an empty choice.
  for (int t : ticks) any = any || t;
  if (!any) {
    app_.prompt.message(QStringLiteral("Нет выбранных отчетов для построения."));
    return 0;
  }
  return buildReports(ticks).written;
}

// --- The widget ------------------------------------------------------------------------

ReportsForm::ReportsForm(shell::AppContext& app, QWidget* parent) : QWidget(parent), controller_(app) {
  setObjectName("reportsForm");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(5, 10, 4, 4);
  title_ = new QLabel(QStringLiteral("Стандартные отчеты"), this);
  title_->setAlignment(Qt::AlignCenter);
  QFont f = title_->font();
  f.setPointSize(16);
  f.setWeight(QFont::DemiBold);
  title_->setFont(f);
  title_->setStyleSheet("color: rgb(0, 0, 128);");
  title_->setMinimumHeight(30);
  layout->addWidget(title_);
  layout->addSpacing(10);
  list_ = new ReportsList(app.prompt, this);
  layout->addWidget(list_, 1);
  layout->addSpacing(10);
  selection_ = new QLabel(this);
  selection_->setObjectName("selectionCaption");
  selection_->setAlignment(Qt::AlignCenter);
  selection_->setTextFormat(Qt::PlainText);  // names of the user's selections
  count_ = new QLabel(this);
  count_->setObjectName("countCaption");
  count_->setAlignment(Qt::AlignCenter);
  count_->setTextFormat(Qt::PlainText);
  layout->addWidget(selection_);
  layout->addWidget(count_);
  auto* bar = new QHBoxLayout;
  auto* yearLabel = new QLabel(QStringLiteral("Отчетный год"), this);
  yearCombo_ = new QComboBox(this);
  yearCombo_->setObjectName("yearCombo");
  yearCombo_->setMinimumContentsLength(6);
  selectButton_ = new QPushButton(QStringLiteral("Выбрать все"), this);
  selectButton_->setObjectName("selectAll");
  clearButton_ = new QPushButton(QStringLiteral("Очистить все"), this);
  clearButton_->setObjectName("clearAll");
  run_ = new QPushButton(QStringLiteral("Выполнить"), this);
  run_->setObjectName("execute");
  bar->addWidget(yearLabel);
  bar->addWidget(yearCombo_);
  bar->addStretch(1);
  bar->addWidget(clearButton_);
  bar->addWidget(selectButton_);
  bar->addWidget(run_);
  layout->addLayout(bar);

  // Set once the combo box and labels exist, because the controller may call it from any of its
  // updates and both sync methods use those widgets.
  controller_.changed = [this] {
    syncYears();
    syncCaptions();
  };
  list_->executeSection = [this](const std::vector<int>& ticks) { controller_.buildReports(ticks); };
  connect(run_, &QPushButton::clicked, this, [this] { controller_.execute(list_->ticks().ticks()); });
  connect(clearButton_, &QPushButton::clicked, this, [this] { list_->clearAll(); });
  connect(selectButton_, &QPushButton::clicked, this, [this] { list_->selectAll(); });
  connect(yearCombo_, &QComboBox::currentIndexChanged, this, [this](int index) {
    // The signal also fires when syncYears refills the box; only a change made outside of it may
    // reach the controller.
    if (!syncing_) controller_.chooseYear(index);
  });
}

void ReportsForm::syncYears() {
  // Guards the refill: clear() reports index -1 and addItems selects entry 0, which without the
  // flag would make the controller switch to the first year.
  syncing_ = true;
  // The item by item comparison runs only when the counts are equal, so the index fits both lists.
  // An unchanged list is left alone and only the current entry is set.
  if (yearCombo_->count() != controller_.years().size() ||
      [&] {
        for (int i = 0; i < yearCombo_->count(); ++i)
          if (yearCombo_->itemText(i) != controller_.years()[i]) return true;
        return false;
      }()) {
    yearCombo_->clear();
    yearCombo_->addItems(controller_.years());
  }
  // Index -1, for an empty list of years, leaves the box without a current entry.
  yearCombo_->setCurrentIndex(controller_.yearIndex());
  syncing_ = false;
}

void ReportsForm::syncCaptions() {
  selection_->setText(controller_.selectionCaption());
  count_->setText(controller_.countCaption());
}

void ReportsForm::initialUpdate() {
  // If the form is not shown yet, this only fills the list and picks the last year; the register
  // is touched when showEvent calls setShown(true).
  controller_.fillYears();
  syncYears();
}

void ReportsForm::viewHint(unsigned hints) {
  // Ticks belong to the register they were made for, so another register starts with none.
  if (hints & shell::HINT_REGISTER_LOADED) list_->clearAll();
  controller_.viewHint(hints);
  update();
}

void ReportsForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Restoring a minimised window is a spontaneous show; the report year never left the selection
  // then, so there is nothing to put in.
  if (!event->spontaneous()) controller_.setShown(true);
}

void ReportsForm::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A minimised window hides its children spontaneously: only a switch of
  // modes takes the report year out.
  if (!event->spontaneous()) controller_.setShown(false);
}

}  // namespace analysis
