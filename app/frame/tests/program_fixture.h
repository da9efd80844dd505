// The program through its real main window, over a copy of a generated
// register: each test gets a folder of its own with the settings (no
// duplicate check at load), the data folder with the dictionaries and the
// register "Регистр.ks", a scripted prompt and a launcher that records what
// it was asked to open.
#pragma once

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <cstdint>
#include <memory>
#include <optional>

#include "document/launcher.h"
#include "frame/application.h"
#include "frame/main_frame.h"
#include "generated_register.h"
#include "toolkit/prompt_service.h"

class ProgramFixture {
 protected:
  // Generates the register every test starts from.
  bool generateRegister(long cards, std::uint64_t seed) {
    register_ = files_.filePath("Регистр.ks");
    helpers_ = files_.filePath("Helpers.ks");
    return SaveGeneratedRegister(cards, seed, register_, helpers_);
  }
  // A new folder for the next test.
  bool prepareFolder() {
    dir_ = std::make_unique<QTemporaryDir>();
    settings_ = std::make_unique<QSettings>(dir_->filePath("Glebe.conf"), QSettings::IniFormat);
    settings_->setValue("Settings/IsDoublesCheck", false);
    QDir().mkpath(dir_->filePath("ДАННЫЕ"));
    prompt_ = toolkit::ScriptedPrompt{};
    launcher_.opened.clear();
    return QFile::copy(helpers_, dir_->filePath("ДАННЫЕ/Helpers.ks")) &&
           QFile::copy(register_, dir_->filePath("Регистр.ks"));
  }
  // The program started with the folder's register, its main window shown.
  std::unique_ptr<shell::Application> startProgram() {
    auto app = std::make_unique<shell::Application>(prompt_, launcher_, *settings_, dir_->filePath("ДАННЫЕ"));
    std::optional<int> code = app->start({dir_->filePath("Регистр.ks")});
    if (code.has_value()) qWarning("start-up ended with %d", *code);
    shell::MainFrame* frame = app->frame();
    frame->show();
    QApplication::setActiveWindow(frame);
    return app;
  }

  QTemporaryDir files_;
  QString register_;
  QString helpers_;
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<QSettings> settings_;
  toolkit::ScriptedPrompt prompt_;
  shell::RecordingLauncher launcher_;
};
