/*
 * Turns card values between texts, numbers, dates and VARIANTs, and answers small questions about
 * result codes and keys. Conversions between VARIANT types go through VariantChangeType, and a
 * failed one gives an empty result rather than an error. Calendar dates pass through a DateParts
 * value on the way to or from the numeric form, so the date readers share one validity test.
 * Nothing is kept between calls.
 */
#include "card_entry/entry_helpers.h"

#include <cmath>
#include <limits>

#include "com/bstr.h"
#include "com/error_text.h"
#include "com/oledate.h"

namespace card_entry {

QString FormatInt(long n) { return QString::number(n); }

QString FormatDouble(double x) { return QString::number(x, 'f', 6); }

long ParseLong(const QString& text) {
  int i = 0;
  const int n = text.size();
  while (i < n && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' || text[i] == u'\r' ||
                   text[i] == u'\v' || text[i] == u'\f'))
    ++i;
  bool negative = false;
  // The sign is consumed here, so a second one ends the number before any digit: "--5" gives 0.
  if (i < n && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  long long value = 0;
  bool any = false;
  for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    any = true;
    value = value * 10 + (text[i].unicode() - u'0');
    // Stopping here keeps the accumulator from overflowing on long digit runs. One past the
    // maximum is let through because the sign is not applied yet: "-2147483648" must survive,
    // while "2147483648" is rejected by the range test below.
    if (value > static_cast<long long>(std::numeric_limits<com::LONG>::max()) + 1) return 0;
  }
  if (!any) return 0;
  if (negative) value = -value;
  if (value > std::numeric_limits<com::LONG>::max() || value < std::numeric_limits<com::LONG>::min()) return 0;
  return static_cast<long>(value);
}

QString DecimalPointToComma(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('.'), QLatin1Char(','));
  return out;
}

void DecimalPointToComma(VARIANT* value) {
  if (!value || value->vt != VT_BSTR) return;
  const std::u16string swapped = DecimalPointToComma(ValueText(*value)).toStdU16String();
  // The new text is built before the old value is cleared, since it is read from that value;
  // Detach then hands ownership of the new string to the caller's VARIANT.
  _variant_t fresh{std::u16string_view(swapped)};
  VariantClear(value);
  *value = fresh.Detach();
}

QString GetHResultText(HRESULT hr) {
  const auto code = static_cast<unsigned>(hr);
  // The mask drops the severity and flag bits: 0x80040200 gives facility 4 (FACILITY_ITF) and code
  // 0x200, the first one caught here.
  if (((code >> 16) & 0x1FFF) == FACILITY_ITF && (code & 0xFFFF) >= 0x200)
    return QStringLiteral("Нет специального сообщения об ошибке.");
  QString text = QString::fromStdU16String(PlatformErrorText(hr));
  // The line feed goes first, because in a "\r\n" ending the carriage return is last only after
  // that.
  if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
  if (text.endsWith(QLatin1Char('\r'))) text.chop(1);
  if (!text.isEmpty()) return text;
  return QStringLiteral("Unknown error 0x") + QString::number(code, 16).toUpper();
}

ComPtr<IKSMatrix> GetDatasetMatrix(IKSDataset* dataset, long code) {
  ComPtr<IKSMatrix> m;
  if (dataset) dataset->GetMatrix(code, m.Put());
  return m;
}

QDate Today() { return QDate::currentDate(); }

int GetCurrentYear() { return Today().year(); }

std::optional<QDate> ParseDate(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  const std::u16string u = t.toStdU16String();
  const _variant_t in{std::u16string_view(u)};
  _variant_t out;
  if (FAILED(VariantChangeType(&out, &in, 0, VT_DATE))) return std::nullopt;
  return FromOleDate(std::floor(out.date));
}

QString FormatDate(const QDate& date) { return date.toString(QStringLiteral("dd.MM.yyyy")); }

com::DATE ToOleDate(const QDate& date) {
  DateParts p;
  p.year = date.year();
  p.month = date.month();
  p.day = date.day();
  com::DATE d = 0;
  DateFromParts(p, &d);
  return d;
}

std::optional<QDate> FromOleDate(com::DATE value) {
  DateParts p;
  if (!PartsFromDate(value, &p)) return std::nullopt;
  QDate d(p.year, p.month, p.day);
  if (!d.isValid()) return std::nullopt;
  return d;
}

std::optional<QDate> DateOf(const VARIANT& value) {
  if (value.vt == VT_DATE) return FromOleDate(value.date);
  if (value.vt == VT_BSTR) return ParseDate(ValueText(value));
  // A plain number is not taken as a day count, even though dates are stored as numbers.
  return std::nullopt;
}

QString ValueText(const VARIANT& value) {
  switch (value.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return {};
    case VT_BSTR:
      // The length comes from the BSTR itself, so embedded null characters do not cut the text; a
      // null pointer counts as an empty string.
      return value.bstrVal ? QString::fromUtf16(value.bstrVal, static_cast<qsizetype>(SysStringLen(value.bstrVal)))
                           : QString();
    case VT_I4:
      return QString::number(value.lVal);
    default:
      break;
  }
  if (value.vt & VT_ARRAY) return {};
  _variant_t text;
  if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR)) || !text.bstrVal) return {};
  return QString::fromUtf16(text.bstrVal, static_cast<qsizetype>(SysStringLen(text.bstrVal)));
}

bool IsChangeKey(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  // Tested before the modifiers, so Ctrl+Delete counts as a change while Ctrl+C does not. Shift is
  // not in the mask below, which lets capitals through.
  if (key == Qt::Key_F2 || key == Qt::Key_Delete || key == Qt::Key_Backspace) return true;
  if (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  return !text.isEmpty() && text.at(0).isPrint() && !text.at(0).isSpace();
}

}  // namespace card_entry
