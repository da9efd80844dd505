// libtallow.so: the uninstall hook. Two exports for an uninstaller; nothing
// on Linux calls them (see README.md).
#pragma once

#include <cstdint>

#define TALLOW_EXPORT extern "C" __attribute__((visibility("default")))

// Removes the main program's own settings (the groups "Settings",
// "MainWindowPosition" and "Recent File List" of the user's settings
// "Harrow"/"Glebe"); other keys of the file stay. 0 when done, -1 when the
// settings could not be written back (the reason goes to standard error).
// The three arguments are the uninstaller's and are not used.
TALLOW_EXPORT std::int32_t UninstInitialize(std::int32_t, std::int32_t, std::int32_t);

// Restores the older data server that the installer set aside: the system
// settings "Harrow" value "auxpath" names the installation folder; its
// "OldSvr/libtessel.so" is copied over "libtessel.so" of that folder, then
// the folder "OldSvr" is removed and the value "auxpath" deleted.
// 0 when restored or when there is nothing to restore; -1 when something
// failed ("Получилось не всё..." and the reason on standard error; what was
// not done stays as it was). The success text "Деинсталляция регистра
// завершена успешно." goes to standard output.
TALLOW_EXPORT std::int32_t UninstUnInitialize(std::int32_t, std::int32_t, std::int32_t);
