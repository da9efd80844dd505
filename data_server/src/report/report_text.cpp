/*
 * Builds the UTF-16 texts that a report shows. ElementText settles totals and empty elements
 * first, then dictionary codes, then plain values by base type, and passes numbers to AppendFixed.
 * The Append helpers add to what the string already holds, while ElementText clears its output
 * first, so a value it can't show comes out as empty text with S_OK.
 */
#include "report_text.h"

#include <charconv>
#include <cmath>

#include "com/variant.h"
#include "ks_interfaces/ks_enums.h"

namespace tessel::report {

void AppendAscii(std::u16string& out, std::string_view ascii) {
  // Going through unsigned char keeps a byte above 127 from being sign-extended where char is
  // signed: 0xE9 becomes 0x00E9, not 0xFFE9.
  for (char c : ascii) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

void AppendFixed(std::u16string& out, double v, int precision) {
  precision = static_cast<int>(ReportDefinition::ClampPrecision(precision));
  // The longest fixed form of a double: 309 integer digits, the sign, the
  // point and 15 decimals.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  if (res.ec != std::errc()) return;
  AppendAscii(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void AppendUnsigned(std::u16string& out, unsigned long long v) {
  // A 64-bit value has at most 20 digits, so the conversion can't run out of room and its error
  // code isn't checked.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  AppendAscii(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void AppendEscaped(std::u16string& out, std::u16string_view text) {
  for (char16_t c : text) {
    switch (c) {
      case u'&':
        out.append(u"&amp;");
        break;
      case u'<':
        out.append(u"&lt;");
        break;
      case u'>':
        out.append(u"&gt;");
        break;
      case u'"':
        out.append(u"&quot;");
        break;
      default:
        out.push_back(c);
    }
  }
}

HRESULT ElementText(const ReportDefinition& def, const Results& results, int pos, const KeyElement& e,
                    std::u16string* text, bool* isTotal) {
  text->clear();
  *isTotal = false;
  if (pos < 0 || pos >= def.AxisCount()) return S_OK;
  const AxisVariable& a = def.vars[pos];
  switch (e.kind) {
    case RF_TOTAL:
      *isTotal = true;
      if (a.totalName.length() > 0)
        text->assign(a.totalName.View());
      else
        text->assign(u"Всего");
      return S_OK;
    case RF_MULTI_TOTAL:
      // The multi-total name is always empty.
      text->assign(u"Всего по значениям");
      return S_OK;
    case RF_EMPTY:
      // RF_BOOL wins over a custom empty name.
      if (a.flags & RF_BOOL)
        text->assign(u"Нет");
      else if (a.emptyName.length() > 0)
        text->assign(a.emptyName.View());
      else
        text->assign(u"Нет данных");
      return S_OK;
    case RF_STRING:
    case RF_NUMBER:
      break;
    default:
      return S_OK;
  }
  const LONG type = a.host->Type();
  if (type & VT_SELECT) {
    // A negated range test, so that NaN fails it too; casting NaN or a value outside LONG would be
    // undefined.
    if (!(e.value >= -2147483648.0 && e.value <= 2147483647.0)) return S_OK;
    HRESULT hr = a.host->GetValueText(static_cast<LONG>(e.value), text);
    return FAILED(hr) ? hr : S_OK;
  }
  switch (type & VT_TYPE_MASK) {
    case VT_DOUBLE:
      if (std::isfinite(e.value)) AppendFixed(*text, e.value, def.precision);
      break;
    case VT_LONG:
      // With RF_BOOL only 1 becomes a word; 0 goes on to AppendFixed and prints as "0".
      if ((a.flags & RF_BOOL) && e.value == 1)
        text->assign(u"Да");
      else if (std::isfinite(e.value))
        AppendFixed(*text, e.value, 0);
      break;
    case VT_DATETIME:
      text->assign(FormatDate(e.value));
      break;
    case VT_STRING:
      // A text element carries a position in the results' string table; without a string there the
      // text stays empty.
      if (const std::u16string* s = results.StringAt(e.value)) text->assign(*s);
      break;
    default:
      break;
  }
  return S_OK;
}

}  // namespace tessel::report
