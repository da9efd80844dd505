/*
 * Shows the values in a table and turns keys, clicks and header clicks into calls on the model.
 * Filling goes through showValues, which refills the model, refits the columns and puts the
 * current cell on the first check box. Ticks are kept in the model's rows. A row's number stays
 * with its value through a sort, so positions are read from the numbers and not from where the
 * rows stand.
 */
#include "card_entry/values_grid_view.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStringList>
#include <QStyleOptionViewItem>
#include <algorithm>

namespace card_entry {

// The model is a member, and the view does not take ownership of it. The minimum section size must
// be set before adjustColumns runs: the header raises a narrower column to its minimum, and a
// larger default would widen the 23-pixel check box column.
ValuesGridView::ValuesGridView(QWidget* parent) : GridView(parent) {
  setModel(&model_);
  setReadOnly(true);
  setSelectionBehavior(QAbstractItemView::SelectItems);
  setAlternatingRowColors(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  verticalHeader()->hide();
  horizontalHeader()->setStretchLastSection(true);
  horizontalHeader()->setMinimumSectionSize(16);
  horizontalHeader()->setSectionsClickable(true);
  horizontalHeader()->setHighlightSections(false);
  QFont header = horizontalHeader()->font();
  header.setPointSize(9);
  header.setWeight(QFont::Normal);
  horizontalHeader()->setFont(header);
  connect(horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int) { sortByHeader(); });
  adjustColumns();
}

void ValuesGridView::adjustColumns() {
  // The widths of the table suit a small font; the largest number of the
  // list is always shown whole, whatever the font.
  const std::vector<ValueRow>& rows = model_.rows();
  // Looks for the row with the highest number, since a sort can put it anywhere in the list. Blank
  // rows have number 0 and are passed over; with no numbered row `largest` stays -1 and only the
  // table width counts.
  int largest = -1;
  for (int r = 0; r < static_cast<int>(rows.size()); ++r)
    if (rows[size_t(r)].number > 0 && (largest < 0 || rows[size_t(r)].number > rows[size_t(largest)].number))
      largest = r;
  int w = NumberColumnWidth(static_cast<int>(rows.size()));
  if (largest >= 0) {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    // A shown grid takes one pixel of the cell for its line, hence the added 1.
    const int needed = itemDelegate()->sizeHint(option, model_.index(largest, 0)).width() + (showGrid() ? 1 : 0);
    w = std::max(w, needed);
  }
  if (w > 0) setColumnWidth(0, w);
  setColumnWidth(1, 23);
  // With a viewport of 300 and columns of 30 and 23, the text gets 300 - 30 - 23 - 22 = 225. A
  // very narrow viewport gives 0, not a negative width.
  setColumnWidth(2, std::max(0, viewport()->width() - columnWidth(0) - columnWidth(1) - 22));
}

void ValuesGridView::showValues(IKSVariable* indicator, int ownerRow, bool multiple, const QString& textAbove,
                                IKSDataset* dataset) {
  model_.showValues(indicator, ownerRow, multiple, textAbove, dataset);
  adjustColumns();
  if (model_.ValuesGridList::rowCount() > 0) setCurrentIndex(model_.index(0, 1));
}

void ValuesGridView::checkValue(const QString& text, bool state) {
  const int row = model_.checkValue(text, state);
  if (row >= 0) showRow(row);
}

int ValuesGridView::valueCount() const {
  int n = 0;
  for (const ValueRow& r : model_.rows()) n += r.number > 0;
  return n;
}

QString ValuesGridView::valueText(int position) const {
  for (const ValueRow& r : model_.rows())
    if (r.number > 0 && r.number == position) return r.text;
  return {};
}

// The numbers are sorted because the rows may stand in text order: ticked rows numbered 5 and 2
// give "2 ,5". With no tick the result is empty.
QString ValuesGridView::checkedPositions() const {
  std::vector<int> numbers;
  for (int r = 0; r < model_.ValuesGridList::rowCount(); ++r)
    if (model_.isRowChecked(r)) numbers.push_back(model_.rows()[size_t(r)].number);
  std::sort(numbers.begin(), numbers.end());
  QStringList parts;
  for (int n : numbers) parts << QString::number(n);
  return parts.join(QStringLiteral(" ,"));
}

void ValuesGridView::showRow(int row) {
  const QModelIndex i = model_.index(row, 1);
  scrollTo(i, QAbstractItemView::PositionAtTop);
}

void ValuesGridView::sortByHeader() {
  const int row = model_.sortByText();
  if (row >= 0) {
    showRow(row);
    setCurrentIndex(model_.index(row, 1));
  }
}

void ValuesGridView::keyPressEvent(QKeyEvent* event) {
  const int rows = model_.ValuesGridList::rowCount();
  const int row = currentRow();
  switch (event->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Left:
    case Qt::Key_F12:
      emit focusBackRequested();
      event->accept();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Back to the card grid, whose current cell stays where it was.
      if (row >= 0) emit focusBackRequested();
      event->accept();
      return;
    case Qt::Key_Up:
      if (row == 0 && rows > 0) {
        setCurrentIndex(model_.index(rows - 1, currentIndex().column()));
        event->accept();
        return;
      }
      break;
    case Qt::Key_Down:
      if (rows > 0 && row == rows - 1) {
        setCurrentIndex(model_.index(0, currentIndex().column()));
        event->accept();
        return;
      }
      break;
    case Qt::Key_Space:
      if (row >= 0) {
        // Space acts on the check box column whichever column is current, and goes through the
        // model's setData so that the tick rules of the list apply.
        model_.setData(model_.index(row, 1), model_.isRowChecked(row) ? Qt::Unchecked : Qt::Checked,
                       Qt::CheckStateRole);
        event->accept();
        return;
      }
      break;
    default:
      break;
  }
  GridView::keyPressEvent(event);
}

void ValuesGridView::mousePressEvent(QMouseEvent* event) {
  // A box that may not change is no checkable item: the click is told to the
  // list, which says why.
  const QModelIndex i = indexAt(event->position().toPoint());
  if (i.isValid() && i.column() == 1 && !model_.editable() && event->button() == Qt::LeftButton) model_.click(i.row());
  GridView::mousePressEvent(event);
}

// An empty list announces nothing. Otherwise the current cell moves to the first ticked row, or
// stays where it is when nothing is ticked.
void ValuesGridView::focusInEvent(QFocusEvent* event) {
  GridView::focusInEvent(event);
  if (model_.ValuesGridList::rowCount() == 0) return;
  emit focusEntered();
  const int first = model_.firstCheckedRow();
  if (first >= 0) setCurrentIndex(model_.index(first, 1));
}

void ValuesGridView::resizeEvent(QResizeEvent* event) {
  GridView::resizeEvent(event);
  adjustColumns();
}

}  // namespace card_entry
