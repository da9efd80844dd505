// The rules on a card's dated follow-up records as the dynamic-data grid
// takes them: the check of one typed value when its cell is left (the date
// check, the form and range of numbers, the stages of a complication, the
// years of disability and complications, the fill date), the rule against
// two diabetes types on one date, the observation year of a new record, the
// agreement of complication years across records and the mandatory data of a
// whole record.
//
// The value rules are pure: what they read of the card and of the record's
// other cells comes in a DynamicCellFacts, and "today" (the local date) is
// an argument, so that tests run them with a fixed clock. The record rules
// read the register through the data server's interfaces. No state; UI
// thread only.
//
// Rows and columns are those of the dynamic-data grid: row 1 the observation
// year, row 2 the fill date ("Дата заполнения"), row r >= 2 the indicator of
// code r - 1 of the vector matrix.
#pragma once

#include <QDate>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "com/types.h"
#include "ks_interfaces/ks_dataset.h"
#include "schema/register_codes.h"
#include "toolkit/prompt_service.h"

namespace card_entry {

// The vector indicators of matrix 2 the rules know by code.
enum DynamicVector : long {
  VECTOR_PHYSICAL = RegisterCodes::DYN_PHYSICAL,
  VECTOR_DIABETES_TYPE = RegisterCodes::DYN_DISEASE_TYPE,
  VECTOR_DISABILITY = RegisterCodes::DYN_DISABILITY,
  VECTOR_COMPLICATIONS = RegisterCodes::DYN_COMPLICATIONS,
  VECTOR_INSULINS = RegisterCodes::DYN_INSULINS,
};

// True when no character of the text is a letter.
bool HasNoLetters(const QString& text);

// A date typed into a date cell of a record: a date ("dd.mm.yyyy"), a month
// of 1 to 12, between 01.01.1900 and today, in a year of the observation
// period. On success *normalized (may be null) gets "dd.mm.yyyy".
bool CheckDynamicDate(const QString& text, const QDate& today, int periodStart, int periodEnd, QString* message,
                      QString* normalized = nullptr);

// What a value rule reads besides the typed text.
struct DynamicCellFacts {
  // The text of another row of the same record column.
  std::function<QString(int row)> cell;
  std::optional<QDate> birthDate;  // matrix 1 indicator 10
  int patientAge = -1;             // in the record's observation year; -1 unknown
  bool pregnancyAllowed = true;    // for this record column
  QDate today;
};

// The answer of a rule on one typed value.
struct DynamicVerdict {
  bool accepted = true;
  // The refusal's message (empty: the rule has none of its own) and its box.
  QString message;
  toolkit::MessageKind kind = toolkit::MessageKind::Error;
  // A plain message shown whatever the answer ("Введите дату рождения
  // пациента.").
  QString notice;
  // The refused value also empties its cell.
  bool clearCell = false;
  // The text the cell takes when the value passes (a number in its own
  // rendering, with the decimal comma; a date "dd.mm.yyyy"); empty: as typed.
  QString normalized;
};

// The value rules of indicator `name` on `text` (trimmed), in two phases:
// the form and range of the text, then its relations to other data. Names
// without a rule pass.
DynamicVerdict CheckDosesAndComplications(const QString& name, const QString& text, const DynamicCellFacts& facts);

// The message of a refused value whose rule has no message of its own.
QString GeneralValueMessage(const QString& name, const QString& text);

// The whole check of a cell of a record column when it is left: an empty
// non-date value passes; an empty fill date (row 2) takes today's date when
// today lies in the period; a date goes through CheckDynamicDate; then the
// value rules. A refusal without a message of its own gets the general
// message.
struct DynamicCellCheck {
  QString name;
  bool isDate = false;
  int row = 0;
  QString text;
  int periodStart = 0;
  int periodEnd = 0;
};
DynamicVerdict ValidateDynamicCell(const DynamicCellCheck& cell, const DynamicCellFacts& facts);

// Two diabetes types on one date: the warning text, and whether column
// `column` conflicts with another column (same fill date; differentTypeOnly:
// only when the type differs, as the move into a cell tests).
QString TwoTypesMessage();
bool TwoTypesConflict(const std::vector<QString>& fillDates, const std::vector<QString>& types, std::size_t column,
                      bool differentTypeOnly);

// The observation year typed for a new record: 0 when it passes, else the
// message ("Введите год наблюдения." or the period message).
QString CheckObservationYearText(const QString& yearText, int periodStart, int periodEnd);

// The complication entries compared across records: kind, stage, year.
struct ComplicationEntry {
  long kind = 0;
  long stage = 0;
  long year = 0;
};
// Whether `entry` disagrees with any of `others`: same kind and stage, but
// another year.
bool ComplicationYearDisagrees(const ComplicationEntry& entry, const std::vector<ComplicationEntry>& others);
QString ComplicationYearMessage();

// The mandatory data of one record of vector indicator `vectorCode` (a
// detached record of its vector matrix) of yearly record `yearly` of card
// `card`: 1 nothing missing, 0 a value missing, 2 a dependent value missing;
// *message says what. Only the physical data, the diabetes type and the
// disability have rules.
int CheckRecordMandatory(IKSDataset* dataset, long vectorCode, IKSRecord* record, com::LONG yearly, com::LONG card,
                         QString* message);

}  // namespace card_entry
