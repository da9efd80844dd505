// The texts of a card's cells and the conversions between what the sheets
// show and what the register stores.
//
// A multi-valued cell is shown as the 1-based positions of its value codes in
// the indicator's dictionary order, joined by " ," (space, comma); the values
// list numbers its rows the same way. Other values are shown as ValueText
// (entry_helpers.h) writes them: dates "dd.mm.yyyy", doubles with the
// decimal comma (the fixed conventions of the object layer).
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <vector>

#include "com/types.h"
#include "com/variant.h"
#include "ks_interfaces/ks_fwd.h"

namespace card_entry {

// The 1-based position of `code` in the variable's dictionary; the number of
// values when the code is not there.
int ValueCodeToPosition(IKSVariable* variable, com::LONG code);
// The code at 1-based `position`; 0 when the dictionary is shorter (or the
// position is below 1).
com::LONG PositionToValueCode(IKSVariable* variable, int position);
// Every run of digits of `text`, in order ("1 ,3" and "1 3" give 1 and 3).
std::vector<int> ParsePositions(const QString& text);

// The text a sheet shows for variable `variable` at record `record`; empty
// for a vector variable, an empty cell or a failed read.
QString CellText(IKSVariable* variable, com::LONG record);

// A typed date "dd.mm.yyyy" (or its eight digits) as a date; false when it
// is no valid date.
bool ParseCardDate(const QString& text, com::DATE* out);
QString FormatCardDate(com::DATE date);

_variant_t TextVariant(const QString& text);

}  // namespace card_entry
