/*
 * Sets up a table with one selected row that starts read-only, keeps the row height in step with
 * the font, and stores an open edit on request.
 */
#include "toolkit/grid_view.h"

#include <QApplication>
#include <QHeaderView>

namespace toolkit {

GridView::GridView(QWidget* parent) : QTableView(parent) {
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setAlternatingRowColors(true);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  horizontalHeader()->setStretchLastSection(true);
}

void GridView::setFontPointSize(int points) {
  if (points <= 0) return;
  QFont f = font();
  f.setPointSize(points);
  setFont(f);
  // The default row height does not follow the font by itself: without this a larger font would be
  // cut off in rows sized for the old one.
  verticalHeader()->setDefaultSectionSize(QFontMetrics(f).height() + 6);
}

int GridView::fontPointSize() const { return font().pointSize(); }

void GridView::setReadOnly(bool readOnly) {
  readOnly_ = readOnly;
  setEditTriggers(readOnly ? QAbstractItemView::NoEditTriggers
                           : QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                 QAbstractItemView::AnyKeyPressed);
}

bool GridView::commitPending() {
  if (state() != QAbstractItemView::EditingState) return true;
  QWidget* editor = QApplication::focusWidget();
  if (editor && isAncestorOf(editor)) {
    // The value is stored before the editor closes, because closing with NoHint stores nothing and
    // lets the editor go.
    commitData(editor);
    closeEditor(editor, QAbstractItemDelegate::NoHint);
  }
  return true;
}

int GridView::currentRow() const { return currentIndex().isValid() ? currentIndex().row() : -1; }

}  // namespace toolkit
