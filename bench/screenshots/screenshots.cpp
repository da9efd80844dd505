// vantrel_screenshots: renders every window of the program into PNG files,
// offscreen, for review.
//
//   vantrel_screenshots <output folder> [register.ks | --schema]
//
// With a register it is opened as the program opens a register named on
// the command line; with "--schema" a new standard register is built in a
// temporary folder first; with neither the program starts empty (the modes
// then refuse, as they do for a user). The user's settings are not touched:
// the tool keeps its settings in a temporary folder. One PNG per window:
//   01-start.png           main window with the start view
//   02-progress.png        main window while a long operation runs
//   03-menu-<name>.png     each menu of the menu bar, opened
//   1x-mode-<n>.png        main window in each of the seven modes
//   20-web.png             the HTML result view with a sample page
//   21-about.png           the about box
//   22-load-progress.png   the load progress dialog
//   23-folder-chooser.png  the folder chooser
//   24-message.png         a message box of the prompt service
//   25-print-setup.png     the page set-up of "Настройка печати..."
//   26-login.png           the login dialog
//   27-users.png           the users dialog
//   28-user-properties.png the user-properties dialog
//   29-settings.png        the settings dialog "Установки"
//   30-period.png          the observation-period dialog
//   31-range.png           the value-range dialog
//   32-brindle.png         the regional settings program (brindle) loaded
//   33-brindle-restricted.png  brindle restricted to two subjects
//   36-dbf-export.png      the dBase export dialog, two rows checked
//   40-reg-numbers.png     the start number of "Обновить регистрационные номера"
// Later windows add their lines here.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTemporaryDir>
#include <cstdio>

#include "com/bstr.h"
#include "document/app_paths.h"
#include "document/load_progress_dialog.h"
#include "exchange/dbf_export_dialog.h"
#include "exchange/demography_merge_dialog.h"
#include "frame/about_dialog.h"
#include "frame/application.h"
#include "frame/main_frame.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_session.h"
#include "region_setup_dialog.h"
#include "schema/schema.h"
#include "server_link/server_session.h"
#include <QLineEdit>

#include "document/reg_numbers_dialog.h"
#include "document/user_dialogs.h"
#include "frame/hosted_views.h"
#include "frame/indicator_mode_view.h"
#include "frame/settings_dialogs.h"
#include "indicators/dict_form.h"
#include "indicators/values_dict.h"
#include "ks_interfaces/ks_variable.h"
#include "server_link/status_codes.h"
#include "toolkit/folder_chooser.h"
#include "toolkit/prompt_service.h"

namespace {

QString g_out;
int g_written = 0;

void Save(QWidget* w, const QString& name) {
  QApplication::processEvents();
  const QString path = QDir(g_out).filePath(name);
  if (w->grab().save(path)) {
    std::printf("%s\n", qPrintable(path));
    ++g_written;
  } else {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
  }
}

bool BuildSchemaRegister(const QString& path) {
  ComPtr<IKSSession> session;
  if (FAILED(shell::CreateServerSession(shell::kServerLibrary, session.Put()))) return false;
  ComPtr<IKSDataset> dataset;
  if (session->AddDataset(nullptr, dataset.Put()) != S_OK) return false;
  schema::BuildStandardSchema(dataset.Get(), nullptr, nullptr);
  _bstr_t name(std::u16string_view(reinterpret_cast<const char16_t*>(path.utf16()), path.size()));
  HRESULT hr = dataset->Save(name.GetBSTR());
  session->RemoveDataset(dataset.Get());
  return hr == S_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  QStringList args = QApplication::arguments().mid(1);
  if (args.isEmpty()) {
    std::fprintf(stderr, "usage: vantrel_screenshots <output folder> [register.ks | --schema]\n");
    return 2;
  }
  g_out = args.takeFirst();
  QDir().mkpath(g_out);
  QTemporaryDir work;
  QString registerPath;
  if (!args.isEmpty() && args.first() == "--schema") {
    registerPath = work.filePath("Новый регистр.ks");
    if (!BuildSchemaRegister(registerPath)) {
      std::fprintf(stderr, "cannot build a register\n");
      return 1;
    }
  } else if (!args.isEmpty()) {
    registerPath = args.first();
  }

  toolkit::ScriptedPrompt prompt;
  shell::RecordingLauncher launcher;
  QSettings settings(work.filePath("Glebe.conf"), QSettings::IniFormat);
  shell::Application app(prompt, launcher, settings, work.filePath("ДАННЫЕ"));
  if (std::optional<int> code = app.start(registerPath.isEmpty() ? QStringList() : QStringList{registerPath})) {
    for (const QString& m : prompt.messageTexts()) std::fprintf(stderr, "%s\n", qPrintable(m));
    return *code;
  }
  shell::MainFrame* frame = app.frame();
  frame->resize(900, 620);
  Save(frame, "01-start.png");

  frame->setProgressRange(0, 1000);
  frame->showStatus(shell::STATUS_PF_CALC_REPORT);
  for (int i = 0; i < 420; ++i) frame->stepProgress();
  frame->status().progress().pump();
  Save(frame, "02-progress.png");
  frame->showStatus(shell::STATUS_READY);

  frame->refreshCommands();
  for (QMenu* menu : frame->menuBar()->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (!menu->objectName().startsWith("menu_")) continue;
    menu->popup(frame->mapToGlobal(QPoint(0, 0)));
    Save(menu, "03-" + menu->objectName().replace('_', '-') + ".png");
    menu->hide();
  }

  for (int mode = shell::MODE_CARD_ENTRY; mode <= shell::MODE_DEMOGRAPHY; ++mode) {
    frame->runCommand(shell::CommandOfMode(mode));
    if (frame->modes().currentMode() == mode) Save(frame, QString("1%1-mode-%1.png").arg(mode));
  }
  // The indicator editing mode with an indicator shown, its value
  // dictionary dialog, and a tree of the selection builder with a check.
  frame->runCommand(shell::CommandOfMode(shell::MODE_INDICATORS));
  if (auto* view = dynamic_cast<shell::IndicatorModeView*>(frame->modes().view(shell::MODE_INDICATORS));
      view && frame->registerOpen()) {
    indicators::DictForm* form = view->form();
    indicators::IndicatorTreeView* list = form->indicatorList();
    const indicators::IndicatorTree& tree = list->tree();
    for (int r = 0; r < tree.rowCount(); ++r) {
      IKSVariable* v = tree.item(r).variable();
      com::LONG code = 0;
      if (v && v->GetCode(&code) == S_OK && code == 9 && tree.row(r).parent >= 0) {
        list->expandRow(tree.row(r).parent);
        list->selectRow(r);
        form->showIndicator();
        break;
      }
    }
    Save(frame, "12b-indicators-selected.png");
    {
      indicators::ValuesDictDialog values(prompt, form->selectedVariable(), form->nameText(), 0, frame);
      values.show();
      Save(&values, "34-values-dictionary.png");
    }
    indicators::IndicatorTreeView builder;
    builder.setOwner(nullptr, indicators::TREE_MODE_SELECTION_BUILDER);
    builder.setOptions(indicators::kOptionsSelectionBuilder);
    builder.setHeaderText("Показатели");
    builder.resize(420, 480);
    builder.fill(app.context().document->dataset());
    const indicators::IndicatorTree& btree = builder.tree();
    int sheet = btree.children(btree.children(-1).front()).front();
    builder.expandRow(sheet);
    int sex = -1;
    for (int r : btree.children(sheet)) {
      IKSVariable* v = btree.item(r).variable();
      com::LONG code = 0;
      if (v && v->GetCode(&code) == S_OK && code == 9) sex = r;
    }
    if (sex >= 0) {
      builder.expandRow(sex);
      builder.toggleCheck(btree.children(sex)[1]);
      builder.selectRow(btree.children(sex)[1]);
    }
    builder.show();
    Save(&builder, "35-tree-selection-builder.png");
    {
      // The dBase export dialog with one card indicator and one section checked.
      struct NoHost : import_export::DbfExportHost {
        void Status(const std::u16string&) override {}
        void StatusAborted() override {}
        void SetRange(int, int) override {}
        void Step() override {}
        bool Aborted() override { return false; }
        void ShowMessage(const std::u16string&) override {}
      } host;
      exchange_ui::DbfExportDialog dbf(app.context().document->dataset(), host, prompt, "/home/user/Экспорт/", 0,
                                       frame);
      const indicators::IndicatorTree& dtree = dbf.tree()->tree();
      const std::vector<int>& rows = dtree.children(dtree.children(-1).front());
      if (rows.size() > 3) dbf.tree()->toggleCheck(rows[2]);
      for (int r : rows)
        if (dtree.row(r).blue) {
          dbf.tree()->toggleCheck(r);
          break;
        }
      dbf.show();
      Save(&dbf, "36-dbf-export.png");
    }
  }

  if (frame->registerOpen() && frame->switchMode(shell::MODE_REPORTS)) {
    frame->showHtml(
        "<p class=\"clsTableHead\">Распределение больных по типу диабета</p>"
        "<table class=\"clsReportTable\">"
        "<tr><td class=\"clsVarName\">Тип диабета</td><td class=\"clsValNameCol\">Абс.</td>"
        "<td class=\"clsValNameCol\">%</td></tr>"
        "<tr><td class=\"clsValNameRow\">1 тип</td><td class=\"clsDataName\">1 204</td>"
        "<td class=\"clsDataName\">9,8</td></tr>"
        "<tr><td class=\"clsValNameRow\">2 тип</td><td class=\"clsDataName\">11 067</td>"
        "<td class=\"clsDataName\">90,2</td></tr>"
        "<tr><td class=\"clsTotalName\">Всего</td><td class=\"clsDataName\">12 271</td>"
        "<td class=\"clsDataName\">100,0</td></tr></table>");
    Save(frame, "20-web.png");
  }

  // The selections mode with two selections set, joined by OR, and its two
  // small dialogs.
  if (frame->registerOpen() && frame->switchMode(shell::MODE_SELECTIONS)) {
    using Hosted = shell::HostedModeView<shell::SelectionsForm>;
    if (auto* view = dynamic_cast<Hosted*>(frame->modes().view(shell::MODE_SELECTIONS))) {
      shell::SelectionsForm& form = view->view();
      form.askAndOr = [] { return 2; };
      indicators::IndicatorTreeView* conditions = form.builder()->conditions();
      const indicators::IndicatorTree& ctree = conditions->tree();
      ComPtr<IKSMatrix> patients;
      ComPtr<IKSVariable> sex;
      app.context().document->dataset()->GetMatrix(1, patients.Put());
      if (patients) patients->GetVariable(9, sex.Put());
      auto tickSex = [&](com::LONG value) {
        for (int r = 0; r < ctree.rowCount(); ++r) {
          if (!sex || ctree.item(r).variable() != sex.Get() || ctree.item(r).kind != indicators::ITEM_INDICATOR)
            continue;
          conditions->expandRow(ctree.row(r).parent);
          conditions->expandRow(r);
          for (int c : ctree.children(r))
            if (ctree.item(c).code() == value) conditions->toggleCheck(c);
        }
      };
      tickSex(1);
      form.builder()->controller().apply();
      form.builder()->controller().clear();
      tickSex(2);
      form.builder()->controller().apply();
      form.list()->refresh();
      Save(frame, "15b-selections-set.png");
      form.askAndOr = nullptr;
      shell::AddToCurrentDialog andOr(frame, form.list()->findChild<QPushButton*>("set"));
      andOr.show();
      Save(&andOr, "37-add-to-current.png");
      andOr.hide();
      shell::ContextNameDialog rename(frame, "Пол(Мужской)", "Пол(Мужской)");
      rename.show();
      Save(&rename, "38-context-name.png");
      rename.hide();
    }
  }

  {  // dialogs owned by the main window: gone before it
  shell::AboutDialog about(frame, shell::AboutRegisterText(frame->registerOpen(),
                                                           app.context().document->aboutName(),
                                                           app.context().document->cardCount(),
                                                           app.context().periodStart, app.context().periodEnd));
  about.show();
  Save(&about, "21-about.png");
  about.hide();

  shell::LoadProgressDialog load(frame);
  load.start();
  load.ShowStatus(1);
  load.SetRange(100);
  for (int i = 0; i < 65; ++i) load.Step();
  Save(&load, "22-load-progress.png");
  load.hide();

  QDir().mkpath(work.filePath("dbf"));
  QFile(work.filePath("dbf/PATIENTS.DBF")).open(QIODevice::WriteOnly);
  toolkit::FolderChooser chooser(frame, "Импорт из dBase III", "Выберите папку с таблицами регистра",
                                 work.filePath("dbf"), "*.dbf");
  chooser.show();
  chooser.selectFolder(work.filePath("dbf"));
  Save(&chooser, "23-folder-chooser.png");
  chooser.hide();

  auto box = toolkit::MakeMessageBox(frame, "Glebe не создан или не загружен.", toolkit::MessageKind::Information);
  box->show();
  Save(box.get(), "24-message.png");
  box->hide();

  std::unique_ptr<QDialog> pageSetup = frame->makePrintSetupDialog();
  pageSetup->show();
  Save(pageSetup.get(), "25-print-setup.png");
  pageSetup->hide();

  shell::LoginDialog login;
  login.nameEdit()->setText("Admin");
  login.passwordEdit()->setText("secret");
  login.show();
  Save(&login, "26-login.png");
  login.hide();

  shell::UsersDialog users({{"Admin", "x", 0}, {"Врач", "y", 0x12}}, prompt);
  users.show();
  Save(&users, "27-users.png");
  users.hide();
  shell::UserPropertiesDialog props(users.controller(), 1, prompt);
  props.show();
  Save(&props, "28-user-properties.png");
  props.hide();

  shell::SettingsDialog settingsDialog(app.context());
  settingsDialog.show();
  Save(&settingsDialog, "29-settings.png");
  settingsDialog.hide();

  shell::ObservationPeriodDialog period(app.context());
  period.show();
  Save(&period, "30-period.png");
  period.hide();

  {
    shell::DemographyMergeChoice choice;
    shell::DemographyMergeDialog demography(choice);
    demography.show();
    Save(&demography, "31a-demography-merge.png");
    demography.hide();
  }

  shell::ValueRangeDialog range(QPoint(100, 100));
  range.fromEdit()->setText("18");
  range.toEdit()->setText("65");
  range.show();
  Save(&range, "31-range.png");
  range.hide();

  shell::RegNumbersDialog regNumbers(frame);
  regNumbers.show();
  Save(&regNumbers, "40-reg-numbers.png");
  regNumbers.hide();
  {
    // The regional settings program on the country-wide dataset beside the
    // program, restricted to two subjects.
    toolkit::ScriptedPrompt brindlePrompt;
    QTemporaryDir brindleDir;
    brindle::RegionSetupDialog brindle(brindlePrompt, shell::GetExeFolder() + "BasicHelpers.ks",
                                       brindleDir.filePath("Helpers.ks"));
    brindle.show();
    brindle.start();
    Save(&brindle, "32-brindle.png");
    QListWidget* subjects = brindle.listWidget(brindle::ListKind::Subjects);
    for (int i = 0; i < subjects->count(); ++i)
      if (subjects->item(i)->text() == "Алтайский край" || subjects->item(i)->text() == "Краснодарский край")
        subjects->item(i)->setSelected(true);
    brindle.setButton(brindle::ListKind::Subjects)->click();
    Save(&brindle, "33-brindle-restricted.png");
    for (const auto& m : brindlePrompt.messages) std::fprintf(stderr, "brindle message: %s\n", qPrintable(m.text));
  }
  }

  for (const QString& m : prompt.messageTexts()) std::fprintf(stderr, "message: %s\n", qPrintable(m));
  app.shutDown();
  std::fprintf(stderr, "%d windows written to %s\n", g_written, qPrintable(g_out));
  return 0;
}
