// MainFrame: the main window. A thin Qt shell over ModeController (the
// modes), StatusLine (progress and status), the command table (commands.h)
// and the document; it owns the widgets: menus and toolbar built from the
// command table, the status bar with its progress bar and period pane, and
// the central stack of the start view and the mode views.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>

#include "common/commands.h"
#include "document/app_context.h"
#include "document/status_line.h"
#include "exchange/export_commands.h"
#include "exchange/import_export_services.h"
#include "frame/mode_controller.h"

class QDialog;
class QLabel;
class QPrinter;
class QProgressBar;
class QStackedWidget;
class QToolBar;

namespace analysis {
class PageHandOver;
}  // namespace analysis

namespace toolkit {
class CountBar;
class PeriodPane;
}

namespace shell {

class HelpWindow;
class StartView;

class MainFrame final : public QMainWindow,
                        public ModeHost,
                        public ViewFactory,
                        public StatusView,
                        private CommandHandlers {
  Q_OBJECT
 public:
  explicit MainFrame(AppContext& app);
  ~MainFrame() override;

  // Places the window from "MainWindowPosition"; x and y both 0 centre it.
  void applyPlacement(const WindowPlacement& placement);
  // The placement to store: the window's rectangle when it is neither
  // maximised nor minimised (else the previous one) and whether it is
  // maximised.
  WindowPlacement placementToStore(const WindowPlacement& previous) const;

  // Working modes.
  bool switchMode(int mode);
  bool showHtml(const QString& body);
  bool showHtmlFile(const QString& path);
  bool returnToView(int mode);
  ModeController& modes() { return *modes_; }

  // Progress and status (the operations every long operation uses).
  StatusLine& status() { return *status_; }
  void setProgressRange(int low, int high) { status_->setProgressRange(low, high); }
  void stepProgress() { status_->stepProgress(); }
  void showStatus(int code, const QString& text = {}) { status_->showStatus(code, text); }
  void hideProgress() { status_->hideProgress(); }

  // Opens a register with the status-bar progress (Ctrl+Break aborts it).
  bool openRegister(const QString& path) override;
  // Opens a register with the load progress dialog (the command line and
  // files dropped on the window).
  bool openRegisterWithDialog(const QString& path);

  // Commands: runs one through the command table (its rule is checked
  // first); refreshes every action's enabled, checked and text state from
  // the table.
  void runCommand(int id);
  void refreshCommands();
  QAction* action(int id) const;
  CommandContext commandContext() const;

  // The observation-period pane: "Период наблюдения %u" or "%u - %u".
  void updatePeriodPane();
  toolkit::PeriodPane* periodPane() const { return periodPane_; }
  QLabel* statusText() const { return statusText_; }
  QProgressBar* progressBar() const;
  QToolBar* toolbar() const { return toolbar_; }
  StartView* startView() const { return startView_; }
  // The help pages: "Справка..." opens this page with the desktop's program,
  // or, when none takes it, in the help window (null until first needed).
  QString helpIndex;
  HelpWindow* helpWindow() const { return helpWindow_; }

  // The autosave timer: runs only with "IsAutosave" set, every
  // "TimeInterval" minutes.
  bool enableAutosaveTimer(bool on);
  bool autosaveTimerRunning() const { return autosaveTimer_.isActive(); }
  // One tick of the autosave timer: never asks anything; skips while a long
  // operation runs, without a register, without the rights to save, or when
  // the register is not modified. Returns whether it tried to save.
  bool autosaveTick();
  // The save the autosave uses; the document sets it (false when it did not
  // save).
  std::function<bool()> saveForAutosave;

  // Called for a double click on the period pane.
  std::function<void()> onPeriodPaneDoubleClick;

  // ModeHost
  bool registerOpen() const override;
  void showView(ModeView* previous, ModeView* next) override;
  void modeSwitched(ModeView* current) override;
  // ViewFactory
  std::unique_ptr<ModeView> createView(int mode) override;
  // StatusView
  void showProgressBar(int low, int high) override;
  void setProgressBarValue(int value) override;
  void hideProgressBar() override;
  void setProgressBarText(const QString& text) override;
  int progressBarPixels() const override;
  void setStatusText(const QString& text) override;
  void setPeriodPaneVisible(bool visible) override;

  // Replaces the view factory (tests plug in their views); null restores the
  // program's own views.
  void setViewFactory(ViewFactory* factory) { externalFactory_ = factory; }

  // The window title and the start picture follow the open register.
  void updateTitle();
  // The printer whose page set-up "Настройка печати..." edits; the views
  // print through it.
  QPrinter& printer();
  // The page set-up dialog of "Настройка печати..." (not yet shown).
  std::unique_ptr<QDialog> makePrintSetupDialog();
  // Where closing the window stores its placement (null: nowhere).
  void setPlacementStore(SettingsStore* store) { placementStore_ = store; }

 protected:
  void closeEvent(QCloseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void buildCommands();
  // Switches to the HTML view, which remembers the mode it came from;
  // nullptr when the switch is refused.
  // The result view made current, the hand-over stepping through it.
  WebViewServices* webViewFromCurrentMode(analysis::PageHandOver& handOver);
  // CommandHandlers: what the rows of the command table run.
  void onFileNew(int command) override;
  void onFileOpen(int command) override;
  void onFileSave(int command) override;
  void onFileSaveAs(int command) override;
  void onFilePrint(int command) override;
  void onRegisterCommand(int command) override;
  void onImportDbase(int command) override;
  void onMergeRegisters(int command) override;
  void onExportAccess(int command) override;
  void onExportTable(int command) override;
  void onPrintSetup(int command) override;
  void onExit(int command) override;
  void onModeCommand(int command) override;
  void onProlongAll(int command) override;
  void onMandatoryStatistics(int command) override;
  void onConfirmCard(int command) override;
  void onUpdateRegNumbers(int command) override;
  void onFindCommand(int command) override;
  void onSettings(int command) override;
  void onUsers(int command) override;
  void onToggleToolbar(int command) override;
  void onToggleStatusBar(int command) override;
  void onHelp(int command) override;
  void onIcdHelp(int command) override;
  void onAbout(int command) override;

  void onPeriodDialog();
  void attachDocument();
  template <class Services>
  Services* currentAs() const;

  AppContext& app_;
  std::unique_ptr<StatusLine> status_;
  std::unique_ptr<ProgramImportExport> importExport_;
  std::unique_ptr<ExportCommands> exports_;
  std::unique_ptr<ModeController> modes_;
  ViewFactory* externalFactory_ = nullptr;
  std::map<int, QAction*> actions_;
  QToolBar* toolbar_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  StartView* startView_ = nullptr;
  HelpWindow* helpWindow_ = nullptr;
  QLabel* statusText_ = nullptr;
  toolkit::CountBar* progressBar_ = nullptr;
  toolkit::PeriodPane* periodPane_ = nullptr;
  bool periodPaneCreated_ = false;
  bool periodPaneWanted_ = true;
  QTimer autosaveTimer_;
  SettingsStore* placementStore_ = nullptr;
  std::unique_ptr<QPrinter> printer_;
};

}  // namespace shell
