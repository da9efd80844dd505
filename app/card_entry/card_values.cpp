/*
 * Turns stored values into cell text and typed text back into positions or dates. The two position
 * functions and CellText read the indicator's dictionary through SnapshotValues in the order it
 * returns, so a position shown in a cell leads back to its code as long as the dictionary stays
 * the same. Nothing is kept between calls: each position lookup takes a new snapshot.
 */
#include "card_entry/card_values.h"

#include "card_entry/entry_helpers.h"

#include <QStringList>

#include "com/bstr.h"
#include "com/oledate.h"
#include "com/safearray.h"
#include "ks_client/snapshots.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_variable.h"

namespace card_entry {

// With codes 5, 9 and 12, code 9 gives 2. An empty dictionary gives 0, which PositionToValueCode
// maps to code 0.
int ValueCodeToPosition(IKSVariable* variable, com::LONG code) {
  std::vector<ks_client::ValueItem> values;
  ks_client::SnapshotValues(variable, &values);
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i].code == code) return static_cast<int>(i) + 1;
  return static_cast<int>(values.size());
}

com::LONG PositionToValueCode(IKSVariable* variable, int position) {
  if (position < 1) return 0;
  std::vector<ks_client::ValueItem> values;
  ks_client::SnapshotValues(variable, &values);
  return position <= static_cast<int>(values.size()) ? values[position - 1].code : 0;
}

std::vector<int> ParsePositions(const QString& text) {
  std::vector<int> out;
  qsizetype i = 0;
  while (i < text.size()) {
    if (!text[i].isDigit()) {
      ++i;
      continue;
    }
    qsizetype j = i;
    while (j < text.size() && text[j].isDigit()) ++j;
    bool ok = false;
    // A run too long for an int fails the conversion and is left out; the scan goes on behind it.
    const int n = text.mid(i, j - i).toInt(&ok);
    if (ok) out.push_back(n);
    i = j;
  }
  return out;
}

_variant_t TextVariant(const QString& text) {
  return _variant_t(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), text.size()));
}

QString CellText(IKSVariable* variable, com::LONG record) {
  if (!variable) return {};
  com::LONG type = 0;
  variable->GetType(&type);
  // The flags are tested in this order because a vector indicator has no cell text, whatever other
  // flags its type carries.
  if (type & VT_VALUES_VECTOR) return {};
  if (type & VT_MULTI_DATA) {
    _variant_t data;
    if (variable->GetData(record, &data) != S_OK) return {};
    QStringList positions;
    if (data.vt == VT_ARRAY && data.parray) {
      // These start values make an empty range, so the loop does not run when the bounds cannot be
      // read.
      com::LONG lower = 0, upper = -1;
      SafeArrayGetLBound(data.parray, 1, &lower);
      SafeArrayGetUBound(data.parray, 1, &upper);
      for (com::LONG i = lower; i <= upper; ++i) {
        _variant_t item;
        if (SafeArrayGetElement(data.parray, &i, &item) != S_OK) continue;
        _variant_t code;
        if (VariantChangeType(&code, &item, 0, VT_I4) != S_OK) continue;
        positions << QString::number(ValueCodeToPosition(variable, code.lVal));
      }
    } else if (data.vt != VT_EMPTY) {
      // A value that is not an array counts as a single code and gives one position.
      _variant_t code;
      if (VariantChangeType(&code, &data, 0, VT_I4) == S_OK)
        positions << QString::number(ValueCodeToPosition(variable, code.lVal));
    }
    return positions.join(QStringLiteral(" ,"));
  }
  _variant_t value;
  if (variable->GetDataByValue(record, &value) != S_OK) return {};
  return ValueText(value);
}

bool ParseCardDate(const QString& text, com::DATE* out) {
  // Eight digits (the masked cell) or three numbers with separators
  // ("1.2.1960"); two-digit years as the object layer reads them.
  QStringList parts;
  QString run;
  for (QChar c : text) {
    if (c.isDigit()) {
      run += c;
    } else if (!run.isEmpty()) {
      parts << run;
      run.clear();
    }
  }
  if (!run.isEmpty()) parts << run;
  int day = 0, month = 0, year = 0;
  // "01021960" is cut into 01, 02 and 1960; a single run of any other length is refused.
  if (parts.size() == 1 && parts[0].size() == 8) {
    day = parts[0].left(2).toInt();
    month = parts[0].mid(2, 2).toInt();
    year = parts[0].mid(4).toInt();
  } else if (parts.size() == 3 && parts[0].size() <= 2 && parts[1].size() <= 2 &&
             (parts[2].size() == 4 || parts[2].size() == 2)) {
    day = parts[0].toInt();
    month = parts[1].toInt();
    year = parts[2].toInt();
    // Years 00 to 29 fall in the 2000s and 30 to 99 in the 1900s: "29" gives 2029, "30" gives
    // 1930.
    if (parts[2].size() == 2) year += year < 30 ? 2000 : 1900;
  } else {
    return false;
  }
  // The split checks only the lengths of the parts, so a text such as "31.02.1960" gets this far
  // and is left to the calendar check.
  if (!IsValidCalendarDate(year, month, day)) return false;
  DateParts p;
  p.year = year;
  p.month = month;
  p.day = day;
  return DateFromParts(p, out);
}

QString FormatCardDate(com::DATE date) {
  // A value with no calendar date gives an empty text.
  const std::optional<QDate> d = FromOleDate(date);
  return d ? FormatDate(*d) : QString();
}

}  // namespace card_entry
