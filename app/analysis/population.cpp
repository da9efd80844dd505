/*
 * Reads the figures of a population table cell by cell, checks a table for consistency and
 * computes a fresh one from a single total. A lookup turns group, age class and sex into a
 * variable code through PopulationVariable and reads that code in the table's record through
 * Figure; failures on the way come back as 0. The check walks the same codes in ascending triples
 * and compares exactly, which works because both sides have passed through Round3. No state is
 * kept between calls, so the matrix is fetched again each time. PopulationConstants touches no
 * register and only returns values.
 */
#include "analysis/population.h"

#include <cmath>

#include "com/bstr.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "document/register_document.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"

namespace analysis {

namespace {

constexpr int kChildrenTotal = 5;
constexpr int kAdolescents = 23;
constexpr int kAdultsTotal = 26;

// The result of GetMatrix is not looked at: a failure shows as a null pointer, which callers test
// before they use Figure or VariableName, as those two dereference the matrix.
ComPtr<IKSMatrix> PopulationMatrix(IKSDataset* dataset) {
  ComPtr<IKSMatrix> matrix;
  if (dataset) dataset->GetMatrix(RegisterCodes::MATRIX_POPULATION, matrix.Put());
  return matrix;
}

// The value of variable `code` in record `record` as a double: an empty cell
// (or one that is no number) counts 0.
double Figure(IKSMatrix* matrix, int code, int record) {
  ComPtr<IKSVariable> variable;
  if (matrix->GetVariable(code, variable.Put()) != S_OK || !variable) return 0;
  _variant_t value;
  if (FAILED(variable->GetData(record, &value))) return 0;
  if (value.vt == VT_R8) return value.dblVal;
  if (value.vt == VT_EMPTY) return 0;
  _variant_t number;
  if (FAILED(VariantChangeType(&number, &value, 0, VT_R8))) return 0;
  return number.dblVal;
}

// Unlike Figure this accepts a null matrix, and GetPopulationName relies on that. A cell that
// holds no string gives an empty text and is not converted.
QString Text(IKSMatrix* matrix, int code, int record) {
  ComPtr<IKSVariable> variable;
  if (!matrix || matrix->GetVariable(code, variable.Put()) != S_OK || !variable) return {};
  _variant_t value;
  if (FAILED(variable->GetData(record, &value)) || value.vt != VT_BSTR) return {};
  return shell::FromBstr(value.bstrVal);
}

QString VariableName(IKSMatrix* matrix, int code) {
  ComPtr<IKSVariable> variable;
  if (matrix->GetVariable(code, variable.Put()) != S_OK || !variable) return {};
  BSTR name = nullptr;
  variable->GetName(&name);
  QString text = shell::FromBstr(name);
  // The caller owns the BSTR that GetName hands out; freeing is also fine when the name stayed
  // null.
  SysFreeString(name);
  return text;
}

QString Question(const char* pattern, const QString& table) { return QString::fromUtf8(pattern).arg(table); }

}  // namespace

double Round3(double x) {
  const double y = x * 1000;
  double whole = 0;
  const double fraction = std::modf(y, &whole);
  // modf gives the fraction the sign of x, hence fabs. For 2.3457, y is 2345.7, so whole 2345
  // moves to 2346 and the result is 2.346. Keep the multiplication by 0.001: dividing by 1000 can
  // give a different last bit, and results are compared with ==.
  if (std::fabs(fraction) < 0.5) return whole * 0.001;
  return (x < 0 ? whole - 1 : whole + 1) * 0.001;
}

int PopulationVariable(int group, int ageClass, int sex) {
  int total = 0;
  switch (group) {
    case 0:
      total = 2;
      break;
    case 1:
      if (ageClass < 0 || ageClass > 5) return 0;
      // Each age class takes three codes, so children's band 3 starts at 5 + 9 = 14, with men at
      // 15 and women at 16.
      total = kChildrenTotal + 3 * ageClass;
      break;
    case 2:
      total = kAdolescents;
      break;
    case 3:
      if (ageClass < 0 || ageClass > 14) return 0;
      total = kAdultsTotal + 3 * ageClass;
      break;
    default:
      return 0;
  }
  return sex == 1 ? total + 1 : sex == 2 ? total + 2 : total;
}

bool CheckPopulationData(IKSDataset* dataset, int table, QString* message) {
  ComPtr<IKSMatrix> matrix = PopulationMatrix(dataset);
  if (!matrix) return false;
  const QString name = Text(matrix.Get(), RegisterCodes::POP_NAME, table);
  double whole = 0, children = 0, adolescents = 0, adults = 0, rest = 0;
  // The order of k matters: a group's total must come before its bands, because rest starts at
  // that total and each band is subtracted from it.
  for (int k = 2; k <= 68; k += 3) {
    const double t = Round3(Figure(matrix.Get(), k, table));
    const double m = Round3(Figure(matrix.Get(), k + 1, table));
    const double w = Round3(Figure(matrix.Get(), k + 2, table));
    if (t == 0 || m == 0 || w == 0) {
      *message = Question(
          "Демографические данные \"%1\" введены не полностью. Данные для расчетов на 100 тыс. населения "
          "использоваться не будут. Продолжить?",
          name);
      return false;
    }
    // The sum is rounded again, since adding two rounded doubles can miss the rounded total by a
    // last bit.
    if (Round3(m + w) != t) {
      *message = QString::fromUtf8(
                     "В демографических данных \"%1\" в показателе \"%2\" сумма мужчин и женщин не совпадает. "
                     "Данные для расчетов на 100 тыс. населения использоваться не будут. Продолжить?")
                     .arg(name, VariableName(matrix.Get(), k));
      return false;
    }
    switch (k) {
      case 2:
        whole = t;
        break;
      case kChildrenTotal:
        children = rest = t;
        break;
      case kAdolescents:
        adolescents = t;
        // By now bands 8 to 20 have been taken off the children's total, so anything left means
        // that they do not add up. This must be tested before case 26 reuses rest for the adults.
        if (rest != 0) {
          *message = Question(
              "В демографических данных \"%1\" не сходятся суммы по детям. Данные для расчетов на 100 тыс. "
              "населения использоваться не будут. Продолжить?",
              name);
          return false;
        }
        break;
      case kAdultsTotal:
        adults = rest = t;
        break;
      default:
        // Rounding after each step keeps binary noise from piling up, so that a matching group
        // ends at exactly 0.
        rest = Round3(rest - t);
    }
  }
  // The adults' last band, 68, ends the loop, so their remainder can only be tested here.
  if (rest != 0) {
    *message = Question(
        "В демографических данных \"%1\" не сходятся суммы по взрослым. Данные для расчетов на 100 тыс. "
        "населения использоваться не будут. Продолжить?",
        name);
    return false;
  }
  if (Round3(adults + adolescents + children) != whole) {
    *message = Question(
        "В демографических данных \"%1\" не сходятся суммы по возрастным группам с населением всего. Данные "
        "для расчетов на 100 тыс. населения использоваться не будут. Продолжить?",
        name);
    return false;
  }
  return true;
}

bool CheckPopulationData(const shell::RegisterDocument& document, int table, QString* message) {
  return CheckPopulationData(document.dataset(), table, message);
}

double GetPopulation(IKSDataset* dataset, int table, int group, int ageClass, int sex) {
  const int code = PopulationVariable(group, ageClass, sex);
  if (code == 0) return 0;
  ComPtr<IKSMatrix> matrix = PopulationMatrix(dataset);
  if (!matrix) return 0;
  return Figure(matrix.Get(), code, table);
}

double GetPopulation(const shell::RegisterDocument& document, int group, int ageClass, int sex) {
  return GetPopulation(document.dataset(), document.populationRecord(), group, ageClass, sex);
}

QString GetPopulationName(IKSDataset* dataset, int table) {
  ComPtr<IKSMatrix> matrix = PopulationMatrix(dataset);
  return Text(matrix.Get(), RegisterCodes::POP_NAME, table);
}

QString GetPopulationName(const shell::RegisterDocument& document) {
  return GetPopulationName(document.dataset(), document.populationRecord());
}

std::array<double, 71> PopulationConstants(double total) {
  std::array<double, 71> v{};
  const double T = total;
  const double M = Round3(T * kShareMen);
  v[3] = M;
  v[4] = T - M;
  // Stores total, men and women from k on. Women are the difference of the two rounded figures, so
  // the three agree in thousandths. The rounded total is returned so that the caller subtracts
  // what was really stored.
  auto triple = [&v](int k, double a, double b) {
    a = Round3(a);
    b = Round3(b);
    v[k] = a;
    v[k + 1] = b;
    v[k + 2] = Round3(a - b);
    return a;
  };
  const double C = T * kShareChildren;
  const double CB = M * kShareBoys;
  double R = C;
  triple(5, C, CB);
  int k = 8;
  for (const PopulationBand& band : kChildrenBands) {
    // With a total of 100, C is 18.3 and CB 9.36124: the first band stores 0.842, 0.43 and 0.412,
    // and R drops to 17.458.
    R = R - triple(k, C * band.total, CB * band.men);
    k += 3;
  }
  // The last band takes the remainder and with it the rounding differences of the four before it,
  // whose loop left k at 20.
  R = R - triple(20, R, CB * kShareLastBoys);
  const double D = T * kShareAdolescents;
  const double DB = M * kShareAdolescentBoys;
  triple(23, D, DB);
  const double AD = T - C - D;
  const double AM = M - CB - DB;
  R = AD;
  triple(26, AD, AM);
  k = 29;
  // Thirteen bands from 29 on bring k to 68, the triple filled from the remainder below. Another
  // band in the table would overwrite it.
  for (const PopulationBand& band : kAdultBands) {
    R = R - triple(k, AD * band.total, AM * band.men);
    k += 3;
  }
  triple(68, R, AM * kShareLastMen);
  return v;
}

}  // namespace analysis
