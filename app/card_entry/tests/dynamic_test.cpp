// The rules on yearly records with a fixed "today": the value rules of a
// cell, the date check, the two-types rule, the observation year and the
// complication years.
#include <QLocale>
#include <QtTest>

#include "card_entry/dynamic_checks.h"
#include "card_entry/entry_helpers.h"

using namespace card_entry;

namespace {
// Several expectations sit right beside this day: 16.06.2024 must count as the future, 2025 as
// later than the current year, and an empty fill date becomes 15.06.2024. Moving it changes those
// expected texts too.
const QDate kToday(2024, 6, 15);

// Age and birth date are set separately and nothing ties them together. By default the age is 40
// although 10.03.1980 gives 44 on the fixed day, so a test can move the age across a limit, such
// as 16 against 17, without touching the birth date.
DynamicCellFacts Facts(std::map<int, QString> cells = {}, int age = 40, bool pregnancy = true,
                       std::optional<QDate> birth = QDate(1980, 3, 10)) {
  DynamicCellFacts f;
  // The map is captured by value because the function is called after this helper has returned. A
  // row without an entry reads as an empty cell.
  f.cell = [cells](int row) {
    auto it = cells.find(row);
    return it == cells.end() ? QString() : it->second;
  };
  f.birthDate = birth;
  f.patientAge = age;
  f.pregnancyAllowed = pregnancy;
  f.today = kToday;
  return f;
}
}  // namespace

class tst_Dynamic : public QObject {
  Q_OBJECT
 private slots:
  // This locale writes decimals with a point, so the comma in texts such as "120,55" has to come
  // from the checks themselves and not from the settings of the machine.
  void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

  void valueRules_data();
  void valueRules();
  void relationRules();
  void dates_data();
  void dates();
  void wholeCell();
  void twoTypesAndYears();
};

void tst_Dynamic::valueRules_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("accepted");
  QTest::addColumn<QString>("message");  // start of the message, or the normalised text when accepted
  const QString heightNumber = "Значением показателя Рост должно быть число. ";
  const QString heightRange = "Значение показателя Рост не входит в допустимый диапазон (не более 250 см). ";
  QTest::newRow("height 175") << "Рост (см)" << "175" << true << "175";
  // Zero is a readable number, so height answers with the range message. The protein and day-count
  // rows refuse the same "0" with the message about a number.
  QTest::newRow("height 0") << "Рост (см)" << "0" << false << heightRange;
  QTest::newRow("height letters") << "Рост (см)" << "abc" << false << heightNumber;
  // Leading digits are enough for height: "175см" is cut to "175", while "abc" has none to keep.
  // Cholesterol is stricter and refuses "5a".
  QTest::newRow("height 175 and letters stored as 175") << "Рост (см)" << "175см" << true << "175";
  QTest::newRow("height 251") << "Рост (см)" << "251" << false << heightRange;
  const QString sys = "Значением показателя Систолическое артериальное давление должно быть число. ";
  QTest::newRow("systolic 120") << "Систолическое" << "120" << true << "120,00";
  // A single decimal digit is refused, though none and two are both accepted: "120" is filled up
  // to "120,00" and "120,55" stays as it is.
  QTest::newRow("systolic 120,5") << "Систолическое" << "120,5" << false << sys;
  QTest::newRow("systolic 120,55") << "Систолическое" << "120,55" << true << "120,55";
  QTest::newRow("systolic 120.55") << "Систолическое" << "120.55" << true << "120,55";
  // The third decimal is dropped, not rounded; rounding half up would give "120,56".
  QTest::newRow("systolic 120,555 cut") << "Систолическое" << "120,555" << true << "120,55";
  QTest::newRow("HbA1 7.5") << "HbA1 (%)" << "7.5" << true << "7,5";
  QTest::newRow("HbA1 0.5") << "HbA1 (%)" << "0.5" << false
                            << "Значение показателя Hb A1 (%) не входит в допустимый диапазон (от 1 до 35). ";
  QTest::newRow("HbA1 36") << "HbA1 (%)" << "36" << false
                           << "Значение показателя Hb A1 (%) не входит в допустимый диапазон (от 1 до 35). ";
  QTest::newRow("protein 0") << "Протеинурия (г/л)" << "0" << false
                             << "Значением показателя Протеинурия (г/л) должно быть число. ";
  QTest::newRow("protein 0,25") << "Протеинурия (г/л)" << "0,25" << true << "0,25";
  const QString days = "Стационарное лечение (кол-во дней за год)";
  QTest::newRow("count 0") << days << "0" << false << "Значением показателя Стационарное лечение (кол-во дней за год) должно быть число. ";
  QTest::newRow("count 400") << days << "400" << false << "Значением показателя Стационарное лечение (кол-во дней за год) должно не более 366";
  // An accepted value can come back with an empty normalised text, so acceptance has to be read
  // from the flag and not from that text.
  QTest::newRow("count 12") << days << "12" << true << "";
  // The number ends at the second separator, which leaves 5.2, stored with a comma.
  QTest::newRow("cholesterol 5.2.3") << "Общий холестерин (ммоль/л)" << "5.2.3" << true << "5,2";
  QTest::newRow("cholesterol letters") << "Общий холестерин (ммоль/л)" << "5a" << false
                                       << "Значением показателя Общий холестерин (ммоль/л) должно быть число. ";
  QTest::newRow("cholesterol 0.3") << "Общий холестерин (ммоль/л)" << "0,3" << false
                                   << "Значение показателя Общий холестерин (ммоль/л) не входит";
  QTest::newRow("dose 2") << "Доза (таб./сутки)" << "2" << true << "2,00";
  // The message spells the indicator without the space before the bracket, as it also turns HbA1
  // into "Hb A1". The expected text follows the message, not the name in the first column.
  QTest::newRow("dose 11") << "Доза (таб./сутки)" << "11" << false << "Значение показателя Доза(таб./сутки) не входит";
  QTest::newRow("dose 1,5") << "Доза (ЕД/сутки)" << "1,5" << true << "1,5";
  QTest::newRow("year of 3 digits") << "Год установления осложнения" << "999" << false
                                    << "Год установления осложнения должен быть 4-х значным числом. Например - 2000.";
  // This passes because valueRules puts "Стенокардия" in row 3. relationRules gives the same stage
  // beside another complication and expects a refusal.
  QTest::newRow("stage of angina") << "Стадия осложнения" << "покоя" << true << "";
  QTest::newRow("an unknown indicator") << "Прочее" << "что угодно" << true << "";
}

void tst_Dynamic::valueRules() {
  QFETCH(QString, name);
  QFETCH(QString, text);
  QFETCH(bool, accepted);
  QFETCH(QString, message);
  const DynamicVerdict v = CheckDosesAndComplications(name, text, Facts({{2, "10.05.2024"}, {3, "Стенокардия"}}));
  QCOMPARE(v.accepted, accepted);
  // An accepted row must match in full. A refused one is compared by its beginning, so the table
  // may hold a shortened message.
  if (accepted)
    QCOMPARE(v.normalized, message);
  else
    QVERIFY2(v.message.startsWith(message), qPrintable(v.message));
}

void tst_Dynamic::relationRules() {
  // A stage of another kind is refused without a message of its own and
  // empties its cell; the whole check then shows the general message.
  DynamicVerdict v = CheckDosesAndComplications("Стадия осложнения", "покоя", Facts({{3, "Инфаркт миокарда"}}));
  QVERIFY(!v.accepted);
  QVERIFY(v.clearCell);
  QVERIFY(v.message.isEmpty());
  // The flag is true for the fill date and false for the other cells here; the last two numbers
  // are the first and last year of the observation period.
  v = ValidateDynamicCell({"Стадия осложнения", false, 4, "покоя", 2020, 2024}, Facts({{3, "Инфаркт миокарда"}}));
  QCOMPARE(v.message, GeneralValueMessage("Стадия осложнения", "покоя"));

  // The year disability ended is not below the year it was established.
  v = CheckDosesAndComplications("Год снятия", "1999", Facts({{5, "2001"}}));
  // Row 5 holds the year of establishment, 2001, and 1999 lies before it.
  QVERIFY(!v.accepted);
  QCOMPARE(v.message, QString("Значением показателя Год постановки должно быть меньше Года снятия. "));

  // Complication years: the fill date's year, the current year, the birth year.
  v = CheckDosesAndComplications("Год установления осложнения", "2024", Facts({{2, "10.05.2023"}}));
  // 2024 is still the current year on the fixed day, so the refusal has to come from the fill date
  // in 2023.
  QVERIFY(v.message.startsWith("Значением показателя Год установления осложнения должно быть не больше"));
  v = CheckDosesAndComplications("Год установления осложнения", "1975", Facts({{2, "10.05.2024"}}));
  QCOMPARE(v.message, QString("Год установления осложнения младше года рождения пациента. "));
  v = CheckDosesAndComplications("Год установления", "2025", Facts());
  QCOMPARE(v.message, QString("Год установления инвалидности не должен быть старше текущего года.\nТекущий год: 2024"));
  // Without a birth date the year passes with a plain reminder; the fill
  // date is refused with it.
  v = CheckDosesAndComplications("Год установления", "2000", Facts({}, -1, true, std::nullopt));
  QVERIFY(v.accepted);
  QCOMPARE(v.notice, QString("Введите дату рождения пациента."));
  v = CheckDosesAndComplications("Дата заполнения", "10.05.2024", Facts({}, -1, true, std::nullopt));
  // The notice is the same whether the value passes or not, so it cannot stand in for the accepted
  // flag.
  QVERIFY(!v.accepted);
  QCOMPARE(v.notice, QString("Введите дату рождения пациента."));
  v = CheckDosesAndComplications("Дата заполнения", "10.05.1979", Facts());
  QCOMPARE(v.message, QString("Дата заполнения данных младше даты рождения пациента. "));

  // List values that do not fit the patient empty their cell.
  v = CheckDosesAndComplications("Тип диабета", "Диабет беременных", Facts({}, 40, false));
  QVERIFY(!v.accepted && v.clearCell);
  v = CheckDosesAndComplications("Вид осложнения", "Задержка физического развития у детей", Facts({}, 17));
  // The age limit lies between the two calls: 17 is refused and 16 still passes.
  QVERIFY(!v.accepted && v.clearCell);
  v = CheckDosesAndComplications("Вид осложнения", "Задержка физического развития у детей", Facts({}, 16));
  QVERIFY(v.accepted);
  v = CheckDosesAndComplications("Группа инвалидности", "Инвалид детства", Facts({}, 19));
  QVERIFY(!v.accepted && v.clearCell);
}

void tst_Dynamic::dates_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("message");
  QTest::newRow("good") << "01.02.2022" << "";
  QTest::newRow("not a date") << "31.02.2022" << "Неверный формат даты.";
  QTest::newRow("month 13") << "01.13.2022" << "Неверный формат даты.";
  // This date is also outside 2020 to 2024, so the message shows that the absolute limits are
  // tested before the period.
  QTest::newRow("before 1900") << "01.01.1899" << "Вводимая дата не может быть больше текущей и меньше 01.01.1900";
  // One day after the fixed today and still within 2020 to 2024, so the comparison with today is
  // what refuses it.
  QTest::newRow("future") << "16.06.2024" << "Вводимая дата не может быть больше текущей и меньше 01.01.1900";
  QTest::newRow("outside the period") << "01.06.2019" << "Дата не входит в период наблюдения.";
}

void tst_Dynamic::dates() {
  QFETCH(QString, text);
  QFETCH(QString, message);
  QString m, normalized;
  const bool ok = CheckDynamicDate(text, kToday, 2020, 2024, &m, &normalized);
  // An empty expected message marks a date that must be accepted.
  QCOMPARE(ok, message.isEmpty());
  if (ok)
    QCOMPARE(normalized, text);
  else
    QVERIFY2(m.startsWith(message), qPrintable(m));
}

void tst_Dynamic::wholeCell() {
  // An empty fill date takes today while today lies in the period.
  DynamicVerdict v = ValidateDynamicCell({"Дата заполнения", true, 2, "", 2020, 2024}, Facts());
  QVERIFY(v.accepted);
  QCOMPARE(v.normalized, QString("15.06.2024"));
  // The period now ends in 2023 and today falls outside it, so the cell is accepted but no date is
  // filled in.
  v = ValidateDynamicCell({"Дата заполнения", true, 2, "", 2020, 2023}, Facts());
  QVERIFY(v.accepted);
  QVERIFY(v.normalized.isEmpty());
  // An empty non-date value passes; a date is normalised.
  QVERIFY(ValidateDynamicCell({"Рост (см)", false, 3, "  ", 2020, 2024}, Facts()).accepted);
  // The day comes first: "1.2.2022" is 1 February, padded to two digits.
  v = ValidateDynamicCell({"Дата заполнения", true, 2, "1.2.2022", 2020, 2024}, Facts());
  QCOMPARE(v.normalized, QString("01.02.2022"));
}

void tst_Dynamic::twoTypesAndYears() {
  const std::vector<QString> dates = {"01.02.2023", "01.02.2023", "05.05.2024"};
  const std::vector<QString> types = {"1 тип", "2 тип", "1 тип"};
  // Index 1 shares its date with index 0 but has the other type. Index 2 has a date of its own, so
  // its type is not in conflict.
  QVERIFY(TwoTypesConflict(dates, types, 1, true));
  QVERIFY(!TwoTypesConflict(dates, types, 2, true));
  QVERIFY(!TwoTypesConflict(dates, {"1 тип", "1 тип", ""}, 1, true));
  // Only the last argument differs from the call above: two equal types on one date conflict with
  // false and do not with true.
  QVERIFY(TwoTypesConflict(dates, {"1 тип", "1 тип", ""}, 1, false));

  QCOMPARE(CheckObservationYearText("", 2020, 2024), QString("Введите год наблюдения."));
  // A year before 1900 gets the same answer as an empty text, while 2019 is a usable year and
  // fails on the period instead.
  QCOMPARE(CheckObservationYearText("1899", 2020, 2024), QString("Введите год наблюдения."));
  QCOMPARE(CheckObservationYearText("2019", 2020, 2024),
           QString("Год наблюдения не входит в установленный период наблюдения."));
  QVERIFY(CheckObservationYearText("2022", 2020, 2024).isEmpty());

  // The first two numbers pick the stored entry and the third is its year. {1, 2, 2011} meets 2010
  // and disagrees; {1, 3, 2011} finds no partner, so there is no year to compare.
  const std::vector<ComplicationEntry> stored = {{1, 2, 2010}, {3, 4, 2015}};
  QVERIFY(ComplicationYearDisagrees({1, 2, 2011}, stored));
  QVERIFY(!ComplicationYearDisagrees({1, 2, 2010}, stored));
  QVERIFY(!ComplicationYearDisagrees({1, 3, 2011}, stored));
}

QTEST_GUILESS_MAIN(tst_Dynamic)
#include "dynamic_test.moc"
