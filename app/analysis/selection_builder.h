// SelectionBuilder: the left pane of the selections mode, "Формирование новой
// выборки", without widgets.
//
// The condition list shows the register's indicators with a value row for
// every condition (the tree-list in its selection-builder mode). The user
// ticks value rows, may negate an indicator ("Не"), and stores the ticked
// conditions as a new selection of matrix 1 ("Сохранить"), or stores it and
// puts it into the current combination ("Установить", by AND, or by the
// answer of "Добавить к текущей..." when the combination holds more than
// one context). The formula and its description come from BuildFormula; the
// selection is named by the description, which is also its comment.
//
// Negation marks belong to the rows: every refill of the list drops them.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <set>
#include <vector>

#include "analysis/build_formula.h"
#include "analysis/selection_list.h"

namespace indicators {
class TreeList;
}

namespace analysis {

class SelectionBuilder {
 public:
  // The list must outlive the controller.
  SelectionBuilder(toolkit::PromptService& prompt, SelectionHost host, indicators::TreeList& conditions);

  void onViewHint(unsigned hint);

  // "Не": negates the selected indicator row, or takes the negation back.
  void negateSelected();
  void toggleNegation(int indicatorRow);
  bool isNegated(int indicatorRow) const;
  // "Не" is enabled: the selected row is an indicator row that may be
  // negated.
  bool canNegate() const;
  // "Очистить": every negation taken back, every tick and typed condition
  // cleared.
  void clear();

  // The formula and the description of the ticked conditions.
  SelectionFormula formula() const;
  // "Сохранить": the code of the new selection, or 0 when nothing was
  // stored (said why).
  long saveContext();
  // "Установить".
  void apply();

  const std::vector<int>& negatedRows() const { return negated_; }

 private:
  bool negatable(int row) const;

  toolkit::PromptService& prompt_;
  SelectionHost host_;
  indicators::TreeList& list_;
  std::vector<int> negated_;
};

}  // namespace analysis
