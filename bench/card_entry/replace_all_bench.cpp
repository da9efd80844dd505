// Replace-all of find and replace on a generated register (bench/generator,
// seed 20240501), against one bare IKSDataset::Load of the same file:
//   - a doctor's name (matrix 3, shared vector records) across all cards;
//   - a value of a vector indicator (the type of diabetes, matrix 8) across
//     all yearly records;
//   - the observation year (matrix 2 itself, changed in place).
// Target: each at most the time of one bare load, growing linearly.
//   replace_all_bench [cards]        (default 50,000; WORK_DIR keeps the register)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>

#include "card_entry/card_controller.h"
#include "card_entry/card_values.h"
#include "card_entry/entry_helpers.h"
#include "card_entry/find_replace.h"
#include "com/unknown.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "ks_interfaces/ks_record.h"
#include "register_fill.h"
#include "toolkit/prompt_service.h"

using namespace card_entry;

namespace {

double BareLoadMs(const QString& path) {
  double best = 1e18;
  for (int round = 0; round < 2; ++round) {
    ComPtr<IKSSession> session = ks_client::CreateSession();
    ComPtr<IKSDataset> ds;
    session->AddDataset(nullptr, ds.Put());
    QElapsedTimer t;
    t.start();
    if (ds->Load(ks_client::Bstr(path.toStdString())) != S_OK) return -1;
    best = std::min(best, t.nsecsElapsed() / 1e6);
    session->RemoveDataset(ds.Get());
  }
  return best;
}

// The first value held by a record of the matrix.
QString FirstValue(IKSDataset* ds, long matrix, long variable) {
  ComPtr<IKSMatrix> m = GetDatasetMatrix(ds, matrix);
  ComPtr<IKSVariable> v;
  m->GetVariable(variable, v.Put());
  com::LONG n = 0;
  m->GetRecordsCount(&n);
  for (com::LONG i = 1; i <= n; ++i)
    if (QString t = CellText(v.Get(), i); !t.isEmpty()) return t;
  return {};
}

// The generator leaves the doctors out: every yearly record gets one of 300
// doctors (the doctor's records are shared, as the register keeps equal
// records once).
void AddDoctors(IKSDataset* ds) {
  ComPtr<IKSMatrix> years = GetDatasetMatrix(ds, 2), doctors = GetDatasetMatrix(ds, 3);
  ComPtr<IKSVariable> link;
  years->GetVariable(2, link.Put());
  com::LONG n = 0;
  years->GetRecordsCount(&n);
  doctors->SetFlags(MF_KEEP_RELEASED);
  for (com::LONG i = 1; i <= n; ++i) {
    ComPtr<IKSRecord> r;
    doctors->CreateRecord(r.Put());
    r->SetDataByValue(2, ks_client::Text(QString("Врачев-%1 Иван").arg((i * 7919) % 300).toStdString()));
    link->SetVectorRecord(i, r.Get());
  }
  doctors->ResetFlags(MF_KEEP_RELEASED);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const long cards = argc > 1 ? std::atol(argv[1]) : 50000;
  QTemporaryDir temp;
  const QString dir = qEnvironmentVariableIsEmpty("WORK_DIR") ? temp.path() : qEnvironmentVariable("WORK_DIR");
  QDir().mkpath(dir);
  const QString path = dir + QString("/replace_all_%1.ks").arg(cards);
  if (!QFileInfo::exists(path)) {
    QElapsedTimer t;
    t.start();
    ComPtr<IKSSession> session = ks_client::CreateSession();
    ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session.Get());
    ComPtr<IKSDataset> ds = registergen::NewDataset(session.Get());
    registergen::BuildRegister(ds.Get(), helpers.Get());
    registergen::FillRegister(ds.Get(), cards, 20240501);
    AddDoctors(ds.Get());
    ds->Save(ks_client::Bstr(path.toStdString()));
    std::fprintf(stderr, "register of %ld cards generated in %.1f s\n", cards, t.elapsed() / 1000.0);
  }
  const double load = BareLoadMs(path);
  std::printf("cards %ld: bare load %.0f ms\n", cards, load);

  struct Case {
    const char* what;
    long matrix, variable;
    QString replacement;
  };
  const Case cases[] = {
      {"doctor's name (matrix 3)", 3, 2, QStringLiteral("Заменов Иван Петрович")},
      {"type of diabetes (matrix 8)", 8, 2, QStringLiteral("Тип после замены")},
      {"observation year (matrix 2)", 2, 1, QStringLiteral("2001")},
  };
  for (const Case& c : cases) {
    // Each case on a fresh load of the file.
    ComPtr<IKSSession> session = ks_client::CreateSession();
    ComPtr<IKSDataset> ds;
    session->AddDataset(nullptr, ds.Put());
    if (ds->Load(ks_client::Bstr(path.toStdString())) != S_OK) return 1;
    toolkit::ScriptedPrompt prompt;
    CardHost host;
    host.dataset = [&]() -> IKSDataset* { return ds.Get(); };
    host.rights = [] { return 0; };
    host.sendHint = [](unsigned) {};
    host.settings = [] { return shell::Settings(); };
    host.periodStart = [] { return 2015; };
    host.periodEnd = [] { return 2025; };
    host.defaultFillDate = [] { return QString(); };
    host.today = [] { return QDate(2025, 6, 15); };
    CardController controller(prompt, std::move(host));
    FindReplacer replacer(controller, {});
    const QString find = FirstValue(ds.Get(), c.matrix, c.variable);
    ComPtr<IKSVariable> v;
    GetDatasetMatrix(ds.Get(), c.matrix)->GetVariable(c.variable, v.Put());
    prompt.answers = {toolkit::Answer::Yes};
    QElapsedTimer t;
    t.start();
    ReplaceAllResult r = replacer.replaceAll(v.Get(), find, c.replacement);
    const double ms = t.nsecsElapsed() / 1e6;
    std::printf("  %-30s \"%s\" -> \"%s\": %ld changed in %.0f ms (%.2f of a load)\n", c.what, qPrintable(find),
                qPrintable(c.replacement), r.changed, ms, ms / load);
    session->RemoveDataset(ds.Get());
  }
  return 0;
}
