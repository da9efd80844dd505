// Designed tables on a generated register checked by an independent reader:
// bench/generator writes a register and the same rows into SQLite; each
// design runs through the designer, its page is written to a file, and
// py/design_grid.py parses the page with html5lib into a grid and compares
// every cell with counts and sums computed in SQLite.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "analysis/table_designer.h"
#include "com/bstr.h"
#include "document/register_document.h"
#include "indicators/indicator_tree.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "toolkit/prompt_service.h"

using namespace analysis;

namespace {

constexpr int kCards = 1500;

}  // namespace

class TableDesignerGridTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  QString work_;
  ComPtr<IKSSession> session_;
  ComPtr<IKSDataset> dataset_;
  toolkit::ScriptedPrompt prompt_;
  QJsonObject dictionaries_;

  ComPtr<IKSVariable> variable(LONG matrix, LONG code) {
    ComPtr<IKSMatrix> m;
    ComPtr<IKSVariable> v;
    if (dataset_->GetMatrix(matrix, m.Put()) == S_OK && m) m->GetVariable(code, v.Put());
    if (v) remember(matrix, code, v.Get());
    return v;
  }
  // The value texts of a dictionary indicator, for the reader to turn the
  // headers back into codes.
  void remember(LONG matrix, LONG code, IKSVariable* v) {
    LONG type = 0;
    v->GetType(&type);
    if (!(type & VT_SELECT)) return;
    QJsonObject values;
    LONG value = 0;
    _variant_t text;
    HRESULT hr = v->GetFirstValue(&value, &text, nullptr);
    while (hr == S_OK) {
      values[QString::number(value)] = indicators::ValueText(text);
      text.Clear();
      hr = v->GetNextValue(&value, &text, nullptr);
    }
    dictionaries_[QStringLiteral("%1.%2").arg(matrix).arg(code)] = values;
  }

  // Runs a design and writes its page to <name>.html.
  void run(const QString& name, const std::vector<std::pair<int, ComPtr<IKSVariable>>>& placed,
           std::initializer_list<int> checks, long statistics) {
    TableDesignerHost host;
    QString page;
    host.dataset = [this] { return dataset_.Get(); };
    host.period = [] { return std::pair{2016, 2025}; };
    host.showHtml = [&page](const QString& body) {
      page = body;
      return true;
    };
    TableDesigner designer(prompt_, host);
    designer.reset();
    for (const auto& [axis, v] : placed) QVERIFY(designer.addToAxis(axis, v.Get()));
    for (int c : checks) designer.setChecked(c, true);
    designer.setStatistics(statistics);
    QVERIFY(designer.execute());
    QVERIFY2(prompt_.messages.empty(), qPrintable(prompt_.messageTexts().join('\n')));
    QFile f(QDir(work_).filePath(name + ".html"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(("<html><head><meta charset=\"utf-8\"></head><body>\n" + page + "</body></html>\n").toUtf8());
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    // KEEP_DESIGN_PAGES=<folder> keeps the register, its SQLite rows and the
    // pages there for a look by hand.
    work_ = dir_.path();
    if (!qEnvironmentVariableIsEmpty("KEEP_DESIGN_PAGES")) {
      work_ = qEnvironmentVariable("KEEP_DESIGN_PAGES");
      QDir().mkpath(work_);
    }
    QProcess gen;
    gen.start(QStringLiteral(REGISTER_GENERATOR),
              {QStringLiteral("generate"), QString::number(kCards), QStringLiteral("20240501"), work_});
    QVERIFY(gen.waitForFinished(120000));
    QVERIFY2(gen.exitCode() == 0, gen.readAllStandardError().constData());
    session_ = ks_client::CreateSession(TESSEL_PATH);
    QCOMPARE(session_->AddDataset(ks_client::Bstr(u"Сгенерированный регистр"), dataset_.Put()), S_OK);
    const QString path = QDir(work_).filePath(QStringLiteral("register_%1.ks").arg(kCards));
    QCOMPARE(dataset_->Load(shell::ToBstr(path).GetBSTR()), S_OK);
  }

  void cleanupTestCase() {
    if (session_ && dataset_) session_->RemoveDataset(dataset_.Get());
  }

  void designsAgreeWithSqlite() {
    // One indicator per axis, the count, empty columns left out.
    run("one_per_axis", {{AXIS_ROWS, variable(1, 9)}, {AXIS_COLUMNS, variable(1, 20)}}, {CHECK_MISS_EMPTY_COLS}, 0);
    // Two row indicators, one of them the diabetes type of the yearly
    // records (a vector matrix), with percentages of rows and of columns.
    run("vector_percent", {{AXIS_ROWS, variable(1, 9)}, {AXIS_ROWS, variable(8, 2)}, {AXIS_COLUMNS, variable(1, 20)}},
        {CHECK_PER_ROW, CHECK_PER_COL}, 0);
    // Statistics of two cell indicators (HbA1c and creatinine of the yearly
    // laboratory entries) by sex and the reason of deregistration.
    run("cell_statistics",
        {{AXIS_ROWS, variable(1, 9)}, {AXIS_COLUMNS, variable(1, 20)}, {AXIS_CELLS, variable(6, 3)},
         {AXIS_CELLS, variable(6, 4)}},
        {}, STAT_AVER | STAT_SUM | STAT_MIN | STAT_MAX);
    QFile dicts(QDir(work_).filePath("dictionaries.json"));
    QVERIFY(dicts.open(QIODevice::WriteOnly));
    dicts.write(QJsonDocument(dictionaries_).toJson());
    dicts.close();

    QProcess check;
    check.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(DESIGN_GRID_PY), work_, QDir(work_).filePath(QStringLiteral("register_%1.sqlite").arg(kCards))});
    QVERIFY(check.waitForFinished(120000));
    const QByteArray out = check.readAllStandardOutput() + check.readAllStandardError();
    qInfo("%s", out.constData());
    QVERIFY2(check.exitCode() == 0, out.constData());
    // Every design was looked at, cell by cell.
    for (const char* name : {"one_per_axis", "vector_percent", "cell_statistics"})
      QVERIFY2(out.contains(QByteArray(name) + " ok"), out.constData());
  }
};

QTEST_MAIN(TableDesignerGridTest)
#include "table_designer_grid_test.moc"
