// brindle: prepares the installation's dictionaries dataset "Helpers.ks"
// from the country-wide "BasicHelpers.ks".
#include <QApplication>
#include <QDir>
#include <QSettings>

#include "document/app_paths.h"
#include "region_setup_dialog.h"
#include "toolkit/prompt_service.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setOrganizationName("Harrow");
  QApplication::setApplicationName("Glebe");
  // The main program's data folder: it looks for "Helpers.ks" there first.
  QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Harrow", "Glebe");
  QString dataFolder = settings.value("Settings/DefFolder").toString();
  if (dataFolder.isEmpty()) dataFolder = shell::DefaultDataFolder();
  QDir().mkpath(dataFolder);
  // The country-wide dataset: a copy in the data folder, else the one
  // installed beside the program.
  QString basic = QDir(dataFolder).filePath("BasicHelpers.ks");
  if (!QFileInfo::exists(basic)) basic = shell::GetExeFolder() + "BasicHelpers.ks";

  toolkit::DialogPromptService prompt;
  brindle::RegionSetupDialog dialog(prompt, basic, QDir(dataFolder).filePath("Helpers.ks"));
  prompt.setParent(&dialog);
  dialog.show();
  dialog.start();
  dialog.exec();
  return 0;
}
