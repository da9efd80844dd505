// The load-time fix-ups of a register's structure, run on every load after
// the structure upgrade: the stage formulas of matrix 13, the standard
// selection 15 of matrix 2, the population-group indicator 69 of matrix 2
// and the merge of yearly records of the same year.
//
// Each fix-up first looks whether the register already has what it would
// make and then changes nothing, so a register that needs none of them is
// not marked modified by its load (it is not asked to be saved on close).
//
// The search for yearly records of the same year reads every yearly record
// (millions in a large register): it reports its progress to the target
// given: a range, and a step per kFixupRecordsPerStep records in each of
// its four passes (read, counted by card, placed by card, compared within
// each card), so that the bar moves and the abort keys are read while it
// runs. The fix-ups themselves are not stopped: a key read meanwhile counts
// for the next phase of the command that may be stopped.
#pragma once

#include "ks_interfaces/ks_dataset.h"
#include "server_link/progress_target.h"

namespace shell {

constexpr long kFixupRecordsPerStep = 16384;

// Returns the number of fix-ups that changed the register. `progress` may
// be null (no progress shown).
int RunLoadFixups(IKSDataset* dataset, ProgressTarget* progress = nullptr);

}  // namespace shell
