// StatusLine: the progress and status operations of the main window, without
// widgets: SetProgressRange, StepProgress, ShowStatus and HideProgress.
//
// It drives a ProgressController (which owns the position, the abort flag and
// the pumping) and a StatusView (the text, the progress bar and the
// observation-period pane of the status bar). It is also the ProgressTarget
// of the data server's events when the status bar shows an operation.
#pragma once

#include <QString>
#include <functional>

#include "server_link/progress_target.h"
#include "toolkit/progress_controller.h"

namespace shell {

class StatusView : public toolkit::ProgressView {
 public:
  virtual void setStatusText(const QString& text) = 0;
  virtual void setPeriodPaneVisible(bool visible) = 0;
};

class StatusLine final : public ProgressTarget {
 public:
  StatusLine(toolkit::ProgressController& progress, StatusView& view);

  // Starts a range (full int) at low; clears the abort flag; tells the frame
  // (autosave timer stops).
  void setProgressRange(int low, int high);
  // One step; may pump events and see the abort keys.
  void stepProgress();
  // Shows a status code's text (text empty) or the given text.
  void showStatus(int code, const QString& text = {});
  // Hides the progress; tells the frame (autosave timer restarts in card
  // entry).
  void hideProgress();
  // Tells the user's stop at once ("Процесс прерван пользователем") and
  // keeps it on the line while the command goes on with what a stop leaves
  // to do (clean-ups, recounts): their statuses move and hide the bar but
  // do not replace the text. The first status shown after the command has
  // ended (outside any long operation, or in the next command) replaces it
  // again.
  void tellStopped();

  // What the line shows, to be put back after an operation that tells
  // nothing when it ends (its running text would otherwise stay).
  struct Shown {
    QString text;
    bool paneVisible = true;
  };
  Shown shown() const { return {text_, paneVisible_}; }
  void showAgain(const Shown& shown) {
    setPane(shown.paneVisible);
    setText(shown.text);
  }

  bool progressCreated() const { return created_; }
  QString text() const { return text_; }
  bool periodPaneVisible() const { return paneVisible_; }
  toolkit::ProgressController& progress() { return progress_; }

  // Hooks of the frame: a progress range starts, the progress is hidden.
  std::function<void()> onRangeStarted;
  std::function<void()> onProgressHidden;

  // ProgressTarget: the data server's events. The sink stops the server's
  // operation when the abort keys were pressed while it may be stopped.
  void ShowStatus(LONG processFlag) override { showStatus(processFlag); }
  void SetRange(LONG count) override { setProgressRange(0, count); }
  void Step() override { stepProgress(); }
  bool AbortRequested() override { return progress_.serverAbortRequested(); }

 private:
  void setText(const QString& text);
  void setPane(bool visible);

  toolkit::ProgressController& progress_;
  StatusView& view_;
  bool created_ = false;
  QString text_;
  bool paneVisible_ = true;
  bool stopHeld_ = false;
  int stopCommand_ = 0;  // the command whose stop is held
};

}  // namespace shell
