// The dictionary picker on a register built by the schema: the reference
// records of the insulins (matrix 15) narrowed name by name, the summary of
// what the remaining records share, OK, the temporary context that never
// outlives the choice, and the dialog driven with the mouse.
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include "card_entry/dictionary_picker.h"
#include "card_entry/dictionary_picker_dialog.h"
#include "card_entry/entry_helpers.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "schema/schema.h"

using namespace card_entry;
namespace RC = RegisterCodes;

namespace {

// A register of its own for each test; build must succeed before matrix is used. The destructor
// takes the dataset out of the session while both pointers are still held, and does nothing when
// build stopped before there was a dataset.
struct Register {
  ComPtr<IKSSession> session;
  ComPtr<IKSDataset> dataset;
  bool build() {
    session = ks_client::CreateSession(TESSEL_PATH);
    if (session->AddDataset(nullptr, dataset.Put()) != S_OK) return false;
    // The builder reports what went wrong, so an empty result means success.
    return schema::BuildStandardSchema(dataset.Get(), nullptr, nullptr).empty();
  }
  ~Register() {
    if (session && dataset) session->RemoveDataset(dataset.Get());
  }
  ComPtr<IKSMatrix> matrix(long code) const { return GetDatasetMatrix(dataset.Get(), code); }
};

// Returns how many contexts the matrix has and, on request, how many records the current selection
// holds. Both are needed: a leftover context shows in the first figure, a changed selection in the
// second.
long Contexts(IKSMatrix* m, long* inCurrent = nullptr) {
  ComPtr<IKSContextManager> cm;
  m->GetContextManager(cm.Put());
  com::LONG n = 0, c = 0;
  cm->GetContextCount(&n);
  cm->GetRecordsCountInCurrent(&c);
  if (inCurrent) *inCurrent = c;
  return n;
}

// Compares the whole text and gives -1 when the value is not listed.
int IndexOfValue(const DictionaryPicker& p, const QString& text) {
  for (std::size_t i = 0; i < p.values().size(); ++i)
    if (p.values()[i].text == text) return static_cast<int>(i);
  return -1;
}

}  // namespace

class tst_Picker : public QObject {
  Q_OBJECT
 private slots:
  void insulinsByName();
  void aValueNoRecordHolds();
  void theContextNeverOutlivesTheChoice();
  void captionsAndSecondRecord();
  void dialogWithTheMouse();
  void tabbingIntoTheValuesKeepsTheChoice();
};

void tst_Picker::insulinsByName() {
  Register reg;
  QVERIFY(reg.build());
  DictionaryPicker p;
  QVERIFY(p.setMatrix(reg.matrix(RC::MATRIX_INSULINS).Get(), RC::DRUG_NAME));
  // A null matrix is refused. The matrix is then set again, so that open works on a known one.
  QVERIFY(!p.setMatrix(nullptr));
  QVERIFY(p.setMatrix(reg.matrix(RC::MATRIX_INSULINS).Get()));
  p.open();
  // Opens on the name, listing the insulin names.
  QVERIFY(p.currentIndicator() >= 0);
  QCOMPARE(p.indicators()[static_cast<std::size_t>(p.currentIndicator())].code, RC::DRUG_NAME);
  const int i = IndexOfValue(p, "Новорапид Пенфилл 3 мл");
  QVERIFY(i >= 0);
  QVERIFY(!p.okEnabled());
  p.chooseValue(i);
  QVERIFY(p.okEnabled());
  const QStringList lines = p.summary().split('\n');
  // The summary has one line per indicator in the same order, so lines[1] and lines[4] below speak
  // of indicators 1 and 4.
  QCOMPARE(lines.size(), static_cast<int>(p.indicators().size()));
  QVERIFY2(lines.contains(p.indicators()[2].name + " - Новорапид Пенфилл 3 мл"), qPrintable(p.summary()));
  // The type and the packing the name's records share are named.
  QVERIFY2(!lines[1].endsWith(" - Неизвестен"), qPrintable(lines[1]));
  QVERIFY2(!lines[4].endsWith(" - Неизвестен"), qPrintable(lines[4]));
  const com::LONG chosen = p.chosenRecord();
  QVERIFY(chosen > 0);
  _variant_t name;
  ComPtr<IKSVariable> v;
  reg.matrix(RC::MATRIX_INSULINS)->GetVariable(RC::DRUG_NAME, v.Put());
  // Reads the cell as text and not as a value code, so it can be compared with the name that was
  // chosen.
  v->GetDataByValue(chosen, &name);
  QCOMPARE(ValueText(name), QString("Новорапид Пенфилл 3 мл"));
}

void tst_Picker::aValueNoRecordHolds() {
  Register reg;
  QVERIFY(reg.build());
  ComPtr<IKSVariable> names;
  reg.matrix(RC::MATRIX_INSULINS)->GetVariable(RC::DRUG_NAME, names.Put());
  // The name enters the dictionary before the picker opens and is therefore listed, although no
  // record uses it.
  com::LONG code = 900;
  QCOMPARE(names->AddValue(ks_client::Text(u"Нет такого инсулина"), &code), S_OK);
  DictionaryPicker p;
  QVERIFY(p.setMatrix(reg.matrix(RC::MATRIX_INSULINS).Get()));
  p.open();
  // A name with records is chosen first, so that the next choice has to switch OK off again and
  // not just leave it off.
  p.chooseValue(IndexOfValue(p, "Новорапид Пенфилл 3 мл"));
  QVERIFY(p.okEnabled());
  p.chooseValue(IndexOfValue(p, "Нет такого инсулина"));
  QVERIFY(!p.okEnabled());
  for (const QString& line : p.summary().split('\n')) QVERIFY2(line.endsWith(" - Неизвестен"), qPrintable(line));
  // -1 means that no temporary context is held; a choice without records must not keep one.
  QCOMPARE(p.tempContext(), -1L);
}

void tst_Picker::theContextNeverOutlivesTheChoice() {
  Register reg;
  QVERIFY(reg.build());
  ComPtr<IKSMatrix> insulins = reg.matrix(RC::MATRIX_INSULINS);
  long before = 0;
  const long contexts = Contexts(insulins.Get(), &before);
  {
    DictionaryPicker p;
    QVERIFY(p.setMatrix(insulins.Get()));
    p.open();
    for (int i = 0; i < 10 && i < static_cast<int>(p.values().size()); ++i) {
      p.chooseValue(i);
      // A new choice replaces the temporary context of the previous one, so the matrix never has
      // more than one extra.
      QVERIFY(Contexts(insulins.Get()) <= contexts + 1);
    }
    p.finish();
    long now = 0;
    QCOMPARE(Contexts(insulins.Get(), &now), contexts);
    QCOMPARE(now, before);
    // A narrowing left open goes with the picker.
    p.open();
    // There is no finish after this choice: the destructor at the end of the block has to remove
    // the context.
    p.chooseValue(0);
    QCOMPARE(Contexts(insulins.Get()), contexts + 1);
  }
  long after = 0;
  QCOMPARE(Contexts(insulins.Get(), &after), contexts);
  QCOMPARE(after, before);
  // A formula that fails leaves no context behind.
  DictionaryPicker p;
  QVERIFY(p.setMatrix(insulins.Get()));
  com::LONG count = 0, first = 0;
  QVERIFY(!p.setTempContext("@77{1}", &count, &first));
  QCOMPARE(Contexts(insulins.Get()), contexts);
}

void tst_Picker::captionsAndSecondRecord() {
  Register reg;
  QVERIFY(reg.build());
  DictionaryPicker p;
  QVERIFY(p.setMatrix(reg.matrix(RC::MATRIX_PATIENTS).Get()));
  p.open();
  QCOMPARE(p.caption(), QString("Регионы проживания"));
  // The name of the second insulin record differs from the first: choosing
  // it hands back record 2.
  ComPtr<IKSMatrix> insulins = reg.matrix(RC::MATRIX_INSULINS);
  ComPtr<IKSVariable> names;
  insulins->GetVariable(RC::DRUG_NAME, names.Put());
  _variant_t first, second;
  names->GetDataByValue(1, &first);
  names->GetDataByValue(2, &second);
  QVERIFY(ValueText(first) != ValueText(second));
  QVERIFY(p.setMatrix(insulins.Get()));
  p.open();
  QVERIFY(!p.caption().isEmpty());
  p.chooseValue(IndexOfValue(p, ValueText(second)));
  // Record numbers start at 1, so 2 is the second record; a picker that ignored the choice and
  // took the first one would give 1.
  QCOMPARE(p.chosenRecord(), 2L);
}

void tst_Picker::dialogWithTheMouse() {
  Register reg;
  QVERIFY(reg.build());
  ComPtr<IKSMatrix> insulins = reg.matrix(RC::MATRIX_INSULINS);
  const long contexts = Contexts(insulins.Get());
  DictionaryPicker p;
  QVERIFY(p.setMatrix(insulins.Get()));
  {
    DictionaryPickerDialog dialog(p, 0);
    dialog.show();
    QVERIFY(!dialog.okButton()->isEnabled());
    QCOMPARE(dialog.indicatorList()->count(), static_cast<int>(p.indicators().size()));
    const int i = IndexOfValue(p, "Новорапид Пенфилл 3 мл");
    // Setting the row from code counts as a choice here, without a click or a key.
    dialog.valueList()->setCurrentRow(i);
    QVERIFY(dialog.okButton()->isEnabled());
    QVERIFY(dialog.summaryLabel()->text().contains("Новорапид Пенфилл 3 мл"));
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(dialog.chosenRecord() > 0);
    // The picker outlives the dialog, so the context has to go when the dialog is accepted, not
    // when the picker is destroyed.
    QCOMPARE(Contexts(insulins.Get()), contexts);
  }
  {
    // "Прервать" hands back nothing.
    DictionaryPickerDialog dialog(p, 0);
    dialog.show();
    dialog.valueList()->setCurrentRow(0);
    dialog.reject();
    // 0 stands for no record, because real records start at 1.
    QCOMPARE(dialog.chosenRecord(), 0L);
    QCOMPARE(Contexts(insulins.Get()), contexts);
  }
}

void tst_Picker::tabbingIntoTheValuesKeepsTheChoice() {
  Register reg;
  QVERIFY(reg.build());
  ComPtr<IKSMatrix> insulins = reg.matrix(RC::MATRIX_INSULINS);
  DictionaryPicker p;
  QVERIFY(p.setMatrix(insulins.Get()));
  DictionaryPickerDialog dialog(p, 0);
  dialog.show();
  // Focus and the Tab key work only in an active window, so the test waits for the activation
  // before it sends input.
  QApplication::setActiveWindow(&dialog);
  QVERIFY(QTest::qWaitForWindowActive(&dialog));
  // A name chosen with the mouse.
  QListWidget* values = dialog.valueList();
  const int name = IndexOfValue(p, "Новорапид Пенфилл 3 мл");
  QVERIFY(name >= 0);
  // The item has to be scrolled into view first; otherwise its rectangle could lie outside the
  // viewport and the click would miss it.
  values->scrollToItem(values->item(name));
  // Item views take mouse events on their viewport, so the click goes there and not to the list
  // itself.
  QTest::mouseClick(values->viewport(), Qt::LeftButton, {}, values->visualItemRect(values->item(name)).center());
  QVERIFY(dialog.okButton()->isEnabled());
  const QString summary = dialog.summaryLabel()->text();
  const com::LONG record = p.chosenRecord();
  QVERIFY(summary.contains("Новорапид Пенфилл 3 мл"));
  // Another indicator at the left, then Tab into its values: its first
  // value becomes the current item only, and the choice stays.
  QListWidget* indicators = dialog.indicatorList();
  int type = -1;
  for (std::size_t i = 0; i < p.indicators().size(); ++i)
    if (p.indicators()[i].code == 2) type = static_cast<int>(i);
  QVERIFY(type >= 0);
  indicators->setFocus(Qt::MouseFocusReason);
  indicators->setCurrentRow(type);
  // The list now holds the values of the other indicator. With more than one of them, taking the
  // first by mistake would narrow the records.
  QVERIFY(values->count() > 1);
  QTest::keyClick(indicators, Qt::Key_Tab);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(values));
  // Summary, record and OK are all compared, because a choice made by the focus change alone could
  // show in one of them and not in the others.
  QCOMPARE(dialog.summaryLabel()->text(), summary);
  QCOMPARE(p.chosenRecord(), record);
  QVERIFY(dialog.okButton()->isEnabled());
  // The keys still choose: Space takes the current value.
  QTest::keyClick(values, Qt::Key_Space);
  QVERIFY(dialog.summaryLabel()->text() != summary);
  dialog.reject();
}

QTEST_MAIN(tst_Picker)
#include "picker_test.moc"
