// CBitmapStatic on Win32: a static control of a dialog, subclassed, that
// owns at most one bitmap and paints it at its own size (or shrunk by a
// whole divisor, so that every module keeps its width) from its top-left
// corner on white; without one it paints nothing but a notice, if it has
// one. Dialog thread only.
#pragma once

#include <windows.h>

#include <string>

namespace keyferry {

class CBitmapStatic {
 public:
  CBitmapStatic() = default;
  CBitmapStatic(const CBitmapStatic&) = delete;
  CBitmapStatic& operator=(const CBitmapStatic&) = delete;
  ~CBitmapStatic();  // deletes the bitmap it holds

  // Takes over the dialog's static control `control` (PreSubclassWindow:
  // SS_SIMPLE is added to its style, nothing removed).
  void Attach(HWND control);
  HWND hwnd() const { return hwnd_; }

  // Takes ownership of `bitmap` (the previous one is deleted) and repaints.
  void SetBitmap(HBITMAP bitmap, int divisor);
  // Deletes the bitmap and shows `notice` in its place.
  void SetNotice(const std::wstring& notice);
  HBITMAP bitmap() const { return bitmap_; }
  // The size the bitmap is drawn at; 0 × 0 without one.
  SIZE DrawnSize() const;

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                               DWORD_PTR self);
  void Paint();

  HWND hwnd_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  int divisor_ = 1;
  std::wstring notice_;
};

// The pixel size of `bitmap`, and the width of its narrowest dark run a
// quarter of the way down (a bar of the code, above its text): the module
// width a shrunk picture must divide.
SIZE BitmapSize(HBITMAP bitmap);
int NarrowestBar(HBITMAP bitmap);

}  // namespace keyferry
