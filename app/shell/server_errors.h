// Message texts for result codes, and the check that turns a failed result
// into an exception.
//
// Every error message of the program is a fixed text directly followed by
// ServerErrorText of the result. Codes of the ITF facility above 0x1FF are
// the data server's own: each code the server defines has a Russian text,
// any other such code reads "Нет сообщения". Every other code reads the
// platform's text for it, or "Unknown error 0x…" when there is none. A caller
// that ran an abortable operation tests the abort flag before it shows a
// message, so "aborted" is never shown as an error.
#pragma once

#include <QString>

#include "com/hresult.h"

namespace shell {

QString GetServerErrorText(HRESULT hr);

// Returns hr unchanged when it is not a failure; raises a failure as
// _com_error carrying hr.
HRESULT CheckHResult(HRESULT hr);

}  // namespace shell
