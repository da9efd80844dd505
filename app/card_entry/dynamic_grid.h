// The dynamic-data grid: the records of one vector indicator of the card
// (DynamicRecords) on the program's editing grid layer. Column 0 holds the
// row labels ("<host row>.<row>"), column 1 the names, the columns after
// them one record each; row 0 the observation year, row 1 the fill date.
//
// DynamicGridModel is the Qt model over DynamicRecords (no logic of its
// own); DynamicGrid the view: a value is checked when its cell is left and
// kept in its normalised form; the records are written by commit().
//
// Keys: F5 adds a record, F4 deletes the current one, Delete empties the
// cell, Enter moves down (Ctrl+Enter on the last row: the next record, a
// new one after the last). The context menu offers "Выбрать из
// справочника" (when a picker is given), "Добавить" and "Удалить".
//
// Single-threaded: UI thread only.
#pragma once

#include <QAbstractTableModel>
#include <functional>

#include "card_entry/dynamic_records.h"
#include "toolkit/cell_grid.h"

namespace card_entry {

// The user's rights on the card's records by the one rule of
// CardActionAllowed: storing and adding need the right to change the card,
// deleting the right to delete from it.
void ApplyCardRights(DynamicEnvironment& env, int rights, bool cardAddedThisVisit);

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

 protected:
  bool startEditing(const QModelIndex& index) override;
  toolkit::EditVerdict validateEdit(const QModelIndex& index, const QString& text) override;
  bool processKey(QKeyEvent* event, bool inEditor) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void fitColumns();

  DynamicRecords& records_;
  DynamicGridModel* model_;
};

}  // namespace card_entry
