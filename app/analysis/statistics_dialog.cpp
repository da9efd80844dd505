#include "analysis/statistics_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QVBoxLayout>

#include "analysis/design_report.h"
#include "indicators/indicator_tree_view.h"

namespace analysis {

StatisticsDialog::StatisticsDialog(QWidget* anchor, long statistics, int mode, QWidget* parent)
    : QDialog(parent), anchor_(anchor), mode_(mode), statistics_(statistics) {
  setObjectName(QStringLiteral("statisticsDialog"));
  setWindowTitle(QStringLiteral("Статистика"));
  list_ = new indicators::IndicatorTreeView(this);
  list_->setObjectName(QStringLiteral("statisticsList"));
  list_->setOptions(indicators::kOptionsStatistics);
  list_->header()->hide();
  list_->fill(nullptr);
  const int root = list_->addRootItem(QStringLiteral("Статистики"));
  const std::vector<StatisticChoice> choices = StatisticChoices(mode);
  const std::vector<bool> ticks = InitialStatisticTicks(mode, statistics);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const int row = list_->addValueItem(choices[i].text, static_cast<int>(choices[i].statistic), root);
    rows_.push_back(row);
    if (ticks[i]) list_->toggleCheck(row);
  }
  list_->expandRow(root);
  run_ = new QPushButton(QStringLiteral("Выполнить"), this);
  run_->setObjectName(QStringLiteral("runButton"));
  run_->setDefault(true);
  connect(run_, &QPushButton::clicked, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(list_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(run_);
  layout->addLayout(buttons);
  resize(220, 60 + 20 * static_cast<int>(choices.size() + 1));
}

void StatisticsDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!anchor_) return;
  const QPoint topRight = anchor_->mapToGlobal(QPoint(anchor_->width(), 0));
  move(topRight.x() - frameGeometry().width(), topRight.y() - 3 - frameGeometry().height());
}

void StatisticsDialog::accept() {
  std::vector<bool> ticks;
  for (int row : rows_) ticks.push_back(list_->tree().item(row).checked);
  statistics_ = StatisticsFromTicks(mode_, ticks);
  QDialog::accept();
}

}  // namespace analysis
