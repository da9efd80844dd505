// CFormulaEngine: the formula language of the data server. It compiles a
// formula text against a matrix (lexer, parser with its type and multi-value
// checks) into postfix code (formula_program.h) and executes that code
// record by record on a value stack: for every record of a matrix (computed
// variables, dictionary value formulas, contexts) or for one record
// (conditions).
//
// Usage: build one engine per use on the stack, call one entry point, ask
// CollectVariables when needed, destroy it. The engine works through the host
// interface of formula_host.h only.
//
// Results of the entry points
//   S_OK on success. KS_S_EMPTY_ARGUMENT where the formula is empty or ";"
//   (nothing compiled). Compile failures: KS_E_FORMULA_WORD (a word that is
//   no keyword), KS_E_FORMULA_SYNTAX (grammar, types, multi-valued operands,
//   text left over after a complete formula), KS_S_NOT_FOUND (a reference to
//   a code the matrix does not hold), KS_E_RECURSION, and the conversion
//   codes of number and date literals (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW).
//   Run failures: KS_E_FORMULA_EVAL (a wrong number of values or a wrong
//   result type, a date out of range), KS_E_NOT_MULTI, KS_E_ABORTED,
//   KS_E_NO_PARENT, the host's codes, the conversion codes. E_OUTOFMEMORY
//   when memory runs out; E_UNEXPECTED for any other internal failure.
//
// Threading: none; one engine is used by one thread for one call.
#pragma once

#include <cstdint>
#include <cstddef>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "formula_host.h"
#include "formula_program.h"

namespace tessel {

// The type of a compiled formula, for CFormulaEngine::CompileFormula.
enum class FormulaType : std::uint8_t { kNone, kNumber, kBoolean, kDate, kText };

// A value produced by CFormulaEngine::EvaluateRecord. The text stays valid
// until the engine is used again.
struct FormulaResult {
  enum Kind : std::uint8_t { kEmpty, kBool, kReal, kDate, kText };
  Kind kind = kEmpty;
  bool boolean = false;
  double number = 0;
  std::u16string text;
};

// Every one of a variable's records' cells at once (records of them, from the
// first): true where the variable hands them as one column of numbers with
// their flags, false where it does not (the caller then goes record by
// record); a failed read is thrown.
bool ReadWholeColumn(FormulaVariable* var, LONG records, FormulaColumn* cells);

class CFormulaEngine {
 public:
  CFormulaEngine();
  virtual ~CFormulaEngine();
  CFormulaEngine(const CFormulaEngine&) = delete;
  CFormulaEngine& operator=(const CFormulaEngine&) = delete;

  // Computed variable: compiles the formulas of every dictionary value (key =
  // value code, empty and ";" skipped) or, without a dictionary, the
  // variable's own formula (key 0), against the variable's matrix, checking
  // that no reference makes the variable depend on itself; with `run`
  // evaluates every record and stores the results (ClearData / AddData).
  // KS_E_NULL_POINTER without variable, KS_E_NO_PARENT without matrix.
  HRESULT CompileVariable(FormulaVariable* variable, bool run);
  // One dictionary value's formula of a dictionary variable, under the value
  // code; with `run` adds the code to every record where the formula holds
  // and removes it where it does not. KS_S_EMPTY_ARGUMENT for a code <= 0 or
  // an empty or ";" formula, KS_S_NOT_FOUND for a code not in the dictionary.
  HRESULT CompileValue(FormulaVariable* variable, LONG code, bool run);
  // IKSMatrix::IsFormulaTrue: compiles `formula` against `matrix` and
  // evaluates it for `record`; *result is 1 when true, 0 otherwise (set to 0
  // first). A record outside 1..record count stands for a new sub-record of
  // `parentRecord` of the parent matrix: the matrix must be a vector matrix
  // (else KS_E_BAD_INDEX) with a link variable (else KS_E_BROKEN_LINK), the
  // parent record must exist (else KS_E_BAD_INDEX); paths through the matrix's
  // back link then read the parent record, everything else has no data.
  // KS_E_NULL_POINTER without matrix or result; KS_S_EMPTY_ARGUMENT for an
  // empty or ";" formula; KS_E_FORMULA_SYNTAX when the formula is not a
  // condition; KS_E_FORMULA_EVAL unless the value is a boolean.
  HRESULT EvaluateCondition(FormulaMatrix* matrix, LONG record, LONG parentRecord, std::u16string_view formula,
                            LONG* result);
  // Context: compiles the context's formula against `matrix`; with `run`
  // evaluates every record (no data counts as false, any other value that is
  // not a boolean as true) and hands the bits to the context only after the
  // whole run succeeded. KS_E_NULL_POINTER without matrix or context;
  // KS_S_EMPTY_ARGUMENT for an empty or ";" formula.
  HRESULT CalculateContext(FormulaMatrix* matrix, FormulaContext* context, bool run);
  // Appends, without duplicates, every variable that the compiled code reads
  // (variables of other matrices and link variables of paths included).
  void CollectVariables(std::vector<FormulaVariable*>* variables) const;

  // Diagnostics and tests: compile `formula` against `matrix` under key 0
  // (`computed`: the variable the recursion check protects, or null) and
  // report its type; then EvaluateRecord evaluates it for one record (record 0
  // or less: no record) and gives its value.
  HRESULT CompileFormula(FormulaMatrix* matrix, FormulaVariable* computed, std::u16string_view formula,
                         FormulaType* type);
  HRESULT EvaluateRecord(LONG record, FormulaResult* result);

  // Seeds the generator of rand samples (by default: the time in seconds).
  void SeedRandom(std::uint64_t seed) { random_.seed(seed); }

 private:
  using Value = formula_detail::Value;
  using ExprType = formula_detail::ExprType;
  using Instr = formula_detail::Instr;
  using KeyCode = formula_detail::KeyCode;
  using Op = formula_detail::Op;

  enum class Purpose : std::uint8_t { kComputed, kValue, kContext, kCondition };

  // What the parser knows of a parsed subexpression.
  struct ExprInfo {
    ExprType type = ExprType::kNone;
    bool multi = false;
    int constInstr = -1;  // the index of its only operation when it is one constant
    int loadInstr = -1;   // the index of its only operation when it is one single-valued load
  };

  // --- compiling (formula_lexer.cpp, formula_parser.cpp, formula_references.cpp)
  static bool IsEmptyFormula(std::u16string_view text);
  void ClearCode();
  void SetSource(std::u16string_view text);
  void Parse();
  bool NextChar();
  void NextToken();
  double ReadNumber();
  std::u16string ReadText();
  DATE ReadDate();
  DATE ReadToday();
  Value ReadLiteral();
  ExprInfo ParseComparison();
  ExprInfo ParseComparisonOperand(int op, const ExprInfo& left);
  int ReadComparisonOperator();
  ExprInfo ParseSum();
  ExprInfo ParseProduct();
  ExprInfo ParsePrimary();
  ExprInfo ParseBracketed();
  ExprInfo ParseConditional();
  ExprInfo ParseFunction();
  ExprInfo ParseVariable();
  ExprInfo ParseNested(FormulaVariable* link, bool backLink);
  int ParseValueSet(FormulaVariable* variable);
  LONG ReadCode();
  int Emit(Op op, std::int32_t a = 0, std::int32_t b = 0, FormulaVariable* var = nullptr, std::uint8_t flags = 0);
  int AddConstant(const Value& v);
  int AddTextConstant(std::u16string text);
  void TextConstantToDate(const ExprInfo& info);
  formula_detail::CodeVector& Code() { return curKey_->vectors[curVector_]; }
  [[noreturn]] static void Syntax();
  // Brackets, "^", calls, conditionals and paths nest; a text nested deeper
  // than any real formula is refused before it can exhaust the machine stack
  // (the evaluator recurses only along paths, so it is bounded too).
  struct DepthGuard {
    static constexpr int kMaxDepth = 200;
    explicit DepthGuard(CFormulaEngine* e) : engine(e) {
      if (++engine->depth_ > kMaxDepth) Syntax();
    }
    ~DepthGuard() { --engine->depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    CFormulaEngine* engine;
  };

  // --- evaluating (formula_evaluator.cpp, formula_functions.cpp)
  // Code [first, last) of a vector (by default all of it) for one record.
  void Evaluate(const KeyCode& key, int vector, LONG record, int depth, std::size_t first = 0,
                std::size_t last = SIZE_MAX);
  void EvaluateNested(const KeyCode& key, const Instr& in, LONG record, int depth);
  void EvaluateVector(const KeyCode& key, int vector, LONG record, int depth);
  void LoadVariable(const Instr& in, LONG record, bool multi);
  void PushCellValue(const FormulaCell& cell, std::uint32_t index);
  bool TestSet(const Instr& in, LONG record);
  void CallFunction(const Instr& in);
  void Reduce(const Instr& in);
  bool InSample(const Instr& in, LONG record);
  void DrawSample(formula_detail::Sample& sample);
  void Compare(Op op, bool keepRight);
  void FuseComparison(const ExprInfo& left, const ExprInfo& middle, const ExprInfo& right, bool chained);
  void Push(const Value& v) {
    if (top_ == stack_.size()) GrowStack();
    stack_[top_++] = v;
  }
  void GrowStack();
  void BeginRecord();
  void ForgetCaches();
  bool ReadBackLink(const Instr& in, LONG record, LONG* parent);
  void NestedFromParent(const KeyCode& key, const Instr& in, LONG parent, int depth);
  void EvaluateParent(const KeyCode& key, const Instr& in, LONG parent, int depth);

  // --- evaluating a batch of records a column at a time (formula_batch.cpp)
  // Records of one batch: independent of the progress steps (every 100
  // records), which a batch gives after its last record.
  static constexpr int kBatch = 1024;
  bool PrepareBatch(const KeyCode& key);
  int BatchDepth(const formula_detail::CodeVector& code, std::size_t begin, std::size_t end, int depth,
                 std::vector<int>* starts);
  void EvaluateBatch(const KeyCode& key, LONG first, int count);
  void BatchRange(const KeyCode& key, std::size_t begin, std::size_t end, const std::uint16_t* sel, int n,
                  int level);
  formula_detail::Value* BatchColumn(int slot) { return batchStack_.data() + static_cast<std::size_t>(slot) * kBatch; }
  void FetchValues(const Instr& in, const std::uint16_t* sel, int n, formula_detail::Value* out);
  bool CompareLongs(const Instr& in, const FormulaColumn& column, LONG base, const std::uint16_t* sel, int* k, int n,
                    LONG endLane, double a, double b, bool empty, formula_detail::Value* out);
  // The lanes of a conditional's condition, split between its branches.
  struct BatchSplit {
    std::uint16_t* yes = nullptr;
    std::uint16_t* no = nullptr;
    int ny = 0, nn = 0;
  };
  std::size_t BatchBranches(const KeyCode& key, std::size_t jump, const BatchSplit& split, int level);
  bool ElseWithoutLanes(const KeyCode& key, std::size_t jump, int level);
  void CompareWithLoad(const Instr& in, Op op, const std::uint16_t* sel, int n, formula_detail::Value* left,
                       BatchSplit* split);
  void FetchCompare(const Instr& in, const std::uint16_t* sel, int n, formula_detail::Value* out);
  void FetchSetTest(const Instr& in, const std::uint16_t* sel, int n, formula_detail::Value* out);
  bool FetchNested(const KeyCode& key, const Instr& in, const std::uint16_t* sel, int n, formula_detail::Value* out,
                   const Instr* call);
  bool CompareParentWithLoad(const KeyCode& key, const Instr& path, const Instr* call, const Instr& load, Op op,
                             const std::uint16_t* sel, int n, formula_detail::Value* out, BatchSplit* split);
  bool ParentCompareTruths(const KeyCode& key, const Instr& path, const Instr* call, const Instr& load, Op op,
                           std::uint8_t* bytes);
  // The value a path through the back link to one load gives for `parent`
  // (with `call`, the function's value of it).
  formula_detail::Value ParentValue(const FormulaColumn& cells, LONG records, LONG parent, const Instr* call);
  struct ParentRun;
  // Every parent's value for a path with a function (CardValues).
  struct CardTable {
    std::vector<std::uint8_t> state;  // by parent record
    std::vector<double> numbers;
    std::vector<LONG> longs;  // the numbers as longs, when every one is a whole long (integral)
    // With integral: the longs with no data as kNoKey (entry 0 too), for
    // "=" and "^=" without a branch per record.
    std::vector<std::int64_t> keys;
    bool integral = true;
    bool anyFails = false;  // some state is kCardFails
  };
  const CardTable& CardValues(const Instr& path, const Instr* call, const FormulaColumn& cells, LONG records);
  std::shared_ptr<const CardTable> MakeCardTable(const Instr* call, const FormulaColumn& cells, LONG records);
  bool FetchParentCells(const KeyCode& key, const Instr& in, const std::uint16_t* sel, int* k, int n,
                        formula_detail::Value* out, const Instr* call);
  void FetchListCall(const KeyCode& key, std::size_t mark, std::size_t reduce, const std::uint16_t* sel, int n,
                     formula_detail::Value* out);
  // The links over `in` of the batch's selected records and the loaded
  // column of the whole vector matrix, for the list functions over a path.
  bool ReadListPath(const Instr& in, const Instr& load, const std::uint16_t* sel, int n, FormulaLinks* links,
                    LONG* records, FormulaColumn* cells);
  bool FetchListPath(const KeyCode& key, const Instr& nested, const Instr& reduce, const std::uint16_t* sel, int n,
                     formula_detail::Value* out);
  // A context "if Min(P) >= c then Max(P) <= d" (either list function
  // least or greatest, any comparison with a number) over one path to one
  // load of longs: both functions' values taken in one pass per record,
  // straight to the truth bits of the batch. False, with nothing done, where
  // that does not serve.
  bool FusedListConditional(const KeyCode& key);
  // A list function over a path whose body is a load under set tests of the
  // linked record (formula_batch_conditional.cpp).
  bool FetchConditionalListPath(const KeyCode& key, const Instr& nested, const Instr& reduce,
                                const std::uint16_t* sel, int n, formula_detail::Value* out);

 public:
  // The parts of every list function over one path for the lanes of a
  // batch (by lane), when two list functions of the formula run over it.
  struct ListLanes {
    FormulaVariable* link = nullptr;
    FormulaVariable* load = nullptr;
    std::uint64_t known[kBatch / 64] = {};
    std::vector<std::uint32_t> count, withData;
    std::vector<double> least, most, first, last, sum;
  };

 private:
  ListLanes& LanesOf(FormulaVariable* link, FormulaVariable* load);
  // With `truths`, the truth of each lane as its byte there (0 or 1; no
  // data false), nothing into `out`.
  bool FetchVectorPath(const KeyCode& key, const Instr& in, const std::uint16_t* sel, int n,
                       formula_detail::Value* out, std::uint8_t* truths = nullptr);
  // A set test of every record of a vector matrix, as bits by record (bit r
  // of the words is record r), for one run (SetMatches).
  struct SetTable {
    const Instr* test = nullptr;
    LONG records = 0;
    const std::uint8_t* flags = nullptr;  // the cells it was taken from
    const LONG* longs = nullptr;
    const double* doubles = nullptr;
    std::vector<std::uint64_t> match;  // the record matches
    std::vector<std::uint64_t> fails;  // the test fails for the record
    bool anyFails = false;
  };
  const SetTable& SetMatches(const Instr& test, const FormulaColumn& cells, LONG records);
  // The condition of a list path's body over every record of its vector
  // matrix (FetchConditionalListPath), combined from the tables of its set
  // tests, for one run.
  struct ConditionTable {
    const Instr* condition = nullptr;  // the body's kJumpIfFalse
    LONG records = 0;
    std::vector<const SetTable*> parts;  // the tests' tables it was combined from
    std::vector<std::uint64_t> holds;
    std::vector<std::uint64_t> fails;
    bool anyFails = false;  // some bit of fails is set
  };
  bool Skippable(const KeyCode& key, const Instr& in, const std::uint16_t* skipped, int count);
  void LoadBatchLinks(FormulaVariable* link);
  // A formula whose value is a combination of truths ("&", "|", "^" over
  // tests and comparisons), or one test, runs as bit masks: 64 lanes a word,
  // each operation on whole words, each test written as bits.
  static constexpr int kMaskWords = kBatch / 64;
  std::uint64_t* MaskAt(std::size_t pc) { return batchMasks_.data() + pc * kMaskWords; }
  void MaskOf(const KeyCode& key, std::size_t pc);
  bool MaskLeaf(const KeyCode& key, const Instr& in, std::uint64_t* out);
  bool MaskCompare(const Instr& in, std::uint64_t* out);
  bool MaskSetTest(const Instr& in, std::uint64_t* out);
  bool MaskParentSetTest(const KeyCode& key, const Instr& in, std::uint64_t* out);
  // The same for the lanes of `need` alone, where leaving the others out
  // cannot hide a failure (the right operand of "&" or "|").
  bool MaskParentSetTestFor(const KeyCode& key, const Instr& in, const std::uint64_t* need, std::uint64_t* out);
  int KeptLinksWithin(FormulaVariable* link, LONG records);

  // --- running (formula_run.cpp)
  void Run();
  LONG RunComputedBatches(const std::vector<std::pair<LONG, const KeyCode*>>& keys, LONG n, FormulaProgress* progress,
                          LONG* hundreds);
  Value EvaluateKey(const KeyCode& key, LONG record);
  void StoreResults(LONG record);
  void StoreSelectResults(LONG record);
  void StoreValueResult(LONG record, const Value& v);
  void StoreComputedResult(LONG record, const Value& v);
  bool StoreBatchNumbers(LONG first, int count);
  void Step(FormulaProgress* progress);
  HRESULT CompileKey(LONG key, std::u16string_view text);

  // Source and lexer state.
  std::string src_;     // the formula in code page 1251, up to its first NUL
  std::size_t pos_ = 0;  // index of the next byte
  char ch_ = ' ';        // the current character
  int token_ = FT_END;
  int tokenValue_ = 0;   // keyword index of FT_FUNCTION
  bool realEnd_ = true;  // FT_END stands for the end of the text (not a stray byte)

  // Parser state.
  FormulaMatrix* matrix_ = nullptr;     // references "@" resolve here
  FormulaVariable* compiled_ = nullptr;  // protected by the recursion check
  LONG key_ = 0;
  KeyCode* curKey_ = nullptr;
  int curVector_ = 0;
  int lastNested_ = -1;  // index of the last operation of the current vector when it is a kNested
  int depth_ = 0;        // nesting of primaries and paths being parsed
  ExprType resultType_ = ExprType::kNone;

  // The code store and its pools.
  std::map<LONG, KeyCode> code_;
  std::vector<Value> constants_;
  std::deque<std::u16string> constantTexts_;  // stable addresses
  std::vector<formula_detail::ValueSet> sets_;
  std::vector<formula_detail::Sample> samples_;
  std::vector<FormulaMatrix*> nestedMatrices_;  // the matrix of each path (kNested's b)
  std::vector<std::size_t> marks_;  // stack heights of kMark, one slot per list-function call
  std::vector<formula_detail::ParentCache> parentCaches_;  // one per path through a back link

  // Evaluation state.
  std::vector<Value> stack_;
  std::size_t top_ = 0;
  std::deque<std::u16string> textPool_;  // texts read from cells during one record
  std::size_t textPoolUsed_ = 0;
  std::vector<std::vector<LONG>> linkScratch_;  // linked records, one list per nesting depth
  std::mt19937_64 random_;
  // The last back-link cell read: a formula that goes to the parent twice
  // ("if Year(@15.21) = @1 then @15.20{1}") reads the link once per record.
  static constexpr LONG kNoLink = -0x7fffffff - 1;
  FormulaVariable* lastLinkVar_ = nullptr;
  LONG lastLinkRecord_ = 0;
  LONG lastLink_ = kNoLink;

  // Batch state: the stack of lane columns (kBatch values each), its depth,
  // the record of lane 0, the lane selections of each branch level, and for
  // the operand of an "&" that may be skipped its first instruction.
  std::vector<Value> batchStack_;
  int batchTop_ = 0;
  LONG batchFirst_ = 0;
  std::vector<std::vector<std::uint16_t>> batchSel_;
  std::vector<int> skipAt_;  // per instruction of the main vector: the kAnd it is the right operand of, or -1
  std::vector<Value> batchScratch_;
  int batchCount_ = 0;
  std::vector<LONG> batchLinks_;  // the parents of the lanes through batchLinkVar_ (kNoLink: none)
  FormulaVariable* batchLinkVar_ = nullptr;
  int batchLinksKnown_ = 0;  // lanes 0 .. batchLinksKnown_ - 1 of batchLinks_
  std::vector<std::uint64_t> batchTruth_;  // the truth of each lane, one bit each, when batchTruthReady_
  bool batchTruthReady_ = false;
  std::vector<std::pair<const Instr*, std::shared_ptr<const CardTable>>> cardTables_;  // of the current run (by path)
  std::deque<SetTable> setTables_;     // of the current run (stable addresses)
  std::deque<ConditionTable> conditionTables_;  // of the current run, from setTables_
  bool maskRun_ = false;               // the main vector runs as bit masks
  // The run needs each lane's value, not only its truth (a computed
  // variable's run): no truths of a whole conditional, and bit masks only
  // where every lane's value is a boolean.
  bool batchValues_ = false;
  std::vector<int> valueStart_;        // per instruction: where the value it leaves begins
  std::vector<std::uint64_t> batchMasks_;  // kMaskWords per instruction of the main vector
  std::vector<std::uint8_t> batchBytes_;   // a truth per lane (0 or 1), packed into a mask
  std::vector<char> listShared_;           // per instruction: a path that two list functions run over
  std::deque<ListLanes> listLanes_;        // of the current batch (stable addresses)
  std::size_t listLanesUsed_ = 0;

  // Run state.
  Purpose purpose_ = Purpose::kComputed;
  FormulaMatrix* runMatrix_ = nullptr;
  FormulaVariable* variable_ = nullptr;
  FormulaContext* context_ = nullptr;
  LONG variableType_ = 0;
  std::vector<std::pair<LONG, Value>> keyResults_;
  std::vector<LONG> storeLongs_;  // one record's result as longs (FormulaVariable::StoreLongs)
  std::vector<std::uint32_t> resultBits_;
  FormulaVariable* conditionBackLink_ = nullptr;  // new sub-record: paths through it read...
  LONG conditionParent_ = 0;                      // ...this record of the parent matrix
};

}  // namespace tessel
