/*
 * Runs the main window: turns the command table into menus, shortcuts and a toolbar, and answers
 * each command through the document, the mode controller or a dialog. A triggered action goes to
 * runCommand, which has the rule checked against a fresh CommandContext, gets one of the handlers
 * called back and then refreshes the actions. The mode controller works through the frame as its
 * host and view factory, so createView, showView and modeSwitched belong to one switch. Long
 * operations report to the StatusLine, which drives the progress bar and status text. The status
 * line and the mode controller must exist before the document is attached and the actions are
 * refreshed, since both steps use them.
 */
#include "document/user_dialogs.h"
#include "frame/main_frame.h"
#include "frame/settings_dialogs.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMimeData>
#include <QPainter>
#include <QPageSetupDialog>
#include <QPrinter>
#include <QProgressBar>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <algorithm>

#include "analysis/html_result.h"
#include "analysis/register_population.h"
#include "analysis/reports_form.h"
#include "document/app_paths.h"
#include "document/card_numbering.h"
#include "document/load_progress_dialog.h"
#include "document/register_commands.h"
#include "exchange/register_merge_command.h"
#include "frame/about_dialog.h"
#include "frame/card_entry_mode_view.h"
#include "frame/card_info_view.h"
#include "frame/demography_mode_view.h"
#include "frame/indicator_mode_view.h"
#include "frame/start_view.h"
#include "frame/table_designer_view.h"
#include "frame/help_window.h"
#include "frame/hosted_views.h"
#include "ks_interfaces/ks_dataset.h"
#include "server_link/status_codes.h"
#include "toolkit/small_controls.h"

namespace shell {

namespace {

// QTimer counts in milliseconds and the setting in minutes, so an interval of 5 starts the timer
// with 300000.
constexpr int kAutosaveMinute = 60000;

// A toolbar picture for a mode command: a tinted square with its letter,
// 24 x 24 logical pixels, drawn for the usual screen scales (1 to 3) so that
// a scaled screen gets a sharp picture rather than an enlarged one.
QIcon ModeIcon(int mode) {
  // Both tables have seven entries and are read at mode - 1, so the mode must lie between 1 and 7;
  // MODE_NONE is kept out by CommandIcon.
  static const QColor colours[] = {QColor(40, 110, 180), QColor(140, 90, 40),  QColor(40, 140, 80),
                                   QColor(150, 60, 140), QColor(180, 120, 20), QColor(60, 120, 130),
                                   QColor(170, 60, 60)};
  static const char* letters[] = {"Р", "П", "О", "К", "В", "И", "Д"};
  QIcon icon;
  for (qreal ratio : {1.0, 1.25, 1.5, 2.0, 2.5, 3.0}) {
    const int side = qRound(24 * ratio);
    QPixmap pixmap(side, side);
    // Set before the painter opens, so that the drawing keeps to 24 x 24 logical units at each
    // scale: at 1.25 the pixmap has 30 x 30 device pixels.
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setBrush(colours[mode - 1]);
    p.setPen(colours[mode - 1].darker(140));
    p.drawRoundedRect(QRectF(1.5, 1.5, 21, 21), 4, 4);
    p.setPen(Qt::white);
    QFont f("DejaVu Sans");
    f.setPixelSize(13);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRectF(0, 0, 24, 24), Qt::AlignCenter, QString::fromUtf8(letters[mode - 1]));
    // Painting ends before the pixmap is handed over, so the icon receives a finished picture.
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

QIcon CommandIcon(const Command& row, QStyle* style) {
  // A mode command is pictured by its mode, whatever its picture field holds.
  if (row.mode != MODE_NONE) return ModeIcon(row.mode);
  switch (row.picture) {
    case Picture::None: return {};
    case Picture::NewFile: return style->standardIcon(QStyle::SP_FileIcon);
    case Picture::Open: return style->standardIcon(QStyle::SP_DialogOpenButton);
    case Picture::Save: return style->standardIcon(QStyle::SP_DialogSaveButton);
    case Picture::Help: return style->standardIcon(QStyle::SP_DialogHelpButton);
    case Picture::Details: return style->standardIcon(QStyle::SP_FileDialogDetailedView);
  }
  // Each case returns, so this empty icon is left for a value that has no case of its own.
  return {};
}

}  // namespace

MainFrame::MainFrame(AppContext& app) : app_(app) {
  setObjectName("mainFrame");
  setWindowTitle("Glebe");
  setMinimumSize(590, 500);
  setAcceptDrops(true);
  helpIndex = HelpIndexPath();

  stack_ = new QStackedWidget(this);
  startView_ = new StartView(stack_);
  // The first widget added to a stack becomes the current one, so the start view is seen until
  // showView brings up a mode's view.
  stack_->addWidget(startView_);
  setCentralWidget(stack_);

  statusText_ = new QLabel(this);
  statusText_->setObjectName("statusText");
  statusText_->setTextFormat(Qt::PlainText);  // the exports name tables and files
  progressBar_ = new toolkit::CountBar(this);
  progressBar_->setObjectName("progress");
  progressBar_->setMaximumWidth(260);
  progressBar_->hide();
  periodPane_ = new toolkit::PeriodPane(this);
  periodPane_->hide();
  statusBar()->addWidget(statusText_, 1);
  statusBar()->addPermanentWidget(progressBar_);
  statusBar()->addPermanentWidget(periodPane_);
  // The double click goes through this replaceable member; an empty function simply turns it off.
  onPeriodPaneDoubleClick = [this] { onPeriodDialog(); };
  connect(periodPane_, &toolkit::PeriodPane::doubleClicked, this, [this] {
    if (onPeriodPaneDoubleClick) onPeriodPaneDoubleClick();
  });

  // The stop keys belong to a command by the time they were pressed, as the
  // window system tells it (on an X display; elsewhere nothing changes).
  app_.progress.watchWindowSystem();
  status_ = std::make_unique<StatusLine>(app_.progress, *this);
  // Autosave stands still while an operation has a progress range and starts again, with a full
  // interval, when the progress is hidden in the card entry. The second callback tests modes_
  // because the mode controller is made after the status line.
  status_->onRangeStarted = [this] { enableAutosaveTimer(false); };
  status_->onProgressHidden = [this] {
    if (modes_ && modes_->currentMode() == MODE_CARD_ENTRY) enableAutosaveTimer(true);
  };
  modes_ = std::make_unique<ModeController>(*this, *this, app_.hub, app_.settings, app_.prompt);

  autosaveTimer_.setObjectName("autosave");
  connect(&autosaveTimer_, &QTimer::timeout, this, [this] { autosaveTick(); });

  buildCommands();
  attachDocument();
  refreshCommands();
}

MainFrame::~MainFrame() {
  // The views go before the widgets that hold them.
  modes_->destroyViews();
  // The progress object is held by the context and not by this window, so its view is cleared
  // before the window is gone.
  app_.progress.setView(nullptr);
}

// Makes one QAction for each table row and keeps it by id. The menus come first because the rows
// refer to them, and the toolbar last because it takes the same actions: a state set by
// refreshCommands then shows in both places.
void MainFrame::buildCommands() {
  std::map<Menu, QMenu*> menus;
  for (const MenuTitle& m : MenuTitles()) {
    QMenu* menu = menuBar()->addMenu(m.title);
    menu->setObjectName(QString("menu_") + m.key);
    menus[m.menu] = menu;
    // Rights, mode or register can change without a command being run, so the states are worked
    // out again whenever a menu opens.
    connect(menu, &QMenu::aboutToShow, this, &MainFrame::refreshCommands);
  }
  for (const Command& row : CommandTable()) {
    auto* a = new QAction(this);
    a->setObjectName(QString("command%1").arg(row.id));
    a->setData(row.id);
    a->setIcon(CommandIcon(row, style()));
    a->setShortcut(ShortcutOf(row.id));
    a->setCheckable(row.checkmark != Checkmark::None);
    // The id is copied into the lambda, which lives on after the loop's row reference has ended.
    connect(a, &QAction::triggered, this, [this, id = row.id] { runCommand(id); });
    actions_[row.id] = a;
    if (row.menu != Menu::None) {
      // at() throws when a row names a menu that MenuTitles does not list, so the two tables must
      // agree.
      QMenu* menu = menus.at(row.menu);
      if (row.separatorBefore) menu->addSeparator();
      menu->addAction(a);
    } else {
      addAction(a);  // outside the menus: its shortcut, if any, still works
    }
  }
  toolbar_ = addToolBar(QStringLiteral("Панель инструментов"));
  toolbar_->setObjectName("toolbar");
  toolbar_->setIconSize(QSize(24, 24));
  for (const Command* row : ToolbarCommands()) {
    if (row->toolbarSeparatorBefore) toolbar_->addSeparator();
    toolbar_->addAction(actions_.at(row->id));
  }
}

// Null for an id that has no row in the command table.
QAction* MainFrame::action(int id) const {
  auto it = actions_.find(id);
  return it == actions_.end() ? nullptr : it->second;
}

CommandContext MainFrame::commandContext() const {
  CommandContext c;
  // Without a document there is no user to ask, and the commands are judged by administrator
  // rights.
  c.rights = app_.document ? app_.document->userRights() : RIGHTS_ADMIN;
  c.currentMode = modes_->currentMode();
  c.registerOpen = registerOpen();
  // Before the window is first shown the bars count as shown.
  if (toolbar_) c.toolbarShown = toolbar_->isVisibleTo(this) || !isVisible();
  c.statusBarShown = statusBar()->isVisibleTo(this) || !isVisible();
  return c;
}

void MainFrame::refreshCommands() {
  // One context serves the whole loop, so the actions are judged by the same mode, rights and
  // register state.
  const CommandContext c = commandContext();
  for (auto& [id, a] : actions_) {
    CommandState s = CommandStateFor(id, c);
    a->setEnabled(s.enabled);
    a->setText(s.text);
    // The ampersand marks the menu's access key; a tooltip would show it as a character.
    a->setToolTip(QString(s.text).remove('&'));
    if (a->isCheckable()) a->setChecked(s.checked);
  }
}

// Gives the current view as a service interface, or null when there is no current view or it does
// not offer that interface. Handlers use this to choose by what a view can do instead of by its
// mode number.
template <class Services>
Services* MainFrame::currentAs() const {
  return dynamic_cast<Services*>(modes_->current());
}

void MainFrame::runCommand(int id) {
  // The rule is checked again here: a command can be reached without its
  // (disabled) menu item. One the user's rights do not allow says why.
  const CommandContext context = commandContext();
  // Its stop keys are its own from here, through its dialogs.
  toolkit::CommandKeysScope keys(app_.progress);
  // RunCommand calls the handler on this frame. After a refusal an empty RightsRefusal text means
  // that rights were not the reason, and nothing is said.
  if (!RunCommand(id, context, *this)) {
    if (const QString why = RightsRefusal(id, context); !why.isEmpty()) app_.prompt.message(why);
  }
  // A command may have changed the mode, the register or the bars, and toolbar buttons and
  // shortcuts never pass through aboutToShow.
  refreshCommands();
}

void MainFrame::onFileNew(int) {
  if (!app_.document) return;
  app_.document->newRegister();
  updateTitle();
}

// While the HTML view is current, Open and Save belong to its page, even without a document;
// otherwise they act on the register.
void MainFrame::onFileOpen(int) {
  if (auto* web = currentAs<WebViewServices>()) {
    web->openFile();
    return;
  }
  if (!app_.document) return;
  const QString path = app_.document->promptFileName({}, 0, true);
  if (path.isEmpty()) return;
  update();
  openRegister(path);
}

void MainFrame::onFileSave(int) {
  if (auto* web = currentAs<WebViewServices>()) {
    web->saveAsWebPage();
    return;
  }
  if (app_.document) app_.document->save();
  updateTitle();
}

void MainFrame::onFilePrint(int) {
  if (auto* web = currentAs<WebViewServices>()) web->print();
}

void MainFrame::onFileSaveAs(int) {
  if (app_.document) {
    update();
    app_.document->saveAs();
  }
  updateTitle();
}

void MainFrame::onRegisterCommand(int command) {
  update();
  // Lives for this one command. Its callbacks look up the mode and the views when called, so a
  // mode switch made during the command is seen.
  RegisterCommands commands(app_, status_.get());
  commands.currentMode = [this] { return modes_->currentMode(); };
  commands.cardEntry = [this] { return currentAs<CardEntryServices>(); };
  // Unlike cardEntry, which is null unless that view is current, this finds the card entry's
  // dialogs behind another mode too, once that view has been made.
  commands.cardDialogs = [this] { return dynamic_cast<CardEntryDialogs*>(modes_->view(MODE_CARD_ENTRY)); };
  commands.titleChanged = [this] { updateTitle(); };
  commands.run(command);
}

void MainFrame::onImportDbase(int) {
  // attachDocument has already made this object if a document existed then; otherwise it is made
  // on first use, here or in the Access export.
  if (!importExport_) importExport_ = std::make_unique<ProgramImportExport>(app_);
  importExport_->importDbase();
  updateTitle();
}

void MainFrame::onMergeRegisters(int) {
  if (!app_.document) return;
  update();
  RegisterMergeCommand merge(app_, status_.get());
  merge.run();
  updateTitle();
}

void MainFrame::onExportAccess(int) {
  if (!app_.document) return;
  update();
  if (!importExport_) importExport_ = std::make_unique<ProgramImportExport>(app_);
  importExport_->exportAccess();
}

void MainFrame::onExportTable(int command) {
  if (!app_.document) return;
  update();
  if (!exports_) exports_ = std::make_unique<ExportCommands>(app_, *status_, this);
  // Two commands share this handler: an id other than ID_EXPORT_EXCEL means the dBase export.
  command == ID_EXPORT_EXCEL ? exports_->exportExcel() : exports_->exportDbase();
}

void MainFrame::onPrintSetup(int) { makePrintSetupDialog()->exec(); }

void MainFrame::onExit(int) { close(); }

void MainFrame::onProlongAll(int) {
  // Passes the value that follows the end of the observation period: 2021 for a periodEnd of 2020.
  if (auto* card = currentAs<CardEntryServices>()) card->prolongData(app_.periodEnd + 1);
}

void MainFrame::onMandatoryStatistics(int) {
  if (auto* card = currentAs<CardEntryServices>()) card->showMandatoryStatistics();
}

void MainFrame::onConfirmCard(int) {
  if (auto* card = currentAs<CardEntryServices>()) card->confirmCard();
}

void MainFrame::onUpdateRegNumbers(int) {
  if (app_.document) app_.document->numbering().updateRegistrationNumbers();
}

// The menu's checkmark is not touched here: runCommand refreshes the actions afterwards from the
// bars' visibility.
void MainFrame::onToggleToolbar(int) { toolbar_->setVisible(!toolbar_->isVisible()); }

void MainFrame::onToggleStatusBar(int) { statusBar()->setVisible(!statusBar()->isVisible()); }

// Made on first use and then kept as long as the frame, so the address given to the HTML view
// stays valid and the set-up dialog edits the very printer that view has.
QPrinter& MainFrame::printer() {
  if (!printer_) {
    printer_ = std::make_unique<QPrinter>(QPrinter::HighResolution);
  }
  return *printer_;
}

std::unique_ptr<QDialog> MainFrame::makePrintSetupDialog() {
  auto dialog = std::make_unique<QPageSetupDialog>(&printer(), this);
  dialog->setWindowTitle(QStringLiteral("Настройка печати"));
  return dialog;
}

void MainFrame::onFindCommand(int command) {
  if (modes_->currentMode() != MODE_CARD_ENTRY) return;
  // The cast asks for the program's own view class, so a view of another class from a plugged-in
  // factory is passed over.
  if (auto* card = dynamic_cast<CardEntryModeView*>(modes_->view(MODE_CARD_ENTRY)))
    command == ID_FIND_CARD ? card->findCard() : card->findReplace();
}

void MainFrame::onSettings(int) {
  SettingsDialog dialog(app_, this);
  if (dialog.exec() != QDialog::Accepted) return;
  // Applies a changed interval or autosave switch at once: in the card entry the timer starts
  // anew, in other modes it stops.
  enableAutosaveTimer(modes_->currentMode() == MODE_CARD_ENTRY);
}

void MainFrame::onPeriodDialog() {
  if (!registerOpen()) return;
  ObservationPeriodDialog dialog(app_, this);
  dialog.exec();
}

void MainFrame::onModeCommand(int command) {
  const int mode = ModeOfCommand(command);
  int cardNumber = 0;
  if (mode == MODE_CARD_INFO) {
    // Read before the switch, while the card entry is still the current view; afterwards currentAs
    // would no longer find it.
    if (auto* card = currentAs<CardEntryServices>()) cardNumber = card->currentCardNumber();
  }
  // A number of 0 means that no card was at hand; the card information is then opened without
  // choosing one.
  if (switchMode(mode) && cardNumber > 0) {
    if (auto* info = currentAs<CardInfoServices>()) info->setDocumentNumber(cardNumber);
  }
}

void MainFrame::onHelp(int) {
  if (app_.launcher.openFile(helpIndex)) return;
  // Where no program opens the pages (no desktop opener installed), the
  // program shows them itself.
  if (!helpWindow_) helpWindow_ = new HelpWindow(this);
  if (helpWindow_->showFile(helpIndex)) {
    helpWindow_->show();
    helpWindow_->raise();
    helpWindow_->activateWindow();
    return;
  }
  app_.prompt.message("Ошибка запуска", toolkit::MessageKind::Error);
}

void MainFrame::onIcdHelp(int) {
  if (!app_.launcher.openFile(GetExeFolder() + "МКБ.DOC"))
    app_.prompt.message("Не удается запустить MS Word.", toolkit::MessageKind::Error);
}

void MainFrame::onAbout(int) {
  const bool loaded = registerOpen();
  // The name and the count are read only from an open register, which also keeps a null document
  // from being used.
  QString text = AboutRegisterText(loaded, loaded ? app_.document->aboutName() : QString(),
                                   loaded ? app_.document->cardCount() : 0, app_.periodStart, app_.periodEnd);
  AboutDialog dialog(this, text);
  dialog.exec();
}

// Refreshes after a refused switch as well, because callers such as showHtml may come here without
// passing through runCommand.
bool MainFrame::switchMode(int mode) {
  bool switched = modes_->switchMode(mode);
  refreshCommands();
  return switched;
}

WebViewServices* MainFrame::webViewFromCurrentMode(analysis::PageHandOver& handOver) {
  // Taken before the switch, which changes the current mode. With the program's own views and an
  // open register, the first page steps the hand-over three times, a later one from another mode
  // twice, and one shown from the HTML view itself not at all.
  const int source = modes_->currentMode();
  if (!modes_->view(MODE_WEB) || modes_->current() != modes_->view(MODE_WEB)) {
    // The view is made (the first time it takes a while), then switched to:
    // two stages of the hand-over. The first view starts the web engine,
    // the longest part of making it: a stage of its own before (the
    // program's own views only). The switch recalculates the period's
    // contexts, which hides the bar.
    if (registerOpen() && !modes_->view(MODE_WEB) && !externalFactory_) {
      analysis::WebView::startEngine();
      handOver.step();
    }
    // Making the view apart from switching to it lets the hand-over step between the two. Without
    // a register nothing is made here and switchMode decides.
    if (registerOpen() && !modes_->makeView(MODE_WEB)) return nullptr;
    handOver.step();
    if (!switchMode(MODE_WEB)) return nullptr;
    handOver.showAgain();
    handOver.step();
  }
  auto* web = dynamic_cast<WebViewServices*>(modes_->view(MODE_WEB));
  // A page that replaces another page keeps the source already stored; otherwise the HTML view
  // would name itself as the mode to return to.
  if (web && source != MODE_WEB) web->setSourceMode(source);
  return web;
}

bool MainFrame::showHtml(const QString& body) {
  analysis::PageHandOver handOver(&app_.progress);
  WebViewServices* web = webViewFromCurrentMode(handOver);
  if (!web) return false;
  web->setHtml(body);
  return true;
}

bool MainFrame::showHtmlFile(const QString& path) {
  analysis::PageHandOver handOver(&app_.progress);
  WebViewServices* web = webViewFromCurrentMode(handOver);
  if (!web) return false;
  web->showFile(path);
  return true;
}

bool MainFrame::returnToView(int mode) {
  bool r = modes_->returnToView(mode);
  refreshCommands();
  return r;
}

bool MainFrame::registerOpen() const { return app_.document && app_.document->isOpen(); }

void MainFrame::onUsers(int) {
  if (!app_.document || !app_.document->isOpen()) return;
  UsersDialog dialog(app_.document->users(), app_.prompt, this);
  // The document gets the edited list only on acceptance; cancelling leaves its users as they
  // were.
  if (dialog.exec() == QDialog::Accepted) app_.document->setUsers(dialog.users());
}

// Runs once, from the constructor, so the document must be in the context before the frame is
// made. The callbacks hold this frame and look up its views when called.
void MainFrame::attachDocument() {
  if (!app_.document) return;
  app_.document->setStatusLine(status_.get());
  if (!importExport_) importExport_ = std::make_unique<ProgramImportExport>(app_);
  importExport_->setStatusLine(status_.get());
  app_.document->setImportExport(importExport_.get());
  app_.document->cardEntryCurrent = [this] { return modes_ && modes_->currentMode() == MODE_CARD_ENTRY; };
  app_.document->modeShown = [this] { return modes_ && modes_->current() != nullptr; };
  app_.document->periodChanged = [this] { updatePeriodPane(); };
  app_.document->beforeSave = [this] {
    // Found by mode and not as the current view, so the card entry's grids are committed even when
    // the save is started from another mode.
    if (auto* card = dynamic_cast<CardEntryServices*>(modes_->view(MODE_CARD_ENTRY))) card->commitGrids();
  };
  // The autosave never asks: a register that has no file yet, or whose file
  // another program has, is skipped.
  saveForAutosave = [this] { return app_.document && app_.document->autosave(); };
}

bool MainFrame::openRegister(const QString& path) {
  if (!app_.document) return false;
  bool ok = app_.document->loadRegister(path, status_.get(), true);
  // Only a failure that was no abort is cleared here; after success or an abort the progress stays
  // as the load left it.
  if (!ok && !app_.progress.aborted()) hideProgress();
  updateTitle();
  refreshCommands();
  return ok;
}

bool MainFrame::openRegisterWithDialog(const QString& path) {
  if (!app_.document) return false;
  LoadProgressDialog dialog(this);
  dialog.start();
  // The loading flag brackets the load and must be cleared on failure too, so nothing between the
  // two calls may return early.
  app_.document->setLoading(true);
  bool ok = app_.document->loadRegister(path, &dialog, false);
  app_.document->setLoading(false);
  dialog.hide();
  updateTitle();
  refreshCommands();
  return ok;
}

void MainFrame::updateTitle() {
  startView_->setRegisterOpen(registerOpen());
  if (registerOpen()) {
    QString title = app_.document->title();
    // The mark is added only to a title that has text: "A" becomes "A (только для чтения) -
    // Glebe", while an open register with an empty title shows plain "Glebe".
    if (!title.isEmpty() && app_.document->readOnly()) title += QStringLiteral(" (только для чтения)");
    setWindowTitle(title.isEmpty() ? QStringLiteral("Glebe") : title + " - Glebe");
  } else {
    setWindowTitle("Glebe");
  }
}

void MainFrame::showView(ModeView* previous, ModeView* next) {
  QWidget* w = next ? next->widget() : nullptr;
  // With no next view, or one whose widget has already been deleted, the page in front stays.
  if (!w) return;
  // A view's widget becomes a page of the stack at its first showing; later switches find it there
  // and add nothing.
  if (stack_->indexOf(w) < 0) stack_->addWidget(w);
  Q_UNUSED(previous);
  stack_->setCurrentWidget(w);
  w->setFocus();
}

void MainFrame::modeSwitched(ModeView* current) {
  updateTitle();
  // Until the first mode switch the pane stays hidden, and its text and wanted visibility are only
  // recorded. The flag is set before the update because updatePeriodPane shows the pane only when
  // it is set.
  if (!periodPaneCreated_) {
    periodPaneCreated_ = true;
    updatePeriodPane();
  }
  const bool cardEntry = current && current->mode() == MODE_CARD_ENTRY;
  enableAutosaveTimer(cardEntry);
  // The card entry also selects the cards without yearly records; every
  // other view (the HTML view too) only the cards of the period.
  if (registerOpen()) app_.document->recalcPeriodContexts(!cardEntry);
}

namespace {

// The standard reports form as the view of the reports mode; its pages go to
// the HTML view.
class ReportsModeView final : public ModeView {
 public:
  ReportsModeView(QWidget* parent, AppContext& app, StatusLine* status,
                  std::function<void(const QString&)> showPage)
      : population_(app), userStatistics_(app), form_(new analysis::ReportsForm(app, parent)) {
    form_->controller().population = &population_;
    form_->controller().userStatistics = &userStatistics_;
    form_->controller().status = status;
    form_->controller().showPage = std::move(showPage);
  }
  // The form's controller holds pointers to population_ and userStatistics_, so the form is
  // deleted in the body, before those members are destroyed.
  ~ReportsModeView() override { delete form_.data(); }
  int mode() const override { return MODE_REPORTS; }
  void initialUpdate() override { form_->initialUpdate(); }
  QWidget* widget() override { return form_; }
  void onViewHint(toolkit::ViewHintListener*, unsigned hints) override { form_->viewHint(hints); }

 private:
  analysis::RegisterPopulationData population_;
  analysis::RegisterUserStatistics userStatistics_;
  QPointer<analysis::ReportsForm> form_;
};

}  // namespace

std::unique_ptr<ModeView> MainFrame::createView(int mode) {
  // A plugged-in factory answers for all modes: its null is returned as it is, with no falling
  // back to the views below.
  if (externalFactory_) return externalFactory_->createView(mode);
  switch (mode) {
    case MODE_CARD_ENTRY:
      return std::make_unique<CardEntryModeView>(stack_, app_);
    case MODE_INDICATORS:
      return std::make_unique<IndicatorModeView>(stack_, app_);
    case MODE_TABLES:
      return std::make_unique<TableDesignerView>(stack_, app_, *this);
    case MODE_SELECTIONS:
      return std::make_unique<HostedModeView<analysis::SelectionsForm>>(
          MODE_SELECTIONS, std::make_unique<analysis::SelectionsForm>(stack_, app_));
    case MODE_CARD_INFO:
      return std::make_unique<CardInfoModeView>(stack_, app_, *this);
    case MODE_DEMOGRAPHY:
      return std::make_unique<DemographyModeView>(stack_, app_);
    case MODE_REPORTS:
      return std::make_unique<ReportsModeView>(stack_, app_, status_.get(),
                                               [this](const QString& body) { showHtml(body); });
    case MODE_WEB: {
      auto web = std::make_unique<analysis::WebView>(stack_, app_.pages, app_.prompt, app_.launcher);
      // Closing the page goes back to the source mode that webViewFromCurrentMode stored in the
      // view.
      web->result().onClose = [this](int source) { returnToView(source); };
      // Read from the settings at each call, so a folder changed later also holds for a view
      // already made.
      web->result().defFolder = [this] { return app_.settings.defFolder; };
      web->setPrinter(&printer());
      web->result().showStatus = [this](const QString& text) { status_->showStatus(0, text); };
      web->setProgress(&app_.progress);
      return std::make_unique<WebModeView>(std::move(web));
    }
    default:
      return nullptr;
  }
}

void MainFrame::showProgressBar(int low, int high) {
  // An empty or reversed range is widened to one step: 5 to 5 becomes 5 to 6. A range of 0 to 0
  // would make Qt show a busy indicator instead of a value.
  progressBar_->setRange(low, high > low ? high : low + 1);
  progressBar_->setValue(low);
  progressBar_->show();
}

void MainFrame::setProgressBarValue(int value) {
  // Steps that leave the value unchanged cost no repaint, as the update below is asked for only
  // after this test.
  if (value == progressBar_->value()) return;
  progressBar_->setValue(value);
  // The bar repaints itself only when its fill grows by a whole chunk of
  // the style (9 px), seconds apart in a long operation: every new value
  // is painted.
  progressBar_->update();
}

void MainFrame::hideProgressBar() { progressBar_->hide(); }

QProgressBar* MainFrame::progressBar() const { return progressBar_; }

void MainFrame::setProgressBarText(const QString& text) {
  progressBar_->setCount(text);
  // Without text the bar gives back the width that an earlier text had claimed.
  if (text.isEmpty()) {
    progressBar_->setMinimumWidth(0);
    return;
  }
  // Wide enough for the text (the status bar gives the bar what it asks).
  const int wanted = progressBar_->fontMetrics().horizontalAdvance(text) + 2 * progressBar_->fontMetrics().height();
  // A text 120 pixels wide in a font 16 high asks for 152; the minimum is held at the 260 set as
  // maximum in the constructor.
  progressBar_->setMinimumWidth(std::min(wanted, progressBar_->maximumWidth()));
}

// At least 1 even when the contents rectangle is empty, so a caller can divide by it.
int MainFrame::progressBarPixels() const { return std::max(1, progressBar_->contentsRect().width()); }

void MainFrame::setStatusText(const QString& text) { statusText_->setText(text); }

void MainFrame::setPeriodPaneVisible(bool visible) {
  // The wish is kept even while the pane cannot show; updatePeriodPane applies it once there is a
  // text.
  periodPaneWanted_ = visible;
  // An empty pane (no period computed yet) is not shown at all.
  if (periodPaneCreated_) periodPane_->setVisible(visible && !periodPane_->text().isEmpty());
}

void MainFrame::updatePeriodPane() {
  QString text;
  // Both ends at 0 mean that no period has been computed, which leaves the text empty and the pane
  // hidden. A period of 2015 to 2015 shows the one number, 2015 to 2020 shows "2015 - 2020".
  if (app_.periodStart != 0 || app_.periodEnd != 0) {
    text = app_.periodStart == app_.periodEnd
               ? QStringLiteral("Период наблюдения %1").arg(app_.periodStart)
               : QStringLiteral("Период наблюдения %1 - %2").arg(app_.periodStart).arg(app_.periodEnd);
  }
  periodPane_->setText(text);
  if (periodPaneCreated_) periodPane_->setVisible(periodPaneWanted_ && !text.isEmpty());
}

bool MainFrame::enableAutosaveTimer(bool on) {
  if (on && app_.settings.isAutosave && app_.settings.timeInterval > 0) {
    // Starting a running timer begins its interval again, so each call counts the full time from
    // now. An interval of zero or less leaves autosave off.
    autosaveTimer_.start(app_.settings.timeInterval * kAutosaveMinute);
    return true;
  }
  autosaveTimer_.stop();
  return false;
}

bool MainFrame::autosaveTick() {
  // The timer fires from the event loop, which may also turn inside a long operation; a save must
  // not start in the middle of one.
  if (app_.progress.busy() || !registerOpen()) return false;
  // The rule of the Save command holds here too, so the timer never saves for a user who could not
  // do so by hand.
  if (!CommandAllowed(ID_FILE_SAVE, commandContext())) return false;
  // As the exit asks: a mode merely opened is no change.
  if (!app_.document->hasChangesToSave()) return false;
  // False covers a save that was skipped or failed as well as a missing save function.
  return saveForAutosave ? saveForAutosave() : false;
}

void MainFrame::applyPlacement(const WindowPlacement& p) {
  // Sizes below the window's minimum are raised to it: a stored 0 x 0 gives 590 x 500. This comes
  // before the move because centring needs the final size. isZoomed is not read here.
  resize(std::max(p.cx, minimumWidth()), std::max(p.cy, minimumHeight()));
  if (p.x == 0 && p.y == 0) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      move(area.center() - QPoint(width() / 2, height() / 2));
    }
  } else {
    move(p.x, p.y);
  }
}

WindowPlacement MainFrame::placementToStore(const WindowPlacement& previous) const {
  WindowPlacement p = previous;
  if (!isMaximized() && !isMinimized()) {
    // The position includes the window frame and the size does not, which is how move() and
    // resize() take them in applyPlacement; mixing them up would shift or grow the window from run
    // to run.
    const QRect frame = frameGeometry();
    p.x = frame.x();
    p.y = frame.y();
    p.cx = width();
    p.cy = height();
  }
  p.isZoomed = isMaximized();
  return p;
}

void MainFrame::closeEvent(QCloseEvent* e) {
  // Closing is refused while an operation runs, since it may still be using the document and the
  // status line.
  if (app_.progress.busy()) {
    e->ignore();
    return;
  }
  // Closing goes on only when the register may go (a requested save
  // succeeded, or no save was wanted).
  if (app_.document && !app_.document->canClose()) {
    e->ignore();
    return;
  }
  // Done only after both refusals are past, so that a cancelled close leaves the card entry with
  // its hook.
  if (auto* card = dynamic_cast<CardEntryServices*>(modes_->view(MODE_CARD_ENTRY))) card->removeKeyboardHook();
  // The stored placement is read first because it supplies the rectangle when the window closes
  // maximised or minimised.
  if (placementStore_) placementStore_->writePlacement(placementToStore(placementStore_->readPlacement()));
  e->accept();
}

void MainFrame::dragEnterEvent(QDragEnterEvent* e) {
  // Any URL is welcome at this stage; dropEvent decides whether it is a local file.
  if (e->mimeData()->hasUrls() && !app_.progress.busy()) e->acceptProposedAction();
}

void MainFrame::dropEvent(QDropEvent* e) {
  const QList<QUrl> urls = e->mimeData()->urls();
  // Only the first URL counts: further files are ignored, and a first one that is not local ends
  // the drop.
  if (urls.isEmpty() || !urls.first().isLocalFile()) return;
  e->acceptProposedAction();
  const QString path = urls.first().toLocalFile();
  // The load starts from the event loop once the drop has returned, so the program the file was
  // dragged from is not kept waiting. With this frame as context, the call is dropped if the frame
  // is gone by then.
  QTimer::singleShot(0, this, [this, path] { openRegisterWithDialog(path); });
}

}  // namespace shell
