// The values grid "Значения показателя" beside the card grids: the values
// of the dictionary of the indicator the current card cell stands on, each
// with a check box. Ticking enters the value into the card's cell through
// the card grids; for a multi-valued indicator several may be ticked.
//
// ValuesGridList holds the rows and the tick rules without widgets (tests
// drive it directly); ValuesGridModel shows it to a Qt view
// (values_grid_view.h).
// The list never writes to the data server: it reads dictionaries and, for
// the drug names, the reference records of the tablets and insulins.
//
// The values link of the card view connects the two ways: the card grids
// call showValues / clearValues / checkText / checkPositions here, and the
// list tells its ValuesLinkTarget of each tick and untick. A target asked
// during the notification whether a row is ticked sees the new state.
//
// Rows are 0-based here; a row's number (column 0) is 1-based and stays with
// its value through a sort. UI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <functional>
#include <vector>

#include "card_entry/complication_stages.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_variable.h"

namespace card_entry {

// The receiving side of the card grids: what the values grid tells them.
class ValuesLinkTarget {
 public:
  virtual ~ValuesLinkTarget() = default;
  // A value was unticked (single choice: the cell loses it; multiple: the
  // cell is rebuilt from the ticked rows).
  virtual void onValueUnchecked(bool multiple) = 0;
  // A value was ticked; `text` is its text.
  virtual void onValueChecked(bool multiple, const QString& text) = 0;
};

// Which list an indicator gets, by its name.
enum class ValuesKind { Dictionary, DrugNames, Stages };
ValuesKind KindOfIndicator(const QString& name);

// The width in pixels of the number column for a list of `rows` rows; 0:
// leave it as it is.
int NumberColumnWidth(int rows);

struct ValueRow {
  int number = 0;      // 1-based position as filled; 0 for a blank row
  QString text;        // the value as text
  bool hasBox = false; // blank rows have no check box
  bool checked = false;
  bool isString = false;  // the text is also the row's tooltip
};

class ValuesGridList {
 public:
  ValuesGridList() = default;
  ValuesGridList(const ValuesGridList&) = delete;
  ValuesGridList& operator=(const ValuesGridList&) = delete;
  virtual ~ValuesGridList() = default;

  void setTarget(ValuesLinkTarget* target) { target_ = target; }
  // Whether a click may tick or untick (the card's cell may be changed by
  // the user's rights, card_entry::CardActionAllowed); without it the list
  // only shows the values and their ticks, and a click on a box tells
  // `refused` why (`why`, when there is a reason to give).
  void setEditable(bool editable, const QString& why = {}) {
    editable_ = editable;
    why_ = why;
  }
  bool editable() const { return editable_; }
  std::function<void(const QString& why)> refused;

  // Clears and fills the list with the values of `indicator` for the card
  // grid's row `ownerRow`. `textAbove` is the text of the dynamic-data
  // grid's cell above the current one (the drug type or complication kind),
  // `dataset` the register (for the drug names' reference records).
  void showValues(IKSVariable* indicator, int ownerRow, bool multiple, const QString& textAbove = {},
                  IKSDataset* dataset = nullptr);
  void clearValues();
  // Ticks the first row whose text equals `text`; its row, or -1.
  int checkText(const QString& text) { return checkValue(text, true); }
  // Ticks the rows named by the positions (1-based, in the text's order).
  void checkPositions(const QString& positions);

  // Ticks or unticks the first row whose text equals `text` (in single
  // choice the row ticked before is unticked first); its row, or -1.
  int checkValue(const QString& text, bool state);
  void uncheckAll();
  // A click on the check box of `row`: unticks a ticked row, ticks an
  // unticked one (single choice: after unticking the one ticked before),
  // telling the target before the box changes. Nothing while not editable.
  void click(int row);
  bool isRowChecked(int row) const;
  int firstCheckedRow() const;  // -1 when none
  // Sorts the rows by text, ascending and descending in turn (ascending
  // after each fill); the row of the ticked value afterwards, or -1.
  int sortByText();

  const std::vector<ValueRow>& rows() const { return rows_; }
  int rowCount() const { return static_cast<int>(rows_.size()); }
  bool multiple() const { return multiple_; }
  int ownerRow() const { return ownerRow_; }
  // > 0: row + 1 ticked last; < 0: -(row + 1) unticked last; 0: none.
  int lastTicked() const { return lastTicked_; }

 protected:
  // Hooks for the Qt model around changes.
  virtual void aboutToReset() {}
  virtual void resetDone() {}
  virtual void rowChanged(int) {}

 private:
  void fillDictionary(IKSVariable* indicator);
  void fillDrugNames(IKSVariable* indicator, const QString& type, IKSDataset* dataset);
  void fillStages(IKSVariable* indicator, const QString& kind);
  void setChecked(int row, bool state);

  ValuesLinkTarget* target_ = nullptr;
  std::vector<ValueRow> rows_;
  bool multiple_ = false;
  int ownerRow_ = 0;
  int lastTicked_ = 0;
  bool sortDescendingNext_ = false;
  bool notifying_ = false;  // the target is being told of a click
  bool editable_ = true;
  QString why_;
};

// The list as a Qt table: column 0 the number, column 1 the check box,
// column 2 the text (with the caption "Значения показателя").
class ValuesGridModel : public QAbstractTableModel, public ValuesGridList {
  Q_OBJECT
 public:
  explicit ValuesGridModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : ValuesGridList::rowCount(); }
  int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 3; }
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // Told after the user's tick or untick (keys or mouse) has been passed on.
  std::function<void()> clicked;

 protected:
  void aboutToReset() override { beginResetModel(); }
  void resetDone() override { endResetModel(); }
  void rowChanged(int row) override;
};

}  // namespace card_entry
