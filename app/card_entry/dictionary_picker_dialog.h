// DictionaryPickerDialog: the window of the dictionary picker ("Выберите
// значение из справочника") over a DictionaryPicker: the indicators at the
// left ("Название показателя"), the values of the chosen one at the right
// ("Значения показателя"), the values the remaining records share below, OK
// and "Прервать".
//
// Single-threaded: UI thread only.
#pragma once

#include <QDialog>

#include "card_entry/dictionary_picker.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace card_entry {

class DictionaryPickerDialog : public QDialog {
  Q_OBJECT
 public:
  // The picker must have its matrix; firstIndicator as DictionaryPicker::open.
  DictionaryPickerDialog(DictionaryPicker& picker, com::LONG firstIndicator, QWidget* parent = nullptr);
  ~DictionaryPickerDialog() override;

  QListWidget* indicatorList() const { return indicators_; }
  QListWidget* valueList() const { return values_; }
  QLabel* summaryLabel() const { return summary_; }
  QPushButton* okButton() const { return ok_; }
  // The record chosen with OK; 0 after a cancel.
  com::LONG chosenRecord() const { return chosen_; }

  void done(int result) override;

 private:
  void showIndicator(int row);
  void showValues();
  void refresh();

  DictionaryPicker& picker_;
  QListWidget* indicators_;
  QListWidget* values_;
  QLabel* summary_;
  QPushButton* ok_;
  com::LONG chosen_ = 0;
};

// Runs the picker on `matrix` from `indicator` (may be null) modally; the
// chosen record, or 0 when cancelled.
com::LONG RunDictionaryPicker(IKSMatrix* matrix, IKSVariable* indicator, QWidget* parent);

}  // namespace card_entry
