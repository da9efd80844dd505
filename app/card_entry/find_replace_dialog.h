// The window of "Найти и заменить..." ("Задайте условия поиска (замены)"):
// an indicator, the value to find and the replacement; "Найти", "Заменить"
// (enabled after a successful search), "Заменить все", "Очистить" and
// "Выйти". A thin shell over FindReplacer (find_replace.h); the indicator,
// the find text and the replacement are kept in the card view's FindState
// (the indicator and the find text shared with row 1 of the find-card
// dialog).
//
// Single-threaded: UI thread only.
#pragma once

#include <QDialog>
#include <memory>

#include "card_entry/find_card.h"
#include "card_entry/find_replace.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace toolkit {
class ProgressController;
}

namespace card_entry {

class CardView;

class FindReplaceDialog : public QDialog {
  Q_OBJECT
 public:
  FindReplaceDialog(CardView& view, FindState& state, toolkit::ProgressController* progress,
                    QWidget* parent = nullptr);
  ~FindReplaceDialog() override;

  QComboBox* indicator() const { return indicator_; }
  QLineEdit* findEdit() const { return find_; }
  QLineEdit* replaceEdit() const { return replace_; }
  QPushButton* findButton() const { return findButton_; }
  QPushButton* replaceButton() const { return replaceButton_; }
  QPushButton* replaceAllButton() const { return replaceAllButton_; }
  FindReplacer& replacer() { return *replacer_; }

  void onFind();
  void onReplace();
  void onReplaceAll();
  void onClear();
  void onClose();

 protected:
  void reject() override { onClose(); }

 private:
  IKSVariable* chosen() const;
  void updateButtons();

  CardView& view_;
  FindState& state_;
  std::unique_ptr<FindReplacer> replacer_;
  QComboBox* indicator_ = nullptr;
  QLineEdit* find_ = nullptr;
  QLineEdit* replace_ = nullptr;
  QPushButton* findButton_ = nullptr;
  QPushButton* replaceButton_ = nullptr;
  QPushButton* replaceAllButton_ = nullptr;
  bool closed_ = false;
};

}  // namespace card_entry
