// Confirm and prolong: carrying a card's yearly data into a new observation
// year, without widgets.
//
// A card (record of matrix 1) links through its indicator 25 to yearly
// records of matrix 2 (variable 1 the observation year), and each yearly
// record links through its vector indicators to dated records of matrices
// 3-15. Carrying over links the new year's record to the same vector records
// (nothing is copied): the doctor, physical data, blood pressure, diabetes
// type, diet, self-control and disability by their last record, the
// complications all of them; an indicator is carried only into a yearly
// record that has no data of it yet. Laboratory data, pregnancy, quality of
// life, tablets and insulins are never carried.
//
//   - confirmCardForYear: the card's data of the year before into the year
//     (a record of that year is looked for among all the card's links before
//     one is inserted), and every vector record of the carried indicators
//     takes today's date as its fill date;
//   - prolongData: for every registered card with a record of the year
//     before, a record of the year with the carried data (no date stamped),
//     with progress and abort; an abort stops after the card in hand, so
//     that every card has either its complete new record or none, and the
//     period end stays;
//   - AddYearRecord: a plain yearly record for a card.
//
// Both carry-forward operations end by moving the observation period's end to
// the year. Questions and messages go through the PromptService, progress and
// abort through the ProgressController, so that tests run them without a
// screen. "Today" is the local date. Single-threaded: UI thread only.
#pragma once

#include <QDate>
#include <functional>

#include "com/types.h"
#include "ks_interfaces/ks_dataset.h"
#include "schema/register_codes.h"

namespace toolkit {
class PromptService;
class ProgressController;
}  // namespace toolkit

namespace card_entry {

// What confirm and prolong read and tell of the program.
struct YearlyDataHost {
  std::function<IKSDataset*()> dataset;
  std::function<QDate()> today;
  std::function<int()> periodEnd;
  // The period's end moves to `year` (the period contexts and the pane
  // follow).
  std::function<void(int year)> setPeriodEnd;
  // A status text by its code (161 prolonging, 162 done, 255 stopped by the
  // user).
  std::function<void(int code)> showStatus;
};

// The carried-over vector indicators of matrix 2, in the order they are
// carried.
inline constexpr long kCarriedIndicators[] = {RegisterCodes::DYN_DOCTOR,     RegisterCodes::DYN_PHYSICAL,
                                              RegisterCodes::DYN_PRESSURE,   RegisterCodes::DYN_DISEASE_TYPE,
                                              RegisterCodes::DYN_DIET,       RegisterCodes::DYN_SELF_CONTROL,
                                              RegisterCodes::DYN_DISABILITY, RegisterCodes::DYN_COMPLICATIONS};

class ProlongService {
 public:
  ProlongService(toolkit::PromptService& prompt, toolkit::ProgressController& progress, YearlyDataHost host);

  // Confirms card `card` for `year` after the user agreed; true when the
  // data were carried.
  bool confirmCardForYear(int year, com::LONG card);
  // Prolongs every registered card from year - 1 to `year` after the user
  // agreed; true when it ran to the end.
  bool prolongData(int year);

 private:
  toolkit::PromptService& prompt_;
  toolkit::ProgressController& progress_;
  YearlyDataHost host_;
};

// A new yearly record of `year` for card `card`; false without the register,
// matrix 1, its indicator 25 or matrix 2.
bool AddYearRecord(IKSDataset* dataset, com::LONG card, int year);

// The status codes the operations show.
enum ProlongStatus : int { PROLONG_STATUS_RUNNING = 161, PROLONG_STATUS_DONE = 162, PROLONG_STATUS_ABORTED = 255 };

}  // namespace card_entry
