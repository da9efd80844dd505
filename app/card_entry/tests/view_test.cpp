// The card view driven by the keyboard over a register built by the schema:
// a card typed from scratch (Enter, Tab, Page Up and Page Down between sheets,
// Right into the values list and back), saved, and read back through the
// data server and through the independent reader; refused values; the
// rights; the automatic card.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QTemporaryDir>
#include <QtTest>

#include "card_entry/card_checks.h"
#include "card_entry/card_dialogs.h"
#include "card_entry/card_sheet.h"
#include "card_entry/card_sheet_model.h"
#include "card_entry/card_view.h"
#include "card_entry/general_data_grid.h"
#include "card_entry/sheet_window.h"
#include "card_entry/values_grid_view.h"
#include "card_entry/values_link.h"
#include "card_fixture.h"
#include "keyboard.h"
#include "common/modes_hints_rights.h"

using card_entry::CardView;
using card_entry::GeneralDataGrid;

namespace {

struct ViewBench : Keyboard {
  CardRegister reg;
  toolkit::ScriptedPrompt prompt;
  int rights = 0;
  shell::Settings settings;
  std::unique_ptr<CardView> view;
  // The card rules, when a test asks for them (rules = true).
  card_entry::ScriptedTextDialogs dialogs;
  std::unique_ptr<card_entry::RegisterChecks> checks;

  void make(bool rules = false) {
    card_entry::CardHost host;
    host.dataset = [this]() -> IKSDataset* { return reg.dataset.Get(); };
    host.rights = [this] { return rights; };
    host.sendHint = [](unsigned) {};
    host.registrationNumber = [](com::LONG card, int, const document::CardRegion*) {
      return QStringLiteral("00000000000-%1").arg(card);
    };
    host.settings = [this] { return settings; };
    host.periodStart = [] { return 2020; };
    host.periodEnd = [] { return 2024; };
    host.defaultFillDate = [] { return QStringLiteral("15.06.2024"); };
    host.today = [] { return QDate(2024, 6, 15); };
    view = std::make_unique<CardView>(prompt, std::move(host));
    if (rules) {
      card_entry::RegisterChecks::Host h;
      h.dataset = [this]() -> IKSDataset* { return reg.dataset.Get(); };
      h.today = [] { return QDate(2024, 6, 15); };
      checks = std::make_unique<card_entry::RegisterChecks>(prompt, dialogs, std::move(h));
      view->cards().setChecks(checks.get());
    }
    view->resize(900, 640);
    view->show();
    QApplication::setActiveWindow(view.get());
    view->initialUpdate();
    QApplication::processEvents();
  }
  GeneralDataGrid* grid() const { return view->sheets()->currentGrid(); }
  int row() const { return grid()->currentIndex().row(); }
  int rowOf(com::LONG code) const { return grid()->sheet().rowOfVariable(code); }
  // Enter until the current cell is on the row of `code` (Up when it stands
  // above on this sheet: Enter on a per-year row opens its yearly data).
  void enterTo(com::LONG code) {
    for (int i = 0; i < 40 && rowOf(code) >= 0 && row() > rowOf(code); ++i) key(Qt::Key_Up);
    for (int i = 0; i < 40 && row() != rowOf(code); ++i) key(Qt::Key_Return);
    QCOMPARE(row(), rowOf(code));
  }
};

}  // namespace

class CardViewTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { QApplication::setActiveWindow(nullptr); }
  void cardTypedWithTheKeyboardIsSaved();
  void refusedValueIsPutBack();
  void fieldRulesGuardTheCells();
  void viewOnlyRightsTypeNothing();
  void rightsOnTheView_data();
  void rightsOnTheView();
  void multipleChoiceFromTheValuesList();
  void automaticCardLeavesWithTheView();
  void typedCardNumberMoves();
  void anotherRegisterRebuildsTheSheets();
  void prolongationFromTheCommands_data();
  void prolongationFromTheCommands();
};

void CardViewTest::cardTypedWithTheKeyboardIsSaved() {
  ViewBench b;
  QVERIFY(b.reg.build());
  b.make();
  QCOMPARE(b.reg.cards(), 1);  // the automatic card of the empty register
  QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
  b.grid()->setFocus();
  QCOMPARE(b.view->tabs()->currentIndex(), 0);
  QCOMPARE(b.row(), 0);

  b.enterTo(1);
  b.typeText("Городская поликлиника");
  b.key(Qt::Key_Return);  // stores and moves on
  QCOMPARE(b.row(), b.rowOf(2));
  b.typeText("12345678");
  b.enterTo(6);
  b.typeText("иванов");
  b.key(Qt::Key_Return);
  b.typeText("иван");
  b.key(Qt::Key_Return);
  b.typeText("иванович");
  b.key(Qt::Key_Return);
  QCOMPARE(b.row(), b.rowOf(9));  // "Пол": a choice from the values list
  QVERIFY(b.view->values()->valueCount() >= 2);
  b.key(Qt::Key_Right);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(b.view->values()));
  QCOMPARE(b.grid()->sheetModel()->markedRow(), b.rowOf(9));  // the row the values grid serves
  b.key(Qt::Key_Down);   // "Женский"
  b.key(Qt::Key_Space);  // ticked: into the card
  QCOMPARE(b.reg.text(1, 9), QStringLiteral("Женский"));
  b.key(Qt::Key_Return);  // back to the sheet, on the same row
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(b.grid()));
  QCOMPARE(b.row(), b.rowOf(9));
  QCOMPARE(b.grid()->sheetModel()->markedRow(), -1);
  b.key(Qt::Key_Return);
  QCOMPARE(b.row(), b.rowOf(10));
  b.typeText("01021960");
  b.key(Qt::Key_Return);
  b.typeText("101000");
  b.key(Qt::Key_Return);
  b.typeText("123-45-67");
  b.enterTo(16);
  b.typeText("ул. Ленина, д. 1");
  b.key(Qt::Key_Return);  // the last row: the next sheet
  QCOMPARE(b.view->tabs()->currentIndex(), 1);
  QCOMPARE(b.row(), 0);
  b.typeText("1995");
  b.key(Qt::Key_Return);
  b.typeText("1999");
  b.key(Qt::Key_PageDown);  // stores and goes to the next sheet
  QCOMPARE(b.view->tabs()->currentIndex(), 2);
  b.key(Qt::Key_PageUp);
  QCOMPARE(b.view->tabs()->currentIndex(), 1);
  b.key(Qt::Key_Up);  // the first row: the previous sheet, on its last row
  QCOMPARE(b.view->tabs()->currentIndex(), 0);
  QCOMPARE(b.row(), b.grid()->sheetModel()->rowCount() - 1);
  QVERIFY(b.prompt.messages.empty());
  QCOMPARE(b.view->patient()->text(), QStringLiteral("   Иванов Иван Иванович  (00000000000-1)"));

  QTemporaryDir dir;
  const QString path = dir.filePath("typed.ks");
  QVERIFY(b.view->commitGrids());
  QVERIFY(b.reg.save(path));
  b.view.reset();

  CardRegister back;
  QVERIFY(back.load(path));
  const std::pair<com::LONG, const char*> expected[] = {{1, "Городская поликлиника"},
                                                        {2, "12345678"},
                                                        {4, "15.06.2024"},
                                                        {5, "00000000000-1"},
                                                        {6, "Иванов"},
                                                        {7, "Иван"},
                                                        {8, "Иванович"},
                                                        {9, "Женский"},
                                                        {10, "01.02.1960"},
                                                        {11, "101000"},
                                                        {12, "123-45-67"},
                                                        {16, "ул. Ленина, д. 1"},
                                                        {17, "1995"},
                                                        {18, "1999"}};
  for (const auto& [code, text] : expected) QCOMPARE(back.text(1, code), QString::fromUtf8(text));

  // The independent reader sees the same: the surname's code in the card and
  // its text (capitalised, once) in the dictionary.
  const QString dump = ReadRegister(path);
  QVERIFY2(!dump.isEmpty(), "the reader gave nothing");
  _variant_t code;
  back.variable(1, 6)->GetData(1, &code);
  QCOMPARE(ReaderLine(dump, "v.1.6.data"), QString::number(code.lVal));
  const QString dictionary = ReaderLine(dump, "v.1.6.dictionary");
  QVERIFY(dictionary.contains(QStringLiteral("%1:0:<null>:8:Иванов").arg(code.lVal)));
  QVERIFY(!dictionary.contains(QStringLiteral("иванов")));
  QCOMPARE(ReaderLine(dump, "v.1.12.data"), QStringLiteral("123-45-67"));
  QCOMPARE(ReaderLine(dump, "v.1.17.data"), QStringLiteral("1995"));
}

void CardViewTest::refusedValueIsPutBack() {
  ViewBench b;
  QVERIFY(b.reg.build());
  b.reg.addCard({{10, "05.05.1955"}, {2, "77"}});
  b.make();
  QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
  b.grid()->setFocus();
  b.enterTo(10);
  b.typeText("31021960");
  b.key(Qt::Key_Return);
  QCOMPARE(b.prompt.messages.size(), std::size_t(1));
  QVERIFY(b.prompt.messages[0].text.startsWith(QStringLiteral("Неверный формат даты")));
  // The cell stays in edit and shows the date the card holds again.
  QVERIFY(b.grid()->isEditing());
  QCOMPARE(b.row(), b.rowOf(10));
  auto* editor = qobject_cast<QLineEdit*>(b.grid()->editor());
  QVERIFY(editor);
  QCOMPARE(editor->text(), QStringLiteral("05.05.1955"));
  QCOMPARE(b.reg.text(1, 10), QStringLiteral("05.05.1955"));
  // Nothing to store any more: Enter goes on, without a second message.
  b.key(Qt::Key_Return);
  QVERIFY(!b.grid()->isEditing());
  QCOMPARE(b.row(), b.rowOf(11));
  QCOMPARE(b.prompt.messages.size(), std::size_t(1));
  QCOMPARE(b.grid()->sheetModel()->index(b.grid()->sheetModel()->modelRow(b.rowOf(10)), 2).data().toString(),
           QStringLiteral("05.05.1955"));

  // A number indicator refuses letters the same way; a focus-out of the
  // refused editor shows no second message.
  b.enterTo(2);
  b.typeText("12ab");
  b.key(Qt::Key_Tab);
  QCOMPARE(b.prompt.messages.size(), std::size_t(2));
  QVERIFY(b.grid()->isEditing());
  QCOMPARE(b.grid()->editorText(), QStringLiteral("77"));
  b.view->numberEdit()->setFocus();
  QApplication::processEvents();
  QCOMPARE(b.prompt.messages.size(), std::size_t(2));
  QCOMPARE(b.reg.text(1, 2), QStringLiteral("77"));
}

void CardViewTest::fieldRulesGuardTheCells() {
  ViewBench b;
  QVERIFY(b.reg.build());
  b.reg.addCard({{6, "Петров"}, {8, "Петрович"}, {9, "Мужской"}, {10, "05.05.1955"}});
  b.reg.addCard({{6, "Сидоров"}});
  b.make(true);
  QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
  b.grid()->setFocus();

  // A birth date less than a month ago: the rule's message, the cell stays
  // in edit, the register keeps the old date.
  b.enterTo(10);
  b.typeText("01062024");
  b.key(Qt::Key_Return);
  QCOMPARE(b.prompt.messageTexts(),
           QStringList{"Значение показателя Дата рождения = 01.06.2024 должно быть младше текущей даты не меннее, "
                       "чем на 1 месяц."});
  QVERIFY(b.grid()->isEditing());
  QCOMPARE(b.row(), b.rowOf(10));
  QCOMPARE(b.reg.text(1, 10), QStringLiteral("05.05.1955"));
  // A date before 1900 fails the date check itself.
  b.key(Qt::Key_Escape);
  b.typeText("01011890");
  b.key(Qt::Key_Return);
  QCOMPARE(b.prompt.messages.size(), std::size_t(2));
  QVERIFY(b.prompt.messages[1].text.startsWith(QStringLiteral("Вводимая дата не может быть больше текущей")));
  QVERIFY(b.grid()->isEditing());
  QCOMPARE(b.reg.text(1, 10), QStringLiteral("05.05.1955"));
  // An accepted date is stored as a date, written the one way.
  b.key(Qt::Key_Escape);
  b.typeText("01021960");
  b.key(Qt::Key_Return);
  QVERIFY(!b.grid()->isEditing());
  QCOMPARE(b.row(), b.rowOf(11));
  _variant_t birth;
  b.reg.variable(1, 10)->GetDataByValue(1, &birth);
  QCOMPARE(birth.vt, VT_DATE);
  QCOMPARE(b.reg.text(1, 10), QStringLiteral("01.02.1960"));

  // "Пол" against the patronymic: a warning question; No keeps the card's
  // value and the grid's tick, Yes stores the ticked value.
  b.grid()->goToRow(b.rowOf(9));
  b.key(Qt::Key_Right);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(b.view->values()));
  card_entry::ValuesGridModel& values = b.view->values()->list();
  QVERIFY(values.isRowChecked(0));
  b.prompt.answers = {toolkit::Answer::No};
  b.key(Qt::Key_Down);
  b.key(Qt::Key_Space);
  QCOMPARE(b.prompt.questions.size(), 1);
  QVERIFY(b.prompt.questions[0].contains(QStringLiteral("не соответствует окончанию Отчества  'ич'")));
  QCOMPARE(b.reg.text(1, 9), QStringLiteral("Мужской"));
  QVERIFY(values.isRowChecked(0) && !values.isRowChecked(1));
  b.prompt.answers = {toolkit::Answer::Yes};
  b.key(Qt::Key_Space);
  QCOMPARE(b.reg.text(1, 9), QStringLiteral("Женский"));
  QVERIFY(!values.isRowChecked(0) && values.isRowChecked(1));
  b.key(Qt::Key_Return);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(b.grid()));

  // The diagnosis year on the next sheet: before the birth year refused,
  // a plain year stored.
  b.view->tabs()->setCurrentIndex(1);
  b.grid()->setFocus();
  b.enterTo(17);
  b.typeText("1950");
  b.key(Qt::Key_Return);
  QCOMPARE(b.prompt.messageTexts().last(),
           QStringLiteral("Значение показателя Год установления диагноза = 1950 меньше года рождения."));
  QVERIFY(b.grid()->isEditing());
  QVERIFY(b.reg.text(1, 17).isEmpty());
  b.key(Qt::Key_Escape);
  b.typeText("1995");
  b.key(Qt::Key_Return);
  QCOMPARE(b.reg.text(1, 17), QStringLiteral("1995"));

  // Leaving the edited card with mandatory data missing: the list of the
  // missing fields; "Заполнить" keeps the card, "Пропустить" moves on.
  b.dialogs.answers = {1, 2};
  b.key(Qt::Key_F9);
  QCOMPARE(b.view->cards().currentCard(), 1);
  QCOMPARE(b.dialogs.shown.size(), std::size_t(1));
  QCOMPARE(b.dialogs.shown[0].kind, card_entry::TextDialogKind::MissingFieldsSkip);
  QVERIFY(b.dialogs.shown[0].text.contains(QStringLiteral(" Имя\n")));
  QVERIFY(!b.dialogs.shown[0].text.contains(QStringLiteral("Фамилия")));
  // The check entered the missing registration date.
  QCOMPARE(b.reg.text(1, 4), QStringLiteral("15.06.2024"));
  b.key(Qt::Key_F9);
  QCOMPARE(b.view->cards().currentCard(), 2);
}

void CardViewTest::viewOnlyRightsTypeNothing() {
  ViewBench b;
  QVERIFY(b.reg.build());
  b.reg.addCard({{6, "Иванов"}});
  b.rights = shell::RIGHTS_VIEW;
  b.make();
  QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
  b.grid()->setFocus();
  b.enterTo(6);
  b.typeText("Петров");
  QVERIFY(!b.grid()->isEditing());
  b.key(Qt::Key_Delete);
  QCOMPARE(b.reg.text(1, 6), QStringLiteral("Иванов"));
  QVERIFY(!b.view->action(card_entry::CMD_ADD_CARD)->isVisible());
  QVERIFY(!b.view->action(card_entry::CMD_DELETE_CARD)->isVisible());
}

void CardViewTest::rightsOnTheView_data() {
  QTest::addColumn<int>("rights");
  QTest::addColumn<bool>("store");
  QTest::addColumn<bool>("add");
  QTest::addColumn<bool>("remove");
  QTest::newRow("administrator") << 0 << true << true << true;
  QTest::newRow("view") << int(shell::RIGHTS_VIEW) << false << false << false;
  QTest::newRow("view and analysis") << 3 << false << false << false;
  QTest::newRow("input") << int(shell::RIGHTS_INPUT) << false << true << false;
  QTest::newRow("correct") << int(shell::RIGHTS_CORRECT) << true << false << true;
}

void CardViewTest::rightsOnTheView() {
  QFETCH(int, rights);
  QFETCH(bool, store);
  QFETCH(bool, add);
  QFETCH(bool, remove);
  ViewBench b;
  QVERIFY(b.reg.build());
  b.reg.addCard({{6, "Иванов"}, {9, "Мужской"}});
  b.reg.addCard({{6, "Петров"}});
  b.rights = rights;
  b.make();
  QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
  b.grid()->setFocus();
  // Typing, the values list and Delete all store through the one rule.
  b.enterTo(6);
  b.typeText("Сидоров");
  b.key(Qt::Key_Return);
  QCOMPARE(b.reg.text(1, 6), store ? QStringLiteral("Сидоров") : QStringLiteral("Иванов"));
  b.enterTo(9);
  // A tick set with the mouse in the values grid stores; without the rights
  // the grid takes no tick.
  card_entry::ValuesGridModel& values = b.view->values()->list();
  QCOMPARE(values.rows()[1].text, QStringLiteral("Женский"));
  values.setData(values.index(1, 1), Qt::Checked, Qt::CheckStateRole);
  QCOMPARE(b.reg.text(1, 9), store ? QStringLiteral("Женский") : QStringLiteral("Мужской"));
  QCOMPARE(values.isRowChecked(1), store);
  QCOMPARE(values.isRowChecked(0), !store);
  b.grid()->setFocus();
  b.key(Qt::Key_Delete);
  QCOMPARE(b.reg.text(1, 9).isEmpty(), store);
  QCOMPARE(b.view->action(card_entry::CMD_ADD_CARD)->isEnabled(), add);
  QCOMPARE(b.view->action(card_entry::CMD_DELETE_CARD)->isEnabled(), remove);
  QCOMPARE(b.view->action(card_entry::CMD_DELETE_ALL_CARDS)->isEnabled(), remove);
  b.prompt.answers = {toolkit::Answer::Ok, toolkit::Answer::Ok};
  b.view->runCommand(card_entry::CMD_DELETE_CARD);
  QCOMPARE(b.reg.cards(), remove ? 1 : 2);
  b.view->runCommand(card_entry::CMD_ADD_CARD);
  QCOMPARE(b.reg.cards(), (remove ? 1 : 2) + (add ? 1 : 0));
  if (add) {
    // The card just added takes input whatever the correction rights.
    QCOMPARE(b.view->cards().currentCard(), b.reg.cards());
    QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
    b.grid()->setFocus();
    b.enterTo(7);
    b.typeText("Анна");
    b.key(Qt::Key_Return);
    QCOMPARE(b.reg.text(b.reg.cards(), 7), QStringLiteral("Анна"));
  }
}

void CardViewTest::multipleChoiceFromTheValuesList() {
  ViewBench b;
  QVERIFY(b.reg.build());
  b.reg.addCard({{6, "Иванов"}});
  b.make();
  QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
  int tab = -1;
  for (int i = 0; i < b.view->tabs()->count(); ++i)
    if (b.view->tabs()->tabText(i) == QStringLiteral("Снятие с учета")) tab = i;
  QVERIFY(tab > 0);
  b.view->tabs()->setCurrentIndex(tab);
  QCOMPARE(b.view->cards().currentSheet(), tab);
  b.grid()->setFocus();
  b.enterTo(23);  // "Заболевания, которые способствовали наступлению смерти"
  QVERIFY(!b.grid()->editCurrent());  // its values come only from the list
  b.key(Qt::Key_1);                   // a digit on a multiple choice: the values list
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(b.view->values()));
  b.key(Qt::Key_Space);
  b.key(Qt::Key_Down);
  b.key(Qt::Key_Down);
  b.key(Qt::Key_Space);
  b.key(Qt::Key_Return);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(b.grid()));
  QCOMPARE(b.row(), b.rowOf(23));
  QCOMPARE(b.grid()->sheet().row(b.rowOf(23)).text, QStringLiteral("1 ,3"));
  ComPtr<IKSVariable> causes = b.reg.variable(1, 23);
  com::LONG count = 0;
  causes->GetDataCount(1, &count);
  QCOMPARE(count, 2);
  _variant_t first, second;
  causes->GetDataByIndex(1, 1, &first);
  causes->GetDataByIndex(1, 2, &second);
  QCOMPARE(first.lVal, card_entry::PositionToValueCode(causes.Get(), 1));
  QCOMPARE(second.lVal, card_entry::PositionToValueCode(causes.Get(), 3));
  b.key(Qt::Key_Delete);
  causes->GetDataCount(1, &count);
  QCOMPARE(count, 0);
  QVERIFY(b.grid()->sheet().row(b.row()).text.isEmpty());
}

void CardViewTest::automaticCardLeavesWithTheView() {
  ViewBench b;
  QVERIFY(b.reg.build());
  b.make();
  QCOMPARE(b.reg.cards(), 1);
  QCOMPARE(b.view->counter()->text(), QStringLiteral("Количество карт: 1"));
  b.view->hide();
  QCOMPARE(b.reg.cards(), 0);
  QCOMPARE(b.view->counter()->text(), QStringLiteral("Количество карт: 0"));
  b.view->show();
  QApplication::setActiveWindow(b.view.get());
  QCOMPARE(b.reg.cards(), 1);
  QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
  b.grid()->setFocus();
  b.enterTo(6);
  b.typeText("Сидоров");
  b.key(Qt::Key_Return);
  b.view->hide();
  QCOMPARE(b.reg.cards(), 1);
  QCOMPARE(b.reg.text(1, 6), QStringLiteral("Сидоров"));
}

void CardViewTest::typedCardNumberMoves() {
  ViewBench b;
  QVERIFY(b.reg.build());
  for (const char* s : {"Первый", "Второй", "Третий"}) b.reg.addCard({{6, QString::fromUtf8(s)}});
  b.make();
  QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
  QCOMPARE(b.view->numberEdit()->text(), QStringLiteral("1"));
  b.grid()->setFocus();
  b.key(Qt::Key_F9);
  QCOMPARE(b.view->cards().currentCard(), 2);
  QCOMPARE(b.view->numberEdit()->text(), QStringLiteral("2"));
  b.key(Qt::Key_F8);
  QCOMPARE(b.view->cards().currentCard(), 1);
  b.view->numberEdit()->setFocus();
  b.view->numberEdit()->selectAll();
  QTest::keyClicks(b.view->numberEdit(), "3");
  QTest::keyClick(b.view->numberEdit(), Qt::Key_Return);
  QCOMPARE(b.view->cards().currentCard(), 3);
  QCOMPARE(b.view->patient()->text(), QStringLiteral("   Третий"));
  b.view->numberEdit()->selectAll();
  QTest::keyClicks(b.view->numberEdit(), "9");
  QTest::keyClick(b.view->numberEdit(), Qt::Key_G, Qt::ControlModifier);
  QCOMPARE(b.prompt.messageTexts(), QStringList{"Недопустимый номер карты."});
  QCOMPARE(b.view->cards().currentCard(), 3);
}

void CardViewTest::anotherRegisterRebuildsTheSheets() {
  ViewBench b;
  QVERIFY(b.reg.build());
  b.reg.addCard({{6, "Старый"}});
  b.make();
  QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
  b.grid()->setFocus();
  b.enterTo(7);
  b.typeText("Незаконченный");  // an edit left open when the register closes
  b.view->onViewHint(shell::HINT_REGISTER_CLOSING);
  CardRegister other;
  QVERIFY(other.build());
  other.addCard({{6, "Первый"}});
  other.addCard({{6, "Второй"}});
  b.reg.drop();
  b.reg.session = other.session;
  b.reg.dataset = other.dataset;
  b.view->onViewHint(shell::HINT_REGISTER_LOADED);
  QCOMPARE(b.view->counter()->text(), QStringLiteral("Количество карт: 2"));
  QCOMPARE(b.view->cards().currentCard(), 1);
  QCOMPARE(b.view->tabs()->currentIndex(), 0);
  QCOMPARE(b.grid()->sheet().row(b.rowOf(6)).text, QStringLiteral("Первый"));
  b.grid()->setFocus();
  b.enterTo(7);
  b.typeText("Пётр");
  b.key(Qt::Key_Return);
  QCOMPARE(other.text(1, 7), QStringLiteral("Пётр"));
  b.key(Qt::Key_F9);
  QCOMPARE(b.view->patient()->text(), QStringLiteral("   Второй"));
  QVERIFY(b.prompt.messages.empty());
}

void CardViewTest::prolongationFromTheCommands_data() {
  QTest::addColumn<bool>("newCard");
  QTest::newRow("Общая пролонгация") << false;
  QTest::newRow("the new card's question") << true;
}

// "Общая пролонгация" (the program's command through the card entry's
// services) and the question of a new card in a register not prolonged to
// this year both carry the card's data of 2023 into 2024.
void CardViewTest::prolongationFromTheCommands() {
  QFETCH(bool, newCard);
  ViewBench b;
  QVERIFY(b.reg.build());
  const com::LONG card = b.reg.addCard({{6, "Иванов"}});
  b.reg.addYearRecord(card, 2023);
  b.settings.enableEditYear = true;
  b.make(true);
  QCOMPARE(b.view->cards().currentCard(), card);
  const auto yearsOf = [&] {
    QList<long> years;
    ComPtr<IKSVariable> links = b.reg.variable(1, RegisterCodes::PAT_DYNAMICS);
    com::LONG n = 0;
    links->GetDataCount(card, &n);
    for (com::LONG i = 1; i <= n; ++i) {
      ComPtr<IKSRecord> r;
      links->GetVectorRecord(card, i, r.Put());
      _variant_t y;
      r->GetData(RegisterCodes::DYN_YEAR, &y);
      years << (y.vt == VT_I4 ? y.lVal : 0);
    }
    return years;
  };
  QCOMPARE(yearsOf(), QList<long>{2023});
  QStringList asked;
  if (newCard) {
    b.prompt.answers = {toolkit::Answer::Yes, toolkit::Answer::Ok};
    b.view->runCommand(card_entry::CMD_ADD_CARD);
    asked << "Открытая база данных не пролонгирована на текущий год. Пролонгировать?";
    QCOMPARE(b.reg.cards(), 1L);  // no card is added by the answer
  } else {
    b.prompt.answers = {toolkit::Answer::Ok};
    static_cast<shell::CardEntryServices&>(*b.view).prolongData(2024);
  }
  asked << "Сейчас будет произведена пролонгация данных c 2023 года на 2024 год. Продолжить?";
  QCOMPARE(b.prompt.questions, asked);
  QVERIFY(!b.prompt.messageTexts().contains(shell::NotAvailableText()));
  QCOMPARE(yearsOf(), (QList<long>{2023, 2024}));
}

QTEST_MAIN(CardViewTest)
#include "view_test.moc"
