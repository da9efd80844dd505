/*
 * Keeps the views in views_ and moves current_ between them. switchMode drives the rest: it
 * settles whether a register is open, gets the view from makeView and has the host swap the pages;
 * returnToView goes through it too. The hub is given plain pointers to views that views_ owns, so
 * destroyViews, which the destructor also runs, takes a view out of the hub before freeing it.
 */
#include "frame/mode_controller.h"

#include "document/settings.h"
#include "toolkit/prompt_service.h"

namespace shell {

ModeController::ModeController(ViewFactory& factory, ModeHost& host, toolkit::ViewHintHub& hub, Settings& settings,
                               toolkit::PromptService& prompt)
    : factory_(factory), host_(host), hub_(hub), settings_(settings), prompt_(prompt) {}

ModeController::~ModeController() { destroyViews(); }

ModeView* ModeController::view(int mode) const {
  if (mode < MODE_CARD_ENTRY || mode > MODE_WEB) return nullptr;
  return views_[mode].get();
}

ModeView* ModeController::makeView(int mode) {
  if (mode < MODE_CARD_ENTRY || mode > MODE_WEB) return nullptr;
  if (!views_[mode]) {
    std::unique_ptr<ModeView> made = factory_.createView(mode);
    if (!made) return nullptr;
    hub_.add(made.get());
    views_[mode] = std::move(made);
    fresh_[mode] = true;
  }
  return views_[mode].get();
}

bool ModeController::switchMode(int mode) {
  if (mode < MODE_CARD_ENTRY || mode > MODE_WEB) return false;
  ModeView* existing = views_[mode].get();
  // A view made ahead by makeView exists but is not current, so it passes this test and is still
  // shown.
  if (existing && existing == current_) return false;

  if (!host_.registerOpen()) {
    if (!settings_.defFile.isEmpty() && settings_.saveMode != 0 && settings_.isSaveMode) {
      if (!host_.openRegister(settings_.defFile)) return false;
    } else {
      prompt_.message("Glebe не создан или не загружен.", toolkit::MessageKind::Information);
      return false;
    }
  }

  existing = makeView(mode);
  if (!existing) return false;

  ModeView* previous = current_;
  if (previous) previous->leaving();
  host_.showView(previous, existing);
  current_ = existing;
  if (fresh_[mode]) {
    // Cleared before the call, so that switching away and back from inside initialUpdate would not
    // run it a second time.
    fresh_[mode] = false;
    existing->initialUpdate();
  }

  if (mode != MODE_WEB) settings_.saveMode = mode;
  host_.modeSwitched(existing);
  return true;
}

bool ModeController::returnToView(int mode) {
  for (int m : {MODE_TABLES, MODE_REPORTS, MODE_CARD_INFO}) {
    if (m == mode && views_[m]) return switchMode(m);
  }
  return false;
}

void ModeController::destroyViews() {
  current_ = nullptr;
  for (auto& v : views_) {
    if (v) hub_.remove(v.get());
    v.reset();
  }
  fresh_ = {};
}

}  // namespace shell
