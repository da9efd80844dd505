/*
 * Composes the exception text on the first what() call and caches it in what_: hexadecimal code,
 * platform text if there is one, then file and line.
 */
#include "com/com_error.h"

#include <cstdio>

#include "com/error_text.h"
#include "text/text.h"

const char* _com_error::what() const noexcept {
  if (what_.empty()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr_));
    what_ = buf;
    std::u16string t = PlatformErrorText(hr_);
    if (!t.empty()) what_ += " " + text::Utf16ToUtf8(t);
    if (file_) what_ += std::string(" at ") + file_ + ":" + std::to_string(line_);
  }
  return what_.c_str();
}
