// The card entry's small helpers: the fixed number formats of the cards, the
// decimal-separator swap for stored texts, the text of a result code, a
// matrix of the open register, dates as the cards write them, today's year,
// and the one rule of what the user's rights allow on a card.
//
// "Today" is always the local date; the rules take it as an argument so that
// tests run them with a fixed clock. Texts and dates follow the data
// server's fixed Russian conventions ("dd.mm.yyyy", "," for decimals),
// whatever the process locale. No state; UI thread only.
#pragma once

#include <QDate>
#include <QString>
#include <optional>

#include "com/hresult.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"

namespace card_entry {

// Whether a key pressed on a cell outside its editor would change the cell's
// value: a typed character (not a blank), F2, Delete or Backspace.
bool IsChangeKey(int key, Qt::KeyboardModifiers modifiers, const QString& text);

// n in decimal ("-3").
QString FormatInt(long n);
// x with six decimals and "." ("1.500000").
QString FormatDouble(double x);
// The leading decimal number of the text (leading white space and a sign
// allowed, the number ends at the first other character); 0 when there is
// none or it does not fit in a 32-bit long.
long ParseLong(const QString& text);
// Every "." of the text becomes ",".
QString DecimalPointToComma(const QString& text);
// The same on a VARIANT holding a text: it is replaced by a new VT_BSTR.
// Other VARIANTs are left alone.
void DecimalPointToComma(VARIANT* value);

// The message text of a result code: "Нет специального сообщения об ошибке."
// for every interface code of 0x200 and above (the data server's own codes),
// the platform's text for the others, "Unknown error 0x%0lX" when there is
// none.
QString GetHResultText(HRESULT hr);

// The matrix with this code of the register, or null (no register, no such
// matrix).
ComPtr<IKSMatrix> GetDatasetMatrix(IKSDataset* dataset, long code);

// Today's date and year in local time.
QDate Today();
int GetCurrentYear();
inline int GetCurrentYear(const QDate& today) { return today.year(); }

// A date text of the cards ("dd.mm.yyyy"; "d.m.yyyy" and two-digit years are
// read as the data server reads them) as a date without its time; nullopt
// for a text that is no date.
std::optional<QDate> ParseDate(const QString& text);
// "dd.mm.yyyy".
QString FormatDate(const QDate& date);
// The server's date value (days from 30.12.1899) of a date and back.
com::DATE ToOleDate(const QDate& date);
std::optional<QDate> FromOleDate(com::DATE value);
// The date a cell value holds: a VT_DATE, or a text that parses as one.
std::optional<QDate> DateOf(const VARIANT& value);
// A cell value as the card shows it: texts as they are, longs in decimal,
// doubles with ",", dates "dd.mm.yyyy"; empty for VT_EMPTY and arrays.
QString ValueText(const VARIANT& value);

}  // namespace card_entry
