/*
 * Describes the program's commands in one constant table and answers questions about them from it.
 * Each row joins a command's id, texts, menu and toolbar place to a rule, which decides from a
 * CommandContext whether the command is enabled, and to a member of CommandHandlers that carries
 * it out. The lookups for state, mode and shortcut go through FindCommand, and RunCommand checks
 * permission again before it calls the handler. Nothing here keeps state between calls: the
 * current view, the rights and the open register come in with the context each time.
 */
#include "common/commands.h"

#include <algorithm>

namespace shell {

namespace {

// One shared bit is enough: rights 6 and mask 3 have bit 2 in common and pass, rights 4 and mask 3
// do not. A mask made of several rights therefore means "any of these".
bool HasAny(int rights, int mask) { return (rights & mask) != 0; }
bool Web(const CommandContext& c) { return c.currentMode == MODE_WEB; }
bool IsCardView(const CommandContext& c) { return c.currentMode == MODE_CARD_ENTRY; }
bool ViewOnly(const CommandContext& c) { return IsViewOnlyRights(c.rights); }

// The enabling rules.
bool Always(const CommandContext&) { return true; }
// For a row that only takes up a place on the toolbar, such as ID_NO_HANDLER.
bool Never(const CommandContext&) { return false; }
bool WebWithRegister(const CommandContext& c) { return c.registerOpen && Web(c); }
// Save works for view-only rights too while the HTML view is current and
// the rights hold analysis: it saves the page.
bool SaveRule(const CommandContext& c) {
  // Rights beyond view-only pass in any view once a register is open; view-only rights need both
  // the HTML view and the analysis bit.
  return c.registerOpen && (!ViewOnly(c) || (Web(c) && HasAny(c.rights, RIGHTS_ANALYSIS)));
}
bool SaveAsRule(const CommandContext& c) { return c.registerOpen && !Web(c) && !ViewOnly(c); }
bool RegisterNotViewOnly(const CommandContext& c) { return c.registerOpen && !ViewOnly(c); }
// The commands that bring cards in from elsewhere enter new data: the input
// rights, as typing a new card.
bool RegisterInput(const CommandContext& c) { return c.registerOpen && MayInputData(c.rights); }
// The card-view rules go by the current view and the rights and do not look at registerOpen.
bool CardViewNotViewOnly(const CommandContext& c) { return IsCardView(c) && !ViewOnly(c); }
// The administrator is recognised by the whole value, not by a bit. The rules that go by bits
// therefore name RIGHTS_ADMIN separately and do not depend on which bits it holds.
bool AdminWithRegister(const CommandContext& c) { return c.rights == RIGHTS_ADMIN && c.registerOpen; }
bool CardViewCurrent(const CommandContext& c) { return IsCardView(c); }
// Compares with exactly RIGHTS_VIEW, so the view right together with any other right passes.
// CardViewNotViewOnly asks IsViewOnlyRights instead; the two rules are not interchangeable.
bool CardViewNotViewRightsOnly(const CommandContext& c) { return IsCardView(c) && c.rights != RIGHTS_VIEW; }
// The card-view commands that change the data of cards already stored.
bool CardViewCorrection(const CommandContext& c) { return IsCardView(c) && MayCorrectData(c.rights); }
// The three rules for the mode commands look at the rights alone, so a mode can be chosen from any
// view and they do not ask for an open register.
bool IndicatorRights(const CommandContext& c) {
  return c.rights == RIGHTS_ADMIN || HasAny(c.rights, RIGHTS_MERGE_VALUES | RIGHTS_EDIT_INDICATORS);
}
bool CardEntryRights(const CommandContext& c) {
  return c.rights == RIGHTS_ADMIN || HasAny(c.rights, RIGHTS_VIEW | RIGHTS_INPUT | RIGHTS_CORRECT);
}
bool AnalysisRights(const CommandContext& c) { return c.rights == RIGHTS_ADMIN || HasAny(c.rights, RIGHTS_ANALYSIS); }

using H = CommandHandlers;

// A mode command: in the mode menu, on the toolbar, checked while its view
// is current.
Command ModeCommand(int id, const char* text, int mode, int toolbarPlace, bool (*rule)(const CommandContext&)) {
  // The mode given here does three jobs: it sets the check mark in CommandStateFor, and it is the
  // key by which ModeOfCommand and CommandOfMode translate in both directions. Two rows with the
  // same mode would break the second, which returns the first match. All modes share one handler,
  // which can tell them apart by the id that RunCommand passes.
  return {.id = id,
          .text = text,
          .menu = Menu::Mode,
          .toolbarPlace = toolbarPlace,
          .mode = mode,
          .checkmark = Checkmark::Mode,
          .enabledIn = rule,
          .handler = &H::onModeCommand};
}

}  // namespace

// Built at the first call and constant afterwards, so the pointers to rows that FindCommand and
// ToolbarCommands give out stay valid until the program ends. An id must occur once, because a
// lookup stops at the first match. In a new row the designated fields have to follow the order of
// their declaration in Command, and fields left out keep their defaults. Several ids may share a
// handler, as with onRegisterCommand; such a handler has to choose by the id it is given.
const std::vector<Command>& CommandTable() {
  // One row a command; a row is easier to read on one or two lines.
  // clang-format off
  static const std::vector<Command> table = {
      // Файл
      {.id = ID_FILE_NEW, .text = "&Новый", .shortcut = "Ctrl+N", .menu = Menu::File, .toolbarPlace = 1,
       .picture = Picture::NewFile, .enabledIn = Always, .handler = &H::onFileNew},
      {.id = ID_FILE_OPEN, .text = "&Открыть...", .shortcut = "Ctrl+O", .menu = Menu::File, .toolbarPlace = 2,
       .picture = Picture::Open, .webText = "&Открыть Web-страницу...", .enabledIn = Always,
       .handler = &H::onFileOpen},
      {.id = ID_FILE_SAVE, .text = "&Сохранить", .shortcut = "Ctrl+S", .menu = Menu::File, .toolbarPlace = 3,
       .picture = Picture::Save, .webText = "&Сохранить как Web-страницу...", .enabledIn = SaveRule,
       .handler = &H::onFileSave},
      {.id = ID_FILE_SAVE_AS, .text = "Сохранить &как...", .menu = Menu::File, .enabledIn = SaveAsRule,
       .handler = &H::onFileSaveAs},
      {.id = ID_SAVE_SELECTION, .text = "Сохранить &выборку...", .menu = Menu::File, .separatorBefore = true,
       .enabledIn = RegisterNotViewOnly, .handler = &H::onRegisterCommand},
      {.id = ID_DEPERSONALIZE, .text = "&Деперсонифицированный регистр...", .menu = Menu::File,
       .enabledIn = RegisterNotViewOnly, .handler = &H::onRegisterCommand},
      {.id = ID_SAVE_CURRENT_CARD, .text = "Сохранить &текущую карту", .menu = Menu::File,
       .enabledIn = CardViewNotViewOnly, .handler = &H::onRegisterCommand},
      {.id = ID_IMPORT_DBASE, .text = "&Импорт из dBase III...", .menu = Menu::File, .separatorBefore = true,
       .enabledIn = RegisterInput, .handler = &H::onImportDbase},
      {.id = ID_MERGE_REGISTERS, .text = "С&лияние регистров...", .menu = Menu::File,
       .enabledIn = RegisterInput, .handler = &H::onMergeRegisters},
      {.id = ID_EXPORT_ACCESS, .text = "&Экспорт в MS Access...", .menu = Menu::File,
       .enabledIn = RegisterNotViewOnly, .handler = &H::onExportAccess},
      {.id = ID_EXPORT_DBASE, .text = "Экспо&рт в dBase...", .menu = Menu::File, .enabledIn = RegisterNotViewOnly,
       .handler = &H::onExportTable},
      {.id = ID_EXPORT_EXCEL, .text = "Экспо&рт в MS Excel...", .menu = Menu::File,
       .enabledIn = RegisterNotViewOnly, .handler = &H::onExportTable},
      // The HTML result view prints the page it shows.
      {.id = ID_FILE_PRINT, .text = "&Печать", .shortcut = "Ctrl+P", .menu = Menu::File, .separatorBefore = true,
       .enabledIn = WebWithRegister, .handler = &H::onFilePrint},
      {.id = ID_FILE_PRINT_SETUP, .text = "&Настройка печати...", .menu = Menu::File, .enabledIn = Always,
       .handler = &H::onPrintSetup},
      {.id = ID_APP_EXIT, .text = "В&ыход", .menu = Menu::File, .separatorBefore = true, .enabledIn = Always,
       .handler = &H::onExit},
      // Режим; the toolbar shows card information before selections.
      ModeCommand(ID_MODE_CARD_ENTRY, "&Регистрация и наблюдение", MODE_CARD_ENTRY, 5, CardEntryRights),
      ModeCommand(ID_MODE_INDICATORS, "Редактирование &показателей", MODE_INDICATORS, 6, IndicatorRights),
      ModeCommand(ID_MODE_REPORTS, "&Стандартные отчеты", MODE_REPORTS, 7, AnalysisRights),
      ModeCommand(ID_MODE_TABLES, "&Конструктор таблиц", MODE_TABLES, 8, AnalysisRights),
      ModeCommand(ID_MODE_SELECTIONS, "&Формирование выборок", MODE_SELECTIONS, 10, AnalysisRights),
      ModeCommand(ID_MODE_CARD_INFO, "&Информация по картам", MODE_CARD_INFO, 9, AnalysisRights),
      ModeCommand(ID_MODE_DEMOGRAPHY, "&Демография", MODE_DEMOGRAPHY, 11, AnalysisRights),
      // Сервис
      {.id = ID_FIND_CARD, .text = "&Найти карту...", .menu = Menu::Service, .enabledIn = CardViewCurrent,
       .handler = &H::onFindCommand},
      {.id = ID_FIND_REPLACE, .text = "Найти и &заменить...", .menu = Menu::Service,
       .enabledIn = CardViewNotViewRightsOnly, .handler = &H::onFindCommand},
      {.id = ID_UPDATE_REG_NUMBERS, .text = "Обновить &регистрационные номера", .menu = Menu::Service,
       .enabledIn = CardViewCorrection, .handler = &H::onUpdateRegNumbers},
      {.id = ID_PROLONG_ALL, .text = "&Общая пролонгация", .menu = Menu::Service, .separatorBefore = true,
       .enabledIn = CardViewCorrection, .handler = &H::onProlongAll},
      {.id = ID_CONFIRM_CARD, .text = "&Подтвердить карту на текущую дату", .menu = Menu::Service,
       .enabledIn = CardViewCorrection, .handler = &H::onConfirmCard},
      {.id = ID_MANDATORY_STATISTICS, .text = "&Статистика обязательных данных...", .menu = Menu::Service,
       .enabledIn = CardViewNotViewRightsOnly, .handler = &H::onMandatoryStatistics},
      {.id = ID_CORRECT_YEARS, .text = "&Корректировка года наблюдения...", .menu = Menu::Service,
       .enabledIn = CardViewCorrection, .handler = &H::onRegisterCommand},
      {.id = ID_SETTINGS, .text = "&Установки", .menu = Menu::Service, .separatorBefore = true,
       .enabledIn = AdminWithRegister, .handler = &H::onSettings},
      {.id = ID_USERS, .text = "По&льзователи", .menu = Menu::Service, .enabledIn = AdminWithRegister,
       .handler = &H::onUsers},
      // Вид
      {.id = ID_VIEW_TOOLBAR, .text = "&Панель инструментов", .menu = Menu::View,
       .checkmark = Checkmark::ToolbarShown, .enabledIn = Always, .handler = &H::onToggleToolbar},
      {.id = ID_VIEW_STATUS_BAR, .text = "&Строка состояния", .menu = Menu::View,
       .checkmark = Checkmark::StatusBarShown, .enabledIn = Always, .handler = &H::onToggleStatusBar},
      // Помощь
      {.id = ID_HELP, .text = "&Справка...", .menu = Menu::Help, .toolbarPlace = 12, .toolbarSeparatorBefore = true,
       .picture = Picture::Help, .enabledIn = Always, .handler = &H::onHelp},
      {.id = ID_ICD_HELP, .text = "С&правка по МКБ...", .menu = Menu::Help, .enabledIn = Always,
       .handler = &H::onIcdHelp},
      {.id = ID_APP_ABOUT, .text = "&О программе...", .menu = Menu::Help, .separatorBefore = true,
       .enabledIn = Always, .handler = &H::onAbout},
      // Outside the menus.
      {.id = ID_NO_HANDLER, .toolbarPlace = 4, .toolbarSeparatorBefore = true,
       .picture = Picture::Details, .enabledIn = Never},
      {.id = ID_FILL_PACKING, .text = "Заполнить значений упаковки таблеток и инсулинов",
       .enabledIn = CardViewCorrection, .handler = &H::onRegisterCommand},
  };
  // clang-format on
  return table;
}

// A linear search; an unknown id gives null, which each caller here checks before using the row.
const Command* FindCommand(int command) {
  for (const Command& row : CommandTable())
    if (row.id == command) return &row;
  return nullptr;
}

// An unknown id yields a default CommandState. For a known one the text, the enabling and the
// check mark are worked out afresh from the context, so a caller must ask again after the view,
// the rights or the register change.
CommandState CommandStateFor(int command, const CommandContext& c) {
  CommandState s;
  const Command* row = FindCommand(command);
  if (!row) return s;
  // Only Open and Save have a second text for the HTML view; the other rows keep their usual one
  // there. The texts are Cyrillic and so are decoded as UTF-8.
  s.text = QString::fromUtf8(Web(c) && row->webText ? row->webText : row->text);
  // A row without a handler would do nothing: it is never enabled.
  s.enabled = row->handler && row->enabledIn && row->enabledIn(c);
  switch (row->checkmark) {
    case Checkmark::None:
      break;
    case Checkmark::Mode:
      // Compares the current view with the row's own mode, so at most the command of the view
      // being shown is checked.
      s.checked = c.currentMode == row->mode;
      break;
    case Checkmark::ToolbarShown:
      s.checked = c.toolbarShown;
      break;
    case Checkmark::StatusBarShown:
      s.checked = c.statusBarShown;
      break;
  }
  return s;
}

// Finds the message for a refused command by asking CommandAllowed again with other rights in the
// same context. An empty result means that the command is allowed, or that rights are not the
// obstacle.
QString RightsRefusal(int command, const CommandContext& context) {
  if (CommandAllowed(command, context)) return {};
  CommandContext admin = context;
  admin.rights = RIGHTS_ADMIN;
  // If even the administrator is refused, the cause is the view or the register: ID_SETTINGS with
  // no register open gives no message about rights.
  if (!CommandAllowed(command, admin)) return {};
  CommandContext input = context, correct = context;
  input.rights = RIGHTS_INPUT;
  correct.rights = RIGHTS_CORRECT;
  // Tries the correction right and the input right alone. When just one of them would open the
  // command, the text names that one. When neither does, as with ID_SETTINGS, or both do, as with
  // ID_MODE_CARD_ENTRY, the general text is given.
  if (CommandAllowed(command, correct) && !CommandAllowed(command, input)) return NoCorrectionRightsText();
  if (CommandAllowed(command, input) && !CommandAllowed(command, correct)) return NoInputRightsText();
  return NoRightsText();
}

// Returns false, with nothing called, for an unknown id, a row without a handler or a command the
// context does not allow. True says that the handler was called, not that its work succeeded.
bool RunCommand(int command, const CommandContext& context, CommandHandlers& handlers) {
  const Command* row = FindCommand(command);
  // The handler is tested first because calling through a null member pointer is undefined.
  // Permission is asked here again, so a menu item or shortcut enabled under an earlier context
  // cannot start the command.
  if (!row || !row->handler || !CommandAllowed(command, context)) return false;
  (handlers.*(row->handler))(command);
  return true;
}

// The counterpart of CommandOfMode; an unknown id gives MODE_NONE.
int ModeOfCommand(int command) {
  const Command* row = FindCommand(command);
  return row ? row->mode : MODE_NONE;
}

int CommandOfMode(int mode) {
  // Rows that are no mode commands set no mode, so "no mode" is answered before the search instead
  // of being matched against them. 0 stands for "no command", also when no row has the mode.
  if (mode == MODE_NONE) return 0;
  for (const Command& row : CommandTable())
    if (row.mode == mode) return row.id;
  return 0;
}

// PortableText reads names such as "Ctrl+N" the same way whatever the platform or language. A
// command without a shortcut, or an unknown one, gives an empty sequence.
QKeySequence ShortcutOf(int command) {
  const Command* row = FindCommand(command);
  return row && row->shortcut ? QKeySequence(QString::fromLatin1(row->shortcut), QKeySequence::PortableText)
                              : QKeySequence();
}

// Gives each Menu value used in the command table its short name and its visible title. A new menu
// needs an entry here as well as rows that name it.
const std::vector<MenuTitle>& MenuTitles() {
  static const std::vector<MenuTitle> titles = {
      {Menu::File, "file", QStringLiteral("&Файл")},         {Menu::Mode, "mode", QStringLiteral("&Режим")},
      {Menu::Service, "service", QStringLiteral("&Сервис")}, {Menu::View, "view", QStringLiteral("&Вид")},
      {Menu::Help, "help", QStringLiteral("&Помощь")},
  };
  return titles;
}

// Collects pointers into the static table and sorts those, leaving the table in its own order. The
// row for selections (place 10) stands before the one for card information (place 9), and the sort
// swaps them on the bar.
std::vector<const Command*> ToolbarCommands() {
  std::vector<const Command*> bar;
  for (const Command& row : CommandTable())
    if (row.toolbarPlace > 0) bar.push_back(&row);
  // std::sort does not keep the order of equal elements, so each toolbar place must be given once;
  // the table uses 1 to 12 without repeats.
  std::sort(bar.begin(), bar.end(),
            [](const Command* a, const Command* b) { return a->toolbarPlace < b->toolbarPlace; });
  return bar;
}

}  // namespace shell
