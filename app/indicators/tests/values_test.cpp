// The value dictionary dialog: new values from one walk, rename with its
// refusals, deletion after the usage checks, and the merge with the rewrite
// of the cards, read back from the saved file with the independent reader.
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "common/modes_hints_rights.h"
#include "indicators/indicator_tree.h"
#include "indicators/values_dict.h"
#include "ks_interfaces/ks_enums.h"
#include "register_fixture.h"
#include "toolkit/prompt_service.h"

using namespace indicators;

namespace {

// Each character travels as the event's text with Key_unknown, so Cyrillic letters can be typed
// into an editor without having a key code of their own.
void TypeText(QWidget* w, const QString& text) {
  for (QChar c : text) QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// Keeps the controller's order, which is case-insensitive by text, so the tests that compare whole
// lists check the sorting as well as the content.
QStringList Texts(const ValuesDictController& c) {
  QStringList out;
  for (const ValueEntry& e : c.entries()) out << e.text;
  return out;
}

// The comparison is exact. A missing text gives 0, the number addNew() also treats as "no code",
// so comparing with 0 proves that a value is gone.
long CodeOf(const ValuesDictController& c, const QString& text) {
  for (const ValueEntry& e : c.entries())
    if (e.text == text) return e.code;
  return 0;
}

}  // namespace

// Drives the controller and the dialog against a register built anew for each test. Answers to
// questions are queued in prompt_ beforehand, and the questions and messages it recorded are
// checked afterwards. Controller tests call load() themselves, while the dialog loads in its
// constructor.
class tst_Values : public QObject {
  Q_OBJECT
 private slots:
  void init();
  // QtTest runs this after each test function, failed ones included, so a dictionary added under
  // code 200 does not meet the next test's variable with the same code.
  void cleanup() { reg_.drop(); }

  void newValueIsTheFirstFree();
  void renameInPlaceAndItsRefusals();
  void deleteAsksAndProtects();
  void mergeSingleValuedRewritesCardsAndSavedDictionary();
  void mergeMultiValued();
  void mergeWithProtectedValues();
  void mergeNeedsTheRight();
  void dialogButtonsWorkOnTheListSelection();
  void refusalSaysWhatTheServerSaid();

 private:
  // Adds a variable with the given code to matrix 1 and fills its dictionary in the order of the
  // list. The codes of the values come from the server, so tests look them up with CodeOf().
  ComPtr<IKSVariable> addDictionary(com::LONG code, long type, std::initializer_list<const char*> values);
  // The value code held by a single-valued record, or 0 when the record is empty.
  long card(long record, IKSVariable* v);

  StandardRegister reg_;
  // Dialogs and controllers are handed this object itself, so assigning answers between two steps
  // of a test reaches those already constructed.
  toolkit::ScriptedPrompt prompt_;
  QTemporaryDir dir_;
};

void tst_Values::init() {
  // Drops answers, questions and messages left by the previous test; several tests compare the
  // full message list or its size.
  prompt_ = toolkit::ScriptedPrompt{};
  QVERIFY(reg_.build());
  // Records 1 to 3 are the cards that the merge and delete tests fill.
  for (int i = 0; i < 3; ++i) QCOMPARE(reg_.matrix(1)->AddNewRecord(), S_OK);
}

ComPtr<IKSVariable> tst_Values::addDictionary(com::LONG code, long type, std::initializer_list<const char*> values) {
  ComPtr<IKSVariable> v;
  reg_.matrix(1)->AddVariable(&code, type, ks_client::Bstr("Показатель"), v.Put());
  // The values are passed as text whatever the type of the variable, so the numeric dictionary is
  // also given as "1", "2", "4".
  for (const char* value : values) {
    com::LONG c = 0;
    v->AddValue(ks_client::Text(std::string_view(value)), &c);
  }
  return v;
}

long tst_Values::card(long record, IKSVariable* v) {
  _variant_t d;
  v->GetData(record, &d);
  // lVal is read without conversion, so this helper fits variables whose data are value codes, not
  // free text or dates.
  return d.vt == VT_EMPTY ? 0 : d.lVal;
}

void tst_Values::newValueIsTheFirstFree() {
  // With three values the controller marks candidates 1 to 4. Numbers 1, 2 and 4 are taken, so 3
  // is the first gap, and sorting puts it between "2" and "4".
  ComPtr<IKSVariable> numbers = addDictionary(200, VT_SELECT | VT_LONG, {"1", "2", "4"});
  ValuesDictController c(prompt_, numbers.Get(), "Числа", 0, {});
  c.load();
  prompt_.answers = {toolkit::Answer::Yes};
  std::optional<long> code = c.addNew();
  QVERIFY(code);
  QCOMPARE(Texts(c), (QStringList{"1", "2", "3", "4"}));
  _variant_t v;
  // Reads the value back from the variable by the returned code, so the check covers the
  // dictionary and not just the controller's own list.
  numbers->GetValue(*code, &v);
  QCOMPARE(ValueText(v), QStringLiteral("3"));
  // No: nothing is added.
  prompt_.answers = {toolkit::Answer::No};
  QVERIFY(!c.addNew());
  QCOMPARE(c.entries().size(), size_t(4));

  ComPtr<IKSVariable> texts = addDictionary(201, VT_SELECT | VT_STRING, {"Новое значение1", "Новое значение3"});
  ValuesDictController t(prompt_, texts.Get(), "Тексты", 0, {});
  t.load();
  // One answer for each addNew(). The first call fills the gap at 2; the second finds 1, 2 and 3
  // taken and goes on to 4.
  prompt_.answers = {toolkit::Answer::Yes, toolkit::Answer::Yes};
  QVERIFY(t.addNew());
  QVERIFY(t.addNew());
  QCOMPARE(Texts(t), (QStringList{"Новое значение1", "Новое значение2", "Новое значение3", "Новое значение4"}));

  // An empty dictionary leaves 1 as the first free number. It is sent as an integer and shown as a
  // date.
  ComPtr<IKSVariable> dates = addDictionary(202, VT_SELECT | VT_DATETIME, {});
  ValuesDictController d(prompt_, dates.Get(), "Даты", 0, {});
  d.load();
  prompt_.answers = {toolkit::Answer::Yes};
  QVERIFY(d.addNew());
  QCOMPARE(Texts(d), QStringList{"31.12.1899"});  // day 1 after the OLE epoch
}

void tst_Values::renameInPlaceAndItsRefusals() {
  ComPtr<IKSVariable> v = addDictionary(200, VT_SELECT | VT_STRING, {"Альфа", "Бета"});
  ValuesDictDialog dialog(prompt_, v.Get(), "Буквы", 0);
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  QListWidget* list = dialog.list();
  QCOMPARE(list->count(), 2);
  // Edits a row the way a user does: opens the item's editor, replaces the text and presses
  // Return. The QVERIFY inside leaves just this lambda when it fails, not the whole test.
  auto rename = [&](int row, const QString& text) {
    list->setCurrentRow(row);
    list->editItem(list->item(row));
    auto* editor = list->findChild<QLineEdit*>();
    QVERIFY(editor);
    editor->clear();
    TypeText(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    // The delegate commits on a queued call, and the dialog rebuilds after.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  };
  rename(0, QStringLiteral("Бета"));  // another value's text
  QCOMPARE(prompt_.messageTexts(), QStringList{QStringLiteral("Значение 'Бета' уже существует для показателя 'Буквы'.")});
  // The edited item had shown the refused text for a moment; the rebuild from the controller
  // brings the old one back.
  QCOMPARE(list->item(0)->text(), QStringLiteral("Альфа"));
  // Unchanged text: the value finds itself (the list does not even report
  // an unchanged edit).
  QVERIFY(!dialog.controller().rename(dialog.controller().entries()[0].code, QStringLiteral("Альфа")));
  // The direct call above added a second message, because the search by text finds the value being
  // renamed and reports it as existing.
  QCOMPARE(prompt_.messages.size(), size_t(2));
  rename(0, QStringLiteral("Гамма"));
  QCOMPARE(prompt_.messages.size(), size_t(2));
  // The renamed value was in row 0 and moves below "Бета", so the row of an item can't be relied
  // on after a rename.
  QCOMPARE(list->item(0)->text(), QStringLiteral("Бета"));  // sorted by text
  QCOMPARE(list->item(1)->text(), QStringLiteral("Гамма"));
  com::LONG found = 0;
  v->FindValue(ks_client::Text(u"Гамма"), &found);
  QVERIFY(found != 0);
  // A standard (protected) value can't be edited at all.
  ComPtr<IKSVariable> sex = reg_.variable(1, 9);
  ValuesDictDialog standard(prompt_, sex.Get(), "Пол", 0);
  // Protection is checked twice: the list offers no editing, and the controller refuses the call
  // even without the list.
  QVERIFY(!(standard.list()->item(0)->flags() & Qt::ItemIsEditable));
  QVERIFY(!standard.controller().rename(standard.controller().entries()[0].code, QStringLiteral("Другое")));
}

void tst_Values::deleteAsksAndProtects() {
  ComPtr<IKSVariable> v = addDictionary(200, VT_SELECT | VT_STRING, {"A", "B", "C", "D"});
  ValuesDictController c(prompt_, v.Get(), "Буквы", 0, {});
  c.load();
  c.removeSelected();
  QCOMPARE(prompt_.messageTexts(), QStringList{QStringLiteral("Не выбрано значений для удаления.")});
  // Card 2 holds B.
  QCOMPARE(v->SetData(2, ks_client::Long(CodeOf(c, "B"))), S_OK);
  // A and C are free to go, while B is held by card 2 and leads to a second question.
  c.selectOnly({CodeOf(c, "A"), CodeOf(c, "B"), CodeOf(c, "C")});
  // Yes to the question, No for B (used in data).
  prompt_.answers = {toolkit::Answer::Yes, toolkit::Answer::No, toolkit::Answer::No};
  c.removeSelected();
  QCOMPARE(prompt_.questions.front(), QStringLiteral("Вы действительно хотите удалить значения 'A', 'B', 'C'?"));
  QVERIFY(prompt_.questions.contains(
      QStringLiteral("Значение 'B' используется в данных. При его удалении эти данные будут потеряны. Удалить значение?")));
  QCOMPARE(Texts(c), (QStringList{"B", "D"}));
  QCOMPARE(card(2, v.Get()), CodeOf(c, "B"));
  // A protected value in the selection stops everything.
  ComPtr<IKSVariable> sex = reg_.variable(1, 9);
  ValuesDictController s(prompt_, sex.Get(), "Пол", 0, {});
  s.load();
  s.selectOnly({s.entries()[0].code});
  // Emptied so that the check below proves that the refusal came before any question was asked.
  prompt_.questions.clear();
  s.removeSelected();
  QVERIFY(prompt_.questions.isEmpty());
  QVERIFY(prompt_.messageTexts().last().endsWith(QStringLiteral("запрещено для удаления.")));
  QCOMPARE(s.entries().size(), ks_client::ListValues(sex.Get()).size());
}

void tst_Values::mergeSingleValuedRewritesCardsAndSavedDictionary() {
  ComPtr<IKSVariable> v = addDictionary(200, VT_SELECT | VT_STRING, {"Город", "Село", "Посёлок"});
  // The name dialog is preset with the first selected value's text.
  ValuesDictController c(prompt_, v.Get(), "Местность", 0, [](const QString& preset) -> std::optional<QString> {
    if (preset != QStringLiteral("Город")) return std::nullopt;
    // The spaces around the name must be trimmed: the dictionary is later expected to hold exactly
    // "Село".
    return QStringLiteral("  Село ");
  });
  c.load();
  // Taken before the merge, since the texts change hands: afterwards "Село" belongs to the code
  // that used to be "Город".
  long town = CodeOf(c, "Город"), village = CodeOf(c, "Село"), settlement = CodeOf(c, "Посёлок");
  QCOMPARE(v->SetData(1, ks_client::Long(town)), S_OK);
  QCOMPARE(v->SetData(2, ks_client::Long(village)), S_OK);
  QCOMPARE(v->SetData(3, ks_client::Long(settlement)), S_OK);
  // Merge "Город" and "Село" under the name of the removed one: possible
  // because the removal comes before the rename.
  c.selectOnly({town, village});
  c.mergeSelected();
  // An empty message list means that neither the removal of "Село" nor the rename of "Город" was
  // refused.
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('|')));
  // "Город" sorts first among the selected values, so its code is the one kept: card 1 stays as it
  // was and card 2 is moved to it.
  QCOMPARE(card(1, v.Get()), town);
  QCOMPARE(card(2, v.Get()), town);
  QCOMPARE(card(3, v.Get()), settlement);
  QCOMPARE(Texts(c), (QStringList{"Посёлок", "Село"}));
  QString path = dir_.filePath("merged.ks");
  QCOMPARE(reg_.dataset->Save(ks_client::Bstr(path.toStdString())), S_OK);
  QString dump = ReadRegister(path);
  QString dictionary = ReaderLine(dump, QStringLiteral("v.1.200.dictionary"));
  QVERIFY2(!dictionary.isEmpty(), qPrintable(dump.left(300)));
  // In the saved dictionary the kept code carries the new text, and the code of the removed value
  // must not appear.
  QVERIFY(dictionary.contains(QStringLiteral("%1:0:<null>:8:Село").arg(town)));
  QVERIFY(!dictionary.contains(QStringLiteral("%1:").arg(village)));
  QVERIFY(dictionary.contains(QStringLiteral("%1:0:<null>:8:Посёлок").arg(settlement)));
  // The data line lists the codes of cards 1, 2 and 3 in order. The first arg() fills both %1
  // places, the second fills %2.
  QCOMPARE(ReaderLine(dump, QStringLiteral("v.1.200.data")),
           QStringLiteral("%1;%1;%2").arg(town).arg(settlement));
}

void tst_Values::mergeMultiValued() {
  ComPtr<IKSVariable> v =
      addDictionary(200, VT_SELECT | VT_MULTI_DATA | VT_STRING, {"v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9"});
  // Returning the preset keeps the name "v5", so this merge ends without a rename.
  ValuesDictController c(prompt_, v.Get(), "Много", 0,
                         [](const QString& preset) { return std::optional<QString>(preset); });
  c.load();
  long five = CodeOf(c, "v5"), seven = CodeOf(c, "v7"), nine = CodeOf(c, "v9");
  // Card 1 holds two of the merged values and one outsider, card 2 holds just the value that goes
  // away, and card 3 stays empty.
  for (long code : {five, seven, nine}) QCOMPARE(v->AddData(1, ks_client::Long(code)), S_OK);
  QCOMPARE(v->AddData(2, ks_client::Long(seven)), S_OK);
  c.selectOnly({five, seven});
  c.mergeSelected();
  auto cell = [&](long record) {
    QList<long> out;
    com::LONG n = 0;
    v->GetDataCount(record, &n);
    // Data items within a record are numbered from 1.
    for (com::LONG i = 1; i <= n; ++i) {
      _variant_t d;
      v->GetDataByIndex(record, i, &d);
      out << d.lVal;
    }
    return out;
  };
  // Both merged codes are taken out of card 1 and the kept one is added once at the end: 5, 7, 9
  // becomes 9, 5, without a duplicate 5.
  QCOMPARE(cell(1), (QList<long>{nine, five}));
  QCOMPARE(cell(2), QList<long>{five});
  QCOMPARE(cell(3), QList<long>{});
  QVERIFY(!Texts(c).contains("v7"));
  QVERIFY(Texts(c).contains("v5"));
}

void tst_Values::mergeWithProtectedValues() {
  ComPtr<IKSVariable> sex = reg_.variable(1, 9);
  ValuesDictController c(prompt_, sex.Get(), "Пол", 0, [](const QString&) -> std::optional<QString> {
    // With a protected value in the selection the name is settled already, so a call of this
    // callback is an error in itself.
    QTest::qFail("the name is not asked for", __FILE__, __LINE__);
    return std::nullopt;
  });
  c.load();
  QVERIFY(c.entries().size() >= 2);
  // Two protected values: refused.
  c.selectOnly({c.entries()[0].code, c.entries()[1].code});
  c.mergeSelected();
  QCOMPARE(prompt_.messageTexts().last(),
           QStringLiteral("Более одного из выбранных значений запрещено для удаления. Объединение невозможно."));
  // A user value merged into a standard one keeps the standard name.
  com::LONG extra = 0;
  QCOMPARE(sex->AddValue(ks_client::Text(u"муж."), &extra), S_OK);
  QCOMPARE(sex->SetData(1, ks_client::Long(extra)), S_OK);
  // The controller works on a snapshot; without a second load() the value added directly to the
  // variable could not be selected.
  c.load();
  // The first entry in text order has to be a protected value here, because the question checked
  // below quotes its text.
  long standard = c.entries()[0].code;
  QString standardText = c.entries()[0].text;
  c.selectOnly({extra, standard});
  prompt_.answers = {toolkit::Answer::Ok};
  c.mergeSelected();
  QCOMPARE(prompt_.questions.last(),
           QStringLiteral("Значение '%1' запрещено для удаления. Объединение возможно только под этим именем.")
               .arg(standardText));
  QCOMPARE(card(1, sex.Get()), standard);
  // The standard value keeps both its code and its text: the merged name equals the text it
  // already has, so nothing is written to it.
  QCOMPARE(CodeOf(c, standardText), standard);
  QCOMPARE(CodeOf(c, "муж."), 0L);
  // Fewer than two values.
  c.selectOnly({});
  c.mergeSelected();
  QCOMPARE(prompt_.messageTexts().last(), QStringLiteral("Не выбрано значений для объединения."));
  c.selectOnly({standard});
  c.mergeSelected();
  QCOMPARE(prompt_.messageTexts().last(), QStringLiteral("Выбрано только одно значение."));
}

void tst_Values::mergeNeedsTheRight() {
  ComPtr<IKSVariable> v = addDictionary(200, VT_SELECT | VT_STRING, {"A", "B"});
  ValuesDictDialog dialog(prompt_, v.Get(), "Буквы", shell::RIGHTS_EDIT_INDICATORS);
  QVERIFY(!dialog.mergeButton()->isEnabled());
  // Goes past the disabled button to show that the controller checks the right on its own.
  dialog.controller().selectOnly({dialog.controller().entries()[0].code, dialog.controller().entries()[1].code});
  dialog.controller().mergeSelected();
  QCOMPARE(dialog.controller().entries().size(), size_t(2));
  // Rights of 0 mean no restriction, so the button is enabled without the merge bit.
  ValuesDictDialog admin(prompt_, v.Get(), "Буквы", 0);
  QVERIFY(admin.mergeButton()->isEnabled());
  ValuesDictDialog merger(prompt_, v.Get(), "Буквы", shell::RIGHTS_MERGE_VALUES);
  QVERIFY(merger.mergeButton()->isEnabled());
}

// A refusal with a code of the server's own (an indicator without a
// dictionary) reads the server's text for it.
void tst_Values::refusalSaysWhatTheServerSaid() {
  ComPtr<IKSVariable> plain;
  com::LONG code = 203;
  QCOMPARE(reg_.matrix(1)->AddVariable(&code, VT_STRING, ks_client::Bstr("Текст"), plain.Put()), S_OK);
  ValuesDictController c(prompt_, plain.Get(), "Текст", 0, {});
  c.load();
  prompt_.answers = {toolkit::Answer::Yes};
  QVERIFY(!c.addNew());
  // The first line is the controller's own wording, the second is the server's text for the
  // returned code.
  QCOMPARE(prompt_.messageTexts(), QStringList{"Невозможно добавить значение.\nУ показателя нет словаря значений"});
}

void tst_Values::dialogButtonsWorkOnTheListSelection() {
  ComPtr<IKSVariable> v = addDictionary(200, VT_SELECT | VT_STRING, {"A", "B", "C"});
  ValuesDictDialog dialog(prompt_, v.Get(), "Буквы", 0);
  // Stands in for the modal name dialog, which would wait for a user and block the test.
  dialog.setMergeNamePrompt([](const QString&) { return std::optional<QString>(QStringLiteral("AB")); });
  dialog.show();
  QListWidget* list = dialog.list();
  list->item(0)->setSelected(true);
  list->item(1)->setSelected(true);
  QTest::mouseClick(dialog.mergeButton(), Qt::LeftButton);
  QCOMPARE(list->count(), 2);
  QCOMPARE(list->item(0)->text(), QStringLiteral("AB"));
  // The merged value comes back selected after the rebuild, so without this "AB" would be deleted
  // along with "C".
  list->clearSelection();
  list->item(1)->setSelected(true);
  prompt_.answers = {toolkit::Answer::Yes};
  QTest::mouseClick(dialog.deleteButton(), Qt::LeftButton);
  QCOMPARE(prompt_.questions.last(), QStringLiteral("Вы действительно хотите удалить значение 'C'?"));
  QCOMPARE(list->count(), 1);
  prompt_.answers = {toolkit::Answer::Yes};
  QTest::mouseClick(dialog.newButton(), Qt::LeftButton);
  QCOMPARE(list->count(), 2);
  // "AB" does not have the prefix of new values, so numbering starts at 1, and the dialog makes
  // the added row current.
  QCOMPARE(list->currentItem()->text(), QStringLiteral("Новое значение1"));
  QCOMPARE(ks_client::ListValues(v.Get()).size(), size_t(2));
}

QTEST_MAIN(tst_Values)
#include "values_test.moc"
