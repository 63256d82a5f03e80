/*
 * Shows either a code's bitmap or a line of words in a static control. Attach routes the control's
 * messages through Proc, which keeps WM_PAINT for Paint and passes the rest on. SetBitmap and
 * SetNotice each drop what the other left and invalidate the window, so the change appears with
 * the next WM_PAINT. Attach has to come first: InvalidateRect with a null window would repaint
 * every window on the desktop. BitmapSize and NarrowestBar measure a bitmap beforehand, which
 * gives a caller the numbers to choose a divisor from.
 */
#include "setup/ui/win32/bitmap_static_win32.h"

#include <commctrl.h>

#include <algorithm>

namespace keyferry {

CBitmapStatic::~CBitmapStatic() {
  // Proc and the id 1 together name the subclass, so both must stay the same as in Attach.
  if (hwnd_ != nullptr) RemoveWindowSubclass(hwnd_, Proc, 1);
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
}

void CBitmapStatic::Attach(HWND control) {
  hwnd_ = control;
  SetWindowLongPtrW(control, GWL_STYLE, GetWindowLongPtrW(control, GWL_STYLE) | SS_SIMPLE);
  SetWindowSubclass(control, Proc, 1, reinterpret_cast<DWORD_PTR>(this));
}

// `bitmap` must not be the handle already held, which is deleted before the new one is stored.
void CBitmapStatic::SetBitmap(HBITMAP bitmap, int divisor) {
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
  bitmap_ = bitmap;
  // At least 1, because DrawnSize and Paint divide by it.
  divisor_ = std::max(1, divisor);
  notice_.clear();
  InvalidateRect(hwnd_, nullptr, TRUE);
}

void CBitmapStatic::SetNotice(const std::wstring& notice) {
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
  bitmap_ = nullptr;
  notice_ = notice;
  InvalidateRect(hwnd_, nullptr, TRUE);
}

SIZE CBitmapStatic::DrawnSize() const {
  const SIZE size = BitmapSize(bitmap_);
  return SIZE{size.cx / divisor_, size.cy / divisor_};
}

LRESULT CALLBACK CBitmapStatic::Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                     DWORD_PTR self) {
  if (message == WM_PAINT) {
    reinterpret_cast<CBitmapStatic*>(self)->Paint();
    return 0;
  }
  return DefSubclassProc(hwnd, message, wParam, lParam);
}

void CBitmapStatic::Paint() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd_, &paint);
  RECT client;
  GetClientRect(hwnd_, &client);
  if (bitmap_ != nullptr) {
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    FillRect(dc, &client, white);
    DeleteObject(white);
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ previous = SelectObject(memory, bitmap_);
    const SIZE size = BitmapSize(bitmap_);
    // Whole divisors only and no smoothing: every bar stays crisp.
    SetStretchBltMode(dc, COLORONCOLOR);
    StretchBlt(dc, 0, 0, size.cx / divisor_, size.cy / divisor_, memory, 0, 0, size.cx, size.cy, SRCCOPY);
    SelectObject(memory, previous);
    DeleteDC(memory);
  } else if (!notice_.empty()) {
    HGDIOBJ font = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(GetParent(hwnd_), WM_GETFONT, 0, 0)));
    SetBkMode(dc, TRANSPARENT);
    // Centred, on as many lines as it needs (one for most notices).
    RECT measured = client;
    DrawTextW(dc, notice_.c_str(), -1, &measured, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX | DT_CALCRECT);
    RECT placed = client;
    // A control 200 pixels high with 48 of text starts the text 76 down; text taller than the
    // control starts at its top.
    placed.top += std::max<LONG>(0, ((client.bottom - client.top) - (measured.bottom - measured.top)) / 2);
    DrawTextW(dc, notice_.c_str(), -1, &placed, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
    SelectObject(dc, font);
  }
  EndPaint(hwnd_, &paint);
}

SIZE BitmapSize(HBITMAP bitmap) {
  BITMAP info{};
  if (bitmap == nullptr || GetObjectW(bitmap, sizeof info, &info) == 0) return SIZE{0, 0};
  return SIZE{info.bmWidth, info.bmHeight < 0 ? -info.bmHeight : info.bmHeight};
}

int NarrowestBar(HBITMAP bitmap) {
  const SIZE size = BitmapSize(bitmap);
  if (size.cx == 0) return 0;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HGDIOBJ previous = SelectObject(memory, bitmap);
  const int y = size.cy / 4;
  int narrowest = 0, run = 0;
  // Runs one step past the right edge, where a white pixel is assumed, so that a bar touching the
  // edge is closed and counted too. Dark runs of 6, 3 and 9 pixels give 3; a row without any gives
  // 0.
  for (int x = 0; x <= size.cx; ++x) {
    const COLORREF c = x < size.cx ? GetPixel(memory, x, y) : RGB(255, 255, 255);
    const bool dark = (GetRValue(c) + GetGValue(c) + GetBValue(c)) < 3 * 128;
    if (dark) {
      ++run;
    } else if (run > 0) {
      narrowest = narrowest == 0 ? run : std::min(narrowest, run);
      run = 0;
    }
  }
  SelectObject(memory, previous);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return narrowest;
}

}  // namespace keyferry
