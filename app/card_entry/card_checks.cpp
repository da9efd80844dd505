#include "card_entry/card_checks.h"

#include "common/modes_hints_rights.h"

namespace card_entry {

FieldVerdict CardChecks::checkDate(const QString&) { return {}; }
FieldVerdict CardChecks::checkField(IKSMatrix*, com::LONG, const QString&, const QString&) { return {}; }
QString CardChecks::missingMandatory(IKSMatrix*, com::LONG) { return {}; }
bool CardChecks::askNewCardFields(const QString&) { return false; }
bool CardChecks::askCardFields(const QString&) { return false; }
int CardChecks::cardYearState(IKSDataset*, int) { return 0; }
void CardChecks::prolongData(int) {}

bool CardActionAllowed(int rights, CardAction action, bool cardAddedThisVisit) {
  if (rights == shell::RIGHTS_ADMIN) return true;
  const bool input = (rights & shell::RIGHTS_INPUT) != 0;
  const bool correct = (rights & shell::RIGHTS_CORRECT) != 0;
  switch (action) {
    case CardAction::Add:
      return input;
    case CardAction::Store:
      return correct || (input && cardAddedThisVisit);
    case CardAction::Delete:
      return correct || (input && cardAddedThisVisit);
  }
  return false;
}

}  // namespace card_entry
