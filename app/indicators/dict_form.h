// DictForm: the indicator editing mode's window ("Формирование показателей").
//
// A thin view over DictController (dict_controller.h), which decides
// everything: the form lays out the two tree-lists, the name edit, the three
// type combos and the buttons, hands its lists to the controller, forwards
// every user action to it and then shows the controller's details in the
// controls. Messages and questions go through the prompt service the
// controller got.
//
// Single-threaded: UI thread only.
#pragma once

#include <QWidget>
#include <memory>

#include "indicators/dict_controller.h"
#include "indicators/indicator_tree_view.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace toolkit {
class PromptService;
}

namespace indicators {

// What the form needs of the program; without runValuesDialog the form runs
// ValuesDictDialog.
using DictFormHost = DictHost;

class DictForm final : public QWidget, public TreeOwner {
  Q_OBJECT
 public:
  DictForm(toolkit::PromptService& prompt, DictFormHost host, QWidget* parent = nullptr);
  ~DictForm() override;

  void initialUpdate();
  void onViewHint(unsigned hint);

  DictController& controller() { return *controller_; }
  // Shows the indicator of the selected row of the indicator list (as a
  // click on the row does).
  void showIndicator();
  IKSVariable* selectedVariable() const { return controller_->selectedVariable(); }
  QString nameText() const;

  IndicatorTreeView* indicatorList() const { return indicators_; }
  IndicatorTreeView* valuesList() const { return values_; }
  QLineEdit* nameEdit() const { return name_; }
  QComboBox* typeCombo() const { return type_; }
  QComboBox* listCombo() const { return list_; }
  QComboBox* choiceCombo() const { return choice_; }
  QPushButton* valuesButton() const { return valuesButton_; }
  QPushButton* newButton() const { return newButton_; }
  QPushButton* deleteButton() const { return deleteButton_; }
  QPushButton* changeTypeButton() const { return changeTypeButton_; }

  void treeSelectionChanged(IndicatorTreeView*) override;

 private:
  class ViewList;
  // Shows the controller's details in the controls.
  void render();
  void comboChosen();
  void nameEditingFinished();
  void newIndicator();
  void deleteIndicator();

  toolkit::PromptService& prompt_;
  QLabel* title_;
  IndicatorTreeView* indicators_;
  IndicatorTreeView* values_;
  QLineEdit* name_;
  QComboBox* type_;
  QComboBox* list_;
  QComboBox* choice_;
  QPushButton* valuesButton_;
  QPushButton* newButton_;
  QPushButton* deleteButton_;
  QPushButton* changeTypeButton_;
  std::unique_ptr<ViewList> indicatorRows_;
  std::unique_ptr<ViewList> valueRows_;
  std::unique_ptr<DictController> controller_;
  bool rendering_ = false;
};

}  // namespace indicators
