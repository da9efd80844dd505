#include "toolkit/native_abort_keys.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace toolkit {

namespace {

constexpr xcb_keysym_t kPause = 0xff13, kBreak = 0xff6b, kControlLeft = 0xffe3, kControlRight = 0xffe4;

xcb_connection_t* Connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// The key codes whose symbols (at any level) are among `symbols`.
std::set<std::uint8_t> CodesOf(xcb_connection_t* c, std::initializer_list<xcb_keysym_t> symbols) {
  std::set<std::uint8_t> codes;
  if (!c) return codes;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* map =
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
  if (!map) return codes;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  const int perCode = map->keysyms_per_keycode;
  for (int i = 0; i < count; ++i)
    for (int level = 0; level < perCode; ++level)
      for (xcb_keysym_t s : symbols)
        if (syms[i * perCode + level] == s) codes.insert(static_cast<std::uint8_t>(first + i));
  std::free(map);
  return codes;
}

// The X Input extension's events as they come (xcb_ge_generic_event_t):
// the event type at byte 8, the server time at byte 12 and, for key and
// button events, the key code or button at byte 16.
constexpr std::uint16_t kXiKeyPress = 2, kXiButtonPress = 4;
constexpr std::uint16_t kXiRawKeyPress = 13, kXiRawKeyRelease = 14;

std::uint16_t U16(const void* p, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, static_cast<const char*>(p) + at, sizeof v);
  return v;
}
std::uint32_t U32(const void* p, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, static_cast<const char*>(p) + at, sizeof v);
  return v;
}

// The key codes of the keyboard's modifiers (Shift, Control, Alt and the
// rest): a modifier pressed alone is no input that starts anything.
std::set<std::uint8_t> ModifierCodes(xcb_connection_t* c) {
  std::set<std::uint8_t> codes;
  xcb_get_modifier_mapping_reply_t* map = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
  if (!map) return codes;
  const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(map);
  const int count = xcb_get_modifier_mapping_keycodes_length(map);
  for (int i = 0; i < count; ++i)
    if (keys[i] != 0) codes.insert(keys[i]);
  std::free(map);
  return codes;
}

xcb_window_t Root(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }

// XISelectEvents on the root window for the master keyboards' raw key
// presses and releases (`on`), or for none. Version 2.1 of the extension
// sends them to every client that selects them there, whatever window has
// the focus and whatever grab is active; Qt has announced the extension's
// version on this connection. True when the server took the request.
bool SelectRawKeys(xcb_connection_t* c, bool on) {
  struct {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t length = 0;
    std::uint32_t window = 0;
    std::uint16_t masks = 1;
    std::uint16_t pad = 0;
    std::uint16_t device = 1;  // XIAllMasterDevices
    std::uint16_t maskLength = 1;
    std::uint32_t mask = 0;
  } request;
  request.window = Root(c);
  request.mask = on ? (1u << kXiRawKeyPress) | (1u << kXiRawKeyRelease) : 0u;
  static xcb_extension_t inputExtension = {"XInputExtension", 0};
  static const xcb_protocol_request_t kSelectEvents = {1, &inputExtension, 46, 1};
  iovec parts[3];
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  const xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &kSelectEvents)};
  if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
    std::free(error);
    return false;
  }
  return true;
}

// The window the window manager names as its own (the root's
// _NET_SUPPORTING_WM_CHECK); 0 without one.
xcb_window_t ManagerWindow(xcb_connection_t* c) {
  static const char kName[] = "_NET_SUPPORTING_WM_CHECK";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof kName - 1, kName), nullptr);
  if (!atom) return 0;
  const xcb_atom_t name = atom->atom;
  std::free(atom);
  if (name == XCB_ATOM_NONE) return 0;
  xcb_get_property_reply_t* value =
      xcb_get_property_reply(c, xcb_get_property(c, 0, Root(c), name, XCB_ATOM_WINDOW, 0, 1), nullptr);
  if (!value) return 0;
  xcb_window_t window = 0;
  if (value->format == 32 && xcb_get_property_value_length(value) >= 4)
    std::memcpy(&window, xcb_get_property_value(value), sizeof window);
  std::free(value);
  return window;
}

}  // namespace

std::set<std::uint8_t> AbortKeyCodes() { return CodesOf(Connection(), {kPause, kBreak}); }

bool IsNativeAbortKeyPress(const QByteArray& eventType, const void* message, const std::set<std::uint8_t>& codes,
                           unsigned long* time) {
  if (codes.empty() || eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
  const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
  if (!(key->state & XCB_MOD_MASK_CONTROL) || !codes.count(key->detail)) return false;
  if (time) *time = key->time;
  return true;
}

WindowSystemKeys::WindowSystemKeys(std::function<void(unsigned long)> abortKey) : abortKey_(std::move(abortKey)) {}

WindowSystemKeys::~WindowSystemKeys() {
  if (watching_) setWatching(false);
  if (started_)
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
}

bool WindowSystemKeys::start() {
  if (started_) return true;
  xcb_connection_t* c = Connection();
  auto* app = QCoreApplication::instance();
  if (!c || !app) return false;
  abortCodes_ = CodesOf(c, {kPause, kBreak});
  controlCodes_ = CodesOf(c, {kControlLeft, kControlRight});
  modifierCodes_ = ModifierCodes(c);
  if (abortCodes_.empty()) return false;
  xcb_query_extension_reply_t* input = xcb_query_extension_reply(
      c, xcb_query_extension(c, static_cast<std::uint16_t>(std::strlen("XInputExtension")), "XInputExtension"), nullptr);
  if (!input) return false;
  const bool present = input->present;
  inputOpcode_ = input->major_opcode;
  std::free(input);
  if (!present) return false;
  // Every resource a client makes has an id within the client's own range:
  // the bits outside the mask name the client.
  const xcb_setup_t* setup = xcb_get_setup(c);
  idMask_ = setup->resource_id_mask;
  ownClient_ = setup->resource_id_base & ~idMask_;
  app->installNativeEventFilter(this);
  started_ = true;
  return true;
}

bool WindowSystemKeys::setWatching(bool on) {
  if (!started_ || on == watching_) return on == watching_;
  xcb_connection_t* c = Connection();
  if (!c) return false;
  if (on) {
    // The Control keys held before the watch began are seen in the keymap.
    controlsDown_.clear();
    if (xcb_query_keymap_reply_t* keymap = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
      for (std::uint8_t code : controlCodes_)
        if (keymap->keys[code / 8] & (1u << (code % 8))) controlsDown_.insert(code);
      std::free(keymap);
    }
    const xcb_window_t manager = ManagerWindow(c);
    managerClient_ = manager ? manager & ~idMask_ : 0;
  }
  // A server that refuses the request leaves the program with the keys its
  // own windows receive.
  if (!SelectRawKeys(c, on)) return false;
  watching_ = on;
  return true;
}

bool WindowSystemKeys::focusIsThisProgramsOrNone() const {
  xcb_connection_t* c = Connection();
  if (!c) return true;
  xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  if (!reply) return true;
  xcb_window_t focus = reply->focus;
  std::free(reply);
  const xcb_window_t root = Root(c);
  if (focus == XCB_INPUT_FOCUS_POINTER_ROOT) {
    // The keys go to the window under the pointer: the deepest one there.
    focus = root;
    for (int depth = 0; depth < 16; ++depth) {
      xcb_query_pointer_reply_t* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, focus), nullptr);
      const xcb_window_t child = pointer ? pointer->child : XCB_NONE;
      std::free(pointer);
      if (child == XCB_NONE) break;
      focus = child;
    }
  }
  if (focus == XCB_NONE || focus == root) return true;
  const std::uint32_t client = focus & ~idMask_;
  return client == ownClient_ || (managerClient_ != 0 && client == managerClient_);
}

bool WindowSystemKeys::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  const std::uint8_t type = event->response_type & 0x7f;
  // A command starts at a press: a release follows the press that did
  // something, and a modifier or a stop key alone does nothing.
  const auto input = [this](unsigned long time) {
    if (lastInput_ == 0 || ServerTimeAfter(time, lastInput_)) lastInput_ = time;
  };
  const auto starts = [this](std::uint32_t code) {
    return !abortCodes_.count(static_cast<std::uint8_t>(code)) &&
           !modifierCodes_.count(static_cast<std::uint8_t>(code));
  };
  switch (type) {
    case XCB_KEY_PRESS: {
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
      if (starts(key->detail)) input(key->time);
      return false;
    }
    case XCB_BUTTON_PRESS:
      input(reinterpret_cast<const xcb_button_press_event_t*>(event)->time);
      return false;
    case XCB_GE_GENERIC:
      break;
    default:
      return false;
  }
  if (reinterpret_cast<const xcb_ge_generic_event_t*>(event)->extension != inputOpcode_) return false;
  const std::uint16_t kind = U16(event, 8);
  const unsigned long time = U32(event, 12);
  const std::uint32_t detail = U32(event, 16);
  switch (kind) {
    case kXiKeyPress:
      if (starts(detail)) input(time);
      break;
    case kXiButtonPress:
      input(time);
      break;
    case kXiRawKeyPress:
      if (controlCodes_.count(static_cast<std::uint8_t>(detail))) controlsDown_.insert(detail);
      // Raw keys left in the queue when the watch ended belong to no
      // command; one typed into another program is that program's.
      if (watching_ && abortCodes_.count(static_cast<std::uint8_t>(detail)) && !controlsDown_.empty() && abortKey_ &&
          focusIsThisProgramsOrNone())
        abortKey_(time);
      break;
    case kXiRawKeyRelease:
      controlsDown_.erase(detail);
      break;
    default:
      break;
  }
  return false;
}

}  // namespace toolkit
