// Evaluation of a context's formula a column at a time over a batch of
// records (up to kBatch, the progress steps among them given after the
// batch): every operation of the
// main code vector runs over all the batch's records before the next one,
// so the interpreter's dispatch is paid once per batch, and cells are read
// in place a run of records at a time (FormulaVariable::ReadColumn for
// single numbers and dates, ReadLinks for the cells of vector variables)
// without a call per cell.
//
// The batch keeps the results of the record-at-a-time evaluation exactly:
//   - Each value of the stack is a column of kBatch lanes (lane i is record
//     first + i); operations work lane by lane with the same helpers as the
//     stack machine, so every lane gets the value its record would get.
//   - A conditional runs its branches over the lanes that take them only:
//     a branch is never evaluated for a record whose condition sends it the
//     other way, as record by record.
//   - The commonest paths have batch forms: to one load or set test of the
//     card through the back link, to one set test of the linked records of
//     a vector variable (the test of every record of the vector matrix
//     taken once per run as bits), and a list function over one number of
//     the linked records. Other paths, function calls and list calls run record by
//     record on the ordinary stack for the selected lanes.
//   - The right operand of "&" (or "|") is skipped for the lanes where the
//     left one already decides the result, only where the skipped operand
//     cannot fail for those lanes: one comparison with number constants or
//     set test of a cell in memory with a type it takes without conversion,
//     or a path through the back link to such a set test for lanes whose
//     card is none or one of the cards. Skipping it then hides nothing.
//   - Any failure inside a batch (a host failure, a wrong number of values,
//     anything the batch does not take) abandons the batch, and the run
//     evaluates the same records again record by record, which gives the
//     failure of the first failing record or the exact values. A context
//     run changes no data, so evaluating a record twice is harmless.
// A formula the batch cannot take at all (values of several cells on the
// stack, chained comparisons that are not fused, random samples, jumps other
// than those of conditionals) runs record by record.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "com/com_error.h"
#include "formula_engine.h"
#include "formula_values.h"
#include "ks_interfaces/ks_results.h"

namespace tessel {

bool ReadWholeColumn(FormulaVariable* var, LONG records, FormulaColumn* cells) {
  const HRESULT hr = var->ReadColumn(1, records, cells);
  if (FAILED(hr)) COM_THROW(hr);
  return hr == S_OK && cells->count == static_cast<std::uint32_t>(records) && cells->flags &&
         (cells->kind == FormulaCell::kLong ? cells->longs != nullptr : cells->doubles != nullptr);
}

using formula_detail::Op;
using formula_detail::Truth;
using formula_detail::Value;
using formula_detail::ValueKind;

namespace {

[[noreturn]] void NotInBatch() { COM_THROW(KS_E_FORMULA_EVAL); }

// A value copied whole into a lane: one move of its 16 bytes, where the
// member-wise copy of the tagged union takes one per member.
inline void Put(Value* to, const Value& v) {
  static_assert(sizeof(Value) == 16 && std::is_trivially_copyable_v<Value>);
  std::memcpy(static_cast<void*>(to), &v, sizeof(Value));
}

// The value of one cell of a column, as LoadVariable pushes it.
inline Value ColumnValue(const FormulaColumn& c, std::uint32_t i) {
  if (!c.HasData(i)) return Value::Empty();
  switch (c.kind) {
    case FormulaCell::kLong:
      return Value::Real(c.longs[i]);
    case FormulaCell::kDouble:
      return Value::Real(c.doubles[i]);
    default:
      return Value::Date(c.doubles[i]);
  }
}

// A comparison `op` of two numbers exactly as CompareReals makes it, NaN
// included (its orderings go through the sign -1/0/1, so ">=" is "not
// below" and "<=" "not above").
template <Op op>
inline bool RealsHold(double a, double b) {
  if constexpr (op == Op::kEq) return a == b;
  if constexpr (op == Op::kNe) return !(a == b);
  if constexpr (op == Op::kGt) return a > b;
  if constexpr (op == Op::kLt) return a < b;
  if constexpr (op == Op::kGe) return !(a < b);
  return !(a > b);
}

// Calls f with the comparison `op` as a compile-time constant
// (std::integral_constant) and returns its answer; false, without calling
// it, for an operation that is not a comparison.
template <class F>
bool WithComparison(Op op, F&& f) {
  switch (op) {
    case Op::kEq:
      return f(std::integral_constant<Op, Op::kEq>{});
    case Op::kNe:
      return f(std::integral_constant<Op, Op::kNe>{});
    case Op::kGt:
      return f(std::integral_constant<Op, Op::kGt>{});
    case Op::kGe:
      return f(std::integral_constant<Op, Op::kGe>{});
    case Op::kLt:
      return f(std::integral_constant<Op, Op::kLt>{});
    case Op::kLe:
      return f(std::integral_constant<Op, Op::kLe>{});
    default:
      return false;
  }
}

// An ordering (not = or ^=), the only comparisons a range chains.
constexpr bool IsOrdering(Op op) { return op != Op::kEq && op != Op::kNe; }

// The first comparison of a chain ("a <= x <= b"), which keeps its right
// operand on the stack for the second.
bool KeepsRight(const formula_detail::Instr& in) {
  return (in.flags & formula_detail::kKeepRight) && in.op >= Op::kGt && in.op <= Op::kLe;
}

// A card's value in the table of every card's value (CardValues): no
// data, a number, or a failure of the function for that card.
constexpr std::uint8_t kCardEmpty = 1, kCardNumber = 2, kCardFails = 3;
// No data among longs compared for equality: a value no long takes, so
// that no data equals only no data.
constexpr std::int64_t kNoKey = INT64_MIN;

// The next run of a number column, records `record` to `last`: false when
// the variable does not serve it (the caller goes on record by record); a
// failure, or a run without its arrays, throws.
bool ReadNumberRun(FormulaVariable* var, LONG record, LONG last, FormulaColumn* column) {
  const HRESULT hr = var->ReadColumn(record, last - record + 1, column);
  if (FAILED(hr)) COM_THROW(hr);
  if (hr != S_OK) return false;
  if (column->count == 0 || (column->kind == FormulaCell::kLong ? !column->longs : !column->doubles) ||
      !column->flags)
    COM_THROW(E_POINTER);
  return true;
}

// Whether the operation at `pc` combines truths ("&", "|", "^") with its
// own operands: not the last operation of a conditional's branch, whose
// value is the conditional's (its value then starts at the condition).
bool IsMaskNode(const formula_detail::CodeVector& code, const std::vector<int>& starts, std::size_t pc) {
  const Op op = code[pc].op;
  if (op == Op::kNot) return pc >= 1 && starts[pc] == starts[pc - 1];
  if (op != Op::kAnd && op != Op::kOr) return false;
  if (pc < 2 || starts[pc - 1] < 1) return false;
  return starts[pc] == starts[static_cast<std::size_t>(starts[pc - 1]) - 1];
}

// Truths of lanes, one byte each (0 or 1), as bits: bit i of word w is lane
// 64 w + i.
void PackTruths(const std::uint8_t* bytes, int words, std::uint64_t* out) {
  for (int w = 0; w < words; ++w) {
    std::uint64_t word = 0;
    for (int j = 0; j < 8; ++j) {
      std::uint64_t eight;
      std::memcpy(&eight, bytes + w * 64 + j * 8, 8);
      word |= ((eight * 0x0102040810204080ull) >> 56) << (j * 8);
    }
    out[w] = word;
  }
}

// The comparison of a run of number cells with number constants as truths
// of their lanes: (a first x) and (x second b) for a range, else (x first
// a); `empty` for no data. Branch-free, so that it vectorizes.
template <Op first, Op second, bool range, typename T>
void CompareTruths(const std::uint8_t* __restrict flags, std::uint8_t mask, std::uint8_t present,
                   const T* __restrict values, std::uint32_t count, double a, double b, bool empty,
                   std::uint8_t* __restrict out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const bool has = (flags[i] & mask) == present;
    const double x = static_cast<double>(values[i]);
    bool r;
    if constexpr (range)
      r = RealsHold<first>(a, x) & RealsHold<second>(x, b);
    else
      r = RealsHold<first>(x, a);
    out[i] = has ? r : empty;
  }
}

// The longs x for which (x op a) holds, for a number a that is not NaN, as
// the inclusive interval [*lo, *hi] of longs (empty when *lo > *hi), or its
// complement with *outside ("^=").
void LongInterval(Op op, double a, std::int64_t* lo, std::int64_t* hi, bool* outside) {
  constexpr double kLow = -4e9, kHigh = 4e9;  // beyond every long
  const double c = std::clamp(a, kLow, kHigh);
  const auto down = static_cast<std::int64_t>(std::floor(c)), up = static_cast<std::int64_t>(std::ceil(c));
  constexpr std::int64_t kMin = -5000000000, kMax = 5000000000;
  *outside = false;
  switch (op) {
    case Op::kGt:
      *lo = down + 1, *hi = kMax;
      break;
    case Op::kGe:
      *lo = up, *hi = kMax;
      break;
    case Op::kLt:
      *lo = kMin, *hi = up - 1;
      break;
    case Op::kLe:
      *lo = kMin, *hi = down;
      break;
    default:  // kEq, kNe: a long equals only a whole number
      *lo = down, *hi = down == up && a == c ? down : down - 1;
      *outside = op == Op::kNe;
      break;
  }
}

// The truths of a run of long cells tested against the interval [lo, hi]
// of longs (of int32 range, lo <= hi), negated with `outside`; `empty` for
// no data. Branch-free, so that it vectorizes.
void IntervalTruths(const std::uint8_t* __restrict flags, std::uint8_t mask, std::uint8_t present,
                    const LONG* __restrict values, std::uint32_t count, std::int32_t lo, std::int32_t hi,
                    std::uint8_t outside, std::uint8_t empty, std::uint8_t* __restrict out) {
  const std::uint32_t base = static_cast<std::uint32_t>(lo);
  const std::uint32_t span = static_cast<std::uint32_t>(hi) - base;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t has = (flags[i] & mask) == present;
    const std::uint8_t in = (static_cast<std::uint32_t>(values[i]) - base <= span) ^ outside;
    out[i] = static_cast<std::uint8_t>((has & in) | ((has ^ 1) & empty));
  }
}

// Whether the long members of `set` are exactly the codes lo .. hi (at
// least one of them, all below 1,024).
bool MemberInterval(const formula_detail::ValueSet& set, std::int32_t* lo, std::int32_t* hi) {
  if (!set.longs.empty()) return false;
  int first = -1, last = -1;
  for (int w = 0; w < 16; ++w) {
    for (std::uint64_t bits = set.bits[w]; bits; bits &= bits - 1) {
      const int code = w * 64 + std::countr_zero(bits);
      if (first < 0) first = code;
      else if (code != last + 1) return false;
      last = code;
    }
  }
  if (first < 0) return false;
  *lo = first;
  *hi = last;
  return true;
}

}  // namespace

// The stack depth after code [begin, end) entered at `depth`, or -1 when the
// batch cannot take it; starts[pc] is set to the instruction where the value
// left by pc's operation begins.
int CFormulaEngine::BatchDepth(const formula_detail::CodeVector& code, std::size_t begin, std::size_t end, int depth,
                               std::vector<int>* starts) {
  std::vector<int> open;  // the start of each value on the stack in this range
  open.reserve(8);
  auto pop = [&](int n) -> int {  // the start of the lowest of n popped values
    int s = -1;
    for (int k = 0; k < n; ++k) {
      s = open.empty() ? -1 : open.back();
      if (!open.empty()) open.pop_back();
    }
    return s;
  };
  for (std::size_t pc = begin; pc < end;) {
    const Instr& in = code[pc];
    int start = static_cast<int>(pc);
    switch (in.op) {
      case Op::kConst:
      case Op::kLoad:
      case Op::kSetTest:
      case Op::kLoadCompare:
        ++depth;
        break;
      case Op::kRange:
        if (in.cmp == Op::kEq || in.cmp == Op::kNe) return -1;
        ++depth;
        break;
      case Op::kNested:
        if (in.flags & formula_detail::kFeeds) return -1;
        ++depth;
        break;
      case Op::kAdd:
      case Op::kSub:
      case Op::kMul:
      case Op::kDiv:
      case Op::kAnd:
      case Op::kOr:
        if (depth < 2) return -1;
        --depth;
        start = pop(2);
        break;
      case Op::kGt:
      case Op::kGe:
      case Op::kLt:
      case Op::kLe:
      case Op::kEq:
      case Op::kNe:
        if (depth < 2) return -1;
        if ((in.flags & formula_detail::kKeepRight) && in.op != Op::kEq && in.op != Op::kNe) {
          // The first comparison of a chain ("a <= x <= b"): its truth in
          // the left operand's place, the right operand kept for the second
          // one. The kept operand's value begins here, so that no part of
          // the chain counts as an operand evaluated on its own (a mask
          // node or an operand that may be skipped).
          start = pop(2);
          if (start < 0) start = static_cast<int>(pc);
          if (starts) (*starts)[pc] = start;
          open.push_back(start);
          open.push_back(static_cast<int>(pc));
          ++pc;
          continue;
        }
        --depth;
        start = pop(2);
        break;
      case Op::kNeg:
      case Op::kNot:
        if (depth < 1) return -1;
        start = pop(1);
        break;
      case Op::kCall:
        if (in.a < 1 || in.a > 2 || depth < in.a) return -1;
        depth -= in.a - 1;
        start = pop(in.a);
        break;
      case Op::kJumpIfFalse: {
        // cond; JumpIfFalse else; then...; Jump end; else...; end
        if (depth < 1) return -1;
        const std::size_t elseAt = static_cast<std::size_t>(in.a);
        if (elseAt <= pc + 1 || elseAt > end || code[elseAt - 1].op != Op::kJump) return -1;
        const std::size_t endAt = static_cast<std::size_t>(code[elseAt - 1].a);
        if (endAt < elseAt || endAt > end) return -1;
        const int then = BatchDepth(code, pc + 1, elseAt - 1, depth - 1, starts);
        const int other = BatchDepth(code, elseAt, endAt, depth - 1, starts);
        if (then != depth || other != depth) return -1;
        start = pop(1);
        if (starts) (*starts)[endAt - 1] = start;
        open.push_back(start);
        pc = endAt;
        continue;
      }
      case Op::kMark: {
        // A list function's call, from its mark to its reduction, is one
        // value per record.
        std::size_t reduce = pc + 1;
        while (reduce < end && !(code[reduce].op == Op::kReduce && code[reduce].a == in.a)) ++reduce;
        if (reduce >= end) return -1;
        ++depth;
        if (starts) (*starts)[reduce] = static_cast<int>(pc);
        open.push_back(static_cast<int>(pc));
        pc = reduce + 1;
        continue;
      }
      default:
        // kLoadMulti, kReduce without its mark, a jump outside a conditional,
        // and a random sample: its drawing checks for an abort, which a batch
        // evaluated again record by record would not see a second time.
        return -1;
    }
    if (start < 0) start = static_cast<int>(pc);
    if (starts) (*starts)[pc] = start;
    open.push_back(start);
    ++pc;
  }
  return depth;
}

// Whether the main vector of `key` runs in batches; prepares the batch
// state and the operands of "&" and "|" that may be skipped.
bool CFormulaEngine::PrepareBatch(const KeyCode& key) {
  const formula_detail::CodeVector& code = key.vectors[0];
  std::vector<int> starts(code.size(), -1);
  const int depth = BatchDepth(code, 0, code.size(), 0, &starts);
  if (depth != 1) return false;
  // The greatest depth bounds the lane columns needed.
  std::size_t most = 2;
  {
    int d = 0;
    for (const Instr& in : code) {
      switch (in.op) {
        case Op::kConst:
        case Op::kLoad:
        case Op::kSetTest:
        case Op::kLoadCompare:
        case Op::kRange:
        case Op::kNested:
        case Op::kMark:
          ++d;
          break;
        default:
          break;
      }
      most = std::max(most, static_cast<std::size_t>(d) + 1);
    }
  }
  batchStack_.assign(most * kBatch, Value());
  batchScratch_.assign(kBatch, Value());
  batchTruth_.assign((kBatch + 63) / 64, 0);
  cardTables_.clear();
  setTables_.clear();
  conditionTables_.clear();
  batchLinks_.assign(kBatch, 0);
  // Two selections per branch level; conditionals nest at most once per
  // instruction.
  batchSel_.resize(2 * code.size() + 4);
  for (std::vector<std::uint16_t>& v : batchSel_) v.resize(static_cast<std::size_t>(kBatch) * 2);
  for (int i = 0; i < kBatch; ++i) batchSel_[0][i] = static_cast<std::uint16_t>(i);  // every lane of a batch
  valueStart_ = starts;
  // Paths that two list functions run over (the same link and the same
  // one load): their parts are taken once per batch.
  listShared_.assign(code.size(), 0);
  auto pathLoad = [&](const Instr& in) -> FormulaVariable* {
    if (in.op != Op::kNested || !(in.flags & formula_detail::kFeeds) || (in.flags & formula_detail::kBackLink))
      return nullptr;
    const formula_detail::CodeVector& body = key.vectors[in.a];
    return body.size() == 1 && body[0].op == Op::kLoad ? body[0].var : nullptr;
  };
  for (std::size_t i = 0; i < code.size(); ++i)
    for (std::size_t j = 0; j < code.size(); ++j)
      if (i != j && pathLoad(code[i]) && code[i].var == code[j].var && pathLoad(code[i]) == pathLoad(code[j]))
        listShared_[i] = 1;
  batchMasks_.assign(code.size() * kMaskWords, 0);
  batchBytes_.assign(kBatch, 0);
  {
    const std::size_t last = code.size() - 1;
    const Op root = code[last].op;
    maskRun_ = IsMaskNode(code, valueStart_, last) ||
               (last == 0 && (root == Op::kLoadCompare || root == Op::kRange || root == Op::kSetTest ||
                              root == Op::kNested)) ||
               (root >= Op::kGt && root <= Op::kNe && code[0].op == Op::kNested);
    // A path alone may give any value.
    if (batchValues_ && last == 0 && root == Op::kNested) maskRun_ = false;
  }
  // The right operand of "&" or "|" that is one instruction: the
  // instruction just before the operator (its left operand ends there).
  skipAt_.assign(code.size(), -1);
  for (std::size_t pc = 1; pc < code.size(); ++pc) {
    const Op op = code[pc].op;
    if (op != Op::kAnd && op != Op::kOr) continue;
    const std::size_t right = pc - 1;
    if (starts[right] != static_cast<int>(right)) continue;
    const Instr& r = code[right];
    bool candidate = r.op == Op::kSetTest || r.op == Op::kLoadCompare || r.op == Op::kRange;
    if (r.op == Op::kNested && (r.flags & formula_detail::kBackLink) && !(r.flags & formula_detail::kFeeds)) {
      const formula_detail::CodeVector& body = key.vectors[r.a];
      candidate = body.size() == 1 && body[0].op == Op::kSetTest && body[0].var != r.var;
    }
    if (candidate) skipAt_[right] = static_cast<int>(pc);
  }
  return true;
}

// Whether skipping the operand `in` for the lanes `skipped` hides nothing:
// a set test or a comparison with number constants of a variable of the run
// matrix whose cells are all in memory, of a type the test takes without a
// conversion, cannot fail; a path through the back link to one such set
// test cannot fail for a lane whose card is none or one of the parent
// matrix's records.
bool CFormulaEngine::Skippable(const KeyCode& key, const Instr& in, const std::uint16_t* skipped, int count) {
  auto typedFor = [&](FormulaVariable* var, FormulaMatrix* matrix, const Instr& test) {
    if (!var->CellsResident()) return false;
    // The kind of the cells: one resident cell read in place.
    FormulaColumn probe;
    if (matrix->RecordCount() < 1 || var->ReadColumn(1, 1, &probe) != S_OK) return false;
    const bool real = probe.kind == FormulaCell::kDouble || probe.kind == FormulaCell::kDate;
    if (test.op == Op::kSetTest) {
      const formula_detail::ValueSet& set = sets_[test.a];
      const bool setReal = set.kind == FormulaCell::kDouble || set.kind == FormulaCell::kDate;
      return probe.kind == set.kind || (real && setReal);
    }
    // Number constants against numbers never fail; a date would be converted.
    return probe.kind != FormulaCell::kDate;
  };
  if (!in.var) return false;
  if (in.op != Op::kNested) return in.var->Matrix() == runMatrix_ && typedFor(in.var, runMatrix_, in);
  const Instr& test = key.vectors[in.a][0];
  FormulaMatrix* const parents = nestedMatrices_[in.b];
  if (!in.var->CellsResident() || !typedFor(test.var, parents, test)) return false;
  LoadBatchLinks(in.var);
  if (batchLinksKnown_ != batchCount_) return false;
  const LONG records = parents->RecordCount();
  for (int k = 0; k < count; ++k)
    if (batchLinks_[skipped[k]] > records) return false;  // would fail: evaluated
  return true;
}

// The values of a load for the selected lanes: read in place a run at a
// time where the variable serves it, else cell by cell as LoadVariable.
void CFormulaEngine::FetchValues(const Instr& in, const std::uint16_t* sel, int n, Value* out) {
  if (n == 0) return;
  int k = 0;
  LONG record = batchFirst_ + sel[0];
  const LONG last = batchFirst_ + sel[n - 1];
  while (k < n) {
    FormulaColumn column;
    if (!ReadNumberRun(in.var, record, last, &column)) break;
    const LONG end = record + static_cast<LONG>(column.count);
    const LONG base = record - batchFirst_;  // lane of the column's first cell
    int stop = k;
    while (stop < n && batchFirst_ + sel[stop] < end) ++stop;
    const FormulaColumn c = column;  // a copy the stores to `out` cannot touch
    switch (c.kind) {
      case FormulaCell::kLong:
        for (; k < stop; ++k) {
          const std::uint32_t i = static_cast<std::uint32_t>(sel[k] - base);
          out[sel[k]] = c.HasData(i) ? Value::Real(c.longs[i]) : Value::Empty();
        }
        break;
      case FormulaCell::kDouble:
        for (; k < stop; ++k) {
          const std::uint32_t i = static_cast<std::uint32_t>(sel[k] - base);
          out[sel[k]] = c.HasData(i) ? Value::Real(c.doubles[i]) : Value::Empty();
        }
        break;
      default:
        for (; k < stop; ++k) out[sel[k]] = ColumnValue(column, static_cast<std::uint32_t>(sel[k] - base));
        break;
    }
    if (k < n) record = batchFirst_ + sel[k];
  }
  for (; k < n; ++k) {
    top_ = 0;
    LoadVariable(in, batchFirst_ + sel[k], false);
    out[sel[k]] = stack_[0];
  }
}

namespace {

// The lanes of sel[*k ..] below lane `endLane` of a long column whose first
// cell is lane `base`: (a first x) and (x second b) for a range, else
// (x first a); `empty` for no data.
template <Op first, Op second, bool range>
void CompareLongRun(const FormulaColumn& column, LONG base, const std::uint16_t* sel, int* k, int n, LONG endLane,
                    double a, double b, bool empty, Value* out) {
  int j = *k;
  for (; j < n && sel[j] < endLane; ++j) {
    const std::uint32_t i = static_cast<std::uint32_t>(sel[j] - base);
    bool r = empty;
    if (column.HasData(i)) {
      const double x = column.longs[i];
      if constexpr (range)
        r = RealsHold<first>(a, x) & RealsHold<second>(x, b);
      else
        r = RealsHold<first>(x, a);
    }
    out[sel[j]] = Value::Bool(r);
  }
  *k = j;
}

}  // namespace

// The lanes of one run of a long column for kLoadCompare or kRange with
// number constants (a long is never NaN, so the plain comparisons hold);
// false, with nothing done, for a comparison without such a loop.
bool CFormulaEngine::CompareLongs(const Instr& in, const FormulaColumn& column, LONG base, const std::uint16_t* sel,
                                  int* k, int n, LONG endLane, double a, double b, bool empty, Value* out) {
  if (std::isnan(a) || std::isnan(b)) return false;
  const auto run = [&](auto first, auto second, auto range) {
    CompareLongRun<first(), second(), range()>(column, base, sel, k, n, endLane, a, b, empty, out);
    return true;
  };
  if (in.op != Op::kRange) {
    return WithComparison(in.cmp, [&](auto first) {
      return run(first, std::integral_constant<Op, Op::kEq>{}, std::false_type{});
    });
  }
  return WithComparison(in.cmp, [&](auto first) {
    return WithComparison(in.cmp2, [&](auto second) {
      if constexpr (IsOrdering(first()) && IsOrdering(second()))
        return run(first, second, std::true_type{});
      else
        return false;
    });
  });
}

namespace {

// The lanes sel[j .. stop) of CompareWithLoad over one run of number cells
// (flags, values: the cell of lane L at L - base): a number on the left
// compared without a value of the cell; no data on the left equals only no
// data, and orders nothing. Each result into `left`, or with kSplit the lane
// into `yes` or `no`. Locals only in the loop: the stores could alias
// members.
struct NumberRun {
  Op op;
  const std::uint8_t* flags;
  std::uint8_t mask, present;
  LONG base;
  const std::uint16_t* sel;
  Value* left;

  template <bool kSplit, typename T>
  int Compare(const T* values, int j, int stop, std::uint16_t* yes, std::uint16_t* no, int* nyOut,
              int* nnOut) const {
    const bool emptyWithNone = op == Op::kEq, emptyWithNumber = op == Op::kNe;
    int ny = *nyOut, nn = *nnOut;
    for (; j < stop; ++j) {
      const std::uint16_t lane = sel[j];
      const std::uint32_t i = static_cast<std::uint32_t>(lane - base);
      const bool has = (flags[i] & mask) == present;
      const Value& l = left[lane];
      bool r;
      if (l.kind == ValueKind::kEmpty) {
        r = has ? emptyWithNumber : emptyWithNone;
      } else if (!has) {
        r = formula_detail::CompareTwo(op, l, Value::Empty());
      } else {
        const double x = static_cast<double>(values[i]);
        r = l.kind == ValueKind::kReal ? formula_detail::CompareReals(op, l.number, x)
                                       : formula_detail::CompareTwo(op, l, Value::Real(x));
      }
      if constexpr (kSplit) {
        if (r)
          yes[ny++] = lane;
        else
          no[nn++] = lane;
      } else {
        left[lane] = Value::Bool(r);
      }
    }
    *nyOut = ny;
    *nnOut = nn;
    return j;
  }
};

}  // namespace

// A comparison `op` of each lane's value in `left` with the lane's cell of
// the load `in`, into `left`: as pushing the load and comparing, without the
// load's values in a column of their own.
void CFormulaEngine::CompareWithLoad(const Instr& in, Op op, const std::uint16_t* sel, int n, Value* left,
                                     BatchSplit* split) {
  if (n == 0) return;
  // The result of a lane: into `left`, or with `split` the lane itself
  // into the lanes of one branch or the other (in ascending order, as the
  // lanes come).
  std::uint16_t* const yes = split ? split->yes : nullptr;
  std::uint16_t* const no = split ? split->no : nullptr;
  int ny = 0, nn = 0;
  auto put = [&](std::uint16_t lane, bool r) {
    if (!split) {
      left[lane] = Value::Bool(r);
      return;
    }
    yes[ny] = lane;
    no[nn] = lane;
    ny += r;
    nn += !r;
  };
  int k = 0;
  LONG record = batchFirst_ + sel[0];
  const LONG last = batchFirst_ + sel[n - 1];
  while (k < n) {
    FormulaColumn column;
    if (!ReadNumberRun(in.var, record, last, &column)) break;
    const FormulaColumn c = column;
    const LONG end = record + static_cast<LONG>(c.count);
    const LONG base = record - batchFirst_;
    const LONG endLane = end - batchFirst_;
    // The lanes of this run: all that are left, or those below its end.
    int stop = n;
    if (sel[n - 1] >= endLane) {
      stop = k;
      while (stop < n && sel[stop] < endLane) ++stop;
    }
    if (c.kind == FormulaCell::kLong || c.kind == FormulaCell::kDouble) {
      const NumberRun run{op, c.flags, c.dataMask, c.dataValue, base, sel, left};
      if (split) {
        k = c.kind == FormulaCell::kLong ? run.Compare<true>(c.longs, k, stop, yes, no, &ny, &nn)
                                         : run.Compare<true>(c.doubles, k, stop, yes, no, &ny, &nn);
      } else {
        k = c.kind == FormulaCell::kLong ? run.Compare<false>(c.longs, k, stop, yes, no, &ny, &nn)
                                         : run.Compare<false>(c.doubles, k, stop, yes, no, &ny, &nn);
      }
    } else {
      for (; k < n && batchFirst_ + sel[k] < end; ++k) {
        const std::uint32_t i = static_cast<std::uint32_t>(sel[k] - base);
        put(sel[k], formula_detail::CompareTwo(op, left[sel[k]], ColumnValue(c, i)));
      }
    }
    if (k < n) record = batchFirst_ + sel[k];
  }
  if (k < n) {
    Value* loaded = batchScratch_.data();
    FetchValues(in, sel + k, n - k, loaded);
    for (; k < n; ++k) put(sel[k], formula_detail::CompareTwo(op, left[sel[k]], loaded[sel[k]]));
  }
  if (split) {
    split->ny = ny;
    split->nn = nn;
  }
}

// kLoadCompare and kRange for the selected lanes: over the numbers of a
// column without a value per cell, exactly as CompareTwo compares a number
// (or no data) with the number constants; the cells of other kinds through
// FetchValues.
void CFormulaEngine::FetchCompare(const Instr& in, const std::uint16_t* sel, int n, Value* out) {
  if (n == 0) return;
  const bool range = in.op == Op::kRange;
  const Value ca = constants_[in.a];
  const Value cb = range ? constants_[in.b] : Value();
  // The result of a lane: cmp(ca, v) and cmp2(v, cb), or cmp(v, ca).
  auto result = [&](const Value& v) {
    if (!range) return formula_detail::CompareTwo(in.cmp, v, ca);
    const bool first = formula_detail::CompareTwo(in.cmp, ca, v);
    const bool second = formula_detail::CompareTwo(in.cmp2, v, cb);
    return first && second;
  };
  const bool numbers = ca.kind == ValueKind::kReal && (!range || cb.kind == ValueKind::kReal);
  int k = 0;
  if (numbers) {
    const bool empty = result(Value::Empty());
    const double a = ca.number, b = cb.number;
    LONG record = batchFirst_ + sel[0];
    const LONG last = batchFirst_ + sel[n - 1];
    while (k < n) {
      FormulaColumn column;
      if (!ReadNumberRun(in.var, record, last, &column) || column.kind == FormulaCell::kDate) break;
      const LONG end = record + static_cast<LONG>(column.count);
      const LONG base = record - batchFirst_;
      if (column.kind == FormulaCell::kLong && CompareLongs(in, column, base, sel, &k, n, end - batchFirst_, a, b, empty, out)) {
        if (k < n) record = batchFirst_ + sel[k];
        continue;
      }
      for (; k < n && batchFirst_ + sel[k] < end; ++k) {
        const std::uint32_t i = static_cast<std::uint32_t>(sel[k] - base);
        bool r = empty;
        if (column.HasData(i)) {
          const double x = column.kind == FormulaCell::kLong ? static_cast<double>(column.longs[i]) : column.doubles[i];
          if (range) {
            const bool first = formula_detail::CompareReals(in.cmp, a, x);
            const bool second = formula_detail::CompareReals(in.cmp2, x, b);
            r = first && second;
          } else {
            r = formula_detail::CompareReals(in.cmp, x, a);
          }
        }
        out[sel[k]] = Value::Bool(r);
      }
      if (k < n) record = batchFirst_ + sel[k];
    }
  }
  if (k == n) return;
  FetchValues(in, sel + k, n - k, out);
  for (; k < n; ++k) out[sel[k]] = Value::Bool(result(out[sel[k]]));
}

// A set test for the selected lanes, as TestSet.
void CFormulaEngine::FetchSetTest(const Instr& in, const std::uint16_t* sel, int n, Value* out) {
  if (n == 0) return;
  const formula_detail::ValueSet& set = sets_[in.a];
  int k = 0;
  LONG record = batchFirst_ + sel[0];
  const LONG last = batchFirst_ + sel[n - 1];
  while (k < n) {
    FormulaColumn column;
    if (!ReadNumberRun(in.var, record, last, &column)) break;
    const bool cellReal = column.kind == FormulaCell::kDouble || column.kind == FormulaCell::kDate;
    const bool setReal = set.kind == FormulaCell::kDouble || set.kind == FormulaCell::kDate;
    const bool typed = column.kind == set.kind || (cellReal && setReal);
    const LONG end = record + static_cast<LONG>(column.count);
    FormulaCell cell;
    cell.kind = column.kind;
    cell.count = 1;
    for (; k < n && batchFirst_ + sel[k] < end; ++k) {
      const std::uint32_t i = static_cast<std::uint32_t>(batchFirst_ + sel[k] - record);
      bool match;
      if (!column.HasData(i)) {
        match = set.noData;
      } else {
        if (!typed) COM_THROW(KS_E_BAD_TYPE);
        if (column.kind == FormulaCell::kLong) {
          match = set.HasLong(column.longs[i]);
        } else {
          cell.doubles = column.doubles + i;
          match = set.MatchesAny(cell);
        }
      }
      out[sel[k]] = Value::Bool(match);
    }
    if (k < n) record = batchFirst_ + sel[k];
  }
  for (; k < n; ++k) out[sel[k]] = Value::Bool(TestSet(in, batchFirst_ + sel[k]));
}

// The back link's cells of the whole batch into batchLinks_, read once for
// every path through it (batchLinksKnown_ of them: fewer when the variable
// does not serve runs of cells).
void CFormulaEngine::LoadBatchLinks(FormulaVariable* link) {
  if (batchLinkVar_ == link) return;
  batchLinkVar_ = link;
  batchLinksKnown_ = 0;
  LONG record = batchFirst_;
  const LONG last = batchFirst_ + batchCount_ - 1;
  while (record <= last) {
    FormulaColumn column;
    const HRESULT hr = link->ReadColumn(record, last - record + 1, &column);
    if (FAILED(hr)) COM_THROW(hr);
    if (hr != S_OK) break;
    if (column.kind != FormulaCell::kLong) COM_THROW(KS_E_BAD_TYPE);
    if (column.count == 0 || !column.longs || !column.flags) COM_THROW(E_POINTER);
    const FormulaColumn c = column;
    const std::uint32_t count = std::min<std::uint32_t>(c.count, static_cast<std::uint32_t>(last - record + 1));
    // Plain local pointers that do not overlap, so that the loop vectorizes.
    LONG* __restrict const links = batchLinks_.data() + batchLinksKnown_;
    const LONG* __restrict const cells = c.longs;
    const std::uint8_t* __restrict const flags = c.flags;
    const std::uint8_t mask = c.dataMask, present = c.dataValue;
    for (std::uint32_t i = 0; i < count; ++i) {
      const LONG cell = cells[i];  // read whatever the flag, so that no branch is needed
      links[i] = (flags[i] & mask) == present ? cell : kNoLink;
    }
    batchLinksKnown_ += static_cast<int>(count);
    record += static_cast<LONG>(c.count);
  }
}

// A path for the selected lanes. Through a back link whose cells are read a
// run at a time, the parent of each lane is known first, and a lane with the
// same parent as the lane before takes its value: a path's value depends on
// the parent record alone, and nothing changes during a run.
bool CFormulaEngine::FetchNested(const KeyCode& key, const Instr& in, const std::uint16_t* sel, int n, Value* out,
                                 const Instr* call) {
  if (n == 0) return call != nullptr;  // nothing to call the function for either
  int k = 0;
  if (in.flags & formula_detail::kBackLink) {
    LoadBatchLinks(in.var);
    if (call && FetchParentCells(key, in, sel, &k, n, out, call)) return true;
    if (FetchParentCells(key, in, sel, &k, n, out, nullptr)) return false;
    for (; k < n && sel[k] < batchLinksKnown_; ++k) {
      const LONG parent = batchLinks_[sel[k]];
      if (k > 0 && parent == batchLinks_[sel[k - 1]]) {
        out[sel[k]] = out[sel[k - 1]];
        continue;
      }
      top_ = 0;
      NestedFromParent(key, in, parent, 0);
      if (top_ != 1) NotInBatch();
      out[sel[k]] = stack_[0];
    }
  }
  if (!(in.flags & formula_detail::kBackLink) && FetchVectorPath(key, in, sel, n, out)) return false;
  for (; k < n; ++k) {
    top_ = 0;
    EvaluateNested(key, in, batchFirst_ + sel[k], 0);
    if (top_ != 1) NotInBatch();
    out[sel[k]] = stack_[0];
  }
  return false;
}

// A path through the back link whose body is one load or set test of a
// single-valued number or date ("@15.17", "@15.9{2}"), for the lanes whose
// parents are known, with the parent matrix's cells in place: each lane gets
// what NestedFromParent gives (no record: the body for no record; a record
// outside the parent matrix fails as record by record, through the
// fallback). With `call`, a function of one argument that follows a load,
// each lane gets the function's value of its parent's. False, with nothing
// done, when the cells are not all in memory.
bool CFormulaEngine::FetchParentCells(const KeyCode& key, const Instr& in, const std::uint16_t* sel, int* k, int n,
                                      Value* out, const Instr* call) {
  const formula_detail::CodeVector& body = key.vectors[in.a];
  if (body.size() != 1 || (body[0].op != Op::kLoad && body[0].op != Op::kSetTest) || body[0].var == in.var)
    return false;
  const Instr& only = body[0];
  if (call && only.op != Op::kLoad) return false;
  if (*k >= n || sel[n - 1] >= batchLinksKnown_ || !only.var->CellsResident()) return false;
  const LONG records = nestedMatrices_[in.b]->RecordCount();
  FormulaColumn cells;
  if (records > 0) {
    if (!ReadWholeColumn(only.var, records, &cells)) return false;
  }
  const bool test = only.op == Op::kSetTest;
  const formula_detail::ValueSet* set = test ? &sets_[only.a] : nullptr;
  bool typed = true;
  if (test) {
    const bool cellReal = cells.kind == FormulaCell::kDouble || cells.kind == FormulaCell::kDate;
    const bool setReal = set->kind == FormulaCell::kDouble || set->kind == FormulaCell::kDate;
    typed = cells.kind == set->kind || (cellReal && setReal);
  }
  const Value none = test ? Value::Bool(set->noData) : Value::Empty();
  const FormulaColumn column_ = cells;  // a copy the stores to `out` cannot touch
  const LONG* const parents = batchLinks_.data();  // the same
  if (!test && call) {
    // A function of the parent's value ("Year(@15.21)"): evaluated once per
    // parent for the lanes of one parent in a row (a function's value
    // depends on its argument alone), no data for no data, as the call over
    // the loaded values gives. No link (kNoLink) gives no data, as a link to
    // no record does: the memo starts as that parent's value.
    LONG memoParent = kNoLink;
    Value memo = Value::Empty();
    Value* __restrict const lanes = out;
    for (int j = *k; j < n; ++j) {
      const std::uint16_t lane = sel[j];
      const LONG parent = parents[lane];
      if (parent != memoParent) {
        memo = ParentValue(column_, records, parent, call);
        memoParent = parent;
      }
      Put(&lanes[lane], memo);
    }
    *k = n;
    return true;
  }
  if (!test) {
    // A load: the parent's value, or no data.
    const ValueKind kind = column_.kind == FormulaCell::kDate ? ValueKind::kDate : ValueKind::kReal;
    auto loads = [&](auto* values) {
      for (int j = *k; j < n; ++j) {
        const LONG parent = parents[sel[j]];
        if (parent < 1) {  // no link (kNoLink), or a link to no record
          out[sel[j]] = none;
          continue;
        }
        if (parent > records) NotInBatch();
        const std::uint32_t at = static_cast<std::uint32_t>(parent - 1);
        if (!column_.HasData(at)) {
          out[sel[j]] = none;
          continue;
        }
        Value v = Value::Real(static_cast<double>(values[at]));
        v.kind = kind;
        out[sel[j]] = v;
      }
    };
    if (records > 0) {
      if (column_.kind == FormulaCell::kLong)
        loads(column_.longs);
      else
        loads(column_.doubles);
    } else {
      loads(static_cast<const LONG*>(nullptr));
    }
    *k = n;
    return true;
  }
  FormulaCell cell;
  cell.kind = column_.kind;
  cell.count = 1;
  for (int j = *k; j < n; ++j) {
    const LONG parent = parents[sel[j]];
    if (parent < 1) {  // no link (kNoLink), or a link to no record
      out[sel[j]] = none;
      continue;
    }
    if (parent > records) NotInBatch();
    const std::uint32_t at = static_cast<std::uint32_t>(parent - 1);
    if (!column_.HasData(at)) {
      out[sel[j]] = none;
    } else if (!test) {
      out[sel[j]] = ColumnValue(column_, at);
    } else {
      if (!typed) NotInBatch();
      bool match;
      if (column_.kind == FormulaCell::kLong) {
        match = set->HasLong(column_.longs[at]);
      } else {
        cell.doubles = column_.doubles + at;
        match = set->MatchesAny(cell);
      }
      out[sel[j]] = Value::Bool(match);
    }
  }
  *k = n;
  return true;
}

// The value of `parent` (a back link's cell) for a path whose body is one
// load of a single-valued number or date, as NestedFromParent and the
// function after it give: no data for no record; a record outside the
// parent matrix fails as record by record, through the fallback.
formula_detail::Value CFormulaEngine::ParentValue(const FormulaColumn& cells, LONG records, LONG parent,
                                                  const Instr* call) {
  if (parent < 1) return Value::Empty();  // no link (kNoLink), or a link to no record
  if (parent > records) NotInBatch();
  const std::uint32_t at = static_cast<std::uint32_t>(parent - 1);
  if (!cells.HasData(at)) return Value::Empty();
  Value v = Value::Real(cells.kind == FormulaCell::kLong ? static_cast<double>(cells.longs[at]) : cells.doubles[at]);
  if (cells.kind == FormulaCell::kDate) v.kind = ValueKind::kDate;
  if (!call) return v;
  top_ = 0;
  Push(v);
  CallFunction(*call);
  if (top_ != 1) NotInBatch();
  return stack_[0];
}

// The value of every record of the parent matrix for the path `path` with
// the function `call` (a function's value depends on its argument alone),
// taken once per run: kCardEmpty, kCardNumber with the number, or
// kCardFails where the function fails (or gives another kind) for that
// record, which only a record that reaches it meets. A run changes no
// data, so the table holds for the whole run.
//
// The table depends on nothing but the function and the cells, so the
// tables of the last runs are kept with a copy of the cells they were taken
// from (a context is run again and again over the same cards): a later run
// whose cells are the same byte for byte, of the same kind and count, and
// the same function, takes the kept table; any change of the cards' data or
// records, or another function, makes a new one.
const CFormulaEngine::CardTable& CFormulaEngine::CardValues(const Instr& path, const Instr* call,
                                                            const FormulaColumn& cells, LONG records) {
  for (const auto& [p, t] : cardTables_)
    if (p == &path && t->state.size() == static_cast<std::size_t>(records) + 1) return *t;
  struct Kept {
    std::int32_t args, keyword;
    FormulaCell::Kind kind;
    std::uint8_t dataMask, dataValue;
    LONG records;
    std::vector<std::uint8_t> flags;
    std::vector<std::uint8_t> values;  // the longs or the doubles, as bytes
    std::shared_ptr<const CardTable> table;
  };
  // The server runs on one thread; a thread of its own keeps its own.
  static thread_local std::vector<Kept> kept;  // the most recent first
  constexpr std::size_t kKept = 4;
  const std::int32_t args = call ? call->a : -1, keyword = call ? call->b : -1;
  const std::size_t n = static_cast<std::size_t>(records);
  const std::uint8_t* const values = cells.kind == FormulaCell::kLong
                                         ? reinterpret_cast<const std::uint8_t*>(cells.longs)
                                         : reinterpret_cast<const std::uint8_t*>(cells.doubles);
  const std::size_t valueBytes = n * (cells.kind == FormulaCell::kLong ? sizeof(LONG) : sizeof(double));
  // Only a function of one argument (whose value is its argument's alone) or
  // none.
  const bool keepable = (!call || call->a == 1) && n > 0 && cells.flags && values;
  std::shared_ptr<const CardTable> table;
  if (keepable) {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const Kept& k = kept[i];
      if (k.args != args || k.keyword != keyword || k.kind != cells.kind || k.dataMask != cells.dataMask ||
          k.dataValue != cells.dataValue || k.records != records ||
          std::memcmp(k.flags.data(), cells.flags, n) != 0 ||
          std::memcmp(k.values.data(), values, valueBytes) != 0)
        continue;
      table = k.table;
      std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i),
                  kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      break;
    }
  }
  if (!table) {
    table = MakeCardTable(call, cells, records);
    if (keepable) {
      if (kept.size() >= kKept) kept.pop_back();
      Kept k{args, keyword, cells.kind, cells.dataMask, cells.dataValue, records, {}, {}, table};
      k.flags.assign(cells.flags, cells.flags + n);
      k.values.assign(values, values + valueBytes);
      kept.insert(kept.begin(), std::move(k));
    }
  }
  cardTables_.emplace_back(&path, table);
  return *table;
}

std::shared_ptr<const CFormulaEngine::CardTable> CFormulaEngine::MakeCardTable(const Instr* call,
                                                                               const FormulaColumn& cells,
                                                                               LONG records) {
  auto made = std::make_shared<CardTable>();
  CardTable& t = *made;
  t.state.assign(static_cast<std::size_t>(records) + 1, 0);
  t.numbers.assign(static_cast<std::size_t>(records) + 1, 0);
  t.longs.assign(static_cast<std::size_t>(records) + 1, 0);
  t.integral = true;
  for (LONG p = 1; p <= records; ++p) {
    std::uint8_t state = kCardEmpty;
    if (cells.HasData(static_cast<std::uint32_t>(p - 1))) {
      try {
        const Value v = ParentValue(cells, records, p, call);
        if (v.kind == ValueKind::kReal) {
          state = kCardNumber;
          t.numbers[static_cast<std::size_t>(p)] = v.number;
          // A whole number of the range of longs compares with the
          // record's longs as a long.
          if (v.number >= -2147483648.0 && v.number <= 2147483647.0 && v.number == std::floor(v.number))
            t.longs[static_cast<std::size_t>(p)] = static_cast<LONG>(v.number);
          else
            t.integral = false;
        } else if (v.kind != ValueKind::kEmpty) {
          state = kCardFails;  // a date: compared value by value, record by record
        }
      } catch (const _com_error&) {
        state = kCardFails;
      }
    }
    t.state[static_cast<std::size_t>(p)] = state;
    t.anyFails |= state == kCardFails;
  }
  if (t.integral) {
    t.keys.assign(static_cast<std::size_t>(records) + 1, kNoKey);
    for (std::size_t p = 1; p <= static_cast<std::size_t>(records); ++p)
      if (t.state[p] == kCardNumber) t.keys[p] = t.longs[p];
  }
  return made;
}

namespace {

// One run of number cells for CompareParentWithLoad, every array by lane
// (the cell of lane L at L's place), where the results go, and the value of
// the last lane's parent.
template <typename T>
struct LaneCells {
  const std::uint16_t* sel;
  const LONG* parents;  // the parent of each lane
  const std::uint8_t* flags;
  std::uint8_t mask, present;
  const T* cells;
  Value* out;  // without a split
  std::uint16_t* yes;
  std::uint16_t* no;
  int ny, nn;
  // The parents' flags of data (the parent P's at P - 1), and their count;
  // where the parent's value is its cell itself (no function after the
  // path, numbers), the cells (one of the two).
  const std::uint8_t* parentFlags;
  std::uint8_t parentMask, parentPresent;
  LONG records;
  const LONG* parentLongs;
  const double* parentDoubles;
  // The last lane's parent and its value: a number, or no data.
  LONG lastParent;
  bool real;
  double number;
};

// The lanes sel[j .. stop) up to the first one whose parent's value the
// caller must take (a function's value of the parent's cell, or a parent
// beyond the matrix, which fails there): each lane's parent's value
// compared with the lane's cell as CompareTwo compares a number or no data
// with a number or no data; the result into `out`, or with kSplit the lane
// into `yes` or `no`. A lane without a parent, or whose parent has no data,
// has no data (a function of no data gives no data), and without a
// function a parent's value is its number, both without leaving the loop.
// The next lane's index. Not inlined and without a call, so that its loops
// keep what they can in registers.
template <Op op, bool kSplit, typename T>
[[gnu::noinline]] int CompareParents(LaneCells<T>* run, int j, int stop) {
  const std::uint16_t* __restrict lane = run->sel + j;
  const std::uint16_t* const end = run->sel + stop;
  const LONG* __restrict const parents = run->parents;
  const std::uint8_t* __restrict const flags = run->flags;
  const std::uint8_t mask = run->mask, present = run->present;
  const T* __restrict const cells = run->cells;
  Value* const out = run->out;
  std::uint16_t* __restrict yes = run->yes + run->ny;
  std::uint16_t* __restrict no = run->no + run->nn;
  const std::uint8_t* __restrict const parentFlags = run->parentFlags ? run->parentFlags - 1 : nullptr;  // by parent
  const std::uint8_t parentMask = run->parentMask, parentPresent = run->parentPresent;
  const LONG records = run->records;
  const LONG* const parentLongs = run->parentLongs ? run->parentLongs - 1 : nullptr;  // by parent
  const double* const parentDoubles = run->parentDoubles ? run->parentDoubles - 1 : nullptr;
  LONG lastParent = run->lastParent;
  bool real = run->real;
  double number = run->number;
  auto put = [&](std::uint16_t l, bool r) {
    if constexpr (kSplit) {
      if (r)
        *yes++ = l;
      else
        *no++ = l;
    } else {
      out[l] = Value::Bool(r);
    }
  };
  // One loop while the parent's value is a number and one while it is no
  // data, so that neither keeps a flag of which; between them the next
  // parent's value, where it is no data or the cell itself.
  for (;;) {
    if (real) {
      for (; lane < end; ++lane) {
        if (parents[*lane] != lastParent) break;
        // A number against no data: only "^=" holds.
        const bool has = (flags[*lane] & mask) == present;
        put(*lane, has ? RealsHold<op>(number, static_cast<double>(cells[*lane])) : op == Op::kNe);
      }
    } else {
      for (; lane < end; ++lane) {
        if (parents[*lane] != lastParent) break;
        // No data equals only no data.
        const bool has = (flags[*lane] & mask) == present;
        put(*lane, has ? op == Op::kNe : op == Op::kEq);
      }
    }
    if (lane == end) break;
    const LONG parent = parents[*lane];
    if (parent < 1 || (parent <= records && (parentFlags[parent] & parentMask) != parentPresent)) {
      real = false;  // no card, or a card without data: no data
    } else if (parent <= records && parentLongs) {
      real = true;
      number = static_cast<double>(parentLongs[parent]);
    } else if (parent <= records && parentDoubles) {
      real = true;
      number = parentDoubles[parent];
    } else {
      break;  // a function's value, or a parent beyond the matrix: the caller's
    }
    lastParent = parent;
  }
  if constexpr (kSplit) {
    run->ny = static_cast<int>(yes - run->yes);
    run->nn = static_cast<int>(no - run->no);
  }
  run->lastParent = lastParent;
  run->real = real;
  run->number = number;
  return static_cast<int>(lane - run->sel);
}

// The lanes sel .. end of one run of number cells for
// CompareParentWithLoad where each parent's value is looked up by lane, with
// no branch on a change of parent: the parents' flags and values by parent
// (P's at P), the cells by lane. A lane without a parent (below 1) has no
// data; the comparison as CompareTwo compares a number or no data with a
// number or no data; the result into `out`, or with kSplit the lane into
// *yes or *no (their ends). False, with the lanes left unfinished, where a
// lane's parent is beyond the matrix or (kFailures) its value failed:
// record by record meets that failure.
template <Op op, bool kSplit, bool kFailures, typename T, typename P>
[[gnu::noinline]] bool GatherCompare(const std::uint16_t* __restrict sel, const std::uint16_t* end,
                                     const LONG* __restrict parents, const std::uint8_t* __restrict flags,
                                     std::uint8_t mask, std::uint8_t present, const T* __restrict cells,
                                     const std::uint8_t* __restrict parentFlags, std::uint8_t parentMask,
                                     std::uint8_t parentPresent, const P* __restrict parentValues,
                                     std::uint32_t records, Value* out, std::uint16_t** yesEnd,
                                     std::uint16_t** noEnd) {
  std::uint16_t* __restrict yes = *yesEnd;
  std::uint16_t* __restrict no = *noEnd;
  bool fails = false;
  for (; sel < end; ++sel) {
    const std::uint16_t lane = *sel;
    const LONG parent = parents[lane];
    bool number = false;
    double a = 0;
    if (static_cast<std::uint32_t>(parent) - 1u < records) {
      const std::uint8_t f = parentFlags[parent];
      if constexpr (kFailures) {
        // The table's states: no mask to apply.
        number = f == kCardNumber;
        fails |= f == kCardFails;
      } else {
        number = (f & parentMask) == parentPresent;
      }
      a = static_cast<double>(parentValues[parent]);
    } else if (parent >= 1) {
      fails = true;
    }
    const bool has = (flags[lane] & mask) == present;
    const double x = static_cast<double>(cells[lane]);
    bool r;
    if constexpr (op == Op::kEq || op == Op::kNe) {
      // Two numbers equal by value; no data equals only no data.
      const bool equal = (number & has & (a == x)) | !(number | has);
      r = op == Op::kEq ? equal : !equal;
    } else {
      r = number & has & RealsHold<op>(a, x);  // an ordering needs two numbers
    }
    if constexpr (kSplit) {
      *yes = lane;
      *no = lane;
      yes += r;
      no += !r;
    } else {
      out[lane] = Value::Bool(r);
    }
  }
  *yesEnd = yes;
  *noEnd = no;
  return !fails;
}

template <bool kSplit, bool kFailures, typename T, typename P>
bool GatherCompareBy(Op op, const std::uint16_t* sel, const std::uint16_t* end, const LONG* parents,
                     const std::uint8_t* flags, std::uint8_t mask, std::uint8_t present, const T* cells,
                     const std::uint8_t* parentFlags, std::uint8_t parentMask, std::uint8_t parentPresent,
                     const P* parentValues, std::uint32_t records, Value* out, std::uint16_t** yes,
                     std::uint16_t** no) {
  return WithComparison(op, [&](auto o) {
    return GatherCompare<o(), kSplit, kFailures>(sel, end, parents, flags, mask, present, cells, parentFlags,
                                                 parentMask, parentPresent, parentValues, records, out, yes, no);
  });
}

}  // namespace

// The lanes sel[j .. stop) of one run of number cells for
// CompareParentWithLoad: the function's value of a parent with data taken
// once for its lanes in a row (and kept for the next run).
struct CFormulaEngine::ParentRun {
  CFormulaEngine* engine;
  const FormulaColumn* parentCells;
  LONG records;
  const Instr* call;
  LONG lastParent;  // the parent of the last lane, and its value
  bool real;
  double number;

  template <Op op, bool kSplit, typename T>
  void Compare(LaneCells<T>* run, int j, int stop) {
    while (j < stop) {
      j = CompareParents<op, kSplit>(run, j, stop);
      if (j >= stop) break;
      const LONG parent = run->parents[run->sel[j]];
      const Value v = engine->ParentValue(*parentCells, records, parent, call);
      // Another kind (a date against numbers does not compile): the batch
      // leaves it to record by record.
      if (v.kind != ValueKind::kReal && v.kind != ValueKind::kEmpty) NotInBatch();
      run->lastParent = parent;
      run->real = v.kind == ValueKind::kReal;
      run->number = v.number;
    }
  }

  template <bool kSplit, typename T>
  void Dispatch(Op op, LaneCells<T>* run, int j, int stop) {
    const bool comparison = WithComparison(op, [&](auto o) {
      Compare<o(), kSplit>(run, j, stop);
      return true;
    });
    if (!comparison) NotInBatch();
  }

  template <typename T>
  void Numbers(Op op, const std::uint16_t* sel, const LONG* parents, const FormulaColumn& c, const T* values,
               LONG base, int j, int stop, Value* out, BatchSplit* split, int* ny, int* nn) {
    const FormulaColumn& p = *parentCells;
    // Without a function the value of a card with data is its number.
    const bool plain = !call && records > 0;
    LaneCells<T> run{sel, parents, c.flags - base, c.dataMask, c.dataValue, values - base, out,
                     split ? split->yes : nullptr, split ? split->no : nullptr, *ny, *nn,
                     p.flags, p.dataMask, p.dataValue, records,
                     plain && p.kind == FormulaCell::kLong ? p.longs : nullptr,
                     plain && p.kind == FormulaCell::kDouble ? p.doubles : nullptr, lastParent, real, number};
    if (split)
      Dispatch<true>(op, &run, j, stop);
    else
      Dispatch<false>(op, &run, j, stop);
    *ny = run.ny;
    *nn = run.nn;
    lastParent = run.lastParent;
    real = run.real;
    number = run.number;
  }
};

namespace {

// GatherCompare for the lanes 0 .. count - 1 of one run in order (the
// arrays by lane from the run's first), each lane's truth as its byte in
// `out`: the same comparison, integers compared as integers where both
// sides are (exactly as their values as reals compare). False where a
// lane's parent is beyond the matrix or (kFailures) its value failed.
template <Op op, bool kFailures, typename T, typename P>
[[gnu::noinline]] bool GatherTruths(std::uint32_t count, const LONG* __restrict parents,
                                    const std::uint8_t* __restrict flags, std::uint8_t mask, std::uint8_t present,
                                    const T* __restrict cells, const std::uint8_t* __restrict parentFlags,
                                    std::uint8_t parentMask, std::uint8_t parentPresent,
                                    const P* __restrict parentValues, std::uint32_t records,
                                    std::uint8_t* __restrict out) {
  constexpr bool kIntegers = std::is_integral_v<T> && std::is_integral_v<P>;
  using Number = std::conditional_t<kIntegers, std::int64_t, double>;
  bool fails = false;
  if constexpr (kIntegers && (op == Op::kEq || op == Op::kNe)) {
    // Integers for equality: no data on either side as one value no long
    // takes, so that no data equals only no data.
    constexpr std::int64_t kNone = INT64_MIN;
    for (std::uint32_t i = 0; i < count; ++i) {
      const LONG parent = parents[i];
      std::int64_t a = kNone;
      if (static_cast<std::uint32_t>(parent) - 1u < records) {
        const std::uint8_t f = parentFlags[parent];
        if constexpr (kFailures) {
          // The table's states: no mask to apply.
          fails |= f == kCardFails;
          if (f == kCardNumber) a = parentValues[parent];
        } else if ((f & parentMask) == parentPresent) {
          a = parentValues[parent];
        }
      } else if (parent >= 1) {
        fails = true;
      }
      const std::int64_t x = (flags[i] & mask) == present ? std::int64_t{cells[i]} : kNone;
      out[i] = (a == x) == (op == Op::kEq);
    }
    return !fails;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const LONG parent = parents[i];
    bool number = false;
    Number a = 0;
    if (static_cast<std::uint32_t>(parent) - 1u < records) {
      const std::uint8_t f = parentFlags[parent];
      if constexpr (kFailures) {
        number = f == kCardNumber;
        fails |= f == kCardFails;
      } else {
        number = (f & parentMask) == parentPresent;
      }
      a = static_cast<Number>(parentValues[parent]);
    } else if (parent >= 1) {
      fails = true;
    }
    const bool has = (flags[i] & mask) == present;
    const Number x = static_cast<Number>(cells[i]);
    bool r;
    if constexpr (op == Op::kEq || op == Op::kNe) {
      const bool equal = (number & has & (a == x)) | !(number | has);
      r = op == Op::kEq ? equal : !equal;
    } else if constexpr (kIntegers) {
      const bool holds = op == Op::kGt ? a > x : op == Op::kLt ? a < x : op == Op::kGe ? a >= x : a <= x;
      r = number & has & holds;
    } else {
      r = number & has & RealsHold<op>(a, x);
    }
    out[i] = r;
  }
  return !fails;
}

// "=" (kEq) or "^=" of integers for the lanes 0 .. count - 1 of one run, as
// GatherTruths gives them, each lane's card's value from `keys` (by parent,
// records + 1 of them, kNoKey for no data and at 0): one load per lane and
// no branch. False where a lane's parent is beyond the matrix.
template <bool kEq, typename T>
[[gnu::noinline]] bool GatherKeys(std::uint32_t count, const LONG* __restrict parents,
                                  const std::uint8_t* __restrict flags, std::uint8_t mask, std::uint8_t present,
                                  const T* __restrict cells, const std::int64_t* __restrict keys, std::uint32_t records,
                                  std::uint8_t* __restrict out) {
  bool beyond = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const LONG parent = parents[i];
    const std::uint32_t p = static_cast<std::uint32_t>(parent);
    beyond |= parent >= 1 && p > records;
    const std::int64_t a = keys[p <= records ? p : 0u];  // no link, or a link to no record: no data
    const std::int64_t x = (flags[i] & mask) == present ? std::int64_t{cells[i]} : kNoKey;
    out[i] = (a == x) == kEq;
  }
  return !beyond;
}

template <bool kFailures, typename T, typename P>
bool GatherTruthsBy(Op op, std::uint32_t count, const LONG* parents, const std::uint8_t* flags, std::uint8_t mask,
                    std::uint8_t present, const T* cells, const std::uint8_t* parentFlags, std::uint8_t parentMask,
                    std::uint8_t parentPresent, const P* parentValues, std::uint32_t records, std::uint8_t* out) {
  bool done = false;
  const bool comparison = WithComparison(op, [&](auto o) {
    done = GatherTruths<o(), kFailures>(count, parents, flags, mask, present, cells, parentFlags, parentMask,
                                        parentPresent, parentValues, records, out);
    return true;
  });
  return comparison && done;
}

}  // namespace

// A comparison of a path through the back link to one load of the card
// (with a function of one argument after it) with a load of the record, for
// every lane of the batch, each lane's truth as its byte in `bytes`: the
// results CompareParentWithLoad gives, where each lane's card's value is
// looked up by its back link (no more cards than records, number cells).
// False, with nothing done, where that does not serve.
bool CFormulaEngine::ParentCompareTruths(const KeyCode& key, const Instr& path, const Instr* call, const Instr& load,
                                         Op op, std::uint8_t* bytes) {
  if (!(path.flags & formula_detail::kBackLink) || batchCount_ < 1) return false;
  const formula_detail::CodeVector& body = key.vectors[path.a];
  if (body.size() != 1 || body[0].op != Op::kLoad || body[0].var == path.var) return false;
  const Instr& only = body[0];
  if (!only.var->CellsResident()) return false;
  FormulaMatrix* const parentMatrix = nestedMatrices_[path.b];
  const LONG records = parentMatrix->RecordCount();
  if (records < 1 || runMatrix_->RecordCount() < records) return false;
  LoadBatchLinks(path.var);
  if (batchLinksKnown_ != batchCount_) return false;
  LONG record = batchFirst_;
  const LONG last = batchFirst_ + batchCount_ - 1;
  bool started = false;
  while (record <= last) {
    FormulaColumn column;
    if (!ReadNumberRun(load.var, record, last, &column)) {
      if (started) NotInBatch();
      return false;
    }
    const FormulaColumn c = column;
    if (c.kind != FormulaCell::kLong && c.kind != FormulaCell::kDouble) {
      if (started) NotInBatch();
      return false;
    }
    // The card's cells, every record at once, read after the record's
    // cells (which might move them).
    FormulaColumn cells;
    if (!ReadWholeColumn(only.var, records, &cells)) {
      if (started) NotInBatch();
      return false;
    }
    started = true;
    const std::uint32_t count = std::min<std::uint32_t>(c.count, static_cast<std::uint32_t>(last - record + 1));
    const std::size_t lane = static_cast<std::size_t>(record - batchFirst_);
    const LONG* const parents = batchLinks_.data() + lane;
    std::uint8_t* const out = bytes + lane;
    const std::uint32_t bound = static_cast<std::uint32_t>(records);
    auto numbers = [&](auto* values) {
      // By parent: the columns and the table start at card 1.
      if (!call && cells.kind == FormulaCell::kLong)
        return GatherTruthsBy<false>(op, count, parents, c.flags, c.dataMask, c.dataValue, values, cells.flags - 1,
                                     cells.dataMask, cells.dataValue, cells.longs - 1, bound, out);
      if (!call && cells.kind == FormulaCell::kDouble)
        return GatherTruthsBy<false>(op, count, parents, c.flags, c.dataMask, c.dataValue, values, cells.flags - 1,
                                     cells.dataMask, cells.dataValue, cells.doubles - 1, bound, out);
      const CardTable& t = CardValues(path, call, cells, records);
      if constexpr (std::is_integral_v<std::remove_pointer_t<decltype(values)>>) {
        if (t.integral && !t.anyFails && op == Op::kEq)
          return GatherKeys<true>(count, parents, c.flags, c.dataMask, c.dataValue, values, t.keys.data(), bound, out);
        if (t.integral && !t.anyFails && op == Op::kNe)
          return GatherKeys<false>(count, parents, c.flags, c.dataMask, c.dataValue, values, t.keys.data(), bound, out);
        if (t.integral)
          return GatherTruthsBy<true>(op, count, parents, c.flags, c.dataMask, c.dataValue, values, t.state.data(),
                                      std::uint8_t{0xff}, kCardNumber, t.longs.data(), bound, out);
      }
      return GatherTruthsBy<true>(op, count, parents, c.flags, c.dataMask, c.dataValue, values, t.state.data(),
                                  std::uint8_t{0xff}, kCardNumber, t.numbers.data(), bound, out);
    };
    const bool done = c.kind == FormulaCell::kLong ? numbers(c.longs) : numbers(c.doubles);
    if (!done) NotInBatch();
    record += static_cast<LONG>(count);
  }
  return true;
}

// A comparison of a path through the back link to one load of the card
// (with a function of one argument after it: "Year(@15.21) = @1") with a
// load of the record, the card's value taken once per card for its records
// in a row and compared with the record's cell where it is, without a
// column of the card's values in between: the result of each lane into
// `out`, or with `split` the lane into one branch or the other. False, with
// nothing done, where the path is not of that form or its cells are not
// all in memory.
bool CFormulaEngine::CompareParentWithLoad(const KeyCode& key, const Instr& path, const Instr* call,
                                           const Instr& load, Op op, const std::uint16_t* sel, int n, Value* out,
                                           BatchSplit* split) {
  if (!(path.flags & formula_detail::kBackLink)) return false;
  const formula_detail::CodeVector& body = key.vectors[path.a];
  if (body.size() != 1 || body[0].op != Op::kLoad || body[0].var == path.var) return false;
  const Instr& only = body[0];
  if (!only.var->CellsResident()) return false;
  if (n > 0) {
    LoadBatchLinks(path.var);
    if (sel[n - 1] >= batchLinksKnown_) return false;
  }
  FormulaMatrix* const parentMatrix = nestedMatrices_[path.b];
  // The parent matrix's cells, every record at once (false when the
  // variable does not serve them so: texts, several values); read after
  // each read of the record's cells, which might move them.
  auto readParentCells = [&](LONG* records, FormulaColumn* cells) {
    *records = parentMatrix->RecordCount();
    *cells = FormulaColumn();
    if (*records < 1) return true;
    const HRESULT hr = only.var->ReadColumn(1, *records, cells);
    if (FAILED(hr)) COM_THROW(hr);
    return hr == S_OK && cells->count == static_cast<std::uint32_t>(*records) && cells->flags &&
           (cells->kind == FormulaCell::kLong ? cells->longs != nullptr : cells->doubles != nullptr);
  };
  // Before the first lane the ordinary path can still take over.
  bool started = false;
  auto parentCells = [&](LONG* records, FormulaColumn* cells) {
    if (readParentCells(records, cells)) return true;
    if (started) NotInBatch();
    return false;
  };
  std::uint16_t* const yes = split ? split->yes : nullptr;
  std::uint16_t* const no = split ? split->no : nullptr;
  int ny = 0, nn = 0;
  FormulaColumn cells;
  LONG records = 0;
  ParentRun run{this, &cells, 0, call, kNoLink, false, 0};  // no link: no data
  const LONG* const parents = batchLinks_.data();
  int k = 0;
  LONG record = n > 0 ? batchFirst_ + sel[0] : 0;
  const LONG last = n > 0 ? batchFirst_ + sel[n - 1] : 0;
  while (k < n) {
    FormulaColumn column;
    if (!ReadNumberRun(load.var, record, last, &column)) break;
    const FormulaColumn c = column;
    if (!parentCells(&records, &cells)) return false;
    started = true;
    const LONG base = record - batchFirst_;
    const LONG endLane = base + static_cast<LONG>(c.count);
    int stop = n;
    if (sel[n - 1] >= endLane) {
      stop = k;
      while (stop < n && sel[stop] < endLane) ++stop;
    }
    run.records = records;
    // Where every card is likely reached (no more cards than records), each
    // lane's card's value is looked up without a branch on a change of
    // card: the card's own number, or from the table of every card's value.
    const bool gather = (c.kind == FormulaCell::kLong || c.kind == FormulaCell::kDouble) && records > 0 &&
                        runMatrix_->RecordCount() >= records;
    if (gather) {
      std::uint16_t* yesEnd = yes ? yes + ny : nullptr;
      std::uint16_t* noEnd = no ? no + nn : nullptr;
      const std::uint8_t* const flags = c.flags - base;  // by lane
      const std::uint32_t count = static_cast<std::uint32_t>(records);
      bool done;
      // The record's cells against the card's: its own column (no
      // function) or the table of every card's function value.
      auto gather = [&](auto failures, auto* values, const std::uint8_t* parentFlags, std::uint8_t parentMask,
                        std::uint8_t parentPresent, auto* parentValues) {
        constexpr bool kFailures = decltype(failures)::value;
        return split ? GatherCompareBy<true, kFailures>(op, sel + k, sel + stop, parents, flags, c.dataMask,
                                                        c.dataValue, values, parentFlags, parentMask, parentPresent,
                                                        parentValues, count, out, &yesEnd, &noEnd)
                     : GatherCompareBy<false, kFailures>(op, sel + k, sel + stop, parents, flags, c.dataMask,
                                                         c.dataValue, values, parentFlags, parentMask, parentPresent,
                                                         parentValues, count, out, &yesEnd, &noEnd);
      };
      auto numbers = [&](auto* values) {
        // By parent: the columns and the table start at card 1.
        if (!call && cells.kind == FormulaCell::kLong)
          return gather(std::false_type{}, values, cells.flags - 1, cells.dataMask, cells.dataValue, cells.longs - 1);
        if (!call && cells.kind == FormulaCell::kDouble)
          return gather(std::false_type{}, values, cells.flags - 1, cells.dataMask, cells.dataValue,
                        cells.doubles - 1);
        const CardTable& t = CardValues(path, call, cells, records);
        return gather(std::true_type{}, values, t.state.data(), std::uint8_t{0xff}, kCardNumber, t.numbers.data());
      };
      done = c.kind == FormulaCell::kLong ? numbers(c.longs - base) : numbers(c.doubles - base);
      if (!done) NotInBatch();
      if (split) {
        ny = static_cast<int>(yesEnd - yes);
        nn = static_cast<int>(noEnd - no);
      }
    } else if (c.kind == FormulaCell::kLong) {
      run.Numbers(op, sel, parents, c, c.longs, base, k, stop, out, split, &ny, &nn);
    } else if (c.kind == FormulaCell::kDouble) {
      run.Numbers(op, sel, parents, c, c.doubles, base, k, stop, out, split, &ny, &nn);
    } else {
      // Dates: value by value.
      LONG valueParent = kNoLink;
      Value left = Value::Empty();
      for (int j = k; j < stop; ++j) {
        const std::uint16_t lane = sel[j];
        if (parents[lane] != valueParent) {
          valueParent = parents[lane];
          left = ParentValue(cells, records, valueParent, call);
        }
        const bool r = formula_detail::CompareTwo(op, left, ColumnValue(c, static_cast<std::uint32_t>(lane - base)));
        if (!split)
          out[lane] = Value::Bool(r);
        else if (r)
          yes[ny++] = lane;
        else
          no[nn++] = lane;
      }
      run.lastParent = kNoLink;  // no value kept
      run.real = false;
    }
    k = stop;
    if (k < n) record = batchFirst_ + sel[k];
  }
  if (k < n) {
    // Cells not served a run at a time: one by one, as LoadVariable.
    Value* loaded = batchScratch_.data();
    FetchValues(load, sel + k, n - k, loaded);
    if (!parentCells(&records, &cells)) return false;
    for (; k < n; ++k) {
      const std::uint16_t lane = sel[k];
      const Value left = ParentValue(cells, records, parents[lane], call);
      const bool r = formula_detail::CompareTwo(op, left, loaded[lane]);
      if (!split)
        out[lane] = Value::Bool(r);
      else if (r)
        yes[ny++] = lane;
      else
        no[nn++] = lane;
    }
  }
  if (split) {
    split->ny = ny;
    split->nn = nn;
  }
  return true;
}

namespace {

// The lanes sel[j .. stop) of a list function (kKeyword) over one number of
// the linked records (the vector matrix's combination universal): each
// lane's value as FetchListPath's general loop gives it, the cells by
// record (record r's at r - 1). False where a link beyond `records` is
// reached (record by record fails there).
template <int kKeyword, typename T>
[[gnu::noinline]] bool ReduceLinked(const std::uint16_t* sel, int j, int stop, LONG base,
                                    const std::uint32_t* __restrict slices, const LONG* __restrict elements,
                                    const std::uint8_t* __restrict flags, std::uint8_t mask, std::uint8_t present,
                                    const T* __restrict cells, std::uint32_t records, Value* out) {
  for (; j < stop; ++j) {
    const std::uint32_t i = static_cast<std::uint32_t>(sel[j] - base);
    const std::uint32_t count = slices[2 * i + 1];
    const LONG* linked = elements + slices[2 * i];
    std::uint32_t withData = 0;
    double best = 0, sum = 0;
    for (std::uint32_t e = 0; e < count; ++e) {
      const LONG r = linked[e];
      const std::uint32_t at = static_cast<std::uint32_t>(r) - 1u;
      if (at >= records) {
        if (r >= 1) return false;  // a bad index
        continue;                   // no record: no data
      }
      if ((flags[at] & mask) != present) continue;
      const double x = static_cast<double>(cells[at]);
      if constexpr (kKeyword == KW_MIN) {
        if (withData == 0 || x < best) best = x;
      } else if constexpr (kKeyword == KW_MAX) {
        if (withData == 0 || x > best) best = x;
      } else if constexpr (kKeyword == KW_FIRST) {
        if (withData == 0) best = x;
      } else if constexpr (kKeyword == KW_LAST) {
        best = x;
      } else {
        sum += x;
        best = x;
      }
      ++withData;
    }
    Value result;  // no data
    if (withData > 0) {
      if (count <= 1) {
        result = Value::Real(best);  // the one value is the result
      } else if constexpr (kKeyword == KW_SUM) {
        result = formula_detail::RealOrEmpty(sum);
      } else if constexpr (kKeyword == KW_MID) {
        result = formula_detail::RealOrEmpty(sum / static_cast<double>(withData));
      } else {
        result = Value::Real(best);
      }
    }
    Put(&out[sel[j]], result);
  }
  return true;
}

// Every list function's parts over one number of the linked records for
// the lanes sel[j .. stop) (as ReduceLinked, the vector matrix's
// combination universal), into `lanes` by lane, so that a second list
// function over the same path takes its value from them: the number of
// linked records, of those with data, the least, the greatest, the first,
// the last and the sum of their values. False where a link beyond
// `records` is reached.
template <typename T>
[[gnu::noinline]] bool ReduceAll(const std::uint16_t* sel, int j, int stop, LONG base,
                                 const std::uint32_t* __restrict slices, const LONG* __restrict elements,
                                 const std::uint8_t* __restrict flags, std::uint8_t mask, std::uint8_t present,
                                 const T* __restrict cells, std::uint32_t records,
                                 CFormulaEngine::ListLanes* lanes) {
  for (; j < stop; ++j) {
    const std::uint16_t lane = sel[j];
    const std::uint32_t i = static_cast<std::uint32_t>(lane - base);
    const std::uint32_t count = slices[2 * i + 1];
    const LONG* linked = elements + slices[2 * i];
    std::uint32_t withData = 0;
    double least = 0, most = 0, first = 0, last = 0, sum = 0;
    for (std::uint32_t e = 0; e < count; ++e) {
      const LONG r = linked[e];
      const std::uint32_t at = static_cast<std::uint32_t>(r) - 1u;
      if (at >= records) {
        if (r >= 1) return false;  // a bad index
        continue;                   // no record: no data
      }
      if ((flags[at] & mask) != present) continue;
      const double x = static_cast<double>(cells[at]);
      if (withData == 0) {
        least = most = first = x;
      } else {
        if (x < least) least = x;
        if (x > most) most = x;
      }
      last = x;
      sum += x;
      ++withData;
    }
    lanes->count[lane] = count;
    lanes->withData[lane] = withData;
    lanes->least[lane] = least;
    lanes->most[lane] = most;
    lanes->first[lane] = first;
    lanes->last[lane] = last;
    lanes->sum[lane] = sum;
    lanes->known[lane / 64] |= std::uint64_t{1} << (lane % 64);
  }
  return true;
}

template <typename T>
bool ReduceLinkedBy(int keyword, const std::uint16_t* sel, int j, int stop, LONG base, const std::uint32_t* slices,
                    const LONG* elements, const FormulaColumn& cells, const T* values, std::uint32_t records,
                    Value* out) {
  const auto run = [&](auto k) {
    return ReduceLinked<decltype(k)::value>(sel, j, stop, base, slices, elements, cells.flags, cells.dataMask,
                                            cells.dataValue, values, records, out);
  };
  switch (keyword) {
    case KW_MIN:
      return run(std::integral_constant<int, KW_MIN>{});
    case KW_MAX:
      return run(std::integral_constant<int, KW_MAX>{});
    case KW_FIRST:
      return run(std::integral_constant<int, KW_FIRST>{});
    case KW_LAST:
      return run(std::integral_constant<int, KW_LAST>{});
    case KW_SUM:
      return run(std::integral_constant<int, KW_SUM>{});
    default:
      return run(std::integral_constant<int, KW_MID>{});
  }
}

}  // namespace

// A list function's call (code [mark, reduce]) for the selected lanes: a
// path over the linked records of a vector variable to one number
// ("Min(@25.1)") a batch at a time, anything else record by record on the
// ordinary stack.
void CFormulaEngine::FetchListCall(const KeyCode& key, std::size_t mark, std::size_t reduce, const std::uint16_t* sel,
                                   int n, Value* out) {
  if (n == 0) return;
  const formula_detail::CodeVector& code = key.vectors[0];
  if (reduce == mark + 2 && code[mark + 1].op == Op::kNested &&
      (FetchListPath(key, code[mark + 1], code[reduce], sel, n, out) ||
       FetchConditionalListPath(key, code[mark + 1], code[reduce], sel, n, out)))
    return;
  for (int k = 0; k < n; ++k) {
    top_ = 0;
    Evaluate(key, 0, batchFirst_ + sel[k], 0, mark, reduce + 1);
    if (top_ != 1) NotInBatch();
    out[sel[k]] = stack_[0];
  }
}

// The links of the batch's records over the path `in` (from the first
// selected record to the last), then the column `load` of the whole vector
// matrix in place (taken after the links: reading the links may recalculate
// them and change the vector matrix the column lives in). False when the
// variables do not serve that (no resident cells, dates, a partial read).
bool CFormulaEngine::ReadListPath(const Instr& in, const Instr& load, const std::uint16_t* sel, int n,
                                  FormulaLinks* links, LONG* records, FormulaColumn* cells) {
  if (!load.var->CellsResident()) return false;
  const LONG record = batchFirst_ + sel[0];
  const LONG last = batchFirst_ + sel[n - 1];
  HRESULT hr = in.var->ReadLinks(record, last - record + 1, links);
  if (FAILED(hr)) COM_THROW(hr);
  if (hr != S_OK) return false;
  *records = nestedMatrices_[in.b]->RecordCount();
  if (*records > 0) {
    hr = load.var->ReadColumn(1, *records, cells);
    if (FAILED(hr)) COM_THROW(hr);
    if (hr != S_OK || cells->count != static_cast<std::uint32_t>(*records) || !cells->flags ||
        (cells->kind == FormulaCell::kLong ? !cells->longs : !cells->doubles))
      return false;
    if (cells->kind == FormulaCell::kDate) return false;
  }
  return true;
}

// "Min(@25.1)" and the other list functions over a path through a vector
// variable whose body is one load of a single long or double: the link cells
// read a run at a time, the loaded cells of the whole vector matrix in
// place. Each lane gets what the stack machine gives: the values of the
// linked records in the current combination, in the cell's order (no data
// for no linked record or when every one was skipped), reduced as Reduce
// does. False, with nothing done, when the variables do not serve that.
bool CFormulaEngine::FetchListPath(const KeyCode& key, const Instr& in, const Instr& reduce, const std::uint16_t* sel,
                                   int n, Value* out) {
  if (!(in.flags & formula_detail::kFeeds) || (in.flags & formula_detail::kBackLink)) return false;
  const formula_detail::CodeVector& body = key.vectors[in.a];
  if (body.size() != 1 || body[0].op != Op::kLoad || body[0].var == in.var) return false;
  const int keyword = reduce.b;
  if (!IsListFunction(keyword)) return false;
  const Instr& load = body[0];
  FormulaMatrix* const vectorMatrix = nestedMatrices_[in.b];
  FormulaLinks links;
  LONG records = 0;
  FormulaColumn cells;
  if (!ReadListPath(in, load, sel, n, &links, &records, &cells)) return false;
  LONG record = batchFirst_ + sel[0];
  const LONG last = batchFirst_ + sel[n - 1];
  HRESULT hr = S_OK;
  // The combination of the vector matrix asked once per run where it is
  // universal.
  const bool allCurrent = vectorMatrix->AllRecordsInCurrent();
  int k = 0;
  for (;;) {
    if (links.count == 0 || !links.elements || !links.slices) COM_THROW(E_POINTER);
    const LONG end = record + static_cast<LONG>(links.count);
    if (allCurrent && records > 0 && listShared_[static_cast<std::size_t>(&in - key.vectors[0].data())]) {
      // Another list function over the same path follows: every function's
      // parts for the lanes, taken once per batch.
      int stop = k;
      while (stop < n && batchFirst_ + sel[stop] < end) ++stop;
      ListLanes& lanes = LanesOf(in.var, load.var);
      bool known = true;
      for (int j = k; j < stop && known; ++j) known = (lanes.known[sel[j] / 64] >> (sel[j] % 64)) & 1u;
      if (!known) {
        const LONG base = record - batchFirst_;
        const std::uint32_t bound = static_cast<std::uint32_t>(records);
        const bool done =
            cells.kind == FormulaCell::kLong
                ? ReduceAll(sel, k, stop, base, links.slices, links.elements, cells.flags, cells.dataMask,
                            cells.dataValue, cells.longs, bound, &lanes)
                : ReduceAll(sel, k, stop, base, links.slices, links.elements, cells.flags, cells.dataMask,
                            cells.dataValue, cells.doubles, bound, &lanes);
        if (!done) NotInBatch();
      }
      for (; k < stop; ++k) {
        const std::uint16_t lane = sel[k];
        Value result;  // no data
        if (lanes.withData[lane] > 0) {
          if (lanes.count[lane] <= 1) {
            result = Value::Real(lanes.first[lane]);  // the one value is the result
          } else {
            switch (keyword) {
              case KW_SUM:
                result = formula_detail::RealOrEmpty(lanes.sum[lane]);
                break;
              case KW_MID:
                result = formula_detail::RealOrEmpty(lanes.sum[lane] / static_cast<double>(lanes.withData[lane]));
                break;
              case KW_MIN:
                result = Value::Real(lanes.least[lane]);
                break;
              case KW_MAX:
                result = Value::Real(lanes.most[lane]);
                break;
              case KW_FIRST:
                result = Value::Real(lanes.first[lane]);
                break;
              default:
                result = Value::Real(lanes.last[lane]);
                break;
            }
          }
        }
        Put(&out[lane], result);
      }
    } else if (allCurrent && records > 0) {
      // Every linked record counts: one loop per function and cell kind.
      int stop = k;
      while (stop < n && batchFirst_ + sel[stop] < end) ++stop;
      const LONG base = record - batchFirst_;
      const std::uint32_t bound = static_cast<std::uint32_t>(records);
      const bool done =
          cells.kind == FormulaCell::kLong
              ? ReduceLinkedBy(keyword, sel, k, stop, base, links.slices, links.elements, cells, cells.longs, bound, out)
              : ReduceLinkedBy(keyword, sel, k, stop, base, links.slices, links.elements, cells, cells.doubles, bound,
                               out);
      if (!done) NotInBatch();
      k = stop;
    }
    for (; k < n && batchFirst_ + sel[k] < end; ++k) {
      const std::uint32_t i = static_cast<std::uint32_t>(batchFirst_ + sel[k] - record);
      const std::uint32_t count = links.Length(i);
      const LONG* linked = links.elements + links.Start(i);
      formula_detail::ListReduction reduction(keyword);
      for (std::uint32_t j = 0; j < count; ++j) {
        const LONG r = linked[j];
        if (!allCurrent && !vectorMatrix->IsRecordInCurrent(r)) continue;
        ++reduction.values;
        if (r < 1) continue;  // no record: no data
        if (r > records) NotInBatch();  // a bad index: record by record fails there
        const std::uint32_t at = static_cast<std::uint32_t>(r - 1);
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

namespace {

// The least and the greatest long with data of each lane's linked records
// (lanes 0 .. count - 1 of one run of links), and whether any has data;
// false at a link to a record beyond the matrix (a bad index, where record
// by record fails).
[[gnu::noinline]] bool LeastAndMost(std::uint32_t count, const std::uint32_t* __restrict slices,
                                    const LONG* __restrict elements, const std::uint8_t* __restrict flags,
                                    std::uint8_t mask, std::uint8_t present, const LONG* __restrict cells,
                                    std::uint32_t records, LONG* __restrict least, LONG* __restrict most,
                                    std::uint8_t* __restrict any) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t n = slices[2 * i + 1];
    const LONG* const linked = elements + slices[2 * i];
    LONG lo = std::numeric_limits<LONG>::max(), hi = std::numeric_limits<LONG>::min();
    std::uint8_t has = 0;
    for (std::uint32_t e = 0; e < n; ++e) {
      const LONG r = linked[e];
      const std::uint32_t at = static_cast<std::uint32_t>(r) - 1u;
      if (at >= records) {
        if (r >= 1) return false;  // a bad index
        continue;                   // no record: no data
      }
      if ((flags[at] & mask) != present) continue;
      const LONG x = cells[at];
      lo = std::min(lo, x);
      hi = std::max(hi, x);
      has = 1;
    }
    least[i] = lo;
    most[i] = hi;
    any[i] = has;
  }
  return true;
}

// The truth of "value op c" for each lane (`values` with data where `any`),
// ORed into the truth bytes as `keep` (the first comparison writes, the
// second keeps only the lanes the first let through).
template <Op op>
void HoldsOf(std::uint32_t count, const LONG* __restrict values, const std::uint8_t* __restrict any, double c,
             std::uint8_t empty, bool keep, std::uint8_t* __restrict truths) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t holds = any[i] ? std::uint8_t{RealsHold<op>(static_cast<double>(values[i]), c)} : empty;
    truths[i] = keep ? static_cast<std::uint8_t>(truths[i] & holds) : holds;
  }
}

}  // namespace

bool CFormulaEngine::FusedListConditional(const KeyCode& key) {
  // mark, path, reduce, constant, comparison, jump if false; the same
  // again for the then branch, jump; the else constant; the end.
  const formula_detail::CodeVector& code = key.vectors[0];
  if (batchValues_ || code.size() != 13 || batchCount_ < 1) return false;
  const Instr* const first = code.data();
  const Instr* const second = code.data() + 6;
  auto part = [&](const Instr* p) {
    return p[0].op == Op::kMark && p[1].op == Op::kNested && p[2].op == Op::kReduce && p[2].a == p[0].a &&
           (p[2].b == KW_MIN || p[2].b == KW_MAX) && p[3].op == Op::kConst && p[4].op >= Op::kGt &&
           p[4].op <= Op::kNe && !(p[4].flags & formula_detail::kKeepRight) &&
           constants_[p[3].a].kind == ValueKind::kReal && !std::isnan(constants_[p[3].a].number);
  };
  if (!part(first) || !part(second) || code[5].op != Op::kJumpIfFalse || code[5].a != 12 ||
      code[11].op != Op::kJump || code[11].a != 13 || !ElseWithoutLanes(key, 5, 0))
    return false;
  const Instr& path = first[1];
  if (second[1].var != path.var || nestedMatrices_[second[1].b] != nestedMatrices_[path.b] || !(path.flags & formula_detail::kFeeds) ||
      (path.flags & formula_detail::kBackLink) || !(second[1].flags & formula_detail::kFeeds) ||
      (second[1].flags & formula_detail::kBackLink))
    return false;
  const formula_detail::CodeVector& body = key.vectors[path.a];
  const formula_detail::CodeVector& body2 = key.vectors[second[1].a];
  if (body.size() != 1 || body[0].op != Op::kLoad || body[0].var == path.var || body2.size() != 1 ||
      body2[0].op != Op::kLoad || body2[0].var != body[0].var)
    return false;
  FormulaVariable* const load = body[0].var;
  FormulaMatrix* const vectorMatrix = nestedMatrices_[path.b];
  if (!load->CellsResident() || !vectorMatrix->AllRecordsInCurrent()) return false;
  LONG record = batchFirst_;
  const LONG last = batchFirst_ + batchCount_ - 1;
  FormulaLinks links;
  HRESULT hr = path.var->ReadLinks(record, last - record + 1, &links);
  if (FAILED(hr)) COM_THROW(hr);
  if (hr != S_OK) return false;
  // The linked records' column after the links (reading the links may
  // recalculate them).
  const LONG records = vectorMatrix->RecordCount();
  if (records < 1) return false;
  FormulaColumn cells;
  hr = load->ReadColumn(1, records, &cells);
  if (FAILED(hr)) COM_THROW(hr);
  if (hr != S_OK || cells.count != static_cast<std::uint32_t>(records) || cells.kind != FormulaCell::kLong ||
      !cells.flags || !cells.longs)
    return false;
  // The lanes' parts, then both comparisons over them.
  LONG least[kBatch], most[kBatch];
  std::uint8_t any[kBatch];
  for (;;) {
    if (links.count == 0 || !links.elements || !links.slices) COM_THROW(E_POINTER);
    const std::uint32_t count = std::min<std::uint32_t>(links.count, static_cast<std::uint32_t>(last - record + 1));
    const std::size_t lane = static_cast<std::size_t>(record - batchFirst_);
    if (!LeastAndMost(count, links.slices, links.elements, cells.flags, cells.dataMask, cells.dataValue, cells.longs,
                      static_cast<std::uint32_t>(records), least + lane, most + lane, any + lane))
      NotInBatch();
    record += static_cast<LONG>(count);
    if (record > last) break;
    hr = path.var->ReadLinks(record, last - record + 1, &links);
    if (FAILED(hr)) COM_THROW(hr);
    if (hr != S_OK) NotInBatch();
  }
  std::uint8_t* const truths = batchBytes_.data();
  const std::uint32_t n = static_cast<std::uint32_t>(batchCount_);
  for (const Instr* p : {first, second}) {
    const Value c = constants_[p[3].a];
    const std::uint8_t empty = formula_detail::CompareTwo(p[4].op, Value::Empty(), c) ? 1 : 0;
    const LONG* const values = p[2].b == KW_MIN ? least : most;
    const bool keep = p == second;
    WithComparison(p[4].op, [&](auto o) {
      HoldsOf<o()>(n, values, any, c.number, empty, keep, truths);
      return true;
    });
  }
  std::fill(truths + n, truths + kBatch, std::uint8_t{0});
  PackTruths(truths, kMaskWords, batchTruth_.data());
  return true;
}

// The set test `test` of every record of a vector matrix as bits, taken once
// per run (a run changes no data; the table is taken again when the cells
// moved or the records changed): per record whether it matches, and whether
// the test fails there (a cell of a type the set does not take without a
// conversion), which only a record that reaches it meets.
const CFormulaEngine::SetTable& CFormulaEngine::SetMatches(const Instr& test, const FormulaColumn& cells,
                                                            LONG records) {
  for (const SetTable& t : setTables_)
    if (t.test == &test && t.records == records && t.flags == cells.flags && t.longs == cells.longs &&
        t.doubles == cells.doubles)
      return t;
  SetTable& t = setTables_.emplace_back();
  t.test = &test;
  t.records = records;
  t.flags = cells.flags;
  t.longs = cells.longs;
  t.doubles = cells.doubles;
  const std::size_t words = static_cast<std::size_t>(records) / 64 + 1;  // bit r is record r
  t.match.assign(words, 0);
  t.fails.assign(words, 0);
  const formula_detail::ValueSet& set = sets_[test.a];
  const bool cellReal = cells.kind == FormulaCell::kDouble || cells.kind == FormulaCell::kDate;
  const bool setReal = set.kind == FormulaCell::kDouble || set.kind == FormulaCell::kDate;
  const bool typed = cells.kind == set.kind || (cellReal && setReal);
  if (typed && cells.kind == FormulaCell::kLong && set.longs.empty() && records > 0) {
    // Codes below 1,024 only: each record's bit from the set's words (or,
    // for members lo .. hi, an interval), 64 records at a time, without a
    // branch per record.
    const std::uint64_t* const bits = set.bits;
    const std::uint8_t noData = set.noData;
    std::int32_t lo = 0, hi = 0;
    const bool interval = MemberInterval(set, &lo, &hi);
    std::uint8_t truths[64];
    for (LONG from = 0; from < records; from += 64) {  // records from + 1 .. from + 64 as bits 0 .. 63
      const int count = static_cast<int>(std::min<LONG>(64, records - from));
      if (interval) {
        const std::size_t at = static_cast<std::size_t>(from);
        IntervalTruths(cells.flags + at, cells.dataMask, cells.dataValue, cells.longs + at,
                       static_cast<std::uint32_t>(count), lo, hi, 0, noData, truths);
      } else {
        for (int i = 0; i < count; ++i) {
          const std::size_t at = static_cast<std::size_t>(from) + static_cast<std::size_t>(i);
          const std::uint32_t v = static_cast<std::uint32_t>(cells.longs[at]);
          const std::uint8_t member = v < 1024 ? static_cast<std::uint8_t>((bits[v / 64] >> (v % 64)) & 1u) : 0;
          truths[i] = (cells.flags[at] & cells.dataMask) == cells.dataValue ? member : noData;
        }
      }
      std::fill(truths + count, truths + 64, std::uint8_t{0});
      std::uint64_t word;
      PackTruths(truths, 1, &word);
      // Bit r of the table is record r: this word's bits go one place up.
      const std::size_t first = static_cast<std::size_t>(from) + 1;
      t.match[first / 64] |= word << (first % 64);
      if (first % 64 != 0 && first / 64 + 1 < t.match.size()) t.match[first / 64 + 1] |= word >> (64 - first % 64);
    }
    return t;
  }
  FormulaCell cell;
  cell.kind = cells.kind;
  cell.count = 1;
  for (LONG r = 1; r <= records; ++r) {
    const std::uint32_t at = static_cast<std::uint32_t>(r - 1);
    bool match = false;
    if (!cells.HasData(at)) {
      match = set.noData;
    } else if (!typed) {
      t.fails[static_cast<std::size_t>(r) / 64] |= std::uint64_t{1} << (r % 64);
      t.anyFails = true;
    } else if (cells.kind == FormulaCell::kLong) {
      match = set.HasLong(cells.longs[at]);
    } else {
      cell.doubles = cells.doubles + at;
      match = set.MatchesAny(cell);
    }
    t.match[static_cast<std::size_t>(r) / 64] |= std::uint64_t{match} << (r % 64);
  }
  return t;
}

namespace {

// The truths of a run of `count` link cells in place (two words a cell:
// the start of its elements and their count) for a path to one set test
// whose result for every linked record is bit r of `match` (and a failure
// where bit r of `fails` is set, with kFails): each cell's linked records
// tested in order, the first whose test differs from `allOf` deciding; a
// cell without linked records, or a link to no record (0 or below), gives
// `noData`. Every linked record counts (the vector matrix's combination is
// universal). The truth of cell i into out[i]; false, with the run left
// unfinished, where a link beyond `bound` records or a failing test is
// reached, which record by record meets there.
// The function starts a cache line, so that the placement of its loop,
// and with it its speed, does not move with unrelated code.
template <bool kFails>
[[gnu::noinline, gnu::aligned(64)]] bool LinkedTruths(const std::uint32_t* __restrict slices,
                                                       const LONG* __restrict elements, std::uint32_t count,
                                                       const std::uint64_t* __restrict match,
                                                       const std::uint64_t* __restrict fails, std::uint32_t bound,
                                                       bool noData, bool allOf, std::uint8_t* __restrict out) {
  const std::uint32_t* slice = slices;  // cell i's, stepped along (no index arithmetic per cell)
  for (std::uint32_t i = 0; i < count; ++i, slice += 2) {
    const std::uint32_t start = slice[0], links = slice[1];
    const LONG* linked = elements + start;
    if (links <= 1) [[likely]] {
      // No linked record or one (the usual cells), without a branch on
      // which: no links read as one link to no record (0), which gives the
      // same, the test for no record; a link inside the vector matrix gives
      // its record's test. A link beyond it, or a test that fails, goes the
      // way below.
      static constexpr LONG kNoRecord = 0;
      const LONG r = *(links ? linked : &kNoRecord);
      const std::uint32_t at = static_cast<std::uint32_t>(r);
      const bool inside = at - 1u < bound;
      const std::uint32_t bit = inside ? at : 0u;  // record 0's bit: a word that exists
      const bool failing = kFails && inside && ((fails[bit / 64] >> (bit % 64)) & 1u);
      if ((inside || r < 1) && !failing) [[likely]] {
        const bool test = (match[bit / 64] >> (bit % 64)) & 1u;
        out[i] = inside ? test : noData;
        continue;
      }
    }
    bool result = noData;
    for (std::uint32_t j = 0; j < links; ++j) {
      const LONG r = linked[j];
      if (static_cast<std::uint32_t>(r) - 1u >= bound) {
        if (r >= 1) return false;  // a bad index
        result = noData;
      } else {
        const std::uint32_t at = static_cast<std::uint32_t>(r);
        if constexpr (kFails)
          if ((fails[at / 64] >> (at % 64)) & 1u) return false;
        result = (match[at / 64] >> (at % 64)) & 1u;
      }
      if (result != allOf) break;
    }
    out[i] = result;
  }
  return true;
}

}  // namespace

// A path through a vector variable whose body is one set test ("@7.2{1}")
// for the selected lanes, with the link cells read in place a run at a time
// and the test of every record of the vector matrix taken once per run as
// bits (SetMatches); false (nothing done) when the variables do not serve
// that. Each lane gets what EvaluateNested gives: the set test of each
// linked record in the current combination, combined any-of (all-of for a
// test for no data), stopping where the result is decided; no data when
// every linked record was skipped; the test for no record when the cell has
// none. Where the vector matrix's combination is universal, no linked
// record is asked whether it is in it.
bool CFormulaEngine::FetchVectorPath(const KeyCode& key, const Instr& in, const std::uint16_t* sel, int n,
                                     Value* out, std::uint8_t* truths) {
  const formula_detail::CodeVector& body = key.vectors[in.a];
  if (body.size() != 1 || body[0].op != Op::kSetTest || body[0].var == in.var) return false;
  const Instr& test = body[0];
  FormulaMatrix* const vectorMatrix = nestedMatrices_[in.b];
  if (!test.var->CellsResident()) return false;
  FormulaLinks links;
  LONG record = batchFirst_ + sel[0];
  const LONG last = batchFirst_ + sel[n - 1];
  HRESULT hr = in.var->ReadLinks(record, last - record + 1, &links);
  if (FAILED(hr)) COM_THROW(hr);
  if (hr != S_OK) return false;
  // The tested variable's cells, every record at once, taken after the
  // links (reading them may recalculate the vector matrix).
  const LONG records = vectorMatrix->RecordCount();
  FormulaColumn cells;
  if (records > 0) {
    if (!ReadWholeColumn(test.var, records, &cells)) NotInBatch();
  }
  const formula_detail::ValueSet& set = sets_[test.a];
  const SetTable& table = SetMatches(test, cells, records);
  const std::uint64_t* __restrict const match = table.match.data();
  const std::uint64_t* const fails = table.anyFails ? table.fails.data() : nullptr;
  const bool allOf = in.flags & formula_detail::kAllOf;
  const bool allCurrent = vectorMatrix->AllRecordsInCurrent();
  const bool noData = set.noData;
  const std::uint32_t bound = static_cast<std::uint32_t>(records);
  // Every lane of the batch in order, as truths: whole runs of cells at once.
  const bool everyLane = truths && allCurrent && sel[0] == 0 && sel[n - 1] == n - 1;
  // One linked record's test: from the bits, no record's, or the failure of
  // record by record (a bad index, a cell the set does not take).
  auto testOf = [&](LONG r) {
    const std::uint32_t at = static_cast<std::uint32_t>(r) - 1u;
    if (at >= bound) {
      if (r >= 1) NotInBatch();  // a bad index: record by record fails there
      return noData;
    }
    const std::size_t w = static_cast<std::size_t>(r) / 64;
    const std::uint64_t bit = std::uint64_t{1} << (r % 64);
    if (fails && (fails[w] & bit)) NotInBatch();
    return (match[w] & bit) != 0;
  };
  int k = 0;
  for (;;) {
    if (links.count == 0 || !links.elements || !links.slices) COM_THROW(E_POINTER);
    const LONG end = record + static_cast<LONG>(links.count);
    const std::uint32_t* __restrict const slices = links.slices;
    const LONG* __restrict const elements = links.elements;
    const LONG base = record - batchFirst_;
    if (everyLane) {
      // Lanes k .. are records record ..: the run's cells one after another.
      const std::uint32_t count =
          static_cast<std::uint32_t>(std::min<LONG>(links.count, static_cast<LONG>(n - k)));
      const bool done = fails ? LinkedTruths<true>(slices, elements, count, match, fails, bound, noData, allOf,
                                                   truths + k)
                              : LinkedTruths<false>(slices, elements, count, match, nullptr, bound, noData, allOf,
                                                    truths + k);
      if (!done) NotInBatch();
      k += static_cast<int>(count);
    } else if (allCurrent) {
      // Every linked record counts: the first one that decides ends the lane.
      for (; k < n && sel[k] < end - batchFirst_; ++k) {
        const std::uint32_t i = static_cast<std::uint32_t>(sel[k] - base);
        const std::uint32_t count = slices[2 * i + 1];
        const LONG* linked = elements + slices[2 * i];
        bool result = noData;  // the body for no record
        for (std::uint32_t j = 0; j < count; ++j) {
          result = testOf(linked[j]);
          if (result != allOf) break;
        }
        if (truths)
          truths[sel[k]] = result;
        else
          Put(&out[sel[k]], Value::Bool(result));
      }
    } else {
      for (; k < n && sel[k] < end - batchFirst_; ++k) {
        const std::uint32_t i = static_cast<std::uint32_t>(sel[k] - base);
        const std::uint32_t count = slices[2 * i + 1];
        if (count == 0) {
          if (truths)
            truths[sel[k]] = noData;
          else
            out[sel[k]] = Value::Bool(noData);  // the body for no record
          continue;
        }
        const LONG* linked = elements + slices[2 * i];
        bool any = false, result = false;
        for (std::uint32_t j = 0; j < count; ++j) {
          const LONG r = linked[j];
          if (!vectorMatrix->IsRecordInCurrent(r)) continue;
          result = testOf(r);
          any = true;
          if (result != allOf) break;
        }
        if (truths)
          truths[sel[k]] = any && result;  // no data is false
        else
          out[sel[k]] = any ? Value::Bool(result) : Value::Empty();
      }
    }
    if (k >= n) break;
    record = batchFirst_ + sel[k];
    hr = in.var->ReadLinks(record, last - record + 1, &links);
    if (FAILED(hr)) COM_THROW(hr);
    if (hr != S_OK) NotInBatch();
  }
  return true;
}

// Code [begin, end) of the main vector for the selected lanes (ascending).
void CFormulaEngine::BatchRange(const KeyCode& key, std::size_t begin, std::size_t end, const std::uint16_t* sel,
                                int n, int level) {
  const formula_detail::CodeVector& code = key.vectors[0];
  auto selection = [&](int lvl) -> std::vector<std::uint16_t>& {
    if (static_cast<std::size_t>(lvl) >= batchSel_.size()) NotInBatch();
    return batchSel_[lvl];
  };
  for (std::size_t pc = begin; pc < end;) {
    const Instr& in = code[pc];
    // The right operand of "&" or "|", skipped where the left one decides.
    if (skipAt_[pc] >= 0 && end != begin + 1 && n > 0) {
      const bool isAnd = code[skipAt_[pc]].op == Op::kAnd;
      const Value* left = BatchColumn(batchTop_ - 1);
      std::vector<std::uint16_t>& lanes = selection(level + 1);
      std::uint16_t* kept = lanes.data();
      std::uint16_t* skipped = lanes.data() + kBatch;
      int m = 0, s = 0;
      for (int k = 0; k < n; ++k) {
        if (Truth(left[sel[k]]) == isAnd)
          kept[m++] = sel[k];
        else
          skipped[s++] = sel[k];
      }
      if (s > 0 && Skippable(key, in, skipped, s)) {
        Value* right = BatchColumn(batchTop_);
        for (int k = 0; k < s; ++k) right[skipped[k]] = Value::Bool(!isAnd);  // the result does not depend on it
        BatchRange(key, pc, pc + 1, kept, m, level + 1);
        ++pc;
        continue;
      }
    }
    ++pc;
    switch (in.op) {
      case Op::kConst: {
        Value* out = BatchColumn(batchTop_++);
        const Value c = constants_[in.a];
        for (int k = 0; k < n; ++k) Put(&out[sel[k]], c);
        break;
      }
      case Op::kLoad:
        if (pc < end && code[pc].op >= Op::kGt && code[pc].op <= Op::kNe && !KeepsRight(code[pc]) && batchTop_ >= 1) {
          // A comparison with this load as its right operand ("... = @1"):
          // the cells compared where they are, the result in the left one's
          // place; as the condition of a conditional, the lanes split
          // between its branches at once.
          if (pc + 1 < end && code[pc + 1].op == Op::kJumpIfFalse) {
            std::vector<std::uint16_t>& both = selection(level + 1);
            BatchSplit split;
            split.yes = both.data();
            split.no = both.data() + kBatch;
            CompareWithLoad(in, code[pc].op, sel, n, BatchColumn(batchTop_ - 1), &split);
            --batchTop_;
            pc = BatchBranches(key, pc + 1, split, level);
            break;
          }
          CompareWithLoad(in, code[pc].op, sel, n, BatchColumn(batchTop_ - 1), nullptr);
          ++pc;
          break;
        }
        FetchValues(in, sel, n, BatchColumn(batchTop_++));
        break;
      case Op::kSetTest:
        FetchSetTest(in, sel, n, BatchColumn(batchTop_++));
        break;
      case Op::kNested: {
        // A function of one argument right after the path may be applied
        // with it, once per parent (FetchNested says whether it was).
        const Instr* call = pc < end && code[pc].op == Op::kCall && code[pc].a == 1 ? &code[pc] : nullptr;
        // The path's value compared with a load of the record ("Year(@15.21)
        // = @1"), as a conditional's condition splitting the lanes at once.
        const std::size_t at = pc + (call ? 1 : 0);
        if (at + 1 < end && code[at].op == Op::kLoad && code[at + 1].op >= Op::kGt && code[at + 1].op <= Op::kNe &&
            !KeepsRight(code[at + 1])) {
          const bool jumps = at + 2 < end && code[at + 2].op == Op::kJumpIfFalse;
          BatchSplit split;
          if (jumps) {
            std::vector<std::uint16_t>& both = selection(level + 1);
            split.yes = both.data();
            split.no = both.data() + kBatch;
          }
          // Every lane of the batch (the lanes are ascending and distinct):
          // each lane's truth first, then the lanes split or the values.
          std::uint8_t* const truths = batchBytes_.data();
          if (n == batchCount_ && ParentCompareTruths(key, in, call, code[at], code[at + 1].op, truths)) {
            if (jumps) {
              // The lanes of each branch from the truths as bits; none for
              // an else branch that BatchBranches takes without its lanes.
              std::fill(truths + n, truths + kBatch, std::uint8_t{0});
              std::uint64_t* const words = MaskAt(at + 2);
              PackTruths(truths, kMaskWords, words);
              const bool listNo = !ElseWithoutLanes(key, at + 2, level);
              for (int w = 0; w < kMaskWords; ++w) {
                for (std::uint64_t bits = words[w]; bits; bits &= bits - 1)
                  split.yes[split.ny++] = static_cast<std::uint16_t>(w * 64 + std::countr_zero(bits));
                if (!listNo) continue;
                const int from = w * 64;
                const std::uint64_t valid = n >= from + 64 ? ~std::uint64_t{0}
                                            : n <= from    ? 0
                                                           : (std::uint64_t{1} << (n - from)) - 1;
                for (std::uint64_t bits = ~words[w] & valid; bits; bits &= bits - 1)
                  split.no[split.nn++] = static_cast<std::uint16_t>(from + std::countr_zero(bits));
              }
              pc = BatchBranches(key, at + 2, split, level);
            } else {
              Value* const column = BatchColumn(batchTop_++);
              for (int lane = 0; lane < n; ++lane) Put(&column[lane], Value::Bool(truths[lane]));
              pc = at + 2;
            }
            break;
          }
          if (CompareParentWithLoad(key, in, call, code[at], code[at + 1].op, sel, n, BatchColumn(batchTop_),
                                    jumps ? &split : nullptr)) {
            if (jumps) {
              pc = BatchBranches(key, at + 2, split, level);
            } else {
              ++batchTop_;
              pc = at + 2;
            }
            break;
          }
        }
        if (FetchNested(key, in, sel, n, BatchColumn(batchTop_++), call)) ++pc;
        break;
      }
      case Op::kMark: {
        std::size_t reduce = pc;
        while (reduce < end && !(code[reduce].op == Op::kReduce && code[reduce].a == in.a)) ++reduce;
        if (reduce >= end) NotInBatch();
        FetchListCall(key, pc - 1, reduce, sel, n, BatchColumn(batchTop_++));
        pc = reduce + 1;
        break;
      }
      case Op::kLoadCompare:
      case Op::kRange:
        FetchCompare(in, sel, n, BatchColumn(batchTop_++));
        break;
      case Op::kAdd:
      case Op::kSub:
      case Op::kMul:
      case Op::kDiv: {
        Value* l = BatchColumn(batchTop_ - 2);
        const Value* r = BatchColumn(batchTop_ - 1);
        for (int k = 0; k < n; ++k) l[sel[k]] = formula_detail::Arithmetic(in.op, l[sel[k]], r[sel[k]]);
        --batchTop_;
        break;
      }
      case Op::kNeg: {
        Value* v = BatchColumn(batchTop_ - 1);
        for (int k = 0; k < n; ++k)
          if (v[sel[k]].kind == ValueKind::kReal) v[sel[k]].number = -v[sel[k]].number;
        break;
      }
      case Op::kAnd:
      case Op::kOr: {
        Value* l = BatchColumn(batchTop_ - 2);
        const Value* r = BatchColumn(batchTop_ - 1);
        if (in.op == Op::kAnd)
          for (int k = 0; k < n; ++k) l[sel[k]] = Value::Bool(Truth(l[sel[k]]) && Truth(r[sel[k]]));
        else
          for (int k = 0; k < n; ++k) l[sel[k]] = Value::Bool(Truth(l[sel[k]]) || Truth(r[sel[k]]));
        --batchTop_;
        break;
      }
      case Op::kNot: {
        Value* v = BatchColumn(batchTop_ - 1);
        for (int k = 0; k < n; ++k) v[sel[k]] = Value::Bool(!Truth(v[sel[k]]));
        break;
      }
      case Op::kGt:
      case Op::kGe:
      case Op::kLt:
      case Op::kLe:
      case Op::kEq:
      case Op::kNe: {
        Value* l = BatchColumn(batchTop_ - 2);
        const Value* r = BatchColumn(batchTop_ - 1);
        // Two numbers compared by a loop of their comparison, anything
        // else as CompareTwo.
        WithComparison(in.op, [&](auto o) {
          for (int k = 0; k < n; ++k) {
            const Value& a = l[sel[k]];
            const Value& b = r[sel[k]];
            const bool holds = a.kind == ValueKind::kReal && b.kind == ValueKind::kReal
                                   ? RealsHold<o()>(a.number, b.number)
                                   : formula_detail::CompareTwo(o(), a, b);
            Put(&l[sel[k]], Value::Bool(holds));
          }
          return true;
        });
        // The first comparison of a chain leaves its right operand for the
        // second one.
        if (!KeepsRight(in)) --batchTop_;
        break;
      }
      case Op::kCall: {
        // Record by record on the ordinary stack, as CallFunction works.
        Value* first = BatchColumn(batchTop_ - in.a);
        const Value* second = in.a == 2 ? BatchColumn(batchTop_ - 1) : nullptr;
        // A function's value depends on its argument alone: a lane with the
        // argument of the lane before (records of one card) takes its
        // value, and no data stays no data.
        Value lastArgument, lastResult;
        bool remembered = false;
        for (int k = 0; k < n; ++k) {
          if (!second) {
            const Value v = first[sel[k]];
            if (v.kind == ValueKind::kEmpty) continue;
            if (v.kind == ValueKind::kReal || v.kind == ValueKind::kDate) {
              if (remembered && v.kind == lastArgument.kind && v.number == lastArgument.number) {
                first[sel[k]] = lastResult;
                continue;
              }
              top_ = 0;
              Push(v);
              CallFunction(in);
              if (top_ != 1) NotInBatch();
              lastArgument = v;
              lastResult = first[sel[k]] = stack_[0];
              remembered = true;
              continue;
            }
          }
          top_ = 0;
          Push(first[sel[k]]);
          if (second) Push(second[sel[k]]);
          CallFunction(in);
          if (top_ != 1) NotInBatch();
          first[sel[k]] = stack_[0];
        }
        batchTop_ -= in.a - 1;
        break;
      }
      case Op::kJumpIfFalse: {
        // The condition's lanes split between the branches; each branch
        // leaves its value in the same column for its own lanes.
        const Value* condition = BatchColumn(--batchTop_);
        std::vector<std::uint16_t>& both = selection(level + 1);
        BatchSplit split;
        split.yes = both.data();
        split.no = both.data() + kBatch;
        int ny = 0, nn = 0;
        for (int k = 0; k < n; ++k) {
          const bool t = Truth(condition[sel[k]]);
          split.yes[ny] = sel[k];
          split.no[nn] = sel[k];
          ny += t;
          nn += !t;
        }
        split.ny = ny;
        split.nn = nn;
        pc = BatchBranches(key, pc - 1, split, level);
        break;
      }
      default:
        NotInBatch();
    }
  }
}

// Whether BatchBranches takes the else branch of the conditional whose
// kJumpIfFalse is at `jump` without its lanes: a conditional that is the
// whole formula whose else branch is one constant that is not true (the
// "no data" of an if without else), which sets no lane's truth.
bool CFormulaEngine::ElseWithoutLanes(const KeyCode& key, std::size_t jump, int level) {
  const formula_detail::CodeVector& code = key.vectors[0];
  const std::size_t elseAt = static_cast<std::size_t>(code[jump].a);
  const std::size_t endAt = static_cast<std::size_t>(code[elseAt - 1].a);
  const bool truth = level == 0 && batchTop_ == 0 && endAt == code.size();
  return truth && endAt == elseAt + 1 && code[elseAt].op == Op::kConst && !Truth(constants_[code[elseAt].a]);
}

// The branches of the conditional whose kJumpIfFalse is at `jump`, each over
// the lanes that take it, the value of each lane left in the same column;
// the instruction after the conditional. A conditional that is the whole
// formula (at the top, nothing after it) gives the truth of each lane in
// batchTruth_ instead, the only thing a context takes of it: a branch that
// is one constant then costs nothing per lane, and a branch's values become
// truth bits for its own lanes only.
std::size_t CFormulaEngine::BatchBranches(const KeyCode& key, std::size_t jump, const BatchSplit& split, int level) {
  const formula_detail::CodeVector& code = key.vectors[0];
  const std::size_t elseAt = static_cast<std::size_t>(code[jump].a);
  const std::size_t endAt = static_cast<std::size_t>(code[elseAt - 1].a);
  const int top = batchTop_;
  const bool truth = !batchValues_ && level == 0 && top == 0 && endAt == code.size();
  auto branch = [&](std::size_t from, std::size_t to, const std::uint16_t* lanes, int count) {
    if (truth && to == from + 1 && code[from].op == Op::kConst) {
      if (Truth(constants_[code[from].a]))
        for (int k = 0; k < count; ++k) batchTruth_[lanes[k] / 64] |= std::uint64_t{1} << (lanes[k] % 64);
      return;
    }
    BatchRange(key, from, to, lanes, count, level + 2);
    if (batchTop_ != top + 1) NotInBatch();
    batchTop_ = top;
    if (!truth) return;
    const Value* const values = BatchColumn(top);
    for (int k = 0; k < count; ++k)
      batchTruth_[lanes[k] / 64] |= std::uint64_t{Truth(values[lanes[k]])} << (lanes[k] % 64);
  };
  branch(jump + 1, elseAt - 1, split.yes, split.ny);
  branch(elseAt, endAt, split.no, split.nn);
  batchTop_ = top + 1;
  if (truth) batchTruthReady_ = true;
  return endAt;
}

// kLoadCompare and kRange with number constants over a column of longs or
// doubles, every lane of the batch, as truths: exactly FetchCompare's
// results. False where the cells or constants are of another kind (the
// caller evaluates the lanes the ordinary way).
bool CFormulaEngine::MaskCompare(const Instr& in, std::uint64_t* out) {
  const bool range = in.op == Op::kRange;
  const Value ca = constants_[in.a];
  const Value cb = range ? constants_[in.b] : Value();
  if (ca.kind != ValueKind::kReal || (range && cb.kind != ValueKind::kReal)) return false;
  const double a = ca.number, b = cb.number;
  if (std::isnan(a) || std::isnan(b)) return false;
  bool empty;
  if (range)
    empty = formula_detail::CompareTwo(in.cmp, ca, Value::Empty()) &&
            formula_detail::CompareTwo(in.cmp2, Value::Empty(), cb);
  else
    empty = formula_detail::CompareTwo(in.cmp, Value::Empty(), ca);
  std::uint8_t* const bytes = batchBytes_.data();
  LONG record = batchFirst_;
  const LONG last = batchFirst_ + batchCount_ - 1;
  while (record <= last) {
    FormulaColumn column;
    if (!ReadNumberRun(in.var, record, last, &column) || column.kind == FormulaCell::kDate) return false;
    const std::uint32_t count = std::min<std::uint32_t>(column.count, static_cast<std::uint32_t>(last - record + 1));
    std::uint8_t* const lanes = bytes + (record - batchFirst_);
    if (column.kind == FormulaCell::kLong) {
      // A long against number constants: an interval of longs.
      std::int64_t lo, hi, lo2, hi2;
      bool outside, outside2;
      if (range) {
        // a cmp x is x (cmp mirrored) a.
        const Op mirrored = in.cmp == Op::kLt ? Op::kGt : in.cmp == Op::kLe ? Op::kGe : in.cmp == Op::kGt ? Op::kLt : Op::kLe;
        LongInterval(mirrored, a, &lo, &hi, &outside);
        LongInterval(in.cmp2, b, &lo2, &hi2, &outside2);
        lo = std::max(lo, lo2);
        hi = std::min(hi, hi2);
      } else {
        LongInterval(in.cmp, a, &lo, &hi, &outside);
      }
      lo = std::max<std::int64_t>(lo, INT32_MIN);
      hi = std::min<std::int64_t>(hi, INT32_MAX);
      if (lo <= hi)
        IntervalTruths(column.flags, column.dataMask, column.dataValue, column.longs, count,
                       static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi), outside, empty, lanes);
      else  // no long in the interval: every cell with data gives the same
        for (std::uint32_t i = 0; i < count; ++i)
          lanes[i] = column.HasData(i) ? std::uint8_t{outside} : std::uint8_t{empty};
      record += static_cast<LONG>(count);
      continue;
    }
    const bool done = WithComparison(in.cmp, [&](auto first) {
      if (!range) {
        if (column.kind == FormulaCell::kLong)
          CompareTruths<first(), Op::kEq, false>(column.flags, column.dataMask, column.dataValue, column.longs, count,
                                                 a, b, empty, lanes);
        else
          CompareTruths<first(), Op::kEq, false>(column.flags, column.dataMask, column.dataValue, column.doubles,
                                                 count, a, b, empty, lanes);
        return true;
      }
      return WithComparison(in.cmp2, [&](auto second) {
        if constexpr (IsOrdering(first()) && IsOrdering(second())) {
          if (column.kind == FormulaCell::kLong)
            CompareTruths<first(), second(), true>(column.flags, column.dataMask, column.dataValue, column.longs,
                                                   count, a, b, empty, lanes);
          else
            CompareTruths<first(), second(), true>(column.flags, column.dataMask, column.dataValue, column.doubles,
                                                   count, a, b, empty, lanes);
          return true;
        } else {
          return false;
        }
      });
    });
    if (!done) return false;
    record += static_cast<LONG>(count);
  }
  std::fill(bytes + batchCount_, bytes + kBatch, std::uint8_t{0});
  PackTruths(bytes, kMaskWords, out);
  return true;
}

// A set test of a column of longs, every lane of the batch, as truths:
// exactly FetchSetTest's results. False where the cells are not served so
// or are of another kind than the set's.
bool CFormulaEngine::MaskSetTest(const Instr& in, std::uint64_t* out) {
  const formula_detail::ValueSet& set = sets_[in.a];
  if (set.kind != FormulaCell::kLong) return false;
  std::uint8_t* const bytes = batchBytes_.data();
  LONG record = batchFirst_;
  const LONG last = batchFirst_ + batchCount_ - 1;
  const std::uint8_t noData = set.noData;
  std::int32_t lo = 0, hi = 0;
  const bool interval = MemberInterval(set, &lo, &hi);
  while (record <= last) {
    FormulaColumn column;
    if (!ReadNumberRun(in.var, record, last, &column) || column.kind != FormulaCell::kLong) return false;
    const std::uint32_t count = std::min<std::uint32_t>(column.count, static_cast<std::uint32_t>(last - record + 1));
    std::uint8_t* __restrict const lanes = bytes + (record - batchFirst_);
    const std::uint8_t* __restrict const flags = column.flags;
    const LONG* __restrict const values = column.longs;
    const std::uint8_t mask = column.dataMask, present = column.dataValue;
    if (interval) {
      // Members lo .. hi and nothing else: an interval of longs, without a
      // lookup per cell, so that the loop vectorizes.
      IntervalTruths(flags, mask, present, values, count, lo, hi, 0, noData, lanes);
    } else if (set.longs.empty()) {
      // Every member below 1,024: a bit of the set's words, without a search.
      const std::uint64_t* __restrict const bits = set.bits;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t v = static_cast<std::uint32_t>(values[i]);
        const std::uint8_t member = v < 1024 ? static_cast<std::uint8_t>((bits[v / 64] >> (v % 64)) & 1u) : 0;
        lanes[i] = (flags[i] & mask) == present ? member : noData;
      }
    } else {
      for (std::uint32_t i = 0; i < count; ++i)
        lanes[i] = (flags[i] & mask) == present ? std::uint8_t{set.HasLong(values[i])} : noData;
    }
    record += static_cast<LONG>(count);
  }
  std::fill(bytes + batchCount_, bytes + kBatch, std::uint8_t{0});
  PackTruths(bytes, kMaskWords, out);
  return true;
}

// A path through the back link to one set test of the card ("@15.9{2}"),
// every lane of the batch, as truths: the test of every card taken once per
// run as bits (SetMatches), each lane's card looked up by its back link.
// Each lane gets what FetchParentCells gives; a card beyond the parent
// matrix, or whose cell the set does not take, fails as record by record.
// False where the cells are not all in memory or the links not served.
bool CFormulaEngine::MaskParentSetTest(const KeyCode& key, const Instr& in, std::uint64_t* out) {
  const formula_detail::CodeVector& body = key.vectors[in.a];
  if (body.size() != 1 || body[0].op != Op::kSetTest || body[0].var == in.var) return false;
  const Instr& test = body[0];
  if (!in.var->CellsResident() || !test.var->CellsResident()) return false;
  LoadBatchLinks(in.var);
  if (batchLinksKnown_ != batchCount_) return false;
  const LONG records = nestedMatrices_[in.b]->RecordCount();
  FormulaColumn cells;
  if (records > 0) {
    if (!ReadWholeColumn(test.var, records, &cells)) return false;
  }
  const SetTable& table = SetMatches(test, cells, records);
  const std::uint64_t* __restrict const match = table.match.data();
  const std::uint8_t noData = sets_[test.a].noData;
  const LONG* __restrict const parents = batchLinks_.data();
  std::uint8_t* __restrict const bytes = batchBytes_.data();
  bool beyond = false;
  for (int lane = 0; lane < batchCount_; ++lane) {
    const LONG parent = parents[lane];
    const std::uint32_t at = static_cast<std::uint32_t>(parent) - 1u;
    const bool inside = at < static_cast<std::uint32_t>(records);
    beyond |= !inside && parent >= 1;
    const std::uint32_t p = inside ? static_cast<std::uint32_t>(parent) : 0u;
    const bool hit = (match[p / 64] >> (p % 64)) & 1u;
    bytes[lane] = inside ? std::uint8_t{hit} : noData;  // no card: the test for no record
  }
  if (beyond) NotInBatch();  // a card beyond the parent matrix: record by record fails there
  if (table.anyFails) {
    for (int lane = 0; lane < batchCount_; ++lane) {
      const LONG parent = parents[lane];
      if (parent >= 1 && (table.fails[static_cast<std::size_t>(parent) / 64] >> (parent % 64)) & 1u) NotInBatch();
    }
  }
  std::fill(bytes + batchCount_, bytes + kBatch, std::uint8_t{0});
  PackTruths(bytes, kMaskWords, out);
  return true;
}

namespace {

// Whether a run of link cells may hold a link beyond `bound`: their values
// compared as they lie, the flags unread (an empty cell holds no link
// beyond the records, but a conservative answer costs only the exact look
// after it), without a branch per cell, so that it vectorizes.
bool AnyAbove(const LONG* __restrict values, std::uint32_t count, LONG bound) {
  std::uint32_t any = 0;
  for (std::uint32_t i = 0; i < count; ++i) any |= static_cast<std::uint32_t>(values[i] > bound);
  return any != 0;
}

// The greatest of a run of link cells with data (the least LONG for none),
// without a branch per cell, so that it vectorizes.
LONG GreatestLink(const std::uint8_t* __restrict flags, std::uint8_t mask, std::uint8_t present,
                  const LONG* __restrict values, std::uint32_t count) {
  constexpr LONG kNone = std::numeric_limits<LONG>::min();
  LONG most = kNone;
  for (std::uint32_t i = 0; i < count; ++i) {
    const LONG v = (flags[i] & mask) == present ? values[i] : kNone;
    most = v > most ? v : most;
  }
  return most;
}

}  // namespace

// Whether every cell of the back link `link` is no link or a link to at
// most `records` records, known without reading the cells of the run: the
// greatest link of all the link's records is taken once and kept (the
// last few, on the calling thread) for the serial of its cells
// (FormulaVariable::CellsSerial), which changes with any change of them or
// of their records. 1 when every link is inside, 0 when one is beyond, -1
// when not known (a host without serials, cells not served a run at a
// time).
int CFormulaEngine::KeptLinksWithin(FormulaVariable* link, LONG records) {
  const std::uint64_t serial = link->CellsSerial();
  if (serial == 0) return -1;
  struct Kept {
    std::uint64_t serial;
    LONG greatest;
  };
  // The server runs on one thread; a thread of its own keeps its own.
  static thread_local std::vector<Kept> kept;  // the most recent first
  constexpr std::size_t kKept = 8;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].serial != serial) continue;
    std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i),
                kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return kept.front().greatest <= records ? 1 : 0;
  }
  FormulaMatrix* const owner = link->Matrix();
  if (!owner) return -1;
  const LONG n = owner->RecordCount();
  LONG greatest = std::numeric_limits<LONG>::min();
  for (LONG record = 1; record <= n;) {
    FormulaColumn column;
    const HRESULT hr = link->ReadColumn(record, n - record + 1, &column);
    if (FAILED(hr)) COM_THROW(hr);
    if (hr != S_OK || column.kind != FormulaCell::kLong || column.count == 0 || !column.longs || !column.flags)
      return -1;
    const std::uint32_t count = std::min<std::uint32_t>(column.count, static_cast<std::uint32_t>(n - record + 1));
    greatest = std::max(greatest, GreatestLink(column.flags, column.dataMask, column.dataValue, column.longs, count));
    record += static_cast<LONG>(count);
  }
  if (link->CellsSerial() != serial) return -1;  // the cells changed as they were read: nothing kept
  if (kept.size() >= kKept) kept.pop_back();
  kept.insert(kept.begin(), Kept{serial, greatest});
  return greatest <= records ? 1 : 0;
}

// A path through the back link to one set test of the card ("@15.9{2}")
// for the lanes of `need` only, the others false, as the right operand of
// "&" or "|" that the left one leaves open for those lanes: the back links
// read where they lie and each needed lane's card tested where its cell
// lies, without a copy of the batch's links or a table of every card
// (the lanes left open are usually few). Leaving the other lanes out hides
// nothing only where evaluating them cannot fail: every lane's card none
// or one of the parent matrix's records (checked over every link of the
// batch), and the cards' cells in memory and of a kind the set takes
// without a conversion. False, with nothing done, where any of that does
// not hold or the cells are not served so; the caller then evaluates
// every lane.
bool CFormulaEngine::MaskParentSetTestFor(const KeyCode& key, const Instr& in, const std::uint64_t* need,
                                          std::uint64_t* out) {
  const formula_detail::CodeVector& body = key.vectors[in.a];
  if (body.size() != 1 || body[0].op != Op::kSetTest || body[0].var == in.var) return false;
  const Instr& test = body[0];
  if (!in.var->CellsResident() || !test.var->CellsResident()) return false;
  const LONG records = nestedMatrices_[in.b]->RecordCount();
  const formula_detail::ValueSet& set = sets_[test.a];
  FormulaColumn cells;
  if (records > 0) {
    if (!ReadWholeColumn(test.var, records, &cells)) return false;
    const bool cellReal = cells.kind == FormulaCell::kDouble || cells.kind == FormulaCell::kDate;
    const bool setReal = set.kind == FormulaCell::kDouble || set.kind == FormulaCell::kDate;
    if (cells.kind != set.kind && !(cellReal && setReal)) return false;  // a conversion fails record by record
  }
  // Whether no link is beyond the cards: known from the kept greatest link,
  // else checked below over the links of every lane.
  const int within = KeptLinksWithin(in.var, records);
  if (within == 0) return false;  // a card beyond: every lane the ordinary way, which fails where it lies
  const FormulaColumn card = cells;  // a copy the stores to `out` cannot touch
  FormulaCell cell;
  cell.kind = card.kind;
  cell.count = 1;
  // The test of the card of a lane whose back link is `parent` (inside
  // the cards, or none).
  auto hitOf = [&](LONG parent) -> bool {
    if (parent < 1) return set.noData;  // no card: the test for no record
    const std::uint32_t at = static_cast<std::uint32_t>(parent - 1);
    if (!card.HasData(at)) return set.noData;
    if (card.kind == FormulaCell::kLong) return set.HasLong(card.longs[at]);
    cell.doubles = card.doubles + at;
    return set.MatchesAny(cell);
  };
  std::uint64_t words[kMaskWords] = {};
  LONG record = batchFirst_;
  const LONG last = batchFirst_ + batchCount_ - 1;
  while (record <= last) {
    FormulaColumn column;
    const HRESULT hr = in.var->ReadColumn(record, last - record + 1, &column);
    if (FAILED(hr)) COM_THROW(hr);
    if (hr != S_OK) return false;
    if (column.kind != FormulaCell::kLong) COM_THROW(KS_E_BAD_TYPE);
    if (column.count == 0 || !column.longs || !column.flags) COM_THROW(E_POINTER);
    const FormulaColumn links = column;
    const std::uint32_t count = std::min<std::uint32_t>(links.count, static_cast<std::uint32_t>(last - record + 1));
    if (within < 0 && AnyAbove(links.longs, count, records)) {
      // Only a link with data counts: a card beyond the parent matrix,
      // which record by record fails at.
      for (std::uint32_t i = 0; i < count; ++i)
        if (links.HasData(i) && links.longs[i] > records) return false;
    }
    const int from = static_cast<int>(record - batchFirst_), to = from + static_cast<int>(count);
    for (int w = from / 64; w * 64 < to; ++w) {
      const int lo = std::max(from, w * 64) - w * 64, hi = std::min(to, w * 64 + 64) - w * 64;  // bits lo .. hi - 1
      std::uint64_t bits = need[w] >> lo;
      if (hi - lo < 64) bits &= (std::uint64_t{1} << (hi - lo)) - 1;
      for (bits <<= lo; bits; bits &= bits - 1) {
        const int bit = std::countr_zero(bits);
        const std::uint32_t i = static_cast<std::uint32_t>(w * 64 + bit - from);
        const LONG parent = links.HasData(i) ? links.longs[i] : 0;  // no link: as a link to no record
        words[w] |= std::uint64_t{hitOf(parent)} << bit;
      }
    }
    record += static_cast<LONG>(count);
  }
  std::copy(words, words + kMaskWords, out);
  return true;
}

// One operation that leaves a truth, every lane of the batch, as a mask:
// the fast forms above where they serve, else false.
bool CFormulaEngine::MaskLeaf(const KeyCode& key, const Instr& in, std::uint64_t* out) {
  switch (in.op) {
    case Op::kLoadCompare:
    case Op::kRange:
      return MaskCompare(in, out);
    case Op::kSetTest:
      return MaskSetTest(in, out);
    case Op::kNested:
      if (in.flags & formula_detail::kFeeds) return false;
      if (in.flags & formula_detail::kBackLink) return MaskParentSetTest(key, in, out);
      if (!FetchVectorPath(key, in, batchSel_[0].data(), batchCount_, batchScratch_.data(), batchBytes_.data()))
        return false;
      std::fill(batchBytes_.begin() + batchCount_, batchBytes_.end(), std::uint8_t{0});
      PackTruths(batchBytes_.data(), kMaskWords, out);
      return true;
    default:
      return false;
  }
}

// The truth of the value that the operation at `pc` leaves, every lane of
// the batch, into MaskAt(pc): "&", "|" and "^" a word at a time over their
// operands' masks, a test in one of the fast forms, anything else the
// ordinary way over every lane and then its truth. Every operation is
// evaluated for every record, as record by record evaluates both operands
// of "&" and "|", so a failure is met exactly where it is met there (and
// the batch is then evaluated again record by record).
void CFormulaEngine::MaskOf(const KeyCode& key, std::size_t pc) {
  const formula_detail::CodeVector& code = key.vectors[0];
  std::uint64_t* const out = MaskAt(pc);
  if (IsMaskNode(code, valueStart_, pc)) {
    const Op op = code[pc].op;
    const std::size_t right = pc - 1;
    const std::uint64_t* const r = MaskAt(right);
    if (op == Op::kNot) {
      MaskOf(key, right);
      for (int w = 0; w < kMaskWords; ++w) out[w] = ~r[w];
      return;
    }
    const std::size_t left = static_cast<std::size_t>(valueStart_[right]) - 1;
    MaskOf(key, left);
    const std::uint64_t* const l = MaskAt(left);
    // The right operand only for the lanes whose result it decides, where
    // it is skipped in a conditional's branch too (skipAt_): a path to a
    // set test of the card whose links and cells cannot fail for the lanes
    // left out (Skippable), so that leaving them out hides nothing record
    // by record would meet.
    if (skipAt_[right] == static_cast<int>(pc) && code[right].op == Op::kNested &&
        (code[right].flags & formula_detail::kBackLink)) {
      const bool isAnd = op == Op::kAnd;
      std::uint64_t need[kMaskWords];
      int needed = 0;
      for (int w = 0; w < kMaskWords; ++w) {
        const int from = w * 64;
        const std::uint64_t valid = batchCount_ >= from + 64 ? ~std::uint64_t{0}
                                    : batchCount_ <= from    ? 0
                                                             : (std::uint64_t{1} << (batchCount_ - from)) - 1;
        need[w] = (isAnd ? l[w] : ~l[w]) & valid;
        needed += need[w] != 0;
      }
      if (needed < kMaskWords && MaskParentSetTestFor(key, code[right], need, MaskAt(right))) {
        const std::uint64_t* const r = MaskAt(right);
        if (isAnd)
          for (int w = 0; w < kMaskWords; ++w) out[w] = l[w] & r[w];
        else
          for (int w = 0; w < kMaskWords; ++w) out[w] = l[w] | r[w];
        return;
      }
    }
    MaskOf(key, right);
    if (op == Op::kAnd)
      for (int w = 0; w < kMaskWords; ++w) out[w] = l[w] & r[w];
    else
      for (int w = 0; w < kMaskWords; ++w) out[w] = l[w] | r[w];
    return;
  }
  const std::size_t start = static_cast<std::size_t>(valueStart_[pc]);
  if (start == pc && MaskLeaf(key, code[pc], out)) return;
  if (code[pc].op >= Op::kGt && code[pc].op <= Op::kNe && !KeepsRight(code[pc]) && code[start].op == Op::kNested &&
      start + 2 <= pc) {
    // A card's value (or a function of it) compared with a cell of the
    // record ("@15.17 = @1"): the lanes where it holds, as bits.
    const Instr* call = code[start + 1].op == Op::kCall && code[start + 1].a == 1 ? &code[start + 1] : nullptr;
    const std::size_t load = start + 1 + (call ? 1 : 0);
    if (load + 1 == pc && code[load].op == Op::kLoad) {
      if (ParentCompareTruths(key, code[start], call, code[load], code[pc].op, batchBytes_.data())) {
        std::fill(batchBytes_.begin() + batchCount_, batchBytes_.end(), std::uint8_t{0});
        PackTruths(batchBytes_.data(), kMaskWords, out);
        return;
      }
      std::vector<std::uint16_t>& both = batchSel_[1];
      BatchSplit split;
      split.yes = both.data();
      split.no = both.data() + kBatch;
      if (CompareParentWithLoad(key, code[start], call, code[load], code[pc].op, batchSel_[0].data(), batchCount_,
                                BatchColumn(0), &split)) {
        std::fill(out, out + kMaskWords, 0);
        for (int k = 0; k < split.ny; ++k) out[split.yes[k] / 64] |= std::uint64_t{1} << (split.yes[k] % 64);
        return;
      }
    }
  }
  batchTop_ = 0;
  BatchRange(key, start, pc + 1, batchSel_[0].data(), batchCount_, 0);
  if (batchTop_ != 1) NotInBatch();
  batchTop_ = 0;
  const Value* const values = BatchColumn(0);
  std::uint8_t* const bytes = batchBytes_.data();
  for (int lane = 0; lane < batchCount_; ++lane) bytes[lane] = Truth(values[lane]);
  std::fill(bytes + batchCount_, bytes + kBatch, std::uint8_t{0});
  PackTruths(bytes, kMaskWords, out);
}

// Records first .. first + count - 1: the main vector's value of each lands
// in lane column 0, or, where the formula is a conditional, its truth in
// batchTruth_ (batchTruthReady_).
// The parts of the list functions over the path through `link` to `load`
// for the lanes of this batch (none known at first).
CFormulaEngine::ListLanes& CFormulaEngine::LanesOf(FormulaVariable* link, FormulaVariable* load) {
  for (std::size_t i = 0; i < listLanesUsed_; ++i)
    if (listLanes_[i].link == link && listLanes_[i].load == load) return listLanes_[i];
  if (listLanesUsed_ == listLanes_.size()) {
    ListLanes& fresh = listLanes_.emplace_back();
    fresh.count.resize(kBatch);
    fresh.withData.resize(kBatch);
    fresh.least.resize(kBatch);
    fresh.most.resize(kBatch);
    fresh.first.resize(kBatch);
    fresh.last.resize(kBatch);
    fresh.sum.resize(kBatch);
  }
  ListLanes& lanes = listLanes_[listLanesUsed_++];
  lanes.link = link;
  lanes.load = load;
  std::fill(std::begin(lanes.known), std::end(lanes.known), 0);
  return lanes;
}

void CFormulaEngine::EvaluateBatch(const KeyCode& key, LONG first, int count) {
  BeginRecord();
  batchFirst_ = first;
  batchCount_ = count;
  listLanesUsed_ = 0;
  batchTop_ = 0;
  batchLinkVar_ = nullptr;
  batchTruthReady_ = false;
  std::fill(batchTruth_.begin(), batchTruth_.end(), 0);
  if (maskRun_) {
    // A combination of truths: its mask is the truth of each lane.
    const std::size_t last = key.vectors[0].size() - 1;
    MaskOf(key, last);
    const std::uint64_t* const mask = MaskAt(last);
    for (int w = 0; w < kMaskWords; ++w) {
      const int from = w * 64;
      const std::uint64_t valid = count >= from + 64 ? ~std::uint64_t{0}
                                  : count <= from    ? 0
                                                     : (std::uint64_t{1} << (count - from)) - 1;
      batchTruth_[static_cast<std::size_t>(w)] = mask[w] & valid;
    }
    batchTruthReady_ = true;
    batchTop_ = 1;
    return;
  }
  if (FusedListConditional(key)) {
    batchTruthReady_ = true;
    batchTop_ = 1;
    return;
  }
  // Every lane: batchSel_[0] holds 0 .. kBatch - 1 (PrepareBatch).
  BatchRange(key, 0, key.vectors[0].size(), batchSel_[0].data(), count, 0);
  if (batchTop_ != 1) NotInBatch();
}

}  // namespace tessel
