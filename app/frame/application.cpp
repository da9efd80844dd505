/*
 * Brings the program up in stages and takes it down again, with the shared context app_ as the
 * meeting point. start() puts settings, session and document into app_ before it builds the window
 * on them, and an early return hands back an exit code. shutDown() copes with whatever start() got
 * to, so it also suits a start that ended early.
 */
#include "frame/application.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>

#include "common/modes_hints_rights.h"
#include "document/app_paths.h"
#include "frame/main_frame.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"

namespace shell {

StartOptions ParseCommandLine(const QStringList& arguments) {
  StartOptions o;
  for (const QString& a : arguments) {
    QString bare = a;
    while (bare.startsWith('-')) bare.remove(0, 1);
    // Leading dashes are stripped, so "-Embedding" and "--embedding" compare alike. Without a dash
    // the word counts as a path, other dashed options are ignored, and of two paths the first
    // wins.
    if (a.startsWith('-') &&
        (bare.compare("Embedding", Qt::CaseInsensitive) == 0 || bare.compare("Automation", Qt::CaseInsensitive) == 0)) {
      o.embedding = true;
    } else if (!a.startsWith('-') && o.registerPath.isEmpty()) {
      o.registerPath = a;
    }
  }
  return o;
}

Application::Application(toolkit::PromptService& prompt, Launcher& launcher, QSettings& settings,
                         const QString& dataFolder)
    : app_(prompt, launcher), qsettings_(settings), store_(settings), dataFolder_(dataFolder) {
  serverLibrary_ = QString::fromLatin1(kServerLibrary);
}

Application::~Application() {
  shutDown();
  if (qtTexts_) QCoreApplication::removeTranslator(qtTexts_.get());
}

std::optional<int> Application::start(const QStringList& arguments) {
  if (!qtTexts_) {
    auto translator = std::make_unique<QTranslator>();
    // The translator is kept only when it both loads and installs; otherwise the local one is
    // destroyed and qtTexts_ stays empty.
    if (translator->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
        QCoreApplication::installTranslator(translator.get()))
      qtTexts_ = std::move(translator);
  }
  app_.settings = store_.load(app_.prompt, dataFolder_);
  app_.recentFiles = store_.readRecentFiles();

  const StartOptions options = ParseCommandLine(arguments);
  if (options.embedding) return 0;

  QString reason;
  HRESULT hr = CreateServerSession(serverLibrary_, app_.session.Put(), &reason);
  // A success code with an empty session pointer also counts as failure, since everything below
  // needs the session.
  if (FAILED(hr) || !app_.session) {
    // The user reads the fixed message; the loader's reason is for whoever
    // looks at the program's output.
    qWarning("%s", qPrintable(reason.isEmpty() ? QString::number(quint32(hr), 16) : reason));
    app_.prompt.message("Не зарегистрирован PernixServer (tessel.dll) - работа приложения невозможна.",
                        toolkit::MessageKind::Error);
    return 1;
  }

  const WindowPlacement placement = store_.readPlacement();
  app_.makeDocument();
  app_.document->loadHelpers(app_.settings.defFolder, GetExeFolder());
  frame_ = std::make_unique<MainFrame>(app_);
  frame_->setPlacementStore(&store_);
  frame_->applyPlacement(placement);

  if (!options.registerPath.isEmpty()) {
    if (!frame_->openRegisterWithDialog(options.registerPath)) return 1;
  }
  if (placement.isZoomed)
    frame_->showMaximized();
  else
    frame_->show();

  if (app_.document->isOpen()) frame_->showStatus(STATUS_REGISTER_LOADED);

  // IsStoredMode keeps a stored number that is no valid mode from reaching switchMode.
  if (app_.settings.isSaveMode && IsStoredMode(app_.settings.saveMode)) frame_->switchMode(app_.settings.saveMode);

  // The ODBC link library, when the ODBC driver manager can be loaded.
  QLibrary odbc("odbc", 2);
  // This load is only a probe and is undone at once. If the link library then fails to load,
  // sorrel_ is reset, so app_.sorrel becomes null.
  if (odbc.load()) {
    odbc.unload();
    sorrel_ = std::make_unique<QLibrary>(GetExeFolder() + "libsorrel.so");
    if (!sorrel_->load()) sorrel_.reset();
  }
  app_.sorrel = sorrel_.get();
  return std::nullopt;
}

void Application::shutDown() {
  // The destructor calls this too, so a second call must do nothing.
  if (shutDown_) return;
  shutDown_ = true;
  app_.sorrel = nullptr;
  if (sorrel_) {
    sorrel_->unload();
    sorrel_.reset();
  }
  // After an embedding start or a failed server start there is no session, and the stored settings
  // and recent files are left as they were.
  if (app_.session) {
    store_.save(app_.settings);
    store_.writeRecentFiles(app_.recentFiles);
  }
  // The window was built on app_, so it goes while the document and session still exist; the
  // session is released last.
  frame_.reset();
  app_.document.reset();
  app_.session = nullptr;
}

}  // namespace shell
