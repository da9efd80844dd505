// Find card: the formula builders as a table (path, quoting, brackets, the
// join), every built formula compiled by the real server, hostile texts that
// must not change the formula's shape, and the search on a register against
// a direct scan of the same field, with the combination of contexts the same
// before and after.
#include <QtTest>

#include "card_entry/find_card.h"
#include "card_entry/find_card_dialog.h"
#include "card_entry/card_view.h"
#include "card_entry/general_data_grid.h"
#include "card_entry/sheet_window.h"
#include <QComboBox>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include "card_fixture.h"
#include "com/bstr.h"
#include "ks_client/snapshots.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_results.h"

using namespace card_entry;

namespace {

// The combination of matrix 1 as "code:flags" texts.
QStringList Combination(IKSMatrix* m) {
  // The texts keep the order of the combination, so comparing two lists also notices contexts that
  // changed places or flags.
  ComPtr<IKSContextManager> cm;
  m->GetContextManager(cm.Put());
  QStringList out;
  com::LONG code = 0, flags = 0;
  // Any result other than S_OK ends the walk, the end of the list as well as a failure.
  for (HRESULT hr = cm->GetFirstContextInCurrent(&code, nullptr, nullptr, &flags, nullptr); hr == S_OK;
       hr = cm->GetNextContextInCurrent(&code, nullptr, nullptr, &flags, nullptr))
    out << QStringLiteral("%1:%2").arg(code).arg(flags);
  return out;
}

// The count covers what the combination does not show: a context that was created and then merely
// taken out of the combination would still raise it.
com::LONG ContextCount(IKSMatrix* m) {
  ComPtr<IKSContextManager> cm;
  m->GetContextManager(cm.Put());
  com::LONG n = 0;
  cm->GetContextCount(&n);
  return n;
}

// Each call creates a new record in matrix 3, even for a name used before, and links it to the
// yearly record through indicator 2 of matrix 2. Many records therefore share one name.
void AddDoctor(CardRegister& reg, com::LONG yearly, const QString& name) {
  ComPtr<IKSRecord> r;
  reg.matrix(3)->CreateRecord(r.Put());
  r->SetDataByValue(2, TextVariant(name));
  reg.variable(2, 2)->SetVectorRecord(yearly, r.Get());
}

// An empty from or to means that this bound is not set, and code 0 means that the value is used as
// text and not as a dictionary code.
FindCondition Row(const QString& path, com::LONG type, bool useValue, const QString& value, com::LONG code,
                const QString& from = {}, const QString& to = {}) {
  return {path, type, useValue, value, code, from, to};
}

}  // namespace

// The formula and listing tests share one register that is built once. Tests that search build a
// register of their own, because they add cards and change the combination of contexts, which
// would disturb the others.
class FindCardTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(reg.build()); }
  void rowConditions_data();
  void rowConditions();
  void joinedConditions();
  void hostileTextsAreRefused_data();
  void hostileTextsAreRefused();
  void listingFollowsTheVectors();
  void findWalksTheHitsAndRestoresTheCombination();
  void findOnAVectorIndicatorMatchesADirectScan();
  void noCardFoundLeavesNoContext();
  void dialogSearchesAndKeepsTheConditions();
  void dialogClearKeepsTheFirstRowInPlace();

 private:
  CardRegister reg;
};

void FindCardTest::rowConditions_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<int>("type");
  QTest::addColumn<bool>("useValue");
  QTest::addColumn<QString>("value");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("from");
  QTest::addColumn<QString>("to");
  QTest::addColumn<QString>("expected");
  // Dictionary codes, texts outside the dictionary, empty values.
  QTest::newRow("code") << "6" << 0x208 << true << "Иванов" << 3 << "" << "" << "@6{3}";
  // Each step of the path opens a bracket, and the braces with the value belong to the last step:
  // 25.2.2 with code 3 gives @25(@2(@2{3})). The code goes in bare and the text "Петров" is left
  // out.
  QTest::newRow("code 3 deep") << "25.2.2" << 0x208 << true << "Петров" << 3 << "" << "" << "@25(@2(@2{3}))";
  // Without a code the text itself is used, trimmed of its outer spaces and put in quotes.
  QTest::newRow("text") << "12" << 0x8 << true << "  22-33 " << 0 << "" << "" << "@12{\"22-33\"}";
  QTest::newRow("text 2 deep") << "25.7.2" << 0x208 << true << "нет" << 0 << "" << "" << "@25(@7(@2{\"нет\"}))";
  // A value of nothing but spaces is empty after trimming and is written as #. A range with
  // neither bound set ends in the same form.
  QTest::newRow("empty value") << "6" << 0x208 << true << "  " << 0 << "" << "" << "@6{#}";
  QTest::newRow("empty range") << "25.1" << 0x1 << false << "" << 0 << "" << "" << "@25(@1{#})";
  // Ranges: numbers bare, strings and dates quoted.
  QTest::newRow("from") << "17" << 0x1 << false << "" << 0 << "1990" << "" << "(@17>=1990)";
  QTest::newRow("to date") << "10" << 0x4 << false << "" << 0 << "" << "01.01.1950" << "(@10<=\"01.01.1950\")";
  // At the top level each bound is a complete bracketed comparison, and the two are joined with &.
  QTest::newRow("both") << "17" << 0x1 << false << "" << 0 << "1990" << "2000" << "(@17>=1990)&(@17<=2000)";
  // On a longer path the two bounds are joined inside the innermost bracket, so the path 25.3 is
  // written once around both and not repeated for each bound.
  QTest::newRow("both vector") << "25.3.2" << 0x1 << false << "" << 0 << "1" << "5"
                               << "(@25(@3((@2>=1)&(@2<=5))))";
  QTest::newRow("both 1 deep") << "25.1" << 0x1 << false << "" << 0 << "2000" << "2005"
                               << "(@25((@1>=2000)&(@1<=2005)))";
  // The decimal comma typed by the user becomes a point in the formula.
  QTest::newRow("double comma") << "25.5.3" << 0x2 << false << "" << 0 << "5,5" << "" << "(@25(@5(@3>=5.5)))";
  // A negative number is written as a subtraction from zero in its own brackets: -1.25 becomes
  // (0-1.25).
  QTest::newRow("negative") << "25.5.3" << 0x2 << false << "" << 0 << "" << "-1.25" << "(@25(@5(@3<=(0-1.25))))";
  QTest::newRow("date both vector") << "25.3.1" << 0x4 << false << "" << 0 << "01.01.2020" << "31.12.2020"
                                    << "(@25(@3((@1>=\"01.01.2020\")&(@1<=\"31.12.2020\"))))";
}

void FindCardTest::rowConditions() {
  QFETCH(QString, path);
  QFETCH(int, type);
  QFETCH(bool, useValue);
  QFETCH(QString, value);
  QFETCH(int, code);
  QFETCH(QString, from);
  QFETCH(QString, to);
  QFETCH(QString, expected);
  BuiltFormula built = FindRowCondition(Row(path, type, useValue, value, code, from, to));
  // The error is checked first so that a refused row reports its reason and not just a formula
  // that differs.
  QVERIFY2(built.ok(), qPrintable(built.error));
  QCOMPARE(built.formula, expected);
  // The real server compiles it.
  const HRESULT hr = Compile(reg.matrix(1).Get(), built.formula);
  // Matching the expected text does not prove that the syntax is valid, so the compiler has the
  // last word; on failure the result code is printed in hexadecimal beside the formula.
  QVERIFY2(hr == S_OK, qPrintable(QStringLiteral("%1 -> 0x%2").arg(built.formula).arg(hr, 0, 16)));
}

void FindCardTest::joinedConditions() {
  // The code 3 takes precedence over the text "x", which appears in none of the expected formulas.
  FindCondition a = Row("6", 0x208, true, "x", 3);
  FindCondition b = Row("25.1", 0x1, false, "", 0, "2001", "");
  QCOMPARE(FindCardFormula(&a, &b, true).formula, QStringLiteral("@6{3}&(@25(@1>=2001))"));
  QCOMPARE(FindCardFormula(&a, &b, false).formula, QStringLiteral("@6{3}|(@25(@1>=2001))"));
  // With one row given, the and/or choice has no effect and no joining sign is left over. With
  // none the formula is empty.
  QCOMPARE(FindCardFormula(&a, nullptr, false).formula, QStringLiteral("@6{3}"));
  QCOMPARE(FindCardFormula(nullptr, &b, true).formula, QStringLiteral("(@25(@1>=2001))"));
  QCOMPARE(FindCardFormula(nullptr, nullptr, true).formula, QString());
  QCOMPARE(Compile(reg.matrix(1).Get(), FindCardFormula(&a, &b, false).formula), S_OK);
}

void FindCardTest::hostileTextsAreRefused_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<int>("type");
  QTest::addColumn<bool>("useValue");
  QTest::addColumn<QString>("value");
  QTest::addColumn<QString>("from");
  QTest::addColumn<QString>("to");
  // Put between the quotes unchanged, this value would give @12{"a"}|@6{#}|@6{""}: three
  // conditions in place of one, with all quotes and braces balanced.
  QTest::newRow("quote in value") << "12" << 0x8 << true << "a\"}|@6{#}|@6{\"" << "" << "";
  QTest::newRow("lone quote") << "6" << 0x208 << true << "\"" << "" << "";
  QTest::newRow("quote in date") << "10" << 0x4 << false << "" << "\")|(@10{#}" << "";
  // Copied as it stands, the bound would give (@17>=1)|(@17>=0), a well-formed formula with a
  // second condition. Compiling alone would not notice it, so the text must be checked as a number
  // first.
  QTest::newRow("bracket in number") << "17" << 0x1 << false << "" << "1)|(@17>=0" << "";
  // An indicator is not a number; taken over, it would compare 17 with itself.
  QTest::newRow("formula in number") << "17" << 0x1 << false << "" << "" << "@17";
  QTest::newRow("words in number") << "25.5.3" << 0x2 << false << "" << "5 5" << "";
  // These characters have no place in code page 1251, so the text is refused and not searched for
  // in an altered form.
  QTest::newRow("outside 1251") << "12" << 0x8 << true << QString::fromUtf8("日本") << "" << "";
  QTest::newRow("line break") << "12" << 0x8 << true << "a\nb" << "" << "";
}

void FindCardTest::hostileTextsAreRefused() {
  QFETCH(QString, path);
  QFETCH(int, type);
  QFETCH(bool, useValue);
  QFETCH(QString, value);
  QFETCH(QString, from);
  QFETCH(QString, to);
  // The code is 0, so the typed text itself would have to enter the formula and cannot be replaced
  // by a dictionary code.
  BuiltFormula built = FindRowCondition(Row(path, type, useValue, value, 0, from, to));
  QVERIFY2(!built.ok(), qPrintable(built.formula));
  // A refusal must not hand back a half-built formula that a caller could still use.
  QVERIFY(built.formula.isEmpty());
}

void FindCardTest::listingFollowsTheVectors() {
  std::vector<FindIndicator> all = ListFindIndicators(reg.matrix(1).Get());
  QStringList paths;
  for (const FindIndicator& i : all) paths << i.path;
  QVERIFY(paths.contains("6"));
  QVERIFY(paths.contains("25.1"));
  QVERIFY(paths.contains("25.2.2"));
  QVERIFY(!paths.contains("25"));     // the vector indicator itself
  QVERIFY(!paths.contains("25.15"));  // the back link
  QVERIFY(!paths.contains("25.17"));  // a computed indicator
  QCOMPARE(paths.indexOf("1"), 0);
  // Indicators reached through a vector follow the order of their paths, and indicator 1 of the
  // patient matrix opens the list.
  QVERIFY(paths.indexOf("25.1") < paths.indexOf("25.2.2"));
}

void FindCardTest::findWalksTheHitsAndRestoresTheCombination() {
  CardBench b;
  QVERIFY(b.reg.build());
  b.make();
  // Cards 2, 4 and 5 were born before 1950.
  const char* births[] = {"01.01.1960", "02.02.1940", "03.03.1970", "04.04.1945", "05.05.1930", "06.06.1980"};
  for (const char* d : births) b.reg.addCard({{6, QStringLiteral("Фамилия")}, {10, QString::fromLatin1(d)}});
  b.cards->buildSheets(true, true);
  QCOMPARE(b.cards->currentCard(), 1);
  ComPtr<IKSMatrix> patients = b.reg.matrix(1);
  // The state is recorded after the sheets are built, so that whatever opening the cards does to
  // the contexts is not blamed on the search.
  const QStringList before = Combination(patients.Get());
  const com::LONG contextsBefore = ContextCount(patients.Get());

  QStringList shown;
  {
    // The finder lives in an inner block so that the state can be checked twice: after close() and
    // again after the destructor, which must not undo anything a second time.
    CardFinder finder(*b.cards, [&](IKSVariable* v, const QString& t) { shown << IndicatorPath(v) + "=" + t; });
    FindState state;
    state.rows[0].indicator = b.reg.variable(1, 10);
    state.rows[0].to = QStringLiteral("31.12.1949");
    QVERIFY(finder.find(state));
    QCOMPARE(b.cards->currentCard(), 2);
    QCOMPARE(finder.formula(), QStringLiteral("(@10<=\"31.12.1949\")"));
    const com::LONG code = finder.contextCode();
    // An unchanged state continues from the card on show: card 2 is followed by 4 and then 5.
    QVERIFY(finder.find(state));
    QCOMPARE(b.cards->currentCard(), 4);
    QCOMPARE(finder.contextCode(), code);  // the same conditions keep the context
    QVERIFY(finder.find(state));
    QCOMPARE(b.cards->currentCard(), 5);
    // The last hit: start again from the first.
    b.prompt.answers = {toolkit::Answer::Yes};
    // No hit follows card 5, so the finder asks one question, and the scripted Yes leads back to
    // card 2.
    QVERIFY(finder.find(state));
    QCOMPARE(b.prompt.questions.size(), 1);
    QCOMPARE(b.cards->currentCard(), 2);
    // The callback receives the searched indicator and its value text, which is empty because this
    // search uses a range.
    QCOMPARE(shown.first(), QStringLiteral("10="));
    // A changed condition rebuilds the context.
    state.rows[0].to = QStringLiteral("31.12.1939");
    // Only the birth date in 1930 lies before the new bound. The walk goes on from card 2 and
    // reaches card 5.
    QVERIFY(finder.find(state));
    QCOMPARE(b.cards->currentCard(), 5);
    QVERIFY(finder.contextCode() > 0);
    // A refused text changes nothing.
    state.rows[0].to = QStringLiteral("1\")|(@6{#}");
    // The quote in the bound makes the builder refuse it, so the card on show stays where it was.
    QVERIFY(!finder.find(state));
    QCOMPARE(b.cards->currentCard(), 5);
    finder.close();
    QCOMPARE(Combination(patients.Get()), before);
    QCOMPARE(ContextCount(patients.Get()), contextsBefore);
  }
  QCOMPARE(Combination(patients.Get()), before);
  QCOMPARE(ContextCount(patients.Get()), contextsBefore);
}

void FindCardTest::findOnAVectorIndicatorMatchesADirectScan() {
  CardBench b;
  QVERIFY(b.reg.build());
  b.make();
  const QStringList doctors = {QStringLiteral("Петров"), QStringLiteral("Сидоров"), QStringLiteral("Иванов")};
  for (int c = 1; c <= 30; ++c) {
    const com::LONG card = b.reg.addCard({{6, QStringLiteral("Ф%1").arg(c)}});
    // Cards get one, two or three yearly records: card 3 gets one, card 1 two and card 2 three.
    for (int y = 0; y < c % 3 + 1; ++y) {
      const com::LONG yearly = b.reg.addYearRecord(card, 2020 + y);
      // The index equals (c + y) % 3, and "Иванов" is index 2. Card 1 gets 1 and 2 and is a hit,
      // card 2 gets 2, 0 and 1 and is a hit, card 3 gets only 0 and is not. So 20 of the 30 cards
      // match.
      AddDoctor(b.reg, yearly, doctors[(c * 7 + y) % 3]);
    }
  }
  b.cards->buildSheets(true, true);
  // The direct scan: cards with a yearly record whose doctor is "Иванов".
  ComPtr<IKSVariable> link = b.reg.variable(1, 25), doctorLink = b.reg.variable(2, 2), name = b.reg.variable(3, 2);
  std::vector<com::LONG> expected;
  for (com::LONG c = 1; c <= b.reg.cards(); ++c) {
    com::LONG n = 0;
    link->GetDataCount(c, &n);
    bool hit = false;
    // The scan follows the links by hand, from card to yearly record to doctor to name, without
    // any formula. It stops at the first match, so a card is listed once even if several of its
    // records match.
    for (com::LONG j = 1; j <= n && !hit; ++j) {
      _variant_t y;
      link->GetDataByIndex(c, j, &y);
      com::LONG m = 0;
      doctorLink->GetDataCount(y.lVal, &m);
      for (com::LONG k = 1; k <= m && !hit; ++k) {
        _variant_t d;
        doctorLink->GetDataByIndex(y.lVal, k, &d);
        hit = CellText(name.Get(), d.lVal) == QStringLiteral("Иванов");
      }
    }
    if (hit) expected.push_back(c);
  }
  // Two empty lists would also be equal, so the scan must first prove that there is something to
  // find.
  QVERIFY(expected.size() > 3);
  ComPtr<IKSMatrix> patients = b.reg.matrix(1);
  const QStringList before = Combination(patients.Get());
  std::vector<com::LONG> found;
  {
    CardFinder finder(*b.cards, {});
    FindState state;
    // The indicator belongs to the doctors' matrix. The finder has to work out the way to it from
    // the patient card, which the formula check after the loop confirms.
    state.rows[0].indicator = name;
    state.rows[0].value = QStringLiteral("Иванов");
    // When the hits run out the finder offers to start again; No makes find return false and ends
    // the loop.
    b.prompt.answers = {toolkit::Answer::No};
    // The card on show at the start (card 1) is the first hit when it is one.
    while (finder.find(state)) {
      // A search that succeeds without moving to another card would repeat for good, so the loop
      // leaves here. The limit of 40 stops a walk that keeps circling through the 30 cards.
      if (!found.empty() && b.cards->currentCard() == found.back()) break;
      found.push_back(b.cards->currentCard());
      if (found.size() > 40) break;
    }
    QVERIFY(finder.formula().startsWith(QStringLiteral("@25(@2(@2{")));
  }
  // The order counts too: the finder must visit the hits by rising card number, as the scan lists
  // them.
  QCOMPARE(found, expected);
  // close() is not called in this test, so the destructor alone has to restore the combination.
  QCOMPARE(Combination(patients.Get()), before);
}

void FindCardTest::noCardFoundLeavesNoContext() {
  CardBench b;
  QVERIFY(b.reg.build());
  b.make();
  b.reg.addCard({{6, QStringLiteral("Один")}});
  b.cards->buildSheets(true, true);
  ComPtr<IKSMatrix> patients = b.reg.matrix(1);
  const com::LONG contextsBefore = ContextCount(patients.Get());
  CardFinder finder(*b.cards, {});
  FindState state;
  state.rows[0].indicator = b.reg.variable(1, 17);
  // No card has a year of 3000 or later; the single card has no value in indicator 17 at all.
  state.rows[0].from = QStringLiteral("3000");
  QVERIFY(!finder.find(state));
  QCOMPARE(b.prompt.messageTexts().last(), QStringLiteral("Документов не найдено."));
  // The finder still exists here, so the failed search itself must have removed its context. The
  // code -1 stands for having none.
  QCOMPARE(ContextCount(patients.Get()), contextsBefore);
  QCOMPARE(finder.contextCode(), -1);
}

void FindCardTest::dialogSearchesAndKeepsTheConditions() {
  CardRegister r;
  QVERIFY(r.build());
  // Card c gets the year 1990 + c, so a lower bound of 1993 matches cards 3, 4 and 5.
  for (int c = 1; c <= 5; ++c)
    r.addCard({{6, QStringLiteral("Ф%1").arg(c)}, {17, QString::number(1990 + c)}});
  toolkit::ScriptedPrompt prompt;
  CardView view(prompt, ViewHost(r));
  view.resize(900, 640);
  view.show();
  view.initialUpdate();
  ComPtr<IKSMatrix> patients = r.matrix(1);
  const QStringList before = Combination(patients.Get());
  // The conditions are kept outside the dialog and outlive it, which lets a second dialog pick
  // them up.
  FindState kept;
  {
    FindCardDialog dialog(view, kept);
    dialog.show();
    QVERIFY(!dialog.indicator(1)->isVisible());
    dialog.indicator(0)->setCurrentIndex(dialog.indicator(0)->findText(QStringLiteral("Год установления диагноза")));
    QVERIFY(dialog.from(0)->isVisible());
    QVERIFY(!dialog.value(0)->isVisible());
    dialog.from(0)->setText(QStringLiteral("1993"));
    // setText does not emit editingFinished, so the signal is sent by hand; it stands for the user
    // leaving the field, and the second row appears after it.
    emit dialog.from(0)->editingFinished();
    QVERIFY(dialog.indicator(1)->isVisible());
    QVERIFY(dialog.andButton()->isChecked());
    dialog.findButton()->click();
    QCOMPARE(view.cards().currentCard(), 3);
    // The cursor stands on the searched field.
    const int row = view.cards().current()->rowOfVariable(17);
    QCOMPARE(view.sheets()->currentGrid()->currentIndex().row(), row);
    dialog.findButton()->click();
    QCOMPARE(view.cards().currentCard(), 4);
    // While the dialog is open the search context is part of the combination, which gives the
    // later comparison with the first state its meaning.
    QVERIFY(Combination(patients.Get()) != before);
    QTest::keyClick(&dialog, Qt::Key_Escape);  // Esc acts as "Выйти"
  }
  QCOMPARE(Combination(patients.Get()), before);
  QVERIFY(kept.rows[0].indicator);
  QCOMPARE(kept.rows[0].from, QStringLiteral("1993"));
  // The next opening restores the conditions.
  FindCardDialog again(view, kept);
  QCOMPARE(again.indicator(0)->currentText(), QStringLiteral("Год установления диагноза"));
  QCOMPARE(again.from(0)->text(), QStringLiteral("1993"));
  // This dialog is never shown, so isVisible would be false for each of its widgets. isHidden
  // tells whether the row itself was hidden.
  QVERIFY(!again.indicator(1)->isHidden());
}

void FindCardTest::dialogClearKeepsTheFirstRowInPlace() {
  CardRegister r;
  QVERIFY(r.build());
  r.addCard({{6, QStringLiteral("Петров")}, {9, QStringLiteral("Мужской")}});
  toolkit::ScriptedPrompt prompt;
  CardView view(prompt, ViewHost(r));
  view.resize(900, 640);
  view.show();
  view.initialUpdate();
  FindState kept;
  FindCardDialog dialog(view, kept);
  dialog.show();
  // Positions are read below, and they are not final until the window is on screen.
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  // Showing or hiding a row only posts a layout request. Pending events are delivered, the layout
  // is applied and what follows from it is processed; otherwise y() could return the old position.
  const auto settle = [&] {
    QCoreApplication::sendPostedEvents();
    dialog.layout()->activate();
    QCoreApplication::processEvents();
  };
  settle();
  // The first row stands at the top, level with "Найти".
  const int top = dialog.findButton()->y();
  // The height is read once before the loop, so a row that drifts by a little in either round is
  // noticed.
  QCOMPARE(dialog.indicator(0)->y(), top);
  const int sex = dialog.indicator(0)->findText(QStringLiteral("Пол"));
  QVERIFY(sex >= 0);
  // The second round starts from what clearing left behind, so a cleared dialog must behave like a
  // new one.
  for (int round = 0; round < 2; ++round) {
    // A dictionary indicator lists its values and chooses none: the second
    // row waits for a value.
    dialog.indicator(0)->setCurrentIndex(sex);
    settle();
    QVERIFY(dialog.value(0)->isVisible());
    QVERIFY(dialog.value(0)->count() >= 2);
    QCOMPARE(dialog.value(0)->currentText(), QString());
    QVERIFY(!dialog.indicator(1)->isVisible());
    QVERIFY(!dialog.andButton()->isVisible());
    // The only card holds "Мужской", so this choice also needs the list to offer values that no
    // card uses.
    dialog.value(0)->setCurrentIndex(dialog.value(0)->findText(QStringLiteral("Женский")));
    settle();
    QVERIFY(dialog.indicator(1)->isVisible());
    QVERIFY(dialog.andButton()->isChecked());
    // "Очистить": one indicator box, where it stood.
    dialog.findChild<QPushButton*>(QStringLiteral("clear"))->click();
    settle();
    QVERIFY(dialog.indicator(0)->isVisible());
    QVERIFY(!dialog.indicator(1)->isVisible());
    QVERIFY(!dialog.value(0)->isVisible());
    // Clearing leaves no indicator chosen at all, not the first one of the list.
    QCOMPARE(dialog.indicator(0)->currentIndex(), -1);
    QCOMPARE(dialog.indicator(0)->y(), top);
  }
  dialog.onClose();
}

// The dialog and the view are widgets and need a QApplication, which this macro creates.
QTEST_MAIN(FindCardTest)
#include "find_test.moc"
