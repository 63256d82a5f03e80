#include "setup/ui/code_viewer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace keyferry {
namespace {

class FakeViewerView : public CodeViewerView {
 public:
  std::set<std::string> loadable;
  std::string picture, title, caption;
  std::map<int, bool> enabled;
  bool ShowBitmap(const std::string& path) override {
    if (!loadable.count(path)) return false;  // the picture keeps what it showed
    picture = path;
    return true;
  }
  void ShowNoBitmap(const std::string& why) override { picture = "(none: " + why + ")"; }
  void SetTitle(const std::string& t) override { title = t; }
  void SetCaption(const std::string& c) override { caption = c; }
  void EnableControl(int control, bool on) override { enabled[control] = on; }
};

const std::vector<std::string> kFiles = {"/d/ip.bmp", "/d/ssid.bmp", "/d/key.bmp"};
const std::vector<std::string> kCaptions = {"IP设置码", "wifi ssid 设置码", "wifi密钥 设置码"};

TEST(ShowSettingCodeDlg, OneCodeHasBothButtonsDisabled) {
  FakeViewerView view;
  view.loadable = {"/d/ip.bmp"};
  ShowSettingCodeDlg dlg(view, {"/d/ip.bmp"}, {"IP设置码"});
  dlg.OnInitDialog();
  EXPECT_EQ(view.caption, "IP设置码");
  EXPECT_EQ(view.title, "IP设置码");
  EXPECT_FALSE(view.enabled[IDC_PREVIOUS]);
  EXPECT_FALSE(view.enabled[IDC_NEXT]);
  dlg.OnNext();
  dlg.OnPrevious();
  EXPECT_EQ(dlg.index(), 0);
}

TEST(ShowSettingCodeDlg, ButtonsFollowTheIndexWhichNeverWraps) {
  FakeViewerView view;
  view.loadable = {kFiles.begin(), kFiles.end()};
  ShowSettingCodeDlg dlg(view, kFiles, kCaptions);
  dlg.OnInitDialog();
  const struct {
    void (ShowSettingCodeDlg::*step)();
    int index;
    bool previous, next;
  } steps[] = {
      {&ShowSettingCodeDlg::OnPrevious, 0, false, true},
      {&ShowSettingCodeDlg::OnNext, 1, true, true},
      {&ShowSettingCodeDlg::OnNext, 2, true, false},
      {&ShowSettingCodeDlg::OnNext, 2, true, false},
      {&ShowSettingCodeDlg::OnPrevious, 1, true, true},
      {&ShowSettingCodeDlg::OnPrevious, 0, false, true},
  };
  for (const auto& s : steps) {
    (dlg.*s.step)();
    SCOPED_TRACE(s.index);
    EXPECT_EQ(dlg.index(), s.index);
    EXPECT_EQ(view.picture, kFiles[s.index]);
    EXPECT_EQ(view.caption, kCaptions[s.index]);
    EXPECT_EQ(view.title, view.caption);
    EXPECT_EQ(view.enabled[IDC_PREVIOUS], s.previous);
    EXPECT_EQ(view.enabled[IDC_NEXT], s.next);
  }
}

// A bitmap gone since Generate (removed meanwhile) shows no code at all
// rather than the page before's under this caption; going back shows the
// earlier code again.
TEST(ShowSettingCodeDlg, MissingBitmapShowsNoCodeUnderItsCaption) {
  FakeViewerView view;
  view.loadable = {"/d/ip.bmp", "/d/key.bmp"};
  ShowSettingCodeDlg dlg(view, kFiles, kCaptions);
  dlg.OnInitDialog();
  dlg.OnNext();
  EXPECT_EQ(view.picture, std::string("(none: ") + kCodeMissingNotice + ")");
  EXPECT_EQ(view.caption, "wifi ssid 设置码");
  dlg.OnNext();
  EXPECT_EQ(view.picture, "/d/key.bmp");
  dlg.OnPrevious();
  dlg.OnPrevious();
  EXPECT_EQ(view.picture, "/d/ip.bmp");
}

}  // namespace
}  // namespace keyferry
