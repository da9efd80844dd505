// The indicator editing mode on a saved register: the buttons change the
// file as the user asked, refusals change nothing and say why, the rights
// lock what they must, and a closing register takes the rows along.
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "common/modes_hints_rights.h"
#include "indicators/dict_form.h"
#include "indicators/values_dict.h"
#include "ks_interfaces/ks_enums.h"
#include "register_fixture.h"
#include "toolkit/prompt_service.h"

using namespace indicators;

namespace {

QByteArray Bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int RowOfVariable(const IndicatorTree& tree, long matrix, long code) {
  for (int r = 0; r < tree.rowCount(); ++r) {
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

// Types text that QTest::keyClicks can't (it takes ASCII only).
void TypeText(QWidget* w, const QString& text) {
  for (QChar c : text) QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

}  // namespace

class tst_DictForm : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void typeMapping();
  void standardIndicatorsAreLocked();
  void newRenameRetypeDeleteReachTheFile();
  void nextNameAndCode();
  void refusedRetypeAndDeleteChangeNothing();
  void nameEditRules();
  void rightsLockEditing();
  void closingRegisterDropsRows();
  void valuesButtonRunsTheDialogAndRefreshes();

 private:
  void open(const QString& path);
  QString save(const QString& name);
  ComPtr<IKSVariable> variable(long matrix, long code);

  QTemporaryDir dir_;
  QString base_;
  QString untouched_;
  ComPtr<IKSSession> session_;
  ComPtr<IKSDataset> dataset_;
  toolkit::ScriptedPrompt prompt_;
  int rights_ = 0;
  std::vector<unsigned> hints_;
  std::unique_ptr<DictForm> form_;
  std::function<void(DictForm&)> valuesDialog_;
};

void tst_DictForm::initTestCase() {
  StandardRegister reg;
  QVERIFY(reg.build());
  // One card, so that retyping meets the rules for data.
  QCOMPARE(reg.matrix(1)->AddNewRecord(), S_OK);
  // An own indicator the matrix refuses to remove.
  ComPtr<IKSMatrix> cards = reg.matrix(1);
  com::LONG code = 150;
  ComPtr<IKSVariable> locked;
  QCOMPARE(cards->AddVariable(&code, VT_SELECT | VT_MULTI_DATA | VT_STRING, ks_client::Bstr(u"Запертый"),
                              locked.Put()),
           S_OK);
  QCOMPARE(locked->SetFlags(VF_LOCK_REMOVE), S_OK);
  ComPtr<IKSPartition> additional;
  QCOMPARE(cards->GetPartition(7, additional.Put()), S_OK);
  QCOMPARE(additional->AddVariable(150), S_OK);
  base_ = dir_.filePath("base.ks");
  QCOMPARE(reg.dataset->Save(ks_client::Bstr(base_.toStdString())), S_OK);
  reg.drop();
  session_ = ks_client::CreateSession(TESSEL_PATH);
  // What saving the register untouched writes.
  ComPtr<IKSDataset> copy;
  QCOMPARE(session_->AddDataset(nullptr, copy.Put()), S_OK);
  QCOMPARE(copy->Load(ks_client::Bstr(base_.toStdString())), S_OK);
  QCOMPARE(copy->Save(ks_client::Bstr(dir_.filePath("untouched.ks").toStdString())), S_OK);
  session_->RemoveDataset(copy.Get());
  untouched_ = ReadRegister(dir_.filePath("untouched.ks"));
  QVERIFY(untouched_.contains(QStringLiteral("v.1.150.")));
}

void tst_DictForm::init() {
  prompt_ = toolkit::ScriptedPrompt{};
  rights_ = 0;
  hints_.clear();
  open(base_);
}

void tst_DictForm::cleanup() {
  form_.reset();
  if (dataset_) session_->RemoveDataset(dataset_.Get());
  dataset_.Reset();
}

void tst_DictForm::open(const QString& path) {
  form_.reset();
  if (dataset_) session_->RemoveDataset(dataset_.Get());
  dataset_.Reset();
  QCOMPARE(session_->AddDataset(nullptr, dataset_.Put()), S_OK);
  QCOMPARE(dataset_->Load(ks_client::Bstr(path.toStdString())), S_OK);
  DictFormHost host;
  host.dataset = [this] { return dataset_.Get(); };
  host.userRights = [this] { return rights_; };
  host.sendHint = [this](unsigned h) { hints_.push_back(h); };
  host.runValuesDialog = [this](DictForm& f) {
    if (valuesDialog_) valuesDialog_(f);
  };
  form_ = std::make_unique<DictForm>(prompt_, host);
  form_->resize(700, 500);
  form_->show();
  form_->initialUpdate();
}

QString tst_DictForm::save(const QString& name) {
  QString path = dir_.filePath(name);
  if (dataset_->Save(ks_client::Bstr(path.toStdString())) != S_OK) return {};
  return path;
}

ComPtr<IKSVariable> tst_DictForm::variable(long matrix, long code) {
  ComPtr<IKSMatrix> m;
  ComPtr<IKSVariable> v;
  if (dataset_->GetMatrix(matrix, m.Put()) == S_OK) m->GetVariable(code, v.Put());
  return v;
}

void tst_DictForm::typeMapping() {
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
    QCOMPARE(c.list == 0 ? t.choice : -1, c.choice);
    if (c.list == 1) t.choice = -1;
    QCOMPARE(TypeOfChoice(t), c.type);
    QVERIFY(!ChoiceDiffers(c.list == 1 ? TypeChoice{t.base, 1, 0} : t, c.type) || c.list == 1);
  }
  // A text dictionary retyped to "Целое число" without a list is type 1.
  QCOMPARE(TypeOfChoice({2, 1, -1}), long(VT_LONG));
  QVERIFY(ChoiceDiffers({0, 0, -1}, VT_SELECT | VT_STRING));  // empty choice counts as different
  QVERIFY(ChoiceDiffers({0, 0, 1}, VT_SELECT | VT_STRING));
}

void tst_DictForm::standardIndicatorsAreLocked() {
  IndicatorTreeView* list = form_->indicatorList();
  // Partition 7 shows, partition 8 does not.
  int sex = RowOfVariable(list->tree(), 1, 9);
  QVERIFY(sex >= 0);
  list->selectRow(sex);
  form_->showIndicator();
  QCOMPARE(form_->selectedVariable(), variable(1, 9).Get());
  QCOMPARE(form_->nameEdit()->text(), list->tree().row(sex).text);
  QVERIFY(!form_->nameEdit()->isEnabled());
  QVERIFY(!form_->typeCombo()->isEnabled());
  QVERIFY(!form_->deleteButton()->isEnabled());
  QVERIFY(form_->valuesButton()->isEnabled());
  QCOMPARE(form_->listCombo()->currentText(), QStringLiteral("Да"));
  QVERIFY(form_->valuesList()->model()->rowCount() > 0);
  // The surname shows no values although it is a dictionary.
  list->selectRow(RowOfVariable(list->tree(), 1, 6));
  form_->showIndicator();
  QCOMPARE(form_->valuesList()->model()->rowCount(), 0);
  // A partition row: nothing selected, everything off.
  list->selectRow(list->tree().children(list->tree().children(-1).front()).front());
  form_->showIndicator();
  QVERIFY(!form_->selectedVariable());
  QVERIFY(!form_->deleteButton()->isEnabled());
  QVERIFY(!form_->changeTypeButton()->isEnabled());
  QVERIFY(form_->newButton()->isEnabled());
}

void tst_DictForm::newRenameRetypeDeleteReachTheFile() {
  QTest::mouseClick(form_->newButton(), Qt::LeftButton);
  IKSVariable* added = form_->selectedVariable();
  QVERIFY(added);
  com::LONG code = 0;
  added->GetCode(&code);
  QCOMPARE(code, 100L);
  QCOMPARE(form_->nameEdit()->text(), QStringLiteral("Новый показатель1"));
  QCOMPARE(form_->nameEdit()->selectedText(), form_->nameEdit()->text());
  QCOMPARE(hints_.back(), unsigned(shell::HINT_STRUCTURE_CHANGED));
  // The row sits in the additional partition.
  int row = form_->indicatorList()->selectedRow();
  int parent = form_->indicatorList()->tree().row(row).parent;
  com::LONG pc = 0;
  form_->indicatorList()->tree().item(parent).partition()->GetCode(&pc);
  QCOMPARE(pc, 7L);
  // Rename by typing; the row follows the text at once.
  form_->nameEdit()->setFocus();
  form_->nameEdit()->selectAll();
  TypeText(form_->nameEdit(), QStringLiteral("  Рост отца "));
  QCOMPARE(form_->indicatorList()->tree().row(row).text, QStringLiteral("  Рост отца "));
  QTest::keyClick(form_->nameEdit(), Qt::Key_Return);
  // Retype to an integer without a list.
  form_->listCombo()->setCurrentIndex(1);
  emit form_->listCombo()->activated(1);
  QVERIFY(!form_->choiceCombo()->isEnabled());
  form_->typeCombo()->setCurrentIndex(2);
  emit form_->typeCombo()->activated(2);
  QVERIFY(form_->changeTypeButton()->isEnabled());
  QTest::mouseClick(form_->changeTypeButton(), Qt::LeftButton);
  QVERIFY(!form_->changeTypeButton()->isEnabled());
  QVERIFY(prompt_.messages.empty());
  QString saved = save("changed.ks");
  QVERIFY(!saved.isEmpty());
  open(saved);
  ComPtr<IKSVariable> v = variable(1, 100);
  QVERIFY(v);
  _bstr_t name;
  v->GetName(name.GetAddress());
  QCOMPARE(ToQString(name.GetBSTR()), QStringLiteral("Рост отца"));
  com::LONG type = 0;
  v->GetType(&type);
  QCOMPARE(type, long(VT_LONG));
  ComPtr<IKSPartition> additional;
  ComPtr<IKSMatrix> cards;
  dataset_->GetMatrix(1, cards.Put());
  cards->GetPartition(7, additional.Put());
  com::LONG at = 0;
  QCOMPARE(additional->FindVariable(100, &at), S_OK);
  // Delete it: a question, then gone from the file.
  IndicatorTreeView* list = form_->indicatorList();
  list->selectRow(RowOfVariable(list->tree(), 1, 100));
  form_->showIndicator();
  prompt_.answers = {toolkit::Answer::Yes};
  QTest::mouseClick(form_->deleteButton(), Qt::LeftButton);
  QCOMPARE(prompt_.questions, QStringList{QStringLiteral("Вы действительно хотите удалить показатель 'Рост отца'?")});
  QCOMPARE(RowOfVariable(list->tree(), 1, 100), -1);
  open(save("deleted.ks"));
  QVERIFY(!variable(1, 100));
}

void tst_DictForm::nextNameAndCode() {
  ComPtr<IKSMatrix> cards;
  dataset_->GetMatrix(1, cards.Put());
  for (auto [code, name] : {std::pair{100L, u"Новый показатель1"}, std::pair{102L, u"Новый показатель3"}}) {
    com::LONG c = code;
    ComPtr<IKSVariable> v;
    QCOMPARE(cards->AddVariable(&c, VT_LONG, ks_client::Bstr(name), v.Put()), S_OK);
  }
  form_->onNewIndicator();
  com::LONG code = 0;
  form_->selectedVariable()->GetCode(&code);
  QCOMPARE(code, 103L);  // 100, 101 and 102 are taken
  QCOMPARE(form_->nameEdit()->text(), QStringLiteral("Новый показатель2"));
}

void tst_DictForm::refusedRetypeAndDeleteChangeNothing() {
  IndicatorTreeView* list = form_->indicatorList();
  // A many-choice dictionary of a register with cards can't become a
  // one-choice one.
  list->selectRow(RowOfVariable(list->tree(), 1, 150));
  form_->showIndicator();
  QCOMPARE(form_->choiceCombo()->currentText(), QStringLiteral("Много"));
  form_->choiceCombo()->setCurrentIndex(0);
  emit form_->choiceCombo()->activated(0);
  QVERIFY(form_->changeTypeButton()->isEnabled());
  QTest::mouseClick(form_->changeTypeButton(), Qt::LeftButton);
  QCOMPARE(prompt_.messages.size(), size_t(1));
  QVERIFY(prompt_.messages[0].text.startsWith(QStringLiteral("Невозможно сменить тип показателя.\n")));
  QVERIFY(prompt_.messages[0].text.size() > QStringLiteral("Невозможно сменить тип показателя.\n").size());
  QCOMPARE(form_->choiceCombo()->currentText(), QStringLiteral("Много"));  // the real type is back
  // The locked indicator is not removed; its row stays.
  prompt_.answers = {toolkit::Answer::Yes};
  QTest::mouseClick(form_->deleteButton(), Qt::LeftButton);
  QCOMPARE(prompt_.messages.size(), size_t(2));
  QVERIFY(prompt_.messages[1].text.startsWith(QStringLiteral("Невозможно удалить показатель.\n")));
  QVERIFY(RowOfVariable(list->tree(), 1, 150) >= 0);
  QVERIFY(hints_.empty());
  com::LONG modified = 1;
  dataset_->IsModified(&modified);
  QCOMPARE(modified, 0L);
  QCOMPARE(ReadRegister(save("after.ks")), untouched_);
}

void tst_DictForm::nameEditRules() {
  form_->onNewIndicator();
  IKSVariable* v = form_->selectedVariable();
  form_->nameEdit()->setText(QStringLiteral("   "));
  form_->onNameEditingFinished();
  QCOMPARE(form_->nameEdit()->text(), QStringLiteral("Новый показатель1"));
  hints_.clear();
  form_->nameEdit()->setText(QStringLiteral("Новый показатель1"));
  form_->onNameEditingFinished();
  QVERIFY(hints_.empty());  // unchanged: nothing sent
  form_->nameEdit()->setText(QStringLiteral(" Б "));
  form_->onNameEditingFinished();
  _bstr_t name;
  v->GetName(name.GetAddress());
  QCOMPARE(ToQString(name.GetBSTR()), QStringLiteral("Б"));
}

void tst_DictForm::rightsLockEditing() {
  rights_ = shell::RIGHTS_MERGE_VALUES;
  open(base_);
  IndicatorTreeView* list = form_->indicatorList();
  list->selectRow(RowOfVariable(list->tree(), 1, 150));
  form_->showIndicator();
  QVERIFY(form_->valuesButton()->isEnabled());
  for (QWidget* w : std::initializer_list<QWidget*>{form_->nameEdit(), form_->typeCombo(), form_->listCombo(),
                                                    form_->newButton(), form_->deleteButton(),
                                                    form_->changeTypeButton()})
    QVERIFY(!w->isEnabled());
  // The handlers refuse by themselves too.
  prompt_.answers = {toolkit::Answer::Yes};
  form_->onNewIndicator();
  form_->onDeleteIndicator();
  form_->typeCombo()->setCurrentIndex(2);
  form_->onChangeType();
  QVERIFY(prompt_.questions.isEmpty());
  QVERIFY(hints_.empty());
  QVERIFY(variable(1, 150));
  QVERIFY(!variable(1, 100));
  com::LONG modified = 1;
  dataset_->IsModified(&modified);
  QCOMPARE(modified, 0L);
  QCOMPARE(ReadRegister(save("rights-after.ks")), untouched_);
  // View-only users do not even get the values dialog.
  rights_ = shell::RIGHTS_VIEW;
  form_->showIndicator();
  QVERIFY(!form_->valuesButton()->isEnabled());
}

void tst_DictForm::closingRegisterDropsRows() {
  IndicatorTreeView* list = form_->indicatorList();
  list->selectRow(RowOfVariable(list->tree(), 1, 9));
  form_->showIndicator();
  QVERIFY(form_->selectedVariable());
  form_->onViewHint(shell::HINT_REGISTER_CLOSING);
  QVERIFY(!form_->selectedVariable());
  QVERIFY(list->tree().items().empty());
  QVERIFY(form_->valuesList()->tree().items().empty());
  QCOMPARE(list->model()->rowCount(), 0);
  QVERIFY(!form_->newButton()->isEnabled());
  // The next register fills the lists again.
  form_->onViewHint(shell::HINT_REGISTER_LOADED);
  QVERIFY(list->model()->rowCount() > 0);
}

void tst_DictForm::valuesButtonRunsTheDialogAndRefreshes() {
  IndicatorTreeView* list = form_->indicatorList();
  list->selectRow(RowOfVariable(list->tree(), 1, 150));
  form_->showIndicator();
  QCOMPARE(form_->valuesList()->model()->rowCount(), 0);
  IKSVariable* seen = nullptr;
  QString name;
  valuesDialog_ = [&](DictForm& f) {
    seen = f.selectedVariable();
    name = f.nameText();
    ValuesDictController c(f.prompt(), seen, name, 0, {});
    c.load();
    prompt_.answers = {toolkit::Answer::Yes};
    c.addNew();
  };
  QTest::mouseClick(form_->valuesButton(), Qt::LeftButton);
  QCOMPARE(seen, variable(1, 150).Get());
  QCOMPARE(name, QStringLiteral("Запертый"));
  // The form lists the dictionary again and tells the other views.
  QCOMPARE(form_->valuesList()->model()->rowCount(), 1);
  QCOMPARE(form_->valuesList()->tree().row(0).text, QStringLiteral("Новое значение1"));
  QCOMPARE(hints_, std::vector<unsigned>{shell::HINT_VALUES_CHANGED});
  valuesDialog_ = nullptr;
}

QTEST_MAIN(tst_DictForm)
#include "dict_form_test.moc"
