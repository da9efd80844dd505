// Card entry on a generated register (bench/generator, seed 20240501):
//   - committing a typed surname that the dictionary lacks through the card
//     view's sheet (CardSheet::store: the capital first letter, the lookup,
//     the first free code from 100, AddValue, the card's cell and what the
//     controller does after a store), with the surname dictionary brought to
//     20,000 values first; target under 1 ms; beside it the same with a walk
//     over the values for the free code and with the codes offered one by
//     one;
//   - filling the drug-name values grid for a yearly record's tablet type;
//     target under 20 ms; the contexts of matrices 14 and 15, and the
//     context streams of the saved file, before and after 100 fills;
//   - moving to the next card on the card view (CardView over its
//     CardController, the card rules on, shown offscreen): the navigator's
//     next-card command until the sheets, the values grid and the counter
//     are refreshed and the pending events (the painting) are processed;
//     target under 20 ms a move; 300 moves from card 1 with the current
//     cell on the first row of the first sheet, on "Пол" and on the row whose
//     values list is the longest (the values grid refilled at every move).
//   card_rules_bench [cards]        (default 50,000; WORK_DIR keeps the register)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "card_entry/card_checks.h"
#include "card_entry/card_controller.h"
#include "card_entry/card_dialogs.h"
#include "card_entry/card_sheet.h"
#include "card_entry/card_view.h"
#include "card_entry/dictionary_text.h"
#include "card_entry/entry_helpers.h"
#include "card_entry/general_data_grid.h"
#include "card_entry/sheet_window.h"
#include "card_entry/values_grid.h"
#include "card_entry/values_grid_view.h"
#include "com/unknown.h"
#include "ks_client/session.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_interfaces.h"
#include "ks_interfaces/ks_results.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "toolkit/prompt_service.h"

namespace RC = RegisterCodes;
using namespace card_entry;

namespace {

// The streams "m<code>context" of a saved register and their sizes, read by
// the independent reader (olefile).
QString ContextStreams(const QString& path) {
  QProcess p;
  p.start("/usr/bin/python3",
          {"-c",
           "import olefile,sys\n"
           "o=olefile.OleFileIO(sys.argv[1])\n"
           "s=[(('/'.join(e)),o.get_size('/'.join(e))) for e in o.listdir() if e[-1].endswith('context')]\n"
           "print(len(s), sum(n for _,n in s), ' '.join('%s:%d'%x for x in sorted(s) if x[0] in "
           "('m14context','m15context')))",
           path});
  p.waitForFinished(60000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

size_t ContextCount(IKSDataset* ds, long matrix) {
  ComPtr<IKSMatrix> m = GetDatasetMatrix(ds, matrix);
  ComPtr<IKSContextManager> cm;
  m->GetContextManager(cm.Put());
  return ks_client::ListContexts(cm.Get()).size();
}

struct Times {
  std::vector<double> ms;
  void add(double v) { ms.push_back(v); }
  double mean() const {
    double s = 0;
    for (double v : ms) s += v;
    return ms.empty() ? 0 : s / ms.size();
  }
  double median() {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[ms.size() / 2];
  }
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Counts the paint events the widgets receive (that a move repainted the
// view before the clock stopped).
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const long cards = argc > 1 ? std::atol(argv[1]) : 50000;
  QTemporaryDir temp;
  const QString dir = qEnvironmentVariableIsEmpty("WORK_DIR") ? temp.path() : qEnvironmentVariable("WORK_DIR");
  QDir().mkpath(dir);
  const QString path = dir + QString("/card_entry_%1.ks").arg(cards);

  ComPtr<IKSSession> session = ks_client::CreateSession();
  ComPtr<IKSDataset> ds;
  QElapsedTimer t;
  t.start();
  if (QFileInfo::exists(path)) {
    session->AddDataset(nullptr, ds.Put());
    if (ds->Load(ks_client::Bstr(path.toStdString())) != S_OK) {
      std::fprintf(stderr, "cannot load %s\n", qPrintable(path));
      return 1;
    }
    std::printf("register of %ld cards loaded in %.1f s\n", cards, t.elapsed() / 1000.0);
  } else {
    ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session.Get());
    ds = registergen::NewDataset(session.Get());
    registergen::BuildRegister(ds.Get(), helpers.Get());
    registergen::FillRegister(ds.Get(), cards, 20240501);
    ds->Save(ks_client::Bstr(path.toStdString()));
    std::printf("register of %ld cards generated in %.1f s\n", cards, t.elapsed() / 1000.0);
  }

  // --- A new surname against a 20,000-value dictionary ---
  ComPtr<IKSMatrix> patients = GetDatasetMatrix(ds.Get(), RC::MATRIX_PATIENTS);
  ComPtr<IKSVariable> surnames;
  patients->GetVariable(RC::PAT_SURNAME, surnames.Put());
  com::LONG count = 0;
  surnames->GetValuesCount(&count);
  const com::LONG generated = count;
  for (long i = 1; count < 20000; ++i) {
    if (FindOrAddText(surnames.Get(), QString("Фамилиев-%1").arg(i)).added) ++count;
  }
  std::printf("surname dictionary: %d values (%d from the generator), codes from 100 up for the rest\n", int(count),
              int(generated));
  com::LONG records = 0;
  patients->GetRecordsCount(&records);
  const int commits = 200;
  Times fast, walk;
  {
    toolkit::ScriptedPrompt prompt;
    CardHost host;
    host.dataset = [&]() -> IKSDataset* { return ds.Get(); };
    CardController controller(prompt, host);
    controller.buildSheets(true, false);
    CardSheet& sheet = controller.sheet(0);
    const int row = sheet.rowOfVariable(RC::PAT_SURNAME);
    for (int i = 0; i < commits; ++i) {
      const long card = 1 + (i * 997L) % records;
      if (!controller.selectCard(card)) {
        std::fprintf(stderr, "card %ld not shown\n", card);
        return 1;
      }
      const QString typed = QString("новофамильный-%1").arg(i);
      QElapsedTimer c;
      c.start();
      const bool stored = sheet.store(row, typed);
      fast.add(c.nsecsElapsed() / 1e6);
      if (!stored || sheet.row(row).text != QString("Новофамильный-%1").arg(i))
        std::fprintf(stderr, "not stored: %d (%s)\n", i, qPrintable(sheet.lastError()));
    }
  }
  // The same with the free code from one walk over the values.
  for (int i = 0; i < commits; ++i) {
    const long card = 1 + (i * 991L) % records;
    QElapsedTimer c;
    c.start();
    const QString text = QString("Старофамильный-%1").arg(i);
    com::LONG found = 0;
    surnames->FindValue(ks_client::Text(text.toStdU16String()), &found);
    std::vector<ks_client::ValueItem> values;
    ks_client::SnapshotValues(surnames.Get(), &values);
    com::LONG code = kFirstTypedValueCode;
    for (const auto& v : values) {
      if (v.code < code) continue;
      if (v.code > code) break;
      ++code;
    }
    surnames->AddValue(ks_client::Text(text.toStdU16String()), &code);
    surnames->SetData(card, ks_client::Long(code));
    walk.add(c.nsecsElapsed() / 1e6);
  }
  // The same offering the codes 100, 101, ... to AddValue one by one.
  Times probe;
  for (int i = 0; i < 20; ++i) {
    const long card = 1 + (i * 983L) % records;
    QElapsedTimer c;
    c.start();
    const _variant_t text = ks_client::Text(QString("Пробофамильный-%1").arg(i).toStdU16String());
    com::LONG found = 0;
    surnames->FindValue(text, &found);
    com::LONG code = 0;
    for (com::LONG offer = kFirstTypedValueCode;; ++offer) {
      code = offer;
      if (surnames->AddValue(text, &code) != KS_S_CODE_IN_USE) break;
    }
    surnames->SetData(card, ks_client::Long(code));
    probe.add(c.nsecsElapsed() / 1e6);
  }
  std::printf("new surname committed through the sheet: mean %.4f ms, median %.4f ms, max %.4f ms (%d commits)\n",
              fast.mean(), fast.median(), fast.max(), commits);
  std::printf("  with a walk for the free code: mean %.3f ms, median %.3f ms, max %.3f ms\n", walk.mean(),
              walk.median(), walk.max());
  std::printf("  offering the codes from 100 one by one: mean %.3f ms, median %.3f ms, max %.3f ms (20 commits)\n",
              probe.mean(), probe.median(), probe.max());

  // --- The drug-name values grid of a yearly record ---
  ComPtr<IKSMatrix> tablets = GetDatasetMatrix(ds.Get(), RC::MATRIX_TABLETS);
  com::LONG tabletRecords = 0;
  tablets->GetRecordsCount(&tabletRecords);
  ComPtr<IKSVariable> types, names;
  tablets->GetVariable(2, types.Put());
  tablets->GetVariable(3, names.Put());
  std::vector<ks_client::ValueItem> typeValues = ks_client::ListValues(types.Get());
  const QString saveBefore = dir + "/card_entry_before.ks";
  const QString saveAfter = dir + "/card_entry_after.ks";
  ds->Save(ks_client::Bstr(saveBefore.toStdString()));
  const size_t before14 = ContextCount(ds.Get(), RC::MATRIX_TABLETS);
  const size_t before15 = ContextCount(ds.Get(), RC::MATRIX_INSULINS);
  ValuesGridList list;
  Times fills;
  int rows = 0;
  for (int i = 0; i < 100; ++i) {
    const QString type = ValueText(typeValues[size_t(i) % typeValues.size()].value);
    QElapsedTimer c;
    c.start();
    list.showValues(names.Get(), 4, false, type, ds.Get());
    fills.add(c.nsecsElapsed() / 1e6);
    rows = std::max(rows, list.rowCount());
  }
  ds->Save(ks_client::Bstr(saveAfter.toStdString()));
  std::printf(
      "drug-name list of a yearly record (%d tablet records, %zu types, up to %d rows): mean %.3f ms, "
      "median %.3f ms, max %.3f ms (100 fills)\n",
      int(tabletRecords), typeValues.size(), rows, fills.mean(), fills.median(), fills.max());
  std::printf("contexts of matrices 14/15: %zu/%zu before, %zu/%zu after\n", before14, before15,
              ContextCount(ds.Get(), RC::MATRIX_TABLETS), ContextCount(ds.Get(), RC::MATRIX_INSULINS));
  std::printf("context streams of the saved file (count, bytes, m14/m15): before [%s], after [%s]\n",
              qPrintable(ContextStreams(saveBefore)), qPrintable(ContextStreams(saveAfter)));
  QFile::remove(saveBefore);
  QFile::remove(saveAfter);

  // --- The next card on the card view ---
  {
    toolkit::ScriptedPrompt prompt;
    ScriptedTextDialogs dialogs;
    RegisterChecks::Host rules;
    rules.dataset = [&]() -> IKSDataset* { return ds.Get(); };
    RegisterChecks checks(prompt, dialogs, std::move(rules));
    CardHost host;
    host.dataset = [&]() -> IKSDataset* { return ds.Get(); };
    host.rights = [] { return 0; };
    host.sendHint = [](unsigned) {};
    host.registrationNumber = [](com::LONG card, int, const document::CardRegion*) {
      return QStringLiteral("00000000000-%1").arg(card);
    };
    host.settings = [] { return shell::Settings(); };
    host.periodStart = [] { return 2018; };
    host.periodEnd = [] { return 2024; };
    host.defaultFillDate = [] { return QStringLiteral("15.06.2024"); };
    CardView view(prompt, std::move(host));
    view.cards().setChecks(&checks);
    view.resize(1200, 800);
    view.show();
    QApplication::setActiveWindow(&view);
    view.initialUpdate();
    QApplication::processEvents();
    GeneralDataGrid* grid = view.sheets()->currentGrid();
    if (!grid) {
      std::fprintf(stderr, "the card view built no sheet\n");
      return 1;
    }
    grid->setFocus();
    const int moves = 300;
    // The row of the first sheet with the longest values list.
    int longest = 0, longestCount = -1;
    for (int r = 0; r < grid->model()->rowCount(); ++r) {
      grid->goToRow(r);
      if (view.values()->valueCount() > longestCount) {
        longestCount = view.values()->valueCount();
        longest = r;
      }
    }
    struct Place {
      const char* name;
      int row;
    };
    const Place places[] = {
        {"first row", 0}, {"sex row", grid->sheet().rowOfVariable(RC::PAT_SEX)}, {"longest list row", longest}};
    const QString counter = view.cards().counterText();
    for (const Place& place : places) {
      view.runCommand(CMD_FIRST_CARD);
      grid = view.sheets()->currentGrid();
      grid->goToRow(place.row);
      QApplication::processEvents();
      const int listed = view.values()->valueCount();
      Times move;
      int wrong = 0;
      PaintCounter painted;
      app.installEventFilter(&painted);
      for (int i = 0; i < moves; ++i) {
        const com::LONG from = view.cards().currentCard();
        QElapsedTimer c;
        c.start();
        view.runCommand(CMD_NEXT_CARD);
        QApplication::processEvents();
        move.add(c.nsecsElapsed() / 1e6);
        const com::LONG card = view.cards().currentCard();
        if (card != from + 1 || view.numberEdit()->text() != QString::number(card) ||
            view.counter()->text() != counter || view.sheets()->currentGrid()->currentIndex().row() != place.row ||
            view.values()->valueCount() != listed)
          ++wrong;
      }
      app.removeEventFilter(&painted);
      std::printf(
          "next card on the card view, %s (%s, values grid: %d rows): mean %.3f ms, median %.3f ms, "
          "max %.3f ms (%d moves from card 1, %.1f paint events a move%s)\n",
          place.name, qPrintable(grid->sheet().row(place.row).name), listed, move.mean(), move.median(), move.max(),
          moves, double(painted.paints) / moves, wrong ? qPrintable(QString(", %1 NOT SHOWN").arg(wrong)) : "");
    }
    if (!prompt.messageTexts().isEmpty())
      std::printf("  messages: %s\n", qPrintable(prompt.messageTexts().join(" | ")));
  }
  session->RemoveDataset(ds.Get());
  return 0;
}
