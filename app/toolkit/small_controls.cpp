#include "toolkit/small_controls.h"

#include <QEnterEvent>
#include <QImage>
#include <QIntValidator>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace toolkit {

namespace {
const char kFlatStyle[] = "QLineEdit { border: 1px solid palette(mid); padding: 1px; }";
const char kHotStyle[] = "QLineEdit { border: 2px inset palette(dark); padding: 0px; }";

// Below this difference of grey levels (of 255) a text does not stand out
// from what lies under it: the palette's text colours give way to black or
// white.
constexpr int kLeastContrast = 96;

// Of the two colours, the one whose grey level differs more from `under`'s;
// black or white where neither differs enough.
QRgb StandingOut(QRgb under, QRgb first, QRgb second) {
  const int grey = qGray(under);
  const int a = std::abs(qGray(first) - grey), b = std::abs(qGray(second) - grey);
  if (std::max(a, b) >= kLeastContrast) return a >= b ? first : second;
  return grey >= 128 ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
}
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

CountBar::CountBar(QWidget* parent) : QProgressBar(parent) {
  // The bar itself draws no text: the count is drawn over it (paintEvent).
  QProgressBar::setTextVisible(false);
}

void CountBar::setCount(const QString& text) {
  if (text == count_) return;
  count_ = text;
  update();
}

void CountBar::paintEvent(QPaintEvent* e) {
  // The groove and the fill, as the style draws them (the bar keeps its own
  // account of what it painted).
  QProgressBar::paintEvent(e);
  if (count_.isEmpty()) return;
  QStyleOptionProgressBar option;
  initStyleOption(&option);
  // The same again in an image: the colours under the count are read from
  // it, column by column of the screen's pixels.
  const qreal ratio = devicePixelRatioF();
  QImage under((QSizeF(size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  under.setDevicePixelRatio(ratio);
  under.fill(palette().color(QPalette::Window));
  {
    QPainter p(&under);
    style()->drawControl(QStyle::CE_ProgressBar, &option, &p, this);
  }
  const QRect groove = style()->subElementRect(QStyle::SE_ProgressBarGroove, &option, this);
  QPainter painter(this);
  painter.setFont(font());
  const QRect text = painter.fontMetrics().boundingRect(groove, Qt::AlignCenter, count_);
  const int top = std::max(0, static_cast<int>(std::floor(text.top() * ratio)));
  const int bottom = std::min(under.height(), static_cast<int>(std::ceil((text.bottom() + 1) * ratio)));
  const int left = std::max(0, static_cast<int>(std::floor(text.left() * ratio)));
  const int right = std::min(under.width(), static_cast<int>(std::ceil((text.right() + 1) * ratio)));
  if (top >= bottom || left >= right) return;
  const QRgb dark = palette().color(QPalette::Text).rgb();
  const QRgb light = palette().color(QPalette::HighlightedText).rgb();
  // The colour of each column: the one standing out on the mean colour
  // under the count's rows there.
  std::vector<QRgb> colours;
  colours.reserve(static_cast<std::size_t>(right - left));
  for (int x = left; x < right; ++x) {
    long red = 0, green = 0, blue = 0;
    for (int y = top; y < bottom; ++y) {
      const QRgb c = under.pixel(x, y);
      red += qRed(c);
      green += qGreen(c);
      blue += qBlue(c);
    }
    const long rows = bottom - top;
    const QRgb mean = qRgb(static_cast<int>(red / rows), static_cast<int>(green / rows), static_cast<int>(blue / rows));
    colours.push_back(StandingOut(mean, dark, light));
  }
  // The count drawn in parts: the columns of one colour side by side take
  // it together.
  for (std::size_t from = 0; from < colours.size();) {
    std::size_t to = from + 1;
    while (to < colours.size() && colours[to] == colours[from]) ++to;
    painter.setClipRect(
        QRectF((left + static_cast<int>(from)) / ratio, groove.top(), (to - from) / ratio, groove.height()));
    painter.setPen(QColor(colours[from]));
    painter.drawText(groove, Qt::AlignCenter, count_);
    from = to;
  }
}

}  // namespace toolkit
