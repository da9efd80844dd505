// CardView: the window of the mode "Регистрация и наблюдение" over a
// CardController. From the top: the mode caption, the patient line (surname,
// name, patronymic, register number), the sheet tabs, the sheet window with
// the values grid at its right (three quarters and one quarter), and at the
// bottom the navigator (first, previous, card number, next, last; add,
// delete, delete all; confirm, missing fields; add and delete a yearly
// record, shown while the yearly grid of a sheet has the focus) with the
// card counter at the right. The yearly data of a per-year row open inside
// its sheet (GeneralDataGrid); another card shown keeps them open for that
// card, a new period reloads them.
//
// Keys: F8 and F9 the previous and next card, Ctrl+G the card typed in the
// number field (as Enter there). The buttons that change cards are hidden
// for users who only look, and greyed where the user's rights do not allow
// them; a change refused for the rights (a key, a tick, a command) says why.
//
// The view implements the card-entry services the shell calls (commit before
// a save, the value of the current card). Showing it keeps the current card
// within the selection (or adds the automatic card again); hiding it stores
// the pending edits (or removes the untouched automatic card).
//
// Single-threaded: UI thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>

#include "card_entry/card_controller.h"
#include "card_entry/prolong_data.h"
#include "document/document_services.h"

class QAction;
class QLabel;
class QLineEdit;
class QTabBar;
class QToolBar;

namespace card_entry {

class DynamicGrid;
class GeneralDataGrid;
class SheetWindow;
class ValuesGridView;

// The navigator's command numbers.
enum CardCommand : int {
  CMD_FIRST_CARD = 32781,
  CMD_PREV_CARD = 32789,
  CMD_NEXT_CARD = 32782,
  CMD_LAST_CARD = 32784,
  CMD_ADD_CARD = 32788,
  CMD_DELETE_CARD = 32790,
  CMD_DELETE_ALL_CARDS = 32821,
  CMD_CONFIRM_CARD = 32814,
  CMD_MISSING_FIELDS = 32818,
  CMD_ADD_RECORD = 32785,
  CMD_DELETE_RECORD = 32786,
};

class CardView : public QWidget, public shell::CardEntryServices {
  Q_OBJECT
 public:
  CardView(toolkit::PromptService& prompt, CardHost host, QWidget* parent = nullptr);
  ~CardView() override;

  CardController& cards() { return *cards_; }
  SheetWindow* sheets() const { return sheets_; }
  QTabBar* tabs() const { return tabs_; }
  ValuesGridView* values() const { return values_; }
  // The yearly grid of the current sheet when its yearly data are open,
  // else null.
  DynamicGrid* yearlyGrid() const;
  // Opens the yearly data of sheet row `row` of the current sheet (a
  // per-year vector indicator), as Space on the row does when it is closed.
  void openYearlyData(int row);
  QLineEdit* numberEdit() const { return number_; }
  QLabel* counter() const { return counter_; }
  QLabel* patient() const { return patient_; }
  QToolBar* navigator() const { return navigator_; }
  QAction* action(int command) const;

  // Builds the sheets of the open register (the first time the view shows).
  void initialUpdate();
  void onViewHint(unsigned hint);
  void setFontPointSize(int points);
  // Runs a navigator command.
  void runCommand(int command);
  // Ctrl+G and Enter in the number field.
  void goToTypedCard();
  // The mode is left: what hiding the view does (the pending edits and the
  // open yearly records stored, or the untouched automatic card removed),
  // done while the view is still on screen, so that a message of it (a
  // yearly record that lacks its mandatory data) shows over the card. The
  // hiding that follows does it no second time.
  void leave();

  // shell::CardEntryServices
  int currentCardNumber() const override;
  bool commitGrids() override;
  _variant_t cardValue(long matrix, long variable) override;
  void prolongData(int targetYear) override;
  void confirmCard() override;
  void showMandatoryStatistics() override;
  void removeKeyboardHook() override {}

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuild(bool firstBuild);
  void refresh();
  void onTabChanged(int index);
  void moveSheet(int step, bool lastRow);
  void followCell();
  void hookYearlyData(GeneralDataGrid* grid);
  void updateRecordButtons();
  // The open yearly data of every sheet show the register again (all of
  // them, or only those without typed values not yet written).
  void reloadYearlyData(bool keepTyped);

  std::unique_ptr<CardController> cards_;
  QLabel* caption_ = nullptr;
  QLabel* patient_ = nullptr;
  QTabBar* tabs_ = nullptr;
  SheetWindow* sheets_ = nullptr;
  ValuesGridView* values_ = nullptr;
  QToolBar* navigator_ = nullptr;
  QLineEdit* number_ = nullptr;
  QLabel* counter_ = nullptr;
  std::map<int, QAction*> actions_;
  bool initialised_ = false;
  bool switchingTabs_ = false;
  bool left_ = false;         // leave() ran; the hiding that follows stores nothing
  bool yearlyFocus_ = false;  // a yearly grid has the keyboard focus
};

}  // namespace card_entry
