// ValuesGridView: the window of the values grid, a thin view over
// ValuesGridModel (values_grid.h). It keeps the column widths, the wrap of
// Up and Down at the ends of the list, sorts by the header, and hands the
// focus back to the card grids on Tab, Left, F12 and Enter (the card view
// connects focusBackRequested); the card grid's current cell stays where it
// was, Enter included.
#pragma once

#include "card_entry/values_grid.h"
#include "card_entry/values_link.h"
#include "toolkit/grid_view.h"

namespace card_entry {

class ValuesGridView : public toolkit::GridView, public ValuesPanel {
  Q_OBJECT
 public:
  explicit ValuesGridView(QWidget* parent = nullptr);

  ValuesGridModel& list() { return model_; }
  // Column widths for the present rows and width.
  void adjustColumns();
  // Fills through the model and adjusts the columns; the current cell goes
  // to the first row's check box.
  void showValues(IKSVariable* indicator, int ownerRow, bool multiple, const QString& textAbove = {},
                  IKSDataset* dataset = nullptr);
  // Ticks the value's row and makes it the top row.
  void checkValue(const QString& text, bool state);

  // ValuesPanel: what the values link asks of the list besides the above.
  void fillValues(IKSVariable* indicator, int ownerRow, bool multiple, const QString& textAbove,
                  IKSDataset* dataset) override {
    showValues(indicator, ownerRow, multiple, textAbove, dataset);
  }
  bool multipleChoice() const override { return model_.multiple(); }
  void checkValue(const QString& text) override { checkValue(text, true); }
  void clearValues() override { model_.clearValues(); }
  void uncheckAll() override { model_.uncheckAll(); }
  // The number of values listed, and the text of the value at a 1-based
  // position as filled (whatever the sort); empty outside the list.
  int valueCount() const override;
  QString valueText(int position) const override;
  // The positions of the ticked values in ascending order, joined by " ,"
  // as the card grids show a multi-valued cell.
  QString checkedPositions() const override;
  // The list takes the keyboard focus.
  void takeFocus() override { setFocus(Qt::OtherFocusReason); }

 signals:
  // The focus should go back to the card grid.
  void focusBackRequested();
  // The list took the focus while it has rows: the card view marks the card
  // grid's cell that the list serves.
  void focusEntered();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void sortByHeader();
  void showRow(int row);

  ValuesGridModel model_;
};

}  // namespace card_entry
