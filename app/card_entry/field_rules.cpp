/*
 * Turns typed card text and the patient's stored data into verdicts that accept, refuse or
 * question an entry. ReadCardFacts first copies six stored values out of the matrix, and the rules
 * compare with that copy, not with the register. CheckFieldRules picks its rule by exact indicator
 * name and skips a comparison whose card value is missing. CanEnterDynamicData takes the answer of
 * CanHavePregnancy as an argument, so the caller gets that one first. A default-constructed
 * verdict means accepted.
 */
#include "card_entry/field_rules.h"

#include "card_entry/entry_helpers.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"

namespace card_entry {

namespace RC = RegisterCodes;

namespace {

const QString kMale = QStringLiteral("Мужской");
const QString kFemale = QStringLiteral("Женский");

QString Composed(const QString& name, const QString& text, const char* ending) {
  return QStringLiteral("Значение показателя ") + name + QStringLiteral(" = ") + text + QString::fromUtf8(ending);
}

FieldVerdict Refused(const QString& message) { return {FieldVerdict::Error, message}; }

// A whole number written the way FormatInt writes it, not 0.
bool IsPlainNumber(const QString& text, long* value = nullptr) {
  // Writing the number back and comparing means that two spellings which parse to one number, such
  // as 0123 and 123, cannot both pass. The parsed value is handed out even when the result is
  // false.
  const long n = ParseLong(text);
  if (value) *value = n;
  return n != 0 && FormatInt(n) == text;
}

// The same day one month later; nullopt when that month has no such day.
std::optional<QDate> SameDayNextMonth(const QDate& d) {
  const int year = d.month() == 12 ? d.year() + 1 : d.year();
  const int month = d.month() == 12 ? 1 : d.month() + 1;
  // 31 January has no counterpart in February, so this gives nullopt where QDate::addMonths would
  // fall back to the month's last day.
  if (!QDate::isValid(year, month, d.day())) return std::nullopt;
  return QDate(year, month, d.day());
}

}  // namespace

CardFacts ReadCardFacts(IKSDataset* dataset, long record) {
  ComPtr<IKSMatrix> patients = GetDatasetMatrix(dataset, RC::MATRIX_PATIENTS);
  return ReadCardFacts(patients.Get(), record);
}

CardFacts ReadCardFacts(IKSMatrix* patients, long record) {
  CardFacts facts;
  if (!patients || record <= 0) return facts;
  auto read = [&](long code) {
    _variant_t value;
    ComPtr<IKSVariable> v;
    // When the variable is not found, value stays VT_EMPTY, which the type tests for dates and for
    // the diagnosis year turn into an unset field.
    if (patients->GetVariable(code, v.Put()) == S_OK && v) v->GetDataByValue(record, &value);
    return value;
  };
  auto date = [&](long code) -> std::optional<QDate> {
    const _variant_t v = read(code);
    if (v.vt != VT_DATE) return std::nullopt;
    return FromOleDate(v.date);
  };
  facts.registrationDate = date(RC::PAT_REGISTRATION_DATE);
  facts.birthDate = date(RC::PAT_BIRTH_DATE);
  facts.deregistrationDate = date(RC::PAT_DEREGISTRATION_DATE);
  if (const _variant_t y = read(RC::PAT_DIAGNOSIS_YEAR); y.vt == VT_I4) facts.diagnosisYear = y.lVal;
  facts.sex = ValueText(read(RC::PAT_SEX));
  facts.patronymic = ValueText(read(RC::PAT_PATRONYMIC));
  return facts;
}

FieldVerdict CheckFieldRules(const QString& name, const QString& text, const CardFacts& card, const QDate& today) {
  const int currentYear = GetCurrentYear(today);
  if (name == u"Код учреждения по ОКПО") {
    // Length goes first, so the number test sees at most 8 characters, which fit a 32-bit long.
    if (text.size() >= 9)
      return Refused(QStringLiteral("Значением показателя Код учреждения по ОКПО должно быть 8-ми значное число. "));
    if (!IsPlainNumber(text))
      return Refused(QStringLiteral("Значением показателя Код учреждения по ОКПО должно быть число. "));
    return {};
  }
  if (name == u"Дополнительный код") {
    if (text.size() >= 11)
      return Refused(QStringLiteral("Значением показателя Дополнительный код должно быть не более чем 10-ти значное число. "));
    if (!IsPlainNumber(text))
      return Refused(QStringLiteral("Значением показателя Дополнительный код должно быть число. "));
    return {};
  }
  if (name == u"Год установления диагноза") {
    long year = 0;
    if (text.size() != 4 || !IsPlainNumber(text, &year))
      return Refused(QStringLiteral(
          "Год установления диагноза должен быть 4-х значным числом в интервале от года рождения пациента до "
          "текущего года. Например - 2000."));
    // Both limits are inclusive: with a birth year of 1980, 1980 passes and 1979 is refused.
    // Without a birth date only the upper limit applies.
    if (card.birthDate && year < card.birthDate->year()) return Refused(Composed(name, text, " меньше года рождения."));
    if (year > currentYear) return Refused(Composed(name, text, " больше текущего года."));
    return {};
  }
  if (name == u"Год начала инсулинотерапии") {
    long year = 0;
    if (text.size() != 4)
      return Refused(QStringLiteral(
          "Год начала инсулинотерапии должен быть 4-х значным числом в интервале от года рождения пациента до "
          "текущего года. Например - 2000."));
    if (!IsPlainNumber(text, &year))
      return Refused(QStringLiteral(
          "Год начала инсулинотерапии должен быть 4-х значным числом в интервале от года установления диагноза до "
          "текущего года. Например, 2000 "));
    if (year > currentYear) return Refused(Composed(name, text, " больше текущего года."));
    // The diagnosis year, when known, replaces the birth year as the lower limit. With birth in
    // 1980 and diagnosis in 1990, 1985 is refused; without a diagnosis year it passes.
    if (card.diagnosisYear) {
      if (year < *card.diagnosisYear) return Refused(Composed(name, text, " меньше года установления диагноза."));
    } else if (card.birthDate && year < card.birthDate->year()) {
      return Refused(Composed(name, text, " меньше года рождения."));
    }
    return {};
  }
  if (name == u"Дата рождения") {
    const std::optional<QDate> birth = ParseDate(text);
    if (!birth) return Refused(QStringLiteral("Введите обязательный показатель ") + name + u'.');
    // With today at 10.05.2024, a birth on 10.04.2024 gives 10.05.2024 and passes, while
    // 11.04.2024 gives 11.05.2024 and is refused.
    if (const std::optional<QDate> month = SameDayNextMonth(*birth); month && *month > today)
      return Refused(Composed(name, text, " должно быть младше текущей даты не меннее, чем на 1 месяц."));
    return {};
  }
  if (name == u"Дата снятия с учета") {
    if (text.trimmed().isEmpty()) return {};
    const std::optional<QDate> d = ParseDate(text);
    // Text that does not parse passes here, because this rule only orders two dates; CheckDate
    // reports a bad format. The day of registration itself is accepted.
    if (d && card.registrationDate && *d < *card.registrationDate)
      return Refused(Composed(name, text, " младше даты постановки на учет."));
    return {};
  }
  if (name == u"Дата смерти") {
    if (text.trimmed().isEmpty()) return {};
    const std::optional<QDate> d = ParseDate(text);
    if (d && card.deregistrationDate && *d > *card.deregistrationDate)
      return Refused(Composed(name, text, " старше даты снятия с учета."));
    return {};
  }
  if (name == u"Пол") {
    const QString patronymic = card.patronymic.trimmed();
    if (patronymic.isEmpty()) return {};
    const QString ending = patronymic.right(2);
    const QString lower = ending.toLower();
    // Only a warning, since patronymics need not end this way: Женский with the ending ич asks the
    // user instead of refusing.
    if ((text == kMale && lower != u"ич") || (text == kFemale && lower != u"на"))
      return {FieldVerdict::Warning,
              QStringLiteral("Выбранное значение показателя Пол, возможно, не соответствует окончанию Отчества  '") +
                  ending + QStringLiteral("'. Продолжить?")};
    return {};
  }
  return {};
}

// message is written on every path and cleared on success, so it must not be null. normalized
// changes only on success.
bool CheckDate(const QString& text, const QDate& today, QString* message, QString* normalized) {
  const std::optional<QDate> d = ParseDate(text);
  if (!d) {
    *message = QStringLiteral("Неверный формат даты\nДата вводится в формате дд.мм.гггг, например, 01.09.2000");
    return false;
  }
  // In the grid's mask form the month stands in characters 4 and 5.
  const QString t = text.trimmed();
  // A valid QDate already has a month of 1 to 12, so the range test below can fail only through
  // digits taken from the text, such as 13 in 01.13.2000.
  const int month = (t.size() == 10 && t[2] == u'.' && t[5] == u'.') ? static_cast<int>(ParseLong(t.mid(3, 2)))
                                                                       : d->month();
  if (month < 1 || month > 12) {
    *message = QStringLiteral("Месяц вводимой даты должен представляться числом от 1 до 12.");
    return false;
  }
  if (*d < QDate(1900, 1, 1) || *d > today) {
    *message = QStringLiteral(
        "Вводимая дата не может быть больше текущей и меньше 01.01.1900\nДата вводится в формате дд.мм.гггг, "
        "например, 01.09.2000");
    return false;
  }
  message->clear();
  if (normalized) *normalized = FormatDate(*d);
  return true;
}

bool IsDeregistered(const CardFacts& card) { return card.deregistrationDate.has_value(); }

EntryVerdict CanHavePregnancy(const CardFacts& card, int row, int column, bool hasGrid, const QString& fillDate) {
  using toolkit::MessageKind;
  // The order of the tests decides which message appears: sex, then birth date, then fill date.
  // Rows 0 and 1 are let through before the card is looked at.
  if (row == 0 || row == 1) return {};
  if (card.sex.isEmpty()) return {false, QStringLiteral("Введите пол пациента"), MessageKind::Information};
  if (card.sex == kMale) return {false, {}, MessageKind::Information};
  if (!card.birthDate) return {false, QStringLiteral("Введите дату рождения пациента"), MessageKind::Information};
  if (!hasGrid || column == 0) return {false, {}, MessageKind::Information};
  const std::optional<QDate> filled = ParseDate(fillDate);
  if (!filled)
    return {false, QStringLiteral("Введите дату заполнения сведений о беременности пациента"),
            MessageKind::Information};
  // Only the years count: birth in 2000 and a fill date in 2012 give 12 and a refusal, while 2013
  // gives 13 and is allowed whatever the months.
  if (filled->year() - card.birthDate->year() > 12) return {};
  return {false, {}, MessageKind::Information};
}

EntryVerdict CanEnterDynamicData(const CardFacts& card, long vectorCode, const EntryVerdict& pregnancy) {
  // Deregistration blocks every vector indicator except DYN_DOCTOR, and it is tested first, so its
  // message wins over the pregnancy one.
  if (vectorCode != RC::DYN_DOCTOR && IsDeregistered(card))
    return {false, QStringLiteral("Пациент снят с учета. Ввод динамических данных невозможен."),
            toolkit::MessageKind::Information};
  if (vectorCode == RC::DYN_PREGNANCY && !pregnancy.allowed)
    return {false, QStringLiteral("Данные по беременности могут вводиться только для женщин старше 12 лет."),
            toolkit::MessageKind::Error};
  return {};
}

int GetPatientAge(const CardFacts& card, std::optional<long> observationYear) {
  if (!card.birthDate || !observationYear) return -1;
  // A difference of calendar years, so birth in December 1990 and observation year 2000 give 10.
  return static_cast<int>(*observationYear) - card.birthDate->year();
}

}  // namespace card_entry
