// GeneralDataGrid: the grid of one sheet of the card view (CardSheet through
// CardSheetModel) on the program's editing grid layer. A typed value is
// checked and stored when the user leaves the cell; a refused one keeps the
// cell in edit.
//
// Keys (also while a cell is being typed into, where the cell is first
// stored and the key does nothing more when the value is refused):
//   Enter       next row; on the last row the next sheet
//   Tab, F12    the values list (when it lists values)
//   letter or digit on a multi-valued row: the values list
//   Page Down / Page Up   the next / previous sheet (round)
//   Down on the last row  the next sheet; Up on the first row the previous
//               sheet, on its last row
//   Right       in the value column: the values list (while typing, only at
//               the end of the text)
//   Delete      empties the value (values list unticked)
//   F7          the comment of the yearly-data indicator
//   Space       on a per-year row: opens or closes its yearly data
//   Enter on a per-year row opens or closes its yearly data too (on the
//               last row a closed one goes on to the next sheet)
//
// Yearly data: a per-year row (Enter, Space, a double click) opens a host
// row under it whose cells are covered by the sheet's one DynamicGrid with
// the card's records of that indicator; the grid takes the current cell and
// the focus and adds a record when the card has none. Opening another
// per-year row, or closing this one, writes the records first; a record
// that lacks mandatory data keeps the row open. The host row is as high as
// the yearly grid's rows (with room for its scroll bar), at most the
// sheet's height. The values list serves the yearly grid's current cell
// while the host row is current. Storing the sheet's pending edit
// (CardSheet::commitPending) writes the open yearly data as well.
//
// Single-threaded: UI thread only.
#pragma once

#include <functional>
#include <memory>

#include "card_entry/dynamic_records.h"
#include "toolkit/cell_grid.h"

namespace card_entry {

class CardController;
class DynamicGrid;
class CardSheet;
class CardSheetModel;
class ValuesLink;

class GeneralDataGrid : public toolkit::CellGrid {
  Q_OBJECT
 public:
  GeneralDataGrid(CardController& cards, CardSheet& sheet, ValuesLink& link, QWidget* parent = nullptr);
  ~GeneralDataGrid() override;

  CardSheet& sheet() const { return sheet_; }
  CardSheetModel* sheetModel() const { return model_; }

  // The rows were rebuilt.
  void reload();
  // Column widths for a sheet window `width` pixels wide: 32 for the
  // numbers, the rest shared by names and values.
  void fitColumns(int width);
  // The values list follows the current cell.
  void showValuesForCurrentCell();
  // Goes to sheet row r (0-based), value column.
  void goToRow(int r);
  // The sheet row of the current cell (-1 on the host row or none).
  int currentSheetRow() const;

  // The yearly data ------------------------------------------------------
  DynamicGrid* dynamicGrid() const { return dynamic_; }
  DynamicRecords& dynamicRecords() { return *records_; }
  // The sheet row whose yearly data are open, -1 when none.
  int yearlyRow() const { return yearlyRow_; }
  bool yearlyDataOpen() const { return yearlyRow_ >= 0; }
  // The current cell is on the host row.
  bool yearlyDataCurrent() const;
  // Opens or closes the yearly data of sheet row r: 0 nothing done, 1
  // opened, 3 not a per-year row, 4 closed.
  int expandVectorRow(int r);
  // What Enter, Space and a double click do: expandVectorRow, and a new
  // record when the opened grid shows none.
  int toggleYearlyData(int r);
  // Writes the open yearly data and closes the host row; false when a
  // record lacks mandatory data (the row stays open).
  bool closeYearlyData();
  // Closes the host row without writing (the card or register goes away).
  void dropYearlyData();
  // Hands the open yearly records to the card controller, which writes
  // them before the card, the sheet or the view changes (none when closed).
  void claimYearlyRecords();
  // Writes the open yearly data: 1 (also when none is open) or 2 go on, 0
  // a record lacks mandatory data.
  int commitYearlyData();
  // Shows the open yearly data again for the current card and period (a
  // new record when the card has none; what was typed and not written is
  // dropped); without a card the row closes.
  void reloadYearlyData();
  // Whether the open yearly data hold typed values not yet written.
  bool yearlyDataTyped() const;
  // Opens the yearly data of sheet row r (when not open) and puts the
  // yearly grid's current cell on the first record whose value of
  // `indicator` matches `text` (else on that indicator's row).
  void showYearlyValue(int r, IKSVariable* indicator, const QString& text);
  // The values list gives the keyboard back; the current cell stays.
  void returnFocus();

  // The values grid took the focus: the row it serves is marked until this
  // grid has the focus again.
  void markServedRow();

  // From the values list (through the link).
  void onValueChosen(const QString& text);
  void onValueCleared();
  void applyCheckedValues(const QString& positions);

  // The owner's sheet moves: the next (+1) or previous (-1) sheet, round;
  // lastRow: the new sheet's current cell goes to its last row.
  std::function<void(int step, bool lastRow)> moveSheet;

 protected:
  bool startEditing(const QModelIndex& index) override;
  toolkit::EditVerdict validateEdit(const QModelIndex& index, const QString& text) override;
  void storeRefused(const QModelIndex& index) override;
  bool processKey(QKeyEvent* event, bool inEditor) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void focusInEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // "Выбрать из справочника" on a place-of-residence value.
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  bool valuesHaveRows() const;
  bool focusValues();
  void goToModelRow(int row);
  // Takes the yearly grid out of the host row and removes the row.
  void collapse();
  // The host row's height: the yearly grid's rows and `extra` pixels
  // (-1: room for its scroll bar when its columns are wider than the sheet).
  void sizeDynamicRow(int extra = -1);
  void alignDynamicColumns();
  // The yearly grid leaves by key: -1 to the per-year row, +1 below.
  void leaveYearlyData(int step);

  CardController& cards_;
  CardSheet& sheet_;
  ValuesLink& link_;
  CardSheetModel* model_;
  std::unique_ptr<DynamicRecords> records_;
  DynamicGrid* dynamic_ = nullptr;
  int yearlyRow_ = -1;
};

}  // namespace card_entry
