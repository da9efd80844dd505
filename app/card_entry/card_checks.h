// What the card entry asks of the rules on a card, and who may change cards.
//
// CardChecks is the card entry's own interface to the rules on a card's
// general data (the field rules of a typed value, the date check), to the
// mandatory-data check that guards leaving a card and adding one, and to the
// year state of the register. The card view takes one; the default answers
// let everything pass, so that the grids work (and are tested) on their
// own. RegisterChecks answers with the card rules (card_rules.h,
// field_rules.h) and their dialogs (card_dialogs.h).
//
// Single-threaded: UI thread only.
#pragma once

#include <QDate>
#include <QString>
#include <functional>

#include "com/types.h"
#include "ks_interfaces/ks_fwd.h"

namespace toolkit {
class PromptService;
}

namespace card_entry {

class TextDialogs;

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
  // text that says what is missing. The check may write a missing
  // registration date into the card; *oldCard (may be null) is set when the
  // card was registered in an earlier year than today (it is then no new
  // card any more).
  virtual QString missingMandatory(IKSMatrix* patients, com::LONG card, bool* oldCard = nullptr);
  // Leaving card `card`, added during this visit, that misses mandatory
  // data: the missing fields are shown; true when the user chose to delete
  // the card.
  virtual bool askNewCardFields(com::LONG card, const QString& missing);
  // Leaving older card `card` that misses mandatory data: true when the
  // user chose to fill it in (the move is refused), false to skip.
  virtual bool askCardFields(com::LONG card, const QString& missing);

  // The year state of card `card` for a new card dated in `year`: 0 the
  // card may be added, 1 the register is not prolonged to that year, 3 the
  // structure allows only viewing.
  virtual int cardYearState(IKSDataset* dataset, com::LONG card, int year);

  // The commands of the mandatory data: the missing fields of card `card`,
  // the statistics over the register. False when they are not offered.
  virtual bool showMissingFields(IKSDataset* dataset, com::LONG card);
  virtual bool showMandatoryStatistics(IKSDataset* dataset);
};

// The checks of the card rules on the open register.
class RegisterChecks final : public CardChecks {
 public:
  struct Host {
    std::function<IKSDataset*()> dataset;  // the open register, or null
    std::function<QDate()> today;          // unset: the local date
    std::function<bool()> dutyFields;      // the setting "IsDutyFields"; unset: on
  };
  // The warnings of the field rules and the messages go through `prompt`,
  // the lists of missing fields through `dialogs`.
  RegisterChecks(toolkit::PromptService& prompt, TextDialogs& dialogs, Host host);

  FieldVerdict checkDate(const QString& text) override;
  FieldVerdict checkField(IKSMatrix* patients, com::LONG card, const QString& name, const QString& text) override;
  QString missingMandatory(IKSMatrix* patients, com::LONG card, bool* oldCard = nullptr) override;
  bool askNewCardFields(com::LONG card, const QString& missing) override;
  bool askCardFields(com::LONG card, const QString& missing) override;
  int cardYearState(IKSDataset* dataset, com::LONG card, int year) override;
  bool showMissingFields(IKSDataset* dataset, com::LONG card) override;
  bool showMandatoryStatistics(IKSDataset* dataset) override;

 private:
  QDate today() const;
  toolkit::PromptService& prompt_;
  TextDialogs& dialogs_;
  Host host_;
};

// The one rule on who may change cards, applied to every store, add and
// delete of the card grids: rights 0 (the administrator) allow everything;
// adding a card needs the input rights; changing a card (storing, deleting)
// needs the correction rights, except that the input rights may fill the
// card they added during this visit. Every other user only looks.
// Every path that refuses for this rule says why with CardActionRefusal
// (empty when the action is allowed).
enum class CardAction { Store, Add, Delete };
bool CardActionAllowed(int rights, CardAction action, bool cardAddedThisVisit = false);
QString CardActionRefusal(int rights, CardAction action, bool cardAddedThisVisit = false);

}  // namespace card_entry
