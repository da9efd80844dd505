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

  QProgressBar* bar() const { return bar_; }
  QLabel* label() const { return label_; }

 private:
  void repaintThinned();

  QProgressBar* bar_;
  QLabel* label_;
  int position_ = 0;
  QElapsedTimer sincePaint_;
};

}  // namespace shell
