#include "setup/ui/dialog_language.h"

#include <gtest/gtest.h>

#include "setup/ui/code_viewer.h"
#include "setup/ui/server_control.h"
#include "setup/ui/setup_dialog.h"

namespace keyferry {
namespace {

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
      {"wifi密钥 设置码", "Wi-Fi key setting code"},
      {kCodeMissingNotice,
       "The picture of this setting code cannot be opened. Close this window and generate the codes again"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InLanguage(DialogLanguage::kChinese, c.chinese), c.chinese);
    EXPECT_EQ(InLanguage(DialogLanguage::kEnglish, c.chinese), c.english);
  }
  // The caption keeps the version the Chinese one carries.
  const std::string caption = InLanguage(DialogLanguage::kEnglish, kSetupDialogCaption);
  const std::string chinese = kSetupDialogCaption;
  EXPECT_EQ(caption, "KX57 Wireless Scan Setup Tool" + chinese.substr(chinese.find("   v")));
  // A text the catalogue lacks is left as it is.
  EXPECT_EQ(InLanguage(DialogLanguage::kEnglish, "未知"), "未知");
}

TEST(DialogLanguage, TheCommandLineAddsTheEnglishMeaning) {
  EXPECT_EQ(WithEnglishMeaning(kStartFailedMessage), "启动服务失败 (the server could not be started)");
  EXPECT_EQ(WithEnglishMeaning(kServerNotStartedMessage), "服务还未启动 (the server has not been started)");
  EXPECT_EQ(WithEnglishMeaning("IP设置码"), "IP设置码 (IP setting code)");
  EXPECT_EQ(WithEnglishMeaning("other"), "other");
}

}  // namespace
}  // namespace keyferry
