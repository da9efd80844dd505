/*
 * Works out which rows and columns the report table has. BuildHeaders first collects, for each
 * axis position, the elements met in the first result map and those of the variable's dictionary,
 * and sorts them. Then one AxisBuilder per axis turns these sets into keys, either as their full
 * product or, when empty lines are left out, from the cells that have data. Both ways drop
 * combinations in which a dependent variable's value is not valid under its dictator's value. The
 * sets must be finished and sorted before the builders run.
 */
#include "report_headers.h"

#include <algorithm>
#include <bit>
#include <unordered_map>
#include <unordered_set>

#include "com/com_error.h"
#include "ks_interfaces/ks_enums.h"

namespace tessel::report {
namespace {

// Pruning of one dependent variable by its dictator on the same axis.
struct DependentPair {
  int dependent = 0;  // position within the axis
  int dictator = 0;
  // Dictator code -> dependent codes valid under it.
  std::unordered_map<LONG, std::unordered_set<LONG>> valid;

  // With valid = {1: {10, 11}}, dictator 1 keeps 10 and drops 12, and keeps elements that are not
  // numbers, such as a total. Under a dictator that is itself not a number, or whose code has no
  // entry, only the dependent's total is kept.
  bool Keeps(const ReportKey& key, int offset) const {
    const KeyElement& d = key[offset + dictator];
    const KeyElement& e = key[offset + dependent];
    LONG dc = 0;
    if (d.kind == RF_NUMBER && AsCode(d.value, &dc)) {
      auto it = valid.find(dc);
      if (it != valid.end()) {
        if (e.kind != RF_NUMBER) return true;
        LONG ec = 0;
        return AsCode(e.value, &ec) && it->second.count(ec) != 0;
      }
    }
    return e.kind == RF_TOTAL;
  }

  // The elements of the dependent set that a key with dictator element d
  // can keep, in set order (made once per d).
  const std::vector<KeyElement>& Candidates(const KeyElement& d, const std::vector<KeyElement>& set) {
    auto it = candidates.find(d);
    if (it != candidates.end()) return it->second;
    std::vector<KeyElement> keep;
    ReportKey probe(std::max(dependent, dictator) + 1);
    probe[dictator] = d;
    for (const KeyElement& e : set) {
      probe[dependent] = e;
      if (Keeps(probe, 0)) keep.push_back(e);
    }
    return candidates.emplace(d, std::move(keep)).first->second;
  }
  struct ElementHash {
    std::size_t operator()(const KeyElement& e) const {
      return static_cast<std::size_t>(
          MixHash(std::bit_cast<std::uint64_t>(e.value) ^ static_cast<std::uint64_t>(e.kind)));
    }
  };
  std::unordered_map<KeyElement, std::vector<KeyElement>, ElementHash> candidates;

  static bool AsCode(double v, LONG* code) {
    // The range test comes first because casting a value outside it is undefined; NaN fails it
    // too. The cast back then rejects fractions: 2.5 becomes 2, which is not equal.
    if (!(v >= -2147483648.0 && v <= 2147483647.0)) return false;
    *code = static_cast<LONG>(v);
    return static_cast<double>(*code) == v;
  }
};

class AxisBuilder {
 public:
  AxisBuilder(const ReportDefinition& def, const Results& results, const Headers& headers, int first, int count,
              bool missEmpty)
      : def_(def), results_(results), sets_(headers.sets), first_(first), count_(count), missEmpty_(missEmpty) {}

  void Build(std::vector<ReportKey>* keys);

 private:
  // Turns the formulas round: they list dictator codes per dependent value, while the pruning
  // looks up dependent values by dictator code. A formula {1,2} on value 10 puts 10 under both 1
  // and 2. A dictator that is not on this axis gives no pair. Pairs are appended, so a builder is
  // meant for one Build.
  void FindPairs();
  bool KeepsAll(const ReportKey& key, int fixedUpTo) const;
  void Product(ReportKey& key, int depth, std::vector<ReportKey>* keys);
  void KeysWithData(std::vector<ReportKey>* keys) const;
  bool InSets(const ReportKey& cellKey) const;

  const ReportDefinition& def_;
  const Results& results_;
  const std::vector<std::vector<KeyElement>>& sets_;
  int first_;
  int count_;
  bool missEmpty_;
  std::vector<DependentPair> pairs_;
};

void AxisBuilder::FindPairs() {
  for (int i = 0; i < count_; ++i) {
    ReportVariable* v = def_.vars[first_ + i].host;
    if (!(v->Flags() & VF_DEPENDENT_VALUE)) continue;
    ReportVariable* dictator = v->FirstValueDictator();
    if (!dictator) continue;
    int j = -1;
    for (int t = 0; t < count_; ++t)
      if (def_.vars[first_ + t].host == dictator) j = t;
    if (j < 0) continue;
    DependentPair pair;
    pair.dependent = i;
    pair.dictator = j;
    std::vector<FormulaValueFormula> formulas;
    HRESULT hr = v->GetValueFormulas(&formulas);
    if (FAILED(hr)) COM_THROW(hr);
    for (const FormulaValueFormula& f : formulas) {
      if (f.formula.empty()) continue;
      for (LONG code : DictatorCodes(f.formula)) pair.valid[code].insert(f.code);
    }
    pairs_.push_back(std::move(pair));
  }
}

// Whether every pair whose two positions lie below fixedUpTo keeps the key.
bool AxisBuilder::KeepsAll(const ReportKey& key, int fixedUpTo) const {
  for (const DependentPair& p : pairs_) {
    if (std::max(p.dependent, p.dictator) >= fixedUpTo) continue;
    if (!p.Keeps(key, 0)) return false;
  }
  return true;
}

// Depth-first product of the sets, with the first position changing slowest. The one key is
// overwritten at each level and copied only when complete. As the sets are sorted, the keys come
// out in order without another sort.
void AxisBuilder::Product(ReportKey& key, int depth, std::vector<ReportKey>* keys) {
  if (depth == count_) {
    keys->push_back(key);
    return;
  }
  // A dependent position whose dictator is already fixed walks only the
  // elements valid under it (all pairs are still checked below).
  const std::vector<KeyElement>* elements = &sets_[first_ + depth];
  for (DependentPair& p : pairs_)
    if (p.dependent == depth && p.dictator < depth) {
      elements = &p.Candidates(key[p.dictator], *elements);
      break;
    }
  for (const KeyElement& e : *elements) {
    key[depth] = e;
    // Prune as soon as both positions of a pair are fixed.
    bool keep = true;
    // A pair can be judged once the later of its two positions is set. This also covers a
    // dependent variable placed before its dictator, which the shortened element list above cannot
    // help.
    for (const DependentPair& p : pairs_)
      if (std::max(p.dependent, p.dictator) == depth && !p.Keeps(key, 0)) {
        keep = false;
        break;
      }
    if (keep) Product(key, depth + 1, keys);
  }
}

bool AxisBuilder::InSets(const ReportKey& cellKey) const {
  for (int i = 0; i < count_; ++i) {
    const auto& set = sets_[first_ + i];
    // Binary search relies on the sets having been sorted with the same ordering in BuildHeaders.
    if (!std::binary_search(set.begin(), set.end(), cellKey[first_ + i])) return false;
  }
  return true;
}

// A row key has data when a cell exists for it with totals in all column positions, and the
// reverse for columns. With one row and one column variable, cell (3, total) gives row key 3,
// while cell (3, 5) is passed over. Every map is searched, so data under one statistic variable is
// enough.
void AxisBuilder::KeysWithData(std::vector<ReportKey>* keys) const {
  const int axisCount = def_.AxisCount();
  std::unordered_set<ReportKey, ReportKeyHash> seen;
  for (const ResultMap& map : results_.maps) {
    for (std::size_t c = 0; c < map.Size(); ++c) {
      const ReportKey& k = map.Cell(c).key;
      if (k.size() != axisCount) continue;
      bool othersTotal = true;
      for (int i = 0; i < axisCount && othersTotal; ++i)
        if ((i < first_ || i >= first_ + count_) && !k[i].IsTotal()) othersTotal = false;
      if (!othersTotal || !InSets(k)) continue;
      ReportKey part(count_);
      for (int i = 0; i < count_; ++i) part[i] = k[first_ + i];
      seen.insert(part);
    }
  }
  keys->assign(seen.begin(), seen.end());
  // The hash set has no useful order, so sorting gives the keys the same order as the product
  // does.
  std::sort(keys->begin(), keys->end());
}

void AxisBuilder::Build(std::vector<ReportKey>* keys) {
  keys->clear();
  if (count_ == 0) return;
  FindPairs();
  ReportKey totals(count_);
  for (int i = 0; i < count_; ++i) totals[i] = KeyElement::Total();
  if (missEmpty_) {
    KeysWithData(keys);
    if (keys->empty()) {
      // An axis that has variables gets at least this key of totals, whether nothing was found
      // here or, at the end, pruning removed everything. An axis without variables returned
      // earlier with no keys.
      keys->push_back(totals);
      return;
    }
    std::erase_if(*keys, [&](const ReportKey& k) { return !KeepsAll(k, count_); });
  } else {
    ReportKey key(count_);
    Product(key, 0, keys);
  }
  if (keys->empty()) keys->push_back(totals);
}

// The distinct elements met at one key position (open addressing).
class ElementSet {
 public:
  // Slots hold 1-based indexes into elements_, and 0 means free. The table is kept at most half
  // full, so the probe ends at a free slot or an equal element: 64 slots take 32 elements, and the
  // next call grows them to 128.
  void Insert(const KeyElement& e) {
    if ((elements_.size() + 1) * 2 > slots_.size()) Grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = Hash(e) & mask;; s = (s + 1) & mask) {
      if (slots_[s] == 0) {
        elements_.push_back(e);
        slots_[s] = static_cast<std::uint32_t>(elements_.size());
        return;
      }
      if (elements_[slots_[s] - 1] == e) return;
    }
  }
  // Open to change so that the caller can move the elements out; the slots would still refer to
  // them, so nothing may be inserted afterwards.
  std::vector<KeyElement>& Elements() { return elements_; }

 private:
  static std::uint64_t Hash(const KeyElement& e) {
    return MixHash(std::bit_cast<std::uint64_t>(e.value) ^ (static_cast<std::uint64_t>(e.kind) << 56));
  }
  void Grow() {
    // The size starts at 64 and doubles, staying a power of two, as masking the hash requires.
    std::vector<std::uint32_t> slots(slots_.empty() ? 64 : slots_.size() * 2, 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t i = 1; i <= elements_.size(); ++i) {
      // The elements are already distinct, so a free slot is all that is searched for.
      std::size_t s = Hash(elements_[i - 1]) & mask;
      while (slots[s] != 0) s = (s + 1) & mask;
      slots[s] = i;
    }
    slots_.swap(slots);
  }
  std::vector<KeyElement> elements_;
  std::vector<std::uint32_t> slots_;
};

}  // namespace

// Reads the runs of digits in the first pair of braces, with any other character as a separator:
// "{12,7}" gives 12 and 7. Without a closing brace the rest of the text is read, and without an
// opening one the result is empty. Repeated codes are returned repeatedly.
std::vector<LONG> DictatorCodes(std::u16string_view formula) {
  std::vector<LONG> codes;
  const std::size_t open = formula.find(u'{');
  if (open == std::u16string_view::npos) return codes;
  std::size_t close = formula.find(u'}', open);
  if (close == std::u16string_view::npos) close = formula.size();
  long long value = 0;
  bool inDigits = false;
  for (std::size_t i = open + 1; i <= close; ++i) {
    // The last step supplies a closing brace itself, which ends a number standing at the end and
    // avoids reading past the text.
    const char16_t ch = i < close ? formula[i] : u'}';
    if (ch >= u'0' && ch <= u'9') {
      value = inDigits ? value * 10 + (ch - u'0') : (ch - u'0');
      // Capped after each digit, so that a long run of digits cannot overflow the next
      // multiplication.
      if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
      inDigits = true;
    } else if (inDigits) {
      codes.push_back(static_cast<LONG>(value));
      inDigits = false;
    }
  }
  return codes;
}

void BuildHeaders(const ReportDefinition& def, const Results& results, Headers& headers) {
  headers.Clear();
  const int n = def.AxisCount();
  // From the data of the first result map.
  std::vector<ElementSet> met(static_cast<std::size_t>(n));
  if (!results.maps.empty()) {
    const ResultMap& map = results.maps[0];
    for (std::size_t c = 0; c < map.Size(); ++c) {
      const ReportKey& k = map.Cell(c).key;
      if (k.size() != n) continue;
      for (int i = 0; i < n; ++i)
        if (!k[i].IsTotal() || (def.vars[i].flags & RF_OUT_TOTAL)) met[i].Insert(k[i]);
    }
  }
  headers.sets.assign(n, {});
  for (int i = 0; i < n; ++i) headers.sets[i] = std::move(met[i].Elements());
  // From the dictionaries.
  for (int i = 0; i < n; ++i) {
    const AxisVariable& a = def.vars[i];
    auto& set = headers.sets[i];
    if ((a.host->Type() & VT_SELECT) && !(a.flags & RF_NOT_ALL_VALUES)) {
      std::vector<ReportValueCode> values;
      HRESULT hr = a.host->GetValueCodes(&values);
      if (FAILED(hr)) COM_THROW(hr);
      for (const ReportValueCode& v : values)
        if (a.valuesFlag == 0 || (v.flags & a.valuesFlag)) set.push_back(KeyElement::Number(v.code));
      if (a.flags & RF_OUT_EMPTY) set.push_back(KeyElement::Empty());
      if (a.flags & RF_OUT_MULTI_TOTAL) set.push_back({RF_MULTI_TOTAL, 0});
      if (a.flags & RF_OUT_TOTAL) set.push_back(KeyElement::Total());
    }
    // Data and dictionary often give the same element; sorting brings equal ones together for
    // unique and puts the set in the order InSets needs.
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    // An empty set at one position would make the product of the whole axis empty, so a total
    // stands in.
    if (set.empty()) set.push_back(KeyElement::Total());
  }
  AxisBuilder(def, results, headers, 0, def.rowCount, (def.settings & SET_MISS_EMPTY_ROWS) != 0)
      .Build(&headers.rowKeys);
  AxisBuilder(def, results, headers, def.rowCount, def.colCount, (def.settings & SET_MISS_EMPTY_COLS) != 0)
      .Build(&headers.colKeys);
  headers.built = true;
}

}  // namespace tessel::report
