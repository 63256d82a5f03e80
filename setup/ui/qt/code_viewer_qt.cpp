/*
 * Shows setting codes one at a time in a fixed-size Qt dialog and prints their sheet. Button
 * clicks and the print key go to the ShowSettingCodeDlg in logic_, which works back through the
 * CodeViewerView methods here. Each picture passes through the same steps: NarrowestBar measures
 * its module, DivisorFor picks a shrink factor, FitPicture makes room and the picture control
 * draws it. The room gained is kept in extra_, from which Layout places the controls anew.
 */
#include "setup/ui/qt/code_viewer_qt.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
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

// Moves only the right and bottom edges; the top-left corner stays.
QRect Grown(const QRect& r, int dx, int dy) { return r.adjusted(0, 0, dx, dy); }

// Must round down as CBitmapStatic::DrawnSize does, so that the room made equals the size drawn.
QSize Shrunk(QSize size, int divisor) { return QSize(size.width() / divisor, size.height() / divisor); }

// The sheet on a printer (or a PDF file): each page's shapes at their
// places on the paper, in millimetres from its corner.
void DrawSheet(QPrinter& printer, const std::vector<SheetPage>& pages) {
  QPainter painter;
  if (!painter.begin(&printer)) return;
  // Device dots per millimetre: a printer at 600 dots per inch gives about 23.6.
  const double perMm = printer.resolution() / 25.4;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // begin() has already opened the first page; a newPage before it would put out a blank sheet.
    if (i > 0) printer.newPage();
    const SheetPage& page = pages[i];
    for (const SheetBar& bar : page.bars) {
      painter.fillRect(QRectF(bar.x * perMm, bar.y * perMm, bar.width * perMm, bar.height * perMm),
                       Qt::black);
    }
    for (const SheetText& text : page.texts) {
      QFont font(text.font == SheetText::kMonospace ? QStringLiteral("Monospace")
                                                    : QStringLiteral("Sans Serif"));
      if (text.font == SheetText::kMonospace) font.setStyleHint(QFont::Monospace);
      font.setPointSizeF(text.points);
      painter.setFont(font);
      painter.setPen(Qt::black);
      // Drawn from a point, the text has its baseline at y, which is what the layout supplies.
      painter.drawText(QPointF(text.x * perMm, text.baseline * perMm), QString::fromStdString(text.utf8));
    }
  }
  painter.end();
}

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
  // Buttons in a QDialog are auto-default unless told otherwise, and Enter could then click one
  // without the focus. HandleDialogKey expects a dialog with no default button.
  for (QPushButton* b : {previous_, next_}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  // logic_ is still null here; the lambdas read it only on a click, after the constructor has set
  // it.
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
    if (divisor == 0) continue;  // shown as a notice, which needs no room of its own
    largest = largest.expandedTo(Shrunk(image.size(), divisor));
  }
  FitPicture(largest);
  // Still needed when no file gave a size: FitPicture returns at once for an invalid one, leaving
  // the controls unplaced.
  Layout();
  logic_ = std::make_unique<ShowSettingCodeDlg>(*this, codes.files, codes.captions, codes.sheet);
  choosePrinter = [this](QPrinter& printer) {
    QPrintDialog dialog(&printer, this);
    return dialog.exec() == QDialog::Accepted;
  };
}

CodeViewerWindow::~CodeViewerWindow() = default;

int CodeViewerWindow::Run() {
  logic_->OnInitDialog();
  return exec();
}

// With a module of 6 pixels, an image 3000 wide and room for 1800, divisor 1 is too wide and 2
// gives 1500, so the result is 2 if the height fits and 3 pixels are enough for a module. A module
// of 5 skips divisor 2, which would leave bars of uneven width.
int CodeViewerWindow::DivisorFor(QSize size, int module) const {
  const QScreen* screen = parentWidget() != nullptr ? parentWidget()->screen()
                                                    : QGuiApplication::primaryScreen();
  const DialogUnits units(font());
  // Without a screen to ask, a size so large that it sets no practical limit.
  QSize room(1 << 20, 1 << 20);
  if (screen != nullptr) {
    // What the dialog needs besides the picture: 455 - 422 = 33 units across and 117 - 43 = 74
    // down.
    const QSize around(units.X(kDialogSize.width() - kPictureRect.width()),
                       units.Y(kDialogSize.height() - kPictureRect.height()));
    room = screen->availableGeometry().size() - around - QSize(kFrameAllowance, kFrameAllowance);
    // The dialog takes up the template's picture area in any case, so a code that fits there is
    // accepted even on a smaller screen.
    room = room.expandedTo(QSize(units.X(kPictureRect.width()), units.Y(kPictureRect.height())));
  }
  // Whole divisors of the module width keep every module the same number
  // of pixels; a scanner needs kLeastScreenModulePixels of them.
  for (int divisor = 1; divisor == 1 || module / divisor >= kLeastScreenModulePixels; ++divisor) {
    if (module % divisor != 0) continue;
    if (size.width() / divisor <= room.width() && size.height() / divisor <= room.height()) {
      return divisor;
    }
  }
  return 0;
}

void CodeViewerWindow::FitPicture(QSize drawn) {
  if (!drawn.isValid()) return;
  const DialogUnits units(font());
  const QSize base(units.X(kPictureRect.width()), units.Y(kPictureRect.height()));
  // Each axis counts by itself: a picture of 1000 x 60 on a base of 800 x 80 needs 200 x 0 more.
  const QSize needed = (drawn - base).expandedTo(QSize(0, 0));
  if (needed.width() <= extra_.width() && needed.height() <= extra_.height()) return;
  extra_ = extra_.expandedTo(needed);
  Layout();
}

// Starts from the template and the whole of extra_ each time, so repeated calls do not add up. The
// caption moves by half the growth to keep its place relative to the middle, and the next button
// by all of it to stay at the right edge.
void CodeViewerWindow::Layout() {
  const DialogUnits units(font());
  const int dx = extra_.width(), dy = extra_.height();
  auto place = [&](QWidget* w, const QRect& r, int moveX, int moveY, int growX, int growY) {
    // May come back larger than the template's rectangle; the result goes into bounds, so the
    // dialog grows with it.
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

// Reads and measures the file afresh, as it may differ from what the constructor saw. On kMissing
// or kTooWide the control keeps its former content until ShowNoBitmap or another picture replaces
// it.
CodeShown CodeViewerWindow::ShowBitmap(const std::string& path) {
  QImage image(QString::fromStdString(path));
  if (image.isNull()) return CodeShown::kMissing;
  const int divisor = DivisorFor(image.size(), NarrowestBar(image));
  if (divisor == 0) return CodeShown::kTooWide;
  FitPicture(Shrunk(image.size(), divisor));
  picture_->SetBitmap(std::move(image), divisor);
  return CodeShown::kShown;
}

void CodeViewerWindow::PrintSheet(const std::vector<SheetPage>& pages) {
  QPrinter printer(QPrinter::HighResolution);
  printer.setFullPage(true);  // the layout's millimetres are from the paper's corner
  printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Landscape, QMarginsF()));
  printer.setDocName(QStringLiteral("KX57 setting codes"));
  // The page setup comes first, so the chooser starts from A4 landscape. An empty choosePrinter
  // counts as a cancel.
  if (!choosePrinter || !choosePrinter(printer)) return;
  DrawSheet(printer, pages);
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

// Control numbers other than these two are ignored.
void CodeViewerWindow::EnableControl(int control, bool enabled) {
  if (control == IDC_PREVIOUS) previous_->setEnabled(enabled);
  if (control == IDC_NEXT) next_->setEnabled(enabled);
}

void CodeViewerWindow::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Print)) {
    std::string error;
    if (!logic_->OnPrint(&error)) {
      // The message and its reason are translated separately, because the catalogue looks up whole
      // texts and would not know the two joined.
      ShowMessageBox(this, QString::fromStdString(InLanguage(Language(), kCodePrintFailed) +
                                                  InLanguage(Language(), error)));
    }
    return;
  }
  if (!HandleDialogKey(this, event)) QDialog::keyPressEvent(event);
}

}  // namespace keyferry
