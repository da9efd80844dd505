// The stack machine: evaluates one code vector for one record, and the
// nested expressions over the linked records of vector and back-link
// variables.
//
// The stack is an engine-owned array that keeps its size between records;
// texts read from cells are copied into a pool of strings that keep their
// capacity. In steady state a record costs no heap allocation. Every
// operation checks that its operands are there: a wrong count is
// KS_E_FORMULA_EVAL, never a read outside the stack.

#include <algorithm>

#include "com/com_error.h"
#include "formula_engine.h"
#include "formula_values.h"
#include "ks_interfaces/ks_results.h"

namespace tessel {

using formula_detail::Op;
using formula_detail::Truth;
using formula_detail::ValueKind;

void CFormulaEngine::GrowStack() { stack_.resize(stack_.size() < 64 ? 64 : stack_.size() * 2); }

void CFormulaEngine::BeginRecord() {
  top_ = 0;
  textPoolUsed_ = 0;
}

void CFormulaEngine::PushCellValue(const FormulaCell& cell, std::uint32_t index) {
  switch (cell.kind) {
    case FormulaCell::kLong:
      if (!cell.longs) COM_THROW(E_POINTER);
      Push(Value::Real(cell.longs[index]));
      return;
    case FormulaCell::kDouble:
      if (!cell.doubles) COM_THROW(E_POINTER);
      Push(Value::Real(cell.doubles[index]));
      return;
    case FormulaCell::kDate:
      if (!cell.doubles) COM_THROW(E_POINTER);
      Push(Value::Date(cell.doubles[index]));
      return;
    case FormulaCell::kString: {
      if (textPoolUsed_ == textPool_.size()) textPool_.emplace_back();
      std::u16string& s = textPool_[textPoolUsed_++];
      s.assign(cell.text);
      Push(Value::Text(s.data(), static_cast<std::uint32_t>(s.size())));
      return;
    }
  }
  COM_THROW(KS_E_BAD_TYPE);
}

// A reference without a set: the record's value (a long as a real), or for a
// multi-valued variable every value of the cell; no data for no record or an
// empty cell.
void CFormulaEngine::LoadVariable(const Instr& in, LONG record, bool multi) {
  if (record < 1) {
    Push(Value::Empty());
    return;
  }
  FormulaCell cell;
  HRESULT hr = in.var->ReadCell(record, &cell);
  if (FAILED(hr)) COM_THROW(hr);
  if (cell.count == 0) {
    Push(Value::Empty());
    return;
  }
  if (cell.kind == FormulaCell::kString) {
    if (cell.count != 1) COM_THROW(KS_E_FORMULA_EVAL);
    PushCellValue(cell, 0);
    return;
  }
  if (!multi) {
    if (cell.count != 1) COM_THROW(KS_E_FORMULA_EVAL);
    // The usual single number or date, pushed directly.
    if (cell.kind == FormulaCell::kLong && cell.longs) {
      Push(Value::Real(cell.longs[0]));
      return;
    }
    if (cell.kind == FormulaCell::kDouble && cell.doubles) {
      Push(Value::Real(cell.doubles[0]));
      return;
    }
    PushCellValue(cell, 0);
    return;
  }
  for (std::uint32_t i = 0; i < cell.count; ++i) PushCellValue(cell, i);
}

// A reference with a set: "#" matches no record and a cell without data,
// every other member a value of the cell.
bool CFormulaEngine::TestSet(const Instr& in, LONG record) {
  const formula_detail::ValueSet& set = sets_[in.a];
  if (record < 1) return set.noData;
  FormulaCell cell;
  HRESULT hr = in.var->ReadCell(record, &cell);
  if (FAILED(hr)) COM_THROW(hr);
  if (cell.count == 0) return set.noData;
  const bool cellReal = cell.kind == FormulaCell::kDouble || cell.kind == FormulaCell::kDate;
  const bool setReal = set.kind == FormulaCell::kDouble || set.kind == FormulaCell::kDate;
  if (cell.kind != set.kind && !(cellReal && setReal)) COM_THROW(KS_E_BAD_TYPE);
  if (cell.kind != FormulaCell::kString && !(cell.longs || cell.doubles)) COM_THROW(E_POINTER);
  return set.MatchesAny(cell);
}

// A path through a vector or back-link variable (formula_references.cpp). The
// nested vector runs in the vector matrix (or the parent matrix) for each
// linked record, in the cell's order; linked records of a vector variable
// outside the vector matrix's current records are skipped.
//   - Feeding a list function: every value of every linked record stays.
//   - Otherwise each linked record leaves exactly one value. A value that is
//     neither boolean nor empty stays. Booleans and empty values are
//     combined: any-of (the first stays, a later true replaces it, the loop
//     stops at the first true), or all-of for a test for no data (the first
//     stays, a later false or empty replaces it, the loop stops there).
//   - Without a record or linked records the nested vector runs once for no
//     record (for a new sub-record's back link: for its parent record), and
//     every value it leaves stays.
//   - When every linked record was skipped: no data.
void CFormulaEngine::EvaluateNested(const KeyCode& key, const Instr& in, LONG record, int depth) {
  const std::size_t start = top_;
  const bool backLink = in.flags & formula_detail::kBackLink;
  const bool feeds = in.flags & formula_detail::kFeeds;

  // The usual path to the parent: a back link with one record or none, read
  // without the list of linked records. It ends as the general loop below
  // ends for one linked record.
  LONG parent = 0;
  if (backLink && record >= 1 && ReadBackLink(in, record, &parent)) {
    NestedFromParent(key, in, parent, depth);
    return;
  }

  if (static_cast<std::size_t>(depth) >= linkScratch_.size()) linkScratch_.resize(depth + 1);
  // Indexed each time: evaluating a deeper path may grow linkScratch_.
  linkScratch_[depth].clear();
  const LONG* links = nullptr;  // the cell's own records, or null: linkScratch_[depth]
  std::size_t linkCount = 0;
  if (record >= 1) {
    FormulaCell cell;
    HRESULT hr = in.var->ReadCell(record, &cell);
    if (FAILED(hr)) COM_THROW(hr);
    if (cell.count) {
      if (cell.kind != FormulaCell::kLong) COM_THROW(KS_E_BAD_TYPE);
      if (!cell.longs) COM_THROW(E_POINTER);
      // The cell stays valid until the link variable is read again: a body
      // of one set test or load of another variable never reads it, any
      // other body may (a path back through it), so its records are copied.
      const formula_detail::CodeVector& body = key.vectors[in.a];
      const bool direct = body.size() == 1 && body[0].var != in.var &&
                          (body[0].op == Op::kSetTest || body[0].op == Op::kLoad || body[0].op == Op::kLoadMulti);
      if (direct) {
        links = cell.longs;
        linkCount = cell.count;
      } else {
        linkScratch_[depth].assign(cell.longs, cell.longs + cell.count);
        linkCount = cell.count;
      }
    }
  }

  if (linkCount == 0) {
    LONG target = 0;
    if (record < 1 && conditionBackLink_ && in.var == conditionBackLink_) target = conditionParent_;
    EvaluateVector(key, in.a, target, depth + 1);
    if (top_ == start) Push(Value::Empty());
    return;
  }

  const bool allOf = in.flags & formula_detail::kAllOf;
  FormulaMatrix* const vectorMatrix = nestedMatrices_[in.b];
  std::size_t combined = SIZE_MAX;
  for (std::size_t k = 0; k < linkCount; ++k) {
    const LONG linked = links ? links[k] : linkScratch_[depth][k];
    if (!backLink && !vectorMatrix->IsRecordInCurrent(linked)) continue;
    const std::size_t before = top_;
    EvaluateVector(key, in.a, linked, depth + 1);
    if (feeds) continue;
    if (top_ != before + 1) COM_THROW(KS_E_FORMULA_EVAL);
    const Value v = stack_[before];
    if (v.kind != ValueKind::kBool && v.kind != ValueKind::kEmpty) continue;
    const bool isTrue = v.kind == ValueKind::kBool && v.flag;
    const bool stop = allOf ? !isTrue : isTrue;
    if (combined == SIZE_MAX) {
      combined = before;
    } else {
      if (stop) stack_[combined] = v;
      --top_;
    }
    if (stop) break;
  }
  if (top_ == start) Push(Value::Empty());
}

// The rest of a path through a back link once its cell was read: the parent
// record it points to, or kNoLink for an empty cell.
void CFormulaEngine::NestedFromParent(const KeyCode& key, const Instr& in, LONG parent, int depth) {
  const std::size_t start = top_;
  if (parent == kNoLink) {
    EvaluateVector(key, in.a, 0, depth + 1);
  } else {
    if (in.slot >= 0 && parent >= 1)
      EvaluateParent(key, in, parent, depth + 1);
    else
      EvaluateVector(key, in.a, parent, depth + 1);
    if (!(in.flags & formula_detail::kFeeds) && top_ != start + 1) COM_THROW(KS_E_FORMULA_EVAL);
  }
  if (top_ == start) Push(Value::Empty());
}

// The record a back-link cell points to (kNoLink for an empty cell); false
// when the cell holds more than one record. The cell read last is not read
// again for the same record (a formula going to the parent twice).
bool CFormulaEngine::ReadBackLink(const Instr& in, LONG record, LONG* parent) {
  if (in.var != lastLinkVar_ || record != lastLinkRecord_) {
    FormulaCell cell;
    HRESULT hr = in.var->ReadCell(record, &cell);
    if (FAILED(hr)) COM_THROW(hr);
    if (cell.count > 1) return false;
    LONG link = kNoLink;
    if (cell.count == 1) {
      if (cell.kind != FormulaCell::kLong) COM_THROW(KS_E_BAD_TYPE);
      if (!cell.longs) COM_THROW(E_POINTER);
      link = cell.longs[0];
    }
    lastLinkVar_ = in.var;
    lastLinkRecord_ = record;
    lastLink_ = link;
  }
  *parent = lastLink_;
  return true;
}

// The nested vector of a path through a back link, for the parent record:
// what it leaves depends on that record alone, so the values of the last
// parent are replayed for its next child. Texts point into the per-record
// pool and are never kept.
void CFormulaEngine::EvaluateParent(const KeyCode& key, const Instr& in, LONG parent, int depth) {
  formula_detail::ParentCache& cache = parentCaches_[in.slot];
  if (cache.parent == parent) {
    for (const Value& v : cache.values) Push(v);
    return;
  }
  cache.parent = 0;
  const std::size_t before = top_;
  EvaluateVector(key, in.a, parent, depth);
  for (std::size_t i = before; i < top_; ++i)
    if (stack_[i].kind == ValueKind::kText) return;
  cache.values.assign(stack_.begin() + before, stack_.begin() + top_);
  cache.parent = parent;
}

// A nested vector for one record. The commonest ones, one set test or one
// load ("@7.2{1}", "@15.17"), run without the interpreter loop, exactly as it
// would run them.
void CFormulaEngine::EvaluateVector(const KeyCode& key, int vector, LONG record, int depth) {
  const formula_detail::CodeVector& code = key.vectors[vector];
  if (code.size() == 1) {
    const Instr& only = code[0];
    switch (only.op) {
      case Op::kSetTest:
        Push(Value::Bool(TestSet(only, record)));
        return;
      case Op::kLoad:
        LoadVariable(only, record, false);
        return;
      case Op::kLoadMulti:
        LoadVariable(only, record, true);
        return;
      default:
        break;
    }
  }
  Evaluate(key, vector, record, depth);
}

void CFormulaEngine::ForgetCaches() {
  for (formula_detail::ParentCache& cache : parentCaches_) cache.parent = 0;
  lastLinkVar_ = nullptr;
}

// A comparison of the two values on top of the stack; a chain keeps the
// right operand for the next comparison (never an equality).
inline void CFormulaEngine::Compare(Op op, bool keepRight) {
  Value* const top = stack_.data() + top_;
  top[-2] = Value::Bool(formula_detail::CompareTwo(op, top[-2], top[-1]));
  if (!keepRight || op == Op::kEq || op == Op::kNe) --top_;
}

void CFormulaEngine::Evaluate(const KeyCode& key, int vector, LONG record, int depth, std::size_t first,
                              std::size_t last) {
  const formula_detail::CodeVector& code = key.vectors[vector];
  const Instr* const begin = code.data();  // jump targets count from here
  const Instr* const end = begin + std::min(last, code.size());
  const std::size_t base = top_;
  auto need = [&](std::size_t n) {
    if (top_ - base < n) COM_THROW(KS_E_FORMULA_EVAL);
  };

  for (const Instr* ip = begin + first; ip < end;) {
    const Instr& in = *ip++;
    switch (in.op) {
      case Op::kConst:
        Push(constants_[in.a]);
        break;
      case Op::kLoad:
        LoadVariable(in, record, false);
        break;
      case Op::kLoadMulti:
        LoadVariable(in, record, true);
        break;
      case Op::kSetTest:
        Push(Value::Bool(TestSet(in, record)));
        break;
      case Op::kNested:
        EvaluateNested(key, in, record, depth);
        break;

      case Op::kAdd:
      case Op::kSub:
      case Op::kMul:
      case Op::kDiv:
        need(2);
        stack_[top_ - 2] = formula_detail::Arithmetic(in.op, stack_[top_ - 2], stack_[top_ - 1]);
        --top_;
        break;
      case Op::kNeg: {
        need(1);
        Value& v = stack_[top_ - 1];
        if (v.kind == ValueKind::kReal) v.number = -v.number;
        break;
      }
      case Op::kAnd: {
        need(2);
        stack_[top_ - 2] = Value::Bool(Truth(stack_[top_ - 2]) && Truth(stack_[top_ - 1]));
        --top_;
        break;
      }
      case Op::kOr: {
        need(2);
        stack_[top_ - 2] = Value::Bool(Truth(stack_[top_ - 2]) || Truth(stack_[top_ - 1]));
        --top_;
        break;
      }
      case Op::kNot: {
        need(1);
        stack_[top_ - 1] = Value::Bool(!Truth(stack_[top_ - 1]));
        break;
      }

      case Op::kGt:
      case Op::kGe:
      case Op::kLt:
      case Op::kLe:
      case Op::kEq:
      case Op::kNe:
        need(2);
        Compare(in.op, in.flags & formula_detail::kKeepRight);
        break;
      case Op::kLoadCompare:
        LoadVariable(in, record, false);
        Push(constants_[in.a]);
        Compare(in.cmp, false);
        break;
      case Op::kRange:
        Push(constants_[in.a]);
        LoadVariable(in, record, false);
        Compare(in.cmp, true);
        Push(constants_[in.b]);
        Compare(in.cmp2, false);
        stack_[top_ - 2] = Value::Bool(Truth(stack_[top_ - 2]) && Truth(stack_[top_ - 1]));
        --top_;
        break;

      case Op::kJumpIfFalse:
        need(1);
        if (!Truth(stack_[--top_])) ip = begin + in.a;
        break;
      case Op::kJump:
        ip = begin + in.a;
        break;

      case Op::kMark:
        marks_[in.a] = top_;
        break;
      case Op::kReduce:
        if (marks_[in.a] < base) COM_THROW(KS_E_FORMULA_EVAL);
        Reduce(in);
        break;
      case Op::kCall:
        need(static_cast<std::size_t>(in.a));
        CallFunction(in);
        break;
      case Op::kSample:
        Push(record < 1 ? Value::Empty() : Value::Bool(InSample(in, record)));
        break;
    }
  }
}

}  // namespace tessel
