/*
 * Checks that files::SystemErrorText gives text with a Cyrillic letter for five errno values under
 * each of three locale settings, and that under C it differs from strerror. Environment variables
 * and the C locale belong to the whole process, so EnvScope restores the former and the test
 * itself the latter.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "files/system_error.h"

namespace {

// Whether a UTF-8 text holds a Cyrillic letter (U+0400..U+04FF: lead bytes
// 0xD0-0xD3).
bool HasCyrillic(const std::string& s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xD0 && b <= 0xD3 && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) return true;
  }
  return false;
}

// An environment variable set for the scope, put back after.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    // The value is copied because setenv may invalidate what getenv returned; an empty old_ means
    // the variable was unset, so the destructor unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvScope() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SystemErrorText, RussianWhateverTheLocaleAndLangSay) {
  // Kept as a string, since later setlocale calls may overwrite the returned buffer.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  EnvScope language("LANGUAGE", nullptr);
  for (const char* lang : {"C", "en_US.UTF-8", "ru_RU.UTF-8"}) {
    EnvScope langScope("LANG", lang);
    EnvScope all("LC_ALL", lang);
    std::setlocale(LC_ALL, lang);
    for (int error : {ENOSPC, EACCES, ENOENT, EIO, EROFS}) {
      const std::string text = files::SystemErrorText(error);
      EXPECT_TRUE(HasCyrillic(text)) << lang << " " << error << ": " << text;
      // Not the English text of the C locale.
      if (std::strcmp(lang, "C") == 0) {
        EXPECT_NE(text, std::strerror(error)) << error;
      }
    }
  }
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
