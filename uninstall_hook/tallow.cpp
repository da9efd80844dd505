#include "tallow.h"

#include <QSettings>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char* kServerFile = "libtessel.so";
constexpr const char* kBackupFolder = "OldSvr";

void Report(const std::string& text) { std::fprintf(stderr, "tallow: %s\n", text.c_str()); }

// 1: nothing to restore; 0: restored; -1: failed.
int RestoreOldServer() {
  // The installer's record of its folder: system scope, organisation only.
  QSettings machine(QSettings::NativeFormat, QSettings::SystemScope, "Harrow");
  if (!machine.contains("auxpath")) return machine.allKeys().isEmpty() ? 1 : -1;
  const QString aux = machine.value("auxpath").toString();
  if (aux.isEmpty()) {
    Report("\"auxpath\" is empty");
    return -1;
  }
  const fs::path folder = fs::path(aux.toStdString());
  const fs::path backup = folder / kBackupFolder;
  const fs::path source = backup / kServerFile;
  const fs::path target = folder / kServerFile;
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    Report("no " + source.string());
    return -1;
  }
  // The copy goes beside the target and replaces it in one rename, so a
  // failure leaves the installed server as it was.
  const fs::path part = folder / (std::string(kServerFile) + ".restoring");
  if (!fs::copy_file(source, part, fs::copy_options::overwrite_existing, ec)) {
    Report("cannot copy " + source.string() + ": " + ec.message());
    fs::remove(part, ec);
    return -1;
  }
  fs::rename(part, target, ec);
  if (ec) {
    Report("cannot replace " + target.string() + ": " + ec.message());
    fs::remove(part, ec);
    return -1;
  }
  // The backup goes only once the server is back in place. Read-only
  // folders inside it are opened up first so that their files can go.
  for (auto it = fs::recursive_directory_iterator(backup, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  ec.clear();
  fs::remove_all(backup, ec);
  if (ec) {
    Report("cannot remove " + backup.string() + ": " + ec.message());
    return -1;
  }
  // Only the installer's own value goes; other keys of the file stay.
  machine.remove("auxpath");
  machine.sync();
  if (machine.status() != QSettings::NoError) {
    Report("cannot write " + machine.fileName().toStdString());
    return -1;
  }
  return 0;
}

}  // namespace

TALLOW_EXPORT std::int32_t UninstInitialize(std::int32_t, std::int32_t, std::int32_t) {
  QSettings user(QSettings::NativeFormat, QSettings::UserScope, "Harrow", "Glebe");
  for (const char* group : {"Settings", "MainWindowPosition", "Recent File List"}) user.remove(group);
  user.sync();
  if (user.status() != QSettings::NoError) {
    Report("cannot write " + user.fileName().toStdString());
    return -1;
  }
  return 0;
}

TALLOW_EXPORT std::int32_t UninstUnInitialize(std::int32_t, std::int32_t, std::int32_t) {
  if (RestoreOldServer() == -1) {
    std::fprintf(stderr, "%s\n", "Получилось не всё...");
    return -1;
  }
  std::printf("%s\n", "Деинсталляция регистра завершена успешно.");
  return 0;
}
