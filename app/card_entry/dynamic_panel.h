// DynamicPanel: where the card view shows the yearly data of a per-year row
// of a sheet: the indicator's name and the dynamic-data grid of the card's
// records of that vector indicator, under the sheet. Opening another row or
// another card, and closing, write the records first (a record that lacks
// mandatory data keeps the panel open).
//
// Single-threaded: UI thread only.
#pragma once

#include <QWidget>
#include <memory>

#include "card_entry/dynamic_records.h"

class QLabel;

namespace toolkit {
class PromptService;
}

namespace card_entry {

class DynamicGrid;

class DynamicPanel : public QWidget {
  Q_OBJECT
 public:
  DynamicPanel(toolkit::PromptService& prompt, QWidget* parent = nullptr);
  ~DynamicPanel() override;

  DynamicRecords& records() { return *records_; }
  DynamicGrid* grid() const { return grid_; }
  QLabel* title() const { return title_; }
  bool isOpen() const { return records_->vector() != nullptr; }

  // Shows the records of `vector` (row `hostRow` of the sheet); with no
  // record the grid offers a new one at once. False when it cannot open.
  bool open(const DynamicEnvironment& env, IKSVariable* vector, int hostRow, const QString& name);
  // Writes the records and hides the panel; false when a record lacks
  // mandatory data (the panel stays).
  bool close();
  // Writes the records; 0 when the focus must stay in the panel.
  int commit();

  // The panel closed (the sheet takes the focus back).
  std::function<void()> closed;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override;

 private:
  std::unique_ptr<DynamicRecords> records_;
  QLabel* title_;
  DynamicGrid* grid_;
};

}  // namespace card_entry
