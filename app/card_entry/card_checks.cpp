/*
 * Answers the card entry's questions about a card, either with neutral values (CardChecks) or by
 * the card rules (RegisterChecks), and decides who may change a card. RegisterChecks holds no card
 * data: at each call it fetches the register and the date from its host functions and hands them
 * to the free rule functions, turning their results into verdicts, texts or flags.
 * CardActionRefusal is built on CardActionAllowed, so the permission and its explanation cannot
 * disagree.
 */
#include "card_entry/card_checks.h"

#include "card_entry/card_dialogs.h"
#include "card_entry/card_rules.h"
#include "card_entry/field_rules.h"
#include "card_entry/entry_helpers.h"
#include "common/modes_hints_rights.h"
#include "document/document_services.h"
#include "toolkit/prompt_service.h"

namespace card_entry {

FieldVerdict CardChecks::checkDate(const QString&) { return {}; }
FieldVerdict CardChecks::checkField(IKSMatrix*, com::LONG, const QString&, const QString&) { return {}; }
// The empty text means that the card passes. *oldCard is left untouched, so a caller has to
// initialise its flag before the call.
QString CardChecks::missingMandatory(IKSMatrix*, com::LONG, bool*) { return {}; }
bool CardChecks::askNewCardFields(com::LONG, const QString&) { return false; }
bool CardChecks::askCardFields(com::LONG, const QString&) { return false; }
int CardChecks::cardYearState(IKSDataset*, com::LONG, int) { return 0; }
bool CardChecks::showMissingFields(IKSDataset*, com::LONG) { return false; }
bool CardChecks::showMandatoryStatistics(IKSDataset*) { return false; }

RegisterChecks::RegisterChecks(toolkit::PromptService& prompt, TextDialogs& dialogs, Host host)
    : prompt_(prompt), dialogs_(dialogs), host_(std::move(host)) {}

QDate RegisterChecks::today() const { return host_.today ? host_.today() : Today(); }

FieldVerdict RegisterChecks::checkDate(const QString& text) {
  QString message;
  if (CheckDate(text, today(), &message)) return {};
  return {FieldVerdict::Error, message};
}

FieldVerdict RegisterChecks::checkField(IKSMatrix* patients, com::LONG card, const QString& name,
                                        const QString& text) {
  // The verdict depends on the card's other stored values too, so the facts are read anew for each
  // typed text.
  return CheckFieldRules(name, text, ReadCardFacts(patients, card), today());
}

QString RegisterChecks::missingMandatory(IKSMatrix*, com::LONG card, bool* oldCard) {
  IKSDataset* dataset = host_.dataset ? host_.dataset() : nullptr;
  // One date serves both the check and the written registration date, so the two agree even when
  // midnight passes between them.
  const QDate now = today();
  const MandatoryCheck check = CheckMandatory(dataset, card, host_.dutyFields ? host_.dutyFields() : true, now);
  // The date is written whether or not the card passes, so a card on show may need to be drawn
  // again after this call.
  if (check.needsRegistrationDate) WriteRegistrationDate(dataset, card, now);
  if (oldCard) *oldCard = check.clearNewCardMark;
  return check.passes ? QString() : check.message;
}

bool RegisterChecks::askNewCardFields(com::LONG card, const QString&) {
  return AskNewCardFields(host_.dataset ? host_.dataset() : nullptr, card, dialogs_);
}

bool RegisterChecks::askCardFields(com::LONG card, const QString&) {
  // Just the answer 1 means that the user wants to fill the card in; any other result lets the
  // move go on.
  return AskCardFields(host_.dataset ? host_.dataset() : nullptr, card, dialogs_) == 1;
}

int RegisterChecks::cardYearState(IKSDataset* dataset, com::LONG card, int year) {
  return GetCardYearState(dataset, card, year);
}

bool RegisterChecks::showMissingFields(IKSDataset* dataset, com::LONG card) {
  ShowMissingFields(dataset, card, dialogs_);
  // True says that the command is offered, not that something was missing.
  return true;
}

bool RegisterChecks::showMandatoryStatistics(IKSDataset* dataset) {
  ShowMandatoryStatistics(dataset, dialogs_);
  return true;
}

// Example: a user with input rights but no correction rights may store into a card added during
// this visit (true && true), but not into an older one (true && false).
bool CardActionAllowed(int rights, CardAction action, bool cardAddedThisVisit) {
  switch (action) {
    case CardAction::Add:
      return shell::MayInputData(rights);
    case CardAction::Store:
    case CardAction::Delete:
      // Input rights fill (and may delete) the card added during this visit.
      return shell::MayCorrectData(rights) || (shell::MayInputData(rights) && cardAddedThisVisit);
  }
  return false;
}

QString CardActionRefusal(int rights, CardAction action, bool cardAddedThisVisit) {
  if (CardActionAllowed(rights, action, cardAddedThisVisit)) return {};
  // Storing and deleting share one text, since both rest on the correction rights.
  return action == CardAction::Add ? shell::NoInputRightsText() : shell::NoCorrectionRightsText();
}

}  // namespace card_entry
