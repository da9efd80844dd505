// Message texts for result codes, and the check that turns a failed result
// into an exception.
//
// Every error message of the program is a fixed text directly followed by
// GetServerErrorText of the result. It builds on the client library's texts
// (ks_client::ServerErrorText: the ten named server codes, the platform's
// texts, "Unknown error 0x…") and adds a Russian text for every other code
// the data server defines and for S_FALSE, which the server returns for a
// file it cannot read; a code of the server's range that it does not define
// still reads "Нет сообщения". A caller that ran an abortable operation
// tests the abort flag before it shows a message, so "aborted" is never
// shown as an error.
#pragma once

#include <QString>

#include "com/hresult.h"

namespace shell {

QString GetServerErrorText(HRESULT hr);

// The message of a register file that did not load: "Ошибка при загрузке. "
// and the text of hr. A file that is no compound file at all (a text, a
// picture, an empty file) reads "Файл не является регистром.": the storage
// layer reports it with STG_E_FILEALREADYEXISTS, whose own text would say
// that the file already exists.
QString LoadErrorText(HRESULT hr);

// Returns hr unchanged when it is not a failure; raises a failure as
// _com_error carrying hr.
HRESULT CheckHResult(HRESULT hr);

}  // namespace shell
