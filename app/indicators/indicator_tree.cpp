/*
 * Stores a forest of rows in flat vectors linked by index, and fills it by walking the register's
 * matrix, partitions and variables. The builder's fill starts at the card matrix and hands each
 * partition to addPartitionItems, which calls addVariableItems for its variables; that one calls
 * back for attached partitions and calls itself for vector matrices, so the nesting follows the
 * data. Rows and records are appended and never erased singly, which keeps every index steady
 * until clear. Server calls count as successful on exactly S_OK; for other results the walk skips
 * the element or ends the loop.
 */
#include "indicators/indicator_tree.h"

#include <algorithm>

#include "com/bstr.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "ks_client/errors.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_partition.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"

namespace indicators {

namespace {
// Codes of the patient-card matrix the tree treats specially.
constexpr com::LONG kCardMatrix = RegisterCodes::MATRIX_PATIENTS;
constexpr com::LONG kYearMatrix = RegisterCodes::MATRIX_DYNAMICS;
constexpr com::LONG kLinkToYears = RegisterCodes::PAT_DYNAMICS;
constexpr com::LONG kAdditionalPartition = RegisterCodes::PAT_PARTITION_ADDITIONAL;
constexpr com::LONG kComputedPartition = RegisterCodes::PAT_PARTITION_COMPUTED;

// Relies on the codes from surname to patronymic being consecutive. The matrix is compared too,
// because the same code in another matrix means a different variable.
bool IsPersonName(com::LONG matrix, com::LONG code) {
  return matrix == kCardMatrix && code >= RegisterCodes::PAT_SURNAME && code <= RegisterCodes::PAT_PATRONYMIC;
}

com::LONG CodeOf(IKSPartition* p) {
  com::LONG c = 0;
  p->GetCode(&c);
  return c;
}
}  // namespace

// The length comes from the BSTR itself and not from a search for a terminator, so embedded zero
// characters are kept. A null BSTR is a valid empty string.
QString ToQString(com::BSTR b) {
  if (!b) return {};
  return QString::fromUtf16(b, static_cast<qsizetype>(SysStringLen(b)));
}

// A string is taken as it is; any other type is converted into a local variant, which leaves the
// caller's value unchanged and frees the converted text on return.
QString ValueText(const VARIANT& value) {
  if (value.vt == VT_BSTR) return ToQString(value.bstrVal);
  _variant_t text;
  HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
  if (FAILED(hr)) throw ks_client::ServerError(hr);
  return ToQString(text.bstrVal);
}

// The three vectors go together: top_ holds indexes into rows_, and rows hold indexes into items_.
void IndicatorTree::clear() {
  rows_.clear();
  top_.clear();
  items_.clear();
}

// Growing the vector can move the records, so a reference got from item() must not be kept across
// this call; the returned index may be.
int IndicatorTree::addRecord(const IndicatorItem& item) {
  items_.push_back(item);
  return static_cast<int>(items_.size()) - 1;
}

int IndicatorTree::addRow(int parent, const QString& text, const IndicatorItem& item, bool hasCheck, bool blue) {
  TreeRow r;
  r.text = text;
  r.record = addRecord(item);
  r.parent = parent;
  r.hasCheck = hasCheck;
  r.blue = blue;
  rows_.push_back(std::move(r));
  int index = static_cast<int>(rows_.size()) - 1;
  // The child list is looked up after the push, since a reference into rows_ taken earlier could
  // dangle once the vector grows. With five rows present, a row added under row 2 becomes row 5,
  // and 5 is appended to row 2's children.
  children(parent).push_back(index);
  return index;
}

// A row that was itself removed is in no sibling list and gives -1. Its descendants still have a
// position, because removal leaves the lists inside the subtree alone.
int IndicatorTree::childIndex(int row) const {
  const auto& siblings = children(rows_[row].parent);
  auto it = std::find(siblings.begin(), siblings.end(), row);
  return it == siblings.end() ? -1 : static_cast<int>(it - siblings.begin());
}

// Unlinks the row from its parent and flags the whole subtree, but erases nothing from rows_, so
// the indexes of the other rows do not shift. Removing a row twice has no further effect.
void IndicatorTree::removeRow(int row) {
  auto& siblings = children(rows_[row].parent);
  siblings.erase(std::remove(siblings.begin(), siblings.end(), row), siblings.end());
  std::vector<int> stack{row};
  while (!stack.empty()) {
    int r = stack.back();
    stack.pop_back();
    rows_[r].removed = true;
    for (int c : rows_[r].children) stack.push_back(c);
  }
}

// The position counts the siblings without the moved row: in A, B, C, D, moving A to 2 gives B, C,
// A, D. Positions out of range are clamped to the first or last place. The row must not have been
// removed before, or it would be listed again with its removed flag still set.
void IndicatorTree::moveRow(int row, int index) {
  auto& siblings = children(rows_[row].parent);
  siblings.erase(std::remove(siblings.begin(), siblings.end(), row), siblings.end());
  index = std::clamp(index, 0, static_cast<int>(siblings.size()));
  siblings.insert(siblings.begin() + index, row);
}

// A linear search. Removed rows still carry their record index and have to be passed over; a
// record added without a row is not found.
int IndicatorTree::rowOfRecord(int record) const {
  for (int r = 0; r < rowCount(); ++r)
    if (!rows_[r].removed && rows_[r].record == record) return r;
  return -1;
}

// Appends to out without clearing it, and never adds the starting row itself. Row -1 walks the
// whole forest. A leaf is any row without children whatever its kind, so an empty partition counts
// as one.
void IndicatorTree::collectLeaves(int row, std::vector<int>* out) const {
  for (int c : children(row)) {
    if (rows_[c].children.empty())
      out->push_back(c);
    else
      collectLeaves(c, out);
  }
}

void IndicatorTree::collectChecked(int row, std::vector<int>* out) const {
  for (int c : children(row)) {
    if (rows_[c].children.empty()) {
      // The mark is read on leaves alone; a checked row that has children is passed through
      // without being collected.
      if (item(c).checked) out->push_back(c);
    } else {
      collectChecked(c, out);
    }
  }
}

int IndicatorTreeBuilder::addRootItem(const QString& text) {
  IndicatorItem item;
  item.kind = ITEM_ROOT;
  item.object = -1;
  return tree_.addRow(-1, text, item);
}

int IndicatorTreeBuilder::addValueItem(const QString& text, int code, int parent) {
  IndicatorItem item;
  item.kind = ITEM_VALUE;
  item.object = code;
  item.draggable = (options_ & TREE_DRAG_VALUES) != 0;
  return tree_.addRow(parent, text, item, (options_ & TREE_CHECK_VALUES) != 0);
}

int IndicatorTreeBuilder::addValueItem(const ValueRow& value, int parent) {
  const int row = addValueItem(value.text, value.code, parent);
  // Taken after the row was added, so the reference points into the vector as it now stands.
  TreeRow& r = tree_.row(row);
  r.colour = value.colour;
  r.note = value.note;
  r.noteColour = value.noteColour;
  return row;
}

int IndicatorTreeBuilder::fill(IKSDataset* dataset) {
  // Clearing comes before the checks, so a null dataset or a missing card matrix leaves an empty
  // tree and not the old rows.
  tree_.clear();
  if (!dataset) return -1;
  ComPtr<IKSMatrix> cards;
  if (dataset->GetMatrix(kCardMatrix, cards.Put()) != S_OK || !cards) return -1;
  _bstr_t name;
  cards->GetName(name.GetAddress());
  int root = addRootItem(ToQString(name.GetBSTR()));
  // The tables mode gets the year from the yearly matrix as the first row under the top one, ahead
  // of the partitions. Without that matrix or variable the row is left out and the fill goes on.
  if (mode_ == TREE_MODE_TABLES) {
    ComPtr<IKSMatrix> years;
    ComPtr<IKSVariable> year;
    if (dataset->GetMatrix(kYearMatrix, years.Put()) == S_OK && years &&
        years->GetVariable(RegisterCodes::DYN_YEAR, year.Put()) == S_OK && year)
      addVariableItems(year.Get(), nullptr, root, true);
  }
  ComPtr<IKSPartition> partition;
  HRESULT hr = cards->GetFirstPartition(partition.Put());
  while (hr == S_OK && partition) {
    com::LONG code = CodeOf(partition.Get());
    bool skip = code == kComputedPartition && (mode_ == TREE_MODE_INDICATOR_EDIT || mode_ == TREE_MODE_CARD_INFO);
    // The rows keep borrowed pointers: the matrix holds its partitions for
    // as long as the register lives.
    if (!skip) addPartitionItems(partition.Get(), root, true);
    partition.Reset();
    hr = cards->GetNextPartition(partition.Put());
  }
  tree_.row(root).expanded = true;
  return root;
}

// Without a row of its own, the partition's variables are hung directly under parent.
void IndicatorTreeBuilder::addPartitionItems(IKSPartition* partition, int parent, bool addRow) {
  com::LONG count = 0;
  partition->GetVariablesCount(&count);
  int under = parent;
  if (addRow) {
    // An empty additional partition shows up in the edit mode alone. The test applies just when a
    // row is wanted.
    if (CodeOf(partition) == kAdditionalPartition && count == 0 && mode_ != TREE_MODE_INDICATOR_EDIT) return;
    _bstr_t name;
    partition->GetName(name.GetAddress());
    IndicatorItem item;
    item.kind = ITEM_PARTITION;
    item.object = reinterpret_cast<std::intptr_t>(partition);
    item.draggable = (options_ & TREE_DRAG_PARTITIONS) != 0;
    under = tree_.addRow(parent, ToQString(name.GetBSTR()), item, false, true);
  }
  ComPtr<IKSMatrix> matrix;
  com::LONG matrixCode = 0;
  // When the parent matrix cannot be had the code stays 0, and neither the name filter nor the
  // flattening below applies.
  if (partition->GetParent(matrix.Put()) == S_OK && matrix) matrix->GetCode(&matrixCode);
  // The server counts variables from 1. One that cannot be fetched is skipped and the rest still
  // follow.
  for (com::LONG i = 1; i <= count; ++i) {
    ComPtr<IKSVariable> variable;
    if (partition->GetVariable(i, variable.Put()) != S_OK || !variable) continue;
    com::LONG code = 0;
    variable->GetCode(&code);
    if (mode_ == TREE_MODE_SELECTION_BUILDER && IsPersonName(matrixCode, code)) continue;
    // The link to the yearly records gets no row: what is attached to it appears directly under
    // the partition's row, one level higher than for other vectors.
    bool flatten = matrixCode == kCardMatrix && code == kLinkToYears;
    addVariableItems(variable.Get(), partition, under, !flatten);
  }
}

int IndicatorTreeBuilder::addVariableItems(IKSVariable* variable, IKSPartition* partition, int parent, bool addRow) {
  com::LONG type = 0, code = 0;
  variable->GetType(&type);
  variable->GetCode(&code);
  bool vector = (type & VT_VALUES_VECTOR) != 0;
  int row = parent;
  if (addRow) {
    _bstr_t name;
    variable->GetName(name.GetAddress());
    IndicatorItem item;
    item.kind = vector ? ITEM_VECTOR : ITEM_INDICATOR;
    item.object = reinterpret_cast<std::intptr_t>(variable);
    item.draggable = (options_ & (vector ? TREE_DRAG_VECTORS : TREE_DRAG_INDICATORS)) != 0;
    // A vector row never gets a check box. For an indicator the option is already gone when value
    // rows are shown, because the builder's constructor normalises the options.
    bool check = !vector && (options_ & TREE_CHECK_INDICATORS);
    row = tree_.addRow(parent, ToQString(name.GetBSTR()), item, check, vector);
  }
  if (vector) {
    com::LONG attached = 0;
    // Attached partitions are looked up by the variable's code within its partition. With no
    // partition given, the count stays 0 and the vector matrix is used instead.
    if (partition) partition->GetAttachPartitionsCount(code, &attached);
    if (attached >= 1) {
      for (com::LONG i = 1; i <= attached; ++i) {
        ComPtr<IKSPartition> sub;
        if (partition->GetAttachPartition(code, i, sub.Put()) != S_OK || !sub) continue;
        // The computed partitions of matrix 2 (from 6 on) get a row of their own.
        addPartitionItems(sub.Get(), row, CodeOf(sub.Get()) >= RegisterCodes::DYN_PARTITION_AGE_GROUPS);
      }
    } else {
      ComPtr<IKSMatrix> vm;
      if (variable->GetVectorMatrix(vm.Put()) == S_OK && vm) {
        ComPtr<IKSVariable> v;
        HRESULT hr = vm->GetFirstVariable(v.Put());
        while (hr == S_OK && v) {
          // The null partition means that a vector nested in here is expanded through its own
          // matrix as well.
          addVariableItems(v.Get(), nullptr, row, true);
          v.Reset();
          hr = vm->GetNextVariable(v.Put());
        }
      }
    }
  } else if (options_ & TREE_SHOW_VALUES) {
    bool builder = mode_ == TREE_MODE_SELECTION_BUILDER;
    if (type & VT_SELECT) {
      // Code 0 stands for missing data and is put ahead of the values the server lists.
      if (builder) addValueItem(QStringLiteral("Нет данных"), 0, row);
      com::LONG valueCode = 0;
      _variant_t value;
      _bstr_t formula;
      HRESULT hr = variable->GetFirstValue(&valueCode, &value, formula.GetAddress());
      while (hr == S_OK) {
        // ValueText may throw; nothing here catches it, so the rows added so far remain in the
        // tree.
        addValueItem(ValueText(value), valueCode, row);
        // The variant is reused for the next value, so the old contents are released first.
        value.Clear();
        hr = variable->GetNextValue(&valueCode, &value, formula.GetAddress());
      }
    } else if (builder && (type & VT_FUNCTION) && code >= RegisterCodes::DYN_CREATININE_HIGH &&
               code <= RegisterCodes::DYN_DIAGNOSIS_IN_YEAR) {
      addValueItem(QStringLiteral("Нет"), 0, row);
      addValueItem(QStringLiteral("Да"), 1, row);
    } else if (builder) {
      addValueItem(QStringLiteral("Нет данных"), 0, row);
      addValueItem(QStringLiteral("Значение"), 1, row);
    }
  }
  return row;
}

}  // namespace indicators
