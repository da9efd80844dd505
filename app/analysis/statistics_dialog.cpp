/*
 * Shows the statistics on offer for a mode as a list of tick boxes and turns the ticks back into
 * one statistics value. The constructor fills the list from StatisticChoices and
 * InitialStatisticTicks, which are matched by position, and keeps the tree row of each choice in
 * rows_. accept() reads the ticks in that same order, so position alone links a tick to its
 * statistic. Until then statistics_ holds the value passed in.
 */
#include "analysis/statistics_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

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
  // The list as large as its rows need, whatever the font and the screen's
  // scale: no text is cut.
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setTextElideMode(Qt::ElideNone);
  list_->ensurePolished();
  // Row heights are summed from the size hints of the root and of each choice. The polish above
  // comes first, so that the hints use the style's final font.
  int rowsHeight = list_->sizeHintForIndex(list_->indexOfRow(root)).height();
  for (int row : rows_) rowsHeight += list_->sizeHintForIndex(list_->indexOfRow(row)).height();
  const int frame = 2 * list_->frameWidth();
  // A little room beside the widest row, so the tree's own margins never
  // reach the text.
  const int slack = list_->fontMetrics().averageCharWidth() * 2;
  // The tree's own width of its column, the rows' indentation included.
  const int rowsWidth = static_cast<QAbstractItemView*>(list_)->sizeHintForColumn(0);
  list_->setMinimumSize(rowsWidth + frame + slack, rowsHeight + frame);
  const QSize least = minimumSizeHint();
  // The layout's minimum already holds the list's minimum set above; 220 is only a floor for the
  // width.
  resize(std::max(220, least.width()), least.height());
}

void StatisticsDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!anchor_) return;
  const QPoint topRight = anchor_->mapToGlobal(QPoint(anchor_->width(), 0));
  // Placed on show, when the frame's size can be read. With the button's top right corner at (500,
  // 300) and a frame of 220 by 150, the dialog goes to (280, 147).
  move(topRight.x() - frameGeometry().width(), topRight.y() - 3 - frameGeometry().height());
}

void StatisticsDialog::accept() {
  std::vector<bool> ticks;
  for (int row : rows_) ticks.push_back(list_->tree().item(row).checked);
  statistics_ = StatisticsFromTicks(mode_, ticks);
  QDialog::accept();
}

}  // namespace analysis
