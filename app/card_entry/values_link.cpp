/*
 * Passes calls between the values list and the current sheet's grid. Either side may be absent:
 * without a list, filling and ticking do nothing; without a sheet, ticks are dropped and the
 * current text is empty.
 */
#include "card_entry/values_link.h"

#include "card_entry/card_sheet.h"
#include "card_entry/card_values.h"
#include "card_entry/dynamic_grid.h"
#include "card_entry/general_data_grid.h"

namespace card_entry {

void ValuesLink::clearValues() {
  if (values) values->clearValues();
}

void ValuesLink::showValues(IKSVariable* indicator, int ownerRow, bool multiple, const QString& textAbove,
                            IKSDataset* dataset) {
  if (values) values->fillValues(indicator, ownerRow, multiple, textAbove, dataset);
}

void ValuesLink::checkText(const QString& text) {
  if (values && !text.isEmpty()) values->checkValue(text);
}

// Each position is turned into its text first, since the panel ticks by text. "2 ,5" ticks the
// values filled second and fifth; a position outside the list yields an empty text, which
// checkText drops.
void ValuesLink::checkPositions(const QString& positions) {
  if (!values) return;
  for (int p : ParsePositions(positions)) checkText(values->valueText(p));
}

void ValuesLink::onValueChecked(bool multiple, const QString& text) {
  if (!sheet) return;
  // In multiple choice the cell is rebuilt from all the ticks, so `text` goes unused.
  if (multiple && values)
    sheet->applyCheckedValues(values->checkedPositions());
  else
    sheet->onValueChosen(text);
}

void ValuesLink::onValueUnchecked(bool multiple) {
  if (!sheet) return;
  if (multiple && values)
    sheet->applyCheckedValues(values->checkedPositions());
  else
    sheet->onValueCleared();
}

void ValuesLink::syncTicks() {
  if (!values) return;
  values->uncheckAll();
  const QString text = currentText();
  if (values->multipleChoice())
    checkPositions(text);
  else
    checkText(text);
}

void ValuesLink::returnFocus() {
  if (sheet) sheet->returnFocus();
}

QString ValuesLink::currentText() const {
  if (!sheet) return {};
  if (sheet->yearlyDataCurrent()) {
    // Grid rows count from 0 and records from 1, so grid row 0 reads record 1.
    const QModelIndex index = sheet->dynamicGrid()->currentIndex();
    return index.isValid() ? sheet->dynamicRecords().text(index.row() + 1, DynamicGrid::recordColumn(index.column()))
                           : QString();
  }
  const int r = sheet->currentSheetRow();
  return r >= 0 ? sheet->sheet().row(r).text : QString();
}

}  // namespace card_entry
