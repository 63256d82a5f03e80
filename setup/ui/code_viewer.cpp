#include "setup/ui/code_viewer.h"

#include <utility>

namespace keyferry {

ShowSettingCodeDlg::ShowSettingCodeDlg(CodeViewerView& view, std::vector<std::string> files,
                                       std::vector<std::string> captions)
    : view_(view), files_(std::move(files)), captions_(std::move(captions)) {}

void ShowSettingCodeDlg::OnInitDialog() {
  index_ = 0;
  ShowCurrentCode();
}

void ShowSettingCodeDlg::ShowCurrentCode() {
  // A picture that stayed from the page before would show one code under
  // another's caption: the user would scan the wrong setting.
  if (!view_.ShowBitmap(files_[static_cast<std::size_t>(index_)])) {
    view_.ShowNoBitmap(InLanguage(view_.Language(), kCodeMissingNotice));
  }
  const std::string& caption = captions_[static_cast<std::size_t>(index_)];
  view_.SetTitle(caption);
  view_.SetCaption(caption);
  const int last = static_cast<int>(files_.size()) - 1;
  view_.EnableControl(IDC_PREVIOUS, index_ != 0);
  view_.EnableControl(IDC_NEXT, index_ != last);
}

void ShowSettingCodeDlg::OnPrevious() {
  if (index_ <= 0) return;
  --index_;
  ShowCurrentCode();
}

void ShowSettingCodeDlg::OnNext() {
  if (index_ >= static_cast<int>(files_.size()) - 1) return;
  ++index_;
  ShowCurrentCode();
}

}  // namespace keyferry
