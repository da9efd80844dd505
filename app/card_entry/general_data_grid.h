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
//   Space       nothing (it opens the yearly data of a per-year row)
//
// Single-threaded: UI thread only.
#pragma once

#include <functional>

#include "toolkit/cell_grid.h"

namespace card_entry {

class CardController;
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
  // Goes to row r (0-based), value column.
  void goToRow(int r);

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
  // Space on a per-year row opens its yearly data (set by the card view).
  std::function<void(int row)> openYearlyData;

 protected:
  bool startEditing(const QModelIndex& index) override;
  toolkit::EditVerdict validateEdit(const QModelIndex& index, const QString& text) override;
  void storeRefused(const QModelIndex& index) override;
  bool processKey(QKeyEvent* event, bool inEditor) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void focusInEvent(QFocusEvent* event) override;
  // "Выбрать из справочника" on a place-of-residence value.
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  bool valuesHaveRows() const;
  bool focusValues();

  CardController& cards_;
  CardSheet& sheet_;
  ValuesLink& link_;
  CardSheetModel* model_;
};

}  // namespace card_entry
