// The values link: the one way the card grids and the values list at the
// right of the card view talk. The sheets ask it to show, tick or clear the
// values of the current indicator; the values list tells it when the user
// ticks or unticks a value, and it passes that on to the current sheet's
// grid. Switching sheets points the link at another grid.
//
// ValuesPanel is what the link needs of the values list; ValuesList is a
// plain list that serves until the full values grid takes its place.
//
// Single-threaded: UI thread only.
#pragma once

#include <QListWidget>
#include <QPointer>

#include "ks_interfaces/ks_fwd.h"

namespace card_entry {

class GeneralDataGrid;

class ValuesPanel {
 public:
  virtual ~ValuesPanel() = default;
  virtual void clearValues() = 0;
  // Lists the dictionary of `indicator` for grid row `ownerRow`; multiple:
  // the values are ticked, any number of them.
  virtual void fillValues(IKSVariable* indicator, int ownerRow, bool multiple) = 0;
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

class ValuesLink {
 public:
  ValuesPanel* values = nullptr;
  QPointer<GeneralDataGrid> sheet;  // the current sheet's grid

  void clearValues();
  void showValues(IKSVariable* indicator, int ownerRow, bool multiple);
  void checkText(const QString& text);
  // Ticks each listed 1-based position in turn (any separators).
  void checkPositions(const QString& positions);
  // From the values list.
  void onValueChecked(bool multiple, const QString& text);
  void onValueUnchecked(bool multiple);
  // The values list gives the keyboard back to the current sheet.
  void returnFocus();
  // The text of the current sheet's current cell (what the card holds).
  QString currentText() const;
};

// A check list of one indicator's dictionary. Enter or Space on a value of a
// single choice takes it into the card and gives the focus back to the
// sheet; in a multiple choice Space ticks or unticks and Enter gives the
// focus back. Escape gives the focus back. A tick set with the mouse acts as
// Space. After every tick the list shows again what the card holds, so a
// value that the card refused is not left ticked.
class ValuesList final : public QListWidget, public ValuesPanel {
  Q_OBJECT
 public:
  explicit ValuesList(ValuesLink& link, QWidget* parent = nullptr);
  void clearValues() override;
  void fillValues(IKSVariable* indicator, int ownerRow, bool multiple) override;
  void checkValue(const QString& text) override;
  void uncheckAll() override;
  int valueCount() const override { return count(); }
  QString valueText(int position) const override;
  QString checkedPositions() const override;
  void takeFocus() override;
  bool multiple() const { return multiple_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void toggle(QListWidgetItem* item);
  // The user's tick of `item` (its check state already changed).
  void ticked(QListWidgetItem* item);
  // The ticks as the card holds them.
  void syncTicks();
  ValuesLink& link_;
  bool multiple_ = false;
  bool filling_ = false;
};

}  // namespace card_entry
