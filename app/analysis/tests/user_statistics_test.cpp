// The user statistics of report cells: the five computations as tables of
// keys, count and population against exact values (the operations in their
// order: a rate is count / population x 100, a need count x dose x 365
// times the factor, then raised to a thousandth), the sink's event handling,
// and the sink advised on real reports of the data server, where the
// values reach the result cells and the HTML, and a handler's failure comes
// back from GetHTMLReport.
#include <QTest>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "analysis/user_statistics.h"
#include "com/bstr.h"
#include "com/com_error.h"
#include "com/variant.h"
#include "document/register_document.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_events.h"
#include "ks_interfaces/ks_guids.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_report.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_variable.h"
#include "report_fixture.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "server_link/server_session.h"

using namespace analysis;
using reporttest::Var;

namespace {

// One key element of a cell: the variable (matrix, code), the key's kind
// and value.
struct KeyOf {
  LONG matrix;
  LONG code;
  LONG flag;
  _variant_t key;
};

KeyOf Number(LONG matrix, LONG code, LONG value) { return {matrix, code, RF_NUMBER, _variant_t(value)}; }
KeyOf Kind(LONG matrix, LONG code, LONG flag) { return {matrix, code, flag, _variant_t()}; }

// A report cell with the statistics and keys a test gives; the variables
// are real variables of a standard register. Records what is written.
class FakeCell final : public ComObject<FakeCell, IKSReportsCell> {
 public:
  FakeCell(IKSDataset* ds, std::vector<KeyOf> keys, std::map<LONG, double> stats)
      : keys_(std::move(keys)), stats_(std::move(stats)) {
    for (const KeyOf& k : keys_) variables_.push_back(Var(ds, k.matrix, k.code));
  }
  std::map<LONG, double> written;

  HRESULT Invoke(com::DISPID, const DISPPARAMS*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetStatistic(LONG statistic, double* value) override {
    auto it = stats_.find(statistic);
    *value = it == stats_.end() ? 0 : it->second;
    return S_OK;
  }
  HRESULT SetStatistic(LONG statistic, double value) override {
    written[statistic] = value;
    return S_OK;
  }
  HRESULT GetKey(LONG index, LONG* flag, VARIANT* key) override {
    VariantClear(key);
    if (index < 1 || index > LONG(keys_.size())) {
      *flag = 0;
      return S_FALSE;
    }
    *flag = keys_[index - 1].flag;
    return VariantCopy(key, &keys_[index - 1].key);
  }
  HRESULT GetVariable(LONG index, IKSVariable** variable) override {
    *variable = nullptr;
    if (index < 1 || index > LONG(keys_.size())) return KS_E_BAD_INDEX;
    *variable = variables_[index - 1].Get();
    if (*variable) (*variable)->AddRef();
    return S_OK;
  }
  HRESULT GetVariablesCount(LONG* count) override {
    *count = LONG(keys_.size());
    return S_OK;
  }
  HRESULT GetVariablesCode(LONG index, LONG* code) override {
    *code = 0;
    if (index < 1 || index > LONG(keys_.size())) return KS_E_BAD_INDEX;
    *code = keys_[index - 1].code;
    return S_OK;
  }

 private:
  std::vector<KeyOf> keys_;
  std::vector<ComPtr<IKSVariable>> variables_;
  std::map<LONG, double> stats_;
};

// Populations by (group, age class, sex); 0 for the others.
PopulationLookup Table(std::map<std::tuple<int, int, int>, double> figures) {
  return [figures](int g, int c, int s) {
    auto it = figures.find({g, c, s});
    return it == figures.end() ? 0.0 : it->second;
  };
}

const PopulationLookup kPopulation = Table({{{0, 0, 0}, 0.7},
                                            {{0, 0, 1}, 18.3},
                                            {{0, 0, 2}, 46.9},
                                            {{3, 0, 1}, 2.9},
                                            {{1, 2, 0}, 3.7},
                                            {{1, 0, 0}, 1.1},
                                            {{1, 0, 1}, 12.0},
                                            {{2, 0, 0}, 0.2},
                                            {{2, 0, 1}, 3.0},
                                            {{3, 14, 2}, 12.345},
                                            {{3, 0, 0}, 2.9}});

// Invokes the sink as the server does: one VT_DISPATCH argument.
HRESULT Fire(IDispatch* sink, IDispatch* cell, com::DISPID id = DISPID_UserStatistic) {
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_DISPATCH;
  arg.pdispVal = cell;
  DISPPARAMS params{&arg, nullptr, 1, 0};
  return sink->Invoke(id, &params, nullptr);
}

}  // namespace

class tst_UserStatistics : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void ceilToThousandths();
  void ratePer100000();
  void needs();
  void selfControl();
  void sinkEvents();
  void sinkOnARealReport();
  void aHandlerFailureFailsTheReport();

 private:
  ComPtr<IKSSession> session_;
  ComPtr<IKSDataset> ds_;
};

void tst_UserStatistics::init() {
  QCOMPARE(shell::CreateServerSession(shell::kServerLibrary, session_.Put()), S_OK);
  QCOMPARE(session_->AddDataset(nullptr, ds_.Put()), S_OK);
  schema::BuildStandardSchema(ds_.Get(), nullptr, nullptr);
  schema::DefineComputedIndicators(ds_.Get());
}

void tst_UserStatistics::cleanup() {
  if (session_ && ds_) session_->RemoveDataset(ds_.Get());
  ds_ = nullptr;
  session_ = nullptr;
}

void tst_UserStatistics::ceilToThousandths() {
  const std::pair<double, double> cases[] = {
      {2.0004, 2.001}, {2.5, 2.5}, {0.0, 0.0}, {1e-9, 0.001}, {0.5475, 0.548}, {0.003, 0.003}, {-1.0015, -1.002}};
  for (auto [x, expected] : cases) EXACT(CeilToThousandths(x), expected);
}

void tst_UserStatistics::ratePer100000() {
  struct Case {
    const char* name;
    std::vector<KeyOf> keys;
    double count;
    double expected;  // 0: nothing written
  };
  const Case cases[] = {
      {"no variables: the whole population", {}, 3, 428.57142857142856},  // 3 / 0.7 x 100
      {"sex", {Number(1, 9, 1)}, 5, 27.322404371584696},                     // 5 / 18.3 x 100
      {"sex 2", {Number(1, 9, 2)}, 5, 10.660980810234543},
      {"generalised group and sex", {Number(2, 18, 3), Number(1, 9, 1)}, 29, 1000},
      {"children's band", {Number(2, 19, 2)}, 37, 1000},
      {"class 6 of 2.19 is the adolescents", {Number(2, 19, 6)}, 1, 500},
      {"total of 2.19 last: children and adolescents", {Kind(2, 19, RF_TOTAL)}, 3, 230.76923076923075},
      {"total of 2.19 before sex", {Kind(2, 19, RF_TOTAL), Number(1, 9, 1)}, 30, 200},
      {"multi total of 2.19", {Kind(2, 19, RF_MULTI_TOTAL)}, 3, 230.76923076923075},
      {"adults' band and sex", {Number(2, 20, 14), Number(1, 9, 2)}, 5, 40.502227622519236},
      {"adults' total", {Kind(2, 20, RF_TOTAL)}, 29, 1000},
      {"empty generalised group: the whole population", {Kind(2, 18, RF_EMPTY)}, 3, 428.57142857142856},
      {"code 19 of another matrix changes nothing", {Number(1, 19, 3)}, 3, 428.57142857142856},
      {"sex total", {Kind(1, 9, RF_TOTAL)}, 3, 428.57142857142856},
      {"no population", {Number(2, 20, 5)}, 3, 0},
      {"no count", {Number(1, 9, 1)}, 0, 0},
  };
  for (const Case& c : cases) {
    ComPtr<FakeCell> cell = MakeObject<FakeCell>(ds_.Get(), c.keys, std::map<LONG, double>{{STAT_COUNT, c.count}});
    RatePer100000(cell.Get(), kPopulation);
    if (c.expected == 0) {
      QVERIFY2(cell->written.empty(), c.name);
    } else {
      QVERIFY2(cell->written.size() == 1 && cell->written.count(STAT_USER1), c.name);
      if (std::memcmp(&cell->written[STAT_USER1], &c.expected, sizeof(double)) != 0)
        QFAIL(qPrintable(QString("%1: %2").arg(c.name).arg(cell->written[STAT_USER1], 0, 'g', 17)));
    }
  }
}

void tst_UserStatistics::needs() {
  struct Case {
    const char* name;
    void (*handler)(IKSReportsCell*);
    std::vector<KeyOf> keys;
    double count, dose;
    double expected;  // -1: nothing written
  };
  const KeyOf any = Number(1, 9, 1);
  const Case cases[] = {
      {"insulin, no packing", InsulinNeedThousands, {any, Kind(2, 11, RF_EMPTY)}, 12, 37.5, 0.165},
      {"insulin, cartridges", InsulinNeedThousands, {any, Number(2, 11, 1)}, 12, 37.5, 0.548},
      {"insulin, 500-unit vials", InsulinNeedThousands, {any, Number(2, 11, 2)}, 12, 37.5, 0.329},
      {"insulin, other packing", InsulinNeedThousands, {any, Number(2, 11, 3)}, 7, 23.3, 0.06},
      {"insulin, no dose", InsulinNeedThousands, {any, Number(2, 11, 1)}, 12, 0, -1},
      {"packs, no packing", InsulinNeedPacks, {any, any, Kind(2, 11, RF_EMPTY)}, 12, 37.5, 164.25},
      {"packs of cartridges", InsulinNeedPacks, {any, any, Number(2, 11, 1)}, 12, 37.5, 109.5},
      {"packs, 500-unit vials", InsulinNeedPacks, {any, any, Number(2, 11, 2)}, 12, 37.5, 328.5},
      {"packs, other", InsulinNeedPacks, {any, any, Number(2, 11, 7)}, 3, 41.7, 45.662},
      {"packs read variable 3, not 2", InsulinNeedPacks, {any, Number(2, 11, 1), Number(2, 11, 2)}, 12, 37.5, 328.5},
      {"tablets of 30", TabletNeedThousands, {any, Number(2, 11, 30)}, 9, 2.5, 0.274},
      {"tablets of 25 count as 60", TabletNeedThousands, {any, Number(2, 11, 25)}, 9, 2.5, 0.137},
      {"tablets, no pack", TabletNeedThousands, {any, Kind(2, 11, RF_EMPTY)}, 9, 2.5, 0.137},
      {"tablets of 160", TabletNeedThousands, {any, Number(2, 11, 160)}, 4, 1.5, 0.014},
      {"tablets of 60", TabletNeedThousands, {any, Number(2, 11, 60)}, 11, 3.25, 0.218},
      // 1460 x (1 / 20000) lies just above 0.073: the factor is multiplied.
      {"tablets, factor multiplied", TabletNeedThousands, {any, Number(2, 11, 20)}, 1, 4, 0.074},
      {"tablets, no dose", TabletNeedThousands, {any, Number(2, 11, 20)}, 1, 0, -1},
  };
  for (const Case& c : cases) {
    ComPtr<FakeCell> cell =
        MakeObject<FakeCell>(ds_.Get(), c.keys, std::map<LONG, double>{{STAT_COUNT, c.count}, {STAT_AVER, c.dose}});
    c.handler(cell.Get());
    if (c.expected < 0) {
      QVERIFY2(cell->written.empty(), c.name);
      continue;
    }
    QVERIFY2(cell->written.size() == 1 && cell->written.count(STAT_USER1), c.name);
    if (std::memcmp(&cell->written[STAT_USER1], &c.expected, sizeof(double)) != 0)
      QFAIL(qPrintable(QString("%1: %2").arg(c.name).arg(cell->written[STAT_USER1], 0, 'g', 17)));
  }
  // A key that is no number fails the handler with the conversion's code.
  ComPtr<FakeCell> cell = MakeObject<FakeCell>(
      ds_.Get(), std::vector<KeyOf>{any, {1, 6, RF_STRING, _variant_t(u"Иванов")}},
      std::map<LONG, double>{{STAT_COUNT, 1}, {STAT_AVER, 1}});
  try {
    InsulinNeedThousands(cell.Get());
    QFAIL("no failure");
  } catch (const _com_error& e) {
    QCOMPARE(e.Error(), DISP_E_TYPEMISMATCH);
  }
}

void tst_UserStatistics::selfControl() {
  struct Case {
    std::vector<KeyOf> keys;
    double count, strips, determinations;
  };
  const Case cases[] = {
      {{Number(2, 6, 1)}, 17, 126.14, 68},  // 17 x 371 x 0.02, not 17 x 0.02 x 371
      {{Number(2, 6, 2)}, 17, 108.12, 68},
      {{Number(2, 6, 3)}, 17, 17, 68},
      {{Kind(2, 6, RF_TOTAL)}, 5, 5, 20},
      {{Kind(2, 6, RF_EMPTY)}, 5, 5, 20},
      {{}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ComPtr<FakeCell> cell = MakeObject<FakeCell>(ds_.Get(), c.keys, std::map<LONG, double>{{STAT_COUNT, c.count}});
    SelfControlNeed(cell.Get());
    QCOMPARE(cell->written.size(), size_t(2));
    EXACT(cell->written[STAT_USER1], c.strips);
    EXACT(cell->written[STAT_USER2], c.determinations);
  }
}

void tst_UserStatistics::sinkEvents() {
  ComPtr<UserStatisticsSink> sink(new UserStatisticsSink);
  ComPtr<IUnknown> unknown;
  QCOMPARE(sink->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.Put())), S_OK);
  ComPtr<IUnknown> events;
  QCOMPARE(sink->QueryInterface(DIID__IKSReportEvents, reinterpret_cast<void**>(events.Put())), S_OK);
  ComPtr<IUnknown> dispatch;
  QCOMPARE(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(dispatch.Put())), E_NOINTERFACE);
  QVERIFY(!dispatch);

  ComPtr<FakeCell> cell =
      MakeObject<FakeCell>(ds_.Get(), std::vector<KeyOf>{Number(2, 6, 1)}, std::map<LONG, double>{{STAT_COUNT, 5}});
  // Type 0: nothing, S_OK.
  QCOMPARE(Fire(sink.Get(), cell.Get()), S_OK);
  QVERIFY(cell->written.empty());
  sink->SetType(USER_STAT_SELF_CONTROL);
  // Another event: nothing, S_OK.
  QCOMPARE(Fire(sink.Get(), cell.Get(), 2), S_OK);
  QVERIFY(cell->written.empty());
  QCOMPARE(Fire(sink.Get(), cell.Get()), S_OK);
  EXACT(cell->written[STAT_USER1], 37.1);
  // An argument that holds no cell.
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_I4;
  DISPPARAMS params{&arg, nullptr, 1, 0};
  try {
    sink->Invoke(DISPID_UserStatistic, &params, nullptr);
    QFAIL("no failure");
  } catch (const _com_error& e) {
    QCOMPARE(e.Error(), DISP_E_TYPEMISMATCH);
  }
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  try {
    sink->Invoke(DISPID_UserStatistic, &none, nullptr);
    QFAIL("no failure");
  } catch (const _com_error& e) {
    QCOMPARE(e.Error(), DISP_E_BADPARAMCOUNT);
  }
}

void tst_UserStatistics::sinkOnARealReport() {
  // Three cards: two men, one woman.
  ComPtr<IKSMatrix> cards;
  QCOMPARE(ds_->GetMatrix(RegisterCodes::MATRIX_PATIENTS, cards.Put()), S_OK);
  for (LONG sex : {1, 1, 2}) {
    QCOMPARE(cards->AddNewRecord(), S_OK);
    LONG n = 0;
    cards->GetRecordsCount(&n);
    QCOMPARE(Var(ds_.Get(), 1, 9)->SetData(n, _variant_t(sex)), S_OK);
  }
  ComPtr<IKSReport> report;
  QCOMPARE(cards->CreateReport(report.Put()), S_OK);
  QCOMPARE(report->SetVariable(RF_ROWS | RF_OUT_TOTAL, Var(ds_.Get(), 1, 9).Get()), S_OK);
  QCOMPARE(report->SetStatistics(STAT_COUNT | STAT_USER1), S_OK);
  QCOMPARE(report->SetUserPrecision(3), S_OK);
  QCOMPARE(report->Calculate(), S_OK);
  double people[3] = {8, 2, 6.4};  // whole, men, women
  _bstr_t html;
  {
    UserStatisticsConnection stats(report.Get(), USER_STAT_RATE,
                                   [&people](int g, int c, int s) { return g == 0 && c == 0 ? people[s] : 0.0; });
    QCOMPARE(report->GetHTMLReport(html.GetAddress()), S_OK);
  }
  // The rates reached the report's cells: men 2 / 2, women 1 / 6.4, all 3 / 8.
  LONG rows = 0;
  QCOMPARE(report->GetRowCount(&rows), S_OK);
  std::map<QString, double> rates;
  for (LONG r = 1; r <= rows; ++r) {
    BSTR header = nullptr;
    report->GetRowHeader(r, &header);
    ComPtr<IKSReportsCell> cell;
    QCOMPARE(report->GetReportsCell(r, 0, 0, cell.Put()), S_OK);
    double rate = -1;
    if (cell) cell->GetStatistic(STAT_USER1, &rate);
    rates[shell::FromBstr(header)] = rate;
    SysFreeString(header);
  }
  QCOMPARE(rates.size(), size_t(3));
  EXACT(rates["Мужской"], 100.0);
  EXACT(rates["Женский"], 15.625);
  const QString text = shell::FromBstr(html.GetBSTR());
  // The server formats the numbers of the page with a decimal point.
  QVERIFY2(text.contains(">100.000<") && text.contains(">15.625<") && text.contains(">37.500<"), qPrintable(text));
  // Unadvised: the next calculation's page gets no rates.
  QCOMPARE(report->Calculate(), S_OK);
  _bstr_t again;
  QCOMPARE(report->GetHTMLReport(again.GetAddress()), S_OK);
  QVERIFY(!shell::FromBstr(again.GetBSTR()).contains(">15.625<"));
  QVERIFY(shell::FromBstr(again.GetBSTR()).contains(">3<"));
}

void tst_UserStatistics::aHandlerFailureFailsTheReport() {
  // A report whose variable 2 is the telephone: the insulin handler cannot
  // read that key as a packing code, and GetHTMLReport gives that failure.
  ComPtr<IKSMatrix> cards;
  QCOMPARE(ds_->GetMatrix(RegisterCodes::MATRIX_PATIENTS, cards.Put()), S_OK);
  QCOMPARE(cards->AddNewRecord(), S_OK);
  QCOMPARE(Var(ds_.Get(), 1, 9)->SetData(1, _variant_t(LONG(1))), S_OK);
  QCOMPARE(Var(ds_.Get(), 1, 12)->SetData(1, _variant_t(u"2-34-56")), S_OK);
  QCOMPARE(Var(ds_.Get(), 1, 17)->SetData(1, _variant_t(LONG(1999))), S_OK);
  ComPtr<IKSReport> report;
  QCOMPARE(cards->CreateReport(report.Put()), S_OK);
  QCOMPARE(report->SetVariable(RF_ROWS, Var(ds_.Get(), 1, 9).Get()), S_OK);
  QCOMPARE(report->SetVariable(RF_COLUMNS, Var(ds_.Get(), 1, 12).Get()), S_OK);
  QCOMPARE(report->SetVariable(RF_STAT, Var(ds_.Get(), 1, 17).Get()), S_OK);
  QCOMPARE(report->SetStatistics(STAT_COUNT | STAT_AVER | STAT_USER1), S_OK);
  QCOMPARE(report->Calculate(), S_OK);
  _bstr_t html;
  {
    UserStatisticsConnection stats(report.Get(), USER_STAT_INSULIN_THOUSANDS);
    QCOMPARE(report->GetHTMLReport(html.GetAddress()), DISP_E_TYPEMISMATCH);
  }
  // The report still writes without the sink.
  QCOMPARE(report->GetHTMLReport(html.GetAddress()), S_OK);
}

QTEST_MAIN(tst_UserStatistics)
#include "user_statistics_test.moc"
