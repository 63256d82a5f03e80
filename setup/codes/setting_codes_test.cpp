// The setting codes on every platform: their table, the paths of their
// bitmaps, and the failures that make no code (the fixture:
// setting_codes_testing.h).
#include "setup/codes/setting_codes.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "setup/codes/setting_codes_testing.h"

namespace keyferry {
namespace {

TEST(SettingCodeTableTest, KindsInShowingOrder) {
  struct Case {
    SettingCodeKind kind;
    const char* prefix;
    std::size_t maxValue;
    const char* fileName;
    const char* caption;
  };
  const Case cases[] = {
      {SettingCodeKind::kServerAddress, "$$%^6002", 54, "KX57ServerIpSetting.bmp", "IP设置码"},
      {SettingCodeKind::kSsid, "$$%^6004", 246, "KX57WlanSSIDSetting.bmp", "wifi ssid 设置码"},
      {SettingCodeKind::kNetworkKey, "$$%^6005", 246, "KX57WlanPasswdSetting.bmp",
       "wifi密钥 设置码"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const Case& c = cases[i];
    EXPECT_EQ(kSettingCodes[i].kind, c.kind);
    EXPECT_STREQ(kSettingCodes[i].prefix, c.prefix);
    EXPECT_EQ(std::strlen(kSettingCodes[i].prefix), 8u);
    EXPECT_EQ(kSettingCodes[i].maxValue, c.maxValue);
    EXPECT_STREQ(kSettingCodes[i].fileName, c.fileName);
    EXPECT_STREQ(kSettingCodes[i].caption, c.caption);
    EXPECT_EQ(&SettingCodeFor(c.kind), &kSettingCodes[i]);
  }
}

// Failures of either step are reported once, with the one message the user
// sees, and leave the earlier file alone.
TEST_F(SettingCodeFilesTest, RenderFailuresReported) {
  struct Case {
    const char* name;
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"a symbol wider than a screen can show", JoinPath(codesDir_, "code.bmp"),
       "$$%^6004_" + std::string(246, 's')},
      {"save into a missing directory", JoinPath(JoinPath(codesDir_, "missing"), "code.bmp"), "$$%^6004_my_net"},
  };
  const std::filesystem::path earlier(Utf8ToUtf16(JoinPath(codesDir_, "code.bmp")));
  std::ofstream(earlier) << "earlier";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages_.clear();
    EXPECT_EQ(RenderSettingCode(c.path, c.text, 0644, Reporter()), 0);
    EXPECT_EQ(messages_, std::vector<std::string>{"生成设置码失败"});
    std::ifstream in(earlier);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "earlier");
    EXPECT_EQ(Files(codesDir_), std::vector<std::string>{"code.bmp"});
  }
}

TEST_F(SettingCodeFilesTest, PathsOfTheKinds) {
  // A directory given with its separator at the end gets no second one.
  SettingCodeMaker maker(codesDir_, JoinPath(keyDir_, ""), Reporter());
  EXPECT_EQ(maker.PathOf(SettingCodeKind::kServerAddress), JoinPath(codesDir_, "KX57ServerIpSetting.bmp"));
  EXPECT_EQ(maker.PathOf(SettingCodeKind::kSsid), JoinPath(codesDir_, "KX57WlanSSIDSetting.bmp"));
  EXPECT_EQ(maker.PathOf(SettingCodeKind::kNetworkKey), JoinPath(keyDir_, "KX57WlanPasswdSetting.bmp"));
}

TEST_F(SettingCodeFilesTest, NoSsidMakesNothing) {
  SettingCodeMaker maker(codesDir_, keyDir_, Reporter());
  EXPECT_FALSE(maker.MakeSsidSettingCode(nullptr));
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(Files(codesDir_).empty());
}

// A value within its code's limit whose symbol would still be too wide to
// scan off a screen is not cut: its code fails, which the user is told.
TEST_F(SettingCodeFilesTest, LongestKeyTooWideToScan) {
  SettingCodeMaker maker(codesDir_, keyDir_, Reporter());
  const std::u16string key = Repeat(u"k", 246);
  EXPECT_FALSE(maker.MakePasswdSettingCode(&key));
  EXPECT_EQ(messages_, std::vector<std::string>{"生成设置码失败"});
  EXPECT_TRUE(Files(keyDir_).empty());
}

}  // namespace
}  // namespace keyferry
