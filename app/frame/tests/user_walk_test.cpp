// The newest user flows walked through the real main window over the real
// data server and a generated register, keyboard first: a registrar's yearly
// data on the sheet of the disease, finding and replacing a yearly value, an
// analyst's card information and standard reports, and closing the register
// afterwards. Each step reads what the windows show and what the register
// holds.
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

#include "analysis/card_info.h"
#include "analysis/card_info_form.h"
#include "analysis/reports_form.h"
#include "analysis/report_definitions.h"
#include "analysis/reports_list.h"
#include "analysis/web_view.h"
#include "card_entry/card_controller.h"
#include "card_entry/card_dialogs.h"
#include "card_entry/card_sheet.h"
#include "card_entry/card_view.h"
#include "card_entry/dynamic_grid.h"
#include "card_entry/dynamic_records.h"
#include "card_entry/entry_helpers.h"
#include "card_entry/find_card_dialog.h"
#include "card_entry/find_replace_dialog.h"
#include "card_entry/general_data_grid.h"
#include "card_entry/sheet_window.h"
#include "card_entry/values_grid_view.h"
#include "document/register_document.h"
#include "frame/application.h"
#include "frame/card_entry_mode_view.h"
#include "frame/hosted_views.h"
#include "frame/main_frame.h"
#include "generated_register.h"
#include "program_fixture.h"
#include "indicators/indicator_tree_view.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"

using namespace shell;
using namespace RegisterCodes;
using card_entry::CardView;
using card_entry::DynamicGrid;
using card_entry::DynamicRecords;
using card_entry::GeneralDataGrid;

namespace {

constexpr long kCards = 30;

IKSDataset* Dataset(Application& app) { return app.context().document->dataset(); }

ComPtr<IKSVariable> Variable(IKSDataset* ds, LONG matrix, LONG code) {
  ComPtr<IKSMatrix> m;
  ds->GetMatrix(matrix, m.Put());
  ComPtr<IKSVariable> v;
  if (m) m->GetVariable(code, v.Put());
  return v;
}

// The values of variable `code` of every record of yearly vector `vector` of
// card `card`, as numbers.
QList<long> YearlyNumbers(IKSDataset* ds, LONG card, LONG vector, LONG code) {
  QList<long> out;
  ComPtr<IKSVariable> link = Variable(ds, MATRIX_PATIENTS, PAT_DYNAMICS);
  ComPtr<IKSVariable> entries = Variable(ds, MATRIX_DYNAMICS, vector);
  LONG years = 0;
  link->GetDataCount(card, &years);
  for (LONG i = 1; i <= years; ++i) {
    _variant_t yearly;
    if (link->GetDataByIndex(card, i, &yearly) != S_OK || yearly.vt != VT_I4) continue;
    LONG n = 0;
    entries->GetDataCount(yearly.lVal, &n);
    for (LONG r = 1; r <= n; ++r) {
      ComPtr<IKSRecord> rec;
      _variant_t v;
      if (entries->GetVectorRecord(yearly.lVal, r, rec.Put()) != S_OK || !rec || rec->GetData(code, &v) != S_OK)
        continue;
      if (v.vt == VT_I4) out << v.lVal;
      if (v.vt == VT_I2) out << v.iVal;
      if (v.vt == VT_R8) out << long(v.dblVal);
    }
  }
  return out;
}

// Answers the card entry's own dialogs (the missing mandatory fields) as
// they open: notes each one's title and text and presses the button named.
struct DialogWatch {
  explicit DialogWatch(QString button) : button(std::move(button)) {
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      auto* dialog = qobject_cast<card_entry::CardTextDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      seen << dialog->windowTitle() + ": " + dialog->text();
      for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->text() == this->button) {
          b->click();
          return;
        }
      dialog->reject();
    });
    timer.start();
  }
  QString button;
  QStringList seen;
  QTimer timer;
};

// Runs `act` on the modal dialog of type D once it is open (the command
// that opens it runs right after this call); `act` closes it. The caller
// keeps the returned timer, declared after what `act` and `ran` refer to,
// so that it stops with the test even when no such dialog ever opens.
template <class D>
[[nodiscard]] std::unique_ptr<QTimer> WhenModal(std::function<void(D*)> act, bool* ran) {
  auto timer = std::make_unique<QTimer>();
  timer->setInterval(10);
  QTimer* t = timer.get();
  QObject::connect(t, &QTimer::timeout, t, [t, act, ran] {
    auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
    if (!dialog) return;
    t->stop();
    *ran = true;
    act(dialog);
  });
  timer->start();
  return timer;
}

// The card view's helpers a user's eye and hand need.
struct CardWalk {
  CardView* view;
  GeneralDataGrid* grid() const { return view->sheets()->currentGrid(); }
  DynamicGrid* yearly() const { return grid()->dynamicGrid(); }
  DynamicRecords& records() const { return grid()->dynamicRecords(); }
  bool showSheet(const QString& name) {
    for (int i = 0; i < view->tabs()->count(); ++i)
      if (view->tabs()->tabText(i) == name) {
        view->tabs()->setCurrentIndex(i);
        return true;
      }
    return false;
  }
  int rowOf(LONG code) const {
    for (int r = 0; r < grid()->sheet().rowCount(); ++r)
      if (grid()->sheet().row(r).perYear && grid()->sheet().row(r).code == code) return r;
    return -1;
  }
  // The yearly grid's row (from 1) named `name`.
  int yearlyRow(const QString& name) const {
    for (int r = 1; r <= records().rowCount(); ++r)
      if (records().rowName(r) == name) return r;
    return -1;
  }
  void goToYearly(const QString& name, int column) {
    yearly()->setCurrentIndex(yearly()->model()->index(yearlyRow(name) - 1, column + 2));
  }
  // Types `text` into the current yearly cell and confirms it with Enter.
  void type(const QString& text) {
    QTest::keyClick(yearly(), Qt::Key_F2);
    QWidget* editor = yearly()->editor();
    QVERIFY(editor);
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
  }
};

}  // namespace

class tst_UserWalk : public QObject, ProgramFixture {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void aRegistrarKeepsTheYearlyDataTyped();
  void standardReportsAndTheSaveQuestion();
  void cardInformationInEveryLayoutAndScope();
  void findAndReplaceLandOnTheYearlyCell();
  void drugNamesAndTheMandatoryRecordCheck();

 private:
  std::unique_ptr<Application> start() { return startProgram(); }
};

void tst_UserWalk::initTestCase() {
  QVERIFY(generateRegister(kCards, 7));
  // Opened and saved once by the program, which stores its observation
  // period in it: from here on only a user's change makes it modified.
  init();
  QFile::remove(register_);
  {
    auto app = start();
    app->frame()->runCommand(ID_FILE_SAVE);
    QVERIFY(!app->context().document->isModified());
    app->shutDown();
  }
  QVERIFY(QFile::copy(dir_->filePath("Регистр.ks"), register_));
  cleanup();
}

void tst_UserWalk::init() {
  QVERIFY(prepareFolder());
}

void tst_UserWalk::cleanup() { settings_.reset(); }

// Mode 1: the yearly grid of "Физические данные больного" opened with Enter
// on the sheet of the disease, a height and a weight typed, Page Up back; the
// next card and back again, and the reports mode and back: the values stay.
void tst_UserWalk::aRegistrarKeepsTheYearlyDataTyped() {
  auto app = start();
  MainFrame* frame = app->frame();
  QVERIFY(!frame->windowTitle().isEmpty());
  frame->runCommand(ID_MODE_CARD_ENTRY);
  QCOMPARE(frame->modes().currentMode(), int(MODE_CARD_ENTRY));
  auto* mode = dynamic_cast<CardEntryModeView*>(frame->modes().view(MODE_CARD_ENTRY));
  QVERIFY(mode && mode->view());
  CardWalk w{mode->view()};
  const LONG card = w.view->cards().currentCard();
  QVERIFY(card > 0);
  QVERIFY(w.showSheet(QStringLiteral("Сведения о заболевании")));
  const int row = w.rowOf(DYN_PHYSICAL);
  QVERIFY(row >= 0);
  QCOMPARE(w.grid()->sheet().row(row).name, QStringLiteral("Физические данные больного"));
  w.grid()->goToRow(row);
  w.grid()->setFocus();
  QTest::keyClick(w.grid(), Qt::Key_Return);
  QVERIFY(w.grid()->yearlyDataOpen());
  QVERIFY(w.records().columnCount() >= 1);
  w.goToYearly(QStringLiteral("Рост (см)"), 0);
  w.type("183");
  w.goToYearly(QStringLiteral("Вес (кг)"), 0);
  w.type("77");
  QCOMPARE(w.records().text(w.yearlyRow(QStringLiteral("Рост (см)")), 0), QStringLiteral("183"));
  QTest::keyClick(w.yearly(), Qt::Key_PageUp);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QVERIFY(YearlyNumbers(Dataset(*app), card, DYN_PHYSICAL, PHYSICAL_HEIGHT).contains(183));
  QVERIFY(YearlyNumbers(Dataset(*app), card, DYN_PHYSICAL, PHYSICAL_WEIGHT).contains(77));

  // The next card with the navigator, then back: the grid shows the values.
  // (The generated cards carry no personal data: leaving one asks for it,
  // "Пропустить" goes on.)
  DialogWatch dialogs(QStringLiteral("Пропустить"));
  w.view->runCommand(card_entry::CMD_NEXT_CARD);
  QCOMPARE(dialogs.seen.size(), 1);
  QVERIFY(dialogs.seen.first().startsWith(QStringLiteral("Незаполненные обязательные поля:  Название учреждения")));
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QVERIFY(w.view->cards().currentCard() != card);
  w.view->runCommand(card_entry::CMD_PREV_CARD);
  QCOMPARE(w.view->cards().currentCard(), card);
  if (!w.grid()->yearlyDataOpen()) {
    w.grid()->goToRow(row);
    QTest::keyClick(w.grid(), Qt::Key_Return);
  }
  QVERIFY(w.grid()->yearlyDataOpen());
  QCOMPARE(w.records().text(w.yearlyRow(QStringLiteral("Рост (см)")), 0), QStringLiteral("183"));
  QCOMPARE(w.records().text(w.yearlyRow(QStringLiteral("Вес (кг)")), 0), QStringLiteral("77"));

  // The reports mode and back: nothing lost.
  frame->runCommand(ID_MODE_REPORTS);
  QCOMPARE(frame->modes().currentMode(), int(MODE_REPORTS));
  frame->runCommand(ID_MODE_CARD_ENTRY);
  QCOMPARE(frame->modes().currentMode(), int(MODE_CARD_ENTRY));
  QCOMPARE(w.view->cards().currentCard(), card);
  QVERIFY(YearlyNumbers(Dataset(*app), card, DYN_PHYSICAL, PHYSICAL_HEIGHT).contains(183));
  QVERIFY(YearlyNumbers(Dataset(*app), card, DYN_PHYSICAL, PHYSICAL_WEIGHT).contains(77));
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  app->shutDown();
}

namespace {

// A click on a radio button's circle.
void ClickRadio(QRadioButton* radio) { QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(6, radio->height() / 2)); }

// The HTML view's "Закрыть".
void ClosePage(MainFrame* frame) {
  auto* hosted = dynamic_cast<WebModeView*>(frame->modes().view(MODE_WEB));
  QVERIFY(hosted);
  auto* close = hosted->view().widget()->findChild<QPushButton*>("close");
  QVERIFY(close);
  QTest::mouseClick(close, Qt::LeftButton);
}

}  // namespace

// Mode 3: the register closes without the save question after a visit to
// the reports form that changed nothing; a report ticked with the keyboard
// and run, its page closed; a real edit asks.
void tst_UserWalk::standardReportsAndTheSaveQuestion() {
  auto app = start();
  MainFrame* frame = app->frame();
  frame->runCommand(ID_MODE_REPORTS);
  QCOMPARE(frame->modes().currentMode(), int(MODE_REPORTS));
  frame->runCommand(ID_MODE_CARD_INFO);
  frame->runCommand(ID_MODE_REPORTS);
  frame->runCommand(ID_FILE_NEW);
  QCOMPARE(prompt_.questions, QStringList());
  prompt_.answers = {toolkit::Answer::No};
  QVERIFY(frame->openRegister(dir_->filePath("Регистр.ks")));
  prompt_.questions.clear();
  frame->runCommand(ID_MODE_REPORTS);
  auto* stack = frame->findChild<QStackedWidget*>();
  auto* form = qobject_cast<analysis::ReportsForm*>(stack->currentWidget());
  QVERIFY(form);
  analysis::ReportsListModel& ticks = form->list()->ticks();
  // Keyboard: Space opens the first section, Down and Space tick its first
  // report.
  form->list()->setFocus();
  QVERIFY(analysis::ReportsListModel::isSectionRow(ticks.rowData(0)));
  QTest::keyClick(form->list(), Qt::Key_Space);
  QVERIFY(!analysis::ReportsListModel::isSectionRow(ticks.rowData(1)));
  QTest::keyClick(form->list(), Qt::Key_Down);
  QTest::keyClick(form->list(), Qt::Key_Space);
  QVERIFY(ticks.isChecked(ticks.rowData(1)));
  QVERIFY(ticks.anyTicked());
  prompt_.answers = {toolkit::Answer::Yes};
  QTest::mouseClick(form->findChild<QPushButton*>("execute"), Qt::LeftButton);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  // (The generated register has no population data: the question, "Да".)
  QCOMPARE(prompt_.questions.size(), 1);
  QVERIFY(prompt_.questions.first().startsWith(QStringLiteral("Демографические данные")));
  prompt_.questions.clear();
  QCOMPARE(frame->modes().currentMode(), int(MODE_WEB));
  auto* hosted = dynamic_cast<WebModeView*>(frame->modes().view(MODE_WEB));
  QVERIFY(hosted->view().html().plainText().contains(analysis::ReportName(ticks.rowData(1))));
  ClosePage(frame);
  QCOMPARE(frame->modes().currentMode(), int(MODE_REPORTS));
  QCOMPARE(stack->currentWidget(), form);
  QVERIFY(ticks.isChecked(ticks.rowData(1)));

  // A real edit asks.
  prompt_.answers = {toolkit::Answer::No};
  QVERIFY(frame->openRegister(dir_->filePath("Регистр.ks")));
  frame->runCommand(ID_MODE_CARD_ENTRY);
  auto* mode = dynamic_cast<CardEntryModeView*>(frame->modes().view(MODE_CARD_ENTRY));
  QVERIFY(mode && mode->view());
  CardWalk w{mode->view()};
  QVERIFY(w.showSheet(QStringLiteral("Сведения о заболевании")));
  w.grid()->goToRow(w.rowOf(DYN_PHYSICAL));
  w.grid()->setFocus();
  QTest::keyClick(w.grid(), Qt::Key_Return);
  QVERIFY(w.grid()->yearlyDataOpen());
  w.goToYearly(QStringLiteral("Рост (см)"), 0);
  w.type("190");
  QTest::keyClick(w.yearly(), Qt::Key_PageUp);
  frame->runCommand(ID_MODE_REPORTS);
  prompt_.questions.clear();
  prompt_.answers = {toolkit::Answer::No};
  frame->runCommand(ID_FILE_NEW);
  QCOMPARE(prompt_.questions.size(), 1);
  QVERIFY(prompt_.questions.first().startsWith(QStringLiteral("Сохранить изменения в")));
  app->shutDown();
}

// Mode 6: a few indicators ticked and "Выполнить" with each layout and each
// choice of cards; "Закрыть" on the page returns to the form.
void tst_UserWalk::cardInformationInEveryLayoutAndScope() {
  auto app = start();
  MainFrame* frame = app->frame();
  frame->runCommand(ID_MODE_CARD_INFO);
  auto* stack = frame->findChild<QStackedWidget*>();
  auto* form = qobject_cast<analysis::CardInfoForm*>(stack->currentWidget());
  QVERIFY(form);
  indicators::IndicatorTreeView* list = form->indicatorList();
  std::vector<int> leaves;
  list->tree().collectLeaves(-1, &leaves);
  IKSDataset* ds = Dataset(*app);
  const QList<ComPtr<IKSVariable>> wanted = {Variable(ds, MATRIX_PATIENTS, PAT_SEX),
                                             Variable(ds, MATRIX_PATIENTS, PAT_BIRTH_DATE),
                                             Variable(ds, 4, PHYSICAL_HEIGHT)};
  for (int row : leaves)
    for (const ComPtr<IKSVariable>& v : wanted)
      if (list->tree().item(row).variable() == v.Get()) list->toggleCheck(row);
  QCOMPARE(form->chosenIndicators().size(), size_t(3));
  // (One document is always shown as the list.)
  for (analysis::CardScope scope : {analysis::SCOPE_SELECTION, analysis::SCOPE_ALL, analysis::SCOPE_ONE}) {
    for (analysis::CardLayout layout :
         {analysis::LAYOUT_DOCS_BY_INDICATORS, analysis::LAYOUT_INDICATORS_BY_DOCS, analysis::LAYOUT_LIST}) {
      if (scope == analysis::SCOPE_ONE && layout != analysis::LAYOUT_LIST) continue;
      const QString what = QStringLiteral("layout %1, scope %2").arg(layout).arg(scope);
      ClickRadio(form->scopeRadio(scope));
      ClickRadio(form->layoutRadio(layout));
      QVERIFY2(form->layoutRadio(layout)->isChecked(), qPrintable(what));
      QVERIFY2(form->scopeRadio(scope)->isChecked(), qPrintable(what));
      if (scope == analysis::SCOPE_ONE) {
        form->numberEdit()->setText("7");
      }
      QTest::mouseClick(form->runButton(), Qt::LeftButton);
      QVERIFY2(prompt_.messages.empty(), qPrintable(what + ": " + prompt_.messageTexts().join('\n')));
      QVERIFY2(frame->modes().currentMode() == MODE_WEB, qPrintable(what));
      auto* hosted = dynamic_cast<WebModeView*>(frame->modes().view(MODE_WEB));
      const QString page = hosted->view().html().plainText();
      QVERIFY2(page.contains(QStringLiteral("Рост (см)")) || page.contains(QStringLiteral("Рост")), qPrintable(what));
      if (scope == analysis::SCOPE_ONE) {
        QVERIFY2(page.contains(QStringLiteral("7")), qPrintable(what));
      }
      ClosePage(frame);
      QCOMPARE(frame->modes().currentMode(), int(MODE_CARD_INFO));
      QCOMPARE(stack->currentWidget(), form);
      QCOMPARE(form->chosenIndicators().size(), size_t(3));
    }
  }
  // A number no card has: the message, no page.
  ClickRadio(form->scopeRadio(analysis::SCOPE_ONE));
  form->numberEdit()->setText("999");
  QTest::mouseClick(form->runButton(), Qt::LeftButton);
  QCOMPARE(prompt_.messageTexts(), QStringList({analysis::BadCardNumberText()}));
  QCOMPARE(frame->modes().currentMode(), int(MODE_CARD_INFO));
  app->shutDown();
}

// Find card on a yearly indicator lands on the yearly cell holding the
// value; "Заменить" of find and replace changes that cell.
void tst_UserWalk::findAndReplaceLandOnTheYearlyCell() {
  auto app = start();
  MainFrame* frame = app->frame();
  frame->runCommand(ID_MODE_CARD_ENTRY);
  auto* mode = dynamic_cast<CardEntryModeView*>(frame->modes().view(MODE_CARD_ENTRY));
  QVERIFY(mode && mode->view());
  CardWalk w{mode->view()};
  IKSDataset* ds = Dataset(*app);
  // A height no card had, put into the third card.
  const LONG card = 3;
  const long height = 211;
  for (LONG c = 1; c <= kCards; ++c) QVERIFY(!YearlyNumbers(ds, c, DYN_PHYSICAL, PHYSICAL_HEIGHT).contains(height));
  {
    ComPtr<IKSVariable> link = Variable(ds, MATRIX_PATIENTS, PAT_DYNAMICS);
    _variant_t yearly;
    QCOMPARE(link->GetDataByIndex(card, 1, &yearly), S_OK);
    ComPtr<IKSVariable> physical = Variable(ds, MATRIX_DYNAMICS, DYN_PHYSICAL);
    ComPtr<IKSMatrix> entries;
    physical->GetVectorMatrix(entries.Put());
    ComPtr<IKSRecord> r;
    entries->CreateRecord(r.Put());
    _variant_t year;
    Variable(ds, MATRIX_DYNAMICS, 1)->GetData(yearly.lVal, &year);
    QCOMPARE(r->SetData(1, _variant_t::Date(card_entry::ToOleDate(QDate(int(year.lVal), 3, 1)))), S_OK);
    QCOMPARE(r->SetData(PHYSICAL_HEIGHT, ks_client::Long(height)), S_OK);
    QCOMPARE(r->SetData(PHYSICAL_WEIGHT, ks_client::Long(80)), S_OK);
    QCOMPARE(physical->SetVectorRecord(yearly.lVal, r.Get()), S_OK);
    QVERIFY(YearlyNumbers(ds, card, DYN_PHYSICAL, PHYSICAL_HEIGHT).contains(height));
  }
  QVERIFY(card > 0);
  QVERIFY(w.view->cards().currentCard() != card);

  bool ran = false;
  const auto findWatch = WhenModal<card_entry::FindCardDialog>(
      [&](card_entry::FindCardDialog* find) {
        find->indicator(0)->setCurrentIndex(find->indicator(0)->findText(QStringLiteral("Рост (см)")));
        QTest::keyClicks(find->from(0), QString::number(height));
        QTest::keyClicks(find->to(0), QString::number(height));
        QTest::mouseClick(find->findButton(), Qt::LeftButton);
        QTest::keyClick(find, Qt::Key_Escape);
      },
      &ran);
  frame->runCommand(ID_FIND_CARD);
  QVERIFY(ran);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QCOMPARE(w.view->cards().currentCard(), card);
  QVERIFY(w.grid()->yearlyDataOpen());
  QCOMPARE(w.grid()->sheet().row(w.grid()->yearlyRow()).code, DYN_PHYSICAL);
  QVERIFY(w.grid()->yearlyDataCurrent());
  const QModelIndex at = w.yearly()->currentIndex();
  QCOMPARE(at.row() + 1, w.yearlyRow(QStringLiteral("Рост (см)")));
  QCOMPARE(w.records().text(at.row() + 1, at.column() - 2), QString::number(height));

  ran = false;
  const auto replaceWatch = WhenModal<card_entry::FindReplaceDialog>(
      [&](card_entry::FindReplaceDialog* dialog) {
        dialog->indicator()->setCurrentIndex(dialog->indicator()->findText(QStringLiteral("Рост (см)")));
        dialog->findEdit()->setText(QString::number(height));
        dialog->replaceEdit()->setText(QString::number(height + 1));
        QTest::mouseClick(dialog->findButton(), Qt::LeftButton);
        QVERIFY(dialog->replaceButton()->isEnabled());
        QTest::mouseClick(dialog->replaceButton(), Qt::LeftButton);
        QTest::keyClick(dialog, Qt::Key_Escape);
      },
      &ran);
  frame->runCommand(ID_FIND_REPLACE);
  QVERIFY(ran);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QCOMPARE(w.view->cards().currentCard(), card);
  const QList<long> now = YearlyNumbers(ds, card, DYN_PHYSICAL, PHYSICAL_HEIGHT);
  QVERIFY(now.contains(height + 1));
  QVERIFY(!now.contains(height));
  QVERIFY(w.grid()->yearlyDataOpen());
  const QModelIndex cell = w.yearly()->currentIndex();
  QCOMPARE(w.records().text(cell.row() + 1, cell.column() - 2), QString::number(height + 1));
  app->shutDown();
}

// On "Сахароснижающие таблетки" and "Инсулины" a name chosen in the values
// list at the right brings its type and packing; a physical-data record
// without its weight stops the move to the next card with the message.
void tst_UserWalk::drugNamesAndTheMandatoryRecordCheck() {
  auto app = start();
  MainFrame* frame = app->frame();
  frame->runCommand(ID_MODE_CARD_ENTRY);
  auto* mode = dynamic_cast<CardEntryModeView*>(frame->modes().view(MODE_CARD_ENTRY));
  QVERIFY(mode && mode->view());
  CardWalk w{mode->view()};
  QVERIFY(w.showSheet(QStringLiteral("Сведения о заболевании")));
  const LONG card = w.view->cards().currentCard();
  struct Drug {
    LONG vector;
    const char16_t* row;
  };
  for (const Drug& d : {Drug{DYN_TABLETS, u"Название медикамента"}, Drug{DYN_INSULINS, u"Название инсулина"}}) {
    const QString rowName = QString::fromUtf16(d.row);
    const int row = w.rowOf(d.vector);
    QVERIFY2(row >= 0, qPrintable(rowName));
    w.grid()->goToRow(row);
    w.grid()->setFocus();
    QTest::keyClick(w.grid(), Qt::Key_Return);
    QVERIFY(w.grid()->yearlyDataOpen());
    QCOMPARE(w.grid()->yearlyRow(), row);
    // A new record to the right of those shown (F5), unless the grid opened
    // with one.
    if (w.records().newColumn() < 0) QTest::keyClick(w.yearly(), Qt::Key_F5);
    const int column = w.records().newColumn();
    QVERIFY2(column >= 0, qPrintable(rowName));
    const int name = w.yearlyRow(rowName);
    QVERIFY2(name > 1, qPrintable(rowName));
    w.goToYearly(rowName, column);
    card_entry::ValuesGridView* values = w.view->values();
    QVERIFY2(values->valueCount() > 0, qPrintable(rowName));
    const QString chosen = values->valueText(1);
    values->list().click(0);
    QCOMPARE(w.records().text(name, column), chosen);
    QVERIFY2(!w.records().text(name - 1, column).isEmpty(), qPrintable(rowName + ": no type"));
    QVERIFY2(!w.records().text(name + 2, column).isEmpty(), qPrintable(rowName + ": no packing"));
    // Escape the new record: nothing of it is written.
    QTest::keyClick(w.yearly(), Qt::Key_F4);
    QTest::keyClick(w.yearly(), Qt::Key_PageUp);
    QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  }

  // A height without the weight: the next card is refused with the message.
  const int row = w.rowOf(DYN_PHYSICAL);
  w.grid()->goToRow(row);
  w.grid()->setFocus();
  QTest::keyClick(w.grid(), Qt::Key_Return);
  QVERIFY(w.grid()->yearlyDataOpen());
  if (w.records().newColumn() < 0) QTest::keyClick(w.yearly(), Qt::Key_F5);
  const int column = w.records().newColumn();
  QVERIFY(column >= 0);
  w.goToYearly(QStringLiteral("Рост (см)"), column);
  w.type("175");
  DialogWatch dialogs(QStringLiteral("Пропустить"));
  w.view->runCommand(card_entry::CMD_NEXT_CARD);
  QCOMPARE(prompt_.messageTexts(), QStringList({QStringLiteral("Введите Вес.")}));
  QCOMPARE(w.view->cards().currentCard(), card);
  QVERIFY(w.grid()->yearlyDataOpen());
  QVERIFY(dialogs.seen.isEmpty());
  // With the weight the move goes on (the card's own missing fields asked,
  // "Пропустить"), the record whole in the register.
  prompt_.messages.clear();
  w.goToYearly(QStringLiteral("Вес (кг)"), column);
  w.type("70");
  w.view->runCommand(card_entry::CMD_NEXT_CARD);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
  QCOMPARE(w.view->cards().currentCard(), card + 1);
  QCOMPARE(dialogs.seen.size(), 1);
  QVERIFY(YearlyNumbers(Dataset(*app), card, DYN_PHYSICAL, PHYSICAL_HEIGHT).contains(175));
  QVERIFY(YearlyNumbers(Dataset(*app), card, DYN_PHYSICAL, PHYSICAL_WEIGHT).contains(70));
  app->shutDown();
}

QTEST_MAIN(tst_UserWalk)
#include "user_walk_test.moc"
