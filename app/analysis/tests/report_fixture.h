// What the tests of the standard reports and of the population, user
// statistics and demography share: a generated register with
// its population table, fakes of the demography's population check and of
// the user statistics, and the page read back by html5lib.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QTest>
#include <cstring>
#include <memory>

#include "analysis/std_report.h"
#include "com/unknown.h"
#include "ks_interfaces/ks_interfaces.h"

// Exact comparison of doubles (QCOMPARE compares them fuzzily).
#define EXACT(actual, expected)                                                                                \
  do {                                                                                                         \
    const double a_ = (actual), e_ = (expected);                                                               \
    if (std::memcmp(&a_, &e_, sizeof a_) != 0)                                                                 \
      QFAIL(qPrintable(QString("%1: %2 instead of %3").arg(#actual).arg(a_, 0, 'g', 17).arg(e_, 0, 'g', 17))); \
  } while (0)

namespace reporttest {

// Variable `code` of matrix `matrix` of the dataset; null when there is none.
inline ComPtr<IKSVariable> Var(IKSDataset* ds, LONG matrix, LONG code) {
  ComPtr<IKSMatrix> m;
  ds->GetMatrix(matrix, m.Put());
  ComPtr<IKSVariable> v;
  if (m) m->GetVariable(code, v.Put());
  return v;
}

// A generated standard register of `cards` cards (seeded) with the
// population table 1 of matrix 100 filled with consistent figures, in a
// session of its own; saved to `path` when it is not empty.
struct GeneratedRegister {
  ComPtr<IKSSession> session;
  ComPtr<IKSDataset> dataset;
};
GeneratedRegister MakeRegister(long cards, unsigned seed, const QString& path);

// The population check answers `ok`, with `question` when it fails.
class FakePopulation : public analysis::PopulationData {
 public:
  bool ok = true;
  QString question = QStringLiteral("Продолжить?");
  QString name = QStringLiteral("Вся база данных");
  int checks = 0;
  bool checkPopulationData(QString* message) override {
    ++checks;
    if (!ok) *message = question;
    return ok;
  }
  QString populationName() override { return name; }
};

// User statistics from a simple rule: USER1 = 2 x count + 0.5, USER2 =
// 4 x count; with failAt > 0 the receiver raises E_FAIL on that cell.
class FakeUserStatistics : public analysis::UserStatistics {
 public:
  std::unique_ptr<analysis::UserStatisticsBinding> bind(IKSReport* report, int type) override;
  std::vector<int> types;  // the type of every binding, in order
  int failAt = 0;
  int cells = 0;
};

// The contexts in the current combination of a matrix, as "code:flags".
QString CurrentContexts(IKSDataset* dataset, long matrix);
// The names of all contexts of a matrix, joined by "|".
QString ContextNames(IKSDataset* dataset, long matrix);

// Writes the page of `body` and reads its tables with html5lib
// (report_grids.py); an empty object, after a warning, when that fails.
QJsonObject ReadGrids(const QString& body, const QString& path);

}  // namespace reporttest
