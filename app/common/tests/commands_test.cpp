// The command-enabling table: every command group over rights × mode ×
// register open × HTML view current, with the expected answers written out
// row by row; the check marks of the mode commands and the texts that change
// while the HTML view is current.
#include <QTest>

#include "common/commands.h"

using namespace shell;

namespace {

// The situations of one row, in this order.
struct Situation {
  int mode;
  bool open;
};
constexpr Situation kSituations[] = {
    {MODE_NONE, false},     // start view, no register
    {MODE_NONE, true},      // start view, register open
    {MODE_CARD_ENTRY, true},
    {MODE_REPORTS, true},
    {MODE_WEB, true},       // the HTML view current
};

constexpr int kRights[] = {0, RIGHTS_VIEW, RIGHTS_ANALYSIS, RIGHTS_VIEW | RIGHTS_ANALYSIS, RIGHTS_INPUT,
                           RIGHTS_CORRECT, RIGHTS_MERGE_VALUES, RIGHTS_EDIT_INDICATORS};

struct Group {
  const char* name;
  std::vector<int> commands;
  // One string per entry of kRights, one character per situation.
  const char* expected[8];
};

const Group kGroups[] = {
    {"new-open", {ID_FILE_NEW, ID_FILE_OPEN},
     {"11111", "11111", "11111", "11111", "11111", "11111", "11111", "11111"}},
    {"save", {ID_FILE_SAVE},
     {"01111", "00000", "00001", "00001", "01111", "01111", "01111", "01111"}},
    {"save-as", {ID_FILE_SAVE_AS},
     {"01110", "00000", "00000", "00000", "01110", "01110", "01110", "01110"}},
    {"register-files",
     {ID_SAVE_SELECTION, ID_DEPERSONALIZE, ID_IMPORT_DBASE, ID_MERGE_REGISTERS, ID_EXPORT_ACCESS, ID_EXPORT_DBASE,
      ID_EXPORT_EXCEL},
     {"01111", "00000", "00000", "00000", "01111", "01111", "01111", "01111"}},
    {"save-current-card", {ID_SAVE_CURRENT_CARD},
     {"00100", "00000", "00000", "00000", "00100", "00100", "00100", "00100"}},
    {"settings-users", {ID_SETTINGS, ID_USERS},
     {"01111", "00000", "00000", "00000", "00000", "00000", "00000", "00000"}},
    {"find-card", {ID_FIND_CARD},
     {"00100", "00100", "00100", "00100", "00100", "00100", "00100", "00100"}},
    {"card-commands",
     {ID_FIND_REPLACE, ID_UPDATE_REG_NUMBERS, ID_PROLONG_ALL, ID_CONFIRM_CARD, ID_MANDATORY_STATISTICS,
      ID_CORRECT_YEARS, ID_FILL_PACKING},
     {"00100", "00000", "00100", "00100", "00100", "00100", "00100", "00100"}},
    {"mode-indicators", {ID_MODE_INDICATORS},
     {"11111", "00000", "00000", "00000", "00000", "00000", "11111", "11111"}},
    {"mode-card-entry", {ID_MODE_CARD_ENTRY},
     {"11111", "11111", "00000", "11111", "11111", "11111", "00000", "00000"}},
    {"mode-analysis", {ID_MODE_REPORTS, ID_MODE_TABLES, ID_MODE_SELECTIONS, ID_MODE_CARD_INFO, ID_MODE_DEMOGRAPHY},
     {"11111", "00000", "11111", "11111", "00000", "00000", "00000", "00000"}},
    {"no-handler", {ID_NO_HANDLER},
     {"00000", "00000", "00000", "00000", "00000", "00000", "00000", "00000"}},
};

}  // namespace

class tst_Commands : public QObject {
  Q_OBJECT
 private slots:
  void enabling_data();
  void enabling();
  void modeCommandsCarryACheckMark();
  void webViewChangesOpenAndSaveTexts();
  void everyTableCommandHasAText();
};

void tst_Commands::enabling_data() {
  QTest::addColumn<int>("command");
  QTest::addColumn<int>("rights");
  QTest::addColumn<int>("mode");
  QTest::addColumn<bool>("open");
  QTest::addColumn<bool>("enabled");
  for (const Group& g : kGroups) {
    for (int command : g.commands) {
      for (size_t r = 0; r < std::size(kRights); ++r) {
        const char* row = g.expected[r];
        for (size_t s = 0; s < std::size(kSituations); ++s) {
          QTest::addRow("%s/%d/rights%d/mode%d/%s", g.name, command, kRights[r], kSituations[s].mode,
                        kSituations[s].open ? "open" : "closed")
              << command << kRights[r] << kSituations[s].mode << kSituations[s].open << (row[s] == '1');
        }
      }
    }
  }
}

void tst_Commands::enabling() {
  QFETCH(int, command);
  QFETCH(int, rights);
  QFETCH(int, mode);
  QFETCH(bool, open);
  QFETCH(bool, enabled);
  CommandContext c{rights, mode, open};
  QCOMPARE(CommandStateFor(command, c).enabled, enabled);
  QCOMPARE(CommandAllowed(command, c), enabled);  // the handlers' own check agrees
}

void tst_Commands::modeCommandsCarryACheckMark() {
  for (int mode = MODE_CARD_ENTRY; mode <= MODE_DEMOGRAPHY; ++mode) {
    for (int current : {int(MODE_NONE), 1, 2, 3, 4, 5, 6, 7, int(MODE_WEB)}) {
      CommandContext c{0, current, true};
      QCOMPARE(CommandStateFor(CommandOfMode(mode), c).checked, mode == current);
    }
    QCOMPARE(ModeOfCommand(CommandOfMode(mode)), mode);
  }
}

void tst_Commands::webViewChangesOpenAndSaveTexts() {
  CommandContext web{0, MODE_WEB, true};
  CommandContext card{0, MODE_CARD_ENTRY, true};
  QCOMPARE(CommandStateFor(ID_FILE_OPEN, web).text, QString("&Открыть Web-страницу...\tCtrl+O"));
  QCOMPARE(CommandStateFor(ID_FILE_SAVE, web).text, QString("&Сохранить как Web-страницу...\tCtrl+S"));
  QCOMPARE(CommandStateFor(ID_FILE_OPEN, card).text, QString("&Открыть...\tCtrl+O"));
  QCOMPARE(CommandStateFor(ID_FILE_SAVE, card).text, QString("&Сохранить\tCtrl+S"));
  QCOMPARE(CommandStateFor(ID_MODE_CARD_ENTRY, card).text, QString("&Регистрация и наблюдение"));
}

void tst_Commands::everyTableCommandHasAText() {
  for (const CommandInfo& info : CommandTable()) {
    if (info.id == ID_NO_HANDLER) continue;
    QVERIFY2(!CommandStateFor(info.id, {}).text.isEmpty(), qPrintable(QString::number(info.id)));
  }
  int buttons = 0;
  for (int id : ToolbarLayout()) buttons += id != 0;
  QCOMPARE(buttons, 12);
}

QTEST_MAIN(tst_Commands)
#include "commands_test.moc"
