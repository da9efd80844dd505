// The demography window driven through its widgets on the offscreen
// platform: the grid shows the controller's rows with their colours, a
// figure typed into the grid's editor is stored, the navigator's commands
// and number edit move and recalculate, and "Добавить" runs the selection
// dialog, whose ticked territory values build the selection.
#include <QAbstractItemDelegate>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include "analysis/demography_form.h"
#include "com/variant.h"
#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "indicators/indicator_tree_view.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"
#include "report_fixture.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"
#include "toolkit/small_controls.h"

using namespace analysis;
using reporttest::Var;

namespace {

// Adds `text` as a value of `variable` and returns the code the server gave it. Tests need that
// code because selection formulas name values by code, as in "@15{7}" for a value with code 7.
LONG AddValue(IKSDataset* ds, LONG variable, const char16_t* text) {
  LONG code = 0;
  Var(ds, 1, variable)->AddValue(_variant_t(text), &code);
  return code;
}

// The value rows under the indicator row of variable `code`.
std::vector<int> ValueRows(const indicators::IndicatorTree& tree, LONG code) {
  // Scans the flat row list for the first row whose variable has the wanted code. Rows without a
  // variable, such as headings, are skipped. The result holds row numbers of the same tree, ready
  // for toggleCheck, and is empty when the variable has no row, so a caller that takes [0] must
  // have added a value first.
  for (int r = 0; r < tree.rowCount(); ++r) {
    IKSVariable* v = tree.item(r).variable();
    LONG c = 0;
    if (v && v->GetCode(&c) == S_OK && c == code) return tree.children(r);
  }
  return {};
}

}  // namespace

// QTest runs init and cleanup around each test slot, so every test starts from its own new
// register with a single table, and no test relies on what another one stored.
class tst_DemographyForm : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void gridShowsTheTable();
  void typingAFigureAndRecalculating();
  void navigator();
  void selectionDialogBuildsTheSelection();
  void addThroughTheDialog();

 private:
  IKSDataset* ds() { return app_->document->dataset(); }

  toolkit::ScriptedPrompt prompt_;
  shell::RecordingLauncher launcher_;
  std::unique_ptr<shell::AppContext> app_;
  // Built from `*app_`, so it is declared after it and is destroyed first.
  std::unique_ptr<DemographyForm> form_;
};

void tst_DemographyForm::init() {
  // The prompt is a member that outlives a single test. Without this reset, messages from an
  // earlier test would spoil the checks on the message list.
  prompt_ = toolkit::ScriptedPrompt{};
  app_ = std::make_unique<shell::AppContext>(prompt_, launcher_);
  QCOMPARE(shell::CreateServerSession(shell::kServerLibrary, app_->session.Put()), S_OK);
  app_->makeDocument();
  QVERIFY(app_->document->newRegister());
  form_ = std::make_unique<DemographyForm>(*app_);
  form_->resize(700, 600);
  form_->show();
  form_->activateWindow();
  // The tests find the cell editor through QApplication::focusWidget(), which gives nothing useful
  // until the window is active.
  QVERIFY(QTest::qWaitForWindowActive(form_.get()));
  form_->initialUpdate();
}

void tst_DemographyForm::cleanup() {
  form_.reset();
  app_.reset();
}

void tst_DemographyForm::gridShowsTheTable() {
  PopulationGridModel* model = form_->model();
  QCOMPARE(model->rowCount(), 70);
  QCOMPARE(model->columnCount(), 3);
  QCOMPARE(model->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Показатели"));
  QCOMPARE(model->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Данные"));
  // Model rows count from 0 while the first column shows codes from 1, so row index 4 shows 5.
  QCOMPARE(model->index(4, 0).data().toInt(), 5);
  QCOMPARE(model->index(1, 1).data().toString(), QString("Население всего (тыс.)"));
  QCOMPARE(model->index(1, 1).data(Qt::ToolTipRole).toString(), QString("Население всего (тыс.)"));
  QCOMPARE(model->index(0, 2).data().toString(), QString("Вся база данных"));
  // Group totals red, band totals blue, the rest black on light yellow.
  auto colour = [model](int row, int role) { return model->index(row - 1, 1).data(role).value<QBrush>().color(); };
  // The lambda takes the row number as shown and subtracts 1: colour(2, ...) reads model row 1,
  // the total population.
  QCOMPARE(colour(2, Qt::ForegroundRole), QColor(255, 0, 0));
  QCOMPARE(colour(26, Qt::ForegroundRole), QColor(255, 0, 0));
  QCOMPARE(colour(8, Qt::ForegroundRole), QColor(0, 0, 255));
  QCOMPARE(colour(68, Qt::ForegroundRole), QColor(0, 0, 255));
  QCOMPARE(colour(3, Qt::ForegroundRole), QColor(Qt::black));
  QCOMPARE(colour(3, Qt::BackgroundRole), QColor(255, 255, 220));
  // Table 1 is in use: its name row in white on dark cyan.
  QCOMPARE(colour(1, Qt::BackgroundRole), QColor(64, 128, 128));
  QCOMPARE(model->index(0, 2).data(Qt::ForegroundRole).value<QBrush>().color(), QColor(Qt::white));
  // In the same row the data column accepts edits and the name column does not.
  QVERIFY(model->flags(model->index(3, 2)) & Qt::ItemIsEditable);
  QVERIFY(!(model->flags(model->index(3, 1)) & Qt::ItemIsEditable));
  QCOMPARE(form_->countLabel()->text(), QString("Количество таблиц: 1"));
  QCOMPARE(form_->navigator()->edit()->text(), QString("1"));
  QCOMPARE(form_->action("firstTable")->toolTip(), QString("Первая демографическая таблицa"));
  QCOMPARE(form_->action("setForCalculations")->statusTip(), QString("Установить для расчетов"));
}

void tst_DemographyForm::typingAFigureAndRecalculating() {
  PopulationGrid* grid = form_->grid();
  const QModelIndex total = form_->model()->index(1, 2);
  grid->setCurrentIndex(total);
  grid->edit(total);
  // Opening the editor gives it the focus, which is how the test gets hold of a widget the
  // delegate creates itself.
  auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  QVERIFY(editor);
  editor->selectAll();
  QTest::keyClicks(editor, "2500.5");
  QTest::keyClick(editor, Qt::Key_Return);  // the editor commits from the event loop
  // The figure is typed with a point and shown with a comma. QTRY_COMPARE keeps the event loop
  // running until the queued commit has reached the model.
  QTRY_COMPARE(total.data().toString(), QString("2500,5"));
  _variant_t v;
  // Reads past the form to the dataset: record 1 must hold a double, not the typed text.
  Var(ds(), 100, 2)->GetData(1, &v);
  QCOMPARE(v.vt, VT_R8);
  QCOMPARE(v.dblVal, 2500.5);
  form_->action("recalcConstants")->trigger();
  QCOMPARE(form_->model()->index(2, 2).data().toString(), QString("1172,735"));  // Round3(2500.5 x 0.469), half up
  // Establishes that the list is still empty, so the single message expected below can only come
  // from the refused text.
  QVERIFY(prompt_.messages.empty());
  // A text the server does not take: the message, and the cell as it was.
  grid->edit(total);
  editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  QVERIFY(editor);
  editor->selectAll();
  // The text is inserted directly because QTest::keyClicks works through Latin-1 key codes, which
  // have no Cyrillic letters.
  editor->insert("много");
  QTest::keyClick(editor, Qt::Key_Return);
  QTRY_COMPARE(prompt_.messageTexts(), QStringList({"Ошибка при вводе данных."}));
  QCOMPARE(total.data().toString(), QString("2500,5"));
}

void tst_DemographyForm::navigator() {
  ComPtr<IKSMatrix> population;
  ds()->GetMatrix(RegisterCodes::MATRIX_POPULATION, population.Put());
  // The records go straight into the matrix, behind the form's back. The lastTable command
  // therefore has to pick up the new count of 3 by itself.
  population->AddNewRecord();
  population->AddNewRecord();
  Var(ds(), 100, 1)->SetData(2, _variant_t(u"Вторая"));
  form_->action("lastTable")->trigger();
  QCOMPARE(form_->navigator()->edit()->text(), QString("3"));
  QCOMPARE(form_->countLabel()->text(), QString("Количество таблиц: 3"));
  form_->action("previousTable")->trigger();
  QCOMPARE(form_->model()->index(0, 2).data().toString(), QString("Вторая"));
  // Not in use: the name row keeps its colours.
  QCOMPARE(form_->model()->index(0, 1).data(Qt::BackgroundRole).value<QBrush>().color(), QColor(255, 255, 220));
  form_->action("setForCalculations")->trigger();
  QCOMPARE(app_->document->populationRecord(), 2);
  QCOMPARE(form_->model()->index(0, 1).data(Qt::BackgroundRole).value<QBrush>().color(), QColor(64, 128, 128));
  // A number typed into the navigator, Enter.
  QLineEdit* edit = form_->navigator()->edit();
  edit->setFocus();
  // The edit still holds the number of the table shown, so the typed 1 has to replace it rather
  // than be added to its digits.
  edit->selectAll();
  QTest::keyClicks(edit, "1");
  QTest::keyClick(edit, Qt::Key_Return);
  QCOMPARE(form_->controller().currentTable(), 1);
  // From table 1, two steps lead to table 3, which is then deleted. Table 2 is in use and stands
  // before the deleted one, so its number stays 2.
  form_->action("nextTable")->trigger();
  form_->action("nextTable")->trigger();
  form_->action("deleteTable")->trigger();
  QCOMPARE(form_->countLabel()->text(), QString("Количество таблиц: 2"));
  QCOMPARE(app_->document->populationRecord(), 2);
  // The register closes: the form empties and the navigator is disabled.
  form_->onViewHint(shell::HINT_REGISTER_CLOSING);
  QCOMPARE(form_->model()->rowCount(), 0);
  QVERIFY(!form_->navigator()->isEnabled());
  QCOMPARE(form_->countLabel()->text(), QString());
}

void tst_DemographyForm::selectionDialogBuildsTheSelection() {
  const LONG subject = AddValue(ds(), 13, u"Область");
  const LONG east = AddValue(ds(), 15, u"Восточный");
  // This district's code is not kept: it stays unticked and must not appear in the formula.
  AddValue(ds(), 15, u"Южный");
  const LONG west = AddValue(ds(), 15, u"Западный");
  PopulationSelectionDialog dialog(ds(), 10);
  QCOMPARE(dialog.windowTitle(), QString("Создание демографической выборки"));
  indicators::IndicatorTreeView* tree = dialog.tree();
  // Parent -1 stands for the top level, which has one heading row with three rows under it.
  QCOMPARE(tree->tree().children(-1).size(), size_t(1));
  QCOMPARE(tree->tree().row(tree->tree().children(-1)[0]).text, QString("Демографические показатели"));
  QCOMPARE(tree->tree().children(tree->tree().children(-1)[0]).size(), size_t(3));
  const std::vector<int> districts = ValueRows(tree->tree(), 15);
  QCOMPARE(districts.size(), size_t(3));
  // The ticks are made in reverse, the last district first and the subject at the end. The formula
  // expected below still follows the order of the tree, so the order of ticking must not matter.
  // Value rows stand in the order they were added, which makes districts[2] "Западный".
  tree->toggleCheck(districts[2]);
  tree->toggleCheck(districts[0]);
  tree->toggleCheck(ValueRows(tree->tree(), 13)[0]);
  dialog.accept();
  QCOMPARE(dialog.result(), int(QDialog::Accepted));
  // Values of one indicator are alternatives, separated by commas in the formula and by "или" in
  // the description. Different indicators are combined with "&" and "И".
  QCOMPARE(dialog.selection().formula, QString("@13{%1} & @15{%2,%3}").arg(subject).arg(east).arg(west));
  QCOMPARE(dialog.selection().description,
           QString("Субъект федерации(Область) И Район (округ)(Восточный или Западный)"));
  // Nothing ticked: an empty selection.
  PopulationSelectionDialog empty(ds(), 10);
  // A second dialog over the same dataset starts without the ticks of the first, and accepting it
  // yields an empty formula, which callers can tell from a real selection.
  empty.accept();
  QVERIFY(empty.selection().formula.isEmpty());
}

void tst_DemographyForm::addThroughTheDialog() {
  // The value must exist before the dialog opens, since the callback ticks the first value row of
  // variable 15.
  const LONG east = AddValue(ds(), 15, u"Восточный");
  bool seen = false;
  // The look at the dialog goes with the test's locals when no dialog came.
  QObject context;
  // Must be queued before the action is triggered: the trigger does not return while the modal
  // dialog is open, so the callback has to run inside the dialog's own event loop, where it ticks
  // a value and closes the dialog.
  QTimer::singleShot(0, &context, [&seen] {
    auto* dialog = qobject_cast<PopulationSelectionDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    seen = true;
    dialog->tree()->toggleCheck(ValueRows(dialog->tree()->tree(), 15)[0]);
    dialog->accept();
  });
  form_->action("addTable")->trigger();
  // Tells a dialog that never appeared apart from one that gave a wrong result.
  QVERIFY(seen);
  QCOMPARE(form_->countLabel()->text(), QString("Количество таблиц: 2"));
  // The new table is added at the end and becomes the one shown; its name row takes the
  // selection's description.
  QCOMPARE(form_->navigator()->edit()->text(), QString("2"));
  QCOMPARE(form_->model()->index(0, 2).data().toString(), QString("Район (округ)(Восточный)"));
  _variant_t code;
  // Variable 71 of the new record holds the code of the selection the table belongs to, stored as
  // a 32-bit integer.
  Var(ds(), 100, 71)->GetData(2, &code);
  QCOMPARE(code.vt, VT_I4);
  QVERIFY(prompt_.messages.empty());
  Q_UNUSED(east);
}

// Supplies main() with the application object the widgets need. The .moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(tst_DemographyForm)
#include "demography_form_test.moc"
