// CardController: the card entry without widgets. It holds the sheets of the
// open register (one CardSheet per partition of matrix 1), the current card
// (a record index of matrix 1; 0 when none is shown) and the state that the
// moves between cards check:
//   - the card whose mandatory data are checked before another card is shown
//     (a changed value marks its card: a stored cell, written yearly data;
//     an editor or a yearly row opened and left unchanged marks nothing),
//     and whether it was added during this visit;
//   - the card whose surname, name, patronymic or birth date changed: before
//     it is left or another card is added, it must not repeat an earlier card
//     (the mark belongs to the card, whichever sheet made it);
//   - the automatic card: an empty card added because the register had none.
//     Leaving the card entry removes it again only while nothing has been
//     written into it; coming back adds it again;
//   - the yearly records open on the card: they are written before the
//     card, the sheet or the view changes, and a record that lacks its
//     mandatory data keeps the card.
//
// One move runs at a time: a move asked for while another waits for the
// user (its message or missing-fields dialog open) is dropped.
//
// With no card of the current selection on show the current card is 0 and
// the sheets take no input. Every store, addition and deletion follows the
// one rule of CardActionAllowed; a command refused by it says why.
//
// Every message and question goes through the PromptService. The view (or a
// test) listens to `changed` and reads the counter, number and patient texts.
//
// Single-threaded: UI thread only.
#pragma once

#include <QDate>
#include <QString>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "card_entry/card_checks.h"
#include "card_entry/card_sheet.h"
#include "card_entry/dynamic_records.h"
#include "card_entry/prolong_data.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "document/registration_numbers.h"
#include "document/settings.h"
#include "ks_interfaces/ks_fwd.h"

namespace toolkit {
class PromptService;
class ProgressController;
}  // namespace toolkit

namespace card_entry {

// What the card entry reads of the program.
struct CardHost {
  // The open register (borrowed), or null.
  std::function<IKSDataset*()> dataset;
  // The logged-in user's rights (0: everything).
  std::function<int()> rights;
  // Tells the other views what changed (ViewHint bits).
  std::function<void(unsigned)> sendHint;
  // The registration number of card `card`: mode 1 numbers it `card`, mode
  // -1 one more than the card before it; a card not yet added takes the
  // territory of `region`. Empty when none can be made or the user declined.
  std::function<QString(com::LONG card, int mode, const document::CardRegion* region)> registrationNumber;
  std::function<shell::Settings()> settings;
  std::function<int()> periodStart;
  std::function<int()> periodEnd;
  // The default fill date of a new card ("dd.mm.yyyy"; may be empty).
  std::function<QString()> defaultFillDate;
  // Today (local time).
  std::function<QDate()> today;
  // The dictionaries dataset (borrowed), or null.
  std::function<IKSDataset*()> helpers;
  // The dictionary picker: lets the user choose a record of `source` starting
  // from `indicator`; the chosen record index, 0 when cancelled. Unset: no
  // picker is offered.
  std::function<com::LONG(IKSMatrix* source, IKSVariable* indicator)> pickRecord;
  // Progress and abort of the long operations (confirm, prolong); unset: a
  // controller of their own, shown nowhere.
  std::function<toolkit::ProgressController*()> progress;
  // A status text by its code.
  std::function<void(int code)> showStatus;
  // The observation period ends in `year` now (its contexts and pane follow).
  std::function<void(int year)> setPeriodEnd;
};

class CardController {
 public:
  // checks null: every check passes.
  CardController(toolkit::PromptService& prompt, CardHost host, CardChecks* checks = nullptr);
  ~CardController();

  toolkit::PromptService& prompt() const { return prompt_; }
  const CardHost& host() const { return host_; }
  CardChecks& checks() const { return *checks_; }
  void setChecks(CardChecks* checks);
  // Whether rules were given (otherwise every check passes).
  bool hasRules() const { return checks_ != ownChecks_.get(); }
  IKSDataset* dataset() const;
  // Matrix 1 of the open register (a counted reference), or null.
  ComPtr<IKSMatrix> patients() const;

  // --- Sheets --------------------------------------------------------------
  // Builds the sheets of the open register. firstBuild: the view's first
  // build (then the first card of the selection is shown); otherwise the card
  // index is kept when it still exists. viewShown: the view is on screen
  // (only then an empty register gets its automatic card).
  void buildSheets(bool firstBuild, bool viewShown);
  // The register is closing: the sheets drop their partitions.
  void releaseSheets();
  bool sheetsBuilt() const { return sheetsBuilt_; }
  int sheetCount() const { return static_cast<int>(sheets_.size()); }
  CardSheet& sheet(int i) const { return *sheets_[static_cast<std::size_t>(i)]; }
  int currentSheet() const { return currentSheet_; }
  CardSheet* current() const;
  // Makes sheet i current after the current one stored its pending edit;
  // false (and nothing changes) when it refused.
  bool switchSheet(int i);
  // The same without the commit (a new card's sheet switch).
  void setCurrentSheet(int i);

  // --- The current card ----------------------------------------------------
  com::LONG currentCard() const { return currentCard_; }
  com::LONG cardCount() const;
  bool inSelection(com::LONG card) const;
  // Whether the sheets take input now (a card on show, and the rights).
  bool mayStore() const;
  bool mayAdd() const;
  bool mayDelete() const;
  // Why the current card may not be changed by the user's rights (empty when
  // it may, or when no card is on show).
  QString storeRefusal() const;

  int firstCard();
  int prevCard();
  int nextCard();
  int lastCard();
  // A typed card number: the index, or -1 (with a message when out of range
  // or outside the selection).
  int goToCard(long n);
  // The one step that makes card n current, after the checks on the card
  // being left (its pending edit, the duplicate test, the mandatory data).
  // False, and nothing happens, while another move runs (its message or
  // dialog is open).
  bool selectCard(com::LONG n);
  bool moveRunning() const { return moving_; }
  // Keeps the card on show within the selection (after the view is shown
  // again or the selection changed): the card, the next one of the
  // selection, or none (-1).
  int keepCardInSelection();

  // Every sheet stores its pending edit, and the open yearly records are
  // committed; true only when all accepted.
  bool commitAll();
  // Every sheet stores its pending edit (the yearly records are left alone).
  bool commitSheets();
  // The current sheet stores its pending edit and the open yearly records
  // are committed: the step before the card, the sheet or the mode changes.
  // False when either refused: a yearly record that lacks mandatory data
  // (its message shown) keeps the card where it is.
  bool commitCurrent();

  // --- The yearly records ------------------------------------------------------
  // The records of the per-year row open on the card view, whatever window
  // shows them (null: none). They must outlive the controller or be
  // detached first. Writing them keeps the automatic card.
  void setYearlyRecords(DynamicRecords* records);
  DynamicRecords* yearlyRecords() const { return yearly_; }
  // What the yearly records of the current card read of the program: the
  // register, the card, the rights, the period, today and the settings.
  DynamicEnvironment yearlyEnvironment() const;

  // --- Cards -----------------------------------------------------------------
  void addCard();  // "Добавить карту"
  // The addition itself (with its gates, the input rights first; silent
  // when they are missing).
  void newCard();
  // "Удалить карту". Deleting the register's only card puts an empty new
  // card in its place when the user may add cards; otherwise the register
  // is left without cards and current card 0.
  void deleteCard();
  void deleteAllCards();  // "Удалить все карты" (the current selection)

  // "Общая пролонгация": the yearly data of every registered card carried
  // to `year` (also the new-card question's answer). Needs the correction
  // rights; the pending edits are stored first.
  void prolongData(int year);
  // "Подтвердить карту на текущую дату": the current card's data of the
  // year before carried into today's year. Needs the correction rights.
  void confirmCard();

  // The view is shown or hidden (the automatic card).
  void viewShown();
  void viewHidden();
  bool autoCard() const { return autoCard_; }

  // A view hint from another view.
  void onViewHint(unsigned hint);

  // "Выбрать из справочника" on row r of the current sheet: whether it is
  // offered (the picker is there, the row's indicator is one of the
  // dictionaries' place-of-residence indicators, and the card takes input),
  // and running it: the chosen place of residence (federal subject,
  // settlement, district) is stored into the card. True when stored.
  bool canPickFromDictionary(int r) const;
  bool pickFromDictionary(int r);

  // --- What the view shows ---------------------------------------------------
  QString counterText() const;  // "Количество карт: N"
  QString numberText() const { return numberText_; }
  QString patientTitle() const { return patientTitle_; }
  // The value text of `variable` of matrix `matrix` at the current card;
  // empty when there is none.
  _variant_t cardValue(long matrix, long variable) const;
  // The comment of indicator 25 of matrix 1 (F7).
  QString dynamicsComment() const;

  // Told after the card, the counter, the number or the sheet changed.
  std::function<void()> changed;
  // The values list follows the current sheet's current cell.
  std::function<void()> followCell;

  // --- For the sheets ----------------------------------------------------------
  // A value of the current card changed (a stored cell or written yearly
  // data): its mandatory data are checked before another card shows. Opening
  // an editor or a yearly row and leaving it unchanged marks nothing.
  void valueChanged();
  // A value of card `card` was stored: the automatic card is kept from now on,
  // the other views are told. identity: surname, name, patronymic or birth
  // date (the duplicate test is due); territory: the registration number
  // takes the new territory.
  void cardWritten(bool identity, bool territory);
  void dictionaryGrew();
  int rights() const;
  bool cardAddedThisVisit(com::LONG card) const { return addedCards_.count(card) != 0; }

 private:
  void showCurrentCard();
  void clearSheets();
  void updateTitle();
  void discardAutoCard();
  // The open yearly records are dropped unwritten (their card goes away).
  void dropYearly();
  // The open yearly records are written and checked; true when they pass.
  bool commitYearly();
  // Confirm and prolong over the host's progress, status and period.
  ProlongService prolongService();
  bool storeDefaults(com::LONG card, const QString& number);
  void cardRemoved(com::LONG card);
  void notify();
  // Shows `why` when it is not empty (a refusal of the rights rule); whether
  // it did.
  bool refusedForRights(const QString& why) const;

  toolkit::PromptService& prompt_;
  CardHost host_;
  std::unique_ptr<CardChecks> ownChecks_;
  std::unique_ptr<toolkit::ProgressController> ownProgress_;
  CardChecks* checks_;
  std::vector<std::unique_ptr<CardSheet>> sheets_;
  int currentSheet_ = -1;
  bool sheetsBuilt_ = false;
  com::LONG currentCard_ = 0;
  com::LONG checkCard_ = -1;
  bool checkNewCard_ = false;
  com::LONG duplicateCard_ = -1;
  bool autoCard_ = false;
  bool moving_ = false;  // selectCard runs
  DynamicRecords* yearly_ = nullptr;
  std::set<com::LONG> addedCards_;
  QString numberText_;
  QString patientTitle_;
};

}  // namespace card_entry
