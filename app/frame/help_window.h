#pragma once

#include <QWidget>
#include <memory>

#include "toolkit/html_view.h"

namespace shell {

// HelpWindow: the help pages in the program's own HTML view, a window of
// its own beside the main window, for a system where no program opens them
// (no desktop opener installed). The links between the pages work inside it.
class HelpWindow final : public QWidget {
 public:
  explicit HelpWindow(QWidget* parent);
  // Shows the page at path; false when it cannot be read. The window's title
  // is the page's title once it is loaded.
  bool showFile(const QString& path);
  toolkit::HtmlView& html() { return *html_; }

 private:
  std::unique_ptr<toolkit::WebEngineHtmlView> html_;
};

}  // namespace shell
