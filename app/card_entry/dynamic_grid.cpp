/*
 * Shows the follow-up records as a table and carries the user's typing, keys and list choices into
 * DynamicRecords, which holds the data. Table row r is records row r + 1, and table column c is
 * record c - 2, after a label and a name column. A typed value passes validateEdit, which leaves
 * its final text in the model, and setData then stores that text. Choices from the values list
 * come in through applyValueText, applyCheckedValues and clearCurrentValue, each of which first
 * asks mayChangeCurrent. When the records report a change, the grid reloads the model, fits its
 * columns and returns to the current cell.
 */
#include "card_entry/dynamic_grid.h"

#include <QBrush>
#include <QColor>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QHeaderView>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QStyleOptionViewItem>

#include "com/variant.h"
#include "card_entry/entry_helpers.h"
#include "card_entry/general_data_grid.h"
#include "card_entry/values_link.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_record.h"
#include "toolkit/plain_text.h"
#include "toolkit/prompt_service.h"

namespace card_entry {

namespace {
const QColor kLightYellow(255, 255, 220);
const QColor kDarkRed(191, 0, 0);

bool IsChoice(com::LONG type) { return (type & VT_SELECT) != 0; }
// Both flags are needed: VT_MULTI_DATA without VT_SELECT is not a choice from a list.
bool IsMultiChoice(com::LONG type) { return (type & VT_SELECT) && (type & VT_MULTI_DATA); }
}  // namespace

DynamicGridModel::DynamicGridModel(DynamicRecords& records, QObject* parent)
    : QAbstractTableModel(parent), records_(records) {}

DynamicGridModel::~DynamicGridModel() = default;

void DynamicGridModel::reload() {
  // Nothing has to happen between the two calls, because data() reads the records afresh. The
  // reset makes the view drop its current cell, so whoever calls this must put it back.
  beginResetModel();
  endResetModel();
}

void DynamicGridModel::setMarkedCell(int row, int column) {
  if (row == markedRow_ && column == markedColumn_) return;
  const int old = markedRow_;
  markedRow_ = row;
  markedColumn_ = column;
  // The old row is redrawn as well as the new one, or its highlight would stay. -1 stands for no
  // mark, and the old row may lie beyond the end after a reload; the bounds skip both.
  for (int r : {old, row})
    if (r >= 0 && r < rowCount()) emit dataChanged(index(r, 0), index(r, columnCount() - 1), {Qt::BackgroundRole});
}

int DynamicGridModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() || !records_.vector() ? 0 : records_.rowCount();
}

int DynamicGridModel::columnCount(const QModelIndex& parent) const {
  // The two extra columns are the row label and the indicator name. Without a vector indicator the
  // table is empty.
  return parent.isValid() || !records_.vector() ? 0 : records_.columnCount() + 2;
}

QVariant DynamicGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const int row = index.row() + 1;  // the records' rows count from 1
  const int column = index.column();
  const int record = column - 2;
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
      // With host row 10, the third row is labelled "10.3"; without a host row it is "3".
      if (column == 0) return hostRow_ > 0 ? QStringLiteral("%1.%2").arg(hostRow_).arg(row) : QString::number(row);
      if (column == 1) return records_.rowName(row);
      return records_.text(row, record);
    case Qt::ToolTipRole:
      return toolkit::PlainToolTip(data(index, Qt::DisplayRole).toString());
    case Qt::BackgroundRole:
      // While the focus is elsewhere, the name and the marked cell show which cell is being
      // served. It goes before the yellow of the fixed columns so that the name is highlighted
      // too.
      if (index.row() == markedRow_ && (column == 1 || column == markedColumn_))
        return QGuiApplication::palette().brush(QPalette::Button);
      if (column < 2) return QBrush(kLightYellow);
      return {};
    case Qt::ForegroundRole:
      if (column == 1 && records_.isMultiRow(row)) return QBrush(kDarkRed);
      // Rows 1 and 2 are the observation year and the fill date; they turn grey when locked. Other
      // cells that cannot be edited keep their colour.
      if (column >= 2 && row <= 2 && !records_.canEdit(row, record)) return QBrush(Qt::gray);
      return {};
    case toolkit::CellKindRole:
      // A multi-valued row gets no editor, as its positions are set from the values list.
      if (column < 2 || records_.isMultiRow(row)) return static_cast<int>(toolkit::CellKind::Static);
      if (records_.isDateRow(row)) return static_cast<int>(toolkit::CellKind::Masked);
      return static_cast<int>(toolkit::CellKind::Edit);
    case toolkit::CellMaskRole:
      // Each 9 takes a digit, and the character after the semicolon stands for a blank. An
      // untouched mask reads back as "..", which setData and validateEdit treat as empty.
      return QStringLiteral("99.99.9999;_");
    default:
      return {};
  }
}

bool DynamicGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || role != Qt::EditRole || index.column() < 2) return false;
  QString text = value.toString().trimmed();
  if (text == QLatin1String("..")) text.clear();  // an empty date mask
  // The text left by validateEdit replaces the typed one. The flag is dropped at once, so that a
  // later setData does not store this old text in another cell.
  if (hasNormalized_) text = normalized_;
  hasNormalized_ = false;
  const bool ok = records_.setText(index.row() + 1, index.column() - 2, text);
  // Announced from the edited row down and over all columns, so that whatever setText changes in
  // the rows below is redrawn. It is sent after a refused store too, which brings the stored text
  // back into view.
  emit dataChanged(this->index(index.row(), 0), this->index(rowCount() - 1, columnCount() - 1));
  return ok;
}

Qt::ItemFlags DynamicGridModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (index.column() >= 2 && records_.canEdit(index.row() + 1, index.column() - 2)) f |= Qt::ItemIsEditable;
  if (index.column() == 0) f &= ~Qt::ItemIsSelectable;
  return f;
}

DynamicGrid::DynamicGrid(DynamicRecords& records, QWidget* parent)
    : CellGrid(records.prompt(), parent), records_(records), model_(new DynamicGridModel(records, this)) {
  setObjectName(QStringLiteral("dynamicGrid"));
  setModel(model_);
  horizontalHeader()->hide();
  verticalHeader()->hide();
  setReadOnly(false);
  // Whoever commits the records (the card controller, the panel) stores
  // the open editor first.
  records_.commitEditor = [this] { return commitPending(); };
  // The reload resets the model, so the current position is taken beforehand. Only its row and
  // column numbers are used afterwards, to build a fresh index, and only if that cell still
  // exists. reshaped comes last, when the new sizes are in place.
  records_.changed = [this] {
    const QModelIndex current = currentIndex();
    model_->reload();
    fitColumns();
    if (current.isValid() && current.row() < model_->rowCount() && current.column() < model_->columnCount())
      setCurrentIndex(model_->index(current.row(), current.column()));
    if (reshaped) reshaped();
  };
  model_->reload();
  fitColumns();
}

DynamicGrid::~DynamicGrid() {
  // Both callbacks capture this grid, and the records would call into a destroyed object if they
  // stayed set. The records must therefore still exist when the grid goes.
  records_.changed = nullptr;
  records_.commitEditor = nullptr;
  focusMoved = nullptr;
}

void DynamicGrid::setWidths(int labelWidth, int nameWidth, int recordsWidth) {
  labelWidth_ = labelWidth;
  nameWidth_ = nameWidth;
  recordsWidth_ = recordsWidth;
  fitColumns();
}

void DynamicGrid::fitColumns() {
  // With ten rows or more the vertical scroll bar takes room from the names.
  const bool scrolled = model_->rowCount() >= 10;
  int label = std::max(16, scrolled ? labelWidth_ + 5 : labelWidth_ - 2);
  int name = std::max(40, scrolled ? nameWidth_ - 6 : nameWidth_);
  // The widths follow the sheet's columns, which suit a small font; a row
  // label ("10.10") is always shown whole, the name column giving up the
  // room so that the record columns keep their place.
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  int needed = 0;
  // The extra pixel is for the grid line, which takes its room from the cell.
  for (int r = 0; r < model_->rowCount(); ++r)
    needed = std::max(needed, itemDelegate()->sizeHint(option, model_->index(r, 0)).width() + (showGrid() ? 1 : 0));
  if (needed > label) {
    // With a label of 20, a need of 32 and a name of 120, the name shrinks to 108 and the sum
    // stays 140, so the records' share below does not change. At the floor of 40 the name gives up
    // no more, and the sum grows.
    name = std::max(40, name - (needed - label));
    label = needed;
  }
  const int n = records_.columnCount();
  // The room left by the two fixed columns is split evenly, less 5 pixels each: 500 wide with 20
  // and 130 taken and three records gives 350 / 3 - 5 = 111. Below 70 a column does not go. The
  // test of n also guards the division.
  const int each = recordsWidth_ > 0 && n > 0 ? std::max(70, (recordsWidth_ - label - name) / n - 5) : 90;
  QList<int> widths{label, name};
  for (int c = 0; c < n; ++c) widths << each;
  setColumnWidths(widths);
}

int DynamicGrid::rowsHeight() const {
  int h = 0;
  for (int r = 0; r < model_->rowCount(); ++r) h += rowHeight(r);
  return h;
}

int DynamicGrid::columnsWidth() const {
  int w = 0;
  for (int c = 0; c < model_->columnCount(); ++c) w += columnWidth(c);
  return w;
}

int DynamicGrid::currentRecordColumn() const {
  const QModelIndex i = currentIndex();
  return i.isValid() ? recordColumn(i.column()) : -1;
}

int DynamicGrid::commit() { return records_.commit(); }

bool DynamicGrid::startEditing(const QModelIndex& index) {
  // The label and name columns are fixed. For a record cell the records have the last word and may
  // refuse the edit.
  if (!index.isValid() || index.column() < 2) return false;
  return records_.startEdit(index.row() + 1, index.column() - 2);
}

toolkit::EditVerdict DynamicGrid::validateEdit(const QModelIndex& index, const QString& text) {
  QString t = text.trimmed();
  if (t == QLatin1String("..")) t.clear();
  const DynamicVerdict v = records_.checkCell(index.row() + 1, index.column() - 2, t);
  if (!v.accepted) {
    if (v.clearCell) return toolkit::EditVerdict::refuse(v.message);
    return toolkit::EditVerdict::refuse(v.message);
  }
  if (!v.normalized.isEmpty()) {
    // The accepting verdict carries no text, so the rendering waits in the model for the setData
    // that follows.
    model_->normalized_ = v.normalized;
    model_->hasNormalized_ = true;
  }
  return toolkit::EditVerdict::accept();
}

// The answer is a table row, counted from 0: 0 is the year, 1 the fill date, 2 the first
// indicator. The Up key uses it to tell when there is nothing left above in the record.
int DynamicGrid::firstEditableRow(int column) const {
  if (column < 0 || column >= records_.columnCount()) return 2;
  if (records_.record(column).yearly > 0) return 2;  // the year and date of stored records stay
  const DynamicEnvironment& env = records_.environment();
  return env.enableEditYear ? 0 : env.enableEditDate ? 1 : 2;
}

bool DynamicGrid::commitAndLeave(int step) {
  // The open editor has to be stored first, or the records would be committed without the value
  // being typed. The result is true on every path, because the key has been dealt with even when
  // the focus stays.
  if (!commitPending()) return true;
  if (commit() == 0) return true;  // a record lacks mandatory data: stay
  if (leave) leave(step);
  return true;
}

bool DynamicGrid::processKey(QKeyEvent* event, bool inEditor) {
  const int key = event->key();
  // Keypad keys carry a modifier of their own; without masking it, the keypad's keys would fail
  // the tests for no modifier.
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  const QModelIndex current = currentIndex();
  const bool lastRow = current.isValid() && current.row() + 1 >= model_->rowCount();
  // A key that would change a value the user's rights keep says why.
  if (!inEditor && current.isValid() && current.column() >= 2 && IsChangeKey(key, mods, event->text()) &&
      !records_.storeRefusal().isEmpty()) {
    // The key is swallowed after the message, so that no editor opens on a value that could not be
    // stored.
    prompt().message(records_.storeRefusal());
    return true;
  }
  switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_F12:
      // With a modifier or without listed values the key is left to the base handling.
      if (mods != Qt::NoModifier || !valuesListed()) return false;
      if (!commitPending()) return true;
      focusValues();
      return true;
    case Qt::Key_F5:
      if (!commitPending()) return true;
      // The cursor goes to the first indicator of the new record, table row 2, or to the last row
      // when there are fewer. The 2 added to the record number skips the fixed columns.
      if (records_.addRecord(currentRecordColumn()) && records_.newColumn() >= 0)
        setCurrentIndex(model_->index(std::min(2, model_->rowCount() - 1), records_.newColumn() + 2));
      return true;
    case Qt::Key_F4: {
      // The editor is discarded, not stored: its value may belong to the record about to be
      // deleted, and a refused value would block the deletion.
      cancelPending();
      const int c = currentRecordColumn();
      if (c >= 0 && records_.deleteRecord(c)) {
        // The cursor goes to the record before the deleted one: deleting record 2, table column 4,
        // leads to column 3. For the first record the lower limit of 2 keeps it off the name
        // column.
        const int column = std::max(2, std::min(c + 1, model_->columnCount() - 1));
        setCurrentIndex(model_->index(std::max(0, currentIndex().row()), column));
      }
      return true;
    }
    case Qt::Key_Delete: {
      // Inside an editor the key deletes characters and is left to the editor.
      if (inEditor) return false;
      if (link_ && link_->values && served()) link_->values->uncheckAll();
      const QModelIndex i = currentIndex();
      if (i.isValid() && i.column() >= 2) {
        // A multi-valued row is also cleared when its values may be chosen, since it is filled
        // from the list and not by typing.
        const int row = i.row() + 1, column = i.column() - 2;
        if (records_.canEdit(row, column) || (records_.isMultiRow(row) && records_.canChoose(row, column)))
          records_.clearCell(row, column);
      }
      showCellValues();
      return true;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter: {
      // A held key is swallowed, so it does not run down the rows and out of the grid.
      if (event->isAutoRepeat()) return true;
      if (!commitPending()) return true;
      // Read again, because storing the editor may have reloaded the model and made the earlier
      // index stale.
      const QModelIndex i = currentIndex();
      if (!i.isValid()) return true;
      if (i.row() + 1 < model_->rowCount()) {
        setCurrentIndex(model_->index(i.row() + 1, i.column()));
        return true;
      }
      if (mods & Qt::ControlModifier) {
        // At the last record a new one is added first. The column count is asked again afterwards,
        // so when no record was added the cursor stays where it is.
        if (i.column() + 1 >= model_->columnCount()) records_.addRecord(currentRecordColumn());
        if (i.column() + 1 < model_->columnCount()) setCurrentIndex(model_->index(2, i.column() + 1));
        return true;
      }
      return commitAndLeave(+1);
    }
    case Qt::Key_PageUp:
      return commitAndLeave(-1);
    case Qt::Key_PageDown:
      return commitAndLeave(+1);
    case Qt::Key_Up:
      // Elsewhere Up moves within the grid as usual; from the first editable row it commits and
      // leaves upwards.
      if (!current.isValid() || current.column() < 2 || current.row() > firstEditableRow(current.column() - 2))
        return false;
      return commitAndLeave(-1);
    case Qt::Key_Down:
      if (!lastRow) return false;
      return commitAndLeave(+1);
    case Qt::Key_Right:
      if (!current.isValid() || current.column() + 1 < model_->columnCount() || !valuesListed()) return false;
      if (inEditor) {
        auto* line = qobject_cast<QLineEdit*>(editor());
        // The cursor key stays with the editor until the caret stands at the end of the text.
        if (line && line->cursorPosition() < line->text().size()) return false;
      }
      if (!commitPending()) return true;
      focusValues();
      return true;
    default:
      break;
  }
  // A multi-valued row takes its values only from the values list.
  if (!inEditor && current.isValid() && !event->text().isEmpty() && event->text().at(0).isLetterOrNumber() &&
      records_.isMultiRow(current.row() + 1)) {
    focusValues();
    return true;
  }
  return false;
}

// --- The values list ---------------------------------------------------------

bool DynamicGrid::served() const {
  // The values list and its link can be serving another grid, so the sheet must name this one as
  // its dynamic grid and hold the yearly data as current. Otherwise this grid would fill or clear
  // a list that is not its own.
  return link_ && link_->sheet && link_->sheet->dynamicGrid() == this && link_->sheet->yearlyDataCurrent();
}

bool DynamicGrid::valuesListed() const { return served() && link_->values && link_->values->valueCount() > 0; }

bool DynamicGrid::focusValues() {
  if (!valuesListed()) return false;
  link_->values->takeFocus();
  return true;
}

void DynamicGrid::showCellValues() {
  if (!served()) return;
  const QModelIndex index = currentIndex();
  const int row = index.row() + 1;
  IKSVariable* variable = index.isValid() && index.column() >= 2 ? records_.rowVariable(row) : nullptr;
  const com::LONG type = records_.rowType(row);
  // A cell without a choice indicator clears the list, or the values of the previous cell would
  // remain on offer.
  if (!variable || !IsChoice(type)) {
    link_->clearValues();
    return;
  }
  const int column = index.column() - 2;
  // The drug names and the complication stages read their type or kind in
  // the row above.
  const QString above = records_.text(row - 1, column);
  const QString text = records_.text(row, column);
  const bool multiple = IsMultiChoice(type);
  // The list must be filled before its marks are set. A multi-valued cell holds positions and a
  // single choice holds a text, hence the two ways of checking below.
  link_->showValues(variable, row, multiple, above, records_.environment().dataset);
  if (multiple)
    link_->checkPositions(text);
  else
    link_->checkText(text);
}

void DynamicGrid::restoreValues() {
  // Puts the marks back to what the cell really holds after a choice was refused; otherwise the
  // list would show a value that was not stored.
  if (!link_ || !link_->values) return;
  link_->values->uncheckAll();
  const QModelIndex index = currentIndex();
  if (!index.isValid() || index.column() < 2) return;
  const QString text = records_.text(index.row() + 1, index.column() - 2);
  if (records_.isMultiRow(index.row() + 1))
    link_->checkPositions(text);
  else
    link_->checkText(text);
}

bool DynamicGrid::mayChangeCurrent() {
  const QModelIndex index = currentIndex();
  if (!index.isValid() || index.column() < 2) return false;
  // The open editor is settled before the choice is written; if it stayed open, its later commit
  // would overwrite the chosen value.
  if (!commitPending()) return false;
  return records_.startEdit(index.row() + 1, index.column() - 2);
}

void DynamicGrid::applyValueText(const QString& text) {
  const QModelIndex index = currentIndex();
  if (!index.isValid() || index.column() < 2) return;
  if (!mayChangeCurrent()) {
    restoreValues();
    return;
  }
  // A value from the list: checked as typed, and a drug name brings the
  // type and packing of its reference record.
  if (!records_.chooseValue(index.row() + 1, index.column() - 2, text)) restoreValues();
}

void DynamicGrid::applyCheckedValues(const QString& positions) {
  const QModelIndex index = currentIndex();
  if (!index.isValid() || index.column() < 2 || !records_.isMultiRow(index.row() + 1)) return;
  if (!mayChangeCurrent()) {
    restoreValues();
    return;
  }
  // The positions are stored as they come from the list, without the checks that applyValueText
  // gets through chooseValue.
  records_.setText(index.row() + 1, index.column() - 2, positions);
}

void DynamicGrid::clearCurrentValue() {
  const QModelIndex index = currentIndex();
  if (!index.isValid() || index.column() < 2) return;
  if (!mayChangeCurrent()) {
    restoreValues();
    return;
  }
  records_.clearCell(index.row() + 1, index.column() - 2);
}

void DynamicGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  toolkit::CellGrid::currentChanged(current, previous);
  // The base class may move the current cell again during its call. Then `current` is outdated,
  // and the list is left to the call made for the newer cell.
  if (currentIndex() == current) showCellValues();
}

void DynamicGrid::markServedCell() {
  const QModelIndex index = currentIndex();
  // Without a current record cell the earlier mark stays as it is; focusInEvent is what removes
  // it.
  if (index.isValid() && index.column() >= 2) model_->setMarkedCell(index.row(), index.column());
}

void DynamicGrid::focusInEvent(QFocusEvent* event) {
  model_->setMarkedCell(-1, -1);
  toolkit::CellGrid::focusInEvent(event);
  // This comes before showCellValues, which does nothing until served() finds the yearly data
  // current.
  if (focusMoved) focusMoved(true);
  showCellValues();
}

void DynamicGrid::focusOutEvent(QFocusEvent* event) {
  toolkit::CellGrid::focusOutEvent(event);
  // The grid's own editor keeps the yearly data in hand.
  QWidget* next = QApplication::focusWidget();
  if (focusMoved && !(next && isAncestorOf(next))) focusMoved(false);
}

void DynamicGrid::copyFromDictionary(int column, com::LONG record) {
  IKSMatrix* m = nullptr;
  ComPtr<IKSMatrix> vectorMatrix;
  if (records_.vector()) records_.vector()->GetVectorMatrix(vectorMatrix.Put());
  m = vectorMatrix.Get();
  // The vector matrix serves here as a test that there is a dictionary to copy from; the values
  // themselves are read through the row variables. Record numbers start at 1.
  if (!m || record <= 0) return;
  for (int row = 2; row <= records_.rowCount(); ++row) {
    IKSVariable* v = records_.rowVariable(row);
    if (!v) continue;
    _variant_t value;
    v->GetDataByValue(record, &value);
    // Text values alone are copied. An empty or numeric one leaves the cell as it was, so a copy
    // does not blank out what the reference record lacks.
    if (value.vt == VT_BSTR) records_.setText(row, column, ValueText(value));
  }
}

void DynamicGrid::contextMenuEvent(QContextMenuEvent* event) {
  const QModelIndex index = indexAt(event->pos());
  if (!index.isValid() || index.column() < 2) return;
  // The cell under the pointer becomes current first, so that the list shown after a pick belongs
  // to the clicked record.
  setCurrentIndex(index);
  const int column = index.column() - 2;
  QMenu menu(this);
  QAction* pick = nullptr;
  // Offered when a picker is set and row 3 can be edited, because the pick is made on the variable
  // of that row.
  if (pickRecord && records_.canEdit(3, column)) pick = menu.addAction(QStringLiteral("Выбрать из справочника"));
  QAction* add = menu.addAction(QStringLiteral("Добавить"));
  QAction* remove = menu.addAction(QStringLiteral("Удалить"));
  // Missing rights grey the entries out but leave them in the menu.
  add->setEnabled(records_.mayStore());
  remove->setEnabled(records_.mayDelete());
  // exec waits for the user and gives null when the menu is dismissed.
  QAction* chosen = menu.exec(event->globalPos());
  if (!chosen) return;
  if (chosen == add) {
    if (commitPending()) records_.addRecord(column);
  } else if (chosen == remove) {
    // As with F4, deleting drops the open editor, whereas adding a record stores it first and
    // stops when it is refused.
    cancelPending();
    records_.deleteRecord(column);
  } else if (chosen == pick) {
    ComPtr<IKSMatrix> vectorMatrix;
    records_.vector()->GetVectorMatrix(vectorMatrix.Put());
    const com::LONG record = pickRecord(vectorMatrix.Get(), records_.rowVariable(3));
    if (record > 0) copyFromDictionary(column, record);
    showCellValues();
  }
}

}  // namespace card_entry
