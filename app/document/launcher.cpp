/*
 * Hands existing local files to the desktop through Qt.
 */
#include "document/launcher.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace shell {

bool DesktopLauncher::openFile(const QString& path) {
  if (!QFileInfo::exists(path)) return false;
  // True means the request was accepted; the program may still fail.
  return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

}  // namespace shell
