// CardSheet: one sheet of the card view without widgets: the indicators of
// one partition of matrix 1, one row each, with the current card's value
// beside each name. The grid of the sheet (GeneralDataGrid) shows it; tests
// drive it directly.
//
// Rows: one per indicator of the partition, in the partition's order (every
// variable of matrix 1 for a sheet without partition). A vector indicator
// gets no row of its own: each indicator of each partition attached to it
// gets one (the per-year indicators), numbered like the others.
//
// An edit of a data cell runs validate (the conversion of the text to the
// indicator's type, then the card rules) and store. A stored value is the
// normalised one: a date "dd.mm.yyyy", a number in its own rendering, a
// surname, name or patronymic with a capital first letter (before the
// dictionary lookup); the cell then shows what the register holds. A
// single-choice text indicator takes a typed text that its dictionary lacks
// as a new value under the first free code from 100 (FindOrAddText); an
// empty text empties the cell and never reaches the dictionary.
//
// Who may store is the card controller's one rule (CardActionAllowed); a
// sheet without a current card stores nothing.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <functional>
#include <vector>

#include "card_entry/card_checks.h"
#include "com/types.h"
#include "com/unknown.h"
#include "ks_interfaces/ks_fwd.h"

namespace card_entry {

class CardController;

enum class RowKind {
  Edit,      // typed into
  Date,      // typed into, "dd.mm.yyyy"
  Postcode,  // typed into, six digits
  Static,    // shown only: multi-valued dictionaries (values come from the values list), per-year rows
  Locked,    // never edited ("Номер в регистре")
};

struct SheetRow {
  ComPtr<IKSVariable> variable;
  com::LONG code = 0;
  com::LONG type = 0;
  QString name;
  int number = 0;        // the running number shown beside the name
  bool perYear = false;  // an indicator of a partition attached to a vector indicator
  RowKind kind = RowKind::Edit;
  QString text;  // the data cell
};

class CardSheet {
 public:
  // partition null: every variable of matrix 1.
  CardSheet(CardController& owner, ComPtr<IKSPartition> partition);
  ~CardSheet();

  QString name() const;
  IKSPartition* partition() const { return partition_.Get(); }
  // Builds the rows from the partition (or from the matrix).
  void fill(IKSMatrix* patients);
  int rowCount() const { return static_cast<int>(rows_.size()); }
  const SheetRow& row(int r) const { return rows_[static_cast<std::size_t>(r)]; }
  // The row of variable `code` of matrix 1, or -1.
  int rowOfVariable(com::LONG code) const;

  // The data cells from card `card` (0: all empty).
  void showCard(com::LONG card);
  void clearData();
  void setText(int r, const QString& text);

  // Whether row r's data cell may be typed into now.
  bool canEdit(int r) const;
  // The checks on a typed text of row r, before it is stored.
  FieldVerdict validate(int r, const QString& text);
  // Stores text into row r's indicator for the current card (normalised);
  // false when nothing was stored, with lastError() (empty when the store
  // was not allowed or there is no card). A value that differs from the one
  // the card held makes the card's mandatory check due.
  bool store(int r, const QString& text);
  QString lastError() const { return lastError_; }

  // Stores the place of residence (indicators 13, 14 and 15) of record
  // `record` of `source` (matrix 1 of the dictionaries) into the card; the
  // other indicators of the record are not copied. True when all stored.
  bool copyResidence(IKSMatrix* source, com::LONG record);

  // From the values list: a value chosen for row r (empty: cleared), or the
  // positions of the ticked values of a multi-valued row.
  bool chooseValue(int r, const QString& text);
  bool applyPositions(int r, const QString& positions);

  // The widget's open editor: stored by commitPending (set by the grid).
  std::function<bool()> commitEditor;
  bool commitPending() { return commitEditor ? commitEditor() : true; }
  // Drops the widget's open editor without storing (the card goes away).
  std::function<void()> cancelEditor;
  // Told when data cells changed (first and last row), for the Qt model.
  std::function<void(int, int)> rowsChanged;

  // Drops the partition (the register is closing).
  void release();

 private:
  void addRow(const ComPtr<IKSVariable>& variable, bool perYear, int& number);
  void changed(int first, int last);

  CardController& owner_;
  ComPtr<IKSPartition> partition_;
  QString name_;
  std::vector<SheetRow> rows_;
  QString lastError_;
};

// Stores `text` (trimmed) into `variable` at `record` as the register keeps
// it: empty clears, a date, long or double is converted, a single-choice
// text is coded through the dictionary (FindOrAddText). *dictionaryGrew
// tells whether a value was added. Returns the server's result, or
// DISP_E_TYPEMISMATCH for a text that does not convert.
HRESULT StoreCellText(IKSVariable* variable, com::LONG record, const QString& text, bool* dictionaryGrew = nullptr);

// Stores the values of a multi-valued cell (dictionary codes; none empties
// it) in one call, so that the register keeps the whole list or, on a
// failure, the cell as it was. Returns the server's result.
HRESULT StoreCellCodes(IKSVariable* variable, com::LONG record, const std::vector<com::LONG>& codes);

// Whether a typed text converts to the indicator's type (a date, a whole
// number, a number); an empty text always does.
bool TextConverts(com::LONG type, const QString& text);

}  // namespace card_entry
