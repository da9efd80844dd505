#include "toolkit/progress_controller.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QTimer>

namespace toolkit {

bool IsAbortKey(int key, Qt::KeyboardModifiers modifiers) {
  // X11 reports Ctrl+Break as Ctrl+Pause on most keyboards; Key_Cancel is
  // what some layouts send for the Break key itself.
  if (!(modifiers & Qt::ControlModifier)) return false;
  return key == Qt::Key_Pause || key == Qt::Key_Cancel;
}

// Swallows user input while the controller pumps events; reports the abort
// keys to the controller.
class ProgressController::InputFilter : public QObject {
 public:
  explicit InputFilter(ProgressController* owner) : owner_(owner) {}

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::KeyPress: {
        auto* k = static_cast<QKeyEvent*>(e);
        if (IsAbortKey(k->key(), k->modifiers())) owner_->onAbortKey();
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
  if (view_) {
    view_->showProgressBar(low_, high_);
    view_->setProgressBarValue(position_);
  }
}

void ProgressController::step() {
  if (position_ < high_) ++position_;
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
