// card_view_bench: the card information output of every card of a register
// shown in the HTML result view (Qt WebEngine), as "Выполнить" and
// "Закрыть" do it in the program.
//
//   card_view_bench <cards> [register.ks] [layout]
//       Loads the register file (or generates <cards> cards with seed 7 and
//       saves them there), writes the page of all cards with the ten
//       indicators of card_info_bench through CardInfoController::execute
//       into the result view, then "Закрыть" (the view hidden). layout:
//       rows (one row per card, the default) or list. Prints, with RSS the
//       resident memory of this process and of every process it started
//       (the engine's renderer and helpers) together:
//         BASE|rss kB after the load
//         WARM|rss kB after a one-card page shown and closed (the engine
//              started)
//         OUTPUT|ms of the page written|page bytes
//         VIEW|ms from the end of the output to the page in view|parts
//         PEAK|rss kB at most while writing and showing|program kB|renderer kB
//         SHOWN|rss kB while shown|program kB|renderer kB
//         CLOSED|rss kB 3 s after "Закрыть"|program kB|renderer kB
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QStackedWidget>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "analysis/card_info.h"
#include "analysis/web_view.h"
#include "document/launcher.h"
#include "document/register_document.h"
#include "ks_client/objects.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"
#include "toolkit/html_view.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

using namespace RegisterCodes;

namespace {

ComPtr<IKSVariable> Var(IKSDataset* d, LONG matrix, LONG code) {
  return ks_client::Variable(ks_client::Matrix(d, matrix).Get(), code);
}

long RssKb(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return 0;
}

// This process and every process below it: {total, this process}; with
// `list`, each process below it is printed (pid, kB, its command).
std::pair<long, long> TreeRssKb(bool list = false) {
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
  long total = 0;
  for (const auto& [pid, ppid] : parent) {
    qint64 p = pid;
    for (int depth = 0; depth < 16 && p > 1 && p != self; ++depth) p = parent.count(p) ? parent[p] : 0;
    if (p != self) continue;
    total += RssKb(pid);
    if (list && pid != self) {
      QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
      QByteArray line = cmd.open(QIODevice::ReadOnly) ? cmd.readAll().replace('\0', ' ') : QByteArray();
      std::printf("  process %lld %ld kB %s\n", static_cast<long long>(pid), RssKb(pid), line.left(120).constData());
    }
  }
  return {total, RssKb(self)};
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
    std::fprintf(stderr, "usage: card_view_bench <cards> [register.ks] [rows|list]\n");
    return 1;
  }
  const long cards = std::atol(argv[1]);
  const QString path = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  const bool list = argc > 3 && QByteArray(argv[3]) == "list";
  ComPtr<IKSSession> session;
  if (shell::CreateServerSession(shell::kServerLibrary, session.Put()) != S_OK) return 1;
  ComPtr<IKSDataset> d;
  if (!path.isEmpty() && QFileInfo::exists(path)) {
    session->AddDataset(nullptr, d.Put());
    if (d->Load(shell::ToBstr(path).GetBSTR()) != S_OK) return 1;
  } else {
    ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session.Get());
    d = registergen::NewDataset(session.Get());
    registergen::BuildRegister(d.Get(), helpers.Get());
    registergen::FillRegister(d.Get(), cards, 7);
    session->RemoveDataset(helpers.Get());
    if (!path.isEmpty()) d->Save(shell::ToBstr(path).GetBSTR());
  }

  std::vector<ComPtr<IKSVariable>> held = {
      Var(d.Get(), MATRIX_PATIENTS, PAT_SURNAME),     Var(d.Get(), MATRIX_PATIENTS, PAT_FIRST_NAME),
      Var(d.Get(), MATRIX_PATIENTS, PAT_SEX),         Var(d.Get(), MATRIX_PATIENTS, PAT_BIRTH_DATE),
      Var(d.Get(), MATRIX_PATIENTS, PAT_SETTLEMENT),  Var(d.Get(), MATRIX_DYNAMICS, DYN_YEAR),
      Var(d.Get(), MATRIX_DYNAMICS, DYN_AGE),         Var(d.Get(), MATRIX_PHYSICAL, PHYSICAL_HEIGHT),
      Var(d.Get(), MATRIX_PHYSICAL, PHYSICAL_WEIGHT), Var(d.Get(), MATRIX_COMPLICATIONS, COMPLICATION_KIND)};
  std::vector<IKSVariable*> chosen;
  for (const auto& v : held) chosen.push_back(v.Get());

  toolkit::ScriptedPrompt prompt;
  shell::RecordingLauncher launcher;
  toolkit::ProgressController progress;
  toolkit::PrivatePageDir pages;
  QStackedWidget stack;
  auto* other = new QWidget(&stack);
  stack.addWidget(other);
  analysis::WebView web(&stack, pages, prompt, launcher);
  web.setProgress(&progress);
  stack.addWidget(web.widget());
  stack.resize(1200, 800);
  stack.show();
  web.result().onClose = [&](int) { stack.setCurrentWidget(other); };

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
    stack.setCurrentWidget(web.widget());
    web.setSourceMode(1);
    web.showFile(page);
    viewMs = clock.elapsed() - outputEnd;
    return !web.tempPagePath().isEmpty();
  };
  analysis::CardInfoController controller(prompt, std::move(host));
  controller.chooseScope(analysis::SCOPE_ALL);
  controller.chooseLayout(list ? analysis::LAYOUT_LIST : analysis::LAYOUT_DOCS_BY_INDICATORS);

  // Settle, then the memory of the loaded register.
  Settle(1000);
  const auto base = TreeRssKb();
  std::printf("BASE|%ld|%ld\n", base.first, base.second);
  // The engine started once, as by any earlier page (a one-card page shown
  // and closed): the reference for the memory after "Закрыть".
  stack.setCurrentWidget(web.widget());
  web.showFile(pages.writePage(QStringLiteral("one.htm"), QStringLiteral("<html><body><p>1</p></body></html>")));
  web.result().close();
  Settle(3000);
  const auto warm = TreeRssKb();
  std::printf("WARM|%ld|%ld\n", warm.first, warm.second);
  std::fflush(stdout);

  long peak = 0, peakProgram = 0, peakRenderer = 0;
  QTimer sample;
  QObject::connect(&sample, &QTimer::timeout, [&] {
    const auto rss = TreeRssKb();
    if (rss.first > peak) {
      peak = rss.first;
      peakProgram = rss.second;
      peakRenderer = rss.first - rss.second;
    }
  });
  sample.start(100);
  clock.start();
  const QString shown = controller.execute(chosen);
  const qint64 bytes = QFileInfo(shown).size();
  std::printf("OUTPUT|%lld|%lld\n", outputEnd, static_cast<long long>(bytes));
  std::printf("VIEW|%lld|%d\n", viewMs, web.result().partCount());
  std::fflush(stdout);
  // A look at the page as shown.
  Settle(2000);
  const auto whileShown = TreeRssKb(qEnvironmentVariableIsSet("LIST_PROCESSES"));
  sample.stop();
  std::printf("PEAK|%ld|%ld|%ld\n", peak, peakProgram, peakRenderer);
  std::printf("SHOWN|%ld|%ld|%ld\n", whileShown.first, whileShown.second, whileShown.first - whileShown.second);
  std::fflush(stdout);

  web.result().close();  // "Закрыть"
  Settle(3000);
  const auto closed = TreeRssKb(qEnvironmentVariableIsSet("LIST_PROCESSES"));
  std::printf("CLOSED|%ld|%ld|%ld\n", closed.first, closed.second, closed.first - closed.second);
  if (qEnvironmentVariableIsSet("LIST_PROCESSES"))
    std::printf("  renderer %lld, file '%s', visible %d\n", static_cast<long long>(web.engineView().rendererPid()),
                qPrintable(web.html().currentFile()), web.widget()->isVisible());
  return shown.isEmpty() ? 2 : 0;
}
