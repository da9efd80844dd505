#include "toolkit/command_prompt.h"

#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>
#include <cstdint>
#include <cstdlib>
#include <set>

#include <xcb/xcb.h>

namespace toolkit {

namespace {

// The key codes of the X server's keyboard map that give the key symbols
// Pause or Break at any level (empty off the X11 platform).
std::set<std::uint8_t> AbortKeyCodes() {
  std::set<std::uint8_t> codes;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return codes;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* map =
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
  if (!map) return codes;
  const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(map);
  const int perCode = map->keysyms_per_keycode;
  constexpr xcb_keysym_t kPause = 0xff13, kBreak = 0xff6b;
  for (int i = 0; i < count; ++i)
    for (int level = 0; level < perCode; ++level) {
      const xcb_keysym_t sym = symbols[i * perCode + level];
      if (sym == kPause || sym == kBreak) codes.insert(static_cast<std::uint8_t>(first + i));
    }
  std::free(map);
  return codes;
}

// While a question of a command is open: a stop key closes it (through its
// escape button, as the Escape key would) and stops the command.
//
// A key that the window system hands over while the box is on its way to
// the screen is addressed to the command's window, which the box already
// blocks: Qt gives such a key to no one. On X11 the keys are therefore
// also taken as the server sends them (a native event filter, before Qt),
// and a box not yet shown is closed as soon as it is.
class StopKeysCloseTheQuestion final : public QObject, public QAbstractNativeEventFilter {
 public:
  explicit StopKeysCloseTheQuestion(ProgressController& progress) : progress_(progress), codes_(AbortKeyCodes()) {
    if (auto* app = QCoreApplication::instance()) {
      app->installEventFilter(this);
      if (!codes_.empty()) app->installNativeEventFilter(this);
    }
  }
  ~StopKeysCloseTheQuestion() override {
    if (auto* app = QCoreApplication::instance()) {
      app->removeEventFilter(this);
      if (!codes_.empty()) app->removeNativeEventFilter(this);
    }
  }
  bool stopped() const { return stopped_; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    if (!(key->state & XCB_MOD_MASK_CONTROL) || !codes_.count(key->detail)) return false;
    return stopKey();
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (closing_ && (e->type() == QEvent::Show || e->type() == QEvent::WindowActivate)) {
      // The box the stop came for is on the screen now.
      QTimer::singleShot(0, this, [this] { closeBox(); });
      return false;
    }
    if (e->type() != QEvent::KeyPress || !IsAbortKey(*static_cast<QKeyEvent*>(e))) return false;
    return stopKey();
  }

 private:
  // A stop key of the command: taken by it (never passed on).
  bool stopKey() {
    progress_.requestAbort();
    if (!progress_.stopPending()) return true;  // a phase that may not be stopped: the key waits
    stopped_ = true;
    closeBox();
    return true;
  }
  void closeBox() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    closing_ = !box || !box->isVisible();
    if (closing_) return;
    if (QAbstractButton* escape = box->escapeButton())
      escape->click();
    else
      box->reject();
  }

  ProgressController& progress_;
  const std::set<std::uint8_t> codes_;
  bool stopped_ = false;
  // Stopped before the box was shown: it is closed when it shows.
  bool closing_ = false;
};

Answer Closed(Buttons buttons) { return buttons == Buttons::YesNo ? Answer::No : Answer::Cancel; }

}  // namespace

void CommandPrompt::message(const QString& text, MessageKind kind) {
  if (progress_.busy()) progress_.readInput();
  inner().message(text, kind);
}

Answer CommandPrompt::ask(const QString& text, Buttons buttons) {
  if (!progress_.busy()) return inner().ask(text, buttons);
  if (progress_.readInput()) return Closed(buttons);
  StopKeysCloseTheQuestion watch(progress_);
  const Answer answer = inner().ask(text, buttons);
  return watch.stopped() ? Closed(buttons) : answer;
}

}  // namespace toolkit
