#include "toolkit/progress_controller.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QTimer>
#include <cstdint>
#include <ctime>
#include <optional>
#include <set>

#include "toolkit/native_abort_keys.h"

namespace toolkit {

namespace {

// The X key symbols of the Pause key: Pause itself, and Break, which the
// standard keyboard map gives the same key with Control held. Qt has no key
// for Break: such a press comes with key 0.
constexpr quint32 kKeysymPause = 0xff13;
constexpr quint32 kKeysymBreak = 0xff6b;

// Milliseconds of a monotonic clock that is cheap to read (the coarse clock
// is read from memory the kernel shares, without a system call; its grain,
// a few milliseconds, is far below the pump interval).
qint64 CoarseMilliseconds() {
#ifdef CLOCK_MONOTONIC_COARSE
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<qint64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
#else
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<qint64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
#endif
}

}  // namespace

bool IsAbortKey(int key, Qt::KeyboardModifiers modifiers, quint32 nativeKey) {
  if (!(modifiers & Qt::ControlModifier)) return false;
  // Key_Cancel is what some layouts send for the Break key itself.
  if (key == Qt::Key_Pause || key == Qt::Key_Cancel) return true;
  return nativeKey == kKeysymPause || nativeKey == kKeysymBreak;
}

bool IsAbortKey(const QKeyEvent& event) { return IsAbortKey(event.key(), event.modifiers(), event.nativeVirtualKey()); }

// Swallows user input while the controller pumps events; reports the abort
// keys to the controller. On X11 an abort key is also taken as the server
// sends it (native_abort_keys.h): Qt gives a key to no one while the focus
// passes between windows (a question box just closed) or when it is
// addressed to a window that a modal box blocks. The same press reaching a
// window afterwards is not counted twice.
class ProgressController::InputFilter : public QObject, public QAbstractNativeEventFilter {
 public:
  explicit InputFilter(ProgressController* owner) : owner_(owner) {}

  // Whether the abort keys among the swallowed input count.
  bool abortKeysCount = true;

  void install(QCoreApplication* app) {
    app->installEventFilter(this);
    if (!codes_) codes_ = AbortKeyCodes();
    if (!codes_->empty()) app->installNativeEventFilter(this);
  }
  void remove(QCoreApplication* app) {
    app->removeEventFilter(this);
    if (codes_ && !codes_->empty()) app->removeNativeEventFilter(this);
  }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    unsigned long time = 0;
    if (!codes_ || !IsNativeAbortKeyPress(eventType, message, *codes_, &time)) return false;
    if (abortKeysCount) owner_->abortKeyAt(time);
    // Qt goes on with it: swallowed below where it reaches a window.
    return false;
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::KeyPress: {
        // A press read above as the server sent it has the same time and
        // counts once.
        const auto* key = static_cast<QKeyEvent*>(e);
        if (abortKeysCount && IsAbortKey(*key)) owner_->abortKeyAt(key->timestamp());
        return true;
      }
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::Shortcut:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::Wheel:
      case QEvent::ContextMenu:
      case QEvent::DragEnter:
      case QEvent::DragMove:
      case QEvent::Drop:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::TabletPress:
      case QEvent::TabletMove:
      case QEvent::TabletRelease:
      case QEvent::Close:
        return true;
      default:
        return false;
    }
  }

 private:
  ProgressController* owner_;
  // The server's key codes of the abort keys, read at the first pump.
  std::optional<std::set<std::uint8_t>> codes_;
};

ProgressController::ProgressController(QObject* parent) : QObject(parent), filter_(new InputFilter(this)) {}

ProgressController::~ProgressController() { delete filter_; }

void ProgressController::setRange(int low, int high, bool counted) {
  low_ = low;
  high_ = high < low ? low : high;
  position_ = low_;
  countSet_ = !counted;
  countDone_ = 0;
  countAll_ = -1;
  if (!busy()) looseRange_ = true;
  stop_.phaseBegins(busy());
  lastPump_ = -1;
  backgroundShown_ = false;  // the bar is this operation's
  if (view_ && !partSet_) {
    view_->showProgressBar(low_, high_);
    view_->setProgressBarValue(position_);
  }
  if (partSet_) showPosition();
}

void ProgressController::setCount(qint64 done, qint64 all) {
  countSet_ = true;
  countDone_ = done;
  countAll_ = all;
}

void ProgressController::setBarPart(double from, double to) {
  from = std::clamp(from, 0.0, 1.0);
  partFrom_ = from;
  partTo_ = std::clamp(to, from, 1.0);
  partSet_ = true;
}

void ProgressController::setNextBarPart(double share) {
  const double from = shownShare();
  setBarPart(from, from + share * (1.0 - from));
}

void ProgressController::clearBarPart() {
  if (!partSet_) return;
  partSet_ = false;
  // The bar kept up by the part goes with it (a phase that ended early has
  // already asked for it to go).
  if (partShown_ >= 0 && view_) view_->hideProgressBar();
  partShown_ = -1;
}

void ProgressController::showPosition() {
  if (!view_) return;
  if (countSet_)
    view_->setProgressCount(countDone_, countAll_);
  else
    view_->setProgressCount(position_ - low_, high_ - low_);
  if (!partSet_) {
    view_->setProgressBarValue(position_);
    return;
  }
  const double share = high_ > low_ ? static_cast<double>(position_ - low_) / (high_ - low_) : 0.0;
  const int place = PlaceInPart(partFrom_, partTo_, share);
  if (partShown_ < 0) {
    view_->showProgressBar(0, kBarPlaces);
    partShown_ = 0;
    view_->setProgressBarValue(0);
  }
  // Never back: a phase that starts below the place shown moves the bar
  // once it passes it. The view hears of every pump all the same.
  partShown_ = std::max(partShown_, place);
  view_->setProgressBarValue(partShown_);
}

void ProgressController::step() {
  if (stepObserver) stepObserver();
  if (position_ < high_) ++position_;
  pumpWhenDue();
}

void ProgressController::moveTo(int position) {
  if (stepObserver) stepObserver();
  position_ = position < low_ ? low_ : (position > high_ ? high_ : position);
  pumpWhenDue();
}

void ProgressController::pumpWhenDue() {
  if (lastPump_ >= 0 && pumpInterval_ > 0 && CoarseMilliseconds() - lastPump_ < pumpInterval_) return;
  pump();
}

void ProgressController::processFiltered(QEventLoop::ProcessEventsFlags flags, bool abortKeysCount) {
  withFilter(abortKeysCount, [flags] { QCoreApplication::processEvents(flags); });
}

void ProgressController::withFilter(bool abortKeysCount, const std::function<void()>& process) {
  auto* app = QCoreApplication::instance();
  if (!app) return;
  const bool previousCount = filter_->abortKeysCount;
  filter_->abortKeysCount = abortKeysCount;
  const bool outermost = !filterInstalled_;
  if (outermost) {
    filter_->install(app);
    filterInstalled_ = true;
  }
  process();
  if (outermost) {
    filter_->remove(app);
    filterInstalled_ = false;
  }
  filter_->abortKeysCount = previousCount;
}

void ProgressController::pump() {
  if (pumping_) return;  // a handler that steps during a pump
  pumping_ = true;
  ++pumpCount_;
  showPosition();
  processFiltered(QEventLoop::AllEvents, true);
  lastPump_ = CoarseMilliseconds();
  pumping_ = false;
}

bool ProgressController::settle() {
  pump();
  return stop_.pending();
}

bool ProgressController::readInput() {
  if (pumping_) return stop_.pending();
  pumping_ = true;
  withFilter(true, [] {
    // Keys the window system holds but has not yet handed over come in
    // first (the sync processes events itself: under the filter too).
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) QGuiApplication::sync();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  });
  pumping_ = false;
  return stop_.pending();
}

void ProgressController::dropPendingInput() {
  if (pumping_) return;
  pumping_ = true;
  dropping_ = true;
  // A timer that runs meanwhile must still see a long operation.
  ++busyDepth_;
  processFiltered(QEventLoop::AllEvents, false);
  --busyDepth_;
  dropping_ = false;
  pumping_ = false;
}

namespace {
// How long a stop key read while no command runs may wait for the command
// it was pressed in (one started by the click or key before it, whose first
// step comes after the dialogs have closed).
constexpr qint64 kLooseKeyWait = 3000;
}  // namespace

void ProgressController::beginBusy() {
  // A command started by an operation that runs without a scope of its own
  // belongs to that operation, and so does a key pressed in it.
  if (busyDepth_++ == 0) {
    // Inside the user's command (CommandKeysScope) an operation before this
    // one may have read a stop key it never asked about: the key stands for
    // this one, as any key pressed since the last input.
    const std::optional<unsigned long> untold =
        keyWatchDepth_ > 0 ? std::exchange(untoldKey_, std::nullopt) : std::nullopt;
    beginKeyWatch();
    ++commandCount_;
    stop_.begin(looseRange_);
    // The command started with the last input the program received; a stop
    // key pressed since, but read before this moment, is its own.
    commandStart_ = windowSystem_ ? windowSystem_->lastInput() : 0;
    const qint64 now = CoarseMilliseconds();
    for (const LooseKey& key : looseKeys_)
      if (commandStart_ != 0 && !ServerTimeAfter(commandStart_, key.time) && now - key.readAt < kLooseKeyWait)
        onAbortKey();
    if (untold && (*untold == 0 || commandStart_ == 0 || !ServerTimeAfter(commandStart_, *untold))) onAbortKey();
    looseKeys_.clear();
  }
}

bool ProgressController::abortKeyAt(unsigned long time) {
  // The end of a command swallows the input left.
  if (dropping_) return false;
  if (time != 0) {
    if (std::find(countedTimes_.begin(), countedTimes_.end(), time) != countedTimes_.end()) return false;
    countedTimes_.push_back(time);
    if (countedTimes_.size() > 16) countedTimes_.erase(countedTimes_.begin());
  }
  if (!busy()) {
    // No operation for it now: it may belong to a command that starts next.
    if (time != 0 && !looseRange_) {
      looseKeys_.push_back({time, CoarseMilliseconds()});
      if (looseKeys_.size() > 16) looseKeys_.erase(looseKeys_.begin());
    }
    stopKeyTime_ = time;
    onAbortKey();
    return true;
  }
  // Pressed before the command started: no key of its. (One the X server
  // stamped with the same millisecond as the press that started the command
  // came after it in the server's order: the start is never a stop key.)
  if (time != 0 && commandStart_ != 0 && ServerTimeAfter(commandStart_, time)) return false;
  stopKeyTime_ = time;
  onAbortKey();
  if (stopKeyListener) stopKeyListener();
  return true;
}

void ProgressController::watchWindowSystem() {
  if (windowSystem_) return;
  windowSystem_ = std::make_unique<WindowSystemKeys>([this](unsigned long time) { abortKeyAt(time); });
  if (!windowSystem_->start()) {
    windowSystem_.reset();
    return;
  }
  // Watched at once when a command runs already.
  if (keyWatchDepth_ > 0) windowSystem_->setWatching(true);
}

void ProgressController::endBusy() {
  if (busyDepth_ == 1) {
    // The end of the user's command swallows the input left; an operation
    // that ends inside it (its command goes on, CommandKeysScope) leaves a
    // stop key pressed meanwhile to the command's next operation.
    if (keyWatchDepth_ <= 1) dropPendingInput();
    untoldKey_ = keyWatchDepth_ > 1 && stop_.untold() ? std::optional(stopKeyTime_) : std::nullopt;
    stop_.end();
    endKeyWatch();
  }
  --busyDepth_;
}

void ProgressController::beginKeyWatch() {
  if (keyWatchDepth_++ == 0 && windowSystem_) windowSystem_->setWatching(true);
}

void ProgressController::endKeyWatch() {
  if (--keyWatchDepth_ > 0) return;
  untoldKey_.reset();
  if (windowSystem_) windowSystem_->setWatching(false);
}

bool ProgressController::waitFor(const std::function<bool()>& done, const std::function<int()>& position) {
  if (!QCoreApplication::instance() || done()) return true;
  // The timer wakes the wait so that the position is shown while nothing
  // else happens.
  QTimer wake;
  wake.start(pumpInterval_ > 0 ? pumpInterval_ : 50);
  const bool nested = pumping_;
  pumping_ = true;
  // A wait in a phase that may not be stopped ends only when done (a key
  // read meanwhile waits for the next phase that may).
  while (!done() && !(stop_.pending() && !stop_.noStop())) {
    processFiltered(QEventLoop::WaitForMoreEvents, true);
    ++pumpCount_;
    if (stepObserver) stepObserver();
    if (position) {
      const int p = position();
      position_ = p < low_ ? low_ : (p > high_ ? high_ : p);
      showPosition();
    }
  }
  pumping_ = nested;
  lastPump_ = CoarseMilliseconds();
  return done();
}

void ProgressController::showBackgroundProgress(int position, int high) {
  if (!view_) return;
  if (busy() || pumping_) {
    // The bar is the long operation's now; it hides the bar when it ends.
    backgroundShown_ = false;
    return;
  }
  if (!backgroundShown_) {
    view_->showProgressBar(0, high);
    backgroundShown_ = true;
  }
  view_->setProgressBarValue(position);
}

void ProgressController::hideBackgroundProgress() {
  if (!backgroundShown_) return;
  backgroundShown_ = false;
  if (view_ && !busy() && !pumping_) view_->hideProgressBar();
}

void ProgressController::hide() {
  if (view_ && !partSet_) view_->hideProgressBar();
  looseRange_ = false;
  if (!busy()) {
    dropPendingInput();
    return;
  }
  // The command goes on: a key pressed since the last step is its own.
  if (pumping_) return;
  pumping_ = true;
  processFiltered(QEventLoop::AllEvents, true);
  pumping_ = false;
}

void ProgressController::requestAbort() { onAbortKey(); }

void ProgressController::onAbortKey() { stop_.keyPressed(busy()); }

}  // namespace toolkit
