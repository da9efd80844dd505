// Type words of the standard register's variables, for the tables.
#pragma once

#include "com/types.h"
#include "ks_interfaces/ks_enums.h"

namespace schema {

// One value chosen from the variable's dictionary (0x208).
constexpr LONG kSelect = VT_SELECT | VT_STRING;
// Several values chosen from the dictionary (0x308).
constexpr LONG kMultiSelect = VT_SELECT | VT_STRING | VT_MULTI_DATA;
// Link to any number of records of the variable's vector matrix (0x500); the
// data server keeps it as 0x501.
constexpr LONG kVector = VT_VALUES_VECTOR | VT_MULTI_DATA;
// Computed number (0x1001), computed single choice (0x1208), computed
// multiple choice (0x1308).
constexpr LONG kComputedNumber = VT_FUNCTION | VT_LONG;
constexpr LONG kComputedChoice = VT_FUNCTION | VT_SELECT | VT_STRING;
constexpr LONG kComputedMultiChoice = VT_FUNCTION | VT_SELECT | VT_MULTI_DATA | VT_STRING;

}  // namespace schema
