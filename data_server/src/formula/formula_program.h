// The compiled form of formulas and the values the evaluator works with.
//
// A formula compiles to postfix code: one main code vector per key (key 0
// for a variable's own formula, a context or a condition; the value code for
// a dictionary value's formula) plus one code vector for every nested
// expression over a vector or parent matrix. Operations are flat records with
// everything resolved at compile time: jump targets are instruction indices,
// constants and value sets are pre-converted into pools, variables are plain
// pointers. The evaluator therefore allocates nothing per record.
//
// Operations and their stack effect (l, r: left and right operand):
//
// | op            | fields                         | takes      | leaves                          |
// |---------------|--------------------------------|------------|---------------------------------|
// | kConst        | a: constant index              | -          | the constant                    |
// | kLoad         | var                            | -          | the cell's value (or no data)   |
// | kLoadMulti    | var                            | -          | every value of the cell (>= 1)  |
// | kSetTest      | var, a: set index              | -          | boolean                         |
// | kNested       | var: link, a: vector, b: matrix| -          | >= 1 values                     |
// | kAdd..kDiv    |                                | l, r       | real or no data                 |
// | kNeg          |                                | v          | -v                              |
// | kAnd, kOr     |                                | l, r       | boolean                         |
// | kNot          |                                | v          | boolean                         |
// | kGt..kNe      | flags kKeepRight: chained      | l, r       | boolean (and r again if chained)|
// | kJumpIfFalse  | a: target                      | condition  | -                               |
// | kJump         | a: target                      | -          | -                               |
// | kMark         | a: mark slot                   | -          | - (remembers the stack height)  |
// | kReduce       | a: mark slot, b: keyword       | all since the mark | one value               |
// | kCall         | a: argument count, b: keyword  | 1 or 2     | one value                       |
// | kSample       | a: sample index                | -          | boolean or no data              |
// | kLoadCompare  | var, a: constant, cmp          | -          | boolean: (cell cmp constant)    |
// | kRange        | var, a, b: constants, cmp, cmp2| -          | boolean: (a cmp cell cmp2 b)    |
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "com/types.h"
#include "formula_host.h"

namespace tessel {

// Token kinds of the lexer.
enum FORMULA_TOKEN : int {
  FT_END = 0,
  FT_PLUS = 1,
  FT_MINUS = 2,
  FT_MUL = 3,
  FT_DIV = 4,
  FT_AND = 5,
  FT_OR = 6,
  FT_NOT = 7,
  FT_GT = 8,
  FT_GE = 9,
  FT_LT = 10,
  FT_LE = 11,
  FT_EQ = 12,
  FT_NE = 13,
  FT_LPAREN = 14,
  FT_RPAREN = 15,
  FT_LBRACKET = 16,
  FT_RBRACKET = 17,
  FT_LBRACE = 18,
  FT_RBRACE = 19,
  FT_DOT = 20,
  FT_COMMA = 21,
  FT_STRING = 22,
  FT_NO_DATA = 23,
  FT_NUMBER = 24,
  FT_VARIABLE = 25,
  FT_FUNCTION = 26,
  FT_CONSTANT = 27,
  FT_E = 28,
  FT_IN_SAMPLE = 29,
  FT_IF = 30,
  FT_THEN = 31,
  FT_ELSE = 32,
  FT_NESTED = 33,
};

// The keywords, by their index in the keyword table (the search order).
enum FormulaKeyword : int {
  KW_DT = 0,
  KW_IF,
  KW_THEN,
  KW_ELSE,
  KW_MIN,
  KW_MAX,
  KW_MID,
  KW_SUM,
  KW_RAND,
  KW_POW,
  KW_SQRT,
  KW_DAY,
  KW_MONTH,
  KW_YEAR,
  KW_WEEKDAY,
  KW_LOG,
  KW_LN,
  KW_SIN,
  KW_ASIN,
  KW_COS,
  KW_ACOS,
  KW_TG,
  KW_ATG,
  KW_CTG,
  KW_SH,
  KW_CH,
  KW_TH,
  KW_CTH,
  KW_E,
  KW_FIRST,
  KW_LAST,
  KW_DIFFDAYS,
  KW_TODAY,
  KW_COUNT
};

extern const char* const kFormulaKeywords[KW_COUNT];

// The functions that take the values of a multi-valued argument as a list.
inline bool IsListFunction(int keyword) {
  return keyword == KW_MIN || keyword == KW_MAX || keyword == KW_MID || keyword == KW_SUM || keyword == KW_FIRST ||
         keyword == KW_LAST;
}

namespace formula_detail {

// Type of a compiled subexpression.
enum class ExprType : std::uint8_t { kNone, kNumber, kBoolean, kDate, kText };

// A value on the evaluation stack. Longs never appear: every number is a
// real. Texts point into engine-owned storage (a constant or the per-record
// text pool).
enum class ValueKind : std::uint8_t { kEmpty, kBool, kReal, kDate, kText };

struct Value {
  ValueKind kind = ValueKind::kEmpty;
  bool flag = false;         // kBool
  std::uint32_t length = 0;  // kText: UTF-16 units
  union {
    double number = 0;   // kReal, kDate
    const char16_t* text;  // kText
  };

  static Value Empty() { return Value(); }
  static Value Bool(bool b) {
    Value v;
    v.kind = ValueKind::kBool;
    v.flag = b;
    return v;
  }
  static Value Real(double d) {
    Value v;
    v.kind = ValueKind::kReal;
    v.number = d;
    return v;
  }
  static Value Date(double d) {
    Value v;
    v.kind = ValueKind::kDate;
    v.number = d;
    return v;
  }
  static Value Text(const char16_t* p, std::uint32_t n) {
    Value v;
    v.kind = ValueKind::kText;
    v.text = p;
    v.length = n;
    return v;
  }
  bool IsEmpty() const { return kind == ValueKind::kEmpty; }
  std::u16string_view View() const { return {text, length}; }
};

// A value-code set "{...}", its members converted once to the element type
// of the tested variable's cells. Members that do not convert can never match
// and are dropped.
struct ValueSet {
  FormulaCell::Kind kind = FormulaCell::kLong;
  bool noData = false;      // "#" is a member
  bool onlyNoData = false;  // the set is exactly {#}
  std::uint64_t bits[16] = {};  // long members 0..1023
  std::vector<LONG> longs;      // other long members, sorted
  std::vector<double> reals;    // kDouble and kDate members, sorted
  std::vector<std::u16string> texts;

  bool HasLong(LONG v) const {
    if (v >= 0 && v < 1024) return (bits[v >> 6] >> (v & 63)) & 1;
    return std::binary_search(longs.begin(), longs.end(), v);
  }
  // True when one of the cell's values is a member (the cell has data).
  bool MatchesAny(const FormulaCell& cell) const;
};

enum class Op : std::uint8_t {
  kConst,
  kLoad,
  kLoadMulti,
  kSetTest,
  kNested,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kNeg,
  kAnd,
  kOr,
  kNot,
  kGt,
  kGe,
  kLt,
  kLe,
  kEq,
  kNe,
  kJumpIfFalse,
  kJump,
  kMark,
  kReduce,
  kCall,
  kSample,
  // Fused forms of the commonest comparisons (the same evaluation, fewer
  // dispatches): a single-valued load compared with a constant
  // ("@1 = 2024": var, a: constant, cmp), and a range of a load between two
  // constants ("0 <= @17 <= 14": var, a and b: constants, cmp and cmp2).
  kLoadCompare,
  kRange,
};

// Instr::flags bits.
constexpr std::uint8_t kKeepRight = 0x1;  // comparison: first of a chain
constexpr std::uint8_t kBackLink = 0x2;   // nested: through a back link
constexpr std::uint8_t kFeeds = 0x4;      // nested: all values go to a list function
constexpr std::uint8_t kAllOf = 0x8;      // nested: a test for no data, combined as all-of

struct Instr {
  Op op = Op::kConst;
  std::uint8_t flags = 0;
  Op cmp = Op::kConst;   // kLoadCompare, kRange: the (first) comparison
  Op cmp2 = Op::kConst;  // kRange: the second comparison
  std::int32_t a = 0;
  std::int32_t b = 0;
  std::int32_t slot = -1;  // kNested through a back link: its slot of the parent cache
  FormulaVariable* var = nullptr;
};

using CodeVector = std::vector<Instr>;

// The code of one key: the main vector (index 0) and the nested vectors.
struct KeyCode {
  std::vector<CodeVector> vectors;
};

// The values a path through a back link left for one parent record. A
// parent's values do not change during one run, and the records of a vector
// matrix usually follow each other parent by parent, so the last parent's
// values are kept and reused for its next child.
struct ParentCache {
  LONG parent = 0;  // 0: nothing kept
  std::vector<Value> values;
};

// The random sample of one rand call, drawn on its first execution.
struct Sample {
  FormulaMatrix* matrix = nullptr;
  double requested = 0;  // the literal
  bool drawn = false;
  std::vector<std::uint32_t> bits;
};

}  // namespace formula_detail
}  // namespace tessel
