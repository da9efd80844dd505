// DemographyController: the demography mode without widgets.
//
// The mode keeps the register's demographic tables, the records of matrix
// 100 (population.h): it shows one table at a time as 70 rows (the name and
// the 69 figures), moves between the tables, adds a table for a new
// demographic selection (a selection of matrix 1 by the territory
// indicators, flagged 0x100), deletes one, renames one (and its selection),
// recalculates a table's figures from its total, and sets the shown table
// for the per-100,000 rates: the document's table in use, whose selection
// then stands in the current combination of matrix 1.
//
// Numbers are shown with 13 significant digits and the decimal comma; a
// typed figure may use "," or ".", and is stored and shown with ",".
//
// The table in use is the document's (RegisterDocument::populationRecord);
// the controller mirrors it on load and on HINT_POPULATION_TABLE, changes it
// only by "Установить для расчетов", and moves it down when a table before
// it is removed, so that it keeps naming the same table. A removed table in
// use (its selection deleted in the selections mode) gives the use back to
// table 1. Table numbers typed by the user are kept within 1..count.
//
// Hints it sends name its sender (the mode's view): HINT_POPULATION_TABLE
// when the table in use or its figures change, HINT_POPULATION_SELECTION
// when a demographic selection is made, renamed or released.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "com/unknown.h"
#include "indicators/indicator_tree.h"
#include "ks_interfaces/ks_fwd.h"

namespace toolkit {
class ViewHintListener;
}

namespace shell {
struct AppContext;
}  // namespace shell

namespace analysis {

// The context flag that marks a demographic selection.
constexpr long kDemographicSelectionFlag = 0x100;

// A selection built in the selection dialog: its formula over matrix 1 and
// the description that names the selection and the table.
struct PopulationSelection {
  QString formula;
  QString description;
};

// The selection of the ticked value rows of a tree built from the
// territory indicators (rows in tree order): consecutive value rows under
// one indicator make one term "@13{2,7}" described as "name(value или
// value)"; terms are joined by " & " and " И ". Empty without rows.
PopulationSelection BuildPopulationSelection(const indicators::IndicatorTree& tree, const std::vector<int>& checked);

// A figure as the grid shows it: 13 significant digits, decimal comma.
QString FormatFigure(double value);

class DemographyController {
 public:
  explicit DemographyController(shell::AppContext& app);
  ~DemographyController();
  DemographyController(const DemographyController&) = delete;
  DemographyController& operator=(const DemographyController&) = delete;

  // The sender named in the hints this controller sends (the mode's view).
  void setSender(toolkit::ViewHintListener* sender) { sender_ = sender; }
  // Called after anything the form shows changed.
  std::function<void()> changed;
  // Runs the selection dialog; nullopt when it is cancelled. Unset: cancelled.
  std::function<std::optional<PopulationSelection>()> askSelection;

  // --- What the form shows ------------------------------------------------
  // The rows of a table: 70 (variables 1..70 of matrix 100), 0 without a
  // register or matrix 100.
  int rowCount() const { return static_cast<int>(rows_.size()); }
  // Row r (1-based): the variable's code and name, the shown table's value.
  int rowCode(int row) const { return rows_[row - 1].code; }
  QString rowName(int row) const { return rows_[row - 1].name; }
  QString rowText(int row) const { return rows_[row - 1].text; }
  enum RowKind { ROW_PLAIN, ROW_GROUP_TOTAL, ROW_BAND_TOTAL };
  // Group totals (2, 5, 23, 26) and band totals (8, 11, ... 20, 29, ... 68).
  static RowKind KindOfRow(int code);
  int currentTable() const { return current_; }
  int tableInUse() const { return inUse_; }
  int tableCount() const;
  // "Количество таблиц: %u", empty without a register.
  QString countCaption() const;

  // --- Commands -----------------------------------------------------------
  // Reads matrix 100 of the open register and shows the table in use.
  void load();
  // Shows table n (kept within 1..count).
  void showTable(int n);
  void firstTable() { showTable(1); }
  void previousTable();
  void nextTable();
  void lastTable() { showTable(tableCount()); }
  // "Добавить демографическую таблицу".
  void addTable();
  // "Удалить демографическую таблицу": table 1 cannot be deleted; there is
  // no question.
  void deleteTable();
  // "Пересчитать константы".
  void recalcConstants();
  // "Установить для расчетов".
  void setForCalculations();
  // Renames the shown table and its selection.
  void renameTable(const QString& name);
  // An edit of row r's value: true when it was stored (the row shows the
  // stored value), false when the row goes back to its previous text.
  bool editValue(int row, const QString& text);

  void onViewHint(unsigned hint);

 private:
  struct Row {
    int code = 0;
    QString name;
    ComPtr<IKSVariable> variable;
    QString text;
  };
  IKSDataset* dataset() const;
  ComPtr<IKSContextManager> contextManager() const;
  long selectionOf(int table) const;
  void clear();
  void notify();
  void send(unsigned hint);
  // The record was removed: the numbers after it move down by one.
  void recordRemoved(int table);
  void dropTablesOfDeletedSelections();

  shell::AppContext& app_;
  toolkit::ViewHintListener* sender_ = nullptr;
  ComPtr<IKSMatrix> matrix_;
  std::vector<Row> rows_;
  int current_ = 1;
  int inUse_ = 1;
};

}  // namespace analysis
