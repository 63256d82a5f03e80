#include "setup/ui/qt/code_viewer_qt.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

#include "setup/ui/qt/bitmap_static.h"
#include "setup/ui/qt/dialog_support.h"

namespace keyferry {
namespace {

// The template, in dialog units.
constexpr QSize kDialogSize(455, 117);
constexpr QRect kHintRect(24, 15, 416, 14);
constexpr QRect kPictureRect(17, 38, 422, 43);
constexpr QRect kCaptionRect(177, 94, 168, 16);
constexpr QRect kPreviousRect(7, 96, 50, 14);
constexpr QRect kNextRect(398, 96, 50, 14);

// Room for the window manager's frame around the dialog.
constexpr int kFrameAllowance = 16;

QRect Grown(const QRect& r, int dx, int dy) { return r.adjusted(0, 0, dx, dy); }

QSize Shrunk(QSize size, int divisor) { return QSize(size.width() / divisor, size.height() / divisor); }

}  // namespace

CodeViewerWindow::CodeViewerWindow(QWidget* parent, const SettingCodeSet& codes)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setWindowTitle(QStringLiteral("Dialog"));
  hint_ = new QLabel(QString::fromStdString(InLanguage(Language(), kCodeViewerHint)), this);
  picture_ = new CBitmapStatic(this);
  SetControlId(picture_, IDC_CODE_PICTURE);
  caption_ = new QLabel(QCoreApplication::translate("CodeViewer", "设置码"), this);
  SetControlId(caption_, IDC_CODE_CAPTION);
  previous_ = new QPushButton(QCoreApplication::translate("CodeViewer", "上一个"), this);
  SetControlId(previous_, IDC_PREVIOUS);
  next_ = new QPushButton(QCoreApplication::translate("CodeViewer", "下一个"), this);
  SetControlId(next_, IDC_NEXT);
  // The hint and the caption stand out from the buttons as 12 points do
  // in a dialog of 8.
  QFont large = font();
  large.setPointSizeF(large.pointSizeF() * 1.5);
  hint_->setFont(large);
  caption_->setFont(large);
  for (QPushButton* b : {previous_, next_}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  connect(previous_, &QPushButton::clicked, this, [this] { logic_->OnPrevious(); });
  connect(next_, &QPushButton::clicked, this, [this] { logic_->OnNext(); });

  // Sized for the largest code up front, so that stepping through the codes
  // does not make the dialog jump; ShowBitmap grows it further if a file
  // has changed since.
  QSize largest;
  for (const std::string& file : codes.files) {
    QImage image(QString::fromStdString(file));
    if (image.isNull()) continue;
    const int divisor = DivisorFor(image.size(), NarrowestBar(image));
    largest = largest.expandedTo(Shrunk(image.size(), divisor));
  }
  FitPicture(largest);
  Layout();
  logic_ = std::make_unique<ShowSettingCodeDlg>(*this, codes.files, codes.captions);
}

CodeViewerWindow::~CodeViewerWindow() = default;

int CodeViewerWindow::Run() {
  logic_->OnInitDialog();
  return exec();
}

int CodeViewerWindow::DivisorFor(QSize size, int module) const {
  const QScreen* screen = parentWidget() != nullptr ? parentWidget()->screen()
                                                    : QGuiApplication::primaryScreen();
  const DialogUnits units(font());
  QSize room(1 << 20, 1 << 20);
  if (screen != nullptr) {
    const QSize around(units.X(kDialogSize.width() - kPictureRect.width()),
                       units.Y(kDialogSize.height() - kPictureRect.height()));
    room = screen->availableGeometry().size() - around - QSize(kFrameAllowance, kFrameAllowance);
    room = room.expandedTo(QSize(units.X(kPictureRect.width()), units.Y(kPictureRect.height())));
  }
  // Whole divisors of the module width keep every module the same number
  // of pixels, and never less than one.
  for (int divisor = 1; divisor <= module; ++divisor) {
    if (module % divisor != 0) continue;
    if (size.width() / divisor <= room.width() && size.height() / divisor <= room.height()) {
      return divisor;
    }
  }
  return std::max(1, module);
}

void CodeViewerWindow::FitPicture(QSize drawn) {
  if (!drawn.isValid()) return;
  const DialogUnits units(font());
  const QSize base(units.X(kPictureRect.width()), units.Y(kPictureRect.height()));
  const QSize needed = (drawn - base).expandedTo(QSize(0, 0));
  if (needed.width() <= extra_.width() && needed.height() <= extra_.height()) return;
  extra_ = extra_.expandedTo(needed);
  Layout();
}

void CodeViewerWindow::Layout() {
  const DialogUnits units(font());
  const int dx = extra_.width(), dy = extra_.height();
  auto place = [&](QWidget* w, const QRect& r, int moveX, int moveY, int growX, int growY) {
    QRect px = PlaceControl(w, units, r.x(), r.y(), r.width(), r.height());
    px.translate(moveX, moveY);
    px = Grown(px, growX, growY);
    w->setGeometry(px);
    return px;
  };
  QRect bounds;
  bounds |= place(hint_, kHintRect, 0, 0, dx, 0);
  bounds |= place(picture_, kPictureRect, 0, 0, dx, dy);
  bounds |= place(caption_, kCaptionRect, dx / 2, dy, 0, 0);
  bounds |= place(previous_, kPreviousRect, 0, dy, 0, 0);
  bounds |= place(next_, kNextRect, dx, dy, 0, 0);
  QSize size(units.X(kDialogSize.width()) + dx, units.Y(kDialogSize.height()) + dy);
  // A control that needed more room than its template gave keeps a margin
  // to the dialog's edge.
  size = size.expandedTo(QSize(bounds.right() + units.X(7), bounds.bottom() + units.Y(7)));
  setFixedSize(size);
}

bool CodeViewerWindow::ShowBitmap(const std::string& path) {
  QImage image(QString::fromStdString(path));
  if (image.isNull()) return false;
  const int divisor = DivisorFor(image.size(), NarrowestBar(image));
  FitPicture(Shrunk(image.size(), divisor));
  picture_->SetBitmap(std::move(image), divisor);
  return true;
}

void CodeViewerWindow::ShowNoBitmap(const std::string& why) {
  picture_->SetNotice(QString::fromStdString(why));
}

void CodeViewerWindow::SetTitle(const std::string& text) {
  setWindowTitle(QString::fromStdString(text));
}

void CodeViewerWindow::SetCaption(const std::string& text) {
  caption_->setText(QString::fromStdString(text));
}

void CodeViewerWindow::EnableControl(int control, bool enabled) {
  if (control == IDC_PREVIOUS) previous_->setEnabled(enabled);
  if (control == IDC_NEXT) next_->setEnabled(enabled);
}

void CodeViewerWindow::keyPressEvent(QKeyEvent* event) {
  if (!HandleDialogKey(this, event)) QDialog::keyPressEvent(event);
}

}  // namespace keyferry
