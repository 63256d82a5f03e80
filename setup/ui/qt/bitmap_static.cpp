/*
 * Paints either a barcode image or a notice, never both: setting one clears the other, and a null
 * image is what makes paintEvent choose the notice. NarrowestBar measures an image's module width,
 * from which a caller can work out a divisor for SetBitmap.
 */
#include "setup/ui/qt/bitmap_static.h"

#include <QPainter>

#include <algorithm>
#include <utility>

namespace keyferry {

CBitmapStatic::CBitmapStatic(QWidget* parent) : QWidget(parent) {}

void CBitmapStatic::SetBitmap(QImage image, int divisor) {
  image_ = std::move(image);
  // At least 1, since DrawnSize divides by it.
  divisor_ = std::max(1, divisor);
  notice_.clear();
  update();
}

void CBitmapStatic::SetNotice(const QString& notice) {
  image_ = QImage();
  notice_ = notice;
  update();
}

QSize CBitmapStatic::DrawnSize() const {
  if (image_.isNull()) return QSize();
  return QSize(image_.width() / divisor_, image_.height() / divisor_);
}

void CBitmapStatic::paintEvent(QPaintEvent*) {
  // Without an image only the notice is painted, on the dialog's background.
  if (image_.isNull()) {
    if (notice_.isEmpty()) return;
    QPainter painter(this);
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, notice_);
    return;
  }
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  // Whole-factor shrinking with no smoothing keeps the bars crisp.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(QRect(QPoint(0, 0), DrawnSize()), image_);
}

int NarrowestBar(const QImage& image) {
  if (image.isNull()) return 0;
  const int y = image.height() / 4;  // through the bars, above any text
  int narrowest = 0, run = 0;
  // Runs one step past the last pixel, which counts as light, so a bar touching the right edge is
  // closed and measured too. Dark runs of 4, 2 and 6 pixels give 2.
  for (int x = 0; x <= image.width(); ++x) {
    const bool dark = x < image.width() && qGray(image.pixel(x, y)) < 128;
    if (dark) {
      ++run;
    } else if (run > 0) {
      narrowest = narrowest == 0 ? run : std::min(narrowest, run);
      run = 0;
    }
  }
  return narrowest;
}

}  // namespace keyferry
