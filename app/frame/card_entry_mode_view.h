// The view of the card entry mode: the CardView of app/card_entry over the
// program's document, settings, prompt service and view hints. It answers
// the card-entry services the shell calls by forwarding them to the view.
//
// Single-threaded: UI thread only.
#pragma once

#include <QPointer>
#include <memory>

#include "card_entry/card_checks.h"
#include "card_entry/card_dialogs.h"
#include "card_entry/card_view.h"
#include "card_entry/find_card.h"
#include "document/document_services.h"
#include "frame/mode_controller.h"

namespace shell {

struct AppContext;

class CardEntryModeView final : public ModeView, public CardEntryServices, public CardEntryDialogs {
 public:
  CardEntryModeView(QWidget* parent, AppContext& app);
  ~CardEntryModeView() override;
  int mode() const override { return MODE_CARD_ENTRY; }
  QWidget* widget() override;
  void initialUpdate() override;
  void onViewHint(toolkit::ViewHintListener* sender, unsigned hint) override;
  // The card entry stores what it holds before the other mode shows.
  void leaving() override;
  card_entry::CardView* view() const { return view_; }

  int currentCardNumber() const override;
  bool commitGrids() override;
  _variant_t cardValue(long matrix, long variable) override;
  void prolongData(int targetYear) override;
  void confirmCard() override;
  void showMandatoryStatistics() override;
  void removeKeyboardHook() override {}

  // "Найти карту..." and "Найти и заменить..." over the card view; the
  // conditions are kept here between openings.
  void findCard();
  void findReplace();
  card_entry::FindState& findState() { return findState_; }

  // CardEntryDialogs: the renumbering's start number and the
  // observation-year correction (its protocol beside the register).
  std::optional<int> askRegistrationStart() override;
  void runYearCorrection() override;

 private:
  AppContext& app_;
  QPointer<card_entry::CardView> view_;
  // The card rules the view runs, with their dialogs over the view.
  std::unique_ptr<card_entry::DialogTextDialogs> dialogs_;
  std::unique_ptr<card_entry::RegisterChecks> checks_;
  card_entry::FindState findState_;
};

}  // namespace shell
