// The records of a vector indicator of a card (DynamicRecords) and the
// dynamic-data grid over them, on a register built by the schema with a
// fixed "today": which records show, writing, adding, deleting, the
// mandatory data of a record, the rights, and the keys of the grid.
#include <QApplication>
#include <QLocale>
#include <QtTest>

#include "card_entry/card_sheet.h"
#include "card_entry/card_values.h"
#include "card_entry/dynamic_grid.h"
#include "card_entry/dynamic_records.h"
#include "card_entry/entry_helpers.h"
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
    ComPtr<IKSMatrix> m = GetDatasetMatrix(dataset.Get(), 1);
    m->AddNewRecord();
    com::LONG n = 0;
    m->GetRecordsCount(&n);
    StoreCellText(variable(1, RC::PAT_BIRTH_DATE).Get(), n, "10.03.1980");
    StoreCellText(variable(1, RC::PAT_SEX).Get(), n, "Мужской");
    return n;
  }
  long addYear(long card, long year) {
    ComPtr<IKSVariable> l = variable(1, RC::PAT_DYNAMICS);
    ComPtr<IKSRecord> r;
    GetDatasetMatrix(dataset.Get(), 2)->CreateRecord(r.Put());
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
    ComPtr<IKSVariable> v = variable(2, RC::DYN_PHYSICAL);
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
    variable(2, RC::DYN_PHYSICAL)->GetDataCount(yearly, &n);
    return n;
  }
  long height(long yearly, long ref) const {
    ComPtr<IKSRecord> r;
    if (variable(2, RC::DYN_PHYSICAL)->GetVectorRecord(yearly, ref, r.Put()) != S_OK) return -1;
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
  void rightsAndDeregistration();
  void keyboard();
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
  ComPtr<IKSVariable> physical = reg.variable(2, RC::DYN_PHYSICAL);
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
  QVERIFY(records.load(Env(reg, card), reg.variable(2, RC::DYN_PHYSICAL).Get()));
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
  QVERIFY(records.load(env, reg.variable(2, RC::DYN_PHYSICAL).Get()));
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
  QVERIFY(records.load(Env(reg, card), reg.variable(2, RC::DYN_PHYSICAL).Get()));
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
  QVERIFY(records.load(Env(reg, card), reg.variable(2, RC::DYN_PHYSICAL).Get()));
  QCOMPARE(records.columnCount(), 0);
  QVERIFY(records.addRecord());
  QVERIFY(records.setText(RowNamed(records, "Вес (кг)"), 0, "80"));
  QCOMPARE(records.commitAndCheck(), 0);
  QCOMPARE(prompt.messageTexts().back(), QString("Введите Рост."));
  // Without the mandatory check the record is written and closed silently.
  DynamicEnvironment env = Env(reg, card);
  env.dutyFields = false;
  DynamicRecords quiet(prompt);
  QVERIFY(quiet.load(env, reg.variable(2, RC::DYN_PHYSICAL).Get()));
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
  ComPtr<IKSVariable> types = reg.variable(2, RC::DYN_DISEASE_TYPE);
  ComPtr<IKSMatrix> typeMatrix;
  types->GetVectorMatrix(typeMatrix.Put());
  ComPtr<IKSVariable> type;
  typeMatrix->GetVariable(2, type.Put());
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
  StoreCellText(reg.variable(1, RC::PAT_INSULIN_START_YEAR).Get(), card, "2001");
  ComPtr<IKSVariable> insulins = reg.variable(2, RC::DYN_INSULINS);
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

void tst_DynamicGrid::rightsAndDeregistration() {
  Register reg;
  QVERIFY(reg.build());
  long y24 = 0;
  const long card = reg.addMeasuredCard(&y24);
  toolkit::ScriptedPrompt prompt;
  DynamicRecords records(prompt);
  // Rights 1 (view only): nothing may change.
  QVERIFY(records.load(Env(reg, card, 1), reg.variable(2, RC::DYN_PHYSICAL).Get()));
  const int height = RowNamed(records, "Рост (см)");
  QVERIFY(!records.canEdit(height, 0));
  QVERIFY(!records.setText(height, 0, "1"));
  QVERIFY(!records.addRecord());
  prompt.answers = {toolkit::Answer::Ok};
  QVERIFY(!records.deleteRecord(0));
  QCOMPARE(reg.physicalCount(y24), 1L);
  QCOMPARE(reg.height(y24, 1), 172L);

  // A deregistered patient without records gets one closed column.
  const long gone = reg.addCard();
  StoreCellText(reg.variable(1, RC::PAT_DEREGISTRATION_DATE).Get(), gone, "01.02.2024");
  QVERIFY(records.load(Env(reg, gone), reg.variable(2, RC::DYN_PHYSICAL).Get()));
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
  QVERIFY(records.load(Env(reg, card), reg.variable(2, RC::DYN_PHYSICAL).Get()));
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

QTEST_MAIN(tst_DynamicGrid)
#include "dynamic_grid_test.moc"
