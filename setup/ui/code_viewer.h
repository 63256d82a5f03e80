// The setting-code viewer's behaviour, without any toolkit: one code at a
// time with its caption, previous and next, never wrapping around.
#pragma once

#include <string>
#include <vector>

#include "setup/ui/dialog_language.h"
#include "setup/codes/code_sheet.h"

namespace keyferry {

enum CodeViewerControl {
  IDC_CODE_PICTURE = 1018,
  IDC_CODE_CAPTION = 1019,
  IDC_PREVIOUS = 1023,
  IDC_NEXT = 1024,
};

inline constexpr char kCodeViewerHint[] = "提示：请使用KX57进入“无线扫描”配置界面，然后扫描该设置码";
// In place of a code whose bitmap is gone (removed while the viewer was open).
inline constexpr char kCodeMissingNotice[] = "此设置码的图片无法打开，请关闭后重新生成";
// In place of a code the screen is too narrow to show at a size a scanner
// reads (2 pixels a module); Ctrl+P prints the sheet instead.
inline constexpr char kCodeTooWideNotice[] =
    "屏幕太窄，无法按扫描所需的大小完整显示此设置码。\n请按 Ctrl+P 打印设置码，然后扫描纸上的设置码。";
// When the codes cannot be printed; the reason follows.
inline constexpr char kCodePrintFailed[] = "无法打印设置码：";
inline constexpr char kCodeNothingToPrint[] = "没有可打印的设置码";
inline constexpr char kCodePrinterRefused[] = "打印机拒绝了打印任务";

// A scanner reads a code off a screen only at this many pixels a module or
// more: the viewer never shrinks a code below it.
inline constexpr int kLeastScreenModulePixels = 2;

// How a view showed a code's bitmap.
enum class CodeShown {
  kShown,
  kMissing,  // the file cannot be loaded
  kTooWide,  // the screen cannot hold it at kLeastScreenModulePixels
};

class CodeViewerView {
 public:
  virtual ~CodeViewerView() = default;
  // Loads the bitmap file into the picture control, shrunk by a whole
  // divisor of its module width where the screen needs it, never below
  // kLeastScreenModulePixels. Unless kShown, the picture keeps what it
  // showed.
  virtual CodeShown ShowBitmap(const std::string& path) = 0;
  // Empties the picture control and shows `why` in its place.
  virtual void ShowNoBitmap(const std::string& why) = 0;
  virtual void SetTitle(const std::string& text) = 0;
  virtual void SetCaption(const std::string& text) = 0;
  virtual void EnableControl(int control, bool enabled) = 0;
  // The language the view speaks, and so the notice ShowNoBitmap gets.
  virtual DialogLanguage Language() const { return DialogLanguage::kChinese; }
  // Offers the platform's print dialog and prints `pages` on the printer
  // the user picks; nothing when the user cancels.
  virtual void PrintSheet(const std::vector<SheetPage>& pages) = 0;
};

class ShowSettingCodeDlg {
 public:
  // REQUIRES: files and captions of the same, non-zero length.
  // `sheet`: the same codes' bytes, for printing (none: nothing to print).
  ShowSettingCodeDlg(CodeViewerView& view, std::vector<std::string> files,
                     std::vector<std::string> captions, std::vector<SheetCode> sheet = {});

  void OnInitDialog();
  void OnPrevious();
  void OnNext();
  // Ctrl+P: all the codes as a printable sheet, through the view. False
  // with *error (the words to show after kCodePrintFailed) when there is
  // nothing to print or the codes do not fit a page.
  bool OnPrint(std::string* error);
  int index() const { return index_; }

 private:
  void ShowCurrentCode();

  CodeViewerView& view_;
  const std::vector<std::string> files_;     // full paths
  const std::vector<std::string> captions_;  // UTF-8
  const std::vector<SheetCode> sheet_;
  int index_ = 0;
};

}  // namespace keyferry
