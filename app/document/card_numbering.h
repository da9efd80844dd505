// CardNumbering: the register document's work on the registration numbers of
// the cards and on duplicate cards, with its messages, questions and
// progress (the card work itself is app_document's, without windows).
//
// - makeRegistrationNumber: the number of one card; the card entry's new
//   card asks it (with the new card's own address: a number takes the
//   territory of the card it numbers).
// - updateRegistrationNumbers: the command "Обновить регистрационные
//   номера": the start number from the card-entry dialogs, every card
//   renumbered with the status line's progress, the count of changed numbers
//   shown, and the views told that card data changed.
// - checkDuplicates: the duplicate and shared-number check run after a load
//   (and by the import and merge commands): progress on the status line
//   (Ctrl+Break stops it) or in the load progress dialog, the question
//   whether to merge and delete the duplicates, the merge through the
//   import/export services, the log "<register>_Doubles.log" beside the
//   register. A merge that fails stops the check before any card is
//   deleted, so no card's data is lost.
//
// Rights, checked here whatever enabled the command: renumbering, and merging
// and deleting duplicates, change stored cards and need the correction rights
// (the administrator or "Корректировка данных"); a refused renumbering says
// why, also when a new card of an input user needs it. For other users the
// duplicate check finds, logs and reports, but asks nothing and changes no
// card.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <functional>

#include "document/duplicate_check.h"
#include "document/registration_numbers.h"
#include "server_link/progress_target.h"

namespace shell {

struct AppContext;
class CardEntryDialogs;
class RegisterDocument;

class CardNumbering {
 public:
  CardNumbering(AppContext& app, RegisterDocument& document);

  // The dialogs asked for the start number; null (the default): the
  // program's own dialog.
  void setDialogs(CardEntryDialogs* dialogs) { dialogs_ = dialogs; }

  // Whether the logged-in user may renumber the cards, and merge and delete
  // duplicate cards.
  bool mayRenumber() const;
  bool mayMergeCards() const;

  // The registration number of card `card` (1-based; 0 gives
  // "00000000000-1") with running numbers from `start`, or with start -1 one
  // more than the previous card's. When the previous card has no running
  // number yet the user is asked whether to renumber the register now: No
  // gives an empty number, Yes renumbers and tries again. A card not yet
  // added takes its territory from `newCardRegion` (unknown without one).
  // Empty when no number can be made (also after a server failure, which is
  // shown).
  QString makeRegistrationNumber(long card, long start, const document::CardRegion* newCardRegion = nullptr);

  // "Обновить регистрационные номера"; false when nothing was renumbered
  // (no register, no rights, no dictionaries, Cancel, a server failure).
  bool updateRegistrationNumbers();

  // The duplicate check of the open register. `loadingDialog` is the load
  // progress dialog while a register from the command line or a drop is
  // loaded; null: the status line shows the progress and Ctrl+Break stops
  // the check. The outcome is empty after a server or merge failure (shown
  // to the user; nothing was deleted). The views are not told here: after a
  // load HINT_REGISTER_LOADED follows; other callers send their own hint.
  // A stop on the status line is told at once, with `stopText` (given
  // whether the duplicates were removed before the stop) where the caller
  // has more to tell than that the process was stopped.
  std::optional<document::DuplicateCheckResult> checkDuplicates(ProgressTarget* loadingDialog = nullptr,
                                                                const std::function<QString(bool)>& stopText = {});

 private:
  AppContext& app_;
  RegisterDocument& doc_;
  CardEntryDialogs* dialogs_ = nullptr;
};

}  // namespace shell
