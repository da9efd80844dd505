#include "toolkit/progress_controller.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QTimer>

namespace toolkit {

namespace {

// The X key symbols of the Pause key: Pause itself, and Break, which the
// standard keyboard map gives the same key with Control held. Qt has no key
// for Break: such a press comes with key 0.
constexpr quint32 kKeysymPause = 0xff13;
constexpr quint32 kKeysymBreak = 0xff6b;

}  // namespace

bool IsAbortKey(int key, Qt::KeyboardModifiers modifiers, quint32 nativeKey) {
  if (!(modifiers & Qt::ControlModifier)) return false;
  // Key_Cancel is what some layouts send for the Break key itself.
  if (key == Qt::Key_Pause || key == Qt::Key_Cancel) return true;
  return nativeKey == kKeysymPause || nativeKey == kKeysymBreak;
}

bool IsAbortKey(const QKeyEvent& event) { return IsAbortKey(event.key(), event.modifiers(), event.nativeVirtualKey()); }

// Swallows user input while the controller pumps events; reports the abort
// keys to the controller.
class ProgressController::InputFilter : public QObject {
 public:
  explicit InputFilter(ProgressController* owner) : owner_(owner) {}

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::KeyPress: {
        if (IsAbortKey(*static_cast<QKeyEvent*>(e))) owner_->onAbortKey();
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
};

ProgressController::ProgressController(QObject* parent) : QObject(parent), filter_(new InputFilter(this)) {}

ProgressController::~ProgressController() { delete filter_; }

void ProgressController::setRange(int low, int high) {
  low_ = low;
  high_ = high < low ? low : high;
  position_ = low_;
  abort_ = false;
  sincePump_.invalidate();
  untilClockCheck_ = 0;
  backgroundShown_ = false;  // the bar is this operation's
  if (view_) {
    view_->showProgressBar(low_, high_);
    view_->setProgressBarValue(position_);
  }
}

void ProgressController::step() {
  if (position_ < high_) ++position_;
  pumpWhenDue();
}

void ProgressController::moveTo(int position) {
  position_ = position < low_ ? low_ : (position > high_ ? high_ : position);
  pumpWhenDue();
}

void ProgressController::pumpWhenDue() {
  // Reading the clock costs more than the rest of a step: it is read on
  // every 32nd step only (a step of a long operation is far below 1 ms).
  if (--untilClockCheck_ > 0 && sincePump_.isValid()) return;
  untilClockCheck_ = pumpInterval_ > 0 ? 32 : 1;
  if (!sincePump_.isValid() || sincePump_.elapsed() >= pumpInterval_) pump();
}

void ProgressController::pump() {
  if (pumping_) return;  // a handler that steps during a pump
  pumping_ = true;
  ++pumpCount_;
  if (view_) view_->setProgressBarValue(position_);
  if (auto* app = QCoreApplication::instance()) {
    app->installEventFilter(filter_);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    app->removeEventFilter(filter_);
  }
  sincePump_.start();
  pumping_ = false;
}

bool ProgressController::waitFor(const std::function<bool()>& done, const std::function<int()>& position) {
  auto* app = QCoreApplication::instance();
  if (!app || done()) return true;
  // The timer wakes the wait so that the position is shown while nothing
  // else happens.
  QTimer wake;
  wake.start(pumpInterval_ > 0 ? pumpInterval_ : 50);
  const bool nested = pumping_;
  pumping_ = true;
  if (!nested) app->installEventFilter(filter_);
  while (!done() && !abort_) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    ++pumpCount_;
    if (position) {
      const int p = position();
      position_ = p < low_ ? low_ : (p > high_ ? high_ : p);
      if (view_) view_->setProgressBarValue(position_);
    }
  }
  if (!nested) app->removeEventFilter(filter_);
  pumping_ = nested;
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
  if (view_) view_->hideProgressBar();
}

void ProgressController::requestAbort() { onAbortKey(); }

void ProgressController::onAbortKey() {
  if (noAbortCheck_) return;
  abort_ = true;
  if (serverAbortable_ && serverAbort_) serverAbort_();
}

}  // namespace toolkit
