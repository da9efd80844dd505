// WebView: the HTML result view. It shows pages that reports, tables and
// card documents produce, with a close button that returns to the view that
// produced the page. Pages the program makes are written to the private page
// directory ("_kstmp.htm"), wrapped with the style block of the reports.
#pragma once

#include <functional>
#include <memory>

#include "document/document_services.h"
#include "frame/placeholder_views.h"
#include "toolkit/html_view.h"

namespace shell {

// "<style>\n" + the reports' style sheet + "\n</style>\n", built once.
const QString& ReportStyleBlock();

class WebView final : public WidgetModeView, public WebViewServices {
 public:
  WebView(QWidget* parent, toolkit::PrivatePageDir& pages);

  void setHtml(const QString& body) override;
  void showFile(const QString& path) override;
  void setSourceMode(int mode) override { sourceMode_ = mode; }
  int sourceMode() const override { return sourceMode_; }

  // The close button (and an empty path): called with the source mode.
  std::function<void(int)> onClose;

  toolkit::HtmlView& html() { return *html_; }
  // The path of the temporary page, empty until one was written.
  QString tempPagePath() const { return tempPage_; }

 private:
  void close();

  toolkit::PrivatePageDir& pages_;
  std::unique_ptr<toolkit::TextBrowserHtmlView> html_;
  int sourceMode_ = MODE_NONE;
  QString tempPage_;
};

// HelpWindow: the help pages in the program's own HTML view, a window of
// its own beside the main window, for a system where no program opens them
// (no desktop opener installed). The links between the pages work inside it.
class HelpWindow final : public QWidget {
 public:
  explicit HelpWindow(QWidget* parent);
  // Shows the page at path; false when it cannot be read. The window's title
  // is the page's title.
  bool showFile(const QString& path);
  toolkit::HtmlView& html() { return *html_; }

 private:
  std::unique_ptr<toolkit::TextBrowserHtmlView> html_;
};

}  // namespace shell
