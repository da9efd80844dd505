/*
 * Checks the report engine against an independent calculation in SQL. The OracleRegister
 * constructor fills the in-memory matrices and the database tables with the same pseudo-random
 * records, so both sides start from equal data. RunOracle then computes the expected cells with
 * SQL, keyed by an encoded text that EncodeKey also produces from the engine's keys. CompareCells
 * uses these keys to match the calculated results, while CompareHtml works back from the header
 * texts of the rendered table to the oracle cell. The oracle keeps its sums in whole tenths, which
 * have to be divided by 10, and its sums of squares by 100, before they are compared.
 */
#include "oracle_support.h"

#include <cmath>
#include <random>

namespace tessel::testing::oracle {
namespace {

void DictOf(MemoryVariable* v, const std::map<LONG, std::string>& d) {
  for (const auto& [code, text] : d) v->AddValue(code, U16(text));
}


}  // namespace

// Builds three levels: cards, yearly records linked to a card, and complications linked to a
// yearly record. Every value set in memory is also put into the SQL row of the same record, and a
// value left out stays NULL there. Both writes must change together, or the comparisons fail for
// reasons outside the engine.
OracleRegister::OracleRegister() {
  cards = ds.AddMatrix(1);
  sex = ds.AddVariable(1, 9, VT_SELECT | VT_STRING, u"Пол");
  ageGroup = ds.AddVariable(1, 8, VT_SELECT | VT_STRING, u"Возрастная группа");
  age = ds.AddVariable(1, 17, VT_LONG, u"Возраст");
  district = ds.AddVariable(1, 3, VT_SELECT | VT_STRING, u"Район");
  settlement = ds.AddVariable(1, 4, VT_SELECT | VT_STRING, u"Населённый пункт");
  weight = ds.AddVariable(1, 5, VT_DOUBLE, u"Вес");
  constant = ds.AddVariable(1, 6, VT_DOUBLE, u"Постоянная");
  name = ds.AddVariable(1, 7, VT_STRING, u"Фамилия");
  therapy = ds.AddVariable(1, 10, VT_SELECT | VT_MULTI_DATA | VT_STRING, u"Лечение");
  // The link names matrix 2 as its target, and that matrix is fetched only afterwards; complLink
  // and matrix 3 follow the same order.
  yearsLink = ds.AddVariable(1, 25, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, u"Годы", 2);
  years = ds.Matrix(2);
  year = ds.AddVariable(2, 1, VT_LONG, u"Год");
  type = ds.AddVariable(2, 2, VT_SELECT | VT_STRING, u"Тип диабета");
  hba = ds.AddVariable(2, 3, VT_DOUBLE, u"HbA1c");
  complLink = ds.AddVariable(2, 4, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, u"Осложнения", 3);
  compls = ds.Matrix(3);
  kind = ds.AddVariable(3, 2, VT_SELECT | VT_STRING, u"Вид осложнения");
  yearsBack = ds.AddBackLink(2, 26, u"Карта");
  complsBack = ds.AddBackLink(3, 5, u"Год записи");
  DictOf(sex, kSexes);
  DictOf(ageGroup, kAgeGroups);
  DictOf(district, kDistricts);
  // Each settlement carries a condition with the code of its district; the 3 in it is the number
  // under which district was added. SetDictator below ties the two variables together.
  for (LONG s = 1; s <= 12; ++s)
    settlement->AddValue(s, U16(SettlementName(s)), 0, u"@3{" + U16(std::to_string(DistrictOf(s))) + u"}");
  settlement->SetFlagBits(VF_DEPENDENT_VALUE);
  settlement->SetDictator(district);
  DictOf(type, kTypes);
  DictOf(kind, kKinds);
  DictOf(therapy, kTherapies);

  // Columns ending in _k hold the value as whole tenths, so SQL can add and square them without
  // rounding. The columns named cur mark the records that SetCurrent selects in memory.
  db.Exec(
      "CREATE TABLE cards(id INTEGER PRIMARY KEY, cur INT, sex INT, agegrp INT, age INT, district INT,"
      " settlement INT, weight REAL, weight_k INT, const REAL, const_k INT, name TEXT)");
  db.Exec("CREATE TABLE therapy(card_id INT, code INT)");
  db.Exec(
      "CREATE TABLE yearly(id INTEGER PRIMARY KEY, card_id INT, cur INT, year INT, dtype INT, hba REAL,"
      " hba_k INT)");
  db.Exec("CREATE TABLE compl(id INTEGER PRIMARY KEY, yearly_id INT, cur INT, kind INT)");

  // The fixed seed and the hand-written draws give the same register on every run, whereas the
  // standard distributions may differ between libraries. The order of the draws is part of the
  // data: adding, removing or moving one changes all records after it.
  std::mt19937 rng(20240615);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  // Both ends are included: pick(0, 4) gives 0, 1, 2, 3 or 4.
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
  // One transaction around all inserts spares the database a commit per row.
  db.Exec("BEGIN");
  cards->AddRecords(kCards);
  std::vector<LONG> currentCards, currentYears, currentCompls;
  for (LONG c = 1; c <= kCards; ++c) {
    // The indexes follow the column order of CREATE TABLE, and whatever is not assigned below goes
    // in as NULL.
    std::vector<std::string> row(12, kNull);
    row[0] = Int(c);
    // Cards 3, 10, 17 and so on stay outside the current set. They are filled like the others, so
    // an engine that ignored the selection would count too much.
    const bool cur = c % 7 != 3;
    row[1] = Int(cur);
    if (cur) currentCards.push_back(c);
    if (!chance(5)) {
      const LONG s = pick(1, 2);
      sex->SetLong(c, s);
      row[2] = Int(s);
    }
    const int trueAge = pick(0, 90);
    // Upper bounds are exclusive: 14 falls into group 1, 15 into group 2, 60 into group 6. The
    // group is set even when the age itself is left out below.
    const LONG group = trueAge < 15   ? 1
                       : trueAge < 18 ? 2
                       : trueAge < 30 ? 3
                       : trueAge < 45 ? 4
                       : trueAge < 60 ? 5
                                      : 6;
    ageGroup->SetLong(c, group);
    row[3] = Int(group);
    if (!chance(5)) {
      age->SetLong(c, trueAge);
      row[4] = Int(trueAge);
    }
    // The settlement is drawn first and the district derived from it, so the pair always agrees.
    // The district is stored even on cards where the settlement is left out.
    const LONG s = pick(1, 12);
    district->SetLong(c, DistrictOf(s));
    row[5] = Int(DistrictOf(s));
    if (!chance(5)) {
      settlement->SetLong(c, s);
      row[6] = Int(s);
    }
    if (!chance(10)) {
      // Weights run from 45.0 to 120.0 in steps of 0.1; k = 725 is stored in memory as 72.5.
      const int k = pick(450, 1200);
      weight->SetDouble(c, k / 10.0);
      row[7] = Int(k);  // REAL from text, exactly k / 10 after the division below
      row[8] = Int(k);
    }
    // Every card that has this value has the same one, so its dispersion is exactly zero. That
    // reaches the branch of CompareCells where zero errors are left out.
    if (!chance(20)) {
      constant->SetDouble(c, 13 / 10.0);
      row[9] = Int(13);
      row[10] = Int(13);
    }
    if (!chance(10)) {
      const char* n = kNames[pick(0, 5)];
      name->SetText(c, U16(n));
      row[11] = n;
    }
    db.Insert("cards", row);
    // A card can have none to three codes, so it may count in several therapy cells; without codes
    // it has no row in the therapy table.
    std::vector<LONG> codes;
    for (LONG t = 1; t <= 3; ++t)
      if (chance(40)) codes.push_back(t);
    therapy->SetLongs(c, codes);
    for (LONG t : codes) db.Insert("therapy", {Int(c), Int(t)});

    // 0 to 4 yearly records, distinct years 2004-2008.
    const int n = pick(0, 4);
    // The set keeps the years distinct and ascending. The loop ends because at most 4 of the 5
    // possible years are asked for.
    std::set<int> chosen;
    while (static_cast<int>(chosen.size()) < n) chosen.insert(pick(2004, 2008));
    for (int y : chosen) {
      // The record number given by the memory matrix becomes the SQL id, and the complications
      // below refer to it as yearly_id.
      const LONG yr = ds.AddLinked(yearsLink, c, 1);
      std::vector<std::string> yrow(7, kNull);
      yrow[0] = Int(yr);
      yrow[1] = Int(c);
      const bool ycur = y == 2005 || y == 2006;
      yrow[2] = Int(ycur);
      if (ycur) currentYears.push_back(yr);
      year->SetLong(yr, y);
      yrow[3] = Int(y);
      if (!chance(5)) {
        const LONG t = pick(1, 3);
        type->SetLong(yr, t);
        yrow[4] = Int(t);
      }
      if (!chance(15)) {
        const int k = pick(50, 140);
        hba->SetDouble(yr, k / 10.0);
        yrow[5] = Int(k);
        yrow[6] = Int(k);
      }
      db.Insert("yearly", yrow);
      const int m = pick(0, 3);
      for (int i = 0; i < m; ++i) {
        const LONG cr = ds.AddLinked(complLink, yr, 1);
        std::vector<std::string> crow(4, kNull);
        crow[0] = Int(cr);
        crow[1] = Int(yr);
        // Complications whose number is a multiple of 11 stay outside the current set.
        const bool ccur = cr % 11 != 0;
        crow[2] = Int(ccur);
        if (ccur) currentCompls.push_back(cr);
        if (!chance(5)) {
          const LONG k = pick(1, 5);
          kind->SetLong(cr, k);
          crow[3] = Int(k);
        }
        db.Insert("compl", crow);
      }
    }
  }
  db.Exec("COMMIT");
  // Doubles as the memory host holds them: k / 10 computed in binary.
  db.Exec("UPDATE cards SET weight = weight_k / 10.0, const = const_k / 10.0");
  // Until this step hba holds the tenths, 73 instead of 7.3. Dividing by 10.0 as the C++ side does
  // yields the same double, which lets minimum and maximum be compared for equality.
  db.Exec("UPDATE yearly SET hba = hba_k / 10.0");
  cards->SetCurrent(currentCards);
  years->SetCurrent(currentYears);
  compls->SetCurrent(currentCompls);
}

// Each entry of valueRows is a SELECT that must supply base, k0 to k(L-1), v and vk. The result is
// indexed by the position of that entry, then by key; an entry whose queries return no rows gets
// no map, so callers test with count first.
OracleCells RunOracle(Db& db, const OracleReport& r) {
  OracleCells out;
  const int L = static_cast<int>(r.axis.size());
  for (std::size_t m = 0; m < r.valueRows.size(); ++m) {
    // Each bit of mask replaces one key by the total 'T'. With two axes, masks 0 to 3 group by
    // k0|k1, T|k1, k0|T and T|T. Without axes there is a single pass with the key 'T'.
    for (int mask = 0; mask < (1 << L); ++mask) {
      std::string keys, group;
      for (int i = 0; i < L; ++i) {
        const std::string k = (mask >> i) & 1 ? "'T'" : "k" + std::to_string(i);
        keys += (i ? " || '|' || " : "") + k;
      }
      if (L == 0) keys = "'T'";
      // COUNT(DISTINCT base) counts a record once per cell even when it brings several rows, while
      // COUNT(v) counts every value. A record with two values in a cell adds 1 to the first and 2
      // to the second.
      const std::string sql = "WITH V AS (" + r.valueRows[m] + ") SELECT " + keys +
                              " AS key, COUNT(DISTINCT base), COUNT(DISTINCT CASE WHEN v IS NOT NULL THEN base END),"
                              " COUNT(v), SUM(vk), SUM(vk * vk), MIN(v), MAX(v) FROM V GROUP BY key";
      for (const auto& row : db.Query(sql)) {
        OracleCell c;
        c.count = std::stoll(row[1]);
        c.withData = std::stoll(row[2]);
        c.dataCount = std::stoll(row[3]);
        // SUM, MIN and MAX are NULL when the cell has no value; the fields then keep their
        // defaults, and dataCount is 0.
        if (row[4] != kNull) c.sumK = std::stod(row[4]);
        if (row[5] != kNull) c.sqSumK = std::stod(row[5]);
        if (row[6] != kNull) c.min = std::stod(row[6]);
        if (row[7] != kNull) c.max = std::stod(row[7]);
        out[m][row[0]] = c;
      }
    }
  }
  return out;
}

// The text must equal the key built in SQL: code 2 crossed with a total gives "N2|T". Numbers are
// cut to whole ones, so 7.3 and 7.9 would both read "N7"; only whole-number axes can be told
// apart.
std::string EncodeKey(IKSReport* r, const ReportKey& key) {
  std::string s;
  for (int i = 0; i < key.size(); ++i) {
    if (i) s += "|";
    const KeyElement& e = key[i];
    switch (e.kind) {
      case RF_TOTAL:
        s += "T";
        break;
      case RF_EMPTY:
        s += "E";
        break;
      case RF_NUMBER:
        s += "N" + std::to_string(static_cast<long long>(e.value));
        break;
      case RF_STRING:
        s += "S" + Utf8(*Impl(r)->GetResults().StringAt(e.value));
        break;
      default:
        s += "?";
    }
  }
  return s;
}

// The exact sample dispersion of a cell (tenths), or -1 below two values.
double ExactDispersion(const OracleCell& c) {
  // The divisor n * (n - 1) would be zero for n = 1.
  if (c.dataCount < 2) return -1;
  const long double n = c.dataCount;
  // Values 1, 2 and 3 are stored as 10, 20 and 30: 3 * 1400 - 60 * 60 = 600, divided by 100 * 3 *
  // 2 gives 1.
  const long double num =
      n * static_cast<long double>(c.sqSumK) - static_cast<long double>(c.sumK) * static_cast<long double>(c.sumK);
  return static_cast<double>(num / (100.0L * n * (n - 1)));
}

// Needs a calculated report. Every engine cell is looked up in the oracle, and the keys seen on
// the way then reveal oracle cells the engine lacks. Only statistics in the report's mask are
// checked.
void CompareCells(IKSReport* report, const OracleReport& job, const OracleCells& oracle) {
  const report::Results& res = Impl(report)->GetResults();
  const LONG mask = Impl(report)->Definition().statMask;
  const bool withStats = !job.stats.empty();
  // A report without statistic variables still has one map, which holds the counts.
  ASSERT_EQ(res.maps.size(), std::max<std::size_t>(1, job.stats.size())) << job.what;
  for (std::size_t m = 0; m < res.maps.size(); ++m) {
    // The conditional yields a temporary map, which the reference keeps alive for the whole pass,
    // so the iterator below stays valid.
    const auto& want = oracle.count(m) ? oracle.at(m) : std::map<std::string, OracleCell>{};
    std::set<std::string> seen;
    for (std::size_t i = 0; i < res.maps[m].Size(); ++i) {
      const report::ResultCell& cell = res.maps[m].Cell(i);
      const std::string key = EncodeKey(report, cell.key);
      seen.insert(key);
      auto it = want.find(key);
      if (it == want.end()) {
        ADD_FAILURE() << job.what << " map " << m << ": a cell the oracle lacks: " << key;
        continue;
      }
      const OracleCell& o = it->second;
      const std::string where = std::string(job.what) + " map " + std::to_string(m) + " key " + key;
      const report::StatValues& st = cell.stats;
      if (mask & STAT_COUNT) {
        EXPECT_EQ(st.Get(STAT_COUNT), o.count) << where;
      }
      if (!withStats) continue;
      if (mask & STAT_WITH_DATA) {
        EXPECT_EQ(st.Get(STAT_WITH_DATA), o.withData) << where;
      }
      if (mask & STAT_DATA_COUNT) {
        EXPECT_EQ(st.Get(STAT_DATA_COUNT), o.dataCount) << where;
      }
      const double sum = o.sumK / 10.0;
      if (mask & STAT_SUM) {
        // The tolerance is relative, so a sum of zero must match exactly.
        EXPECT_NEAR(st.Get(STAT_SUM), sum, 1e-12 * std::abs(sum)) << where;
      }
      if (o.dataCount > 0) {
        // Minimum and maximum are picked from the values, not computed, hence equality without a
        // tolerance.
        if (mask & STAT_MIN) {
          EXPECT_EQ(st.Get(STAT_MIN), o.min) << where;
        }
        if (mask & STAT_MAX) {
          EXPECT_EQ(st.Get(STAT_MAX), o.max) << where;
        }
        const double mean = sum / o.dataCount;
        if (mask & STAT_AVER) {
          EXPECT_NEAR(st.Get(STAT_AVER), mean, 1e-12 * std::abs(mean)) << where;
        }
      } else {
        EXPECT_FALSE(st.Has(STAT_AVER)) << where;
      }
      const double d = ExactDispersion(o);
      for (LONG id : {STAT_DISP_SELECTIVE, STAT_ERROR, STAT_CONFIDENCE2, STAT_SKO_GENERAL}) {
        if (!(mask & id)) continue;
        if (d < 0) {
          EXPECT_FALSE(st.Has(id)) << where << " statistic " << id;
          continue;
        }
        const double n = static_cast<double>(o.dataCount);
        // With d = 1 and n = 3 the error is 0.577, the confidence 1.132 and the general deviation
        // 0.816. The last one rescales the dispersion from the divisor n - 1 to n.
        const double want = id == STAT_DISP_SELECTIVE ? d
                            : id == STAT_ERROR        ? std::sqrt(d / n)
                            : id == STAT_CONFIDENCE2  ? 1.96 * std::sqrt(d / n)
                                                      : std::sqrt(d * (n - 1) / n);
        if (want == 0 && (id == STAT_ERROR || id == STAT_CONFIDENCE2)) {
          EXPECT_FALSE(st.Has(id)) << where << " statistic " << id;  // zero errors are left out
          continue;
        }
        ASSERT_TRUE(st.Has(id)) << where << " statistic " << id;
        EXPECT_GE(st.Get(id), 0) << where;
        // The floor of 1e-3 keeps the tolerance above zero when the expected value is 0, where
        // rounding in the engine may leave a tiny remainder.
        EXPECT_NEAR(st.Get(id), want, 1e-10 * std::max(want, 1e-3)) << where << " statistic " << id;
      }
    }
    for (const auto& [key, cell] : want)
      EXPECT_TRUE(seen.count(key)) << job.what << " map " << m << ": the engine lacks " << key;
  }
}

// ---- The HTML against the oracle ------------------------------------------

// The display text of an encoded key element of variable v.
std::string ElementDisplay(const std::string& code, MemoryVariable* v) {
  // The total and empty texts are the defaults, so reports compared this way must not rename them.
  if (code == "T") return "Всего";
  if (code == "E") return "Нет данных";
  if (code[0] == 'S') return code.substr(1);
  // "N3" becomes 3, shown as the dictionary text for a select variable and as plain digits
  // otherwise.
  const LONG n = std::stol(code.substr(1));
  if (v->Type() & VT_SELECT) {
    std::u16string text;
    v->GetValueText(n, &text);
    return Utf8(text);
  }
  return std::to_string(n);
}

std::string Fixed(double v, int precision) {
  char buf[64];
  // The decimal separator comes from the C locale, so the expected texts have a point only while
  // that locale uses one.
  std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  return buf;
}

// What the table may show for statistic id of an oracle cell ("-" for
// none). A value that lies on a rounding tie of the last decimal may print
// either way: the engine's sums of doubles and the oracle's exact ones
// differ in the last bits.
namespace {
std::set<std::string> Shown(const OracleCell* o, LONG id) {
  auto number = [](double v, int precision) {
    // A mean of 7.325 allows "7.32" and "7.33"; away from a tie both strings are equal and the set
    // holds one entry.
    return std::set<std::string>{Fixed(v * (1 - 1e-12), precision), Fixed(v * (1 + 1e-12), precision)};
  };
  const std::set<std::string> none{"-"};
  if (!o) return none;
  const double d = ExactDispersion(*o);
  // n may be 0 here; each division by it below happens only after a check that the cell has
  // values.
  const double n = static_cast<double>(o->dataCount);
  switch (id) {
    case STAT_COUNT:
      return number(static_cast<double>(o->count), 0);
    // Counted only when a value came: a cell without any has none.
    case STAT_WITH_DATA:
      return o->withData ? number(static_cast<double>(o->withData), 0) : none;
    case STAT_AVER:
      return o->dataCount ? number(o->sumK / 10.0 / n, 2) : none;
    case STAT_SUM:
      return o->dataCount ? number(o->sumK / 10.0, 2) : none;
    case STAT_MIN:
      return o->dataCount ? number(o->min, 2) : none;
    case STAT_MAX:
      return o->dataCount ? number(o->max, 2) : none;
    case STAT_DISP_SELECTIVE:
      return d < 0 ? none : number(d, 2);
    case STAT_ERROR:
      // A zero error is not shown, in line with CompareCells, while a zero dispersion still
      // appears as "0.00". The two decimals assume a report precision of 2.
      return d <= 0 ? none : number(std::sqrt(d / n), 2);
    case STAT_CONFIDENCE2:
      return d <= 0 ? none : number(1.96 * std::sqrt(d / n), 2);
    case STAT_SKO_GENERAL:
      return d < 0 ? none : number(std::sqrt(d * (n - 1) / n), 2);
    default:
      // No table cell reads like this, so a statistic that is not handled here shows up as a
      // failure.
      return {"?"};
  }
}

}  // namespace

void CompareHtml(IKSReport* report, const OracleReport& job, const OracleCells& oracle) {
  HRESULT hr = E_FAIL;
  const std::string html = Html(report, &hr);
  ASSERT_EQ(hr, S_OK);
  const HtmlGrid g = ParseHtmlGrid(html);
  ASSERT_TRUE(g.ran) << job.what;
  EXPECT_TRUE(g.errors.empty()) << job.what << "\n" << g.Dump();
  ASSERT_TRUE(g.Rectangular()) << job.what << "\n" << g.Dump();
  const report::ReportDefinition& def = Impl(report)->Definition();
  // The table names statistics and variables only by text, so these maps lead back to ids and
  // positions; names must be unique, as a later duplicate replaces the earlier one.
  std::map<std::string, LONG> statByName;
  for (LONG id : def.statIds) statByName[Utf8(def.StatName(id))] = id;
  std::map<std::string, std::size_t> statVarByName;
  for (std::size_t s = 0; s < job.stats.size(); ++s) statVarByName[Utf8(job.stats[s]->Name())] = s;
  // Header texts of every encoded element, per variable position.
  const int rows = def.rowCount;
  int dataCells = 0;
  for (std::size_t r = 0; r < g.rows.size(); ++r) {
    for (std::size_t c = 0; c < g.rows[r].size(); ++c) {
      const HtmlGrid::Cell& cell = g.rows[r][c];
      // Header values carry the total class exactly for totals.
      if (cell.cls == "clsValNameRow" || cell.cls == "clsValNameCol") {
        EXPECT_NE(cell.text, "Всего") << job.what;
      }
      if (cell.cls == "clsTotalName") {
        EXPECT_EQ(cell.text, "Всего") << job.what;
      }
      // Percentage cells have other classes and are not compared here.
      if (cell.cls != "clsDataName" || cell.text.empty()) continue;
      // Row headers to the left, column headers above (each spanning cell
      // once), the statistic and statistic variable named in either.
      std::vector<std::string> rowTexts, colTexts;
      // A single statistic may go without a name in the table. With several, 0 remains until a
      // header names one.
      LONG stat = def.statIds.size() == 1 ? def.statIds[0] : 0;
      std::size_t statVar = 0;
      int last = -1;
      for (std::size_t cc = 0; cc < c; ++cc) {
        const HtmlGrid::Cell& h = g.rows[r][cc];
        // A spanning cell fills several grid positions with the same id; skipping repeats keeps
        // one text per axis.
        if (h.id == last) continue;
        last = h.id;
        if (h.cls == "clsValNameRow" || h.cls == "clsTotalName") rowTexts.push_back(h.text);
        if (h.cls == "clsStatName" && statByName.count(h.text)) stat = statByName[h.text];
        if (h.cls == "clsVarName" && statVarByName.count(h.text)) statVar = statVarByName[h.text];
      }
      last = -1;
      for (std::size_t rr = 0; rr < r; ++rr) {
        const HtmlGrid::Cell& h = g.rows[rr][c];
        if (h.id == last) continue;
        last = h.id;
        if (h.cls == "clsValNameCol" || h.cls == "clsTotalName") colTexts.push_back(h.text);
        if (h.cls == "clsStatName" && statByName.count(h.text)) stat = statByName[h.text];
        if (h.cls == "clsVarName" && statVarByName.count(h.text)) statVar = statVarByName[h.text];
      }
      // These fatal checks also protect the indexing of rowTexts and colTexts in the match below.
      ASSERT_EQ(static_cast<int>(rowTexts.size()), rows) << job.what << " at " << r << "," << c;
      ASSERT_EQ(static_cast<int>(colTexts.size()), def.colCount) << job.what << " at " << r << "," << c;
      // The oracle cell whose element texts these are.
      const OracleCell* found = nullptr;
      if (oracle.count(statVar))
        for (const auto& [key, o] : oracle.at(statVar)) {
          // Splits the key at the bars: "N2|T" becomes "N2" and "T".
          std::vector<std::string> parts;
          std::size_t start = 0;
          while (true) {
            std::size_t bar = key.find('|', start);
            parts.push_back(key.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
          }
          bool match = static_cast<int>(parts.size()) == def.AxisCount();
          for (int i = 0; match && i < def.AxisCount(); ++i) {
            const std::string text = ElementDisplay(parts[i], job.axis[i].second);
            // job.axis lists the row variables first, so with one row variable, part 1 is compared
            // with colTexts[0].
            match = text == (i < rows ? rowTexts[i] : colTexts[i - rows]);
          }
          if (match) {
            found = &o;
            break;
          }
        }
      // Without a matching oracle cell the table must show "-".
      const std::set<std::string> want = Shown(found, stat);
      EXPECT_TRUE(want.count(cell.text)) << job.what << " at " << r << "," << c << " statistic " << stat << ": "
                                         << cell.text << " instead of " << *want.begin();
      ++dataCells;
    }
  }
  // Guards against passing merely because no data cell was recognised.
  EXPECT_GT(dataCells, 0) << job.what;
}

}  // namespace tessel::testing::oracle
