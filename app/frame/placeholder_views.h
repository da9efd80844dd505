// The pages the modes show until their own views exist: a title and the line
// that the mode is not available yet. They implement the services the program
// calls of the real views, answering each with "not available yet" where the
// user asked for something, so every command of the frame runs.
//
// These pages are not part of the finished program: the card entry,
// indicator, analysis and demography views replace them one by one.
#pragma once

#include <QPointer>
#include <QWidget>

#include "document/document_services.h"
#include "frame/mode_controller.h"

namespace toolkit {
class PromptService;
}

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

// The title of a mode as the Mode menu shows it, without "&".
QString ModeTitle(int mode);
// The text of a placeholder page.
QString PlaceholderText(int mode);

class PlaceholderView : public WidgetModeView {
 public:
  PlaceholderView(int mode, QWidget* parent);
};

class PlaceholderCardInfoView final : public PlaceholderView, public CardInfoServices {
 public:
  explicit PlaceholderCardInfoView(QWidget* parent) : PlaceholderView(MODE_CARD_INFO, parent) {}
  void setDocumentNumber(int n) override { documentNumber_ = n; }
  int documentNumber() const { return documentNumber_; }

 private:
  int documentNumber_ = 0;
};

}  // namespace shell
