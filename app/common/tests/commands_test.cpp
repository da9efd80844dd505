// The command table without a window: the enabling of every command group
// over rights × mode × register open × HTML view current, with the expected
// answers written out row by row; dispatch through the table to a recording
// set of handlers; the table's own properties (every command reachable, no
// id or shortcut twice, every command that can be enabled has a handler and
// a text); the check marks and the texts that change while the HTML view is
// current; and a few exact samples of the wording and the toolbar.
#include <QTest>
#include <set>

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

constexpr int kRights[] = {0,
                           RIGHTS_VIEW,
                           RIGHTS_ANALYSIS,
                           RIGHTS_VIEW | RIGHTS_ANALYSIS,
                           RIGHTS_INPUT,
                           RIGHTS_CORRECT,
                           RIGHTS_MERGE_VALUES,
                           RIGHTS_EDIT_INDICATORS,
                           RIGHTS_INPUT | RIGHTS_CORRECT,
                           RIGHTS_VIEW | RIGHTS_CORRECT,
                           RIGHTS_ANALYSIS | RIGHTS_INPUT};

struct Group {
  const char* name;
  std::vector<int> commands;
  // One string per entry of kRights, one character per situation.
  const char* expected[std::size(kRights)];
};

const Group kGroups[] = {
    {"new-open", {ID_FILE_NEW, ID_FILE_OPEN},
     {"11111", "11111", "11111", "11111", "11111", "11111", "11111", "11111", "11111", "11111", "11111"}},
    {"save", {ID_FILE_SAVE},
     {"01111", "00000", "00001", "00001", "01111", "01111", "01111", "01111", "01111", "01111", "01111"}},
    {"save-as", {ID_FILE_SAVE_AS},
     {"01110", "00000", "00000", "00000", "01110", "01110", "01110", "01110", "01110", "01110", "01110"}},
    {"register-files", {ID_SAVE_SELECTION, ID_DEPERSONALIZE, ID_EXPORT_ACCESS, ID_EXPORT_DBASE, ID_EXPORT_EXCEL},
     {"01111", "00000", "00000", "00000", "01111", "01111", "01111", "01111", "01111", "01111", "01111"}},
    // The commands that bring in cards from elsewhere need the input rights.
    {"register-imports", {ID_IMPORT_DBASE, ID_MERGE_REGISTERS},
     {"01111", "00000", "00000", "00000", "01111", "00000", "00000", "00000", "01111", "00000", "01111"}},
    {"save-current-card", {ID_SAVE_CURRENT_CARD},
     {"00100", "00000", "00000", "00000", "00100", "00100", "00100", "00100", "00100", "00100", "00100"}},
    {"settings-users", {ID_SETTINGS, ID_USERS},
     {"01111", "00000", "00000", "00000", "00000", "00000", "00000", "00000", "00000", "00000", "00000"}},
    {"find-card", {ID_FIND_CARD},
     {"00100", "00100", "00100", "00100", "00100", "00100", "00100", "00100", "00100", "00100", "00100"}},
    {"card-commands", {ID_FIND_REPLACE, ID_MANDATORY_STATISTICS},
     {"00100", "00000", "00100", "00100", "00100", "00100", "00100", "00100", "00100", "00100", "00100"}},
    // The commands that change stored cards need the correction rights.
    {"card-corrections", {ID_UPDATE_REG_NUMBERS, ID_PROLONG_ALL, ID_CONFIRM_CARD, ID_CORRECT_YEARS, ID_FILL_PACKING},
     {"00100", "00000", "00000", "00000", "00000", "00100", "00000", "00000", "00100", "00100", "00000"}},
    {"mode-indicators", {ID_MODE_INDICATORS},
     {"11111", "00000", "00000", "00000", "00000", "00000", "11111", "11111", "00000", "00000", "00000"}},
    {"mode-card-entry", {ID_MODE_CARD_ENTRY},
     {"11111", "11111", "00000", "11111", "11111", "11111", "00000", "00000", "11111", "11111", "11111"}},
    {"mode-analysis", {ID_MODE_REPORTS, ID_MODE_TABLES, ID_MODE_SELECTIONS, ID_MODE_CARD_INFO, ID_MODE_DEMOGRAPHY},
     {"11111", "00000", "11111", "11111", "00000", "00000", "00000", "00000", "00000", "00000", "11111"}},
    {"no-handler", {ID_NO_HANDLER},
     {"00000", "00000", "00000", "00000", "00000", "00000", "00000", "00000", "00000", "00000", "00000"}},
};

// Records which handler ran for which command.
struct Recorder final : CommandHandlers {
  std::vector<std::pair<std::string, int>> calls;
  void note(const char* name, int command) { calls.emplace_back(name, command); }
  void onFileNew(int c) override { note("fileNew", c); }
  void onFileOpen(int c) override { note("fileOpen", c); }
  void onFileSave(int c) override { note("fileSave", c); }
  void onFileSaveAs(int c) override { note("fileSaveAs", c); }
  void onRegisterCommand(int c) override { note("registerCommand", c); }
  void onImportDbase(int c) override { note("importDbase", c); }
  void onMergeRegisters(int c) override { note("mergeRegisters", c); }
  void onExportAccess(int c) override { note("exportAccess", c); }
  void onExportTable(int c) override { note("exportTable", c); }
  void onFilePrint(int c) override { note("filePrint", c); }
  void onPrintSetup(int c) override { note("printSetup", c); }
  void onExit(int c) override { note("exit", c); }
  void onModeCommand(int c) override { note("mode", c); }
  void onProlongAll(int c) override { note("prolongAll", c); }
  void onMandatoryStatistics(int c) override { note("mandatoryStatistics", c); }
  void onConfirmCard(int c) override { note("confirmCard", c); }
  void onUpdateRegNumbers(int c) override { note("updateRegNumbers", c); }
  void onFindCommand(int c) override { note("find", c); }
  void onSettings(int c) override { note("settings", c); }
  void onUsers(int c) override { note("users", c); }
  void onToggleToolbar(int c) override { note("toggleToolbar", c); }
  void onToggleStatusBar(int c) override { note("toggleStatusBar", c); }
  void onHelp(int c) override { note("help", c); }
  void onIcdHelp(int c) override { note("icdHelp", c); }
  void onAbout(int c) override { note("about", c); }
};

// Every situation of the enabling table, for walks over the whole table.
std::vector<CommandContext> AllContexts() {
  std::vector<CommandContext> all;
  for (int rights : kRights) {
    for (const Situation& s : kSituations) all.push_back({rights, s.mode, s.open});
    for (int mode = MODE_CARD_ENTRY; mode <= MODE_DEMOGRAPHY; ++mode) all.push_back({rights, mode, true});
  }
  return all;
}

}  // namespace

class tst_Commands : public QObject {
  Q_OBJECT
 private slots:
  void enabling_data();
  void enabling();
  void dispatchRunsTheRowsHandlerOnlyWhenAllowed();
  void everyCommandIsReachable();
  void idsAndShortcutsAreUnique();
  void everyCommandThatCanRunHasAHandlerAndAText();
  void toolbarFollowsTheTable();
  void modeCommandsCarryACheckMark();
  void viewCommandsFollowTheBars();
  void webViewChangesOpenAndSaveTexts();
  void wordingSamples();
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
  Recorder handlers;
  QCOMPARE(RunCommand(command, c, handlers), enabled);  // and so does the dispatch
  QCOMPARE(handlers.calls.size(), size_t(enabled ? 1 : 0));
  // A command refused for the rights alone says why; one refused for the
  // mode or a missing register says nothing.
  CommandContext admin = c;
  admin.rights = RIGHTS_ADMIN;
  QCOMPARE(RightsRefusal(command, c).isEmpty(), enabled || !CommandAllowed(command, admin));
}

void tst_Commands::dispatchRunsTheRowsHandlerOnlyWhenAllowed() {
  const std::vector<CommandContext> contexts = AllContexts();
  for (const Command& row : CommandTable()) {
    for (const CommandContext& c : contexts) {
      Recorder handlers;
      const bool ran = RunCommand(row.id, c, handlers);
      QCOMPARE(ran, CommandAllowed(row.id, c));
      if (!ran) {
        QVERIFY(handlers.calls.empty());
        continue;
      }
      QCOMPARE(handlers.calls.size(), size_t(1));
      QCOMPARE(handlers.calls[0].second, row.id);  // the handler learns its command
    }
  }
  // Samples of which handler a command reaches.
  const CommandContext card{RIGHTS_ADMIN, MODE_CARD_ENTRY, true};
  const std::pair<int, const char*> samples[] = {
      {ID_FILE_SAVE, "fileSave"},          {ID_MODE_REPORTS, "mode"},
      {ID_EXPORT_EXCEL, "exportTable"},    {ID_EXPORT_DBASE, "exportTable"},
      {ID_FILL_PACKING, "registerCommand"}, {ID_SAVE_CURRENT_CARD, "registerCommand"},
      {ID_FIND_CARD, "find"},      {ID_VIEW_STATUS_BAR, "toggleStatusBar"},
      {ID_PROLONG_ALL, "prolongAll"},      {ID_APP_EXIT, "exit"},
  };
  for (const auto& [command, name] : samples) {
    Recorder handlers;
    QVERIFY(RunCommand(command, card, handlers));
    QCOMPARE(handlers.calls.at(0).first, std::string(name));
  }
  // The commands that change stored cards name the missing privilege.
  for (int command : {ID_UPDATE_REG_NUMBERS, ID_PROLONG_ALL, ID_CONFIRM_CARD, ID_CORRECT_YEARS, ID_FILL_PACKING}) {
    QCOMPARE(RightsRefusal(command, {RIGHTS_INPUT, MODE_CARD_ENTRY, true}), NoCorrectionRightsText());
    QCOMPARE(RightsRefusal(command, {RIGHTS_VIEW, MODE_CARD_ENTRY, true}), NoCorrectionRightsText());
  }
  // and so do the commands that bring in cards.
  for (int command : {ID_IMPORT_DBASE, ID_MERGE_REGISTERS}) {
    for (int rights : {int(RIGHTS_CORRECT), int(RIGHTS_VIEW), RIGHTS_VIEW | RIGHTS_ANALYSIS | RIGHTS_CORRECT})
      QCOMPARE(RightsRefusal(command, {rights, MODE_REPORTS, true}), NoInputRightsText());
  }
  QCOMPARE(RightsRefusal(ID_SAVE_SELECTION, {RIGHTS_VIEW, MODE_CARD_ENTRY, true}), NoRightsText());
  QCOMPARE(RightsRefusal(ID_CORRECT_YEARS, {RIGHTS_INPUT, MODE_REPORTS, true}), QString());
  // A number that is no command runs nothing.
  Recorder handlers;
  QVERIFY(!RunCommand(12345, card, handlers));
  QVERIFY(!CommandAllowed(12345, card));
  QVERIFY(handlers.calls.empty());
}

void tst_Commands::everyCommandIsReachable() {
  // Through a menu, the toolbar or a shortcut; only the packing fill is run
  // by other code alone.
  for (const Command& row : CommandTable()) {
    const bool reachable = row.menu != Menu::None || row.toolbarPlace > 0 || !ShortcutOf(row.id).isEmpty();
    QVERIFY2(reachable == (row.id != ID_FILL_PACKING), qPrintable(QString::number(row.id)));
  }
  std::set<Menu> titled;
  for (const MenuTitle& m : MenuTitles()) {
    QVERIFY(titled.insert(m.menu).second);
    QVERIFY(m.menu != Menu::None);
  }
  for (const Command& row : CommandTable()) {
    if (row.menu != Menu::None) QVERIFY2(titled.count(row.menu), qPrintable(QString::number(row.id)));
  }
}

void tst_Commands::idsAndShortcutsAreUnique() {
  std::set<int> ids;
  std::set<QKeySequence> keys;
  for (const Command& row : CommandTable()) {
    QVERIFY2(ids.insert(row.id).second, qPrintable(QString::number(row.id)));
    const QKeySequence key = ShortcutOf(row.id);
    if (row.shortcut) {
      QCOMPARE(key.count(), 1);  // the written key is understood
      QVERIFY2(keys.insert(key).second, row.shortcut);
    } else {
      QVERIFY(key.isEmpty());
    }
  }
}

void tst_Commands::everyCommandThatCanRunHasAHandlerAndAText() {
  const std::vector<CommandContext> contexts = AllContexts();
  for (const Command& row : CommandTable()) {
    QVERIFY(row.enabledIn);
    bool everEnabled = false;
    for (const CommandContext& c : contexts) everEnabled = everEnabled || CommandAllowed(row.id, c);
    QVERIFY2(everEnabled == (row.handler != nullptr), qPrintable(QString::number(row.id)));
    if (row.id == ID_NO_HANDLER) continue;  // a picture on the toolbar, nothing more
    QVERIFY2(!CommandStateFor(row.id, {}).text.isEmpty(), qPrintable(QString::number(row.id)));
    // The shortcut is the action's own, never written into the text.
    QVERIFY(!QString::fromUtf8(row.text).contains('\t'));
  }
}

void tst_Commands::toolbarFollowsTheTable() {
  std::vector<int> bar;  // 0 for a separator
  for (const Command* row : ToolbarCommands()) {
    if (row->toolbarSeparatorBefore) bar.push_back(0);
    bar.push_back(row->id);
  }
  const std::vector<int> expected = {ID_FILE_NEW,        ID_FILE_OPEN,       ID_FILE_SAVE,
                                     0,                  ID_NO_HANDLER,      ID_MODE_CARD_ENTRY,
                                     ID_MODE_INDICATORS, ID_MODE_REPORTS,    ID_MODE_TABLES,
                                     ID_MODE_CARD_INFO,  ID_MODE_SELECTIONS, ID_MODE_DEMOGRAPHY,
                                     0,                  ID_HELP};
  QCOMPARE(bar, expected);
  std::set<int> places;
  for (const Command* row : ToolbarCommands()) {
    QVERIFY(places.insert(row->toolbarPlace).second);
    // A button shows a picture: its own or its mode's.
    QVERIFY2(row->picture != Picture::None || row->mode != MODE_NONE, qPrintable(QString::number(row->id)));
  }
}

void tst_Commands::modeCommandsCarryACheckMark() {
  for (int mode = MODE_CARD_ENTRY; mode <= MODE_DEMOGRAPHY; ++mode) {
    for (int current : {int(MODE_NONE), 1, 2, 3, 4, 5, 6, 7, int(MODE_WEB)}) {
      CommandContext c{0, current, true};
      QCOMPARE(CommandStateFor(CommandOfMode(mode), c).checked, mode == current);
    }
    QCOMPARE(ModeOfCommand(CommandOfMode(mode)), mode);
  }
  QCOMPARE(CommandOfMode(MODE_WEB), 0);
  QCOMPARE(CommandOfMode(MODE_NONE), 0);
  QCOMPARE(ModeOfCommand(ID_FILE_SAVE), int(MODE_NONE));
}

void tst_Commands::viewCommandsFollowTheBars() {
  for (bool toolbar : {false, true}) {
    for (bool statusBar : {false, true}) {
      CommandContext c;
      c.toolbarShown = toolbar;
      c.statusBarShown = statusBar;
      QCOMPARE(CommandStateFor(ID_VIEW_TOOLBAR, c).checked, toolbar);
      QCOMPARE(CommandStateFor(ID_VIEW_STATUS_BAR, c).checked, statusBar);
      QVERIFY(!CommandStateFor(ID_FILE_NEW, c).checked);
    }
  }
}

void tst_Commands::webViewChangesOpenAndSaveTexts() {
  CommandContext web{0, MODE_WEB, true};
  CommandContext card{0, MODE_CARD_ENTRY, true};
  QCOMPARE(CommandStateFor(ID_FILE_OPEN, web).text, QString("&Открыть Web-страницу..."));
  QCOMPARE(CommandStateFor(ID_FILE_SAVE, web).text, QString("&Сохранить как Web-страницу..."));
  QCOMPARE(CommandStateFor(ID_FILE_OPEN, card).text, QString("&Открыть..."));
  QCOMPARE(CommandStateFor(ID_FILE_SAVE, card).text, QString("&Сохранить"));
  // Only those two change.
  for (const Command& row : CommandTable()) {
    if (row.id == ID_FILE_OPEN || row.id == ID_FILE_SAVE) continue;
    QCOMPARE(CommandStateFor(row.id, web).text, CommandStateFor(row.id, card).text);
  }
}

void tst_Commands::wordingSamples() {
  QCOMPARE(CommandStateFor(ID_FILE_NEW, {}).text, QString("&Новый"));
  QCOMPARE(ShortcutOf(ID_FILE_NEW), QKeySequence(Qt::CTRL | Qt::Key_N));
  QCOMPARE(ShortcutOf(ID_FILE_OPEN), QKeySequence(Qt::CTRL | Qt::Key_O));
  QCOMPARE(ShortcutOf(ID_FILE_SAVE), QKeySequence(Qt::CTRL | Qt::Key_S));
  QCOMPARE(ShortcutOf(ID_FILE_PRINT), QKeySequence(Qt::CTRL | Qt::Key_P));
  QCOMPARE(CommandStateFor(ID_MODE_CARD_ENTRY, {}).text, QString("&Регистрация и наблюдение"));
  QCOMPARE(CommandStateFor(ID_USERS, {}).text, QString("По&льзователи"));
  QCOMPARE(CommandStateFor(ID_FILL_PACKING, {}).text, QString("Заполнить значений упаковки таблеток и инсулинов"));
  QCOMPARE(MenuTitles().front().title, QString("&Файл"));
  QCOMPARE(MenuTitles().back().title, QString("&Помощь"));
}

QTEST_MAIN(tst_Commands)
#include "commands_test.moc"
