// The start view: shown while no mode view is current, with the start
// picture centred in it.
#pragma once

#include <QPixmap>
#include <QWidget>

namespace toolkit {
class PictureLabel;
}

namespace shell {

// The start picture of the program, drawn here (no image file): 360 x 220
// logical pixels, drawn at `devicePixelRatio` so that it stays sharp on a
// scaled screen. Without a register it asks the user to open or create one;
// with a register open there is nothing to ask, and it shows the picture alone.
QPixmap StartPicture(bool registerOpen = false, qreal devicePixelRatio = 1.0);

class StartView final : public QWidget {
  Q_OBJECT
 public:
  explicit StartView(QWidget* parent = nullptr);
  toolkit::PictureLabel* picture() const { return picture_; }
  // Whether a register is open (the picture follows it).
  void setRegisterOpen(bool open);
  bool registerOpen() const { return registerOpen_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  toolkit::PictureLabel* picture_ = nullptr;
  bool registerOpen_ = false;
};

}  // namespace shell
