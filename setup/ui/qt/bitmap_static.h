// The viewer's picture control: shows one setting-code bitmap at its own
// size from the control's top-left corner on white, neither scaled to the
// control nor centred. It owns at most one image; handing it a new one
// replaces the old.
#pragma once

#include <QImage>
#include <QWidget>

namespace keyferry {

class CBitmapStatic : public QWidget {
 public:
  explicit CBitmapStatic(QWidget* parent = nullptr);

  // Replaces the image and repaints. `divisor` (>= 1) shrinks it by that
  // whole factor, for a code that would not fit the screen otherwise; the
  // caller keeps every module at least one pixel wide.
  void SetBitmap(QImage image, int divisor = 1);
  // Drops the image and shows `notice` (one line, on the dialog's
  // background) in its place.
  void SetNotice(const QString& notice);
  const QString& notice() const { return notice_; }
  bool HasBitmap() const { return !image_.isNull(); }
  const QImage& bitmap() const { return image_; }
  // The size the image is drawn at.
  QSize DrawnSize() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
  int divisor_ = 1;
  QString notice_;  // shown while there is no image
};

// The narrowest dark bar in a row through the bars of a barcode image, in pixels:
// the width of one module. 0 when the row holds no bar.
int NarrowestBar(const QImage& image);

}  // namespace keyferry
