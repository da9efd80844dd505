#include "register_fill.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "com/bstr.h"
#include "com/oledate.h"
#include "com/variant.h"
#include "ks_client/errors.h"
#include "ks_client/objects.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "text/text.h"

using namespace RegisterCodes;

namespace registergen {

ComPtr<IKSDataset> NewDataset(IKSSession* session) {
  ComPtr<IKSDataset> d;
  KS_CHECK_OK(session->AddDataset(nullptr, d.Put()));
  return d;
}

namespace {

using ks_client::Matrix;
using ks_client::RecordCount;
using ks_client::Variable;




// The codes of a dictionary in ascending order.
std::vector<LONG> Codes(IKSVariable* v) {
  std::vector<LONG> codes;
  for (const ks_client::ValueItem& item : ks_client::ListValues(v)) codes.push_back(item.code);
  return codes;
}

// A stored long (a dictionary code), 0 for an empty cell.
LONG LongAt(IKSVariable* v, LONG record) {
  _variant_t data;
  KS_CHECK_OK(v->GetData(record, data.GetAddress()));
  if (data.vt == VT_EMPTY) return 0;
  data.ChangeType(VT_I4);
  return data.lVal;
}

// --- Dates: whole OLE days ------------------------------------------------------

double Day(int y, int m, int d) {
  DateParts p;
  p.year = y;
  p.month = m;
  p.day = d;
  DATE out = 0;
  if (!DateFromParts(p, &out)) throw std::logic_error("bad calendar date");
  return out;
}

int YearOf(double day) {
  DateParts p;
  if (!PartsFromDate(day, &p)) throw std::logic_error("bad date");
  return p.year;
}

// --- Seeded draws ---------------------------------------------------------------

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  // A whole number in [lo, hi]; an empty range is a fault of the caller.
  int Int(int lo, int hi) {
    if (lo > hi) throw std::logic_error("empty range of a draw");
    return std::uniform_int_distribution<int>(lo, hi)(engine_);
  }
  double Real() { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_); }
  bool Chance(double p) { return Real() < p; }
  double Normal(double mean, double sd, double lo, double hi) {
    return std::clamp(std::normal_distribution<double>(mean, sd)(engine_), lo, hi);
  }
  double LogNormal(double median, double sigma, double lo, double hi) {
    return std::clamp(median * std::exp(std::normal_distribution<double>(0.0, sigma)(engine_)), lo, hi);
  }
  // Years until an event of mean `mean` years, whole.
  int Exponential(double mean) { return static_cast<int>(std::exponential_distribution<double>(1.0 / mean)(engine_)); }
  // A day in [lo, hi] (whole OLE days).
  double DayIn(double lo, double hi) { return lo + Int(0, static_cast<int>(hi - lo)); }
  // One of the choices by weight.
  template <class T>
  T Weighted(std::initializer_list<std::pair<T, double>> choices) {
    double total = 0;
    for (const auto& c : choices) total += c.second;
    double x = Real() * total;
    for (const auto& c : choices) {
      if (x < c.second) return c.first;
      x -= c.second;
    }
    return (choices.end() - 1)->first;
  }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    if (v.empty()) throw std::logic_error("pick from an empty list");
    return v[static_cast<std::size_t>(Int(0, static_cast<int>(v.size()) - 1))];
  }

 private:
  std::mt19937_64 engine_;
};

double Round(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

// --- Vector entries through the unique-record path ------------------------------

// The vector matrix of one vector variable of the yearly records.
class Entries {
 public:
  Entries(IKSMatrix* years, LONG linkCode) : link_(Variable(years, linkCode)) {
    KS_CHECK_OK(link_->GetVectorMatrix(matrix_.Put()));
  }
  IKSMatrix* matrix() const { return matrix_.Get(); }
  IKSVariable* link() const { return link_.Get(); }

  // One entry being prepared in a detached record.
  class Entry {
   public:
    explicit Entry(const Entries& owner) : owner_(owner) { KS_CHECK_OK(owner.matrix_->CreateRecord(record_.Put())); }
    Entry& Set(LONG code, const _variant_t& value) {
      if (value.vt != VT_EMPTY) KS_CHECK_OK(record_->SetData(code, value));
      return *this;
    }
    Entry& Set(LONG code, LONG value) { return value ? Set(code, _variant_t(value)) : *this; }
    Entry& Set(LONG code, double value) { return Set(code, _variant_t(value)); }
    Entry& Date(double day) { return Set(ENTRY_DATE, _variant_t::Date(day)); }
    // One more value of a multiple-choice cell.
    Entry& Add(LONG code, LONG value) {
      KS_CHECK_OK(record_->AddData(code, _variant_t(value)));
      return *this;
    }
    // Links the entry to yearly record `yearly`: an equal record already in
    // the matrix is shared, a new one is appended.
    void LinkTo(LONG yearly) { KS_CHECK_OK(owner_.link_->SetVectorRecord(yearly, record_.Get())); }

   private:
    const Entries& owner_;
    ComPtr<IKSRecord> record_;
  };
  Entry New() const { return Entry(*this); }

 private:
  ComPtr<IKSVariable> link_;
  ComPtr<IKSMatrix> matrix_;
};

// A valid drug: the type, name and packing of a fixed combination record.
struct Drug {
  LONG type = 0, name = 0, packing = 0;
};

// The fixed combination records of matrix 14 or 15 (records that no yearly
// record refers to yet: the generator reads them before filling).
std::vector<Drug> Combinations(IKSMatrix* m) {
  ComPtr<IKSVariable> type = Variable(m, DRUG_TYPE), name = Variable(m, DRUG_NAME), packing = Variable(m, DRUG_PACKING);
  std::vector<Drug> out;
  for (LONG r = 1, n = RecordCount(m); r <= n; ++r) {
    Drug d{LongAt(type, r), LongAt(name, r), LongAt(packing, r)};
    if (d.type && d.name) out.push_back(d);
  }
  return out;
}

// --- The patient model ------------------------------------------------------------

// Kinds of complication (matrix 13 variable 2).
enum Kind : LONG {
  kComa = 1,
  kGrowthDelay = 2,
  kCheiropathy = 3,
  kCataract = 4,
  kRetinopathy = 5,
  kNephropathy = 6,
  kSensoryNeuropathy = 7,
  kAutonomicNeuropathy = 8,
  kMacroangiopathy = 9,
  kFoot = 10,
  kAngina = 11,
  kInfarction = 12,
  kStroke = 13,
  kHypertension = 14,
};
constexpr int kKinds = 14;

// Stages of complication (matrix 13 variable 3) that the generator uses.
enum Stage : LONG {
  kNoStage = 0,
  kKetoacidotic = 3,
  kHyperosmolar = 4,
  kLactic = 5,
  kCataractBlindness = 6,
  kNonProliferative = 7,
  kPreProliferative = 8,
  kProliferative = 9,
  kRetinopathyBlindness = 10,
  kFootIschaemic = 13,
  kFootNeuropathic = 14,
  kFootMixed = 15,
  kFootWithoutUlcer = 16,
  kFootUlcer = 17,
  kAmputationFoot = 18,
  kAmputationShin = 19,
  kAnginaExertion = 20,
  kAnginaRest = 21,
  kInfarctionRepeated = 22,
  kStrokeTransient = 23,
  kStrokeMotor = 24,
  kInfarctionYes = 25,
  kMicroalbuminuria = 26,
  kProteinuria = 27,
  kRenalFailure = 28,
  kDialysis = 29,
  kTransplant = 30,
};

// Stages that the indicators count apart from their kind: their year is the
// year the stage was reached; other stages carry the year of the kind.
bool OwnYear(LONG stage) {
  switch (stage) {
    case kCataractBlindness:
    case kRetinopathyBlindness:
    case kAmputationFoot:
    case kAmputationShin:
    case kTransplant:
    case kInfarctionRepeated:
      return true;
    default:
      return false;
  }
}

// Kinds found only in adults (the children's grouping of complications has
// none of them).
bool AdultOnly(LONG kind) {
  return kind == kMacroangiopathy || kind == kAngina || kind == kInfarction || kind == kStroke || kind == kHypertension;
}

// The oldest age at which "delay of physical development" may be entered.
constexpr int kGrowthDelayMaxAge = 16;

struct ComplicationState {
  bool present = false;
  LONG stage = kNoStage;
  int kindYear = 0, stageYear = 0;
  int Year() const { return OwnYear(stage) ? stageYear : kindYear; }
};

struct Disability {
  LONG group = 0;  // 0: none; 2 childhood; 3, 4, 5 first to third group
  int yearSet = 0;
  std::vector<LONG> causes;
};

// The therapy of one card: insulins and tablets with their daily doses.
struct Prescription {
  Drug drug;
  double dose = 0;
};

enum class End { kNone, kDeath, kMoved, kNormalised };
// Deregistration reasons besides death ("Смена места жительства",
// "Нормализация углеводного обмена").
constexpr LONG kReasonMoved = 2;
constexpr LONG kReasonNormalised = 4;

class CardGenerator {
 public:
  CardGenerator(IKSDataset* d, Rng& rnd)
      : rnd_(rnd), cards_(Matrix(d, MATRIX_PATIENTS)), years_(Matrix(d, MATRIX_DYNAMICS)) {
    for (LONG code : {PAT_SEX, PAT_BIRTH_DATE, PAT_REGISTRATION_DATE, PAT_REGISTER_NUMBER, PAT_FEDERAL_SUBJECT,
                      PAT_SETTLEMENT, PAT_DISTRICT, PAT_DIAGNOSIS_YEAR, PAT_INSULIN_START_YEAR, PAT_DEREGISTRATION_DATE,
                      PAT_DEREGISTRATION_REASON, PAT_DEATH_DATE, PAT_DEATH_CAUSE, PAT_DEATH_CONTRIBUTING,
                      PAT_DEATH_INFO_SOURCE, PAT_DYNAMICS, PAT_BENEFIT_CATEGORY})
      card_[code] = Variable(cards_, code);
    year_ = Variable(years_, DYN_YEAR);
    subjects_ = Codes(card_[PAT_FEDERAL_SUBJECT]);
    settlements_ = Codes(card_[PAT_SETTLEMENT]);
    districts_ = Codes(card_[PAT_DISTRICT]);
    if (subjects_.empty() || settlements_.empty() || districts_.empty())
      throw std::runtime_error("the territorial dictionaries of the register are empty");
    insulinDrugs_ = Combinations(insulins_.matrix());
    tabletDrugs_ = Combinations(tablets_.matrix());
    if (insulinDrugs_.empty() || tabletDrugs_.empty())
      throw std::runtime_error("the register lacks the fixed drug combination records");
  }

  void Generate();

 private:
  // --- One card's story ---
  void DrawPerson();
  void DrawObservation();
  void StartInsulin(int year);
  void StartTablets(int year);
  void ChangeDoses();
  void Progress(int year);
  void UpdateDisability(int year, const std::vector<LONG>& newSevere);
  bool EndsIn(int year);
  void WriteCard(LONG index);
  void WriteYear(LONG card, int year);
  void WriteLab(LONG yearly, double day, int age);

  double Onset(LONG kind, int age, int duration) const;
  int Age(int year) const { return year - birthYear_; }
  LONG TypeIn(int year) const { return type2From_ && year >= type2From_ ? DIABETES_TYPE_2 : type_; }

  Rng& rnd_;
  ComPtr<IKSMatrix> cards_, years_;
  std::map<LONG, ComPtr<IKSVariable>> card_;
  ComPtr<IKSVariable> year_;
  Entries types_{years_, DYN_DISEASE_TYPE}, complications_{years_, DYN_COMPLICATIONS}, labs_{years_, DYN_LAB},
      insulins_{years_, DYN_INSULINS}, tablets_{years_, DYN_TABLETS}, disability_{years_, DYN_DISABILITY},
      pregnancy_{years_, DYN_PREGNANCY};
  std::vector<LONG> subjects_, settlements_, districts_;
  std::vector<Drug> insulinDrugs_, tabletDrugs_;

  // The card being generated.
  LONG type_ = 0;      // type at diagnosis
  int type2From_ = 0;  // impaired tolerance that became type 2 in this year
  LONG sex_ = 0;
  int birthYear_ = 0, diagYear_ = 0, firstYear_ = 0, lastYear_ = 0, insulinStart_ = 0;
  double birth_ = 0, registration_ = 0, endDay_ = 0;
  End end_ = End::kNone;
  double hba1c_ = 0;  // the card's usual compensation
  std::array<ComplicationState, kKinds + 1> complicationState_{};
  LONG comaStage_ = kNoStage;  // a coma in the current year
  // The year of the first coma of each stage: a repeated coma keeps it (the
  // card entry takes one year per kind and stage).
  std::map<LONG, int> comaFirstYear_;
  Disability disabilityState_;
  std::vector<Prescription> insulinTherapy_, tabletTherapy_;
};

// --- Drawing the person -------------------------------------------------------------

void CardGenerator::DrawPerson() {
  type_ = rnd_.Weighted<LONG>(
      {{DIABETES_TYPE_1, 8}, {DIABETES_TYPE_2, 85}, {DIABETES_PREGNANCY, 1}, {DIABETES_IGT, 4}, {DIABETES_OTHER, 2}});
  sex_ = type_ == DIABETES_PREGNANCY ? SEX_FEMALE
         : type_ == DIABETES_TYPE_2  ? rnd_.Weighted<LONG>({{SEX_MALE, 40}, {SEX_FEMALE, 60}})
                                     : rnd_.Weighted<LONG>({{SEX_MALE, 52}, {SEX_FEMALE, 48}});
  // Age at onset (the diagnosis year less the birth year) and the years
  // since the diagnosis at the last observation year.
  int onset = 0, duration = 0;
  switch (type_) {
    case DIABETES_TYPE_1:
      // Mostly in childhood and youth, with a peak before puberty.
      onset = rnd_.Chance(0.6) ? static_cast<int>(std::lround(rnd_.Normal(10, 4, 1, 17))) : rnd_.Int(18, 40);
      duration = std::min(rnd_.Exponential(13), 80 - onset);
      break;
    case DIABETES_TYPE_2:
      // After 40 as a rule; onset in youth is rare and never in a child.
      onset = rnd_.Chance(0.015) ? rnd_.Int(15, 29) : static_cast<int>(std::lround(rnd_.Normal(55, 10, 30, 85)));
      duration = std::min(rnd_.Exponential(10), 95 - onset);
      break;
    case DIABETES_PREGNANCY:
      // Women of child-bearing age, diagnosed within the observation window.
      onset = static_cast<int>(std::lround(rnd_.Normal(31, 5, 18, 44)));
      duration = rnd_.Int(0, kMaxObservedYears - 1);
      break;
    case DIABETES_IGT:
      onset = static_cast<int>(std::lround(rnd_.Normal(50, 11, 20, 85)));
      duration = std::min(rnd_.Exponential(5), 95 - onset);
      break;
    default:
      onset = rnd_.Int(15, 70);
      duration = std::min(rnd_.Exponential(8), 90 - onset);
      break;
  }
  duration = std::max(duration, 0);
  diagYear_ = kLastYear - duration;
  birthYear_ = diagYear_ - onset;
  birth_ = rnd_.DayIn(Day(birthYear_, 1, 1), Day(birthYear_, 12, 31));
  // The card's usual HbA1c (%): compensation by type, worse in children.
  const bool childOnset = onset < 18;
  switch (type_) {
    case DIABETES_TYPE_1:
      hba1c_ = childOnset ? rnd_.Normal(8.8, 1.5, 5.8, 14) : rnd_.Normal(8.2, 1.3, 5.6, 13.5);
      break;
    case DIABETES_TYPE_2:
      hba1c_ = rnd_.Normal(7.6, 1.3, 5.5, 13);
      break;
    case DIABETES_PREGNANCY:
      hba1c_ = rnd_.Normal(5.9, 0.4, 5.0, 7.5);
      break;
    case DIABETES_IGT:
      hba1c_ = rnd_.Normal(5.9, 0.3, 5.2, 6.4);
      break;
    default:
      hba1c_ = rnd_.Normal(7.3, 1.2, 5.5, 12);
      break;
  }
}

// The observed years: from the start of the register's observation
// (kMaxObservedYears before the end) or the diagnosis, whichever is later;
// a sixth of the cards are registered later (moved into the region, found
// late). Registration falls in the first observed year.
void CardGenerator::DrawObservation() {
  firstYear_ = std::max(kLastYear - kMaxObservedYears + 1, diagYear_);
  // A diabetes of pregnancy is registered in the year it is found.
  if (type_ != DIABETES_PREGNANCY && rnd_.Chance(1.0 / 6)) firstYear_ = rnd_.Int(firstYear_, kLastYear);
  const double lo = Day(firstYear_, 1, 1);
  const double hi = Day(firstYear_, 11, 30);
  registration_ = rnd_.DayIn(std::max(lo, birth_ + 1), hi);
}

// --- Year by year ------------------------------------------------------------------

// The yearly chance that complication `kind` appears.
double CardGenerator::Onset(LONG kind, int age, int duration) const {
  const LONG type = TypeIn(diagYear_ + duration);
  if (type == DIABETES_PREGNANCY) return 0;
  const bool t1 = type == DIABETES_TYPE_1, adult = age >= 18, igt = type == DIABETES_IGT;
  const double atDiagnosis = duration == 0 ? 1.0 : 0.0;
  const bool neuropathy = complicationState_[kSensoryNeuropathy].present;
  if (AdultOnly(kind) && !adult) return 0;
  switch (kind) {
    case kGrowthDelay:
      return t1 && age <= 14 && duration >= 2 ? 0.02 : 0;
    case kCheiropathy:
      return t1 && duration >= 5 ? 0.01 : 0.001;
    case kCataract:
      return igt ? 0 : age >= 50 ? 0.012 : (t1 && duration >= 10 ? 0.006 : 0.001);
    case kRetinopathy:
      if (igt) return 0;
      return t1 ? (duration < 5 ? 0.004 : 0.05) : 0.03 + 0.08 * atDiagnosis;
    case kNephropathy:
      if (igt) return 0;
      return t1 ? (duration < 5 ? 0.003 : 0.03) : 0.022 + 0.06 * atDiagnosis;
    case kSensoryNeuropathy:
      if (igt) return 0.01;
      return t1 ? (duration < 5 ? 0.01 : 0.04) : 0.04 + 0.12 * atDiagnosis;
    case kAutonomicNeuropathy:
      return igt ? 0 : (t1 && duration < 5 ? 0.002 : 0.012);
    case kMacroangiopathy:
      if (!adult) return 0;
      return age >= 50 ? 0.02 : (t1 && duration >= 15 ? 0.01 : 0.002);
    case kFoot:
      return igt ? 0 : neuropathy || complicationState_[kMacroangiopathy].present ? 0.02 : 0.001;
    case kAngina:
      if (!adult) return 0;
      return age >= 45 ? 0.02 : 0.002;
    case kInfarction:
      if (!adult) return 0;
      return age >= 45 ? (complicationState_[kAngina].present ? 0.02 : 0.008) : 0.001;
    case kStroke:
      if (!adult) return 0;
      return age >= 50 ? 0.008 : 0.001;
    case kHypertension:
      if (!adult) return 0;
      if (t1) return duration >= 10 ? 0.02 : 0.005;
      return 0.05 + 0.45 * atDiagnosis;
    default:
      return 0;
  }
}

// Onset and progression of the complications in `year`.
void CardGenerator::Progress(int year) {
  const int age = Age(year), duration = year - diagYear_;
  const LONG type = TypeIn(year);
  // An acute coma is an event of its year only.
  comaStage_ = kNoStage;
  const double coma = type == DIABETES_TYPE_1   ? (age < 18 ? 0.03 : 0.015)
                      : type == DIABETES_TYPE_2 ? (age >= 65 ? 0.004 : 0.002)
                      : type == DIABETES_OTHER  ? 0.004
                                                : 0;
  if (rnd_.Chance(coma)) {
    comaStage_ = type == DIABETES_TYPE_1
                     ? rnd_.Weighted<LONG>({{kKetoacidotic, 95}, {kHyperosmolar, 5}})
                     : rnd_.Weighted<LONG>({{kHyperosmolar, 65}, {kKetoacidotic, 28}, {kLactic, 7}});
    comaFirstYear_.emplace(comaStage_, year);
  }
  std::vector<LONG> severe;  // stages reached this year that disable
  for (LONG kind = kGrowthDelay; kind <= kKinds; ++kind) {
    ComplicationState& c = complicationState_[static_cast<std::size_t>(kind)];
    if (!c.present) {
      if (!rnd_.Chance(Onset(kind, age, duration))) continue;
      c.present = true;
      c.kindYear = c.stageYear = year;
      switch (kind) {
        case kRetinopathy:
          c.stage = kNonProliferative;
          break;
        case kNephropathy:
          c.stage = kMicroalbuminuria;
          break;
        case kFoot:
          c.stage = rnd_.Weighted<LONG>({{kFootIschaemic, 15},
                                         {kFootNeuropathic, 35},
                                         {kFootMixed, 20},
                                         {kFootWithoutUlcer, 15},
                                         {kFootUlcer, 15}});
          break;
        case kAngina:
          c.stage = kAnginaExertion;
          break;
        case kInfarction:
          c.stage = kInfarctionYes;
          severe.push_back(kInfarction);
          break;
        case kStroke:
          c.stage = rnd_.Chance(0.4) ? kStrokeTransient : kStrokeMotor;
          if (c.stage == kStrokeMotor) severe.push_back(kStroke);
          break;
        default:
          break;
      }
      continue;
    }
    // Progression of a complication present before this year.
    auto advance = [&](LONG to, double p) {
      if (!rnd_.Chance(p)) return false;
      c.stage = to;
      c.stageYear = year;
      return true;
    };
    switch (kind) {
      case kCataract:
        if (c.stage == kNoStage && advance(kCataractBlindness, 0.03)) severe.push_back(kCataract);
        break;
      case kRetinopathy:
        if (c.stage == kNonProliferative)
          advance(kPreProliferative, 0.12);
        else if (c.stage == kPreProliferative)
          advance(kProliferative, 0.12);
        else if (c.stage == kProliferative && advance(kRetinopathyBlindness, 0.06))
          severe.push_back(kRetinopathy);
        break;
      case kNephropathy:
        if (c.stage == kMicroalbuminuria)
          advance(kProteinuria, 0.10);
        else if (c.stage == kProteinuria)
          advance(kRenalFailure, 0.08);
        else if (c.stage == kRenalFailure && advance(kDialysis, 0.10))
          severe.push_back(kNephropathy);
        else if (c.stage == kDialysis)
          advance(kTransplant, 0.06);
        break;
      case kFoot:
        if (c.stage != kAmputationFoot && c.stage != kAmputationShin) {
          if (advance(kAmputationFoot, 0.04)) severe.push_back(kFoot);
        } else if (c.stage == kAmputationFoot && advance(kAmputationShin, 0.03)) {
          severe.push_back(kFoot);
        }
        break;
      case kAngina:
        if (c.stage == kAnginaExertion) advance(kAnginaRest, 0.05);
        break;
      case kInfarction:
        // One repeated infarction at most: the stage then stays.
        if (c.stage == kInfarctionYes && advance(kInfarctionRepeated, 0.04)) severe.push_back(kInfarction);
        break;
      default:
        break;
    }
  }
  UpdateDisability(year, severe);
}

// Disability: children's disability for most children with type 1 (until
// 18), adult groups from a small yearly chance and after disabling events.
void CardGenerator::UpdateDisability(int year, const std::vector<LONG>& newSevere) {
  Disability& d = disabilityState_;
  const int age = Age(year);
  const LONG type = TypeIn(year);
  if (age <= 17) {
    if (d.group == 0 && type == DIABETES_TYPE_1 && rnd_.Chance(year == diagYear_ ? 0.5 : 0.03))
      d = Disability{2, year, {1}};
    return;
  }
  if (d.group == 2) {
    // The childhood disability ends at 18; some keep an adult group.
    d = rnd_.Chance(0.4) ? Disability{5, year, {1}} : Disability{};
  }
  auto causeOf = [](LONG kind) -> LONG {
    switch (kind) {
      case kInfarction:
        return 2;
      case kStroke:
        return 3;
      case kCataract:
      case kRetinopathy:
        return 4;
      case kNephropathy:
        return 5;
      case kFoot:
        return 6;
      default:
        return 8;
    }
  };
  for (LONG kind : newSevere) {
    if (!rnd_.Chance(kind == kInfarction ? 0.25 : 0.6)) continue;
    if (d.group == 0) {
      d = Disability{rnd_.Weighted<LONG>({{3, 20}, {4, 60}, {5, 20}}), year, {1}};
    } else if (d.group > 3) {
      --d.group;  // a heavier group
      d.yearSet = year;
    }
    const LONG cause = causeOf(kind);
    if (std::find(d.causes.begin(), d.causes.end(), cause) == d.causes.end()) d.causes.push_back(cause);
  }
  if (d.group == 0 && type != DIABETES_PREGNANCY && rnd_.Chance(type == DIABETES_TYPE_1 ? 0.012 : 0.007))
    d = Disability{rnd_.Weighted<LONG>({{3, 5}, {4, 35}, {5, 60}}), year, {1}};
}

// Insulin: the regimen that starts in `year`.
void CardGenerator::StartInsulin(int year) {
  insulinStart_ = year;
  insulinTherapy_.clear();
  auto ofTypes = [&](std::initializer_list<LONG> types) {
    std::vector<Drug> v;
    for (const Drug& d : insulinDrugs_)
      if (std::find(types.begin(), types.end(), d.type) != types.end()) v.push_back(d);
    return v.empty() ? insulinDrugs_ : v;
  };
  const int age = Age(year);
  const LONG type = TypeIn(year);
  if (type == DIABETES_TYPE_1 || (type == DIABETES_OTHER && rnd_.Chance(0.5))) {
    // Basal and bolus; the daily dose follows body size.
    const double total = age < 18 ? rnd_.Normal(0.8 * (8 + 2.6 * age), 5, 4, 90) : rnd_.Normal(48, 14, 16, 120);
    insulinTherapy_.push_back({rnd_.Pick(ofTypes({1, 2})), std::round(total * 0.5)});
    insulinTherapy_.push_back({rnd_.Pick(ofTypes({3, 4})), std::round(total * 0.5)});
  } else if (type == DIABETES_PREGNANCY) {
    insulinTherapy_.push_back({rnd_.Pick(ofTypes({1, 2})), std::round(rnd_.Normal(12, 5, 4, 36))});
  } else {
    const int regimen = rnd_.Weighted<int>({{0, 60}, {1, 30}, {2, 10}});
    if (regimen == 0) {
      insulinTherapy_.push_back({rnd_.Pick(ofTypes({3, 4})), std::round(rnd_.Normal(26, 10, 6, 90))});
    } else if (regimen == 1) {
      insulinTherapy_.push_back({rnd_.Pick(ofTypes({5})), std::round(rnd_.Normal(40, 14, 10, 110))});
    } else {
      insulinTherapy_.push_back({rnd_.Pick(ofTypes({3, 4})), std::round(rnd_.Normal(30, 10, 8, 90))});
      insulinTherapy_.push_back({rnd_.Pick(ofTypes({1, 2})), std::round(rnd_.Normal(24, 8, 6, 80))});
    }
  }
}

// Tablets: metformin first, a sulphonylurea or another drug as the second.
void CardGenerator::StartTablets(int year) {
  tabletTherapy_.clear();
  auto ofType = [&](LONG type) {
    std::vector<Drug> v;
    for (const Drug& d : tabletDrugs_)
      if (d.type == type) v.push_back(d);
    return v.empty() ? tabletDrugs_ : v;
  };
  const LONG first = rnd_.Weighted<LONG>({{3, 65}, {1, 28}, {4, 3}, {5, 4}});
  tabletTherapy_.push_back({rnd_.Pick(ofType(first)), static_cast<double>(rnd_.Int(1, 3))});
  if (TypeIn(year) == DIABETES_TYPE_2 && rnd_.Chance(0.45)) {
    const LONG second = first == 3 ? rnd_.Weighted<LONG>({{1, 80}, {5, 15}, {4, 5}}) : 3;
    tabletTherapy_.push_back({rnd_.Pick(ofType(second)), static_cast<double>(rnd_.Int(1, 4))});
  }
}

// Doses drift a little from year to year (whole units, whole tablets).
void CardGenerator::ChangeDoses() {
  for (Prescription& p : insulinTherapy_)
    if (rnd_.Chance(0.5)) p.dose = std::clamp(p.dose + rnd_.Int(-2, 3), 2.0, 150.0);
  for (Prescription& p : tabletTherapy_)
    if (rnd_.Chance(0.15)) p.dose = std::clamp(p.dose + rnd_.Int(-1, 1), 1.0, 6.0);
}

// Whether the card's observation ends in `year` (death, moving away, or the
// end of a diabetes of pregnancy); sets the end and its day.
bool CardGenerator::EndsIn(int year) {
  const int age = Age(year);
  const LONG type = TypeIn(year);
  const double lo = year == firstYear_ ? registration_ : Day(year, 1, 1);
  const double hi = Day(year, 12, 31);
  if (type_ == DIABETES_PREGNANCY) {
    // The pregnancy ends within the year or the next; carbohydrate
    // metabolism returns to normal and the card is deregistered.
    if (year == kLastYear || (year == firstYear_ && rnd_.Chance(0.5))) return false;
    end_ = End::kNormalised;
    endDay_ = rnd_.DayIn(lo, hi);
    return true;
  }
  double death = age < 18   ? 0.0005
                 : age < 40 ? 0.002
                 : age < 50 ? 0.005
                 : age < 60 ? 0.01
                 : age < 70 ? 0.022
                 : age < 80 ? 0.045
                            : 0.10;
  if (type == DIABETES_TYPE_1 && age >= 18) death *= 1.8;
  if (complicationState_[kNephropathy].stage == kDialysis) death *= 3;
  if (complicationState_[kInfarction].present || complicationState_[kStroke].present) death *= 1.5;
  if (rnd_.Chance(death)) {
    end_ = End::kDeath;
    endDay_ = rnd_.DayIn(lo, hi);
    return true;
  }
  if (rnd_.Chance(0.004)) {
    end_ = End::kMoved;
    endDay_ = rnd_.DayIn(lo, hi);
    return true;
  }
  return false;
}

void CardGenerator::Generate() {
  DrawPerson();
  DrawObservation();
  type2From_ = 0;
  insulinStart_ = 0;
  end_ = End::kNone;
  complicationState_ = {};
  comaFirstYear_.clear();
  disabilityState_ = {};
  insulinTherapy_.clear();
  tabletTherapy_.clear();
  bool tabletsDecided = false;
  KS_CHECK_OK(cards_->AddNewRecord());
  const LONG index = RecordCount(cards_);
  lastYear_ = kLastYear;
  for (int year = diagYear_; year <= kLastYear; ++year) {
    const int duration = year - diagYear_;
    // Impaired tolerance turns into type 2 in some.
    if (type_ == DIABETES_IGT && !type2From_ && year > diagYear_ && rnd_.Chance(0.05)) type2From_ = year;
    const LONG type = TypeIn(year);
    if (!insulinStart_) {
      const double start = type == DIABETES_TYPE_1      ? 1.0
                           : type == DIABETES_PREGNANCY ? (year == diagYear_ ? 0.25 : 0)
                           : type == DIABETES_TYPE_2    ? std::min(0.08, 0.015 + 0.004 * duration)
                           : type == DIABETES_OTHER     ? 0.03
                                                        : 0;
      if (rnd_.Chance(start)) {
        StartInsulin(year);
        // Some stop their tablets with insulin, most keep them.
        if (!tabletTherapy_.empty() && rnd_.Chance(0.45)) tabletTherapy_.clear();
      }
    } else {
      ChangeDoses();
    }
    // Tablets, decided once for type 2, impaired tolerance and other types
    // (never for type 1 or a diabetes of pregnancy), and again when
    // impaired tolerance becomes type 2.
    if (!tabletsDecided && (type == DIABETES_TYPE_2 || type == DIABETES_IGT || type == DIABETES_OTHER)) {
      tabletsDecided = true;
      if (rnd_.Chance(type == DIABETES_TYPE_2 ? (insulinStart_ ? 0.5 : 0.9) : type == DIABETES_IGT ? 0.3 : 0.4))
        StartTablets(year);
    }
    if (year == type2From_ && tabletTherapy_.empty() && rnd_.Chance(0.9)) StartTablets(year);
    Progress(year);
    if (year < firstYear_) continue;
    const bool ends = EndsIn(year);
    if (ends) lastYear_ = year;
    if (year == firstYear_) WriteCard(index);
    WriteYear(index, year);
    if (ends) break;
  }
  // Card data known only at the end.
  if (insulinStart_) KS_CHECK_OK(card_[PAT_INSULIN_START_YEAR]->SetData(index, _variant_t(LONG(insulinStart_))));
  const bool disabled = disabilityState_.group >= 2;
  KS_CHECK_OK(card_[PAT_BENEFIT_CATEGORY]->SetData(
      index, _variant_t(LONG(disabled ? rnd_.Weighted<LONG>({{2, 85}, {3, 15}}) : 1))));
  if (end_ == End::kNone) return;
  const _variant_t endDay = _variant_t::Date(endDay_);
  KS_CHECK_OK(card_[PAT_DEREGISTRATION_DATE]->SetData(index, endDay));
  const LONG reason = end_ == End::kDeath   ? DEREGISTRATION_DEATH
                      : end_ == End::kMoved ? kReasonMoved
                                            : kReasonNormalised;
  KS_CHECK_OK(card_[PAT_DEREGISTRATION_REASON]->SetData(index, _variant_t(reason)));
  if (end_ != End::kDeath) return;
  KS_CHECK_OK(card_[PAT_DEATH_DATE]->SetData(index, endDay));
  // Immediate cause: the card's complications weigh in.
  const int age = Age(lastYear_);
  const auto& st = complicationState_;
  LONG cause = 0;
  if (st[kNephropathy].stage >= kRenalFailure && rnd_.Chance(0.5))
    cause = 3;
  else if (st[kFoot].stage == kAmputationShin && rnd_.Chance(0.3))
    cause = 7;
  else if (TypeIn(lastYear_) == DIABETES_TYPE_1 && age < 40)
    cause = rnd_.Weighted<LONG>({{1, 18}, {2, 12}, {3, 20}, {4, 8}, {5, 8}, {6, 4}, {7, 2}, {8, 28}});
  else
    cause = rnd_.Weighted<LONG>({{1, 2}, {2, 1}, {3, 7}, {4, 26}, {5, 22}, {6, 18}, {7, 4}, {8, 20}});
  KS_CHECK_OK(card_[PAT_DEATH_CAUSE]->SetData(index, _variant_t(cause)));
  ComPtr<IKSVariable>& contributing = card_[PAT_DEATH_CONTRIBUTING];
  const LONG first = rnd_.Weighted<LONG>({{1, 45}, {2, 15}, {3, 12}, {4, 15}, {5, 13}});
  KS_CHECK_OK(contributing->AddData(index, _variant_t(first)));
  if (rnd_.Chance(0.3)) {
    const LONG second = rnd_.Weighted<LONG>({{1, 40}, {2, 15}, {3, 15}, {4, 15}, {5, 15}});
    KS_CHECK_OK(contributing->AddData(index, _variant_t(second)));
  }
  KS_CHECK_OK(card_[PAT_DEATH_INFO_SOURCE]->SetData(
      index, _variant_t(rnd_.Weighted<LONG>({{1, 80}, {2, 10}, {3, 8}, {4, 2}}))));
}

// The card's general data, written with its first yearly record.
void CardGenerator::WriteCard(LONG c) {
  KS_CHECK_OK(card_[PAT_SEX]->SetData(c, _variant_t(sex_)));
  KS_CHECK_OK(card_[PAT_BIRTH_DATE]->SetData(c, _variant_t::Date(birth_)));
  KS_CHECK_OK(card_[PAT_REGISTRATION_DATE]->SetData(c, _variant_t::Date(registration_)));
  const std::u16string number = text::Utf8ToUtf16("R-" + std::to_string(100000 + c));
  KS_CHECK_OK(card_[PAT_REGISTER_NUMBER]->SetData(c, _variant_t(std::u16string_view(number))));
  KS_CHECK_OK(card_[PAT_FEDERAL_SUBJECT]->SetData(c, _variant_t(rnd_.Pick(subjects_))));
  KS_CHECK_OK(card_[PAT_SETTLEMENT]->SetData(c, _variant_t(rnd_.Pick(settlements_))));
  KS_CHECK_OK(card_[PAT_DISTRICT]->SetData(c, _variant_t(rnd_.Pick(districts_))));
  KS_CHECK_OK(card_[PAT_DIAGNOSIS_YEAR]->SetData(c, _variant_t(LONG(diagYear_))));
}

// One yearly record with its entries, all dated between the registration (or
// the first of January) and the end of observation (or the 31st of December).
void CardGenerator::WriteYear(LONG card, int year) {
  KS_CHECK_OK(years_->AddNewRecord());
  const LONG yr = RecordCount(years_);
  KS_CHECK_OK(year_->SetData(yr, _variant_t(LONG(year))));
  KS_CHECK_OK(card_[PAT_DYNAMICS]->AddData(card, _variant_t(yr)));
  const int age = Age(year);
  const double lo = std::max(year == firstYear_ ? registration_ : Day(year, 1, 1), birth_ + 1);
  const double hi = year == lastYear_ && end_ != End::kNone ? endDay_ : Day(year, 12, 31);
  const double visit = rnd_.DayIn(lo, hi);
  const LONG type = TypeIn(year);

  types_.New().Date(visit).Set(DISEASE_TYPE, type).LinkTo(yr);
  if (type == DIABETES_PREGNANCY)
    pregnancy_.New().Date(visit).Add(PREGNANCY_OUTCOME, year == diagYear_ ? 2 : 3).LinkTo(yr);

  if (comaStage_ != kNoStage)
    complications_.New()
        .Date(visit)
        .Set(COMPLICATION_KIND, LONG(kComa))
        .Set(COMPLICATION_STAGE, comaStage_)
        .Set(COMPLICATION_YEAR, LONG(comaFirstYear_.at(comaStage_)))
        .LinkTo(yr);
  for (LONG kind = kGrowthDelay; kind <= kKinds; ++kind) {
    const ComplicationState& c = complicationState_[static_cast<std::size_t>(kind)];
    if (!c.present) continue;
    if (kind == kGrowthDelay && age > kGrowthDelayMaxAge) continue;  // a childhood finding
    complications_.New()
        .Date(visit)
        .Set(COMPLICATION_KIND, kind)
        .Set(COMPLICATION_STAGE, c.stage)
        .Set(COMPLICATION_YEAR, LONG(c.Year()))
        .LinkTo(yr);
  }

  WriteLab(yr, visit, age);
  if (rnd_.Chance(type == DIABETES_TYPE_1 ? 0.6 : 0.35)) WriteLab(yr, rnd_.DayIn(lo, hi), age);

  if (insulinStart_ && insulinStart_ <= year)
    for (const Prescription& p : insulinTherapy_)
      insulins_.New()
          .Date(visit)
          .Set(DRUG_TYPE, p.drug.type)
          .Set(DRUG_NAME, p.drug.name)
          .Set(DRUG_DOSE, p.dose)
          .Set(DRUG_PACKING, p.drug.packing)
          .LinkTo(yr);
  for (const Prescription& p : tabletTherapy_)
    tablets_.New()
        .Date(visit)
        .Set(DRUG_TYPE, p.drug.type)
        .Set(DRUG_NAME, p.drug.name)
        .Set(DRUG_DOSE, p.dose)
        .Set(DRUG_PACKING, p.drug.packing)
        .LinkTo(yr);

  const Disability& d = disabilityState_;
  if (d.group >= 2) {
    auto entry = disability_.New();
    entry.Date(visit).Set(DISABILITY_GROUP, d.group).Set(DISABILITY_YEAR_SET, LONG(d.yearSet));
    for (LONG cause : d.causes) entry.Add(DISABILITY_CAUSE, cause);
    entry.LinkTo(yr);
  }
}

// One laboratory entry: values by type, compensation and kidney stage.
void CardGenerator::WriteLab(LONG yearly, double day, int age) {
  const LONG type = TypeIn(YearOf(day));
  const bool child = age < 18;
  auto entry = labs_.New();
  entry.Date(day);
  const double hba1c = Round(std::clamp(hba1c_ + rnd_.Normal(0, 0.45, -3, 3), 4.5, 15.5), 1);
  // HbA1c nearly always, and always when nothing else was measured.
  const bool withHbA1c = rnd_.Chance(0.95);
  bool any = withHbA1c;
  if (withHbA1c) entry.Set(LAB_HBA1C, hba1c);
  if (rnd_.Chance(0.2)) {
    entry.Set(LAB_HBA1, Round(hba1c + rnd_.Normal(1.8, 0.3, 1.0, 2.8), 1));
    any = true;
  }
  const LONG kidney = complicationState_[kNephropathy].present ? complicationState_[kNephropathy].stage : kNoStage;
  if (rnd_.Chance(child ? 0.5 : 0.75)) {
    double creatinine = sex_ == SEX_MALE ? rnd_.Normal(88, 13, 55, 125) : rnd_.Normal(72, 11, 45, 105);
    if (child) creatinine *= 0.35 + 0.04 * age;
    switch (kidney) {
      case kProteinuria:
        creatinine *= rnd_.Normal(1.35, 0.15, 1.0, 1.8);
        break;
      case kRenalFailure:
        creatinine *= rnd_.Normal(3.5, 0.8, 2.0, 6.0);
        break;
      case kDialysis:
        creatinine *= rnd_.Normal(8.5, 1.5, 5.0, 12.0);
        break;
      case kTransplant:
        creatinine *= rnd_.Normal(1.5, 0.3, 1.0, 2.5);
        break;
      default:
        break;
    }
    entry.Set(LAB_CREATININE, std::round(std::clamp(creatinine, 15.0, 1150.0)));
    any = true;
  }
  if (kidney == kMicroalbuminuria || (kidney == kProteinuria && rnd_.Chance(0.3)))
    entry.Set(LAB_MICROALBUMINURIA, LONG(1));
  double protein = 0;
  if (kidney == kProteinuria || kidney == kRenalFailure || kidney == kDialysis) {
    if (rnd_.Chance(0.8))
      protein = kidney == kProteinuria ? rnd_.LogNormal(0.9, 0.6, 0.1, 6) : rnd_.LogNormal(2.2, 0.6, 0.3, 12);
  } else if (rnd_.Chance(0.06)) {
    protein = rnd_.LogNormal(0.08, 0.5, 0.01, 0.3);  // traces
  }
  if (protein > 0) {
    entry.Set(LAB_PROTEINURIA, Round(std::max(protein, 0.01), 2));
    any = true;
  }
  const bool t1 = type == DIABETES_TYPE_1;
  if (rnd_.Chance(child ? 0.4 : 0.7)) {
    const double cholesterol = child ? rnd_.Normal(4.3, 0.7, 2.8, 7)
                               : t1  ? rnd_.Normal(4.9, 0.9, 2.8, 9)
                                     : rnd_.Normal(5.6, 1.1, 2.8, 11.5);
    entry.Set(LAB_CHOLESTEROL, Round(cholesterol, 1));
    any = true;
  }
  if (rnd_.Chance(0.4))
    entry.Set(LAB_ALPHA_CHOLESTEROL,
              Round(sex_ == SEX_FEMALE ? rnd_.Normal(1.45, 0.3, 0.6, 2.8) : rnd_.Normal(1.15, 0.25, 0.5, 2.4), 2));
  if (rnd_.Chance(child ? 0.3 : 0.6))
    entry.Set(LAB_TRIGLYCERIDES,
              Round(t1 || child ? rnd_.LogNormal(1.0, 0.35, 0.3, 5) : rnd_.LogNormal(1.8, 0.45, 0.4, 14), 2));
  if (!any) entry.Set(LAB_HBA1C, hba1c);
  entry.LinkTo(yearly);
}

}  // namespace

ComPtr<IKSDataset> MakeDictionaries(IKSSession* session) {
  ComPtr<IKSDataset> h = NewDataset(session);
  LONG code = MATRIX_PATIENTS;
  ComPtr<IKSMatrix> m;
  KS_CHECK_OK(h->AddMatrix(&code, nullptr, m.Put()));
  const std::pair<LONG, std::pair<int, const char*>> dictionaries[] = {{PAT_FEDERAL_SUBJECT, {85, "Субъект "}},
                                                                       {PAT_SETTLEMENT, {3000, "Населённый пункт "}},
                                                                       {PAT_DISTRICT, {400, "Район "}}};
  for (auto [vcode, dictionary] : dictionaries) {
    LONG c = vcode;
    ComPtr<IKSVariable> v;
    KS_CHECK_OK(m->AddVariable(&c, VT_SELECT | VT_STRING, nullptr, v.Put()));
    for (int i = 1; i <= dictionary.first; ++i) {
      LONG valueCode = 0;
      const std::u16string text = text::Utf8ToUtf16(dictionary.second + std::to_string(i));
      KS_CHECK_OK(v->AddValue(_variant_t(std::u16string_view(text)), &valueCode));
    }
  }
  return h;
}

void BuildRegister(IKSDataset* dataset, IKSDataset* helpers) {
  const schema::Incidents built = schema::BuildStandardSchema(dataset, helpers, nullptr);
  const schema::Incidents computed = schema::DefineComputedIndicators(dataset);
  if (!built.empty() || !computed.empty())
    throw std::runtime_error("the standard register was built with " + std::to_string(built.size()) + " + " +
                             std::to_string(computed.size()) + " incidents");
}

void FillRegister(IKSDataset* dataset, long cards, std::uint64_t seed) {
  Rng rnd(seed);
  CardGenerator generator(dataset, rnd);
  for (long c = 1; c <= cards; ++c) generator.Generate();
}

}  // namespace registergen
