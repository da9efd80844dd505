// The commands of the main window as data.
//
// CommandTable() holds every command of the main window, one row each: its
// number in the system (the numbers the register's users and other
// subsystems know), menu text, shortcut, menu and toolbar place, the rule
// that enables it and the handler that runs it. The main window builds its
// menus, toolbar and shortcuts from the table. Whether a command is enabled
// or checked and the text it shows come from CommandStateFor, a pure
// function of the command and the state of the program; no widget enables a
// command by hand. RunCommand checks the rule again before it calls the
// handler, because a command can be reached without its menu item (the
// autosave timer sends Save).
//
// The table needs no window: a test walks it with a CommandContext and a
// recording CommandHandlers.
#pragma once

#include <QKeySequence>
#include <QString>
#include <vector>

#include "common/modes_hints_rights.h"

namespace shell {

enum CommandId : int {
  ID_FILE_NEW = 57600,
  ID_FILE_OPEN = 57601,
  ID_FILE_SAVE = 57603,
  ID_FILE_SAVE_AS = 57604,
  ID_FILE_PRINT_SETUP = 57606,
  ID_FILE_PRINT = 57607,
  ID_APP_ABOUT = 57664,
  ID_APP_EXIT = 57665,
  ID_HELP = 57670,
  ID_VIEW_TOOLBAR = 59392,
  ID_VIEW_STATUS_BAR = 59393,
  ID_NO_HANDLER = 2010,  // a toolbar button without a handler, always disabled
  ID_MODE_CARD_ENTRY = 2011,
  ID_MODE_INDICATORS = 177,
  ID_MODE_REPORTS = 2012,
  ID_MODE_TABLES = 32779,
  ID_MODE_CARD_INFO = 32780,
  ID_MODE_SELECTIONS = 32787,
  ID_MODE_DEMOGRAPHY = 32801,
  ID_SETTINGS = 2001,
  ID_USERS = 32826,
  ID_ICD_HELP = 32827,
  ID_PROLONG_ALL = 32799,
  ID_MANDATORY_STATISTICS = 32808,
  ID_CONFIRM_CARD = 32809,
  ID_SAVE_CURRENT_CARD = 32822,
  ID_FIND_CARD = 176,
  ID_FIND_REPLACE = 32811,
  ID_UPDATE_REG_NUMBERS = 32812,
  ID_CORRECT_YEARS = 32823,
  ID_FILL_PACKING = 32824,
  ID_SAVE_SELECTION = 32819,
  ID_DEPERSONALIZE = 32825,
  ID_IMPORT_DBASE = 2017,
  ID_MERGE_REGISTERS = 2018,
  ID_EXPORT_ACCESS = 2019,
  ID_EXPORT_DBASE = 32828,
  ID_EXPORT_EXCEL = 32830,
};

// The state of the program that decides a command's state.
struct CommandContext {
  int rights = RIGHTS_ADMIN;    // the logged-in user's UserRights
  int currentMode = MODE_NONE;  // FrameMode of the current view (MODE_WEB for the HTML view)
  bool registerOpen = false;
  bool toolbarShown = true;
  bool statusBarShown = true;
};

struct CommandState {
  bool enabled = false;
  bool checked = false;  // meaningful for the checkable commands
  QString text;          // the menu text, "&" marking the mnemonic; the shortcut is apart
};

// What the commands do. The main window implements it; tests put a recorder
// in its place. Every handler gets the number of the command it runs for.
class CommandHandlers {
 public:
  virtual ~CommandHandlers() = default;
  virtual void onFileNew(int command) = 0;
  virtual void onFileOpen(int command) = 0;
  virtual void onFileSave(int command) = 0;
  virtual void onFileSaveAs(int command) = 0;
  // Save selection, depersonalised register, save current card, fill
  // packing, year correction.
  virtual void onRegisterCommand(int command) = 0;
  virtual void onImportDbase(int command) = 0;
  virtual void onMergeRegisters(int command) = 0;
  virtual void onExportAccess(int command) = 0;
  // Export to MS Excel or to dBase.
  virtual void onExportTable(int command) = 0;
  // "Печать" of the HTML result view.
  virtual void onFilePrint(int command) = 0;
  virtual void onPrintSetup(int command) = 0;
  virtual void onExit(int command) = 0;
  // The seven mode commands.
  virtual void onModeCommand(int command) = 0;
  virtual void onProlongAll(int command) = 0;
  virtual void onMandatoryStatistics(int command) = 0;
  virtual void onConfirmCard(int command) = 0;
  virtual void onUpdateRegNumbers(int command) = 0;
  // Find card, find and replace (the card view).
  virtual void onFindCommand(int command) = 0;
  virtual void onSettings(int command) = 0;
  virtual void onUsers(int command) = 0;
  virtual void onToggleToolbar(int command) = 0;
  virtual void onToggleStatusBar(int command) = 0;
  virtual void onHelp(int command) = 0;
  virtual void onIcdHelp(int command) = 0;
  virtual void onAbout(int command) = 0;
};

enum class Menu { None, File, Mode, Service, View, Help };

// The toolbar picture of a command that is not a mode command (those draw
// their own).
enum class Picture { None, NewFile, Open, Save, Help, Details };

// What a command's check mark follows.
enum class Checkmark {
  None,  // not checkable
  Mode,  // its mode's view is the current view
  ToolbarShown,
  StatusBarShown,
};

// One row of the command table. Rows name the fields they set.
struct Command {
  int id = 0;
  const char* text = "";           // the menu text ("" for the toolbar button without a handler)
  const char* shortcut = nullptr;  // portable key text ("Ctrl+N"), or null
  Menu menu = Menu::None;          // Menu::None: reached only by other code sending it
  bool separatorBefore = false;    // in its menu
  int toolbarPlace = 0;            // 1, 2, ... from the left; 0 not on the toolbar
  bool toolbarSeparatorBefore = false;
  Picture picture = Picture::None;
  int mode = MODE_NONE;  // the FrameMode a mode command switches to
  Checkmark checkmark = Checkmark::None;
  const char* webText = nullptr;  // the text while the HTML view is current, null for the same
  bool (*enabledIn)(const CommandContext&) = nullptr;
  void (CommandHandlers::*handler)(int command) = nullptr;  // null: never runs
};

// The rows in menu order (within each menu).
const std::vector<Command>& CommandTable();
// The row of a command, or null.
const Command* FindCommand(int command);

CommandState CommandStateFor(int command, const CommandContext& context);
// Whether the command's handler may run now; the same rule as the enabling.
inline bool CommandAllowed(int command, const CommandContext& context) {
  return CommandStateFor(command, context).enabled;
}
// Why the command may not run for the logged-in user: empty when it may, or
// when something other than the rights stops it (no register, another
// mode); otherwise the text to show.
QString RightsRefusal(int command, const CommandContext& context);
// Runs a command through its row: calls its handler when the context allows
// it. Returns whether the handler ran.
bool RunCommand(int command, const CommandContext& context, CommandHandlers& handlers);

// The mode of a mode command, or MODE_NONE; and back (0 for none).
int ModeOfCommand(int command);
int CommandOfMode(int mode);
QKeySequence ShortcutOf(int command);

// The top-level menus in order.
struct MenuTitle {
  Menu menu;
  const char* key;  // names the menu's widget: "menu_" + key
  QString title;
};
const std::vector<MenuTitle>& MenuTitles();
// The toolbar's commands from left to right (a row's toolbarSeparatorBefore
// puts a separator before it).
std::vector<const Command*> ToolbarCommands();

}  // namespace shell
