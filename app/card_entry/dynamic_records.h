// DynamicRecords: the dated follow-up records of one vector indicator of a
// card (a vector variable of matrix 2, "Физические данные" and the like)
// without widgets; the dynamic-data grid shows it.
//
// Rows, as the grid numbers them from 1: row 1 the observation year of the
// record's yearly record, row r >= 2 indicator r - 1 of the first partition
// of the vector matrix (row 2 its "Дата заполнения"). Columns: one per
// record, in the order CollectRecords gives; a record added here and not yet
// written has the reference (0, 0).
//
// Edits are kept in the columns (each with a modified mark) and written to
// the register by writeData: a new column finds or creates the card's yearly
// record of its year, every other column is written back into its vector
// record. commitAndCheck writes and then checks the mandatory data of the
// records; the card controller runs it before the card, the sheet or the
// view changes (CardController::setYearlyRecords), whichever window shows
// the records. Values are checked when a cell is left (checkCell), and a
// value that passes is kept in its normalised form.
//
// Who may change what is the one rule of CardActionAllowed: storing and
// adding records need the right to change the card, deleting the right to
// delete. Messages and questions go through the PromptService.
//
// Single-threaded: UI thread only.
#pragma once

#include <QDate>
#include <QString>
#include <functional>
#include <vector>

#include "card_entry/dynamic_checks.h"
#include "com/types.h"
#include "com/unknown.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"

namespace toolkit {
class PromptService;
}

namespace card_entry {

// A record of the grid: the yearly record (matrix 2) and the 1-based
// reference within its data of the vector indicator.
struct DynamicRecordRef {
  com::LONG yearly = 0;
  com::LONG ref = 0;
  bool operator==(const DynamicRecordRef&) const = default;
};

// What the records read of the program.
struct DynamicEnvironment {
  IKSDataset* dataset = nullptr;
  com::LONG card = 0;
  // What the user may do with the card's records, and why not: set by
  // ApplyCardRights from the one rule of CardActionAllowed.
  bool mayStore = false;
  bool mayDelete = false;
  QString storeRefusal, deleteRefusal;
  int periodStart = 0;
  int periodEnd = 0;
  QDate today;
  bool lastYearOnly = true;  // "IsLastYearOnlyOutput"
  bool dutyFields = true;    // "IsDutyFields"
  bool enableEditDate = false;
  bool enableEditYear = false;
};

// The user's rights on the card's records by the one rule of
// CardActionAllowed: storing and adding need the right to change the card,
// deleting the right to delete from it.
void ApplyCardRights(DynamicEnvironment& env, int rights, bool cardAddedThisVisit);

// The records of `vector` (a vector variable of matrix 2) of card `card` to
// show: every record of the yearly records in the current combination of
// matrix 2, or (lastYearOnly) only those of the newest year with data,
// with that year's latest fill date.
std::vector<DynamicRecordRef> CollectRecords(IKSDataset* dataset, IKSVariable* vector, com::LONG card,
                                             bool lastYearOnly);

class DynamicRecords {
 public:
  explicit DynamicRecords(toolkit::PromptService& prompt);
  ~DynamicRecords();

  toolkit::PromptService& prompt() const { return prompt_; }
  // (Re)builds the rows and columns for `vector`; false (nothing shown) when
  // it has no vector matrix or no partition (the latter with a message).
  bool load(const DynamicEnvironment& env, IKSVariable* vector);
  // Forgets the records (the host closed the row).
  void clear();
  const DynamicEnvironment& environment() const { return env_; }
  IKSVariable* vector() const { return vector_.Get(); }
  com::LONG vectorCode() const { return vectorCode_; }

  int rowCount() const { return static_cast<int>(rows_.size()) + 1; }
  int columnCount() const { return static_cast<int>(columns_.size()); }
  // Row 1 "Год наблюдения", else the indicator's name.
  QString rowName(int row) const;
  IKSVariable* rowVariable(int row) const;
  com::LONG rowCode(int row) const;
  com::LONG rowType(int row) const;
  bool isMultiRow(int row) const;
  bool isDateRow(int row) const;

  const DynamicRecordRef& record(int column) const { return columns_[static_cast<std::size_t>(column)].ref; }
  QString text(int row, int column) const;
  bool isModified(int column) const { return columns_[static_cast<std::size_t>(column)].modified; }
  int newColumn() const { return newColumn_; }
  // A column shown for a deregistered patient without records.
  bool isClosedColumn(int column) const { return columns_[static_cast<std::size_t>(column)].closed; }

  // What the user's rights allow on the card's records (a card on show), and
  // why not (empty when allowed).
  bool mayStore() const;
  bool mayDelete() const;
  QString storeRefusal() const { return env_.card > 0 ? env_.storeRefusal : QString(); }

  // Whether the cell may be typed into (the rights, the year and fill date
  // of stored records, multi-valued rows, a closed column).
  bool canEdit(int row, int column) const;
  // Whether the values list may change the cell: as canEdit, and the
  // multi-valued rows as well.
  bool canChoose(int row, int column) const;
  // The card's own refusals when an edit starts, or a value comes from the
  // values list (a deregistered patient, pregnancy data that do not fit);
  // shown here, false when refused.
  bool startEdit(int row, int column);
  // The check of a typed value (ValidateDynamicCell with the card's facts);
  // its notice is shown here.
  DynamicVerdict checkCell(int row, int column, const QString& text);
  // Keeps `text` in the cell and marks the column modified (no check); false
  // when the cell may not change.
  bool setText(int row, int column, const QString& text);
  // Empties the cell (and the stage below a kind, the name below a type).
  bool clearCell(int row, int column);
  // A value chosen in the values list for cell (row, column); an empty text
  // takes the choice back (the cell is emptied). The cell takes the value
  // after the checks of a typed one; the rows that depend on it follow: a
  // new drug type or complication kind empties the cell below (a drug type
  // also the packing), and a drug name brings the type and packing of the
  // first record of the vector matrix with that name (the reference records
  // of the tablets and insulins). A diabetes type chosen for a fill date
  // that another record already has is dropped with its warning. False when
  // the cell may not change or the value was refused (its message shown).
  bool chooseValue(int row, int column, const QString& text);

  // "Добавить запись": a new column (at `column` when the year may be
  // edited, else at the end). False when refused (with its message).
  bool addRecord(int column = -1);
  // "Удалить запись": deletes the record of `column` after the question.
  // The grid always keeps one column: deleting the last adds a new one.
  bool deleteRecord(int column);
  // Writes every modified column.
  void writeData();
  // writeData, then the mandatory data of the records: 1 all there (marks
  // cleared), 0 a value missing (stay), 2 a dependent value missing (go on);
  // the message of 0 and 2 is shown here. Examined are the records this
  // write stored, the columns still marked, and the record being added once
  // something was typed into it; a record that fails stays examined at every
  // later commit until it passes or is deleted.
  int commitAndCheck();
  // As commitAndCheck; on 1 the records are forgotten.
  int closeRecords();
  // The widget's open editor stored first (0 when it refuses), then
  // commitAndCheck.
  int commit();

  // Told after rows, columns or texts changed.
  std::function<void()> changed;
  // The widget's open editor: stored by commit (set by the grid).
  std::function<bool()> commitEditor;
  // Told after records were written into the register (or a stored one
  // deleted from it).
  std::function<void()> written;

 private:
  struct Row {
    ComPtr<IKSVariable> variable;
    com::LONG code = 0;
    com::LONG type = 0;
    QString name;
  };
  struct Column {
    DynamicRecordRef ref;
    std::vector<QString> texts;  // one per grid row (index row - 1)
    bool modified = false;
    bool closed = false;
  };

  void fillColumn(Column& column);
  bool hasEmptyRecord() const;
  DynamicCellFacts factsFor(int column) const;
  // The yearly record of the year typed in the column: found among the
  // card's links, or created; 0 when the year is refused (with its message).
  com::LONG observationYearRecord(int column);
  bool checkComplicationYears();
  // The type and packing of drug name `name` (row `row` of `column`) from
  // the first record of the vector matrix that names that drug.
  void fillFromDrugName(int row, int column, const QString& name);
  void notify();

  toolkit::PromptService& prompt_;
  DynamicEnvironment env_;
  ComPtr<IKSVariable> vector_;
  ComPtr<IKSMatrix> vectorMatrix_;
  com::LONG vectorCode_ = 0;
  std::vector<Row> rows_;
  std::vector<Column> columns_;
  int newColumn_ = -1;
  bool adding_ = false;
  bool newEdited_ = false;
  std::vector<int> written_;  // the columns the last writeData stored
};

}  // namespace card_entry
