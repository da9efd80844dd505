// Mode views that stand in for the real ones in frame tests: a page with the
// mode's number, and a card information view that records the card number
// the frame passes on.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "document/document_services.h"
#include "frame/mode_controller.h"

namespace shell {

// A mode view over one widget, which it owns.
class WidgetModeView : public ModeView {
 public:
  WidgetModeView(int mode, QWidget* widget) : mode_(mode), widget_(widget) {}
  ~WidgetModeView() override { delete widget_.data(); }
  int mode() const override { return mode_; }
  QWidget* widget() override { return widget_; }
  void initialUpdate() override { ++initialUpdates_; }
  int initialUpdates() const { return initialUpdates_; }

 private:
  int mode_;
  QPointer<QWidget> widget_;
  int initialUpdates_ = 0;
};

class StubView : public WidgetModeView {
 public:
  StubView(int mode, QWidget* parent) : WidgetModeView(mode, new QLabel(QStringLiteral("mode %1").arg(mode), parent)) {}
};

class StubCardInfoView final : public StubView, public CardInfoServices {
 public:
  explicit StubCardInfoView(QWidget* parent) : StubView(MODE_CARD_INFO, parent) {}
  void setDocumentNumber(int n) override { documentNumber_ = n; }
  int documentNumber() const { return documentNumber_; }

 private:
  int documentNumber_ = 0;
};

}  // namespace shell
