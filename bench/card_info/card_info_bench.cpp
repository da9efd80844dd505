// card_info_bench: the card information output of every card of a register
// with ten indicators (five of the card, the year and the age of the yearly
// records, height and weight, the complication kind: eight groups), written
// to a page file in each layout.
//
//   card_info_bench <cards> [register.ks]
//       With an existing register file, loads it; otherwise generates a
//       register of <cards> cards (seed 7) in this process and, when a path
//       is given, saves it there for the next run. Then writes the page of
//       all cards in the layouts "cards by indicators" (twice: the first
//       run also computes the computed indicators), "indicators by cards"
//       and "list", printing "LAYOUT|name|ms|page bytes" each. Exit code 2
//       when a page is not written in full.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

#include "analysis/card_info.h"
#include "bench_register.h"
#include "document/register_document.h"
#include "ks_client/objects.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

using namespace RegisterCodes;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: card_info_bench <cards> [register.ks]\n");
    return 1;
  }
  const long cards = std::atol(argv[1]);
  const QString path = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  ComPtr<IKSSession> session;
  if (shell::CreateServerSession(shell::kServerLibrary, session.Put()) != S_OK) return 1;
  ComPtr<IKSDataset> d;
  QElapsedTimer clock;
  clock.start();
  if (!path.isEmpty() && QFileInfo::exists(path)) {
    d = cardbench::LoadRegister(session.Get(), path);
    if (!d) return 1;
    std::printf("LOAD|%lld\n", static_cast<long long>(clock.elapsed()));
  } else {
    d = cardbench::GenerateRegister(session.Get(), cards);
    std::printf("GENERATE|%lld\n", static_cast<long long>(clock.elapsed()));
    if (!path.isEmpty()) d->Save(shell::ToBstr(path).GetBSTR());
  }
  std::fflush(stdout);
  const LONG total = ks_client::RecordCount(ks_client::Matrix(d.Get(), MATRIX_PATIENTS).Get());

  const cardbench::Indicators indicators = cardbench::TenIndicators(d.Get());
  const std::vector<analysis::OutputGroup> groups = analysis::GroupIndicators(indicators.chosen);

  toolkit::ScriptedPrompt prompt;
  toolkit::ProgressController progress;
  analysis::CardInfoHost host;
  IKSDataset* ds = d.Get();
  host.dataset = [ds] { return ds; };
  host.progress = &progress;
  analysis::CardInfoController controller(prompt, std::move(host));
  controller.chooseScope(analysis::SCOPE_ALL);

  QTemporaryDir dir;
  struct Run {
    const char* name;
    analysis::CardLayout layout;
  };
  const Run runs[] = {{"cards_by_indicators", analysis::LAYOUT_DOCS_BY_INDICATORS},
                      {"cards_by_indicators_again", analysis::LAYOUT_DOCS_BY_INDICATORS},
                      {"indicators_by_cards", analysis::LAYOUT_INDICATORS_BY_DOCS},
                      {"list", analysis::LAYOUT_LIST}};
  int status = 0;
  for (const Run& run : runs) {
    controller.chooseLayout(run.layout);
    QFile page(dir.filePath("page.htm"));
    if (!page.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
    clock.restart();
    const auto result = controller.writePage(groups, page);
    page.close();
    const long long ms = clock.elapsed();
    std::printf("LAYOUT|%s|%lld|%lld\n", run.name, ms, static_cast<long long>(QFileInfo(page).size()));
    std::fflush(stdout);
    if (result != analysis::CardInfoController::WRITE_DONE) status = 2;
  }
  std::printf("CARDS|%ld|GROUPS|%zu\n", static_cast<long>(total), groups.size());
  return status;
}
