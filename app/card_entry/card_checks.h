// What the card entry asks of the rules on a card, and who may change cards.
//
// CardChecks is the card entry's own interface to the rules on a card's
// general data (the field rules of a typed value, the date check), to the
// mandatory-data check that guards leaving a card and adding one, and to the
// year state of the register. The card view takes one; the default answers
// let everything pass, so that the grids work (and are tested) on their
// own. The rules themselves implement it.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>

#include "com/types.h"
#include "ks_interfaces/ks_fwd.h"

namespace card_entry {

// The answer of a rule on a typed value.
struct FieldVerdict {
  enum Kind { Pass, Error, Warning };
  Kind kind = Pass;
  QString text;  // the message (Error) or the Yes/No question (Warning)
};

class CardChecks {
 public:
  virtual ~CardChecks() = default;

  // A typed date of a date indicator (text "dd.mm.yyyy"); Error refuses it.
  virtual FieldVerdict checkDate(const QString& text);
  // The field rules of indicator `name` of matrix 1 on a typed text, for
  // card `card` (the other values of the card are read from `patients`).
  virtual FieldVerdict checkField(IKSMatrix* patients, com::LONG card, const QString& name, const QString& text);

  // The mandatory data of card `card`: empty when the card passes, else the
  // text that says what is missing.
  virtual QString missingMandatory(IKSMatrix* patients, com::LONG card);
  // Leaving a card that was added during this visit and misses mandatory
  // data: the missing fields are shown; true when the user chose to delete
  // the card.
  virtual bool askNewCardFields(const QString& missing);
  // Leaving an older card that misses mandatory data: true when the user
  // chose to fill it in (the move is refused), false to skip.
  virtual bool askCardFields(const QString& missing);

  // The year state of the register for a new card dated in `year`: 0 the
  // card may be added, 1 the register is not prolonged to that year, 3 the
  // structure allows only viewing.
  virtual int cardYearState(IKSDataset* dataset, int year);
  // Prolongs the yearly data of every card to `year`.
  virtual void prolongData(int year);
};

// The one rule on who may change cards, applied to every store, add and
// delete of the card grids: rights 0 (the administrator) allow everything;
// adding a card needs the input rights; changing a card (storing, deleting)
// needs the correction rights, except that the input rights may fill the
// card they added during this visit. Every other user only looks.
enum class CardAction { Store, Add, Delete };
bool CardActionAllowed(int rights, CardAction action, bool cardAddedThisVisit = false);

}  // namespace card_entry
