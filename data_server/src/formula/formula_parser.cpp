// The parser of the formula language: recursive descent over four levels,
// emitting postfix code as it goes, with the type and multi-value checks.
//
//   formula    = "" | ";" | comparison
//   comparison = sum [ ordop sum [ ordop sum ] | eqop sum ]
//   ordop      = ">" | ">=" | "<" | "<="        eqop = "=" | "^="
//   sum        = [ "+" | "-" ] product { ( "+" | "-" | "|" ) product }
//   product    = primary { ( "*" | "/" | "&" ) primary }
//   primary    = number | text | "#" | "dt" "(" datetext ")" | "today" "(" ")"
//              | varref | "(" comparison ")" | "[" comparison "]" | "^" primary
//              | "rand" open number close
//              | function open comparison { "," comparison } close
//              | "if" comparison "then" comparison [ "else" comparison ]
//
// "&" binds like "*" and "|" like "+", both tighter than comparisons, so
// conditions joined by them need brackets. Two ordering comparisons chain
// ("0 <= @17 <= 17" is 0 <= @17 and @17 <= 17). Types: "+ - * /" take
// numbers, "& | ^" booleans; ordering refuses a boolean or "#" left operand
// and two texts; "=" and "^=" refuse a boolean left operand; a date meets a
// text as two dates; otherwise both sides have one type unless one is "#".
// Multi-valued subexpressions are allowed only as the argument of min, max,
// mid, sum, first and last. The whole text must be one formula: anything
// left over after it is a syntax error.

#include "com/com_error.h"
#include "com/variant.h"
#include "formula_engine.h"
#include "ks_interfaces/ks_results.h"

namespace tessel {

using formula_detail::ExprType;
using formula_detail::Op;

namespace {

bool IsOrdering(int op) { return op == FT_GT || op == FT_GE || op == FT_LT || op == FT_LE; }

Op ComparisonOp(int token) {
  switch (token) {
    case FT_GT:
      return Op::kGt;
    case FT_GE:
      return Op::kGe;
    case FT_LT:
      return Op::kLt;
    case FT_LE:
      return Op::kLe;
    case FT_EQ:
      return Op::kEq;
    default:
      return Op::kNe;
  }
}

// "#" (type none) matches any type where a type is required.
bool Is(ExprType actual, ExprType wanted) { return actual == wanted || actual == ExprType::kNone; }

}  // namespace

int CFormulaEngine::Emit(Op op, std::int32_t a, std::int32_t b, FormulaVariable* var, std::uint8_t flags) {
  formula_detail::CodeVector& code = Code();
  Instr in;
  in.op = op;
  in.a = a;
  in.b = b;
  in.var = var;
  in.flags = flags;
  code.push_back(in);
  int index = static_cast<int>(code.size()) - 1;
  lastNested_ = op == Op::kNested ? index : -1;
  return index;
}

int CFormulaEngine::AddConstant(const Value& v) {
  constants_.push_back(v);
  return static_cast<int>(constants_.size()) - 1;
}

int CFormulaEngine::AddTextConstant(std::u16string text) {
  constantTexts_.push_back(std::move(text));
  const std::u16string& s = constantTexts_.back();
  return AddConstant(Value::Text(s.data(), static_cast<std::uint32_t>(s.size())));
}

// A text literal that meets a date: converted once here when it is a date
// text; otherwise it stays a text and the comparison fails at evaluation with
// the conversion's code, as a text read from a cell would.
void CFormulaEngine::TextConstantToDate(const ExprInfo& info) {
  if (info.constInstr < 0) return;
  const Instr& in = Code()[info.constInstr];
  Value& c = constants_[in.a];
  if (c.kind != formula_detail::ValueKind::kText) return;
  DATE d = 0;
  if (SUCCEEDED(ParseDate(c.View(), &d))) c = Value::Date(d);
}

void CFormulaEngine::Parse() {
  KeyCode& key = code_[key_];
  key.vectors.assign(1, {});
  curKey_ = &key;
  curVector_ = 0;
  lastNested_ = -1;
  depth_ = 0;
  NextToken();
  ExprInfo info = ParseComparison();
  if (token_ != FT_END || !realEnd_) Syntax();  // text left over after the formula
  if (info.multi) Syntax();
  resultType_ = info.type;
}

// Reads ">", ">=", "<", "<=", "=" or "^=" when it stands at the current token
// and returns its token (FT_GE, FT_LE, FT_NE joined here); 0 otherwise.
int CFormulaEngine::ReadComparisonOperator() {
  int op = token_;
  switch (op) {
    case FT_GT:
    case FT_LT:
      NextToken();
      if (token_ == FT_EQ) {
        op = op == FT_GT ? FT_GE : FT_LE;
        NextToken();
      }
      return op;
    case FT_EQ:
      NextToken();
      return op;
    case FT_NOT:
      // "^" after a complete operand can only begin "^="; two operands with a
      // "^" between them would leave two values at every evaluation.
      NextToken();
      if (token_ != FT_EQ) Syntax();
      NextToken();
      return FT_NE;
    default:
      return 0;
  }
}

// The right side of comparison `op` whose left side is `left`.
CFormulaEngine::ExprInfo CFormulaEngine::ParseComparisonOperand(int op, const ExprInfo& left) {
  if (IsOrdering(op) ? (left.type == ExprType::kBoolean || left.type == ExprType::kNone)
                     : left.type == ExprType::kBoolean)
    Syntax();
  if (token_ == FT_END) Syntax();
  ExprInfo right = ParseSum();
  if (left.multi || right.multi) Syntax();
  ExprType l = left.type, r = right.type;
  if (l == ExprType::kDate && r == ExprType::kText) {
    TextConstantToDate(right);
    r = ExprType::kDate;
  } else if (l == ExprType::kText && r == ExprType::kDate) {
    TextConstantToDate(left);
    l = ExprType::kDate;
  }
  if (l != r && l != ExprType::kNone && r != ExprType::kNone) Syntax();
  if (IsOrdering(op) && l == ExprType::kText && r == ExprType::kText) Syntax();
  return right;
}

CFormulaEngine::ExprInfo CFormulaEngine::ParseComparison() {
  ExprInfo left = ParseSum();
  int op = ReadComparisonOperator();
  if (op == 0) return left;
  ExprInfo middle = ParseComparisonOperand(op, left);
  if (IsOrdering(op) && (token_ == FT_GT || token_ == FT_LT)) {
    Emit(ComparisonOp(op), 0, 0, nullptr, formula_detail::kKeepRight);
    int op2 = ReadComparisonOperator();
    ExprInfo right = ParseComparisonOperand(op2, middle);
    Emit(ComparisonOp(op2));
    Emit(Op::kAnd);
    FuseComparison(left, middle, right, true);
  } else {
    Emit(ComparisonOp(op));
    FuseComparison(left, middle, ExprInfo(), false);
  }
  // A third comparison, an equality after an ordering or an ordering after
  // an equality.
  if (token_ == FT_GT || token_ == FT_LT || token_ == FT_EQ || token_ == FT_NOT) Syntax();
  return {ExprType::kBoolean, false, -1};
}

// Replaces the code of a comparison just emitted by its fused form when its
// operands are one load of a number and constant numbers, each a single
// operation (so that no jump of a conditional can point between them):
//   load, const, cmp                          -> kLoadCompare
//   const, load, cmp (chained), const, cmp2, and -> kRange
void CFormulaEngine::FuseComparison(const ExprInfo& left, const ExprInfo& middle, const ExprInfo& right,
                                    bool chained) {
  formula_detail::CodeVector& code = Code();
  const int n = static_cast<int>(code.size());
  auto numberConstant = [&](int index) {
    return index >= 0 && code[index].op == Op::kConst && constants_[code[index].a].kind == formula_detail::ValueKind::kReal;
  };
  auto numberLoad = [&](const ExprInfo& info, int index) {
    return info.loadInstr == index && info.type == ExprType::kNumber && code[index].op == Op::kLoad;
  };
  if (!chained) {
    const int at = n - 3;
    if (at < 0 || !numberLoad(left, at) || middle.constInstr != at + 1 || !numberConstant(at + 1)) return;
    Instr fused = code[at];
    fused.op = Op::kLoadCompare;
    fused.a = code[at + 1].a;
    fused.cmp = code[at + 2].op;
    code.resize(at);
    code.push_back(fused);
  } else {
    const int at = n - 6;
    if (at < 0 || left.constInstr != at || !numberConstant(at) || !numberLoad(middle, at + 1) ||
        right.constInstr != at + 3 || !numberConstant(at + 3))
      return;
    Instr fused = code[at + 1];
    fused.op = Op::kRange;
    fused.a = code[at].a;
    fused.b = code[at + 3].a;
    fused.cmp = code[at + 2].op;
    fused.cmp2 = code[at + 4].op;
    code.resize(at);
    code.push_back(fused);
  }
  lastNested_ = -1;
}

CFormulaEngine::ExprInfo CFormulaEngine::ParseSum() {
  int sign = 0;
  if (token_ == FT_PLUS || token_ == FT_MINUS) {
    sign = token_;
    NextToken();
  }
  ExprInfo left = ParseProduct();
  if (sign) {
    if (left.multi || !Is(left.type, ExprType::kNumber)) Syntax();
    if (sign == FT_MINUS) Emit(Op::kNeg);
    left = {ExprType::kNumber, false, -1};
  }
  while (token_ == FT_PLUS || token_ == FT_MINUS || token_ == FT_OR) {
    int op = token_;
    NextToken();
    ExprInfo right = ParseProduct();
    ExprType wanted = op == FT_OR ? ExprType::kBoolean : ExprType::kNumber;
    if (left.multi || right.multi || !Is(left.type, wanted) || !Is(right.type, wanted)) Syntax();
    Emit(op == FT_PLUS ? Op::kAdd : op == FT_MINUS ? Op::kSub : Op::kOr);
    left = {wanted, false, -1};
  }
  return left;
}

CFormulaEngine::ExprInfo CFormulaEngine::ParseProduct() {
  ExprInfo left = ParsePrimary();
  while (token_ == FT_MUL || token_ == FT_DIV || token_ == FT_AND) {
    int op = token_;
    NextToken();
    ExprInfo right = ParsePrimary();
    ExprType wanted = op == FT_AND ? ExprType::kBoolean : ExprType::kNumber;
    if (left.multi || right.multi || !Is(left.type, wanted) || !Is(right.type, wanted)) Syntax();
    Emit(op == FT_MUL ? Op::kMul : op == FT_DIV ? Op::kDiv : Op::kAnd);
    left = {wanted, false, -1};
  }
  return left;
}

CFormulaEngine::ExprInfo CFormulaEngine::ParseBracketed() {
  int close = token_ == FT_LPAREN ? FT_RPAREN : FT_RBRACKET;
  NextToken();
  ExprInfo info = ParseComparison();
  if (token_ != close) Syntax();
  NextToken();
  return info;
}

CFormulaEngine::ExprInfo CFormulaEngine::ParsePrimary() {
  DepthGuard guard(this);
  switch (token_) {
    case FT_NUMBER:
    case FT_DOT: {
      int c = AddConstant(ReadLiteral());
      return {ExprType::kNumber, false, Emit(Op::kConst, c)};
    }
    case FT_STRING: {
      int c = AddTextConstant(ReadText());
      return {ExprType::kText, false, Emit(Op::kConst, c)};
    }
    case FT_NO_DATA: {
      int c = AddConstant(ReadLiteral());
      return {ExprType::kNone, false, Emit(Op::kConst, c)};
    }
    case FT_VARIABLE:
      NextToken();
      return ParseVariable();
    case FT_LPAREN:
    case FT_LBRACKET:
      return ParseBracketed();
    case FT_NOT: {
      NextToken();
      ExprInfo operand = ParsePrimary();
      if (operand.multi || !Is(operand.type, ExprType::kBoolean)) Syntax();
      Emit(Op::kNot);
      return {ExprType::kBoolean, false, -1};
    }
    case FT_FUNCTION:
      if (tokenValue_ == KW_DT || tokenValue_ == KW_TODAY) {
        int c = AddConstant(ReadLiteral());
        return {ExprType::kDate, false, Emit(Op::kConst, c)};
      }
      return ParseFunction();
    case FT_IF:
      return ParseConditional();
    default:
      Syntax();
  }
}

// "if" condition "then" branch [ "else" branch ]. The condition's type is not
// checked (at evaluation no data is false, any other value that is not a
// boolean true); the result has the type of the branch parsed last; without
// else the value is no data when the condition is false.
CFormulaEngine::ExprInfo CFormulaEngine::ParseConditional() {
  NextToken();
  ExprInfo condition = ParseComparison();
  if (condition.multi || token_ == FT_END) Syntax();
  int jumpIfFalse = Emit(Op::kJumpIfFalse, -1);
  if (token_ != FT_THEN) Syntax();
  NextToken();
  ExprInfo result = ParseComparison();
  if (result.multi) Syntax();
  int jump = Emit(Op::kJump, -1);
  Code()[jumpIfFalse].a = static_cast<std::int32_t>(Code().size());
  if (token_ == FT_ELSE) {
    NextToken();
    result = ParseComparison();
    if (result.multi) Syntax();
  } else {
    Emit(Op::kConst, AddConstant(Value::Empty()));
  }
  Code()[jump].a = static_cast<std::int32_t>(Code().size());
  lastNested_ = -1;  // the end of a conditional stands between a path and a call
  result.constInstr = -1;
  result.loadInstr = -1;
  return result;
}

// A call of a function keyword other than dt and today.
CFormulaEngine::ExprInfo CFormulaEngine::ParseFunction() {
  const int keyword = tokenValue_;
  NextToken();
  if (token_ != FT_LPAREN && token_ != FT_LBRACKET) Syntax();
  const int close = token_ == FT_LPAREN ? FT_RPAREN : FT_RBRACKET;
  NextToken();

  if (keyword == KW_RAND) {  // one number literal, nothing else
    if (token_ != FT_NUMBER && token_ != FT_DOT) Syntax();
    formula_detail::Sample sample;
    sample.matrix = matrix_;
    sample.requested = ReadNumber();
    if (token_ != close) Syntax();
    NextToken();
    samples_.push_back(std::move(sample));
    Emit(Op::kSample, static_cast<std::int32_t>(samples_.size()) - 1);
    return {ExprType::kNumber, false, -1};
  }

  const bool list = IsListFunction(keyword);
  int mark = -1;
  if (list) {
    mark = static_cast<int>(marks_.size());
    marks_.push_back(0);
    Emit(Op::kMark, mark);
  }
  ExprInfo args[2];
  int count = 0;
  for (;;) {
    ExprInfo arg = ParseComparison();
    if (count == 2) Syntax();
    args[count++] = arg;
    if (token_ != FT_COMMA) break;
    NextToken();
  }
  if (token_ != close) Syntax();
  NextToken();

  ExprType result = ExprType::kNumber;
  switch (keyword) {
    case KW_MIN:
    case KW_MAX:
    case KW_FIRST:
    case KW_LAST:
      if (count != 1) Syntax();
      result = args[0].type;
      break;
    case KW_MID:
    case KW_SUM:
      if (count != 1 || !Is(args[0].type, ExprType::kNumber)) Syntax();
      break;
    case KW_POW:
      if (count != 2) Syntax();
      for (const ExprInfo& a : args)
        if (a.multi || !Is(a.type, ExprType::kNumber)) Syntax();
      break;
    case KW_DIFFDAYS:
      if (count != 2) Syntax();
      for (const ExprInfo& a : args) {
        if (a.multi || !(Is(a.type, ExprType::kDate) || a.type == ExprType::kText)) Syntax();
        TextConstantToDate(a);
      }
      break;
    case KW_DAY:
    case KW_MONTH:
    case KW_YEAR:
    case KW_WEEKDAY:
      if (count != 1 || args[0].multi || !(Is(args[0].type, ExprType::kDate) || args[0].type == ExprType::kText))
        Syntax();
      TextConstantToDate(args[0]);
      break;
    default:  // sqrt, log, ln and the trigonometric and hyperbolic functions
      if (count != 1 || args[0].multi || !Is(args[0].type, ExprType::kNumber)) Syntax();
      break;
  }

  if (list) {
    // A path written as the whole argument hands the values of all its
    // linked records to the function instead of combining them.
    if (lastNested_ >= 0 && lastNested_ == static_cast<int>(Code().size()) - 1)
      Code()[lastNested_].flags |= formula_detail::kFeeds;
    Emit(Op::kReduce, mark, keyword);
  } else {
    Emit(Op::kCall, count, keyword);
  }
  return {result, false, -1};
}

}  // namespace tessel
