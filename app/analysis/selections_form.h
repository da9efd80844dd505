// The selections mode ("Формирование выборок"): a title over a splitter with
// the selection builder on the left (a third of the width) and the
// selection list on the right. Thin Qt shells over SelectionBuilder and
// SelectionList; the small dialogs "Добавить к текущей..." and the rename
// dialog are here too.
//
// A row of "Выборки" dragged onto "Текущая выборка" joins the current
// combination as "Установить" does (the payload is the tree-list's
// kIndicatorRowMime).
//
// Single-threaded: UI thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "analysis/selection_builder.h"
#include "analysis/selection_list.h"
#include "indicators/dict_controller.h"
#include "indicators/indicator_tree_view.h"
#include "toolkit/view_hints.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;

namespace shell {
struct AppContext;
}  // namespace shell

namespace analysis {

// An IndicatorTreeView as the controllers drive it.
class ViewTreeList final : public indicators::TreeList {
 public:
  explicit ViewTreeList(indicators::IndicatorTreeView& view, bool draggableRows = false)
      : view_(view), draggable_(draggableRows) {}
  indicators::IndicatorTree& tree() override { return view_.tree(); }
  void setFontSize(int size) override { view_.setFontSize(size); }
  void fill(IKSDataset* dataset) override { view_.fill(dataset); }
  void addValueRows(const std::vector<indicators::ValueRow>& rows) override;
  int addVariableItems(IKSVariable* variable, IKSPartition* partition, int parentRow, bool addRow) override {
    return view_.addVariableItems(variable, partition, parentRow, addRow);
  }
  void removeRow(int row) override { view_.removeRow(row); }
  void setRowText(int row, const QString& text) override { view_.setRowText(row, text); }
  int selectedRow() const override { return view_.selectedRow(); }
  void selectRow(int row) override { view_.selectRow(row); }
  void expandRow(int row) override { view_.expandRow(row); }
  int rowAbove(int row) const override;

 private:
  indicators::IndicatorTreeView& view_;
  bool draggable_;
};

// "Добавить к текущей...": "...по И" (1), "...по ИЛИ" (2), "Отменить" (0),
// placed above its anchor button.
class AddToCurrentDialog final : public QDialog {
 public:
  AddToCurrentDialog(QWidget* parent, QWidget* anchor);
  int result() const { return result_; }

 private:
  int result_ = 0;
};

// The rename dialog: "Название выборки" and the comment under "Описание
// выборки"; "Продолжить" accepts.
class ContextNameDialog final : public QDialog {
 public:
  ContextNameDialog(QWidget* parent, const QString& name, const QString& comment);
  QString name() const;

 private:
  QLineEdit* name_;
};

// The left pane.
class SelectionBuilderPane final : public QWidget, public indicators::TreeOwner {
 public:
  SelectionBuilderPane(toolkit::PromptService& prompt, SelectionHost host, QWidget* parent);
  SelectionBuilder& controller() { return *controller_; }
  indicators::IndicatorTreeView* conditions() const { return tree_; }
  void onViewHint(unsigned hint);
  void refresh();

  void treePressed(indicators::IndicatorTreeView*) override { refresh(); }
  bool treeIsNegated(indicators::IndicatorTreeView*, int row) override { return controller_->isNegated(row); }

 private:
  indicators::IndicatorTreeView* tree_;
  std::unique_ptr<ViewTreeList> list_;
  std::unique_ptr<SelectionBuilder> controller_;
  QPushButton* apply_;
  QPushButton* save_;
  QPushButton* clear_;
  QPushButton* not_;
};

// The right pane.
class SelectionListPane final : public QWidget, public indicators::TreeOwner {
 public:
  SelectionListPane(toolkit::PromptService& prompt, SelectionHost host, QWidget* parent);
  SelectionList& controller() { return *controller_; }
  indicators::IndicatorTreeView* contexts() const { return contexts_; }
  indicators::IndicatorTreeView* current() const { return current_; }
  void onViewHint(unsigned hint);
  void refresh();
  // A drop on "Текущая выборка": true when it held a row of "Выборки",
  // which then joined the combination.
  bool dropOnCurrent(const QMimeData* data);

  void treeSelectionChanged(indicators::IndicatorTreeView*) override;
  void treeFocused(indicators::IndicatorTreeView* tree) override;
  void treeDeleteKey(indicators::IndicatorTreeView*) override;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  bool acceptsDrag(const QMimeData* data) const;
  void popup(indicators::IndicatorTreeView* tree, const QPoint& at);

  indicators::IndicatorTreeView* contexts_;
  indicators::IndicatorTreeView* current_;
  std::unique_ptr<ViewTreeList> contextsList_;
  std::unique_ptr<ViewTreeList> currentList_;
  std::unique_ptr<SelectionList> controller_;
  QPushButton* set_;
  QPushButton* save_;
  QPushButton* clear_;
  QPushButton* rename_;
  QPushButton* delete_;
  QLabel* caption_;
  QLabel* count_;
};

class SelectionsForm final : public toolkit::ViewHintListener {
 public:
  SelectionsForm(QWidget* parent, shell::AppContext& app);
  ~SelectionsForm() override;
  SelectionsForm(const SelectionsForm&) = delete;
  SelectionsForm& operator=(const SelectionsForm&) = delete;

  QWidget* widget() const { return page_; }
  void initialUpdate() { onViewHint(nullptr, 0); }
  void onViewHint(toolkit::ViewHintListener* sender, unsigned hint) override;

  SelectionBuilderPane* builder() const { return builder_; }
  SelectionListPane* list() const { return list_; }
  // The answers of the two dialogs, replaced in tests.
  std::function<int()> askAndOr;
  std::function<std::optional<QString>(const QString&, const QString&)> askName;

 private:
  int askAndOrAt(const char* anchorName);
  QPointer<QWidget> page_;
  SelectionBuilderPane* builder_ = nullptr;
  SelectionListPane* list_ = nullptr;
};

}  // namespace analysis
