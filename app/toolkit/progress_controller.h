// ProgressController: progress and abort of long operations that run
// synchronously on the UI thread.
//
// A long operation calls setRange() once and step() once per step. The
// position is kept here; the view is updated and the event loop pumped when
// the pump interval (50 ms) has passed since the last pump. Every step reads
// a coarse clock (a few nanoseconds), so that fine steps (a million in a
// second) cost little more than the counting and coarse steps (a few in ten
// seconds) are never passed over. While events are pumped, an application-wide filter
// swallows user input (keys, mouse, wheel, shortcuts, drops, close requests):
// only painting and timers run. Ctrl+Break and Ctrl+Pause among the swallowed
// keys (IsAbortKey) set the abort flag; while a server operation is marked
// abortable the data server's event sink sees serverAbortRequested() after
// the step and calls AbortProcess (the server then ends the operation with
// its "aborted" result).
//
// A key belongs to the user's command during which it was pressed, from its
// start to its end; the rules it follows across the command's phases are
// those of CommandStop (command_stop.h), which this controller holds for the
// command running. A command is what runs inside the outermost BusyScope.
// On an X display (watchWindowSystem) the owner of a key is told by the X server's
// time of its press, whatever window of the program received it or none: a
// command starts at the last press the program received before it (the
// click or the key that answered its last question), and a stop key pressed
// since counts for it, also one read before the command's first step, while
// dialogs closed and the focus moved (WindowSystemKeys). The keyboard is
// watched so only while a command runs: from its first action (a
// CommandKeysScope around it, before its dialogs) or its first BusyScope to
// its end.
// hide() inside a command reads the input not yet read (the abort keys
// count); only the end of the command swallows what is left, abort keys
// with it, so that the next command never takes a key pressed before it
// began. Outside any command (a range set with no BusyScope around it)
// setRange() clears the stop and hide() swallows the input left.
//
// Re-entry: a timer or a paint handler that runs during a pump must not start
// work of its own; busy() tells it that a long operation is running.
//
// Single-threaded: UI thread only.
#pragma once

#include <QEventLoop>
#include <QObject>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "toolkit/command_stop.h"
#include "toolkit/native_abort_keys.h"

class QKeyEvent;

namespace toolkit {

// Where the controller shows the position (the status-bar progress bar).
class ProgressView {
 public:
  virtual ~ProgressView() = default;
  virtual void showProgressBar(int low, int high) = 0;
  virtual void setProgressBarValue(int value) = 0;
  virtual void hideProgressBar() = 0;
  // How far the operation running is in its own units, at every pump: `done`
  // of `all` steps of its range (also where the bar shows a part of the
  // whole command), or of the units its phase counts in (setCount). `all`
  // below 0: no count (the steps of the range mean nothing to the user).
  virtual void setProgressCount(qint64 /*done*/, qint64 /*all*/) {}
};

class ProgressController : public QObject {
  Q_OBJECT
 public:
  explicit ProgressController(QObject* parent = nullptr);
  ~ProgressController() override;

  void setView(ProgressView* view) { view_ = view; }

  // Starts a range (a full int range); the position goes to low and the
  // next step pumps events at once. Outside a command the abort flag is
  // cleared; inside one it is kept (see above). `counted`: the range's steps
  // are the user's units, shown as a count; else the view is given no count
  // until setCount.
  void setRange(int low, int high, bool counted = true);
  // The count the view is given from here on, until the next range: `done`
  // of `all` in units of the user's (a phase of a range without units that
  // counts what it does, the pages given to a printer); `all` below 0: none.
  void setCount(qint64 done, qint64 all);
  // One step: the position goes one higher (never past high); events are
  // pumped when the pump interval has passed since the last pump.
  void step();
  // The position goes to `position` (kept within the range); events are
  // pumped as by step(). For an operation made of parts whose own steps are
  // shown as a share of one step of the whole.
  void moveTo(int position);
  // Pumps events now (with input swallowed and the abort keys watched).
  void pump();
  // Hides the view's progress. Inside a command the input not yet read is
  // read (the abort keys count for the command); outside one it is
  // swallowed (see above).
  void hide();
  // Reads the input that came while the operation ran, as a pump does (the
  // abort keys count for the operation); answers aborted(). For the end of
  // an operation whose result the abort keys may still undo.
  bool settle();
  // Swallows the input that came and was not yet read; abort keys among it
  // do not count (the operation they were pressed in has ended).
  void dropPendingInput();
  // Reads the input that came, also what the window system holds but has
  // not yet handed over (the abort keys count, as in a pump); answers
  // stopPending(). For the moment before something (a question) would take
  // the input of its own.
  bool readInput();
  // Waits for something that comes asynchronously (the page of the HTML
  // view): events are pumped with user input swallowed and the abort keys
  // watched until done() answers true, the view showing position() (when
  // given) at most once per pump interval. False when the user stopped the
  // wait first; inside a NoAbortCheckScope the wait is not stopped, and a
  // key read meanwhile waits for the end of that scope (also when an
  // earlier phase's stop is still set).
  bool waitFor(const std::function<bool()>& done, const std::function<int()>& position = {});

  // The progress of work that goes on while the window answers (a page
  // being laid out): the view shows `position` of 0..high, without events
  // pumped and without the range, the position or the abort flag of the
  // long operations touched. Nothing is shown while a long operation runs
  // (busy(), or events being pumped); the bar comes back with the next
  // position after it. hideBackgroundProgress() hides only a bar it showed.
  void showBackgroundProgress(int position, int high);
  void hideBackgroundProgress();

  int position() const { return position_; }
  int low() const { return low_; }
  int high() const { return high_; }

  // One bar for a command made of phases (see BarPart): while a part is
  // set, each range is shown within that part of the bar, given as shares
  // of the whole (0 <= from <= to <= 1), on a bar of kBarPlaces places that
  // never moves back; hide() then leaves the bar up (the input is read as
  // usual). clearBarPart() ends it and takes the bar away.
  static constexpr int kBarPlaces = 10000;
  // The place of `share` of a range shown in the part from..to of such a
  // bar.
  static int PlaceInPart(double from, double to, double share) {
    return static_cast<int>(std::lround((from + (to - from) * share) * kBarPlaces));
  }
  void setBarPart(double from, double to);
  // The next part: `share` of what is left of the bar after the place
  // shown (a phase whose length is not known beside the others').
  void setNextBarPart(double share);
  void clearBarPart();
  // The share of the whole bar shown while a part is set (0 before the
  // first place shown).
  double shownShare() const { return partShown_ < 0 ? 0.0 : static_cast<double>(partShown_) / kBarPlaces; }

  // Whether the abort keys were pressed; answering true tells the caller
  // of the stop (see above).
  bool aborted() const { return stop_.take(); }
  // Whether a stop is set that a phase may act on, without telling anyone
  // of it (the next phase of the command still finds it; see aborted()).
  bool stopPending() const { return stop_.pending(); }
  // Sets the abort flag as the abort keys do (a Cancel button, tests).
  void requestAbort();
  // An abort key pressed at the X server's time `time` (0: a key without
  // one, taken as pressed now), from whichever filter read it first: it
  // counts once, for the command during which it was pressed (see above).
  // True when it counted now.
  bool abortKeyAt(unsigned long time);
  // On an X display: the keys are followed as the server sees them from
  // here on, the keyboard watched while a command runs (see above);
  // nothing elsewhere.
  void watchWindowSystem();
  // Whether the keyboard is watched now (tests).
  bool keyboardWatched() const { return windowSystem_ && windowSystem_->watching(); }
  // Called when a stop key counts for the command running (a question of
  // the command closes itself on it); empty: none.
  std::function<void()> stopKeyListener;

  bool noAbortCheck() const { return stop_.noStop(); }
  // A server operation that may be stopped is running.
  bool serverAbortable() const { return stop_.serverAbortable(); }
  // The abort keys were pressed while a server operation may be stopped:
  // the operation's event sink then calls the server's AbortProcess.
  bool serverAbortRequested() const { return stop_.serverRequested(); }
  bool busy() const { return busyDepth_ > 0; }
  // The commands begun so far (outermost BusyScopes): tells one command
  // from the next.
  int commandCount() const { return commandCount_; }

  // The pump interval in milliseconds (50 by default; 0 pumps every step).
  void setPumpInterval(int ms) { pumpInterval_ = ms; }
  // Tests: called at every step() and moveTo() before anything else, and at
  // every wake of waitFor() (a test counts the steps of a command, then
  // stops it at each of them with requestAbort()).
  std::function<void()> stepObserver;
  int pumpCount() const { return pumpCount_; }

 private:
  friend class NoAbortCheckScope;
  friend class ServerAbortableScope;
  friend class BusyScope;
  friend class CommandKeysScope;
  class InputFilter;

  // A command's scopes that watch the keyboard: the first begins the watch,
  // the last ends it.
  void beginKeyWatch();
  void endKeyWatch();

  void onAbortKey();
  void beginBusy();
  void pumpWhenDue();
  // Processes events with user input swallowed; abort keys count when
  // `abortKeysCount`.
  void processFiltered(QEventLoop::ProcessEventsFlags flags, bool abortKeysCount);
  // Runs `process` with user input swallowed (see processFiltered).
  void withFilter(bool abortKeysCount, const std::function<void()>& process);
  void endBusy();
  // The position to the view: as it is, or within the bar part.
  void showPosition();

  ProgressView* view_ = nullptr;
  int low_ = 0;
  int high_ = 0;
  int position_ = 0;
  // The count given to the view in place of the position's (setCount).
  bool countSet_ = false;
  qint64 countDone_ = 0, countAll_ = -1;
  // The user's stop of the command (its rules: command_stop.h); telling a
  // caller of it changes it, also through a const controller.
  mutable CommandStop stop_;
  // A range was set outside a command and not hidden since: an operation
  // without a BusyScope runs, and a command started inside it keeps its
  // abort flag.
  bool looseRange_ = false;
  int busyDepth_ = 0;
  int commandCount_ = 0;
  int pumpInterval_ = 50;
  int pumpCount_ = 0;
  bool pumping_ = false;
  bool backgroundShown_ = false;
  bool filterInstalled_ = false;
  // The bar part (setBarPart) and the place shown in it (-1: none yet).
  bool partSet_ = false;
  double partFrom_ = 0, partTo_ = 1;
  int partShown_ = -1;
  // Coarse monotonic milliseconds of the last pump; -1: pump at the next step.
  qint64 lastPump_ = -1;
  InputFilter* filter_;
  // The server's keys (on an X display), the server time the command
  // running started at (0: unknown), the stop keys read while no command
  // ran (their server times and when they were read), and the server times
  // of the last keys counted (one press reaches several filters).
  std::unique_ptr<WindowSystemKeys> windowSystem_;
  int keyWatchDepth_ = 0;
  unsigned long commandStart_ = 0;
  // The X server's time of the last stop key counted (0: none, or one
  // without a time).
  unsigned long stopKeyTime_ = 0;
  // That of a stop key an operation ended inside the user's command left
  // untold, for the command's next operation.
  std::optional<unsigned long> untoldKey_;
  struct LooseKey {
    unsigned long time;
    qint64 readAt;
  };
  std::vector<LooseKey> looseKeys_;
  std::vector<unsigned long> countedTimes_;
  // The input left at a command's end is being swallowed.
  bool dropping_ = false;
};

// While alive, the abort keys do not stop anything (input is still
// swallowed); one pressed meanwhile inside a command sets the abort flag when
// the scope ends, for the command's next phase that may be stopped.
// Restores the previous state on every exit.
class NoAbortCheckScope {
 public:
  explicit NoAbortCheckScope(ProgressController& c) : c_(c), previous_(c.stop_.beginNoStop()) {}
  // A key pressed meanwhile counts from here on.
  ~NoAbortCheckScope() { c_.stop_.endNoStop(previous_); }
  NoAbortCheckScope(const NoAbortCheckScope&) = delete;
  NoAbortCheckScope& operator=(const NoAbortCheckScope&) = delete;

 private:
  ProgressController& c_;
  bool previous_;
};

// Marks a server operation as one the user may stop: while alive,
// serverAbortRequested() answers the abort keys, and they also call abortHook
// when one is given (the sink of the data server's events calls AbortProcess
// itself); a key of the command read before the scope began calls it at
// once. Restores the previous state on every exit.
class ServerAbortableScope {
 public:
  explicit ServerAbortableScope(ProgressController& c, std::function<void()> abortHook = {})
      : c_(c), previous_(c.stop_.beginServerAbortable(std::move(abortHook))) {}
  ~ServerAbortableScope() { c_.stop_.endServerAbortable(std::move(previous_)); }
  ServerAbortableScope(const ServerAbortableScope&) = delete;
  ServerAbortableScope& operator=(const ServerAbortableScope&) = delete;

 private:
  ProgressController& c_;
  CommandStop::ServerState previous_;
};

// The phases of a command on one bar: the part of the bar the ranges set
// while alive are shown in (ProgressController::setBarPart), moved on to
// the next phase's part with move(); on every exit the bar part ends.
class BarPart {
 public:
  BarPart(ProgressController& c, double from, double to) : c_(c) { c_.setBarPart(from, to); }
  ~BarPart() { c_.clearBarPart(); }
  void move(double from, double to) { c_.setBarPart(from, to); }
  BarPart(const BarPart&) = delete;
  BarPart& operator=(const BarPart&) = delete;

 private:
  ProgressController& c_;
};

// Marks a long operation as running (busy()), on every exit undone. The
// outermost scope is the user's command: its start clears the abort flag.
class BusyScope {
 public:
  explicit BusyScope(ProgressController& c) : c_(c) { c_.beginBusy(); }
  // The outermost scope swallows the input left from its command.
  ~BusyScope() { c_.endBusy(); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  ProgressController& c_;
};

// A user's command from its first action (the menu item or the key that
// started it, before its dialogs): its stop keys are watched meanwhile on an
// X display, wherever the focus passes among this program's windows.
class CommandKeysScope {
 public:
  explicit CommandKeysScope(ProgressController& c) : c_(c) { c_.beginKeyWatch(); }
  ~CommandKeysScope() { c_.endKeyWatch(); }
  CommandKeysScope(const CommandKeysScope&) = delete;
  CommandKeysScope& operator=(const CommandKeysScope&) = delete;

 private:
  ProgressController& c_;
};

// Whether a key press is one of the abort keys (Ctrl+Break, Ctrl+Pause), by
// its Qt key or by the key symbol the window system sent (`nativeKey`, what
// QKeyEvent::nativeVirtualKey() holds; 0 when there is none). With the
// standard X keyboard map Ctrl+Pause arrives as the symbol Break, for which
// Qt has no key: such a press is recognised by its symbol alone.
bool IsAbortKey(int key, Qt::KeyboardModifiers modifiers, quint32 nativeKey = 0);
bool IsAbortKey(const QKeyEvent& event);

}  // namespace toolkit
