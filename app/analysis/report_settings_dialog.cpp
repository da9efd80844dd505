/*
 * Shows four flag words as groups of check boxes and packs the boxes back into flag words on
 * acceptance. The constructor unpacks with SettingsBoxes and accept() repacks with FlagsFromBoxes;
 * flags_ is written only there, so a cancelled dialog still returns the words it was given.
 */
#include "analysis/report_settings_dialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "analysis/design_report.h"

namespace analysis {

ReportSettingsDialog::ReportSettingsDialog(const std::array<long, 4>& flags, QWidget* parent)
    : QDialog(parent), flags_(flags) {
  setObjectName(QStringLiteral("reportSettingsDialog"));
  setWindowTitle(QStringLiteral("Настройка отчета"));
  static const char* const titles[] = {"Первый показатель в строках", "Второй показатель в строках",
                                       "Первый показатель в столбцах", "Второй показатель в столбцах"};
  static const char* const texts[] = {"Учитывать 'Нет данных'", "Выводить 'Всего'",
                                      "Не выводить не используемые значения"};
  auto* grid = new QGridLayout;
  for (int i = 0; i < 4; ++i) {
    groups_[i] = new QGroupBox(QString::fromUtf8(titles[i]), this);
    auto* column = new QVBoxLayout(groups_[i]);
    const std::array<bool, 3> ticked = SettingsBoxes(flags[i]);
    for (int b = 0; b < 3; ++b) {
      boxes_[i][b] = new QCheckBox(QString::fromUtf8(texts[b]), groups_[i]);
      // The test for 0 keeps the boxes of an absent indicator unticked, whatever SettingsBoxes
      // answers for 0.
      boxes_[i][b]->setChecked(flags[i] != 0 && ticked[b]);
      column->addWidget(boxes_[i][b]);
    }
    groups_[i]->setEnabled(flags[i] != 0);
    // Rows of the table go in the upper grid row, columns in the lower: indicator 2 lands at row
    // 1, column 0.
    grid->addWidget(groups_[i], i / 2, i % 2);
  }
  auto* run = new QPushButton(QStringLiteral("Выполнить"), this);
  run->setObjectName(QStringLiteral("runButton"));
  run->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Отменить"), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  // accept is virtual, so the pointer to the base slot still reaches the override below.
  connect(run, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(run);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(buttons);
}

void ReportSettingsDialog::accept() {
  for (int i = 0; i < 4; ++i) {
    std::array<bool, 3> ticked{};
    for (int b = 0; b < 3; ++b) ticked[b] = boxes_[i][b]->isChecked();
    // The flags must be complete before QDialog::accept closes the dialog, as callers read them
    // afterwards.
    flags_[i] = FlagsFromBoxes(i < 2 ? RF_ROWS : RF_COLUMNS, ticked);
  }
  QDialog::accept();
}

}  // namespace analysis
