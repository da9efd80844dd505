// The population data over the real data server: Round3 and the lookup
// keys as tables of exact values, the shares of the recalculation as exact
// doubles, the figures from a total (bit-exact against an independent
// computation), the completeness check with each of its questions, the
// lookup and the name of the table in use, and the table in use of the
// register document after New, load and close.
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <cstring>

#include "analysis/population.h"
#include "com/variant.h"
#include "document/app_context.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_variable.h"
#include "report_fixture.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "server_link/server_session.h"

using namespace analysis;
using reporttest::Var;

namespace {

// The table number is the record number in matrix 100 and the code names the variable, so one
// population table is one record. A failed QCOMPARE here returns from this helper only: the test
// is marked as failed, but its caller goes on.
void SetFigure(IKSDataset* ds, int table, int code, double value) {
  QCOMPARE(Var(ds, 100, code)->SetData(table, _variant_t(value)), S_OK);
}

// Fills table `table` with the figures recalculated from `total`.
void FillTable(IKSDataset* ds, int table, double total) {
  // The array is indexed by variable code, so v[k] goes straight to variable k. Only slots 3..70
  // are read; variable 2, the total, is written as given and not rounded.
  const std::array<double, 71> v = PopulationConstants(total);
  SetFigure(ds, table, 2, total);
  for (int k = 3; k <= 70; ++k) SetFigure(ds, table, k, v[k]);
}

// The figures of variables 3..70 for a total of 100 and of 2345.678,
// computed independently in Python with the same operations.
const double kFigures100[] = {
    46.9, 53.1, 18.3, 9.361, 8.939, 0.842, 0.43, 0.41200000000000003, 1.739, 0.894, 0.845, 3.7880000000000003,
    1.94, 1.848, 3.733, 1.9140000000000001, 1.819, 8.198, 4.184, 4.014, 5.0, 2.547, 2.453, 76.7, 34.992, 41.708,
    3.068, 1.557, 1.5110000000000001, 7.363, 3.73, 3.633, 6.98, 3.604, 3.376, 6.5200000000000005, 3.303, 3.217,
    8.13, 4.059, 4.071, 8.59, 4.21, 4.38, 7.747, 3.713, 4.034, 5.753, 2.677, 3.076, 3.988, 1.736,
    2.2520000000000002, 5.9830000000000005, 2.491, 3.492, 4.142, 1.592, 2.5500000000000003, 4.219,
    1.4000000000000001, 2.819, 2.071, 0.511, 1.56, 2.146, 0.41300000000000003, 1.733};
// The figure of variable k stands at index k - 3. Variable 5 is 2345.678 * 0.183 = 429.259074,
// rounded to 429.259. Variable 4 is the bare difference 2345.678 - 1100.123, which is why it shows
// as 1245.5549999999998.
const double kFigures2345[] = {
    1100.123, 1245.5549999999998, 429.259, 219.585, 209.674, 19.746, 10.079, 9.667, 40.78, 20.97, 19.81, 88.857,
    45.498, 43.359, 87.569, 44.905, 42.664, 192.30700000000002, 98.132, 94.175, 117.284, 59.737,
    57.547000000000004, 1799.135, 820.802, 978.333, 71.965, 36.526, 35.439, 172.717, 87.497, 85.22, 163.721,
    84.543, 79.178, 152.92600000000002, 77.484, 75.44200000000001, 190.708, 95.21300000000001, 95.495,
    201.50300000000001, 98.742, 102.761, 181.713, 87.087, 94.626, 134.935, 62.791000000000004, 72.144, 93.555,
    40.712, 52.843, 140.333, 58.441, 81.892, 97.153, 37.346000000000004, 59.807, 98.952, 32.832, 66.12, 48.577,
    11.984, 36.593, 50.377, 9.685, 40.692};

}  // namespace

// Qt Test runs init() and cleanup() around each test function and each data row, so a test can
// overwrite tables or add records without the next one seeing it.
class tst_Population : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void round3_data();
  void round3();
  void lookupKeys();
  void sharesAreTheExactDoubles();
  void figuresFromATotal();
  void recalculatedTablesPassTheCheck();
  void check_data();
  void check();
  void checkWithoutPopulationMatrix();
  void lookupAndNameOfTheTableInUse();
  void tableInUseAfterNewLoadAndClose();

 private:
  ComPtr<IKSSession> session_;
  ComPtr<IKSDataset> ds_;
};

// Leaves a register with the standard schema whose population matrix already has record 1, named
// "Вся база данных" but without figures. Tests that need a second table add record 2 themselves.
void tst_Population::init() {
  QCOMPARE(shell::CreateServerSession(shell::kServerLibrary, session_.Put()), S_OK);
  QCOMPARE(session_->AddDataset(nullptr, ds_.Put()), S_OK);
  schema::BuildStandardSchema(ds_.Get(), nullptr, nullptr);
}

// The condition covers an init() that stopped before both pointers were set. The dataset leaves
// the session before its pointer is dropped, and the session is released last.
void tst_Population::cleanup() {
  if (session_ && ds_) session_->RemoveDataset(ds_.Get());
  ds_ = nullptr;
  session_ = nullptr;
}

// The expected values are the doubles that rounding to a whole count of thousandths and scaling
// back by 0.001 gives, not just values close to them.
void tst_Population::round3_data() {
  QTest::addColumn<double>("x");
  QTest::addColumn<double>("expected");
  QTest::newRow("half up") << 0.0005 << 0.001;
  QTest::newRow("below half") << 0.00049 << 0.0;
  // -0.0015 is -1.5 thousandths and must become -2; rounding halves upwards would give -1.
  QTest::newRow("negative half away from zero") << -0.0015 << -0.002;
  QTest::newRow("negative below half") << -2.0004 << -2.0;
  QTest::newRow("typed total") << 100.0004 << 100.0;
  // 46.9 * 0.1996 is 9.36124, the unrounded figure behind variable 6 of a total of 100.
  QTest::newRow("boys of 100") << 46.9 * 0.1996 << 9.361;
  QTest::newRow("half of 2.0005") << 2.0005 << 2.001;
  // Tells the two ways of scaling back apart: 123456790 / 1000 gives the double nearest to
  // 123456.79, while 123456790 * 0.001 lands on its neighbour.
  QTest::newRow("times 0.001, not over 1000") << 123456.7895 << 123456.79000000001;
  QTest::newRow("zero") << 0.0 << 0.0;
}

void tst_Population::round3() {
  QFETCH(double, x);
  QFETCH(double, expected);
  EXACT(Round3(x), expected);
}

void tst_Population::lookupKeys() {
  struct Case {
    int group, ageClass, sex, variable;
  };
  // Children's keys map to 5 + 3 * ageClass + sex, so (1, 5, 2) is 5 + 15 + 2 = 22; adults' keys
  // start from 26, so (3, 14, 2) is 26 + 42 + 2 = 70. Groups 0 and 2 ignore the age class. A group
  // or age class out of range gives 0, while sex 3 counts as both sexes: (3, 14, 3) is 68.
  const Case cases[] = {
      {0, 0, 0, 2},  {0, 7, 1, 3},   {0, 0, 2, 4},   {1, 0, 0, 5},  {1, 1, 1, 9},   {1, 5, 2, 22}, {1, 6, 0, 0},
      {1, -1, 0, 0}, {2, 0, 0, 23},  {2, 4, 2, 25},  {3, 0, 1, 27}, {3, 1, 0, 29},  {3, 14, 2, 70}, {3, 15, 0, 0},
      {4, 0, 0, 0},  {-1, 0, 0, 0},  {0, 0, 3, 2},   {3, 14, 3, 68}};
  for (const Case& c : cases)
    QVERIFY2(PopulationVariable(c.group, c.ageClass, c.sex) == c.variable,
             qPrintable(QString("(%1, %2, %3)").arg(c.group).arg(c.ageClass).arg(c.sex)));
}

void tst_Population::sharesAreTheExactDoubles() {
  // Thirteen shares are the double next to their decimal's nearest double.
  struct Neighbour {
    double share;
    // Written as the plain decimal, so the compiler stores the double nearest to it.
    double decimal;
  };
  const Neighbour neighbours[] = {
      {kShareChildren, 0.183},          {kChildrenBands[0].men, 0.0459}, {kChildrenBands[1].men, 0.0955},
      {kShareLastBoys, 0.4469},         {kAdultBands[0].men, 0.0445},    {kAdultBands[2].men, 0.103},
      {kAdultBands[4].men, 0.116},      {kAdultBands[5].total, 0.112},   {kAdultBands[5].men, 0.1203},
      {kAdultBands[6].total, 0.101},    {kAdultBands[8].total, 0.052},   {kAdultBands[10].total, 0.054},
      {kAdultBands[12].total, 0.027}};
  for (const Neighbour& n : neighbours) {
    // Needed before the next check: nextafter(x, x) returns x, so a share equal to its decimal
    // would pass there.
    QVERIFY2(n.share != n.decimal, qPrintable(QString::number(n.decimal)));
    // Takes one step from the decimal towards the share, up or down. It arrives at the share only
    // if no other double lies between them.
    EXACT(std::nextafter(n.decimal, n.share), n.share);
  }
  // The loop accepts a neighbour on either side; these literals fix the side. The children's share
  // lies above 0.183, the last boys' share below 0.4469.
  EXACT(kShareChildren, 0.18300000000000002);
  EXACT(kShareLastBoys, 0.44689999999999996);
  EXACT(kAdultBands[12].total, 0.027000000000000003);
  // The others are the nearest doubles of their decimals.
  EXACT(kShareMen, 0.469);
  EXACT(kShareBoys, 0.1996);
  EXACT(kChildrenBands[2].total, 0.207);
  EXACT(kAdultBands[11].men, 0.04);
  EXACT(kShareLastMen, 0.0118);
  // The last age class of each group has no band of its own here: 4 bands and the last make the 5
  // classes of variables 8..22, 13 and the last the 14 classes of variables 29..70.
  QCOMPARE(std::size(kChildrenBands), size_t(4));
  QCOMPARE(std::size(kAdultBands), size_t(13));
}

void tst_Population::figuresFromATotal() {
  std::array<double, 71> v = PopulationConstants(100);
  // The anchors: men 46.9 and women 100 - 46.9 unrounded, children 18.3
  // with boys 9.361, adults 100 - 18.3 - 5.
  EXACT(v[3], 46.9);
  EXACT(v[4], 100 - 46.9);
  EXACT(v[5], 18.3);
  EXACT(v[6], 9.361);
  EXACT(v[26], 76.7);
  for (int k = 3; k <= 70; ++k) EXACT(v[k], kFigures100[k - 3]);
  v = PopulationConstants(2345.678);
  // A total with three decimals of its own brings out differences in rounding and in the order of
  // operations that a round 100 can hide.
  for (int k = 3; k <= 70; ++k) EXACT(v[k], kFigures2345[k - 3]);
}

void tst_Population::recalculatedTablesPassTheCheck() {
  for (double total : {1.0, 7.5, 100.0, 2345.678, 150000.0}) {
    FillTable(ds_.Get(), 1, total);
    // A passed check must leave the caller's text alone, so it starts with a text that would show
    // a change.
    QString message = "untouched";
    QVERIFY2(CheckPopulationData(ds_.Get(), 1, &message), qPrintable(QString::number(total) + ": " + message));
    QCOMPARE(message, QString("untouched"));
  }
  // A typed total of 100.0004 counts as 100.
  FillTable(ds_.Get(), 1, 100);
  // Only the total is changed; the figures stay those of 100. The sums agree because the total is
  // rounded to 100.0 before it is compared.
  SetFigure(ds_.Get(), 1, 2, 100.0004);
  QString message;
  QVERIFY(CheckPopulationData(ds_.Get(), 1, &message));
  // From 0.1 a children's band rounds to 0.
  FillTable(ds_.Get(), 1, 0.1);
  // Variable 9 is 0.43 for a total of 100, so about 0.00043 for 0.1, which rounds to 0. A zero
  // figure counts as a missing one.
  QVERIFY(!CheckPopulationData(ds_.Get(), 1, &message));
  QVERIFY(message.contains("введены не полностью"));
}

// Each row changes a valid table of total 100 by adding deltas[i] to variable codes[i]. The rows
// for later sums change two figures together, so that the sum of men and women still holds and the
// check gets as far as the sum meant.
void tst_Population::check_data() {
  QTest::addColumn<QList<int>>("codes");
  QTest::addColumn<QList<double>>("deltas");
  QTest::addColumn<QString>("expected");
  const QString incomplete =
      "Демографические данные \"Вся база данных\" введены не полностью. Данные для расчетов на 100 тыс. "
      "населения использоваться не будут. Продолжить?";
  QTest::newRow("complete") << QList<int>{} << QList<double>{} << QString();
  // A zero figure (after rounding) even where the sums agree: women 80+.
  QTest::newRow("one figure rounds to 0") << QList<int>{70} << QList<double>{-1.7334} << incomplete;
  // NaN is no delta but a mark for check() to empty the cell.
  QTest::newRow("empty cell") << QList<int>{2} << QList<double>{qQNaN()} << incomplete;
  // Men become 0.431, and with 0.412 women that makes 0.843 against a total of 0.842. The %1 is
  // filled in by check().
  QTest::newRow("men and women") << QList<int>{9} << QList<double>{0.001}
                                 << "В демографических данных \"Вся база данных\" в показателе \"%1\" сумма мужчин "
                                    "и женщин не совпадает. Данные для расчетов на 100 тыс. населения использоваться "
                                    "не будут. Продолжить?";
  // 0.843 = 0.431 + 0.412 still holds, but the children's classes now add up to 18.301 against
  // 18.3.
  QTest::newRow("children") << QList<int>{8, 9} << QList<double>{0.001, 0.001}
                            << "В демографических данных \"Вся база данных\" не сходятся суммы по детям. Данные для "
                               "расчетов на 100 тыс. населения использоваться не будут. Продолжить?";
  // 2.148 = 0.415 + 1.733 still holds, but the adult classes now add up to 76.702 against 76.7.
  QTest::newRow("adults") << QList<int>{68, 69} << QList<double>{0.002, 0.002}
                          << "В демографических данных \"Вся база данных\" не сходятся суммы по взрослым. Данные для "
                             "расчетов на 100 тыс. населения использоваться не будут. Продолжить?";
  // 100.001 = 46.901 + 53.1 still holds, but the groups 18.3 + 5 + 76.7 make 100.
  QTest::newRow("groups and the whole") << QList<int>{2, 3} << QList<double>{0.001, 0.001}
                                        << "В демографических данных \"Вся база данных\" не сходятся суммы по "
                                           "возрастным группам с населением всего. Данные для расчетов на 100 тыс. "
                                           "населения использоваться не будут. Продолжить?";
}

void tst_Population::check() {
  QFETCH(QList<int>, codes);
  QFETCH(QList<double>, deltas);
  QFETCH(QString, expected);
  FillTable(ds_.Get(), 1, 100);
  // Supplies the base values for the deltas. The total is not taken from this array, hence the
  // separate case for code 2 below.
  const std::array<double, 71> v = PopulationConstants(100);
  for (int i = 0; i < codes.size(); ++i) {
    const int k = codes[i];
    if (std::isnan(deltas[i]))
      QCOMPARE(Var(ds_.Get(), 100, k)->SetData(1, _variant_t()), S_OK);
    else
      SetFigure(ds_.Get(), 1, k, (k == 2 ? 100.0 : v[k]) + deltas[i]);
  }
  // Only the row for men and women has the placeholder. The name is that of variable 8, the total
  // whose men were changed.
  if (expected.contains("%1")) expected = expected.arg(QString::fromUtf8("Дети < 1 года (тыс.)"));
  QString message = "untouched";
  QCOMPARE(CheckPopulationData(ds_.Get(), 1, &message), expected.isEmpty());
  QCOMPARE(message, expected.isEmpty() ? QString("untouched") : expected);
}

// A dataset without the schema has no population matrix. The check then fails without a question,
// and the lookups give 0 and an empty name; a null dataset fails the check the same way.
void tst_Population::checkWithoutPopulationMatrix() {
  ComPtr<IKSDataset> bare;
  QCOMPARE(session_->AddDataset(nullptr, bare.Put()), S_OK);
  QString message = "untouched";
  QVERIFY(!CheckPopulationData(bare.Get(), 1, &message));
  QCOMPARE(message, QString("untouched"));
  EXACT(GetPopulation(bare.Get(), 1, 0, 0, 0), 0.0);
  QCOMPARE(GetPopulationName(bare.Get(), 1), QString());
  QVERIFY(!CheckPopulationData(nullptr, 1, &message));
  // cleanup() removes only ds_, so this second dataset is removed here.
  session_->RemoveDataset(bare.Get());
}

void tst_Population::lookupAndNameOfTheTableInUse() {
  ComPtr<IKSMatrix> population;
  QCOMPARE(ds_->GetMatrix(RegisterCodes::MATRIX_POPULATION, population.Put()), S_OK);
  // Becomes record 2, next to the schema's record 1.
  QCOMPARE(population->AddNewRecord(), S_OK);
  QCOMPARE(Var(ds_.Get(), 100, 1)->SetData(2, _variant_t(u"Район")), S_OK);
  FillTable(ds_.Get(), 2, 2345.678);
  // Must follow FillTable, which writes variable 70 too. The text with a decimal comma is read
  // back as the number 12.5.
  QCOMPARE(Var(ds_.Get(), 100, 70)->SetData(2, _variant_t(u"12,5")), S_OK);  // stored from a typed text
  EXACT(GetPopulation(ds_.Get(), 2, 3, 14, 2), 12.5);
  EXACT(GetPopulation(ds_.Get(), 2, 0, 0, 0), 2345.678);
  EXACT(GetPopulation(ds_.Get(), 2, 0, 0, 3), 2345.678);
  // Age class 6 does not exist for children, so the key has no variable and the lookup gives 0.
  EXACT(GetPopulation(ds_.Get(), 2, 1, 6, 0), 0.0);
  EXACT(GetPopulation(ds_.Get(), 2, 3, 0, 1), kFigures2345[27 - 3]);
  EXACT(GetPopulation(ds_.Get(), 1, 0, 0, 0), 0.0);  // table 1 is empty
  QCOMPARE(GetPopulationName(ds_.Get(), 2), QString("Район"));
  QCOMPARE(GetPopulationName(ds_.Get(), 1), QString("Вся база данных"));
  // There is no record 3; its name is empty rather than an error.
  QCOMPARE(GetPopulationName(ds_.Get(), 3), QString());
}

void tst_Population::tableInUseAfterNewLoadAndClose() {
  QTemporaryDir dir;
  const QString path = dir.filePath("register.ks");
  {
    ComPtr<IKSMatrix> population;
    ds_->GetMatrix(RegisterCodes::MATRIX_POPULATION, population.Put());
    population->AddNewRecord();
    // Only record 2 gets figures, and it gets no name. After loading, a lookup that gives 100
    // therefore proves that table 2 is the one in use.
    FillTable(ds_.Get(), 2, 100);
    QCOMPARE(ds_->Save(shell::ToBstr(path).GetBSTR()), S_OK);
  }
  toolkit::ScriptedPrompt prompt;
  shell::RecordingLauncher launcher;
  shell::AppContext app(prompt, launcher);
  // A session of its own: the test's session holds the saved file open.
  QCOMPARE(shell::CreateServerSession(shell::kServerLibrary, app.session.Put()), S_OK);
  app.makeDocument();
  shell::RegisterDocument& doc = *app.document;
  QCOMPARE(doc.populationRecord(), 1);
  QVERIFY(doc.newRegister());
  // Moves away from the default of 1, so that the return to 1 after loading can be seen.
  doc.setPopulationRecord(2);
  prompt.answers = {toolkit::Answer::No};  // do not save the new register
  QVERIFY(doc.loadRegister(path, nullptr, false));
  QCOMPARE(doc.populationRecord(), 1);
  doc.setPopulationRecord(2);
  EXACT(GetPopulation(doc, 0, 0, 0), 100.0);
  EXACT(GetPopulation(doc, 1, 0, 0), 18.3);
  // Table 2 was saved without a name.
  QCOMPARE(GetPopulationName(doc), QString());
  QString message;
  QVERIFY(CheckPopulationData(doc, 2, &message));
  doc.closeRegister();
  QCOMPARE(doc.populationRecord(), 1);
  EXACT(GetPopulation(doc, 0, 0, 0), 0.0);
  doc.setPopulationRecord(2);
  prompt.answers = {toolkit::Answer::No};
  QVERIFY(doc.loadRegister(path, nullptr, false));
  // Loading has put the table back to 1; it is set to 2 again so that the reset by newRegister()
  // shows.
  doc.setPopulationRecord(2);
  prompt.answers = {toolkit::Answer::No};
  QVERIFY(doc.newRegister());
  QCOMPARE(doc.populationRecord(), 1);
  // None of the loads, the close or the new registers may have shown a message.
  QVERIFY(prompt.messages.empty());
  app.document.reset();
}

QTEST_MAIN(tst_Population)
#include "population_test.moc"
