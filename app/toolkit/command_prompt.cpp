#include "toolkit/command_prompt.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>

namespace toolkit {

namespace {

// While a question of a command is open: a stop key closes it (through its
// escape button, as the Escape key would) and stops the command.
class StopKeysCloseTheQuestion final : public QObject {
 public:
  explicit StopKeysCloseTheQuestion(ProgressController& progress) : progress_(progress) {
    if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
  }
  ~StopKeysCloseTheQuestion() override {
    if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
  }
  bool stopped() const { return stopped_; }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::KeyPress || !IsAbortKey(*static_cast<QKeyEvent*>(e))) return false;
    progress_.requestAbort();
    if (!progress_.stopPending()) return true;  // a phase that may not be stopped: the key waits
    stopped_ = true;
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      if (QAbstractButton* escape = box->escapeButton())
        escape->click();
      else
        box->reject();
    }
    return true;
  }

 private:
  ProgressController& progress_;
  bool stopped_ = false;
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
