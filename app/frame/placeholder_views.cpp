/*
 * Builds a stand-alone page for a mode, a bold title over a wrapped notice, with the title taken
 * from the command table except for the HTML view, whose title is fixed.
 */
#include "frame/placeholder_views.h"

#include <QLabel>
#include <QVBoxLayout>

#include "common/commands.h"
#include "toolkit/prompt_service.h"

namespace shell {

QString ModeTitle(int mode) {
  if (mode == MODE_WEB) return QStringLiteral("Результаты");
  QString text = CommandStateFor(CommandOfMode(mode), {}).text;
  return text.remove('&');
}

QString PlaceholderText(int mode) {
  return QStringLiteral("Режим «%1» пока недоступен.").arg(ModeTitle(mode));
}

namespace {
QWidget* MakePage(int mode, QWidget* parent) {
  auto* page = new QWidget(parent);
  page->setObjectName(QStringLiteral("mode%1").arg(mode));
  auto* layout = new QVBoxLayout(page);
  auto* title = new QLabel(ModeTitle(mode), page);
  title->setObjectName("title");
  QFont f = title->font();
  f.setPointSize(16);
  f.setBold(true);
  title->setFont(f);
  title->setStyleSheet("color: navy;");
  auto* text = new QLabel(PlaceholderText(mode), page);
  text->setObjectName("placeholder");
  text->setWordWrap(true);
  layout->addWidget(title);
  layout->addWidget(text);
  // The stretch takes the spare height, which keeps both labels at the top.
  layout->addStretch(1);
  return page;
}
}  // namespace

// The base class holds the page in a QPointer: if the Qt parent deletes it first, the pointer
// turns null and the base destructor deletes nothing.
PlaceholderView::PlaceholderView(int mode, QWidget* parent) : WidgetModeView(mode, MakePage(mode, parent)) {}

}  // namespace shell
