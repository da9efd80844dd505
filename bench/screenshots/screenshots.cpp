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
//   11b-card-entry-filled.png  the card entry with a filled card
//   11c-card-entry-second-sheet.png  its second sheet
//   11d-card-entry-yearly-data.png  the yearly data opened under a sheet
//   15b-selections-set.png the selections mode with two selections set
//   17b-demography-table.png  the demography mode, table 1 recalculated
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
//   37-demography-selection.png  the dialog of a new demographic selection
//   40-reg-numbers.png     the start number of "Обновить регистрационные номера"
//   41-table-designer.png  the table designer with a design
//   42-statistics.png      its statistics dialog
//   43-report-settings.png its report settings dialog
//   44-table-result.png    the designed table in the HTML result view
//   45-wide-table.png      the same with seven statistics a cell: wider
//                          than the view, scrolled sideways
//   50-values-grid-stages.png  the values grid of complication stages
//   51-values-grid-drugs.png   the values grid of drug names
//   52-mandatory-statistics.png  the statistics of mandatory fields
//   53-missing-fields.png  the list of missing mandatory fields
//   54-missing-fields-skip.png  the same with the choice to go on
//   55-dictionary-picker.png  the dictionary picker on the insulins
//   56-prolong-question.png   the question of prolonging the register
//   57-find-card.png       "Найти карту...": a surname and a range of birth dates
//   58-find-replace.png    "Найти и заменить..." after a search
//   59-year-correction.png the observation-year correction with the years found
//   60-reports-form.png    the standard reports form, two sections open,
//                          reports 1, 8 and 79 ticked
//   61-report-page.png     the page of those three reports
//   64-card-info.png       the card information output, five indicators
//                          ticked, all cards
//   65-card-page.png       the card documents it writes
//   70-add-to-current.png  the question of adding a selection by AND or OR
//   71-context-name.png    the dialog of a selection's name
// Later windows add their lines here.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QComboBox>
#include <QLineEdit>
#include <QTableWidget>
#include <QTabBar>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTemporaryDir>
#include <cstdio>

#include "analysis/reports_form.h"
#include "analysis/reports_list.h"
#include "com/bstr.h"
#include "document/app_paths.h"
#include "document/load_progress_dialog.h"
#include "exchange/dbf_export_dialog.h"
#include "exchange/demography_merge_dialog.h"
#include "frame/about_dialog.h"
#include "frame/application.h"
#include "frame/main_frame.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_session.h"
#include "region_setup_dialog.h"
#include "schema/schema.h"
#include "server_link/server_session.h"
#include <QLineEdit>

#include "document/reg_numbers_dialog.h"
#include "document/user_dialogs.h"
#include "card_entry/card_dialogs.h"
#include "card_entry/entry_helpers.h"
#include "card_entry/values_grid_view.h"
#include "card_entry/find_card_dialog.h"
#include "card_entry/find_replace_dialog.h"
#include "card_entry/year_correction_dialog.h"
#include "ks_interfaces/ks_record.h"
#include "frame/demography_mode_view.h"
#include "card_entry/card_sheet.h"
#include "card_entry/dictionary_picker_dialog.h"
#include "card_entry/dynamic_grid.h"
#include "card_entry/general_data_grid.h"
#include "card_entry/sheet_window.h"
#include "frame/card_entry_mode_view.h"
#include "frame/hosted_views.h"
#include "frame/indicator_mode_view.h"
#include "frame/settings_dialogs.h"
#include "frame/table_designer_view.h"
#include "frame/card_info_view.h"
#include "analysis/card_info_form.h"
#include <QRadioButton>
#include "analysis/report_settings_dialog.h"
#include "analysis/statistics_dialog.h"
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
  // A page of the HTML view is painted by the engine's process a moment
  // after it is laid out.
  auto* page = w->findChild<QWidget*>(QStringLiteral("htmlView"));
  if (page && page->isVisible()) {
    QEventLoop wait;
    QTimer::singleShot(700, &wait, &QEventLoop::quit);
    wait.exec();
  }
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
  // The card entry with a card typed in: the general data with the values
  // grid at the right showing the sex chosen, and the second sheet.
  frame->runCommand(shell::CommandOfMode(shell::MODE_CARD_ENTRY));
  if (auto* mode = dynamic_cast<shell::CardEntryModeView*>(frame->modes().view(shell::MODE_CARD_ENTRY));
      mode && mode->view() && frame->registerOpen() && mode->view()->cards().currentCard() > 0) {
    card_entry::CardView* view = mode->view();
    card_entry::CardController& cards = view->cards();
    card_entry::CardSheet& general = cards.sheet(0);
    const std::pair<long, const char*> values[] = {
        {1, "Городская поликлиника №3"}, {2, "12345678"},   {6, "Иванова"},   {7, "Мария"},
        {8, "Петровна"},                {9, "Женский"},    {10, "14.03.1961"}, {11, "101000"},
        {12, "123-45-67"},              {16, "ул. Садовая, д. 5, кв. 12"}};
    for (const auto& [code, text] : values) {
      const int row = general.rowOfVariable(code);
      if (row >= 0) general.store(row, QString::fromUtf8(text));
    }
    view->sheets()->switchTo(0);
    if (auto* grid = view->sheets()->currentGrid()) grid->goToRow(general.rowOfVariable(9));
    Save(frame, "11b-card-entry-filled.png");
    if (cards.sheetCount() > 1) {
      card_entry::CardSheet& disease = cards.sheet(1);
      if (int r = disease.rowOfVariable(17); r >= 0) disease.store(r, QStringLiteral("1998"));
      if (int r = disease.rowOfVariable(18); r >= 0) disease.store(r, QStringLiteral("2003"));
      view->tabs()->setCurrentIndex(1);
      Save(frame, "11c-card-entry-second-sheet.png");
      view->tabs()->setCurrentIndex(0);
    }
    // The yearly data of the physical data opened in the host row under its
    // per-year row, with a new record typed in.
    for (int i = 0; i < cards.sheetCount(); ++i) {
      card_entry::CardSheet& sheet = cards.sheet(i);
      int row = -1;
      for (int r = 0; r < sheet.rowCount() && row < 0; ++r)
        if (sheet.row(r).perYear && sheet.row(r).code == 3) row = r;
      if (row < 0) continue;
      view->tabs()->setCurrentIndex(i);
      view->openYearlyData(row);
      card_entry::GeneralDataGrid* grid = view->sheets()->currentGrid();
      card_entry::DynamicRecords& records = grid->dynamicRecords();
      for (int r = 1; r <= records.rowCount(); ++r) {
        if (records.rowName(r) == "Рост (см)") records.setText(r, 0, "164");
        if (records.rowName(r) == "Вес (кг)") records.setText(r, 0, "71");
      }
      Save(frame, "11d-card-entry-yearly-data.png");
      grid->closeYearlyData();
      view->tabs()->setCurrentIndex(0);
      break;
    }
    // The find dialogs over the card view and the year correction with two
    // yearly records of the card outside the range.
    {
      card_entry::FindState state;
      card_entry::FindCardDialog find(*view, state, frame);
      find.indicator(0)->setCurrentIndex(find.indicator(0)->findText("Фамилия"));
      find.value(0)->setEditText("Иванова");
      find.indicator(1)->setCurrentIndex(find.indicator(1)->findText("Дата рождения"));
      find.from(1)->setText("01.01.1950");
      find.to(1)->setText("31.12.1970");
      find.show();
      Save(&find, "57-find-card.png");
      find.hide();
      card_entry::FindReplaceDialog replace(*view, state, nullptr, frame);
      replace.indicator()->setCurrentIndex(replace.indicator()->findText("Фамилия"));
      replace.findEdit()->setText("Иванова");
      replace.replaceEdit()->setText("Иванова-Петрова");
      replace.show();
      replace.findButton()->click();
      Save(&replace, "58-find-replace.png");
      replace.hide();
    }
    {
      IKSDataset* ds = app.context().document->dataset();
      ComPtr<IKSMatrix> years;
      ComPtr<IKSVariable> link;
      ds->GetMatrix(2, years.Put());
      ComPtr<IKSMatrix> patients;
      ds->GetMatrix(1, patients.Put());
      patients->GetVariable(25, link.Put());
      for (com::LONG year : {1990, 2031}) {
        ComPtr<IKSRecord> r;
        years->CreateRecord(r.Put());
        r->SetData(1, _variant_t(year, VT_I4));
        link->SetVectorRecord(cards.currentCard(), r.Get());
      }
      card_entry::YearCorrectionDialog years_(ds, prompt, QDateTime::currentDateTime(),
                                             work.filePath("ChangeDate.log"), frame);
      years_.show();
      years_.findButton()->click();
      if (years_.grid()->rowCount() > 0) {
        years_.grid()->setCurrentCell(0, 0);
        if (QComboBox* combo = years_.editReplacement(0)) combo->setCurrentText("2020");
      }
      Save(&years_, "59-year-correction.png");
      years_.hide();
    }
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

  // The demography mode with table 1 recalculated from a total, and the
  // dialog of a new demographic selection with a district ticked.
  frame->runCommand(shell::CommandOfMode(shell::MODE_DEMOGRAPHY));
  if (auto* view = dynamic_cast<shell::DemographyModeView*>(frame->modes().view(shell::MODE_DEMOGRAPHY));
      view && frame->registerOpen()) {
    analysis::DemographyController& demography = view->form()->controller();
    demography.editValue(2, "2500");
    demography.recalcConstants();
    Save(frame, "17b-demography-table.png");
    // A register built without the dictionaries dataset has no districts:
    // two are added for the picture.
    IKSDataset* dataset = app.context().document->dataset();
    ComPtr<IKSMatrix> cards;
    ComPtr<IKSVariable> districts;
    com::LONG districtCount = 0;
    if (dataset->GetMatrix(1, cards.Put()) == S_OK && cards->GetVariable(15, districts.Put()) == S_OK &&
        districts->GetValuesCount(&districtCount) == S_OK && districtCount == 0) {
      com::LONG code = 0;
      districts->AddValue(_variant_t(u"Центральный"), &code);
      districts->AddValue(_variant_t(u"Северный"), &code);
    }
    analysis::PopulationSelectionDialog selection(dataset, app.context().settings.fontSize, frame);
    const indicators::IndicatorTree& stree = selection.tree()->tree();
    for (int r = 0; r < stree.rowCount(); ++r) {
      IKSVariable* v = stree.item(r).variable();
      com::LONG code = 0;
      if (v && v->GetCode(&code) == S_OK && code == 15 && !stree.children(r).empty()) {
        selection.tree()->expandRow(r);
        selection.tree()->toggleCheck(stree.children(r).front());
      }
    }
    selection.show();
    Save(&selection, "37-demography-selection.png");
  }

  // The table designer: sex and diagnosis type on the rows, the reason of
  // deregistration on the columns, the diagnosis year in the cells; its
  // dialogs; the table it makes.
  if (frame->registerOpen() && frame->switchMode(shell::MODE_TABLES)) {
    if (auto* view = dynamic_cast<shell::TableDesignerView*>(frame->modes().view(shell::MODE_TABLES))) {
      analysis::TableDesignerForm* form = view->form();
      indicators::IndicatorTreeView* chooser = form->chooser();
      const indicators::IndicatorTree& tree = chooser->tree();
      auto place = [&](com::LONG matrix, com::LONG code, int axis) {
        for (int r = 0; r < tree.rowCount(); ++r) {
          IKSVariable* v = tree.item(r).kind == indicators::ITEM_INDICATOR ? tree.item(r).variable() : nullptr;
          ComPtr<IKSMatrix> m;
          com::LONG c = 0, mc = 0;
          if (!v || v->GetCode(&c) != S_OK || c != code || v->GetParent(m.Put()) != S_OK || m->GetCode(&mc) != S_OK ||
              mc != matrix)
            continue;
          chooser->selectRow(r);
          form->addToAxis(axis);
          return;
        }
      };
      place(1, 9, analysis::AXIS_ROWS);
      place(8, 2, analysis::AXIS_ROWS);
      place(1, 20, analysis::AXIS_COLUMNS);
      place(1, 17, analysis::AXIS_CELLS);
      chooser->selectRow(tree.children(-1).front());
      Save(frame, "41-table-designer.png");
      {
        analysis::StatisticsDialog statistics(form->statisticsButton(), STAT_AVER | STAT_MAX, 2, frame);
        statistics.show();
        Save(&statistics, "42-statistics.png");
        analysis::ReportSettingsDialog reportSettings(form->designer().settingsInput(), frame);
        reportSettings.show();
        Save(&reportSettings, "43-report-settings.png");
      }
      form->designer().setStatistics(STAT_AVER | STAT_MAX);
      if (form->execute()) Save(frame, "44-table-result.png");
      frame->returnToView(shell::MODE_TABLES);
      // Seven statistics a cell: a table wider than the view, which scrolls
      // sideways.
      form->designer().setStatistics(STAT_COUNT | STAT_WITH_DATA | STAT_AVER | STAT_MIN | STAT_MAX |
                                     STAT_SKO_SELECTIVE | STAT_CONFIDENCE1);
      if (form->execute()) Save(frame, "45-wide-table.png");
      frame->returnToView(shell::MODE_TABLES);
    }
  }

  // The card information output: the surname, sex and birth date of the
  // cards, the diabetes type and the weight of their yearly records, all
  // cards, one row per card; and the page it writes.
  if (frame->registerOpen() && frame->switchMode(shell::MODE_CARD_INFO)) {
    if (auto* view = dynamic_cast<shell::CardInfoModeView*>(frame->modes().view(shell::MODE_CARD_INFO))) {
      analysis::CardInfoForm* form = view->form();
      indicators::IndicatorTreeView* list = form->indicatorList();
      const indicators::IndicatorTree& tree = list->tree();
      auto tick = [&](com::LONG matrix, com::LONG code) {
        for (int r = 0; r < tree.rowCount(); ++r) {
          IKSVariable* v = tree.item(r).kind == indicators::ITEM_INDICATOR ? tree.item(r).variable() : nullptr;
          ComPtr<IKSMatrix> m;
          com::LONG c = 0, mc = 0;
          if (!v || v->GetCode(&c) != S_OK || c != code || v->GetParent(m.Put()) != S_OK || m->GetCode(&mc) != S_OK ||
              mc != matrix)
            continue;
          for (int p = tree.row(r).parent; p >= 0; p = tree.row(p).parent) list->expandRow(p);
          list->toggleCheck(r);
          return;
        }
      };
      tick(1, 6);
      tick(1, 9);
      tick(1, 10);
      tick(8, 2);
      tick(4, 3);
      form->scopeRadio(analysis::SCOPE_ALL)->click();
      Save(frame, "64-card-info.png");
      if (!form->execute().isEmpty()) Save(frame, "65-card-page.png");
      frame->returnToView(shell::MODE_CARD_INFO);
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

  if (frame->registerOpen() && frame->switchMode(shell::MODE_REPORTS)) {
    if (auto* form = frame->findChild<analysis::ReportsForm*>("reportsForm")) {
      analysis::ReportsListModel& ticks = form->list()->ticks();
      ticks.toggleItem(0);   // section 1: reports 1-20 in rows 1-20
      ticks.toggleItem(1);   // report 1
      ticks.toggleItem(8);   // report 8
      ticks.toggleItem(32);  // section 13: reports 78-91 from row 33
      ticks.toggleItem(34);  // report 79
      form->list()->refresh();
      Save(frame, "60-reports-form.png");
      form->controller().buildReports(ticks.ticks());
      Save(frame, "61-report-page.png");
    }
  }

  // The selections mode with two selections set, joined by OR, and its two
  // small dialogs.
  if (frame->registerOpen() && frame->switchMode(shell::MODE_SELECTIONS)) {
    using Hosted = shell::HostedModeView<analysis::SelectionsForm>;
    if (auto* view = dynamic_cast<Hosted*>(frame->modes().view(shell::MODE_SELECTIONS))) {
      analysis::SelectionsForm& form = view->view();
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
      analysis::AddToCurrentDialog andOr(frame, form.list()->findChild<QPushButton*>("set"));
      andOr.show();
      Save(&andOr, "70-add-to-current.png");
      andOr.hide();
      analysis::ContextNameDialog rename(frame, "Пол(Мужской)", "Пол(Мужской)");
      rename.show();
      Save(&rename, "71-context-name.png");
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
    // Card entry: the values grid (a complication's stages with one ticked,
    // the tablets of one type) and the text dialogs of the card rules.
    IKSDataset* ds = app.context().document->dataset();
    ComPtr<IKSMatrix> complications, tablets;
    ds->GetMatrix(13, complications.Put());
    ds->GetMatrix(14, tablets.Put());
    ComPtr<IKSVariable> stage, drug, drugType;
    complications->GetVariable(3, stage.Put());
    tablets->GetVariable(3, drug.Put());
    tablets->GetVariable(2, drugType.Put());
    card_entry::ValuesGridView values;
    values.resize(260, 330);
    values.show();
    values.showValues(stage.Get(), 3, false, "Диабетическая нефропатия", ds);
    values.checkValue("стадия протеинурии", true);
    Save(&values, "50-values-grid-stages.png");
    com::LONG typeCode = 0;
    _variant_t firstType;
    drugType->GetFirstValue(&typeCode, &firstType, nullptr);
    values.showValues(drug.Get(), 4, false, card_entry::ValueText(firstType), ds);
    Save(&values, "51-values-grid-drugs.png");
    values.hide();
    const QString missing = " Фамилия\n Имя\n Отчество\n Район (округ)\n";
    card_entry::CardTextDialog stat(card_entry::TextDialogKind::MandatoryStatistics,
                                    " Заполните обязательные показатели.\n\n Фамилия 3 17 \n Дата рождения 17 \n");
    stat.show();
    Save(&stat, "52-mandatory-statistics.png");
    stat.hide();
    card_entry::CardTextDialog fields(card_entry::TextDialogKind::MissingFields, missing);
    fields.show();
    Save(&fields, "53-missing-fields.png");
    fields.hide();
    card_entry::CardTextDialog skip(card_entry::TextDialogKind::MissingFieldsSkip, missing);
    skip.show();
    Save(&skip, "54-missing-fields-skip.png");
    skip.hide();
    // The dictionary picker on the insulins with a name chosen, and the
    // prolongation's question.
    ComPtr<IKSMatrix> insulins;
    ds->GetMatrix(15, insulins.Put());
    card_entry::DictionaryPicker picker;
    if (picker.setMatrix(insulins.Get())) {
      card_entry::DictionaryPickerDialog pick(picker, 0);
      pick.show();
      for (int i = 0; i < pick.valueList()->count(); ++i)
        if (pick.valueList()->item(i)->text() == "Новорапид Пенфилл 3 мл") pick.valueList()->setCurrentRow(i);
      Save(&pick, "55-dictionary-picker.png");
      pick.reject();
    }
    QMessageBox question(QMessageBox::Question, toolkit::promptTitle(),
                         "Сейчас будет произведена пролонгация данных c 2023 года на 2024 год. Продолжить?",
                         QMessageBox::NoButton, frame);
    question.addButton("ОК", QMessageBox::AcceptRole);
    question.addButton("Отмена", QMessageBox::RejectRole);
    question.show();
    Save(&question, "56-prolong-question.png");
    question.hide();
  }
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
