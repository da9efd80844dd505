// The system's text of an errno value as the program shows it: in Russian,
// from the C library's own Russian messages, whatever the process locale
// and LANG or LC_* say. The program's messages are Russian throughout; a
// failure's cause read from the system joins them.
//
// Threading: safe from any thread (the Russian locale object is made once).
#pragma once

#include <string>

namespace files {

// UTF-8. The C library's text in the process locale when the Russian
// locale is not installed. The files layer's own answers (kNotReplaceable,
// kTargetChanged, kMarkHeld) have texts of their own.
std::string SystemErrorText(int error);

}  // namespace files
