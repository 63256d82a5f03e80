#include "setup/ui/win32/code_viewer_win32.h"

#include <algorithm>

#include "common/text.h"
#include "setup/ui/win32/dialog_language_win32.h"
#include "setup/ui/win32/resource.h"

namespace keyferry {
namespace {

static_assert(IDC_CODE_PICTURE == IDC_CODE_PICTURE_ID && IDC_CODE_CAPTION == IDC_CODE_CAPTION_ID &&
              IDC_PREVIOUS == IDC_PREVIOUS_ID && IDC_NEXT == IDC_NEXT_ID);

std::wstring W(const std::string& utf8) {
  const std::u16string text = Utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

// LoadImageW as the viewer loads a code: from the file, as a DIB section,
// at its own size.
HBITMAP LoadCode(const std::string& path) {
  return static_cast<HBITMAP>(LoadImageW(nullptr, W(path).c_str(), IMAGE_BITMAP, 0, 0,
                                         LR_LOADFROMFILE | LR_CREATEDIBSECTION | LR_DEFAULTSIZE));
}

RECT ChildRect(HWND dialog, int id) {
  RECT r{};
  HWND child = GetDlgItem(dialog, id);
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

void Place(HWND dialog, int id, const RECT& r, int moveX, int moveY, int growX, int growY) {
  SetWindowPos(GetDlgItem(dialog, id), nullptr, r.left + moveX, r.top + moveY, r.right - r.left + growX,
               r.bottom - r.top + growY, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

CodeViewerWindow::CodeViewerWindow(HWND parent, const SettingCodeSet& codes)
    : parent_(parent), files_(codes.files), logic_(*this, codes.files, codes.captions) {}

CodeViewerWindow::~CodeViewerWindow() {
  if (font_ != nullptr) DeleteObject(font_);
}

void CodeViewerWindow::Run() {
  DialogBoxIndirectParamW(GetModuleHandleW(nullptr), DialogTemplate(IDD_CODE_VIEWER), parent_, Proc,
                          reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CodeViewerWindow::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<CodeViewerWindow*>(lParam);
    SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    self->dialog_ = dialog;
  }
  auto* self = reinterpret_cast<CodeViewerWindow*>(GetWindowLongPtrW(dialog, DWLP_USER));
  return self != nullptr ? self->Handle(message, wParam, lParam) : FALSE;
}

INT_PTR CodeViewerWindow::Handle(UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog();
      if (onShown) PostMessageW(dialog_, WM_APP, 0, 0);
      return TRUE;
    case WM_APP:
      // The dialog manager shows a modal dialog once its queue is idle; the
      // hook is for the viewer as the user sees it.
      if (!IsWindowVisible(dialog_)) ShowWindow(dialog_, SW_SHOWNORMAL);
      if (onShown) onShown(*this);
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_PREVIOUS:
          logic_.OnPrevious();
          return TRUE;
        case IDC_NEXT:
          logic_.OnNext();
          return TRUE;
        case IDOK:
        case IDCANCEL:
          EndDialog(dialog_, LOWORD(wParam));
          return TRUE;
      }
      break;
  }
  return FALSE;
}

void CodeViewerWindow::OnInitDialog() {
  picture_.Attach(GetDlgItem(dialog_, IDC_CODE_PICTURE));
  // 12 points of 宋体 for the hint and the caption; the system stands in
  // another face where it has none of that name.
  HDC screen = GetDC(dialog_);
  const int height = -MulDiv(12, GetDeviceCaps(screen, LOGPIXELSY), 72);
  ReleaseDC(dialog_, screen);
  font_ = CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                      CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"宋体");
  SendDlgItemMessageW(dialog_, IDC_CODE_HINT_ID, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
  SendDlgItemMessageW(dialog_, IDC_CODE_CAPTION, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);

  hint_ = ChildRect(dialog_, IDC_CODE_HINT_ID);
  pictureRect_ = ChildRect(dialog_, IDC_CODE_PICTURE);
  caption_ = ChildRect(dialog_, IDC_CODE_CAPTION);
  previous_ = ChildRect(dialog_, IDC_PREVIOUS);
  next_ = ChildRect(dialog_, IDC_NEXT);
  RECT window{};
  GetWindowRect(dialog_, &window);
  dialogSize_ = SIZE{window.right - window.left, window.bottom - window.top};

  // Sized for the largest code up front; ShowBitmap grows it further if a
  // file has changed since.
  SIZE largest{0, 0};
  for (const std::string& file : files_) {
    HBITMAP bitmap = LoadCode(file);
    if (bitmap == nullptr) continue;
    const SIZE size = BitmapSize(bitmap);
    const int divisor = DivisorFor(size, NarrowestBar(bitmap));
    largest.cx = std::max(largest.cx, size.cx / divisor);
    largest.cy = std::max(largest.cy, size.cy / divisor);
    DeleteObject(bitmap);
  }
  FitPicture(largest);
  logic_.OnInitDialog();
  // Centred on the main dialog, now that it has its size.
  RECT owner{}, own{};
  GetWindowRect(parent_ != nullptr ? parent_ : GetDesktopWindow(), &owner);
  GetWindowRect(dialog_, &own);
  const int x = owner.left + ((owner.right - owner.left) - (own.right - own.left)) / 2;
  const int y = owner.top + ((owner.bottom - owner.top) - (own.bottom - own.top)) / 2;
  SetWindowPos(dialog_, nullptr, std::max(0, x), std::max(0, y), 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

int CodeViewerWindow::DivisorFor(SIZE size, int module) const {
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int aroundX = dialogSize_.cx - (pictureRect_.right - pictureRect_.left);
  const int aroundY = dialogSize_.cy - (pictureRect_.bottom - pictureRect_.top);
  const int roomX = std::max<int>(work.right - work.left - aroundX, pictureRect_.right - pictureRect_.left);
  const int roomY = std::max<int>(work.bottom - work.top - aroundY, pictureRect_.bottom - pictureRect_.top);
  for (int divisor = 1; divisor <= module; ++divisor) {
    if (module % divisor != 0) continue;
    if (size.cx / divisor <= roomX && size.cy / divisor <= roomY) return divisor;
  }
  return std::max(1, module);
}

void CodeViewerWindow::FitPicture(SIZE drawn) {
  const int needX = std::max<int>(0, drawn.cx - (pictureRect_.right - pictureRect_.left));
  const int needY = std::max<int>(0, drawn.cy - (pictureRect_.bottom - pictureRect_.top));
  if (needX <= extra_.cx && needY <= extra_.cy) return;
  extra_.cx = std::max<LONG>(extra_.cx, needX);
  extra_.cy = std::max<LONG>(extra_.cy, needY);
  const int dx = extra_.cx, dy = extra_.cy;
  Place(dialog_, IDC_CODE_HINT_ID, hint_, 0, 0, dx, 0);
  Place(dialog_, IDC_CODE_PICTURE, pictureRect_, 0, 0, dx, dy);
  Place(dialog_, IDC_CODE_CAPTION, caption_, dx / 2, dy, 0, 0);
  Place(dialog_, IDC_PREVIOUS, previous_, 0, dy, 0, 0);
  Place(dialog_, IDC_NEXT, next_, dx, dy, 0, 0);
  SetWindowPos(dialog_, nullptr, 0, 0, dialogSize_.cx + dx, dialogSize_.cy + dy,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool CodeViewerWindow::ShowBitmap(const std::string& path) {
  HBITMAP bitmap = LoadCode(path);
  if (bitmap == nullptr) return false;
  const SIZE size = BitmapSize(bitmap);
  const int divisor = DivisorFor(size, NarrowestBar(bitmap));
  FitPicture(SIZE{size.cx / divisor, size.cy / divisor});
  picture_.SetBitmap(bitmap, divisor);
  return true;
}

void CodeViewerWindow::ShowNoBitmap(const std::string& why) { picture_.SetNotice(W(DialogWords(why))); }

void CodeViewerWindow::SetTitle(const std::string& text) {
  SetWindowTextW(dialog_, W(DialogWords(text)).c_str());
}

void CodeViewerWindow::SetCaption(const std::string& text) {
  SetDlgItemTextW(dialog_, IDC_CODE_CAPTION, W(DialogWords(text)).c_str());
}

void CodeViewerWindow::EnableControl(int control, bool enabled) {
  HWND item = GetDlgItem(dialog_, control);
  // A button that is disabled while it has the focus would leave the
  // keyboard nowhere: the focus moves on first.
  if (!enabled && GetFocus() == item) SendMessageW(dialog_, WM_NEXTDLGCTL, 0, FALSE);
  EnableWindow(item, enabled);
}

}  // namespace keyferry
