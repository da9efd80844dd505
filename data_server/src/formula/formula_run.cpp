// The entry points of CFormulaEngine and the run over all records of a
// matrix: compile, evaluate every key for every record, store the results
// as context bits or as the data of a computed variable, with thinned
// progress events and the abort test.

#include <algorithm>
#include <cmath>
#include <ctime>

#include "com/com_error.h"
#include "formula_engine.h"
#include "formula_values.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"

namespace tessel {

using formula_detail::Truth;
using formula_detail::ValueKind;

CFormulaEngine::CFormulaEngine() {
  random_.seed(static_cast<std::uint64_t>(std::time(nullptr)));
  stack_.resize(64);
}

CFormulaEngine::~CFormulaEngine() = default;

void CFormulaEngine::ClearCode() {
  code_.clear();
  constants_.clear();
  constantTexts_.clear();
  sets_.clear();
  samples_.clear();
  nestedMatrices_.clear();
  parentCaches_.clear();
  lastLinkVar_ = nullptr;
  marks_.clear();
  curKey_ = nullptr;
  resultType_ = ExprType::kNone;
  conditionBackLink_ = nullptr;
  conditionParent_ = 0;
}

HRESULT CFormulaEngine::CompileKey(LONG key, std::u16string_view text) {
  key_ = key;
  SetSource(text);
  Parse();
  return S_OK;
}

HRESULT CFormulaEngine::CompileVariable(FormulaVariable* variable, bool run) {
  return ComMethodEdge([&]() -> HRESULT {
    if (!variable) return KS_E_NULL_POINTER;
    FormulaMatrix* matrix = variable->Matrix();
    if (!matrix) return KS_E_NO_PARENT;
    ClearCode();
    purpose_ = Purpose::kComputed;
    runMatrix_ = matrix;
    variable_ = variable;
    compiled_ = variable;
    std::vector<FormulaValueFormula> values;
    HRESULT hr = variable->GetValueFormulas(&values);
    if (FAILED(hr)) return hr;
    if (!values.empty()) {
      for (const FormulaValueFormula& value : values) {
        if (IsEmptyFormula(value.formula)) continue;
        matrix_ = matrix;
        CompileKey(value.code, value.formula);
      }
    } else {
      std::u16string formula = variable->Formula();
      if (!IsEmptyFormula(formula)) {
        matrix_ = matrix;
        CompileKey(0, formula);
      }
    }
    if (run) Run();
    return S_OK;
  });
}

HRESULT CFormulaEngine::CompileValue(FormulaVariable* variable, LONG code, bool run) {
  return ComMethodEdge([&]() -> HRESULT {
    if (!variable) return KS_E_NULL_POINTER;
    if (code <= 0) return KS_S_EMPTY_ARGUMENT;
    std::vector<FormulaValueFormula> values;
    HRESULT hr = variable->GetValueFormulas(&values);
    if (FAILED(hr)) return hr;
    auto it = std::find_if(values.begin(), values.end(), [&](const FormulaValueFormula& v) { return v.code == code; });
    if (it == values.end()) return KS_S_NOT_FOUND;
    if (IsEmptyFormula(it->formula)) return KS_S_EMPTY_ARGUMENT;
    FormulaMatrix* matrix = variable->Matrix();
    if (!matrix) return KS_E_NO_PARENT;
    ClearCode();
    purpose_ = Purpose::kValue;
    matrix_ = runMatrix_ = matrix;
    variable_ = variable;
    compiled_ = variable;
    CompileKey(code, it->formula);
    if (run) Run();
    return S_OK;
  });
}

HRESULT CFormulaEngine::EvaluateCondition(FormulaMatrix* matrix, LONG record, LONG parentRecord,
                                          std::u16string_view formula, LONG* result) {
  if (result) *result = 0;
  if (!matrix || !result) return KS_E_NULL_POINTER;
  return ComMethodEdge([&]() -> HRESULT {
    ClearCode();
    purpose_ = Purpose::kCondition;
    if (record < 1 || record > matrix->RecordCount()) {
      // A new sub-record of parentRecord: only paths through the back link
      // have data, read in the parent record.
      if (!(matrix->Flags() & MF_VECTOR)) return KS_E_BAD_INDEX;
      FormulaVariable* link = matrix->LinkVariable();
      if (!link) return KS_E_BROKEN_LINK;
      FormulaMatrix* parent = link->Matrix();
      if (!parent || parentRecord < 1 || parentRecord > parent->RecordCount()) return KS_E_BAD_INDEX;
      record = 0;
      conditionParent_ = parentRecord;
      conditionBackLink_ = matrix->BackLinkVariable();
    }
    if (IsEmptyFormula(formula)) return KS_S_EMPTY_ARGUMENT;
    matrix_ = runMatrix_ = matrix;
    variable_ = nullptr;
    compiled_ = nullptr;
    CompileKey(0, formula);
    if (resultType_ != ExprType::kBoolean) return KS_E_FORMULA_SYNTAX;
    ForgetCaches();
    BeginRecord();
    Value v = EvaluateKey(code_[0], record);
    if (v.kind != ValueKind::kBool) return KS_E_FORMULA_EVAL;
    *result = v.flag ? 1 : 0;
    return S_OK;
  });
}

HRESULT CFormulaEngine::CalculateContext(FormulaMatrix* matrix, FormulaContext* context, bool run) {
  if (!matrix || !context) return KS_E_NULL_POINTER;
  return ComMethodEdge([&]() -> HRESULT {
    std::u16string formula = context->Formula();
    if (IsEmptyFormula(formula)) return KS_S_EMPTY_ARGUMENT;
    ClearCode();
    purpose_ = Purpose::kContext;
    matrix_ = runMatrix_ = matrix;
    variable_ = nullptr;
    compiled_ = nullptr;
    context_ = context;
    CompileKey(0, formula);
    if (run) {
      resultBits_.assign(context->BitWords(), 0);
      Run();
      context->StoreBits(resultBits_);  // only after the whole run
    }
    return S_OK;
  });
}

void CFormulaEngine::CollectVariables(std::vector<FormulaVariable*>* variables) const {
  if (!variables) return;
  for (const auto& [key, code] : code_)
    for (const formula_detail::CodeVector& vector : code.vectors)
      for (const Instr& in : vector) {
        if (in.op != Op::kLoad && in.op != Op::kLoadMulti && in.op != Op::kSetTest && in.op != Op::kNested &&
            in.op != Op::kLoadCompare && in.op != Op::kRange)
          continue;
        if (std::find(variables->begin(), variables->end(), in.var) == variables->end())
          variables->push_back(in.var);
      }
}

HRESULT CFormulaEngine::CompileFormula(FormulaMatrix* matrix, FormulaVariable* computed, std::u16string_view formula,
                                       FormulaType* type) {
  if (type) *type = FormulaType::kNone;
  if (!matrix) return KS_E_NULL_POINTER;
  return ComMethodEdge([&]() -> HRESULT {
    ClearCode();
    if (IsEmptyFormula(formula)) return KS_S_EMPTY_ARGUMENT;
    purpose_ = Purpose::kCondition;
    matrix_ = runMatrix_ = matrix;
    variable_ = nullptr;
    compiled_ = computed;
    CompileKey(0, formula);
    if (type) *type = static_cast<FormulaType>(resultType_);
    return S_OK;
  });
}

HRESULT CFormulaEngine::EvaluateRecord(LONG record, FormulaResult* result) {
  if (!result) return KS_E_NULL_POINTER;
  *result = FormulaResult();
  auto it = code_.find(0);
  if (it == code_.end()) return KS_S_EMPTY_ARGUMENT;
  return ComMethodEdge([&]() -> HRESULT {
    ForgetCaches();  // the data may have changed since the last call
    BeginRecord();
    Value v = EvaluateKey(it->second, record);
    switch (v.kind) {
      case ValueKind::kEmpty:
        break;
      case ValueKind::kBool:
        result->kind = FormulaResult::kBool;
        result->boolean = v.flag;
        break;
      case ValueKind::kReal:
        result->kind = FormulaResult::kReal;
        result->number = v.number;
        break;
      case ValueKind::kDate:
        result->kind = FormulaResult::kDate;
        result->number = v.number;
        break;
      case ValueKind::kText:
        result->kind = FormulaResult::kText;
        result->text.assign(v.View());
        break;
    }
    return S_OK;
  });
}

// One key's main vector for one record: exactly one value must remain.
formula_detail::Value CFormulaEngine::EvaluateKey(const KeyCode& key, LONG record) {
  top_ = 0;
  Evaluate(key, 0, record, 0);
  if (top_ != 1) COM_THROW(KS_E_FORMULA_EVAL);
  return stack_[0];
}

void CFormulaEngine::Step(FormulaProgress* progress) {
  progress->StepOver();
  if (progress->AbortRequested()) {
    progress->ClearAbort();
    COM_THROW(KS_E_ABORTED);
  }
}

// Every record of the matrix (whatever its current contexts), every key in
// ascending order. Below 100 records one StepOver per record; from 100 on
// one after records 100, 200, ... and one at the end, so that the StepOver
// events add up to the announced StepsCount.
void CFormulaEngine::Run() {
  FormulaMatrix* matrix = runMatrix_;
  const LONG n = matrix->RecordCount();
  FormulaProgress* progress = matrix->Progress();
  if (!progress) COM_THROW(KS_E_NO_PARENT);
  progress->ClearAbort();
  progress->ProcessFlag(purpose_ == Purpose::kContext ? PF_CALC_CONTEXT : PF_CALC_FUNCTION);
  progress->StepsCount(n < 100 ? n : n / 100 + 1);
  if (variable_) variableType_ = variable_->Type();
  ForgetCaches();

  std::vector<std::pair<LONG, const KeyCode*>> keys;
  for (const auto& [key, code] : code_) keys.emplace_back(key, &code);
  // A context has one key and only sets bits: no list of key results.
  const KeyCode* const contextKey = purpose_ == Purpose::kContext && keys.size() == 1 ? keys[0].second : nullptr;
  LONG hundreds = 0;
  // A context whose formula the batch takes runs a batch at a time (below
  // 100 records one record a batch), then the progress steps of the batch's
  // records, so that the events are those of a run record by record; a
  // batch that fails is evaluated again record by record with its steps
  // between the records.
  if (contextKey && PrepareBatch(*contextKey)) {
    for (LONG i = 1; i <= n;) {
      const LONG batchEnd = n < 100 ? i : std::min<LONG>(n, i + kBatch - 1);
      const int count = static_cast<int>(batchEnd - i + 1);
      bool done = true;
      try {
        EvaluateBatch(*contextKey, i, count);
      } catch (const _com_error&) {
        done = false;  // evaluated again record by record below
      }
      if (done) {
        std::uint32_t* const bits = resultBits_.data();
        const std::size_t words = resultBits_.size();
        const std::size_t firstBit = static_cast<std::size_t>(i) - 1;
        if (batchTruthReady_ && firstBit % 32 == 0) {
          // The truth bits of the lanes, a word at a time: lane L is bit
          // firstBit + L (the batches of a run from 100 records on start
          // at records 1, 1 + kBatch, ...).
          for (std::size_t w = 0; w < batchTruth_.size(); ++w) {
            const std::size_t at = firstBit / 32 + 2 * w;
            if (at < words) bits[at] |= static_cast<std::uint32_t>(batchTruth_[w]);
            if (at + 1 < words) bits[at + 1] |= static_cast<std::uint32_t>(batchTruth_[w] >> 32);
          }
        } else if (batchTruthReady_) {
          // The truth bits of the lanes: only the true ones are visited.
          for (std::size_t w = 0; w < batchTruth_.size(); ++w) {
            for (std::uint64_t set = batchTruth_[w]; set; set &= set - 1) {
              const std::size_t bit = firstBit + w * 64 + static_cast<std::size_t>(__builtin_ctzll(set));
              if (bit / 32 < words) bits[bit / 32] |= std::uint32_t{1} << (bit % 32);
            }
          }
        } else {
          const Value* const lanes = BatchColumn(0);
          for (int lane = 0; lane < count; ++lane) {
            if (!Truth(lanes[lane])) continue;
            const std::size_t bit = firstBit + static_cast<std::size_t>(lane);
            if (bit / 32 < words) bits[bit / 32] |= std::uint32_t{1} << (bit % 32);
          }
        }
        if (n < 100) {
          Step(progress);
        } else {
          for (; hundreds < batchEnd / 100; ++hundreds) Step(progress);
        }
      } else {
        for (LONG r = i; r <= batchEnd; ++r) {
          const std::size_t bit = static_cast<std::size_t>(r) - 1;
          BeginRecord();
          if (Truth(EvaluateKey(*contextKey, r)) && bit / 32 < resultBits_.size())
            resultBits_[bit / 32] |= std::uint32_t{1} << (bit % 32);
          if (n < 100) {
            Step(progress);
          } else if (r / 100 != hundreds) {
            hundreds = r / 100;
            Step(progress);
          }
        }
      }
      i = batchEnd + 1;
    }
    if (n >= 100) Step(progress);
    cardTables_.clear();  // they hold for this run only
    setTables_.clear();
    conditionTables_.clear();
    return;
  }
  // A computed variable whose formulas the batch takes has them evaluated
  // a key at a time over every record first; the records whose results
  // came are then stored (with the progress steps and the abort test
  // between them, as below), and the rest go on record by record.
  LONG from = 1;
  if (purpose_ == Purpose::kComputed && !contextKey && !keys.empty())
    from = RunComputedBatches(keys, n, progress, &hundreds);
  for (LONG i = from; i <= n; ++i) {
    BeginRecord();
    if (contextKey) {
      const std::size_t bit = static_cast<std::size_t>(i) - 1;
      if (Truth(EvaluateKey(*contextKey, i)) && bit / 32 < resultBits_.size())
        resultBits_[bit / 32] |= std::uint32_t{1} << (bit % 32);
    } else {
      keyResults_.clear();
      for (const auto& [key, code] : keys) keyResults_.emplace_back(key, EvaluateKey(*code, i));
      StoreResults(i);
    }
    if (n < 100) {
      Step(progress);
    } else if (i / 100 != hundreds) {
      hundreds = i / 100;
      Step(progress);
    }
  }
  if (n >= 100) Step(progress);
}

// The batch part of a computed variable's run: the records stored as the
// run stores them, their values evaluated a batch of records at a time (a
// dictionary variable: every value's formula over every record first, a
// formula the batch does not take record by record). Returns the first
// record left to the run (n + 1 when all were stored): the first record of
// the first batch that failed or that the batch does not take, 1 when the
// formula does not suit a batch at all. Evaluating reads data only, so the
// records left are evaluated again, record by record, which gives their
// exact values or the failure of the first record that fails.
LONG CFormulaEngine::RunComputedBatches(const std::vector<std::pair<LONG, const KeyCode*>>& keys, LONG n,
                                        FormulaProgress* progress, LONG* hundreds) {
  if (n < 100) return 1;
  const bool select = (variableType_ & VT_SELECT) != 0;
  if (!select && keys.size() != 1) return 1;
  // The batch's caches hold for this run only; the lanes' values are wanted.
  struct Finish {
    CFormulaEngine* e;
    ~Finish() {
      e->batchValues_ = false;
      e->ForgetCaches();
      e->cardTables_.clear();
      e->setTables_.clear();
      e->conditionTables_.clear();
    }
  } finish{this};
  batchValues_ = true;
  auto stored = [&](LONG record) {
    if (record / 100 != *hundreds) {
      *hundreds = record / 100;
      Step(progress);
    }
  };

  if (!select) {
    // One key: each batch's records are stored as soon as it is evaluated.
    const KeyCode& code = *keys[0].second;
    if (!PrepareBatch(code)) return 1;
    for (LONG i = 1; i <= n; i += kBatch) {
      const int count = static_cast<int>(std::min<LONG>(n - i + 1, kBatch));
      try {
        EvaluateBatch(code, i, count);
      } catch (const _com_error&) {
        return i;
      }
      const Value* const lanes = BatchColumn(0);
      if (!batchTruthReady_)
        for (int lane = 0; lane < count; ++lane)
          if (lanes[lane].kind == ValueKind::kText) return i;  // its text lives in the engine's pools
      if (StoreBatchNumbers(i, count)) {
        for (int lane = 0; lane < count; ++lane) stored(i + lane);
        continue;
      }
      for (int lane = 0; lane < count; ++lane) {
        const LONG record = i + lane;
        keyResults_.clear();
        if (batchTruthReady_) {
          const bool t = (batchTruth_[static_cast<std::size_t>(lane) / 64] >> (lane % 64)) & 1;
          keyResults_.emplace_back(keys[0].first, t ? Value::Bool(true) : Value::Empty());
        } else {
          keyResults_.emplace_back(keys[0].first, lanes[lane]);
        }
        StoreResults(record);
        stored(record);
      }
    }
    return n + 1;
  }

  // A dictionary variable: each key over every record first (the batch's
  // tables of a key hold for the whole run), its truths kept as bits: the
  // value holds, or the formula gave a value that is neither a boolean nor
  // no data (which fails when stored).
  const std::size_t words = (static_cast<std::size_t>(n) + 63) / 64;
  std::vector<std::vector<std::uint64_t>> holds(keys.size()), odd(keys.size());
  LONG stop = n + 1;  // the first record the batches did not give
  auto note = [&](std::size_t k, LONG record, const Value& v) {
    if (v.kind == ValueKind::kEmpty) return;
    const std::size_t w = static_cast<std::size_t>(record - 1) / 64;
    const std::uint64_t bit = std::uint64_t{1} << ((record - 1) % 64);
    if (v.kind == ValueKind::kBool) {
      if (v.flag) holds[k][w] |= bit;
      return;
    }
    if (odd[k].empty()) odd[k].assign(words, 0);
    odd[k][w] |= bit;
  };
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const KeyCode& code = *keys[k].second;
    holds[k].assign(words, 0);
    if (!PrepareBatch(code)) {
      // A formula the batch does not take: this key record by record, up
      // to the first record where it fails.
      for (LONG i = 1; i < stop; ++i) {
        BeginRecord();
        try {
          note(k, i, EvaluateKey(code, i));
        } catch (const _com_error&) {
          stop = i;
          break;
        }
      }
      continue;
    }
    for (LONG i = 1; i < stop; i += kBatch) {
      const int count = static_cast<int>(std::min<LONG>(stop - i, kBatch));
      try {
        EvaluateBatch(code, i, count);
      } catch (const _com_error&) {
        stop = i;
        break;
      }
      // Batches start at records 1, 1 + kBatch, ...: on a word of bits.
      std::uint64_t* const h = holds[k].data() + static_cast<std::size_t>(i - 1) / 64;
      if (batchTruthReady_) {
        for (int w = 0; w * 64 < count; ++w) {
          const int left = count - w * 64;
          const std::uint64_t valid = left >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << left) - 1;
          h[w] = batchTruth_[static_cast<std::size_t>(w)] & valid;
        }
        continue;
      }
      const Value* const lanes = BatchColumn(0);
      for (int lane = 0; lane < count; ++lane) note(k, i + lane, lanes[lane]);
    }
  }
  // The records given, stored as the run stores them: the codes that hold
  // in one write (StoreSelectResults does the same from key results).
  const bool multi = (variableType_ & VT_MULTI_DATA) != 0;
  // Record i's codes that hold into storeLongs_; false where a formula gave
  // a value that is neither a boolean nor no data.
  auto codesOf = [&](LONG i) {
    const std::size_t w = static_cast<std::size_t>(i - 1) / 64;
    const std::uint64_t bit = std::uint64_t{1} << ((i - 1) % 64);
    storeLongs_.clear();
    bool whole = true;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (!odd[k].empty() && (odd[k][w] & bit)) whole = false;
      if (holds[k][w] & bit) storeLongs_.push_back(keys[k].first);
    }
    return whole;
  };
  auto storeOne = [&](LONG i) {
    const bool whole = codesOf(i);
    HRESULT hr = S_FALSE;
    if (whole && (storeLongs_.size() <= 1 || multi))
      hr = variable_->StoreLongs(i, storeLongs_.data(), static_cast<std::uint32_t>(storeLongs_.size()));
    if (FAILED(hr)) COM_THROW(hr);
    if (hr != S_OK) {
      const std::size_t w = static_cast<std::size_t>(i - 1) / 64;
      const std::uint64_t bit = std::uint64_t{1} << ((i - 1) % 64);
      keyResults_.clear();
      for (std::size_t k = 0; k < keys.size(); ++k) {
        const bool isOdd = !odd[k].empty() && (odd[k][w] & bit);
        keyResults_.emplace_back(keys[k].first, isOdd ? Value::Real(0) : Value::Bool((holds[k][w] & bit) != 0));
      }
      StoreResults(i);
    }
    stored(i);
  };
  // Consecutive records whose codes go in one write each are written a run
  // at a time where the variable takes them so (else one by one, as
  // above); a record with a value that is not a truth, or with several
  // codes where the variable holds one, goes on its own, in its place.
  constexpr LONG kCodeRun = 4096;
  std::vector<std::uint32_t> starts;  // per record of the run: where its codes begin
  std::vector<LONG> codes;
  LONG runFirst = 1;
  auto flush = [&](LONG end) {  // records runFirst .. end - 1
    if (end > runFirst) {
      starts.push_back(static_cast<std::uint32_t>(codes.size()));
      const HRESULT hr = variable_->StoreCodes(runFirst, static_cast<std::uint32_t>(end - runFirst), starts.data(),
                                               codes.data());
      if (FAILED(hr)) COM_THROW(hr);
      for (LONG r = runFirst; r < end; ++r) {
        if (hr == S_OK)
          stored(r);
        else
          storeOne(r);
      }
    }
    starts.clear();
    codes.clear();
    runFirst = end;
  };
  for (LONG i = 1; i < stop; ++i) {
    if (codesOf(i) && (storeLongs_.size() <= 1 || multi)) {
      starts.push_back(static_cast<std::uint32_t>(codes.size()));
      codes.insert(codes.end(), storeLongs_.begin(), storeLongs_.end());
      if (i + 1 - runFirst >= kCodeRun) flush(i + 1);
      continue;
    }
    flush(i);
    storeOne(i);
    runFirst = i + 1;
  }
  flush(stop);
  return stop;
}

// The batch's results (records first .. first + count - 1) in one write
// where every one is a number, a truth or no data and the variable takes
// them so: as StoreComputedResult stores them one by one (true is 1, false
// and no data leave no value). False, with nothing stored, otherwise.
bool CFormulaEngine::StoreBatchNumbers(LONG first, int count) {
  std::uint8_t has[kBatch];
  double numbers[kBatch];
  if (batchTruthReady_) {
    for (int lane = 0; lane < count; ++lane) {
      has[lane] = static_cast<std::uint8_t>((batchTruth_[static_cast<std::size_t>(lane) / 64] >> (lane % 64)) & 1);
      numbers[lane] = 1;
    }
  } else {
    const Value* const lanes = BatchColumn(0);
    for (int lane = 0; lane < count; ++lane) {
      const Value& v = lanes[lane];
      switch (v.kind) {
        case ValueKind::kEmpty:
          has[lane] = 0;
          numbers[lane] = 0;
          break;
        case ValueKind::kBool:
          has[lane] = v.flag ? 1 : 0;
          numbers[lane] = 1;
          break;
        case ValueKind::kReal:
          has[lane] = 1;
          numbers[lane] = v.number;
          break;
        default:
          return false;
      }
    }
  }
  const HRESULT hr = variable_->StoreNumbers(first, static_cast<std::uint32_t>(count), has, numbers);
  if (FAILED(hr)) COM_THROW(hr);
  return hr == S_OK;
}

void CFormulaEngine::StoreResults(LONG record) {
  switch (purpose_) {
    case Purpose::kContext: {
      const std::size_t bit = static_cast<std::size_t>(record) - 1;
      if (!keyResults_.empty() && Truth(keyResults_[0].second) && bit / 32 < resultBits_.size())
        resultBits_[bit / 32] |= std::uint32_t{1} << (bit % 32);
      return;
    }
    case Purpose::kValue:
      if (!keyResults_.empty()) StoreValueResult(record, keyResults_[0].second);
      return;
    case Purpose::kComputed:
      if (variableType_ & VT_SELECT)
        StoreSelectResults(record);
      else
        StoreComputedResult(record, keyResults_.empty() ? Value::Empty() : keyResults_[0].second);
      return;
    case Purpose::kCondition:
      return;
  }
}

namespace {

// The truth of a dictionary value's formula: no data is false; anything but
// a boolean is an error.
bool ValueFormulaTruth(const formula_detail::Value& v) {
  if (v.kind == ValueKind::kEmpty) return false;
  if (v.kind != ValueKind::kBool) COM_THROW(KS_E_FORMULA_EVAL);
  return v.flag;
}

void Check(HRESULT hr) {
  if (FAILED(hr)) COM_THROW(hr);
}

}  // namespace

// A computed dictionary variable: the record takes every code whose formula
// holds (one at most without VT_MULTI_DATA).
void CFormulaEngine::StoreSelectResults(LONG record) {
  // The codes that hold, in one write, unless storing them one by one
  // fails somewhere (the failure then comes from the same step as ever).
  storeLongs_.clear();
  bool whole = true;
  for (const auto& [code, v] : keyResults_) {
    if (v.kind == ValueKind::kEmpty || (v.kind == ValueKind::kBool && !v.flag)) continue;
    if (v.kind != ValueKind::kBool) {
      whole = false;
      break;
    }
    storeLongs_.push_back(code);
  }
  if (whole && (storeLongs_.size() <= 1 || (variableType_ & VT_MULTI_DATA))) {
    const HRESULT hr =
        variable_->StoreLongs(record, storeLongs_.data(), static_cast<std::uint32_t>(storeLongs_.size()));
    Check(hr);
    if (hr == S_OK) return;
  }
  Check(variable_->ClearData(record));
  int trues = 0;
  for (const auto& [code, v] : keyResults_) {
    if (!ValueFormulaTruth(v)) continue;
    if (++trues > 1 && !(variableType_ & VT_MULTI_DATA)) COM_THROW(KS_E_NOT_MULTI);
    FormulaValue value;
    value.kind = FormulaValue::kLong;
    value.code = code;
    Check(variable_->AddData(record, value));
  }
}

// One dictionary value's formula: add the code where it holds, remove it
// where it does not.
void CFormulaEngine::StoreValueResult(LONG record, const Value& v) {
  const LONG code = keyResults_[0].first;
  const bool holds = ValueFormulaTruth(v);
  FormulaCell cell;
  Check(variable_->ReadCell(record, &cell));
  bool present = false;
  if (cell.kind == FormulaCell::kLong && cell.longs)
    present = std::find(cell.longs, cell.longs + cell.count, code) != cell.longs + cell.count;
  if (holds && !present) {
    if (cell.count > 0 && !(variableType_ & VT_MULTI_DATA)) COM_THROW(KS_E_NOT_MULTI);
    FormulaValue value;
    value.kind = FormulaValue::kLong;
    value.code = code;
    Check(variable_->AddData(record, value));
  } else if (!holds && present) {
    Check(variable_->RemoveCode(record, code));
  }
}

// Any other computed variable: true becomes 1, false and no data empty the
// cell; a multi-valued cell is emptied before its new value goes in.
void CFormulaEngine::StoreComputedResult(LONG record, const Value& v) {
  // No data, or a whole number (or true) into a variable of longs: one
  // write.
  if (v.kind == ValueKind::kEmpty || (v.kind == ValueKind::kBool && !v.flag)) {
    const HRESULT hr = variable_->StoreLongs(record, nullptr, 0);
    Check(hr);
    if (hr == S_OK) return;
  } else if ((v.kind == ValueKind::kBool && v.flag) ||
             (v.kind == ValueKind::kReal && v.number == std::trunc(v.number) && v.number >= -2147483648.0 &&
              v.number <= 2147483647.0)) {
    const LONG n = v.kind == ValueKind::kBool ? 1 : static_cast<LONG>(v.number);
    const HRESULT hr = variable_->StoreLongs(record, &n, 1);
    Check(hr);
    if (hr == S_OK) return;
  }
  FormulaValue value;
  switch (v.kind) {
    case ValueKind::kEmpty:
      Check(variable_->ClearData(record));
      return;
    case ValueKind::kBool:
      if (!v.flag) {
        Check(variable_->ClearData(record));
        return;
      }
      value.kind = FormulaValue::kLong;
      value.code = 1;
      break;
    case ValueKind::kReal:
      value.kind = FormulaValue::kReal;
      value.number = v.number;
      break;
    case ValueKind::kDate:
      value.kind = FormulaValue::kDate;
      value.number = v.number;
      break;
    case ValueKind::kText:
      value.kind = FormulaValue::kText;
      value.text = v.View();
      break;
  }
  if (variableType_ & VT_MULTI_DATA) Check(variable_->ClearData(record));
  Check(variable_->AddData(record, value));
}

}  // namespace tessel
