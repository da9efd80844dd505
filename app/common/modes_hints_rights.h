// Numbers the whole program shares: the working modes, the view hints and
// the user rights with the rule on changing data.
#pragma once

#include <QString>

namespace shell {

// A working mode (the setting "SaveMode" keeps the last one). The HTML view
// is switched to like a mode but has no mode number.
enum FrameMode : int {
  MODE_NONE = 0,
  MODE_CARD_ENTRY = 1,
  MODE_INDICATORS = 2,
  MODE_REPORTS = 3,
  MODE_TABLES = 4,
  MODE_SELECTIONS = 5,
  MODE_CARD_INFO = 6,
  MODE_DEMOGRAPHY = 7,
  MODE_WEB = 8,  // the HTML view; never stored as "SaveMode"
};
constexpr int kModeCount = 7;

inline bool IsStoredMode(int mode) { return mode >= MODE_CARD_ENTRY && mode <= MODE_DEMOGRAPHY; }

// What changed, sent to the views through the view-hint hub.
enum ViewHint : unsigned {
  HINT_REGISTER_LOADED = 0x1,
  HINT_STRUCTURE_CHANGED = 0x2,
  HINT_CELL_CHANGED = 0x4,
  HINT_CARD_CHANGED = 0x8,
  HINT_VALUES_CHANGED = 0xC,
  HINT_PERIOD_CHANGED = 0x10,
  HINT_REGISTER_CLOSING = 0x20,
  HINT_POPULATION_SELECTION = 0x40,
  HINT_POPULATION_TABLE = 0x80,
  HINT_CURRENT_SELECTION = 0x100,
  HINT_SELECTION_LIST = 0x200,
  HINT_FONT_CHANGED = 0x400,
};

// The rights of the logged-in user; 0 is the administrator (everything).
enum UserRights : int {
  RIGHTS_ADMIN = 0,
  RIGHTS_VIEW = 0x1,
  RIGHTS_ANALYSIS = 0x2,
  RIGHTS_INPUT = 0x4,
  RIGHTS_CORRECT = 0x8,
  RIGHTS_MERGE_VALUES = 0x10,
  RIGHTS_EDIT_INDICATORS = 0x20,
};

// Rights that allow only looking and analysing (1, 2 or 3).
inline bool IsViewOnlyRights(int rights) { return rights >= 1 && rights <= 3; }

// The one rule on the register's data: the administrator may do everything;
// new cards and records need "Ввод новых данных", changing or deleting what
// is stored needs "Корректировка данных".
inline bool MayInputData(int rights) { return rights == RIGHTS_ADMIN || (rights & RIGHTS_INPUT) != 0; }
inline bool MayCorrectData(int rights) { return rights == RIGHTS_ADMIN || (rights & RIGHTS_CORRECT) != 0; }

// Why a change is refused to the logged-in user.
inline QString NoInputRightsText() {
  return QStringLiteral("Ввод новых данных не разрешен: у пользователя нет привилегии \"Ввод новых данных\".");
}
inline QString NoCorrectionRightsText() {
  return QStringLiteral(
      "Изменение имеющихся данных не разрешено: у пользователя нет привилегии \"Корректировка данных\".");
}
inline QString NoRightsText() { return QStringLiteral("Команда не разрешена привилегиями пользователя."); }

}  // namespace shell
