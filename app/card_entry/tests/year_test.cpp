// Observation-year correction on a register with planted out-of-range years,
// a deregistered card and conflicting records: the search against a direct
// scan, the range messages, "Заменить все", the two-pass save checked after
// a save and a reload, and the protocol against a golden file read with
// iconv -f CP1251.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "card_entry/year_correction.h"
#include "card_entry/year_correction_dialog.h"
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include "card_fixture.h"
#include "ks_interfaces/ks_record.h"

using namespace card_entry;

namespace {

const QDateTime kNow(QDate(2024, 6, 15), QTime(12, 30, 5));

com::LONG AddYear(CardRegister& reg, com::LONG card, com::LONG year, const QString& lab = {}) {
  ComPtr<IKSRecord> r;
  reg.matrix(2)->CreateRecord(r.Put());
  // A record without a year is linked with one first (an empty record is
  // not linked), then loses it.
  r->SetData(1, ks_client::Long(year ? year : 1));
  reg.variable(1, 25)->SetVectorRecord(card, r.Get());
  com::LONG n = 0;
  reg.variable(1, 25)->GetDataCount(card, &n);
  _variant_t idx;
  reg.variable(1, 25)->GetDataByIndex(card, n, &idx);
  if (!year) reg.variable(2, 1)->DataClear(idx.lVal);
  if (!lab.isEmpty()) {
    ComPtr<IKSRecord> e;
    reg.matrix(6)->CreateRecord(e.Put());
    e->SetData(2, ks_client::Double(lab.toDouble()));
    reg.variable(2, 5)->SetVectorRecord(idx.lVal, e.Get());
  }
  return idx.lVal;
}

// "year[:lab]" of every yearly record of a card, in link order.
QStringList Years(CardRegister& reg, com::LONG card) {
  QStringList out;
  ComPtr<IKSVariable> link = reg.variable(1, 25), year = reg.variable(2, 1), labs = reg.variable(2, 5),
                      hba = reg.variable(6, 2);
  com::LONG n = 0;
  link->GetDataCount(card, &n);
  for (com::LONG j = 1; j <= n; ++j) {
    _variant_t r;
    link->GetDataByIndex(card, j, &r);
    QString s = CellText(year.Get(), r.lVal);
    com::LONG k = 0;
    labs->GetDataCount(r.lVal, &k);
    if (k > 0) {
      _variant_t e;
      labs->GetDataByIndex(r.lVal, 1, &e);
      s += ":" + CellText(hba.Get(), e.lVal);
    }
    out << s;
  }
  return out;
}

// Cards: 1 in range; 2 with 1990 and 2030 out of range and one record
// without a year; 3 deregistered with 1995; 4 with 1915 (lab 7) and 2020
// (lab 9), so that 1915 -> 2020 conflicts; 5 with 1990.
void Plant(CardRegister& reg) {
  reg.addCard({{6, "Первов"}});
  AddYear(reg, 1, 2020);
  reg.addCard({{6, "Второв"}, {7, "Иван"}, {10, "01.02.1950"}, {17, "1999"}});
  AddYear(reg, 2, 1990);
  AddYear(reg, 2, 2030);
  AddYear(reg, 2, 0, "5");
  AddYear(reg, 2, 2021);
  reg.addCard({{6, "Снятов"}, {19, "01.02.2023"}});
  AddYear(reg, 3, 1995);
  reg.addCard({{6, "Четвертов"}});
  AddYear(reg, 4, 1915, "7");
  AddYear(reg, 4, 2020, "9");
  reg.addCard({});
  AddYear(reg, 5, 1990);
}

QString Iconv(const QString& path) {
  QProcess p;
  p.start("iconv", {"-f", "CP1251", "-t", "UTF-8", path});
  p.waitForFinished(10000);
  if (p.exitCode() != 0) return "iconv failed: " + QString::fromUtf8(p.readAllStandardError());
  return QString::fromUtf8(p.readAllStandardOutput());
}

QString Golden() {
  QFile f(QStringLiteral(GOLDEN_DIR "/year_correction_log.golden"));
  if (!f.open(QIODevice::ReadOnly)) return "no golden file";
  return QString::fromUtf8(f.readAll());
}

// A register with the planted years and its year correction dialog shown and
// active, its protocol in a folder of its own.
struct ShownDialog {
  QTemporaryDir dir;
  CardRegister reg;
  toolkit::ScriptedPrompt prompt;
  QString log = dir.filePath("ChangeDate.log");
  std::unique_ptr<YearCorrectionDialog> dialog;

  bool show() {
    if (!reg.build()) return false;
    Plant(reg);
    dialog = std::make_unique<YearCorrectionDialog>(reg.dataset.Get(), prompt, kNow, log);
    dialog->correction().clock = [] { return kNow; };
    dialog->show();
    QApplication::setActiveWindow(dialog.get());
    return true;
  }
};

}  // namespace

class YearCorrectionTest : public QObject {
  Q_OBJECT

 private slots:
  void rangeMessages_data();
  void rangeMessages();
  void searchMatchesADirectScan();
  void replaceAllCopiesToTheSameYear();
  void yearCheck();
  void saveInTwoPassesAndLog();
  void unwritableLogIsReported();
  void dialogFindsReplacesAndSaves();
  void returnInARangeFieldOnlySearches_data();
  void returnInARangeFieldOnlySearches();
  void widthStaysWhileRowsAreClicked();
  void manyRowsNeedNoWidgetPerRow();
  void yearChosenByKeys_data();
  void yearChosenByKeys();
  void replacementEqualToTheYearChangesNothing();
  void headerHasRussianNamesWhateverTheLocale();
};

void YearCorrectionTest::rangeMessages_data() {
  QTest::addColumn<QString>("from");
  QTest::addColumn<QString>("to");
  QTest::addColumn<QString>("message");
  QTest::newRow("equal") << "2014" << "2014" << "Начальная дата должна быть меньше конечной";
  QTest::newRow("reversed") << "2020" << "2010" << "Начальная дата должна быть меньше конечной";
  QTest::newRow("zero start") << "0" << "2020" << "Неправильная начальная дата";
  QTest::newRow("future end") << "2014" << "2025" << "Неправильная конечная дата";
  QTest::newRow("text start") << "abc" << "2020" << "Неправильная начальная дата";
}

void YearCorrectionTest::rangeMessages() {
  QFETCH(QString, from);
  QFETCH(QString, to);
  QFETCH(QString, message);
  CardRegister reg;
  QVERIFY(reg.build());
  Plant(reg);
  toolkit::ScriptedPrompt prompt;
  YearCorrection yc(reg.dataset.Get(), prompt, kNow, QDir::temp().filePath("unused.log"));
  QCOMPARE(yc.defaultFrom(), QStringLiteral("2014"));
  QCOMPARE(yc.defaultTo(), QStringLiteral("2024"));
  QVERIFY(yc.find(from, to) != YearCorrection::FindResult::Found);
  QCOMPARE(prompt.messageTexts(), QStringList{message});
}

void YearCorrectionTest::searchMatchesADirectScan() {
  CardRegister reg;
  QVERIFY(reg.build());
  Plant(reg);
  toolkit::ScriptedPrompt prompt;
  YearCorrection yc(reg.dataset.Get(), prompt, kNow, QDir::temp().filePath("unused.log"));
  QCOMPARE(yc.find(yc.defaultFrom(), yc.defaultTo()), YearCorrection::FindResult::Found);
  QStringList found;
  for (const YearRow& r : yc.rows()) found << QStringLiteral("%1:%2%3").arg(r.card).arg(r.year).arg(r.deregistered ? "*" : "");
  // The direct scan of every card's links.
  QStringList expected;
  for (com::LONG c = 1; c <= reg.cards(); ++c)
    for (const QString& y : Years(reg, c)) {
      const int year = y.section(':', 0, 0).toInt();
      if (!y.section(':', 0, 0).isEmpty() && (year < 2014 || year > 2024))
        expected << QStringLiteral("%1:%2%3").arg(c).arg(year).arg(c == 3 ? "*" : "");
    }
  QCOMPARE(found, expected);
  QCOMPARE(found, (QStringList{"2:1990", "2:2030", "3:1995*", "4:1915", "5:1990"}));
  QCOMPARE(yc.countText(), QStringLiteral("всего найдено: 5"));
  const YearCorrection::CardInfo info = yc.cardInfo(2);
  QCOMPARE(info.name, QStringLiteral("Ф.И.О. : Второв Иван "));
  QCOMPARE(info.birth, QStringLiteral("Дата рождения: 01.02.1950"));
  QCOMPARE(info.diagnosis, QStringLiteral("Год установления диагноза:1999"));
  QCOMPARE(yc.cardInfo(5).name, QString());
  QCOMPARE(yc.yearChoices().size(), 100);
  QCOMPARE(yc.yearChoices().first(), QStringLiteral("2024"));
  QCOMPARE(yc.yearChoices().last(), QStringLiteral("1925"));
}

void YearCorrectionTest::replaceAllCopiesToTheSameYear() {
  CardRegister reg;
  QVERIFY(reg.build());
  Plant(reg);
  toolkit::ScriptedPrompt prompt;
  YearCorrection yc(reg.dataset.Get(), prompt, kNow, QDir::temp().filePath("unused.log"));
  yc.find("2014", "2024");
  QVERIFY(!yc.replaceAll(0, "2025"));
  QCOMPARE(prompt.messageTexts().last(), QStringLiteral("Неправильная начальная дата"));
  QVERIFY(yc.replaceAll(0, "2019"));
  QStringList replaced;
  for (const YearRow& r : yc.rows()) replaced << QString::number(r.replacement);
  QCOMPARE(replaced, (QStringList{"2019", "0", "0", "0", "2019"}));
}

void YearCorrectionTest::yearCheck() {
  QCOMPARE(YearProblem(1900, 2024), QString());
  QCOMPARE(YearProblem(2024, 2024), QString());
  QCOMPARE(YearProblem(1899, 2024), QStringLiteral("Год должен быть в диапазоне от 1900 до 2024"));
  QCOMPARE(YearProblem(2025, 2024), QStringLiteral("Год должен быть в диапазоне от 1900 до 2024"));
}

void YearCorrectionTest::saveInTwoPassesAndLog() {
  QTemporaryDir dir;
  CardRegister reg;
  QVERIFY(reg.build());
  Plant(reg);
  toolkit::ScriptedPrompt prompt;
  const QString log = dir.filePath("ChangeDate.log");
  // Something was there before: the protocol is appended.
  {
    QFile f(log);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("old\r\n");
  }
  YearCorrection yc(reg.dataset.Get(), prompt, kNow, log);
  yc.clock = [] { return kNow; };
  QString opened;
  yc.openLog = [&](const QString& p) { opened = p; };
  yc.find("2014", "2024");
  // 2:1990 -> 2019, 2:2030 -> 2022, 3:1995 (deregistered) -> 2000,
  // 4:1915 -> 2020 (conflict), 5:1990 stays without a replacement.
  yc.rows()[0].replacement = 2019;
  yc.rows()[1].replacement = 2022;
  yc.rows()[2].replacement = 2000;
  yc.rows()[3].replacement = 2020;
  QStringList progress;
  yc.writeHeader();
  prompt.answers = {toolkit::Answer::Ok};
  QVERIFY(yc.save([&](const QString& t) { progress << t; }));
  QCOMPARE(progress.first(), QStringLiteral("Изменяется 1 запись из 5"));
  QCOMPARE(progress.last(), QString());
  QCOMPARE(prompt.questions.size(), 1);
  QVERIFY(prompt.questions.first().startsWith("В картах указанные года наблюдения уже присутствуют."));
  QCOMPARE(opened, log);

  // After a save and a reload.
  const QString file = dir.filePath("years.ks");
  QVERIFY(reg.save(file));
  CardRegister back;
  QVERIFY(back.load(file));
  QCOMPARE(Years(back, 1), (QStringList{"2020"}));
  QCOMPARE(Years(back, 2), (QStringList{"2019", "2022", ":5", "2021"}));
  QCOMPARE(Years(back, 3), (QStringList{"1995"}));
  // The record of 2020 (lab 9) left the card; the wrong year's record (lab 7)
  // took its year.
  QCOMPARE(Years(back, 4), (QStringList{"2020:7"}));
  QCOMPARE(Years(back, 5), (QStringList{"1990"}));

  // The protocol: CP1251 with CR LF, appended to what was there.
  QFile f(log);
  QVERIFY(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  QVERIFY(bytes.startsWith("old\r\n"));
  QCOMPARE(bytes.count("\n"), bytes.count("\r\n"));
  QVERIFY(bytes.contains("\xcf\xf0\xee\xf2\xee\xea\xee\xeb"));  // "Протокол" in CP1251
  QString text = Iconv(log);
  text.replace("\r\n", "\n");
  QCOMPARE(text, Golden());
}

void YearCorrectionTest::unwritableLogIsReported() {
  CardRegister reg;
  QVERIFY(reg.build());
  Plant(reg);
  toolkit::ScriptedPrompt prompt;
  const QString log = QStringLiteral("/nonexistent-folder/ChangeDate.log");
  YearCorrection yc(reg.dataset.Get(), prompt, kNow, log);
  yc.find("2014", "2024");
  yc.rows()[0].replacement = 2019;
  yc.writeHeader();
  QVERIFY(!yc.save());
  QCOMPARE(prompt.messageTexts(), QStringList{QStringLiteral("Не удалось записать протокол \"%1\".").arg(log)});
  QCOMPARE(Years(reg, 2).first(), QStringLiteral("2019"));
}

void YearCorrectionTest::dialogFindsReplacesAndSaves() {
  ShownDialog shown;
  QVERIFY(shown.show());
  YearCorrectionDialog& dialog = *shown.dialog;
  CardRegister& reg = shown.reg;
  QCOMPARE(dialog.fromEdit()->text(), QStringLiteral("2014"));
  QCOMPARE(dialog.toEdit()->text(), QStringLiteral("2024"));
  // Enter in "от" searches.
  dialog.fromEdit()->setFocus();
  QTest::keyClick(dialog.fromEdit(), Qt::Key_Return);
  QVERIFY(dialog.isVisible());
  QCOMPARE(dialog.grid()->rowCount(), 5);
  QCOMPARE(dialog.countLabel()->text(), QStringLiteral("всего найдено: 5"));
  QCOMPARE(dialog.grid()->item(2, 2)->text(), QStringLiteral("снят с учёта"));
  QCOMPARE(dialog.grid()->item(2, 0)->background().color(), QColor(255, 255, 0));
  // The deregistered card's row cannot be changed.
  QCOMPARE(dialog.editReplacement(2), nullptr);
  // Row 1 (card 2, 1990): 2019, then "Заменить все" to card 5's 1990.
  QComboBox* combo = dialog.editReplacement(0);
  QVERIFY(combo);
  QCOMPARE(combo->count(), 101);
  QCOMPARE(combo->currentText(), QString());
  combo->setCurrentText(QStringLiteral("2019"));
  QCOMPARE(dialog.replacementText(0), QStringLiteral("2019"));
  QCOMPARE(dialog.changeLabel()->text(), QStringLiteral("1990 на 2019"));
  QCOMPARE(dialog.nameLabel()->text(), QStringLiteral("Ф.И.О. : Второв Иван "));
  dialog.replaceAllButton()->click();
  // The refilled grid leaves no list open over a row it no longer shows.
  QTRY_COMPARE(dialog.grid()->findChildren<QComboBox*>().size(), 0);
  QCOMPARE(dialog.replacementText(4), QStringLiteral("2019"));
  QCOMPARE(dialog.replacementText(1), QString());
  // The list opened again on row 5 shows the year put there.
  combo = dialog.editReplacement(4);
  QVERIFY(combo);
  QCOMPARE(combo->currentText(), QStringLiteral("2019"));
  dialog.saveButton()->click();
  QVERIFY(!dialog.isVisible());
  QCOMPARE(Years(reg, 2).first(), QStringLiteral("2019"));
  QCOMPARE(Years(reg, 5), QStringList{"2019"});
  // One press of "Сохранить", one header.
  QString text = Iconv(shown.log);
  QCOMPARE(text.count(QStringLiteral("Протокол смены года наблюдения")), 1);
}

// Return in "от" or "до" runs the search once and nothing else: no save, no
// header in the protocol, the dialog stays open; a range that is refused is
// told once. Typed on the real widgets.
void YearCorrectionTest::returnInARangeFieldOnlySearches_data() {
  QTest::addColumn<bool>("inTo");  // Return in "до", else in "от"
  QTest::addColumn<QString>("typed");
  QTest::addColumn<int>("rows");         // rows found, -1: the search was refused
  QTest::addColumn<QString>("message");  // the refusal
  QTest::addColumn<int>("key");
  QTest::newRow("year in от") << false << "2014" << 5 << QString() << int(Qt::Key_Return);
  QTest::newRow("year in от, keypad Enter") << false << "2014" << 5 << QString() << int(Qt::Key_Enter);
  QTest::newRow("wider range in от") << false << "1950" << 2 << QString() << int(Qt::Key_Return);
  QTest::newRow("year in до") << true << "2019" << 8 << QString() << int(Qt::Key_Return);
  QTest::newRow("empty от") << false << "" << -1 << "Неправильная начальная дата" << int(Qt::Key_Return);
  QTest::newRow("от after до") << false << "2024" << -1 << "Начальная дата должна быть меньше конечной"
                               << int(Qt::Key_Return);
}

void YearCorrectionTest::returnInARangeFieldOnlySearches() {
  QFETCH(bool, inTo);
  QFETCH(QString, typed);
  QFETCH(int, rows);
  QFETCH(QString, message);
  QFETCH(int, key);
  ShownDialog shown;
  QVERIFY(shown.show());
  YearCorrectionDialog& dialog = *shown.dialog;
  CardRegister& reg = shown.reg;
  const toolkit::ScriptedPrompt& prompt = shown.prompt;
  const QString& log = shown.log;
  QLineEdit* edit = inTo ? dialog.toEdit() : dialog.fromEdit();
  edit->setFocus();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, typed);
  QTest::keyClick(edit, Qt::Key(key));

  QVERIFY(dialog.isVisible());
  QCOMPARE(dialog.result(), 0);
  QVERIFY2(!QFile::exists(log), qPrintable(Iconv(log)));
  QVERIFY(prompt.questions.isEmpty());
  if (rows >= 0) {
    QVERIFY(prompt.messages.empty());
    QCOMPARE(dialog.grid()->rowCount(), rows);
    QCOMPARE(dialog.countLabel()->text(), QStringLiteral("всего найдено: %1").arg(rows));
  } else {
    QCOMPARE(prompt.messageTexts(), QStringList{message});
  }
  // Nothing in the register changed.
  QCOMPARE(Years(reg, 2), (QStringList{"1990", "2030", ":5", "2021"}));
}

// Clicking rows whose cards have texts of different lengths (or none) fills
// the information group without making the dialog wider.
void YearCorrectionTest::widthStaysWhileRowsAreClicked() {
  CardRegister reg;
  QVERIFY(reg.build());
  Plant(reg);
  reg.addCard({{6, "Константинопольская-Верхнеднепровская"}, {7, "Александра"}, {8, "Вольдемаровна"},
                {10, "31.12.1949"}, {17, "2001"}});
  AddYear(reg, 6, 1901);
  toolkit::ScriptedPrompt prompt;
  YearCorrectionDialog dialog(reg.dataset.Get(), prompt, kNow, QDir::temp().filePath("unused.log"));
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  dialog.findButton()->click();
  QCOMPARE(dialog.grid()->rowCount(), 6);
  QCoreApplication::processEvents();
  const int width = dialog.width();
  QString longest;
  for (int pass = 0; pass < 2; ++pass) {
    for (int row = 0; row < dialog.grid()->rowCount(); ++row) {
      const QRect cell = dialog.grid()->visualItemRect(dialog.grid()->item(row, 1));
      QTest::mouseClick(dialog.grid()->viewport(), Qt::LeftButton, {}, cell.center());
      QCOMPARE(dialog.grid()->currentRow(), row);
      QCoreApplication::processEvents();
      QCOMPARE(dialog.width(), width);
      if (dialog.nameLabel()->text().size() > longest.size()) longest = dialog.nameLabel()->text();
    }
  }
  QCOMPARE(longest, QStringLiteral("Ф.И.О. : Константинопольская-Верхнеднепровская Александра Вольдемаровна "));
}

// 20,000 yearly records out of the range fill the grid without a widget per
// row; a year chosen in a row far down reaches the save.
void YearCorrectionTest::manyRowsNeedNoWidgetPerRow() {
  CardRegister reg;
  QVERIFY(reg.build());
  constexpr int kCards = 5000;
  for (int c = 1; c <= kCards; ++c) {
    reg.addCard({{6, QStringLiteral("Многов-%1").arg(c)}});
    for (com::LONG year : {1990, 1991, 1992, 1993}) AddYear(reg, c, year);
  }
  toolkit::ScriptedPrompt prompt;
  QTemporaryDir dir;
  YearCorrectionDialog dialog(reg.dataset.Get(), prompt, kNow, dir.filePath("ChangeDate.log"));
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  const qsizetype widgetsBefore = dialog.grid()->findChildren<QWidget*>().size();
  dialog.findButton()->click();
  QCOMPARE(dialog.grid()->rowCount(), 4 * kCards);
  QCOMPARE(dialog.countLabel()->text(), QStringLiteral("всего найдено: 20000"));
  QCoreApplication::processEvents();
  QCOMPARE(dialog.grid()->findChildren<QWidget*>().size(), widgetsBefore);
  const int last = 4 * kCards - 1;
  dialog.grid()->scrollToBottom();
  QComboBox* combo = dialog.editReplacement(last);
  QVERIFY(combo);
  combo->setCurrentText(QStringLiteral("2001"));
  QCOMPARE(dialog.changeLabel()->text(), QStringLiteral("1993 на 2001"));
  QCOMPARE(dialog.nameLabel()->text(), QStringLiteral("Ф.И.О. : Многов-%1 ").arg(kCards));
  // One editor at a time: the list of the row left is gone.
  QComboBox* other = dialog.editReplacement(0);
  QVERIFY(other);
  QTRY_COMPARE(dialog.grid()->findChildren<QComboBox*>().size(), 1);
  QCOMPARE(dialog.replacementText(last), QStringLiteral("2001"));
  dialog.saveButton()->click();
  QCOMPARE(Years(reg, kCards), (QStringList{"1990", "1991", "1992", "2001"}));
  QCOMPARE(Years(reg, 1), (QStringList{"1990", "1991", "1992", "1993"}));
}

// A year is chosen in a row with the keys alone (F2 or typing on the cell
// opens the year list, Alt+Down drops it down, the arrows move, Return
// takes the year) or with the mouse (a click on the cell drops the list
// down); the row keeps it, the change text and the card's
// information follow, and the dialog stays open.
void YearCorrectionTest::yearChosenByKeys_data() {
  QTest::addColumn<QString>("how");
  QTest::addColumn<QString>("expected");
  QTest::newRow("F2, Alt+Down, two down, Return") << "f2" << "2023";
  QTest::newRow("typed 2019, Return") << "typed" << "2019";
  QTest::newRow("a click drops the list down, a click on 2022") << "click" << "2022";
}

void YearCorrectionTest::yearChosenByKeys() {
  QFETCH(QString, how);
  QFETCH(QString, expected);
  ShownDialog shown;
  QVERIFY(shown.show());
  YearCorrectionDialog& dialog = *shown.dialog;
  QVERIFY(QTest::qWaitForWindowActive(&dialog));
  dialog.findButton()->click();
  QCOMPARE(dialog.grid()->rowCount(), 5);
  QTableWidget* grid = dialog.grid();
  grid->setFocus();
  grid->setCurrentCell(3, 2);  // card 4, 1915
  if (how == "f2") {
    QTest::keyClick(grid, Qt::Key_F2);
    auto* combo = qobject_cast<QComboBox*>(QApplication::focusWidget());
    QVERIFY(combo);
    QTest::keyClick(combo, Qt::Key_Down, Qt::AltModifier);
    QTRY_VERIFY(combo->view()->isVisible());
    QTest::keyClick(combo->view(), Qt::Key_Down);
    QTest::keyClick(combo->view(), Qt::Key_Down);
    QTest::keyClick(combo->view(), Qt::Key_Return);
    QVERIFY(!combo->view()->isVisible());
    QTest::keyClick(combo, Qt::Key_Return);
  } else if (how == "click") {
    const QRect cell = grid->visualItemRect(grid->item(3, 2));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
    auto* combo = qobject_cast<QComboBox*>(grid->indexWidget(grid->model()->index(3, 2)));
    QVERIFY(combo);
    QTRY_VERIFY(combo->view()->isVisible());
    QAbstractItemView* list = combo->view();
    const QRect year = list->visualRect(list->model()->index(3, 0));  // "", 2024, 2023, 2022
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, year.center());
    QTRY_VERIFY(!list->isVisible());
    QTest::keyClick(combo, Qt::Key_Return);
  } else {
    QTest::keyClicks(grid, QStringLiteral("2"));
    auto* combo = qobject_cast<QComboBox*>(QApplication::focusWidget());
    QVERIFY(combo);
    QTest::keyClicks(combo, QStringLiteral("019"));
    QTest::keyClick(combo, Qt::Key_Return);
  }
  QCOMPARE(dialog.replacementText(3), expected);
  QCOMPARE(dialog.changeLabel()->text(), QStringLiteral("1915 на ") + expected);
  QCOMPARE(dialog.nameLabel()->text(), QStringLiteral("Ф.И.О. : Четвертов "));
  QVERIFY(dialog.isVisible());
  QVERIFY(!QFile::exists(shown.log));
  // The editor closed; the cell shows the year.
  QTRY_COMPARE(grid->findChildren<QComboBox*>().size(), 0);
  QCOMPARE(grid->item(3, 2)->text(), expected);
  QCOMPARE(grid->currentRow(), 3);
}

// A replacement equal to the year found (the row reads "1990 на 1990"):
// nothing changes, nothing is logged as a conflict, no record leaves its
// card, also beside a row that does conflict; the saved register reads back
// in the independent reader exactly as before.
void YearCorrectionTest::replacementEqualToTheYearChangesNothing() {
  QTemporaryDir dir;
  CardRegister reg;
  QVERIFY(reg.build());
  Plant(reg);
  const QString before = dir.filePath("before.ks"), after = dir.filePath("after.ks");
  QVERIFY(reg.save(before));
  toolkit::ScriptedPrompt prompt;
  const QString log = dir.filePath("ChangeDate.log");
  YearCorrection yc(reg.dataset.Get(), prompt, kNow, log);
  yc.clock = [] { return kNow; };
  yc.find("2014", "2024");
  // Every row (card 2: 1990 and 2030, card 4: 1915 with its lab, card 5:
  // 1990) keeps its own year.
  for (YearRow& row : yc.rows()) row.replacement = row.year;
  yc.writeHeader();
  QVERIFY(!yc.save());
  QVERIFY(prompt.questions.isEmpty());
  QVERIFY(prompt.messages.empty());
  QVERIFY(!Iconv(log).contains(QStringLiteral("уже присутствует")));
  QCOMPARE(Years(reg, 2), (QStringList{"1990", "2030", ":5", "2021"}));
  QCOMPARE(Years(reg, 4), (QStringList{"1915:7", "2020:9"}));
  QCOMPARE(Years(reg, 5), (QStringList{"1990"}));
  QVERIFY(reg.save(after));
  const QString dumpBefore = ReadRegister(before), dumpAfter = ReadRegister(after);
  QVERIFY(dumpBefore.contains(QStringLiteral("v.2.1.data=")));
  QCOMPARE(dumpAfter, dumpBefore);

  // Beside a row that conflicts (card 4: 1915 -> 2020), the equal row of the
  // same save still changes nothing of its card.
  YearCorrection again(reg.dataset.Get(), prompt, kNow, log);
  again.find("2014", "2024");
  for (YearRow& row : again.rows()) row.replacement = row.card == 4 ? 2020 : row.year;
  prompt.answers = {toolkit::Answer::Cancel};
  QVERIFY(again.save());
  QCOMPARE(Years(reg, 2), (QStringList{"1990", "2030", ":5", "2021"}));
  QCOMPARE(Years(reg, 5), (QStringList{"1990"}));
  QCOMPARE(Years(reg, 4), (QStringList{"2020:7"}));
}

// The protocol's header names the day and the month in Russian (the month in
// the case of a date) whatever the process locale says.
void YearCorrectionTest::headerHasRussianNamesWhateverTheLocale() {
  const QLocale saved;
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  const QString header = YearLogHeader(QDateTime(QDate(2026, 12, 15), QTime(9, 5)));
  const QString march = YearLogHeader(QDateTime(QDate(2024, 3, 3), QTime(23, 59)));
  QLocale::setDefault(saved);
  QCOMPARE(header, QStringLiteral("\nПротокол смены года наблюдения за вторник, декабря 15, 2026  09:05\n"));
  QCOMPARE(march, QStringLiteral("\nПротокол смены года наблюдения за воскресенье, марта 03, 2024  23:59\n"));
}

QTEST_MAIN(YearCorrectionTest)
#include "year_test.moc"
