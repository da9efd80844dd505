// Where the program finds and keeps its files. The program's own folder is
// read-only: the data folder, "Helpers.ks" and temporary pages live in the
// user's standard locations.
#pragma once

#include <QString>

namespace toolkit {
class PromptService;
}

namespace shell {

// The folder of the program file, with a trailing "/".
QString GetExeFolder();
// The default working folder: "ДАННЫЕ/" in the user's data location of the
// program (~/.local/share/Harrow/Glebe/ДАННЫЕ/).
QString DefaultDataFolder();
// The help start page beside the program ("help/index.htm").
QString HelpIndexPath();
// "Helpers.ks": in the data folder when it is there, else beside the program.
QString FindHelpersFile(const QString& dataFolder);

// The folder chooser: folder receives the chosen folder with a trailing "/";
// false on Cancel (folder unchanged). With a mask, OK is possible only in a
// folder that holds a matching file.
bool BrowseForFolder(toolkit::PromptService& prompt, QString& folder, const QString& caption,
                     const QString& title, const QString& mask = {});

// Upper-cases the first character, lower-cases the rest, and upper-cases the
// character after the first ".".
void CapitalizeName(QString& name);

}  // namespace shell
