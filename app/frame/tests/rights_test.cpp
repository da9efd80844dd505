// The rights table through the real main window on a generated register: for
// each of the four kinds of user (administrator, "Поиск и просмотр данных",
// "Ввод новых данных", "Корректировка данных") and for users holding two of
// these rights, every command and every card-entry path that changes data
// either works, or is disabled and, when reached all the same, refused with
// the reason; a refused path changes no stored value of the register (every
// cell of every matrix compared before and after).
//
// Every way cards come in needs the input rights: the register merge and the
// dBase III import (through the File menu and through their handlers called
// directly), each on a program of its own, add cards only for a user who
// has them; deleting the only card puts a new empty card in its place only
// for such a user and otherwise leaves the register empty.
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QMenu>
#include <QProcess>
#include <QSettings>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

#include "card_entry/card_controller.h"
#include "card_entry/card_sheet.h"
#include "card_entry/card_values.h"
#include "card_entry/card_view.h"
#include "card_entry/dynamic_grid.h"
#include "card_entry/dynamic_records.h"
#include "card_entry/find_replace.h"
#include "card_entry/general_data_grid.h"
#include "card_entry/sheet_window.h"
#include "card_entry/values_grid_view.h"
#include "common/commands.h"
#include "common/modes_hints_rights.h"
#include "document/card_numbering.h"
#include "document/document_services.h"
#include "document/launcher.h"
#include "document/register_commands.h"
#include "document/register_document.h"
#include "exchange/import_export_services.h"
#include "exchange/register_merge_command.h"
#include "frame/application.h"
#include "frame/card_entry_mode_view.h"
#include "frame/main_frame.h"
#include "generated_register.h"
#include "ks_client/objects.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"

using namespace shell;
using namespace RegisterCodes;
using card_entry::CardView;
using card_entry::GeneralDataGrid;

namespace {

// Looks the dataset up through the current document at each call. The application must have been
// started, since the document is read without a null check.
IKSDataset* Dataset(Application& app) { return app.context().document->dataset(); }

// Gives each value a text that can be compared exactly. A type without a case of its own yields
// only its number, for example vt11 for a VT_BOOL, so two different values of such a type look the
// same; a newly stored type needs a case here for its changes to be noticed.
QString VariantText(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY:
      return QStringLiteral("-");
    case VT_I2:
      return QString::number(v.iVal);
    case VT_I4:
      return QString::number(v.lVal);
    case VT_R8:
    case VT_DATE:
      // Seventeen significant digits tell any two different doubles apart, so even a change in the
      // last bit shows. A VT_DATE is a double in the same union, hence the shared case.
      return QString::number(v.dblVal, 'g', 17);
    case VT_BSTR:
      return QString::fromUtf8(ks_client::Utf8(v.bstrVal));
    default:
      return QStringLiteral("vt%1").arg(v.vt);
  }
}

// Every stored value of the register: each cell of every variable (computed
// ones aside) of every matrix, with its data count.
QStringList StoredValues(IKSDataset* ds) {
  QStringList out;
  for (const ComPtr<IKSMatrix>& m : ks_client::ListMatrices(ds)) {
    LONG matrix = 0, records = 0;
    m->GetCode(&matrix);
    m->GetRecordsCount(&records);
    // The record count has a line of its own, so that a record added or removed shows even where a
    // matrix has no stored variable to list.
    out << QStringLiteral("m%1 records %2").arg(matrix).arg(records);
    for (const ComPtr<IKSVariable>& v : ks_client::ListVariables(m.Get())) {
      LONG code = 0, type = 0;
      v->GetCode(&code);
      v->GetType(&type);
      // VT_FUNCTION is a flag within the type, so it is tested as a bit and not by equality.
      if (type & VT_FUNCTION) continue;
      // Records and the values within a cell are both numbered from 1, so both loops include their
      // upper bound.
      for (LONG r = 1; r <= records; ++r) {
        LONG n = 0;
        v->GetDataCount(r, &n);
        // The prefix is written even when the cell holds no data: "3.12.5:" (no value) stays
        // distinct from "3.12.5:-;" (one empty value).
        QString cell = QStringLiteral("%1.%2.%3:").arg(matrix).arg(code).arg(r);
        for (LONG i = 1; i <= n; ++i) {
          _variant_t value;
          v->GetDataByIndex(r, i, &value);
          cell += VariantText(value) + QLatin1Char(';');
        }
        out << cell;
      }
    }
  }
  return out;
}

// The start number of the renumbering: Cancel.
struct CancelDialogs final : CardEntryDialogs {
  int asked = 0;
  // An empty optional is how Cancel is told to the renumbering, which then has no start number to
  // work with.
  std::optional<int> askRegistrationStart() override {
    ++asked;
    return std::nullopt;
  }
  // Does nothing, so for a user who may correct data the year correction run with these dialogs is
  // judged only by the absence of a refusal.
  void runYearCorrection() override {}
};

// The right a path depends on. It selects both the rights check in Allows and the refusal text the
// path must show.
enum class Need { Input, Correction };

struct UserKind {
  const char* name;
  int rights;
};
// Rights are bit flags, so a user with two of them is the OR of both. No outcome is written here:
// the tests work it out with MayInputData and MayCorrectData, so a further combination needs only
// a new row.
constexpr UserKind kKinds[] = {
    {"administrator", RIGHTS_ADMIN},
    {"view", RIGHTS_VIEW},
    {"input", RIGHTS_INPUT},
    {"correction", RIGHTS_CORRECT},
    {"input and correction", RIGHTS_INPUT | RIGHTS_CORRECT},
    {"view and input", RIGHTS_VIEW | RIGHTS_INPUT},
    {"view and correction", RIGHTS_VIEW | RIGHTS_CORRECT},
    {"analysis and input", RIGHTS_ANALYSIS | RIGHTS_INPUT},
};

// Handed to the script that writes the tables and expected again as the card count after the
// import, so both sides change together.
constexpr long kImportedCards = 40;  // the rows of the dBase tables
constexpr long kOtherCards = 4;      // the cards of the register merged in

// The program started on its own copy of a register, with the dictionaries
// in its data folder and the given rights of the user logged in.
struct Program {
  // The settings, the dictionaries and the register copy must be in place before the application
  // is made and started. If the start fails the constructor returns early, so a test has to check
  // started before it uses the document or the frame.
  Program(const QString& registerFile, const QString& helpersFile, int rights)
      : settings(dir.filePath("Glebe.conf"), QSettings::IniFormat) {
    settings.setValue("Settings/IsDoublesCheck", false);
    QDir().mkpath(dir.filePath("ДАННЫЕ"));
    QFile::copy(helpersFile, dir.filePath("ДАННЫЕ/Helpers.ks"));
    QFile::copy(registerFile, dir.filePath("Регистр.ks"));
    app = std::make_unique<Application>(prompt, launcher, settings, dir.filePath("ДАННЫЕ"));
    // start() returns an optional that is empty on success, hence the negation.
    started = !app->start({dir.filePath("Регистр.ks")}).has_value();
    if (!started) return;
    app->frame()->show();
    // The rights are changed after the program has started, so the commands are refreshed at once;
    // otherwise the menu actions would still show the state worked out before.
    app->context().document->setUserRights(rights);
    app->frame()->refreshCommands();
    // Whatever was said during the start is dropped, because a refused path is expected to leave
    // exactly one message.
    prompt.messages.clear();
    prompt.questions.clear();
  }
  // The program is shut down while the prompt, the launcher, the settings and the folder it was
  // given still exist.
  ~Program() { app->shutDown(); }
  RegisterDocument& doc() { return *app->context().document; }
  MainFrame* frame() { return app->frame(); }
  long cards() { return doc().cardCount(); }

  // The order of the members matters. The folder comes first because the settings file path is
  // built from it, and it is removed last; the application comes after everything it was given, so
  // it is destroyed before them.
  QTemporaryDir dir;
  QSettings settings;
  toolkit::ScriptedPrompt prompt;  // every question answered No or Cancel
  RecordingLauncher launcher;
  std::unique_ptr<Application> app;
  bool started = false;
};

bool Allows(int rights, Need need) { return need == Need::Input ? MayInputData(rights) : MayCorrectData(rights); }

}  // namespace

// The registers are generated once and only copies of them are opened, so what one test or one
// kind of user changes can't reach the next.
class tst_Rights : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void everyPathFollowsTheRights_data();
  void everyPathFollowsTheRights();
  void cardsComeInOnlyWithTheInputRights_data();
  void cardsComeInOnlyWithTheInputRights();
  void deletingTheOnlyCardAddsNoneWithoutTheInputRights_data();
  void deletingTheOnlyCardAddsNoneWithoutTheInputRights();

 private:
  // Holds the generated registers and the dictionaries for as long as the test object lives.
  QTemporaryDir files_;
  QString register_;
  QString helpers_;
  // The register the merge path is told to choose.
  QString other_;
  // A register with a single card, so that one deletion empties it.
  QString oneCard_;
  // A folder of its own for the dBase tables, because the import is given a folder and not a file.
  QTemporaryDir tables_;
};

// A failure here makes Qt Test skip the other test functions, so they may rely on all the files
// being present.
void tst_Rights::initTestCase() {
  register_ = files_.filePath("Регистр.ks");
  helpers_ = files_.filePath("Helpers.ks");
  QVERIFY(SaveGeneratedRegister(6, 11, register_, helpers_));
  other_ = files_.filePath("Другой.ks");
  // No dictionary path is passed here or for the single card: every program in the tests gets the
  // dictionaries made with the first register.
  QVERIFY(SaveGeneratedRegister(kOtherCards, 29, other_));
  oneCard_ = files_.filePath("Одна карта.ks");
  QVERIFY(SaveGeneratedRegister(1, 7, oneCard_));
  // The dBase III tables of an older register, read through our ODBC driver
  // under the names the convertor asks for.
  qputenv("ODBCSYSINI", ODBC_TEST_DIR);
  // For unixODBC this is a bare file name looked up in the ODBCSYSINI folder, while ODBCINI names
  // a whole path. They are set in the test's own process because the import runs in it.
  qputenv("ODBCINSTINI", "odbcinst.ini");
  qputenv("ODBCINI", ODBC_TEST_DIR "/user-odbc.ini");
  // The call waits for the script and returns its exit code. A Python that can't be started or
  // crashes gives a negative number, so comparing with 0 catches these cases too.
  QCOMPARE(QProcess::execute("/usr/bin/python3", {DBASE_FIXTURE_PY, tables_.path(), QString::number(kImportedCards)}),
           0);
}

// The other two tests call this function for their data as well. The column name and its int type
// must match the QFETCH in each of them.
void tst_Rights::everyPathFollowsTheRights_data() {
  QTest::addColumn<int>("rights");
  for (const UserKind& k : kKinds) QTest::newRow(k.name) << k.rights;
}

// One program serves all the paths. The card is first given data worth changing, then each path is
// checked for being offered, run whether offered or not, and judged by the messages and the stored
// values it leaves.
void tst_Rights::everyPathFollowsTheRights() {
  QFETCH(int, rights);
  QTemporaryDir dir;
  QSettings settings(dir.filePath("Glebe.conf"), QSettings::IniFormat);
  settings.setValue("Settings/IsDoublesCheck", false);
  QDir().mkpath(dir.filePath("ДАННЫЕ"));
  QVERIFY(QFile::copy(helpers_, dir.filePath("ДАННЫЕ/Helpers.ks")));
  QVERIFY(QFile::copy(register_, dir.filePath("Регистр.ks")));
  toolkit::ScriptedPrompt prompt;  // every question answered No or Cancel
  RecordingLauncher launcher;
  Application app(prompt, launcher, settings, dir.filePath("ДАННЫЕ"));
  QVERIFY(!app.start({dir.filePath("Регистр.ks")}).has_value());
  MainFrame* frame = app.frame();
  frame->show();
  QApplication::setActiveWindow(frame);
  RegisterDocument& doc = *app.context().document;
  CancelDialogs dialogs;
  doc.numbering().setDialogs(&dialogs);
  // The rights are in place before the card entry mode is opened, so what the view works out on
  // opening is worked out for this user.
  doc.setUserRights(rights);
  frame->runCommand(ID_MODE_CARD_ENTRY);
  QCOMPARE(frame->modes().currentMode(), int(MODE_CARD_ENTRY));
  auto* mode = dynamic_cast<CardEntryModeView*>(frame->modes().view(MODE_CARD_ENTRY));
  QVERIFY(mode && mode->view());
  CardView* view = mode->view();
  // Keyboard focus takes effect only in an active window, and the paths below set the focus on
  // grids before sending keys to them.
  QVERIFY(QTest::qWaitForWindowActive(frame));
  // Remembered once and not read again: the last path makes a new card current, while the final
  // check still has to look at this one.
  const LONG card = view->cards().currentCard();
  QVERIFY(card > 0);
  prompt.messages.clear();
  prompt.questions.clear();

  // The sheet with the surname and the sex.
  auto grid = [view] { return view->sheets()->currentGrid(); };
  // Finds the first row with this code and the same yearly flag on any sheet and makes it current,
  // giving its row or -1. It moves the view even when called only to ask whether a path is
  // offered. The tab is switched first because grid() means the grid of the sheet on show.
  auto showSheetOf = [&](LONG code, bool perYear) {
    for (int i = 0; i < view->cards().sheetCount(); ++i) {
      const card_entry::CardSheet& s = view->cards().sheet(i);
      for (int r = 0; r < s.rowCount(); ++r)
        if (s.row(r).code == code && s.row(r).perYear == perYear) {
          view->tabs()->setCurrentIndex(i);
          grid()->setFocus();
          grid()->goToRow(r);
          return r;
        }
    }
    return -1;
  };
  // Reads the dataset and not the screen, so a path counts as having changed something only once
  // the value is stored.
  auto cardText = [&](LONG code) {
    return card_entry::CellText(ks_client::Variable(ks_client::Matrix(Dataset(app), MATRIX_PATIENTS).Get(), code).Get(),
                                card);
  };
  // Characters as the keyboard sends them (Cyrillic included).
  auto typeChars = [](QWidget* target, const QString& text) {
    // The characters go out as event text with key code 0. QTest::keyClicks turns each character
    // into Latin-1 first, which Cyrillic letters don't survive.
    for (QChar c : text) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QApplication::sendEvent(target, &press);
      QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
      QApplication::sendEvent(target, &release);
    }
  };
  // Typing on a cell of the sheet: the first character opens the editor.
  auto typeIntoSheet = [&](LONG code, const QString& text) {
    // Without the row nothing is typed, and the test still notices: a user with the rights gets no
    // changed value, and one without them gets no refusal message.
    if (showSheetOf(code, false) < 0) return;
    typeChars(grid(), text.left(1));
    // For "Ыртов" the letter "Ы" has opened the editor; Ctrl+A then selects whatever it holds and
    // the whole word is typed over it, so the result doesn't depend on what the first letter did.
    // When the cell is refused no editor opens, and that first letter is the only input.
    if (QWidget* editor = grid()->editor()) {
      QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
      typeChars(editor, text);
      QTest::keyClick(editor, Qt::Key_Return);
    }
  };
  // The yearly data of "Физические данные больного", open on the card.
  auto yearly = [&]() -> card_entry::DynamicGrid* {
    const int r = showSheetOf(DYN_PHYSICAL, true);
    if (r < 0) return nullptr;
    // Return is sent only while the yearly data is closed, so the call that asks whether a path is
    // offered and the later one that runs it can follow each other. A null result means it did not
    // open, which callers have to check.
    if (!grid()->yearlyDataOpen()) QTest::keyClick(grid(), Qt::Key_Return);
    if (!grid()->yearlyDataOpen()) return nullptr;
    card_entry::DynamicGrid* g = grid()->dynamicGrid();
    g->setFocus();
    return g;
  };
  // Rows are counted from 1 here but from 0 in the grid's model, so callers subtract one: record
  // row 5 is model row 4. The yearly data must already be open, which is why callers go through
  // yearly() first.
  auto yearlyRow = [&](const QString& name) {
    card_entry::DynamicRecords& records = grid()->dynamicRecords();
    for (int r = 1; r <= records.rowCount(); ++r)
      if (records.rowName(r) == name) return r;
    return -1;
  };
  // The yearly grid's popup menu: whether "Добавить" and "Удалить" may be
  // chosen (the menu is closed again).
  auto popupEnabled = [&](const QString& item) {
    card_entry::DynamicGrid* g = yearly();
    // The click below lands in the third column, so the grid must have one; otherwise the item
    // counts as not offered.
    if (!g || g->model()->columnCount() < 3) return false;
    bool enabled = false, seen = false;
    QTimer timer;
    timer.setInterval(10);
    // The menu is expected to run its own event loop inside the sendEvent below, so only a timer
    // firing in that loop can look at it. Closing the menu ends the loop and lets sendEvent
    // return.
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!menu) return;
      for (QAction* a : menu->actions())
        if (a->text() == item) enabled = a->isEnabled();
      seen = true;
      menu->close();
    });
    timer.start();
    const QRect cell = g->visualRect(g->model()->index(2, 2));
    QContextMenuEvent event(QContextMenuEvent::Mouse, cell.center(), g->viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(g->viewport(), &event);
    timer.stop();
    // If no menu came up at all the item counts as not offered.
    return seen && enabled;
  };
  // A hidden navigator button counts as not offered even if its action is enabled.
  auto navigatorEnabled = [view](int command) {
    QAction* a = view->action(command);
    return a && a->isVisible() && a->isEnabled();
  };
  auto commandEnabled = [frame](int command) { return CommandStateFor(command, frame->commandContext()).enabled; };
  // Makes the command handlers without going through the frame, so they can be called for a user
  // whose menu items are disabled. The mode is fixed to card entry and the hooks lead to the view
  // and the dialogs of this test.
  auto registerCommands = [&] {
    RegisterCommands c(app.context(), nullptr);
    c.currentMode = [] { return int(MODE_CARD_ENTRY); };
    c.cardEntry = [mode]() -> CardEntryServices* { return mode; };
    c.cardDialogs = [&dialogs]() -> CardEntryDialogs* { return &dialogs; };
    return c;
  };
  ComPtr<IKSVariable> surname =
      ks_client::Variable(ks_client::Matrix(Dataset(app), MATRIX_PATIENTS).Get(), PAT_SURNAME);
  // The generated cards carry no names: the card gets a surname to change.
  QCOMPARE(card_entry::StoreCellText(surname.Get(), card, QStringLiteral("Иванов")), S_OK);
  // and a record of physical data in its newest yearly record of the period.
  {
    ComPtr<IKSVariable> link =
        ks_client::Variable(ks_client::Matrix(Dataset(app), MATRIX_PATIENTS).Get(), PAT_DYNAMICS);
    ComPtr<IKSVariable> years = ks_client::Variable(ks_client::Matrix(Dataset(app), MATRIX_DYNAMICS).Get(), DYN_YEAR);
    ComPtr<IKSVariable> physical =
        ks_client::Variable(ks_client::Matrix(Dataset(app), MATRIX_DYNAMICS).Get(), DYN_PHYSICAL);
    // Within this block the name stands for a record number and hides the lambda yearly above.
    LONG links = 0, yearly = 0, year = 0;
    link->GetDataCount(card, &links);
    for (LONG i = 1; i <= links; ++i) {
      _variant_t r, y;
      link->GetDataByIndex(card, i, &r);
      years->GetData(r.lVal, &y);
      // Keeps the newest year within the period. With a period of 2018 to 2021 and linked years
      // 2019, 2022 and 2020, it passes over 2022 and ends with the record of 2020. Years that are
      // not VT_I4 are ignored.
      if (y.vt == VT_I4 && y.lVal >= app.context().periodStart && y.lVal <= app.context().periodEnd && y.lVal >= year) {
        yearly = r.lVal;
        year = y.lVal;
      }
    }
    // Record numbers start at 1, so 0 means that no linked record fell within the period.
    QVERIFY(yearly > 0);
    ComPtr<IKSMatrix> measures;
    // The measurements live in a matrix of their own: the entry is created there, filled, and only
    // then attached to the yearly record.
    QCOMPARE(physical->GetVectorMatrix(measures.Put()), S_OK);
    ComPtr<IKSRecord> entry;
    QCOMPARE(measures->CreateRecord(entry.Put()), S_OK);
    com::DATE date = 0;
    // The date is put in the same year as the yearly record found: for 2020 it is "01.04.2020".
    QVERIFY(card_entry::ParseCardDate(QStringLiteral("01.04.%1").arg(year), &date));
    entry->SetData(ENTRY_DATE, ks_client::Date(date));
    entry->SetData(PHYSICAL_HEIGHT, ks_client::Long(170));
    // The path that types in the yearly grid later enters 77 over this value.
    entry->SetData(PHYSICAL_WEIGHT, ks_client::Long(70));
    QCOMPARE(physical->SetVectorRecord(yearly, entry.Get()), S_OK);
  }
  // The values above went straight into the dataset, past the view, so it has to be told to take
  // up the card again.
  view->cards().onViewHint(HINT_CARD_CHANGED);

  // One row per path: what it needs, whether the window offers it, what it
  // does, and (for the paths that store at once) whether the value changed.
  struct Path {
    const char* name;
    Need need;
    std::function<bool()> offered;
    std::function<void()> run;
    // Called after the run, and expected to be true for an allowed user and false for a refused
    // one. Where it is null, an allowed path is only required to show no refusal.
    std::function<bool()> changed;
  };
  // Taken before the first path runs, so it is the "Иванов" stored above.
  const QString oldSurname = cardText(PAT_SURNAME);
  // The rows run in this order on the same card, and what one changes the next one finds: the
  // typed "Ыртов" is what Delete then clears. Values captured as before are read while this table
  // is built, so they date from before the first path. Deleting the card asks first and gets No or
  // Cancel, so the card is still there for the later rows.
  const std::vector<Path> paths = {
      {"typing on the sheet", Need::Correction,
       [&] { return showSheetOf(PAT_SURNAME, false) >= 0 && !grid()->isReadOnly(); },
       [&] { typeIntoSheet(PAT_SURNAME, QStringLiteral("Ыртов")); },
       [&] { return cardText(PAT_SURNAME) == QStringLiteral("Ыртов"); }},
      {"a tick in the values grid", Need::Correction, [&] { return view->values()->list().editable(); },
       [&] {
         showSheetOf(PAT_SEX, false);
         card_entry::ValuesGridView* values = view->values();
         // Picks a row that is not ticked, so that Space sets a tick and does not take one away:
         // with the first row ticked it is the second, otherwise the first.
         const int row = values->list().isRowChecked(0) ? 1 : 0;
         values->setFocus();
         values->setCurrentIndex(values->list().index(row, 1));
         QTest::keyClick(values, Qt::Key_Space);
       },
       [&, before = cardText(PAT_SEX)] { return cardText(PAT_SEX) != before; }},
      {"Delete on the sheet", Need::Correction, [&] { return !grid()->isReadOnly(); },
       [&] {
         showSheetOf(PAT_SURNAME, false);
         QTest::keyClick(grid(), Qt::Key_Delete);
       },
       [&] { return cardText(PAT_SURNAME).isEmpty(); }},
      {"Заменить", Need::Correction, [&] { return card_entry::FindReplacer(view->cards(), {}).mayReplace(); },
       [&] {
         card_entry::FindReplacer replacer(view->cards(), {});
         // The text to find is read when the path runs, because earlier rows have by then altered
         // the surname for a user with the correction rights.
         replacer.replace(surname.Get(), cardText(PAT_SURNAME), QStringLiteral("Заменов"));
         replacer.close();
       },
       nullptr},
      {"Заменить все", Need::Correction, [&] { return card_entry::FindReplacer(view->cards(), {}).mayReplaceAll(); },
       [&] {
         card_entry::FindReplacer replacer(view->cards(), {});
         replacer.replaceAll(surname.Get(), QStringLiteral("Ыртов"), QStringLiteral("Заменов"));
         replacer.close();
       },
       nullptr},
      {"typing in the yearly grid", Need::Correction,
       [&] {
         card_entry::DynamicGrid* g = yearly();
         return g && g->model()->columnCount() > 2 &&
                (g->model()->flags(g->model()->index(yearlyRow(QStringLiteral("Вес (кг)")) - 1, 2)) &
                 Qt::ItemIsEditable);
       },
       [&] {
         card_entry::DynamicGrid* g = yearly();
         if (!g) return;
         // Goes to the cell holding the weight; the minus one turns the record row into a model
         // row.
         g->setCurrentIndex(g->model()->index(yearlyRow(QStringLiteral("Вес (кг)")) - 1, 2));
         QTest::keyClick(g, Qt::Key_F2);
         if (QWidget* editor = g->editor()) {
           QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
           QTest::keyClicks(editor, QStringLiteral("77"));
           QTest::keyClick(editor, Qt::Key_Return);
         }
         QTest::keyClick(g, Qt::Key_PageUp);  // leaves the yearly data: written
       },
       nullptr},
      {"the yearly grid's Добавить (F5)", Need::Correction, [&] { return popupEnabled(QStringLiteral("Добавить")); },
       [&] {
         // The key goes straight to the grid, past the popup menu, so it reaches the command even
         // when the menu item is disabled.
         if (card_entry::DynamicGrid* g = yearly()) QTest::keyClick(g, Qt::Key_F5);
       },
       nullptr},
      {"the yearly grid's Удалить (F4)", Need::Correction, [&] { return popupEnabled(QStringLiteral("Удалить")); },
       [&] {
         if (card_entry::DynamicGrid* g = yearly()) QTest::keyClick(g, Qt::Key_F4);
       },
       nullptr},
      {"navigator: Подтвердить карту", Need::Correction, [&] { return navigatorEnabled(card_entry::CMD_CONFIRM_CARD); },
       [&] { view->runCommand(card_entry::CMD_CONFIRM_CARD); }, nullptr},
      {"navigator: Удалить карту", Need::Correction, [&] { return navigatorEnabled(card_entry::CMD_DELETE_CARD); },
       [&] { view->runCommand(card_entry::CMD_DELETE_CARD); }, nullptr},
      {"navigator: Удалить все карты", Need::Correction,
       [&] { return navigatorEnabled(card_entry::CMD_DELETE_ALL_CARDS); },
       [&] { view->runCommand(card_entry::CMD_DELETE_ALL_CARDS); }, nullptr},
      {"menu: Общая пролонгация", Need::Correction, [&] { return commandEnabled(ID_PROLONG_ALL); },
       [&] { frame->runCommand(ID_PROLONG_ALL); }, nullptr},
      {"menu: Подтвердить карту", Need::Correction, [&] { return commandEnabled(ID_CONFIRM_CARD); },
       [&] { frame->runCommand(ID_CONFIRM_CARD); }, nullptr},
      {"menu: Обновить регистрационные номера", Need::Correction, [&] { return commandEnabled(ID_UPDATE_REG_NUMBERS); },
       [&] { frame->runCommand(ID_UPDATE_REG_NUMBERS); }, nullptr},
      {"menu: Корректировка года наблюдения", Need::Correction, [&] { return commandEnabled(ID_CORRECT_YEARS); },
       [&] { frame->runCommand(ID_CORRECT_YEARS); }, nullptr},
      {"command: packing fill", Need::Correction, [&] { return commandEnabled(ID_FILL_PACKING); },
       [&] { frame->runCommand(ID_FILL_PACKING); }, nullptr},
      // The handlers refuse by themselves, whatever enabled them.
      {"handler: prolongation", Need::Correction, [&] { return commandEnabled(ID_PROLONG_ALL); },
       [&] { mode->prolongData(app.context().periodEnd + 1); }, nullptr},
      {"handler: confirmation", Need::Correction, [&] { return commandEnabled(ID_CONFIRM_CARD); },
       [&] { mode->confirmCard(); }, nullptr},
      {"handler: renumbering", Need::Correction, [&] { return commandEnabled(ID_UPDATE_REG_NUMBERS); },
       [&] { doc.numbering().updateRegistrationNumbers(); }, nullptr},
      {"handler: year correction", Need::Correction, [&] { return commandEnabled(ID_CORRECT_YEARS); },
       [&] { registerCommands().correctYears(); }, nullptr},
      {"handler: packing fill", Need::Correction, [&] { return commandEnabled(ID_FILL_PACKING); },
       [&] { registerCommands().fillPacking(); }, nullptr},
      // Last: a new card becomes the current one.
      {"navigator: Добавить карту", Need::Input, [&] { return navigatorEnabled(card_entry::CMD_ADD_CARD); },
       [&] { view->runCommand(card_entry::CMD_ADD_CARD); },
       [&, before = view->cards().cardCount()] { return view->cards().cardCount() == before + 1; }},
  };
  const QStringList initial = StoredValues(Dataset(app));
  // Guards the comparisons themselves: if the snapshot read nothing, before and after would be
  // equal whatever a path did.
  QVERIFY(initial.size() > 100);
  const QStringList refusals = {NoInputRightsText(), NoCorrectionRightsText()};
  for (const Path& p : paths) {
    const bool allowed = Allows(rights, p.need);
    const QString refusal = p.need == Need::Input ? NoInputRightsText() : NoCorrectionRightsText();
    // Asked before the snapshot is taken, since asking may switch sheets and open the yearly data;
    // the comparison below then covers the run alone.
    QVERIFY2(p.offered() == allowed, p.name);
    const QStringList before = StoredValues(Dataset(app));
    prompt.messages.clear();
    p.run();
    // Lets queued events finish, so that late messages and changes are counted for this path and
    // not for the next.
    QApplication::processEvents();
    const QStringList said = prompt.messageTexts();
    if (allowed) {
      // An allowed path may show other messages, but neither of the two refusals.
      for (const QString& r : refusals)
        QVERIFY2(!said.contains(r), qPrintable(QString(p.name) + ": " + said.join('|')));
      if (p.changed) QVERIFY2(p.changed(), p.name);
    } else {
      // Exactly one message is accepted: a second one, or the text for the other right, fails the
      // test.
      QVERIFY2(said == QStringList{refusal}, qPrintable(QString(p.name) + ": " + said.join('|')));
      QVERIFY2(StoredValues(Dataset(app)) == before, p.name);
      if (p.changed) QVERIFY2(!p.changed(), p.name);
    }
  }
  // Users without the correction rights left every stored value as it was
  // (the input user's new card aside, which comes last).
  if (!MayCorrectData(rights) && !MayInputData(rights)) QVERIFY(StoredValues(Dataset(app)) == initial);
  // The surname must have stayed the same for users without the correction rights and must differ
  // for those with them, so the test also fails if nothing could be changed at all.
  QCOMPARE(cardText(PAT_SURNAME) == oldSurname, !MayCorrectData(rights));
  app.shutDown();
}

void tst_Rights::cardsComeInOnlyWithTheInputRights_data() { everyPathFollowsTheRights_data(); }

void tst_Rights::cardsComeInOnlyWithTheInputRights() {
  QFETCH(int, rights);
  const bool allowed = MayInputData(rights);
  // One row per way cards come in: what the window offers, what runs, and
  // how many cards the register holds afterwards when it is allowed.
  struct Path {
    const char* name;
    int command;
    std::function<void(Program&)> run;
    long cardsAfter;
  };
  // Runs the merge without the menu. The question about summing the population is answered here
  // with no, while the file to merge comes from the scripted prompt.
  const auto runMerge = [](Program& p) {
    RegisterMergeCommand merge(p.app->context(), nullptr);
    merge.askSumPopulation = [] { return false; };
    merge.run();
  };
  const auto runImport = [](Program& p) {
    ProgramImportExport services(p.app->context());
    services.importDbase();
  };
  // A merge adds to the register, 6 cards and 4 more making 10, whereas the import ends with 40
  // and not 46 because the old cards go with the old register.
  const std::vector<Path> paths = {
      {"menu: Слияние регистров", ID_MERGE_REGISTERS, [](Program& p) { p.frame()->runCommand(ID_MERGE_REGISTERS); },
       6 + kOtherCards},
      {"handler: merge", ID_MERGE_REGISTERS, runMerge, 6 + kOtherCards},
      // The import replaces the register by a new one made of the tables.
      {"menu: Импорт из dBase III", ID_IMPORT_DBASE, [](Program& p) { p.frame()->runCommand(ID_IMPORT_DBASE); },
       kImportedCards},
      {"handler: dBase import", ID_IMPORT_DBASE, runImport, kImportedCards},
  };
  for (const Path& path : paths) {
    // A new program for each path, because a merge or an import would leave the next one with a
    // different number of cards.
    Program p(register_, helpers_, rights);
    QVERIFY2(p.started, path.name);
    QCOMPARE(p.cards(), 6L);
    QVERIFY2(CommandStateFor(path.command, p.frame()->commandContext()).enabled == allowed, path.name);
    // Checks the action in the window as well as the state worked out for the command, since the
    // action follows only after a refresh.
    QVERIFY2(p.frame()->action(path.command)->isEnabled() == allowed, path.name);
    // Used only where the path is refused: an allowed import replaces the register, and this
    // pointer must not be followed after that.
    IKSDataset* dataset = p.doc().dataset();
    const QStringList before = StoredValues(dataset);
    const bool modified = p.doc().isModified();
    // A file, a folder and an answer are prepared for every path, whichever of them it asks for.
    // On a refusal all three must still be there.
    p.prompt.files = {other_};
    p.prompt.folders = {tables_.path()};
    p.prompt.answers = {toolkit::Answer::No};  // the import does not save the register it replaces
    path.run(p);
    const QStringList said = p.prompt.messageTexts();
    if (allowed) {
      QVERIFY2(!said.contains(NoInputRightsText()) && !said.contains(NoCorrectionRightsText()) &&
                   !said.contains(NoRightsText()),
               qPrintable(QString(path.name) + ": " + said.join('|')));
      QVERIFY2(p.cards() == path.cardsAfter, qPrintable(QString(path.name) + ": " + QString::number(p.cards())));
    } else {
      // Refused before anything is asked, chosen or loaded.
      QVERIFY2(said == QStringList{NoInputRightsText()}, qPrintable(QString(path.name) + ": " + said.join('|')));
      QVERIFY2(p.prompt.questions.isEmpty(), path.name);
      // Each list still has its single entry, which shows that nothing was taken from the prompt.
      QCOMPARE(p.prompt.answers.size(), size_t(1));
      QCOMPARE(p.prompt.files.size(), size_t(1));
      QCOMPARE(p.prompt.folders.size(), size_t(1));
      // The same dataset object as before: no other register was put in its place.
      QCOMPARE(p.doc().dataset(), dataset);
      QVERIFY2(StoredValues(dataset) == before, path.name);
      QVERIFY2(p.doc().isModified() == modified, path.name);
    }
  }
}

void tst_Rights::deletingTheOnlyCardAddsNoneWithoutTheInputRights_data() { everyPathFollowsTheRights_data(); }

void tst_Rights::deletingTheOnlyCardAddsNoneWithoutTheInputRights() {
  QFETCH(int, rights);
  Program p(oneCard_, helpers_, rights);
  QVERIFY(p.started);
  CancelDialogs dialogs;
  p.doc().numbering().setDialogs(&dialogs);
  p.frame()->runCommand(ID_MODE_CARD_ENTRY);
  auto* mode = dynamic_cast<CardEntryModeView*>(p.frame()->modes().view(MODE_CARD_ENTRY));
  QVERIFY(mode && mode->view());
  CardView* view = mode->view();
  QCOMPARE(view->cards().cardCount(), 1L);
  // Record numbers start at 1, so the only card is number 1.
  QCOMPARE(view->cards().currentCard(), 1L);
  ComPtr<IKSVariable> surname =
      ks_client::Variable(ks_client::Matrix(p.doc().dataset(), MATRIX_PATIENTS).Get(), PAT_SURNAME);
  // The surname marks the old card. The new one also has number 1 and leaves the count at 1, so
  // only the emptied surname tells the two apart.
  QCOMPARE(card_entry::StoreCellText(surname.Get(), 1, QStringLiteral("Единственный")), S_OK);
  view->cards().onViewHint(HINT_CARD_CHANGED);
  p.prompt.messages.clear();
  const QStringList before = StoredValues(p.doc().dataset());
  auto enabled = [view](int command) {
    QAction* a = view->action(command);
    return a && a->isVisible() && a->isEnabled();
  };
  QCOMPARE(enabled(card_entry::CMD_DELETE_CARD), MayCorrectData(rights));
  // Ok confirms the deletion. It is queued for every user, but a refused one must never get as far
  // as the question.
  p.prompt.answers = {toolkit::Answer::Ok};
  // Run even where the button is disabled, so the refusal has to come from the command itself.
  view->runCommand(card_entry::CMD_DELETE_CARD);
  QApplication::processEvents();
  const QStringList said = p.prompt.messageTexts();
  if (!MayCorrectData(rights)) {
    QCOMPARE(said, QStringList{NoCorrectionRightsText()});
    // The refusal comes before the confirmation, so no question may have been asked.
    QVERIFY(p.prompt.questions.isEmpty());
    QVERIFY(StoredValues(p.doc().dataset()) == before);
    return;
  }
  QVERIFY2(said.isEmpty(), qPrintable(said.join('|')));
  QCOMPARE(p.prompt.questions, QStringList{QStringLiteral("Эта операция удалит текущую карту.")});
  if (MayInputData(rights)) {
    // An empty new card took its place.
    QCOMPARE(view->cards().cardCount(), 1L);
    QCOMPARE(view->cards().currentCard(), 1L);
    QVERIFY(card_entry::CellText(surname.Get(), 1).isEmpty());
    // The user here holds both rights, so the new card must also be open for typing.
    QVERIFY(!view->sheets()->currentGrid()->isReadOnly());
  } else {
    // No card is made: nothing on show, nothing to type into, and no
    // automatic card when the view is left and shown again.
    QCOMPARE(view->cards().cardCount(), 0L);
    // 0 stands for no current card.
    QCOMPARE(view->cards().currentCard(), 0L);
    QVERIFY(view->sheets()->currentGrid()->isReadOnly());
    QVERIFY(!enabled(card_entry::CMD_ADD_CARD));
    QVERIFY(!enabled(card_entry::CMD_DELETE_CARD));
    view->cards().viewHidden();
    view->cards().viewShown();
    QCOMPARE(p.cards(), 0L);
    // The missing card passes without a message: the user did not ask to add one, so there is
    // nothing to refuse.
    QVERIFY2(p.prompt.messages.empty(), qPrintable(p.prompt.messageTexts().join('|')));
  }
}

// Supplies a main() that creates the QApplication the widgets need; the program's own Application
// objects are made within the tests.
QTEST_MAIN(tst_Rights)
#include "rights_test.moc"
