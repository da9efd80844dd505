// The indicator editing mode's window: each control forwards to the
// controller and the controls show what the controller says. What the
// actions decide and write is tested on the controller (dict_controller_test).
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "common/modes_hints_rights.h"
#include "indicators/dict_form.h"
#include "ks_interfaces/ks_enums.h"
#include "register_fixture.h"
#include "schema/register_codes.h"
#include "toolkit/prompt_service.h"

using namespace indicators;

namespace {

// Finds the row by code alone and returns -1 if there is none. The matrix is not compared, so with
// equal codes in two matrices the first row in the tree wins.
int RowOfVariable(const IndicatorTree& tree, long code) {
  for (int r = 0; r < tree.rowCount(); ++r) {
    if (tree.row(r).removed) continue;
    IKSVariable* v = tree.item(r).variable();
    com::LONG c = 0;
    if (v && v->GetCode(&c) == S_OK && c == code) return r;
  }
  return -1;
}

// Types text that QTest::keyClicks can't (it takes ASCII only).
void TypeText(QWidget* w, const QString& text) {
  // Sends one click event per character, with the character as the event's text and no real key.
  // The line edit inserts the text, so Cyrillic letters work too.
  for (QChar c : text) QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// Chooses an item of a combo as the user does (the signal a programmatic
// change does not send).
void Choose(QComboBox* combo, int index) {
  // The index is set before the signal goes out, so a slot that reads the combos already sees the
  // new choice.
  combo->setCurrentIndex(index);
  emit combo->activated(index);
}

}  // namespace

// Each test gets its own register and its own visible window. The controls are driven by real
// mouse and key events where possible, and the results are read from the widgets, from the
// window's controller and from the register.
class tst_DictForm : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void clickOnARowShowsItsIndicator();
  void newButtonLeavesTheNameReadyForTyping();
  void typingMovesTheRowAndReturnRenames();
  void combosAndChangeTypeForward();
  void refusalIsShownAndTheRealTypeComesBack();
  void deleteButtonAsksAndFocusesTheList();
  void valuesButtonRunsTheDialogAndRefreshes();
  void closingHintEmptiesTheLists();

 private:
  // Clicks the row of indicator code of matrix 1, opening its partition.
  void clickRow(long code);
  // Returns a pointer without ownership, or null if the code does not exist. It is good only as
  // long as the indicator stays in the loaded register.
  IKSVariable* variable(long code);

  QTemporaryDir dir_;
  QString base_;
  ComPtr<IKSSession> session_;
  ComPtr<IKSDataset> dataset_;
  // Supplies the answers to the window's questions and records its messages, so no modal box stops
  // the test.
  toolkit::ScriptedPrompt prompt_;
  std::vector<unsigned> hints_;
  std::function<void(IKSVariable*, const QString&, int)> valuesDialog_;
  std::unique_ptr<DictForm> form_;
  // Both lists' models are checked through every change the window makes.
  std::unique_ptr<QAbstractItemModelTester> indicatorRows_;
  std::unique_ptr<QAbstractItemModelTester> valueRows_;
};

void tst_DictForm::initTestCase() {
  base_ = dir_.filePath("base.ks");
  QVERIFY(SaveEditingRegister(base_));
  session_ = ks_client::CreateSession(TESSEL_PATH);
}

void tst_DictForm::init() {
  prompt_ = toolkit::ScriptedPrompt{};
  hints_.clear();
  valuesDialog_ = nullptr;
  QCOMPARE(session_->AddDataset(nullptr, dataset_.Put()), S_OK);
  QCOMPARE(dataset_->Load(ks_client::Bstr(base_.toStdString())), S_OK);
  DictFormHost host;
  host.dataset = [this] { return dataset_.Get(); };
  // The tests here run with rights 0, under which adding and the editing of own indicators are
  // open. The limits set by other rights are covered on the controller.
  host.userRights = [] { return 0; };
  host.sendHint = [this](unsigned h) { hints_.push_back(h); };
  host.runValuesDialog = [this](IKSVariable* v, const QString& name, int rights) {
    if (valuesDialog_) valuesDialog_(v, name, rights);
  };
  form_ = std::make_unique<DictForm>(prompt_, host);
  using Tester = QAbstractItemModelTester;
  // The model testers are attached before initialUpdate(), so the first filling of the lists is
  // already checked. A broken model signal is reported as a test failure.
  indicatorRows_ = std::make_unique<Tester>(form_->indicatorList()->model(), Tester::FailureReportingMode::QtTest);
  valueRows_ = std::make_unique<Tester>(form_->valuesList()->model(), Tester::FailureReportingMode::QtTest);
  form_->resize(700, 500);
  form_->show();
  // Keyboard focus exists only in an active window. Without this step and the wait after it, the
  // checks on focusWidget() could not hold.
  QApplication::setActiveWindow(form_.get());
  QVERIFY(QTest::qWaitForWindowActive(form_.get()));
  form_->initialUpdate();
}

void tst_DictForm::cleanup() {
  // The testers watch models that belong to the window, so they go before it. The window in turn
  // goes before the register whose indicators it shows.
  indicatorRows_.reset();
  valueRows_.reset();
  form_.reset();
  if (dataset_) session_->RemoveDataset(dataset_.Get());
  dataset_.Reset();
}

IKSVariable* tst_DictForm::variable(long code) {
  ComPtr<IKSMatrix> m;
  ComPtr<IKSVariable> v;
  if (dataset_->GetMatrix(RegisterCodes::MATRIX_PATIENTS, m.Put()) == S_OK) m->GetVariable(code, v.Put());
  return v.Get();  // the register keeps it
}

void tst_DictForm::clickRow(long code) {
  IndicatorTreeView* list = form_->indicatorList();
  int row = RowOfVariable(list->tree(), code);
  QVERIFY(row >= 0);
  // A row under a closed partition has no place on the screen and its rectangle would be empty.
  // The partition is opened first and the row scrolled into view, so that the click at its centre
  // lands on it.
  list->expandRow(list->tree().row(row).parent);
  QModelIndex index = list->indexOfRow(row);
  list->scrollTo(index);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
  // Confirms that the click hit the intended row, before a test goes on to judge the details shown
  // for it.
  QCOMPARE(list->selectedRow(), row);
}

void tst_DictForm::clickOnARowShowsItsIndicator() {
  // A standard dictionary: shown, locked, its values listed.
  clickRow(9);
  QCOMPARE(form_->controller().selectedVariable(), variable(9));
  QCOMPARE(form_->nameEdit()->text(), form_->controller().details().name);
  QVERIFY(!form_->nameEdit()->text().isEmpty());
  QCOMPARE(form_->listCombo()->currentText(), QStringLiteral("Да"));
  QCOMPARE(form_->choiceCombo()->currentText(), QStringLiteral("Один"));
  // The element type is spelled out because the controls are of different classes, and a plain
  // braced list of them has no common type to deduce.
  for (QWidget* w : std::initializer_list<QWidget*>{form_->nameEdit(), form_->typeCombo(), form_->listCombo(),
                                                    form_->choiceCombo(), form_->deleteButton(),
                                                    form_->changeTypeButton()})
    QVERIFY(!w->isEnabled());
  // Being standard locks the definition of the dictionary but not its values, so the list and its
  // button stay open.
  QVERIFY(form_->valuesButton()->isEnabled());
  QVERIFY(form_->valuesList()->isEnabled());
  QVERIFY(form_->valuesList()->model()->rowCount() > 0);
  // The own dictionary: open to editing.
  clickRow(150);
  QCOMPARE(form_->nameEdit()->text(), QStringLiteral("Запертый"));
  QCOMPARE(form_->choiceCombo()->currentText(), QStringLiteral("Много"));
  for (QWidget* w : std::initializer_list<QWidget*>{form_->nameEdit(), form_->typeCombo(), form_->listCombo(),
                                                    form_->choiceCombo(), form_->deleteButton()})
    QVERIFY(w->isEnabled());
  // The own indicator may be retyped, but no other type has been chosen yet.
  QVERIFY(!form_->changeTypeButton()->isEnabled());
  QCOMPARE(form_->valuesList()->model()->rowCount(), 0);
}

void tst_DictForm::newButtonLeavesTheNameReadyForTyping() {
  QTest::mouseClick(form_->newButton(), Qt::LeftButton);
  IKSVariable* added = form_->controller().selectedVariable();
  QVERIFY(added);
  QCOMPARE(form_->indicatorList()->tree().item(form_->indicatorList()->selectedRow()).variable(), added);
  QCOMPARE(form_->nameEdit()->text(), QStringLiteral("Новый показатель1"));
  // The whole name is selected, so the first key typed replaces the suggested name. The typing
  // test below depends on it.
  QCOMPARE(form_->nameEdit()->selectedText(), form_->nameEdit()->text());
  QCOMPARE(QApplication::focusWidget(), form_->nameEdit());
  QVERIFY(form_->deleteButton()->isEnabled());
  QCOMPARE(hints_, std::vector<unsigned>{shell::HINT_STRUCTURE_CHANGED});
}

void tst_DictForm::typingMovesTheRowAndReturnRenames() {
  QTest::mouseClick(form_->newButton(), Qt::LeftButton);
  IKSVariable* added = form_->controller().selectedVariable();
  int row = form_->indicatorList()->selectedRow();
  TypeText(form_->nameEdit(), QStringLiteral("  Рост отца "));
  // While typing, the row shows the text exactly as entered, blanks included. They are cut off
  // only when Return finishes the name, as the checks below show.
  QCOMPARE(form_->indicatorList()->tree().row(row).text, QStringLiteral("  Рост отца "));
  QTest::keyClick(form_->nameEdit(), Qt::Key_Return);
  _bstr_t name;
  added->GetName(name.GetAddress());
  QCOMPARE(ToQString(name.GetBSTR()), QStringLiteral("Рост отца"));
  QCOMPARE(form_->nameEdit()->text(), QStringLiteral("Рост отца"));
  QCOMPARE(form_->indicatorList()->tree().row(row).text, QStringLiteral("Рост отца"));
}

void tst_DictForm::combosAndChangeTypeForward() {
  QTest::mouseClick(form_->newButton(), Qt::LeftButton);
  IKSVariable* added = form_->controller().selectedVariable();
  // "Нет" locks the choice and the values at once.
  Choose(form_->listCombo(), 1);
  // Position -1 leaves the combo blank, since one or many has no meaning without a list.
  QCOMPARE(form_->choiceCombo()->currentIndex(), -1);
  QVERIFY(!form_->choiceCombo()->isEnabled());
  QVERIFY(!form_->valuesList()->isEnabled());
  QVERIFY(!form_->valuesButton()->isEnabled());
  QVERIFY(form_->changeTypeButton()->isEnabled());
  // Position 2 is the integer type. Together with the dropped list this gives VT_LONG once the
  // button is pressed.
  Choose(form_->typeCombo(), 2);
  QTest::mouseClick(form_->changeTypeButton(), Qt::LeftButton);
  com::LONG type = 0;
  // The type is read from the register object itself, which shows that the button reached the
  // server and did not just repaint the combos.
  added->GetType(&type);
  QCOMPARE(type, long(VT_LONG));
  QVERIFY(!form_->changeTypeButton()->isEnabled());
  QCOMPARE(form_->typeCombo()->currentText(), QStringLiteral("Целое число"));
  QCOMPARE(form_->listCombo()->currentText(), QStringLiteral("Нет"));
  QVERIFY(prompt_.messages.empty());
}

void tst_DictForm::refusalIsShownAndTheRealTypeComesBack() {
  clickRow(150);
  // Position 0 asks for one choice on a many-choice dictionary, a change the server refuses for
  // this register.
  Choose(form_->choiceCombo(), 0);
  QTest::mouseClick(form_->changeTypeButton(), Qt::LeftButton);
  QCOMPARE(prompt_.messages.size(), size_t(1));
  QVERIFY(prompt_.messages[0].text.startsWith(QStringLiteral("Невозможно сменить тип показателя.")));
  // The combo goes back to the stored type after the refusal, so the window does not go on showing
  // a type the indicator does not have.
  QCOMPARE(form_->choiceCombo()->currentText(), QStringLiteral("Много"));
  QVERIFY(!form_->changeTypeButton()->isEnabled());
}

void tst_DictForm::deleteButtonAsksAndFocusesTheList() {
  QTest::mouseClick(form_->newButton(), Qt::LeftButton);
  prompt_.answers = {toolkit::Answer::Yes};
  QTest::mouseClick(form_->deleteButton(), Qt::LeftButton);
  QCOMPARE(prompt_.questions,
           QStringList{QStringLiteral("Вы действительно хотите удалить показатель 'Новый показатель1'?")});
  // In a fresh register the new indicator gets code 100, so this code must be missing both from
  // the tree and from the register.
  QCOMPARE(RowOfVariable(form_->indicatorList()->tree(), 100), -1);
  QVERIFY(!variable(100));
  // The row above (the own dictionary) is shown; the list has the focus.
  QCOMPARE(form_->nameEdit()->text(), QStringLiteral("Запертый"));
  QCOMPARE(QApplication::focusWidget(), form_->indicatorList());
}

void tst_DictForm::valuesButtonRunsTheDialogAndRefreshes() {
  clickRow(150);
  IKSVariable* seen = nullptr;
  QString name;
  valuesDialog_ = [&](IKSVariable* v, const QString& n, int) {
    seen = v;
    name = n;
    com::LONG code = 0;
    v->AddValue(ks_client::Text(u"Новое значение1"), &code);
  };
  QTest::mouseClick(form_->valuesButton(), Qt::LeftButton);
  // Checks that the dialog was opened for the selected indicator itself, by comparing addresses.
  QCOMPARE(seen, variable(150));
  QCOMPARE(name, QStringLiteral("Запертый"));
  QCOMPARE(form_->valuesList()->model()->rowCount(), 1);
  QCOMPARE(form_->valuesList()->tree().row(0).text, QStringLiteral("Новое значение1"));
  // One click on the button gives one hint. It names the values and not the structure, since the
  // indicator itself has not changed.
  QCOMPARE(hints_, std::vector<unsigned>{shell::HINT_VALUES_CHANGED});
}

void tst_DictForm::closingHintEmptiesTheLists() {
  clickRow(150);
  // The register is still loaded at this moment. The lists must let go of its objects on the hint
  // itself, before a real close would remove them.
  form_->onViewHint(shell::HINT_REGISTER_CLOSING);
  QCOMPARE(form_->indicatorList()->model()->rowCount(), 0);
  QVERIFY(form_->indicatorList()->tree().items().empty());
  QVERIFY(form_->valuesList()->tree().items().empty());
  QVERIFY(form_->nameEdit()->text().isEmpty());
  for (QWidget* w : std::initializer_list<QWidget*>{form_->nameEdit(), form_->newButton(), form_->deleteButton(),
                                                    form_->valuesButton()})
    QVERIFY(!w->isEnabled());
  // The next register fills the lists again.
  form_->onViewHint(shell::HINT_REGISTER_LOADED);
  // The test's register is the same as before, so the hint alone must be enough to fill the
  // emptied list and open the button again.
  QVERIFY(form_->indicatorList()->model()->rowCount() > 0);
  QVERIFY(form_->newButton()->isEnabled());
}

// Unlike the controller's test this one needs a full QApplication, because it shows widgets and
// sends them events.
QTEST_MAIN(tst_DictForm)
#include "dict_form_test.moc"
