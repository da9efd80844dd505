// The standard reports on a generated register of 2,000 cards in the real
// data server: every report runs and its page reads back as rectangular
// tables; the catalogue; the run's questions, checks, failures and aborts;
// the contexts put back after every definition.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>

#include "analysis/html_result.h"
#include "analysis/report_definitions.h"
#include "analysis/std_report.h"
#include "com/variant.h"
#include "document/register_document.h"
#include "ks_client/objects.h"
#include "ks_client/values.h"
#include "report_fixture.h"
#include "schema/register_codes.h"
#include "server_link/status_codes.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

using namespace analysis;
using namespace reporttest;

namespace {

constexpr long kCards = 2000;
const QString kYear = QStringLiteral("2024");

std::vector<int> Ticks(std::initializer_list<int> reports) {
  std::vector<int> t(kReportCount, 0);
  for (int n : reports) t[n - 1] = 1;
  return t;
}

std::vector<int> AllTicks() { return std::vector<int>(kReportCount, 1); }

// Stops the data server's operation once `abortAt` report calculations
// have begun (from inside the server's progress events).
class AbortingTarget : public ks_client::ProgressTarget {
 public:
  int reports = 0;
  int abortAt = 0;
  void ShowStatus(LONG flag) override {
    if (flag == PF_CALC_REPORT) ++reports;
  }
  void SetRange(LONG) override {}
  void Step() override {}
  bool AbortRequested() override { return abortAt > 0 && reports >= abortAt; }
};

// The status line as the run sees it: the ranges it is given go to the
// controller, and the positions the controller shows are noted.
class RecordingStatus final : public ks_client::ProgressTarget, public toolkit::ProgressView {
 public:
  explicit RecordingStatus(toolkit::ProgressController& progress) : progress_(progress) { progress_.setView(this); }
  ~RecordingStatus() override { progress_.setView(nullptr); }
  std::vector<LONG> ranges;
  std::vector<int> shown;
  int high = -1;

  void ShowStatus(LONG) override {}
  void SetRange(LONG count) override {
    ranges.push_back(count);
    progress_.setRange(0, count);
  }
  void Step() override { progress_.step(); }
  bool AbortRequested() override { return progress_.serverAbortRequested(); }
  void showProgressBar(int, int h) override { high = h; }
  void setProgressBarValue(int value) override { shown.push_back(value); }
  void hideProgressBar() override {}

 private:
  toolkit::ProgressController& progress_;
};

}  // namespace

class tst_StdReports : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void catalogue();
  void catalogue_data();
  void sectionsCoverEveryReportOnce();
  void everyReportRunsIntoRectangularTables();
  void checkedReportsAgreeWithAnIndependentRecount();
  void populationQuestionOncePerRun();
  void populationFailedLeavesRatesOut();
  void insulinPackingsAreChecked();
  void failureStopsAndKeepsEarlierReports();
  void userStatisticsFailureStopsTheRun();
  void abortKeepsEarlierReportsWithoutMessage();
  void theBarStepsOnceAReport();
  void everyRangeOfAReportMovesTheBar_data();
  void everyRangeOfAReportMovesTheBar();
  void headerTextsAreEscaped();

 private:
  StdReportRunner runner(toolkit::ScriptedPrompt& prompt);
  IKSDataset* ds() { return reg_.dataset.Get(); }

  QTemporaryDir dir_;
  GeneratedRegister reg_;
  toolkit::ProgressController progress_;
  FakePopulation population_;
  FakeUserStatistics users_;
  std::vector<int> statuses_;
  QStringList pages_;
};

void tst_StdReports::initTestCase() {
  reg_ = MakeRegister(kCards, 11, dir_.filePath("register.ks"));
  QVERIFY(reg_.dataset);
  QCOMPARE(PutReportYear(ds(), kYear), S_OK);
  // STD_REPORTS_PAGE=<path>: the page of all reports is kept there, and the
  // register beside it, for a look by hand.
  if (qEnvironmentVariableIsSet("STD_REPORTS_PAGE"))
    QFile::copy(dir_.filePath("register.ks"), qEnvironmentVariable("STD_REPORTS_PAGE") + ".ks");
}

StdReportRunner tst_StdReports::runner(toolkit::ScriptedPrompt& prompt) {
  StdReportRunner r(prompt, progress_);
  r.dataset = ds();
  r.yearText = kYear;
  r.population = &population_;
  r.userStatistics = &users_;
  r.showStatus = [this](int code) { statuses_.push_back(code); };
  r.showPage = [this](const QString& body) { pages_ << body; };
  statuses_.clear();
  pages_.clear();
  users_.types.clear();
  users_.failAt = 0;
  users_.cells = 0;
  population_.ok = true;
  return r;
}

void tst_StdReports::catalogue_data() {
  QTest::addColumn<int>("n");
  QTest::addColumn<int>("statVariables");
  QTest::addColumn<int>("contexts");
  QTest::addColumn<int>("type");
  QTest::addColumn<QString>("nameEnd");
  QTest::newRow("1 rates") << 1 << 0 << 0 << 1 << "населения)";
  QTest::newRow("18 Tmp") << 18 << 0 << 1 << 0 << "больных детей)";
  QTest::newRow("22 thirteen") << 22 << 13 << 0 << 0 << "пола.";
  QTest::newRow("24 own name") << 24 << 0 << 1 << 0 << "заболевания.";
  QTest::newRow("60 labs") << 60 << 7 << 0 << 0 << "возраста.";
  QTest::newRow("70 women") << 70 << 0 << 0 << 0 << "женщин).";
  QTest::newRow("79 all years") << 79 << 1 << 1 << 2 << "пола.";
  QTest::newRow("85 packs") << 85 << 1 << 1 << 5 << "населения.";
  QTest::newRow("93 self-control") << 93 << 0 << 0 << 4 << "самоконтроля.";
}

void tst_StdReports::catalogue() {
  QFETCH(int, n);
  QFETCH(int, statVariables);
  QFETCH(int, contexts);
  QFETCH(int, type);
  QFETCH(QString, nameEnd);
  const ReportDefinition* d = Definition(n);
  QVERIFY(d);
  int stats = 0;
  for (const ReportVariable& v : d->variables)
    if (v.flags & RF_STAT) ++stats;
  QCOMPARE(stats, statVariables);
  QCOMPARE(static_cast<int>(d->contexts.size()), contexts);
  QCOMPARE(d->userStatType, type);
  QVERIFY2(ReportName(n).endsWith(nameEnd), qPrintable(ReportName(n)));
  if (n == 60)
    for (const ReportVariable& v : d->variables) QVERIFY(!(v.matrix == 6 && v.code == 5));
  if (n == 18) QVERIFY(d->temporaryComplications);
  if (n == 79) QVERIFY(d->withoutReportYear);
  if (n == 70) QVERIFY(d->womenOfMatrix1);
}

void tst_StdReports::sectionsCoverEveryReportOnce() {
  int next = 1;
  for (int k = 1; k <= kSectionCount; ++k) {
    const ReportSection* s = Section(k);
    QVERIFY(s);
    QCOMPARE(s->first, next);
    next += s->count;
  }
  QCOMPARE(next, kReportCount + 1);
  QCOMPARE(SectionOfReport(78), 13);
  QVERIFY(!Definition(0) && !Definition(94) && ReportTitle(94).isEmpty());
}

void tst_StdReports::everyReportRunsIntoRectangularTables() {
  const QString before2 = CurrentContexts(ds(), 2), before1 = CurrentContexts(ds(), 1);
  const QString before13 = CurrentContexts(ds(), 13), names13 = ContextNames(ds(), 13);
  toolkit::ScriptedPrompt prompt;
  StdReportRunner r = runner(prompt);
  StdReportRunner::Result result = r.run(AllTicks());
  QVERIFY2(prompt.messages.empty(), prompt.messages.empty() ? "" : qPrintable(prompt.messages[0].text));
  QCOMPARE(result.written, kReportCount);
  QVERIFY(!result.stopped);
  QCOMPARE(pages_.size(), 1);
  QCOMPARE(statuses_, std::vector<int>{shell::STATUS_CALC_DONE});

  // Every context put back: the report year still current, no "Tmp" left.
  QCOMPARE(CurrentContexts(ds(), 2), before2);
  QCOMPARE(CurrentContexts(ds(), 1), before1);
  QCOMPARE(CurrentContexts(ds(), 13), before13);
  QCOMPARE(ContextNames(ds(), 13), names13);
  QVERIFY(CurrentContexts(ds(), 2).contains("12:1"));

  // The user statistics of each report's type: 1 for the ten rates, 2 for
  // 78-84, 5 for 85, 3 for 86-91, 4 for 92 and 93.
  std::vector<int> expected(10, 1);
  expected.insert(expected.end(), 7, 2);
  expected.push_back(5);
  expected.insert(expected.end(), 6, 3);
  expected.insert(expected.end(), 2, 4);
  QCOMPARE(users_.types, expected);

  if (qEnvironmentVariableIsSet("STD_REPORTS_PAGE")) ReadGrids(result.body, qEnvironmentVariable("STD_REPORTS_PAGE"));
  const QJsonObject grids = ReadGrids(result.body, dir_.filePath("all.html"));
  QCOMPARE(grids.size(), kReportCount);
  for (int n = 1; n <= kReportCount; ++n) {
    const QJsonArray grid = grids.value(QString::number(n)).toArray();
    QVERIFY2(grid.size() >= 2, qPrintable(QString("report %1 has %2 rows").arg(n).arg(grid.size())));
    // Numbers carry "." as the decimal point: no cell is a number with ",".
    static const QRegularExpression comma("^-?\\d+,\\d+$");
    for (const QJsonValue& row : grid)
      for (const QJsonValue& cell : row.toArray())
        QVERIFY2(!comma.match(cell.toString()).hasMatch(), qPrintable(QString("report %1: %2").arg(n).arg(cell.toString())));
  }
  // The rates column of the population reports, the names of the need
  // statistics, and the header lines.
  QVERIFY(result.body.contains(QStringLiteral(">на 100 тыс.<")));
  QVERIFY(result.body.contains(QStringLiteral("Годовая потребность")));
  QVERIFY(result.body.contains(QStringLiteral("Демографические данные: Вся база данных")));
  QCOMPARE(result.body.count(QStringLiteral("Отчетный год: 2024")), kReportCount);
}

// Twelve reports across the sections (rates per 100,000, the "Tmp"
// selection of matrix 13, all years without the report year, the women of
// matrix 1, shares, means and column percentages) recomputed from the saved
// register by check_reports.py, which reads the file with olefile and the
// page with html5lib.
void tst_StdReports::checkedReportsAgreeWithAnIndependentRecount() {
  // The recount knows the report year and the contexts of each report, and
  // no other selection.
  QCOMPARE(CurrentContexts(ds(), 2), QStringLiteral("12:1"));
  QCOMPARE(CurrentContexts(ds(), 1), QString());
  const QStringList checked = {"1", "2", "8", "18", "21", "31", "34", "40", "70", "71", "79", "92"};
  std::vector<int> ticks(kReportCount, 0);
  for (const QString& n : checked) ticks[n.toInt() - 1] = 1;
  toolkit::ScriptedPrompt prompt;
  StdReportRunner r = runner(prompt);
  StdReportRunner::Result result = r.run(ticks);
  QCOMPARE(result.written, static_cast<int>(checked.size()));
  const QString page = dir_.filePath("checked.html");
  QFile f(page);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(StandardReportPage(result.body).toUtf8());
  f.close();
  QProcess p;
  p.start("/usr/bin/python3", QStringList{CHECK_REPORTS_PY, dir_.filePath("register.ks"), page, kYear} + checked);
  QVERIFY(p.waitForFinished(300000));
  const QString out = QString::fromUtf8(p.readAllStandardOutput()) + QString::fromUtf8(p.readAllStandardError());
  QVERIFY2(p.exitCode() == 0, qPrintable(out));
  QCOMPARE(out.count(QStringLiteral(" cells")), static_cast<int>(checked.size()));
}

void tst_StdReports::populationQuestionOncePerRun() {
  for (bool yes : {false, true}) {
    toolkit::ScriptedPrompt prompt;
    StdReportRunner r = runner(prompt);
    population_.ok = false;
    prompt.answers = {yes ? toolkit::Answer::Yes : toolkit::Answer::No};
    const int checks = population_.checks;
    StdReportRunner::Result result = r.run(Ticks({1, 2, 28, 31}));
    QCOMPARE(population_.checks, checks + 1);
    QCOMPARE(prompt.questions, QStringList{population_.question});
    QCOMPARE(result.written, yes ? 4 : 0);
    QCOMPARE(pages_.size(), yes ? 1 : 0);
  }
  // Reports that need no population never ask.
  toolkit::ScriptedPrompt prompt;
  StdReportRunner r = runner(prompt);
  population_.ok = false;
  QCOMPARE(r.run(Ticks({25, 26, 27})).written, 3);
  QVERIFY(prompt.questions.isEmpty());
}

void tst_StdReports::populationFailedLeavesRatesOut() {
  toolkit::ScriptedPrompt prompt;
  StdReportRunner r = runner(prompt);
  population_.ok = false;
  prompt.answers = {toolkit::Answer::Yes};
  StdReportRunner::Result result = r.run(Ticks({1}));
  QCOMPARE(result.written, 1);
  QVERIFY(!result.body.contains(QStringLiteral(">на 100 тыс.<")));
  QVERIFY(!result.body.contains(QStringLiteral("Демографические данные")));
  QVERIFY(users_.types.empty());
}

void tst_StdReports::insulinPackingsAreChecked() {
  ComPtr<IKSVariable> packing =
      ks_client::Variable(ks_client::Matrix(ds(), RegisterCodes::MATRIX_INSULINS).Get(), RegisterCodes::DRUG_PACKING);
  _variant_t old;
  QCOMPARE(packing->GetValue(2, old.GetAddress()), S_OK);
  QCOMPARE(packing->SetValue(2, ks_client::Text(std::u16string_view(u"Флаконы (400 ед.)"))), S_OK);
  toolkit::ScriptedPrompt prompt;
  StdReportRunner r = runner(prompt);
  StdReportRunner::Result result = r.run(Ticks({2, 78}));
  QCOMPARE(packing->SetValue(2, old), S_OK);
  QCOMPARE(result.written, 0);
  QCOMPARE(prompt.messageTexts(), QStringList{QStringLiteral("Упаковка инсулина с кодом 2 должна быть \"Флаконы (500 ед.)\".")});
  QVERIFY(pages_.isEmpty());
}

void tst_StdReports::failureStopsAndKeepsEarlierReports() {
  // Without context 2 of matrix 2, report 6 fails at its second context,
  // after it has added context 14 to the combination.
  ComPtr<IKSContextManager> cm;
  ks_client::Matrix(ds(), RegisterCodes::MATRIX_DYNAMICS)->GetContextManager(cm.Put());
  BSTR name = nullptr, formula = nullptr;
  LONG flags = 0;
  QCOMPARE(cm->GetContext(2, &name, &formula, &flags, nullptr), S_OK);
  QCOMPARE(cm->RemoveContext(2), S_OK);
  const QString before2 = CurrentContexts(ds(), 2);
  toolkit::ScriptedPrompt prompt;
  StdReportRunner r = runner(prompt);
  StdReportRunner::Result result = r.run(Ticks({1, 3, 6, 8}));
  const QString after2 = CurrentContexts(ds(), 2);
  LONG code = 2;
  QCOMPARE(cm->AddContext(&code, name, formula, nullptr), S_OK);
  SysFreeString(name);
  SysFreeString(formula);

  QCOMPARE(result.written, 2);
  QVERIFY(result.stopped);
  QCOMPARE(result.failedReport, 6);
  QCOMPARE(result.failure, KS_S_NOT_FOUND);
  QCOMPARE(prompt.messageTexts(), QStringList{QStringLiteral("Ошибка выполнения. Объект не найден")});
  QCOMPARE(statuses_, std::vector<int>{shell::STATUS_CLEAR});
  QCOMPARE(pages_.size(), 1);
  QVERIFY(pages_[0].contains(QStringLiteral("Таблица 3</div>")));
  QVERIFY(pages_[0].contains(QStringLiteral("Ошибка выполнения. Объект не найден")));
  QVERIFY(!pages_[0].contains(QStringLiteral("Таблица 8</div>")));
  // A failure is not a stop by the user.
  QVERIFY(!pages_[0].contains(QStringLiteral("прерван")));
  // Context 14, added by report 6 before its failure, is out again.
  QCOMPARE(after2, before2);
  QVERIFY(!after2.contains(QStringLiteral("14:")));
}

void tst_StdReports::userStatisticsFailureStopsTheRun() {
  toolkit::ScriptedPrompt prompt;
  StdReportRunner r = runner(prompt);
  users_.failAt = 1;
  StdReportRunner::Result result = r.run(Ticks({21, 92, 93}));
  QCOMPARE(result.written, 1);
  QCOMPARE(result.failedReport, 92);
  QVERIFY(result.failure != S_OK);
  QCOMPARE(prompt.messages.size(), std::size_t{1});
  QVERIFY(prompt.messages[0].text.startsWith(QStringLiteral("Ошибка выполнения. ")));
}

void tst_StdReports::abortKeepsEarlierReportsWithoutMessage() {
  const QString before2 = CurrentContexts(ds(), 2);
  toolkit::ScriptedPrompt prompt;
  StdReportRunner r = runner(prompt);
  AbortingTarget target;
  target.abortAt = 3;
  r.progressTarget = &target;
  StdReportRunner::Result result = r.run(Ticks({8, 9, 10, 11, 12}));
  QCOMPARE(result.failure, KS_E_ABORTED);
  QCOMPARE(result.written, 2);
  QVERIFY(prompt.messages.empty());
  QCOMPARE(statuses_, std::vector<int>{shell::STATUS_ABORTED});
  QCOMPARE(pages_.size(), 1);
  QCOMPARE(CurrentContexts(ds(), 2), before2);
  // The page, read as a browser reads it, begins by saying that the run was
  // stopped and how many of the ticked reports it holds.
  const QString page = dir_.filePath("stopped.htm");
  QFile f(page);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(ReportPage(pages_[0]).toUtf8());
  f.close();
  QProcess p;
  p.start("/usr/bin/python3", {PAGE_TEXT_PY, page});
  QVERIFY(p.waitForFinished(60000) && p.exitCode() == 0);
  const QJsonObject text = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
  const QString line = QStringLiteral("Расчет отчетов прерван пользователем: выполнено 2 из 5.");
  QCOMPARE(text["first"].toString(), line);
  QVERIFY(text["start"].toString().startsWith(line));
  QFile::remove(page);
}

void tst_StdReports::theBarStepsOnceAReport() {
  toolkit::ScriptedPrompt prompt;
  StdReportRunner r = runner(prompt);
  RecordingStatus status(progress_);
  r.progressTarget = &status;
  progress_.setPumpInterval(0);  // every position is shown
  const StdReportRunner::Result result = r.run(Ticks({8, 9, 10, 11, 12}));
  progress_.setPumpInterval(50);
  QCOMPARE(result.written, 5);
  // One range for the run, none of the server's own: the bar is not set
  // back to empty by each calculation.
  QCOMPARE(status.ranges.size(), std::size_t{1});
  const int span = status.high / 5;
  QVERIFY(span > 0);
  QCOMPARE(status.high, 5 * span);
  QVERIFY(std::is_sorted(status.shown.begin(), status.shown.end()));
  for (int k = 1; k <= 5; ++k)
    QVERIFY2(std::find(status.shown.begin(), status.shown.end(), k * span) != status.shown.end(),
             qPrintable(QString("report %1 done").arg(k)));
  // The calculation of a report moves the bar within its step.
  QVERIFY(std::any_of(status.shown.begin(), status.shown.end(), [span](int v) { return v % span != 0; }));
}

using Ranges = QList<QPair<int, int>>;  // (the status announced, the steps of its range)

void tst_StdReports::everyRangeOfAReportMovesTheBar_data() {
  QTest::addColumn<Ranges>("ranges");
  QTest::newRow("the pass alone") << Ranges{{PF_CALC_REPORT, 845}};
  Ranges indicators;
  for (int i = 0; i < 13; ++i) indicators << qMakePair(int(PF_CALC_FUNCTION), 5440);
  QTest::newRow("thirteen indicators, then the pass") << (indicators << qMakePair(int(PF_CALC_REPORT), 845));
  QTest::newRow("the selection, the pass, an indicator after it")
      << Ranges{{PF_CALC_CONTEXT, 3}, {PF_CALC_REPORT, 1001}, {PF_CALC_FUNCTION, 5440}};
  QTest::newRow("a range without steps") << Ranges{{PF_CALC_FUNCTION, 0}, {PF_CALC_REPORT, 2}};
}

// Within a report's step of the bar, each range the report announces moves
// the bar with its steps (not only the first one); the bar never falls
// back and reaches the end of the report's step when the report is written.
void tst_StdReports::everyRangeOfAReportMovesTheBar() {
  QFETCH(Ranges, ranges);
  progress_.setPumpInterval(0);
  const int span = ReportRunProgress::kReportSpan;
  ReportRunProgress bar(nullptr, progress_, 2);
  QCOMPARE(progress_.high(), 2 * span);
  for (int report = 0; report < 2; ++report) {
    int last = progress_.position();
    QCOMPARE(last, report * span);
    for (const auto& [flag, steps] : ranges) {
      bar.ShowStatus(flag);
      bar.SetRange(steps);
      const int before = progress_.position();
      for (int s = 0; s < steps; ++s) {
        bar.Step();
        QVERIFY(progress_.position() >= last);
        last = progress_.position();
      }
      if (steps > 0) QVERIFY2(last > before, qPrintable(QString("range of %1 steps").arg(steps)));
      QVERIFY(last < (report + 1) * span);
    }
    bar.reportDone();
    QCOMPARE(progress_.position(), (report + 1) * span);
  }
  progress_.setPumpInterval(50);
}

void tst_StdReports::headerTextsAreEscaped() {
  BSTR oldName = nullptr;
  ds()->GetName(&oldName);
  QCOMPARE(ds()->SetName(shell::ToBstr(QStringLiteral("Регистр <b>&\"1\"")).GetBSTR()), S_OK);
  toolkit::ScriptedPrompt prompt;
  StdReportRunner r = runner(prompt);
  population_.name = QStringLiteral("Край <i>");
  StdReportRunner::Result result = r.run(Ticks({1}));
  ds()->SetName(oldName);
  SysFreeString(oldName);
  population_.name = QStringLiteral("Вся база данных");
  QVERIFY(result.body.contains(QStringLiteral("База данных: Регистр &lt;b&gt;&amp;&quot;1&quot;")));
  QVERIFY(result.body.contains(QStringLiteral("Демографические данные: Край &lt;i&gt;")));
  QVERIFY(!result.body.contains(QStringLiteral("<b>")));
}

QTEST_MAIN(tst_StdReports)
#include "std_reports_test.moc"
