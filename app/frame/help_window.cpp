#include "frame/help_window.h"

#include <QVBoxLayout>

namespace shell {

HelpWindow::HelpWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("helpWindow");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  html_ = std::make_unique<toolkit::WebEngineHtmlView>(this);
  layout->addWidget(html_->widget());
  resize(720, 560);
  // The title is known once the page is loaded (also a page reached by a
  // link).
  html_->onLoadEnded = [this] {
    const QString title = html_->title();
    setWindowTitle(title.isEmpty() ? QStringLiteral("Справка") : title);
  };
}

bool HelpWindow::showFile(const QString& path) {
  if (!html_->showFile(path)) return false;
  setWindowTitle(QStringLiteral("Справка"));
  return true;
}

}  // namespace shell
