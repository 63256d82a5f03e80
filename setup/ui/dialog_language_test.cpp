/*
 * Checks that one choice of language carries through the dialogs' words: a locale name becomes a
 * DialogLanguage, which then selects messages, captions and the words of the printed sheet. The
 * expected English is spelled out here, so rewording the catalogue means changing these tables
 * too. The sheet test goes a step further: it runs the words through LayOutCodeSheet and reads
 * them back from the finished pages.
 */
#include "setup/ui/dialog_language.h"

#include <gtest/gtest.h>

#include "setup/ui/code_viewer.h"
#include "setup/ui/server_control.h"
#include "setup/ui/setup_dialog.h"

namespace keyferry {
namespace {

// The names mix POSIX locales with BCP 47 tags. "ZH-cn" requires that letter case does not matter,
// and "zu_ZA" that more than the first letter is compared, since it shares the z with Chinese.
TEST(DialogLanguage, ChineseForChineseAndEnglishForEveryOtherLanguage) {
  const struct {
    const char* name;
    DialogLanguage language;
  } cases[] = {
      {"zh_CN.UTF-8", DialogLanguage::kChinese}, {"zh_TW.Big5", DialogLanguage::kChinese},
      {"zh-Hans-CN", DialogLanguage::kChinese},  {"zh", DialogLanguage::kChinese},
      {"ZH-cn", DialogLanguage::kChinese},       {"", DialogLanguage::kChinese},
      {"en_US.UTF-8", DialogLanguage::kEnglish}, {"de_DE@euro", DialogLanguage::kEnglish},
      {"fr-FR", DialogLanguage::kEnglish},       {"C", DialogLanguage::kEnglish},
      {"POSIX", DialogLanguage::kEnglish},       {"ja_JP.UTF-8", DialogLanguage::kEnglish},
      {"zu_ZA", DialogLanguage::kEnglish},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DialogLanguageFor(c.name), c.language) << c.name;
  }
}

// The Chinese text is itself the lookup key: a constant reworded without its catalogue entry would
// come back in Chinese and fail the English check.
TEST(DialogLanguage, TheCoreTextsInBothLanguages) {
  const struct {
    const char* chinese;
    const char* english;
  } cases[] = {
      {kNoAddressMessage, "Please choose an IP address"},
      {kStartFailedMessage, "The server could not be started"},
      {kServerNotStartedMessage, "The server has not been started"},
      {"IP设置码", "IP setting code"},
      {"wifi ssid 设置码", "Wi-Fi SSID setting code"},
      {"wifi密钥 设置码", "Wi-Fi password setting code"},
      {kCodeMissingNotice,
       "The picture of this setting code cannot be opened. Close this window and generate the codes again"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InLanguage(DialogLanguage::kChinese, c.chinese), c.chinese);
    EXPECT_EQ(InLanguage(DialogLanguage::kEnglish, c.chinese), c.english);
  }
  // The caption keeps the version the Chinese one carries.
  const std::string caption = InLanguage(DialogLanguage::kEnglish, kSetupDialogCaption);
  // The version is cut from the Chinese caption, so a new version needs no change here. If "   v"
  // is not found, substr throws on npos and the test fails.
  const std::string chinese = kSetupDialogCaption;
  EXPECT_EQ(caption, "KX57 Wireless Scan Setup Tool" + chinese.substr(chinese.find("   v")));
  // A text the catalogue lacks is left as it is.
  EXPECT_EQ(InLanguage(DialogLanguage::kEnglish, "未知"), "未知");
}

// The printed sheet in each language: all of it in that language's words
// (the Chinese sheet adds the key warning's English line), the English one
// in the Latin font alone.
TEST(DialogLanguage, TheSheetInBothLanguages) {
  // The network key comes last, so its page is pages[2], whose warnings are read below.
  const std::vector<SheetCode> codes = {{SettingCodeKind::kServerAddress, "$$%^6002_10.0.0.1"},
                                        {SettingCodeKind::kSsid, "$$%^6004_Net"},
                                        {SettingCodeKind::kNetworkKey, "$$%^6005_a-network-key"}};
  const struct {
    DialogLanguage language;
    std::vector<std::string> titles;
    std::vector<std::string> keyWarnings;
  } cases[] = {
      {DialogLanguage::kChinese,
       {"第 1 / 3 个：IP设置码", "第 2 / 3 个：wifi ssid 设置码", "第 3 / 3 个：wifi密钥 设置码"},
       {kSheetKeyWarning, kSheetKeyWarningEnglish}},
      {DialogLanguage::kEnglish,
       {"Code 1 of 3: IP setting code", "Code 2 of 3: Wi-Fi SSID setting code",
        "Code 3 of 3: Wi-Fi password setting code"},
       {kSheetKeyWarningEnglish}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.titles[0]);
    std::vector<SheetPage> pages;
    std::string error;
    // ASSERT, not EXPECT, here and for the sizes below: a failure leaves the test before the lines
    // that index into pages and texts.
    ASSERT_TRUE(LayOutCodeSheet(codes, &pages, &error, SheetWordsIn(c.language))) << error;
    ASSERT_EQ(pages.size(), 3u);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      ASSERT_GE(pages[i].texts.size(), 2u);
      EXPECT_EQ(pages[i].texts[0].utf8, c.titles[i]);
      EXPECT_EQ(pages[i].texts[1].utf8, SheetWordsIn(c.language).hint);
      for (const SheetText& text : pages[i].texts) {
        if (c.language == DialogLanguage::kEnglish) {
          EXPECT_NE(text.font, SheetText::kChinese) << text.utf8;
          // Space to tilde. A byte of a multi-byte UTF-8 character fails whether char is signed
          // (negative) or unsigned (0x80 and up).
          for (char ch : text.utf8) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << text.utf8;
        }
      }
    }
    // After the title and the hint: no key in the clear, only the warning.
    std::vector<std::string> warnings;
    // Collecting the whole rest of the page means an extra line, such as one showing the key,
    // fails the comparison just as a missing warning does.
    for (std::size_t t = 2; t < pages[2].texts.size(); ++t) warnings.push_back(pages[2].texts[t].utf8);
    EXPECT_EQ(warnings, c.keyWarnings);
  }
}

// The meaning starts in lower case inside the parentheses, yet "IP" keeps its capitals. A text
// with no translation gets no parentheses.
TEST(DialogLanguage, TheCommandLineAddsTheEnglishMeaning) {
  EXPECT_EQ(WithEnglishMeaning(kStartFailedMessage), "启动服务失败 (the server could not be started)");
  EXPECT_EQ(WithEnglishMeaning(kServerNotStartedMessage), "服务还未启动 (the server has not been started)");
  EXPECT_EQ(WithEnglishMeaning("IP设置码"), "IP设置码 (IP setting code)");
  EXPECT_EQ(WithEnglishMeaning("other"), "other");
}

}  // namespace
}  // namespace keyferry
