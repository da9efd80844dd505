// Room for a window's title. A window manager draws the title in the title
// bar beside the window's icon and buttons and cuts it with "…" when the
// window is narrower; a dialog with a long title and few controls would show
// only part of what it is about.
#pragma once

class QWidget;

namespace toolkit {

// The width a window needs for its whole title to show in the title bar a
// window manager draws around it.
int TitleWidth(const QWidget& window);

// Makes the window at least TitleWidth wide (never narrower than its
// controls need, never wider than its screen). Called after the title is
// set.
void FitTitle(QWidget& window);

}  // namespace toolkit
