// StatisticsDialog: the statistics of the designed table's cells, ticked in
// a list ("Статистики") whose rows depend on the mode: 1 (no cell
// indicator) the count of cards and the rate per 100,000; 2 the mean, the
// mean with its error, the sum, the share, the minimum and the maximum.
// It opens beside the button that called it (its right edge on the button's
// right edge, its bottom 3 pixels above the button); "Выполнить" accepts.
// The choices and their rules: design_report.h.
#pragma once

#include <QDialog>

namespace indicators {
class IndicatorTreeView;
}
class QPushButton;

namespace analysis {

class StatisticsDialog final : public QDialog {
  Q_OBJECT
 public:
  // anchor may be null (then the dialog is placed by the window system).
  StatisticsDialog(QWidget* anchor, long statistics, int mode, QWidget* parent = nullptr);

  // The statistics of the ticked rows (valid after "Выполнить").
  long statistics() const { return statistics_; }
  indicators::IndicatorTreeView* list() const { return list_; }
  QPushButton* runButton() const { return run_; }
  // The rows of the choices, in order.
  const std::vector<int>& choiceRows() const { return rows_; }

  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* anchor_;
  int mode_;
  long statistics_;
  indicators::IndicatorTreeView* list_;
  QPushButton* run_;
  std::vector<int> rows_;
};

}  // namespace analysis
