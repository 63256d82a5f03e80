/*
 * Drives ShowSettingCodeDlg against a fake view that records what it is told instead of drawing.
 * Each test sets which bitmaps the fake can load or finds too wide, calls OnInitDialog to show the
 * first page, then steps or prints and compares the recorded picture, caption, buttons and sheets.
 * The dialog keeps a reference to the view, so a test can change the fake's settings between calls
 * and the next call sees them.
 */
#include "setup/ui/code_viewer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace keyferry {
namespace {

// Keeps the latest value of what the dialog sets, and a list of what it prints. The picture is a
// string: the path of the bitmap shown, or a marker holding the notice that took its place.
class FakeViewerView : public CodeViewerView {
 public:
  // Paths ShowBitmap can load; one left out counts as missing, so a test that sets nothing here
  // has no pictures.
  std::set<std::string> loadable;
  std::string picture, title, caption;
  std::set<std::string> tooWide;
  std::map<int, bool> enabled;
  // One entry for each PrintSheet call, so its size tells whether a refused print reached the
  // view.
  std::vector<std::vector<SheetPage>> printed;
  CodeShown ShowBitmap(const std::string& path) override {
    // Asked before loadable, so a path in both sets is too wide rather than shown.
    if (tooWide.count(path)) return CodeShown::kTooWide;
    if (!loadable.count(path)) return CodeShown::kMissing;  // the picture keeps what it showed
    picture = path;
    return CodeShown::kShown;
  }
  void PrintSheet(const std::vector<SheetPage>& pages) override { printed.push_back(pages); }
  DialogLanguage language = DialogLanguage::kChinese;
  // Overrides the base class's fixed Chinese, so that a test can switch language while the dialog
  // is open.
  DialogLanguage Language() const override { return language; }
  // Overwrites the path as a real view empties its picture, so a code left from the page before
  // would show up in a comparison.
  void ShowNoBitmap(const std::string& why) override { picture = "(none: " + why + ")"; }
  void SetTitle(const std::string& t) override { title = t; }
  void SetCaption(const std::string& c) override { caption = c; }
  void EnableControl(int control, bool on) override { enabled[control] = on; }
};

// Paired with kCaptions by position and of the same length, as the dialog's constructor requires.
const std::vector<std::string> kFiles = {"/d/ip.bmp", "/d/ssid.bmp", "/d/key.bmp"};
const std::vector<std::string> kCaptions = {"IP设置码", "wifi ssid 设置码", "wifi密钥 设置码"};

// With a single file, index 0 is both the first and the last, so OnNext and OnPrevious return
// before they change it.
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
  // Each row is a step and the state expected after it. The first and fourth rows push past an
  // end: the index stays at 0 and at 2, and the button on that side stays disabled.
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
  // The second file is left out, so the page between two good ones is the missing one.
  view.loadable = {"/d/ip.bmp", "/d/key.bmp"};
  ShowSettingCodeDlg dlg(view, kFiles, kCaptions);
  dlg.OnInitDialog();
  dlg.OnNext();
  EXPECT_EQ(view.picture, std::string("(none: ") + kCodeMissingNotice + ")");
  EXPECT_EQ(view.caption, "wifi ssid 设置码");
  dlg.OnNext();
  EXPECT_EQ(view.picture, "/d/key.bmp");
  // The first step back lands on the missing page again, the second on the first page, whose path
  // must replace the notice.
  dlg.OnPrevious();
  dlg.OnPrevious();
  EXPECT_EQ(view.picture, "/d/ip.bmp");
}

// A code the screen cannot show at a size a scanner reads is not shown at
// all: the page says so and how to print it; the other pages are shown.
TEST(ShowSettingCodeDlg, ACodeTooWideForTheScreenSaysHowToPrintIt) {
  FakeViewerView view;
  view.loadable = {kFiles.begin(), kFiles.end()};
  // The last file is loadable as well, so only its width keeps it from being shown.
  view.tooWide = {"/d/key.bmp"};
  ShowSettingCodeDlg dlg(view, kFiles, kCaptions);
  dlg.OnInitDialog();
  EXPECT_EQ(view.picture, "/d/ip.bmp");
  dlg.OnNext();
  dlg.OnNext();
  EXPECT_EQ(view.picture, std::string("(none: ") + kCodeTooWideNotice + ")");
  EXPECT_NE(std::string(kCodeTooWideNotice).find("Ctrl+P"), std::string::npos);
  EXPECT_EQ(view.caption, "wifi密钥 设置码");
  dlg.OnPrevious();
  EXPECT_EQ(view.picture, "/d/ssid.bmp");
}

// Ctrl+P hands the view every code as a sheet page, in scanning order,
// whichever page is showing.
TEST(ShowSettingCodeDlg, PrintHandsTheViewTheWholeSheet) {
  FakeViewerView view;
  view.loadable = {kFiles.begin(), kFiles.end()};
  // OnPrint lays out these codes and never reads the bitmap files, so the sheet is given apart
  // from them.
  const std::vector<SheetCode> sheet = {{SettingCodeKind::kServerAddress, "$$%^6002_10.0.0.1"},
                                        {SettingCodeKind::kSsid, "$$%^6004_Net"},
                                        {SettingCodeKind::kNetworkKey, "$$%^6005_a-network-key"}};
  ShowSettingCodeDlg dlg(view, kFiles, kCaptions, sheet);
  dlg.OnInitDialog();
  dlg.OnNext();
  std::string error;
  ASSERT_TRUE(dlg.OnPrint(&error)) << error;
  ASSERT_EQ(view.printed.size(), 1u);
  // Three codes lay out as three pages.
  ASSERT_EQ(view.printed[0].size(), 3u);
  EXPECT_EQ(view.printed[0][0].kind, SettingCodeKind::kServerAddress);
  EXPECT_EQ(view.printed[0][2].kind, SettingCodeKind::kNetworkKey);

  EXPECT_EQ(view.printed[0][0].texts[0].utf8, "第 1 / 3 个：IP设置码");

  // A viewer in English prints the sheet in English.
  view.language = DialogLanguage::kEnglish;
  // OnPrint asks the view's language on each call, so the same dialog prints in English without
  // being built again; the Chinese sheet stays at printed[0].
  ASSERT_TRUE(dlg.OnPrint(&error)) << error;
  ASSERT_EQ(view.printed.size(), 2u);
  ASSERT_EQ(view.printed[1].size(), 3u);
  EXPECT_EQ(view.printed[1][0].texts[0].utf8, "Code 1 of 3: IP setting code");

  // The sheet argument is left out and defaults to empty, so OnPrint sets the error and returns
  // before any layout.
  ShowSettingCodeDlg nothing(view, kFiles, kCaptions);
  EXPECT_FALSE(nothing.OnPrint(&error));
  EXPECT_FALSE(error.empty());
  // Still two print jobs: the refused one never reached PrintSheet.
  EXPECT_EQ(view.printed.size(), 2u);
}

}  // namespace
}  // namespace keyferry
