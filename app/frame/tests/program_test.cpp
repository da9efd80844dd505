// The program over the real data server (libtessel.so through the class
// registry): start-up without a register and with a register made by the
// schema, every mode through its command, the HTML view and its way back,
// the register document's hints, a load stopped with Ctrl+Break, the rights
// checked inside the handlers, the autosave tick and the window placement.
#include <QApplication>
#include <QRegularExpression>
#include <QComboBox>
#include <QDate>
#include <QDialogButtonBox>
#include <QDir>
#include <QLibraryInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QScopeGuard>
#include <QPushButton>
#include <QStatusBar>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <QTest>
#include <QTextBrowser>
#include <QToolBar>
#include <unistd.h>

#include <set>

#include "analysis/card_info_form.h"
#include "analysis/demography_form.h"
#include "analysis/table_designer_form.h"
#include "card_entry/card_sheet.h"
#include "card_entry/card_values.h"
#include "card_entry/card_view.h"
#include "card_entry/entry_helpers.h"
#include "card_entry/general_data_grid.h"
#include "card_entry/sheet_window.h"
#include "com/bstr.h"
#include "com/variant.h"
#include "document/load_progress_dialog.h"
#include "document/observation_period.h"
#include "document/register_document.h"
#include "frame/about_dialog.h"
#include "files/file_ops.h"
#include "frame/application.h"
#include "frame/card_entry_mode_view.h"
#include "frame/help_window.h"
#include "frame/hosted_views.h"
#include "toolkit/progress_controller.h"
#include "toolkit/html_view.h"
#include "frame/main_frame.h"
#include "frame/start_view.h"
#include "indicators/dict_form.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"
#include "stub_views.h"
#include "toolkit/small_controls.h"

using namespace shell;

namespace {

_bstr_t Bstr(const QString& s) {
  return _bstr_t(std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()), s.size()));
}

struct HintLog : toolkit::ViewHintListener {
  void onViewHint(ViewHintListener*, unsigned hint) override { hints << hint; }
  QList<unsigned> hints;
};

// A card view that reports a current card, to follow the card-information
// command.
struct CardView : WidgetModeView, CardEntryServices {
  explicit CardView(QWidget* parent) : WidgetModeView(MODE_CARD_ENTRY, new QLabel("card", parent)) {}
  int currentCardNumber() const override { return 5; }
  bool commitGrids() override { return true; }
  _variant_t cardValue(long, long) override { return {}; }
  void prolongData(int year) override { prolongedTo = year; }
  void confirmCard() override {}
  void showMandatoryStatistics() override {}
  void removeKeyboardHook() override { ++hookRemoved; }
  int prolongedTo = 0;
  int hookRemoved = 0;
};

struct Factory : ViewFactory {
  explicit Factory(QWidget* parent) : parent_(parent) {}
  std::unique_ptr<ModeView> createView(int mode) override {
    if (mode == MODE_CARD_ENTRY) {
      auto v = std::make_unique<CardView>(parent_);
      card = v.get();
      return v;
    }
    if (mode == MODE_CARD_INFO) {
      auto v = std::make_unique<StubCardInfoView>(parent_);
      info = v.get();
      return v;
    }
    return std::make_unique<StubView>(mode, parent_);
  }
  QWidget* parent_;
  CardView* card = nullptr;
  StubCardInfoView* info = nullptr;
};

}  // namespace

class tst_Program : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void startsWithoutARegister();
  void startsWithARegisterAndVisitsEveryMode();
  void theStartViewFollowsTheRegister();
  void thePeriodShownIsThePeriodApplied();
  void htmlViewReturnsToItsProducer();
  void theFirstPageStepsBetweenTheEngineTheViewAndTheSwitch();
  void theWindowAnswersWhileALargePageIsLaidOut();
  void savedModeWithoutARegisterSaysSo();
  void aBadRegisterOnTheCommandLineEndsStartUp();
  void documentSendsClosingBeforeLoaded();
  void ctrlBreakStopsALoad();
  void handlersCheckTheRightsThemselves();
  void exportToAccessFromTheFileMenu();
  void cardInfoFollowsTheCurrentCard();
  void autosaveNeverAsksAndSkipsWhileBusy();
  void theAutosaveGoesByWhatTheExitAsks();
  void aPeriodTheOpenFilledInIsNoChange();
  void placementIsCentredAndStored();
  void aDroppedRegisterIsOpenedWithTheLoadDialog();
  void theLoadDialogsBarMovesFromTheCopyOn();
  void everySmallMoveOfABarIsPainted();
  void aboutBoxDescribesTheRegister();
  void theWindowDoesNotCloseDuringALongOperation();
  void commandLineAndDropRunTheWholeLoadRoutine();
  void closingStopsWhenTheSaveFailsOrIsCancelled();
  void theCardViewStoresItsEditBeforeASave();

 private:
  std::unique_ptr<Application> start(const QStringList& args, std::optional<int>* code = nullptr);

  QTemporaryDir files_;
  QString register_;
  QString years_;
  QString notARegister_;
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<QSettings> settings_;
  toolkit::ScriptedPrompt prompt_;
  RecordingLauncher launcher_;
};

// An edit still open in the card view is stored before File > Save writes
// the register; a new register's automatic card goes when the card entry is
// left and comes back with it.
void tst_Program::theCardViewStoresItsEditBeforeASave() {
  settings_->setValue("Settings/IsDoublesCheck", 0);
  const QString path = dir_->filePath("Карты.ks");
  QVERIFY(QFile::copy(years_, path));
  auto app = start({path});
  MainFrame* frame = app->frame();
  QVERIFY(frame->switchMode(MODE_CARD_ENTRY));
  auto* mode = dynamic_cast<CardEntryModeView*>(frame->modes().view(MODE_CARD_ENTRY));
  QVERIFY(mode && mode->view());
  card_entry::CardView* view = mode->view();
  QCOMPARE(view->cards().currentCard(), 1);
  card_entry::GeneralDataGrid* grid = view->sheets()->currentGrid();
  QVERIFY(grid);
  grid->goToRow(grid->sheet().rowOfVariable(6));
  QVERIFY(grid->editCurrent());
  auto* editor = qobject_cast<QLineEdit*>(grid->editor());
  QVERIFY(editor);
  editor->setText("новиков");
  frame->runCommand(ID_FILE_SAVE);
  QVERIFY(!grid->isEditing());
  QVERIFY(!app->context().document->isModified());
  {
    ComPtr<IKSSession> session;
    QCOMPARE(CreateServerSession(kServerLibrary, session.Put()), S_OK);
    ComPtr<IKSDataset> saved;
    QCOMPARE(session->AddDataset(nullptr, saved.Put()), S_OK);
    QCOMPARE(saved->Load(Bstr(path).GetBSTR()), S_OK);
    ComPtr<IKSMatrix> cards;
    saved->GetMatrix(RegisterCodes::MATRIX_PATIENTS, cards.Put());
    ComPtr<IKSVariable> surname;
    cards->GetVariable(RegisterCodes::PAT_SURNAME, surname.Put());
    _variant_t value;
    surname->GetDataByValue(1, &value);
    QCOMPARE(card_entry::ValueText(value), QString("Новиков"));
    session->RemoveDataset(saved.Get());
  }
  frame->runCommand(ID_FILE_NEW);
  QCOMPARE(app->context().document->cardCount(), 1L);  // the automatic card
  QVERIFY(frame->switchMode(MODE_INDICATORS));
  QCOMPARE(app->context().document->cardCount(), 0L);
  QVERIFY(frame->switchMode(MODE_CARD_ENTRY));
  QCOMPARE(app->context().document->cardCount(), 1L);
  QVERIFY(prompt_.messages.empty());
  app->shutDown();
}

void tst_Program::initTestCase() {
  ComPtr<IKSSession> session;
  QCOMPARE(CreateServerSession(kServerLibrary, session.Put()), S_OK);
  ComPtr<IKSDataset> dataset;
  QCOMPARE(session->AddDataset(nullptr, dataset.Put()), S_OK);
  schema::Incidents incidents = schema::BuildStandardSchema(dataset.Get(), nullptr, nullptr);
  QVERIFY(incidents.empty());
  QVERIFY(schema::DefineComputedIndicators(dataset.Get()).empty());
  // The period stored as the program stores it (no cards: the current year).
  const int year = QDate::currentDate().year();
  QCOMPARE(ApplyPeriodContexts(dataset.Get(), {year, year}, false), S_OK);
  register_ = files_.filePath("Регистр.ks");
  QCOMPARE(dataset->Save(Bstr(register_).GetBSTR()), S_OK);
  session->RemoveDataset(dataset.Get());
  dataset = nullptr;
  QCOMPARE(session->AddDataset(nullptr, dataset.Put()), S_OK);
  QVERIFY(schema::BuildStandardSchema(dataset.Get(), nullptr, nullptr).empty());
  QVERIFY(schema::DefineComputedIndicators(dataset.Get()).empty());
  // Cards with yearly records of 2016-2018, 2017-2020, none; the period
  // context keeps the placeholder of the new structure.
  ComPtr<IKSMatrix> patients;
  QCOMPARE(dataset->GetMatrix(RegisterCodes::MATRIX_PATIENTS, patients.Put()), S_OK);
  ComPtr<IKSVariable> link;
  QCOMPARE(patients->GetVariable(RegisterCodes::PAT_DYNAMICS, link.Put()), S_OK);
  ComPtr<IKSMatrix> dynamics;
  QCOMPARE(link->GetVectorMatrix(dynamics.Put()), S_OK);
  const QList<QList<int>> cards = {{2016, 2018}, {2017, 2020}, {}};
  for (qsizetype i = 0; i < cards.size(); ++i) {
    ComPtr<IKSRecord> card;
    QCOMPARE(patients->CreateRecord(card.Put()), S_OK);
    QCOMPARE(patients->AddRecord(card.Get()), S_OK);
    for (int y : cards[i]) {
      ComPtr<IKSRecord> rec;
      QCOMPARE(dynamics->CreateRecord(rec.Put()), S_OK);
      QCOMPARE(rec->SetData(1, _variant_t(LONG(y))), S_OK);
      QCOMPARE(link->SetVectorRecord(LONG(i + 1), rec.Get()), S_OK);
    }
  }
  years_ = files_.filePath("Годы.ks");
  QCOMPARE(dataset->Save(Bstr(years_).GetBSTR()), S_OK);
  session->RemoveDataset(dataset.Get());
  notARegister_ = files_.filePath("text.ks");
  QFile f(notARegister_);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write("not a register\n");
}

void tst_Program::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  settings_ = std::make_unique<QSettings>(dir_->filePath("Glebe.conf"), QSettings::IniFormat);
  // The dictionaries the installation supplies (any register serves here).
  QDir().mkpath(dir_->filePath("ДАННЫЕ"));
  QFile::copy(register_, dir_->filePath("ДАННЫЕ/Helpers.ks"));
  prompt_ = toolkit::ScriptedPrompt{};
  launcher_.opened.clear();
}

void tst_Program::cleanup() { settings_.reset(); }

std::unique_ptr<Application> tst_Program::start(const QStringList& args, std::optional<int>* code) {
  auto app = std::make_unique<Application>(prompt_, launcher_, *settings_, dir_->filePath("ДАННЫЕ"));
  std::optional<int> r = app->start(args);
  if (code) *code = r;
  return app;
}

void tst_Program::startsWithoutARegister() {
  std::optional<int> code;
  auto app = start({}, &code);
  QVERIFY(!code.has_value());
  MainFrame* frame = app->frame();
  QVERIFY(frame->isVisible());
  QCOMPARE(frame->windowTitle(), QString("Glebe"));
  QVERIFY(frame->startView()->isVisible());
  QVERIFY(frame->startView()->picture() != nullptr);
  // The start picture and the mode pictures of the toolbar are drawn for a
  // scaled screen, not enlarged from their normal size.
  for (qreal ratio : {1.0, 1.5, 2.0}) {
    const QPixmap picture = StartPicture(false, ratio);
    QCOMPARE(picture.deviceIndependentSize().toSize(), QSize(360, 220));
    QCOMPARE(picture.size(), (QSizeF(360, 220) * ratio).toSize());
    const QIcon icon = frame->action(ID_MODE_REPORTS)->icon();
    QVERIFY(icon.availableSizes().contains((QSizeF(24, 24) * ratio).toSize()));
    QCOMPARE(icon.pixmap(QSize(24, 24), ratio).size(), (QSizeF(24, 24) * ratio).toSize());
  }
  // Qt's own texts are Russian once the program has started (when Qt's
  // translations are installed).
  if (QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_ru.qm")) {
    QDialogButtonBox box(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    QCOMPARE(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Отмена"));
  }
  QCOMPARE(frame->menuBar()->actions().size(), 5);
  QVERIFY(!frame->action(ID_FILE_SAVE)->isEnabled());
  QVERIFY(frame->action(ID_FILE_OPEN)->isEnabled());
  QVERIFY(QFileInfo(dir_->filePath("ДАННЫЕ")).isDir());
  frame->runCommand(ID_MODE_REPORTS);
  QCOMPARE(prompt_.messageTexts(), QStringList({"Glebe не создан или не загружен."}));
  QCOMPARE(frame->modes().currentMode(), int(MODE_NONE));
  frame->runCommand(ID_HELP);
  QCOMPARE(launcher_.opened.size(), 1);
  QVERIFY(launcher_.opened.first().endsWith("help/index.htm"));
  // No program opens the pages (no desktop opener installed): the program
  // shows them in its own HTML view; only without the pages "Ошибка запуска".
  launcher_.result = false;
  const QString page = files_.filePath("справка.htm");
  {
    QFile f(page);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("<html><head><title>Справка Glebe</title></head><body><h1>Начало работы</h1></body></html>");
  }
  frame->helpIndex = page;
  frame->runCommand(ID_HELP);
  QCOMPARE(prompt_.messageTexts(), QStringList({"Glebe не создан или не загружен."}));
  QVERIFY(frame->helpWindow());
  QVERIFY(frame->helpWindow()->isVisible());
  // The title is the page's, once it is loaded.
  QTRY_COMPARE(frame->helpWindow()->windowTitle(), QString("Справка Glebe"));
  QCOMPARE(frame->helpWindow()->html().currentFile(), page);
  QVERIFY(frame->helpWindow()->html().plainText().contains("Начало работы"));
  QCOMPARE(frame->modes().currentMode(), int(MODE_NONE));  // the working view stays
  frame->helpIndex = files_.filePath("нет/index.htm");
  frame->runCommand(ID_HELP);
  QCOMPARE(prompt_.messageTexts().last(), QString("Ошибка запуска"));
  launcher_.result = true;
  app->shutDown();
  QSettings check(dir_->filePath("Glebe.conf"), QSettings::IniFormat);
  QCOMPARE(check.value("Settings/DefFolder").toString(), dir_->filePath("ДАННЫЕ") + "/");
  QCOMPARE(check.value("Settings/FontSize").toInt(), 10);
}

void tst_Program::startsWithARegisterAndVisitsEveryMode() {
  std::optional<int> code;
  auto app = start({register_}, &code);
  QVERIFY(!code.has_value());
  MainFrame* frame = app->frame();
  QVERIFY(frame->windowTitle().contains("Регистр.ks"));
  QCOMPARE(frame->statusText()->text(), QString("Регистр загружен"));
  QVERIFY(!frame->progressBar()->isVisible());
  QVERIFY(frame->action(ID_FILE_SAVE)->isEnabled());
  auto* stack = frame->findChild<QStackedWidget*>();
  QVERIFY(!frame->periodPane()->isVisible());  // made by the first switch
  app->context().periodStart = 2019;
  app->context().periodEnd = 2024;
  frame->updatePeriodPane();
  for (int mode = MODE_CARD_ENTRY; mode <= MODE_DEMOGRAPHY; ++mode) {
    frame->runCommand(CommandOfMode(mode));
    QCOMPARE(frame->modes().currentMode(), mode);
    QVERIFY(frame->action(CommandOfMode(mode))->isChecked());
    if (mode == MODE_INDICATORS) {
      // The indicator editing mode shows the register's indicators.
      auto* form = qobject_cast<indicators::DictForm*>(stack->currentWidget());
      QVERIFY(form);
      QVERIFY(form->indicatorList()->model()->rowCount() > 0);
    } else if (mode == MODE_DEMOGRAPHY) {
      // The demography mode shows table 1 of the register.
      auto* form = qobject_cast<analysis::DemographyForm*>(stack->currentWidget());
      QVERIFY(form);
      QCOMPARE(form->model()->rowCount(), 70);
      QCOMPARE(form->countLabel()->text(), QString("Количество таблиц: 1"));
    } else if (mode == MODE_TABLES) {
      // The table designer offers the register's indicators.
      auto* form = qobject_cast<analysis::TableDesignerForm*>(stack->currentWidget());
      QVERIFY(form);
      QVERIFY(form->chooser()->model()->rowCount() > 0);
    } else if (mode == MODE_REPORTS) {
      // The standard reports form with the years of the period.
      QCOMPARE(stack->currentWidget()->objectName(), QString("reportsForm"));
      auto* years = stack->currentWidget()->findChild<QComboBox*>("yearCombo");
      QVERIFY(years);
      QVERIFY(years->count() > 0);
    } else if (mode == MODE_CARD_ENTRY) {
      // The card entry shows the automatic card of the new register.
      QCOMPARE(stack->currentWidget()->objectName(), QString("cardView"));
      auto* counter = stack->currentWidget()->findChild<QLabel*>("counter");
      QVERIFY(counter);
      QCOMPARE(counter->text(), QString("Количество карт: 1"));
    } else if (mode == MODE_SELECTIONS) {
      // The selections mode: the builder shows the register's indicators,
      // the list the combination of the period (no visible selection).
      QCOMPARE(stack->currentWidget()->objectName(), QString("selectionsForm"));
      auto* conditions = stack->currentWidget()->findChild<QTreeView*>("conditions");
      QVERIFY(conditions && conditions->model()->rowCount() > 0);
      QCOMPARE(stack->currentWidget()->findChild<QLabel*>("caption")->text(), QString("Выборка - Вся база данных"));
    } else {
      // The card information output offers the register's indicators.
      QCOMPARE(mode, int(MODE_CARD_INFO));
      auto* form = qobject_cast<analysis::CardInfoForm*>(stack->currentWidget());
      QVERIFY(form);
      QVERIFY(form->indicatorList()->model()->rowCount() > 0);
      QVERIFY2(QRegularExpression("^Количество: \\d+ из \\d+$").match(form->countLabel()->text()).hasMatch(),
               qPrintable(form->countLabel()->text()));
    }
    QVERIFY(frame->periodPane()->isVisible());
    QCOMPARE(frame->periodPane()->text(), QString("Период наблюдения 2019 - 2024"));
    QCOMPARE(app->context().settings.saveMode, mode);
  }
  QVERIFY(!frame->switchMode(MODE_DEMOGRAPHY));
  QVERIFY(prompt_.messages.empty());
  app->shutDown();
  QSettings check(dir_->filePath("Glebe.conf"), QSettings::IniFormat);
  QCOMPARE(check.value("Settings/SaveMode").toInt(), int(MODE_DEMOGRAPHY));
  QCOMPARE(check.value("Recent File List/File1").toString(), QFileInfo(register_).absoluteFilePath());
}

// The start view asks to open or create a register only while none is open.
void tst_Program::theStartViewFollowsTheRegister() {
  auto app = start({});
  MainFrame* frame = app->frame();
  StartView* view = frame->startView();
  QVERIFY(view->isVisible());
  const QImage asking = StartPicture(false).toImage();
  const QImage open = StartPicture(true).toImage();
  QVERIFY(asking != open);
  QCOMPARE(view->picture()->pixmap().toImage(), asking);
  frame->runCommand(ID_FILE_NEW);
  QVERIFY(view->isVisible());
  QCOMPARE(view->picture()->pixmap().toImage(), open);
  prompt_.answers = {toolkit::Answer::No};
  QVERIFY(frame->openRegister(register_));
  QCOMPARE(view->picture()->pixmap().toImage(), open);
  // Opened from the command line, before the window is shown.
  app->shutDown();
  app.reset();
  auto second = start({register_});
  QVERIFY(second->frame()->startView()->isVisible());
  QCOMPARE(second->frame()->startView()->picture()->pixmap().toImage(), open);
}

namespace {

LONG CardsInCurrent(IKSDataset* ds) {
  ComPtr<IKSMatrix> m;
  ComPtr<IKSContextManager> c;
  ds->GetMatrix(RegisterCodes::MATRIX_PATIENTS, m.Put());
  m->GetContextManager(c.Put());
  LONG n = -1;
  c->GetRecordsCountInCurrent(&n);
  return n;
}

QString PeriodFormula(IKSDataset* ds) {
  ComPtr<IKSMatrix> m;
  ComPtr<IKSContextManager> c;
  ds->GetMatrix(RegisterCodes::MATRIX_PATIENTS, m.Put());
  m->GetContextManager(c.Put());
  BSTR name = nullptr, text = nullptr;
  LONG flags = 0;
  c->GetContext(1, &name, &text, &flags, nullptr);
  const QString formula = FromBstr(text);
  SysFreeString(name);
  SysFreeString(text);
  return formula;
}

}  // namespace

// The register of initTestCase stores no period: it opens with the period of
// its years applied, and every mode switch applies it in the form of the
// mode: the card entry also selects the card without yearly records.
void tst_Program::thePeriodShownIsThePeriodApplied() {
  settings_->setValue("Settings/IsSaveMode", 1);
  // A mode that selects no more than the period (the reports form would add
  // its report year).
  settings_->setValue("Settings/SaveMode", int(MODE_CARD_INFO));
  settings_->setValue("Settings/IsDoublesCheck", 0);  // the cards have no numbers
  auto app = start({years_});
  MainFrame* frame = app->frame();
  IKSDataset* ds = app->context().document->dataset();
  QVERIFY(ds);
  QCOMPARE(frame->modes().currentMode(), int(MODE_CARD_INFO));
  QCOMPARE(frame->periodPane()->text(), QString("Период наблюдения 2016 - 2020"));
  QCOMPARE(PeriodFormula(ds), QString("if Min(@25.1) >= 2016 then Max(@25.1) <= 2020"));
  QCOMPARE(CardsInCurrent(ds), 2);
  QVERIFY(frame->switchMode(MODE_CARD_ENTRY));
  QCOMPARE(PeriodFormula(ds), QString("@25{#} | (if Min(@25.1) >= 2016 then Max(@25.1) <= 2020)"));
  QCOMPARE(CardsInCurrent(ds), 3);
  QVERIFY(frame->showHtml("<p>итог</p>"));
  QCOMPARE(CardsInCurrent(ds), 2);
  QVERIFY(frame->switchMode(MODE_CARD_ENTRY));
  QCOMPARE(CardsInCurrent(ds), 3);
  QVERIFY(frame->switchMode(MODE_TABLES));
  QCOMPARE(CardsInCurrent(ds), 2);
  QCOMPARE(frame->periodPane()->text(), QString("Период наблюдения 2016 - 2020"));
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('|')));
  // Opened with no mode shown: the form of the modes other than the card
  // entry.
  app->shutDown();
  app.reset();
  settings_->setValue("Settings/IsSaveMode", 0);
  auto plain = start({years_});
  QCOMPARE(plain->frame()->modes().currentMode(), int(MODE_NONE));
  QCOMPARE(CardsInCurrent(plain->context().document->dataset()), 2);
}

void tst_Program::htmlViewReturnsToItsProducer() {
  auto app = start({register_});
  MainFrame* frame = app->frame();
  QVERIFY(frame->switchMode(MODE_TABLES));
  QVERIFY(frame->showHtml("<table class=\"clsReportTable\"><tr><td class=\"clsDataName\">17</td></tr></table>"));
  QCOMPARE(frame->modes().currentMode(), int(MODE_WEB));
  QCOMPARE(app->context().settings.saveMode, int(MODE_TABLES));
  auto* hosted = dynamic_cast<WebModeView*>(frame->modes().view(MODE_WEB));
  QVERIFY(hosted);
  analysis::WebView* web = &hosted->view();
  QVERIFY(web->html().plainText().contains("17"));
  QFile page(web->tempPagePath());
  QVERIFY(page.open(QIODevice::ReadOnly));
  const QString html = QString::fromUtf8(page.readAll());
  QVERIFY(html.contains("<meta charset=\"utf-8\">"));
  QVERIFY(html.contains(".clsReportTable"));
  QVERIFY(frame->action(ID_FILE_OPEN)->text().startsWith("&Открыть Web-страницу"));
  QVERIFY(frame->action(ID_FILE_PRINT)->isEnabled());
  // "Сохранить как Web-страницу..." saves the page shown, not the register.
  const QString saved = dir_->filePath("страница.htm");
  prompt_.files = {saved};
  frame->runCommand(ID_FILE_SAVE);
  QFile copy(saved);
  QVERIFY(copy.open(QIODevice::ReadOnly));
  QCOMPARE(QString::fromUtf8(copy.readAll()), html);
  const QString temp = web->tempPagePath();
  QTest::mouseClick(web->widget()->findChild<QPushButton*>("close"), Qt::LeftButton);
  QCOMPARE(frame->modes().currentMode(), int(MODE_TABLES));
  QCOMPARE(frame->action(ID_FILE_OPEN)->text(), QString("&Открыть..."));
  QVERIFY(!frame->action(ID_FILE_PRINT)->isEnabled());
  // Hidden: the temporary page is gone.
  QVERIFY(!QFile::exists(temp));
}

// A page handed over inside a command steps the bar between its stages:
// for the first page the web engine's start, the making of the view and
// the switch to it, each after a step of its own; a view made before is
// switched to at once. Every value the bar shows is noted with what stood
// then (0: no view, 1: the view made, 2: the view current).
void tst_Program::theFirstPageStepsBetweenTheEngineTheViewAndTheSwitch() {
  auto app = start({register_});
  MainFrame* frame = app->frame();
  QVERIFY(frame->switchMode(MODE_TABLES));
  struct Bar final : toolkit::ProgressView {
    MainFrame* frame = nullptr;
    QList<std::pair<int, int>> seen;
    void showProgressBar(int, int) override {}
    void setProgressBarValue(int v) override {
      ModeView* web = frame->modes().view(MODE_WEB);
      seen.append({v, !web ? 0 : frame->modes().current() == web ? 2 : 1});
    }
    void hideProgressBar() override {}
    // The last value shown with `state` standing (-1: none).
    int lastWith(int state) const {
      int last = -1;
      for (const auto& [value, s] : seen)
        if (s == state) last = value;
      return last;
    }
  } bar;
  bar.frame = frame;
  toolkit::ProgressController& progress = app->context().progress;
  progress.setPumpInterval(0);
  progress.setView(&bar);
  const auto restore = qScopeGuard([&] {
    progress.setView(frame);
    progress.setPumpInterval(50);
  });
  for (const bool first : {true, false}) {
    bar.seen.clear();
    {
      toolkit::BusyScope command(progress);
      QVERIFY(frame->showHtml(QStringLiteral("<p>итог</p>")));
    }
    QCOMPARE(frame->modes().currentMode(), int(MODE_WEB));
    // (The switch recalculates the period's contexts with a range of its
    // own, after which the hand-over's range shows again.)
    QString seen;
    for (const auto& [value, state] : bar.seen) seen += QStringLiteral(" %1:%2").arg(value).arg(state);
    QVERIFY2(!bar.seen.isEmpty() && bar.seen.last().second == 2, qPrintable(seen));
    QVERIFY2(bar.lastWith(0) == (first ? 1 : -1), qPrintable(seen));
    QVERIFY2(bar.lastWith(1) == (first ? 2 : 1), qPrintable(seen));
    auto* hosted = dynamic_cast<WebModeView*>(frame->modes().view(MODE_WEB));
    QVERIFY(hosted);
    QVERIFY(hosted->view().html().plainText().contains(QStringLiteral("итог")));
    QVERIFY(frame->switchMode(MODE_TABLES));
  }
}

void tst_Program::theWindowAnswersWhileALargePageIsLaidOut() {
  auto app = start({register_});
  MainFrame* frame = app->frame();
  QVERIFY(frame->switchMode(MODE_CARD_INFO));
  QString html = QStringLiteral("<html><head><meta charset=\"utf-8\"></head><body><table>");
  for (int r = 1; r <= 150000; ++r) html += QStringLiteral("<tr><td>%1</td><td>Карта</td></tr>\n").arg(r);
  html += QStringLiteral("</table></body></html>\n");
  const QString page = app->context().pages.writePage(QStringLiteral("stg.htm"), html);
  QVERIFY(frame->showHtmlFile(page));
  QCOMPARE(frame->modes().currentMode(), int(MODE_WEB));
  auto* hosted = dynamic_cast<WebModeView*>(frame->modes().view(MODE_WEB));
  QVERIFY(hosted);
  toolkit::WebEngineHtmlView& view = hosted->view().engineView();
  // The page is laid out with its progress in the status bar; no long
  // operation runs meanwhile.
  QVERIFY(view.loading());
  QVERIFY(frame->progressBar()->isVisible());
  QVERIFY(!app->context().progress.busy());
  // A menu opens.
  QMenu* menu = frame->menuBar()->actions().first()->menu();
  QTest::mouseClick(frame->menuBar(), Qt::LeftButton, {},
                    frame->menuBar()->actionGeometry(frame->menuBar()->actions().first()).center());
  QTRY_VERIFY(menu->isVisible());
  menu->close();
  QTRY_VERIFY(view.rendererPid() > 0);
  const qint64 renderer = view.rendererPid();
  // "Закрыть" returns to the producer at once, and the page goes with its
  // renderer and its progress.
  QVERIFY(view.loading());
  QTest::mouseClick(hosted->view().widget()->findChild<QPushButton*>("close"), Qt::LeftButton);
  QCOMPARE(frame->modes().currentMode(), int(MODE_CARD_INFO));
  QVERIFY(!view.loading());
  QCOMPARE(view.rendererPid(), qint64(0));
  QVERIFY(!frame->progressBar()->isVisible());
  QVERIFY(!QFile::exists(page));
  // The renderer process ends (an ended process, zombie or gone, has no
  // executable left).
  QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/%1/exe").arg(renderer)), 20000);
}

void tst_Program::savedModeWithoutARegisterSaysSo() {
  settings_->setValue("Settings/IsSaveMode", 1);
  settings_->setValue("Settings/SaveMode", 3);
  auto app = start({});
  QCOMPARE(prompt_.messageTexts(), QStringList({"Glebe не создан или не загружен."}));
  QCOMPARE(app->frame()->modes().currentMode(), int(MODE_NONE));
}

void tst_Program::aBadRegisterOnTheCommandLineEndsStartUp() {
  std::optional<int> code;
  auto app = start({notARegister_}, &code);
  QCOMPARE(code, std::optional<int>(1));
  QCOMPARE(prompt_.messages.size(), size_t(1));
  QVERIFY2(prompt_.messageTexts().first().startsWith("Ошибка при загрузке."), qPrintable(prompt_.messageTexts().first()));
  QVERIFY(!prompt_.messageTexts().first().endsWith("Нет сообщения"));
  QVERIFY(!app->context().document->isOpen());
}

void tst_Program::documentSendsClosingBeforeLoaded() {
  auto app = start({});
  AppContext& c = app->context();
  HintLog log;
  c.hub.add(&log);
  RegisterDocument& doc = *c.document;
  QVERIFY(app->frame()->openRegister(register_));
  QVERIFY(app->frame()->openRegister(register_));
  QCOMPARE(log.hints, QList<unsigned>({HINT_REGISTER_LOADED, HINT_REGISTER_CLOSING, HINT_REGISTER_LOADED}));
  log.hints.clear();
  // A failed load leaves the register open and sends nothing.
  QVERIFY(!app->frame()->openRegister(notARegister_));
  QCOMPARE(log.hints, QList<unsigned>());
  QVERIFY(doc.isOpen());
  LONG datasets = -1;
  c.session->GetDatasetsCount(&datasets);
  QCOMPARE(datasets, 2);  // the register and the dictionaries
  QVERIFY(!doc.loadRegister(files_.filePath("нет.ks"), nullptr, false));
  QCOMPARE(prompt_.messageTexts().last(), QString("Ошибка при открытии файла - файл не найден."));
  c.hub.remove(&log);
}

void tst_Program::ctrlBreakStopsALoad() {
  auto app = start({});
  MainFrame* frame = app->frame();
  frame->activateWindow();
  QCoreApplication::postEvent(frame, new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
  QVERIFY(!frame->openRegister(register_));
  QVERIFY(prompt_.messages.empty());  // no error message for a stopped load
  QCOMPARE(frame->statusText()->text(), QString("Процесс прерван пользователем"));
  QVERIFY(!frame->progressBar()->isVisible());
  QVERIFY(!app->context().document->isOpen());
  QVERIFY(!app->context().progress.serverAbortable());
  // The next load runs to its end.
  QVERIFY(frame->openRegister(register_));
  QCOMPARE(frame->statusText()->text(), QString("Регистр загружен"));
}

void tst_Program::handlersCheckTheRightsThemselves() {
  auto app = start({register_});
  MainFrame* frame = app->frame();
  app->context().document->setUserRights(RIGHTS_ANALYSIS);
  frame->refreshCommands();
  QVERIFY(!frame->action(ID_MODE_CARD_ENTRY)->isEnabled());
  frame->runCommand(ID_MODE_CARD_ENTRY);  // as if reached without its menu item
  QCOMPARE(frame->modes().currentMode(), int(MODE_NONE));
  frame->runCommand(ID_MODE_REPORTS);
  QCOMPARE(frame->modes().currentMode(), int(MODE_REPORTS));
  frame->runCommand(ID_SETTINGS);
  // Each refusal for the rights says why; the mode command that ran says
  // nothing.
  QCOMPARE(prompt_.messageTexts(), QStringList({NoRightsText(), NoRightsText()}));
}

void tst_Program::exportToAccessFromTheFileMenu() {
  auto app = start({register_});
  MainFrame* frame = app->frame();
  QVERIFY(frame->action(ID_EXPORT_ACCESS)->isEnabled());
  // The convertor library is found beside the program.
  const QString mdb = dir_->filePath("Выгрузка.mdb");
  prompt_.files = {mdb};
  frame->runCommand(ID_EXPORT_ACCESS);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  QCOMPARE(frame->statusText()->text(), QString("Экспорт завершен"));
  QProcess tables;
  tables.start("mdb-tables", {"-1", mdb});
  QVERIFY(tables.waitForFinished(10000));
  QCOMPARE(tables.exitCode(), 0);
  QVERIFY(!QString::fromUtf8(tables.readAllStandardOutput()).trimmed().isEmpty());
}

void tst_Program::cardInfoFollowsTheCurrentCard() {
  auto app = start({register_});
  MainFrame* frame = app->frame();
  Factory factory(frame->findChild<QStackedWidget*>());
  frame->setViewFactory(&factory);
  frame->runCommand(ID_MODE_CARD_ENTRY);
  app->context().periodEnd = 2024;
  frame->runCommand(ID_PROLONG_ALL);
  QCOMPARE(factory.card->prolongedTo, 2025);
  frame->runCommand(ID_MODE_CARD_INFO);
  QCOMPARE(factory.info->documentNumber(), 5);
  // The card entry's period formula differs from the other modes': the
  // register counts as changed.
  prompt_.answers = {toolkit::Answer::No};
  frame->close();
  QCOMPARE(prompt_.questions.size(), 1);
  QCOMPARE(factory.card->hookRemoved, 1);
  frame->modes().destroyViews();
}

void tst_Program::autosaveNeverAsksAndSkipsWhileBusy() {
  settings_->setValue("Settings/IsAutosave", 1);
  settings_->setValue("Settings/TimeInterval", 5);
  auto app = start({register_});
  MainFrame* frame = app->frame();
  int saves = 0;
  frame->saveForAutosave = [&] { return ++saves, true; };
  // A mode that changes no context (the reports form stores its report
  // year in the register).
  frame->runCommand(ID_MODE_CARD_INFO);
  QVERIFY(!frame->autosaveTimerRunning());
  // An unmodified register is not saved (the card information finds the
  // period as the register stores it).
  QVERIFY(!frame->autosaveTick());
  frame->runCommand(ID_MODE_CARD_ENTRY);
  QVERIFY(frame->autosaveTimerRunning());
  frame->runCommand(ID_MODE_CARD_INFO);
  QVERIFY(!frame->autosaveTimerRunning());
  IKSDataset* ds = app->context().document->dataset();
  QCOMPARE(ds->SetName(Bstr("изменен").GetBSTR()), S_OK);
  {
    toolkit::BusyScope busy(app->context().progress);
    QVERIFY(!frame->autosaveTick());
  }
  app->context().document->setUserRights(RIGHTS_VIEW);
  QVERIFY(!frame->autosaveTick());
  app->context().document->setUserRights(0);
  QVERIFY(frame->autosaveTick());
  QCOMPARE(saves, 1);
  QVERIFY(prompt_.messages.empty() && prompt_.questions.isEmpty());
  // A progress run stops the timer; hiding the progress in card entry
  // starts it again.
  frame->runCommand(ID_MODE_CARD_ENTRY);
  frame->setProgressRange(0, 10);
  QVERIFY(!frame->autosaveTimerRunning());
  frame->hideProgress();
  QVERIFY(frame->autosaveTimerRunning());
}

// The autosave asks what the exit asks: the card entry merely opened (the
// period's form differs from the one the register was saved with) is no
// change, and the file is not written; an edit is saved, without a word.
void tst_Program::theAutosaveGoesByWhatTheExitAsks() {
  settings_->setValue("Settings/IsAutosave", 1);
  settings_->setValue("Settings/TimeInterval", 5);
  // A register with cards, saved with its period (in the form of the modes
  // other than the card entry).
  const QString path = dir_->filePath("автосохранение.ks");
  QVERIFY(QFile::copy(years_, path));
  auto app = start({path});
  MainFrame* frame = app->frame();
  QVERIFY(app->context().document->save());
  prompt_.messages.clear();  // what the load told
  const auto version = [&] {
    files::FileIdentity id;
    files::IdentityOf(path.toStdString(), &id);
    return id;
  };
  const files::FileIdentity saved = version();
  frame->runCommand(ID_MODE_CARD_ENTRY);
  QVERIFY(frame->autosaveTimerRunning());
  QVERIFY(!frame->autosaveTick());
  QVERIFY(version() == saved);
  frame->runCommand(ID_MODE_CARD_INFO);
  frame->runCommand(ID_MODE_CARD_ENTRY);
  QVERIFY(!frame->autosaveTick());
  QVERIFY(version() == saved);
  QCOMPARE(app->context().document->dataset()->SetName(Bstr("изменен").GetBSTR()), S_OK);
  QVERIFY(frame->autosaveTick());
  QVERIFY(!(version() == saved));
  QVERIFY(!app->context().document->isModified());
  QVERIFY2(prompt_.messages.empty() && prompt_.questions.isEmpty(),
           qPrintable(prompt_.messageTexts().join('|') + prompt_.questions.join('|')));
  // Nothing left to ask at the exit either.
  frame->close();
  QVERIFY(prompt_.questions.isEmpty());
}

// A register whose file stores no observation period (as the register
// generator writes it): the period the open computes from the data and
// applies is no change of the user's. Neither the exit nor the autosave
// asks after a mere open, nor after a switch to the card entry and back;
// a change of the period or of the data is asked about, and once saved the
// file holds the period.
void tst_Program::aPeriodTheOpenFilledInIsNoChange() {
  settings_->setValue("Settings/IsAutosave", 1);
  settings_->setValue("Settings/TimeInterval", 5);
  settings_->setValue("Settings/IsDoublesCheck", 0);  // the cards have no numbers
  const QString path = dir_->filePath("без периода.ks");
  QVERIFY(QFile::copy(years_, path));
  const QByteArray bytes = [&] {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  const auto unchanged = [&] {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && f.readAll() == bytes;
  };
  {
    auto app = start({path});
    MainFrame* frame = app->frame();
    RegisterDocument& doc = *app->context().document;
    QCOMPARE(frame->periodPane()->text(), QString("Период наблюдения 2016 - 2020"));
    QVERIFY(!doc.hasChangesToSave());
    QVERIFY(frame->switchMode(MODE_CARD_ENTRY));
    QVERIFY(!doc.hasChangesToSave());
    QVERIFY(!frame->autosaveTick());
    QVERIFY(frame->switchMode(MODE_CARD_INFO));
    QVERIFY(!frame->autosaveTick());
    // The period shown is still the one applied.
    QCOMPARE(PeriodFormula(doc.dataset()), QString("if Min(@25.1) >= 2016 then Max(@25.1) <= 2020"));
    frame->close();
    QVERIFY2(prompt_.questions.isEmpty(), qPrintable(prompt_.questions.join('|')));
    QVERIFY(unchanged());
  }
  {
    // A period the user sets is a change: asked, and saved with the file.
    auto app = start({path});
    RegisterDocument& doc = *app->context().document;
    app->context().periodStart = 2017;
    QVERIFY(doc.recalcPeriodContexts(true));
    QVERIFY(doc.hasChangesToSave());
    QVERIFY(doc.save());
    QVERIFY(!doc.hasChangesToSave());
  }
  auto app = start({path});
  QCOMPARE(app->frame()->periodPane()->text(), QString("Период наблюдения 2017 - 2020"));
  QVERIFY(!app->context().document->hasChangesToSave());
  app->frame()->close();
  QVERIFY2(prompt_.questions.isEmpty(), qPrintable(prompt_.questions.join('|')));
}

void tst_Program::placementIsCentredAndStored() {
  auto app = start({});
  MainFrame* frame = app->frame();
  QCOMPARE(frame->size(), QSize(620, 500));  // 440 is below the minimum height
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  QVERIFY(qAbs(frame->geometry().center().x() - screen.center().x()) <= 2);
  frame->move(30, 40);
  frame->resize(700, 560);
  frame->close();
  QSettings check(dir_->filePath("Glebe.conf"), QSettings::IniFormat);
  QCOMPARE(check.value("MainWindowPosition/cx").toInt(), 700);
  QCOMPARE(check.value("MainWindowPosition/cy").toInt(), 560);
  QCOMPARE(check.value("MainWindowPosition/IsZoomed").toInt(), 0);
  WindowPlacement previous{1, 2, 3, 4, false};
  frame->showMaximized();
  WindowPlacement p = frame->placementToStore(previous);
  QVERIFY(p.isZoomed);
  QCOMPARE(p.cx, 3);  // the previous place is kept while maximised
}

void tst_Program::aDroppedRegisterIsOpenedWithTheLoadDialog() {
  auto app = start({});
  MainFrame* frame = app->frame();
  auto* mime = new QMimeData;
  mime->setUrls({QUrl::fromLocalFile(register_)});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(frame, &enter);
  QVERIFY(enter.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(frame, &drop);
  QTRY_VERIFY(app->context().document->isOpen());
  QVERIFY(!app->context().document->loading());
  QVERIFY(frame->windowTitle().contains("Регистр.ks"));
  QVERIFY(!frame->findChild<LoadProgressDialog*>() || !frame->findChild<LoadProgressDialog*>()->isVisible());
  delete mime;
}

// Opening a register of many megabytes with the loading dialog: the bar
// moves one step at a time through its whole range, from the copy of the
// file into the work copy on (the work copy takes its name when the copy is
// complete).
// A bar of a long operation moves a pixel or two at a time (thousands of
// steps over some hundred pixels): each move is painted, not only those by
// a whole chunk of the style. The status line's bar and the loading dialog's.
void tst_Program::everySmallMoveOfABarIsPainted() {
  auto app = start({});
  MainFrame* frame = app->frame();
  frame->show();
  QVERIFY(QTest::qWaitForWindowExposed(frame));
  LoadProgressDialog dialog(frame);
  dialog.start();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  // The values a bar showed when it was painted.
  struct Paints : QObject {
    QList<int> values;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Paint) values << static_cast<QProgressBar*>(o)->value();
      return false;
    }
  };
  Paints onFrame, onDialog;
  frame->progressBar()->installEventFilter(&onFrame);
  dialog.bar()->installEventFilter(&onDialog);
  const int steps = 10000;
  frame->showProgressBar(0, steps);
  dialog.SetRange(steps);
  QTRY_VERIFY_WITH_TIMEOUT(onFrame.values.contains(0) && onDialog.values.contains(0), 10000);
  // Five moves of two ten-thousandths: a pixel or less each.
  for (int move = 1; move <= 5; ++move) {
    frame->setProgressBarValue(2 * move);
    dialog.Step();
    dialog.Step();
    QTRY_VERIFY2_WITH_TIMEOUT(onFrame.values.contains(2 * move) && onDialog.values.contains(2 * move),
                              qPrintable(QStringLiteral("move %1: paints of the frame's bar %2, of the dialog's %3")
                                             .arg(move)
                                             .arg(onFrame.values.size())
                                             .arg(onDialog.values.size())),
                              10000);
  }
  frame->hideProgressBar();
}

void tst_Program::theLoadDialogsBarMovesFromTheCopyOn() {
  settings_->setValue("Settings/IsDoublesCheck", 0);
  const QString path = dir_->filePath("Большой.ks");
  {
    ComPtr<IKSSession> session;
    QCOMPARE(CreateServerSession(kServerLibrary, session.Put()), S_OK);
    ComPtr<IKSDataset> dataset;
    QCOMPARE(session->AddDataset(nullptr, dataset.Put()), S_OK);
    QVERIFY(schema::BuildStandardSchema(dataset.Get(), nullptr, nullptr).empty());
    ComPtr<IKSMatrix> patients;
    QCOMPARE(dataset->GetMatrix(RegisterCodes::MATRIX_PATIENTS, patients.Put()), S_OK);
    ComPtr<IKSVariable> surname;
    QCOMPARE(patients->GetVariable(RegisterCodes::PAT_SURNAME, surname.Put()), S_OK);
    const LONG cards = 100000;
    for (LONG r = 1; r <= cards; ++r) {
      QCOMPARE(patients->AddNewRecord(), S_OK);
      QCOMPARE(surname->SetDataByValue(r, _variant_t(Bstr(QStringLiteral("Фамилия%1").arg(r % 997)))), S_OK);
    }
    QCOMPARE(dataset->Save(Bstr(path).GetBSTR()), S_OK);
    session->RemoveDataset(dataset.Get());
  }
  QVERIFY(QFileInfo(path).size() > (8 << 20));
  const QString workCopies = QDir::tempPath() + QStringLiteral("/tessel-%1").arg(getuid());
  auto workCopyMade = [&] {
    return !QDir(workCopies).entryList({QStringLiteral("Большой_kstmp*.ks")}, QDir::Files).isEmpty();
  };
  // The bytes copied so far: the work copy is made under a hidden name.
  auto bytesCopied = [&]() -> qint64 {
    const QFileInfoList parts =
        QDir(workCopies).entryInfoList({QStringLiteral(".part-*")}, QDir::Files | QDir::Hidden);
    return parts.isEmpty() ? -1 : parts.front().size();
  };
  auto app = start({});
  MainFrame* frame = app->frame();
  struct Shown {
    int value;
    int maximum;
    bool copied;
    qint64 bytes;  // copied so far, while the copy runs
  };
  std::vector<Shown> shown;
  // The timer's call and the watch of the bar capture this test's locals;
  // both end with this context, declared after them (the frame and its
  // dialog outlive them).
  QObject watching;
  // The dialog is made inside the open; its first pump finds it.
  QTimer::singleShot(0, &watching, [&] {
    auto* dialog = frame->findChild<LoadProgressDialog*>();
    if (!dialog) return;
    QProgressBar* bar = dialog->bar();
    connect(bar, &QProgressBar::valueChanged, &watching,
            [&, bar](int value) {
              const bool copied = workCopyMade();
              shown.push_back({value, bar->maximum(), copied, copied ? -1 : bytesCopied()});
            });
  });
  QVERIFY(frame->openRegisterWithDialog(path));
  QVERIFY(shown.size() > 1000);
  const int maximum = shown.back().maximum;
  QCOMPARE(shown.back().value, maximum);
  int during = 0;
  std::set<qint64> copyMoments;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    QCOMPARE(shown[i].maximum, maximum);
    // Each step that reaches a new place of the bar is shown; never back.
    if (i > 0) QVERIFY(shown[i].value > shown[i - 1].value);
    if (shown[i].copied) continue;
    ++during;
    copyMoments.insert(shown[i].bytes);
  }
  QVERIFY(shown.front().value <= maximum / 1000);  // from the first steps on
  // The bar moves at many moments of the copy, and the reading then takes
  // it on.
  QVERIFY2(copyMoments.size() >= 8, qPrintable(QString::number(copyMoments.size())));
  QVERIFY(during < maximum / 2);
  app->shutDown();
}

void tst_Program::theWindowDoesNotCloseDuringALongOperation() {
  auto app = start({});
  MainFrame* frame = app->frame();
  {
    toolkit::BusyScope busy(app->context().progress);
    QVERIFY(!frame->close());
    QVERIFY(frame->isVisible());
  }
  QVERIFY(frame->close());
}

void tst_Program::commandLineAndDropRunTheWholeLoadRoutine() {
  const int year = QDate::currentDate().year();
  auto app = start({register_});
  AppContext& c = app->context();
  // The period was computed (an empty register: this year) and stands in
  // the current combination, as after Open.
  QCOMPARE(c.periodStart, year);
  QCOMPARE(app->frame()->periodPane()->text(), QString("Период наблюдения %1").arg(year));
  c.periodStart = c.periodEnd = 0;
  QVERIFY(app->frame()->openRegisterWithDialog(register_));
  QCOMPARE(c.periodStart, year);
  QVERIFY(!c.document->isModified());
}

void tst_Program::closingStopsWhenTheSaveFailsOrIsCancelled() {
  auto app = start({});
  MainFrame* frame = app->frame();
  frame->runCommand(ID_FILE_NEW);
  QVERIFY(app->context().document->isOpen());
  QVERIFY(frame->windowTitle().startsWith("Thrennic"));
  // Never saved: the autosave skips it rather than asking for a file.
  QVERIFY(!frame->saveForAutosave());
  prompt_.answers = {toolkit::Answer::Cancel};
  QVERIFY(!frame->close());
  prompt_.answers = {toolkit::Answer::Yes};  // then the file prompt is cancelled
  QVERIFY(!frame->close());
  QVERIFY(app->context().document->isOpen());
  prompt_.answers = {toolkit::Answer::Yes};
  prompt_.files = {files_.filePath("из окна.ks")};
  QVERIFY(frame->close());
  QVERIFY(QFileInfo(files_.filePath("из окна.ks")).isFile());
}

void tst_Program::aboutBoxDescribesTheRegister() {
  QCOMPARE(AboutRegisterText(false, "x", 5, 2020, 2024), QString("Glebe не создан или не загружен"));
  QCOMPARE(AboutRegisterText(true, "/data/r.ks", 1250, 2024, 2024),
           QString("Характеристики регистра:\nФайл: /data/r.ks\nКоличество документов: 1250\nПериод наблюдения: 2024"));
  QCOMPARE(AboutRegisterText(true, "/data/r.ks", 7, 2019, 2024),
           QString("Характеристики регистра:\nФайл: /data/r.ks\nКоличество документов: 7\nПериод наблюдения: 2019 - 2024"));
  auto app = start({register_});
  RegisterDocument& doc = *app->context().document;
  // A register without a dataset name shows its file.
  QCOMPARE(doc.aboutName(), QFileInfo(register_).absoluteFilePath());
  QCOMPARE(doc.cardCount(), 0L);
  AboutDialog about(app->frame(), AboutRegisterText(true, doc.aboutName(), doc.cardCount(), 2024, 2024));
  QCOMPARE(about.windowTitle(), QString("Информация о программе"));
  QVERIFY(about.findChild<QLabel*>("registerInfo")->text().contains("Количество документов: 0"));
}

QTEST_MAIN(tst_Program)
#include "program_test.moc"
