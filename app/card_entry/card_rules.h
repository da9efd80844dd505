// The card rules: whether a patient card holds its mandatory general data,
// how a deregistered or deceased patient's card must be completed, and in
// which state a card's yearly records are. They read the register through
// the data server's interfaces and hold no state; the card view, the
// general-data grid and the dynamic-data grid call them with the register,
// the card's record index (1-based) and today's date.
//
// A missing register or matrix is nothing to check: the card passes and
// nothing is listed (except CardYearState, which says so). UI thread only.
#pragma once

#include <QDate>
#include <QString>

#include "ks_interfaces/ks_dataset.h"

namespace card_entry {

// Whether indicator `code` of matrix `matrix` is empty at `record` (its
// value by dictionary is VT_EMPTY); its name goes to *name when it is. A
// missing register, matrix or indicator counts as not empty.
bool IsCardValueEmpty(IKSDataset* dataset, long matrix, long code, long record, QString* name = nullptr);

struct MandatoryCheck {
  bool passes = true;
  // "Не введен обязательный показатель: " and the first missing name (the
  // card view appends the final ".").
  QString message;
  // The registration date was empty: the caller enters today's date (on
  // the first sheet through the general-data grid, else with
  // WriteRegistrationDate) before anything else.
  bool needsRegistrationDate = false;
  // The registration date lies in an earlier year than today: the card is
  // no longer a new card for the card view.
  bool clearNewCardMark = false;
};

// The mandatory-data check of card `record`. With dutyFields off (the
// setting "IsDutyFields") only the registration date is looked at.
MandatoryCheck CheckMandatory(IKSDataset* dataset, long record, bool dutyFields, const QDate& today);

// Indicator 4 (registration date) of the card := today ("dd.mm.yyyy").
// False when the register refuses it.
bool WriteRegistrationDate(IKSDataset* dataset, long record, const QDate& today);

// The empty mandatory indicators of the card, each " " + name + "\n" (the
// district included), with "Причина снятия с учета.\n" for a deregistered
// card without a reason and the death data when the reason is death; true
// when nothing is missing.
bool ListMissingFields(IKSDataset* dataset, long record, QString* list);

// The text of the command "missing fields of the current card".
QString MissingFieldsText(IKSDataset* dataset, long record);

// The statistics of missing mandatory data over every card of the register
// (not only the selection): per indicator the record numbers of the cards
// where it is empty.
QString MandatoryStatistics(IKSDataset* dataset);

// The state of the card's yearly records against year `year` (today's):
// 0 up to date (or no yearly record yet: *message then says that general
// data come first), 1 last year only, 2 older, 3 a year after `year` or a
// broken register structure, 4 no card.
enum CardYearState : int {
  YEAR_STATE_CURRENT = 0,
  YEAR_STATE_LAST_YEAR = 1,
  YEAR_STATE_OUTDATED = 2,
  YEAR_STATE_INVALID = 3,
  YEAR_STATE_NO_CARD = 4,
};
int GetCardYearState(IKSDataset* dataset, long record, int year, QString* message = nullptr);

// True while the card has no deregistration date (false without register).
bool IsCardRegistered(IKSDataset* dataset, long record);

}  // namespace card_entry
