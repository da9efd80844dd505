// The table designer in the program: the mode's view on a register opened
// as the program opens it (with its period contexts), the run through the
// status line and the HTML result view, the page printed by the frame's
// "Печать" (read back by pdftotext), the way back with the design intact,
// and a newly loaded register resetting the design.
#include <QCheckBox>
#include <QLabel>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "analysis/table_designer_form.h"
#include "analysis/tests/pdf_print.h"
#include "analysis/web_view.h"
#include "com/bstr.h"
#include "document/observation_period.h"
#include "document/register_document.h"
#include "frame/application.h"
#include "frame/hosted_views.h"
#include "frame/main_frame.h"
#include "frame/table_designer_view.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "server_link/server_session.h"
#include "server_link/status_codes.h"
#include "toolkit/prompt_service.h"

using namespace shell;
using analysis::AXIS_ROWS;

namespace {

// The "-" argument makes pdftotext write to standard output, which is read back as UTF-8. A tool
// that can't start or runs past 30 seconds gives an empty string, so the caller's text checks fail
// instead of hanging.
QString PdfText(const QString& path) {
  QProcess p;
  p.start(QStringLiteral("pdftotext"), {path, QStringLiteral("-")});
  if (!p.waitForFinished(30000)) return {};
  return QString::fromUtf8(p.readAllStandardOutput());
}

}  // namespace

// One register is built for the whole run by initTestCase and kept in files_. Each test gets its
// own dir_ and settings_ from init, and starts the program through start().
class tst_TableDesignerView : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir files_;
  QString register_;
  std::unique_ptr<QTemporaryDir> dir_;
  // Declared after dir_, so it is destroyed first and its last write still finds the folder.
  std::unique_ptr<QSettings> settings_;
  toolkit::ScriptedPrompt prompt_;
  RecordingLauncher launcher_;

  // An exit code from Application::start means start-up ended, and the caller gets null. No code
  // means the program is running and ownership passes to the caller.
  std::unique_ptr<Application> start(const QStringList& args) {
    auto app = std::make_unique<Application>(prompt_, launcher_, *settings_, dir_->filePath("ДАННЫЕ"));
    std::optional<int> code = app->start(args);
    return code ? nullptr : std::move(app);
  }
  // Parent -1 stands for the top level. The placed indicators are the children of the first
  // top-level row, and only that one level is read. An axis with no top-level row gives an empty
  // list, which also keeps front() off an empty container.
  QStringList rowTexts(analysis::TableDesignerForm* form) {
    const indicators::IndicatorTree& tree = form->axisList(AXIS_ROWS)->tree();
    QStringList texts;
    if (!tree.children(-1).empty())
      for (int r : tree.children(tree.children(-1).front())) texts << tree.row(r).text;
    return texts;
  }
  // Scans the chooser for the first indicator with code 9 that lies below another row, and adds it
  // to the row axis once. The kind is tested before variable() is asked for. QVERIFY and QFAIL
  // return from this helper only, not from the test calling it.
  void placeSex(analysis::TableDesignerForm* form) {
    const indicators::IndicatorTree& tree = form->chooser()->tree();
    for (int r = 0; r < tree.rowCount(); ++r) {
      IKSVariable* v = tree.item(r).kind == indicators::ITEM_INDICATOR ? tree.item(r).variable() : nullptr;
      LONG code = 0;
      if (v && v->GetCode(&code) == S_OK && code == 9 && tree.row(r).parent >= 0) {
        form->chooser()->selectRow(r);
        QVERIFY(form->addToAxis(AXIS_ROWS));
        return;
      }
    }
    QFAIL("no indicator 9 in the chooser");
  }

 private slots:
  void initTestCase() {
    // Three cards: two men and a woman, each with a yearly record of 2020.
    ComPtr<IKSSession> session;
    QCOMPARE(CreateServerSession(kServerLibrary, session.Put()), S_OK);
    ComPtr<IKSDataset> dataset;
    QCOMPARE(session->AddDataset(nullptr, dataset.Put()), S_OK);
    // An empty result is what counts as success, for the schema and for the computed indicators
    // alike.
    QVERIFY(schema::BuildStandardSchema(dataset.Get(), nullptr, nullptr).empty());
    QVERIFY(schema::DefineComputedIndicators(dataset.Get()).empty());
    ComPtr<IKSMatrix> patients;
    QCOMPARE(dataset->GetMatrix(RegisterCodes::MATRIX_PATIENTS, patients.Put()), S_OK);
    ComPtr<IKSVariable> sex, link;
    QCOMPARE(patients->GetVariable(RegisterCodes::PAT_SEX, sex.Put()), S_OK);
    QCOMPARE(patients->GetVariable(RegisterCodes::PAT_DYNAMICS, link.Put()), S_OK);
    ComPtr<IKSMatrix> dynamics;
    // The link variable's own matrix holds the yearly records. A record is created there, filled,
    // and then attached to its card through the link.
    QCOMPARE(link->GetVectorMatrix(dynamics.Put()), S_OK);
    const LONG sexes[] = {1, 1, 2};
    for (LONG i = 1; i <= 3; ++i) {
      QCOMPARE(patients->AddNewRecord(), S_OK);
      // Cards count from 1 and the array from 0, so card 3 takes sexes[2], which is 2, the woman.
      QCOMPARE(sex->SetData(i, ks_client::Long(sexes[i - 1])), S_OK);
      ComPtr<IKSRecord> year;
      QCOMPARE(dynamics->CreateRecord(year.Put()), S_OK);
      QCOMPARE(year->SetData(1, ks_client::Long(2020)), S_OK);
      QCOMPARE(link->SetVectorRecord(i, year.Get()), S_OK);
    }
    // The period is the single year 2020, matching the yearly records, and is applied before
    // saving. The result page is later expected to name it.
    QCOMPARE(ApplyPeriodContexts(dataset.Get(), {2020, 2020}, false), S_OK);
    register_ = files_.filePath("Регистр.ks");
    QCOMPARE(dataset->Save(ks_client::Bstr(register_.toStdString())), S_OK);
    session->RemoveDataset(dataset.Get());
  }

  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    settings_ = std::make_unique<QSettings>(dir_->filePath("Glebe.conf"), QSettings::IniFormat);
    // The cards differ only in sex: no duplicate check at load.
    settings_->setValue("Settings/IsDoublesCheck", 0);
    QDir().mkpath(dir_->filePath("ДАННЫЕ"));
    // Drops answers and messages left by an earlier test, so the check for no messages sees this
    // one's alone.
    prompt_ = toolkit::ScriptedPrompt{};
  }

  // The settings go while their folder still exists, because the next init replaces dir_ before it
  // makes new settings.
  void cleanup() { settings_.reset(); }

  void runShowsThePageAndCloseComesBack() {
    auto app = start({register_});
    QVERIFY(app);
    MainFrame* frame = app->frame();
    QVERIFY(frame->switchMode(MODE_TABLES));
    auto* view = dynamic_cast<TableDesignerView*>(frame->modes().view(MODE_TABLES));
    QVERIFY(view);
    // The same form pointer is used after the result page and after the second load, so the test
    // relies on the view outliving both.
    analysis::TableDesignerForm* form = view->form();
    QCOMPARE(form->countLabel()->text(), QStringLiteral("Количество: 3 из 3"));
    placeSex(form);
    form->check(analysis::CHECK_MISS_EMPTY_ROWS)->click();
    form->runButton()->click();

    // Checked straight after the click with no waiting, so the run has to finish inside the click
    // handler.
    QCOMPARE(frame->modes().currentMode(), int(MODE_WEB));
    QCOMPARE(frame->statusText()->text(), StatusText(STATUS_CALC_DONE));
    auto* hosted = dynamic_cast<WebModeView*>(frame->modes().view(MODE_WEB));
    QVERIFY(hosted);
    analysis::WebView* web = &hosted->view();
    const QString text = web->html().plainText();
    QVERIFY2(text.contains(QStringLiteral("Период наблюдения: 2020")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("Мужской")));
    QVERIFY(text.contains(QStringLiteral("Женский")));
    // Empty rows are left out: no card without sex.
    QVERIFY(!text.contains(QStringLiteral("Нет данных")));
    QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));

    // "Печать" of the frame prints the page shown, its text kept in the PDF.
    PdfPrint print(dir_->filePath("table.pdf"));
    // Has to be set before the print command, so that the output lands in table.pdf, where it is
    // read back.
    web->setPrintPrompt(&print);
    frame->runCommand(ID_FILE_PRINT);
    const QString printed = PdfText(dir_->filePath("table.pdf"));
    QVERIFY2(printed.contains(QStringLiteral("Мужской")) && printed.contains(QStringLiteral("Женский")),
             qPrintable(printed));

    QTest::mouseClick(web->widget()->findChild<QPushButton*>("close"), Qt::LeftButton);
    QCOMPARE(frame->modes().currentMode(), int(MODE_TABLES));
    QCOMPARE(rowTexts(form), QStringList{QStringLiteral("Пол")});
    QVERIFY(form->check(analysis::CHECK_MISS_EMPTY_ROWS)->isChecked());

    // Loading another register starts a new design.
    const QString other = dir_->filePath("Другой.ks");
    // A copy has the same contents under another path, so an emptied design can come only from the
    // load, not from different data.
    QVERIFY(QFile::copy(register_, other));
    prompt_.answers = {toolkit::Answer::No};  // no save of the first one
    QVERIFY2(frame->openRegister(other), qPrintable(prompt_.messageTexts().join('\n')));
    QVERIFY(rowTexts(form).isEmpty());
    // The list shown and the design behind it are checked separately, since one could be cleared
    // without the other. The filled chooser then shows that the new register's indicators did
    // arrive.
    QVERIFY(form->designer().design().axis(AXIS_ROWS).empty());
    QVERIFY(!form->chooser()->tree().children(-1).empty());
    app->shutDown();
  }
};

QTEST_MAIN(tst_TableDesignerView)
#include "table_designer_view_test.moc"
