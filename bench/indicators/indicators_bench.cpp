// Fills the indicator tree for each owner mode on the standard register
// with one dictionary of 20,000 values in the partition of additional
// indicators, and adds a value to that dictionary the way the value
// dictionary dialog does. Targets: under 0.3 s per fill, under 5 ms per new
// value.
//   indicators_bench [values]
#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <string>

#include "com/unknown.h"
#include "indicators/indicator_tree_view.h"
#include "indicators/values_dict.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_partition.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/schema.h"
#include "toolkit/prompt_service.h"

using namespace indicators;

// One dataset and one dictionary serve every measurement. The fills come first, so they see the
// dictionary as the loop below built it, while the walks timed at the end run after the additions.
int main(int argc, char** argv) {
  // Qt picks its platform plugin while QApplication is constructed, so the variable must be set
  // before that. A value already in the environment wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int values = argc > 1 ? std::atoi(argv[1]) : 20000;
  ComPtr<IKSSession> session = ks_client::CreateSession(TESSEL_PATH);
  ComPtr<IKSDataset> dataset;
  session->AddDataset(nullptr, dataset.Put());
  schema::BuildStandardSchema(dataset.Get(), nullptr, nullptr);
  schema::DefineComputedIndicators(dataset.Get());
  ComPtr<IKSMatrix> cards;
  dataset->GetMatrix(1, cards.Put());
  // The code is passed by address and read again for the partition, so the indicator is filed
  // under whatever number AddVariable leaves here.
  com::LONG code = 300;
  ComPtr<IKSVariable> big;
  cards->AddVariable(&code, VT_SELECT | VT_STRING, ks_client::Bstr(u"Большой словарь"), big.Put());
  ComPtr<IKSPartition> additional;
  cards->GetPartition(7, additional.Put());
  additional->AddVariable(code);
  for (int i = 1; i <= values; ++i) {
    com::LONG c = 0;
    big->AddValue(ks_client::Text("Значение " + std::to_string(i)), &c);
  }

  struct Owner {
    const char* name;
    int mode;
    int options;
  };
  const Owner owners[] = {
      {"selection builder", TREE_MODE_SELECTION_BUILDER, kOptionsSelectionBuilder},
      {"population selection", TREE_MODE_SELECTION_BUILDER, kOptionsPopulationSelection},
      {"statistics", TREE_MODE_NONE, kOptionsStatistics},
      {"card info", TREE_MODE_CARD_INFO, kOptionsCardInfo},
      {"tables indicators", TREE_MODE_TABLES, kOptionsTablesIndicators},
      {"indicator edit", TREE_MODE_INDICATOR_EDIT, kOptionsIndicatorEdit},
  };
  std::printf("dictionary of %d values\n", values);
  // Each owner gets a new view, so no tree state carries over from one mode to the next.
  for (const Owner& o : owners) {
    IndicatorTreeView view;
    view.setOwner(nullptr, o.mode);
    view.setOptions(o.options);
    view.resize(400, 700);
    view.show();
    // Handles the events of showing the window before the clock starts, so they don't count in the
    // first fill.
    QApplication::processEvents();
    // Keeps the fastest of three fills in seconds; the start value is larger than any real run.
    // The second and third runs refill a view that already has its rows.
    double best = 1e9;
    size_t rows = 0;
    for (int run = 0; run < 3; ++run) {
      QElapsedTimer t;
      t.start();
      view.fill(dataset.Get());
      QApplication::processEvents();  // the repaint after the fill
      best = std::min(best, t.nsecsElapsed() / 1e9);
      rows = view.tree().items().size();
    }
    std::printf("fill %-22s options 0x%03X  %7zu rows  %.3f s\n", o.name, o.options, rows, best);
  }

  toolkit::ScriptedPrompt prompt;
  ValuesDictController dict(prompt, big.Get(), "Большой словарь", 0, {});
  dict.load();
  const int adds = 50;
  // One Yes per addition is queued before the clock starts, so the scripted prompt has its answers
  // ready.
  for (int i = 0; i < adds; ++i) prompt.answers.push_back(toolkit::Answer::Yes);
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < adds; ++i) dict.addNew();
  // Nanoseconds become milliseconds per addition: 100,000,000 ns over 50 additions prints 2.00 ms.
  std::printf("new value in a %d-value dictionary: %.2f ms each (walk + AddValue + list insert)\n", values,
              t.nsecsElapsed() / 1e6 / adds);
  t.restart();
  for (int i = 0; i < adds; ++i) dict.nextNewValue();
  std::printf("  of which the walk: %.2f ms\n", t.nsecsElapsed() / 1e6 / adds);
  t.restart();
  {
    com::LONG c = 0;
    _variant_t v;
    _bstr_t f;
    // Makes as many full passes straight through the interface as the walk above made, so the
    // difference between the two figures is the controller's own share. Any result but S_OK ends a
    // pass.
    for (int i = 0; i < adds; ++i) {
      HRESULT hr = big->GetFirstValue(&c, &v, f.GetAddress());
      while (hr == S_OK) hr = big->GetNextValue(&c, &v, f.GetAddress());
    }
  }
  std::printf("  of which the server's enumeration: %.2f ms\n", t.nsecsElapsed() / 1e6 / adds);
  session->RemoveDataset(dataset.Get());
  return 0;
}
