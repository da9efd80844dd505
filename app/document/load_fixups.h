// The load-time fix-ups of a register's structure, run on every load after
// the structure upgrade: the stage formulas of matrix 13, the standard
// selection 15 of matrix 2, the population-group indicator 69 of matrix 2
// and the merge of yearly records of the same year.
//
// Each fix-up first looks whether the register already has what it would
// make and then changes nothing, so a register that needs none of them is
// not marked modified by its load (it is not asked to be saved on close).
#pragma once

#include "ks_interfaces/ks_dataset.h"

namespace shell {

// Returns the number of fix-ups that changed the register.
int RunLoadFixups(IKSDataset* dataset);

}  // namespace shell
