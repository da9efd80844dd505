// The program started on a small register (20 generated cards), with a data
// folder that holds the dictionaries given: where the load benches open the
// register they measure, so that the load replaces an open register as the
// user's does.
#pragma once

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <memory>

#include "document/launcher.h"
#include "document/register_document.h"
#include "frame/application.h"
#include "frame/main_frame.h"
#include "ks_client/objects.h"
#include "register_fill.h"
#include "server_link/server_session.h"
#include "toolkit/prompt_service.h"

namespace bench {

struct ProgramOnSmallRegister {
  QTemporaryDir dir;
  QString small;  // the small register's file
  std::unique_ptr<QSettings> settings;
  toolkit::ScriptedPrompt prompt;
  shell::RecordingLauncher launcher;
  std::unique_ptr<shell::Application> app;
  shell::MainFrame* frame = nullptr;

  // Writes the small register, starts the program on it and shows its
  // window; false when any of it fails.
  bool start(const QString& dictionaries) {
    QDir().mkpath(dir.filePath("data"));
    if (!QFile::copy(dictionaries, dir.filePath("data/Helpers.ks"))) return false;
    small = dir.filePath("small.ks");
    {
      ComPtr<IKSSession> session;
      if (shell::CreateServerSession(shell::kServerLibrary, session.Put()) != S_OK) return false;
      ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session.Get());
      ComPtr<IKSDataset> d = registergen::NewDataset(session.Get());
      registergen::BuildRegister(d.Get(), helpers.Get());
      registergen::FillRegister(d.Get(), 20, 5);
      if (d->Save(shell::ToBstr(small).GetBSTR()) != S_OK) return false;
    }
    settings = std::make_unique<QSettings>(dir.filePath("bench.conf"), QSettings::IniFormat);
    settings->setValue("Settings/IsDoublesCheck", false);
    app = std::make_unique<shell::Application>(prompt, launcher, *settings, dir.filePath("data"));
    app->start({small});
    frame = app->frame();
    frame->show();
    QApplication::processEvents();
    return true;
  }
};

}  // namespace bench
