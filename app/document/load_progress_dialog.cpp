#include "document/load_progress_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace shell {

LoadProgressDialog::LoadProgressDialog(QWidget* owner) : QDialog(owner) {
  setObjectName("loadProgress");
  setWindowTitle(QStringLiteral("Загрузка регистра"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowFlag(Qt::WindowCloseButtonHint, false);
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  label_ = new QLabel(this);
  label_->setObjectName("text");
  bar_ = new QProgressBar(this);
  bar_->setObjectName("bar");
  bar_->setRange(0, 100);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  layout->addWidget(label_);
  layout->addWidget(bar_);
  resize(460, 70);
}

void LoadProgressDialog::start() {
  if (QWidget* owner = parentWidget()) {
    const QPoint centre = owner->geometry().center();
    move(centre.x() - width() / 2, centre.y() - height() / 2);
  }
  show();
  QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  sincePaint_.start();
}

void LoadProgressDialog::Step() {
  if (position_ < bar_->maximum()) ++position_;
  repaintThinned();
}

void LoadProgressDialog::SetRange(LONG count) {
  position_ = 0;
  bar_->setRange(0, count > 0 ? count : 1);
  bar_->setValue(0);
}

void LoadProgressDialog::ShowStatus(LONG) { label_->setText(QStringLiteral("Загрузка регистра...")); }

void LoadProgressDialog::repaintThinned() {
  // The bar repaints itself only when its fill grows by a whole chunk of
  // the style (9 px), seconds apart on a long load: every new value is
  // painted. The events that bring the paint to the screen are let through
  // at most every 50 ms.
  if (bar_->value() != position_) {
    bar_->setValue(position_);
    bar_->update();
  }
  if (sincePaint_.isValid() && sincePaint_.elapsed() < 50) return;
  if (isVisible()) QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  sincePaint_.start();
}

}  // namespace shell
