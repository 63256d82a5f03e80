#include "setup/ui/code_viewer.h"

#include <utility>

namespace keyferry {

ShowSettingCodeDlg::ShowSettingCodeDlg(CodeViewerView& view, std::vector<std::string> files,
                                       std::vector<std::string> captions, std::vector<SheetCode> sheet)
    : view_(view), files_(std::move(files)), captions_(std::move(captions)), sheet_(std::move(sheet)) {}

void ShowSettingCodeDlg::OnInitDialog() {
  index_ = 0;
  ShowCurrentCode();
}

void ShowSettingCodeDlg::ShowCurrentCode() {
  // A picture that stayed from the page before would show one code under
  // another's caption: the user would scan the wrong setting.
  // A code shown too small to scan would only be tried in vain: the page
  // says why it is not there and how to print it.
  switch (view_.ShowBitmap(files_[static_cast<std::size_t>(index_)])) {
    case CodeShown::kShown:
      break;
    case CodeShown::kMissing:
      view_.ShowNoBitmap(InLanguage(view_.Language(), kCodeMissingNotice));
      break;
    case CodeShown::kTooWide:
      view_.ShowNoBitmap(InLanguage(view_.Language(), kCodeTooWideNotice));
      break;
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

bool ShowSettingCodeDlg::OnPrint(std::string* error) {
  if (sheet_.empty()) {
    *error = kCodeNothingToPrint;
    return false;
  }
  std::vector<SheetPage> pages;
  if (!LayOutCodeSheet(sheet_, &pages, error, SheetWordsIn(view_.Language()))) return false;
  view_.PrintSheet(pages);
  return true;
}

void ShowSettingCodeDlg::OnNext() {
  if (index_ >= static_cast<int>(files_.size()) - 1) return;
  ++index_;
  ShowCurrentCode();
}

}  // namespace keyferry
