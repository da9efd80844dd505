// The abort keys as the X server sends them, before Qt delivers them.
//
// Qt gives a key to the window that has its focus. A key addressed to a
// window that a modal box blocks, or that comes while the focus passes from
// a closed box back to the command's window, is given to no one: no event
// filter of Qt's sees it. The X server's key press itself comes through a
// native event filter all the same. Off the X11 platform (offscreen) there
// are no key codes and nothing is taken here.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <set>

namespace toolkit {

// The key codes of the X server's keyboard map that give the key symbols
// Pause or Break at any level (empty off the X11 platform).
std::set<std::uint8_t> AbortKeyCodes();

// Whether a native event is a press of one of `codes` with Control held;
// its X server time in `time` when it is.
bool IsNativeAbortKeyPress(const QByteArray& eventType, const void* message, const std::set<std::uint8_t>& codes,
                           unsigned long* time = nullptr);

}  // namespace toolkit
