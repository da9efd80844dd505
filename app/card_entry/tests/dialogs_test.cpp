// The text dialogs of the card rules and the commands that show them, with
// their buttons and Esc, and the Enter hook of the number edit.
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "card_entry/card_dialogs.h"
#include "card_fixture.h"

using namespace card_entry;
namespace RC = RegisterCodes;

namespace {
// Runs `act` on the modal dialog once it is shown.
void WhenShown(std::function<void(QDialog*)> act) {
  // The zero timer fires once an event loop runs, here the loop of the modal show(), which blocks
  // its caller. So WhenShown has to be called before show(), or nothing would close the dialog.
  // `act` is captured by copy because this function has returned by then.
  QTimer::singleShot(0, [act] {
    QDialog* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    // A failed check returns from this lambda only: the failure is recorded and `act` is skipped.
    QVERIFY(d);
    act(d);
  });
}
}  // namespace

// The texts are tested on scripted dialogs that record what was shown, the buttons and the number
// edit on real widgets that receive simulated clicks and keys.
class tst_Dialogs : public QObject {
  Q_OBJECT
 private slots:
  void commandsShowTheRightTexts();
  void buttonsAndEsc_data();
  void buttonsAndEsc();
  void numberEditHook();
};

void tst_Dialogs::commandsShowTheRightTexts() {
  CardRegister reg;
  QVERIFY(reg.build());
  // The card starts without values, so the calls before the filling loop below find gaps in it.
  const long empty = reg.addCard();
  ScriptedTextDialogs dialogs;
  ShowMissingFields(reg.dataset.Get(), empty, dialogs);
  QCOMPARE(dialogs.shown.size(), size_t(1));
  QCOMPARE(dialogs.shown[0].kind, TextDialogKind::MandatoryStatistics);
  QVERIFY(dialogs.shown[0].text.startsWith("Не введенные обязательные показатели в текущей карте.\n\n Название"));

  // One answer is used per dialog, in order: button 2 makes the function return true, button 1
  // false. shown[0] came from ShowMissingFields, so these two calls add shown[1] and shown[2].
  dialogs.answers = {2, 1};
  QVERIFY(AskNewCardFields(reg.dataset.Get(), empty, dialogs));   // "Удалить"
  QVERIFY(!AskNewCardFields(reg.dataset.Get(), empty, dialogs));  // "Заполнить"
  QCOMPARE(dialogs.shown[1].kind, TextDialogKind::MissingFields);
  QVERIFY(dialogs.shown[1].text.startsWith(" Название учреждения\n"));
  dialogs.answers = {1, 2};
  // Here the number of the button is returned as it is; the first of these two calls adds
  // shown[3].
  QCOMPARE(AskCardFields(reg.dataset.Get(), empty, dialogs), 1);
  QCOMPARE(AskCardFields(reg.dataset.Get(), empty, dialogs), 2);
  QCOMPARE(dialogs.shown[3].kind, TextDialogKind::MissingFieldsSkip);

  ShowMandatoryStatistics(reg.dataset.Get(), dialogs);
  QVERIFY(dialogs.shown.back().text.startsWith(" Заполните обязательные показатели.\n\n Название учреждения 1 \n"));

  // A card without gaps asks nothing.
  const size_t before = dialogs.shown.size();
  // Codes 2 and 11 are stored as the long 12345678 and code 17 as 1990; the others go in by text,
  // code 10 with a date.
  for (long code : {1, 2, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17})
    QVERIFY(code == 2 || code == 11 || code == 17 ? reg.setLong(empty, code, code == 17 ? 1990 : 12345678)
                                                  : reg.set(empty, code, code == 10 ? "01.01.1980" : "Текст"));
  QVERIFY(!AskNewCardFields(reg.dataset.Get(), empty, dialogs));
  // -1 tells the caller that no dialog was needed, apart from the button numbers 1 and 2.
  QCOMPARE(AskCardFields(reg.dataset.Get(), empty, dialogs), -1);
  QCOMPARE(dialogs.shown.size(), before);
  // Unlike the two Ask functions, this one shows a dialog even when there are no gaps.
  ShowMissingFields(reg.dataset.Get(), empty, dialogs);
  QCOMPARE(dialogs.shown.back().text, QStringLiteral("Все обязательные показатели введены."));
}

void tst_Dialogs::buttonsAndEsc_data() {
  // The enum travels as an int and is cast back in buttonsAndEsc; an empty `second` stands for a
  // dialog without a second button.
  QTest::addColumn<int>("kind");
  QTest::addColumn<QString>("caption");
  QTest::addColumn<QString>("first");
  QTest::addColumn<QString>("second");
  QTest::newRow("statistics") << int(TextDialogKind::MandatoryStatistics)
                              << "Статистика ввода обязательных данных" << "OK" << "";
  QTest::newRow("missing") << int(TextDialogKind::MissingFields) << "Незаполненные обязательные поля"
                           << "Заполнить" << "Удалить";
  QTest::newRow("missing, skip") << int(TextDialogKind::MissingFieldsSkip) << "Незаполненные обязательные поля"
                                 << "Заполнить" << "Пропустить";
}

void tst_Dialogs::buttonsAndEsc() {
  QFETCH(int, kind);
  QFETCH(QString, caption);
  QFETCH(QString, first);
  QFETCH(QString, second);
  const auto k = static_cast<TextDialogKind>(kind);
  CardTextDialog d(k, " Фамилия\n");
  QCOMPARE(d.windowTitle(), caption);
  QCOMPARE(d.text(), QStringLiteral(" Фамилия\n"));
  QVERIFY(d.findChild<QPlainTextEdit*>()->isReadOnly());
  QCOMPARE(d.findChild<QPushButton*>("button1")->text(), first);
  QPushButton* two = d.findChild<QPushButton*>("button2");
  QCOMPARE(two ? two->text() : QString(), second);
  if (k == TextDialogKind::MissingFields) {
    QStringList labels;
    for (QLabel* l : d.findChildren<QLabel*>()) labels << l->text();
    QVERIFY(labels.contains("Заполните не введенные обязательные показатели.\n Без них карта не может быть введена в "
                            "базу данных."));
  }

  DialogTextDialogs real;
  WhenShown([](QDialog* dlg) { QTest::mouseClick(dlg->findChild<QPushButton*>("button1"), Qt::LeftButton); });
  QCOMPARE(real.show(k, "x"), 1);
  // Esc counts as button 2, even in the statistics dialog, which has no such button. For
  // AskNewCardFields that is the same answer as "Удалить".
  WhenShown([](QDialog* dlg) { QTest::keyClick(dlg, Qt::Key_Escape); });
  QCOMPARE(real.show(k, "x"), 2);
  if (!second.isEmpty()) {
    WhenShown([](QDialog* dlg) { QTest::mouseClick(dlg->findChild<QPushButton*>("button2"), Qt::LeftButton); });
    QCOMPARE(real.show(k, "x"), 2);
  }
}

void tst_Dialogs::numberEditHook() {
  QLineEdit edit;
  QList<long> jumps;
  new NumberEditHook(&edit, [&](long n) { jumps << n; });
  edit.show();
  QVERIFY(QTest::qWaitForWindowExposed(&edit));
  QTest::keyClicks(&edit, "12abc");
  // The leading digits give the number, so "12abc" jumps to 12. The text stays but is selected, so
  // the next typing replaces it.
  QTest::keyClick(&edit, Qt::Key_Return);
  QCOMPARE(jumps, QList<long>{12});
  QCOMPARE(edit.selectedText(), QStringLiteral("12abc"));
  edit.setText("нет");
  // A text without leading digits still calls the hook, with 0, and the keypad's Enter works like
  // Return.
  QTest::keyClick(&edit, Qt::Key_Enter);
  QCOMPARE(jumps, (QList<long>{12, 0}));
  QCOMPARE(edit.selectedText(), QStringLiteral("нет"));
  QTest::keyClick(&edit, Qt::Key_5);
  QCOMPARE(jumps.size(), 2);
}

QTEST_MAIN(tst_Dialogs)
#include "dialogs_test.moc"
