// Status texts and what each code does to the progress bar and the period
// pane; the server's error texts; the load progress dialog; and the abort of
// a server operation end to end: a fake dataset operation fires the events
// through the client library's sink, a posted Ctrl+Break reaches
// AbortProcess through StepOver, the operation answers KS_E_ABORTED and the
// status line reads "Процесс прерван пользователем"; the sink and the flags
// are undone on every exit.
#include <QLabel>
#include <QMap>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "com/com_error.h"
#include "com/error_text.h"
#include "document/load_progress_dialog.h"
#include "document/status_line.h"
#include "ks_client/dataset_events.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_events.h"
#include "ks_interfaces/ks_results.h"
#include "server_link/server_errors.h"
#include "server_link/status_codes.h"

using namespace shell;

namespace {

struct FakeStatusView : StatusView {
  bool barVisible = false;
  int low = 0, high = 0, value = 0;
  QString text;
  bool pane = true;
  void showProgressBar(int l, int h) override {
    barVisible = true;
    low = l;
    high = h;
  }
  void setProgressBarValue(int v) override { value = v; }
  void hideProgressBar() override { barVisible = false; }
  void setStatusText(const QString& t) override { text = t; }
  void setPeriodPaneVisible(bool v) override { pane = v; }
  QString barText;
  // Every value shown since the bar was last shown anew.
  std::vector<int> values;
  void setProgressBarText(const QString& t) override { barText = t; }
  int progressBarPixels() const override { return 100; }
};

// Records the values the bar shows (FakeStatusView keeps only the last).
struct RecordingStatusView : FakeStatusView {
  void showProgressBar(int l, int h) override {
    FakeStatusView::showProgressBar(l, h);
    values.clear();
  }
  void setProgressBarValue(int v) override {
    FakeStatusView::setProgressBarValue(v);
    values.push_back(v);
  }
};

// A dataset whose only working parts are its _IKSDatasetEvents connection
// point, AbortProcess and Load, which runs a long operation: ProcessFlag,
// StepsCount, one StepOver per step, KS_E_ABORTED at the first step after
// AbortProcess.
class FakeDataset final : public ComObject<FakeDataset, IKSDataset, IConnectionPointContainer> {
 public:
  FakeDataset() : point_(this, DIID__IKSDatasetEvents) {}
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (riid != DIID__IKSDatasetEvents) return CONNECT_E_NOCONNECTION;
    *pp = &point_;
    point_.AddRef();
    return S_OK;
  }
  HRESULT Load(BSTR) override {
    aborted_ = false;
    _variant_t flag{LONG(PF_LOAD)};
    point_.Fire(DISPID_ProcessFlag, &flag, 1);
    _variant_t count{LONG(steps)};
    point_.Fire(DISPID_StepsCount, &count, 1);
    for (int i = 0; i < steps; ++i) {
      if (i == throwAt) throw std::runtime_error("server fault");
      point_.Fire(DISPID_StepOver);
      ++stepsDone;
      if (aborted_) return KS_E_ABORTED;
    }
    return S_OK;
  }
  HRESULT AbortProcess() override {
    aborted_ = true;
    ++abortCalls;
    return S_OK;
  }
  bool hasSinks() const { return point_.HasSinks(); }
  int steps = 1000;
  int throwAt = -1;
  int stepsDone = 0;
  int abortCalls = 0;

  HRESULT Invoke(DISPID, const DISPPARAMS*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT SetName(BSTR) override { return E_NOTIMPL; }
  HRESULT GetName(BSTR*) override { return E_NOTIMPL; }
  HRESULT GetMatrixCount(LONG*) override { return E_NOTIMPL; }
  HRESULT GetParent(IKSSession**) override { return E_NOTIMPL; }
  HRESULT AddMatrix(LONG*, BSTR, IKSMatrix**) override { return E_NOTIMPL; }
  HRESULT GetMatrix(LONG, IKSMatrix**) override { return E_NOTIMPL; }
  HRESULT RemoveMatrix(LONG) override { return E_NOTIMPL; }
  HRESULT Save(BSTR) override { return E_NOTIMPL; }
  HRESULT GetFirstMatrix(IKSMatrix**) override { return E_NOTIMPL; }
  HRESULT GetNextMatrix(IKSMatrix**) override { return E_NOTIMPL; }
  HRESULT IsModified(LONG*) override { return E_NOTIMPL; }
  HRESULT SetBootSize(LONG) override { return E_NOTIMPL; }
  HRESULT GetSourceFileName(BSTR*) override { return E_NOTIMPL; }
  HRESULT GetBootSize(LONG*) override { return E_NOTIMPL; }
  HRESULT GetWorkFileName(BSTR*) override { return E_NOTIMPL; }
  HRESULT ReloadData(BSTR) override { return E_NOTIMPL; }
  HRESULT GetReportsTemplateSet(IKSReportsTemplateSet**) override { return E_NOTIMPL; }
  HRESULT SetProperty(BSTR, const VARIANT&) override { return E_NOTIMPL; }
  HRESULT GetProperty(BSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetPropertyCount(LONG*) override { return E_NOTIMPL; }
  HRESULT GetPropertyByIndex(LONG, BSTR*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT RemoveProperty(BSTR) override { return E_NOTIMPL; }
  HRESULT RemoveAllProperty() override { return E_NOTIMPL; }

 private:
  ConnectionPoint point_;
  bool aborted_ = false;
};

}  // namespace

class tst_Status : public QObject {
  Q_OBJECT
 private slots:
  void everyListedCodeHasATextOfItsOwn();
  void statusTexts_data();
  void statusTexts();
  void finishedCodesHideTheBarAndShowThePane();
  void optimisationLeavesThePane();
  void aStopToldStaysUntilItsCommandEnds();
  void aStopIsPaintedWithoutTheBarOfItsCommand();
  void aBarNeverMovesBackUnderOneText();
  void aPageLoadingAfterItsCommandGoesOnItsBar();
  void aBarStandingOnAPixelShowsItsCount();
  void unknownCodeWritesNothing();
  void givenTextHidesThePane();
  void serverErrorTexts_data();
  void serverErrorTexts();
  void checkHResultRaisesFailuresOnly();
  void loadDialogShowsAFullRange();
  void eventsReachTheStatusLine();
  void ctrlBreakAbortsAServerOperation();
  void ctrlBreakOutsideAbortableOperationsOnlySetsTheFlag();
  void scopesAreUndoneWhenTheOperationThrows();
};

void tst_Status::everyListedCodeHasATextOfItsOwn() {
  // Codes are 0 to 255; a little beyond shows that the table ends there.
  QMap<QString, int> owner;
  for (int code = 0; code < 512; ++code) {
    const QString text = StatusText(code);
    const StatusKind kind = StatusKindOf(code);
    if (code == STATUS_CLEAR) {
      QCOMPARE(kind, StatusKind::Clears);
      QVERIFY(text.isEmpty());
      continue;
    }
    if (kind == StatusKind::Unknown) {
      QVERIFY2(text.isEmpty(), qPrintable(QString::number(code)));
      continue;
    }
    QVERIFY2(code <= 255, qPrintable(QString::number(code)));
    QVERIFY2(!text.isEmpty(), qPrintable(QString::number(code)));
    QVERIFY2(!owner.contains(text), qPrintable(QString("%1 and %2: %3").arg(owner.value(text)).arg(code).arg(text)));
    owner.insert(text, code);
  }
  // Every kind of long operation the server announces has a text.
  for (int flag : {PF_LOAD, PF_SAVE, PF_CALC_FUNCTION, PF_CALC_CONTEXT, PF_CALC_REPORT, PF_REMOVING, PF_OPTIMIZATION})
    QVERIFY2(!StatusText(flag).isEmpty(), qPrintable(QString::number(flag)));
}

void tst_Status::statusTexts_data() {
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("kind");
  QTest::newRow("load") << 1 << "Загрузка регистра..." << int(StatusKind::Running);
  QTest::newRow("optimisation") << 64 << "Оптимизация..." << int(StatusKind::RunningKeepsPane);
  QTest::newRow("ready") << 144 << "Готов к работе" << int(StatusKind::Finished);
  QTest::newRow("prolong done") << 162 << "Пролонгация закончена..." << int(StatusKind::Running);
  QTest::newRow("aborted") << 255 << "Процесс прерван пользователем" << int(StatusKind::Finished);
  QTest::newRow("unlisted") << 17 << "" << int(StatusKind::Unknown);
}

void tst_Status::statusTexts() {
  QFETCH(int, code);
  QFETCH(QString, text);
  QFETCH(int, kind);
  QCOMPARE(StatusText(code), text);
  QCOMPARE(int(StatusKindOf(code)), kind);
}

void tst_Status::finishedCodesHideTheBarAndShowThePane() {
  toolkit::ProgressController c;
  FakeStatusView v;
  StatusLine line(c, v);
  int hidden = 0;
  line.onProgressHidden = [&] { ++hidden; };
  line.showStatus(STATUS_PF_LOAD);
  QVERIFY(!v.pane);
  line.setProgressRange(0, 100);
  line.stepProgress();
  QVERIFY(v.barVisible);
  line.showStatus(STATUS_READY);
  QVERIFY(!v.barVisible);
  QVERIFY(v.pane);
  QCOMPARE(v.text, QString("Готов к работе"));
  QCOMPARE(hidden, 1);
  line.showStatus(STATUS_PF_SAVE);
  line.showStatus(STATUS_CLEAR);
  QVERIFY(v.pane);
  QCOMPARE(v.text, QString());
}

// The stop told keeps the line while its command goes on: what the command
// still does runs without a bar, and its statuses change nothing; after
// the command, or in the next command, the next status shows as ever.
void tst_Status::aStopToldStaysUntilItsCommandEnds() {
  toolkit::ProgressController c;
  FakeStatusView v;
  StatusLine line(c, v);
  const QString stopped = "Процесс прерван пользователем";
  {
    toolkit::BusyScope command(c);
    line.showStatus(STATUS_DUPLICATES);
    line.setProgressRange(0, 10);
    line.stepProgress();
    QVERIFY(v.barVisible);
    line.tellStopped();
    QVERIFY(!v.barVisible);
    QCOMPARE(v.text, stopped);
    QVERIFY(v.pane);
    line.showStatus(STATUS_REGISTER_LOADED);
    line.showStatus(STATUS_PF_CALC_CONTEXT);
    line.setProgressRange(0, 10);
    line.stepProgress();
    QVERIFY(!v.barVisible);
    QCOMPARE(v.text, stopped);
    line.showStatus(STATUS_READY);
    QVERIFY(!v.barVisible);
    QCOMPARE(v.text, stopped);
    QVERIFY(v.pane);
  }
  line.showStatus(STATUS_READY);
  QCOMPARE(v.text, QString("Готов к работе"));
  // The next command's statuses show from its start, even when no status
  // came between the two commands.
  {
    toolkit::BusyScope command(c);
    line.tellStopped();
  }
  {
    toolkit::BusyScope command(c);
    line.showStatus(STATUS_PF_LOAD);
    QCOMPARE(v.text, QString("Загрузка регистра..."));
    line.setProgressRange(0, 10);
    QVERIFY(v.barVisible);
  }
}

// A stop told while a command's bar in parts stands with its count (a
// fold): the bar and its count go before the stop's text comes, the pump
// of the stop paints the text without them, and nothing the command does
// after it shows or moves a bar.
void tst_Status::aStopIsPaintedWithoutTheBarOfItsCommand() {
  toolkit::ProgressController c;
  c.setPumpInterval(0);
  // The view's calls in order.
  struct OrderView : FakeStatusView {
    QStringList calls;
    void showProgressBar(int l, int h) override {
      FakeStatusView::showProgressBar(l, h);
      calls << "show";
    }
    void setProgressBarValue(int v) override {
      FakeStatusView::setProgressBarValue(v);
      calls << "value";
    }
    void hideProgressBar() override {
      FakeStatusView::hideProgressBar();
      calls << "hide";
    }
    void setProgressBarText(const QString& t) override {
      FakeStatusView::setProgressBarText(t);
      calls << "count " + t;
    }
    void setStatusText(const QString& t) override {
      FakeStatusView::setStatusText(t);
      calls << "text " + t;
    }
  } v;
  StatusLine line(c, v);
  qint64 now = 0;
  line.clock = [&] { return now; };
  // What the screen shows at each pump.
  QStringList painted;
  QTimer pumps;
  pumps.setInterval(0);
  QObject::connect(&pumps, &QTimer::timeout,
                   [&] { painted << QString("%1 / %2 / %3").arg(v.text, v.barVisible ? "bar" : "no bar", v.barText); });
  pumps.start();
  const QString stopped = "Процесс прерван пользователем";
  toolkit::BusyScope command(c);
  {
    toolkit::BarPart part(c, 0.0, 1.0);
    line.showStatus(0, "Уничтожение дублирующихся данных...");
    line.setProgressRange(0, 1000000);
    line.stepProgress();
    now += 1500;
    line.stepProgress();
    line.stepProgress();
    QVERIFY(v.barVisible);
    QVERIFY(!v.barText.isEmpty());
    v.calls.clear();
    painted.clear();
    line.tellStopped();
    const qsizetype told = v.calls.indexOf("text " + stopped);
    QVERIFY2(told >= 0, qPrintable(v.calls.join(", ")));
    const QStringList before = v.calls.mid(0, told);
    QVERIFY2(before.contains("hide") && before.contains("count "), qPrintable(v.calls.join(", ")));
    QVERIFY2(painted.contains(stopped + " / no bar / "), qPrintable(painted.join("\n")));
    // The clean-ups after the stop: the fold's next part, its ranges and
    // steps, the part's end.
    c.setNextBarPart(0.3);
    line.showStatus(0, "Уничтожение дублирующихся данных...");
    line.setProgressRange(0, 10);
    for (int i = 0; i < 10; ++i) line.stepProgress();
  }
  line.showStatus(STATUS_DUPLICATES);
  line.setProgressRange(0, 10);
  line.stepProgress();
  line.hideProgress();
  for (const QString& call : v.calls)
    QVERIFY2(call == "hide" || call == "count " || call == "text " + stopped, qPrintable(v.calls.join(", ")));
  for (const QString& screen : painted) QVERIFY2(screen == stopped + " / no bar / ", qPrintable(painted.join("\n")));
}

// Within a command a range that begins anew under the text of the bar
// shown goes on from where the bar is, to its end; a new text, or another
// command, begins a bar of its own.
void tst_Status::aBarNeverMovesBackUnderOneText() {
  toolkit::ProgressController c;
  c.setPumpInterval(0);
  RecordingStatusView v;
  StatusLine line(c, v);
  const auto steps = [&](int count) {
    for (int i = 0; i < count; ++i) line.stepProgress();
  };
  {
    toolkit::BusyScope command(c);
    line.showStatus(STATUS_DUPLICATES);
    line.setProgressRange(0, 100);
    steps(60);
    QCOMPARE(v.value, 60);
    // Hidden and begun again under the same text: from 60 on.
    line.hideProgress();
    line.setProgressRange(0, 10);
    QVERIFY(v.barVisible);
    QCOMPARE(v.high, 100);
    QCOMPARE(v.value, 60);
    steps(5);
    QCOMPARE(v.value, 80);
    steps(5);
    QCOMPARE(v.value, 100);
    QVERIFY(std::is_sorted(v.values.begin(), v.values.end()));
    // Full: the next range under the text is a part of its own.
    line.setProgressRange(0, 20);
    QCOMPARE(v.high, 20);
    QCOMPARE(v.value, 0);
    // Another text: a bar of its own.
    line.showStatus(STATUS_REGNUM_CHECK);
    line.setProgressRange(0, 40);
    QCOMPARE(v.high, 40);
    QCOMPARE(v.value, 0);
    steps(10);
    QCOMPARE(v.value, 10);
  }
  // The next command under the same text begins at 0.
  toolkit::BusyScope command(c);
  line.setProgressRange(0, 40);
  QCOMPARE(v.value, 0);
  steps(1);
  QCOMPARE(v.value, 1);
}

// A page that a command handed to the view loads after the command, in the
// background: its bar goes on from where the command's bar stood under the
// same text, never back; a page loaded a while later has a bar of its own.
void tst_Status::aPageLoadingAfterItsCommandGoesOnItsBar() {
  toolkit::ProgressController c;
  c.setPumpInterval(0);
  RecordingStatusView v;
  StatusLine line(c, v);
  qint64 now = 0;
  line.clock = [&now] { return now; };
  const auto command = [&] {
    toolkit::BusyScope busy(c);
    line.showStatus(STATUS_CALC_DONE);
    line.setProgressRange(0, 100);
    for (int i = 0; i < 80; ++i) line.stepProgress();
    line.hideProgress();
  };
  command();
  now += 200;
  c.showBackgroundProgress(10, 100);
  QVERIFY(v.barVisible);
  QVERIFY2(v.value >= 80, qPrintable(QString::number(v.value)));
  for (const int p : {30, 60, 90, 100}) c.showBackgroundProgress(p, 100);
  QCOMPARE(v.value, 100);
  QVERIFY(std::is_sorted(v.values.begin(), v.values.end()));
  c.hideBackgroundProgress();
  QVERIFY(!v.barVisible);
  command();
  now += 5000;
  c.showBackgroundProgress(10, 100);
  QCOMPARE(v.value, 10);
}

// A bar that stands on one pixel for over a second shows its count until
// its range ends; a bar that moves shows none, nor one without units.
void tst_Status::aBarStandingOnAPixelShowsItsCount() {
  toolkit::ProgressController c;
  c.setPumpInterval(0);
  FakeStatusView v;
  StatusLine line(c, v);
  qint64 now = 0;
  line.clock = [&] { return now; };
  toolkit::BusyScope command(c);
  line.showStatus(STATUS_DUPLICATES);
  // 100 pixels: 9 666 pairs a pixel.
  line.setProgressRange(0, 966563);
  for (int i = 0; i < 20000; ++i) {
    if (i % 100 == 0) ++now;  // a pixel in a tenth of a second
    line.stepProgress();
  }
  QCOMPARE(v.barText, QString());
  now += 1500;
  line.stepProgress();
  line.stepProgress();
  QCOMPARE(v.barText, QString("20\u00A0002 из 966\u00A0563"));
  // It stays as the bar moves on, counting.
  for (int i = 0; i < 20000; ++i) line.stepProgress();
  QCOMPARE(v.barText, QString("40\u00A0002 из 966\u00A0563"));
  // A range of its own: no count until it stands in its turn.
  line.setProgressRange(0, 50);
  line.stepProgress();
  QCOMPARE(v.barText, QString());
  // A range whose steps are no units of the user's (a print's) shows none,
  // however long it stands; a count its phase gives (the pages given to a
  // printer) shows as any other.
  c.setRange(0, 10000, false);
  c.moveTo(5);
  now += 1500;
  c.moveTo(6);
  c.moveTo(6);
  QCOMPARE(v.barText, QString());
  c.setCount(3, 571);
  c.moveTo(6);
  now += 1500;
  c.moveTo(6);
  QCOMPARE(v.barText, QString("3 из 571"));
  line.hideProgress();
  QCOMPARE(v.barText, QString());
  QCOMPARE(StatusLine::CountText(120000, 966563), QString("120\u00A0000 из 966\u00A0563"));
  QCOMPARE(StatusLine::CountText(7, 999), QString("7 из 999"));
}

void tst_Status::optimisationLeavesThePane() {
  toolkit::ProgressController c;
  FakeStatusView v;
  StatusLine line(c, v);
  line.showStatus(STATUS_READY);
  line.showStatus(STATUS_PF_OPTIMIZATION);
  QVERIFY(v.pane);
  line.showStatus(STATUS_PF_REMOVING);
  QVERIFY(!v.pane);
  line.showStatus(STATUS_PF_OPTIMIZATION);
  QVERIFY(!v.pane);
}

void tst_Status::unknownCodeWritesNothing() {
  toolkit::ProgressController c;
  FakeStatusView v;
  StatusLine line(c, v);
  line.setProgressRange(0, 10);
  line.showStatus(STATUS_PF_LOAD);
  line.showStatus(17);
  QCOMPARE(v.text, QString());
  QVERIFY(v.barVisible);
  QVERIFY(!v.pane);
}

void tst_Status::givenTextHidesThePane() {
  toolkit::ProgressController c;
  FakeStatusView v;
  StatusLine line(c, v);
  QVERIFY(!line.progressCreated());
  line.showStatus(17, "Выборка: Вся база данных");
  QVERIFY(line.progressCreated());
  QCOMPARE(v.text, QString("Выборка: Вся база данных"));
  QVERIFY(!v.pane);
}

void tst_Status::serverErrorTexts_data() {
  QTest::addColumn<int>("hr");
  QTest::addColumn<QString>("text");
  QTest::newRow("forbidden") << int(KS_S_FORBIDDEN) << "Запрещенное действие";
  QTest::newRow("not found") << int(KS_S_NOT_FOUND) << "Объект не найден";
  QTest::newRow("bad index") << int(KS_E_BAD_INDEX) << "Неправильный индекс";
  QTest::newRow("formula eval") << int(KS_E_FORMULA_EVAL) << "Ошибка интепретации формулы";
  QTest::newRow("broken link") << int(KS_E_BROKEN_LINK) << "Нарушение связей";
  QTest::newRow("structure") << int(KS_E_STRUCTURE_CHANGED) << "Структура регистра в файле изменилась";
  QTest::newRow("aborted") << int(KS_E_ABORTED) << "Процесс прерван пользователем";
  QTest::newRow("undefined server failure") << int(0x80040201) << "Нет сообщения";
  QTest::newRow("undefined server success") << int(0x00040230) << "Нет сообщения";
  QTest::newRow("s_false") << int(S_FALSE) << "Файл не является файлом регистра или не может быть прочитан";
  QTest::newRow("unknown") << int(0x80001234) << "Unknown error 0x80001234";
  QTest::newRow("named by the client library") << int(KS_E_RECURSION) << "Рекурсивное обращение";
  // Below 0x200 in the ITF facility is the platform's, not the server's.
  QTest::newRow("class not available") << int(CLASS_E_CLASSNOTAVAILABLE)
                                        << QString::fromStdU16String(PlatformErrorText(CLASS_E_CLASSNOTAVAILABLE));
}

void tst_Status::serverErrorTexts() {
  QFETCH(int, hr);
  QFETCH(QString, text);
  QCOMPARE(GetServerErrorText(hr), text);
}

void tst_Status::checkHResultRaisesFailuresOnly() {
  QCOMPARE(CheckHResult(S_OK), S_OK);
  QCOMPARE(CheckHResult(KS_S_NOT_FOUND), KS_S_NOT_FOUND);
  try {
    CheckHResult(KS_E_RECURSION);
    QFAIL("no exception");
  } catch (const _com_error& e) {
    QCOMPARE(e.Error(), KS_E_RECURSION);
  }
  // Every failure the server returns has a text of its own.
  for (HRESULT hr : {E_OUTOFMEMORY, STG_E_FILENOTFOUND, STG_E_ACCESSDENIED, STG_E_INVALIDHEADER, E_POINTER}) {
    QString t = GetServerErrorText(hr);
    QVERIFY2(!t.isEmpty() && !t.startsWith("Unknown") && !t.endsWith('\n'), qPrintable(t));
  }
}

void tst_Status::loadDialogShowsAFullRange() {
  LoadProgressDialog dialog(nullptr);
  QCOMPARE(dialog.windowTitle(), QString("Загрузка регистра"));
  dialog.start();
  dialog.ShowStatus(PF_LOAD);
  dialog.SetRange(100000);
  for (int i = 0; i < 70000; ++i) dialog.Step();
  QCOMPARE(dialog.bar()->maximum(), 100000);
  for (int i = 0; i < 30000; ++i) dialog.Step();
  QCOMPARE(dialog.bar()->value(), 100000);  // the last step is always shown
  QCOMPARE(dialog.label()->text(), QString("Загрузка регистра..."));
}

void tst_Status::eventsReachTheStatusLine() {
  toolkit::ProgressController c;
  FakeStatusView v;
  StatusLine line(c, v);
  ComPtr<FakeDataset> ds = MakeObject<FakeDataset>();
  ds->steps = 100000;
  {
    ks_client::DatasetEventsConnection events(ds.Get(), &line);
    QCOMPARE(ds->Load(nullptr), S_OK);
  }
  QVERIFY(!ds->hasSinks());
  QCOMPARE(v.high, 100000);  // the full range, not cut to 16 bits
  QCOMPARE(c.position(), 100000);
  QCOMPARE(v.text, QString("Загрузка регистра..."));
  QVERIFY(!v.pane);
}

void tst_Status::ctrlBreakAbortsAServerOperation() {
  QWidget focus;
  focus.show();
  toolkit::ProgressController c;
  FakeStatusView v;
  StatusLine line(c, v);
  ComPtr<FakeDataset> ds = MakeObject<FakeDataset>();
  HRESULT hr;
  {
    ks_client::DatasetEventsConnection events(ds.Get(), &line);
    toolkit::ServerAbortableScope abortable(c);
    // The key waits in the queue; the first StepOver pumps and finds it.
    QCoreApplication::postEvent(&focus, new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
    hr = ds->Load(nullptr);
  }
  QCOMPARE(hr, KS_E_ABORTED);
  QCOMPARE(ds->abortCalls, 1);
  QCOMPARE(ds->stepsDone, 1);
  QVERIFY(c.aborted());
  // The caller's rule: aborted means the status, not an error message.
  if (c.aborted()) line.showStatus(STATUS_ABORTED);
  QCOMPARE(v.text, QString("Процесс прерван пользователем"));
  QVERIFY(!v.barVisible);
  QVERIFY(!c.serverAbortable());
  QVERIFY(!ds->hasSinks());
}

void tst_Status::ctrlBreakOutsideAbortableOperationsOnlySetsTheFlag() {
  QWidget focus;
  toolkit::ProgressController c;
  FakeStatusView v;
  StatusLine line(c, v);
  ComPtr<FakeDataset> ds = MakeObject<FakeDataset>();
  ds->steps = 5;
  ks_client::DatasetEventsConnection events(ds.Get(), &line);
  QCoreApplication::postEvent(&focus, new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
  QCOMPARE(ds->Load(nullptr), S_OK);
  QVERIFY(c.aborted());  // a loop of the program would stop on it
  QCOMPARE(ds->abortCalls, 0);
}

void tst_Status::scopesAreUndoneWhenTheOperationThrows() {
  toolkit::ProgressController c;
  FakeStatusView v;
  StatusLine line(c, v);
  ComPtr<FakeDataset> ds = MakeObject<FakeDataset>();
  ds->steps = 10;
  ds->throwAt = 3;
  try {
    toolkit::BusyScope busy(c);
    ks_client::DatasetEventsConnection events(ds.Get(), &line);
    toolkit::ServerAbortableScope abortable(c);
    ds->Load(nullptr);
    QFAIL("no exception");
  } catch (const std::runtime_error&) {
  }
  QVERIFY(!ds->hasSinks());
  QVERIFY(!c.serverAbortable());
  QVERIFY(!c.busy());
  c.requestAbort();
  QVERIFY(!c.serverAbortRequested());
  QCOMPARE(ds->abortCalls, 0);
}

QTEST_MAIN(tst_Status)
#include "status_test.moc"
