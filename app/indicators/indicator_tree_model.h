// IndicatorTreeModel: the Qt item model over an IndicatorTree.
//
// One column, or two where the list shows the rows' notes (column 1; the
// view may place it first); a row's index carries the tree's row number
// (rowOf), so a row keeps its index data while rows around it come and go.
// Roles: display and edit the row's text (column 0) or note (column 1),
// foreground the row's own colour, else blue for partition and vector rows,
// the check state for rows with a box, Qt::UserRole the record index. Rows are
// selectable and accept drops; a draggable record's row can be dragged (as
// kIndicatorRowMime, see indicator_tree_view.h), a row with a box checked.
//
// The model does not own the tree and never changes it: whoever changes the
// tree announces the change around it, a whole refill with
// beginChange/endChange, one appended row with beginAppend/endAppend, one
// removed row (with its descendants) with beginRemove/endRemove, a new text
// or check with rowChanged. Which rows are open is the view's business.
//
// Single-threaded: UI thread only.
#pragma once

#include <QAbstractItemModel>
#include <QString>
#include <QStringList>

#include "indicators/indicator_tree.h"

namespace indicators {

// The drag payload's MIME type.
inline constexpr const char* kIndicatorRowMime = "application/x-vantrel-indicator-row";

class IndicatorTreeModel final : public QAbstractItemModel {
  Q_OBJECT
 public:
  // The tree must outlive the model.
  explicit IndicatorTreeModel(IndicatorTree& tree, QObject* parent = nullptr) : QAbstractItemModel(parent), tree_(tree) {}

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;

  // The text of the rows' column header.
  void setHeader(const QString& text) { header_ = text; }
  // Whether the notes have a column of their own (announced as a reset).
  void setNoteColumn(bool shown);
  bool noteColumn() const { return noteColumn_; }
  // The index of a tree row; invalid for -1, a removed row or one out of range.
  QModelIndex indexOfRow(int row) const;
  // The tree row of an index; -1 for the invalid index (the invisible root).
  static int rowOf(const QModelIndex& index) { return index.isValid() ? static_cast<int>(index.internalId()) : -1; }

  // Whole changes are announced once (no repaint per row).
  void beginChange() { beginResetModel(); }
  void endChange() { endResetModel(); }
  // The row's text or check changed.
  void rowChanged(int row);
  // A row goes to position pos among the children of parentRow (-1: top).
  void beginAppend(int parentRow, int pos) { beginInsertRows(indexOfRow(parentRow), pos, pos); }
  void endAppend() { endInsertRows(); }
  // The row (a shown one) and its descendants go.
  void beginRemove(int row) {
    QModelIndex i = indexOfRow(row);
    beginRemoveRows(i.parent(), i.row(), i.row());
  }
  void endRemove() { endRemoveRows(); }

 private:
  IndicatorTree& tree_;
  QString header_;
  bool noteColumn_ = false;
};

}  // namespace indicators
