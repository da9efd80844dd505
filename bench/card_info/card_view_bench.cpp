// card_view_bench: the card information output of every card of a register
// shown in the HTML result view (Qt WebEngine), as "Выполнить" and
// "Закрыть" do it in the program.
//
//   card_view_bench <cards> [register.ks] [layout] [all]
//       Loads the register file (or generates <cards> cards with seed 7 and
//       saves them there), writes the page of all cards with the ten
//       indicators of card_info_bench (with "all": every indicator of the
//       list, as "Все показатели") through CardInfoController::execute
//       into the result view, then "Закрыть" (the view hidden). layout:
//       rows (one row per card, the default), columns (one column per
//       card) or list. Prints the memory as
//       "rss|program|engine|pss": the resident kB of this process and of
//       every process it started (the engine's zygotes and renderer)
//       together, of this process, of the others, and the proportional
//       share of them all (shared pages counted once):
//         BASE|memory after the load, before the first page (the view is
//              made with it)
//         WARM|memory after a one-card page shown and closed (the engine
//              started)
//         OUTPUT|ms of the page written|page bytes
//         VIEW|ms from the end of the output to the page in view|parts
//         PEAK|memory at its highest while writing and showing (by rss)
//         SHOWN|memory 2 s after the page is in view
//         CLOSED|memory 3 s after "Закрыть"
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QStackedWidget>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "analysis/card_info.h"
#include "analysis/web_view.h"
#include "bench_register.h"
#include "document/launcher.h"
#include "document/register_document.h"
#include "indicators/indicator_tree.h"
#include "ks_client/objects.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"
#include "toolkit/html_view.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

using namespace RegisterCodes;

namespace {

// A field of kB from a /proc file of a process ("VmRSS:", "Pss:").
long FieldKb(qint64 pid, const char* file, const char* field) {
  QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(field)) return line.mid(static_cast<int>(std::strlen(field))).trimmed().split(' ').value(0).toLong();
  return 0;
}

struct Memory {
  long rss = 0;         // this process and every process below it
  long program = 0;     // this process
  long pss = 0;         // the proportional share of all of them (shared pages counted once)
};

// The memory of this process and of every process below it; with `list`,
// each process below it is printed (pid, kB, its command).
Memory TreeMemory(bool list = false) {
  const qint64 self = QCoreApplication::applicationPid();
  std::map<qint64, qint64> parent;
  for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool ok = false;
    const qint64 pid = name.toLongLong(&ok);
    if (!ok) continue;
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QByteArray stat = f.readAll();
    const int close = stat.lastIndexOf(')');
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() > 1) parent[pid] = fields[1].toLongLong();
  }
  Memory m;
  for (const auto& [pid, ppid] : parent) {
    qint64 p = pid;
    for (int depth = 0; depth < 16 && p > 1 && p != self; ++depth) p = parent.count(p) ? parent[p] : 0;
    if (p != self) continue;
    const long rss = FieldKb(pid, "status", "VmRSS:");
    m.rss += rss;
    m.pss += FieldKb(pid, "smaps_rollup", "Pss:");
    if (pid == self) {
      m.program = rss;
    } else if (list) {
      QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
      QByteArray line = cmd.open(QIODevice::ReadOnly) ? cmd.readAll().replace('\0', ' ') : QByteArray();
      std::printf("  process %lld %ld kB %s\n", static_cast<long long>(pid), rss, line.left(100).constData());
    }
  }
  return m;
}

void Print(const char* name, const Memory& m) {
  std::printf("%s|%ld|%ld|%ld|%ld\n", name, m.rss, m.program, m.rss - m.program, m.pss);
  std::fflush(stdout);
}

// Lets the program run for a while (the engine paints, ends processes).
void Settle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: card_view_bench <cards> [register.ks] [rows|columns|list] [all]\n");
    return 1;
  }
  const long cards = std::atol(argv[1]);
  const QString path = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  const QByteArray layoutName = argc > 3 ? QByteArray(argv[3]) : QByteArray("rows");
  const analysis::CardLayout layout = layoutName == "list"      ? analysis::LAYOUT_LIST
                                      : layoutName == "columns" ? analysis::LAYOUT_INDICATORS_BY_DOCS
                                                                : analysis::LAYOUT_DOCS_BY_INDICATORS;
  const bool every = argc > 4 && QByteArray(argv[4]) == "all";
  ComPtr<IKSSession> session;
  if (shell::CreateServerSession(shell::kServerLibrary, session.Put()) != S_OK) return 1;
  ComPtr<IKSDataset> d;
  if (!path.isEmpty() && QFileInfo::exists(path)) {
    d = cardbench::LoadRegister(session.Get(), path);
    if (!d) return 1;
  } else {
    d = cardbench::GenerateRegister(session.Get(), cards);
    if (!path.isEmpty()) d->Save(shell::ToBstr(path).GetBSTR());
  }

  const cardbench::Indicators ten = cardbench::TenIndicators(d.Get());
  std::vector<IKSVariable*> chosen = ten.chosen;
  // "Все показатели": every leaf of the mode's indicator list.
  indicators::IndicatorTree tree;
  if (every) {
    indicators::IndicatorTreeBuilder(tree, indicators::TREE_MODE_CARD_INFO, indicators::kOptionsCardInfo).fill(d.Get());
    std::vector<int> rows;
    tree.collectLeaves(-1, &rows);
    chosen.clear();
    for (int row : rows) {
      const indicators::IndicatorItem& item = tree.item(row);
      if (item.kind == indicators::ITEM_INDICATOR && item.variable()) chosen.push_back(item.variable());
    }
    std::printf("INDICATORS|%zu\n", chosen.size());
  }

  toolkit::ScriptedPrompt prompt;
  shell::RecordingLauncher launcher;
  toolkit::ProgressController progress;
  toolkit::PrivatePageDir pages;
  QStackedWidget stack;
  auto* other = new QWidget(&stack);
  stack.addWidget(other);
  stack.resize(1200, 800);
  stack.show();
  // Made with the first page, as the program makes its result view.
  std::unique_ptr<analysis::WebView> view;
  auto web = [&]() -> analysis::WebView& {
    if (!view) {
      view = std::make_unique<analysis::WebView>(&stack, pages, prompt, launcher);
      view->setProgress(&progress);
      stack.addWidget(view->widget());
      view->result().onClose = [&](int) { stack.setCurrentWidget(other); };
    }
    return *view;
  };

  QElapsedTimer clock;
  long long outputEnd = 0;
  long long viewMs = 0;
  analysis::CardInfoHost host;
  IKSDataset* ds = d.Get();
  host.dataset = [ds] { return ds; };
  host.progress = &progress;
  host.pages = &pages;
  host.showFile = [&](const QString& page) {
    outputEnd = clock.elapsed();
    stack.setCurrentWidget(web().widget());
    web().setSourceMode(1);
    web().showFile(page);
    // The view answers while the page is laid out: the time until it is.
    web().engineView().waitLoaded();
    viewMs = clock.elapsed() - outputEnd;
    return !web().tempPagePath().isEmpty();
  };
  analysis::CardInfoController controller(prompt, std::move(host));
  controller.chooseScope(analysis::SCOPE_ALL);
  controller.chooseLayout(layout);

  // Settle, then the memory of the loaded register.
  Settle(1000);
  Print("BASE", TreeMemory());
  // The engine started once, as by any earlier page (a one-card page shown
  // and closed): the reference for the memory after "Закрыть".
  stack.setCurrentWidget(web().widget());
  web().showFile(pages.writePage(QStringLiteral("one.htm"), QStringLiteral("<html><body><p>1</p></body></html>")));
  web().engineView().waitLoaded();
  web().result().close();
  Settle(3000);
  Print("WARM", TreeMemory());

  Memory peak;
  QTimer sample;
  QObject::connect(&sample, &QTimer::timeout, [&] {
    const Memory m = TreeMemory();
    if (m.rss > peak.rss) peak = m;
  });
  sample.start(100);
  clock.start();
  const QString shown = controller.execute(chosen);
  const qint64 bytes = QFileInfo(shown).size();
  std::printf("OUTPUT|%lld|%lld\n", outputEnd, static_cast<long long>(bytes));
  std::printf("VIEW|%lld|%d\n", viewMs, web().result().partCount());
  std::fflush(stdout);
  // A look at the page as shown.
  Settle(2000);
  const Memory whileShown = TreeMemory(qEnvironmentVariableIsSet("LIST_PROCESSES"));
  sample.stop();
  Print("PEAK", peak);
  Print("SHOWN", whileShown);

  web().result().close();  // "Закрыть"
  Settle(3000);
  Print("CLOSED", TreeMemory(qEnvironmentVariableIsSet("LIST_PROCESSES")));
  if (qEnvironmentVariableIsSet("LIST_PROCESSES"))
    std::printf("  renderer %lld, file '%s', visible %d\n", static_cast<long long>(web().engineView().rendererPid()),
                qPrintable(web().html().currentFile()), web().widget()->isVisible());
  return shown.isEmpty() ? 2 : 0;
}
