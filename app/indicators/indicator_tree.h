// The rows of an indicator tree, built without widgets.
//
// IndicatorTree is the store every tree-list of the program shows: a forest
// of rows (text, colour, optional check box, the index of its IndicatorItem)
// and the vector of IndicatorItem records. IndicatorTreeBuilder fills it from
// the open register for one owner mode and option set: the patient-card
// matrix as the top row, its partitions, their indicators, the yearly
// partitions attached under the link to the yearly records, the variables of
// vector matrices and, with TREE_SHOW_VALUES, the value rows.
//
// Records only grow between two fills: removing a row leaves its record, so
// a record index held by a row, a drag or an owner stays valid until the
// next fill. Interface pointers in records are borrowed: they are valid while
// the register lives, and every owner refills (or clears) the tree when the
// register changes or closes.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "com/types.h"
#include "com/variant.h"
#include "ks_interfaces/ks_fwd.h"

namespace indicators {

enum IndicatorItemKind : int {
  ITEM_PARTITION = 1,
  ITEM_VECTOR = 2,
  ITEM_INDICATOR = 4,
  ITEM_VALUE = 8,
  ITEM_ROOT = 16,
};

enum IndicatorTreeOption : int {
  TREE_DRAG_PARTITIONS = 0x1,
  TREE_DRAG_VECTORS = 0x2,
  TREE_DRAG_INDICATORS = 0x4,
  TREE_DRAG_VALUES = 0x8,
  TREE_SHOW_VALUES = 0x10,
  TREE_CHECK_INDICATORS = 0x20,
  TREE_CHECK_VALUES = 0x40,
  TREE_DELETE_KEY = 0x200,
  TREE_KEEP_FIRST_OPEN = 0x400,
};

enum IndicatorTreeMode : int {
  TREE_MODE_NONE = 0,
  TREE_MODE_TABLES = 1,
  TREE_MODE_SELECTION_LIST = 2,
  TREE_MODE_INDICATOR_EDIT = 3,
  TREE_MODE_CARD_INFO = 4,
  TREE_MODE_SELECTION_BUILDER = 5,
};

// The option sets of the owners.
constexpr int kOptionsSelectionBuilder = 0x450;
constexpr int kOptionsSelectionList = 0x600;
constexpr int kOptionsCardInfo = 0x42F;
constexpr int kOptionsPopulationSelection = 0x450;
constexpr int kOptionsStatistics = 0x440;
constexpr int kOptionsTablesIndicators = 0x404;
constexpr int kOptionsTablesAxis = 0x604;
constexpr int kOptionsIndicatorEdit = 0;

// The options as stored: TREE_CHECK_INDICATORS is dropped beside
// TREE_SHOW_VALUES (an indicator row with value rows is not checked itself).
inline int NormalizeOptions(int options) {
  return (options & TREE_SHOW_VALUES) ? (options & ~TREE_CHECK_INDICATORS) : options;
}

// What a row stands for.
struct IndicatorItem {
  int kind = ITEM_ROOT;
  // ITEM_ROOT: -1; ITEM_PARTITION: the IKSPartition*; ITEM_VECTOR and
  // ITEM_INDICATOR: the IKSVariable*; ITEM_VALUE: the value's code (or a
  // context code in the selection lists). Pointers are borrowed.
  std::intptr_t object = -1;
  bool draggable = false;
  bool checked = false;
  QString from;  // condition: lower bound, or the typed text of a text indicator
  QString to;    // condition: upper bound

  IKSVariable* variable() const {
    return (kind == ITEM_VECTOR || kind == ITEM_INDICATOR) ? reinterpret_cast<IKSVariable*>(object) : nullptr;
  }
  IKSPartition* partition() const {
    return kind == ITEM_PARTITION ? reinterpret_cast<IKSPartition*>(object) : nullptr;
  }
  int code() const { return static_cast<int>(object); }
};

// A top-level value row as an owner adds it: its text and code, and the
// colour and the second column's note of lists that show them (the
// selection lists: a demographic selection in its colour, the operator of a
// combination beside its row).
struct ValueRow {
  QString text;
  int code = 0;
  int colour = -1;
  QString note;
  int noteColour = -1;
};

// A row. Rows are addressed by their index in IndicatorTree::rows; index -1
// is the invisible root above the top-level rows.
struct TreeRow {
  QString text;
  int record = -1;       // index into IndicatorTree::items
  int parent = -1;       // parent row, -1 for a top-level row
  bool hasCheck = false;  // shows a check box
  bool blue = false;      // partition and vector rows
  int colour = -1;        // 0xRRGGBB of the text; -1: the list's own
  QString note;           // the second column, where the list shows one
  int noteColour = -1;    // 0xRRGGBB of the note; -1: the list's own
  bool expanded = false;
  bool removed = false;
  std::vector<int> children;
};

class IndicatorTree {
 public:
  void clear();
  // Appends a row under parent (-1: top level) with a new record; returns
  // the row.
  int addRow(int parent, const QString& text, const IndicatorItem& item, bool hasCheck = false, bool blue = false);
  // Appends a record without a row (owners that keep records of their own).
  int addRecord(const IndicatorItem& item);
  // Removes the row and its descendants from the tree; records stay.
  void removeRow(int row);
  // Moves row among its siblings to position `index` of its parent's
  // children (after it was taken out).
  void moveRow(int row, int index);

  const std::vector<int>& children(int row) const { return row < 0 ? top_ : rows_[row].children; }
  std::vector<int>& children(int row) { return row < 0 ? top_ : rows_[row].children; }
  int childIndex(int row) const;  // position among its siblings
  const TreeRow& row(int r) const { return rows_[r]; }
  TreeRow& row(int r) { return rows_[r]; }
  int rowCount() const { return static_cast<int>(rows_.size()); }
  IndicatorItem& item(int row) { return items_[rows_[row].record]; }
  const IndicatorItem& item(int row) const { return items_[rows_[row].record]; }
  std::vector<IndicatorItem>& items() { return items_; }
  const std::vector<IndicatorItem>& items() const { return items_; }
  // The row that shows record index, or -1.
  int rowOfRecord(int record) const;

  // The leaves beneath row (descending into every child with children), in
  // order: all of them, or only the checked ones.
  void collectLeaves(int row, std::vector<int>* out) const;
  void collectChecked(int row, std::vector<int>* out) const;

 private:
  std::vector<TreeRow> rows_;
  std::vector<int> top_;
  std::vector<IndicatorItem> items_;
};

// Builds the rows of the register for one mode and option set.
class IndicatorTreeBuilder {
 public:
  IndicatorTreeBuilder(IndicatorTree& tree, int mode, int options)
      : tree_(tree), mode_(mode), options_(NormalizeOptions(options)) {}

  // Empties the tree; with a dataset holding matrix 1, adds the whole
  // register. Returns the top row, or -1 when nothing was added.
  int fill(IKSDataset* dataset);

  // The row of one indicator with everything beneath it; returns the new
  // row, or parent when addRow is false.
  int addVariableItems(IKSVariable* variable, IKSPartition* partition, int parent, bool addRow);
  int addValueItem(const QString& text, int code, int parent);
  int addValueItem(const ValueRow& row, int parent);
  int addRootItem(const QString& text);

 private:
  void addPartitionItems(IKSPartition* partition, int parent, bool addRow);

  IndicatorTree& tree_;
  int mode_;
  int options_;
};

// Server texts and values at the edge of the widgets.
QString ToQString(com::BSTR b);
// The value as text by the program's fixed conventions; throws ServerError
// when it cannot be converted.
QString ValueText(const VARIANT& value);

}  // namespace indicators
