// territory_bench: times building the country-wide dictionaries dataset from
// the CSV files, and brindle's reduction of it to two federal subjects
// (restrict, refill, reduce and save). Run by hand:
//
//   build/bin/territory_bench [runs]
//
// Target: each under 1 s.
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

#include "country_helpers.h"
#include "region_setup.h"
#include "toolkit/prompt_service.h"

// Each run goes through one chain: build the country file in a temporary directory, load it into a
// fresh RegionSetup, restrict it to the subjects picked by name, and configure the result into a
// second file. Every step works on what the one before it left, so their order is fixed. One timer
// is restarted before each timed step, and a failed load, restrict or configure ends the program
// with exit code 1.
int main(int argc, char** argv) {
  // Qt picks its platform plugin when the QApplication is constructed, so this must come first;
  // offscreen needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  QTemporaryDir dir;
  const std::string country = dir.filePath("BasicHelpers.ks").toStdString();
  for (int run = 1; run <= runs; ++run) {
    QElapsedTimer t;
    t.start();
    territory::BuildCountryHelpers(TERRITORY_DIR "/okato_detail.csv", TERRITORY_DIR "/packings.csv", country);
    const qint64 build = t.elapsed();

    // Declared before setup, which is constructed with it, so it is also destroyed after it.
    toolkit::ScriptedPrompt prompt;
    brindle::RegionSetup setup(prompt);
    t.restart();
    if (!setup.load(QString::fromStdString(country))) return 1;
    const qint64 load = t.elapsed();
    std::vector<com::LONG> codes;
    for (const brindle::ListItem& i : setup.list(brindle::ListKind::Subjects))
      if (i.text == "Алтайский край" || i.text == "Краснодарский край") codes.push_back(i.code);
    // Restarting here leaves the search for the two codes out of the restrict figure.
    t.restart();
    if (!setup.restrict(brindle::ListKind::Subjects, codes)) return 1;
    const qint64 restrict = t.elapsed();
    const com::LONG kept = setup.recordsInCurrent();
    t.restart();
    if (!setup.configure(dir.filePath("Helpers.ks"))) return 1;
    const qint64 reduce = t.elapsed();
    std::printf("run %d: build %lld ms; brindle load %lld ms, restrict+refill %lld ms, reduce+save %lld ms "
                "(%d records kept)\n",
                run, static_cast<long long>(build), static_cast<long long>(load), static_cast<long long>(restrict),
                static_cast<long long>(reduce), static_cast<int>(kept));
  }
  return 0;
}
