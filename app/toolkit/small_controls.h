// Small controls that the program's windows embed: the navigator bar with
// its number edit, the status bar's observation-period pane and its
// progress bar with a count, the card sheet tab bar and the picture label.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTabBar>
#include <QToolBar>

namespace toolkit {

// The number edit of a navigator bar (card number, table number). Escape
// typed into it is swallowed: it neither closes a dialog nor reaches the
// window. It is drawn flat and raised while the pointer is over it or it has
// the focus.
class FlatNumberEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit FlatNumberEdit(QWidget* parent = nullptr);
  // The number typed, or 0 when the text is not a number.
  int number() const;
  void setNumber(int n);
  void setFlat(bool flat);
  bool isFlat() const { return flat_; }
  // Raised look: pointer over the edit or focus in it.
  bool isHot() const { return hot_; }

 protected:
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  void setHot(bool hot);
  bool flat_ = true;
  bool hot_ = false;
  bool mouseOver_ = false;
};

// A toolbar with an embedded FlatNumberEdit (the card navigator of the card
// entry, the table navigator of the demography form). The owner adds its
// buttons around the edit.
class NavigatorBar : public QToolBar {
  Q_OBJECT
 public:
  explicit NavigatorBar(QWidget* parent = nullptr);
  FlatNumberEdit* edit() const { return edit_; }
  // Adds the number edit at the current end of the bar, width in pixels.
  QAction* addEdit(int width);

 private:
  FlatNumberEdit* edit_;
};

// The observation-period pane of the status bar: a label that reports double
// clicks on itself (a double click elsewhere on the status bar opens nothing).
class PeriodPane : public QLabel {
  Q_OBJECT
 public:
  explicit PeriodPane(QWidget* parent = nullptr);
 signals:
  void doubleClicked();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* e) override;
};

// The progress bar of the status bar, with the count of a long operation
// ("120 000 из 966 563") drawn on it where it is given. The groove and the
// fill are the style's; the count is drawn over them in parts, each in the
// colour that stands out most on what lies under it (the fill or the empty
// groove), so that every digit reads wherever the fill ends. The style's
// own text would not: it takes its colours by an edge of the fill of its
// own reckoning, which may fall a few pixels beside the fill it draws, and
// a digit over the groove drawn in the fill's text colour is lost.
class CountBar : public QProgressBar {
  Q_OBJECT
 public:
  explicit CountBar(QWidget* parent = nullptr);
  // The count drawn on the bar; empty: none.
  void setCount(const QString& text);
  QString count() const { return count_; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString count_;
};

// The tab bar of the card sheets; value() is a number kept for the card
// view's own use.
class CardTabBar : public QTabBar {
  Q_OBJECT
 public:
  explicit CardTabBar(QWidget* parent = nullptr) : QTabBar(parent) {}
  int value() const { return value_; }
  void setValue(int v) { value_ = v; }

 private:
  int value_ = 0;
};

// A bordered label showing a picture at its natural size (the picture plus a
// one-pixel border on each side), centred in its parent by centreInParent().
class PictureLabel : public QLabel {
  Q_OBJECT
 public:
  explicit PictureLabel(const QPixmap& picture, QWidget* parent = nullptr);
  void centreInParent();
};

}  // namespace toolkit
