// The table designer's window on a small register of the real data server:
// drops of the chooser's drag payload on the axis lists, Shift+arrows, the
// popup, Delete, the check boxes, the dialogs and the run.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QtTest>

#include "analysis/report_settings_dialog.h"
#include "analysis/statistics_dialog.h"
#include "analysis/table_designer_form.h"
#include "common/modes_hints_rights.h"
#include "design_fixture.h"
#include "toolkit/prompt_service.h"

using namespace analysis;
using indicators::IndicatorTreeView;

// Each test drives a fresh form the way a user would, by drops, keys, clicks and menu actions,
// then compares the axis lists and check boxes on screen with the design kept by the form's
// designer. The register is built once and shared by the tests; prompts, pages and the form are
// renewed in init(), so no test depends on what another one placed.
class TableDesignerFormTest : public QObject {
  Q_OBJECT

 private:
  SmallRegister reg_;
  toolkit::ScriptedPrompt prompt_;
  std::vector<QString> pages_;
  // Declared after the prompt, pages and register it uses, so it is also destroyed before them.
  std::unique_ptr<TableDesignerForm> form_;
  // Read by the host's dataset callback on each call, so a test can make the register vanish in
  // the middle without touching reg_.
  bool registerOpen_ = true;

  // The chooser's row of indicator matrix.code, made visible and selected.
  int chooserRow(LONG matrix, LONG code) {
    IndicatorTreeView* chooser = form_->chooser();
    const indicators::IndicatorTree& tree = chooser->tree();
    for (int r = 0; r < tree.rowCount(); ++r) {
      // Headings and removed rows are passed over; the checks below need an indicator behind the
      // item.
      if (tree.row(r).removed || tree.item(r).kind != indicators::ITEM_INDICATOR) continue;
      IKSVariable* v = tree.item(r).variable();
      ComPtr<IKSMatrix> m;
      LONG c = 0, mc = 0;
      // Codes repeat between matrices, so the parent's code has to match too: 1.9 is another
      // indicator than 8.9 would be. The order matters, as m is used only after GetParent
      // succeeded.
      if (!v || v->GetCode(&c) != S_OK || c != code || v->GetParent(m.Put()) != S_OK || m->GetCode(&mc) != S_OK ||
          mc != matrix)
        continue;
      // Walks from the row's parent up to the top level, where the parent is -1, expanding each
      // ancestor so that the selected row isn't hidden in a closed branch.
      for (int p = tree.row(r).parent; p >= 0; p = tree.row(p).parent) chooser->expandRow(p);
      chooser->selectRow(r);
      return r;
    }
    return -1;
  }
  // The drag payload of the chooser's row of matrix.code.
  std::unique_ptr<QMimeData> payload(LONG matrix, LONG code) {
    const int row = chooserRow(matrix, code);
    if (row < 0) return nullptr;
    // The encoder returns a raw pointer, which is owned here; the tests lend it to the lists with
    // get().
    return std::unique_ptr<QMimeData>(
        indicators::EncodeIndicatorDrag(form_->chooser(), form_->chooser()->tree().row(row).record));
  }
  // The texts of an axis list's indicator rows.
  QStringList axisTexts(int axis) const {
    const indicators::IndicatorTree& tree = form_->axisList(axis)->tree();
    QStringList texts;
    // Without a heading, front() on the empty list would be undefined behaviour.
    if (tree.children(-1).empty()) return texts;
    // Indicators are children of the list's heading row, so the heading's own text is left out of
    // the result.
    for (int r : tree.children(tree.children(-1).front())) texts << tree.row(r).text;
    return texts;
  }

 private slots:
  void initTestCase() { QVERIFY(reg_.build({{1, 2000}, {1, 2010}, {2, 2004}, {2, 2006}})); }

  void init() {
    // Messages of the previous test are dropped here, so tests can compare the whole message list
    // and not just its end.
    prompt_ = toolkit::ScriptedPrompt();
    pages_.clear();
    registerOpen_ = true;
    TableDesignerHost host;
    host.dataset = [this]() -> IKSDataset* { return registerOpen_ ? reg_.dataset.Get() : nullptr; };
    host.period = [] { return std::pair{2020, 2020}; };
    // The out pointers may be null, so each is checked. The fixed 3 and 4 are what initialState()
    // expects in the count label.
    host.recalcSelection = [](QString* caption, long* in, long* total) {
      if (caption) *caption = QStringLiteral("Выборка: Вся база данных");
      if (in) *in = 3;
      if (total) *total = 4;
    };
    host.showHtml = [this](const QString& body) {
      pages_.push_back(body);
      return true;
    };
    form_ = std::make_unique<TableDesignerForm>(prompt_, std::move(host));
    form_->resize(700, 560);
    form_->show();
    form_->initialUpdate();
  }

  // Runs after a failed test as well, so the form is gone before init() resets the prompt and the
  // pages.
  void cleanup() { form_.reset(); }

  void initialState() {
    QVERIFY(!form_->chooser()->tree().children(-1).empty());
    const char* const roots[] = {"Строки", "Столбцы", "Клетки"};
    for (int a = AXIS_ROWS; a <= AXIS_CELLS; ++a) {
      const indicators::IndicatorTree& tree = form_->axisList(a)->tree();
      QCOMPARE(tree.children(-1).size(), std::size_t{1});
      // The index takes the axis constants to run from 1 to 3 in the order of the array.
      QCOMPARE(tree.row(tree.children(-1).front()).text, QString::fromUtf8(roots[a - 1]));
    }
    for (int c = 0; c < kCheckCount; ++c) QVERIFY(!form_->check(c)->isEnabled());
    QCOMPARE(form_->decimals()->currentText(), QStringLiteral("2"));
    QCOMPARE(form_->selectionLabel()->text(), QStringLiteral("Выборка: Вся база данных"));
    QCOMPARE(form_->countLabel()->text(), QStringLiteral("Количество: 3 из 4"));
  }

  void dropsFromTheChooser() {
    auto sex = payload(1, 9);
    QVERIFY(sex);
    AxisListView* rows = form_->axisList(AXIS_ROWS);
    QVERIFY(rows->acceptsDrop(sex.get()));
    QVERIFY(rows->dropPayload(sex.get()));
    QCOMPARE(axisTexts(AXIS_ROWS), QStringList{QStringLiteral("Пол")});
    QVERIFY(form_->check(CHECK_PER_COL)->isEnabled());
    QVERIFY(form_->check(CHECK_MISS_EMPTY_ROWS)->isEnabled());
    QVERIFY(!form_->check(CHECK_PER_ROW)->isEnabled());

    // A dictionary indicator dropped on the cells is refused with the message.
    QVERIFY(!form_->axisList(AXIS_CELLS)->dropPayload(sex.get()));
    // Comparing the full list also shows that the accepted drop on the rows gave no message.
    QCOMPARE(prompt_.messageTexts(), QStringList{NumericOnlyText()});
    QVERIFY(axisTexts(AXIS_CELLS).isEmpty());

    // A yearly indicator (a vector matrix's) goes to the columns.
    auto type = payload(8, 2);
    QVERIFY(type);
    QVERIFY(form_->axisList(AXIS_COLUMNS)->dropPayload(type.get()));
    QCOMPARE(axisTexts(AXIS_COLUMNS).size(), 1);
    // The row percentages wait for a column indicator, just as the column percentages above waited
    // for a row indicator.
    QVERIFY(form_->check(CHECK_PER_ROW)->isEnabled());

    // Rows of other trees are not taken: a drag out of an axis list.
    const indicators::IndicatorTree& rowTree = rows->tree();
    const int placed = rowTree.children(rowTree.children(-1).front()).front();
    std::unique_ptr<QMimeData> fromList(indicators::EncodeIndicatorDrag(rows, rowTree.row(placed).record));
    // Both calls are tried because dropPayload() has to refuse a foreign payload by itself, even
    // when acceptsDrop() wasn't asked first.
    QVERIFY(!form_->axisList(AXIS_COLUMNS)->acceptsDrop(fromList.get()));
    QVERIFY(!form_->axisList(AXIS_COLUMNS)->dropPayload(fromList.get()));
    QMimeData text;
    text.setText(QStringLiteral("Пол"));
    QVERIFY(!rows->acceptsDrop(&text));
    QCOMPARE(axisTexts(AXIS_COLUMNS).size(), 1);
  }

  void shiftArrowsAndPopup() {
    // Shift+Left rows, Shift+Up columns, Shift+Right cells.
    QVERIFY(chooserRow(1, 9) >= 0);
    // The key acts on the chooser's selected row, so chooserRow() has to come before each press.
    QTest::keyClick(form_->chooser(), Qt::Key_Left, Qt::ShiftModifier);
    QVERIFY(chooserRow(1, 20) >= 0);
    QTest::keyClick(form_->chooser(), Qt::Key_Up, Qt::ShiftModifier);
    QVERIFY(chooserRow(1, 17) >= 0);
    QTest::keyClick(form_->chooser(), Qt::Key_Right, Qt::ShiftModifier);
    QCOMPARE(axisTexts(AXIS_ROWS), QStringList{QStringLiteral("Пол")});
    QCOMPARE(axisTexts(AXIS_COLUMNS), QStringList{QStringLiteral("Причина снятия с учета")});
    QCOMPARE(axisTexts(AXIS_CELLS), QStringList{QStringLiteral("Год установления диагноза")});

    // The popup offers no "Клетки" for a text or a date indicator.
    QVERIFY(chooserRow(1, 12) >= 0);
    std::unique_ptr<QMenu> menu = form_->makeAxisMenu();
    QVERIFY(menu);
    QCOMPARE(menu->actions().size(), 2);
    QVERIFY(chooserRow(1, 10) >= 0);
    QCOMPARE(form_->makeAxisMenu()->actions().size(), 2);
    QVERIFY(chooserRow(1, 11) >= 0);
    menu = form_->makeAxisMenu();
    // The third action is the cells; the two menus above stop after rows and columns.
    QCOMPARE(menu->actions().size(), 3);
    QCOMPARE(menu->actions()[1]->text(), QStringLiteral("Столбцы"));
    menu->actions()[1]->trigger();
    QCOMPARE(axisTexts(AXIS_COLUMNS).size(), 2);
    // A third column indicator: refused.
    QVERIFY(chooserRow(1, 9) >= 0);
    // The temporary menu lives until the end of the statement, long enough for the triggered
    // action to finish.
    form_->makeAxisMenu()->actions()[1]->trigger();
    // An axis holds two indicators: 1.20 came by key and 1.11 by popup, so 1.9 is the one turned
    // away.
    QCOMPARE(prompt_.messageTexts(), QStringList{AxisFullText()});
    QCOMPARE(axisTexts(AXIS_COLUMNS).size(), 2);
    // A heading row of the chooser has no popup.
    form_->chooser()->selectRow(form_->chooser()->tree().children(-1).front());
    QVERIFY(!form_->makeAxisMenu());
  }

  void deleteKeyAndClear() {
    QVERIFY(chooserRow(1, 9) >= 0);
    QVERIFY(form_->addToAxis(AXIS_ROWS));
    // A click on a disabled box does nothing, so the row indicator has to be placed first.
    form_->check(CHECK_PER_COL)->click();
    QVERIFY(form_->designer().design().checks[CHECK_PER_COL].checked);
    AxisListView* rows = form_->axisList(AXIS_ROWS);
    const indicators::IndicatorTree& tree = rows->tree();
    // Delete on the heading row removes nothing.
    rows->setFocus();
    rows->selectRow(tree.children(-1).front());
    QTest::keyClick(rows, Qt::Key_Delete);
    QCOMPARE(axisTexts(AXIS_ROWS).size(), 1);
    rows->selectRow(tree.children(tree.children(-1).front()).front());
    QTest::keyClick(rows, Qt::Key_Delete);
    QVERIFY(axisTexts(AXIS_ROWS).isEmpty());
    QVERIFY(form_->designer().design().axis(AXIS_ROWS).empty());
    QVERIFY(!form_->check(CHECK_PER_COL)->isEnabled());
    // Emptying the axis must clear the tick too, not only grey the box; otherwise a percentage
    // without its axis would stay chosen.
    QVERIFY(!form_->check(CHECK_PER_COL)->isChecked());

    QVERIFY(chooserRow(1, 17) >= 0);
    QVERIFY(form_->addToAxis(AXIS_CELLS));
    QVERIFY(chooserRow(1, 20) >= 0);
    QVERIFY(form_->addToAxis(AXIS_COLUMNS));
    form_->clearButton()->click();
    for (int a = AXIS_ROWS; a <= AXIS_CELLS; ++a) {
      QVERIFY(axisTexts(a).isEmpty());
      QVERIFY(form_->designer().design().axis(a).empty());
    }
    for (int c = 0; c < kCheckCount; ++c) QVERIFY(!form_->check(c)->isEnabled());
  }

  void dialogsThroughTheButtons() {
    int asked = 0;
    // Stands in for the modal dialog, which would block the test. It gives a choice only for mode
    // 2 with no statistics set, so wrong arguments leave the design unchanged and the comparison
    // below fails.
    form_->askStatistics = [&asked](long statistics, int mode) -> std::optional<long> {
      ++asked;
      return mode == 2 && statistics == 0 ? std::optional<long>(STAT_SUM | STAT_MAX) : std::nullopt;
    };
    QVERIFY(chooserRow(1, 17) >= 0);
    QVERIFY(form_->addToAxis(AXIS_CELLS));
    form_->statisticsButton()->click();
    QCOMPARE(asked, 1);
    QCOMPARE(form_->designer().design().statistics, static_cast<long>(STAT_SUM | STAT_MAX));

    // One column indicator; the settings take away "Всего": "% по строкам"
    // goes unchecked and disabled.
    QVERIFY(chooserRow(1, 9) >= 0);
    QVERIFY(form_->addToAxis(AXIS_COLUMNS));
    form_->check(CHECK_PER_ROW)->click();
    std::array<long, 4> seen{};
    form_->askSettings = [&seen](const std::array<long, 4>& flags) -> std::optional<std::array<long, 4>> {
      seen = flags;
      return std::array<long, 4>{RF_ROWS, RF_ROWS, RF_COLUMNS | RF_OUT_EMPTY, RF_COLUMNS};
    };
    form_->settingsButton()->click();
    // Slots 0 and 1 belong to the row indicators, 2 and 3 to the column ones. Only one column
    // indicator is placed, so slot 2 alone carries flags.
    QCOMPARE(seen, (std::array<long, 4>{0, 0, kDefaultColFlags, 0}));
    QVERIFY(!form_->check(CHECK_PER_ROW)->isEnabled());
    QVERIFY(!form_->check(CHECK_PER_ROW)->isChecked());
  }

  void statisticsDialog() {
    StatisticsDialog dialog(nullptr, STAT_SUM, 2, nullptr);
    QCOMPARE(dialog.choiceRows().size(), std::size_t{6});
    const indicators::IndicatorTree& tree = dialog.list()->tree();
    QCOMPARE(tree.row(tree.children(-1).front()).text, QStringLiteral("Статистики"));
    QVERIFY(tree.item(dialog.choiceRows()[2]).checked);  // "Сумма"
    dialog.list()->toggleCheck(dialog.choiceRows()[2]);
    dialog.list()->toggleCheck(dialog.choiceRows()[1]);  // "Среднее ± ошибка"
    dialog.runButton()->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // One choice row can stand for two bits: the sum was unticked, and the mean with its error
    // sets both STAT_AVER and STAT_ERROR.
    QCOMPARE(dialog.statistics(), static_cast<long>(STAT_ERROR | STAT_AVER));

    StatisticsDialog first(nullptr, 0, 1, nullptr);
    QCOMPARE(tree.row(dialog.choiceRows()[0]).text, QStringLiteral("Среднее"));
    QCOMPARE(first.list()->tree().row(first.choiceRows()[1]).text, QStringLiteral("На 100 тыс. населения"));
    first.runButton()->click();
    // Accepting mode 1 with nothing chosen yields the plain count, not zero.
    QCOMPARE(first.statistics(), static_cast<long>(STAT_COUNT));
  }

  void reportSettingsDialog() {
    ReportSettingsDialog dialog({RF_ROWS | RF_OUT_TOTAL, 0, RF_COLUMNS | RF_NOT_ALL_VALUES, 0});
    QVERIFY(dialog.group(0)->isEnabled());
    // A slot of 0 means no indicator there, so its group is disabled.
    QVERIFY(!dialog.group(1)->isEnabled());
    // Boxes are addressed by group and position: 0 is RF_OUT_EMPTY, 1 is RF_OUT_TOTAL and 2 is
    // RF_NOT_ALL_VALUES.
    QVERIFY(!dialog.box(0, 0)->isChecked());
    QVERIFY(dialog.box(0, 1)->isChecked());
    QVERIFY(dialog.box(2, 2)->isChecked());
    dialog.box(0, 0)->setChecked(true);
    dialog.accept();
    // Slots that came in as 0 go out with their axis bit alone, RF_ROWS or RF_COLUMNS, while
    // ticking box 0 added RF_OUT_EMPTY to slot 0.
    QCOMPARE(dialog.flags(), (std::array<long, 4>{RF_ROWS | RF_OUT_TOTAL | RF_OUT_EMPTY, RF_ROWS,
                                                  RF_COLUMNS | RF_NOT_ALL_VALUES, RF_COLUMNS}));
  }

  void runButtonShowsThePage() {
    QVERIFY(chooserRow(1, 9) >= 0);
    QVERIFY(form_->addToAxis(AXIS_ROWS));
    form_->decimals()->setCurrentIndex(0);
    QCOMPARE(form_->designer().design().decimals, 0);
    form_->runButton()->click();
    QCOMPARE(pages_.size(), std::size_t{1});
    // The host's period runs from 2020 to 2020 and is printed as a single year; the line break in
    // the pattern rules out a range after it.
    QVERIFY(pages_[0].contains(QStringLiteral("Период наблюдения: 2020\n")));
    QVERIFY(pages_[0].contains(QStringLiteral("Мужской")));
  }

  void registerClosingDropsTheIndicators() {
    QVERIFY(chooserRow(1, 9) >= 0);
    QVERIFY(form_->addToAxis(AXIS_ROWS));
    // Switched off before the hint, so the form already gets a null dataset while it handles the
    // closing.
    registerOpen_ = false;
    form_->onViewHint(shell::HINT_REGISTER_CLOSING);
    QVERIFY(form_->designer().design().axis(AXIS_ROWS).empty());
    QVERIFY(axisTexts(AXIS_ROWS).isEmpty());
    QVERIFY(form_->chooser()->tree().children(-1).empty());
    // A run without a register does nothing.
    QVERIFY(!form_->execute());
    QVERIFY(pages_.empty());
    QVERIFY(prompt_.messages.empty());
  }
};

// Supplies main() with the application object that widgets need. The moc include below is required
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TableDesignerFormTest)
#include "table_designer_form_test.moc"
