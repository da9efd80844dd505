// The values grid: the three lists (dictionary, drug names through the
// reference records, complication stages), the tick rules in single and
// multiple choice as the card grids see them during the notification, the
// header sort, and the window's keys, on a register built by the schema.
#include <QHeaderView>
#include <QSignalSpy>
#include <QtTest>
#include <set>

#include "card_entry/dynamic_checks.h"
#include "card_entry/entry_helpers.h"
#include "card_entry/values_grid.h"
#include "card_entry/values_grid_view.h"
#include "card_fixture.h"
#include "ks_client/snapshots.h"
#include "ks_interfaces/ks_context_manager.h"
#include "schema/register_codes.h"
#include "schema/tables.h"

using namespace card_entry;
namespace RC = RegisterCodes;

namespace {

// A card grid on the other side of the link: it records each notification
// with the rows the list reports ticked at that moment.
struct RecordingTarget : ValuesLinkTarget {
  // Must point at the list under test before the first notification, because tail() reads through
  // it without a null check.
  ValuesGridList* list = nullptr;
  QStringList events;
  // An untick arrives without a text, so the recorded event is just "off" followed by the mode and
  // the ticks that remain.
  void onValueUnchecked(bool multiple) override { events << "off" + tail(multiple); }
  void onValueChecked(bool multiple, const QString& text) override { events << "on " + text + tail(multiple); }
  // Reads the ticks during the callback, not afterwards. An expected string such as "on c single
  // [c]" therefore also proves that the list had finished moving its ticks before it notified the
  // target.
  QString tail(bool multiple) const {
    QStringList ticked;
    for (int r = 0; r < list->rowCount(); ++r)
      if (list->isRowChecked(r)) ticked << list->rows()[size_t(r)].text;
    return (multiple ? " multi [" : " single [") + ticked.join(',') + "]";
  }
};

// Keeps the row order of the list, so comparing the result checks the order as well as the
// contents.
QStringList Texts(const ValuesGridList& list) {
  QStringList out;
  for (const ValueRow& r : list.rows()) out << r.text;
  return out;
}

}  // namespace

class tst_Values : public QObject {
  Q_OBJECT
 private slots:
  // Qt Test calls this before every test function and data row, so the variables and values one
  // test adds to the register cannot reach the next.
  void init() { QVERIFY(reg_.build()); }
  void cleanup() { reg_.drop(); }

  void tables();
  void dictionaryList();
  void singleChoice();
  void multipleChoice();
  void sortKeepsTheTick();
  void stages();
  void offeredStagesPassTheRecordCheck();
  void drugNames();
  void viewKeysAndColumns();
  void numberColumnShowsTheLargestNumber_data();
  void numberColumnShowsTheLargestNumber();

 private:
  // Writes text values only. Tests that need numbers or dates pass their own type with an empty
  // value list and then add the values themselves.
  ComPtr<IKSVariable> dictionary(const char* name, std::initializer_list<const char*> values, long type = 0x208);
  CardRegister reg_;
};

// The variable goes into the patients matrix of the current register. Values are added in argument
// order, which is the order the unsorted lists are expected to show.
ComPtr<IKSVariable> tst_Values::dictionary(const char* name, std::initializer_list<const char*> values, long type) {
  com::LONG code = 0;
  ComPtr<IKSVariable> v;
  reg_.matrix(RC::MATRIX_PATIENTS)->AddVariable(&code, type, ks_client::Bstr(std::string_view(name)), v.Put());
  for (const char* value : values) {
    com::LONG c = 0;
    v->AddValue(ks_client::Text(value), &c);
  }
  return v;
}

void tst_Values::tables() {
  QCOMPARE(KindOfIndicator("Название инсулина"), ValuesKind::DrugNames);
  QCOMPARE(KindOfIndicator("Название медикамента"), ValuesKind::DrugNames);
  QCOMPARE(KindOfIndicator("Стадия осложнения"), ValuesKind::Stages);
  QCOMPARE(KindOfIndicator("Фамилия"), ValuesKind::Dictionary);
  // An empty kind has room for 19 stages, the same count that stages() expects when it fills the
  // list without a kind. An unknown kind has room for none.
  QCOMPARE(StageCapacity(""), 19);
  QCOMPARE(StageCapacity("Диабетическая нефропатия"), 5);
  QCOMPARE(StageCapacity("Стенокардия"), 2);
  QCOMPARE(StageCapacity("Гипертония"), 0);
  QVERIFY(IsStageAllowed("Стенокардия", "покоя"));
  QVERIFY(IsStageAllowed("Диабетическая нефропатия", "стадия ХПН (трансплантация почки)"));
  // The stage text is matched case-sensitively: "покоя" belongs to this kind, "Покоя" does not.
  QVERIFY(!IsStageAllowed("Стенокардия", "Покоя"));
  QVERIFY(!IsStageAllowed("Инфаркт миокарда", "покоя"));
  QVERIFY(!IsStageAllowed("", "покоя"));
  // The expected width grows by 6 with each digit of the largest number: 23 for 99, 29 for 100, 35
  // for 9999, 41 for 10000. Six digits are outside the table and give 0.
  QCOMPARE(NumberColumnWidth(99), 23);
  QCOMPARE(NumberColumnWidth(100), 29);
  QCOMPARE(NumberColumnWidth(9999), 35);
  QCOMPARE(NumberColumnWidth(10000), 41);
  QCOMPARE(NumberColumnWidth(100000), 0);
  QCOMPARE(ParsePositions("1 ,3"), (std::vector<int>{1, 3}));
  // Anything that is not a digit ends a number, so the run of spaces, the semicolon and the letter
  // all act as separators and leave 2, 12 and 7.
  QCOMPARE(ParsePositions(" 2  12;x7"), (std::vector<int>{2, 12, 7}));
  QVERIFY(ParsePositions("").empty());
}

void tst_Values::dictionaryList() {
  ValuesGridList list;
  ComPtr<IKSVariable> numbers = dictionary("Числа", {}, 0x202);
  for (double d : {1.5, 2.0}) {
    com::LONG c = 0;
    numbers->AddValue(ks_client::Double(d), &c);
  }
  list.showValues(numbers.Get(), 4, false);
  // Numbers are shown with a decimal comma and without an empty fraction: 1.5 becomes "1,5" and
  // 2.0 becomes "2".
  QCOMPARE(Texts(list), (QStringList{"1,5", "2"}));
  // The owner row is the second argument of showValues handed back. Clearing the list resets it to
  // 0, as the end of this test checks.
  QCOMPARE(list.ownerRow(), 4);
  QCOMPARE(list.rows()[0].number, 1);
  QVERIFY(!list.rows()[0].isString);

  ComPtr<IKSVariable> dates = dictionary("Даты", {}, 0x204);
  com::LONG c = 0;
  dates->AddValue(ks_client::Date(ToOleDate(QDate(2000, 9, 1))), &c);
  list.showValues(dates.Get(), 1, false);
  QCOMPARE(Texts(list), QStringList{"01.09.2000"});

  ComPtr<IKSVariable> empty = dictionary("Пустой", {});
  // The list still holds the date from the previous fill, so zero rows here also shows that a fill
  // replaces the old rows.
  list.showValues(empty.Get(), 1, false);
  QCOMPARE(list.rowCount(), 0);
  list.showValues(reg_.variable(RC::MATRIX_PATIENTS, RC::PAT_SEX).Get(), 9, false);
  QCOMPARE(Texts(list), (QStringList{"Мужской", "Женский"}));
  QVERIFY(list.rows()[0].isString);
  list.clearValues();
  QCOMPARE(list.rowCount(), 0);
  QCOMPARE(list.ownerRow(), 0);
}

void tst_Values::singleChoice() {
  ValuesGridList list;
  RecordingTarget target;
  target.list = &list;
  list.setTarget(&target);
  ComPtr<IKSVariable> v = dictionary("Выбор", {"a", "b", "c"});
  list.showValues(v.Get(), 3, false);
  list.click(0);
  list.click(2);  // unticks row 0 before the owner is told
  list.click(2);  // and off again
  // Three clicks give three events: the tick that row 0 loses on the second click is not reported
  // as an "off" of its own.
  QCOMPARE(target.events,
           (QStringList{"on a single [a]", "on c single [c]", "off single []"}));
  // The last click unticked index 2, which is the third position, and the result is that position
  // with a minus sign.
  QCOMPARE(list.lastTicked(), -3);
  QCOMPARE(list.firstCheckedRow(), -1);

  // Ticking by text (the card grids show the cell's value) keeps one tick.
  QCOMPARE(list.checkText("b"), 1);
  QCOMPARE(list.checkText("a"), 0);
  QVERIFY(list.isRowChecked(0) && !list.isRowChecked(1));
  QCOMPARE(list.checkText("zz"), -1);
  list.uncheckAll();
  QCOMPARE(list.firstCheckedRow(), -1);
  QCOMPARE(target.events.size(), 3);  // ticks by text tell nobody

  // Rights that do not allow changing the card: clicks change nothing.
  ValuesGridModel model;
  model.setTarget(&target);
  // The target has to follow the switch to the model; otherwise tail() would go on reporting the
  // ticks of the first list.
  target.list = &model;
  model.showValues(v.Get(), 3, false);
  model.setEditable(false);
  // Column 1 carries the check box. Without editing rights both the flag and the setData route are
  // closed, as well as click().
  QVERIFY(!(model.flags(model.index(0, 1)) & Qt::ItemIsUserCheckable));
  QVERIFY(!model.setData(model.index(0, 1), Qt::Checked, Qt::CheckStateRole));
  model.click(0);
  QCOMPARE(model.firstCheckedRow(), -1);
  QCOMPARE(target.events.size(), 3);
  model.checkText("b");  // the card's value is still shown
  QVERIFY(model.isRowChecked(1));
  model.setEditable(true);
  // Ticking through the model obeys the single choice too: "b", ticked by text just before, is
  // gone by the time the event is recorded.
  QVERIFY(model.setData(model.index(0, 1), Qt::Checked, Qt::CheckStateRole));
  QCOMPARE(target.events.last(), QStringLiteral("on a single [a]"));
}

void tst_Values::multipleChoice() {
  ValuesGridList list;
  RecordingTarget target;
  target.list = &list;
  list.setTarget(&target);
  ComPtr<IKSVariable> v = dictionary("Много", {"a", "b", "c"}, 0x308);
  list.showValues(v.Get(), 3, true);
  list.click(0);
  list.click(2);
  list.click(0);
  // The third click hits a ticked row and takes off that tick alone, so "c" remains in the last
  // event.
  QCOMPARE(target.events,
           (QStringList{"on a multi [a]", "on c multi [a,c]", "off multi [c]"}));
  list.uncheckAll();
  // Positions count from 1 while rows count from 0, so "1 ,3" ticks rows 0 and 2.
  list.checkPositions("1 ,3");
  QVERIFY(list.isRowChecked(0) && !list.isRowChecked(1) && list.isRowChecked(2));
  QCOMPARE(list.firstCheckedRow(), 0);

  ValuesGridView view;
  view.fillValues(v.Get(), 3, true, {}, nullptr);
  view.list().checkPositions("3 2");
  // Positions come back in ascending order with " ," between them, whatever the order and
  // separator they were given in.
  QCOMPARE(view.checkedPositions(), QStringLiteral("2 ,3"));
}

void tst_Values::sortKeepsTheTick() {
  ValuesGridList list;
  ComPtr<IKSVariable> v = dictionary("Сорт", {"бета", "альфа", "гамма"});
  list.showValues(v.Get(), 1, false);
  list.click(0);  // "бета"
  // "бета" is the middle one of the three texts, so the ticked row is 1 after the ascending sort
  // and after the descending one.
  QCOMPARE(list.sortByText(), 1);
  QCOMPARE(Texts(list), (QStringList{"альфа", "бета", "гамма"}));
  QCOMPARE(list.rows()[1].number, 1);  // the number stays with its value
  QVERIFY(list.isRowChecked(1));
  QCOMPARE(list.sortByText(), 1);
  QCOMPARE(Texts(list), (QStringList{"гамма", "бета", "альфа"}));
  QVERIFY(list.isRowChecked(1) && !list.isRowChecked(0));
  // Shows that the single choice finds the old tick at its sorted place, not at the row where it
  // was first clicked.
  list.click(0);  // single choice: "бета" goes, "гамма" comes
  QCOMPARE(list.firstCheckedRow(), 0);
  QVERIFY(!list.isRowChecked(1));
  // A new fill sorts ascending first again.
  list.showValues(v.Get(), 1, false);
  list.sortByText();
  QCOMPARE(Texts(list).first(), QStringLiteral("альфа"));
}

void tst_Values::stages() {
  ValuesGridList list;
  ComPtr<IKSVariable> stage = reg_.variable(RC::MATRIX_COMPLICATIONS, 3);
  list.showValues(stage.Get(), 3, false, "Стенокардия");
  QCOMPARE(Texts(list), (QStringList{"напряжения", "покоя"}));
  list.showValues(stage.Get(), 3, false, "Диабетическая нефропатия");
  // Counts the stages of the register's own dictionary that the kind allows, so the expected row
  // count follows the schema instead of a fixed number.
  int allowed = 0;
  for (const ks_client::ValueItem& v : ks_client::ListValues(stage.Get()))
    allowed += IsStageAllowed("Диабетическая нефропатия", ValueText(v.value));
  QVERIFY(allowed > 2);
  // Nine is the ceiling expected here: 5 allowed stages would give 5 rows, 12 would give 9.
  QCOMPARE(list.rowCount(), std::min(allowed, 9));
  for (const ValueRow& r : list.rows()) QVERIFY(IsStageAllowed("Диабетическая нефропатия", r.text));
  list.showValues(stage.Get(), 3, false, "");
  QCOMPARE(list.rowCount(), 19);
  // Without a kind the stages are listed for reading: the rows have no box, and a click leaves
  // them unticked.
  QVERIFY(!list.rows()[0].hasBox);
  list.click(0);
  QVERIFY(!list.isRowChecked(0));
  // An unknown kind is not treated like an empty one: it gives no rows, not all 19.
  list.showValues(stage.Get(), 3, false, "Неизвестный вид");
  QCOMPARE(list.rowCount(), 0);
}

void tst_Values::offeredStagesPassTheRecordCheck() {
  // An older register still holds the stages that the upgrade renames to
  // "стадия ХПН (диализ)" and "стадия ХПН (трансплантация почки)".
  ComPtr<IKSVariable> stage = reg_.variable(RC::MATRIX_COMPLICATIONS, 3);
  // Added straight to the dictionary, so the comparison with the standard stages below fails if
  // the list offers one of them without a matching standard entry.
  for (const char* old : {"диализ", "трансплантация почки"}) {
    com::LONG c = 0;
    QCOMPARE(stage->AddValue(ks_client::Text(old), &c), S_OK);
  }
  ComPtr<IKSVariable> kinds = reg_.variable(RC::MATRIX_COMPLICATIONS, 2);
  ValuesGridList list;
  int offered = 0;
  for (const ks_client::ValueItem& kind : ks_client::ListValues(kinds.Get())) {
    const QString kindText = ValueText(kind.value);
    list.showValues(stage.Get(), 3, false, kindText);
    // The list offers the stages that the standard dictionary ties to the
    // kind, in dictionary order ...
    QStringList tied;
    // The kind's code is written into the formula text, so code 4 gives "@2{4}", and a stage is
    // tied to the kind when its formula equals that text exactly.
    const std::u16string formula = u"@2{" + QString::number(kind.code).toStdU16String() + u"}";
    for (const schema::DictionaryValue& s : schema::kComplicationStages)
      if (s.formula == formula) tied << QString::fromUtf16(s.text.data(), static_cast<qsizetype>(s.text.size()));
    QCOMPARE(Texts(list), tied);
    // ... and each of them passes the check of a typed stage.
    DynamicCellFacts facts;
    // Stands in for the card: row 3 answers with the kind and other rows are empty. It holds
    // kindText by reference, so it must not outlive this pass of the loop.
    facts.cell = [&](int row) { return row == 3 ? kindText : QString(); };
    // A fixed day keeps the verdict independent of when the test runs.
    facts.today = QDate(2024, 6, 15);
    for (const ValueRow& r : list.rows()) {
      QVERIFY(r.hasBox);
      const DynamicVerdict v = CheckDosesAndComplications("Стадия осложнения", r.text, facts);
      QVERIFY2(v.accepted, qPrintable(kindText + " / " + r.text));
      ++offered;
    }
  }
  // The total over all kinds guards against an empty dictionary or empty lists, with which the
  // loops above would pass without checking a single stage.
  QCOMPARE(offered, 26);
}

void tst_Values::drugNames() {
  for (long matrixCode : {RC::MATRIX_TABLETS, RC::MATRIX_INSULINS}) {
    ComPtr<IKSMatrix> drugs = reg_.matrix(matrixCode);
    ComPtr<IKSVariable> types, names;
    drugs->GetVariable(RC::DRUG_TYPE, types.Put());
    drugs->GetVariable(RC::DRUG_NAME, names.Put());
    ComPtr<IKSContextManager> contexts;
    drugs->GetContextManager(contexts.Put());
    // Both counts are taken before the first fill and compared after the last one, so a context
    // left behind by any fill in between shows up.
    const size_t contextsBefore = ks_client::ListContexts(contexts.Get()).size();
    const size_t currentBefore = ks_client::ListContextsInCurrent(contexts.Get()).size();
    const std::vector<ks_client::ValueItem> typeValues = ks_client::ListValues(types.Get());
    QVERIFY(!typeValues.empty());
    com::LONG records = 0;
    drugs->GetRecordsCount(&records);
    QVERIFY(records > 0);
    ValuesGridList list;
    for (const ks_client::ValueItem& t : typeValues) {
      const QString type = ValueText(t.value);
      // The names of that type, read record by record by value.
      std::set<QString> expected;
      ComPtr<IKSRecord> rec;
      QCOMPARE(drugs->CreateRecord(rec.Put()), S_OK);
      for (com::LONG r = 1; r <= records; ++r) {
        // InitRecord wants the address of a pointer. The plain copy provides it without touching
        // the ownership held by rec.
        IKSRecord* raw = rec.Get();
        QCOMPARE(drugs->InitRecord(r, &raw), S_OK);
        _variant_t tv, nv;
        rec->GetDataByValue(2, &tv);
        rec->GetDataByValue(3, &nv);
        // Records without a name are left out, and the set folds names that occur in several
        // records into one.
        if (ValueText(tv) == type && nv.vt != VT_EMPTY) expected.insert(ValueText(nv));
      }
      list.showValues(names.Get(), 4, false, type, reg_.dataset.Get());
      const QStringList got = Texts(list);
      QCOMPARE(std::set<QString>(got.begin(), got.end()), expected);
      // Comparing sets hides repeats: a list of A, A equals the set {A}. The size check catches a
      // name offered twice.
      QCOMPARE(size_t(got.size()), expected.size());
    }
    // A type the dictionary lacks: the first records, as many as there are names.
    list.showValues(names.Get(), 4, false, "Нет такого типа", reg_.dataset.Get());
    QVERIFY(list.rowCount() > 0);
    // The register's contexts are as they were.
    QCOMPARE(ks_client::ListContexts(contexts.Get()).size(), contextsBefore);
    QCOMPARE(ks_client::ListContextsInCurrent(contexts.Get()).size(), currentBefore);
  }
}

void tst_Values::viewKeysAndColumns() {
  ValuesGridView view;
  view.resize(300, 400);
  view.show();
  QVERIFY(QTest::qWaitForWindowExposed(&view));
  RecordingTarget target;
  target.list = &view.list();
  view.list().setTarget(&target);
  ComPtr<IKSVariable> v = dictionary("Сто", {});
  // The numbers are padded to three digits so that text order equals numeric order; unpadded,
  // "100" would sort before "2".
  for (int i = 1; i <= 100; ++i) {
    com::LONG c = 0;
    v->AddValue(ks_client::Text(QString("Значение %1").arg(i, 3, 10, QChar('0')).toStdU16String()), &c);
  }
  view.showValues(v.Get(), 2, false);
  QVERIFY(view.columnWidth(0) >= 29);  // wider where the font needs it
  QCOMPARE(view.columnWidth(1), 23);
  QCOMPARE(view.model()->headerData(2, Qt::Horizontal).toString(), QStringLiteral("Значения показателя"));
  QCOMPARE(view.currentIndex().row(), 0);
  // The current cell starts in the check box column of the first row, ready for Space.
  QCOMPARE(view.currentIndex().column(), 1);
  QTest::keyClick(&view, Qt::Key_Up);
  // Up on the first row wraps round to the last, and Down from there wraps back.
  QCOMPARE(view.currentIndex().row(), 99);
  QTest::keyClick(&view, Qt::Key_Down);
  QCOMPARE(view.currentIndex().row(), 0);
  QTest::keyClick(&view, Qt::Key_Down);
  QTest::keyClick(&view, Qt::Key_Space);
  QCOMPARE(target.events, QStringList{"on Значение 002 single [Значение 002]"});
  QCOMPARE(view.model()->data(view.model()->index(1, 1), Qt::CheckStateRole).toInt(), int(Qt::Checked));

  QSignalSpy back(&view, &ValuesGridView::focusBackRequested);
  QTest::keyClick(&view, Qt::Key_Return);
  QTest::keyClick(&view, Qt::Key_Enter);
  QTest::keyClick(&view, Qt::Key_Tab);
  QTest::keyClick(&view, Qt::Key_F12);
  QCOMPARE(back.size(), 4);

  // The header sorts; the ticked value stays current.
  QTest::mouseClick(view.horizontalHeader()->viewport(), Qt::LeftButton, {},
                    QPoint(view.columnViewportPosition(2) + 10, 5));
  QTest::mouseClick(view.horizontalHeader()->viewport(), Qt::LeftButton, {},
                    QPoint(view.columnViewportPosition(2) + 10, 5));
  QCOMPARE(view.list().rows()[0].text, QStringLiteral("Значение 100"));
  // Two header clicks leave the order descending: "Значение 100" is in row 0, so the ticked
  // "Значение 002" is in row 100 - 2 = 98.
  QCOMPARE(view.currentIndex().row(), 98);
  QVERIFY(view.list().isRowChecked(98));
  // The focus coming back lands on the ticked row.
  QSignalSpy entered(&view, &ValuesGridView::focusEntered);
  // Moves the current row away from the tick first; otherwise the focus check below would pass
  // without anything happening.
  view.setCurrentIndex(view.model()->index(0, 1));
  QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
  // Sent directly, so the handler has run when the call returns. The event lives on the stack,
  // which sendEvent allows and postEvent would not.
  QApplication::sendEvent(&view, &in);
  QCOMPARE(view.currentIndex().row(), 98);
  QCOMPARE(entered.size(), 1);
  // Positions are those of the fill, whatever the sort.
  QCOMPARE(view.valueCount(), 100);
  QCOMPARE(view.valueText(2), QStringLiteral("Значение 002"));
  // Positions run from 1 to valueCount(), and one past the end gives an empty text.
  QCOMPARE(view.valueText(101), QString());
  // The target is destroyed before the view, being declared after it, so the link is cut here.
  // Ticking still works without a target.
  view.list().setTarget(nullptr);
  view.list().click(0);  // "Значение 100": single choice, the only tick
  // The tick is in row 0 after the descending sort, but the reported position is 100, its place in
  // the fill.
  QCOMPARE(view.checkedPositions(), QStringLiteral("100"));
}

void tst_Values::numberColumnShowsTheLargestNumber_data() {
  QTest::addColumn<int>("values");
  QTest::addColumn<int>("points");
  // The largest numbers have three, four and five digits, each tried with two font sizes, which
  // makes six data rows.
  for (int values : {100, 1000, 10000})
    for (int points : {8, 10}) QTest::addRow("%d values, %d points", values, points) << values << points;
}

void tst_Values::numberColumnShowsTheLargestNumber() {
  QFETCH(int, values);
  QFETCH(int, points);
  ComPtr<IKSVariable> v = dictionary("Много", {});
  for (int i = 1; i <= values; ++i) {
    com::LONG c = 0;
    QCOMPARE(v->AddValue(ks_client::Text(QString::number(i).toStdU16String()), &c), S_OK);
  }
  ValuesGridView view;
  // Set before the fill, so the column is sized with this font already in place.
  view.setFontPointSize(points);
  view.resize(300, 400);
  view.show();
  QVERIFY(QTest::qWaitForWindowExposed(&view));
  view.showValues(v.Get(), 1, false);
  QCOMPARE(view.list().rowCount(), values);
  // The table's width at least, and the number drawn whole: the cell less
  // the margins the item view's style leaves on both sides holds its text.
  QVERIFY(view.columnWidth(0) >= NumberColumnWidth(values));
  // Without a sort the last row carries the largest number, and so the most digits.
  const QModelIndex last = view.model()->index(values - 1, 0);
  const QString text = view.model()->data(last).toString();
  QCOMPARE(text, QString::number(values));
  // Qt's common style insets item text by this metric plus one pixel on each side, hence the
  // doubling below. A cell 35 wide with a margin of 3 leaves 29 for the digits.
  const int margin = view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1;
  const int room = view.visualRect(last).width() - 2 * margin;
  const qreal needed = QFontMetricsF(view.font()).horizontalAdvance(text);
  QVERIFY2(needed <= room, qPrintable(QString("%1 px for \"%2\", %3 needed").arg(room).arg(text).arg(needed)));
}

QTEST_MAIN(tst_Values)
#include "values_test.moc"
