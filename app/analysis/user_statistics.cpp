/*
 * Fills the user-defined statistics of a report's cells while the report raises its events. A
 * connection object attaches a sink to the report's connection point and detaches it when
 * destroyed; the sink takes the cell out of the event's arguments and passes it to the formula
 * selected by its type. The formulas read the cell's count, mean and keys and write the result
 * back into the same cell, so they keep no state between cells. The rate also needs population
 * figures, which it gets through a lookup function given to the sink before it is attached.
 */
#include "analysis/user_statistics.h"

#include <cmath>

#include "analysis/population.h"
#include "com/com_error.h"
#include "com/variant.h"
#include "document/register_document.h"
#include "ks_client/errors.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_events.h"
#include "ks_interfaces/ks_guids.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_report.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"

namespace analysis {

namespace RC = RegisterCodes;

namespace {

double Statistic(IKSReportsCell* cell, com::LONG statistic) {
  double value = 0;
  cell->GetStatistic(statistic, &value);
  return value;
}

// Key element `index` of the cell as a number: VT_I4 as it is, anything
// else converted (an empty, total or missing key gives 0). A key that is no
// number raises the conversion's failure.
com::LONG Key(IKSReportsCell* cell, com::LONG index, com::LONG* flag) {
  *flag = 0;
  _variant_t key;
  cell->GetKey(index, flag, &key);
  if (key.vt == VT_I4) return key.lVal;
  _variant_t number;
  const HRESULT hr = VariantChangeType(&number, &key, 0, VT_I4);
  if (FAILED(hr)) COM_THROW(hr);
  return number.lVal;
}

// The code of the matrix that variable `index` of the cell belongs to.
com::LONG MatrixOf(IKSReportsCell* cell, com::LONG index) {
  // A variable or matrix that cannot be had gives 0, the value the caller also uses for codes it
  // does not look up.
  ComPtr<IKSVariable> variable;
  if (FAILED(cell->GetVariable(index, variable.Put())) || !variable) return 0;
  ComPtr<IKSMatrix> matrix;
  if (FAILED(variable->GetParent(matrix.Put())) || !matrix) return 0;
  com::LONG code = 0;
  matrix->GetCode(&code);
  return code;
}

// Multipliers from units of insulin to packings, each one over the units in a packing. For
// thousands of packings the divisor is 1000 times larger: a 500-unit vial has 1 / 500000 =
// 0.000002.
struct PackingFactors {
  double empty;  // the header of the records without a packing
  double code1;  // 3.0 ml cartridge
  double code2;  // 500-unit vial
  double other;  // 1000-unit vial and the rest
};

// The yearly need is count * mean dose * 365. A count of 10 at 40 units gives 146000 units; with
// the cartridge factor 1/300000 that is 0.48667, stored as 0.487. A zero mean leaves STAT_USER1
// unset.
void InsulinNeed(IKSReportsCell* cell, com::LONG packingIndex, const PackingFactors& factors) {
  const double dose = Statistic(cell, STAT_AVER);  // mean daily dose in units
  if (dose == 0) return;
  const double need = Statistic(cell, STAT_COUNT) * dose * 365;
  com::LONG flag = 0;
  const com::LONG packing = Key(cell, packingIndex, &flag);
  // The flag is tested first because an empty key and a total both read as 0; a total falls
  // through to the last factor.
  const double factor = flag == RF_EMPTY                           ? factors.empty
                        : packing == RC::INSULIN_PACKING_CARTRIDGE ? factors.code1
                        : packing == RC::INSULIN_PACKING_VIAL_500  ? factors.code2
                                                                   : factors.other;
  cell->SetStatistic(STAT_USER1, CeilToThousandths(need * factor));
}

}  // namespace

// The lookup holds the document by reference, so the document must outlive every sink that was
// given it.
PopulationLookup PopulationOf(const shell::RegisterDocument& document) {
  return [&document](int group, int ageClass, int sex) { return GetPopulation(document, group, ageClass, sex); };
}

// Rounds away from zero to three decimals: 0.4861 becomes 486.1, then 487, then 0.487. An exact
// thousandth stays as it is.
double CeilToThousandths(double x) {
  double whole = 0;
  const double fraction = std::modf(x * 1000, &whole);
  if (fraction == 0) return whole * 0.001;
  return (whole < 0 ? whole - 1 : whole + 1) * 0.001;
}

void RatePer100000(IKSReportsCell* cell, const PopulationLookup& population) {
  if (!population) return;
  com::LONG n = 0;
  cell->GetVariablesCount(&n);
  // Zero means no restriction by that feature; a key that is not flagged RF_NUMBER leaves it so.
  int group = 0, ageClass = 0, sex = 0;
  // The children's groups of 2.19 reach to 17 years: a key of 2.19 that is
  // no group (its total) counts the adolescents as well, wherever 2.19
  // stands among the cell's variables.
  bool withAdolescents = false;
  double people = 0;
  if (n == 0) {
    people = population(0, 0, 0);
  } else {
    for (com::LONG i = 1; i <= n; ++i) {
      com::LONG code = 0;
      cell->GetVariablesCode(i, &code);
      // The code alone does not identify a variable, so the branches below also compare its
      // matrix. The matrix is fetched for these four codes only.
      const com::LONG matrix = (code == RC::DYN_AGE_GROUPS || code == RC::DYN_AGE_GROUPS_CHILDREN ||
                                code == RC::DYN_AGE_GROUPS_ADULTS || code == RC::PAT_SEX)
                                   ? MatrixOf(cell, i)
                                   : 0;
      com::LONG flag = 0;
      if (matrix == RC::MATRIX_DYNAMICS && code == RC::DYN_AGE_GROUPS) {
        const com::LONG key = Key(cell, i, &flag);
        if (flag == RF_NUMBER) group = key;
      } else if (matrix == RC::MATRIX_DYNAMICS && code == RC::DYN_AGE_GROUPS_CHILDREN) {
        // Set before the key is read, so that a total of this variable still stays within its
        // group.
        group = 1;
        const com::LONG key = Key(cell, i, &flag);
        if (flag == RF_NUMBER) ageClass = key;
        else withAdolescents = true;
      } else if (matrix == RC::MATRIX_DYNAMICS && code == RC::DYN_AGE_GROUPS_ADULTS) {
        group = 3;
        const com::LONG key = Key(cell, i, &flag);
        if (flag == RF_NUMBER) ageClass = key;
      } else if (matrix == RC::MATRIX_PATIENTS && code == RC::PAT_SEX) {
        const com::LONG key = Key(cell, i, &flag);
        if (flag == RF_NUMBER) sex = key;
      }
    }
    if (group == 1 && ageClass == 6) {
      people = population(2, 0, sex);  // the adolescents' class of 2.19
    } else if (group == 1 && ageClass == 0) {
      // Group 1 chosen through DYN_AGE_GROUPS counts that group alone; group 2 is added only for a
      // total of the children's variable.
      people = population(1, 0, sex);
      if (withAdolescents) people += population(2, 0, sex);
    } else {
      people = population(group, ageClass, sex);
    }
  }
  const double count = Statistic(cell, STAT_COUNT);
  // Without people or cases the statistic stays unset, which also avoids dividing by zero.
  if (people > 0 && count != 0) cell->SetStatistic(STAT_USER1, count / people * 100);
}

void InsulinNeedThousands(IKSReportsCell* cell) {
  // The packing must be the cell's second key here, and the third in the variant that counts
  // packs.
  InsulinNeed(cell, 2, {0.000001, 1.0 / 300000, 0.000002, 0.000001});
}

// Here 1500 units make one pack, so 146000 units give 97.334 packs.
void InsulinNeedPacks(IKSReportsCell* cell) { InsulinNeed(cell, 3, {0.001, 1.0 / 1500, 0.002, 0.001}); }

void TabletNeedThousands(IKSReportsCell* cell) {
  const double dose = Statistic(cell, STAT_AVER);  // mean daily dose in tablets
  if (dose == 0) return;
  const double need = Statistic(cell, STAT_COUNT) * dose * 365;
  com::LONG flag = 0;
  const com::LONG pack = Key(cell, 2, &flag);
  double factor = 1.0 / 60000;  // packs of 60, also for the empty header
  if (flag != RF_EMPTY) {
    switch (pack) {
      // Sizes not listed, and the 0 of a total, keep the divisor for packs of 60, so the key never
      // divides by zero. For 7300 tablets a year, packs of 30 give 7300 / 30000, stored as 0.244.
      case 10: case 20: case 30: case 40: case 50: case 70: case 80: case 90: case 100: case 120: case 160:
        factor = 1.0 / (1000.0 * pack);
        break;
      default:
        break;
    }
  }
  cell->SetStatistic(STAT_USER1, CeilToThousandths(need * factor));
}

void SelfControlNeed(IKSReportsCell* cell) {
  const double count = Statistic(cell, STAT_COUNT);
  cell->SetStatistic(STAT_USER2, count * 4);  // HbA1 determinations a year
  com::LONG flag = 0;
  const com::LONG type = Key(cell, 1, &flag);
  // A count of 100 gives 742 for type 1 and 636 for type 2; any other key, a total included, gives
  // the count itself. Nothing is rounded here.
  const double strips = type == 1 ? count * 371 * 0.02 : type == 2 ? count * 318 * 0.02 : count;
  cell->SetStatistic(STAT_USER1, strips);
}

HRESULT UserStatisticsSink::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Not IDispatch: the sink serves this one event interface.
  if (riid != IID_IUnknown && riid != DIID__IKSReportEvents) return E_NOINTERFACE;
  *ppv = static_cast<IDispatch*>(this);
  AddRef();
  return S_OK;
}

com::ULONG UserStatisticsSink::Release() {
  // The count is kept in a local because the members are gone after the delete.
  const com::ULONG r = --refs_;
  if (r == 0) delete this;
  return r;
}

HRESULT UserStatisticsSink::Invoke(com::DISPID dispIdMember, const DISPPARAMS* pDispParams, VARIANT*) {
  if (type_ <= USER_STAT_NONE || dispIdMember != DISPID_UserStatistic) return S_OK;
  if (!pDispParams || pDispParams->cArgs < 1 || !pDispParams->rgvarg) COM_THROW(DISP_E_BADPARAMCOUNT);
  // Automation passes arguments in reverse order, so the event's first argument is the last
  // element.
  const VARIANT& argument = pDispParams->rgvarg[pDispParams->cArgs - 1];
  IUnknown* object = argument.vt == VT_DISPATCH  ? argument.pdispVal
                     : argument.vt == VT_UNKNOWN ? argument.punkVal
                                                 : nullptr;
  if (!object) COM_THROW(DISP_E_TYPEMISMATCH);
  // The smart pointer releases the cell even when a formula raises an error.
  ComPtr<IKSReportsCell> cell;
  COM_CHECK(object->QueryInterface(IID_IKSReportsCell, reinterpret_cast<void**>(cell.Put())));
  switch (type_) {
    case USER_STAT_RATE:
      RatePer100000(cell.Get(), population_);
      break;
    case USER_STAT_INSULIN_THOUSANDS:
      InsulinNeedThousands(cell.Get());
      break;
    case USER_STAT_TABLETS:
      TabletNeedThousands(cell.Get());
      break;
    case USER_STAT_SELF_CONTROL:
      SelfControlNeed(cell.Get());
      break;
    case USER_STAT_INSULIN_PACKS:
      InsulinNeedPacks(cell.Get());
      break;
    default:
      break;
  }
  return S_OK;
}

UserStatisticsConnection::UserStatisticsConnection(IKSReport* report, int type, PopulationLookup population) {
  if (!report) ks_client::Raise(E_POINTER, u"report");
  ComPtr<IConnectionPointContainer> container;
  KS_CHECK(report->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container.Put())));
  KS_CHECK(container->FindConnectionPoint(DIID__IKSReportEvents, point_.Put()));
  ComPtr<UserStatisticsSink> sink(new UserStatisticsSink);
  // Type and population are set before Advise, since events may arrive as soon as the sink is
  // attached. Afterwards the connection point's own reference keeps the sink alive.
  sink->SetType(type);
  sink->SetPopulation(std::move(population));
  KS_CHECK(point_->Advise(static_cast<IDispatch*>(sink.Get()), &cookie_));
}

UserStatisticsConnection::~UserStatisticsConnection() {
  if (point_ && cookie_ != 0) point_->Unadvise(cookie_);
}

}  // namespace analysis
