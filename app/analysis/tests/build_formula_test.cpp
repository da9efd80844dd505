// BuildFormula as a table of condition sets -> formula and description; each
// formula is compiled by the real data server on a generated standard
// register, and the records it selects are compared with a count made
// directly from the generator's data. Hostile typed values either stay
// inside their quotes or are refused.
#include <QTest>
#include <functional>

#include "analysis/build_formula.h"
#include "com/bstr.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "indicators/indicator_tree.h"
#include "indicators/tests/register_fixture.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_record.h"

using namespace analysis;

namespace {

// The generated cards, as the generator wrote them (0 = empty).
struct Card {
  int sex = 0;        // 1 Мужской, 2 Женский
  int diagnosis = 0;  // indicator 17
  QString street;     // indicator 16
  int birthYear = 0;  // indicator 10: 15.06.<year>
  double hba1 = 0;    // HbA1 of the card's yearly record of 2020 (matrix 6)
};

// Four streets, three of them with characters that are operators or brackets in a formula, and an
// empty one. The empty one falls on every fifth card, 16 of the 84.
const QStringList kStreets = {"Ленина 1", "a&b|(c)", "x) | (@9{1}", "Мира ^ 3", ""};

// Every field follows from the card's index alone, so the expected counts are the same on each
// run. Card 10, for example, gets sex 2, diagnosis 1990, the street "Ленина 1", birth year 1960
// and HbA1 9.
std::vector<Card> Generate(int n) {
  std::vector<Card> cards;
  for (int i = 0; i < n; ++i) {
    Card c;
    c.sex = i % 3 == 0 ? 0 : (i % 2 ? 1 : 2);
    // Every fourth card stays empty. The others run from 1981 to 1999, so 1985 and 1990, the
    // bounds used below, both occur and test that the bounds are inclusive.
    c.diagnosis = i % 4 == 0 ? 0 : 1980 + i % 20;
    c.street = kStreets[i % kStreets.size()];
    c.birthYear = i % 7 == 0 ? 0 : 1950 + i % 40;
    // Only even cards have a value, and an even index leaves 0, 2 or 4 after division by 6, so the
    // values are 5, 7 and 9.
    c.hba1 = i % 2 == 0 ? 5 + i % 6 : 0;
    cards.push_back(c);
  }
  return cards;
}

}  // namespace

// The register is built once and shared by the tests, which add no records of their own. A slot
// ending in _data supplies the rows for the slot of the same name.
class tst_BuildFormula : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanupTestCase();
  void formulas_data();
  void formulas();
  void hostileValuesAreRefused_data();
  void hostileValuesAreRefused();
  void conditionsAreCollectedFromTheTree();

 private:
  // The conditions hold plain pointers, so `vars_` keeps a reference to every variable handed out
  // until the cleanup. Growth of the vector moves the smart pointers, not the variables they point
  // to.
  IKSVariable* var(long m, long c) { return vars_.emplace_back(reg_.variable(m, c)).Get(); }
  StandardRegister reg_;
  std::vector<Card> cards_;
  std::vector<ComPtr<IKSVariable>> vars_;
};

void tst_BuildFormula::initTestCase() {
  QVERIFY(reg_.build());
  cards_ = Generate(84);
  ComPtr<IKSMatrix> patients = reg_.matrix(1);
  ComPtr<IKSMatrix> dynamics = reg_.matrix(2);
  ComPtr<IKSMatrix> labs = reg_.matrix(6);
  for (const Card& c : cards_) {
    QCOMPARE(patients->AddNewRecord(), S_OK);
    com::LONG n = 0;
    // The count after the addition serves as the number of the new record in the calls below.
    patients->GetRecordsCount(&n);
    // Empty fields are not written at all, so that the "no data" conditions have records to find.
    if (c.sex) QCOMPARE(reg_.variable(1, 9)->SetData(n, _variant_t(com::LONG(c.sex))), S_OK);
    if (c.diagnosis) QCOMPARE(reg_.variable(1, 17)->SetData(n, _variant_t(com::LONG(c.diagnosis))), S_OK);
    if (!c.street.isEmpty())
      QCOMPARE(reg_.variable(1, 16)->SetData(n, _variant_t(std::u16string_view(c.street.toStdU16String()))), S_OK);
    if (c.birthYear) {
      // The middle of the year lies well inside the date bounds used below, so comparing years in
      // the expectation gives the same answer as comparing dates in the register.
      const QString date = QStringLiteral("15.06.%1").arg(c.birthYear);
      QVERIFY(
          SUCCEEDED(reg_.variable(1, 10)->SetDataByValue(n, _variant_t(std::u16string_view(date.toStdU16String())))));
    }
    ComPtr<IKSRecord> year;
    QCOMPARE(dynamics->CreateRecord(year.Put()), S_OK);
    // The year is set in every yearly record, so a search for records without it finds nothing.
    QCOMPARE(year->SetData(1, _variant_t(com::LONG(2020))), S_OK);
    // Variable 25 of matrix 1 links the card to its yearly record, and variable 5 of matrix 2
    // links that to the laboratory record. The formulas below go down the same path, as in
    // @25(@5(...)).
    QCOMPARE(reg_.variable(1, 25)->SetVectorRecord(n, year.Get()), S_OK);
    // Cards without a value get no laboratory record, so no bound on HbA1 can select them.
    if (c.hba1 > 0) {
      com::LONG y = 0;
      year->GetInitRecord(&y);
      ComPtr<IKSRecord> lab;
      QCOMPARE(labs->CreateRecord(lab.Put()), S_OK);
      QCOMPARE(lab->SetData(2, _variant_t(c.hba1)), S_OK);
      QCOMPARE(reg_.variable(2, 5)->SetVectorRecord(y, lab.Get()), S_OK);
    }
  }
}

void tst_BuildFormula::cleanupTestCase() {
  // The variables are released before the register they came from is dropped.
  vars_.clear();
  reg_.drop();
}

using Conditions = std::function<std::vector<IndicatorCondition>(tst_BuildFormula*)>;
// QTest keeps the cells of a data table as meta types, so both function types must be declared. A
// row holds a function, not a ready list, and its variables are fetched when `formulas()` calls
// it.
Q_DECLARE_METATYPE(Conditions)
using Expected = std::function<bool(const Card&)>;
Q_DECLARE_METATYPE(Expected)

void tst_BuildFormula::formulas_data() {
  // A condition reads as variable, negated or not, then the ticked values. A value is its index
  // and, where typed, the lower and upper bound: index 0 is "no data", written {#}, and for a
  // number index 1 is the range.
  QTest::addColumn<Conditions>("conditions");
  QTest::addColumn<QString>("formula");
  QTest::addColumn<QString>("description");
  QTest::addColumn<Expected>("selects");  // null: compiled only
  // Selects the 21 cards whose index divides by 4.
  QTest::newRow("no data of a number") << Conditions([](tst_BuildFormula* s) {
    return std::vector<IndicatorCondition>{{s->var(1, 17), false, {{0}}}};
  }) << "@17{#}"
                                       << "Год установления диагноза(Нет данных)"
                                       << Expected([](const Card& c) { return c.diagnosis == 0; });
  // Values of a dictionary are gathered in one set with a single negation in front. What remains
  // is sex 1, 28 cards.
  QTest::newRow("negated dictionary") << Conditions([](tst_BuildFormula* s) {
    return std::vector<IndicatorCondition>{{s->var(1, 9), true, {{0}, {2}}}};
  }) << "^@9{#,2}"
                                      << "Пол(не Нет данных или не Женский)"
                                      << Expected([](const Card& c) { return !(c.sex == 0 || c.sex == 2); });
  // A card without a diagnosis does not meet the comparison, so it does meet the negation: 35
  // cards are filled and at most 1990, and the other 49 are selected, the 21 empty ones among
  // them.
  QTest::newRow("negated upper bound") << Conditions([](tst_BuildFormula* s) {
    return std::vector<IndicatorCondition>{{s->var(1, 17), true, {{1, "", "1990"}}}};
  }) << "^(@17 <= 1990)"
                                       << "Год установления диагноза не <= 1990" << Expected([](const Card& c) {
                                            return !(c.diagnosis != 0 && c.diagnosis <= 1990);
                                          });
  // Every term of more than one piece stands in parentheses, so that the
  // other term holds for all of it.
  QTest::newRow("two pieces beside another term")
      << Conditions([](tst_BuildFormula* s) {
           // Card 4 has sex 2 and no diagnosis and is counted; card 0 has neither and must not be
           // let in by the "no data" piece.
           return std::vector<IndicatorCondition>{{s->var(1, 9), false, {{2}}},
                                                  {s->var(1, 17), false, {{0}, {1, "", "1990"}}}};
         })
      << "@9{2} & (@17{#}|(@17 <= 1990))"
      << "Пол(Женский) и (Год установления диагноза(Нет данных) или Год установления диагноза <= 1990)"
      << Expected([](const Card& c) { return c.sex == 2 && (c.diagnosis == 0 || c.diagnosis <= 1990); });
  // Both ends belong to the range: 1985, 1986, 1987, 1989 and 1990 occur four times each, 20
  // cards.
  QTest::newRow("both bounds") << Conditions([](tst_BuildFormula* s) {
    return std::vector<IndicatorCondition>{{s->var(1, 17), false, {{1, "1985", "1990"}}}};
  }) << "((@17 >= 1985) & (@17 <= 1990))"
                               << "(Год установления диагноза >= 1985 и Год установления диагноза <= 1990)"
                               << Expected([](const Card& c) { return c.diagnosis >= 1985 && c.diagnosis <= 1990; });
  // Each piece is negated by itself and the pieces stay joined by |. A filled card passes the
  // first piece and an empty one the second, so all 84 are selected.
  QTest::newRow("negated both bounds with no data")
      << Conditions([](tst_BuildFormula* s) {
           return std::vector<IndicatorCondition>{{s->var(1, 17), true, {{0}, {1, "1985", "1990"}}}};
         })
      << "(^@17{#}|^((@17 >= 1985) & (@17 <= 1990)))"
      << "(Год установления диагноза(не Нет данных) или (Год установления диагноза не >= 1985 и "
         "Год установления диагноза не <= 1990))"
      << Expected([](const Card& c) { return c.diagnosis != 0 || !(c.diagnosis >= 1985 && c.diagnosis <= 1990); });
  // Dates may be typed without leading zeros or with slashes; the formula takes them as dd.mm.yyyy
  // in quotes, the description without quotes.
  QTest::newRow("dates") << Conditions([](tst_BuildFormula* s) {
    return std::vector<IndicatorCondition>{{s->var(1, 10), false, {{1, "1.1.1960", "31/12/1970"}}}};
  }) << "((@10 >= \"01.01.1960\") & (@10 <= \"31.12.1970\"))"
                         << "(Дата рождения >= 01.01.1960 и Дата рождения <= 31.12.1970)"
                         << Expected([](const Card& c) { return c.birthYear >= 1960 && c.birthYear <= 1970; });
  // Inside the quotes the operators are plain text, so the only working & is the one between the
  // two terms. Six cards match.
  QTest::newRow("a string with operators inside") << Conditions([](tst_BuildFormula* s) {
    return std::vector<IndicatorCondition>{{s->var(1, 16), false, {{1, "a&b|(c)"}}}, {s->var(1, 9), false, {{1}}}};
  }) << "(@16 = \"a&b|(c)\") & @9{1}"
                                                  << "Улица, дом, корпус, квартира - a&b|(c) и Пол(Мужской)"
                                                  << Expected([](const Card& c) {
                                                       return c.street == "a&b|(c)" && c.sex == 1;
                                                     });
  // The bracket in the value must not end the term early. Negation takes in the 16 cards without a
  // street, 67 cards in all.
  QTest::newRow("a string that closes brackets") << Conditions([](tst_BuildFormula* s) {
    return std::vector<IndicatorCondition>{{s->var(1, 16), true, {{1, "x) | (@9{1}"}}}};
  }) << "^(@16 = \"x) | (@9{1}\")"
                                                 << "Улица, дом, корпус, квартира не x) | (@9{1}"
                                                 << Expected([](const Card& c) { return c.street != "x) | (@9{1}"; });
  // Text is compared in a term of its own, unlike dictionary values, which share one set. The
  // count is 16 empty streets plus 17 equal ones, 33.
  QTest::newRow("two strings of one indicator")
      << Conditions([](tst_BuildFormula* s) {
           return std::vector<IndicatorCondition>{{s->var(1, 16), false, {{0}, {1, "Мира ^ 3"}}}};
         })
      << "(@16{#}|(@16 = \"Мира ^ 3\"))"
      << "(Улица, дом, корпус, квартира(Нет данных) или Улица, дом, корпус, квартира - Мира ^ 3)"
      << Expected([](const Card& c) { return c.street.isEmpty() || c.street == "Мира ^ 3"; });
  // Conditions on the same matrix share one link, so both must hold in the same yearly record.
  // Every such record has its year, hence no card is expected.
  QTest::newRow("two indicators of the yearly matrix")
      << Conditions([](tst_BuildFormula* s) {
           return std::vector<IndicatorCondition>{{s->var(2, 1), false, {{0}}}, {s->var(2, 17), false, {{0}}}};
         })
      << "@25(@1{#} & @17{#})"
      << "Год наблюдения(Нет данных) и Количество полных лет(Нет данных)"
      << Expected([](const Card&) { return false; });
  // An indicator of matrix 6 is wrapped in @5 and then in @25, while the one of matrix 1 stays
  // outside the link. Sex 1 falls on odd cards and HbA1 on even ones, so the expected count is 0.
  QTest::newRow("the inner link is wrapped first") << Conditions([](tst_BuildFormula* s) {
    return std::vector<IndicatorCondition>{{s->var(1, 9), false, {{1}}}, {s->var(6, 2), false, {{1, "7", ""}}}};
  }) << "@9{1} & @25(@5((@2 >= 7)))"
                                                   << "Пол(Мужской) и HbA1 (%) >= 7"
                                                   << Expected([](const Card& c) { return c.sex == 1 && c.hba1 >= 7; });
  // The typed point becomes a comma in the formula and in the description. Of the values 5, 7 and
  // 9 only 5 fits, which gives 14 cards.
  QTest::newRow("a real bound with a comma") << Conditions([](tst_BuildFormula* s) {
    return std::vector<IndicatorCondition>{{s->var(6, 2), false, {{1, "", "6.5"}}}};
  }) << "@25(@5((@2 <= 6,5)))"
                                             << "HbA1 (%) <= 6,5"
                                             << Expected([](const Card& c) { return c.hba1 > 0 && c.hba1 <= 6.5; });
  // For this indicator "Да" is written as a value above 0 and "Нет" as no data. The name is read
  // from the register, and the empty `Expected` means that no count is compared.
  QTest::newRow("a computed sign") << Conditions([](tst_BuildFormula* s) {
    return std::vector<IndicatorCondition>{{s->var(2, 62), false, {{0}, {1}}}};
  }) << "@25((@62{#}|(@62 > 0)))" << QString("(%1(Нет) или %1(Да))").arg([this] {
    _bstr_t name;
    reg_.variable(2, 62)->GetName(name.GetAddress());
    return indicators::ToQString(name.GetBSTR());
  }()) << Expected();
  // No condition gives an empty formula without a refusal; `formulas()` then stops before it
  // reaches the data server.
  QTest::newRow("nothing ticked") << Conditions([](tst_BuildFormula*) { return std::vector<IndicatorCondition>{}; })
                                  << ""
                                  << "" << Expected();
}

void tst_BuildFormula::formulas() {
  QFETCH(Conditions, conditions);
  QFETCH(QString, formula);
  QFETCH(QString, description);
  QFETCH(Expected, selects);
  SelectionFormula built = BuildFormula(conditions(this));
  QCOMPARE(built.refused, QString());
  QCOMPARE(built.formula, formula);
  QCOMPARE(built.description, description);
  if (formula.isEmpty()) return;
  ComPtr<IKSContextManager> contexts;
  QCOMPARE(reg_.matrix(1)->GetContextManager(contexts.Put()), S_OK);
  // Starts at -1, so a count that was not filled in cannot pass for an expected 0.
  com::LONG code = 0, count = -1;
  HRESULT hr = contexts->AddContext(&code, ks_client::Bstr(u"t"), ks_client::Bstr(formula.toStdU16String()), &count);
  QVERIFY2(hr == S_OK, qPrintable(QString("0x%1").arg(ulong(hr), 8, 16, QChar('0'))));
  // Removed before the counts are compared, because a failing QCOMPARE leaves the function at
  // once.
  contexts->RemoveContext(code);
  if (selects) {
    long expected = 0;
    // The same question is put to the generated cards in plain C++, independently of the formula.
    for (const Card& c : cards_) expected += selects(c) ? 1 : 0;
    QCOMPARE(long(count), expected);
  }
}

void tst_BuildFormula::hostileValuesAreRefused_data() {
  QTest::addColumn<long>("matrix");
  QTest::addColumn<long>("code");
  QTest::addColumn<QString>("from");
  QTest::addColumn<QString>("to");
  QTest::addColumn<QString>("message");
  // A quote would end the quoted text and let the rest be read as formula, so it has a message of
  // its own.
  QTest::newRow("quote in a string") << 1L << 16L << "a\") | (@9{1}"
                                     << ""
                                     << "Значение условия не может содержать кавычки (\").";
  QTest::newRow("empty string") << 1L << 16L << ""
                                << ""
                                << "Неправильно введены значения.";
  QTest::newRow("formula as a number") << 1L << 17L << "1) | (@9{1}"
                                       << ""
                                       << "Неправильно введены значения.";
  // The text begins with a valid date; what follows it must still make the whole value refused.
  QTest::newRow("formula as a date") << 1L << 10L << ""
                                     << "1.1.2000\") | (\""
                                     << "Неправильно введены значения.";
  // Each bound is a valid number by itself; only their order, 1990 down to 1980, is wrong.
  QTest::newRow("bounds the wrong way") << 1L << 17L << "1990"
                                        << "1980"
                                        << "Неправильно введены значения.";
}

void tst_BuildFormula::hostileValuesAreRefused() {
  QFETCH(long, matrix);
  QFETCH(long, code);
  QFETCH(QString, from);
  QFETCH(QString, to);
  QFETCH(QString, message);
  // The first condition is valid on its own. One refused value must leave the whole formula empty,
  // not just "@9{1}", which would select more than was asked for.
  SelectionFormula built = BuildFormula({{var(1, 9), false, {{1}}}, {var(matrix, code), false, {{1, from, to}}}});
  QCOMPARE(built.refused, message);
  QVERIFY(built.formula.isEmpty());
}

void tst_BuildFormula::conditionsAreCollectedFromTheTree() {
  indicators::IndicatorTree tree;
  indicators::IndicatorTreeBuilder builder(tree, indicators::TREE_MODE_SELECTION_BUILDER,
                                           indicators::kOptionsSelectionBuilder);
  QVERIFY(builder.fill(reg_.dataset.Get()) >= 0);
  // The value rows of indicators 9 and 17 of matrix 1.
  auto valueRows = [&](IKSVariable* v) {
    std::vector<int> rows;
    // Looks for the live indicator row of the variable and returns its children; if several rows
    // match, the last one counts.
    for (int r = 0; r < tree.rowCount(); ++r)
      if (!tree.row(r).removed && tree.item(r).kind == indicators::ITEM_INDICATOR && tree.item(r).variable() == v)
        rows = tree.children(r);
    return rows;
  };
  auto sex = valueRows(reg_.variable(1, 9).Get());
  auto year = valueRows(reg_.variable(1, 17).Get());
  // The sex has a row for no data and one for each of its two values; the year has one for no data
  // and one for the range.
  QCOMPARE(sex.size(), size_t(3));
  QCOMPARE(year.size(), size_t(2));
  tree.item(sex[2]).checked = true;
  tree.item(year[0]).checked = true;
  tree.item(year[1]).checked = true;
  // Only the upper bound is typed, so the range turns into a single comparison.
  tree.item(year[1]).to = "1990";
  const int yearRow = tree.row(year[0]).parent;
  // The second argument lists the indicator rows to negate. Only the year's row is given, so in
  // the formula below both pieces of @17 carry ^ and @9 does not.
  auto conditions = CollectConditions(tree, {yearRow});
  QCOMPARE(conditions.size(), size_t(2));
  SelectionFormula built = BuildFormula(conditions);
  QCOMPARE(built.formula, QString("@9{2} & (^@17{#}|^(@17 <= 1990))"));
}

QTEST_MAIN(tst_BuildFormula)
#include "build_formula_test.moc"
