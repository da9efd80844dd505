/*
 * Shows two radio buttons and passes the selection to a DemographyMergeChoice held by the caller.
 * The choice is opened in the constructor, follows the sum button while the window is up, and is
 * accepted on OK; AskSumPopulation then reads the answer from it.
 */
#include "exchange/demography_merge_dialog.h"

#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>

namespace shell {

DemographyMergeDialog::DemographyMergeDialog(DemographyMergeChoice& choice, QWidget* parent)
    : QDialog(parent), choice_(choice) {
  setWindowTitle(QStringLiteral("Слияние демографических данных"));
  choice_.open();
  auto* group = new QGroupBox(QStringLiteral("Варианты слияния"), this);
  sum_ = new QRadioButton(QStringLiteral("Просуммировать данные исходных регистров"), group);
  sum_->setObjectName("radio2070");
  keep_ = new QRadioButton(QStringLiteral("Сохранить данные исходного регистра"), group);
  keep_->setObjectName("radio2071");
  keep_->setChecked(true);
  auto* groupLayout = new QVBoxLayout(group);
  groupLayout->addWidget(sum_);
  groupLayout->addWidget(keep_);
  // The two buttons share a parent and so exclude each other: picking keep_ unchecks sum_, which
  // fires this with false. One connection is enough for both.
  connect(sum_, &QRadioButton::toggled, this, [this](bool on) { choice_.setSumChecked(on); });

  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(32, 32));
  auto* text = new QLabel(QStringLiteral("Выберите необходимый Вам вариант."), this);
  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addWidget(text, 1);

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName("button1");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &DemographyMergeDialog::onOk);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(group);
  layout->addWidget(ok, 0, Qt::AlignRight);
}

void DemographyMergeDialog::onOk() {
  // The choice is accepted before the dialog closes, so the answer is settled when exec returns.
  choice_.accept();
  accept();
}

bool AskSumPopulation(QWidget* parent) {
  QApplication::beep();
  // Declared before the dialog, which keeps a reference to it, so it is destroyed after it.
  DemographyMergeChoice choice;
  DemographyMergeDialog dialog(choice, parent);
  dialog.exec();
  return choice.sum();
}

}  // namespace shell
