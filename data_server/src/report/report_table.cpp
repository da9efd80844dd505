#include "report_table.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "com/com_error.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"
#include "report_calculation.h"
#include "report_statistics.h"

namespace tessel::report {
namespace {

// Longer paths than this have a loop in them (a broken register).
constexpr int kMaxPathDepth = 64;

// One entry of a path table: a link variable or a report variable.
struct Entry {
  FormulaVariable* var = nullptr;
  bool link = false;
  int position = -1;               // key position (rows/columns) or statistic index; -1 for a link
  LONG matrixCode = 0;             // code of the variable's matrix
  LONG targetCode = 0;             // link: code of the matrix it leads to
  LONG type = 0;                   // VARIABLE_TYPE
  int slot = 0;                    // record list of the variable's matrix
  int targetSlot = -1;             // link: record list of its target matrix
  FormulaMatrix* target = nullptr;  // link: the matrix it leads to
  bool pools = false;              // link: its matrix is the base-to-calculation matrix
  LONG move = 0;                   // MOVE_STAT of the variable
  bool outEmpty = false;           // RF_OUT_EMPTY of the key position
  bool text = false;               // a plain text variable
  ValueKind kind = ValueKind::kNumber;
};

// Gathered values of one entry, reused from unit to unit.
struct Gathered {
  std::vector<double> values;
  std::vector<LONG> links;           // a link's values at one record (copied: the walk reads on)
  std::vector<std::u16string> texts;  // statistic text values, for MOVE_UNIQUE
  std::size_t textCount = 0;
};

class TablePass {
 public:
  TablePass(ReportDefinition& def, ReportMatrix* base, Results& results)
      : def_(def), base_(base), results_(results) {}

  HRESULT BuildTables();
  void Run(FormulaProgress* progress, LONG count);

 private:
  using Path = std::vector<std::pair<FormulaVariable*, FormulaMatrix*>>;  // (variable, link target or null)
  HRESULT PathTo(FormulaVariable* v, Path* path);
  HRESULT SlotOf(FormulaMatrix* m, int* slot, LONG* code);
  static bool HasLink(const std::vector<Entry>& table, const FormulaVariable* v);
  HRESULT AddPath(FormulaVariable* v, std::vector<Entry>* table, const std::vector<Entry>* exclude, int position,
                  bool outEmpty);

  void Gather(const Entry& e, Gathered& g, bool axis);
  void ReadLinks(const Entry& e, LONG record, std::vector<LONG>& out);
  void RowWalk(std::size_t k);
  void Descend(const Entry& e, std::size_t k, bool rows);
  void StatWalk();
  void Totals(int k, const double* values, std::size_t count, std::size_t s, ValueKind kind);

  ReportDefinition& def_;
  ReportMatrix* base_;
  Results& results_;
  std::vector<FormulaMatrix*> matrices_;  // slot -> matrix; slot 0 is the base matrix
  std::vector<LONG> codes_;               // slot -> matrix code
  std::vector<std::vector<LONG>> lists_;  // slot -> record list
  std::vector<Entry> rows_;
  std::vector<Entry> stats_;
  std::vector<Gathered> rowValues_;
  std::vector<Gathered> statValues_;
  std::vector<unsigned char> marks_;  // output mark per key position
  bool pooling_ = false;
  ReportKey key_;
  int keyLength_ = 0;
  bool withStatVars_ = false;
  LONG mask_ = 0;
  // Scratch of PathTo.
  std::vector<FormulaVariable*> chain_;
  std::vector<FormulaMatrix*> visited_;
  std::vector<std::pair<FormulaVariable*, FormulaMatrix*>> up_;
};

HRESULT TablePass::SlotOf(FormulaMatrix* m, int* slot, LONG* code) {
  for (std::size_t i = 0; i < matrices_.size(); ++i)
    if (matrices_[i] == m) {
      *slot = static_cast<int>(i);
      *code = codes_[i];
      return S_OK;
    }
  auto* rm = dynamic_cast<ReportMatrix*>(m);
  if (!rm) return KS_E_BROKEN_LINK;
  matrices_.push_back(m);
  codes_.push_back(rm->Code());
  *slot = static_cast<int>(matrices_.size() - 1);
  *code = codes_.back();
  return S_OK;
}

// The way from the base matrix to v: link variables with the matrix each
// leads to, then v (with a null target).
HRESULT TablePass::PathTo(FormulaVariable* v, Path* path) {
  path->clear();
  chain_.assign(1, v);
  visited_.clear();
  FormulaMatrix* m = v->Matrix();
  if (!m) return KS_E_NO_PARENT;
  // Up from v through the link variables that own the matrices on its way;
  // visited_[i] is the matrix of chain_[i].
  for (int depth = 0;; ++depth) {
    if (depth > kMaxPathDepth) return KS_E_BROKEN_LINK;
    if (m == static_cast<FormulaMatrix*>(base_)) {
      for (std::size_t i = chain_.size(); i-- > 0;)
        path->emplace_back(chain_[i], i > 0 ? visited_[i - 1] : nullptr);
      return S_OK;
    }
    visited_.push_back(m);
    FormulaVariable* link = m->LinkVariable();
    if (!link) break;
    chain_.push_back(link);
    m = link->Matrix();
    if (!m) return KS_E_NO_PARENT;
  }
  // v's matrix is not below the base matrix: up from the base matrix through
  // back links until a matrix on v's way is met, then down from there.
  up_.clear();
  FormulaMatrix* from = base_;
  for (int depth = 0;; ++depth) {
    if (depth > kMaxPathDepth) return KS_E_BROKEN_LINK;
    FormulaVariable* back = from->BackLinkVariable();
    if (!back) return KS_S_NO_BACKLINK;
    FormulaMatrix* parent = nullptr;
    HRESULT hr = back->GetVectorMatrix(&parent);
    if (FAILED(hr)) return hr;
    if (!parent) return KS_E_BROKEN_LINK;
    up_.emplace_back(back, parent);
    auto it = std::find(visited_.begin(), visited_.end(), parent);
    if (it != visited_.end()) {
      *path = up_;
      for (auto i = static_cast<std::size_t>(it - visited_.begin()) + 1; i-- > 0;)
        path->emplace_back(chain_[i], i > 0 ? visited_[i - 1] : nullptr);
      return S_OK;
    }
    from = parent;
  }
}

bool TablePass::HasLink(const std::vector<Entry>& table, const FormulaVariable* v) {
  return std::any_of(table.begin(), table.end(), [v](const Entry& e) { return e.link && e.var == v; });
}

HRESULT TablePass::AddPath(FormulaVariable* v, std::vector<Entry>* table, const std::vector<Entry>* exclude,
                           int position, bool outEmpty) {
  Path path;
  HRESULT hr = PathTo(v, &path);
  if (hr != S_OK) return hr;
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto [var, target] = path[i];
    const bool link = i + 1 < path.size();
    if (link && (HasLink(*table, var) || (exclude && HasLink(*exclude, var)))) continue;
    FormulaMatrix* own = var->Matrix();
    if (!own) return KS_E_NO_PARENT;
    Entry e;
    e.var = var;
    e.link = link;
    e.type = var->Type();
    hr = SlotOf(own, &e.slot, &e.matrixCode);
    if (FAILED(hr)) return hr;
    if (link) {
      e.target = target;
      hr = SlotOf(target, &e.targetSlot, &e.targetCode);
      if (FAILED(hr)) return hr;
      e.pools = def_.baseToCalculation != 0 && e.matrixCode == def_.baseToCalculation;
    } else {
      e.position = position;
      e.outEmpty = outEmpty;
      e.kind = ValueKindOfType(e.type);
      e.text = e.kind == ValueKind::kText;
      auto* rv = dynamic_cast<ReportVariable*>(var);
      if (const LONG* move = rv ? def_.MoveStatOf(rv) : nullptr) e.move = *move;
    }
    table->push_back(e);
  }
  return S_OK;
}

HRESULT TablePass::BuildTables() {
  matrices_.clear();
  codes_.clear();
  int slot = 0;
  LONG code = 0;
  HRESULT hr = SlotOf(base_, &slot, &code);
  if (FAILED(hr)) return hr;
  for (int i = 0; i < def_.AxisCount(); ++i) {
    const AxisVariable& a = def_.vars[i];
    hr = AddPath(a.host, &rows_, nullptr, i, (a.flags & RF_OUT_EMPTY) != 0);
    if (hr != S_OK) return hr;
  }
  for (std::size_t s = 0; s < def_.statVars.size(); ++s) {
    hr = AddPath(def_.statVars[s].host, &stats_, &rows_, static_cast<int>(s), false);
    if (hr != S_OK) return hr;
  }
  lists_.assign(matrices_.size(), {});
  rowValues_.resize(rows_.size());
  statValues_.resize(stats_.size());
  keyLength_ = def_.AxisCount();
  key_ = ReportKey(keyLength_ == 0 ? 1 : keyLength_);
  if (keyLength_ == 0) key_[0] = KeyElement::Total();
  marks_.assign(static_cast<std::size_t>(keyLength_ == 0 ? 1 : keyLength_), 0);
  withStatVars_ = !def_.statVars.empty();
  mask_ = def_.statMask;
  return S_OK;
}

void TablePass::ReadLinks(const Entry& e, LONG record, std::vector<LONG>& out) {
  out.clear();
  FormulaCell cell;
  HRESULT hr = e.var->ReadCell(record, &cell);
  if (FAILED(hr)) COM_THROW(hr);
  if (cell.kind == FormulaCell::kLong)
    out.assign(cell.longs, cell.longs + cell.count);
  else if (cell.kind == FormulaCell::kDouble || cell.kind == FormulaCell::kDate)
    for (std::uint32_t i = 0; i < cell.count; ++i) out.push_back(static_cast<LONG>(cell.doubles[i]));
}

void TablePass::Gather(const Entry& e, Gathered& g, bool axis) {
  std::vector<double>& out = g.values;
  out.clear();
  g.textCount = 0;
  const bool unique = (e.move & MOVE_UNIQUE) != 0;
  auto add = [&](double x) {
    if (unique && std::find(out.begin(), out.end(), x) != out.end()) return;
    out.push_back(x);
  };
  const std::vector<LONG>& records = lists_[e.slot];
  for (std::size_t i = 0; i < records.size(); ++i) {
    FormulaCell cell;
    HRESULT hr = e.var->ReadCell(records[i], &cell);
    if (FAILED(hr)) COM_THROW(hr);
    switch (cell.kind) {
      case FormulaCell::kLong:
        for (std::uint32_t j = 0; j < cell.count; ++j) add(cell.longs[j]);
        break;
      case FormulaCell::kDouble:
      case FormulaCell::kDate:
        for (std::uint32_t j = 0; j < cell.count; ++j) {
          const double x = cell.doubles[j];
          // A statistic value that is no finite number counts as no data.
          if (!axis && !std::isfinite(x)) continue;
          add(x);
        }
        break;
      case FormulaCell::kString:
        if (cell.count == 0) break;
        if (axis) {
          // String-table indexes: equal texts have equal indexes.
          add(static_cast<double>(results_.StringIndex(cell.text)));
          break;
        }
        if (unique && std::any_of(g.texts.begin(), g.texts.begin() + static_cast<std::ptrdiff_t>(g.textCount),
                                  [&](const std::u16string& t) { return t == cell.text; }))
          break;
        if (g.textCount < g.texts.size())
          g.texts[g.textCount].assign(cell.text);
        else
          g.texts.emplace_back(cell.text);
        out.push_back(static_cast<double>(g.textCount++));
        break;
    }
  }
  if (out.size() > 1 && e.move > (MOVE_ALL | MOVE_UNIQUE)) ReduceValues(out, e.move, e.type);
}

void TablePass::RowWalk(std::size_t k) {
  if (k == rows_.size()) {
    StatWalk();
    return;
  }
  const Entry& e = rows_[k];
  if (e.link) {
    Descend(e, k, true);
    return;
  }
  Gathered& g = rowValues_[k];
  Gather(e, g, true);
  const int pos = e.position;
  if (g.values.empty()) {
    if (e.outEmpty) {
      key_[pos] = KeyElement::Empty();
      RowWalk(k + 1);
    }
    marks_[pos] = 0;
    return;
  }
  // The buffer stays as it is while deeper entries walk: each entry has its
  // own, and an entry is walked again only after this loop.
  for (std::size_t i = 0; i < g.values.size(); ++i) {
    const double x = g.values[i];
    key_[pos] = e.text ? KeyElement::String(static_cast<std::size_t>(x)) : KeyElement::Number(x);
    RowWalk(k + 1);
    marks_[pos] = 1;
  }
  marks_[pos] = 0;
}

void TablePass::Descend(const Entry& e, std::size_t k, bool rows) {
  std::vector<LONG>& target = lists_[e.targetSlot];
  target.clear();
  // Only the row side pools by the base-to-calculation matrix; the
  // statistic side always pools and leaves the mark alone.
  const bool startsPool = rows && e.pools && !pooling_;
  if (startsPool) pooling_ = true;
  const bool oneByOne = rows && !pooling_;
  Gathered& g = rows ? rowValues_[k] : statValues_[k];
  const std::vector<LONG>& records = lists_[e.slot];
  for (std::size_t i = 0; i < records.size(); ++i) {
    ReadLinks(e, records[i], g.links);
    if (g.links.empty()) {
      if (oneByOne) RowWalk(k + 1);  // an empty unit: its variables give the empty element
      continue;
    }
    for (std::size_t j = 0; j < g.links.size(); ++j) {
      const LONG x = g.links[j];
      if (!e.target->IsRecordInCurrent(x)) continue;
      target.push_back(x);
      if (oneByOne) {
        RowWalk(k + 1);
        target.clear();
      }
    }
  }
  if (rows && pooling_) RowWalk(k + 1);
  if (startsPool) pooling_ = false;
}

void TablePass::StatWalk() {
  if (!withStatVars_) {
    Totals(0, nullptr, 0, 0, ValueKind::kNumber);
    return;
  }
  for (std::size_t k = 0; k < stats_.size(); ++k) {
    const Entry& e = stats_[k];
    if (e.link) {
      Descend(e, k, false);
      continue;
    }
    Gathered& g = statValues_[k];
    Gather(e, g, false);
    const auto s = static_cast<std::size_t>(e.position);
    if (g.values.empty()) {
      if (mask_ & (STAT_COUNT | STAT_WITHOUT_DATA)) Totals(0, nullptr, 0, s, e.kind);
      continue;
    }
    Totals(0, g.values.data(), g.values.size(), s, e.kind);
  }
}

void TablePass::Totals(int k, const double* values, std::size_t count, std::size_t s, ValueKind kind) {
  if (k == keyLength_) {
    ResultMap& map = results_.maps[s];
    AccumulateUnit(map.Acc(map.FindOrAdd(key_, key_.Hash())), mask_, withStatVars_, values, count, kind);
    return;
  }
  Totals(k + 1, values, count, s, kind);
  if (marks_[k]) return;
  const KeyElement saved = key_[k];
  key_[k] = KeyElement::Total();
  Totals(k + 1, values, count, s, kind);
  key_[k] = saved;
}

void TablePass::Run(FormulaProgress* progress, LONG count) {
  progress->ClearAbort();
  progress->ProcessFlag(PF_CALC_REPORT);
  progress->StepsCount((count < 100 ? count : count / 100) + 1);
  auto step = [&] {
    progress->StepOver();
    if (progress->AbortRequested()) {
      progress->ClearAbort();
      COM_THROW(KS_E_ABORTED);
    }
  };
  std::vector<LONG>& baseList = lists_[0];
  LONG record = 0;
  LONG lastHundred = 0;
  for (LONG i = 0; i < count; ++i) {
    record = base_->NextInCurrent(record);
    if (record < 1) break;
    baseList.assign(1, record);
    pooling_ = false;
    RowWalk(0);
    if (count >= 100) {
      if ((i + 1) / 100 != lastHundred) {
        lastHundred = (i + 1) / 100;
        step();
      }
    } else {
      step();
    }
  }
  progress->StepOver();
}

}  // namespace

void ReduceValues(std::vector<double>& values, LONG move, LONG type) {
  if (values.size() < 2 || move <= (MOVE_ALL | MOVE_UNIQUE)) return;
  const LONG base = type & VT_TYPE_MASK;
  const bool coded = (type & VT_SELECT) != 0 || base == VT_STRING;
  const bool date = !coded && base == VT_DATETIME;
  auto keep = [&](double x) { values.assign(1, x); };
  if (move & MOVE_FIRST) return keep(values.front());
  if (move & MOVE_LAST) return keep(values.back());
  if (move & (MOVE_MIN | MOVE_MAX)) {
    if (coded) return;
    const bool min = (move & MOVE_MIN) != 0;
    auto order = [&](double x) { return date ? LinearDate(x) : x; };
    double best = values.front();
    for (std::size_t i = 1; i < values.size(); ++i) {
      const double x = values[i];
      if (min ? order(x) < order(best) : order(x) > order(best)) best = x;
    }
    return keep(best);
  }
  if (move & (MOVE_AVER | MOVE_SUM)) {
    if (coded || date) return;
    double sum = 0;
    if (base == VT_LONG) {
      std::int64_t total = 0;
      for (double x : values) total += static_cast<std::int64_t>(x);
      sum = static_cast<double>(total);
    } else {
      for (double x : values) sum += x;
    }
    return keep(move & MOVE_AVER ? sum / static_cast<double>(values.size()) : sum);
  }
}

HRESULT TableCollect(ReportDefinition& def, ReportMatrix* base, Results& results) {
  const LONG count = BeginCollect(def, base, results);
  TablePass pass(def, base, results);
  HRESULT hr = pass.BuildTables();
  if (hr != S_OK) {
    if (FAILED(hr)) COM_THROW(hr);
    return hr;
  }
  CalculateStaleVariables(def, count);
  RunCollect(base, results, [&](FormulaProgress* progress) { pass.Run(progress, count); });
  return S_OK;
}

}  // namespace tessel::report
