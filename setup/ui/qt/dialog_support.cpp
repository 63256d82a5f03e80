#include "setup/ui/qt/dialog_support.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace keyferry {

DialogUnits::DialogUnits(const QFont& font) {
  QFontMetricsF metrics(font);
  const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  baseX_ = std::max(1, static_cast<int>(std::lround(metrics.horizontalAdvance(letters) / 52.0)));
  baseY_ = std::max(1, static_cast<int>(std::ceil(metrics.height())));
}

int DialogUnits::X(int units) const { return (units * baseX_ + 2) / 4; }
int DialogUnits::Y(int units) const { return (units * baseY_ + 4) / 8; }

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
  return QRect(X(x), Y(y), X(width), Y(height));
}

QRect PlaceControl(QWidget* control, const DialogUnits& units, int x, int y, int width,
                   int height) {
  QRect r = units.Rect(x, y, width, height);
  const QSize hint = control->sizeHint();
  if (qobject_cast<QComboBox*>(control) != nullptr) {
    // A combo's height in the template includes its dropped-down list.
    r.setHeight(hint.height());
  } else if (auto* label = qobject_cast<QLabel*>(control); label != nullptr && label->wordWrap()) {
    r.setHeight(std::max(r.height(), label->heightForWidth(r.width())));
  } else {
    r.setWidth(std::max(r.width(), hint.width()));
    r.setHeight(std::max(r.height(), hint.height()));
  }
  control->setGeometry(r);
  return r;
}

void SetControlId(QWidget* control, int id) {
  control->setObjectName(QString::number(id));
  control->setProperty("controlId", id);
}

bool HandleDialogKey(QDialog* dialog, QKeyEvent* event) {
  if (event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier)) return false;
  switch (event->key()) {
    case Qt::Key_Escape:
      dialog->reject();
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (auto* button = qobject_cast<QAbstractButton*>(dialog->focusWidget());
          button != nullptr && button->isEnabled()) {
        button->click();
      } else {
        dialog->accept();
      }
      return true;
    default:
      return false;
  }
}

void ShowMessageBox(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kMessageBoxCaption), text,
                  QMessageBox::Ok, parent);
  box.exec();
}

}  // namespace keyferry
