// Variable references of the formula language: "@" code, the value-code set
// "{...}" and the paths into vector and parent matrices.
//
//   varref = "@" digits [ set | path ]
//   path   = "." digits [ set | path ] | "(" comparison ")" | "[" comparison "]"
//   set    = "{" member { "," member } "}"
//   member = "#" | [ "+" | "-" ] digits | text | "dt" "(" datetext ")"
//
// A vector variable (VT_VALUES_VECTOR) not followed by a set, and a back-link
// variable (VT_BACKLINK) always, must be followed by a path: the expression
// after it is compiled into a code vector of its own against the vector
// matrix (for a back link, the parent matrix) and evaluated there for the
// linked records (formula_evaluator.cpp).

#include <algorithm>

#include "com/com_error.h"
#include "com/variant.h"
#include "formula_engine.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"

namespace tessel {

using formula_detail::ExprType;
using formula_detail::Op;
using formula_detail::ValueSet;

namespace {

// The element type of a variable's cells.
FormulaCell::Kind CellKindOf(LONG type) {
  if (type & (VT_SELECT | VT_VALUES_VECTOR | VT_BACKLINK)) return FormulaCell::kLong;
  switch (type & VT_TYPE_MASK) {
    case VT_DOUBLE:
      return FormulaCell::kDouble;
    case VT_DATETIME:
      return FormulaCell::kDate;
    case VT_STRING:
      return FormulaCell::kString;
    default:
      return FormulaCell::kLong;
  }
}

}  // namespace

bool ValueSet::MatchesAny(const FormulaCell& cell) const {
  switch (cell.kind) {
    case FormulaCell::kLong:
      for (std::uint32_t i = 0; i < cell.count; ++i)
        if (HasLong(cell.longs[i])) return true;
      return false;
    case FormulaCell::kDouble:
    case FormulaCell::kDate:
      for (std::uint32_t i = 0; i < cell.count; ++i)
        if (std::binary_search(reals.begin(), reals.end(), cell.doubles[i])) return true;
      return false;
    case FormulaCell::kString:
      for (const std::u16string& t : texts)
        if (t == cell.text) return true;
      return false;
  }
  return false;
}

// One or more digits (FT_NUMBER tokens) as an I4.
LONG CFormulaEngine::ReadCode() {
  if (token_ != FT_NUMBER) Syntax();
  long long code = 0;
  while (token_ == FT_NUMBER) {
    code = code * 10 + (ch_ - '0');
    if (code > 0x7fffffffLL) COM_THROW(DISP_E_OVERFLOW);
    NextToken();
  }
  return static_cast<LONG>(code);
}

// Called on the token after "@" (or after the "." of a path).
CFormulaEngine::ExprInfo CFormulaEngine::ParseVariable() {
  LONG code = ReadCode();
  FormulaVariable* variable = nullptr;
  HRESULT hr = matrix_->GetVariable(code, &variable);
  if (hr != S_OK) COM_THROW(hr);
  if (!variable) COM_THROW(KS_E_NULL_OBJECT);
  const LONG type = variable->Type();

  const bool backLink = (type & VT_BACKLINK) != 0;
  if (backLink || ((type & VT_VALUES_VECTOR) && token_ != FT_LBRACE)) {
    if (token_ != FT_LPAREN && token_ != FT_LBRACKET && token_ != FT_DOT) Syntax();
    return ParseNested(variable, backLink);
  }
  if (token_ == FT_DOT) Syntax();
  if (compiled_) {
    HRESULT rc = variable->CheckRecursion(compiled_);
    if (FAILED(rc)) COM_THROW(rc);
  }
  if (token_ == FT_LBRACE) {
    int set = ParseValueSet(variable);
    Emit(Op::kSetTest, set, 0, variable);
    return {ExprType::kBoolean, false, -1};
  }

  const bool multi = (type & VT_MULTI_DATA) != 0;
  if ((type & VT_SELECT) && multi) Syntax();  // usable with a set only
  ExprType result;
  if (type & VT_SELECT) {
    result = ExprType::kNumber;
  } else {
    switch (type & VT_TYPE_MASK) {
      case VT_LONG:
      case VT_DOUBLE:
        result = ExprType::kNumber;
        break;
      case VT_DATETIME:
        result = ExprType::kDate;
        break;
      case VT_STRING:
        result = ExprType::kText;
        break;
      default:
        COM_THROW(KS_E_BAD_TYPE);
    }
  }
  const int load = Emit(multi ? Op::kLoadMulti : Op::kLoad, 0, 0, variable);
  return {result, multi, -1, multi ? -1 : load};
}

// A path through `link`, the current token being ".", "(" or "[".
CFormulaEngine::ExprInfo CFormulaEngine::ParseNested(FormulaVariable* link, bool backLink) {
  DepthGuard guard(this);
  FormulaMatrix* target = nullptr;
  HRESULT hr = link->GetVectorMatrix(&target);
  if (FAILED(hr)) COM_THROW(hr);
  if (!target) COM_THROW(KS_E_BROKEN_LINK);

  const int vector = static_cast<int>(curKey_->vectors.size());
  curKey_->vectors.emplace_back();
  nestedMatrices_.push_back(target);
  const int nested = Emit(Op::kNested, vector, static_cast<std::int32_t>(nestedMatrices_.size()) - 1, link,
                          backLink ? formula_detail::kBackLink : 0);
  if (backLink) Code()[nested].slot = static_cast<std::int32_t>(parentCaches_.size());
  if (backLink) parentCaches_.emplace_back();

  FormulaMatrix* const outerMatrix = matrix_;
  const int outerVector = curVector_;
  matrix_ = target;
  curVector_ = vector;
  ExprInfo inner;
  if (token_ == FT_DOT) {
    NextToken();
    inner = ParseVariable();
  } else {
    inner = ParseBracketed();
  }
  // A nested vector that is only a test for no data ("@15.19{#}"), directly
  // or through further such paths, is combined as all-of.
  const formula_detail::CodeVector& body = curKey_->vectors[vector];
  bool allOf = false;
  if (body.size() == 1) {
    const Instr& only = body[0];
    allOf = (only.op == Op::kSetTest && sets_[only.a].onlyNoData) ||
            (only.op == Op::kNested && (only.flags & formula_detail::kAllOf));
  }
  matrix_ = outerMatrix;
  curVector_ = outerVector;
  if (allOf) Code()[nested].flags |= formula_detail::kAllOf;
  lastNested_ = nested;

  ExprInfo result;
  result.type = inner.type;
  if (inner.type == ExprType::kBoolean)
    result.multi = false;
  else if (link->Type() & VT_MULTI_DATA)
    result.multi = true;
  else
    result.multi = inner.multi;
  return result;
}

// "{" member { "," member } "}", the current token being "{". The members are
// converted to the element type of the variable's cells, as
// IKSVariable::HaveData converts the value it looks for.
int CFormulaEngine::ParseValueSet(FormulaVariable* variable) {
  ValueSet set;
  set.kind = CellKindOf(variable->Type());
  const VARTYPE target = set.kind == FormulaCell::kLong     ? VT_I4
                         : set.kind == FormulaCell::kDouble ? VT_R8
                         : set.kind == FormulaCell::kDate   ? VT_DATE
                                                            : VT_BSTR;
  int members = 0;
  int noDataMembers = 0;
  NextToken();
  for (;;) {
    _variant_t member;
    switch (token_) {
      case FT_NO_DATA:
        set.noData = true;
        ++noDataMembers;
        NextToken();
        break;
      case FT_PLUS:
      case FT_MINUS:
        NextToken();
        if (token_ != FT_NUMBER) Syntax();
        member = _variant_t(ReadCode());
        break;
      case FT_NUMBER:
        member = _variant_t(ReadCode());
        break;
      case FT_STRING:
        member = _variant_t(std::u16string_view(ReadText()));
        break;
      case FT_FUNCTION:
        if (tokenValue_ != KW_DT) Syntax();
        member = _variant_t::Date(ReadDate());
        break;
      default:
        Syntax();
    }
    ++members;
    if (member.vt != VT_EMPTY) {
      _variant_t converted;
      if (SUCCEEDED(VariantChangeType(&converted, &member, 0, target))) {
        switch (set.kind) {
          case FormulaCell::kLong: {
            LONG v = converted.lVal;
            if (v >= 0 && v < 1024)
              set.bits[v >> 6] |= std::uint64_t{1} << (v & 63);
            else
              set.longs.push_back(v);
            break;
          }
          case FormulaCell::kDouble:
          case FormulaCell::kDate:
            set.reals.push_back(converted.dblVal);
            break;
          case FormulaCell::kString:
            set.texts.emplace_back(BstrView(converted.bstrVal));
            break;
        }
      }
    }
    if (token_ == FT_COMMA) {
      NextToken();
      continue;
    }
    if (token_ != FT_RBRACE) Syntax();
    NextToken();
    break;
  }
  std::sort(set.longs.begin(), set.longs.end());
  std::sort(set.reals.begin(), set.reals.end());
  set.onlyNoData = members == noDataMembers;
  sets_.push_back(std::move(set));
  return static_cast<int>(sets_.size()) - 1;
}

}  // namespace tessel
