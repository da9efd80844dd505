// The card view's keys as a registrar meets them, driven through the real
// widgets over a register built by the schema, with the card rules: a
// refused value puts the card's value back (sheet and yearly grid); Enter in
// the values grid gives the focus back and leaves the sheet's cursor where it
// was; card moves queued while a move's dialog is open give one dialog; only
// a changed value makes the card's mandatory check due; leaving the mode
// shows a yearly record's message while the card is still on screen.
#include <QApplication>
#include <QLineEdit>
#include <QTabBar>
#include <QtTest>

#include "card_entry/card_checks.h"
#include "card_entry/card_dialogs.h"
#include "card_entry/card_sheet.h"
#include "card_entry/card_sheet_model.h"
#include "card_entry/card_view.h"
#include "card_entry/dynamic_grid.h"
#include "card_entry/entry_helpers.h"
#include "card_entry/general_data_grid.h"
#include "card_entry/sheet_window.h"
#include "card_entry/values_grid_view.h"
#include "card_fixture.h"
#include "keyboard.h"

using namespace card_entry;
namespace RC = RegisterCodes;

namespace {

// The missing-fields dialogs: each one counted, and, as a modal dialog's
// own event loop does, the events already queued are delivered while it is
// open. `answer`: 1 "Заполнить", 2 "Пропустить".
struct ModalDialogs final : TextDialogs {
  int shown = 0;
  int open = 0;
  int mostOpen = 0;
  int answer = 1;
  int show(TextDialogKind, const QString&) override {
    ++shown;
    mostOpen = std::max(mostOpen, ++open);
    // (A stack of dialogs is the fault looked for: past two, stop nesting.)
    if (open <= 2) QCoreApplication::processEvents();
    --open;
    return answer;
  }
};

// Messages with what was on screen when each was shown.
struct WatchingPrompt final : toolkit::PromptService {
  QWidget* watched = nullptr;
  QStringList texts;
  QList<bool> watchedVisible;
  void message(const QString& text, toolkit::MessageKind) override {
    texts << text;
    watchedVisible << (watched && watched->isVisible());
  }
  toolkit::Answer ask(const QString&, toolkit::Buttons) override { return toolkit::Answer::Ok; }
  QString openFileName(const QString&, const QString&, const QString&) override { return {}; }
  QString saveFileName(const QString&, const QString&, const QString&, const QString&) override { return {}; }
  std::optional<QString> chooseFolder(const QString&, const QString&, const QString&, const QString&) override {
    return std::nullopt;
  }
};

struct KeysBench : Keyboard {
  CardRegister reg;
  WatchingPrompt prompt;
  ModalDialogs dialogs;
  std::unique_ptr<RegisterChecks> checks;
  std::unique_ptr<CardView> view;

  void make() {
    view = std::make_unique<CardView>(prompt, ViewHost(reg));
    RegisterChecks::Host h;
    h.dataset = [this]() -> IKSDataset* { return reg.dataset.Get(); };
    h.today = [] { return QDate(2024, 6, 15); };
    checks = std::make_unique<RegisterChecks>(prompt, dialogs, std::move(h));
    view->cards().setChecks(checks.get());
    prompt.watched = view.get();
    view->resize(1000, 700);
    view->show();
    QApplication::setActiveWindow(view.get());
    view->initialUpdate();
    QApplication::processEvents();
  }
  // A patient whose card lacks mandatory data (no name, no address...).
  com::LONG addPatient(const char* surname) {
    return reg.addCard({{RC::PAT_SURNAME, QString::fromUtf8(surname)},
                        {RC::PAT_BIRTH_DATE, QStringLiteral("10.03.1980")},
                        {RC::PAT_SEX, QStringLiteral("Мужской")},
                        {RC::PAT_INSTITUTION_OKPO, QStringLiteral("77")}});
  }
  CardController& cards() const { return view->cards(); }
  GeneralDataGrid* grid() const { return view->sheets()->currentGrid(); }
  int row() const { return grid()->currentSheetRow(); }
  int rowOf(com::LONG code) const { return grid()->sheet().rowOfVariable(code); }
  // Puts the current cell on the per-year row of vector `code`, on its sheet.
  int showYearlyRow(com::LONG code) {
    for (int i = 0; i < cards().sheetCount(); ++i)
      for (int r = 0; r < cards().sheet(i).rowCount(); ++r)
        if (cards().sheet(i).row(r).perYear && cards().sheet(i).row(r).code == code) {
          view->tabs()->setCurrentIndex(i);
          grid()->goToRow(r);
          grid()->setFocus();
          return r;
        }
    return -1;
  }
  // Types `text` into the value of the yearly grid's row `name` and Enter;
  // false when no editor opens there.
  bool typeYearly(const QString& name, const char* text) {
    DynamicGrid* yearlyGrid = grid()->dynamicGrid();
    yearlyGrid->setCurrentIndex(yearlyGrid->model()->index(yearlyRow(name), 2));
    if (!yearlyGrid->editCurrent()) return false;
    QTest::keyClicks(yearlyGrid->editor(), text);
    QTest::keyClick(yearlyGrid->editor(), Qt::Key_Return);
    return true;
  }
  // Puts the current cell on the per-year row of vector `code` and opens its
  // yearly data with key `k`; whether they opened.
  bool openYearlyData(com::LONG code, Qt::Key k) {
    if (showYearlyRow(code) < 0) return false;
    key(k);
    return grid()->yearlyDataOpen();
  }
  // The yearly grid's view row of the row named `name`.
  int yearlyRow(const QString& name) const {
    DynamicRecords& records = grid()->dynamicRecords();
    for (int r = 1; r <= records.rowCount(); ++r)
      if (records.rowName(r) == name) return r - 1;
    return -1;
  }
};

}  // namespace

class KeysTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { QApplication::setActiveWindow(nullptr); }
  void refusedValueIsPutBack();
  void refusedYearlyValueIsPutBack();
  void enterInTheValuesGridKeepsTheRow();
  void queuedMovesGiveOneDialog_data();
  void queuedMovesGiveOneDialog();
  void aMoveDuringAMoveIsDropped();
  void onlyAChangedValueMarksTheCard();
  void aDeletedYearlyRecordMarksTheCard();
  void leavingTheModeShowsTheYearlyMessageOnTheCard();
};

// "01.01.2030" after the date check's message: the editor shows the card's
// date again, the register keeps it, and the next Enter goes on.
void KeysTest::refusedValueIsPutBack() {
  KeysBench b;
  QVERIFY(b.reg.build());
  b.addPatient("Петров");
  b.make();
  QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
  b.grid()->setFocus();
  b.grid()->goToRow(b.rowOf(RC::PAT_BIRTH_DATE));
  b.typeText("01012030");
  b.key(Qt::Key_Return);
  QCOMPARE(b.prompt.texts.size(), 1);
  QVERIFY(b.prompt.texts[0].startsWith(QStringLiteral("Вводимая дата не может быть больше текущей")));
  QVERIFY(b.grid()->isEditing());
  QCOMPARE(b.grid()->editorText(), QStringLiteral("10.03.1980"));
  QCOMPARE(b.row(), b.rowOf(RC::PAT_BIRTH_DATE));
  QCOMPARE(b.reg.text(1, RC::PAT_BIRTH_DATE), QStringLiteral("10.03.1980"));
  b.key(Qt::Key_Return);
  QVERIFY(!b.grid()->isEditing());
  QCOMPARE(b.row(), b.rowOf(RC::PAT_BIRTH_DATE) + 1);
  QCOMPARE(b.prompt.texts.size(), 1);

  // A field rule's refusal the same way: the birth date less than a month ago.
  b.grid()->goToRow(b.rowOf(RC::PAT_BIRTH_DATE));
  b.typeText("01062024");
  b.key(Qt::Key_Tab);
  QCOMPARE(b.prompt.texts.size(), 2);
  QCOMPARE(b.grid()->editorText(), QStringLiteral("10.03.1980"));
  QCOMPARE(b.reg.text(1, RC::PAT_BIRTH_DATE), QStringLiteral("10.03.1980"));
  // Nothing changed for the card: no mandatory check is due.
  b.key(Qt::Key_Escape);
  QCOMPARE(b.cards().firstCard(), 1);
  QCOMPARE(b.dialogs.shown, 0);
}

// Weight 0 in the yearly grid: refused, and the editor shows the stored 72.
void KeysTest::refusedYearlyValueIsPutBack() {
  KeysBench b;
  QVERIFY(b.reg.build());
  const com::LONG card = b.addPatient("Петров");
  const com::LONG yearly = b.reg.addYearRecord(card, 2024);
  QVERIFY(b.reg.addPhysical(yearly, QDate(2024, 4, 1), 172, 72));
  b.make();
  QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
  QVERIFY(b.openYearlyData(RC::DYN_PHYSICAL, Qt::Key_Space));
  DynamicGrid* yearlyGrid = b.grid()->dynamicGrid();
  const int weight = b.yearlyRow(QStringLiteral("Вес (кг)"));
  QVERIFY(weight >= 0);
  yearlyGrid->setCurrentIndex(yearlyGrid->model()->index(weight, 2));
  QVERIFY(yearlyGrid->editCurrent());
  QTest::keyClick(yearlyGrid->editor(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(yearlyGrid->editor(), "0");
  QTest::keyClick(yearlyGrid->editor(), Qt::Key_Return);
  QCOMPARE(b.prompt.texts.size(), 1);
  QVERIFY(yearlyGrid->isEditing());
  QCOMPARE(yearlyGrid->editorText(), QStringLiteral("72"));
  QCOMPARE(b.grid()->dynamicRecords().text(weight + 1, 0), QStringLiteral("72"));
}

// Enter in the values grid: the focus back on the sheet, the cursor on the
// row the values served.
void KeysTest::enterInTheValuesGridKeepsTheRow() {
  KeysBench b;
  QVERIFY(b.reg.build());
  b.addPatient("Петров");
  b.make();
  QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
  b.grid()->setFocus();
  b.grid()->goToRow(b.rowOf(RC::PAT_SEX));
  b.key(Qt::Key_Right);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(b.view->values()));
  b.key(Qt::Key_Return);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(b.grid()));
  QCOMPARE(b.row(), b.rowOf(RC::PAT_SEX));
  // The same after a tick.
  b.key(Qt::Key_Right);
  b.key(Qt::Key_Down);
  b.key(Qt::Key_Space);
  QCOMPARE(b.reg.text(1, RC::PAT_SEX), QStringLiteral("Женский"));
  b.key(Qt::Key_Enter);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(b.grid()));
  QCOMPARE(b.row(), b.rowOf(RC::PAT_SEX));
}

void KeysTest::queuedMovesGiveOneDialog_data() {
  QTest::addColumn<int>("answer");
  QTest::addColumn<int>("cardAfter");
  QTest::newRow("Заполнить") << 1 << 1;
  QTest::newRow("Пропустить") << 2 << 2;
}

// Ten F9 queued at once on an edited card that lacks mandatory data: one
// missing-fields dialog, the moves queued behind it dropped.
void KeysTest::queuedMovesGiveOneDialog() {
  QFETCH(int, answer);
  QFETCH(int, cardAfter);
  KeysBench b;
  QVERIFY(b.reg.build());
  for (const char* name : {"Первый", "Второй", "Третий", "Четвёртый"}) b.addPatient(name);
  b.make();
  QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
  b.dialogs.answer = answer;
  b.grid()->setFocus();
  b.grid()->goToRow(b.rowOf(RC::PAT_STREET_ADDRESS));
  b.typeText("ул. Мира");
  b.key(Qt::Key_Return);
  QCOMPARE(b.reg.text(1, RC::PAT_STREET_ADDRESS), QStringLiteral("ул. Мира"));
  QWidget* target = b.focus();
  for (int i = 0; i < 10; ++i) {
    QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, Qt::Key_F9, Qt::NoModifier));
    QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyRelease, Qt::Key_F9, Qt::NoModifier));
  }
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  QCOMPARE(b.dialogs.shown, 1);
  QCOMPARE(b.dialogs.mostOpen, 1);
  QCOMPARE(b.cards().currentCard(), cardAfter);
  QCOMPARE(b.view->numberEdit()->text(), QString::number(cardAfter));
}

// The widget-less controller: a move asked for while a move's dialog is
// open does nothing.
void KeysTest::aMoveDuringAMoveIsDropped() {
  struct Reentering final : CardChecks {
    CardController* cards = nullptr;
    int asked = 0;
    com::LONG nested = 0;
    QString missingMandatory(IKSMatrix*, com::LONG, bool*) override { return QStringLiteral("Имя"); }
    bool askCardFields(com::LONG, const QString&) override {
      if (++asked == 1) nested = cards->nextCard();
      return false;  // "Пропустить"
    }
  };
  CardBench b;
  QVERIFY(b.reg.build());
  for (const char* name : {"Первый", "Второй", "Третий"}) b.reg.addCard({{RC::PAT_SURNAME, QString::fromUtf8(name)}});
  Reentering checks;
  b.make(&checks);
  checks.cards = b.cards.get();
  b.cards->buildSheets(true, true);
  QVERIFY(b.cards->sheet(0).store(b.cards->sheet(0).rowOfVariable(RC::PAT_STREET_ADDRESS), "ул. Мира"));
  QVERIFY(!b.cards->moveRunning());
  QCOMPARE(b.cards->nextCard(), 2);
  QCOMPARE(checks.asked, 1);
  QCOMPARE(checks.nested, -1);
  QCOMPARE(b.cards->currentCard(), 2);
  QVERIFY(!b.cards->moveRunning());
}

// Opening an editor or a yearly row and leaving it unchanged marks nothing;
// a value typed into the yearly grid does.
void KeysTest::onlyAChangedValueMarksTheCard() {
  KeysBench b;
  QVERIFY(b.reg.build());
  for (const char* name : {"Первый", "Второй", "Третий"}) {
    const com::LONG card = b.addPatient(name);
    b.reg.addYearRecord(card, 2024);
  }
  b.make();
  QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
  // A sheet cell opened and left as it was.
  b.grid()->setFocus();
  b.grid()->goToRow(b.rowOf(RC::PAT_STREET_ADDRESS));
  QVERIFY(b.grid()->editCurrent());
  b.key(Qt::Key_Return);
  // Enter on the per-year row "Тип диабета" opens it; Page Up leaves it.
  QVERIFY(b.openYearlyData(RC::DYN_DISEASE_TYPE, Qt::Key_Return));
  QCOMPARE(b.focus(), static_cast<QWidget*>(b.grid()->dynamicGrid()));
  b.key(Qt::Key_PageUp);
  QCOMPARE(b.focus(), static_cast<QWidget*>(b.grid()));
  b.key(Qt::Key_Return);  // closes it again
  QVERIFY(!b.grid()->yearlyDataOpen());
  b.key(Qt::Key_F9);
  QCOMPARE(b.cards().currentCard(), 2);
  QCOMPARE(b.dialogs.shown, 0);
  QVERIFY(b.prompt.texts.isEmpty());

  // A height typed into the yearly grid is a change: leaving the card asks.
  QVERIFY(b.openYearlyData(RC::DYN_PHYSICAL, Qt::Key_Return));
  QVERIFY(b.typeYearly(QStringLiteral("Рост (см)"), "180"));
  QCOMPARE(b.grid()->dynamicGrid()->currentIndex().row(), b.yearlyRow(QStringLiteral("Вес (кг)")));
  QVERIFY(b.typeYearly(QStringLiteral("Вес (кг)"), "80"));
  b.dialogs.answer = 1;  // "Заполнить"
  b.key(Qt::Key_F9);
  QCOMPARE(b.dialogs.shown, 1);
  QCOMPARE(b.cards().currentCard(), 2);
}

// Deleting a stored yearly record changes the card as well.
void KeysTest::aDeletedYearlyRecordMarksTheCard() {
  KeysBench b;
  QVERIFY(b.reg.build());
  for (const char* name : {"Первый", "Второй"}) {
    const com::LONG card = b.addPatient(name);
    const com::LONG yearly = b.reg.addYearRecord(card, 2024);
    QVERIFY(b.reg.addPhysical(yearly, QDate(2024, 4, 1), 172, 72));
  }
  b.make();
  QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
  QVERIFY(b.openYearlyData(RC::DYN_PHYSICAL, Qt::Key_Space));
  b.key(Qt::Key_F4);  // "Эта операция удалит текущую запись." answered OK
  QCOMPARE(b.prompt.texts.size(), 0);
  b.key(Qt::Key_PageUp);
  b.dialogs.answer = 1;  // "Заполнить"
  b.key(Qt::Key_F9);
  QCOMPARE(b.dialogs.shown, 1);
  QCOMPARE(b.cards().currentCard(), 1);
}

// An incomplete yearly record when the mode is left: "Введите Вес." while
// the card is on screen, and not again when the view is hidden.
void KeysTest::leavingTheModeShowsTheYearlyMessageOnTheCard() {
  KeysBench b;
  QVERIFY(b.reg.build());
  const com::LONG card = b.addPatient("Петров");
  b.reg.addYearRecord(card, 2024);
  b.make();
  QVERIFY(QTest::qWaitForWindowActive(b.view.get()));
  QVERIFY(b.openYearlyData(RC::DYN_PHYSICAL, Qt::Key_Return));
  QVERIFY(b.typeYearly(QStringLiteral("Рост (см)"), "180"));
  QVERIFY(b.prompt.texts.isEmpty());

  b.view->leave();
  QCOMPARE(b.prompt.texts, QStringList{"Введите Вес."});
  QCOMPARE(b.prompt.watchedVisible, QList<bool>{true});
  b.view->hide();
  QCOMPARE(b.prompt.texts.size(), 1);
  // Coming back and leaving again asks again.
  b.view->show();
  b.view->leave();
  QCOMPARE(b.prompt.texts.size(), 2);
  QCOMPARE(b.prompt.watchedVisible, (QList<bool>{true, true}));
  b.view->hide();
  QCOMPARE(b.prompt.texts.size(), 2);
}

QTEST_MAIN(KeysTest)
#include "keys_test.moc"
