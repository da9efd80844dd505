// The list functions over a path through a vector variable whose body is a
// load under a condition of set tests of the linked record, as the onset
// indicators have them ("First(@12(if @2{5} & ^@3{10} then @4))"): the
// condition of every record of the vector matrix as bits, from the set
// tests' tables (SetMatches, once per run), the link cells read a run at a
// time, the loaded cells of the whole vector matrix in place. Each lane gets
// what the stack machine gives: for each linked record in the current
// combination, in the cell's order, its loaded value where the condition
// holds and no data where it does not (no data for no linked record or when
// every one was skipped), reduced as Reduce does; a linked record where a
// test fails sends the batch back record by record. False, with nothing
// done, for any other body or when the variables do not serve that.

#include <algorithm>
#include <vector>

#include "com/com_error.h"
#include "formula_engine.h"
#include "formula_values.h"
#include "ks_interfaces/ks_results.h"

namespace tessel {

using formula_detail::Op;
using formula_detail::Value;
using formula_detail::ValueKind;

namespace {

[[noreturn]] void NotInBatch() { COM_THROW(KS_E_FORMULA_EVAL); }

}  // namespace

bool CFormulaEngine::FetchConditionalListPath(const KeyCode& key, const Instr& in, const Instr& reduce,
                                              const std::uint16_t* sel, int n, Value* out) {
  if (!(in.flags & formula_detail::kFeeds) || (in.flags & formula_detail::kBackLink)) return false;
  const formula_detail::CodeVector& body = key.vectors[in.a];
  // The body: a conditional without else whose condition is set tests of
  // the linked record joined by "&", "|" and "^", and whose branch is one
  // load ("@12(if @2{10} & @3{18} then @4)": the load where the condition
  // holds, no data where it does not).
  if (body.size() < 5) return false;
  const std::size_t jump = body.size() - 4;  // the kJumpIfFalse
  {
    const bool shape = body[jump].op == Op::kJumpIfFalse && body[jump].a == static_cast<std::int32_t>(jump + 3) &&
                       body[jump + 1].op == Op::kLoad && body[jump + 2].op == Op::kJump &&
                       body[jump + 2].a == static_cast<std::int32_t>(jump + 4) && body[jump + 3].op == Op::kConst &&
                       constants_[static_cast<std::size_t>(body[jump + 3].a)].kind == ValueKind::kEmpty;
    int depth = 0;
    for (std::size_t pc = 0; shape && pc < jump && depth >= 0; ++pc) {
      const Instr& c = body[pc];
      if (c.op == Op::kSetTest && c.var != in.var && c.var->CellsResident())
        ++depth;
      else if ((c.op == Op::kAnd || c.op == Op::kOr) && depth >= 2)
        --depth;
      else if (!(c.op == Op::kNot && depth >= 1))
        depth = -1;
    }
    if (!shape || depth != 1) return false;
  }
  const Instr& load = body[jump + 1];
  if (load.var == in.var) return false;
  const int keyword = reduce.b;
  if (!IsListFunction(keyword)) return false;
  FormulaMatrix* const vectorMatrix = nestedMatrices_[in.b];
  FormulaLinks links;
  LONG records = 0;
  FormulaColumn cells;
  if (!ReadListPath(in, load, sel, n, &links, &records, &cells)) return false;
  LONG record = batchFirst_ + sel[0];
  const LONG last = batchFirst_ + sel[n - 1];
  HRESULT hr = S_OK;
  // The condition of every linked record as bits (bit r: record r), from
  // the tests' tables (taken once per run): where it holds, and where one
  // of its tests fails (the stack machine evaluates every operand of "&"
  // and "|"). Combined once per run as well: again for a later batch only
  // when a test's table is another one.
  const std::vector<std::uint64_t>* holds = nullptr;
  const std::vector<std::uint64_t>* fails = nullptr;  // null where no test fails for any record
  if (records > 0) {
    std::vector<const SetTable*> parts;
    for (std::size_t pc = 0; pc < jump; ++pc) {
      const Instr& c = body[pc];
      if (c.op != Op::kSetTest) continue;
      FormulaColumn tested;
      if (!ReadWholeColumn(c.var, records, &tested)) return false;
      parts.push_back(&SetMatches(c, tested, records));
    }
    const ConditionTable* table = nullptr;
    for (const ConditionTable& t : conditionTables_)
      if (t.condition == &body[jump] && t.records == records && t.parts == parts) table = &t;
    if (!table) {
      ConditionTable& t = conditionTables_.emplace_back();
      t.condition = &body[jump];
      t.records = records;
      t.parts = parts;
      const std::size_t words = static_cast<std::size_t>(records) / 64 + 1;
      std::vector<std::vector<std::uint64_t>> stack;
      t.fails.assign(words, 0);
      std::size_t part = 0;
      for (std::size_t pc = 0; pc < jump; ++pc) {
        const Instr& c = body[pc];
        if (c.op == Op::kSetTest) {
          const SetTable& s = *parts[part++];
          stack.push_back(s.match);
          if (s.anyFails) {
            for (std::size_t w = 0; w < words; ++w) t.fails[w] |= s.fails[w];
            t.anyFails = true;
          }
        } else if (c.op == Op::kNot) {
          for (std::uint64_t& w : stack.back()) w = ~w;
        } else {
          std::vector<std::uint64_t> right = std::move(stack.back());
          stack.pop_back();
          std::vector<std::uint64_t>& left = stack.back();
          for (std::size_t w = 0; w < words; ++w)
            left[w] = c.op == Op::kAnd ? left[w] & right[w] : left[w] | right[w];
        }
      }
      t.holds = std::move(stack.back());
      table = &t;
    }
    holds = &table->holds;
    if (table->anyFails) fails = &table->fails;
    // The loaded column again: reading the tested ones may have moved it.
    if (!ReadWholeColumn(load.var, records, &cells) || cells.kind == FormulaCell::kDate) return false;
  }
  // The combination of the vector matrix asked once per run where it is
  // universal.
  const bool allCurrent = vectorMatrix->AllRecordsInCurrent();
  int k = 0;
  for (;;) {
    if (links.count == 0 || !links.elements) COM_THROW(E_POINTER);
    const LONG end = record + static_cast<LONG>(links.count);
    for (; k < n && batchFirst_ + sel[k] < end; ++k) {
      const std::uint32_t i = static_cast<std::uint32_t>(batchFirst_ + sel[k] - record);
      const std::uint32_t count = links.Length(i);
      const LONG* linked = links.elements + links.Start(i);
      formula_detail::ListReduction reduction(keyword);
      for (std::uint32_t j = 0; j < count; ++j) {
        const LONG r = linked[j];
        if (!allCurrent && !vectorMatrix->IsRecordInCurrent(r)) continue;
        ++reduction.values;
        if (r < 1) continue;            // no record: no data
        if (r > records) NotInBatch();  // a bad index: record by record fails there
        const std::uint32_t at = static_cast<std::uint32_t>(r - 1);
        if (holds) {
          const std::size_t w = static_cast<std::size_t>(r) / 64;
          const std::uint64_t bit = std::uint64_t{1} << (r % 64);
          if (fails && ((*fails)[w] & bit)) NotInBatch();  // record by record fails there
          if (!((*holds)[w] & bit)) continue;   // the condition does not hold: no data
        }
        if (!cells.HasData(at)) continue;
        reduction.Add(cells.kind == FormulaCell::kLong ? static_cast<double>(cells.longs[at]) : cells.doubles[at]);
      }
      out[sel[k]] = reduction.Result();
    }
    if (k >= n) break;
    record = batchFirst_ + sel[k];
    hr = in.var->ReadLinks(record, last - record + 1, &links);
    if (FAILED(hr)) COM_THROW(hr);
    if (hr != S_OK) NotInBatch();
  }
  return true;
}

}  // namespace tessel
