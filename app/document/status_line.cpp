#include "document/status_line.h"

#include "server_link/status_codes.h"

namespace shell {

StatusLine::StatusLine(toolkit::ProgressController& progress, StatusView& view) : progress_(progress), view_(view) {
  progress_.setView(&view_);
}

void StatusLine::setProgressRange(int low, int high) {
  created_ = true;
  progress_.setRange(low, high);
  if (onRangeStarted) onRangeStarted();
}

void StatusLine::stepProgress() {
  if (!created_) setProgressRange(0, 0);
  progress_.step();
}

void StatusLine::showStatus(int code, const QString& text) {
  if (!created_) {
    created_ = true;
    view_.showProgressBar(0, 100);
  }
  if (stopHeld_ && progress_.busy() && progress_.commandCount() == stopCommand_) {
    // The stop told stays; a status that ends an operation still takes
    // its bar away.
    if (text.isEmpty() && (StatusKindOf(code) == StatusKind::Finished || StatusKindOf(code) == StatusKind::Clears))
      hideProgress();
    return;
  }
  stopHeld_ = false;
  if (!text.isEmpty()) {
    setPane(false);
    setText(text);
    return;
  }
  switch (StatusKindOf(code)) {
    case StatusKind::Clears:
      hideProgress();
      setPane(true);
      setText({});
      break;
    case StatusKind::Finished:
      hideProgress();
      setPane(true);
      setText(StatusText(code));
      break;
    case StatusKind::Running:
      setPane(false);
      setText(StatusText(code));
      break;
    case StatusKind::RunningKeepsPane:
      setText(StatusText(code));
      break;
    case StatusKind::Unknown:
      setText({});
      break;
  }
}

void StatusLine::tellStopped() {
  stopHeld_ = false;
  showStatus(STATUS_ABORTED);
  stopHeld_ = true;
  stopCommand_ = progress_.commandCount();
}

void StatusLine::hideProgress() {
  progress_.hide();
  if (onProgressHidden) onProgressHidden();
}

void StatusLine::setText(const QString& text) {
  text_ = text;
  view_.setStatusText(text);
}

void StatusLine::setPane(bool visible) {
  paneVisible_ = visible;
  view_.setPeriodPaneVisible(visible);
}

}  // namespace shell
