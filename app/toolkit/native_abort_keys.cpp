#include "toolkit/native_abort_keys.h"

#include <QGuiApplication>
#include <cstdlib>

#include <xcb/xcb.h>

namespace toolkit {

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

}  // namespace toolkit
