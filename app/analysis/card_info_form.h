// CardInfoForm: the window of the card information mode, a thin shell over
// CardInfoController (card_info.h).
//
// On top the title "Информация по картам"; the indicator list ("Выбор
// показателей", check boxes on the indicators) on the left; on the right
// the groups "Вывод показателей" ("Выбранные показатели", "Все
// показатели"), "Вывод документов" ("Документы текущей выборки", "Все
// документы", "Документ №" with its number) and "Формат вывода"
// ("Таблица (документы - показатели)", "Таблица (показатели - документы)",
// "Список"); below, the selection and count captions and the buttons
// "Очистить" and "Выполнить".
//
// "Документ №" forces "Список" and disables the two table layouts; the other
// two card choices enable them again. "Все показатели" and "Очистить"
// untick every row.
//
// Single-threaded: UI thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <vector>

#include "analysis/card_info.h"
#include "indicators/indicator_tree_view.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace analysis {

class CardInfoForm final : public QWidget, public indicators::TreeOwner {
  Q_OBJECT
 public:
  CardInfoForm(toolkit::PromptService& prompt, CardInfoHost host, QWidget* parent = nullptr);
  ~CardInfoForm() override;

  // The "FontSize" setting for the list (0: the default font).
  std::function<int()> fontSize;

  void initialUpdate() { resetForm(); }
  // The list refilled from the register and the initial choices.
  void resetForm();
  // A view hint of the program. The selection and count captions follow
  // every change of the current selection (the demographic selection set
  // for the calculations included), of the selections' names and of the
  // period, and are taken anew whenever the form is shown (the reports form
  // adds its report year only while it is shown).
  void onViewHint(unsigned hint);
  // One card by its number (from the card view).
  void setDocumentNumber(unsigned n);
  // "Очистить": unticks every ticked row.
  void clear();
  // "Выполнить": the page of the chosen indicators; its path, or empty.
  QString execute();
  // The indicators of the run: the ticked ones, or with "Все показатели"
  // every indicator of the list, in list order.
  std::vector<IKSVariable*> chosenIndicators() const;

  CardInfoController& controller() { return controller_; }
  indicators::IndicatorTreeView* indicatorList() const { return list_; }
  QRadioButton* indicatorsRadio(bool all) const { return all ? allIndicators_ : chosenIndicators_; }
  QRadioButton* scopeRadio(CardScope scope) const { return scopes_[scope]; }
  QRadioButton* layoutRadio(CardLayout layout) const { return layouts_[layout]; }
  QLineEdit* numberEdit() const { return number_; }
  QPushButton* runButton() const { return run_; }
  QPushButton* clearButton() const { return clear_; }
  QLabel* selectionLabel() const { return selection_; }
  QLabel* countLabel() const { return count_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void syncChoices();
  void showCaptions();
  // The current selection recalculated and its captions shown.
  void refreshSelection();

  CardInfoController controller_;
  QLabel* title_ = nullptr;
  indicators::IndicatorTreeView* list_ = nullptr;
  QLabel* selection_ = nullptr;
  QLabel* count_ = nullptr;
  QRadioButton* chosenIndicators_ = nullptr;
  QRadioButton* allIndicators_ = nullptr;
  QRadioButton* scopes_[3] = {};
  QRadioButton* layouts_[3] = {};
  QLineEdit* number_ = nullptr;
  QPushButton* clear_ = nullptr;
  QPushButton* run_ = nullptr;
  bool syncing_ = false;
};

}  // namespace analysis
