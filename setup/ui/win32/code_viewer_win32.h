// The setting-code viewer as a Win32 dialog (template IDD_CODE_VIEWER),
// the view of ShowSettingCodeDlg (code_viewer.h). Before it is shown it
// grows to fit the widest of its codes, so that stepping through them does
// not make it jump, and a code is never clipped; a bitmap too large for
// the screen is shrunk by a whole divisor of its module width, never below
// kLeastScreenModulePixels: one that would need more is not shown, and its
// page says to print it. Ctrl+P prints the sheet through PrintDlgEx and GDI.
// Dialog thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "setup/ui/code_viewer.h"
#include "setup/ui/setup_session.h"
#include "setup/ui/win32/bitmap_static_win32.h"

namespace keyferry {

class CodeViewerWindow : public CodeViewerView {
 public:
  CodeViewerWindow(HWND parent, const SettingCodeSet& codes);
  ~CodeViewerWindow() override;

  // Runs the viewer modally; returns when the user closes it.
  void Run();

  HWND hwnd() const { return dialog_; }
  const ShowSettingCodeDlg& logic() const { return logic_; }
  const CBitmapStatic& picture() const { return picture_; }
  // Called once the viewer is ready and showing its first code (tests).
  std::function<void(CodeViewerWindow&)> onShown;

  CodeShown ShowBitmap(const std::string& path) override;
  void ShowNoBitmap(const std::string& why) override;
  void SetTitle(const std::string& text) override;
  void SetCaption(const std::string& text) override;
  void EnableControl(int control, bool enabled) override;
  void PrintSheet(const std::vector<SheetPage>& pages) override;

  // Lets the user pick the printer and returns its device context (the
  // caller deletes it), or null when the user cancels. PrintDlgEx with A4
  // landscape proposed, unless a test says otherwise.
  std::function<HDC(HWND owner)> choosePrinter;

 private:
  static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
  // Ctrl+P reaches the dialog's modal loop, not the dialog: caught here.
  static LRESULT CALLBACK KeyFilter(int code, WPARAM wParam, LPARAM lParam);
  void OnPrint();
  INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  int DivisorFor(SIZE size, int module) const;
  void FitPicture(SIZE drawn);

  HWND parent_;
  HWND dialog_ = nullptr;
  std::vector<std::string> files_;
  ShowSettingCodeDlg logic_;
  CBitmapStatic picture_;
  HFONT font_ = nullptr;
  // The template's rectangles in pixels (client coordinates), and how much
  // the picture has grown beyond its template.
  RECT hint_{}, pictureRect_{}, caption_{}, previous_{}, next_{};
  SIZE dialogSize_{};
  SIZE extra_{0, 0};
};

// Draws `pages` on the printer context `dc`, one printer page each, between
// StartDoc and EndDoc: every shape at its place on the paper, whatever the
// printer's unprintable margins. False when the printer refused a step.
bool DrawSheetOnPrinter(HDC dc, const std::vector<SheetPage>& pages);
// One page's shapes on `dc` at `dpiX` by `dpiY` device pixels an inch, the
// paper's corner at (-offsetX, -offsetY) of the context.
void DrawSheetPage(HDC dc, const SheetPage& page, double dpiX, double dpiY, int offsetX, int offsetY);

}  // namespace keyferry
