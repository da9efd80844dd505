// The File menu's exports on the real main window over the real data server:
// "Экспорт в MS Excel..." through the ODBC link library and our driver (in
// the tests' own ODBC configuration), read back by xlrd; "Экспорт в
// dBase..." through its dialog, read back by dbfread; the refusals, and a
// dBase run stopped with Ctrl+Break. Questions and file prompts go through
// the ScriptedPrompt.
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

#include "exchange/dbf_export_dialog.h"
#include "frame/application.h"
#include "frame/main_frame.h"
#include "generated_register.h"
#include "indicators/indicator_tree_view.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "odbc_test_env.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"
#include "toolkit/progress_controller.h"
#include "toolkit/small_controls.h"

using namespace shell;
using namespace RegisterCodes;

namespace {

constexpr long kCards = 60;

QString Run(const QString& script, const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("/usr/bin/python3"), QStringList{script} + args);
  p.waitForFinished(60000);
  return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

// Runs `work` on the modal dialog once the command has opened it.
void OnModalDialog(std::function<void(exchange_ui::DbfExportDialog*)> work) {
  QTimer::singleShot(0, [work] {
    auto* dialog = qobject_cast<exchange_ui::DbfExportDialog*>(QApplication::activeModalWidget());
    if (!dialog) {
      QWARN("no dBase export dialog");
      if (QApplication::activeModalWidget()) QApplication::activeModalWidget()->close();
      return;
    }
    work(dialog);
  });
}

QPushButton* Button(QWidget* parent, const QString& text) {
  for (QPushButton* b : parent->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

}  // namespace

class tst_ExportCommands : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void excelExportFromTheFileMenu();
  void excelExportRefusals();
  void excelExportStoppedWithCtrlBreak();
  void excelExportStoppedAtTheLastSheetsEnd();
  void dbaseExportFromTheFileMenu();
  void dbaseExportStoppedWithCtrlBreak();
  void dbaseExportOfAnEmptyRegister();
  void dbaseExportIntoATypedFolderWithoutASlash();
  void dbaseExportIntoAFolderThatIsNotThere();

 private:
  std::unique_ptr<Application> start();
  // Checks the card's OKPO row and the tablets section, types the folder as
  // given and presses "Выполнить"; with `abort` the abort keys are pressed
  // first.
  void runDbfDialog(const QString& folder, bool abort);
  long selectedCards(Application& app);

  QTemporaryDir files_;
  QString register_;
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<QSettings> settings_;
  toolkit::ScriptedPrompt prompt_;
  RecordingLauncher launcher_;
  bool stayedOpen_ = false;
};

void tst_ExportCommands::initTestCase() {
  odbctest::UseTestConfiguration();
  register_ = files_.filePath("Регистр.ks");
  QVERIFY(SaveGeneratedRegister(kCards, 7, register_));
}

void tst_ExportCommands::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  settings_ = std::make_unique<QSettings>(dir_->filePath("Glebe.conf"), QSettings::IniFormat);
  QDir().mkpath(dir_->filePath("ДАННЫЕ"));
  prompt_ = toolkit::ScriptedPrompt{};
}

std::unique_ptr<Application> tst_ExportCommands::start() {
  auto app = std::make_unique<Application>(prompt_, launcher_, *settings_, dir_->filePath("ДАННЫЕ"));
  std::optional<int> code = app->start({register_});
  if (code.has_value()) qWarning("start-up ended with %d", *code);
  prompt_.messages.clear();  // the missing dictionaries dataset
  return app;
}

long tst_ExportCommands::selectedCards(Application& app) {
  ComPtr<IKSMatrix> m1;
  ComPtr<IKSContextManager> cm;
  app.context().document->dataset()->GetMatrix(MATRIX_PATIENTS, m1.Put());
  m1->GetContextManager(cm.Put());
  com::LONG n = 0;
  cm->GetRecordsCountInCurrent(&n);
  return n;
}

// The generated register stores no period (its period context keeps the
// placeholder of a new structure): it opens with the period of its years
// shown and applied, so the exports right after opening write its cards.
void tst_ExportCommands::excelExportFromTheFileMenu() {
  auto app = start();
  MainFrame* frame = app->frame();
  QVERIFY(app->context().sorrel);
  QVERIFY(frame->action(ID_EXPORT_EXCEL)->isEnabled());
  QCOMPARE(frame->periodPane()->text(),
           QStringLiteral("Период наблюдения %1 - %2").arg(app->context().periodStart).arg(app->context().periodEnd));
  const long selected = selectedCards(*app);
  QVERIFY(selected > 0);
  app->context().document->recalcPeriodContexts(true);  // the same years chosen again
  QCOMPARE(selectedCards(*app), selected);
  const QString xls = dir_->filePath("Выгрузка.xls");
  prompt_.files = {xls};
  // The sheets show on one bar that never moves back.
  QString back;
  int values = 0;
  QProgressBar* bar = frame->progressBar();
  const QMetaObject::Connection watch =
      connect(bar, &QProgressBar::valueChanged, this, [&, last = -1, lastHigh = 0](int value) mutable {
        if (bar->maximum() == lastHigh && value < last && back.isEmpty())
          back = QStringLiteral("back from %1 to %2 of %3").arg(last).arg(value).arg(lastHigh);
        if (value >= bar->minimum()) ++values;
        last = value;
        lastHigh = bar->maximum();
      });
  frame->runCommand(ID_EXPORT_EXCEL);
  disconnect(watch);
  QVERIFY2(back.isEmpty(), qPrintable(back));
  QVERIFY(values > 14);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  QVERIFY(!frame->progressBar()->isVisible());
  QVERIFY(!app->context().progress.busy());
  // The status line says the export ended and the period pane is back.
  QCOMPARE(frame->status().text(), StatusText(STATUS_EXPORT_DONE));
  QVERIFY(frame->status().periodPaneVisible());
  const QString cells = Run(QStringLiteral(XLS_CELLS_PY), {xls});
  const QStringList sheets = cells.split('\n').filter(QRegularExpression("^S\t"));
  QCOMPARE(sheets.size(), 14);
  // The card sheet: a header row and one row per card of the selection.
  QCOMPARE(sheets[0].section('\t', 1, 2), QStringLiteral("Регистр больных\t%1").arg(selectedCards(*app) + 1));
  QVERIFY(cells.contains(QStringLiteral("C\t0\t0\ttext\tФамилия\n")));
}

void tst_ExportCommands::excelExportRefusals() {
  auto app = start();
  MainFrame* frame = app->frame();
  // The register's own file.
  const QByteArray before = [&] {
    QFile f(register_);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }();
  prompt_.files = {register_};
  frame->runCommand(ID_EXPORT_EXCEL);
  QCOMPARE(prompt_.messageTexts(),
           QStringList{QStringLiteral("Выбранный файл - файл открытого регистра. Экспорт в него невозможен.")});
  QVERIFY(frame->status().periodPaneVisible());
  QFile f(register_);
  QVERIFY(f.open(QIODevice::ReadOnly));
  QCOMPARE(f.readAll(), before);
  // Cancelled: nothing shown.
  prompt_.messages.clear();
  frame->runCommand(ID_EXPORT_EXCEL);
  QVERIFY(prompt_.messages.empty());
  // Without the link library.
  app->context().sorrel = nullptr;
  prompt_.files = {dir_->filePath("x.xls")};
  frame->runCommand(ID_EXPORT_EXCEL);
  QCOMPARE(prompt_.messageTexts(), QStringList{QStringLiteral("Не обнаружена библиотека обена данными sorrel.dll.")});
  QVERIFY(!QFile::exists(dir_->filePath("x.xls")));
  QCOMPARE(prompt_.files.size(), size_t{1});  // no file prompt
}

// Ctrl+Break in the middle of the export (the card sheet written, the
// next one under way): the status line tells the stop and the chosen file
// is not made.
void tst_ExportCommands::excelExportStoppedWithCtrlBreak() {
  auto app = start();
  MainFrame* frame = app->frame();
  frame->activateWindow();
  toolkit::ProgressController& progress = app->context().progress;
  progress.setPumpInterval(0);  // a pump, and a look at the keys, every step
  const int pumpsBefore = progress.pumpCount();
  bool posted = false;
  // The card sheet is written (its columns and its cards, a step each);
  // the key comes during a later sheet. The bar outlives this test's locals:
  // the watch is disconnected on every way out.
  const QMetaObject::Connection watch =
      QObject::connect(frame->progressBar(), &QProgressBar::valueChanged, frame, [&] {
        if (posted || progress.pumpCount() - pumpsBefore <= 2 * kCards) return;
        posted = true;
        QCoreApplication::postEvent(frame, new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
      });
  const auto unwatch = qScopeGuard([watch] { QObject::disconnect(watch); });
  const QString xls = dir_->filePath("Выгрузка.xls");
  prompt_.files = {xls};
  frame->runCommand(ID_EXPORT_EXCEL);
  QVERIFY(posted);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  QCOMPARE(frame->statusText()->text(), QStringLiteral("Процесс прерван пользователем"));
  QVERIFY(!frame->progressBar()->isVisible());
  QVERIFY(!app->context().progress.busy());
  QVERIFY(!QFile::exists(xls));
  // Nothing is left beside it.
  QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".xls")), QStringList());
}

// Ctrl+Break that comes after the last look at the keys of the last sheet's
// rows: the key is read before the bar is put away (which swallows the
// input not yet read), and the workbook's write and the export stop.
void tst_ExportCommands::excelExportStoppedAtTheLastSheetsEnd() {
  auto app = start();
  MainFrame* frame = app->frame();
  frame->activateWindow();
  toolkit::ProgressController& progress = app->context().progress;
  // Only the first step of a range pumps (and looks at the keys).
  progress.setPumpInterval(24 * 3600 * 1000);
  int ranges = 0;
  StatusLine& status = frame->status();
  const std::function<void()> previous = status.onRangeStarted;
  // The status line outlives this test's locals: its hook is given back on
  // every way out.
  const auto restore = qScopeGuard([&status, previous] { status.onRangeStarted = previous; });
  status.onRangeStarted = [&] {
    if (previous) previous();
    ++ranges;
  };
  bool posted = false;
  // At the last sheet's first pump a timer posts the key during that pump,
  // too late for it: no later step of the sheet pumps. The watch is
  // disconnected on every way out, as the bar outlives the locals.
  const QMetaObject::Connection watch =
      QObject::connect(frame->progressBar(), &QProgressBar::valueChanged, frame, [&] {
        if (posted || ranges != 14) return;
        posted = true;
        QTimer::singleShot(0, frame, [frame] {
          QCoreApplication::postEvent(frame, new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
        });
      });
  const auto unwatch = qScopeGuard([watch] { QObject::disconnect(watch); });
  const QString xls = dir_->filePath("Выгрузка.xls");
  prompt_.files = {xls};
  frame->runCommand(ID_EXPORT_EXCEL);
  QVERIFY(posted);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  QCOMPARE(frame->statusText()->text(), QStringLiteral("Процесс прерван пользователем"));
  QVERIFY(!QFile::exists(xls));
  QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".xls")), QStringList());
}

void tst_ExportCommands::runDbfDialog(const QString& folder, bool abort) {
  OnModalDialog([this, folder, abort](exchange_ui::DbfExportDialog* dialog) {
    indicators::IndicatorTree& tree = dialog->tree()->tree();
    const int root = tree.children(-1)[0];
    for (int r : tree.children(root)) {
      com::LONG code = 0;
      tree.item(r).variable()->GetCode(&code);
      if ((!tree.row(r).blue && code == PAT_INSTITUTION_OKPO) || (tree.row(r).blue && code == DYN_TABLETS))
        dialog->tree()->toggleCheck(r);
    }
    dialog->folderEdit()->setText(folder);
    if (abort) {
      auto* frame = qobject_cast<QWidget*>(dialog->parent());
      QCoreApplication::postEvent(frame, new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
    }
    QTest::mouseClick(Button(dialog, QStringLiteral("Выполнить")), Qt::LeftButton);
    stayedOpen_ = dialog->isVisible();
    if (stayedOpen_) QTest::mouseClick(Button(dialog, QStringLiteral("Отменить")), Qt::LeftButton);
  });
}

void tst_ExportCommands::dbaseExportFromTheFileMenu() {
  auto app = start();
  MainFrame* frame = app->frame();
  QVERIFY(frame->action(ID_EXPORT_DBASE)->isEnabled());
  QTemporaryDir out;
  runDbfDialog(out.path() + "/", false);
  frame->runCommand(ID_EXPORT_DBASE);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  QCOMPARE(frame->statusText()->text(), QStringLiteral("Экспорт данных закончен"));
  QVERIFY(!frame->progressBar()->isVisible());
  const QString patients = out.filePath(QStringLiteral("Регистр_Общие сведения.dbf"));
  QVERIFY(QFileInfo::exists(patients));
  QVERIFY(QFileInfo::exists(out.filePath(QStringLiteral("Регистр_Сахароснижающие таблетки.dbf"))));
  const QString listing = Run(QStringLiteral(DBF_READ_PY), {patients});
  QVERIFY2(listing.contains(QStringLiteral("header %1 ").arg(selectedCards(*app))), qPrintable(listing.left(400)));
  QVERIFY(listing.contains(QStringLiteral("field OKPO N 20 0")));
}

void tst_ExportCommands::dbaseExportStoppedWithCtrlBreak() {
  auto app = start();
  MainFrame* frame = app->frame();
  frame->activateWindow();
  QTemporaryDir out;
  runDbfDialog(out.path() + "/", true);
  frame->runCommand(ID_EXPORT_DBASE);
  QVERIFY(prompt_.messages.empty());
  QCOMPARE(frame->statusText()->text(), QStringLiteral("Процесс прерван пользователем"));
  QVERIFY(!frame->progressBar()->isVisible());
  // The tables hold the cards written before the stop, with their count.
  const QString listing = Run(QStringLiteral(DBF_READ_PY), {out.filePath(QStringLiteral("Регистр_Общие сведения.dbf"))});
  const QString header = listing.section('\n', 1, 1);
  const long written = header.section(' ', 1, 1).toLong();
  QVERIFY2(written >= 1 && written < selectedCards(*app), qPrintable(header));
}

void tst_ExportCommands::dbaseExportOfAnEmptyRegister() {
  auto app = start();
  MainFrame* frame = app->frame();
  prompt_.answers = {toolkit::Answer::No};  // no save of the generated register
  frame->runCommand(ID_FILE_NEW);
  QVERIFY(app->context().document->isOpen());
  prompt_.messages.clear();
  prompt_.questions.clear();
  frame->runCommand(ID_EXPORT_DBASE);
  QCOMPARE(prompt_.messageTexts(), QStringList{QStringLiteral("Нет данных для экспорта в dBase.")});
  QVERIFY(!QApplication::activeModalWidget());
}

// Every file and folder below `root`, sorted.
static QStringList Tree(const QString& root) {
  QStringList out;
  QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) out << QDir(root).relativeFilePath(it.next());
  out.sort();
  return out;
}

// A folder typed without "/" at its end still holds the tables; nothing
// lands beside it.
void tst_ExportCommands::dbaseExportIntoATypedFolderWithoutASlash() {
  auto app = start();
  MainFrame* frame = app->frame();
  QVERIFY(QDir().mkpath(dir_->filePath("u/ro")));
  runDbfDialog(dir_->filePath("u/ro"), false);
  frame->runCommand(ID_EXPORT_DBASE);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  QVERIFY(!stayedOpen_);
  QCOMPARE(frame->statusText()->text(), QStringLiteral("Экспорт данных закончен"));
  QCOMPARE(Tree(dir_->filePath("u")), (QStringList{QStringLiteral("ro"), QStringLiteral("ro/Регистр_Общие сведения.dbf"),
                                                   QStringLiteral("ro/Регистр_Сахароснижающие таблетки.dbf")}));
  const QString listing = Run(QStringLiteral(DBF_READ_PY), {dir_->filePath("u/ro/Регистр_Общие сведения.dbf")});
  QVERIFY2(listing.contains(QStringLiteral("header %1 ").arg(selectedCards(*app))), qPrintable(listing.left(400)));
}

// A folder that is not there keeps the dialog open with a message that
// names the folder and the reason, and nothing is written; after "Отменить"
// the progress of the refused run is gone.
void tst_ExportCommands::dbaseExportIntoAFolderThatIsNotThere() {
  auto app = start();
  MainFrame* frame = app->frame();
  const QStringList before = Tree(dir_->path());
  runDbfDialog(dir_->filePath("нет/такой"), false);
  frame->runCommand(ID_EXPORT_DBASE);
  QVERIFY(stayedOpen_);
  QCOMPARE(prompt_.messageTexts(), QStringList{QStringLiteral("Ошибка при создании файла для вывода.\n%1: Нет "
                                                              "такого файла или каталога")
                                                   .arg(dir_->filePath("нет/такой"))});
  QCOMPARE(Tree(dir_->path()), before);
  QVERIFY(!frame->progressBar()->isVisible());
  QVERIFY(!app->context().progress.busy());
}

QTEST_MAIN(tst_ExportCommands)
#include "export_commands_test.moc"
