// The view of the card information mode: the CardInfoForm of app/analysis
// over the program's document, status line, progress and HTML result view.
// The frame reaches it through CardInfoServices (the current card of the
// card view becomes the one card to write).
//
// Single-threaded: UI thread only.
#pragma once

#include <QPointer>

#include "analysis/card_info_form.h"
#include "document/document_services.h"
#include "frame/mode_controller.h"

namespace shell {

struct AppContext;
class MainFrame;

class CardInfoModeView final : public ModeView, public CardInfoServices {
 public:
  CardInfoModeView(QWidget* parent, AppContext& app, MainFrame& frame);
  ~CardInfoModeView() override;
  int mode() const override { return MODE_CARD_INFO; }
  QWidget* widget() override { return form_; }
  void initialUpdate() override;
  void onViewHint(toolkit::ViewHintListener* sender, unsigned hint) override;
  void setDocumentNumber(int n) override;
  analysis::CardInfoForm* form() const { return form_; }

 private:
  QPointer<analysis::CardInfoForm> form_;
};

}  // namespace shell
