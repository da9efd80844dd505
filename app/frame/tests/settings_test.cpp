// The settings store: a round trip through an INI file, booleans as 0/1,
// the checks of the default file and folder, the "SaveOptions" rule, the
// window placement, the recent-file list, and the small helpers that go
// with the settings (folder chooser result, name capitaliser, command line).
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "document/app_paths.h"
#include "document/settings.h"
#include "frame/application.h"
#include "toolkit/prompt_service.h"

using namespace shell;

namespace {
// Gives an empty string when the file can't be opened, so a check that some text is present fails
// then, while a check that text is absent would pass.
QString ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
}  // namespace

// Qt Test calls init() before each test function and each data row, so no test sees keys or files
// left by another.
class tst_Settings : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void roundTrip();
  void emptyStoreGivesTheDefaults();
  void booleansAreWrittenAsNumbers();
  void missingDefaultFileAndFolderAreCleared();
  void emptyFolderBecomesTheDataFolder();
  void saveOptionsWritesTheDefaultsButKeepsEnableEditYear();
  void placementAndRecentFiles();
  void browseForFolderAddsASlash();
  void capitalizeName_data();
  void capitalizeName();
  void commandLine();

 private:
  // Owns the folder and deletes it with its contents when replaced or destroyed.
  std::unique_ptr<QTemporaryDir> dir_;
  // Only a path: no file stands behind it until a QSettings writes one.
  QString ini_;
};

void tst_Settings::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  ini_ = dir_->filePath("Glebe.conf");
}

void tst_Settings::roundTrip() {
  Settings s;
  s.isSaveMode = true;
  s.saveMode = 4;
  // This file is never created, yet the value must come back: read() returns what is stored, and
  // the existence checks belong to load().
  s.defFile = dir_->filePath("Регистр 2024.ks");
  s.isDutyFields = false;
  s.isLastYearOnlyOutput = false;
  s.enableEditDate = true;
  s.enableEditYear = true;
  s.defFolder = dir_->path() + "/";
  s.isDoublesCheck = false;
  s.bootSize = 4096;
  s.fontSize = 8;
  s.timeInterval = 15;
  s.isAutosave = true;
  s.defOrgName = "ГБУЗ «Областная больница»";
  // The leading zero would be lost if the code were stored or read as a number.
  s.defOKPO = "01234567";
  s.defAddCode = "12";
  s.defFSubject = "Тверская область";
  s.defCity = "Тверь";
  s.defRegion = "Заволжский";
  {
    // The inner scope destroys this QSettings, which writes pending changes out before the second
    // one opens the same path.
    QSettings q(ini_, QSettings::IniFormat);
    SettingsStore(q).save(s);
  }
  QSettings q(ini_, QSettings::IniFormat);
  QCOMPARE(SettingsStore(q).read(), s);
}

void tst_Settings::emptyStoreGivesTheDefaults() {
  QSettings q(ini_, QSettings::IniFormat);
  Settings r = SettingsStore(q).read();
  QCOMPARE(r, Settings{});
  // Literal values pin the defaults themselves; the comparison with Settings{} would still pass if
  // a default were changed in the struct.
  QCOMPARE(r.fontSize, 10);
  QVERIFY(r.isDutyFields && r.isLastYearOnlyOutput && r.isDoublesCheck);
  WindowPlacement p = SettingsStore(q).readPlacement();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  QCOMPARE(p, (WindowPlacement{0, 0, 620, 440, false}));
}

void tst_Settings::booleansAreWrittenAsNumbers() {
  {
    QSettings q(ini_, QSettings::IniFormat);
    Settings s;
    s.isAutosave = true;
    SettingsStore(q).save(s);
  }
  // Reads the raw text, since QSettings would convert the values and hide how they were written.
  const QString text = ReadAll(ini_);
  QVERIFY2(text.contains("IsAutosave=1"), qPrintable(text));
  QVERIFY(text.contains("IsSaveMode=0"));
  // Searches the whole file, so no text setting saved above may contain either word.
  QVERIFY(!text.contains("true") && !text.contains("false"));
  // Values written by hand as numbers read the same way.
  {
    QSettings q(ini_, QSettings::IniFormat);
    q.setValue("Settings/IsDoublesCheck", "0");
    // Any non-zero number counts as true, not just 1.
    q.setValue("Settings/IsDutyFields", 5);
  }
  QSettings q(ini_, QSettings::IniFormat);
  Settings r = SettingsStore(q).read();
  QVERIFY(!r.isDoublesCheck);
  QVERIFY(r.isDutyFields);
}

void tst_Settings::missingDefaultFileAndFolderAreCleared() {
  QSettings q(ini_, QSettings::IniFormat);
  q.setValue("Settings/DefFile", dir_->filePath("нет.ks"));
  q.setValue("Settings/DefFolder", dir_->filePath("нет") + "/");
  toolkit::ScriptedPrompt prompt;
  // Neither level of this path exists yet, so load() has to create the parent as well.
  const QString data = dir_->filePath("data/ДАННЫЕ");
  Settings r = SettingsStore(q).load(prompt, data);
  // The order counts too: the file is reported before the folder.
  QCOMPARE(prompt.messageTexts(),
           QStringList({"Внимание! Установленный по умолчанию рабочий файл не существует.",
                        "Внимание! Установленная по умолчанию рабочая папка не существует."}));
  QCOMPARE(r.defFile, QString());
  QCOMPARE(r.defFolder, data + "/");
  QVERIFY(QFileInfo(data).isDir());
}

void tst_Settings::emptyFolderBecomesTheDataFolder() {
  QSettings q(ini_, QSettings::IniFormat);
  const QString existing = dir_->filePath("reg.ks");
  // Opening for writing creates an empty file, enough for the existence check; the temporary QFile
  // closes it at the end of the statement.
  QFile(existing).open(QIODevice::WriteOnly);
  q.setValue("Settings/DefFile", existing);
  q.setValue("Settings/DefFolder", dir_->path());  // no trailing slash: one is added
  toolkit::ScriptedPrompt prompt;
  Settings r = SettingsStore(q).load(prompt, dir_->filePath("unused"));
  QVERIFY(prompt.messages.empty());
  QCOMPARE(r.defFile, existing);
  QCOMPARE(r.defFolder, dir_->path() + "/");
  // The fallback folder is created only when it is needed, not on every load.
  QVERIFY(!QFileInfo::exists(dir_->filePath("unused")));
}

void tst_Settings::saveOptionsWritesTheDefaultsButKeepsEnableEditYear() {
  QSettings q(ini_, QSettings::IniFormat);
  Settings s;
  s.enableEditYear = true;
  s.fontSize = 8;
  s.defCity = "Тверь";
  // Puts non-default values in the store first, so the second save has something to overwrite:
  // font size 8 and the city must return to their defaults.
  SettingsStore(q).save(s);
  s.saveOptions = true;
  s.enableEditYear = false;  // not written with SaveOptions
  s.isSaveMode = true;
  s.saveMode = 5;
  SettingsStore(q).save(s);
  Settings r = SettingsStore(q).read();
  Settings expected;
  expected.saveOptions = true;
  // The true comes from the first save; the false set before the second one never reached the
  // store.
  expected.enableEditYear = true;
  QCOMPARE(r, expected);
}

void tst_Settings::placementAndRecentFiles() {
  QSettings q(ini_, QSettings::IniFormat);
  SettingsStore store(q);
  store.writePlacement({10, 20, 800, 600, true});
  QCOMPARE(store.readPlacement(), (WindowPlacement{10, 20, 800, 600, true}));
  QStringList list;
  // Five names exceed the limit of four, so a.ks drops out and leaves e, d, c, b. Adding b.ks
  // again moves it to the front instead of repeating it: b, e, d, c.
  for (const char* f : {"a.ks", "b.ks", "c.ks", "d.ks", "e.ks", "b.ks"})
    list = AddRecentFile(list, dir_->filePath(f));
  QCOMPARE(list, QStringList({dir_->filePath("b.ks"), dir_->filePath("e.ks"), dir_->filePath("d.ks"),
                              dir_->filePath("c.ks")}));
  store.writeRecentFiles(list);
  QCOMPARE(store.readRecentFiles(), list);
  // A shorter list must replace the longer one completely, with none of the four earlier entries
  // left behind.
  store.writeRecentFiles({dir_->filePath("z.ks")});
  QCOMPARE(store.readRecentFiles(), QStringList({dir_->filePath("z.ks")}));
}

void tst_Settings::browseForFolderAddsASlash() {
  toolkit::ScriptedPrompt prompt;
  QString folder = "/old/";
  // No folder is scripted yet, so the chooser returns nothing and the caller's value must stay
  // untouched.
  QVERIFY(!BrowseForFolder(prompt, folder, "Импорт", "Папка", "*.dbf"));
  QCOMPARE(folder, QString("/old/"));
  prompt.folders = {"/data/dbf"};
  QVERIFY(BrowseForFolder(prompt, folder, "Импорт", "Папка", "*.dbf"));
  QCOMPARE(folder, QString("/data/dbf/"));
}

void tst_Settings::capitalizeName_data() {
  QTest::addColumn<QString>("in");
  QTest::addColumn<QString>("out");
  QTest::newRow("plain") << "иВАНОВ" << "Иванов";
  // Only the first letter and a letter right after a dot become capitals. The "и" after the space
  // stays small, while the one after its dot is raised.
  QTest::newRow("initials") << "иванов и.и." << "Иванов и.И.";
  QTest::newRow("dot first") << ".абв" << ".Абв";
  QTest::newRow("dot at end") << "петров." << "Петров.";
  QTest::newRow("empty") << "" << "";
  // "ё" lies outside the contiguous а–я range in Unicode, so case conversion by range arithmetic
  // would miss it.
  QTest::newRow("yo") << "ёЖИК" << "Ёжик";
  QTest::newRow("latin") << "sMITH j." << "Smith j.";
}

void tst_Settings::capitalizeName() {
  QFETCH(QString, in);
  QFETCH(QString, out);
  // Works in place: the fetched input itself is changed and then compared.
  CapitalizeName(in);
  QCOMPARE(in, out);
}

void tst_Settings::commandLine() {
  QVERIFY(ParseCommandLine({"-Embedding"}).embedding);
  QVERIFY(ParseCommandLine({"--embedding"}).embedding);
  // The switch is recognised after a file path too, not just as the first argument.
  QVERIFY(ParseCommandLine({"/tmp/x.ks", "--automation"}).embedding);
  StartOptions o = ParseCommandLine({"/data/Регистр.ks"});
  QVERIFY(!o.embedding);
  QCOMPARE(o.registerPath, QString("/data/Регистр.ks"));
  QVERIFY(ParseCommandLine({}).registerPath.isEmpty());
}

// The moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(tst_Settings)
#include "settings_test.moc"
