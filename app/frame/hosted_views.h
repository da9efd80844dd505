// The analysis views as mode views of the frame: each owns the view that the
// analysis folder builds and passes on its widget, its initial update and
// the view hints.
#pragma once

#include <memory>
#include <utility>

#include "analysis/selections_form.h"
#include "analysis/web_view.h"
#include "frame/mode_controller.h"

namespace shell {

template <class View>
class HostedModeView : public ModeView {
 public:
  HostedModeView(int mode, std::unique_ptr<View> view) : mode_(mode), view_(std::move(view)) {}
  int mode() const override { return mode_; }
  QWidget* widget() override { return view_->widget(); }
  void initialUpdate() override {
    if constexpr (requires(View & v) { v.initialUpdate(); }) view_->initialUpdate();
  }
  void onViewHint(toolkit::ViewHintListener* sender, unsigned hint) override { view_->onViewHint(sender, hint); }
  View& view() { return *view_; }

 private:
  int mode_;
  std::unique_ptr<View> view_;
};

// The HTML result view; the frame reaches it through WebViewServices.
class WebModeView final : public HostedModeView<analysis::WebView>, public WebViewServices {
 public:
  explicit WebModeView(std::unique_ptr<analysis::WebView> view) : HostedModeView(MODE_WEB, std::move(view)) {}
  void setHtml(const QString& body) override { view().setHtml(body); }
  void showFile(const QString& path) override { view().showFile(path); }
  void setSourceMode(int mode) override { view().setSourceMode(mode); }
  int sourceMode() const override { return const_cast<WebModeView*>(this)->view().sourceMode(); }
  void openFile() override { view().openFile(); }
  void saveAsWebPage() override { view().saveAsWebPage(); }
  void print() override { view().print(); }
};

}  // namespace shell
