/*
 * Answers Qt's item-model calls from an IndicatorTree. Each index stores the tree's row number as
 * its internal id, so calls go from index to row through rowOf and back through indexOfRow. The
 * invalid index maps to row -1, whose children are the top-level rows. Positions among siblings
 * are looked up anew on each call, so rows may be added, moved or removed only between a begin and
 * an end announcement.
 */
#include "indicators/indicator_tree_model.h"

#include <QColor>

namespace indicators {

QModelIndex IndicatorTreeModel::index(int row, int column, const QModelIndex& parent) const {
  const auto& kids = tree_.children(rowOf(parent));
  if (row < 0 || row >= static_cast<int>(kids.size()) || column < 0 || column >= columnCount(parent)) return {};
  return createIndex(row, column, static_cast<quintptr>(kids[row]));
}

QModelIndex IndicatorTreeModel::indexOfRow(int r) const {
  if (r < 0 || r >= tree_.rowCount() || tree_.row(r).removed) return {};
  int pos = tree_.childIndex(r);
  // The index holds the position among siblings, the id the tree row: row 7 as a third child gives
  // (2, 0) with id 7.
  return pos < 0 ? QModelIndex() : createIndex(pos, 0, static_cast<quintptr>(r));
}

QModelIndex IndicatorTreeModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  return indexOfRow(tree_.row(rowOf(child)).parent);
}

int IndicatorTreeModel::rowCount(const QModelIndex& parent) const {
  // By Qt's convention only column 0 has children, so a note cell reports none.
  if (parent.column() > 0) return 0;
  return static_cast<int>(tree_.children(rowOf(parent)).size());
}

int IndicatorTreeModel::columnCount(const QModelIndex&) const { return noteColumn_ ? 2 : 1; }

void IndicatorTreeModel::setNoteColumn(bool shown) {
  if (shown == noteColumn_) return;
  beginResetModel();
  noteColumn_ = shown;
  endResetModel();
}

namespace {
// A negative value means no colour. Otherwise the alpha byte is forced to opaque: 0x0000FF becomes
// 0xFF0000FF.
QVariant Colour(int rgb) { return rgb < 0 ? QVariant() : QVariant(QColor(QRgb(0xFF000000u | unsigned(rgb)))); }
}  // namespace

QVariant IndicatorTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const TreeRow& r = tree_.row(rowOf(index));
  if (index.column() == 1) {
    switch (role) {
      case Qt::DisplayRole: return r.note;
      case Qt::ForegroundRole: return Colour(r.noteColour);
      case Qt::UserRole: return r.record;
      default: return {};
    }
  }
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: return r.text;
    case Qt::ForegroundRole:
      if (r.colour >= 0) return Colour(r.colour);
      return r.blue ? QVariant(QColor(Qt::blue)) : QVariant();
    case Qt::CheckStateRole:
      if (!r.hasCheck) return {};
      // The check lives in the record, while having a box is a property of the row.
      return tree_.items()[r.record].checked ? Qt::Checked : Qt::Unchecked;
    case Qt::UserRole: return r.record;
    default: return {};
  }
}

QVariant IndicatorTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole) return header_;
  return {};
}

Qt::ItemFlags IndicatorTreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::ItemIsDropEnabled;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled;
  const TreeRow& r = tree_.row(rowOf(index));
  if (tree_.items()[r.record].draggable) f |= Qt::ItemIsDragEnabled;
  if (r.hasCheck && index.column() == 0) f |= Qt::ItemIsUserCheckable;
  return f;
}

QStringList IndicatorTreeModel::mimeTypes() const { return {QString::fromLatin1(kIndicatorRowMime)}; }

void IndicatorTreeModel::rowChanged(int row) {
  QModelIndex i = indexOfRow(row);
  // Reaches to the last column, so a shown note is repainted too.
  if (i.isValid()) emit dataChanged(i, i.siblingAtColumn(columnCount(i.parent()) - 1));
}

}  // namespace indicators
