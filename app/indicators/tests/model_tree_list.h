// A tree-list without widgets for the controller tests: an IndicatorTree, its
// item model watched by QAbstractItemModelTester (so every change the
// controller makes is announced correctly), a current row and a set of open
// rows standing in for the view's.
#pragma once

#include <QAbstractItemModelTester>
#include <memory>
#include <set>

#include "indicators/dict_controller.h"
#include "indicators/indicator_tree_model.h"

class ModelTreeList final : public indicators::TreeList {
 public:
  ModelTreeList(int mode, int options)
      : model_(tree_),
        tester_(&model_, QAbstractItemModelTester::FailureReportingMode::QtTest),
        mode_(mode),
        options_(options) {}

  indicators::IndicatorTree& tree() override { return tree_; }
  void setFontSize(int size) override { fontSize = size; }
  void fill(IKSDataset* dataset) override {
    selected_ = -1;
    open_.clear();
    model_.beginChange();
    int root = indicators::IndicatorTreeBuilder(tree_, mode_, options_).fill(dataset);
    model_.endChange();
    if (root >= 0) {
      open_.insert(root);
      selected_ = root;
    }
    ++fills;
  }
  void addValueRows(const std::vector<indicators::ValueRow>& rows) override {
    model_.beginChange();
    indicators::IndicatorTreeBuilder builder(tree_, mode_, options_);
    for (const indicators::ValueRow& row : rows) builder.addValueItem(row, -1);
    model_.endChange();
  }
  int addVariableItems(IKSVariable* variable, IKSPartition* partition, int parentRow, bool addRow) override {
    model_.beginChange();
    int r = indicators::IndicatorTreeBuilder(tree_, mode_, options_).addVariableItems(variable, partition,
                                                                                        parentRow, addRow);
    model_.endChange();
    return r;
  }
  void removeRow(int row) override {
    if (!model_.indexOfRow(row).isValid()) return;
    model_.beginRemove(row);
    tree_.removeRow(row);
    model_.endRemove();
    if (selected_ >= 0 && tree_.row(selected_).removed) selected_ = -1;
  }
  void setRowText(int row, const QString& text) override {
    tree_.row(row).text = text;
    model_.rowChanged(row);
  }
  int selectedRow() const override { return selected_; }
  void selectRow(int row) override { selected_ = model_.indexOfRow(row).isValid() ? row : -1; }
  void expandRow(int row) override { open_.insert(row); }
  bool isOpen(int row) const { return open_.count(row) > 0; }
  // As a tree view walks up: the previous sibling's last shown descendant,
  // or the parent.
  int rowAbove(int row) const override {
    int at = tree_.childIndex(row);
    if (at <= 0) return tree_.row(row).parent;
    int above = tree_.children(tree_.row(row).parent)[at - 1];
    while (isOpen(above) && !tree_.children(above).empty()) above = tree_.children(above).back();
    return above;
  }

  indicators::IndicatorTreeModel& model() { return model_; }
  int fontSize = 0;
  int fills = 0;

 private:
  indicators::IndicatorTree tree_;
  indicators::IndicatorTreeModel model_;
  QAbstractItemModelTester tester_;
  int mode_;
  int options_;
  int selected_ = -1;
  std::set<int> open_;
};
