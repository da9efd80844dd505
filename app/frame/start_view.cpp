/*
 * Paints the start picture and keeps it in a label that exists only between a show and the next
 * hide. The show event builds the label, the hide event deletes it, and a resize or a changed
 * register state touches it only if it is there. The register flag outlives the label, so a change
 * made while hidden appears at the next show.
 */
#include "frame/start_view.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "toolkit/small_controls.h"

namespace shell {

QPixmap StartPicture(bool registerOpen, qreal devicePixelRatio) {
  const QSize size(360, 220);
  // A zero or negative ratio counts as 1; at 1.5 the pixmap gets 540 x 330 device pixels.
  const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
  QPixmap pixmap((QSizeF(size) * ratio).toSize());
  pixmap.setDevicePixelRatio(ratio);
  // The painter works in logical pixels from here on.
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  QLinearGradient sky(0, 0, 0, size.height());
  sky.setColorAt(0, QColor(225, 236, 250));
  sky.setColorAt(1, QColor(160, 190, 230));
  // A new QPixmap has undefined contents, so the gradient covers the whole area before anything
  // else is drawn.
  p.fillRect(QRect(QPoint(0, 0), size), sky);

  // A drop: the sign of the register.
  QPainterPath drop;
  const QPointF top(70, 40);
  drop.moveTo(top);
  drop.cubicTo(QPointF(40, 95), QPointF(30, 120), QPointF(70, 150));
  drop.cubicTo(QPointF(110, 120), QPointF(100, 95), top);
  p.setPen(QPen(QColor(20, 50, 120), 2));
  p.setBrush(QColor(40, 90, 180));
  p.drawPath(drop);
  p.setBrush(QColor(255, 255, 255, 150));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(60, 115), 7, 12);

  p.setPen(QColor(20, 40, 100));
  QFont title("DejaVu Sans", 20, QFont::Bold);
  p.setFont(title);
  p.drawText(QRect(120, 45, 230, 40), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Glebe"));
  QFont line("DejaVu Sans", 10);
  p.setFont(line);
  p.drawText(QRect(120, 85, 230, 60), Qt::AlignLeft | Qt::TextWordWrap,
             QStringLiteral("Регистр больных сахарным диабетом"));
  if (!registerOpen) {
    p.setPen(QColor(60, 70, 90));
    p.drawText(QRect(20, 175, 320, 30), Qt::AlignCenter, QStringLiteral("Откройте регистр или создайте новый"));
  }
  return pixmap;
}

StartView::StartView(QWidget* parent) : QWidget(parent) {
  setObjectName("startView");
  setAutoFillBackground(true);
}

void StartView::setRegisterOpen(bool open) {
  if (open == registerOpen_) return;
  registerOpen_ = open;
  if (picture_) picture_->setPixmap(StartPicture(registerOpen_, devicePixelRatioF()));
}

void StartView::showEvent(QShowEvent* e) {
  if (!picture_) {
    picture_ = new toolkit::PictureLabel(StartPicture(registerOpen_, devicePixelRatioF()), this);
    picture_->show();
  }
  // Resizes that came while there was no label centred nothing, so the position is set again at
  // each show.
  picture_->centreInParent();
  QWidget::showEvent(e);
}

void StartView::hideEvent(QHideEvent* e) {
  delete picture_;
  // The null pointer makes the next show build a fresh picture.
  picture_ = nullptr;
  QWidget::hideEvent(e);
}

void StartView::resizeEvent(QResizeEvent* e) {
  if (picture_) picture_->centreInParent();
  QWidget::resizeEvent(e);
}

}  // namespace shell
