// The built-in functions of the formula language.
//
// | function                    | arguments        | result                                              |
// |-----------------------------|------------------|-----------------------------------------------------|
// | min, max                    | all values       | smallest / largest value with data (dates by day)   |
// | mid, sum                    | all values       | mean / sum of the values with data, as a real       |
// | first, last                 | all values       | first / last value with data, in the order pushed   |
// | rand(K)                     | literal          | is the record among K records drawn at random       |
// | pow                         | base, exponent   | real; no data for a negative exponent               |
// | sqrt, log, ln               | number           | no data outside the domain                          |
// | sin, cos, tg, ctg           | radians          | real; ctg no data where the sine is 0               |
// | asin, acos, atg             | number           | radians; asin, acos no data outside -1..1           |
// | sh, ch, th, cth             | number           | hyperbolic functions; cth no data at 0              |
// | day, month, year, weekday   | date (or text)   | 1..31, 1..12, the year, 1 (Sunday)..7 (Saturday)    |
// | diffdays(a, b)              | dates (or texts) | whole days from b to a, truncated toward zero       |
//
// An argument without data gives no data. The list functions with one value
// return it unchanged. A result that is not a finite number is no data.

#include <cmath>

#include "com/com_error.h"
#include "com/oledate.h"
#include "formula_engine.h"
#include "formula_values.h"
#include "ks_interfaces/ks_results.h"

namespace tessel {

using formula_detail::LinearDay;
using formula_detail::RealOrEmpty;
using formula_detail::ToDate;
using formula_detail::ToReal;
using formula_detail::ValueKind;

namespace {

// The calendar parts of a date argument; KS_E_FORMULA_EVAL outside
// 01.01.100 .. 31.12.9999 (after rounding to the second).
DateParts DateArgument(const formula_detail::Value& v) {
  double d = v.kind == ValueKind::kText ? ToDate(v) : ToReal(v);
  DateParts p;
  if (!PartsFromDate(d, &p)) COM_THROW(KS_E_FORMULA_EVAL);
  return p;
}

// 1 for Sunday .. 7 for Saturday.
int Weekday(int y, int m, int d) {
  static constexpr int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + kOffsets[m - 1] + d) % 7 + 1;
}

formula_detail::Value OneArgument(int keyword, const formula_detail::Value& v) {
  using formula_detail::Value;
  switch (keyword) {
    case KW_DAY:
      return Value::Real(DateArgument(v).day);
    case KW_MONTH:
      return Value::Real(DateArgument(v).month);
    case KW_YEAR:
      return Value::Real(DateArgument(v).year);
    case KW_WEEKDAY: {
      DateParts p = DateArgument(v);
      return Value::Real(Weekday(p.year, p.month, p.day));
    }
    default:
      break;
  }
  const double x = ToReal(v);
  switch (keyword) {
    case KW_SQRT:
      return x < 0 ? Value::Empty() : RealOrEmpty(std::sqrt(x));
    case KW_LOG:
      return x > 0 ? RealOrEmpty(std::log10(x)) : Value::Empty();
    case KW_LN:
      return x > 0 ? RealOrEmpty(std::log(x)) : Value::Empty();
    case KW_SIN:
      return RealOrEmpty(std::sin(x));
    case KW_COS:
      return RealOrEmpty(std::cos(x));
    case KW_ASIN:
      return x < -1 || x > 1 ? Value::Empty() : RealOrEmpty(std::asin(x));
    case KW_ACOS:
      return x < -1 || x > 1 ? Value::Empty() : RealOrEmpty(std::acos(x));
    case KW_TG:
      return RealOrEmpty(std::tan(x));
    case KW_ATG:
      return RealOrEmpty(std::atan(x));
    case KW_CTG: {
      const double s = std::sin(x);
      return s == 0 ? Value::Empty() : RealOrEmpty(std::cos(x) / s);
    }
    case KW_SH:
      return RealOrEmpty(std::sinh(x));
    case KW_CH:
      return RealOrEmpty(std::cosh(x));
    case KW_TH:
      return RealOrEmpty(std::tanh(x));
    case KW_CTH: {
      const double t = std::tanh(x);
      return t == 0 ? Value::Empty() : RealOrEmpty(1 / t);
    }
    default:
      COM_THROW(KS_E_FORMULA_EVAL);
  }
}

}  // namespace

void CFormulaEngine::CallFunction(const Instr& in) {
  if (in.a == 1) {
    Value& v = stack_[top_ - 1];
    if (!v.IsEmpty()) v = OneArgument(in.b, v);
    return;
  }
  if (in.a != 2) COM_THROW(KS_E_FORMULA_EVAL);
  Value& l = stack_[top_ - 2];
  const Value& r = stack_[top_ - 1];
  if (l.IsEmpty() || r.IsEmpty()) {
    l = Value::Empty();
  } else if (in.b == KW_POW) {
    const double exponent = ToReal(r);
    l = exponent < 0 ? Value::Empty() : RealOrEmpty(std::pow(ToReal(l), exponent));
  } else if (in.b == KW_DIFFDAYS) {
    l = RealOrEmpty(std::trunc(LinearDay(ToDate(l)) - LinearDay(ToDate(r))));
  } else {
    COM_THROW(KS_E_FORMULA_EVAL);
  }
  --top_;
}

// min, max, mid, sum, first and last over every value pushed since the call's
// mark: the values of one argument, of a multi-valued cell, or of all the
// linked records of a path.
void CFormulaEngine::Reduce(const Instr& in) {
  const std::size_t mark = marks_[in.a];
  if (mark >= top_) COM_THROW(KS_E_FORMULA_EVAL);
  const std::size_t n = top_ - mark;
  const Value* v = &stack_[mark];
  Value result;
  if (n == 1) {
    result = v[0];
  } else {
    switch (in.b) {
      case KW_MIN:
      case KW_MAX: {
        const Value* best = nullptr;
        for (std::size_t i = 0; i < n; ++i) {
          if (v[i].IsEmpty()) continue;
          if (!best) {
            best = &v[i];
            continue;
          }
          int c = formula_detail::Order(v[i], *best);
          if (in.b == KW_MIN ? c < 0 : c > 0) best = &v[i];  // a tie keeps the earlier value
        }
        if (best) result = *best;
        break;
      }
      case KW_MID:
      case KW_SUM: {
        double sum = 0;
        std::size_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
          if (v[i].IsEmpty()) continue;
          sum += ToReal(v[i]);
          ++count;
        }
        if (count) result = RealOrEmpty(in.b == KW_SUM ? sum : sum / static_cast<double>(count));
        break;
      }
      case KW_FIRST:
        for (std::size_t i = 0; i < n; ++i)
          if (!v[i].IsEmpty()) {
            result = v[i];
            break;
          }
        break;
      case KW_LAST:
        for (std::size_t i = n; i-- > 0;)
          if (!v[i].IsEmpty()) {
            result = v[i];
            break;
          }
        break;
      default:
        COM_THROW(KS_E_FORMULA_EVAL);
    }
  }
  stack_[mark] = result;
  top_ = mark + 1;
}

bool CFormulaEngine::InSample(const Instr& in, LONG record) {
  formula_detail::Sample& sample = samples_[in.a];
  if (!sample.drawn) DrawSample(sample);
  const std::size_t index = static_cast<std::size_t>(record) - 1;
  if (index / 32 >= sample.bits.size()) return false;
  return (sample.bits[index / 32] >> (index % 32)) & 1;
}

// K distinct records out of all n records of the matrix, each set of K
// equally likely (Floyd's selection; the sample bits are the set). K is the
// literal rounded to a whole number, at most n.
void CFormulaEngine::DrawSample(formula_detail::Sample& sample) {
  const LONG n = sample.matrix->RecordCount();
  double k = std::nearbyint(sample.requested);
  LONG wanted = k <= 0 ? 0 : k >= n ? n : static_cast<LONG>(k);
  sample.bits.assign((static_cast<std::size_t>(n > 0 ? n : 0) + 31) / 32, 0);
  FormulaProgress* progress = sample.matrix->Progress();
  LONG drawn = 0;
  for (LONG j = n - wanted; j < n; ++j) {
    LONG t = std::uniform_int_distribution<LONG>(0, j)(random_);
    auto bit = [&](LONG i) { return (sample.bits[i / 32] >> (i % 32)) & 1u; };
    LONG chosen = bit(t) ? j : t;
    sample.bits[chosen / 32] |= 1u << (chosen % 32);
    if (++drawn % 65536 == 0 && progress && progress->AbortRequested()) {
      progress->ClearAbort();
      COM_THROW(KS_E_ABORTED);
    }
  }
  sample.drawn = true;
}

}  // namespace tessel
