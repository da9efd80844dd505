// ModeController: which working mode is shown, and the switch between modes.
//
// The frame shows one view at a time: one of the seven mode views or the
// HTML view. Each view is made by the ViewFactory on the first switch to its
// mode, gets its initial update once, is registered with the view-hint hub,
// and lives as long as the controller. Switching only hides and shows.
//
// switchMode(mode):
//   1. the mode's view exists and is current: false;
//   2. no register open: with "IsSaveMode" set, "SaveMode" not 0 and a
//      "DefFile", the host opens that file (a failed open gives false);
//      otherwise "Glebe не создан или не загружен." and false;
//   3. the view is made when missing;
//   4. the current view is told it is being left (while it is still on
//      screen: what it stores on leaving shows its messages there); then it
//      (or the start view) is hidden, the new one shown and made current; a
//      view made in step 3 gets its initial update now;
//   5. "SaveMode" becomes the mode (not for the HTML view);
//   6. the host finishes the switch (layout, title, period pane, autosave
//      timer, period contexts);
//   7. true.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <array>
#include <memory>

#include "common/modes_hints_rights.h"
#include "toolkit/view_hints.h"

class QWidget;

namespace toolkit {
class PromptService;
}

namespace shell {

struct Settings;

// A view the frame shows in its central area.
class ModeView : public toolkit::ViewHintListener {
 public:
  ~ModeView() override = default;
  // The FrameMode of the view (MODE_WEB for the HTML view).
  virtual int mode() const = 0;
  // Called once, after the view was made and shown for the first time.
  virtual void initialUpdate() = 0;
  // The widget (null for views without one, in tests).
  virtual QWidget* widget() = 0;
  // Another mode is about to be shown: the view is still on screen.
  virtual void leaving() {}
  void onViewHint(toolkit::ViewHintListener*, unsigned) override {}
};

class ViewFactory {
 public:
  virtual ~ViewFactory() = default;
  virtual std::unique_ptr<ModeView> createView(int mode) = 0;
};

// What the switch asks of the frame and the document.
class ModeHost {
 public:
  virtual ~ModeHost() = default;
  virtual bool registerOpen() const = 0;
  // Opens path as the register (the document's load); true on success.
  virtual bool openRegister(const QString& path) = 0;
  // Hides previous (null: the start view) and shows next.
  virtual void showView(ModeView* previous, ModeView* next) = 0;
  // Steps after the switch: layout, title, period pane, autosave timer,
  // the period contexts in the form of the new view.
  virtual void modeSwitched(ModeView* current) = 0;
};

class ModeController {
 public:
  ModeController(ViewFactory& factory, ModeHost& host, toolkit::ViewHintHub& hub, Settings& settings,
                 toolkit::PromptService& prompt);
  ~ModeController();

  bool switchMode(int mode);

  // The current view, or null while the start view is shown.
  ModeView* current() const { return current_; }
  int currentMode() const { return current_ ? current_->mode() : MODE_NONE; }
  // The view of a mode if made, else null.
  ModeView* view(int mode) const;
  // The view of a mode, made without a switch to it when it is not made yet
  // (its first switch then updates it); null when it cannot be made.
  ModeView* makeView(int mode);

  // Goes back to the view that produced the HTML page: the table designer,
  // the reports view or the card information view, the first that exists and
  // has the given mode.
  bool returnToView(int mode);

  // Drops every view (the frame closes).
  void destroyViews();

 private:
  ViewFactory& factory_;
  ModeHost& host_;
  toolkit::ViewHintHub& hub_;
  Settings& settings_;
  toolkit::PromptService& prompt_;
  std::array<std::unique_ptr<ModeView>, MODE_WEB + 1> views_;
  // Made and not yet switched to: updated at its first switch.
  std::array<bool, MODE_WEB + 1> fresh_{};
  ModeView* current_ = nullptr;
};

}  // namespace shell
