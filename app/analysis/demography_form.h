// The window of the demography mode over DemographyController: the caption
// "Демография", the grid of the shown table (row number, name, value), the
// navigator with the table number and the commands, and the number of
// tables; and the dialog that builds a demographic selection from the
// territory indicators.
//
// The grid edits only the value column: the name row renames the table, the
// others store a figure. The table in use shows its name row in white on
// dark cyan.
//
// Single-threaded: UI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <QWidget>

#include "analysis/demography_controller.h"
#include "toolkit/grid_view.h"

class QAction;
class QLabel;

namespace indicators {
class IndicatorTreeView;
}
namespace toolkit {
class NavigatorBar;
}

namespace shell {
struct AppContext;
}  // namespace shell

namespace analysis {

// The rows of the shown table as the grid reads and edits them.
class PopulationGridModel final : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit PopulationGridModel(DemographyController& controller, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  // The controller's state changed.
  void refresh();

 private:
  DemographyController& controller_;
  int rows_ = 0;
};

class PopulationGrid final : public toolkit::GridView {
  Q_OBJECT
 public:
  explicit PopulationGrid(QWidget* parent = nullptr);
};

// "Создание демографической выборки": the territory indicators (13, 14 and
// 15 of matrix 1) with check boxes on their values; "Создать" builds the
// selection of the ticked values.
class PopulationSelectionDialog final : public QDialog {
  Q_OBJECT
 public:
  PopulationSelectionDialog(IKSDataset* dataset, int fontSize, QWidget* parent = nullptr);
  indicators::IndicatorTreeView* tree() const { return tree_; }
  // The selection built by "Создать"; empty before.
  const PopulationSelection& selection() const { return selection_; }
  void accept() override;

 private:
  indicators::IndicatorTreeView* tree_;
  PopulationSelection selection_;
};

class DemographyForm final : public QWidget {
  Q_OBJECT
 public:
  DemographyForm(shell::AppContext& app, QWidget* parent = nullptr);
  ~DemographyForm() override;

  DemographyController& controller() { return controller_; }
  PopulationGrid* grid() const { return grid_; }
  PopulationGridModel* model() const { return model_; }
  toolkit::NavigatorBar* navigator() const { return navigator_; }
  QLabel* countLabel() const { return count_; }
  // The commands by their object names: "firstTable", "previousTable",
  // "nextTable", "lastTable", "addTable", "deleteTable", "recalcConstants",
  // "setForCalculations".
  QAction* action(const QString& name) const;

  void initialUpdate();
  void onViewHint(unsigned hint);

 private:
  void refresh();
  QAction* addCommand(const char* name, int icon, const char* status, const char* tip, void (DemographyController::*command)());

  shell::AppContext& app_;
  DemographyController controller_;
  QLabel* title_;
  PopulationGrid* grid_;
  PopulationGridModel* model_;
  toolkit::NavigatorBar* navigator_;
  QLabel* count_;
};

}  // namespace analysis
