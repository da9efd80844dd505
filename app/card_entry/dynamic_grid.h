// The dynamic-data grid: the records of one vector indicator of the card
// (DynamicRecords) on the program's editing grid layer. Column 0 holds the
// row labels ("<host row>.<row>"), column 1 the names, the columns after
// them one record each; row 0 the observation year, row 1 the fill date.
//
// DynamicGridModel is the Qt model over DynamicRecords (no logic of its
// own); DynamicGrid the view: a value is checked when its cell is left and
// kept in its normalised form; the records are written by commit().
//
// The grid lives in the host row of a sheet (GeneralDataGrid), under the
// per-year row it shows. Its values list is the sheet's: the current cell's
// dictionary is listed there, and a value chosen or ticked there comes back
// through applyValueText, applyCheckedValues and clearCurrentValue.
//
// Keys: F5 adds a record, F4 deletes the current one, Delete empties the
// cell (values list unticked), Enter moves down (Ctrl+Enter on the last row:
// the next record, a new one after the last). Leaving writes the records
// first (a record lacking mandatory data keeps the focus here): Page Up, and
// Up in a column's first editable row, go to the per-year row; Enter and
// Down on the last row, and Page Down, to the row under the host row (the
// next sheet after the last row). Tab and F12 go to the values list when it
// lists values, Right in the last column too, and a letter or digit on a
// multi-valued row. The context menu offers "Выбрать из справочника" (when
// a picker is given), "Добавить" and "Удалить".
//
// Single-threaded: UI thread only.
#pragma once

#include <QAbstractTableModel>
#include <functional>

#include "card_entry/dynamic_records.h"
#include "toolkit/cell_grid.h"

namespace card_entry {

class ValuesLink;

class DynamicGridModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit DynamicGridModel(DynamicRecords& records, QObject* parent = nullptr);
  ~DynamicGridModel() override;

  // The number shown before each row label (the host grid's row).
  void setHostRow(int row) { hostRow_ = row; }
  // The text setData stores next in place of the typed one (a value's
  // normalised form); cleared by the store.
  void setNormalized(const QString& text) { normalized_ = text; }
  // The rows or columns of the records changed.
  void reload();
  // The cell the values grid serves while it has the focus: its name and
  // the cell itself take the menu colour (row -1: none).
  void setMarkedCell(int row, int column);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  DynamicRecords& records_;
  int hostRow_ = 0;
  QString normalized_;
  bool hasNormalized_ = false;
  int markedRow_ = -1, markedColumn_ = -1;
  friend class DynamicGrid;
};

class DynamicGrid : public toolkit::CellGrid {
  Q_OBJECT
 public:
  DynamicGrid(DynamicRecords& records, QWidget* parent = nullptr);
  ~DynamicGrid() override;

  DynamicRecords& records() const { return records_; }
  DynamicGridModel* gridModel() const { return model_; }
  // The record column of a view column (-1 for the label columns).
  static int recordColumn(int viewColumn) { return viewColumn - 2; }

  // Stores the open editor and writes the records (commitAndCheck); 0 when
  // the focus must stay here.
  int commit();
  // The view's row and record column of the current cell.
  int currentRecordColumn() const;

  // The dictionary picker on the vector matrix: the chosen record, 0 when
  // cancelled; unset: the menu has no "Выбрать из справочника".
  std::function<com::LONG(IKSMatrix* source, IKSVariable* indicator)> pickRecord;
  // Copies the string values of record `record` of the vector matrix into
  // record column `column` (the choice from the dictionary).
  void copyFromDictionary(int column, com::LONG record);

  // The values list of the sheet (null: none).
  void setValuesLink(ValuesLink* link) { link_ = link; }
  // The values list shows the current cell's dictionary with its value
  // ticked (cleared for other cells); only while this grid is the one the
  // list serves.
  void showCellValues();
  // From the values list: a single-choice value for the current cell, the
  // ticked positions of a multi-valued cell, a single choice unticked.
  // Without the right to change the cell the list shows the cell again.
  void applyValueText(const QString& text);
  void applyCheckedValues(const QString& positions);
  void clearCurrentValue();
  // Whether the values list lists values (and can take the focus).
  bool valuesListed() const;
  bool focusValues();
  // The values grid took the focus from this grid: the cell it serves is
  // marked until the grid has the focus again.
  void markServedCell();
  // Column widths: the label columns as wide as the host's number and name
  // columns, the record columns sharing `recordsWidth` (at least 70 each).
  void setWidths(int labelWidth, int nameWidth, int recordsWidth);
  // The height that shows every row (frame included).
  int rowsHeight() const;
  int columnsWidth() const;

  // Leaving the grid by key, after the records were written: -1 to the
  // per-year row, +1 to the row under the host row (set by the host).
  std::function<void(int step)> leave;
  // The grid took (true) or lost (false) the keyboard focus.
  std::function<void(bool)> focusMoved;
  // Its rows or columns changed (the host fits its row).
  std::function<void()> reshaped;

 protected:
  bool startEditing(const QModelIndex& index) override;
  toolkit::EditVerdict validateEdit(const QModelIndex& index, const QString& text) override;
  bool processKey(QKeyEvent* event, bool inEditor) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void fitColumns();
  // Stores the open editor and writes the records, then leaves by `step`.
  bool commitAndLeave(int step);
  // The first row of a column that can be typed into (0-based view row).
  int firstEditableRow(int column) const;
  bool served() const;
  bool mayChangeCurrent();
  void restoreValues();

  DynamicRecords& records_;
  DynamicGridModel* model_;
  ValuesLink* link_ = nullptr;
  int labelWidth_ = 40, nameWidth_ = 200, recordsWidth_ = 0;
};

}  // namespace card_entry
