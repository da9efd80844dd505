// Observation-year correction ("Корректировка года наблюдения"), without
// widgets: the search for yearly records (matrix 2, linked to the cards by
// indicator 25 of matrix 1) whose observation year (indicator 1 of matrix 2)
// lies outside a range, one replacement year per row, and the save in two
// passes with its protocol. The dialog (year_correction_dialog.h) is a thin
// window over YearCorrection; tests drive it directly.
//
// Save, first pass: a row whose replacement is the year found changes
// nothing and is passed over; a row of a deregistered card is refused
// (logged); a row whose card already has a yearly record of the replacement
// year is a conflict and stays; any other row moves the card's (last) record
// of the old year to the new one. Second pass, only after a conflict: the records of
// the replacement year leave the conflicting cards (logged) and the records
// of the old year take that year. The register was backed up by the command
// before the dialog opened.
//
// The protocol "ChangeDate.log" lies beside the register: appended, never
// truncated, single bytes of code page 1251 with CR LF line ends; a header
// per save (Russian day and month names, the month in the case of a date,
// whatever the process locale). A protocol that cannot be
// written is reported, and the correction goes on.
//
// Single-threaded: UI thread only.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <functional>
#include <vector>

#include "com/types.h"
#include "com/unknown.h"
#include "ks_interfaces/ks_fwd.h"

namespace toolkit {
class PromptService;
}

namespace card_entry {

struct YearRow {
  com::LONG card = 0;         // record index in matrix 1
  com::LONG year = 0;         // the observation year found
  com::LONG replacement = 0;  // the year chosen (0: none)
  bool deregistered = false;  // indicator 19 of the card has a value
  bool hidden = false;        // applied or refused by a save
};

// The protocol's header line for a save at `now` (with its line breaks).
QString YearLogHeader(const QDateTime& now);
// The text as the protocol stores it: "\n" as CR LF, code page 1251.
QByteArray YearLogBytes(const QString& text);
// The check of a year typed into the replacement column: empty when it
// passes, else the warning.
QString YearProblem(int year, int currentYear);

class YearCorrection {
 public:
  // now: the dialog's clock (its local year is "the current year");
  // logPath: where the protocol goes.
  YearCorrection(IKSDataset* dataset, toolkit::PromptService& prompt, QDateTime now, QString logPath);
  ~YearCorrection();

  int currentYear() const { return now_.date().year(); }
  // The defaults of the range: the current year - 10 and the current year.
  QString defaultFrom() const { return QString::number(currentYear() - 10); }
  QString defaultTo() const { return QString::number(currentYear()); }
  // The 100 choices of the replacement column, newest first.
  QStringList yearChoices() const;

  enum class FindResult { Found, OrderError, StartError, EndError };
  // "Найти". On OrderError the rows stay as they were; on the other errors
  // the rows are empty.
  FindResult find(const QString& from, const QString& to);
  std::vector<YearRow>& rows() { return rows_; }
  const std::vector<YearRow>& rows() const { return rows_; }
  QString countText() const;  // "всего найдено: %d"

  // "Заменить все": row `row`'s replacement `text` goes to every row with
  // the same old year; false (with the message) for a year outside 1 to the
  // current year.
  bool replaceAll(int row, const QString& text);

  // The texts of the information group for card `card`.
  struct CardInfo {
    QString name, birth, diagnosis;
  };
  CardInfo cardInfo(com::LONG card) const;

  // Sorts the rows by column 1 (card), 2 (year) or 3 (replacement).
  void sortRows(int column);

  // "Сохранить". progress: the row counter text ("" at the end). Returns
  // whether a conflict was met (then the question about the protocol was
  // asked; openLog is told when the user wants to see it).
  bool save(const std::function<void(const QString&)>& progress = {});
  std::function<void(const QString&)> openLog;
  // The time of a press of "Сохранить" (the local clock when unset).
  std::function<QDateTime()> clock;
  // Appends the header of a save (one per press of "Сохранить").
  void writeHeader();
  const QString& logPath() const { return logPath_; }

 private:
  bool appendLog(const QString& text);
  com::LONG yearOf(com::LONG yearly) const;
  bool deregistered(com::LONG card) const;

  ComPtr<IKSMatrix> patients_, dynamics_;
  ComPtr<IKSVariable> link_, year_;
  toolkit::PromptService& prompt_;
  QDateTime now_;
  QString logPath_;
  bool logFailed_ = false;
  std::vector<YearRow> rows_;
};

}  // namespace card_entry
