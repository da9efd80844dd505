// The header keys of a calculated report: which rows and columns its table
// has.
//
// Each row or column variable gets a header set: the elements met in the
// cells of the first result map (totals only with RF_OUT_TOTAL), plus, for
// a dictionary variable without RF_NOT_ALL_VALUES, every dictionary value
// (only those whose value flags share a bit with the report's values flag,
// when one is set) and the empty, multi-total and total entries its flags
// ask for; a set that stays empty holds the total alone. The row header keys
// are the combinations of the row variables' sets (the first variable varying
// slowest), the column header keys likewise.
//
// Then:
//   SET_MISS_EMPTY_ROWS / _COLS keep only the keys with data: a row key
//   stays when some result map has the cell of that row key with the total
//   at every column position (columns alike). When none stays, the key of
//   totals alone takes their place.
//   Dependent dictionaries: a variable with VF_DEPENDENT_VALUE whose first
//   value dictator is on the same axis prunes the combinations of the two:
//   each of its values names, in braces in its value formula, the dictator's
//   codes under which it is valid ("@5{3,4}"). A key whose dictator element
//   is such a code keeps only the dependent values that name it (and the
//   empty and total entries); a key whose dictator element is any other
//   element keeps only the dependent total.
//   An axis with variables always keeps at least one key: when pruning
//   leaves none, the key of totals alone stands for the axis.
//
// Keys are produced in the order of the combinations without building the
// full cross product first when pruning or data filtering applies.
#pragma once

#include <cstddef>
#include <vector>

#include "report_definition.h"
#include "report_results.h"

namespace tessel::report {

struct Headers {
  // One ordered set per row or column variable.
  std::vector<std::vector<KeyElement>> sets;
  // Row keys hold one element per row variable; column keys one per column
  // variable.
  std::vector<ReportKey> rowKeys;
  std::vector<ReportKey> colKeys;
  // Whether the keys were built for the definition's current variables.
  bool built = false;
  // Header-key enumeration (GetFirstVarsHeaderKey / GetNextVarsHeaderKey):
  // the variable index (from 0) and the next element, or -1.
  int enumVar = -1;
  std::size_t enumPos = 0;

  void Clear() {
    sets.clear();
    rowKeys.clear();
    colKeys.clear();
    built = false;
    enumVar = -1;
    enumPos = 0;
  }
};

// Builds the sets and keys anew. Throws _com_error with a host failure
// (dictionary reads).
void BuildHeaders(const ReportDefinition& def, const Results& results, Headers& headers);

// The dictator codes a dependent value's formula names: the runs of decimal
// digits inside its first pair of braces.
std::vector<LONG> DictatorCodes(std::u16string_view formula);

}  // namespace tessel::report
