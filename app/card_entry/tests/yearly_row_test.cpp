// The yearly data in the host row of a sheet, driven through the real card
// view on a register built by the schema: the row opening under a per-year
// row with the yearly grid in its covered cells, the keys that enter and
// leave it, the values list serving its cells (single and multiple choice),
// and find and replace landing on its cells; what was entered is read back
// through the server.
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QPalette>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QtTest>

#include "card_entry/card_sheet.h"
#include "card_entry/card_sheet_model.h"
#include "card_entry/card_view.h"
#include "card_entry/dynamic_grid.h"
#include "card_entry/entry_helpers.h"
#include "card_entry/find_card_dialog.h"
#include "card_entry/find_replace_dialog.h"
#include "card_entry/general_data_grid.h"
#include "card_entry/sheet_window.h"
#include "card_entry/values_grid_view.h"
#include "card_fixture.h"
#include "common/modes_hints_rights.h"
#include "schema/register_codes.h"

using namespace card_entry;
namespace RC = RegisterCodes;

namespace {

struct YearlyRegister : CardRegister {
  ~YearlyRegister() { drop(); }
  // A card with a birth date and sex (the yearly rules read them).
  com::LONG addPatient() {
    return addCard({{RC::PAT_BIRTH_DATE, QStringLiteral("10.03.1980")}, {RC::PAT_SEX, QStringLiteral("Мужской")}});
  }
  // A physical-data entry (fill date, height, weight 72) of a yearly record.
  void addHeight(com::LONG yearly, QDate fill, long height) { QVERIFY(addPhysical(yearly, fill, height, 72)); }
  // A disability entry of a yearly record: its group and causes (texts).
  void addDisability(com::LONG yearly, QDate fill, const char* group, std::initializer_list<long> causes) {
    ComPtr<IKSVariable> v = variable(RC::MATRIX_DYNAMICS, RC::DYN_DISABILITY);
    ComPtr<IKSMatrix> m;
    v->GetVectorMatrix(m.Put());
    ComPtr<IKSRecord> r;
    m->CreateRecord(r.Put());
    r->SetData(1, _variant_t::Date(ToOleDate(fill)));
    QCOMPARE(r->SetDataByValue(2, ks_client::Text(group)), S_OK);
    for (long cause : causes) QCOMPARE(r->AddData(3, ks_client::Long(cause)), S_OK);
    QCOMPARE(v->SetVectorRecord(yearly, r.Get()), S_OK);
  }
  // The value of variable `code` of the `ref`-th record of vector indicator
  // `vector` of a yearly record.
  _variant_t vectorValue(com::LONG yearly, com::LONG vector, com::LONG ref, com::LONG code) const {
    ComPtr<IKSRecord> r;
    _variant_t v;
    if (variable(2, vector)->GetVectorRecord(yearly, ref, r.Put()) == S_OK && r) r->GetData(code, &v);
    return v;
  }
  long count(com::LONG yearly, com::LONG vector) const {
    com::LONG n = 0;
    variable(2, vector)->GetDataCount(yearly, &n);
    return n;
  }
  long height(com::LONG yearly, com::LONG ref) const {
    const _variant_t v = vectorValue(yearly, RC::DYN_PHYSICAL, ref, RC::PHYSICAL_HEIGHT);
    return v.vt == VT_I4 ? v.lVal : 0;
  }
};

// A card view over the register, shown and active.
struct ViewBench {
  YearlyRegister reg;
  toolkit::ScriptedPrompt prompt;
  shell::Settings settings;
  std::unique_ptr<CardView> view;

  void make() {
    CardHost host = ViewHost(reg);
    host.settings = [this] { return settings; };
    view = std::make_unique<CardView>(prompt, std::move(host));
    view->resize(1000, 700);
    view->show();
    QApplication::setActiveWindow(view.get());
    view->initialUpdate();
    QApplication::processEvents();
  }
  // Shows the sheet of per-year row `code`; its sheet row.
  int showRowOf(com::LONG code) {
    CardController& cards = view->cards();
    for (int i = 0; i < cards.sheetCount(); ++i)
      for (int r = 0; r < cards.sheet(i).rowCount(); ++r)
        if (cards.sheet(i).row(r).perYear && cards.sheet(i).row(r).code == code) {
          view->tabs()->setCurrentIndex(i);
          grid()->goToRow(r);
          grid()->setFocus();
          return r;
        }
    return -1;
  }
  GeneralDataGrid* grid() const { return view->sheets()->currentGrid(); }
  DynamicGrid* yearly() const { return grid()->dynamicGrid(); }
  DynamicRecords& records() const { return grid()->dynamicRecords(); }
  // The yearly grid's view row of the row named `name`.
  int yearlyRow(const QString& name) const {
    for (int r = 1; r <= records().rowCount(); ++r)
      if (records().rowName(r) == name) return r - 1;
    return -1;
  }
  void goToYearly(const QString& name, int recordColumn) {
    yearly()->setCurrentIndex(yearly()->model()->index(yearlyRow(name), recordColumn + 2));
  }
  void key(QWidget* w, int k, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(w, Qt::Key(k), mods); }
  QWidget* focus() const { return QApplication::focusWidget(); }
};

}  // namespace

class YearlyRowTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
  void hostRowOpensUnderThePerYearRow();
  void longGroupShowsItsLabelsWhole();
  void keysEnterAndLeaveTheYearlyGrid();
  void anotherCardKeepsTheRowOpen();
  void valuesListServesTheYearlyGrid();
  void drugNameFromTheListBringsTypeAndPacking();
  void findLandsOnTheYearlyCell();
  void replaceChangesTheCurrentYearlyCell();
};

void YearlyRowTest::hostRowOpensUnderThePerYearRow() {
  ViewBench b;
  QVERIFY(b.reg.build());
  const com::LONG card = b.reg.addPatient();
  const com::LONG y24 = b.reg.addYearRecord(card, 2024);
  b.reg.addHeight(y24, QDate(2024, 4, 1), 172);
  b.make();
  const int row = b.showRowOf(RC::DYN_PHYSICAL);
  QVERIFY(row >= 0);
  GeneralDataGrid* g = b.grid();
  CardSheetModel* model = g->sheetModel();
  const int sheetRows = g->sheet().rowCount();
  const QString nameBelow = row + 1 < sheetRows ? g->sheet().row(row + 1).name : QString();

  b.key(g, Qt::Key_Space);
  QVERIFY(g->yearlyDataOpen());
  QCOMPARE(g->yearlyRow(), row);
  // One row more, right under the per-year row, its three cells covered by
  // the yearly grid, which has the current cell and the focus.
  QCOMPARE(model->rowCount(), sheetRows + 1);
  QCOMPARE(model->hostRow(), row + 1);
  QCOMPARE(g->columnSpan(row + 1, 0), 3);
  QWidget* cell = g->indexWidget(model->index(row + 1, 0));
  QVERIFY(cell);
  QVERIFY(cell->isAncestorOf(b.yearly()));
  QVERIFY(b.yearly()->isVisible());
  QCOMPARE(g->currentIndex().row(), row + 1);
  QCOMPARE(b.focus(), b.yearly());
  QCOMPARE(g->rowHeight(row + 1), b.yearly()->rowsHeight() + 23);
  // The rows under it keep their names; the labels carry the row's number.
  if (!nameBelow.isEmpty()) QCOMPARE(model->index(row + 2, 1).data().toString(), nameBelow);
  QCOMPARE(b.yearly()->model()->index(0, 0).data().toString(),
           QStringLiteral("%1.1").arg(g->sheet().row(row).number));
  QCOMPARE(b.yearly()->model()->index(0, 1).data().toString(), QStringLiteral("Год наблюдения"));
  QCOMPARE(b.records().text(b.yearlyRow("Рост (см)") + 1, 0), QStringLiteral("172"));
  // The record buttons show while the yearly grid has the focus.
  QVERIFY(b.view->action(CMD_ADD_RECORD)->isVisible());
  QVERIFY(b.view->action(CMD_DELETE_RECORD)->isVisible());
  // The label columns follow the sheet's number and name columns.
  QCOMPARE(b.yearly()->columnWidth(0), g->columnWidth(0) - 2);
  QCOMPARE(b.yearly()->columnWidth(1), g->columnWidth(1));

  // A typed height is kept in the grid and written when the grid is left.
  b.goToYearly("Рост (см)", 0);
  QVERIFY(b.yearly()->editCurrent());
  QTest::keyClick(b.yearly()->editor(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(b.yearly()->editor(), "180");
  b.key(b.yearly()->editor(), Qt::Key_Return);
  QCOMPARE(b.reg.height(y24, 1), 172L);
  b.key(b.yearly(), Qt::Key_PageUp);
  QCOMPARE(b.reg.height(y24, 1), 180L);
  QCOMPARE(g->currentIndex().row(), row);
  QCOMPARE(b.focus(), g);
  QVERIFY(!b.view->action(CMD_ADD_RECORD)->isVisible());
  QVERIFY(g->yearlyDataOpen());

  // Space on the per-year row closes the row; the sheet is as before.
  b.key(g, Qt::Key_Space);
  QVERIFY(!g->yearlyDataOpen());
  QCOMPARE(model->rowCount(), sheetRows);
  QCOMPARE(model->hostRow(), -1);
  QCOMPARE(g->currentIndex().row(), row);
  QVERIFY(!b.yearly()->isVisible());
  QCOMPARE(b.reg.count(y24, RC::DYN_PHYSICAL), 1L);

  // A double click opens it again; the toolbar's "Добавить запись" adds a
  // record column; closing with Enter does not write the empty record.
  const QPoint name = g->visualRect(model->index(row, 1)).center();
  QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, name);
  QTest::mouseDClick(g->viewport(), Qt::LeftButton, {}, name);
  QVERIFY(g->yearlyDataOpen());
  b.view->runCommand(CMD_ADD_RECORD);
  QCOMPARE(b.records().columnCount(), 2);
  b.key(b.yearly(), Qt::Key_PageUp);
  b.key(g, Qt::Key_Return);
  QVERIFY(!g->yearlyDataOpen());
  QCOMPARE(b.reg.count(y24, RC::DYN_PHYSICAL), 1L);
}

// The laboratory data have ten indicators: the last label ("10.10" on the
// sheet of the disease data) is wider than the sheet's number column, yet it
// shows whole, and the record columns stay where the sheet's data column is.
void YearlyRowTest::longGroupShowsItsLabelsWhole() {
  ViewBench b;
  QVERIFY(b.reg.build());
  const com::LONG card = b.reg.addPatient();
  b.reg.addYearRecord(card, 2024);
  b.make();
  QVERIFY(b.showRowOf(RC::DYN_LAB) >= 0);
  GeneralDataGrid* g = b.grid();
  b.key(g, Qt::Key_Space);
  QVERIFY(g->yearlyDataOpen());
  DynamicGrid* y = b.yearly();
  QVERIFY(y->model()->rowCount() >= 10);
  const QString last = y->model()->index(y->model()->rowCount() - 1, 0).data().toString();
  QVERIFY(last.endsWith(QStringLiteral(".10")) || last.endsWith(QStringLiteral(".11")));
  const QFontMetrics metrics(y->font());
  // An item view keeps this margin on each side of a cell's text.
  const int margin = y->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, y) + 1;
  for (int r = 0; r < y->model()->rowCount(); ++r) {
    const QString label = y->model()->index(r, 0).data().toString();
    QVERIFY2(y->columnWidth(0) >= metrics.horizontalAdvance(label) + 2 * margin, qPrintable(label));
  }
  QCOMPARE(y->columnWidth(0) + y->columnWidth(1), g->columnWidth(0) + 5 + g->columnWidth(1) - 6);
}

void YearlyRowTest::keysEnterAndLeaveTheYearlyGrid() {
  ViewBench b;
  QVERIFY(b.reg.build());
  const com::LONG card = b.reg.addPatient();
  b.reg.addYearRecord(card, 2024);
  b.make();
  const int row = b.showRowOf(RC::DYN_PHYSICAL);
  QVERIFY(row >= 0);
  GeneralDataGrid* g = b.grid();

  // Enter on a per-year row of a card without records opens it with a new
  // record on the first row the user may type into.
  b.key(g, Qt::Key_Return);
  QVERIFY(g->yearlyDataOpen());
  QCOMPARE(b.records().columnCount(), 1);
  QCOMPARE(b.records().newColumn(), 0);
  QCOMPARE(b.yearly()->currentIndex().row(), 2);
  // Up there leaves to the per-year row; Down goes back into the grid.
  b.key(b.yearly(), Qt::Key_Up);
  QCOMPARE(g->currentIndex().row(), row);
  QCOMPARE(b.focus(), g);
  b.key(g, Qt::Key_Down);
  QCOMPARE(g->currentIndex().row(), row + 1);
  QCOMPARE(b.focus(), b.yearly());
  // Down on the last row of the grid: the row under the host row.
  b.yearly()->setCurrentIndex(b.yearly()->model()->index(b.yearly()->model()->rowCount() - 1, 2));
  b.key(b.yearly(), Qt::Key_Down);
  if (row + 2 < g->sheetModel()->rowCount()) {
    QCOMPARE(g->currentIndex().row(), row + 2);
    QCOMPARE(b.focus(), g);
    // Up from there enters the yearly grid again.
    b.key(g, Qt::Key_Up);
    QCOMPARE(b.focus(), b.yearly());
  }
  // A height out of range keeps the focus in the grid when leaving.
  b.goToYearly("Рост (см)", 0);
  QVERIFY(b.yearly()->editCurrent());
  QTest::keyClicks(b.yearly()->editor(), "900");
  b.key(b.yearly()->editor(), Qt::Key_PageUp);
  QVERIFY(b.yearly()->isEditing());
  QVERIFY(g->yearlyDataCurrent());
  QTest::keyClick(b.yearly()->editor(), Qt::Key_Escape);

  // Opening another per-year row closes this one first.
  b.key(b.yearly(), Qt::Key_PageUp);
  int other = -1;
  for (int r = 0; r < g->sheet().rowCount() && other < 0; ++r)
    if (r != row && g->sheet().row(r).perYear) other = r;
  QVERIFY(other >= 0);
  g->goToRow(other);
  b.key(g, Qt::Key_Space);
  QCOMPARE(g->yearlyRow(), other);
  QCOMPARE(g->sheetModel()->rowCount(), g->sheet().rowCount() + 1);
  QCOMPARE(g->sheetModel()->hostRow(), g->sheetModel()->modelRow(other) + 1);

  // Enter on the last row of the yearly grid of the sheet's last row goes to
  // the next sheet, the row closed.
  const int last = g->sheet().rowCount() - 1;
  if (g->sheet().row(last).perYear && b.view->cards().sheetCount() > 1) {
    const int sheet = b.view->cards().currentSheet();
    b.key(b.yearly(), Qt::Key_PageUp);
    g->goToRow(last);
    b.key(g, Qt::Key_Space);
    QCOMPARE(g->yearlyRow(), last);
    b.yearly()->setCurrentIndex(b.yearly()->model()->index(b.yearly()->model()->rowCount() - 1, 2));
    b.key(b.yearly(), Qt::Key_Return);
    QVERIFY(!g->yearlyDataOpen());
    QCOMPARE(b.view->cards().currentSheet(), (sheet + 1) % b.view->cards().sheetCount());
  }
}

void YearlyRowTest::anotherCardKeepsTheRowOpen() {
  ViewBench b;
  QVERIFY(b.reg.build());
  const com::LONG first = b.reg.addPatient();
  const com::LONG y1 = b.reg.addYearRecord(first, 2024);
  b.reg.addHeight(y1, QDate(2024, 4, 1), 172);
  const com::LONG second = b.reg.addPatient();
  const com::LONG y2 = b.reg.addYearRecord(second, 2024);
  b.reg.addHeight(y2, QDate(2024, 5, 1), 165);
  b.make();
  QCOMPARE(b.view->cards().currentCard(), first);
  b.showRowOf(RC::DYN_PHYSICAL);
  GeneralDataGrid* g = b.grid();
  b.key(g, Qt::Key_Space);
  QVERIFY(g->yearlyDataOpen());
  b.goToYearly("Рост (см)", 0);
  QVERIFY(b.yearly()->editCurrent());
  QTest::keyClick(b.yearly()->editor(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(b.yearly()->editor(), "174");
  b.key(b.yearly()->editor(), Qt::Key_Return);
  // F9: the typed height is written to the first card; the row stays open
  // and shows the second card's records.
  b.key(b.yearly(), Qt::Key_F9);
  QCOMPARE(b.view->cards().currentCard(), second);
  QCOMPARE(b.reg.height(y1, 1), 174L);
  QVERIFY(g->yearlyDataOpen());
  QCOMPARE(b.records().environment().card, second);
  QCOMPARE(b.focus(), b.yearly());
  QCOMPARE(b.records().text(b.yearlyRow("Рост (см)") + 1, 0), QStringLiteral("165"));
  // Records changed elsewhere show at once, unless the user typed into the
  // grid; the register closing drops the row without writing.
  const int height = b.yearlyRow("Рост (см)") + 1;
  b.reg.addHeight(y2, QDate(2024, 5, 1), 167);
  b.view->onViewHint(shell::HINT_CARD_CHANGED);
  QCOMPARE(b.records().columnCount(), 2);
  QVERIFY(b.records().setText(height, 0, "166"));
  b.reg.addHeight(y2, QDate(2024, 5, 1), 168);
  b.view->onViewHint(shell::HINT_CARD_CHANGED);
  QCOMPARE(b.records().columnCount(), 2);
  QCOMPARE(b.records().text(height, 0), QStringLiteral("166"));
  b.view->onViewHint(shell::HINT_REGISTER_CLOSING);
  QVERIFY(!g->yearlyDataOpen());
  QCOMPARE(b.reg.height(y2, 1), 165L);
}

void YearlyRowTest::valuesListServesTheYearlyGrid() {
  ViewBench b;
  QVERIFY(b.reg.build());
  const com::LONG card = b.reg.addPatient();
  const com::LONG y24 = b.reg.addYearRecord(card, 2024);
  b.make();
  QVERIFY(b.showRowOf(RC::DYN_DISABILITY) >= 0);
  GeneralDataGrid* g = b.grid();
  ValuesGridView* values = b.view->values();
  b.key(g, Qt::Key_Space);
  QVERIFY(g->yearlyDataOpen());
  QCOMPARE(b.records().columnCount(), 1);

  // A single-choice cell: the list shows the dictionary; a tick there fills
  // the cell.
  b.goToYearly("Группа инвалидности", 0);
  QVERIFY(values->valueCount() > 1);
  QVERIFY(!values->multipleChoice());
  // A value the record's rules refuse does not enter the cell.
  values->list().click(1);
  QCOMPARE(b.prompt.messageTexts().last(),
           QStringLiteral("У пациента старше 18 лет не может быть введена Группа инвалидности 'Инвалид детства'. "));
  QCOMPARE(b.records().text(b.yearlyRow("Группа инвалидности") + 1, 0), QString());
  const QString group = values->valueText(3);
  values->list().click(2);
  QCOMPARE(b.records().text(b.yearlyRow("Группа инвалидности") + 1, 0), group);
  QVERIFY(b.records().isModified(0));

  // A multi-valued cell: typing a letter goes to the list, which ticks any
  // number of values; the cell lists their positions.
  b.goToYearly("Причина инвалидности", 0);
  QVERIFY(values->multipleChoice());
  QCOMPARE(values->valueCount(), 8);
  b.yearly()->setFocus();
  QTest::keyClick(b.yearly(), Qt::Key_A);
  QCOMPARE(b.focus(), static_cast<QWidget*>(values));
  values->list().click(0);
  values->list().click(2);
  const int causes = b.yearlyRow("Причина инвалидности") + 1;
  QCOMPARE(b.records().text(causes, 0), QStringLiteral("1 ,3"));
  // While the list has the focus, the name and the cell it serves are marked.
  const QBrush marked = QGuiApplication::palette().brush(QPalette::Button);
  QCOMPARE(b.yearly()->model()->index(causes - 1, 1).data(Qt::BackgroundRole).value<QBrush>(), marked);
  QCOMPARE(b.yearly()->model()->index(causes - 1, 2).data(Qt::BackgroundRole).value<QBrush>(), marked);
  // Enter in the list gives the focus back to the yearly grid, on the same
  // cell, the marks gone.
  QTest::keyClick(values, Qt::Key_Return);
  QCOMPARE(b.focus(), b.yearly());
  QCOMPARE(b.yearly()->currentIndex().row(), causes - 1);
  QVERIFY(b.yearly()->model()->index(causes - 1, 2).data(Qt::BackgroundRole).value<QBrush>() != marked);
  // Unticking one value takes it out of the cell.
  values->list().click(0);
  QCOMPARE(b.records().text(causes, 0), QStringLiteral("3"));
  values->list().click(4);
  QCOMPARE(b.records().text(causes, 0), QStringLiteral("3 ,5"));

  // Leaving writes the record: the group's code and the causes' codes.
  b.key(b.yearly(), Qt::Key_PageUp);
  QCOMPARE(b.reg.count(y24, RC::DYN_DISABILITY), 1L);
  ComPtr<IKSMatrix> disability;
  b.reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_DISABILITY)->GetVectorMatrix(disability.Put());
  ComPtr<IKSVariable> groupVariable, causeVariable;
  disability->GetVariable(RC::DISABILITY_GROUP, groupVariable.Put());
  disability->GetVariable(RC::DISABILITY_CAUSE, causeVariable.Put());
  _variant_t stored;
  b.reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_DISABILITY)->GetDataByIndex(y24, 1, &stored);
  QCOMPARE(int(stored.vt), int(VT_I4));
  QCOMPARE(CellText(causeVariable.Get(), stored.lVal), QStringLiteral("3 ,5"));
  QCOMPARE(CellText(groupVariable.Get(), stored.lVal), group);

  // Without the right to change the card the list does not change the cell
  // and shows it as it is.
  b.key(g, Qt::Key_Down);
  b.goToYearly("Причина инвалидности", 0);
  DynamicEnvironment env = b.records().environment();
  env.mayStore = false;
  QVERIFY(b.records().load(env, b.reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_DISABILITY).Get()));
  b.goToYearly("Причина инвалидности", 0);
  // (The box ticked as the user ticks it, through the list's model.)
  values->model()->setData(values->model()->index(0, 1), Qt::Checked, Qt::CheckStateRole);
  QCOMPARE(b.records().text(causes, 0), QStringLiteral("3 ,5"));
  QVERIFY(!values->list().isRowChecked(0));
  QVERIFY(values->list().isRowChecked(2));
}

// An insulin name chosen in the list fills the insulin type above it and the
// packing below it from the name's reference record.
void YearlyRowTest::drugNameFromTheListBringsTypeAndPacking() {
  ViewBench b;
  QVERIFY(b.reg.build());
  const com::LONG card = b.reg.addPatient();
  b.reg.addYearRecord(card, 2024);
  b.make();
  QVERIFY(b.showRowOf(RC::DYN_INSULINS) >= 0);
  b.key(b.grid(), Qt::Key_Space);
  QVERIFY(b.grid()->yearlyDataOpen());
  b.goToYearly("Название инсулина", 0);
  ValuesGridView* values = b.view->values();
  int position = -1;
  // (Positions count from 1, the list's rows from 0.)
  for (int i = 1; i <= values->valueCount() && position < 0; ++i)
    if (values->valueText(i) == QStringLiteral("Актрапид HM")) position = i;
  QVERIFY(position > 0);
  values->list().click(position - 1);
  QCOMPARE(b.records().text(b.yearlyRow("Название инсулина") + 1, 0), QStringLiteral("Актрапид HM"));
  QVERIFY(!b.records().text(b.yearlyRow("Тип инсулина") + 1, 0).isEmpty());
  QVERIFY(!b.records().text(b.yearlyRow("Упаковка") + 1, 0).isEmpty());
}

void YearlyRowTest::findLandsOnTheYearlyCell() {
  ViewBench b;
  QVERIFY(b.reg.build());
  b.reg.addPatient();
  const com::LONG card = b.reg.addPatient();
  const com::LONG y23 = b.reg.addYearRecord(card, 2023);
  b.reg.addDisability(y23, QDate(2023, 3, 1), "Вторая группа", {1});
  const com::LONG y24 = b.reg.addYearRecord(card, 2024);
  b.reg.addDisability(y24, QDate(2024, 3, 1), "Третья группа", {1, 3});
  b.settings.isLastYearOnlyOutput = false;
  b.make();
  QCOMPARE(b.view->cards().currentCard(), 1);
  FindState state;
  FindCardDialog find(*b.view, state, nullptr);
  find.show();
  // (indicator, value): the record column and the row the cursor lands on.
  struct Case {
    const char* indicator;
    const char* value;
    int column;
  };
  for (const Case& c : {Case{"Группа инвалидности", "Вторая группа", 0}, Case{"Причина инвалидности", "Инсульт", 1},
                        Case{"Группа инвалидности", "Третья группа", 1}}) {
    find.indicator(0)->setCurrentIndex(find.indicator(0)->findText(QString::fromUtf8(c.indicator)));
    QVERIFY(find.indicator(0)->currentIndex() >= 0);
    find.value(0)->setEditText(QString::fromUtf8(c.value));
    find.findButton()->click();
    QCOMPARE(b.view->cards().currentCard(), card);
    GeneralDataGrid* g = b.grid();
    QVERIFY(g->yearlyDataOpen());
    QCOMPARE(g->sheet().row(g->yearlyRow()).code, RC::DYN_DISABILITY);
    QVERIFY(g->yearlyDataCurrent());
    QCOMPARE(b.records().columnCount(), 2);
    QCOMPARE(b.yearly()->currentIndex(),
             b.yearly()->model()->index(b.yearlyRow(QString::fromUtf8(c.indicator)), c.column + 2));
  }
  // An indicator of the general data: the sheet's own row.
  ShowIndicatorInView(*b.view, b.reg.variable(RC::MATRIX_PATIENTS, RC::PAT_SEX).Get(), QString());
  QCOMPARE(b.grid()->currentSheetRow(), b.grid()->sheet().rowOfVariable(RC::PAT_SEX));
}

void YearlyRowTest::replaceChangesTheCurrentYearlyCell() {
  ViewBench b;
  QVERIFY(b.reg.build());
  const com::LONG card = b.reg.addPatient();
  const com::LONG y23 = b.reg.addYearRecord(card, 2023);
  b.reg.addHeight(y23, QDate(2023, 3, 1), 170);
  const com::LONG y24 = b.reg.addYearRecord(card, 2024);
  b.reg.addHeight(y24, QDate(2024, 3, 1), 170);
  b.settings.isLastYearOnlyOutput = false;
  b.make();
  FindState state;
  FindReplaceDialog dialog(*b.view, state, nullptr);
  dialog.show();
  dialog.indicator()->setCurrentIndex(dialog.indicator()->findText(QStringLiteral("Рост (см)")));
  dialog.findEdit()->setText("170");
  dialog.replaceEdit()->setText("171");
  dialog.findButton()->click();
  GeneralDataGrid* g = b.grid();
  QVERIFY(g->yearlyDataCurrent());
  const int height = b.yearlyRow("Рост (см)");
  QCOMPARE(b.yearly()->currentIndex(), b.yearly()->model()->index(height, 2));
  // The user moves to the 2024 record: "Заменить" changes that one.
  b.yearly()->setCurrentIndex(b.yearly()->model()->index(height, 3));
  QCOMPARE(b.records().text(1, 1), QStringLiteral("2024"));
  QVERIFY(dialog.replaceButton()->isEnabled());
  dialog.replaceButton()->click();
  QCOMPARE(b.reg.height(y23, 1), 170L);
  QCOMPARE(b.reg.height(y24, 1), 171L);
  // The grid shows the change, its current cell where it was.
  QVERIFY(g->yearlyDataOpen());
  QCOMPARE(b.yearly()->currentIndex(), b.yearly()->model()->index(height, 3));
  QCOMPARE(b.records().text(height + 1, 1), QStringLiteral("171"));
  QCOMPARE(b.records().text(height + 1, 0), QStringLiteral("170"));

  // A current cell whose record lacks the value changes nothing.
  dialog.findEdit()->setText("168");
  dialog.replaceEdit()->setText("169");
  dialog.findButton()->click();  // no card holds 168
  b.yearly()->setCurrentIndex(b.yearly()->model()->index(height, 2));
  QVERIFY(!dialog.replacer().replace(b.reg.variable(4, RC::PHYSICAL_HEIGHT).Get(), "168", "169"));
  QCOMPARE(b.reg.height(y23, 1), 170L);
  QCOMPARE(b.reg.height(y24, 1), 171L);

  // Replace-all still changes every record of the selection.
  dialog.findEdit()->setText("170");
  dialog.replaceEdit()->setText("175");
  b.prompt.answers = {toolkit::Answer::Yes};
  const ReplaceAllResult all =
      dialog.replacer().replaceAll(b.reg.variable(4, RC::PHYSICAL_HEIGHT).Get(), "170", "175");
  QCOMPARE(all.changed, 1L);
  QCOMPARE(b.reg.height(y23, 1), 175L);
}

QTEST_MAIN(YearlyRowTest)
#include "yearly_row_test.moc"
