// The rules on a patient card's general data: the tests a typed value must
// pass before the general-data grid takes it (CheckFieldRules, CheckDate),
// and the checks on the patient that the dynamic-data grid and its per-year
// checks ask (whether per-year data may be entered, whether pregnancy data
// fit, the patient's age).
//
// Pure functions: what they read of the card besides the tested text comes
// in a CardFacts (ReadCardFacts fills one from the register), and "today"
// is an argument (the local date), so that tests run them with a fixed
// clock. UI thread only for ReadCardFacts; the rest has no shared state.
#pragma once

#include <QDate>
#include <QString>
#include <optional>

#include "card_entry/card_checks.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "toolkit/prompt_service.h"

namespace card_entry {

// The card's own values the rules compare with.
struct CardFacts {
  std::optional<QDate> registrationDate;    // indicator 4, when it holds a date
  std::optional<QDate> birthDate;           // indicator 10, when it holds a date
  std::optional<long> diagnosisYear;        // indicator 17, when it holds a long
  std::optional<QDate> deregistrationDate;  // indicator 19, when it holds a date
  QString sex;                              // indicator 9 as text
  QString patronymic;                       // indicator 8 (the sheet's row 8)
};
CardFacts ReadCardFacts(IKSDataset* dataset, long record);
CardFacts ReadCardFacts(IKSMatrix* patients, long record);

// The rule of indicator `name` on the typed `text` (FieldVerdict of
// card_checks.h: an error refuses the value; a warning asks the user whether
// to go on, Yes keeps the value). Indicators without a rule pass.
FieldVerdict CheckFieldRules(const QString& name, const QString& text, const CardFacts& card, const QDate& today);

// A date typed into a date indicator: a date ("dd.mm.yyyy"), a month of 1 to
// 12, between 01.01.1900 and today. On success *normalized (may be null)
// gets the date as "dd.mm.yyyy", the form it is stored in.
bool CheckDate(const QString& text, const QDate& today, QString* message, QString* normalized = nullptr);

// A refusal of a check offered to the dynamic-data grid: the message to
// show (empty: refuse silently) and its kind.
struct EntryVerdict {
  bool allowed = true;
  QString message;
  toolkit::MessageKind kind = toolkit::MessageKind::Information;
};

// The patient has a deregistration date.
bool IsDeregistered(const CardFacts& card);

// Whether pregnancy data may be entered in column `column` of the
// dynamic-data grid (row `row`), whose fill-date cell (row 2) holds
// `fillDate`; `hasGrid` is false while no dynamic-data grid is open.
EntryVerdict CanHavePregnancy(const CardFacts& card, int row, int column, bool hasGrid, const QString& fillDate);

// Whether per-year data of vector indicator `vectorCode` (a variable of
// matrix 2) may be entered for the patient; `pregnancy` is the answer of
// CanHavePregnancy, asked only for the pregnancy indicator (the caller shows
// its message first, then this one's).
EntryVerdict CanEnterDynamicData(const CardFacts& card, long vectorCode, const EntryVerdict& pregnancy);

// The observation year minus the year of birth; -1 without either.
int GetPatientAge(const CardFacts& card, std::optional<long> observationYear);

}  // namespace card_entry
