// Ctrl+Pause on the real main window through a real X server: the key is
// pressed with xdotool on a virtual X display while the operation runs (from
// inside the operation, once its progress has begun), as a user presses it
// with the standard keyboard map, where it arrives as the key symbol Break.
// A register load stops and leaves the register that was open before; a run
// of all 93 standard reports stops and shows the reports made before the
// key. Registers from the generator.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include "analysis/report_definitions.h"
#include "analysis/reports_form.h"
#include "analysis/reports_list.h"
#include "analysis/web_view.h"
#include "document/register_document.h"
#include "frame/application.h"
#include "frame/hosted_views.h"
#include "frame/main_frame.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"
#include "toolkit/tests/x_keys.h"

using namespace shell;
using namespace RegisterCodes;

namespace {

// The register open before the load, and the larger one whose load is
// stopped (its load and the reports on it last about a second each).
constexpr long kSmallCards = 20;
constexpr long kCards = 4000;

long CardCount(IKSDataset* ds) {
  ComPtr<IKSMatrix> m;
  if (!ds || ds->GetMatrix(MATRIX_PATIENTS, m.Put()) != S_OK || !m) return -1;
  com::LONG n = 0;
  m->GetRecordsCount(&n);
  return n;
}

long DatasetsCount(Application& app) {
  LONG n = -1;
  app.context().session->GetDatasetsCount(&n);
  return n;
}

// Presses `keys` through the X server once the main window's progress bar
// has shown `ranges` ranges and then `steps` steps of the last one (or, with
// a `share` above 0, once the bar stands at that share of its range); the
// key is pressed from inside the running operation, so it comes while the
// operation runs.
class KeyDuringProgress {
 public:
  KeyDuringProgress(MainFrame* frame, QString keys, int ranges, int steps, double share = 0)
      : frame_(frame), keys_(std::move(keys)), ranges_(ranges), steps_(steps), share_(share) {
    QProgressBar* bar = frame->progressBar();
    connection_ = QObject::connect(bar, &QProgressBar::valueChanged, bar, [this, bar](int value) {
      if (pressed) return;
      if (value == bar->minimum()) ++rangesSeen;
      if (share_ > 0) {
        const double span = double(bar->maximum()) - bar->minimum();
        if (span <= 0 || value - bar->minimum() < share_ * span) return;
      } else if (rangesSeen < ranges_ || value - bar->minimum() < steps_) {
        return;
      }
      pressed = true;
      atValue = value;
      atMaximum = bar->maximum();
      failure = xkeys::Press(frame_, keys_);
    });
  }
  ~KeyDuringProgress() { QObject::disconnect(connection_); }
  KeyDuringProgress(const KeyDuringProgress&) = delete;
  KeyDuringProgress& operator=(const KeyDuringProgress&) = delete;

  bool pressed = false;
  int rangesSeen = 0;
  int atValue = -1;
  int atMaximum = -1;
  QString failure;

 private:
  MainFrame* frame_;
  QString keys_;
  int ranges_;
  int steps_;
  double share_;
  QMetaObject::Connection connection_;
};

// The report numbers of the page's blocks ("Таблица N"), in order.
QList<int> PageReports(MainFrame* frame) {
  auto* hosted = dynamic_cast<WebModeView*>(frame->modes().view(MODE_WEB));
  if (!hosted) return {};
  QList<int> numbers;
  static const QRegularExpression table(QStringLiteral("Таблица (\\d+)"));
  for (const QRegularExpressionMatch& m : table.globalMatch(hosted->view().html().plainText()))
    numbers << m.captured(1).toInt();
  return numbers;
}

}  // namespace

class tst_FrameAbortKeysX11 : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void ctrlPauseStopsALoad();
  void ctrlPauseStopsTheStandardReports();

 private:
  std::unique_ptr<Application> start(const QString& path);
  void saveGenerated(IKSSession* session, IKSDataset* helpers, long cards, std::uint64_t seed, const QString& path);

  QTemporaryDir files_;
  QString small_;
  QString large_;
  QString helpers_;
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<QSettings> settings_;
  toolkit::ScriptedPrompt prompt_;
  RecordingLauncher launcher_;
};

void tst_FrameAbortKeysX11::saveGenerated(IKSSession* session, IKSDataset* helpers, long cards, std::uint64_t seed,
                                          const QString& path) {
  ComPtr<IKSDataset> d = registergen::NewDataset(session);
  registergen::BuildRegister(d.Get(), helpers);
  registergen::FillRegister(d.Get(), cards, seed);
  QCOMPARE(d->Save(ks_client::Bstr(std::string_view(path.toStdString()))), S_OK);
  session->RemoveDataset(d.Get());
}

void tst_FrameAbortKeysX11::initTestCase() {
  const QString why = xkeys::Unavailable();
  if (!why.isEmpty()) QFAIL(qPrintable(why));
  ComPtr<IKSSession> session;
  QCOMPARE(CreateServerSession(kServerLibrary, session.Put()), S_OK);
  ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session.Get());
  small_ = files_.filePath("Малый.ks");
  large_ = files_.filePath("Регистр.ks");
  saveGenerated(session.Get(), helpers.Get(), kSmallCards, 5, small_);
  saveGenerated(session.Get(), helpers.Get(), kCards, 11, large_);
  helpers_ = files_.filePath("Helpers.ks");
  QCOMPARE(helpers->Save(ks_client::Bstr(std::string_view(helpers_.toStdString()))), S_OK);
  session->RemoveDataset(helpers.Get());
}

void tst_FrameAbortKeysX11::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  settings_ = std::make_unique<QSettings>(dir_->filePath("Glebe.conf"), QSettings::IniFormat);
  // No duplicate check at load (the generated cards born on one day pair
  // up): the load is what is stopped here.
  settings_->setValue("Settings/IsDoublesCheck", false);
  QDir().mkpath(dir_->filePath("ДАННЫЕ"));
  QVERIFY(QFile::copy(helpers_, dir_->filePath("ДАННЫЕ/Helpers.ks")));
  QVERIFY(QFile::copy(small_, dir_->filePath("Малый.ks")));
  QVERIFY(QFile::copy(large_, dir_->filePath("Регистр.ks")));
  prompt_ = toolkit::ScriptedPrompt{};
}

void tst_FrameAbortKeysX11::cleanup() { settings_.reset(); }

std::unique_ptr<Application> tst_FrameAbortKeysX11::start(const QString& path) {
  auto app = std::make_unique<Application>(prompt_, launcher_, *settings_, dir_->filePath("ДАННЫЕ"));
  std::optional<int> code = app->start({path});
  if (code.has_value()) qWarning("start-up ended with %d", *code);
  MainFrame* frame = app->frame();
  frame->show();
  frame->activateWindow();
  if (!QTest::qWaitForWindowActive(frame)) qWarning("the main window did not become active");
  return app;
}

// File > Open of the larger register while the smaller one is open:
// Ctrl+Pause once the load's progress has begun.
void tst_FrameAbortKeysX11::ctrlPauseStopsALoad() {
  auto app = start(dir_->filePath("Малый.ks"));
  MainFrame* frame = app->frame();
  RegisterDocument& doc = *app->context().document;
  QVERIFY(doc.isOpen());
  IKSDataset* before = doc.dataset();
  const QString title = frame->windowTitle();
  const long datasets = DatasetsCount(*app);
  QCOMPARE(CardCount(before), kSmallCards);
  prompt_.answers = {toolkit::Answer::No, toolkit::Answer::No};  // should a save be asked
  bool ok = true;
  {
    KeyDuringProgress key(frame, QStringLiteral("ctrl+Pause"), 1, 1);
    ok = frame->openRegister(dir_->filePath("Регистр.ks"));
    QVERIFY2(key.failure.isEmpty(), qPrintable(key.failure));
    QVERIFY(key.pressed);
    QVERIFY2(key.atValue < key.atMaximum, "the key came at the load's last step");
    qInfo("the key at step %d of %d", key.atValue, key.atMaximum);
  }
  QVERIFY(!ok);
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  QCOMPARE(frame->statusText()->text(), QStringLiteral("Процесс прерван пользователем"));
  QVERIFY(!frame->progressBar()->isVisible());
  QVERIFY(!app->context().progress.serverAbortable());
  QVERIFY(!app->context().progress.busy());
  // The register as before the load: the same dataset with its cards, and
  // the stopped load's dataset gone from the session.
  QVERIFY(doc.isOpen());
  QCOMPARE(doc.dataset(), before);
  QCOMPARE(CardCount(doc.dataset()), kSmallCards);
  QCOMPARE(frame->windowTitle(), title);
  QCOMPARE(DatasetsCount(*app), datasets);
  // Without the key the load runs to its end.
  QVERIFY(frame->openRegister(dir_->filePath("Регистр.ks")));
  QCOMPARE(CardCount(doc.dataset()), kCards);
  QCOMPARE(frame->statusText()->text(), StatusText(STATUS_REGISTER_LOADED));
  app->shutDown();
}

// "Выбрать все" and "Выполнить" in the reports mode: Ctrl+Pause once a few
// reports are made.
void tst_FrameAbortKeysX11::ctrlPauseStopsTheStandardReports() {
  auto app = start(dir_->filePath("Регистр.ks"));
  MainFrame* frame = app->frame();
  QCOMPARE(CardCount(app->context().document->dataset()), kCards);
  frame->runCommand(ID_MODE_REPORTS);
  auto* form = qobject_cast<analysis::ReportsForm*>(frame->findChild<QStackedWidget*>()->currentWidget());
  QVERIFY(form);
  QTest::mouseClick(form->findChild<QPushButton*>("selectAll"), Qt::LeftButton);
  int ticked = 0;
  for (int t : form->list()->ticks().ticks()) ticked += t ? 1 : 0;
  QCOMPARE(ticked, analysis::kReportCount);
  // The generated register has no population data: "Да" to go on without.
  prompt_.answers = {toolkit::Answer::Yes, toolkit::Answer::Yes, toolkit::Answer::Yes};
  // The run's bar covers all the ticked reports, a step a report: the key
  // once a dozen reports are made.
  KeyDuringProgress key(frame, QStringLiteral("ctrl+Pause"), 1, 0, 12.0 / analysis::kReportCount);
  QTest::mouseClick(form->findChild<QPushButton*>("execute"), Qt::LeftButton);
  QVERIFY2(key.failure.isEmpty(), qPrintable(key.failure));
  QVERIFY2(key.pressed, qPrintable(QString("ranges seen: %1").arg(key.rangesSeen)));
  QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join("\n")));
  QCOMPARE(frame->statusText()->text(), QStringLiteral("Процесс прерван пользователем"));
  QVERIFY(!frame->progressBar()->isVisible());
  QVERIFY(!app->context().progress.serverAbortable());
  QVERIFY(!app->context().progress.busy());
  // The reports made before the key are shown, in order, and not the rest.
  QCOMPARE(frame->modes().currentMode(), int(MODE_WEB));
  const QList<int> shown = PageReports(frame);
  qInfo("the key at %d of %d; %d reports shown", key.atValue, key.atMaximum, int(shown.size()));
  QVERIFY2(!shown.isEmpty() && shown.size() < analysis::kReportCount, qPrintable(QString::number(shown.size())));
  for (int i = 0; i < shown.size(); ++i) QCOMPARE(shown[i], i + 1);
  // The page itself says that it is not complete.
  auto* hosted = dynamic_cast<WebModeView*>(frame->modes().view(MODE_WEB));
  const QString text = hosted->view().html().plainText().trimmed();
  const QString line = QStringLiteral("Расчет отчетов прерван пользователем: выполнено %1 из %2.")
                           .arg(shown.size())
                           .arg(analysis::kReportCount);
  QVERIFY2(text.startsWith(line), qPrintable(text.left(200)));
  app->shutDown();
}

QTEST_MAIN(tst_FrameAbortKeysX11)
#include "abort_keys_x11_test.moc"
