// Key presses that come through a real X server, for the tests that run on
// Qt's X11 platform (xcb) under a virtual X display: CTest starts them
// through scripts/tests/run-on-x (xvfb-run), and the keys are pressed with
// xdotool (the XTEST extension), so they reach the program as a user's keys
// do, with the keyboard map of the server.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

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
// connection, without handing any of it over: a round trip to the server
// (the server handles the input of other clients before it answers), then a
// moment for Qt's reader thread to queue what came. Nothing tells that the
// reader thread has queued an event short of processing the events (Qt's
// queue can be looked at only through its private interface), so the
// moment is an allowance, not a proof: a test that must know the keys came
// counts them once they are read (KeyPressCounter), and one that may hand
// the events over uses DeliverServerEvents.
inline void WaitForServerEvents() {
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
    xcb_connection_t* c = x11->connection();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  QThread::msleep(50);
}

// Hands over every event the X server made before now: a message that this
// program sends itself through the server comes after those events in its
// connection, and events are processed until it has come; then once more,
// since Qt gives the keys it read to the windows in a pass of its own.
// False when the message did not come within half a minute (a hung
// display), which only ends a wait that would not end.
inline bool DeliverServerEvents() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return false;
  xcb_connection_t* c = x11->connection();
  // The message's address: a window of this program's connection that no
  // one sees (a message sent to no one's events goes to the window's maker).
  const xcb_window_t window = xcb_generate_id(c);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  // Takes the message as it comes, before Qt (which has no use for it).
  class Arrival final : public QAbstractNativeEventFilter {
   public:
    explicit Arrival(xcb_window_t window) : window_(window) {}
    bool came = false;
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
      if (eventType != "xcb_generic_event_t") return false;
      const auto* event = static_cast<const xcb_generic_event_t*>(message);
      if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE ||
          reinterpret_cast<const xcb_client_message_event_t*>(event)->window != window_)
        return false;
      came = true;
      return true;
    }

   private:
    const xcb_window_t window_;
  } arrival(window);
  QCoreApplication::instance()->installNativeEventFilter(&arrival);
  xcb_client_message_event_t message;
  std::memset(&message, 0, sizeof message);
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = XCB_ATOM_STRING;
  xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  xcb_flush(c);
  {
    // The timer wakes the wait below while nothing else comes.
    QTimer wake;
    wake.start(100);
    const QDeadlineTimer deadline(30000);
    while (!arrival.came && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  QCoreApplication::instance()->removeNativeEventFilter(&arrival);
  xcb_destroy_window(c, window);
  xcb_flush(c);
  QCoreApplication::processEvents();
  return arrival.came;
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

// Counts the key presses that the X server delivers to this program as they
// are handed over, before Qt sees them: those given to a window of the
// program (count()), and the raw presses of the whole keyboard that the
// program receives while it watches the keyboard (rawCount(), the X Input
// extension's; native_abort_keys.h). Native filters are asked in the
// reverse order of their installation: one installed after this counter
// that takes a key (returns true) hides it from the count, so a counter
// that must see such keys is made after that filter.
class KeyPressCounter final : public QAbstractNativeEventFilter {
 public:
  KeyPressCounter() {
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
      xcb_connection_t* c = x11->connection();
      static const char kName[] = "XInputExtension";
      if (xcb_query_extension_reply_t* input =
              xcb_query_extension_reply(c, xcb_query_extension(c, sizeof kName - 1, kName), nullptr)) {
        if (input->present) inputOpcode_ = input->major_opcode;
        std::free(input);
      }
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~KeyPressCounter() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
  KeyPressCounter(const KeyPressCounter&) = delete;
  KeyPressCounter& operator=(const KeyPressCounter&) = delete;

  int count() const { return count_; }
  int rawCount() const { return raw_; }
  // Called after each press counted, on the window's thread as the press
  // is handed over (empty: none). What it uses must outlive the counter.
  std::function<void()> onPress;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "xcb_generic_event_t") return false;
    // An xcb event starts with its type; bit 7 marks events sent by a
    // client. 2 is a key press; an extension's event (XCB_GE_GENERIC) names
    // the extension at byte 1 and its own type at byte 8, 13 being the X
    // Input extension's raw key press.
    const auto* bytes = static_cast<const unsigned char*>(message);
    const unsigned type = bytes[0] & 0x7f;
    if (type == 2) {
      ++count_;
    } else if (type == XCB_GE_GENERIC && inputOpcode_ != 0 && bytes[1] == inputOpcode_) {
      std::uint16_t kind = 0;
      std::memcpy(&kind, bytes + 8, sizeof kind);
      if (kind != 13) return false;
      ++raw_;
    } else {
      return false;
    }
    if (onPress) onPress();
    return false;
  }

 private:
  int count_ = 0;
  int raw_ = 0;
  std::uint8_t inputOpcode_ = 0;
};

}  // namespace xkeys
