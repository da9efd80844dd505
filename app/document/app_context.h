// AppContext: what the application object holds and every part of the program
// reads: the session, the settings, the document, the prompt service, the
// view-hint hub, the progress controller, the launcher, the private page
// directory and the observation period. The application object owns one;
// tests make their own with fakes.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>

#include "com/unknown.h"
#include "document/launcher.h"
#include "document/register_document.h"
#include "document/settings.h"
#include "ks_interfaces/ks_session.h"
#include "toolkit/html_view.h"
#include "toolkit/progress_controller.h"
#include "toolkit/command_prompt.h"
#include "toolkit/prompt_service.h"
#include "toolkit/view_hints.h"

class QLibrary;

namespace shell {

struct AppContext {
  AppContext(toolkit::PromptService& p, Launcher& l) : prompt(commandPrompt_), launcher(l), commandPrompt_(p, progress) {}

  // The prompt service given, through which a question asked while a
  // command runs is a part of it (toolkit::CommandPrompt).
  toolkit::PromptService& prompt;
  Launcher& launcher;
  ComPtr<IKSSession> session;
  Settings settings;
  toolkit::ViewHintHub hub;
  toolkit::ProgressController progress;
  toolkit::PrivatePageDir pages;
  std::unique_ptr<RegisterDocument> document;
  int periodStart = 0;  // the observation period, 0 until computed
  int periodEnd = 0;
  QString defFillDate;  // the default fill date of new yearly records
  // The ODBC link library loaded at start-up (its exports are bound at each
  // use); null when it could not be loaded.
  QLibrary* sorrel = nullptr;
  // The recent-file list, newest first: read at start-up, brought up to date
  // by every register opened or saved, written at shut-down.
  QStringList recentFiles;

  void makeDocument() { document = std::make_unique<RegisterDocument>(*this); }

 private:
  toolkit::CommandPrompt commandPrompt_;
};

}  // namespace shell
