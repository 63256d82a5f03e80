#include "setup/ui/qt/dialog_support.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QSpacerItem>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace keyferry {

namespace {

// The English translation while it is installed; owned by the application.
QTranslator* g_english = nullptr;

}  // namespace

DialogLanguage CurrentDialogLanguage() {
  return g_english != nullptr ? DialogLanguage::kEnglish : DialogLanguage::kChinese;
}

bool UseDialogLanguage(DialogLanguage language) {
  if (language == DialogLanguage::kChinese) {
    if (g_english != nullptr) {
      QCoreApplication::removeTranslator(g_english);
      delete g_english;
      g_english = nullptr;
    }
    return true;
  }
  if (g_english != nullptr) return true;
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QStringLiteral(":/translations/keyferry_en.qm")) ||
      !QCoreApplication::installTranslator(translator)) {
    delete translator;
    return false;
  }
  g_english = translator;
  return true;
}

DialogLanguage SystemDialogLanguage() {
  const QStringList languages = QLocale::system().uiLanguages();
  return DialogLanguageFor(languages.isEmpty() ? std::string() : languages.first().toStdString());
}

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

int TitleBarWidthFor(const QWidget* window, const QString& title) {
  const QFontMetrics metrics(window->font());
  // The window manager draws the title in a font of about this size, with
  // an icon before it and its buttons after it: room for about ten lines'
  // height besides the text itself.
  return metrics.horizontalAdvance(title) + 10 * metrics.height();
}

void ShowMessageBox(QWidget* parent, const QString& text) {
  const QString title = QString::fromUtf8(kMessageBoxCaption);
  QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, parent);
  // A short message would make a box too narrow for its title, which the
  // window manager then cuts ("W… l"). QMessageBox sizes itself from its
  // layout, so the width goes in as a spacer across the layout's last row.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    grid->addItem(new QSpacerItem(TitleBarWidthFor(&box, title), 0, QSizePolicy::Minimum,
                                  QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  box.exec();
}

}  // namespace keyferry
