// The demography mode without widgets, over the real data server: the
// tables shown, adding tables for demographic selections (new, existing,
// already in the combination, refused), renaming, setting a table for the
// calculations, recalculating and editing figures, deleting tables while
// the table in use keeps naming the same table, and the hints from the
// other views (a deleted selection, another table in use, the register
// closing).
#include <QTest>

#include "analysis/demography_controller.h"
#include "analysis/population.h"
#include "com/bstr.h"
#include "com/variant.h"
#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_variable.h"
#include "report_fixture.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"

using namespace analysis;
using reporttest::Var;

namespace {

struct HintLog final : toolkit::ViewHintListener {
  std::vector<unsigned> hints;
  void onViewHint(toolkit::ViewHintListener*, unsigned hint) override { hints.push_back(hint); }
  bool got(unsigned hint) const {
    for (unsigned h : hints)
      if (h & hint) return true;
    return false;
  }
};

ComPtr<IKSContextManager> Contexts(IKSDataset* ds) {
  ComPtr<IKSMatrix> m;
  ds->GetMatrix(RegisterCodes::MATRIX_PATIENTS, m.Put());
  ComPtr<IKSContextManager> cm;
  m->GetContextManager(cm.Put());
  return cm;
}

LONG AddValue(IKSDataset* ds, LONG variable, const char16_t* text) {
  LONG code = 0;
  Var(ds, 1, variable)->AddValue(_variant_t(text), &code);
  return code;
}

QString ContextName(IKSDataset* ds, LONG code, LONG* flags = nullptr) {
  BSTR name = nullptr;
  LONG f = 0;
  if (Contexts(ds)->GetContext(code, &name, nullptr, &f, nullptr) != S_OK) return "(none)";
  if (flags) *flags = f;
  QString text = shell::FromBstr(name);
  SysFreeString(name);
  return text;
}

bool InCurrent(IKSDataset* ds, LONG code) {
  LONG in = 0;
  Contexts(ds)->IsContextInCurrent(code, &in);
  return in != 0;
}

LONG SelectionOf(IKSDataset* ds, int table) {
  _variant_t v;
  Var(ds, 100, 71)->GetData(table, &v);
  return v.vt == VT_I4 ? v.lVal : 0;
}

}  // namespace

class tst_Demography : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void formatFigure();
  void showsTheTablesAndMoves();
  void addRenameSetInUseAndDelete();
  void addRefusals();
  void recalculationAndEdits();
  void hintsFromOtherViews();

 private:
  IKSDataset* ds() { return app_->document->dataset(); }
  // A selection of the district value `code` (variable 15).
  PopulationSelection District(LONG code, const QString& name) {
    return {QString("@15{%1}").arg(code), QString::fromUtf8("Район (округ)(%1)").arg(name)};
  }
  void answer(std::optional<PopulationSelection> selection) {
    controller_->askSelection = [selection] { return selection; };
  }

  toolkit::ScriptedPrompt prompt_;
  shell::RecordingLauncher launcher_;
  std::unique_ptr<shell::AppContext> app_;
  std::unique_ptr<DemographyController> controller_;
  HintLog view_;    // the demography view: the sender of the controller's hints
  HintLog others_;  // every other view
  LONG districtA_ = 0, districtB_ = 0;
};

void tst_Demography::init() {
  prompt_ = toolkit::ScriptedPrompt{};
  app_ = std::make_unique<shell::AppContext>(prompt_, launcher_);
  QCOMPARE(shell::CreateServerSession(shell::kServerLibrary, app_->session.Put()), S_OK);
  app_->makeDocument();
  QVERIFY(app_->document->newRegister());
  districtA_ = AddValue(ds(), 15, u"Центральный");
  districtB_ = AddValue(ds(), 15, u"Северный");
  QVERIFY(districtA_ > 0 && districtB_ > 0);
  controller_ = std::make_unique<DemographyController>(*app_);
  controller_->setSender(&view_);
  app_->hub.add(&view_);
  app_->hub.add(&others_);
  controller_->load();
  view_.hints.clear();
  others_.hints.clear();
}

void tst_Demography::cleanup() {
  app_->hub.remove(&view_);
  app_->hub.remove(&others_);
  controller_.reset();
  app_.reset();
}

void tst_Demography::formatFigure() {
  const std::pair<double, const char*> cases[] = {{12.5, "12,5"},        {100, "100"},
                                                  {46.9, "46,9"},        {100 - 46.9, "53,1"},
                                                  {1234567.891, "1234567,891"}, {0.1 + 0.2, "0,3"},
                                                  {1e15, "1e+15"},       {-0.001, "-0,001"}};
  for (auto [value, text] : cases) QCOMPARE(FormatFigure(value), QString::fromUtf8(text));
}

void tst_Demography::showsTheTablesAndMoves() {
  QCOMPARE(controller_->rowCount(), 70);
  QCOMPARE(controller_->rowCode(1), 1);
  QCOMPARE(controller_->rowCode(70), 70);
  QCOMPARE(controller_->rowName(2), QString("Население всего (тыс.)"));
  QCOMPARE(controller_->rowText(1), QString("Вся база данных"));
  QCOMPARE(controller_->rowText(2), QString());
  QCOMPARE(controller_->countCaption(), QString("Количество таблиц: 1"));
  QCOMPARE(DemographyController::KindOfRow(26), DemographyController::ROW_GROUP_TOTAL);
  QCOMPARE(DemographyController::KindOfRow(68), DemographyController::ROW_BAND_TOTAL);
  QCOMPARE(DemographyController::KindOfRow(20), DemographyController::ROW_BAND_TOTAL);
  QCOMPARE(DemographyController::KindOfRow(23), DemographyController::ROW_GROUP_TOTAL);
  QCOMPARE(DemographyController::KindOfRow(69), DemographyController::ROW_PLAIN);
  ComPtr<IKSMatrix> population;
  ds()->GetMatrix(RegisterCodes::MATRIX_POPULATION, population.Put());
  population->AddNewRecord();
  population->AddNewRecord();
  Var(ds(), 100, 1)->SetData(3, _variant_t(u"Третья"));
  Var(ds(), 100, 2)->SetData(3, _variant_t(2345.678));
  controller_->lastTable();
  QCOMPARE(controller_->currentTable(), 3);
  QCOMPARE(controller_->rowText(1), QString("Третья"));
  QCOMPARE(controller_->rowText(2), QString("2345,678"));
  controller_->nextTable();  // at the end: nothing
  QCOMPARE(controller_->currentTable(), 3);
  controller_->previousTable();
  QCOMPARE(controller_->currentTable(), 2);
  QCOMPARE(controller_->rowText(2), QString());
  controller_->firstTable();
  controller_->previousTable();
  QCOMPARE(controller_->currentTable(), 1);
  controller_->showTable(99);  // a typed number beyond the tables
  QCOMPARE(controller_->currentTable(), 3);
  controller_->showTable(0);
  QCOMPARE(controller_->currentTable(), 1);
  QVERIFY(view_.hints.empty() && others_.hints.empty());
}

void tst_Demography::addRenameSetInUseAndDelete() {
  // A new selection: a context flagged 0x100, a table that holds its code.
  answer(District(districtA_, "Центральный"));
  controller_->addTable();
  QCOMPARE(controller_->tableCount(), 2);
  QCOMPARE(controller_->currentTable(), 2);
  QCOMPARE(controller_->tableInUse(), 1);
  QCOMPARE(controller_->rowText(1), QString("Район (округ)(Центральный)"));
  const LONG a = SelectionOf(ds(), 2);
  QVERIFY(a > 0);
  LONG flags = 0;
  QCOMPARE(ContextName(ds(), a, &flags), QString("Район (округ)(Центральный)"));
  QVERIFY(flags & 0x100);
  QVERIFY(!InCurrent(ds(), a));
  QVERIFY(others_.got(shell::HINT_POPULATION_SELECTION));
  QVERIFY(view_.hints.empty());  // the sender does not hear its own hints
  QVERIFY(prompt_.messages.empty());

  // An existing ordinary selection that stands in the combination: its new
  // table is the table in use at once (and, being empty, asks the check's
  // question).
  LONG b = 0, records = 0;
  const QString formulaB = QString("@15{%1}").arg(districtB_);
  QCOMPARE(Contexts(ds())->AddContext(&b, shell::ToBstr("Северный район").GetBSTR(), shell::ToBstr(formulaB).GetBSTR(),
                                      &records),
           S_OK);
  QCOMPARE(Contexts(ds())->AddContextToCurrent(b, CMF_INCURRENT_AND, nullptr), S_OK);
  others_.hints.clear();
  answer(PopulationSelection{formulaB, "Северный"});
  controller_->addTable();
  QCOMPARE(controller_->tableCount(), 3);
  QCOMPARE(SelectionOf(ds(), 3), b);
  QCOMPARE(controller_->tableInUse(), 3);
  QCOMPARE(app_->document->populationRecord(), 3);
  ContextName(ds(), b, &flags);
  QVERIFY(flags & 0x100);
  QCOMPARE(prompt_.messageTexts(),
           QStringList({"Демографические данные \"Северный\" введены не полностью. Данные для расчетов на 100 тыс. "
                        "населения использоваться не будут. Продолжить?"}));
  QVERIFY(others_.got(shell::HINT_POPULATION_TABLE) && others_.got(shell::HINT_POPULATION_SELECTION));

  // Renaming table 2 renames its selection; an empty name is refused.
  controller_->showTable(2);
  others_.hints.clear();
  QVERIFY(controller_->editValue(1, "  Центр  "));
  QCOMPARE(controller_->rowText(1), QString("Центр"));
  QCOMPARE(ContextName(ds(), a), QString("Центр"));
  QVERIFY(others_.got(shell::HINT_POPULATION_SELECTION));
  QVERIFY(!controller_->editValue(1, " "));
  QCOMPARE(controller_->rowText(1), QString("Центр"));

  // Table 2 for the calculations: table 3's selection leaves the
  // combination, table 2's enters it.
  prompt_.messages.clear();
  others_.hints.clear();
  controller_->setForCalculations();
  QCOMPARE(controller_->tableInUse(), 2);
  QCOMPARE(app_->document->populationRecord(), 2);
  QVERIFY(InCurrent(ds(), a));
  QVERIFY(!InCurrent(ds(), b));
  QCOMPARE(prompt_.messages.size(), size_t(1));
  QVERIFY(others_.got(shell::HINT_POPULATION_TABLE));

  // Deleting table 1 does nothing.
  controller_->showTable(1);
  controller_->deleteTable();
  QCOMPARE(controller_->tableCount(), 3);

  // Table 3 in use; deleting table 2 before it: table 3 becomes table 2 and
  // stays in use, also for the document.
  controller_->showTable(3);
  controller_->setForCalculations();
  QVERIFY(InCurrent(ds(), b) && !InCurrent(ds(), a));
  controller_->showTable(2);
  prompt_.messages.clear();
  others_.hints.clear();
  controller_->deleteTable();
  QCOMPARE(controller_->tableCount(), 2);
  QCOMPARE(controller_->currentTable(), 1);
  QCOMPARE(controller_->tableInUse(), 2);
  QCOMPARE(app_->document->populationRecord(), 2);
  QCOMPARE(SelectionOf(ds(), 2), b);
  QCOMPARE(GetPopulationName(*app_->document), QString("Северный"));
  // The deleted table's selection stays as an ordinary selection.
  QCOMPARE(ContextName(ds(), a, &flags), QString("Центр"));
  QVERIFY(!(flags & 0x100));
  QVERIFY(others_.got(shell::HINT_POPULATION_SELECTION));
  QVERIFY(prompt_.messages.empty());

  // Deleting the table in use gives the use to table 1 (with the check's
  // question for the empty table 1) and takes its selection out.
  controller_->showTable(2);
  controller_->deleteTable();
  QCOMPARE(controller_->tableCount(), 1);
  QCOMPARE(controller_->tableInUse(), 1);
  QCOMPARE(controller_->currentTable(), 1);
  QCOMPARE(app_->document->populationRecord(), 1);
  QVERIFY(!InCurrent(ds(), b));
  ContextName(ds(), b, &flags);
  QVERIFY(!(flags & 0x100));
  QCOMPARE(prompt_.messages.size(), size_t(1));
  QVERIFY(prompt_.messages[0].text.contains("\"Вся база данных\" введены не полностью"));
}

void tst_Demography::addRefusals() {
  // Cancelled dialog; nothing ticked.
  answer(std::nullopt);
  controller_->addTable();
  answer(PopulationSelection{});
  controller_->addTable();
  QCOMPARE(prompt_.messageTexts(), QStringList({"Выборка не задана."}));
  // The selection has a table already.
  answer(District(districtA_, "Центральный"));
  controller_->addTable();
  controller_->addTable();
  QCOMPARE(prompt_.messageTexts().last(),
           QString("На заданную выборку уже есть демографические данные под номером 2."));
  // Flagged but without a table: nothing.
  LONG c = 0, records = 0;
  const QString formula = QString("@15{%1}").arg(districtB_);
  Contexts(ds())->AddContext(&c, shell::ToBstr("Флаг").GetBSTR(), shell::ToBstr(formula).GetBSTR(), &records);
  Contexts(ds())->SetContextFlags(c, 0x100);
  const size_t shown = prompt_.messages.size();
  answer(PopulationSelection{formula, "Флаг"});
  controller_->addTable();
  QCOMPARE(prompt_.messages.size(), shown);
  // A formula the server refuses: the message, and no context left behind.
  LONG before = 0;
  Contexts(ds())->GetContextCount(&before);
  answer(PopulationSelection{"@15{", "Сломанная"});
  controller_->addTable();
  QVERIFY(prompt_.messageTexts().last().startsWith("Ошибка при создании выборки. "));
  LONG after = 0;
  Contexts(ds())->GetContextCount(&after);
  QCOMPARE(after, before);
  QCOMPARE(controller_->tableCount(), 2);
}

void tst_Demography::recalculationAndEdits() {
  // A total of 0 cannot be spread.
  controller_->recalcConstants();
  QCOMPARE(prompt_.messageTexts(), QStringList({"Введите данные по населению всего."}));
  // Typed with a point or a comma, stored as the number, shown with a comma.
  QVERIFY(controller_->editValue(2, " 100.0004 "));
  QCOMPARE(controller_->rowText(2), QString("100,0004"));
  others_.hints.clear();
  controller_->recalcConstants();
  QCOMPARE(controller_->rowText(2), QString("100,0004"));  // the total keeps what was typed
  QCOMPARE(controller_->rowText(3), QString("46,9"));
  QCOMPARE(controller_->rowText(4), QString("53,1"));
  QCOMPARE(controller_->rowText(5), QString("18,3"));
  QCOMPARE(controller_->rowText(6), QString("9,361"));
  QCOMPARE(controller_->rowText(26), QString("76,7"));
  QVERIFY(others_.got(shell::HINT_POPULATION_TABLE));  // table 1 is in use
  QString question;
  QVERIFY(CheckPopulationData(*app_->document, 1, &question));
  for (int k = 3; k <= 70; ++k) {
    _variant_t v;
    Var(ds(), 100, k)->GetData(1, &v);
    QCOMPARE(v.vt, VT_R8);
    QVERIFY(v.dblVal == PopulationConstants(100)[k]);
  }
  // Edits of a figure.
  QVERIFY(controller_->editValue(8, "12,5"));
  QCOMPARE(GetPopulation(*app_->document, 1, 1, 0), 12.5);
  QVERIFY(controller_->editValue(8, "0.25"));
  QCOMPARE(controller_->rowText(8), QString("0,25"));
  QVERIFY(!controller_->editValue(8, "двенадцать"));
  QCOMPARE(prompt_.messageTexts().last(), QString("Ошибка при вводе данных."));
  QCOMPARE(controller_->rowText(8), QString("0,25"));
  QVERIFY(controller_->editValue(8, ""));
  QCOMPARE(controller_->rowText(8), QString());
  _variant_t v;
  Var(ds(), 100, 8)->GetData(1, &v);
  QCOMPARE(v.vt, VT_EMPTY);
  // Recalculating a table that is not in use sends no hint.
  answer(District(districtA_, "Центральный"));
  controller_->addTable();
  QVERIFY(controller_->editValue(2, "1"));
  others_.hints.clear();
  controller_->recalcConstants();
  QVERIFY(others_.hints.empty());
  QVERIFY(CheckPopulationData(*app_->document, 2, &question));
}

void tst_Demography::hintsFromOtherViews() {
  answer(District(districtA_, "Центральный"));
  controller_->addTable();
  answer(District(districtB_, "Северный"));
  controller_->addTable();
  const LONG a = SelectionOf(ds(), 2), b = SelectionOf(ds(), 3);
  controller_->setForCalculations();  // table 3
  // The selections mode renames b and deletes a.
  Contexts(ds())->ChangeContext(b, shell::ToBstr("Север").GetBSTR(), nullptr, nullptr);
  QCOMPARE(Contexts(ds())->RemoveContext(a), S_OK);
  others_.hints.clear();
  controller_->onViewHint(shell::HINT_POPULATION_SELECTION);
  QCOMPARE(controller_->tableCount(), 2);
  QCOMPARE(SelectionOf(ds(), 2), b);
  QCOMPARE(controller_->tableInUse(), 2);
  QCOMPARE(app_->document->populationRecord(), 2);
  QCOMPARE(GetPopulationName(*app_->document), QString("Север"));
  QVERIFY(others_.hints.empty());
  // Now the selection of the table in use goes: table 1 is in use again.
  QCOMPARE(Contexts(ds())->RemoveContext(b), S_OK);
  controller_->onViewHint(shell::HINT_POPULATION_SELECTION);
  QCOMPARE(controller_->tableCount(), 1);
  QCOMPARE(controller_->tableInUse(), 1);
  QCOMPARE(controller_->currentTable(), 1);
  QCOMPARE(app_->document->populationRecord(), 1);
  QVERIFY(others_.got(shell::HINT_POPULATION_TABLE));
  // Another view sets the table in use.
  answer(District(districtA_, "Центральный"));
  controller_->addTable();
  controller_->showTable(1);
  app_->document->setPopulationRecord(2);
  controller_->onViewHint(shell::HINT_POPULATION_TABLE);
  QCOMPARE(controller_->tableInUse(), 2);
  QCOMPARE(controller_->currentTable(), 2);
  // The register closes: nothing is shown; a new one: its table 1.
  controller_->onViewHint(shell::HINT_REGISTER_CLOSING);
  QCOMPARE(controller_->rowCount(), 0);
  QCOMPARE(controller_->countCaption(), QString());
  controller_->addTable();  // nothing to add to
  controller_->recalcConstants();
  controller_->deleteTable();
  prompt_.answers = {toolkit::Answer::No};
  QVERIFY(app_->document->newRegister());  // sends HINT_REGISTER_LOADED to the views
  controller_->onViewHint(shell::HINT_REGISTER_LOADED);
  QCOMPARE(controller_->rowCount(), 70);
  QCOMPARE(controller_->tableCount(), 1);
  QCOMPARE(controller_->tableInUse(), 1);
}

QTEST_MAIN(tst_Demography)
#include "demography_test.moc"
