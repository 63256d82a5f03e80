// The setting-code viewer's behaviour, without any toolkit: one code at a
// time with its caption, previous and next, never wrapping around.
#pragma once

#include <string>
#include <vector>

#include "setup/ui/dialog_language.h"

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

class CodeViewerView {
 public:
  virtual ~CodeViewerView() = default;
  // Loads the bitmap file into the picture control; false (the picture
  // keeps what it showed) when it cannot be loaded.
  virtual bool ShowBitmap(const std::string& path) = 0;
  // Empties the picture control and shows `why` in its place.
  virtual void ShowNoBitmap(const std::string& why) = 0;
  virtual void SetTitle(const std::string& text) = 0;
  virtual void SetCaption(const std::string& text) = 0;
  virtual void EnableControl(int control, bool enabled) = 0;
  // The language the view speaks, and so the notice ShowNoBitmap gets.
  virtual DialogLanguage Language() const { return DialogLanguage::kChinese; }
};

class ShowSettingCodeDlg {
 public:
  // REQUIRES: files and captions of the same, non-zero length.
  ShowSettingCodeDlg(CodeViewerView& view, std::vector<std::string> files,
                     std::vector<std::string> captions);

  void OnInitDialog();
  void OnPrevious();
  void OnNext();
  int index() const { return index_; }

 private:
  void ShowCurrentCode();

  CodeViewerView& view_;
  const std::vector<std::string> files_;     // full paths
  const std::vector<std::string> captions_;  // UTF-8
  int index_ = 0;
};

}  // namespace keyferry
