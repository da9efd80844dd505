// Key presses that come through a real X server, for the tests that run on
// Qt's X11 platform (xcb) under a virtual X display: CTest starts them
// through scripts/tests/run-on-x (xvfb-run), and the keys are pressed with
// xdotool (the XTEST extension), so they reach the program as a user's keys
// do, with the keyboard map of the server.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QThread>
#include <QWidget>
#include <cstdint>
#include <cstdlib>

#include <xcb/xcb.h>

namespace xkeys {

// Why the keys cannot be pressed here; empty when they can.
inline QString Unavailable() {
  if (QGuiApplication::platformName() != QLatin1String("xcb"))
    return QStringLiteral("the X11 platform is needed (QT_QPA_PLATFORM=xcb on an X display), not \"%1\"")
        .arg(QGuiApplication::platformName());
  if (qEnvironmentVariableIsEmpty("DISPLAY")) return QStringLiteral("no X display (DISPLAY is empty)");
  if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
    return QStringLiteral("xdotool is not installed");
  return {};
}

// Waits until every event the X server made before now is in this program's
// connection: a round trip to the server (the server handles the input of
// other clients before it answers), then a moment for Qt's reader thread to
// queue what came.
inline void WaitForServerEvents() {
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
    xcb_connection_t* c = x11->connection();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  QThread::msleep(50);
}

// Runs xdotool with `arguments`; returns once the events it made are in
// this program's connection (Qt delivers them the next time events are
// processed). Returns xdotool's complaint, empty on success.
inline QString XdoTool(const QStringList& arguments) {
  QProcess xdotool;
  xdotool.setProcessChannelMode(QProcess::MergedChannels);
  xdotool.start(QStringLiteral("xdotool"), arguments);
  if (!xdotool.waitForFinished(10000)) {
    xdotool.kill();
    xdotool.waitForFinished();
    return QStringLiteral("xdotool did not finish: ") + xdotool.errorString();
  }
  const QString said = QString::fromLocal8Bit(xdotool.readAll()).trimmed();
  if (xdotool.exitStatus() != QProcess::NormalExit || xdotool.exitCode() != 0)
    return QStringLiteral("xdotool failed (%1): %2").arg(xdotool.exitCode()).arg(said);
  WaitForServerEvents();
  return {};
}

// Gives the X input focus to the top-level window of `widget` and presses
// `keys` (xdotool's key names, as "ctrl+Pause").
inline QString Press(const QWidget* widget, const QString& keys) {
  return XdoTool({QStringLiteral("windowfocus"), QString::number(widget->window()->winId()), QStringLiteral("key"), keys});
}

// The same with the focus on the X window `window` (of any program).
inline QString PressOn(xcb_window_t window, const QString& keys) {
  return XdoTool({QStringLiteral("windowfocus"), QString::number(window), QStringLiteral("key"), keys});
}

// Takes the X input focus from every window (the focus on none, as while a
// window manager moves it between windows) and presses `keys`.
inline QString PressWithNoFocus(const QString& keys) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return QStringLiteral("no connection to the X display");
  }
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_NONE, XCB_NONE, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
  return XdoTool({QStringLiteral("key"), keys});
}

// Clicks the middle of `widget` with the first button.
inline QString Click(const QWidget* widget) {
  return XdoTool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(widget->window()->winId()),
                  QString::number(widget->width() / 2), QString::number(widget->height() / 2),
                  QStringLiteral("click"), QStringLiteral("1")});
}

// A window of another X client (a connection of its own), mapped while the
// object lives: the keys pressed on it go to no window of this program.
class ForeignWindow final {
 public:
  ForeignWindow() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 400, 400, 200, 60, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
    xcb_map_window(c_, window_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~ForeignWindow() { xcb_disconnect(c_); }
  ForeignWindow(const ForeignWindow&) = delete;
  ForeignWindow& operator=(const ForeignWindow&) = delete;

  xcb_window_t id() const { return window_; }

 private:
  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
};

// Counts the key presses that the X server delivers to this program, before
// Qt (or any event filter) sees them.
class KeyPressCounter final : public QAbstractNativeEventFilter {
 public:
  KeyPressCounter() { QCoreApplication::instance()->installNativeEventFilter(this); }
  ~KeyPressCounter() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
  KeyPressCounter(const KeyPressCounter&) = delete;
  KeyPressCounter& operator=(const KeyPressCounter&) = delete;

  int count() const { return count_; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    // An xcb event starts with its type; bit 7 marks events sent by a
    // client. 2 is a key press.
    if (eventType == "xcb_generic_event_t" && (*static_cast<const unsigned char*>(message) & 0x7f) == 2) ++count_;
    return false;
  }

 private:
  int count_ = 0;
};

}  // namespace xkeys
