// BuildFormula: the formula and the Russian description of a selection made
// of value conditions on indicators, without widgets.
//
// Every indicator gives one term:
//   dictionary indicator    "@N{c1,c2}" ("#" for "Нет данных"), "^@N{...}"
//                           when negated;
//   computed sign 62 to 66  "@N{#}" for "Нет", "(@N > 0)" for "Да";
//   string indicator        "(@N = \"text\")";
//   date or number          "(@N >= A)", "(@N <= B)" or both joined by "&",
//                           dates quoted; negated pieces get "^";
//   "Нет данных"            "@N{#}" ("^@N{#}" when negated).
// The pieces of one indicator are joined by "|", and a term of more than one
// piece is put in parentheses, so that joining terms by "&" keeps each
// term whole; its description is grouped the same way. The terms of one
// matrix are joined by " & " (they hold for one
// and the same record of that matrix) and folded up the chain of vector
// links, innermost first, as "@L(...)", L being the link variable's code in
// the parent matrix. The result is the entry of the lowest matrix (matrix 1
// for the register's tree).
//
// Typed texts never change the formula's structure: a string value goes in
// quotes and may not itself hold a quotation mark, and the bounds of numbers
// and dates must read as numbers or dates of the indicator's type; anything
// else is refused with a message and no formula.
//
// Single-threaded: UI thread only (it reads the register through the data
// server).
#pragma once

#include <QString>
#include <set>
#include <vector>

#include "ks_interfaces/ks_fwd.h"

namespace indicators {
class IndicatorTree;
}

namespace analysis {

// One ticked value row: its code (0 "Нет данных" or "Нет") and, for the
// "Значение" row, the typed condition: the string value or the lower bound
// in `from`, the upper bound in `to`.
struct ConditionValue {
  long code = 0;
  QString from;
  QString to;
};

// The ticked value rows of one indicator, in the list's order.
struct IndicatorCondition {
  IKSVariable* variable = nullptr;  // borrowed
  bool negated = false;
  std::vector<ConditionValue> values;
};

struct SelectionFormula {
  QString formula;  // empty when nothing is ticked or a text was refused
  QString description;
  QString refused;  // the message for a refused condition, else empty
};

SelectionFormula BuildFormula(const std::vector<IndicatorCondition>& conditions);

// The ticked value rows of the tree under its top rows, in list order,
// grouped by their indicator row; negatedRows holds the negated indicator
// rows.
std::vector<IndicatorCondition> CollectConditions(const indicators::IndicatorTree& tree,
                                                  const std::set<int>& negatedRows);

}  // namespace analysis
