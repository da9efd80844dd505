// Application: the program's start-up and shut-down.
//
// start(), in this order:
//   0. Qt's own Russian texts (qtbase_ru from Qt's translations folder) are
//      installed, so that standard buttons and Qt's dialogs speak Russian;
//      without the translations package they stay English;
//   1. the settings are read and checked (warnings through the prompt
//      service), the recent-file list is read;
//   2. the command line is parsed; "-Embedding"/"--embedding" (or
//      "Automation") ends start-up at once, without a session or a window,
//      with exit code 0;
//   3. the data server session is created from libtessel.so; when that fails
//      the message "Не зарегистрирован PernixServer (tessel.dll) - работа
//      приложения невозможна." and exit code 1;
//   4. the main window is made at its saved place (centred when "x" and "y"
//      are both 0; maximised with "IsZoomed"), the document with it; a
//      register named on the command line is opened with the load progress
//      dialog (a failed open ends start-up with exit code 1), and the window
//      is shown;
//   5. with a register loaded, "Регистр загружен" in the status line;
//   6. with "IsSaveMode" set and "SaveMode" 1-7, that mode is shown;
//   7. the ODBC link library is loaded when the ODBC driver manager is
//      there (its handle stays empty otherwise).
// shutDown(): the ODBC link library is freed, the settings and the
// recent-file list are written, the document and the session are released.
#pragma once

#include <QLibrary>
#include <QSettings>
#include <QStringList>
#include <QTranslator>
#include <memory>
#include <optional>

#include "document/app_context.h"

namespace shell {

class MainFrame;

struct StartOptions {
  QString registerPath;  // a register to open, empty for none
  bool embedding = false;
};

// Reads the program's arguments (without the program name).
StartOptions ParseCommandLine(const QStringList& arguments);

class Application {
 public:
  // settings is the store the program uses (the user's, or a test file);
  // dataFolder the default working folder.
  Application(toolkit::PromptService& prompt, Launcher& launcher, QSettings& settings,
              const QString& dataFolder);
  ~Application();

  // Start-up; nullopt when the program goes on to its event loop, else the
  // exit code.
  std::optional<int> start(const QStringList& arguments);
  void shutDown();

  // The data server library (libtessel.so beside the program by default).
  void setServerLibrary(const QString& library) { serverLibrary_ = library; }

  AppContext& context() { return app_; }
  MainFrame* frame() const { return frame_.get(); }
  bool sorrelLoaded() const { return sorrel_ && sorrel_->isLoaded(); }

 private:
  AppContext app_;
  QSettings& qsettings_;
  SettingsStore store_;
  QString dataFolder_;
  QString serverLibrary_;
  std::unique_ptr<MainFrame> frame_;
  std::unique_ptr<QLibrary> sorrel_;
  std::unique_ptr<QTranslator> qtTexts_;  // installed while this object lives
  bool shutDown_ = false;
};

}  // namespace shell
