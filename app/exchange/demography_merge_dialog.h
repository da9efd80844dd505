// "Слияние демографических данных": the choice between adding the other
// register's demographic figures to the current ones and keeping the current
// figures. A thin shell over DemographyMergeChoice (register_merge_command.h).
#pragma once

#include <QDialog>

#include "exchange/register_merge_command.h"

class QRadioButton;

namespace shell {

class DemographyMergeDialog final : public QDialog {
  Q_OBJECT
 public:
  // Opens the choice (keep preset).
  DemographyMergeDialog(DemographyMergeChoice& choice, QWidget* parent = nullptr);
  QRadioButton* sumButton() const { return sum_; }
  QRadioButton* keepButton() const { return keep_; }

 private:
  void onOk();

  DemographyMergeChoice& choice_;
  QRadioButton* sum_;
  QRadioButton* keep_;
};

// A beep, then the dialog modally; its answer (false when closed any other
// way than OK).
bool AskSumPopulation(QWidget* parent = nullptr);

}  // namespace shell
