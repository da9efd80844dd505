#include "card_entry/values_link.h"

#include <QKeyEvent>
#include <algorithm>

#include "card_entry/card_sheet.h"
#include "card_entry/card_values.h"
#include "card_entry/general_data_grid.h"
#include "ks_client/snapshots.h"

namespace card_entry {

void ValuesLink::clearValues() {
  if (values) values->clearValues();
}

void ValuesLink::showValues(IKSVariable* indicator, int ownerRow, bool multiple) {
  if (values) values->fillValues(indicator, ownerRow, multiple);
}

void ValuesLink::checkText(const QString& text) {
  if (values && !text.isEmpty()) values->checkValue(text);
}

void ValuesLink::checkPositions(const QString& positions) {
  if (!values) return;
  for (int p : ParsePositions(positions)) checkText(values->valueText(p));
}

void ValuesLink::onValueChecked(bool multiple, const QString& text) {
  if (!sheet) return;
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

void ValuesLink::returnFocus() {
  if (sheet) sheet->setFocus();
}

QString ValuesLink::currentText() const {
  if (!sheet) return {};
  const QModelIndex index = sheet->currentIndex();
  return index.isValid() ? sheet->sheet().row(index.row()).text : QString();
}

ValuesList::ValuesList(ValuesLink& link, QWidget* parent) : QListWidget(parent), link_(link) {
  setObjectName(QStringLiteral("valuesList"));
  setSelectionMode(QAbstractItemView::SingleSelection);
  connect(this, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    if (!filling_) ticked(item);
  });
}

void ValuesList::clearValues() {
  filling_ = true;
  clear();
  filling_ = false;
}

void ValuesList::fillValues(IKSVariable* indicator, int, bool multiple) {
  filling_ = true;
  clear();
  multiple_ = multiple;
  std::vector<ks_client::ValueItem> items;
  ks_client::SnapshotValues(indicator, &items);
  int position = 0;
  for (const auto& v : items) {
    auto* item = new QListWidgetItem(QStringLiteral("%1  %2").arg(++position).arg(VariantText(v.value)), this);
    item->setData(Qt::UserRole, VariantText(v.value));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
  }
  if (count() > 0) setCurrentRow(0);
  filling_ = false;
}

void ValuesList::checkValue(const QString& text) {
  const bool was = filling_;
  filling_ = true;
  for (int i = 0; i < count(); ++i) {
    if (item(i)->data(Qt::UserRole).toString() != text) continue;
    item(i)->setCheckState(Qt::Checked);
    setCurrentRow(i);
  }
  filling_ = was;
}

void ValuesList::uncheckAll() {
  const bool was = filling_;
  filling_ = true;
  for (int i = 0; i < count(); ++i) item(i)->setCheckState(Qt::Unchecked);
  filling_ = was;
}

QString ValuesList::valueText(int position) const {
  return position >= 1 && position <= count() ? item(position - 1)->data(Qt::UserRole).toString() : QString();
}

QString ValuesList::checkedPositions() const {
  QStringList positions;
  for (int i = 0; i < count(); ++i)
    if (item(i)->checkState() == Qt::Checked) positions << QString::number(i + 1);
  return positions.join(QStringLiteral(" ,"));
}

void ValuesList::takeFocus() {
  if (count() > 0 && currentRow() < 0) setCurrentRow(0);
  setFocus();
}

void ValuesList::toggle(QListWidgetItem* it) {
  if (!it) return;
  // The state changes here; itemChanged passes it on as the user's tick.
  it->setCheckState(it->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

void ValuesList::ticked(QListWidgetItem* it) {
  if (!it) return;
  const bool checked = it->checkState() == Qt::Checked;
  const int row = this->row(it);
  filling_ = true;
  if (!multiple_ && checked)
    for (int i = 0; i < count(); ++i)
      if (item(i) != it) item(i)->setCheckState(Qt::Unchecked);
  filling_ = false;
  const QString text = it->data(Qt::UserRole).toString();
  if (checked)
    link_.onValueChecked(multiple_, text);
  else
    link_.onValueUnchecked(multiple_);
  // Show what the card holds now (a refused value loses its tick).
  syncTicks();
  if (row >= 0 && row < count()) setCurrentRow(row);
}

void ValuesList::syncTicks() {
  const QString text = link_.currentText();
  const std::vector<int> positions = ParsePositions(text);
  filling_ = true;
  for (int i = 0; i < count(); ++i) {
    const bool on = multiple_ ? std::find(positions.begin(), positions.end(), i + 1) != positions.end()
                              : !text.isEmpty() && item(i)->data(Qt::UserRole).toString() == text;
    item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
  }
  filling_ = false;
}

void ValuesList::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Space:
      toggle(currentItem());
      if (!multiple_ && currentItem() && currentItem()->checkState() == Qt::Checked) link_.returnFocus();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (!multiple_ && currentItem() && currentItem()->checkState() != Qt::Checked) toggle(currentItem());
      link_.returnFocus();
      return;
    case Qt::Key_Escape:
    case Qt::Key_Left:
      link_.returnFocus();
      return;
    default:
      QListWidget::keyPressEvent(event);
  }
}

void ValuesList::mouseDoubleClickEvent(QMouseEvent* event) {
  QListWidget::mouseDoubleClickEvent(event);
  toggle(currentItem());
}

}  // namespace card_entry
