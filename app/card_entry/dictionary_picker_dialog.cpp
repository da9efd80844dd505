/*
 * Puts two lists, a summary and OK over a DictionaryPicker and runs them as a modal dialog that
 * gives back one record. The picker holds the state: a selected row is passed to it by index, then
 * the widgets are filled again from it. Both buttons end in done, which reads the record before
 * the picker drops its narrowing.
 */
#include "card_entry/dictionary_picker_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "ks_interfaces/ks_variable.h"

namespace card_entry {

DictionaryPickerDialog::DictionaryPickerDialog(DictionaryPicker& picker, com::LONG firstIndicator, QWidget* parent)
    : QDialog(parent), picker_(picker) {
  setObjectName(QStringLiteral("dictionaryPicker"));
  setWindowTitle(QStringLiteral("Выберите значение из справочника"));
  indicators_ = new QListWidget(this);
  indicators_->setObjectName(QStringLiteral("indicators"));
  values_ = new QListWidget(this);
  values_->setObjectName(QStringLiteral("values"));
  values_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  summary_ = new QLabel(this);
  summary_->setObjectName(QStringLiteral("summary"));
  summary_->setTextFormat(Qt::PlainText);  // names and dictionary values as typed
  summary_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  summary_->setFrameShape(QFrame::StyledPanel);
  summary_->setMinimumHeight(70);
  ok_ = new QPushButton(QStringLiteral("OK"), this);
  ok_->setObjectName(QStringLiteral("ok"));
  ok_->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Прервать"), this);
  cancel->setObjectName(QStringLiteral("cancel"));

  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel(QStringLiteral("Название показателя"), this), 0, 0);
  grid->addWidget(new QLabel(QStringLiteral("Значения показателя"), this), 0, 1);
  grid->addWidget(indicators_, 1, 0);
  grid->addWidget(values_, 1, 1);
  grid->setColumnStretch(0, 2);
  grid->setColumnStretch(1, 3);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid, 1);
  layout->addWidget(summary_);
  layout->addLayout(buttons);
  resize(560, 360);

  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  // The picker is opened and the lists are filled before the signals are connected, so the first
  // indicator's values are not fetched twice and nothing is chosen at the start.
  picker_.open(firstIndicator);
  if (!picker_.caption().isEmpty()) setWindowTitle(picker_.caption());
  for (const auto& ind : picker_.indicators()) indicators_->addItem(ind.name);
  // The row is -1 when no indicator matched, which leaves none current.
  indicators_->setCurrentRow(picker_.currentIndicator());
  showValues();
  refresh();
  connect(indicators_, &QListWidget::currentRowChanged, this, [this](int row) { showIndicator(row); });
  // A value is chosen when it is selected, not when it only becomes the
  // current item: the list makes its first item current when the focus
  // comes in from the keyboard, which must not replace the choice.
  connect(values_, &QListWidget::itemSelectionChanged, this, [this] {
    const QList<QListWidgetItem*> selected = values_->selectedItems();
    if (selected.isEmpty()) return;
    picker_.chooseValue(values_->row(selected.first()));
    refresh();
  });
}

DictionaryPickerDialog::~DictionaryPickerDialog() = default;

void DictionaryPickerDialog::showIndicator(int row) {
  // Another indicator only brings other values: the last choice, its summary and OK hold until a
  // value is chosen.
  picker_.chooseIndicator(row);
  showValues();
}

void DictionaryPickerDialog::showValues() {
  // Refilling the list must not reach the selection handler as a choice. The rows keep the order
  // of picker_.values(), because chooseValue takes the row as its index.
  const QSignalBlocker block(values_);
  values_->clear();
  for (const auto& v : picker_.values()) values_->addItem(v.text);
}

void DictionaryPickerDialog::refresh() {
  summary_->setText(picker_.summary());
  ok_->setEnabled(picker_.okEnabled());
}

void DictionaryPickerDialog::done(int result) {
  // Enter with OK disabled does not end the dialog.
  if (result == QDialog::Accepted && !picker_.okEnabled()) return;
  // Read before finish(), which removes the narrowing that chosenRecord() depends on; chosen_
  // keeps the record for the caller.
  chosen_ = result == QDialog::Accepted ? picker_.chosenRecord() : 0;
  picker_.finish();
  QDialog::done(result);
}

com::LONG RunDictionaryPicker(IKSMatrix* matrix, IKSVariable* indicator, QWidget* parent) {
  DictionaryPicker picker;
  com::LONG code = 0;
  if (indicator) indicator->GetCode(&code);
  if (!picker.setMatrix(matrix, code)) return 0;
  // The dialog keeps a reference to the picker, so it is declared after it and destroyed first. A
  // null indicator leaves code at 0, which makes open take its default.
  DictionaryPickerDialog dialog(picker, code, parent);
  dialog.exec();
  return dialog.chosenRecord();
}

}  // namespace card_entry
