// CardInfoController: the card information mode ("Информация по картам")
// without widgets. The user picks indicators, which cards (documents) to
// write — the cards of the current selection, all cards, or one card by its
// number (its record index in matrix 1) — and a layout; "Выполнить" writes
// the chosen indicators of those cards as an HTML page and shows it in the
// result view.
//
// Indicators are grouped in their order (GroupIndicators): an indicator of
// matrix 1 alone, consecutive indicators of one vector matrix together.
// A group is written as one cell per card:
//   - matrix 1: the indicator's values joined by ", ";
//   - matrix 2 (the yearly records): per kept year record, the year label
//     ("<b><u>year</u></b>") and the indicators' values of that record;
//   - a vector matrix below matrix 2: per kept year record, its label, then
//     per record of the group's matrix linked from that year "<br>" and the
//     indicators' values, "; " between indicators;
// with "<b>name - </b>" before each indicator's values when the group has
// more than one, and "Нет данных" for a missing value, a year without
// records and an empty cell. The kept year records of a card are all its
// records, or with the selection scope only those in matrix 2's current
// combination.
//
// The three layouts: one row per card and one column per group
// (LAYOUT_DOCS_BY_INDICATORS), one row per group and one column per card
// (LAYOUT_INDICATORS_BY_DOCS; written as consecutive tables of at most a
// hundred cards, so that no table is as wide as a whole register), and a
// block per card (LAYOUT_LIST; one card is always written this way). The page is UTF-8 and declares it; every
// text that comes from the register is escaped; values are converted to
// text by the program's fixed conventions.
//
// The page is streamed: each finished row (or card) goes to the file at
// once, so a whole register is written in time linear in its size. Each row
// of the row-per-card layout, each card of the list and each table of the
// column-per-card layout (when there are several) is marked as a unit of
// the page (toolkit::PageParts), so that the result view shows a large page
// in parts of whole cards. The page file lives in the program's private
// page directory; the result view owns it once it is shown, and a page that
// is not shown is removed. Progress steps once per card on the status line
// (once per indicator group for one card); Ctrl+Break stops the run, and the
// cards written so far are shown under a line at the top of the page that
// says the output was stopped and how many cards it holds (stoppedLine).
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <functional>
#include <vector>

#include "com/types.h"
#include "ks_interfaces/ks_fwd.h"

class QIODevice;

namespace toolkit {
class PromptService;
class ProgressController;
class PrivatePageDir;
}  // namespace toolkit

namespace shell {
class StatusLine;
}

namespace analysis {

// One group of indicators. The pointers are borrowed from the register's
// matrices, valid during one run.
struct OutputGroup {
  // The link variable of the group's matrix; null for an indicator of
  // matrix 1.
  IKSVariable* link = nullptr;
  // The indicators of the group, in list order.
  std::vector<IKSVariable*> variables;
};

// Groups indicators in their order: an indicator of a matrix without a link
// variable (matrix 1) alone, consecutive indicators of one vector matrix
// together. Indicators whose matrix cannot be read are left out.
std::vector<OutputGroup> GroupIndicators(const std::vector<IKSVariable*>& indicators);

enum CardScope { SCOPE_SELECTION, SCOPE_ALL, SCOPE_ONE };
enum CardLayout { LAYOUT_DOCS_BY_INDICATORS, LAYOUT_INDICATORS_BY_DOCS, LAYOUT_LIST };

// What the mode needs of the program; members may be left empty.
struct CardInfoHost {
  // The open register, or null.
  std::function<IKSDataset*()> dataset;
  // Recalculates the current selection (outs may be null).
  std::function<void(QString* caption, long* inSelection, long* total)> recalcSelection;
  // Shows a page file in the result view, which then owns it; false when it
  // was not shown.
  std::function<bool(const QString& path)> showFile;
  // Where page files are written (required for a run).
  toolkit::PrivatePageDir* pages = nullptr;
  // The status line (texts and the progress bar); may be null.
  shell::StatusLine* status = nullptr;
  // The progress and the abort keys; may be null (then nothing stops a run).
  toolkit::ProgressController* progress = nullptr;
};

class CardInfoController {
 public:
  // How a page write ended.
  enum WriteResult {
    WRITE_DONE,        // every card written
    WRITE_ABORTED,     // stopped by the user; the rows so far are written
    WRITE_NO_CARDS,    // "Нет записей."
    WRITE_BAD_NUMBER,  // "Недопустимый номер карты."
    WRITE_FAILED,      // no register or a needed matrix or variable missing
  };

  CardInfoController(toolkit::PromptService& prompt, CardInfoHost host);

  CardInfoHost& host() { return host_; }

  // --- The choices of the form ---------------------------------------------
  // "Все показатели" (true) or "Выбранные показатели" (false).
  bool allIndicators = false;
  CardScope scope() const { return scope_; }
  CardLayout layout() const { return layout_; }
  // The table layouts are offered (not with one card).
  bool tableLayoutsEnabled() const { return scope_ != SCOPE_ONE; }
  // The card number edit is enabled (only with one card).
  bool numberEnabled() const { return scope_ == SCOPE_ONE; }
  // The text of the card number edit.
  QString documentNumber;

  // The initial choices: chosen indicators, the cards of the current
  // selection, one row per card; the number emptied; the captions redone.
  void reset();
  // Another card scope: one card forces the list layout.
  void chooseScope(CardScope scope);
  // Another layout; a table layout is refused with one card.
  void chooseLayout(CardLayout layout);
  // One card by its number (the card view's current card).
  void setDocumentNumber(unsigned n);

  // The selection caption and "Количество: %u из %u".
  void refreshSelection();
  QString selectionCaption() const { return selectionCaption_; }
  QString countCaption() const { return countCaption_; }

  // "Выполнить" with the chosen indicators in list order: writes the page
  // and shows it. Returns the path of the page shown, or an empty string
  // (after the message) when no page was shown.
  QString execute(const std::vector<IKSVariable*>& indicators);

  // Writes the page of the groups with the current choices to out (which
  // must be open for writing): the status texts and the progress run as in
  // execute, messages are not shown. The benchmark and tests call it.
  WriteResult writePage(const std::vector<OutputGroup>& groups, QIODevice& out);

  // Of the last page written: the cards written whole and the cards in
  // scope.
  long cardsWritten() const { return written_; }
  long cardsInScope() const { return inScope_; }
  // The line at the top of the page of a stopped run: what was written of
  // what (for one card, that not all its indicators were).
  QString stoppedLine() const;

 private:
  toolkit::PromptService& prompt_;
  CardInfoHost host_;
  CardScope scope_ = SCOPE_SELECTION;
  CardLayout layout_ = LAYOUT_DOCS_BY_INDICATORS;
  QString selectionCaption_;
  QString countCaption_;
  long written_ = 0;
  long inScope_ = 0;
  long oneCard_ = 0;
};

// The texts of the mode.
inline QString NoIndicatorsText() { return QStringLiteral("Не выбраны показатели для вывода."); }
inline QString NoRecordsText() { return QStringLiteral("Нет записей."); }
inline QString BadCardNumberText() { return QStringLiteral("Недопустимый номер карты."); }

}  // namespace analysis
