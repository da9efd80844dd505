// DictionaryPicker: choosing one record of a matrix by choosing values of its
// indicators one after the other, without widgets (DictionaryPickerDialog
// shows it). Each choice narrows the matrix's records with a temporary
// context ("Tmp context to helper") in the matrix's current combination; the
// summary shows, for every indicator, the value all remaining records share.
// OK hands back the first remaining record.
//
// The narrowing lives until the next narrowing, a reset or finish(); the
// context is then removed, which gives the matrix back the combination it
// had before (never the universal context: a selection of the matrix stays
// as it was). The picker removes its context also when it is destroyed.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <vector>

#include "com/types.h"
#include "com/unknown.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"

namespace card_entry {

class DictionaryPicker {
 public:
  struct Indicator {
    com::LONG code = 0;
    QString name;
  };
  // A value of the right list: its text and its item data (a value code for
  // a dictionary indicator, else a record index).
  struct Value {
    QString text;
    com::LONG data = 0;
  };

  DictionaryPicker() = default;
  ~DictionaryPicker();
  DictionaryPicker(const DictionaryPicker&) = delete;
  DictionaryPicker& operator=(const DictionaryPicker&) = delete;

  // Works on `matrix` (held); true when it is there and, for a non-zero
  // indicator code, when the indicator exists in it.
  bool setMatrix(IKSMatrix* matrix, com::LONG indicator = 0);
  IKSMatrix* matrix() const { return matrix_.Get(); }
  // Narrows the matrix by `formula`: *count the records kept, *first the
  // first of them; false (and no narrowing) when none is kept or the
  // formula fails.
  bool setTempContext(const QString& formula, com::LONG* count, com::LONG* first);
  // Removes the narrowing.
  void resetTempContext();
  // The code of the narrowing's context, -1 when none.
  com::LONG tempContext() const { return tempContext_; }

  // --- The dialog --------------------------------------------------------
  // Fills the indicators; `firstIndicator` (0: the default, 3 for the
  // tablets and insulins, 15 otherwise) is selected and its values listed.
  void open(com::LONG firstIndicator = 0);
  QString caption() const { return caption_; }
  const std::vector<Indicator>& indicators() const { return indicators_; }
  int currentIndicator() const { return currentIndicator_; }
  void chooseIndicator(int i);
  const std::vector<Value>& values() const { return values_; }
  // Chooses value i of the right list: narrows, shares, summary, OK.
  void chooseValue(int i);
  // "name - value" per indicator, "Неизвестен" where the records differ.
  QString summary() const;
  bool okEnabled() const { return okEnabled_; }
  // The first record of the narrowing (0 when none): what OK hands back.
  com::LONG chosenRecord() const;
  // The dialog ends (OK or cancel): the choices go, the narrowing is
  // removed.
  void finish();

 private:
  void resetChoices();
  void fillValues(com::LONG code);

  ComPtr<IKSMatrix> matrix_;
  com::LONG tempContext_ = -1;
  QString caption_;
  std::vector<Indicator> indicators_;
  std::vector<com::LONG> choices_;
  std::vector<Value> values_;
  int currentIndicator_ = -1;
  bool okEnabled_ = false;
};

}  // namespace card_entry
