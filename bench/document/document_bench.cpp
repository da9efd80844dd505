// document_bench: opens each register given through the document's load
// routine (users and login, structure upgrade, load-time fix-ups, period;
// no duplicate check) and through a bare IKSDataset::Load of the same file,
// in the same run, alternating, and prints the best of three of each:
//   <file>|<cards>|<bare ms>|<document ms>|<ratio>
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

#include "document/app_context.h"
#include "server_link/server_session.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  const QStringList files = QApplication::arguments().mid(1);
  if (files.isEmpty()) {
    std::fprintf(stderr, "usage: document_bench <register.ks>...\n");
    return 2;
  }
  toolkit::ScriptedPrompt prompt;
  shell::RecordingLauncher launcher;
  for (const QString& file : files) {
    double bare = 1e300, routine = 1e300;
    long cards = 0;
    for (int round = 0; round < 3; ++round) {
      {
        shell::AppContext app(prompt, launcher);
        if (shell::CreateServerSession(shell::kServerLibrary, app.session.Put()) != S_OK) return 1;
        ComPtr<IKSDataset> ds;
        app.session->AddDataset(nullptr, ds.Put());
        QElapsedTimer t;
        t.start();
        if (ds->Load(shell::ToBstr(file).GetBSTR()) != S_OK) return 1;
        bare = std::min(bare, t.nsecsElapsed() / 1e6);
        app.session->RemoveDataset(ds.Get());
      }
      {
        shell::AppContext app(prompt, launcher);
        if (shell::CreateServerSession(shell::kServerLibrary, app.session.Put()) != S_OK) return 1;
        app.settings.isDoublesCheck = false;
        app.makeDocument();
        QElapsedTimer t;
        t.start();
        if (!app.document->loadRegister(file, nullptr, false)) return 1;
        routine = std::min(routine, t.nsecsElapsed() / 1e6);
        cards = app.document->cardCount();
        if (app.document->isModified()) std::fprintf(stderr, "note: the load marked the register modified\n");
      }
    }
    std::printf("%s|%ld|%.1f|%.1f|%.2f\n", qPrintable(file), cards, bare, routine, routine / bare);
    for (const QString& m : prompt.messageTexts()) std::fprintf(stderr, "message: %s\n", qPrintable(m));
    prompt.messages.clear();
  }
  return 0;
}
