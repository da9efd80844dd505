#include "document/load_progress_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <algorithm>

#include "toolkit/progress_controller.h"

namespace shell {

namespace {
// The places of a bar shown in parts, as the status line's.
using Places = toolkit::ProgressController;
}  // namespace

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
  if (position_ < count_) ++position_;
  repaintThinned();
}

void LoadProgressDialog::SetRange(LONG count) {
  position_ = 0;
  count_ = count > 0 ? count : 1;
  if (partSet_) {
    repaintThinned();
    return;
  }
  bar_->setRange(0, count_);
  bar_->setValue(0);
}

void LoadProgressDialog::setPart(double from, double to) {
  if (!partSet_) {
    // The part starts on a bar of places, at the place the range shown
    // has reached.
    partShown_ = Places::PlaceInPart(0.0, 1.0, static_cast<double>(bar_->value()) / std::max(1, bar_->maximum()));
    bar_->setRange(0, Places::kBarPlaces);
    bar_->setValue(partShown_);
  }
  partFrom_ = std::clamp(from, 0.0, 1.0);
  partTo_ = std::clamp(to, partFrom_, 1.0);
  partSet_ = true;
}

void LoadProgressDialog::clearPart() {
  if (!partSet_) return;
  // The phases of the part are over (a phase with nothing to do announces
  // no range): the bar stands at the part's end until the next range.
  partShown_ = std::max(partShown_, Places::PlaceInPart(partTo_, partTo_, 1.0));
  position_ = count_;
  repaintThinned();
  partSet_ = false;
}

int LoadProgressDialog::shownValue() const {
  if (!partSet_) return position_;
  return std::max(partShown_, Places::PlaceInPart(partFrom_, partTo_, static_cast<double>(position_) / count_));
}

void LoadProgressDialog::ShowStatus(LONG) { label_->setText(QStringLiteral("Загрузка регистра...")); }

void LoadProgressDialog::repaintThinned() {
  // The bar repaints itself only when its fill grows by a whole chunk of
  // the style (9 px), seconds apart on a long load: every new value is
  // painted. The events that bring the paint to the screen are let through
  // at most every 50 ms.
  const int value = shownValue();
  if (partSet_) partShown_ = value;
  if (bar_->value() != value) {
    bar_->setValue(value);
    bar_->update();
  }
  if (sincePaint_.isValid() && sincePaint_.elapsed() < 50) return;
  if (isVisible()) QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  sincePaint_.start();
}

}  // namespace shell
