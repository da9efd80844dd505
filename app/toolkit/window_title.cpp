#include "toolkit/window_title.h"

#include <QFontMetrics>
#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <algorithm>

namespace toolkit {

int TitleWidth(const QWidget& window) {
  // Window managers draw the title in a bold face about the size of the
  // program's font; beside it sit the window's icon and up to three buttons
  // (minimize, maximize, close), each about as wide as the title bar is high,
  // and the frame's borders and paddings.
  QFont font = window.font();
  font.setBold(true);
  const QFontMetrics metrics(font);
  const int text = metrics.horizontalAdvance(window.windowTitle());
  const int bar =
      std::max(window.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &window), metrics.height() + 8);
  const int buttonsAndIcon = 4 * bar;
  const int bordersAndPaddings = 2 * bar;
  return text + buttonsAndIcon + bordersAndPaddings;
}

void FitTitle(QWidget& window) {
  int width = std::max(TitleWidth(window), window.minimumSizeHint().width());
  if (const QScreen* screen = window.screen()) width = std::min(width, screen->availableGeometry().width());
  window.setMinimumWidth(std::max(width, window.minimumWidth()));
}

}  // namespace toolkit
