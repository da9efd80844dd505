#include "report_fixture.h"

#include <QFile>
#include <cmath>
#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

#include "com/bstr.h"
#include "com/variant.h"
#include "document/register_document.h"
#include "ks_client/objects.h"
#include "ks_client/values.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"

namespace reporttest {

namespace {

// Thousands of people of each triple (total, men, women) of the table: the
// children's and the adults' bands add up to their totals, the groups to the
// population.
void FillPopulation(IKSDataset* dataset) {
  // Totals are indexed by the variable code of a triple's first column, so code k holds the total,
  // k + 1 men and k + 2 women. The children's bands sum to 160 (code 5) and the adults' to 975
  // (code 26); with the separate 12 at code 23 the population at code 2 is 1147.
  ComPtr<IKSMatrix> m = ks_client::Matrix(dataset, RegisterCodes::MATRIX_POPULATION);
  // The figures go into record 1, which must exist before SetData.
  if (ks_client::RecordCount(m.Get()) < 1) m->AddNewRecord();
  std::vector<double> totals(71, 0.0);
  const double children[] = {10.0, 20.0, 40.0, 30.0, 60.0};  // 8, 11, 14, 17, 20
  const double adults[] = {25, 60, 70, 80, 85, 90, 95, 100, 90, 80, 70, 60, 40, 30};
  double c = 0, a = 0;
  for (int i = 0; i < 5; ++i) {
    totals[8 + 3 * i] = children[i];
    c += children[i];
  }
  for (int i = 0; i < 14; ++i) {
    totals[29 + 3 * i] = adults[i];
    a += adults[i];
  }
  totals[5] = c;
  totals[23] = 12.0;
  totals[26] = a;
  totals[2] = a + c + 12.0;
  ComPtr<IKSVariable> name = ks_client::Variable(m.Get(), RegisterCodes::POP_NAME);
  name->SetData(1, ks_client::Text(std::u16string_view(u"Вся база данных")));
  for (int k = 2; k <= 68; k += 3) {
    const double t = totals[k];
    // Men are cut to three decimals, whole persons when the unit is a thousand; women take the
    // remainder so the two add up to the total. A total of 25 gives 12 and 13.
    const double men = std::floor(t * 0.48 * 1000) / 1000;
    const double values[] = {t, men, t - men};
    for (int j = 0; j < 3; ++j) {
      _variant_t v(values[j]);
      ks_client::Variable(m.Get(), k + j)->SetData(1, v);
    }
  }
}

class Sink : public ComObject<Sink, IDispatch> {
 public:
  explicit Sink(FakeUserStatistics& owner) : owner_(owner) {}
  HRESULT Invoke(DISPID id, const DISPPARAMS* params, VARIANT*) override {
    // Other events, and calls without exactly one argument, are accepted and ignored.
    if (id != DISPID_UserStatistic || params->cArgs != 1) return S_OK;
    ComPtr<IKSReportsCell> cell;
    params->rgvarg[0].pdispVal->QueryInterface(IID_IKSReportsCell, cell.PutVoid());
    if (!cell) return S_OK;
    ++owner_.cells;
    // The tally belongs to the owner and is not reset by a new binding, so failAt = 3 hits the
    // third cell counted over all its bindings, and only that one.
    if (owner_.failAt > 0 && owner_.cells == owner_.failAt) {
      // Kept before the throw, so that Binding::failure can report it afterwards.
      failure = E_FAIL;
      throw _com_error(E_FAIL);
    }
    double count = 0;
    cell->GetStatistic(STAT_COUNT, &count);
    cell->SetStatistic(STAT_USER1, 2 * count + 0.5);
    cell->SetStatistic(STAT_USER2, 4 * count);
    return S_OK;
  }
  HRESULT failure = S_OK;

 protected:
  void* QueryExtraInterface(REFIID riid) override {
    // The event interface is a dispinterface, so its calls arrive through IDispatch::Invoke and
    // the plain IDispatch pointer serves for it.
    return riid == DIID__IKSReportEvents ? static_cast<IDispatch*>(this) : nullptr;
  }

 private:
  // A reference, not a copy: the FakeUserStatistics must outlive its bindings.
  FakeUserStatistics& owner_;
};

class Binding : public analysis::UserStatisticsBinding {
 public:
  Binding(IKSReport* report, FakeUserStatistics& owner) : sink_(MakeObject<Sink>(owner)) {
    ComPtr<IConnectionPointContainer> cpc = ComPtr<IKSReport>(report).As<IConnectionPointContainer>();
    // A report without this connection point leaves cp_ null; the binding then receives no events
    // and the destructor has nothing to disconnect.
    if (cpc) cpc->FindConnectionPoint(DIID__IKSReportEvents, cp_.Put());
    if (cp_) cp_->Advise(static_cast<IDispatch*>(sink_.Get()), &cookie_);
  }
  ~Binding() override {
    if (cp_) cp_->Unadvise(cookie_);
  }
  HRESULT failure() const override { return sink_->failure; }

 private:
  ComPtr<Sink> sink_;
  ComPtr<IConnectionPoint> cp_;
  DWORD cookie_ = 0;
};

}  // namespace

std::unique_ptr<analysis::UserStatisticsBinding> FakeUserStatistics::bind(IKSReport* report, int type) {
  types.push_back(type);
  // Each binding gets its own sink, so a failure stays with its binding while the cell count runs
  // on.
  return std::make_unique<Binding>(report, *this);
}

GeneratedRegister MakeRegister(long cards, unsigned seed, const QString& path) {
  GeneratedRegister r;
  // On failure the dataset stays null, which is what callers test.
  if (shell::CreateServerSession(shell::kServerLibrary, r.session.Put()) != S_OK) return r;
  ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(r.session.Get());
  r.dataset = registergen::NewDataset(r.session.Get());
  registergen::BuildRegister(r.dataset.Get(), helpers.Get());
  registergen::FillRegister(r.dataset.Get(), cards, seed);
  FillPopulation(r.dataset.Get());
  // The dictionaries only help to build the register; they leave the session once it is filled.
  r.session->RemoveDataset(helpers.Get());
  if (!path.isEmpty()) r.dataset->Save(shell::ToBstr(path).GetBSTR());
  return r;
}

QString CurrentContexts(IKSDataset* dataset, long matrix) {
  ComPtr<IKSMatrix> m = ks_client::Matrix(dataset, matrix);
  ComPtr<IKSContextManager> cm;
  m->GetContextManager(cm.Put());
  QStringList out;
  LONG code = 0, flags = 0;
  BSTR name = nullptr, formula = nullptr;
  for (HRESULT hr = cm->GetFirstContextInCurrent(&code, &name, &formula, &flags, nullptr); hr == S_OK;
       hr = cm->GetNextContextInCurrent(&code, &name, &formula, &flags, nullptr)) {
    // Masked to the two combination bits, so other flags of a context don't affect the compared
    // text.
    out << QString("%1:%2").arg(code).arg(flags & (CMF_INCURRENT_AND | CMF_INCURRENT_OR));
    // The caller owns both strings of each step; they are freed and nulled before the next call
    // fills them again.
    SysFreeString(name);
    SysFreeString(formula);
    name = formula = nullptr;
  }
  return out.join(',');
}

QString ContextNames(IKSDataset* dataset, long matrix) {
  ComPtr<IKSMatrix> m = ks_client::Matrix(dataset, matrix);
  ComPtr<IKSContextManager> cm;
  m->GetContextManager(cm.Put());
  QStringList out;
  LONG code = 0, flags = 0;
  BSTR name = nullptr, formula = nullptr;
  for (HRESULT hr = cm->GetFirstContext(&code, &name, &formula, &flags, nullptr); hr == S_OK;
       hr = cm->GetNextContext(&code, &name, &formula, &flags, nullptr)) {
    out << shell::FromBstr(name);
    SysFreeString(name);
    SysFreeString(formula);
    name = formula = nullptr;
  }
  return out.join('|');
}

QJsonObject ReadGrids(const QString& body, const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
  f.write(analysis::StandardReportPage(body).toUtf8());
  // Closing flushes the buffered page, so the script reads it whole.
  f.close();
  QProcess p;
  p.start("/usr/bin/python3", {REPORT_GRIDS_PY, path});
  p.waitForFinished(300000);
  if (p.exitCode() != 0) {
    qWarning("report_grids.py: %s", p.readAllStandardError().constData());
    return {};
  }
  // Output that isn't a JSON object also yields an empty result.
  return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

}  // namespace reporttest
