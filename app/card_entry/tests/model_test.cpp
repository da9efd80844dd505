// The card entry without widgets: the sheets of a register built by the
// schema, what an edit stores, the moves between cards with their gates, the
// automatic card, adding and deleting cards, and who may do what.
#include <QtTest>

#include "card_entry/card_dialogs.h"
#include "card_fixture.h"
#include "com/safearray.h"
#include "common/modes_hints_rights.h"
#include "ks_client/snapshots.h"

using card_entry::CardAction;
using card_entry::CardActionAllowed;
using card_entry::CardSheet;
using card_entry::FieldVerdict;
using card_entry::RowKind;

namespace {

// Rules that report card `missingCard` as incomplete and answer the
// questions as told.
struct StrictChecks : card_entry::CardChecks {
  // No card matches -1, because cards are numbered from 1, so a test that leaves this alone sees
  // no card as incomplete.
  com::LONG missingCard = -1;
  // The answer to the question about an existing card. True stands for filling in the missing data
  // and holds the user on the card; false stands for skipping it and lets the move go on.
  bool fill = true;
  // Counts both questions together, so a test can tell a move that went through unasked from one
  // that was asked about first.
  int asked = 0;
  // An empty result means that the card is complete. The bool behind the pointer is left
  // untouched, so a caller reads back whatever it had put there.
  QString missingMandatory(IKSMatrix*, com::LONG card, bool*) override {
    return card == missingCard ? QStringLiteral("Не заполнены: Фамилия") : QString();
  }
  bool askCardFields(com::LONG, const QString&) override {
    ++asked;
    return fill;
  }
  // Answers false whatever fill says; fill steers just the question about existing cards.
  bool askNewCardFields(com::LONG, const QString&) override {
    ++asked;
    return false;
  }
  // Refuses one exact pair of indicator name and text. Other values get the default verdict, which
  // lets a store through, so the refusal of "12ab" in refusedValueStoresNothing does not come from
  // here.
  FieldVerdict checkField(IKSMatrix*, com::LONG, const QString& name, const QString& text) override {
    if (name == QStringLiteral("Имя") && text == QStringLiteral("Нельзя")) return {FieldVerdict::Error, "нельзя"};
    return {};
  }
};

// Gives a negative row when the sheet does not hold the indicator; the tests that search for the
// right sheet rely on that.
int RowOf(const CardSheet& sheet, com::LONG code) { return sheet.rowOfVariable(code); }

}  // namespace

// Each test builds a register of its own in a CardBench, so nothing carries over between tests or
// data rows. The usual order is: build the register, add cards and contexts, set rights or
// settings, call make, then buildSheets. Cards are added before the sheets are built because an
// empty register would otherwise get an automatic card as its card 1. Qt calls the slot with the
// _data suffix first and then runs the matching test once per row.
class CardModelTest : public QObject {
  Q_OBJECT

 private slots:
  void sheetsFollowThePartitions();
  void automaticCardOfAnEmptyRegister();
  void automaticCardIsKeptOnceWritten();
  void newSurnameTakesTheFirstFreeCode();
  void storedValuesAreNormalised_data();
  void storedValuesAreNormalised();
  void refusedValueStoresNothing();
  void fieldRuleMessagesComeFirst_data();
  void fieldRuleMessagesComeFirst();
  void multiValuedCellIsStoredWhole();
  void serverFailureReadsTheServersText();
  void permissionTable_data();
  void permissionTable();
  void sheetsFollowTheRights();
  void movesStayInTheSelection();
  void emptySelectionShowsNoCard();
  void duplicateCardIsNotLeft();
  void mandatoryCheckGuardsTheMove();
  void newCardIsComplete();
  void deletingTheOnlyCardLeavesANewOne_data();
  void deletingTheOnlyCardLeavesANewOne();
  void deleteAllCardsOfTheSelection();
  void territoryKeepsTheRunningNumber();
  void residenceFromTheDictionaries();
};

void CardModelTest::sheetsFollowThePartitions() {
  CardBench b;
  QVERIFY(b.reg.build());
  b.reg.addCard({{6, "Иванов"}});
  b.make();
  b.cards->buildSheets(true, true);
  QVERIFY(b.cards->sheetCount() >= 5);
  QStringList names;
  for (int i = 0; i < b.cards->sheetCount(); ++i) names << b.cards->sheet(i).name();
  QCOMPARE(names.first(), QStringLiteral("Общие сведения"));
  QVERIFY(!names.contains(QStringLiteral("Вычисляемые показатели")));
  // "Общие сведения": 4, 1, 2, 3, 5, 6 ... 16 in this order, numbered 1 to 16.
  const CardSheet& general = b.cards->sheet(0);
  QCOMPARE(general.rowCount(), 16);
  // Codes 1, 2 and 3 sit at the index equal to their code because 4 comes ahead of them. From code
  // 5 on the index is the code less one: code 6 is at index 5 and carries number 6. Row and code
  // must therefore not be mixed up, hence RowOf.
  const com::LONG order[] = {4, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (int r = 0; r < 16; ++r) {
    QCOMPARE(general.row(r).code, order[r]);
    QCOMPARE(general.row(r).number, r + 1);
  }
  // Code 5 holds the registration number, which the card entry obtains itself.
  // territoryKeepsTheRunningNumber shows it changing through a store into another row.
  QCOMPARE(general.row(RowOf(general, 5)).kind, RowKind::Locked);
  QCOMPARE(general.row(RowOf(general, 4)).kind, RowKind::Date);
  QCOMPARE(general.row(RowOf(general, 11)).kind, RowKind::Postcode);
  QCOMPARE(general.row(RowOf(general, 6)).kind, RowKind::Edit);
  QCOMPARE(general.row(RowOf(general, 6)).text, QStringLiteral("Иванов"));
  // The vector indicator opens into the per-year indicators of its
  // attached partitions.
  const CardSheet& disease = b.cards->sheet(1);
  int perYear = 0;
  for (int r = 0; r < disease.rowCount(); ++r) {
    // Reads as an implication: a row with code 25 must be per year, while rows with other codes
    // may be either.
    QVERIFY(disease.row(r).code != 25 || disease.row(r).perYear);
    if (disease.row(r).perYear) {
      ++perYear;
      QCOMPARE(disease.row(r).kind, RowKind::Static);
    }
  }
  // Without this the loop would also pass on a sheet that has no per-year rows at all.
  QVERIFY(perYear > 0);
}

void CardModelTest::automaticCardOfAnEmptyRegister() {
  CardBench b;
  QVERIFY(b.reg.build());
  b.make();
  b.cards->buildSheets(true, true);
  QCOMPARE(b.reg.cards(), 1);
  QVERIFY(b.cards->autoCard());
  QCOMPARE(b.cards->currentCard(), 1);
  QCOMPARE(b.cards->counterText(), QStringLiteral("Количество карт: 1"));
  // Its number and defaults count as nothing written.
  QCOMPARE(b.reg.text(1, 5), QStringLiteral("00000000000-1"));
  // The part after the colon is 1 for the automatic card and -1 for a card added by hand, as
  // newCardIsComplete shows with "2:-1".
  QCOMPARE(b.numbersAsked, QStringList{"1:1"});
  // Leaving the card entry takes the automatic card away while nothing has been written into it,
  // so the register goes from 1 card to 0. The viewShown below finds it empty and makes the card
  // again.
  b.cards->viewHidden();
  QCOMPARE(b.reg.cards(), 0);
  QCOMPARE(b.cards->counterText(), QStringLiteral("Количество карт: 0"));
  QCOMPARE(b.cards->numberText(), QStringLiteral("0"));
  b.cards->viewShown();
  QCOMPARE(b.reg.cards(), 1);
  QVERIFY(b.cards->autoCard());

  // An empty register loaded while another mode is shown gets its card when
  // the card entry is shown.
  CardBench hidden;
  QVERIFY(hidden.reg.build());
  hidden.make();
  hidden.cards->buildSheets(false, false);
  QCOMPARE(hidden.reg.cards(), 0);
  // 0 stands for no current card; real cards start at 1.
  QCOMPARE(hidden.cards->currentCard(), 0);
  hidden.cards->viewShown();
  QCOMPARE(hidden.reg.cards(), 1);
  QCOMPARE(hidden.cards->currentCard(), 1);
  QVERIFY(hidden.cards->autoCard());
  // Users who only look get no card at all.
  CardBench looking;
  QVERIFY(looking.reg.build());
  looking.rights = shell::RIGHTS_VIEW;
  looking.make();
  looking.cards->buildSheets(true, true);
  // Hiding and showing is tried as well, because viewShown is the second place an automatic card
  // can come from and the rights have to hold there too.
  looking.cards->viewHidden();
  looking.cards->viewShown();
  QCOMPARE(looking.reg.cards(), 0);
  QCOMPARE(looking.cards->currentCard(), 0);
}

void CardModelTest::automaticCardIsKeptOnceWritten() {
  CardBench b;
  QVERIFY(b.reg.build());
  b.make();
  b.cards->buildSheets(true, true);
  CardSheet& sheet = b.cards->sheet(0);
  // One successful store ends the automatic state. From then on viewHidden treats the card as an
  // ordinary one, so the card and its surname outlast leaving the view.
  QVERIFY(sheet.store(RowOf(sheet, 6), QStringLiteral("Сидоров")));
  QVERIFY(!b.cards->autoCard());
  b.cards->viewHidden();
  QCOMPARE(b.reg.cards(), 1);
  QCOMPARE(b.reg.text(1, 6), QStringLiteral("Сидоров"));
}

void CardModelTest::newSurnameTakesTheFirstFreeCode() {
  CardBench b;
  QVERIFY(b.reg.build());
  ComPtr<IKSVariable> surname = b.reg.variable(1, 6);
  // The codes leave a gap at 102. That tells a search for the first free code from one that
  // appends after the highest, which would give 104.
  for (auto [code, text] : {std::pair<com::LONG, const char*>{100, "Алексеев"}, {101, "Борисов"}, {103, "Васильев"}}) {
    com::LONG c = code;
    QCOMPARE(surname->AddValue(ks_client::Text(std::string_view(text)), &c), S_OK);
  }
  b.reg.addCard({});
  b.make();
  b.cards->buildSheets(true, true);
  CardSheet& sheet = b.cards->sheet(0);
  const int row = RowOf(sheet, 6);
  std::vector<ks_client::ValueItem> before;
  ks_client::SnapshotValues(surname.Get(), &before);

  // The text is trimmed and its first letter raised before it enters the dictionary: "  петров "
  // becomes "Петров". Tidying it afterwards would leave the raw spelling behind as a second entry.
  QVERIFY(sheet.store(row, QStringLiteral("  петров ")));
  _variant_t stored;
  // GetData hands back the value code of a dictionary cell and not its text, hence the comparison
  // with 102.
  surname->GetData(1, &stored);
  QCOMPARE(stored.vt, VT_I4);
  QCOMPARE(stored.lVal, 102);
  QCOMPARE(sheet.row(row).text, QStringLiteral("Петров"));
  std::vector<ks_client::ValueItem> after;
  ks_client::SnapshotValues(surname.Get(), &after);
  QCOMPARE(after.size(), before.size() + 1);  // "Петров" only, never the typed "петров"
  // One store sends one cell hint. The count is taken here, before the further stores below can
  // add to it.
  QVERIFY(std::count(b.hints.begin(), b.hints.end(), unsigned(shell::HINT_CELL_CHANGED)) == 1);

  // A known surname takes its code; an empty text empties the cell and
  // adds nothing.
  QVERIFY(sheet.store(row, QStringLiteral("Борисов")));
  surname->GetData(1, &stored);
  QCOMPARE(stored.lVal, 101);
  QVERIFY(sheet.store(row, QString()));
  surname->GetData(1, &stored);
  // An emptied cell has no value at all; it does not hold the code of an empty text.
  QCOMPARE(stored.vt, VT_EMPTY);
  ks_client::SnapshotValues(surname.Get(), &after);
  QCOMPARE(after.size(), before.size() + 1);
}

void CardModelTest::storedValuesAreNormalised_data() {
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("shown");
  // Eight digits are cut into day, month and year: 01, 02 and 1960.
  QTest::newRow("date from its digits") << 10 << "01021960"
                                        << "01.02.1960";
  // Single-digit days and months are padded to two places.
  QTest::newRow("date with points") << 10 << "1.2.1960"
                                    << "01.02.1960";
  // What remains of a date mask when nothing was typed counts as an empty cell and not as a
  // malformed date, so it passes validation.
  QTest::newRow("masked empty date") << 10 << ".."
                                     << "";
  // The cell is numeric, so the blanks and the leading zero are lost on the way through the
  // number.
  QTest::newRow("long with blanks") << 2 << " 0123 "
                                    << "123";
  QTest::newRow("postcode") << 11 << "101000"
                            << "101000";
  QTest::newRow("name capitalised") << 7 << "иВАН"
                                    << "Иван";
  QTest::newRow("patronymic") << 8 << "петрович"
                              << "Петрович";
  // Free text loses just its outer blanks; "ул." keeps its small letter, unlike the names in the
  // rows above.
  QTest::newRow("plain text trimmed") << 16 << "  ул. Ленина, 1 "
                                      << "ул. Ленина, 1";
}

void CardModelTest::storedValuesAreNormalised() {
  QFETCH(int, code);
  QFETCH(QString, typed);
  QFETCH(QString, shown);
  CardBench b;
  QVERIFY(b.reg.build());
  b.reg.addCard({});
  b.make();
  b.cards->buildSheets(true, true);
  CardSheet& sheet = b.cards->sheet(0);
  const int row = RowOf(sheet, code);
  // validate gets the text as typed, so it has to accept the forms that store tidies later, such
  // as outer blanks or a date without points.
  QCOMPARE(sheet.validate(row, typed).kind, FieldVerdict::Pass);
  QVERIFY(sheet.store(row, typed));
  QCOMPARE(sheet.row(row).text, shown);
  // The sheet and the register are compared separately, because a row could show the tidied text
  // while the cell held something else.
  QCOMPARE(b.reg.text(1, code), shown);
}

void CardModelTest::refusedValueStoresNothing() {
  CardBench b;
  QVERIFY(b.reg.build());
  // The indicators tried below start with valid values, so a refusal that still emptied or
  // overwrote a cell would show.
  b.reg.addCard({{2, "77"}, {10, "05.05.1955"}, {7, "Пётр"}});
  StrictChecks checks;
  b.make(&checks);
  b.cards->buildSheets(true, true);
  CardSheet& sheet = b.cards->sheet(0);
  struct Case {
    com::LONG code;
    const char* typed;
  };
  // "12ab" is no number, "31021960" has eight digits but names 31 February, and "1960" is too
  // short for a date. The last case is the pair that StrictChecks refuses.
  for (const Case& c : {Case{2, "12ab"}, Case{10, "31021960"}, Case{10, "1960"}, Case{7, "Нельзя"}}) {
    const int row = RowOf(sheet, c.code);
    const QString before = b.reg.text(1, c.code);
    QCOMPARE(sheet.validate(row, QString::fromUtf8(c.typed)).kind, FieldVerdict::Error);
    QCOMPARE(b.reg.text(1, c.code), before);
  }
  // The values list's choice goes through the same checks.
  QVERIFY(!sheet.chooseValue(RowOf(sheet, 7), QStringLiteral("Нельзя")));
  QCOMPARE(b.reg.text(1, 7), QStringLiteral("Пётр"));
  // The validate calls in the loop hand back a verdict without showing it. Just chooseValue passes
  // the text on to the prompt, so one message is expected and not several.
  QCOMPARE(b.prompt.messageTexts(), QStringList{"нельзя"});
}

void CardModelTest::fieldRuleMessagesComeFirst_data() {
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("message");
  // The blank at the end belongs to the expected message, because the texts are compared whole.
  const QString okpo = "Значением показателя Код учреждения по ОКПО должно быть число. ";
  QTest::newRow("okpo letters") << 2 << "abc" << okpo;
  QTest::newRow("okpo fraction") << 2 << "12,5" << okpo;
  // Nine letters break two rules, the length and the digits. The message about eight digits is
  // expected, so the length is judged first; "abc" above is short enough to get the message about
  // a number.
  QTest::newRow("okpo 9 characters") << 2 << "abcdefghi"
                                     << "Значением показателя Код учреждения по ОКПО должно быть 8-ми значное число. ";
  QTest::newRow("additional code") << 3 << "x1"
                                   << "Значением показателя Дополнительный код должно быть число. ";
  // Codes 17 and 18 are not among the sixteen rows of the first sheet, which is why the test
  // searches for the sheet. "19x9" has the right length and fails on its letter.
  QTest::newRow("diagnosis year") << 17 << "19x9"
                                  << "Год установления диагноза должен быть 4-х значным числом в интервале от года "
                                     "рождения пациента до текущего года. Например - 2000.";
  QTest::newRow("insulin year") << 18 << "19x9"
                                << "Год начала инсулинотерапии должен быть 4-х значным числом в интервале от года "
                                   "установления диагноза до текущего года. Например, 2000 ";
  // A number field without a rule of its own.
  QTest::newRow("postcode") << 11 << "abc"
                            << "Значение показателя Почтовый индекс = abc должно быть числом.";
}

void CardModelTest::fieldRuleMessagesComeFirst() {
  QFETCH(int, code);
  QFETCH(QString, typed);
  QFETCH(QString, message);
  CardBench b;
  QVERIFY(b.reg.build());
  b.reg.addCard({{2, "12345678"}, {10, "05.05.1955"}});
  card_entry::ScriptedTextDialogs dialogs;
  card_entry::RegisterChecks::Host host;
  // The lambda holds the bench by reference. This works because b is declared first and so
  // outlives the host and the checks.
  host.dataset = [&]() -> IKSDataset* { return b.reg.dataset.Get(); };
  // The year rules speak of the current year; a fixed day keeps the outcome the same whenever the
  // test runs.
  host.today = [] { return QDate(2024, 6, 15); };
  card_entry::RegisterChecks checks(b.prompt, dialogs, std::move(host));
  b.make(&checks);
  b.cards->buildSheets(true, true);
  int s = 0;
  while (s < b.cards->sheetCount() && RowOf(b.cards->sheet(s), code) < 0) ++s;
  // The search ends at sheetCount when no sheet holds the code. Stopping here keeps sheet(s) from
  // being asked for an index past the end.
  QVERIFY(s < b.cards->sheetCount());
  CardSheet& sheet = b.cards->sheet(s);
  const FieldVerdict v = sheet.validate(RowOf(sheet, code), typed);
  QCOMPARE(v.kind, FieldVerdict::Error);
  QCOMPARE(v.text, message);
}

// The last three columns are the expected answers for storing, adding and deleting. Rights are a
// set of bits in which 0 means no restriction, not a user without rights.
void CardModelTest::permissionTable_data() {
  QTest::addColumn<int>("rights");
  QTest::addColumn<bool>("addedThisVisit");
  QTest::addColumn<bool>("store");
  QTest::addColumn<bool>("add");
  QTest::addColumn<bool>("remove");
  QTest::newRow("administrator") << 0 << false << true << true << true;
  QTest::newRow("view") << int(shell::RIGHTS_VIEW) << false << false << false << false;
  QTest::newRow("analysis") << int(shell::RIGHTS_ANALYSIS) << false << false << false << false;
  QTest::newRow("view and analysis") << 3 << false << false << false << false;
  // With input rights alone the flag decides: storing and deleting follow addedThisVisit, while
  // adding is allowed either way.
  QTest::newRow("input, older card") << int(shell::RIGHTS_INPUT) << false << false << true << false;
  QTest::newRow("input, own new card") << int(shell::RIGHTS_INPUT) << true << true << true << true;
  // Correction rights work on cards that already exist but cannot add one. Together with the input
  // rights, as in the next row, they allow all three actions even on an older card.
  QTest::newRow("correct") << int(shell::RIGHTS_CORRECT) << false << true << false << true;
  QTest::newRow("input and correct") << int(shell::RIGHTS_INPUT | shell::RIGHTS_CORRECT) << false << true << true
                                     << true;
  QTest::newRow("indicators only") << int(shell::RIGHTS_EDIT_INDICATORS) << false << false << false << false;
}

void CardModelTest::permissionTable() {
  QFETCH(int, rights);
  QFETCH(bool, addedThisVisit);
  QFETCH(bool, store);
  QFETCH(bool, add);
  QFETCH(bool, remove);
  QCOMPARE(CardActionAllowed(rights, CardAction::Store, addedThisVisit), store);
  QCOMPARE(CardActionAllowed(rights, CardAction::Add, addedThisVisit), add);
  QCOMPARE(CardActionAllowed(rights, CardAction::Delete, addedThisVisit), remove);
}

void CardModelTest::sheetsFollowTheRights() {
  struct Case {
    int rights;
    bool store, add, remove;
  };
  // The card is in the register before the visit, so input rights alone may not change it,
  // although they may add another.
  for (const Case& c : {Case{shell::RIGHTS_VIEW, false, false, false}, Case{shell::RIGHTS_INPUT, false, true, false},
                        Case{shell::RIGHTS_CORRECT, true, false, true}}) {
    CardBench b;
    QVERIFY(b.reg.build());
    b.reg.addCard({{6, "Иванов"}});
    b.rights = c.rights;
    b.make();
    b.cards->buildSheets(true, true);
    CardSheet& sheet = b.cards->sheet(0);
    const int row = RowOf(sheet, 6);
    QCOMPARE(sheet.canEdit(row), c.store);
    QCOMPARE(sheet.store(row, QStringLiteral("Петров")), c.store);
    QCOMPARE(sheet.chooseValue(row, QString()), c.store);
    // Where stores are allowed, the empty choice has just cleared the cell. So code 6 is empty
    // under correction rights and still "Иванов" under the other two.
    QCOMPARE(b.reg.text(1, 6).isEmpty(), c.store);
    // The answer is ready in each case, but a deletion the rights forbid ends before the question,
    // which the count of questions below confirms.
    b.prompt.answers = {toolkit::Answer::Ok};
    b.cards->deleteCard();
    // Deleting the only card puts a new one in its place only for a user who
    // may add cards.
    QCOMPARE(b.reg.cards(), c.remove && !c.add ? 0 : 1);
    QCOMPARE(b.prompt.questions.size(), c.remove ? 1 : 0);
    // The count is read anew because the deletion may have changed it. Input rights then go from 1
    // card to 2, view rights stay at 1 and correction rights stay at 0.
    const com::LONG before = b.reg.cards();
    b.cards->addCard();
    QCOMPARE(b.reg.cards(), before + (c.add ? 1 : 0));
    if (c.add) {
      // Input rights fill the card they added.
      CardSheet& s = b.cards->sheet(0);
      QVERIFY(s.store(RowOf(s, 6), QStringLiteral("Новиков")));
    }
  }
}

void CardModelTest::movesStayInTheSelection() {
  CardBench b;
  QVERIFY(b.reg.build());
  // Cards 1, 3 and 4 match the context added below and card 2 does not, so the moves have to jump
  // over 2.
  for (const char* sex : {"Женский", "Мужской", "Женский", "Женский"}) b.reg.addCard({{9, QString::fromUtf8(sex)}});
  ComPtr<IKSContextManager> contexts;
  b.reg.matrix(1)->GetContextManager(contexts.Put());
  QCOMPARE(contexts->AddContextToCurrent(3, CMF_INCURRENT_AND, nullptr), S_OK);  // "Женщины"
  b.make();
  b.cards->buildSheets(true, true);
  QCOMPARE(b.cards->currentCard(), 1);
  QCOMPARE(b.cards->nextCard(), 3);
  QCOMPARE(b.cards->nextCard(), 4);
  // A move past the end gives -1 and leaves the current card alone: the next prevCard counts back
  // from 4 to 3. It raises no message either, as the list checked below holds just the three texts
  // from goToCard.
  QCOMPARE(b.cards->nextCard(), -1);
  QCOMPARE(b.cards->prevCard(), 3);
  QCOMPARE(b.cards->prevCard(), 1);
  QCOMPARE(b.cards->prevCard(), -1);
  QCOMPARE(b.cards->lastCard(), 4);
  QCOMPARE(b.cards->firstCard(), 1);
  QCOMPARE(b.cards->numberText(), QStringLiteral("1"));
  QCOMPARE(b.cards->counterText(), QStringLiteral("Количество карт: 4"));  // all cards, not the selection

  // 0 and 5 lie outside the range 1 to 4 and get the message about the number. Card 2 exists but
  // is not selected, so it gets a message of its own.
  QCOMPARE(b.cards->goToCard(0), -1);
  QCOMPARE(b.cards->goToCard(5), -1);
  QCOMPARE(b.cards->goToCard(2), -1);
  QCOMPARE(b.prompt.messageTexts(), (QStringList{"Недопустимый номер карты.", "Недопустимый номер карты.",
                                                 "Выбранная карта не входит в текущий контекст."}));
  QCOMPARE(b.cards->goToCard(4), 4);
  QCOMPARE(b.cards->currentCard(), 4);
}

void CardModelTest::emptySelectionShowsNoCard() {
  CardBench b;
  QVERIFY(b.reg.build());
  b.reg.addCard({{6, "Иванов"}, {9, "Мужской"}});
  ComPtr<IKSContextManager> contexts;
  b.reg.matrix(1)->GetContextManager(contexts.Put());
  QCOMPARE(contexts->AddContextToCurrent(3, CMF_INCURRENT_AND, nullptr), S_OK);
  b.make();
  b.cards->buildSheets(true, true);
  QCOMPARE(b.cards->currentCard(), 0);
  // The number text stays "1" although no card is current. The "0" seen in
  // automaticCardOfAnEmptyRegister belongs to a register without cards.
  QCOMPARE(b.cards->numberText(), QStringLiteral("1"));
  CardSheet& sheet = b.cards->sheet(0);
  const int row = RowOf(sheet, 6);
  QVERIFY(sheet.row(row).text.isEmpty());
  QVERIFY(!sheet.canEdit(row));
  // With no current card the store is refused; it must not fall through to card 1, whose surname
  // is read from the register to prove it.
  QVERIFY(!sheet.store(row, QStringLiteral("Петров")));
  QCOMPARE(b.reg.text(1, 6), QStringLiteral("Иванов"));
}

void CardModelTest::duplicateCardIsNotLeft() {
  CardBench b;
  QVERIFY(b.reg.build());
  // Cards 1 and 2 agree in surname, first name, patronymic and birth date. Opening card 2 is still
  // possible, because nothing has been edited yet.
  for (int i = 0; i < 2; ++i) b.reg.addCard({{6, "Иванов"}, {7, "Иван"}, {8, "Иванович"}, {10, "01.01.1950"}});
  b.reg.addCard({{6, "Другой"}});
  b.make();
  b.cards->buildSheets(true, true);
  QCOMPARE(b.cards->goToCard(2), 2);
  // The mark belongs to the card: an edit on the first sheet is tested when
  // the card is left from another sheet.
  CardSheet& general = b.cards->sheet(0);
  // The stored text is the one the cell already holds, yet the store counts as an edit and makes
  // the duplicate test due.
  QVERIFY(general.store(RowOf(general, 7), QStringLiteral("Иван")));
  QVERIFY(b.cards->switchSheet(2));
  QCOMPARE(b.cards->nextCard(), -1);
  QCOMPARE(b.cards->currentCard(), 2);
  QCOMPARE(b.prompt.messageTexts().last(),
           QStringLiteral("Пациент уже занесен в базу данных (карта №1).\nИзмените ФИО или дату рождения или "
                          "удалите документ."));
  // Adding a card is held back by the same duplicate but says so in its own words, and the
  // register stays at 3 cards.
  b.cards->addCard();
  QCOMPARE(b.reg.cards(), 3);
  QVERIFY(
      b.prompt.messageTexts().last().startsWith(QStringLiteral("Пациент  уже занесен в базу данных под номером 1")));
  // With another first name card 2 no longer repeats card 1, so the same move now reaches card 3.
  QVERIFY(general.store(RowOf(general, 7), QStringLiteral("Пётр")));
  QCOMPARE(b.cards->nextCard(), 3);
}

// A multi-valued cell takes its whole list in one call: a list the
// register refuses leaves the cell as it was.
void CardModelTest::multiValuedCellIsStoredWhole() {
  CardBench b;
  QVERIFY(b.reg.build());
  b.reg.addCard({{6, "Иванов"}});
  b.make();
  b.cards->buildSheets(true, true);
  ComPtr<IKSVariable> causes = b.reg.variable(1, RegisterCodes::PAT_DEATH_CONTRIBUTING);
  // The cell holds value codes while its text shows positions in the dictionary; this turns a
  // position into the code that StoreCellCodes expects.
  const auto code = [&](int position) { return card_entry::PositionToValueCode(causes.Get(), position); };
  QCOMPARE(card_entry::StoreCellCodes(causes.Get(), 1, {code(1), code(3)}), S_OK);
  // The positions are joined with the blank before the comma, "1 ,3", and the comparison depends
  // on that exact form.
  QCOMPARE(b.reg.text(1, RegisterCodes::PAT_DEATH_CONTRIBUTING), QStringLiteral("1 ,3"));
  // A code the dictionary lacks after a good one: nothing of the list stays.
  QVERIFY(card_entry::StoreCellCodes(causes.Get(), 1, {code(2), 9999}) != S_OK);
  QCOMPARE(b.reg.text(1, RegisterCodes::PAT_DEATH_CONTRIBUTING), QStringLiteral("1 ,3"));
  QCOMPARE(card_entry::StoreCellCodes(causes.Get(), 1, {code(2), code(4), code(5)}), S_OK);
  _variant_t stored;
  causes->GetData(1, &stored);
  // The list comes back as one array in the variant, here with the 3 codes of positions 2, 4 and
  // 5. The type is compared with VT_ARRAY alone, with no element type added.
  QCOMPARE(int(stored.vt), int(VT_ARRAY));
  QCOMPARE(int(SafeArrayCount(stored.parray)), 3);
  // An empty list is a valid store that clears the cell, not an error.
  QCOMPARE(card_entry::StoreCellCodes(causes.Get(), 1, {}), S_OK);
  QVERIFY(b.reg.text(1, RegisterCodes::PAT_DEATH_CONTRIBUTING).isEmpty());

  // The sheet stores the ticked positions the same way.
  CardSheet* sheet = nullptr;
  // Stops at the first sheet that holds the indicator. The pointer stays null when none does, so
  // it is checked before it is used.
  for (int i = 0; i < b.cards->sheetCount() && !sheet; ++i)
    if (RowOf(b.cards->sheet(i), RegisterCodes::PAT_DEATH_CONTRIBUTING) >= 0) sheet = &b.cards->sheet(i);
  QVERIFY(sheet);
  const int r = RowOf(*sheet, RegisterCodes::PAT_DEATH_CONTRIBUTING);
  // The argument has the same form as the row's text, blank before the comma included.
  QVERIFY(sheet->applyPositions(r, QStringLiteral("2 ,5")));
  QCOMPARE(sheet->row(r).text, QStringLiteral("2 ,5"));
  QCOMPARE(b.reg.text(1, RegisterCodes::PAT_DEATH_CONTRIBUTING), QStringLiteral("2 ,5"));
}

// A store the server refuses with a code of its own (here an indicator
// removed from the register under the sheet) says what the server said.
void CardModelTest::serverFailureReadsTheServersText() {
  CardBench b;
  QVERIFY(b.reg.build());
  b.reg.addCard({{6, "Иванов"}, {16, "ул. Ленина"}});
  b.make();
  b.cards->buildSheets(true, true);
  CardSheet& sheet = b.cards->sheet(0);
  const int r = RowOf(sheet, 16);
  // The indicator goes after the sheets are built, so its row still exists and the store gets as
  // far as the server before it fails.
  QCOMPARE(b.reg.matrix(1)->RemoveVariable(16), S_OK);
  QVERIFY(!sheet.chooseValue(r, QStringLiteral("ул. Мира")));
  // The message joins the indicator's name, which is still known after the removal, with the
  // server's own text after the colon.
  QCOMPARE(b.prompt.messageTexts(),
           QStringList{"Значение показателя Улица, дом, корпус, квартира не записано: Нет родительского объекта"});
  QCOMPARE(sheet.lastError(), b.prompt.messageTexts().front());
}

void CardModelTest::mandatoryCheckGuardsTheMove() {
  CardBench b;
  QVERIFY(b.reg.build());
  b.reg.addCard({});
  b.reg.addCard({{6, "Полный"}});
  StrictChecks checks;
  checks.missingCard = 1;
  b.make(&checks);
  b.cards->buildSheets(true, true);
  // Looking at a card checks nothing; an edit makes the check due.
  QCOMPARE(b.cards->nextCard(), 2);
  QCOMPARE(checks.asked, 0);
  QCOMPARE(b.cards->firstCard(), 1);
  CardSheet& sheet = b.cards->sheet(0);
  // The address does not supply the missing surname. It just marks the card as edited, so that
  // leaving it is checked.
  QVERIFY(sheet.store(RowOf(sheet, 16), QStringLiteral("ул. Мира")));
  QCOMPARE(b.cards->nextCard(), -1);  // "Заполнить"
  QCOMPARE(checks.asked, 1);
  QCOMPARE(b.cards->currentCard(), 1);
  checks.fill = false;  // "Пропустить"
  // Card 1 is as incomplete as before; the answer alone now lets the move through.
  QCOMPARE(b.cards->nextCard(), 2);
}

void CardModelTest::newCardIsComplete() {
  CardBench b;
  QVERIFY(b.reg.build());
  b.reg.addCard({{6, "Первый"}});
  // The defaults are set before make and end up in codes 1 and 2 of the new card. The empty
  // subject leaves code 13 empty.
  b.settings.defOrgName = QStringLiteral("Поликлиника №1");
  b.settings.defOKPO = QStringLiteral("12345678");
  b.settings.defFSubject = QString();
  b.make();
  b.cards->buildSheets(true, true);
  b.cards->addCard();
  QCOMPARE(b.reg.cards(), 2);
  QCOMPARE(b.cards->currentCard(), 2);
  QCOMPARE(b.numbersAsked, QStringList{"2:-1"});
  QCOMPARE(b.reg.text(2, 5), QStringLiteral("00000000000-2"));
  QCOMPARE(b.reg.text(2, 1), QStringLiteral("Поликлиника №1"));
  QCOMPARE(b.reg.text(2, 2), QStringLiteral("12345678"));
  // The expected date is a constant, so the bench has to hand the controller that day and not the
  // clock's.
  QCOMPARE(b.reg.text(2, 4), QStringLiteral("15.06.2024"));
  QVERIFY(b.reg.text(2, 13).isEmpty());
  // Its first yearly record holds the last year of the period.
  ComPtr<IKSVariable> dynamics = b.reg.variable(1, 25);
  com::LONG links = 0;
  dynamics->GetDataCount(2, &links);
  QCOMPARE(links, 1);
  _variant_t ref;
  dynamics->GetDataByIndex(2, 1, &ref);
  _variant_t year;
  b.reg.variable(2, 1)->GetData(ref.lVal, &year);
  QCOMPARE(year.lVal, 2024);
  QCOMPARE(b.cards->counterText(), QStringLiteral("Количество карт: 2"));
  QCOMPARE(b.cards->numberText(), QStringLiteral("2"));
  // While the new card misses mandatory data no further card is added.
  StrictChecks checks;
  checks.missingCard = 2;
  // The rules are exchanged on the living controller. Card 2 now counts as incomplete, so the next
  // addCard stops before a record is made and the count stays at 2.
  b.cards->setChecks(&checks);
  b.cards->addCard();
  QCOMPARE(b.reg.cards(), 2);
  QVERIFY(b.prompt.messageTexts().last().startsWith(QStringLiteral("Заполните обязательные показатели")));
}

void CardModelTest::deletingTheOnlyCardLeavesANewOne_data() {
  // All the rows may delete; replaced is true where the rights also allow adding.
  QTest::addColumn<int>("rights");
  QTest::addColumn<bool>("replaced");
  QTest::newRow("administrator") << 0 << true;
  QTest::newRow("input and correction") << int(shell::RIGHTS_INPUT | shell::RIGHTS_CORRECT) << true;
  // Without the input rights no card is made: the register is left empty.
  QTest::newRow("correction") << int(shell::RIGHTS_CORRECT) << false;
  QTest::newRow("correction and view") << int(shell::RIGHTS_CORRECT | shell::RIGHTS_VIEW) << false;
}

void CardModelTest::deletingTheOnlyCardLeavesANewOne() {
  QFETCH(int, rights);
  QFETCH(bool, replaced);
  CardBench b;
  QVERIFY(b.reg.build());
  b.reg.addCard({{6, "Единственный"}});
  b.rights = rights;
  b.make();
  b.cards->buildSheets(true, true);
  // The refusal is tried first: the question is asked, but the card and its surname stay.
  b.prompt.answers = {toolkit::Answer::Cancel};
  b.cards->deleteCard();
  QCOMPARE(b.reg.text(1, 6), QStringLiteral("Единственный"));
  b.prompt.answers = {toolkit::Answer::Ok};
  b.cards->deleteCard();
  QCOMPARE(b.prompt.questions.last(), QStringLiteral("Эта операция удалит текущую карту."));
  QVERIFY2(b.prompt.messages.empty(), qPrintable(b.prompt.messageTexts().join('|')));
  if (replaced) {
    QCOMPARE(b.reg.cards(), 1);
    // The register holds 1 card before and after, so the empty surname is what tells the new card
    // from the deleted one.
    QVERIFY(b.reg.text(1, 6).isEmpty());
    QCOMPARE(b.numbersAsked, QStringList{"1:1"});
    QCOMPARE(b.cards->currentCard(), 1);
  } else {
    QCOMPARE(b.reg.cards(), 0);
    QVERIFY(b.numbersAsked.isEmpty());
    QCOMPARE(b.cards->currentCard(), 0);
    QCOMPARE(b.cards->numberText(), QStringLiteral("0"));
    // Correction rights allow a store into an existing card, but with no card left there is
    // nothing to store into.
    QVERIFY(!b.cards->mayStore());
    QVERIFY(!b.cards->sheet(0).canEdit(RowOf(b.cards->sheet(0), 6)));
    QVERIFY(!b.cards->autoCard());
    // Leaving and coming back makes no automatic card either.
    b.cards->viewHidden();
    b.cards->viewShown();
    QCOMPARE(b.reg.cards(), 0);
  }
}

void CardModelTest::deleteAllCardsOfTheSelection() {
  CardBench b;
  QVERIFY(b.reg.build());
  for (const char* sex : {"Женский", "Мужской", "Женский"}) b.reg.addCard({{9, QString::fromUtf8(sex)}});
  ComPtr<IKSContextManager> contexts;
  b.reg.matrix(1)->GetContextManager(contexts.Put());
  QCOMPARE(contexts->AddContextToCurrent(3, CMF_INCURRENT_AND, nullptr), S_OK);
  b.make();
  b.cards->buildSheets(true, true);
  // One answer covers the whole selection; the question is not repeated for each card.
  b.prompt.answers = {toolkit::Answer::Ok};
  b.cards->deleteAllCards();
  QCOMPARE(b.prompt.questions, QStringList{"Эта операция удалит все карты текущей выборки."});
  QCOMPARE(b.reg.cards(), 1);
  // Cards 1 and 3 matched and are gone, so the former card 2 has moved up to number 1.
  QCOMPARE(b.reg.text(1, 9), QStringLiteral("Мужской"));
  QCOMPARE(b.cards->counterText(), QStringLiteral("Количество карт: 1"));
  // The selection returns to the observation period alone.
  com::LONG in = 0;
  contexts->IsContextInCurrent(3, &in);
  QCOMPARE(in, 0);
  contexts->IsContextInCurrent(1, &in);
  QVERIFY(in != 0);
  QVERIFY(std::count(b.hints.begin(), b.hints.end(), unsigned(shell::HINT_CURRENT_SELECTION)) == 1);
}

void CardModelTest::territoryKeepsTheRunningNumber() {
  CardBench b;
  QVERIFY(b.reg.build());
  // The running number 7 differs from the card's number 1, so a number rebuilt from the card would
  // end in -1 and be noticed.
  b.reg.addCard({{5, "11111111111-7"}});
  b.make();
  b.cards->buildSheets(true, true);
  CardSheet& sheet = b.cards->sheet(0);
  QVERIFY(sheet.store(RowOf(sheet, 13), QStringLiteral("Область")));
  QCOMPARE(b.reg.text(1, 5), QStringLiteral("00000000000-7"));
  // The row is locked against the user, but its text still has to follow the change made through
  // code 13.
  QCOMPARE(sheet.row(RowOf(sheet, 5)).text, QStringLiteral("00000000000-7"));
}

void CardModelTest::residenceFromTheDictionaries() {
  CardBench b;
  QVERIFY(b.reg.build());
  b.reg.addCard({{5, "11111111111-4"}, {6, "Иванов"}, {1, "Больница"}});
  // The dictionaries: matrix 1 with the place-of-residence indicators and a
  // name of its own under code 1 (never copied).
  ComPtr<IKSDataset> helpers;
  QCOMPARE(b.reg.session->AddDataset(nullptr, helpers.Put()), S_OK);
  com::LONG m = 1;
  ComPtr<IKSMatrix> places;
  QCOMPARE(helpers->AddMatrix(&m, ks_client::Bstr(u"Места"), places.Put()), S_OK);
  for (com::LONG code : {1, 13, 14, 15}) {
    com::LONG c = code;
    ComPtr<IKSVariable> v;
    QCOMPARE(places->AddVariable(&c, VT_SELECT | VT_STRING, ks_client::Bstr(u"п"), v.Put()), S_OK);
    QCOMPARE(c, code);
  }
  // Record 1 stays blank and the texts go into record 2, so a copy from the wrong record would
  // bring empty cells.
  places->AddNewRecord();
  places->AddNewRecord();
  const std::pair<com::LONG, const char*> texts[] = {
      {1, "Чужое"}, {13, "Тверская область"}, {14, "Тверь"}, {15, "Заволжский"}};
  for (const auto& [code, text] : texts) {
    ComPtr<IKSVariable> v;
    places->GetVariable(code, v.Put());
    QCOMPARE(card_entry::StoreCellText(v.Get(), 2, QString::fromUtf8(text)), S_OK);
  }
  // Stays at -1 until the picker runs, and then holds the code of the indicator it was opened for.
  com::LONG asked = -1;
  {
    // The bench's host with the dictionaries and a picker that chooses
    // record 2.
    CardBench& bb = b;
    // This host takes the place of the one make would set up. Its lambdas refer to the bench,
    // helpers and asked, which are declared outside the block because they are used after it ends.
    card_entry::CardHost h;
    h.dataset = [&bb]() -> IKSDataset* { return bb.reg.dataset.Get(); };
    h.rights = [&bb] { return bb.rights; };
    h.registrationNumber = [](com::LONG card, int, const document::CardRegion*) {
      return QStringLiteral("22222222222-%1").arg(card);
    };
    h.helpers = [&helpers]() -> IKSDataset* { return helpers.Get(); };
    h.pickRecord = [&asked](IKSMatrix*, IKSVariable* indicator) {
      indicator->GetCode(&asked);
      return com::LONG(2);
    };
    b.cards = std::make_unique<card_entry::CardController>(b.prompt, std::move(h));
  }
  b.cards->buildSheets(true, true);
  CardSheet& sheet = b.cards->sheet(0);
  QVERIFY(!b.cards->canPickFromDictionary(RowOf(sheet, 6)));
  // Code 1 exists in the dictionary matrix, so finding the code there is not enough: the indicator
  // must also belong to the place of residence. Code 6 fails already because the matrix lacks it.
  QVERIFY(!b.cards->canPickFromDictionary(RowOf(sheet, 1)));
  QVERIFY(b.cards->canPickFromDictionary(RowOf(sheet, 14)));
  // Picking at code 14 fills 13, 14 and 15 together from the chosen record, so the three stay
  // consistent.
  QVERIFY(b.cards->pickFromDictionary(RowOf(sheet, 14)));
  QCOMPARE(asked, 14);
  QCOMPARE(b.reg.text(1, 13), QStringLiteral("Тверская область"));
  QCOMPARE(b.reg.text(1, 14), QStringLiteral("Тверь"));
  QCOMPARE(b.reg.text(1, 15), QStringLiteral("Заволжский"));
  QCOMPARE(sheet.row(RowOf(sheet, 14)).text, QStringLiteral("Тверь"));
  // Nothing else of the record is copied; the number takes the territory
  // and keeps its running number.
  QCOMPARE(b.reg.text(1, 1), QStringLiteral("Больница"));
  QCOMPARE(b.reg.text(1, 6), QStringLiteral("Иванов"));
  // The suffix 4 comes from the stored number 11111111111-4 and not from the card, which is number
  // 1.
  QCOMPARE(b.reg.text(1, 5), QStringLiteral("22222222222-4"));
  // Users who only look are offered nothing.
  b.rights = shell::RIGHTS_VIEW;
  // The host's lambda reads the bench's rights on each call, so the change counts without building
  // the sheets again.
  QVERIFY(!b.cards->canPickFromDictionary(RowOf(sheet, 14)));
  // The dictionaries were added to the session by hand, so they are taken out by hand while
  // session and dataset are both alive.
  b.reg.session->RemoveDataset(helpers.Get());
}

QTEST_GUILESS_MAIN(CardModelTest)
#include "model_test.moc"
