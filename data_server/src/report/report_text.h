// Texts of a report: numbers in fixed-point form with "." whatever the
// process locale, HTML escaping, and the text of a header element.
#pragma once

#include <string>
#include <string_view>

#include "report_definition.h"
#include "report_key.h"
#include "report_results.h"

namespace tessel::report {

// Appends v as C's "%.<precision>f" would print it in the "C" locale
// (correctly rounded, "-" for negatives, no grouping). The precision is
// clamped to 0..15. v must be finite.
void AppendFixed(std::u16string& out, double v, int precision);
void AppendUnsigned(std::u16string& out, unsigned long long v);
void AppendAscii(std::u16string& out, std::string_view ascii);
// Appends text with &, <, > and " replaced by their entities.
void AppendEscaped(std::u16string& out, std::u16string_view text);

// The text of element `e` at position `pos` (rows then columns) of the
// report's variables, and whether it is a total:
//   RF_TOTAL        the total name, or "Всего"
//   RF_MULTI_TOTAL  "Всего по значениям"
//   RF_EMPTY        "Нет" with RF_BOOL, else the empty name or "Нет данных"
//   RF_STRING, RF_NUMBER by the variable's type: a dictionary value's text;
//                   a double with the report's precision; a long ("Да" for 1
//                   with RF_BOOL); a date as dd.mm.yyyy; a text of the
//                   string table.
// Returns a failure of the host's dictionary read.
HRESULT ElementText(const ReportDefinition& def, const Results& results, int pos, const KeyElement& e,
                    std::u16string* text, bool* isTotal);

}  // namespace tessel::report
