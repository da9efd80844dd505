// The card entry's helpers, the field rules
// and the date check with a fixed "today", and the card rules on a register
// built by the schema.
#include <QLocale>
#include <QtTest>

#include "card_entry/card_rules.h"
#include "card_entry/entry_helpers.h"
#include "card_entry/field_rules.h"
#include "card_fixture.h"
#include "ks_interfaces/ks_results.h"

using namespace card_entry;
namespace RC = RegisterCodes;

namespace {
// The table rows below are worked out from this date: 2024 is the latest year the year rules
// accept, 15.06.2024 is the last day CheckDate accepts, and 15.05.2024 is exactly one month back.
// Moving it means recalculating those rows.
const QDate kToday(2024, 6, 15);

// Every mandatory indicator of card `r` filled, the district left empty.
void FillMandatory(CardRegister& reg, long r) {
  // A failing QVERIFY returns from this helper only, so the filling stops there, the test is
  // marked failed and the caller still carries on with a half-filled card. Texts go through set(),
  // numbers through setLong().
  QVERIFY(reg.set(r, RC::PAT_INSTITUTION_NAME, "Поликлиника 1"));
  QVERIFY(reg.setLong(r, RC::PAT_INSTITUTION_OKPO, 12345678));
  QVERIFY(reg.set(r, RC::PAT_SURNAME, "Иванов"));
  QVERIFY(reg.set(r, RC::PAT_FIRST_NAME, "Иван"));
  QVERIFY(reg.set(r, RC::PAT_PATRONYMIC, "Иванович"));
  QVERIFY(reg.set(r, RC::PAT_SEX, "Мужской"));
  QVERIFY(reg.set(r, RC::PAT_BIRTH_DATE, "10.03.1980"));
  QVERIFY(reg.setLong(r, RC::PAT_POSTCODE, 101000));
  QVERIFY(reg.set(r, RC::PAT_FEDERAL_SUBJECT, "Москва"));
  QVERIFY(reg.set(r, RC::PAT_SETTLEMENT, "Москва"));
  QVERIFY(reg.set(r, RC::PAT_STREET_ADDRESS, "ул. Садовая, 1"));
  // This year, the birth date and the registration date are read back literally in
  // factsFromTheCard(), so change them together.
  QVERIFY(reg.setLong(r, RC::PAT_DIAGNOSIS_YEAR, 1995));
  QVERIFY(reg.set(r, RC::PAT_REGISTRATION_DATE, "01.02.2024"));
}
}  // namespace

// Qt Test runs the private slots of this class in declaration order. Tests that need a register
// build their own CardRegister, which removes its dataset on destruction, so no card carries over
// from one test to the next. The other tests feed plain texts and CardFacts to the rules without a
// register.
class tst_Rules : public QObject {
  Q_OBJECT
 private slots:
  // Qt Test calls this once, before the first test function. Under the US locale a decimal
  // separator is a point, so an expected text such as "1,5" can only come from the helpers
  // themselves.
  void initTestCase() {
    // The cards' conventions must not follow the process locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  }

  void helpers();
  // Qt Test pairs a slot with its table by the "_data" suffix and runs the slot once per row.
  // Renaming one without the other breaks the pair, and QFETCH then finds no data.
  void datesAndTexts_data();
  void datesAndTexts();
  void fieldRules_data();
  void fieldRules();
  void checkDate_data();
  void checkDate();
  void dynamicEntryChecks();
  void factsFromTheCard();

  void mandatoryCheckAndList();
  void deregistrationAndDeath();
  void registrationDate();
  void statistics();
  void yearState_data();
  void yearState();
  void missingRegister();
};

void tst_Rules::helpers() {
  QCOMPARE(card_entry::FormatDouble(1.5), QStringLiteral("1.500000"));
  QCOMPARE(FormatInt(-3), QStringLiteral("-3"));
  // Parsing takes the leading number and drops the rest: "12abc" gives 12 and "  -7x" gives -7.
  // Text without a leading number gives 0, so a caller cannot tell "abc" from "0" by the result.
  QCOMPARE(ParseLong(QStringLiteral("12abc")), 12L);
  QCOMPARE(ParseLong(QString()), 0L);
  QCOMPARE(ParseLong(QStringLiteral("  -7x")), -7L);
  QCOMPARE(ParseLong(QStringLiteral("+5")), 5L);
  QCOMPARE(ParseLong(QStringLiteral("abc")), 0L);
  // A number beyond 32 bits gives 0 instead of being clamped, even where long has 64 bits and
  // could hold it. The next line shows that the lowest 32-bit value is still accepted.
  QCOMPARE(ParseLong(QStringLiteral("99999999999")), 0L);
  QCOMPARE(ParseLong(QStringLiteral("-2147483648")), -2147483648L);
  QCOMPARE(DecimalPointToComma(QStringLiteral("1.2.3")), QStringLiteral("1,2,3"));
  _variant_t v = ks_client::Text("1.2.3");
  // This overload changes the variant in place, and the value must still be a string afterwards:
  // "1.2.3" becomes "1,2,3", not a number.
  DecimalPointToComma(&v);
  QCOMPARE(int(v.vt), int(VT_BSTR));
  QCOMPARE(ValueText(v), QStringLiteral("1,2,3"));

  // The register's own codes share one fallback text, whether they report a failure (KS_E_) or a
  // success (KS_S_).
  QCOMPARE(GetHResultText(KS_E_RECALC_FAILED), QStringLiteral("Нет специального сообщения об ошибке."));
  QCOMPARE(GetHResultText(KS_S_CODE_IN_USE), QStringLiteral("Нет специального сообщения об ошибке."));
  // The wording for a system code is not fixed here, so only its shape is checked: it is neither
  // of the two fallback texts and has no trailing newline.
  const QString oom = GetHResultText(E_OUTOFMEMORY);
  QVERIFY(!oom.isEmpty() && !oom.startsWith(u"Нет специального") && !oom.startsWith(u"Unknown"));
  QVERIFY(!oom.endsWith(u'\n'));
  // A code with no known text is shown as eight upper-case hex digits.
  QCOMPARE(GetHResultText(static_cast<HRESULT>(0x8FFF0001u)), QStringLiteral("Unknown error 0x8FFF0001"));

  CardRegister reg;
  QVERIFY(reg.build());
  QVERIFY(GetDatasetMatrix(reg.dataset.Get(), RC::MATRIX_PATIENTS));
  // An unknown matrix code and a null dataset both give a null matrix, so callers can test the
  // result alone.
  QVERIFY(!GetDatasetMatrix(reg.dataset.Get(), 999));
  QVERIFY(!GetDatasetMatrix(nullptr, RC::MATRIX_PATIENTS));
  // GetCurrentYear takes no date, so it is compared with the real clock and not with kToday.
  QCOMPARE(GetCurrentYear(), QDate::currentDate().year());
}

void tst_Rules::datesAndTexts_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QDate>("date");
  QTest::newRow("full") << "01.09.2000" << QDate(2000, 9, 1);
  QTest::newRow("short parts") << "1.2.2000" << QDate(2000, 2, 1);
  // Two-digit years turn between 29 and 30: "29" becomes 2029, while "30" becomes 1930.
  QTest::newRow("year 29") << "05.05.29" << QDate(2029, 5, 5);
  QTest::newRow("year 30") << "05.05.30" << QDate(1930, 5, 5);
  // An invalid QDate in this column means that the text must not parse. Impossible days are
  // refused, not rolled over into the next month.
  QTest::newRow("no such day") << "31.02.2000" << QDate();
  QTest::newRow("month 13") << "01.13.2000" << QDate();
  QTest::newRow("words") << "вчера" << QDate();
  QTest::newRow("empty") << "" << QDate();
}

void tst_Rules::datesAndTexts() {
  QFETCH(QString, text);
  QFETCH(QDate, date);
  const std::optional<QDate> parsed = ParseDate(text);
  // value_or() turns "no date" into an invalid QDate, so one comparison serves both the good and
  // the bad rows.
  QCOMPARE(parsed.value_or(QDate()), date);
  // The conversion to an OLE date and back is tried only for rows that hold a date. A VT_DATE
  // variant must also read the same as FormatDate, so "1.2.2000" is shown in the one common
  // format.
  if (date.isValid()) {
    QCOMPARE(FromOleDate(ToOleDate(date)).value_or(QDate()), date);
    QCOMPARE(ValueText(_variant_t(ToOleDate(date), VT_DATE)), FormatDate(date));
  }
  QCOMPARE(ValueText(ks_client::Double(1.5)), QStringLiteral("1,5"));
  QCOMPARE(ValueText(ks_client::Long(-12)), QStringLiteral("-12"));
}

void tst_Rules::fieldRules_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("text");
  // True leaves the diagnosis year out of the card's facts, which brings out the insulin rule's
  // fallback to the birth year.
  QTest::addColumn<bool>("noDiagnosisYear");
  QTest::addColumn<bool>("accepted");
  QTest::addColumn<QString>("message");  // the whole message, or its ending after "... = text"

  const QString okpo8 = "Значением показателя Код учреждения по ОКПО должно быть 8-ми значное число. ";
  const QString okpoNumber = "Значением показателя Код учреждения по ОКПО должно быть число. ";
  // Too many digits and "not a number" have separate messages. Nine digits fail on length, whereas
  // "12a" and "0" fail as numbers.
  QTest::newRow("okpo 9 digits") << "Код учреждения по ОКПО" << "123456789" << false << false << okpo8;
  QTest::newRow("okpo letters") << "Код учреждения по ОКПО" << "12a" << false << false << okpoNumber;
  QTest::newRow("okpo zero") << "Код учреждения по ОКПО" << "0" << false << false << okpoNumber;
  // Eight characters are not enough: a leading zero gets the "not a number" message although the
  // length fits.
  QTest::newRow("okpo leading zero") << "Код учреждения по ОКПО" << "01234567" << false << false << okpoNumber;
  QTest::newRow("okpo") << "Код учреждения по ОКПО" << "12345678" << false << true << "";
  QTest::newRow("code 11 digits") << "Дополнительный код" << "12345678901" << false << false
                                  << "Значением показателя Дополнительный код должно быть не более чем 10-ти "
                                     "значное число. ";
  QTest::newRow("code letters") << "Дополнительный код" << "x1" << false << false
                                << "Значением показателя Дополнительный код должно быть число. ";
  QTest::newRow("code") << "Дополнительный код" << "1234567890" << false << true << "";

  const QString diagnosis =
      "Год установления диагноза должен быть 4-х значным числом в интервале от года рождения пациента до текущего "
      "года. Например - 2000.";
  // "95" is not expanded to 1995, and "0000" is refused with the same format message in spite of
  // its four digits.
  QTest::newRow("diagnosis 2 digits") << "Год установления диагноза" << "95" << false << false << diagnosis;
  QTest::newRow("diagnosis 0000") << "Год установления диагноза" << "0000" << false << false << diagnosis;
  // The lower bound is the birth year of the card in fieldRules(), 1980, so 1979 is one year too
  // early. The upper bound is the year of kToday, and 2024 itself is accepted.
  QTest::newRow("diagnosis before birth") << "Год установления диагноза" << "1979" << false << false
                                          << " меньше года рождения.";
  QTest::newRow("diagnosis next year") << "Год установления диагноза" << "2025" << false << false
                                       << " больше текущего года.";
  QTest::newRow("diagnosis this year") << "Год установления диагноза" << "2024" << false << true << "";

  QTest::newRow("insulin 3 digits") << "Год начала инсулинотерапии" << "199" << false << false
                                    << "Год начала инсулинотерапии должен быть 4-х значным числом в интервале от "
                                       "года рождения пациента до текущего года. Например - 2000.";
  // Letters and a wrong length give different texts for this indicator. This one names the
  // diagnosis year as the lower bound and ends with a space, which the exact comparison needs.
  QTest::newRow("insulin letters") << "Год начала инсулинотерапии" << "19a5" << false << false
                                   << "Год начала инсулинотерапии должен быть 4-х значным числом в интервале от "
                                      "года установления диагноза до текущего года. Например, 2000 ";
  QTest::newRow("insulin next year") << "Год начала инсулинотерапии" << "2025" << false << false
                                     << " больше текущего года.";
  QTest::newRow("insulin before diagnosis") << "Год начала инсулинотерапии" << "1994" << false << false
                                            << " меньше года установления диагноза.";
  // With a diagnosis year stored the lower bound is 1995, so 1994 fails. Without one the bound
  // drops to the birth year 1980: 1979 fails, and the next row accepts 1994.
  QTest::newRow("insulin before birth, no diagnosis") << "Год начала инсулинотерапии" << "1979" << true << false
                                                      << " меньше года рождения.";
  QTest::newRow("insulin before diagnosis, none stored") << "Год начала инсулинотерапии" << "1994" << true << true
                                                         << "";
  QTest::newRow("insulin") << "Год начала инсулинотерапии" << "1996" << false << true << "";

  // A text that is no date gets the "enter the mandatory indicator" message here, not a remark
  // about the format.
  QTest::newRow("birth no date") << "Дата рождения" << "10.13.1980" << false << false
                                 << "Введите обязательный показатель Дата рождения.";
  // One month after 20.05.2024 is 20.06.2024, which is later than 15.06.2024, so the date is
  // refused. For 15.05.2024 the month ends exactly today, and that is accepted.
  QTest::newRow("birth under a month") << "Дата рождения" << "20.05.2024" << false << false
                                       << " должно быть младше текущей даты не меннее, чем на 1 месяц.";
  QTest::newRow("birth a month ago") << "Дата рождения" << "15.05.2024" << false << true << "";
  // The same day a month later would be 31 June, which does not exist. The expected result for
  // such a date is acceptance.
  QTest::newRow("birth no such day next month") << "Дата рождения" << "31.05.2024" << false << true << "";
  // The month after December falls in the next year: 20.12.2023 leads to 20.01.2024, which is
  // before kToday.
  QTest::newRow("birth december") << "Дата рождения" << "20.12.2023" << false << true << "";

  QTest::newRow("deregistration empty") << "Дата снятия с учета" << "" << false << true << "";
  // The card was registered on 01.02.2010. An earlier date is refused, while the same day is
  // accepted two rows further down.
  QTest::newRow("deregistration before registration") << "Дата снятия с учета" << "01.01.2009" << false << false
                                                      << " младше даты постановки на учет.";
  QTest::newRow("deregistration") << "Дата снятия с учета" << "01.02.2010" << false << true << "";
  QTest::newRow("death empty") << "Дата смерти" << "" << false << true << "";
  // The card was deregistered on 01.01.2020. Death one day later is refused, and death on that
  // very day is accepted.
  QTest::newRow("death after deregistration") << "Дата смерти" << "02.01.2020" << false << false
                                              << " старше даты снятия с учета.";
  QTest::newRow("death") << "Дата смерти" << "01.01.2020" << false << true << "";
  QTest::newRow("other indicator") << "Фамилия" << "" << false << true << "";
}

void tst_Rules::fieldRules() {
  QFETCH(QString, name);
  QFETCH(QString, text);
  QFETCH(bool, noDiagnosisYear);
  QFETCH(bool, accepted);
  QFETCH(QString, message);
  // The bounds used by the rows come from these facts: birth in 1980, registration on 01.02.2010,
  // deregistration on 01.01.2020 and, unless the row drops it, diagnosis in 1995.
  CardFacts card;
  card.birthDate = QDate(1980, 3, 10);
  card.registrationDate = QDate(2010, 2, 1);
  card.deregistrationDate = QDate(2020, 1, 1);
  if (!noDiagnosisYear) card.diagnosisYear = 1995;
  const FieldVerdict v = CheckFieldRules(name, text, card, kToday);
  QCOMPARE(v.kind == FieldVerdict::Pass, accepted);
  // The rules can also answer with a Warning, so "not Pass" would not be enough to prove a
  // refusal.
  if (!accepted) QCOMPARE(v.kind, FieldVerdict::Error);
  // A leading space marks a message ending. The common beginning is put in front of it, so 1979 as
  // diagnosis year gives "Значение показателя Год установления диагноза = 1979 меньше года
  // рождения."
  if (message.startsWith(u' '))
    QCOMPARE(v.text, "Значение показателя " + name + " = " + text + message);
  else
    QCOMPARE(v.text, message);
}

void tst_Rules::checkDate_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("message");
  QTest::addColumn<QString>("normalized");
  const QString format = "Неверный формат даты\nДата вводится в формате дд.мм.гггг, например, 01.09.2000";
  const QString range =
      "Вводимая дата не может быть больше текущей и меньше 01.01.1900\nДата вводится в формате дд.мм.гггг, "
      "например, 01.09.2000";
  // An accepted date comes back padded, "1.9.2000" as "01.09.2000", and a refused one leaves the
  // normalized text empty. Both ends of the range, 01.01.1900 and today, are accepted.
  QTest::newRow("date") << "01.09.2000" << "" << "01.09.2000";
  QTest::newRow("short parts") << "1.9.2000" << "" << "01.09.2000";
  QTest::newRow("today") << "15.06.2024" << "" << "15.06.2024";
  QTest::newRow("first day") << "01.01.1900" << "" << "01.01.1900";
  QTest::newRow("words") << "первое" << format << "";
  QTest::newRow("month 13") << "01.13.2000" << format << "";
  QTest::newRow("tomorrow") << "16.06.2024" << range << "";
  QTest::newRow("before 1900") << "31.12.1899" << range << "";
}

void tst_Rules::checkDate() {
  QFETCH(QString, text);
  QFETCH(QString, message);
  QFETCH(QString, normalized);
  QString said, norm;
  // The return value must agree with the message: true exactly when there is nothing to say.
  QCOMPARE(CheckDate(text, kToday, &said, &norm), message.isEmpty());
  QCOMPARE(said, message);
  QCOMPARE(norm, normalized);
}

void tst_Rules::dynamicEntryChecks() {
  using toolkit::MessageKind;
  CardFacts woman;
  woman.sex = "Женский";
  woman.birthDate = QDate(1990, 4, 1);
  // With 0 or 1 as the second argument the entry is allowed even for an empty card. The value 3
  // used below is what brings the card's facts into play.
  QVERIFY(CanHavePregnancy({}, 0, 1, false, {}).allowed);
  QVERIFY(CanHavePregnancy({}, 1, 1, false, {}).allowed);
  // Sex is asked for first: this card lacks the birth date too, yet the message names only the
  // sex.
  EntryVerdict v = CanHavePregnancy({}, 3, 1, true, "01.01.2010");
  QVERIFY(!v.allowed);
  QCOMPARE(v.message, QStringLiteral("Введите пол пациента"));
  CardFacts man = woman;
  man.sex = "Мужской";
  v = CanHavePregnancy(man, 3, 1, true, "01.01.2010");
  // A man is refused without a message. CanEnterDynamicData supplies the text for this case
  // further down.
  QVERIFY(!v.allowed && v.message.isEmpty());
  CardFacts noBirth = woman;
  noBirth.birthDate.reset();
  QCOMPARE(CanHavePregnancy(noBirth, 3, 1, true, "01.01.2010").message,
           QStringLiteral("Введите дату рождения пациента"));
  // Here and in the next line one argument differs from the allowed call below, which shows that
  // either of them alone is enough to refuse.
  QVERIFY(!CanHavePregnancy(woman, 3, 1, false, "01.01.2010").allowed);
  QVERIFY(!CanHavePregnancy(woman, 3, 0, true, "01.01.2010").allowed);
  QCOMPARE(CanHavePregnancy(woman, 3, 1, true, "").message,
           QStringLiteral("Введите дату заполнения сведений о беременности пациента"));
  // Age is the difference of calendar years, not completed years: 2003 - 1990 = 13, although the
  // birthday on 1 April has not come yet. One day earlier the difference is 12, which is too
  // young.
  QVERIFY(CanHavePregnancy(woman, 3, 1, true, "01.01.2003").allowed);   // 13
  QVERIFY(!CanHavePregnancy(woman, 3, 1, true, "31.12.2002").allowed);  // 12

  CardFacts gone = woman;
  gone.deregistrationDate = QDate(2020, 1, 1);
  QVERIFY(IsDeregistered(gone) && !IsDeregistered(woman));
  // Deregistration does not block every indicator: the doctor may still be entered, while the
  // laboratory data are refused.
  QVERIFY(CanEnterDynamicData(gone, RC::DYN_DOCTOR, {}).allowed);
  v = CanEnterDynamicData(gone, RC::DYN_LAB, {});
  QVERIFY(!v.allowed);
  QCOMPARE(v.message, QStringLiteral("Пациент снят с учета. Ввод динамических данных невозможен."));
  QCOMPARE(v.kind, MessageKind::Information);
  // The pregnancy verdict is worked out first and handed in. Its empty message is replaced by a
  // general one of kind Error, whereas the deregistration refusal is only Information.
  v = CanEnterDynamicData(man, RC::DYN_PREGNANCY, CanHavePregnancy(man, 3, 1, true, "01.01.2010"));
  QVERIFY(!v.allowed);
  QCOMPARE(v.message, QStringLiteral("Данные по беременности могут вводиться только для женщин старше 12 лет."));
  QCOMPARE(v.kind, MessageKind::Error);
  QVERIFY(CanEnterDynamicData(woman, RC::DYN_PREGNANCY, CanHavePregnancy(woman, 3, 1, true, "01.01.2010")).allowed);

  // 2024 - 1990 = 34. A missing year or birth date gives -1, so callers must check for it before
  // comparing ages.
  QCOMPARE(GetPatientAge(woman, 2024L), 34);
  QCOMPARE(GetPatientAge(woman, std::nullopt), -1);
  QCOMPARE(GetPatientAge(noBirth, 2024L), -1);

  // The sex rule compares the register's own texts with the patronymic.
  CardFacts named;
  named.patronymic = "Петрович";
  // A mismatch between sex and patronymic ending is a Warning that asks whether to continue, not
  // an Error. Without a patronymic there is nothing to compare, and either ending passes with its
  // own sex.
  FieldVerdict f = CheckFieldRules("Пол", "Женский", named, kToday);
  QCOMPARE(f.kind, FieldVerdict::Warning);
  QCOMPARE(f.text, QStringLiteral("Выбранное значение показателя Пол, возможно, не соответствует окончанию "
                                  "Отчества  'ич'. Продолжить?"));
  QVERIFY(CheckFieldRules("Пол", "Мужской", named, kToday).kind == FieldVerdict::Pass);
  named.patronymic = "Петровна";
  QCOMPARE(CheckFieldRules("Пол", "Мужской", named, kToday).kind, FieldVerdict::Warning);
  QVERIFY(CheckFieldRules("Пол", "Женский", named, kToday).kind == FieldVerdict::Pass);
  QVERIFY(CheckFieldRules("Пол", "Женский", CardFacts{}, kToday).kind == FieldVerdict::Pass);
}

void tst_Rules::factsFromTheCard() {
  CardRegister reg;
  QVERIFY(reg.build());
  const long r = reg.addCard();
  FillMandatory(reg, r);
  QVERIFY(reg.set(r, RC::PAT_DEREGISTRATION_DATE, "01.03.2024"));
  const CardFacts f = ReadCardFacts(reg.dataset.Get(), r);
  QCOMPARE(f.birthDate.value_or(QDate()), QDate(1980, 3, 10));
  QCOMPARE(f.registrationDate.value_or(QDate()), QDate(2024, 2, 1));
  QCOMPARE(f.deregistrationDate.value_or(QDate()), QDate(2024, 3, 1));
  QCOMPARE(f.diagnosisYear.value_or(0), 1995L);
  QCOMPARE(f.sex, QStringLiteral("Мужской"));
  QCOMPARE(f.patronymic, QStringLiteral("Иванович"));
  // addCard() returns the record count as the new card's index, so indexes start at 1 and 0 names
  // no card. The facts then stay empty.
  const CardFacts none = ReadCardFacts(reg.dataset.Get(), 0);
  QVERIFY(!none.birthDate && none.sex.isEmpty());
}

void tst_Rules::mandatoryCheckAndList() {
  CardRegister reg;
  QVERIFY(reg.build());
  const long empty = reg.addCard();
  const long full = reg.addCard();
  FillMandatory(reg, full);
  IKSDataset* ds = reg.dataset.Get();

  // Without the setting a card without a surname passes, the list still names it.
  MandatoryCheck c = CheckMandatory(ds, empty, false, kToday);
  QVERIFY(c.passes);
  QString list;
  // False means that something is missing. Each ordinary entry is a space, the indicator's name
  // and a newline, and the institution's name comes first.
  QVERIFY(!ListMissingFields(ds, empty, &list));
  QVERIFY(list.contains(QStringLiteral(" Фамилия\n")));
  QVERIFY(list.startsWith(QStringLiteral(" Название учреждения\n")));
  QVERIFY(list.contains(QStringLiteral(" Район (округ)\n")));

  c = CheckMandatory(ds, empty, true, kToday);
  QVERIFY(!c.passes);
  // The check stops at the first missing indicator, while the list collects them all. Once the two
  // institution fields are filled, the next one reported is the surname.
  QCOMPARE(c.message, QStringLiteral("Не введен обязательный показатель: Название учреждения"));

  QVERIFY(reg.set(empty, RC::PAT_INSTITUTION_NAME, "Поликлиника 1"));
  QVERIFY(reg.setLong(empty, RC::PAT_INSTITUTION_OKPO, 12345678));
  c = CheckMandatory(ds, empty, true, kToday);
  QCOMPARE(c.message, QStringLiteral("Не введен обязательный показатель: Фамилия"));

  // The district is listed but never stops a card.
  c = CheckMandatory(ds, full, true, kToday);
  QVERIFY(c.passes);
  // The same string is passed again on purpose: the exact comparison below holds only if the old
  // contents are replaced, not appended to.
  QVERIFY(!ListMissingFields(ds, full, &list));
  QCOMPARE(list, QStringLiteral(" Район (округ)\n"));
  QCOMPARE(MissingFieldsText(ds, full),
           QStringLiteral("Не введенные обязательные показатели в текущей карте.\n\n Район (округ)\n"));
  QVERIFY(reg.set(full, RC::PAT_DISTRICT, "Центральный"));
  QVERIFY(ListMissingFields(ds, full, &list));
  QCOMPARE(list, QString());
  QCOMPARE(MissingFieldsText(ds, full), QStringLiteral("Все обязательные показатели введены."));
}

void tst_Rules::deregistrationAndDeath() {
  CardRegister reg;
  QVERIFY(reg.build());
  const long r = reg.addCard();
  FillMandatory(reg, r);
  QVERIFY(reg.set(r, RC::PAT_DISTRICT, "Центральный"));
  IKSDataset* ds = reg.dataset.Get();
  QVERIFY(IsCardRegistered(ds, r));
  // The deregistration date alone takes the card off the register, and it also makes the reason
  // mandatory.
  QVERIFY(reg.set(r, RC::PAT_DEREGISTRATION_DATE, "01.03.2024"));
  QVERIFY(!IsCardRegistered(ds, r));

  MandatoryCheck c = CheckMandatory(ds, r, true, kToday);
  QVERIFY(!c.passes);
  QCOMPARE(c.message, QStringLiteral("Не введен обязательный показатель: Причина снятия с учета."));
  QString list;
  ListMissingFields(ds, r, &list);
  // This entry has no leading space and ends with a full stop, unlike the ordinary ones, so code
  // that splits the list cannot rely on one format.
  QCOMPARE(list, QStringLiteral("Причина снятия с учета.\n"));

  // A reason other than death needs no death data.
  QVERIFY(reg.setLong(r, RC::PAT_DEREGISTRATION_REASON, 2));
  QVERIFY(CheckMandatory(ds, r, true, kToday).passes);
  QVERIFY(ListMissingFields(ds, r, &list));

  // Death as the reason makes four more indicators mandatory, the date of death first. Filling
  // that date only moves the check on to the next of them.
  QVERIFY(reg.setLong(r, RC::PAT_DEREGISTRATION_REASON, RC::DEREGISTRATION_DEATH));
  c = CheckMandatory(ds, r, true, kToday);
  QVERIFY(!c.passes);
  QCOMPARE(c.message, QStringLiteral("Не введен обязательный показатель: Дата смерти"));
  ListMissingFields(ds, r, &list);
  QCOMPARE(list.count(u'\n'), 4);
  QVERIFY(list.startsWith(QStringLiteral(" Дата смерти\n")));
  QVERIFY(reg.set(r, RC::PAT_DEATH_DATE, "01.03.2024"));
  c = CheckMandatory(ds, r, true, kToday);
  QVERIFY(!c.passes);
  QVERIFY(!c.message.endsWith(QStringLiteral("Дата смерти")));
}

void tst_Rules::registrationDate() {
  CardRegister reg;
  QVERIFY(reg.build());
  const long r = reg.addCard();
  IKSDataset* ds = reg.dataset.Get();
  // The registration date is asked for even with the mandatory setting off. On this otherwise
  // empty card the other gaps do not matter here.
  MandatoryCheck c = CheckMandatory(ds, r, false, kToday);
  QVERIFY(c.needsRegistrationDate);
  QVERIFY(!c.clearNewCardMark);
  QVERIFY(WriteRegistrationDate(ds, r, kToday));
  QCOMPARE(ReadCardFacts(ds, r).registrationDate.value_or(QDate()), kToday);
  // A card registered today needs no date and keeps its new-card mark. With the earlier date
  // 31.12.2023 the check asks for the mark to be cleared.
  c = CheckMandatory(ds, r, false, kToday);
  QVERIFY(!c.needsRegistrationDate && !c.clearNewCardMark);
  QVERIFY(reg.set(r, RC::PAT_REGISTRATION_DATE, "31.12.2023"));
  c = CheckMandatory(ds, r, false, kToday);
  QVERIFY(c.clearNewCardMark);
}

void tst_Rules::statistics() {
  CardRegister reg;
  QVERIFY(reg.build());
  IKSDataset* ds = reg.dataset.Get();
  const long full = reg.addCard();
  FillMandatory(reg, full);
  // With no gaps the result is the heading alone. The district is still empty on this card, so it
  // does not count in the statistics.
  QCOMPARE(MandatoryStatistics(ds), QStringLiteral(" Заполните обязательные показатели.\n\n"));

  const long empty = reg.addCard();
  const long dead = reg.addCard();
  FillMandatory(reg, dead);
  // The two deregistered cards differ in their gap: "gone" has no reason, while "dead" gets the
  // reason death below but no death data.
  QVERIFY(reg.set(dead, RC::PAT_DEREGISTRATION_DATE, "01.03.2024"));
  const long gone = reg.addCard();
  FillMandatory(reg, gone);
  QVERIFY(reg.set(gone, RC::PAT_DEREGISTRATION_DATE, "01.03.2024"));
  QVERIFY(reg.setLong(dead, RC::PAT_DEREGISTRATION_REASON, RC::DEREGISTRATION_DEATH));
  const QString text = MandatoryStatistics(ds);
  // Each index is followed by a space. Matching name, index, space and newline together proves
  // that the empty card is the only one on that line.
  const QString n = QString::number(empty) + u' ';
  QVERIFY(text.startsWith(QStringLiteral(" Заполните обязательные показатели.\n\n Название учреждения ") + n + u'\n'));
  QVERIFY(text.contains(QStringLiteral(" Фамилия ") + n + u'\n'));
  QVERIFY(text.contains(QStringLiteral(" Имя ") + n + u'\n'));
  QVERIFY(!text.contains(QStringLiteral("Район")));
  QVERIFY(text.contains(QStringLiteral(" Причина снятия с учета ") + QString::number(gone) + QStringLiteral(" \n")));
  QVERIFY(text.contains(QStringLiteral(" Дата смерти ") + QString::number(dead) + QStringLiteral(" \n")));
  QVERIFY(text.contains(QStringLiteral(" Заболеваеия, которые способствовали наступлению смерти ")));
}

void tst_Rules::yearState_data() {
  QTest::addColumn<QList<int>>("years");
  QTest::addColumn<int>("state");
  // No yearly record and a current one both give 0, so only the message tells them apart.
  QTest::newRow("no yearly record") << QList<int>{} << 0;
  QTest::newRow("this year") << QList<int>{2022, 2024} << 0;
  QTest::newRow("last year") << QList<int>{2023} << 1;
  // The years are added in this order, so the last record is 2021. Taking the last instead of the
  // largest would not give the expected 1, which comes from 2023.
  QTest::newRow("largest counts, not last") << QList<int>{2023, 2021} << 1;
  QTest::newRow("two years old") << QList<int>{2022} << 2;
  QTest::newRow("next year") << QList<int>{2025} << 3;
}

void tst_Rules::yearState() {
  QFETCH(QList<int>, years);
  QFETCH(int, state);
  CardRegister reg;
  QVERIFY(reg.build());
  const long r = reg.addCard();
  for (int y : years) QVERIFY(reg.addYear(r, y));
  QString message;
  QCOMPARE(GetCardYearState(reg.dataset.Get(), r, 2024, &message), state);
  // The message is filled only when the card has no yearly record; an outdated or future year is
  // reported by the state alone.
  QCOMPARE(message.isEmpty(), !years.isEmpty());
  if (years.isEmpty())
    QCOMPARE(message, QStringLiteral(
                          "Не заполнены общие сведения о больном - сохранение динамических показателей невозможно."));
  QCOMPARE(GetCardYearState(reg.dataset.Get(), 0, 2024), int(YEAR_STATE_NO_CARD));
}

void tst_Rules::missingRegister() {
  QVERIFY(CheckMandatory(nullptr, 1, true, kToday).passes);
  // The text put in beforehand proves that the list is cleared even when there is no dataset.
  QString list = "x";
  QVERIFY(ListMissingFields(nullptr, 1, &list));
  QVERIFY(list.isEmpty());
  QVERIFY(MandatoryStatistics(nullptr).isEmpty());
  QCOMPARE(GetCardYearState(nullptr, 1, 2024), int(YEAR_STATE_INVALID));
  QVERIFY(!IsCardRegistered(nullptr, 1));
  // Without a dataset a value is not reported as empty, in line with the checks above, which pass
  // and list nothing.
  QVERIFY(!IsCardValueEmpty(nullptr, 1, 6, 1));
}

// QTEST_MAIN supplies main(). The class with Q_OBJECT is defined in this .cpp, so its generated
// moc code has to be included after it.
QTEST_MAIN(tst_Rules)
#include "rules_test.moc"
