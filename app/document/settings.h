// The program's settings and where they are kept.
//
// Settings holds the values of the group "Settings"; WindowPlacement those of
// "MainWindowPosition"; RecentFiles the group "Recent File List" (4 entries,
// stored only). SettingsStore reads and writes them through a QSettings that
// the caller owns: the program passes the user's native settings
// (~/.config/Harrow/Glebe.conf), tests an INI file in a temporary directory.
//
// Booleans are written as the integers 0 and 1 and read as "not 0", so that a
// value written by hand as 0/1 or by an older version keeps its meaning.
// Folders are kept with a trailing "/".
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <memory>

namespace toolkit {
class PromptService;
}

namespace shell {

struct Settings {
  bool saveOptions = false;  // "SaveOptions": when set, SaveSettings writes the defaults
  bool isSaveMode = false;   // "IsSaveMode": reopen the last mode (and the default register)
  int saveMode = 0;          // "SaveMode": the last FrameMode (1-7)
  QString defFile;           // "DefFile": the default register file
  bool isDutyFields = true;  // "IsDutyFields"
  bool isLastYearOnlyOutput = true;  // "IsLastYearOnlyOutput"
  bool enableEditDate = false;       // "EnableEditDate"
  bool enableEditYear = false;       // "EnableEditYear"
  QString defFolder;                 // "DefFolder": the working folder, trailing "/"
  bool isDoublesCheck = true;        // "IsDoublesCheck"
  int bootSize = 0;                  // "BootSize"
  int fontSize = 10;                 // "FontSize"
  int timeInterval = 0;              // "TimeInterval": autosave minutes
  bool isAutosave = false;           // "IsAutosave"
  QString defOrgName;                // "DefOrgName"
  QString defOKPO;                   // "DefOKPO"
  QString defAddCode;                // "DefAddCode"
  QString defFSubject;               // "DefFSubject"
  QString defCity;                   // "DefCity"
  QString defRegion;                 // "DefRegion"

  bool operator==(const Settings&) const = default;
};

struct WindowPlacement {
  int x = 0;
  int y = 0;
  int cx = 620;
  int cy = 440;
  bool isZoomed = false;

  bool operator==(const WindowPlacement&) const = default;
};

constexpr int kRecentFileCount = 4;

class SettingsStore {
 public:
  explicit SettingsStore(QSettings& settings) : s_(settings) {}

  // Reads the 20 values with their defaults, then checks them:
  // a "DefFile" that does not exist is cleared with a warning; so is a
  // "DefFolder" that does not exist; an empty "DefFolder" becomes
  // defaultDataFolder (created, trailing "/" added).
  Settings load(toolkit::PromptService& prompt, const QString& defaultDataFolder);
  // The values as stored, without the checks.
  Settings read() const;
  // Writes "SaveOptions" first; then the values, or, with "SaveOptions" set,
  // the defaults of every value but "EnableEditYear", which keeps what is
  // stored.
  void save(const Settings& settings);

  WindowPlacement readPlacement() const;
  void writePlacement(const WindowPlacement& placement);

  QStringList readRecentFiles() const;
  void writeRecentFiles(const QStringList& files);

 private:
  QSettings& s_;
};

// Puts path at the front of the list, without duplicates (compared as
// canonical absolute paths), at most kRecentFileCount entries.
QStringList AddRecentFile(const QStringList& list, const QString& path);

// The user's settings store of the program (QSettings native format, user
// scope, "Harrow" / "Glebe").
std::unique_ptr<QSettings> OpenUserSettings();

}  // namespace shell
