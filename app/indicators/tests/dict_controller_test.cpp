// The indicator editing mode without widgets, on a register built by the
// schema: what the details show, what each action writes into the register
// (read back from the saved file with the independent reader), what a
// refusal or a missing right leaves untouched, and which view hints refill,
// show or drop the lists.
#include <QTemporaryDir>
#include <QtTest>

#include "common/modes_hints_rights.h"
#include "indicators/dict_controller.h"
#include "ks_interfaces/ks_enums.h"
#include "model_tree_list.h"
#include "register_fixture.h"
#include "schema/register_codes.h"
#include "toolkit/prompt_service.h"

using namespace indicators;

// Lets Qt Test carry these types through its data tables: addColumn and QFETCH pass each value in
// a QVariant, which takes only types known to the meta-type system.
Q_DECLARE_METATYPE(TypeChoice)
Q_DECLARE_METATYPE(std::vector<TypeChoice>)
using Present = QList<QPair<long, QString>>;  // indicators added first: code, name

namespace {

constexpr long kOwnLocked = 150;  // an own many-choice dictionary the server never removes

// Walks the rows from the top and returns the first one that stands for this indicator, or -1. The
// code alone is not enough, because the match also asks for the matrix the indicator belongs to.
int RowOfVariable(const IndicatorTree& tree, long matrix, long code) {
  for (int r = 0; r < tree.rowCount(); ++r) {
    // A deleted indicator can leave its row in the tree, marked as removed. Skipping such rows is
    // what lets the delete tests expect -1.
    if (tree.row(r).removed) continue;
    IKSVariable* v = tree.item(r).variable();
    if (!v) continue;
    com::LONG c = 0, m = 0;
    v->GetCode(&c);
    ComPtr<IKSMatrix> pm;
    if (v->GetParent(pm.Put()) == S_OK) pm->GetCode(&m);
    if (c == code && m == matrix) return r;
  }
  return -1;
}

// Reads the name from the register object, not from the tree row, so a test can tell a name that
// was stored from one that is only displayed.
QString NameOf(IKSVariable* v) {
  _bstr_t name;
  v->GetName(name.GetAddress());
  return ToQString(name.GetBSTR());
}

long CodeOf(IKSVariable* v) {
  com::LONG code = 0;
  v->GetCode(&code);
  return code;
}

// The codes the saved file lists in a partition of matrix 1.
QStringList PartitionMembers(const QString& dump, int partition) {
  // The line is split at '|' and its third field holds the members, separated by commas, each with
  // its code before the first colon. A third field of "100:1,150:2" would give "100" and "150". A
  // line with fewer than three fields gives an empty list.
  QStringList fields = ReaderLine(dump, QStringLiteral("m.1.partition.%1").arg(partition)).split(QLatin1Char('|'));
  QStringList codes;
  if (fields.size() > 2)
    for (const QString& o : fields[2].split(QLatin1Char(','), Qt::SkipEmptyParts)) codes << o.section(':', 0, 0);
  return codes;
}

}  // namespace

// Each test, and each row of a data table, starts on a freshly loaded copy of the same base file,
// with a new controller and new lists. What one test writes into the register can't reach the next
// one. The host callbacks read the fields below at the moment they are called, so a test changes
// the controller's surroundings by assigning to a field.
class tst_DictController : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void typeMapping();
  void showIndicator_data();
  void showIndicator();
  void choose_data();
  void choose();
  void addIndicator_data();
  void addIndicator();
  void retype_data();
  void retype();
  void nameFinished_data();
  void nameFinished();
  void typingFollowsInTheRowOnlyWhileEditable();
  void addRenameDeleteReachTheFile();
  void deleteAsksAndSelectsTheRowAbove();
  void refusedRetypeAndDeleteChangeNothing();
  void rightsLockEveryAction();
  void viewHint_data();
  void viewHint();
  void openValuesRunsTheDialogAndRefreshes();

 private:
  // Replaces the current register, lists and controller with new ones for the given file. Pointers
  // to indicators and row numbers taken before the call must not be used after it.
  void open(const QString& path);
  // Returns the path of the written file, or an empty string when the server refuses to save.
  QString save(const QString& name);
  // Looks the indicator up in the register each time. The result is null when the matrix or the
  // code does not exist, which the tests use to check that an indicator is gone.
  ComPtr<IKSVariable> variable(long matrix, long code);
  // Selects the row of an indicator of matrix 1 and shows it.
  void select(long code);

  QTemporaryDir dir_;
  QString base_;
  // The dump of the base register after one load and save without edits. The tests of refused
  // actions compare their own saved file with it.
  QString untouched_;
  ComPtr<IKSSession> session_;
  ComPtr<IKSDataset> dataset_;
  toolkit::ScriptedPrompt prompt_;
  // Passed to the controller through the host on request, so a new value counts from the next
  // action. With 0 the tests expect all actions to be open, while a set bit limits the user to
  // what that right allows.
  int rights_ = 0;
  int fontSize_ = 0;
  // Every hint the controller sends, in order. Tests clear it after their preparation, so that the
  // comparison covers only the action under test.
  std::vector<unsigned> hints_;
  // Stands in for the values dialog. While it is empty the host call does nothing.
  std::function<void(IKSVariable*, const QString&, int)> valuesDialog_;
  std::unique_ptr<ModelTreeList> indicators_;
  std::unique_ptr<ModelTreeList> values_;
  std::unique_ptr<DictController> controller_;
};

void tst_DictController::initTestCase() {
  base_ = dir_.filePath("base.ks");
  QVERIFY(SaveEditingRegister(base_));
  session_ = ks_client::CreateSession(TESSEL_PATH);
  // What saving the register untouched writes.
  ComPtr<IKSDataset> copy;
  QCOMPARE(session_->AddDataset(nullptr, copy.Put()), S_OK);
  // The comparison text comes from a file written by Save, not from the base file itself. Any
  // difference that saving alone makes is then on both sides and can't be mistaken for an edit.
  QCOMPARE(copy->Load(ks_client::Bstr(base_.toStdString())), S_OK);
  QCOMPARE(copy->Save(ks_client::Bstr(dir_.filePath("untouched.ks").toStdString())), S_OK);
  session_->RemoveDataset(copy.Get());
  untouched_ = ReadRegister(dir_.filePath("untouched.ks"));
  // Makes sure the dump covers the locked dictionary. Otherwise the later comparisons could match
  // without saying anything about it.
  QVERIFY(untouched_.contains(QStringLiteral("v.1.150.")));
}

// The fields the host reads go back to their defaults before open(), because open() builds the
// controller and has it fill the list straight away.
void tst_DictController::init() {
  prompt_ = toolkit::ScriptedPrompt{};
  rights_ = 0;
  fontSize_ = 0;
  hints_.clear();
  valuesDialog_ = nullptr;
  open(base_);
}

void tst_DictController::cleanup() {
  // The controller goes first because it works on the two lists, and the lists go before the
  // register because their rows refer to its indicators.
  controller_.reset();
  indicators_.reset();
  values_.reset();
  // There may be no register yet: open() calls this function too, and on the first init() nothing
  // has been loaded.
  if (dataset_) session_->RemoveDataset(dataset_.Get());
  dataset_.Reset();
}

// Builds everything in order of dependence: the register, the host callbacks, the lists, then the
// controller that ties them together. The final refill() puts the indicators into the list, and
// without it the tests would find no rows to select.
void tst_DictController::open(const QString& path) {
  cleanup();
  QCOMPARE(session_->AddDataset(nullptr, dataset_.Put()), S_OK);
  QCOMPARE(dataset_->Load(ks_client::Bstr(path.toStdString())), S_OK);
  DictHost host;
  host.dataset = [this] { return dataset_.Get(); };
  host.userRights = [this] { return rights_; };
  host.fontSize = [this] { return fontSize_; };
  host.sendHint = [this](unsigned h) { hints_.push_back(h); };
  host.runValuesDialog = [this](IKSVariable* v, const QString& name, int rights) {
    if (valuesDialog_) valuesDialog_(v, name, rights);
  };
  indicators_ = std::make_unique<ModelTreeList>(TREE_MODE_INDICATOR_EDIT, kOptionsIndicatorEdit);
  values_ = std::make_unique<ModelTreeList>(TREE_MODE_INDICATOR_EDIT, kOptionsIndicatorEdit);
  controller_ = std::make_unique<DictController>(prompt_, host, *indicators_, *values_);
  controller_->refill();
}

// All files go into one temporary directory that lives as long as the test object, so a later data
// row simply writes over the file of the same name from an earlier one.
QString tst_DictController::save(const QString& name) {
  QString path = dir_.filePath(name);
  if (dataset_->Save(ks_client::Bstr(path.toStdString())) != S_OK) return {};
  return path;
}

ComPtr<IKSVariable> tst_DictController::variable(long matrix, long code) {
  ComPtr<IKSMatrix> m;
  ComPtr<IKSVariable> v;
  // If the matrix is missing, v is never filled and the caller gets null, the same as for a
  // missing code.
  if (dataset_->GetMatrix(matrix, m.Put()) == S_OK) m->GetVariable(code, v.Put());
  return v;
}

// Selecting the row and showing its details are two separate steps here, since no window is there
// to pass the selection on to the controller.
void tst_DictController::select(long code) {
  int row = RowOfVariable(indicators_->tree(), 1, code);
  QVERIFY(row >= 0);
  indicators_->selectRow(row);
  controller_->showIndicator();
}

void tst_DictController::typeMapping() {
  // The numbers are positions in the combos. Base 0 is text, 1 date, 2 integer and 3 real; list 0
  // means with a list and 1 without; choice 0 is one value and 1 many. VT_LONG | VT_SELECT is
  // therefore 2, 0, 0: an integer with a list and one choice.
  struct Case {
    long type;
    int base, list, choice;
  };
  const Case cases[] = {{VT_STRING, 0, 1, -1},
                        {VT_SELECT | VT_STRING, 0, 0, 0},
                        {VT_SELECT | VT_MULTI_DATA | VT_STRING, 0, 0, 1},
                        {VT_DATETIME, 1, 1, -1},
                        {VT_LONG | VT_SELECT, 2, 0, 0},
                        {VT_DOUBLE, 3, 1, -1}};
  for (const Case& c : cases) {
    TypeChoice t = ChoiceOfType(c.type);
    QCOMPARE(t.base, c.base);
    QCOMPARE(t.list, c.list);
    // The choice has a meaning only with a list. For a type without one both sides become -1, so
    // whatever ChoiceOfType puts there is accepted.
    QCOMPARE(c.list == 0 ? t.choice : -1, c.choice);
    if (c.list == 1) t.choice = -1;
    // The way back must give exactly the type the case started from, so the two conversions are
    // checked against each other and not only against the table.
    QCOMPARE(TypeOfChoice(t), c.type);
    QVERIFY(!ChoiceDiffers(c.list == 1 ? TypeChoice{t.base, 1, 0} : t, c.type) || c.list == 1);
  }
  // A text dictionary retyped to "Целое число" without a list is type 1.
  QCOMPARE(TypeOfChoice({2, 1, -1}), long(VT_LONG));
  QVERIFY(ChoiceDiffers({0, 0, -1}, VT_SELECT | VT_STRING));  // empty choice counts as different
  QVERIFY(ChoiceDiffers({0, 0, 1}, VT_SELECT | VT_STRING));
}

// What the details show for a row of the indicator list. code 0: the first
// partition row.
void tst_DictController::showIndicator_data() {
  QTest::addColumn<long>("code");
  QTest::addColumn<int>("rights");
  QTest::addColumn<TypeChoice>("choice");
  QTest::addColumn<bool>("own");  // name, type, list and "Удалить" enabled
  QTest::addColumn<bool>("choiceEnabled");
  QTest::addColumn<bool>("valuesList");
  QTest::addColumn<bool>("valuesButton");
  QTest::addColumn<bool>("valuesShown");
  QTest::addColumn<bool>("newEnabled");
  // The rights differ in how much they open. Editing opens everything for an own indicator,
  // merging only the values button, viewing neither. In all three cases the values list itself
  // stays enabled.
  const int edit = shell::RIGHTS_EDIT_INDICATORS, merge = shell::RIGHTS_MERGE_VALUES, view = shell::RIGHTS_VIEW;
  QTest::newRow("standard dictionary") << 9L << 0 << TypeChoice{0, 0, 0} << false << false << true << true << true
                                       << true;
  QTest::newRow("surname lists no values") << 6L << 0 << TypeChoice{0, 0, 0} << false << false << true << true
                                           << false << true;
  QTest::newRow("standard date") << 10L << 0 << TypeChoice{1, 1, -1} << false << false << false << false << false
                                 << true;
  // The own dictionary is a many-choice one and holds no values in the base file, so its list and
  // button are enabled while no value is shown.
  QTest::newRow("own dictionary") << kOwnLocked << 0 << TypeChoice{0, 0, 1} << true << true << true << true << false
                                  << true;
  QTest::newRow("own, editing right") << kOwnLocked << edit << TypeChoice{0, 0, 1} << true << true << true << true
                                      << false << true;
  QTest::newRow("own, merging right only") << kOwnLocked << merge << TypeChoice{0, 0, 1} << false << false << true
                                           << true << false << false;
  QTest::newRow("own, viewing right only") << kOwnLocked << view << TypeChoice{0, 0, 1} << false << false << true
                                           << false << false << false;
  // A partition has no type, so the expected choice is the default TypeChoice. Adding depends on
  // the rights and not on the selected row, which is why it stays open here and is closed in the
  // next case.
  QTest::newRow("partition row") << 0L << 0 << TypeChoice{} << false << false << false << false << false << true;
  QTest::newRow("partition row, viewing right only")
      << 0L << view << TypeChoice{} << false << false << false << false << false << false;
}

void tst_DictController::showIndicator() {
  QFETCH(long, code);
  QFETCH(int, rights);
  QFETCH(TypeChoice, choice);
  QFETCH(bool, own);
  QFETCH(bool, choiceEnabled);
  QFETCH(bool, valuesList);
  QFETCH(bool, valuesButton);
  QFETCH(bool, valuesShown);
  QFETCH(bool, newEnabled);
  rights_ = rights;
  IndicatorTree& tree = indicators_->tree();
  // The children of -1 are the top rows, so for code 0 this takes the first top row and then its
  // first child, which is a partition. That row has no variable.
  int row = code ? RowOfVariable(tree, 1, code) : tree.children(tree.children(-1).front()).front();
  QVERIFY(row >= 0);
  // A row whose text went astray gets the indicator's name back.
  tree.row(row).text = QStringLiteral("астрэй");
  indicators_->selectRow(row);
  controller_->showIndicator();
  const DictDetails& d = controller_->details();
  if (code) {
    // Compares addresses, not codes. This relies on the server handing out the same object each
    // time an indicator is looked up.
    QCOMPARE(controller_->selectedVariable(), variable(1, code).Get());
    QCOMPARE(d.name, NameOf(variable(1, code).Get()));
    QCOMPARE(tree.row(row).text, d.name);
  } else {
    QVERIFY(!controller_->selectedVariable());
    QVERIFY(d.name.isEmpty());
  }
  QCOMPARE(d.choice.base, choice.base);
  QCOMPARE(d.choice.list, choice.list);
  QCOMPARE(d.choice.choice, choice.choice);
  QCOMPARE(d.nameEnabled, own);
  QCOMPARE(d.typeEnabled, own);
  QCOMPARE(d.listEnabled, own);
  QCOMPARE(d.deleteEnabled, own);
  QCOMPARE(d.choiceEnabled, choiceEnabled);
  QCOMPARE(d.valuesListEnabled, valuesList);
  QCOMPARE(d.valuesEnabled, valuesButton);
  // Only whether any value is listed is checked, so the table does not depend on how many values a
  // standard dictionary has.
  QCOMPARE(values_->model().rowCount() > 0, valuesShown);
  QCOMPARE(d.newEnabled, newEnabled);
  // Showing an indicator sets the combos to its stored type. The button needs a choice by the user
  // first, whatever the rights are.
  QVERIFY(!d.changeTypeEnabled);
}

// The user's choices in the combos, in order, on the own many-choice
// dictionary (which holds one value).
void tst_DictController::choose_data() {
  // Each step is a complete state of the three combos, handed to choose() in turn. The other
  // columns describe what is shown after the last step.
  QTest::addColumn<int>("rights");
  QTest::addColumn<std::vector<TypeChoice>>("steps");
  QTest::addColumn<TypeChoice>("shown");
  QTest::addColumn<bool>("choiceEnabled");
  QTest::addColumn<bool>("valuesList");  // the values list enabled
  QTest::addColumn<int>("rows");         // the values listed
  QTest::addColumn<bool>("changeType");
  using V = std::vector<TypeChoice>;
  // Picking what is already stored is no change, so the button stays off.
  QTest::newRow("same type") << 0 << V{{0, 0, 1}} << TypeChoice{0, 0, 1} << true << true << 1 << false;
  QTest::newRow("one choice") << 0 << V{{0, 0, 0}} << TypeChoice{0, 0, 0} << true << true << 1 << true;
  QTest::newRow("another base type") << 0 << V{{1, 0, 1}} << TypeChoice{1, 0, 1} << true << true << 1 << true;
  QTest::newRow("no list empties the values at once")
      << 0 << V{{0, 1, 1}} << TypeChoice{0, 1, -1} << false << false << 0 << true;
  // The list is enabled again but stays empty until the next show.
  QTest::newRow("a list again takes one choice")
      << 0 << V{{0, 1, 1}, {0, 0, -1}} << TypeChoice{0, 0, 0} << true << true << 0 << true;
  // The second step brings back the stored type, many choices, and still leaves the button on:
  // once a differing choice has been made, equality no longer turns it off.
  QTest::newRow("choosing back never disables the button")
      << 0 << V{{0, 0, 0}, {0, 0, 1}} << TypeChoice{0, 0, 1} << true << true << 1 << true;
  // The step is dropped as a whole. The combos still show the stored type, and the one value stays
  // listed.
  QTest::newRow("without the editing right nothing changes")
      << int(shell::RIGHTS_MERGE_VALUES) << V{{0, 1, 1}} << TypeChoice{0, 0, 1} << false << true << 1 << false;
}

void tst_DictController::choose() {
  QFETCH(int, rights);
  QFETCH(std::vector<TypeChoice>, steps);
  QFETCH(TypeChoice, shown);
  QFETCH(bool, choiceEnabled);
  QFETCH(bool, valuesList);
  QFETCH(int, rows);
  QFETCH(bool, changeType);
  rights_ = rights;
  com::LONG valueCode = 0;
  // The value is added directly in the register and before the row is selected, because the values
  // list is filled when the indicator is shown.
  QCOMPARE(variable(1, kOwnLocked)->AddValue(ks_client::Text(u"Синий"), &valueCode), S_OK);
  select(kOwnLocked);
  QCOMPARE(values_->model().rowCount(), 1);
  for (const TypeChoice& step : steps) controller_->choose(step);
  const DictDetails& d = controller_->details();
  QCOMPARE(d.choice.base, shown.base);
  QCOMPARE(d.choice.list, shown.list);
  QCOMPARE(d.choice.choice, shown.choice);
  QCOMPARE(d.choiceEnabled, choiceEnabled);
  QCOMPARE(d.valuesListEnabled, valuesList);
  QCOMPARE(values_->model().rowCount(), rows);
  QCOMPARE(d.changeTypeEnabled, changeType);
  // Choosing changes nothing in the register.
  com::LONG type = 0;
  // The type is read from the register again. Only changeType() may write it, so after any number
  // of choices it must still be the many-choice text dictionary.
  variable(1, kOwnLocked)->GetType(&type);
  QCOMPARE(type, long(VT_SELECT | VT_MULTI_DATA | VT_STRING));
  QVERIFY(hints_.empty());
}

// Indicators added before "Новый" (code and name), and what it then adds.
void tst_DictController::addIndicator_data() {
  QTest::addColumn<Present>("present");
  QTest::addColumn<long>("code");
  QTest::addColumn<QString>("name");
  using L = Present;
  // The code and the number in the name are searched for separately. Both begin at their lowest
  // value, 100 for the code and 1 for the name.
  QTest::newRow("first") << L{} << 100L << QStringLiteral("Новый показатель1");
  // 101 is a standard indicator.
  QTest::newRow("the first free code") << L{{100, QStringLiteral("Рост")}} << 102L
                                       << QStringLiteral("Новый показатель1");
  // Codes 100 and 102 are taken here and 101 is a standard one, which leaves 103. Of the names,
  // numbers 1 and 3 are taken, which leaves 2. The code and the number in the name need not move
  // together.
  QTest::newRow("the first free number")
      << L{{100, QStringLiteral("Новый показатель1")}, {102, QStringLiteral("Новый показатель3")}} << 103L
      << QStringLiteral("Новый показатель2");
  // The existing name differs only in its first letter's case, so number 1 still counts as free.
  // Code 120 does not matter either, as the search finds 100 first.
  QTest::newRow("names are compared exactly")
      << L{{120, QStringLiteral("новый показатель1")}} << 100L << QStringLiteral("Новый показатель1");
}

void tst_DictController::addIndicator() {
  QFETCH(Present, present);
  QFETCH(long, code);
  QFETCH(QString, name);
  ComPtr<IKSMatrix> cards;
  QCOMPARE(dataset_->GetMatrix(RegisterCodes::MATRIX_PATIENTS, cards.Put()), S_OK);
  for (const auto& [c, n] : present) {
    // AddVariable takes the code through a pointer, so it needs a variable of its own and not the
    // constant from the table.
    com::LONG at = c;
    ComPtr<IKSVariable> v;
    // These indicators enter the register after open() has filled the list. A search for a free
    // code or name that looked only at the rows filled then would miss them.
    QCOMPARE(cards->AddVariable(&at, VT_LONG, ks_client::Bstr(n.toStdU16String()), v.Put()), S_OK);
  }
  QVERIFY(controller_->addIndicator());
  IKSVariable* added = controller_->selectedVariable();
  QVERIFY(added);
  QCOMPARE(CodeOf(added), code);
  QCOMPARE(controller_->details().name, name);
  QVERIFY(controller_->details().nameEnabled);
  // Exactly one hint per added indicator: a missing one would leave other views outdated, a second
  // one would refresh them for nothing.
  QCOMPARE(hints_, std::vector<unsigned>{shell::HINT_STRUCTURE_CHANGED});
  // The new row is selected under the partition of additional indicators,
  // which is open.
  IndicatorTree& tree = indicators_->tree();
  int row = indicators_->selectedRow();
  QCOMPARE(tree.item(row).variable(), added);
  int parent = tree.row(row).parent;
  QVERIFY(parent >= 0 && tree.item(parent).partition());
  com::LONG pc = 0;
  tree.item(parent).partition()->GetCode(&pc);
  QCOMPARE(pc, 7L);
  QVERIFY(indicators_->isOpen(parent));
  // The file has it as a text dictionary in partition 7.
  QString dump = ReadRegister(save("added.ks"));
  QCOMPARE(ReaderLine(dump, QStringLiteral("v.1.%1.name").arg(code)), name);
  QCOMPARE(ReaderLine(dump, QStringLiteral("v.1.%1.type").arg(code)), QString::number(VT_SELECT | VT_STRING));
  // Existing in the matrix and being listed in a partition are recorded on different lines of the
  // file, so both are checked.
  QVERIFY(PartitionMembers(dump, 7).contains(QString::number(code)));
  QVERIFY(prompt_.messages.empty());
}

// "Сменить тип" on a new text dictionary: the combos and the type stored.
void tst_DictController::retype_data() {
  QTest::addColumn<TypeChoice>("choice");
  QTest::addColumn<long>("type");
  QTest::newRow("integer without a list is 1") << TypeChoice{2, 1, -1} << long(VT_LONG);
  QTest::newRow("real") << TypeChoice{3, 1, -1} << long(VT_DOUBLE);
  QTest::newRow("date") << TypeChoice{1, 1, -1} << long(VT_DATETIME);
  QTest::newRow("text") << TypeChoice{0, 1, -1} << long(VT_STRING);
  // A new one-choice dictionary may become a many-choice one. The opposite direction is the one
  // refused in refusedRetypeAndDeleteChangeNothing.
  QTest::newRow("many choices") << TypeChoice{0, 0, 1} << long(VT_SELECT | VT_MULTI_DATA | VT_STRING);
}

void tst_DictController::retype() {
  QFETCH(TypeChoice, choice);
  QFETCH(long, type);
  QVERIFY(controller_->addIndicator());
  // Drops the hint sent by adding, so that the comparison below sees only the one from changing
  // the type.
  hints_.clear();
  // The combos one by one, as the user picks them.
  TypeChoice now = controller_->details().choice;
  now.list = choice.list;
  controller_->choose(now);
  // The state is read again because the first choice can alter more than the list. For the integer
  // case the first step sends {0, 1, 0} and the controller turns it into {0, 1, -1}; with base 2
  // the second step is then {2, 1, -1}.
  now = controller_->details().choice;
  now.base = choice.base;
  // A target without a list has -1 here. The choice is then left as the controller has set it.
  if (choice.choice >= 0) now.choice = choice.choice;
  controller_->choose(now);
  QVERIFY(controller_->details().changeTypeEnabled);
  controller_->changeType();
  QVERIFY(prompt_.messages.empty());
  // After a successful change the combos and the stored type agree again, so there is nothing left
  // to apply.
  QVERIFY(!controller_->details().changeTypeEnabled);
  QCOMPARE(controller_->details().choice.base, choice.base);
  QCOMPARE(controller_->details().choice.list, choice.list);
  QCOMPARE(controller_->details().choice.choice, choice.choice);
  QCOMPARE(hints_, std::vector<unsigned>{shell::HINT_STRUCTURE_CHANGED});
  QCOMPARE(ReaderLine(ReadRegister(save("retyped.ks")), QStringLiteral("v.1.100.type")), QString::number(type));
}

// Leaving the name edit of a new indicator ("Новый показатель1") with text.
void tst_DictController::nameFinished_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("stored");
  QTest::addColumn<QString>("shown");
  QTest::addColumn<QString>("row");  // the row's text; empty: not checked
  QTest::addColumn<bool>("hint");
  const QString first = QStringLiteral("Новый показатель1");
  QTest::newRow("blank restores the name") << QStringLiteral("   ") << first << first << first << false;
  QTest::newRow("unchanged") << first << first << first << first << false;
  // The row's text is left unchecked here, while the stored name, the name shown and the absence
  // of a hint are still compared.
  QTest::newRow("unchanged but for blanks") << QStringLiteral("  Новый показатель1 ") << first << first << QString()
                                            << false;
  QTest::newRow("stored trimmed") << QStringLiteral(" Б ") << QStringLiteral("Б") << QStringLiteral("Б")
                                  << QStringLiteral("Б") << true;
  QTest::newRow("case counts") << QStringLiteral("новый показатель1") << QStringLiteral("новый показатель1")
                               << QStringLiteral("новый показатель1") << QStringLiteral("новый показатель1") << true;
}

void tst_DictController::nameFinished() {
  QFETCH(QString, typed);
  QFETCH(QString, stored);
  QFETCH(QString, shown);
  QFETCH(QString, row);
  QFETCH(bool, hint);
  QVERIFY(controller_->addIndicator());
  hints_.clear();
  IKSVariable* v = controller_->selectedVariable();
  // The same two calls as when a user types and then leaves the edit: the first concerns only the
  // display, the second decides whether the name is stored.
  controller_->nameEdited(typed);
  controller_->nameFinished(typed);
  QCOMPARE(NameOf(v), stored);
  QCOMPARE(controller_->details().name, shown);
  // A hint goes out only if the stored name really changed. Blank or unchanged input must stay
  // silent.
  QCOMPARE(hints_, hint ? std::vector<unsigned>{shell::HINT_STRUCTURE_CHANGED} : std::vector<unsigned>{});
  if (!row.isEmpty()) QCOMPARE(indicators_->tree().row(indicators_->selectedRow()).text, row);
  QCOMPARE(ReaderLine(ReadRegister(save("named.ks")), QStringLiteral("v.1.100.name")), stored);
}

// Calls nameEdited() without nameFinished() at first, to show that the row and the details follow
// the typing before anything is stored.
void tst_DictController::typingFollowsInTheRowOnlyWhileEditable() {
  QVERIFY(controller_->addIndicator());
  int row = indicators_->selectedRow();
  controller_->nameEdited(QStringLiteral("Рост"));
  QCOMPARE(indicators_->tree().row(row).text, QStringLiteral("Рост"));
  QCOMPARE(controller_->details().name, QStringLiteral("Рост"));
  // A standard indicator's row never follows, nor does its name change.
  select(9);
  row = indicators_->selectedRow();
  QString name = indicators_->tree().row(row).text;
  controller_->nameEdited(QStringLiteral("Икс"));
  controller_->nameFinished(QStringLiteral("Икс"));
  QCOMPARE(indicators_->tree().row(row).text, name);
  // The row's text was taken before the attempt, so this also shows that the register still holds
  // the same name as the list.
  QCOMPARE(NameOf(variable(1, 9).Get()), name);
  QCOMPARE(controller_->details().name, name);
}

void tst_DictController::addRenameDeleteReachTheFile() {
  QVERIFY(controller_->addIndicator());
  controller_->nameEdited(QStringLiteral("  Рост отца "));
  controller_->nameFinished(QStringLiteral("  Рост отца "));
  // The list is dropped first and the base type changed second, both before a single changeType().
  // The stored type then goes from a text dictionary straight to a plain integer.
  controller_->choose({0, 1, 0});
  controller_->choose({2, 1, -1});
  controller_->changeType();
  QVERIFY(prompt_.messages.empty());
  QString saved = save("changed.ks");
  QString dump = ReadRegister(saved);
  QCOMPARE(ReaderLine(dump, "v.1.100.name"), QStringLiteral("Рост отца"));
  QCOMPARE(ReaderLine(dump, "v.1.100.type"), QString::number(VT_LONG));
  QVERIFY(PartitionMembers(dump, 7).contains("100"));
  // Reopened, the indicator is deleted after the question.
  open(saved);
  select(100);
  prompt_.answers = {toolkit::Answer::Yes};
  QVERIFY(controller_->deleteIndicator());
  QCOMPARE(prompt_.questions, QStringList{QStringLiteral("Вы действительно хотите удалить показатель 'Рост отца'?")});
  QCOMPARE(RowOfVariable(indicators_->tree(), 1, 100), -1);
  dump = ReadRegister(save("deleted.ks"));
  QVERIFY(ReaderLine(dump, "v.1.100.name").isEmpty());
  QVERIFY(!PartitionMembers(dump, 7).contains("100"));
  // The locked dictionary is in the same partition. Its code must survive, which shows that only
  // the deleted member was taken off the list.
  QVERIFY(PartitionMembers(dump, 7).contains("150"));
}

void tst_DictController::deleteAsksAndSelectsTheRowAbove() {
  QVERIFY(controller_->addIndicator());
  QVERIFY(controller_->addIndicator());
  // The first new indicator took 100, and since 101 is a standard code the second one has 102.
  QCOMPARE(CodeOf(controller_->selectedVariable()), 102L);
  hints_.clear();
  // No keeps everything.
  prompt_.answers = {toolkit::Answer::No};
  QVERIFY(!controller_->deleteIndicator());
  // The question was asked and answered with No. This tells a refusal by the user from a deletion
  // that did not get as far as asking.
  QCOMPARE(prompt_.questions.size(), 1);
  QVERIFY(variable(1, 102));
  QVERIFY(hints_.empty());
  // Yes: gone, and the row above is shown.
  prompt_.answers = {toolkit::Answer::Yes};
  QVERIFY(controller_->deleteIndicator());
  QVERIFY(!variable(1, 102));
  QCOMPARE(RowOfVariable(indicators_->tree(), 1, 102), -1);
  QCOMPARE(controller_->selectedVariable(), variable(1, 100).Get());
  QCOMPARE(controller_->details().name, QStringLiteral("Новый показатель1"));
  QVERIFY(controller_->details().deleteEnabled);
  QCOMPARE(hints_, std::vector<unsigned>{shell::HINT_STRUCTURE_CHANGED});
  prompt_.answers = {toolkit::Answer::Yes};
  QVERIFY(controller_->deleteIndicator());
  // The rows of the partition stand in the order 150, 100, 102. Deleting 102 moves the selection
  // to 100, and deleting 100 moves it on to 150.
  QCOMPARE(controller_->selectedVariable(), variable(1, kOwnLocked).Get());
  QVERIFY(prompt_.messages.empty());
}

void tst_DictController::refusedRetypeAndDeleteChangeNothing() {
  // A many-choice dictionary of a register with cards can't become a
  // one-choice one.
  select(kOwnLocked);
  controller_->choose({0, 0, 0});
  QVERIFY(controller_->details().changeTypeEnabled);
  controller_->changeType();
  QCOMPARE(prompt_.messages.size(), size_t(1));
  const QString retype = QStringLiteral("Невозможно сменить тип показателя.\n");
  QVERIFY(prompt_.messages[0].text.startsWith(retype));
  // The message must go on after its fixed first line, so that the user also learns the reason.
  QVERIFY(prompt_.messages[0].text.size() > retype.size());
  QCOMPARE(prompt_.messages[0].kind, toolkit::MessageKind::Warning);
  QCOMPARE(controller_->details().choice.choice, 1);  // the real type is back
  QVERIFY(!controller_->details().changeTypeEnabled);
  // The locked indicator is not removed; its row stays, and says why.
  prompt_.answers = {toolkit::Answer::Yes};
  QVERIFY(!controller_->deleteIndicator());
  QCOMPARE(prompt_.messages.size(), size_t(2));
  const QString remove = QStringLiteral("Невозможно удалить показатель.\n");
  QVERIFY(prompt_.messages[1].text.startsWith(remove));
  QVERIFY(prompt_.messages[1].text.size() > remove.size());
  int row = RowOfVariable(indicators_->tree(), 1, kOwnLocked);
  QVERIFY(row >= 0);
  QCOMPARE(indicators_->selectedRow(), row);
  QCOMPARE(controller_->selectedVariable(), variable(1, kOwnLocked).Get());
  QVERIFY(hints_.empty());
  // Starts at 1 so that the 0 expected below has to come from the call and can't be the initial
  // value.
  com::LONG modified = 1;
  dataset_->IsModified(&modified);
  QCOMPARE(modified, 0L);
  QCOMPARE(ReadRegister(save("after.ks")), untouched_);
}

void tst_DictController::rightsLockEveryAction() {
  rights_ = shell::RIGHTS_MERGE_VALUES;
  select(kOwnLocked);
  // Each action refuses by itself, whatever the controls show.
  prompt_.answers = {toolkit::Answer::Yes};
  // A Yes stands ready for the prompt, so a deletion that got as far as asking would go through.
  // The empty question list below shows that the right is checked before the question.
  QVERIFY(!controller_->addIndicator());
  QVERIFY(!controller_->deleteIndicator());
  controller_->choose({2, 1, -1});
  controller_->changeType();
  controller_->nameEdited(QStringLiteral("Икс"));
  controller_->nameFinished(QStringLiteral("Икс"));
  QVERIFY(prompt_.questions.isEmpty());
  QVERIFY(prompt_.messages.empty());
  QVERIFY(hints_.empty());
  // 100 is the code a new indicator would have received in this register.
  QVERIFY(!variable(1, 100));
  com::LONG modified = 1;
  dataset_->IsModified(&modified);
  QCOMPARE(modified, 0L);
  QCOMPARE(ReadRegister(save("rights-after.ks")), untouched_);
  // The value dictionary opens for merging; not for viewing only.
  int runs = 0;
  valuesDialog_ = [&](IKSVariable*, const QString&, int rights) {
    // The dialog receives the user's rights as they are, so it can apply its own limits.
    QCOMPARE(rights, rights_);
    ++runs;
  };
  controller_->openValues();
  QCOMPARE(runs, 1);
  rights_ = shell::RIGHTS_VIEW;
  controller_->openValues();
  QCOMPARE(runs, 1);
}

// A view hint with the own dictionary shown after the server renamed it
// behind the mode's back.
void tst_DictController::viewHint_data() {
  QTest::addColumn<unsigned>("hint");
  QTest::addColumn<QString>("shown");  // the name shown; empty: nothing selected
  QTest::addColumn<bool>("refilled");
  QTest::addColumn<bool>("dropped");
  const QString renamed = QStringLiteral("Другое"), old = QStringLiteral("Запертый");
  QTest::newRow("structure") << unsigned(shell::HINT_STRUCTURE_CHANGED) << renamed << false << false;
  QTest::newRow("cell") << unsigned(shell::HINT_CELL_CHANGED) << renamed << false << false;
  QTest::newRow("values") << unsigned(shell::HINT_VALUES_CHANGED) << renamed << false << false;
  QTest::newRow("register loaded") << unsigned(shell::HINT_REGISTER_LOADED) << QString() << true << false;
  QTest::newRow("font") << unsigned(shell::HINT_FONT_CHANGED) << QString() << true << false;
  // A hint that combines the loaded bit with another one does not refill. The old name is expected
  // because the details are not read again either.
  QTest::newRow("loaded with another bit: nothing")
      << unsigned(shell::HINT_REGISTER_LOADED | shell::HINT_CARD_CHANGED) << old << false << false;
  QTest::newRow("period: nothing") << unsigned(shell::HINT_PERIOD_CHANGED) << old << false << false;
  QTest::newRow("closing") << unsigned(shell::HINT_REGISTER_CLOSING) << QString() << false << true;
}

void tst_DictController::viewHint() {
  QFETCH(unsigned, hint);
  QFETCH(QString, shown);
  QFETCH(bool, refilled);
  QFETCH(bool, dropped);
  select(kOwnLocked);
  // Written straight into the register, so the controller still holds the old name. Which name it
  // shows after the hint tells whether it has read the indicator again.
  QCOMPARE(variable(1, kOwnLocked)->SetName(ks_client::Bstr(u"Другое")), S_OK);
  // The list was filled with size 0. Only a refill that asks the host again can bring 10 into it.
  fontSize_ = 10;
  int fills = indicators_->fills;
  controller_->onViewHint(hint);
  const DictDetails& d = controller_->details();
  QCOMPARE(d.name, shown);
  QCOMPARE(controller_->selectedVariable() != nullptr, !shown.isEmpty());
  // Closing fills the list too, with nothing, so the counter alone does not tell it from a refill.
  // The font size and the emptied trees do.
  QCOMPARE(indicators_->fills > fills, refilled || dropped);
  QCOMPARE(indicators_->fontSize, refilled ? 10 : 0);
  if (!shown.isEmpty()) QCOMPARE(indicators_->tree().row(indicators_->selectedRow()).text, shown);
  if (dropped) {
    QVERIFY(indicators_->tree().items().empty());
    QVERIFY(values_->tree().items().empty());
    QVERIFY(!d.newEnabled);
    QVERIFY(!d.nameEnabled && !d.deleteEnabled && !d.valuesEnabled);
  } else {
    QVERIFY(indicators_->model().rowCount() > 0);
    QVERIFY(d.newEnabled);
  }
}

void tst_DictController::openValuesRunsTheDialogAndRefreshes() {
  // Nothing selected: no dialog.
  int runs = 0;
  valuesDialog_ = [&](IKSVariable*, const QString&, int) { ++runs; };
  // After open() no indicator is selected yet, so the call must return without running the dialog
  // or sending a hint.
  controller_->openValues();
  QCOMPARE(runs, 0);
  QVERIFY(hints_.empty());
  select(kOwnLocked);
  QCOMPARE(values_->model().rowCount(), 0);
  // Only typed and not finished, so the register still has the old name. The dialog is expected to
  // get the text as it stands in the edit.
  controller_->nameEdited(QStringLiteral("Запертый (правка)"));
  IKSVariable* seen = nullptr;
  QString name;
  valuesDialog_ = [&](IKSVariable* v, const QString& n, int) {
    seen = v;
    name = n;
    com::LONG code = 0;
    // Plays the part of the user adding a value in the dialog. The controller learns of it only by
    // reading the dictionary again afterwards.
    v->AddValue(ks_client::Text(u"Новое значение1"), &code);
  };
  controller_->openValues();
  QCOMPARE(seen, variable(1, kOwnLocked).Get());
  QCOMPARE(name, QStringLiteral("Запертый (правка)"));  // the name edit's text
  // The values list shows the dictionary again and the other views hear of it.
  QCOMPARE(values_->model().rowCount(), 1);
  QCOMPARE(values_->tree().row(0).text, QStringLiteral("Новое значение1"));
  QCOMPARE(hints_, std::vector<unsigned>{shell::HINT_VALUES_CHANGED});
}

// Runs without a GUI application object, which is enough because the controller is tested without
// widgets.
QTEST_GUILESS_MAIN(tst_DictController)
#include "dict_controller_test.moc"
