// vantrelregister: the main program.
//
// Environment (developer aids; the program needs none of them):
//   VANTREL_PROMPT_LOG=<file>  runs without asking anything: messages and
//                              questions go to the file, questions are
//                              answered No/Cancel (the screenshot tool and
//                              the start-up tests use it).
#include <QApplication>

#include "document/app_paths.h"
#include "document/launcher.h"
#include "document/settings.h"
#include "frame/application.h"
#include "frame/main_frame.h"
#include "toolkit/prompt_service.h"

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QApplication::setOrganizationName("Harrow");
  QApplication::setApplicationName("Glebe");
  toolkit::setPromptTitle("Glebe");

  std::unique_ptr<toolkit::PromptService> prompt;
  const QString promptLog = qEnvironmentVariable("VANTREL_PROMPT_LOG");
  if (!promptLog.isEmpty())
    prompt = std::make_unique<toolkit::LogFilePrompt>(promptLog);
  else
    prompt = std::make_unique<toolkit::DialogPromptService>();
  shell::DesktopLauncher launcher;
  std::unique_ptr<QSettings> settings = shell::OpenUserSettings();

  shell::Application app(*prompt, launcher, *settings, shell::DefaultDataFolder());
  if (std::optional<int> code = app.start(QApplication::arguments().mid(1))) {
    app.shutDown();
    return *code;
  }
  if (auto* dialogs = dynamic_cast<toolkit::DialogPromptService*>(prompt.get()))
    dialogs->setParent(app.frame());
  const int code = qapp.exec();
  app.shutDown();
  return code;
}
