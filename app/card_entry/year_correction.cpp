/*
 * Finds yearly records whose observation year lies outside a given range and rewrites those years,
 * keeping a protocol in a text file. find fills rows_, replaceAll sets the replacement years, and
 * save writes them to the dataset. A patient card holds links, each the number of a record in the
 * dynamics matrix, and the year is stored in that record. A replacement of 0 means that none has
 * been chosen; save marks the rows it has dealt with as hidden.
 */
#include "card_entry/year_correction.h"

#include <QFile>
#include <QLocale>
#include <QStringList>
#include <algorithm>

#include "card_entry/card_values.h"
#include "card_entry/entry_helpers.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "text/text.h"
#include "toolkit/prompt_service.h"

namespace card_entry {

namespace RC = RegisterCodes;

namespace {

constexpr com::LONG kLinkVariable = RC::PAT_DYNAMICS;             // "Динамика" of matrix 1
constexpr com::LONG kYearVariable = RC::DYN_YEAR;                 // "Год наблюдения" of matrix 2
constexpr com::LONG kDeregistered = RC::PAT_DEREGISTRATION_DATE;  // "Дата снятия с учета"

// The leading number of a text as atoi reads it.
int AtoI(const QString& text) { return static_cast<int>(ParseLong(text)); }

// A missing matrix, variable or value gives an empty text, which cardInfo takes as a line to leave
// out.
QString ValueTextOf(IKSMatrix* m, com::LONG variable, com::LONG record) {
  ComPtr<IKSVariable> v;
  if (!m || m->GetVariable(variable, v.Put()) != S_OK || !v) return {};
  _variant_t value;
  if (v->GetDataByValue(record, &value) != S_OK) return {};
  return ValueText(value);
}

}  // namespace

// Day, hour and minute are padded to two digits, so five past nine reads 09:05. monthName gives
// the Russian month in the genitive, as it stands beside a day.
QString YearLogHeader(const QDateTime& now) {
  // "%A, %B %d, %Y  %H:%M" with the Russian names: "вторник, декабря 15, 2026".
  const QLocale russian(QLocale::Russian);
  const QDate d = now.date();
  const QTime t = now.time();
  return QStringLiteral("\nПротокол смены года наблюдения за %1, %2 %3, %4  %5:%6\n")
      .arg(russian.dayName(d.dayOfWeek(), QLocale::LongFormat), russian.monthName(d.month(), QLocale::LongFormat))
      .arg(d.day(), 2, 10, QLatin1Char('0'))
      .arg(d.year())
      .arg(t.hour(), 2, 10, QLatin1Char('0'))
      .arg(t.minute(), 2, 10, QLatin1Char('0'));
}

// The log file is opened without text mode, so line ends are converted here. The input must use
// bare "\n": a "\r\n" would come out as "\r\r\n".
QByteArray YearLogBytes(const QString& input) {
  QString text = input;
  text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  const std::string bytes = text::Utf16ToCp1251(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())));
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// An empty result means the year is accepted. Both ends belong to the range: with 2026 as the
// current year, 1900 and 2026 pass, 1899 and 2027 get the message.
QString YearProblem(int year, int currentYear) {
  if (year >= 1900 && year <= currentYear) return {};
  return QStringLiteral("Год должен быть в диапазоне от 1900 до %1").arg(currentYear);
}

// A matrix or variable that cannot be had leaves its pointer null; find and save test the pointers
// before using them.
YearCorrection::YearCorrection(IKSDataset* dataset, toolkit::PromptService& prompt, QDateTime now, QString logPath)
    : prompt_(prompt), now_(std::move(now)), logPath_(std::move(logPath)) {
  patients_ = GetDatasetMatrix(dataset, RC::MATRIX_PATIENTS);
  dynamics_ = GetDatasetMatrix(dataset, RC::MATRIX_DYNAMICS);
  if (patients_) patients_->GetVariable(kLinkVariable, link_.Put());
  if (dynamics_) dynamics_->GetVariable(kYearVariable, year_.Put());
}

YearCorrection::~YearCorrection() = default;

// A hundred years, newest first: from 2026 the list runs down to 1927.
QStringList YearCorrection::yearChoices() const {
  QStringList out;
  for (int y = currentYear(); y > currentYear() - 100; --y) out << QString::number(y);
  return out;
}

// Returns 0 when the year is missing or not a number. No real year is 0, so save can pass over
// such rows. A floating value loses its fraction.
com::LONG YearCorrection::yearOf(com::LONG yearly) const {
  _variant_t v;
  if (!year_ || year_->GetData(yearly, &v) != S_OK) return 0;
  if (v.vt == VT_I4) return v.lVal;
  if (v.vt == VT_R8) return static_cast<com::LONG>(v.dblVal);
  return 0;
}

bool YearCorrection::deregistered(com::LONG card) const {
  ComPtr<IKSVariable> v;
  if (!patients_ || patients_->GetVariable(kDeregistered, v.Put()) != S_OK || !v) return false;
  com::LONG n = 0;
  v->GetDataCount(card, &n);
  return n > 0;
}

// Lists the years outside the range, not those within it: for 2000 to 2010, a card with 1999, 2005
// and 2015 gets rows for 1999 and 2015. A wrong order of the two years returns before the old rows
// are cleared; the other two errors leave the list empty.
YearCorrection::FindResult YearCorrection::find(const QString& fromText, const QString& toText) {
  const int a = AtoI(fromText), b = AtoI(toText);
  if (a >= b) {
    prompt_.message(QStringLiteral("Начальная дата должна быть меньше конечной"));
    return FindResult::OrderError;
  }
  rows_.clear();
  const int now = currentYear();
  if (a <= 0 || a > now) {
    prompt_.message(QStringLiteral("Неправильная начальная дата"));
    return FindResult::StartError;
  }
  if (b < 1 || b > now) {
    prompt_.message(QStringLiteral("Неправильная конечная дата"));
    return FindResult::EndError;
  }
  if (!patients_ || !link_ || !year_) return FindResult::Found;
  com::LONG cards = 0;
  patients_->GetRecordsCount(&cards);
  for (com::LONG i = 1; i <= cards; ++i) {
    com::LONG links = 0;
    link_->GetDataCount(i, &links);
    for (com::LONG j = 1; j <= links; ++j) {
      _variant_t r;
      if (link_->GetDataByIndex(i, j, &r) != S_OK || r.vt != VT_I4) continue;
      _variant_t y;
      // A record with an empty year is left out. A value that is present but not numeric reads as
      // year 0, which is below any accepted start, so it is listed.
      if (year_->GetData(r.lVal, &y) != S_OK || y.vt == VT_EMPTY) continue;
      const com::LONG year = yearOf(r.lVal);
      if (a <= year && year <= b) continue;
      rows_.push_back({i, year, 0, deregistered(i), false});
    }
  }
  return FindResult::Found;
}

// Rows hidden by save are counted too, since they stay in rows_.
QString YearCorrection::countText() const { return QStringLiteral("всего найдено: %1").arg(rows_.size()); }

// Sets the replacement on all rows that share the year of `row`, in whatever card: choosing 2015
// on a row of 2105 fills every 2105 row except those of deregistered patients. `row` is an index
// into rows_ in its present order, so it does not survive sortRows.
bool YearCorrection::replaceAll(int row, const QString& text) {
  const int t = AtoI(text);
  if (t <= 0 || t > currentYear()) {
    prompt_.message(QStringLiteral("Неправильная начальная дата"));
    return false;
  }
  if (row < 0 || row >= static_cast<int>(rows_.size())) return false;
  const com::LONG old = rows_[static_cast<std::size_t>(row)].year;
  for (YearRow& r : rows_)
    if (r.year == old && !r.deregistered) r.replacement = t;
  return true;
}

YearCorrection::CardInfo YearCorrection::cardInfo(com::LONG card) const {
  CardInfo info;
  com::LONG cards = 0;
  if (patients_) patients_->GetRecordsCount(&cards);
  // Records count from 1; a number outside the matrix gives an empty info.
  if (card < 1 || card > cards) return info;
  QString name;
  for (com::LONG code : {RC::PAT_SURNAME, RC::PAT_FIRST_NAME, RC::PAT_PATRONYMIC}) {
    const QString part = ValueTextOf(patients_.Get(), code, card);
    if (!part.isEmpty()) name += part + QLatin1Char(' ');
  }
  if (!name.isEmpty()) info.name = QStringLiteral("Ф.И.О. : ") + name;
  if (QString birth = ValueTextOf(patients_.Get(), RC::PAT_BIRTH_DATE, card); !birth.isEmpty())
    info.birth = QStringLiteral("Дата рождения: ") + birth;
  if (QString year = ValueTextOf(patients_.Get(), RC::PAT_DIAGNOSIS_YEAR, card); !year.isEmpty())
    info.diagnosis = QStringLiteral("Год установления диагноза:") + year;
  return info;
}

// The sort is stable, so sorting by card and then by year keeps the cards in order within each
// year. By replacement, rows without one come first.
void YearCorrection::sortRows(int column) {
  std::stable_sort(rows_.begin(), rows_.end(), [column](const YearRow& a, const YearRow& b) {
    switch (column) {
      case 1:
        return a.card < b.card;
      case 2:
        return a.year < b.year;
      default:
        return a.replacement < b.replacement;
    }
  });
}

// The file is opened and flushed for each entry. The first failure sets logFailed_, so the user is
// told once and later entries are dropped until writeHeader clears the flag.
bool YearCorrection::appendLog(const QString& text) {
  if (logFailed_) return false;
  QFile file(logPath_);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(YearLogBytes(text)) < 0 || !file.flush()) {
    logFailed_ = true;
    prompt_.message(QStringLiteral("Не удалось записать протокол \"%1\".").arg(logPath_), toolkit::MessageKind::Error);
    return false;
  }
  return true;
}

// Starts a new protocol section and must come before save, whose entries belong under this header.
// A set `clock` supplies the time in place of the system's.
void YearCorrection::writeHeader() {
  logFailed_ = false;
  appendLog(YearLogHeader(clock ? clock() : QDateTime::currentDateTime()));
}

// Works in two passes: the first changes the years that clash with nothing, the second settles the
// cards that already have the replacement year. The result tells whether there was such a clash,
// not whether saving succeeded; it is also false when the data is unavailable.
bool YearCorrection::save(const std::function<void(const QString&)>& progress) {
  if (!patients_ || !link_ || !year_) return false;
  const long n = static_cast<long>(rows_.size());
  bool conflict = false;
  // First pass.
  for (long k = 0; k < n; ++k) {
    if (progress) progress(QStringLiteral("Изменяется %1 запись из %2").arg(k + 1).arg(n));
    YearRow& row = rows_[static_cast<std::size_t>(k)];
    // Hidden rows were dealt with by an earlier save, so calling save again does not repeat them.
    if (row.hidden || row.replacement == 0 || row.year == 0) continue;
    // The year the card already has: nothing to change, and the record must
    // not be taken for a record that conflicts with itself.
    if (row.replacement == row.year) {
      row.hidden = true;
      continue;
    }
    const com::LONG c = row.card;
    // Asks the data again and does not rely on the flag stored by find, which may be out of date
    // by now.
    if (deregistered(c)) {
      appendLog(QStringLiteral("Смена года наблюдение не произведена в карте %1. ").arg(c) +
                QStringLiteral("Пациент ") + ValueTextOf(patients_.Get(), RC::PAT_SURNAME, c) +
                QStringLiteral(" снят с учёта ") + ValueTextOf(patients_.Get(), kDeregistered, c) + QLatin1Char('\n'));
      row.hidden = true;
      continue;
    }
    com::LONG links = 0, target = 0;
    link_->GetDataCount(c, &links);
    bool here = false;
    // Looks for the record to correct and for a clash in one scan. With links to 2105 and 2015,
    // changing 2105 to 2016 finds the first record as target and no clash; changing it to 2015
    // sets `here`.
    for (com::LONG j = 1; j <= links; ++j) {
      _variant_t r;
      if (link_->GetDataByIndex(c, j, &r) != S_OK || r.vt != VT_I4) continue;
      const com::LONG y = yearOf(r.lVal);
      if (y == row.year) target = r.lVal;
      if (y == row.replacement) {
        here = true;
        break;
      }
    }
    if (here) {
      // The row is not hidden, which is how the second pass recognises it.
      conflict = true;
      continue;
    }
    // Only the year in the linked record changes; the card's link to it stays.
    if (target > 0) year_->SetData(target, ks_client::Long(row.replacement));
    row.hidden = true;
  }
  if (conflict) {
    // Second pass: the record of the replacement year leaves the card, the
    // record of the wrong year takes its year.
    for (YearRow& row : rows_) {
      if (row.hidden || row.replacement == 0 || row.year == 0 || row.replacement == row.year) continue;
      const com::LONG c = row.card;
      com::LONG links = 0;
      link_->GetDataCount(c, &links);
      // Only records of the replacement year leave; the one being corrected
      // holds the other year (a row of equal years was passed over).
      for (com::LONG j = 1; j <= links;) {
        _variant_t r;
        if (link_->GetDataByIndex(c, j, &r) == S_OK && r.vt == VT_I4 && yearOf(r.lVal) == row.replacement) {
          appendLog(QStringLiteral("Год наблюдения %1 в карте %2 уже присутствует \n").arg(row.replacement).arg(c));
          if (link_->RemoveDataByIndex(c, j) == S_OK) {
            --links;
            continue;  // the next link moved into this position
          }
        }
        // Also reached when the removal fails, so the loop moves on and does not try the same link
        // forever.
        ++j;
      }
      // Removals have shifted the links, so they are counted and scanned afresh. Here every record
      // of the wrong year takes the replacement.
      link_->GetDataCount(c, &links);
      for (com::LONG j = 1; j <= links; ++j) {
        _variant_t r;
        if (link_->GetDataByIndex(c, j, &r) == S_OK && r.vt == VT_I4 && yearOf(r.lVal) == row.year)
          year_->SetData(r.lVal, ks_client::Long(row.replacement));
      }
    }
  }
  if (progress) progress(QString());
  // The offer to open the protocol is made only if it could be written.
  if (conflict && !logFailed_ &&
      prompt_.ask(QStringLiteral("В картах указанные года наблюдения уже присутствуют. Если вы хотите просмотерть файл "
                                 "протокола нажмите ОК, иначе Cancel"),
                  toolkit::Buttons::OkCancel) == toolkit::Answer::Ok &&
      openLog)
    openLog(logPath_);
  return conflict;
}

}  // namespace card_entry
