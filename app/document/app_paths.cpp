/*
 * Builds the program's folder and file paths, each folder ending in "/" so that a file name can be
 * appended directly, and sets the letter case of names.
 */
#include "document/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "toolkit/prompt_service.h"

namespace shell {

QString GetExeFolder() {
  QString dir = QCoreApplication::applicationDirPath();
  if (!dir.endsWith('/')) dir += '/';
  return dir;
}

QString DefaultDataFolder() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (base.isEmpty()) base = QDir::homePath() + "/.local/share";
  return base + "/Harrow/Glebe/ДАННЫЕ/";
}

QString HelpIndexPath() { return GetExeFolder() + "help/index.htm"; }

QString FindHelpersFile(const QString& dataFolder) {
  const QString inData = QDir(dataFolder).filePath("Helpers.ks");
  // An empty dataFolder has to be ruled out: QDir takes it as the current directory, where a file
  // of that name could be found by chance.
  if (!dataFolder.isEmpty() && QFileInfo::exists(inData)) return inData;
  return GetExeFolder() + "Helpers.ks";
}

bool BrowseForFolder(toolkit::PromptService& prompt, QString& folder, const QString& caption, const QString& title,
                     const QString& mask) {
  std::optional<QString> chosen = prompt.chooseFolder(caption, title, folder, mask);
  if (!chosen || chosen->isEmpty()) return false;
  folder = *chosen;
  if (!folder.endsWith('/')) folder += '/';
  return true;
}

void CapitalizeName(QString& name) {
  if (name.isEmpty()) return;
  // Character by character, so the length never changes (no "ß" to "SS").
  name[0] = name[0].toUpper();
  for (qsizetype i = 1; i < name.size(); ++i) name[i] = name[i].toLower();
  // Has to follow the lower-casing, which would undo it: "аННА.мАРИЯ" is "Анна.мария" here and
  // ends as "Анна.Мария". A dot in last place has no character after it to raise.
  const qsizetype dot = name.indexOf('.');
  if (dot >= 0 && dot + 1 < name.size()) name[dot + 1] = name[dot + 1].toUpper();
}

}  // namespace shell
