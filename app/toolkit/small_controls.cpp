#include "toolkit/small_controls.h"

#include <QEnterEvent>
#include <QIntValidator>
#include <QKeyEvent>

namespace toolkit {

namespace {
const char kFlatStyle[] = "QLineEdit { border: 1px solid palette(mid); padding: 1px; }";
const char kHotStyle[] = "QLineEdit { border: 2px inset palette(dark); padding: 0px; }";
}  // namespace

FlatNumberEdit::FlatNumberEdit(QWidget* parent) : QLineEdit(parent) {
  setValidator(new QIntValidator(0, 1000000000, this));
  setAlignment(Qt::AlignRight);
  setStyleSheet(kFlatStyle);
}

int FlatNumberEdit::number() const {
  bool ok = false;
  int n = text().trimmed().toInt(&ok);
  return ok ? n : 0;
}

void FlatNumberEdit::setNumber(int n) { setText(QString::number(n)); }

void FlatNumberEdit::setFlat(bool flat) {
  flat_ = flat;
  if (flat && hasFocus()) hot_ = true;
  setStyleSheet(!flat_ ? QString() : hot_ ? kHotStyle : kFlatStyle);
}

bool FlatNumberEdit::event(QEvent* e) {
  // A dialog or a window shortcut would take Escape before keyPressEvent:
  // claim it here so it arrives, and is then dropped.
  if (e->type() == QEvent::ShortcutOverride) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Escape) {
      e->accept();
      return true;
    }
  }
  return QLineEdit::event(e);
}

void FlatNumberEdit::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    e->accept();
    return;
  }
  QLineEdit::keyPressEvent(e);
}

void FlatNumberEdit::enterEvent(QEnterEvent* e) {
  mouseOver_ = true;
  setHot(true);
  QLineEdit::enterEvent(e);
}

void FlatNumberEdit::leaveEvent(QEvent* e) {
  mouseOver_ = false;
  setHot(hasFocus());
  QLineEdit::leaveEvent(e);
}

void FlatNumberEdit::focusInEvent(QFocusEvent* e) {
  setHot(true);
  QLineEdit::focusInEvent(e);
}

void FlatNumberEdit::focusOutEvent(QFocusEvent* e) {
  setHot(mouseOver_);
  QLineEdit::focusOutEvent(e);
}

void FlatNumberEdit::setHot(bool hot) {
  if (hot == hot_) return;
  hot_ = hot;
  if (flat_) setStyleSheet(hot_ ? kHotStyle : kFlatStyle);
}

NavigatorBar::NavigatorBar(QWidget* parent) : QToolBar(parent), edit_(new FlatNumberEdit(this)) {
  edit_->setObjectName("navigatorNumber");
  setMovable(false);
}

QAction* NavigatorBar::addEdit(int width) {
  edit_->setFixedWidth(width);
  return addWidget(edit_);
}

PeriodPane::PeriodPane(QWidget* parent) : QLabel(parent) {
  setObjectName("periodPane");
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setMinimumWidth(200);
}

void PeriodPane::mouseDoubleClickEvent(QMouseEvent* e) {
  emit doubleClicked();
  QLabel::mouseDoubleClickEvent(e);
}

PictureLabel::PictureLabel(const QPixmap& picture, QWidget* parent) : QLabel(parent) {
  setObjectName("startPicture");
  setFrameStyle(QFrame::Box | QFrame::Plain);
  setLineWidth(1);
  setPixmap(picture);
  // A picture drawn for a high-density screen counts in logical pixels.
  setFixedSize(picture.deviceIndependentSize().toSize() + QSize(2, 2));
}

void PictureLabel::centreInParent() {
  if (QWidget* p = parentWidget()) move((p->width() - width()) / 2, (p->height() - height()) / 2);
}

}  // namespace toolkit
