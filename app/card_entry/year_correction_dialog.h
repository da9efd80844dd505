// The window of the observation-year correction ("Корректировка года
// наблюдения"): the range ("от", "до") with "Найти", the list of the years
// found (card number, year, the replacement year chosen from a drop-down
// list made only for the cell being edited, so many rows cost no widgets; a
// deregistered card's row is yellow in the card column, shows "снят с учёта"
// and cannot be changed), "Заменить все", "Сохранить" and "Отменить", the
// change text of the clicked row, the information on its card and the count.
// A click on a column header sorts by that column. Return (or Enter) in "от"
// or "до" runs the search and nothing else; elsewhere it presses the default
// button "Сохранить". The texts of the clicked row keep to a column of fixed
// width (the name wraps there), so the dialog keeps its size. A thin shell
// over YearCorrection (year_correction.h).
//
// Single-threaded: UI thread only.
#pragma once

#include <QDialog>
#include <memory>

#include "card_entry/year_correction.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace card_entry {

class YearCorrectionDialog : public QDialog {
  Q_OBJECT
 public:
  YearCorrectionDialog(IKSDataset* dataset, toolkit::PromptService& prompt, QDateTime now, QString logPath,
                       QWidget* parent = nullptr);
  ~YearCorrectionDialog() override;

  YearCorrection& correction() { return *correction_; }
  QLineEdit* fromEdit() const { return from_; }
  QLineEdit* toEdit() const { return to_; }
  QTableWidget* grid() const { return grid_; }
  QPushButton* findButton() const { return find_; }
  QPushButton* replaceAllButton() const { return replaceAll_; }
  QPushButton* saveButton() const { return save_; }
  QLabel* changeLabel() const { return change_; }
  QLabel* nameLabel() const { return name_; }
  QLabel* countLabel() const { return count_; }

  // The year chosen in row `row` of "Заменить на" ("" none or a
  // deregistered card's row).
  QString replacementText(int row) const;
  // Makes row `row`'s "Заменить на" cell current and opens its year list as
  // F2 does; null for a row that cannot be changed.
  QComboBox* editReplacement(int row);

  void onFind();
  void onReplaceAll();
  void onSave();
  // The current cell moved or a replacement was chosen.
  void onGridClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fillGrid();
  void takeReplacements();

  std::unique_ptr<YearCorrection> correction_;
  QLineEdit* from_ = nullptr;
  QLineEdit* to_ = nullptr;
  QPushButton* find_ = nullptr;
  QTableWidget* grid_ = nullptr;
  QPushButton* replaceAll_ = nullptr;
  QPushButton* save_ = nullptr;
  QLabel* progress_ = nullptr;
  QLabel* change_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* birth_ = nullptr;
  QLabel* diagnosis_ = nullptr;
  QLabel* count_ = nullptr;
  int clicked_ = -1;  // the row of the clicked cell, -1 none
};

}  // namespace card_entry
