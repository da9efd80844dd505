#include "files/system_error.h"

#include "files/file_ops.h"
#include "files/owner_mark.h"

#include <cstring>
#include <locale.h>
#include <string.h>

namespace files {

namespace {

// The Russian locale, made once and kept for the life of the process (a
// locale object is never freed while a text from it may be read).
locale_t RussianLocale() {
  static const locale_t russian = [] {
    for (const char* name : {"ru_RU.UTF-8", "ru_RU.utf8"})
      if (locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr))) return l;
    return static_cast<locale_t>(nullptr);
  }();
  return russian;
}

}  // namespace

std::string SystemErrorText(int error) {
  // The files layer's own answers that are no errno values.
  switch (error) {
    case kNotReplaceable:
      return "Файл принадлежит другому пользователю, а в этой папке (у неё установлен флаг «sticky») файл может "
             "заменить или удалить только его владелец";
    case kTargetChanged:
      return "Файл изменён другой программой";
    case kMarkHeld:
      return "Файл открыт другой программой";
    default:
      break;
  }
  if (locale_t russian = RussianLocale()) return strerror_l(error, russian);
  // strerror_r of GNU gives the text it uses, in the buffer or its own.
  char buffer[256] = {};
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace files
