// The sectioned list of the standard reports (reports_list.h).
#include "analysis/reports_list.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "analysis/report_definitions.h"
#include "toolkit/prompt_service.h"

namespace analysis {

// --- The model -------------------------------------------------------------------

void ReportsListModel::fill() {
  // Puts the whole model back to its starting state, so ticks and expansion never outlast the rows
  // they belong to. The row codes rely on report numbers staying below 1000: 3000 is section 3
  // because 3000 / 1000 = 3, while 57 can only be a report.
  rows_.clear();
  for (int k = 1; k <= kSectionCount; ++k) rows_.push_back(1000 * k);
  checked_.assign(kReportCount, 0);
  expanded_.assign(kSectionCount, 0);
  item_ = 0;
  section_ = 0;
  keyboard_ = false;
}

bool ReportsListModel::anyTicked() const {
  for (int t : checked_)
    if (t) return true;
  return false;
}

// The caller must have checked that the section is collapsed, because a second call would insert
// the same reports again. They go directly below the section row in number order: with first = 5
// and count = 3, a section at row 2 gets reports 5, 6 and 7 at rows 3, 4 and 5. Rows further down
// move by count, so row indexes taken earlier for them no longer hold.
void ReportsListModel::expand(int row, int section) {
  const ReportSection* s = Section(section);
  if (!s) return;
  for (int i = 0; i < s->count; ++i) rows_.insert(rows_.begin() + row + 1 + i, s->first + i);
  expanded_[section - 1] = 1;
}

// The reverse of expand, valid only on an expanded section: it erases count rows below the section
// row without looking at what they hold. The section row itself keeps its index, so callers may go
// on using it.
void ReportsListModel::collapse(int row, int section) {
  const ReportSection* s = Section(section);
  if (!s) return;
  rows_.erase(rows_.begin() + row + 1, rows_.begin() + row + 1 + s->count);
  // Report n has entry n - 1, so first = 5 and count = 3 clear entries 4 to 6.
  for (int i = 0; i < s->count; ++i) checked_[s->first - 1 + i] = 0;
  expanded_[section - 1] = 0;
}

// A row out of range changes nothing. A report row returns before section_ is set, so section_
// keeps the section last acted on.
void ReportsListModel::toggleItem(int row) {
  if (row < 0 || row >= rowCount()) return;
  item_ = row;
  const int data = rows_[row];
  if (!isSectionRow(data)) {
    checked_[data - 1] = checked_[data - 1] ? 0 : 1;
    return;
  }
  section_ = data / 1000;
  if (isExpanded(section_))
    collapse(row, section_);
  else
    expand(row, section_);
}

// A report row or a row out of range gives an empty vector and leaves the current row alone.
// Expand and collapse test the state first, since the helpers don't, so repeating either command
// is harmless.
std::vector<int> ReportsListModel::sectionCommand(int row, int mode) {
  if (row < 0 || row >= rowCount() || !isSectionRow(rows_[row])) return {};
  item_ = row;
  section_ = rows_[row] / 1000;
  const ReportSection* s = Section(section_);
  if (!s) return {};
  switch (mode) {
    case SECTION_EXPAND:
      if (!isExpanded(section_)) expand(row, section_);
      break;
    case SECTION_COLLAPSE:
      if (isExpanded(section_)) collapse(row, section_);
      break;
    case SECTION_SELECT:
    case SECTION_CLEAR:
      // Selecting expects an expanded section, as the menu ensures, so that no tick lands on a
      // report without a row.
      for (int i = 0; i < s->count; ++i) checked_[s->first - 1 + i] = mode == SECTION_SELECT ? 1 : 0;
      break;
    case SECTION_EXECUTE: {
      // The result has the full length, so entry n - 1 still means report n for the receiver.
      // Ticks in other sections stay 0 here even when they are set in the model.
      std::vector<int> ticks(kReportCount, 0);
      for (int i = 0; i < s->count; ++i) ticks[s->first - 1 + i] = checked_[s->first - 1 + i] ? 1 : 0;
      return ticks;
    }
    default:
      break;
  }
  return {};
}

void ReportsListModel::clearAll() {
  // The row count is read again on each pass because collapse shrinks the list. Collapsing removes
  // only rows below the current one, so the next index is the next section. Once only section rows
  // are left the loop stops early.
  for (int row = 0; row < rowCount() && rowCount() > kSectionCount; ++row) {
    const int data = rows_[row];
    if (isSectionRow(data) && isExpanded(data / 1000)) {
      item_ = row;
      section_ = data / 1000;
      collapse(row, section_);
    }
  }
  item_ = 0;
}

void ReportsListModel::selectAll() {
  checked_.assign(kReportCount, 1);
  // The list grows while it is walked: after an expansion the loop steps over the inserted report
  // rows, which aren't section rows, until it meets the next section. The ticks can be set
  // beforehand because expand doesn't touch them.
  for (int row = 0; row < rowCount(); ++row) {
    const int data = rows_[row];
    if (isSectionRow(data) && !isExpanded(data / 1000)) {
      item_ = row;
      section_ = data / 1000;
      expand(row, section_);
    }
  }
  item_ = 0;
}

// --- The widget ------------------------------------------------------------------

namespace {

constexpr int kNumberWidth = 100;

// The text of a row and the width it is wrapped in.
QString RowText(int data) {
  if (ReportsListModel::isSectionRow(data)) {
    const ReportSection* s = Section(data / 1000);
    return s ? QString::fromUtf16(s->name) : QString();
  }
  return ReportTitle(data);
}

// Where the title of every row begins: 10 px right of the number box.
constexpr int kTextLeft = kNumberWidth + 10;

class RowDelegate final : public QStyledItemDelegate {
 public:
  explicit RowDelegate(ReportsList* list) : QStyledItemDelegate(list), list_(list) {}

  // The height depends on the viewport width, so it must be asked for again after a resize. With a
  // viewport of 400 the text wraps at 400 - 110 - 4 = 286; a title that fits one line of a 16 px
  // font gets 2 * 16 + 5 = 37. The 100000 only keeps the measuring box from limiting the height.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int data = index.data(Qt::UserRole).toInt();
    const int width = std::max(50, list_->viewport()->width() - kTextLeft - 4);
    const QFontMetrics fm(option.font);
    int h = fm.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, RowText(data)).height();
    if (h <= fm.height()) h = 2 * fm.height();  // every row at least two lines high
    return {width + kTextLeft, h + 5};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int data = index.data(Qt::UserRole).toInt();
    const ReportsListModel& model = list_->ticks();
    // The highlight follows the model's current row, not Qt's selection state, and shows only
    // while the keyboard was used last.
    const bool selected = index.row() == model.currentRow();
    const QRect r = option.rect;
    const QFontMetrics fm(option.font);
    p->save();
    p->setFont(option.font);
    const QRect text(r.left() + kTextLeft, r.top(), r.width() - kTextLeft - 2, r.height());
    if (ReportsListModel::isSectionRow(data)) {
      p->fillRect(r, ReportsList::sectionColor());
      // Raised when chosen with the keyboard, sunken otherwise.
      const bool raised = model.keyboard() && selected;
      // Swapping the light and dark pens between the top-left and bottom-right edges is what makes
      // the row look raised or sunken.
      p->setPen(raised ? Qt::white : QColor(32, 64, 64));
      p->drawLine(r.topLeft(), r.topRight());
      p->drawLine(r.topLeft(), r.bottomLeft());
      p->setPen(raised ? QColor(32, 64, 64) : Qt::white);
      p->drawLine(r.bottomLeft(), r.bottomRight());
      p->drawLine(r.topRight(), r.bottomRight());
      p->setPen(Qt::white);
      const int y = r.top() + std::max(0, (r.height() - fm.height()) / 2);
      p->drawText(QRect(r.left() + 5, y, kNumberWidth - 5, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                  QStringLiteral("Раздел %1").arg(data / 1000));
      p->drawText(text, Qt::TextWordWrap | Qt::AlignVCenter, RowText(data));
    } else {
      p->fillRect(r, model.isChecked(data) ? ReportsList::tickedColor() : ReportsList::reportColor());
      const QColor frame = model.keyboard() && selected ? QColor(255, 0, 0) : QColor(128, 128, 128);
      p->setPen(frame);
      p->drawRect(QRect(r.left(), r.top(), kNumberWidth, r.height() - 1));
      p->drawRect(QRect(r.left() + kNumberWidth, r.top(), r.width() - kNumberWidth - 1, r.height() - 1));
      p->setPen(Qt::black);
      const int y = r.top() + std::max(0, (r.height() - fm.height()) / 2);
      p->drawText(QRect(r.left() + kNumberWidth / 2 - 5, y, kNumberWidth / 2, fm.height()),
                  Qt::AlignLeft | Qt::AlignVCenter, QString::number(data));
      p->drawText(text, Qt::TextWordWrap | Qt::AlignVCenter, RowText(data));
    }
    p->restore();
  }

 private:
  ReportsList* list_;
};

}  // namespace

ReportsList::ReportsList(toolkit::PromptService& prompt, QWidget* parent) : QListWidget(parent), prompt_(prompt) {
  setObjectName("reportsList");
  setItemDelegate(new RowDelegate(this));
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setResizeMode(QListView::Adjust);
  setUniformItemSizes(false);
  QPalette pal = palette();
  // The area below the last row takes the window colour, so the list blends into the form.
  pal.setColor(QPalette::Base, pal.color(QPalette::Window));
  setPalette(pal);
  refresh();
}

// Rebuilds every item, so it must follow each change of the model's rows or ticks. Clearing loses
// the scroll position and making a row current may scroll to it, which is why the saved position
// is put back after both.
void ReportsList::refresh() {
  const int scroll = verticalScrollBar() ? verticalScrollBar()->value() : 0;
  clear();
  for (int row = 0; row < model_.rowCount(); ++row) {
    // Constructed with the list as parent, the item appends itself and is owned by the list;
    // clear() deletes it.
    auto* item = new QListWidgetItem(this);
    const int data = model_.rowData(row);
    item->setData(Qt::UserRole, data);
    item->setData(Qt::AccessibleTextRole, RowText(data));
  }
  if (model_.rowCount() > 0) setCurrentRow(std::min(model_.currentRow(), model_.rowCount() - 1));
  verticalScrollBar()->setValue(scroll);
  doItemsLayout();
  viewport()->update();
}

void ReportsList::clearAll() {
  model_.clearAll();
  refresh();
}

void ReportsList::selectAll() {
  // Updates are held back so that the half-built list isn't painted.
  setUpdatesEnabled(false);
  model_.selectAll();
  refresh();
  setUpdatesEnabled(true);
}

void ReportsList::runSectionCommand(int row, int mode) {
  std::vector<int> ticks = model_.sectionCommand(row, mode);
  refresh();
  if (mode != ReportsListModel::SECTION_EXECUTE) return;
  // An empty vector, which a row that isn't a section gives, ends in the same message as a section
  // without ticks.
  bool any = false;
  for (int t : ticks) any = any || t;
  if (!any) {
    prompt_.message(QStringLiteral("В разделе нет выбранных отчетов для построения."));
    return;
  }
  if (executeSection) executeSection(ticks);
}

void ReportsList::mousePressEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->position().toPoint());
  // Acts only when the left button is the sole one held. The base class is bypassed, so the
  // current row comes from the model through refresh.
  if (event->button() == Qt::LeftButton && event->buttons() == Qt::LeftButton && index.isValid()) {
    model_.toggleItem(index.row());
    model_.setKeyboard(false);
    refresh();
    return;
  }
  if (event->button() == Qt::RightButton && index.isValid()) {
    const int data = model_.rowData(index.row());
    if (ReportsListModel::isSectionRow(data) && model_.isExpanded(data / 1000)) {
      const int row = index.row();
      QMenu menu(this);
      QAction* select = menu.addAction(QStringLiteral("Выбрать весь раздел"));
      QAction* clear = menu.addAction(QStringLiteral("Очистить все в разделе"));
      QAction* run = menu.addAction(QStringLiteral("Выполнить из раздела"));
      // The command chosen, acted on once the menu is closed.
      QAction* chosen = nullptr;
      connect(&menu, &QMenu::triggered, &menu, [&chosen](QAction* a) { chosen = a; });
      menu.exec(event->globalPosition().toPoint());
      // If the menu was closed without a choice, chosen is still null and matches none of the
      // three commands.
      if (chosen == select) runSectionCommand(row, ReportsListModel::SECTION_SELECT);
      if (chosen == clear) runSectionCommand(row, ReportsListModel::SECTION_CLEAR);
      if (chosen == run) runSectionCommand(row, ReportsListModel::SECTION_EXECUTE);
      return;
    }
  }
  QListWidget::mousePressEvent(event);
}

void ReportsList::keyPressEvent(QKeyEvent* event) {
  // Set before the key is handled, so the repaint that follows already shows the keyboard
  // highlight.
  model_.setKeyboard(true);
  if (event->key() == Qt::Key_Space && currentRow() >= 0) {
    model_.toggleItem(currentRow());
    refresh();
    return;
  }
  QListWidget::keyPressEvent(event);
  // The caret row becomes the row acted on.
  model_.setCurrentRow(currentRow());
  // The whole viewport is repainted because both the row left and the row entered change their
  // look.
  viewport()->update();
}

void ReportsList::resizeEvent(QResizeEvent* event) {
  QListWidget::resizeEvent(event);
  doItemsLayout();  // the word-wrapped heights follow the width
}

}  // namespace analysis
