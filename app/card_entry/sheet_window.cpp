#include "card_entry/sheet_window.h"

#include "card_entry/card_controller.h"
#include "card_entry/card_sheet.h"
#include "card_entry/card_sheet_model.h"
#include "card_entry/dynamic_grid.h"
#include "card_entry/general_data_grid.h"

namespace card_entry {

SheetWindow::SheetWindow(CardController& cards, QWidget* parent) : QStackedWidget(parent), cards_(cards) {
  setObjectName(QStringLiteral("sheetWindow"));
}

SheetWindow::~SheetWindow() { clear(); }

GeneralDataGrid* SheetWindow::grid(int i) const {
  return i >= 0 && i < gridCount() ? grids_[static_cast<std::size_t>(i)] : nullptr;
}

GeneralDataGrid* SheetWindow::currentGrid() const { return qobject_cast<GeneralDataGrid*>(currentWidget()); }

void SheetWindow::clear() {
  link_.sheet = nullptr;
  // Taking a grid out shows another one, and the resize that follows walks
  // the grids: the list is emptied before any grid is deleted.
  std::vector<GeneralDataGrid*> grids;
  grids.swap(grids_);
  for (GeneralDataGrid* g : grids) {
    removeWidget(g);
    delete g;
  }
}

void SheetWindow::rebuild() {
  clear();
  for (int i = 0; i < cards_.sheetCount(); ++i) {
    auto* g = new GeneralDataGrid(cards_, cards_.sheet(i), link_, this);
    if (fontPoints_ > 0) {
      g->setFontPointSize(fontPoints_);
      g->dynamicGrid()->setFontPointSize(fontPoints_);
    }
    g->moveSheet = [this](int step, bool lastRow) {
      if (moveSheet) moveSheet(step, lastRow);
    };
    grids_.push_back(g);
    addWidget(g);
  }
  fitColumns();
  updateReadOnly();
  if (cards_.currentSheet() >= 0 && cards_.currentSheet() < gridCount()) {
    setCurrentIndex(cards_.currentSheet());
    link_.sheet = currentGrid();
  }
}

void SheetWindow::switchTo(int i, bool lastRow) {
  GeneralDataGrid* g = grid(i);
  if (!g) return;
  cards_.setCurrentSheet(i);
  setCurrentWidget(g);
  link_.sheet = g;
  // The yearly data open on the sheet shown are those the card commits.
  g->claimYearlyRecords();
  const int rows = g->sheet().rowCount();
  if (rows > 0) {
    g->goToRow(lastRow ? rows - 1 : 0);
    g->showValuesForCurrentCell();
  }
  g->setFocus();
}

void SheetWindow::updateReadOnly() {
  const bool readOnly = !cards_.mayStore();
  for (GeneralDataGrid* g : grids_) g->setReadOnly(readOnly);
}

void SheetWindow::fitColumns() {
  for (GeneralDataGrid* g : grids_) g->fitColumns(width());
}

void SheetWindow::setFontPointSize(int points) {
  fontPoints_ = points;
  // The yearly grids take the sheets' font, and an open one its rows' height.
  for (GeneralDataGrid* g : grids_) {
    g->setFontPointSize(points);
    g->dynamicGrid()->setFontPointSize(points);
    if (g->yearlyDataOpen()) g->fitColumns(width());
  }
}

void SheetWindow::resizeEvent(QResizeEvent* event) {
  QStackedWidget::resizeEvent(event);
  fitColumns();
}

}  // namespace card_entry
