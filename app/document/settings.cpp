/*
 * Reads and writes three groups of one QSettings: the settings, the window placement and the
 * recent files. Keys are relative to the open group, so each method that opens a group must close
 * it before it returns, or the next one would work inside the wrong group. The writing methods end
 * with a sync. The corrections load makes exist only in the Settings it returns until save is
 * called, and AddRecentFile likewise only builds a list, which the caller passes to
 * writeRecentFiles.
 */
#include "document/settings.h"

#include <QDir>
#include <QFileInfo>
#include <memory>

#include "toolkit/prompt_service.h"

namespace shell {

namespace {

const char kSettings[] = "Settings";
const char kPlacement[] = "MainWindowPosition";
const char kRecent[] = "Recent File List";

// The default serves only a missing value. Numbers count by being non-zero, so "-1" is true; other
// text than "true", such as "yes", is false even where the default is true.
bool ReadBool(const QSettings& s, const char* name, bool def) {
  QVariant v = s.value(name);
  if (!v.isValid()) return def;
  bool ok = false;
  // Goes through text because an INI file hands numbers back as strings.
  int i = v.toString().trimmed().toInt(&ok);
  if (ok) return i != 0;
  // A value that is not a number ("true" written by another tool) counts as
  // set only when it says so.
  return v.toString().trimmed().compare("true", Qt::CaseInsensitive) == 0;
}

int ReadInt(const QSettings& s, const char* name, int def) {
  QVariant v = s.value(name);
  if (!v.isValid()) return def;
  bool ok = false;
  int i = v.toString().trimmed().toInt(&ok);
  // Text that is no whole number falls back to the default, unlike in ReadBool: "12.5" for the
  // font size gives 10.
  return ok ? i : def;
}

QString ReadString(const QSettings& s, const char* name) { return s.value(name).toString(); }

void WriteBool(QSettings& s, const char* name, bool v) { s.setValue(name, v ? 1 : 0); }

QString WithSlash(QString folder) {
  // An empty folder stays empty; with a slash added it would name the root and no longer count as
  // "not set".
  if (!folder.isEmpty() && !folder.endsWith('/')) folder += '/';
  return folder;
}

}  // namespace

Settings SettingsStore::read() const {
  Settings r;
  s_.beginGroup(kSettings);
  // The defaults from here on repeat the initialisers of Settings, which save writes when
  // "SaveOptions" is set. Change both together, or a missing value and a reset one will differ.
  r.saveOptions = ReadBool(s_, "SaveOptions", false);
  r.isSaveMode = ReadBool(s_, "IsSaveMode", false);
  r.saveMode = ReadInt(s_, "SaveMode", 0);
  r.defFile = ReadString(s_, "DefFile");
  r.isDutyFields = ReadBool(s_, "IsDutyFields", true);
  r.isLastYearOnlyOutput = ReadBool(s_, "IsLastYearOnlyOutput", true);
  r.enableEditDate = ReadBool(s_, "EnableEditDate", false);
  r.enableEditYear = ReadBool(s_, "EnableEditYear", false);
  r.defFolder = ReadString(s_, "DefFolder");
  r.isDoublesCheck = ReadBool(s_, "IsDoublesCheck", true);
  r.bootSize = ReadInt(s_, "BootSize", 0);
  r.fontSize = ReadInt(s_, "FontSize", 10);
  r.timeInterval = ReadInt(s_, "TimeInterval", 0);
  r.isAutosave = ReadBool(s_, "IsAutosave", false);
  r.defOrgName = ReadString(s_, "DefOrgName");
  r.defOKPO = ReadString(s_, "DefOKPO");
  r.defAddCode = ReadString(s_, "DefAddCode");
  r.defFSubject = ReadString(s_, "DefFSubject");
  r.defCity = ReadString(s_, "DefCity");
  r.defRegion = ReadString(s_, "DefRegion");
  s_.endGroup();
  return r;
}

Settings SettingsStore::load(toolkit::PromptService& prompt, const QString& defaultDataFolder) {
  Settings r = read();
  if (!r.defFile.isEmpty() && !QFileInfo::exists(r.defFile)) {
    prompt.message("Внимание! Установленный по умолчанию рабочий файл не существует.",
                   toolkit::MessageKind::Warning);
    r.defFile.clear();
  }
  if (!r.defFolder.isEmpty()) {
    QString folder = r.defFolder;
    // The separator is cut for the check only: "/data/" is tested as "/data", while the length
    // test keeps the root "/" from becoming empty.
    if (folder.size() > 1 && (folder.endsWith('/') || folder.endsWith('\\'))) folder.chop(1);
    if (!QFileInfo(folder).isDir()) {
      prompt.message("Внимание! Установленная по умолчанию рабочая папка не существует.",
                     toolkit::MessageKind::Warning);
      r.defFolder.clear();
    } else {
      r.defFolder = WithSlash(r.defFolder);
    }
  }
  // Must follow the check above, so that a folder just cleared is replaced as well as one never
  // set.
  if (r.defFolder.isEmpty() && !defaultDataFolder.isEmpty()) {
    QDir().mkpath(defaultDataFolder);
    r.defFolder = WithSlash(defaultDataFolder);
  }
  return r;
}

void SettingsStore::save(const Settings& v) {
  const Settings d;  // the defaults
  // The reference picks the source for the values below; d has to outlive it, hence the named
  // object.
  const Settings& w = v.saveOptions ? d : v;
  s_.beginGroup(kSettings);
  // Taken from v, not w: the default is false, so writing w's value would switch the option off by
  // the very save that obeys it.
  WriteBool(s_, "SaveOptions", v.saveOptions);
  WriteBool(s_, "IsSaveMode", w.isSaveMode);
  s_.setValue("SaveMode", w.saveMode);
  s_.setValue("DefFile", w.defFile);
  WriteBool(s_, "IsDutyFields", w.isDutyFields);
  WriteBool(s_, "IsLastYearOnlyOutput", w.isLastYearOnlyOutput);
  WriteBool(s_, "EnableEditDate", w.enableEditDate);
  // With "SaveOptions" set the stored value of this one is kept as it is.
  if (!v.saveOptions) WriteBool(s_, "EnableEditYear", v.enableEditYear);
  // When the defaults are written this stores an empty folder, which the next load replaces with
  // the default data folder.
  s_.setValue("DefFolder", w.defFolder);
  WriteBool(s_, "IsDoublesCheck", w.isDoublesCheck);
  s_.setValue("BootSize", w.bootSize);
  s_.setValue("FontSize", w.fontSize);
  s_.setValue("TimeInterval", w.timeInterval);
  WriteBool(s_, "IsAutosave", w.isAutosave);
  s_.setValue("DefOrgName", w.defOrgName);
  s_.setValue("DefOKPO", w.defOKPO);
  s_.setValue("DefAddCode", w.defAddCode);
  s_.setValue("DefFSubject", w.defFSubject);
  s_.setValue("DefCity", w.defCity);
  s_.setValue("DefRegion", w.defRegion);
  s_.endGroup();
  s_.sync();
}

WindowPlacement SettingsStore::readPlacement() const {
  WindowPlacement p;
  s_.beginGroup(kPlacement);
  p.x = ReadInt(s_, "x", 0);
  p.y = ReadInt(s_, "y", 0);
  p.cx = ReadInt(s_, "cx", 620);
  p.cy = ReadInt(s_, "cy", 440);
  // Read as a number, so the text "true" counts as not zoomed here.
  p.isZoomed = ReadInt(s_, "IsZoomed", 0) != 0;
  s_.endGroup();
  return p;
}

void SettingsStore::writePlacement(const WindowPlacement& p) {
  s_.beginGroup(kPlacement);
  s_.setValue("x", p.x);
  s_.setValue("y", p.y);
  s_.setValue("cx", p.cx);
  s_.setValue("cy", p.cy);
  s_.setValue("IsZoomed", p.isZoomed ? 1 : 0);
  s_.endGroup();
  s_.sync();
}

QStringList SettingsStore::readRecentFiles() const {
  QStringList out;
  s_.beginGroup(kRecent);
  for (int i = 1; i <= kRecentFileCount; ++i) {
    QString f = s_.value(QString("File%1").arg(i)).toString();
    // Gaps close up: with only File1 and File3 stored, the list has two entries.
    if (!f.isEmpty()) out << f;
  }
  s_.endGroup();
  return out;
}

void SettingsStore::writeRecentFiles(const QStringList& files) {
  s_.beginGroup(kRecent);
  // Runs over all the slots, not just the files given, so that old entries go: two files set File1
  // and File2 and remove File3 and File4. Files past the last slot are not stored.
  for (int i = 1; i <= kRecentFileCount; ++i) {
    const QString key = QString("File%1").arg(i);
    if (i <= files.size())
      s_.setValue(key, files[i - 1]);
    else
      s_.remove(key);
  }
  s_.endGroup();
  s_.sync();
}

QStringList AddRecentFile(const QStringList& list, const QString& path) {
  auto canonical = [](const QString& p) {
    QFileInfo info(p);
    QString c = info.canonicalFilePath();
    // canonicalFilePath resolves symbolic links but is empty for a file that does not exist; the
    // cleaned absolute path lets such entries be compared too.
    return c.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : c;
  };
  const QString key = canonical(path);
  // The path goes in as given; the canonical form serves only to compare.
  QStringList out{path};
  for (const QString& f : list) {
    // The new path already counts, so at most three old ones follow. Adding E to A, B, C, D gives
    // E, A, B, C; adding C gives C, A, B, D.
    if (out.size() >= kRecentFileCount) break;
    if (canonical(f) != key) out << f;
  }
  return out;
}

std::unique_ptr<QSettings> OpenUserSettings() {
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "Harrow", "Glebe");
}

}  // namespace shell
