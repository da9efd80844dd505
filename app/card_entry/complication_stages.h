// The stages a complication of each kind may have: the one table that the
// values grid lists a complication's stages from and the check of a typed
// stage refuses others by. The texts are those of the standard register's
// dictionaries of matrix 13 (the kinds of variable 2, the stages of
// variable 3), compared exactly; the stages "диализ" and "трансплантация
// почки" of older registers are renamed to their "стадия ХПН (...)" forms
// when a register is upgraded, and are no stages of any kind here.
#pragma once

#include <QString>

namespace card_entry {

// Whether `stage` is a stage of the complication `kind` (exact texts).
bool IsStageAllowed(const QString& kind, const QString& stage);
// The rows the stage list of a complication kind holds: the number of its
// stages, 19 blank rows for no kind, 0 for a kind without stages.
int StageCapacity(const QString& kind);

}  // namespace card_entry
