// The window of "Найти карту..." ("Задайте условия поиска"): two rows of
// conditions (indicator, then a value for string indicators or a range for
// the others), joined by И or ИЛИ; "Найти" searches and keeps the dialog
// open, "Выйти" closes it and keeps the conditions, "Очистить" clears both
// rows. A thin shell over CardFinder (find_card.h).
//
// Also the card view's placing of the cursor on a searched indicator, which
// both find dialogs use.
//
// Single-threaded: UI thread only.
#pragma once

#include <QDialog>
#include <memory>
#include <vector>

#include "card_entry/find_card.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace card_entry {

class CardView;

// Shows the sheet that holds indicator `variable` and makes its value cell
// current. An indicator of a yearly record's vector matrix (the height of
// the physical data) opens the yearly data of its per-year row, and the
// yearly grid's current cell goes to the first record whose value matches
// `text`. Nothing happens when no sheet shows it.
void ShowIndicatorInView(CardView& view, IKSVariable* variable, const QString& text);

class FindCardDialog : public QDialog {
  Q_OBJECT
 public:
  // state: the conditions the card view keeps (restored now, stored on
  // "Выйти").
  FindCardDialog(CardView& view, FindState& state, QWidget* parent = nullptr);
  ~FindCardDialog() override;

  QComboBox* indicator(int row) const { return rows_[row].indicator; }
  QComboBox* value(int row) const { return rows_[row].value; }
  QLineEdit* from(int row) const { return rows_[row].from; }
  QLineEdit* to(int row) const { return rows_[row].to; }
  QRadioButton* andButton() const { return and_; }
  QRadioButton* orButton() const { return or_; }
  QPushButton* findButton() const { return find_; }
  CardFinder& finder() { return *finder_; }

  // The conditions the controls hold now.
  FindState conditions() const;
  void onFind();
  void onClear();
  void onClose();

 protected:
  void reject() override { onClose(); }

 private:
  struct Row {
    QLabel* label = nullptr;
    QComboBox* indicator = nullptr;
    QLabel* valueLabel = nullptr;
    QComboBox* value = nullptr;
    QLabel* fromLabel = nullptr;
    QLineEdit* from = nullptr;
    QLabel* toLabel = nullptr;
    QLineEdit* to = nullptr;
  };
  void onIndicatorChanged(int row);
  void onConditionChanged();
  void showRowTwo(bool show);
  void restore(int row, const FindRowState& state);
  IKSVariable* chosen(int row) const;

  CardView& view_;
  FindState& state_;
  std::vector<FindIndicator> indicators_;
  std::unique_ptr<CardFinder> finder_;
  Row rows_[2];
  QLabel* joinLabel_ = nullptr;
  QRadioButton* and_ = nullptr;
  QRadioButton* or_ = nullptr;
  QPushButton* find_ = nullptr;
  bool closed_ = false;
};

}  // namespace card_entry
