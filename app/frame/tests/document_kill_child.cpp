// The program's register document in a process of its own, killed in the
// middle of a command by the test that starts it (document_kill_test.cpp).
//
//   document_kill_child <command> <register> <target> <stop> <fd>
//
// command: "open" (the register opened), "save" (opened, a card added,
// "Сохранить"), "saveas" (opened, a card added, "Сохранить как" to
// target), "exit" (opened, a card added, the exit's question answered Yes
// and the program ended). stop: "step:K" (the command's K-th progress
// step), "point:NAME" (a failure point of the program's own files layer) or
// "count". At the stop one byte goes to descriptor fd and the process waits
// to be killed. Without reaching it: "d" and the number of steps seen are
// written, and the process ends with 0. Any failure of the command ends it
// with 3.
#include <QApplication>
#include <QString>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "document/app_context.h"
#include "document/status_line.h"
#include "files/failure_points.h"
#include "ks_client/objects.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record.h"
#include "server_link/server_session.h"
#include "toolkit/prompt_service.h"

using namespace shell;

namespace {

struct SilentView final : StatusView {
  void setStatusText(const QString&) override {}
  void setPeriodPaneVisible(bool) override {}
  void showProgressBar(int, int) override {}
  void setProgressBarValue(int) override {}
  void hideProgressBar() override {}
};

void Tell(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(4);
}

bool AddCard(IKSDataset* ds) {
  ComPtr<IKSMatrix> patients = ks_client::Matrix(ds, 1);
  ComPtr<IKSRecord> card;
  return patients && patients->CreateRecord(card.Put()) == S_OK && patients->AddRecord(card.Get()) == S_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  const std::string command = argv[1];
  const QString path = QString::fromLocal8Bit(argv[2]);
  const QString target = QString::fromLocal8Bit(argv[3]);
  const std::string stop = argv[4];
  const int fd = std::atoi(argv[5]);

  toolkit::ScriptedPrompt prompt;
  RecordingLauncher launcher;
  auto app = std::make_unique<AppContext>(prompt, launcher);
  if (CreateServerSession(kServerLibrary, app->session.Put()) != S_OK) return 3;
  app->settings.isDoublesCheck = false;
  app->makeDocument();
  SilentView view;
  StatusLine status(app->progress, view);
  RegisterDocument& doc = *app->document;
  doc.setStatusLine(&status);
  doc.askCredentials = [] { return std::optional<Credentials>(Credentials{"Врач", "пароль"}); };

  // The stop: the command's K-th step, or a point of the files layer.
  long steps = 0;
  long stopAt = 0;
  const auto arm = [&] {
    if (stop.rfind("step:", 0) == 0) stopAt = std::atol(stop.c_str() + 5);
    if (stop.rfind("point:", 0) == 0) files::failure_points::ArmPause(stop.substr(6), fd);
    app->progress.stepObserver = [&] {
      if (++steps == stopAt) {
        Tell(fd, "k");
        for (;;) pause();
      }
    };
  };
  if (command == "open") arm();
  if (!doc.loadRegister(path, &status, true)) return 3;
  if (command != "open") {
    if (!AddCard(doc.dataset())) return 3;
    arm();
    bool done = false;
    if (command == "save") {
      done = doc.save();
    } else if (command == "saveas") {
      prompt.files = {target};
      done = doc.saveAs();
    } else if (command == "exit") {
      prompt.answers = {toolkit::Answer::Yes};
      done = doc.canClose();
      // The program ends: the document lets its register go.
      if (done) doc.closeRegister();
    }
    if (!done) return 3;
  }
  Tell(fd, "d" + std::to_string(steps));
  return 0;
}
