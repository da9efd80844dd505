// SheetWindow: the card view's sheets, one GeneralDataGrid per sheet of the
// card controller, one shown at a time, and the values link that names the
// grid on show. Switching to a sheet shows the current card on it, puts its
// current cell on the first row's value (or the last row's) and lets the
// values list follow.
//
// Single-threaded: UI thread only.
#pragma once

#include <QStackedWidget>
#include <functional>

#include "card_entry/values_link.h"

namespace card_entry {

class CardController;
class GeneralDataGrid;

class SheetWindow : public QStackedWidget {
  Q_OBJECT
 public:
  SheetWindow(CardController& cards, QWidget* parent = nullptr);
  ~SheetWindow() override;

  ValuesLink& link() { return link_; }
  // Drops every grid (before the controller replaces its sheets).
  void clear();
  // Drops every grid and makes one per sheet of the controller.
  void rebuild();
  int gridCount() const { return static_cast<int>(grids_.size()); }
  GeneralDataGrid* grid(int i) const;
  GeneralDataGrid* currentGrid() const;
  // Shows sheet i (the controller's current sheet is set, without a commit:
  // the caller committed); lastRow: the current cell goes to the last row.
  void switchTo(int i, bool lastRow = false);
  // The read-only state of the grids follows the controller.
  void updateReadOnly();
  void fitColumns();
  void setFontPointSize(int points);

  // A grid asks for the next or previous sheet.
  std::function<void(int step, bool lastRow)> moveSheet;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  CardController& cards_;
  ValuesLink link_;
  std::vector<GeneralDataGrid*> grids_;
  int fontPoints_ = 0;
};

}  // namespace card_entry
