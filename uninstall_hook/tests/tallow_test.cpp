// The two exports of libtallow.so, called directly with the settings moved to
// a temporary folder.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>
#include <filesystem>
#include <cstdlib>
#include <fstream>

#include "tallow.h"

namespace fs = std::filesystem;

namespace {

// Runs both uninstall exports in the test's own process against real files and checks return
// codes, disk contents and remaining settings keys. The fixture points Qt's user and system
// settings at a fresh temporary folder, so that must happen before a test or the hook opens any
// settings. Tests then seed settings or an installation folder, call an export and reopen the
// settings to see the result. The helpers outside the fixture make a settings folder unwritable to
// provoke a failed save.
class TallowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    root_ = fs::path(dir_.path().toStdString());
    fs::create_directories(root_ / "user");
    fs::create_directories(root_ / "system");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.filePath("user"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, dir_.filePath("system"));
  }
  // Static, so that the captureless lambdas in the failure cases can call it without a fixture
  // object.
  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A file that cannot be opened reads as an empty string, so a missing file fails a content
  // comparison instead of throwing.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The installation folder with a set-aside server, recorded as "auxpath".
  fs::path PrepareBackup() {
    const fs::path install = root_ / "install";
    Write(install / "libtessel.so", "new server");
    Write(install / "OldSvr" / "libtessel.so", "old server");
    Write(install / "OldSvr" / "sub" / "notes.txt", "x");
    // On Linux, deleting a file needs write permission on its folder, not on the file, so this
    // read-only file must not stop the backup's removal.
    fs::permissions(install / "OldSvr" / "sub" / "notes.txt", fs::perms::owner_read);
    QSettings machine(QSettings::NativeFormat, QSettings::SystemScope, "Harrow");
    machine.setValue("auxpath", QString::fromStdString(install.string()));
    // A second key beside "auxpath" shows whether the hook deletes just its own value or more.
    machine.setValue("other", 7);
    return install;
  }

  QTemporaryDir dir_;
  fs::path root_;
};

// The inner block destroys its settings objects, which saves them before the hook runs. The
// sibling application under the same organisation must keep its "Settings" group, because the hook
// opens only "Glebe".
TEST_F(TallowTest, RemovesOnlyTheProgramsSettings) {
  {
    QSettings user(QSettings::NativeFormat, QSettings::UserScope, "Harrow", "Glebe");
    user.setValue("Settings/DataFolder", "/data");
    user.setValue("Settings/BootSize", 100);
    user.setValue("MainWindowPosition/Left", 10);
    user.setValue("Recent File List/File1", "/data/a.ks");
    user.setValue("Other/Keep", "yes");
    user.setValue("TopLevel", 1);
    QSettings sibling(QSettings::NativeFormat, QSettings::UserScope, "Harrow", "Another");
    sibling.setValue("Settings/Keep", 2);
  }
  EXPECT_EQ(UninstInitialize(0, 0, 0), 0);
  QSettings user(QSettings::NativeFormat, QSettings::UserScope, "Harrow", "Glebe");
  EXPECT_EQ(user.allKeys(), (QStringList{"Other/Keep", "TopLevel"}));
  QSettings sibling(QSettings::NativeFormat, QSettings::UserScope, "Harrow", "Another");
  EXPECT_EQ(sibling.value("Settings/Keep").toInt(), 2);
}

// Makes a folder unwritable: its mode for an ordinary user, the immutable
// attribute for root (who ignores the mode). False when neither holds.
bool LockFolder(const fs::path& dir) {
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  // Tries to create a file instead of reading the mode, since root can write despite the mode
  // bits.
  auto writable = [&] {
    std::ofstream probe(dir / "probe");
    const bool ok = probe.good();
    probe.close();
    std::error_code ec;
    fs::remove(dir / "probe", ec);
    return ok;
  };
  if (!writable()) return true;
  const std::string cmd = "chattr +i '" + dir.string() + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0 && !writable();
}

// The immutable attribute has to go first, as it also blocks the mode change. The command's result
// is ignored because an ordinary user's folder never had the attribute.
void UnlockFolder(const fs::path& dir) {
  const std::string cmd = "chattr -i '" + dir.string() + "' 2>/dev/null";
  (void)std::system(cmd.c_str());
  fs::permissions(dir, fs::perms::owner_all);
}

TEST_F(TallowTest, SettingsThatCannotBeWrittenAreReported) {
  {
    QSettings user(QSettings::NativeFormat, QSettings::UserScope, "Harrow", "Glebe");
    user.setValue("Settings/DataFolder", "/data");
  }
  const fs::path folder = root_ / "user" / "Harrow";
  if (!LockFolder(folder)) GTEST_SKIP() << "cannot make a folder unwritable here";
  const int result = UninstInitialize(0, 0, 0);
  // Unlocks before any expectation, so the temporary folder can be deleted whatever the outcome.
  UnlockFolder(folder);
  EXPECT_EQ(result, -1);
  // The file on disk (Qt's settings cache already forgot the key).
  EXPECT_NE(Read(folder / "Glebe.conf").find("DataFolder=/data"), std::string::npos);
}

// With no system keys at all, the restore step returns 1, and the export treats only -1 as
// failure. The folder stays empty because that return comes before any write.
TEST_F(TallowTest, NothingToRestoreIsSuccess) {
  EXPECT_EQ(UninstUnInitialize(0, 0, 0), 0);
  EXPECT_TRUE(fs::is_empty(root_ / "system"));
}

TEST_F(TallowTest, RestoresTheOldServerAndRemovesTheBackup) {
  const fs::path install = PrepareBackup();
  EXPECT_EQ(UninstUnInitialize(0, 0, 0), 0);
  EXPECT_EQ(Read(install / "libtessel.so"), "old server");
  EXPECT_FALSE(fs::exists(install / "OldSvr"));
  // The interim copy is renamed over the target, so none may remain.
  EXPECT_FALSE(fs::exists(install / "libtessel.so.restoring"));
  QSettings machine(QSettings::NativeFormat, QSettings::SystemScope, "Harrow");
  EXPECT_FALSE(machine.contains("auxpath"));
  EXPECT_EQ(machine.value("other").toInt(), 7);  // not the hook's to remove
}

// The first case stops at the check for the source file, before any copying. The second gets as
// far as the rename, which cannot put a file over a folder. Both return before the backup and
// "auxpath" are removed.
TEST_F(TallowTest, FailuresLeaveEverythingInPlace) {
  struct Case {
    const char* what;
    void (*spoil)(const fs::path& install);
  };
  const Case cases[] = {
      {"no server in the backup", [](const fs::path& i) { fs::remove(i / "OldSvr" / "libtessel.so"); }},
      {"target cannot be replaced",
       [](const fs::path& i) {
         fs::remove(i / "libtessel.so");
         Write(i / "libtessel.so" / "blocker", "x");  // a non-empty folder in the way
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case spoiled, including the read-only notes file that an ordinary
    // user could not overwrite.
    fs::remove_all(root_ / "install");
    const fs::path install = PrepareBackup();
    c.spoil(install);
    EXPECT_EQ(UninstUnInitialize(0, 0, 0), -1);
    EXPECT_TRUE(fs::exists(install / "OldSvr"));
    QSettings machine(QSettings::NativeFormat, QSettings::SystemScope, "Harrow");
    EXPECT_TRUE(machine.contains("auxpath"));
  }
}

// A missing key can mean there is nothing to restore, but a key present without a path is refused
// before any folder is touched.
TEST_F(TallowTest, EmptyAuxpathIsAFailure) {
  QSettings(QSettings::NativeFormat, QSettings::SystemScope, "Harrow").setValue("auxpath", "");
  EXPECT_EQ(UninstUnInitialize(0, 0, 0), -1);
}

}  // namespace
