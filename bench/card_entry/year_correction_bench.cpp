// The grid of the observation-year correction filled with many found rows
// (run by hand, on the offscreen platform): a generated register is loaded,
// the search runs over it with a range that leaves most yearly records out,
// the rows found are cut to each size asked, and the grid is filled again
// through a click on the "№ карты" header (which sorts and refills), then
// the dialog is painted once. Prints the rows, the fill and the paint times
// and the widgets of the grid.
//   year_correction_bench <register.ks> [from to [rows...]]
//   (defaults: 1 2, every row found)
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QTableWidget>
#include <algorithm>
#include <cstdio>

#include "card_entry/year_correction_dialog.h"
#include "com/unknown.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "toolkit/prompt_service.h"

using namespace card_entry;

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: year_correction_bench <register.ks> [from to [rows...]]\n");
    return 1;
  }
  const QString from = argc > 3 ? QString(argv[2]) : QStringLiteral("1");
  const QString to = argc > 3 ? QString(argv[3]) : QStringLiteral("2");
  ComPtr<IKSSession> session = ks_client::CreateSession();
  ComPtr<IKSDataset> ds;
  session->AddDataset(nullptr, ds.Put());
  if (ds->Load(ks_client::Bstr(argv[1])) != S_OK) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  toolkit::ScriptedPrompt prompt;
  std::vector<long> sizes;
  for (int i = 4; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes.push_back(-1);
  for (long size : sizes) {
    YearCorrectionDialog dialog(ds.Get(), prompt, QDateTime::currentDateTime(), QStringLiteral("/dev/null"));
    dialog.resize(800, 600);
    dialog.show();
    QCoreApplication::processEvents();
    QElapsedTimer t;
    t.start();
    dialog.correction().find(from, to);
    const double findMs = t.nsecsElapsed() / 1e6;
    auto& rows = dialog.correction().rows();
    if (size >= 0 && static_cast<std::size_t>(size) < rows.size()) rows.resize(static_cast<std::size_t>(size));
    t.restart();
    emit dialog.grid()->horizontalHeader()->sectionClicked(0);
    const double fillMs = t.nsecsElapsed() / 1e6;
    t.restart();
    dialog.repaint();
    QCoreApplication::processEvents();
    const double paintMs = t.nsecsElapsed() / 1e6;
    std::printf("rows %d: search %.0f ms, fill %.0f ms, paint %.0f ms, widgets in the grid %d\n",
                dialog.grid()->rowCount(), findMs, fillMs, paintMs,
                static_cast<int>(dialog.grid()->findChildren<QWidget*>().size()));
    std::fflush(stdout);
  }
  return 0;
}
