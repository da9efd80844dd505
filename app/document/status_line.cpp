#include "document/status_line.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "server_link/status_codes.h"

namespace shell {

namespace {

qint64 MonotonicMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Digits in groups of three, a no-break space between them.
QString Grouped(qint64 n) {
  QString digits = QString::number(n < 0 ? -n : n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, QChar(0x00A0));
  return n < 0 ? QStringLiteral("-") + digits : digits;
}

}  // namespace

StatusLine::StatusLine(toolkit::ProgressController& progress, StatusView& view)
    : clock(MonotonicMilliseconds), progress_(progress), view_(view) {
  progress_.setView(this);
}

QString StatusLine::CountText(qint64 done, qint64 all) {
  return Grouped(done) + QStringLiteral(" из ") + Grouped(all);
}

bool StatusLine::stopHeld() const {
  return stopHeld_ && progress_.busy() && progress_.commandCount() == stopCommand_;
}

void StatusLine::showProgressBar(int low, int high) {
  low_ = low;
  high_ = high;
  countAll_ = -1;
  showCount({});
  if (stopHeld()) return;
  const bool sameCommand = barCommand_ >= 0 && barCommand_ == progress_.commandCount();
  // The work a command leaves going on in the background (a page it handed
  // to the view, loading) goes on its bar, under its text.
  const bool followsCommand = !progress_.busy() && !barVisible_ && clock() - hiddenAt_ <= kFollowMs;
  const bool sameBar = sameCommand && barText_ == text_ && viewValue_ > viewLow_ && viewValue_ < viewHigh_ &&
                       (progress_.busy() || followsCommand);
  if (sameBar) {
    // The same text goes on before its bar is full: so does the bar, from
    // where it is (a bar that was full begins anew: its part is done).
    mapped_ = true;
    segmentFrom_ = viewValue_;
    if (!barVisible_) {
      view_.showProgressBar(viewLow_, viewHigh_);
      view_.setProgressBarValue(viewValue_);
      barVisible_ = true;
    }
  } else {
    mapped_ = false;
    viewLow_ = low;
    viewHigh_ = high;
    viewValue_ = low;
    barText_ = text_;
    barCommand_ = progress_.busy() ? progress_.commandCount() : -1;
    view_.showProgressBar(low, high);
    barVisible_ = true;
  }
  pixel_ = -1;
}

void StatusLine::setProgressBarValue(int value) {
  if (stopHeld()) return;
  if (!barVisible_) {
    // A value with no range begun: the bar shown anew (the controller's
    // background progress and the line's first status show it so).
    view_.setProgressBarValue(value);
    return;
  }
  int shown = value;
  if (mapped_) {
    const double share = high_ > low_ ? static_cast<double>(value - low_) / (high_ - low_) : 1.0;
    shown = std::max(viewValue_,
                     segmentFrom_ + static_cast<int>(std::lround(share * (viewHigh_ - segmentFrom_))));
  }
  viewValue_ = shown;
  view_.setProgressBarValue(shown);
  const int pixels = view_.progressBarPixels();
  const int pixel = viewHigh_ > viewLow_ ? static_cast<int>(static_cast<qint64>(shown - viewLow_) * pixels /
                                                              (viewHigh_ - viewLow_))
                                         : 0;
  if (pixel != pixel_) {
    pixel_ = pixel;
    pixelSince_ = clock();
  }
}

void StatusLine::hideProgressBar() {
  if (barVisible_) hiddenAt_ = clock();
  barVisible_ = false;
  countAll_ = -1;
  showCount({});
  view_.hideProgressBar();
}

void StatusLine::setProgressCount(qint64 done, qint64 all) {
  if (stopHeld() || !barVisible_) return;
  if (all < 0) {
    // A range without a count: nothing is shown until one comes.
    countAll_ = -1;
    countDone_ = -1;
    showCount({});
    return;
  }
  if (all != countAll_ || done < countDone_) {
    // Another range: its count shows once it stands in its turn.
    countAll_ = all;
    countDone_ = done;
    showCount({});
    return;
  }
  countDone_ = done;
  if (countText_.isEmpty() && (pixel_ < 0 || clock() - pixelSince_ <= kPixelWait)) return;
  showCount(CountText(done, all));
}

void StatusLine::showCount(const QString& text) {
  if (text == countText_) return;
  countText_ = text;
  view_.setProgressBarText(text);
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
    showProgressBar(0, 100);
  }
  if (stopHeld()) {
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

void StatusLine::tellStopped(const QString& text) {
  if (stopHeld()) return;  // told once
  created_ = true;
  // The bar and its count go before the text comes, and the input is read
  // after both: that pump paints the stop without a bar beside it. (A bar
  // kept up by a part of the command's bar would otherwise stay on the
  // screen through the clean-ups the stop leaves to do, which may run long
  // without a pump.)
  hideProgressBar();
  // What the command does after its stop runs without a bar.
  stopHeld_ = true;
  stopCommand_ = progress_.commandCount();
  setPane(true);
  setText(text.isEmpty() ? StatusText(STATUS_ABORTED) : text);
  hideProgress();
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
