// The commands of the main window as data.
//
// A command keeps its number in the system (the numbers the register's users
// and other subsystems know). Its menu text, shortcut and toolbar place are
// in the command table; whether it is enabled or checked and the text it
// shows now come from CommandStateFor, a pure function of the command and
// the state of the program. Menus and the toolbar are built from the table
// and refreshed from that function; no widget enables a command by hand.
// Handlers check the rights again themselves (CommandAllowed), because a
// command can be reached without its menu item (the autosave timer sends
// Save).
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
  int rights = RIGHTS_ADMIN;   // the logged-in user's UserRights
  int currentMode = MODE_NONE; // FrameMode of the current view (MODE_WEB for the HTML view)
  bool registerOpen = false;
};

struct CommandState {
  bool enabled = false;
  bool checked = false;  // meaningful for the mode commands
  QString text;          // the menu text ("&" marks the mnemonic, "\t" the shortcut)
};

CommandState CommandStateFor(int command, const CommandContext& context);
// Whether the rights allow the command's handler to run now; the same rules
// as the enabling, for handlers to test themselves.
inline bool CommandAllowed(int command, const CommandContext& context) {
  return CommandStateFor(command, context).enabled;
}

// The mode of a mode command, or MODE_NONE; and back.
int ModeOfCommand(int command);
int CommandOfMode(int mode);

// One entry of the command table.
struct CommandInfo {
  int id;
  const char* menu;   // the menu it sits in ("" for none)
  bool separatorBefore;
  bool onToolbar;
};
// The menus and their commands in order.
const std::vector<CommandInfo>& CommandTable();
// The toolbar: command ids in order, 0 for a separator.
const std::vector<int>& ToolbarLayout();
QKeySequence ShortcutOf(int command);
// The menu texts of the top-level menus, in order.
const std::vector<std::pair<const char*, QString>>& MenuTitles();

}  // namespace shell
