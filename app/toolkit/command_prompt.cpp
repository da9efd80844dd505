#include "toolkit/command_prompt.h"

#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>

#include "toolkit/native_abort_keys.h"

namespace toolkit {

namespace {

// While a question of a command is open: a stop key closes it (through its
// escape button, as the Escape key would) and stops the command.
//
// A key that the window system hands over while the box is on its way to
// the screen is addressed to the command's window, which the box already
// blocks: Qt gives such a key to no one. On X11 the keys are therefore
// also taken as the server sends them (native_abort_keys.h), and a box not
// yet shown is closed as soon as it is.
class StopKeysCloseTheQuestion final : public QObject, public QAbstractNativeEventFilter {
 public:
  explicit StopKeysCloseTheQuestion(ProgressController& progress)
      : progress_(progress), codes_(AbortKeyCodes()), previousListener_(std::move(progress.stopKeyListener)) {
    // A stop key counted for the command, by whichever filter read it (the
    // server's watch of the keys too, whatever window they went to).
    progress_.stopKeyListener = [this] { stopKey(); };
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
    progress_.stopKeyListener = std::move(previousListener_);
  }
  bool stopped() const { return stopped_; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    unsigned long time = 0;
    if (!IsNativeAbortKeyPress(eventType, message, codes_, &time)) return false;
    // Taken by the command (never passed on); it counts once.
    progress_.abortKeyAt(time);
    return true;
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (closing_ && (e->type() == QEvent::Show || e->type() == QEvent::WindowActivate)) {
      // The box the stop came for is on the screen now.
      QTimer::singleShot(0, this, [this] { closeBox(); });
      return false;
    }
    if (e->type() != QEvent::KeyPress || !IsAbortKey(*static_cast<QKeyEvent*>(e))) return false;
    progress_.abortKeyAt(static_cast<QKeyEvent*>(e)->timestamp());
    return true;
  }

 private:
  // A stop key counted for the command closes the question.
  void stopKey() {
    if (!progress_.stopPending()) return;  // a phase that may not be stopped: the key waits
    stopped_ = true;
    closeBox();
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
  std::function<void()> previousListener_;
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
