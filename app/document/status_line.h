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
  // The bar's own text (empty: none).
  virtual void setProgressBarText(const QString& /*text*/) {}
  // The width of the bar's fill in pixels.
  virtual int progressBarPixels() const { return 100; }
};

// The line shows the controller's bar so that it tells what is being done:
// - Under one status text within a command the bar never moves back: a
//   range that begins anew under the text of a bar not yet full goes on
//   from the place the bar has reached to its end (a phase that restarts
//   the bar shows its own text; a bar that was full may begin anew, its
//   part done). So does the bar of what the command leaves going on in
//   the background as it ends (a page loading in the view), under its
//   text, shown within kFollowMs of the command's bar.
// - Where the bar stands on one pixel for over a second, it shows how far
//   the operation is in its own text, "120 000 из 966 563", until its range
//   ends.
// - Once the stop is told (tellStopped), what the command still does runs
//   without a bar.
class StatusLine final : public ProgressTarget, private toolkit::ProgressView {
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
  // Tells the user's stop at once ("Процесс прерван пользователем", or
  // `text` where the stop left more than nothing changed) and keeps it on
  // the line while the command goes on with what a stop leaves to do
  // (clean-ups, recounts): their statuses move and hide the bar but do not
  // replace the text. The bar and its count are gone before the text is
  // shown, and one pump then paints both. The first status shown after the
  // command has ended (outside any long operation, or in the next command)
  // replaces it again.
  void tellStopped(const QString& text = {});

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

  // How long the bar may stand on one pixel before it shows its count.
  static constexpr qint64 kPixelWait = 1000;
  // How soon after a command's bar a background bar goes on from it.
  static constexpr qint64 kFollowMs = 1000;
  // The monotonic milliseconds the bar's moves are timed by (tests set
  // their own).
  std::function<qint64()> clock;

  // "120 000 из 966 563".
  static QString CountText(qint64 done, qint64 all);

 private:
  // ProgressView: the controller's bar, shown as described above.
  void showProgressBar(int low, int high) override;
  void setProgressBarValue(int value) override;
  void hideProgressBar() override;
  void setProgressCount(qint64 done, qint64 all) override;

  void setText(const QString& text);
  void setPane(bool visible);
  // A stop told in the command running: no bar.
  bool stopHeld() const;
  void showCount(const QString& text);

  toolkit::ProgressController& progress_;
  StatusView& view_;
  bool created_ = false;
  QString text_;
  bool paneVisible_ = true;
  bool stopHeld_ = false;
  int stopCommand_ = 0;  // the command whose stop is held

  // The controller's range and the view's (they differ where a range goes
  // on from the place reached), the place the view shows and whether the
  // bar is on the screen.
  int low_ = 0, high_ = 0;
  int viewLow_ = 0, viewHigh_ = 0, viewValue_ = 0;
  bool barVisible_ = false;
  qint64 hiddenAt_ = 0;  // when the bar was last hidden
  // The range shown maps onto [segmentFrom_, viewHigh_] of the view's.
  bool mapped_ = false;
  int segmentFrom_ = 0;
  // The text and the command the bar began under (-1: no bar yet).
  QString barText_;
  int barCommand_ = -1;
  // The pixel the bar stands on, since when, and the count shown.
  int pixel_ = -1;
  qint64 pixelSince_ = 0;
  qint64 countAll_ = -1, countDone_ = -1;
  QString countText_;
};

}  // namespace shell
