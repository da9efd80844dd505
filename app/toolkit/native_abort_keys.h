// The abort keys as the X server sends them, before Qt delivers them.
//
// Qt gives a key to the window that has its focus. A key addressed to a
// window that a modal box blocks, or that comes while the focus passes from
// a closed box back to the command's window, is given to no one: no event
// filter of Qt's sees it. The X server's key press itself comes through a
// native event filter all the same. Off the X11 platform (offscreen) there
// are no key codes and nothing is taken here.
//
// While the focus moves as dialogs close, the server may hand a key to no
// window of the program at all (the window manager's, or none), and the
// program never sees that press. WindowSystemKeys therefore watches the
// keyboard as the server sees it (the raw key events of the X Input
// extension, selected on the root window), while a command runs and only
// then, so that a stop key belongs to a command by the server's time of its
// press. A raw key is the whole display's: a stop key counts only when the
// focus, as the server tells it, is on a window of this program, on no
// window, or on the window manager's own; typed into another program
// (another copy of this one too) it stops nothing here. It also keeps the
// time of the last press the program received (the click or the key that
// answered a question; never a release, a modifier or a stop key), against
// which a command's start is told.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <cstdint>
#include <functional>
#include <set>

namespace toolkit {

// The key codes of the X server's keyboard map that give the key symbols
// Pause or Break at any level (empty off the X11 platform).
std::set<std::uint8_t> AbortKeyCodes();

// Whether a native event is a press of one of `codes` with Control held;
// its X server time in `time` when it is.
bool IsNativeAbortKeyPress(const QByteArray& eventType, const void* message, const std::set<std::uint8_t>& codes,
                           unsigned long* time = nullptr);

// Whether server time `a` comes after `b` (the 32-bit time wraps after 49
// days).
inline bool ServerTimeAfter(unsigned long a, unsigned long b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b)) > 0;
}

class WindowSystemKeys final : public QAbstractNativeEventFilter {
 public:
  // `abortKey` is called with the server time of each press of an abort key
  // with Control held while the keyboard is watched and the focus is this
  // program's or none (see above).
  explicit WindowSystemKeys(std::function<void(unsigned long time)> abortKey);
  ~WindowSystemKeys() override;
  WindowSystemKeys(const WindowSystemKeys&) = delete;
  WindowSystemKeys& operator=(const WindowSystemKeys&) = delete;

  // Makes ready: true on an X display whose server has the X Input
  // extension. The program's own input is followed from here on; the
  // keyboard is not watched yet.
  bool start();
  bool started() const { return started_; }
  // Watches the keyboard (the raw key events) or stops watching it: true
  // when the server took the change.
  bool setWatching(bool on);
  bool watching() const { return watching_; }
  // The server time of the last key or button press the program received
  // that was no modifier and no abort key (0 before any).
  unsigned long lastInput() const { return lastInput_; }
  // Whether the focus is on a window of this program, on no window or on
  // the window manager's own, as the server tells it now.
  bool focusIsThisProgramsOrNone() const;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  std::function<void(unsigned long)> abortKey_;
  bool started_ = false;
  bool watching_ = false;
  std::uint8_t inputOpcode_ = 0;
  std::set<std::uint8_t> abortCodes_;
  std::set<std::uint8_t> controlCodes_;
  std::set<std::uint8_t> modifierCodes_;
  // The Control keys held, by the raw events.
  std::set<std::uint32_t> controlsDown_;
  unsigned long lastInput_ = 0;
  // The part of a resource id that names its client: this program's, and
  // the window manager's (0: none found) when watching began.
  std::uint32_t idMask_ = 0;
  std::uint32_t ownClient_ = 0;
  std::uint32_t managerClient_ = 0;
};

}  // namespace toolkit
