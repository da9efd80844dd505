// Texts of the register and of the user (names of selections, indicators,
// demographic tables, card values) shown as typed.
//
// Qt takes a label's or a tool tip's text for HTML when it looks like HTML
// (Qt::mightBeRichText), so a selection named "<img src=...>" would show a
// picture and "<b>x</b>" a bold x. Labels that show such texts are set to
// Qt::PlainText; tool tips, which have no format of their own, go through
// PlainToolTip.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>

namespace toolkit {

// The tool tip that shows `text` exactly: the text itself when Qt would
// show it as plain text anyway, else the text escaped inside a paragraph
// (line breaks kept).
QString PlainToolTip(const QString& text);

}  // namespace toolkit
