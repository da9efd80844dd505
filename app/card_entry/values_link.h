// The values link: the one way the card grids and the values list at the
// right of the card view talk. The sheets ask it to show, tick or clear the
// values of the current indicator; the values list tells it when the user
// ticks or unticks a value, and it passes that on to the current sheet's
// grid (which hands it to its yearly grid when its host row is current).
// Switching sheets points the link at another grid.
//
// ValuesPanel is what the link needs of the values list; the values grid
// (ValuesGridView) implements it, and tells the link of the user's ticks as
// its ValuesLinkTarget.
//
// Single-threaded: UI thread only.
#pragma once

#include <QPointer>
#include <QString>

#include "card_entry/values_grid.h"
#include "ks_interfaces/ks_fwd.h"

namespace card_entry {

class GeneralDataGrid;

class ValuesPanel {
 public:
  virtual ~ValuesPanel() = default;
  virtual void clearValues() = 0;
  // Lists the dictionary of `indicator` for grid row `ownerRow`; multiple:
  // the values are ticked, any number of them. `textAbove` is the text of
  // the cell above the current one (the drug type of a drug name, the kind
  // of a complication stage), `dataset` the register (the reference records
  // of the drug names).
  virtual void fillValues(IKSVariable* indicator, int ownerRow, bool multiple, const QString& textAbove,
                          IKSDataset* dataset) = 0;
  virtual bool multipleChoice() const = 0;
  // Ticks the value with this text (single choice: the only tick).
  virtual void checkValue(const QString& text) = 0;
  virtual void uncheckAll() = 0;
  virtual int valueCount() const = 0;
  // The text of the value at 1-based position `position`.
  virtual QString valueText(int position) const = 0;
  // The 1-based positions of the ticked values, joined by " ,".
  virtual QString checkedPositions() const = 0;
  // The values list takes the keyboard focus.
  virtual void takeFocus() = 0;
};

class ValuesLink final : public ValuesLinkTarget {
 public:
  ValuesPanel* values = nullptr;
  QPointer<GeneralDataGrid> sheet;  // the current sheet's grid

  void clearValues();
  void showValues(IKSVariable* indicator, int ownerRow, bool multiple, const QString& textAbove = {},
                  IKSDataset* dataset = nullptr);
  void checkText(const QString& text);
  // Ticks each listed 1-based position in turn (any separators).
  void checkPositions(const QString& positions);
  // From the values list.
  void onValueChecked(bool multiple, const QString& text) override;
  void onValueUnchecked(bool multiple) override;
  // After a tick: the list shows again what the card holds, so that a value
  // the card refused is not left ticked.
  void syncTicks();
  // The values list gives the keyboard back to the current sheet (or its
  // yearly grid); the current cell stays where it is.
  void returnFocus();
  // The text of the current sheet's current cell (what the card holds; on
  // the host row, the yearly grid's current cell).
  QString currentText() const;
};

}  // namespace card_entry
