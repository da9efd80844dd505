// "Слияние регистров...": merges another register file into the open one.
//
// RegisterMergeCommand runs the command without widgets of its own: the file
// prompt, the load of the other register into the dataset "AddingSet" and
// its login when it has users (the document's loadWithLogin, as File >
// Open), the merge (import_export's MergeRegisters, all or
// nothing), the duplicate check and the clean-ups of the merged register.
// DemographyMergeChoice is the state of the demography merge dialog; the
// dialog (demography_merge_dialog.h) is a thin shell over it.
//
// What the user is told:
// - no open register: "Glebe не создан или не загружен.";
// - a user without the input rights ("Ввод новых данных"): the refusal
//   NoInputRightsText(), before anything is asked or loaded;
// - the register's own file: "Попытка слияния базы с собой.";
// - a file that does not load: "Ошибка при загрузке." and the server's text,
//   and the command stops (the open register unchanged);
// - a failed login of the other register: the login message, and stop;
// - a failure of the merge: "Ошибка при слиянии регистров. " and the
//   server's text, with the register left as it was (MergeFailureMessage);
//   an abort: the status line says
//   so and the register is left as it was;
// - a stop in the duplicate check after the merge: the cards merged stay,
//   and the status line says so and whether the duplicates were removed
//   before the stop (MergeCheckStoppedText).
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "document/users.h"

namespace shell {

struct AppContext;
class StatusLine;

// The demography merge dialog without widgets: two choices, "keep" preset.
class DemographyMergeChoice {
 public:
  // The dialog opens: "keep the current register's figures" is checked and
  // the choice is reset to keep.
  void open() {
    sumChecked_ = false;
    sum_ = false;
  }
  void setSumChecked(bool on) { sumChecked_ = on; }
  bool sumChecked() const { return sumChecked_; }
  // "OK": the checked choice becomes the answer. Closing the dialog any
  // other way leaves "keep".
  void accept() { sum_ = sumChecked_; }
  // true: add the two registers' figures; false: keep the current ones.
  bool sum() const { return sum_; }

 private:
  bool sumChecked_ = false;
  bool sum_ = false;
};

// The message of a failed merge: "Ошибка при слиянии регистров. ", the
// server's text of `error`, then that the register was left as it was, or
// (partial) how many cards went into it before the failure.
QString MergeFailureMessage(long error, bool partial, long cards);

// The status text of a stop in the duplicate check after a merge: the
// registers merged (partial: the count of cards that went in), whether the
// duplicates were removed, and that the check was stopped.
QString MergeCheckStoppedText(bool duplicatesRemoved, bool partial, long cards);

class RegisterMergeCommand {
 public:
  RegisterMergeCommand(AppContext& app, StatusLine* status) : app_(app), status_(status) {}

  // Both registers' demographic tables hold figures: whether to sum them.
  // Unset: a beep and the demography merge dialog.
  std::function<bool()> askSumPopulation;
  // The login name and password for the other register; nullopt when the
  // user cancels. Unset: the login dialog.
  std::function<std::optional<Credentials>()> askCredentials;
  // The duplicate check over the merged register. Unset: the document's
  // (CardNumbering::checkDuplicates), which folds the duplicates through the
  // import/export services' mergeCardRecords after the user's consent.
  std::function<void()> checkDuplicates;

  // Runs the command; true when a register was merged.
  bool run();

 private:
  AppContext& app_;
  StatusLine* status_;
};

}  // namespace shell
