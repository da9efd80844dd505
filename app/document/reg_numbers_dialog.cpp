/*
 * Builds a small dialog around one spin box and hands back its number. ask() runs it modally and
 * reads the value only after OK; the button box is wired to accept() and reject(), which end
 * exec().
 */
#include "document/reg_numbers_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace shell {

RegNumbersDialog::RegNumbersDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("regNumbers");
  setWindowTitle(QStringLiteral("Обновить регистрационные номера"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  start_ = new QSpinBox(this);
  start_->setObjectName("start");
  // Set before the value, because a spin box clamps to its current range; Qt's default maximum is
  // 99.
  start_->setRange(kFirst, kLast);
  start_->setValue(kFirst);
  start_->setAccelerated(true);
  form->addRow(QStringLiteral("Начальный номер:"), start_);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName("buttons");
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("OK"));
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Отмена"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  // Wide enough for the whole title in the caption.
  setMinimumWidth(340);
  // Typing then replaces the preset instead of adding digits to it.
  start_->selectAll();
}

int RegNumbersDialog::startNumber() const { return start_->value(); }

std::optional<int> RegNumbersDialog::ask(QWidget* parent) {
  RegNumbersDialog dialog(parent);
  // Esc ends in reject() as well, so it gives nullopt just as Cancel does.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.startNumber();
}

}  // namespace shell
