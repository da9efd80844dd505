// The reports form and its list on the offscreen platform, over a generated
// register loaded by the document: the report year in the combination only
// while the form is shown, the years of the period, the ticks of the
// sectioned list, "Выполнить" and the section's run.
#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QTimer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include "analysis/report_definitions.h"
#include "analysis/reports_form.h"
#include "analysis/reports_list.h"
#include "document/app_context.h"
#include "document/launcher.h"
#include "document/register_document.h"
#include "document/status_line.h"
#include "ks_client/objects.h"
#include "ks_client/values.h"
#include "report_fixture.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"
#include "toolkit/prompt_service.h"

using namespace analysis;

namespace {

// The status bar's view; with `stop`, Ctrl+Break comes with the first
// position the bar shows.
struct StoppingStatusView : shell::StatusView {
  explicit StoppingStatusView(toolkit::ProgressController& progress) : progress(progress) {}
  void setStatusText(const QString&) override {}
  void setPeriodPaneVisible(bool) override {}
  void showProgressBar(int, int) override {}
  void setProgressBarValue(int) override {
    if (stop) progress.requestAbort();
  }
  void hideProgressBar() override {}
  toolkit::ProgressController& progress;
  bool stop = true;
};

LONG YearlyInSelection(IKSDataset* ds) {
  ComPtr<IKSContextManager> cm;
  ks_client::Matrix(ds, RegisterCodes::MATRIX_DYNAMICS)->GetContextManager(cm.Put());
  LONG n = -1;
  cm->GetRecordsCountInCurrent(&n);
  return n;
}

}  // namespace

class tst_ReportsForm : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void reportYearOnlyWhileShown();
  void anotherYearChangesTheContext();
  void viewingTheFormLeavesTheRegisterUnmodified();
  void sectionsExpandCollapseAndClearTheirTicks();
  void selectAllAndClearAll();
  void sectionRunNeedsATickInThatSection();
  void executeRunsTheTickedReportsIntoOnePage();
  void executeWithoutTicksOnlySays();
  void rowsAreAtLeastTwoLinesHigh();
  void spaceTogglesTheCaretRow();
  void sectionMenuOnlyOnExpandedSections();
  void aYearStoppedIsSelectedByTheNextRun();

 private:
  QString yearFormula();
  bool yearCurrent();
  void clickRow(int row);

  QTemporaryDir dir_;
  QString register_;
  toolkit::ScriptedPrompt prompt_;
  shell::RecordingLauncher launcher_;
  std::unique_ptr<shell::AppContext> app_;
  std::unique_ptr<ReportsForm> form_;
  QStringList pages_;
};

void tst_ReportsForm::initTestCase() {
  register_ = dir_.filePath("register.ks");
  reporttest::GeneratedRegister r = reporttest::MakeRegister(300, 5, register_);
  QVERIFY(r.dataset);
}

void tst_ReportsForm::init() {
  prompt_ = toolkit::ScriptedPrompt{};
  app_ = std::make_unique<shell::AppContext>(prompt_, launcher_);
  QCOMPARE(shell::CreateServerSession(shell::kServerLibrary, app_->session.Put()), S_OK);
  app_->settings.isDoublesCheck = false;
  app_->makeDocument();
  QVERIFY(app_->document->loadRegister(register_, nullptr, false));
  prompt_.messages.clear();
  form_ = std::make_unique<ReportsForm>(*app_);
  form_->controller().showPage = [this](const QString& body) { pages_ << body; };
  pages_.clear();
  form_->resize(800, 600);
  form_->show();
  form_->initialUpdate();
  QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
}

void tst_ReportsForm::cleanup() {
  form_.reset();
  app_.reset();
}

QString tst_ReportsForm::yearFormula() {
  ComPtr<IKSContextManager> cm;
  ks_client::Matrix(app_->document->dataset(), RegisterCodes::MATRIX_DYNAMICS)->GetContextManager(cm.Put());
  BSTR name = nullptr, formula = nullptr;
  LONG flags = 0;
  cm->GetContext(12, &name, &formula, &flags, nullptr);
  QString f = shell::FromBstr(formula);
  SysFreeString(name);
  SysFreeString(formula);
  return f;
}

bool tst_ReportsForm::yearCurrent() {
  ComPtr<IKSContextManager> cm;
  ks_client::Matrix(app_->document->dataset(), RegisterCodes::MATRIX_DYNAMICS)->GetContextManager(cm.Put());
  LONG in = 0;
  cm->IsContextInCurrent(12, &in);
  return in != 0;
}

void tst_ReportsForm::clickRow(int row) {
  ReportsList* list = form_->list();
  const QRect r = list->visualRect(list->model()->index(row, 0));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
}

void tst_ReportsForm::reportYearOnlyWhileShown() {
  auto* combo = form_->findChild<QComboBox*>("yearCombo");
  QVERIFY(combo);
  QVERIFY(combo->count() > 0);
  QCOMPARE(combo->count(), app_->periodEnd - app_->periodStart + 1);
  QCOMPARE(combo->currentText(), QString::number(app_->periodEnd));
  QCOMPARE(yearFormula(), "@1=" + QString::number(app_->periodEnd));
  QVERIFY(yearCurrent());
  auto* count = form_->findChild<QLabel*>("countCaption");
  QVERIFY(count->text().startsWith(QStringLiteral("Количество: ")));
  QVERIFY(count->text().endsWith(QStringLiteral(" из 300")));
  form_->hide();
  QVERIFY(!yearCurrent());
  form_->show();
  QVERIFY(yearCurrent());
}

void tst_ReportsForm::anotherYearChangesTheContext() {
  auto* combo = form_->findChild<QComboBox*>("yearCombo");
  QVERIFY(combo->count() >= 2);
  combo->setCurrentIndex(0);
  QCOMPARE(form_->controller().yearText(), QString::number(app_->periodStart));
  QCOMPARE(yearFormula(), "@1=" + QString::number(app_->periodStart));
  QVERIFY(yearCurrent());
}

// The report year is a state of the view, not of the register: showing the
// form, choosing other years and leaving it leave a register just loaded
// unmodified (closing asks nothing); a real edit still counts.
void tst_ReportsForm::viewingTheFormLeavesTheRegisterUnmodified() {
  // The register as saved with the form hidden (the load applied the
  // observation period, which the generated file did not hold yet).
  form_->hide();
  const QString saved = dir_.filePath("saved.ks");
  QCOMPARE(app_->document->dataset()->Save(shell::ToBstr(saved).GetBSTR()), S_OK);
  QVERIFY(!app_->document->isModified());
  const QString stored = yearFormula();
  form_->show();
  QVERIFY(yearCurrent());
  auto* combo = form_->findChild<QComboBox*>("yearCombo");
  QVERIFY(combo->count() >= 2);
  combo->setCurrentIndex(0);
  QCOMPARE(yearFormula(), "@1=" + QString::number(app_->periodStart));
  // Closing now asks nothing; the form keeps its year.
  QVERIFY(app_->document->canClose());
  QVERIFY(prompt_.questions.isEmpty());
  QVERIFY(yearCurrent());
  QCOMPARE(yearFormula(), "@1=" + QString::number(app_->periodStart));
  combo->setCurrentIndex(1);
  form_->hide();
  QVERIFY(!yearCurrent());
  QCOMPARE(yearFormula(), stored);
  QVERIFY(!app_->document->isModified());
  form_->show();
  form_->hide();
  QVERIFY(!app_->document->isModified());

  // A real edit: a card's address. It counts, with the form shown or not,
  // and a save while the form is shown writes the register's own year.
  ComPtr<IKSVariable> address;
  ks_client::Matrix(app_->document->dataset(), RegisterCodes::MATRIX_PATIENTS)
      ->GetVariable(RegisterCodes::PAT_STREET_ADDRESS, address.Put());
  QCOMPARE(address->SetData(1, ks_client::Text("ул. Новая, 1")), S_OK);
  QVERIFY(app_->document->isModified());
  form_->show();
  combo->setCurrentIndex(0);
  prompt_.answers = {toolkit::Answer::Cancel};
  QVERIFY(!app_->document->canClose());
  QCOMPARE(prompt_.questions.size(), 1);
  QVERIFY(yearCurrent());
  QVERIFY(app_->document->save());
  QVERIFY(yearCurrent());
  QCOMPARE(yearFormula(), "@1=" + QString::number(app_->periodStart));
  form_->hide();
  QVERIFY(!app_->document->isModified());
  QCOMPARE(yearFormula(), stored);
}

void tst_ReportsForm::sectionsExpandCollapseAndClearTheirTicks() {
  ReportsList* list = form_->list();
  QCOMPARE(list->count(), kSectionCount);
  clickRow(1);  // section 2: reports 21-23
  QCOMPARE(list->count(), kSectionCount + 3);
  QCOMPARE(list->item(2)->data(Qt::UserRole).toInt(), 21);
  clickRow(3);  // report 22
  QVERIFY(list->ticks().isChecked(22));
  clickRow(1);  // collapsed again: its ticks are gone
  QCOMPARE(list->count(), kSectionCount);
  QVERIFY(!list->ticks().anyTicked());
  clickRow(1);
  QVERIFY(!list->ticks().isChecked(22));
}

void tst_ReportsForm::selectAllAndClearAll() {
  QTest::mouseClick(form_->findChild<QPushButton*>("selectAll"), Qt::LeftButton);
  ReportsList* list = form_->list();
  QCOMPARE(list->count(), kSectionCount + kReportCount);
  for (int n = 1; n <= kReportCount; ++n) QVERIFY(list->ticks().isChecked(n));
  QTest::mouseClick(form_->findChild<QPushButton*>("clearAll"), Qt::LeftButton);
  QCOMPARE(list->count(), kSectionCount);
  QVERIFY(!list->ticks().anyTicked());
}

void tst_ReportsForm::sectionRunNeedsATickInThatSection() {
  ReportsList* list = form_->list();
  clickRow(1);   // section 2 expanded
  clickRow(2);   // report 21 ticked
  const int sectionRow = 14;  // section 12, after the three rows of section 2
  clickRow(sectionRow);
  QVERIFY(list->ticks().isExpanded(12));
  list->runSectionCommand(sectionRow, ReportsListModel::SECTION_EXECUTE);
  QCOMPARE(prompt_.messageTexts(), QStringList{QStringLiteral("В разделе нет выбранных отчетов для построения.")});
  QVERIFY(pages_.isEmpty());
  // Selecting the section ticks its reports; its run shows them alone.
  list->runSectionCommand(sectionRow, ReportsListModel::SECTION_SELECT);
  for (int n = 71; n <= 77; ++n) QVERIFY(list->ticks().isChecked(n));
  list->runSectionCommand(sectionRow, ReportsListModel::SECTION_EXECUTE);
  QCOMPARE(pages_.size(), 1);
  QVERIFY(pages_[0].contains(QStringLiteral("Таблица 71</div>")));
  QVERIFY(!pages_[0].contains(QStringLiteral("Таблица 21</div>")));
  list->runSectionCommand(sectionRow, ReportsListModel::SECTION_CLEAR);
  QVERIFY(!list->ticks().isChecked(71));
  QVERIFY(list->ticks().isChecked(21));
}

void tst_ReportsForm::executeRunsTheTickedReportsIntoOnePage() {
  clickRow(0);  // section 1
  clickRow(8);  // report 8
  clickRow(18); // report 18
  QTest::mouseClick(form_->findChild<QPushButton*>("execute"), Qt::LeftButton);
  QVERIFY2(prompt_.messages.empty(), prompt_.messages.empty() ? "" : qPrintable(prompt_.messages[0].text));
  QCOMPARE(pages_.size(), 1);
  QCOMPARE(pages_[0].count(QStringLiteral("<div class=clsTableNumber>")), 2);
  QVERIFY(pages_[0].indexOf(QStringLiteral("Таблица 8</div>")) < pages_[0].indexOf(QStringLiteral("Таблица 18</div>")));
  QVERIFY(pages_[0].contains(QStringLiteral("Отчетный год: ") + QString::number(app_->periodEnd)));
  // The report year is still the only change of the combination.
  QVERIFY(yearCurrent());
}

void tst_ReportsForm::executeWithoutTicksOnlySays() {
  QTest::mouseClick(form_->findChild<QPushButton*>("execute"), Qt::LeftButton);
  QCOMPARE(prompt_.messageTexts(), QStringList{QStringLiteral("Нет выбранных отчетов для построения.")});
  QVERIFY(pages_.isEmpty());
}

void tst_ReportsForm::rowsAreAtLeastTwoLinesHigh() {
  ReportsList* list = form_->list();
  clickRow(9);  // section 10: one report with a short title
  const QFontMetrics fm(list->font());
  for (int row = 0; row < list->count(); ++row)
    QVERIFY(list->visualItemRect(list->item(row)).height() >= 2 * fm.height() + 5);
  // The longest titles wrap to more lines.
  list->selectAll();
  QCoreApplication::processEvents();
  int tallest = 0;
  for (int row = 0; row < list->count(); ++row)
    tallest = std::max(tallest, list->visualItemRect(list->item(row)).height());
  QVERIFY(tallest > 2 * fm.height() + 5);
}

void tst_ReportsForm::spaceTogglesTheCaretRow() {
  ReportsList* list = form_->list();
  clickRow(4);  // section 5: report 40
  list->setFocus();
  list->setCurrentRow(5);
  QTest::keyClick(list, Qt::Key_Space);
  QVERIFY(list->ticks().isChecked(40));
  QVERIFY(list->ticks().keyboard());
  QTest::keyClick(list, Qt::Key_Space);
  QVERIFY(!list->ticks().isChecked(40));
}

// The right button opens the section's menu on an expanded section only; its
// first command ticks the whole section.
void tst_ReportsForm::sectionMenuOnlyOnExpandedSections() {
  ReportsList* list = form_->list();
  // The menu opens in the handler of the press, in a loop of its own: the
  // watch reads it there and closes it. The press is sent at once and
  // returns only once a menu it opened has closed, so a row without a menu
  // is told by the press alone, not by a wait.
  auto rightClick = [&](int row, bool choose) {
    QStringList shown;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, &watch, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!menu) return;
      for (QAction* a : menu->actions()) shown << a->text();
      if (choose) menu->actions().at(0)->trigger();
      menu->close();
    });
    watch.start();
    QTest::mouseClick(list->viewport(), Qt::RightButton, {}, list->visualRect(list->model()->index(row, 0)).center());
    watch.stop();
    return shown;
  };
  QVERIFY(rightClick(0, false).isEmpty());  // a collapsed section
  QVERIFY(!QApplication::activePopupWidget());
  clickRow(0);
  QVERIFY(rightClick(1, false).isEmpty());  // a report row
  QVERIFY(!QApplication::activePopupWidget());
  QVERIFY(!list->ticks().isChecked(1));
  const QStringList menu = rightClick(0, true);
  QCOMPARE(menu, (QStringList{QStringLiteral("Выбрать весь раздел"), QStringLiteral("Очистить все в разделе"),
                              QStringLiteral("Выполнить из раздела")}));
  for (int n = 1; n <= 20; ++n) QVERIFY(list->ticks().isChecked(n));
  QVERIFY(!list->ticks().isChecked(21));
}

QTEST_MAIN(tst_ReportsForm)
// Ctrl+Break while the year chosen is being selected: the stop in the status
// line and no error; the yearly records of the year before stay selected
// until "Выполнить", which selects the year chosen before its reports.
void tst_ReportsForm::aYearStoppedIsSelectedByTheNextRun() {
  IKSDataset* ds = app_->document->dataset();
  auto* combo = form_->findChild<QComboBox*>("yearCombo");
  QVERIFY(combo->count() >= 2);
  combo->setCurrentIndex(0);
  const LONG first = YearlyInSelection(ds);
  combo->setCurrentIndex(1);
  const LONG second = YearlyInSelection(ds);
  QVERIFY(first != second);

  StoppingStatusView view(app_->progress);
  shell::StatusLine line(app_->progress, view);
  form_->controller().status = &line;
  // The status line and its view are this test's: the form and the
  // progress let go of them however the test ends.
  const auto detach = qScopeGuard([this] {
    form_->controller().status = nullptr;
    app_->progress.setView(nullptr);
  });
  combo->setCurrentIndex(0);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QCOMPARE(line.text(), shell::StatusText(shell::STATUS_ABORTED));
  QCOMPARE(YearlyInSelection(ds), second);

  // Stopped again at the start of the run: no reports.
  clickRow(0);
  clickRow(8);
  QCOMPARE(form_->controller().execute(form_->list()->ticks().ticks()), 0);
  QVERIFY(pages_.isEmpty());
  QCOMPARE(line.text(), shell::StatusText(shell::STATUS_ABORTED));

  view.stop = false;
  QCOMPARE(form_->controller().execute(form_->list()->ticks().ticks()), 1);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QCOMPARE(YearlyInSelection(ds), first);
  QCOMPARE(pages_.size(), 1);
  QVERIFY(pages_[0].contains(QStringLiteral("Отчетный год: ") + QString::number(app_->periodStart)));
  form_->controller().status = nullptr;
}

#include "reports_form_test.moc"
