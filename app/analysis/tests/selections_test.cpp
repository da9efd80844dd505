// The selections mode on a generated register over the real data server,
// driving the real panes offscreen: the builder's "Установить", "Сохранить",
// "Не" and "Очистить", then on the list add by AND and by OR, delete,
// rename, save the combination as a new selection, clear back to the
// period, and a row dragged from "Выборки" onto "Текущая выборка". After
// every step the combination is compared with a count made from the
// generator's data, and no step lets a card outside the observation period
// into the selection.
#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <functional>

#include "analysis/selections_form.h"
#include "com/bstr.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "common/modes_hints_rights.h"
#include "indicators/tests/register_fixture.h"
#include "ks_client/snapshots.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_record.h"
#include "toolkit/prompt_service.h"

using namespace analysis;

namespace {

struct Card {
  int sex = 0;        // 0 none, 1 Мужской, 2 Женский
  int diagnosis = 0;  // indicator 17, 0 none
  int year = 0;       // the card's one yearly record
};

std::vector<Card> Generate(int n) {
  std::vector<Card> cards;
  for (int i = 0; i < n; ++i)
    cards.push_back({i % 3 == 0 ? 0 : (i % 2 ? 1 : 2), i % 4 == 0 ? 0 : 1985 + i % 10, i % 5 == 0 ? 2010 : 2018});
  return cards;
}

bool InPeriod(const Card& c) { return c.year >= 2016 && c.year <= 2020; }

}  // namespace

class tst_Selections : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();
  void aScenarioOfSteps();
  void builderRefusalsAndNegation();
  void demographicSelectionsStandOnce();
  void theCombinedSelectionOfThreeContexts();
  void captions();

 private:
  ComPtr<IKSContextManager> contexts() { return PatientContexts(reg_.dataset.Get()); }
  // The cards the combination selects, checked record by record.
  void expectSelection(const std::function<bool(const Card&)>& selects, const char* step);
  int rowOf(indicators::IndicatorTreeView* tree, long matrix, long variable, long valueCode);
  int contextRow(const QString& name);
  std::vector<std::pair<long, long>> combination();
  // What "Текущая выборка" shows in its row k (0-based): the operator
  // column, the text, and their colours.
  struct Shown {
    QString op, text;
    QColor opColour, textColour;
  };
  Shown currentRow(int k);

  StandardRegister reg_;
  std::vector<Card> cards_;
  toolkit::ScriptedPrompt prompt_;
  std::unique_ptr<QWidget> window_;
  SelectionBuilderPane* builder_ = nullptr;
  SelectionListPane* list_ = nullptr;
  std::deque<int> andOr_;
  int andOrAsked_ = 0;
  std::deque<std::optional<QString>> names_;
  std::vector<unsigned> hints_;
};

void tst_Selections::init() {
  prompt_ = toolkit::ScriptedPrompt();
  andOr_.clear();
  andOrAsked_ = 0;
  hints_.clear();
  QVERIFY(reg_.build());
  cards_ = Generate(60);
  ComPtr<IKSMatrix> patients = reg_.matrix(1);
  ComPtr<IKSMatrix> dynamics = reg_.matrix(2);
  for (const Card& c : cards_) {
    QCOMPARE(patients->AddNewRecord(), S_OK);
    com::LONG n = 0;
    patients->GetRecordsCount(&n);
    if (c.sex) QCOMPARE(reg_.variable(1, 9)->SetData(n, _variant_t(com::LONG(c.sex))), S_OK);
    if (c.diagnosis) QCOMPARE(reg_.variable(1, 17)->SetData(n, _variant_t(com::LONG(c.diagnosis))), S_OK);
    ComPtr<IKSRecord> y;
    QCOMPARE(dynamics->CreateRecord(y.Put()), S_OK);
    QCOMPARE(y->SetData(1, _variant_t(com::LONG(c.year))), S_OK);
    QCOMPARE(reg_.variable(1, 25)->SetVectorRecord(n, y.Get()), S_OK);
  }
  // The observation period 2016-2020, in the combination as the program
  // keeps it.
  ComPtr<IKSContextManager> cm = contexts();
  QCOMPARE(cm->ChangeContext(1, nullptr, ks_client::Bstr(u"if Min(@25.1) >= 2016 then Max(@25.1) <= 2020"), nullptr),
           S_OK);
  QCOMPARE(cm->AddContextToCurrent(1, CMF_INCURRENT_AND, nullptr), S_OK);

  SelectionHost host;
  host.dataset = [this]() -> IKSDataset* { return reg_.dataset.Get(); };
  host.sendHint = [this](unsigned hint) {
    hints_.push_back(hint);
    builder_->onViewHint(hint);
    list_->onViewHint(hint);
  };
  host.askName = [this](const QString&, const QString&) {
    auto answer = names_.empty() ? std::nullopt : names_.front();
    if (!names_.empty()) names_.pop_front();
    return answer;
  };
  host.askAndOr = [this] {
    ++andOrAsked_;
    int a = andOr_.empty() ? 0 : andOr_.front();
    if (!andOr_.empty()) andOr_.pop_front();
    return a;
  };
  window_ = std::make_unique<QWidget>();
  builder_ = new SelectionBuilderPane(prompt_, host, window_.get());
  list_ = new SelectionListPane(prompt_, host, window_.get());
  auto* layout = new QHBoxLayout(window_.get());
  layout->addWidget(builder_);
  layout->addWidget(list_);
  window_->resize(900, 600);
  window_->show();
  builder_->onViewHint(shell::HINT_REGISTER_LOADED);
  list_->onViewHint(shell::HINT_REGISTER_LOADED);
}

void tst_Selections::cleanup() {
  window_.reset();
  reg_.drop();
}

void tst_Selections::expectSelection(const std::function<bool(const Card&)>& selects, const char* step) {
  ComPtr<IKSContextManager> cm = contexts();
  QCOMPARE(cm->UpdateCurrentContext(), S_OK);
  long expected = 0;
  for (size_t i = 0; i < cards_.size(); ++i) {
    com::LONG in = 0;
    cm->IsRecordInCurrent(static_cast<com::LONG>(i + 1), &in);
    const bool want = selects(cards_[i]) && InPeriod(cards_[i]);
    QVERIFY2(bool(in) == want, qPrintable(QString("%1: card %2").arg(step).arg(i + 1)));
    // Never a card outside the observation period.
    QVERIFY2(!in || InPeriod(cards_[i]), step);
    expected += want;
  }
  QCOMPARE(list_->findChild<QLabel*>("count")->text(), QString("Количество: %1 из 60").arg(expected));
}

int tst_Selections::rowOf(indicators::IndicatorTreeView* tree, long matrix, long variable, long valueCode) {
  ComPtr<IKSVariable> v = reg_.variable(matrix, variable);
  const indicators::IndicatorTree& t = tree->tree();
  for (int r = 0; r < t.rowCount(); ++r) {
    if (t.row(r).removed || t.item(r).kind != indicators::ITEM_INDICATOR || t.item(r).variable() != v.Get()) continue;
    if (valueCode < 0) return r;
    for (int c : t.children(r))
      if (t.item(c).code() == valueCode) return c;
  }
  return -1;
}

int tst_Selections::contextRow(const QString& name) {
  const indicators::IndicatorTree& t = list_->contexts()->tree();
  for (int r : t.children(-1))
    if (t.row(r).text == name) return r;
  return -1;
}

std::vector<std::pair<long, long>> tst_Selections::combination() {
  std::vector<std::pair<long, long>> out;
  for (const auto& c : ks_client::ListContextsInCurrent(contexts().Get()))
    out.emplace_back(c.code, c.flags & (CMF_INCURRENT_AND | CMF_INCURRENT_OR));
  return out;
}

tst_Selections::Shown tst_Selections::currentRow(int k) {
  QAbstractItemModel* model = list_->current()->model();
  const QModelIndex text = model->index(k, 0);
  const QModelIndex op = model->index(k, 1);
  return {op.data().toString(), text.data().toString(), op.data(Qt::ForegroundRole).value<QColor>(),
          text.data(Qt::ForegroundRole).value<QColor>()};
}

void tst_Selections::aScenarioOfSteps() {
  auto click = [](QWidget* pane, const char* name) {
    auto* b = pane->findChild<QPushButton*>(name);
    QVERIFY2(b && b->isEnabled(), name);
    b->click();
  };
  // At the start: no selection, the whole register of the period.
  QCOMPARE(list_->contexts()->tree().children(-1).size(), size_t(0));
  QCOMPARE(list_->findChild<QLabel*>("caption")->text(), QString("Выборка - Вся база данных"));
  QVERIFY(!list_->findChild<QPushButton*>("set")->isEnabled());
  expectSelection([](const Card&) { return true; }, "start");

  // The builder: "Мужской" set in the combination (by AND without asking).
  builder_->conditions()->toggleCheck(rowOf(builder_->conditions(), 1, 9, 1));
  click(builder_, "apply");
  QCOMPARE(andOrAsked_, 0);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('|')));
  const int men = contextRow("Пол(Мужской)");
  QVERIFY(men >= 0);
  expectSelection([](const Card& c) { return c.sex == 1; }, "men");

  // "Женский" stored only, then added by OR from the list.
  click(builder_, "clear");
  builder_->conditions()->toggleCheck(rowOf(builder_->conditions(), 1, 9, 2));
  click(builder_, "save");
  const int women = contextRow("Пол(Женский)");
  QVERIFY(women >= 0);
  expectSelection([](const Card& c) { return c.sex == 1; }, "stored only");
  list_->contexts()->selectRow(women);
  list_->treeFocused(list_->contexts());
  andOr_ = {2};
  click(list_, "set");
  QCOMPARE(andOrAsked_, 1);
  QCOMPARE(list_->findChild<QLabel*>("caption")->text(), QString("Выборка - @1 ИЛИ @2"));
  // The operator stands in a column of its own, shown first, in its colour.
  QCOMPARE(list_->current()->model()->columnCount(), 2);
  QCOMPARE(list_->current()->header()->visualIndex(1), 0);
  QCOMPARE(list_->current()->header()->sectionSize(1), 50);
  QCOMPARE(currentRow(0).op, QString());
  QCOMPARE(currentRow(0).text, QString("@1   Пол(Мужской)"));
  QVERIFY(!currentRow(0).textColour.isValid());
  QCOMPARE(currentRow(1).op, QString("ИЛИ"));
  QCOMPARE(currentRow(1).opColour, QColor(128, 0, 0));
  QCOMPARE(currentRow(1).text, QString("@2   Пол(Женский)"));
  // The period holds for the whole group: (men or women) and period.
  expectSelection([](const Card& c) { return c.sex != 0; }, "or");
  QCOMPARE(combination().back(), (std::pair<long, long>(1, CMF_INCURRENT_AND)));

  // A third by AND from the builder (the combination holds more than one).
  click(builder_, "clear");
  builder_->conditions()->toggleCheck(rowOf(builder_->conditions(), 1, 17, 0));
  andOr_ = {1};
  click(builder_, "apply");
  QCOMPARE(andOrAsked_, 2);
  QCOMPARE(list_->findChild<QLabel*>("caption")->text(), QString("Выборка - (@1 ИЛИ @2) И @3"));
  QCOMPARE(currentRow(2).op, QString("И"));
  QCOMPARE(currentRow(2).opColour, QColor(128, 0, 0));
  QVERIFY(currentRow(2).text.startsWith("@3   "));
  expectSelection([](const Card& c) { return c.sex != 0 && c.diagnosis == 0; }, "and");
  QVERIFY(list_->findChild<QPushButton*>("save")->isEnabled());

  // Adding one that is there already says so.
  list_->contexts()->selectRow(men);
  list_->treeFocused(list_->contexts());
  andOr_ = {1};
  click(list_, "set");
  QCOMPARE(prompt_.messageTexts().back(), QString("Выборка уже добавлена в текущую."));

  // Delete "Женский" from the combination.
  list_->treeFocused(list_->current());
  list_->current()->selectRow(list_->current()->tree().children(-1)[1]);
  list_->treeSelectionChanged(list_->current());
  click(list_, "delete");
  QCOMPARE(list_->current()->tree().children(-1).size(), size_t(2));
  expectSelection([](const Card& c) { return c.sex == 1 && c.diagnosis == 0; }, "deleted from current");
  QVERIFY(contextRow("Пол(Женский)") >= 0);

  // Rename "Пол(Мужской)"; an empty name takes the comment.
  list_->contexts()->selectRow(contextRow("Пол(Мужской)"));
  list_->treeFocused(list_->contexts());
  names_ = {QString("Мужчины")};
  click(list_, "rename");
  QVERIFY(contextRow("Мужчины") >= 0);
  QVERIFY(list_->current()->tree().row(list_->current()->tree().children(-1)[0]).text.endsWith("Мужчины"));
  names_ = {QString()};
  list_->contexts()->selectRow(contextRow("Мужчины"));
  click(list_, "rename");
  QVERIFY(contextRow("Пол(Мужской)") >= 0);
  expectSelection([](const Card& c) { return c.sex == 1 && c.diagnosis == 0; }, "renamed");

  // Save the combination of two as a new selection: the same cards.
  const size_t before = list_->contexts()->tree().children(-1).size();
  click(list_, "save");
  QVERIFY2(prompt_.messages.size() == 1, qPrintable(prompt_.messageTexts().join('|')));
  QCOMPARE(list_->contexts()->tree().children(-1).size(), before + 1);
  const QString saved = "(Пол(Мужской)) И Год установления диагноза(Нет данных)";
  QVERIFY(contextRow(saved) >= 0);
  com::LONG code = 0;
  contexts()->HaveContext(ks_client::Bstr(u"((@9{1}))&(@17{#})"), &code);
  QVERIFY(code > 0);
  QCOMPARE(list_->current()->tree().children(-1).size(), size_t(1));
  QVERIFY(!list_->findChild<QPushButton*>("save")->isEnabled());
  expectSelection([](const Card& c) { return c.sex == 1 && c.diagnosis == 0; }, "saved as new");

  // Clear: only the period, by AND.
  click(list_, "clear");
  QCOMPARE(combination(), (std::vector<std::pair<long, long>>{{1, CMF_INCURRENT_AND}}));
  QCOMPARE(list_->current()->tree().children(-1).size(), size_t(0));
  expectSelection([](const Card&) { return true; }, "cleared");

  // A row of "Выборки" dropped on "Текущая выборка" joins it.
  const int womenRow = contextRow("Пол(Женский)");
  std::unique_ptr<QMimeData> payload(
      indicators::EncodeIndicatorDrag(list_->contexts(), list_->contexts()->tree().row(womenRow).record));
  QVERIFY(list_->dropOnCurrent(payload.get()));
  expectSelection([](const Card& c) { return c.sex == 2; }, "dropped");
  // A payload from another tree is not taken.
  std::unique_ptr<QMimeData> foreign(indicators::EncodeIndicatorDrag(builder_->conditions(), 0));
  QVERIFY(!list_->dropOnCurrent(foreign.get()));

  // Delete a selection from the register while it is in the combination.
  list_->contexts()->selectRow(contextRow("Пол(Женский)"));
  list_->treeFocused(list_->contexts());
  click(list_, "delete");
  QCOMPARE(contextRow("Пол(Женский)"), -1);
  expectSelection([](const Card&) { return true; }, "deleted from the register");
}

void tst_Selections::builderRefusalsAndNegation() {
  // Nothing ticked.
  builder_->findChild<QPushButton*>("save")->click();
  QCOMPARE(prompt_.messageTexts(), QStringList{"Выборка не сформирована."});
  // "Не" on "Пол": the value rows read "не ...", the formula is negated.
  const int sex = rowOf(builder_->conditions(), 1, 9, -1);
  builder_->conditions()->selectRow(sex);
  builder_->refresh();
  QVERIFY(builder_->findChild<QPushButton*>("not")->isEnabled());
  builder_->findChild<QPushButton*>("not")->click();
  QVERIFY(builder_->conditions()->tree().row(rowOf(builder_->conditions(), 1, 9, 1)).text.startsWith("не "));
  builder_->conditions()->toggleCheck(rowOf(builder_->conditions(), 1, 9, 1));
  QCOMPARE(builder_->controller().formula().formula, QString("^@9{1}"));
  QCOMPARE(builder_->controller().formula().description, QString("Пол(не Мужской)"));
  builder_->findChild<QPushButton*>("save")->click();
  expectSelection([](const Card&) { return true; }, "stored, not set");
  // The same formula again names the selection that has it.
  builder_->findChild<QPushButton*>("apply")->click();
  QCOMPARE(prompt_.messageTexts().back(),
           QString("Указанная выборка уже есть в списке выборок под названием \"Пол(не Мужской)\""));
  // "Очистить" takes the negation and the ticks back.
  builder_->findChild<QPushButton*>("clear")->click();
  QVERIFY(builder_->controller().negatedRows().empty());
  QCOMPARE(builder_->conditions()->tree().row(rowOf(builder_->conditions(), 1, 9, 1)).text, QString("Мужской"));
  QVERIFY(builder_->controller().formula().formula.isEmpty());
  // A computed sign cannot be negated.
  builder_->conditions()->selectRow(rowOf(builder_->conditions(), 2, 62, -1));
  builder_->refresh();
  QVERIFY(!builder_->findChild<QPushButton*>("not")->isEnabled());
  // A refill drops the negation marks.
  builder_->conditions()->selectRow(rowOf(builder_->conditions(), 1, 9, -1));
  builder_->findChild<QPushButton*>("not")->click();
  QCOMPARE(builder_->controller().negatedRows().size(), size_t(1));
  builder_->onViewHint(shell::HINT_STRUCTURE_CHANGED);
  QVERIFY(builder_->controller().negatedRows().empty());
  // A closing register empties the list.
  builder_->onViewHint(shell::HINT_REGISTER_CLOSING);
  QCOMPARE(builder_->conditions()->tree().children(-1).size(), size_t(0));
}

void tst_Selections::demographicSelectionsStandOnce() {
  // Two demographic selections, each with its table of matrix 100.
  ComPtr<IKSContextManager> cm = contexts();
  ComPtr<IKSMatrix> population = reg_.matrix(100);
  com::LONG codes[2] = {0, 0};
  const char16_t* names[2] = {u"Район А", u"Район Б"};
  for (int i = 0; i < 2; ++i) {
    QCOMPARE(cm->AddContext(&codes[i], ks_client::Bstr(names[i]), ks_client::Bstr(i ? u"@9{2}" : u"@9{1}"), nullptr),
             S_OK);
    QCOMPARE(cm->SetContextFlags(codes[i], kDemographicFlag), S_OK);
    QCOMPARE(population->AddNewRecord(), S_OK);
    com::LONG n = 0;
    population->GetRecordsCount(&n);
    QCOMPARE(reg_.variable(100, 71)->SetData(n, _variant_t(codes[i])), S_OK);
  }
  list_->onViewHint(shell::HINT_SELECTION_LIST);
  // The demographic selections are drawn in their colour in both lists.
  const QColor teal(0, 128, 128);
  for (const char* name : {"Район А", "Район Б"})
    QCOMPARE(list_->contexts()->indexOfRow(contextRow(name)).data(Qt::ForegroundRole).value<QColor>(), teal);
  list_->contexts()->selectRow(contextRow("Район А"));
  list_->treeFocused(list_->contexts());
  list_->findChild<QPushButton*>("set")->click();
  QCOMPARE(currentRow(0).text, QString("@1   Район А"));
  QCOMPARE(currentRow(0).textColour, teal);
  QCOMPARE(list_->controller().populationRecord(), 2);
  QVERIFY(std::find(hints_.begin(), hints_.end(), unsigned(shell::HINT_POPULATION_TABLE)) != hints_.end());
  expectSelection([](const Card& c) { return c.sex == 1; }, "demographic");
  // A second one is refused while the first stands in the combination.
  list_->contexts()->selectRow(contextRow("Район Б"));
  andOr_ = {1};
  list_->findChild<QPushButton*>("set")->click();
  QCOMPARE(prompt_.messageTexts().back(), QString("В текущей выборке уже задана демография."));
  expectSelection([](const Card& c) { return c.sex == 1; }, "second demographic refused");
  // Deleting one asks first; No keeps it.
  list_->contexts()->selectRow(contextRow("Район А"));
  list_->findChild<QPushButton*>("delete")->click();
  QCOMPARE(prompt_.questions.back(), QString("С выборкой связаны демографические данные. Удалить?"));
  QVERIFY(contextRow("Район А") >= 0);
  prompt_.answers = {toolkit::Answer::Yes};
  list_->contexts()->selectRow(contextRow("Район А"));
  list_->findChild<QPushButton*>("delete")->click();
  QCOMPARE(contextRow("Район А"), -1);
  QCOMPARE(list_->controller().populationRecord(), 1);
  expectSelection([](const Card&) { return true; }, "demographic deleted");
}

void tst_Selections::theCombinedSelectionOfThreeContexts() {
  const CombinedContext c = CombineContexts({{"@9{1}", "A", "a", CMF_INCURRENT_AND},
                                             {"@10{2}", "B", "b", CMF_INCURRENT_AND},
                                             {"@17{#}", "C", "c", CMF_INCURRENT_OR}});
  QCOMPARE(c.formula, QString("(((@9{1}))&(@10{2}))|(@17{#})"));
  QCOMPARE(c.name, QString("((A) И B) ИЛИ C"));
  QCOMPARE(c.comment, QString("((a) и b) или c"));
  QCOMPARE(CombineContexts({{"@9{1}", "A", "a", 0}, {"@10{2}", "B", "b", CMF_INCURRENT_AND}}).formula,
           QString("((@9{1}))&(@10{2})"));
}

void tst_Selections::captions() {
  QCOMPARE(CombinationCaption({}), QString("Выборка - @1"));
  QCOMPARE(CombinationCaption({"ИЛИ"}), QString("Выборка - @1 ИЛИ @2"));
  QCOMPARE(CombinationCaption({"И", "ИЛИ", "И"}), QString("Выборка - ((@1 И @2) ИЛИ @3) И @4"));
}

QTEST_MAIN(tst_Selections)
#include "selections_test.moc"
