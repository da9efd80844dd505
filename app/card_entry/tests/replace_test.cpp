// Find and replace: the search formula as a table (compiled by the real
// server), the search against a direct scan, and replace-all as a table
// against direct counts: dictionary texts (a new value joins the dictionary),
// "5" to "05", an empty replacement, an empty find text, doubles with "," and
// ".", vector records shared by several years, and an abort.
#include <QTimer>
#include <QtTest>

#include "card_entry/find_replace.h"
#include "card_entry/find_replace_dialog.h"
#include "card_entry/card_view.h"
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include "card_fixture.h"
#include "ks_client/snapshots.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_results.h"
#include "toolkit/progress_controller.h"

using namespace card_entry;

namespace {

// A vector record of matrix `m` (linked by variable `linkCode` of matrix 2)
// with the given texts for the yearly record.
void AddEntry(CardRegister& reg, com::LONG yearly, com::LONG m, com::LONG linkCode,
              std::initializer_list<std::pair<com::LONG, QString>> values) {
  ComPtr<IKSRecord> r;
  reg.matrix(m)->CreateRecord(r.Put());
  for (const auto& [code, text] : values) {
    ComPtr<IKSVariable> v;
    r->GetVariable(code, v.Put());
    com::LONG type = 0;
    v->GetType(&type);
    // Variables with the 0x200 bit, such as the 0x208 rows of the formula table below, take the
    // text itself through SetDataByValue; the others take a value already converted to their type.
    // The result of ValueOfText is dereferenced without a check, so a caller must pass text that
    // parses for the type.
    if (type & 0x200)
      r->SetDataByValue(code, TextVariant(text));
    else
      r->SetData(code, *ValueOfText(type, text));
  }
  // Linking comes last, when the record has all its values, because years with equal values share
  // one record: cards 1 and 4 both link "Лекарев" with phone "5" for 2022.
  reg.variable(2, linkCode)->SetVectorRecord(yearly, r.Get());
}

// The texts of variable `code` of matrix `m` over every vector record linked
// by the yearly records of card `card`.
QStringList EntryTexts(CardRegister& reg, com::LONG card, com::LONG m, com::LONG linkCode, com::LONG code) {
  // Walks from the card to its years and from each year to its entries, with positions counted
  // from 1. A record shared by several years is listed once per link, so counts taken from this
  // list are counts of links, the unit the tests expect in `changed`.
  QStringList out;
  ComPtr<IKSVariable> years = reg.variable(1, 25), link = reg.variable(2, linkCode), v = reg.variable(m, code);
  com::LONG n = 0;
  years->GetDataCount(card, &n);
  for (com::LONG j = 1; j <= n; ++j) {
    _variant_t y;
    years->GetDataByIndex(card, j, &y);
    com::LONG k = 0;
    link->GetDataCount(y.lVal, &k);
    for (com::LONG i = 1; i <= k; ++i) {
      _variant_t e;
      link->GetDataByIndex(y.lVal, i, &e);
      out << CellText(v.Get(), e.lVal);
    }
  }
  return out;
}

// A register of 40 cards: surnames from a short list, phones, diagnosis
// years, and per card one or two yearly records with a doctor (shared
// records: the doctors repeat) and a laboratory value.
void Fill(CardRegister& reg) {
  // With c % 4 as the index, each surname falls to ten of the 40 cards: card 4 is "Иванов" with
  // phone "5", card 1 "Петров" with "05". The dialog test relies on card 2 being the first
  // "Сидоров".
  const QStringList surnames = {"Иванов", "Петров", "Сидоров", "Кузнецов"};
  const QStringList doctors = {"Врачев", "Лекарев", "Докторов"};
  const QStringList phones = {"5", "05", "15", ""};
  const QStringList hba = {"5,5", "6.5", "5.50", "7"};
  for (int c = 1; c <= 40; ++c) {
    QList<std::pair<com::LONG, QString>> values = {{6, surnames[c % 4]}, {17, QString::number(1990 + c % 5)}};
    const com::LONG card = reg.addCard({{6, surnames[c % 4]}, {17, QString::number(1990 + c % 5)}});
    // Cards with c % 4 == 3 skip the store and keep an unfilled phone; these ten are what the
    // "fill empty" row finds.
    if (!phones[c % 4].isEmpty()) card_entry::StoreCellText(reg.variable(1, 12).Get(), card, phones[c % 4]);
    // Odd cards get 2022 and 2023, even cards only 2022, 60 yearly records in all. The doctor
    // index moves by one between the years, so no card holds the same doctor twice: card 1 has
    // "Лекарев", then "Докторов".
    for (int y = 0; y < 1 + c % 2; ++y) {
      const com::LONG yearly = reg.addYearRecord(card, 2022 + y);
      AddEntry(reg, yearly, 3, 2, {{2, doctors[(c + y) % 3]}, {3, c % 3 ? "5" : "7"}});
      AddEntry(reg, yearly, 6, 5, {{2, hba[(c + y) % 4]}});
    }
  }
}

// The bench over the register of Fill, with its sheets built; false when the
// register cannot be built.
bool Prepare(CardBench& b) {
  if (!b.reg.build()) return false;
  b.make();
  // Filling stands between make and buildSheets, so the sheets are built over a register that
  // already holds its cards.
  Fill(b.reg);
  b.cards->buildSheets(true, true);
  return true;
}

// Compares the whole displayed text, so "5" counts neither "05" nor "15"; an empty text counts the
// cards where the variable is unfilled.
long CountCards(CardRegister& reg, com::LONG code, const QString& text) {
  long n = 0;
  for (com::LONG c = 1; c <= reg.cards(); ++c) n += reg.text(c, code) == text;
  return n;
}

// Sums links over every card, whether or not the card is in the current selection, so a record
// shared by three years counts three times.
long CountEntries(CardRegister& reg, com::LONG m, com::LONG linkCode, com::LONG code, const QString& text) {
  long n = 0;
  for (com::LONG c = 1; c <= reg.cards(); ++c) n += EntryTexts(reg, c, m, linkCode, code).count(text);
  return n;
}

}  // namespace

// Tests that replace values each build a register of their own, so their changes can't reach
// another test. The member register serves only the formula tests, which need its schema to
// compile against and no cards.
class ReplaceTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(reg.build()); }
  void searchFormulas_data();
  void searchFormulas();
  void hostileFindTexts();
  void findMatchesADirectScan();
  void replaceAllInCards_data();
  void replaceAllInCards();
  void sameValueDoesNothing();
  void replaceAllInSharedVectorRecords();
  void replaceAllDoubles_data();
  void replaceAllDoubles();
  void replaceInTheShownField();
  void abortKeepsWhatWasReplaced();
  void dialogEnablesReplaceAfterAFind();

 private:
  CardRegister reg;
};

void ReplaceTest::searchFormulas_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<int>("type");
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("expected");
  // A blank find text searches for unfilled values, written {#}. The single space here shows that
  // the text is trimmed before it is judged empty.
  QTest::newRow("empty") << "6" << 0x208 << " " << 0 << "@6{#}";
  QTest::newRow("empty vector") << "25.2.2" << 0x208 << "" << 0 << "@25.2.2{#}";
  // For dictionary variables the formula carries the code of the value, not its text: "Иванов"
  // with code 7 gives @6{7}.
  QTest::newRow("code") << "6" << 0x208 << "Иванов" << 7 << "@6{7}";
  QTest::newRow("code vector") << "25.2.2" << 0x208 << "Врачев" << 2 << "@25.2.2{2}";
  QTest::newRow("text") << "12" << 0x8 << "22-33" << 0 << "@12{\"22-33\"}";
  QTest::newRow("date") << "10" << 0x4 << "01.02.1950" << 0 << "@10{\"01.02.1950\"}";
  QTest::newRow("long") << "17" << 0x1 << " 1990 " << 0 << "@17{1990}";
  // The number is parsed and written anew, so "05" and "5" give the same search.
  QTest::newRow("long 05") << "17" << 0x1 << "05" << 0 << "@17{5}";
  // A negative number is written as a subtraction inside a comparison, (0-5), instead of going
  // into the braces like the other longs.
  QTest::newRow("negative") << "17" << 0x1 << "-5" << 0 << "(@17=(0-5))";
  // Doubles are compared with "=", and each step of the path becomes a nested level: 25.5.2 turns
  // into @25, @5 and @2. The formula takes a decimal point even where the user typed a comma.
  QTest::newRow("double comma") << "25.5.2" << 0x2 << "5,5" << 0 << "(@25(@5(@2=5.5)))";
  QTest::newRow("double point") << "25.5.2" << 0x2 << "6.5" << 0 << "(@25(@5(@2=6.5)))";
}

void ReplaceTest::searchFormulas() {
  QFETCH(QString, path);
  QFETCH(int, type);
  QFETCH(QString, text);
  QFETCH(int, code);
  QFETCH(QString, expected);
  BuiltFormula built = FindReplaceFormula(path, type, text, code);
  QVERIFY2(built.ok(), qPrintable(built.error));
  QCOMPARE(built.formula, expected);
  // Comparing strings alone would accept a formula the server can't parse, so each expected text
  // is also compiled against the card matrix.
  const HRESULT hr = Compile(reg.matrix(1).Get(), built.formula);
  QVERIFY2(hr == S_OK, qPrintable(QStringLiteral("%1 -> 0x%2").arg(built.formula).arg(hr, 0, 16)));
}

// Find texts that would change the structure of the formula, or don't parse for the type, must
// give an error and no formula. Pasted in as it stands, the first text would read
// @12{"a"}|@6{#}|@12{""}, three conditions in place of one.
void ReplaceTest::hostileFindTexts() {
  for (const auto& [type, text] : std::vector<std::pair<int, QString>>{{0x8, "a\"}|@6{#}|@12{\""},
                                                                       {0x4, "\"01.01.2000"},
                                                                       {0x1, "1}|@6{#"},
                                                                       {0x1, "1,5"},
                                                                       {0x2, "5)|(@6{#}"},
                                                                       {0x4, "завтра"}}) {
    BuiltFormula built = FindReplaceFormula("12", type, text, 0);
    QVERIFY2(!built.ok(), qPrintable(text + " -> " + built.formula));
  }
  // The path goes into the formula as well, so it has to be checked like the text.
  QVERIFY(!FindReplaceFormula("12}|@6{#", 0x8, "x", 0).ok());
  // Code 0 with a non-blank dictionary text means that the dictionary lacks the text. No card can
  // hold it, so the user gets the "nothing found" message instead of a formula.
  QCOMPARE(FindReplaceFormula("6", 0x208, "нет такого", 0).error, QStringLiteral("Документов не найдено."));
}

void ReplaceTest::findMatchesADirectScan() {
  CardBench b;
  QVERIFY(Prepare(b));
  // Cards with the doctor "Докторов" in some year, by a direct scan.
  std::vector<com::LONG> expected;
  for (com::LONG c = 1; c <= b.reg.cards(); ++c)
    if (EntryTexts(b.reg, c, 3, 2, 2).contains("Докторов")) expected.push_back(c);
  QVERIFY(expected.size() > 3);
  std::vector<com::LONG> found;
  {
    // The finder lives only in this block, so the context count below is taken after its
    // destruction and shows whether a search condition stayed behind in the selection.
    FindReplacer finder(*b.cards, {});
    b.prompt.answers = {toolkit::Answer::No};
    while (finder.find(b.reg.variable(3, 2).Get(), "Докторов")) {
      QVERIFY(finder.canReplace());
      // Two guards keep a search that doesn't advance from looping forever: the same card twice
      // running, and more than 50 hits where only 40 cards exist.
      if (!found.empty() && found.back() == b.cards->currentCard()) break;
      found.push_back(b.cards->currentCard());
      if (found.size() > 50) break;
    }
  }
  QCOMPARE(found, expected);
  ComPtr<IKSContextManager> cm;
  b.reg.matrix(1)->GetContextManager(cm.Put());
  com::LONG in = 0;
  cm->GetContextCountInCurrent(&in);
  QCOMPARE(in, 0);
}

void ReplaceTest::replaceAllInCards_data() {
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("find");
  QTest::addColumn<QString>("replacement");
  QTest::addColumn<QString>("question");
  QTest::newRow("dictionary, new value") << 6 << "Иванов" << "Смирнов"
                                         << "Вы действительно хотите заменить в показателе \"Фамилия\" все значения "
                                            "\"Иванов\" на значение \"Смирнов\" ?";
  QTest::newRow("dictionary, existing") << 6 << "Петров" << "Сидоров" << "";
  QTest::newRow("text 5 to 05") << 12 << "5" << "05" << "";
  QTest::newRow("text 05 to 5") << 12 << "05" << "5" << "";
  QTest::newRow("erase") << 6 << "Кузнецов" << ""
                         << "Вы действительно хотите стереть в показателе \"Фамилия\" все значения \"Кузнецов\" ?";
  QTest::newRow("fill empty") << 12 << "" << "000"
                              << "Вы действительно хотите заменить в показателе \"Телефон\" все незаполненные "
                                 "значения на значение \"000\" ?";
  QTest::newRow("long") << 17 << "1992" << "1999" << "";
}

void ReplaceTest::replaceAllInCards() {
  QFETCH(int, code);
  QFETCH(QString, find);
  QFETCH(QString, replacement);
  QFETCH(QString, question);
  CardBench b;
  QVERIFY(Prepare(b));
  // Both counts must be taken before the replacement. For "Петров" to "Сидоров" they are 10 and
  // 10, so afterwards "Сидоров" must stand at 20.
  const long before = CountCards(b.reg, code, find);
  const long targetBefore = replacement.isEmpty() ? 0 : CountCards(b.reg, code, replacement);
  QVERIFY(before > 0);
  FindReplacer replacer(*b.cards, {});
  b.prompt.answers = {toolkit::Answer::Yes};
  ReplaceAllResult result = replacer.replaceAll(b.reg.variable(1, code).Get(), find, replacement);
  QVERIFY(result.ran);
  QVERIFY(!result.aborted);
  QCOMPARE(result.changed, before);
  // Only rows that give a question check its wording; the erase and fill-empty rows have wordings
  // of their own.
  if (!question.isEmpty()) QCOMPARE(b.prompt.questions.first(), question);
  QCOMPARE(b.prompt.messageTexts().last(), QStringLiteral("Замена произведена. Изменено %1 документов.").arg(before));
  QCOMPARE(CountCards(b.reg, code, find), 0);
  if (!replacement.isEmpty()) QCOMPARE(CountCards(b.reg, code, replacement), targetBefore + before);
  if (code == 6 && !replacement.isEmpty()) {
    com::LONG c = 0;
    // A replacement text the dictionary didn't have must now be found there under a positive code.
    b.reg.variable(1, 6)->FindValue(TextVariant(replacement), &c);
    QVERIFY(c > 0);
  }
}

void ReplaceTest::sameValueDoesNothing() {
  CardBench b;
  QVERIFY(Prepare(b));
  FindReplacer replacer(*b.cards, {});
  b.prompt.answers = {toolkit::Answer::Yes};
  // The same number written twice ways: the same value, nothing to do; the
  // user still learns that no value was replaced.
  const long years = CountCards(b.reg, 17, "1991");
  QVERIFY(years > 0);
  const QString none = QStringLiteral("Замена произведена. Изменено 0 документов.");
  ReplaceAllResult result = replacer.replaceAll(b.reg.variable(1, 17).Get(), "1991", "01991");
  QVERIFY(!result.ran);
  QCOMPARE(result.changed, 0L);
  // The scripted Yes is left unused: equal values are recognised before the user is asked
  // anything.
  QVERIFY(b.prompt.questions.isEmpty());
  QCOMPARE(b.prompt.messageTexts(), QStringList{none});
  QCOMPARE(CountCards(b.reg, 17, "1991"), years);
  result = replacer.replaceAll(b.reg.variable(1, 6).Get(), "Петров", "Петров");
  QVERIFY(!result.ran);
  QCOMPARE(b.prompt.messageTexts(), (QStringList{none, none}));
}

void ReplaceTest::replaceAllInSharedVectorRecords() {
  CardBench b;
  QVERIFY(Prepare(b));
  // Card 1 leaves the selection: its doctors stay as they are.
  ComPtr<IKSContextManager> cm;
  b.reg.matrix(1)->GetContextManager(cm.Put());
  com::LONG code = 0;
  // The condition keeps cards whose surname is unfilled or whose variable 17 is not 1991. Every
  // card has a surname, so the eight cards with c % 5 == 1 drop out: 1, 6, 11 and so on to 36.
  QCOMPARE(cm->AddContext(&code, ks_client::Bstr(u"без первой"), ks_client::Bstr(u"@6{#} | ^@17{1991}"), nullptr),
           S_OK);
  QCOMPARE(cm->AddContextToCurrent(code, CMF_INCURRENT_AND, nullptr), S_OK);
  const QStringList keptCard = EntryTexts(b.reg, 1, 3, 2, 2);
  long expected = 0;
  for (com::LONG c = 1; c <= b.reg.cards(); ++c)
    if (b.reg.text(c, 17) != "1991") expected += EntryTexts(b.reg, c, 3, 2, 2).count("Лекарев");
  QVERIFY(expected > 0);
  // Makes sure the old value also occurs outside the selection; otherwise the checks that those
  // cards stay unchanged would prove nothing.
  QVERIFY(keptCard.contains("Лекарев") || EntryTexts(b.reg, 6, 3, 2, 2).contains("Лекарев"));
  FindReplacer replacer(*b.cards, {});
  b.prompt.answers = {toolkit::Answer::Yes};
  ReplaceAllResult result = replacer.replaceAll(b.reg.variable(3, 2).Get(), "Лекарев", "Новиков");
  QCOMPARE(result.changed, expected);
  for (com::LONG c = 1; c <= b.reg.cards(); ++c) {
    const QStringList texts = EntryTexts(b.reg, c, 3, 2, 2);
    if (b.reg.text(c, 17) == "1991") {
      QVERIFY(!texts.contains("Новиков"));
    } else {
      QVERIFY2(!texts.contains("Лекарев"), qPrintable(QString::number(c)));
    }
  }
  QCOMPARE(EntryTexts(b.reg, 1, 3, 2, 2), keptCard);
  // This count covers all cards, so a replacement that leaked through a shared record into an
  // unselected card would make it too high.
  QCOMPARE(CountEntries(b.reg, 3, 2, 2, "Новиков"), expected);
  // "5" to "05" over the phones of the doctors: ends, each link once.
  const long fives = [&] {
    long n = 0;
    for (com::LONG c = 1; c <= b.reg.cards(); ++c)
      if (b.reg.text(c, 17) != "1991") n += EntryTexts(b.reg, c, 3, 2, 3).count("5");
    return n;
  }();
  b.prompt.answers = {toolkit::Answer::Yes};
  // The new value contains the old one, so a replacement that searched again by substring would
  // never finish. Each of the 32 selected links must be changed exactly once.
  result = replacer.replaceAll(b.reg.variable(3, 3).Get(), "5", "05");
  QCOMPARE(result.changed, fives);
  cm->RemoveContext(code);
}

void ReplaceTest::replaceAllDoubles_data() {
  QTest::addColumn<QString>("find");
  QTest::addColumn<QString>("replacement");
  QTest::addColumn<QString>("shown");
  QTest::newRow("comma") << "5,5" << "6,25" << "6,25";
  QTest::newRow("point") << "5.5" << "6.25" << "6,25";
}

void ReplaceTest::replaceAllDoubles() {
  QFETCH(QString, find);
  QFETCH(QString, replacement);
  QFETCH(QString, shown);
  CardBench b;
  QVERIFY(Prepare(b));
  // "5,5" and "5.50" are one value.
  const long expected = CountEntries(b.reg, 6, 5, 2, "5,5");
  QVERIFY(expected > 0);
  const long sixes = CountEntries(b.reg, 6, 5, 2, "6,5");
  FindReplacer replacer(*b.cards, {});
  b.prompt.answers = {toolkit::Answer::Yes};
  ReplaceAllResult result = replacer.replaceAll(b.reg.variable(6, 2).Get(), find, replacement);
  QCOMPARE(result.changed, expected);
  QCOMPARE(CountEntries(b.reg, 6, 5, 2, "5,5"), 0);
  QCOMPARE(CountEntries(b.reg, 6, 5, 2, shown), expected);
  QCOMPARE(CountEntries(b.reg, 6, 5, 2, "6,5"), sixes);
}

void ReplaceTest::replaceInTheShownField() {
  CardBench b;
  QVERIFY(Prepare(b));
  // Card 2 and card 5 share the doctor record of "Докторов" (2022).
  FindReplacer replacer(*b.cards, {});
  // Without a find there is nothing to replace; canReplace turns true with a hit and false again
  // after the replacement, so each replacement needs a new find.
  QVERIFY(!replacer.canReplace());
  QVERIFY(replacer.find(b.reg.variable(3, 2).Get(), "Докторов"));
  const com::LONG card = b.cards->currentCard();
  QVERIFY(replacer.canReplace());
  QStringList others;
  for (com::LONG c = 1; c <= b.reg.cards(); ++c)
    if (c != card) others << EntryTexts(b.reg, c, 3, 2, 2);
  // At least one other card must hold the same doctor, or the comparison after the replacement
  // couldn't reveal a change made in the shared record itself.
  QVERIFY(others.contains("Докторов"));
  QVERIFY(replacer.replace(b.reg.variable(3, 2).Get(), "Докторов", "Заменов"));
  QVERIFY(!replacer.canReplace());
  QVERIFY(EntryTexts(b.reg, card, 3, 2, 2).contains("Заменов"));
  QStringList othersAfter;
  for (com::LONG c = 1; c <= b.reg.cards(); ++c)
    if (c != card) othersAfter << EntryTexts(b.reg, c, 3, 2, 2);
  QCOMPARE(othersAfter, others);
  // General data of the current card.
  const QString surname = b.reg.text(card, 6);
  // The call names the field directly and is expected to succeed although canReplace has just
  // returned false, so canReplace doesn't limit replace itself.
  QVERIFY(replacer.replace(b.reg.variable(1, 6).Get(), surname, "Другой"));
  QCOMPARE(b.reg.text(card, 6), QStringLiteral("Другой"));
}

void ReplaceTest::abortKeepsWhatWasReplaced() {
  CardBench b;
  QVERIFY(Prepare(b));
  const long all = CountCards(b.reg, 6, "Иванов");
  toolkit::ProgressController progress;
  // The timer can fire only while the replacement pumps events, so the pump interval is set to 0
  // to let ticks through during the run.
  progress.setPumpInterval(0);
  FindReplacer replacer(*b.cards, {}, &progress);
  b.prompt.answers = {toolkit::Answer::Yes};
  int steps = 0;
  // The abort keys are pressed while the fifth card is done.
  QTimer timer;
  timer.setInterval(0);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // Testing for equality requests the abort once, on the fifth tick, early enough that some of
    // the ten "Иванов" cards remain.
    if (++steps == 5) progress.requestAbort();
  });
  timer.start();
  ReplaceAllResult result = replacer.replaceAll(b.reg.variable(1, 6).Get(), "Иванов", "Смирнов");
  timer.stop();
  QVERIFY(result.aborted);
  QVERIFY(result.changed < all);
  // No card held "Смирнов" before, so its count equals the replacements made. Together with the
  // next check it shows that an abort neither loses a card nor undoes one.
  QCOMPARE(CountCards(b.reg, 6, "Смирнов"), result.changed);
  QCOMPARE(CountCards(b.reg, 6, "Иванов"), all - result.changed);
  QCOMPARE(b.prompt.messageTexts().last(), QStringLiteral("Замена прервана. Изменено %1 документов.").arg(result.changed));
}

void ReplaceTest::dialogEnablesReplaceAfterAFind() {
  CardRegister r;
  QVERIFY(r.build());
  Fill(r);
  toolkit::ScriptedPrompt prompt;
  CardView view(prompt, ViewHost(r));
  view.resize(900, 640);
  view.show();
  view.initialUpdate();
  // Declared outside the block because it has to outlive the dialog: the last find and replacement
  // texts are read from it once the dialog is gone.
  FindState kept;
  {
    FindReplaceDialog dialog(view, kept, nullptr);
    dialog.show();
    QVERIFY(!dialog.replaceButton()->isEnabled());
    QVERIFY(!dialog.replaceAllButton()->isEnabled());
    dialog.findButton()->click();
    QCOMPARE(prompt.messageTexts().last(), QStringLiteral("Не выбран показатель для поиска."));
    dialog.indicator()->setCurrentIndex(dialog.indicator()->findText(QStringLiteral("Фамилия")));
    dialog.findEdit()->setText(QStringLiteral("Сидоров"));
    dialog.replaceEdit()->setText(QStringLiteral("Орлов"));
    dialog.findButton()->click();
    QCOMPARE(view.cards().currentCard(), 2);
    QVERIFY(dialog.replaceButton()->isEnabled());
    dialog.replaceButton()->click();
    QCOMPARE(r.text(2, 6), QStringLiteral("Орлов"));
    QVERIFY(!dialog.replaceButton()->isEnabled());
    // The single replacement used up the hit, so a new find comes before Replace All. The Yes is
    // scripted only afterwards, so the finds run without an answer waiting.
    dialog.findButton()->click();
    prompt.answers = {toolkit::Answer::Yes};
    dialog.replaceAllButton()->click();
    QCOMPARE(CountCards(r, 6, "Сидоров"), 0);
    QTest::keyClick(&dialog, Qt::Key_Escape);
  }
  QCOMPARE(kept.rows[0].value, QStringLiteral("Сидоров"));
  QCOMPARE(kept.replacement, QStringLiteral("Орлов"));
  ComPtr<IKSContextManager> cm;
  r.matrix(1)->GetContextManager(cm.Put());
  com::LONG in = 0;
  cm->GetContextCountInCurrent(&in);
  // Closing the dialog must leave no search condition in the selection, or the card view would go
  // on showing only the found cards.
  QCOMPARE(in, 0);
}

QTEST_MAIN(ReplaceTest)
#include "replace_test.moc"
