// Status texts and what each code does to the progress bar and the period
// pane; the server's error texts; the dataset events sink and its scope; the
// load progress dialog; and the abort of a server operation end to end: a
// fake operation fires the events, a posted Ctrl+Break reaches AbortProcess
// through StepOver, the operation answers KS_E_ABORTED and the status line
// reads "Процесс прерван пользователем".
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <stdexcept>

#include "com/com_error.h"
#include "com/error_text.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_events.h"
#include "ks_interfaces/ks_results.h"
#include "shell/dataset_events_sink.h"
#include "shell/load_progress_dialog.h"
#include "shell/server_errors.h"
#include "shell/status_codes.h"
#include "shell/status_line.h"

using namespace shell;

namespace {

// Keeps the last value of each call from StatusLine. The pane starts visible, so a test can tell
// when a status hides it.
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
};

// Logs the events as text in order of arrival, so one list comparison checks order, number and
// converted arguments together.
struct CountingTarget : ProgressTarget {
  QStringList log;
  void stepOver() override { log << "step"; }
  void stepsCount(int n) override { log << QString("count %1").arg(n); }
  void processFlag(int f) override { log << QString("flag %1").arg(f); }
};

// A long server operation: fires ProcessFlag, StepsCount and one StepOver
// per step through its _IKSDatasetEvents connection point, and stops with
// KS_E_ABORTED at the first step after AbortProcess.
class FakeOperation final : public ComObject<FakeOperation, IConnectionPointContainer> {
 public:
  FakeOperation() : point_(this, DIID__IKSDatasetEvents) {}
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (riid != DIID__IKSDatasetEvents) return CONNECT_E_NOCONNECTION;
    *pp = &point_;
    // The caller receives a counted reference to a member of this object and has to release it.
    point_.AddRef();
    return S_OK;
  }
  // Fires the events synchronously on the caller's stack. The default throwAt of -1 never equals a
  // step index, so nothing is thrown; with throwAt 3, steps 0 to 2 are fired and the exception
  // leaves before the fourth.
  HRESULT Run(int steps, int throwAt = -1) {
    // Cleared on each run, so an abort of an earlier run does not stop the next one.
    aborted_ = false;
    _variant_t flag{LONG(PF_LOAD)};
    point_.Fire(DISPID_ProcessFlag, &flag, 1);
    _variant_t count{LONG(steps)};
    point_.Fire(DISPID_StepsCount, &count, 1);
    for (int i = 0; i < steps; ++i) {
      if (i == throwAt) throw std::runtime_error("server fault");
      point_.Fire(DISPID_StepOver);
      ++stepsDone;
      // Tested after the event, so an AbortProcess called from inside StepOver ends the run in
      // that same step, which is already counted in stepsDone.
      if (aborted_) return KS_E_ABORTED;
    }
    return S_OK;
  }
  void AbortProcess() {
    aborted_ = true;
    ++abortCalls;
  }
  bool hasSinks() const { return point_.HasSinks(); }
  int stepsDone = 0;
  int abortCalls = 0;

 private:
  ConnectionPoint point_;
  bool aborted_ = false;
};

}  // namespace

// Qt Test runs the private slots in order of declaration and feeds statusTexts and
// serverErrorTexts from the slots of the same name with the suffix _data, so a renamed test needs
// its data slot renamed with it.
class tst_Status : public QObject {
  Q_OBJECT
 private slots:
  void statusTexts_data();
  void statusTexts();
  void finishedCodesHideTheBarAndShowThePane();
  void optimisationLeavesThePane();
  void unknownCodeWritesNothing();
  void givenTextHidesThePane();
  void serverErrorTexts_data();
  void serverErrorTexts();
  void checkHResultRaisesFailuresOnly();
  void sinkAnswersOnlyTheEventInterface();
  void sinkLivesAsLongAsItsConnection();
  void sinkConvertsArguments();
  void sinkDispatchHelpers();
  void loadDialogShowsAFullRange();
  void ctrlBreakAbortsAServerOperation();
  void scopesAreUndoneWhenTheOperationThrows();
};

void tst_Status::statusTexts_data() {
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("kind");
  QTest::newRow("clear") << 0 << "" << int(StatusKind::Clears);
  QTest::newRow("load") << 1 << "Загрузка регистра..." << int(StatusKind::Running);
  QTest::newRow("report") << 16 << "Пересчитывается отчет..." << int(StatusKind::Running);
  QTest::newRow("optimisation") << 64 << "Оптимизация..." << int(StatusKind::RunningKeepsPane);
  QTest::newRow("export done") << 129 << "Экспорт завершен" << int(StatusKind::Finished);
  QTest::newRow("ready") << 144 << "Готов к работе" << int(StatusKind::Finished);
  // Running, although the text reports an end: the kind cannot be read off the wording.
  QTest::newRow("prolong done") << 162 << "Пролонгация закончена..." << int(StatusKind::Running);
  QTest::newRow("loaded") << 241 << "Регистр загружен" << int(StatusKind::Finished);
  QTest::newRow("regnum") << 254 << "Контроль регистрационных номеров..." << int(StatusKind::Running);
  QTest::newRow("aborted") << 255 << "Процесс прерван пользователем" << int(StatusKind::Finished);
  // 17 follows directly after the listed 16, and 256 after the listed 255, so both a gap and the
  // upper edge of the codes are covered.
  QTest::newRow("unlisted") << 17 << "" << int(StatusKind::Unknown);
  QTest::newRow("unlisted high") << 256 << "" << int(StatusKind::Unknown);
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
  // Counts the hide notifications; the READY status below has to cause exactly one.
  line.onProgressHidden = [&] { ++hidden; };
  line.showStatus(STATUS_PF_LOAD);
  QVERIFY(!v.pane);
  // The range and the step bring the bar up, so that the finished code has something to hide.
  line.setProgressRange(0, 100);
  line.stepProgress();
  QVERIFY(v.barVisible);
  line.showStatus(STATUS_READY);
  QVERIFY(!v.barVisible);
  QVERIFY(v.pane);
  QCOMPARE(v.text, QString("Готов к работе"));
  QCOMPARE(hidden, 1);
  line.showStatus(STATUS_PF_SAVE);
  // Clearing empties the text and leaves the pane visible, also straight after a running code.
  line.showStatus(STATUS_CLEAR);
  QVERIFY(v.pane);
  QCOMPARE(v.text, QString());
}

// Starts the optimisation status once with the pane visible and once with it hidden. A single
// start could not tell leaving the pane alone from setting it.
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
  // Afterwards the text is empty, but the bar is still up and the pane still hidden, as the load
  // status left them.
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
  // The same unlisted code as above, now with a text from the caller: the text is shown as given,
  // the pane goes away and the progress counts as created.
  line.showStatus(17, "Выборка: Вся база данных");
  QVERIFY(line.progressCreated());
  QCOMPARE(v.text, QString("Выборка: Вся база данных"));
  QVERIFY(!v.pane);
}

// The codes are stored as int because the column type must match the QFETCH in serverErrorTexts
// exactly.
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
  // 0x80040201 has facility 4 (ITF) and code 0x201, just above 0x1FF, so it belongs to the
  // server's range. 0x00040230 in the next row is in the same range with the failure bit clear:
  // the text depends on the range, not on the severity.
  QTest::newRow("undefined server failure") << int(0x80040201) << "Нет сообщения";
  QTest::newRow("undefined server success") << int(0x00040230) << "Нет сообщения";
  // RegisterDocument::loadRegister shows this text when Load answers S_FALSE, since it takes
  // anything but S_OK for a failure.
  QTest::newRow("s_false") << int(S_FALSE) << "Файл не является файлом регистра или не может быть прочитан";
  QTest::newRow("unknown") << int(0x80001234) << "Unknown error 0x80001234";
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
  // A server code with success severity must come back as it is, without an exception.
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
    // The texts are appended to a fixed message, so a line break at the end would show up in the
    // message box.
    QVERIFY2(!t.isEmpty() && !t.startsWith("Unknown") && !t.endsWith('\n'), qPrintable(t));
  }
}

void tst_Status::sinkAnswersOnlyTheEventInterface() {
  CountingTarget target;
  ComPtr<IUnknown> keep;
  DatasetEventsSink* sink = DatasetEventsSink::Create(&target);
  void* p = nullptr;
  QCOMPARE(sink->QueryInterface(IID_IUnknown, &p), S_OK);
  // Attach takes over the reference that QueryInterface handed out. It keeps the sink alive to the
  // end of the test; without it the count would drop to 0 at the last Release and delete the sink
  // there.
  keep.Attach(static_cast<IUnknown*>(p));
  QCOMPARE(sink->QueryInterface(IID_IDispatch, &p), E_NOINTERFACE);
  // p still held the pointer of the first query, so this proves that a refused query writes null.
  QVERIFY(p == nullptr);
  QCOMPARE(sink->QueryInterface(DIID__IKSDatasetEvents, &p), S_OK);
  QVERIFY(p != nullptr);
  static_cast<IUnknown*>(p)->Release();
}

void tst_Status::sinkLivesAsLongAsItsConnection() {
  CountingTarget target;
  ComPtr<FakeOperation> op = MakeObject<FakeOperation>();
  {
    // The inner block ends the connection while op lives on, so the disconnected operation can be
    // run again below.
    DatasetEventsScope scope(op.Get(), &target);
    QVERIFY(scope.advised());
    QVERIFY(op->hasSinks());
    QCOMPARE(op->Run(2), S_OK);
  }
  QVERIFY(!op->hasSinks());
  QCOMPARE(target.log, QStringList({"flag 1", "count 2", "step", "step"}));
  // Still connected, this run would add three entries: flag, count and step. The log staying at 4
  // shows that none arrived.
  op->Run(1);  // nothing reaches the target any more
  QCOMPARE(target.log.size(), 4);
  // An object without the connection point: the operation runs without
  // progress.
  DatasetEventsScope none(nullptr, &target);
  QVERIFY(!none.advised());
}

void tst_Status::sinkConvertsArguments() {
  CountingTarget target;
  DatasetEventsSink* sink = DatasetEventsSink::Create(&target);
  // Stands in for the reference a connection point would hold; the Release at the end brings the
  // count back to 0 and deletes the sink.
  sink->AddRef();
  // A string that reads as a number is converted, so "12" arrives as the integer 12.
  _variant_t text(u"12");
  DISPPARAMS params{&text, nullptr, 1, 0};
  QCOMPARE(sink->Invoke(DISPID_StepsCount, &params, nullptr), S_OK);
  _variant_t bad(u"двенадцать");
  DISPPARAMS badParams{&bad, nullptr, 1, 0};
  // The failed conversion returns before the target is called, so no flag entry appears in the log
  // below.
  QCOMPARE(sink->Invoke(DISPID_ProcessFlag, &badParams, nullptr), DISP_E_TYPEMISMATCH);
  // StepOver takes no argument, so null parameters are accepted; the same holds for the unknown id
  // 77, which succeeds and reaches nobody.
  QCOMPARE(sink->Invoke(DISPID_StepOver, nullptr, nullptr), S_OK);
  QCOMPARE(sink->Invoke(77, nullptr, nullptr), S_OK);
  QCOMPARE(target.log, QStringList({"count 12", "step"}));
  QCOMPARE(sink->Release(), 0u);
}

void tst_Status::sinkDispatchHelpers() {
  // A null target will do here, because none of the calls in this test forwards an event.
  DatasetEventsSink* sink = DatasetEventsSink::Create(nullptr);
  sink->AddRef();
  // The out values start as 7, a non-null address and 5, so the checks show that the sink really
  // writes 0 or null to them.
  UINT n = 7;
  QCOMPARE(sink->GetTypeInfoCount(&n), S_OK);
  QCOMPARE(n, 0u);
  void* info = &n;
  QCOMPARE(sink->GetTypeInfo(0, &info), S_OK);
  QVERIFY(info == nullptr);
  QCOMPARE(sink->GetTypeInfo(1, &info), DISP_E_BADINDEX);
  DISPID id = 5;
  // An interface id other than the null one is refused first; with the null id the call gets
  // further and answers E_NOTIMPL.
  QCOMPARE(sink->GetIDsOfNames(IID_IDispatch, 1, &id), DISP_E_UNKNOWNINTERFACE);
  QCOMPARE(sink->GetIDsOfNames(kIidNull, 1, &id), E_NOTIMPL);
  QCOMPARE(id, 0);
  sink->Release();
}

void tst_Status::loadDialogShowsAFullRange() {
  LoadProgressDialog dialog(nullptr);
  QCOMPARE(dialog.windowTitle(), QString("Загрузка регистра"));
  dialog.start();
  dialog.processFlag(PF_LOAD);
  // Both the range of 100000 and the 70000 steps lie above 65535, so a bar that kept 16-bit values
  // would fail here.
  dialog.stepsCount(100000);
  for (int i = 0; i < 70000; ++i) dialog.stepOver();
  QCOMPARE(dialog.bar()->maximum(), 100000);
  for (int i = 0; i < 30000; ++i) dialog.stepOver();
  QCOMPARE(dialog.bar()->value(), 100000);  // the last step is always shown
  QCOMPARE(dialog.label()->text(), QString("Загрузка регистра..."));
}

void tst_Status::ctrlBreakAbortsAServerOperation() {
  // A shown widget is needed as the receiver of the posted key.
  QWidget focus;
  focus.show();
  toolkit::ProgressController c;
  FakeStatusView v;
  StatusLine line(c, v);
  ComPtr<FakeOperation> op = MakeObject<FakeOperation>();
  HRESULT hr;
  {
    DatasetEventsScope events(op.Get(), &line);
    // Declared after the events scope and therefore undone before it.
    toolkit::ServerAbortableScope abortable(c, [&] { op->AbortProcess(); });
    // The key waits in the queue; the first StepOver pumps and finds it.
    QCoreApplication::postEvent(&focus, new QKeyEvent(QEvent::KeyPress, Qt::Key_Pause, Qt::ControlModifier));
    // The first StepOver goes through the sink to the status line, which pumps the queue; the key
    // then reaches AbortProcess while Fire is still running. Run sees the flag straight after, so
    // 1 of the 1000 steps is done.
    hr = op->Run(1000);
  }
  QCOMPARE(hr, KS_E_ABORTED);
  QCOMPARE(op->abortCalls, 1);
  QCOMPARE(op->stepsDone, 1);
  // The abort flag outlives the scope, which is what lets a caller choose its message after the
  // operation.
  QVERIFY(c.aborted());
  // The caller's rule: aborted means the status, not an error message.
  if (c.aborted()) line.showStatus(STATUS_ABORTED);
  QCOMPARE(v.text, QString("Процесс прерван пользователем"));
  QVERIFY(!v.barVisible);
  QVERIFY(!c.serverAbortable());
  QVERIFY(!op->hasSinks());
}

void tst_Status::scopesAreUndoneWhenTheOperationThrows() {
  toolkit::ProgressController c;
  FakeStatusView v;
  StatusLine line(c, v);
  ComPtr<FakeOperation> op = MakeObject<FakeOperation>();
  try {
    toolkit::BusyScope busy(c);
    DatasetEventsScope events(op.Get(), &line);
    toolkit::ServerAbortableScope abortable(c, [&] { op->AbortProcess(); });
    // The fourth of ten steps throws. Unwinding ends the abort scope, then the events, then the
    // busy state, each checked below.
    op->Run(10, 3);
    QFAIL("no exception");
  } catch (const std::runtime_error&) {
  }
  QVERIFY(!op->hasSinks());
  QVERIFY(!c.serverAbortable());
  QVERIFY(!c.busy());
  // With the scope gone the request has no operation to reach, so AbortProcess is not called.
  c.requestAbort();
  QCOMPARE(op->abortCalls, 0);
}

// QTEST_MAIN creates the application object that the widgets need. The moc file has to be included
// after the class, because the class is declared in this source file and not in a header.
QTEST_MAIN(tst_Status)
#include "status_test.moc"
