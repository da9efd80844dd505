// The mix of a register, read back through the data server's interfaces:
// what bench/README.md states about the generated registers.
#include "register_mix.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "com/oledate.h"
#include "com/safearray.h"
#include "com/variant.h"
#include "ks_client/errors.h"
#include "ks_client/objects.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "register_fill.h"
#include "schema/register_codes.h"

using namespace RegisterCodes;

namespace {

using ks_client::Matrix;

using Cell = std::vector<double>;

Cell Values(const VARIANT& v) { return ks_client::Numbers(v); }


// The result is indexed by record number, and the server counts records from 1, so slot 0 stays
// empty. A matrix of 3 records gives 4 cells. Record numbers read from link variables can
// therefore index the result directly.
std::vector<Cell> Column(IKSMatrix* m, LONG code) {
  ComPtr<IKSVariable> v;
  KS_CHECK_OK(m->GetVariable(code, v.Put()));
  LONG n = 0;
  KS_CHECK_OK(m->GetRecordsCount(&n));
  std::vector<Cell> out(static_cast<std::size_t>(n) + 1);
  for (LONG r = 1; r <= n; ++r) {
    _variant_t data;
    KS_CHECK_OK(v->GetData(r, data.GetAddress()));
    out[static_cast<std::size_t>(r)] = Values(data);
  }
  return out;
}

// An empty cell and a stored 0 both come back as 0. Callers that must tell them apart test empty()
// on the cell instead.
double One(const Cell& c) { return c.empty() ? 0 : c.front(); }

int YearOf(double day) {
  DateParts p;
  PartsFromDate(day, &p);
  return p.year;
}

// A whole of 0 gives 0 instead of a division by zero, so a group without cards prints as 0%.
double Pct(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0; }

// The vector is taken by value, so sorting leaves the caller's order alone. With an even count the
// upper of the two middle values is returned: {10, 20, 30, 40} gives index 2, that is 30.
double Median(std::vector<int> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The position is the type code. Codes start at 1, so slot 0 is a blank, and the printing loop
// over 1 to 5 must stay within this table.
const char* const kTypeNames[] = {"", "type 1", "type 2", "pregnancy", "impaired tolerance", "other"};
// Indexed by the kind code, 1 to 14, with a blank at 0. The loop that prints the kinds has the
// same upper bound written out, so the two change together.
const char* const kKindNames[] = {"",
                                  "diabetic coma",
                                  "delay of development",
                                  "cheiropathy",
                                  "cataract",
                                  "retinopathy",
                                  "nephropathy",
                                  "sensory neuropathy",
                                  "autonomic neuropathy",
                                  "macroangiopathy",
                                  "diabetic foot",
                                  "angina",
                                  "myocardial infarction",
                                  "stroke",
                                  "hypertension"};

}  // namespace

int PrintMix(const std::string& path) {
  ComPtr<IKSSession> session = ks_client::CreateSession();
  ComPtr<IKSDataset> d = registergen::NewDataset(session);
  KS_CHECK_OK(d->Load(ks_client::Bstr(path)));
  // A card's PAT_DYNAMICS cell lists the record numbers of its yearly records, and the link cells
  // of a yearly record list its entries in the vector matrices. The columns are read whole here,
  // so the walk over the cards makes no interface calls.
  ComPtr<IKSMatrix> cards = Matrix(d, MATRIX_PATIENTS), years = Matrix(d, MATRIX_DYNAMICS);
  const auto birth = Column(cards, PAT_BIRTH_DATE), diagnosis = Column(cards, PAT_DIAGNOSIS_YEAR),
             insulinStart = Column(cards, PAT_INSULIN_START_YEAR), reason = Column(cards, PAT_DEREGISTRATION_REASON),
             cause = Column(cards, PAT_DEATH_CAUSE), dynamics = Column(cards, PAT_DYNAMICS),
             sex = Column(cards, PAT_SEX);
  const auto year = Column(years, DYN_YEAR), typeLink = Column(years, DYN_DISEASE_TYPE),
             complicationLink = Column(years, DYN_COMPLICATIONS), labLink = Column(years, DYN_LAB),
             insulinLink = Column(years, DYN_INSULINS), tabletLink = Column(years, DYN_TABLETS),
             disabilityLink = Column(years, DYN_DISABILITY);
  const auto type = Column(Matrix(d, MATRIX_DISEASE_TYPE), DISEASE_TYPE);
  ComPtr<IKSMatrix> complicationMatrix = Matrix(d, MATRIX_COMPLICATIONS);
  const auto kind = Column(complicationMatrix, COMPLICATION_KIND),
             stage = Column(complicationMatrix, COMPLICATION_STAGE);
  const auto hba1c = Column(Matrix(d, MATRIX_LAB), LAB_HBA1C);

  // One is taken off because slot 0 of a column belongs to no record.
  const std::size_t nCards = dynamics.size() - 1, nYears = year.size() - 1;
  std::map<int, long> cardsByType, yearsByType, ageGroupCards, ageGroupYears, onsetCount;
  std::map<int, std::vector<int>> onsetByType;
  std::map<int, std::pair<double, long>> hba1cByType;
  std::map<int, long> kindCards, deathCauses, endReasons;
  long insulinCards = 0, type2Cards = 0, type2Insulin = 0, tabletCards = 0, disabledCards = 0, converted = 0;
  long complicationEntries = 0, stagedEntries = 0, deaths = 0, women = 0;
  // The results are positions in the groups table used for printing: 14 gives 0, 15 and 17 give 1,
  // 18 gives 2.
  auto ageGroup = [](int age) { return age <= 14 ? 0 : age <= 17 ? 1 : 2; };
  // Takes the first type entry of a yearly record. A record without one gives 0, a key the
  // printing loop over 1 to 5 leaves out.
  auto typeOf = [&](std::size_t yearly) {
    const Cell& t = typeLink[yearly];
    return t.empty() ? 0 : static_cast<int>(One(type[static_cast<std::size_t>(t.front())]));
  };
  for (std::size_t c = 1; c <= nCards; ++c) {
    const Cell& refs = dynamics[c];
    // A card without yearly records has no first or last year to read. It is left out of the
    // tallies but still counts in nCards, the base of the percentages.
    if (refs.empty()) continue;
    const int birthYear = YearOf(One(birth[c]));
    // The figures for the first and the last year rest on the references standing in year order.
    const std::size_t first = static_cast<std::size_t>(refs.front()), last = static_cast<std::size_t>(refs.back());
    const int lastType = typeOf(last), firstType = typeOf(first);
    ++cardsByType[lastType];
    converted += firstType == DIABETES_IGT && lastType == DIABETES_TYPE_2;
    // Onset is filed under the type of the first year, while cardsByType uses the last. A card
    // that went from impaired tolerance to type 2 thus adds its onset to the former and its share
    // to the latter. The age is a difference of calendar years: born in 1960 and diagnosed in 2000
    // gives 40, whatever the month.
    onsetByType[firstType].push_back(static_cast<int>(One(diagnosis[c])) - birthYear);
    ++ageGroupCards[ageGroup(static_cast<int>(One(year[last])) - birthYear)];
    women += One(sex[c]) == SEX_FEMALE;
    if (One(insulinStart[c]) != 0) ++insulinCards;
    // Type 2 on insulin is judged by the insulin entries of the last year, unlike insulinCards,
    // which needs just a start year on the card.
    if (lastType == DIABETES_TYPE_2) {
      ++type2Cards;
      type2Insulin += !insulinLink[last].empty();
    }
    // One flag over all the years, so a card with tablets in five years still counts once.
    bool tablets = false;
    for (double y : refs) tablets |= !tabletLink[static_cast<std::size_t>(y)].empty();
    tabletCards += tablets;
    disabledCards += !disabilityLink[last].empty();
    // A set, because a card may have several entries of one kind in its last year and should add 1
    // to that kind.
    std::set<int> kinds;
    for (double y : refs) {
      const std::size_t yi = static_cast<std::size_t>(y);
      const int t = typeOf(yi);
      ++yearsByType[t];
      ++ageGroupYears[ageGroup(static_cast<int>(One(year[yi])) - birthYear)];
      for (double e : complicationLink[yi]) {
        const std::size_t ei = static_cast<std::size_t>(e);
        ++complicationEntries;
        stagedEntries += !stage[ei].empty();
        // Entries are totalled over all years, but the share of cards with a kind looks at the
        // last year alone.
        if (yi == last) kinds.insert(static_cast<int>(One(kind[ei])));
      }
      for (double e : labLink[yi]) {
        const Cell& v = hba1c[static_cast<std::size_t>(e)];
        // An entry without HbA1c is passed over; read as 0 it would pull the mean down. Values go
        // to the type of the yearly record they belong to, not to the card's last type.
        if (v.empty()) continue;
        hba1cByType[t].first += v.front();
        ++hba1cByType[t].second;
      }
    }
    for (int k : kinds) ++kindCards[k];
    const int why = static_cast<int>(One(reason[c]));
    if (why) ++endReasons[why];
    if (why == DEREGISTRATION_DEATH) {
      ++deaths;
      ++deathCauses[static_cast<int>(One(cause[c]))];
    }
  }

  std::printf("register %s\n", path.c_str());
  std::printf("cards %zu (women %.1f%%), yearly records %zu (%.2f per card)\n", nCards, Pct(women, nCards), nYears,
              static_cast<double>(nYears) / nCards);
  std::printf("\ndiabetes type (cards by the last year; yearly records; median onset age; mean HbA1c)\n");
  // Indexing the maps adds a zero or an empty vector for a type that did not occur, so its row
  // prints zeros.
  for (int t = 1; t <= 5; ++t)
    std::printf("  %-20s %5.1f%%  %5.1f%%  onset %4.0f  HbA1c %.2f\n", kTypeNames[t], Pct(cardsByType[t], nCards),
                Pct(yearsByType[t], nYears), Median(onsetByType[t]),
                hba1cByType[t].second ? hba1cByType[t].first / hba1cByType[t].second : 0.0);
  std::printf("  impaired tolerance that became type 2: %ld cards\n", converted);
  std::printf("\nage at the last year (cards; yearly records)\n");
  const char* groups[] = {"children 0-14", "adolescents 15-17", "adults 18+"};
  for (int g = 0; g < 3; ++g)
    std::printf("  %-20s %5.2f%%  %5.2f%%\n", groups[g], Pct(ageGroupCards[g], nCards), Pct(ageGroupYears[g], nYears));
  std::printf(
      "\ntherapy: insulin %.1f%% of cards (type 2 on insulin in the last year %.1f%% of type 2), tablets %.1f%%\n",
      Pct(insulinCards, nCards), Pct(type2Insulin, type2Cards), Pct(tabletCards, nCards));
  std::printf("disabled in the last year: %.1f%% of cards\n", Pct(disabledCards, nCards));
  std::printf(
      "\ncomplications: %.2f entries per yearly record, %.1f%% with a stage; cards with each kind in the last year\n",
      static_cast<double>(complicationEntries) / nYears, Pct(stagedEntries, complicationEntries));
  for (int k = 1; k <= 14; ++k) std::printf("  %-24s %5.1f%%\n", kKindNames[k], Pct(kindCards[k], nCards));
  std::printf(
      "\nend of observation: died %ld (%.1f%% of cards, %.2f%% of yearly records), moved away %ld, "
      "normalised %ld, other %ld\n",
      deaths, Pct(deaths, nCards), Pct(deaths, nYears), endReasons[2], endReasons[4], endReasons[3] + endReasons[5]);
  std::printf("  causes of death:");
  for (const auto& [c, n] : deathCauses) std::printf(" %d: %.0f%%", c, Pct(n, deaths));
  std::printf("\n\nvector matrices (entries referred to; records stored; records shared by several entries)\n");
  ComPtr<IKSVariable> link;
  // The loop relies on the link variables having consecutive codes from DYN_DOCTOR to
  // DYN_INSULINS.
  for (LONG code = DYN_DOCTOR; code <= DYN_INSULINS; ++code) {
    const auto refs = Column(years, code);
    ComPtr<IKSVariable> v;
    KS_CHECK_OK(years->GetVariable(code, v.Put()));
    ComPtr<IKSMatrix> m;
    KS_CHECK_OK(v->GetVectorMatrix(m.Put()));
    LONG records = 0, mcode = 0;
    m->GetRecordsCount(&records);
    m->GetCode(&mcode);
    // Counts the references to each stored record. References {5, 5, 7} make 3 entries and 1
    // shared record. The stored count is separate, since it also covers records that no yearly
    // record refers to.
    std::map<long, long> uses;
    long entries = 0;
    for (const Cell& r : refs)
      for (double e : r) {
        ++entries;
        ++uses[static_cast<long>(e)];
      }
    if (!entries) continue;
    long shared = 0;
    for (const auto& [r, n] : uses) shared += n > 1;
    std::printf("  matrix %2ld: %8ld entries, %8ld records, %6ld shared\n", static_cast<long>(mcode), entries,
                static_cast<long>(records), shared);
  }
  session->RemoveDataset(d);
  return 0;
}
