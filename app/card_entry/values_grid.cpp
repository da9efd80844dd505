/*
 * Fills and runs a list of an indicator's possible values, each with a tick box, beside the cell
 * being edited. Showing an indicator picks one of three ways to build the rows: its whole
 * dictionary, the drug names that fit a type, or the stages allowed for a complication. A click
 * then tells the target of the tick or untick before the box itself changes, and lastTicked_ with
 * notifying_ makes the row already read in its new state meanwhile. The Qt model on top turns
 * check-state edits into such clicks. Rows are replaced or reordered only between aboutToReset and
 * resetDone.
 */
#include "card_entry/values_grid.h"

#include <QBrush>
#include <QGuiApplication>
#include <QPalette>
#include <algorithm>
#include <set>

#include "card_entry/card_values.h"
#include "card_entry/entry_helpers.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_matrix.h"
#include "schema/register_codes.h"
#include "toolkit/plain_text.h"

namespace card_entry {

namespace RC = RegisterCodes;

namespace {

// A dictionary value as the list shows it; false for a type it does not show.
bool RowText(const VARIANT& v, QString* text, bool* isString) {
  *isString = v.vt == VT_BSTR;
  switch (v.vt) {
    case VT_BSTR:
    case VT_I4:
    case VT_DATE:
      *text = ValueText(v);
      return true;
    // Thirteen significant digits hide binary rounding: 0.1 + 0.2 reads "0,3", not
    // "0,30000000000000004".
    case VT_R8:
      *text = DecimalPointToComma(QString::number(v.dblVal, 'g', 13));
      return true;
    // The text is left untouched here, so a caller that keeps the row has to clear it.
    default:
      return false;
  }
}

}  // namespace

// The match is on the exact indicator name, so any other spelling falls back to the full
// dictionary.
ValuesKind KindOfIndicator(const QString& name) {
  if (name == u"Название инсулина" || name == u"Название медикамента") return ValuesKind::DrugNames;
  if (name == u"Стадия осложнения") return ValuesKind::Stages;
  return ValuesKind::Dictionary;
}

// Starts at 23 for up to two digits and adds 6 for each further one: 99 rows give 23, 100 give 29.
// From 100000 rows on the result is 0.
int NumberColumnWidth(int rows) {
  if (rows < 100) return 23;
  if (rows < 1000) return 29;
  if (rows < 10000) return 35;
  if (rows < 100000) return 41;
  return 0;
}

void ValuesGridList::clearValues() {
  aboutToReset();
  rows_.clear();
  // lastTicked_ is a row number counted from 1. Zero means none, and a negative value marks the
  // row just unticked.
  lastTicked_ = 0;
  ownerRow_ = 0;
  resetDone();
}

void ValuesGridList::showValues(IKSVariable* indicator, int ownerRow, bool multiple, const QString& textAbove,
                            IKSDataset* dataset) {
  aboutToReset();
  rows_.clear();
  lastTicked_ = 0;
  ownerRow_ = ownerRow;
  multiple_ = multiple;
  // A newly shown list sorts ascending the first time.
  sortDescendingNext_ = false;
  if (indicator) {
    com::LONG code = 0;
    _variant_t first;
    // An indicator without a first value leaves the list empty; the code and value fetched are not
    // used further.
    if (indicator->GetFirstValue(&code, &first, nullptr) == S_OK) {
      _bstr_t name;
      indicator->GetName(name.GetAddress());
      const std::u16string_view nameView = BstrView(name.GetBSTR());
      switch (KindOfIndicator(QString::fromUtf16(nameView.data(), static_cast<qsizetype>(nameView.size())))) {
        case ValuesKind::Dictionary:
          fillDictionary(indicator);
          break;
        case ValuesKind::DrugNames:
          fillDrugNames(indicator, textAbove, dataset);
          break;
        case ValuesKind::Stages:
          fillStages(indicator, textAbove);
          break;
      }
    }
  }
  // The fill methods may return early, so the reset is closed here, where every path ends.
  resetDone();
}

void ValuesGridList::fillDictionary(IKSVariable* indicator) {
  std::vector<ks_client::ValueItem> values;
  ks_client::SnapshotValues(indicator, &values);
  rows_.reserve(values.size());
  for (const ks_client::ValueItem& v : values) {
    ValueRow row;
    if (RowText(v.value, &row.text, &row.isString)) {
      row.number = static_cast<int>(rows_.size()) + 1;
      row.hasBox = true;
    } else {
      // A value that cannot be shown still takes a row, without number or box, so later rows keep
      // their dictionary positions: if the second of three values is such, the third is still
      // numbered 3.
      row.text.clear();
    }
    rows_.push_back(std::move(row));
  }
}

void ValuesGridList::fillDrugNames(IKSVariable* indicator, const QString& type, IKSDataset* dataset) {
  // The reference records of the tablets (14) or insulins (15) name the
  // drugs of each type: variable 2 the type, variable 3 the name. One pass
  // over them collects the names valid for the type; the dictionary is then
  // walked once. No context of the register is touched.
  _bstr_t name;
  indicator->GetName(name.GetAddress());
  const bool insulin = BstrView(name.GetBSTR()) == u"Название инсулина";
  ComPtr<IKSMatrix> drugs = GetDatasetMatrix(dataset, insulin ? RC::MATRIX_INSULINS : RC::MATRIX_TABLETS);
  if (!drugs) return;
  ComPtr<IKSVariable> types, names;
  drugs->GetVariable(RC::DRUG_TYPE, types.Put());
  drugs->GetVariable(RC::DRUG_NAME, names.Put());
  if (!types || !names) return;
  com::LONG typeCode = 0;
  // typeCode stays 0 for an empty or unknown type, which selects the fallback below.
  if (!type.isEmpty()) types->FindValue(ks_client::Text(type.toStdU16String()), &typeCode);
  com::LONG records = 0;
  drugs->GetRecordsCount(&records);
  com::LONG limit = records;
  if (typeCode <= 0) {
    // A type the dictionary lacks: the first records, as many as there are
    // names, are looked at.
    names->GetValuesCount(&limit);
    limit = std::min(limit, records);
  }
  std::set<QString> valid;
  std::set<long> seen;
  for (com::LONG r = 1; r <= limit; ++r) {
    if (typeCode > 0) {
      _variant_t t;
      types->GetData(r, &t);
      if (t.vt != VT_I4 || t.lVal != typeCode) continue;
    }
    _variant_t n;
    names->GetData(r, &n);
    for (double c : ks_client::Numbers(n)) {
      // Many records can name the same drug; each code is looked up once.
      if (!seen.insert(static_cast<long>(c)).second) continue;
      _variant_t value;
      // Names are gathered as text because the reference matrix and the indicator are separate
      // variables, and the match below compares texts, not codes.
      if (names->GetValue(static_cast<com::LONG>(c), &value) == S_OK) valid.insert(ValueText(value));
    }
  }
  if (valid.empty()) return;
  std::vector<ks_client::ValueItem> values;
  ks_client::SnapshotValues(indicator, &values);
  for (const ks_client::ValueItem& v : values) {
    ValueRow row;
    if (!RowText(v.value, &row.text, &row.isString) || !valid.count(row.text)) continue;
    // Numbers count the rows shown, not dictionary positions: if only the 4th and 9th values fit,
    // they read 1 and 2.
    row.number = static_cast<int>(rows_.size()) + 1;
    row.hasBox = true;
    rows_.push_back(std::move(row));
  }
}

void ValuesGridList::fillStages(IKSVariable* indicator, const QString& kind) {
  const int capacity = StageCapacity(kind);
  if (capacity == 0) return;
  if (kind.isEmpty()) {
    rows_.assign(static_cast<size_t>(capacity), ValueRow{});  // blank rows, no boxes
    return;
  }
  std::vector<ks_client::ValueItem> values;
  ks_client::SnapshotValues(indicator, &values);
  for (const ks_client::ValueItem& v : values) {
    // The capacity limits accepted stages; values skipped below do not use it up.
    if (static_cast<int>(rows_.size()) >= capacity) break;
    ValueRow row;
    if (!RowText(v.value, &row.text, &row.isString) || !IsStageAllowed(kind, row.text)) continue;
    row.number = static_cast<int>(rows_.size()) + 1;
    row.hasBox = true;
    rows_.push_back(std::move(row));
  }
}

// Changes the box and repaints it, without telling the target or moving lastTicked_; callers keep
// that in step. Rows out of range or without a box are ignored.
void ValuesGridList::setChecked(int row, bool state) {
  if (row < 0 || row >= rowCount() || !rows_[static_cast<size_t>(row)].hasBox) return;
  if (rows_[static_cast<size_t>(row)].checked == state) return;
  rows_[static_cast<size_t>(row)].checked = state;
  rowChanged(row);
}

void ValuesGridList::uncheckAll() {
  for (int r = 0; r < rowCount(); ++r) setChecked(r, false);
}

// Ticks a value from code, so the target is not told and editable_ does not matter. The first row
// with the text is used; the result is its row, or -1 if there is none.
int ValuesGridList::checkValue(const QString& text, bool state) {
  for (int r = 0; r < rowCount(); ++r) {
    const ValueRow& row = rows_[static_cast<size_t>(r)];
    if (!row.hasBox || row.text != text) continue;
    if (!multiple_) {
      // In a single choice the earlier tick gives way, unless it is this same row.
      if (lastTicked_ > 0 && lastTicked_ - 1 != r) setChecked(lastTicked_ - 1, false);
      lastTicked_ = r + 1;
    }
    setChecked(r, state);
    return r;
  }
  return -1;
}

void ValuesGridList::checkPositions(const QString& positions) {
  for (int p : ParsePositions(positions)) {
    // Positions count from 1, so positions 1 and 3 tick rows 0 and 2; those outside the list are
    // skipped.
    const int r = p - 1;
    if (r >= 0 && r < rowCount()) checkText(rows_[static_cast<size_t>(r)].text);
  }
}

void ValuesGridList::click(int row) {
  if (row < 0 || row >= rowCount() || !rows_[static_cast<size_t>(row)].hasBox) return;
  if (!editable_) {
    if (refused && !why_.isEmpty()) refused(why_);
    return;
  }
  // While the target is told, the row reads in its new state (lastTicked_);
  // afterwards the box itself says it.
  if (rows_[static_cast<size_t>(row)].checked) {
    // The minus sign marks an untick: row 2 is stored as -3. The added 1 keeps row 0 distinct from
    // "none".
    lastTicked_ = -(row + 1);
    notifying_ = true;
    if (target_) target_->onValueUnchecked(multiple_);
    notifying_ = false;
    setChecked(row, false);
    return;
  }
  // The old tick goes before the target is told, so a single choice does not show two ticks during
  // the call.
  if (!multiple_ && lastTicked_ > 0) setChecked(lastTicked_ - 1, false);
  lastTicked_ = row + 1;
  notifying_ = true;
  if (target_) target_->onValueChecked(multiple_, rows_[static_cast<size_t>(row)].text);
  notifying_ = false;
  setChecked(row, true);
}

bool ValuesGridList::isRowChecked(int row) const {
  if (row < 0 || row >= rowCount() || !rows_[static_cast<size_t>(row)].hasBox) return false;
  if (notifying_ && lastTicked_ == row + 1) return true;
  if (notifying_ && lastTicked_ == -(row + 1)) return false;
  return rows_[static_cast<size_t>(row)].checked;
}

int ValuesGridList::firstCheckedRow() const {
  for (int r = 0; r < rowCount(); ++r)
    if (isRowChecked(r)) return r;
  return -1;
}

int ValuesGridList::sortByText() {
  aboutToReset();
  QString ticked;
  // lastTicked_ points at a place, which sorting changes, so the ticked row is remembered by its
  // text and found again. If row 2 moves to row 0, lastTicked_ goes from 3 to 1 and the result is
  // 0.
  const bool hasTicked = lastTicked_ > 0 && lastTicked_ <= rowCount();
  if (hasTicked) ticked = rows_[static_cast<size_t>(lastTicked_ - 1)].text;
  const bool descending = sortDescendingNext_;
  // Rows with equal texts keep their relative order in both directions.
  std::stable_sort(rows_.begin(), rows_.end(), [descending](const ValueRow& a, const ValueRow& b) {
    const int c = QString::localeAwareCompare(a.text, b.text);
    return descending ? c > 0 : c < 0;
  });
  sortDescendingNext_ = !sortDescendingNext_;
  int found = -1;
  if (hasTicked) {
    for (int r = 0; r < rowCount(); ++r)
      if (rows_[static_cast<size_t>(r)].hasBox && rows_[static_cast<size_t>(r)].text == ticked) {
        found = r;
        break;
      }
    lastTicked_ = found >= 0 ? found + 1 : 0;
  } else if (lastTicked_ < 0) {
    lastTicked_ = 0;  // the unticked row moved; its box says the same
  }
  resetDone();
  return found;
}

// --- The Qt model -------------------------------------------------------------------

QVariant ValuesGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= ValuesGridList::rowCount()) return {};
  const ValueRow& row = rows()[static_cast<size_t>(index.row())];
  switch (index.column()) {
    case 0:
      // Rows without a number, such as the blank stage rows, show nothing here.
      if (role == Qt::DisplayRole && row.number > 0) return QString::number(row.number);
      if (role == Qt::TextAlignmentRole) return int(Qt::AlignCenter);
      if (role == Qt::BackgroundRole) return QGuiApplication::palette().brush(QPalette::Button);
      return {};
    case 1:
      if (role == Qt::CheckStateRole && row.hasBox) return isRowChecked(index.row()) ? Qt::Checked : Qt::Unchecked;
      return {};
    case 2:
      if (role == Qt::DisplayRole) return row.text;
      if (role == Qt::ToolTipRole && row.isString) return toolkit::PlainToolTip(row.text);
      return {};
  }
  return {};
}

bool ValuesGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.column() != 1 || role != Qt::CheckStateRole) return false;
  if (!editable()) {
    click(index.row());  // says why
    return false;
  }
  const bool wanted = value.toInt() == Qt::Checked;
  // click() toggles, so a request for the state the box already has must stop here or it would
  // reverse the tick.
  if (wanted == isRowChecked(index.row())) return false;
  click(index.row());
  if (clicked) clicked();
  return true;
}

Qt::ItemFlags ValuesGridModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  // Without this flag the view offers no ticking in a read-only list or on a row without a box.
  if (index.column() == 1 && editable() && index.row() < ValuesGridList::rowCount() &&
      rows()[static_cast<size_t>(index.row())].hasBox)
    f |= Qt::ItemIsUserCheckable;
  return f;
}

QVariant ValuesGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section == 2)
    return QStringLiteral("Значения показателя");
  return {};
}

// Ticking alters only the box, so just the check state of column 1 is announced.
void ValuesGridModel::rowChanged(int row) {
  const QModelIndex i = index(row, 1);
  emit dataChanged(i, i, {Qt::CheckStateRole});
}

}  // namespace card_entry
