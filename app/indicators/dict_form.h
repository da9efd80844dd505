// DictForm: the indicator editing mode.
//
// The user browses the indicators of the patient card in their partitions
// (left list), sees the selected one's name, value type and whether it has
// a value dictionary with one or many choices, adds indicators of their own
// to the partition of additional indicators, renames, retypes and deletes
// them, and opens the value dictionary dialog. Standard indicators (codes
// below 100) are shown but locked. Every change goes straight into the
// register through the data server and is announced with a view hint.
//
// Rights: with rights other than 0 that lack RIGHTS_EDIT_INDICATORS the form
// only shows indicators and opens the value dictionary; every handler checks
// the rights itself, not only the enabling of its button.
//
// A change the server refuses (rename, retype, delete, add) changes nothing
// and says why, with the server's text.
//
// When the register closes (HINT_REGISTER_CLOSING) both lists and the
// selected indicator are dropped: they hold pointers into the register.
//
// Single-threaded: UI thread only.
#pragma once

#include <QWidget>
#include <functional>

#include "indicators/indicator_tree_view.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace toolkit {
class PromptService;
}

namespace indicators {

// The value-type combo, the list combo and the choice combo as a type word
// and back.
struct TypeChoice {
  int base = -1;    // 0 "Текст", 1 "Дата", 2 "Целое число", 3 "Действительное"; -1 none
  int list = -1;    // 0 "Да", 1 "Нет"; -1 none
  int choice = -1;  // 0 "Один", 1 "Много"; -1 none
};
TypeChoice ChoiceOfType(long type);
// The type word SetType gets for the combos.
long TypeOfChoice(const TypeChoice& choice);
// True when the combos differ from type ("Сменить тип" is enabled).
bool ChoiceDiffers(const TypeChoice& choice, long type);

// What the form needs of the program.
struct DictFormHost {
  std::function<IKSDataset*()> dataset;   // the open register or null
  std::function<int()> userRights;        // the logged-in user's rights
  std::function<int()> fontSize;          // the "FontSize" setting (may be empty)
  std::function<void(unsigned)> sendHint;  // to the other views
  // Runs the value dictionary dialog for the selected indicator.
  std::function<void(class DictForm&)> runValuesDialog;
};

class DictForm final : public QWidget, public TreeOwner {
  Q_OBJECT
 public:
  DictForm(toolkit::PromptService& prompt, DictFormHost host, QWidget* parent = nullptr);
  ~DictForm() override;

  void initialUpdate();
  void onViewHint(unsigned hint);

  // Shows the indicator of the selected row in the detail controls.
  void showIndicator();
  // Refills the values list from the selected indicator's dictionary.
  void fillValues();

  // The buttons' handlers.
  void onValues();
  void onNewIndicator();
  void onDeleteIndicator();
  void onChangeType();
  void onTypeComboChanged();
  void onNameUpdate();
  void onNameEditingFinished();

  IKSVariable* selectedVariable() const { return selVar_; }
  QString nameText() const;
  bool canEditIndicators() const;
  bool canOpenValues() const;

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
  toolkit::PromptService& prompt() { return prompt_; }

  void treeSelectionChanged(IndicatorTreeView*) override { showIndicator(); }

 private:
  void refill();
  void clearDetails();
  void refuse(const QString& text, long hr);
  TypeChoice choice() const;

  toolkit::PromptService& prompt_;
  DictFormHost host_;
  IKSVariable* selVar_ = nullptr;
  bool showing_ = false;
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
};

}  // namespace indicators
