#include "common/commands.h"

#include <map>

namespace shell {

namespace {

const std::map<int, const char*>& MenuTexts() {
  static const std::map<int, const char*> texts = {
      {ID_FILE_NEW, "&Новый\tCtrl+N"},
      {ID_FILE_OPEN, "&Открыть...\tCtrl+O"},
      {ID_FILE_SAVE, "&Сохранить\tCtrl+S"},
      {ID_FILE_SAVE_AS, "Сохранить &как..."},
      {ID_SAVE_SELECTION, "Сохранить &выборку..."},
      {ID_DEPERSONALIZE, "&Деперсонифицированный регистр..."},
      {ID_SAVE_CURRENT_CARD, "Сохранить &текущую карту"},
      {ID_IMPORT_DBASE, "&Импорт из dBase III..."},
      {ID_MERGE_REGISTERS, "С&лияние регистров..."},
      {ID_EXPORT_ACCESS, "&Экспорт в MS Access..."},
      {ID_EXPORT_DBASE, "Экспо&рт в dBase..."},
      {ID_EXPORT_EXCEL, "Экспо&рт в MS Excel..."},
      {ID_FILE_PRINT, "&Печать\tCtrl+P"},
      {ID_FILE_PRINT_SETUP, "&Настройка печати..."},
      {ID_APP_EXIT, "В&ыход"},
      {ID_MODE_CARD_ENTRY, "&Регистрация и наблюдение"},
      {ID_MODE_INDICATORS, "Редактирование &показателей"},
      {ID_MODE_REPORTS, "&Стандартные отчеты"},
      {ID_MODE_TABLES, "&Конструктор таблиц"},
      {ID_MODE_SELECTIONS, "&Формирование выборок"},
      {ID_MODE_CARD_INFO, "&Информация по картам"},
      {ID_MODE_DEMOGRAPHY, "&Демография"},
      {ID_FIND_CARD, "&Найти карту..."},
      {ID_FIND_REPLACE, "Найти и &заменить..."},
      {ID_UPDATE_REG_NUMBERS, "Обновить &регистрационные номера"},
      {ID_PROLONG_ALL, "&Общая пролонгация"},
      {ID_CONFIRM_CARD, "&Подтвердить карту на текущую дату"},
      {ID_MANDATORY_STATISTICS, "&Статистика обязательных данных..."},
      {ID_CORRECT_YEARS, "&Корректировка года наблюдения..."},
      {ID_FILL_PACKING, "Заполнить значений упаковки таблеток и инсулинов"},
      {ID_SETTINGS, "&Установки"},
      {ID_USERS, "По&льзователи"},
      {ID_VIEW_TOOLBAR, "&Панель инструментов"},
      {ID_VIEW_STATUS_BAR, "&Строка состояния"},
      {ID_HELP, "&Справка..."},
      {ID_ICD_HELP, "С&правка по МКБ..."},
      {ID_APP_ABOUT, "&О программе..."},
      {ID_NO_HANDLER, ""},
  };
  return texts;
}

bool HasAny(int rights, int mask) { return (rights & mask) != 0; }

}  // namespace

int ModeOfCommand(int command) {
  switch (command) {
    case ID_MODE_CARD_ENTRY: return MODE_CARD_ENTRY;
    case ID_MODE_INDICATORS: return MODE_INDICATORS;
    case ID_MODE_REPORTS: return MODE_REPORTS;
    case ID_MODE_TABLES: return MODE_TABLES;
    case ID_MODE_SELECTIONS: return MODE_SELECTIONS;
    case ID_MODE_CARD_INFO: return MODE_CARD_INFO;
    case ID_MODE_DEMOGRAPHY: return MODE_DEMOGRAPHY;
    default: return MODE_NONE;
  }
}

int CommandOfMode(int mode) {
  switch (mode) {
    case MODE_CARD_ENTRY: return ID_MODE_CARD_ENTRY;
    case MODE_INDICATORS: return ID_MODE_INDICATORS;
    case MODE_REPORTS: return ID_MODE_REPORTS;
    case MODE_TABLES: return ID_MODE_TABLES;
    case MODE_SELECTIONS: return ID_MODE_SELECTIONS;
    case MODE_CARD_INFO: return ID_MODE_CARD_INFO;
    case MODE_DEMOGRAPHY: return ID_MODE_DEMOGRAPHY;
    default: return 0;
  }
}

CommandState CommandStateFor(int command, const CommandContext& c) {
  CommandState s;
  auto text = MenuTexts().find(command);
  if (text != MenuTexts().end()) s.text = QString::fromUtf8(text->second);
  const bool web = c.currentMode == MODE_WEB;
  const bool cardView = c.currentMode == MODE_CARD_ENTRY;
  const bool viewOnly = IsViewOnlyRights(c.rights);
  const int r = c.rights;

  switch (command) {
    case ID_FILE_NEW:
      s.enabled = true;
      break;
    case ID_FILE_OPEN:
      s.enabled = true;
      if (web) s.text = QStringLiteral("&Открыть Web-страницу...\tCtrl+O");
      break;
    case ID_FILE_SAVE:
      if (web) s.text = QStringLiteral("&Сохранить как Web-страницу...\tCtrl+S");
      s.enabled = c.registerOpen && (!viewOnly || (web && HasAny(r, RIGHTS_ANALYSIS)));
      break;
    case ID_FILE_SAVE_AS:
      s.enabled = c.registerOpen && !web && !viewOnly;
      break;
    case ID_SAVE_SELECTION:
    case ID_DEPERSONALIZE:
    case ID_IMPORT_DBASE:
    case ID_MERGE_REGISTERS:
    case ID_EXPORT_ACCESS:
    case ID_EXPORT_DBASE:
    case ID_EXPORT_EXCEL:
      s.enabled = c.registerOpen && !viewOnly;
      break;
    case ID_SAVE_CURRENT_CARD:
      s.enabled = cardView && !viewOnly;
      break;
    case ID_SETTINGS:
    case ID_USERS:
      s.enabled = r == RIGHTS_ADMIN && c.registerOpen;
      break;
    case ID_FIND_CARD:
      s.enabled = cardView;
      break;
    case ID_FIND_REPLACE:
    case ID_UPDATE_REG_NUMBERS:
    case ID_PROLONG_ALL:
    case ID_CONFIRM_CARD:
    case ID_MANDATORY_STATISTICS:
    case ID_CORRECT_YEARS:
    case ID_FILL_PACKING:
      s.enabled = cardView && r != RIGHTS_VIEW;
      break;
    case ID_MODE_INDICATORS:
      s.enabled = r == RIGHTS_ADMIN || HasAny(r, RIGHTS_MERGE_VALUES | RIGHTS_EDIT_INDICATORS);
      break;
    case ID_MODE_CARD_ENTRY:
      s.enabled = r == RIGHTS_ADMIN || HasAny(r, RIGHTS_VIEW | RIGHTS_INPUT | RIGHTS_CORRECT);
      break;
    case ID_MODE_REPORTS:
    case ID_MODE_TABLES:
    case ID_MODE_SELECTIONS:
    case ID_MODE_CARD_INFO:
    case ID_MODE_DEMOGRAPHY:
      s.enabled = r == RIGHTS_ADMIN || HasAny(r, RIGHTS_ANALYSIS);
      break;
    case ID_NO_HANDLER:
    case ID_FILE_PRINT:  // no view of this program prints yet
      s.enabled = false;
      break;
    default:
      s.enabled = true;
      break;
  }
  if (int mode = ModeOfCommand(command); mode != MODE_NONE) s.checked = c.currentMode == mode;
  return s;
}

const std::vector<CommandInfo>& CommandTable() {
  static const std::vector<CommandInfo> table = {
      {ID_FILE_NEW, "file", false, true},
      {ID_FILE_OPEN, "file", false, true},
      {ID_FILE_SAVE, "file", false, true},
      {ID_FILE_SAVE_AS, "file", false, false},
      {ID_SAVE_SELECTION, "file", true, false},
      {ID_DEPERSONALIZE, "file", false, false},
      {ID_SAVE_CURRENT_CARD, "file", false, false},
      {ID_IMPORT_DBASE, "file", true, false},
      {ID_MERGE_REGISTERS, "file", false, false},
      {ID_EXPORT_ACCESS, "file", false, false},
      {ID_EXPORT_DBASE, "file", false, false},
      {ID_EXPORT_EXCEL, "file", false, false},
      {ID_FILE_PRINT, "file", true, false},
      {ID_FILE_PRINT_SETUP, "file", false, false},
      {ID_APP_EXIT, "file", true, false},
      {ID_MODE_CARD_ENTRY, "mode", false, true},
      {ID_MODE_INDICATORS, "mode", false, true},
      {ID_MODE_REPORTS, "mode", false, true},
      {ID_MODE_TABLES, "mode", false, true},
      {ID_MODE_SELECTIONS, "mode", false, true},
      {ID_MODE_CARD_INFO, "mode", false, true},
      {ID_MODE_DEMOGRAPHY, "mode", false, true},
      {ID_FIND_CARD, "service", false, false},
      {ID_FIND_REPLACE, "service", false, false},
      {ID_UPDATE_REG_NUMBERS, "service", false, false},
      {ID_PROLONG_ALL, "service", true, false},
      {ID_CONFIRM_CARD, "service", false, false},
      {ID_MANDATORY_STATISTICS, "service", false, false},
      {ID_CORRECT_YEARS, "service", false, false},
      {ID_SETTINGS, "service", true, false},
      {ID_USERS, "service", false, false},
      {ID_VIEW_TOOLBAR, "view", false, false},
      {ID_VIEW_STATUS_BAR, "view", false, false},
      {ID_HELP, "help", false, true},
      {ID_ICD_HELP, "help", false, false},
      {ID_APP_ABOUT, "help", true, false},
      {ID_NO_HANDLER, "", false, true},
      {ID_FILL_PACKING, "", false, false},
  };
  return table;
}

const std::vector<int>& ToolbarLayout() {
  static const std::vector<int> layout = {ID_FILE_NEW,        ID_FILE_OPEN,       ID_FILE_SAVE,
                                          0,                  ID_NO_HANDLER,      ID_MODE_CARD_ENTRY,
                                          ID_MODE_INDICATORS, ID_MODE_REPORTS,    ID_MODE_TABLES,
                                          ID_MODE_CARD_INFO,  ID_MODE_SELECTIONS, ID_MODE_DEMOGRAPHY,
                                          0,                  ID_HELP};
  return layout;
}

QKeySequence ShortcutOf(int command) {
  switch (command) {
    case ID_FILE_NEW: return QKeySequence(Qt::CTRL | Qt::Key_N);
    case ID_FILE_OPEN: return QKeySequence(Qt::CTRL | Qt::Key_O);
    case ID_FILE_SAVE: return QKeySequence(Qt::CTRL | Qt::Key_S);
    case ID_FILE_PRINT: return QKeySequence(Qt::CTRL | Qt::Key_P);
    default: return {};
  }
}

const std::vector<std::pair<const char*, QString>>& MenuTitles() {
  static const std::vector<std::pair<const char*, QString>> titles = {
      {"file", QStringLiteral("&Файл")},     {"mode", QStringLiteral("&Режим")},
      {"service", QStringLiteral("&Сервис")}, {"view", QStringLiteral("&Вид")},
      {"help", QStringLiteral("&Помощь")},
  };
  return titles;
}

}  // namespace shell
