/*
 * Runs the modal dialog that steps through the setting codes and prints them. Run starts the modal
 * loop, Proc finds the object again for each message, and Handle passes the buttons to logic_,
 * which answers through the view methods such as ShowBitmap and EnableControl. OnInitDialog
 * records the template's layout first, because DivisorFor and FitPicture calculate from it
 * whenever a code is shown. Ctrl+P goes from KeyFilter as a posted command to logic_, and
 * PrintSheet then draws the finished pages on the printer the user picked.
 */
#include "setup/ui/win32/code_viewer_win32.h"

// PRINTDLGEX is declared only where the COM macros are.
#include <objbase.h>
#include <commdlg.h>

#include <algorithm>
#include <cmath>

#include "common/text.h"
#include "setup/ui/win32/dialog_language_win32.h"
#include "setup/ui/win32/resource.h"

namespace keyferry {
namespace {

// The same controls go by two sets of names, and ids given to EnableControl are used on the dialog
// unchanged, so the numbers must agree.
static_assert(IDC_CODE_PICTURE == IDC_CODE_PICTURE_ID && IDC_CODE_CAPTION == IDC_CODE_CAPTION_ID &&
              IDC_PREVIOUS == IDC_PREVIOUS_ID && IDC_NEXT == IDC_NEXT_ID);

// wchar_t is 16 bits on Windows, so the UTF-16 units are copied one for one, surrogate pairs
// included.
std::wstring W(const std::string& utf8) {
  const std::u16string text = Utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

// LoadImageW as the viewer loads a code: from the file, as a DIB section,
// at its own size.
HBITMAP LoadCode(const std::string& path) {
  // Null when the file cannot be loaded; otherwise the caller owns the bitmap and must delete it
  // or pass it on.
  return static_cast<HBITMAP>(LoadImageW(nullptr, W(path).c_str(), IMAGE_BITMAP, 0, 0,
                                         LR_LOADFROMFILE | LR_CREATEDIBSECTION | LR_DEFAULTSIZE));
}

RECT ChildRect(HWND dialog, int id) {
  RECT r{};
  HWND child = GetDlgItem(dialog, id);
  GetWindowRect(child, &r);
  // The rectangle is converted from screen to client coordinates as two points, its corners; Place
  // needs client coordinates to position a child.
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// The viewer whose modal loop runs on this thread, for the key filter.
thread_local CodeViewerWindow* g_RunningViewer = nullptr;
// Handled in the same switch as the button ids, so it must differ from all of them.
constexpr int kPrintCommand = 0x7F01;  // WM_COMMAND the key filter posts for Ctrl+P

// PrintDlgEx with A4 landscape proposed; the chosen printer's context, or
// null when the user cancelled or the dialog failed.
HDC ChoosePrinterWithDialog(HWND owner) {
  // Movable memory, as the print dialog expects, and zeroed, so that only the fields named in
  // dmFields carry a proposal.
  HGLOBAL mode = GlobalAlloc(GHND, sizeof(DEVMODEW));
  if (auto* dm = static_cast<DEVMODEW*>(GlobalLock(mode))) {
    dm->dmSize = sizeof(DEVMODEW);
    dm->dmFields = DM_ORIENTATION | DM_PAPERSIZE;
    dm->dmOrientation = DMORIENT_LANDSCAPE;
    dm->dmPaperSize = DMPAPER_A4;
    GlobalUnlock(mode);
  }
  PRINTDLGEXW pd{};
  pd.lStructSize = sizeof pd;
  pd.hwndOwner = owner;
  pd.hDevMode = mode;
  // Without page ranges or a selection the whole sheet is printed. Copies and collation are left
  // to the DEVMODE, and so to the driver, since nothing here reads a copy count.
  pd.Flags = PD_RETURNDC | PD_NOPAGENUMS | PD_NOSELECTION | PD_NOCURRENTPAGE | PD_USEDEVMODECOPIESANDCOLLATE;
  pd.nStartPage = START_PAGE_GENERAL;
  const HRESULT result = PrintDlgExW(&pd);
  HDC dc = nullptr;
  // S_OK alone does not mean print: the dialog also returns it after Cancel, and after Apply
  // followed by Cancel. A context that came back in such a case is deleted below.
  if (result == S_OK && pd.dwResultAction == PD_RESULT_PRINT) {
    dc = pd.hDC;
  } else if (pd.hDC != nullptr) {
    DeleteDC(pd.hDC);
  }
  // Freed through `pd`, not `mode`, because the dialog may have put another handle in its place.
  if (pd.hDevMode != nullptr) GlobalFree(pd.hDevMode);
  if (pd.hDevNames != nullptr) GlobalFree(pd.hDevNames);
  return dc;
}

// `r` is the control's template rectangle, not its present one, so repeated calls do not add up
// their shifts.
void Place(HWND dialog, int id, const RECT& r, int moveX, int moveY, int growX, int growY) {
  SetWindowPos(GetDlgItem(dialog, id), nullptr, r.left + moveX, r.top + moveY, r.right - r.left + growX,
               r.bottom - r.top + growY, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

// logic_ receives *this before picture_ is constructed, so its constructor must not call back into
// the view.
CodeViewerWindow::CodeViewerWindow(HWND parent, const SettingCodeSet& codes)
    : choosePrinter(ChoosePrinterWithDialog),
      parent_(parent),
      files_(codes.files),
      logic_(*this, codes.files, codes.captions, codes.sheet) {}

CodeViewerWindow::~CodeViewerWindow() {
  // WM_SETFONT does not hand the font over; it has to outlive the controls that use it and is
  // deleted here, not when the dialog closes.
  if (font_ != nullptr) DeleteObject(font_);
}

void CodeViewerWindow::Run() {
  // Kept and put back at the end, so that a viewer opened within another one's loop leaves the
  // outer one its Ctrl+P.
  CodeViewerWindow* outer = g_RunningViewer;
  g_RunningViewer = this;
  // The hook procedure gets no pointer of its own, which is why g_RunningViewer is set first. If
  // the hook cannot be installed, the viewer still runs, without Ctrl+P.
  HHOOK filter = SetWindowsHookExW(WH_MSGFILTER, KeyFilter, nullptr, GetCurrentThreadId());
  DialogBoxIndirectParamW(GetModuleHandleW(nullptr), DialogTemplate(IDD_CODE_VIEWER), parent_, Proc,
                          reinterpret_cast<LPARAM>(this));
  if (filter != nullptr) UnhookWindowsHookEx(filter);
  g_RunningViewer = outer;
}

// Only keys for the viewer or its children are taken. A message box or print dialog opened from it
// is owned by it but not a child, so Ctrl+P there passes through. lParam is read only after `code`
// has shown that it is a dialog's message.
LRESULT CALLBACK CodeViewerWindow::KeyFilter(int code, WPARAM wParam, LPARAM lParam) {
  const auto* msg = reinterpret_cast<const MSG*>(lParam);
  CodeViewerWindow* self = g_RunningViewer;
  if (code == MSGF_DIALOGBOX && self != nullptr && self->dialog_ != nullptr && msg->message == WM_KEYDOWN &&
      msg->wParam == 'P' && GetKeyState(VK_CONTROL) < 0 &&
      (msg->hwnd == self->dialog_ || IsChild(self->dialog_, msg->hwnd))) {
    // Posted, not called, so that the hook returns before the print dialog starts a modal loop of
    // its own.
    PostMessageW(self->dialog_, WM_COMMAND, kPrintCommand, 0);
    return 1;  // taken: the focused control does not see it
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

void CodeViewerWindow::OnPrint() {
  std::string error;
  // Covers only what logic_ reports as failed; a printer that refuses is reported by PrintSheet,
  // which returns nothing.
  if (!logic_.OnPrint(&error)) {
    MessageBoxW(dialog_, W(InLanguage(Language(), kCodePrintFailed) + InLanguage(Language(), error)).c_str(),
                L"WlanSetupTool", MB_OK);
  }
}

INT_PTR CALLBACK CodeViewerWindow::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<CodeViewerWindow*>(lParam);
    SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    self->dialog_ = dialog;
  }
  // Still null for messages that arrive before WM_INITDIALOG; these get FALSE, the dialog
  // manager's default handling.
  auto* self = reinterpret_cast<CodeViewerWindow*>(GetWindowLongPtrW(dialog, DWLP_USER));
  return self != nullptr ? self->Handle(message, wParam, lParam) : FALSE;
}

INT_PTR CodeViewerWindow::Handle(UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog();
      // Posted, so that the hook runs after the initialisation has returned to the dialog manager.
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
        case kPrintCommand:
          OnPrint();
          return TRUE;
        case IDOK:
        // Escape and the close box arrive as IDCANCEL as well.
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
  // 12 points at 96 pixels an inch are 16 pixels; the minus sign makes that the height of the
  // characters, not of the line cell.
  const int height = -MulDiv(12, GetDeviceCaps(screen, LOGPIXELSY), 72);
  ReleaseDC(dialog_, screen);
  font_ = CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                      CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"宋体");
  SendDlgItemMessageW(dialog_, IDC_CODE_HINT_ID, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
  SendDlgItemMessageW(dialog_, IDC_CODE_CAPTION, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);

  // Taken before anything moves: FitPicture places every control relative to these rectangles, and
  // DivisorFor derives the free room from them.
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
    // A file that does not load takes no room here; ShowBitmap reports it when its turn comes.
    if (bitmap == nullptr) continue;
    const SIZE size = BitmapSize(bitmap);
    const int divisor = DivisorFor(size, NarrowestBar(bitmap));
    if (divisor == 0) {  // shown as a notice, which needs no room of its own
      DeleteObject(bitmap);
      continue;
    }
    // Width and height are collected separately: codes drawn at 900 × 300 and 700 × 400 ask for
    // 900 × 400.
    largest.cx = std::max(largest.cx, size.cx / divisor);
    largest.cy = std::max(largest.cy, size.cy / divisor);
    DeleteObject(bitmap);
  }
  FitPicture(largest);
  // Only after the dialog has grown, so that showing the first code does not resize it again.
  logic_.OnInitDialog();
  // Centred on the main dialog, now that it has its size.
  RECT owner{}, own{};
  GetWindowRect(parent_ != nullptr ? parent_ : GetDesktopWindow(), &owner);
  GetWindowRect(dialog_, &own);
  const int x = owner.left + ((owner.right - owner.left) - (own.right - own.left)) / 2;
  const int y = owner.top + ((owner.bottom - owner.top) - (own.bottom - own.top)) / 2;
  SetWindowPos(dialog_, nullptr, std::max(0, x), std::max(0, y), 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

// Returns the smallest divisor that makes the picture fit, and so the largest picture, or 0 when
// none does. For a module of 6 pixels, 1, 2 and 3 can be tried as far as kLeastScreenModulePixels
// allows, while 4 and 5 are skipped because they do not divide 6. Divisor 1 is tried whatever the
// module width, even 0 for a bitmap without dark pixels.
int CodeViewerWindow::DivisorFor(SIZE size, int module) const {
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // What the dialog needs beside the picture, its frame included. The room left is never taken as
  // less than the template's own picture area.
  const int aroundX = dialogSize_.cx - (pictureRect_.right - pictureRect_.left);
  const int aroundY = dialogSize_.cy - (pictureRect_.bottom - pictureRect_.top);
  const int roomX = std::max<int>(work.right - work.left - aroundX, pictureRect_.right - pictureRect_.left);
  const int roomY = std::max<int>(work.bottom - work.top - aroundY, pictureRect_.bottom - pictureRect_.top);
  // Whole divisors keep every module the same width; a scanner needs
  // kLeastScreenModulePixels of them.
  for (int divisor = 1; divisor == 1 || module / divisor >= kLeastScreenModulePixels; ++divisor) {
    if (module % divisor != 0) continue;
    if (size.cx / divisor <= roomX && size.cy / divisor <= roomY) return divisor;
  }
  return 0;
}

void CodeViewerWindow::FitPicture(SIZE drawn) {
  const int needX = std::max<int>(0, drawn.cx - (pictureRect_.right - pictureRect_.left));
  const int needY = std::max<int>(0, drawn.cy - (pictureRect_.bottom - pictureRect_.top));
  // The dialog only grows: a smaller code leaves it as it is. With a template picture 400 wide and
  // `extra_` at 200, a code 500 wide changes nothing, while one 700 wide raises `extra_` to 300.
  if (needX <= extra_.cx && needY <= extra_.cy) return;
  extra_.cx = std::max<LONG>(extra_.cx, needX);
  extra_.cy = std::max<LONG>(extra_.cy, needY);
  const int dx = extra_.cx, dy = extra_.cy;
  Place(dialog_, IDC_CODE_HINT_ID, hint_, 0, 0, dx, 0);
  Place(dialog_, IDC_CODE_PICTURE, pictureRect_, 0, 0, dx, dy);
  // Half the growth keeps the caption centred under the picture; the previous button stays at the
  // left and the next button follows the right edge.
  Place(dialog_, IDC_CODE_CAPTION, caption_, dx / 2, dy, 0, 0);
  Place(dialog_, IDC_PREVIOUS, previous_, 0, dy, 0, 0);
  Place(dialog_, IDC_NEXT, next_, dx, dy, 0, 0);
  SetWindowPos(dialog_, nullptr, 0, 0, dialogSize_.cx + dx, dialogSize_.cy + dy,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// When the result is not kShown, the picture shown before stays until ShowNoBitmap or another code
// replaces it.
CodeShown CodeViewerWindow::ShowBitmap(const std::string& path) {
  HBITMAP bitmap = LoadCode(path);
  if (bitmap == nullptr) return CodeShown::kMissing;
  const SIZE size = BitmapSize(bitmap);
  const int divisor = DivisorFor(size, NarrowestBar(bitmap));
  if (divisor == 0) {
    DeleteObject(bitmap);
    return CodeShown::kTooWide;
  }
  FitPicture(SIZE{size.cx / divisor, size.cy / divisor});
  // From here picture_ owns the bitmap, so only the branch above deletes it.
  picture_.SetBitmap(bitmap, divisor);
  return CodeShown::kShown;
}

void CodeViewerWindow::PrintSheet(const std::vector<SheetPage>& pages) {
  HDC printer = choosePrinter ? choosePrinter(dialog_) : nullptr;
  if (printer == nullptr) return;  // cancelled
  const bool printed = DrawSheetOnPrinter(printer, pages);
  // The context belongs to this method whether or not the drawing succeeded.
  DeleteDC(printer);
  if (!printed) {
    MessageBoxW(dialog_,
                W(InLanguage(Language(), kCodePrintFailed) + InLanguage(Language(), kCodePrinterRefused)).c_str(),
                L"WlanSetupTool", MB_OK);
  }
}

void DrawSheetPage(HDC dc, const SheetPage& page, double dpiX, double dpiY, int offsetX, int offsetY) {
  // Millimetres from the paper's corner become device pixels: at 600 an inch, 10 mm is 236, and
  // with an offset of 100 it lands at 136.
  auto x = [&](double mm) { return static_cast<int>(std::lround(mm * dpiX / 25.4)) - offsetX; };
  auto y = [&](double mm) { return static_cast<int>(std::lround(mm * dpiY / 25.4)) - offsetY; };
  HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  for (const SheetBar& bar : page.bars) {
    // Both edges rounded on their own, so that neighbouring bars and
    // spaces keep their widths to a device pixel.
    const RECT r{x(bar.x), y(bar.y), x(bar.x + bar.width), y(bar.y + bar.height)};
    // FillRect leaves out the right and bottom edges, so the bar is exactly as wide as the
    // distance between its rounded edges.
    FillRect(dc, &r, black);
  }
  // Text must not paint a background over a bar beside it.
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0, 0, 0));
  SetTextAlign(dc, TA_BASELINE | TA_LEFT);
  for (const SheetText& text : page.texts) {
    const wchar_t* face = text.font == SheetText::kChinese    ? L"SimSun"
                          : text.font == SheetText::kMonospace ? L"Courier New"
                                                               : L"Arial";
    HFONT font = CreateFontW(-static_cast<int>(std::lround(text.points * dpiY / 72)), 0, 0, 0, FW_NORMAL, FALSE,
                             FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                             DEFAULT_QUALITY, DEFAULT_PITCH, face);
    HGDIOBJ previous = SelectObject(dc, font);
    const std::wstring wide = W(text.utf8);
    TextOutW(dc, x(text.x), y(text.baseline), wide.c_str(), static_cast<int>(wide.size()));
    // GDI does not delete a font that is still selected, so the previous one goes back first.
    SelectObject(dc, previous);
    DeleteObject(font);
  }
}

bool DrawSheetOnPrinter(HDC dc, const std::vector<SheetPage>& pages) {
  // The context's origin is the printable area's corner, not the paper's.
  const double dpiX = GetDeviceCaps(dc, LOGPIXELSX), dpiY = GetDeviceCaps(dc, LOGPIXELSY);
  const int offsetX = GetDeviceCaps(dc, PHYSICALOFFSETX), offsetY = GetDeviceCaps(dc, PHYSICALOFFSETY);
  DOCINFOW doc{};
  doc.cbSize = sizeof doc;
  doc.lpszDocName = L"KX57 setting codes";
  // No job exists yet at this point, so there is nothing to abort.
  if (StartDocW(dc, &doc) <= 0) return false;
  bool ok = true;
  for (const SheetPage& page : pages) {
    if (StartPage(dc) <= 0) {
      ok = false;
      break;
    }
    DrawSheetPage(dc, page, dpiX, dpiY, offsetX, offsetY);
    if (EndPage(dc) <= 0) {
      ok = false;
      break;
    }
  }
  if (ok) {
    EndDoc(dc);
  } else {
    // Discards the job rather than ending it as if it were complete.
    AbortDoc(dc);
  }
  return ok;
}

// SetNotice deletes the bitmap; the words stay until ShowBitmap next succeeds.
void CodeViewerWindow::ShowNoBitmap(const std::string& why) { picture_.SetNotice(W(DialogWords(why))); }

void CodeViewerWindow::SetTitle(const std::string& text) {
  SetWindowTextW(dialog_, W(DialogWords(text)).c_str());
}

void CodeViewerWindow::SetCaption(const std::string& text) {
  SetDlgItemTextW(dialog_, IDC_CODE_CAPTION, W(DialogWords(text)).c_str());
}

// WM_NEXTDLGCTL is sent, not posted, so that the focus has reached the next tab stop before
// EnableWindow runs.
void CodeViewerWindow::EnableControl(int control, bool enabled) {
  HWND item = GetDlgItem(dialog_, control);
  // A button that is disabled while it has the focus would leave the
  // keyboard nowhere: the focus moves on first.
  if (!enabled && GetFocus() == item) SendMessageW(dialog_, WM_NEXTDLGCTL, 0, FALSE);
  EnableWindow(item, enabled);
}

}  // namespace keyferry
