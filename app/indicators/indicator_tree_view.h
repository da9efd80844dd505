// IndicatorTreeView: the tree-list control every form uses to show the
// register's indicators, or a plain list of named codes.
//
// A QTreeView over IndicatorTreeModel, which shows an IndicatorTree. The
// owner is set explicitly (setOwner with a TreeOwner and a mode); the mode
// decides which rows the fill leaves out and which owner callbacks run:
//   TREE_MODE_INDICATOR_EDIT   selectionChanged after a press, Up or Down
//   TREE_MODE_SELECTION_LIST   selectionChanged (press, Up, Down), focused,
//                              deleteKey in place of removing a row
//   TREE_MODE_SELECTION_BUILDER pressed; isNegated while a condition is shown
//   TREE_MODE_TABLES           rowRemoving before Delete removes a row;
//                              addToAxis on Shift+Left/Up/Right (1, 2, 3)
// Keys: Space toggles a row with children (or the check of a leaf that has a
// box), Left collapses, Right expands, Delete removes the row with
// TREE_DELETE_KEY; with TREE_KEEP_FIRST_OPEN the first row never closes, and
// a double click never closes the first row. In the card information output
// and the selection builder, closing a row unchecks the leaves beneath it.
//
// Dragging: a draggable row (not from a press on its check box) is dragged
// as kIndicatorRowMime carrying (tree, record index); a drop on the same
// tree moves the row among its siblings; other windows decode the payload
// with DecodeIndicatorDrag and read the record from the source tree.
//
// Single-threaded: UI thread only.
#pragma once

#include <QPoint>
#include <QSet>
#include <QTreeView>
#include <optional>
#include <utility>

#include "indicators/indicator_tree.h"
#include "indicators/indicator_tree_model.h"

class QMimeData;

namespace toolkit {
class PromptService;
}

namespace indicators {

class IndicatorTreeView;

// What the tree calls back in its owner (see the table above).
class TreeOwner {
 public:
  virtual ~TreeOwner() = default;
  virtual void treeSelectionChanged(IndicatorTreeView*) {}
  virtual void treeFocused(IndicatorTreeView*) {}
  virtual void treeDeleteKey(IndicatorTreeView*) {}
  virtual void treePressed(IndicatorTreeView*) {}
  virtual bool treeIsNegated(IndicatorTreeView*, int /*indicatorRow*/) { return false; }
  virtual void treeRowRemoving(IndicatorTreeView*, int /*row*/) {}
  virtual void treeAddToAxis(IndicatorTreeView*, int /*row*/, int /*axis*/) {}
};

// The dialogs of a typed condition; replaced in tests.
class ConditionPrompt {
 public:
  virtual ~ConditionPrompt() = default;
  // The one-value dialog at a screen point; empty when cancelled.
  virtual QString askValue(const QPoint& at) = 0;
  // The range dialog ("От", "До") at a screen point; empty texts when cancelled.
  virtual std::pair<QString, QString> askRange(const QPoint& at) = 0;
  // Typed bounds that do not pass the checks.
  virtual void refused(const QString& text) = 0;
};

// The frameless dialogs without buttons: Enter accepts, Escape cancels.
// The message goes through the program's prompt service.
class DialogConditionPrompt final : public ConditionPrompt {
 public:
  explicit DialogConditionPrompt(toolkit::PromptService* prompt = nullptr) : prompt_(prompt) {}
  void setPromptService(toolkit::PromptService* prompt) { prompt_ = prompt; }
  QString askValue(const QPoint& at) override;
  std::pair<QString, QString> askRange(const QPoint& at) override;
  void refused(const QString& text) override;

 private:
  toolkit::PromptService* prompt_;
};

// Bounds of a range condition checked and normalised by the indicator's
// base type: integers must be 4-byte integers, reals accept "," and "." and
// are kept with ","; dates take any non-digit as the separator and are kept
// as "dd.mm.yyyy". With both bounds the lower must not exceed the upper.
// nullopt: invalid ("Неправильно введены значения."), or both empty.
std::optional<std::pair<QString, QString>> CheckRange(int baseType, QString from, QString to);

// The drag payload (kIndicatorRowMime).
QMimeData* EncodeIndicatorDrag(const IndicatorTreeView* tree, int record);
// The source tree and record index, when data holds a payload of a tree
// that still exists.
std::optional<std::pair<IndicatorTreeView*, int>> DecodeIndicatorDrag(const QMimeData* data);

class IndicatorTreeView : public QTreeView {
  Q_OBJECT
 public:
  explicit IndicatorTreeView(QWidget* parent = nullptr);
  ~IndicatorTreeView() override;

  void setOptions(int options) { options_ = NormalizeOptions(options); }
  int options() const { return options_; }
  void setOwner(TreeOwner* owner, int mode) {
    owner_ = owner;
    mode_ = mode;
  }
  int mode() const { return mode_; }
  void setConditionPrompt(ConditionPrompt* prompt) { conditions_ = prompt; }
  // Where the default condition dialogs report refused bounds.
  void setPromptService(toolkit::PromptService* prompt) { defaultConditions_.setPromptService(prompt); }
  void setHeaderText(const QString& text) { model_->setHeader(text); }
  // Shows the rows' notes in a column of their own, `width` pixels wide,
  // before the rows' texts.
  void showNoteColumn(int width);
  // The "FontSize" setting, applied by the next fill: above 0 the rows get
  // "MS Sans Serif" of that size (10: rows 16 pixels high); 0 keeps the
  // default font.
  void setFontSize(int size) { fontSize_ = size; }

  // Empties the tree; with a dataset, builds the register's rows for the
  // mode and options, opens and selects the top row.
  void fill(IKSDataset* dataset);
  // Empties the tree and drops every record (the register closes).
  void clearAll() { fill(nullptr); }

  // Rows added by owners of plain lists, and single rows afterwards.
  int addRootItem(const QString& text);
  int addValueItem(const QString& text, int code, int parentRow = -1);
  int addVariableItems(IKSVariable* variable, IKSPartition* partition, int parentRow, bool addRow);
  void removeRow(int row);
  void setRowText(int row, const QString& text);

  IndicatorTree& tree() { return tree_; }
  const IndicatorTree& tree() const { return tree_; }
  IndicatorTreeModel* treeModel() const { return model_; }
  // The selected row, or -1.
  int selectedRow() const;
  void selectRow(int row);
  void expandRow(int row);
  QModelIndex indexOfRow(int row) const { return model_->indexOfRow(row); }

  // Sets the check of a row with a box as a click on the box does (asking
  // for the condition in the selection builder).
  void toggleCheck(int row);
  // Asks for (set) or clears the typed condition of a value row of the
  // selection builder; false when the row must not stay checked.
  bool editValueCondition(int row, bool set);
  // Moves the dragged row as a drop on target does; true when it moved.
  bool reorder(int dragged, int target);

  bool clickOnCheck() const { return clickOnCheck_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void startDrag(Qt::DropActions actions) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  bool isFirstRow(int row) const;
  bool clearsChecksOnClose() const { return mode_ == TREE_MODE_CARD_INFO || mode_ == TREE_MODE_SELECTION_BUILDER; }
  void uncheckLeaves(int row);
  void setChecked(int row, bool checked);
  void tellSelection();
  QSet<int> expandedRows() const;
  void restoreExpanded(const QSet<int>& rows);

  IndicatorTree tree_;
  IndicatorTreeModel* model_;
  TreeOwner* owner_ = nullptr;
  ConditionPrompt* conditions_ = nullptr;
  DialogConditionPrompt defaultConditions_;
  int mode_ = TREE_MODE_NONE;
  int options_ = 0;
  int fontSize_ = 0;
  bool clickOnCheck_ = false;
};

}  // namespace indicators
