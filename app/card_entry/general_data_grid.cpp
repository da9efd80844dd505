#include "card_entry/general_data_grid.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>

#include "card_entry/card_controller.h"
#include "card_entry/card_sheet.h"
#include "card_entry/card_sheet_model.h"
#include "card_entry/values_link.h"
#include "ks_interfaces/ks_enums.h"
#include "toolkit/prompt_service.h"

namespace card_entry {

namespace {
constexpr int kData = CardSheetModel::kDataColumn;

bool IsMulti(const SheetRow& row) { return (row.type & VT_MULTI_DATA) && (row.type & VT_SELECT); }
bool IsSingleChoice(const SheetRow& row) { return (row.type & VT_SELECT) && !(row.type & VT_MULTI_DATA); }
}  // namespace

GeneralDataGrid::GeneralDataGrid(CardController& cards, CardSheet& sheet, ValuesLink& link, QWidget* parent)
    : toolkit::CellGrid(cards.prompt(), parent), cards_(cards), sheet_(sheet), link_(link) {
  setObjectName(QStringLiteral("sheetGrid"));
  model_ = new CardSheetModel(sheet_, this);
  setModel(model_);
  verticalHeader()->hide();
  setSelectionMode(QAbstractItemView::SingleSelection);
  setReadOnly(false);
  sheet_.commitEditor = [this] { return commitPending(); };
  sheet_.cancelEditor = [this] { cancelPending(); };
}

GeneralDataGrid::~GeneralDataGrid() {
  sheet_.commitEditor = nullptr;
  sheet_.cancelEditor = nullptr;
}

void GeneralDataGrid::reload() { model_->reset(); }

void GeneralDataGrid::fitColumns(int width) {
  const int shared = std::max(40, ((width - 32 - 1) / 2) - 1);
  setColumnWidths({32, shared, shared});
}

void GeneralDataGrid::goToRow(int r) {
  if (r < 0 || r >= model_->rowCount()) return;
  setCurrentIndex(model_->index(r, kData));
  scrollTo(currentIndex());
}

bool GeneralDataGrid::startEditing(const QModelIndex& index) {
  if (index.column() != kData || !sheet_.canEdit(index.row())) return false;
  sheet_.startEditing(index.row());
  return true;
}

toolkit::EditVerdict GeneralDataGrid::validateEdit(const QModelIndex& index, const QString& text) {
  const FieldVerdict v = sheet_.validate(index.row(), text);
  switch (v.kind) {
    case FieldVerdict::Error:
      return toolkit::EditVerdict::refuse(v.text);
    case FieldVerdict::Warning:
      return toolkit::EditVerdict::ask(v.text);
    default:
      return toolkit::EditVerdict::accept();
  }
}

void GeneralDataGrid::storeRefused(const QModelIndex&) {
  if (!sheet_.lastError().isEmpty()) prompt().message(sheet_.lastError(), toolkit::MessageKind::Error);
}

bool GeneralDataGrid::valuesHaveRows() const { return link_.values && link_.values->valueCount() > 0; }

bool GeneralDataGrid::focusValues() {
  if (!valuesHaveRows()) return false;
  link_.values->takeFocus();
  return true;
}

void GeneralDataGrid::showValuesForCurrentCell() {
  const QModelIndex index = currentIndex();
  if (!index.isValid() || index.column() != kData) {
    link_.clearValues();
    return;
  }
  const SheetRow& row = sheet_.row(index.row());
  if (!row.variable || row.perYear || row.code == 6 || row.code == 7 || row.code == 8) {
    link_.clearValues();
    return;
  }
  // The drug names and the complication stages read their type or kind
  // in the row above.
  const QString above = index.row() > 0 ? sheet_.row(index.row() - 1).text : QString();
  if (IsSingleChoice(row)) {
    link_.showValues(row.variable.Get(), index.row(), false, above, cards_.dataset());
    link_.checkText(row.text);
  } else if (IsMulti(row)) {
    link_.showValues(row.variable.Get(), index.row(), true, above, cards_.dataset());
    link_.checkPositions(row.text);
  } else {
    link_.clearValues();
  }
}

void GeneralDataGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  toolkit::CellGrid::currentChanged(current, previous);
  if (currentIndex() == current && link_.sheet == this) showValuesForCurrentCell();
}

void GeneralDataGrid::markServedRow() {
  const QModelIndex index = currentIndex();
  if (index.isValid() && !(sheet_.row(index.row()).type & VT_VALUES_VECTOR)) model_->setMarkedRow(index.row());
}

void GeneralDataGrid::focusInEvent(QFocusEvent* event) {
  model_->setMarkedRow(-1);
  toolkit::CellGrid::focusInEvent(event);
  if (!currentIndex().isValid() && model_->rowCount() > 0) goToRow(0);
}

void GeneralDataGrid::contextMenuEvent(QContextMenuEvent* event) {
  const QModelIndex index = indexAt(event->pos());
  if (!index.isValid() || index.column() != kData || !cards_.canPickFromDictionary(index.row())) return;
  setCurrentIndex(index);
  QMenu menu(this);
  QAction* pick = menu.addAction(QStringLiteral("Выбрать из справочника"));
  if (menu.exec(event->globalPos()) == pick) cards_.pickFromDictionary(index.row());
}

void GeneralDataGrid::onValueChosen(const QString& text) {
  const QModelIndex index = currentIndex();
  if (!index.isValid() || !commitPending()) return;
  sheet_.chooseValue(index.row(), text);
}

void GeneralDataGrid::onValueCleared() {
  const QModelIndex index = currentIndex();
  if (!index.isValid() || !commitPending()) return;
  const SheetRow& row = sheet_.row(index.row());
  if (IsSingleChoice(row) && (row.type & VT_TYPE_MASK) == VT_STRING) sheet_.chooseValue(index.row(), QString());
}

void GeneralDataGrid::applyCheckedValues(const QString& positions) {
  const QModelIndex index = currentIndex();
  if (!index.isValid() || !commitPending()) return;
  sheet_.applyPositions(index.row(), positions);
}

bool GeneralDataGrid::processKey(QKeyEvent* event, bool inEditor) {
  const int key = event->key();
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  const QModelIndex index = currentIndex();
  const int rows = model_->rowCount();
  const int r = index.isValid() ? index.row() : -1;
  // Keys that leave the cell store it first; a refused value keeps it.
  auto leave = [this] { return commitPending(); };
  switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_F12:
      if (mods != Qt::NoModifier) return false;
      if (!leave()) return true;
      focusValues();
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (event->isAutoRepeat()) return true;
      if (r < 0) return false;
      if (inEditor && !leave()) return true;
      if (r < rows - 1)
        goToRow(r + 1);
      else if (moveSheet)
        moveSheet(+1, false);
      return true;
    case Qt::Key_PageDown:
    case Qt::Key_PageUp:
      if (r < 0) return false;
      if (!leave()) return true;
      if (moveSheet) moveSheet(key == Qt::Key_PageDown ? +1 : -1, false);
      return true;
    case Qt::Key_Down:
      if (r < 0) return false;
      if (inEditor && !leave()) return true;
      if (r == rows - 1) {
        if (moveSheet) moveSheet(+1, false);
      } else {
        goToRow(r + 1);
      }
      return true;
    case Qt::Key_Up:
      if (r < 0) return false;
      if (inEditor && !leave()) return true;
      if (r == 0) {
        if (moveSheet) moveSheet(-1, true);
      } else {
        goToRow(r - 1);
      }
      return true;
    case Qt::Key_Right:
      if (inEditor) {
        auto* line = qobject_cast<QLineEdit*>(editor());
        if (line && line->cursorPosition() < line->text().size()) return false;
        if (!valuesHaveRows()) return false;
        if (!leave()) return true;
        focusValues();
        return true;
      }
      if (r < 0 || !valuesHaveRows()) return false;
      if (index.column() == kData) focusValues();
      return true;
    case Qt::Key_Delete:
      if (inEditor || r < 0) return false;
      if (link_.values) link_.values->uncheckAll();
      if (sheet_.canEdit(r) || (IsMulti(sheet_.row(r)) && cards_.mayStore())) {
        if (IsMulti(sheet_.row(r)))
          sheet_.applyPositions(r, QString());
        else
          sheet_.chooseValue(r, QString());
      }
      return true;
    case Qt::Key_Space:
      // Opens the yearly data of a per-year row; on other rows it does
      // nothing (an edit is not started by a blank).
      if (!inEditor && r >= 0 && sheet_.row(r).perYear && openYearlyData) openYearlyData(r);
      return !inEditor;
    case Qt::Key_F7: {
      const QString comment = cards_.dynamicsComment();
      if (!comment.isEmpty()) prompt().message(comment);
      return true;
    }
    default:
      break;
  }
  // A letter or digit on a multi-valued row goes to the values list.
  if (!inEditor && r >= 0 && !event->text().isEmpty() && event->text().at(0).isLetterOrNumber() &&
      IsMulti(sheet_.row(r)))
    return focusValues();
  return false;
}

}  // namespace card_entry
