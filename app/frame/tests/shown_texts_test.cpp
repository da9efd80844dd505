// What the forms show of the register and of the user, through the real
// main window on a generated register:
//   - names of selections, indicators and demographic tables, dictionary
//     values and card values that look like HTML are shown exactly as they
//     were typed, in every label, tool tip and message box that shows them;
//   - the reports form, the table designer and the card information form
//     name the same selection, the one in force (the designer and the card
//     information count it alike), after a selection joined by AND, one
//     joined by OR, a demographic selection set for the calculations, its
//     rename, a cleared combination and a period changed while the reports
//     form was shown; the card information writes exactly the cards it
//     counts.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <deque>
#include <map>

#include "analysis/card_info_form.h"
#include "analysis/demography_form.h"
#include "analysis/reports_form.h"
#include "analysis/selections_form.h"
#include "analysis/table_designer_form.h"
#include "analysis/web_view.h"
#include "card_entry/card_controller.h"
#include "card_entry/card_view.h"
#include "card_entry/dictionary_picker.h"
#include "card_entry/dynamic_grid.h"
#include "card_entry/dictionary_picker_dialog.h"
#include "card_entry/entry_helpers.h"
#include "card_entry/general_data_grid.h"
#include "card_entry/sheet_window.h"
#include "card_entry/values_grid_view.h"
#include "card_entry/year_correction.h"
#include "card_entry/year_correction_dialog.h"
#include "document/register_document.h"
#include "frame/about_dialog.h"
#include "frame/application.h"
#include "frame/card_entry_mode_view.h"
#include "frame/card_info_view.h"
#include "frame/demography_mode_view.h"
#include "frame/hosted_views.h"
#include "frame/main_frame.h"
#include "frame/settings_dialogs.h"
#include "frame/table_designer_view.h"
#include "generated_register.h"
#include "program_fixture.h"
#include "indicators/indicator_tree.h"
#include "indicators/indicator_tree_view.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/register_codes.h"
#include "server_link/status_codes.h"
#include "toolkit/prompt_service.h"

using namespace shell;
using namespace RegisterCodes;

namespace {

constexpr long kCards = 300;

// What a text shows in a widget of the given format: Qt takes an AutoText
// (a tool tip's, a message box's by default) for HTML when it looks like
// HTML.
QString Shown(const QString& text, Qt::TextFormat format) {
  const bool rich = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
  if (!rich) return text;
  QTextDocument doc;
  doc.setHtml(text);
  return doc.toPlainText();
}
QString Shown(const QLabel* label) { return label ? Shown(label->text(), label->textFormat()) : QString("(no label)"); }
QString ShownTip(const QVariant& tip) { return Shown(tip.toString(), Qt::AutoText); }

ComPtr<IKSVariable> Variable(IKSDataset* ds, LONG matrix, LONG code) {
  ComPtr<IKSMatrix> m;
  ds->GetMatrix(matrix, m.Put());
  ComPtr<IKSVariable> v;
  if (m) m->GetVariable(code, v.Put());
  return v;
}

LONG LongOf(IKSVariable* v, LONG record) {
  _variant_t value;
  if (!v || v->GetData(record, &value) != S_OK || value.vt != VT_I4) return 0;
  return value.lVal;
}

// The value row with `text` under indicator `code` of a tree, or -1.
int ValueRow(const indicators::IndicatorTree& tree, LONG code, const QString& text) {
  for (int r = 0; r < tree.rowCount(); ++r) {
    IKSVariable* v = tree.item(r).kind == indicators::ITEM_INDICATOR ? tree.item(r).variable() : nullptr;
    LONG c = 0;
    if (!v || v->GetCode(&c) != S_OK || c != code) continue;
    for (int child : tree.children(r))
      if (tree.row(child).text == text) return child;
  }
  return -1;
}

// The cell of a model showing `text` (DisplayRole) in `column` (-1: any),
// or invalid.
QModelIndex IndexShowing(const QAbstractItemModel* model, const QString& text, int column = -1) {
  for (int r = 0; r < model->rowCount(); ++r)
    for (int c = 0; c < model->columnCount(); ++c)
      if ((column < 0 || c == column) && model->index(r, c).data().toString() == text) return model->index(r, c);
  return {};
}

// The demographic selection of the district value `text`, built by the
// selection dialog of the demography mode.
analysis::PopulationSelection DistrictSelection(IKSDataset* ds, const QString& text) {
  analysis::PopulationSelectionDialog dialog(ds, 0);
  const int row = ValueRow(dialog.tree()->tree(), PAT_DISTRICT, text);
  if (row < 0) return {};
  dialog.tree()->toggleCheck(row);
  dialog.accept();
  return dialog.selection();
}

}  // namespace

class tst_ShownTexts : public QObject, ProgramFixture {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void userTextsShowAsTyped_data();
  void userTextsShowAsTyped();
  void everyFormNamesTheSelectionInForce();

 private:
  std::unique_ptr<Application> start() { return startProgram(); }
};

void tst_ShownTexts::initTestCase() {
  QVERIFY(generateRegister(kCards, 11));
}

void tst_ShownTexts::init() {
  QVERIFY(prepareFolder());
}

void tst_ShownTexts::cleanup() { settings_.reset(); }

void tst_ShownTexts::userTextsShowAsTyped_data() {
  QTest::addColumn<QString>("text");
  QTest::newRow("picture") << QStringLiteral("<img src=http://127.0.0.1:1/y>");
  QTest::newRow("bold and ampersand") << QStringLiteral("<b>x</b> & y");
}

// One table of every place that shows a text of the register or of the
// user: the selection captions of the three analysis forms, the patient's
// name over the card, an indicator's name and a dictionary value in the
// card's grids, the dictionary picker, the year correction, the about box,
// the status line, the message boxes and the rename dialog of a selection.
void tst_ShownTexts::userTextsShowAsTyped() {
  QFETCH(QString, text);
  auto app = start();
  MainFrame* frame = app->frame();
  IKSDataset* ds = app->context().document->dataset();
  QVERIFY(ds);

  // The user's texts in the register: card 1's surname and district, the
  // name of an indicator of the card and of a yearly one, an insulin name,
  // and a selection.
  ComPtr<IKSVariable> surname = Variable(ds, MATRIX_PATIENTS, PAT_SURNAME);
  ComPtr<IKSVariable> district = Variable(ds, MATRIX_PATIENTS, PAT_DISTRICT);
  QCOMPARE(surname->SetDataByValue(1, ks_client::Text(text.toStdU16String())), S_OK);
  QVERIFY(LongOf(district.Get(), 1) > 0);
  QCOMPARE(district->SetValue(LongOf(district.Get(), 1), ks_client::Text(text.toStdU16String())), S_OK);
  QCOMPARE(Variable(ds, MATRIX_PATIENTS, PAT_PHONE)->SetName(ks_client::Bstr(text.toStdU16String())), S_OK);
  QCOMPARE(Variable(ds, 4, PHYSICAL_HEIGHT)->SetName(ks_client::Bstr(text.toStdU16String())), S_OK);
  ComPtr<IKSMatrix> patients;
  QCOMPARE(ds->GetMatrix(MATRIX_PATIENTS, patients.Put()), S_OK);
  ComPtr<IKSContextManager> contexts;
  QCOMPARE(patients->GetContextManager(contexts.Put()), S_OK);
  LONG selection = 0, records = 0;
  QCOMPARE(contexts->AddContext(&selection, ks_client::Bstr(text.toStdU16String()), ks_client::Bstr(u"@9{2}"),
                                &records),
           S_OK);

  // The selection joins the combination in the selections mode, and the
  // demographic selection of card 1's district is set for the calculations.
  frame->runCommand(ID_MODE_SELECTIONS);
  auto* selections = dynamic_cast<HostedModeView<analysis::SelectionsForm>*>(frame->modes().view(MODE_SELECTIONS));
  QVERIFY(selections);
  analysis::SelectionListPane* list = selections->view().list();
  const int row = [&] {
    const indicators::IndicatorTree& t = list->contexts()->tree();
    for (int r : t.children(-1))
      if (t.row(r).text == text) return r;
    return -1;
  }();
  QVERIFY(row >= 0);
  list->contexts()->selectRow(row);
  list->treeFocused(list->contexts());
  list->controller().addSelected(1);
  frame->runCommand(ID_MODE_DEMOGRAPHY);
  auto* demography = dynamic_cast<DemographyModeView*>(frame->modes().view(MODE_DEMOGRAPHY));
  QVERIFY(demography);
  analysis::DemographyController& tables = demography->form()->controller();
  tables.askSelection = [ds, text] { return std::optional(DistrictSelection(ds, text)); };
  tables.addTable();
  tables.setForCalculations();
  const QString demographic = QStringLiteral("Район (округ)(") + text + ")";
  const QString caption = QStringLiteral("Выборка: ") + text + " (И) " + demographic;

  struct Case {
    const char* place;
    QString shown;
    QString expected;
  };
  std::vector<Case> cases;

  frame->runCommand(ID_MODE_REPORTS);
  auto* reports = frame->findChild<analysis::ReportsForm*>();
  QVERIFY(reports);
  cases.push_back({"reports form: selection caption", Shown(reports->findChild<QLabel*>("selectionCaption")), caption});

  frame->runCommand(ID_MODE_TABLES);
  auto* designer = dynamic_cast<TableDesignerView*>(frame->modes().view(MODE_TABLES));
  QVERIFY(designer);
  cases.push_back({"table designer: selection caption", Shown(designer->form()->selectionLabel()), caption});

  frame->runCommand(ID_MODE_CARD_INFO);
  auto* cardInfo = dynamic_cast<CardInfoModeView*>(frame->modes().view(MODE_CARD_INFO));
  QVERIFY(cardInfo);
  cases.push_back({"card information: selection caption", Shown(cardInfo->form()->selectionLabel()), caption});

  frame->runCommand(ID_MODE_DEMOGRAPHY);
  cases.push_back({"demography: the table's name", demography->form()->model()->index(0, 2).data().toString(),
                   demographic});

  frame->runCommand(ID_MODE_CARD_ENTRY);
  auto* cardEntry = dynamic_cast<CardEntryModeView*>(frame->modes().view(MODE_CARD_ENTRY));
  QVERIFY(cardEntry && cardEntry->view());
  card_entry::CardView* card = cardEntry->view();
  QCOMPARE(card->cards().currentCard(), 1L);
  QVERIFY2(card->patient()->text().contains(text), qPrintable(card->patient()->text()));
  cases.push_back({"card: patient's name", Shown(card->patient()), card->patient()->text()});
  const QModelIndex phone = IndexShowing(card->sheets()->currentGrid()->model(), text, 1);
  cases.push_back({"card: indicator name tool tip", ShownTip(phone.data(Qt::ToolTipRole)), text});
  card->values()->showValues(surname.Get(), 0, false, {}, ds);
  const QModelIndex value = IndexShowing(card->values()->model(), text);
  cases.push_back({"values grid: value tool tip", ShownTip(value.data(Qt::ToolTipRole)), text});
  // The yearly grid of "Физические данные больного".
  card_entry::GeneralDataGrid* grid = nullptr;
  for (int i = 0; i < card->tabs()->count(); ++i)
    if (card->tabs()->tabText(i) == QStringLiteral("Сведения о заболевании")) card->tabs()->setCurrentIndex(i);
  grid = card->sheets()->currentGrid();
  for (int r = 0; r < grid->sheet().rowCount(); ++r)
    if (grid->sheet().row(r).perYear && grid->sheet().row(r).code == DYN_PHYSICAL) grid->goToRow(r);
  grid->setFocus();
  QTest::keyClick(grid, Qt::Key_Return);
  QVERIFY(grid->yearlyDataOpen());
  const QModelIndex yearly = IndexShowing(grid->dynamicGrid()->model(), text);
  cases.push_back({"yearly grid: indicator name tool tip", ShownTip(yearly.data(Qt::ToolTipRole)), text});

  // An insulin name that names records of the insulins, renamed.
  card_entry::DictionaryPicker picker;
  QVERIFY(picker.setMatrix(card_entry::GetDatasetMatrix(ds, MATRIX_INSULINS).Get()));
  picker.open();
  LONG insulin = 0;
  for (int i = 0; i < static_cast<int>(picker.values().size()) && !insulin; ++i) {
    picker.chooseValue(i);
    if (picker.okEnabled()) insulin = picker.values()[i].data;
  }
  QVERIFY(insulin > 0);
  QCOMPARE(Variable(ds, MATRIX_INSULINS, DRUG_NAME)->SetValue(insulin, ks_client::Text(text.toStdU16String())), S_OK);
  picker.finish();
  card_entry::DictionaryPickerDialog pickerDialog(picker, 0);
  const QList<QListWidgetItem*> named = pickerDialog.valueList()->findItems(text, Qt::MatchExactly);
  QCOMPARE(named.size(), 1);
  named.first()->setSelected(true);
  QVERIFY2(pickerDialog.summaryLabel()->text().contains(text), qPrintable(pickerDialog.summaryLabel()->text()));
  cases.push_back({"dictionary picker: summary", Shown(pickerDialog.summaryLabel()), picker.summary()});
  pickerDialog.reject();

  // Card 1's first yearly record moved to 1990: the year correction finds it.
  ComPtr<IKSVariable> years = Variable(ds, MATRIX_PATIENTS, PAT_DYNAMICS);
  ComPtr<IKSVariable> year = Variable(ds, MATRIX_DYNAMICS, DYN_YEAR);
  _variant_t first;
  QCOMPARE(years->GetDataByIndex(1, 1, &first), S_OK);
  QCOMPARE(year->SetData(first.lVal, ks_client::Long(1990)), S_OK);
  card_entry::YearCorrectionDialog correction(ds, prompt_, QDateTime::currentDateTime(), dir_->filePath("ChangeDate.log"));
  correction.show();
  correction.fromEdit()->setText("2000");
  correction.fromEdit()->setFocus();
  QApplication::setActiveWindow(&correction);
  QTest::keyClick(correction.fromEdit(), Qt::Key_Return);
  QVERIFY(correction.grid()->rowCount() >= 1);
  QComboBox* combo = correction.editReplacement(0);
  QVERIFY(combo);
  combo->setCurrentText(QStringLiteral("2019"));
  QVERIFY2(correction.nameLabel()->text().contains(text), qPrintable(correction.nameLabel()->text()));
  cases.push_back({"year correction: name", Shown(correction.nameLabel()), correction.nameLabel()->text()});
  correction.reject();

  AboutDialog about(nullptr, AboutRegisterText(true, text, kCards, 2020, 2024));
  auto* info = about.findChild<QLabel*>("registerInfo");
  QVERIFY(info && info->text().contains(text));
  cases.push_back({"about box: register", Shown(info), info->text()});

  frame->status().showStatus(STATUS_EXPORTING, text);
  cases.push_back({"status line", Shown(frame->statusText()), text});

  const QString message = QStringLiteral("Выборка \"") + text + QStringLiteral("\" уже существует.");
  std::unique_ptr<QMessageBox> box = toolkit::MakeMessageBox(nullptr, message, toolkit::MessageKind::Information);
  cases.push_back({"message box", Shown(box->text(), box->textFormat()), message});
  std::unique_ptr<QMessageBox> question = toolkit::MakeQuestionBox(nullptr, message, toolkit::Buttons::YesNo);
  cases.push_back({"question box", Shown(question->text(), question->textFormat()), message});

  analysis::ContextNameDialog rename(nullptr, text, text);
  QLabel* comment = nullptr;
  for (QLabel* l : rename.findChildren<QLabel*>())
    if (l->text() == text) comment = l;
  cases.push_back({"selection rename: comment", Shown(comment), text});

  QStringList wrong;
  for (const Case& c : cases)
    if (c.shown != c.expected) wrong << QStringLiteral("%1: shows \"%2\", not \"%3\"").arg(c.place, c.shown, c.expected);
  QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
  app->shutDown();
}

// The same selection named in the reports form, the table designer and the
// card information form, and counted alike by the last two, after each kind
// of change of the combination; the card information writes the cards it
// counts.
void tst_ShownTexts::everyFormNamesTheSelectionInForce() {
  auto app = start();
  MainFrame* frame = app->frame();
  IKSDataset* ds = app->context().document->dataset();
  QVERIFY(ds);

  // The forms are made before the selections change.
  frame->runCommand(ID_MODE_CARD_INFO);
  auto* cardInfo = dynamic_cast<CardInfoModeView*>(frame->modes().view(MODE_CARD_INFO));
  QVERIFY(cardInfo);
  analysis::CardInfoForm* form = cardInfo->form();
  {
    // Sex written per card, as the list.
    indicators::IndicatorTreeView* indicators = form->indicatorList();
    std::vector<int> leaves;
    indicators->tree().collectLeaves(-1, &leaves);
    ComPtr<IKSVariable> sex = Variable(ds, MATRIX_PATIENTS, PAT_SEX);
    for (int row : leaves)
      if (indicators->tree().item(row).variable() == sex.Get()) indicators->toggleCheck(row);
    QCOMPARE(form->chosenIndicators().size(), size_t(1));
    form->layoutRadio(analysis::LAYOUT_LIST)->click();
    form->scopeRadio(analysis::SCOPE_SELECTION)->click();
  }
  frame->runCommand(ID_MODE_TABLES);
  auto* designer = dynamic_cast<TableDesignerView*>(frame->modes().view(MODE_TABLES));
  QVERIFY(designer);
  frame->runCommand(ID_MODE_REPORTS);
  auto* reports = frame->findChild<analysis::ReportsForm*>();
  QVERIFY(reports);
  const QString whole = form->selectionLabel()->text();
  QCOMPARE(whole, QStringLiteral("Выборка: Вся база данных"));

  frame->runCommand(ID_MODE_SELECTIONS);
  auto* selections = dynamic_cast<HostedModeView<analysis::SelectionsForm>*>(frame->modes().view(MODE_SELECTIONS));
  QVERIFY(selections);
  analysis::SelectionBuilderPane* builder = selections->view().builder();
  std::deque<int> andOr;
  selections->view().askAndOr = [&andOr] {
    const int answer = andOr.empty() ? 0 : andOr.front();
    if (!andOr.empty()) andOr.pop_front();
    return answer;
  };
  // The builder's selection of one value of indicator `code` of the cards,
  // joined to the combination by `how` (1 AND, 2 OR; not asked first).
  auto build = [&](LONG code, const QString& value, int how) {
    builder->findChild<QPushButton*>("clear")->click();
    const int row = ValueRow(builder->conditions()->tree(), code, value);
    QVERIFY2(row >= 0, qPrintable(value));
    builder->conditions()->toggleCheck(row);
    andOr = {how};
    builder->findChild<QPushButton*>("apply")->click();
  };
  // The district shared by most women: the demographic selection.
  QString busiest;
  {
    ComPtr<IKSVariable> sex = Variable(ds, MATRIX_PATIENTS, PAT_SEX);
    ComPtr<IKSVariable> district = Variable(ds, MATRIX_PATIENTS, PAT_DISTRICT);
    std::map<LONG, int> women;
    for (LONG c = 1; c <= kCards; ++c)
      if (LongOf(sex.Get(), c) == SEX_FEMALE && LongOf(district.Get(), c) > 0) ++women[LongOf(district.Get(), c)];
    LONG code = 0;
    int most = 0;
    for (auto [d, n] : women)
      if (n > most) most = n, code = d;
    _variant_t name;
    QCOMPARE(district->GetValue(code, &name), S_OK);
    busiest = indicators::ValueText(name);
  }
  auto* demography = [&] {
    frame->runCommand(ID_MODE_DEMOGRAPHY);
    return dynamic_cast<DemographyModeView*>(frame->modes().view(MODE_DEMOGRAPHY));
  }();
  QVERIFY(demography);
  demography->form()->controller().askSelection = [ds, busiest] {
    return std::optional(DistrictSelection(ds, busiest));
  };

  struct Step {
    const char* name;
    std::function<void()> change;
    QString caption;
  };
  const QString women = QStringLiteral("Пол(Женский)");
  const QString men = QStringLiteral("Пол(Мужской)");
  const QString demographic = QStringLiteral("Район (округ)(") + busiest + ")";
  const std::vector<Step> steps = {
      {"and", [&] { build(PAT_SEX, QStringLiteral("Женский"), 1); }, "Выборка: " + women},
      {"or", [&] { build(PAT_SEX, QStringLiteral("Мужской"), 2); }, "Выборка: " + women + " (ИЛИ) " + men},
      {"demographic",
       [&] {
         frame->runCommand(ID_MODE_DEMOGRAPHY);
         demography->form()->controller().addTable();
         demography->form()->controller().setForCalculations();
         // The table holds no figures: the program says it will not use them.
         QCOMPARE(prompt_.messages.size(), size_t(1));
         prompt_.messages.clear();
       },
       "Выборка: " + women + " (ИЛИ) " + men + " (И) " + demographic},
      {"demographic renamed",
       [&] {
         frame->runCommand(ID_MODE_DEMOGRAPHY);
         demography->form()->controller().renameTable(QStringLiteral("Северный район"));
       },
       "Выборка: " + women + " (ИЛИ) " + men + " (И) Северный район"},
      {"cleared", [&] { selections->view().list()->findChild<QPushButton*>("clear")->click(); }, whole},
      // The other forms hear of the new period while the reports form,
      // and its report year, are in force.
      {"period narrowed in the reports mode",
       [&] {
         frame->runCommand(ID_MODE_REPORTS);
         ObservationPeriodDialog period(app->context(), frame);
         period.startEdit()->setText(QString::number(app->context().periodEnd - 1));
         period.endEdit()->setText(QString::number(app->context().periodEnd));
         period.accept();
       },
       whole},
      {"and from the list",
       [&] {
         analysis::SelectionListPane* list = selections->view().list();
         const indicators::IndicatorTree& t = list->contexts()->tree();
         for (int r : t.children(-1))
           if (t.row(r).text == men) list->contexts()->selectRow(r);
         list->treeFocused(list->contexts());
         list->controller().addSelected(1);
       },
       "Выборка: " + men},
  };
  QStringList counts;
  for (const Step& step : steps) {
    frame->runCommand(ID_MODE_SELECTIONS);
    step.change();
    QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
    frame->runCommand(ID_MODE_REPORTS);
    const QString reportsCaption = reports->findChild<QLabel*>("selectionCaption")->text();
    const QString reportsCount = reports->findChild<QLabel*>("countCaption")->text();
    frame->runCommand(ID_MODE_TABLES);
    const QString designerCaption = designer->form()->selectionLabel()->text();
    const QString designerCount = designer->form()->countLabel()->text();
    frame->runCommand(ID_MODE_CARD_INFO);
    const QString cardInfoCaption = form->selectionLabel()->text();
    const QString cardInfoCount = form->countLabel()->text();
    QCOMPARE(reportsCaption, step.caption);
    QCOMPARE(designerCaption, step.caption);
    QCOMPARE(cardInfoCaption, step.caption);
    // (The reports form counts only the cards of its report year, which it
    // puts into the combination while it is shown.)
    QVERIFY2(reportsCount.startsWith(QStringLiteral("Количество: ")), qPrintable(reportsCount));
    QCOMPARE(cardInfoCount, designerCount);
    counts << cardInfoCount;

    // "Выполнить" writes the cards counted.
    form->runButton()->click();
    QVERIFY2(frame->modes().currentMode() == MODE_WEB, step.name);
    auto* web = dynamic_cast<WebModeView*>(frame->modes().view(MODE_WEB));
    const QString page = web->view().html().plainText();
    const long written = page.count(QRegularExpression(QStringLiteral("Карта \\d+")));
    QCOMPARE(QStringLiteral("Количество: %1 из %2").arg(written).arg(kCards), cardInfoCount);
    frame->runCommand(ID_MODE_CARD_INFO);
  }
  // Each step but the rename changed the cards in force.
  QCOMPARE(counts.size(), int(steps.size()));
  for (int i = 1; i < counts.size(); ++i)
    if (QString(steps[i].name) != "demographic renamed")
      QVERIFY2(counts[i] != counts[i - 1], qPrintable(steps[i].name + QString(": ") + counts.join(" | ")));
  app->shutDown();
}

QTEST_MAIN(tst_ShownTexts)
#include "shown_texts_test.moc"
