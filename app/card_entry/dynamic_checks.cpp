/*
 * Judges a typed follow-up value, or a whole record, and answers with a verdict or a code; no cell
 * or stored record is changed here. ValidateDynamicCell takes a cell through the date check where
 * it applies and then into CheckDosesAndComplications, which finds the number rule by indicator
 * name, runs CheckNumber for form and range and ends in PhaseTwo for relations to other data. The
 * rules are chosen by exact Russian indicator names, so a renamed indicator passes without a rule.
 * CheckRecordMandatory stands apart: it reads a record, the card and the yearly data through the
 * server's interfaces.
 */
#include "card_entry/dynamic_checks.h"

#include <QRegularExpression>
#include <cmath>

#include "card_entry/complication_stages.h"
#include "card_entry/entry_helpers.h"
#include "com/variant.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"

namespace card_entry {

namespace RC = RegisterCodes;
using toolkit::MessageKind;

namespace {

// The closing hint of three date refusals: unreadable date, date out of bounds, date outside the
// period. The month message goes without it.
const QString kDateFormat = QStringLiteral("Дата вводится в формате дд.мм.гггг, например, 01.09.2000");

// The leading decimal number of a text (blanks and a sign allowed, "." as
// the point); 0 when there is none.
double LeadingDecimal(const QString& text) {
  // Anchored at the start but not at the end, so "12abc" reads as 12; callers that must refuse
  // such a tail render the number back and compare. A comma is not a point here: "1,5" reads as 1,
  // which is why callers convert the comma first.
  static const QRegularExpression re(QStringLiteral("^\\s*([+-]?(\\d+\\.?\\d*|\\.\\d+))"));
  const auto m = re.match(text);
  return m.hasMatch() ? m.captured(1).toDouble() : 0.0;
}

// The leading integer (blanks and a sign allowed); 0 when there is none.
long LeadingInteger(const QString& text) { return ParseLong(text); }

// "007" gives "7", "0,5" gives ",5" and "0" gives an empty text. Render drops the same zero before
// the point, so the two results can be compared.
QString DropLeadingZeros(const QString& text) {
  int i = 0;
  while (i < text.size() && text[i] == u'0') ++i;
  return text.mid(i);
}

// x with d decimals and ".", without a zero before the point when the
// integer part is 0.
QString Render(double x, int d) {
  // This is one side of a round trip: a typed text counts as a clean number when Render of its
  // value gives the text back. Render(12, 2) is "12.00" and Render(0.5, 1) is ".5"; zero without
  // decimals is empty, as DropLeadingZeros leaves it.
  QString s = QString::number(x, 'f', d);
  if (s.startsWith(QStringLiteral("0."))) s.remove(0, 1);
  if (s == QStringLiteral("0") && d == 0) s.clear();
  return s;
}

// The number as the cell keeps it: d decimals and the decimal comma.
QString CommaText(double x, int d) { return QString::number(x, 'f', d).replace(u'.', u','); }

// "12.50" gives 2; "12." and "12" both give 0.
int DecimalsAfterPoint(const QString& s) {
  const int p = s.indexOf(u'.');
  return p < 0 ? 0 : static_cast<int>(s.size() - p - 1);
}

// The first comma becomes a point; with cut, digits beyond two after it go.
QString CommaToPoint(QString s, bool cut) {
  // The cut keeps the point and two digits and does not round: in "12,345" the comma is at 2, so
  // the text is truncated to 5 characters, "12.34". A text typed with a point is left uncut.
  const int c = s.indexOf(u',');
  if (c >= 0) {
    s[c] = u'.';
    if (cut && s.size() > c + 3) s.truncate(c + 3);
  }
  return s;
}

// How strictly CheckNumber reads a text. Integer takes the leading integer and ignores the rest;
// Count and Year want the text to equal its integer written back; TwoDecimal, Dose and Decimal
// want the same of a decimal number; DecimalNonZero asks for a leading number other than 0;
// LetterFree refuses letters.
enum class Form { Integer, Count, Year, TwoDecimal, Decimal, DecimalNonZero, Dose, LetterFree };

// One number rule of an indicator. The bounds count when hasRange is set; the zeros in the other
// rows are not a range. A Year rule can carry a rangeMessage without hasRange, because its form
// makes its own comparison and returns before the common range test.
struct NumberRule {
  const char* name;
  Form form;
  double low;
  double high;
  bool hasRange;
  const char* numberMessage;
  const char* rangeMessage;
};

// The texts are UTF-8 literals and have to go through fromUtf8 before they are compared or shown.
// A name must match in full, so "Год установления" does not catch "Год установления осложнения".
const NumberRule kNumberRules[] = {
    {"Рост (см)", Form::Integer, 1, 250, true, "Значением показателя Рост должно быть число. ",
     "Значение показателя Рост не входит в допустимый диапазон (не более 250 см). "},
    {"Вес (кг)", Form::Integer, 1, 200, true, "Значением показателя Вес должно быть число. ",
     "Значение показателя Вес не входит в допустимый диапазон (не более 200 кг). "},
    {"Систолическое", Form::TwoDecimal, 0, 0, false,
     "Значением показателя Систолическое артериальное давление должно быть число. ", ""},
    {"Диастолическое", Form::TwoDecimal, 0, 0, false,
     "Значением показателя Диаистолическое артериальное давление должно быть число. ", ""},
    {"Стационарное лечение (кол-во дней за год)", Form::Count, 1, 366, true,
     "Значением показателя Стационарное лечение (кол-во дней за год) должно быть число. ",
     "Значением показателя Стационарное лечение (кол-во дней за год) должно не более 366 и не менее 1."},
    {"Амбулаторное лечение (кол-во дней за год)", Form::Count, 1, 366, true,
     "Значением показателя Амбулаторное лечение (кол-во дней за год) должно быть число. ",
     "Значением показателя Амбулаторное лечение (кол-во дней за год) должно не более 366 и не менее 1."},
    {"Гипогликемии (кол-во дней за год)", Form::Count, 1, 366, true,
     "Значением показателя Гипогликемии должно быть число. ",
     "Значением показателя Гипогликемии (кол-во дней за год) должно не более 366 и не менее 1."},
    {"Кетоацитоз (кол-во дней за год)", Form::Count, 1, 366, true,
     "Значением показателя Кетоацитоз должно быть число. ",
     "Значением показателя Кетоацитоз (кол-во дней за год) должно не более 366 и не менее 1."},
    {"Год установления", Form::Year, 0, 0, false,
     "Год установления должен быть 4-х значным числом. Например - 2000.", ""},
    {"Год установления осложнения", Form::Year, 0, 0, false,
     "Год установления осложнения должен быть 4-х значным числом. Например - 2000.", ""},
    {"Год снятия", Form::Year, 0, 0, false, "Год снятия должен быть 4-х значным числом. Например - 2000.",
     "Значением показателя Год постановки должно быть меньше Года снятия. "},
    {"Доза (таб./сутки)", Form::Dose, 0, 10, true, "Значением показателя Доза (таб./сутки) должно быть число. ",
     "Значение показателя Доза(таб./сутки) не входит в допустимый диапазон (не более 10 шт). "},
    {"Доза (ЕД/сутки)", Form::Dose, 0, 200, true, "Значением показателя Доза (ЕД/сутки) должно быть число. ",
     "Значение показателя Доза(ЕД/сутки) не входит в допустимый диапазон (не более 200 ЕД). "},
    {"HbA1 (%)", Form::Decimal, 1, 35, true, "Значением показателя Hb A1 (%) должно быть число. ",
     "Значение показателя Hb A1 (%) не входит в допустимый диапазон (от 1 до 35). "},
    {"HbA1c (%)", Form::Decimal, 1, 30, true, "Значением показателя Hb A1c (%) должно быть число. ",
     "Значение показателя Hb A1c (%) не входит в допустимый диапазон (от 1 до 30). "},
    {"Креатинин (мкмоль/л)", Form::Decimal, 10, 1200, true,
     "Значением показателя Креатинин (мкмоль/л) должно быть число. ",
     "Значение показателя Креатинин (мкмоль/л) не входит в допустимый диапазон (от 10 до 1200). "},
    {"Протеинурия (г/л)", Form::DecimalNonZero, 0, 20, true,
     "Значением показателя Протеинурия (г/л) должно быть число. ",
     "Значение показателя Протеинурия (г/л) не входит в допустимый диапазон (от 0 до 20). "},
    {"Общий холестерин (ммоль/л)", Form::LetterFree, 0.5, 20, true,
     "Значением показателя Общий холестерин (ммоль/л) должно быть число. ",
     "Значение показателя Общий холестерин (ммоль/л) не входит в допустимый диапазон (от 0.5 до 20). "},
    {"Альфа-холестерин (ммоль/л)", Form::LetterFree, 0.1, 15, true,
     "Значением показателя Альфа-холестерин (ммоль/л) должно быть число. ",
     "Значение показателя Альфа-холестерин (ммоль/л) не входит в допустимый диапазон (от 0.1 до 15). "},
    {"Триглицериды (ммоль/л)", Form::LetterFree, 0.1, 60, true,
     "Значением показателя Триглицериды (ммоль/л) должно быть число. ",
     "Значение показателя Триглицериды (ммоль/л) не входит в допустимый диапазон (от 0.1 до 60). "},
};

// The refusal leaves normalized empty and clearCell false; a rule that also empties the cell sets
// clearCell afterwards. An empty message is allowed here: ValidateDynamicCell then puts the
// general one in.
DynamicVerdict Refuse(const QString& message, MessageKind kind = MessageKind::Error) {
  DynamicVerdict v;
  v.accepted = false;
  v.message = message;
  v.kind = kind;
  return v;
}

// Phase 1 of a number rule: the form and the range; on success *normalized
// gets the text the cell keeps.
DynamicVerdict CheckNumber(const NumberRule& rule, const QString& text, const DynamicCellFacts& facts) {
  const QString numberMessage = QString::fromUtf8(rule.numberMessage);
  const QString rangeMessage = QString::fromUtf8(rule.rangeMessage);
  // Count and Year leave normalized empty, which means "as typed": their text has already been
  // found equal to its own rendering.
  DynamicVerdict ok;
  double value = 0;  // what the range is tested on
  switch (rule.form) {
    case Form::Integer: {
      const long n = LeadingInteger(text);
      // A result of 0 means either no number or a typed zero. Exactly "0" goes on, to be refused
      // by the range with the range message, while "abc" gets the number message. "170 см" passes
      // and is kept as "170".
      if (n == 0 && text != QStringLiteral("0")) return Refuse(numberMessage);
      value = static_cast<double>(n);
      ok.normalized = FormatInt(n);
      break;
    }
    case Form::Count: {
      const long n = ParseLong(text);
      // The bounds come before the form, so 400 is told the range and not that it is no number.
      // "abc" and "0" both parse to 0 and get the number message; "012" is refused because 12
      // written back differs from it.
      if (n < 0 || n > 366) return Refuse(rangeMessage);
      if (n == 0 || FormatInt(n) != text) return Refuse(numberMessage);
      value = static_cast<double>(n);
      break;
    }
    case Form::Year: {
      const long n = ParseLong(text);
      // The length alone would let "0200" through; written back it is "200", so it is refused.
      if (text.size() != 4 || n == 0 || FormatInt(n) != text) return Refuse(numberMessage);
      // Calling an empty std::function throws, so without a cell reader the comparison is skipped.
      // An empty row 5 reads as 0 and lets a year such as 2003 through; equal years pass too.
      if (QString::fromUtf8(rule.name) == QStringLiteral("Год снятия") && facts.cell) {
        // Not below the year the disability was established (row 5).
        if (n < LeadingInteger(facts.cell(5))) return Refuse(rangeMessage);
      }
      return ok;
    }
    case Form::TwoDecimal:
    case Form::Dose: {
      // Traced for blood pressure: "120" has neither comma nor point and becomes "120.00", reads
      // as 120, renders back the same and is kept as "120,00". "80,456" is cut to "80.45" and kept
      // as "80,45".
      QString s = DropLeadingZeros(text);
      if (s.contains(u','))
        s = CommaToPoint(s, true);
      else if (!s.contains(u'.'))
        s += QStringLiteral(".00");
      // A dose keeps as many decimals as were typed, so "1,5" stays "1,5" while a whole "2"
      // becomes "2,00". TwoDecimal insists on two digits: "80,5" would render as "80.50" and is
      // refused.
      const int d = rule.form == Form::TwoDecimal ? 2 : DecimalsAfterPoint(s);
      const double x = LeadingDecimal(s);
      // Zero stands for both a typed zero and a text without a number. The comparison catches what
      // follows the number: "12.5x" counts two decimals, renders as "12.50" and does not match.
      if (x == 0 || Render(x, d) != s) return Refuse(numberMessage);
      // A dose is tested on its whole part. "0,5" counts as 0 here, and the low bound of 0 in the
      // table lets it pass.
      value = rule.form == Form::Dose ? static_cast<double>(LeadingInteger(s)) : x;
      ok.normalized = CommaText(x, d);
      break;
    }
    case Form::Decimal:
    case Form::DecimalNonZero: {
      // Nothing is cut in this form: "07,25" becomes "7.25", has two decimals and is kept as
      // "7,25".
      QString s = CommaToPoint(DropLeadingZeros(text), false);
      const int d = DecimalsAfterPoint(s);
      const double x = LeadingDecimal(s);
      if (x == 0) return Refuse(numberMessage);
      // DecimalNonZero skips the round trip, so text after its number does not refuse the value.
      if (rule.form == Form::Decimal && Render(x, d) != s) return Refuse(numberMessage);
      value = x;
      ok.normalized = CommaText(x, d);
      break;
    }
    case Form::LetterFree: {
      const QString s = CommaToPoint(DropLeadingZeros(text), false);
      if (!HasNoLetters(s)) return Refuse(numberMessage);
      static const QRegularExpression re(QStringLiteral("^\\s*([+-]?(\\d+\\.?\\d*|\\.\\d+))"));
      const auto m = re.match(s);
      // A text without a leading number, such as "-", gives 0 here. The LetterFree rules all have
      // a low bound above 0, so the range test below refuses it.
      value = LeadingDecimal(s);
      // The digits are taken as typed and not rendered anew, so "5,20" stays "5,20". "0,8" has
      // lost its zero by now and matches as ".8"; the next line gives the zero back after the
      // point has become a comma.
      ok.normalized = m.hasMatch() ? QString(m.captured(1)).replace(u'.', u',') : QString();
      if (ok.normalized.startsWith(u',')) ok.normalized.prepend(u'0');
      break;
    }
  }
  // Both bounds are allowed values: a height of 250 passes and 251 is refused.
  if (rule.hasRange && (value < rule.low || value > rule.high)) return Refuse(rangeMessage);
  return ok;
}

// The year rules shared by complications and disability (after the form).
DynamicVerdict CheckEstablishedYear(const QString& text, const DynamicCellFacts& facts, const QString& formMessage,
                                    const QString& futureMessage, const QString& birthMessage) {
  // The tests run from form to future to birth, and the first failure gives the message. With the
  // current year 2020 and a birth in 1980, the years 1980 and 2020 pass, while 1979 and 2021 are
  // refused.
  const long n = ParseLong(text);
  if (n == 0 || FormatInt(n) != text) return Refuse(formMessage);
  const int current = facts.today.year();
  // The current year is appended to the message, so futureMessage has to end where the number
  // belongs.
  if (n > current) return Refuse(futureMessage + QString::number(current));
  // An unknown birth date does not refuse the year: the value is accepted with a notice, and the
  // lower bound stays untested.
  if (!facts.birthDate) {
    DynamicVerdict v;
    v.notice = QStringLiteral("Введите дату рождения пациента.");
    return v;
  }
  if (n < facts.birthDate->year()) return Refuse(birthMessage);
  return {};
}

// The relations of a value to other data. At most one branch applies, and a name without one is
// accepted. No branch fills normalized; the caller carries over the rendering of phase one.
DynamicVerdict PhaseTwo(const QString& name, const QString& text, const DynamicCellFacts& facts) {
  const auto cell = [&](int row) { return facts.cell ? facts.cell(row).trimmed() : QString(); };
  if (name == QStringLiteral("Стадия осложнения")) {
    // The stage is judged against row 3 of the same record. The refusal has no text of its own, so
    // the user sees the general message, and the cell is emptied.
    if (!IsStageAllowed(cell(3), text)) {
      DynamicVerdict v = Refuse(QString());
      v.clearCell = true;
      return v;
    }
    return {};
  }
  if (name == QStringLiteral("Группа инвалидности")) {
    // An age of exactly 18 passes, and so does an unknown age, which is -1.
    if (text == QStringLiteral("Инвалид детства") && facts.patientAge > 18) {
      DynamicVerdict v =
          Refuse(QStringLiteral("У пациента старше 18 лет не может быть введена Группа инвалидности 'Инвалид детства'. "));
      v.clearCell = true;
      return v;
    }
    return {};
  }
  if (name == QStringLiteral("Год установления осложнения")) {
    const QString fill = cell(2);
    const int dot = fill.lastIndexOf(u'.');
    // The year is what follows the last dot: "15.03.2021" gives 2021, so a complication year of
    // 2022 is refused and 2021 goes on to the next rules. An empty fill date skips this
    // comparison.
    const long fillYear = LeadingInteger(dot < 0 ? fill : fill.mid(dot + 1));
    if (!fill.isEmpty() && fillYear < ParseLong(text))
      return Refuse(QStringLiteral(
          "Значением показателя Год установления осложнения должно быть не больше Года даты заполнения. "));
    return CheckEstablishedYear(
        text, facts,
        QStringLiteral("Год установления осложнения должен быть 4-х значным числом в интервале от года рождения "
                       "пациента до текущего года. Например, 2000 "),
        QStringLiteral("Год установления осложения не должен быть старше текущего года.\nТекущий год: "),
        QStringLiteral("Год установления осложнения младше года рождения пациента. "));
  }
  if (name == QStringLiteral("Год установления")) {
    // The four-character form was demanded by the number table before this point; what is added
    // here are the bounds of the current year and the birth year.
    return CheckEstablishedYear(
        text, facts,
        QStringLiteral("Год установления инвалидности должен быть 4-х значным числом в интервале от года рождения "
                       "пациента до текущего года. Например, 2000 "),
        QStringLiteral("Год установления инвалидности не должен быть старше текущего года.\nТекущий год: "),
        QStringLiteral("Год установления инвалидности младше года рождения пациента. "));
  }
  if (name == QStringLiteral("Дата заполнения") && !text.isEmpty()) {
    const std::optional<QDate> d = ParseDate(text);
    // Unlike the years above, a fill date is refused while the birth date is unknown. The notice
    // asks for the birth date, and the empty message is later replaced by the general one.
    if (!facts.birthDate) {
      DynamicVerdict v = Refuse(QString());
      v.notice = QStringLiteral("Введите дату рождения пациента.");
      return v;
    }
    // A fill date on the day of birth itself passes.
    if (d && *d < *facts.birthDate)
      return Refuse(QStringLiteral("Дата заполнения данных младше даты рождения пациента. "));
  }
  return {};
}

}  // namespace

// isLetter covers Cyrillic as well as Latin letters. Digits, signs and blanks pass, and so does an
// empty text.
bool HasNoLetters(const QString& text) {
  for (const QChar c : text)
    if (c.isLetter()) return false;
  return true;
}

bool CheckDynamicDate(const QString& text, const QDate& today, int periodStart, int periodEnd, QString* message,
                      QString* normalized) {
  // The first test that fails writes *message and ends the check, leaving *normalized untouched.
  // message must not be null; it is cleared on success.
  const QString t = text.trimmed();
  const std::optional<QDate> d = ParseDate(t);
  if (!d) {
    *message = QStringLiteral("Неверный формат даты.\n") + kDateFormat;
    return false;
  }
  // With dots at positions 2 and 5 the month is read from the typed characters, so "05.13.2020"
  // gives 13 whatever date the parser made of it. Another layout takes the month of the parsed
  // date.
  const int month =
      (t.size() == 10 && t[2] == u'.' && t[5] == u'.') ? static_cast<int>(ParseLong(t.mid(3, 2))) : d->month();
  if (month < 1 || month > 12) {
    *message = QStringLiteral("Месяц вводимой даты должен представляться числом от 1 до 12.");
    return false;
  }
  // Both ends are allowed: today and 01.01.1900 pass.
  if (*d > today || *d < QDate(1900, 1, 1)) {
    *message = QStringLiteral("Вводимая дата не может быть больше текущей и меньше 01.01.1900\n") + kDateFormat;
    return false;
  }
  // Years are compared, not days: for a period of 2019 to 2021, 31.12.2021 passes and 01.01.2022
  // does not.
  if (d->year() < periodStart || d->year() > periodEnd) {
    *message = QStringLiteral("Дата не входит в период наблюдения.\n") + kDateFormat;
    return false;
  }
  message->clear();
  if (normalized) *normalized = FormatDate(*d);
  return true;
}

QString GeneralValueMessage(const QString& name, const QString& text) {
  return QStringLiteral("Значение показателя ") + name + QStringLiteral(" = ") + text +
         QStringLiteral(" , что, возможно, не соответствует условиям на данные. ");
}

DynamicVerdict CheckDosesAndComplications(const QString& name, const QString& text, const DynamicCellFacts& facts) {
  DynamicVerdict first;
  // The first row with the name decides, and its refusal ends the whole check. A name that is not
  // in the table leaves `first` accepted with no rendering.
  for (const NumberRule& rule : kNumberRules) {
    if (name != QString::fromUtf8(rule.name)) continue;
    first = CheckNumber(rule, text, facts);
    if (!first.accepted) return first;
    break;
  }
  // Whether pregnancy is possible was settled by the caller for this record column; the default of
  // true refuses nothing.
  if (name == QStringLiteral("Тип диабета") && text == QStringLiteral("Диабет беременных") && !facts.pregnancyAllowed) {
    DynamicVerdict v = Refuse(QStringLiteral(
        "У женщин младше 12 лет и мужчин не может быть введен Тип диабета 'Диабет беременных'. "));
    v.clearCell = true;
    return v;
  }
  // An age of 16 still passes, as does the unknown age of -1.
  if (name == QStringLiteral("Вид осложнения") && text == QStringLiteral("Задержка физического развития у детей") &&
      facts.patientAge > 16) {
    DynamicVerdict v = Refuse(QStringLiteral(
        "У пациента старше 16 лет не может быть введен Вид осложнения 'Задержка физического развития у детей'. "));
    v.clearCell = true;
    return v;
  }
  DynamicVerdict second = PhaseTwo(name, text, facts);
  // Phase two works on the typed text and returns no rendering, so without this line the text made
  // by CheckNumber would be lost and the cell would keep, say, "170 см" in place of "170".
  if (second.accepted && second.normalized.isEmpty()) second.normalized = first.normalized;
  return second;
}

DynamicVerdict ValidateDynamicCell(const DynamicCellCheck& cell, const DynamicCellFacts& facts) {
  QString text = cell.text.trimmed();
  // An empty value is no error at this point, and no value rule sees it. Missing mandatory data
  // are the matter of CheckRecordMandatory, on the whole record.
  if (text.isEmpty() && !cell.isDate) return {};
  DynamicVerdict filled;
  if (cell.isDate) {
    // The date filled in here still goes through CheckDynamicDate and the value rules like a typed
    // one, so it can be refused, for instance while the birth date is unknown.
    if (text.isEmpty() && cell.row == 2 && facts.today.year() >= cell.periodStart &&
        facts.today.year() <= cell.periodEnd) {
      text = FormatDate(facts.today);
      filled.normalized = text;
    }
    // Other empty date rows, and an empty fill date when today is outside the period, pass as they
    // are.
    if (text.isEmpty()) return {};
    QString message, normalized;
    if (!CheckDynamicDate(text, facts.today, cell.periodStart, cell.periodEnd, &message, &normalized))
      return Refuse(message);
    // From here on the rules see the date as "dd.mm.yyyy", whatever layout was typed.
    text = normalized;
    filled.normalized = normalized;
  }
  DynamicVerdict v = CheckDosesAndComplications(cell.name, text, facts);
  if (!v.accepted) {
    if (v.message.isEmpty()) v.message = GeneralValueMessage(cell.name, text);
    return v;
  }
  // A rendering from the value rules goes first; for a date they give none, and the normalized
  // date is taken.
  if (v.normalized.isEmpty()) v.normalized = filled.normalized;
  return v;
}

QString TwoTypesMessage() { return QStringLiteral("Нельзя ввести два типа диабета за одну дату"); }

// Dates are compared as trimmed texts, so they must share one layout to be found equal. A column
// out of range or without a date has no conflict, and a missing type reads as empty. Two columns
// of 01.02.2020 with the same type conflict when differentTypeOnly is false and do not when it is
// true.
bool TwoTypesConflict(const std::vector<QString>& fillDates, const std::vector<QString>& types, std::size_t column,
                      bool differentTypeOnly) {
  if (column >= fillDates.size()) return false;
  const QString date = fillDates[column].trimmed();
  if (date.isEmpty()) return false;
  for (std::size_t c = 0; c < fillDates.size(); ++c) {
    if (c == column || fillDates[c].trimmed() != date) continue;
    if (!differentTypeOnly) return true;
    const QString mine = column < types.size() ? types[column].trimmed() : QString();
    const QString other = c < types.size() ? types[c].trimmed() : QString();
    if (mine != other) return true;
  }
  return false;
}

QString CheckObservationYearText(const QString& yearText, int periodStart, int periodEnd) {
  const long y = ParseLong(yearText);
  // An empty or non-numeric text parses to 0 and gets this request for a year, not the period
  // message. An empty return value means the year passes.
  if (y <= 1899) return QStringLiteral("Введите год наблюдения.");
  if (y < periodStart || y > periodEnd)
    return QStringLiteral("Год наблюдения не входит в установленный период наблюдения.");
  return {};
}

// Should `entry` itself be among the others, it does no harm, since its year equals its own.
bool ComplicationYearDisagrees(const ComplicationEntry& entry, const std::vector<ComplicationEntry>& others) {
  for (const ComplicationEntry& o : others)
    if (o.kind == entry.kind && o.stage == entry.stage && o.year != entry.year) return true;
  return false;
}

QString ComplicationYearMessage() {
  return QStringLiteral(
      "Год установления осложнения не совпадает с уже имеющимися данными.\nСкорректируйте Год установления "
      "осложнения, либо Вид(Стадию) осложнения, либо имеющиеся в базе данные.");
}

namespace {

// A null record and a failed read count as empty, so a mandatory value that cannot be read is
// reported as missing. Of the values read, VT_EMPTY alone is empty; an empty string counts as
// present.
bool RecordEmpty(IKSRecord* record, long code) {
  _variant_t v;
  if (!record || record->GetData(code, &v) != S_OK) return true;
  return v.vt == VT_EMPTY;
}

// Integers and doubles are taken, a double losing its fraction (2.9 gives 2). Anything else gives
// 0, which the callers cannot tell from a stored 0.
long RecordLong(IKSRecord* record, long code) {
  _variant_t v;
  if (!record || record->GetData(code, &v) != S_OK || v.vt == VT_EMPTY) return 0;
  if (v.vt == VT_I4) return v.lVal;
  if (v.vt == VT_R8) return static_cast<long>(v.dblVal);
  return 0;
}

}  // namespace

int CheckRecordMandatory(IKSDataset* dataset, long vectorCode, IKSRecord* record, com::LONG yearly, com::LONG card,
                         QString* message) {
  // Cleared first, so that an answer of 1 does not leave an earlier message standing. The checks
  // stop at the first missing value, and a null record has nothing to report.
  message->clear();
  if (!record) return 1;
  const auto fail = [&](const char* text, int result) {
    *message = QString::fromUtf8(text);
    return result;
  };
  switch (vectorCode) {
    case VECTOR_PHYSICAL:
      if (RecordEmpty(record, RC::PHYSICAL_HEIGHT)) return fail("Введите Рост.", 0);
      if (RecordEmpty(record, RC::PHYSICAL_WEIGHT)) return fail("Введите Вес.", 0);
      return 1;
    case VECTOR_DIABETES_TYPE: {
      if (RecordEmpty(record, RC::DISEASE_TYPE)) return fail("Введите Тип диабета.", 0);
      // The other diabetes types end here. For type 1 the rule looks beyond the record: at the
      // insulin start year of the card and at the insulin records of the yearly record.
      if (RecordLong(record, RC::DISEASE_TYPE) != RC::DIABETES_TYPE_1) return 1;
      const char* type1 =
          "Для больных с 1 типом СД должны быть указаны Год начала инсулинотерапии, Виды инсулинов и их суммарные "
          "дозы.";
      // A matrix or variable that cannot be had leaves its pointer null, and the tests below then
      // treat the data as missing and answer 2.
      ComPtr<IKSMatrix> patients = GetDatasetMatrix(dataset, RC::MATRIX_PATIENTS);
      ComPtr<IKSMatrix> dynamics = GetDatasetMatrix(dataset, RC::MATRIX_DYNAMICS);
      ComPtr<IKSVariable> start, insulins;
      if (patients) patients->GetVariable(RC::PAT_INSULIN_START_YEAR, start.Put());
      if (dynamics) dynamics->GetVariable(VECTOR_INSULINS, insulins.Put());
      _variant_t s;
      // This value belongs to the card and is read at `card`; the insulins below are read at
      // `yearly`. Swapping the two numbers would read another patient's data.
      if (!start || start->GetData(card, &s) != S_OK || s.vt == VT_EMPTY) return fail(type1, 2);
      com::LONG n = 0;
      // A yearly number of 0 or less points at no stored record, so its insulins count as missing.
      if (!insulins || yearly <= 0 || insulins->GetDataCount(yearly, &n) != S_OK || n == 0) return fail(type1, 2);
      ComPtr<IKSRecord> last;
      // The count serves as the number of the last record: with three insulins, record 3 is read.
      // It alone is tested for name and dose.
      if (insulins->GetVectorRecord(yearly, n, last.Put()) != S_OK || RecordEmpty(last.Get(), RC::DRUG_NAME) ||
          RecordEmpty(last.Get(), RC::DRUG_DOSE))
        return fail(type1, 2);
      return 1;
    }
    case VECTOR_DISABILITY:
      if (RecordEmpty(record, RC::DISABILITY_GROUP)) return fail("Введите Группу инвалидности.", 0);
      // Codes above 1 require the cause and the year. An unreadable code comes back as 0 and
      // requires neither.
      if (RecordLong(record, RC::DISABILITY_GROUP) > 1 &&
          (RecordEmpty(record, RC::DISABILITY_CAUSE) || RecordEmpty(record, RC::DISABILITY_YEAR_SET)))
        return fail("Для инвалидов должны быть введены Причина инвалидности и Год установления инвалидности.", 2);
      return 1;
    default:
      return 1;
  }
}

}  // namespace card_entry
