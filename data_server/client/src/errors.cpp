#include "ks_client/errors.h"

#include <cstdio>

#include "com/error_text.h"
#include "ks_interfaces/ks_results.h"
#include "text/text.h"

namespace ks_client {

namespace {

struct NamedText {
  HRESULT hr;
  const char16_t* text;
};

// The data server's codes with a text of their own; the spelling is the one
// users know from the program's messages and must stay as it is.
constexpr NamedText kServerTexts[] = {
    {KS_S_FORBIDDEN, u"Запрещенное действие"},
    {KS_S_NOT_FOUND, u"Объект не найден"},
    {KS_E_BAD_INDEX, u"Неправильный индекс"},
    {KS_E_NULL_POINTER, u"Нулевой указатель"},
    {KS_E_RECALC_FAILED, u"Ошибка при пересчете"},
    {KS_E_RECURSION, u"Рекурсивное обращение"},
    {KS_E_BROKEN_LINK, u"Нарушение связей"},
    {KS_E_FORMULA_WORD, u"Недопустимый символ в формуле"},
    {KS_E_FORMULA_SYNTAX, u"Ошибка в формуле"},
    {KS_E_FORMULA_EVAL, u"Ошибка интепретации формулы"},
};

// The data server's own range: codes above 0x1FF of the interface facility.
bool IsServerRange(HRESULT hr) { return HResultFacility(hr) == FACILITY_ITF && HResultCode(hr) > 0x1FF; }

// The code in upper-case hex; `digits` is the least number of digits.
std::string Hex(HRESULT hr, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, static_cast<unsigned>(hr));
  return buf;
}

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

std::u16string ServerErrorText(HRESULT hr) noexcept {
  try {
    if (IsServerRange(hr)) {
      for (const NamedText& e : kServerTexts)
        if (e.hr == hr) return e.text;
      return u"Нет сообщения";
    }
    std::u16string text = PlatformErrorText(hr);
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
    if (!text.empty()) return text;
    return u"Unknown error 0x" + Ascii(Hex(hr, 1));
  } catch (...) {
    return {};
  }
}

ServerError::ServerError(HRESULT hr, std::u16string text, const char* file, int line)
    : _com_error(hr, file, line), text_(text.empty() ? ServerErrorText(hr) : std::move(text)) {
  what_ = ::text::Utf16ToUtf8(text_) + " (0x" + Hex(hr, 8) + ")";
  if (file) what_ += std::string(" at ") + file + ":" + std::to_string(line);
}

HRESULT Check(HRESULT hr, const char* file, int line) {
  if (FAILED(hr)) throw ServerError(hr, {}, file, line);
  return hr;
}

void CheckOk(HRESULT hr, const char* file, int line) {
  if (hr != S_OK) throw ServerError(hr, {}, file, line);
}

void Raise(HRESULT hr, std::u16string text, const char* file, int line) {
  throw ServerError(hr, std::move(text), file, line);
}

}  // namespace ks_client
