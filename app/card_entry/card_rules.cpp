/*
 * Answers questions about one patient card, or about all of them, by reading indicators from the
 * patients matrix. Two tables list the mandatory and the death indicators: the check stops at the
 * first gap, the list gathers the gaps of one card, and the statistics turn the loop round and
 * gather cards per indicator. Death data count only when a deregistration date is present and the
 * reason is death. An indicator the register lacks is skipped, not reported as empty. Apart from
 * writing the registration date, the code changes nothing in the register.
 */
#include "card_entry/card_rules.h"

#include "card_entry/entry_helpers.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"

namespace card_entry {

namespace RC = RegisterCodes;

namespace {

// The district row has inCheck off and no heading, so CheckMandatory and the statistics pass over
// it; ListMissingFields ignores both fields and does report it.
struct Mandatory {
  long code;
  bool inCheck;         // stops a card from being left
  const char* heading;  // in the statistics; null: not there
};

// In the order every rule visits them.
constexpr Mandatory kMandatory[] = {
    {RC::PAT_INSTITUTION_NAME, true, " Название учреждения "},
    {RC::PAT_INSTITUTION_OKPO, true, " ОКПО "},
    {RC::PAT_SURNAME, true, " Фамилия "},
    {RC::PAT_FIRST_NAME, true, " Имя "},
    {RC::PAT_PATRONYMIC, true, " Отчество "},
    {RC::PAT_SEX, true, " Пол "},
    {RC::PAT_BIRTH_DATE, true, " Дата рождения "},
    {RC::PAT_POSTCODE, true, " Индекс "},
    {RC::PAT_FEDERAL_SUBJECT, true, " Субъект федерации "},
    {RC::PAT_SETTLEMENT, true, " Населенный пункт "},
    {RC::PAT_DISTRICT, false, nullptr},
    {RC::PAT_STREET_ADDRESS, true, " Адрес "},
    {RC::PAT_DIAGNOSIS_YEAR, true, " Год установления диагноза "},
};

// Needs no inCheck flag: the three rules use each entry, but only for a card deregistered because
// of death.
struct DeathField {
  long code;
  const char* heading;
};
constexpr DeathField kDeath[] = {
    {RC::PAT_DEATH_DATE, " Дата смерти "},
    {RC::PAT_DEATH_CAUSE, " Непосредственные причины смерти "},
    {RC::PAT_DEATH_CONTRIBUTING, " Заболеваеия, которые способствовали наступлению смерти "},
    {RC::PAT_DEATH_INFO_SOURCE, " Источник сведений о смерти "},
};

// Null when the dataset has no such matrix or the matrix no such code; callers test for it before
// use.
ComPtr<IKSVariable> CardVariable(IKSDataset* dataset, long matrix, long code) {
  ComPtr<IKSVariable> v;
  if (ComPtr<IKSMatrix> m = GetDatasetMatrix(dataset, matrix)) m->GetVariable(code, v.Put());
  return v;
}

// Takes the length from the BSTR view and copies the characters, because the _bstr_t frees its
// buffer on return. v must not be null.
QString NameOf(IKSVariable* v) {
  _bstr_t name;
  v->GetName(name.GetAddress());
  const std::u16string_view view = BstrView(name.GetBSTR());
  return QString::fromUtf16(view.data(), static_cast<qsizetype>(view.size()));
}

// The patients' indicators the rules read, fetched once.
struct CardIndicators {
  ComPtr<IKSVariable> deregistration, reason;
  explicit CardIndicators(IKSDataset* dataset)
      : deregistration(CardVariable(dataset, RC::MATRIX_PATIENTS, RC::PAT_DEREGISTRATION_DATE)),
        reason(CardVariable(dataset, RC::MATRIX_PATIENTS, RC::PAT_DEREGISTRATION_REASON)) {}

  bool hasValue(IKSVariable* v, long record) const {
    if (!v) return false;
    _variant_t value;
    v->GetDataByValue(record, &value);
    return value.vt != VT_EMPTY;
  }
  bool deregistered(long record) const { return hasValue(deregistration.Get(), record); }
  // A register without the reason indicator answers false here, so the reason is not demanded
  // where it cannot be entered.
  bool reasonEmpty(long record) const {
    if (!reason) return false;
    _variant_t value;
    reason->GetData(record, &value);
    return value.vt == VT_EMPTY;
  }
  // Compares the raw number from GetData, not the dictionary value that GetDataByValue gives, with
  // the code for death.
  bool reasonIsDeath(long record) const {
    if (!reason) return false;
    _variant_t value;
    reason->GetData(record, &value);
    return value.vt == VT_I4 && value.lVal == RC::DEREGISTRATION_DEATH;
  }
};

}  // namespace

bool IsCardValueEmpty(IKSDataset* dataset, long matrix, long code, long record, QString* name) {
  ComPtr<IKSVariable> v = CardVariable(dataset, matrix, code);
  if (!v) return false;
  _variant_t value;
  v->GetDataByValue(record, &value);
  if (value.vt != VT_EMPTY) return false;
  if (name) *name = NameOf(v.Get());
  return true;
}

MandatoryCheck CheckMandatory(IKSDataset* dataset, long record, bool dutyFields, const QDate& today) {
  MandatoryCheck out;
  if (!GetDatasetMatrix(dataset, RC::MATRIX_PATIENTS) || record <= 0) return out;
  if (ComPtr<IKSVariable> registration = CardVariable(dataset, RC::MATRIX_PATIENTS, RC::PAT_REGISTRATION_DATE)) {
    _variant_t value;
    registration->GetData(record, &value);
    // An empty date and an old one exclude each other. A card registered on 31.12.2023 and checked
    // on 01.01.2024 gets clearNewCardMark, since only the years are compared; a value DateOf
    // cannot read sets neither flag.
    if (value.vt == VT_EMPTY) {
      out.needsRegistrationDate = true;
    } else if (std::optional<QDate> d = DateOf(value); d && d->year() < today.year()) {
      out.clearNewCardMark = true;
    }
  }
  if (!dutyFields) return out;
  out.message = QStringLiteral("Не введен обязательный показатель: ");
  QString name;
  // Stops at the first gap in table order: with surname and postcode both empty, the message names
  // the surname alone.
  for (const Mandatory& m : kMandatory) {
    if (m.inCheck && IsCardValueEmpty(dataset, RC::MATRIX_PATIENTS, m.code, record, &name)) {
      out.message += name;
      out.passes = false;
      return out;
    }
  }
  const CardIndicators card(dataset);
  if (card.deregistered(record)) {
    if (card.reasonEmpty(record)) {
      out.message += QStringLiteral("Причина снятия с учета.");
      out.passes = false;
      return out;
    }
    if (card.reasonIsDeath(record)) {
      for (const DeathField& f : kDeath) {
        if (IsCardValueEmpty(dataset, RC::MATRIX_PATIENTS, f.code, record, &name)) {
          out.message += name;
          out.passes = false;
          return out;
        }
      }
    }
  }
  // The message was started before the loops, so a card that passes must drop the prefix again.
  out.message.clear();
  return out;
}

bool WriteRegistrationDate(IKSDataset* dataset, long record, const QDate& today) {
  ComPtr<IKSVariable> v = CardVariable(dataset, RC::MATRIX_PATIENTS, RC::PAT_REGISTRATION_DATE);
  if (!v) return false;
  return v->SetDataByValue(record, ks_client::Text(FormatDate(today).toStdU16String())) == S_OK;
}

// Clears *list first, then appends each gap without stopping. No register or a record below 1
// leaves the list empty and returns true, so the callers that ask the user open no dialog.
bool ListMissingFields(IKSDataset* dataset, long record, QString* list) {
  list->clear();
  if (!GetDatasetMatrix(dataset, RC::MATRIX_PATIENTS) || record <= 0) return true;
  QString name;
  for (const Mandatory& m : kMandatory)
    if (IsCardValueEmpty(dataset, RC::MATRIX_PATIENTS, m.code, record, &name)) *list += u' ' + name + u'\n';
  const CardIndicators card(dataset);
  if (card.deregistered(record)) {
    if (card.reasonEmpty(record)) *list += QStringLiteral("Причина снятия с учета.\n");
    if (card.reasonIsDeath(record))
      for (const DeathField& f : kDeath)
        if (IsCardValueEmpty(dataset, RC::MATRIX_PATIENTS, f.code, record, &name)) *list += u' ' + name + u'\n';
  }
  return list->isEmpty();
}

QString MissingFieldsText(IKSDataset* dataset, long record) {
  QString list;
  if (ListMissingFields(dataset, record, &list)) return QStringLiteral("Все обязательные показатели введены.");
  return QStringLiteral("Не введенные обязательные показатели в текущей карте.\n\n") + list;
}

QString MandatoryStatistics(IKSDataset* dataset) {
  ComPtr<IKSMatrix> patients = GetDatasetMatrix(dataset, RC::MATRIX_PATIENTS);
  if (!patients) return {};
  com::LONG count = 0;
  patients->GetRecordsCount(&count);
  QString text = QStringLiteral(" Заполните обязательные показатели.\n\n");
  // Scans all cards for one indicator and adds a line only when some card lacks it. With the
  // surname empty in cards 3 and 17, it appends " Фамилия 3 17 " and a line break. Record numbers
  // start at 1, hence r <= count.
  auto section = [&](const char* heading, IKSVariable* v, auto&& applies) {
    if (!v) return;
    QString numbers;
    for (com::LONG r = 1; r <= count; ++r) {
      if (!applies(r)) continue;
      _variant_t value;
      v->GetDataByValue(r, &value);
      if (value.vt == VT_EMPTY) numbers += QString::number(r) + u' ';
    }
    if (!numbers.isEmpty()) text += QString::fromUtf8(heading) + numbers + u'\n';
  };
  for (const Mandatory& m : kMandatory) {
    if (!m.heading) continue;
    ComPtr<IKSVariable> v = CardVariable(dataset, RC::MATRIX_PATIENTS, m.code);
    section(m.heading, v.Get(), [](com::LONG) { return true; });
  }
  const CardIndicators card(dataset);
  section(" Причина снятия с учета ", card.reason.Get(), [&](com::LONG r) { return card.deregistered(r); });
  // Both tests in the condition are needed: a card whose reason is death but which has no
  // deregistration date is left out.
  for (const DeathField& f : kDeath) {
    ComPtr<IKSVariable> v = CardVariable(dataset, RC::MATRIX_PATIENTS, f.code);
    section(f.heading, v.Get(), [&](com::LONG r) { return card.deregistered(r) && card.reasonIsDeath(r); });
  }
  return text;
}

// Finds the largest year among the linked yearly records and compares it with year. For 2024, a
// largest year of 2024 gives 0, 2023 gives 1, 2022 gives 2 and 2025 gives 3.
int GetCardYearState(IKSDataset* dataset, long record, int year, QString* message) {
  if (message) message->clear();
  if (record <= 0) return YEAR_STATE_NO_CARD;
  ComPtr<IKSVariable> dynamics = CardVariable(dataset, RC::MATRIX_PATIENTS, RC::PAT_DYNAMICS);
  if (!dynamics) return YEAR_STATE_INVALID;
  com::LONG links = 0;
  dynamics->GetDataCount(record, &links);
  long largest = 0;
  bool lastHasYear = false;
  ComPtr<IKSRecord> yearly;
  for (com::LONG i = 1; i <= links; ++i) {
    if (dynamics->GetVectorRecord(record, i, yearly.Put()) != S_OK || !yearly) return YEAR_STATE_INVALID;
    _variant_t y;
    yearly->GetData(RC::DYN_YEAR, &y);
    _variant_t asLong;
    // Overwritten on each pass, so after the loop it tells about the last linked record only,
    // while largest covers them all. The conversion accepts a year held in another type.
    lastHasYear = y.vt != VT_EMPTY && SUCCEEDED(VariantChangeType(&asLong, &y, 0, VT_I4));
    if (lastHasYear && asLong.lVal > largest) largest = asLong.lVal;
    yearly.Reset();
  }
  if (links == 0 || !lastHasYear) {
    if (message)
      *message = QStringLiteral(
          "Не заполнены общие сведения о больном - сохранение динамических показателей невозможно.");
    return YEAR_STATE_CURRENT;
  }
  if (largest == year) return YEAR_STATE_CURRENT;
  if (largest == year - 1) return YEAR_STATE_LAST_YEAR;
  if (largest < year - 1) return YEAR_STATE_OUTDATED;
  return YEAR_STATE_INVALID;
}

bool IsCardRegistered(IKSDataset* dataset, long record) {
  ComPtr<IKSVariable> v = CardVariable(dataset, RC::MATRIX_PATIENTS, RC::PAT_DEREGISTRATION_DATE);
  if (!v) return false;
  _variant_t value;
  v->GetDataByValue(record, &value);
  return value.vt == VT_EMPTY;
}

}  // namespace card_entry
