// The records of a vector indicator of a card (DynamicRecords) and the
// dynamic-data grid over them, on a register built by the schema with a
// fixed "today": which records show, writing, adding, deleting, the
// mandatory data of a record, the rights, and the keys of the grid.
#include <QApplication>
#include <QLocale>
#include <QtTest>

#include "card_entry/card_sheet.h"
#include "card_entry/tests/card_fixture.h"
#include "card_entry/card_values.h"
#include "card_entry/card_view.h"
#include "card_entry/general_data_grid.h"
#include "card_entry/sheet_window.h"
#include "card_entry/dynamic_grid.h"
#include "card_entry/dynamic_records.h"
#include "card_entry/entry_helpers.h"
#include "common/modes_hints_rights.h"
#include "indicators/tests/register_fixture.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_session.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "toolkit/prompt_service.h"

using namespace card_entry;
namespace RC = RegisterCodes;

namespace {
const QDate kToday(2024, 6, 15);

struct Register : StandardRegister {
  ~Register() { drop(); }
  long addCard() {
    ComPtr<IKSMatrix> m = GetDatasetMatrix(dataset.Get(), RC::MATRIX_PATIENTS);
    m->AddNewRecord();
    com::LONG n = 0;
    m->GetRecordsCount(&n);
    StoreCellText(variable(RC::MATRIX_PATIENTS, RC::PAT_BIRTH_DATE).Get(), n, "10.03.1980");
    StoreCellText(variable(RC::MATRIX_PATIENTS, RC::PAT_SEX).Get(), n, "Мужской");
    return n;
  }
  long addYear(long card, long year) {
    ComPtr<IKSVariable> l = variable(RC::MATRIX_PATIENTS, RC::PAT_DYNAMICS);
    ComPtr<IKSRecord> r;
    GetDatasetMatrix(dataset.Get(), RC::MATRIX_DYNAMICS)->CreateRecord(r.Put());
    r->SetData(RC::DYN_YEAR, ks_client::Long(year));
    l->SetVectorRecord(card, r.Get());
    com::LONG n = 0;
    l->GetDataCount(card, &n);
    _variant_t v;
    l->GetDataByIndex(card, n, &v);
    return v.lVal;
  }
  // A physical-data entry (height, weight) of a yearly record.
  void addPhysical(long yearly, QDate fill, long height, long weight) {
    ComPtr<IKSVariable> v = variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL);
    ComPtr<IKSMatrix> m;
    v->GetVectorMatrix(m.Put());
    ComPtr<IKSRecord> r;
    m->CreateRecord(r.Put());
    r->SetData(1, _variant_t::Date(ToOleDate(fill)));
    if (height) r->SetData(RC::PHYSICAL_HEIGHT, ks_client::Long(height));
    if (weight) r->SetData(RC::PHYSICAL_WEIGHT, ks_client::Long(weight));
    QCOMPARE(v->SetVectorRecord(yearly, r.Get()), S_OK);
  }
  // A card whose yearly record of 2024 (its index in *y24) holds one
  // physical-data entry: 01.04.2024, 172 cm, 72 kg.
  long addMeasuredCard(long* y24) {
    const long card = addCard();
    *y24 = addYear(card, 2024);
    addPhysical(*y24, QDate(2024, 4, 1), 172, 72);
    return card;
  }
  long physicalCount(long yearly) const {
    com::LONG n = 0;
    variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL)->GetDataCount(yearly, &n);
    return n;
  }
  long height(long yearly, long ref) const {
    ComPtr<IKSRecord> r;
    if (variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL)->GetVectorRecord(yearly, ref, r.Put()) != S_OK) return -1;
    _variant_t v;
    r->GetData(RC::PHYSICAL_HEIGHT, &v);
    return v.vt == VT_I4 ? v.lVal : 0;
  }
};

DynamicEnvironment Env(Register& reg, long card, int rights = 0) {
  DynamicEnvironment env;
  env.dataset = reg.dataset.Get();
  env.card = card;
  env.periodStart = 2020;
  env.periodEnd = 2024;
  env.today = kToday;
  ApplyCardRights(env, rights, false);
  return env;
}

int RowNamed(const DynamicRecords& r, const QString& name) {
  for (int row = 1; row <= r.rowCount(); ++row)
    if (r.rowName(row) == name) return row;
  return -1;
}
}  // namespace

class tst_DynamicGrid : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
  void whichRecordsShow();
  void writeAddAndDelete();
  void mandatoryDataOfARecord();
  void typeOneNeedsInsulin();
  void drugNameBringsTypeAndPacking_data();
  void drugNameBringsTypeAndPacking();
  void chosenTypeOnATakenDate();
  void rightsAndDeregistration();
  void keyboard();
  void incompleteRecordHoldsTheCard_data();
  void incompleteRecordHoldsTheCard();
  void viewKeepsTheCardOfAnIncompleteRecord();
  void yearlyDataKeepTheAutomaticCard();
};

void tst_DynamicGrid::whichRecordsShow() {
  Register reg;
  QVERIFY(reg.build());
  const long card = reg.addCard();
  const long y23 = reg.addYear(card, 2023);
  const long y24 = reg.addYear(card, 2024);
  reg.addPhysical(y23, QDate(2023, 5, 1), 170, 70);
  reg.addPhysical(y24, QDate(2024, 2, 1), 171, 71);
  reg.addPhysical(y24, QDate(2024, 4, 1), 172, 72);
  reg.addPhysical(y24, QDate(2024, 4, 1), 173, 73);
  ComPtr<IKSVariable> physical = reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL);
  // The newest year, its latest fill date: both records of that day.
  QCOMPARE(CollectRecords(reg.dataset.Get(), physical.Get(), card, true),
           (std::vector<DynamicRecordRef>{{y24, 2}, {y24, 3}}));
  QCOMPARE(CollectRecords(reg.dataset.Get(), physical.Get(), card, false).size(), std::size_t(4));

  toolkit::ScriptedPrompt prompt;
  DynamicRecords records(prompt);
  QVERIFY(records.load(Env(reg, card), physical.Get()));
  QCOMPARE(records.columnCount(), 2);
  QCOMPARE(records.rowName(1), QString("Год наблюдения"));
  QCOMPARE(records.rowName(2), QString("Дата заполнения"));
  const int height = RowNamed(records, "Рост (см)");
  QVERIFY(height > 2);
  QCOMPARE(records.text(1, 0), QString("2024"));
  QCOMPARE(records.text(2, 0), QString("01.04.2024"));
  QCOMPARE(records.text(height, 0), QString("172"));
  QCOMPARE(records.text(height, 1), QString("173"));
  // The year and fill date of stored records are not edited here.
  QVERIFY(!records.canEdit(1, 0));
  QVERIFY(!records.canEdit(2, 0));
  QVERIFY(records.canEdit(height, 0));
}

void tst_DynamicGrid::writeAddAndDelete() {
  Register reg;
  QVERIFY(reg.build());
  long y24 = 0;
  const long card = reg.addMeasuredCard(&y24);
  toolkit::ScriptedPrompt prompt;
  DynamicRecords records(prompt);
  QVERIFY(records.load(Env(reg, card), reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL).Get()));
  const int height = RowNamed(records, "Рост (см)");
  const int weight = RowNamed(records, "Вес (кг)");

  // A changed value is written into its record.
  QVERIFY(records.setText(height, 0, "180"));
  QVERIFY(records.isModified(0));
  QCOMPARE(records.commitAndCheck(), 1);
  QCOMPARE(reg.height(y24, 1), 180L);
  QVERIFY(!records.isModified(0));

  // A new record: the year of the period's end, today's date; it waits
  // while another record is empty.
  QVERIFY(records.addRecord());
  QCOMPARE(records.columnCount(), 2);
  QCOMPARE(records.newColumn(), 1);
  QCOMPARE(records.text(1, 1), QString("2024"));
  QCOMPARE(records.text(2, 1), QString("15.06.2024"));
  QVERIFY(!records.addRecord());
  QCOMPARE(prompt.messageTexts().back(), QString("Заполните пустую запись!"));
  QVERIFY(records.setText(height, 1, "175"));
  QVERIFY(records.setText(weight, 1, "80"));
  QCOMPARE(records.commitAndCheck(), 1);
  QCOMPARE(reg.physicalCount(y24), 2L);
  QCOMPARE(records.record(1), (DynamicRecordRef{y24, 2}));
  QCOMPARE(reg.height(y24, 2), 175L);

  // A new record of a year the card has no record of gets its yearly record.
  records.clear();
  DynamicEnvironment env = Env(reg, card);
  env.enableEditYear = true;
  QVERIFY(records.load(env, reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL).Get()));
  QVERIFY(records.addRecord(records.columnCount() - 1));
  const int fresh = records.newColumn();
  QVERIFY(records.canEdit(1, fresh));
  QVERIFY(records.setText(1, fresh, "2022"));
  QVERIFY(records.setText(height, fresh, "176"));
  QVERIFY(records.setText(weight, fresh, "81"));
  QCOMPARE(records.commitAndCheck(), 1);
  const DynamicRecordRef made = records.record(fresh);
  QVERIFY(made.yearly > 0 && made.yearly != y24);
  QCOMPARE(reg.height(made.yearly, made.ref), 176L);
  // A year outside the period is refused, nothing written.
  QVERIFY(records.addRecord(fresh));
  QVERIFY(records.setText(1, records.newColumn(), "2019"));
  QVERIFY(records.setText(height, records.newColumn(), "150"));
  prompt.messages.clear();
  records.writeData();
  QCOMPARE(prompt.messageTexts(), QStringList{"Год наблюдения не входит в установленный период наблюдения."});

  // Deleting asks; Cancel keeps the record, OK removes it and renumbers.
  records.clear();
  QVERIFY(records.load(Env(reg, card), reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL).Get()));
  const int before = records.columnCount();
  QVERIFY(!records.deleteRecord(0));
  QCOMPARE(records.columnCount(), before);
  prompt.answers = {toolkit::Answer::Ok};
  QVERIFY(records.deleteRecord(0));
  QCOMPARE(prompt.questions.back(), QString("Эта операция удалит текущую запись."));
  QCOMPARE(reg.physicalCount(y24), 1L);
}

void tst_DynamicGrid::mandatoryDataOfARecord() {
  Register reg;
  QVERIFY(reg.build());
  const long card = reg.addCard();
  reg.addYear(card, 2024);
  toolkit::ScriptedPrompt prompt;
  DynamicRecords records(prompt);
  QVERIFY(records.load(Env(reg, card), reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL).Get()));
  QCOMPARE(records.columnCount(), 0);
  QVERIFY(records.addRecord());
  QVERIFY(records.setText(RowNamed(records, "Вес (кг)"), 0, "80"));
  QCOMPARE(records.commitAndCheck(), 0);
  QCOMPARE(prompt.messageTexts().back(), QString("Введите Рост."));
  // Without the mandatory check the record is written and closed silently.
  DynamicEnvironment env = Env(reg, card);
  env.dutyFields = false;
  DynamicRecords quiet(prompt);
  QVERIFY(quiet.load(env, reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL).Get()));
  prompt.messages.clear();
  if (quiet.columnCount() == 0) QVERIFY(quiet.addRecord());
  QVERIFY(quiet.setText(RowNamed(quiet, "Вес (кг)"), quiet.columnCount() - 1, "81"));
  QCOMPARE(quiet.closeRecords(), 1);
  QVERIFY(prompt.messages.empty());
}

void tst_DynamicGrid::typeOneNeedsInsulin() {
  Register reg;
  QVERIFY(reg.build());
  const long card = reg.addCard();
  const long y24 = reg.addYear(card, 2024);
  ComPtr<IKSVariable> types = reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_DISEASE_TYPE);
  ComPtr<IKSMatrix> typeMatrix;
  types->GetVectorMatrix(typeMatrix.Put());
  ComPtr<IKSVariable> type;
  typeMatrix->GetVariable(RC::DISEASE_TYPE, type.Put());
  _variant_t typeOne;
  QCOMPARE(type->GetValue(1, &typeOne), S_OK);
  toolkit::ScriptedPrompt prompt;
  DynamicRecords records(prompt);
  QVERIFY(records.load(Env(reg, card), types.Get()));
  QVERIFY(records.addRecord());
  const int row = RowNamed(records, "Тип диабета");
  QVERIFY(row > 2);
  QVERIFY(records.setText(row, 0, ValueText(typeOne)));
  // Type 1 without the year insulin therapy began: written, but said.
  QCOMPARE(records.commitAndCheck(), 2);
  QVERIFY(prompt.messageTexts().back().startsWith("Для больных с 1 типом СД должны быть указаны"));
  // With the year and an insulin of that year with its name and dose.
  StoreCellText(reg.variable(RC::MATRIX_PATIENTS, RC::PAT_INSULIN_START_YEAR).Get(), card, "2001");
  ComPtr<IKSVariable> insulins = reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_INSULINS);
  ComPtr<IKSMatrix> insulinMatrix;
  insulins->GetVectorMatrix(insulinMatrix.Put());
  ComPtr<IKSRecord> insulin;
  insulinMatrix->CreateRecord(insulin.Put());
  insulin->SetData(RC::DRUG_NAME, ks_client::Long(1));
  insulin->SetData(RC::DRUG_DOSE, _variant_t(24.0));
  QCOMPARE(insulins->SetVectorRecord(y24, insulin.Get()), S_OK);
  prompt.messages.clear();
  QVERIFY(records.setText(row, 0, ""));
  QVERIFY(records.setText(row, 0, ValueText(typeOne)));
  QCOMPARE(records.commitAndCheck(), 1);
  QVERIFY(prompt.messages.empty());
}

// The dictionary text of value `code` of variable `variable` of the vector
// matrix of `vector`.
QString VectorValue(Register& reg, long vector, long variable, long code) {
  ComPtr<IKSMatrix> m;
  reg.variable(2, vector)->GetVectorMatrix(m.Put());
  ComPtr<IKSVariable> v;
  m->GetVariable(variable, v.Put());
  _variant_t value;
  v->GetValue(code, &value);
  return ValueText(value);
}

void tst_DynamicGrid::drugNameBringsTypeAndPacking_data() {
  QTest::addColumn<long>("vector");
  QTest::addColumn<QString>("typeRow");
  QTest::addColumn<QString>("nameRow");
  QTest::addColumn<QString>("packingRow");
  QTest::addColumn<long>("name");
  QTest::addColumn<long>("type");
  QTest::addColumn<long>("packing");
  QTest::addColumn<long>("otherType");
  // The reference records: Актрапид HM (short-acting, vials of 1000 units),
  // Акарбоза (type 4, 30 tablets).
  QTest::newRow("insulin") << long(RC::DYN_INSULINS) << QString("Тип инсулина") << QString("Название инсулина")
                           << QString("Упаковка") << 101L << 2L << 3L << 1L;
  QTest::newRow("tablets") << long(RC::DYN_TABLETS) << QString("Тип медикамента")
                           << QString("Название медикамента") << QString("Упаковка (таб.)") << 8L << 4L << 30L
                           << 1L;
}

void tst_DynamicGrid::drugNameBringsTypeAndPacking() {
  QFETCH(long, vector);
  QFETCH(QString, typeRow);
  QFETCH(QString, nameRow);
  QFETCH(QString, packingRow);
  QFETCH(long, name);
  QFETCH(long, type);
  QFETCH(long, packing);
  QFETCH(long, otherType);
  Register reg;
  QVERIFY(reg.build());
  const long card = reg.addCard();
  const long y24 = reg.addYear(card, 2024);
  toolkit::ScriptedPrompt prompt;
  DynamicRecords records(prompt);
  QVERIFY(records.load(Env(reg, card), reg.variable(2, vector).Get()));
  QVERIFY(records.addRecord());
  const int typeR = RowNamed(records, typeRow), nameR = RowNamed(records, nameRow),
            packingR = RowNamed(records, packingRow);
  QCOMPARE(nameR, typeR + 1);
  QCOMPARE(packingR, nameR + 2);
  const QString nameText = VectorValue(reg, vector, 3, name);
  const QString typeText = VectorValue(reg, vector, 2, type);
  const QString packingText = VectorValue(reg, vector, 5, packing);
  QVERIFY(!nameText.isEmpty() && !typeText.isEmpty() && !packingText.isEmpty());

  // Another type first: the name brings the type of its reference record.
  QVERIFY(records.chooseValue(typeR, 0, VectorValue(reg, vector, 2, otherType)));
  QVERIFY(records.chooseValue(nameR, 0, nameText));
  QCOMPARE(records.text(typeR, 0), typeText);
  QCOMPARE(records.text(nameR, 0), nameText);
  QCOMPARE(records.text(packingR, 0), packingText);
  QVERIFY(records.setText(nameR + 1, 0, "2"));
  QCOMPARE(records.commitAndCheck(), 1);
  QVERIFY(prompt.messages.empty());

  // What the server holds.
  ComPtr<IKSRecord> stored;
  QCOMPARE(reg.variable(2, vector)->GetVectorRecord(y24, 1, stored.Put()), S_OK);
  const auto held = [&](long variable) {
    _variant_t v;
    stored->GetDataByValue(variable, &v);
    return ValueText(v);
  };
  QCOMPARE(held(2), typeText);
  QCOMPARE(held(3), nameText);
  QCOMPARE(held(5), packingText);

  // A new type empties the name and the packing below it.
  QVERIFY(records.chooseValue(typeR, 0, VectorValue(reg, vector, 2, otherType)));
  QVERIFY(records.text(nameR, 0).isEmpty());
  QVERIFY(records.text(packingR, 0).isEmpty());

  // A name no reference record knows leaves the type and packing alone.
  ComPtr<IKSVariable> names;
  ComPtr<IKSMatrix> drugs;
  reg.variable(2, vector)->GetVectorMatrix(drugs.Put());
  drugs->GetVariable(RC::DRUG_NAME, names.Put());
  com::LONG code = 900;
  QCOMPARE(names->AddValue(ks_client::Text("Новый препарат"), &code), S_OK);
  QVERIFY(records.chooseValue(nameR, 0, "Новый препарат"));
  QCOMPARE(records.text(typeR, 0), VectorValue(reg, vector, 2, otherType));
  QVERIFY(records.text(packingR, 0).isEmpty());
}

// A diabetes type chosen for a record whose fill date another record
// already has is dropped with the warning; on another date it is taken.
void tst_DynamicGrid::chosenTypeOnATakenDate() {
  Register reg;
  QVERIFY(reg.build());
  const long card = reg.addCard();
  reg.addYear(card, 2024);
  toolkit::ScriptedPrompt prompt;
  DynamicRecords records(prompt);
  QVERIFY(records.load(Env(reg, card), reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_DISEASE_TYPE).Get()));
  QVERIFY(records.addRecord());
  const int type = RowNamed(records, "Тип диабета");
  QCOMPARE(type, 3);
  const QString typeTwo = VectorValue(reg, RC::DYN_DISEASE_TYPE, 2, 2);
  QVERIFY(records.chooseValue(type, 0, typeTwo));
  QCOMPARE(records.commitAndCheck(), 1);
  QVERIFY(records.addRecord());
  QCOMPARE(records.columnCount(), 2);
  QCOMPARE(records.text(2, 1), records.text(2, 0));  // both dated today
  prompt.messages.clear();
  QVERIFY(!records.chooseValue(type, 1, typeTwo));
  QCOMPARE(prompt.messageTexts(), QStringList{"Нельзя ввести два типа диабета за одну дату"});
  QVERIFY(records.text(type, 1).isEmpty());
  QVERIFY(records.setText(2, 1, "01.05.2024"));
  QVERIFY(records.chooseValue(type, 1, typeTwo));
  QCOMPARE(records.text(type, 1), typeTwo);
}

void tst_DynamicGrid::rightsAndDeregistration() {
  Register reg;
  QVERIFY(reg.build());
  long y24 = 0;
  const long card = reg.addMeasuredCard(&y24);
  toolkit::ScriptedPrompt prompt;
  DynamicRecords records(prompt);
  // Rights 1 (view only): nothing may change.
  QVERIFY(records.load(Env(reg, card, 1), reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL).Get()));
  const int height = RowNamed(records, "Рост (см)");
  QVERIFY(!records.canEdit(height, 0));
  QVERIFY(!records.setText(height, 0, "1"));
  QVERIFY(!records.addRecord());
  prompt.answers = {toolkit::Answer::Ok};
  QVERIFY(!records.deleteRecord(0));
  // Both refusals say why, before any question.
  QCOMPARE(prompt.messageTexts(), QStringList(2, shell::NoCorrectionRightsText()));
  QVERIFY(prompt.questions.isEmpty());
  prompt.answers.clear();
  QCOMPARE(reg.physicalCount(y24), 1L);
  QCOMPARE(reg.height(y24, 1), 172L);

  // A deregistered patient without records gets one closed column.
  const long gone = reg.addCard();
  StoreCellText(reg.variable(RC::MATRIX_PATIENTS, RC::PAT_DEREGISTRATION_DATE).Get(), gone, "01.02.2024");
  QVERIFY(records.load(Env(reg, gone), reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL).Get()));
  QVERIFY(!records.addRecord());
  QCOMPARE(prompt.messageTexts().back(),
           QString("Текущий пациент снят с учета. Добавление новых данных невозможно."));
  QCOMPARE(records.columnCount(), 1);
  QVERIFY(records.isClosedColumn(0));
  QVERIFY(!records.canEdit(height, 0));
}

void tst_DynamicGrid::keyboard() {
  Register reg;
  QVERIFY(reg.build());
  long y24 = 0;
  const long card = reg.addMeasuredCard(&y24);
  toolkit::ScriptedPrompt prompt;
  DynamicRecords records(prompt);
  QVERIFY(records.load(Env(reg, card), reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL).Get()));
  DynamicGrid grid(records);
  grid.resize(600, 300);
  grid.show();
  QVERIFY(QTest::qWaitForWindowExposed(&grid));
  const int height = RowNamed(records, "Рост (см)") - 1;  // view rows from 0
  grid.setCurrentIndex(grid.model()->index(height, 2));
  grid.setFocus();

  // A value out of range is refused with its message; the cell keeps its text.
  QVERIFY(grid.editCurrent());
  QTest::keyClick(grid.editor(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(grid.editor(), "0");
  QTest::keyClick(grid.editor(), Qt::Key_Return);
  QCOMPARE(prompt.messageTexts().back(),
           QString("Значение показателя Рост не входит в допустимый диапазон (не более 250 см). "));
  QCOMPARE(records.text(height + 1, 0), QString("172"));
  QTest::keyClick(grid.editor(), Qt::Key_Escape);
  QVERIFY(!grid.isEditing());

  // "181см" is kept as 181 and Enter moves down.
  QVERIFY(grid.editCurrent());
  QTest::keyClick(grid.editor(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(grid.editor(), "181");
  for (const QString letter : {QString("с"), QString("м")}) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, letter);
    QCoreApplication::sendEvent(grid.editor(), &press);
  }
  QTest::keyClick(grid.editor(), Qt::Key_Return);
  QCOMPARE(records.text(height + 1, 0), QString("181"));
  QCOMPARE(grid.currentIndex().row(), height + 1);

  // F5 adds a record column and goes to it; F4 deletes it after OK.
  QTest::keyClick(&grid, Qt::Key_F5);
  QCOMPARE(records.columnCount(), 2);
  QCOMPARE(grid.currentIndex().column(), 3);
  prompt.answers = {toolkit::Answer::Ok};
  QTest::keyClick(&grid, Qt::Key_F4);
  QCOMPARE(records.columnCount(), 1);

  // Enter on the last row writes the records.
  grid.setCurrentIndex(grid.model()->index(grid.model()->rowCount() - 1, 2));
  QTest::keyClick(&grid, Qt::Key_Return);
  QCOMPARE(reg.height(y24, 1), 181L);
}

void tst_DynamicGrid::incompleteRecordHoldsTheCard_data() {
  QTest::addColumn<QString>("way");
  QTest::addColumn<bool>("stored");
  QTest::addColumn<bool>("drop");
  for (const char* way : {"next", "typed number", "sheet", "new card", "save"})
    for (bool stored : {false, true}) {
      const QByteArray name = QByteArray(way) + (stored ? ", height erased" : ", new record");
      QTest::newRow(name + ", fixed") << QString(way) << stored << false;
      QTest::newRow(name + ", dropped") << QString(way) << stored << true;
    }
}

// A physical-data record without its height (a new one, or a stored one
// whose height was erased) keeps the card controller on the card, whichever
// way the card, the sheet or the data are to be left, until the height is
// typed or the record is deleted.
void tst_DynamicGrid::incompleteRecordHoldsTheCard() {
  QFETCH(QString, way);
  QFETCH(bool, stored);
  QFETCH(bool, drop);
  CardBench b;
  QVERIFY(b.reg.build());
  const com::LONG first = b.reg.addCard({{6, "Иванов"}});
  const com::LONG yearly = b.reg.addYearRecord(first, 2024);
  ComPtr<IKSVariable> physical = b.reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL);
  if (stored) QVERIFY(b.reg.addPhysical(yearly, QDate(2024, 4, 1), 172, 72));
  b.reg.addCard({{6, "Петров"}});
  b.make();
  b.cards->buildSheets(true, true);
  QCOMPARE(b.cards->currentCard(), first);
  DynamicRecords records(b.prompt);
  b.cards->setYearlyRecords(&records);
  QVERIFY(records.load(b.cards->yearlyEnvironment(), b.reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL).Get()));
  b.cards->valueChanged();
  if (stored) {
    QCOMPARE(records.columnCount(), 1);
    QVERIFY(records.setText(RowNamed(records, "Рост (см)"), 0, ""));
  } else {
    QVERIFY(records.addRecord());
    QVERIFY(records.setText(RowNamed(records, "Вес (кг)"), 0, "80"));
  }

  const auto leave = [&]() -> bool {
    if (way == "next") return b.cards->nextCard() > 0;
    if (way == "typed number") return b.cards->goToCard(2) > 0;
    if (way == "sheet") return b.cards->switchSheet(1);
    if (way == "save") return b.cards->commitAll();
    const com::LONG before = b.reg.cards();
    b.cards->addCard();
    return b.reg.cards() > before;
  };
  // Refused every time, with the record's message; the record itself is
  // written.
  for (int attempt = 0; attempt < 2; ++attempt) {
    b.prompt.messages.clear();
    QVERIFY(!leave());
    QCOMPARE(b.cards->currentCard(), first);
    QCOMPARE(b.cards->currentSheet(), 0);
    QVERIFY(b.prompt.messageTexts().contains("Введите Рост."));
  }
  if (way == "new card")
    QCOMPARE(b.prompt.messageTexts().back(), QString("Ошибка записи текущей карты. Новая карта не была заведена."));
  com::LONG count = 0;
  physical->GetDataCount(yearly, &count);
  QCOMPARE(count, 1L);
  QVERIFY(records.text(RowNamed(records, "Рост (см)"), 0).isEmpty());

  if (drop) {
    b.prompt.answers = {toolkit::Answer::Ok};
    QVERIFY(records.deleteRecord(0));
  } else {
    QVERIFY(records.setText(RowNamed(records, "Рост (см)"), 0, "175"));
  }
  b.prompt.messages.clear();
  QVERIFY(leave());
  QVERIFY(!b.prompt.messageTexts().contains("Введите Рост."));
  physical->GetDataCount(yearly, &count);
  QCOMPARE(count, drop ? 0L : 1L);
  b.cards->setYearlyRecords(nullptr);
}

// The card view: the record typed into the yearly data of a card stops the
// navigator's next card and the closing of the yearly data; hiding the view
// writes it and says what is missing; once complete the card may go.
void tst_DynamicGrid::viewKeepsTheCardOfAnIncompleteRecord() {
  Register reg;
  QVERIFY(reg.build());
  long y24 = 0;
  const long card = reg.addMeasuredCard(&y24);
  const long second = reg.addCard();
  toolkit::ScriptedPrompt prompt;
  CardHost host;
  host.dataset = [&]() -> IKSDataset* { return reg.dataset.Get(); };
  host.rights = [] { return 0; };
  host.sendHint = [](unsigned) {};
  host.registrationNumber = [](com::LONG c, int, const document::CardRegion*) {
    return QStringLiteral("00000000000-%1").arg(c);
  };
  host.settings = [] { return shell::Settings(); };
  host.periodStart = [] { return 2020; };
  host.periodEnd = [] { return 2024; };
  host.defaultFillDate = [] { return QStringLiteral("15.06.2024"); };
  host.today = [] { return kToday; };
  CardView view(prompt, std::move(host));
  view.resize(900, 640);
  view.show();
  QApplication::setActiveWindow(&view);
  view.initialUpdate();
  QApplication::processEvents();
  QCOMPARE(view.cards().currentCard(), card);
  int sheet = -1, row = -1;
  for (int i = 0; i < view.cards().sheetCount() && row < 0; ++i)
    for (int r = 0; r < view.cards().sheet(i).rowCount(); ++r)
      if (view.cards().sheet(i).row(r).perYear && view.cards().sheet(i).row(r).code == RC::DYN_PHYSICAL) {
        sheet = i;
        row = r;
        break;
      }
  QVERIFY(row >= 0);
  view.tabs()->setCurrentIndex(sheet);
  GeneralDataGrid* g = view.sheets()->currentGrid();
  g->setCurrentIndex(g->model()->index(row, 2));
  g->setFocus();
  QTest::keyClick(g, Qt::Key_Space);
  QVERIFY(g->yearlyDataOpen());
  DynamicGrid* grid = g->dynamicGrid();
  DynamicRecords& records = g->dynamicRecords();
  const auto type = [&](const QString& name, const QString& text) {
    grid->setCurrentIndex(grid->model()->index(RowNamed(records, name) - 1, 3));
    QVERIFY(grid->editCurrent());
    QTest::keyClicks(grid->editor(), text);
    QTest::keyClick(grid->editor(), Qt::Key_Return);
  };
  view.runCommand(CMD_ADD_RECORD);
  QCOMPARE(records.columnCount(), 2);
  type("Вес (кг)", "80");
  QCOMPARE(records.text(RowNamed(records, "Вес (кг)"), 1), QString("80"));

  prompt.messages.clear();
  view.action(CMD_NEXT_CARD)->trigger();
  QCOMPARE(view.cards().currentCard(), card);
  QCOMPARE(prompt.messageTexts(), QStringList{"Введите Рост."});
  QVERIFY(g->yearlyDataOpen());
  QTest::keyClick(grid, Qt::Key_Escape);
  QVERIFY(g->yearlyDataOpen());
  // Another mode: the record is written and the message shown again.
  prompt.messages.clear();
  view.hide();
  QCOMPARE(prompt.messageTexts(), QStringList{"Введите Рост."});
  QCOMPARE(reg.physicalCount(y24), 2L);
  view.show();
  QApplication::processEvents();
  QCOMPARE(view.cards().currentCard(), card);
  QVERIFY(g->yearlyDataOpen());

  type("Рост (см)", "175");
  prompt.messages.clear();
  view.action(CMD_NEXT_CARD)->trigger();
  QCOMPARE(view.cards().currentCard(), second);
  QVERIFY(prompt.messages.empty());
  // The row stays open and shows the next card's records.
  QVERIFY(g->yearlyDataOpen());
  QCOMPARE(records.environment().card, second);
  QCOMPARE(reg.height(y24, 2), 175L);
}

// The automatic card of an empty register goes with the view only while it
// holds nothing: yearly data typed into it keep it.
void tst_DynamicGrid::yearlyDataKeepTheAutomaticCard() {
  CardBench b;
  QVERIFY(b.reg.build());
  b.make();
  b.cards->buildSheets(true, true);
  QVERIFY(b.cards->autoCard());
  QCOMPARE(b.cards->currentCard(), 1);
  DynamicRecords records(b.prompt);
  b.cards->setYearlyRecords(&records);
  QVERIFY(records.load(b.cards->yearlyEnvironment(), b.reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL).Get()));
  QVERIFY(records.addRecord());
  QVERIFY(records.setText(RowNamed(records, "Рост (см)"), 0, "175"));
  QVERIFY(records.setText(RowNamed(records, "Вес (кг)"), 0, "80"));
  b.cards->viewHidden();
  QCOMPARE(b.reg.cards(), 1L);
  QVERIFY(!b.cards->autoCard());
  QVERIFY(b.prompt.messages.empty());
  b.cards->setYearlyRecords(nullptr);
  // Untouched, it still goes.
  CardBench untouched;
  QVERIFY(untouched.reg.build());
  untouched.make();
  untouched.cards->buildSheets(true, true);
  DynamicRecords empty(untouched.prompt);
  untouched.cards->setYearlyRecords(&empty);
  QVERIFY(empty.load(untouched.cards->yearlyEnvironment(),
                     untouched.reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL).Get()));
  QVERIFY(empty.addRecord());
  untouched.cards->viewHidden();
  QCOMPARE(untouched.reg.cards(), 0L);
  untouched.cards->setYearlyRecords(nullptr);
}

QTEST_MAIN(tst_DynamicGrid)
#include "dynamic_grid_test.moc"
