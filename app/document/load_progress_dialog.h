// The load progress dialog "Загрузка регистра": shows the progress of a
// register opened from the command line or dropped on the window. It takes
// the data server's events directly; its range is a full int. The abort keys
// are not watched here.
#pragma once

#include <QDialog>
#include <QElapsedTimer>

#include "server_link/progress_target.h"

class QLabel;
class QProgressBar;

namespace shell {

class LoadProgressDialog final : public QDialog, public ProgressTarget {
  Q_OBJECT
 public:
  explicit LoadProgressDialog(QWidget* owner);

  // Shows the dialog centred on its owner and lets it paint once.
  void start();

  void ShowStatus(LONG processFlag) override;
  void SetRange(LONG count) override;
  void Step() override;
  // The abort keys are not watched while the dialog shows a load.
  bool AbortRequested() override { return false; }

  // One bar for phases under one text (the load and the fix-ups after
  // it): while a part is set, each range is shown within that part of the
  // bar, given as shares of the whole (0 <= from <= to <= 1), on a bar of
  // the places of the status line's bar parts (ProgressController) that
  // never moves back. clearPart() leaves the bar at the part's end and shows
  // the next range on the whole bar again.
  void setPart(double from, double to);
  void clearPart();

  QProgressBar* bar() const { return bar_; }
  QLabel* label() const { return label_; }

 private:
  void repaintThinned();
  // The bar's value for the position of the range.
  int shownValue() const;

  QProgressBar* bar_;
  QLabel* label_;
  int position_ = 0;
  int count_ = 1;  // the range's length
  bool partSet_ = false;
  double partFrom_ = 0, partTo_ = 1;
  int partShown_ = 0;  // the place shown while a part is set
  QElapsedTimer sincePaint_;
};

}  // namespace shell
