/*
 * Shows the rows of a card sheet and can hold one yearly grid inside itself, in a host row below
 * the per-year row it belongs to. Opening stores the sheet's pending edit, loads the records,
 * registers them with the card controller and places the inner grid in the host row; closing
 * writes the records first, while dropping discards them. While the host row is current, keyboard
 * focus and choices from the values list go to the inner grid, otherwise to the sheet. The open
 * row, the loaded records, the controller's registration and the host row describe one state and
 * have to change together.
 */
#include "card_entry/general_data_grid.h"

#include <QApplication>
#include <algorithm>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QVBoxLayout>

#include "card_entry/card_controller.h"
#include "card_entry/card_sheet.h"
#include "card_entry/card_sheet_model.h"
#include "card_entry/card_values.h"
#include "card_entry/dynamic_grid.h"
#include "card_entry/entry_helpers.h"
#include "card_entry/find_replace.h"
#include "card_entry/values_link.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "toolkit/prompt_service.h"

namespace card_entry {

namespace RC = RegisterCodes;

namespace {
constexpr int kData = CardSheetModel::kDataColumn;

// VT_SELECT marks a choice from a list, and VT_MULTI_DATA on top of it allows several. A row with
// VT_MULTI_DATA alone is neither kind.
bool IsMulti(const SheetRow& row) { return (row.type & VT_MULTI_DATA) && (row.type & VT_SELECT); }
bool IsSingleChoice(const SheetRow& row) { return (row.type & VT_SELECT) && !(row.type & VT_MULTI_DATA); }
}  // namespace

GeneralDataGrid::GeneralDataGrid(CardController& cards, CardSheet& sheet, ValuesLink& link, QWidget* parent)
    : toolkit::CellGrid(cards.prompt(), parent),
      cards_(cards),
      sheet_(sheet),
      link_(link),
      records_(std::make_unique<DynamicRecords>(cards.prompt())) {
  setObjectName(QStringLiteral("sheetGrid"));
  model_ = new CardSheetModel(sheet_, this);
  setModel(model_);
  verticalHeader()->hide();
  setSelectionMode(QAbstractItemView::SingleSelection);
  setReadOnly(false);
  dynamic_ = new DynamicGrid(*records_, this);
  dynamic_->hide();
  dynamic_->setValuesLink(&link_);
  dynamic_->leave = [this](int step) { leaveYearlyData(step); };
  // The inner grid can change its shape while it is being filled or closed, so sizes are adjusted
  // only when the yearly data is open.
  dynamic_->reshaped = [this] {
    if (yearlyDataOpen()) {
      alignDynamicColumns();
      sizeDynamicRow();
    }
  };
  connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
    // An invalid index gives -1, so a double click acts only on a sheet row, and there only when
    // it is per-year.
    const int r = index.isValid() ? model_->sheetRow(index.row()) : -1;
    if (r >= 0 && sheet_.row(r).perYear) toggleYearlyData(r);
  });
  // Storing the sheet's edit; the card controller writes the open yearly
  // data itself (they are handed to it when they open).
  sheet_.commitEditor = [this] { return commitPending(); };
  sheet_.cancelEditor = [this] {
    cancelPending();
    dynamic_->cancelPending();
  };
}

GeneralDataGrid::~GeneralDataGrid() {
  // The controller may by now hold another grid's records, so the registration is withdrawn only
  // if it is still this one's.
  if (cards_.yearlyRecords() == records_.get()) cards_.setYearlyRecords(nullptr);
  // The sheet is only referenced and can outlive this grid. Its callbacks capture this and would
  // otherwise point to a destroyed object.
  sheet_.commitEditor = nullptr;
  sheet_.cancelEditor = nullptr;
  // The yearly grid refers to the records: it goes first.
  dynamic_->focusMoved = nullptr;
  delete dynamic_;
  dynamic_ = nullptr;
}

void GeneralDataGrid::reload() {
  // The yearly data must go before the model is reset, because the open row and its host row refer
  // to the old rows.
  dropYearlyData();
  model_->reset();
}

void GeneralDataGrid::fitColumns(int width) {
  // The first column takes 32 pixels and the other two share the rest. A width of 633 gives (633 -
  // 33) / 2 - 1 = 299 each; a width of 100 would give 32, so the minimum of 40 applies.
  const int shared = std::max(40, ((width - 32 - 1) / 2) - 1);
  setColumnWidths({32, shared, shared});
  if (yearlyDataOpen()) {
    alignDynamicColumns();
    sizeDynamicRow();
  }
}

void GeneralDataGrid::goToModelRow(int row) {
  if (row < 0 || row >= model_->rowCount()) return;
  // The host row's content starts in column 0 and covers all three columns, so that is its cell;
  // in other rows the data column is made current.
  setCurrentIndex(model_->index(row, model_->isHostRow(row) ? 0 : kData));
  scrollTo(currentIndex());
}

void GeneralDataGrid::goToRow(int r) {
  if (r < 0 || r >= sheet_.rowCount()) return;
  goToModelRow(model_->modelRow(r));
}

int GeneralDataGrid::currentSheetRow() const {
  const QModelIndex index = currentIndex();
  return index.isValid() ? model_->sheetRow(index.row()) : -1;
}

bool GeneralDataGrid::yearlyDataCurrent() const {
  const QModelIndex index = currentIndex();
  return yearlyDataOpen() && index.isValid() && model_->isHostRow(index.row());
}

// --- The yearly data -----------------------------------------------------------

void GeneralDataGrid::claimYearlyRecords() {
  // While open, this grid's records are registered with the controller. Once closed, they are
  // withdrawn only if still registered, so that another grid's claim is left alone.
  if (yearlyDataOpen()) cards_.setYearlyRecords(records_.get());
  else if (cards_.yearlyRecords() == records_.get()) cards_.setYearlyRecords(nullptr);
}

void GeneralDataGrid::alignDynamicColumns() {
  dynamic_->setWidths(columnWidth(0), columnWidth(1), columnWidth(0) + columnWidth(1) + columnWidth(2));
}

void GeneralDataGrid::sizeDynamicRow(int extra) {
  const int host = model_->hostRow();
  if (host < 0) return;
  const int sheetWidth = columnWidth(0) + columnWidth(1) + columnWidth(2);
  // A negative argument means that the margin is chosen here: 18 pixels when the inner columns are
  // wider than the sheet, otherwise 5.
  if (extra < 0) extra = dynamic_->columnsWidth() > sheetWidth ? 18 : 5;
  int height = dynamic_->rowsHeight() + extra;
  // Taller than the sheet, the grid would never show its last rows: it
  // scrolls inside the sheet's height instead.
  const int room = viewport()->height() - rowHeight(model_->modelRow(yearlyRow_));
  // With a viewport of 500 and an owning row of 24, the room is 476, so a wanted height of 618
  // becomes 476. With 80 pixels or less the limit is not applied, as it would leave the inner grid
  // hardly any height.
  if (room > 80) height = std::min(height, room);
  setRowHeight(host, height);
}

// Returns 1 when the yearly data was opened, 4 when this row's open data was closed, 3 when the
// row has no yearly records to open, and 0 when nothing could be done. Calling it for the row
// already open closes it, so callers that only want it open must check yearlyRow_ first.
int GeneralDataGrid::expandVectorRow(int r) {
  if (r < 0 || r >= sheet_.rowCount() || !sheet_.row(r).variable) return 0;
  const SheetRow& row = sheet_.row(r);
  if (!row.perYear || !(row.type & VT_VALUES_VECTOR)) return 3;
  if (yearlyRow_ == r) {
    if (!closeYearlyData()) {
      dynamic_->setFocus();
      return 0;
    }
    return 4;
  }
  // Only one row can be open, as there is a single inner grid and a single record set. If the
  // other row refuses to close, the focus returns to its data and this row stays shut.
  if (yearlyDataOpen() && !closeYearlyData()) {
    dynamic_->setFocus();
    return 0;
  }
  // Yearly records belong to a card, so one must be current, and the sheet's own edit has to be
  // stored before the rows shift.
  if (cards_.currentCard() <= 0 || !commitPending()) return 0;
  if (!records_->load(cards_.yearlyEnvironment(), row.variable.Get())) return 0;
  // Set only after a successful load, so a failed load leaves the grid in its closed state.
  yearlyRow_ = r;
  claimYearlyRecords();
  // The host row must exist in the model before its number is read and a widget is put into it.
  model_->setHostRow(r);
  const int host = model_->hostRow();
  // A wrapper widget hosts the one yearly grid in the covered cell; the view
  // deletes the wrapper with the row, the grid is taken out before.
  auto* wrapper = new QWidget;
  wrapper->setObjectName(QStringLiteral("yearlyHost"));
  auto* layout = new QVBoxLayout(wrapper);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(dynamic_);
  dynamic_->gridModel()->setHostRow(row.number);
  dynamic_->gridModel()->reload();
  dynamic_->show();
  setCellWidget(host, 0, wrapper, 3);
  alignDynamicColumns();
  sizeDynamicRow(23);
  goToModelRow(host);
  const int rows = dynamic_->model()->rowCount();
  const int columns = dynamic_->model()->columnCount();
  // Inner columns 0 and 1 hold no record, so more than two columns means there is at least one.
  // The last record is chosen, in the third row or in the last one if there are fewer.
  if (rows > 0 && columns > 2) dynamic_->setCurrentIndex(dynamic_->model()->index(std::min(2, rows - 1), columns - 1));
  dynamic_->setFocus();
  return 1;
}

int GeneralDataGrid::toggleYearlyData(int r) {
  const int result = expandVectorRow(r);
  // A row opened without records gets a first one to type into, if the user may store. The cell is
  // then selected here, because expandVectorRow() had no record column to select.
  if (result == 1 && records_->columnCount() == 0 && records_->mayStore()) {
    records_->addRecord();
    const int rows = dynamic_->model()->rowCount();
    const int columns = dynamic_->model()->columnCount();
    if (rows > 0 && columns > 2)
      dynamic_->setCurrentIndex(dynamic_->model()->index(std::min(2, rows - 1), columns - 1));
  }
  return result;
}

void GeneralDataGrid::collapse() {
  if (!yearlyDataOpen()) return;
  // Read before the grid is hidden, since hiding takes the focus away. An editor inside the inner
  // grid counts as well.
  const bool hadFocus = dynamic_->hasFocus() || (QApplication::focusWidget() && dynamic_->isAncestorOf(QApplication::focusWidget()));
  const bool wasCurrent = yearlyDataCurrent();
  const int r = yearlyRow_;
  // Cleared first, so that claimYearlyRecords() and the handlers triggered below already see the
  // yearly data as closed.
  yearlyRow_ = -1;
  // The grid leaves the wrapper before the row (and with it the wrapper) goes.
  dynamic_->hide();
  dynamic_->setParent(this);
  records_->clear();
  claimYearlyRecords();
  model_->setHostRow(-1);
  clearSpans();
  // The current cell was in the row that has just been removed, so it moves to the per-year row
  // that owned it.
  if (wasCurrent) goToRow(r);
  if (link_.sheet == this) showValuesForCurrentCell();
  if (hadFocus) setFocus();
}

// Returns false, with everything still open, when the pending edit or the records are refused.
// With nothing open it succeeds at once.
bool GeneralDataGrid::closeYearlyData() {
  if (!yearlyDataOpen()) return true;
  if (!dynamic_->commitPending()) return false;
  if (records_->closeRecords() == 0) return false;
  collapse();
  return true;
}

// Unlike closeYearlyData() this cannot be refused: the pending edit is cancelled and the records
// are cleared unwritten.
void GeneralDataGrid::dropYearlyData() {
  if (!yearlyDataOpen()) return;
  dynamic_->cancelPending();
  collapse();
}

// An open editor counts as typed data even before its text has reached a record.
bool GeneralDataGrid::yearlyDataTyped() const {
  if (!yearlyDataOpen()) return false;
  if (dynamic_->isEditing()) return true;
  for (int c = 0; c < records_->columnCount(); ++c)
    if (records_->isModified(c)) return true;
  return false;
}

// 0 means that the data was refused. With nothing open the result is 1, so callers need to treat
// only 0 as a stop.
int GeneralDataGrid::commitYearlyData() { return yearlyDataOpen() ? dynamic_->commit() : 1; }

void GeneralDataGrid::reloadYearlyData() {
  if (!yearlyDataOpen()) return;
  if (cards_.currentCard() <= 0) {
    dropYearlyData();
    return;
  }
  // Remembered before the reload, which rebuilds the inner model, so that the user returns to the
  // same place.
  const QModelIndex current = dynamic_->currentIndex();
  dynamic_->cancelPending();
  ComPtr<IKSVariable> vector(sheet_.row(yearlyRow_).variable);
  if (!records_->load(cards_.yearlyEnvironment(), vector.Get())) {
    dropYearlyData();
    return;
  }
  if (records_->columnCount() == 0 && records_->mayStore()) records_->addRecord();
  dynamic_->gridModel()->reload();
  alignDynamicColumns();
  sizeDynamicRow();
  QAbstractItemModel* m = dynamic_->model();
  if (m->rowCount() > 0 && m->columnCount() > 2) {
    const int row = current.isValid() ? std::min(current.row(), m->rowCount() - 1) : std::min(2, m->rowCount() - 1);
    // The old position is fitted to the new size: if column 6 was current and only 5 columns
    // remain, column 4 is chosen. The lower bound 2 keeps the cell among the records.
    const int column = current.isValid() ? std::clamp(current.column(), 2, m->columnCount() - 1) : m->columnCount() - 1;
    dynamic_->setCurrentIndex(m->index(row, column));
  }
}

namespace {
// Whether a yearly cell's text holds `text` of `indicator`: a multi-valued
// cell lists the value's dictionary position, another cell is the same
// value.
bool CellMatches(IKSVariable* indicator, com::LONG type, const QString& cell, const QString& text) {
  const QString t = text.trimmed();
  if (type & VT_MULTI_DATA) {
    // The lookup must not add the text to the dictionary, hence false. A text without a code
    // cannot be in any cell.
    const com::LONG code = DictionaryCodeOf(indicator, t, false);
    if (code <= 0) return false;
    const std::vector<int> positions = ParsePositions(cell);
    return std::find(positions.begin(), positions.end(), ValueCodeToPosition(indicator, code)) != positions.end();
  }
  if (cell.trimmed() == t) return true;
  // A choice cell is compared by its text alone. Other types go on to compare converted values, so
  // "05" matches "5" for a long indicator. Texts that do not convert, or convert to VT_EMPTY, do
  // not match.
  if (type & VT_SELECT) return false;
  const auto a = ValueOfText(type, cell), b = ValueOfText(type, t);
  return a && b && a->vt != VT_EMPTY && a->vt == b->vt && ValueText(*a) == ValueText(*b);
}
}  // namespace

void GeneralDataGrid::showYearlyValue(int r, IKSVariable* indicator, const QString& text) {
  if (r < 0 || r >= sheet_.rowCount() || !indicator) return;
  // The row is compared first because expandVectorRow() would close it if it were already open. If
  // it cannot be opened, the per-year row itself is shown.
  if (yearlyRow_ != r && expandVectorRow(r) != 1) {
    goToRow(r);
    return;
  }
  com::LONG code = 0;
  indicator->GetCode(&code);
  int row = -1;
  // Record rows count from 1 and the search starts at the second. The first row with the
  // indicator's code wins.
  for (int i = 2; i <= records_->rowCount() && row < 0; ++i)
    if (records_->rowCode(i) == code) row = i;
  QAbstractItemModel* m = dynamic_->model();
  if (row < 0 || m->columnCount() <= 2) return;
  int column = -1;
  for (int c = 0; c < records_->columnCount() && column < 0; ++c)
    if (CellMatches(indicator, records_->rowType(row), records_->text(row, c), text)) column = c;
  // Without a matching record the inner grid's current record is kept, or the first one if no
  // record cell is current.
  if (column < 0) column = std::max(0, DynamicGrid::recordColumn(dynamic_->currentIndex().column()));
  goToModelRow(model_->hostRow());
  // The inner model counts rows from 0 and has two columns before the records, so record row 4 in
  // record 1 is the cell at row 3, column 3.
  dynamic_->setCurrentIndex(m->index(row - 1, column + 2));
  dynamic_->setFocus();
}

void GeneralDataGrid::leaveYearlyData(int step) {
  if (!yearlyDataOpen()) return;
  // A negative step leaves upwards to the owning row. Any other step goes to the row below the
  // host row, and the yearly data stays open in both cases.
  if (step < 0) {
    goToRow(yearlyRow_);
    setFocus();
    return;
  }
  const int below = model_->hostRow() + 1;
  if (below < model_->rowCount()) {
    goToModelRow(below);
    setFocus();
    return;
  }
  // The last row: the records were written; the row closes and the next
  // sheet shows.
  collapse();
  if (moveSheet) moveSheet(+1, false);
}

void GeneralDataGrid::returnFocus() {
  if (yearlyDataCurrent())
    dynamic_->setFocus();
  else
    setFocus();
}

void GeneralDataGrid::resizeEvent(QResizeEvent* event) {
  toolkit::CellGrid::resizeEvent(event);
  // The height limit depends on the viewport, so the host row is measured again after each resize.
  if (yearlyDataOpen()) sizeDynamicRow();
}

bool GeneralDataGrid::startEditing(const QModelIndex& index) {
  const int r = model_->sheetRow(index.row());
  return index.column() == kData && r >= 0 && sheet_.canEdit(r);
}

toolkit::EditVerdict GeneralDataGrid::validateEdit(const QModelIndex& index, const QString& text) {
  const int r = model_->sheetRow(index.row());
  if (r < 0) return toolkit::EditVerdict::accept();
  const FieldVerdict v = sheet_.validate(r, text);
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
  // The sheet keeps the reason of its last refusal; if there is none, no message appears.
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
  if (yearlyDataCurrent()) {
    dynamic_->showCellValues();
    return;
  }
  if (!index.isValid() || index.column() != kData) {
    link_.clearValues();
    return;
  }
  const int r = model_->sheetRow(index.row());
  const SheetRow& row = sheet_.row(r);
  // Per-year rows and the three name fields get no values list here, even if their type would
  // allow one.
  if (!row.variable || row.perYear || row.code == RC::PAT_SURNAME || row.code == RC::PAT_FIRST_NAME ||
      row.code == RC::PAT_PATRONYMIC) {
    link_.clearValues();
    return;
  }
  // The drug names and the complication stages read their type or kind
  // in the row above.
  const QString above = r > 0 ? sheet_.row(r - 1).text : QString();
  // A single choice is ticked in the list by its text, a multiple choice by the positions its text
  // lists.
  if (IsSingleChoice(row)) {
    link_.showValues(row.variable.Get(), r, false, above, cards_.dataset());
    link_.checkText(row.text);
  } else if (IsMulti(row)) {
    link_.showValues(row.variable.Get(), r, true, above, cards_.dataset());
    link_.checkPositions(row.text);
  } else {
    link_.clearValues();
  }
}

void GeneralDataGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  toolkit::CellGrid::currentChanged(current, previous);
  // The base handler may itself have moved the current cell. This call is then out of date, and
  // acting on it would show values for the wrong row.
  if (currentIndex() != current) return;
  if (link_.sheet == this) showValuesForCurrentCell();
  // The host row's cell is the yearly grid: the keyboard goes there.
  if (yearlyDataCurrent() && hasFocus()) dynamic_->setFocus();
}

void GeneralDataGrid::markServedRow() {
  if (yearlyDataCurrent()) {
    dynamic_->markServedCell();
    return;
  }
  const QModelIndex index = currentIndex();
  const int r = index.isValid() ? model_->sheetRow(index.row()) : -1;
  // The mark shows which row the values list serves while the focus is there; focusInEvent()
  // removes it when the focus comes back.
  if (r >= 0 && !(sheet_.row(r).type & VT_VALUES_VECTOR)) model_->setMarkedRow(index.row());
}

void GeneralDataGrid::focusInEvent(QFocusEvent* event) {
  model_->setMarkedRow(-1);
  toolkit::CellGrid::focusInEvent(event);
  // On first focus no cell may be current yet, so the first row is taken to give the keys a
  // target.
  if (!currentIndex().isValid() && model_->rowCount() > 0) goToModelRow(0);
  // On the host row the keyboard belongs to the yearly grid.
  if (yearlyDataCurrent()) dynamic_->setFocus();
}

void GeneralDataGrid::contextMenuEvent(QContextMenuEvent* event) {
  const QModelIndex index = indexAt(event->pos());
  const int r = index.isValid() ? model_->sheetRow(index.row()) : -1;
  if (r < 0 || index.column() != kData || !cards_.canPickFromDictionary(r)) return;
  // The clicked cell becomes current before the menu opens, so the pick is made for the row the
  // user sees selected.
  setCurrentIndex(index);
  QMenu menu(this);
  QAction* pick = menu.addAction(QStringLiteral("Выбрать из справочника"));
  if (menu.exec(event->globalPos()) == pick) cards_.pickFromDictionary(r);
}

// On the host row the values list serves the yearly grid.
void GeneralDataGrid::onValueChosen(const QString& text) {
  if (yearlyDataCurrent()) {
    dynamic_->applyValueText(text);
    return;
  }
  const int r = currentSheetRow();
  // A pending edit is stored first. If it is refused, the chosen value is dropped, so it cannot
  // overwrite a text the user still has to correct.
  if (r < 0 || !commitPending()) return;
  sheet_.chooseValue(r, text);
}

void GeneralDataGrid::onValueCleared() {
  if (yearlyDataCurrent()) {
    dynamic_->clearCurrentValue();
    return;
  }
  const int r = currentSheetRow();
  if (r < 0 || !commitPending()) return;
  const SheetRow& row = sheet_.row(r);
  // Only a single-choice row of string type is emptied; clearing in the list leaves other rows
  // unchanged.
  if (IsSingleChoice(row) && (row.type & VT_TYPE_MASK) == VT_STRING) sheet_.chooseValue(r, QString());
}

void GeneralDataGrid::applyCheckedValues(const QString& positions) {
  if (yearlyDataCurrent()) {
    dynamic_->applyCheckedValues(positions);
    return;
  }
  const int r = currentSheetRow();
  if (r < 0 || !commitPending()) return;
  sheet_.applyPositions(r, positions);
}

// Returns true when the key is used up here and false to leave it to the base grid or the open
// editor.
bool GeneralDataGrid::processKey(QKeyEvent* event, bool inEditor) {
  const int key = event->key();
  // Keypad keys carry an extra modifier. Without removing it, the checks for an unmodified key
  // would fail for them.
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  const QModelIndex index = currentIndex();
  const int rows = sheet_.rowCount();
  // A key that the yearly grid (or its editor) left alone: only F7 acts
  // here; the others must not move the sheet's current cell.
  if (yearlyDataCurrent() && key != Qt::Key_F7) return true;
  const int r = index.isValid() ? model_->sheetRow(index.row()) : -1;
  // Keys that leave the cell store it first; a refused value keeps it.
  auto leave = [this] { return commitPending(); };
  auto next = [this, r, rows] {
    // The row below (the host row of this row's open yearly data included).
    const int model = model_->modelRow(r) + 1;
    if (model < model_->rowCount()) goToModelRow(model);
  };
  // A key that would change a value the user's rights keep says why.
  if (!inEditor && r >= 0 && index.column() == kData && IsChangeKey(key, mods, event->text())) {
    const SheetRow& row = sheet_.row(r);
    // Static and Locked rows take no typing, so there the message appears only for Delete on a
    // multi-valued row. Letters on such a row merely open the values list.
    const bool typed = row.kind != RowKind::Static && row.kind != RowKind::Locked;
    const QString why = cards_.storeRefusal();
    if (!row.perYear && (typed || (IsMulti(row) && key == Qt::Key_Delete)) && !why.isEmpty()) {
      prompt().message(why);
      return true;
    }
  }
  switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_F12:
      if (mods != Qt::NoModifier) return false;
      if (!leave()) return true;
      focusValues();
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
      // A held Enter would otherwise open and close the yearly data over and over.
      if (event->isAutoRepeat()) return true;
      if (r < 0) return false;
      if (inEditor && !leave()) return true;
      const int result = toggleYearlyData(r);
      if (result == 1) return true;
      if (r < rows - 1) {
        if (result == 3) next();
      } else if (moveSheet) {
        moveSheet(+1, false);
      }
      return true;
    }
    case Qt::Key_PageDown:
    case Qt::Key_PageUp:
      if (r < 0) return false;
      // The edit is stored before the sheet changes; a refused value uses up the key and keeps the
      // user in the cell.
      if (!leave()) return true;
      if (moveSheet) moveSheet(key == Qt::Key_PageDown ? +1 : -1, false);
      return true;
    case Qt::Key_Down:
      if (r < 0) return false;
      if (inEditor && !leave()) return true;
      if (r == rows - 1) {
        if (moveSheet) moveSheet(+1, false);
      } else {
        next();
      }
      return true;
    case Qt::Key_Up:
      if (r < 0) return false;
      if (inEditor && !leave()) return true;
      if (r == 0) {
        if (moveSheet) moveSheet(-1, true);
      } else {
        goToModelRow(model_->modelRow(r) - 1);
      }
      return true;
    case Qt::Key_Right:
      if (inEditor) {
        auto* line = qobject_cast<QLineEdit*>(editor());
        // Within the text the key moves the cursor as usual. Only from its end, such as position 3
        // of "abc", does it go on to the values list.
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
      // A multi-valued row may not be editable as text, so for it the right to store is enough. It
      // is emptied through an empty position list, other rows through an empty value.
      if (sheet_.canEdit(r) || (IsMulti(sheet_.row(r)) && cards_.mayStore())) {
        if (IsMulti(sheet_.row(r)))
          sheet_.applyPositions(r, QString());
        else
          sheet_.chooseValue(r, QString());
      }
      return true;
    case Qt::Key_Space:
      // Opens or closes the yearly data of a per-year row; on other rows it
      // does nothing (an edit is not started by a blank).
      if (inEditor) return false;
      if (r >= 0 && sheet_.row(r).perYear) toggleYearlyData(r);
      return true;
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
