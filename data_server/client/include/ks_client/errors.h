// Result checks for clients of the data server: the text a user reads for a
// result code, and one exception type that carries a failed code, that text
// and the place where the result was checked.
//
// Usage:
//
//   KS_CHECK(dataset->Load(ks_client::Bstr(path)));       // throws on failure
//   KS_CHECK_OK(matrix->GetVariable(5, variable.Put()));  // also on KS_S_
//   ...
//   catch (const ks_client::ServerError& e) {
//     ShowMessage(u"Ошибка при загрузке." + e.Text());
//   }
//
// ServerError derives from _com_error, so a ComMethodEdge (or any handler of
// _com_error) turns it back into its result code.
//
// Threading: the functions keep no state; they may be called from any thread.
#pragma once

#include <string>

#include "com/com_error.h"
#include "com/hresult.h"

namespace ks_client {

// The text shown to the user after a failed data server call, appended to
// the caller's own message (the caller adds no separator of its own):
//   - the data server's named codes give their fixed texts: KS_S_FORBIDDEN
//     "Запрещенное действие", KS_S_NOT_FOUND "Объект не найден",
//     KS_E_BAD_INDEX "Неправильный индекс", KS_E_NULL_POINTER "Нулевой
//     указатель", KS_E_RECALC_FAILED "Ошибка при пересчете", KS_E_RECURSION
//     "Рекурсивное обращение", KS_E_BROKEN_LINK "Нарушение связей",
//     KS_E_FORMULA_WORD "Недопустимый символ в формуле", KS_E_FORMULA_SYNTAX
//     "Ошибка в формуле", KS_E_FORMULA_EVAL "Ошибка интепретации формулы";
//   - every other code of the interface facility (4) whose low 16 bits are
//     above 0x1FF (the data server's range, KS_E_ABORTED and every other KS_
//     code included) gives "Нет сообщения";
//   - every other code gives the platform's text for it (E_, DISP_E_, STG_E_,
//     REGDB_E_, CO_E_ ...), or "Unknown error 0x" and the code in upper-case
//     hex without leading zeros when the platform has none.
// Never throws (an allocation failure gives an empty text).
std::u16string ServerErrorText(HRESULT hr) noexcept;

// A data server result raised as an exception: the code (Error()), the text
// of ServerErrorText for it (Text()), and the file and line of the check.
// what() gives "<text> (0x<code>) at <file>:<line>" in UTF-8, for logs.
class ServerError : public _com_error {
 public:
  // text empty: the text of ServerErrorText(hr).
  explicit ServerError(HRESULT hr, std::u16string text = {}, const char* file = nullptr, int line = 0);
  const std::u16string& Text() const noexcept { return text_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::u16string text_;
  std::string what_;
};

// Returns hr when it is a success code (S_OK, S_FALSE and every KS_S_ code);
// throws ServerError(hr) recording file and line when it is a failure.
HRESULT Check(HRESULT hr, const char* file = nullptr, int line = 0);
// Throws ServerError(hr) unless hr is exactly S_OK: for calls whose KS_S_
// answers mean "not done" where the caller needs "done".
void CheckOk(HRESULT hr, const char* file = nullptr, int line = 0);

// Throws ServerError(hr) with an explicit text (for example the name of a
// missing library after the platform's text).
[[noreturn]] void Raise(HRESULT hr, std::u16string text, const char* file = nullptr, int line = 0);

}  // namespace ks_client

#define KS_CHECK(expr) ::ks_client::Check((expr), __FILE__, __LINE__)
#define KS_CHECK_OK(expr) ::ks_client::CheckOk((expr), __FILE__, __LINE__)
