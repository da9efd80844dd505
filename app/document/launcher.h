// Launcher: opens a document or page with the user's own program (the help
// pages in the browser). Behind an interface so tests see what was opened.
#pragma once

#include <QString>
#include <QStringList>

namespace shell {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens the local file path; false when it does not exist or no program
  // took it.
  virtual bool openFile(const QString& path) = 0;
};

class DesktopLauncher final : public Launcher {
 public:
  bool openFile(const QString& path) override;
};

class RecordingLauncher final : public Launcher {
 public:
  bool openFile(const QString& path) override {
    opened << path;
    return result;
  }
  QStringList opened;
  bool result = true;
};

}  // namespace shell
