// Conversions and comparisons of evaluation values, shared by the operators
// (formula_evaluator.cpp) and the built-in functions (formula_functions.cpp).
//
// Conversions follow the object layer's VariantChangeType: a boolean is -1 or
// 0 as a number, a text is parsed with "," or "." as the decimal separator,
// a text date as "dd.mm.yyyy[ hh:mm[:ss]]", a number becomes a date of the
// same value within 01.01.100 .. 31.12.9999. A failed conversion raises its
// code (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW).
#pragma once

#include <cmath>
#include <cstdint>

#include "com/com_error.h"
#include "com/oledate.h"
#include "com/variant.h"
#include "formula_program.h"

namespace tessel::formula_detail {

// The truth of a condition: no data is false, a boolean itself, any other
// value true.
inline bool Truth(const Value& v) {
  return v.kind == ValueKind::kBool ? v.flag : v.kind != ValueKind::kEmpty;
}

inline double ToReal(const Value& v) {
  switch (v.kind) {
    case ValueKind::kReal:
    case ValueKind::kDate:
      return v.number;
    case ValueKind::kBool:
      return v.flag ? -1.0 : 0.0;
    case ValueKind::kText: {
      double d = 0;
      HRESULT hr = ParseDouble(v.View(), &d);
      if (FAILED(hr)) COM_THROW(hr);
      return d;
    }
    case ValueKind::kEmpty:
      break;
  }
  return 0;
}

inline double ToDate(const Value& v) {
  if (v.kind == ValueKind::kDate) return v.number;
  if (v.kind == ValueKind::kText) {
    DATE d = 0;
    HRESULT hr = ParseDate(v.View(), &d);
    if (FAILED(hr)) COM_THROW(hr);
    return d;
  }
  double d = ToReal(v);
  DateParts parts;
  if (!PartsFromDate(d, &parts)) COM_THROW(DISP_E_OVERFLOW);
  return d;
}

// The linear day value of an OLE date: before 30.12.1899 the day number runs
// backwards while the time runs forwards; this maps every date onto one
// increasing scale.
inline double LinearDay(double v) {
  if (v >= 0) return v;
  double c = std::ceil(v);
  return c - (v - c);
}

// Ordering of two values that both have data: by linear day value when
// either is a date, by real value otherwise. Negative, zero or positive.
inline int Order(const Value& l, const Value& r) {
  double a, b;
  if (l.kind == ValueKind::kDate || r.kind == ValueKind::kDate) {
    a = LinearDay(ToDate(l));
    b = LinearDay(ToDate(r));
  } else {
    a = ToReal(l);
    b = ToReal(r);
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

// "=": same kind and value (texts exactly, case counts; no data equals no
// data); a date meets a text as two dates.
inline bool Equal(const Value& l, const Value& r) {
  if (l.kind != r.kind) {
    if ((l.kind == ValueKind::kDate && r.kind == ValueKind::kText) ||
        (l.kind == ValueKind::kText && r.kind == ValueKind::kDate))
      return ToDate(l) == ToDate(r);
    return false;
  }
  switch (l.kind) {
    case ValueKind::kEmpty:
      return true;
    case ValueKind::kBool:
      return l.flag == r.flag;
    case ValueKind::kReal:
    case ValueKind::kDate:
      return l.number == r.number;
    case ValueKind::kText:
      return l.View() == r.View();
  }
  return false;
}

// A computed real: infinities and NaN (overflow, a root of a negative base)
// become no data, so that they never reach a cell.
inline Value RealOrEmpty(double d) { return std::isfinite(d) ? Value::Real(d) : Value::Empty(); }

// The result of an ordering from the sign of the comparison.
inline bool Ordered(Op op, int c) {
  return op == Op::kGt ? c > 0 : op == Op::kGe ? c >= 0 : op == Op::kLt ? c < 0 : c <= 0;
}

// The values a list function (min, max, mid, sum, first, last) over a path
// leaves, reduced as they come: how many (an empty one included), how many
// with data, and the running result.
struct ListReduction {
  int keyword;
  std::uint32_t values = 0, withData = 0;
  Value only;  // the value when there is one
  double best = 0, sum = 0;

  explicit ListReduction(int k) : keyword(k) {}
  void Add(double x) {
    only = Value::Real(x);
    const int c = x < best ? -1 : x > best ? 1 : 0;
    if (withData == 0 || (keyword == KW_MIN   ? Ordered(Op::kLt, c)
                          : keyword == KW_MAX ? Ordered(Op::kGt, c)
                                              : keyword == KW_LAST))
      best = x;
    sum += x;
    ++withData;
  }
  Value Result() const {
    // One value (or none pushed but the empty one): it is the result.
    if (values <= 1) return withData ? only : Value::Empty();
    if (withData == 0) return Value();
    switch (keyword) {
      case KW_SUM:
        return RealOrEmpty(sum);
      case KW_MID:
        return RealOrEmpty(sum / static_cast<double>(withData));
      default:  // min, max, first, last
        return Value::Real(best);
    }
  }
};

// A comparison of any two values: the ordering operators are false when
// either side has no data.
[[gnu::noinline]] inline bool CompareValues(Op op, const Value& l, const Value& r) {
  if (op == Op::kEq || op == Op::kNe) {
    const bool equal = Equal(l, r);
    return op == Op::kEq ? equal : !equal;
  }
  if (l.IsEmpty() || r.IsEmpty()) return false;
  return Ordered(op, Order(l, r));
}

// A comparison (kGt .. kNe) of two numbers.
inline bool CompareReals(Op op, double a, double b) {
  if (op == Op::kEq) return a == b;
  if (op == Op::kNe) return !(a == b);
  return Ordered(op, a < b ? -1 : a > b ? 1 : 0);
}

// A comparison (kGt .. kNe) of two values, two numbers without a call.
inline bool CompareTwo(Op op, const Value& l, const Value& r) {
  if (l.kind == ValueKind::kReal && r.kind == ValueKind::kReal) return CompareReals(op, l.number, r.number);
  if (l.kind == ValueKind::kEmpty || r.kind == ValueKind::kEmpty) {
    // No data equals only no data; every ordering with it is false.
    if (op == Op::kEq) return l.kind == r.kind;
    if (op == Op::kNe) return l.kind != r.kind;
    return false;
  }
  return CompareValues(op, l, r);
}

// kAdd .. kDiv: no data when either side has none; division by zero gives
// no data.
inline Value Arithmetic(Op op, const Value& l, const Value& r) {
  if (l.IsEmpty() || r.IsEmpty()) return Value::Empty();
  const double a = ToReal(l), b = ToReal(r);
  switch (op) {
    case Op::kAdd:
      return RealOrEmpty(a + b);
    case Op::kSub:
      return RealOrEmpty(a - b);
    case Op::kMul:
      return RealOrEmpty(a * b);
    default:
      return b == 0 ? Value::Empty() : RealOrEmpty(a / b);
  }
}

}  // namespace tessel::formula_detail
